#include "geometry/geo_lib.h"

#include <algorithm>
#include <cmath>

#include "geometry/sang_trig.h"
#include "xrayc/fp_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/mth_lib.h"
#include "xrayc/perthread.h"

namespace {

using sangtrig::refresh;
using sangtrig::refreshKeep;
using sangtrig::TrigBefore;

constexpr double DegToRad = 0.017453292519943295;
constexpr double RadToDeg = 57.29577951308232;
constexpr double TauEps = 2.220446049250313e-16;  // 2^-52: a smaller tilt is no tilt
constexpr double NoPos = -9999.0;                 // no detector position

template <class T>
void requireAtLeast(const xrayc::XCArray<T>& a, int n, int line) {
    if (a.nEl() < n || a.data() == nullptr) throw xrayc::MthErrConform(line);
}
template <class T>
void require3x3(const xrayc::XCMatrix<T>& m, int line) {
    if (m.nrows() != 3 || m.ncolumns() != 3 || m.data() == nullptr)
        throw xrayc::MthErrConform(line);
}

inline double dot3(const double* a, const double* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline double norm3(const double* a) {
    return std::sqrt(dot3(a, a));
}
// out = M a for a 3 x 3 matrix stored column by column.
inline void mulM(const double* m, const double* a, double* out) {
    const double a0 = a[0], a1 = a[1], a2 = a[2];
    out[0] = m[0] * a0 + m[3] * a1 + m[6] * a2;
    out[1] = m[1] * a0 + m[4] * a1 + m[7] * a2;
    out[2] = m[2] * a0 + m[5] * a1 + m[8] * a2;
}
// out = M^T a.
inline void mulMT(const double* m, const double* a, double* out) {
    const double a0 = a[0], a1 = a[1], a2 = a[2];
    out[0] = m[0] * a0 + m[1] * a1 + m[2] * a2;
    out[1] = m[3] * a0 + m[4] * a1 + m[5] * a2;
    out[2] = m[6] * a0 + m[7] * a1 + m[8] * a2;
}

// ------------------------------------------------------------ detector tilt

// The tilt matrix T = Ry(yaw) Rx(-pitch) Rz(roll), rows t[i]. T takes a point of the real detector
// surface into the detector frame; its third column is the face normal.
struct TiltRec {
    double pitch = -9999, roll = -9999, yaw = -9999;
    double t[3][3] = {};
};
// The matrices of the last few tilts, each rebuilt only when its tilts change: the refinement's
// derivative steps move one tilt at a time and come back to the base tilts for the next spot.
// Each spot asks for seven: the base, and each of the three tilts stepped once and once more
// with five times the step (the scan angle does not move with them); fewer entries than that
// would rebuild every one of them for every spot.
struct alignas(64) TiltCache {
    static constexpr int kSize = 8;
    TiltRec rec[kSize];
    int next = 0;  // the entry replaced next
    int last = 0;  // the entry found last, looked at first
};
constinit xrayc::XCPerThread<TiltCache> tiltRecs;

inline bool sameTilts(const TiltRec& r, const double* detpar) {
    return detpar[3] == r.pitch && detpar[4] == r.roll && detpar[5] == r.yaw;
}

void tiltMatrix(const double* detpar, double (&t)[3][3]) {
    const double pitch = detpar[3], roll = detpar[4], yaw = detpar[5];
    const double cp = std::cos(pitch * DegToRad), sp = std::sin(pitch * DegToRad);
    const double cr = std::cos(roll * DegToRad), sr = std::sin(roll * DegToRad);
    const double cw = std::cos(yaw * DegToRad), sw = std::sin(yaw * DegToRad);
    const double m[3][3] = {{cw * cr - sw * sp * sr, -cw * sr - sw * sp * cr, cp * sw},
                            {cp * sr, cp * cr, sp},
                            {-sw * cr - cw * sp * sr, sw * sr - cw * sp * cr, cw * cp}};
    std::copy(&m[0][0], &m[0][0] + 9, &t[0][0]);
}

// The other entries, or a new one (tiltIn has looked at the last one found).
[[gnu::noinline]] const TiltRec& tiltSearch(TiltCache& cache, const double* detpar) {
    for (int i = 0; i < TiltCache::kSize; ++i)
        if (sameTilts(cache.rec[i], detpar)) {
            cache.last = i;
            return cache.rec[i];
        }
    cache.last = cache.next;
    TiltRec& w = cache.rec[cache.next];
    cache.next = (cache.next + 1) % TiltCache::kSize;
    w.pitch = detpar[3];
    w.roll = detpar[4];
    w.yaw = detpar[5];
    tiltMatrix(detpar, w.t);
    return w;
}
// Kept small so that the usual case, the tilts of the last call, costs three comparisons where
// it is called.
inline const TiltRec& tiltIn(TiltCache& cache, const double* detpar) {
    const TiltRec& last = cache.rec[cache.last];
    return sameTilts(last, detpar) ? last : tiltSearch(cache, detpar);
}
const TiltRec& tiltOf(const double* detpar) {
    return tiltIn(tiltRecs.mine(), detpar);
}

// Measured to ideal: the ray from the crystal (rtrans, detector frame) through the measured point,
// carried to the ideal plane z = -d, plus the offsets X-Cen and Y-Cen.
inline void rawToCorrected(const double (&t)[3][3], const double* detpar, double xraw, double yraw,
                           double d, const double* rtrans, double* x, double* y) {
    double q0 = t[0][0] * xraw + t[0][1] * yraw;
    double q1 = t[1][0] * xraw + t[1][1] * yraw;
    double q2 = t[2][0] * xraw + t[2][1] * yraw - d;
    if (rtrans != nullptr) {
        q0 -= rtrans[0];
        q1 -= rtrans[1];
        q2 -= rtrans[2];
    }
    if (q2 >= 0) {  // the ray never reaches the plane
        *x = xraw;
        *y = yraw;
        return;
    }
    *x = (-d / q2) * q0 + detpar[0];
    *y = -d * (1 / q2) * q1 + detpar[1];
}

// Ideal to measured: the ray of the ideal position, started at the crystal, cut with the real
// (tilted) detector surface.
inline void correctedToRaw(const double (&t)[3][3], const double* detpar, double x, double y,
                           double d, const double* rtrans, double* xraw, double* yraw) {
    const double dx = x - detpar[0], dy = y - detpar[1];
    const double L = std::sqrt(d * d + dx * dx + dy * dy);
    if (L > 0) {
        const double n[3] = {t[0][2], t[1][2], t[2][2]};
        const double inv = 1 / L;
        const double u[3] = {dx * inv, dy * inv, -d * inv};
        const double c = dot3(u, n);
        if (c < 0) {
            const double tc[3] = {rtrans ? rtrans[0] : 0.0, rtrans ? rtrans[1] : 0.0,
                                  (rtrans ? rtrans[2] : 0.0) + d};
            const double k = dot3(n, tc) / c;
            const double p[3] = {tc[0] - u[0] * k, tc[1] - u[1] * k, tc[2] - u[2] * k};
            *xraw = t[0][0] * p[0] + t[1][0] * p[1] + t[2][0] * p[2];
            *yraw = t[0][1] * p[0] + t[1][1] * p[1] + t[2][1] * p[2];
            return;
        }
    }
    *xraw = dx;  // no crossing with the face: offsets removed, no projection
    *yraw = dy;
}

// ------------------------------------------------------------ one goniometer setting

// The rotation R, swing S and crystal translation (detector frame) of one setting, built once and
// used for any number of positions.
struct alignas(64) SettingRec {
    double rData[9] = {};
    double sData[9] = {};
    xrayc::DMatrix R{rData, 3, 3, 0, 0};
    xrayc::DMatrix S{sData, 3, 3, 0, 0};
    double rtrans[3] = {};
};
constinit xrayc::XCPerThread<SettingRec> settingRecs;

inline SangAngles lessZeros(const SangAngles& a, const SangAngles& z) {
    SangAngles d = a;
    d.m_2theta -= z.m_2theta;
    d.m_omega -= z.m_omega;
    d.m_phi -= z.m_phi;
    d.m_chi -= z.m_chi;
    return d;
}

inline SangAngles zerosOf(const Orientation& ori, bool bphiscan) {
    const double* z = ori.czeros();
    return SangAngles{z[0], z[1], z[2], z[3], bphiscan, {0, 0, 0, 0}};
}

SettingRec& buildSetting(const SangAngles& sangles, const SangAngles& szeros,
                         const double* xtltrans) {
    SettingRec& w = settingRecs.mine();
    const SangAngles z = lessZeros(sangles, szeros);
    sangUBuild(z, &w.R, false);
    sangSBuild(z, &w.S);
    // the translation at this setting, on the arm, then in the detector frame
    double g[3], c[3];
    mulM(w.rData, xtltrans, g);
    mulMT(w.sData, g, c);
    w.rtrans[0] = -c[1];
    w.rtrans[1] = c[2];
    w.rtrans[2] = -c[0];
    return w;
}

// V of one position at a built setting.
inline void pointToV(const SettingRec& w, const double (&t)[3][3], const double* detpar, double dd,
                     double wave, double xg, double yg, double* v) {
    double xc, yc;
    rawToCorrected(t, detpar, xg, yg, dd, w.rtrans, &xc, &yc);
    const double a[3] = {dd, -xc, yc};
    double s[3];
    mulM(w.sData, a, s);
    const double den = norm3(s) * wave;
    if (!(den > 0)) {  // no ray or no wavelength: no vector
        v[0] = v[1] = v[2] = 0;
        return;
    }
    const double f = 1 / den;
    const double lab[3] = {s[0] * f - 1 / wave, s[1] * f, s[2] * f};
    mulMT(w.rData, lab, v);
}

// ------------------------------------------------------------ prediction

struct alignas(64) GeoV2PerThreadStruct {
    // the fixed angles of the last call and their cosines and sines
    double omgsave = -9999, phisave = -9999, chisave = -9999, tausave = -9999;
    double comg = 0, cphi = 0, cchi = 0, ctau = 0, somg = 0, sphi = 0, schi = 0, stau = 0;
    TrigBefore chiBefore;
    // the cosine and sine of the scan angle the roots are ordered about
    double refsave = -9999, cref = 0, sref = 0;
    TrigBefore refBefore;
};
constinit xrayc::XCPerThread<GeoV2PerThreadStruct> predictRecs;

// The multi-wavelength form keeps its own record, with the orientation's zeros.
struct alignas(64) GeoVMPerThreadStruct : GeoV2PerThreadStruct {
    SangAngles szeros{0, 0, 0, 0, false, {0, 0, 0, 0}};
};
constinit xrayc::XCPerThread<GeoVMPerThreadStruct> predictMultiRecs;

// Coefficients of the diffraction condition a cos x + b sin x + c = 0 in the scan angle x, with
// c = wave |v|^2 / 2 + c0: only c depends on the wavelength.
void conditionCoefficients(GeoV2PerThreadStruct& w, const SangAngles& z, const double* v, double* a,
                           double* b, double* c0) {
    const double vx = v[0], vy = v[1], vz = v[2];
    refreshKeep(z.m_chi, &w.chisave, &w.cchi, &w.schi, &w.chiBefore);
    const double cc = w.cchi, sc = w.schi;
    const double tau = sangGetTau();
    const bool tilted = std::fabs(tau) > TauEps;
    if (tilted) refresh(tau, &w.tausave, &w.ctau, &w.stau);
    const double ct = w.ctau, st = w.stau;
    if (!z.m_bphiscan) {
        refresh(z.m_phi, &w.phisave, &w.cphi, &w.sphi);
        const double cp = w.cphi, sp = w.sphi;
        const double ra = vx * cp + vy * sp;
        const double rb = (vx * sp - vy * cp) * cc - vz * sc;
        if (!tilted) {
            *a = ra, *b = rb, *c0 = 0;
        } else {
            *a = ct * ra, *b = ct * rb;
            *c0 = st * (sc * (vx * sp - vy * cp) + vz * cc);
        }
    } else {
        refresh(z.m_omega, &w.omgsave, &w.comg, &w.somg);
        const double cw = w.comg, sw = w.somg;
        if (!tilted) {
            *a = vx * cw - vy * sw * cc;
            *b = vy * cw + vx * sw * cc;
            *c0 = -vz * sw * sc;
        } else {
            const double k = sw * ct * cc + st * sc;
            *a = vx * ct * cw - vy * k;
            *b = vy * ct * cw + vx * k;
            *c0 = -vz * (sw * ct * sc - st * cc);
        }
    }
}

// The two roots brought within half a turn of the zero-corrected scan angle ref, the nearer
// first (the solver's first on a tie).
inline void orderRoots(double ref, double* x1, double* x2) {
    double r1 = xrayc::fpAngConformPeriod(*x1, ref);
    double r2 = xrayc::fpAngConformPeriod(*x2, ref);
    if (!(std::fabs(r1 - ref) <= std::fabs(r2 - ref))) std::swap(r1, r2);
    *x1 = r1;
    *x2 = r2;
}

// The root orderRoots puts first, to the bit, with one arc tangent where the two roots lie at
// distances from ref that differ by more than rounding can blur (cosines of the distances
// 1e-9 apart, where the angles are good to about 1e-14 radians); both are turned into angles
// otherwise.
double nearerRoot(GeoV2PerThreadStruct& w, const xrayc::MthTrigRoots& r, double ref) {
    if (!r.fixed && std::fabs(ref) <= 1e4) {
        refreshKeep(ref, &w.refsave, &w.cref, &w.sref, &w.refBefore);
        const double h0 = std::sqrt(r.sn[0] * r.sn[0] + r.cs[0] * r.cs[0]);
        const double h1 = std::sqrt(r.sn[1] * r.sn[1] + r.cs[1] * r.cs[1]);
        // the cosine of each root's distance from ref, times h0 h1
        const double d0 = (r.cs[0] * w.cref + r.sn[0] * w.sref) * h1;
        const double d1 = (r.cs[1] * w.cref + r.sn[1] * w.sref) * h0;
        const double margin = 1e-9 * h0 * h1;
        if (margin > 0 && std::isfinite(d0) && std::isfinite(d1)) {
            if (d0 - d1 > margin)
                return xrayc::fpAngConformPeriod(xrayc::mthTrigRootAngle(r, 0), ref);
            if (d1 - d0 > margin)
                return xrayc::fpAngConformPeriod(xrayc::mthTrigRootAngle(r, 1), ref);
        }
    }
    double x1 = xrayc::mthTrigRootAngle(r, 0), x2 = xrayc::mthTrigRootAngle(r, 1);
    orderRoots(ref, &x1, &x2);
    return x1;
}

inline double conditionC(double wave, double v2, double c0) {
    return wave * v2 / 2 + c0;
}

// The diffracted ray of v at the rotation rot, in the frame of the swing.
inline void rayInSwing(const double* rot, const double* swing, const double* v, double wave,
                       double* out) {
    double rv[3];
    mulM(rot, v, rv);
    const double r[3] = {1 + wave * rv[0], wave * rv[1], wave * rv[2]};
    mulMT(swing, r, out);
}

// The crystal translation at the rotation rot, in the frame of the swing.
inline void translationInSwing(const double* rot, const double* swing, const double* xtltrans,
                               double* out) {
    double rtr[3];
    mulM(rot, xtltrans, rtr);
    mulMT(swing, rtr, out);
}

// Where a ray (swing frame) from the crystal, translated by rt, meets the detector; nothing is
// written when it runs away from it. The detector's tilt is made, when given, else the cached one.
inline void projectRay(const double* rs, const double* rt, double dpix, const double* detpar,
                       const GeoTilt* made, TiltCache& tilts, double* xgeo, double* ygeo) {
    if (rs[0] > 0) {  // the ray runs towards the detector
        const double dd = detpar[2] + dpix;
        const double inv = 1 / rs[0];
        const double xp = -rs[1] * dd * inv, yp = dd * rs[2] * inv;
        const double dtrans[3] = {-rt[1], rt[2], -rt[0]};
        correctedToRaw(made != nullptr ? made->t : tiltIn(tilts, detpar).t, detpar, xp, yp, dd,
                       dtrans, xgeo, ygeo);
    }
}

// The swing of the setting z (the scan angle does not move it), as sangSBuild gives it: solves
// side by side build it once for every lane of the same 2-theta, as the cache would give it them.
struct SwingOf {
    double s[9];
    double ttheta = 0;
    bool made = false;

    const double* at(const SangAngles& z) {
        if (!made || !(z.m_2theta == ttheta)) {
            sangSBuild(z, s);
            ttheta = z.m_2theta;
            made = true;
        }
        return s;
    }
};

// The crystal turned to the root r1 of the setting z, whose swing is given: the rotation and
// swing there, the ray of v and the crystal translation, into s.
void turnTo(const SangAngles& z, double r1, const double* v, double wave, const double* xtltrans,
            const double* swing, GeoSolved* s) {
    SangAngles rotangs = z;
    (z.m_bphiscan ? rotangs.m_phi : rotangs.m_omega) = r1;
    sangUBuild(rotangs, s->rot, false);
    std::copy(swing, swing + 9, s->swing);
    rayInSwing(s->rot, s->swing, v, wave, s->rayS);
    translationInSwing(s->rot, s->swing, xtltrans, s->rayT);
}

// Where the ray of the root r1 (the nearer of the two in order, orderRoots) meets the detector.
void placeRoot(const SangAngles& z, double r1, const double* v, double wave, double dpix,
               const double* detpar, const double* xtltrans, double* xgeo, double* ygeo) {
    if (!std::isfinite(r1)) return;  // no angle to turn the crystal to: no position
    GeoSolved s;
    double swing[9];
    sangSBuild(z, swing);
    turnTo(z, r1, v, wave, xtltrans, swing, &s);
    projectRay(s.rayS, s.rayT, dpix, detpar, nullptr, tiltRecs.mine(), xgeo, ygeo);
}

inline double scanZero(const SangAngles& szeros) {
    return szeros.m_bphiscan ? szeros.m_phi : szeros.m_omega;
}

// ------------------------------------------------------------ corrections

struct alignas(64) LpRec {
    double roll = -9999;   // monochromator roll of the saved normal
    float p1 = 0, p2 = 0;  // its normal (0, cos roll, sin roll)
};
constinit xrayc::XCPerThread<LpRec> lpRecs;

// What the Lorentz term and the factors share: the unit ray r, the ideal position and the distances
// of one position.
struct LpGeometry {
    const SettingRec* set;
    const TiltRec* tilt;
    double dd, dx, dy, L, g, upix;
    double r[3];
};

// 0, or -3 when the position gets no factors.
int lpGeometry(const CoordXYGeo& xy, const Orientation& ori, const SangAngles& sangles,
               const PhysChar& sPhys, LpGeometry* q) {
    const double* detpar = ori.cdetpar();
    q->set = &buildSetting(sangles, zerosOf(ori, sangles.m_bphiscan), ori.cxtltrans());
    q->tilt = &tiltOf(detpar);
    q->dd = ori.dpix() + detpar[2];
    rawToCorrected(q->tilt->t, detpar, xy.m_x, xy.m_y, q->dd, q->set->rtrans, &q->dx, &q->dy);
    q->L = std::sqrt(q->dd * q->dd + q->dx * q->dx + q->dy * q->dy);
    q->upix = static_cast<float>(xrayc::frmReducedToPix(sPhys.m_fPixPerCm));
    q->g = q->upix * sPhys.m_fCmToGrid;
    if (q->L <= 0 || q->dd < q->g) return -3;  // no ray, or the crystal inside the face
    const double a[3] = {q->dd, -q->dx, q->dy};
    mulM(q->set->sData, a, q->r);
    for (double& e : q->r) e /= q->L;
    return 0;
}

inline float lorentzOfRay(const double* r, const xrayc::XCVector<float>& rotaxis) {
    const float* a = rotaxis.data();
    return static_cast<float>(std::fabs(r[1] * a[2] - r[2] * a[1]));
}

// Air path (pixels) and incidence cosine where the ray from the crystal crosses the front face;
// false when no crossing was found.
bool faceCrossing(const LpGeometry& q, const Orientation& ori, const PhysChar& sPhys, int nrows,
                  int ncols, double* path, double* ci) {
    const double n[3] = {q.tilt->t[0][2], q.tilt->t[1][2], q.tilt->t[2][2]};
    const double s0[3] = {0, 0, q.dd};  // the crystal, seen from the detector's centre point
    double wv[3] = {q.dx, q.dy, -q.dd};
    const double wl = norm3(wv);
    if (wl > 0)
        for (double& e : wv) e /= wl;
    const double nl = norm3(n);
    if (sPhys.m_eDetType == xrayc::FRM_MULTIWIRE) {
        // spherical face, its centre on the normal, shifted with the beam off the frame centre
        double C[3] = {n[0], n[1], n[2]};
        if (nl > 0) {
            const double k = (sPhys.m_fCmToGrid + sPhys.m_fFaceRadius) * q.upix / nl;
            for (double& e : C) e *= k;
        }
        C[0] -= ori.beamxu() - (ncols - 1) * 0.5;
        C[1] += ori.beamyu() - (nrows - 1) * 0.5;
        const double radius = q.upix * sPhys.m_fFaceRadius;
        const double e[3] = {s0[0] - C[0], s0[1] - C[1], s0[2] - C[2]};
        const double bq = dot3(wv, e);
        const double disc = bq * bq - (dot3(e, e) - radius * radius);
        if (!(wl > 0) || !(disc >= 0)) return false;  // the ray passes beside the sphere
        const double root = std::sqrt(disc);
        const double t1 = -bq - root, t2 = -bq + root;
        const double z1 = s0[2] + t1 * wv[2], z2 = s0[2] + t2 * wv[2];
        const double t = z2 < z1 ? t2 : t1;
        const double pt[3] = {s0[0] + t * wv[0], s0[1] + t * wv[1], s0[2] + t * wv[2]};
        const double m[3] = {pt[0] - C[0], pt[1] - C[1], pt[2] - C[2]};
        const double ml = norm3(m);
        if (!(ml > 0)) return false;
        *ci = dot3(m, wv) / ml;
        *path = std::fabs(t);
        return true;
    }
    // flat face: the plane through the normal scaled to g, perpendicular to it
    const double denom = dot3(n, wv);
    if (!(wl > 0) || !(nl > 0) || std::fabs(denom) < 2.220446049250313e-15) return false;
    const double k = q.g / nl;
    const double p0[3] = {n[0] * k - s0[0], n[1] * k - s0[1], n[2] * k - s0[2]};
    *path = std::fabs(dot3(n, p0) / denom);
    return true;
}

// ------------------------------------------------------------ cells

struct alignas(64) GeoABRPerThreadStruct {
    double bData[9] = {}, uData[9] = {};
    xrayc::DMatrix bmat{bData, 3, 3, 0, 0};
    xrayc::DMatrix u{uData, 3, 3, 0, 0};
    double cell[6] = {};
    double euData[3] = {};
    xrayc::DVector eu{euData, 3, 0};
};
constinit xrayc::XCPerThread<GeoABRPerThreadStruct> abreakRecs;

struct alignas(64) GeoAPerThreadStruct {
    double bData[9] = {}, uData[9] = {};
    xrayc::DMatrix bmat{bData, 3, 3, 0, 0};
    xrayc::DMatrix umat{uData, 3, 3, 0, 0};
};
constinit xrayc::XCPerThread<GeoAPerThreadStruct> abuildRecs;

struct alignas(64) GeoHBPerThreadStruct {
    double bData[9] = {};
    xrayc::DMatrix bmat{bData, 3, 3, 0, 0};
    xrayc::DVector extents{3, 0};
    xrayc::DVector spherediam{3, 0};
};
constinit xrayc::XCPerThread<GeoHBPerThreadStruct> boundsRecs;

struct alignas(64) GeoDCPerThreadStruct {
    bool valid = false;  // the first call of a thread always fills the cache
    double OrtSave[9] = {};
    double cell[6] = {}, recipcell[6] = {}, xcheck[6] = {};
};
constinit xrayc::XCPerThread<GeoDCPerThreadStruct> dcosRecs;

inline double clampCos(double c) {
    if (!(c >= -1)) c = -1;  // a quotient 0 / 0 included
    if (c > 1) c = 1;
    return c;
}

void bFromCell(const double* cell, double* b) {
    double rc[6];
    geoRecipCell(cell, rc);
    const double cbs = std::cos(rc[4] * DegToRad), sbs = std::sin(rc[4] * DegToRad);
    const double cgs = std::cos(rc[5] * DegToRad), sgs = std::sin(rc[5] * DegToRad);
    const double ca = std::cos(cell[3] * DegToRad);
    // column by column
    b[0] = rc[0], b[1] = 0, b[2] = 0;
    b[3] = rc[1] * cgs, b[4] = rc[1] * sgs, b[5] = 0;
    b[6] = rc[2] * cbs, b[7] = -rc[2] * sbs * ca, b[8] = 1 / cell[2];
}

}  // namespace

// ------------------------------------------------------------ detector to reciprocal space

void geoXYRawToCorrected(double xraw, double yraw, double d, const xrayc::XCVector<double>& detpar,
                         double* x, double* y, const xrayc::XCVector<double>* rtrans,
                         xrayc::XCVector<double>* geoface) {
    requireAtLeast(detpar, 6, __LINE__);
    if (rtrans != nullptr) requireAtLeast(*rtrans, 3, __LINE__);
    const TiltRec& w = tiltOf(detpar.data());
    if (geoface != nullptr) {
        if (geoface->nEl() != 3) throw xrayc::MthErrConform(__LINE__);
        double* f = geoface->data();
        for (int i = 0; i < 3; ++i) f[i] = w.t[i][2];
    }
    rawToCorrected(w.t, detpar.data(), xraw, yraw, d, rtrans ? rtrans->data() : nullptr, x, y);
}

void geoXYRawToCorrected(const CoordXYGeo& xy, const Orientation& ori, CoordXYGeo* out) {
    const double* detpar = ori.cdetpar();
    double x, y;
    rawToCorrected(tiltOf(detpar).t, detpar, xy.m_x, xy.m_y, ori.dpix() + detpar[2],
                   ori.cxtltrans(), &x, &y);
    out->m_x = static_cast<float>(x);
    out->m_y = static_cast<float>(y);
}

void geoComputeParallaxCorrection(const CoordXYGeo& xygeo, const Orientation& ori, double* xcor,
                                  double* ycor) {
    const double dd = ori.dpix() + ori.dd();
    if (dd <= 0) {
        *xcor = *ycor = 1;
        return;
    }
    CoordXYGeo c = xygeo;
    geoXYRawToCorrected(xygeo, ori, &c);
    const double xc = c.m_x, yc = c.m_y, d2 = dd * dd;
    *xcor = std::sqrt(d2 / (d2 + xc * xc));
    *ycor = std::sqrt(d2 / (d2 + yc * yc));
}

void geoXYCorrectedToRaw(double x, double y, double d, const xrayc::XCVector<double>& detpar,
                         double* xraw, double* yraw, const xrayc::XCVector<double>* rtrans) {
    requireAtLeast(detpar, 6, __LINE__);
    if (rtrans != nullptr) requireAtLeast(*rtrans, 3, __LINE__);
    correctedToRaw(tiltOf(detpar.data()).t, detpar.data(), x, y, d,
                   rtrans ? rtrans->data() : nullptr, xraw, yraw);
}

namespace {

struct alignas(64) RayRec {
    double sData[9] = {};
    xrayc::DMatrix S{sData, 3, 3, 0, 0};
};
constinit xrayc::XCPerThread<RayRec> rayRecs;

// The ray in the arm frame a = (dd, -xc, yc) to the laboratory; false for a zero ray.
bool armToLab(const double* a, double swing, double* r, double* ttheta, double* chi) {
    const double n = norm3(a);
    if (!(n > 0)) {
        r[0] = r[1] = r[2] = 0;
        *ttheta = *chi = 0;
        return false;
    }
    RayRec& w = rayRecs.mine();
    const SangAngles arm{swing, 0, 0, 0, false, {0, 0, 0, 0}};
    sangSBuild(arm, &w.S);
    mulM(w.sData, a, r);
    for (int i = 0; i < 3; ++i) r[i] /= n;
    *ttheta = std::acos(std::clamp(r[0], -1.0, 1.0)) * RadToDeg;
    *chi = std::atan2(r[2], r[1]) * RadToDeg;
    return true;
}

}  // namespace

void geoXYToR(const CoordXYGeo& xy, double dpix, const double* detpar, const double* xtltrans,
              double swing, xrayc::XCVector<double>* r, double* ttheta, double* chi) {
    requireAtLeast(*r, 3, __LINE__);
    const double dd = detpar[2] + dpix;
    double xc, yc;
    // the translation enters as stored, read as a detector-frame vector
    rawToCorrected(tiltOf(detpar).t, detpar, xy.m_x, xy.m_y, dd, xtltrans, &xc, &yc);
    const double a[3] = {dd, -xc, yc};
    double tt, ch;
    armToLab(a, swing, r->data(), &tt, &ch);
    if (ttheta != nullptr) *ttheta = tt;
    if (chi != nullptr) *chi = ch;
}

void geoXYToR(const CoordXYGeo& xy, const Orientation& ori, float swing, xrayc::XCVector<float>* r,
              float* ttheta, float* chi) {
    requireAtLeast(*r, 3, __LINE__);
    const double* detpar = ori.cdetpar();
    const double dd = ori.dpix() + detpar[2];
    double xc, yc;
    rawToCorrected(tiltOf(detpar).t, detpar, xy.m_x, xy.m_y, dd, ori.cxtltrans(), &xc, &yc);
    const double a[3] = {dd, -static_cast<double>(static_cast<float>(xc)),
                         static_cast<double>(static_cast<float>(yc))};
    double rd[3], tt, ch;
    armToLab(a, swing, rd, &tt, &ch);
    float* out = r->data();
    for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(rd[i]);
    if (ttheta != nullptr) *ttheta = static_cast<float>(tt);
    if (chi != nullptr) *chi = static_cast<float>(ch);
}

void geoXYToV(double xgeo, double ygeo, double wave, const SangAngles& sangles, double dpix,
              const double* detpar, const SangAngles& szeros, const double* xtltrans, double* v) {
    SangAngles z = szeros;
    z.m_bphiscan = sangles.m_bphiscan;
    const SettingRec& w = buildSetting(sangles, z, xtltrans);
    pointToV(w, tiltOf(detpar).t, detpar, detpar[2] + dpix, wave, xgeo, ygeo, v);
}

void geoXYToV(const CoordXYGeo& xy, const Orientation& ori, const SangAngles& sangles,
              xrayc::XCVector<double>* v) {
    requireAtLeast(*v, 3, __LINE__);
    geoXYToV(xy.m_x, xy.m_y, ori.wave(), sangles, ori.dpix(), ori.cdetpar(),
             zerosOf(ori, sangles.m_bphiscan), ori.cxtltrans(), v->data());
}

double geoXYToHKL(const CoordXYGeo& xy, const Orientation& ori, const SangAngles& sangles,
                  double* hkl) {
    double v[3];
    geoXYToV(xy.m_x, xy.m_y, ori.wave(), sangles, ori.dpix(), ori.cdetpar(),
             zerosOf(ori, sangles.m_bphiscan), ori.cxtltrans(), v);
    mulM(ori.oi().data(), v, hkl);
    return norm3(v) / 2;
}

void geoXYsToHKLs(const CoordXYGeo* xygeo, int npts, const Orientation& ori,
                  const SangAngles& sangles, float* v, float* hkl) {
    if (v == nullptr && hkl == nullptr) return;
    const double* detpar = ori.cdetpar();
    const SettingRec& w = buildSetting(sangles, zerosOf(ori, sangles.m_bphiscan), ori.cxtltrans());
    const TiltRec& t = tiltOf(detpar);
    const double dd = detpar[2] + ori.dpix(), wave = ori.wave();
    const double* oi = ori.oi().data();
    for (int j = 0; j < npts; ++j) {
        double vj[3];
        pointToV(w, t.t, detpar, dd, wave, xygeo[j].m_x, xygeo[j].m_y, vj);
        if (v != nullptr)
            for (int i = 0; i < 3; ++i) v[3 * j + i] = static_cast<float>(vj[i]);
        if (hkl != nullptr) {
            double h[3];
            mulM(oi, vj, h);
            for (int i = 0; i < 3; ++i) hkl[3 * j + i] = static_cast<float>(h[i]);
        }
    }
}

void geoLaueVToR(const xrayc::XCVector<double>& v, xrayc::XCVector<double>* r,
                 double* lambdaOverD) {
    requireAtLeast(v, 3, __LINE__);
    requireAtLeast(*r, 3, __LINE__);
    double u[3] = {v.data()[0], v.data()[1], v.data()[2]};
    const double n = norm3(u);
    if (n > 0)
        for (double& e : u) e /= n;
    // the beam direction x mirrored in the plane normal to u: x - 2 (u . x) u
    const double t = -2 * u[0];
    const double m = norm3(u);
    double* out = r->data();
    for (int i = 0; i < 3; ++i) out[i] = m > 0 ? t * u[i] / m : u[i];
    out[0] += 1;
    if (lambdaOverD != nullptr) *lambdaOverD = t;
}

void geoLaueRToV(const xrayc::XCVector<double>& r, xrayc::XCVector<double>* v,
                 double* lambdaOverD) {
    requireAtLeast(r, 3, __LINE__);
    requireAtLeast(*v, 3, __LINE__);
    double u[3] = {r.data()[0], r.data()[1], r.data()[2]};
    const double n = norm3(u);
    if (n > 0)
        for (double& e : u) e /= n;
    u[0] -= 1;
    double* out = v->data();
    for (int i = 0; i < 3; ++i) out[i] = u[i];
    if (lambdaOverD != nullptr) *lambdaOverD = norm3(u);
}

// ------------------------------------------------------------ prediction

int geoVToXY(const double* v, double wave, const SangAngles& sangles, double dpix,
             const double* detpar, const SangAngles& szeros, const double* xtltrans, double* xgeo,
             double* ygeo, double* rot1, double* rot2) {
    GeoV2PerThreadStruct& w = predictRecs.mine();
    const SangAngles z = lessZeros(sangles, szeros);
    *xgeo = *ygeo = NoPos;
    double a, b, c0;
    conditionCoefficients(w, z, v, &a, &b, &c0);
    double x1 = 0, x2 = 0;
    const int status = xrayc::mthTrigQuadSolNEx(a, b, conditionC(wave, dot3(v, v), c0), &x1, &x2);
    if (status != 1) orderRoots(z.m_bphiscan ? z.m_phi : z.m_omega, &x1, &x2);
    if (status == 1) {  // v along the scan axis, or zero
        *rot1 = 0;
        if (rot2 != nullptr) *rot2 = 0;
        return 1;
    }
    placeRoot(z, x1, v, wave, dpix, detpar, xtltrans, xgeo, ygeo);
    const double zero = scanZero(szeros);
    *rot1 = x1 + zero;
    if (rot2 != nullptr) *rot2 = x2 + zero;
    return status;
}

namespace {

// Whether the setting z (less its zeros) with v gives the diffraction condition of z0 with v0:
// the scan angle does not enter it.
bool sameCondition(const SangAngles& z, const double* v, const SangAngles& z0, const double* v0) {
    const double other = z.m_bphiscan ? z.m_omega : z.m_phi;
    const double other0 = z0.m_bphiscan ? z0.m_omega : z0.m_phi;
    return z.m_bphiscan == z0.m_bphiscan && xrayc::fpSameBits(z.m_chi, z0.m_chi) &&
           xrayc::fpSameBits(other, other0) && xrayc::fpSameBits(v[0], v0[0]) &&
           xrayc::fpSameBits(v[1], v0[1]) && xrayc::fpSameBits(v[2], v0[2]);
}

}  // namespace

void geoVSolveMany(int n, const double (*v)[3], double wave, const SangAngles& sangles,
                   const SangAngles* szeros, const double* xtltrans, GeoSolved* s) {
    GeoV2PerThreadStruct& w = predictRecs.mine();
    constexpr int kBlock = 16;
    SangAngles z[kBlock];
    xrayc::MthTrigRoots roots[kBlock];
    double x1[kBlock];
    bool shared[kBlock];
    SwingOf swing;
    // The first lane's condition, roots and root: a lane of the same condition (a step of the
    // scan angle's zero) takes its roots, and where it places the same root, its turn.
    SangAngles z0{};
    xrayc::MthTrigRoots roots0;
    double x10 = 0;
    // the first lane's two roots as angles, made for the first lane that shares them: the
    // root nearer another scan angle is then one comparison away, as orderRoots makes it
    double angle0[2] = {0, 0};
    bool haveAngles = false;
    for (int i0 = 0; i0 < n; i0 += kBlock) {
        const int m = std::min(kBlock, n - i0);
        GeoSolved* t = s + i0;
        for (int i = 0; i < m; ++i) {
            z[i] = lessZeros(sangles, szeros[i0 + i]);
            shared[i] = i0 + i > 0 && sameCondition(z[i], v[i0 + i], z0, v[0]);
            t[i].placeable = false;
            if (shared[i]) {
                roots[i] = roots0;
                t[i].status = s[0].status;
                continue;
            }
            double a, b, c0;
            conditionCoefficients(w, z[i], v[i0 + i], &a, &b, &c0);
            const double c = conditionC(wave, dot3(v[i0 + i], v[i0 + i]), c0);
            roots[i] = xrayc::MthTrigRoots();
            t[i].status = xrayc::mthTrigQuadRoots(a, b, c, &roots[i]);
            if (i0 + i == 0) z0 = z[0], roots0 = roots[0];
        }
        for (int i = 0; i < m; ++i) {
            if (t[i].status == 1) {  // v along the scan axis, or zero
                t[i].rot1 = x1[i] = 0;
                continue;
            }
            const double ref = z[i].m_bphiscan ? z[i].m_phi : z[i].m_omega;
            if (shared[i]) {
                if (!haveAngles) {
                    angle0[0] = xrayc::mthTrigRootAngle(roots0, 0);
                    angle0[1] = xrayc::mthTrigRootAngle(roots0, 1);
                    haveAngles = true;
                }
                double other = angle0[1];
                x1[i] = angle0[0];
                orderRoots(ref, &x1[i], &other);
            } else {
                x1[i] = nearerRoot(w, roots[i], ref);
            }
            t[i].rot1 = x1[i] + scanZero(szeros[i0 + i]);
            t[i].placeable = std::isfinite(x1[i]);
            if (i0 + i == 0) x10 = x1[0];
        }
        for (int i = 0; i < m; ++i) {
            if (!t[i].placeable) continue;
            // the turn to the same root of the same setting but for the scan angle
            if (shared[i] && s[0].placeable && xrayc::fpSameBits(x1[i], x10) &&
                xrayc::fpSameBits(z[i].m_2theta, z0.m_2theta)) {
                std::copy(s[0].rot, s[0].rot + 9, t[i].rot);
                std::copy(s[0].swing, s[0].swing + 9, t[i].swing);
                std::copy(s[0].rayS, s[0].rayS + 3, t[i].rayS);
                std::copy(s[0].rayT, s[0].rayT + 3, t[i].rayT);
                continue;
            }
            turnTo(z[i], x1[i], v[i0 + i], wave, xtltrans, swing.at(z[i]), &t[i]);
        }
    }
}

int geoVSolve(const double* v, double wave, const SangAngles& sangles, const SangAngles& szeros,
              const double* xtltrans, GeoSolved* s) {
    const double one[1][3] = {{v[0], v[1], v[2]}};
    geoVSolveMany(1, one, wave, sangles, &szeros, xtltrans, s);
    return s->status;
}

void geoSolvedTranslation(const GeoSolved& s, const double* xtltrans, double* rayT) {
    translationInSwing(s.rot, s.swing, xtltrans, rayT);
}

void geoSolvedToXY(const GeoSolved& s, double dpix, const double* detpar, double* xgeo,
                   double* ygeo) {
    const GeoPlacement p{&s, detpar, s.rayT, nullptr};
    geoSolvedToXYMany(1, &p, dpix, xgeo, ygeo);
}

void geoTiltOf(const double* detpar, GeoTilt* tilt) {
    tiltMatrix(detpar, tilt->t);
}

void geoSolvedToXYMany(int n, const GeoPlacement* p, double dpix, double* xgeo, double* ygeo) {
    TiltCache& tilts = tiltRecs.mine();
    for (int i = 0; i < n; ++i) {
        xgeo[i] = ygeo[i] = NoPos;
        if (p[i].s->placeable)
            projectRay(p[i].s->rayS, p[i].rayT, dpix, p[i].detpar, p[i].tilt, tilts, xgeo + i,
                       ygeo + i);
    }
}

int geoVToXY(const xrayc::XCVector<double>& v, const Orientation& ori, float dlambda,
             const SangAngles& sangles, CoordXYGeo* xy, float* rot1, float* rot2) {
    requireAtLeast(v, 3, __LINE__);
    double x, y, r1, r2;
    const int status =
        geoVToXY(v.data(), ori.wave() + dlambda, sangles, ori.dpix(), ori.cdetpar(),
                 zerosOf(ori, sangles.m_bphiscan), ori.cxtltrans(), &x, &y, &r1, &r2);
    xy->m_x = static_cast<float>(x);
    xy->m_y = static_cast<float>(y);
    *rot1 = static_cast<float>(r1);
    if (rot2 != nullptr) *rot2 = static_cast<float>(r2);
    return status;
}

void geoVToXYMulti(const xrayc::XCVector<double>& v, const Orientation& ori,
                   const xrayc::XCVector<double>& waves, const SangAngles& sangles, CoordXYGeo* xy,
                   float* rot1, int* ier, float* rot2) {
    requireAtLeast(v, 3, __LINE__);
    const int n = std::min(waves.nEl(), MAXWAVELENGTHS);
    GeoVMPerThreadStruct& w = predictMultiRecs.mine();
    for (int i = 0; i < n; ++i) {
        xy[i].m_x = xy[i].m_y = static_cast<float>(NoPos);
        ier[i] = 0;
    }
    w.szeros = zerosOf(ori, sangles.m_bphiscan);
    const SangAngles& szeros = w.szeros;
    const SangAngles z = lessZeros(sangles, szeros);
    const double* vv = v.data();
    const double* wl = waves.data();
    double a, b, c0;
    conditionCoefficients(w, z, vv, &a, &b, &c0);
    const double v2 = dot3(vv, vv), zero = scanZero(szeros);
    for (int i = 0; i < n; ++i) {
        double x1 = 0, x2 = 0;
        ier[i] = xrayc::mthTrigQuadSolNEx(a, b, conditionC(wl[i], v2, c0), &x1, &x2);
        if (ier[i] == 1) {
            rot1[i] = 0;
            if (rot2 != nullptr) rot2[i] = 0;
            continue;
        }
        double x = NoPos, y = NoPos;
        orderRoots(z.m_bphiscan ? z.m_phi : z.m_omega, &x1, &x2);
        placeRoot(z, x1, vv, wl[i], ori.dpix(), ori.cdetpar(), ori.cxtltrans(), &x, &y);
        xy[i].m_x = static_cast<float>(x);
        xy[i].m_y = static_cast<float>(y);
        rot1[i] = static_cast<float>(x1 + zero);
        if (rot2 != nullptr) rot2[i] = static_cast<float>(x2 + zero);
    }
}

void geoVRoots(const double* v, const Orientation& ori, const double* waves, int n,
               const SangAngles& sangles, GeoRoots* roots) {
    GeoV2PerThreadStruct& w = predictRecs.mine();
    const SangAngles z = lessZeros(sangles, zerosOf(ori, sangles.m_bphiscan));
    double a, b, c0;
    conditionCoefficients(w, z, v, &a, &b, &c0);
    const double v2 = dot3(v, v);
    for (int i = 0; i < std::min(n, MAXWAVELENGTHS); ++i) {
        roots[i].x1 = roots[i].x2 = 0;
        roots[i].status = xrayc::mthTrigQuadSolNEx(a, b, conditionC(waves[i], v2, c0), &roots[i].x1,
                                                   &roots[i].x2);
    }
}

double geoPlacedRoot(const GeoRoots& r, const Orientation& ori, const SangAngles& sangles) {
    if (r.status == 1) return 0;
    const double* z = ori.czeros();
    // the scan angle less its zero, as lessZeros takes it
    const double ref = sangles.m_bphiscan ? sangles.m_phi - z[2] : sangles.m_omega - z[1];
    double x1 = r.x1, x2 = r.x2;
    orderRoots(ref, &x1, &x2);
    return x1;
}

// ------------------------------------------------------------ Lorentz and polarisation

int geoXYToLp(const CoordXYGeo& xy, const Orientation& ori, const SangAngles& sangles,
              const xrayc::XCVector<float>& rotaxis, const PhysChar& sPhys, int nrows, int ncols,
              LpCor* lp, xrayc::XCVector<float>* cosI, xrayc::XCVector<float>* cosD, int ih, int ik,
              int il) {
    requireAtLeast(rotaxis, 3, __LINE__);
    if (cosI != nullptr) requireAtLeast(*cosI, 3, __LINE__);
    if (cosD != nullptr) requireAtLeast(*cosD, 3, __LINE__);
    LpGeometry q;
    if (lpGeometry(xy, ori, sangles, sPhys, &q) != 0) {
        lp->fLorentz = 0;
        for (xrayc::XCVector<float>* c : {cosI, cosD})
            if (c != nullptr) std::fill(c->data(), c->data() + 3, 0.0f);
        return -3;
    }
    const double* R = q.set->rData;
    const double* ort = ori.cort();

    // Lorentz term, from the indices when all three are given
    if (ih > -9999 && ik > -9999 && il > -9999) {
        const double h[3] = {double(ih), double(ik), double(il)};
        double v[3], g[3];
        mulM(ort, h, v);
        mulM(R, v, g);
        const float* a = rotaxis.data();
        lp->fLorentz = static_cast<float>(std::fabs(g[1] * a[2] - g[2] * a[1]) * ori.wave());
    } else {
        lp->fLorentz = lorentzOfRay(q.r, rotaxis);
    }

    // absorption along the path from the crystal to the front face
    const double nx = q.tilt->t[0][2], ny = q.tilt->t[1][2], nz = q.tilt->t[2][2];
    double ci = (nz * q.dd - nx * q.dx - ny * q.dy) / q.L;
    double path = (q.dd - q.g) * q.L / q.dd;
    int status = 0;
    if (!faceCrossing(q, ori, sPhys, nrows, ncols, &path, &ci)) status = -2;
    // the coefficient is per centimetre, the path in pixels of this frame
    lp->fAirAbs = q.upix > 0 ? static_cast<float>(std::exp(path / q.upix * sPhys.m_fAirMu)) : 1.0f;
    lp->fFaceAbs = 1.0f;
    if (sPhys.m_fFaceTrn > 0)
        lp->fFaceAbs = static_cast<float>(std::exp(-std::log(double(sPhys.m_fFaceTrn)) / ci));

    // phosphor efficiency at oblique incidence
    lp->fEfficiency = 1.0f;
    if (sPhys.m_eDetType != xrayc::FRM_MULTIWIRE && sPhys.m_eDetType != xrayc::FRM_MIRAL) {
        const double f = sPhys.m_fPhosphorEfficiency;
        if (f > 0 && f < 1)
            lp->fEfficiency = static_cast<float>(f / (1 - std::pow(1 - f, 1 / ci)));
        else if (f <= 0)
            lp->fEfficiency = static_cast<float>(ci);
    }

    // polarisation, with the monochromator's normal at its roll about the beam
    LpRec& w = lpRecs.mine();
    if (sPhys.m_fMonRoll != w.roll) {
        w.roll = sPhys.m_fMonRoll;
        w.p1 = static_cast<float>(std::cos(w.roll * DegToRad));
        w.p2 = static_cast<float>(std::sin(w.roll * DegToRad));
    }
    const double K = 1 / (1 + double(sPhys.m_fCos2tM));
    const double X = q.r[2] * w.p1 - q.r[1] * w.p2;
    const double Y = w.p1 * q.r[1] + w.p2 * q.r[2];
    const float P = static_cast<float>(K * (1 - X * X) + (1 - K) * (1 - Y * Y));
    lp->fPolariz = P <= 1e-4f ? 1 / 1e-4f : 1 / P;

    lp->fVarLpAF = 0;
    lp->fLpAF = lp->fPolariz * lp->fLorentz * lp->fAirAbs * lp->fFaceAbs * lp->fEfficiency;

    // direction cosines against the reciprocal axes, in the crystal's zero setting
    if (cosI != nullptr || cosD != nullptr) {
        const double* axis[3] = {ort, ort + 3, ort + 6};  // a*, b*, c*
        const double len[3] = {norm3(axis[0]), norm3(axis[1]), norm3(axis[2])};
        auto cosines = [&](const double* e, xrayc::XCVector<float>* out) {
            float* o = out->data();
            for (int i = 0; i < 3; ++i) o[i] = static_cast<float>(dot3(axis[i], e) / len[i]);
        };
        if (cosI != nullptr) {
            const double back[3] = {-1, 0, 0};  // from the crystal towards the source
            double e[3];
            mulMT(R, back, e);
            cosines(e, cosI);
        }
        if (cosD != nullptr) {
            double e[3];
            mulMT(R, q.r, e);
            cosines(e, cosD);
        }
    }
    return status;
}

int geoXYToLorentz(const CoordXYGeo& xy, const Orientation& ori, const SangAngles& sangles,
                   const xrayc::XCVector<float>& rotaxis, const PhysChar& sPhys, int /*nrows*/,
                   int /*ncols*/, float* fLorentz) {
    requireAtLeast(rotaxis, 3, __LINE__);
    LpGeometry q;
    if (lpGeometry(xy, ori, sangles, sPhys, &q) != 0) {
        *fLorentz = 0;
        return -3;
    }
    *fLorentz = lorentzOfRay(q.r, rotaxis);
    return 0;
}

// ------------------------------------------------------------ cells and orientation matrices

void geoUBuild(double omega, double phi, double chi, xrayc::XCMatrix<double>* u) {
    const SangAngles a{0, omega, phi, chi, false, {0, 0, 0, 0}};
    sangUBuild(a, u, true);
}

void geoUBreak(const xrayc::XCMatrix<double>& u, xrayc::XCVector<double>* angles) {
    requireAtLeast(*angles, 3, __LINE__);
    SangAngles a{0, 0, 0, 0, false, {0, 0, 0, 0}};
    sangUBreak(u, &a, 0.0);
    double* o = angles->data();
    o[0] = a.m_omega;
    o[1] = a.m_phi;
    o[2] = a.m_chi;
}

void geoConstrain(xrayc::XCVector<double>* cell, int iCrysys) {
    requireAtLeast(*cell, 6, __LINE__);
    double* c = cell->data();
    auto angles = [c](double al, double be, double ga) {
        c[3] = al;
        c[4] = be;
        c[5] = ga;
    };
    switch (iCrysys) {
        case 2:  // monoclinic, unique axis c
            c[3] = c[4] = 90;
            break;
        case 3:  // monoclinic, unique axis b
            c[3] = c[5] = 90;
            break;
        case 4:  // monoclinic, unique axis a
            c[4] = c[5] = 90;
            break;
        case 5:  // orthorhombic
            angles(90, 90, 90);
            break;
        case 6:  // tetragonal
            c[0] = c[1] = (c[0] + c[1]) * 0.5;
            angles(90, 90, 90);
            break;
        case 7:  // hexagonal
            c[0] = c[1] = (c[0] + c[1]) * 0.5;
            angles(90, 90, 120);
            break;
        case 8: {  // rhombohedral
            c[0] = c[1] = c[2] = (c[0] + c[1] + c[2]) * 0.3333333333333333;
            const double a = (c[3] + c[4] + c[5]) * 0.3333333333333333;
            angles(a, a, a);
            break;
        }
        case 9:  // cubic
            c[0] = c[1] = c[2] = (c[0] + c[1] + c[2]) * 0.3333333333333333;
            angles(90, 90, 90);
            break;
        default:  // none, triclinic, anything else
            break;
    }
}

double geoVolume(const double* cell, double* dvoldx) {
    const double a = cell[0], b = cell[1], c = cell[2];
    const double al = cell[3] * DegToRad, be = cell[4] * DegToRad, ga = cell[5] * DegToRad;
    const double ca = std::cos(al), cb = std::cos(be), cg = std::cos(ga);
    const double D = 1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg;
    const double s = D > 0 ? std::sqrt(D) : 0;
    if (dvoldx != nullptr) {
        std::fill(dvoldx, dvoldx + 6, 0.0);
        dvoldx[0] = s * b * c;
        dvoldx[1] = s * a * c;
        dvoldx[2] = s * a * b;
        if (s != 0) {
            const double abc = a * b * c;
            dvoldx[3] = abc * std::sin(al) * (ca - cb * cg) / s * DegToRad;
            dvoldx[4] = abc * std::sin(be) * (cb - ca * cg) / s * DegToRad;
            dvoldx[5] = abc * std::sin(ga) * (cg - ca * cb) / s * DegToRad;
        }
    }
    return s * a * b * c;
}

float geoVolume(const float* cell, float* dvoldx) {
    double c[6], d[6];
    for (int i = 0; i < 6; ++i) c[i] = cell[i];
    const double v = geoVolume(c, dvoldx ? d : nullptr);
    if (dvoldx != nullptr)
        for (int i = 0; i < 6; ++i) dvoldx[i] = static_cast<float>(d[i]);
    return static_cast<float>(v);
}

double geoVolume(const xrayc::XCVector<double>& cell, xrayc::XCVector<double>* dvoldx) {
    requireAtLeast(cell, 6, __LINE__);
    requireAtLeast(*dvoldx, 6, __LINE__);
    return geoVolume(cell.data(), dvoldx->data());
}

float geoVolume(const xrayc::XCVector<float>& cell, xrayc::XCVector<float>* dvoldx) {
    requireAtLeast(cell, 6, __LINE__);
    requireAtLeast(*dvoldx, 6, __LINE__);
    return geoVolume(cell.data(), dvoldx->data());
}

double geoRecipCell(const double* cell, double* rcell) {
    const double V = geoVolume(cell, nullptr);
    const double g = V != 0 ? 1 / V : 1;
    const double al = cell[3] * DegToRad, be = cell[4] * DegToRad, ga = cell[5] * DegToRad;
    const double ca = std::cos(al), cb = std::cos(be), cg = std::cos(ga);
    const double sa = std::sin(al), sb = std::sin(be), sg = std::sin(ga);
    rcell[0] = sa * cell[1] * cell[2] * g;
    rcell[1] = sb * cell[0] * cell[2] * g;
    rcell[2] = sg * cell[0] * cell[1] * g;
    rcell[3] = std::acos(clampCos((cb * cg - ca) / (sb * sg))) * RadToDeg;
    rcell[4] = std::acos(clampCos((cg * ca - cb) / (sg * sa))) * RadToDeg;
    rcell[5] = std::acos(clampCos((ca * cb - cg) / (sa * sb))) * RadToDeg;
    return V != 0 ? 1 / V : 1e35;
}

double geoGetCell(const double* ort, double* cell) {
    double rc[6];
    const double* col[3] = {ort, ort + 3, ort + 6};
    for (int i = 0; i < 3; ++i) rc[i] = norm3(col[i]);
    // alpha* between b* and c*, beta* between c* and a*, gamma* between a* and b*
    const int pair[3][2] = {{1, 2}, {2, 0}, {0, 1}};
    for (int i = 0; i < 3; ++i) {
        const int j = pair[i][0], k = pair[i][1];
        rc[3 + i] = std::acos(clampCos(dot3(col[j], col[k]) / (rc[j] * rc[k]))) * RadToDeg;
    }
    return geoRecipCell(rc, cell);
}

float geoGetCell(const float* ort, float* cell) {
    double o[9], c[6];
    for (int i = 0; i < 9; ++i) o[i] = ort[i];
    const double v = geoGetCell(o, c);
    for (int i = 0; i < 6; ++i) cell[i] = static_cast<float>(c[i]);
    return static_cast<float>(v);
}

double geoGetCell(const xrayc::XCArray<double>& ort, xrayc::XCArray<double>* cell) {
    requireAtLeast(ort, 9, __LINE__);
    requireAtLeast(*cell, 6, __LINE__);
    return geoGetCell(ort.data(), cell->data());
}

float geoGetCell(const xrayc::XCArray<float>& ort, xrayc::XCArray<float>* cell) {
    requireAtLeast(ort, 9, __LINE__);
    requireAtLeast(*cell, 6, __LINE__);
    return geoGetCell(ort.data(), cell->data());
}

void geoBBuild(const xrayc::XCVector<double>& cell, xrayc::XCMatrix<double>* trans) {
    requireAtLeast(cell, 6, __LINE__);
    require3x3(*trans, __LINE__);
    bFromCell(cell.data(), trans->data());
}

void geoABuild(const xrayc::XCVector<double>& cell, double omega, double phi, double chi,
               xrayc::XCMatrix<double>* ort) {
    GeoAPerThreadStruct& w = abuildRecs.mine();
    geoBBuild(cell, &w.bmat);
    geoUBuild(omega, phi, chi, &w.umat);
    xrayc::mthMatxMat(w.umat, w.bmat, ort);
}

void geoABreak(const xrayc::XCMatrix<double>& ort, xrayc::XCVector<double>* eu_ret,
               xrayc::XCMatrix<double>* u_ret, xrayc::XCMatrix<double>* b_ret,
               xrayc::XCVector<double>* cell_ret, double* vol_ret) {
    require3x3(ort, __LINE__);
    GeoABRPerThreadStruct& w = abreakRecs.mine();
    const double vol = geoGetCell(ort.data(), w.cell);
    if (cell_ret != nullptr) {
        requireAtLeast(*cell_ret, 6, __LINE__);
        std::copy(w.cell, w.cell + 6, cell_ret->data());
    }
    if (vol_ret != nullptr) *vol_ret = vol;
    bFromCell(w.cell, w.bData);
    if (b_ret != nullptr) {
        require3x3(*b_ret, __LINE__);
        std::copy(w.bData, w.bData + 9, b_ret->data());
    }
    xrayc::mthMatInv(&w.bmat, nullptr, nullptr);
    xrayc::mthMatxMat(ort, w.bmat, &w.u);
    if (u_ret != nullptr) {
        require3x3(*u_ret, __LINE__);
        std::copy(w.uData, w.uData + 9, u_ret->data());
    }
    if (eu_ret != nullptr) {
        geoUBreak(w.u, &w.eu);
        requireAtLeast(*eu_ret, 3, __LINE__);
        std::copy(w.euData, w.euData + 3, eu_ret->data());
    }
}

void geoHKLBounds(const xrayc::XCVector<double>& cell, double stl, int* hmax, int* kmax,
                  int* lmax) {
    GeoHBPerThreadStruct& w = boundsRecs.mine();
    geoBBuild(cell, &w.bmat);
    w.spherediam = 2 * stl;
    xrayc::mthEllipsoidBounds(w.spherediam, w.bmat, &w.extents);
    *hmax = static_cast<int>(w.extents.az(0) + 0.01);
    *kmax = static_cast<int>(w.extents.az(1) + 0.01);
    *lmax = static_cast<int>(w.extents.az(2) + 0.01);
}

double geoDCosCheck(const xrayc::XCVector<double>& hkl, double wave,
                    const xrayc::XCMatrix<double>& ort, const xrayc::XCVector<double>& ci,
                    const xrayc::XCVector<double>& cd) {
    requireAtLeast(hkl, 3, __LINE__);
    requireAtLeast(ci, 3, __LINE__);
    requireAtLeast(cd, 3, __LINE__);
    require3x3(ort, __LINE__);
    GeoDCPerThreadStruct& w = dcosRecs.mine();
    const double* o = ort.data();
    bool changed = !w.valid;
    for (int k = 0; k < 9 && !changed; ++k) changed = std::fabs(o[k] - w.OrtSave[k]) > 1e-7;
    if (changed) {
        std::copy(o, o + 9, w.OrtSave);
        geoGetCell(o, w.cell);
        geoRecipCell(w.cell, w.recipcell);
        const double* r = w.recipcell;
        const double w2 = wave * wave;
        for (int i = 0; i < 3; ++i) {
            w.xcheck[i] = w2 * r[i] * r[i] / 4;
            w.xcheck[3 + i] =
                w2 * r[(i + 2) % 3] * r[(i + 1) % 3] * std::cos(r[3 + i] * DegToRad) / 2;
        }
        w.valid = true;
    }
    const double* x = w.xcheck;
    const double* r = w.recipcell;
    const double h = hkl.data()[0], k = hkl.data()[1], l = hkl.data()[2];
    // sin^2(theta) from the reciprocal metric
    const double Q =
        h * h * x[0] + k * k * x[1] + l * l * x[2] + l * k * x[3] + l * h * x[4] + k * h * x[5];
    const double* cI = ci.data();
    const double* cD = cd.data();
    const double di =
        std::fabs(Q - (r[0] * h * cI[0] + r[1] * k * cI[1] + r[2] * l * cI[2]) * wave / 2);
    const double dd =
        std::fabs(Q - (r[0] * h * cD[0] + r[1] * k * cD[1] + r[2] * l * cD[2]) * wave / 2);
    return std::max(di, dd);
}
