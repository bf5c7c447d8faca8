#include "engine/ints_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The module's run state is process-wide: every test leaves it neutral.
class IntsBox : public ::testing::Test {
  protected:
    void TearDown() override {
        intsSetBoxFactor(0, 1);
        intsSetAlpha1Dist(2);
    }
};

TEST_F(IntsBox, BoxFactorIsTheHeldCubeRootOfTheVolumeScale) {
    struct Case {
        double dvol, scale, stl2, want;
    };
    const Case kCases[] = {
        {0, 1, 0.3, 1},                           // neutral model
        {5e-7, 1 + 5e-7, 0.3, 1},                 // within the neutral tolerance
        {0, 8, 0.3, 2},                           // no resolution term
        {0, 1000, 0.0, 5},                        // 10, held to 5
        {0, 0.001, 0.0, 0.2},                     // 0.1, held to 0.2
        {3, 1, std::log(8.0) / 3, 2},             // exp(3 * ln 8 / 3) = 8
        {-2, 27, std::log(27.0) / 2, 1},          // the growth cancels the scale
        {0, 1 + 3e-6, 0.0, std::cbrt(1 + 3e-6)},  // just outside the tolerance
        {0, -8, 0.0, 0.2},                        // no real root: the smallest box
    };
    for (const auto& c : kCases) {
        intsSetBoxFactor(c.dvol, c.scale);
        EXPECT_NEAR(intsGetBoxFactor(c.stl2), c.want, 1e-13)
            << c.dvol << " " << c.scale << " " << c.stl2;
    }
    intsSetBoxFactor(0, 1);
    EXPECT_EQ(intsGetBoxFactor(0.7), 1.0);  // exactly, not merely near
}

TEST_F(IntsBox, AlphaOneSitsAtMinusOneOverRatioPlusOne) {
    struct Case {
        double ratio, want;
    };
    const Case kCases[] = {{2, -1.0 / 3}, {0, -1.0 / 3}, {-1, -1.0 / 3}, {1, -0.5}, {4, -0.2}};
    for (const auto& c : kCases) {
        intsSetAlpha1Dist(c.ratio);
        EXPECT_DOUBLE_EQ(intsGetAlpha1Dist(), c.want) << c.ratio;
    }
}

TEST(IntsHalfWidth, InterpolatesExtrapolatesOrGivesTheLength) {
    struct Case {
        std::vector<float> line;
        double thresh, want;
    };
    const Case kCases[] = {
        {{10, 8, 4, 2}, 0.5, 1.75},
        {{10, 8, 6}, 0.5, 2.5 * std::sqrt(std::log(2.0) / std::log(10.0 / 6))},
        {{10, 4}, 0.5, 5.0 / 6},   // falls below at the first step
        {{10, 10, 10}, 0.5, 2.5},  // flat: no fall below and no extrapolation
        {{10, 12, 11}, 0.5, 2.5},  // the line ends above its first sample
        {{10}, 0.5, 0.5},          // one sample
        {{10, 8, 4, 2}, 0.0, 4},   // no level
        {{10, 8, 4, 2}, 1.0, 4},   // level at the peak
        {{-10, -8, -4}, 0.5, 3},   // negative peak
        {{10, 8, 4, 2}, 0.85, 0.75},
    };
    for (const auto& c : kCases) {
        EXPECT_NEAR(intsHalfWidth(c.line.data(), static_cast<int>(c.line.size()), c.thresh), c.want,
                    1e-12)
            << c.line.size() << " " << c.thresh;
    }
    EXPECT_EQ(intsHalfWidth(nullptr, 0, 0.5), 0.0);  // an empty line is never read
}

}  // namespace
