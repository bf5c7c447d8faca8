/*
 * Checks the bytes the ANSI console calls print and the replies they read back from a terminal.
 * Output-only calls are compared through captured stdout, while the cursor and size queries run on
 * a pseudo-terminal whose slave side replaces descriptors 0 and 1. A background thread gathers
 * what arrives at the master until the cursor query appears, then sends the reply the test chose.
 * So a test calls answer() before it makes the query, and joins the thread before it reads
 * m_written.
 */
#include "console/ansi_lib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "tests/xrayc/ends_within.h"

namespace {

TEST(AnsiSequences, NumbersAreHeldToThreeDigits) {
    struct Case {
        void (*write)();
        const char* want;
    };
    // Padded numbers are clamped to 0..999, so -3 prints 000 and 1234 prints 999. ansiEraseD takes
    // one digit clamped to 0..2, so 5 prints 2. The save and restore strings are split because an
    // octal escape takes up to three digits, and "\337" would be one character.
    const Case kCases[] = {
        {[] { ansiAttr(5); }, "\33[005m"},
        {[] { ansiAttr(-3); }, "\33[000m"},
        {[] { ansiAttr(1234); }, "\33[999m"},
        {[] { ansiCurHVP(99, 1); }, "\33[099;001H"},
        {[] { ansiBorders(2, 20); }, "\33[002;020r"},
        {[] { ansiEraseD(0); }, "\33[0J"},
        {[] { ansiEraseD(-4); }, "\33[0J"},
        {[] { ansiEraseD(1); }, "\33[1J"},
        {[] { ansiEraseD(5); }, "\33[2J"},
        {[] { ansiEraseCol(7); }, "\33[>007m"},
        {[] { ansiBackCol(7); }, "\33[=007m"},
        {[] { ansiCharCol(7); }, "\33[<007m"},
        {[] { ansiScrDown(3); }, "\33[003t"},
        {[] { ansiCurUp(1); }, "\33[001A"},
        {[] { ansiCurDn(2); }, "\33[002B"},
        {[] { ansiCurRt(3); }, "\33[003C"},
        {[] { ansiCurLt(4); }, "\33[004D"},
        {ansiEraseL, "\33[0K"},
        {ansiReset, "\33[0m"},
        {ansiReverse, "\33[7m"},
        {ansiBlink, "\33[5m"},
        {ansiULine, "\33[4m"},
        {ansiBold, "\33[1m"},
        {ansiCurSav,
         "\33"
         "7"},
        {ansiCurRes,
         "\33"
         "8"},
        {ansiHome, "\33[1;1H"},
        {ansiClear, "\33[2J"},
        {[] { ansiPutS("line", true); }, "line\n"},
        {[] { ansiPutS("text", false); }, "text"},
    };
    for (const auto& c : kCases) {
        testing::internal::CaptureStdout();
        c.write();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
    }
}

// A pseudo-terminal standing in for standard input and output, with a terminal program on the
// master side that answers cursor-position queries with a given reply.
class Terminal : public ::testing::Test {
  protected:
    void SetUp() override {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(m_master, 0);
        ASSERT_EQ(::grantpt(m_master), 0);
        ASSERT_EQ(::unlockpt(m_master), 0);
        m_slave = ::open(::ptsname(m_master), O_RDWR | O_NOCTTY);
        ASSERT_GE(m_slave, 0);
        // Text still buffered must leave before descriptor 1 is redirected, or it would turn up on
        // the pseudo-terminal and in m_written.
        std::fflush(stdout);
        m_in = ::dup(0);
        m_out = ::dup(1);
        ::dup2(m_slave, 0);
        ::dup2(m_slave, 1);
    }
    void TearDown() override {
        // The thread uses m_master and m_written, so it must end before the descriptors close. A
        // test that returns early leaves it joinable, and destroying a joinable std::thread ends
        // the process.
        if (m_answerer.joinable()) m_answerer.join();
        std::fflush(stdout);
        ::dup2(m_in, 0);
        ::dup2(m_out, 1);
        ::close(m_in);
        ::close(m_out);
        ::close(m_slave);
        ::close(m_master);
    }

    // Collects what the program writes until the query, then sends `reply` (none when empty).
    void answer(const std::string& reply) {
        // The reply is captured by value because the caller's string may be a temporary that is
        // gone before the thread uses it.
        m_answerer = std::thread([this, reply] {
            const auto t = std::chrono::steady_clock::now();
            // The whole collected text is searched, since the query may arrive split over several
            // reads.
            while (m_written.find("\33[6n") == std::string::npos &&
                   std::chrono::steady_clock::now() - t < testutil::kPatience) {
                // The 100 ms limit lets the loop look at its deadline again even when nothing
                // arrives.
                pollfd p{m_master, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                char buf[256];
                const ssize_t n = ::read(m_master, buf, sizeof buf);
                if (n > 0) m_written.append(buf, static_cast<size_t>(n));
            }
            if (!reply.empty()) {
                ASSERT_EQ(::write(m_master, reply.data(), reply.size()),
                          static_cast<ssize_t>(reply.size()));
            }
        });
    }

    bool canonical() {
        termios t{};
        ::tcgetattr(0, &t);
        return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
    }

    int m_master = -1, m_slave = -1, m_in = -1, m_out = -1;
    std::thread m_answerer;
    // Has no lock: the thread appends to it, and the test may touch it only before answer() or
    // after the join.
    std::string m_written;
};

TEST_F(Terminal, CursorReplyIsReadPastJunkAndTheTerminalIsRestored) {
    struct Case {
        const char* reply;
        int row, col;
    };
    const Case kCases[] = {{"\33[24;80R", 24, 80},
                           {"xy\33[7;132R", 7, 132},
                           {"\33[;R", 0, 0},
                           // numbers beyond an int are none (2^32 + 2 would wrap to 2)
                           {"\33[4294967298;99999999999R", 0, 0}};
    for (const auto& c : kCases) {
        // The previous query must go first, or the new thread would find it at once and reply
        // before being asked.
        m_written.clear();
        answer(c.reply);
        // No case expects -5, so an output left unset fails the comparison.
        int row = -5, col = -5;
        ansiCurGet(&row, &col);
        m_answerer.join();
        EXPECT_EQ(row, c.row) << c.reply;
        EXPECT_EQ(col, c.col) << c.reply;
        EXPECT_TRUE(canonical());
    }
}

TEST_F(Terminal, ScreenSizeIsTheBottomRightCorner) {
    answer("\33[50;132R");
    int rows = 0, cols = 0;
    ansiCrtSize(&rows, &cols);
    m_answerer.join();
    EXPECT_EQ(rows, 50);
    EXPECT_EQ(cols, 132);
    // The cursor is saved and sent to 999;999, where a terminal stops at its last row and column,
    // so the reported position is the size. Collection ends with the read that holds the query.
    EXPECT_EQ(m_written,
              "\33"
              "7\33[999;999H\33[6n");
}

TEST_F(Terminal, SilentTerminalGivesTheDefaultSizeAfterFiveSecondsWithoutSpinning) {
    answer("");
    // std::clock counts processor time, so a loop that spun through the five seconds would show up
    // here, while a sleeping wait stays under 0.5 s.
    const std::clock_t cpu = std::clock();
    const auto t = std::chrono::steady_clock::now();
    int rows = 0, cols = 0;
    ansiCrtSize(&rows, &cols);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    const double busy = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
    EXPECT_EQ(rows, 24);
    EXPECT_EQ(cols, 80);
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 6.0);
    EXPECT_LT(busy, 0.5);
    EXPECT_TRUE(canonical());
}

TEST(AnsiQueries, WithoutATerminalAnswerAtOnce) {
    const int saved = ::dup(0);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    const auto t = std::chrono::steady_clock::now();
    // Zeros differ from the expected 1;1 and 24 by 80, so the calls must have filled in the
    // defaults themselves.
    int row = 0, col = 0, rows = 0, cols = 0;
    testing::internal::CaptureStdout();
    ansiCurGet(&row, &col);
    ansiCrtSize(&rows, &cols);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(100));
    EXPECT_EQ(row, 1);
    EXPECT_EQ(col, 1);
    EXPECT_EQ(rows, 24);
    EXPECT_EQ(cols, 80);
    ::dup2(saved, 0);
    ::close(null);
    ::close(saved);
}

}  // namespace
