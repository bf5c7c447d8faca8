#include "xrayc/sig_lib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "xrayc/fil_lib.h"

namespace {

namespace fs = std::filesystem;

class SigLib : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/sig_lib_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        sDir = tmpl;
    }
    static void TearDownTestSuite() { fs::remove_all(sDir); }

    static std::string path(const std::string& name) { return (sDir / name).string(); }
    static std::string make(const std::string& name, const std::string& content = "x") {
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static fs::path sDir;
};

fs::path SigLib::sDir;

// The temporaries of the writer helper found in the test's directory.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("zentaTemp", 0) == 0) found.push_back(n);
    }
    return found;
}

TEST_F(SigLib, SweepRemovesWhatIsRegisteredAndNothingElse) {
    const int kept = xrayc::sigTempAdd(make("held.tmp"));
    const int dropped = xrayc::sigTempAdd(make("dropped.tmp"));
    make("unregistered.tmp");
    ASSERT_GE(kept, 0);
    ASSERT_GE(dropped, 0);
    xrayc::sigTempDrop(dropped);

    // a relative name is the file of the working directory when it was registered
    const fs::path before = fs::current_path();
    fs::current_path(sDir);
    const int relative = xrayc::sigTempAdd("relative.tmp");
    make("relative.tmp");
    fs::current_path("/");
    ASSERT_GE(relative, 0);

    EXPECT_EQ(xrayc::sigTempRemoveAll(), 2);
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(path("held.tmp")));
    EXPECT_FALSE(fs::exists(path("relative.tmp")));
    EXPECT_TRUE(fs::exists(path("dropped.tmp")));
    EXPECT_TRUE(fs::exists(path("unregistered.tmp")));

    // the registrations outlive a sweep until their owners drop them
    make("held.tmp");
    EXPECT_EQ(xrayc::sigTempRemoveAll(), 1);
    xrayc::sigTempDrop(kept);
    xrayc::sigTempDrop(relative);
    make("held.tmp");
    EXPECT_EQ(xrayc::sigTempRemoveAll(), 0);
    EXPECT_TRUE(fs::exists(path("held.tmp")));
    xrayc::sigTempDrop(-1);  // a name that was never registered
}

TEST_F(SigLib, RefusesNamesTooLongAndSlotsBeyondItsSize) {
    EXPECT_EQ(xrayc::sigTempAdd("/" + std::string(1100, 'a')), -1);
    EXPECT_EQ(xrayc::sigTempAdd(""), -1);

    std::vector<int> slots;
    for (int i = 0; i < 10000; ++i) {
        const int s = xrayc::sigTempAdd(path("many" + std::to_string(i) + ".tmp"));
        if (s < 0) break;
        slots.push_back(s);
    }
    ASSERT_LT(slots.size(), 10000u) << "the registry is fixed in size";
    ASSERT_FALSE(slots.empty());
    EXPECT_EQ(xrayc::sigTempAdd(path("one-more.tmp")), -1);
    // a dropped slot is free again
    xrayc::sigTempDrop(slots.back());
    slots.back() = xrayc::sigTempAdd(path("one-more.tmp"));
    EXPECT_GE(slots.back(), 0);
    for (int s : slots) xrayc::sigTempDrop(s);
}

// An exclusive create of name: 0, or the system error number.
int createNew(const std::string& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

TEST_F(SigLib, AHeldTemporaryIsSweptUntilItIsRemovedReleasedOrHandedOn) {
    {
        // held before it is made, and swept once it is
        xrayc::SigTemp early(path("early.tmp"));
        EXPECT_EQ(xrayc::sigTempRemoveAll(), 0);
        make("early.tmp");
        EXPECT_EQ(xrayc::sigTempRemoveAll(), 1);
        EXPECT_EQ(early.remove(), ENOENT);
        EXPECT_TRUE(early.empty());

        // made by create: held only when made, and a file of another is left alone
        make("foreign.tmp", "not ours");
        xrayc::SigTemp made;
        EXPECT_EQ(made.createEmpty(path("foreign.tmp")), EEXIST);
        EXPECT_TRUE(made.empty());
        EXPECT_EQ(made.createEmpty(path("made.tmp")), 0);
        EXPECT_EQ(made.name(), path("made.tmp"));

        // handed on: the receiver holds it, and drops what it held before
        xrayc::SigTemp taker(make("taker.tmp"));
        taker = std::move(made);
        EXPECT_TRUE(made.empty());
        EXPECT_FALSE(fs::exists(path("taker.tmp")));
        std::vector<xrayc::SigTemp> moved;
        moved.push_back(std::move(taker));

        // released: renamed, so the sweep leaves it
        xrayc::SigTemp renamed(make("renamed.tmp"));
        fs::rename(path("renamed.tmp"), path("result.raw"));
        renamed.release();
        make("renamed.tmp", "someone else's");

        EXPECT_EQ(xrayc::sigTempRemoveAll(), 1);
        EXPECT_FALSE(fs::exists(path("made.tmp")));
        EXPECT_EQ(slurp(path("foreign.tmp")), "not ours");
        EXPECT_EQ(slurp(path("renamed.tmp")), "someone else's");
        EXPECT_TRUE(fs::exists(path("result.raw")));
        make("made.tmp");
    }
    // going out of scope removes what is held, and ends the holds
    EXPECT_FALSE(fs::exists(path("made.tmp")));
    make("made.tmp");
    EXPECT_EQ(xrayc::sigTempRemoveAll(), 0);
    EXPECT_TRUE(fs::exists(path("made.tmp")));
}

// In a child: installs the handler, opens a temporary over target and writes to it, then
// sends itself sig. What the child wrote to its standard error goes to errFile.
int interruptedWriter(const std::string& target, int sig, const std::string& errFile,
                      bool ignoredBefore) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen(errFile.c_str(), "w", stderr)) ::_exit(90);
        if (ignoredBefore) ::signal(sig, SIG_IGN);
        xrayc::sigInstallInterruptHandler();
        xrayc::XCTempFile t;
        if (t.open(target, "") != 0) ::_exit(91);
        std::fputs("half written", t.file().getFp());
        std::fflush(t.file().getFp());
        ::kill(::getpid(), sig);
        ::_exit(92);  // reached only when the signal was ignored
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST_F(SigLib, InterruptRemovesTheTemporaryKeepsTheTargetAndExitsWithTheSignal) {
    struct Case {
        int sig;
        int code;
        const char* name;
    };
    for (const Case c :
         {Case{SIGINT, 130, "SIGINT"}, Case{SIGQUIT, 131, "SIGQUIT"}, Case{SIGTERM, 143, "SIGTERM"},
          Case{SIGHUP, 129, "SIGHUP"}, Case{SIGPIPE, 141, "SIGPIPE"}}) {
        const fs::path dir = sDir / c.name;
        fs::create_directories(dir);
        const std::string target = (dir / "result.raw").string();
        std::ofstream(target) << "earlier result\n";
        const std::string err = (sDir / (std::string(c.name) + ".err")).string();

        EXPECT_EQ(interruptedWriter(target, c.sig, err, false), c.code) << c.name;
        EXPECT_TRUE(temporaries(dir).empty()) << c.name;
        EXPECT_EQ(slurp(target), "earlier result\n") << c.name;
        EXPECT_NE(slurp(err).find(std::string("Run interrupted (") + c.name + ")"),
                  std::string::npos)
            << slurp(err);
    }
}

// In a child with the handler installed: op runs on a second thread and calls ready() where the
// interrupt is to come, which SIGTERM then does on the main thread; op sleeps after it, so that
// an interrupt not held off ends the process first. The child's exit status, 1000 + a signal
// that ended it; its standard error goes to err.
int interruptedDuring(const std::string& err,
                      const std::function<void(const std::function<void()>&)>& op) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen(err.c_str(), "w", stderr)) ::_exit(90);
        xrayc::sigInstallInterruptHandler();
        int ready[2];
        if (::pipe(ready) != 0) ::_exit(91);
        std::thread other([&] {
            op([&] { (void)::write(ready[1], "x", 1); });
            ::pause();
        });
        char c = 0;
        if (::read(ready[0], &c, 1) != 1) ::_exit(92);
        ::kill(::getpid(), SIGTERM);  // taken here: the other thread holds it off
        ::_exit(93);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// An interrupt taken on another thread while a create is between making its file and holding
// it waits for the hold, then removes the file; one taken while a result is being put in place
// waits for the rename, so the result is the new file whole, not the old one with the rename cut
// off by the exit.
TEST_F(SigLib, AnInterruptOnAnotherThreadWaitsForACreateOrACommitGoing) {
    const std::string name = path("racing.tmp");
    const std::string err = path("racing.err");
    EXPECT_EQ(interruptedDuring(err,
                                [&](const std::function<void()>& ready) {
                                    xrayc::SigTemp t;
                                    (void)t.create(name, [&] {
                                        const int rc = createNew(name);
                                        ready();
                                        ::usleep(200000);
                                        return rc;
                                    });
                                }),
              143);
    EXPECT_FALSE(fs::exists(name));
    EXPECT_NE(slurp(err).find("Run interrupted (SIGTERM)"), std::string::npos) << slurp(err);

    const std::string target = make("going.raw", "earlier\n");
    const std::string fresh = make("new.tmp", "new\n");
    EXPECT_EQ(interruptedDuring(err,
                                [&](const std::function<void()>& ready) {
                                    (void)xrayc::sigUninterrupted([&] {
                                        ready();
                                        ::usleep(200000);
                                        return std::rename(fresh.c_str(), target.c_str());
                                    });
                                }),
              143);
    EXPECT_EQ(slurp(target), "new\n");
    EXPECT_NE(slurp(err).find("Run interrupted (SIGTERM)"), std::string::npos) << slurp(err);
}

// A run started under nohup, or in the background of a script (whose shell ignores SIGINT and
// SIGQUIT there), keeps the hang-up or the interrupt ignored.
TEST_F(SigLib, ASignalIgnoredFromTheStartStaysIgnored) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        const fs::path dir = sDir / ("ignored" + std::to_string(sig));
        fs::create_directories(dir);
        const std::string err = (sDir / "ignored.err").string();
        EXPECT_EQ(interruptedWriter((dir / "result.raw").string(), sig, err, true), 92) << sig;
        EXPECT_EQ(slurp(err), "") << sig;
    }
}

// In a child: installs the handler, holds a temporary over target, then writes to a pipe whose
// reader has gone, with SIGPIPE as it comes or ignored from the start; a write that fails is
// handed to sigOnConsoleWriteFailed as the console layer does. The exit status, or 1000 + the
// signal that ended the child.
int brokenPipeWriter(const std::string& target, bool ignored, const std::string& errFile) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen(errFile.c_str(), "w", stderr)) ::_exit(90);
        if (ignored) ::signal(SIGPIPE, SIG_IGN);
        xrayc::sigInstallInterruptHandler();
        xrayc::XCTempFile t;
        if (t.open(target, "") != 0) ::_exit(91);
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(93);
        ::close(fds[0]);
        if (::write(fds[1], "x", 1) < 0) xrayc::sigOnConsoleWriteFailed(errno);
        ::_exit(92);  // reached only when the failed write went unnoticed
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST_F(SigLib, AConsoleWhoseReaderHasGoneEndsTheRunAsAnInterrupt) {
    for (const bool ignored : {false, true}) {
        const fs::path dir = sDir / (ignored ? "epipe" : "sigpipe");
        fs::create_directories(dir);
        const std::string target = (dir / "result.raw").string();
        std::ofstream(target) << "earlier result\n";
        const std::string err = (dir.string() + ".err");
        EXPECT_EQ(brokenPipeWriter(target, ignored, err), 141) << ignored;
        EXPECT_TRUE(temporaries(dir).empty()) << ignored;
        EXPECT_EQ(slurp(target), "earlier result\n") << ignored;
        EXPECT_NE(slurp(err).find("Run interrupted (SIGPIPE"), std::string::npos) << slurp(err);
    }
}

// Without the handler (a tool, a test) a failed console write is the writer's own business.
TEST_F(SigLib, AFailedConsoleWriteIsLeftAloneWithoutTheHandlerOrForOtherErrors) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        xrayc::sigOnConsoleWriteFailed(EPIPE);
        xrayc::sigInstallInterruptHandler();
        for (const int e : {0, EIO, ENOSPC}) xrayc::sigOnConsoleWriteFailed(e);
        ::_exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

// An interrupt while the program waits for its user says where it waited, and that no run
// was going; once the wait is over an interrupt is a run's again.
TEST_F(SigLib, AnInterruptWhileWaitingForInputSaysNoRunWasGoing) {
    struct Case {
        const char* where;  // nullptr: no wait
        const char* said;
    };
    const Case kCases[] = {
        {"at the command prompt", "\nInterrupted (SIGINT) at the command prompt: no run was going"},
        {"in a menu", "\nInterrupted (SIGINT) in a menu: no run was going"},
        {nullptr, "\nRun interrupted (SIGINT): its temporary files were removed."},
    };
    for (const Case& c : kCases) {
        const std::string err = path("waiting.err");
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!std::freopen(err.c_str(), "w", stderr)) ::_exit(90);
            xrayc::sigInstallInterruptHandler();
            {
                // a wait that is over leaves no trace
                const xrayc::SigAwaitingInput before("at a question");
            }
            if (c.where != nullptr) {
                const xrayc::SigAwaitingInput waiting(c.where);
                ::kill(::getpid(), SIGINT);
            } else {
                ::kill(::getpid(), SIGINT);
            }
            ::_exit(92);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 130);
        EXPECT_EQ(slurp(err).rfind(c.said, 0), 0u) << slurp(err);
    }
}

}  // namespace
