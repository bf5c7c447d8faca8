// The running background: the per-pixel acceptance test and running average, the rough,
// global and individual offsets, the variance scale and the slicing over the worker pool.

#include "framebg/bgf_lib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "framebg/dynm_lib.h"
#include "geometry/coordlib.h"
#include "geometry/ori_lib.h"
#include "shell/zentpool.h"
#include "tests/xrayc/pool_threads.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;

constexpr int kBgfCode = 2005 << 16;

// A counting detector: the variance of a level of n counts is max(n, 1).
void countingDetector() {
    xrayc::frmSetEsdParams(xrayc::FRM_MULTIWIRE, 1.0f, 1.0f, 1.0f, 0, 1000000);
    xrayc::FrmQVarClass::frmQVarInit(1);
}

// Makes a background of the given pixels the running background, with L = log2len.
Frame* setBackground(int nrows, int ncols, const std::vector<uint32_t>& px, int log2len = 4) {
    auto f = std::make_unique<Frame>("BG", nrows, ncols);
    std::copy(px.begin(), px.end(), f->data());
    bgfFrame()->setFrame(std::move(f));
    bgfFrame()->setLog2Length(log2len);
    return bgfFrame()->frame();
}

Frame makeFrame(int nrows, int ncols, const std::vector<uint32_t>& px) {
    Frame f("F", nrows, ncols);
    std::copy(px.begin(), px.end(), f.data());
    return f;
}

std::vector<uint32_t> pixels(const Frame& f) {
    return std::vector<uint32_t>(f.data(), f.data() + f.nEl());
}

int errCode(const std::function<void()>& fn, std::string* msg = nullptr) {
    try {
        fn();
    } catch (const xrayc::XCErr& e) {
        if (msg) *msg = e.what();
        return e.get();
    }
    return 0;
}

class Bgf : public ::testing::Test {
  protected:
    void SetUp() override {
        countingDetector();
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(1));
    }
    void TearDown() override {
        bgfTerm();
        xrayc::thrTerminateGlobalThreadPool();
        xrayc::dbgSetLevel(0);
    }
};

// ---- one pixel of the running average ----

TEST_F(Bgf, UpdateAcceptsRejectsAndAveragesSinglePixels) {
    struct Case {
        const char* what;
        int log2len;
        uint32_t b, f;
        int scale;  // iFrameScale
        int ioff;
        uint32_t want;
        int nupd, ntopped;
    };
    const uint32_t topB = 0x7FFFFF00u;
    const Case kCases[] = {
        // (15 * 256000 + 256512 + 8) >> 4
        {"worked example", 4, 256000, 1002, 256, 0, 256032, 1, 0},
        // dif 51200: 2.62e9 > 1000 * 802816
        {"3.5 sigma rejects", 4, 256000, 1200, 256, 0, 256000, 0, 0},
        {"L = 0 takes g", 0, 256000, 1050, 256, 0, 268800, 1, 0},
        {"L = 0 with offset", 0, 256000, 1050, 256, -300, 268500, 1, 0},
        {"L = 8", 8, 256000, 1002, 256, 0, (255u * 256000 + 256512 + 128) >> 8, 1, 0},
        {"inactive background", 4, 0x80000000u | 256000, 1002, 256, 0, 0x80000000u | 256000, 0, 0},
        {"excluded frame pixel", 4, 256000, 0xFFFFFFFFu, 256, 0, 256000, 0, 0},
        {"above the largest unscaled value", 4, 256000, 0x1000000u, 256, 0, 256000, 0, 0},
        // the offset brings the background to 0xFFFFFF00; the update then tops the pixel
        {"largest unscaled value", 4, topB, 0xFFFFFFu, 256, INT_MIN, 0x7FFFFFFFu, 1, 1},
        // 16 b + 8 > 2^31 - 1
        {"topped", 4, topB, 0x7FFFFFu, 256, 0, 0x7FFFFFFFu, 1, 1},
        // accepted (dif -100 against the variance of 1 count) but g = -100
        {"shifted value below 0", 4, 0, 1, 256, -356, 0, 0, 0},
        // accepted (dif 100) but g = 2^31 + 84
        {"shifted value beyond 31 bits", 4, 0x7FFFFFF0u, 0x800000u, 256, 84, 0x7FFFFFF0u, 0, 0},
        // frame scale 2: v = 512 * 500 = 256000
        {"frame scale", 4, 256000, 500, 512, 0, 256000, 1, 0},
        // level at or below 0 counts: variance of 0 counts (1); dif 256 rejected at 3.5 sigma
        // only when 256^2 > 802816, which it is not
        {"background at zero", 4, 0, 1, 256, 0, (256 + 8) >> 4, 1, 0},
        {"background below the offset", 4, 0, 4, 256, 256, 0, 0, 0},
        // level 32766 counts, L = 8: 255 b + g + 128 reaches 2^31 exactly, or stays one below
        {"sum reaching 2^31 tops", 8, 8388000, 8543520, 1, 0, 0x7FFFFFFFu, 1, 1},
        {"sum one below 2^31", 8, 8388000, 8543519, 1, 0, 8388607, 1, 0},
    };
    for (const Case& c : kCases) {
        Frame* bg = setBackground(1, 1, {c.b}, c.log2len);
        const Frame f = makeFrame(1, 1, {c.f});
        int nupd = -1;
        const int ntop = bgfUpdateRows(&f, 0, 1, c.scale, 0xFFFFFFFFu / c.scale, c.ioff, &nupd);
        EXPECT_EQ(bg->data()[0], c.want) << c.what;
        EXPECT_EQ(nupd, c.nupd) << c.what;
        EXPECT_EQ(ntop, c.ntopped) << c.what;
    }
}

TEST_F(Bgf, DifferenceOfOneNeedsNoVariance) {
    // Without a usable detector model every variance look-up beyond the table fails; a level
    // above 32767 counts needs one unless the values differ by at most 1.
    xrayc::frmSetEsdParams(xrayc::FRM_TRELMCCD, -9999.0f, -9999.0f, -9999.0f, -9999, -9999);
    const uint32_t v = 40000u * 256u;
    Frame* bg = setBackground(1, 3, {v - 1, v + 1, v - 300});
    const Frame f = makeFrame(1, 3, {40000, 40000, 0xFFFFFFFFu});
    int nupd = 0;
    EXPECT_EQ(bgfUpdateRows(&f, 0, 1, 256, 0xFFFFFF, 0, &nupd), 0);
    EXPECT_EQ(nupd, 2);
    EXPECT_EQ(bg->data()[0], (15 * (v - 1) + v + 8) >> 4);
    EXPECT_EQ(bg->data()[1], (15 * (v + 1) + v + 8) >> 4);
    // the third pixel needs the model: its error reaches the caller, also from a worker
    const Frame g = makeFrame(1, 3, {0, 0, 40000});
    EXPECT_NE(errCode([&] { bgfUpdateRows(&g, 0, 1, 256, 0xFFFFFF, 0, &nupd); }), 0);
    ASSERT_NO_FATAL_FAILURE(usePoolThreads(2));
    setBackground(2, 3, {0, 0, 0, v - 1, v + 1, v - 300});
    const Frame h = makeFrame(2, 3, {0, 0, 0, 40000, 40000, 40000});
    EXPECT_NE(errCode([&] { bgfUpdateAllRows(&h, 256, 0xFFFFFF, 0, &nupd); }), 0);
}

TEST_F(Bgf, HugeVariancesAskTheExactTest) {
    // A variance whose 3.5-sigma limit reaches 2^26 (fixed point) is tested in double
    // precision: at 10^10 counts^2 the limit is sqrt(8.03e15) = 8.96e7.
    xrayc::FrmQVarClass::QVar[1000] = 1e10f;
    const uint32_t b = 1000 * 256;
    struct Case {
        uint32_t dif;
        bool accepted;
    };
    for (const Case& c : {Case{80000000, true}, Case{1u << 26, true}, Case{100000000, false}}) {
        Frame* bg = setBackground(1, 2, {b, b});
        const Frame f = makeFrame(1, 2, {b + c.dif, 0xFFFFFFFFu});
        int noff = 0;
        int64_t sf = 0, sb = 0;
        bgfComputeOffsetRows(&f, 0, 1, 1, 0xFFFFFFFFu, 0, &noff, &sf, &sb);
        EXPECT_EQ(noff, c.accepted ? 1 : 0) << c.dif;
        int nupd = 0;
        bgfUpdateRows(&f, 0, 1, 1, 0xFFFFFFFFu, 0, &nupd);
        EXPECT_EQ(nupd, c.accepted ? 1 : 0) << c.dif;
        EXPECT_EQ(bg->data()[0], c.accepted ? (15 * b + b + c.dif + 8) >> 4 : b) << c.dif;
    }
}

TEST_F(Bgf, HeldLevelIsApproachedGeometrically) {
    // g - b_k = (g - b_0)(1 - 2^-L)^k, each step rounding by at most half a unit, so the
    // accumulated rounding stays within 2^(L-1).
    const uint32_t b0 = 256000, g = 1010 * 256;
    for (int L : {1, 2, 4, 8}) {
        Frame* bg = setBackground(1, 1, {b0}, L);
        const Frame f = makeFrame(1, 1, {1010});
        for (int k = 1; k <= 60; ++k) {
            int nupd = 0;
            bgfUpdateRows(&f, 0, 1, 256, 0xFFFFFF, 0, &nupd);
            ASSERT_EQ(nupd, 1);
            const double want = g - (double(g) - b0) * std::pow(1.0 - std::ldexp(1.0, -L), k);
            EXPECT_NEAR(double(bg->data()[0]), want, std::ldexp(1.0, L - 1) + 0.5)
                << "L=" << L << " k=" << k;
        }
    }
}

// ---- offsets ----

// A smooth background of whole and fractional counts, 600..1200 counts.
std::vector<uint32_t> smoothBackground(int nrows, int ncols) {
    std::vector<uint32_t> v(static_cast<size_t>(nrows) * ncols);
    for (int y = 0; y < nrows; ++y)
        for (int x = 0; x < ncols; ++x)
            v[y * ncols + x] = 256u * (600 + (7 * x + 3 * y) % 600) + (x * y) % 256;
    return v;
}

TEST_F(Bgf, ShiftedFrameGivesMinusTheShiftAndLeavesBackgroundAlone) {
    const int nrows = 37, ncols = 29;
    const std::vector<uint32_t> b = smoothBackground(nrows, ncols);
    // with frame scale s the frame holds (b / 256 + c) / s
    struct Case {
        int c;
        float scale;
    };
    const Case kCases[] = {{0, 1.0f},  {37, 1.0f},  {-500, 1.0f}, {500, 1.0f},
                           {-4, 2.0f}, {120, 0.5f}, {8, 0.0f}};
    for (int threads : {1, 2, 7}) {
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
        for (const Case& c : kCases) {
            const double s = c.scale > 0 ? c.scale : 1.0;
            std::vector<uint32_t> fp(b.size());
            // backgrounds that are not whole counts (or halves at scale 2) leave a remainder
            // that is rounded away below: keep only whole multiples of 256 s here
            std::vector<uint32_t> bw(b.size());
            for (size_t j = 0; j < b.size(); ++j) {
                const uint32_t unit = static_cast<uint32_t>(256 * s);
                bw[j] = b[j] / unit * unit;
                fp[j] = static_cast<uint32_t>((bw[j] + 256.0 * c.c) / (256 * s));
            }
            Frame* bg = setBackground(nrows, ncols, bw);
            const Frame f = makeFrame(nrows, ncols, fp);
            EXPECT_DOUBLE_EQ(bgfComputeGlobalOffset(&f, c.scale, -256 * c.c), -256.0 * c.c) << c.c;
            float off = 1.0f;
            EXPECT_TRUE(
                bgfComputeIndividualOffset(&f, c.scale, -256 * c.c, 10, 10, 8, 9, 12, 11, &off));
            EXPECT_FLOAT_EQ(off, -256.0f * c.c) << c.c;
            FrqOffset o;
            int nupd = 0;
            EXPECT_EQ(bgfUpdate(true, &f, 1.0f, 1.0f, c.scale, &nupd, &o), 0);
            EXPECT_TRUE(o.m_have_offset);
            EXPECT_FLOAT_EQ(o.getOffset(), -256.0f * c.c);
            EXPECT_EQ(nupd, nrows * ncols);
            EXPECT_EQ(pixels(*bg), bw) << "c=" << c.c << " threads=" << threads;
        }
    }
}

TEST_F(Bgf, GlobalOffsetSamplesEvenRowsAndColumnsWhateverTheSlicing) {
    // 9 rows: 2 threads cut at row 5, 4 threads at rows 3 and 6; only the even rows and
    // columns hold the frame 40 counts below the background, the others 100 counts above.
    const int nrows = 9, ncols = 8;
    const std::vector<uint32_t> b(nrows * ncols, 256000);
    std::vector<uint32_t> fp(b.size());
    for (int y = 0; y < nrows; ++y)
        for (int x = 0; x < ncols; ++x) fp[y * ncols + x] = (x % 2 == 0 && y % 2 == 0) ? 960 : 1100;
    // excluded pixels at sampled places never count
    fp[2 * ncols + 4] = 0xFFFFFFFFu;
    std::vector<uint32_t> bb = b;
    bb[4 * ncols + 2] |= 0x80000000u;
    for (int threads : {1, 2, 4, 7}) {
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
        setBackground(nrows, ncols, bb);
        const Frame f = makeFrame(nrows, ncols, fp);
        EXPECT_DOUBLE_EQ(bgfComputeGlobalOffset(&f, 1.0f, 0), 40.0 * 256) << threads;
        FrqOffset o;
        EXPECT_FLOAT_EQ(o.updateOffset(&f, 1.0f, nullptr, 0), 40.0f * 256);
        EXPECT_TRUE(o.m_have_offset);
    }
    // nothing usable: 0
    setBackground(nrows, ncols, std::vector<uint32_t>(nrows * ncols, 0x80000000u));
    const Frame f = makeFrame(nrows, ncols, fp);
    EXPECT_EQ(bgfComputeGlobalOffset(&f, 1.0f, 0), 0.0);
}

TEST_F(Bgf, IndividualOffsetGrowsItsBoxUpToAQuarterOfTheFrame) {
    // 40 x 40: margins end the search at 10. Pixels of columns 0..16 sit 25 counts below the
    // background, the rest 5000 counts above it (rejected).
    const int n = 40;
    setBackground(n, n, std::vector<uint32_t>(n * n, 256000));
    std::vector<uint32_t> fp(n * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) fp[y * n + x] = x <= 16 ? 975 : 6000;
    const Frame f = makeFrame(n, n, fp);
    xrayc::dbgSetLevel(10);
    struct Case {
        int x0, y0, x1, y1;
        bool found;
        const char* lines;  // the boxes tried without success
    };
    const Case kCases[] = {
        // 18..24, 17..25 hold no accepted pixel; 15..27 holds columns 15 and 16
        {20, 20, 22, 22, true,
         "INCREASING BG BOX 18 24 18 24 20 22 20 22 3 3\n"
         "INCREASING BG BOX 17 25 17 25 20 22 20 22 3 3\n"},
        {12, 3, 14, 5, true, ""},
        // at the far corner nothing is accepted: the margins grow 2, 3, 5, 8, 12
        {39, 39, 39, 39, false,
         "INCREASING BG BOX 37 39 37 39 39 39 39 39 1 1\n"
         "INCREASING BG BOX 36 39 36 39 39 39 39 39 1 1\n"
         "INCREASING BG BOX 34 39 34 39 39 39 39 39 1 1\n"
         "INCREASING BG BOX 31 39 31 39 39 39 39 39 1 1\n"},
        // a box beyond the edge is cut at the edge and kept two columns wide
        {45, 30, 45, 30, false,
         "INCREASING BG BOX 38 39 28 32 45 45 30 30 1 1\n"
         "INCREASING BG BOX 38 39 27 33 45 45 30 30 1 1\n"
         "INCREASING BG BOX 38 39 25 35 45 45 30 30 1 1\n"
         "INCREASING BG BOX 37 39 22 38 45 45 30 30 1 1\n"},
    };
    for (const Case& c : kCases) {
        float off = 1.0f;
        testing::internal::CaptureStdout();
        const bool found =
            bgfComputeIndividualOffset(&f, 1.0f, 0, 0, 0, c.x0, c.y0, c.x1, c.y1, &off);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.lines) << c.x0 << "," << c.y0;
        EXPECT_EQ(found, c.found);
        EXPECT_FLOAT_EQ(off, c.found ? 25.0f * 256 : 0.0f);
    }
    // below debug level 10 the search is silent
    xrayc::dbgSetLevel(9);
    float off = 0;
    testing::internal::CaptureStdout();
    bgfComputeIndividualOffset(&f, 1.0f, 0, 0, 0, 20, 20, 22, 22, &off);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---- the frame step against a plain re-implementation ----

struct Ref {
    std::vector<uint32_t> bg;
    float offset = 0;
    int nupd = 0, ntopped = 0;
};

// The whole frame step written out directly in 64-bit integers, with the variance of a
// counting detector, max(level, 1).
Ref referenceUpdate(std::vector<uint32_t> bg, const std::vector<uint32_t>& f, int nrows, int ncols,
                    int scale, int L) {
    const int64_t limit = std::min<int64_t>(0xFFFFFFFFu / scale, 0x7FFFFFFF);
    auto usable = [&](size_t j) { return f[j] <= limit && bg[j] < 0x80000000u; };
    auto accept = [](int64_t v, int64_t b, int64_t o) {
        const int64_t q = b - o, dif = v - q;
        if (dif >= -1 && dif <= 1) return true;
        const int64_t level = q <= 0 ? 0 : (q + 128) / 256;
        return double(dif) * double(dif) <= double(std::max<int64_t>(level, 1)) * 802816.0;
    };
    auto round = [](double x) {
        return int64_t(x >= 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5));
    };
    int64_t sf = 0, sb = 0, n = 0;
    for (size_t j = 0; j < f.size(); j += 7)
        if (usable(j) && int64_t(f[j]) * scale - bg[j] <= 128000) {
            sf += int64_t(f[j]) * scale;
            sb += bg[j];
            ++n;
        }
    const int64_t rough = n ? round(double(sb - sf) / n) : 0;
    sf = sb = n = 0;
    for (int y = 0; y < nrows; y += 2)
        for (int x = 0; x < ncols; x += 2) {
            const size_t j = size_t(y) * ncols + x;
            if (usable(j) && accept(int64_t(f[j]) * scale, bg[j], rough)) {
                sf += int64_t(f[j]) * scale;
                sb += bg[j];
                ++n;
            }
        }
    Ref r;
    r.offset = n ? float(double(sb - sf) / n) : 0.0f;
    const int64_t o = round(r.offset);
    for (size_t j = 0; j < f.size(); ++j) {
        if (!usable(j)) continue;
        const int64_t v = int64_t(f[j]) * scale, b = bg[j];
        if (!accept(v, b, o)) continue;
        const int64_t g = v + o;
        if (g < 0 || g > 0x7FFFFFFF) continue;
        ++r.nupd;
        const int64_t S = b * ((1 << L) - 1) + g + (1 << L) / 2;
        if (S > 0x7FFFFFFF) {
            bg[j] = 0x7FFFFFFF;
            ++r.ntopped;
        } else {
            bg[j] = uint32_t(S >> L);
        }
    }
    r.bg = bg;
    return r;
}

TEST_F(Bgf, FrameStepMatchesPlainIntegersAtAnyThreadCount) {
    const int nrows = 61, ncols = 53;
    std::vector<uint32_t> b = smoothBackground(nrows, ncols);
    std::vector<uint32_t> f(b.size());
    std::vector<size_t> topping;
    std::mt19937 gen(12345);
    auto rnd = [&](int m) { return std::uniform_int_distribution<int>(0, m - 1)(gen); };
    for (size_t j = 0; j < f.size(); ++j) {
        f[j] = b[j] / 256 + 40 + rnd(61) - 30;       // frame 40 counts above
        if (rnd(20) == 0) f[j] += 2000 + rnd(3000);  // 5 % spot pixels
        if (rnd(97) == 0) f[j] = 0xFFFFFFFFu;        // excluded
        if (rnd(89) == 0) b[j] |= 0x80000000u;       // inactive
        if (rnd(211) == 0) {
            b[j] = 0x7FF00000u;  // about to top
            topping.push_back(j);
        }
    }
    struct Case {
        float scale;
        int iscale, L;
    };
    for (const Case& c : {Case{1.0f, 256, 4}, Case{1.3f, 333, 2}, Case{0.75f, 192, 8}}) {
        std::vector<uint32_t> fc = f, bc = b;
        for (size_t j : topping) fc[j] = 0x7FF00000u / c.iscale;
        // Sampled pixels of the rough offset on both sides of its bound, frame over background
        // by 128000 scaled counts (taken) or one more (left out), and the largest frame value
        // the scale allows with one past it: forty of them move the rough offset far enough
        // to change what the global offset accepts.
        const uint32_t top = 0xFFFFFFFFu / static_cast<uint32_t>(c.iscale);
        for (size_t k = 0; k < 40; ++k) {
            const size_t j = 7 * (11 * k + 3);
            fc[j] = k % 4 < 2 ? 1000u : top + static_cast<uint32_t>(k % 2);
            const int64_t v = int64_t{fc[j]} * c.iscale;
            bc[j] = static_cast<uint32_t>(std::min<int64_t>(
                k % 4 < 2 ? v - 128000 - static_cast<int64_t>(k % 2) : v / 2, 0x7FFFFFFF));
        }
        const Ref want = referenceUpdate(bc, fc, nrows, ncols, c.iscale, c.L);
        ASSERT_GT(want.ntopped, 0) << c.scale;
        // the threads' slices even, then of any length, as their speeds make them
        const std::pair<int, std::vector<double>> splits[] = {
            {1, {}}, {2, {}}, {7, {}}, {7, {1, 5, 2, 9, 1, 3, 7}}, {3, {0, 1, 0}}};
        for (const auto& [threads, shares] : splits) {
            ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
            bgfSetRowShares(shares);
            Frame* bg = setBackground(nrows, ncols, bc, c.L);
            const Frame fr = makeFrame(nrows, ncols, fc);
            FrqOffset o;
            int nupd = 0;
            const int ntop = bgfUpdate(false, &fr, 2.0f, 0.5f, c.scale, &nupd, &o);
            EXPECT_EQ(o.getOffset(), want.offset) << threads;
            EXPECT_EQ(nupd, want.nupd) << threads;
            EXPECT_EQ(ntop, want.ntopped) << threads;
            EXPECT_EQ(pixels(*bg), want.bg) << "scale " << c.scale << " threads " << threads;
        }
        bgfSetRowShares({});
    }
}

// The update and the global offset's sums of whole rows against the plain integers, for
// pixels at the edges of what the loops decide in 32 bits: scaled values and backgrounds
// about 2^30, offsets about 2^28, levels about the end of the variance table, every length.
TEST_F(Bgf, RowsMatchPlainIntegersAtTheEdgesOfNarrowPixels) {
    const int nrows = 23, ncols = 97;  // spans of the loops cross rows
    const int64_t kTableEnd = 32768 * 256 - 128;
    auto accept = [](int64_t v, int64_t b, int64_t o) {
        const int64_t q = b - o, dif = v - q;
        if (dif >= -1 && dif <= 1) return true;
        const int64_t level = q <= 0 ? 0 : (q + 128) / 256;
        return double(dif) * double(dif) <= double(std::max<int64_t>(level, 1)) * 802816.0;
    };
    std::mt19937 gen(777);
    auto rnd = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(gen);
    };
    struct Case {
        int scale, ioff, L;
    };
    const Case kCases[] = {
        {256, 0, 4},          {256, -5000, 0},          {333, 1 << 28, 8}, {256, (1 << 28) + 1, 4},
        {192, -(1 << 28), 2}, {256, -(1 << 28) - 1, 4}, {1, 3000, 1},      {1 << 20, 77, 4}};
    for (const Case& c : kCases) {
        const int64_t limit = std::min<int64_t>(0xFFFFFFFFu / c.scale, 0x7FFFFFFF);
        std::vector<uint32_t> b(nrows * ncols), f(b.size());
        for (size_t j = 0; j < b.size(); ++j) {
            int64_t bj = 0;
            switch (rnd(0, 4)) {
                case 0:
                    bj = (int64_t(1) << 30) + rnd(-300, 300);
                    break;
                case 1:
                    bj = kTableEnd + c.ioff + rnd(-300, 300);
                    break;
                case 2:
                    bj = rnd(0, 2000) * 256 + rnd(0, 255);
                    break;
                case 3:
                    bj = rnd(0, 0x7FFFFFFF);
                    break;
                default:
                    bj = 0x80000000u | rnd(0, 100000);
                    break;
            }
            b[j] = uint32_t(std::clamp<int64_t>(bj, 0, 0xFFFFFFFF));
            int64_t fj = std::max<int64_t>(0, (int64_t(b[j] & 0x7FFFFFFFu) - c.ioff) / c.scale);
            switch (rnd(0, 3)) {
                case 0:
                    fj += rnd(-3, 3);
                    break;
                case 1:
                    fj = (int64_t(1) << 30) / c.scale + rnd(-2, 2);
                    break;
                case 2:
                    fj += rnd(-400, 400);
                    break;
                default:
                    fj = rnd(0, 1) ? 0xFFFFFFFF : limit + rnd(0, 1);
                    break;
            }
            f[j] = uint32_t(std::clamp<int64_t>(fj, 0, 0xFFFFFFFF));
        }
        // the plain integers
        std::vector<uint32_t> want = b;
        int wantUpd = 0, wantTop = 0, wantN = 0;
        int64_t wantSf = 0, wantSb = 0;
        for (size_t j = 0; j < b.size(); ++j) {
            if (f[j] > limit || b[j] >= 0x80000000u) continue;
            const int64_t v = int64_t(f[j]) * c.scale;
            if ((j / ncols) % 2 == 0 && (j % ncols) % 2 == 0 && accept(v, b[j], c.ioff)) {
                wantSf += v;
                wantSb += b[j];
                ++wantN;
            }
            if (!accept(v, b[j], c.ioff)) continue;
            const int64_t g = v + c.ioff;
            if (g < 0 || g > 0x7FFFFFFF) continue;
            ++wantUpd;
            const int64_t S = int64_t(b[j]) * ((1 << c.L) - 1) + g + (1 << c.L) / 2;
            want[j] = S > 0x7FFFFFFF ? 0x7FFFFFFFu : uint32_t(S >> c.L);
            wantTop += S > 0x7FFFFFFF;
        }
        const std::string what = "scale " + std::to_string(c.scale) + " offset " +
                                 std::to_string(c.ioff) + " L " + std::to_string(c.L);
        Frame* bg = setBackground(nrows, ncols, b, c.L);
        const Frame fr = makeFrame(nrows, ncols, f);
        int noff = 0;
        int64_t sf = 0, sb = 0;
        bgfComputeOffsetRows(&fr, 0, nrows, c.scale, 0xFFFFFFFFu / c.scale, c.ioff, &noff, &sf,
                             &sb);
        EXPECT_EQ(noff, wantN) << what;
        EXPECT_EQ(sf, wantSf) << what;
        EXPECT_EQ(sb, wantSb) << what;
        int nupd = 0;
        const int ntop =
            bgfUpdateRows(&fr, 0, nrows, c.scale, 0xFFFFFFFFu / c.scale, c.ioff, &nupd);
        EXPECT_EQ(nupd, wantUpd) << what;
        EXPECT_EQ(ntop, wantTop) << what;
        EXPECT_EQ(pixels(*bg), want) << what;
        EXPECT_GT(wantUpd, 0) << what;
    }
}

TEST_F(Bgf, UnusableFrameScaleIsABackgroundError) {
    setBackground(1, 1, {256000});
    const Frame f = makeFrame(1, 1, {1000});
    FrqOffset o;
    int nupd = 0;
    std::string msg;
    // 1/1024 of a count rounds to no fixed-point scale
    EXPECT_EQ(errCode([&] { bgfUpdate(false, &f, 1, 1, 1.0f / 1024, &nupd, &o); }, &msg),
              kBgfCode | 9);
    EXPECT_NE(msg.find("0.000976562"), std::string::npos) << msg;
    float off = 0;
    EXPECT_EQ(errCode([&] { bgfComputeIndividualOffset(&f, 0.001f, 0, 0, 0, 0, 0, 0, 0, &off); }),
              kBgfCode | 9);
    // 1/512 rounds to 1 and works
    EXPECT_EQ(errCode([&] { bgfUpdate(false, &f, 1, 1, 1.0f / 512, &nupd, &o); }), 0);
    // no background, or one of another size
    const Frame g = makeFrame(2, 1, {1000, 1000});
    EXPECT_EQ(errCode([&] { bgfUpdate(false, &g, 1, 1, 1, &nupd, &o); }), kBgfCode | 10);
    bgfTerm();
    EXPECT_EQ(bgfFrame()->frame(), nullptr);
    EXPECT_EQ(errCode([&] { bgfComputeGlobalOffset(&f, 1, 0); }), kBgfCode | 10);
}

// ---- variance scale ----

TEST_F(Bgf, VarianceScaleOfTheRunningAverage) {
    struct Case {
        int n, m;
        float frac, want;  // closed form evaluated separately
    };
    const Case kCases[] = {{16, 1, 1.0f, 1.0f / 31},    {16, 2, 1.0f, 0.0625f},
                           {16, 1, 0.5f, 0.0540590f},   {4, 3, 0.75f, 0.452381f},
                           {256, 4, 0.9f, 0.00861057f}, {1, 5, 0.2f, 1.0f}};
    for (const Case& c : kCases) {
        EXPECT_NEAR(bgfSetVarScale(c.n, c.m, c.frac), c.want, 2e-6f * c.want) << c.n << c.m;
        EXPECT_EQ(bgfFrame()->varscale(), bgfSetVarScale(c.n, c.m, c.frac));
    }
    bgfFrame()->setVarScale(7.0f);
    EXPECT_EQ(bgfSetVarScale(0, 2, 1.0f), 1.0f);
    EXPECT_EQ(bgfSetVarScale(16, 0, 1.0f), 1.0f);
    EXPECT_EQ(bgfFrame()->varscale(), 7.0f);
}

TEST_F(Bgf, FrameStepSetsVarianceScaleFromSpotSpanAndUpdatedFraction) {
    // every pixel of the frame is accepted: the first step after a new background gives the
    // updated fraction 1
    struct Case {
        float zsize, widnom, want;
    };
    const Case kCases[] = {
        {1.4f, 1.0f, 1.0f / 31}, {1.5f, -1.0f, 0.0625f}, {0.2f, 0.5f, 1.0f / 31}};
    for (const Case& c : kCases) {
        setBackground(4, 4, std::vector<uint32_t>(16, 256000));
        const Frame f = makeFrame(4, 4, std::vector<uint32_t>(16, 1000));
        FrqOffset o;
        int nupd = 0;
        bgfUpdate(false, &f, c.zsize, c.widnom, 1.0f, &nupd, &o);
        EXPECT_NEAR(bgfFrame()->varscale(), c.want, 1e-7f) << c.zsize << "/" << c.widnom;
    }
    // widnom 0 keeps the scale
    bgfFrame()->setVarScale(3.0f);
    setBackground(4, 4, std::vector<uint32_t>(16, 256000));
    FrqOffset o;
    int nupd = 0;
    const Frame all = makeFrame(4, 4, std::vector<uint32_t>(16, 1000));
    bgfUpdate(false, &all, 1.0f, 0.0f, 1.0f, &nupd, &o);
    EXPECT_EQ(bgfFrame()->varscale(), 3.0f);
    // then half the pixels excluded: the fraction becomes (0.5 + 15 * 1) / 16
    std::vector<uint32_t> half(16, 1000);
    for (int j = 0; j < 8; ++j) half[j] = 0xFFFFFFFFu;
    const Frame h = makeFrame(4, 4, half);
    bgfUpdate(false, &h, 1.0f, 1.0f, 1.0f, &nupd, &o);
    EXPECT_EQ(nupd, 8);
    EXPECT_NEAR(bgfFrame()->varscale(), 0.0333160f, 1e-7f);
}

TEST_F(Bgf, LengthIsHeldToOneTo256Frames) {
    const struct { int set, want; } kCases[] = {{-3, 0}, {0, 0}, {4, 4}, {8, 8}, {12, 8}};
    for (const auto& c : kCases) {
        bgfFrame()->setLog2Length(c.set);
        EXPECT_EQ(bgfFrame()->log2Length(), c.want);
        EXPECT_EQ(bgfFrame()->length(), 1 << c.want);
    }
}

// ---- mask filters ----

using Mask = xrayc::XCFrame<unsigned char>;

Mask makeMask(int nrows, int ncols, const std::vector<unsigned char>& px) {
    Mask m("M", nrows, ncols);
    std::copy(px.begin(), px.end(), m.data());
    return m;
}

std::vector<unsigned char> maskPixels(const Mask& m) {
    return std::vector<unsigned char>(m.data(), m.data() + m.nEl());
}

xrayc::XCVector<unsigned char> copyOf(const Mask& m) {
    xrayc::XCVector<unsigned char> t(m.nEl(), 0);
    std::copy(m.data(), m.data() + m.nEl(), t.data());
    return t;
}

// Blobs of active pixels with holes: a mask a filter has work to do on.
std::vector<unsigned char> blobs(int nrows, int ncols, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(static_cast<size_t>(nrows) * ncols, 0);
    std::uniform_int_distribution<int> ry(0, nrows - 1), rx(0, ncols - 1), rr(2, 9);
    for (int b = 0; b < 12; ++b) {
        const int cy = ry(gen), cx = rx(gen), r = rr(gen);
        for (int y = 0; y < nrows; ++y)
            for (int x = 0; x < ncols; ++x)
                if ((y - cy) * (y - cy) + (x - cx) * (x - cx) <= r * r) v[y * ncols + x] = 200;
    }
    std::bernoulli_distribution flip(0.08);
    for (auto& p : v)
        if (flip(gen)) p = p ? 0 : 1;
    return v;
}

// The majority rule counted directly over each square.
std::vector<unsigned char> majorityByDefinition(const std::vector<unsigned char>& in, int nrows,
                                                int ncols, int h) {
    std::vector<unsigned char> out = in;
    const int m = 2 * h + 1, T = (m * m + 1) / 2;
    for (int y = h; y < nrows - h; ++y)
        for (int x = h; x < ncols - h; ++x) {
            int n = 0;
            for (int dy = -h; dy <= h; ++dy)
                for (int dx = -h; dx <= h; ++dx) n += in[(y + dy) * ncols + x + dx] != 0;
            out[y * ncols + x] = n > T ? 127 : 0;
        }
    return out;
}

// The erosion counted directly over each disc, border rules included, then the border.
std::vector<unsigned char> erosionByDefinition(const std::vector<unsigned char>& in, int nrows,
                                               int ncols, int n) {
    std::vector<unsigned char> out = in;
    auto chord = [&](int k) { return int(std::sqrt(double(n * n - k * k))); };
    for (int y = 0; y < nrows; ++y)
        for (int x = 0; x < ncols; ++x) {
            const bool border = y == 0 || x == 0 || y == nrows - 1 || x == ncols - 1;
            if (in[y * ncols + x] != 0 && !border) continue;
            int act = 0, out_ = 0;
            for (int k = -n; k <= n; ++k)
                for (int dx = -chord(k); dx <= chord(k); ++dx) {
                    const int yy = y + k, xx = x + dx;
                    if (yy <= 0 || yy >= nrows - 1 || xx <= 0 || xx >= ncols - 1 ||
                        in[yy * ncols + xx] == 0)
                        ++out_;
                    else
                        ++act;
                }
            if (act > 0 && act < out_)
                for (int k = -n; k <= n; ++k)
                    for (int dx = -chord(k); dx <= chord(k); ++dx) {
                        const int yy = y + k, xx = x + dx;
                        if (yy >= 0 && yy < nrows && xx >= 0 && xx < ncols)
                            out[yy * ncols + xx] = 0;
                    }
        }
    for (int y = 0; y < nrows; ++y)
        for (int x = 0; x < ncols; ++x)
            if (y < n || y >= nrows - n || x < n || x >= ncols - n) out[y * ncols + x] = 0;
    return out;
}

TEST_F(Bgf, MajorityFilterNeedsMoreThanHalfTheSquare) {
    // 5 x 5, half-width 1: the centre's square
    struct Case {
        const char* what;
        std::vector<int> active;  // indices active around the centre (12)
        unsigned char want;
    };
    const Case kCases[] = {
        {"lone active pixel", {12}, 0},
        {"5 of 9", {6, 7, 8, 11, 12}, 0},
        {"6 of 9", {6, 7, 8, 11, 12, 13}, 127},
        {"lone inactive pixel", {6, 7, 8, 11, 13, 16, 17, 18}, 127},
    };
    for (const Case& c : kCases) {
        std::vector<unsigned char> px(25, 0);
        for (int j : c.active) px[j] = 9;
        Mask m = makeMask(5, 5, px);
        const auto t = copyOf(m);
        bgfMedFilterMaskAllCols(&m, t, 1);
        EXPECT_EQ(m.data()[12], c.want) << c.what;
        // the one-pixel edge band keeps its values
        for (int j : {0, 4, 5, 9, 20, 24}) EXPECT_EQ(m.data()[j], px[j]) << c.what;
    }
}

TEST_F(Bgf, MajorityFilterMatchesDirectCountsAtAnyThreadCount) {
    const int nrows = 37, ncols = 43;
    const std::vector<unsigned char> in = blobs(nrows, ncols, 5);
    for (int h : {1, 2, 3, 10}) {
        const std::vector<unsigned char> want = majorityByDefinition(in, nrows, ncols, h);
        for (int threads : {1, 2, 7}) {
            ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
            Mask m = makeMask(nrows, ncols, in);
            const auto t = copyOf(m);
            bgfMedFilterMaskAllCols(&m, t, h);
            EXPECT_EQ(maskPixels(m), want) << "h=" << h << " threads=" << threads;
        }
    }
}

TEST_F(Bgf, ErosionMatchesDirectCountsAtAnyThreadCount) {
    const int nrows = 61, ncols = 47;
    const std::vector<unsigned char> in = blobs(nrows, ncols, 9);
    for (int n : {1, 2, 5, 15}) {
        const std::vector<unsigned char> want = erosionByDefinition(in, nrows, ncols, n);
        for (int threads : {1, 2, 7}) {
            ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
            Mask m = makeMask(nrows, ncols, in);
            xrayc::XCVector<unsigned char> work;
            bgfShrinkActiveMask(&m, nrows, ncols, n, &work);
            EXPECT_EQ(maskPixels(m), want) << "n=" << n << " threads=" << threads;
        }
    }
}

TEST_F(Bgf, ErosionRadiusAndBorderRules) {
    const int nrows = 40, ncols = 36;
    const std::vector<unsigned char> all(nrows * ncols, 127);
    // below 1 only the outermost border goes, the last column included
    for (int ns : {0, -3}) {
        Mask m = makeMask(nrows, ncols, all);
        xrayc::XCVector<unsigned char> work;
        bgfShrinkActiveMask(&m, nrows, ncols, ns, &work);
        for (int y = 0; y < nrows; ++y)
            for (int x = 0; x < ncols; ++x) {
                const bool border = y == 0 || x == 0 || y == nrows - 1 || x == ncols - 1;
                ASSERT_EQ(m.data()[y * ncols + x], border ? 0 : 127) << y << "," << x;
            }
    }
    // 20 acts as 15, with a 15-pixel border
    const std::vector<unsigned char> in = blobs(nrows, ncols, 3);
    Mask a = makeMask(nrows, ncols, in), b = makeMask(nrows, ncols, in);
    xrayc::XCVector<unsigned char> work;
    bgfShrinkActiveMask(&a, nrows, ncols, 20, &work);
    bgfShrinkActiveMask(&b, nrows, ncols, 15, &work);
    EXPECT_EQ(maskPixels(a), maskPixels(b));
    EXPECT_EQ(maskPixels(a), erosionByDefinition(in, nrows, ncols, 15));

    // radius 1 is a plus. Row 3 of a 7 x 7 active field alone: the inactive (3,3) with (2,3)
    // and (4,3) inactive has 2 active of 5 and clears its plus, not the diagonals; with (2,3)
    // active it has 3 of 5 and clears nothing. The border pixels (3,0) and (3,6) see one active
    // pixel of five and clear their pluses in both cases.
    const xrayc::XCVector<int> plus(3, -1, 0, 1, 0);
    struct Case {
        std::vector<int> inactive;  // row * 7 + column
        std::vector<int> cleared;
    };
    const std::vector<int> borders = {14, 21, 28, 22, 20, 27, 34, 26};
    const Case kCases[] = {{{17, 24, 31}, {17, 23, 24, 25, 31}}, {{24, 31}, {}}};
    for (const Case& c : kCases) {
        std::vector<unsigned char> px(7 * 7, 50);
        for (int j : c.inactive) px[j] = 0;
        Mask m = makeMask(7, 7, px);
        const auto t = copyOf(m);
        bgfShrinkMaskRows(&m, t, plus, 3, 4, 1);
        std::vector<unsigned char> want = px;
        for (int j : c.cleared) want[j] = 0;
        for (int j : borders) want[j] = 0;
        EXPECT_EQ(maskPixels(m), want) << c.inactive.size();
    }
    // nothing active near an inactive pixel: nothing to clear
    Mask none = makeMask(7, 7, std::vector<unsigned char>(49, 0));
    const auto t0 = copyOf(none);
    bgfShrinkMaskRows(&none, t0, plus, 0, 7, 1);
    EXPECT_EQ(maskPixels(none), std::vector<unsigned char>(49, 0));
}

// ---- geometry of a flat detector facing the beam ----

const double kIdent[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
const double kNo6[6] = {0, 0, 0, 0, 0, 0};
const double kNo4[4] = {0, 0, 0, 0};
const double kNo3[3] = {0, 0, 0};

// The beam at (cx, cy), d pixels from the crystal: 2-theta = atan(r / d).
Orientation flatDetector(double cx, double cy, double d, int nrows, int ncols,
                         double wave = 0.71073) {
    const double beam[2] = {cx, cy};
    coordSetLinear(true);
    coordSetUnwarpedBeamCenter(float(cx), float(cy));
    coordSetFrameSize(nrows, ncols);
    return Orientation(kIdent, d, wave, wave, wave, 2.0, beam, kNo6, kNo4, kNo3);
}

double twoThetaOf(double x, double y, double cx, double cy, double d) {
    return std::atan(std::hypot(x - cx, y - cy) / d) * 180.0 / M_PI;
}

TEST_F(Bgf, ResolutionLimitFlagsPixelsBeyondItsAngle) {
    // 70 columns: two whole 32-pixel segments and a partial one
    const int nrows = 40, ncols = 70;
    const double cx = 10.5, cy = 12.25, d = 40;
    const Orientation ori = flatDetector(cx, cy, d, nrows, ncols, 1.5);
    std::vector<uint32_t> px(nrows * ncols, 256000);
    px[3] |= 0x80000000u;
    px[30 * ncols + 65] = 0x80000123u;  // far out, already flagged
    const double res = 2.0;             // 2-theta limit 2 asin(0.375)
    const double lim = 2 * std::asin(1.5 / (2 * res)) * 180 / M_PI;
    std::vector<uint32_t> first;
    for (int threads : {1, 2, 7}) {
        SCOPED_TRACE(threads);
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
        Frame* bg = setBackground(nrows, ncols, px);
        const int n = bgfMaskResolution(ori, 0.0f, float(res));
        int inside = 0;
        for (int y = 0; y < nrows; ++y)
            for (int x = 0; x < ncols; ++x) {
                const size_t j = size_t(y) * ncols + x;
                const uint32_t v = bg->data()[j];
                if (px[j] & 0x80000000u) {
                    EXPECT_EQ(v, px[j]);
                    continue;
                }
                // the angle of the 32-column grid (the last segment closed past the edge at
                // 96), linear in between
                const int s0 = x / 32 * 32;
                const double G = twoThetaOf(s0, y, cx, cy, d),
                             H = twoThetaOf(s0 + 32, y, cx, cy, d);
                const double tt = G + (x - s0) * (H - G) / 32;
                if (std::fabs(tt - lim) < 1e-3) {
                    inside += v != 0xFFFFFFFFu;
                    continue;
                }
                EXPECT_EQ(v, tt > lim ? 0xFFFFFFFFu : 256000u) << y << "," << x;
                inside += tt <= lim;
            }
        EXPECT_EQ(n, inside);
        EXPECT_GT(n, 100);
        EXPECT_LT(n, nrows * ncols - 100);
        // bit for bit the same flags whatever the thread count
        if (first.empty())
            first = pixels(*bg);
        else
            EXPECT_EQ(pixels(*bg), first);
    }
    ASSERT_NO_FATAL_FAILURE(usePoolThreads(1));

    // shorter than half the wavelength: nothing flagged, the unflagged pixels counted
    setBackground(nrows, ncols, px);
    EXPECT_EQ(bgfMaskResolution(ori, 0.0f, 0.7f), nrows * ncols - 2);
    EXPECT_EQ(pixels(*bgfFrame()->frame()), px);
}

TEST_F(Bgf, SinThetaFrameFollowsTheGeometry) {
    // 1100 x 1030: blocks of 2 rows and 2 columns, the last ones partial
    const int nrows = 1100, ncols = 1030;
    const double cx = 300.5, cy = 700.25, d = 800;
    const Orientation ori = flatDetector(cx, cy, d, nrows, ncols);
    xrayc::XCFrame<unsigned short> st("ST", nrows, ncols);
    int istmax = -1;
    bgfMakeSinThetaFrame(nrows, ncols, ori, 0.0f, &istmax, &st);
    // the same frame and maximum whatever the thread count
    for (int threads : {2, 7}) {
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
        xrayc::XCFrame<unsigned short> again("ST", nrows, ncols);
        int m = -1;
        bgfMakeSinThetaFrame(nrows, ncols, ori, 0.0f, &m, &again);
        EXPECT_EQ(m, istmax) << threads;
        EXPECT_EQ(std::memcmp(again.data(), st.data(), sizeof(unsigned short) * nrows * ncols), 0)
            << threads;
    }
    ASSERT_NO_FATAL_FAILURE(usePoolThreads(1));
    int mx = 0;
    double worst = 0;
    for (int y = 0; y < nrows; ++y)
        for (int x = 0; x < ncols; ++x) {
            const double want = 16384 * std::sin(twoThetaOf(x, y, cx, cy, d) * M_PI / 360);
            const int got = st.data()[size_t(y) * ncols + x];
            // the function is a cone at the beam: interpolation across its tip errs by up to
            // its slope (10.24 per pixel) times the step
            const double err = std::fabs(got - want);
            if (std::hypot(x - cx, y - cy) < 20)
                EXPECT_LT(err, 2 * 10.24) << y << "," << x;
            else
                worst = std::max(worst, err);
            mx = std::max(mx, got);
        }
    // elsewhere linear interpolation over two pixels, then rounding
    EXPECT_LT(worst, 1.0);
    EXPECT_EQ(istmax, mx);
}

TEST_F(Bgf, ThresholdCurveFromUpperMediansSmoothedAndScaled) {
    // istmax 64: a pixel of sine-theta s lies in bin s - 1
    struct Px {
        int st;
        uint32_t v;
    };
    const std::vector<Px> kPx = {{1, 100},  {1, 300}, {1, 200}, {1, 400},  // bin 0: 300
                                 {2, 50},                                  // bin 1: 50
                                 {3, 10},   {3, 30},  {3, 20},             // bin 2: 20
                                 {11, 1000}};                              // bin 10
    const int n = int(kPx.size());
    Frame bg = makeFrame(1, n, {});
    xrayc::XCFrame<unsigned short> st("ST", 1, n);
    for (int j = 0; j < n; ++j) bg.data()[j] = kPx[j].v, st.data()[j] = kPx[j].st;
    // smoothed: 650/3, 105, 30, 20, -, ..., 1000 (9..11), - ...; gaps take entry 11
    std::vector<float> smooth(64, 1000.0f);
    smooth[0] = 650.0f / 3, smooth[1] = 105, smooth[2] = 30, smooth[3] = 20;
    struct Case {
        float thresh;
        bool le;
        int ibias;
        float offset;  // min(max(20 - unit, 0), ibias * unit)
    };
    const Case kCases[] = {
        {1.0f, false, 0, 0}, {0.5f, false, 3, 0}, {0.5f, true, 5, 5}, {2.0f, true, 100, 19}};
    for (const Case& c : kCases) {
        xrayc::XCVector<float> curve(64, 0);
        bgfMakeThresholdCurve(&bg, 1, n, c.ibias, 64, &st, c.thresh, false, c.le, &curve);
        for (int i = 0; i < 64; ++i)
            EXPECT_NEAR(curve(i), c.offset + c.thresh * (smooth[i] - c.offset), 1e-3)
                << "bin " << i << " thresh " << c.thresh;
    }

    // inside the inscribed circle only: 5 x 5 with the corners outside
    Frame sq = makeFrame(5, 5, std::vector<uint32_t>(25, 100));
    for (int j : {1, 2, 3, 5, 9, 10, 14, 15, 19, 21}) sq.data()[j] = 50;  // 10 inside
    for (int j : {0, 4, 20, 24}) sq.data()[j] = 0;
    xrayc::XCFrame<unsigned short> st1("ST", 5, 5);
    std::fill(st1.data(), st1.data() + 25, 1);
    for (bool circ : {true, false}) {
        xrayc::XCVector<float> curve(64, 0);
        bgfMakeThresholdCurve(&sq, 5, 5, 0, 64, &st1, 1.0f, circ, false, &curve);
        // one filled bin: every entry takes its median, upper of 21 or of 25 values
        for (int i = 0; i < 64; ++i) EXPECT_EQ(curve(i), circ ? 100.0f : 50.0f) << i;
    }
    // no pixel in the circle of a 1 x 4 frame (radius 0, centre between pixels): every entry
    // stays at -1 before the scaling (offset 0)
    Frame line = makeFrame(1, 4, {7, 7, 7, 7});
    xrayc::XCFrame<unsigned short> st4("ST", 1, 4);
    std::fill(st4.data(), st4.data() + 4, 1);
    xrayc::XCVector<float> curve(64, 0);
    bgfMakeThresholdCurve(&line, 1, 4, 0, 64, &st4, 0.5f, true, false, &curve);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(curve(i), -0.5f) << i;
}

// A frame of many rows, cut into slices of rows at 1, 3 and 8 computing threads: each bin's
// upper median is that of its values sorted, whichever slices they came from.
TEST_F(Bgf, ThresholdCurveIsTheSameFromSlicesOfRows) {
    // bins of about the same size, and bins of one value beside two holding nearly all
    for (const bool skewed : {false, true}) {
        SCOPED_TRACE(skewed);
        const int nrows = 45, ncols = 37;
        Frame bg = makeFrame(nrows, ncols, {});
        xrayc::XCFrame<unsigned short> st("ST", nrows, ncols);
        std::mt19937 rng(3);
        std::vector<std::vector<uint32_t>> inBin(64);
        for (int j = 0; j < nrows * ncols; ++j) {
            int s = 1 + static_cast<int>(rng() % 64);  // istmax 64: bin s - 1
            if (skewed) s = j < 64 ? j + 1 : (j % 3 == 0 ? 6 : 41);
            bg.data()[j] = 1000 + rng() % 5000;
            st.data()[j] = static_cast<unsigned short>(s);
            inBin[s - 1].push_back(bg.data()[j]);
        }
        std::vector<double> med(64);
        for (int k = 0; k < 64; ++k) {
            ASSERT_FALSE(inBin[k].empty());
            std::sort(inBin[k].begin(), inBin[k].end());
            med[k] = inBin[k][inBin[k].size() / 2];
        }
        // every bin filled: a 1-2-1 smoothing inside, 2-1 at the ends
        std::vector<double> want(64);
        want[0] = (2 * med[0] + med[1]) / 3;
        want[63] = (2 * med[63] + med[62]) / 3;
        for (int k = 1; k < 63; ++k) want[k] = 0.25 * med[k - 1] + 0.5 * med[k] + 0.25 * med[k + 1];
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
            xrayc::XCVector<float> curve(64, 0);
            bgfMakeThresholdCurve(&bg, nrows, ncols, 0, 64, &st, 1.0f, false, false, &curve);
            for (int k = 0; k < 64; ++k)
                EXPECT_FLOAT_EQ(curve(k), static_cast<float>(want[k])) << k;
        }
        xrayc::thrTerminateGlobalThreadPool();
    }
}

TEST_F(Bgf, ThresholdCurveReadsBetweenBinCentres) {
    const xrayc::XCVector<float> curve(4, 0, 10.0f, 20.0f, 30.0f, 40.0f);
    struct Case {
        int ist, istmax;
        float want;
    };
    // bin position 4 (ist - 1) / istmax, held to 0..3, read between bin centres
    const Case kCases[] = {{1, 100, 5.0f},   {0, 100, 5.0f},    {51, 100, 25.0f}, {26, 100, 15.0f},
                           {39, 100, 20.2f}, {100, 100, 35.0f}, {500, 100, 35.0f}};
    for (const Case& c : kCases)
        EXPECT_NEAR(bgfGetThreshold(c.ist, c.istmax, curve), c.want, 1e-5f) << c.ist;
    const xrayc::XCVector<float> one(1, 0, 7.0f);
    EXPECT_EQ(bgfGetThreshold(50, 100, one), 7.0f);
}

// ---- new active-pixel mask ----

// A background frame of the given pixels and header items.
std::unique_ptr<Frame> bgImage(int nrows, int ncols, const std::function<uint32_t(int, int)>& px,
                               const char* dettype = "CCD 56 0.8 0", int format = 100) {
    auto f = std::make_unique<Frame>("BG", nrows, ncols);
    for (int y = 0; y < nrows; ++y)
        for (int x = 0; x < ncols; ++x) f->data()[y * ncols + x] = px(y, x);
    f->header().put(xrayc::hdrDETTYPE, std::string(dettype));
    f->header().put(xrayc::hdrFORMAT, format);
    f->header().put(xrayc::hdrNEXP, 1);
    return f;
}

void setMosaic(int xm, int ym) {
    zentPoolSetInt("CONFIGURE", "/XMOSAIC", xm, false);
    zentPoolSetInt("CONFIGURE", "/YMOSAIC", ym, false);
}

class BgfNewMask : public Bgf {
  protected:
    void SetUp() override {
        Bgf::SetUp();
        if (!zentPoolFindCmd("CONFIGURE")) zentPoolInit();
        setMosaic(1, 1);
    }
};

TEST_F(BgfNewMask, WithoutThresholdOnlyCircleBorderSeamsAndApertureAreInactive) {
    const int nrows = 40, ncols = 48;
    const Orientation ori = flatDetector(20, 24, 500, nrows, ncols);
    struct Case {
        const char* what;
        float thresh;
        const char* dettype;
        int xm, ym, imed, ishrink;
        bool aperture;
    };
    const Case kCases[] = {
        {"mosaic seams", 0.0f, "CCD 56 0.8 0", 2, 3, 0, 2, true},
        {"no seams below 0", -1.0f, "CCD 56 0.8 0", 2, 3, 0, 2, false},
        {"cross of the four-tile detector", 0.0f, "ccd-dvn-arr 56 0.8 0", 2, 1, 4, 1, false},
        {"counts held to 1..8", 0.0f, "CCD 56 0.8 0", 8, 0, 15, 0, false},
        {"inscribed circle", -0.5f, "CCD 56 0.8 1", 1, 1, 0, 0, false},
    };
    for (const Case& c : kCases) {
        setMosaic(c.xm, c.ym);
        auto bg = bgImage(
            nrows, ncols, [](int, int) { return 25600u; }, c.dettype);
        Frame xa = makeFrame(nrows, ncols, std::vector<uint32_t>(nrows * ncols, 1));
        for (int y = 10; y < 15; ++y)
            for (int x = 30; x < 35; ++x) xa.data()[y * ncols + x] = 0;
        Mask m("M", nrows, ncols);
        bool circ = false;
        bgfMakeNewMask(bg.get(), c.aperture ? &xa : nullptr, false, nrows, ncols, ori, 0.0f,
                       c.thresh, c.imed, c.ishrink, &m, &circ);
        const bool circular = std::string(c.dettype).back() == '1';
        EXPECT_EQ(circ, circular) << c.what;

        std::vector<unsigned char> want(nrows * ncols, 127);
        const float R = (nrows - 1) / 2.0f, C = (ncols - 1) / 2.0f;
        for (int y = 0; y < nrows; ++y)
            for (int x = 0; x < ncols; ++x)
                if (circular && R * R < (x - C) * (x - C) + (y - R) * (y - R))
                    want[y * ncols + x] = 0;
        if (c.ishrink > 0) {
            want = erosionByDefinition(want, nrows, ncols, c.ishrink);
        } else {
            for (int y = 0; y < nrows; ++y)
                for (int x = 0; x < ncols; ++x)
                    if (y == 0 || x == 0 || y == nrows - 1 || x == ncols - 1)
                        want[y * ncols + x] = 0;
        }
        const int h = std::max(1, (c.imed + 1) / 2);
        const int xm = std::clamp(c.xm, 1, 8), ym = std::clamp(c.ym, 1, 8);
        for (int y = 0; y < nrows; ++y)
            for (int x = 0; x < ncols; ++x) {
                bool seam = false;
                if (c.thresh >= 0 && std::string(c.dettype).rfind("ccd-dvn-arr", 0) == 0) {
                    seam = std::abs(y - nrows / 2) <= h || std::abs(x - ncols / 2) <= h;
                } else if (c.thresh >= 0) {
                    for (int k = 1; k < ym; ++k) seam |= std::abs(y - k * nrows / ym) <= h;
                    for (int k = 1; k < xm; ++k) seam |= std::abs(x - k * ncols / xm) <= h;
                }
                if (seam || (c.aperture && xa.data()[y * ncols + x] == 0)) want[y * ncols + x] = 0;
            }
        EXPECT_EQ(maskPixels(m), want) << c.what;
        EXPECT_EQ(m.header().gets(xrayc::hdrTYPE).substr(0, 11), "ACTIVE MASK");
    }
}

TEST_F(BgfNewMask, PixelIsActiveOnlyAboveTheCurve) {
    const int n = 64;
    const Orientation ori = flatDetector(32, 32, 300, n, n);
    auto count = [&](const Mask& m, int y0, int y1, int x0, int x1) {
        int k = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) k += m.data()[y * n + x] != 0;
        return k;
    };
    // a uniform background: the box mean equals the curve, so it stays inactive; just below it
    // every pixel is active (the border apart)
    for (float thresh : {1.0f, 0.999f}) {
        auto bg = bgImage(n, n, [](int, int) { return 25600u; });
        Mask m("M", n, n);
        bool circ;
        bgfMakeNewMask(bg.get(), nullptr, false, n, n, ori, 0.0f, thresh, 0, 0, &m, &circ);
        EXPECT_EQ(count(m, 1, n - 1, 1, n - 1), thresh == 1.0f ? 0 : (n - 2) * (n - 2));
    }
    // a bright 6 x 6 patch (8 x 8 after the box mean) survives majority passes of half-width
    // 3, 2, 1 (imed 0) and not those of 10, 6, 2 (imed 4)
    for (int imed : {0, 4}) {
        auto bg = bgImage(n, n, [](int y, int x) {
            return (y >= 45 && y < 51 && x >= 45 && x < 51) ? 256000u : 25600u;
        });
        Mask m("M", n, n);
        bool circ;
        bgfMakeNewMask(bg.get(), nullptr, false, n, n, ori, 0.0f, 1.0f, imed, 0, &m, &circ);
        EXPECT_EQ(m.data()[48 * n + 48] != 0, imed == 0) << imed;
        if (imed == 4) {
            EXPECT_EQ(count(m, 0, n, 0, n), 0);
        }
    }
}

TEST_F(BgfNewMask, MaskIsTheSameAtAnyThreadCount) {
    // uneven rows, a background sloping across the curve and scattered bright pixels
    const int n = 97;
    const Orientation ori = flatDetector(40.5, 52.25, 300, n, n);
    auto bg = bgImage(n, n, [](int y, int x) {
        return static_cast<uint32_t>(20000 + 90 * x + 40 * y +
                                     ((x * 7 + y * 13) % 17 == 0 ? 90000 : 0));
    });
    std::vector<unsigned char> first;
    for (int threads : {1, 2, 7}) {
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
        Mask m("M", n, n);
        bool circ;
        bgfMakeNewMask(bg.get(), nullptr, false, n, n, ori, 0.0f, 1.0f, 0, 0, &m, &circ);
        const std::vector<unsigned char> got(m.data(), m.data() + n * n);
        if (first.empty()) {
            first = got;
            int active = 0;
            for (unsigned char v : got) active += v != 0;
            EXPECT_GT(active, 0);
            EXPECT_LT(active, n * n);
        } else {
            EXPECT_EQ(got, first) << threads;
        }
    }
    ASSERT_NO_FATAL_FAILURE(usePoolThreads(1));
}

TEST_F(BgfNewMask, SpacingsBeyondTenAngstromAreJudgedAtTenAngstrom) {
    // lambda 0.71073: the 10 Angstrom value is trunc(819.2 lambda) = 582 (in 1/16384 of
    // sin theta), reached 140 pixels from the beam at 2000 pixels. Within 71 pixels
    // (below 291) the background is 100 counts, beyond it 400 counts; with the fraction 0.5
    // the inner pixels face 200 counts, not their own 50.
    const int n = 300;
    const double d = 2000;
    const Orientation ori = flatDetector(150, 150, d, n, n);
    auto bg = bgImage(n, n, [&](int y, int x) {
        const double st = 16384 * std::sin(twoThetaOf(x, y, 150, 150, d) * M_PI / 360);
        return st < 291 ? 25600u : 102400u;
    });
    Mask m("M", n, n);
    bool circ;
    bgfMakeNewMask(bg.get(), nullptr, false, n, n, ori, 0.0f, 0.5f, 0, 0, &m, &circ);
    for (int y = 1; y < n - 1; ++y)
        for (int x = 1; x < n - 1; ++x) {
            const double r = std::hypot(x - 150, y - 150);
            if (r < 60) {
                ASSERT_EQ(m.data()[y * n + x], 0) << y << "," << x;
            }
            if (r > 85) {
                ASSERT_EQ(m.data()[y * n + x], 127) << y << "," << x;
            }
        }
}

TEST_F(BgfNewMask, NoiseFloorOfCountingDetectorsAlsoForLongExposures) {
    // a long exposure of 50 counts with a 20 x 20 patch of 200; fraction 0.1 gives a curve
    // of about 5 to 20 counts, raised to 256 times the read noise for counting detectors
    const int n = 64;
    const Orientation ori = flatDetector(32, 32, 300, n, n);
    struct Case {
        xrayc::FrmDetType type;
        float readnoise;
        bool patch, field;  // active?
    };
    // (the frame library reports no read noise for the wire detector: the default 0.2 of type 3
    // applies, 51.2 counts)
    const Case kCases[] = {{xrayc::FRM_MIRAL, 1.0f, false, false},
                           {xrayc::FRM_MIRAL, 0.5f, true, false},
                           {xrayc::FRM_MIRAL, 0.0f, true, false},
                           {xrayc::FRM_MULTIWIRE, 1.0f, true, false},
                           {xrayc::FRM_TRELMCCD, 1.0f, true, true}};
    for (const Case& c : kCases) {
        xrayc::frmSetEsdParams(c.type, c.readnoise, 1.0f, 1.0f, 0, 1000000);
        auto le = bgImage(n, n, [](int y, int x) {
            return (y >= 10 && y < 30 && x >= 10 && x < 30) ? 200u : 50u;
        });
        Mask m("M", n, n);
        bool circ;
        bgfMakeNewMask(le.get(), nullptr, true, n, n, ori, 0.0f, 0.1f, 0, 0, &m, &circ);
        EXPECT_EQ(m.data()[20 * n + 20] != 0, c.patch) << c.type << " " << c.readnoise;
        EXPECT_EQ(m.data()[50 * n + 50] != 0, c.field) << c.type << " " << c.readnoise;
    }
}

// ---- the run's active-pixel mask ----

std::vector<std::string> gLines;
std::vector<std::string> gWarns;
int keepLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}
int keepWarn(int level, bool eow, const std::string& s) {
    gWarns.push_back(std::to_string(level) + (eow ? "!" : " ") + s);
    return 0;
}
bool saidLine(const std::string& s) {
    return std::find(gLines.begin(), gLines.end(), s) != gLines.end();
}

template <class T>
void writeFrame(const std::string& name, xrayc::XCFrame<T>* f) {
    xrayc::XCFile file = xrayc::fraOpen(name, "", "wb");
    f->write(file, xrayc::VALLOR, false, true);
    xrayc::fraClose(file);
}

template <class T>
void readFrame(const std::string& name, xrayc::XCFrame<T>* f) {
    xrayc::XCFile file = xrayc::fraOpen(name, "", "rb");
    f->read(file, false);
    xrayc::fraClose(file);
}

std::string fileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BgfActive : public BgfNewMask {
  protected:
    static void SetUpTestSuite() {
        sOld = std::filesystem::current_path();
        sDir =
            std::filesystem::temp_directory_path() / ("bgf_lib_test_" + std::to_string(::getpid()));
        std::filesystem::remove_all(sDir);
        std::filesystem::create_directories(sDir);
        std::filesystem::current_path(sDir);
        xrayc::fraLibOpen();
    }
    static void TearDownTestSuite() {
        xrayc::fraLibClose();
        std::filesystem::current_path(sOld);
        std::filesystem::remove_all(sDir);
    }
    void SetUp() override {
        BgfNewMask::SetUp();
        for (const auto& e : std::filesystem::directory_iterator(sDir))
            std::filesystem::remove_all(e.path());
        gLines.clear();
        gWarns.clear();
        bgfInitializeIntegration();
        ori = flatDetector(24, 20, 400, kRows, kCols);
    }
    // The running background: 100 counts, with the header of a run's frames.
    Frame* background(const char* dettype = "CCD 56 0.8 0", int format = 100) {
        bgfFrame()->setFrame(bgImage(
            kRows, kCols, [](int, int) { return 25600u; }, dettype, format));
        return bgfFrame()->frame();
    }
    int run(std::string* amname, float thresh, bool* dyn = nullptr, int median = 0,
            int ishrink = 0) {
        bool d = false;
        std::string err = "?";
        const int rc = bgfActiveMask(kFrame, "", "", amname, ori, 0.0f, thresh, median, ishrink,
                                     dyn ? dyn : &d, &err, keepLine, keepWarn);
        EXPECT_EQ(err, "");
        return rc;
    }
    int inactiveFlags() const {
        const Frame* bg = bgfFrame()->frame();
        int n = 0;
        for (int j = 0; j < bg->nEl(); ++j) n += (bg->data()[j] & 0x80000000u) != 0;
        return n;
    }

    static constexpr int kRows = 40, kCols = 48;
    static constexpr const char* kFrame = "cryst_01_0001.qfrm";
    Orientation ori;
    static std::filesystem::path sOld, sDir;
};
std::filesystem::path BgfActive::sOld, BgfActive::sDir;

TEST_F(BgfActive, NewMaskIsWrittenAndFlaggedInTheBackground) {
    struct Case {
        int format;
        const char* file;
        bool filter2;
    };
    const Case kCases[] = {{100, "cryst_am_01_0001.qfrm", false}, {86, "cryst_01_0001._am", true}};
    // written at once, and by a late commit that settles after the mask is flagged; the
    // flagging in slices of rows on several threads
    struct Mode {
        bool bLate;
        int threads;
    };
    for (const Case& c : kCases)
        for (const auto [bLate, threads] : {Mode{false, 1}, Mode{true, 1}, Mode{false, 3}}) {
            SCOPED_TRACE(std::string(bLate ? "late, " : "at once, ") + std::to_string(threads));
            ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
            gLines.clear();
            std::filesystem::remove(c.file);
            background("CCD 56 0.8 0", c.format);
            const float mine[2] = {1.5f, 2.5f};
            bgfFrame()->frame()->header().put(xrayc::hdrFILTER2, mine, 2);
            std::string am = "$new";
            {
                std::optional<BgfLateWrites> late;
                if (bLate) late.emplace();
                EXPECT_EQ(run(&am, 0.0f), 0);
                if (late) late->settle();
            }
            EXPECT_EQ(am, c.file);
            EXPECT_TRUE(saidLine(std::string("Active pixel mask written to ") + c.file));
            // all active but the outermost border
            const int border = 2 * kRows + 2 * kCols - 4;
            EXPECT_EQ(inactiveFlags(), border);
            std::ostringstream frac;
            frac << "Fraction of mask marked active:" << std::setw(8) << std::setprecision(4)
                 << 1.0 - double(border) / (kRows * kCols);
            EXPECT_TRUE(saidLine(frac.str())) << frac.str();
            EXPECT_EQ(frac.str(), "Fraction of mask marked active:  0.9104");

            Mask m;
            readFrame(c.file, &m);
            const xrayc::XCHdr& h = m.header();
            EXPECT_EQ(h.geti(xrayc::hdrFORMAT), c.format);
            EXPECT_EQ(h.geti(xrayc::hdrNPIXELBYTES), 1);
            EXPECT_EQ(h.gets(xrayc::hdrTITLE).substr(0, 17), "Active Pixel Mask");
            EXPECT_EQ(h.gets(xrayc::hdrTYPE).substr(0, 11), "ACTIVE MASK");
            EXPECT_EQ(h.gets(xrayc::hdrPROGRAM).substr(0, 5), "ZENTA");
            float f2[2] = {0, 0};
            h.get(xrayc::hdrFILTER2, f2, 2);
            // the monochromator values go only into the older format; the newer keeps the copy
            EXPECT_EQ(f2[0], c.filter2 ? 12.17f : 1.5f) << c.format;
            EXPECT_EQ(f2[1], c.filter2 ? 0.0f : 2.5f) << c.format;
            EXPECT_EQ(m.data()[kCols + 1], 127);
            EXPECT_EQ(m.data()[0], 0);
        }
}

TEST_F(BgfActive, ApertureAndLongExposureUnlessStrictlyNew) {
    Frame xa = makeFrame(kRows, kCols, std::vector<uint32_t>(kRows * kCols, 5));
    for (int y = 10; y < 20; ++y)
        for (int x = 10; x < 20; ++x) xa.data()[y * kCols + x] = 0;
    writeFrame("cryst_xa_01_0001.qfrm", &xa);
    Frame le = makeFrame(kRows, kCols, std::vector<uint32_t>(kRows * kCols, 100));
    writeFrame("cryst_le_01_0001.qfrm", &le);
    const int border = 2 * kRows + 2 * kCols - 4;
    for (const char* in : {"$NEW", "$STRICT_NEW"}) {
        gLines.clear();
        background();
        std::string am = in;
        run(&am, 0.0f);
        const bool used = std::string(in) == "$NEW";
        EXPECT_EQ(saidLine("Active area will be limited according to x-ray aperture file:"), used);
        EXPECT_EQ(saidLine("   cryst_xa_01_0001.qfrm"), used);
        EXPECT_EQ(saidLine("New active pixel mask will be made from long exposure:"), used);
        EXPECT_EQ(inactiveFlags(), border + (used ? 100 : 0)) << in;
    }
    // the aperture of the last run serves the next when the run's own is missing
    std::filesystem::rename("cryst_xa_01_0001.qfrm", "other_xa.qfrm");
    std::string f, d;
    bool dyn, exists, fatal;
    EXPECT_FALSE(bgfParseInputName("$XA", 100, "", "._xa", kFrame, &f, &d, &dyn, &exists, &fatal));
    EXPECT_FALSE(exists);
    // once the run's own has been read, it is remembered for later runs of the command
    std::filesystem::rename("other_xa.qfrm", "cryst_xa_01_0001.qfrm");
    background();
    std::string am = "$NEW";
    run(&am, 0.0f);
    std::filesystem::rename("cryst_xa_01_0001.qfrm", "gone.qfrm");
    bgfParseInputName("$xa", 100, "", "._xa", "other_01_0001.qfrm", &f, &d, &dyn, &exists, &fatal);
    EXPECT_FALSE(exists);  // the remembered one is gone too
    std::filesystem::rename("gone.qfrm", "cryst_xa_01_0001.qfrm");
    bgfParseInputName("$xa", 100, "", "._xa", "other_01_0001.qfrm", &f, &d, &dyn, &exists, &fatal);
    EXPECT_TRUE(exists);
    EXPECT_EQ(f, "cryst_xa_01_0001.qfrm");
    bgfInitializeIntegration();
    bgfParseInputName("$xa", 100, "", "._xa", "other_01_0001.qfrm", &f, &d, &dyn, &exists, &fatal);
    EXPECT_FALSE(exists);
    EXPECT_EQ(f, "other_xa_01_0001.qfrm");
}

TEST_F(BgfActive, InputNamesFromKeywordsAndFrameNames) {
    struct Case {
        const char* in;
        int format;
        const char* frame;
        const char* ext;
        bool makeNew, dyn, fatal;
        const char* file;
        const char* dflt;
    };
    const Case kCases[] = {
        {"$OLD", 100, "cryst_01_0001.qfrm", "._am", false, false, false, "cryst_am_01_0001.qfrm",
         "out/"},
        {"$dyn", 100, "cryst_01_0001.qfrm", "._am", true, true, false, "cryst_am_01_0001.qfrm",
         "out/"},
        {"", 100, "scan.qfrm", "._ib", true, false, false, "ib_scan.qfrm", "out/"},
        {"$NULL", 86, "cryst_01_0001.qfrm", "._le", true, false, false, "cryst_01_0001._le",
         "out/"},
        {"$Le", 100, "/d/ab_01_0001.qfrm", "._le", false, false, false, "ab_le_01_0001.qfrm",
         "out/"},
        {"$XA", 100, "x.001", "._xa", false, false, false, "x._xa", "out/"},
        {"mine", 100, "cryst_01_0001.qfrm", "._am", false, false, true, "mine._am", ""},
        {"dir/m.frm", 100, "cryst_01_0001.qfrm", "._am", false, false, true, "dir/m.frm", ""},
    };
    for (const Case& c : kCases) {
        std::string f, d;
        bool dyn = false, exists = true, fatal = false;
        EXPECT_EQ(bgfParseInputName(c.in, c.format, "out/", c.ext, c.frame, &f, &d, &dyn, &exists,
                                    &fatal),
                  c.makeNew)
            << c.in;
        EXPECT_EQ(f, c.file) << c.in;
        EXPECT_EQ(d, c.dflt) << c.in;
        EXPECT_EQ(dyn, c.dyn) << c.in;
        EXPECT_EQ(fatal, c.fatal) << c.in;
        EXPECT_FALSE(exists) << c.in;
    }
}

TEST_F(BgfActive, StoredMaskOfTheRightSizeIsUsedAsItIs) {
    Mask stored("AM", kRows, kCols);
    for (int j = 0; j < kRows * kCols; ++j) stored.data()[j] = j % 5 == 0 ? 0 : 1;
    writeFrame("cryst_am_01_0001.qfrm", &stored);
    const std::string before = fileBytes("cryst_am_01_0001.qfrm");
    for (const char* dettype : {"CCD 56 0.8 0", "CCD 56 0.8 1"}) {
        gLines.clear();
        background(dettype);
        std::string am = "$OLD";
        run(&am, 0.5f);
        EXPECT_TRUE(saidLine("Active pixel mask read from cryst_am_01_0001.qfrm"));
        const bool circular = std::string(dettype).back() == '1';
        EXPECT_EQ(saidLine("Existing active pixel mask will be limited to inscribed circle"),
                  circular);
        int want = 0;
        const float R = (kRows - 1) / 2.0f, C = (kCols - 1) / 2.0f;
        for (int y = 0; y < kRows; ++y)
            for (int x = 0; x < kCols; ++x) {
                const bool out = circular && R * R < (x - C) * (x - C) + (y - R) * (y - R);
                want += stored.data()[y * kCols + x] == 0 || out;
            }
        EXPECT_EQ(inactiveFlags(), want) << dettype;
        EXPECT_EQ(fileBytes("cryst_am_01_0001.qfrm"), before);
    }
}

TEST_F(BgfActive, MissingOrWrongFilesByKeywordWarnByNameFail) {
    // "$OLD" without the file: a new one
    background();
    std::string am = "$OLD";
    run(&am, 0.0f);
    EXPECT_EQ(gWarns, std::vector<std::string>{
                          "3!INFO:  Can't open cryst_am_01_0001.qfrm. Making new ._am file."});
    // "$OLD" with a mask of another size: a new one
    Mask small("AM", 10, 12);
    std::fill(small.data(), small.data() + small.nEl(), 1);
    writeFrame("cryst_am_01_0001.qfrm", &small);
    gWarns.clear();
    background();
    am = "$OLD";
    run(&am, 0.0f);
    EXPECT_EQ(gWarns, std::vector<std::string>{
                          "3!Existing active pixel mask is wrong size.  Making new one."});
    Mask made;
    readFrame("cryst_am_01_0001.qfrm", &made);
    EXPECT_EQ(made.nEl(), kRows * kCols);

    // named explicitly: fatal
    writeFrame("small.qfrm", &small);
    struct Case {
        const char* am;
        const char* le;
        const char* xa;
        int code;  // BGF number, or 0 for the frame library's open error
        const char* errstr;
    };
    const Case kCases[] = {{"small.qfrm", nullptr, nullptr, 5, "small.qfrm"},
                           {"nosuch.qfrm", nullptr, nullptr, 0, "nosuch.qfrm"},
                           {"$NEW", "small.qfrm", nullptr, 7, "cryst_le_01_0001.qfrm"},
                           {"$NEW", nullptr, "small.qfrm", 8, "cryst_xa_01_0001.qfrm"}};
    for (const Case& c : kCases) {
        std::filesystem::remove("cryst_le_01_0001.qfrm");
        std::filesystem::remove("cryst_xa_01_0001.qfrm");
        if (c.le) std::filesystem::copy_file(c.le, "cryst_le_01_0001.qfrm");
        if (c.xa) std::filesystem::copy_file(c.xa, "cryst_xa_01_0001.qfrm");
        background();
        std::string name = c.am, err;
        bool dyn = false;
        int code = 0;
        std::string facility;
        try {
            bgfActiveMask(kFrame, "", "", &name, ori, 0.0f, 0.0f, 0, 0, &dyn, &err, keepLine,
                          keepWarn);
        } catch (const xrayc::XCErr& e) {
            code = e.get();
            facility = e.getFacility();
        }
        EXPECT_EQ(facility, c.code ? "BGF" : "FRA") << c.am;
        if (c.code) {
            EXPECT_EQ(code, kBgfCode | c.code) << c.am;
        }
        EXPECT_EQ(err, c.errstr) << c.am;
    }
}

TEST_F(BgfActive, DynamicMasksStartAllActive) {
    // a threshold that would leave a flat background all inactive
    background();
    std::string am = "$DYN", err;
    bool dyn = false;
    int code = 0;
    try {
        bgfActiveMask(kFrame, "", "", &am, ori, 0.0f, 0.5f, 0, 0, &dyn, &err, keepLine, keepWarn);
    } catch (const xrayc::XCErr& e) {
        code = e.get();
        EXPECT_NE(std::string(e.what()).find("First dynamic mask not found"), std::string::npos);
    }
    EXPECT_EQ(code, kBgfCode | 6);
    EXPECT_FALSE(dyn);

    Mask dm("DM", kRows, kCols);
    std::fill(dm.data(), dm.data() + dm.nEl(), 1);
    writeFrame("cryst_dm_01_0001.qfrm", &dm);
    gLines.clear();
    background();
    am = "$dyn";
    run(&am, 0.5f, &dyn);
    EXPECT_TRUE(dyn);
    EXPECT_TRUE(dynmIsAvailable());
    EXPECT_TRUE(saidLine("Dynamic masks will be used, starting with cryst_dm_01_0001.qfrm"));
    EXPECT_EQ(inactiveFlags(), 2 * kRows + 2 * kCols - 4);
}

TEST_F(BgfActive, SmallActiveAreaWarns) {
    // a flat background at the full threshold: nothing is active
    background();
    std::string am = "$NEW";
    run(&am, 1.0f);
    EXPECT_EQ(inactiveFlags(), kRows * kCols);
    EXPECT_TRUE(saidLine("Fraction of mask marked active:       0"));
    EXPECT_EQ(gWarns,
              (std::vector<std::string>{"2 WARNING: active area is less than half the frame.",
                                        "2!Please check the mask to make sure it's correct."}));
}

TEST_F(BgfActive, LongExposureIsDespikedAtTenSigma) {
    // 100 counts with a 3 x 3 block of 10000 (it outlives the 3 x 3 median as a plus) and one
    // of 150 (within 10 sigma: kept)
    Frame le = makeFrame(kRows, kCols, std::vector<uint32_t>(kRows * kCols, 100));
    for (int y = 9; y < 12; ++y)
        for (int x = 9; x < 12; ++x) le.data()[y * kCols + x] = 10000;
    for (int y = 25; y < 28; ++y)
        for (int x = 30; x < 33; ++x) le.data()[y * kCols + x] = 150;
    writeFrame("cryst_le_01_0001.qfrm", &le);
    ::setenv("ZENT$WRITE_SMOOTHED_LE", "1", 1);
    background();
    std::string am = "$NEW";
    run(&am, 0.0f);
    ::unsetenv("ZENT$WRITE_SMOOTHED_LE");
    EXPECT_TRUE(saidLine("Smoothed LE frame written to smoothed.qfrm"));
    Frame out;
    readFrame("smoothed.qfrm", &out);
    for (int j : {10 * kCols + 10, 9 * kCols + 10, 10 * kCols + 9}) EXPECT_LT(out.data()[j], 200u);
    EXPECT_EQ(out.data()[26 * kCols + 31], 150u);
    EXPECT_EQ(out.data()[35 * kCols + 5], 100u);
}

// ---- initial background: pass steps and the background file ----

TEST_F(Bgf, PassStepsKeepMinimaThenSumValuesWithinThreeSigma) {
    // pass 2 against min(minimum, cap): the counting detector's variance of f counts is f, so
    // with a minimum of 0 a value of 9 counts lies exactly 3 sigma above (accepted), 10 beyond
    struct Case {
        const char* what;
        uint32_t min;
        float cap;
        uint32_t f;
        int scale;
        bool accepted;
    };
    const Case kCases[] = {
        {"exactly 3 sigma", 0, 1e9f, 9, 256, true},
        {"beyond 3 sigma", 0, 1e9f, 10, 256, false},
        {"below the minimum", 25600, 1e9f, 90, 256, true},
        {"the cap below the minimum", 25600, 256.0f * 50, 100, 256, false},
        {"the cap above the value", 25600, 256.0f * 50, 40, 256, true},
        // 40000 counts: the variance of the detector model, 40000
        {"beyond the table", 40000u * 256, 1e9f, 40500, 256, true},
        {"beyond the table, far", 40000u * 256, 1e9f, 41000, 256, false},
        {"above the largest unscaled value", 0, 1e9f, 0x1000000, 256, false},
        // scale 128: v = 2304, well within 3 sigma of the 18 raw counts
        {"frame scale", 0, 1e9f, 18, 128, true},
    };
    for (const Case& c : kCases) {
        const Frame f = makeFrame(1, 1, {c.f});
        xrayc::MemUnsetVector<uint32_t> mn = {c.min};
        xrayc::MemUnsetVector<int64_t> sum = {5};
        xrayc::MemUnsetVector<uint16_t> num = {1};
        int64_t s = -1, n = -1;
        bgfIBgPass(2, &f, c.scale, 0xFFFFFFFFu / c.scale, c.cap, &s, &n, &mn, &sum, &num);
        const int64_t v = c.f > 0xFFFFFFFFu / c.scale ? 0xFFFFFFFFu : int64_t(c.f) * c.scale;
        EXPECT_EQ(sum[0], c.accepted ? 5 + v : 5) << c.what;
        EXPECT_EQ(num[0], c.accepted ? 2 : 1) << c.what;
        EXPECT_EQ(mn[0], c.min) << c.what;
    }
}

TEST_F(Bgf, PassStepsAreExactAtAnyThreadCount) {
    // 300 x 277 frames of about 1000 counts with spots and pixels beyond the variance table,
    // against a plain per-pixel reference
    const int nrows = 300, ncols = 277, npix = nrows * ncols;
    std::mt19937 gen(4);
    std::uniform_int_distribution<int> noise(-60, 60), spot(0, 30);
    std::vector<Frame> frames;
    for (int k = 0; k < 5; ++k) {
        std::vector<uint32_t> px(npix);
        for (int j = 0; j < npix; ++j) {
            px[j] = 1000 + (j % 97) + noise(gen);
            if (spot(gen) == 0) px[j] += 3000;
            if (j % 1013 == 0) px[j] = 200000;  // large counts: beyond the table
        }
        frames.push_back(makeFrame(nrows, ncols, px));
    }
    // a plain reference
    xrayc::MemUnsetVector<uint32_t> mn(npix, 0x7FFFFFFF);
    int64_t sumMin = 0;
    for (const Frame& f : frames)
        for (int j = 0; j < npix; ++j) mn[j] = std::min<uint32_t>(mn[j], f.data()[j] * 256u);
    for (int j = 0; j < npix; ++j) sumMin += mn[j];
    const float cap = float(25.0 * double(sumMin) / npix);
    xrayc::MemUnsetVector<int64_t> wantSum(npix, 0);
    xrayc::MemUnsetVector<uint16_t> wantNum(npix, 0);
    for (const Frame& f : frames)
        for (int j = 0; j < npix; ++j) {
            const int64_t v = int64_t(f.data()[j]) * 256;
            const double ref = std::min(double(mn[j]), double(cap));
            const double var = std::max(1.0, double(f.data()[j]));
            if (v <= ref || (v - ref) * (v - ref) <= var * 589824.0) {
                wantSum[j] += v;
                ++wantNum[j];
            }
        }
    for (int threads : {1, 2, 7}) {
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
        xrayc::MemUnsetVector<uint32_t> m(npix, 0x7FFFFFFF);
        xrayc::MemUnsetVector<int64_t> sum(npix, 0);
        xrayc::MemUnsetVector<uint16_t> num(npix, 0);
        int64_t s = 0, n = 0;
        for (const Frame& f : frames) bgfIBgPass(1, &f, 256, 0xFFFFFF, 0, &s, &n, &m, &sum, &num);
        EXPECT_EQ(m, mn) << threads;
        EXPECT_EQ(s, sumMin) << threads;  // the totals of the last pass-1 step
        EXPECT_EQ(n, npix);
        for (const Frame& f : frames) bgfIBgPass(2, &f, 256, 0xFFFFFF, cap, &s, &n, &m, &sum, &num);
        EXPECT_EQ(sum, wantSum) << threads;
        EXPECT_EQ(num, wantNum) << threads;
    }
}

TEST_F(BgfActive, BackgroundFileHoldsRoundedCounts) {
    for (int format : {100, 86}) {
        Frame* bg = background("CCD 56 0.8 0", format);
        bg->data()[0] = 383;         // 1.496 counts: 1
        bg->data()[1] = 384;         // 1.5: 2
        bg->data()[2] = 0x7FFFFFFF;  // topped: 8388608
        bg->data()[3] = 0;
        const std::string title = "BG at frame 12";
        const std::string name = format == 100 ? "snap.qfrm" : "snap._ib";
        bgfWrite(name, "", format == 100 ? &title : nullptr, format);
        Frame back;
        readFrame(name, &back);
        EXPECT_EQ(back.data()[0], 1u);
        EXPECT_EQ(back.data()[1], 2u);
        EXPECT_EQ(back.data()[2], 8388608u);
        EXPECT_EQ(back.data()[3], 0u);
        EXPECT_EQ(back.data()[100], 100u);
        EXPECT_EQ(back.header().geti(xrayc::hdrFORMAT), format);
        EXPECT_EQ(back.header().gets(xrayc::hdrTITLE).substr(0, format == 100 ? 14 : 2),
                  format == 100 ? title : std::string("BG"));
        float f2[2] = {0, 0};
        back.header().get(xrayc::hdrFILTER2, f2, 2);
        if (format != 100) {
            EXPECT_EQ(f2[0], 12.17f);
        }
        // the running background itself is unchanged
        EXPECT_EQ(bgfFrame()->frame()->data()[0], 383u);
    }
}

// ---- the k-th smallest of spans of values ----

// Against a sort of the same values, for ranks at both ends and the middle, on 1, 3 and 8
// computing threads. Values between the spans are never taken.
TEST(BgfKthSmallest, IsTheSortedValueAtTheRankAtAnyThreadCount) {
    struct Case {
        const char* what;
        std::vector<int64_t> values;
        std::vector<BgfSpan> spans;  // empty: one span of every value
    };
    std::mt19937_64 rng(7);
    std::vector<int64_t> wide(5000), narrow(3001), gaps(400);
    for (int64_t& v : wide) v = static_cast<int64_t>(rng() >> 1);   // up to 2^63 - 1: six digits
    for (int64_t& v : narrow) v = static_cast<int64_t>(rng() % 4);  // many equal values
    for (size_t i = 0; i < gaps.size(); ++i)
        gaps[i] = i % 10 < 3 ? INT64_MAX : static_cast<int64_t>(rng() % 100000);
    std::vector<BgfSpan> gapSpans;
    for (int64_t r = 0; r < 40; ++r) gapSpans.push_back({r * 10 + 3, r * 10 + 10});
    const Case kCases[] = {
        {"one value", {42}, {}},
        {"all zero", std::vector<int64_t>(17, 0), {}},
        {"powers of two", {1, 2, 4, 1LL << 11, 1LL << 22, 1LL << 33, 1LL << 62}, {}},
        {"wide", wide, {}},
        {"narrow", narrow, {}},
        {"rows with their ends left out", gaps, gapSpans}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::vector<BgfSpan> spans =
            c.spans.empty() ? std::vector<BgfSpan>{{0, static_cast<int64_t>(c.values.size())}}
                            : c.spans;
        std::vector<int64_t> sorted;
        for (const BgfSpan& sp : spans)
            sorted.insert(sorted.end(), c.values.begin() + sp.from, c.values.begin() + sp.to);
        std::sort(sorted.begin(), sorted.end());
        const int64_t n = static_cast<int64_t>(sorted.size());
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
            for (int64_t k : {int64_t{0}, n / 2, n - 1})
                EXPECT_EQ(bgfKthSmallest(c.values.data(), spans, k), sorted[k]) << "k " << k;
            try {
                bgfKthSmallest(c.values.data(), spans, n);
                ADD_FAILURE() << "a rank past the values was taken";
            } catch (const xrayc::XCErr& e) {
                EXPECT_EQ(e.get(), kBgfCode | 14);
            }
        }
    }
    // a negative value has no place among the unsigned digits: refused, not misplaced
    const std::vector<int64_t> withNegative = {5, -1, 7};
    try {
        bgfKthSmallest(withNegative.data(), {{0, 3}}, 1);
        ADD_FAILURE() << "a negative value was ranked";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), kBgfCode | 16);
    }
    xrayc::thrTerminateGlobalThreadPool();
}

}  // namespace
