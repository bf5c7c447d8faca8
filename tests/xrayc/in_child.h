// A child process for tests of readers that, were they to fail again, could fill the machine or
// never end.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// Waits for the child pid to end, through interrupted waits; how it ended.
inline int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Kills the child pid and waits for it; how it ended.
inline int killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    return reap(pid);
}

// A child that must end by a deadline: every look at whether it has ended goes through here, so
// that one still going at its deadline is killed and reaped as hung, and none is left unreaped.
class Child {
  public:
    Child(pid_t pid, double seconds)
        : m_pid(pid),
          m_seconds(seconds),
          m_start(std::chrono::steady_clock::now()),
          m_status(pid > 0 ? 0 : -1),
          m_over(pid <= 0) {}
    Child(Child&& o) noexcept { *this = std::move(o); }
    Child& operator=(Child&& o) noexcept {
        if (this == &o) return *this;
        end();
        m_pid = o.m_pid;
        m_seconds = o.m_seconds;
        m_start = o.m_start;
        m_status = o.m_status;
        m_over = o.m_over;
        m_hung = o.m_hung;
        o.m_over = true;
        return *this;
    }
    ~Child() { end(); }

    pid_t pid() const { return m_pid; }
    int status() const { return m_status; }
    bool hung() const { return m_hung; }
    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

    // Whether it has ended, without waiting: reaped now or before, or, its deadline passed,
    // killed and reaped.
    bool ended() {
        if (m_over) return true;
        const pid_t w = ::waitpid(m_pid, &m_status, WNOHANG);
        if (w == m_pid || (w < 0 && errno != EINTR)) {
            if (w < 0) m_status = -1;
            m_over = true;
        } else if (elapsed() > m_seconds) {
            m_hung = true;
            m_status = killAndReap(m_pid);
            m_over = true;
        }
        return m_over;
    }

    // Waits until it ends, doing between (a look at its console, a moment met) or pausing while
    // it goes; how it ended.
    int wait(const std::function<void()>& between = nullptr) {
        while (!ended()) {
            if (between)
                between();
            else
                ::usleep(10000);
        }
        return m_status;
    }

    // Stops it (SIGSTOP) and waits until it is stopped: false when it ended instead.
    bool stop() {
        if (m_over) return false;
        ::kill(m_pid, SIGSTOP);
        int status = 0;
        pid_t w;
        while ((w = ::waitpid(m_pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
        }
        if (w != m_pid || WIFSTOPPED(status)) return true;
        m_status = status;
        m_over = true;
        return false;
    }

    // Ends it now if it still goes, killed and reaped (not counted as hung).
    void end() {
        if (m_over) return;
        m_status = killAndReap(m_pid);
        m_over = true;
    }

  private:
    pid_t m_pid = -1;
    double m_seconds = 0;
    std::chrono::steady_clock::time_point m_start;
    int m_status = 0;
    bool m_over = true;  // reaped, or none to reap (a moved-from child)
    bool m_hung = false;
};

inline void endWriter(pid_t pid) {
    if (pid > 0) (void)killAndReap(pid);
}

}  // namespace testutil
