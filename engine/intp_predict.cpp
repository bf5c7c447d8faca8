// The prediction pass over a frame's detector rows (intpPredict, declared in intp_lib.h): the
// component's sample selected, the rows scanned in slices on the pool (intpPredictRows) with
// exact indices every 32 columns of every 32nd row and the pixels of every predicted spot
// marked, the predictions carried from one frame to the next while they still hold, and the
// frame's reflections filed. Beside it the angular samples a frame needs
// (intpComputeMinZSamples) and the marking of one spot's pixels (intpMarkSpotPixels). It calls
// down into intp_lib.cpp and ints_lib.cpp. The module's state is the one IntpState below,
// written by the passes and by the two setters at the end; the row scans' scratch is per thread.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <numbers>
#include <vector>

#include "engine/int_internal.h"
#include "engine/intp_lib.h"
#include "engine/ints_lib.h"
#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "geometry/zskewlib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/fp_lib.h"
#include "xrayc/perthread.h"
#include "xrayc/simd_lib.h"
#include "xrayc/thr_lib.h"

using namespace int_internal;

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double SPOTSIZE_SCALE = 1.2;
constexpr double SPOTZ_PAD = 0.52;
constexpr int kBand = 32;            // exact indices every 32 columns of every 32nd row
constexpr int kMaxCarried = 64;      // components whose predictions are carried between frames
constexpr float kIndexReach = 1e6f;  // far beyond any index a key can pack

// ---- predictions carried from one frame to the next ----

// One candidate's prediction. While the orientation, the fixed goniometer angles and the
// detector stay the same, it holds at every scan angle that places the same roots, so a frame
// takes it over from the frame before instead of predicting the candidate again.
struct CarriedSpot {
    HKLKey m_key;
    double v[3] = {0, 0, 0};  // the reciprocal vector it was predicted for
    GeoRoots roots[3];
    double placed[3] = {0, 0, 0};
    int nWaves = 0;
    int status = 0;  // of intsPredictSpot
    CoordXYGeo xygeo;
    CoordXYRaw xyraw;
    float rot1 = 0;
    float dlambda[3] = {0, 0, 0};
    bool bStretch = false;  // dvdz and dxydz hold the spot's stretch (only for a marked spot)
    double dvdz = 0;
    CoordXYRaw dxydz;

    bool operator==(const CarriedSpot& o) const { return m_key == o.m_key; }
};

int carriedHash(const CarriedSpot& c) {
    return c.m_key.hash();
}

using CarrySet = HashSet<CarriedSpot>;

// Where a slice finds the frame before's predictions (one set per slice of that frame, read
// only while the pass runs) and keeps this frame's.
struct CarryView {
    CarrySet* own = nullptr;
    const std::vector<CarrySet>* prior = nullptr;
    int self = 0;
};

// Everything besides the candidate's vector and the scan angle that a carried prediction and
// its stretch depend on; the prediction is carried only while all of it is unchanged.
struct CarryContext {
    double wave, alpha1, alpha2, dpix, detpar[6], zeros[4], xtltrans[3];
    double twotheta, omega, phi, chi, tau;  // the scan angle itself left 0
    double nominalRate;
    float xbeam, ybeam;
    int nrows, ncols, linear, bphiscan, bAlpha12, shutterless;
};

void fillContext(CarryContext* c, const Orientation& ori, const SangAngles& s, bool bAlpha12) {
    std::memset(c, 0, sizeof *c);  // padding too: contexts are compared byte by byte
    c->wave = ori.wave();
    c->alpha1 = ori.m_wavel.alpha1();
    c->alpha2 = ori.m_wavel.alpha2();
    c->dpix = ori.dpix();
    std::copy(ori.cdetpar(), ori.cdetpar() + 6, c->detpar);
    std::copy(ori.czeros(), ori.czeros() + 4, c->zeros);
    std::copy(ori.cxtltrans(), ori.cxtltrans() + 3, c->xtltrans);
    c->twotheta = s.m_2theta;
    c->omega = s.m_bphiscan ? s.m_omega : 0.0;
    c->phi = s.m_bphiscan ? 0.0 : s.m_phi;
    c->chi = s.m_chi;
    c->tau = sangGetTau();
    c->nominalRate = xformNominalRate();
    coordGetUnwarpedBeamCenter(&c->xbeam, &c->ybeam);
    c->nrows = coordGetFrameRows();
    c->ncols = coordGetFrameColumns();
    c->linear = coordGetLinear() ? 1 : 0;
    c->bphiscan = s.m_bphiscan ? 1 : 0;
    c->bAlpha12 = bAlpha12 ? 1 : 0;
    c->shutterless = ZShutterless::isShutterless() ? 1 : 0;
}

// The predictions of one component: the frame before's and this frame's, one set per slice.
struct CarryStore {
    CarryContext ctx{};
    bool valid = false;
    std::vector<CarrySet> prior, cur;
};

// A carried prediction holds for v at the angles s when v is the same to the bit and every
// wavelength places the same root.
bool stillHolds(const CarriedSpot& c, const double* v, const Orientation& ori,
                const SangAngles& s) {
    if (std::memcmp(c.v, v, sizeof c.v) != 0) return false;
    for (int i = 0; i < c.nWaves; ++i) {
        if (c.roots[i].status == 1) continue;
        const double r = geoPlacedRoot(c.roots[i], ori, s);
        if (std::memcmp(&r, &c.placed[i], sizeof r) != 0) return false;
    }
    return true;
}

// ---- per-thread scratch ----

// The row scans run on pool workers, each in its own record, hence outside the IntpState.

struct alignas(64) ScanScratch {
    std::vector<HKLKey> keyrow, prev_keyrow;  // column c at entry c + 4
    // a row's runs of one key by first column, then a start past every column: the row being
    // scanned and the row above, in turn
    std::vector<int> runStart[2];
    std::vector<HKLKey> runKey[2];
    xrayc::FMatrix hkllrow, hklurow, dhkldy;
    std::vector<float> rowHeld;        // the row's interpolated indices held to +-1e6
    std::vector<long> rowFp, rowStep;  // the row's block steps, entry 3 b + i for index i
    xrayc::DVector v0{3, 0};
    xrayc::FVector dlambda{3, 0};
    SangAngles sangles{};
    HKLs hkls;
    CarryView carry;  // set by the pass for the slice it runs
    CarriedSpot probe, fresh;
    std::int64_t nLookups = 0;
    std::int64_t nPredictions = 0;
    std::int64_t nCarried = 0;
};
constinit xrayc::XCPerThread<ScanScratch> scanRecs;

struct alignas(64) RowScratch {
    std::vector<CoordXYGeo> xy = std::vector<CoordXYGeo>(256);
    SangAngles sangles{};
    ZSkewed zs;
    xrayc::DVector hkl{3, 0};
};
constinit xrayc::XCPerThread<RowScratch> rowRecs;

struct alignas(64) MinZScratch {
    float r[3] = {0, 0, 0};
    double dv0[3] = {0, 0, 0};
    double dv1[3] = {0, 0, 0};
};
constinit xrayc::XCPerThread<MinZScratch> minzRecs;

// ---- module state of the passes (main thread) ----

// What a slice left beside its record: its error and its counts.
struct alignas(64) SliceAux {
    std::exception_ptr error;
    CarryView carry;
    std::int64_t nLookups = 0;
    std::int64_t nPredictions = 0;
    std::int64_t nCarried = 0;
};

// The module's state: written by the passes on the main thread; a slice reads the tables and
// writes only its own record and SliceAux.
struct IntpState {
    std::vector<HashSet<IntpMarkedSpot>> marked;  // one per computing thread
    std::vector<IntpPredictRowsThread> records;
    std::vector<SliceAux> aux;
    HKLSetEntry hentry;                // every field zero or null: the template of a new entry
    bool bForceSingleThreaded = true;  // until a pass finds its first spot
    IntpPassCounts last;
    std::vector<CarryStore> carry;   // by component
    xrayc::ThrSliceBalance balance;  // the rows of each slice
};

IntpState s_intp;

// Tables sized from the computing threads, grown when the pool has grown since.
void ensureTables(IntpState& st, int nthreads) {
    while (static_cast<int>(st.marked.size()) < nthreads) {
        st.marked.emplace_back();
        st.marked.back().init(512, intpHash);
        st.marked.back().setMaxFilled(0.75);
    }
    if (static_cast<int>(st.records.size()) < nthreads) st.records.resize(nthreads);
    if (static_cast<int>(st.aux.size()) < nthreads) st.aux.resize(nthreads);
}

// The index vector h + m q1 + n q2 + p q3 with the sample's first subsystem's Q-vectors.
void satelliteIndexVector(const SampCompound::SampSample& s, const int* idx, double* f) {
    for (int i = 0; i < 3; ++i) f[i] = idx[i];
    if (s.m_SSubsystem.empty()) return;
    const auto& q = s.m_SSubsystem[0].m_q;
    const int nq = std::min({s.m_nSatIndices, 3, static_cast<int>(q.size())});
    for (int j = 0; j < nq; ++j)
        for (int i = 0; i < 3; ++i) f[i] += idx[3 + j] * q[static_cast<size_t>(j)].az(i);
}

inline void mulOrt(const double* ort, const double* f, double* v) {
    // column by column
    for (int i = 0; i < 3; ++i) v[i] = ort[i] * f[0] + ort[i + 3] * f[1] + ort[i + 6] * f[2];
}

// The key of an index triple already carrying the offset 511, or false when it cannot be
// packed.
inline bool packTriple(int h, int k, int l, HKLKey* key) {
    if (static_cast<unsigned>(h) > 1023u || static_cast<unsigned>(k) > 1023u ||
        static_cast<unsigned>(l) > 1023u)
        return false;
    key->setOffset(h, k, l);
    return true;
}

// std::lround for |x| < 2^62 without the library call, so that a loop of it vectorises: the
// fraction left by truncation is exact, and halves go away from zero.
inline long roundHalfAwayNear(double x) {
    const long i = static_cast<long>(x);
    const double f = x - static_cast<double>(i);
    // without branches: the fraction is as likely above a half as below
    return i + static_cast<long>(f >= 0.5) - static_cast<long>(f <= -0.5);
}

// std::fmin(std::fmax(v, -kIndexReach), kIndexReach) without the library calls, the same for
// every v: NaN fails the first test and goes to the low end.
inline float clampToReach(float v) {
    const float lo = v > -kIndexReach ? v : -kIndexReach;
    return lo < kIndexReach ? lo : kIndexReach;
}

// One block's indices in fixed point with 16 fraction bits: column r of the block holds
// (fp + r step) >> 16 (offset 511), rounded down.
struct BlockSteps {
    long fp[3], step[3];

    // Small enough that no column's value leaves 32 bits, so the 64-bit arithmetic below gives
    // what adding the step column by column would.
    bool exact() const {
        for (int i = 0; i < 3; ++i)
            if (std::abs(fp[i]) >= (1 << 30) || std::abs(step[i]) >= (1 << 24)) return false;
        return true;
    }
    int at(int i, int r) const { return static_cast<int>((fp[i] + r * step[i]) >> 16); }
    // The first column after the one holding value v of index i where the index differs, or n
    // when none of the block's n columns does.
    int nextChange(int i, int v, int n) const {
        if (at(i, n - 1) == v) return n;  // the usual case: one value to the block's end
        const long s = step[i];
        long r;
        if (s > 0)
            r = ((static_cast<long>(v + 1) << 16) - fp[i] + s - 1) / s;
        else if (s < 0)
            r = (fp[i] - (static_cast<long>(v) << 16) + 1 - s - 1) / -s;
        else
            return n;
        return r < n ? static_cast<int>(r) : n;
    }
};

}  // namespace

void intpSelectComponent(const SampCompound& samp, int iComponent, int* iSample, int* iComp) {
    int is = 0, ic = 0;
    if (iComponent >= 0 && iComponent < 8) {
        if (iComponent < samp.m_iMap.nEl()) {
            const int m = samp.m_iMap.az(iComponent);
            is = m == 0 ? 0 : std::abs(m) - 1;
        }
        if (iComponent < samp.m_iComp.nEl()) {
            const int c = samp.m_iComp.az(iComponent);
            ic = c <= 0 ? 0 : c - 1;
        }
    }
    if (is >= static_cast<int>(samp.m_Sample.size())) is = 0;
    if (!samp.m_Sample.empty() &&
        ic >= static_cast<int>(samp.m_Sample[static_cast<size_t>(is)].m_Component.size()))
        ic = 0;
    *iSample = is;
    *iComp = ic;
}

void intpComputeRowHKLs(CoordXYRaw xy, const float& dx, const SangAngles& sangles,
                        const Orientation& ori, xrayc::FMatrix* hklrow) {
    RowScratch& w = rowRecs.mine();
    const int n = hklrow->ncolumns();
    if (static_cast<int>(w.xy.size()) < n) w.xy.resize(static_cast<size_t>(n));
    float* out = hklrow->data();
    if (!ZShutterless::isShutterless()) {
        for (int j = 0; j < n; ++j)
            w.xy[static_cast<size_t>(j)] = CoordXYGeo(CoordXYRaw(xy.m_x + j * dx, xy.m_y));
        geoXYsToHKLs(w.xy.data(), n, ori, sangles, nullptr, out);
        return;
    }
    w.sangles = sangles;
    const double scan0 = scanAngle(w.sangles);
    for (int j = 0; j < n; ++j) {
        const float x = xy.m_x + j * dx;
        w.zs.skew(x, xy.m_y);
        scanAngle(w.sangles) = scan0 + w.zs.m_zskew;
        double h[3];
        geoXYToHKL(CoordXYGeo(CoordXYRaw(x, xy.m_y)), ori, w.sangles, h);
        for (int i = 0; i < 3; ++i) out[3 * j + i] = static_cast<float>(h[i]);
    }
}

float intpComputeMinZSamples(int nrows, int ncols, const float& width, const float& resmax,
                             const SangAngles& sangles, const Orientation& ori) {
    MinZScratch& w = minzRecs.mine();
    const float swing = static_cast<float>(sangles.m_2theta - ori.zeros().az(0));
    const float corners[4][2] = {{0.0f, 0.0f},
                                 {0.0f, static_cast<float>(nrows - 1)},
                                 {static_cast<float>(ncols - 1), static_cast<float>(nrows - 1)},
                                 {static_cast<float>(ncols - 1), 0.0f}};
    xrayc::FVector r(w.r, 3, 0);
    CoordXYGeo best;
    float ttBest = 0.0f;
    for (int i = 0; i < 4; ++i) {
        const CoordXYGeo g(CoordXYRaw(corners[i][0], corners[i][1]));
        float tt = 0.0f;
        geoXYToR(g, ori, swing, &r, &tt, nullptr);
        if (i == 0 || tt > ttBest) {
            ttBest = tt;
            best = g;
        }
    }
    xrayc::DVector dv0(w.dv0, 3, 0), dv1(w.dv1, 3, 0);
    geoXYToV(best, ori, sangles, &dv0);
    SangAngles s = sangles;
    scanAngle(s) += 0.25;
    geoXYToV(best, ori, s, &dv1);
    for (int i = 0; i < 3; ++i) w.dv1[i] -= w.dv0[i];
    const double len = std::sqrt(w.dv1[0] * w.dv1[0] + w.dv1[1] * w.dv1[1] + w.dv1[2] * w.dv1[2]);
    if (resmax > 0 && len > 1.0 / resmax)
        for (double& e : w.dv1) e *= (1.0 / resmax) / len;
    double dMax = 0.0;
    const xrayc::DMatrix& oi = ori.oi();
    for (int i = 0; i < 3; ++i) {
        const double d = std::fabs(
            4.0 * (oi.az(i, 0) * w.dv1[0] + oi.az(i, 1) * w.dv1[1] + oi.az(i, 2) * w.dv1[2]));
        dMax = std::max(dMax, d);
    }
    dMax *= std::fabs(width);
    return dMax > 0 ? static_cast<float>(2.0 * dMax) : 1.0f;
}

namespace {

// The ellipses of one spot of known stretch dvdz and pixel motion dxydz, as far as they are seen
// within the frame's angular window.
void markStretched(xrayc::XCFrame<unsigned int>* frame, double stl2, const CoordXYRaw& xyraw,
                   double rot1, double dvdz, const CoordXYRaw& dxydz, double fFrameMid,
                   double widnom, const float* dlambda, const Orientation& ori,
                   const xrayc::FVector& spotsize) {
    const double boxfactor = intsGetBoxFactor(stl2);
    const double zstretch = dvdz > 0.001 ? dvdz : 0.001;
    const double halfSpot = SPOTZ_PAD * std::fabs(spotsize.az(2));
    const double halfBgW = SPOTZ_PAD * std::fabs(widnom);
    const double zHalf = boxfactor * halfSpot / zstretch + halfBgW;

    double mid = fFrameMid;
    if (ZShutterless::isShutterless()) {
        ZShutterless z;
        z.skew(xyraw.m_x, xyraw.m_y);
        mid += z.m_zskew;
    }
    const double lo = mid - halfBgW, hi = mid + halfBgW;
    const double a1dist = intsGetAlpha1Dist();
    const double adist[2] = {a1dist, a1dist + 1.0};
    const bool resolved = dlambda[0] != 0.0f || dlambda[1] != 0.0f;
    const double pixSpot[2] = {ori.dpix() * spotsize.az(0) * kDeg,
                               ori.dpix() * spotsize.az(1) * kDeg};
    for (int line = 0; line < 2; ++line) {
        if (line == 1 && !resolved) break;
        const double rota = rot1 + adist[line] * dlambda[2];
        const double zlo = rota - zHalf, zhi = rota + zHalf;
        if (!(zhi >= lo) || zlo > hi) continue;  // not seen on this frame
        const double zSpotLo = std::max(zlo, lo), zSpotHi = std::min(zhi, hi);
        const double dRot1 = xrayc::fpFold180((zSpotLo + zSpotHi) / 2.0 - rota);
        const double dz = zSpotHi - zSpotLo;
        const double xsize = boxfactor * (dz * std::fabs(dxydz.m_x) + pixSpot[0]) * SPOTSIZE_SCALE;
        const double ysize = boxfactor * (dz * std::fabs(dxydz.m_y) + pixSpot[1]) * SPOTSIZE_SCALE;
        const double xc = xyraw.m_x + dRot1 * dxydz.m_x + adist[line] * dlambda[0];
        const double yc = xyraw.m_y + dRot1 * dxydz.m_y + adist[line] * dlambda[1];
        intpMarkArea(frame, xc, yc, xsize, ysize);
    }
}

}  // namespace

void intpMarkSpotPixels(xrayc::XCFrame<unsigned int>* frame, const xrayc::DVector& v0,
                        const double& stl2, const xrayc::FVector& /*rotaxis*/,
                        const CoordXYGeo& /*xygeo*/, const CoordXYRaw& xyraw, const double& rot1,
                        const SangAngles& sangles, const double& fFrameMid, const double& widnom,
                        const XformSpotParam& xspot, const xrayc::FVector& dlambda,
                        const Orientation& ori, const xrayc::FVector& spotsize) {
    double dvdz = 0.0;
    CoordXYRaw dxydz;
    xformXYZStretch(v0, xyraw, rot1, sangles, widnom, xspot, dlambda, ori, false, &dvdz, &dxydz);
    markStretched(frame, stl2, xyraw, rot1, dvdz, dxydz, fFrameMid, widnom, dlambda.data(), ori,
                  spotsize);
}

namespace {

// What the steps of one slice's row scan share: the call's arguments, the component's sample and
// orientation, the limits, the band of interpolated indices, the rows of keys and the row at hand.
struct RowScan {
    ScanScratch& w;
    const int iFrom, iTo, ncols;
    const bool bAlpha12;
    const float width, fFrameMidAngle;
    const xrayc::FVector& spotsize;
    const XformSpotParam& xspot;
    const SangAngles& sangles_in;
    HashSet<IntpMarkedSpot>* const marked;
    xrayc::XCFrame<unsigned int>* const frame;

    // the component
    int iSample = 0, iLatt = 0, nSat = 0;
    const SampCompound::SampSample* smp = nullptr;
    const Orientation* rOri = nullptr;
    const double* ort = nullptr;
    float wave = 0.0f;
    double scan0 = 0.0;  // the scan angle of the pass

    // the limits
    double vlim2 = 0.0;
    float vlimpad2 = 0.0f;

    // the band: the indices at its lower and upper rows and their change per row, every 32
    // columns and one more for a last partial block and its right-hand end
    int nblocks = 0, nhkl = 0, upper = 0;
    float *lrow = nullptr, *urow = nullptr, *drow = nullptr;
    float* rowHeld = nullptr;
    long *rowFp = nullptr, *rowStep = nullptr;
    HKLKey *keyrow = nullptr, *prevrow = nullptr;  // column c at [c]; keyrow: satellite rows
    int* runStart = nullptr;                       // the row's runs so far
    HKLKey* runKey = nullptr;
    int nruns = 0;
    int* upStart = nullptr;  // the row above's runs, and the one holding the column
    HKLKey* upKey = nullptr;
    int upAt = 0;

    // the row
    int iy = 0;
    int last[3] = {0, 0, 0};
    int idx[6] = {0, 0, 0, 0, 0, 0};
    IntpMarkedSpot spot{};
};

void selectComponent(RowScan& s, const SampCompound& samp, int iComponent) {
    int iComp = 0;
    intpSelectComponent(samp, iComponent, &s.iSample, &iComp);
    s.smp = &samp.m_Sample[static_cast<size_t>(s.iSample)];
    s.iLatt = s.smp->m_iLattice;
    s.nSat = s.smp->m_nSatIndices;
    s.rOri = &s.smp->m_Component[static_cast<size_t>(iComp)].m_ori;
    s.ort = s.rOri->ort().data();
    s.wave = static_cast<float>(s.rOri->wave());
}

// The pass's angles into the thread's copy, the thread's tables sized for the frame's columns,
// and the slice's marked spots forgotten when the pass starts a frame.
void prepareScratch(RowScan& s, bool bRepredictWide) {
    ScanScratch& w = s.w;
    w.sangles = s.sangles_in;
    s.scan0 = scanAngle(w.sangles);
    s.nblocks = (s.ncols + kBand - 1) / kBand;
    const int ncolHKL = s.nblocks + 1;
    s.nhkl = 3 * ncolHKL;
    for (xrayc::FMatrix* m : {&w.hkllrow, &w.hklurow, &w.dhkldy})
        if (m->nrows() != 3 || m->ncolumns() != ncolHKL) m->resize(3, ncolHKL, 0, 0);
    // 4 columns either side read as empty
    w.keyrow.resize(static_cast<size_t>(s.ncols) + 8);
    w.prev_keyrow.resize(static_cast<size_t>(s.ncols) + 8);
    for (int i = 0; i < 2; ++i) {
        w.runStart[i].resize(static_cast<size_t>(s.ncols) + 1);
        w.runKey[i].resize(static_cast<size_t>(s.ncols));
    }
    w.rowHeld.resize(static_cast<size_t>(s.nhkl));
    w.rowFp.resize(static_cast<size_t>(s.nhkl));
    w.rowStep.resize(static_cast<size_t>(s.nhkl));
    s.rowHeld = w.rowHeld.data();
    s.rowFp = w.rowFp.data();
    s.rowStep = w.rowStep.data();
    if (!bRepredictWide) s.marked->clear();
}

// The resolution limits; the padded one is also the pass's result, stored by the first thread.
void setLimits(RowScan& s, float resmax, float* respad) {
    const double vlim = 1.0 / std::max(static_cast<double>(resmax), 1e-6);
    s.vlim2 = vlim * vlim;
    float ttmax = 0.0f;
    const float fResPad = intsComputePaddedResolutionLimit(resmax, s.spotsize, s.wave, &ttmax);
    if (xrayc::thrGetCurrentPoolThreadID() == 0 && respad != nullptr) *respad = fResPad;
    ttmax += std::max(s.spotsize.az(0), s.spotsize.az(1));
    const float vlimpad = static_cast<float>(2.0 * std::sin(ttmax / 2.0 * kDeg) / s.wave);
    s.vlimpad2 = vlimpad * vlimpad;
}

void newBand(RowScan& s) {
    for (int i = 0; i < s.nhkl; ++i) s.drow[i] = (s.urow[i] - s.lrow[i]) / kBand;
}

// The exact indices at the first and last rows of the band that holds the slice's first row,
// then the band's interpolation carried down to that row step by step: a slice that starts
// inside a band sees the same indices, to the bit, as one that came down from its top.
void startBands(RowScan& s) {
    ScanScratch& w = s.w;
    const int top = s.iFrom / kBand * kBand;
    s.upper = top + kBand;
    s.lrow = w.hkllrow.data();
    s.urow = w.hklurow.data();
    s.drow = w.dhkldy.data();
    intpComputeRowHKLs(CoordXYRaw(0, top), static_cast<float>(kBand), s.sangles_in, *s.rOri,
                       &w.hkllrow);
    intpComputeRowHKLs(CoordXYRaw(0, s.upper), static_cast<float>(kBand), s.sangles_in, *s.rOri,
                       &w.hklurow);
    newBand(s);
    for (int iy = top; iy < s.iFrom; ++iy)
        for (int i = 0; i < s.nhkl; ++i) s.lrow[i] += s.drow[i];
}

void resetKeys(RowScan& s) {
    ScanScratch& w = s.w;
    std::fill(w.keyrow.begin(), w.keyrow.end(), HKLKey(0));
    w.prev_keyrow = w.keyrow;
    s.keyrow = w.keyrow.data() + 4;
    s.prevrow = w.prev_keyrow.data() + 4;
    // above the first row: one run of empty keys
    s.runStart = w.runStart[0].data();
    s.runKey = w.runKey[0].data();
    s.upStart = w.runStart[1].data();
    s.upKey = w.runKey[1].data();
    s.upStart[0] = 0;
    s.upKey[0] = HKLKey(0);
    s.upStart[1] = INT_MAX;
}

// A fresh prediction of a candidate at the thread's angles, with the roots that tell when it
// still holds and, for a spot with a position, its stretch.
void predictFresh(RowScan& s, CarriedSpot& c, const HKLKey& key, const double* v) {
    ScanScratch& w = s.w;
    const Orientation& ori = *s.rOri;
    ++w.nPredictions;
    c.m_key = key;
    std::copy(v, v + 3, c.v);
    c.status =
        intsPredictSpot(w.v0, &ori, w.sangles, s.bAlpha12, &w.dlambda, &c.xygeo, &c.xyraw, &c.rot1);
    for (int i = 0; i < 3; ++i) c.dlambda[i] = w.dlambda.az(i);
    double waves[3];
    c.nWaves = intsSpotWaves(ori, s.bAlpha12, waves);
    geoVRoots(v, ori, waves, c.nWaves, w.sangles, c.roots);
    for (int i = 0; i < c.nWaves; ++i) c.placed[i] = geoPlacedRoot(c.roots[i], ori, w.sangles);
    c.bStretch = !(c.status != 0 && c.xygeo.m_x < -9000.0f);
    c.dvdz = 0;
    c.dxydz = CoordXYRaw();
    if (c.bStretch)
        xformXYZStretch(w.v0, c.xyraw, c.rot1, w.sangles, s.width, s.xspot, w.dlambda, ori, false,
                        &c.dvdz, &c.dxydz);
}

// The prediction of a candidate at the thread's angles: the one this slice made earlier in the
// frame or the frame before left, when it still holds, else a new one, kept for the frame after.
const CarriedSpot& prediction(RowScan& s, const HKLKey& key, const double* v) {
    ScanScratch& w = s.w;
    const CarryView& cv = w.carry;
    CarriedSpot* kept = nullptr;
    if (cv.own != nullptr) {
        w.probe.m_key = key;
        const int i = cv.own->ifind(w.probe);
        if (i != cv.own->size()) {
            kept = cv.own->entry(i);
            if (stillHolds(*kept, v, *s.rOri, w.sangles)) {
                ++w.nCarried;
                return *kept;
            }
        } else {
            const int n = static_cast<int>(cv.prior->size());
            for (int k = 0; k < n; ++k) {
                const CarrySet& p = (*cv.prior)[static_cast<size_t>((cv.self + k) % n)];
                const int j = p.ifind(w.probe);
                if (j == p.size() || !stillHolds(*p.entry(j), v, *s.rOri, w.sangles)) continue;
                ++w.nCarried;
                cv.own->insert(*p.entry(j));
                return *cv.own->entry(cv.own->size() - 1);
            }
        }
    }
    CarriedSpot& c = w.fresh;
    predictFresh(s, c, key, v);
    if (cv.own == nullptr) return c;
    if (kept != nullptr) {
        *kept = c;
        return *kept;
    }
    cv.own->insert(c);
    return *cv.own->entry(cv.own->size() - 1);
}

// Predicts, marks and files one index set (s.idx) not met before in this slice.
void candidate(RowScan& s, const HKLKey& key, int ix, int isub) {
    ScanScratch& w = s.w;
    double f[3];
    if (s.nSat > 0) {
        satelliteIndexVector(*s.smp, s.idx, f);
    } else {
        f[0] = s.idx[0];
        f[1] = s.idx[1];
        f[2] = s.idx[2];
    }
    double* v = w.v0.data();
    mulOrt(s.ort, f, v);
    const float vmod2 = static_cast<float>(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (vmod2 > s.vlimpad2) return;  // beyond the padded limit: never remembered
    if (ZShutterless::isShutterless()) {
        ZShutterless z;
        z.skew(static_cast<float>(ix), static_cast<float>(s.iy));
        scanAngle(w.sangles) = s.scan0 + z.m_zskew;
    }
    const CarriedSpot& c = prediction(s, key, v);
    if (!c.bStretch) return;  // no position: tried again where next met
    markStretched(s.frame, vmod2 / 4.0, c.xyraw, c.rot1, c.dvdz, c.dxydz, s.fFrameMidAngle, s.width,
                  c.dlambda, *s.rOri, s.spotsize);
    IntpMarkedSpot& spot = s.spot;
    spot.m_key = key;
    spot.m_xyraw = c.xyraw;
    spot.m_rot1 = c.rot1;
    spot.m_iSubsystem = s.nSat > 0 ? isub : 0;
    spot.m_ier = vmod2 > s.vlim2 ? 1 : c.status;
    s.marked->insert(spot);
}

// A column whose triple t (offset 511) differs from its left neighbour's: its key starts a run,
// and an index set not met nearby is looked up, and predicted unless absent.
inline void newTriple(RowScan& s, int c, const int* t) {
    s.last[0] = t[0];
    s.last[1] = t[1];
    s.last[2] = t[2];
    HKLKey key(0);
    const bool packed = packTriple(t[0], t[1], t[2], &key);
    const HKLKey* const prevrow = s.prevrow;
    while (s.upStart[s.upAt + 1] <= c) ++s.upAt;
    const HKLKey old = s.upKey[s.upAt];  // the row above's key here
    s.prevrow[c] = old;
    s.runStart[s.nruns] = c;
    s.runKey[s.nruns++] = key;
    if (!packed) return;
    const int kh = key.m_hkl;
    if (kh == old.m_hkl || kh == prevrow[c - 1].m_hkl || kh == prevrow[c - 2].m_hkl ||
        kh == prevrow[c - 3].m_hkl || kh == prevrow[c - 4].m_hkl)
        return;
    // the row above's keys in the next four columns: its runs that start there, and empty
    // keys past the row's end
    for (int r = s.upAt + 1; s.upStart[r] <= c + 4; ++r)
        if (kh == s.upKey[r].m_hkl) return;
    if (c + 4 >= s.ncols && kh == HKLKey(0).m_hkl) return;
    s.spot.m_key = key;
    ++s.w.nLookups;
    if (s.marked->ifind(s.spot) != s.marked->size()) return;
    s.idx[0] = t[0] - 511;
    s.idx[1] = t[1] - 511;
    s.idx[2] = t[2] - 511;
    if (s.iLatt != 0 &&
        HKLs::hklIsAbsent(s.iSample, s.iLatt, s.idx[0], s.idx[1], s.idx[2], 0, 0, 0))
        return;
    candidate(s, key, c, 0);
}

// Column c takes the triple t: its left neighbour's key, so its run goes on, when the triple
// is the same.
inline void keyColumn(RowScan& s, int c, const int* t) {
    if (t[0] != s.last[0] || t[1] != s.last[1] || t[2] != s.last[2]) newTriple(s, c, t);
}

// Every block's indices along the row in fixed point with 16 fractional bits, in 64 bits and
// from indices held to +-1e6 (NaN to the low end): an absurd cell cannot overflow the walk, and
// any index that can be packed comes out as it always did. Entry 3 b + i is index i at the
// block's first column and its step per 32 columns. Held indices keep every value far below
// 2^62, and the whole row at once vectorises.
XRAYC_SIMD_CLONES void rowSteps(const float* __restrict lrow, int n, float* __restrict held,
                                long* __restrict fp, long* __restrict step) {
    // held first, in a loop of its own: with the rounding in the same loop it does not vectorise
    for (int k = 0; k < n + 3; ++k) held[k] = clampToReach(lrow[k]);
    for (int k = 0; k < n; ++k) {
        const float a = held[k];
        const float e = held[k + 3];
        fp[k] = roundHalfAwayNear((a + 511.0) * 65536.0) + 32768;
        step[k] = roundHalfAwayNear((e - a) * 2048.0);
    }
}

BlockSteps blockSteps(const RowScan& s, int b) {
    BlockSteps st;
    for (int i = 0; i < 3; ++i) {
        st.fp[i] = s.rowFp[3 * b + i];
        st.step[i] = s.rowStep[3 * b + i];
    }
    return st;
}

// Far outside any index range: the n columns from cFirst one by one in 32-bit steps.
void walkBlockByColumn(RowScan& s, BlockSteps& st, int cFirst, int n) {
    for (int r = 0; r < n; ++r) {
        const int t[3] = {static_cast<int>(st.fp[0] >> 16), static_cast<int>(st.fp[1] >> 16),
                          static_cast<int>(st.fp[2] >> 16)};
        for (int i = 0; i < 3; ++i) st.fp[i] += st.step[i];
        keyColumn(s, cFirst + r, t);
    }
}

// The indices move linearly along the block: from one column where an index changes to the
// next, every column repeats its left neighbour's key.
void walkBlockByChanges(RowScan& s, const BlockSteps& st, int cFirst, int n) {
    int t[3], next[3];
    for (int i = 0; i < 3; ++i) {
        t[i] = static_cast<int>(st.fp[i] >> 16);
        next[i] = st.nextChange(i, t[i], n);
    }
    keyColumn(s, cFirst, t);
    int r = 0;
    for (;;) {
        const int r1 = std::min({next[0], next[1], next[2]});
        if (r1 >= n) break;
        r = r1;
        for (int i = 0; i < 3; ++i)
            if (next[i] == r) {
                t[i] = st.at(i, r);
                next[i] = st.nextChange(i, t[i], n);
            }
        newTriple(s, cFirst + r, t);
    }
}

// One row without satellite indices, block by block.
void scanRowIntegral(RowScan& s) {
    s.last[0] = s.last[1] = s.last[2] = -9999;
    s.nruns = 0;
    s.upAt = 0;
    rowSteps(s.lrow, 3 * s.nblocks, s.rowHeld, s.rowFp, s.rowStep);
    for (int b = 0; b < s.nblocks; ++b) {
        BlockSteps st = blockSteps(s, b);
        const int cFirst = kBand * b;
        const int n = std::min(kBand, s.ncols - cFirst);
        if (st.exact())
            walkBlockByChanges(s, st, cFirst, n);
        else
            walkBlockByColumn(s, st, cFirst, n);
    }
    // the row's runs are the next row's row above
    s.runStart[s.nruns] = INT_MAX;
    std::swap(s.runStart, s.upStart);
    std::swap(s.runKey, s.upKey);
}

// One row with satellite indices: every column's six nearest indices, in single precision.
void scanRowSatellite(RowScan& s) {
    HKLs& hkls = s.w.hkls;
    HKLKey* const keyrow = s.keyrow;
    HKLKey* const prevrow = s.prevrow;
    for (int b = 0; b < s.nblocks; ++b) {
        const float* c0 = s.lrow + 3 * b;
        const float* c1 = c0 + 3;
        float f[3], step[3];
        for (int i = 0; i < 3; ++i) {
            f[i] = c0[i];
            step[i] = (c1[i] - c0[i]) / kBand;
        }
        const int cEnd = std::min(kBand * b + kBand, s.ncols);
        for (int c = kBand * b; c < cEnd; ++c) {
            const int isub = hkls.nInt(s.iSample, f[0], f[1], f[2]);
            for (int i = 0; i < 3; ++i) f[i] += step[i];
            for (int i = 0; i < 6; ++i) s.idx[i] = hkls.m_indices[i];
            const HKLKey old = keyrow[c];
            prevrow[c] = old;
            if (!HKLKey::bIsInRange(hkls)) {
                keyrow[c] = HKLKey(0);
                continue;
            }
            const HKLKey key(hkls);
            if (key == old) continue;
            keyrow[c] = key;
            if (key == keyrow[c + 1] || key == keyrow[c + 2] || key == keyrow[c + 3] ||
                key == keyrow[c + 4] || key == prevrow[c - 1] || key == prevrow[c - 2] ||
                key == prevrow[c - 3] || key == prevrow[c - 4])
                continue;
            s.spot.m_key = key;
            ++s.w.nLookups;
            if (s.marked->ifind(s.spot) != s.marked->size()) continue;
            if (s.iLatt != 0 && hkls.isAbsent(s.iSample, s.iLatt)) continue;
            candidate(s, key, c, isub);
        }
    }
}

// The next row's interpolated indices: a new band after the last row of each band.
void nextRow(RowScan& s) {
    if (s.iy % kBand == kBand - 1) {
        std::copy(s.urow, s.urow + s.nhkl, s.lrow);
        s.upper += kBand;
        intpComputeRowHKLs(CoordXYRaw(0, s.upper), static_cast<float>(kBand), s.sangles_in, *s.rOri,
                           &s.w.hklurow);
        newBand(s);
    } else {
        for (int i = 0; i < s.nhkl; ++i) s.lrow[i] += s.drow[i];
    }
}

}  // namespace

void intpPredictRows(int iFrom, int iTo, int nrows, int ncols, bool bRepredictWide, bool bAlpha12,
                     const float& width, const float& resmax, const float& fFrameMidAngle,
                     const xrayc::FVector& spotsize, const XformSpotParam& xspot,
                     const SangAngles& sangles_in, const xrayc::FVector& /*rotaxis*/,
                     const SampCompound& samp, int iComponent, float* respad,
                     HashSet<IntpMarkedSpot>* marked, xrayc::XCFrame<unsigned int>* frame) {
    (void)nrows;
    ScanScratch& w = scanRecs.mine();
    w.nLookups = w.nPredictions = w.nCarried = 0;
    RowScan s{w,        iFrom, iTo,        ncols,  bAlpha12, width, fFrameMidAngle,
              spotsize, xspot, sangles_in, marked, frame};
    selectComponent(s, samp, iComponent);
    prepareScratch(s, bRepredictWide);
    setLimits(s, resmax, respad);
    startBands(s);
    resetKeys(s);
    for (s.iy = iFrom; s.iy < iTo; ++s.iy) {
        if (s.nSat == 0)
            scanRowIntegral(s);
        else
            scanRowSatellite(s);
        nextRow(s);
    }
}

void IntpPredictRowsThread::entry(void* args) {
    auto* r = static_cast<IntpPredictRowsThread*>(args);
    IntpState& st = s_intp;
    const std::ptrdiff_t j = r - st.records.data();
    SliceAux* aux = j >= 0 && j < static_cast<std::ptrdiff_t>(st.aux.size())
                        ? &st.aux[static_cast<size_t>(j)]
                        : nullptr;
    if (aux == nullptr) {  // a record of the caller's own: its errors are the caller's
        intpPredictRows(r->m_iFrom, r->m_iTo, r->m_nrows, r->m_ncols, r->m_bRepredictWide,
                        r->m_bAlpha12, r->m_width, r->m_resmax, r->m_fFrameMidAngle, *r->m_spotsize,
                        *r->m_xspot, *r->m_sangles, *r->m_rotaxis, *r->m_samp, r->m_iComponent,
                        r->m_respad, r->m_marked, r->m_frame);
        r->m_bHasResult = true;
        return;
    }
    ScanScratch& w = scanRecs.mine();
    try {
        w.carry = aux->carry;
        intpPredictRows(r->m_iFrom, r->m_iTo, r->m_nrows, r->m_ncols, r->m_bRepredictWide,
                        r->m_bAlpha12, r->m_width, r->m_resmax, r->m_fFrameMidAngle, *r->m_spotsize,
                        *r->m_xspot, *r->m_sangles, *r->m_rotaxis, *r->m_samp, r->m_iComponent,
                        r->m_respad, r->m_marked, r->m_frame);
        aux->nLookups = w.nLookups;
        aux->nPredictions = w.nPredictions;
        aux->nCarried = w.nCarried;
    } catch (...) {
        aux->error = std::current_exception();
    }
    w.carry = CarryView{};  // a direct call of the row scan carries nothing
    r->m_bHasResult = true;
}

IntpPassCounts intpLastPassCounts() {
    return s_intp.last;
}

namespace {

// The carried predictions of component iComponent for a pass at the angles s, emptied when
// anything they depend on has changed; a new frame (a pass that is not wide) makes this frame's
// the frame before's. Null for a component number out of range.
CarryStore* carryFor(IntpState& st, int iComponent, const Orientation& ori, const SangAngles& s,
                     bool bAlpha12, bool bRepredictWide, int nthreads) {
    if (iComponent < 0 || iComponent >= kMaxCarried) return nullptr;
    if (static_cast<int>(st.carry.size()) <= iComponent) st.carry.resize(iComponent + 1);
    CarryStore& cs = st.carry[static_cast<size_t>(iComponent)];
    CarryContext ctx;
    fillContext(&ctx, ori, s, bAlpha12);
    if (!cs.valid || std::memcmp(&ctx, &cs.ctx, sizeof ctx) != 0) {
        for (CarrySet& c : cs.prior) c.clear();
        for (CarrySet& c : cs.cur) c.clear();
        cs.ctx = ctx;
        cs.valid = true;
    }
    if (!bRepredictWide) {
        std::swap(cs.prior, cs.cur);
        for (CarrySet& c : cs.cur) c.clear();
    }
    while (static_cast<int>(cs.cur.size()) < nthreads) cs.cur.emplace_back(512, carriedHash);
    return &cs;
}

void printSet(const char* label, const HKLSet& set) {
    for (const HKLSetEntry& e : set) {
        const HKLKey& k = e.m_key;
        std::printf("%s%d %d %d %d %d %d %g %g %g\n", label, k.h(), k.k(), k.l(), k.m(), k.n(),
                    k.p(), e.m_xypred.m_x, e.m_xypred.m_y, e.m_rpred);
    }
}

}  // namespace

void intpPredict(int nrows, int ncols, bool bRepredictWide, bool bAlpha12, const float& width,
                 const float& resmax, const float& fFrameMidAngle, const xrayc::FVector& spotsize,
                 const XformSpotParam& xspot, const SangAngles& sangles,
                 const xrayc::FVector& rotaxis, const SampCompound& samp, int iComponent,
                 float* respad, HKLSet* setHklPrev, HKLSet* setHklOn,
                 xrayc::XCFrame<unsigned int>* frame) {
    IntpState& st = s_intp;
    const int nthreads = std::max(1, xrayc::thrGetComputingThreads());
    ensureTables(st, nthreads);

    if (!bRepredictWide) {
        bool chains = samp.m_nTotalComponents >= 2;
        for (const SampCompound::SampSample& s : samp.m_Sample)
            chains = chains || s.m_nSatIndices > 0;
        if (chains)
            for (const HKLSetEntry& e : *setHklOn)
                if (e.isTwinOverlap()) e.unlink();
        setHklOn->clear();
    }

    int iSample = 0, iComp = 0;
    intpSelectComponent(samp, iComponent, &iSample, &iComp);
    const Orientation& ori =
        samp.m_Sample[static_cast<size_t>(iSample)].m_Component[static_cast<size_t>(iComp)].m_ori;
    CarryStore* cs = carryFor(st, iComponent, ori, sangles, bAlpha12, bRepredictWide, nthreads);

    auto fill = [&](int j, int from, int to) {
        IntpPredictRowsThread& r = st.records[static_cast<size_t>(j)];
        r.m_samp = &samp;
        r.m_xspot = &xspot;
        r.m_spotsize = &spotsize;
        r.m_rotaxis = &rotaxis;
        r.m_sangles = &sangles;
        r.m_marked = &st.marked[static_cast<size_t>(j)];
        r.m_frame = frame;
        r.m_respad = nullptr;  // the pass's own result, below, whichever thread runs a slice
        r.m_width = width;
        r.m_resmax = resmax;
        r.m_fFrameMidAngle = fFrameMidAngle;
        r.m_iComponent = iComponent;
        r.m_iFrom = from;
        r.m_iTo = to;
        r.m_nrows = nrows;
        r.m_ncols = ncols;
        r.m_bRepredictWide = bRepredictWide;
        r.m_bAlpha12 = bAlpha12;
        r.m_bHasResult = false;
        SliceAux& a = st.aux[static_cast<size_t>(j)];
        a.error = nullptr;
        a.nLookups = a.nPredictions = a.nCarried = 0;
        a.carry = CarryView{};
        if (cs != nullptr) a.carry = CarryView{&cs->cur[static_cast<size_t>(j)], &cs->prior, j};
    };

    int nslices = 0;
    if (nthreads < 2 || st.bForceSingleThreaded) {
        if (!bRepredictWide)
            for (size_t j = 1; j < st.marked.size(); ++j) st.marked[j].clear();
        fill(0, 0, nrows);
        nslices = 1;
        IntpPredictRowsThread::entry(&st.records[0]);
        if (!st.aux[0].error && st.bForceSingleThreaded && st.marked[0].size() > 0)
            st.bForceSingleThreaded = false;
    } else {
        // Every row sees the same interpolated indices wherever a slice starts, so the rows
        // go to the slices by how fast each thread has been.
        const int rows = frame->ny();
        nslices = std::min(nthreads, rows);
        if (!bRepredictWide)
            for (size_t j = static_cast<size_t>(nslices); j < st.marked.size(); ++j)
                st.marked[j].clear();
        st.balance.run(&IntpPredictRowsThread::entry, st.records.data(), rows, nslices, fill);
    }

    if (respad != nullptr) {
        float ttmax = 0.0f;
        *respad = intsComputePaddedResolutionLimit(resmax, spotsize, static_cast<float>(ori.wave()),
                                                   &ttmax);
    }
    st.last = IntpPassCounts{};
    st.last.nSlices = nslices;
    for (int j = 0; j < nslices; ++j) {
        const SliceAux& a = st.aux[static_cast<size_t>(j)];
        if (a.error) std::rethrow_exception(a.error);
        st.last.nLookups += a.nLookups;
        st.last.nPredictions += a.nPredictions;
        st.last.nCarried += a.nCarried;
    }

    // Merge in thread order, each set in insertion order: the first filing of a key wins.
    HKLSetEntry probe = st.hentry;
    for (const HashSet<IntpMarkedSpot>& set : st.marked) {
        for (const IntpMarkedSpot& s : set) {
            if (s.m_ier != 0) continue;
            float mid = fFrameMidAngle;
            if (ZShutterless::isShutterless()) {
                ZShutterless z;
                z.set(s.m_xyraw.m_x, s.m_xyraw.m_y, fFrameMidAngle);
                mid = z.m_z + z.m_zskew;
            }
            const float delta = (s.m_rot1 - mid) / width;
            if (!(delta >= -0.6f && delta < 0.5f)) continue;
            probe.m_key = s.m_key;
            if (setHklPrev != nullptr && setHklPrev->ifind(probe) != setHklPrev->size()) continue;
            HKLSetEntry n = st.hentry;
            n.m_key = s.m_key;
            n.m_xypred = s.m_xyraw;
            n.m_rpred = s.m_rot1;
            n.m_scanangle = mid;
            n.m_component = static_cast<std::int16_t>(iComponent);
            n.m_subsystem = static_cast<std::uint8_t>(s.m_iSubsystem);
            setHklOn->insert(n);
        }
    }

    if (xrayc::dbgGetLevel() >= 2) {
        std::printf("ADDING?  %d\n", bRepredictWide ? 1 : 0);
        std::printf("HklOn set size:  %d\n", setHklOn->size());
        printSet("HKL(on) ", *setHklOn);
        if (setHklPrev != nullptr) printSet("HKL(prev) ", *setHklPrev);
        std::fflush(stdout);
    }
}

void intpForgetCarriedPredictions(int iComponent) {
    IntpState& st = s_intp;
    if (iComponent >= 0 && iComponent < static_cast<int>(st.carry.size()))
        st.carry[static_cast<size_t>(iComponent)].valid = false;
}

void intpSetSliceShares(const std::vector<double>& shares) {
    s_intp.balance.setShares(shares);
}
