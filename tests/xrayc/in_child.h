// A child process for tests of readers that, were they to fail again, could fill the machine or
// never end.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace testutil {

// Runs f in a child process that a regression cannot let fill the machine: its address space
// is held to 512 MB above what it uses now (not under the sanitizers, whose reservations would
// not survive a limit), and SIGALRM ends it after two minutes. Returns what f returned, or how
// the child ended.
inline std::string inChild(const std::function<std::string()>& f) {
    int fd[2];
    if (pipe(fd) != 0) return "no pipe";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
#if !defined(__SANITIZE_ADDRESS__)
        std::ifstream statm("/proc/self/statm");
        long pages = 0;
        statm >> pages;
        const rlim_t limit =
            static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_AS, &rl);
#endif
        alarm(120);
        const std::string out = f();
        for (size_t at = 0; at < out.size();) {
            const ssize_t n = write(fd[1], out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fd[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return out;
}

// A process that opens the pipe fifo for writing and writes text into it, then, when text is
// empty, characters without end and never a line feed, until its reader goes (SIGPIPE ends it)
// or three minutes passed: longer than a child of inChild lives, so that a reader that never
// ends fails by its own deadline, not by the writer's end. The caller kills and reaps it with
// endWriter.
inline pid_t startPipeWriter(const std::string& fifo, const std::string& text = std::string()) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    std::signal(SIGPIPE, SIG_DFL);
    alarm(180);
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (!text.empty()) {
        for (size_t at = 0; fd >= 0 && at < text.size();) {
            const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        _exit(0);
    }
    char buf[4096];
    std::memset(buf, 'a', sizeof buf);
    while (fd >= 0 && ::write(fd, buf, sizeof buf) > 0) {
    }
    _exit(0);
}

// Kills the child pid and waits for it; how it ended.
inline int killAndReap(pid_t pid) {
    int status = 0;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

inline void endWriter(pid_t pid) {
    if (pid > 0) (void)killAndReap(pid);
}

}  // namespace testutil
