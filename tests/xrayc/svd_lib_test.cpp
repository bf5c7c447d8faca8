/*
 * Checks singular value decomposition and what builds on it: linear solving, the transposed
 * pseudo-inverse and the covariance of a normal matrix. Test matrices are either small with
 * answers worked out by hand, or random with a known structure made by the helpers. The routines
 * work in place, replacing the matrix by U, the inverse or the covariance and the right-hand side
 * by the solution, so a copy is kept wherever the original is compared afterwards. A threshold of
 * -9999 asks for the default cutoff. Seeded generators are passed on by reference, so adding or
 * moving a case changes the matrices drawn after it.
 */
#include "xrayc/svd_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/xrayc/num_fixtures.h"
#include "xrayc/err_lib.h"

using xrayc::DMatrix;
using xrayc::DVector;

using numtest::fromRows;
using numtest::thrownWhat;
using numtest::vec;

namespace {

// A random orthogonal matrix: the product of n Householder reflections.
DMatrix orthogonal(int n, std::mt19937& rng) {
    std::normal_distribution<double> g;
    DMatrix q(n, n, 0, 0);
    q = 0.0;
    // Starts from the identity; each reflection applied to an orthogonal matrix leaves it
    // orthogonal to rounding.
    for (int i = 0; i < n; ++i) q.az(i, i) = 1;
    std::vector<double> u(n);
    for (int r = 0; r < n; ++r) {
        double nn = 0;
        for (double& x : u) {
            x = g(rng);
            nn += x * x;
        }
        for (int j = 0; j < n; ++j) {
            // Applies I - 2uu^T/(u^T u) to column j. The product s must be complete before the
            // column is changed, and dividing by nn saves normalizing u.
            double s = 0;
            for (int i = 0; i < n; ++i) s += u[i] * q.az(i, j);
            for (int i = 0; i < n; ++i) q.az(i, j) -= 2 * u[i] * s / nn;
        }
    }
    return q;
}

// m-by-n matrix with the given singular values: P diag(s) Q^T.
DMatrix withSingularValues(int m, int n, const std::vector<double>& s, std::mt19937& rng) {
    // Needs m >= n and n values in s, since the sum below uses the first n columns of the m-by-m
    // matrix p. The declarators run in order, so p takes its random numbers before q.
    const DMatrix p = orthogonal(m, rng), q = orthogonal(n, rng);
    DMatrix a(m, n, 0, 0);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            double t = 0;
            for (int k = 0; k < n; ++k) t += p.az(i, k) * s[k] * q.az(j, k);
            a.az(i, j) = t;
        }
    return a;
}

double maxAbs(const DMatrix& a) {
    double r = 0;
    for (double x : a) r = std::max(r, std::fabs(x));
    return r;
}

// Largest deviation of U diag(w) V^T from a, and of U^T U and V^T V from the identity.
struct Check {
    double recon, uOrtho, vOrtho;
};

// The matrix a must be the one from before the decomposition, as u has taken its place in the
// caller. U is m by n, so U^T U sums over m rows but is n by n, and only its columns are tested
// for orthogonality.
Check check(const DMatrix& a, const DMatrix& u, const DVector& w, const DMatrix& v) {
    const int m = a.nrows(), n = a.ncolumns();
    Check c{0, 0, 0};
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            double t = 0;
            for (int k = 0; k < n; ++k) t += u.az(i, k) * w.az(k) * v.az(j, k);
            c.recon = std::max(c.recon, std::fabs(t - a.az(i, j)));
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double tu = 0, tv = 0;
            for (int k = 0; k < m; ++k) tu += u.az(k, i) * u.az(k, j);
            for (int k = 0; k < n; ++k) tv += v.az(k, i) * v.az(k, j);
            // The comparison converts to 1 on the diagonal and 0 off it, which is the identity to
            // subtract.
            c.uOrtho = std::max(c.uOrtho, std::fabs(tu - (i == j)));
            c.vOrtho = std::max(c.vOrtho, std::fabs(tv - (i == j)));
        }
    return c;
}

}  // namespace

TEST(SvdUWV, OneByOne) {
    struct Case {
        double a, w, u, v;
    };
    // Singular values are never negative, so the sign goes into the vectors: 5 is -1 * 5 * -1 and
    // -3 is -1 * 3 * 1. Zero leaves both vectors at 1.
    const Case kCases[] = {{5, 5, -1, -1}, {-3, 3, -1, 1}, {0, 0, 1, 1}};
    for (const auto& c : kCases) {
        DMatrix a(1, 1, 0, 0), v(1, 1, 0, 0);
        DVector w(1, 0);
        a.az(0) = c.a;
        EXPECT_EQ(xrayc::svdUWV(&a, &w, &v), 0);
        EXPECT_EQ(w.az(0), c.w) << c.a;
        EXPECT_EQ(a.az(0), c.u) << c.a;
        EXPECT_EQ(v.az(0), c.v) << c.a;
    }
}

TEST(SvdUWV, ValuesComeBackUnsorted) {
    DMatrix a = fromRows(3, 3, {2, 0, 0, 0, 3, 0, 0, 0, 1}), v(3, 3, 0, 0);
    DVector w(3, 0);
    EXPECT_EQ(xrayc::svdUWV(&a, &w, &v), 0);
    // The values keep the order of the diagonal, 2, 3, 1. Code that needs the largest has to
    // search for it instead of taking the first.
    EXPECT_NEAR(w.az(0), 2, 1e-15);
    EXPECT_NEAR(w.az(1), 3, 1e-15);
    EXPECT_NEAR(w.az(2), 1, 1e-15);
}

TEST(SvdUWV, ReproducesTheMatrixForEveryShapeAndCondition) {
    std::mt19937 rng(7);
    struct Case {
        int m, n;
        double smin;  // singular values spread geometrically from 1 down to smin
    };
    const Case kCases[] = {{1, 1, 1},     {2, 2, 1e-3},  {3, 3, 1},      {5, 3, 1e-6},
                           {8, 8, 1e-12}, {12, 5, 1e-9}, {20, 20, 1e-4}, {40, 40, 1e-14},
                           {30, 1, 1},    {9, 9, 0}};
    for (const auto& c : kCases) {
        std::vector<double> s(c.n);
        // Value k is smin to the power k/(n-1): for n = 3 and 1e-6 that is 1, 1e-3 and 1e-6. A
        // single column is handled apart because k/(n-1) would be 0/0.
        for (int k = 0; k < c.n; ++k)
            s[k] = c.n == 1 ? 1 : std::pow(std::max(c.smin, 1e-300), double(k) / (c.n - 1));
        // Two exact zeros make the rank n - 2. This takes at least two columns, which holds for
        // the 9-by-9 case.
        if (c.smin == 0) s[c.n - 1] = s[c.n - 2] = 0;  // rank deficient
        const DMatrix a0 = withSingularValues(c.m, c.n, s, rng);
        DMatrix u(a0), v(c.n, c.n, 0, 0);
        DVector w(c.n, 0);
        ASSERT_EQ(xrayc::svdUWV(&u, &w, &v), 0) << c.m << "x" << c.n;
        const Check k = check(a0, u, w, v);
        // Ten rounding units times the larger dimension, so for 40 by 40 about 8.9e-14. It does
        // not grow with the condition number: a small singular value must not spoil the product or
        // the orthogonality.
        const double tol = 10 * 2.22e-16 * std::max(c.m, c.n);
        EXPECT_LT(k.recon, tol * maxAbs(a0) + 1e-300) << c.m << "x" << c.n;
        EXPECT_LT(k.uOrtho, tol) << c.m << "x" << c.n;
        EXPECT_LT(k.vOrtho, tol) << c.m << "x" << c.n;
        std::vector<double> got(w.begin(), w.end());
        // Both lists are sorted because the decomposition returns its values in no fixed order.
        std::sort(got.begin(), got.end());
        std::sort(s.begin(), s.end());
        for (int k2 = 0; k2 < c.n; ++k2) {
            EXPECT_GE(got[k2], 0);
            // An absolute bound suits because the largest value is 1; the smallest ones are thus
            // checked only down to that level, not to their own relative precision.
            EXPECT_NEAR(got[k2], s[k2], tol) << c.m << "x" << c.n << " value " << k2;
        }
    }
}

TEST(SvdUWV, HilbertMatrixIsReproduced) {
    const int n = 10;  // condition number about 1.6e13
    DMatrix a0(n, n, 0, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a0.az(i, j) = 1.0 / (i + j + 1);
    DMatrix u(a0), v(n, n, 0, 0);
    DVector w(n, 0);
    ASSERT_EQ(xrayc::svdUWV(&u, &w, &v), 0);
    const Check k = check(a0, u, w, v);
    // The largest element is 1, so these bounds are in effect relative to the matrix despite its
    // poor conditioning.
    EXPECT_LT(k.recon, 1e-14);
    EXPECT_LT(k.uOrtho, 1e-14);
    EXPECT_LT(k.vOrtho, 1e-14);
}

TEST(SvdUWV, ShapeErrorsLeaveEverythingUnchanged) {
    DMatrix wide = fromRows(2, 3, {1, 2, 3, 4, 5, 6}), v3(3, 3, 0, 0), sq(3, 3, 0, 0);
    DVector w3(3, 0), w2(2, 0);
    sq = 1.0;
    w3 = 7.0;
    EXPECT_EQ(thrownWhat([&] { xrayc::svdUWV(&wide, &w3, &v3); }),
              "SVD:109 Attempted SVD with fewer rows than columns");
    // Still the original elements, so the shapes are checked before anything is overwritten.
    EXPECT_EQ(wide.az(0, 2), 3);
    EXPECT_EQ(w3.az(0), 7);
    EXPECT_EQ(thrownWhat([&] { xrayc::svdUWV(&sq, &w2, &v3); }),
              "SVD:110 Attempted SVD with W smaller than #columns in A");
    // V has to be n by n: one column too many and one row too many are both refused.
    for (auto [r, c] : {std::pair{3, 4}, std::pair{4, 3}}) {
        DMatrix v(r, c, 0, 0);
        EXPECT_EQ(thrownWhat([&] { xrayc::svdUWV(&sq, &w3, &v); }),
                  "SVD:111 Attempted SVD with V size not equal to #columns in A");
    }
    EXPECT_EQ(sq.az(2, 2), 1);
    try {
        xrayc::svdUWV(&wide, &w3, &v3);
    } catch (const xrayc::XCErr& e) {
        // The code carries two numbers in one int, 2002 above the low 16 bits and 1 within them.
        EXPECT_EQ(e.get(), (2002 << 16) | 1);
    }
}

TEST(SvdUWV, NonConvergenceIsAResultAndEveryOutputIsStillWritten) {
    // a NaN never passes the negligibility tests, so no value of order > 1 converges
    const double nan = std::nan("");
    DMatrix a = fromRows(3, 3, {nan, 1, 0, 1, 2, 0, 0, 0, 3}), v(3, 3, 0, 0);
    DVector w(3, 0);
    // The fives are markers: an output still holding 5 would show that it was never written.
    v = 5.0;
    w = 5.0;
    EXPECT_EQ(xrayc::svdUWV(&a, &w, &v), -1);
    EXPECT_NE(w.az(0), 5.0);
    EXPECT_NE(v.az(8), 5.0);

    DMatrix a2 = fromRows(3, 3, {nan, 1, 0, 1, 2, 0, 0, 0, 3}), v2(3, 3, 0, 0);
    DVector b = vec({1, 2, 3}), w2(3, 0);
    int nf = -1;
    EXPECT_EQ(xrayc::svdLinSolve(&a2, &b, &w2, &v2, -9999.0, 0, &nf), -1);
    EXPECT_NE(nf, -1);  // the filter and the solve ran

    DMatrix a3 = fromRows(2, 2, {1, nan, 2, 3});
    DVector w3(2, 0);
    EXPECT_EQ(xrayc::svdMatInvT(&a3, &w3, -9999.0), -1);
}

TEST(SvdLinSolve, FiltersByThresholdAndMinimumCount) {
    struct Case {
        double threshold;
        int minfilt;
        std::vector<double> x;
        int nfilt;
    };
    // The matrix is diag(2, 3, 1) and b is (2, 3, 1), so the full solution is all ones and a
    // filtered value shows as a 0. The threshold is relative to the largest value: 0.5 * 3 = 1.5
    // drops the 1 only. A minimum count of 2 drops 1 and 2. Asking for 5 also drops just two,
    // since the largest is kept. A threshold of -9000 behaves like -9999.
    const Case kCases[] = {
        {-9999, 0, {1, 1, 1}, 0}, {-9999, 2, {0, 1, 0}, 2}, {-9999, 5, {0, 1, 0}, 2},
        {-9000, 0, {1, 1, 1}, 0}, {0.5, 0, {1, 1, 0}, 1},
    };
    for (const auto& c : kCases) {
        DMatrix a = fromRows(3, 3, {2, 0, 0, 0, 3, 0, 0, 0, 1}), v(3, 3, 0, 0);
        DVector b = vec({2, 3, 1}), w(3, 0);
        int nf = -1;
        EXPECT_EQ(xrayc::svdLinSolve(&a, &b, &w, &v, c.threshold, c.minfilt, &nf), 0);
        EXPECT_EQ(nf, c.nfilt) << c.threshold << " " << c.minfilt;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.az(k), c.x[k], 1e-15) << k;
    }
}

TEST(SvdLinSolve, EqualSmallestValuesZeroTheLowerIndex) {
    DMatrix a = fromRows(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 5}), v(3, 3, 0, 0);
    DVector b = vec({1, 1, 1}), w(3, 0);
    int nf = 0;
    xrayc::svdLinSolve(&a, &b, &w, &v, -9999.0, 1, &nf);
    EXPECT_EQ(nf, 1);
    // The filtered values are written back to w as zeros, so the caller can see which were
    // dropped. Of the two equal ones, index 0 goes and index 1 stays.
    EXPECT_EQ(w.az(0), 0);
    EXPECT_NEAR(w.az(1), 1, 1e-15);
    EXPECT_NEAR(b.az(0), 0, 1e-15);
    EXPECT_NEAR(b.az(1), 1, 1e-15);
    EXPECT_NEAR(b.az(2), 0.2, 1e-15);
}

TEST(SvdLinSolve, OverdeterminedFitLeavesTheTailAlone) {
    // y = 1 + 2x - 0.5x^2 sampled exactly at 7 points, plus two spare elements in b
    const int m = 7, n = 3;
    DMatrix a(m, n, 0, 0), v(n, n, 0, 0);
    DVector b(m + 2, 0), w(n, 0);
    for (int i = 0; i < m; ++i) {
        // Centres the points on zero, so x runs from -3 to 3.
        const double x = i - 3;
        a.az(i, 0) = 1;
        a.az(i, 1) = x;
        a.az(i, 2) = x * x;
        b.az(i) = 1 + 2 * x - 0.5 * x * x;
    }
    b.az(m) = 42;
    b.az(m + 1) = 43;
    // The solution fills only the first n elements of b. Here the last data point, 1 + 6 - 4.5 =
    // 2.5, has to survive, as do the two spare elements after it.
    const double y6 = b.az(6);
    EXPECT_EQ(xrayc::svdLinSolve(&a, &b, &w, &v, -9999.0, 0, nullptr), 0);
    EXPECT_NEAR(b.az(0), 1, 1e-14);
    EXPECT_NEAR(b.az(1), 2, 1e-14);
    EXPECT_NEAR(b.az(2), -0.5, 1e-14);
    EXPECT_EQ(b.az(6), y6);
    EXPECT_EQ(b.az(m), 42);
    EXPECT_EQ(b.az(m + 1), 43);
}

TEST(SvdLinSolve, ZeroMatrixAndShortRightHandSide) {
    DMatrix a(3, 3, 0, 0), v(3, 3, 0, 0);
    a = 0.0;
    DVector b = vec({1, 2, 3}), w(3, 0);
    int nf = -1;
    EXPECT_EQ(xrayc::svdLinSolve(&a, &b, &w, &v, -9999.0, 2, &nf), 0);
    // Values that are zero already do not count as filtered, even though a minimum of 2 was asked
    // for. The solution is then zero and not the result of a division by zero.
    EXPECT_EQ(nf, 0);
    for (double x : b) EXPECT_EQ(x, 0);

    DMatrix tall(4, 2, 0, 0), v2(2, 2, 0, 0);
    tall = 1.0;
    // Three elements for four rows are too few. The check below on tall shows that the refusal
    // comes before the matrix is decomposed.
    DVector shortB = vec({1, 2, 3}), w2(2, 0);
    try {
        xrayc::svdLinSolve(&tall, &shortB, &w2, &v2, -9999.0, 0, nullptr);
        FAIL();
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.getFacility(), "SVD");
        EXPECT_EQ(tall.az(0, 0), 1);
    }
}

TEST(SvdLinSolve, FloatInstanceUsesFloatPrecision) {
    xrayc::XCMatrix<float> a(3, 3, 0, 0), v(3, 3, 0, 0);
    a = 0.f;
    a.az(0, 0) = 2;
    a.az(1, 1) = 3;
    // Relative to the largest value this is about 3.3e-8, so it is zeroed and its part of the
    // solution is exactly 0.
    a.az(2, 2) = 1e-7f;  // below the float default 1.19e-6 relative to 3
    xrayc::XCVector<float> b(3, 0, 2.f, 3.f, 1.f), w(3, 0);
    int nf = 0;
    EXPECT_EQ(xrayc::svdLinSolve(&a, &b, &w, &v, -9999.f, 0, &nf), 0);
    EXPECT_EQ(nf, 1);
    EXPECT_NEAR(b.az(0), 1, 1e-6);
    EXPECT_NEAR(b.az(1), 1, 1e-6);
    EXPECT_EQ(b.az(2), 0);
}

TEST(SvdMatInvT, PseudoInverseOfARankDeficientMatrix) {
    DMatrix a = fromRows(2, 2, {1, 2, 2, 4});
    DVector w(2, 0);
    EXPECT_EQ(xrayc::svdMatInvT(&a, &w, -9999.0), 0);
    // The singular values are 5 and 0. Leaving out the zero, the pseudo-inverse of this symmetric
    // matrix is itself divided by 25: 1/25 = 0.04, 2/25 = 0.08 and 4/25 = 0.16.
    const double want[2][2] = {{0.04, 0.08}, {0.08, 0.16}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(a.az(i, j), want[i][j], 1e-15);
}

TEST(SvdMatInvT, GivesTheTransposedInverse) {
    std::mt19937 rng(3);
    for (auto [m, n] : {std::pair{4, 4}, std::pair{6, 3}}) {
        std::vector<double> s(n);
        // Values from 1 to n keep the matrix well conditioned, so nothing is filtered and the
        // tight bound below can hold.
        for (int k = 0; k < n; ++k) s[k] = 1.0 + k;
        const DMatrix a0 = withSingularValues(m, n, s, rng);
        DMatrix t(a0);
        DVector w(n, 0);
        EXPECT_EQ(xrayc::svdMatInvT(&t, &w, -9999.0), 0);
        // t^T is the pseudo-inverse: t^T a0 = I (n by n) for full column rank
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double x = 0;
                for (int k = 0; k < m; ++k) x += t.az(k, i) * a0.az(k, j);
                EXPECT_NEAR(x, i == j ? 1 : 0, 1e-14) << m << "x" << n;
            }
    }
}

namespace {

// The normal matrix J^T J of an m-by-n Jacobian.
DMatrix normalOf(const DMatrix& j) {
    const int m = j.nrows(), n = j.ncolumns();
    DMatrix a(n, n, 0, 0);
    // Elements (r, c) and (c, r) sum the same products in the same order, so the result is
    // symmetric to the last bit.
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            double t = 0;
            for (int k = 0; k < m; ++k) t += j.az(k, r) * j.az(k, c);
            a.az(r, c) = t;
        }
    return a;
}

// A random Jacobian; with `units`, its columns carry units from 1e3 to 1e-5.
DMatrix jacobian(int m, int n, std::mt19937& rng, bool units = true) {
    std::normal_distribution<double> g;
    DMatrix j(m, n, 0, 0);
    for (int c = 0; c < n; ++c) {
        // Column 0 is scaled by 1e3 and column 4 by 1e-5. In the normal matrix the scales
        // multiply, so its diagonal spans about 16 powers of ten, and a cutoff on the unscaled
        // matrix would take small units for missing information.
        const double unit = units ? std::pow(10.0, 3 - 2 * c) : 1.0;
        for (int r = 0; r < m; ++r) j.az(r, c) = unit * g(rng);
    }
    return j;
}

// Symmetric to the bit, no negative variance along any direction and every correlation
// within -1..1, to rounding.
void expectCovariance(const DMatrix& c, std::mt19937& rng) {
    const int n = c.nrows();
    std::normal_distribution<double> g;
    for (int i = 0; i < n; ++i) {
        EXPECT_GE(c.az(i, i), 0.0) << i;
        for (int k = 0; k < n; ++k) {
            EXPECT_EQ(c.az(i, k), c.az(k, i)) << i << "," << k;
            // A parameter that was left out can have zero variance, which would make the
            // correlation 0/0.
            if (i != k && c.az(i, i) > 0 && c.az(k, k) > 0) {
                EXPECT_LE(std::fabs(c.az(i, k)) / std::sqrt(c.az(i, i) * c.az(k, k)), 1 + 1e-12)
                    << i << "," << k;
            }
        }
    }
    // along scaled random directions, so that every unit counts
    for (int t = 0; t < 200; ++t) {
        std::vector<double> x(n);
        // Dividing by the standard deviation gives each parameter the same weight; otherwise the
        // one with the largest unit would hide a negative variance among the others. Zero
        // variances are skipped to avoid dividing by zero.
        for (int i = 0; i < n; ++i) x[i] = c.az(i, i) > 0 ? g(rng) / std::sqrt(c.az(i, i)) : 0.0;
        double q = 0;
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k) q += x[i] * c.az(i, k) * x[k];
        // The quadratic form is the variance along x. In these scaled units its terms are of order
        // one, so a small negative value is only rounding.
        EXPECT_GE(q, -1e-10 * n) << t;
    }
}

}  // namespace

TEST(SvdSymCovariance, ParametersTheDataCannotTellApartAreLeftOutAndNamed) {
    std::mt19937 rng(7);
    // columns 1 and 3 move every observation alike (3 is 2.5 times 1 and rounded): the
    // normal matrix is singular to rounding; and as a second case, columns 0 and 4
    struct Case {
        int a, b;
        double f;
    };
    const Case kCases[] = {{1, 3, 2.5}, {0, 4, -1e-7}, {2, 3, 1.0 / 3.0}};
    for (const Case& cs : kCases) {
        DMatrix j = jacobian(40, 5, rng);
        for (int r = 0; r < 40; ++r) j.az(r, cs.b) = cs.f * j.az(r, cs.a);
        DMatrix c = normalOf(j);
        DMatrix nulls(5, 5, 0, 0);
        int nnull = -1;
        EXPECT_EQ(xrayc::svdSymCovariance(&c, -9999.0, &nulls, &nnull), 0);
        expectCovariance(c, rng);
        // Stops the test here on a wrong count, as the code below reads column 0 of nulls as the
        // one direction left out.
        ASSERT_EQ(nnull, 1) << cs.a << "," << cs.b;
        double big = 0;
        for (int i = 0; i < 5; ++i) big = std::max(big, std::fabs(nulls.az(i, 0)));
        // Exactly the two dependent parameters must stand out, having at least a tenth of the
        // largest component. With a factor of -1e-7 the raw null vector would be nearly all in one
        // of them, so this holds only for directions given in scaled parameters.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(std::fabs(nulls.az(i, 0)) >= 0.1 * big, i == cs.a || i == cs.b) << i;
        // the pair's correlation is that of parameters moving together: -1 or 1
        const double r = c.az(cs.a, cs.b) / std::sqrt(c.az(cs.a, cs.a) * c.az(cs.b, cs.b));
        EXPECT_NEAR(std::fabs(r), 1.0, 1e-9);
    }
}

TEST(SvdSymCovariance, AWellConditionedMatrixGivesItsInverse) {
    std::mt19937 rng(11);
    for (int n : {1, 3, 8}) {
        // units alike, so that the plain inverse is exact enough to compare with
        const DMatrix a = normalOf(jacobian(3 * n + 2, n, rng, false));
        DMatrix c(a), inv(a);
        DMatrix nulls(n, n, 0, 0);
        int nnull = -1;
        EXPECT_EQ(xrayc::svdSymCovariance(&c, -9999.0, &nulls, &nnull), 0);
        EXPECT_EQ(nnull, 0);
        DVector w(n, 0);
        // This gives the transposed inverse, which is the inverse itself because the matrix is
        // symmetric.
        xrayc::svdMatInvT(&inv, &w, -9999.0);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k)
                EXPECT_NEAR(c.az(i, k), inv.az(i, k),
                            1e-11 * std::sqrt(inv.az(i, i) * inv.az(k, k)))
                    << n << ": " << i << "," << k;
        expectCovariance(c, rng);
    }
}

TEST(SvdSymCovariance, AParameterTheDataNeverTouchIsNamedAloneAndShapesAreChecked) {
    // Row and column 1 are zero, so there is no diagonal to scale that parameter by, and it must
    // be handled without a division by zero.
    DMatrix a = fromRows(3, 3, {4, 0, 2, 0, 0, 0, 2, 0, 5});
    DMatrix nulls(3, 3, 0, 0);
    int nnull = -1;
    EXPECT_EQ(xrayc::svdSymCovariance(&a, -9999.0, &nulls, &nnull), 0);
    ASSERT_EQ(nnull, 1);
    EXPECT_EQ(std::fabs(nulls.az(1, 0)), 1.0);
    // the 2-by-2 inverse of (4 2; 2 5) around a zero row and column
    const double want[3][3] = {{5.0 / 16, 0, -2.0 / 16}, {0, 0, 0}, {-2.0 / 16, 0, 4.0 / 16}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.az(i, k), want[i][k], 1e-15) << i << "," << k;
    // null outputs may be left out
    DMatrix b = fromRows(2, 2, {2, 1, 1, 2});
    // The type is written out because a plain nullptr gives the compiler no matrix type to deduce
    // it from.
    EXPECT_EQ(xrayc::svdSymCovariance<double>(&b, -9999.0, nullptr, nullptr), 0);
    EXPECT_NEAR(b.az(0, 0), 2.0 / 3, 1e-15);
    EXPECT_NEAR(b.az(0, 1), -1.0 / 3, 1e-15);
    xrayc::XCMatrix<float> f(2, 2, 0, 0);
    f.az(0, 0) = f.az(1, 1) = 2.0f;
    f.az(0, 1) = f.az(1, 0) = 1.0f;
    EXPECT_EQ(xrayc::svdSymCovariance<float>(&f, -9999.0f, nullptr, nullptr), 0);
    EXPECT_NEAR(f.az(1, 1), 2.0f / 3, 1e-6f);
    EXPECT_NEAR(f.az(1, 0), -1.0f / 3, 1e-6f);

    DMatrix wide(2, 3, 0, 0), square(3, 3, 0, 0), small(2, 2, 0, 0);
    EXPECT_NE(thrownWhat([&] {
                  xrayc::svdSymCovariance<double>(&wide, -9999.0, nullptr, nullptr);
              }).find("fewer rows than columns"),
              std::string::npos);
    EXPECT_NE(thrownWhat([&] {
                  xrayc::svdSymCovariance<double>(&square, -9999.0, &small, nullptr);
              }).find("V size"),
              std::string::npos);
}

TEST(SvdSymCovariance, TheLeastDeterminedOfTheKeptAreNamedWithoutChangingTheCovariance) {
    std::mt19937 rng(5);
    std::normal_distribution<double> g;
    // columns 1 and 3 alike (left out); column 4 column 0 in its own units but for a part in a
    // thousand (kept, the weakest of the rest)
    DMatrix j = jacobian(40, 5, rng);
    for (int r = 0; r < 40; ++r) {
        j.az(r, 3) = 2.5 * j.az(r, 1);
        // Column 0 has size 1e3, so the first part is about 1e-5 and the noise 1e-8. This is
        // enough to keep the direction above the cutoff while it remains the weakest of those
        // kept.
        j.az(r, 4) = -1e-8 * j.az(r, 0) + 1e-8 * g(rng);
    }
    const DMatrix a = normalOf(j);
    DMatrix plain(a);
    ASSERT_EQ(xrayc::svdSymCovariance<double>(&plain, -9999.0, nullptr, nullptr), 0);
    struct Case {
        int nweak, nkept;  // asked for, and the kept ones named beyond the one left out
    };
    // the best determined is never named: at most 5 - 1 - 1 kept ones
    const Case kCases[] = {{0, 0}, {1, 0}, {2, 1}, {4, 3}, {9, 3}};
    for (const Case& cs : kCases) {
        DMatrix c(a), nulls(5, 5, 0, 0);
        int nnull = -1, nkept = -1;
        EXPECT_EQ(xrayc::svdSymCovariance(&c, -9999.0, &nulls, &nnull, cs.nweak, &nkept), 0);
        EXPECT_EQ(nnull, 1) << cs.nweak;
        EXPECT_EQ(nkept, cs.nkept) << cs.nweak;
        // the covariance is that of the plain call, to the bit
        for (int i = 0; i < 5; ++i)
            for (int k = 0; k < 5; ++k) EXPECT_EQ(c.az(i, k), plain.az(i, k)) << cs.nweak;
        // Column 1 of nulls is checked below and has a meaning only when at least one kept
        // direction was named.
        if (cs.nkept == 0) continue;
        // first the pair left out, then the nearly alike pair
        const int want[2][2] = {{1, 3}, {0, 4}};
        // The columns come in order: first the direction left out, then the kept ones beginning
        // with the least determined.
        for (int col = 0; col < 2; ++col) {
            double big = 0;
            for (int i = 0; i < 5; ++i) big = std::max(big, std::fabs(nulls.az(i, col)));
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(std::fabs(nulls.az(i, col)) >= 0.1 * big,
                          i == want[col][0] || i == want[col][1])
                    << cs.nweak << ": column " << col << ", parameter " << i;
        }
    }
}
