// Box factor, doublet and frame values, frame intake support, spot profile parameters and the
// prediction of one spot. The module's state, one IntsState for every ints_*.cpp, is defined
// here (engine/ints_internal.h); this file writes its run values and intake watches.
#include "engine/ints_lib.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>

#include "engine/ints_internal.h"
#include "geometry/geo_lib.h"
#include "geometry/physchar.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fp_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/perthread.h"

namespace {

IntsState s_ints;

}  // namespace

IntsState& intsState() {
    return s_ints;
}

void intsSetBoxFactor(const double& dvol, const double& dscale) {
    s_ints.mdDVolDSTL2 = dvol;
    s_ints.mdVolScale0 = dscale;
}

// Turns the volume scale mdVolScale0 * exp(mdDVolDSTL2 * dstl2) into a linear box factor by its
// cube root: a flat scale of 8 gives 2.0. The default state, slope 0 and scale 1, gives exactly
// 1.0.
double intsGetBoxFactor(const double& dstl2) {
    const double dvol = s_ints.mdDVolDSTL2, scale0 = s_ints.mdVolScale0;
    double s = scale0;
    // A slope below 1e-6 in size counts as flat, so the exponential is skipped; the shortcut to
    // exactly 1.0 is open only in that case.
    if (std::fabs(dvol) >= 1e-6) {
        s = scale0 * std::exp(dvol * dstl2);
    } else if (std::fabs(s - 1.0) < 1e-6) {
        return 1.0;
    }
    // a volume scale that is not positive has no real cube root: it takes the smallest box
    const double f = s > 0 ? std::pow(s, 0.333333333333333) : 0.0;
    // The limits hold whatever the model yields: a volume scale of 1000 has cube root 10 and comes
    // back as 5.
    return std::clamp(f, 0.2, 5.0);
}

void intsSetAlpha1Dist(const double& a12ratio) {
    // A ratio of zero or less falls back to 2, which keeps the divisor in intsGetAlpha1Dist above
    // 1.
    s_ints.mAlpha12Ratio = a12ratio > 0 ? a12ratio : 2.0;
}

double intsGetAlpha1Dist() {
    // The default ratio 2 gives -1/3: on a doublet of unit separation, the offset of the stronger
    // line from the intensity-weighted mean.
    return -1.0 / (s_ints.mAlpha12Ratio + 1.0);
}

// Finds where the profile, read outward from line[0], drops below thresh * line[0], in fractional
// samples. For 10, 8, 2 and thresh 0.5 the level is 5, and interpolation between samples 1 and 2
// gives 1.5.
double intsHalfWidth(const float* line, int n, const double& thresh) {
    if (n < 1) return n;
    const double a = line[0];
    const double b = thresh * a;
    // Without a positive level below the first value there is no crossing to look for. Past this
    // line a > b > 0, which the interpolation and the logarithms below depend on.
    if (b <= 0 || a <= b) return n;
    for (int j = 1; j < n; ++j) {
        // The previous sample is known to be at or above b and this one is below it, so the
        // divisor cannot be zero.
        if (line[j] < b) return (j - 1) + (b - line[j - 1]) / (line[j] - line[j - 1]);
    }
    const double last = line[n - 1];
    // A tail that has not fallen below the first value would make log(a / last) zero or negative,
    // so no extrapolation is possible.
    if (last >= a) return n - 0.5;
    // The level was not reached, so a Gaussian centred on sample 0 is carried on from the last
    // value, placed at n - 0.5. With n = 4, a = 100, last = 50 and b = 25 this is 3.5 * sqrt(2),
    // about 4.95.
    return (n - 0.5) * std::sqrt(std::log(a / b) / std::log(a / last));
}

namespace {

// Reads up to n values of an item; false when the item cannot be read.
template <class T>
bool readItem(const xrayc::XCHdr& h, xrayc::hdrItemNum item, T* v, int n) {
    try {
        return h.get(item, v, n) > 0;
    } catch (const xrayc::XCErr&) {
        return false;
    }
}

// Coincidence correction off for the whole process when ZENT$NOCOIN is non-zero; read once,
// never written after, so not part of the module's IntsState.
bool coincidenceSuppressed() {
    static const bool off = [] {
        int v = 0;
        return xrayc::envGetAsInt("ZENT$NOCOIN", &v) == 0 && v != 0;
    }();
    return off;
}

}  // namespace

void intsGetFrameInfo(xrayc::XCFrame<unsigned int>* p, float* time, float* reqtime,
                      SangAngles* sangs, float* width, float* reqwidth, int* nrows, int* ncols,
                      int* moncounts, float* rescan, float* adbias, float* coincidence,
                      float* linear) {
    // rescan and adbias may be null; the other outputs are written unconditionally. Items fetched
    // through readItem have a fallback, while an exception from a direct read such as this
    // function's getf calls goes to the caller.
    const xrayc::XCHdr& h = p->header();
    *time = h.getf(xrayc::hdrCUMULATIVE);
    // The requested time is the cumulative time rounded to whole multiples of the requested
    // exposure: 29.7 with 10 gives 30.
    const float req = h.getf(xrayc::hdrELAPSED_REQ);
    *reqtime = req > 0.0f ? std::round(*time / req) * req : *time;

    float ang[4] = {0, 0, 0, 0};
    h.get(xrayc::hdrANGLES, ang, 4);
    // Values below 3 are taken as 2 and values above as 3, so m_bphiscan is decided by whether the
    // header says 3 or more.
    const int axis = std::clamp(h.geti(xrayc::hdrAXIS), 2, 3);
    sangs->m_2theta = ang[0];
    sangs->m_omega = ang[1];
    sangs->m_phi = ang[2];
    sangs->m_chi = ang[3];
    sangs->m_bphiscan = axis == 3;
    for (int k = 0; k < 4; ++k) sangs->m_angs[k] = ang[k];

    *width = h.getf(xrayc::hdrINCREMENT);
    // The range takes the sign of the increment, so a scan running backwards has both widths
    // negative.
    const float range = h.getf(xrayc::hdrRANGE);
    *reqwidth = *width >= 0.0f ? range : -range;
    *nrows = h.geti(xrayc::hdrNROWS);
    *ncols = h.geti(xrayc::hdrNCOLUMNS);

    int counts[2] = {0, 0};
    *moncounts = readItem(h, xrayc::hdrNCOUNTS2, counts, 2) ? counts[1] : 0;
    if (rescan) {
        float a[5] = {0, 0, 0, 0, 0};
        // The third value counts only within 1 to 1000; otherwise the factor is a neutral 1.
        const bool ok = readItem(h, xrayc::hdrAUTORNGE, a, 5);
        *rescan = ok && a[2] >= 1.0f && a[2] <= 1000.0f ? a[2] : 1.0f;
    }
    if (adbias) {
        int n5[5] = {0, 0, 0, 0, 0};
        if (readItem(h, xrayc::hdrNEXP5, n5, 5)) {
            *adbias = static_cast<float>(n5[1]);
            // Values above 5000 are scaled down by 100: 6400 becomes 64, while 5000 stays as it
            // is.
            if (n5[1] > 5000) *adbias *= 0.01f;
        } else {
            *adbias = 0.0f;
        }
    }

    *coincidence = 1.0f;
    // the type from the header's text, on default characteristics; unreadable: type 0
    PhysChar det(xrayc::FRM_TRELMCCD);
    det.setUpMosaic(1, 1, 512, 512, nullptr, nullptr);
    det.m_fLinearScale = 1.0f;
    try {
        det.parseDetectorType(h.gets(xrayc::hdrDETTYPE));
    } catch (const xrayc::XCErr&) {
        det.m_eDetType = xrayc::FRM_MULTIWIRE;
    }
    if (det.getDetType() == xrayc::FRM_MIRAL && !coincidenceSuppressed()) {
        int nontime = 0, nlate = 0;
        // The factor is one plus the late share, so 50 late in 1000 gives 1.05. Requiring nontime
        // of at least 1 rules out a division by zero.
        if (readItem(h, xrayc::hdrNONTIME, &nontime, 1) &&
            readItem(h, xrayc::hdrNLATE, &nlate, 1) && nontime >= 1)
            *coincidence = 1.0f + static_cast<float>(nlate) / static_cast<float>(nontime);
    }

    float lin[2] = {1.0f, 0.0f};
    *linear = readItem(h, xrayc::hdrLINEAR, lin, 2) ? lin[0] : 1.0f;
}

// ---- frame intake support ----

void intsAccumFullScaleStats(int ifull, const std::string* sname) {
    IntsFullScale& f = s_ints.full;
    // A null name is the reset call, to be made before a new run's frames are accumulated.
    if (sname == nullptr) {
        f = IntsFullScale{};
        return;
    }
    // The first frame sets both extremes whatever its value, so both names get filled in. Later
    // ties keep the earlier frame's name.
    if (ifull < f.miMinFull || f.mbFirstFull) {
        f.miMinFull = ifull;
        f.msMinName = *sname;
    }
    if (ifull > f.miMaxFull || f.mbFirstFull) {
        f.miMaxFull = ifull;
        f.msMaxName = *sname;
    }
    f.mbFirstFull = false;
}

void intsGetFullScaleStats(int* minFull, int* maxFull, std::string* minName, std::string* maxName) {
    const IntsFullScale& f = s_ints.full;
    *minFull = f.miMinFull;
    *maxFull = f.miMaxFull;
    *minName = f.msMinName;
    *maxName = f.msMaxName;
}

void intsCheckQueueSize(const xrayc::XCMatrix<float>* perFrame, PINT_PUTWARNFUNC PUTWARN) {
    IntsQueueWatch& q = s_ints.queue;
    // A null matrix resets the ring and rearms the warning.
    if (perFrame == nullptr) {
        q = IntsQueueWatch{};
        return;
    }
    // the all-component mean queue use, percent
    q.mQueueVerdicts[q.mQueueNext] = perFrame->az(12, 0) >= 80.0f;
    // The slots wrap round, so each verdict replaces the one from ten calls before.
    q.mQueueNext = (q.mQueueNext + 1) % IntsQueueWatch::kRing;
    if (q.mbQueueWarned) return;
    const int nfull = static_cast<int>(
        std::count(std::begin(q.mQueueVerdicts), std::end(q.mQueueVerdicts), true));
    // Six of the ten slots must be set. Unused slots are false, so the warning cannot come before
    // the sixth frame.
    if (nfull > 5) {
        if (PUTWARN)
            PUTWARN(2, true, "WARNING: queue >= 80% full; consider increasing frame queue size.\n");
        // Set even when there was no callback to print through, so the message is not tried again
        // until a reset.
        q.mbQueueWarned = true;
    }
}

// ---- spot profile parameters ----

void intsComputeNominalPosition(int nrows, int ncols, const SangAngles& sangs,
                                const xrayc::FVector& rotaxis, const PhysChar& sDet,
                                const Orientation& ori, CoordXYGeo* xygeo) {
    constexpr double fNiceLorentz = 0.6;
    constexpr double kRad = std::numbers::pi / 180.0;
    double best = 0;
    // The candidates are the origin (k = -1) and eight points 45 degrees apart on an ellipse with
    // semi-axes of a quarter of the frame. For 1024 by 1024, k = 0 is (256, 0) and k = 1 about
    // (181, 181). The one whose Lorentz factor is nearest fNiceLorentz wins.
    for (int k = -1; k < 8; ++k) {
        CoordXYGeo xy(0.0, 0.0);
        if (k >= 0) {
            const double a = 45.0 * k * kRad;
            xy = CoordXYGeo(std::cos(a) * ncols / 4.0, std::sin(a) * nrows / 4.0);
        }
        LpCor lp{};
        geoXYToLp(xy, ori, sangs, rotaxis, sDet, nrows, ncols, &lp, nullptr, nullptr);
        const double dist = std::fabs(lp.fLorentz - fNiceLorentz);
        // The origin is taken unconditionally as the first best; the strict comparison then keeps
        // the earlier candidate on a tie.
        if (k < 0 || dist < best) {
            best = dist;
            *xygeo = xy;
        }
    }
}

// ---- spot size ----

void intsAccumSpotSize(HKLSetEntry* it, int ix, int iy, int iz) {
    // Narrowed so that std::min and std::max see a single type; the indices must therefore fit in
    // 16 bits.
    const auto x = static_cast<std::int16_t>(ix);
    const auto y = static_cast<std::int16_t>(iy);
    const auto z = static_cast<std::int16_t>(iz);
    it->m_xmin = std::min(it->m_xmin, x);
    it->m_xmax = std::max(it->m_xmax, x);
    it->m_ymin = std::min(it->m_ymin, y);
    it->m_ymax = std::max(it->m_ymax, y);
    it->m_zmin = std::min(it->m_zmin, z);
    it->m_zmax = std::max(it->m_zmax, z);
}

// ---- prediction of one spot ----

namespace {

constexpr float SPOTWIDTH_ADD = 3.5f;

}  // namespace

// Converts the limit to a 2theta angle, widens it by SPOTWIDTH_ADD times the larger of the first
// two spot sizes, and converts back. For resmax 1, wave 1 and size 1, 60 degrees becomes 63.5 and
// the limit about 0.95.
float intsComputePaddedResolutionLimit(const float& resmax, const xrayc::FVector& spotsize,
                                       const float& wave, float* ttret) {
    constexpr double kDeg = 180.0 / std::numbers::pi;
    // A limit finer than half the wavelength cannot be reached; the cap keeps the arcsine's
    // argument in range.
    const double s = std::min(1.0, static_cast<double>(wave) / (2.0 * resmax));
    // a limit of 0 or less means none: the whole sphere
    const double sc = resmax > 0 ? s : 1.0;
    const float ttmax = static_cast<float>(2.0 * std::asin(sc) * kDeg) +
                        SPOTWIDTH_ADD * std::max(spotsize.az(0), spotsize.az(1));
    const float vlimpad = static_cast<float>(2.0 * std::sin(ttmax / 2.0 / kDeg) / wave);
    if (ttret) *ttret = ttmax;
    // The floor prevents a division by zero and holds the returned limit to about 1e6 at most.
    return 1.0f / std::max(vlimpad, 1e-6f);
}

namespace {

// The alignment keeps two threads' records off the same 64-byte block, so their writes do not slow
// each other.
struct alignas(64) WaveScratch {
    xrayc::DVector waves{3, 0};
};
// Per-thread scratch (pool workers predict spots), hence outside the module's IntsState.
constinit xrayc::XCPerThread<WaveScratch> waveRecs;

}  // namespace

// Returns how many entries were filled, 1 or 3, so waves needs room for three. intsPredictSpot
// relies on the order: main wavelength, alpha1, alpha2.
int intsSpotWaves(const Orientation& ori, bool balpha12, double* waves) {
    const OriWavelengthAndESD& w = ori.m_wavel;
    if (!balpha12 || w.alpha1() == w.alpha2()) {
        waves[0] = ori.wave();
        return 1;
    }
    waves[0] = w.wave();
    waves[1] = w.alpha1();
    waves[2] = w.alpha2();
    return 3;
}

int intsPredictSpot(const xrayc::DVector& v0, const Orientation* ori, const SangAngles& sangs,
                    bool balpha12, xrayc::FVector* dlambda, CoordXYGeo* xygeo, CoordXYRaw* xyraw,
                    float* rot1) {
    // Cleared first, so the single-wavelength path and the error returns leave a zero offset.
    for (int i = 0; i < 3; ++i) dlambda->az(i) = 0.0f;
    double wl[3];
    if (intsSpotWaves(*ori, balpha12, wl) == 1) {
        float rot2 = 0.0f;
        const int ier = geoVToXY(v0, *ori, 0.0f, sangs, xygeo, rot1, &rot2);
        *xyraw = CoordXYRaw(*xygeo);
        return ier;
    }
    // the three wavelengths, kept per thread: no allocation per spot
    xrayc::DVector& waves = waveRecs.mine().waves;
    for (int i = 0; i < 3; ++i) waves.az(i) = wl[i];
    CoordXYGeo xy[3];
    float r1[3] = {0, 0, 0}, r2[3] = {0, 0, 0};
    int ier[3] = {0, 0, 0};
    geoVToXYMulti(v0, *ori, waves, sangs, xy, r1, ier, r2);
    *xygeo = xy[0];
    *xyraw = CoordXYRaw(xy[0]);
    *rot1 = r1[0];
    // The position outputs are already set from the main wavelength here, even when a failure code
    // is returned.
    for (int i = 0; i < 3; ++i)
        if (ier[i] != 0) return ier[i];
    double da[3] = {0, 0, 0};
    for (int i = 1; i < 3; ++i) {
        // Folding makes rotations of 359.9 and 0.1 differ by 0.2 rather than by nearly a full
        // turn.
        da[i] = xrayc::fpFold180(static_cast<double>(r1[i]) - r1[0]);
        // Rejection needs large shifts in x, y and rotation together; one or two of them alone are
        // accepted.
        if (std::fabs(xy[i].m_x - xy[0].m_x) >= 100 && std::fabs(xy[i].m_y - xy[0].m_y) >= 100 &&
            std::fabs(da[i]) >= 10)
            return -1;
    }
    // the offset is applied to raw pixel positions: its rows run the other way round from the
    // geometric y
    const CoordXYRaw raw1(xy[1]), raw2(xy[2]);
    dlambda->az(0) = raw2.m_x - raw1.m_x;
    dlambda->az(1) = raw2.m_y - raw1.m_y;
    // Both differences are taken from the main wavelength's rotation, which cancels and leaves
    // alpha2 minus alpha1, as for x and y.
    dlambda->az(2) = static_cast<float>(da[2] - da[1]);
    return 0;
}

namespace {

// An angle in degrees brought into [0, 360).
double to360(double a) {
    // fmod keeps the sign of its argument: -30 stays -30 and needs the added turn to become 330.
    a = std::fmod(a, 360.0);
    return a < 0 ? a + 360.0 : a;
}

}  // namespace

int intsComputeBoxCenter(const HKLSetEntry* it, xrayc::FVector* cenXYZ) {
    if (!it->isTwinOverlap()) {
        cenXYZ->az(0) = it->m_xypred.m_x;
        cenXYZ->az(1) = it->m_xypred.m_y;
        cenXYZ->az(2) = it->m_rpred;
        return 1;
    }
    // Partners' rotations are moved to within half a turn of this entry's before averaging. With
    // own at 359, a partner at 1 counts as 361 and the mean is 360, not 180; the result can thus
    // lie outside [0, 360).
    const double own = to360(it->m_rpred);
    double sx = 0, sy = 0, sz = 0;
    int n = 0;
    for (const HKLSetEntry* e = it->firstTwinOverlap(); e != nullptr; e = e->nextTwinOverlap()) {
        double z = to360(e->m_rpred);
        while (z - own > 180.0) z -= 360.0;
        while (z - own < -180.0) z += 360.0;
        sx += e->m_xypred.m_x;
        sy += e->m_xypred.m_y;
        sz += z;
        ++n;
    }
    // The divisions need at least one entry in the overlap chain. The count is returned, as 1 is
    // for a spot without overlap.
    cenXYZ->az(0) = static_cast<float>(sx / n);
    cenXYZ->az(1) = static_cast<float>(sy / n);
    cenXYZ->az(2) = static_cast<float>(sz / n);
    return n;
}
