/*
 * Checks that polling the keyboard does not block and hands out waiting characters singly. Both
 * tests put their own descriptor in place of standard input, /dev/null in one and a
 * pseudo-terminal slave in the other, and restore the saved one at the end.
 */
#include "console/kbd_lib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/xrayc/ends_within.h"

namespace {

TEST(KbdPoll, ReturnsAtOnceWhenInputIsNoTerminal) {
    const int saved = ::dup(0);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(kbdPoll(), KBD_EMPTY);
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(50));
    ::dup2(saved, 0);
    ::close(null);
    ::close(saved);
}

TEST(KbdPoll, HandsOutEveryWaitingCharacterOneByOne) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    const int saved = ::dup(0);
    ::dup2(slave, 0);

    EXPECT_EQ(kbdPoll(), KBD_EMPTY);
    // The newline completes the line: a terminal in its usual line mode holds "ab" back from
    // readers until it arrives.
    ASSERT_EQ(::write(master, "ab\n", 3), 3);
    // the terminal passes the bytes on in its own time
    int first = KBD_EMPTY;
    testutil::pollUntil([&] { return (first = kbdPoll()) != KBD_EMPTY; });
    EXPECT_EQ(first, 'a');
    EXPECT_EQ(kbdPoll(), 'b');  // not swallowed by a stream buffer
    EXPECT_EQ(kbdPoll(), '\n');
    // After three characters the queue must be empty again, so none is delivered twice.
    EXPECT_EQ(kbdPoll(), KBD_EMPTY);

    ::dup2(saved, 0);
    ::close(saved);
    ::close(slave);
    ::close(master);
}

}  // namespace
