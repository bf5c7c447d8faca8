#include "geometry/zskewlib.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "geometry/physchar.h"

namespace {

// A 2 x 2 mosaic of 512-pixel tiles with a different plane on every tile.
constexpr float kDx[4] = {0.001f, -0.001f, 0.0f, 0.0005f};
constexpr float kDy[4] = {0.0f, 0.002f, -0.0015f, -0.0005f};

// The plane of tile t at raw (x, y), worked out independently: lifted so that its minimum
// over the tile's 512 x 512 pixels is 0.
double plane(int t, double x, double y) {
    const int x0 = (t % 2) * 512, y0 = (t / 2) * 512;
    const double lift =
        -511.0 * std::min<double>(kDy[t], 0.0) - 511.0 * std::min<double>(kDx[t], 0.0);
    return (x - x0) * kDx[t] + (y - y0) * kDy[t] + lift;
}

// Every test leaves the process-wide detector and skew state as it found them.
class Skew : public ::testing::Test {
  protected:
    void SetUp() override {
        mSaved = *physCurrentDetector();
        mWidth = ZShutterless::width();
        mFlag = ZShutterless::isShutterless();
    }
    void TearDown() override {
        *physCurrentDetector() = mSaved;
        ZShutterless::setRunValues(mWidth, mFlag);
    }
    static void makeMosaic() {
        PhysChar* d = physCurrentDetector();
        d->setUpMosaic(2, 2, 1024, 1024, nullptr, nullptr);
        d->setUpShutterless(2, 2, kDx, kDy);
    }

    PhysChar mSaved{xrayc::FRM_TRELMCCD};
    float mWidth = 0;
    bool mFlag = false;
};

}  // namespace

TEST_F(Skew, TransformationTakesTheWidthAndTheDetectorsFlag) {
    ZShutterless::setTransformation(0.25f);
    EXPECT_EQ(ZShutterless::width(), 0.25f);
    EXPECT_FALSE(ZShutterless::isShutterless());
    makeMosaic();
    ZShutterless::setTransformation(0.3f);
    EXPECT_TRUE(ZShutterless::isShutterless());
    // the flag is a copy: changing the detector afterwards does not reach it
    physCurrentDetector()->init(xrayc::FRM_TRELMCCD);
    EXPECT_TRUE(ZShutterless::isShutterless());
}

TEST_F(Skew, SkewFollowsTheTilesPlaneTimesTheWidth) {
    makeMosaic();
    ZShutterless::setTransformation(0.5f);
    struct Case {
        float x, y;
        int tile;
    };
    const Case kCases[] = {{0, 0, 0},       {511, 300, 0},  {512, 0, 1},   {1023, 511, 1},
                           {100, 512, 2},   {100, 1023, 2}, {700, 700, 3}, {511.9f, 10, 0},
                           {2000, 2000, 3}, {-5, -5, 0}};
    ZShutterless z;
    for (const Case& c : kCases) {
        z.skew(c.x, c.y);
        EXPECT_NEAR(z.m_zskew, 0.5 * plane(c.tile, c.x, c.y), 1e-6) << c.x << "," << c.y;
    }
    // the record comes back, its first member the skew
    EXPECT_EQ(&z.skew(3, 4), &z);
}

TEST_F(Skew, NeverNegativeInsideAShutterlessTile) {
    makeMosaic();
    ZShutterless::setTransformation(1.0f);
    ZShutterless z;
    float lowest = 1e9f;
    for (int y = 0; y < 1024; y += 73)
        for (int x = 0; x < 1024; x += 71) {
            z.skew(static_cast<float>(x), static_cast<float>(y));
            lowest = std::min(lowest, z.m_zskew);
        }
    for (float x : {0.0f, 511.0f, 512.0f, 1023.0f})
        for (float y : {0.0f, 511.0f, 512.0f, 1023.0f}) {
            z.skew(x, y);
            lowest = std::min(lowest, z.m_zskew);
        }
    EXPECT_GE(lowest, -1e-6f);
}

TEST_F(Skew, SetSkewsOnlyWhileTheRunIsShutterless) {
    makeMosaic();
    ZShutterless z;
    ZShutterless::setTransformation(0.5f);
    z.set(700, 700, 12.5f);
    EXPECT_EQ(z.m_z, 12.5f);
    EXPECT_NEAR(z.m_zskew, 0.5 * plane(3, 700, 700), 1e-6);

    ZShutterless::setRunValues(ZShutterless::width(), false);
    z.set(700, 700, 13.0f);
    EXPECT_EQ(z.m_z, 13.0f);
    EXPECT_EQ(z.m_zskew, 0.0f);
    // called directly, skew evaluates the plane whatever the flag
    z.skew(700, 700);
    EXPECT_NEAR(z.m_zskew, 0.5 * plane(3, 700, 700), 1e-6);
}

TEST_F(Skew, PlanesOfAnotherLayoutGiveNoSkew) {
    makeMosaic();
    ZShutterless::setTransformation(1.0f);
    // more tiles than the planes were set up for, without the planes that should follow
    physCurrentDetector()->setUpMosaic(4, 4, 1024, 1024, nullptr, nullptr);
    ZShutterless z;
    z.skew(1000, 1000);
    EXPECT_EQ(z.m_zskew, 0.0f);
}
