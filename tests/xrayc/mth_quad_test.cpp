/*
 * Checks numerical routines against values worked out beforehand: Simpson quadrature,
 * one-dimensional minimisation, uniform, normal and Poisson deviates, and the choice of n members
 * out of m. Small callbacks with known integrals or minima feed the first two, and one of them
 * records its arguments so that the order of evaluation can be tested as well. The generators keep
 * state from call to call: a nonzero seed restarts a stream and 0 draws its next value. Tests
 * therefore seed before they compare numbers, and the one that needs an unseeded generator runs in
 * a process of its own.
 */
#include "xrayc/mth_quad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "xrayc/err_lib.h"

namespace {

// Packs the module number 2001 above the low 16 bits and the message number into them, so n must
// stay below 65536. MthCode(16) is 2001 * 65536 + 16 = 131137552.
constexpr int MthCode(int n) {
    return (2001 << 16) | n;
}

// Arguments seen by squareRecording, in call order. The vector outlives a test and is also filled
// by the test that expects exceptions, so a test that compares it must clear it first.
std::vector<double> gPoints;
double squareRecording(const double& x, void*) {
    gPoints.push_back(x);
    return x * x;
}
double sine(const double& x, void*) {
    return std::sin(x);
}

TEST(MthSimpsonQuadrature, ReturnsOneThirdForSquareAfterTwoRefinements) {
    gPoints.clear();
    // By hand: the ends give the trapezoid 0.5 and the midpoint lowers it to 0.375, so Simpson's
    // value is (4 * 0.375 - 0.5) / 3 = 1/3. The points 0.25 and 0.75 give 0.34375, and (4 *
    // 0.34375 - 0.375) / 3 is 1/3 again, which ends the refinement.
    const double r = xrayc::mthSimpsonQuadrature(squareRecording, 0.0, 1.0, 1e-6, 10, nullptr);
    EXPECT_NEAR(r, 1.0 / 3.0, 1e-15);
    // the first Simpson value is tested against the trapezoid 0.5 and fails, the second passes
    EXPECT_EQ(gPoints, (std::vector<double>{0.0, 1.0, 0.5, 0.25, 0.75}));
}

TEST(MthSimpsonQuadrature, ThrowsWhenRefinementsRunOut) {
    // The square needs two refinements to converge, so a limit of 1 is the largest that must still
    // fail; 0 and -1 check that a limit leaving no room at all ends in the same error.
    for (int lg : {-1, 0, 1}) {
        try {
            xrayc::mthSimpsonQuadrature(squareRecording, 0.0, 1.0, 1e-6, lg, nullptr);
            ADD_FAILURE() << "no throw for " << lg;
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), MthCode(16)) << lg;
            EXPECT_STREQ(e.what(), "MTH:1636 Maximum intervals in numerical quadrature exceeded");
        }
    }
}

TEST(MthSimpsonQuadrature, IntegratesSineToTwo) {
    const double r = xrayc::mthSimpsonQuadrature(sine, 0.0, M_PI, 1e-12, 20, nullptr);
    EXPECT_NEAR(r, 2.0, 1e-10);
    // reversed limits change the sign
    EXPECT_NEAR(xrayc::mthSimpsonQuadrature(sine, M_PI, 0.0, 1e-12, 20, nullptr), -2.0, 1e-10);
}

double parabola(const double& x, int, std::string*, int*, void* user) {
    // The user pointer may be null; when it is set it must point to an int, which counts the
    // evaluations.
    if (user) ++*static_cast<int*>(user);
    return (x - 2.0) * (x - 2.0);
}
double cosine(const double& x, int, std::string*, int*, void*) {
    return std::cos(x);
}
double stopAtStart(const double& x, int it, std::string*, int* ier, void*) {
    // Iteration 0 is the evaluation at the starting point. A nonzero ier asks the minimiser to
    // stop, and the test expects that same value back.
    if (it == 0) *ier = 7;
    return x;
}

TEST(MthBrentMin1D, FindsMinimumOfParabolaInEitherOrder) {
    for (auto ends : {std::pair{0.0, 5.0}, std::pair{5.0, 0.0}}) {
        // The odd starting values show that the call sets its outputs itself: a kount or ier left
        // at -5, or a message left at "old", would fail below.
        int kount = -5, ier = -5, calls = 0;
        std::string msg = "old";
        const double x = xrayc::mthBrentMin1D(ends.first, ends.second, parabola, 100, 1e-8, &calls,
                                              &kount, &ier, &msg);
        EXPECT_NEAR(x, 2.0, 1e-7);
        EXPECT_EQ(ier, 0);
        EXPECT_EQ(msg, "");
        EXPECT_GT(kount, 0);
        EXPECT_LT(kount, 100);
        // one evaluation at the start and one per iteration before the converging one
        EXPECT_EQ(calls, kount);
    }
}

TEST(MthBrentMin1D, FindsPiForCosine) {
    int kount = 0, ier = 0;
    std::string msg;
    const double x = xrayc::mthBrentMin1D(2.0, 5.0, cosine, 100, 1e-9, nullptr, &kount, &ier, &msg);
    EXPECT_NEAR(x, M_PI, 1e-8);
    EXPECT_EQ(ier, 0);
}

TEST(MthBrentMin1D, ReportsIterationLimit) {
    int kount = 0, ier = 0;
    std::string msg;
    // The start is 0.381966 * 5 = 1.9098, where the parabola is about 0.008; at 3.0902 it is about
    // 1.19. The best point so far must be returned when the limit is reached, not the last one
    // tried.
    const double x = xrayc::mthBrentMin1D(0.0, 5.0, parabola, 1, 1e-8, nullptr, &kount, &ier, &msg);
    // the one golden-section step, to about 3.0902, is worse than the start
    EXPECT_DOUBLE_EQ(x, 0.3819660112501051 * 5.0);
    EXPECT_EQ(kount, 1);
    EXPECT_EQ(ier, 1);
    EXPECT_EQ(msg, "Maximum number of iterations reached");

    // With no iteration allowed, kount must be set back to 0 from the 1 of the call before, and
    // the limit is still reported.
    xrayc::mthBrentMin1D(0.0, 5.0, parabola, 0, 1e-8, nullptr, &kount, &ier, &msg);
    EXPECT_EQ(kount, 0);
    EXPECT_EQ(ier, 1);
}

TEST(MthBrentMin1D, CallbackStopsAtStart) {
    int kount = -1, ier = 0;
    std::string msg;
    const double x =
        xrayc::mthBrentMin1D(0.0, 5.0, stopAtStart, 100, 1e-8, nullptr, &kount, &ier, &msg);
    // A stop at the start still returns a usable abscissa, the starting point itself, with no
    // iteration counted.
    EXPECT_DOUBLE_EQ(x, 0.3819660112501051 * 5.0);
    EXPECT_EQ(kount, 0);
    EXPECT_EQ(ier, 7);
}

TEST(MthRandomUniform, FirstCallWithZeroStartsFromSeedMinusOne) {
    // needs the generator untouched, so it runs in a fresh copy of the program
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child passes its verdict on as an exit status, 0 when the deviate is within 1e-6. Its
    // draws leave the state of the generator in this process as it was.
    EXPECT_EXIT(
        {
            const float v = xrayc::mthRandomUniform(0);
            std::exit(std::fabs(v - 0.865282f) < 1e-6f ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(MthRandomUniform, ReproducesKnownSequence) {
    const float want[] = {0.390043f, 0.171148f, 0.642384f};
    for (int seed : {1, -1}) {
        // The elements of a braced list are evaluated from left to right, so the seeding call
        // surely comes before the two that continue the stream. Seeds 1 and -1 must give the same
        // sequence.
        const float got[] = {xrayc::mthRandomUniform(seed), xrayc::mthRandomUniform(0),
                             xrayc::mthRandomUniform(0)};
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << seed << " " << i;
    }
}

TEST(MthRandomUniform, RestartRepeatsAndStreamsAreIndependent) {
    // Returns 201 deviates of gen, the first from the seeding call. With other given, a draw from
    // that stream falls between each two later ones, so a state shared by the two streams would
    // change the result.
    auto draw = [](float (*gen)(int), int seed, float (*other)(int)) {
        std::vector<float> v{gen(seed)};
        for (int i = 0; i < 200; ++i) {
            v.push_back(gen(0));
            if (other) other(0);  // draws from the other stream in between
        }
        return v;
    };
    const auto a = draw(xrayc::mthRandomUniform, 12345, xrayc::mthRandomUniform2);
    EXPECT_EQ(draw(xrayc::mthRandomUniform, 12345, nullptr), a);
    // the second stream follows the same rule from its own state
    EXPECT_EQ(draw(xrayc::mthRandomUniform2, 12345, xrayc::mthRandomUniform), a);
    EXPECT_NE(draw(xrayc::mthRandomUniform, 54321, nullptr), a);
}

TEST(MthRandomUniform, HasUniformMoments) {
    xrayc::mthRandomUniform(777);
    const int n = 200000;
    double sum = 0, sum2 = 0;
    // Starting lo at 1 and hi at 0, the wrong ends of the range, lets the deviates themselves set
    // both.
    float lo = 1, hi = 0;
    for (int i = 0; i < n; ++i) {
        const float u = xrayc::mthRandomUniform(0);
        sum += u;
        sum2 += u * u;
        lo = std::min(lo, u);
        hi = std::max(hi, u);
    }
    // The standard error of the mean is sqrt(1 / 12 / 200000), about 0.00065, so 0.003 allows
    // between four and five of them. The seed is fixed, so the outcome does not vary from run to
    // run.
    EXPECT_NEAR(sum / n, 0.5, 0.003);
    EXPECT_NEAR(sum2 / n - (sum / n) * (sum / n), 1.0 / 12.0, 0.002);
    EXPECT_GE(lo, 0.0f);
    EXPECT_LE(hi, 1.0f);
}

TEST(MthRandomUniform, OverflowingSeedThrowsShuffleBounds) {
    // Both ends of the int range must end in the library's own error and not in a read outside the
    // shuffle table.
    for (int seed : {INT_MAX, INT_MIN}) {
        try {
            xrayc::mthRandomUniform(seed);
            ADD_FAILURE() << seed;
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), MthCode(15));
            EXPECT_STREQ(e.what(),
                         "MTH:1418 Shuffle array subscript out of bounds in random-number "
                         "generation");
        }
    }
    EXPECT_THROW(xrayc::mthRandomUniform2(INT_MAX), xrayc::XCErr);
    // a sound seed recovers the stream
    EXPECT_NEAR(xrayc::mthRandomUniform(1), 0.390043f, 1e-6);
}

TEST(MthRandomNormal, ReproducesKnownPairAndRestarts) {
    // Deviates come in pairs: the seeding call returns one and keeps its partner, which the next
    // call with 0 hands out.
    const float first = xrayc::mthRandomNormal(1);
    const float second = xrayc::mthRandomNormal(0);
    EXPECT_NEAR(first, -0.3837f, 5e-5);
    EXPECT_NEAR(second, -1.1475f, 5e-5);
    // a seed discards the saved second deviate
    xrayc::mthRandomNormal(1);
    // The call above leaves a partner waiting. Were it not dropped, this one would return about
    // -1.1475 in place of -0.3837.
    EXPECT_EQ(xrayc::mthRandomNormal(1), first);
}

TEST(MthRandomNormal, HasStandardMoments) {
    xrayc::mthRandomNormal(4242);
    const int n = 200000;
    double sum = 0, sum2 = 0;
    for (int i = 0; i < n; ++i) {
        const double g = xrayc::mthRandomNormal(0);
        sum += g;
        sum2 += g * g;
    }
    // The standard errors are about 0.0022 for the mean and sqrt(2 / 200000) = 0.0032 for the mean
    // square, so both bounds allow between four and five of them.
    EXPECT_NEAR(sum / n, 0.0, 0.01);
    EXPECT_NEAR(sum2 / n, 1.0, 0.015);
}

TEST(MthNofM, PicksEvenlySpreadMembers) {
    struct Case {
        int n, m;
        std::vector<int> picked;  // residues 0..m-1 that are picked
    };
    const Case kCases[] = {
        {3, 10, {2, 4, 7}},
        {1, 2, {0}},
        {9, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {1, 7, {3}},
    };
    for (const auto& c : kCases) {
        // Three full periods show that the choice depends on i % m: for 3 of 10, i runs to 29 and
        // nine values are picked.
        for (int i = 0; i < 3 * c.m; ++i) {
            const bool want =
                std::find(c.picked.begin(), c.picked.end(), i % c.m) != c.picked.end();
            EXPECT_EQ(xrayc::mthN_of_M(i, c.n, c.m), want) << c.n << " of " << c.m << " i=" << i;
        }
    }
}

TEST(MthNofM, EdgesAndAlternatingPairs) {
    EXPECT_FALSE(xrayc::mthN_of_M(-3, 1, 2));
    // The answer is the same for negative i here, unlike the line above. With m = 1 everything is
    // picked, even for n = 0; otherwise n >= m picks everything and n = 0 nothing.
    for (int i : {-5, 0, 3, 99}) {
        EXPECT_TRUE(xrayc::mthN_of_M(i, 4, 1));
        EXPECT_TRUE(xrayc::mthN_of_M(i, 0, 1));
        EXPECT_TRUE(xrayc::mthN_of_M(i, 5, 5));
        EXPECT_TRUE(xrayc::mthN_of_M(i, 6, 5));
        EXPECT_FALSE(xrayc::mthN_of_M(i, 0, 5));
    }
    // switching between two pairs rebuilds the picks each time
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(xrayc::mthN_of_M(i, 3, 10), i % 10 == 2 || i % 10 == 4 || i % 10 == 7) << i;
        EXPECT_EQ(xrayc::mthN_of_M(i, 1, 2), i % 2 == 0) << i;
    }
}

}  // namespace

TEST(MthRandomPoisson, HasPoissonMomentsOnBothSidesOfTheMethodSwitch) {
    // mean and variance are both lambda; the probability of 0 is exp(-lambda)
    for (double lambda : {0.5, 4.0, 20.0, 29.99, 30.0, 150.0}) {
        xrayc::mthRandomPoisson(lambda, 4242);
        const int n = 200000;
        double sum = 0, sum2 = 0;
        int zeros = 0;
        for (int i = 0; i < n; ++i) {
            const int k = xrayc::mthRandomPoisson(lambda, 0);
            ASSERT_GE(k, 0);
            sum += k;
            sum2 += double(k) * k;
            zeros += k == 0;
        }
        const double mean = sum / n, var = sum2 / n - mean * mean;
        // Five standard errors: for lambda 20 that is 5 * sqrt(20 / 200000) = 0.05.
        EXPECT_NEAR(mean, lambda, 5 * std::sqrt(lambda / n)) << lambda;
        // the variance of the sample variance is about 2 lambda^2 / n + lambda / n
        EXPECT_NEAR(var, lambda, 5 * std::sqrt((2 * lambda * lambda + lambda) / n)) << lambda;
        const double p0 = std::exp(-lambda);
        // The added 1e-9 keeps the bound above zero where p0 all but vanishes. For lambda 150 no
        // zero may turn up, as a single one would already give 5e-6.
        EXPECT_NEAR(double(zeros) / n, p0, 5 * std::sqrt(p0 / n) + 1e-9) << lambda;
    }
}

TEST(MthRandomPoisson, SeedRestartsTheSameSequenceWhateverMeanCameBefore) {
    // The means repeat, change, cross 30 and include 0, so values kept for an earlier mean are
    // both used again and replaced within one sequence.
    auto draw = [](int seed) {
        std::vector<int> v{xrayc::mthRandomPoisson(20.0, seed)};
        for (double lambda : {20.0, 3.0, 20.0, 80.0, 20.0, 0.0, 7.5})
            v.push_back(xrayc::mthRandomPoisson(lambda, 0));
        return v;
    };
    const auto a = draw(99);
    xrayc::mthRandomPoisson(11.0, 5);  // another mean in between changes nothing
    EXPECT_EQ(draw(99), a);
    EXPECT_NE(draw(98), a);
    EXPECT_EQ(xrayc::mthRandomPoisson(0.0, 0), 0);
    EXPECT_EQ(xrayc::mthRandomPoisson(-3.0, 0), 0);
}

TEST(MthRandomPoisson, KeptTableAndSearchGiveTheSameDeviates) {
    // one uniform per deviate below a mean of 30: the i-th deviate of mean 20 depends only on
    // the i-th uniform, whether the mean repeats (table) or alternates (search)
    const int n = 2000;
    std::vector<int> repeated, alternating;
    xrayc::mthRandomPoisson(20.0, 31);
    for (int i = 0; i < n; ++i) repeated.push_back(xrayc::mthRandomPoisson(20.0, 0));
    xrayc::mthRandomPoisson(20.0, 31);
    for (int i = 0; i < n; ++i)
        alternating.push_back(xrayc::mthRandomPoisson(i % 2 == 0 ? 20.0 : 7.0, 0));
    // Only even places are compared, since the odd ones of the second run were drawn with mean 7.
    // Both runs spend the first deviate of seed 31 on the seeding call, which keeps their places
    // aligned.
    for (int i = 0; i < n; i += 2) ASSERT_EQ(repeated[i], alternating[i]) << i;
}
