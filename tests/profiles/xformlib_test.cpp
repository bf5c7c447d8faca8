/*
 * Exercises the per-spot transforms that carry pixel and scan offsets into profile grid steps and
 * index offsets, comparing them with geometry worked out separately. A spot starts as a raw
 * position and scan angle; make() turns it into the vector that diffracts there, transformOf()
 * feeds it to the module, and the tests check the matrices, sizes, rates and listings that result.
 * Several inputs are process-wide: tau, the box factor and its source, the nominal transforms and
 * the nominal crossing rate. The fixture therefore puts them into a known state around each test,
 * and the rate may only be changed from the main thread. The last test runs the same computation
 * on a thread pool and compares it with a serial run.
 */
#include "profiles/xformlib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/ints_lib.h"
#include "geometry/geo_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/thr_lib.h"

namespace {

constexpr double kRad = 3.14159265358979323846 / 180.0;

const double kOrt[9] = {0.11, 0.01, -0.02, 0.005, 0.085, 0.01, 0.0, -0.012, 0.07};
const double kBeam[2] = {512, 512};
const double kTilt[6] = {1.2, -0.7, 3, 0.3, -0.2, 0.4};
const double kFlat[6] = {0, 0, 0, 0, 0, 0};
// The order is 2theta, omega, phi, chi, in degrees, as make() and scanAt() index it. The values
// are non-zero so that a forgotten or swapped correction shows up.
const double kZeros[4] = {0.1, -0.3, 0.2, 0.05};
const double kTrans[3] = {0.4, -0.2, 0.3};
const double kNoTrans[3] = {0, 0, 0};

Orientation tilted() {
    return Orientation(kOrt, 1000, 0.71073, 0.7093, 0.71359, 2, kBeam, kTilt, kZeros, kTrans);
}
// Without detector tilt and crystal translation, where a test needs plain rays.
Orientation flat() {
    return Orientation(kOrt, 1000, 0.71073, 0.7093, 0.71359, 2, kBeam, kFlat, kZeros, kNoTrans);
}

SangAngles angles(double tth, double omega, double phi, double chi, bool phiscan) {
    return SangAngles{tth, omega, phi, chi, phiscan, {0, 0, 0, 0}};
}

// A spot that diffracts exactly into raw position (x, y) at scan angle rot1.
struct Spot {
    float x, y;
    // swing becomes the 2theta setting. rot1 takes the place of phi when phiscan is set and of
    // omega otherwise.
    double swing, rot1;
    bool phiscan;
};

// The inputs computeProfileTransform() needs for one spot. sa keeps the fixed setting, with an
// unrelated value on the scanned axis, while rot1 carries the scan angle separately.
struct Made {
    xrayc::DVector V{3, 0};
    CoordXYRaw raw;
    SangAngles sa{};
    double rot1 = 0;
};

// Works backwards from position to vector, using the orientation's own zeros, detector parameters
// and translation. A transform must be computed with the same orientation, or V no longer
// diffracts at raw.
Made make(const Spot& s, const Orientation& ori) {
    Made m;
    m.raw = CoordXYRaw(s.x, s.y);
    m.sa = angles(s.swing, 17, -33, 41, s.phiscan);
    m.rot1 = s.rot1;
    // Only this copy receives rot1. m.sa keeps omega 17 or phi -33 on the scanned axis, so code
    // that reads the scan angle from sa instead of rot1 gives a visibly wrong answer.
    SangAngles at = m.sa;
    (s.phiscan ? at.m_phi : at.m_omega) = s.rot1;
    const CoordXYGeo g(m.raw);
    const double* z = ori.czeros();
    geoXYToV(g.m_x, g.m_y, ori.wave(), at, ori.dpix(), ori.cdetpar(),
             angles(z[0], z[1], z[2], z[3], s.phiscan), ori.cxtltrans(), m.V.data());
    return m;
}

// (lambda sin(theta) / lambda)^2 = sin^2(theta): above 0.25 beyond 60 degrees.
double lambda2stl2(const xrayc::DVector& V, const Orientation& ori) {
    const double v2 = V.az(0) * V.az(0) + V.az(1) * V.az(1) + V.az(2) * V.az(2);
    return ori.wave() * ori.wave() * v2 / 4;
}

const xrayc::FVector kNoSplit(3, 0, 0.0f, 0.0f, 0.0f);

// Each call fills a new Xforms, so nothing left from one spot can help another to pass.
Xforms transformOf(const Made& m, const Orientation& ori, const xrayc::FVector& dl = kNoSplit,
                   const XformSpotParam& xs = XformSpotParam(), bool singlet = false) {
    Xforms x;
    x.computeProfileTransform(m.V, m.raw, m.rot1, m.sa, 0.5, xs, dl, ori, singlet);
    return x;
}

double unitBox(const double&) {
    return 1.0;
}
double zeroBox(const double&) {
    return 0.0;
}
// Holds the last argument the module handed to the box factor source. A square cannot be -1, so a
// comparison fails if recordingBox() was never called.
double lastStl2 = -1;
double recordingBox(const double& stl2) {
    lastStl2 = stl2;
    return 1.0;
}

// Low, middle and high angle; omega and phi scans.
const Spot kSpots[] = {
    {600, 450, 0, 12, false},
    {900, 200, 30, -40, true},
    {512, 512, 130, 75, false},
    {150, 800, -25, 3, false},
};

// Checks one product only: for square matrices a right inverse is also the left inverse.
void expectIdentity(const xrayc::DMatrix& a, const xrayc::DMatrix& b, const char* what) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += a.az(i, k) * b.az(k, j);
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12) << what << " " << i << j;
        }
}

// a = scale * b, bit for bit unless a relative tolerance is given.
void expectSameMatrix(const xrayc::DMatrix& a, const xrayc::DMatrix& b, double scale,
                      const char* what, double tol = 0) {
    for (int k = 0; k < 9; ++k) {
        // With a tolerance the allowed error is relative to each element, so an element that is
        // exactly zero in b must be exactly zero in a as well.
        if (tol == 0)
            EXPECT_EQ(a.az(k), scale * b.az(k)) << what << " " << k;
        else
            EXPECT_NEAR(a.az(k), scale * b.az(k), tol * std::fabs(scale * b.az(k))) << what << k;
    }
}

class Xf : public ::testing::Test {
  protected:
    // Uses the same frame centre, 512, as kBeam, so a spot at (512, 512) on the flat detector lies
    // exactly in the swing direction. unitBox leaves the profile coordinates unscaled.
    void SetUp() override {
        sangSetTau(0);
        coordSetLinear(true);
        coordSetFrameSize(1024, 1024);
        coordSetUnwarpedBeamCenter(512.0f, 512.0f);
        xformSetBoxFactorSource(unitBox);
    }
    // Undoes what single tests change and SetUp() does not touch: the box factor, the nominal
    // transforms and the nominal rate. Without this a later test would see rates and sizes
    // relative to some other test's spot.
    void TearDown() override {
        sangSetTau(0);
        intsSetBoxFactor(0, 1);
        xformNominalXforms() = Xforms();
        // The reset flag with both outputs null puts the nominal rate back to 1. The vector and
        // angles are mere placeholders here.
        xformXYZStretch(xrayc::DVector(3, 0), CoordXYRaw(), 0, angles(0, 0, 0, 0, false), 0,
                        XformSpotParam(), kNoSplit, flat(), true, nullptr, nullptr);
    }
};

// ============================================================ the transform of one spot

TEST_F(Xf, InversesAndCentralDifferences) {
    const Orientation ori = tilted();
    // The comparisons are run with tau at zero and away from zero, since tau is a global that the
    // angle code reads and not an argument of the transform.
    for (double tau : {0.0, 1.5}) {
        sangSetTau(tau);
        for (const Spot& s : kSpots) {
            const Made m = make(s, ori);
            const Xforms x = transformOf(m, ori);
            for (const Xform* t : {&x.m_singlet, &x.m_doublet}) {
                expectIdentity(t->m_xToP, t->m_pToX, "xToP pToX");
                expectIdentity(t->m_xToH, t->m_hToX, "xToH hToX");
            }
            // the spot's own position and scan angle are the profile origin
            xrayc::DVector p(3, 0), h(3, 0), p2(3, 0), h2(3, 0);
            x.xyzToPxyz(0, 0, 0, &p, &h, nullptr);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.az(i), 0, 1e-8) << s.swing;

            // index-space columns: +-2 px times 0.25, and +-0.5 degrees without factor
            const double steps[3][3] = {{2, 0, 0}, {0, 2, 0}, {0, 0, 0.5}};
            for (int c = 0; c < 3; ++c) {
                const double* d = steps[c];
                double zpath = 0;
                x.xyzToPxyz(d[0], d[1], d[2], &p, &h, &zpath);
                x.xyzToPxyz(-d[0], -d[1], -d[2], &p2, &h2, nullptr);
                // Going from -2 to +2 pixels spans 4 pixels, hence 1/4. Going from -0.5 to +0.5
                // spans one degree, hence 1. Both factors are powers of two, so scaling adds no
                // rounding and the columns can be compared exactly.
                const double f = c == 2 ? 1.0 : 0.25;
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(x.m_singlet.m_xToH.az(i, c), (h.az(i) - h2.az(i)) * f) << c << i;
                if (c == 2) {
                    // zpath belongs to the forward step of half a degree alone, so doubling it
                    // gives the value for a full degree.
                    EXPECT_EQ(x.m_pathlength, 2 * zpath);
                }
                // sin^2(theta) = 0.25 means theta = 30 and 2theta = 60 degrees. Above that the
                // scan column of xToP is reduced on purpose and no longer equals the plain
                // difference, while xToH is checked at every angle.
                if (lambda2stl2(m.V, ori) <= 0.25) {  // below 60 degrees: no damping
                    for (int i = 0; i < 3; ++i)
                        EXPECT_EQ(x.m_singlet.m_xToP.az(i, c), (p.az(i) - p2.az(i)) * f) << c;
                }
            }
            EXPECT_FALSE(x.m_bPreferSinglet);
        }
    }
}

TEST_F(Xf, LinearMapAgreesWithTheExactMapAndTheIndices) {
    const Orientation ori = tilted();
    for (const Spot& s : kSpots) {
        const Made m = make(s, ori);
        if (lambda2stl2(m.V, ori) > 0.25) continue;  // damped: not a plain linearisation
        const Xforms x = transformOf(m, ori);
        // binary fractions, so that the single-precision positions hold them exactly
        const double off[3] = {0.25, -0.125, 0.0625};
        xrayc::DVector p(3, 0), lin(3, 0), xyz(3, 0, off[0], off[1], off[2]);
        x.xyzToPxyz(off[0], off[1], off[2], &p, nullptr, nullptr);
        x.xyzToPxyzLinear(xyz, &lin);
        // The single-coordinate shortcuts must agree to the last bit with the full linear map, so
        // callers can mix them freely.
        EXPECT_EQ(x.xyzToPy(xyz), lin.az(1));
        EXPECT_EQ(x.xyzToPz(off[0], off[1], off[2]), lin.az(2));

        // index offsets against the indices of the shifted position found independently
        SangAngles at = m.sa, at0 = m.sa;
        (s.phiscan ? at.m_phi : at.m_omega) = m.rot1 + off[2];
        (s.phiscan ? at0.m_phi : at0.m_omega) = m.rot1;
        double hkl[3], hkl0[3];
        // Indices are found for the shifted and the unshifted position with the scanned angle set
        // explicitly in both. Their difference is what the linear index map should predict.
        geoXYToHKL(CoordXYGeo(CoordXYRaw(m.raw.m_x + off[0], m.raw.m_y + off[1])), ori, at, hkl);
        geoXYToHKL(CoordXYGeo(m.raw), ori, at0, hkl0);
        const double lh[3] = {x.xyzToH(xyz), x.xyzToK(xyz), x.xyzToL(xyz)};

        // what is left is second order: about offset / distance of the terms of each value
        const auto scale = [&](const xrayc::DMatrix& a, int i) {
            // Sums absolute terms instead of using the result itself. With terms 3 and -2.9 the
            // result is only 0.1, but the second-order error follows the size of the terms, 5.9,
            // so a tolerance based on 0.1 would be too tight.
            return std::fabs(a.az(i, 0) * off[0]) + std::fabs(a.az(i, 1) * off[1]) +
                   std::fabs(a.az(i, 2) * off[2]);
        };
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(p.az(i), lin.az(i), 2e-3 * scale(x.xToP(), i)) << s.swing << i;
            EXPECT_NEAR(lh[i], hkl[i] - hkl0[i], 2e-3 * scale(x.xToH(), i)) << s.swing << i;
        }
    }
}

// With the scan offset held at zero only the ray direction changes, so the length of the first two
// profile coordinates must be the angle between the two rays. The default grid has 9 steps per
// degree, which is why the length is divided by 9.
TEST_F(Xf, ProfileCoordinatesAreRayAnglesOverTheSpacing) {
    const Orientation ori = flat();
    for (const Spot& s : kSpots) {
        const Made m = make(s, ori);
        const Xforms x = transformOf(m, ori);
        // geoXYToR() gets no orientation here, so the 2theta zero has to be taken off by hand: a
        // swing of 30 becomes 29.9.
        const double swing = s.swing - kZeros[0];
        xrayc::DVector r0(3, 0), r1(3, 0), p(3, 0);
        double tth;
        geoXYToR(CoordXYGeo(m.raw), ori.dpix(), kFlat, kNoTrans, swing, &r0, &tth, nullptr);
        const double offsets[2][2] = {{3, 0}, {-1, 2.5}};
        for (const auto& d : offsets) {
            x.xyzToPxyz(d[0], d[1], 0, &p, nullptr, nullptr);
            geoXYToR(CoordXYGeo(CoordXYRaw(m.raw.m_x + d[0], m.raw.m_y + d[1])), ori.dpix(), kFlat,
                     kNoTrans, swing, &r1, nullptr, nullptr);
            double c = 0;
            for (int i = 0; i < 3; ++i) c += r0.az(i) * r1.az(i);
            // Rounding can push the cosine of two nearly parallel rays just above 1, where acos
            // returns NaN. The clamp turns that into an angle of zero.
            const double angle = std::acos(std::fmin(c, 1.0)) / kRad;
            EXPECT_NEAR(std::hypot(p.az(0), p.az(1)) / 9, angle, 2e-3 * angle) << s.swing;
        }
    }
}

// The scan geometry of a spot, found without the module: R V at scan angle rot, the scan
// axis u and the sense of the scan about it (phi turns the crystal the other way).
struct Scan {
    double rv[3], u[3], sense;
};

Scan scanAt(const Made& m, const Orientation& ori, double rot) {
    const double* z = ori.czeros();
    SangAngles at = m.sa;
    // Zeros are subtracted from all four settings, then the scanned one is replaced by rot less
    // its own zero, entry 2 for phi and entry 1 for omega. The value sa held on that axis drops
    // out.
    at.m_2theta -= z[0], at.m_omega -= z[1], at.m_phi -= z[2], at.m_chi -= z[3];
    (m.sa.m_bphiscan ? at.m_phi : at.m_omega) = rot - z[m.sa.m_bphiscan ? 2 : 1];
    xrayc::DMatrix R(3, 3, 0, 0);
    xrayc::DVector u(3, 0);
    sangUBuild(at, &R, false);
    sangComputeRotationAxis(at, &u);
    Scan s{{0, 0, 0}, {u.az(0), u.az(1), u.az(2)}, m.sa.m_bphiscan ? -1.0 : 1.0};
    // Adds into rv, which relies on the zeros given in the initializer above.
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) s.rv[i] += R.az(i, k) * m.V.az(k);
    return s;
}

double dot(const double* a, const double* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// c must not be the same array as a or b, because their elements are still read after c[0] has
// been written.
void cross(const double* a, const double* b, double* c) {
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}

TEST_F(Xf, PathLengthIsTheCrossingRateOfTheSpot) {
    const Orientation ori = tilted();
    sangSetTau(0.8);
    for (const Spot& s : kSpots) {
        const Made m = make(s, ori);
        const Xforms x = transformOf(m, ori);
        double dvdz = 0;
        // The value is an absolute rate only while the nominal rate is 1, the state TearDown()
        // leaves behind. The flag is false, but asking for dvdz means nothing is recorded.
        xformXYZStretch(m.V, m.raw, m.rot1, m.sa, 0.5, XformSpotParam(), kNoSplit, ori, false,
                        &dvdz, nullptr);

        const Scan sc = scanAt(m, ori, m.rot1);
        const double* v = sc.rv;
        // The diffracted beam is the incident beam, of length 1/lambda along x, plus the rotated
        // vector. At the diffracting position its length is again 1/lambda.
        const double refl[3] = {v[0] + 1 / ori.wave(), v[1], v[2]};
        const double vlen = std::sqrt(dot(v, v)), rlen = std::sqrt(dot(refl, refl));
        double w[3];
        cross(sc.u, v, w);
        // the rate: |s_hat . (u x R V)| / |V|
        const double rate = std::fabs(dot(refl, w)) / rlen / vlen;
        EXPECT_NEAR(dvdz, rate, 1e-4 * rate) << s.swing;

        // twice the half-degree step of the point along the diffracted beam, turned by
        // Rodrigues' formula about the scan axis
        const double t = sc.sense * 0.5 * kRad;
        double uxw[3];
        cross(sc.u, w, uxw);
        double e[3];
        // Rodrigues' formula for the displacement alone: sin(t) (u x v) + (1 - cos(t)) u x (u x
        // v). Leaving v itself out avoids subtracting two nearly equal vectors.
        for (int i = 0; i < 3; ++i) e[i] = w[i] * std::sin(t) + uxw[i] * (1 - std::cos(t));
        // The doubling turns half a degree into one degree, dividing by 1/lambda makes the
        // diffracted beam a unit vector, and kRad converts to a rate per radian. That makes it
        // comparable with the rate above.
        const double want = 2 * std::fabs(dot(refl, e)) / (vlen / ori.wave() * kRad);
        EXPECT_NEAR(x.m_pathlength, want, 1e-9 * want) << s.swing;
        // The half-degree step carries a second-order term that the true derivative lacks, so
        // these two agree only to about 2 percent, while the stepped value itself is matched to
        // 1e-9.
        EXPECT_NEAR(x.m_pathlength, rate, 2e-2 * rate) << s.swing;
    }
}

// Beyond 60 degrees the first two rows of the scan column shrink by 1 - 0.2 g, with g = 0.5 -
// cos(2theta) held between 0 and 1. A swing of 95 gives 2theta 94.9, cosine -0.085, g 0.585 and a
// factor of about 0.883. From 120 degrees on g stays at 1 and the factor at 0.8.
TEST_F(Xf, HighAngleDampingOfTheScanColumn) {
    const Orientation ori = flat();
    xformSetBoxFactorSource(recordingBox);
    struct Case {
        double swing;
        bool damped;
    };
    // -59 is a boundary case: the zero of 0.1 makes it 59.1 degrees, still just below the limit.
    // It also shows that the sign of the swing does not matter.
    const Case kCases[] = {{50, false}, {-59, false}, {95, true}, {130, true}, {170, true}};
    for (const auto& c : kCases) {
        const Made m = make(Spot{512, 512, c.swing, 20, false}, ori);
        const Xforms x = transformOf(m, ori);
        const double tth = std::fabs(c.swing - kZeros[0]);
        const double stl = std::sin(tth / 2 * kRad) / ori.wave();
        // The box factor source is called with (sin(theta)/lambda)^2, without the factor lambda^2
        // that lambda2stl2() includes.
        EXPECT_NEAR(lastStl2, stl * stl, 1e-12) << c.swing;

        xrayc::DVector p(3, 0), p2(3, 0);
        x.xyzToPxyz(0, 0, 0.5, &p, nullptr, nullptr);
        x.xyzToPxyz(0, 0, -0.5, &p2, nullptr, nullptr);
        const double g = std::fmin(std::fmax(0.5 - std::cos(tth * kRad), 0.0), 1.0);
        const double f = 1 - 0.2 * g;
        for (int i = 0; i < 3; ++i) {
            const double raw = p.az(i) - p2.az(i);
            // The third row keeps its full value, because damping it would change the profile's
            // extent along the scan.
            const double want = i < 2 ? raw * f : raw;
            if (!c.damped || i == 2)
                EXPECT_EQ(x.m_singlet.m_xToP.az(i, 2), raw) << c.swing << i;
            else
                EXPECT_NEAR(x.m_singlet.m_xToP.az(i, 2), want, 1e-12 * std::fabs(want));
        }
        if (c.swing >= 130) {
            EXPECT_NEAR(f, 0.8, 1e-15);
        }
    }
}

TEST_F(Xf, DoubletIsCompressedSoBothComponentsFitTheBox) {
    const Orientation ori = tilted();
    XformSpotParam xs;
    // Three different box sizes make a mix-up of rows visible, since each row is compressed by its
    // own size.
    xs.m_profsize.az(0) = 15, xs.m_profsize.az(1) = 11, xs.m_profsize.az(2) = 7;
    for (const Spot& s : kSpots) {
        const Made m = make(s, ori);
        // With the singlet flag set and no split, both transforms must be identical and xToP()
        // must hand out the singlet, which is checked by address.
        const Xforms same = transformOf(m, ori, kNoSplit, xs, true);
        EXPECT_TRUE(same.m_bPreferSinglet);
        expectSameMatrix(same.m_doublet.m_xToP, same.m_singlet.m_xToP, 1, "xToP");
        expectSameMatrix(same.m_doublet.m_pToX, same.m_singlet.m_pToX, 1, "pToX");
        expectSameMatrix(same.m_doublet.m_xToH, same.m_singlet.m_xToH, 1, "xToH");
        expectSameMatrix(same.m_doublet.m_hToX, same.m_singlet.m_hToX, 1, "hToX");
        EXPECT_EQ(&same.xToP(), &same.m_singlet.m_xToP);

        for (const float big : {1.0f, 30.0f}) {
            const xrayc::FVector dl(3, 0, 1.5f * big, -0.8f * big, 0.1f * big);
            const Xforms x = transformOf(m, ori, dl, xs);
            EXPECT_EQ(&x.xToP(), &x.m_doublet.m_xToP);
            double q[3], pd[3];
            for (int i = 0; i < 3; ++i) {
                q[i] = pd[i] = 0;
                for (int k = 0; k < 3; ++k) {
                    // The split measured in grid steps by the uncompressed singlet map; pd is the
                    // same split after compression.
                    q[i] += x.m_singlet.m_xToP.az(i, k) * dl.az(k);
                    pd[i] += x.m_doublet.m_xToP.az(i, k) * dl.az(k);
                }
                const double a = xs.m_profsize.az(i);
                // Shrinks each row by a / (a + 4/3 |q|). For a = 15 and |q| = 9 the factor is
                // 15/27 and the split falls from 9 to 5 steps. As |q| grows the split approaches
                // 3/4 a but never reaches it, which is the bound checked below.
                const double f = a / (a + 4.0 / 3.0 * std::fabs(q[i]));
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(x.m_doublet.m_xToP.az(i, k), x.m_singlet.m_xToP.az(i, k) * f,
                                1e-15 * std::fabs(x.m_singlet.m_xToP.az(i, k)));
                // the pair, centred on the box, stays inside it however far apart
                EXPECT_LT(std::fabs(pd[i]), 0.75 * a);
            }
            // Compression is a matter of fitting the box, so indices must not be affected, and
            // pToX has to be rebuilt from the compressed rows.
            expectSameMatrix(x.m_doublet.m_xToH, x.m_singlet.m_xToH, 1, "xToH");
            expectIdentity(x.m_doublet.m_xToP, x.m_doublet.m_pToX, "doublet");
        }
    }
}

TEST_F(Xf, BoxFactorScalesTheProfileMatrices) {
    const Orientation ori = tilted();
    const xrayc::FVector dl(3, 0, 2.0f, 1.0f, 0.3f);
    xformSetBoxFactorSource(intsGetBoxFactor);
    for (const Spot& s : kSpots) {
        const Made m = make(s, ori);
        intsSetBoxFactor(0, 1);
        const Xforms one = transformOf(m, ori, dl);
        // The reference run uses a constant source of 1, showing that a box factor of 1 leaves
        // every bit alone. The real source must be back in place before the next step and the next
        // spot.
        xformSetBoxFactorSource(unitBox);
        const Xforms ref = transformOf(m, ori, dl);
        xformSetBoxFactorSource(intsGetBoxFactor);
        intsSetBoxFactor(0, 8);  // a box twice as large: every profile coordinate halves
        const Xforms two = transformOf(m, ori, dl);
        for (auto t : {&Xforms::m_singlet, &Xforms::m_doublet}) {
            expectSameMatrix((one.*t).m_xToP, (ref.*t).m_xToP, 1, "factor 1");
            // The doublet has to halve along with the singlet. This holds only if its compression
            // is worked out from the split before the box factor is applied; otherwise a smaller
            // split would give a weaker compression.
            expectSameMatrix((two.*t).m_xToP, (one.*t).m_xToP, 0.5, "factor 2", 1e-14);
            expectSameMatrix((two.*t).m_xToH, (one.*t).m_xToH, 1, "indices");
            // The inverse grows by the factor the forward matrix lost. The small absolute term
            // covers elements that are only rounding noise around zero.
            for (int k = 0; k < 9; ++k)
                EXPECT_NEAR((two.*t).m_pToX.az(k), 2 * (one.*t).m_pToX.az(k),
                            1e-13 * std::fabs((one.*t).m_pToX.az(k)) + 1e-15);
        }
    }
}

TEST_F(Xf, SingularAndUnregisteredCasesRaise) {
    const Orientation ori = tilted();
    const Made m = make(kSpots[0], ori);
    Xforms x = transformOf(m, ori);
    const double before = x.m_singlet.m_pToX.az(0, 0);
    try {
        // The zero in the middle wipes out one row, so the determinant is zero and the inversion
        // has to raise.
        x.scaleProfile(xrayc::DVector(3, 0, 1.0, 0.0, 1.0));
        ADD_FAILURE() << "a zero row was inverted";
    } catch (const xrayc::XCErr& e) {
        EXPECT_NE(std::string(e.what()).find("Determinant of square matrix is zero"),
                  std::string::npos);
    }
    EXPECT_EQ(x.m_doublet.m_xToP.az(1, 1), 0.0);  // the forward change stays
    // After the failure the doublet's forward row is changed while the singlet's inverse still has
    // its old value. A caller that catches the error cannot treat the object as a consistent set
    // and should compute it afresh.
    EXPECT_EQ(x.m_singlet.m_pToX.az(0, 0), before);

    xformSetBoxFactorSource(zeroBox);
    Xforms y;
    EXPECT_THROW(y.computeProfileTransform(m.V, m.raw, m.rot1, m.sa, 0.5, XformSpotParam(),
                                           kNoSplit, ori, false),
                 xrayc::XCErr);

    xformSetBoxFactorSource(nullptr);
    Xforms z;
    try {
        z.computeProfileTransform(m.V, m.raw, m.rot1, m.sa, 0.5, XformSpotParam(), kNoSplit, ori,
                                  false);
        ADD_FAILURE() << "computed without a box factor";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.getFacility(), "XFORM");
        EXPECT_NE(std::string(e.what()).find("programming bug"), std::string::npos);
    }
    // rot1 is 12 here, so a zero shows that the missing source is noticed before anything is
    // stored in the object.
    EXPECT_EQ(z.m_rot, 0.0);  // nothing was changed
    EXPECT_EQ(z.m_v0.az(0), 0.0);
}

TEST_F(Xf, ScaleProfileScalesRowsOfBothTransforms) {
    const Orientation ori = tilted();
    const Made m = make(kSpots[1], ori);
    const Xforms a = transformOf(m, ori);
    Xforms b = a;
    // All factors are powers of two, so the products are exact and can be compared for equality.
    // The inverses are recomputed and only checked to rounding.
    b.scaleProfile(xrayc::DVector(3, 0, 2.0, 0.5, 4.0));
    const double f[3] = {2.0, 0.5, 4.0};
    for (auto t : {&Xforms::m_singlet, &Xforms::m_doublet}) {
        for (int i = 0; i < 3; ++i)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ((b.*t).m_xToP.az(i, c), (a.*t).m_xToP.az(i, c) * f[i]);
        expectIdentity((b.*t).m_xToP, (b.*t).m_pToX, "scaled");
    }
    // the copy is deep: the original is untouched
    EXPECT_EQ(a.m_singlet.m_xToP.az(0, 0) * 2, b.m_singlet.m_xToP.az(0, 0));
}

// ============================================================ sizes against the nominal spot

TEST_F(Xf, NominalSpotAndFactorsToIt) {
    const Orientation ori = tilted();
    const Made mn = make(kSpots[0], ori);
    Xforms nominal = transformOf(mn, ori);
    xformNominalXforms() = nominal;
    nominal.m_singlet.m_xToP.az(0, 0) = 99;  // the assignment copied, not shared
    EXPECT_NE(xformNominalXforms().m_singlet.m_xToP.az(0, 0), 99);

    const Xforms& nom = xformNominalXforms();
    // Measured against itself the nominal spot gives exactly 1 in each direction, not merely
    // something close to it.
    EXPECT_EQ(nom.zStretch(), 1.0);
    xrayc::DVector t(3, 0, 7.0, 7.0, 7.0);
    nom.xformXYZToNominal(&t);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.az(i), 1.0) << i;

    Xforms x = transformOf(make(kSpots[1], ori), ori);
    xrayc::DVector t3(3, 0), t2(2, 0, 5.0, 5.0), t1(1, 0, 5.0);
    x.xformXYZToNominal(&t3);
    // The length of the vector decides how many factors are written, so shorter vectors must get
    // the same leading values and no write past their end.
    x.xformXYZToNominal(&t2);
    x.xformXYZToNominal(&t1);
    EXPECT_EQ(t1.az(0), t3.az(0));
    EXPECT_EQ(t2.az(0), t3.az(0));
    EXPECT_EQ(t2.az(1), t3.az(1));
    // The third factor is the reciprocal of zStretch(): one takes the spot to the nominal, the
    // other takes the nominal to the spot.
    EXPECT_NEAR(t3.az(2) * x.zStretch(), 1.0, 1e-15);
    EXPECT_NEAR(x.zStretch(), std::fabs(nom.m_pathlength / x.m_pathlength), 0);
    double xc, yc, xe, ye, xen, yen;
    x.xyExtentPix(0, &xc, &yc, &xe, &ye);
    nom.xyExtentPix(0, &xc, &yc, &xen, &yen);
    // Both spots have the same default spot size, so the factor times this spot's extent must
    // return the nominal extent.
    EXPECT_NEAR(t3.az(0) * xe, xen, 1e-12 * xen);
    EXPECT_NEAR(t3.az(1) * ye, yen, 1e-12 * yen);

    // A zero path length would mean dividing by zero, so the stretch falls back to 1 and the third
    // factor with it.
    x.m_pathlength = 0;
    EXPECT_EQ(x.zStretch(), 1.0);
    x.xformXYZToNominal(&t3);
    EXPECT_EQ(t3.az(2), 1.0);
}

// Hand-made transforms whose extents follow from their meaning.
TEST_F(Xf, ExtentsAndBoundsOfHandMadeTransforms) {
    // Fills row by row: the sixth value, k = 5, goes to row 1, column 2.
    const auto set = [](xrayc::DMatrix& m, std::initializer_list<double> rows) {
        int k = 0;
        for (double v : rows) m.az(k / 3, k % 3) = v, ++k;
    };
    // Only the doublets are filled in by hand, since xToP() hands them out unless the singlet is
    // preferred. This is a reference, so the changes stay in the shared nominal until TearDown().
    Xforms& nom = xformNominalXforms();
    set(nom.m_doublet.m_xToP, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    nom.m_doublet.m_pToX = nom.m_doublet.m_xToP;

    struct Case {
        std::initializer_list<double> xToP;
        double sx, sy, wantX, wantY;
    };
    const Case kCases[] = {
        {{2, 0, 0, 0, 2, 0, 0, 0, 1}, 1, 1, 0.5, 0.5},   // twice as many grid steps per pixel
        {{0, 1, 0, -1, 0, 0, 0, 0, 1}, 2, 1, 1, 2},      // the spot's axes turned a quarter
        {{1, 0, 1, 0, 1, 0, 0, 0, 2}, 3, 1, 3, 1},       // scan coupling is left out
        {{0.5, 0, 0, 0, 0.25, 0, 0, 0, 1}, 1, 2, 2, 8},  // a larger spot
    };
    // The largest double below 9/7. Each extent carries this margin on top of the bare spot size.
    const double pad = std::nextafter(9.0 / 7.0, 0.0);
    // In the last case x has 0.5 steps per pixel and size 1, giving 1 / 0.5 = 2 pixels, and y has
    // 0.25 steps and size 2, giving 2 / 0.25 = 8. In the quarter turn the sizes 2 and 1 swap
    // places. Each result is then multiplied by the pad.
    for (const auto& c : kCases) {
        Xforms x;
        set(x.m_doublet.m_xToP, c.xToP);
        // updateInverses() needs an index matrix that can be inverted too, so the profile matrix
        // is reused for it.
        x.m_doublet.m_xToH = x.m_doublet.m_xToP;
        x.m_doublet.updateInverses();
        x.m_spot.m_spotsizePPD.az(0) = c.sx, x.m_spot.m_spotsizePPD.az(1) = c.sy;
        double xc, yc, xe, ye;
        x.xyExtentPix(0, &xc, &yc, &xe, &ye);
        EXPECT_NEAR(xe, c.wantX * pad, 1e-12);
        EXPECT_NEAR(ye, c.wantY * pad, 1e-12);
    }

    // px = x + z, pz = 2 z: the profile centre sits at x = -dz
    Xforms x;
    set(x.m_doublet.m_xToP, {1, 0, 1, 0, 1, 0, 0, 0, 2});
    x.m_doublet.m_xToH = x.m_doublet.m_xToP;
    x.m_doublet.updateInverses();
    double xc, yc, xe, ye;
    x.xyExtentPix(0.75, &xc, &yc, &xe, &ye);
    EXPECT_NEAR(xc, -0.75, 1e-15);
    EXPECT_NEAR(yc, 0, 1e-15);

    // half a pixel per grid step: one pixel spans two steps
    set(x.m_doublet.m_xToP, {2, 0, 0, 0, 4, 0, 0, 0, 10});
    x.m_doublet.updateInverses();
    xrayc::DVector ext(3, 0);
    x.xformProfileBounds(xrayc::DVector(3, 0, 1.0, 1.0, 1.0), &ext);
    EXPECT_NEAR(ext.az(0), 2, 1e-12);
    EXPECT_NEAR(ext.az(1), 4, 1e-12);
    EXPECT_NEAR(ext.az(2), 10, 1e-12);

    // along the scan: the nominal size times the stretch and the pad
    nom.m_pathlength = 3;
    x.m_pathlength = -1.5;
    x.m_spot.m_spotsizePPD.az(2) = 0.7;
    // The ratio 3 / -1.5 is taken without its sign, giving 2.
    EXPECT_EQ(x.zStretch(), 2.0);
    EXPECT_NEAR(x.zExtentDeg(), 2 * 0.7 * pad, 1e-15);
    // The extent is 2 * 0.7 = 1.4 degrees, or 4 frames of 0.35 before the pad. The sign of the
    // frame width does not count, and a width of zero gives one frame instead of a division by
    // zero.
    EXPECT_NEAR(x.zExtentFrames(-0.35), 4 * pad, 1e-14);
    EXPECT_EQ(x.zExtentFrames(0), 1.0);
}

// ============================================================ crossing rates

struct WorkerCall {
    const Made* m = nullptr;
    const Orientation* ori = nullptr;
    std::string resetErr, recordErr;
    double dvdz = -1;
};

// With both outputs null the call changes the nominal rate, resetting it when the flag is true and
// recording this spot's rate when it is false. Both attempts must be refused on a worker thread,
// so each message is kept separately. The final call only reads the rate.
void workerStretch(void* p) {
    auto* w = static_cast<WorkerCall*>(p);
    for (bool reset : {true, false}) {
        try {
            xformXYZStretch(w->m->V, w->m->raw, w->m->rot1, w->m->sa, 0.5, XformSpotParam(),
                            kNoSplit, *w->ori, reset, nullptr, nullptr);
        } catch (const xrayc::XCErr& e) {
            (reset ? w->resetErr : w->recordErr) = e.what();
        }
    }
    xformXYZStretch(w->m->V, w->m->raw, w->m->rot1, w->m->sa, 0.5, XformSpotParam(), kNoSplit,
                    *w->ori, false, &w->dvdz, nullptr);
}

TEST_F(Xf, StretchIsRelativeToTheNominalRateSetOnTheMainThread) {
    const Orientation ori = tilted();
    const Made a = make(kSpots[0], ori), b = make(kSpots[2], ori);
    // The reset flag is true here yet resets nothing, because a request for dvdz turns the call
    // into a plain query. The later checks depend on this: calling rate(a) must not disturb
    // rate(b).
    const auto rate = [&](const Made& m) {
        double d = 0;
        xformXYZStretch(m.V, m.raw, m.rot1, m.sa, 0.5, XformSpotParam(), kNoSplit, ori, true, &d,
                        nullptr);
        return d;
    };
    const double ra = rate(a), rb = rate(b);  // nominal rate 1: absolute rates
    EXPECT_GT(ra, 0.01);

    xformXYZStretch(a.V, a.raw, a.rot1, a.sa, 0.5, XformSpotParam(), kNoSplit, ori, false, nullptr,
                    nullptr);
    EXPECT_NEAR(rate(a), 1.0, 1e-15);
    EXPECT_NEAR(rate(b), rb / ra, 1e-15 * rb / ra);

    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(1, false, false));
    WorkerCall w{&b, &ori, "", "", -1};
    xrayc::thrRunTaskInPool(0, workerStretch, &w);
    // The worker writes into w on this stack frame, so its results may be read only after this
    // wait.
    xrayc::thrWaitForTasksInPool(0, 1);
    xrayc::thrTerminateGlobalThreadPool();
    for (const std::string* e : {&w.resetErr, &w.recordErr})
        EXPECT_NE(e->find("Attempt by multiple threads to change state variable (programming bug; "
                          "please run single-threaded)"),
                  std::string::npos);
    EXPECT_EQ(w.dvdz, rb / ra);        // reading the nominal rate is fine anywhere
    EXPECT_NEAR(rate(a), 1.0, 1e-15);  // and the worker changed nothing

    CoordXYRaw untouched(7.0f, 7.0f);
    // With dvdz null the flag does take effect and the nominal rate returns to 1. The pixel output
    // is not written in that case, so the 7s must survive.
    xformXYZStretch(a.V, a.raw, a.rot1, a.sa, 0.5, XformSpotParam(), kNoSplit, ori, true, nullptr,
                    &untouched);
    EXPECT_EQ(untouched.m_x, 7.0f);
    EXPECT_EQ(untouched.m_y, 7.0f);
    EXPECT_EQ(rate(b), rb);  // back to absolute rates
}

TEST_F(Xf, PixelMotionPerDegreeOfScan) {
    const Orientation ori = flat();
    const SangAngles zero = angles(0, 0, 0, 0, false);
    struct Case {
        double v[3];
        bool moves;
    };
    const Case kCases[] = {
        {{0.1, 0, 0}, false},      // not on the incident side of the sphere
        {{-1e-4, 0, 0.2}, false},  // along the scan axis: hardly crosses
    };
    for (const auto& c : kCases) {
        const xrayc::DVector V(3, 0, c.v[0], c.v[1], c.v[2]);
        double dvdz = -1;
        CoordXYRaw d(7.0f, 7.0f);
        const double noZeros[4] = {0, 0, 0, 0};
        // An orientation without angle zeros, so that the vectors listed above are not turned by
        // small corrections before they reach the special cases.
        const Orientation o(kOrt, 1000, 0.71073, 0.7093, 0.71359, 2, kBeam, kFlat, noZeros,
                            kNoTrans);
        xformXYZStretch(V, CoordXYRaw(512.0f, 512.0f), 0, zero, 0.5, XformSpotParam(), kNoSplit, o,
                        false, &dvdz, &d);
        // The 7s set beforehand prove that zero motion is actually written, not just left in
        // place.
        EXPECT_EQ(d.m_x, 0.0f);
        EXPECT_EQ(d.m_y, 0.0f);
    }

    // a spot well off the beam: the ray's motion on the sphere through the spot, per degree
    const Made m = make(Spot{880, 300, 0, 20, false}, ori);
    double dvdz = 0;
    CoordXYRaw d;
    xformXYZStretch(m.V, m.raw, m.rot1, m.sa, 0.5, XformSpotParam(), kNoSplit, ori, false, &dvdz,
                    &d);
    const Scan sc = scanAt(m, ori, m.rot1);
    const double s[3] = {sc.rv[0] + 1 / ori.wave(), sc.rv[1], sc.rv[2]};
    const double slen = std::sqrt(dot(s, s));
    double ds[3], w[3];
    cross(sc.u, sc.rv, w);
    // d(s_hat)/dt = (I - s_hat s_hat^T) (u x R V) / |s|, per degree
    const double along = dot(s, w) / slen;
    // Removing the part along s leaves only the change of direction, dividing by the length makes
    // it an angle, and sense and kRad turn it into radians per degree of scan.
    for (int i = 0; i < 3; ++i) ds[i] = (w[i] - along * s[i] / slen) / slen * sc.sense * kRad;
    SangAngles at = m.sa;
    at.m_2theta -= kZeros[0];
    xrayc::DMatrix S(3, 3, 0, 0);
    sangSBuild(at, &S);
    const CoordXYGeo g(m.raw);
    // The distance from crystal to spot, with 1000 being the detector distance given to flat(). An
    // angle times rho is a shift along the sphere through the spot, which differs from the slide
    // along the flat detector.
    const double rho = std::sqrt(1000.0 * 1000.0 + double(g.m_x) * g.m_x + double(g.m_y) * g.m_y);
    double a[3];  // in the detector arm's frame (d, -x, y); raw rows run downwards
    // Summing over the first index of S applies its transpose, which takes the motion from the
    // laboratory frame back into that of the swung arm.
    for (int j = 0; j < 3; ++j) a[j] = S.az(0, j) * ds[0] + S.az(1, j) * ds[1] + S.az(2, j) * ds[2];
    const double mx = -rho * a[1], my = -rho * a[2];
    // Makes sure the motion is large enough for the tolerance of 0.1 below to mean something.
    EXPECT_GT(std::hypot(mx, my), 1);
    // the module differences single-precision positions 0.001 degrees apart
    EXPECT_NEAR(d.m_x, mx, 0.1);
    // Near 880 neighbouring single-precision values are about 0.00006 apart. Divided by a step of
    // 0.001 degrees this is already 0.06 pixels per degree, so a tighter tolerance than 0.1 would
    // test rounding only.
    EXPECT_NEAR(d.m_y, my, 0.1);
}

// ============================================================ listings

std::vector<std::string> gLines;
// Lines pile up in a global, so a test has to clear gLines before each listing it wants to look
// at.
int collect(const std::string& line) {
    gLines.push_back(line);
    return 0;
}

TEST_F(Xf, SpotParameterListing) {
    gLines.clear();
    // Pins the default values as well as the layout. The box of 9 steps with a spacing of 1/9 is
    // the grid the ray angle test relies on.
    XformSpotParam().print(collect);
    const std::vector<std::string> want = {
        "",
        "XformSpotParam Class.............................................",
        "m_profsize:",
        "     9.0000000     9.0000000     9.0000000",
        "m_profconv:",
        "     1.0000000     1.0000000     1.0000000",
        "m_spacing:",
        "     0.1111111     0.1111111     0.1111111",
        "m_spotsizePPD:",
        "     1.0000000     1.0000000     1.0000000",
        "m_pixToDeg:        0.1200000",
        "m_frameToDeg:      0.5000000",
    };
    EXPECT_EQ(gLines, want);
}

// Three 14-wide fields read back.
std::vector<double> fields(const std::string& line) {
    std::vector<double> v;
    // Stops when fewer than 14 characters remain, so a short line yields fewer values. Callers
    // check the line length or index only lines known to be full.
    for (size_t i = 0; i + 14 <= line.size(); i += 14) v.push_back(std::stod(line.substr(i, 14)));
    return v;
}

TEST_F(Xf, TransformListingWithAndWithoutTheNominal) {
    const Orientation ori = tilted();
    xformNominalXforms() = transformOf(make(kSpots[0], ori), ori);
    gLines.clear();
    xformNominalXforms().print(collect);
    const std::vector<std::string> nominalLines = gLines;
    // The nominal transform prints no comparison with itself, hence 60 lines.
    ASSERT_EQ(nominalLines.size(), 60u);
    EXPECT_EQ(nominalLines[1], "XFORM Class.............................................");
    EXPECT_EQ(nominalLines[2], "RLVP:");
    const std::vector<double> rlvp = fields(nominalLines[3]);
    ASSERT_EQ(nominalLines[3].size(), 42u);
    // Seven decimals are printed, so the value read back can be off by half a unit in the last
    // place, 5e-8.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rlvp[i], xformNominalXforms().m_rlvp.az(i), 5e-8);
    EXPECT_EQ(nominalLines[13], "Singlet xToP: ");
    EXPECT_EQ(nominalLines[18], "Singlet pToX: ");
    EXPECT_EQ(nominalLines[43], "Doublet xToH: ");
    const std::vector<double> row = fields(nominalLines[45]);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(row[c], xformNominalXforms().m_doublet.m_xToH.az(1, c), 5e-8);
    EXPECT_EQ(nominalLines[53], "Spot size calculations..........................................");
    EXPECT_EQ(nominalLines[54], "ZSTRETCH:            1.0000000");
    EXPECT_EQ(nominalLines[58], "XYZ to nominal:      1.0000000     1.0000000     1.0000000");
    EXPECT_EQ(nominalLines[59], "");

    const Xforms x = transformOf(make(kSpots[2], ori), ori);
    gLines.clear();
    x.print(collect);
    // Any other transform inserts a blank line, a heading and the nominal's complete 60 lines
    // before its own size section: 60 + 2 + 60 = 122. The size heading moves from index 53 to 115
    // accordingly.
    ASSERT_EQ(gLines.size(), 122u);
    EXPECT_EQ(gLines[52], "");
    EXPECT_EQ(gLines[53], "Nominal XFORM Class.............................................");
    EXPECT_TRUE(std::equal(nominalLines.begin(), nominalLines.end(), gLines.begin() + 54));
    EXPECT_EQ(gLines[115], "Spot size calculations..........................................");
    // Skipping 16 characters of label leaves one field of 14.
    EXPECT_NEAR(fields(gLines[116].substr(16))[0], x.zStretch(), 5e-8);
}

// ============================================================ many threads

struct Slice {
    // The pointers are borrowed and must outlive the tasks. The range includes begin and excludes
    // end.
    const std::vector<Made>* spots = nullptr;
    const Orientation* ori = nullptr;
    std::vector<Xforms>* out = nullptr;
    int begin = 0, end = 0;
};

// Serves both the serial run and the pool. Threads write to separate elements of a vector that
// already has its full size, so no lock is needed and nothing is reallocated.
void computeSlice(void* p) {
    auto* s = static_cast<Slice*>(p);
    for (int i = s->begin; i < s->end; ++i) {
        const Made& m = (*s->spots)[i];
        const xrayc::FVector dl(3, 0, 0.5f, -0.25f, 0.05f);
        (*s->out)[i].computeProfileTransform(m.V, m.raw, m.rot1, m.sa, 0.5, XformSpotParam(), dl,
                                             *s->ori, false);
    }
}

// Compares raw bytes, which is stricter than ==: 0.0 and -0.0 count as different, while identical
// NaNs count as equal.
bool sameBits(const Xforms& a, const Xforms& b) {
    for (auto t : {&Xforms::m_singlet, &Xforms::m_doublet})
        for (auto mm : {&Xform::m_xToP, &Xform::m_xToH, &Xform::m_pToX, &Xform::m_hToX})
            if (std::memcmp(((a.*t).*mm).data(), ((b.*t).*mm).data(), 9 * sizeof(double)) != 0)
                return false;
    return std::memcmp(&a.m_pathlength, &b.m_pathlength, sizeof(double)) == 0;
}

TEST_F(Xf, SevenThreadsGiveTheSerialTransformsBitForBit) {
    const Orientation ori = tilted();
    sangSetTau(0.7);
    std::vector<Made> spots;
    // Covers a wide range: x runs from 100 to 859, y from 900 down to 279, swing from -40 to 132.5
    // and the scan angle from -30 to 87.3. Every third spot is a phi scan, so each slice mixes
    // both kinds.
    for (int i = 0; i < 70; ++i)
        spots.push_back(make(Spot{100.0f + 11.0f * i, 900.0f - 9.0f * i, -40.0 + 2.5 * i,
                                  -30.0 + 1.7 * i, i % 3 == 0},
                             ori));
    const int n = static_cast<int>(spots.size());
    std::vector<Xforms> serial(n), pooled(n);
    Slice all{&spots, &ori, &serial, 0, n};
    computeSlice(&all);

    constexpr int kThreads = 7;
    // One worker fewer than there are slices, because the main thread computes slice 0 itself.
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(kThreads - 1, false, false));
    std::vector<Slice> slices(kThreads);
    // Rounds up so that no spot is left over: (70 + 6) / 7 = 10 per slice. If the count did not
    // divide evenly, the std::min calls would cut the last slices short or leave them empty.
    const int per = (n + kThreads - 1) / kThreads;
    for (int k = 0; k < kThreads; ++k)
        slices[k] = Slice{&spots, &ori, &pooled, std::min(n, k * per), std::min(n, (k + 1) * per)};
    // Repeating the work gives an interaction between threads more chances to show. Each round
    // must finish before the next writes to the same elements, which the wait at its end ensures.
    for (int round = 0; round < 3; ++round) {
        for (int k = 1; k < kThreads; ++k) xrayc::thrRunTaskInPool(k - 1, computeSlice, &slices[k]);
        computeSlice(&slices[0]);
        xrayc::thrWaitForTasksInPool(0, kThreads - 1);
    }
    xrayc::thrTerminateGlobalThreadPool();
    for (int i = 0; i < n; ++i) EXPECT_TRUE(sameBits(serial[i], pooled[i])) << i;
}

}  // namespace
