#include "engine/ints_lib.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <numbers>

#include "console/list_lib.h"
#include "geometry/geo_lib.h"
#include "geometry/physchar.h"
#include "profiles/mprf_lib.h"
#include "profiles/prof_lib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fp_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/perthread.h"

namespace {

double mdDVolDSTL2 = 0.0;
double mdVolScale0 = 1.0;
double mAlpha12Ratio = 2.0;

}  // namespace

void intsSetBoxFactor(const double& dvol, const double& dscale) {
    mdDVolDSTL2 = dvol;
    mdVolScale0 = dscale;
}

double intsGetBoxFactor(const double& dstl2) {
    double s = mdVolScale0;
    if (std::fabs(mdDVolDSTL2) >= 1e-6) {
        s = mdVolScale0 * std::exp(mdDVolDSTL2 * dstl2);
    } else if (std::fabs(s - 1.0) < 1e-6) {
        return 1.0;
    }
    // a volume scale that is not positive has no real cube root: it takes the smallest box
    const double f = s > 0 ? std::pow(s, 0.333333333333333) : 0.0;
    return std::clamp(f, 0.2, 5.0);
}

void intsSetAlpha1Dist(const double& a12ratio) {
    mAlpha12Ratio = a12ratio > 0 ? a12ratio : 2.0;
}

double intsGetAlpha1Dist() {
    return -1.0 / (mAlpha12Ratio + 1.0);
}

double intsHalfWidth(const float* line, int n, const double& thresh) {
    if (n < 1) return n;
    const double a = line[0];
    const double b = thresh * a;
    if (b <= 0 || a <= b) return n;
    for (int j = 1; j < n; ++j) {
        if (line[j] < b) return (j - 1) + (b - line[j - 1]) / (line[j] - line[j - 1]);
    }
    const double last = line[n - 1];
    if (last >= a) return n - 0.5;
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

// Coincidence correction off for the whole process when ZENT$NOCOIN is non-zero; read once.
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
    const xrayc::XCHdr& h = p->header();
    *time = h.getf(xrayc::hdrCUMULATIVE);
    const float req = h.getf(xrayc::hdrELAPSED_REQ);
    *reqtime = req > 0.0f ? std::round(*time / req) * req : *time;

    float ang[4] = {0, 0, 0, 0};
    h.get(xrayc::hdrANGLES, ang, 4);
    const int axis = std::clamp(h.geti(xrayc::hdrAXIS), 2, 3);
    sangs->m_2theta = ang[0];
    sangs->m_omega = ang[1];
    sangs->m_phi = ang[2];
    sangs->m_chi = ang[3];
    sangs->m_bphiscan = axis == 3;
    for (int k = 0; k < 4; ++k) sangs->m_angs[k] = ang[k];

    *width = h.getf(xrayc::hdrINCREMENT);
    const float range = h.getf(xrayc::hdrRANGE);
    *reqwidth = *width >= 0.0f ? range : -range;
    *nrows = h.geti(xrayc::hdrNROWS);
    *ncols = h.geti(xrayc::hdrNCOLUMNS);

    int counts[2] = {0, 0};
    *moncounts = readItem(h, xrayc::hdrNCOUNTS2, counts, 2) ? counts[1] : 0;
    if (rescan) {
        float a[5] = {0, 0, 0, 0, 0};
        const bool ok = readItem(h, xrayc::hdrAUTORNGE, a, 5);
        *rescan = ok && a[2] >= 1.0f && a[2] <= 1000.0f ? a[2] : 1.0f;
    }
    if (adbias) {
        int n5[5] = {0, 0, 0, 0, 0};
        if (readItem(h, xrayc::hdrNEXP5, n5, 5)) {
            *adbias = static_cast<float>(n5[1]);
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
        if (readItem(h, xrayc::hdrNONTIME, &nontime, 1) &&
            readItem(h, xrayc::hdrNLATE, &nlate, 1) && nontime >= 1)
            *coincidence = 1.0f + static_cast<float>(nlate) / static_cast<float>(nontime);
    }

    float lin[2] = {1.0f, 0.0f};
    *linear = readItem(h, xrayc::hdrLINEAR, lin, 2) ? lin[0] : 1.0f;
}

// ---- frame intake support ----

namespace {

int miMinFull = INT_MAX;
int miMaxFull = 0;
std::string msMinName = "UNKNOWN";
std::string msMaxName = "UNKNOWN";
bool mbFirstFull = true;

constexpr int kQueueRing = 10;
bool mQueueVerdicts[kQueueRing] = {};
int mQueueNext = 0;
bool mbQueueWarned = false;

}  // namespace

void intsAccumFullScaleStats(int ifull, const std::string* sname) {
    if (sname == nullptr) {
        msMinName = msMaxName = "UNKNOWN";
        miMinFull = INT_MAX;
        miMaxFull = 0;
        mbFirstFull = true;
        return;
    }
    if (ifull < miMinFull || mbFirstFull) {
        miMinFull = ifull;
        msMinName = *sname;
    }
    if (ifull > miMaxFull || mbFirstFull) {
        miMaxFull = ifull;
        msMaxName = *sname;
    }
    mbFirstFull = false;
}

void intsGetFullScaleStats(int* minFull, int* maxFull, std::string* minName, std::string* maxName) {
    *minFull = miMinFull;
    *maxFull = miMaxFull;
    *minName = msMinName;
    *maxName = msMaxName;
}

void intsCheckQueueSize(const xrayc::XCMatrix<float>* perFrame, PINT_PUTWARNFUNC PUTWARN) {
    if (perFrame == nullptr) {
        std::fill(std::begin(mQueueVerdicts), std::end(mQueueVerdicts), false);
        mQueueNext = 0;
        mbQueueWarned = false;
        return;
    }
    // the all-component mean queue use, percent
    mQueueVerdicts[mQueueNext] = perFrame->az(12, 0) >= 80.0f;
    mQueueNext = (mQueueNext + 1) % kQueueRing;
    if (mbQueueWarned) return;
    const int nfull =
        static_cast<int>(std::count(std::begin(mQueueVerdicts), std::end(mQueueVerdicts), true));
    if (nfull > 5) {
        if (PUTWARN)
            PUTWARN(2, true, "WARNING: queue >= 80% full; consider increasing frame queue size.\n");
        mbQueueWarned = true;
    }
}

// ---- spot profile parameters ----

void intsComputeNominalPosition(int nrows, int ncols, const SangAngles& sangs,
                                const xrayc::FVector& rotaxis, const PhysChar& sDet,
                                const Orientation& ori, CoordXYGeo* xygeo) {
    constexpr double fNiceLorentz = 0.6;
    constexpr double kRad = std::numbers::pi / 180.0;
    double best = 0;
    for (int k = -1; k < 8; ++k) {
        CoordXYGeo xy(0.0, 0.0);
        if (k >= 0) {
            const double a = 45.0 * k * kRad;
            xy = CoordXYGeo(std::cos(a) * ncols / 4.0, std::sin(a) * nrows / 4.0);
        }
        LpCor lp{};
        geoXYToLp(xy, ori, sangs, rotaxis, sDet, nrows, ncols, &lp, nullptr, nullptr);
        const double dist = std::fabs(lp.fLorentz - fNiceLorentz);
        if (k < 0 || dist < best) {
            best = dist;
            *xygeo = xy;
        }
    }
}

// ---- spot size ----

void intsAccumSpotSize(HKLSetEntry* it, int ix, int iy, int iz) {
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

namespace {

// Edge value of the profile relative to its peak against the size factor for background
// fractions 0.25, 0.75 and 1.0.
struct tableRow {
    double tMax;
    double tBG[3];
};
constexpr tableRow tableStruct[8] = {{0.01, {0.7, 0.95, 1.0}}, {0.02, {0.8, 0.99, 1.01}},
                                     {0.05, {0.9, 1.05, 1.3}}, {0.1, {1.0, 1.1, 1.4}},
                                     {0.15, {1.05, 1.2, 1.5}}, {0.2, {1.1, 1.3, 1.6}},
                                     {0.5, {1.2, 1.4, 1.8}},   {1.0, {1.5, 1.6, 2.0}}};
constexpr double tFracBG[3] = {0.25, 0.75, 1.0};
constexpr double fIOvSMax = 50.0;

// The size factor of an axis whose face reaches t of the peak, at background fraction fracBG.
double profileEdgeFactor(double t, double fracBG) {
    double row[3];
    if (t <= tableStruct[0].tMax) {
        std::copy(std::begin(tableStruct[0].tBG), std::end(tableStruct[0].tBG), row);
    } else if (t >= tableStruct[7].tMax) {
        std::copy(std::begin(tableStruct[7].tBG), std::end(tableStruct[7].tBG), row);
    } else {
        int k = 1;
        while (tableStruct[k].tMax < t) ++k;
        const tableRow& a = tableStruct[k - 1];
        const tableRow& b = tableStruct[k];
        const double f = (t - a.tMax) / (b.tMax - a.tMax);
        for (int i = 0; i < 3; ++i) row[i] = a.tBG[i] + f * (b.tBG[i] - a.tBG[i]);
    }
    if (fracBG <= tFracBG[0]) return row[0];
    if (fracBG >= tFracBG[2]) return row[2];
    const int i = fracBG <= tFracBG[1] ? 0 : 1;
    const double f = (fracBG - tFracBG[i]) / (tFracBG[i + 1] - tFracBG[i]);
    return row[i] + f * (row[i + 1] - row[i]);
}

std::string fmt3(const char* label, double a, double b, double c) {
    char line[160];
    std::snprintf(line, sizeof line, "%s%f %f %f", label, a, b, c);
    return line;
}

}  // namespace

void intNewSpotSize(int iPass, bool bWide, bool bUpdate, bool bTooMuchOverlap, const double& fracBG,
                    xrayc::DVector* newSize) {
    static int iPrint = -1;
    static Profile p;
    static xrayc::DVector prevSize(3, 0, 0.0, 0.0, 0.0);
    static xrayc::DVector directPix(3, 0), directDeg(3, 0), newtemp(3, 0);
    static xrayc::FVector extents(3, 0), maxbound(3, 0);
    if (iPrint < 0) {
        int v = 0;
        iPrint = xrayc::envGetAsInt("ZENT$SIZING_DIAG", &v) == 0 && v != 0 ? 1 : 0;
    }
    const bool diag = xrayc::dbgGetLevel() > 2 || iPrint == 1;

    IntSpotSizes& s = intSpotSizes();
    const XformSpotParam& xs = intXSpot();
    const Models* models = intModels();
    p.resize(Profile::m_dfltzhalf, Profile::m_dfltyhalf, Profile::m_dfltxhalf);
    models->getRMSProfile(&p);
    if (diag) p.print("RMS Profile", listPutLine, 132, 100.0f);

    const double sums[3] = {s.m_x, s.m_y, s.m_z}, wts[3] = {s.m_wx, s.m_wy, s.m_wz};
    for (int j = 0; j < 3; ++j) directPix.az(j) = wts[j] > 0 ? sums[j] / wts[j] : 0.0;
    directDeg.az(0) = directPix.az(0) * xs.m_pixToDeg;
    directDeg.az(1) = directPix.az(1) * xs.m_pixToDeg;
    directDeg.az(2) = directPix.az(2) * xs.m_frameToDeg;

    if (newSize->nEl() != 3) newSize->resize(3, 0);
    newSize->az(0) = xs.m_spotsizePPD.az(0) * xs.m_pixToDeg;
    newSize->az(1) = xs.m_spotsizePPD.az(1) * xs.m_pixToDeg;
    newSize->az(2) = xs.m_spotsizePPD.az(2);

    for (int j = 0; j < 3; ++j) s.m_adjIOvSig.az(j) = s.m_adjProfBounds.az(j) = 1.0;
    s.m_zBasisPartiality = false;

    float peak = 0.0f;
    for (const float v : p) peak = std::max(peak, v);
    p.getExtents(0.02f * peak, &extents, &maxbound);

    const double rRaw = s.m_wIOvSig > 0 ? s.m_fIOvSig / s.m_wIOvSig : 0.0;
    const double r = std::clamp(rRaw, 1.0, fIOvSMax);
    const double m = s.m_wMissing > 0 ? s.m_dMissingV / s.m_wMissing : 0.0;
    const double dMissingBias = std::clamp(m - 0.2, 0.0, 0.8);
    double B = 1.0, zMosaic = 0.0;
    for (int j = 0; j < 3; ++j) {
        const double bz = 1.0 - 0.625 * dMissingBias;
        B = j == 2 ? bz : (1.0 + bz) / 2.0;
        double S = ((1.0 - 0.02 * r) * 0.2 + 1.0) * 1.1 * B;
        newtemp.az(j) = S * directDeg.az(j);
        if (j == 2 && directPix.az(2) < 3.0) {
            S = B * (bWide ? 1.0 : 0.7 + 0.6 * 0.02 * r);
            zMosaic = models->zMosaic(directDeg.az(2));
            newtemp.az(2) = S * zMosaic;
            s.m_zBasisPartiality = true;
        }
        const double v = profileEdgeFactor(maxbound.az(j), fracBG);
        double factor = v;
        if (iPass == -1) {
            newtemp.az(j) *= v;
        } else if (iPass >= -2 && iPass <= 2) {
            const double a = newtemp.az(j), b = prevSize.az(j);
            if ((b > a && v > 1) || (b < a && v < 1)) {
                // halfway to the previous size; a zero estimate takes the previous one's half
                newtemp.az(j) = 0.5 * (a + b);
                factor = a != 0 ? newtemp.az(j) / a : 1.0;
            } else {
                newtemp.az(j) = a * v;
            }
        } else if (j == 2 && !bTooMuchOverlap && s.m_zBasisPartiality) {
            newtemp.az(2) *= v;
        } else {
            newtemp.az(j) = newSize->az(j) * v;
        }
        s.m_adjIOvSig.az(j) = S;
        s.m_adjProfBounds.az(j) = factor;
    }
    if (iPass != -1)
        for (int j = 0; j < 3; ++j) newSize->az(j) = newtemp.az(j);

    if (diag) {
        char line[160];
        listPutLine("Computing updated spot size:");
        std::snprintf(line, sizeof line, "dMissing, Bias: %f %f", m, B);
        listPutLine(line);
        listPutLine(fmt3("direcDeg: ", directDeg.az(0), directDeg.az(1), directDeg.az(2)));
        listPutLine(fmt3("direcPix: ", directPix.az(0), directPix.az(1), directPix.az(2)));
        listPutLine(fmt3("extents:  ", extents.az(0), extents.az(1), extents.az(2)));
        listPutLine(fmt3("maxBoun:  ", maxbound.az(0), maxbound.az(1), maxbound.az(2)));
        listPutLine(fmt3("adjBoun:  ", s.m_adjProfBounds.az(0), s.m_adjProfBounds.az(1),
                         s.m_adjProfBounds.az(2)));
        listPutLine(
            fmt3("adjIOvS:  ", s.m_adjIOvSig.az(0), s.m_adjIOvSig.az(1), s.m_adjIOvSig.az(2)));
        std::snprintf(line, sizeof line, "zPar,I/s: %d %f %f", s.m_zBasisPartiality ? 1 : 0,
                      models->zMosaic(directDeg.az(2)), rRaw);
        listPutLine(line);
        listPutLine(fmt3("newTemp:  ", newtemp.az(0), newtemp.az(1), newtemp.az(2)));
        listPutLine(fmt3("prevSize: ", prevSize.az(0), prevSize.az(1), prevSize.az(2)));
        listPutLine(fmt3("newSize:  ", newSize->az(0), newSize->az(1), newSize->az(2)));
    }
    if (bUpdate)
        for (int j = 0; j < 3; ++j) prevSize.az(j) = newSize->az(j);
}

// ---- prediction of one spot ----

namespace {

constexpr float SPOTWIDTH_ADD = 3.5f;

}  // namespace

float intsComputePaddedResolutionLimit(const float& resmax, const xrayc::FVector& spotsize,
                                       const float& wave, float* ttret) {
    constexpr double kDeg = 180.0 / std::numbers::pi;
    const double s = std::min(1.0, static_cast<double>(wave) / (2.0 * resmax));
    // a limit of 0 or less means none: the whole sphere
    const double sc = resmax > 0 ? s : 1.0;
    const float ttmax = static_cast<float>(2.0 * std::asin(sc) * kDeg) +
                        SPOTWIDTH_ADD * std::max(spotsize.az(0), spotsize.az(1));
    const float vlimpad = static_cast<float>(2.0 * std::sin(ttmax / 2.0 / kDeg) / wave);
    if (ttret) *ttret = ttmax;
    return 1.0f / std::max(vlimpad, 1e-6f);
}

namespace {

struct alignas(64) WaveScratch {
    xrayc::DVector waves{3, 0};
};
constinit xrayc::XCPerThread<WaveScratch> waveRecs;

}  // namespace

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
    for (int i = 0; i < 3; ++i)
        if (ier[i] != 0) return ier[i];
    double da[3] = {0, 0, 0};
    for (int i = 1; i < 3; ++i) {
        da[i] = xrayc::fpFold180(static_cast<double>(r1[i]) - r1[0]);
        if (std::fabs(xy[i].m_x - xy[0].m_x) >= 100 && std::fabs(xy[i].m_y - xy[0].m_y) >= 100 &&
            std::fabs(da[i]) >= 10)
            return -1;
    }
    // the offset is applied to raw pixel positions: its rows run the other way round from the
    // geometric y
    const CoordXYRaw raw1(xy[1]), raw2(xy[2]);
    dlambda->az(0) = raw2.m_x - raw1.m_x;
    dlambda->az(1) = raw2.m_y - raw1.m_y;
    dlambda->az(2) = static_cast<float>(da[2] - da[1]);
    return 0;
}
