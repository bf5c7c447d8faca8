// Assembly of one spot's observed profile from the queued frames (intMakeProfile), as steps on
// one record (MPSpot): set-up, the scan range, the checks of the centre, reference data and the
// diamond cell's shadow, the topped-peak preparation, the walk over the frames and their pixels
// (exclusion, background, topped pixels, placing into the profile), then the spot size,
// centroid, partiality, outputs and the topped-peak completion. Beside it: the pixels a spot
// will visit, to hand out the costliest first (intEstimateSpotPixels), and the strong spots'
// fine profiles held until the frame's pool work is done (intAddStrongProfilesToWorking), a part
// of the engine's state record (IntProfileState).
// Integration (int_integrate.cpp) calls into it; it calls down into pixel exclusion, mark-ups,
// partiality, the spot support and the run state, never back.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

#include "console/list_lib.h"
#include "crystal/hkl_lib.h"
#include "engine/int_internal.h"
#include "engine/int_lib.h"
#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "framebg/dynm_lib.h"
#include "geometry/diam_lib.h"
#include "geometry/zskewlib.h"
#include "profiles/msprflib.h"
#include "profiles/prof_lib.h"
#include "profiles/sprf_lib.h"
#include "reflections/rf_lib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/perthread.h"
#include "xrayc/thr_lib.h"

using namespace int_internal;

namespace {

constexpr int kMaxFrames = 256;
constexpr unsigned int kInactive = 0xFFFFFFFFu;
constexpr double kDegToRad = std::numbers::pi / 180.0;

// The calling thread's scratch of profile assembly, made on its first call and reused.
// A placed pixel as the centroid takes it: its profile position, its offsets from the walk's
// centre (pixels, pixels, degrees), net value and variance.
struct PeakPixel {
    float q[3];
    float dx, dy, dz;
    double net, var;
};

struct MPScratch {
    MPScratch() : b1(1024), b2(1024), placed(1024) {}

    SProfile m_strongProf;
    double m_pdif[3] = {0, 0, 0};
    double m_ddlambda[3] = {0, 0, 0};
    double m_ddlamz[3] = {0, 0, 0};
    float m_vI[kMaxFrames] = {};
    float m_vZ[kMaxFrames] = {};
    float m_vVar[kMaxFrames] = {};
    std::vector<PutSmearedZPoint> b1;
    std::vector<PutSmearedZPoint> b2;
    // the placed pixels of the spot, for the centroid over its peak
    std::vector<PeakPixel> placed;
    std::vector<SPrfTprPoint> m_tprPoints;
    SangAngles m_sangles{};
    HKLs m_iHKLs;
    HKLs m_jHKLs;
};

// Per-thread scratch, not state: it stays outside the engine's record (nothing outlives a spot).
xrayc::XCPerThread<MPScratch>& mpScratch() {
    static xrayc::XCPerThread<MPScratch> s;
    return s;
}

// A strong spot's fine profile waiting for the end of the frame's pool work.
struct PendingStrong {
    SProfile prof;
    float x = 0, y = 0;
    int iSeq = 0;
};

}  // namespace

// Profile assembly's part of the engine's state record, made afresh with each run: the strong
// profiles waiting, written by the pool's workers under the reflection lock. Slots are kept and
// reused from frame to frame; only the first pendingCount are waiting.
struct IntProfileState {
    std::vector<PendingStrong> pending;
    int pendingCount = 0;
};

void IntPartDelete::operator()(IntProfileState* p) const {
    delete p;
}

IntPart<IntProfileState> intNewProfileState() {
    return IntPart<IntProfileState>(new IntProfileState);
}

namespace {

// Outside a run the part is made on first use, by a worker under the reflection lock at the
// latest.
IntProfileState& profileState() {
    IntPart<IntProfileState>& p = intState().profile;
    if (!p) p = intNewProfileState();
    return *p;
}

void queueStrong(const SProfile& p, float x, float y, int iSeq) {
    ReflectionLock lock;
    IntProfileState& st = profileState();
    std::vector<PendingStrong>& v = st.pending;
    if (st.pendingCount == static_cast<int>(v.size())) v.emplace_back();
    PendingStrong& e = v[static_cast<size_t>(st.pendingCount++)];
    e.prof = p;
    e.x = x;
    e.y = y;
    e.iSeq = iSeq;
}

// To nearest, halves away from zero, as std::lround, without its call in per-pixel code:
// truncation and the exact remainder decide for moderate values, the library for the rest.
inline int roundAway(double v) {
    if (!(std::fabs(v) < 1e9)) return static_cast<int>(std::lround(v));
    int i = static_cast<int>(v);
    const double f = v - i;
    if (f >= 0.5)
        ++i;
    else if (f <= -0.5)
        --i;
    return i;
}

void setScanAngle(SangAngles* s, double z) {
    if (s->m_bphiscan)
        s->m_phi = z;
    else
        s->m_omega = z;
}

// Sample index of a component: the sample map entry's magnitude less 1; 0 for components of
// 8 and above or a map entry of 0.
int sampleOf(const SampCompound& samp, int comp) {
    if (comp < 0 || comp >= 8 || comp >= samp.nTotalComponents()) return 0;
    const int m = samp.iMap(comp);
    return m == 0 ? 0 : std::abs(m) - 1;
}

const Orientation* orientationOf(const SampCompound& samp, int comp) {
    if (comp < 0 || comp >= 8 || comp >= samp.nTotalComponents()) return nullptr;
    const int isamp = sampleOf(samp, comp);
    const int ic = std::max(samp.iComp(comp) - 1, 0);
    if (isamp >= samp.nSamples() || ic >= samp.s_nComponents(isamp)) return nullptr;
    return &samp.sc_ori(isamp, ic);
}

// The variance of a raw value: the table for 0..32767, the detector model beyond.
float lookupVariance(const xrayc::FrmQVarTables& qv, float v) {
    float var = 0.0f;
    if (v >= 0.0f && v <= 32767.0f) {
        // v + 0.5 is exact in double here, so truncation rounds halves up as lround does
        var = qv.QVar[static_cast<int>(static_cast<double>(v) + 0.5)];
    } else {
        float cps, varcps;
        xrayc::frmVariance(v, qv.Qnexp, &var, &cps, &varcps, 1.0f);
    }
    return var;
}

// The outcomes of pixel exclusion that need no call: a pixel outside the box is excluded, and
// the spot's own active pixel within the rescan limit is used. Every other pixel goes to
// intExcludePixelFromProfile, which also marks the mask and keeps the flags and counts those
// cases carry; -1 asks for that call. The tests are the call's own, in its order.
struct QuickExclusion {
    const double* box;  // pxyzmax
    double hklMax[3];
    bool bDeconv;
    bool ownTest;   // a single spot, or a full overlap: neighbours' pixels are excluded
    bool plainOwn;  // no satellites: the own pixels are those within hklMax of the indices
    bool anyTopped;
    int maxNonRescan;

    static bool inside(const double p[3], const double b[3]) {
        return std::fabs(p[0]) <= b[0] && std::fabs(p[1]) <= b[1] && std::fabs(p[2]) <= b[2];
    }
    int decide(const double pa1[3], const double pa2[3], const double h[3],
               unsigned int raw) const {
        if (!inside(pa1, box) && (!bDeconv || !inside(pa2, box))) return eExclTRUE;
        if (ownTest && !(plainOwn && inside(h, hklMax))) return -1;
        if (raw == kInactive) return -1;
        if (anyTopped && static_cast<int>(raw & 0x7FFFFFFFu) > maxNonRescan) return -1;
        return eExclFALSE;
    }
};

// The member of a spot's chain lying near the sphere at the frame: the frame carries the spot.
bool chainNearSphere(const HKLSetEntry* it, const SampCompound& samp, MPScratch& s, bool bWide,
                     double fc, double flo, double fhi, double tol) {
    for (const HKLSetEntry* e = it->firstTwinOverlap(); e != nullptr; e = e->nextTwinOverlap()) {
        const Orientation* ori = orientationOf(samp, e->m_component);
        if (ori == nullptr) continue;
        const int isamp = sampleOf(samp, e->m_component);
        s.m_jHKLs = e->m_key.hkls();
        if (bWide) {
            setScanAngle(&s.m_sangles, flo);
            const double d0 = intsDistanceFromSphere(s.m_sangles, *ori, s.m_jHKLs, isamp);
            setScanAngle(&s.m_sangles, fhi);
            const double d1 = intsDistanceFromSphere(s.m_sangles, *ori, s.m_jHKLs, isamp);
            const bool v0 = d0 < 9e19, v1 = d1 < 9e19;
            if ((v0 && v1 && d0 * d1 < 0) || (v0 && std::fabs(d0) <= tol) ||
                (v1 && std::fabs(d1) <= tol)) {
                setScanAngle(&s.m_sangles, fc);
                return true;
            }
        }
        setScanAngle(&s.m_sangles, fc);
        const double dc = intsDistanceFromSphere(s.m_sangles, *ori, s.m_jHKLs, isamp);
        if (dc < 9e19 && std::fabs(dc) <= tol) return true;
    }
    return false;
}

// A spot alone in its chain whose centre, its four neighbours or the centre on the frames
// beside hold a value of at least a fifth of the conversion range, none of them inactive.
bool isStrongCandidate(const FrameQueue* q, const HKLSetEntry* it, int icx, int icy, int nrows,
                       int ncols, double convRange) {
    if (it->m_back != nullptr || it->m_link != nullptr) return false;
    if (icx < 1 || icx > ncols - 2 || icy < 1 || icy > nrows - 2) return false;
    const xrayc::XCFrame<unsigned int>* mid = q->pframe(0);
    if (mid == nullptr) return false;
    const int nx = mid->nx();
    const unsigned int* d = mid->data();
    unsigned int v[7] = {d[icx + icy * nx],
                         d[icx - 1 + icy * nx],
                         d[icx + 1 + icy * nx],
                         d[icx + (icy - 1) * nx],
                         d[icx + (icy + 1) * nx],
                         0,
                         0};
    for (int k = 0; k < 2; ++k) {
        const xrayc::XCFrame<unsigned int>* f = q->pframe(k == 0 ? -1 : 1);
        if (f != nullptr) v[5 + k] = f->data()[icx + icy * f->nx()];
    }
    bool strong = false;
    for (unsigned int u : v) {
        if (u == kInactive) return false;
        strong = strong || (u & 0x7FFFFFFFu) >= 0.2 * convRange;
    }
    return strong;
}

// Net and variance sums of a spot's pixels, with the moments about the walk's centre that its
// centroid and the centroid's variance come from.
struct Moments {
    double s = 0, w = 0, sx = 0, sy = 0, sz = 0, v = 0, vx = 0, vy = 0, vz = 0;
    void add(double net, double pos, double var, double dx, double dy, double dz) {
        s += net;
        w += pos;
        sx += pos * dx;
        sy += pos * dy;
        sz += pos * dz;
        v += var;
        vx += var * dx * dx;
        vy += var * dy * dy;
        vz += var * dz * dz;
    }
};

}  // namespace

int intAddStrongProfilesToWorking() {
    IntProfileState& st = profileState();
    std::vector<PendingStrong>& v = st.pending;
    const int n = st.pendingCount;
    std::sort(v.begin(), v.begin() + n,
              [](const PendingStrong& a, const PendingStrong& b) { return a.iSeq < b.iSeq; });
    for (int i = 0; i < n; ++i) {
        const PendingStrong& e = v[static_cast<size_t>(i)];
        msprfAddToWorking(e.prof, e.x, e.y);
    }
    st.pendingCount = 0;
    return n;
}

int intPendingStrongProfiles() {
    return profileState().pendingCount;
}

namespace {

// The sums the pixels of the walk add to. A frame's pixels work on a copy of them held in
// registers, not through the spot's state, which the calls they make could reach.
struct MPSums {
    // The sums of the whole walk; the pixels placed are kept for the centroid, which is taken
    // over the spot's peak, away from the noise of the background around the spot.
    Moments walk{};
    long nPlaced = 0;
    double pk = 0, bgs = 0, meanLookVar = 0;
    // the extent of the pixels above the spot-size threshold, merged into it after the walk
    std::int16_t sizeLo[3] = {INT16_MAX, INT16_MAX, INT16_MAX};
    std::int16_t sizeHi[3] = {INT16_MIN, INT16_MIN, INT16_MIN};
    long nUsed = 0, nLook = 0;
};

// The state one spot's assembly shares between its steps: the call's arguments, what set-up
// derives from them, and the sums the frame walk gathers for the steps after it.
struct MPSpot {
    // the call's arguments
    const FrameQueue* q;
    HKLSetEntry* it;
    int nrows, ncols, iSeq, nExp;
    IntTprPass eTprMode;
    float width, zspotsize;
    const IntInOpt& sIn;
    const xrayc::FVector& cenXYZ;
    const SampCompound* samp;
    float queueangle;
    const Profile& model;
    Profile* mask;
    const Xforms& xforms;
    int nSpotComponents;
    IntOvStrength iOvStrength;
    Profile* pixels;
    Profile* pixvar;
    xrayc::FVector* centroid;
    xrayc::FVector* vcentroid;
    float* pksum;
    float* bgavg;
    float* qusage;
    float* fNonPartial;
    float* zmin;
    float* zmax;
    int* nRescanned;
    xrayc::DVector* hklMaxOverlap;
    SPrfTprFit* tprFit;
    SpotStatus* status;
    MPScratch& s;
    int iInstance;

    // set-up
    double pxyzmax[3] = {0, 0, 0};   // the exclusion box
    double pxyzmarg[3] = {0, 0, 0};  // the plain box
    double xToP[3][3] = {}, xToH[3][3] = {};
    double convRange = 65535.0;
    bool isCCD = false;
    int baseline = 0;
    const Orientation* ori1 = nullptr;
    double a12 = 2.0;
    bool bDeconv = false;
    double dP1[3] = {0, 0, 0}, dP2[3] = {0, 0, 0};

    // scan range
    double cx = 0, cy = 0, cz = 0, qstart = 0, zext = 0, zFullFrames = 0, zlo = 0, zhi = 0;
    int first = 0, nWalk = 0;
    bool bBeyond = false;

    // reference data
    int icx0 = 0, icy0 = 0;
    const xrayc::XCFrame<unsigned int>* bg = nullptr;
    float bgVarScale = 0;
    int isamp = 0, nSat = 0, iLatt = 0, nSubsystems = 0, iSubsystem = 0;
    double mainIndex[3] = {0, 0, 0};
    double tol = 0;

    // topped peaks
    bool bStrong = false, bFitPoints = false;
    const SProfile* fine = nullptr;  // the grid the fit points are scaled to

    // frame walk
    bool bWideSinglet = false, unfilled = false, runOver = false;
    double absw = 0, zmid = 0;
    int qlo = 0, qhi = 0, half = 0;
    MPSums sums{};
    QuickExclusion quick{};
    int nCovered = 0, loIdx = 0, hiIdx = 0, nCoinFrames = 0;
    double sumCoin = 0, maxFrameI = 0;
    int lastMaxNonRescan = INT_MAX;
    float lastNorm = 1.0f;

    // after the walk: the centroid's z before it is brought near the box centre
    double czOut = 0;
};

// One walked frame: where it lies, the spot's box on it and the values its pixels are scaled by.
struct MPFrame {
    int k = 0, j = 0;
    double fc = 0, flo = 0, fhi = 0;
    const xrayc::XCFrame<unsigned int>* fr = nullptr;
    bool runEnd = false;
    int icx = 0, icy = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double dz = 0;
    float coin = 1.0f;
    double coin2 = 1.0;
    float off = 0.0f;
    BgfPlane plane;
    int planeCode = 1;
    float norm = 1.0f, rescan = 1.0f;
    double norm2 = 1.0, fullLimit = 0;
    int maxNonRescan = INT_MAX;
    double p0[3] = {0, 0, 0}, h0[3] = {0, 0, 0};
    int n1 = 0, n2 = 0;  // points in the alpha-1 (or only) and alpha-2 sections
    // the frame's and the background's pixels, and their row length
    const unsigned int* data = nullptr;
    const unsigned int* bgd = nullptr;
    int nx = 0;
    const xrayc::FrmQVarTables* qv = nullptr;  // the variance tables
};

// Where a pixel lies: its profile position and index offset, stepped along the box, and the
// doublet's two positions when it is split. The full exclusion reads them through pointers, so
// they are kept apart from the pixel's values, which then stay in registers.
struct MPWhere {
    double p[3] = {0, 0, 0}, h[3] = {0, 0, 0};
    double d1[3], d2[3];
    const double* pa1 = nullptr;
    const double* pa2 = nullptr;
};

// One pixel's values on their way from the frame to the profile.
struct MPPixel {
    int x = 0, y = 0;
    unsigned int raw = 0;
    IntExclPixStatus ex = eExclFALSE;
    double bgv = 0, bgvar = 0, lookVar = 0;
    double net = 0, var = 0;
};

// Outputs cleared, the boxes, the transform, the conversion range, the detector and the
// alpha-1/alpha-2 split.
void mpSetUp(MPSpot& c, const xrayc::FVector& dlambda, const SangAngles& sangs) {
    MPScratch& s = c.s;
    c.status->clear();
    for (int i = 0; i < 3; ++i) s.m_ddlambda[i] = dlambda.az(i);
    *c.nRescanned = 0;
    *c.fNonPartial = *c.qusage = *c.bgavg = *c.pksum = *c.zmin = *c.zmax = 0.0f;
    *c.centroid = 0.0f;
    *c.vcentroid = 0.0f;
    *c.pixvar = 0.0f;
    *c.pixels = PROF_EMPTY;
    *c.hklMaxOverlap = 0.0;
    c.it->m_xmin = c.it->m_ymin = c.it->m_zmin = 32767;
    c.it->m_xmax = c.it->m_ymax = c.it->m_zmax = -1;
    s.m_sangles = sangs;

    const Profile& px = *c.pixels;
    c.pxyzmax[0] = px.m_profxhalf + 0.5 * Profile::m_xsmear;
    c.pxyzmax[1] = px.m_profyhalf + 0.5 * Profile::m_ysmear;
    c.pxyzmax[2] = px.m_profzhalf + 0.5 * Profile::m_zsmear;
    c.pxyzmarg[0] = static_cast<double>(px.m_profxhalf);
    c.pxyzmarg[1] = static_cast<double>(px.m_profyhalf);
    c.pxyzmarg[2] = static_cast<double>(px.m_profzhalf);
    const xrayc::DMatrix& toP = c.xforms.xToP();
    const xrayc::DMatrix& toH = c.xforms.xToH();
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            c.xToP[r][k] = toP.az(r, k);
            c.xToH[r][k] = toH.az(r, k);
        }

    if (intIsVintrel())
        c.convRange = 60000.0;
    else if (intIsVKT() && !ZShutterless::isShutterless())
        c.convRange = 62258.25;
    if (c.sIn.iTPR > 1000) c.convRange = c.sIn.iTPR;
    if (std::fabs(c.sIn.fLinearScale - 1.0f) > 3.5762787e-07f) c.convRange /= c.sIn.fLinearScale;

    xrayc::FrmDetType detType = xrayc::FRM_MIRAL;
    float readnoise, eperadu, eperphoton;
    int ifull = 0;
    xrayc::frmGetEsdParams(&detType, &readnoise, &eperadu, &eperphoton, &c.baseline, &ifull);
    c.isCCD = detType != xrayc::FRM_MULTIWIRE && detType != xrayc::FRM_MIRAL;

    c.ori1 = c.samp != nullptr ? orientationOf(*c.samp, 0) : nullptr;
    c.a12 = c.ori1 != nullptr ? c.ori1->a12Ratio() : 0.0;
    if (!(c.a12 > 0)) c.a12 = 2.0;

    c.bDeconv = c.sIn.bDeconvolveA12 && c.nSpotComponents < 2 &&
                s.m_ddlambda[0] * s.m_ddlambda[0] + s.m_ddlambda[1] * s.m_ddlambda[1] +
                        s.m_ddlambda[2] * s.m_ddlambda[2] >
                    1e-10;
    if (c.bDeconv) {
        for (int i = 0; i < 3; ++i) s.m_ddlamz[i] = s.m_ddlambda[i];
        if (c.sIn.bWide) s.m_ddlamz[2] = 0.0;
        const double f = c.a12 / (c.a12 + 1.0);
        for (int r = 0; r < 3; ++r) {
            s.m_pdif[r] = c.xToP[r][0] * s.m_ddlamz[0] + c.xToP[r][1] * s.m_ddlamz[1] +
                          c.xToP[r][2] * s.m_ddlamz[2];
            c.dP1[r] = f * s.m_pdif[r];
            c.dP2[r] = (f - 1.0) * s.m_pdif[r];
        }
    }
    *c.centroid = c.cenXYZ;
}

// The frames a spot's z extent spans, counted from the queue's start (its frame 0 at qstart),
// and the extent's ends in degrees, the upper one never below the lower.
struct ScanSpan {
    double zext = 0, zFullFrames = 0, zlo = 0, zhi = 0;
    int first = 0, nWalk = 0;
    bool clipped = false;  // more frames than a walk takes
};

ScanSpan scanSpan(double cz, double qstart, float width, float zspotsize, const Xforms& xforms) {
    ScanSpan s;
    const double w = width == 0.0f ? 1.0 : width;
    const double zc = intFoldAngle(cz - qstart) / w;
    s.zext = xforms.zExtentDeg();
    s.zFullFrames = s.zext / std::fabs(w);
    const double hfr = 0.5 * s.zFullFrames;
    s.first = roundAway(zc - hfr + 0.01 - 0.499999985) - 1;
    const int last = roundAway(zc + hfr - 0.01 + 0.499999985) + 1;
    s.nWalk = last - s.first + 1;
    if (s.nWalk > kMaxFrames) {
        s.nWalk = kMaxFrames;
        s.clipped = true;
    }
    const double zwidth = s.zext > 0 ? s.zext : zspotsize;
    s.zlo = cz - 0.5 * zwidth;
    s.zhi = cz + 0.5 * zwidth;
    while (s.zhi < s.zlo) s.zhi += 360.0;
    return s;
}

// The scan angles of frame i of the walk: its centre and its two ends.
struct FrameAngles {
    double fc = 0, flo = 0, fhi = 0;
};

FrameAngles frameAngles(int i, float width, double qstart) {
    const double fc = (i + 0.5) * width + qstart;
    const double absw = std::fabs(width);
    return {fc, fc - 0.5 * absw, fc + 0.5 * absw};
}

void mpScanRange(MPSpot& c) {
    c.cx = c.cenXYZ.az(0);
    c.cy = c.cenXYZ.az(1);
    c.cz = c.cenXYZ.az(2);
    c.qstart = c.queueangle;
    if (ZShutterless::isShutterless()) {
        ZShutterless zs;
        c.qstart += zs.skew(static_cast<float>(c.cx), static_cast<float>(c.cy)).m_zskew;
    }
    const ScanSpan s = scanSpan(c.cz, c.qstart, c.width, c.zspotsize, c.xforms);
    c.zext = s.zext;
    c.zFullFrames = s.zFullFrames;
    c.first = s.first;
    c.nWalk = s.nWalk;
    if (s.clipped) c.bBeyond = true;
    c.zlo = s.zlo;
    c.zhi = s.zhi;
}

// False, with the spot marked inactive, when its centre pixel is off the frame or inactive.
bool mpCentreActive(MPSpot& c) {
    c.icx0 = roundAway(c.cx);
    c.icy0 = roundAway(c.cy);
    const xrayc::XCFrame<unsigned int>* mid = c.q->pframe(0);
    if (c.icx0 < 0 || c.icx0 >= c.ncols || c.icy0 < 0 || c.icy0 >= c.nrows || mid == nullptr ||
        mid->val(c.icx0, c.icy0) == kInactive) {
        c.status->setInactive();
        return false;
    }
    return true;
}

// The background frame, the spot's sample and indices, and the sphere tolerance; false, with
// flag 11, when there is no background of the frames' size to subtract. Also starts zmin and
// zmax from their empty values.
bool mpReferenceData(MPSpot& c) {
    const BGFrame* bgf = bgfFrame();
    c.bg = bgf != nullptr ? bgf->frame() : nullptr;
    if (c.bg == nullptr || c.bg->nx() != c.ncols || c.bg->ny() != c.nrows) {
        // nothing to subtract: no pixel can be measured
        c.status->set(11);
        return false;
    }
    c.bgVarScale = bgf->varscale();
    const int comp = c.it->m_component;
    c.isamp = c.samp != nullptr ? sampleOf(*c.samp, comp) : 0;
    const bool sampOk = c.samp != nullptr && c.isamp < c.samp->nSamples();
    c.nSat = sampOk ? c.samp->s_nSatIndices(c.isamp) : 0;
    c.iLatt = sampOk ? c.samp->s_iLattice(c.isamp) : 0;
    c.nSubsystems = sampOk ? c.samp->s_nSubsystems(c.isamp) : 0;
    c.iSubsystem = c.it->m_subsystem;
    c.s.m_iHKLs = c.it->m_key.hkls();
    if (c.nSat > 0) {
        c.mainIndex[0] = c.s.m_iHKLs.fh(c.isamp);
        c.mainIndex[1] = c.s.m_iHKLs.fk(c.isamp);
        c.mainIndex[2] = c.s.m_iHKLs.fl(c.isamp);
    }
    *c.zmin = 1e6f;
    *c.zmax = -1e6f;

    c.tol = 0.51 * kDegToRad *
            (c.sIn.bWide ? c.zext : std::fabs(c.width) + static_cast<double>(c.zspotsize));
    return true;
}

// False, with the spot marked inactive, when the diamond anvil's aperture shades it.
bool mpClearOfDiamondShadow(MPSpot& c) {
    if (!(c.sIn.fDiamondAperture > 0.0f) || c.ori1 == nullptr) return true;
    SangAngles a = c.s.m_sangles;
    setScanAngle(&a, c.cz);
    double inc = 0.0;
    const double cosr = diamComputeAngle(
        intDiamondAnvilParams(), CoordXYRaw(static_cast<float>(c.cx), static_cast<float>(c.cy)), a,
        *c.ori1, &inc);
    const double lim = std::cos(c.sIn.fDiamondAperture * kDegToRad);
    if (!(cosr > lim) || !(inc > lim)) {
        c.status->setInactive();
        return false;
    }
    return true;
}

// Whether the spot builds a strong fine profile or gathers fit points in this pass, and the
// records each starts from.
void mpToppedPreparation(MPSpot& c) {
    MPScratch& s = c.s;
    const bool bTopped = c.sIn.iTPR != 0;
    c.bStrong = bTopped && c.eTprMode == eTprFirstPass && !msprfWorking().m_profiles.empty() &&
                isStrongCandidate(c.q, c.it, c.icx0, c.icy0, c.nrows, c.ncols, c.convRange);
    if (c.bStrong) {
        c.tprFit->clear();
        s.m_tprPoints.clear();
        const SProfile& w0 = *msprfWorking().m_profiles.front();
        s.m_strongProf.reSize(w0.m_profzhalf, w0.m_profyhalf, w0.m_profxhalf);
        s.m_strongProf.clear();
    }
    c.bFitPoints = bTopped && c.eTprMode == eTprFit;
    // the points of an earlier spot on this thread must not enter this spot's fit
    if (c.bFitPoints) s.m_tprPoints.clear();
    if (c.bFitPoints) {
        if (!msprfModel().m_profiles.empty())
            c.fine = msprfModel().m_profiles.front().get();
        else
            c.fine = sprfModelAtCurrentSpotXY(c.iInstance);
    }
}

// The walk's fixed quantities: the spot's mid angle, the queue's extent and whether the run
// is at either end of it.
void mpWalkStart(MPSpot& c) {
    c.bWideSinglet = c.sIn.bWide && (c.nSpotComponents < 2 || c.iOvStrength == FULL);
    c.absw = std::fabs(c.width);
    c.zmid = (c.first + c.nWalk / 2 + 0.5) * c.width + c.qstart;
    c.qlo = c.q->qlo();
    c.qhi = c.q->qhi();
    c.half = c.q->qhalf();
    c.unfilled = c.q->qseqnum() <= 2 * c.half + 1;
    c.runOver = c.sIn.nFrames <= c.q->qseqnum() || c.q->qeof();
    c.quick = QuickExclusion{c.pxyzmax,   {intExc_dHKLMax[0], intExc_dHKLMax[1], intExc_dHKLMax[2]},
                             c.bDeconv,   c.nSpotComponents < 2 || c.iOvStrength == FULL,
                             c.nSat <= 0, c.eTprMode != eTprNone,
                             INT_MAX};
}

// The frame's angles and queue slot; false when the queue holds no frame there (the spot may
// then reach beyond the queue) or no member of the spot's chain is near the sphere on it.
bool mpFrameInScope(MPSpot& c, MPFrame& f, int k) {
    f.k = k;
    const int i = c.first + k;
    const FrameAngles a = frameAngles(i, c.width, c.qstart);
    f.fc = a.fc;
    f.flo = a.flo;
    f.fhi = a.fhi;
    f.j = c.qlo + i;
    f.fr = (f.j >= c.qlo && f.j <= c.qhi) ? c.q->pframe(f.j) : nullptr;
    if (f.fr == nullptr) {
        c.bBeyond = true;
        return false;
    }
    if (c.samp == nullptr ||
        !chainNearSphere(c.it, *c.samp, c.s, c.sIn.bWide, f.fc, f.flo, f.fhi, c.tol))
        return false;
    f.runEnd = (f.j == c.qlo && c.unfilled) || (f.j == c.qhi && c.runOver);
    return true;
}

// The spot's pixel box on the frame, its mark-ups when asked for, and section buffers that
// hold the box.
void mpFrameBox(MPSpot& c, MPFrame& f) {
    MPScratch& s = c.s;
    intGetSpotBoundsThisZ(c.nrows, c.ncols, c.bWideSinglet, c.cenXYZ, c.xforms, c.zlo, c.zhi, f.flo,
                          f.fhi, &f.icx, &f.icy, &f.x0, &f.y0, &f.x1, &f.y1, &f.dz);
    if (c.sIn.bWriteMarkups)
        // only the frame's mark-up overlay is drawn on, never its pixels
        intQueueMarkups(c.iSeq, c.nrows, c.ncols, f.x0, f.y0, f.x1, f.y1, c.bWideSinglet, c.cenXYZ,
                        s.m_ddlambda, c.xforms, c.zlo, c.zhi, f.flo, f.fhi,
                        const_cast<xrayc::XCFrame<unsigned int>*>(f.fr));
    const size_t npix = static_cast<size_t>(f.x1 - f.x0 + 1) * static_cast<size_t>(f.y1 - f.y0 + 1);
    if (s.b1.size() < npix) s.b1.resize(2 * npix);
    if (c.bDeconv && s.b2.size() < npix) s.b2.resize(2 * npix);
    const size_t nplaced = static_cast<size_t>(c.sums.nPlaced) + npix;
    if (s.placed.size() < nplaced) s.placed.resize(2 * nplaced);
}

// Coincidence, the background offset or plane, and the frame's scale and rescan limits.
void mpFrameValues(MPSpot& c, MPFrame& f) {
    f.coin = c.q->getCoincidenceCorrection(f.j);
    if (!(f.coin > 0)) f.coin = 1.0f;
    f.coin2 = static_cast<double>(f.coin) * f.coin;
    ++c.nCoinFrames;
    c.sumCoin += f.coin;

    if (!c.sIn.bBgPlanar) {
        const FrqOffset* po = c.q->poffset(f.j);
        f.off = po != nullptr ? po->getOffset() : 0.0f;
        if (c.sIn.bWide && (dynmIsAvailable() || c.sIn.bForceIndividualBgOffsets)) {
            float o = 0.0f;
            if (bgfComputeIndividualOffset(f.fr, f.coin, roundAway(f.off), f.icx, f.icy, f.x0, f.y0,
                                           f.x1, f.y1, &o))
                f.off = o;
        }
    } else {
        f.planeCode = bgfComputePlaneBG(f.fr, f.icx, f.icy, f.x0, f.y0, f.x1, f.y1, &f.plane);
    }

    f.norm = c.q->getNorm(f.j);
    f.rescan = c.q->getRescan(f.j);
    const float adbias = c.q->getADBias(f.j);
    f.fullLimit = static_cast<double>(INT_MAX);
    f.maxNonRescan = INT_MAX;
    if (c.isCCD) {
        f.fullLimit = static_cast<double>(c.q->getFullScale(f.j)) * c.nExp;
        f.maxNonRescan = roundAway((c.convRange - (adbias - c.baseline)) * c.nExp);
    }
    c.lastMaxNonRescan = f.maxNonRescan;
    c.quick.maxNonRescan = f.maxNonRescan;
    c.lastNorm = f.norm;
    f.norm2 = static_cast<double>(f.norm) * f.norm;
}

// The profile position and index offset of the box's first pixel; false when the frame lies
// beyond the profile box along z and there is no split or wide frame to bring it in.
bool mpFirstPosition(const MPSpot& c, MPFrame& f) {
    const double d0[3] = {f.x0 - c.cx, f.y0 - c.cy, f.dz};
    for (int r = 0; r < 3; ++r) {
        f.p0[r] = c.xToP[r][0] * d0[0] + c.xToP[r][1] * d0[1] + c.xToP[r][2] * d0[2];
        f.h0[r] =
            c.xToH[r][0] * d0[0] + c.xToH[r][1] * d0[1] + c.xToH[r][2] * d0[2] + c.mainIndex[r];
    }
    return c.bDeconv || c.sIn.bWide || !(std::fabs(f.p0[2]) > c.pixels->m_profzhalf);
}

// Whether the pixel enters the profile: the quick outcomes, else the full exclusion, which
// also marks the mask; a kept pixel on a run-end frame sets flag 3 and, outside wide-frame
// mode, is dropped.
bool mpExclusion(MPSpot& c, const MPFrame& f, MPWhere& w, MPPixel& px) {
    if (c.bDeconv) {
        for (int r = 0; r < 3; ++r) {
            w.d1[r] = w.p[r] - c.dP2[r];
            w.d2[r] = w.p[r] - c.dP1[r];
        }
    }
    w.pa1 = c.bDeconv ? w.d1 : w.p;
    w.pa2 = c.bDeconv ? w.d2 : w.p;
    const int q0 = c.quick.decide(w.pa1, w.pa2, w.h, px.raw);
    px.ex = q0 >= 0 ? static_cast<IntExclPixStatus>(q0)
                    : intExcludePixelFromProfile(
                          c.iInstance, c.sIn.bWide, px.raw, w.pa1, w.pa2, c.bDeconv, c.mask,
                          c.pxyzmax, c.pxyzmarg, w.h, c.s.m_iHKLs, c.nSpotComponents, c.nSat,
                          c.iOvStrength, c.isamp, c.iSubsystem, c.nSubsystems, c.iLatt, c.eTprMode,
                          f.maxNonRescan, c.nRescanned, c.hklMaxOverlap->data(), c.status);
    bool use = px.ex != eExclTRUE;
    if (use && f.runEnd) {
        c.status->set(3);
        if (!c.sIn.bWide) use = false;
    }
    return use;
}

// The background under the pixel and its variance, from the offset frame or the plane; false,
// with flag 11, when the plane could not be fitted.
bool mpBackground(MPSpot& c, const MPFrame& f, MPPixel& px) {
    if (!c.sIn.bBgPlanar) {
        px.bgv = (static_cast<double>(f.bgd[px.x + px.y * f.nx]) - f.off) / 256.0;
        px.lookVar = lookupVariance(*f.qv, static_cast<float>(px.bgv));
        px.bgvar = c.bgVarScale * px.lookVar;
    } else if (f.planeCode < 1) {
        c.status->set(11);
        return false;
    } else {
        const double dx = px.x - f.icx, dy = px.y - f.icy;
        const double pv = f.plane.m_A * dx + f.plane.m_B * dy + f.plane.m_C;
        px.lookVar = lookupVariance(*f.qv, static_cast<float>(pv));
        px.bgv = pv * f.coin;
        px.bgvar = (f.plane.m_AVar * dx * dx + f.plane.m_BVar * dy * dy + f.plane.m_CVar) * f.coin2;
    }
    return true;
}

// A topped pixel as the pass has it: in the build pass its raw value becomes the fit's estimate
// (flag 6 and dropped when the fit has none there); otherwise it is dropped, and the fit pass
// keeps it as a fit point first.
bool mpToppedPixel(MPSpot& c, const MPFrame& f, const MPWhere& w, MPPixel& px) {
    MPScratch& s = c.s;
    if (c.eTprMode != eTprBuild) {
        if (c.eTprMode == eTprFit) {
            SPrfTprPoint pt;
            c.fine->buildTprPoint(
                c.sIn.bWide, static_cast<float>(w.p[2]), static_cast<float>(w.p[1]),
                static_cast<float>(w.p[0]), px.x, px.y, f.k, true,
                static_cast<float>((px.raw & 0x7FFFFFFFu) * f.coin - px.bgv), 1.0f, &pt);
            s.m_tprPoints.push_back(pt);
        }
        return false;
    }
    float fitted = 0.0f;
    if (sprfTprGetLSPixelValue(f.k, px.y, px.x, *c.tprFit, &fitted) != 0) {
        c.status->set(6);
        return false;
    }
    const unsigned int was = px.raw & 0x7FFFFFFFu;
    const int est = std::max(f.maxNonRescan, roundAway((fitted / f.norm + px.bgv) / f.coin));
    px.raw = static_cast<unsigned int>(est);
    if (xrayc::dbgGetLevel() > 0) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "ESTIMATED TPR PIXEL: %d %d %d | %d %d %f | %f %f %f "
                      "%f %f",
                      s.m_iHKLs.h(), s.m_iHKLs.k(), s.m_iHKLs.l(), static_cast<int>(was), est,
                      static_cast<double>(fitted), static_cast<double>(f.norm), 1.0,
                      std::max(c.xforms.zStretch(), 1e-6), px.bgv, static_cast<double>(f.coin));
        listPutLine(line);
    }
    return true;
}

// The pixel's net value and variance, scaled by the frame's norm. On the way it counts a
// rescanned value, widens the spot-size extent with a pixel well above the background's noise
// and sets flag 6 at the full-scale limit.
void mpMeasure(MPSpot& c, MPSums& m, const MPFrame& f, MPPixel& px) {
    px.raw &= 0x7FFFFFFFu;
    float pvar = 0.0f;
    if (c.isCCD && static_cast<int64_t>(px.raw) > f.maxNonRescan) {
        ++*c.nRescanned;
        f.qv->lookup(static_cast<int>(px.raw), f.rescan, &pvar);
    } else {
        f.qv->lookup(static_cast<int>(px.raw), &pvar);
    }
    px.net = static_cast<double>(px.raw) * f.coin - px.bgv;
    px.var = f.coin2 * pvar + px.bgvar;
    ++m.nLook;
    // a value equal to the running mean leaves it as it is: no division on a flat stretch of
    // background
    const double dLook = px.lookVar - m.meanLookVar;
    if (dLook != 0) m.meanLookVar += dLook / static_cast<double>(m.nLook);
    const double floorVar = std::max(m.meanLookVar, 0.5);
    {
        // selects rather than a branch: pixels near the threshold are noise
        const bool big = (px.net > 0) & (px.net * px.net > 30.25 * floorVar);
        const std::int16_t at[3] = {static_cast<std::int16_t>(px.x),
                                    static_cast<std::int16_t>(px.y),
                                    static_cast<std::int16_t>(f.k)};
        for (int r = 0; r < 3; ++r) {
            m.sizeLo[r] = std::min(m.sizeLo[r], big ? at[r] : m.sizeLo[r]);
            m.sizeHi[r] = std::max(m.sizeHi[r], big ? at[r] : m.sizeHi[r]);
        }
    }
    px.net *= f.norm;
    px.var *= f.norm2;
    if (static_cast<double>(px.raw) >= f.fullLimit || px.bgv >= f.fullLimit) c.status->set(6);
}

// A measured pixel kept for the pass's topped-peak records: a fit point, or a value of the
// strong spot's fine profile.
void mpRecordTopped(MPSpot& c, const MPFrame& f, const MPWhere& w, const MPPixel& px) {
    MPScratch& s = c.s;
    if (c.bFitPoints) {
        SPrfTprPoint pt;
        c.fine->buildTprPoint(c.sIn.bWide, static_cast<float>(w.p[2]), static_cast<float>(w.p[1]),
                              static_cast<float>(w.p[0]), px.x, px.y, f.k, false,
                              static_cast<float>(px.net),
                              px.var > 0 ? static_cast<float>(std::sqrt(px.var)) : 0.0f, &pt);
        s.m_tprPoints.push_back(pt);
    }
    if (c.bStrong)
        s.m_strongProf.putP(c.sIn.bWide, static_cast<float>(w.p[2]), static_cast<float>(w.p[1]),
                            static_cast<float>(w.p[0]), static_cast<float>(px.net));
}

bool insidePlainBox(const MPSpot& c, const double* p) {
    return std::fabs(p[0]) <= c.pxyzmarg[0] && std::fabs(p[1]) <= c.pxyzmarg[1] &&
           std::fabs(p[2]) <= c.pxyzmarg[2];
}

// The pixel as section points: its own position inside the plain box, or, split, its share at
// each of the doublet's positions by the model's weights there. True when any point was placed.
bool mpPlace(MPSpot& c, MPFrame& f, const MPWhere& w, const MPPixel& px) {
    MPScratch& s = c.s;
    if (!c.bDeconv) {
        if (!insidePlainBox(c, w.p)) return false;
        s.b1[static_cast<size_t>(f.n1++)] = {static_cast<float>(w.p[1]), static_cast<float>(w.p[0]),
                                             static_cast<float>(px.net),
                                             static_cast<float>(px.var)};
        return true;
    }
    const double* pa1 = w.pa1;
    const double* pa2 = w.pa2;
    float v1 = 0, f1 = 0, v2 = 0, f2 = 0;
    const bool in1 = c.model.interp(static_cast<float>(pa1[2]), static_cast<float>(pa1[1]),
                                    static_cast<float>(pa1[0]), 0.0f, &v1, &f1);
    const bool in2 = c.model.interp(static_cast<float>(pa2[2]), static_cast<float>(pa2[1]),
                                    static_cast<float>(pa2[0]), 0.0f, &v2, &f2);
    if (!in1) v1 = f1 = 0;
    if (!in2) v2 = f2 = 0;
    double w1, w2;
    if (!(v1 > 0) && !(v2 > 0)) {
        const double r1 = pa1[0] * pa1[0] + pa1[1] * pa1[1] + pa1[2] * pa1[2];
        const double r2 = pa2[0] * pa2[0] + pa2[1] * pa2[1] + pa2[2] * pa2[2];
        w1 = r2 < r1 ? 0.0 : 1.0;
        w2 = 1.0 - w1;
    } else if (!(v2 > 0)) {
        w1 = 1.0;
        w2 = 0.0;
    } else if (!(v1 > 0)) {
        w1 = 0.0;
        w2 = 1.0;
    } else {
        w1 = f1;
        w2 = f2;
    }
    w1 = std::max(w1 * c.a12, 0.0);
    w2 = std::max(w2, 0.0);
    const double ws = w1 + w2;
    if (!(ws > 0)) return false;
    w1 /= ws;
    w2 /= ws;
    bool placed = false;
    if (w1 > 0 && insidePlainBox(c, pa1)) {
        s.b1[static_cast<size_t>(f.n1++)] = {static_cast<float>(pa1[1]), static_cast<float>(pa1[0]),
                                             static_cast<float>(px.net * w1),
                                             static_cast<float>(px.var * w1)};
        placed = true;
    }
    if (w2 > 0 && insidePlainBox(c, pa2)) {
        s.b2[static_cast<size_t>(f.n2++)] = {static_cast<float>(pa2[1]), static_cast<float>(pa2[0]),
                                             static_cast<float>(px.net * w2),
                                             static_cast<float>(px.var * w2)};
        placed = true;
    }
    return placed;
}

// A placed pixel into the spot's sums, and kept for the centroid.
void mpAddToSums(const MPSpot& c, MPSums& m, const MPFrame& f, const MPWhere& w,
                 const MPPixel& px) {
    const double pos = px.net > 0 ? px.net : 0.0;
    const double ddx = px.x - c.icx0, ddy = px.y - c.icy0, ddz = f.fc - c.zmid;
    m.walk.add(px.net, pos, px.var, ddx, ddy, ddz);
    ++m.nUsed;
    m.pk += px.raw;
    m.bgs += px.bgv;
    const double* q = c.bDeconv ? w.pa1 : w.p;
    c.s.placed[static_cast<size_t>(m.nPlaced++)] = {
        {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2])},
        static_cast<float>(ddx),
        static_cast<float>(ddy),
        static_cast<float>(ddz),
        px.net,
        px.var};
}

// One pixel from exclusion to the sums.
inline void mpPixel(MPSpot& c, MPSums& m, MPFrame& f, MPWhere& w, MPPixel& px) {
    px.raw = f.data[px.x + px.y * f.nx];
    if (!mpExclusion(c, f, w, px)) return;
    if (!mpBackground(c, f, px)) return;
    if (px.ex == eExclTPR && !mpToppedPixel(c, f, w, px)) return;
    mpMeasure(c, m, f, px);
    mpRecordTopped(c, f, w, px);
    if (mpPlace(c, f, w, px)) mpAddToSums(c, m, f, w, px);
}

// The box's pixels, row by row, the position and index offset stepped along; returns the z of
// the walk's last position, one x step past the last pixel.
double mpFramePixels(MPSpot& c, MPFrame& frame) {
    // the frame's values and the sums in locals, written back once: no store of a pixel's step
    // can then be taken to reach them, and they stay in registers
    MPFrame f = frame;
    MPSums m = c.sums;
    f.data = f.fr->data();
    f.bgd = c.bg->data();
    f.nx = f.fr->nx();
    f.qv = &xrayc::frmQVarTables();
    MPWhere w;
    MPPixel px;
    double rowP[3], rowH[3];
    for (int r = 0; r < 3; ++r) {
        rowP[r] = f.p0[r];
        rowH[r] = f.h0[r];
    }
    for (px.y = f.y0; px.y <= f.y1; ++px.y) {
        for (int r = 0; r < 3; ++r) {
            w.p[r] = rowP[r];
            w.h[r] = rowH[r];
        }
        for (px.x = f.x0; px.x <= f.x1; ++px.x) {
            mpPixel(c, m, f, w, px);
            for (int r = 0; r < 3; ++r) {
                w.p[r] += c.xToP[r][0];
                w.h[r] += c.xToH[r][0];
            }
        }
        for (int r = 0; r < 3; ++r) {
            rowP[r] += c.xToP[r][1];
            rowH[r] += c.xToH[r][1];
        }
    }
    c.sums = m;
    frame.n1 = f.n1;
    frame.n2 = f.n2;
    return w.p[2];
}

// The frame's sections into the profile, at the alpha-1 (or only) and alpha-2 z.
void mpWriteSections(MPSpot& c, const MPFrame& f, double zLast) {
    MPScratch& s = c.s;
    if (f.n1 > 0)
        c.pixels->putSmearedZSec(c.sIn.bWide, s.b1.data(), f.n1,
                                 static_cast<float>(c.bDeconv ? zLast - c.dP2[2] : zLast),
                                 c.pixvar);
    if (c.bDeconv && f.n2 > 0)
        c.pixels->putSmearedZSec(c.sIn.bWide, s.b2.data(), f.n2,
                                 static_cast<float>(zLast - c.dP1[2]), c.pixvar);
}

// A frame that gave pixels: the z and queue range, flag 4 when it is at the queue's edge and
// the spot may reach beyond, and its intensity, variance and angle for the partiality.
void mpFrameContribution(MPSpot& c, const MPFrame& f, double netBefore, double varBefore) {
    MPScratch& s = c.s;
    *c.zmin = std::min(*c.zmin, static_cast<float>(f.fc));
    *c.zmax = std::max(*c.zmax, static_cast<float>(f.fc));
    c.loIdx = std::min(c.loIdx, f.j);
    c.hiIdx = std::max(c.hiIdx, f.j);
    if (std::abs(f.j) >= c.half && c.bBeyond) c.status->set(4);
    const double fi = c.sums.walk.s - netBefore;
    s.m_vI[c.nCovered] = static_cast<float>(fi);
    s.m_vVar[c.nCovered] = static_cast<float>(c.sums.walk.v - varBefore);
    s.m_vZ[c.nCovered] = static_cast<float>(f.fc);
    ++c.nCovered;
    c.maxFrameI = std::max(c.maxFrameI, fi);
}

void mpFrameWalk(MPSpot& c) {
    mpWalkStart(c);
    for (int k = 0; k < c.nWalk; ++k) {
        MPFrame f;
        if (!mpFrameInScope(c, f, k)) continue;
        mpFrameBox(c, f);
        mpFrameValues(c, f);
        if (!mpFirstPosition(c, f)) continue;
        const double netBefore = c.sums.walk.s;
        const double varBefore = c.sums.walk.v;
        const long usedBefore = c.sums.nUsed;
        const double zLast = mpFramePixels(c, f);
        mpWriteSections(c, f, zLast);
        if (c.sums.nUsed > usedBefore) mpFrameContribution(c, f, netBefore, varBefore);
    }
}

// The extent of the pixels well above the background into the entry's bounds.
void mpSpotSize(MPSpot& c) {
    if (c.sums.sizeLo[0] <= c.sums.sizeHi[0]) {
        intsAccumSpotSize(c.it, c.sums.sizeLo[0], c.sums.sizeLo[1], c.sums.sizeLo[2]);
        intsAccumSpotSize(c.it, c.sums.sizeHi[0], c.sums.sizeHi[1], c.sums.sizeHi[2]);
    }
}

// The sums of the placed pixels inside the peak mask moved by shift (profile space).
Moments peakMoments(const MPSpot& c, const double shift[3]) {
    const Profile& mask = *c.mask;
    const int mxh = mask.m_profxhalf, myh = mask.m_profyhalf, mzh = mask.m_profzhalf;
    const PeakPixel* pix = c.s.placed.data();
    Moments m;
    for (long i = 0; i < c.sums.nPlaced; ++i) {
        const PeakPixel& p = pix[i];
        const int ix = roundAway(p.q[0] - shift[0]), iy = roundAway(p.q[1] - shift[1]);
        const int iz = std::clamp(roundAway(p.q[2] - shift[2]), -mzh, mzh);
        if (std::abs(ix) <= mxh && std::abs(iy) <= myh && mask(iz, iy, ix) > 0.5f)
            m.add(p.net, p.net > 0 ? p.net : 0.0, p.var, p.dx, p.dy, p.dz);
    }
    return m;
}

// The peak's sums with the mask centred on the spot itself rather than on its prediction: a
// mask held at a prediction off the spot would cut the spot's far side and leave the centroid
// near the prediction. The mask follows the centroid across the detector until it settles, as
// long as the centroid lies off the mask's centre by more than three of its standard errors:
// a weak spot's centroid is mostly noise, which a moving mask would chase.
Moments peakAtSpot(const MPSpot& c) {
    double shift[3] = {0, 0, 0};
    Moments m = peakMoments(c, shift);
    double ox = 0, oy = 0;  // the centroid's offset from the prediction the mask stands at
    for (int pass = 0; pass < 4 && m.w > 0 && m.s > 0; ++pass) {
        const double cx = m.sx / m.w, cy = m.sy / m.w;
        const double dx = c.icx0 + cx - c.cx, dy = c.icy0 + cy - c.cy;
        const double s2 = m.s * m.s;
        const double vx = (cx * cx * m.v + m.vx) / s2, vy = (cy * cy * m.v + m.vy) / s2;
        const double ex = dx - ox, ey = dy - oy;
        if (!(ex * ex / vx + ey * ey / vy > 9.0)) break;
        if (std::fabs(ex) < 0.01 && std::fabs(ey) < 0.01) break;
        double next[3];
        for (int r = 0; r < 3; ++r) next[r] = c.xToP[r][0] * dx + c.xToP[r][1] * dy;
        const Moments moved = peakMoments(c, next);
        if (!(moved.w > 0)) break;
        m = moved;
        ox = dx;
        oy = dy;
    }
    return m;
}

// The centroid and its variance from the peak's sums when any of its pixels carries signal,
// else the whole walk's; flag 12 when there is no net signal to weight by.
void mpCentroid(MPSpot& c) {
    c.czOut = c.centroid->az(2);
    const Moments peak = peakAtSpot(c);
    const Moments& m = peak.w > 0 ? peak : c.sums.walk;
    if (!(m.w > 0)) return;
    const double ox = m.sx / m.w, oy = m.sy / m.w, oz = m.sz / m.w;
    c.centroid->az(0) = static_cast<float>(c.icx0 + ox);
    c.centroid->az(1) = static_cast<float>(c.icy0 + oy);
    c.czOut = c.zmid + oz;
    c.centroid->az(2) = static_cast<float>(c.czOut);
    const double S2 = m.s * m.s;
    const double vx = (ox * ox * m.v + m.vx) / S2, vy = (oy * oy * m.v + m.vy) / S2,
                 vz = (oz * oz * m.v + m.vz) / S2;
    if (m.s != 0 && std::isfinite(vx) && std::isfinite(vy) && std::isfinite(vz)) {
        c.vcentroid->az(0) = static_cast<float>(vx);
        c.vcentroid->az(1) = static_cast<float>(vy);
        c.vcentroid->az(2) = static_cast<float>(vz);
    } else {
        // a spot without net signal has no centroid error to weight by
        c.status->set(12);
    }
}

// Flags 3 and 4 cleared when the spot lies far enough inside the queue's span after all.
void mpQueueEdgeFlags(MPSpot& c) {
    SpotStatus& st = *c.status;
    if (!st.isSet(3) && !st.isSet(4)) return;
    double a = c.qstart, b = c.qstart + (c.qhi - c.qlo + 1) * static_cast<double>(c.width);
    if (b < a) std::swap(a, b);
    const double mStart = intFoldAngle(c.zlo - a), mEnd = intFoldAngle(b - c.zhi);
    double m0, m1;
    if (c.sIn.bWide) {
        m0 = 0.5;
        m1 = 1.0;
    } else if (st.isSet(3)) {
        m0 = m1 = 1e6;
    } else {
        m0 = std::max(0.1, c.absw / 3.0);
        m1 = c.absw;
    }
    const int qe = c.sIn.iEffectiveQueue;
    const double need = (qe >= 4 && qe <= 10) ? (m0 + (qe - 4) * m1) / (qe - 3) : m0;
    if (mStart >= need && mEnd >= need) {
        st.clear(3);
        st.clear(4);
    }
}

// The recorded fraction and centroid z of a spot on few frames: the box centre on one, the
// models' z offset at the interface between frames on two or three (which also adds the
// offset's variance to the centroid's).
void mpFewFramesCentre(MPSpot& c, double zstretch) {
    MPScratch& s = c.s;
    if (c.nCovered < 2) {
        *c.fNonPartial = 1.0f;
        c.czOut = c.cz;
        return;
    }
    if (c.nCovered > 3) return;
    if (c.sIn.bWide) {
        *c.fNonPartial = 1.0f;
        c.czOut = c.cz;
    }
    int jf = 0;
    const int jr = roundAway(intFoldAngle(c.cz - (s.m_vZ[0] + 0.5 * c.width)) / c.width);
    if (jr >= 0 && jr <= c.nCovered - 2) jf = jr;
    double L = 0, VL = 0;
    for (int m = 0; m <= jf; ++m) {
        L += s.m_vI[m];
        VL += s.m_vVar[m];
    }
    const Models* models = intModels();
    if (c.sums.walk.s == 0 || models == nullptr) return;
    const double frac = std::clamp(L / c.sums.walk.s, 0.0, 1.0);
    const double fvar = (frac * frac * c.sums.walk.v + VL) / (c.sums.walk.s * c.sums.walk.s);
    double zvar = 0;
    double zoff = models->zZ(frac, fvar, &zvar) * zstretch;
    zvar *= zstretch * zstretch;
    c.vcentroid->az(2) += static_cast<float>(zvar);
    if (std::fabs(zoff) <= 0.75 * (c.zhi - c.zlo)) {
        c.czOut = (s.m_vZ[jf] + 0.5 * c.width) - (c.width < 0 ? -zoff : zoff);
        *c.fNonPartial = static_cast<float>(std::max(frac, 1.0 - frac));
        if (FILE* plot = intPartialityFile(1)) {
            ReflectionLock lock;
            std::fprintf(plot, "%8.4f,%8.3f\n", zoff, frac);
        }
    }
}

// The recorded fraction, and for a spot alone or fully overlapped the queue-edge flags, the
// few-frames centre and the partiality information.
void mpPartiality(MPSpot& c) {
    const MPScratch& s = c.s;
    *c.fNonPartial = (c.sums.walk.s != 0 && c.maxFrameI > 0)
                         ? static_cast<float>(c.maxFrameI / std::fabs(c.sums.walk.s))
                         : 1.0f;
    if (c.nSpotComponents >= 2 && c.iOvStrength != FULL) return;
    mpQueueEdgeFlags(c);
    const double zstretch = std::max(c.xforms.zStretch(), 1e-6);
    mpFewFramesCentre(c, zstretch);
    c.centroid->az(2) = static_cast<float>(c.czOut);
    intComputePartialityInfo(c.it, c.nCovered, c.width, c.cenXYZ, s.m_vZ, s.m_vI, s.m_vVar,
                             c.sums.walk.s, c.sums.walk.v, zstretch, c.zlo, c.zhi, c.zFullFrames,
                             *c.fNonPartial, *c.status);
}

// The centroid's z within half a turn of the box centre, the sums' outputs and the queue usage.
void mpFinalOutputs(MPSpot& c) {
    double dzc = c.czOut - c.cz;
    if (std::fabs(dzc) > 3600.0) dzc = std::fmod(dzc, 360.0);
    while (dzc > 180.0) dzc -= 360.0;
    while (dzc < -180.0) dzc += 360.0;
    c.centroid->az(2) = static_cast<float>(c.cz + dzc);
    *c.pksum = static_cast<float>(c.sums.pk);
    *c.bgavg = c.sums.nUsed > 0 ? static_cast<float>(c.sums.bgs / c.sums.nUsed) : 0.0f;
    *c.qusage = static_cast<float>(c.hiIdx - c.loIdx + 1) / static_cast<float>(2 * c.half + 1);
}

// The fit of a topped peak from its points, and a strong spot's fine profile queued for the
// working profiles.
void mpToppedCompletion(MPSpot& c) {
    MPScratch& s = c.s;
    if (c.bFitPoints) {
        const double meanCoin = c.nCoinFrames > 0 ? c.sumCoin / c.nCoinFrames : 0.0;
        const float thresh = static_cast<float>(
            (static_cast<double>(c.lastMaxNonRescan) * meanCoin - *c.bgavg) * c.lastNorm);
        SProfile* fm = sprfModelAtCurrentSpotXY(c.iInstance);
        msprfModel().getProfile(c.centroid->az(0), c.centroid->az(1), fm);
        const float c3[3] = {c.centroid->az(0), c.centroid->az(1), c.centroid->az(2)};
        fm->tprFitPeak(c.sIn.bWide, c3, s.m_tprPoints, thresh, c.tprFit);
    }
    if (c.bStrong && c.status->isOkForCompanionProfileUpdating())
        queueStrong(s.m_strongProf, c.centroid->az(0), c.centroid->az(1), c.iSeq);
}

}  // namespace

double intEstimateSpotPixels(const FrameQueue* q, const HKLSetEntry* it, const Xforms& xforms,
                             int nrows, int ncols, float width, float zspotsize, float queueangle) {
    xrayc::FVector cen(3, 0);
    intsComputeBoxCenter(it, &cen);
    const ScanSpan s = scanSpan(cen.az(2), queueangle, width, zspotsize, xforms);
    // the walk's frames that the queue holds
    const int from = std::max(s.first, 0);
    const int to = std::min(s.first + s.nWalk, q != nullptr ? q->qhi() - q->qlo() + 1 : 0);
    double n = 0;
    for (int i = from; i < to; ++i) {
        const FrameAngles a = frameAngles(i, width, queueangle);
        int icx = 0, icy = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        double dz = 0;
        intGetSpotBoundsThisZ(nrows, ncols, false, cen, xforms, s.zlo, s.zhi, a.flo, a.fhi, &icx,
                              &icy, &x0, &y0, &x1, &y1, &dz);
        n += static_cast<double>(x1 - x0 + 1) * (y1 - y0 + 1);
    }
    return n;
}

void intMakeProfile(const FrameQueue* q, HKLSetEntry* it, int nrows, int ncols, int iSeq, int nExp,
                    IntTprPass eTprMode, float width, float zspotsize, const SangAngles& sangs,
                    const IntInOpt& sIn, const xrayc::FVector& cenXYZ, const SampCompound* samp,
                    float queueangle, const Profile& model, Profile* mask, const Xforms& xforms,
                    const xrayc::FVector& dlambda, int nSpotComponents, IntOvStrength iOvStrength,
                    Profile* pixels, Profile* pixvar, xrayc::FVector* centroid,
                    xrayc::FVector* vcentroid, float* pksum, float* bgavg, float* qusage,
                    float* fNonPartial, float* zmin, float* zmax, int* nRescanned,
                    xrayc::DVector* hklMaxOverlap, SPrfTprFit* tprFit, SpotStatus* status) {
    MPSpot c(q, it, nrows, ncols, iSeq, nExp, eTprMode, width, zspotsize, sIn, cenXYZ, samp,
             queueangle, model, mask, xforms, nSpotComponents, iOvStrength, pixels, pixvar,
             centroid, vcentroid, pksum, bgavg, qusage, fNonPartial, zmin, zmax, nRescanned,
             hklMaxOverlap, tprFit, status, mpScratch().mine(), xrayc::thrGetCurrentPoolThreadID());
    mpSetUp(c, dlambda, sangs);
    mpScanRange(c);
    if (!mpCentreActive(c) || !mpReferenceData(c) || !mpClearOfDiamondShadow(c)) return;
    mpToppedPreparation(c);
    mpFrameWalk(c);
    mpSpotSize(c);
    mpCentroid(c);
    mpPartiality(c);
    mpFinalOutputs(c);
    mpToppedCompletion(c);
}
