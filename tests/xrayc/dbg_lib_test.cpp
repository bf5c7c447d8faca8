/*
 * Exercises the debug stream: inserted pieces gather into a message until endd or flushd sends it,
 * with a severity, to an output function or to standard error. A capturing function that tests
 * install stores the messages in a shared vector for comparison. The fixture resets level, default
 * severity and output function around its tests, since these belong to the process and would leak
 * from one test to the next. What the first query of a process does is checked in child processes.
 */
#include "xrayc/dbg_lib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::mutex gMutex;
std::vector<std::pair<std::string, xrayc::DbgSeverity>> gGot;

// The lock is needed because the thread tests send messages from eight threads; they read gGot
// without it only after joining those threads.
int capture(const std::string& text, xrayc::DbgSeverity sev) {
    std::lock_guard<std::mutex> lock(gMutex);
    gGot.emplace_back(text, sev);
    return 0;
}

std::vector<std::string> gOld;
// Taking the text alone makes this the other form of output function that dbgSetOut accepts. It
// needs no lock, as its one test writes from a single thread.
int captureOld(const std::string& text) {
    gOld.push_back(text);
    return 0;
}

class DbgStream : public ::testing::Test {
  protected:
    void SetUp() override {
        // the default writer, without a newline of its own
        xrayc::dbgSetOut(capture, false);
        // dbgInit puts the default writer back but keeps the newline flag, so the call above
        // matters only for setting the flag to false. In the opposite order capture would stay
        // installed.
        xrayc::dbgInit("KUVO$DBGLEVEL,ZENT$DBGLEVEL");
        gGot.clear();
        gOld.clear();
    }
    void TearDown() override {
        // The default severity outlasts a message, so without this the DBG_WARNING set in one test
        // would reach the next.
        xrayc::dbgSetDefaultSeverity(xrayc::DBG_NONE);
        xrayc::dbgInit("KUVO$DBGLEVEL,ZENT$DBGLEVEL");
    }
};

TEST_F(DbgStream, DefaultWriterPutsTheLineOnStandardError) {
    testing::internal::CaptureStderr();
    xrayc::dbgStream() << "FRQ:" << 12 << ' ' << "Opened x" << xrayc::endd;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "FRQ:12 Opened x\n");
}

TEST_F(DbgStream, NewlineDependsOnTheOutputFunction) {
    // With true the output function is taken to end lines itself and endd adds nothing; with false
    // endd appends "\n" to the text, even to an empty message. flushd sends the text without a
    // newline even when the flag is false.
    xrayc::dbgSetOut(capture, true);
    xrayc::dbgStream() << "abc" << xrayc::endd;
    xrayc::dbgStream() << xrayc::endd;
    xrayc::dbgSetOut(capture, false);
    xrayc::dbgStream() << "def" << xrayc::endd;
    xrayc::dbgStream() << xrayc::endd;
    xrayc::dbgStream() << "no end" << xrayc::flushd;
    ASSERT_EQ(gGot.size(), 5u);
    const char* want[] = {"abc", "", "def\n", "\n", "no end"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(gGot[i].first, want[i]) << i;
}

TEST_F(DbgStream, SeverityHoldsForOneMessage) {
    xrayc::dbgSetOut(capture, true);
    // The last severity inserted before endd counts for the whole message, so "w" arrives as
    // fatal, and the next message is back at the default.
    xrayc::dbgStream() << xrayc::severityWarn << "w" << xrayc::severityFatal << xrayc::endd;
    xrayc::dbgStream() << "plain" << xrayc::endd;
    xrayc::dbgStream() << xrayc::severityInfo << "i" << xrayc::endd;
    // This message has no severity of its own, so it takes the default in force when it ends, not
    // the one in force when it began.
    xrayc::dbgStream() << "half";
    xrayc::dbgSetDefaultSeverity(xrayc::DBG_WARNING);
    xrayc::dbgStream() << " way" << xrayc::endd;
    xrayc::dbgStream() << "after" << xrayc::endd;
    xrayc::dbgStream() << xrayc::severityNone << "none" << xrayc::endd;
    const std::pair<std::string, xrayc::DbgSeverity> want[] = {
        {"w", xrayc::DBG_FATAL},         {"plain", xrayc::DBG_NONE},
        {"i", xrayc::DBG_INFORMATIONAL}, {"half way", xrayc::DBG_WARNING},
        {"after", xrayc::DBG_WARNING},   {"none", xrayc::DBG_NONE}};
    ASSERT_EQ(gGot.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(gGot[i], want[i]) << i;
}

TEST_F(DbgStream, OldFormOutputFunctionGetsTheTextAlone) {
    xrayc::dbgSetOut(capture, false);
    // The return value is the function installed before, which lets a caller put it back later.
    const xrayc::PFDBGOUT before = xrayc::dbgSetOut(captureOld, true);
    EXPECT_EQ(before, capture);
    xrayc::dbgStream() << xrayc::severityFatal << "old" << xrayc::endd;
    ASSERT_EQ(gOld.size(), 1u);
    EXPECT_EQ(gOld[0], "old");
    EXPECT_TRUE(gGot.empty());
}

TEST_F(DbgStream, LevelIsTheLargestDefinedValue) {
    struct Case {
        const char* kuvo;
        const char* zent;
        int want;
    };
    // The result never falls below 0, so "-4" and "-1" give 0. "abc" contributes nothing and
    // leaves 4 from the other name, while "6x" counts by its leading digits. The first two rows
    // put the larger value in either place, so that order cannot decide.
    const Case kCases[] = {{"3", "5", 5},         {"7", "2", 7},   {"-4", "-1", 0},
                           {nullptr, nullptr, 0}, {"abc", "4", 4}, {"6x", nullptr, 6}};
    for (const auto& c : kCases) {
        unsetenv("KUVO$DBGLEVEL");
        unsetenv("ZENT$DBGLEVEL");
        if (c.kuvo) setenv("KUVO$DBGLEVEL", c.kuvo, 1);
        if (c.zent) setenv("ZENT$DBGLEVEL", c.zent, 1);
        xrayc::dbgInit("KUVO$DBGLEVEL,ZENT$DBGLEVEL");
        EXPECT_EQ(xrayc::dbgGetLevel(), c.want)
            << (c.kuvo ? c.kuvo : "-") << " " << (c.zent ? c.zent : "-");
    }
    // Both dollar names must be gone here, so that the 9 can come only from the underscore
    // spelling.
    unsetenv("KUVO$DBGLEVEL");
    unsetenv("ZENT$DBGLEVEL");
    // shells cannot define names with "$": the "_" spelling counts too
    setenv("ZENT_DBGLEVEL", "9", 1);
    xrayc::dbgInit("KUVO$DBGLEVEL,ZENT$DBGLEVEL");
    EXPECT_EQ(xrayc::dbgGetLevel(), 9);
    unsetenv("ZENT_DBGLEVEL");
}

TEST_F(DbgStream, InitReplacesTheOutputFunction) {
    xrayc::dbgSetOut(capture, true);
    xrayc::dbgInit("NO$SUCH$VAR");
    testing::internal::CaptureStderr();
    xrayc::dbgStream() << "back to stderr" << xrayc::endd;
    // The flag is still true from the dbgSetOut call above, so the default writer gets no "\n"
    // from endd.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "back to stderr");  // flag kept
    EXPECT_TRUE(gGot.empty());
}

// Each thread writes kLines messages of 20 copies of its own letter, in many insertions
// that give other threads room to cut in.
void writeFromThreads(int kThreads, int kLines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([t, kLines] {
            const char c = static_cast<char>('a' + t);
            for (int k = 0; k < kLines; ++k) {
                for (int j = 0; j < 20; ++j) xrayc::dbgStream() << c;
                // The severity goes in just before endd, so a message state shared between threads
                // would show up as a wrong severity as well as mixed letters.
                xrayc::dbgStream()
                    << (t % 2 ? xrayc::severityWarn : xrayc::severityInfo) << xrayc::endd;
            }
        });
    }
    for (auto& th : threads) th.join();
}

TEST_F(DbgStream, LinesOfDifferentThreadsNeverInterleave) {
    xrayc::dbgSetOut(capture, true);
    writeFromThreads(8, 500);
    ASSERT_EQ(gGot.size(), size_t(8 * 500));
    for (const auto& [text, sev] : gGot) {
        ASSERT_EQ(text.size(), 20u) << text;
        // The letter gives back the thread number: 'd' - 'a' = 3, which is odd, so that line must
        // carry the warning severity.
        const int t = text[0] - 'a';
        EXPECT_EQ(text, std::string(20, text[0]));
        EXPECT_EQ(sev, t % 2 ? xrayc::DBG_WARNING : xrayc::DBG_INFORMATIONAL);
    }
}

TEST_F(DbgStream, DefaultWriterKeepsLinesOfDifferentThreadsWhole) {
    testing::internal::CaptureStderr();
    writeFromThreads(8, 200);
    const std::string out = testing::internal::GetCapturedStderr();
    size_t lines = 0, pos = 0;
    // pos is the start of the current line. After the last newline it must equal the size of the
    // output, which the check below uses to rule out an unfinished line.
    for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1, ++lines)
        ASSERT_EQ(out.substr(pos, nl - pos), std::string(20, out[pos])) << "line " << lines;
    EXPECT_EQ(lines, 8u * 200u);
    EXPECT_EQ(pos, out.size());
}

// The first query of the process must run in a process of its own.
class DbgFirstUse : public ::testing::Test {
  protected:
    // The "threadsafe" style runs the test program anew for the child, which therefore has not yet
    // read its debug level, whatever earlier tests did in the parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DbgFirstUse, FirstQueryReadsTheEnvironmentAndResetsTheOutput) {
    // dbgGetLevel is the first query, so it reads the variables and puts the default writer back
    // in place of capture; "x" must then miss gGot. The result leaves the child as its exit code.
    EXPECT_EXIT(
        {
            setenv("KUVO$DBGLEVEL", "3", 1);
            setenv("ZENT$DBGLEVEL", "5", 1);
            xrayc::dbgSetOut(capture, true);
            const int level = xrayc::dbgGetLevel();
            xrayc::dbgStream() << "x" << xrayc::endd;
            std::exit(level == 5 && gGot.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DbgFirstUse, SetLevelAsFirstCallOverridesTheEnvironment) {
    // The level set by hand must survive the query after it: reading the environment only then
    // would bring back 3.
    EXPECT_EXIT(
        {
            setenv("KUVO$DBGLEVEL", "3", 1);
            xrayc::dbgSetLevel(7);
            std::exit(xrayc::dbgGetLevel() == 7 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
