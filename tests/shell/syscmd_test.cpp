/*
 * Runs SYSTEM lines through the reader and then sysCmd, and judges them by the files the shell
 * leaves behind. The suite works in its own temporary directory, so relative names such as out.txt
 * land there and go with it.
 */
#include "shell/syscmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/shell/temp_dir.h"
#include "tests/shell/text_file.h"
#include "xrayc/err_lib.h"

namespace fs = std::filesystem;

namespace {

class Sys : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("syscmd_test", &sOld);
        zentPoolInit();
    }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }

    // Reads the line as a command and runs SYSTEM on it.
    int system(const std::string& line, bool bScript) {
        trovResetInternal();
        trovPushInternal(line);
        CmdCommand cmd;
        CmdCommand* poolCmd = nullptr;
        EXPECT_EQ(trov(zentPool(), &cmd, &poolCmd, nullptr), 0) << line;
        return sysCmd(bScript, cmd, poolCmd);
    }

    static fs::path sOld;
    static fs::path sDir;
};

fs::path Sys::sOld;
fs::path Sys::sDir;

}  // namespace

TEST_F(Sys, RunsTheRebuiltLineAndIgnoresTheCommandsStatus) {
    // The comma separates tokens and the rebuilt line joins them with a blank, so the shell runs
    // printf %s x; the line as typed would write ",x".
    EXPECT_EQ(system("SYSTEM  printf  %s,x  > out.txt", true), 0);
    EXPECT_EQ(readFile("out.txt"), "x");
    EXPECT_EQ(system("SYSTEM exit 3", true), 0);
}

TEST_F(Sys, AloneAtTheConsoleItStartsTheUsersShell) {
    const fs::path shell = sDir / "fake_shell";
    std::ofstream(shell) << "#!/bin/sh\necho \"$@\" > shell.txt\n";
    fs::permissions(shell, fs::perms::owner_all);
    const char* old = std::getenv("SHELL");
    // Copied because the setenv below may make the pointer from getenv invalid; old then serves
    // only as a flag.
    const std::string saved = old ? old : "";
    setenv("SHELL", shell.c_str(), 1);
    EXPECT_EQ(system("SYSTEM", false), 0);
    EXPECT_EQ(readFile("shell.txt"), "-\n");
    if (old)
        setenv("SHELL", saved.c_str(), 1);
    else
        unsetenv("SHELL");

    try {
        // The reader drops the remark, leaving SYSTEM without a string as above, but in a script.
        system("SYSTEM ! nothing but a comment", true);
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), (2038 << 16) | 2);
        EXPECT_NE(std::string(e.what()).find(
                      "Can't interpret SYSTEM command: Missing SYSTEM command string, $1"),
                  std::string::npos);
    }
}
