// Test helper: the console of a test in the same process. Standard input reads the given
// text from a file (not a terminal, so its end is final); standard output goes to a file
// until finish(), which returns what was written.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "tests/shell/text_file.h"

class ConsoleCapture {
  public:
    explicit ConsoleCapture(const std::string& input) {
        writeFile("console.in", input);
        EXPECT_NE(std::freopen("console.in", "r", stdin), nullptr);
        std::cin.clear();
        std::fflush(stdout);
        mSaved = ::dup(1);
        const int fd = ::open("console.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~ConsoleCapture() { finish(); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string finish() {
        if (mSaved >= 0) {
            std::fflush(stdout);
            ::dup2(mSaved, 1);
            ::close(mSaved);
            mSaved = -1;
            mOut = readFile("console.out");
        }
        return mOut;
    }

  private:
    int mSaved = -1;
    std::string mOut;
};
