#include "geometry/diam_lib.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kRad = 3.14159265358979323846 / 180.0;

SangAngles angles(double tth, double omega, double phi, double chi) {
    return SangAngles{tth, omega, phi, chi, false, {0, 0, 0, 0}};
}

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
const double kBeam[2] = {500, 400};
const double kZero6[6] = {0, 0, 0, 0, 0, 0};
const double kZero3[3] = {0, 0, 0};

Orientation orientation(const double* zeros) {
    return Orientation(kIdentity, 1000, 0.71073, 0.7093, 0.71359, 2, kBeam, kZero6, zeros, kZero3);
}

// The spot positions are raw pixels; without spatial correction the beam centre maps to geometric
// (0, 0).
class Diam : public ::testing::Test {
  protected:
    void SetUp() override {
        sangSetTau(0);
        coordSetLinear(true);
        coordSetFrameSize(1024, 1024);
        coordSetUnwarpedBeamCenter(500, 400);
    }
    void TearDown() override {
        sangSetTau(0);
        coordSetLinear(false);
    }
};

TEST_F(Diam, WindowNormalIsTheDirectionPhiTurnsOntoTheBeam) {
    struct Case {
        double phid, zeros[4], want[3];
    };
    const Case kCases[] = {
        {0, {0, 0, 0, 0}, {1, 0, 0}},
        {90, {0, 0, 0, 0}, {0, 1, 0}},
        {-90, {0, 0, 0, 0}, {0, -1, 0}},
        {100, {0, 0, 10, 0}, {0, 1, 0}},  // the phi zero is removed first
    };
    for (const Case& c : kCases) {
        DiamParam dp;
        EXPECT_EQ(dp.getWindowAngle(), 0);
        dp.init(c.phid, SangAngles{c.zeros[0], c.zeros[1], c.zeros[2], c.zeros[3], false, {}}, 35);
        EXPECT_EQ(dp.getWindowAngle(), 35);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(dp.getD()->az(i), c.want[i], 1e-15) << c.phid;
    }
}

TEST_F(Diam, CosinesOfTheIncidentAndDiffractedRays) {
    const double zeros[4] = {0, 0, 0, 0};
    const Orientation ori = orientation(zeros);
    DiamParam dp;
    dp.init(0, angles(0, 0, 0, 0), 40);
    double inc = -1;
    // the beam centre at zero angles: both rays along the normal
    EXPECT_NEAR(diamComputeAngle(dp, CoordXYRaw(500.0f, 400.0f), angles(0, 0, 0, 0), ori, &inc), 1,
                1e-12);
    EXPECT_NEAR(inc, 1, 1e-15);
    // omega 90 turns the cell axis across the beam
    diamComputeAngle(dp, CoordXYRaw(500.0f, 400.0f), angles(0, 90, 0, 0), ori, &inc);
    EXPECT_NEAR(inc, 0, 1e-15);
    // a ray at 2-theta 90 runs across the normal
    EXPECT_NEAR(diamComputeAngle(dp, CoordXYRaw(500.0f, 400.0f), angles(90, 0, 0, 0), ori, nullptr),
                0, 1e-15);
    // a spot off the centre: the cosine of its 2-theta
    const double c =
        diamComputeAngle(dp, CoordXYRaw(800.0f, 400.0f), angles(0, 0, 0, 0), ori, &inc);
    EXPECT_NEAR(c, 1000 / std::sqrt(1000.0 * 1000 + 300 * 300), 1e-12);
    // the orientation's zeros are removed from the frame's setting
    const double z2[4] = {30, 20, 0, 0};
    diamComputeAngle(dp, CoordXYRaw(500.0f, 400.0f), angles(30, 20, 0, 0), orientation(z2), &inc);
    EXPECT_NEAR(inc, 1, 1e-15);
    EXPECT_NEAR(diamComputeAngle(dp, CoordXYRaw(500.0f, 400.0f), angles(30, 50, 0, 0),
                                 orientation(z2), &inc),
                std::cos(30 * kRad), 1e-12);
    EXPECT_NEAR(inc, std::cos(30 * kRad), 1e-12);
}

}  // namespace
