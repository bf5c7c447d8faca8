// The active-pixel mask's filters and its new mask: the median over columns, the shrinking of the
// active region, the resolution limit, the sine-theta frame, the threshold curve over its bins,
// and the mask of the pixels above it.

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
#include "shell/zentpool.h"
#include "tests/framebg/bgf_test_util.h"
#include "tests/xrayc/pool_threads.h"
#include "xrayc/err_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using namespace bgftest;

// ---- mask filters ----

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
// ---- new active-pixel mask ----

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

}  // namespace
