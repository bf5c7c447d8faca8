/*
 * Checks the numerical library against closed forms, hand-worked values and its own routines used
 * as cross-checks: matrix algebra first, then equation solvers and geometry, then Marquardt least
 * squares. The direct tests build small matrices and vectors, compare results within tight
 * tolerances and match thrown texts, mostly with their numbers. Random matrices come from
 * generators with fixed seeds, so a run can be repeated. The least-squares tests hand the solver a
 * problem derived from MthLSPar and a callback; the callback casts the base pointer back, records
 * the call and fills in objective, vector and matrix. The recorded trail then shows which
 * parameters and damping factors were tried.
 */
#include "xrayc/mth_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/xrayc/num_fixtures.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"

using xrayc::DMatrix;
using xrayc::DVector;

using numtest::fromRows;
using numtest::thrownWhat;
using numtest::vec;

namespace {

// Fills an n by n matrix with values from -1 to 1 and adds n to the diagonal. A diagonal element
// is then at least n - 1, while the other n - 1 elements of its row add up to at most n - 1 in
// magnitude, so the matrix is diagonally dominant and has a positive determinant. The generator is
// taken by reference, so a second call on it yields a different matrix.
DMatrix randomMatrix(int n, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1, 1);
    DMatrix a(n, n, 0, 0);
    for (double& x : a) x = u(rng);
    for (int i = 0; i < n; ++i) a.az(i, i) += n;  // well conditioned
    return a;
}

// Forms the product a b element by element and returns the largest distance of an element from the
// identity. Both matrices must be square and of the size of a; the product is computed here rather
// than with mthMatxMat, so the check does not lean on the library.
double maxDevFromIdentity(const DMatrix& a, const DMatrix& b) {
    const int n = a.nrows();
    double d = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int k = 0; k < n; ++k) s += a.az(i, k) * b.az(k, j);
            // The comparison i == j converts to 1 on the diagonal and 0 elsewhere, which is the
            // identity's element.
            d = std::max(d, std::fabs(s - (i == j)));
        }
    return d;
}

}  // namespace

// ================================================================ algebra

TEST(MthDeterm, EliminationWithColumnExchanges) {
    struct Case {
        int n;
        std::initializer_list<double> rows;
        double want;
    };
    // The second case has a row of zeros and must return 0, not throw, unlike mthMatInv on such a
    // matrix. The last one expands to 0 - 2(0 - 8) + 1(0 - 12) = 4, and its leading zero means the
    // elimination cannot start without an exchange.
    const Case kCases[] = {
        {2, {0, 1, 1, 0}, -1},
        {3, {0, 0, 0, 1, 2, 3, 4, 5, 6}, 0},
        {1, {-2.5}, -2.5},
        {3, {2, 0, 1, 1, 3, 2, 1, 1, 2}, 6},  // 2(6-2) - 0 + 1(1-3)
        {3, {0, 2, 1, 0, 3, 2, 4, 1, 1}, 4},  // zero pivot with a later column to exchange
    };
    for (const auto& c : kCases) {
        // A fresh matrix is made for each case because mthDeterm takes a pointer to a matrix it
        // may change.
        DMatrix a = fromRows(c.n, c.n, c.rows);
        EXPECT_NEAR(xrayc::mthDeterm(&a), c.want, 1e-14);
    }
    DMatrix r = fromRows(2, 3, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(thrownWhat([&] { xrayc::mthDeterm(&r); }),
              "MTH:583 Attempt to square-transpose a non-square matrix");
}

TEST(MthDeterm, AgreesWithTheClosedFormAndTheInverse) {
    std::mt19937 rng(11);
    const DMatrix a3 = randomMatrix(3, rng);
    DMatrix w3(a3);
    EXPECT_NEAR(xrayc::mthDeterm(&w3), xrayc::mthMat3x3Determ(a3), 1e-12);

    const DMatrix a6 = randomMatrix(6, rng);
    // Two copies are needed: mthMatInv replaces its argument with the inverse, and mthDeterm must
    // still see the original values.
    DMatrix w6(a6), inv(a6);
    double logDet = 0;
    int sign = 0;
    xrayc::mthMatInv(&inv, &logDet, &sign);
    // The inversion reports the determinant as a sign and the base-10 logarithm of its magnitude,
    // so sign * 10^logDet rebuilds the value that mthDeterm returns directly.
    EXPECT_NEAR(xrayc::mthDeterm(&w6), sign * std::pow(10.0, logDet), 1e-9);
}

TEST(MthMat3x3Determ, NineValuesOrAThreeByThreeMatrix) {
    // Read as rows, the determinant is 1(0 - 24) - 2(0 - 20) + 3(0 - 5) = 1. A matrix and its
    // transpose have the same determinant, so reading the nine values as columns gives 1 as well.
    const double v[9] = {1, 2, 3, 0, 1, 4, 5, 6, 0};
    EXPECT_EQ(xrayc::mthMat3x3Determ(v), 1.0);
    // A diagonal matrix in single precision: 2 * 3 * 4 = 24, which a float holds exactly.
    const float f[9] = {2, 0, 0, 0, 3, 0, 0, 0, 4};
    EXPECT_EQ(xrayc::mthMat3x3Determ(f), 24.0f);
    const DMatrix bad(2, 3, 0, 0);
    EXPECT_EQ(thrownWhat([&] { xrayc::mthMat3x3Determ(bad); }),
              "MTH:634 Attempt to compute 3x3 deteminant of non-3x3 matrix");
}

TEST(MthMatInv, SmallCasesGiveLogAndSignOfTheDeterminant) {
    DMatrix one = fromRows(1, 1, {-4});
    // The starting 99 is no possible answer here, so the check below proves that the logarithm was
    // written. For -4 the magnitude gives log10(4) = 0.60206 and the minus goes into the sign.
    double logDet = 99;
    int sign = 0;
    xrayc::mthMatInv(&one, &logDet, &sign);
    EXPECT_EQ(one.az(0), -0.25);
    EXPECT_NEAR(logDet, 0.6020599913279624, 1e-16);
    EXPECT_EQ(sign, -1);

    // An exchange of two rows is its own inverse. Its determinant is -1, so the logarithm is 0 and
    // the sign alone carries the result; the zero in the corner also forces a pivot exchange.
    DMatrix ex = fromRows(2, 2, {0, 1, 1, 0});
    xrayc::mthMatInv(&ex, &logDet, &sign);
    EXPECT_EQ(ex.az(0, 0), 0);
    EXPECT_EQ(ex.az(0, 1), 1);
    EXPECT_EQ(ex.az(1, 0), 1);
    EXPECT_EQ(ex.az(1, 1), 0);
    EXPECT_EQ(logDet, 0);
    EXPECT_EQ(sign, -1);

    DMatrix id = fromRows(2, 2, {1, 0, 0, 1});
    // Either determinant output may be null when the caller wants just the inverse.
    xrayc::mthMatInv(&id, nullptr, nullptr);
    EXPECT_EQ(id.az(1, 1), 1);
}

TEST(MthMatInv, InvertsGeneralMatricesInBothPrecisions) {
    std::mt19937 rng(5);
    for (int n : {2, 3, 7, 12}) {
        const DMatrix a = randomMatrix(n, rng);
        DMatrix inv(a);
        inv.assign(a);
        double logDet = 0;
        int sign = 0;
        xrayc::mthMatInv(&inv, &logDet, &sign);
        EXPECT_LT(maxDevFromIdentity(a, inv), 1e-14) << n;
        DMatrix lu(a);
        DVector b(n, 0);
        // The right side's values do not matter, since the test uses the return value of the solve
        // and not its solution.
        b = 1.0;
        const double code = xrayc::mthLinSolveLU(&lu, &b);
        EXPECT_EQ(sign, code < 0 ? -1 : 1) << n;
        // The solver's return value is log10 of the determinant's magnitude added to 10000 for a
        // positive determinant and to -10000 for a negative one. The matrices from randomMatrix
        // have positive determinants, so removing 10000 leaves the logarithm. This check would not
        // carry over to a negative determinant: for -2 the code is -9999.699, whose magnitude less
        // 10000 is -0.301.
        EXPECT_NEAR(logDet, std::fabs(code) - 10000, 1e-12) << n;
    }
    // The rows are (4 7) and (2 6), with determinant 24 - 14 = 10, so the inverse is (6 -7) and
    // (-2 4) divided by 10.
    xrayc::XCMatrix<float> f(2, 2, 0, 0);
    f.az(0, 0) = 4;
    f.az(1, 0) = 2;
    f.az(0, 1) = 7;
    f.az(1, 1) = 6;
    xrayc::mthMatInv(&f, nullptr, nullptr);
    EXPECT_NEAR(f.az(0, 0), 0.6f, 1e-6);
    EXPECT_NEAR(f.az(0, 1), -0.7f, 1e-6);
    EXPECT_NEAR(f.az(1, 0), -0.2f, 1e-6);
    EXPECT_NEAR(f.az(1, 1), 0.4f, 1e-6);
}

TEST(MthMatInv, SingularAndNonSquareMatricesFail) {
    DMatrix s = fromRows(3, 3, {1, 2, 3, 0, 0, 0, 4, 5, 6});
    // Declared outside the try so that code, facility and text can be checked after the handler;
    // left unassigned by a call that does not throw, it would fail those checks.
    xrayc::XCErr caught;
    try {
        xrayc::mthMatInv(&s, nullptr, nullptr);
    } catch (const xrayc::XCErr& e) {
        caught = e;
    }
    // The code packs 2001 into the bits from 16 up and 3 into the low bits.
    EXPECT_EQ(caught.get(), (2001 << 16) | 3);
    EXPECT_EQ(caught.getFacility(), "MTH");
    EXPECT_STREQ(caught.what(), "MTH:461 Determinant of square matrix is zero");
    DMatrix r(2, 3, 0, 0);
    EXPECT_EQ(thrownWhat([&] { xrayc::mthMatInv(&r, nullptr, nullptr); }),
              "MTH:439 Attempt to invert a non-square matrix");
}

TEST(MthProducts, MatrixVectorFormsAndTheirShapeErrors) {
    const DMatrix m = fromRows(2, 3, {1, 2, 3, 4, 5, 6});
    const DVector v3 = vec({1, 0, -1}), v2 = vec({1, 2});
    DVector r2(2, 0), r3(3, 0);
    // Row by row this gives 1 - 3 = -2 and 4 - 6 = -2.
    xrayc::mthMatxVec(m, v3, &r2);
    EXPECT_EQ(r2.az(0), -2);
    EXPECT_EQ(r2.az(1), -2);
    // Three ones with origin 4. The returned vector has the matrix's two rows but takes over the
    // origin of the input vector, so its elements are numbered 4 and 5, and element 5 is 4 + 5 + 6
    // = 15.
    xrayc::XCVector<double> v3o(3, 4, 1.0, 1.0, 1.0);
    const DVector ret = xrayc::mthMatxVec(m, v3o);
    EXPECT_EQ(ret.size(), 2);
    EXPECT_EQ(ret.origin(), 4);
    EXPECT_EQ(ret(5), 15);
    // The returning form and the form with an output pointer report a bad size under different
    // numbers, 274 and 234. The pointer form checks both the input against the columns and the
    // output against the rows.
    EXPECT_EQ(thrownWhat([&] { xrayc::mthMatxVec(m, v2); }), "MTH:274 Array sizes don't conform");
    EXPECT_EQ(thrownWhat([&] { xrayc::mthMatxVec(m, v2, &r2); }),
              "MTH:234 Array sizes don't conform");
    EXPECT_EQ(thrownWhat([&] { xrayc::mthMatxVec(m, v3, &r3); }),
              "MTH:234 Array sizes don't conform");

    // For the transposed product the sizes trade places: the input has the length of a column, 2,
    // and the output that of a row, 3.
    xrayc::mthTransposedMatxVec(m, v2, &r3);
    EXPECT_EQ(r3.az(0), 9);  // column 0 (1, 4) . (1, 2)
    EXPECT_EQ(r3.az(1), 12);
    EXPECT_EQ(r3.az(2), 15);
    EXPECT_EQ(thrownWhat([&] { xrayc::mthTransposedMatxVec(m, v3, &r3); }),
              "MTH:313 Array sizes don't conform");

    xrayc::XCMatrix<float> fm(2, 2, 0, 0);
    fm = 0.5f;
    // Floats near 5e7 lie 4 apart, so the expected value is 5e7 itself.
    xrayc::XCVector<float> fv(2, 0, 1e8f, 1.0f), fr(2, 0);
    xrayc::mthMatxVec(fm, fv, &fr);  // sums in double: 5e7 + 0.5 rounds once, to float
    EXPECT_EQ(fr.az(0), static_cast<float>(5e7 + 0.5));
}

TEST(MthProducts, MatrixMatrixFormsKeepTheRightOrigins) {
    // The row origin is 1 and the column origin 0, different on purpose, so the product shows
    // which operand each of its origins comes from: rows from a, columns from b.
    DMatrix a(2, 3, 1, 0);
    const double av[6] = {1, 4, 2, 5, 3, 6};  // rows (1 2 3) and (4 5 6)
    // With one index, az walks the storage from 0, column by column and regardless of the origins.
    // The call operator used on p below counts from the origins instead.
    for (int k = 0; k < 6; ++k) a.az(k) = av[k];
    DMatrix b(3, 4, 0, 0);
    for (int k = 0; k < 12; ++k) b.az(k) = k + 1;  // column j is (3j+1, 3j+2, 3j+3)
    const DMatrix p = xrayc::mthMatxMat(a, b);
    EXPECT_EQ(p.nrows(), 2);
    EXPECT_EQ(p.ncolumns(), 4);
    EXPECT_EQ(p.roworig(), 1);
    EXPECT_EQ(p.colorig(), 0);
    EXPECT_EQ(p(1, 0), 1 * 1 + 2 * 2 + 3 * 3);
    EXPECT_EQ(p(2, 3), 4 * 10 + 5 * 11 + 6 * 12);

    // A matrix supplied by the caller keeps its own origins. Element (6, 8) lies 1 row and 3
    // columns from origin (5, 5), the same place as (2, 3) in p, whose origin is (1, 0).
    DMatrix r(2, 4, 5, 5);
    xrayc::mthMatxMat(a, b, &r);
    EXPECT_EQ(r.roworig(), 5);
    EXPECT_EQ(r(6, 8), p(2, 3));
    // In this order the inner sizes are 4 and 2, so the product is refused.
    EXPECT_EQ(thrownWhat([&] { xrayc::mthMatxMat(b, a); }), "MTH:394 Array sizes don't conform");
    DMatrix wrong(2, 3, 0, 0);
    EXPECT_EQ(thrownWhat([&] { xrayc::mthMatxMat(a, b, &wrong); }),
              "MTH:350 Array sizes don't conform");
}

TEST(MthMatSquareTranspose, InPlaceAndIntoAnotherMatrix) {
    DMatrix a = fromRows(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    DMatrix b(3, 3, 0, 0);
    // The copy into b must come first, because the next call transposes a itself.
    xrayc::mthMatSquareTranspose(a, &b);
    xrayc::mthMatSquareTranspose(&a);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Before the transposition element (i, j) was 3i + j + 1, so afterwards the roles of i
            // and j are swapped.
            EXPECT_EQ(a.az(i, j), 3 * j + i + 1);
            EXPECT_EQ(b.az(i, j), a.az(i, j));
        }
    DMatrix r = fromRows(2, 3, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(thrownWhat([&] { xrayc::mthMatSquareTranspose(&r); }),
              "MTH:536 Attempt to square-transpose a non-square matrix");
    // The refused in-place call must leave the matrix as it was.
    EXPECT_EQ(r.az(0, 1), 2);
    EXPECT_EQ(thrownWhat([&] { xrayc::mthMatSquareTranspose(r, &b); }),
              "MTH:558 Attempt to square-transpose a non-square matrix");
    DMatrix b2(2, 2, 0, 0);
    // Here a is square, so the shape test passes and the error comes from the size of the output.
    EXPECT_EQ(thrownWhat([&] { xrayc::mthMatSquareTranspose(a, &b2); }),
              "MTH:559 Array sizes don't conform");
}

// ================================================================ equation solvers

TEST(MthQuadSol, StatusAndThrowingForms) {
    // One row drives both forms: mthQuadSolNEx must return the status, and mthQuadSol must throw
    // the given text, an empty text standing for no throw. Status 0 means roots were found, 1 that
    // A and B are both zero and -1 that the discriminant is negative.
    struct Case {
        double a, b, c;
        int status;
        double x1, x2;
        const char* thrown;
    };
    // With A zero the equation is linear and its one root, 4 / 2 = 2, is given twice. Otherwise
    // the root of larger magnitude comes first, so x^2 + 3x + 2 gives -2 before -1, and a tie such
    // as 2 and -2 puts the positive one first. A negative discriminant has its own error number
    // when B is zero.
    const Case kCases[] = {
        {0, 0, 5, 1, 7, 7, "MTH:880 Unsolvable quadratic equation (A and B both zero)"},
        {0, 2, -4, 0, 2, 2, ""},
        {1, -3, 2, 0, 2, 1, ""},
        {1, 3, 2, 0, -2, -1, ""},
        {1, 0, -4, 0, 2, -2, ""},
        {1, 0, 4, -1, 7, 7, "MTH:886 Negative discriminant in quadratic equation"},
        {1, 1, 1, -1, 7, 7, "MTH:895 Negative discriminant in quadratic equation"},
        {1e-3, 1e4, 1, 0, -9999999.9999, -1.00000000001e-4,
         ""},  // no cancellation in the small root
    };
    for (const auto& c : kCases) {
        // Where no roots exist the expected values are also 7, which shows that a failing call
        // leaves the outputs alone.
        double x1 = 7, x2 = 7;
        EXPECT_EQ(xrayc::mthQuadSolNEx(c.a, c.b, c.c, &x1, &x2), c.status) << c.a << c.b << c.c;
        // The tolerance is relative to the expected root, so the root near -1e-4 is held to the
        // same number of digits as the one near -1e7.
        EXPECT_NEAR(x1, c.x1, 1e-15 * std::fabs(c.x1));
        EXPECT_NEAR(x2, c.x2, 1e-15 * std::fabs(c.x2));
        EXPECT_EQ(thrownWhat([&] { xrayc::mthQuadSol(c.a, c.b, c.c, &x1, &x2); }), c.thrown);
    }
}

TEST(MthTrigQuadSol, AnglesInDegrees) {
    // The equation is a cos(x) + b sin(x) + c = 0, with x in degrees.
    struct Case {
        double a, b, c;
        int status;
        double x1, x2;
    };
    // If no angle solves the equation, status -1 comes with the angle at which the left side is
    // nearest to zero, given twice. For cos + sin + 5 that is -135, where cos + sin is lowest.
    // Coefficients of 1e-20 count as zero beside c = 1: status 1, with the outputs still at the 9
    // they started from.
    const Case kCases[] = {
        {1, 0, -0.5, 0, 60, -60},   {0, 1, -2, -1, 90, 90},    {1, 0, 2, -1, 180, 180},
        {1, 0, -2, -1, 0, 0},       {0, 1, 2, -1, -90, -90},   {0, 2, -1, 0, 30, 150},
        {1, 1, 0, 0, -45, 135},     {1, 1, 5, -1, -135, -135}, {0, 0, 1, 1, 9, 9},
        {1e-20, 1e-20, 1, 1, 9, 9},
    };
    for (const auto& c : kCases) {
        double x1 = 9, x2 = 9;
        EXPECT_EQ(xrayc::mthTrigQuadSolNEx(c.a, c.b, c.c, &x1, &x2), c.status)
            << c.a << " " << c.b << " " << c.c;
        EXPECT_NEAR(x1, c.x1, 1e-12) << c.a << " " << c.b << " " << c.c;
        EXPECT_NEAR(x2, c.x2, 1e-12) << c.a << " " << c.b << " " << c.c;
    }
    // general case: both angles satisfy the equation
    const double a = 0.3, b = -1.7, c = 0.9;
    double x1 = 0, x2 = 0;
    ASSERT_TRUE(xrayc::mthTrigQuadSol(a, b, c, &x1, &x2));
    for (double x : {x1, x2}) {
        // Converts degrees to radians; the divisor is 180 / pi.
        const double r = x / 57.29577951308232;
        EXPECT_NEAR(a * std::cos(r) + b * std::sin(r) + c, 0, 1e-14);
    }
    EXPECT_NE(x1, x2);
}

TEST(MthTrigQuadSol, ThrowingFormReportsDegenerateAndRootlessCases) {
    double x1 = 0, x2 = 0;
    // With one of a and b zero, an equation without solution returns false and still sets the
    // nearest angle, here 90. With both nonzero, as in the last check of this test, the same
    // situation throws.
    EXPECT_FALSE(xrayc::mthTrigQuadSol(0, 1, -2, &x1, &x2));
    EXPECT_EQ(x1, 90);
    EXPECT_TRUE(xrayc::mthTrigQuadSol(1, 0, -0.5, &x1, &x2));
    EXPECT_EQ(thrownWhat([&] { xrayc::mthTrigQuadSol(0, 0, 1, &x1, &x2); }),
              "MTH:1073 Unsolvable quadratic equation (A and B both zero)");
    EXPECT_EQ(thrownWhat([&] { xrayc::mthTrigQuadSol(1e-20, 1e-20, 1, &x1, &x2); }),
              "MTH:1073 Unsolvable quadratic equation (A and B both zero)");
    EXPECT_EQ(thrownWhat([&] { xrayc::mthTrigQuadSol(1, 1, 5, &x1, &x2); }),
              "MTH:895 Negative discriminant in quadratic equation");
}

TEST(MthLinearLS, WeightedLineAndItsDegenerateCases) {
    const double x[4] = {0, 1, 2, 3}, y[4] = {1, 3, 5, 7};
    double slope, vs, yi, vy, cor;
    // A null sigma array gives each point unit weight. The points lie on y = 2x + 1, and the sums
    // are S = 4, Sx = 6, Sxx = 14, so delta = 4 * 14 - 36 = 20.
    xrayc::mthLinearLS(x, y, nullptr, 4, &slope, &vs, &yi, &vy, &cor);
    EXPECT_NEAR(slope, 2, 1e-15);
    EXPECT_NEAR(yi, 1, 1e-15);
    EXPECT_NEAR(cor, 1, 1e-15);
    // closed forms for unit weights: var(slope) = S / delta, var(intercept) = Sxx / delta
    EXPECT_NEAR(vs, 4.0 / 20, 1e-15);
    EXPECT_NEAR(vy, 14.0 / 20, 1e-15);

    // a point with sigma <= 0 has no weight: the outlier is ignored
    const double x2[3] = {0, 1, 2}, y2[3] = {0, 100, 2}, s2[3] = {0.5, 0, 0.5};
    xrayc::mthLinearLS(x2, y2, s2, 3, &slope, &vs, &yi, &vy, &cor);
    EXPECT_NEAR(slope, 1, 1e-15);
    EXPECT_NEAR(yi, 0, 1e-15);

    // Both points share x = 2, so delta = 2 * 8 - 16 = 0 and no line is determined. The fit falls
    // back to a line through the origin with slope 4 / 4 = 1, and the other four outputs are zero.
    const double xe[2] = {2, 2}, ye[2] = {1, 3};
    xrayc::mthLinearLS(xe, ye, nullptr, 2, &slope, &vs, &yi, &vy, &cor);
    EXPECT_EQ(slope, 1.0);  // Sy / Sx
    EXPECT_EQ(vs + yi + vy + cor, 0.0);

    const double sz[2] = {0, -1};
    // Neither point has a positive sigma, so nothing is left to fit. The 5 makes sure that the
    // zero slope was written by the call and is not left from before.
    slope = 5;
    xrayc::mthLinearLS(xe, ye, sz, 2, &slope, &vs, &yi, &vy, &cor);
    EXPECT_EQ(slope, 0.0);
    EXPECT_EQ(vs + yi + vy + cor, 0.0);
}

TEST(MthStretch2D, StretchesAlongTheVectorByItsLength) {
    DMatrix r(2, 2, 0, 0);
    // A zero vector has no direction to stretch along; the result is the identity rather than a
    // division by zero.
    xrayc::mthStretch2D(vec({0, 0}), &r);
    EXPECT_EQ(r.az(0, 0), 1);
    EXPECT_EQ(r.az(0, 1), 0);
    EXPECT_EQ(r.az(1, 1), 1);
    xrayc::mthStretch2D(vec({2, 0}), &r);
    EXPECT_EQ(r.az(0, 0), 2);
    EXPECT_EQ(r.az(1, 1), 1);
    EXPECT_EQ(r.az(1, 0), 0);
    // v itself is scaled by |v|, its perpendicular kept
    const DVector v = vec({1.5, -2});
    xrayc::mthStretch2D(v, &r);
    const DVector along = xrayc::mthMatxVec(r, v), across = xrayc::mthMatxVec(r, vec({2, 1.5}));
    EXPECT_NEAR(along.az(0), 2.5 * 1.5, 1e-14);
    EXPECT_NEAR(along.az(1), 2.5 * -2, 1e-14);
    EXPECT_NEAR(across.az(0), 2, 1e-14);
    EXPECT_NEAR(across.az(1), 1.5, 1e-14);
    DMatrix small(2, 1, 0, 0);
    EXPECT_NE(thrownWhat([&] { xrayc::mthStretch2D(v, &small); }), "");
}

TEST(MthEllipseRadius, FormulaValues) {
    EXPECT_NEAR(xrayc::mthEllipseRadius(3, 3, vec({1, 1})), 3, 1e-15);  // a circle
    // semi-axes 2 and 1: 2 a^2 b^2 / (a^2 + b^2) = 1.6 along either axis
    EXPECT_NEAR(xrayc::mthEllipseRadius(2, 1, vec({0, 1})), std::sqrt(1.6), 1e-15);
    EXPECT_NEAR(xrayc::mthEllipseRadius(2, 1, vec({1, 0})), std::sqrt(1.6), 1e-15);
    // A zero semi-axis and a zero direction vector both give radius 0 without a throw.
    EXPECT_EQ(xrayc::mthEllipseRadius(0, 1, vec({1, 0})), 0);
    EXPECT_EQ(xrayc::mthEllipseRadius(2, 1, vec({0, 0})), 0);
}

TEST(MthMat3x3Inv, InverseAndDeterminant) {
    DMatrix b(3, 3, 0, 0);
    const DMatrix id = fromRows(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    EXPECT_EQ(xrayc::mthMat3x3Inv(id, &b), 1);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(b.az(k), id.az(k));

    std::mt19937 rng(9);
    const DMatrix a = randomMatrix(3, rng);
    // The inverse goes into b and the determinant is returned; a is const, so it can serve for
    // both checks below.
    const double det = xrayc::mthMat3x3Inv(a, &b);
    EXPECT_NEAR(det, xrayc::mthMat3x3Determ(a), 1e-13);
    EXPECT_LT(maxDevFromIdentity(a, b), 1e-15);

    // The determinant of tiny is 1e-16, not exactly zero, yet it is treated as zero. The 7 written
    // beforehand shows that the output is not touched when the call throws.
    b = 7.0;
    const DMatrix tiny = fromRows(3, 3, {1e-16, 0, 0, 0, 1, 0, 0, 0, 1});
    EXPECT_EQ(thrownWhat([&] { xrayc::mthMat3x3Inv(tiny, &b); }),
              "MTH:679 Determinant of square matrix is zero");
    EXPECT_EQ(b.az(4), 7);
}

TEST(MthLinSolveLU, SolvesWithPivotingAndReportsTheDeterminant) {
    DMatrix ex = fromRows(2, 2, {0, 1, 1, 0});
    DVector b = vec({2, 3});
    // The solution replaces b: exchanging the elements of (2, 3) gives (3, 2). The determinant is
    // -1, whose logarithm is 0, so the return value is exactly -10000.
    EXPECT_EQ(xrayc::mthLinSolveLU(&ex, &b), -10000);
    EXPECT_EQ(b.az(0), 3);
    EXPECT_EQ(b.az(1), 2);

    DMatrix d = fromRows(2, 2, {-2, 0, 0, 1});
    DVector b2 = vec({4, 1});
    // The sign of the determinant goes to the 10000 and not to the logarithm: for -2 the result is
    // -10000 + 0.301 = -9999.699.
    EXPECT_NEAR(xrayc::mthLinSolveLU(&d, &b2), -10000 + std::log10(2.0), 1e-12);
    EXPECT_EQ(b2.az(0), -2);

    // a tiny leading element needs the row exchange to keep its accuracy
    DMatrix p = fromRows(2, 2, {1e-20, 1, 1, 1});
    DVector b3 = vec({1, 2});
    xrayc::mthLinSolveLU(&p, &b3);
    EXPECT_NEAR(b3.az(0), 1, 1e-15);
    EXPECT_NEAR(b3.az(1), 1, 1e-15);

    std::mt19937 rng(2);
    const DMatrix a = randomMatrix(9, rng);
    DVector x(9, 0), rhs(9, 0);
    for (int i = 0; i < 9; ++i) x.az(i) = i - 4;
    // The right side is built from a known x while a is intact; the solve then works on a copy and
    // must turn the right side back into x.
    xrayc::mthMatxVec(a, x, &rhs);
    DMatrix lu(a);
    xrayc::mthLinSolveLU(&lu, &rhs);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(rhs.az(i), x.az(i), 1e-14);
}

TEST(MthLinSolveLU, ErrorsLeaveTheInputsAsTheySay) {
    // A row of zeros is found before the elimination begins, so matrix and vector are still
    // unchanged after the throw.
    DMatrix a = fromRows(2, 2, {1, 2, 0, 0});
    DVector b = vec({1, 1});
    EXPECT_EQ(thrownWhat([&] { xrayc::mthLinSolveLU(&a, &b); }),
              "MTH:1952 Determinant of square matrix is zero");
    EXPECT_EQ(a.az(0, 1), 2);
    EXPECT_EQ(b.az(0), 1);
    // No row is zero here, but one is twice the other, so the singularity shows up during the
    // elimination and is reported under another number. Nothing is promised about the inputs after
    // this error.
    DMatrix s = fromRows(2, 2, {1, 2, 2, 4});
    EXPECT_EQ(thrownWhat([&] { xrayc::mthLinSolveLU(&s, &b); }),
              "MTH:1998 Determinant of square matrix is zero");
    DVector b3 = vec({1, 1, 1});
    // The matrix a still has its zero row, so this text also shows that the sizes are checked
    // before the singularity.
    EXPECT_EQ(thrownWhat([&] { xrayc::mthLinSolveLU(&a, &b3); }),
              "MTH:1935 Linear equation solution: input array nonconformance");
}

TEST(MthLinSolveGJ, SolutionAndInverse) {
    DMatrix d = fromRows(2, 2, {2, 0, 0, 4});
    DVector b = vec({2, 4});
    // Unlike mthLinSolveLU, this solver leaves the inverse in the matrix as well as the solution
    // in the vector.
    xrayc::mthLinSolveGJ(&d, &b);
    EXPECT_EQ(b.az(0), 1);
    EXPECT_EQ(b.az(1), 1);
    EXPECT_EQ(d.az(0, 0), 0.5);
    EXPECT_EQ(d.az(1, 1), 0.25);

    std::mt19937 rng(4);
    const DMatrix a = randomMatrix(6, rng);
    DVector x(6, 0), rhs(6, 0);
    for (int i = 0; i < 6; ++i) x.az(i) = 0.5 * i;
    xrayc::mthMatxVec(a, x, &rhs);
    DMatrix inv(a);
    xrayc::mthLinSolveGJ(&inv, &rhs);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(rhs.az(i), x.az(i), 1e-14);
    EXPECT_LT(maxDevFromIdentity(a, inv), 1e-14);

    DMatrix ex = fromRows(3, 3, {0, 0, 2, 0, 3, 0, 1, 0, 0});  // full pivoting exchanges
    DVector b3 = vec({2, 3, 1});
    xrayc::mthLinSolveGJ(&ex, &b3);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(b3.az(i), 1, 1e-15);
    // The exchanges made while pivoting must be undone in the inverse. The equations are 2 x2 = 2,
    // 3 x1 = 3 and x0 = 1, so the inverse has 1 at (0, 2) and 0.5 at (2, 0).
    EXPECT_NEAR(ex.az(0, 2), 1, 1e-15);
    EXPECT_NEAR(ex.az(2, 0), 0.5, 1e-15);

    DMatrix s = fromRows(2, 2, {1, 2, 2, 4});
    DVector b2 = vec({1, 1});
    // The wording is checked without the message number, unlike most error checks here.
    EXPECT_NE(thrownWhat([&] { xrayc::mthLinSolveGJ(&s, &b2); }).find("Determinant of square"),
              std::string::npos);
    EXPECT_EQ(thrownWhat([&] { xrayc::mthLinSolveGJ(&d, &b3); }),
              "MTH:1828 Linear equation solution: input array nonconformance");
}

TEST(MthEllipsoidBounds, FullWidthsAlongTheAxes) {
    DVector e(3, 0);
    // These are full axis lengths and the bounds are full widths too, so the identity transform
    // returns them unchanged.
    const DVector axes = vec({2, 4, 6});
    xrayc::mthEllipsoidBounds(axes, fromRows(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}), &e);
    EXPECT_NEAR(e.az(0), 2, 1e-14);
    EXPECT_NEAR(e.az(1), 4, 1e-14);
    EXPECT_NEAR(e.az(2), 6, 1e-14);
    // A quarter turn about the third axis swaps the first two widths.
    xrayc::mthEllipsoidBounds(axes, fromRows(3, 3, {0, -1, 0, 1, 0, 0, 0, 0, 1}), &e);
    EXPECT_NEAR(e.az(0), 4, 1e-14);
    EXPECT_NEAR(e.az(1), 2, 1e-14);
    EXPECT_NEAR(e.az(2), 6, 1e-14);

    // an oblique transform: the half-widths are sqrt of the diagonal of g^-1, g = t^T Q t
    const DMatrix t = fromRows(3, 3, {0.8, 0.3, -0.1, 0.2, 0.9, 0.4, -0.3, 0.1, 1.1});
    xrayc::mthEllipsoidBounds(axes, t, &e);
    DMatrix ginv(3, 3, 0, 0), tinv(3, 3, 0, 0);
    xrayc::mthMat3x3Inv(t, &tinv);
    // The squares of the half axes 1, 2 and 3, which form the diagonal of Q^-1. The factor 2 in
    // the comparison turns half-widths back into full widths.
    const double r2[3] = {1, 4, 9};
    for (int i = 0; i < 3; ++i) {
        double h = 0;  // (t^-1 Q^-1 t^-T)(i, i)
        for (int k = 0; k < 3; ++k) h += tinv.az(i, k) * r2[k] * tinv.az(i, k);
        EXPECT_NEAR(e.az(i), 2 * std::sqrt(h), 1e-12) << i;
    }
    xrayc::XCVector<float> fa(3, 0, 2.f, 4.f, 6.f), fe(3, 0);
    xrayc::XCMatrix<float> ft(3, 3, 0, 0);
    // One index copies storage to storage, which works because both matrices have the same shape
    // and layout.
    for (int k = 0; k < 9; ++k) ft.az(k) = static_cast<float>(t.az(k));
    xrayc::mthEllipsoidBounds(fa, ft, &fe);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(fe.az(i), e.az(i), 1e-5);
}

TEST(MthLineSphereIntersection, MeetsMissesAndTurns) {
    DVector p1(3, 0), p2(3, 0);
    const DVector origin = vec({0, 0, 0});
    struct Case {
        DVector dir;
        double x1[3], x2[3];
    };
    // directions along every axis, both senses: the negative ones need the magnitude test
    const Case kCases[] = {
        {vec({1, 0, 0}), {1, 0, 0}, {-1, 0, 0}}, {vec({-1, 0, 0}), {1, 0, 0}, {-1, 0, 0}},
        {vec({0, 1, 0}), {0, -1, 0}, {0, 1, 0}}, {vec({0, -1, 0}), {0, 1, 0}, {0, -1, 0}},
        {vec({0, 0, 1}), {0, 0, -1}, {0, 0, 1}}, {vec({0, 0, -1}), {0, 0, 1}, {0, 0, -1}},
    };
    for (const auto& c : kCases) {
        ASSERT_TRUE(xrayc::mthLineSphereIntersection(1, origin, origin, c.dir, &p1, &p2))
            << c.dir.az(0) << c.dir.az(1) << c.dir.az(2);
        for (int i = 0; i < 3; ++i) {
            // the pair is found; their order follows the quadratic's roots
            const bool same = std::fabs(p1.az(0) - c.x1[0]) + std::fabs(p1.az(1) - c.x1[1]) +
                                  std::fabs(p1.az(2) - c.x1[2]) <
                              1e-15;
            const double* w1 = same ? c.x1 : c.x2;
            const double* w2 = same ? c.x2 : c.x1;
            EXPECT_NEAR(p1.az(i), w1[i], 1e-15);
            EXPECT_NEAR(p2.az(i), w2[i], 1e-15);
        }
    }
    // the worked example keeps its order
    xrayc::mthLineSphereIntersection(1, origin, origin, vec({1, 0, 0}), &p1, &p2);
    EXPECT_EQ(p1.az(0), 1);
    EXPECT_EQ(p2.az(0), -1);

    // an oblique line: both points lie on the sphere and on the line
    const DVector sc = vec({0.5, -1, 2}), lp = vec({3, 1, -2}), ld = vec({-0.4, -0.3, 0.9});
    ASSERT_TRUE(xrayc::mthLineSphereIntersection(2.5, sc, lp, ld, &p1, &p2));
    for (const DVector* p : {&p1, &p2}) {
        // Recovers the position along the line from the first coordinate, which needs a direction
        // whose first component is not zero. The other two coordinates must then agree with it.
        double r2 = 0, t = (p->az(0) - lp.az(0)) / ld.az(0);
        for (int i = 0; i < 3; ++i) {
            r2 += (p->az(i) - sc.az(i)) * (p->az(i) - sc.az(i));
            EXPECT_NEAR(p->az(i), lp.az(i) + t * ld.az(i), 1e-13);
        }
        EXPECT_NEAR(std::sqrt(r2), 2.5, 1e-13);
    }

    EXPECT_EQ(
        thrownWhat([&] {
            // The point (0, 2, 0) is the closest the line comes to the centre, at distance 2 from
            // a sphere of radius 1. The quadratic then has no linear term, hence the error number
            // that mthQuadSol uses for B = 0.
            xrayc::mthLineSphereIntersection(1, origin, vec({0, 2, 0}), vec({1, 0, 0}), &p1, &p2);
        }),
        "MTH:886 Negative discriminant in quadratic equation");
    // A zero direction is no line: the call returns false and clears the point, which the 5
    // written before makes visible.
    p1 = 5.0;
    EXPECT_FALSE(xrayc::mthLineSphereIntersection(1, origin, origin, vec({0, 0, 0}), &p1, &p2));
    EXPECT_EQ(p1.az(0) + p1.az(1) + p1.az(2), 0);
    EXPECT_NE(
        thrownWhat([&] {
            xrayc::mthLineSphereIntersection(1, vec({0, 0}), origin, vec({1, 0, 0}), &p1, &p2);
        }),
        "");
}

TEST(MthLinePlaneIntersection, MeetsParallelAndTurns) {
    DVector p0(3, 0);
    const DVector origin = vec({0, 0, 0});
    // The plane is x = 2 and the line runs along (1, 1, 0) from the origin, so they meet at twice
    // the direction, (2, 2, 0).
    ASSERT_TRUE(xrayc::mthLinePlaneIntersection(vec({2, 0, 0}), vec({1, 0, 0}), origin,
                                                vec({1, 1, 0}), &p0));
    EXPECT_NEAR(p0.az(0), 2, 1e-15);
    EXPECT_NEAR(p0.az(1), 2, 1e-15);
    EXPECT_NEAR(p0.az(2), 0, 1e-15);
    p0 = 3.0;
    // The direction is perpendicular to the normal, so the line runs parallel to the plane: false
    // is returned and the point is cleared.
    EXPECT_FALSE(xrayc::mthLinePlaneIntersection(vec({2, 0, 0}), vec({0, 0, 1}), origin,
                                                 vec({1, 1, 0}), &p0));
    EXPECT_EQ(p0.az(0) + p0.az(1) + p0.az(2), 0);

    struct Case {
        DVector pp, pn, dir;
        double want[3];
    };
    // The first three meet the plane ahead of the starting point, with negative components in the
    // direction. In the last the plane is y + z = 4 and the meeting point is -2 times the
    // direction, so the line counts in both senses.
    const Case kCases[] = {
        {vec({-2, 0, 0}), vec({1, 0, 0}), vec({-1, 0, 0}), {-2, 0, 0}},
        {vec({0, -3, 0}), vec({0, 1, 0}), vec({0, -1, 0}), {0, -3, 0}},
        {vec({0, 0, -4}), vec({0, 0, 1}), vec({0, 0, -1}), {0, 0, -4}},
        {vec({0, 0, 4}), vec({0, 1, 1}), vec({0, -1, -1}), {0, 2, 2}},
    };
    for (const auto& c : kCases) {
        ASSERT_TRUE(xrayc::mthLinePlaneIntersection(c.pp, c.pn, origin, c.dir, &p0));
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(p0.az(i), c.want[i], 1e-15) << i;
    }
}

TEST(MthCross3, RightHandedInBothPrecisions) {
    DVector r(3, 0);
    xrayc::mthCross3(vec({1, 0, 0}), vec({0, 1, 0}), &r);
    EXPECT_EQ(r.az(2), 1);
    // By components this is 12 - 15 = -3, 12 - 6 = 6 and 5 - 8 = -3.
    xrayc::mthCross3(vec({1, 2, 3}), vec({4, 5, 6}), &r);
    EXPECT_EQ(r.az(0), -3);
    EXPECT_EQ(r.az(1), 6);
    EXPECT_EQ(r.az(2), -3);
    xrayc::XCVector<float> u(3, 0, 0.f, 0.f, 2.f), v(3, 0, 3.f, 0.f, 0.f), fr(3, 0);
    xrayc::mthCross3(u, v, &fr);
    EXPECT_EQ(fr.az(1), 6.f);
    DVector r2(2, 0);
    EXPECT_NE(thrownWhat([&] { xrayc::mthCross3(vec({1, 0, 0}), vec({0, 1, 0}), &r2); }), "");
}

// ================================================================ Marquardt least squares

namespace {

// A problem that derives from the base, as the system's refinements do, and records every
// callback call.
struct Recorder : xrayc::MthLSPar {
    explicit Recorder(int n) : xrayc::MthLSPar(n) {}
    struct Call {
        int iteration;
        std::vector<double> par;
        std::string msg;
    };
    std::vector<Call> calls;
    // The solver numbers the first call 0, trials from 1 and the final call -1, so -2 means that
    // no call fails.
    int failAt = -2;  // iteration whose call fails
    // Copies the parameters and the message, since the solver goes on changing both. It reads
    // through msg, so the string must exist even in the tests that pass null for the message to
    // the solver.
    void record(int it, const std::string* msg) {
        calls.push_back({it, std::vector<double>(m_par.begin(), m_par.end()), *msg});
    }
};

// y = p0 exp(p1 x) sampled from p0 = 2, p1 = -0.3 with a fixed disturbance, so that the
// minimum lies near but not at those values.
struct ExpFit : Recorder {
    ExpFit() : Recorder(2) {
        for (int i = 0; i < 20; ++i) {
            x.push_back(0.25 * i);
            y.push_back(2 * std::exp(-0.3 * 0.25 * i) + 0.01 * std::sin(1.7 * i));
        }
    }
    std::vector<double> x, y;
};

// Sums the squared residuals into m_f, residual times derivative into m_lhs and products of
// derivatives into m_rhs, so the solver reads the vector from m_lhs and the normal matrix from
// m_rhs. The call is recorded before the failure check, so a failing call still appears in the
// trail.
int expFun(xrayc::MthLSPar* p, int it, std::string* msg, void*) {
    auto* e = static_cast<ExpFit*>(p);
    e->record(it, msg);
    if (it == e->failAt) return 9;
    // The sums must restart at zero in each call, because the same problem object serves for the
    // entire solve.
    e->m_f = 0;
    e->m_lhs = 0.0;
    e->m_rhs = 0.0;
    for (size_t i = 0; i < e->x.size(); ++i) {
        const double ex = std::exp(e->m_par.az(1) * e->x[i]);
        const double r = e->y[i] - e->m_par.az(0) * ex;
        // Derivatives of the model, not of the residual: exp(p1 x) for p0 and p0 x exp(p1 x) for
        // p1. With this sign the solved shift is added to the parameters.
        const double d[2] = {ex, e->m_par.az(0) * e->x[i] * ex};
        e->m_f += r * r;
        for (int k = 0; k < 2; ++k) {
            e->m_lhs.az(k) += r * d[k];
            for (int l = 0; l < 2; ++l) e->m_rhs.az(k, l) += d[k] * d[l];
        }
    }
    return 0;
}

// A problem that never improves: objective 1 everywhere, normal matrix [4], vector [2], so a
// trial's shift is 0.5 / (1 + lambda) and reveals the factor.
int flatFun(xrayc::MthLSPar* p, int it, std::string* msg, void* user) {
    auto* r = static_cast<Recorder*>(p);
    r->record(it, msg);
    if (it == r->failAt) return 7;
    r->m_f = user != nullptr ? *static_cast<const double*>(user) : 1.0;
    if (it == 0) r->m_f = 1;
    r->m_lhs.az(0) = 2;
    r->m_rhs.az(0) = 4;
    return 0;
}

// Objective falls by half each call; the normal matrix is I and the vector (3, 4) * 1e-4 *
// 1.001, so the first shift is (3e-4, 4e-4).
int stepFun(xrayc::MthLSPar* p, int it, std::string* msg, void*) {
    auto* r = static_cast<Recorder*>(p);
    r->record(it, msg);
    r->m_f = it == 0 ? 1 : r->m_f * 0.5;
    r->m_lhs.az(0) = 3e-4 * 1.001;
    r->m_lhs.az(1) = 4e-4 * 1.001;
    r->m_rhs = 0.0;
    r->m_rhs.az(0, 0) = r->m_rhs.az(1, 1) = 1;
    return 0;
}

// Global because the debug output is a plain function with no user pointer through which a test
// could pass its own list.
std::vector<std::string> gDebugLines;
int captureDebug(const std::string& text, xrayc::DbgSeverity) {
    gDebugLines.push_back(text);
    return 0;
}

}  // namespace

TEST(MthLSMarqSVD, ConvergesAndLeavesTheInverseNormalMatrix) {
    ExpFit p;
    p.m_par.az(0) = 1;
    p.m_par.az(1) = 0;
    // Values and text that the solver must overwrite, so the checks below cannot pass on
    // leftovers.
    int kount = -1, nfilt = -1;
    std::string msg = "left over";
    const int r =
        xrayc::mthLSMarqSVD(&p, 0.0, 1e-10, 100, -9999.0, expFun, nullptr, &kount, &msg, 0, &nfilt);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(msg, "");
    EXPECT_EQ(p.calls.back().msg, "");  // the final call already sees the cleared message
    EXPECT_NEAR(p.m_par.az(0), 2, 0.02);
    EXPECT_NEAR(p.m_par.az(1), -0.3, 0.02);
    EXPECT_GT(kount, 1);
    EXPECT_EQ(nfilt, 0);

    ASSERT_GE(p.calls.size(), 3u);
    EXPECT_EQ(p.calls.front().iteration, 0);
    EXPECT_EQ(p.calls.back().iteration, -1);
    int accepted = 0;
    // Goes through the trials between the first and the final call. A trial repeated after a
    // rejection keeps its number and an accepted one raises the next by 1, so the number can never
    // jump by more than 1, and the last one equals kount.
    for (size_t i = 1; i + 1 < p.calls.size(); ++i) {
        EXPECT_GE(p.calls[i].iteration, 1);
        EXPECT_LE(p.calls[i].iteration, accepted + 1);
        accepted = p.calls[i].iteration;
    }
    EXPECT_EQ(accepted, kount);

    // at the minimum the gradient vanishes, and m_rhs holds the inverse normal matrix
    ExpFit q;
    q.m_par.assign(p.m_par);
    // Evaluates the problem afresh at the fitted parameters, which gives the plain vector and
    // normal matrix to compare with the inverse left in p.
    expFun(&q, 0, &msg, nullptr);
    EXPECT_LT(std::fabs(q.m_lhs.az(0)) + std::fabs(q.m_lhs.az(1)), 1e-12);
    EXPECT_LT(maxDevFromIdentity(p.m_rhs, q.m_rhs), 1e-10);
}

TEST(MthLSMarqSVD, EveryRejectionRaisesTheFactorUntilItPasses999) {
    // A start of zero or less is replaced by 0.001. A rejection multiplies the factor by 20 but
    // raises it to at least 0.1: 0.001 gives 0.1, then 2, 40 and 800, and the next, 16000, is past
    // 999. From 0.01 the series is 0.2, 4, 80, and 1600 ends it.
    for (double start : {0.0, -1.0, 0.01}) {
        Recorder p(1);
        p.m_par.az(0) = 0;
        int kount = -1;
        std::string msg;
        const int r = xrayc::mthLSMarqSVD(&p, start, 1e-9, 100, -9999.0, flatFun, nullptr, &kount,
                                          &msg, 0, nullptr);
        EXPECT_EQ(r, 2);
        EXPECT_EQ(msg, "LS could not make further improvement");
        EXPECT_EQ(kount, 0);
        const std::vector<double> want = start == 0.01
                                             ? std::vector<double>{0.01, 0.2, 4, 80}
                                             : std::vector<double>{0.001, 0.1, 2, 40, 800};
        // The two extra calls are the first evaluation and the final one.
        ASSERT_EQ(p.calls.size(), want.size() + 2);
        for (size_t k = 0; k < want.size(); ++k) {
            const auto& c = p.calls[k + 1];
            EXPECT_EQ(c.iteration, 1);
            // Turns the shift 0.5 / (1 + lambda) back into lambda; the parameter started at 0, so
            // it is the shift itself.
            EXPECT_NEAR(0.5 / c.par[0] - 1, want[k], 1e-12 * want[k] + 1e-15) << k;
        }
        const auto& fin = p.calls.back();
        EXPECT_EQ(fin.iteration, -1);
        EXPECT_EQ(fin.par[0], 0);  // the parameters of the first call
        EXPECT_EQ(fin.msg, "LS could not make further improvement");
        // The inverse of the plain matrix [4], with no trace of the damping factor.
        EXPECT_DOUBLE_EQ(p.m_rhs.az(0), 0.25);
    }
}

// The flat problem of flatFun, except that the first trial improves the objective when the
// user flag says so; every later trial is worse than it.
int onceFun(xrayc::MthLSPar* p, int it, std::string* msg, void* user) {
    auto* r = static_cast<Recorder*>(p);
    r->record(it, msg);
    r->m_f = (it == 1 && *static_cast<const bool*>(user)) ? 0.5 : 1.0;
    r->m_lhs.az(0) = 2;
    r->m_rhs.az(0) = 4;
    return 0;
}

TEST(MthLSMarqSVD, AcceptedStepDividesTheFactorAndRejectionsMultiplyIt) {
    // a trial's shift is 0.5 / (1 + lambda), added to the last accepted parameter
    struct Case {
        double start;
        bool improveFirst;
        std::vector<int> iterations;
        std::vector<double> pars;
        int kount;
    };
    const double first = 0.5 / 41;
    const Case kCases[] = {
        // 40 accepted gives 4; 4 rejected gives 80; 80 rejected gives 1600 and the end
        {40, true, {0, 1, 2, 2, -1}, {0, first, first + 0.5 / 5, first + 0.5 / 81, first}, 1},
        // 50 rejected gives 1000, beyond 999 at once
        {50, false, {0, 1, -1}, {0, 0.5 / 51, 0}, 0},
    };
    for (const Case& c : kCases) {
        Recorder p(1);
        p.m_par.az(0) = 0;
        bool improve = c.improveFirst;
        int kount = -1;
        std::string msg;
        EXPECT_EQ(xrayc::mthLSMarqSVD(&p, c.start, 1e-9, 100, -9999.0, onceFun, &improve, &kount,
                                      &msg, 0, nullptr),
                  2)
            << c.start;
        EXPECT_EQ(msg, "LS could not make further improvement");
        EXPECT_EQ(kount, c.kount) << c.start;
        ASSERT_EQ(p.calls.size(), c.iterations.size()) << c.start;
        for (size_t k = 0; k < p.calls.size(); ++k) {
            EXPECT_EQ(p.calls[k].iteration, c.iterations[k]) << c.start << " call " << k;
            EXPECT_NEAR(p.calls[k].par[0], c.pars[k], 1e-15) << c.start << " call " << k;
        }
    }
}

TEST(MthLSMarqSVD, NormalMatrixSmallerThanTheProblemIsASizeError) {
    // m_n promises three parameters, the arrays hold two: the solve's size error, and no
    // element outside the matrix is touched
    Recorder p(2);
    p.m_par = 0.0;
    p.m_n = 3;
    const std::string what = thrownWhat([&] {
        xrayc::mthLSMarqSVD(&p, 0.0, 1e-9, 10, -9999.0, stepFun, nullptr, nullptr, nullptr, 0,
                            nullptr);
    });
    // Tests that the text begins with SVD:, so the error comes from the solve. The single recorded
    // call shows that it arose before any trial was evaluated.
    EXPECT_EQ(what.rfind("SVD:", 0), 0u) << what;
    EXPECT_EQ(p.calls.size(), 1u);
}

// stepFun's problem, whose normal matrix turns to NaN at the iteration *user: the SVD then
// cannot converge.
int poisonFun(xrayc::MthLSPar* p, int it, std::string* msg, void* user) {
    stepFun(p, it, msg, nullptr);
    if (it == *static_cast<const int*>(user)) p->m_rhs = std::nan("");
    return 0;
}

TEST(MthLSMarqSVD, SvdFailuresEndTheSolveWithTheirMessages) {
    struct Case {
        int poisonAt;
        double eps;
        int limit;
        int want;
        const char* msg;
        size_t calls;
    };
    // An eps of 1 lets the first step converge, so the three calls are iterations 0, 1 and -1. In
    // the last row the step of 3.54e-4 exceeds eps at a limit of 1, and result 1 with its message
    // survives the failed inversion.
    const Case kCases[] = {
        // the first trial solve fails: no trial callback, no final call
        {0, 1, 10, -1, "Too many SVD interations in LS", 1},
        // converged, then the final inversion fails: its result replaces 0
        {-1, 1, 10, -1, "Too many SVD interations in final matrix inversion", 3},
        // the iteration limit was reached: the outcome stands
        {-1, 0.00025, 1, 1, "Maximum number of iterations reached in LS", 3},
    };
    for (const Case& c : kCases) {
        Recorder p(2);
        p.m_par = 0.0;
        int poison = c.poisonAt, kount = -1;
        std::string msg;
        EXPECT_EQ(xrayc::mthLSMarqSVD(&p, 0.0, c.eps, c.limit, -9999.0, poisonFun, &poison, &kount,
                                      &msg, 0, nullptr),
                  c.want)
            << c.msg;
        EXPECT_EQ(msg, c.msg);
        EXPECT_EQ(p.calls.size(), c.calls) << c.msg;
        // The count is 1 even where the first trial never reached its callback: an iteration cut
        // short by a failure is counted, while one that ends in rejections is not.
        EXPECT_EQ(kount, 1) << c.msg;
    }
}

TEST(MthLSMarqSVD, NotANumberObjectiveIsRejected) {
    Recorder p(1);
    p.m_par.az(0) = 0;
    const double nan = std::nan("");
    int kount = 0;
    // A comparison with NaN is false, so such an objective never counts as an improvement. The
    // trials are rejected until the factor runs out, and the starting parameter comes back.
    EXPECT_EQ(xrayc::mthLSMarqSVD(&p, 0.0, 1e-9, 100, -9999.0, flatFun, const_cast<double*>(&nan),
                                  &kount, nullptr, 0, nullptr),
              2);
    EXPECT_EQ(p.m_par.az(0), 0);
}

TEST(MthLSMarqSVD, ShiftSizeLimitAndConvergence) {
    struct Case {
        double eps;
        int limit;
        int want;
        const char* msg;
    };
    // the first shift (3e-4, 4e-4) has size 5e-4 / sqrt(2) = 3.54e-4
    const Case kCases[] = {
        {0.00025, 1, 1, "Maximum number of iterations reached in LS"},
        {0.00036, 1, 0, ""},
        {0.00036, 5, 0, ""},
    };
    for (const auto& c : kCases) {
        Recorder p(2);
        p.m_par = 0.0;
        int kount = 0;
        std::string msg;
        EXPECT_EQ(xrayc::mthLSMarqSVD(&p, 0.0, c.eps, c.limit, -9999.0, stepFun, nullptr, &kount,
                                      &msg, 0, nullptr),
                  c.want)
            << c.eps;
        EXPECT_EQ(msg, c.msg);
        EXPECT_EQ(kount, 1);
        EXPECT_NEAR(p.m_par.az(0), 3e-4, 1e-18);
        EXPECT_NEAR(p.m_par.az(1), 4e-4, 1e-18);
    }
}

TEST(MthLSMarqSVD, FailingCallbacksEndTheSolveAtOnce) {
    Recorder first(1);
    first.m_par.az(0) = 0;
    first.failAt = 0;
    int kount = -1;
    std::string msg = "from caller";
    // A callback's nonzero result is passed on unchanged, 7 from flatFun and 9 from expFun. After
    // a failure in the first call the message still holds the caller's text and no iteration is
    // counted.
    EXPECT_EQ(xrayc::mthLSMarqSVD(&first, 0.0, 1e-9, 10, -9999.0, flatFun, nullptr, &kount, &msg, 0,
                                  nullptr),
              7);
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_EQ(kount, 0);
    EXPECT_EQ(msg, "from caller");

    ExpFit trial;
    trial.m_par.az(0) = 1;
    trial.m_par.az(1) = 0;
    trial.failAt = 1;
    EXPECT_EQ(xrayc::mthLSMarqSVD(&trial, 0.0, 1e-9, 10, -9999.0, expFun, nullptr, &kount, &msg, 0,
                                  nullptr),
              9);
    EXPECT_EQ(trial.calls.size(), 2u);  // no final call
    EXPECT_EQ(kount, 1);
    EXPECT_NE(trial.m_par.az(0), 1);  // the trial parameters stay

    // the final call's failure is the result only after convergence
    ExpFit fin;
    fin.m_par.az(0) = 1;
    fin.m_par.az(1) = 0;
    fin.failAt = -1;
    EXPECT_EQ(xrayc::mthLSMarqSVD(&fin, 0.0, 1e-10, 100, -9999.0, expFun, nullptr, &kount, &msg, 0,
                                  nullptr),
              9);
    // Starts again from the same parameters with failAt still -1, but with a limit of 1 that is
    // too small to converge: the result is then 1 and not the callback's 9.
    fin.calls.clear();
    fin.m_par.az(0) = 1;
    fin.m_par.az(1) = 0;
    EXPECT_EQ(xrayc::mthLSMarqSVD(&fin, 0.0, 1e-12, 1, -9999.0, expFun, nullptr, &kount, &msg, 0,
                                  nullptr),
              1);
}

TEST(MthLSMarqSVD, DebugLinesFromLevelTwo) {
    xrayc::dbgSetLevel(1);
    // Level and output function are global to the debug library, so the old function is kept here
    // and both are set back at the end for the tests that follow.
    const xrayc::PFDBGOUT old = xrayc::dbgSetOut(captureDebug, true);
    gDebugLines.clear();
    Recorder p(1);
    p.m_par.az(0) = 0;
    xrayc::mthLSMarqSVD(&p, 0.0, 1e-9, 10, -9999.0, flatFun, nullptr, nullptr, nullptr, 0, nullptr);
    EXPECT_TRUE(gDebugLines.empty());

    xrayc::dbgSetLevel(2);
    Recorder q(1);
    q.m_par.az(0) = 0;
    xrayc::mthLSMarqSVD(&q, 0.0, 1e-9, 10, -9999.0, flatFun, nullptr, nullptr, nullptr, 0, nullptr);
    // One line for each rejected factor: 0.001, 0.1, 2, 40 and 800.
    ASSERT_EQ(gDebugLines.size(), 5u);
    EXPECT_EQ(gDebugLines[0].rfind("MTH:", 0), 0u);
    const std::string tail = " MARQ-FAIL:  1 1 0.001";
    EXPECT_EQ(gDebugLines[0].substr(gDebugLines[0].size() - tail.size()), tail);
    EXPECT_NE(gDebugLines[4].find("MARQ-FAIL:  1 1 800"), std::string::npos);

    gDebugLines.clear();
    Recorder s(2);
    s.m_par = 0.0;
    xrayc::mthLSMarqSVD(&s, 0.0, 1, 10, -9999.0, stepFun, nullptr, nullptr, nullptr, 0, nullptr);
    ASSERT_EQ(gDebugLines.size(), 1u);
    // The line shows the new objective, the iteration and the factor after its division by 10,
    // whereas a failure line shows the factor just tried.
    EXPECT_NE(gDebugLines[0].find(" MARQ-SUCCESS:  0.5 1 0.0001"), std::string::npos);

    xrayc::dbgSetOut(old, false);
    xrayc::dbgSetLevel(0);
}

TEST(MthLSPar, CopiesAreDeep) {
    xrayc::MthLSPar a(3);
    a.m_par = 1.0;
    a.m_lhs = 2.0;
    a.m_rhs = 3.0;
    a.m_f = 4;
    // Three ways to copy into different targets: a new object, a default one by assignment, and
    // one of size 1 that copy must enlarge to 3.
    xrayc::MthLSPar b(a), c, d(1);
    c = a;
    d.copy(a);
    // Clearing the source afterwards would show in the copies if they shared its storage.
    a.m_par = 0.0;
    for (const xrayc::MthLSPar* p : {&b, &c, &d}) {
        EXPECT_EQ(p->m_n, 3);
        EXPECT_EQ(p->m_f, 4);
        EXPECT_EQ(p->m_par.az(2), 1);
        EXPECT_EQ(p->m_rhs.nrows(), 3);
        EXPECT_EQ(p->m_rhs.az(8), 3);
    }
    // A change of size renews the arrays, with 2 * 2 = 4 matrix elements, and sets the objective
    // back to 0.
    d.setSize(2);
    EXPECT_EQ(d.m_par.size(), 2);
    EXPECT_EQ(d.m_rhs.nEl(), 4);
    EXPECT_EQ(d.m_f, 0);
}

namespace {

// y = u a x + w b z at twelve points, from a = 1, b = 2: a and b in units u and w, and z equal
// to x when the data cannot tell b from a.
struct TwoUnits : Recorder {
    // The data carry no disturbance, so the residual can reach zero. With same set, y is (u a + w
    // b) x, and for equal units any a and b with the sum 3 fit perfectly.
    TwoUnits(double u, double w, bool same) : Recorder(2), u(u), w(w) {
        for (int i = 0; i < 12; ++i) {
            x.push_back(std::sin(0.7 * i + 0.3));
            z.push_back(same ? x.back() : std::cos(1.3 * i));
            y.push_back(u * 1 * x.back() + w * 2 * z.back());
        }
    }
    double u, w;
    std::vector<double> x, z, y;
};

int twoUnitsFun(xrayc::MthLSPar* p, int it, std::string* msg, void*) {
    auto* t = static_cast<TwoUnits*>(p);
    t->record(it, msg);
    t->m_f = 0;
    t->m_lhs = 0.0;
    t->m_rhs = 0.0;
    for (size_t i = 0; i < t->x.size(); ++i) {
        // The model is linear in both parameters, so these derivatives do not depend on them and
        // the normal matrix is the same in each call.
        const double d[2] = {t->u * t->x[i], t->w * t->z[i]};
        const double r = t->y[i] - d[0] * t->m_par.az(0) - d[1] * t->m_par.az(1);
        t->m_f += r * r;
        for (int k = 0; k < 2; ++k) {
            t->m_lhs.az(k) += r * d[k];
            for (int l = 0; l < 2; ++l) t->m_rhs.az(k, l) += d[k] * d[l];
        }
    }
    return 0;
}

}  // namespace

// Filtering on parameters scaled alike holds what the data cannot determine, whatever the
// units; on the plain normal matrix a parameter whose unit is small is held as well.
TEST(MthLSMarqSVD, ScaledFilterHoldsOnlyWhatTheDataCannotDetermine) {
    struct Case {
        double u, w;
        bool same, scaled;
        double a, b;  // the parameters found from a = b = 0
        int filtered;
    };
    // The matrix elements grow with the square of the units, so 1e3 and 1e-3 put the two diagonal
    // elements about 1e12 apart, far beyond the filter of 1e-5, and b is dropped. Scaling brings
    // both to the same size. In the last row the scaled matrix has equal elements throughout, so
    // the direction (1, -1) has a zero singular value and is held, and the sum 3 splits evenly
    // into 1.5 and 1.5.
    const Case kCases[] = {
        // units a million apart: plain filtering holds b at its start, scaled finds it
        {1e3, 1e-3, false, false, 1.0, 0.0, 1},
        {1e3, 1e-3, false, true, 1.0, 2.0, 0},
        // alike units: both forms find both
        {1.0, 1.0, false, false, 1.0, 2.0, 0},
        {1.0, 1.0, false, true, 1.0, 2.0, 0},
        // b indistinguishable from a: only their sum, 3, is found, and their difference stays
        // where it started
        {1e3, 1e3, true, true, 1.5, 1.5, 1},
    };
    for (const Case& c : kCases) {
        TwoUnits p(c.u, c.w, c.same);
        p.m_par = 0.0;
        int kount = 0, nfilt = -1;
        std::string msg;
        // The other solver tests leave out the last argument, the switch for scaling.
        const int r = xrayc::mthLSMarqSVD(&p, 0.001, 1e-9, 50, 1e-5, twoUnitsFun, nullptr, &kount,
                                          &msg, 0, &nfilt, c.scaled);
        const std::string id = std::to_string(c.u) + " " + std::to_string(c.w) +
                               (c.same ? " same" : "") + (c.scaled ? " scaled" : " plain");
        EXPECT_EQ(r, 0) << id;
        EXPECT_NEAR(p.m_par.az(0), c.a, 1e-6) << id;
        EXPECT_NEAR(p.m_par.az(1), c.b, 1e-6) << id;
        EXPECT_EQ(nfilt, c.filtered) << id;
    }
}
