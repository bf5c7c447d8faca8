// The initial background of a run: the two-pass build from the run's first frames with its
// checks and retries, the file it writes, and reading that file back.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "framebg/frq_lib.h"
#include "framebg/into_lib.h"
#include "tests/shell/text_file.h"
#include "tests/xrayc/fsize_limit.h"
#include "tests/xrayc/pool_threads.h"
#include "xrayc/err_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace fs = std::filesystem;

namespace {

using Frame = xrayc::XCFrame<unsigned int>;

constexpr int kBgfCode = 2005 << 16;
constexpr int kN = 32;  // frame side

std::vector<std::string> gLines, gWarns;
int keepLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}
int keepWarn(int level, bool eow, const std::string& s) {
    gWarns.push_back(std::to_string(level) + (eow ? "!" : " ") + s);
    return 0;
}
bool said(const std::vector<std::string>& v, const std::string& part) {
    return std::any_of(v.begin(), v.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// One frame of a run: its pixels come from px(frame number k, row, column).
struct FrameSpec {
    float twotheta = 20.0f, omega = 10.0f, phi = 0.0f, chi = 45.0f;
    int axis = 2;
    float width = 0.5f;
    float time = 10.0f;
    int rows = kN, cols = kN;
};

using PixelFn = std::function<uint32_t(int k, int y, int x)>;

// A background of 100 counts that moves by -2..+2 from frame to frame; pixel (3, 3) holds a
// 5000-count spot on frame 2; pixel (5, 5) sits at 20000 counts on every frame.
uint32_t standardPixel(int k, int y, int x) {
    if (y == 3 && x == 3 && k == 2) return 5000;
    if (y == 5 && x == 5) return 20000;
    return static_cast<uint32_t>(100 + ((k + y + x) % 5) - 2);
}

class BgfInit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { xrayc::fraLibOpen(); }
    static void TearDownTestSuite() { xrayc::fraLibClose(); }
    void SetUp() override {
        char tmpl[] = "/tmp/bgf_init_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        xrayc::thrTerminateGlobalThreadPool();
        xrayc::thrSetReadingThreads(0);
        xrayc::frmSetEsdParams(xrayc::FRM_MULTIWIRE, 1.0f, 1.0f, 1.0f, 0, 1000000);
        frqEOF().qResetEOF();
        const float none[4] = {-9999.0f, -9999.0f, -9999.0f, -9999.0f};
        intoSetFrameOverrides(UNDEFINED, none, -9999.0f, -9999.0f, -9999);
        bgfSetFrameInfoSource(intsGetFrameInfo);
        gLines.clear();
        gWarns.clear();
    }
    void TearDown() override {
        bgfTerm();
        frqEOF().qResetEOF();
        bgfSetFrameInfoSource(intsGetFrameInfo);
        fs::remove_all(mDir);
    }

    std::string frameName(int k) const {
        char buf[32];
        std::snprintf(buf, sizeof buf, "cryst_01_%04d.qfrm", k);
        return mDir + "/" + buf;
    }
    // the default name, looked for in the output directory
    static std::string ibFile() { return "cryst_ib_01_0001.qfrm"; }
    std::string ibName() const { return mDir + "/" + ibFile(); }

    static void writeFrame(const std::string& name, Frame* f) {
        xrayc::XCFile out = xrayc::fraOpen(name, "", "wb");
        f->write(out, xrayc::VALLOR, false, true);
        xrayc::fraClose(out);
    }
    void writeRun(int n, const PixelFn& px = standardPixel,
                  const std::function<void(int, FrameSpec*)>& edit = nullptr) const {
        for (int k = 1; k <= n; ++k) {
            FrameSpec s;
            s.omega += (k - 1) * s.width;
            if (edit) edit(k, &s);
            Frame f("run", s.rows, s.cols);
            for (int y = 0; y < s.rows; ++y)
                for (int x = 0; x < s.cols; ++x) f.data()[y * s.cols + x] = px(k, y, x);
            xrayc::XCHdr& h = f.header();
            h.put(xrayc::hdrFORMAT, 100);
            h.put(xrayc::hdrNEXP, 1);
            h.put(xrayc::hdrCUMULATIVE, s.time);
            h.put(xrayc::hdrELAPSED_REQ, s.time);
            const float ang[4] = {s.twotheta, s.omega, s.phi, s.chi};
            h.put(xrayc::hdrANGLES, ang, 4);
            h.put(xrayc::hdrAXIS, s.axis);
            h.put(xrayc::hdrINCREMENT, s.width);
            h.put(xrayc::hdrRANGE, std::fabs(s.width));
            writeFrame(frameName(k), &f);
        }
    }

    struct Out {
        int st = 0, nsummed = 0, nshort = 0;
        float time1 = 0, timesum = 0, rangesum = 0, vnorm = 0;
        SangAngles start{}, av{};
        std::string bgname, errstr;
    };
    Out init(const std::string& bgname, int nframes, float bgrange, int rows = kN,
             int cols = kN) const {
        Out o;
        o.bgname = bgname;
        o.st = bgfInit(frameName(1), "", rows, cols, 1, 100, 12.17f, 0.0f, 0.0, false, nframes,
                       bgrange, mDir + "/", &o.bgname, &o.nsummed, &o.nshort, &o.time1, &o.start,
                       &o.av, &o.timesum, &o.rangesum, &o.vnorm, &o.errstr, keepLine, keepWarn);
        return o;
    }
    static int errCode(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const xrayc::XCErr& e) {
            return e.get();
        }
        return 0;
    }
    static uint32_t bgAt(int y, int x) { return bgfFrame()->frame()->data()[y * kN + x]; }

    std::string mDir;
};

// ---- the build ----

TEST_F(BgfInit, BuildAveragesAcceptedValuesAndWritesTheFile) {
    writeRun(4);
    const Out o = init("$NEW", 4, 1.0f);
    ASSERT_EQ(o.st, 0) << o.errstr;
    EXPECT_EQ(o.bgname, ibFile());
    EXPECT_EQ(o.nsummed, 4);  // fewer than 9 frames: every frame used
    EXPECT_EQ(o.nshort, 0);
    EXPECT_TRUE(said(gLines, "Initial background range (deg) =       5.00, interleave = 1"));
    // 4 frames of 0.5 degrees fall short of the 10-frame minimum of 5 degrees
    EXPECT_TRUE(said(gWarns, "Short frame series"));

    // an ordinary pixel: the mean of its four values, x 256, rounded
    auto mean256 = [](int y, int x, std::initializer_list<int> ks) {
        int64_t s = 0;
        for (int k : ks) s += 256 * standardPixel(k, y, x);
        const int64_t n = static_cast<int64_t>(ks.size());
        return static_cast<uint32_t>((s + n / 2) / n);
    };
    EXPECT_EQ(bgAt(7, 9), mean256(7, 9, {1, 2, 3, 4}));
    // the spot on frame 2 stays out
    EXPECT_EQ(bgAt(3, 3), mean256(3, 3, {1, 3, 4}));
    // Far above 25 x the mean minimum on every frame, as under a spot that stays: no value is
    // accepted, and the pixel takes the median of its averaged neighbours in the 5 x 5 square
    // about it (the spot's pixel (3, 3) among them), not the last frame's 20000 counts.
    std::vector<uint32_t> around;
    for (int y = 3; y <= 7; ++y)
        for (int x = 3; x <= 7; ++x)
            if (y != 5 || x != 5) around.push_back(bgAt(y, x));
    std::sort(around.begin(), around.end());
    const uint32_t level = around[around.size() / 2];
    EXPECT_GE(level, 98u * 256u);
    EXPECT_LE(level, 102u * 256u);
    EXPECT_EQ(bgAt(5, 5), level);

    EXPECT_FLOAT_EQ(o.timesum, 40.0f);
    EXPECT_FLOAT_EQ(o.rangesum, 2.0f);
    EXPECT_FLOAT_EQ(o.time1, 10.0f);
    EXPECT_FLOAT_EQ(o.vnorm, 2.0f * 60.0f / 40.0f);
    EXPECT_FLOAT_EQ(o.start.m_angs[1], 10.0f);
    EXPECT_FLOAT_EQ(o.av.m_angs[1], 10.75f);  // mean of 10, 10.5, 11, 11.5
    EXPECT_EQ(bgfFrame()->frame()->header().gets(xrayc::hdrTYPE).substr(0, 15), "BACKGROUND V5.5");

    // the file holds counts, with the build's header items
    Frame back;
    xrayc::XCFile in = xrayc::fraOpen(ibName(), "", "rb");
    back.read(in, false);
    xrayc::fraClose(in);
    const xrayc::XCHdr& h = back.header();
    EXPECT_EQ(h.gets(xrayc::hdrTYPE).substr(0, 23), "INITIAL BACKGROUND V5.5");
    EXPECT_EQ(h.geti(xrayc::hdrNFRAMES), 4);
    EXPECT_FLOAT_EQ(h.getf(xrayc::hdrRANGE), 2.0f);
    EXPECT_FLOAT_EQ(h.getf(xrayc::hdrCUMULATIVE), 40.0f);
    float en[4];
    h.get(xrayc::hdrENDING, en, 4);
    EXPECT_FLOAT_EQ(h.getf(xrayc::hdrSTART), 9.75f);  // mean omega less half the range
    EXPECT_FLOAT_EQ(en[1], 11.75f);
    EXPECT_FLOAT_EQ(en[0], 20.0f);
    EXPECT_EQ(bgfFrame()->frame()->header().gets(xrayc::hdrFILENAME).substr(0, 17),
              "cryst_01_0001._ib");
    EXPECT_EQ(back.data()[5 * kN + 5], (level + 128) >> 8);
    EXPECT_EQ(back.data()[7 * kN + 9], (mean256(7, 9, {1, 2, 3, 4}) + 128) >> 8);
}

// A spot that stays on the same pixels through every frame of the build gives them no value
// near their least: they take the level of the background about them, on a slope as well, at
// any thread count, and never the spot's counts. A pixel with no data on any frame stays
// topped.
TEST_F(BgfInit, PixelsUnderASpotThatStaysTakeTheLevelAboutThem) {
    // 100 counts plus one a column; a 3 x 3 spot of 2e6 counts (peak 9e6) at rows and columns
    // 20..22; pixel (2, 2) without data
    writeRun(4, [](int k, int y, int x) -> uint32_t {
        if (y == 2 && x == 2) return 0xFFFFFFFFu;
        if (y >= 20 && y <= 22 && x >= 20 && x <= 22) return y == 21 && x == 21 ? 9000000 : 2000000;
        return static_cast<uint32_t>(100 + x + (k + y) % 3);
    });
    for (int n : {1, 3}) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(n));
        const Out o = init("$NEW", 4, 1.0f);
        ASSERT_EQ(o.st, 0) << o.errstr;
        for (int y = 20; y <= 22; ++y)
            for (int x = 20; x <= 22; ++x) {
                // the median of the averaged pixels about it: about 100 + x counts
                EXPECT_GE(bgAt(y, x), (100u + 16u) * 256u) << y << " " << x;
                EXPECT_LE(bgAt(y, x), (100u + 26u) * 256u) << y << " " << x;
            }
        EXPECT_EQ(bgAt(2, 2), 0x7FFFFFFFu);
        EXPECT_FALSE(said(gWarns, "large pixels"));
    }
    xrayc::thrTerminateGlobalThreadPool();
}

// Held for an INTEGRATE run, the file is the one a plain write makes once committed; until then
// (and for good when the run never commits) the earlier file stays as it was, and the run reads
// its own new one. A file that cannot replace its target fails at the settle, the target kept.
TEST_F(BgfInit, AHeldWriteGivesTheSameFileOnlyOnCommitAndFailsAtTheSettle) {
    // the file's pixels and header items but for the time it was made
    auto content = [&] {
        Frame back;
        xrayc::XCFile in = xrayc::fraOpen(ibName(), "", "rb");
        back.read(in, false);
        xrayc::fraClose(in);
        back.header().put(xrayc::hdrCREATED, std::string());
        std::vector<uint32_t> v(back.data(), back.data() + back.nEl());
        return std::make_pair(back.header().gets(xrayc::hdrTYPE), v);
    };
    writeRun(4);
    ASSERT_EQ(init("$NEW", 4, 1.0f).st, 0);
    const auto plain = content();
    ASSERT_EQ(plain.second.size(), size_t{kN * kN});
    const std::string earlier = "an earlier run's background";
    writeFile(ibName(), earlier);
    {
        // never committed: the earlier file stays, and no temporary is left
        BgfRunFrames held;
        ASSERT_EQ(init("$NEW", 4, 1.0f).st, 0);
        held.settle();
        EXPECT_EQ(readFile(ibName()), earlier);
        // the run's own new background is what "$OLD" reads meanwhile
        gLines.clear();
        EXPECT_EQ(init("$OLD", 4, 1.0f).st, 0);
        EXPECT_TRUE(said(gLines, "Initial BG read from " + ibFile()));
        EXPECT_EQ(readFile(ibName()), earlier);
    }
    EXPECT_EQ(readFile(ibName()), earlier);
    {
        BgfRunFrames held;
        ASSERT_EQ(init("$NEW", 4, 1.0f).st, 0);
        {
            BgfRunFrames inner;  // a run's own, within the command's: the command commits
            inner.commit();
        }
        EXPECT_EQ(readFile(ibName()), earlier);
        held.commit();
        EXPECT_EQ(content(), plain);
    }
    fs::remove(ibName());
    {
        // a file system that takes no more than a few bytes: the write fails on the
        // writer's thread and is reported at the settle
        int st = 0, code = 0;
        {
            const testutil::FileSizeLimit limit(1024);
            ASSERT_TRUE(limit.set());
            BgfRunFrames late;
            st = init("$NEW", 4, 1.0f).st;
            code = errCode([&] { late.settle(); });
        }
        EXPECT_EQ(st, 0);
        EXPECT_EQ(code, kBgfCode | 12);
        EXPECT_FALSE(fs::exists(ibName()));
    }
    fs::create_directories(ibName() + "/inner");  // a directory in the file's place
    {
        // refused at the open, before anything is written
        BgfRunFrames late;
        EXPECT_EQ(errCode([&] { init("$NEW", 4, 1.0f); }), kBgfCode | 12);
    }
    EXPECT_TRUE(fs::is_directory(ibName() + "/inner"));
    for (const auto& e : fs::directory_iterator(mDir))
        EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos);
    fs::remove_all(ibName());
}

// The frames are the outer holder's: a run's own holder within it may wait for the writes and
// report a failure, but the outer one decides. Its commit then reports the same failure instead
// of putting in place what is left, and its end leaves no temporary.
TEST_F(BgfInit, AnInnerHolderLeavesAFailedWriteToTheOuter) {
    writeRun(4);
    int inner = 0, outer = 0, st = 0;
    {
        BgfRunFrames held;
        {
            const testutil::FileSizeLimit limit(1024);
            ASSERT_TRUE(limit.set());
            BgfRunFrames own;
            st = init("$NEW", 4, 1.0f).st;
            inner = errCode([&] { own.settle(); });
        }
        outer = errCode([&] { held.commit(); });
    }
    EXPECT_EQ(st, 0);
    EXPECT_EQ(inner, kBgfCode | 12);
    EXPECT_EQ(outer, kBgfCode | 12);
    EXPECT_FALSE(fs::exists(ibName()));
    for (const auto& e : fs::directory_iterator(mDir))
        EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos);
}

TEST_F(BgfInit, BuildIsTheSameAtAnyThreadCount) {
    writeRun(12, [](int k, int y, int x) {
        return static_cast<uint32_t>(50 + (k * 7 + y * 13 + x * 29) % 23 + (y == x ? 900 * k : 0));
    });
    std::vector<uint32_t> first;
    for (int n : {1, 2, 7}) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(n));
        const Out o = init("$NEW", 12, 1.0f);
        ASSERT_EQ(o.st, 0) << o.errstr;
        const uint32_t* b = bgfFrame()->frame()->data();
        std::vector<uint32_t> px(b, b + kN * kN);
        if (first.empty())
            first = px;
        else
            EXPECT_EQ(px, first);
    }
    xrayc::thrTerminateGlobalThreadPool();
}

TEST_F(BgfInit, LargePixelsAreCountedAndWarnedOnceAtAnyThreadCount) {
    // three rows at 70000 counts lift the minimum's mean, so they are accepted: 96 averages of
    // 256 x 70000 or more, at or beyond 2^24
    writeRun(12, [](int k, int y, int x) {
        return static_cast<uint32_t>((y < 3 ? 70000 : 50) + (k + y + x) % 5);
    });
    for (int n : {1, 2, 7}) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(n));
        gWarns.clear();
        const Out o = init("$NEW", 12, 1.0f);
        ASSERT_EQ(o.st, 0) << o.errstr;
        int warned = 0;
        for (const std::string& w : gWarns) warned += w.find("large pixels") != std::string::npos;
        EXPECT_EQ(warned, 1);
        EXPECT_TRUE(said(gWarns, "Number of BG pixels >= 64K:              96"));
        EXPECT_GE(bgAt(2, 31), 70000u * 256u);
    }
    xrayc::thrTerminateGlobalThreadPool();
}

TEST_F(BgfInit, FramesThatDisagreeFailTheBuild) {
    struct Case {
        const char* what;
        std::function<void(FrameSpec*)> edit;
        const char* err;  // empty: the build succeeds
    };
    const Case kCases[] = {
        {"2-theta off", [](FrameSpec* s) { s->twotheta += 0.02f; },
         "frames have different 2-thetas at "},
        {"2-theta a turn away", [](FrameSpec* s) { s->twotheta += 360.0f; }, ""},
        {"chi off", [](FrameSpec* s) { s->chi -= 0.5f; }, "frames have different chi values at "},
        {"phi scan", [](FrameSpec* s) { s->axis = 3; }, "frames have different scan axes at "},
        {"zero time", [](FrameSpec* s) { s->time = 0.0f; }, "frame taken for zero time: "},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        gLines.clear();
        writeRun(4, standardPixel, [&](int k, FrameSpec* s) {
            if (k == 3) c.edit(s);
        });
        const Out o = init("$NEW", 4, 1.0f);
        if (*c.err == 0) {
            EXPECT_EQ(o.st, 0) << o.errstr;
            fs::remove(ibName());
            continue;
        }
        EXPECT_EQ(o.st, -1);
        EXPECT_EQ(o.errstr, std::string("Initial BG: ") + c.err + frameName(3))
            << "or " << o.errstr;
        EXPECT_TRUE(said(gLines, o.errstr));
        EXPECT_FALSE(fs::exists(ibName()));
    }
}

TEST_F(BgfInit, FrameOfAnotherSizeFailsAndMissingFirstFrameFails) {
    writeRun(4, standardPixel, [](int k, FrameSpec* s) {
        if (k == 2) s->rows = kN / 2;
    });
    Out o = init("$NEW", 4, 1.0f);
    EXPECT_EQ(o.st, -1);
    EXPECT_EQ(o.errstr.rfind("Initial BG: can't read " + frameName(2) + "; ", 0), 0u) << o.errstr;
    EXPECT_NE(o.errstr.find("not the run's"), std::string::npos) << o.errstr;
    EXPECT_FALSE(fs::exists(ibName()));

    // a damaged frame after the first is the build's error, not the end of a short series
    writeRun(4);
    fs::resize_file(frameName(3), 7680 + 100);
    o = init("$NEW", 4, 1.0f);
    EXPECT_EQ(o.st, -1);
    EXPECT_EQ(o.errstr.rfind("Initial BG: can't read " + frameName(3) + "; ", 0), 0u) << o.errstr;
    EXPECT_FALSE(fs::exists(ibName()));

    fs::remove(frameName(1));
    o = init("$NEW", 4, 1.0f);
    EXPECT_EQ(o.st, -1);
    EXPECT_EQ(o.errstr, "Initial BG: can't read frame, " + frameName(1));
}

TEST_F(BgfInit, RangeRuleAndInterleave) {
    struct Case {
        int files, nframes;
        float bgrange;
        const char* line;
        int nsummed;
        float rangesum;
    };
    const Case kCases[] = {
        // 9 frames or more interleave; 1 degree is raised to 10 used frames of 2 widths
        {24, 24, 1.0f, "=      10.00, interleave = 2", 10, 5.0f},
        // 100 degrees is cut back to 20 used frames
        {44, 44, 100.0f, "=      20.00, interleave = 2", 20, 10.0f},
        // within the limits the wanted range holds: 6 degrees = 6 used frames
        {20, 20, 6.0f, "=       6.00, interleave = 2", 6, 3.0f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        gLines.clear();
        writeRun(c.files);
        const Out o = init("$NEW", c.nframes, c.bgrange);
        ASSERT_EQ(o.st, 0) << o.errstr;
        EXPECT_TRUE(said(gLines, std::string("Initial background range (deg) ") + c.line));
        EXPECT_EQ(o.nsummed, c.nsummed);
        EXPECT_FLOAT_EQ(o.rangesum, c.rangesum);
    }
}

TEST_F(BgfInit, ShortInterleavedSeriesIsRebuiltWithoutInterleaveAndEndsTheRunAtItsEnd) {
    writeRun(3);
    const Out o = init("$NEW", 12, 1.0f);
    ASSERT_EQ(o.st, 0) << o.errstr;
    EXPECT_TRUE(said(gWarns, "Too few frames in initial BG; recomputing without interleave..."));
    EXPECT_EQ(o.nsummed, 3);
    EXPECT_EQ(o.nshort, 3);  // the first attempt's count
    EXPECT_FLOAT_EQ(o.rangesum, 1.5f);
    // the missing fourth frame ends the run being integrated too: it is not waited for again
    EXPECT_TRUE(frqEOF().qIsEOF(frameName(4)));
    EXPECT_TRUE(frqEOF().qIsEOF(frameName(5)));
    EXPECT_FALSE(frqEOF().qIsEOF(frameName(3)));
}

// A counting-pixel detector reports a weak build by the median of the summed counts inside the
// inscribed circle: the value at index n / 2 of their sorted list. Every pixel holds 0 or 1 on
// all three frames, so it sums to 0 or 3 counts; the corners outside the circle hold 0. With
// exactly half the pixels inside at 0 the median is 3; one more makes it 0. Taking the corners
// in, or the lower median, would give 0 in both cases.
TEST_F(BgfInit, WeakBuildReportsTheUpperMedianInsideTheInscribedCircle) {
    xrayc::frmSetEsdParams(xrayc::FRM_MIRAL, 1.0f, 1.0f, 1.0f, 0, 1000000);
    const double c = (kN - 1) / 2.0;
    auto inside = [c](int y, int x) { return (x - c) * (x - c) + (y - c) * (y - c) <= c * c; };
    int n = 0;
    for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x) n += inside(y, x);
    struct Case {
        int zeros;
        const char* said;
    };
    for (const Case& t : {Case{n / 2, "median in inscribed circle is 3 counts."},
                          Case{n / 2 + 1, "median in inscribed circle is 0 counts."}}) {
        SCOPED_TRACE(t.zeros);
        // the first t.zeros pixels inside, row by row, hold 0
        std::vector<uint32_t> px(kN * kN, 0);
        int seen = 0;
        for (int y = 0; y < kN; ++y)
            for (int x = 0; x < kN; ++x)
                if (inside(y, x)) px[y * kN + x] = seen++ < t.zeros ? 0 : 1;
        writeRun(3, [&px](int, int y, int x) { return px[y * kN + x]; });
        for (int threads : {1, 3}) {
            SCOPED_TRACE(threads);
            ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
            gWarns.clear();
            const Out o = init("$NEW", 3, 1.0f);
            ASSERT_EQ(o.st, 0) << o.errstr;
            EXPECT_TRUE(said(gWarns, std::string("Initial BG is weak; ") + t.said));
        }
    }
    xrayc::thrTerminateGlobalThreadPool();
}

// ---- errors of the build path ----

void zeroCoincidence(Frame* p, float* time, float* reqtime, SangAngles* sangs, float* width,
                     float* reqwidth, int* nrows, int* ncols, int* moncounts, float* rescan,
                     float* adbias, float* coincidence, float* linear) {
    intsGetFrameInfo(p, time, reqtime, sangs, width, reqwidth, nrows, ncols, moncounts, rescan,
                     adbias, coincidence, linear);
    *coincidence = 0.001f;  // 0.256 / 256: no fixed-point scale
}

TEST_F(BgfInit, BuildPathErrors) {
    writeRun(4);
    bgfSetFrameInfoSource(zeroCoincidence);
    EXPECT_EQ(errCode([&] { init("$NEW", 4, 1.0f); }), kBgfCode | 9);
    bgfSetFrameInfoSource(nullptr);
    EXPECT_EQ(errCode([&] { init("$NEW", 4, 1.0f); }), kBgfCode | 13);
}

// ---- reading the file ----

TEST_F(BgfInit, StoredFileIsReadAsCountsTimes256AndTopped) {
    Frame ib("ib", kN, kN);
    std::fill(ib.data(), ib.data() + kN * kN, 7u);
    ib.data()[1] = (1u << 23) - 1;
    ib.data()[2] = 1u << 23;
    ib.data()[3] = 0xFFFFFFFFu;
    xrayc::XCHdr& h = ib.header();
    h.put(xrayc::hdrTYPE, std::string("initial background v4.9"));
    h.put(xrayc::hdrELAPSED_REQ, 5.0f);
    h.put(xrayc::hdrCUMULATIVE, 60.0f);
    h.put(xrayc::hdrRANGE, 3.0f);
    h.put(xrayc::hdrNFRAMES, 6);
    h.put(xrayc::hdrAXIS, 3);
    const float ang[4] = {20.0f, 10.0f, 30.0f, 45.0f};
    h.put(xrayc::hdrANGLES, ang, 4);
    writeFrame(mDir + "/given._ib", &ib);

    // no frames of the run exist: the file alone must do
    const Out o = init(mDir + "/given", 4, 1.0f);
    ASSERT_EQ(o.st, 0) << o.errstr;
    EXPECT_EQ(bgAt(0, 0), 7u * 256u);
    EXPECT_EQ(bgAt(0, 1), ((1u << 23) - 1) * 256u);
    EXPECT_EQ(bgAt(0, 2), 0x7FFFFFFFu);
    EXPECT_EQ(bgAt(0, 3), 0x7FFFFFFFu);
    EXPECT_TRUE(said(gLines, "Initial BG read from "));
    EXPECT_EQ(o.nsummed, 6);
    EXPECT_FLOAT_EQ(o.time1, 5.0f);
    EXPECT_FLOAT_EQ(o.vnorm, 3.0f * 60.0f / 60.0f);
    EXPECT_TRUE(o.start.m_bphiscan);
    EXPECT_FLOAT_EQ(o.start.m_angs[2], 30.0f);
    EXPECT_FLOAT_EQ(o.av.m_angs[2], 31.5f);  // phi scan: phi + half the range
    EXPECT_FLOAT_EQ(o.av.m_angs[1], 10.0f);
}

TEST_F(BgfInit, OldOrWrongSizeFileIsFatalWhenNamedElseRebuilt) {
    struct Case {
        const char* what;
        const char* type;
        int side;
        bool named;
        int code;          // named: the error
        const char* warn;  // keyword: the warning
    };
    const Case kCases[] = {
        {"old named", "BACKGROUND V5.5", kN, true, kBgfCode | 3, ""},
        {"size named", "INITIAL BACKGROUND V5.5", kN / 2, true, kBgfCode | 4, ""},
        {"old keyword", "BACKGROUND V5.5", kN, false, 0, "Previous ._ib is old version."},
        {"size keyword", "INITIAL BACKGROUND V5.5", kN / 2, false, 0,
         "Initial BG frame is wrong size.  Making new one."},
    };
    writeRun(4);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        gWarns.clear();
        Frame ib("ib", c.side, c.side);
        std::fill(ib.data(), ib.data() + c.side * c.side, 3u);
        ib.header().put(xrayc::hdrTYPE, std::string(c.type));
        writeFrame(ibName(), &ib);
        if (c.named) {
            EXPECT_EQ(errCode([&] { init(ibName(), 4, 1.0f); }), c.code);
            continue;
        }
        const Out o = init("$old", 4, 1.0f);
        ASSERT_EQ(o.st, 0) << o.errstr;
        EXPECT_TRUE(said(gWarns, c.warn));
        EXPECT_EQ(o.nsummed, 4);
        EXPECT_EQ(bgAt(7, 9) >> 8, 100u);
        // the rebuilt file replaced the stale one
        Frame back;
        xrayc::XCFile in = xrayc::fraOpen(ibName(), "", "rb");
        back.read(in, false);
        xrayc::fraClose(in);
        EXPECT_EQ(back.nx(), kN);
        EXPECT_EQ(back.header().gets(xrayc::hdrTYPE).substr(0, 20), "INITIAL BACKGROUND V");
    }
}

TEST_F(BgfInit, OldKeywordBuildsWhenNoFileExists) {
    writeRun(4);
    const Out o = init("$OLD", 4, 1.0f);
    ASSERT_EQ(o.st, 0) << o.errstr;
    EXPECT_TRUE(said(gWarns, "INFO:  Can't open " + ibFile() + ". Making new ._ib file."));
    EXPECT_TRUE(fs::exists(ibName()));
}

}  // namespace
