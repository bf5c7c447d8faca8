// Preparation of a frame's spots (intPrepareSpots). Its working values and the shaping
// slices are the run's: a part of the engine's state record (IntPrepareState, reached through
// intState().prepare), made afresh with each run.
#include "engine/int_prepare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "engine/int_internal.h"
#include "engine/intp_lib.h"
#include "engine/ints_lib.h"
#include "geometry/zskewlib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/thr_lib.h"
#include "xrayc/tim_lib.h"

using namespace int_internal;

namespace {

// Fractional indices h + m q1 + n q2 + p q3 with the sample's first subsystem's Q-vectors.
void fractional(const SampCompound::SampSample& s, const int* idx, double* f) {
    for (int i = 0; i < 3; ++i) f[i] = idx[i];
    if (s.m_nSatIndices <= 0 || s.m_SSubsystem.empty()) return;
    const auto& q = s.m_SSubsystem[0].m_q;
    const int nq = std::min({s.m_nSatIndices, 3, static_cast<int>(q.size())});
    for (int j = 0; j < nq; ++j)
        for (int i = 0; i < 3; ++i) f[i] += idx[3 + j] * q[static_cast<size_t>(j)].az(i);
}

void put(PINT_PUTLINEFUNC PUTLINE, const char* s) {
    if (PUTLINE != nullptr) PUTLINE(s);
}

// What predicting and shaping a spot needs of its component.
struct ComponentFrame {
    const SampCompound::SampSample* smp = nullptr;
    const Orientation* ori = nullptr;
    const Orientation* ori0 = nullptr;
};

// Predicts a spot again and gives it its profile transform: work of the spot alone, so spots
// may be shaped on any thread in any order. The values the serial loop gave.
void shapeSpot(IntSpotInput& r, const ComponentFrame& cf, const SangAngles& sangs,
               const IntInOpt& sIn, const float& widnom, const XformSpotParam& xspot) {
    HKLSetEntry& e = *r.m_it;
    const HKLKey& k = e.m_key;
    const int idx[6] = {k.h(), k.k(), k.l(), k.m(), k.n(), k.p()};
    double f[3];
    fractional(*cf.smp, idx, f);
    const double* ub = cf.ori->ort().data();
    double vbuf[3];
    xrayc::DVector v(vbuf, 3, 0);
    for (int i = 0; i < 3; ++i) v.az(i) = ub[i] * f[0] + ub[i + 3] * f[1] + ub[i + 6] * f[2];
    for (int i = 0; i < 3; ++i) r.m_v0[0].az(i) = v.az(i);
    SangAngles local = sangs;
    if (ZShutterless::isShutterless()) {
        ZShutterless z;
        z.skew(e.m_xypred.m_x, e.m_xypred.m_y);
        scanAngle(local) += z.m_zskew;
    }
    CoordXYGeo xygeo;
    CoordXYRaw xyraw;
    float rot1 = 0.0f;
    if (intsPredictSpot(v, cf.ori, local, sIn.bAlpha12, &r.m_dlambda, &xygeo, &xyraw, &rot1) != 0)
        return;  // stays unintegrated (m_nTwinOverlaps -1)
    e.m_xypred = xyraw;
    e.m_rpred = rot1;
    r.m_zmin = r.m_zmax = rot1;
    r.m_xforms.computeProfileTransform(v, xyraw, rot1, local, widnom, xspot, r.m_dlambda, *cf.ori0,
                                       sIn.bDeconvolveA12);
    for (int i = 0; i < 3; ++i) r.m_twinStretch.az(i) = 1.0f;
    r.m_nTwinOverlaps = 0;
    r.m_iOvStrength = NO_OVERLAP;
    r.m_twinXforms = r.m_xforms;
    e.processed();
}

// A slice of the records to shape on one thread.
struct alignas(64) ShapeSlice {
    IntSpotInput* pv = nullptr;
    int from = 0, to = 0;
    const ComponentFrame* comps = nullptr;
    const int* compOf = nullptr;
    const SangAngles* sangs = nullptr;
    const IntInOpt* sIn = nullptr;
    const float* widnom = nullptr;
    const XformSpotParam* xspot = nullptr;
    std::exception_ptr error;

    static void entry(void* args) {
        auto* t = static_cast<ShapeSlice*>(args);
        try {
            for (int i = t->from; i < t->to; ++i)
                shapeSpot(t->pv[i], t->comps[t->compOf[i]], *t->sangs, *t->sIn, *t->widnom,
                          *t->xspot);
        } catch (...) {
            t->error = std::current_exception();
        }
    }
};

// Shapes records 0 .. n - 1 on the computing threads, in contiguous slices of two records or
// more: a frame's dozen spots are worth the pool. The first error of a slice, in slice order,
// is raised once every slice has finished.
void shapeSpots(std::vector<ShapeSlice>& slices, IntSpotInput* pv, int n,
                const ComponentFrame* comps, const int* compOf, const SangAngles& sangs,
                const IntInOpt& sIn, const float& widnom, const XformSpotParam& xspot) {
    std::vector<int> starts;
    const int t = std::max(1, xrayc::thrGetComputingThreads());
    const int nslices =
        xrayc::thrSliceStarts(n, std::clamp(n / 2, 1, t), xrayc::ThrSliceRule::Chunks, &starts);
    if (static_cast<int>(slices.size()) < nslices) slices.resize(static_cast<size_t>(nslices));
    xrayc::thrRunSlices(
        &ShapeSlice::entry, slices.data(), starts.data(), nslices, [&](int j, int from, int to) {
            slices[static_cast<size_t>(j)] =
                ShapeSlice{pv, from, to, comps, compOf, &sangs, &sIn, &widnom, &xspot, nullptr};
        });
    for (int j = 0; j < nslices; ++j)
        if (slices[static_cast<size_t>(j)].error)
            std::rethrow_exception(slices[static_cast<size_t>(j)].error);
}

}  // namespace

// The run's working values of the preparation (main thread).
struct IntPrepareState {
    xrayc::DVector v{3, 0};
    xrayc::DVector dBoxSizePPD{3, 0};
    std::vector<int> compOf;         // the component of each record shaped on the pool
    std::vector<ShapeSlice> slices;  // the pool's slices of the records to shape
};

void IntPartDelete::operator()(IntPrepareState* p) const {
    delete p;
}

IntPart<IntPrepareState> intNewPrepareState() {
    return IntPart<IntPrepareState>(new IntPrepareState);
}

namespace {

IntPrepareState& prepareState() {
    IntPart<IntPrepareState>& p = intState().prepare;
    if (!p) p = intNewPrepareState();  // used outside a run
    return *p;
}

}  // namespace

int intPrepareSpots(int nrows, int ncols, int iStartSeq, bool bProcessOverlaps, const IntInOpt& sIn,
                    const SangAngles& sangs_in, SampCompound& samp, const float& queueangle,
                    const float& widnom, const double& dTime, std::vector<IntSpotInput>& pv,
                    PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    FrameQueue* q = intQueue();
    if (q == nullptr || q->pframe(0) == nullptr || 0 < q->m_lo || 0 > q->m_hi)
        throw IntErrQueueBounds(__LINE__);
    const int ncomp = std::clamp(samp.m_nTotalComponents, 0, SAMP_MAXSAMPCOMP);

    int n = 0;
    for (int c = 0; c < ncomp; ++c) n += q->pHklOn(0, c)->size();
    if (static_cast<int>(pv.size()) <= n) {
        const IntSpotInput fresh;  // made now: its profiles take this run's half-widths
        pv.resize(static_cast<size_t>(std::max(n + (n + 3) / 4, n + 100)), fresh);
    }

    IntPrepareState& st = prepareState();
    xrayc::DVector& v = st.v;
    xrayc::DVector& dBoxSizePPD = st.dBoxSizePPD;
    const XformSpotParam& xspot = intXSpot();
    const bool debug = xrayc::dbgGetLevel() != 0;
    SangAngles local = sangs_in;
    const double scan0 = scanAngle(local);
    int used = 0;
    char line[256];
    // Without overlap chains or collisions along the scan, a spot's prediction and shape depend
    // on nothing but the spot: the records are listed here and shaped on the pool after.
    const bool alone = !bProcessOverlaps && !sIn.bWide;
    std::vector<int>& compOf = st.compOf;
    if (alone && compOf.size() < pv.size()) compOf.resize(pv.size());
    ComponentFrame comps[SAMP_MAXSAMPCOMP];

    for (int c = 0; c < ncomp; ++c) {
        int iSample = 0, iComp = 0;
        intpSelectComponent(samp, c, &iSample, &iComp);
        const SampCompound::SampSample& smp = samp.m_Sample[static_cast<size_t>(iSample)];
        const Orientation& ori = smp.m_Component[static_cast<size_t>(iComp)].m_ori;
        const Orientation& ori0 = smp.m_Component[0].m_ori;
        const double* ub = ori.ort().data();
        comps[c] = ComponentFrame{&smp, &ori, &ori0};
        HKLSet* set = q->pHklOn(0, c);
        if (debug) {
            std::snprintf(line, sizeof line, "Spots for sample component %d @ %g:", c,
                          xrayc::timSecnds(dTime));
            put(PUTLINE, line);
            put(PUTLINE,
                "   H   K   L   M   N   P Cmp  Ov Stat        X        Y        Z     FH     "
                "FK     FL");
        }
        for (HKLSetEntry& e : *set) {
            const HKLKey& k = e.m_key;
            const int idx[6] = {k.h(), k.k(), k.l(), k.m(), k.n(), k.p()};
            double f[3];
            fractional(smp, idx, f);
            if (debug) {
                std::snprintf(line, sizeof line,
                              "%4d%4d%4d%4d%4d%4d%4d%4d%5d%9.3f%9.3f%9.3f%7.2f%7.2f%7.2f", idx[0],
                              idx[1], idx[2], idx[3], idx[4], idx[5], e.m_component,
                              e.isTwinOverlap() ? 1 : 0, e.m_status, e.m_xypred.m_x, e.m_xypred.m_y,
                              e.m_rpred, f[0], f[1], f[2]);
                put(PUTLINE, line);
            }
            if (e.isTwinOverlap()) {
                e.m_status |= HKLSetEntry::kInChain;
                continue;
            }
            IntSpotInput& r = pv[static_cast<size_t>(used)];
            // the list outlives the run that made it; a later run may use other half-widths
            r.m_prof.resize(Profile::m_dfltzhalf, Profile::m_dfltyhalf, Profile::m_dfltxhalf);
            r.m_vprof.resize(Profile::m_dfltzhalf, Profile::m_dfltyhalf, Profile::m_dfltxhalf);
            r.m_model.resize(Profile::m_dfltzhalf, Profile::m_dfltyhalf, Profile::m_dfltxhalf);
            e.m_userdata1 = &r;
            r.m_it = &e;
            r.m_iSpotSeq = iStartSeq + used;
            ++used;
            // not integrated unless everything below succeeds
            r.m_nTwinOverlaps = -1;
            r.m_iOvStrength = NO_OVERLAP;
            r.m_zmin = r.m_zmax = e.m_rpred;
            if (alone) {
                compOf[static_cast<size_t>(used - 1)] = c;
                continue;
            }

            for (int i = 0; i < 3; ++i)
                v.az(i) = ub[i] * f[0] + ub[i + 3] * f[1] + ub[i + 6] * f[2];
            for (int i = 0; i < 3; ++i) r.m_v0[0].az(i) = v.az(i);
            if (ZShutterless::isShutterless()) {
                ZShutterless z;
                z.skew(e.m_xypred.m_x, e.m_xypred.m_y);
                scanAngle(local) = scan0 + z.m_zskew;
            }
            CoordXYGeo xygeo;
            CoordXYRaw xyraw;
            float rot1 = 0.0f;
            if (intsPredictSpot(v, &ori, local, sIn.bAlpha12, &r.m_dlambda, &xygeo, &xyraw,
                                &rot1) != 0)
                continue;
            e.m_xypred = xyraw;
            e.m_rpred = rot1;
            r.m_zmin = r.m_zmax = rot1;

            r.m_xforms.computeProfileTransform(v, xyraw, rot1, local, widnom, xspot, r.m_dlambda,
                                               ori0, sIn.bDeconvolveA12);
            double xc = 0, yc = 0, xe = 0, ye = 0;
            r.m_xforms.xyExtentPix(0.0, &xc, &yc, &xe, &ye);
            dBoxSizePPD.az(0) = xe;
            dBoxSizePPD.az(1) = ye;
            dBoxSizePPD.az(2) = r.m_xforms.zExtentDeg();

            for (int i = 0; i < 3; ++i) r.m_twinStretch.az(i) = 1.0f;
            r.m_nTwinOverlaps = 0;
            r.m_iOvStrength = NO_OVERLAP;
            r.m_twinXforms = r.m_xforms;

            if (bProcessOverlaps) {
                const double ratio = std::fabs(sIn.fTwinBoxRatio);
                for (int i = 0; i < 3; ++i)
                    r.m_dTwinBoxSizePPD.az(i) = dBoxSizePPD.az(i) * (ratio > 1 ? ratio : 1.0);
                const int nov = intPredictOverlaps(
                    q, &e, nrows, ncols, r.m_dTwinBoxSizePPD, sIn.bAlpha12, v, &samp, local,
                    xspot.m_profsize, sIn.fTwinBoxRatio, sIn.fTwinSeparation, sIn.fTwinMinComVol,
                    sIn.bWide, &r.m_twinStretch, r.m_v0, &r.m_iOvStrength, &r.m_xforms, PUTWARN);
                r.m_nTwinOverlaps = nov;
                if (nov < 0) {
                    r.m_nTwinOverlaps = -1;
                    r.m_iOvStrength = NO_OVERLAP;
                    continue;
                }
            }
            if (sIn.bWide)
                intFindZCollisions(q, &e, nrows, ncols, r.m_twinXforms, dBoxSizePPD, queueangle,
                                   widnom, ncomp, sIn.bWide, bProcessOverlaps);
            for (const HKLSetEntry* m = e.firstTwinOverlap(); m != nullptr; m = m->m_link)
                m->processed();
        }
    }
    if (alone && used > 0)
        shapeSpots(st.slices, pv.data(), used, comps, compOf.data(), sangs_in, sIn, widnom, xspot);
    return used;
}
