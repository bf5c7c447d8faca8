#include "engine/intp_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/ints_lib.h"
#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "geometry/ori_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;

TEST(IntpHash, MixesBothWordsAndKeepsTheSignOfTheShift) {
    struct Case {
        int h, k, l, m, n, p;
    };
    const Case kCases[] = {
        {0, 0, 0, 0, 0, 0}, {1, -2, 3, 0, 0, 0}, {-511, 512, 7, 1, -1, 2}, {40, 40, -40, 0, 0, 0}};
    for (const Case& c : kCases) {
        IntpMarkedSpot s;
        s.m_key = HKLKey(c.h, c.k, c.l, c.m, c.n, c.p);
        const uint32_t hkl =
            static_cast<uint32_t>(((c.h + 511) << 20) + ((c.k + 511) << 10) + (c.l + 511));
        const uint32_t mnp =
            static_cast<uint32_t>(((c.m + 511) << 20) + ((c.n + 511) << 10) + (c.p + 511));
        const uint32_t a = mnp * 0x4000FFFFu + hkl * 1824726041u;
        // arithmetic shift of the signed word
        const int32_t sa = static_cast<int32_t>(a);
        const uint32_t shifted = sa < 0 ? ~(~a >> 16) : a >> 16;
        EXPECT_EQ(intpHash(s), static_cast<int>(a + shifted)) << c.h << " " << c.k << " " << c.l;
    }
}

// The key's two words as given, with the 32-bit wrap-around worked out by hand.
TEST(IntpHash, WordsOfTheKeyHashToTheirWorkedValues) {
    struct Case {
        int hkl, mnp, want;
    };
    const Case kCases[] = {{0, 0, 0}, {1, 0, 1824753884}, {2, 0, -645525064}, {0, 1, 1073823743}};
    for (const Case& c : kCases) {
        IntpMarkedSpot s;
        s.m_key.m_hkl = c.hkl;
        s.m_key.m_mnp = c.mnp;
        EXPECT_EQ(intpHash(s), c.want) << c.hkl << " " << c.mnp;
    }
    // one entry for one key, wherever it was predicted
    HashSet<IntpMarkedSpot> set(512, intpHash);
    IntpMarkedSpot a, b;
    a.m_key = b.m_key = HKLKey(3, -4, 5, 0, 0, 0);
    a.m_xyraw = CoordXYRaw(10.0f, 20.0f);
    b.m_xyraw = CoordXYRaw(300.0f, 40.0f);
    b.m_rot1 = 7.0f;
    EXPECT_TRUE(set.insert(a));
    EXPECT_FALSE(set.insert(b));
    EXPECT_EQ(set.size(), 1);
    EXPECT_EQ(set.entry(0)->m_xyraw.m_x, 10.0f);
}

// The pixels of an ellipse, counted independently: box edges and semi-axes by hand.
TEST(IntpMarkArea, MarksTheWholeBoxEllipseClippedToTheFrame) {
    struct Case {
        const char* what;
        double x, y, sx, sy;
        // box from the rule: trunc(c - s/2) .. trunc(c + s/2 + 0.999)
        int x0, x1, y0, y1;
        int rows = 16, cols = 20;
    };
    const Case kCases[] = {
        {"inside", 10.0, 8.0, 3.0, 5.0, 8, 12, 5, 11},
        {"clipped at the corner", 1.2, 0.7, 6.0, 4.0, -1, 5, -1, 3},
        {"beyond the right edge", 19.0, 15.0, 4.0, 4.0, 17, 21, 13, 17},
        {"a point", 4.0, 4.0, 0.0, 0.0, 4, 4, 4, 4},
        // the columns' terms are worked out in strips: a box across strips is one ellipse
        {"wider than a strip", 150.0, 8.0, 281.0, 9.0, 9, 291, 3, 13, 16, 300},
    };
    for (const Case& c : kCases) {
        Frame f("F", c.rows, c.cols);
        f.set(5);
        f.data()[0] = 0x80000003u;  // an earlier mark stays
        intpMarkArea(&f, c.x, c.y, c.sx, c.sy);
        const double a = (c.x1 - c.x0 + 1) / 2.0, b = (c.y1 - c.y0 + 1) / 2.0;
        const double xc = (c.x0 + c.x1) / 2.0, yc = (c.y0 + c.y1) / 2.0;
        int marked = 0;
        for (int iy = 0; iy < c.rows; ++iy)
            for (int ix = 0; ix < c.cols; ++ix) {
                const double e = std::pow((ix - xc) / a, 2) + std::pow((iy - yc) / b, 2);
                const bool in = ix >= c.x0 && ix <= c.x1 && iy >= c.y0 && iy <= c.y1 && e <= 1;
                const unsigned int v = f.data()[iy * c.cols + ix];
                const unsigned int base = ix == 0 && iy == 0 ? 0x80000003u : 5u;
                EXPECT_EQ(v, in ? (base | 0x80000000u) : base) << c.what << " " << ix << "," << iy;
                marked += in;
            }
        EXPECT_GT(marked, 0) << c.what;
    }
}

// Predictions from absurd goniometer zeros land far beyond any int: nothing of the frame is
// touched, and a box wider than any int still covers the frame as an ellipse would.
TEST(IntpMarkArea, PositionsBeyondAnyIntMarkNothing) {
    const double inf = INFINITY, nan = NAN;
    struct Case {
        const char* what;
        double x, y, sx, sy;
    };
    const Case kCases[] = {
        {"far right", 2147483647.0 * 4, 8.0, 6.0, 6.0},
        {"far left", -3e9, 8.0, 6.0, 6.0},
        {"far down", 10.0, 1e30, 6.0, 6.0},
        {"far up", 10.0, -1e300, 6.0, 6.0},
        {"just past int", 2147483648.0, 2147483648.0, 2.0, 2.0},
        {"infinite", inf, -inf, 6.0, 6.0},
        {"not a number", nan, 8.0, 6.0, 6.0},
        {"not a number of a size", 10.0, 8.0, nan, 6.0},
        {"far off and huge", 1e30, 1e30, 1e10, 1e10},
    };
    for (const Case& c : kCases) {
        Frame f("F", 16, 20);
        f.set(5);
        intpMarkArea(&f, c.x, c.y, c.sx, c.sy);
        int marked = 0;
        for (int i = 0; i < 16 * 20; ++i) marked += f.data()[i] != 5u;
        EXPECT_EQ(marked, 0) << c.what;
    }
    Frame f("F", 16, 20);
    f.set(5);
    intpMarkArea(&f, 10.0, 8.0, 1e30, 1e30);
    for (int i = 0; i < 16 * 20; ++i) EXPECT_EQ(f.data()[i], 5u | 0x80000000u) << i;
}

TEST(IntsPaddedLimit, WidensTwoThetaByTheSpotSize) {
    float tt = 0;
    // d 0.8 at 0.71073: 2-theta 52.745, plus 3.5 x 0.7
    const xrayc::FVector spot(3, 0, 0.5f, 0.7f, 0.3f);
    EXPECT_NEAR(intsComputePaddedResolutionLimit(0.8f, spot, 0.71073f, &tt), 0.7670989, 1e-6);
    EXPECT_NEAR(tt, 55.195133, 1e-4);
    // no limit: the whole sphere, then widened past it
    const xrayc::FVector spot2(3, 0, 0.5f, 0.2f, 0.3f);
    EXPECT_NEAR(intsComputePaddedResolutionLimit(0.0f, spot2, 0.71073f, &tt), 0.3554065, 1e-6);
    EXPECT_NEAR(tt, 181.75, 1e-4);
    EXPECT_NEAR(intsComputePaddedResolutionLimit(-2.0f, spot2, 0.71073f, nullptr), 0.3554065, 1e-6);
}

// A flat detector at 286.72 pixels with the beam on pixel (255.5, 255.5).
class IntsPredict : public ::testing::Test {
  protected:
    void SetUp() override {
        sangSetTau(0);
        coordSetLinear(true);
        coordSetFrameSize(512, 512);
        coordSetUnwarpedBeamCenter(255.5f, 255.5f);
        const double ort[9] = {1 / 8.5, 0, 0, 0, 1 / 10.2, 0, 0, 0, 1 / 12.7};
        const double beam[2] = {255.5, 255.5}, det[6] = {}, zeros[4] = {}, tr[3] = {};
        ori = Orientation(ort, 286.72, 0.71073, 0.70930, 0.71359, 2.0, beam, det, zeros, tr);
        same = Orientation(ort, 286.72, 0.71073, 0.71073, 0.71073, 2.0, beam, det, zeros, tr);
    }
    Orientation ori, same;
    SangAngles s{0, 10, 0, 0, false, {0, 10, 0, 0}};
};

TEST_F(IntsPredict, WithoutTheSplitOneProjectionAndNoOffset) {
    const xrayc::DVector v(3, 0, 2 / 8.5, 1 / 10.2, 1 / 12.7);
    for (bool split : {false, true}) {
        const Orientation& o = split ? same : ori;  // equal lines, or no split asked
        xrayc::FVector dl(3, 0, 9.0f, 9.0f, 9.0f);
        CoordXYGeo xy;
        CoordXYRaw raw;
        float rot = 0;
        ASSERT_EQ(intsPredictSpot(v, &o, s, split, &dl, &xy, &raw, &rot), 0);
        CoordXYGeo want;
        float r1 = 0, r2 = 0;
        ASSERT_EQ(geoVToXY(v, o, 0.0f, s, &want, &r1, &r2), 0);
        EXPECT_EQ(xy.m_x, want.m_x);
        EXPECT_EQ(xy.m_y, want.m_y);
        EXPECT_EQ(rot, r1);
        EXPECT_EQ(raw.m_x, CoordXYRaw(want).m_x);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(dl.az(i), 0.0f) << split;
    }
}

TEST_F(IntsPredict, SplitOffsetPointsAwayFromTheBeam) {
    const xrayc::DVector v(3, 0, 2 / 8.5, 1 / 10.2, 1 / 12.7);
    xrayc::FVector dl(3, 0);
    CoordXYGeo xy;
    CoordXYRaw raw;
    float rot = 0;
    ASSERT_EQ(intsPredictSpot(v, &ori, s, true, &dl, &xy, &raw, &rot), 0);
    // the longer alpha-2 line diffracts at a larger angle: farther out along the radius, in
    // raw pixels from the beam
    const double ox = raw.m_x - 255.5, oy = raw.m_y - 255.5;
    const double r = std::hypot(ox, oy);
    ASSERT_GT(std::fabs(oy), 10);  // a row offset tells raw from geometric y
    const double radial = (dl.az(0) * ox + dl.az(1) * oy) / r;
    EXPECT_GT(radial, 0.3);
    // d sin(theta) = dlambda / (2 d): on a flat detector at D the radius grows by about
    // D (1 + (r/D)^2) d(2 theta)
    const double D = 286.72, tth = std::atan(r / D);
    const double dsp =
        1 / std::sqrt(std::pow(2 / 8.5, 2) + std::pow(1 / 10.2, 2) + std::pow(1 / 12.7, 2));
    const double d2t = 2 * (0.71359 - 0.70930) / (2 * dsp) / std::cos(tth / 2);
    EXPECT_NEAR(radial, D / std::pow(std::cos(tth), 2) * d2t, 0.05 * radial);
    // and exactly the raw positions of the two lines projected on their own
    const double ort[9] = {1 / 8.5, 0, 0, 0, 1 / 10.2, 0, 0, 0, 1 / 12.7};
    const double beam[2] = {255.5, 255.5}, det[6] = {}, zeros[4] = {}, tr[3] = {};
    CoordXYRaw line[2];
    float rline[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const double w = i == 0 ? 0.70930 : 0.71359;
        const Orientation one(ort, 286.72, w, w, w, 2.0, beam, det, zeros, tr);
        CoordXYGeo g;
        float r2 = 0;
        ASSERT_EQ(geoVToXY(v, one, 0.0f, s, &g, &rline[i], &r2), 0);
        line[i] = CoordXYRaw(g);
    }
    EXPECT_NEAR(dl.az(0), line[1].m_x - line[0].m_x, 1e-3);
    EXPECT_NEAR(dl.az(1), line[1].m_y - line[0].m_y, 1e-3);
    EXPECT_NEAR(dl.az(2), rline[1] - rline[0], 1e-4);
}

}  // namespace
