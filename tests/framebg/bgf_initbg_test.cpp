// The initial background's steps: the two passes over a frame (minima, then the sums of the
// values within three sigma of them), the k-th smallest of spans of values, and the background
// file with its rounded counts. The build from a run's frames is tested in bgf_init_test.cpp.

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

#include "framebg/bgf_lib.h"
#include "tests/framebg/bgf_test_util.h"
#include "tests/xrayc/pool_threads.h"
#include "xrayc/err_lib.h"
#include "xrayc/mem_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using namespace bgftest;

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
