/*
 * Checks the timer, stopwatch, sleep and calendar functions against the system's clocks and tables
 * of fixed answers. What the first call of a process decides is tested in child processes, which
 * report through their exit code; the other cases share this process and its running time base, so
 * they compare differences and never expect a particular reading. Time limits are tight from below
 * and loose from above, because a busy machine can lengthen a sleep but not shorten it.
 */
#include "xrayc/tim_lib.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The time base is made by the first call of the process, so those cases run in a process
// of their own.
class TimFirstCall : public ::testing::Test {
  protected:
    // The threadsafe style starts the test program afresh for the child. A plain fork would copy
    // this process, along with a time base that an earlier test may already have made.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TimFirstCall, StartsAtZeroOnTheMonotonicClock) {
    // Three settings must all choose the monotonic clock: the variable undefined, zero, and text
    // that is no number. The child clears the variable first, so a value inherited from the
    // caller's environment can't decide the case.
    for (const char* v : {static_cast<const char*>(nullptr), "0", "abc"}) {
        EXPECT_EXIT(
            {
                unsetenv("ZENT$MSEC_TIMER");
                if (v) setenv("ZENT$MSEC_TIMER", v, 1);
                const uint32_t first = xrayc::timElapsedMs();
                std::this_thread::sleep_for(150ms);
                const uint32_t later = xrayc::timElapsedMs();
                std::exit(first == 0 && later >= 150 && later < 1000 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (v ? v : "undefined");
    }
}

TEST_F(TimFirstCall, TimeOfDayWhenForced) {
    // From the time of day the counter's milliseconds follow the wall clock's; from the
    // monotonic clock the first reading would be 0.
    EXPECT_EXIT(
        {
            setenv("ZENT$MSEC_TIMER", "1", 1);
            bool ok = true;
            for (int k = 0; k < 5; ++k) {
                const uint32_t ms = xrayc::timElapsedMs();
                struct timeval tv;
                gettimeofday(&tv, nullptr);
                const long wall = (tv.tv_usec + 500) / 1000;
                // The difference is taken round a circle of 1000 ms, since the two readings may
                // straddle a full second. With 1 against 999, -998 becomes 2; a wall value rounded
                // up to 1000 against 0 gives 0. A result of 997 or more means the counter is up to
                // 3 ms behind.
                const long d = ((static_cast<long>(ms % 1000) - wall) % 1000 + 1000) % 1000;
                ok = ok && (d <= 3 || d >= 997);
                std::this_thread::sleep_for(37ms);
            }
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TimSecnds, MeasuresAndCorrectsTheCounterWrap) {
    const double now = xrayc::timSecnds(0.0);
    EXPECT_GE(now, 0.0);
    std::this_thread::sleep_for(50ms);
    const double d = xrayc::timSecnds(now);
    // One millisecond below the sleep, because both readings come in whole milliseconds.
    EXPECT_GE(d, 0.049);
    EXPECT_LT(d, 5.0);
    // a reference taken 5 s before the counter passed 2^32 ms
    const double before = xrayc::timSecnds(0.0) + 4294967.296 - 5.0;
    // The reference is larger than the current reading, so the plain difference is 5 - 4294967.296
    // s. Adding the counter's full period of 2^32 ms brings it back to 5.
    EXPECT_NEAR(xrayc::timSecnds(before), 5.0, 0.5);
}

TEST(TimSince, StoresAndReadsStopwatches) {
    EXPECT_EQ(xrayc::timSince(4711, false), 0.0);
    EXPECT_EQ(xrayc::timSince(4711, false), 0.0);  // the query stored nothing
    EXPECT_EQ(xrayc::timSince(4712, true), 0.0);
    std::this_thread::sleep_for(60ms);
    EXPECT_GE(xrayc::timSince(4712, false), 0.059);
    xrayc::timSince(4712, true);  // the later reading replaces the first
    // Had the first reading been kept, at least the 60 ms slept above would show here.
    EXPECT_LT(xrayc::timSince(4712, false), 0.059);
}

TEST(TimSuspend, SleepsWholeMilliseconds) {
    auto t0 = std::chrono::steady_clock::now();
    xrayc::timSuspend(0.03);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    t0 = std::chrono::steady_clock::now();
    xrayc::timSuspend(-5.0);  // nothing, not an endless sleep
    xrayc::timSuspend(0.0004);
    // Covers both calls: a negative time returns at once, and 0.4 ms is less than one whole
    // millisecond.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(TimWait, BusyWaitsAtLeastTheTime) {
    const auto t0 = std::chrono::steady_clock::now();
    xrayc::timWait(20);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 19ms);
}

TEST(TimGetAsAscii, FormatsDateAndTime) {
    struct Case {
        bool date, time, shortYr;
        const char* pattern;
    };
    const Case kCases[] = {
        {true, true, false, R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)"},
        {true, true, true, R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)"},
        {true, false, false, R"(\d\d/\d\d/\d{4})"},
        {false, true, false, R"(\d\d:\d\d:\d\d)"},
        {false, false, false, ""},
    };
    for (const auto& c : kCases) {
        // The old text must go in each case. The last row asks for neither date nor time, and its
        // empty pattern matches nothing but an empty string.
        std::string s = "old";
        const std::string& r = xrayc::timGetAsAscii(c.date, c.time, &s, c.shortYr);
        EXPECT_EQ(&r, &s);
        EXPECT_TRUE(std::regex_match(s, std::regex(c.pattern))) << s;
    }
    int d, mo, y, w, h, mi, se;
    xrayc::timGetDate(&d, &mo, &y, &w);
    xrayc::timGetTime(&h, &mi, &se);
    EXPECT_TRUE(d >= 1 && d <= 31 && mo >= 1 && mo <= 12 && y >= 2000 && w >= 0 && w <= 6);
    EXPECT_TRUE(h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && se >= 0 && se <= 60);
}

TEST(TimDayOfYear, ConvertsBothWays) {
    struct Case {
        int day, year, month, dom;
    };
    // Days count from 0, so day 59 is 29 February in 2004 and 1 March in 2005. A day outside the
    // year gives month 0 and day 0.
    const Case kCases[] = {
        {0, 2005, 1, 1},     {59, 2004, 2, 29},   {59, 2005, 3, 1},  {31, 2005, 2, 1},
        {364, 2005, 12, 31}, {365, 2004, 12, 31}, {365, 2005, 0, 0}, {400, 2005, 0, 0},
        {-1, 2005, 0, 0},    {59, 1900, 2, 29},  // every fourth year, no century rule
    };
    for (const auto& c : kCases) {
        // Neither start value is an expected answer, so the rows for bad days also prove that both
        // outputs are written.
        int mo = -5, dom = -5;
        xrayc::timCvtFromDayOfYear(c.day, c.year, &mo, &dom);
        EXPECT_EQ(mo, c.month) << c.day << "/" << c.year;
        EXPECT_EQ(dom, c.dom) << c.day << "/" << c.year;
        if (c.month > 0) {
            int back = -1;
            xrayc::timCvtToDayOfYear(mo, dom, c.year, &back);
            EXPECT_EQ(back, c.day);
        }
    }
    int doy = -1;
    xrayc::timCvtToDayOfYear(3, 1, 2004, &doy);
    // 31 + 29 days come before 1 March in a leap year, and 31 + 28 in 2005.
    EXPECT_EQ(doy, 60);
    xrayc::timCvtToDayOfYear(3, 1, 2005, &doy);
    EXPECT_EQ(doy, 59);
}

}  // namespace
