// The running background: the per-pixel acceptance test and running average, the rough,
// global and individual offsets, the variance scale and the slicing over the worker pool; the
// background frame's length, the reading of the threshold curve and the names of the inputs.

#include "framebg/bgf_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/framebg/bgf_test_util.h"
#include "tests/xrayc/pool_threads.h"
#include "xrayc/err_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using namespace bgftest;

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
        // Far below the background: no spot lowers a pixel, so the background there is too
        // high and comes down; (15 * 1280000 + 25600 + 8) >> 4
        {"far below comes down", 4, 1280000, 100, 256, 0, 1201600, 1, 0},
        {"far below with offset", 4, 1280000, 100, 256, -25600, 1200000, 1, 0},
        // a level whose step could top is left as it is
        {"far below a level that could top", 4, 0x7FFFFF00u, 100, 256, 0, 0x7FFFFF00u, 0, 0},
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
    xrayc::FrmQVarClass::frmQVarSet(1000, 1e10f);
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

// Background pixels that hold far more than the frames do (a spot taken into the background)
// leave the frame's offset as it is without them: they would pull the rough offset up by their
// whole excess, and the global offset's test, centred there, would then take only the low half
// of the frame's noise.
TEST_F(Bgf, BackgroundPixelsFarAboveTheFrameLeaveItsOffsetAlone) {
    const int nrows = 64, ncols = 64;
    std::vector<uint32_t> b(nrows * ncols), fp(b.size());
    for (int y = 0; y < nrows; ++y)
        for (int x = 0; x < ncols; ++x) {
            b[y * ncols + x] = 256u * 1000u;
            fp[y * ncols + x] = static_cast<uint32_t>(1000 + (x * 7 + y * 13) % 121 - 60);
        }
    // 30000 counts on three pixels of the rough offset's every 7th one
    std::vector<uint32_t> polluted = b;
    for (int j : {7 * 41, 7 * 250, 7 * 500}) polluted[j] = 256u * 31000u;
    for (int threads : {1, 3}) {
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
        const Frame f = makeFrame(nrows, ncols, fp);
        float offset[2] = {0, 0};
        int k = 0;
        for (const std::vector<uint32_t>* bg : {&b, &polluted}) {
            setBackground(nrows, ncols, *bg);
            FrqOffset o;
            int nupd = 0;
            bgfUpdate(true, &f, 1.0f, 1.0f, 1.0f, &nupd, &o);
            offset[k++] = o.getOffset();
        }
        EXPECT_LT(std::fabs(offset[0]), 256.0f) << threads;
        EXPECT_NEAR(offset[1], offset[0], 64.0f) << threads;  // a quarter of a count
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
        if (usable(j) && std::abs(int64_t(f[j]) * scale - bg[j]) <= 128000) {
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
        // far below the background (from a level whose step cannot top) comes down too
        if (!accept(v, b, o) && !(v < b - o && b < (int64_t(1) << (31 - L)))) continue;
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
            const bool below = v < int64_t(b[j]) - c.ioff && b[j] < (1u << (31 - c.L));
            if (!accept(v, b[j], c.ioff) && !below) continue;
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

// A new command after a used one starts as the first did: no background, the default length
// and variance scale, the updated fraction afresh, so the same frame steps give the same
// results.
TEST_F(Bgf, ANewCommandStartsAsTheFirstDid) {
    struct Steps {
        int nupd[2];
        float varscale[2];
    };
    auto command = [] {
        bgfInitializeIntegration();
        EXPECT_EQ(bgfFrame()->frame(), nullptr);
        EXPECT_EQ(bgfFrame()->log2Length(), 4);
        EXPECT_EQ(bgfFrame()->varscale(), 0.0f);
        auto bg = std::make_unique<Frame>("BG", 4, 4);
        std::fill(bg->data(), bg->data() + 16, 256000u);
        bgfFrame()->setFrame(std::move(bg));
        std::vector<uint32_t> half(16, 1000);
        for (int j = 0; j < 8; ++j) half[j] = 0xFFFFFFFFu;
        const Frame frames[2] = {makeFrame(4, 4, half),
                                 makeFrame(4, 4, std::vector<uint32_t>(16, 1000))};
        Steps s{};
        for (int k = 0; k < 2; ++k) {
            FrqOffset o;
            bgfUpdate(false, &frames[k], 2.0f, 1.0f, 1.0f, &s.nupd[k], &o);
            s.varscale[k] = bgfFrame()->varscale();
        }
        // what the command leaves behind
        bgfFrame()->setLog2Length(7);
        bgfFrame()->setVarScale(9.0f);
        return s;
    };
    const Steps first = command();
    const Steps second = command();
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(second.nupd[k], first.nupd[k]) << k;
        EXPECT_EQ(second.varscale[k], first.varscale[k]) << k;
    }
    EXPECT_EQ(first.nupd[0], 8);
    EXPECT_EQ(first.nupd[1], 16);
    // the updated fraction 0.5, then (1 + 15 * 0.5) / 16, over spots of two frames
    EXPECT_NEAR(first.varscale[0], bgfSetVarScale(16, 2, 0.5f), 1e-7f);
    EXPECT_NEAR(first.varscale[1], bgfSetVarScale(16, 2, 8.5f / 16), 1e-7f);
}

TEST_F(Bgf, LengthIsHeldToOneTo256Frames) {
    const struct { int set, want; } kCases[] = {{-3, 0}, {0, 0}, {4, 4}, {8, 8}, {12, 8}};
    for (const auto& c : kCases) {
        bgfFrame()->setLog2Length(c.set);
        EXPECT_EQ(bgfFrame()->log2Length(), c.want);
        EXPECT_EQ(bgfFrame()->length(), 1 << c.want);
    }
}
// ---- the threshold curve, read between its bins ----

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
// ---- the names of the input files ----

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

}  // namespace
