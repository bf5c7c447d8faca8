// Runs of the program itself on a folder of a whole run, disturbed at moments drawn from a seed:
// a signal (SIGHUP, SIGINT, SIGTERM, SIGQUIT) while it runs, or its console (the standard
// output, a pipe) closed by its reader, as `zenta ... | head -1` closes it. At the moment the
// program is stopped, the folder is taken down, the disturbance comes and the program goes on. It
// must then end as an interrupt ends it: with 128 + the signal's number (129, 130, 131, 141, 143),
// saying that the run was interrupted, no temporary or working file left, every file that was
// there at the moment as it was (the listing may only have grown). A program whose console was
// closed may go on until it next writes there: what it puts in place meanwhile must be whole. A
// moment that comes after the run ended leaves a run that must end as an undisturbed one does; so
// must a run whose signal was ignored from its start (as nohup ignores SIGHUP).
//
// Fixed moments are named cases run every time (a hang-up or SIGQUIT while a temporary is being
// written, the console closed after its first line); ZENTA_FUZZ_ROUNDS times the CI count of
// others are drawn from ZENTA_FUZZ_SEED, each printed with its seed when it fails.
//
// Besides, the program started on odd command lines and odd files (runProgramCases): each case a
// folder of its own, its files made by the case (links to devices, FIFOs fed by a writer of their
// own, a file growing while it is read, frames written while it runs, links planted, modes set),
// run as the harness's user or as another, its status, output and kept files judged once it
// ends. The cases run side by side under one deadline, so that a check of many cases that all
// hang still ends by it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_harness.h"
#include "tests/xrayc/in_child.h"
#include "xrayc/sig_lib.h"

namespace fuzz {

enum class Disturbance { Signal, ClosedConsole };

struct Moment {
    Disturbance what = Disturbance::Signal;
    int signal = SIGHUP;  // the signal sent, or SIGPIPE for a closed console
    std::string note;
    uint64_t seed = 0;       // 0 for a fixed case
    double share = 0;        // of an undisturbed run's time (a signal) or console (a close)
    bool temporary = false;  // when a temporary is first seen, instead of at the share
    bool firstLine = false;  // a close once the first line was read, instead of at the share
    bool ignored = false;    // the signal ignored from the program's start: it must stay so
};

// The program run on a copy of a folder with the arguments given.
struct Session {
    std::string name;
    fs::path folder;
    std::vector<std::string> args;
    std::vector<std::string> scratch = {"._ls"};  // listings: written as the run goes
    int seconds = 120;                            // a run still going then is a hang
    // variables set for the program (KUVO_SWCHAR, ZENT_SYSTEM), after the harness's own
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<int> ignoredSignals;  // ignored from its start, as nohup ignores SIGHUP
    bool asUser = false;              // run as kRunUser when the harness is the superuser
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
// of its reader), its errors in errors; the pipe's reading end in *console. With console null,
// the console goes to errors too.
inline pid_t startProgram(const Session& s, const fs::path& dir, const fs::path& errors,
                          int* console) {
    int fds[2] = {-1, -1};
    if (console != nullptr && ::pipe(fds) != 0) return -1;
    if (console != nullptr) (void)::fcntl(fds[0], F_SETPIPE_SZ, 4096);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) {
        if (console == nullptr) return pid;
        ::close(fds[1]);
        *console = fds[0];
        if (pid < 0) ::close(fds[0]);
        return pid;
    }
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int out = console != nullptr ? fds[1] : err;
    if (console != nullptr) ::close(fds[0]);
    const int in = ::open("/dev/null", O_RDONLY);
    if (::chdir(dir.c_str()) != 0 || err < 0 || in < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0)
        ::_exit(120);
    for (const int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM}) ::signal(sig, SIG_DFL);
    for (const int sig : s.ignoredSignals) ::signal(sig, SIG_IGN);
    if (s.asUser && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kRunUser) != 0 || ::setuid(kRunUser) != 0))
        ::_exit(122);
    for (const char* v : {"KUVO_SYSTEM", "KUVO_ON", "KUVO_SWCHAR", "ZENT_DBGLEVEL", "KUVO_DBGLEVEL",
                          "ZENT_LINK_ADDRESS"})
        ::unsetenv(v);
    ::setenv("ZENT_SYSTEM", ZENTA_SOURCE_DIR "/data/help/", 1);
    ::setenv("ZENT_DIAG_DIR", (errors.parent_path().string() + "/").c_str(), 1);
    for (const auto& [name, value] : s.env) ::setenv(name.c_str(), value.c_str(), 1);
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
    const pid_t pid = startProgram(s, dir, work / "session.err", &console);
    if (pid < 0) {
        run.status = -1;
        return run;
    }
    testutil::Child child(pid, s.seconds);
    bool open = true;
    const auto due = [&] {
        if (m == nullptr || run.console.empty()) return false;
        if (m->temporary) return anyWorkingFile(dir);
        if (m->what == Disturbance::ClosedConsole)
            return m->firstLine ? run.console.find('\n') != std::string::npos
                                : static_cast<double>(run.console.size()) >=
                                      m->share * static_cast<double>(good->console.size());
        return child.elapsed() >= m->share * good->seconds;
    };
    child.wait([&] {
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
        if (run.disturbed || !due()) return;
        // held still while the folder is taken down; a temporary must still be there
        if (!child.stop()) return;
        if (m->temporary && !anyWorkingFile(dir)) {
            ::kill(pid, SIGCONT);
            return;
        }
        run.at = outputsOf(dir);
        run.disturbed = true;
        if (m->what == Disturbance::Signal) {
            ::kill(pid, m->signal);
        } else {
            ::close(console);
            open = false;
        }
        ::kill(pid, SIGCONT);
    });
    if (open) ::close(console);
    run.hung = child.hung();
    run.seconds = child.elapsed();
    run.status = child.status();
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
    // a fixed case is its moment: a run that never met it tested nothing
    if (m.seed == 0 && !run.disturbed) return "its moment never came: " + m.note;
    const int sig = m.what == Disturbance::Signal ? m.signal : SIGPIPE;
    const fs::path dir = work / "s";
    if (m.ignored) {
        // ignored from the start: the run goes on as if nothing came
        if (run.status != good.status)
            add(std::string(xrayc::sigName(sig)) +
                " ignored from the start, but the run ended with " + statusText(run.status) +
                ", not " + statusText(good.status));
        for (const auto& [name, bytes] : snapshot(dir))
            if (isWorkingFile(name)) add(name + " left behind");
        return why;
    }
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
    } else if (m.what == Disturbance::Signal &&
               readAll(work / "session.err")
                       .find(std::string("nterrupted (") + xrayc::sigName(sig) + ")") ==
                   std::string::npos) {
        add(std::string("ended by ") + xrayc::sigName(sig) + " without saying it was interrupted");
    }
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
            add(name + " changed after the signal");
        }
    }
    for (const auto& [name, bytes] : after)
        if (!run.at.count(name) && !isScratch(name))
            add(closed ? whole(name, bytes) : name + " made after the signal");
    return why;
}

// The session's runs: undisturbed once, then at its fixed moments and at count x
// ZENTA_FUZZ_ROUNDS moments drawn from ZENTA_FUZZ_SEED, hang-ups, closed consoles, SIGINT,
// SIGTERM and SIGQUIT in turn. Each run that does not end as it must is one test failure.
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
    // the seed's remainder by 5 tells the disturbance: a hang-up, a closed console, SIGINT,
    // SIGTERM and SIGQUIT in turn
    static const int kSignals[] = {SIGHUP, SIGPIPE, SIGINT, SIGTERM, SIGQUIT};
    for (int i = 0; i < count * rounds; ++i) {
        const uint64_t seed = mutantSeed(s.name, runSeed, i);
        seeds.push_back(seed - seed % 5 + static_cast<uint64_t>(i % 5));
    }
    for (const uint64_t seed : seeds) {
        Rng r(seed);
        Moment m;
        m.seed = seed;
        m.signal = kSignals[seed % 5];
        m.what = m.signal == SIGPIPE ? Disturbance::ClosedConsole : Disturbance::Signal;
        // a console closed before its last pages, so that the program writes to it again
        const bool closes = m.what == Disturbance::ClosedConsole;
        m.share = 0.02 + (closes ? 0.86 : 0.96) * static_cast<double>(r.below(1000)) / 1000;
        char note[96];
        std::snprintf(note, sizeof note, "%s after %.1f %% of %s",
                      closes ? "the console closed" : xrayc::sigName(m.signal), 100 * m.share,
                      closes ? "its output" : "the run");
        m.note = note;
        moments.push_back(m);
    }
    int failures = 0, disturbed = 0;
    for (const Moment& m : moments) {
        Session ran = s;
        if (m.ignored) ran.ignoredSignals.push_back(m.signal);
        const SessionRun run = runSession(ran, work, &m, &good);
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

// Runs the program in dir until it ends, its console and errors in output; a run still going
// after seconds is killed and *hung set. Its status.
inline int runProgramIn(const Session& s, const fs::path& dir, const fs::path& output, int seconds,
                        bool* hung) {
    testutil::Child child(startProgram(s, dir, output, nullptr), seconds);
    const int status = child.wait();
    *hung = child.hung();
    return status;
}

// A file as two runs that wrote the same may differ only in when: in a text, the lines that
// carry a date, a clock time or elapsed seconds left out and the numbers of working files
// (a name and six digits or more) masked; in a frame, the dates of its header masked.
inline std::string withoutTimes(const std::string& bytes) {
    static const std::regex stamp(R"(\d\d/\d\d/\d\d(\d\d)? \d\d:\d\d:\d\d)");
    static const std::regex timed(R"(\d\d/\d\d/\d\d|\d\d:\d\d:\d\d|\(sec\)|[Ee]lapsed)");
    static const std::regex numbered(R"(([A-Za-z]+)\d{6,})");
    if (bytes.find('\0') != std::string::npos) return std::regex_replace(bytes, stamp, "<when>");
    std::string out;
    std::istringstream lines(bytes);
    for (std::string line; std::getline(lines, line);)
        if (!std::regex_search(line, timed))
            out += std::regex_replace(line, numbered, "$1#") + "\n";
    return out;
}

// ---------------------------------------------------------------------------------------------
// The program on odd command lines and odd files

// What stands at a file of a program case when the program starts: a link to /dev/zero or to
// /dev/full (endless bytes, no line feed), a FIFO whose writer sends its bytes once and goes, or
// sends them and then bytes without a line feed until its reader goes, or a file that grows by
// bytes without a line feed while it is read.
enum class Feed { None, Zero, Full, FifoOnce, FifoEndless, Growing };

inline const char* feedName(Feed f) {
    switch (f) {
        case Feed::Zero:
            return "a link to /dev/zero";
        case Feed::Full:
            return "a link to /dev/full";
        case Feed::FifoOnce:
            return "a FIFO whose writer sends it once and stops";
        case Feed::FifoEndless:
            return "a FIFO whose writer sends no line feed";
        case Feed::Growing:
            return "a file growing while it is read";
        case Feed::None:
            break;
    }
    return "a file";
}

// Bytes written into a case's folder while the program runs, so many seconds after its start, by
// a writer of its own: a frame that comes late, comes cut and is completed, or comes as another.
struct LaterWrite {
    double at = 0;
    std::string file;
    std::string bytes;
    bool append = false;  // after what the file holds, else in place of it
    bool atOnce = false;  // written beside it and renamed into its place
};

struct ProgramCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // besides the harness's own
    std::vector<std::string> context;                      // files of the base folder, as prefixes
    std::map<std::string, std::string> files;              // made in its folder besides
    std::string fed;                                       // the file a feed stands at, if any
    Feed feed = Feed::None;
    std::string bytes;  // what the feed's writer sends first (a FIFO sent once: all it sends)
    char fill = 'x';    // then the byte it sends without end (or a file grows by)
    // Runs: ends with 0; Refused: ends with 1 or 2 (or status), its output naming the file;
    // Ends: ends by itself with 0, 1 or 2, its output naming the file when not 0
    enum class Outcome { Runs, Refused, Ends } outcome = Outcome::Runs;
    int status = -1;
    std::string named;
    std::vector<std::string> made;     // files the run must leave
    std::vector<std::string> absent;   // files it must not leave
    std::vector<std::string> notSaid;  // words no line of its output may hold
    std::vector<std::string> saysAny;  // a line naming the file must hold one of these
    uint64_t seed = 0;                 // 0 for a fixed case
    bool asUser = false;  // run as kRunUser; as the superuser, its folder handed over to it
    std::function<void(const fs::path&)> prepare;  // done to its folder once its files are in
    std::vector<LaterWrite> later;                 // written while it runs
    std::vector<std::string> kept;  // files that must stay as they were made (bytes, kind, mode)
    // "" when the run's status, output and folder are right besides, else why not
    std::function<std::string(int rc, const std::string& output, const fs::path& dir)> judge;
};

// Starts the writer of a case's later writes, which ends by itself after its last; its id, or 0
// when there are none.
inline pid_t startLaterWrites(const ProgramCase& c, const fs::path& dir) {
    if (c.later.empty()) return 0;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const auto t0 = std::chrono::steady_clock::now();
    for (const LaterWrite& w : c.later) {
        const double wait =
            w.at - std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (wait > 0) ::usleep(static_cast<useconds_t>(wait * 1e6));
        const fs::path to = dir / w.file, part = dir / (w.file + ".part");
        const int fd = ::open((w.atOnce ? part : to).c_str(),
                              O_WRONLY | O_CREAT | (w.append ? O_APPEND : O_TRUNC), 0644);
        for (size_t done = 0; fd >= 0 && done < w.bytes.size();) {
            const ssize_t n = ::write(fd, w.bytes.data() + done, w.bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (fd >= 0) ::close(fd);
        if (w.atOnce) (void)::rename(part.c_str(), to.c_str());
    }
    ::_exit(0);
}

// What each of files is (its kind and mode, and its bytes), links not followed.
inline std::map<std::string, std::string> identitiesOf(const fs::path& dir,
                                                       const std::vector<std::string>& files) {
    std::map<std::string, std::string> v;
    for (const std::string& f : files) {
        struct stat st {};
        if (::lstat((dir / f).c_str(), &st) != 0) {
            v[f] = "nothing";
            continue;
        }
        v[f] = kindOf(st, dir / f) + (S_ISREG(st.st_mode) ? ", " + readAll(dir / f) : "");
    }
    return v;
}

// Puts the case's feed in place and starts its writer, a process of its own that ends by itself
// after seconds at the latest; its id, or 0 when there is none.
inline pid_t startFeed(const ProgramCase& c, const fs::path& dir, int seconds) {
    if (c.feed == Feed::None) return 0;
    const fs::path at = dir / c.fed;
    fs::remove(at);
    if (c.feed == Feed::Zero || c.feed == Feed::Full) {
        fs::create_symlink(c.feed == Feed::Zero ? "/dev/zero" : "/dev/full", at);
        return 0;
    }
    // a line already longer than any reader takes when the reader comes to it
    if (c.feed == Feed::Growing)
        writeAll(at, c.bytes + std::string(65536, c.fill));
    else if (::mkfifo(at.c_str(), 0644) != 0)
        return -1;
    const std::string path = at.string(), more(16384, c.fill);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::alarm(static_cast<unsigned>(seconds));
    ::signal(SIGPIPE, SIG_DFL);
    const auto put = [](int fd, const std::string& b) {
        for (size_t done = 0; done < b.size();) {
            const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(0);
            done += static_cast<size_t>(n);
        }
    };
    if (c.feed == Feed::Growing) {
        // 32 MB more of the line in about two seconds, then the file stays as it is
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        for (int i = 0; fd >= 0 && i < 2048; ++i) {
            put(fd, more);
            ::usleep(1000);
        }
        ::_exit(0);
    }
    // waits here for its reader: a second opening waits for a writer that has gone
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) ::_exit(0);
    put(fd, c.bytes);
    while (c.feed == Feed::FifoEndless) put(fd, more);
    ::close(fd);
    ::_exit(0);
}

// Whether the output holds a line with every one of words.
inline bool anyLineWith(const std::string& output, const std::vector<std::string>& words) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (std::all_of(words.begin(), words.end(), [&line](const std::string& w) {
                return line.find(w) != std::string::npos;
            }))
            return true;
    return false;
}

// "" when a case's run ended as it must, else why not.
inline std::string programVerdict(const ProgramCase& c, const fs::path& dir, int status, bool hung,
                                  int seconds, const std::string& output) {
    if (hung) return "hang: still running after " + std::to_string(seconds) + " s";
    if (!WIFEXITED(status)) return "ended " + statusText(status);
    for (const char* report : {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"})
        if (output.find(report) != std::string::npos)
            return "a sanitizer report (" + statusText(status) +
                   "): " + oneLineShown(output.substr(output.find(report), 300));
    std::string why;
    const auto add = [&why](const std::string& w) { why += (why.empty() ? "" : "; ") + w; };
    const int rc = WEXITSTATUS(status);
    const bool named = c.named.empty() || anyLineWith(output, {c.named});
    switch (c.outcome) {
        case ProgramCase::Outcome::Runs:
            if (rc != 0) add("ended with exit status " + std::to_string(rc) + ", not 0");
            break;
        case ProgramCase::Outcome::Refused:
            if (c.status >= 0 ? rc != c.status : rc != 1 && rc != 2)
                add("ended with exit status " + std::to_string(rc) + ", not " +
                    (c.status >= 0 ? std::to_string(c.status) : std::string("1 or 2")) +
                    " refusing " + c.named);
            else if (!named)
                add("refused with output in which no line names " + c.named);
            break;
        case ProgramCase::Outcome::Ends:
            if (rc > 2) add("ended with exit status " + std::to_string(rc));
            if (rc != 0 && !named) add("failed with output in which no line names " + c.named);
            break;
    }
    if (!c.saysAny.empty() && rc != 0 &&
        std::none_of(c.saysAny.begin(), c.saysAny.end(), [&](const std::string& w) {
            return anyLineWith(output, {c.named, w});
        })) {
        std::string list;
        for (const std::string& w : c.saysAny) list += (list.empty() ? "\"" : "\", \"") + w;
        add("no line naming " + c.named + " says what it is (" + list + "\")");
    }
    for (const std::string& w : c.notSaid)
        if (output.find(w) != std::string::npos) add("says \"" + w + "\"");
    for (const std::string& f : c.made)
        if (!fs::exists(dir / f)) add(f + " was not made: the file did not run");
    for (const std::string& f : c.absent)
        if (fs::exists(dir / f)) add(f + " was made");
    for (const auto& [name, bytes] : snapshot(dir))
        if (isWorkingFile(name)) add(name + " left behind");
    return why;
}

// Runs the cases side by side, at most parallel at once (all of a check's fixed cases, so that
// a check whose runs all hang still ends after one deadline), each in a fresh folder of the
// files of base its context names: every run still going seconds after its start is a hang,
// killed. Each case that does not end as it must is one test failure.
inline void runProgramCases(const std::string& name, const fs::path& base, const fs::path& work,
                            const std::vector<ProgramCase>& cases, int seconds = 120,
                            size_t parallel = 40) {
    struct Running {
        size_t index;
        testutil::Child program;
        pid_t feed, writer;
        std::map<std::string, std::string> kept;
    };
    const fs::path root = work / ("p-" + name);
    fs::remove_all(root);
    fs::create_directories(root);
    const auto folderOf = [&root](size_t i) { return root / std::to_string(i); };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Running> running;
    size_t next = 0;
    int failures = 0;
    const auto finish = [&](const Running& r, int status, bool hung) {
        for (const pid_t helper : {r.feed, r.writer})
            if (helper > 0) (void)testutil::killAndReap(helper);
        const ProgramCase& c = cases[r.index];
        const fs::path dir = folderOf(r.index);
        if (!c.fed.empty()) fs::remove(dir / c.fed);  // never read again: a FIFO would wait
        const std::string output = readAll(root / (std::to_string(r.index) + ".out"));
        std::string why = programVerdict(c, dir, status, hung, seconds, output);
        const auto add = [&why](const std::string& w) {
            if (!w.empty()) why += (why.empty() ? "" : "; ") + w;
        };
        if (!hung && WIFEXITED(status)) {
            for (const auto& [f, was] : identitiesOf(dir, c.kept))
                if (r.kept.at(f) != was) add(f + " changed: " + firstDifference(r.kept.at(f), was));
            if (c.judge) add(c.judge(WEXITSTATUS(status), output, dir));
        }
        if (why.empty()) return;
        ++failures;
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        std::string env;
        for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
        ADD_FAILURE() << name << " "
                      << (c.seed == 0 ? "case \"" + c.name + "\""
                                      : "seed " + std::to_string(c.seed))
                      << " (" << oneLineShown(c.name) << "; " << env << "zenta" << line
                      << (c.feed == Feed::None ? std::string()
                                               : "; " + c.fed + " " + feedName(c.feed))
                      << "): " << why << "\n  output: " << oneLineShown(tail(output, 800));
    };
    while (next < cases.size() || !running.empty()) {
        while (next < cases.size() && running.size() < parallel) {
            const ProgramCase& c = cases[next];
            const fs::path dir = folderOf(next);
            fs::create_directories(dir);
            for (const auto& e : fs::directory_iterator(base)) {
                const std::string f = e.path().filename().string();
                if (std::any_of(c.context.begin(), c.context.end(),
                                [&f](const std::string& p) { return f.rfind(p, 0) == 0; }))
                    fs::copy(e.path(), dir / f, fs::copy_options::recursive);
            }
            for (const auto& [f, bytes] : c.files) {
                fs::create_directories((dir / f).parent_path());
                writeAll(dir / f, bytes);
            }
            if (c.asUser) {
                handOver(dir);
                // diagnostics go to the cases' root
                ::chmod(root.c_str(), 01777);
            }
            if (c.prepare) c.prepare(dir);
            Session s;
            s.name = name;
            s.args = c.args;
            s.env = c.env;
            s.asUser = c.asUser;
            const pid_t feed = startFeed(c, dir, seconds + 10);
            const pid_t writer = startLaterWrites(c, dir);
            const pid_t pid = startProgram(s, dir, root / (std::to_string(next) + ".out"), nullptr);
            running.push_back(
                {next, testutil::Child(pid, seconds), feed, writer, identitiesOf(dir, c.kept)});
            ++next;
        }
        ::usleep(10000);
        for (size_t i = 0; i < running.size();) {
            if (!running[i].program.ended()) {
                ++i;
                continue;
            }
            const Running r = std::move(running[i]);
            running.erase(running.begin() + static_cast<long>(i));
            finish(r, r.program.status(), r.program.hung());
        }
    }
    fs::remove_all(root);
    std::printf("%s: %zu program runs, %d failed, %.1f s\n", name.c_str(), cases.size(), failures,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace fuzz
