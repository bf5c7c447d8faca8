// The program interrupted in the middle of INTEGRATE on the generated demo run (a signal, a
// hang-up, a console pipe whose reader has gone): it removes the temporaries it was writing,
// says so, exits with 128 + the signal and keeps every file that was there when the signal
// came.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "console/list_lib.h"
#include "tests/shell/demo_dir.h"
#include "tests/shell/text_file.h"

namespace fs = std::filesystem;

namespace {

const char* const kConsole = "console.out";

bool isTemporary(const fs::path& p) {
    return p.filename().string().rfind("zentaTemp", 0) == 0;
}

// Every file of dir but the temporaries and the console's output, with its content.
std::map<std::string, std::string> outputs(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (isTemporary(e.path()) || e.path().filename() == kConsole) continue;
        files[e.path().filename().string()] = readFile(e.path());
    }
    return files;
}

// The run's own listing, written as the run goes: the threads still running until the signal is
// taken may add to it, but nothing written may change.
const char* const kListing = "demo._ls";

// The names of the files of before that are missing from after or differ there (the listing:
// that do not begin with what it held).
std::string changed(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
    std::string names;
    for (const auto& [name, content] : before) {
        const auto it = after.find(name);
        const bool kept = it != after.end() && (name == kListing ? it->second.rfind(content, 0) == 0
                                                                 : it->second == content);
        if (!kept) names += " " + name;
    }
    return names;
}

// Waits for pid to end, at most two minutes; a run that has not ended then is killed, which the
// caller sees as an end by SIGKILL.
void waitEnd(pid_t pid, int* status) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::waitpid(pid, status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > giveUp) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, status, 0);
            return;
        }
        ::usleep(10000);
    }
}

bool anyTemporary(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (isTemporary(e.path())) return true;
    return false;
}

// Stops the run while it holds a temporary; lets it go on if the temporary was gone by then.
bool stopHoldingATemporary(pid_t pid, const fs::path& dir, int* status) {
    ::kill(pid, SIGSTOP);
    ::waitpid(pid, status, WUNTRACED);
    if (anyTemporary(dir)) return true;
    ::kill(pid, SIGCONT);
    return false;
}

// Calls holdIt, which holds the run still and says so when the moment it waits for has come,
// until it does, the run ends or two minutes pass; a run not held then is killed. Whether it was
// held.
bool holdRunWhen(pid_t pid, int* status, const std::function<bool()>& holdIt) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < giveUp) {
        if (::waitpid(pid, status, WNOHANG) != 0) return false;  // over: nothing left to kill
        if (holdIt()) return true;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, status, 0);
    return false;
}

// Starts the demo's command file in dir, its console output in kConsole; with an out
// descriptor the standard output goes there instead, and only the standard error to kConsole.
pid_t startDemo(const fs::path& dir, int out = -1) {
    std::fflush(nullptr);  // nothing buffered here is written twice
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::chdir(dir.c_str()) != 0 || !std::freopen(kConsole, "w", stdout) ||
        ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0 || !std::freopen("/dev/null", "r", stdin))
        ::_exit(120);
    if (out >= 0 && ::dup2(out, STDOUT_FILENO) < 0) ::_exit(122);
    // as a shell starts it: SIGPIPE as it comes, whatever this test's runner set
    ::signal(SIGPIPE, SIG_DFL);
    for (const char* v : {"KUVO_SYSTEM", "KUVO_ON", "KUVO_SWCHAR", "ZENT_DBGLEVEL", "KUVO_DBGLEVEL",
                          "ZENT_LINK_ADDRESS"})
        ::unsetenv(v);
    ::setenv("ZENT_SYSTEM", ZENTA_SOURCE_DIR "/data/help/", 1);
    ::setenv("ZENT_DIAG_DIR", (dir.string() + "/").c_str(), 1);
    ::execl(ZENTA_BINARY_DIR "/zenta", "zenta", "/NOPROMPT", "demo.tvk", nullptr);
    ::_exit(121);
}

TEST(ZentaInterrupt, RemovesItsTemporariesKeepsTheOutputsAndExitsWithTheSignal) {
    struct Case {
        int sig;
        int code;
        const char* name;
    };
    for (const Case c : {Case{SIGTERM, 143, "SIGTERM"}, Case{SIGINT, 130, "SIGINT"},
                         Case{SIGHUP, 129, "SIGHUP"}, Case{SIGQUIT, 131, "SIGQUIT"}}) {
        const fs::path dir = demoDir("interrupt");
        ASSERT_FALSE(dir.empty());
        // results of an earlier run that this one has not reached yet
        writeFile(dir / "demo.hkl", "earlier sorted reflections\n");
        writeFile(dir / "demo.raw", "earlier reflections\n");

        const pid_t pid = startDemo(dir);
        ASSERT_GT(pid, 0);
        // Once INTEGRATE has begun, the run is held still whenever it is seen writing a
        // temporary, until one is caught in the files: what was there when the signal came
        // can then be taken down.
        int status = 0;
        if (!holdRunWhen(pid, &status, [&] {
                return readFile(dir / kConsole).find("ZENTA> INTEGRATE") != std::string::npos &&
                       anyTemporary(dir) && stopHoldingATemporary(pid, dir, &status);
            })) {
            FAIL() << c.name << ": INTEGRATE was never seen writing a temporary\n"
                   << readFile(dir / kConsole);
        }
        const auto before = outputs(dir);
        ::kill(pid, c.sig);
        ::kill(pid, SIGCONT);
        waitEnd(pid, &status);

        const std::string console = readFile(dir / kConsole);
        ASSERT_TRUE(WIFEXITED(status)) << c.name << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.name << "\n" << console;
        EXPECT_NE(console.find(std::string("Run interrupted (") + c.name + ")"), std::string::npos)
            << console;
        EXPECT_FALSE(anyTemporary(dir)) << c.name;
        EXPECT_EQ(changed(before, outputs(dir)), "") << c.name << ": files changed or went";
        EXPECT_EQ(readFile(dir / "demo.hkl"), "earlier sorted reflections\n");
        fs::remove_all(dir);
    }
}

// `zenta /NOPROMPT demo.tvk | head -1`: the console is a pipe whose reader goes away while
// INTEGRATE writes its temporaries. The next console write ends the run as an interrupt does.
TEST(ZentaInterrupt, AConsolePipeWhoseReaderHasGoneEndsTheRunWithoutItsTemporaries) {
    const fs::path dir = demoDir("closed_pipe");
    ASSERT_FALSE(dir.empty());
    writeFile(dir / "demo.hkl", "earlier sorted reflections\n");
    writeFile(dir / "demo.raw", "earlier reflections\n");

    int fds[2];
    // the run holds the writing end alone: once this test closes its end, nobody reads
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = startDemo(dir, fds[1]);
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    // The console is read as it comes. Once INTEGRATE has begun and a temporary is caught (the
    // run held still, as above), the reader goes: INTEGRATE has hundreds of lines left to write
    // before it puts its first result in place, far more than the console's buffer holds.
    std::string seen;
    int status = 0;
    if (!holdRunWhen(pid, &status, [&] {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buf[4096];
                const ssize_t n = ::read(fds[0], buf, sizeof buf);
                if (n > 0) seen.append(buf, static_cast<size_t>(n));
            }
            return seen.find("ZENTA> INTEGRATE") != std::string::npos && anyTemporary(dir) &&
                   stopHoldingATemporary(pid, dir, &status);
        })) {
        ::close(fds[0]);
        FAIL() << "INTEGRATE was never seen writing a temporary\n" << seen;
    }
    const auto before = outputs(dir);
    ::close(fds[0]);
    ::kill(pid, SIGCONT);
    waitEnd(pid, &status);

    const std::string errors = readFile(dir / kConsole);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 141) << errors;
    EXPECT_NE(errors.find("Run interrupted (SIGPIPE)"), std::string::npos) << errors;
    EXPECT_FALSE(anyTemporary(dir));
    EXPECT_EQ(changed(before, outputs(dir)), "") << "files changed or went";
    EXPECT_EQ(readFile(dir / "demo.hkl"), "earlier sorted reflections\n");
    EXPECT_EQ(readFile(dir / "demo.raw"), "earlier reflections\n");
    fs::remove_all(dir);
}

}  // namespace

namespace {

// As the README says: an interrupt keeps the earlier results, but the listing opened anew by the
// interrupted command holds what that command wrote until then, in place of the earlier one.
TEST(ZentaInterrupt, TheInterruptedCommandsListingTakesTheEarlierListingsPlace) {
    const fs::path dir = demoDir("interrupt_listing");
    ASSERT_FALSE(dir.empty());
    writeFile(dir / "demo.raw", "earlier reflections\n");
    writeFile(dir / kListing, "earlier listing\n");

    const pid_t pid = startDemo(dir);
    ASSERT_GT(pid, 0);
    // held still once INTEGRATE's listing holds the command, early in the run
    int status = 0;
    if (!holdRunWhen(pid, &status, [&] {
            if (readFile(dir / kListing).find("INTEGRATE demo_01_0001.qfrm") == std::string::npos) {
                ::usleep(1000);
                return false;
            }
            ::kill(pid, SIGSTOP);
            ::waitpid(pid, &status, WUNTRACED);
            return true;
        })) {
        FAIL() << "INTEGRATE's listing was never seen\n" << readFile(dir / kConsole);
    }
    ::kill(pid, SIGINT);
    ::kill(pid, SIGCONT);
    waitEnd(pid, &status);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 130) << readFile(dir / kConsole);
    EXPECT_EQ(readFile(dir / "demo.raw"), "earlier reflections\n");
    const std::string listing = readFile(dir / kListing);
    EXPECT_EQ(listing.find("earlier listing"), std::string::npos) << listing;
    // the interrupted command's own, from its head on
    EXPECT_EQ(listing.rfind(std::string(PgmProgramName) + " " + PgmProgramVersion + "\n", 0), 0u)
        << listing;
    EXPECT_FALSE(anyTemporary(dir));
    fs::remove_all(dir);
}

}  // namespace

namespace {

// An interrupted run keeps the active-mask and initial-background frames of the run before it:
// its own new ones wait beside them until its reflections are in place, and go with the
// interrupt.
TEST(ZentaInterrupt, AnInterruptedRunKeepsTheEarlierMaskAndBackgroundFrames) {
    const fs::path dir = demoDir("interrupt_frames");
    ASSERT_FALSE(dir.empty());
    const std::map<std::string, std::string> earlier = {
        {"demo_am_01_0001.qfrm", "an earlier run's mask\n"},
        {"demo_ib_01_0001.qfrm", "an earlier run's background\n"}};
    for (const auto& [name, text] : earlier) writeFile(dir / name, text);

    const pid_t pid = startDemo(dir);
    ASSERT_GT(pid, 0);
    // held still once the run has made its mask and background and begun its frames
    int status = 0;
    if (!holdRunWhen(pid, &status, [&] {
            if (readFile(dir / kListing).find("Unsorted reflections will be written to") ==
                std::string::npos) {
                ::usleep(1000);
                return false;
            }
            ::kill(pid, SIGSTOP);
            ::waitpid(pid, &status, WUNTRACED);
            return true;
        })) {
        FAIL() << "the run's frames were never reached\n" << readFile(dir / kConsole);
    }
    ::kill(pid, SIGINT);
    ::kill(pid, SIGCONT);
    waitEnd(pid, &status);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 130) << readFile(dir / kConsole);
    for (const auto& [name, text] : earlier)
        EXPECT_TRUE(readFile(dir / name) == text) << name << " was replaced";
    EXPECT_FALSE(anyTemporary(dir));
    fs::remove_all(dir);
}

}  // namespace
