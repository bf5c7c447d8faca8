/*
 * Checks the least-squares unit cell fit by writing reflection files from known cells and
 * comparing the fitted cell with the one that made them. invD2 gives 1/d^2, gen turns it into
 * records with a stored sin(theta)/lambda, and expectCell judges the result of rfComputeCell.
 * Selection cases mix records in one file, so a wrongly chosen one pulls the answer away. Failure
 * cases cover thrown codes and the plain -1 return, and a last test calls the normal-equation
 * function directly, without a file.
 */
#include "reflections/rf_cell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>

#include "tests/reflections/rf_test_util.h"
#include "tests/shell/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Edges a, b, c come first, then alpha, beta, gamma in degrees, the same order as the six values
// rfComputeCell fills.
struct Cell {
    double v[6];
};

// 1/d^2 of (h, k, l): h' G^-1 h with G the direct metric tensor, inverted by cofactors.
double invD2(const Cell& c, int h, int k, int l) {
    const double r = M_PI / 180;
    const double a = c.v[0], b = c.v[1], cc = c.v[2];
    const double ca = std::cos(c.v[3] * r), cb = std::cos(c.v[4] * r), cg = std::cos(c.v[5] * r);
    const double g[3][3] = {{a * a, a * b * cg, a * cc * cb},
                            {a * b * cg, b * b, b * cc * ca},
                            {a * cc * cb, b * cc * ca, cc * cc}};
    double inv[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Stepping cyclically to the two other rows and columns gives each cofactor its sign
            // without a separate factor. Rows come from j and columns from i, which transposes the
            // result as an inverse needs.
            const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
            inv[i][j] = g[i1][j1] * g[i2][j2] - g[i1][j2] * g[i2][j1];
        }
    // inv is still undivided here, so its first column against the first row of g gives the
    // determinant. For the cubic 10 A cell, (2, 4, 4) ends as 36 / 100 = 0.36.
    const double det = g[0][0] * inv[0][0] + g[0][1] * inv[1][0] + g[0][2] * inv[2][0];
    const double x[3] = {static_cast<double>(h), static_cast<double>(k), static_cast<double>(l)};
    double q = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) q += x[i] * inv[i][j] * x[j];
    return q / det;
}

// Records of the cell with indices in -9..9, sin(theta)/lambda in [smin, smax), in an order
// fixed by the seed; zero: records with a zero index instead of without; h: when given, the
// test on h a record must pass.
std::vector<RfReflection> gen(const Cell& c, size_t n, double smin, double smax, int comp = 1,
                              bool zero = false, const std::function<bool(int)>& hOk = nullptr) {
    std::vector<RfReflection> v;
    for (int h = -9; h <= 9; ++h)
        for (int k = -9; k <= 9; ++k)
            for (int l = -9; l <= 9; ++l) {
                // The origin is no reflection and is dropped whichever kind of record zero asks
                // for.
                if ((h == 0 || k == 0 || l == 0) != zero || (h == 0 && k == 0 && l == 0)) continue;
                if (hOk && !hOk(h)) continue;
                // This is 1/(2d): for (2, 4, 4) of the cubic 10 A cell, 0.5 * sqrt(0.36) = 0.3,
                // stored below as 3000.
                const double s = 0.5 * std::sqrt(invD2(c, h, k, l));
                if (s < smin || s >= smax) continue;
                RfReflection r = rft::rec(h, k, l, 100, 10, comp);
                // Rounding to steps of 0.0001 moves s by up to 0.00005, an error the tolerances of
                // the fit must absorb.
                r.iSTL = static_cast<int>(std::lround(s * 10000));
                v.push_back(r);
            }
    // The cut below keeps the first n, so without the shuffle they would come from the most
    // negative h and cover too little of the index range.
    std::shuffle(v.begin(), v.end(), std::mt19937(1));
    if (v.size() > n) v.resize(n);
    // A fatal ASSERT cannot be used in a function that returns a value, so a short list is
    // reported and still returned.
    EXPECT_EQ(v.size(), n) << "not enough reflections for the case";
    return v;
}

class RfCellTest : public ::testing::Test {
  protected:
    // The directory is shared by the tests of the suite, so files stay behind from one to the
    // next. None may create nothere.raw, which a failure case needs to be absent.
    static void SetUpTestSuite() { sDir = enterTempDir("rf_cell_test", &sOld); }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }
    static fs::path sDir, sOld;
};
fs::path RfCellTest::sDir, RfCellTest::sOld;

// Edges are compared relative to their length, angles to within 0.05 degrees. With rel = 1e-3 a 10
// A edge may be off by 0.01 A, far less than the 2 A between the cubic cells.
void expectCell(const xrayc::XCVector<double>& got, const Cell& want, double rel,
                const std::string& what) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got(i), want.v[i], rel * want.v[i]) << what << " " << i;
    for (int i = 3; i < 6; ++i) EXPECT_NEAR(got(i), want.v[i], 0.05) << what << " " << i;
}

const Cell kCubic10 = {{10, 10, 10, 90, 90, 90}};
const Cell kCubic12 = {{12, 12, 12, 90, 90, 90}};

TEST_F(RfCellTest, FitsTheCellWithinWhatTheStoredSinThetaAllows) {
    const Cell kCells[] = {kCubic10,
                           {{7.5, 9.2, 11.3, 84, 97, 103}},
                           {{5.4, 12.1, 8.7, 90, 106.5, 90}},
                           {{14.2, 14.2, 6.1, 90, 90, 120}}};
    for (const Cell& c : kCells) {
        const std::string what = ::testing::PrintToString(c.v);
        rft::writeFile("cell.raw", gen(c, 250, 0.3, 1.0));
        xrayc::XCVector<double> cell(6, 0);
        std::string err = "old";
        ASSERT_EQ(rfComputeCell("cell.raw", "", 1, &cell, &err), 0) << what;
        expectCell(cell, c, 1e-3, what);
    }
}

// Each file holds reflections of the 10 A cell that must give the answer, and others of a 12 A
// cell (or of another component) that must not be used.
TEST_F(RfCellTest, SelectionTakesOnlyWhatItShould) {
    auto concat = [](std::vector<RfReflection> a, const std::vector<RfReflection>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto is6 = [](int h) { return h == 6; };
    const auto not6 = [](int h) { return h != 6; };
    struct Case {
        const char* what;
        std::vector<RfReflection> recs;
        int comp;
        Cell want;
    };
    // File order matters: the 12 A records stand first where they must be passed over, and last
    // where the limit of 200 must stop before them. The 40 A cell reaches at most s = sqrt(243) /
    // 80 = 0.195 with these indices, so a pass starting at 0.3 finds nothing.
    const Case kCases[] = {
        {"zero indices never count",
         concat(gen(kCubic12, 300, 0.3, 1, 1, true), gen(kCubic10, 150, 0.3, 1)), 1, kCubic10},
        {"a first pass of 100 is final",
         concat(gen(kCubic12, 300, 0.1, 0.3), gen(kCubic10, 120, 0.3, 1)), 1, kCubic10},
        {"at most 200 are taken", concat(gen(kCubic10, 200, 0.3, 1), gen(kCubic12, 200, 0.3, 1)), 1,
         kCubic10},
        {"component 0 is 1", concat(gen(kCubic12, 300, 0.3, 1, -2), gen(kCubic10, 150, 0.3, 1, 0)),
         1, kCubic10},
        // after 49, a reflection must widen a range of at most 4 indices that holds it
        {"later ones must spread",
         concat(concat(gen(kCubic10, 49, 0.3, 1, 1, false, is6),
                       gen(kCubic12, 250, 0.3, 1, 1, false, is6)),
                gen(kCubic10, 150, 0.3, 1, 1, false, not6)),
         1, kCubic10},
        {"-2 is component 2", concat(gen(kCubic12, 150, 0.3, 1, -2), gen(kCubic10, 300, 0.3, 1, 0)),
         2, kCubic12},
        {"second pass from 0.1", concat(gen(kCubic10, 90, 0.1, 0.3), gen(kCubic10, 5, 0.3, 1)), 1,
         kCubic10},
        {"only the second pass",
         gen({{40, 40, 40, 90, 90, 90}}, 300, 0.1, 0.3),
         1,
         {{40, 40, 40, 90, 90, 90}}},
    };
    for (const Case& c : kCases) {
        rft::writeFile("sel.raw", c.recs);
        xrayc::XCVector<double> cell(6, 0);
        std::string err;
        ASSERT_EQ(rfComputeCell("sel.raw", "", c.comp, &cell, &err), 0) << c.what;
        expectCell(cell, c.want, 1e-3, c.what);
    }
}

TEST_F(RfCellTest, FailuresLeaveTheCellAlone) {
    // There are 36 records that vary in k and l, so their number suffices and only the spread of h
    // is missing.
    std::vector<RfReflection> h2;
    for (int k = 4; k <= 9; ++k)
        for (int l = 4; l <= 9; ++l) {
            RfReflection r = rft::rec(2, k, l, 100, 10);
            r.iSTL = static_cast<int>(std::lround(5000 * std::sqrt(invD2(kCubic10, 2, k, l))));
            h2.push_back(r);
        }
    rft::writeFile("h2.raw", h2);
    rft::writeFile("comp1.raw", gen(kCubic10, 150, 0.3, 1));
    rft::writeFile("two.raw", gen(kCubic10, 2, 0.3, 1));
    rft::writeFile("short.hkl", gen(kCubic10, 2, 0.3, 1), true);
    // 4 s^2 = -0.001 h^2 + 0.01 (k^2 + l^2) fits exactly with a negative a*^2
    std::vector<RfReflection> neg;
    // The value under the root is smallest at h = k = l = 5, where it is -0.025 + 0.5 = 0.475, so
    // the root is real for all 125 records.
    for (int h = 1; h <= 5; ++h)
        for (int k = 5; k <= 9; ++k)
            for (int l = 5; l <= 9; ++l) {
                RfReflection r = rft::rec(h, k, l, 100, 10);
                r.iSTL = static_cast<int>(
                    std::lround(5000 * std::sqrt(-0.001 * h * h + 0.01 * (k * k + l * l))));
                neg.push_back(r);
            }
    rft::writeFile("neg.raw", neg);
    struct Case {
        const char* file;
        int comp;
        int status;  // RF code thrown, or 0 for the soft failure
        const char* text;
    };
    const Case kCases[] = {
        {"h2.raw", 1, 16, "Range of HKLs too small; can't determine unit cell: h2.raw"},
        {"comp1.raw", 2, 0, "Fewer than 3 reflections match requested component"},
        {"short.hkl", 1, 14,
         "Can't determine unit cell from short-format reflection file: short.hkl"},
        {"nothere.raw", 1, 13, "Can't open reflection file to determine unit cell: nothere.raw"},
        {"two.raw", 1, 15, "Fewer than 3 reflections; can't determine unit cell: two.raw"},
        {"neg.raw", 1, 17, "Can't determine unit cell (cell parameter(s) <= 0) from file: neg.raw"},
    };
    for (const Case& c : kCases) {
        xrayc::XCVector<double> cell(6, 0);
        // The six ones are a mark: the loop at the end of each case finds any value a failing call
        // has written.
        cell = 1.0;
        std::string err = "old", what;
        int rc = 99;
        const int status =
            rft::thrown([&] { rc = rfComputeCell(c.file, "", c.comp, &cell, &err); }, &what);
        if (c.status == 0) {
            EXPECT_EQ(status, 0) << what;
            EXPECT_EQ(rc, -1) << c.file;
            EXPECT_EQ(err, c.text);
        } else {
            EXPECT_EQ(status, 2003 << 16 | c.status) << c.file;
            EXPECT_NE(what.find(c.text), std::string::npos) << what;
        }
        for (int i = 0; i < 6; ++i) EXPECT_EQ(cell(i), 1.0) << c.file;
    }
}

TEST(RfComputeCellFG, BuildsTheNormalEquationsOfTheMetricTensor) {
    std::vector<RfReflection> sel = {rft::rec(1, 2, 3, 100, 10)};
    sel[0].iSTL = 2500;  // 4 s^2 = 0.25
    xrayc::MthLSPar p(6);
    // The parameters are the reciprocal metric terms in the order of d below. These are the 10 A
    // cubic cell, so (1, 2, 3) is computed as 0.01 * (1 + 4 + 9) = 0.14.
    const double start[6] = {0.01, 0, 0, 0.01, 0, 0.01};
    std::copy(start, start + 6, p.m_par.data());
    std::string msg;
    EXPECT_EQ(rfComputeCell_FG(&p, 0, &msg, &sel), 0);
    const double d[6] = {1, 4, 6, 4, 12, 9};  // h^2, 2hk, 2hl, k^2, 2kl, l^2
    const double r = 0.25 - 0.14;
    EXPECT_NEAR(p.m_f, r * r, 1e-15);
    // m_lhs holds the vector of residual times derivative, m_rhs the matrix of derivative
    // products. Cross terms carry a factor 2 because each occurs twice in the symmetric form.
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(p.m_lhs(i), r * d[i], 1e-14) << i;
        for (int j = 0; j < 6; ++j) EXPECT_DOUBLE_EQ(p.m_rhs(i, j), d[i] * d[j]) << i << j;
    }
    // a second call starts again from zero
    EXPECT_EQ(rfComputeCell_FG(&p, 1, &msg, &sel), 0);
    // Sums carried over from the first call would give 0.0242 instead of 0.0121.
    EXPECT_NEAR(p.m_f, r * r, 1e-15);
}

}  // namespace
