// Runs of the program itself on a folder of a whole run, disturbed at moments drawn from a seed:
// a hang-up (SIGHUP) while it runs, or its console (the standard output, a pipe) closed by its
// reader, as `zenta ... | head -1` closes it. At the moment the program is stopped, the folder is
// taken down, the disturbance comes and the program goes on. It must then end as an interrupt
// ends it: with 128 + the signal's number (129, 141), no temporary or working file left, every
// file that was there at the moment as it was (the listing may only have grown). A program whose
// console was closed may go on until it next writes there: what it puts in place meanwhile must
// be whole. A moment that comes after the run ended leaves a run that must end as an undisturbed
// one does.
//
// Fixed moments are named cases run every time (a hang-up while a temporary is being written,
// the console closed after its first line); ZENTA_FUZZ_ROUNDS times the CI count of others are
// drawn from ZENTA_FUZZ_SEED, each printed with its seed when it fails.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_harness.h"

namespace fuzz {

enum class Disturbance { Hangup, ClosedConsole };

struct Moment {
    Disturbance what = Disturbance::Hangup;
    std::string note;
    uint64_t seed = 0;       // 0 for a fixed case
    double share = 0;        // of an undisturbed run's time (a hang-up) or console (a close)
    bool temporary = false;  // when a temporary is first seen, instead of at the share
    bool firstLine = false;  // a close once the first line was read, instead of at the share
};

// The program run on a copy of a folder with the arguments given.
struct Session {
    std::string name;
    fs::path folder;
    std::vector<std::string> args;
    std::vector<std::string> scratch = {"._ls"};  // listings: written as the run goes
    int seconds = 120;                            // a run still going then is a hang
};

// One run of a session: its exit status, its console and, when the disturbance came, the files
// of the folder at that moment.
struct SessionRun {
    int status = 0;
    bool disturbed = false;
    bool hung = false;
    std::string console;
    std::map<std::string, std::string> at;
    double seconds = 0;
};

inline bool anyWorkingFile(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        if (isWorkingFile(it->path().filename().string())) return true;
    return false;
}

// The files of dir but working files and temporaries.
inline std::map<std::string, std::string> outputsOf(const fs::path& dir) {
    auto files = snapshot(dir);
    for (auto it = files.begin(); it != files.end();)
        it = isWorkingFile(it->first) ? files.erase(it) : std::next(it);
    return files;
}

// Starts the program in dir, its console a pipe of one page (so that it cannot run far ahead
// of its reader), its errors in errors; the pipe's reading end in *console.
inline pid_t startProgram(const Session& s, const fs::path& dir, const fs::path& errors,
                          int* console) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    (void)::fcntl(fds[0], F_SETPIPE_SZ, 4096);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(fds[1]);
        *console = fds[0];
        if (pid < 0) ::close(fds[0]);
        return pid;
    }
    ::close(fds[0]);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (::chdir(dir.c_str()) != 0 || err < 0 || in < 0 || ::dup2(fds[1], 1) < 0 ||
        ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0)
        ::_exit(120);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    for (const char* v : {"KUVO_SYSTEM", "KUVO_ON", "KUVO_SWCHAR", "ZENT_DBGLEVEL", "KUVO_DBGLEVEL",
                          "ZENT_LINK_ADDRESS"})
        ::unsetenv(v);
    ::setenv("ZENT_SYSTEM", ZENTA_SOURCE_DIR "/data/help/", 1);
    ::setenv("ZENT_DIAG_DIR", (errors.parent_path().string() + "/").c_str(), 1);
    std::vector<char*> argv;
    std::string program = ZENTA_BINARY_DIR "/zenta";
    argv.push_back(program.data());
    std::vector<std::string> args = s.args;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(121);
}

// Runs the session in a fresh copy of its folder under work, disturbed at the moment given (none
// when m is null); good, an undisturbed run's, places the moment.
inline SessionRun runSession(const Session& s, const fs::path& work, const Moment* m,
                             const SessionRun* good) {
    SessionRun run;
    const fs::path dir = work / "s";
    fs::remove_all(dir);
    fs::copy(s.folder, dir, fs::copy_options::recursive);
    int console = -1;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = startProgram(s, dir, work / "session.err", &console);
    if (pid < 0) {
        run.status = -1;
        return run;
    }
    const auto since = [&t0] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    const auto due = [&] {
        if (m == nullptr || run.console.empty()) return false;
        if (m->temporary) return anyWorkingFile(dir);
        if (m->what == Disturbance::ClosedConsole)
            return m->firstLine ? run.console.find('\n') != std::string::npos
                                : static_cast<double>(run.console.size()) >=
                                      m->share * static_cast<double>(good->console.size());
        return since() >= m->share * good->seconds;
    };
    int status = 0;
    bool ended = false, open = true;
    while (!ended && since() < s.seconds) {
        if (open) {
            pollfd p{console, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                char buf[4096];
                const ssize_t n = ::read(console, buf, sizeof buf);
                if (n > 0) run.console.append(buf, static_cast<size_t>(n));
                if (n == 0) open = false;
            }
        } else {
            ::usleep(5000);
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (run.disturbed || !due()) continue;
        // held still while the folder is taken down; a temporary must still be there
        ::kill(pid, SIGSTOP);
        if (::waitpid(pid, &status, WUNTRACED) == pid && !WIFSTOPPED(status)) {
            ended = true;
            break;
        }
        if (m->temporary && !anyWorkingFile(dir)) {
            ::kill(pid, SIGCONT);
            continue;
        }
        run.at = outputsOf(dir);
        run.disturbed = true;
        if (m->what == Disturbance::Hangup) {
            ::kill(pid, SIGHUP);
        } else {
            ::close(console);
            open = false;
        }
        ::kill(pid, SIGCONT);
    }
    if (!ended) {
        run.hung = true;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (open) ::close(console);
    run.seconds = since();
    run.status = status;
    return run;
}

inline std::string statusText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status)) + " (the shell's " +
               std::to_string(128 + WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

// The console a program may have written without its reader seeing it: a pipe of one page, and
// a buffer of the program's own.
inline constexpr size_t kUnseenConsole = 16384;

// "" when a run disturbed at the moment ended as it must, else why not.
inline std::string sessionVerdict(const Session& s, const fs::path& work, const Moment& m,
                                  const SessionRun& run, const SessionRun& good,
                                  const std::map<std::string, std::string>& goodFiles) {
    std::string why;
    const auto add = [&why](const std::string& w) {
        if (!w.empty()) why += (why.empty() ? "" : "; ") + w;
    };
    if (run.hung) return "hang: still running after " + std::to_string(s.seconds) + " s";
    const int sig = m.what == Disturbance::Hangup ? SIGHUP : SIGPIPE;
    // a console closed when all the run had still to write fitted the pipe and the program's
    // own buffer may never be written to again: the run may then end well
    const bool written = m.what == Disturbance::ClosedConsole &&
                         good.console.size() <= run.console.size() + kUnseenConsole;
    if (!run.disturbed) {
        if (run.status != good.status)
            add("over before the moment, but ended with " + statusText(run.status) + ", not " +
                statusText(good.status));
    } else if (written && run.status == good.status) {
    } else if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 128 + sig) {
        add("ended with " + statusText(run.status) + ", not exit status " +
            std::to_string(128 + sig) + " as an interrupt ends it");
    }
    const fs::path dir = work / "s";
    for (const auto& [name, bytes] : snapshot(dir))
        if (isWorkingFile(name)) add(name + " left behind");
    if (!run.disturbed) return why;
    const auto isScratch = [&s](const std::string& name) {
        return std::any_of(s.scratch.begin(), s.scratch.end(), [&](const std::string& part) {
            return name.find(part) != std::string::npos;
        });
    };
    const bool closed = m.what == Disturbance::ClosedConsole;
    // a file the run put in place after its console was closed must be whole: read back by its
    // own reader, or as an undisturbed run writes it
    const auto whole = [&](const std::string& name, const std::string& bytes) {
        const fs::path was = fs::current_path();
        fs::current_path(dir);
        const std::string back = readBack(name, work / "spare");
        fs::current_path(was);
        if (back == "?") {
            const auto g = goodFiles.find(name);
            return g != goodFiles.end() && g->second == bytes ? std::string()
                                                              : name + " is not as a run writes it";
        }
        return back;
    };
    const auto after = outputsOf(dir);
    for (const auto& [name, bytes] : run.at) {
        const auto it = after.find(name);
        if (it == after.end()) {
            add(name + " removed after the moment");
        } else if (it->second == bytes) {
        } else if (isScratch(name)) {
            if (!closed && it->second.rfind(bytes, 0) != 0)
                add(name + " rewritten after the moment");
        } else if (closed) {
            add(whole(name, it->second));
        } else {
            add(name + " changed after the hang-up");
        }
    }
    for (const auto& [name, bytes] : after)
        if (!run.at.count(name) && !isScratch(name))
            add(closed ? whole(name, bytes) : name + " made after the hang-up");
    return why;
}

// The session's runs: undisturbed once, then at its fixed moments and at count x
// ZENTA_FUZZ_ROUNDS moments drawn from ZENTA_FUZZ_SEED, half of them hang-ups and half closed
// consoles. Each run that does not end as it must is one test failure.
inline void runSessions(const Session& s, const fs::path& work, const std::vector<Moment>& fixed,
                        int count, const std::vector<uint64_t>& regressions = {}) {
    const int rounds = std::max(1, envInt("ZENTA_FUZZ_ROUNDS", 1));
    const uint64_t runSeed = envSeed();
    fs::create_directories(work / "spare");
    const auto t0 = std::chrono::steady_clock::now();
    const SessionRun good = runSession(s, work, nullptr, nullptr);
    ASSERT_TRUE(WIFEXITED(good.status) && !good.hung)
        << s.name << ": the undisturbed run ended with " << statusText(good.status) << "\n"
        << tail(good.console, 2000) << "\n"
        << tail(readAll(work / "session.err"), 2000);
    ASSERT_FALSE(good.console.empty()) << s.name << ": the undisturbed run wrote nothing";
    const auto goodFiles = outputsOf(work / "s");

    std::vector<Moment> moments = fixed;
    std::vector<uint64_t> seeds = regressions;
    // the seed's lowest bit tells the disturbance: hang-ups and closes in turn
    for (int i = 0; i < count * rounds; ++i)
        seeds.push_back((mutantSeed(s.name, runSeed, i) & ~uint64_t{1}) |
                        static_cast<uint64_t>(i & 1));
    for (const uint64_t seed : seeds) {
        Rng r(seed);
        Moment m;
        m.seed = seed;
        m.what = (seed & 1) == 0 ? Disturbance::Hangup : Disturbance::ClosedConsole;
        // a console closed before its last pages, so that the program writes to it again
        m.share = 0.02 + (m.what == Disturbance::Hangup ? 0.96 : 0.86) *
                             static_cast<double>(r.below(1000)) / 1000;
        char note[96];
        std::snprintf(note, sizeof note, "%s after %.1f %% of %s",
                      m.what == Disturbance::Hangup ? "a hang-up" : "the console closed",
                      100 * m.share, m.what == Disturbance::Hangup ? "the run" : "its output");
        m.note = note;
        moments.push_back(m);
    }
    int failures = 0, disturbed = 0;
    for (const Moment& m : moments) {
        const SessionRun run = runSession(s, work, &m, &good);
        disturbed += run.disturbed ? 1 : 0;
        const std::string why = sessionVerdict(s, work, m, run, good, goodFiles);
        if (why.empty()) continue;
        ++failures;
        ADD_FAILURE() << s.name << " "
                      << (m.seed == 0 ? "case \"" + m.note + "\""
                                      : "seed " + std::to_string(m.seed))
                      << " (" << m.note << "): " << why << " after " << run.seconds
                      << " s\n  console: " << oneLineShown(tail(run.console, 600))
                      << "\n  errors: " << oneLineShown(tail(readAll(work / "session.err"), 600));
    }
    fs::remove_all(work / "s");
    std::printf("%s: %zu runs (%d disturbed while running), %d failed, %.1f s (run seed %llu)\n",
                s.name.c_str(), moments.size(), disturbed, failures,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                static_cast<unsigned long long>(runSeed));
}

}  // namespace fuzz
