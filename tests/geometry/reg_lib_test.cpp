/*
 * Checks how a detector image is divided into a central disc and eight outer regions, in pixels
 * and in normalised coordinates. regInit stores the radius and middle that later calls work from,
 * so the fixture sets them again before each test. The expected outer centres lie at 0.75 of the
 * radius, 45 degrees apart.
 */
#include "geometry/reg_lib.h"

#include <gtest/gtest.h>

#include <cmath>

#include "xrayc/err_lib.h"

namespace {

class Regions : public ::testing::Test {
  protected:
    void SetUp() override { regInit(280, 256, 256); }
};

TEST_F(Regions, ClassifiesPositionsAndTheirNearestCentre) {
    struct Case {
        float x, y;
        int region, nearest;
        float d2centre;
    };
    // Region and nearest centre are separate answers: (356, 256) lies 100 pixels from centre 0 and
    // 110 from centre 1, so it is in region 1 yet nearest to 0. d2centre is measured to centre 0
    // whatever the nearest is.
    const Case kCases[] = {
        {256, 256, 0, 0, 0},     {336, 256, 0, 0, 6400},  // 80 pixels out: inside the central disc
        {356, 256, 1, 0, 10000},  // just outside the disc, still nearest the middle
        {256, 56, 3, 3, 40000},   // the top of the image is region 3
        {46, 256, 5, 5, 44100},  {466, 466, 8, 8, 88200}, {256, 466, 7, 7, 44100},
    };
    for (const Case& c : kCases) {
        xrayc::FVector d2(9, 0);
        int nearest = -1;
        EXPECT_EQ(regRegion(c.x, c.y, &nearest, &d2), c.region) << c.x << "," << c.y;
        EXPECT_EQ(nearest, c.nearest) << c.x << "," << c.y;
        EXPECT_NEAR(d2.az(0), c.d2centre, 0.02) << c.x << "," << c.y;
        // every distance is the squared distance to that region's centre in pixels
        for (int j = 0; j < 9; ++j) {
            float cx, cy;
            regCenter(j, &cx, &cy);
            const double want = (c.x - cx) * (c.x - cx) + (c.y - cy) * (c.y - cy);
            EXPECT_NEAR(d2.az(j), want, 1e-5 * want + 0.05) << j;
        }
    }
    EXPECT_EQ(regRegion(356, 256, nullptr, nullptr), 1);
}

TEST_F(Regions, CentresInPixelsAndHeldIndices) {
    struct Case {
        int i;
        float x, y;
    };
    // With radius 280 the outer centres are 210 pixels out, so a diagonal one is offset by 210 *
    // cos 45 = 148.4924 on each axis. Indices outside 0 to 8 are held to the nearer end.
    const Case kCases[] = {{0, 256, 256},
                           {1, 466, 256},
                           {2, 404.4924f, 107.5076f},
                           {3, 256, 46},
                           {4, 107.5076f, 107.5076f},
                           {5, 46, 256},
                           {6, 107.5076f, 404.4924f},
                           {7, 256, 466},
                           {8, 404.4924f, 404.4924f},
                           {-3, 256, 256},
                           {12, 404.4924f, 404.4924f}};
    for (const Case& c : kCases) {
        float x, y;
        regCenter(c.i, &x, &y);
        EXPECT_NEAR(x, c.x, 1e-3) << c.i;
        EXPECT_NEAR(y, c.y, 1e-3) << c.i;
    }
    EXPECT_EQ(regNRegions(), 9);
    EXPECT_EQ(regInit(100, 50, 60), 9);
    EXPECT_EQ(regRMax(), 100);
    float x, y;
    regCenter(1, &x, &y);
    // 50 + 0.75 * 100, from the new middle and radius.
    EXPECT_NEAR(x, 125, 1e-4);
    EXPECT_NEAR(y, 60, 1e-4);
}

TEST_F(Regions, ClassifierOnNormalisedCoordinates) {
    const xrayc::FVector* cx = nullptr;
    const xrayc::FVector* cy = nullptr;
    int nearest = -1;
    // Normalised y grows upwards: +0.8 falls in region 3, whose centre in pixels has the small y
    // of 46.
    EXPECT_EQ(regClassifier(0, 0.8f, &nearest, nullptr, &cx, &cy, false), 3);
    EXPECT_EQ(nearest, 3);
    ASSERT_NE(cx, nullptr);
    ASSERT_NE(cy, nullptr);
    EXPECT_NEAR(cy->az(3), 0.75f, 1e-6);
    EXPECT_EQ(regClassifier(0.9f, 0, nullptr, nullptr, nullptr, nullptr, true), 9);
    xrayc::FVector tooShort(4, 0);
    EXPECT_THROW(regClassifier(0.5f, 0, nullptr, &tooShort, nullptr, nullptr, false), xrayc::XCErr);
}

}  // namespace
