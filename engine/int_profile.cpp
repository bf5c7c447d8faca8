#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

#include "console/list_lib.h"
#include "crystal/hkl_lib.h"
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

namespace {

constexpr int kMaxFrames = 256;
constexpr unsigned int kInactive = 0xFFFFFFFFu;
constexpr double kDegToRad = std::numbers::pi / 180.0;

// The calling thread's scratch of profile assembly, made on its first call and reused.
struct MPScratch {
    MPScratch() : b1(1024), b2(1024) {}

    SProfile m_strongProf;
    double m_pdif[3] = {0, 0, 0};
    double m_ddlambda[3] = {0, 0, 0};
    double m_ddlamz[3] = {0, 0, 0};
    float m_vI[kMaxFrames] = {};
    float m_vZ[kMaxFrames] = {};
    float m_vVar[kMaxFrames] = {};
    std::vector<PutSmearedZPoint> b1;
    std::vector<PutSmearedZPoint> b2;
    std::vector<SPrfTprPoint> m_tprPoints;
    SangAngles m_sangles{};
    HKLs m_iHKLs;
    HKLs m_jHKLs;
};

xrayc::XCPerThread<MPScratch>& mpScratch() {
    static xrayc::XCPerThread<MPScratch> s;
    return s;
}

// Holds the engine's reflection mutex for one scope, so that an error passing through
// releases it.
class ReflectionLock {
  public:
    ReflectionLock() : m_mutex(intReflectionMutex()) {
        if (m_mutex) xrayc::thrLockMutex(m_mutex);
    }
    ~ReflectionLock() {
        if (m_mutex) xrayc::thrUnlockMutex(m_mutex);
    }
    ReflectionLock(const ReflectionLock&) = delete;
    ReflectionLock& operator=(const ReflectionLock&) = delete;

  private:
    void* m_mutex;
};

// A strong spot's fine profile waiting for the end of the frame's pool work.
struct PendingStrong {
    SProfile prof;
    float x = 0, y = 0;
    int iSeq = 0;
};

// Slots are kept and reused from frame to frame; only the first mPendingCount are waiting.
std::vector<PendingStrong>& pendingStrong() {
    static std::vector<PendingStrong> v;
    return v;
}
int mPendingCount = 0;

void queueStrong(const SProfile& p, float x, float y, int iSeq) {
    ReflectionLock lock;
    std::vector<PendingStrong>& v = pendingStrong();
    if (mPendingCount == static_cast<int>(v.size())) v.emplace_back();
    PendingStrong& e = v[static_cast<size_t>(mPendingCount++)];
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
float lookupVariance(float v) {
    float var = 0.0f;
    if (v >= 0.0f && v <= 32767.0f) {
        // v + 0.5 is exact in double here, so truncation rounds halves up as lround does
        var = xrayc::FrmQVarClass::QVar[static_cast<int>(static_cast<double>(v) + 0.5)];
    } else {
        float cps, varcps;
        xrayc::frmVariance(v, xrayc::FrmQVarClass::Qnexp, &var, &cps, &varcps, 1.0f);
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
    std::vector<PendingStrong>& v = pendingStrong();
    const int n = mPendingCount;
    std::sort(v.begin(), v.begin() + n,
              [](const PendingStrong& a, const PendingStrong& b) { return a.iSeq < b.iSeq; });
    for (int i = 0; i < n; ++i) {
        const PendingStrong& e = v[static_cast<size_t>(i)];
        msprfAddToWorking(e.prof, e.x, e.y);
    }
    mPendingCount = 0;
    return n;
}

int intPendingStrongProfiles() {
    return mPendingCount;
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
    MPScratch& s = mpScratch().mine();
    const int iInstance = xrayc::thrGetCurrentPoolThreadID();

    // ---- set-up
    status->clear();
    for (int i = 0; i < 3; ++i) s.m_ddlambda[i] = dlambda.az(i);
    *nRescanned = 0;
    *fNonPartial = *qusage = *bgavg = *pksum = *zmin = *zmax = 0.0f;
    *centroid = 0.0f;
    *vcentroid = 0.0f;
    *pixvar = 0.0f;
    *pixels = PROF_EMPTY;
    *hklMaxOverlap = 0.0;
    it->m_xmin = it->m_ymin = it->m_zmin = 32767;
    it->m_xmax = it->m_ymax = it->m_zmax = -1;
    s.m_sangles = sangs;

    const double pxyzmax[3] = {pixels->m_profxhalf + 0.5 * Profile::m_xsmear,
                               pixels->m_profyhalf + 0.5 * Profile::m_ysmear,
                               pixels->m_profzhalf + 0.5 * Profile::m_zsmear};
    const double pxyzmarg[3] = {static_cast<double>(pixels->m_profxhalf),
                                static_cast<double>(pixels->m_profyhalf),
                                static_cast<double>(pixels->m_profzhalf)};
    const xrayc::DMatrix& toP = xforms.xToP();
    const xrayc::DMatrix& toH = xforms.xToH();
    double xToP[3][3], xToH[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            xToP[r][c] = toP.az(r, c);
            xToH[r][c] = toH.az(r, c);
        }

    double convRange = 65535.0;
    if (intIsVintrel())
        convRange = 60000.0;
    else if (intIsVKT() && !ZShutterless::m_bIsShutterless)
        convRange = 62258.25;
    if (sIn.iTPR > 1000) convRange = sIn.iTPR;
    if (std::fabs(sIn.fLinearScale - 1.0f) > 3.5762787e-07f) convRange /= sIn.fLinearScale;

    xrayc::FrmDetType detType = xrayc::FRM_MIRAL;
    float readnoise, eperadu, eperphoton;
    int baseline = 0, ifull = 0;
    xrayc::frmGetEsdParams(&detType, &readnoise, &eperadu, &eperphoton, &baseline, &ifull);
    const bool isCCD = detType != xrayc::FRM_MULTIWIRE && detType != xrayc::FRM_MIRAL;

    const Orientation* ori1 = samp != nullptr ? orientationOf(*samp, 0) : nullptr;
    double a12 = ori1 != nullptr ? ori1->a12Ratio() : 0.0;
    if (!(a12 > 0)) a12 = 2.0;

    const bool bDeconv = sIn.bDeconvolveA12 && nSpotComponents < 2 &&
                         s.m_ddlambda[0] * s.m_ddlambda[0] + s.m_ddlambda[1] * s.m_ddlambda[1] +
                                 s.m_ddlambda[2] * s.m_ddlambda[2] >
                             1e-10;
    double dP1[3] = {0, 0, 0}, dP2[3] = {0, 0, 0};
    if (bDeconv) {
        for (int i = 0; i < 3; ++i) s.m_ddlamz[i] = s.m_ddlambda[i];
        if (sIn.bWide) s.m_ddlamz[2] = 0.0;
        const double f = a12 / (a12 + 1.0);
        for (int r = 0; r < 3; ++r) {
            s.m_pdif[r] = xToP[r][0] * s.m_ddlamz[0] + xToP[r][1] * s.m_ddlamz[1] +
                          xToP[r][2] * s.m_ddlamz[2];
            dP1[r] = f * s.m_pdif[r];
            dP2[r] = (f - 1.0) * s.m_pdif[r];
        }
    }
    *centroid = cenXYZ;

    // ---- scan range of the spot
    const double cx = cenXYZ.az(0), cy = cenXYZ.az(1), cz = cenXYZ.az(2);
    const double w = width == 0.0f ? 1.0 : width;
    double qstart = queueangle;
    if (ZShutterless::m_bIsShutterless) {
        ZShutterless zs;
        qstart += zs.skew(static_cast<float>(cx), static_cast<float>(cy)).m_zskew;
    }
    const double zc = intFoldAngle(cz - qstart) / w;
    const double zext = xforms.zExtentDeg();
    const double zFullFrames = zext / std::fabs(w);
    const double hfr = 0.5 * zFullFrames;
    const int first = roundAway(zc - hfr + 0.01 - 0.499999985) - 1;
    const int last = roundAway(zc + hfr - 0.01 + 0.499999985) + 1;
    int nWalk = last - first + 1;
    bool bBeyond = false;
    if (nWalk > kMaxFrames) {
        nWalk = kMaxFrames;
        bBeyond = true;
    }
    const double zwidth = zext > 0 ? zext : zspotsize;
    const double zlo = cz - 0.5 * zwidth;
    double zhi = cz + 0.5 * zwidth;

    const int icx0 = roundAway(cx), icy0 = roundAway(cy);
    const xrayc::XCFrame<unsigned int>* mid = q->pframe(0);
    if (icx0 < 0 || icx0 >= ncols || icy0 < 0 || icy0 >= nrows || mid == nullptr ||
        mid->val(icx0, icy0) == kInactive) {
        status->setInactive();
        return;
    }

    const BGFrame* bgf = bgfFrame();
    const xrayc::XCFrame<unsigned int>* bg = bgf != nullptr ? bgf->frame() : nullptr;
    if (bg == nullptr || bg->nx() != ncols || bg->ny() != nrows) {
        // nothing to subtract: no pixel can be measured
        status->set(11);
        return;
    }
    const float bgVarScale = bgf->varscale();
    const int comp = it->m_component;
    const int isamp = samp != nullptr ? sampleOf(*samp, comp) : 0;
    const bool sampOk = samp != nullptr && isamp < samp->nSamples();
    const int nSat = sampOk ? samp->s_nSatIndices(isamp) : 0;
    const int iLatt = sampOk ? samp->s_iLattice(isamp) : 0;
    const int nSubsystems = sampOk ? samp->s_nSubsystems(isamp) : 0;
    const int iSubsystem = it->m_subsystem;
    s.m_iHKLs = it->m_key.hkls();
    double mainIndex[3] = {0, 0, 0};
    if (nSat > 0) {
        mainIndex[0] = s.m_iHKLs.fh(isamp);
        mainIndex[1] = s.m_iHKLs.fk(isamp);
        mainIndex[2] = s.m_iHKLs.fl(isamp);
    }
    *zmin = 1e6f;
    *zmax = -1e6f;

    const double tol =
        0.51 * kDegToRad * (sIn.bWide ? zext : std::fabs(width) + static_cast<double>(zspotsize));

    if (sIn.fDiamondAperture > 0.0f && ori1 != nullptr) {
        SangAngles a = s.m_sangles;
        setScanAngle(&a, cz);
        double inc = 0.0;
        const double cosr = diamComputeAngle(
            intDiamondAnvilParams(), CoordXYRaw(static_cast<float>(cx), static_cast<float>(cy)), a,
            *ori1, &inc);
        const double lim = std::cos(sIn.fDiamondAperture * kDegToRad);
        if (!(cosr > lim) || !(inc > lim)) {
            status->setInactive();
            return;
        }
    }

    const bool bTopped = sIn.iTPR != 0;
    const bool bStrong = bTopped && eTprMode == eTprFirstPass &&
                         !msprfWorking().m_profiles.empty() &&
                         isStrongCandidate(q, it, icx0, icy0, nrows, ncols, convRange);
    if (bStrong) {
        tprFit->clear();
        s.m_tprPoints.clear();
        const SProfile& w0 = *msprfWorking().m_profiles.front();
        s.m_strongProf.reSize(w0.m_profzhalf, w0.m_profyhalf, w0.m_profxhalf);
        s.m_strongProf.clear();
    }
    const bool bFitPoints = bTopped && eTprMode == eTprFit;
    // the points of an earlier spot on this thread must not enter this spot's fit
    if (bFitPoints) s.m_tprPoints.clear();
    const SProfile* fine = nullptr;  // the grid the fit points are scaled to
    if (bFitPoints) {
        if (!msprfModel().m_profiles.empty())
            fine = msprfModel().m_profiles.front().get();
        else
            fine = sprfModelAtCurrentSpotXY(iInstance);
    }

    // ---- frame walk
    const bool bWideSinglet = sIn.bWide && (nSpotComponents < 2 || iOvStrength == FULL);
    const double absw = std::fabs(width);
    const double zmid = (first + nWalk / 2 + 0.5) * width + qstart;
    while (zhi < zlo) zhi += 360.0;
    const int qlo = q->qlo(), qhi = q->qhi(), half = q->qhalf();
    const bool unfilled = q->qseqnum() <= 2 * half + 1;
    const bool runOver = sIn.nFrames <= q->qseqnum() || q->qeof();

    // The sums of the whole walk, and the same over the pixels inside the spot's peak mask:
    // the centroid is taken there, away from the noise of the background around the spot.
    Moments walk, peak;
    const int mxh = mask->m_profxhalf, myh = mask->m_profyhalf, mzh = mask->m_profzhalf;
    const auto insideMask = [&](const double* q) {
        const int ix = roundAway(q[0]), iy = roundAway(q[1]);
        const int iz = std::clamp(roundAway(q[2]), -mzh, mzh);
        return std::abs(ix) <= mxh && std::abs(iy) <= myh && (*mask)(iz, iy, ix) > 0.5f;
    };
    double pk = 0, bgs = 0, meanLookVar = 0;
    // the extent of the pixels above the spot-size threshold, merged into it after the walk
    std::int16_t sizeLo[3] = {INT16_MAX, INT16_MAX, INT16_MAX};
    std::int16_t sizeHi[3] = {INT16_MIN, INT16_MIN, INT16_MIN};
    QuickExclusion quick{pxyzmax,   {intExc_dHKLMax[0], intExc_dHKLMax[1], intExc_dHKLMax[2]},
                         bDeconv,   nSpotComponents < 2 || iOvStrength == FULL,
                         nSat <= 0, eTprMode != eTprNone,
                         INT_MAX};
    long nUsed = 0, nLook = 0;
    int nCovered = 0, loIdx = 0, hiIdx = 0, nCoinFrames = 0;
    double sumCoin = 0, maxFrameI = 0;
    int lastMaxNonRescan = INT_MAX;
    float lastNorm = 1.0f;

    for (int k = 0; k < nWalk; ++k) {
        const int i = first + k;
        const double fc = (i + 0.5) * width + qstart;
        const double flo = fc - 0.5 * absw, fhi = fc + 0.5 * absw;

        const int j = qlo + i;
        const xrayc::XCFrame<unsigned int>* fr = (j >= qlo && j <= qhi) ? q->pframe(j) : nullptr;
        if (fr == nullptr) {
            bBeyond = true;
            continue;
        }
        if (samp == nullptr || !chainNearSphere(it, *samp, s, sIn.bWide, fc, flo, fhi, tol))
            continue;
        const bool runEnd = (j == qlo && unfilled) || (j == qhi && runOver);

        int icx, icy, x0, y0, x1, y1;
        double dz;
        intGetSpotBoundsThisZ(nrows, ncols, bWideSinglet, cenXYZ, xforms, zlo, zhi, flo, fhi, &icx,
                              &icy, &x0, &y0, &x1, &y1, &dz);
        if (sIn.bWriteMarkups)
            // only the frame's mark-up overlay is drawn on, never its pixels
            intQueueMarkups(iSeq, nrows, ncols, x0, y0, x1, y1, bWideSinglet, cenXYZ, s.m_ddlambda,
                            xforms, zlo, zhi, flo, fhi,
                            const_cast<xrayc::XCFrame<unsigned int>*>(fr));
        const size_t npix = static_cast<size_t>(x1 - x0 + 1) * static_cast<size_t>(y1 - y0 + 1);
        if (s.b1.size() < npix) s.b1.resize(2 * npix);
        if (bDeconv && s.b2.size() < npix) s.b2.resize(2 * npix);

        float coin = q->getCoincidenceCorrection(j);
        if (!(coin > 0)) coin = 1.0f;
        const double coin2 = static_cast<double>(coin) * coin;
        ++nCoinFrames;
        sumCoin += coin;

        float off = 0.0f;
        BgfPlane plane;
        int planeCode = 1;
        if (!sIn.bBgPlanar) {
            const FrqOffset* po = q->poffset(j);
            off = po != nullptr ? po->getOffset() : 0.0f;
            if (sIn.bWide && (dynmIsAvailable() || sIn.bForceIndividualBgOffsets)) {
                float o = 0.0f;
                if (bgfComputeIndividualOffset(fr, coin, roundAway(off), icx, icy, x0, y0, x1, y1,
                                               &o))
                    off = o;
            }
        } else {
            planeCode = bgfComputePlaneBG(fr, icx, icy, x0, y0, x1, y1, &plane);
        }

        const float norm = q->getNorm(j);
        const float rescan = q->getRescan(j);
        const float adbias = q->getADBias(j);
        double fullLimit = static_cast<double>(INT_MAX);
        int maxNonRescan = INT_MAX;
        if (isCCD) {
            fullLimit = static_cast<double>(q->getFullScale(j)) * nExp;
            maxNonRescan = roundAway((convRange - (adbias - baseline)) * nExp);
        }
        lastMaxNonRescan = maxNonRescan;
        quick.maxNonRescan = maxNonRescan;
        lastNorm = norm;
        const double norm2 = static_cast<double>(norm) * norm;

        const double d0[3] = {x0 - cx, y0 - cy, dz};
        double p0[3], h0[3];
        for (int r = 0; r < 3; ++r) {
            p0[r] = xToP[r][0] * d0[0] + xToP[r][1] * d0[1] + xToP[r][2] * d0[2];
            h0[r] = xToH[r][0] * d0[0] + xToH[r][1] * d0[1] + xToH[r][2] * d0[2] + mainIndex[r];
        }
        if (!bDeconv && !sIn.bWide && std::fabs(p0[2]) > pixels->m_profzhalf) continue;

        const double netBefore = walk.s;
        const double varBefore = walk.v;
        const long usedBefore = nUsed;
        int n1 = 0, n2 = 0;
        const unsigned int* data = fr->data();
        const unsigned int* bgd = bg->data();
        const int nx = fr->nx();
        double p[3], h[3], rowP[3], rowH[3];
        for (int r = 0; r < 3; ++r) {
            rowP[r] = p0[r];
            rowH[r] = h0[r];
        }
        for (int y = y0; y <= y1; ++y) {
            for (int r = 0; r < 3; ++r) {
                p[r] = rowP[r];
                h[r] = rowH[r];
            }
            for (int x = x0; x <= x1; ++x) {
                // the doublet's two positions, only when it is split
                double d1[3], d2[3];
                if (bDeconv) {
                    for (int r = 0; r < 3; ++r) {
                        d1[r] = p[r] - dP2[r];
                        d2[r] = p[r] - dP1[r];
                    }
                }
                const double* pa1 = bDeconv ? d1 : p;
                const double* pa2 = bDeconv ? d2 : p;
                unsigned int raw = data[x + y * nx];
                const int q0 = quick.decide(pa1, pa2, h, raw);
                const IntExclPixStatus ex =
                    q0 >= 0 ? static_cast<IntExclPixStatus>(q0)
                            : intExcludePixelFromProfile(
                                  iInstance, sIn.bWide, raw, pa1, pa2, bDeconv, mask, pxyzmax,
                                  pxyzmarg, h, s.m_iHKLs, nSpotComponents, nSat, iOvStrength, isamp,
                                  iSubsystem, nSubsystems, iLatt, eTprMode, maxNonRescan,
                                  nRescanned, hklMaxOverlap->data(), status);
                bool use = ex != eExclTRUE;
                if (use && runEnd) {
                    status->set(3);
                    if (!sIn.bWide) use = false;
                }
                double bgv = 0, bgvar = 0, lookVar = 0;
                if (use) {
                    if (!sIn.bBgPlanar) {
                        bgv = (static_cast<double>(bgd[x + y * nx]) - off) / 256.0;
                        lookVar = lookupVariance(static_cast<float>(bgv));
                        bgvar = bgVarScale * lookVar;
                    } else if (planeCode < 1) {
                        status->set(11);
                        use = false;
                    } else {
                        const double dx = x - icx, dy = y - icy;
                        const double pv = plane.m_A * dx + plane.m_B * dy + plane.m_C;
                        lookVar = lookupVariance(static_cast<float>(pv));
                        bgv = pv * coin;
                        bgvar = (plane.m_AVar * dx * dx + plane.m_BVar * dy * dy + plane.m_CVar) *
                                coin2;
                    }
                }
                if (use && ex == eExclTPR) {
                    if (eTprMode == eTprBuild) {
                        float fitted = 0.0f;
                        if (sprfTprGetLSPixelValue(k, y, x, *tprFit, &fitted) != 0) {
                            status->set(6);
                            use = false;
                        } else {
                            const unsigned int was = raw & 0x7FFFFFFFu;
                            const int est =
                                std::max(maxNonRescan, roundAway((fitted / norm + bgv) / coin));
                            raw = static_cast<unsigned int>(est);
                            if (xrayc::dbgGetLevel() > 0) {
                                char line[256];
                                std::snprintf(line, sizeof line,
                                              "ESTIMATED TPR PIXEL: %d %d %d | %d %d %f | %f %f %f "
                                              "%f %f",
                                              s.m_iHKLs.h(), s.m_iHKLs.k(), s.m_iHKLs.l(),
                                              static_cast<int>(was), est,
                                              static_cast<double>(fitted),
                                              static_cast<double>(norm), 1.0,
                                              std::max(xforms.zStretch(), 1e-6), bgv,
                                              static_cast<double>(coin));
                                listPutLine(line);
                            }
                        }
                    } else {
                        if (eTprMode == eTprFit) {
                            SPrfTprPoint pt;
                            fine->buildTprPoint(
                                sIn.bWide, static_cast<float>(p[2]), static_cast<float>(p[1]),
                                static_cast<float>(p[0]), x, y, k, true,
                                static_cast<float>((raw & 0x7FFFFFFFu) * coin - bgv), 1.0f, &pt);
                            s.m_tprPoints.push_back(pt);
                        }
                        use = false;
                    }
                }
                if (use) {
                    raw &= 0x7FFFFFFFu;
                    float pvar = 0.0f;
                    if (isCCD && static_cast<int64_t>(raw) > maxNonRescan) {
                        ++*nRescanned;
                        xrayc::FrmQVarClass::frmQVar(static_cast<int>(raw), rescan, &pvar);
                    } else {
                        xrayc::FrmQVarClass::frmQVar(static_cast<int>(raw), &pvar);
                    }
                    double net = static_cast<double>(raw) * coin - bgv;
                    double var = coin2 * pvar + bgvar;
                    ++nLook;
                    // a value equal to the running mean leaves it as it is: no division on a
                    // flat stretch of background
                    const double dLook = lookVar - meanLookVar;
                    if (dLook != 0) meanLookVar += dLook / static_cast<double>(nLook);
                    const double floorVar = std::max(meanLookVar, 0.5);
                    {
                        // selects rather than a branch: pixels near the threshold are noise
                        const bool big = (net > 0) & (net * net > 30.25 * floorVar);
                        const std::int16_t at[3] = {static_cast<std::int16_t>(x),
                                                    static_cast<std::int16_t>(y),
                                                    static_cast<std::int16_t>(k)};
                        for (int r = 0; r < 3; ++r) {
                            sizeLo[r] = std::min(sizeLo[r], big ? at[r] : sizeLo[r]);
                            sizeHi[r] = std::max(sizeHi[r], big ? at[r] : sizeHi[r]);
                        }
                    }
                    net *= norm;
                    var *= norm2;
                    if (static_cast<double>(raw) >= fullLimit || bgv >= fullLimit) status->set(6);
                    if (bFitPoints) {
                        SPrfTprPoint pt;
                        fine->buildTprPoint(
                            sIn.bWide, static_cast<float>(p[2]), static_cast<float>(p[1]),
                            static_cast<float>(p[0]), x, y, k, false, static_cast<float>(net),
                            var > 0 ? static_cast<float>(std::sqrt(var)) : 0.0f, &pt);
                        s.m_tprPoints.push_back(pt);
                    }
                    if (bStrong)
                        s.m_strongProf.putP(sIn.bWide, static_cast<float>(p[2]),
                                            static_cast<float>(p[1]), static_cast<float>(p[0]),
                                            static_cast<float>(net));
                    bool placed = false;
                    if (!bDeconv) {
                        if (std::fabs(p[0]) <= pxyzmarg[0] && std::fabs(p[1]) <= pxyzmarg[1] &&
                            std::fabs(p[2]) <= pxyzmarg[2]) {
                            s.b1[static_cast<size_t>(n1++)] = {
                                static_cast<float>(p[1]), static_cast<float>(p[0]),
                                static_cast<float>(net), static_cast<float>(var)};
                            placed = true;
                        }
                    } else {
                        float v1 = 0, f1 = 0, v2 = 0, f2 = 0;
                        const bool in1 =
                            model.interp(static_cast<float>(pa1[2]), static_cast<float>(pa1[1]),
                                         static_cast<float>(pa1[0]), 0.0f, &v1, &f1);
                        const bool in2 =
                            model.interp(static_cast<float>(pa2[2]), static_cast<float>(pa2[1]),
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
                        w1 = std::max(w1 * a12, 0.0);
                        w2 = std::max(w2, 0.0);
                        const double ws = w1 + w2;
                        if (ws > 0) {
                            w1 /= ws;
                            w2 /= ws;
                            if (w1 > 0 && std::fabs(pa1[0]) <= pxyzmarg[0] &&
                                std::fabs(pa1[1]) <= pxyzmarg[1] &&
                                std::fabs(pa1[2]) <= pxyzmarg[2]) {
                                s.b1[static_cast<size_t>(n1++)] = {
                                    static_cast<float>(pa1[1]), static_cast<float>(pa1[0]),
                                    static_cast<float>(net * w1), static_cast<float>(var * w1)};
                                placed = true;
                            }
                            if (w2 > 0 && std::fabs(pa2[0]) <= pxyzmarg[0] &&
                                std::fabs(pa2[1]) <= pxyzmarg[1] &&
                                std::fabs(pa2[2]) <= pxyzmarg[2]) {
                                s.b2[static_cast<size_t>(n2++)] = {
                                    static_cast<float>(pa2[1]), static_cast<float>(pa2[0]),
                                    static_cast<float>(net * w2), static_cast<float>(var * w2)};
                                placed = true;
                            }
                        }
                    }
                    if (placed) {
                        const double pos = net > 0 ? net : 0.0;
                        const double ddx = x - icx0, ddy = y - icy0, ddz = fc - zmid;
                        walk.add(net, pos, var, ddx, ddy, ddz);
                        ++nUsed;
                        pk += raw;
                        bgs += bgv;
                        if (insideMask(bDeconv ? pa1 : p)) peak.add(net, pos, var, ddx, ddy, ddz);
                    }
                }
                for (int r = 0; r < 3; ++r) {
                    p[r] += xToP[r][0];
                    h[r] += xToH[r][0];
                }
            }
            for (int r = 0; r < 3; ++r) {
                rowP[r] += xToP[r][1];
                rowH[r] += xToH[r][1];
            }
        }
        // the z of the walk's last position, one x step past the last pixel
        const double zLast = p[2];
        if (n1 > 0)
            pixels->putSmearedZSec(sIn.bWide, s.b1.data(), n1,
                                   static_cast<float>(bDeconv ? zLast - dP2[2] : zLast), pixvar);
        if (bDeconv && n2 > 0)
            pixels->putSmearedZSec(sIn.bWide, s.b2.data(), n2, static_cast<float>(zLast - dP1[2]),
                                   pixvar);

        if (nUsed > usedBefore) {
            *zmin = std::min(*zmin, static_cast<float>(fc));
            *zmax = std::max(*zmax, static_cast<float>(fc));
            loIdx = std::min(loIdx, j);
            hiIdx = std::max(hiIdx, j);
            if (std::abs(j) >= half && bBeyond) status->set(4);
            const double fi = walk.s - netBefore;
            s.m_vI[nCovered] = static_cast<float>(fi);
            s.m_vVar[nCovered] = static_cast<float>(walk.v - varBefore);
            s.m_vZ[nCovered] = static_cast<float>(fc);
            ++nCovered;
            maxFrameI = std::max(maxFrameI, fi);
        }
    }

    // ---- after the walk
    if (sizeLo[0] <= sizeHi[0]) {
        intsAccumSpotSize(it, sizeLo[0], sizeLo[1], sizeLo[2]);
        intsAccumSpotSize(it, sizeHi[0], sizeHi[1], sizeHi[2]);
    }
    double czOut = centroid->az(2);
    {
        // the peak mask's sums when any of its pixels carries signal, else the whole walk's
        const Moments& c = peak.w > 0 ? peak : walk;
        if (c.w > 0) {
            const double ox = c.sx / c.w, oy = c.sy / c.w, oz = c.sz / c.w;
            centroid->az(0) = static_cast<float>(icx0 + ox);
            centroid->az(1) = static_cast<float>(icy0 + oy);
            czOut = zmid + oz;
            centroid->az(2) = static_cast<float>(czOut);
            const double S2 = c.s * c.s;
            const double vx = (ox * ox * c.v + c.vx) / S2, vy = (oy * oy * c.v + c.vy) / S2,
                         vz = (oz * oz * c.v + c.vz) / S2;
            if (c.s != 0 && std::isfinite(vx) && std::isfinite(vy) && std::isfinite(vz)) {
                vcentroid->az(0) = static_cast<float>(vx);
                vcentroid->az(1) = static_cast<float>(vy);
                vcentroid->az(2) = static_cast<float>(vz);
            } else {
                // a spot without net signal has no centroid error to weight by
                status->set(12);
            }
        }
    }
    *fNonPartial =
        (walk.s != 0 && maxFrameI > 0) ? static_cast<float>(maxFrameI / std::fabs(walk.s)) : 1.0f;

    if (nSpotComponents < 2 || iOvStrength == FULL) {
        if (status->isSet(3) || status->isSet(4)) {
            double a = qstart, b = qstart + (qhi - qlo + 1) * static_cast<double>(width);
            if (b < a) std::swap(a, b);
            const double mStart = intFoldAngle(zlo - a), mEnd = intFoldAngle(b - zhi);
            double m0, m1;
            if (sIn.bWide) {
                m0 = 0.5;
                m1 = 1.0;
            } else if (status->isSet(3)) {
                m0 = m1 = 1e6;
            } else {
                m0 = std::max(0.1, absw / 3.0);
                m1 = absw;
            }
            const int qe = sIn.iEffectiveQueue;
            const double need = (qe >= 4 && qe <= 10) ? (m0 + (qe - 4) * m1) / (qe - 3) : m0;
            if (mStart >= need && mEnd >= need) {
                status->clear(3);
                status->clear(4);
            }
        }
        const double zstretch = std::max(xforms.zStretch(), 1e-6);
        if (nCovered < 2) {
            *fNonPartial = 1.0f;
            czOut = cz;
        } else if (nCovered <= 3) {
            if (sIn.bWide) {
                *fNonPartial = 1.0f;
                czOut = cz;
            }
            int jf = 0;
            const int jr = roundAway(intFoldAngle(cz - (s.m_vZ[0] + 0.5 * width)) / width);
            if (jr >= 0 && jr <= nCovered - 2) jf = jr;
            double L = 0, VL = 0;
            for (int m = 0; m <= jf; ++m) {
                L += s.m_vI[m];
                VL += s.m_vVar[m];
            }
            const Models* models = intModels();
            if (walk.s != 0 && models != nullptr) {
                const double frac = std::clamp(L / walk.s, 0.0, 1.0);
                const double fvar = (frac * frac * walk.v + VL) / (walk.s * walk.s);
                double zvar = 0;
                double zoff = models->zZ(frac, fvar, &zvar) * zstretch;
                zvar *= zstretch * zstretch;
                vcentroid->az(2) += static_cast<float>(zvar);
                if (std::fabs(zoff) <= 0.75 * (zhi - zlo)) {
                    czOut = (s.m_vZ[jf] + 0.5 * width) - (width < 0 ? -zoff : zoff);
                    *fNonPartial = static_cast<float>(std::max(frac, 1.0 - frac));
                    if (FILE* plot = intPartialityFile(1)) {
                        ReflectionLock lock;
                        std::fprintf(plot, "%8.4f,%8.3f\n", zoff, frac);
                    }
                }
            }
        }
        centroid->az(2) = static_cast<float>(czOut);
        intComputePartialityInfo(it, nCovered, width, cenXYZ, s.m_vZ, s.m_vI, s.m_vVar, walk.s,
                                 walk.v, zstretch, zlo, zhi, zFullFrames, *fNonPartial, *status);
    }

    // the centroid's z within half a turn of the box centre
    double dzc = czOut - cz;
    if (std::fabs(dzc) > 3600.0) dzc = std::fmod(dzc, 360.0);
    while (dzc > 180.0) dzc -= 360.0;
    while (dzc < -180.0) dzc += 360.0;
    centroid->az(2) = static_cast<float>(cz + dzc);
    *pksum = static_cast<float>(pk);
    *bgavg = nUsed > 0 ? static_cast<float>(bgs / nUsed) : 0.0f;
    *qusage = static_cast<float>(hiIdx - loIdx + 1) / static_cast<float>(2 * half + 1);

    // ---- topped-peak completion
    if (bFitPoints) {
        const double meanCoin = nCoinFrames > 0 ? sumCoin / nCoinFrames : 0.0;
        const float thresh = static_cast<float>(
            (static_cast<double>(lastMaxNonRescan) * meanCoin - *bgavg) * lastNorm);
        SProfile* fm = sprfModelAtCurrentSpotXY(iInstance);
        msprfModel().getProfile(centroid->az(0), centroid->az(1), fm);
        const float c3[3] = {centroid->az(0), centroid->az(1), centroid->az(2)};
        fm->tprFitPeak(sIn.bWide, c3, s.m_tprPoints, thresh, tprFit);
    }
    if (bStrong && status->isOkForCompanionProfileUpdating())
        queueStrong(s.m_strongProf, centroid->az(0), centroid->az(1), iSeq);
}
