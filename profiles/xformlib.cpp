// Profile transforms of one spot. The module's state is the one XformState record below: the box
// factor source, the nominal crossing rate and the nominal transforms; the rest is per-thread
// scratch.
#include "profiles/xformlib.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "geometry/geo_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/mth_lib.h"
#include "xrayc/perthread.h"
#include "xrayc/thr_lib.h"

namespace {

// Turns small detector and scan offsets around one spot into profile-grid steps and index changes,
// by differencing the diffraction geometry and keeping the slopes as 3x3 matrices.
// computeProfileTransform stores the spot's geometry, builds its basis vectors, calls xyzToPxyz on
// both sides of the spot along each axis, rescales the forward matrices and then inverts them. The
// extent methods compare the result with the nominal transform in s_xform, which has to be filled
// first. xformXYZStretch is a cheaper route to the crossing rate alone. The scratch records are
// per thread, but s_xform is shared without a lock.
const char* const Facility = "XFORM";
const int FacilityNumber = 2020;
const int DbgLevel = 2;

// Fills in the facility, its number and the debug level, so a derived error supplies just its code
// (1 or 2 here), the source line and the text.
class XformErr : public xrayc::XCErr {
  public:
    XformErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class XformErrThread : public XformErr {
  public:
    explicit XformErrThread(int line)
        : XformErr(1, line,
                   "Attempt by multiple threads to change state variable (programming bug; "
                   "please run single-threaded)") {}
};

class XformErrNoBoxFactor : public XformErr {
  public:
    explicit XformErrNoBoxFactor(int line)
        : XformErr(2, line,
                   "No spot box factor source registered for the profile transforms "
                   "(programming bug)") {}
};

constexpr double DegToRad = 0.017453292519943295;
constexpr double Eps = 2.220446049250313e-16;
constexpr double XYINC = 2.0;  // pixels: finite-difference step across the detector
constexpr double ZINC = 0.5;   // degrees: finite-difference step along the scan
constexpr double DZ = 0.001;   // degrees: step of the stretch rates
// One unit in the last place below the double nearest 9/7.
constexpr double PAD = 1.2857142857142856;

// The module's state: the spot box factor source the program registers at start-up, the
// nominal crossing rate (xformXYZStretch, main thread only) and the nominal transforms
// (xformNominalXforms()).
struct XformState {
    PXFORM_BOXFACTORFUNC mBoxFactor = nullptr;
    double mdNominalRate = 1.0;
    Xforms nominal;
};
// Registration has to wait until static initialisation is over: a box factor source set from
// another file's static initialiser could be reset to null when this object is constructed.
XformState s_xform;  // not constinit: Xforms is made at start-up

// ------------------------------------------------------------ 3-vectors and 3x3 matrices
// Matrices are stored column by column: element (i, j) at i + 3 j.

inline double dot3(const double* a, const double* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline double norm3(const double* a) {
    return std::sqrt(dot3(a, a));
}

// c must not be a or b, because c[0] is stored before a[0] and b[0] are read for the other
// components.
inline void cross3(const double* a, const double* b, double* c) {
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}

// Zero-length vectors are left as they are.
inline void normalize3(double* a) {
    const double n = norm3(a);
    if (n > 0)
        for (int i = 0; i < 3; ++i) a[i] /= n;
}

// r must not be v: r[0] is stored before v[0] is read again for r[1].
inline void mulMV(const double* m, const double* v, double* r) {
    for (int i = 0; i < 3; ++i) r[i] = m[i] * v[0] + m[i + 3] * v[1] + m[i + 6] * v[2];
}

// Applies the transpose of m, which for a rotation matrix is the inverse rotation, so no matrix
// has to be inverted.
inline void mulMtV(const double* m, const double* v, double* r) {
    for (std::size_t j = 0; j < 3; ++j)
        r[j] = m[3 * j] * v[0] + m[3 * j + 1] * v[1] + m[3 * j + 2] * v[2];
}

// c must not overlap a or b, since both are still being read while c is filled.
inline void mulMM(const double* a, const double* b, double* c) {
    for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t i = 0; i < 3; ++i)
            c[i + 3 * j] = a[i] * b[3 * j] + a[i + 3] * b[3 * j + 1] + a[i + 6] * b[3 * j + 2];
}

inline void copy3(const double* a, xrayc::DVector* v) {
    double* d = v->data();
    d[0] = a[0], d[1] = a[1], d[2] = a[2];
}

// The angles a with the goniometer zeros (2-theta, omega, phi, chi) taken off and the scan
// angle set to t less its own zero.
SangAngles zeroCorrected(const SangAngles& a, const double* zeros, double t) {
    SangAngles z = a;
    z.m_2theta -= zeros[0];
    z.m_omega -= zeros[1];
    z.m_phi -= zeros[2];
    z.m_chi -= zeros[3];
    // The scan angle held in a is replaced, not adjusted: in a phi scan with t = 30 and a phi zero
    // of 0.2 the result is 29.8, whatever a.m_phi was.
    if (a.m_bphiscan)
        z.m_phi = t - zeros[2];
    else
        z.m_omega = t - zeros[1];
    return z;
}

// Leaves the goniometer zeros in, because geoXYToV is handed the zeros as an argument of its own.
SangAngles withScanAngle(const SangAngles& a, double t) {
    SangAngles z = a;
    if (a.m_bphiscan)
        z.m_phi = t;
    else
        z.m_omega = t;
    return z;
}

// Rotation R of the zero-corrected angles at scan angle t, tilt kept.
inline void rotationAt(const SangAngles& a, const double* zeros, double t, xrayc::DMatrix* r) {
    sangUBuild(zeroCorrected(a, zeros, t), r, false);
}

// Cuts the coupling of the scan axis into the two in-plane axes. Row 2 of a computed profile
// matrix is already zero in its first two columns, so this leaves a 2x2 in-plane block and a
// separate scan element.
void zeroElements02And12(double* m) {
    m[6] = 0;  // (0, 2)
    m[7] = 0;  // (1, 2)
}

// ------------------------------------------------------------ per-thread scratch

struct alignas(64) BasisRec {
    // The array is the storage behind the matrix next to it: library calls fill R, and the small
    // helpers above read the same nine numbers from rData.
    double rData[9] = {};
    xrayc::DMatrix R{rData, 3, 3, 0, 0};
};

struct alignas(64) MapRec {
    double rData[9] = {}, r2Data[9] = {};
    xrayc::DMatrix R{rData, 3, 3, 0, 0};
    xrayc::DMatrix R2{r2Data, 3, 3, 0, 0};
};

// Each function that needs scratch has a record type of its own, because the calls nest:
// computeProfileTransform still holds this record while computeProfileBasis and xyzToPxyz use
// theirs. Sharing one record would let a callee overwrite its caller's values.
struct alignas(64) TransformRec {
    double pp[3] = {}, pm[3] = {}, hp[3] = {}, hm[3] = {};
    xrayc::DVector Pp{pp, 3, 0}, Pm{pm, 3, 0}, Hp{hp, 3, 0}, Hm{hm, 3, 0};
};

struct alignas(64) ExtentRec {
    double aData[9] = {}, bData[9] = {}, tData[9] = {}, tiData[9] = {}, eData[3] = {};
    xrayc::DMatrix T{tData, 3, 3, 0, 0};
    xrayc::DMatrix Tinv{tiData, 3, 3, 0, 0};
    xrayc::DVector e{eData, 3, 0};
};

struct alignas(64) BoundsRec {
    double mData[9] = {};
    xrayc::DMatrix M{mData, 3, 3, 0, 0};
};

struct alignas(64) StretchRec {
    double rData[9] = {}, r2Data[9] = {}, wData[9] = {};
    xrayc::DMatrix R{rData, 3, 3, 0, 0};
    xrayc::DMatrix R2{r2Data, 3, 3, 0, 0};
    xrayc::DMatrix W{wData, 3, 3, 0, 0};
};

// Per-thread scratch, outside the module's state record.
constinit xrayc::XCPerThread<BasisRec> basisRecs;
constinit xrayc::XCPerThread<MapRec> mapRecs;
constinit xrayc::XCPerThread<TransformRec> transformRecs;
constinit xrayc::XCPerThread<ExtentRec> extentRecs;
constinit xrayc::XCPerThread<BoundsRec> boundsRecs;
constinit xrayc::XCPerThread<StretchRec> stretchRecs;

// ------------------------------------------------------------ listings

std::string numbers(const double* v, int n) {
    std::string s;
    char buf[64];
    for (int i = 0; i < n; ++i) {
        // The width of 14 is a minimum, so a large value widens its column; snprintf cuts it at 63
        // characters rather than overrun buf.
        std::snprintf(buf, sizeof buf, "%14.7f", v[i]);
        s += buf;
    }
    return s;
}

std::string numbers(const xrayc::DVector& v) {
    return numbers(v.data(), v.nEl());
}

void listMatrix(const xrayc::DMatrix& m, PXFORM_PUTLINEFUNC putline) {
    for (int i = 0; i < 3; ++i) {
        const double r[3] = {m.az(i, 0), m.az(i, 1), m.az(i, 2)};
        putline(numbers(r, 3));
    }
}

// Calls itself once for the nominal transform with bWithNominal false, which stops the recursion
// after one level.
void listXforms(const Xforms& x, PXFORM_PUTLINEFUNC putline, bool bWithNominal) {
    putline("");
    putline("XFORM Class.............................................");
    const struct {
        const char* label;
        const xrayc::DVector* v;
    } vectors[] = {{"RLVP:", &x.m_rlvp},
                   {"REFL:", &x.m_refl},
                   {"SURFA:", &x.m_surfA},
                   {"SURFB:", &x.m_surfB},
                   {"PATHC:", &x.m_pathC}};
    for (const auto& v : vectors) {
        putline(v.label);
        putline(numbers(*v.v));
    }
    const struct {
        const char* label;
        const Xform* t;
    } transforms[] = {{"Singlet", &x.m_singlet}, {"Doublet", &x.m_doublet}};
    for (const auto& t : transforms) {
        const struct {
            const char* suffix;
            const xrayc::DMatrix* m;
        } matrices[] = {{" xToP: ", &t.t->m_xToP},
                        {" pToX: ", &t.t->m_pToX},
                        {" xToH: ", &t.t->m_xToH},
                        {" hToX: ", &t.t->m_hToX}};
        for (const auto& m : matrices) {
            putline("");
            putline(std::string(t.label) + m.suffix);
            listMatrix(*m.m, putline);
        }
    }
    if (bWithNominal) {
        putline("");
        putline("Nominal XFORM Class.............................................");
        listXforms(xformNominalXforms(), putline, false);
    }
    putline("");
    putline("Spot size calculations..........................................");
    double xc, yc, xe, ye;
    // At scan offset 0 the centre shift is zero, so xc and yc are not listed.
    x.xyExtentPix(0.0, &xc, &yc, &xe, &ye);
    xrayc::DVector toNominal(3, 0);
    x.xformXYZToNominal(&toNominal);
    const double zs = x.zStretch(), ze = x.zExtentDeg();
    putline("ZSTRETCH:       " + numbers(&zs, 1));
    putline("XEXTENT (pix):  " + numbers(&xe, 1));
    putline("YEXTENT (pix):  " + numbers(&ye, 1));
    putline("ZEXTENT (deg):  " + numbers(&ze, 1));
    putline("XYZ to nominal: " + numbers(toNominal));
    putline("");
}

}  // namespace

void xformSetBoxFactorSource(PXFORM_BOXFACTORFUNC f) {
    s_xform.mBoxFactor = f;
}

// ================================================================ XformSpotParam

XformSpotParam::XformSpotParam()
    : m_profsize(3, 0, 9.0, 9.0, 9.0),
      m_profconv(3, 0, 1.0, 1.0, 1.0),
      m_spacing(3, 0, 1.0 / 9, 1.0 / 9, 1.0 / 9),
      m_spotsizePPD(3, 0, 1.0, 1.0, 1.0),
      m_pixToDeg(0.12),
      m_frameToDeg(0.5) {}

void XformSpotParam::print(PXFORM_PUTLINEFUNC putline) const {
    putline("");
    putline("XformSpotParam Class.............................................");
    putline("m_profsize:");
    putline(numbers(m_profsize));
    putline("m_profconv:");
    putline(numbers(m_profconv));
    putline("m_spacing:");
    putline(numbers(m_spacing));
    putline("m_spotsizePPD:");
    putline(numbers(m_spotsizePPD));
    putline("m_pixToDeg:   " + numbers(&m_pixToDeg, 1));
    putline("m_frameToDeg: " + numbers(&m_frameToDeg, 1));
}

// ================================================================ Xform

Xform::Xform() : m_xToP(3, 3, 0, 0), m_xToH(3, 3, 0, 0), m_pToX(3, 3, 0, 0), m_hToX(3, 3, 0, 0) {
    m_xToP = 0.0;
    m_xToH = 0.0;
    m_pToX = 0.0;
    m_hToX = 0.0;
}

void Xform::updateInverses() {
    xrayc::mthMat3x3Inv(m_xToP, &m_pToX);
    xrayc::mthMat3x3Inv(m_xToH, &m_hToX);
}

// ================================================================ Xforms

Xforms::Xforms()
    : m_rlvp(3, 0, 0.0),
      m_refl(3, 0, 0.0),
      m_surfA(3, 0, 0.0),
      m_surfB(3, 0, 0.0),
      m_pathC(3, 0, 0.0),
      m_oi(3, 3, 0, 0),
      m_detpar(6, 0, 0.0),
      m_xtltrans(3, 0, 0.0),
      m_v0(3, 0, 0.0),
      m_zeros{0, 0, 0, 0, false, {0, 0, 0, 0}},
      m_sangs{0, 0, 0, 0, false, {0, 0, 0, 0}},
      m_xyraw(0.0f, 0.0f),
      m_rot(0),
      m_wave(0),
      m_rwave(0),
      m_dpix(0),
      m_pathlength(1.0),
      m_bPreferSinglet(false) {
    m_oi = 0.0;
}

void Xforms::computeProfileBasis(const DVector& V, const SangAngles& sangles, const double& rot1,
                                 const Orientation& ori) {
    BasisRec& w = basisRecs.mine();
    rotationAt(sangles, ori.czeros(), rot1, &w.R);
    const double rwave = 1.0 / ori.wave();
    double rlvp[3];
    mulMV(w.rData, V.data(), rlvp);
    copy3(rlvp, &m_rlvp);

    // With the incident beam along x at length 1/wavelength, this is the incident plus the
    // diffracted beam vector. When the point lies on the Ewald sphere the two have equal length,
    // so the sum bisects them and is perpendicular to rlvp.
    double path[3] = {rlvp[0] + 2 * rwave, rlvp[1], rlvp[2]};
    normalize3(path);
    copy3(path, &m_pathC);

    double s[3] = {rlvp[0] + rwave, rlvp[1], rlvp[2]};
    // Stored before normalising: xyzToPxyz subtracts m_refl from a vector of length 1/wavelength,
    // so it must keep its own length.
    copy3(s, &m_refl);
    normalize3(s);

    const double labZ[3] = {0, 0, 1};
    double a[3], b[3];
    // a is horizontal and perpendicular to the diffracted beam, and b completes the right-handed
    // set. b needs no normalising because s and a are perpendicular unit vectors. A beam along lab
    // z would leave both a and b zero.
    cross3(labZ, s, a);
    normalize3(a);
    cross3(s, a, b);
    copy3(a, &m_surfA);
    copy3(b, &m_surfB);
}

void Xforms::xyzToPxyz(const double& dx, const double& dy, const double& dz, DVector* pxyz,
                       DVector* hkl, double* zpathangle) const {
    // Reads the geometry members and the basis vectors, so both must have been set for this spot
    // before the call.
    MapRec& w = mapRecs.mine();
    const double zeros[4] = {m_zeros.m_2theta, m_zeros.m_omega, m_zeros.m_phi, m_zeros.m_chi};
    rotationAt(m_sangs, zeros, m_rot, &w.R);

    // the position in single precision, as every detector position is carried
    const CoordXYRaw raw(static_cast<float>(m_xyraw.m_x + dx),
                         static_cast<float>(m_xyraw.m_y + dy));
    const CoordXYGeo geo(raw);
    double v[3];
    geoXYToV(geo.m_x, geo.m_y, m_wave, withScanAngle(m_sangs, m_rot + dz), m_dpix, m_detpar.data(),
             m_zeros, m_xtltrans.data(), v);
    if (hkl != nullptr) mulMV(m_oi.data(), v, hkl->data());

    double r[3];
    // R stays at m_rot although v belongs to m_rot + dz, so a scan offset shows up in px and py as
    // well as in pz.
    mulMV(w.rData, v, r);
    r[0] += m_rwave;
    const double rn = norm3(r);
    // Puts the beam vector back on the sphere of radius 1/wavelength, so that its difference from
    // m_refl measures a change of direction.
    if (rn > 0)
        for (double& e : r) e *= m_rwave / rn;
    const double* refl = m_refl.data();
    const double d[3] = {r[0] - refl[0], r[1] - refl[1], r[2] - refl[2]};
    const double* sp = m_spot.m_spacing.data();
    double* p = pxyz->data();
    // Length on the Ewald sphere that corresponds to one degree. Dividing by it and by the spacing
    // gives grid steps: one degree at a spacing of 1/9 degree is about 9 steps.
    const double angular = m_rwave * DegToRad;
    p[0] = dot3(m_surfA.data(), d) / (sp[0] * angular);
    p[1] = dot3(m_surfB.data(), d) / (sp[1] * angular);

    rotationAt(m_sangs, zeros, m_rot + dz, &w.R2);
    double e[3];
    // pz follows the spot's own vector turned by dz and does not use dx or dy, which is why row 2
    // of xToP has zeros in its x and y columns. V must not be zero, as its length is a divisor
    // below.
    mulMV(w.r2Data, m_v0.data(), e);
    const double* rlvp = m_rlvp.data();
    for (int i = 0; i < 3; ++i) e[i] -= rlvp[i];
    const double len = norm3(rlvp);
    p[2] = dot3(m_pathC.data(), e) / (sp[2] * len * DegToRad);
    // Component of the motion along the diffracted beam, made relative to the vector's length and
    // expressed in degrees; the sign is dropped.
    if (zpathangle != nullptr) *zpathangle = std::fabs(dot3(refl, e)) / (len * angular);
}

void Xforms::computeProfileTransform(const DVector& V, const CoordXYRaw& xyraw, const double& rot1,
                                     const SangAngles& sangles, const double& /*widnom*/,
                                     const XformSpotParam& xspot, const xrayc::FVector& dlambda,
                                     const Orientation& ori, bool bDeconvolveA12) {
    // Checked before any member is touched, so the object keeps its former contents when this
    // throws.
    if (s_xform.mBoxFactor == nullptr) throw XformErrNoBoxFactor(__LINE__);
    TransformRec& w = transformRecs.mine();

    m_spot.m_spotsizePPD = xspot.m_spotsizePPD;
    m_spot.m_spacing = xspot.m_spacing;
    m_spot.m_profsize = xspot.m_profsize;
    m_spot.m_profconv = xspot.m_profconv;

    // From here to the basis call the order matters: xyzToPxyz takes its geometry from these
    // members and the basis vectors, not from arguments, and would otherwise difference the
    // previous spot.
    m_sangs = sangles;
    m_xyraw = xyraw;
    const double* z = ori.czeros();
    m_zeros = SangAngles{z[0],
                         z[1],
                         z[2],
                         z[3],
                         sangles.m_bphiscan,
                         {static_cast<float>(z[0]), static_cast<float>(z[1]),
                          static_cast<float>(z[2]), static_cast<float>(z[3])}};
    m_rot = rot1;
    m_wave = ori.wave();
    m_rwave = 1.0 / m_wave;
    m_dpix = ori.dpix();
    m_oi = ori.m_oi;
    m_detpar = ori.m_detpar;
    m_xtltrans = ori.m_xtltrans;
    m_v0 = V;

    computeProfileBasis(m_v0, m_sangs, m_rot, ori);

    // singlet matrices by central differences: columns per pixel in x and y, per degree in z
    DMatrix& P = m_singlet.m_xToP;
    DMatrix& H = m_singlet.m_xToH;
    const double steps[3][3] = {{XYINC, 0, 0}, {0, XYINC, 0}, {0, 0, ZINC}};
    // Reciprocals of the full distance between the two sample points: 2 - (-2) = 4 pixels gives
    // 0.25, and 0.5 - (-0.5) = 1 degree gives 1. Change these together with XYINC and ZINC.
    const double scale[3] = {0.25, 0.25, 1.0};
    for (int c = 0; c < 3; ++c) {
        const double* s = steps[c];
        double zpath = 0;
        xyzToPxyz(s[0], s[1], s[2], &w.Pp, &w.Hp, c == 2 ? &zpath : nullptr);
        xyzToPxyz(-s[0], -s[1], -s[2], &w.Pm, &w.Hm, nullptr);
        for (int i = 0; i < 3; ++i) {
            P.az(i, c) = (w.pp[i] - w.pm[i]) * scale[c];
            // The hkl values are whole positions in index space; the difference cancels the spot's
            // own indices and leaves the change per pixel or degree.
            H.az(i, c) = (w.hp[i] - w.hm[i]) * scale[c];
        }
        // zpath was taken at +0.5 degree alone, so doubling it gives the motion per degree. This
        // factor also depends on ZINC.
        if (c == 2) m_pathlength = 2 * zpath;
    }

    // the scan column shrinks at high angle: 0.5 - cos(2 theta), held to 0..1
    const double* v = m_v0.data();
    // |V| is 2 sin(theta) / wavelength, so a quarter of its square is (sin(theta) / wavelength)
    // squared, the argument the box factor source expects.
    const double stl2 = dot3(v, v) / 4;
    double g = 2 * (m_wave * m_wave * stl2 - 0.25);
    g = g < 0 ? 0 : (g > 1 ? 1 : g);
    // Examples: up to 2 theta = 60 degrees g is 0 and nothing changes, at 90 degrees g is 0.5 and
    // the factor 0.9, and from 120 degrees on it stays at 0.8. The doublet is copied afterwards
    // and so inherits the factor.
    P.az(0, 2) *= 1 - 0.2 * g;
    P.az(1, 2) *= 1 - 0.2 * g;

    m_doublet.m_xToP = m_singlet.m_xToP;
    m_doublet.m_xToH = m_singlet.m_xToH;
    m_doublet.m_pToX = m_singlet.m_pToX;
    m_doublet.m_hToX = m_singlet.m_hToX;

    // both wavelength components must fit the box of the unresolved pair
    const float* dl = dlambda.data();
    // A zero dlambda leaves the doublet equal to the singlet.
    if (dl[0] != 0 || dl[1] != 0 || dl[2] != 0) {
        const double dd[3] = {dl[0], dl[1], dl[2]};
        double q[3];
        mulMV(P.data(), dd, q);
        DMatrix& D = m_doublet.m_xToP;
        for (int i = 0; i < 3; ++i) {
            const double a = xspot.m_profsize.az(i);
            // q is the component separation in grid steps. With a box of 9 and |q| = 2.25 the
            // factor is 9 / (9 + 3) = 0.75, which shrinks that whole row. A larger separation
            // compresses the row further, and f does not exceed 1 for a positive box size.
            const double f = a / (a + 1.3333333333333333 * std::fabs(q[i]));
            for (int c = 0; c < 3; ++c) D.az(i, c) *= f;
        }
    }

    // The reciprocal is what gets applied: a box factor of 1.25 multiplies both forward profile
    // matrices by 0.8, so a given detector offset lands nearer the grid centre. The index matrices
    // are not scaled.
    double b = s_xform.mBoxFactor(stl2);
    if (std::fabs(b) > Eps) b = 1 / b;
    if (std::fabs(b - 1) > Eps) {
        double* s = m_singlet.m_xToP.data();
        double* d = m_doublet.m_xToP.data();
        for (int k = 0; k < 9; ++k) {
            s[k] *= b;
            d[k] *= b;
        }
    }

    // Must follow the last change to a forward matrix, or pToX would not undo xToP.
    updateInverses();
    m_bPreferSinglet = bDeconvolveA12;
}

// The inverses are stored, not derived on reading. Code that edits one of the public forward
// matrices has to call this before using pToX or hToX.
void Xforms::updateInverses() {
    m_doublet.updateInverses();
    m_singlet.updateInverses();
}

// A zero factor would wipe out a whole row and leave a matrix that has no inverse, so the three
// factors must be nonzero.
void Xforms::scaleProfile(const DVector& s) {
    for (int r = 0; r < 3; ++r) {
        const double f = s.az(r);
        for (int c = 0; c < 3; ++c) {
            m_doublet.m_xToP.az(r, c) *= f;
            m_singlet.m_xToP.az(r, c) *= f;
        }
    }
    updateInverses();
}

// A spot that crosses more slowly than the nominal one is stretched along the scan: a nominal path
// length of 0.9 against 0.3 here gives 3. A path length of practically zero gives 1 instead of a
// division by zero.
double Xforms::zStretch() const {
    if (std::fabs(m_pathlength) <= Eps) return 1.0;
    return std::fabs(xformNominalXforms().m_pathlength / m_pathlength);
}

double Xforms::zExtentDeg() const {
    return zStretch() * m_spot.m_spotsizePPD.az(2) * PAD;
}

double Xforms::zExtentFrames(const double& w) const {
    return std::fabs(w) > Eps ? zExtentDeg() / std::fabs(w) : 1.0;
}

void Xforms::xyExtentPix(const double& dz_deg, double* xcen_pix, double* ycen_pix,
                         double* xextent_pix, double* yextent_pix) const {
    ExtentRec& w = extentRecs.mine();
    const DMatrix& fwd = m_doublet.m_xToP;
    const DMatrix& inv = m_doublet.m_pToX;
    // One element is enough to turn the scan offset into pz, because the x and y columns of that
    // row are zero. The inverse then gives the pixel position at which px and py are zero for this
    // pz.
    const double pz = dz_deg * fwd.az(2, 2);
    *xcen_pix = inv.az(0, 2) * pz;
    *ycen_pix = inv.az(1, 2) * pz;

    const double* a = xformNominalXforms().m_doublet.m_xToP.data();
    const double* b = inv.data();
    // Works on copies, since the elements cleared next are still needed in the members, for
    // instance for the centre shift above.
    for (int k = 0; k < 9; ++k) {
        w.aData[k] = a[k];
        w.bData[k] = b[k];
    }
    zeroElements02And12(w.aData);
    zeroElements02And12(w.bData);
    // Right to left: the nominal matrix takes a detector offset into the profile, and this spot's
    // inverse brings it back to the detector. For the nominal spot itself the product is the
    // identity, apart from rounding.
    mulMM(w.bData, w.aData, w.tData);
    xrayc::mthMat3x3Inv(w.T, &w.Tinv);
    // The matrix passed here leads from the output space back to the space in which the axes are
    // given, hence the inverse of T. xformProfileBounds follows the same convention with pToX.
    xrayc::mthEllipsoidBounds(m_spot.m_spotsizePPD, w.Tinv, &w.e);
    *xextent_pix = w.eData[0] * PAD;
    *yextent_pix = w.eData[1] * PAD;
}

void Xforms::xformProfileBounds(const DVector& xyz, DVector* profext) const {
    BoundsRec& w = boundsRecs.mine();
    const double* m = m_doublet.m_pToX.data();
    for (int k = 0; k < 9; ++k) w.mData[k] = m[k];
    // Keeps the scan axis from widening the px and py bounds; the member matrix stays untouched.
    zeroElements02And12(w.mData);
    xrayc::mthEllipsoidBounds(xyz, w.M, profext);
}

void Xforms::xformXYZToNominal(DVector* toNominal) const {
    const Xforms& nominal = xformNominalXforms();
    const int n = toNominal->nEl();
    double* t = toNominal->data();
    if (n > 2) {
        // The same ratio and zero guard as zStretch, but inverted below: a stretch of 3 becomes a
        // factor of 1/3. The floor of 1e-6 limits the factor to one million when the nominal path
        // length is zero.
        const double r = std::fabs(m_pathlength) <= Eps ? 1.0 : nominal.m_pathlength / m_pathlength;
        t[2] = 1 / std::fmax(std::fabs(r), 1e-6);
    }
    double xc, yc, xeNom, yeNom, xe, ye;
    // PAD is in both extents and cancels in the ratios below. The nominal side uses the spot size
    // held in the nominal object, this side the one in m_spot.
    nominal.xyExtentPix(0.0, &xc, &yc, &xeNom, &yeNom);
    xyExtentPix(0.0, &xc, &yc, &xe, &ye);
    if (n >= 1) t[0] = std::fabs(xe) <= Eps ? 1.0 : xeNom / xe;
    if (n >= 2) t[1] = std::fabs(ye) <= Eps ? 1.0 : yeNom / ye;
}

void Xforms::print(PXFORM_PUTLINEFUNC putline) const {
    // Compares addresses, so the nominal object does not list itself a second time.
    listXforms(*this, putline, this != &xformNominalXforms());
}

// Callers get the live object, and the extent methods read it anew at each call. Assigning to it
// therefore changes the stretch and extents of spots computed earlier.
Xforms& xformNominalXforms() {
    return s_xform.nominal;
}

// ================================================================ crossing rate

double xformNominalRate() {
    return s_xform.mdNominalRate;
}

void xformXYZStretch(const xrayc::DVector& V, const CoordXYRaw& xyraw, const double& rot1,
                     const SangAngles& sangles, const double& /*widnom*/,
                     const XformSpotParam& /*xspot*/, const xrayc::FVector& /*dlambda*/,
                     const Orientation& ori, bool bResetNominal, double* dvdz, CoordXYRaw* dxydz) {
    const bool nominal = dvdz == nullptr;
    // mdNominalRate is written without a lock, so a nominal call is accepted from thread 0 alone.
    // Resetting counts as a nominal call and passes this check too.
    if (nominal && xrayc::thrGetCurrentPoolThreadID() != 0) throw XformErrThread(__LINE__);
    // A reset returns before V, the angles or the orientation are looked at.
    if (nominal && bResetNominal) {
        s_xform.mdNominalRate = 1.0;
        return;
    }
    StretchRec& w = stretchRecs.mine();
    const double* zeros = ori.czeros();
    const double rwave = 1.0 / ori.wave();
    rotationAt(sangles, zeros, rot1, &w.R);
    rotationAt(sangles, zeros, rot1 + DZ, &w.R2);
    double vp[3], v[3];
    mulMV(w.rData, V.data(), vp);
    mulMV(w.r2Data, V.data(), v);
    double rp[3] = {vp[0] + rwave, vp[1], vp[2]};
    normalize3(rp);
    const double delta[3] = {v[0] - vp[0], v[1] - vp[1], v[2] - vp[2]};
    // Motion along the diffracted beam over DZ, relative to the length of V and per radian of
    // scan. This is the quantity m_pathlength holds, taken here from a one-sided step of 0.001
    // degree. V must not be zero.
    const double rate = std::fabs(dot3(rp, delta)) / (norm3(V.data()) * DZ * DegToRad);
    if (nominal) {
        // The absolute rate is stored; spots measured later are divided by it, or reported
        // undivided while it is exactly zero.
        s_xform.mdNominalRate = rate;
        return;
    }
    *dvdz = s_xform.mdNominalRate == 0 ? rate : rate / s_xform.mdNominalRate;

    if (dxydz == nullptr) return;
    // Set first, so that the early return below reports no motion instead of leaving the caller's
    // old values.
    dxydz->m_x = 0;
    dxydz->m_y = 0;
    // A point on the Ewald sphere has x = -|v|^2 / (2 rwave), which is negative, so one with x >=
    // 0 cannot be diffracting. Spots crossing at no more than a thousandth of the nominal rate are
    // left at zero as well.
    if (v[0] >= 0 || std::fabs(*dvdz) <= 0.001) return;
    double ri[3] = {v[0] + rwave, v[1], v[2]};
    normalize3(ri);
    CoordXYGeo c;
    geoXYRawToCorrected(CoordXYGeo(xyraw), ori, &c);
    // Vector to the spot in pixels, with the sign pattern (-x, y) that the conversions below apply
    // in reverse. Its length rho scales unit beam directions to detector positions.
    const double rpix[3] = {ori.dpix() + ori.cdetpar()[2], -static_cast<double>(c.m_x),
                            static_cast<double>(c.m_y)};
    const double rho = norm3(rpix);
    // One matrix, taken at the end of the step, serves both beams, so the difference between a and
    // b comes from the beam directions alone.
    sangSBuild(zeroCorrected(sangles, zeros, rot1 + DZ), &w.W);
    double a[3], b[3];
    mulMtV(w.wData, rp, a);
    mulMtV(w.wData, ri, b);
    const CoordXYRaw rawA(CoordXYGeo(-rho * a[1], rho * a[2]));
    const CoordXYRaw rawB(CoordXYGeo(-rho * b[1], rho * b[2]));
    // 1000 is 1 / DZ and must change with it: a shift of 0.002 pixel over 0.001 degree is reported
    // as 2 pixels per degree.
    dxydz->m_x = static_cast<float>((static_cast<double>(rawB.m_x) - rawA.m_x) * 1000);
    dxydz->m_y = static_cast<float>((static_cast<double>(rawB.m_y) - rawA.m_y) * 1000);
}
