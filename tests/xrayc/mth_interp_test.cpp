/*
 * Checks linear interpolation, least-squares polynomial fits and tension splines against values
 * from closed formulas or worked by hand. The interpolating routines take a table and its length,
 * then a start, a step, an output count and a stride, and fill a caller's array; the fit returns
 * coefficients in rising powers and chi. Arrays are filled with marker values beforehand where a
 * test must show which places were written. Errors arrive as XCErr, and expectMthErr checks both
 * their code and the line number in their text.
 */
#include "xrayc/mth_interp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "xrayc/err_lib.h"

namespace {

// The facility 2001 sits above bit 16 and the error number below it, so number 6 gives 131137542.
constexpr int MthCode(int n) {
    return (2001 << 16) | n;
}

// Runs f, which must throw the MTH error with this number from this line.
template <class F>
void expectMthErr(F f, int number, int line, const char* what) {
    try {
        f();
        ADD_FAILURE() << "no throw: " << what;
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), MthCode(number)) << what;
        // rfind from position 0 can match only at the start of the text. The trailing space keeps
        // a line such as 239 from matching 2394. The expected line is part of the message, so it
        // has to stay the same when the routine's source moves.
        EXPECT_EQ(std::string(e.what()).rfind("MTH:" + std::to_string(line) + " ", 0), 0u)
            << e.what();
    }
}

TEST(MthLinearInterpolate, HitsTabulatedValuesAndExtrapolatesAlongEndSegments) {
    const double x[] = {0, 1, 2}, y[] = {0, 10, 20};
    struct Case {
        double xstart;
        std::vector<double> want;
    };
    // The first grid is -0.5, 0.5, 1.5, 2.5 on a slope of 10, so its first and last values lie
    // outside the table, at -5 and 25.
    const Case kCases[] = {{-0.5, {-5, 5, 15, 25}}, {0.0, {0, 10, 20, 30}}};
    for (const auto& c : kCases) {
        std::vector<double> out(4, -99);
        xrayc::mthLinearInterpolate(x, y, 3, c.xstart, 1.0, 4, 1, out.data());
        for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(out[i], c.want[i]) << c.xstart << " " << i;
    }
    // float instance, one abscissa with dx 0 and stride 0 as the reflection code looks up
    const float xf[] = {0, 1, 2}, yf[] = {0, 10, 20};
    float one = -1;
    xrayc::mthLinearInterpolate(xf, yf, 3, 1.25f, 0.0f, 1, 0, &one);
    EXPECT_FLOAT_EQ(one, 12.5f);
}

TEST(MthLinearInterpolate, RepeatedAbscissaInsideTableIsNeverUsed) {
    const double x[] = {0, 1, 1, 2}, y[] = {0, 10, 10, 20};
    double out[3];
    // Both points at x = 1 have y = 10, so the segment on either side gives 10 there;
    // interpolating between the two themselves would be 0 / 0.
    xrayc::mthLinearInterpolate(x, y, 4, 0.5, 0.5, 3, 1, out);
    EXPECT_DOUBLE_EQ(out[0], 5);
    EXPECT_DOUBLE_EQ(out[1], 10);
    EXPECT_DOUBLE_EQ(out[2], 15);
}

TEST(MthLinearInterpolate, StrideAndCountsRespected) {
    const double x[] = {0, 1}, y[] = {0, 1};
    std::vector<double> out(7, -1);
    // Outputs land at 0, 3 and 6, so three of them with stride 3 need 1 + 2 * 3 = 7 places.
    xrayc::mthLinearInterpolate(x, y, 2, 0.0, 0.5, 3, 3, out.data());
    EXPECT_EQ(out, (std::vector<double>{0, -1, -1, 0.5, -1, -1, 1}));
    std::vector<double> none(2, -1);
    xrayc::mthLinearInterpolate(x, y, 2, 0.0, 0.5, 0, 1, none.data());
    EXPECT_EQ(none, (std::vector<double>{-1, -1}));
}

TEST(MthLinearInterpolate, Errors) {
    const double x[] = {1, 0, 2}, y[] = {0, 10, 20};
    double out[2] = {-1, -1};
    expectMthErr([&] { xrayc::mthLinearInterpolate(x, y, 1, 0.0, 1.0, 1, 1, out); }, 6, 2331,
                 "one point");
    // 1.5 lies on the sound last segment and is written; 0.5 falls before x[0] and uses the
    // decreasing first segment
    expectMthErr([&] { xrayc::mthLinearInterpolate(x, y, 3, 1.5, -1.0, 2, 1, out); }, 7, 2355,
                 "decreasing segment");
    // 10 + 1.5 * (20 - 10) / 2 = 17.5. The error comes only when the second abscissa is reached,
    // so a caller that catches it may hold a partly filled array.
    EXPECT_DOUBLE_EQ(out[0], 17.5);  // on the segment from (0, 10) to (2, 20)
    EXPECT_DOUBLE_EQ(out[1], -1);
}

TEST(MthPolFitU, RecoversPolynomialsAndResiduals) {
    const double x[] = {0, 1, 2, 3, 4};
    double y[5];
    for (int i = 0; i < 5; ++i) y[i] = 1 + 2 * x[i] + 3 * x[i] * x[i];
    double a[3], chi = -1;
    // The 3 counts coefficients, not the degree: it fits a quadratic.
    xrayc::mthPolFitU(x, y, 5, 3, a, &chi);
    EXPECT_NEAR(a[0], 1, 1e-9);
    EXPECT_NEAR(a[1], 2, 1e-9);
    EXPECT_NEAR(a[2], 3, 1e-9);
    EXPECT_NEAR(chi, 0, 1e-8);

    // a line through (0,1), (1,0), (2,1), (3,0): residuals 0.2, -0.6, 0.6, -0.2
    const double x2[] = {0, 1, 2, 3}, y2[] = {1, 0, 1, 0};
    double b[2];
    xrayc::mthPolFitU(x2, y2, 4, 2, b, &chi);
    EXPECT_NEAR(b[0], 0.8, 1e-12);
    EXPECT_NEAR(b[1], -0.2, 1e-12);
    // The squared residuals add up to 0.04 + 0.36 + 0.36 + 0.04 = 0.8, divided by 4 points less 2
    // terms.
    EXPECT_NEAR(chi, 0.4, 1e-12);

    // back to more terms: the work storage follows the number of terms
    const double x4[] = {-2, -1, 0, 1, 2, 3};
    double y4[6], c[4];
    for (int i = 0; i < 6; ++i) y4[i] = 0.5 - x4[i] + 0.25 * std::pow(x4[i], 3);
    xrayc::mthPolFitU(x4, y4, 6, 4, c, &chi);
    const double want[] = {0.5, -1, 0, 0.25};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(c[i], want[i], 1e-9) << i;

    // float instance, summed in double
    const float xf[] = {0, 1, 2, 3}, yf[] = {1, 0, 1, 0};
    float bf[2], chif;
    xrayc::mthPolFitU(xf, yf, 4, 2, bf, &chif);
    EXPECT_NEAR(bf[0], 0.8f, 1e-6);
    EXPECT_NEAR(bf[1], -0.2f, 1e-6);
    EXPECT_NEAR(chif, 0.4f, 1e-6);
}

TEST(MthPolFitU, Errors) {
    const double x[] = {0, 1, 2}, y[] = {1, 2, 3};
    double a[3] = {7, 7, 7}, chi = 7;
    // Zero terms return quietly, leaving the coefficients and chi as they were.
    xrayc::mthPolFitU(x, y, 3, 0, a, &chi);
    EXPECT_EQ(a[0], 7);
    EXPECT_EQ(chi, 7);
    // With as many terms as points, the divisor of chi, npts - nterms, would be 0.
    expectMthErr([&] { xrayc::mthPolFitU(x, y, 3, 3, a, &chi); }, 6, 2582, "nterms = npts");
    const double same[] = {2, 2, 2, 2};
    const double ys[] = {1, 2, 3, 4};
    // Four points at x = 2 give the normal matrix 4, 8, 8, 16 with determinant 64 - 64 = 0. The
    // coefficients and chi are set to zero although the call throws.
    expectMthErr([&] { xrayc::mthPolFitU(same, ys, 4, 2, a, &chi); }, 3, 2624, "all x equal");
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 0);
    EXPECT_EQ(a[2], 7);  // only nterms coefficients are touched
    EXPECT_EQ(chi, 0);
}

TEST(MthSpline, TwoPointsGiveTheLineExtrapolated) {
    const double x[] = {0, 2}, y[] = {1, 5};
    // The line is 1 + 2x and the grid runs from -1 to 3, one step beyond the table at each end.
    double out[5];
    xrayc::mthSpline(x, y, 2, 1.0, -1.0, 1.0, 5, 1, out);
    const double want[] = {-1, 1, 3, 5, 7};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(out[i], want[i], 1e-12) << i;
}

TEST(MthSpline, CollinearPointsGiveTheLineAtEveryTension) {
    // All points lie on 1 + 2x at uneven spacing, so no tension may bend the curve. The tensions 0
    // and 50 lie outside the clamping range.
    const double x[] = {0, 0.5, 2, 3, 4.5}, y[] = {1, 2, 5, 7, 10};
    for (double t : {0.0, 0.02, 1.0, 20.0, 50.0}) {
        double out[10];
        xrayc::mthSpline(x, y, 5, t, -0.25, 0.5, 10, 1, out);
        for (int j = 0; j < 10; ++j) EXPECT_NEAR(out[j], 1 + 2 * (-0.25 + 0.5 * j), 1e-9) << t;
    }
}

TEST(MthSpline, TensionIsClampedTo002And20) {
    const double x[] = {0, 1, 2, 3, 4}, y[] = {0, 1, 0, 1, 0};
    auto run = [&](double t) {
        std::vector<double> v(9);
        xrayc::mthSpline(x, y, 5, t, 0.0, 0.5, 9, 1, v.data());
        return v;
    };
    // Exact equality is right here, since a clamped tension runs through identical arithmetic.
    EXPECT_EQ(run(0.0), run(0.02));
    EXPECT_EQ(run(20.0), run(50.0));
    // Without this, a routine that ignored the tension would pass the two checks above.
    EXPECT_NE(run(1.0), run(20.0));
}

TEST(MthSpline, KnownValuesThroughZigzag) {
    const double x[] = {0, 1, 2, 3, 4}, y[] = {0, 1, 0, 1, 0};
    struct Case {
        double tension, atHalf;
    };
    // A straight segment would give 0.5 at x = 0.5; tension 20 comes close to it, while tension 1
    // bulges well above.
    for (const Case c : {Case{1.0, 0.803239}, Case{20.0, 0.551311}}) {
        double out[9];
        xrayc::mthSpline(x, y, 5, c.tension, 0.0, 0.5, 9, 1, out);
        // The step is half the knot spacing, so the even outputs fall on the knots, where the
        // spline must return the data at either tension.
        for (int i = 0; i < 5; ++i) EXPECT_NEAR(out[2 * i], y[i], 1e-12) << "knot " << i;
        EXPECT_NEAR(out[1], c.atHalf, 5e-7) << c.tension;
        // the zigzag is symmetric about x = 2
        for (int j = 0; j < 9; ++j) EXPECT_NEAR(out[j], out[8 - j], 1e-12);
        float xf[5], yf[5], outf[9];
        for (int i = 0; i < 5; ++i) xf[i] = float(x[i]), yf[i] = float(y[i]);
        xrayc::mthSpline(xf, yf, 5, float(c.tension), 0.0f, 0.5f, 9, 1, outf);
        for (int j = 0; j < 9; ++j) EXPECT_NEAR(outf[j], out[j], 1e-6);
    }
}

TEST(MthSpline, LowTensionReproducesAQuadratic) {
    // near-cubic spline with end slopes from the end parabolas: exact for a quadratic up to
    // the small residual tension
    const int n = 7;
    double x[n], y[n];
    // The knots are uneven: 0, 0.4, 1.6 and so on up to 14.4.
    for (int i = 0; i < n; ++i) x[i] = 0.4 * i * i, y[i] = 3 - x[i] + 0.5 * x[i] * x[i];
    double out[50];
    xrayc::mthSpline(x, y, n, 0.02, 0.0, x[n - 1] / 49, 50, 1, out);
    for (int j = 0; j < 50; ++j) {
        const double t = j * x[n - 1] / 49;
        // The tolerance grows with the quadratic term, from 0.002 at t = 0 to about 0.21 at t =
        // 14.4.
        EXPECT_NEAR(out[j], 3 - t + 0.5 * t * t, 2e-3 * (1 + 0.5 * t * t)) << t;
    }
}

TEST(MthSpline, ManyPointsFollowSmoothData) {
    // more points than the work storage first holds
    const int n = 401;
    std::vector<double> x(n), y(n);
    for (int i = 0; i < n; ++i) x[i] = i * 0.025, y[i] = std::sin(x[i]);
    std::vector<double> out(400);
    // The grid hits the midpoints between knots, 0.0125 to 9.9875, where the data does not fix the
    // result.
    xrayc::mthSpline(x.data(), y.data(), n, 0.02, 0.0125, 0.025, 400, 1, out.data());
    for (int j = 0; j < 400; ++j) EXPECT_NEAR(out[j], std::sin(0.0125 + 0.025 * j), 1e-6) << j;
}

TEST(MthSpline, StrideAndErrors) {
    const double x[] = {0, 1, 2}, y[] = {0, 1, 4};
    std::vector<double> out(7, -1);
    xrayc::mthSpline(x, y, 3, 1.0, 0.0, 1.0, 3, 3, out.data());
    EXPECT_NEAR(out[0], 0, 1e-12);
    EXPECT_NEAR(out[3], 1, 1e-12);
    EXPECT_NEAR(out[6], 4, 1e-12);
    // The places between strides must keep their marker.
    for (int i : {1, 2, 4, 5}) EXPECT_EQ(out[i], -1);
    std::vector<double> none(3, -1);
    xrayc::mthSpline(x, y, 3, 1.0, 0.0, 1.0, 0, 1, none.data());
    EXPECT_EQ(none, (std::vector<double>{-1, -1, -1}));
    expectMthErr([&] { xrayc::mthSpline(x, y, 1, 1.0, 0.0, 1.0, 3, 1, out.data()); }, 6, 2394,
                 "one point");
}

TEST(MthSplineLE, ExtendsLinearlyAtBothEnds) {
    const double x[] = {1, 2, 3}, y[] = {1, 4, 9};
    double out[5];
    xrayc::mthSplineLE(x, y, 3, 1.0, 0.0, 1.0, 5, 1, out);
    // The ends continue the chords of the outer segments: 1 - 3 = -2 at x = 0 and 9 + 5 = 14 at x
    // = 4.
    const double want[] = {-2, 1, 4, 9, 14};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(out[i], want[i], 1e-12) << i;

    // a grid from x[0] to x[n-1]: the extension points sit one spacing beyond the data, so
    // the result is the spline through the data with the same extension
    double inside[5], wide[9];
    xrayc::mthSplineLE(x, y, 3, 1.0, 1.0, 0.5, 5, 1, inside);
    xrayc::mthSplineLE(x, y, 3, 1.0, 0.0, 0.5, 9, 1, wide);
    // inside starts at x = 1 and wide at x = 0, both with step 0.5, so equal abscissas are two
    // places apart.
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(inside[i], wide[i + 2], 1e-12) << i;
    // An extension point placed at the grid's start would fall on x[0] here and make a segment of
    // zero width.
    EXPECT_TRUE(std::isfinite(inside[0]));

    const float xf[] = {1, 2, 3}, yf[] = {1, 4, 9};
    float outf[5];
    xrayc::mthSplineLE(xf, yf, 3, 1.0f, 0.0f, 1.0f, 5, 1, outf);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(outf[i], want[i], 1e-5) << i;
}

TEST(MthSplineLE, Errors) {
    const double x[] = {1}, y[] = {1};
    double out[2] = {-1, -1};
    expectMthErr([&] { xrayc::mthSplineLE(x, y, 1, 1.0, 0.0, 1.0, 2, 1, out); }, 6, 2521,
                 "one point");
    EXPECT_EQ(out[0], -1);
}

}  // namespace
