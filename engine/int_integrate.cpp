// Integration of a frame's spots on the worker pool: model profile and peak mask, profile
// assembly, profile fit and summation, missing-intensity rules and the shares of overlapping
// components. It calls down into profile assembly (int_profile.cpp), the twin model
// (int_twin.cpp), mark-ups, the box centre of the spot support (ints_lib.cpp) and the run
// state; none of them calls back. Its slice records, spot queue and slice errors are the run's:
// a part of the engine's state record (IntIntegrateState, reached through intState()).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/int_internal.h"
#include "engine/int_lib.h"
#include "engine/int_spot.h"
#include "engine/ints_lib.h"
#include "profiles/msprflib.h"
#include "profiles/prof_lib.h"
#include "profiles/sprf_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/perthread.h"
#include "xrayc/thr_lib.h"

using namespace int_internal;

namespace {

constexpr float kFltEps = 1.1920929e-7f;
constexpr int kMaxChain = 12;

// Scratch of one thread's spot integration, reused from spot to spot.
struct IntISPerThreadStruct {
    Profile varModel;
    Profile mask;
    xrayc::FVector cenXYZ{3, 0};
    SPrfTprFit tprFit;
    xrayc::DVector proj{1, 0};  // the model projected onto one axis
};

// Per-thread scratch, not state: it stays outside the engine's record (nothing outlives a spot).
xrayc::XCPerThread<IntISPerThreadStruct>& isScratch() {
    static xrayc::XCPerThread<IntISPerThreadStruct> recs;
    return recs;
}

// How a frame's spots are handed out: in the order of their estimated cost, the workers taking
// the costliest left and the calling thread, which also finishes spots, the cheapest, so that
// the long spots start first and the threads end together. Which thread integrates a spot
// changes nothing in its results. Every spot is integrated, a failing one or not; its error
// stays with the slice of its index, whose own thread raises it once no spot is in hand.
struct SpotQueue {
    std::vector<int> order;  // record indices, costliest first
    std::vector<double> cost;
    std::atomic<uint64_t> ends{0};  // the positions not yet handed out: [low word, high word)
    std::atomic<int> inFlight{0};   // spots being claimed or integrated

    // The spots 0..n-1 in the order of cost[0..n-1] (ties by index), or in index order.
    void start(int n, bool byCost) {
        order.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
        if (byCost)
            std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
                return cost[static_cast<size_t>(a)] > cost[static_cast<size_t>(b)];
            });
        ends.store(static_cast<uint64_t>(n) << 32);
        inFlight.store(0);
    }

    // The next record from the costly end, or from the cheap end; -1 once none is left.
    int claim(bool cheapest) {
        uint64_t e = ends.load();
        for (;;) {
            const uint32_t head = static_cast<uint32_t>(e), tail = static_cast<uint32_t>(e >> 32);
            if (head >= tail) return -1;
            const uint64_t next =
                cheapest ? (uint64_t(tail - 1) << 32 | head) : (uint64_t(tail) << 32 | (head + 1));
            if (ends.compare_exchange_weak(e, next)) return order[cheapest ? tail - 1 : head];
        }
    }
};

// The error of each slice's earliest failing spot, one per slice record, grown with them;
// written under sliceErrorMutex().
struct alignas(64) SliceError {
    int failedAt = 0;
    std::exception_ptr error;
};

// Synchronisation, not state: it stays outside the engine's record.
std::mutex& sliceErrorMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// Integration's part of the engine's state record, made afresh with each run. The pool's
// workers read the slice records and take spots from the queue while an integration runs.
struct IntIntegrateState {
    // one per computing thread at the most, grown with the pool: the workers hold pointers to
    // them only while an integration runs
    std::vector<intIntegrateSpotsThread> sliceRecords;
    int nSlices = 0;
    SpotQueue queue;
    std::vector<SliceError> sliceErrors;
    // set once a spot of the running integration has failed: the caller stops finishing spots
    std::atomic<bool> spotFailed{false};
};

void IntPartDelete::operator()(IntIntegrateState* p) const {
    delete p;
}

IntPart<IntIntegrateState> intNewIntegrateState() {
    return IntPart<IntIntegrateState>(new IntIntegrateState);
}

namespace {

// Made on the calling thread before any worker reaches it.
IntIntegrateState& integrateState() {
    IntPart<IntIntegrateState>& p = intState().integrate;
    if (!p) p = intNewIntegrateState();  // used outside a run
    return *p;
}

std::vector<intIntegrateSpotsThread>& sliceRecords() {
    return integrateState().sliceRecords;
}

SpotQueue& spotQueue() {
    return integrateState().queue;
}

std::vector<SliceError>& sliceErrors() {
    return integrateState().sliceErrors;
}

// A record whose entry does not point back to it was not prepared.
bool prepared(const IntSpotInput& r) {
    return r.m_it != nullptr && r.m_it->m_userdata1 == &r;
}

// Integrates record i of the slice record's list; a record that was not prepared is cleared
// and never taken for a measurement.
void integrateRecord(const intIntegrateSpotsThread& t, int i) {
    IntSpotInput& r = t.m_vpsd[i];
    HKLSetEntry* it = r.m_it;
    if (!prepared(r)) {
        r.m_status.clear();
        r.m_isum = r.m_vsum = r.m_ils = r.m_vls = 0.0f;
        r.m_status.set(12);
        return;
    }
    intIntegrateSpot(t.m_q, it, t.m_mprf, t.m_nrows, t.m_ncols, t.m_nExp, t.m_widnom, t.m_zspotsize,
                     t.m_sangs, *t.m_sIn, t.m_samp, t.m_queueangle, t.m_fLSFitWt,
                     t.m_bForgiveMissing);
}

// The calling thread's finishing beside the integration, and what ended it.
struct CallerFinish {
    explicit CallerFinish(const IntSpotFollowUp& f) : follow(f) {}

    const IntSpotFollowUp& follow;
    std::exception_ptr error;
    bool over = false;

    bool finishes() const { return follow.finish != nullptr; }

    // Finishes what is ready; true once nothing is left to finish or finishing has ended.
    bool step() {
        if (over) return true;
        if (!finishes() || integrateState().spotFailed.load()) {
            over = true;
            return true;
        }
        try {
            over = follow.finish(follow.ctx);
        } catch (...) {
            error = std::current_exception();
            over = true;
        }
        return over;
    }
};

// Integrates record i and runs what follows it on this thread.
void integrateAndFollow(const intIntegrateSpotsThread& t, int i) {
    integrateRecord(t, i);
    if (t.m_follow != nullptr && t.m_follow->after != nullptr)
        t.m_follow->after(t.m_follow->ctx, i);
}

// Keeps a failing spot's error with the slice of its index, the earliest one of the slice.
void keepError(int i, std::exception_ptr e) {
    integrateState().spotFailed.store(true);
    const intIntegrateSpotsThread* recs = sliceRecords().data();
    int j = 0;
    const int nSlices = integrateState().nSlices;
    while (j + 1 < nSlices && i >= recs[j].m_iTo) ++j;
    const std::lock_guard<std::mutex> lock(sliceErrorMutex());
    SliceError& c = sliceErrors()[static_cast<size_t>(j)];
    if (!c.error || i < c.failedAt) {
        c.error = std::move(e);
        c.failedAt = i;
    }
}

// Integrates spots from the queue until none is left. cheapest: from the cheap end. caller: the
// calling thread's finishing, done after each of its spots.
void takeSpots(const intIntegrateSpotsThread& t, bool cheapest, CallerFinish* caller) {
    SpotQueue& sq = spotQueue();
    for (;;) {
        // counted in before it claims, so that a thread that finds the queue used up and
        // nothing in hand cannot miss a spot still being integrated
        sq.inFlight.fetch_add(1);
        const int i = sq.claim(cheapest);
        if (i >= 0) {
            try {
                integrateAndFollow(t, i);
            } catch (...) {
                keepError(i, std::current_exception());
            }
        }
        sq.inFlight.fetch_sub(1);
        if (i < 0) return;
        if (caller != nullptr) caller->step();
    }
}

// Once the queue is used up: waits until no spot is in hand, then raises the earliest error of
// the slice's spots. The wait is at most one spot long, so it yields instead of sleeping (a
// sleep lasts the timer slack).
void settleSlice(intIntegrateSpotsThread* t, CallerFinish* caller) {
    while (spotQueue().inFlight.load() > 0) {
        if (caller != nullptr) caller->step();
        std::this_thread::yield();
    }
    t->m_bHasResult = true;
    SliceError& c = sliceErrors()[static_cast<size_t>(t - sliceRecords().data())];
    if (c.error) {
        std::exception_ptr e = c.error;
        c.error = nullptr;
        std::rethrow_exception(e);
    }
}

void conformToDefault(Profile* p) {
    if (p->m_profzhalf != Profile::m_dfltzhalf || p->m_profyhalf != Profile::m_dfltyhalf ||
        p->m_profxhalf != Profile::m_dfltxhalf)
        p->resize(Profile::m_dfltzhalf, Profile::m_dfltyhalf, Profile::m_dfltxhalf);
}

bool maskIsGood(SkewCompletion r) {
    return r == skewNormal || r == skewNegative;
}

// Model and variance at the spot, replaced by the twin model for a partial overlap.
void modelAt(const Models& mprf, IntSpotInput* r, IntISPerThreadStruct& s, float x512, float y512,
             bool bForceBlend) {
    int iRegion = 0;
    mprf.getProfile(x512, y512, &r->m_model, &r->m_thresh, &s.varModel, &iRegion, bForceBlend);
    if (r->m_iOvStrength == PARTIAL)
        intTwinMakeModelProfile(&r->m_model, &s.varModel, r->m_thresh, r->m_it, r->m_xforms,
                                r->m_twinStretch, s.cenXYZ);
}

// The record's values before integration, as every spot starts.
void resetRecord(IntSpotInput* r, const HKLSetEntry* it) {
    r->m_status.clear();
    r->m_fNonPartial = 0.5f;
    r->m_fIoIcScale = 1.0f;
    r->m_nInterfaces = 0;
    r->m_correl = r->m_bgavg = r->m_pksum = 0.0f;
    r->m_vls = r->m_ils = r->m_vsum = r->m_isum = 0.0f;
    r->m_qusage = r->m_thresh = r->m_missingI = r->m_missingV = 0.0f;
    r->m_nRescanned = 0;
    r->m_zmin = r->m_zmax = it->m_rpred;
    r->m_hklOverlap = 0.0;
    r->m_portion = 0.0f;  // shares beyond the chain's members stay 0, not an earlier spot's
}

float clamp01(double v) {
    return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

}  // namespace

// ---- sums ----

void intSumSpot(const Profile& pixels, const Profile& pixvar, const Profile& model,
                const Profile& varmodel, const Profile& mask, const double& dLSFitWt,
                IntProfileSums* psums, SpotStatus* status) {
    IntProfileSums& S = *psums;
    S = IntProfileSums();
    xrayc::FrmDetType detType = xrayc::FRM_MIRAL;
    float readnoise = 0, eperadu = 1, eperphoton = 1;
    int ibias = 0, ifull = 0;
    xrayc::frmGetEsdParams(&detType, &readnoise, &eperadu, &eperphoton, &ibias, &ifull);
    const bool bFloor = detType != xrayc::FRM_MULTIWIRE && detType != xrayc::FRM_MIRAL;
    const double r2 = static_cast<double>(readnoise) * readnoise;
    const bool bWeighted = dLSFitWt > 0;
    const bool bPower = std::fabs(dLSFitWt - 1.0) > 1e-6;

    const float* po = pixels.data();
    const float* pv = pixvar.data();
    const float* pm = model.data();
    const float* pvm = varmodel.data();
    const float* pk = mask.data();
    const int n = std::min({pixels.nEl(), pixvar.nEl(), model.nEl(), varmodel.nEl(), mask.nEl()});

    bool bFlag15 = false;
    long nMean = 0;
    double meanO = 0, meanM = 0, devO = 0, devM = 0, cross = 0;
    for (int j = 0; j < n; ++j) {
        const float k = pk[j];
        if (pm[j] > PROF_EMPTY + 1.0f) S.sumBoxModel += pm[j];
        if (std::fabs(k) <= 0.5f) continue;
        const double m = pm[j];
        S.sumAllModel += m;
        ++S.nAllModel;
        if (k < -0.5f) {
            bFlag15 = true;
            if (k > -1.5f) ++S.nInactive;
            continue;
        }
        const double o = po[j];
        if (std::fabs(po[j] - PROF_EMPTY) <= kFltEps) {
            bFlag15 = true;
            continue;
        }
        ++S.nLessMissing;
        S.sumLessMissing += m;
        const double var = std::max<double>(pv[j], 0.0) + std::max<double>(pvm[j], 0.0);
        double w = 1.0;
        double D = 1.0;
        if (bWeighted) {
            D = bFloor ? std::max(var, r2) : var;
            if (bPower) D = std::pow(std::max(D, 0.0), dLSFitWt);
            w = D > 0 ? 1.0 / D : 0.0;
        }
        if (D > 0) {
            S.wsumModelSq += w * m * m;
            S.wsumModelxObs += w * m * o;
            S.wsumVar += var * (w * m) * (w * m);
            S.sumModel += m;
        }
        S.sumObs += o;
        S.sumVar += var;
        ++nMean;
        const double dO = o - meanO;
        meanO += dO / static_cast<double>(nMean);
        const double dM = m - meanM;
        meanM += dM / static_cast<double>(nMean);
        devO += dO * (o - meanO);
        devM += dM * (m - meanM);
        cross += dO * (m - meanM);
    }
    S.correl = devM > 0 && devO > 0 ? cross / std::sqrt(devM * devO) : 0.0;
    if (bFlag15) status->set(15);
}

// ---- shares of overlapping components ----

void intTwinApportionIntensities(const HKLSetEntry* it, const Xforms& xforms,
                                 const xrayc::FVector& cenXYZ, const Profile& pixels,
                                 xrayc::FVector* portion) {
    const HKLSetEntry* head = it->isTwinOverlap() ? it->firstTwinOverlap() : it;
    double val[kMaxChain] = {};
    int n = 0;
    bool bGood = true;
    double sum = 0;
    for (const HKLSetEntry* e = head; e != nullptr && n < kMaxChain; e = e->nextTwinOverlap()) {
        const double dx = e->m_xypred.m_x - cenXYZ.az(0);
        const double dy = e->m_xypred.m_y - cenXYZ.az(1);
        const double dz = intFoldAngle(e->m_rpred - cenXYZ.az(2));
        float v = 0, frac = 0;
        // every present voxel counts: a share may be negative
        const bool ok = pixels.interp(static_cast<float>(xforms.xyzToPz(dx, dy, dz)),
                                      static_cast<float>(xforms.xyzToPy(dx, dy, dz)),
                                      static_cast<float>(xforms.xyzToPx(dx, dy, dz)),
                                      PROF_EMPTY + 1.0f, &v, &frac);
        if (!ok || !(frac > 0)) {
            bGood = false;
            v = 0;
        }
        val[n++] = v;
        sum += v;
    }
    if (n == 0) n = 1;
    if (sum > 0 && bGood) {
        double b = 1.0;
        for (int j = 0; j < n; ++j) {
            val[j] /= sum;
            if (std::fabs(val[j]) > 3.0) b = std::min(b, 3.0 / std::fabs(val[j]));
        }
        if (b < 1.0) {
            double s2 = 0;
            for (int j = 0; j < n; ++j) s2 += (val[j] *= b);
            const double add = (1.0 - s2) / n;
            for (int j = 0; j < n; ++j) val[j] += add;
        }
    } else {
        for (int j = 0; j < n; ++j) val[j] = 1.0 / n;
    }
    for (int j = 0; j < n && j < portion->nEl(); ++j) portion->az(j) = static_cast<float>(val[j]);
}

// ---- one spot ----

namespace {

// What the steps of one spot's integration share: the spot, its record, the thread's scratch,
// the sums of its fit and the detector's error model.
struct SpotWork {
    SpotWork(HKLSetEntry* e, IntSpotInput& rec, IntISPerThreadStruct& scratch, const IntInOpt& opt)
        : it(e), r(rec), s(scratch), sIn(opt) {}

    HKLSetEntry* it;
    IntSpotInput& r;
    IntISPerThreadStruct& s;
    const IntInOpt& sIn;
    int nSpotComponents = 1;
    IntProfileSums sums;
    double u = 0;  // share of the intensity restored for missing voxels, 1 - 1/factor
    bool isCCD = false;
    float eperadu = 1, eperphoton = 1;
};

// The calling thread's scratch, its profiles of the current default half-widths.
IntISPerThreadStruct& takeScratch() {
    IntISPerThreadStruct& s = isScratch().mine();
    conformToDefault(&s.varModel);
    conformToDefault(&s.mask);
    return s;
}

// A spot left unintegrated: one whose preparation failed has no sound transform to integrate
// with (flag 12); one colliding along the scan keeps its predicted position (flag 5).
bool settledWithoutIntegration(SpotWork& w) {
    IntSpotInput& r = w.r;
    if (r.m_nTwinOverlaps < 0) {
        r.m_status.set(12);
        return true;
    }
    if ((w.it->m_status & HKLSetEntry::kCollides) != 0) {
        r.m_centroid.az(0) = w.it->m_xypred.m_x;
        r.m_centroid.az(1) = w.it->m_xypred.m_y;
        r.m_centroid.az(2) = w.it->m_rpred;
        r.m_vcentroid = 0.001f;
        r.m_status.set(5);
        return true;
    }
    return false;
}

void readDetectorErrorModel(SpotWork& w) {
    xrayc::FrmDetType detType = xrayc::FRM_MIRAL;
    float readnoise = 0;
    int ibias = 0, ifull = 0;
    xrayc::frmGetEsdParams(&detType, &readnoise, &w.eperadu, &w.eperphoton, &ibias, &ifull);
    w.isCCD = detType != xrayc::FRM_MULTIWIRE && detType != xrayc::FRM_MIRAL;
}

void findBoxCentre(SpotWork& w) {
    w.nSpotComponents = intsComputeBoxCenter(w.it, &w.s.cenXYZ);
}

// The model profile at the spot and its peak mask; a poor model or mask is blended anew, and a
// mask still poor is built with the model's own threshold.
void buildModelAndMask(SpotWork& w, const Models& mprf) {
    IntSpotInput& r = w.r;
    IntISPerThreadStruct& s = w.s;
    const bool bWide = w.sIn.bWide;
    const auto x512 = static_cast<float>(xrayc::frmPixToReduced(w.it->m_xypred.m_x));
    const auto y512 = static_cast<float>(xrayc::frmPixToReduced(w.it->m_xypred.m_y));
    modelAt(mprf, &r, s, x512, y512, false);
    const float maskThresh = w.sIn.bSkewness ? 1e30f : r.m_thresh;
    bool good = maskIsGood(r.m_model.makeMask(bWide, s.varModel, &s.mask, maskThresh));
    if (r.m_model.fm() <= 0.4 || !good) {
        modelAt(mprf, &r, s, x512, y512, true);
        good = maskIsGood(r.m_model.makeMask(bWide, s.varModel, &s.mask, maskThresh));
        if (!good) r.m_model.makeMask(bWide, s.varModel, &s.mask, r.m_thresh);
    }
}

// Profile assembly, with the topped-peak passes while a pass leaves flag 16 set.
void assembleProfile(SpotWork& w, const FrameQueue* q, int nrows, int ncols, int nExp,
                     const float& width, const float& zspotsize, const SangAngles& sangs,
                     const SampCompound* samp, const float& queueangle) {
    IntSpotInput& r = w.r;
    IntISPerThreadStruct& s = w.s;
    IntTprPass pass = w.sIn.iTPR != 0 ? eTprFirstPass : eTprNone;
    for (;;) {
        intMakeProfile(q, w.it, nrows, ncols, r.m_iSpotSeq, nExp, pass, width, zspotsize, sangs,
                       w.sIn, s.cenXYZ, samp, queueangle, r.m_model, &s.mask, r.m_xforms,
                       r.m_dlambda, w.nSpotComponents, r.m_iOvStrength, &r.m_prof, &r.m_vprof,
                       &r.m_centroid, &r.m_vcentroid, &r.m_pksum, &r.m_bgavg, &r.m_qusage,
                       &r.m_fNonPartial, &r.m_zmin, &r.m_zmax, &r.m_nRescanned, &r.m_hklOverlap,
                       &s.tprFit, &r.m_status);
        if (pass == eTprNone || r.m_status.isClear(16)) break;
        if (pass == eTprFirstPass) {
            pass = msprfModel().wtot() <= kFltEps ? eTprRevert : eTprFit;
        } else if (pass == eTprFit) {
            // a fit that recorded no section cannot be built on
            const int err = s.tprFit.m_zsec.empty() ? -1 : s.tprFit.m_zsec.back().m_ls_err;
            pass = err == 0 || err == 1 ? eTprBuild : eTprRevert;
        } else {
            break;
        }
    }
}

void markFullOverlap(SpotWork& w) {
    if (w.it->isTwinOverlap() && w.r.m_iOvStrength == FULL) w.r.m_status.set(13);
}

// The summed and the profile-fitted intensities with their variances.
void fitAndSum(SpotWork& w, const float& fLSFitWt) {
    IntSpotInput& r = w.r;
    IntProfileSums& S = w.sums;
    intSumSpot(r.m_prof, r.m_vprof, r.m_model, w.s.varModel, w.s.mask, fLSFitWt, &S, &r.m_status);
    r.m_correl = static_cast<float>(S.correl);
    r.m_isum = static_cast<float>(S.sumObs);
    r.m_vsum = static_cast<float>(S.sumVar);
    r.m_fIoIcScale = r.m_isum;
    if (S.wsumModelSq > 0) {
        r.m_ils = static_cast<float>(S.wsumModelxObs / S.wsumModelSq * S.sumModel);
        r.m_fIoIcScale = r.m_ils;
        const double k = S.sumModel / S.wsumModelSq;
        r.m_vls = static_cast<float>(k * k * S.wsumVar);
    }
    if (S.nInactive > 0) r.m_status.set(2);
}

// Both the sum and the fit measure the counts inside the mask; the model's share there turns
// them into the spot's whole intensity.
void scaleToWholeSpot(SpotWork& w) {
    IntSpotInput& r = w.r;
    const IntProfileSums& S = w.sums;
    if (S.sumAllModel > 0 && S.sumBoxModel > S.sumAllModel) {
        const double c = S.sumBoxModel / S.sumAllModel;
        r.m_isum = static_cast<float>(r.m_isum * c);
        r.m_ils = static_cast<float>(r.m_ils * c);
        r.m_vsum = static_cast<float>(r.m_vsum * c * c);
        r.m_vls = static_cast<float>(r.m_vls * c * c);
        r.m_fIoIcScale = S.wsumModelSq > 0 ? r.m_ils : r.m_isum;
    }
}

// The missing fractions, and the intensities restored for the missing voxels unless that is
// forgiven (preliminary passes, partial overlaps): those spots are inactive when flag 2 is set.
void restoreMissing(SpotWork& w, bool bForgiveMissing) {
    IntSpotInput& r = w.r;
    const IntProfileSums& S = w.sums;
    const double rV = S.nLessMissing > 0
                          ? static_cast<double>(S.nAllModel) / static_cast<double>(S.nLessMissing)
                          : 1.0;
    const double rI =
        S.sumLessMissing > 0 && S.sumAllModel >= 0 ? S.sumAllModel / S.sumLessMissing : rV;
    r.m_missingI = clamp01(1.0 - 1.0 / rI);
    r.m_missingV = clamp01(1.0 - 1.0 / rV);
    double f = rI;
    if (bForgiveMissing || (w.it->isTwinOverlap() && r.m_iOvStrength != FULL)) {
        f = 1.0;
        if (r.m_status.isSet(2)) r.m_status.setInactive();
    }
    r.m_isum = static_cast<float>(r.m_isum * f);
    r.m_ils = static_cast<float>(r.m_ils * f);
    r.m_pksum = static_cast<float>(r.m_pksum * f);
    r.m_vsum = static_cast<float>(r.m_vsum * f * f);
    r.m_vls = static_cast<float>(r.m_vls * f * f);
    w.u = 1.0 - 1.0 / f;
}

// The intensity beyond the box restored from the model's shape, like the missing voxels inside
// it (not in the preliminary passes, which forgive what is missing, nor for partial twin
// overlaps); what was restored counts as missing for the rules that follow. Along the scan the
// model shows the spot's tail only where a frame spans at most one voxel; wider frames leave it
// the smear between their sections. A share below a half is no tail the model can tell: the
// spot is left as it is.
void restoreBeyondBox(SpotWork& w, bool bForgiveMissing, const float& width) {
    if (bForgiveMissing || (w.it->isTwinOverlap() && w.r.m_iOvStrength != FULL)) return;
    IntSpotInput& r = w.r;
    const bool withScan = std::fabs(width * r.m_xforms.xToP().az(2, 2)) <= 1.0;
    const double share = intBoxShare(r.m_model, withScan, &w.s.proj);
    if (!(share < 1.0) || !(share >= 0.5)) return;
    const double c = 1.0 / share;
    r.m_isum = static_cast<float>(r.m_isum * c);
    r.m_ils = static_cast<float>(r.m_ils * c);
    r.m_vsum = static_cast<float>(r.m_vsum * c * c);
    r.m_vls = static_cast<float>(r.m_vls * c * c);
    r.m_fIoIcScale = w.sums.wsumModelSq > 0 ? r.m_ils : r.m_isum;
    w.u = 1.0 - (1.0 - w.u) * share;
}

// Rejection flags and added variance for what was missing: excluded topped pixels (flag 14),
// too much restored (flag 16 clear), or reconstructed topped pixels.
void applyMissingRules(SpotWork& w) {
    IntSpotInput& r = w.r;
    const double u = w.u;
    if (r.m_status.isSet(14)) {
        if (r.m_missingV > 0.25f || u > 0.6666667) r.m_status.set(10);
        const double ds = 0.2 * r.m_isum * u, dl = 0.2 * r.m_ils * u;
        r.m_vsum = static_cast<float>(r.m_vsum + ds * ds);
        r.m_vls = static_cast<float>(r.m_vls + dl * dl);
    } else if (r.m_status.isClear(16)) {
        if (u > w.sIn.fMaxMissing) r.m_status.set(10);
    } else {
        const SPrfTprFit& fit = w.s.tprFit;
        if (fit.m_missingV > 0.25 || fit.m_missingI > 0.66666667 || fit.m_cutoff < 0.25)
            r.m_status.set(6);
        const double ds = 0.2 * fit.m_missingI * r.m_isum, dl = 0.2 * r.m_ils * fit.m_missingI;
        r.m_vsum = static_cast<float>(r.m_vsum + ds * ds);
        r.m_vls = static_cast<float>(r.m_vls + dl * dl);
    }
}

// The overlap along h, k, l as a direction scaled by the missing volume.
void scaleHklOverlap(IntSpotInput& r) {
    double q2 = 0;
    for (int i = 0; i < 3; ++i) q2 += r.m_hklOverlap.az(i) * r.m_hklOverlap.az(i);
    if (q2 < 2.220446049250313e-14) {
        r.m_hklOverlap = 0.0;
    } else {
        for (int i = 0; i < 3; ++i) {
            const double e = r.m_hklOverlap.az(i);
            r.m_hklOverlap.az(i) = std::sqrt(e * e / q2) * r.m_missingV;
        }
    }
}

void countsToPhotons(SpotWork& w) {
    if (!w.isCCD || w.eperphoton == 0.0f) return;
    IntSpotInput& r = w.r;
    const float p = w.eperadu / w.eperphoton;
    r.m_isum *= p;
    r.m_ils *= p;
    r.m_pksum *= p;
    r.m_bgavg *= p;
    r.m_vsum *= p * p;
    r.m_vls *= p * p;
}

void apportionShares(SpotWork& w) {
    w.r.m_portion.az(0) = 1.0f;
    if (w.nSpotComponents > 1)
        intTwinApportionIntensities(w.it, w.r.m_xforms, w.s.cenXYZ, w.r.m_prof, &w.r.m_portion);
}

// Flag 12 for a spot that measured nothing.
void settleStatus(IntSpotInput& r) {
    if (r.m_vsum == 0.0f && r.m_isum == 0.0f) r.m_status.set(12);
}

// The run's first spot fit for output opens the pool's switch. Read by the caller once the
// spots are done, so no two threads write it.
void noteFirstOutputSpot(const IntSpotInput* vpsd, int npsd) {
    if (intAllowMultithreaded() || intForceSingleThreaded()) return;
    for (int i = 0; i < npsd; ++i)
        if (vpsd[i].m_status.isOkForOutput()) {
            intSetAllowMultithreaded(true);
            return;
        }
}

}  // namespace

// A Gaussian whose tail reaches t of its peak at the box's half-width a holds
// erf(a / (sigma sqrt 2)) = erf(sqrt(-ln t)) of itself within the box along that axis.
double intBoxShare(const Profile& model, bool withScan, xrayc::DVector* proj) {
    const int halves[3] = {model.profxhalf(), model.profyhalf(), model.profzhalf()};
    const int hx = halves[0], hy = halves[1], hz = halves[2];
    // what the model holds along the box's twelve edges, far from the spot on two axes, is
    // taken as a level under the whole box and not as the spot's tail
    double level = 0;
    int nLevel = 0;
    for (int x = -hx; x <= hx; ++x)
        for (int y = -hy; y <= hy; ++y)
            for (int z = -hz; z <= hz; ++z) {
                const int outer = (std::abs(x) == hx) + (std::abs(y) == hy) + (std::abs(z) == hz);
                if (outer < 2) continue;
                level += model(z, y, x);
                ++nLevel;
            }
    level = nLevel > 0 ? std::max(level / nLevel, 0.0) : 0.0;
    const int n[3] = {2 * hx + 1, 2 * hy + 1, 2 * hz + 1};
    double share = 1.0;
    for (int axis = 0; axis < (withScan ? 3 : 2); ++axis) {
        model.project(axis, proj);
        const int h = halves[axis];
        const double under = level * (n[0] * n[1] * n[2] / n[axis]);
        const double peak = proj->az(h) - under;
        if (!(peak > 0)) return 1.0;
        const double edge = 0.5 * (proj->az(0) + proj->az(2 * h)) - under;
        if (!(edge > 0)) continue;
        share *= std::erf(std::sqrt(-std::log(std::min(edge / peak, 1.0))));
    }
    return share;
}

void intIntegrateSpot(const FrameQueue* q, HKLSetEntry* it, const Models* mprf, int nrows,
                      int ncols, int nExp, const float& width, const float& zspotsize,
                      const SangAngles& sangs, const IntInOpt& sIn, const SampCompound* samp,
                      const float& queueangle, const float& fLSFitWt, bool bForgiveMissing) {
    SpotWork w(it, *static_cast<IntSpotInput*>(it->m_userdata1), takeScratch(), sIn);
    resetRecord(&w.r, it);
    if (settledWithoutIntegration(w)) return;
    readDetectorErrorModel(w);
    findBoxCentre(w);
    buildModelAndMask(w, *mprf);
    assembleProfile(w, q, nrows, ncols, nExp, width, zspotsize, sangs, samp, queueangle);
    markFullOverlap(w);
    fitAndSum(w, fLSFitWt);
    scaleToWholeSpot(w);
    restoreMissing(w, bForgiveMissing);
    restoreBeyondBox(w, bForgiveMissing, width);
    applyMissingRules(w);
    scaleHklOverlap(w.r);
    countsToPhotons(w);
    apportionShares(w);
    settleStatus(w.r);
}

// ---- slices ----

void intIntegrateSpotsThread::entry(void* args) {
    auto* t = static_cast<intIntegrateSpotsThread*>(args);
    takeSpots(*t, false, nullptr);
    settleSlice(t, nullptr);
}

void intIntegrateAllSpots(IntSpotInput* vpsd, int npsd, const FrameQueue* q, const Models* mprf,
                          int nrows, int ncols, int nExp, const float& widnom,
                          const float& zspotsize, const SangAngles& sangs, const IntInOpt& sIn,
                          const SampCompound* samp, const float& queueangle, const float& fLSFitWt,
                          bool bForgiveMissing, const IntSpotFollowUp& follow) {
    const int t = std::max(xrayc::thrGetComputingThreads(), 1);
    intDropQueuedMarkups();  // an interrupted frame's marks name frames that may be gone
    integrateState().spotFailed.store(false);
    CallerFinish caller(follow);
    std::vector<intIntegrateSpotsThread>& recs = sliceRecords();
    if (recs.size() < static_cast<size_t>(t)) recs.resize(static_cast<size_t>(t));
    if (sliceErrors().size() < static_cast<size_t>(t)) sliceErrors().resize(static_cast<size_t>(t));

    auto fill = [&](int j, int from, int to) {
        intIntegrateSpotsThread& r = recs[static_cast<size_t>(j)];
        r.m_vpsd = vpsd;
        r.m_iFrom = from;
        r.m_iTo = to;
        r.m_q = q;
        r.m_mprf = mprf;
        r.m_nrows = nrows;
        r.m_ncols = ncols;
        r.m_nExp = nExp;
        r.m_widnom = widnom;
        r.m_zspotsize = zspotsize;
        r.m_sangs = sangs;
        r.m_sIn = &sIn;
        r.m_samp = samp;
        r.m_queueangle = queueangle;
        r.m_fLSFitWt = fLSFitWt;
        r.m_bForgiveMissing = bForgiveMissing;
        r.m_follow = &follow;
        r.m_bHasResult = false;
        sliceErrors()[static_cast<size_t>(j)] = SliceError{};
    };
    SpotQueue& sq = spotQueue();

    // Each spot's integration is its own, and what spots share is applied in spot order after
    // them: the pool takes any frame with two spots or more, from a run's first frame on.
    if (t < 2 || npsd < 2 || intForceSingleThreaded()) {
        fill(0, 0, npsd);
        integrateState().nSlices = 1;
        sq.start(npsd, false);
        intIntegrateSpotsThread::entry(&recs[0]);
        intDrawQueuedMarkups();
        intAddStrongProfilesToWorking();
        noteFirstOutputSpot(vpsd, npsd);
        return;
    }

    // Every thread has a slice, their lengths at most one apart, for the errors of its spots;
    // the spots themselves go out by their cost.
    const int nslices = std::min(t, npsd);
    for (int j = 0; j < nslices; ++j)
        fill(j, xrayc::thrEvenSliceStart(npsd, j, nslices),
             xrayc::thrEvenSliceStart(npsd, j + 1, nslices));
    integrateState().nSlices = nslices;
    // a record that is not integrated (not prepared, failed or colliding) costs nothing
    sq.cost.resize(static_cast<size_t>(npsd));
    for (int i = 0; i < npsd; ++i) {
        const IntSpotInput& r = vpsd[i];
        const bool integrated = prepared(r) && r.m_nTwinOverlaps >= 0 &&
                                (r.m_it->m_status & HKLSetEntry::kCollides) == 0;
        sq.cost[static_cast<size_t>(i)] =
            integrated ? intEstimateSpotPixels(q, r.m_it, r.m_xforms, nrows, ncols, widnom,
                                               zspotsize, queueangle)
                       : 0.0;
    }
    sq.start(npsd, true);
    for (int j = 1; j < nslices; ++j)
        xrayc::thrRunTaskInPool(j - 1, &intIntegrateSpotsThread::entry,
                                &recs[static_cast<size_t>(j)]);
    // The workers read the queue, the models and the spot list: an error of this thread's own
    // slice must not reach the caller, which may end the run, before they have finished. This
    // thread finishes spots between its own and while the workers integrate the last ones.
    std::exception_ptr own;
    try {
        takeSpots(recs[0], true, &caller);
        settleSlice(&recs[0], &caller);
        while (!caller.step()) std::this_thread::yield();
    } catch (...) {
        own = std::current_exception();
    }
    xrayc::thrWaitForTasksInPool(0, nslices - 1);
    intDrawQueuedMarkups();
    intAddStrongProfilesToWorking();
    if (own) std::rethrow_exception(own);
    for (int j = 1; j < nslices; ++j) {
        const char* text = nullptr;
        if (xrayc::thrGetPoolThreadError(j - 1, &text))
            throw IntThreadErr(__LINE__, text != nullptr ? text : "");
    }
    if (caller.error) std::rethrow_exception(caller.error);
    noteFirstOutputSpot(vpsd, npsd);
}

const intIntegrateSpotsThread* intIntegrateSpotsRecords(int* n) {
    *n = integrateState().nSlices;
    return sliceRecords().data();
}
