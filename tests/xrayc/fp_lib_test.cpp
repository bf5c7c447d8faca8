/*
 * Pins down the results of the fp helpers for rounding, angle reduction, bit comparison,
 * elementary functions and vector length. Results that must be exact are compared with equality,
 * and the others within a tolerance suited to float or double. The angle reductions are also run
 * on huge and non-finite values under a time limit, because a reduction that never ends would
 * otherwise hang the whole test program.
 */
#include "xrayc/fp_lib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "tests/xrayc/ends_within.h"

namespace {

TEST(FpRounding, FollowsEachHelpersRule) {
    struct Case {
        double v;
        int roundInt, floorInt, ceilInt;
        double round;
    };
    // fpRoundInt takes halves to the even neighbour, 2.5 to 2 and 3.5 to 4, while fpRound takes
    // them away from zero, 2.5 to 3 and -2.5 to -3. fpFloorInt and fpCeilInt treat a value very
    // close to an integer as that integer: 2.99999999 has floor 3 and 2.00000001 has ceiling 2,
    // but 2.0000001 is far enough away to have ceiling 3.
    const Case kCases[] = {
        {2.5, 2, 2, 3, 3.0},
        {3.5, 4, 3, 4, 4.0},
        {-2.5, -2, -3, -2, -3.0},
        {-0.5, 0, -1, 0, -1.0},
        {2.99999999, 3, 3, 3, 3.0},
        {2.00000001, 2, 2, 2, 2.0},
        {2.0000001, 2, 2, 3, 2.0},
        {-7.2, -7, -8, -7, -7.0},
        {1e9 + 0.5, 1000000000, 1000000000, 1000000001, 1e9 + 1},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(xrayc::fpRoundInt(c.v), c.roundInt) << c.v;
        EXPECT_EQ(xrayc::fpFloorInt(c.v), c.floorInt) << c.v;
        EXPECT_EQ(xrayc::fpCeilInt(c.v), c.ceilInt) << c.v;
        EXPECT_EQ(xrayc::fpRound(c.v), c.round) << c.v;
    }
    EXPECT_EQ(xrayc::fpRound(2.5f), 3.0f);
    // The lowest int is written as a subtraction because 2147483648 does not fit an int, so its
    // negation would have a wider type.
    EXPECT_EQ(xrayc::fpRoundInt(-2147483648.0), -2147483647 - 1);
}

TEST(FpAngles, DifferencesStayInOneTurn) {
    // The first angle minus the second is brought back by whole turns: 10 - 350 is -340, and one
    // turn more gives 20.
    EXPECT_EQ(xrayc::fpAngDif180(10.0, 350.0), 20.0);
    EXPECT_EQ(xrayc::fpAngDif180(350.0, 10.0), -20.0);
    EXPECT_EQ(xrayc::fpAngDif180(180.0, 0.0), 180.0);
    // A difference of exactly half a turn keeps its sign here, unlike in fpFold180, which turns
    // -180 into 180.
    EXPECT_EQ(xrayc::fpAngDif180(-180.0, 0.0), -180.0);
    EXPECT_EQ(xrayc::fpAngDif180(1090.0f, 0.0), 10.0);
    // folding: 359 is -1, the half turn stays positive, far-off values come back
    struct Fold {
        double in, out;
    };
    const Fold kFolds[] = {{359.0, -1.0},  {180.0, 180.0},   {-180.0, 180.0},      {-181.0, 179.0},
                           {540.0, 180.0}, {-539.5, -179.5}, {3.6e6 + 12.5, 12.5}, {0.0, 0.0}};
    for (const auto& f : kFolds) EXPECT_DOUBLE_EQ(xrayc::fpFold180(f.in), f.out) << f.in;
    // The remainder takes the sign of the period, where std::fmod would give -30.
    EXPECT_EQ(xrayc::fpPosMod(-30.0, 360.0), 330.0);
    EXPECT_EQ(xrayc::fpPosMod(390.0, 360.0), 30.0);
    struct Case {
        double a, b;
    };
    const Case kCases[] = {{725, 0},      {-725, 10},  {1e6 + 10, 10},
                           {-3.6e7, 100}, {170, -170}, {5, 5}};
    for (const auto& c : kCases) {
        // The first angle is moved by whole turns to within half a turn of the second: for 170 and
        // -170 the result is -190, 20 below the reference.
        const double r = xrayc::fpAngConformPeriod(c.a, c.b);
        EXPECT_GE(r - c.b, -180.0) << c.a;
        EXPECT_LE(r - c.b, 180.0) << c.a;
        // The shift must be a whole number of turns, or the result would be near the reference but
        // a different direction. The tolerance allows for rounding in the division.
        const double turns = (c.a - r) / 360.0;
        EXPECT_NEAR(turns, std::round(turns), 1e-9) << c.a;
    }
    EXPECT_EQ(xrayc::fpAngConformPeriod(725.0, 0.0), 5.0);
}

// The angle reductions end for every double: ordinary angles come out exactly as single
// turns would give them, a non-finite angle as NaN, and where no turn can be told (2^31 turns
// apart, or a reference whose whole degrees are not exact) the reference stands in.
TEST(FpAngles, EveryDoubleEndsWithADefinedAngle) {
    // two52 is 2^52, from which on a double has no fractional bits.
    const double inf = INFINITY, nan = NAN, two52 = 4503599627370496.0;
    enum Fn { Conform, Dif, Fold };
    struct Case {
        Fn fn;
        double a, b, want;  // want NaN: a NaN is wanted; Fold takes a alone
    };
    // fpAngConformPeriod still reduces 2147483646 turns plus 5 to 5, but with one turn more it
    // returns the reference, 0. The other two go on reducing beyond that: 1e21 gives -80 in both,
    // while fpAngConformPeriod with reference 30 gives 30. At half a turn fpAngDif180 keeps the
    // sign, so -540 gives -180, and fpFold180 gives 180.
    const std::vector<Case> cases = {
        {Conform, 725, 0, 5},
        {Conform, -725, 10, -5},
        {Conform, 1e6 + 10, 10, -70},
        {Conform, 170, -170, -190},
        {Conform, 190, 10, 190},    // half a turn above stays
        {Conform, -170, 10, -170},  // and half a turn below
        {Conform, -3.6e7, 100, 0},
        {Conform, 12.5, 3612.5, 3612.5},
        {Conform, 360.0 * 2147483646 + 5, 0, 5},
        {Conform, 360.0 * 2147483647 + 5, 0, 0},
        {Conform, 1e21, 30, 30},
        {Conform, -1e21, 0, 0},
        {Conform, 1e300, -45, -45},
        {Conform, 30, 1e21, 1e21},
        {Conform, 0, two52, two52},
        {Conform, inf, 0, nan},
        {Conform, -inf, 10, nan},
        {Conform, nan, 0, nan},
        {Conform, 10, inf, nan},
        {Conform, 10, -inf, nan},
        {Conform, 10, nan, nan},
        {Dif, 10, 350, 20},
        {Dif, 540, 0, 180},
        {Dif, -540, 0, -180},
        {Dif, 900, 0, 180},
        {Dif, -900, 0, -180},
        {Dif, -360, 0, 0},
        {Dif, 3.6e6 + 1, 0, 1},
        {Dif, 1e21, 0, -80},  // 10^21 is exact, and 280 modulo 360
        {Dif, 0, 1e21, 80},
        {Dif, inf, 0, nan},
        {Dif, 0, -inf, nan},
        {Dif, nan, 1, nan},
        {Fold, -360, 0, 0},
        {Fold, 540, 0, 180},
        {Fold, -540, 0, 180},
        {Fold, 1e21, 0, -80},
        {Fold, -1e21, 0, 80},
        {Fold, inf, 0, nan},
        {Fold, -inf, 0, nan},
        {Fold, nan, 0, nan},
    };
    // The lambda holds this vector by shared pointer and the cases by copy, so its memory stays
    // valid even if the work outlasts the test body. The extra last element is for the 1e300
    // result.
    auto got = std::make_shared<std::vector<double>>(cases.size() + 1);
    const bool ended = testutil::endsWithin(testutil::kPatience, [got, cases] {
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            (*got)[i] = c.fn == Conform ? xrayc::fpAngConformPeriod(c.a, c.b)
                        : c.fn == Dif   ? xrayc::fpAngDif180(c.a, c.b)
                                        : xrayc::fpFold180(c.a);
        }
        got->back() = xrayc::fpFold180(1e300);
    });
    // The results may be read only once the work has ended; going on after a timeout would read
    // them while they could still be written.
    ASSERT_TRUE(ended) << "an angle reduction does not end";
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const double r = (*got)[i];
        // NaN compares unequal even to itself, so it needs its own check and must skip the
        // equality below.
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(r)) << i << ": " << c.a << " " << c.b << " gives " << r;
            continue;
        }
        EXPECT_EQ(r, c.want) << i << ": " << c.a << " " << c.b;
        // a whole number of turns gives +0, as a single step always did
        if (c.want == 0) {
            // Equality takes -0 for +0, so the sign bit is checked separately.
            EXPECT_FALSE(std::signbit(r)) << i;
        }
    }
    // For 1e300 only the range is checked, above -180 and up to 180 inclusive, the same half-open
    // turn as for the other folds.
    EXPECT_GT(got->back(), -180.0);
    EXPECT_LE(got->back(), 180.0);
}

// Kept values stand in for computed ones only when they are the same bits: a cosine kept for
// +0 is not the sine's sign for -0, and a NaN kept is the NaN asked for.
TEST(FpSameBits, TellsSignedZerosApartAndKnowsANaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    struct Case {
        double a, b;
        bool same;
    };
    // The == operator would fail on two kinds of row: it calls 0.0 and -0.0 equal, and a NaN
    // unequal to itself. Negating the NaN flips its sign bit, so that pair differs.
    const Case kCases[] = {
        {1.5, 1.5, true},
        {0.0, -0.0, false},
        {-0.0, -0.0, true},
        {nan, nan, true},
        {nan, -nan, false},
        {tiny, 0.0, false},
        {1.0, std::nextafter(1.0, 2.0), false},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(xrayc::fpSameBits(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(FpHelpers, MatchTheirClosedForms) {
    EXPECT_EQ(xrayc::fpSign(3.0, -1.0), -3.0);
    // The result has the size of the first argument and the sign of the second, with zero counting
    // as positive.
    EXPECT_EQ(xrayc::fpSign(-3.0, 0.0), 3.0);
    EXPECT_EQ(xrayc::fpSquare(-3.0), 9.0);
    EXPECT_EQ(xrayc::fpAbs(-2.5f), 2.5f);
    EXPECT_NEAR(xrayc::fpSinD(30.0), 0.5, 1e-15);
    EXPECT_NEAR(xrayc::fpCosD(60.0), 0.5, 1e-15);
    EXPECT_NEAR(xrayc::fpAsinD(0.5), 30.0, 1e-12);
    EXPECT_NEAR(xrayc::fpAcosD(0.5), 60.0, 1e-12);
    EXPECT_NEAR(xrayc::fpAtanD(1.0), 45.0, 1e-12);
    // With both arguments negative the angle lies in the third quadrant, which the quotient alone,
    // 1, could not tell from 45 degrees.
    EXPECT_NEAR(xrayc::fpAtan2D(-1.0, -1.0), -135.0, 1e-12);
    EXPECT_NEAR(xrayc::fpJ0(0.0), 1.0, 1e-15);
    EXPECT_NEAR(xrayc::fpJ1(0.0), 0.0, 1e-15);
    EXPECT_NEAR(xrayc::fpJ0(2.404825557695773), 0.0, 1e-12);  // first zero of J0
    // This is the recurrence J2(x) = (2/x) J1(x) - J0(x) at x = 1.
    EXPECT_NEAR(xrayc::fpJn(2, 1.0), 2 * xrayc::fpJ1(1.0) - xrayc::fpJ0(1.0), 1e-14);
    EXPECT_NEAR(xrayc::fpLog10(1000.0), 3.0, 1e-15);
    EXPECT_NEAR(xrayc::fpLogE(xrayc::fpExp(2.0)), 2.0, 1e-15);
}

TEST(FpPythag, LengthAndRotationWithoutOverflow) {
    struct Case {
        double a, b, r, c, s;
    };
    // The length r is never negative, and c and s are a/r and b/r, so -3 and 0 give c = -1. For
    // two zeros that division is undefined, and the result is the identity rotation, c = 1 and s =
    // 0.
    const Case kCases[] = {
        {3, 4, 5, 0.6, 0.8}, {0, 0, 0, 1, 0}, {-3, 0, 3, -1, 0}, {0, -2, 2, 0, -1}};
    for (const auto& k : kCases) {
        // 9 is no possible cosine or sine, so an output left unwritten fails the checks.
        double c = 9, s = 9;
        EXPECT_NEAR(xrayc::fpPythag(k.a, k.b, &c, &s), k.r, 1e-15);
        EXPECT_NEAR(c, k.c, 1e-15);
        EXPECT_NEAR(s, k.s, 1e-15);
        float cf = 9, sf = 9;
        EXPECT_NEAR(xrayc::fpPythag(float(k.a), float(k.b), &cf, &sf), k.r, 1e-6);
        EXPECT_NEAR(cf, k.c, 1e-6);
        EXPECT_NEAR(sf, k.s, 1e-6);
    }
    // Squaring 1e200 directly would overflow a double, and squaring 1e-200 would give zero, so
    // plain squaring under a root fails both this line and the next.
    EXPECT_NEAR(xrayc::fpPythag(1e200, 1e200) / 1e200, std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(xrayc::fpPythag(1e-200, 1e-200) / 1e-200, std::sqrt(2.0), 1e-15);
    // The squares exceed the range of float as well; the sides are a 3-4-5 triangle, so the
    // quotient is 1.
    EXPECT_NEAR(xrayc::fpPythag(3e30f, 4e30f) / 5e30f, 1.0f, 1e-6);
    // The cosine and sine outputs may be left out when only the length is wanted.
    EXPECT_EQ(xrayc::fpPythag(2.0, 0.0), 2.0);
}

}  // namespace
