#include "framebg/frq_lib.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "shell/pgm_lib.h"
#include "tests/framebg/frame_header_edit.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/thr_lib.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 6, kCols = 5;

// Debug-stream lines of every thread, in the order they came.
std::mutex gDbgMutex;
std::vector<std::string> gDbg;
int collectDebug(const std::string& text, xrayc::DbgSeverity) {
    std::lock_guard<std::mutex> lock(gDbgMutex);
    gDbg.push_back(text);
    return 0;
}
std::vector<std::string> debugLines() {
    std::lock_guard<std::mutex> lock(gDbgMutex);
    return gDbg;
}
bool anyLine(const std::string& part) {
    for (const std::string& l : debugLines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Frames of 6 rows and 5 columns; pixel i of frame k holds 1000 k + i.
class FrameQueueTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/frq_lib_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        xrayc::fraLibOpen();
        // one computing worker and the frame-reading worker after it
        ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(2, false, false));
        xrayc::thrSetReadingThreads(1);
        // the first query of the debug settings puts their output back to the default: it
        // comes before ours is set
        xrayc::dbgGetLevel();
        sOldDbg = xrayc::dbgSetOut(collectDebug, true);
    }
    static void TearDownTestSuite() {
        xrayc::dbgSetOut(sOldDbg, false);
        xrayc::thrTerminateGlobalThreadPool();
        xrayc::fraLibClose();
        fs::remove_all(sDir);
    }
    void SetUp() override {
        frqEOF().qResetEOF();
        pgmSetIOThreads(0);
        xrayc::dbgSetLevel(0);
        std::lock_guard<std::mutex> lock(gDbgMutex);
        gDbg.clear();
    }
    void TearDown() override {
        unsetenv("ZENT$WAIT2");
        xrayc::dbgSetLevel(0);
    }

    static std::string path(const std::string& name) { return sDir + "/" + name; }
    static std::string frameName(int k) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "x_01_%04d.qfrm", k);
        return path(buf);
    }
    static void writeFrame(const std::string& p, int k) {
        xrayc::XCFrame<unsigned int> f("test", kRows, kCols);
        for (int i = 0; i < kRows * kCols; ++i) f.az(i) = static_cast<unsigned int>(1000 * k + i);
        xrayc::XCFile out = xrayc::fraOpen(p, "", "wb");
        f.write(out, xrayc::VALLOR, false, true, nullptr);
        xrayc::fraClose(out);
    }
    // Frames first..last of series x_01, and nothing else of it.
    static void makeSeries(int first, int last) {
        for (const auto& e : fs::directory_iterator(sDir)) fs::remove_all(e.path());
        for (int k = first; k <= last; ++k) writeFrame(frameName(k), k);
    }
    static int frameNo(const xrayc::XCFrame<unsigned int>* f) {
        return f == nullptr ? -1 : static_cast<int>(f->az(0) / 1000);
    }

    static std::string sDir;
    static xrayc::PFDBGOUT sOldDbg;
};
std::string FrameQueueTest::sDir;
xrayc::PFDBGOUT FrameQueueTest::sOldDbg = nullptr;

// The engine's loop over a run of n frames: forceEOF once the frame index plus the half-width
// reaches n; nRemaining the frames still to be read, this one included; each current frame
// marked processed. The (current frame, lo, hi) after every step; -1 as frame ends the walk.
struct Step {
    int frame, lo, hi;
};
std::vector<Step> walk(FrameQueue* q, int n, double timeout = 0.0) {
    std::vector<Step> steps;
    for (int idx = 0; idx < n + 5; ++idx) {
        if (idx + q->qhalf() >= n) q->forceEOF();
        const int remaining = std::max(n - idx - q->qhalf(), 0);
        if (q->addFrame("", "", timeout, true, false, remaining, false) != 0) {
            steps.push_back({-1, q->qlo(), q->qhi()});
            break;
        }
        steps.push_back({static_cast<int>(q->pframe()->az(0) / 1000), q->qlo(), q->qhi()});
        q->setProcessed();
    }
    return steps;
}

std::string str(const std::vector<Step>& s) {
    std::string r;
    for (const Step& x : s)
        r += "(" + std::to_string(x.frame) + " " + std::to_string(x.lo) + "," +
             std::to_string(x.hi) + ")";
    return r;
}

TEST_F(FrameQueueTest, WindowWalksThroughARunWithAndWithoutReadAhead) {
    makeSeries(0, 4);
    for (int nbuf : {0, 1}) {
        SCOPED_TRACE(nbuf);
        pgmSetIOThreads(nbuf);
        FrameQueue q(kRows, kCols, 1, nbuf);
        q.qmaxframes(5);
        ASSERT_EQ(q.startQueue(frameName(0), "", 0.0, false), 0);
        EXPECT_EQ(q.qlo(), 0);
        EXPECT_EQ(q.qcurrent(), 0);
        EXPECT_EQ(q.qhi(), 0);
        EXPECT_EQ(frameNo(q.pframe()), 0);
        const std::vector<Step> steps = walk(&q, 5);
        EXPECT_EQ(str(steps), "(0 0,1)(1 -1,1)(2 -1,1)(3 -1,1)(4 -1,0)(-1 0,0)");
        EXPECT_EQ(q.qframenum(), 7);  // the start's frame and six steps
        EXPECT_EQ(q.qseqnum(), 7);
        EXPECT_TRUE(q.qeof());
        EXPECT_TRUE(frqEOF().m_first_nonexistent.empty());  // nothing was missing
    }
    // the frames read ahead are the frames read directly, pixel for pixel
    std::vector<std::vector<unsigned int>> seen[2];
    for (int nbuf : {0, 1}) {
        pgmSetIOThreads(nbuf);
        FrameQueue q(kRows, kCols, 2, nbuf);
        q.qmaxframes(5);
        ASSERT_EQ(q.startQueue(frameName(0), "", 0.0, false), 0);
        for (int idx = 0; idx < 5; ++idx) {
            if (idx + 2 >= 5) q.forceEOF();
            ASSERT_EQ(q.addFrame("", "", 0.0, true, false, std::max(5 - idx - 2, 0), false), 0);
            for (int j = q.qlo(); j <= q.qhi(); ++j) {
                const auto* f = q.pframe(j);
                seen[nbuf].emplace_back(f->data(), f->data() + kRows * kCols);
            }
            q.setProcessed();
        }
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_FALSE(seen[0].empty());
}

TEST_F(FrameQueueTest, HalfWidthZeroReadsTheFirstFrameTwice) {
    makeSeries(0, 2);
    FrameQueue q(kRows, kCols, 0, 0);
    q.qmaxframes(3);
    ASSERT_EQ(q.startQueue(frameName(0), "", 0.0, false), 0);
    EXPECT_EQ(frameNo(q.pframe()), 0);
    EXPECT_EQ(q.qnextname(), frameName(0));  // not advanced
    EXPECT_EQ(q.qseqnum(), 0);
    const std::vector<Step> steps = walk(&q, 3);
    EXPECT_EQ(str(steps), "(0 0,0)(1 0,0)(2 0,0)(-1 0,-1)");
    EXPECT_EQ(q.qframenum(), 5);  // frame 0 read twice
}

// Each step names the frame of the run it appended, the window's newest; a step that appended
// none (the data ended, or the window only slides past its end) names -1. The first frame read
// again at half-width 0 keeps its number.
TEST_F(FrameQueueTest, EachStepNamesTheFrameOfTheRunItAppended) {
    struct Case {
        int half, nbuf, onDisk;
        const char* want;  // after the start, then after each step until the queue ends
    };
    const Case kCases[] = {
        {1, 0, 5, "0|1 2 3 4 -1 -1"},  {1, 1, 5, "0|1 2 3 4 -1 -1"}, {2, 0, 5, "1|2 3 4 -1 -1 -1"},
        {2, 1, 5, "1|2 3 4 -1 -1 -1"}, {0, 0, 5, "0|0 1 2 3 4 -1"},  {1, 0, 3, "0|1 2 -1 -1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE("half " + std::to_string(c.half) + ", read-ahead " + std::to_string(c.nbuf) +
                     ", frames " + std::to_string(c.onDisk));
        makeSeries(0, c.onDisk - 1);
        frqEOF().qResetEOF();
        pgmSetIOThreads(c.nbuf);
        FrameQueue q(kRows, kCols, c.half, c.nbuf);
        EXPECT_EQ(q.qaddedframe(), -1);
        q.qmaxframes(5);
        ASSERT_EQ(q.startQueue(frameName(0), "", 0.0, false), 0);
        std::string got = std::to_string(q.qaddedframe()) + "|";
        for (int idx = 0; idx < 10; ++idx) {
            if (idx + c.half >= 5) q.forceEOF();
            const int r =
                q.addFrame("", "", 0.0, true, false, std::max(5 - idx - c.half, 0), false);
            got += (idx ? " " : "") + std::to_string(q.qaddedframe());
            if (q.qaddedframe() >= 0) {
                EXPECT_EQ(frameNo(q.pframe(q.qhi())), q.qaddedframe());
            }
            if (r != 0) break;
            q.setProcessed();
        }
        EXPECT_EQ(got, c.want);
        q.reset();
        EXPECT_EQ(q.qaddedframe(), -1);
    }
}

TEST_F(FrameQueueTest, MissingFramesEndTheData) {
    // the first frame missing: nothing to integrate
    makeSeries(1, 3);
    {
        FrameQueue q(kRows, kCols, 1, 0);
        q.qmaxframes(4);
        EXPECT_EQ(q.startQueue(frameName(0), "", 0.0, false), -1);
        EXPECT_EQ(q.qsize(), 0);
        EXPECT_EQ(q.pframe(), nullptr);
        EXPECT_EQ(frqEOF().m_first_nonexistent, frameName(0));
    }
    EXPECT_TRUE(frqEOF().m_first_nonexistent.empty());  // the queue's end clears the record

    // a gap after frame 2: frames 1 and 2 are integrated, nothing after the gap is read
    makeSeries(1, 2);
    writeFrame(frameName(4), 4);
    for (int nbuf : {0, 1}) {
        SCOPED_TRACE(nbuf);
        pgmSetIOThreads(nbuf);
        FrameQueue q(kRows, kCols, 1, nbuf);
        q.qmaxframes(9);
        ASSERT_EQ(q.startQueue(frameName(1), "", 0.0, false), 0);
        EXPECT_EQ(str(walk(&q, 9)), "(1 0,1)(2 -1,0)(-1 0,0)");
        EXPECT_EQ(frqEOF().m_first_nonexistent, frameName(3));
        EXPECT_TRUE(frqEOF().qIsEOF(frameName(4)));
        frqEOF().qResetEOF();
    }

    // fewer frames than the window: the current frame still walks through them
    makeSeries(0, 1);
    FrameQueue q(kRows, kCols, 3, 0);
    q.qmaxframes(9);
    ASSERT_EQ(q.startQueue(frameName(0), "", 0.0, false), 0);
    EXPECT_EQ(q.qsize(), 2);
    EXPECT_EQ(str(walk(&q, 9)), "(0 0,1)(1 -1,0)(-1 0,0)");
}

TEST_F(FrameQueueTest, AddingToAnUnstartedQueueIsAnError) {
    FrameQueue q(kRows, kCols, 1, 0);
    try {
        q.addFrame("", "", 0.0, true, false, 3, false);
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), (2002 << 16) | 5);
        EXPECT_NE(std::string(e.what()).find("Attempt to add a frame to an unstarted queue"),
                  std::string::npos);
    }
    // a named file starts it
    makeSeries(0, 1);
    EXPECT_EQ(q.addFrame(frameName(0), "", 0.0, true, false, 2, false), 0);
    EXPECT_EQ(frameNo(q.pframe()), 0);
    EXPECT_EQ(q.qnextname(), frameName(1));
}

TEST_F(FrameQueueTest, AFrameThatCannotBeReadIsAnErrorOfTheRun) {
    for (int nbuf : {0, 1}) {
        SCOPED_TRACE(nbuf);
        makeSeries(0, 3);
        std::ofstream(frameName(2), std::ios::binary | std::ios::trunc) << "not a frame at all";
        pgmSetIOThreads(nbuf);
        FrameQueue q(kRows, kCols, 1, nbuf);
        q.qmaxframes(4);
        ASSERT_EQ(q.startQueue(frameName(0), "", 0.0, false), 0);
        ASSERT_EQ(q.addFrame("", "", 0.0, true, false, 3, false), 0);
        q.setProcessed();
        try {
            q.addFrame("", "", 0.0, true, false, 2, false);
            FAIL() << "no error";
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), (2002 << 16) | 6);
            EXPECT_NE(std::string(e.what()).find(frameName(2)), std::string::npos) << e.what();
        }
        EXPECT_TRUE(frqEOF().m_first_nonexistent.empty());  // never taken as missing
        EXPECT_FALSE(frqReadUnpendedIsPending());
    }
}

// A frame that is there but damaged, or not of the run, stops the run with the queue's read
// error naming it, whether it is the first frame, the next one or one read ahead; only a frame
// that is not there ends the data.
TEST_F(FrameQueueTest, ADamagedFrameIsAnErrorWhereverItSitsInTheRun) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        const char* text;  // in the error's message
    };
    const auto cut = [](std::uintmax_t keep) {
        return [keep](const std::string& p) { fs::resize_file(p, keep); };
    };
    const auto set = [](const char* label, const char* v) {
        return [label, v](const std::string& p) { setHeaderRecord(p, label, v); };
    };
    const auto otherSize = [](const std::string& p) {
        xrayc::XCFrame<unsigned int> f("test", kRows + 1, kCols);
        for (int i = 0; i < (kRows + 1) * kCols; ++i) f.az(i) = 7;
        xrayc::XCFile out = xrayc::fraOpen(p, "", "wb");
        f.write(out, xrayc::VALLOR, false, true, nullptr);
        xrayc::fraClose(out);
    };
    const Case kCases[] = {
        {"cut in the pixel block", cut(7680 + 10), "truncated"},
        {"cut in the overflow table", nullptr, "truncated"},
        {"no NROWS line", set("NROWS  :", ""), "NROWS"},
        {"FORMAT -1", set("FORMAT :", "          -1"), "format"},
        {"other dimensions", otherSize, "7 x 5, not the run's 6 x 5"},
        {"NaN omega", set("ANGLES :", "  0.0  nan  0.0  0.0"), "ANGLES value nan"},
        {"infinite width", set("INCREME:", "  -inf"), "INCREME value -inf"},
        {"huge width", set("INCREME:", "  1e30"), "INCREME value 1e30 is out of range"},
        {"huge angle", set("ANGLES :", "  0.0  1e21  0.0  0.0"), "ANGLES value 1e21"},
        // a tab or a line feed ends a word as a space does
        {"huge angle after a tab", set("ANGLES :", "  0.0\t1e21\n0.0  0.0"), "ANGLES value 1e21 "},
        {"wavelength not a number", set("WAVELEN:", "  0.71x"), "WAVELEN value 0.71x"},
        // the linear scale divides every pixel: its first value must be above 0
        {"scale 0", set("LINEAR :", "     0.0000000     0.0000000"),
         "LINEAR value 0.0000000 is not above 0"},
        {"scale -1", set("LINEAR :", "    -1.0000000     0.0000000"),
         "LINEAR value -1.0000000 is not above 0"},
        // START written as "-10<NUL>5000000" was read as -10, the frame's angle wrong
        {"NUL byte inside a number",
         [](const std::string& p) {
             using namespace std::string_literals;
             setHeaderRecord(p, "START  :",
                             "-10\0"
                             "5000000"s);
         },
         "NUL byte in frame header:START  : line 34, column 12"},
    };
    for (const Case& c : kCases)
        for (int at : {0, 1, 2})
            for (int nbuf : {0, 1}) {
                SCOPED_TRACE(std::string(c.what) + " in frame " + std::to_string(at) +
                             ", read-ahead " + std::to_string(nbuf));
                makeSeries(0, 3);
                {
                    // large pixels give the frame an overflow table, cut 4 bytes before its end
                    xrayc::XCFrame<unsigned int> f("test", kRows, kCols);
                    for (int i = 0; i < kRows * kCols; ++i) f.az(i) = 100000u * (i + 1);
                    xrayc::XCFile out = xrayc::fraOpen(frameName(at), "", "wb");
                    f.write(out, xrayc::KUVOI, false, true, nullptr);
                    xrayc::fraClose(out);
                }
                if (c.damage)
                    c.damage(frameName(at));
                else
                    fs::resize_file(frameName(at), 7680 + kRows * kCols * 1 + 16 * 10);
                pgmSetIOThreads(nbuf);
                FrameQueue q(kRows, kCols, 1, nbuf);
                q.qmaxframes(4);
                try {
                    ASSERT_EQ(q.startQueue(frameName(0), "", 0.0, false), 0);
                    for (int k = 1; k < 4; ++k) {
                        ASSERT_EQ(q.addFrame("", "", 0.0, true, false, 4 - k, false), 0);
                        q.setProcessed();
                    }
                    FAIL() << "no error";
                } catch (const xrayc::XCErr& e) {
                    EXPECT_EQ(e.get(), (2002 << 16) | 6) << e.what();
                    EXPECT_NE(std::string(e.what()).find(frameName(at)), std::string::npos)
                        << e.what();
                    EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
                }
                EXPECT_TRUE(frqEOF().m_first_nonexistent.empty());
                // the first frame's header alone has its values checked the same way
                xrayc::XCFrame<unsigned char> h("h", 16, 16);
                const std::string text = c.text;
                if (at == 0 && (text.find(" value ") != std::string::npos ||
                                text.find("NUL byte") != std::string::npos)) {
                    EXPECT_THROW(frqReadHeader(frameName(0), "", 0.0, &h, true, false),
                                 xrayc::XCErr);
                }
            }
}

TEST_F(FrameQueueTest, ReadingWaitsForTheSuccessorOrTheFrameItself) {
    makeSeries(1, 2);
    writeFrame(path("single"), 7);
    struct Case {
        const char* what;
        std::string file;
        bool vkt;
        const char* wait2;
        bool report;
        double timeout;
        std::string waitedFor;  // empty: no wait
        int frame;              // the frame read, -1 for none
    };
    const Case kCases[] = {
        {"successor present", frameName(1), false, nullptr, true, 0.3, "", 1},
        {"successor missing", frameName(2), false, nullptr, true, 0.2, frameName(3), 2},
        {"server mode, frame present", frameName(2), true, nullptr, true, 0.3, "", 2},
        {"server mode, frame missing", frameName(5), true, nullptr, true, 0.2, frameName(5), -1},
        {"server mode off by ZENT$WAIT2", frameName(2), true, "1", true, 0.2, frameName(3), 2},
        {"ZENT$WAIT2 zero", frameName(2), true, "0", true, 0.3, "", 2},
        {"no time-out: no wait", frameName(2), false, nullptr, true, 0.0, "", 2},
        {"silent time-out", frameName(2), false, nullptr, false, 0.2, "", 2},
        {"no next name", path("single"), false, nullptr, true, 0.3, "", 7},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        frqEOF().qResetEOF();
        if (c.wait2 != nullptr)
            setenv("ZENT$WAIT2", c.wait2, 1);
        else
            unsetenv("ZENT$WAIT2");
        {
            std::lock_guard<std::mutex> lock(gDbgMutex);
            gDbg.clear();
        }
        xrayc::XCFrame<unsigned int> f("x", kRows, kCols);
        testing::internal::CaptureStdout();
        const int r = frqReadFrame(c.file, "", c.timeout, &f, c.report, c.vkt);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.frame < 0 ? -1 : 0);
        const std::vector<std::string> lines = debugLines();
        std::vector<std::string> timeouts;
        for (const std::string& l : lines)
            if (l.rfind("Timeout (", 0) == 0) timeouts.push_back(l);
        if (c.waitedFor.empty()) {
            EXPECT_EQ(timeouts.size(), 0u);
            if (c.report) {
                EXPECT_EQ(console, "");
            }
        } else {
            ASSERT_EQ(timeouts.size(), 1u);
            const std::regex form(
                "Timeout \\(0\\.200s, elapsed=0\\.[0-9]{3}s, now=0\\.[0-9]{3}s\\) waiting for "
                "(.*)");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(timeouts[0], m, form)) << timeouts[0];
            EXPECT_EQ(m[1].str(), xrayc::fnmTrim(c.waitedFor, 40));
            EXPECT_EQ(console, "Waiting for " + c.waitedFor + "...\r");
        }
        if (c.frame >= 0) {
            EXPECT_EQ(f.az(3), 1000u * c.frame + 3u);
        }
    }
}

TEST_F(FrameQueueTest, HeadersAreReadAlone) {
    makeSeries(1, 2);
    xrayc::XCFrame<unsigned char> h("h", 1, 1);
    ASSERT_EQ(frqReadHeader(frameName(1), "", 0.0, &h, true, false), 0);
    int rows = 0, cols = 0;
    h.header().get(xrayc::hdrNROWS, &rows, 1);
    h.header().get(xrayc::hdrNCOLUMNS, &cols, 1);
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(cols, kCols);
    EXPECT_EQ(h.nx(), 1);  // the pixels are not read
    EXPECT_EQ(frqReadHeader(frameName(4), "", 0.0, &h, false, false), -1);
    EXPECT_EQ(frqEOF().m_first_nonexistent, frameName(4));
}

TEST_F(FrameQueueTest, TheLastFrameOfARunIsReadWithoutWaitingForASuccessor) {
    // Three frames and no fourth. Given the true count of frames still to be read, the last
    // read switches to the instrument-server mode and waits for nothing; told there are more,
    // the queue waits for x_01_0004 until the time-out.
    makeSeries(0, 2);
    for (int nbuf : {0, 1}) {
        for (bool honest : {true, false}) {
            SCOPED_TRACE(std::to_string(nbuf) + (honest ? " true count" : " count too high"));
            pgmSetIOThreads(nbuf);
            {
                std::lock_guard<std::mutex> lock(gDbgMutex);
                gDbg.clear();
            }
            frqEOF().qResetEOF();
            FrameQueue q(kRows, kCols, 1, nbuf);
            q.qmaxframes(3);
            testing::internal::CaptureStdout();
            ASSERT_EQ(q.startQueue(frameName(0), "", 0.1, false), 0);
            for (int idx = 0; idx < 3; ++idx) {
                if (idx + 1 >= 3) q.forceEOF();
                const int remaining = honest ? std::max(3 - idx - 1, 0) : 99;
                ASSERT_EQ(q.addFrame("", "", 0.1, true, false, remaining, false), 0);
                q.setProcessed();
            }
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(anyLine("waiting for " + xrayc::fnmTrim(frameName(3), 40)), !honest);
        }
    }
}

TEST_F(FrameQueueTest, FramesAtOrAfterTheFirstMissingOneAreNotOpened) {
    makeSeries(1, 2);
    writeFrame(path("X_01_0007.QFRM"), 7);
    frqEOF().qSetEOF(path("x_01_0003.qfrm"));
    frqEOF().qSetEOF(path("x_01_0001.qfrm"));  // only the first is kept
    EXPECT_EQ(frqEOF().m_first_nonexistent, path("x_01_0003.qfrm"));
    xrayc::dbgSetLevel(2);
    xrayc::XCFrame<unsigned int> f("x", kRows, kCols);
    f.set(42u);
    EXPECT_EQ(frqReadFrame(path("X_01_0007.QFRM"), "", 5.0, &f, true, true), -1);
    EXPECT_EQ(f.az(0), 42u);          // the existing file was not read
    EXPECT_FALSE(anyLine("Opened"));  // nor opened or waited for
    // an earlier frame does not wait for a successor at or after the record
    EXPECT_EQ(frqReadFrame(frameName(2), "", 5.0, &f, true, false), 0);
    EXPECT_EQ(f.az(0), 2000u);
    EXPECT_FALSE(anyLine("Opened " + frameName(3)));
}

TEST(FrameQueueEOF, ComparesFrameNumbersWithinOneSeries) {
    struct Case {
        const char* recorded;
        const char* name;
        bool missing;
    };
    const Case kCases[] = {
        {"/d/x_01_0005.qfrm", "/d/X_01_0007.QFRM", true},
        {"/d/x_01_0005.qfrm", "/d/x_01_0005.qfrm", true},
        {"/d/x_01_0005.qfrm", "/d/x_01_0004.qfrm", false},
        {"/d/x_01_0005.qfrm", "/d/x_02_0007.qfrm", false},  // another run
        {"/d/x_01_0005.qfrm", "/e/x_01_0007.qfrm", false},  // another directory
        {"/d/x_01_0005.qfrm", "/d/y_01_0009.qfrm", false},
        {"/d/list#10", "/d/list#9", false},
        {"/d/list#10", "/d/LIST#10", true},
        {"/d/list#10", "/d/list#00011", true},
        {"/d/list#10", "/d/other#11", false},
        {"/d/idx##A", "/d/idx##9", false},  // base 36
        {"/d/idx##A", "/d/idx##B", true},
        {"/d/scan9.qfrm", "/d/scan10.qfrm", true},  // flexible names of other widths
        {"/d/scan10.qfrm", "/d/scan9.qfrm", false},
        {"/d/frame.001", "/d/frame.002", true},
        {"/d/frame.002", "/d/frame.001", false},
        {"/d/plain", "/d/PLAIN", true},
        {"/d/plain", "/d/plainer", false},
    };
    for (const Case& c : kCases) {
        FrameQueueEOF e;
        EXPECT_FALSE(e.qIsEOF(c.name));
        e.qSetEOF(c.recorded);
        EXPECT_EQ(e.qIsEOF(c.name), c.missing) << c.recorded << " " << c.name;
        e.m_bEnableTesting = true;
        e.qResetEOF();
        EXPECT_FALSE(e.m_bEnableTesting);
        EXPECT_FALSE(e.qIsEOF(c.name));
    }
}

TEST_F(FrameQueueTest, PrintStateMarksTheWindow) {
    makeSeries(0, 3);
    FrameQueue q(kRows, kCols, 1, 0);
    q.qmaxframes(4);
    ASSERT_EQ(q.startQueue(frameName(0), "", 0.0, false), 0);
    const auto state = [&q] {
        {
            std::lock_guard<std::mutex> lock(gDbgMutex);
            gDbg.clear();
        }
        q.printState();
        return debugLines();
    };
    // lo = 0: the current frame is the lowest and marked "-"
    std::vector<std::string> want = {
        "\nFrame queue contains 1 frames",
        "Number of extra I/O buffers:  0",
        "Frame#, Seq#, Next filename:  1 1 " + frameName(1),
        "Lo, Current, Hi: 0 0 0",
        "-" + xrayc::fnmTrim(frameName(0), 80) + "!",
    };
    EXPECT_EQ(state(), want);
    ASSERT_EQ(q.addFrame("", "", 0.0, true, false, 3, false), 0);
    q.setProcessed();
    ASSERT_EQ(q.addFrame("", "", 0.0, true, false, 2, false), 0);
    want = {
        "\nFrame queue contains 3 frames",
        "Number of extra I/O buffers:  0",
        "Frame#, Seq#, Next filename:  3 3 " + frameName(3),
        "Lo, Current, Hi: -1 1 1",
        "-" + xrayc::fnmTrim(frameName(0), 80) + " ",
        "*" + xrayc::fnmTrim(frameName(1), 80) + "!",
        "+" + xrayc::fnmTrim(frameName(2), 80) + "!",
    };
    EXPECT_EQ(state(), want);
    q.forceEOF();
    EXPECT_EQ(state().back(), "EOF");
}

TEST_F(FrameQueueTest, SlotValuesAndNeutralValuesOutsideTheWindow) {
    struct Case {
        int nbuffers, slots;
    };
    for (const Case& c : {Case{2, 1}, Case{1, 1}, Case{0, 0}, Case{-3, 0}})
        EXPECT_EQ(FrameQueue(kRows, kCols, 1, c.nbuffers).qnBuffers(), c.slots) << c.nbuffers;

    makeSeries(0, 3);
    FrameQueue q(kRows, kCols, 1, 0);
    q.qmaxframes(4);
    ASSERT_EQ(q.startQueue(frameName(0), "", 0.0, false), 0);
    ASSERT_EQ(q.addFrame("", "", 0.0, true, false, 3, false), 0);
    q.setNorm(1, 2.5f);
    q.setFullScale(1, 65535);
    q.setADBias(0, 3.0f);
    q.poffset(1)->m_offset = 12.0f;
    EXPECT_EQ(q.getNorm(1), 2.5f);
    EXPECT_EQ(q.getFullScale(1), 65535);
    EXPECT_EQ(q.getADBias(), 3.0f);
    EXPECT_EQ(q.getBgOffset(1, 7, 9), 12.0f);
    EXPECT_EQ(q.getRescan(), 1.0f);
    // outside lo..hi
    for (int j : {-1, 2}) {
        EXPECT_EQ(q.pframe(j), nullptr);
        EXPECT_EQ(q.ppathname(j), nullptr);
        EXPECT_EQ(q.pHklOn(j, 0), nullptr);
        EXPECT_EQ(q.getNorm(j), 1.0f);
        EXPECT_EQ(q.getCoincidenceCorrection(j), 1.0f);
        EXPECT_EQ(q.getADBias(j), 0.0f);
        EXPECT_EQ(q.getFullScale(j), 1073741823);
        EXPECT_EQ(q.getBgOffset(j), 0.0f);
        EXPECT_FALSE(q.qProcessed(j));
        q.setNorm(j, 9.0f);  // no effect, no fault
    }
    EXPECT_EQ(q.pHklOn(0, 8), nullptr);
    EXPECT_EQ(q.pHklOn(7)->capacity(), 512);
    // a fresh slot: the frame of no data with its header
    const FrameAndHKLs slotMade(kRows, kCols);
    EXPECT_EQ(slotMade.m_frame.az(0), 0xFFFFFFFFu);
    EXPECT_EQ(slotMade.m_fullscale, 1073741823);
    EXPECT_FALSE(slotMade.m_bgoffset.m_have_offset);
}

TEST_F(FrameQueueTest, InterpolatesAcrossTheWindow) {
    makeSeries(0, 2);
    FrameQueue q(kRows, kCols, 1, 0);
    q.qmaxframes(3);
    ASSERT_EQ(q.startQueue(frameName(0), "", 0.0, false), 0);
    ASSERT_EQ(q.addFrame("", "", 0.0, true, false, 2, false), 0);
    q.setProcessed();
    ASSERT_EQ(q.addFrame("", "", 0.0, true, false, 1, false), 0);  // frames 0, 1, 2; current 1
    // the values are linear in frame, row and column: 1000 k + 5 row + column
    float v = -1;
    ASSERT_EQ(q.interp(-0.5f, 2.25f, 1.5f, &v, 1.0f, nullptr), 1);
    EXPECT_NEAR(v, 1000 * 0.5 + 5 * 2.25 + 1.5, 1e-3);
    ASSERT_EQ(q.interp(0.25f, 1.0f, 3.0f, &v, 1.0f, nullptr), 1);
    EXPECT_NEAR(v, 1000 * 1.25 + 5 * 1.0 + 3.0, 1e-3);
    // with a background: (value - (background - offset) / qscale) * norm
    xrayc::XCFrame<unsigned int> bg("bg", kRows, kCols);
    bg.set(40u);
    q.poffset(-1)->m_offset = 8.0f;
    q.poffset(0)->m_offset = 8.0f;
    q.setNorm(-1, 2.0f);
    q.setNorm(0, 2.0f);
    ASSERT_EQ(q.interp(-0.5f, 2.25f, 1.5f, &v, 4.0f, &bg), 1);
    EXPECT_NEAR(v, 2 * (1000 * 0.5 + 5 * 2.25 + 1.5 - 8), 1e-3);
    // a pixel without data, or a second frame outside the window: no value
    q.pframe(-1)->az(2 * kCols + 1) = 0xFFFFFFFFu;
    v = -1;
    EXPECT_EQ(q.interp(-0.5f, 2.25f, 1.5f, &v, 1.0f, nullptr), 0);
    EXPECT_EQ(q.interp(1.5f, 2.25f, 1.5f, &v, 1.0f, nullptr), 0);
    EXPECT_EQ(q.interp(0.5f, 7.0f, 1.5f, &v, 1.0f, nullptr), 0);
    EXPECT_EQ(v, -1);
}

// ---- overlap chains ----------------------------------------------------------------------

HKLSetEntry entry(int h) {
    return HKLSetEntry(HKLKey(h, 0, 0, 0, 0, 0), CoordXYRaw(h, 2 * h), 0.5f * h, 0, 10.0f, 0);
}

// The keys' h along the chain from its first entry.
std::string chain(const HKLSetEntry* e) {
    std::string s;
    for (const HKLSetEntry* p = e->firstTwinOverlap(); p != nullptr; p = p->nextTwinOverlap())
        s += std::to_string(p->m_key.h()) + " ";
    return s;
}

TEST(HKLSetEntry, ChainsLinkAcrossSetsAndSurviveGrowth) {
    HKLSet a(512, HKLSetEntry::hash), b(512, HKLSetEntry::hash);
    for (int h = 1; h <= 3; ++h) a.insert(entry(h));
    for (int h = 11; h <= 13; ++h) b.insert(entry(h));
    const HKLSetEntry& a1 = *a.find(entry(1));
    const HKLSetEntry& a2 = *a.find(entry(2));
    const HKLSetEntry& b1 = *b.find(entry(11));
    const HKLSetEntry& b2 = *b.find(entry(12));
    a1.linkTo(b1);  // 1 11
    b2.linkTo(a2);  // 12 2
    a2.linkTo(a1);  // a1's chain joins after a2's
    EXPECT_EQ(chain(&a1), "12 2 1 11 ");
    a1.linkTo(b2);  // already in the chain: nothing
    EXPECT_EQ(chain(&b1), "12 2 1 11 ");
    EXPECT_EQ(b1.countOverlaps(), 3);
    EXPECT_TRUE(a1.isTwinOverlap());
    EXPECT_FALSE(a.find(entry(3))->isTwinOverlap());
    EXPECT_EQ(a.find(entry(3))->countOverlaps(), 0);

    // both sets grow past several rebuilds; the chain still reads through its links
    for (int h = 100; h < 1100; ++h) {
        a.insert(entry(h));
        b.insert(entry(h + 2000));
    }
    EXPECT_GE(a.capacity(), 2048);
    EXPECT_EQ(chain(a.find(entry(1))), "12 2 1 11 ");
    EXPECT_EQ(a.find(entry(1))->nextTwinOverlap(), b.find(entry(11)));
    EXPECT_EQ(b.find(entry(11))->xpred(), 11.0f);

    // unlinking the second member marks the members after the first and closes the gap
    a.find(entry(2))->unlink();
    EXPECT_EQ(chain(&a1), "12 1 11 ");
    EXPECT_EQ(b2.m_status & HKLSetEntry::kLostMember, 0);
    EXPECT_NE(a1.m_status & HKLSetEntry::kLostMember, 0);
    EXPECT_NE(b1.m_status & HKLSetEntry::kLostMember, 0);
    EXPECT_EQ(a2.nextTwinOverlap(), &a1);  // its own links stay

    a1.processed();
    EXPECT_TRUE(a1.isProcessed());
    EXPECT_FALSE(b1.isProcessed());
}

TEST(HKLSetEntry, UnlinkWarnsAboutLinksThatDoNotPointBack) {
    const HKLSetEntry x = entry(1), y = entry(2), z = entry(3), w = entry(4);
    x.m_link = &y;
    y.m_back = &x;
    y.m_link = &z;
    z.m_back = &w;  // not y
    testing::internal::CaptureStdout();
    y.unlink();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: non-matching HKLSet fwd-link pointer\n");
    EXPECT_EQ(x.m_link, &z);
    EXPECT_EQ(z.m_back, &x);
    const HKLSetEntry p = entry(5), q = entry(6);
    q.m_back = &p;  // p does not link forward to q
    testing::internal::CaptureStdout();
    q.unlink();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: non-matching HKLSet back-link pointer\n");
}

TEST(HKLSetEntry, FieldsAndHash) {
    HKLSetEntry e(HKLKey(1, 2, 3, 0, 0, 0), CoordXYRaw(10.5f, 20.25f), 33.0f, 5, 12.0f, 2);
    EXPECT_EQ(e.xpred(), 10.5f);
    EXPECT_EQ(e.ypred(), 20.25f);
    EXPECT_EQ(e.rpred(), 33.0f);
    EXPECT_EQ(e.m_component, 5);
    EXPECT_EQ(e.subsystem(), 2);
    EXPECT_EQ(e.m_scanangle, 12.0f);
    e.clearXYZSize();
    EXPECT_EQ(e.m_xmin, 32767);
    EXPECT_EQ(e.m_zmax, -1);
    EXPECT_EQ(HKLSetEntry::hash(e), 184408880);
    EXPECT_EQ(HKLSetEntry::hash(HKLSetEntry(HKLKey::m_allzero, CoordXYRaw(), 0, 0, 0, 0)),
              -364667349);
    // equality is the key's, both words
    HKLSetEntry other(HKLKey(1, 2, 3, 0, 0, 0), CoordXYRaw(), 0, 0, 0, 0);
    EXPECT_TRUE(e == other);
    other.m_key = HKLKey(1, 2, 3, 1, 0, 0);
    EXPECT_FALSE(e == other);
}

}  // namespace
