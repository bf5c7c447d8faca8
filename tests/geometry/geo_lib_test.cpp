/*
 * Checks the crystal and detector geometry against hand-worked numbers, independent formulas and
 * round trips. The cell tests go from cell constants to matrices and back; the detector tests turn
 * positions into rays, reciprocal vectors and indices; the prediction tests go the other way and
 * feed the result back. Several prediction tests demand identical bits, because results must not
 * depend on kept state, on splitting a prediction into solve and placement, or on batching. The
 * goniometer tilt is module state set with sangSetTau, so the fixtures reset it around each test.
 * The last tests cover the intensity corrections and prediction on several threads.
 */
#include "geometry/geo_lib.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace {

// Degrees to radians: the tested functions take and return angles in degrees, while the expected
// values here use the standard trigonometric functions.
constexpr double kRad = 3.14159265358979323846 / 180.0;

// The order is 2-theta, omega, phi, chi, with chi last. The arrays of four zeros follow the same
// order, so entry 1 belongs to omega and entry 2 to phi.
SangAngles angles(double tth, double omega, double phi, double chi, bool phiscan = false) {
    return SangAngles{tth, omega, phi, chi, phiscan, {0, 0, 0, 0}};
}

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
const double kZero6[6] = {0, 0, 0, 0, 0, 0};
const double kZero4[4] = {0, 0, 0, 0};
const double kZero3[3] = {0, 0, 0};
const double kBeam[2] = {512, 512};

// The one wavelength fills all three wavelength arguments. Calls that take a wavelength offset are
// relative to it, so an offset of 0 means exactly this value.
Orientation plainOrientation(const double* ort = kIdentity, double dpix = 1000,
                             double wave = 0.71073, const double* detpar = kZero6,
                             const double* zeros = kZero4, const double* trans = kZero3) {
    return Orientation(ort, dpix, wave, wave, wave, 2.0, kBeam, detpar, zeros, trans);
}

// Builds a vector from a list, so its length is the number of values given. az counts from 0
// whatever index base the vector has.
xrayc::DVector vec(std::initializer_list<double> v) {
    xrayc::DVector r(static_cast<int>(v.size()), 0);
    int i = 0;
    for (double e : v) r.az(i++) = e;
    return r;
}

// Geometry state shared by the program: no tilt of the goniometer unless a test sets one.
class Geo : public ::testing::Test {
  protected:
    // Tau outlives a test, so it is cleared before and after each one. A test that stops early on
    // an ASSERT therefore leaves no tilt for the next.
    void SetUp() override { sangSetTau(0); }
    void TearDown() override { sangSetTau(0); }
};

// ============================================================ cells

using M3 = std::array<std::array<double, 3>, 3>;

// Direct metric tensor of a cell and its inverse by cofactors: the reciprocal metric G*.
M3 reciprocalMetric(const double* c) {
    const double ca = std::cos(c[3] * kRad), cb = std::cos(c[4] * kRad), cg = std::cos(c[5] * kRad);
    const M3 g{{{c[0] * c[0], c[0] * c[1] * cg, c[0] * c[2] * cb},
                {c[0] * c[1] * cg, c[1] * c[1], c[1] * c[2] * ca},
                {c[0] * c[2] * cb, c[1] * c[2] * ca, c[2] * c[2]}}};
    M3 inv{};
    const double det = g[0][0] * (g[1][1] * g[2][2] - g[1][2] * g[2][1]) -
                       g[0][1] * (g[1][0] * g[2][2] - g[1][2] * g[2][0]) +
                       g[0][2] * (g[1][0] * g[2][1] - g[1][1] * g[2][0]);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Taking the rows and columns cyclically gives each cofactor its sign without a factor
            // of -1. For i = 0, j = 1 the product is g[2][1] * g[0][2] - g[2][2] * g[0][1].
            const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
            inv[i][j] = (g[i1][j1] * g[i2][j2] - g[i1][j2] * g[i2][j1]) / det;
        }
    return inv;
}

// Only beta differs from 90, so the volume is 10 * 12 * 15 * sin(100) = 1772.654, and many
// expected values can be worked out by hand.
const double kMono[6] = {10, 12, 15, 90, 100, 90};

TEST_F(Geo, VolumeAndItsDerivativesOfAMonoclinicCell) {
    double d[6];
    EXPECT_NEAR(geoVolume(kMono, d), 1772.6540, 5e-5);
    // An edge derivative is the volume over that edge, 1772.654 / 10 = 177.2654. The angle
    // derivatives are per degree: 1800 * cos(100) * pi / 180 = -5.4553 for beta, and 0 for the two
    // right angles.
    const double want[6] = {177.2654, 147.7212, 118.1769, 0, -5.4553, 0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(d[i], want[i], 5e-5) << i;
    EXPECT_NEAR(geoVolume(kMono), 1772.6540, 5e-5);

    float fc[6], fd[6];
    for (int i = 0; i < 6; ++i) fc[i] = static_cast<float>(kMono[i]);
    // The float form of the same calculation gets a wider tolerance, since seven digits of
    // 1772.654 leave an error near 1e-4 before any arithmetic.
    EXPECT_NEAR(geoVolume(fc, fd), 1772.654f, 1e-2);
    EXPECT_NEAR(fd[4], -5.4553f, 1e-4);
    xrayc::DVector vc = vec({10, 12, 15, 90, 100, 90}), vd(6, 0);
    EXPECT_NEAR(geoVolume(vc, &vd), 1772.6540, 5e-5);
    EXPECT_NEAR(vd.az(1), 147.7212, 5e-5);
}

TEST_F(Geo, VolumeDerivativesMatchFiniteDifferences) {
    // With no right angle in the cell, no derivative vanishes, so each of the six is really
    // compared.
    const double cell[6] = {7.3, 9.1, 11.7, 81, 97, 104};
    double d[6];
    geoVolume(cell, d);
    for (int i = 0; i < 6; ++i) {
        double up[6], dn[6];
        std::copy(cell, cell + 6, up);
        std::copy(cell, cell + 6, dn);
        const double h = 1e-5;
        up[i] += h;
        dn[i] -= h;
        // Central difference of the volume with the step h on either side. The tolerance is
        // relative, plus a small absolute part for rounding in the subtraction of two nearly equal
        // volumes.
        EXPECT_NEAR(d[i], (geoVolume(up) - geoVolume(dn)) / (2 * h), 1e-5 * std::fabs(d[i]) + 1e-6)
            << i;
    }
}

TEST_F(Geo, ReciprocalCellIsSymmetric) {
    double rc[6], back[6];
    // The return value is the reciprocal volume, 1 / 1772.654. Lengths carry no factor of 2 pi: a*
    // is 1 / (10 * sin(100)) = 0.1015427, and beta* is 180 - 100 = 80.
    EXPECT_NEAR(geoRecipCell(kMono, rc), 0.000564126, 5e-10);
    const double want[6] = {0.1015427, 0.0833333, 0.0676951, 90, 80, 90};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(rc[i], want[i], 5e-8) << i;
    // Applying the function to its own result must give the direct cell again, with the direct
    // volume as the return value.
    EXPECT_NEAR(geoRecipCell(rc, back), 1772.6540, 5e-5);  // the direct volume
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], kMono[i], 1e-9) << i;
}

TEST_F(Geo, ZeroVolumeCellIsNotAnError) {
    const double flat[6] = {0, 10, 10, 90, 90, 90};
    double rc[6], d[6];
    // A zero volume has no reciprocal, so the large number 1e35 is returned instead. The edges
    // come out undivided: b * c = 100 for the first and 0 for the two products that contain a.
    EXPECT_EQ(geoRecipCell(flat, rc), 1e35);
    const double want[6] = {100, 0, 0, 90, 90, 90};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(rc[i], want[i], 1e-9) << i;
    EXPECT_EQ(geoVolume(flat, d), 0);
    // Only the derivative along a survives, b * c = 100, because the other five products contain
    // the zero edge.
    const double wantD[6] = {100, 0, 0, 0, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(d[i], wantD[i], 1e-9) << i;
}

TEST_F(Geo, BMatrixOfTheMonoclinicCell) {
    xrayc::DMatrix b(3, 3, 0, 0);
    geoBBuild(vec({10, 12, 15, 90, 100, 90}), &b);
    // The columns are a*, b* and c* in Cartesian axes. The third one is c* cos(beta*) = 0.0676951
    // * cos(80) = 0.0117551 along x and 1 / c = 0.0666667 along z.
    const double want[3][3] = {{0.1015427, 0, 0.0117551}, {0, 0.0833333, 0}, {0, 0, 0.0666667}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(b.az(i, j), want[i][j], 5e-8) << i << j;
}

// B^T B is the reciprocal metric for every crystal system, and U B keeps it.
TEST_F(Geo, BAndUBReproduceTheReciprocalMetricOfEverySystem) {
    const double kCells[][6] = {
        {7.3, 9.1, 11.7, 81, 97, 104},   // triclinic
        {10, 12, 15, 90, 100, 90},       // monoclinic b
        {10, 12, 15, 90, 90, 111},       // monoclinic c
        {10, 12, 15, 75, 90, 90},        // monoclinic a
        {5.5, 8.2, 13.1, 90, 90, 90},    // orthorhombic
        {6.1, 6.1, 19.4, 90, 90, 90},    // tetragonal
        {4.9, 4.9, 5.4, 90, 90, 120},    // hexagonal
        {7.7, 7.7, 7.7, 63, 63, 63},     // rhombohedral
        {11.3, 11.3, 11.3, 90, 90, 90},  // cubic
    };
    xrayc::DMatrix b(3, 3, 0, 0), ub(3, 3, 0, 0);
    for (const auto& c : kCells) {
        const xrayc::DVector cell = vec({c[0], c[1], c[2], c[3], c[4], c[5]});
        geoBBuild(cell, &b);
        // The three angles are arbitrary. A rotation cancels in the product of the matrix with its
        // transpose, so UB has to give the same metric as B.
        geoABuild(cell, 33, -71, 128, &ub);
        const M3 g = reciprocalMetric(c);
        for (const xrayc::DMatrix* m : {&b, &ub})
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    double s = 0;
                    // Dot product of columns i and j, which is the metric element belonging to the
                    // reciprocal axes i and j.
                    for (int k = 0; k < 3; ++k) s += m->az(k, i) * m->az(k, j);
                    EXPECT_NEAR(s, g[i][j], 1e-14) << c[0] << " " << i << j;
                }
    }
}

TEST_F(Geo, CellOfAnOrientationMatrixAndItsSplit) {
    const xrayc::DVector cell = vec({10, 12, 15, 90, 100, 90});
    xrayc::DMatrix b(3, 3, 0, 0), u(3, 3, 0, 0), ub(3, 3, 0, 0);
    geoBBuild(cell, &b);
    geoUBuild(10, 20, 30, &u);
    geoABuild(cell, 10, 20, 30, &ub);
    // The cell does not depend on the orientation, so B alone and the rotated UB must both return
    // the cell they were built from.
    for (const xrayc::DMatrix* m : {&b, &ub}) {
        double got[6];
        EXPECT_NEAR(geoGetCell(m->data(), got), 1772.6540, 5e-5);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], cell.az(i), 1e-9) << i;
    }
    float fo[9], fc[6];
    for (int i = 0; i < 9; ++i) fo[i] = static_cast<float>(ub.az(i));
    // The float and XCArray forms must agree with the double form; the float one only to single
    // precision, which the matrix was narrowed to above.
    EXPECT_NEAR(geoGetCell(fo, fc), 1772.654f, 0.05f);
    EXPECT_NEAR(fc[4], 100.0f, 1e-3f);
    xrayc::XCArray<double> ao(xrayc::XCArrInd(9), xrayc::XCArrInd(0)),
        ac(xrayc::XCArrInd(6), xrayc::XCArrInd(0));
    for (int i = 0; i < 9; ++i) ao.az(i) = ub.az(i);
    EXPECT_NEAR(geoGetCell(ao, &ac), 1772.6540, 5e-5);
    EXPECT_NEAR(ac.az(2), 15, 1e-9);

    xrayc::DVector eu(3, 0), cellBack(6, 0);
    xrayc::DMatrix uBack(3, 3, 0, 0), bBack(3, 3, 0, 0);
    double vol = 0;
    // The matrix is split into its rotation angles, the rotation, B, the cell and the volume. Each
    // part is compared with what went into geoABuild or came from the separate build functions.
    geoABreak(ub, &eu, &uBack, &bBack, &cellBack, &vol);
    EXPECT_NEAR(eu.az(0), 10, 1e-9);
    EXPECT_NEAR(eu.az(1), 20, 1e-9);
    EXPECT_NEAR(eu.az(2), 30, 1e-9);
    EXPECT_NEAR(vol, 1772.6540, 5e-5);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(cellBack.az(i), cell.az(i), 1e-9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(bBack.az(i), b.az(i), 1e-14);
        EXPECT_NEAR(uBack.az(i), u.az(i), 1e-12);
    }
    geoABreak(ub, nullptr, nullptr, nullptr, nullptr,
              nullptr);  // every output optional

    xrayc::DVector ang(3, 0);
    // Only the middle angle is checked here, as the full set has already been compared through
    // geoABreak.
    geoUBreak(u, &ang);
    EXPECT_NEAR(ang.az(1), 20, 1e-9);
}

TEST_F(Geo, ConstraintsOfTheCrystalSystems) {
    struct Case {
        int sys;
        double want[6];
    };
    // One distorted cell goes through each system number. Edges that must be equal become their
    // mean, (10.1 + 9.9) / 2 = 10 for 6 and 7 and 35 / 3 = 11.6666667 for 8 and 9. For 8 the
    // angles are averaged too, (89 + 91 + 119) / 3 = 99.6666667. The number 42 leaves the cell as
    // it is, like 0 and 1.
    const Case kCases[] = {
        {0, {10.1, 9.9, 15, 89, 91, 119}},
        {1, {10.1, 9.9, 15, 89, 91, 119}},
        {2, {10.1, 9.9, 15, 90, 90, 119}},
        {3, {10.1, 9.9, 15, 90, 91, 90}},
        {4, {10.1, 9.9, 15, 89, 90, 90}},
        {5, {10.1, 9.9, 15, 90, 90, 90}},
        {6, {10, 10, 15, 90, 90, 90}},
        {7, {10, 10, 15, 90, 90, 120}},
        {8, {11.6666667, 11.6666667, 11.6666667, 99.6666667, 99.6666667, 99.6666667}},
        {9, {11.6666667, 11.6666667, 11.6666667, 90, 90, 90}},
        {42, {10.1, 9.9, 15, 89, 91, 119}},
    };
    for (const Case& c : kCases) {
        xrayc::DVector cell = vec({10.1, 9.9, 15, 89, 91, 119});
        geoConstrain(&cell, c.sys);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(cell.az(i), c.want[i], 1e-7) << c.sys << " " << i;
    }
}

TEST_F(Geo, IndexBoundsHoldEveryReflectionInsideTheLimit) {
    struct Case {
        double cell[6];
        double stl;
        int h, k, l;
    };
    // In a right-angled cell a bound is 2 * stl * edge rounded down: 1.2 * 12 = 14.4 gives 14, and
    // 1.2 * 15 gives 18.
    const Case kCases[] = {{{10, 10, 10, 90, 90, 90}, 0.5, 10, 10, 10},
                           {{10, 12, 15, 90, 90, 90}, 0.6, 12, 14, 18}};
    for (const Case& c : kCases) {
        int h, k, l;
        geoHKLBounds(vec({c.cell[0], c.cell[1], c.cell[2], c.cell[3], c.cell[4], c.cell[5]}), c.stl,
                     &h, &k, &l);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(k, c.k);
        EXPECT_EQ(l, c.l);
    }
    // an oblique cell: every index with |V| <= 2 stl lies within the bounds
    const xrayc::DVector cell = vec({7.3, 9.1, 11.7, 81, 97, 104});
    const double stl = 0.35;
    int hm, km, lm;
    // For an oblique cell the bound still follows from the direct edge, because h is the dot
    // product of V with a and so cannot exceed the length of V times a.
    geoHKLBounds(cell, stl, &hm, &km, &lm);
    xrayc::DMatrix b(3, 3, 0, 0);
    geoBBuild(cell, &b);
    int outside = 0, inside = 0;
    // The search runs three times beyond the returned bounds, so an index inside the limit but
    // outside the bounds would be met and counted.
    for (int h = -3 * hm; h <= 3 * hm; ++h)
        for (int k = -3 * km; k <= 3 * km; ++k)
            for (int l = -3 * lm; l <= 3 * lm; ++l) {
                double v2 = 0;
                for (int i = 0; i < 3; ++i) {
                    const double e = b.az(i, 0) * h + b.az(i, 1) * k + b.az(i, 2) * l;
                    v2 += e * e;
                }
                if (std::sqrt(v2) > 2 * stl) continue;
                ++inside;
                if (std::abs(h) > hm || std::abs(k) > km || std::abs(l) > lm) ++outside;
            }
    // Without this check a limit that admitted next to nothing would let the count of outsiders
    // pass trivially.
    EXPECT_GT(inside, 100);
    EXPECT_EQ(outside, 0);
}

TEST_F(Geo, DirectionCosineCheckOfACubicCell) {
    xrayc::DMatrix ort(3, 3, 0, 0);
    geoABuild(vec({10, 10, 10, 90, 90, 90}), 0, 0, 0, &ort);
    const xrayc::DVector hkl = vec({1, 0, 0});
    // For (1, 0, 0), edge 10 and wavelength 1 the two cosines must add up to 1 / 10, so 0.05 each
    // gives a mismatch of 0. Moving one of them by 0.01 gives 0.0005.
    EXPECT_NEAR(geoDCosCheck(hkl, 1, ort, vec({0.05, 0, 0}), vec({0.05, 0, 0})), 0, 1e-15);
    EXPECT_NEAR(geoDCosCheck(hkl, 1, ort, vec({0.05, 0, 0}), vec({0.06, 0, 0})), 0.0005, 1e-15);
    // a new matrix replaces the cached metric
    geoABuild(vec({5, 5, 5, 90, 90, 90}), 0, 0, 0, &ort);
    EXPECT_NEAR(geoDCosCheck(hkl, 1, ort, vec({0.1, 0, 0}), vec({0.1, 0, 0})), 0, 1e-15);
}

// ============================================================ detector to reciprocal space

TEST_F(Geo, TiltCorrectionAndItsInverse) {
    struct Case {
        double det[6];
        double d, x, y, rt[3];
        double wx, wy;
    };
    // det holds x centre, y centre, distance, pitch, roll and yaw. With pitch 2 the point (100,
    // 50) moves 50 * sin(2) = 1.745 off the plane, so it is scaled by 1000 / 1001.745: x = 99.8258
    // and y = 50 * cos(2) * 0.998258 = 49.8825. Roll only turns within the plane: x = 100 * cos(2)
    // - 50 * sin(2) = 98.1941.
    const Case kCases[] = {
        {{1.5, -2, 0, 0.4, -0.3, 0.7}, 1003, 120, -80, {0.5, 0.2, -0.1}, 120.4828, -82.7610},
        {{0, 0, 0, 2, 0, 0}, 1000, 100, 50, {0, 0, 0}, 99.8258, 49.8825},
        {{0, 0, 0, 0, 2, 0}, 1000, 100, 50, {0, 0, 0}, 98.1941, 53.4595},
        {{0, 0, 0, 0, 0, 2}, 1000, 100, 50, {0, 0, 0}, 99.5915, 49.8261},
        {{0, 0, 0, 0, 0, 0}, 1000, 100, 50, {0, 0, 0}, 100, 50},
    };
    for (const Case& c : kCases) {
        const xrayc::DVector det =
            vec({c.det[0], c.det[1], c.det[2], c.det[3], c.det[4], c.det[5]});
        const xrayc::DVector rt = vec({c.rt[0], c.rt[1], c.rt[2]});
        double x, y, xr, yr;
        geoXYRawToCorrected(c.x, c.y, c.d, det, &x, &y, &rt, nullptr);
        EXPECT_NEAR(x, c.wx, 5e-5) << c.det[3];
        EXPECT_NEAR(y, c.wy, 5e-5) << c.det[3];
        // The inverse takes the same distance, detector and translation as the forward call. With
        // any of them changed it would not lead back to the starting point.
        geoXYCorrectedToRaw(x, y, c.d, det, &xr, &yr, &rt);
        EXPECT_NEAR(xr, c.x, 1e-9);
        EXPECT_NEAR(yr, c.y, 1e-9);
    }
}

TEST_F(Geo, TiltRoundTripsAndFaceNormal) {
    // The seed is fixed, so each run of a given library tests the same 200 detectors and positions
    // and a failure can be repeated.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> pos(-900, 900), ang(-3, 3);
    for (int n = 0; n < 200; ++n) {
        const xrayc::DVector det =
            vec({ang(gen), ang(gen), 5 * ang(gen), ang(gen), ang(gen), ang(gen)});
        const xrayc::DVector rt = vec({ang(gen), ang(gen), ang(gen)});
        const double x0 = pos(gen), y0 = pos(gen);
        double x, y, xr, yr;
        // Odd rounds pass a crystal translation and even rounds a null pointer, so the round trip
        // covers both forms. The null last argument skips the face normal.
        geoXYRawToCorrected(x0, y0, 800, det, &x, &y, n % 2 ? &rt : nullptr, nullptr);
        geoXYCorrectedToRaw(x, y, 800, det, &xr, &yr, n % 2 ? &rt : nullptr);
        EXPECT_NEAR(xr, x0, 1e-8);
        EXPECT_NEAR(yr, y0, 1e-8);
    }
    const xrayc::DVector det = vec({0, 0, 0, 3, -4, 5});
    xrayc::DVector face(3, 0);
    double x, y;
    geoXYRawToCorrected(0, 0, 1000, det, &x, &y, nullptr, &face);
    // The expected normal is (cos(pitch) sin(yaw), sin(pitch), cos(yaw) cos(pitch)). The roll of
    // -4 does not appear in it, because roll turns the face about its own normal.
    const double cp = std::cos(3 * kRad), sp = std::sin(3 * kRad), cw = std::cos(5 * kRad),
                 sw = std::sin(5 * kRad);
    EXPECT_NEAR(face.az(0), cp * sw, 1e-15);
    EXPECT_NEAR(face.az(1), sp, 1e-15);
    EXPECT_NEAR(face.az(2), cw * cp, 1e-15);
    xrayc::DVector badFace(4, 0);
    // An output vector of the wrong length is refused with an exception.
    EXPECT_THROW(geoXYRawToCorrected(0, 0, 1000, det, &x, &y, nullptr, &badFace), xrayc::XCErr);
}

TEST_F(Geo, PositionToReciprocalVectorAndIndices) {
    const Orientation ori = plainOrientation();
    xrayc::DVector v(3, 0);
    // The ray to (100, 50) at distance 1000 has length 1006.23 and direction (0.993808, -0.099381,
    // 0.049690). Subtracting the beam (1, 0, 0) and dividing by 0.71073 gives the expected vector.
    // Detector x therefore points along minus y.
    geoXYToV(CoordXYGeo(100.0f, 50.0f), ori, angles(0, 0, 0, 0), &v);
    EXPECT_NEAR(v.az(0), -0.008712, 5e-7);
    EXPECT_NEAR(v.az(1), -0.139829, 5e-7);
    EXPECT_NEAR(v.az(2), 0.069915, 5e-7);
    double hkl[3];
    // The return value is half the length of V, which is sin(theta) over the wavelength: 0.156577
    // / 2 = 0.078288.
    EXPECT_NEAR(geoXYToHKL(CoordXYGeo(100.0f, 50.0f), ori, angles(0, 0, 0, 0), hkl), 0.078288,
                5e-7);
    EXPECT_NEAR(hkl[1], -0.139829, 5e-7);  // UB = identity

    geoXYToV(CoordXYGeo(0.0f, 0.0f), ori, angles(0, 0, 0, 0), &v);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(v.az(i), 0, 1e-15);
}

TEST_F(Geo, ZeroWavelengthOrZeroRayGivesNoVector) {
    // The output starts at 9, so the zeros expected below show that the function writes the vector
    // even when it cannot compute one. The second call has a ray of length zero instead of a zero
    // wavelength.
    double v[3] = {9, 9, 9};
    geoXYToV(100, 50, 0.0, angles(0, 0, 0, 0), 1000, kZero6, angles(0, 0, 0, 0), kZero3, v);
    for (double e : v) EXPECT_EQ(e, 0);
    v[0] = v[1] = v[2] = 9;
    geoXYToV(0, 0, 0.7, angles(0, 0, 0, 0), 0, kZero6, angles(0, 0, 0, 0), kZero3, v);
    for (double e : v) EXPECT_EQ(e, 0);
}

TEST_F(Geo, RayDirectionAtASwing) {
    const Orientation ori = plainOrientation();
    xrayc::FVector r(3, 0);
    float tt = -1, chi = -1;
    geoXYToR(CoordXYGeo(0.0f, 0.0f), ori, 0.0f, &r, &tt, &chi);
    EXPECT_NEAR(r.az(0), 1, 1e-7);
    EXPECT_NEAR(tt, 0, 1e-6);
    // The undeflected spot follows the swing, so the ray is (cos(s), sin(s), 0). The swing of 170
    // shows that 2-theta is not folded back at 90 degrees.
    for (double s : {25.0, 90.0, 170.0}) {
        geoXYToR(CoordXYGeo(0.0f, 0.0f), ori, static_cast<float>(s), &r, &tt, &chi);
        EXPECT_NEAR(r.az(0), std::cos(s * kRad), 1e-6);
        EXPECT_NEAR(r.az(1), std::sin(s * kRad), 1e-6);
        EXPECT_NEAR(r.az(2), 0, 1e-7);
        EXPECT_NEAR(tt, s, 1e-4);
        EXPECT_NEAR(chi, 0, 1e-5);
    }
    geoXYToR(CoordXYGeo(0.0f, 0.0f), ori, -30.0f, &r, &tt, &chi);
    // A negative swing gives a positive 2-theta of 30 and shows its direction in the azimuth. Plus
    // and minus 180 are the same direction, and a rounding error in z decides the sign, hence the
    // absolute value.
    EXPECT_NEAR(std::fabs(chi), 180, 1e-5);
    EXPECT_NEAR(tt, 30, 1e-4);

    // the low-level form, with an azimuth of a point above the beam
    xrayc::DVector rd(3, 0);
    double ttd, chid;
    geoXYToR(CoordXYGeo(0.0f, 100.0f), 1000, kZero6, kZero3, 0, &rd, &ttd, &chid);
    EXPECT_NEAR(chid, 90, 1e-9);
    EXPECT_NEAR(ttd, std::atan(0.1) / kRad, 1e-9);
    // At distance 0 the ray has no direction, and zeros are returned rather than a division by
    // zero. The azimuth pointer may be null.
    geoXYToR(CoordXYGeo(0.0f, 0.0f), 0, kZero6, kZero3, 0, &rd, &ttd, nullptr);
    EXPECT_EQ(rd.az(0), 0);
    EXPECT_EQ(ttd, 0);
}

TEST_F(Geo, BatchConversionMatchesTheSinglePoints) {
    // The matrix, tilts, offsets, zeros, translation and goniometer tilt are all nonzero, so a
    // term left out of the batch form would show as a difference from the single points.
    const double ort[9] = {0.11, 0.01, -0.02, 0.005, 0.085, 0.01, 0.0, -0.012, 0.07};
    const double det[6] = {1.2, -0.7, 3, 0.3, -0.2, 0.4};
    const double zer[4] = {0.1, -0.3, 0.2, 0.05};
    const double tr[3] = {0.4, -0.2, 0.3};
    const Orientation ori = plainOrientation(ort, 950, 0.71073, det, zer, tr);
    sangSetTau(1.5);
    const SangAngles sa = angles(25, 12, -40, 33);
    std::vector<CoordXYGeo> pts;
    for (int i = 0; i < 50; ++i) pts.emplace_back(-400.0f + 17.0f * i, 300.0f - 11.0f * i);
    std::vector<float> v(3 * pts.size(), 99), hkl(3 * pts.size(), 99);
    geoXYsToHKLs(pts.data(), static_cast<int>(pts.size()), ori, sa, v.data(), hkl.data());
    for (size_t j = 0; j < pts.size(); ++j) {
        xrayc::DVector vj(3, 0);
        double hj[3];
        geoXYToV(pts[j], ori, sa, &vj);
        geoXYToHKL(pts[j], ori, sa, hj);
        for (int i = 0; i < 3; ++i) {
            // The batch writes floats while the single calls give doubles, so the tolerance grows
            // with the size of the value.
            EXPECT_NEAR(v[3 * j + i], vj.az(i), 1e-7 * (1 + std::fabs(vj.az(i))));
            EXPECT_NEAR(hkl[3 * j + i], hj[i], 1e-6 * (1 + std::fabs(hj[i])));
        }
    }
    std::vector<float> untouched(6, 42);
    // Null outputs must be accepted, and a count of 0 must leave the buffers alone; the value 42
    // would reveal a write.
    geoXYsToHKLs(pts.data(), 2, ori, sa, nullptr, nullptr);
    geoXYsToHKLs(pts.data(), 0, ori, sa, untouched.data(), untouched.data());
    for (float e : untouched) EXPECT_EQ(e, 42);
}

TEST_F(Geo, LaueVectorsAndRays) {
    xrayc::DVector r(3, 0), v(3, 0);
    double lod = -1;
    // The direct beam is the limiting case in both directions: the ray (1, 0, 0) gives a zero
    // vector, and a zero vector gives the beam back.
    geoLaueRToV(vec({1, 0, 0}), &v, &lod);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(v.az(i), 0);
    EXPECT_EQ(lod, 0);
    geoLaueVToR(vec({0, 0, 0}), &r, &lod);
    EXPECT_EQ(r.az(0), 1);
    EXPECT_EQ(r.az(1), 0);
    EXPECT_EQ(lod, 0);
    std::mt19937 gen(3);
    std::normal_distribution<double> g;
    for (int n = 0; n < 50; ++n) {
        // Three normally distributed components, divided by their length, give directions spread
        // evenly over the sphere, backward rays included.
        xrayc::DVector r0 = vec({g(gen), g(gen), g(gen)});
        const double len =
            std::sqrt(r0.az(0) * r0.az(0) + r0.az(1) * r0.az(1) + r0.az(2) * r0.az(2));
        for (int i = 0; i < 3; ++i) r0.az(i) /= len;
        double l1, l2;
        geoLaueRToV(r0, &v, &l1);
        geoLaueVToR(v, &r, &l2);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.az(i), r0.az(i), 1e-12);
        EXPECT_NEAR(l1, std::fabs(l2), 1e-12);  // 2 sin(theta) both ways
    }
}

TEST_F(Geo, ParallaxCosines) {
    const Orientation ori = plainOrientation();
    double xc, yc;
    // Each cosine uses one coordinate only: 1000 / sqrt(1000^2 + 300^2) = 0.957826 for x and
    // 0.928477 for y. The sign of the coordinate has no effect, and distance 0 gives 1 for both.
    geoComputeParallaxCorrection(CoordXYGeo(300.0f, -400.0f), ori, &xc, &yc);
    EXPECT_NEAR(xc, 1000 / std::sqrt(1000.0 * 1000 + 300 * 300), 1e-12);
    EXPECT_NEAR(yc, 1000 / std::sqrt(1000.0 * 1000 + 400 * 400), 1e-12);
    const Orientation none = plainOrientation(kIdentity, 0);
    geoComputeParallaxCorrection(CoordXYGeo(300.0f, -400.0f), none, &xc, &yc);
    EXPECT_EQ(xc, 1);
    EXPECT_EQ(yc, 1);
}

// ============================================================ prediction

TEST_F(Geo, PredictionWorkedExamples) {
    struct Case {
        double v[3];
        double tth, omega, omegaZero;
        int status;
        double x, y, rot1, rot2;
    };
    // NAN marks a value that is not compared. In the second row the other root is -172.8695 + 360
    // = 187.1305, the turn nearer to omega 30. The third vector is the first one turned back by 10
    // degrees, so it diffracts at 10, and an omega zero of 3 makes that 13. Length 3 exceeds 2 /
    // 0.71073 = 2.814, the longest vector that can diffract, which gives -1. A vector along the
    // scan axis has no root to find, which gives 1.
    const Case kCases[] = {
        {{-0.0087122, -0.1398292, 0.0699146}, 0, 0, 0, 0, 100, 50, 0, -172.8695},
        {{-0.0087122, -0.1398292, 0.0699146}, 0, 30, 0, 0, NAN, NAN, 0, 187.1305},
        {{-0.0328609, -0.1361920, 0.0699146}, 0, 0, 0, 0, 100, 50, 10, -162.8695},
        {{-0.0328609, -0.1361920, 0.0699146}, 0, 3, 3, 0, 100, 50, 13, NAN},
        {{-0.0328609, -0.1361920, 0.0699146}, 20, 0, 0, 0, 481.4952, 55.2187, 10, NAN},
        {{3, 0, 0}, 0, 0, 0, -1, -9999, -9999, NAN, NAN},
        {{0, 0, 0.1}, 0, 0, 0, 1, -9999, -9999, 0, 0},
    };
    for (const Case& c : kCases) {
        double x, y, r1, r2;
        const double zeros[4] = {0, c.omegaZero, 0, 0};
        const SangAngles sz{zeros[0], zeros[1], zeros[2], zeros[3], false, {0, 0, 0, 0}};
        const int st = geoVToXY(c.v, 0.71073, angles(c.tth, c.omega, 0, 0), 1000, kZero6, sz,
                                kZero3, &x, &y, &r1, &r2);
        EXPECT_EQ(st, c.status) << c.v[0] << " 2theta " << c.tth;
        const double got[4] = {x, y, r1, r2}, want[4] = {c.x, c.y, c.rot1, c.rot2};
        for (int i = 0; i < 4; ++i) {
            if (!std::isnan(want[i])) {
                EXPECT_NEAR(got[i], want[i], 5e-5) << c.v[0] << " 2theta " << c.tth << " #" << i;
            }
        }
    }
    // the orientation form, in single precision
    const Orientation ori = plainOrientation();
    // This form takes a wavelength offset from the orientation's own wavelength, here 0, and the
    // pointer for the second root may be null.
    CoordXYGeo xy(0.0f, 0.0f);
    float r1 = 0, r2 = 0;
    EXPECT_EQ(geoVToXY(vec({-0.0328609, -0.1361920, 0.0699146}), ori, 0.0f, angles(20, 0, 0, 0),
                       &xy, &r1, &r2),
              0);
    EXPECT_NEAR(xy.m_x, 481.4952f, 2e-3f);
    EXPECT_NEAR(xy.m_y, 55.2187f, 2e-3f);
    EXPECT_NEAR(r1, 10.0f, 1e-4f);
    EXPECT_NEAR(r2, -162.8695f, 1e-3f);
    EXPECT_EQ(geoVToXY(vec({0, 0, 0.1}), ori, 0.0f, angles(0, 0, 0, 0), &xy, &r1, nullptr), 1);
    EXPECT_EQ(xy.m_x, -9999.0f);
    EXPECT_EQ(r1, 0.0f);
}

// Prediction and the detector-to-reciprocal conversion are inverse to each other, with every
// parameter in play: tilts, offsets, translation, zeros, a tilted goniometer, both scans.
TEST_F(Geo, PredictedPositionsConvertBackToTheirVector) {
    const double ort[9] = {0.11, 0.01, -0.02, 0.005, 0.085, 0.01, 0.0, -0.012, 0.07};
    const double det[6] = {1.2, -0.7, 3, 0.3, -0.2, 0.4};
    const double zer[4] = {0.1, -0.3, 0.2, 0.05};
    const double tr[3] = {0.4, -0.2, 0.3};
    const Orientation ori = plainOrientation(ort, 950, 0.71073, det, zer, tr);
    int checked = 0;
    for (double tau : {0.0, 2.5}) {
        sangSetTau(tau);
        for (bool phiscan : {false, true}) {
            for (int h = -4; h <= 4; ++h)
                for (int k = -4; k <= 4; ++k)
                    for (int l = -3; l <= 3; l += 2) {
                        const double hk[3] = {double(h), double(k), double(l)};
                        double v[3] = {0, 0, 0};
                        // The matrix is stored column by column: element (i, j) lies at i + 3 * j,
                        // so this adds h, k and l times the three columns.
                        for (int i = 0; i < 3; ++i)
                            for (int j = 0; j < 3; ++j) v[i] += ort[i + 3 * j] * hk[j];
                        SangAngles sa = angles(18, 35, -60, 44, phiscan);
                        SangAngles sz{zer[0], zer[1], zer[2], zer[3], phiscan, {0, 0, 0, 0}};
                        double x, y, r1, r2;
                        const int st =
                            geoVToXY(v, ori.wave(), sa, ori.dpix(), det, sz, tr, &x, &y, &r1, &r2);
                        // Both the status and the position are tested, because a position of -9999
                        // is a marker and not a place that could be converted back.
                        if (st != 0 || x == -9999) continue;
                        (phiscan ? sa.m_phi : sa.m_omega) = r1;
                        // The predicted angle already contains the zero of its axis, so it goes
                        // into the setting as it is. Passing the same zeros to the conversion
                        // removes it again.
                        xrayc::DVector back(3, 0);
                        double vb[3];
                        geoXYToV(x, y, ori.wave(), sa, ori.dpix(), det, sz, tr, vb);
                        for (int i = 0; i < 3; ++i) EXPECT_NEAR(vb[i], v[i], 1e-10) << h << k << l;
                        ++checked;
                    }
        }
    }
    // Skipped reflections are not counted, so this guards against a loop that passes because
    // nothing was predicted.
    EXPECT_GT(checked, 200);
}

// A prediction keeps what its last calls made (the detector's tilt matrices, the sines and
// cosines of the goniometer's angles) while their inputs are the same to the last bit. In a refinement's order of calls (a spot, each input
// stepped alone, twice, and back) every result must be the bits of the same call made after the
// kept state was pushed out by other calls.
struct PredictIn {
    double v[3];
    double wave;
    SangAngles sa, sz;
    double dpix;
    double det[6];
    double tr[3];
    // Tau is no argument of geoVToXY but module state, kept here so that one record describes a
    // prediction completely.
    double tau;
};
// What geoVToXY returns and writes: the status, the position, the angle of the root placed and
// that of the other root.
struct PredictOut {
    int status;
    double x, y, r1, r2;
};
PredictOut predictOnce(const PredictIn& in) {
    // Tau is set before each call, so records with different tilts can follow one another in any
    // order.
    sangSetTau(in.tau);
    // The fields start at zero, so a bit comparison of two results reads defined values even for
    // an output that was not written.
    PredictOut o{};
    o.status =
        geoVToXY(in.v, in.wave, in.sa, in.dpix, in.det, in.sz, in.tr, &o.x, &o.y, &o.r1, &o.r2);
    return o;
}
// Calls with every input different, more of them than any kept state holds.
void pushOutKeptState(const PredictIn& in) {
    for (int k = 1; k <= 12; ++k) {
        // Each round starts from the original and steps in proportion to k, so the twelve calls
        // differ from one another as well as from the call under test.
        PredictIn o = in;
        for (double& e : o.v) e *= 1 + 0.003 * k;
        o.wave += 0.001 * k;
        o.sa.m_2theta += 1.5 * k;
        o.sa.m_omega += 0.7 * k;
        o.sa.m_phi -= 0.9 * k;
        o.sa.m_chi += 1.1 * k;
        for (double& e : o.det) e += 0.05 * k;
        for (double& e : o.tr) e -= 0.01 * k;
        predictOnce(o);
    }
}
bool sameBits(double a, double b) {
    // Compares stored bytes, which is stricter than ==: 0.0 and -0.0 count as different, while two
    // NaNs with the same bits count as equal.
    return std::memcmp(&a, &b, sizeof a) == 0;
}
// Spots of a triclinic cell at one setting, scanned about omega and phi, with and without a
// goniometer tilt.
std::vector<PredictIn> predictionBases() {
    // Two tilts, two scan axes and three reflections make twelve starting points.
    std::vector<PredictIn> bases;
    const double ort[9] = {0.11, 0.01, -0.02, 0.005, 0.085, 0.01, 0.0, -0.012, 0.07};
    for (double tau : {0.0, 2.5})
        for (bool phiscan : {false, true})
            for (const auto& hkl : {std::array<double, 3>{2, -3, 1}, {-1, 4, 3}, {3, 1, -3}}) {
                PredictIn base{};
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j) base.v[i] += ort[i + 3 * j] * hkl[j];
                base.wave = 0.71073;
                base.sa = angles(18, 35, -60, 44, phiscan);
                // The zeros carry the same scan flag as the angles; the step that changes the scan
                // axis further down switches both together.
                base.sz = SangAngles{0.1, -0.3, 0.2, 0.05, phiscan, {0, 0, 0, 0}};
                base.dpix = 950;
                const double det[6] = {1.2, -0.7, 3, 0.3, -0.2, 0.4};
                std::copy(det, det + 6, base.det);
                base.tr[0] = 0.4, base.tr[1] = -0.2, base.tr[2] = 0.3;
                base.tau = tau;
                bases.push_back(base);
            }
    return bases;
}

TEST_F(Geo, KeptPredictionStateGivesTheBitsOfAFreshPrediction) {
    using Step = void (*)(PredictIn&, double);
    struct Named {
        const char* name;
        Step step;
    };
    // Each entry changes one input by a small step times f, so an input missing from the check of
    // the kept state would return the previous call's result and show up under its name.
    const Named kSteps[] = {
        {"v", [](PredictIn& p, double f) { p.v[1] += 1e-4 * f; }},
        {"wave", [](PredictIn& p, double f) { p.wave += 1e-4 * f; }},
        {"2theta", [](PredictIn& p, double f) { p.sa.m_2theta += 0.01 * f; }},
        {"omega", [](PredictIn& p, double f) { p.sa.m_omega += 0.01 * f; }},
        {"phi", [](PredictIn& p, double f) { p.sa.m_phi += 0.01 * f; }},
        {"chi", [](PredictIn& p, double f) { p.sa.m_chi += 0.01 * f; }},
        {"omega zero", [](PredictIn& p, double f) { p.sz.m_omega += 0.01 * f; }},
        {"phi zero", [](PredictIn& p, double f) { p.sz.m_phi += 0.01 * f; }},
        {"chi zero", [](PredictIn& p, double f) { p.sz.m_chi += 0.01 * f; }},
        {"x centre", [](PredictIn& p, double f) { p.det[0] += 0.01 * f; }},
        {"y centre", [](PredictIn& p, double f) { p.det[1] += 0.01 * f; }},
        {"distance", [](PredictIn& p, double f) { p.det[2] += 0.01 * f; }},
        {"pitch", [](PredictIn& p, double f) { p.det[3] += 0.01 * f; }},
        {"roll", [](PredictIn& p, double f) { p.det[4] += 0.01 * f; }},
        {"yaw", [](PredictIn& p, double f) { p.det[5] += 0.01 * f; }},
        {"translation x", [](PredictIn& p, double f) { p.tr[0] += 0.01 * f; }},
        {"translation z", [](PredictIn& p, double f) { p.tr[2] += 0.01 * f; }},
        {"pixel distance", [](PredictIn& p, double f) { p.dpix += 0.5 * f; }},
        {"goniometer tilt", [](PredictIn& p, double f) { p.tau += 0.01 * f; }},
        {"scan axis",
         [](PredictIn& p, double) {
             // Both flags change together, so that angles and zeros go on naming the same scan
             // axis.
             p.sa.m_bphiscan = !p.sa.m_bphiscan;
             p.sz.m_bphiscan = p.sa.m_bphiscan;
         }},
    };
    // the calls in the refinement's order, then each alone
    std::vector<PredictIn> calls;
    for (const PredictIn& base : predictionBases()) {
        calls.push_back(base);
        for (const Named& s : kSteps)
            for (double f : {1.0, 5.0}) {
                PredictIn p = base;
                s.step(p, f);
                calls.push_back(p);
            }
        // Going back to the base after the steps checks that the state kept from a stepped call is
        // not taken for that of the base.
        calls.push_back(base);
        for (const Named& s : kSteps) {  // there and back, one input at a time
            PredictIn p = base;
            s.step(p, 1.0);
            calls.push_back(p);
            calls.push_back(base);
        }
    }
    std::vector<PredictOut> kept;
    // The first pass runs all 12 * 82 = 984 calls in order, so each one meets whatever state its
    // predecessors left. The second pass repeats them with that state displaced before each call.
    for (const PredictIn& in : calls) kept.push_back(predictOnce(in));
    int placed = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        pushOutKeptState(calls[i]);
        const PredictOut fresh = predictOnce(calls[i]);
        EXPECT_EQ(kept[i].status, fresh.status) << "call " << i;
        EXPECT_TRUE(sameBits(kept[i].x, fresh.x) && sameBits(kept[i].y, fresh.y) &&
                    sameBits(kept[i].r1, fresh.r1) && sameBits(kept[i].r2, fresh.r2))
            << "call " << i << ": " << kept[i].x << " " << kept[i].y << " " << kept[i].r1
            << " against " << fresh.x << " " << fresh.y << " " << fresh.r1;
        if (fresh.status == 0 && fresh.x != -9999) ++placed;
    }
    // the calls reach the detector, so every kept part is in play
    EXPECT_GT(placed, static_cast<int>(calls.size()) * 3 / 4);
}

// The scan angle moved to the fraction f of the way from the root placed to the other, plus turn.
void scanTo(PredictIn& p, double f, double turn) {
    // Puts the setting on a chosen point between the roots. With roots at 0 and -172.87, f = 0.5
    // gives -86.43, equally far from both; a turn of 180 gives 93.57, equally far from 0 and from
    // 187.13. There the choice of root hangs on the last bits.
    const PredictOut o = predictOnce(p);
    double& scan = p.sa.m_bphiscan ? p.sa.m_phi : p.sa.m_omega;
    scan = o.r1 + f * (o.r2 - o.r1) + turn;
}

// The refinement solves a spot once and places it again for each step of the detector and the
// crystal translation: every placement must be what geoVToXY gives with the stepped values.
TEST_F(Geo, ASolvedPredictionPlacedAgainGivesTheBitsOfAFullPrediction) {
    struct Case {
        const char* name;
        // False means that the spot is solved at the base and only the placement sees the step.
        // Steps of the zeros, the vector or the scan angle alter the roots, so the solve itself
        // needs the stepped values.
        bool solveAgain;  // the step moves the root: the spot is solved with it
        void (*step)(PredictIn&);
    };
    const Case kCases[] = {
        {"as solved", false, [](PredictIn&) {}},
        {"x centre", false, [](PredictIn& p) { p.det[0] += 0.5; }},
        {"y centre", false, [](PredictIn& p) { p.det[1] -= 0.5; }},
        {"distance", false, [](PredictIn& p) { p.det[2] += 1.0; }},
        {"pitch", false, [](PredictIn& p) { p.det[3] += 0.2; }},
        {"roll", false, [](PredictIn& p) { p.det[4] += 1.0; }},
        {"yaw", false, [](PredictIn& p) { p.det[5] -= 1.0; }},
        {"pixel distance", false, [](PredictIn& p) { p.dpix += 40; }},
        {"translation x", false, [](PredictIn& p) { p.tr[0] += 2.0; }},
        {"translation z", false, [](PredictIn& p) { p.tr[2] -= 10.0; }},
        {"omega zero", true, [](PredictIn& p) { p.sz.m_omega += 0.25; }},
        {"chi zero", true, [](PredictIn& p) { p.sz.m_chi += 1.25; }},
        {"v", true, [](PredictIn& p) { p.v[0] += 1e-3; }},
        {"v along nothing", true, [](PredictIn& p) { p.v[0] = p.v[1] = p.v[2] = 0; }},
        {"v beyond the sphere", true, [](PredictIn& p) { p.v[2] += 5; }},
        // the two roots at the same distance from the scan angle, or one of them at it
        {"setting between the roots", true, [](PredictIn& p) { scanTo(p, 0.5, 0); }},
        {"setting between the roots, the other way", true,
         [](PredictIn& p) { scanTo(p, 0.5, 180); }},
        {"setting at the farther root", true, [](PredictIn& p) { scanTo(p, 1.0, 0); }},
        {"setting near the farther root", true, [](PredictIn& p) { scanTo(p, 0.9, 0); }},
    };
    int placed = 0;
    for (const PredictIn& base : predictionBases())
        for (const Case& c : kCases) {
            PredictIn in = base;
            c.step(in);
            // The reference is a complete prediction with the stepped values, whichever way the
            // split calculation gets there.
            const PredictOut want = predictOnce(in);
            GeoSolved s;
            const PredictIn& solvedAt = c.solveAgain ? in : base;
            const int status =
                geoVSolve(solvedAt.v, solvedAt.wave, solvedAt.sa, solvedAt.sz, solvedAt.tr, &s);
            // The solve prepared rayT for its own translation, so it is made again for the stepped
            // one. This applies only to a solution marked placeable.
            if (s.placeable) geoSolvedTranslation(s, in.tr, s.rayT);
            double x = 0, y = 0;
            // The placement runs even without a usable root and must then write the same marker
            // position as the full prediction; x and y start at 0, so a missing write would be
            // seen.
            geoSolvedToXY(s, in.dpix, in.det, &x, &y);
            EXPECT_EQ(status, want.status) << c.name;
            EXPECT_EQ(s.status, want.status) << c.name;
            EXPECT_TRUE(sameBits(x, want.x) && sameBits(y, want.y) && sameBits(s.rot1, want.r1))
                << c.name << " (tau " << in.tau << "): " << x << " " << y << " " << s.rot1
                << " against " << want.x << " " << want.y << " " << want.r1;
            if (want.status == 0 && want.x != -9999) ++placed;
        }
    // most of them reach the detector, so the placement itself is compared
    EXPECT_GT(placed, 100);
}

// The refinement solves a spot's steps side by side and places them all at once: every lane
// must be what a prediction of its own gives, whatever its neighbours, over more lanes than one
// block holds.
TEST_F(Geo, SolvesAndPlacementsSideBySideGiveTheBitsOfOneAtATime) {
    using Step = void (*)(PredictIn&);
    // The lanes deliberately mix ordinary spots with vectors that cannot be placed, so a failing
    // lane sits next to good ones and must not disturb them. The first entry changes nothing; its
    // solution serves the placements below.
    const Step kSolved[] = {
        [](PredictIn&) {},
        [](PredictIn& p) { p.v[0] += 1e-3; },
        [](PredictIn& p) { p.v[1] -= 2e-3; },
        [](PredictIn& p) { p.v[0] = p.v[1] = p.v[2] = 0; },  // no root
        [](PredictIn& p) { p.v[2] += 5; },                   // beyond the sphere
        [](PredictIn& p) { p.sz.m_omega += 0.25; },
        [](PredictIn& p) { p.sz.m_omega += 1.25; },
        [](PredictIn& p) { p.sz.m_chi += 1.25; },
        [](PredictIn& p) { p.sz.m_phi -= 0.5; },
        // zeros that leave the condition of the first lane (the scan angle's do): the same
        // roots, with another root nearer, the same root a turn away, or another swing
        [](PredictIn& p) { p.sz.m_omega += 170.0; },
        [](PredictIn& p) { p.sz.m_omega -= 360.0; },
        [](PredictIn& p) { p.sz.m_phi += 190.0; },
        [](PredictIn& p) { p.sz.m_phi += 360.0; },
        [](PredictIn& p) { p.sz.m_2theta += 0.5; },
    };
    // the detector and the translation of the first lane's solve
    const Step kPlaced[] = {
        [](PredictIn& p) { p.det[0] += 0.5; },  [](PredictIn& p) { p.det[1] -= 0.5; },
        [](PredictIn& p) { p.det[2] += 1.0; },  [](PredictIn& p) { p.det[3] += 0.2; },
        [](PredictIn& p) { p.det[4] += 1.0; },  [](PredictIn& p) { p.det[5] -= 1.0; },
        [](PredictIn& p) { p.tr[0] += 2.0; },   [](PredictIn& p) { p.tr[2] -= 10.0; },
    };
    constexpr int kRounds = 3;  // 42 solves: more than two blocks
    int placed = 0;
    for (const PredictIn& base : predictionBases()) {
        std::vector<PredictIn> ins;
        for (int r = 0; r < kRounds; ++r)
            for (Step st : kSolved) {
                PredictIn in = base;
                st(in);
                // The rounds scale the vector by 1, 1.01 and 1.02, so a repeated step is still a
                // different problem and a result taken from the wrong lane shows.
                for (double& e : in.v) e *= 1 + 0.01 * r;
                ins.push_back(in);
            }
        const int n = static_cast<int>(ins.size());
        std::vector<double> v(3 * static_cast<size_t>(n));
        std::vector<SangAngles> zs;
        for (int i = 0; i < n; ++i) {
            // Lane i occupies entries 3 * i to 3 * i + 2, the layout that the cast to rows of
            // three doubles below depends on.
            std::copy(ins[i].v, ins[i].v + 3, v.begin() + 3 * i);
            zs.push_back(ins[i].sz);
        }
        // The batch solve reads the tilt from the module state, so it has to be set to that of
        // this base first.
        sangSetTau(base.tau);
        // Sized once and not resized afterwards, because the placements below keep pointers to its
        // elements. The same holds for the translations and tilts further down.
        std::vector<GeoSolved> ss(static_cast<size_t>(n));
        geoVSolveMany(n, reinterpret_cast<const double(*)[3]>(v.data()), base.wave, base.sa,
                      zs.data(), base.tr, ss.data());
        std::vector<GeoPlacement> at;
        std::vector<PredictIn> want;
        for (int i = 0; i < n; ++i) {
            // Each lane is solved again on its own, and its status, placeable flag and angle are
            // compared before any placement is made.
            GeoSolved one;
            EXPECT_EQ(geoVSolve(ins[i].v, base.wave, base.sa, ins[i].sz, base.tr, &one),
                      ss[i].status);
            EXPECT_EQ(one.status, ss[i].status);
            EXPECT_EQ(one.placeable, ss[i].placeable) << i;
            EXPECT_TRUE(sameBits(one.rot1, ss[i].rot1)) << i;
            // at and want grow in step, so entry i of want is the complete prediction that lane i
            // has to reproduce.
            at.push_back({&ss[i], base.det, ss[i].rayT, nullptr});
            want.push_back(ins[i]);
        }
        for (Step st : kPlaced) {
            PredictIn in = base;
            st(in);
            want.push_back(in);
        }
        // every other placement with its tilt made beforehand rather than cached
        std::vector<std::array<double, 3>> rt(std::size(kPlaced));
        std::vector<GeoTilt> tilts(std::size(kPlaced));
        for (size_t j = 0; j < std::size(kPlaced); ++j) {
            // The first n entries of want belong to the solved lanes, so the detector step j is
            // found at n + j.
            const PredictIn& in = want[static_cast<size_t>(n) + j];
            if (ss[0].placeable) geoSolvedTranslation(ss[0], in.tr, rt[j].data());
            geoTiltOf(in.det, &tilts[j]);
            // Even steps bring a tilt made by geoTiltOf, odd ones pass null and leave the tilt to
            // be taken from the corrections. Both kinds share a batch.
            at.push_back({&ss[0], in.det, rt[j].data(), j % 2 == 0 ? &tilts[j] : nullptr});
        }
        // a made tilt stands for the corrections' own: one made of other pitch, roll and yaw
        // places as those would
        GeoTilt other;
        PredictIn tilted = base;
        tilted.det[3] += 0.5, tilted.det[4] -= 1.5, tilted.det[5] += 2.0;
        geoTiltOf(tilted.det, &other);
        // The corrections are those of the base while the tilt comes from other angles. The
        // expected result is that of the tilted detector, so the pointer takes precedence over
        // pitch, roll and yaw.
        at.push_back({&ss[0], base.det, ss[0].rayT, &other});
        want.push_back(tilted);
        std::vector<double> x(at.size()), y(at.size());
        // One batch holds 42 solved lanes, 8 detector or translation steps and the lane with the
        // separate tilt, 51 in all.
        geoSolvedToXYMany(static_cast<int>(at.size()), at.data(), base.dpix, x.data(), y.data());
        for (size_t i = 0; i < at.size(); ++i) {
            const PredictOut o = predictOnce(want[i]);
            EXPECT_TRUE(sameBits(x[i], o.x) && sameBits(y[i], o.y))
                << "lane " << i << " (tau " << base.tau << "): " << x[i] << " " << y[i]
                << " against " << o.x << " " << o.y;
            if (o.status == 0 && o.x != -9999) ++placed;
        }
    }
    // most lanes reach the detector, so the placement itself is compared
    EXPECT_GT(placed, 150);
}

TEST_F(Geo, MultiWavelengthPredictionOnePositionPerWavelength) {
    const double ort[9] = {0.11, 0.01, -0.02, 0.005, 0.085, 0.01, 0.0, -0.012, 0.07};
    const Orientation ori = plainOrientation(ort, 1000, 0.71073);
    const xrayc::DVector v = vec({-0.0328609, -0.1361920, 0.0699146});
    const xrayc::DVector four = vec({0.71073, 0.7093, 0.71359, 3.5});
    xrayc::DVector ten(10, 0);
    for (int i = 0; i < 10; ++i) ten.az(i) = 0.6 + 0.02 * i;
    // The buffers hold 12 entries, more than either wavelength list, and start at 7 so that
    // entries left unwritten can be recognised.
    std::vector<CoordXYGeo> xy(12, CoordXYGeo(7.0f, 7.0f));
    std::vector<float> r1(12, 7), r2(12, 7);
    std::vector<int> ier(12, 7);
    for (const xrayc::DVector* waves : {&four, static_cast<const xrayc::DVector*>(&ten)}) {
        for (double tth : {0.0, 20.0}) {  // a new 2-theta between the calls
            // Refilled for each call, since the check of the untouched tail would otherwise see
            // what an earlier call wrote.
            std::fill(r1.begin(), r1.end(), 7.0f);
            const SangAngles sa = angles(tth, 5, 0, 0);
            geoVToXYMulti(v, ori, *waves, sa, xy.data(), r1.data(), ier.data(), r2.data());
            // No more than MAXWAVELENGTHS entries are compared; a longer list is expected to be
            // cut there and the rest of the buffer left alone.
            const int n = std::min(waves->nEl(), MAXWAVELENGTHS);
            for (int i = 0; i < n; ++i) {
                CoordXYGeo one(0.0f, 0.0f);
                float o1, o2;
                // The single prediction takes the difference from the orientation's wavelength, so
                // the absolute wavelength is converted first.
                const int st = geoVToXY(v, ori, static_cast<float>(waves->az(i) - ori.wave()), sa,
                                        &one, &o1, &o2);
                EXPECT_EQ(ier[i], st) << i;
                EXPECT_NEAR(xy[i].m_x, one.m_x, 2e-3) << i;
                EXPECT_NEAR(xy[i].m_y, one.m_y, 2e-3) << i;
                EXPECT_NEAR(r1[i], o1, 1e-3) << i;
                EXPECT_NEAR(r2[i], o2, 1e-3) << i;
            }
            for (int i = n; i < 12; ++i) EXPECT_EQ(r1[i], 7.0f) << "entry " << i << " written";
        }
    }
}

// A prediction at one wavelength depends on the scan angle of its setting only through the
// root it places: the roots found once serve every scan angle, and two settings that place the
// same root give the same position and angle to the bit.
TEST_F(Geo, PlacedRootsCarryAPredictionToOtherScanAngles) {
    const double ort[9] = {0.11, 0.01, -0.02, 0.005, 0.085, 0.01, 0.0, -0.012, 0.07};
    const double det[6] = {1.2, -0.7, 3, 0.3, -0.2, 0.4};
    const double zer[4] = {0.1, -0.3, 0.2, 0.05};
    const double tr[3] = {0.4, -0.2, 0.3};
    const Orientation ori = plainOrientation(ort, 950, 0.71073, det, zer, tr);
    // The scan angles include two close neighbours, 9.75 and 10.25, which will often place the
    // same root, and 541, which lies more than a full turn away.
    const double scans[] = {-170.0, -31.5, 0.0, 9.75, 10.25, 95.0, 200.0, 541.0};
    int same = 0, checked = 0;
    for (double tau : {0.0, 2.5}) {
        sangSetTau(tau);
        for (bool phiscan : {false, true}) {
            for (int h = -4; h <= 4; ++h)
                for (int k = -4; k <= 4; k += 2)
                    for (int l = -3; l <= 3; l += 3) {
                        const double hk[3] = {double(h), double(k), double(l)};
                        xrayc::DVector v(3, 0, 0.0, 0.0, 0.0);
                        for (int i = 0; i < 3; ++i)
                            for (int j = 0; j < 3; ++j) v.az(i) += ort[i + 3 * j] * hk[j];
                        const double wave = ori.wave();
                        GeoRoots roots;
                        // The roots are found once, at omega 35 and phi -60, and are then used for
                        // settings whose scan angle differs from these.
                        geoVRoots(v.data(), ori, &wave, 1, angles(18, 35, -60, 44, phiscan),
                                  &roots);
                        bool first = true;
                        double placed0 = 0;
                        CoordXYGeo xy0;
                        float rot0 = 0;
                        for (double scan : scans) {
                            SangAngles sa = angles(18, 35, -60, 44, phiscan);
                            (phiscan ? sa.m_phi : sa.m_omega) = scan;
                            CoordXYGeo xy;
                            float r1 = 0;
                            const int st = geoVToXY(v, ori, 0.0f, sa, &xy, &r1, nullptr);
                            EXPECT_EQ(st, roots.status) << h << k << l;
                            // Picks the root for this setting without solving again. Its value
                            // lacks the zero of the scan axis, which is added below before the sum
                            // is narrowed to float, as the prediction's angle is a float.
                            const double placed = geoPlacedRoot(roots, ori, sa);
                            const double zero = phiscan ? zer[2] : zer[1];
                            if (st != 1) {
                                EXPECT_EQ(r1, static_cast<float>(placed + zero)) << h << k << l;
                            }
                            ++checked;
                            // Exact equality is intended: the same root a full turn away is a
                            // different scan angle and starts a new reference.
                            if (!first && placed == placed0) {
                                ++same;
                                EXPECT_EQ(xy.m_x, xy0.m_x) << h << k << l << " at " << scan;
                                EXPECT_EQ(xy.m_y, xy0.m_y) << h << k << l << " at " << scan;
                                EXPECT_EQ(r1, rot0) << h << k << l << " at " << scan;
                            }
                            first = false;
                            placed0 = placed;
                            xy0 = xy;
                            rot0 = r1;
                        }
                    }
        }
    }
    // All 135 index triples are tried at 8 scan angles for 4 combinations of tilt and axis, 4320
    // checks. The second limit makes sure that the bit comparison was reached often enough.
    EXPECT_GT(checked, 1000);
    EXPECT_GT(same, 300);
}

// ============================================================ corrections

class GeoLp : public Geo {
  protected:
    void SetUp() override {
        // The base version must still run, as it clears the tilt that these tests set.
        Geo::SetUp();
        xrayc::frmSetFrameSize(1024, 1024);  // 2 pixels per reduced pixel
    }
    // A detector description whose optional factors are neutral: no monochromator effect, no face
    // plate, full phosphor efficiency and no air absorption. A test switches on just the factor it
    // examines.
    static PhysChar ccd(float cos2tM = 1.0f, float roll = 0.0f) {
        PhysChar p(xrayc::FRM_TRELMCCD);
        p.m_fCos2tM = cos2tM;
        p.m_fMonRoll = roll;
        p.m_fFaceTrn = 0;
        p.m_fPhosphorEfficiency = 1.0f;
        p.m_fAirMu = 0;
        return p;
    }
    // The scan axis handed to the correction functions, along z.
    xrayc::FVector axis_{3, 0, 0.0f, 0.0f, 1.0f};
};

TEST_F(GeoLp, PolarisationWithAndWithoutMonochromator) {
    const Orientation ori = plainOrientation();
    struct Case {
        double tth, tau;
        float cos2tM, roll;
        double wantP;
    };
    // Without a monochromator the value is (1 + cos^2(2-theta)) / 2, so 0.5 at 90 degrees. With
    // 0.9775 the two directions get the shares 1 / 1.9775 = 0.50569 and 0.9775 / 1.9775 = 0.49431,
    // which a roll of 90 exchanges.
    const Case kCases[] = {
        {0, 0, 1.0f, 0, 1.0},          // along the beam
        {90, 0, 1.0f, 0, 0.5},         // horizontal at 2-theta 90
        {0, -90, 1.0f, 0, 0.5},        // vertical
        {90, 0, 0.9775f, 0, 0.50569},  // monochromator, parallel mode
        {0, -90, 0.9775f, 0, 0.49431},
        {90, 0, 0.9775f, 90, 0.49431},  // perpendicular mode swaps them
        {0, 90, 0.9775f, 90, 0.50569},
    };
    for (const Case& c : kCases) {
        sangSetTau(c.tau);
        LpCor lp{};
        EXPECT_EQ(geoXYToLp(CoordXYGeo(0.0f, 0.0f), ori, angles(c.tth, 0, 0, 0), axis_,
                            ccd(c.cos2tM, c.roll), 1024, 1024, &lp, nullptr, nullptr),
                  0);
        // fPolariz is a factor to multiply an intensity by, so its reciprocal is compared with the
        // polarisation itself.
        EXPECT_NEAR(1 / lp.fPolariz, c.wantP, 5e-6) << c.tth << " " << c.tau << " " << c.roll;
    }
}

TEST_F(GeoLp, LorentzTermFromTheRayOrFromTheIndices) {
    const Orientation ori = plainOrientation();
    float fl = -1;
    // r = (0.6, 0.8, 0) against the axis (0, 0, 1)
    const float swing = static_cast<float>(std::acos(0.6) / kRad);
    EXPECT_EQ(geoXYToLorentz(CoordXYGeo(0.0f, 0.0f), ori, angles(swing, 0, 0, 0), axis_, ccd(), 0,
                             0, &fl),
              0);
    EXPECT_NEAR(fl, 0.8, 1e-6);
    // r = (0.8, 0, 0.6): in the plane of beam and axis
    sangSetTau(-std::asin(0.6) / kRad);
    EXPECT_EQ(
        geoXYToLorentz(CoordXYGeo(0.0f, 0.0f), ori, angles(0, 0, 0, 0), axis_, ccd(), 0, 0, &fl),
        0);
    EXPECT_NEAR(fl, 0, 1e-6);
    sangSetTau(0);

    // at a predicted position the indices give the same term as the position
    const double ort[9] = {0.11, 0.01, -0.02, 0.005, 0.085, 0.01, 0.0, -0.012, 0.07};
    const Orientation o2 = plainOrientation(ort, 1000, 0.71073);
    const int h = 2, k = -3, l = 1;
    const xrayc::DVector v =
        vec({ort[0] * h + ort[3] * k + ort[6] * l, ort[1] * h + ort[4] * k + ort[7] * l,
             ort[2] * h + ort[5] * k + ort[8] * l});
    CoordXYGeo xy(0.0f, 0.0f);
    float r1;
    // ASSERT is used because the comparison below means nothing without a real predicted position.
    ASSERT_EQ(geoVToXY(v, o2, 0.0f, angles(10, 0, 0, 0), &xy, &r1, nullptr), 0);
    ASSERT_NE(xy.m_x, -9999.0f);
    // The predicted omega goes into the setting, so that the reflection is in diffracting position
    // when its corrections are computed.
    const SangAngles at = angles(10, r1, 0, 0);
    LpCor byPos{}, byHkl{}, partial{};
    geoXYToLp(xy, o2, at, axis_, ccd(), 1024, 1024, &byPos, nullptr, nullptr);
    geoXYToLp(xy, o2, at, axis_, ccd(), 1024, 1024, &byHkl, nullptr, nullptr, h, k, l);
    // With -9999 for one index the set counts as not given, and the term comes from the position,
    // hence the exact equality below.
    geoXYToLp(xy, o2, at, axis_, ccd(), 1024, 1024, &partial, nullptr, nullptr, -9999, k, l);
    // Excludes the case in which both ways agree only because the term is zero.
    EXPECT_GT(byPos.fLorentz, 0.01f);
    EXPECT_NEAR(byHkl.fLorentz, byPos.fLorentz, 2e-5);
    EXPECT_EQ(partial.fLorentz, byPos.fLorentz);
}

TEST_F(GeoLp, AirAbsorptionUsesCentimetres) {
    const Orientation ori = plainOrientation();
    PhysChar p = ccd();
    p.m_fAirMu = 0.0012f;  // per cm
    // Pixels per centimetre, narrowed to float so that the expected value carries the same
    // rounding as a single-precision one. g is the gap between face and detector in pixels.
    const double upix = static_cast<float>(xrayc::frmReducedToPix(p.m_fPixPerCm));
    const double g = upix * p.m_fCmToGrid;
    LpCor lp{};
    EXPECT_EQ(geoXYToLp(CoordXYGeo(0.0f, 0.0f), ori, angles(0, 0, 0, 0), axis_, p, 1024, 1024, &lp,
                        nullptr, nullptr),
              0);
    // the path from the crystal to the flat face, in cm
    EXPECT_NEAR(lp.fAirAbs, std::exp((1000 - g) / upix * 0.0012), 1e-6);
    // Guards the units: 1.01 corresponds to a path of about 8.3 cm, whereas a path left in pixels
    // would give a far larger exponent.
    EXPECT_LT(lp.fAirAbs, 1.01f);
    // off the beam the path grows with 1 / cos
    LpCor off{};
    geoXYToLp(CoordXYGeo(600.0f, 0.0f), ori, angles(0, 0, 0, 0), axis_, p, 1024, 1024, &off,
              nullptr, nullptr);
    // The ray to x = 600 is 1166.19 pixels long, so the path through the air grows by the factor
    // 1.16619.
    const double L = std::sqrt(1000.0 * 1000 + 600 * 600);
    EXPECT_NEAR(off.fAirAbs, std::exp((1000 - g) * L / 1000 / upix * 0.0012), 1e-6);
}

TEST_F(GeoLp, FacePlateAndPhosphorFactors) {
    const Orientation ori = plainOrientation();
    const CoordXYGeo xy(600.0f, -300.0f);
    // Cosine between the ray and the detector normal: 1 / sqrt(1.45) = 0.830455, so layers are
    // crossed over 1.204 times their thickness.
    const double ci = 1000 / std::sqrt(1000.0 * 1000 + 600 * 600 + 300 * 300);
    struct Case {
        xrayc::FrmDetType type;
        float trn, eff;
        double wantFace, wantEff;
    };
    // A transmission of 0 or below switches the face factor off; 0.9775 gives 0.9775^(-1.204) =
    // 1.0278. Efficiency 0.92 gives 0.92 / (1 - 0.08^1.204) = 0.966. An efficiency of 0 gives the
    // cosine itself, the limit of that formula for a very thin layer. The last type ignores its
    // efficiency of 0.5.
    const Case kCases[] = {
        {xrayc::FRM_TRELMCCD, 0.0f, 1.0f, 1, 1},
        {xrayc::FRM_TRELMCCD, -1.0f, 1.0f, 1, 1},
        {xrayc::FRM_TRELMCCD, 0.9775f, 1.0f, std::pow(0.9775, -1 / ci), 1},
        {xrayc::FRM_LYNECCD, 0.0f, 0.92f, 1, 0.92 / (1 - std::pow(0.08, 1 / ci))},
        {xrayc::FRM_LYNECCD, 0.0f, 0.0f, 1, ci},
        {xrayc::FRM_MIRAL, 0.0f, 0.5f, 1, 1},
    };
    for (const Case& c : kCases) {
        PhysChar p(c.type);
        p.m_fFaceTrn = c.trn;
        p.m_fPhosphorEfficiency = c.eff;
        p.m_fAirMu = 0;
        p.m_fCos2tM = 1;
        LpCor lp{};
        EXPECT_EQ(
            geoXYToLp(xy, ori, angles(0, 0, 0, 0), axis_, p, 1024, 1024, &lp, nullptr, nullptr), 0);
        EXPECT_NEAR(lp.fFaceAbs, c.wantFace, 1e-6) << c.type << " " << c.trn;
        EXPECT_NEAR(lp.fEfficiency, c.wantEff, 1e-6) << c.type << " " << c.eff;
        // The combined factor is the product of the five parts, compared with a relative tolerance
        // because each part was rounded to float.
        EXPECT_NEAR(lp.fLpAF, lp.fPolariz * lp.fLorentz * lp.fAirAbs * lp.fFaceAbs * lp.fEfficiency,
                    1e-6 * lp.fLpAF);
        EXPECT_EQ(lp.fVarLpAF, 0);
    }
}

// At the beam centre the ray runs along the untilted axis; a face tilted by pitch and yaw
// (roll turns within the face) is met at cos(pitch) cos(yaw), and the air path ends on the face
// plane g in front of the detector: dd - g / (cos(pitch) cos(yaw)).
TEST_F(GeoLp, TiltedFlatFaceLengthensTheAirPathAndTheFacePlatePath) {
    struct Case {
        double pitch, roll, yaw;
    };
    // The third case has roll alone and must match the untilted face. In the fourth, pitch 3 and
    // yaw 4 give a cosine of 0.9962 whatever the roll.
    const Case kCases[] = {{0, 0, 0}, {5, 0, 0}, {0, 7, 0}, {3, 20, 4}, {-6, -15, -2}};
    PhysChar p = ccd();
    p.m_fAirMu = 0.0012f;
    p.m_fFaceTrn = 0.9775f;
    const double upix = static_cast<float>(xrayc::frmReducedToPix(p.m_fPixPerCm));
    const double g = upix * p.m_fCmToGrid;
    for (const Case& c : kCases) {
        const double det[6] = {0, 0, 0, c.pitch, c.roll, c.yaw};
        const Orientation ori = plainOrientation(kIdentity, 1000, 0.71073, det);
        // The same cosine divides the gap in the air path and the exponent of the face plate, so
        // one tilt tests both factors.
        const double ci = std::cos(c.pitch * kRad) * std::cos(c.yaw * kRad);
        LpCor lp{};
        EXPECT_EQ(geoXYToLp(CoordXYGeo(0.0f, 0.0f), ori, angles(0, 0, 0, 0), axis_, p, 1024, 1024,
                            &lp, nullptr, nullptr),
                  0);
        EXPECT_NEAR(lp.fAirAbs, std::exp((1000 - g / ci) / upix * 0.0012), 1e-6) << c.pitch;
        EXPECT_NEAR(lp.fFaceAbs, std::pow(0.9775, -1 / ci), 1e-6) << c.pitch << " " << c.yaw;
    }
}

TEST_F(GeoLp, MultiwireSphericalFace) {
    const double beam[2] = {511.5, 511.5};  // the frame's centre: the sphere on the normal
    const Orientation ori(kIdentity, 1000, 1.5418, 1.5406, 1.5444, 2, beam, kZero6, kZero4, kZero3);
    PhysChar p(xrayc::FRM_MULTIWIRE);
    p.m_fAirMu = 0.01f;
    LpCor lp{};
    EXPECT_EQ(geoXYToLp(CoordXYGeo(0.0f, 0.0f), ori, angles(0, 0, 0, 0), axis_, p, 1024, 1024, &lp,
                        nullptr, nullptr),
              0);
    const double upix = static_cast<float>(xrayc::frmReducedToPix(p.m_fPixPerCm));
    // along the normal the face lies g in front of the detector and is crossed at right angles
    EXPECT_NEAR(lp.fAirAbs, std::exp((1000 - upix * p.m_fCmToGrid) / upix * 0.01), 1e-5);
    // The face plate passes 0.8 at right angles, so the factor is 1.25, and the phosphor factor of
    // this detector stays 1.
    EXPECT_NEAR(lp.fFaceAbs, 1 / 0.8, 1e-6);
    EXPECT_EQ(lp.fEfficiency, 1.0f);

    // a face sphere moved far aside: the ray passes beside it, approximate factors, no throw
    const double farBeam[2] = {5e6, 511.5};
    const Orientation aside(kIdentity, 1000, 1.5418, 1.5406, 1.5444, 2, farBeam, kZero6, kZero4,
                            kZero3);
    LpCor approx{};
    int st = 0;
    EXPECT_NO_THROW(st = geoXYToLp(CoordXYGeo(0.0f, 0.0f), aside, angles(0, 0, 0, 0), axis_, p,
                                   1024, 1024, &approx, nullptr, nullptr));
    // The status -2 reports that the ray misses the sphere, but the factors are still filled in,
    // so a caller can go on with approximate values.
    EXPECT_EQ(st, -2);
    EXPECT_NEAR(approx.fAirAbs, lp.fAirAbs,
                1e-5);  // the default path is the same here
    EXPECT_NEAR(approx.fFaceAbs, 1 / 0.8, 1e-6);
}

TEST_F(GeoLp, CrystalInsideTheFacePlateGetsNoFactors) {
    PhysChar p = ccd();
    const double upix = static_cast<float>(xrayc::frmReducedToPix(p.m_fPixPerCm));
    // Half the gap as crystal distance puts the crystal behind the face, where no positive air
    // path exists.
    const Orientation close = plainOrientation(kIdentity, upix * p.m_fCmToGrid * 0.5);
    LpCor lp{};
    // The odd starting values show what the refusal writes: the Lorentz term and both cosine
    // vectors become 0, while the polarisation keeps its 3.
    lp.fPolariz = 3;
    xrayc::FVector ci(3, 0, 5.0f, 5.0f, 5.0f), cd(3, 0, 5.0f, 5.0f, 5.0f);
    EXPECT_EQ(geoXYToLp(CoordXYGeo(10.0f, 10.0f), close, angles(0, 0, 0, 0), axis_, p, 1024, 1024,
                        &lp, &ci, &cd),
              -3);
    EXPECT_EQ(lp.fLorentz, 0);
    EXPECT_EQ(lp.fPolariz, 3);  // left as it was
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ci.az(i), 0);
        EXPECT_EQ(cd.az(i), 0);
    }
    float fl = 9;
    EXPECT_EQ(
        geoXYToLorentz(CoordXYGeo(10.0f, 10.0f), close, angles(0, 0, 0, 0), axis_, p, 0, 0, &fl),
        -3);
    EXPECT_EQ(fl, 0);
}

TEST_F(GeoLp, DirectionCosinesAgreeWithTheIndices) {
    const Orientation unit = plainOrientation();
    LpCor lp{};
    xrayc::FVector ci(3, 0), cd(3, 0);
    geoXYToLp(CoordXYGeo(0.0f, 0.0f), unit, angles(0, 0, 0, 0), axis_, ccd(), 1024, 1024, &lp, &ci,
              &cd);
    // The incident cosine is -1 along the first axis although the beam runs along plus x: the
    // vector points from the crystal back to the source.
    EXPECT_NEAR(ci.az(0), -1, 1e-7);
    EXPECT_NEAR(ci.az(1), 0, 1e-7);
    EXPECT_NEAR(ci.az(2), 0, 1e-7);

    // for a reflection at its predicted position the cosines satisfy the metric check
    xrayc::DMatrix ort(3, 3, 0, 0);
    geoABuild(vec({7.3, 9.1, 11.7, 81, 97, 104}), 20, -35, 50, &ort);
    const Orientation o(ort.data(), 1000, 0.71073, 0.7093, 0.71359, 2, kBeam, kZero6, kZero4,
                        kZero3);
    int checked = 0;
    for (int h = -3; h <= 3; ++h)
        for (int k = -3; k <= 3; ++k) {
            // l is fixed at 2 while h and k run from -3 to 3, giving 49 candidates; those without
            // a position are skipped, and the count after the loops demands more than 10.
            const int l = 2;
            const xrayc::DVector v = vec({ort.az(0, 0) * h + ort.az(0, 1) * k + ort.az(0, 2) * l,
                                          ort.az(1, 0) * h + ort.az(1, 1) * k + ort.az(1, 2) * l,
                                          ort.az(2, 0) * h + ort.az(2, 1) * k + ort.az(2, 2) * l});
            CoordXYGeo xy(0.0f, 0.0f);
            float r1;
            if (geoVToXY(v, o, 0.0f, angles(15, 0, 0, 0), &xy, &r1, nullptr) != 0 ||
                xy.m_x == -9999.0f)
                continue;
            // The corrections are taken at the predicted omega; at another angle the cosines would
            // not belong to the reflection and the metric check would fail.
            geoXYToLp(xy, o, angles(15, r1, 0, 0), axis_, ccd(), 1024, 1024, &lp, &ci, &cd);
            const xrayc::DVector dci = vec({ci.az(0), ci.az(1), ci.az(2)}),
                                 dcd = vec({cd.az(0), cd.az(1), cd.az(2)});
            // The cosines were returned as floats, which sets the size of the tolerance.
            EXPECT_LT(geoDCosCheck(vec({double(h), double(k), double(l)}), 0.71073, ort, dci, dcd),
                      2e-6)
                << h << k << l;
            ++checked;
        }
    EXPECT_GT(checked, 10);
}

// Many pool threads, the frame-reading worker included, predicting at once.
struct PoolJob {
    const Orientation* ori = nullptr;
    double tth = 0;
    // Counted by the one thread that owns the job and read only after the wait, so it needs no
    // lock.
    int bad = 0;
};

void poolJob(void* p) {
    auto* job = static_cast<PoolJob*>(p);
    // Omega moves by 0.001 at each pass, so the setting changes from call to call while the spot
    // stays the same.
    for (int n = 0; n < 3000; ++n) {
        const double v[3] = {-0.0328609, -0.1361920, 0.0699146};
        const SangAngles sa = angles(job->tth, n * 0.001, 0, 0);
        const SangAngles sz = angles(0, 0, 0, 0);
        double x, y, r1, r2;
        geoVToXY(v, 0.71073, sa, 1000, kZero6, sz, kZero3, &x, &y, &r1, &r2);
        double vb[3];
        // Converts the prediction back at the predicted omega. Another thread's 2-theta mixed into
        // kept state would spoil this round trip.
        geoXYToV(x, y, 0.71073, angles(job->tth, r1, 0, 0), 1000, kZero6, sz, kZero3, vb);
        for (int i = 0; i < 3; ++i)
            if (std::fabs(vb[i] - v[i]) > 1e-10) ++job->bad;
    }
}

TEST_F(Geo, PredictionRunsOnEveryPoolThreadAtOnce) {
    constexpr int kWorkers = 6;
    // Stops the test here if the pool cannot be made, since the tasks below need its workers.
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(kWorkers, false, false));
    const Orientation ori = plainOrientation();
    std::vector<PoolJob> jobs(kWorkers + 1);
    // Each job gets its own 2-theta, 0, 3 and so on up to 18, so that no two threads work with the
    // same detector position.
    for (int j = 0; j <= kWorkers; ++j) jobs[j] = PoolJob{&ori, 3.0 * j, 0};
    // Job 0 is left for the calling thread, so job j goes to worker j - 1 and seven threads
    // predict together.
    for (int j = 1; j <= kWorkers; ++j) xrayc::thrRunTaskInPool(j - 1, poolJob, &jobs[j]);
    poolJob(&jobs[0]);
    // The wait must come before the jobs are read or destroyed, because the workers write through
    // pointers into the vector.
    xrayc::thrWaitForTasksInPool(0, kWorkers);
    xrayc::thrTerminateGlobalThreadPool();
    for (int j = 0; j <= kWorkers; ++j) EXPECT_EQ(jobs[j].bad, 0) << "thread " << j;
}

}  // namespace
