#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/int_lib.h"
#include "profiles/prof_lib.h"
#include "shell/pgm_lib.h"
#include "xrayc/frm_lib.h"

namespace {

constexpr int kIntCode = 1109 << 16;

int errCode(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const xrayc::XCErr& e) {
        return e.get();
    }
    return 0;
}

// A run whose model profiles are still the seed: the Gaussian exp(-4 r^2) in a box of
// half-widths x 4, y 3, z 2. Its voxels of at least 2% of the peak are those with
// (x/4)^2 + (y/3)^2 + (z/2)^2 <= 0.944 (the next value, 1.0, falls below): 93 voxels. The
// counts below are of that set shifted onto itself, worked out separately.
class IntOverlap : public ::testing::Test {
  protected:
    void SetUp() override {
        pgmSetIOThreads(0);
        xrayc::frmSetFrameSize(64, 64);
        Profile::setSmear(1.0f, 1.0f, 1.0f);
        intConstruct(64, 64, 1, 3, 4, 3, 2, 1, 0.02f, false);
        setIdentity(&xf.m_doublet.m_xToP, 1.0);
        setIdentity(&xf.m_singlet.m_xToP, 2.0);
        xf.m_bPreferSinglet = false;
    }
    void TearDown() override {
        intTerm();
        Profile::setSmear(1.0f, 1.0f, 1.0f);
    }
    static void setIdentity(xrayc::DMatrix* m, double d) {
        *m = 0.0;
        for (int i = 0; i < 3; ++i) m->az(i, i) = d;
    }
    // With twin separation 0.95 the separation maps onto the profile one to one.
    bool overlap(double dx, double dy, double dz, double minComVol, bool wide = false,
                 double r1 = 10.0) {
        return intIsOverlap(CoordXYRaw(30.0, 30.0), static_cast<float>(r1),
                            CoordXYRaw(30.0 + dx, 30.0 + dy), static_cast<float>(r1 + dz), 64, 64,
                            xf, box, 1.0, 0.95, minComVol, wide);
    }

    Xforms xf;
    xrayc::DVector box{3, 0, 6.0, 5.0, 3.0};
};

TEST_F(IntOverlap, BoxTestAloneDecidesBelowRatioMinusOne) {
    struct Case {
        double dx, dy, r1, r2;
        bool want;
    };
    const Case kCases[] = {
        {5.9, -4.9, 10.0, 12.9, true},
        {6.0, 0.0, 10.0, 10.0, false},    // the box edge itself is outside
        {0.0, -5.0, 10.0, 10.0, false},   // y
        {0.0, 0.0, 10.0, 13.0, false},    // scan angle
        {0.0, 0.0, 179.0, -179.5, true},  // 1.5 degrees across the turn
        {0.0, 0.0, -179.0, 179.0, true},  // -2 degrees across the turn
        {0.0, 0.0, 0.0, 359.9, true},     // the long way round is -0.1
    };
    intTerm();  // the box test needs no model profiles
    for (const Case& c : kCases) {
        EXPECT_EQ(intIsOverlap(CoordXYRaw(100.0, 100.0), static_cast<float>(c.r1),
                               CoordXYRaw(100.0 + c.dx, 100.0 + c.dy), static_cast<float>(c.r2), 64,
                               64, xf, box, -1.5, 0.95, 2.0, false),
                  c.want)
            << c.dx << " " << c.dy << " " << c.r1 << " " << c.r2;
    }
    // a ratio of exactly -1 already asks for the profile test
    EXPECT_EQ(errCode([&] {
                  intIsOverlap(CoordXYRaw(100.0, 100.0), 10.0f, CoordXYRaw(101.0, 100.0), 10.0f, 64,
                               64, xf, box, -1.0, 0.95, 0.5, false);
              }),
              kIntCode + 21);
}

TEST_F(IntOverlap, SharedShareOfTheShiftedModelDecides) {
    struct Case {
        double dx, dy, dz;
        int shared;  // of 93
    };
    const Case kCases[] = {
        {0.0, 0.0, 0.0, 93},  {1.0, 0.0, 0.0, 78}, {2.5, 0.0, 0.0, 63},
        {-2.5, 0.0, 0.0, 63},  // truncated toward zero: a shift of -2, not -3 (48)
        {0.0, 2.0, 0.0, 51},  {0.0, 0.0, 2.0, 31}, {1.0, 1.0, 1.0, 44},
        {2.0, 1.0, 0.0, 54},
    };
    for (const Case& c : kCases) {
        const double share = c.shared / 93.0;
        EXPECT_TRUE(overlap(c.dx, c.dy, c.dz, share)) << c.dx << " " << c.dy << " " << c.dz;
        EXPECT_FALSE(overlap(c.dx, c.dy, c.dz, share + 1e-9)) << c.dx << " " << c.dy << " " << c.dz;
    }
}

TEST_F(IntOverlap, SeparationScalesAndPreferredTransformMapTheShift) {
    // twin separation 0.475: 0.95 / 0.475 doubles the shift of 1 pixel to 2 voxels
    auto at = [&](double sep, double minComVol) {
        return intIsOverlap(CoordXYRaw(30.0, 30.0), 10.0f, CoordXYRaw(31.0, 30.0), 10.0f, 64, 64,
                            xf, box, 1.0, sep, minComVol, false);
    };
    EXPECT_TRUE(at(0.475, 63 / 93.0));
    EXPECT_FALSE(at(0.475, 63 / 93.0 + 1e-9));
    // no separation: the basis 0.95 alone, so one pixel truncates to no shift at all
    EXPECT_TRUE(at(0.0, 1.0));
    // the singlet (twice the doublet) when it is preferred
    xf.m_bPreferSinglet = true;
    EXPECT_TRUE(overlap(1.0, 0.0, 0.0, 63 / 93.0));
    EXPECT_FALSE(overlap(1.0, 0.0, 0.0, 63 / 93.0 + 1e-9));
}

TEST_F(IntOverlap, SmearNarrowsTheInnerBox) {
    // x smear 3.7 truncates to 3: the inner box keeps x from -2 to 2, 75 voxels of which 45
    // stay significant after a shift of 2
    Profile::setSmear(1.0f, 1.0f, 3.7f);
    EXPECT_TRUE(overlap(2.0, 0.0, 0.0, 45 / 75.0));
    EXPECT_FALSE(overlap(2.0, 0.0, 0.0, 45 / 75.0 + 1e-9));
}

TEST_F(IntOverlap, WideFramesScaleByTheAngularOffsetInsteadOfShifting) {
    // 2.4 degrees of 3: the shift keeps no scan angle (all 93 shared), scaled by 1 - 0.8
    EXPECT_TRUE(overlap(0.0, 0.0, 2.4, 0.2 - 1e-4, true));
    EXPECT_FALSE(overlap(0.0, 0.0, 2.4, 0.2 + 1e-4, true));
    // without wide frames the same offset shifts by 2 voxels along z
    EXPECT_TRUE(overlap(0.0, 0.0, 2.4, 31 / 93.0));
    EXPECT_FALSE(overlap(0.0, 0.0, 2.4, 31 / 93.0 + 1e-9));
    // -357.6 folds to 2.4 across the turn and scales alike
    EXPECT_TRUE(overlap(0.0, 0.0, -357.6, 0.2 - 1e-4, true, 179.0));
    EXPECT_FALSE(overlap(0.0, 0.0, -357.6, 0.2 + 1e-4, true, 179.0));
}

TEST_F(IntOverlap, NoSignificantVoxelIsNoOverlap) {
    // smear 6 along x leaves the inner box no column at all: nothing is counted
    Profile::setSmear(1.0f, 1.0f, 6.0f);
    EXPECT_FALSE(overlap(0.0, 0.0, 0.0, 0.0));
}

TEST_F(IntOverlap, MissingModelsOrShortBoxAreErrors) {
    xrayc::DVector shortBox(2, 0, 6.0, 5.0);
    EXPECT_EQ(errCode([&] {
                  intIsOverlap(CoordXYRaw(1.0, 1.0), 0.0f, CoordXYRaw(1.0, 1.0), 0.0f, 64, 64, xf,
                               shortBox, -2.0, 0.95, 0.5, false);
              }),
              kIntCode + 22);
    intTerm();
    EXPECT_EQ(errCode([&] { overlap(1.0, 0.0, 0.0, 0.5); }), kIntCode + 21);
}

}  // namespace
