// The local plane background of a spot: gathering the box around it, removing the peak by
// skewness and fitting the plane to what is left.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "framebg/bgf_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;

class PlaneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // a counting detector: the variance of n counts is max(n, 1)
        xrayc::frmSetEsdParams(xrayc::FRM_MULTIWIRE, 1.0f, 1.0f, 1.0f, 0, 1000000);
        xrayc::FrmQVarClass::frmQVarInit(1);
        setBackground(std::vector<uint32_t>(kN * kN, 100u << 8));
    }
    void TearDown() override { bgfFrame()->setFrame(nullptr); }

    static constexpr int kN = 200;  // frame side; a quarter is 50

    static void setBackground(const std::vector<uint32_t>& px) {
        auto f = std::make_unique<Frame>("BG", kN, kN);
        std::copy(px.begin(), px.end(), f->data());
        bgfFrame()->setFrame(std::move(f));
    }
    static Frame frameOf(double (*f)(int x, int y)) {
        Frame p("F", kN, kN);
        for (int y = 0; y < kN; ++y)
            for (int x = 0; x < kN; ++x)
                p.data()[y * kN + x] = static_cast<uint32_t>(std::lround(f(x, y)));
        return p;
    }
};

double planeAndPeak(int x, int y) {
    const double r2 = ((x - 100) * (x - 100) + (y - 100) * (y - 100)) / (1.0 * 1.0);
    return 3.0 * (x - 100) + 2.0 * (y - 100) + 100.0 + 300.0 * std::exp(-0.5 * r2);
}

// Least squares of I = A x + B y + C over the usable pixels by Cramer's rule on the normal
// equations, for comparison.
void referenceFit(const SkewPixels& s, double* A, double* B, double* C) {
    long double m[3][4] = {};
    for (int i = 0; i < s.nused(); ++i) {
        if (s[i].m_class != SkewPixel::CLASS_BG) continue;
        const long double g[3] = {s[i].m_x, s[i].m_y, 1.0L};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += g[r] * g[c];
            m[r][3] += g[r] * s[i].m_I;
        }
    }
    const auto det = [&](int cx) {
        long double a[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) a[r][c] = m[r][c == cx ? 3 : c];
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
               a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const long double d = det(-1);
    *A = static_cast<double>(det(0) / d);
    *B = static_cast<double>(det(1) / d);
    *C = static_cast<double>(det(2) / d);
}

}  // namespace

TEST_F(PlaneTest, PlaneUnderAPeakIsRecoveredFromThePixelsLeft) {
    const Frame f = frameOf(planeAndPeak);
    BgfPlane c;
    const int n = bgfComputePlaneBG(&f, 100, 100, 96, 96, 104, 104, &c);
    // margins (8 + 3) / 4 = 2: a 13 x 13 box, less the peak pixels removed
    ASSERT_GT(n, 12);
    EXPECT_LT(n, 169);
    EXPECT_NEAR(c.m_A, 3.0, 0.05);
    EXPECT_NEAR(c.m_B, 2.0, 0.05);
    EXPECT_NEAR(c.m_C, 100.0, 1.5);  // the faint rim of the peak stays in
    EXPECT_EQ(c.m_npts, n);
    EXPECT_GT(c.m_CVar, 0.0);
    EXPECT_GT(c.m_AVar, 0.0);

    // the same steps by hand, against an independent fit of the pixels left
    SkewPixels* q = nullptr;
    ASSERT_EQ(bgfGatherPlane(&f, 16, 100, 100, 96, 96, 104, 104, &q), 169);
    EXPECT_EQ(q->nx(), 13);
    EXPECT_EQ((*q)[0].m_x, -6.0f);
    EXPECT_EQ((*q)[0].m_y, -6.0f);
    const int marked = bgfMarkPlaneOutliers(q);
    EXPECT_EQ(169 - marked, n);
    EXPECT_TRUE((*q)[6 + 13 * 6].isClassIgnore());  // the peak's centre
    BgfPlane d;
    ASSERT_EQ(bgfFitPlane(q, &d), 0);
    double A, B, C;
    referenceFit(*q, &A, &B, &C);
    EXPECT_NEAR(d.m_A, A, 1e-9 * std::fabs(A));
    EXPECT_NEAR(d.m_B, B, 1e-9 * std::fabs(B));
    EXPECT_NEAR(d.m_C, C, 1e-9 * std::fabs(C));
    EXPECT_DOUBLE_EQ(d.m_A, c.m_A);
}

TEST_F(PlaneTest, FlatBoxGivesItsLevelFromAFiveByFiveBox) {
    const Frame f = frameOf([](int, int) { return 50.0; });
    BgfPlane c;
    // a one-pixel spot: margins of 2, so a 5 x 5 box
    EXPECT_EQ(bgfComputePlaneBG(&f, 100, 100, 100, 100, 100, 100, &c), 25);
    EXPECT_EQ(c.m_npts, 25);
    EXPECT_NEAR(c.m_A, 0.0, 1e-12);
    EXPECT_NEAR(c.m_B, 0.0, 1e-12);
    EXPECT_NEAR(c.m_C, 50.0, 1e-9);
    EXPECT_NEAR(c.m_GoF2, 0.0, 1e-12);
    // variances of the parameters: (sum of x^2 weights)^-1 with weight 1/50
    EXPECT_NEAR(c.m_AVar, 50.0 / 50.0, 1e-9);  // sum of x^2 over 5 x 5 = 50
    EXPECT_NEAR(c.m_CVar, 50.0 / 25.0, 1e-9);
}

TEST_F(PlaneTest, BoxesAreCutAtTheFrameAndStayTwoWide) {
    const Frame f = frameOf([](int, int) { return 10.0; });
    const struct {
        int x0, y0, x1, y1;
        int nx, ny, xmin, ymin;
    } kCases[] = {
        {100, 100, 100, 100, 5, 5, 98, 98},    // 2 each side
        {0, 0, 0, 0, 3, 3, 0, 0},              // top-left corner
        {199, 199, 199, 199, 3, 3, 197, 197},  // bottom-right corner
        {205, 50, 205, 50, 2, 5, 198, 48},     // beyond the last column: two wide
        {96, 10, 104, 30, 13, 31, 94, 5},      // margins (8+3)/4 = 2 and (20+3)/4 = 5
    };
    for (const auto& c : kCases) {
        SkewPixels* q = nullptr;
        EXPECT_EQ(bgfGatherPlane(&f, 1, c.x0, c.y0, c.x0, c.y0, c.x1, c.y1, &q), c.nx * c.ny)
            << c.x0;
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->nx(), c.nx) << c.x0;
        EXPECT_EQ(q->ny(), c.ny) << c.x0;
        EXPECT_EQ((*q)[0].m_x, static_cast<float>(c.xmin - c.x0)) << c.x0;
        EXPECT_EQ((*q)[0].m_y, static_cast<float>(c.ymin - c.y0)) << c.x0;
    }
    // a corner box of 3 x 3 holds fewer than 16 pixels: it grows to 4 x 4
    BgfPlane p;
    EXPECT_EQ(bgfComputePlaneBG(&f, 0, 0, 0, 0, 0, 0, &p), 16);
    // a box reaching a quarter of the frame gives nothing
    SkewPixels* q = nullptr;
    EXPECT_EQ(bgfGatherPlane(&f, 1, 20, 100, 0, 100, 39, 100, &q), 0);  // 40 + 2*10 wide
    EXPECT_EQ(bgfComputePlaneBG(&f, 20, 100, 0, 100, 39, 100, &p), 0);
    EXPECT_EQ(p.m_C, 0.0);
    EXPECT_EQ(p.m_npts, 0);
}

TEST_F(PlaneTest, InactiveAndExcludedPixelsAreGatheredButNeverFitted) {
    Frame f = frameOf([](int x, int y) { return 40.0 + x - y; });
    std::vector<uint32_t> bg(kN * kN, 100u << 8);
    bg[100 * kN + 101] |= 0x80000000u;              // inactive
    f.data()[99 * kN + 99] = 0xFFFFFFFFu;           // excluded
    f.data()[101 * kN + 99] = 0x80000000u | 7000u;  // top bit set in the frame only: cleared
    setBackground(bg);
    SkewPixels* q = nullptr;
    ASSERT_EQ(bgfGatherPlane(&f, 16, 100, 100, 100, 100, 100, 100, &q), 25);
    EXPECT_TRUE((*q)[3 + 5 * 2].isClassIgnore());
    EXPECT_TRUE((*q)[1 + 5 * 1].isClassIgnore());
    EXPECT_TRUE((*q)[1 + 5 * 3].isClassBG());
    EXPECT_EQ((*q)[1 + 5 * 3].m_I, 7000.0f);
    (*q)[1 + 5 * 3].m_I = 40.0f + 99 - 101;  // put the plane back there for the fit
    BgfPlane c;
    ASSERT_EQ(bgfFitPlane(q, &c), 0);
    EXPECT_EQ(c.m_npts, 23);
    EXPECT_NEAR(c.m_A, 1.0, 1e-9);
    EXPECT_NEAR(c.m_B, -1.0, 1e-9);
    EXPECT_NEAR(c.m_C, 40.0, 1e-9);

    // fewer than 4 usable pixels: no fit, the plane untouched
    for (int i = 0; i < 25; ++i)
        if (i != 0 && i != 1 && i != 2) (*q)[i].classIgnore();
    BgfPlane keep;
    keep.m_A = 9;
    EXPECT_EQ(bgfFitPlane(q, &keep), -1);
    EXPECT_EQ(keep.m_A, 9.0);

    // every pixel inactive: the box grows until a quarter of the frame and gives up
    setBackground(std::vector<uint32_t>(kN * kN, 0x80000000u));
    EXPECT_EQ(bgfGatherPlane(&f, 16, 100, 100, 100, 100, 100, 100, &q), 0);
    EXPECT_EQ(bgfComputePlaneBG(&f, 100, 100, 100, 100, 100, 100, &c), 0);
}

TEST_F(PlaneTest, TooFewPixelsLeftAfterThePeakGiveNoPlane) {
    // a corner spot: its box grows to the 4 x 4 = 16 pixels at the frame's corner, on a
    // checkerboard of 97 and 103; the pixels left are the gathered less the removed ones
    const struct {
        int k;         // bright pixels, at the positions below in this order
        unsigned amp;  // the first one's value; each next is amp/20 less
        int left;      // 16 less those removed
        int want;      // the result: the pixels left when 12 or more
    } kCases[] = {{3, 5000, 13, 13}, {6, 1000, 10, 0}, {5, 1000, 4, 0}};
    const int pos[8][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {0, 2}, {2, 1}, {1, 2}};
    const int spread[3][2] = {{0, 0}, {3, 3}, {0, 3}};
    for (const auto& c : kCases) {
        Frame f = frameOf([](int x, int y) { return (x + y) % 2 ? 103.0 : 97.0; });
        for (int j = 0; j < c.k; ++j) {
            const int* p = c.k == 3 ? spread[j] : pos[j];
            f.data()[p[1] * kN + p[0]] = c.amp - j * (c.amp / 20);
        }
        BgfPlane pl;
        EXPECT_EQ(bgfComputePlaneBG(&f, 0, 0, 0, 0, 0, 0, &pl), c.want) << c.k;
        SkewPixels* q = nullptr;
        ASSERT_EQ(bgfGatherPlane(&f, 16, 0, 0, 0, 0, 0, 0, &q), 16);
        EXPECT_EQ(16 - bgfMarkPlaneOutliers(q), c.left) << c.k;
        EXPECT_EQ(pl.m_npts, c.want) << c.k;
    }
}
