/*
 * Runs shell commands through prcSpawnShell and checks the status that comes back, then checks the
 * priority and exit calls. For an empty command an interactive shell is started, so the tests put
 * a script in its place or feed it through standard input, and read a mark file to learn which
 * shell ran. Steps that end the process or redirect its input run in a child through EXPECT_EXIT.
 */
#include "xrayc/prc_lib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(PrcSpawnShell, ReturnsTheCommandsExitStatus) {
    struct Case {
        const char* cmd;
        int want;
    };
    // A command killed by a signal reports 128 plus the signal number, here 137, and one that is
    // not found reports 127, as shells do.
    const Case kCases[] = {{"true", 0},
                           {"exit 3", 3},
                           {"false", 1},
                           {"kill -9 $$", 128 + 9},
                           {"/no/such/program/anywhere 2>/dev/null", 127}};
    for (const auto& c : kCases) EXPECT_EQ(xrayc::prcSpawnShell(c.cmd), c.want) << c.cmd;
}

TEST(PrcSpawnShell, EmptyCommandStartsTheUsersShell) {
    char tmpl[] = "/tmp/prc_lib_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string script = dir + "/fake shell.sh";
    const std::string mark = dir + "/mark";
    std::ofstream(script) << "#!/bin/sh\necho \"$0 $1\" > '" << mark << "'\nexit 0\n";
    // A file made by ofstream is not executable, and the shell could not start it without this.
    chmod(script.c_str(), 0755);
    // the name goes to the shell as typed; quote it for the blank
    const std::string old = std::getenv("SHELL") ? std::getenv("SHELL") : "";
    setenv("SHELL", ("'" + script + "'").c_str(), 1);
    EXPECT_EQ(xrayc::prcSpawnShell(""), 0);
    // An unset SHELL and an empty one both gave "" above, so either is left unset.
    if (old.empty())
        unsetenv("SHELL");
    else
        setenv("SHELL", old.c_str(), 1);
    std::ifstream in(mark);
    std::stringstream got;
    got << in.rdbuf();
    // The script wrote its own name and first argument, so this also checks that the shell is
    // started with "-".
    EXPECT_EQ(got.str(), script + " -\n");
    std::filesystem::remove_all(dir);
}

TEST(PrcProcess, PriorityAndExit) {
    EXPECT_TRUE(xrayc::prcChangePriority(0));
    EXPECT_EXIT(std::exit(xrayc::prcChangePriority(1) ? 0 : 1), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(xrayc::prcExit(7), ::testing::ExitedWithCode(7), "");
}

TEST(PrcSpawnShell, FallsBackToBashWhenShellIsUnsetOrEmpty) {
    char tmpl[] = "/tmp/prc_lib_bash_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string mark = dir + "/mark";
    // The interactive shell reads its commands from standard input: give it a script.
    const std::string input = dir + "/input";
    std::ofstream(input) << "echo \"$BASH\" > '" << mark << "'\nexit 5\n";
    const char* kShells[] = {nullptr, ""};
    for (const char* shell : kShells) {
        // Without this, the mark of the first round could let the second pass though no shell had
        // run.
        std::filesystem::remove(mark);
        // SHELL and standard input change in the child alone, and the text printed to stderr helps
        // to explain a failure.
        EXPECT_EXIT(
            {
                unsetenv("SHELL");
                if (shell) setenv("SHELL", shell, 1);
                if (!std::freopen(input.c_str(), "r", stdin)) std::exit(2);
                const int rc = xrayc::prcSpawnShell("");
                std::ifstream in(mark);
                std::string got;
                std::getline(in, got);
                std::fprintf(stderr, "rc %d shell '%s'\n", rc, got.c_str());
                std::exit(rc == 5 && got == "/bin/bash" ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (shell ? "empty SHELL" : "SHELL unset");
    }
    std::filesystem::remove_all(dir);
}

TEST(PrcProcess, ExitRunsTheRegisteredCleanUp) {
    // The handler runs on a normal exit but would be skipped by _exit, so its text on stderr shows
    // which way prcExit leaves.
    EXPECT_EXIT(
        {
            std::atexit([] { std::fputs("clean-up ran", stderr); });
            xrayc::prcExit(7);
        },
        ::testing::ExitedWithCode(7), "clean-up ran");
}

}  // namespace
