// The frame step: one frame of a run from intake to written reflections. Its values of the run
// (the spot records, the finish queue, the step times) are a part of the engine's state record
// (IntStepState, reached through intState().step); the run values it shares with the prime step
// are intRunState()'s.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "engine/int_guard.h"
#include "engine/int_internal.h"
#include "engine/int_lib.h"
#include "engine/int_prepare.h"
#include "engine/int_spot.h"
#include "engine/ints_lib.h"
#include "engine/rfwb_lib.h"
#include "engine/upd_lib.h"
#include "framebg/bgf_lib.h"
#include "geometry/geo_lib.h"
#include "link/inti_data.h"
#include "link/inti_lib.h"
#include "profiles/msprflib.h"
#include "refine/glob_ls.h"
#include "refine/zentals.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"
#include "xrayc/tim_lib.h"

using namespace int_internal;

namespace {

constexpr float kEps = 1.1920929e-07f;
constexpr int kEmpty = -999;  // component of an unused record

double foldAngle(double d) {
    d = std::fmod(d, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d <= -180.0) d += 360.0;
    return d;
}

void putWarn(PINT_PUTWARNFUNC PUTWARN, int level, const std::string& s) {
    if (PUTWARN) PUTWARN(level, true, s);
}

void putLine(PINT_PUTLINEFUNC PUTLINE, const std::string& s) {
    if (PUTLINE) PUTLINE(s);
}

bool inQueue(const FrameQueue* q, int j) {
    return j >= q->qlo() && j <= q->qhi() && q->pframe(j) != nullptr;
}

// Records of a spot in use: those before the first empty one.
int usedRecords(const RfReflection* rf) {
    int n = 0;
    while (n < RF_MAXSPOTCOMP && rf[n].iComponentNum != kEmpty) ++n;
    return n;
}

// Members of an entry's overlap chain (at most one per record).
int chainLength(const HKLSetEntry* it) {
    if (!it->isTwinOverlap()) return 1;
    int n = 0;
    for (const HKLSetEntry* e = it->firstTwinOverlap(); e != nullptr && n < RF_MAXSPOTCOMP;
         e = e->nextTwinOverlap())
        ++n;
    return std::max(n, 1);
}

// Indices made fractional with the Q-vectors of the record's sample.
void fractional(const SampCompound& samp, const RfReflection& r, xrayc::FVector* f) {
    const int idx[6] = {r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l(),
                        r.iHKLs.m(), r.iHKLs.n(), r.iHKLs.p()};
    double v[3] = {static_cast<double>(idx[0]), static_cast<double>(idx[1]),
                   static_cast<double>(idx[2])};
    const int isamp = std::clamp(r.iSample, 0, std::max(samp.nSamples() - 1, 0));
    const SampCompound::SampSample& s = samp.m_Sample[static_cast<size_t>(isamp)];
    if (s.m_nSatIndices > 0 && !s.m_SSubsystem.empty()) {
        const auto& q = s.m_SSubsystem[0].m_q;
        const int nq = std::min({s.m_nSatIndices, 3, static_cast<int>(q.size())});
        for (int j = 0; j < nq; ++j)
            for (int i = 0; i < 3; ++i) v[i] += idx[3 + j] * q[static_cast<size_t>(j)].az(i);
    }
    for (int i = 0; i < 3; ++i) f->az(i) = static_cast<float>(v[i]);
}

// Seconds since the last lap, added to *phase.
class PhaseClock {
  public:
    void lap(double* phase) {
        const auto now = std::chrono::steady_clock::now();
        *phase += std::chrono::duration<double>(now - m_last).count();
        m_last = now;
    }

  private:
    std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
};

// What the steps of one frame step share: its arguments, the frame taken in and the clock of
// its phases.
struct StepContext {
    StepContext(int frame, const IntInOpt& in, const IntRfOpt& rf, const IntLsOpt& ls,
                const float& wid, const xrayc::FVector& size, const xrayc::FVector& axis,
                const float& norm, SampCompound* sample, xrayc::XCMatrix<float>* table,
                int* lsQueue, bool* topped, PINT_PUTLINEFUNC putline, PINT_PUTWARNFUNC putwarn)
        : sIn(&in),
          sRef(&rf),
          sLS(&ls),
          samp(sample),
          spotsize(&size),
          rotaxis(&axis),
          perFrame(table),
          n_ls_queue(lsQueue),
          bToppedReconst(topped),
          PUTLINE(putline),
          PUTWARN(putwarn),
          widnom(wid),
          vnorm(norm),
          iframe(frame),
          ncomp(sample->nTotalComponents()) {}

    FrameQueue* q = intQueue();
    Models* models = intModels();
    const IntInOpt* sIn;
    const IntRfOpt* sRef;
    const IntLsOpt* sLS;
    SampCompound* samp;
    const xrayc::FVector* spotsize;
    const xrayc::FVector* rotaxis;
    xrayc::XCMatrix<float>* perFrame;
    int* n_ls_queue;
    bool* bToppedReconst;
    PINT_PUTLINEFUNC PUTLINE;
    PINT_PUTWARNFUNC PUTWARN;
    xrayc::FrmDetType detType = xrayc::FRM_MULTIWIRE;
    float widnom;
    float vnorm;
    int iframe;
    int ncomp;              // components of all samples
    bool overlaps = false;  // overlap processing: several components or satellite indices
    int nRemaining = 0;     // the frames still to be read, this one included
    double tStart = 0;
    // the frame taken in
    float time = 0;
    int nrows = 0;
    int ncols = 0;
    int moncounts = 0;
    float queueangle = 0;  // scan angle at the start of the oldest queued frame
    int nSpots = 0;        // records of the frame's spots
    IntStepTimes laps;
    PhaseClock clock;
};

// What finishing a spot needs that depends on the spot alone: its corrections and its model
// profile's extents, worked out by the thread that integrated the spot.
struct SpotPrework {
    LpCor lp{};
    int corrections = 0;  // intsComputeSpotCorrections' result
    xrayc::FVector cosI[RF_MAXSPOTCOMP];
    xrayc::FVector cosD[RF_MAXSPOTCOMP];
    CoordXYGeo dXYGeo[RF_MAXSPOTCOMP];
    double stl[RF_MAXSPOTCOMP] = {};
    double res[RF_MAXSPOTCOMP] = {};
    xrayc::FVector ext{3, 0};
    xrayc::FVector facemax{3, 0};
    float used = 0.0f;
    int seq = -1;              // the spot's sequence number: whose values these are
    std::exception_ptr error;  // raised when the spot's turn comes

    SpotPrework() {
        for (int i = 0; i < RF_MAXSPOTCOMP; ++i) {
            cosI[i] = xrayc::FVector(3, 0, 0.0f, 0.0f, 0.0f);
            cosD[i] = xrayc::FVector(3, 0, 0.0f, 0.0f, 0.0f);
        }
    }
};

// The step's values of the run, reused from frame to frame: a part of the engine's state
// record (IntStepState below), made afresh with each run.
struct StepStatics {
    SangAngles sangs{};
    SangAngles sCenAngs{};
    SpotStatus status;
    RfReflection rf[RF_MAXSPOTCOMP];
    xrayc::DVector v{3, 0};
    xrayc::DVector dHklOverlap{3, 0, 0.0, 0.0, 0.0};
    xrayc::DVector dReportedSpotSize{3, 0, 0.0, 0.0, 0.0};
    xrayc::FVector dXYZ{3, 0, 0.0f, 0.0f, 0.0f};
    xrayc::FVector fHKL{3, 0, 0.0f, 0.0f, 0.0f};
    xrayc::IVector iIndices{6, 0};
    std::vector<IntSpotInput> vIntSpotInput = std::vector<IntSpotInput>(100);
    std::vector<SpotPrework> prework;           // one per record of vIntSpotInput in use
    std::vector<IntPartialityInfo> partiality;  // the frame's, held while its spots integrate
    Profile emptyModel;
    int iSpotSeq = 0;
    bool bAvgBGWarned = false;
    RfReflection releaseOut[RF_MAXSPOTCOMP];  // the groups the hold buffer lets go
    RfReflection drainOut[RF_MAXSPOTCOMP];    // the groups drained at the end of the data
    IntStepTimes times;                       // since the last intResetStepTimes
};

StepStatics& statics();

// Whether the frame step finishes the record: the test of its loop over the frame's spots.
bool finishedByStep(const IntSpotInput& r) {
    const HKLSetEntry* e = r.m_it;
    return e != nullptr && !(e->m_status & HKLSetEntry::kInChain) && e->m_userdata1 == &r &&
           r.m_nTwinOverlaps >= 0;
}

// The spot-alone part of finishing record r; an error is kept for the spot's turn.
void preworkSpot(const IntSpotInput& r, int nrows, int ncols, const SampCompound& samp,
                 const SangAngles& sangs, const xrayc::FVector& rotaxis, SpotPrework* w) {
    w->error = nullptr;
    w->seq = r.m_iSpotSeq;
    try {
        SangAngles cen = sangs;
        scanAngle(cen) = r.m_centroid.az(2);
        w->lp = LpCor{};
        std::fill(w->stl, w->stl + RF_MAXSPOTCOMP, 0.0);
        std::fill(w->res, w->res + RF_MAXSPOTCOMP, 0.0);
        w->corrections = intsComputeSpotCorrections(
            r.m_centroid, r.m_it, nrows, ncols, *physCurrentDetector(), samp, cen, rotaxis, r.m_v0,
            &w->lp, w->cosI, w->cosD, w->dXYGeo, w->stl, w->res);
        r.m_model.getExtents(r.m_thresh, &w->ext, &w->facemax, &w->used);
    } catch (...) {
        w->error = std::current_exception();
    }
}

// Mean missing intensity and variance of the run so far.
void missingMeans(double* mi, double* mv) {
    const IntSpotSizes& ss = intSpotSizes();
    *mi = ss.m_wMissing > 0 ? ss.m_dMissingI / ss.m_wMissing : 0.0;
    *mv = ss.m_wMissing > 0 ? ss.m_dMissingV / ss.m_wMissing : 0.0;
}

// Writes (unless shape-only or unwanted), counts and reports a spot handed back by the hold
// buffer; topped: the spot being finished had topped pixels, which a written group reports.
void releaseHeld(const StepContext& c, RfReflection* rf, const Profile& model, bool topped) {
    StepStatics& s = statics();
    const bool unwanted = rf[0].bUnwanted;
    if (!c.sRef->bShapeOnly) {
        if (!unwanted) {
            bool written = false;
            std::string why;
            if (intsWriteReflection(rf, *c.sRef, *c.samp, &written, c.PUTWARN, &why) != 0)
                throw IntErrBadOutput(__LINE__, why);
            if (written && topped) *c.bToppedReconst = true;
        }
        double mi = 0, mv = 0;
        missingMeans(&mi, &mv);
        const float zero = 0.0f;
        intsAccumOverallStats(rf, model, &zero, c.sIn->fStrongThresh, mi, mv, s.dHklOverlap,
                              c.sRef->bNoFull, true, false);
    }
    if (!unwanted) intiSendPerReflData(*c.samp, c.sIn->iRun, c.iframe, rf);
}

void addToRegionModels(const StepContext& c, const HKLSetEntry& e, const IntSpotInput& r) {
    c.models->add(static_cast<float>(xrayc::frmPixToReduced(e.m_xypred.m_x)),
                  static_cast<float>(xrayc::frmPixToReduced(e.m_xypred.m_y)), r.m_prof, r.m_vprof);
}

// The component records observed near their prediction go to the strong-spot file and the local
// least squares (every iLsMod-th), and those still nearer to the orientation-update sums.
void feedRefinement(const StepContext& c, const IntSpotInput& r, float I, float sigma) {
    StepStatics& s = statics();
    IntRunState& st = intRunState();
    const IntInOpt& sIn = *c.sIn;
    const int nrec = usedRecords(s.rf);
    const float dpix = static_cast<float>(c.samp->sc_ori(0, 0).dpix());
    for (int k = 0; k < nrec; ++k) {
        const RfReflection& rec = s.rf[k];
        double d2 = 0;
        for (int i = 0; i < 3; ++i) {
            const double d = rec.xyzObs[i] - rec.xyzPred[i];
            d2 += d * d;
        }
        if (!(d2 < 18.75)) continue;
        const int comp = std::abs(rec.iComponentNum) - 1;
        if (comp < 0 || comp >= 8) continue;
        fractional(*c.samp, rec, &s.fHKL);
        const int idx[6] = {rec.iHKLs.h(), rec.iHKLs.k(), rec.iHKLs.l(),
                            rec.iHKLs.m(), rec.iHKLs.n(), rec.iHKLs.p()};
        for (int i = 0; i < 6; ++i) s.iIndices.az(i) = idx[i];
        float wx = 0, wy = 0, wz = 0;
        zentaLSComputeLSWeight(c.ncols, c.nrows, std::fabs(c.widnom), c.detType,
                               r.m_centroid.data(), r.m_vcentroid.data(), rec.fNonPartial, &wx, &wy,
                               &wz);
        if (!c.sRef->bShapeOnly) {
            const int rc = globlsPutRefl(comp + 1, s.fHKL.data(), s.sCenAngs, I, sigma, rec.fXYGeo,
                                         wx, wy, wz, dpix, idx);
            if (rc != 0) throw IntErrStrongSpotWrite(__LINE__, rc);
        }
        c.n_ls_queue[comp] += 1;
        if (st.lsSpotCounter[comp] % std::max(sIn.iLsMod, 1) == 0)
            zentaLSPutRefl(comp, s.fHKL, s.sCenAngs, rec.fXYGeo, wx, wy, wz, dpix, s.iIndices);
        st.lsSpotCounter[comp] += 1;
        if (d2 < 6.25 && sIn.iOrtUpdLen > 0) {
            s.dXYZ.az(0) = r.m_centroid.az(0) - rec.xyPredRaw.m_x;
            s.dXYZ.az(1) = r.m_centroid.az(1) - rec.xyPredRaw.m_y;
            s.dXYZ.az(2) = static_cast<float>(foldAngle(r.m_centroid.az(2) - rec.fRPred));
            updAccum(*c.samp, comp, c.widnom, s.fHKL, s.sCenAngs, s.dXYZ, r.m_fNonPartial > 0.9f);
            st.perFrameLsCounter[comp] += 1;
        }
    }
}

// The spot's box in nominal profile units joins the run's spot-size sums.
void addToSpotSize(const StepContext& c, const HKLSetEntry& e, const IntSpotInput& r) {
    if (!(e.m_xmin <= e.m_xmax && e.m_ymin <= e.m_ymax && e.m_zmin <= e.m_zmax)) return;
    xrayc::DVector nominal(3, 0, 1.0, 1.0, 1.0);
    r.m_xforms.xformXYZToNominal(&nominal);
    IntSpotSizes& ss = intSpotSizes();
    const XformSpotParam& xs = intXSpot();
    ss.m_x += (e.m_xmax - e.m_xmin + 1) * nominal.az(0);
    ss.m_y += (e.m_ymax - e.m_ymin + 1) * nominal.az(1);
    ss.m_z += c.sIn->bWide ? c.models->zMosaic(c.spotsize->az(2)) / xs.m_frameToDeg
                           : (e.m_zmax - e.m_zmin + 1) * nominal.az(2);
    ss.m_wx += 1;
    ss.m_wy += 1;
    ss.m_wz += 1;
}

// Feeds one used spot to the models, the refinement and the spot-size sums. A spot whose mask
// reaches inactive pixels (flag 2) has its centroid taken over part of its pixels only, pulled
// away from the cut side: its position would drag the refinement, so it feeds none of it.
void useSpot(const StepContext& c, const HKLSetEntry& e, const IntSpotInput& r, float I,
             float sigma) {
    const SpotStatus& status = statics().status;
    if (status.isOkForModelProfileUpdating()) addToRegionModels(c, e, r);
    if (status.isOkForOrientationUpdating() && status.isClear(2)) feedRefinement(c, r, I, sigma);
    addToSpotSize(c, e, r);
}

// What the steps of finishing one spot share: its entry, record and worked-out corrections, and
// the intensity chosen for it.
struct SpotFinish {
    SpotFinish(HKLSetEntry* e, IntSpotInput* rec, SpotPrework& work) : it(e), psd(rec), pw(work) {}

    HKLSetEntry* it;
    IntSpotInput* psd;
    SpotPrework& pw;
    LpCor lp{};
    float fiRaw = 0;  // the summed intensity before corrections
    float I = 0, sigma = 0;
    int nmem = 1;         // members of the spot's overlap chain
    bool topped = false;  // topped pixels were excluded or reconstructed
    bool held = false;    // the hold buffer keeps the spot for its overlaps
};

// Observations of the partiality model at the frame interfaces the spot crosses. They are
// kept until the frame's spots are integrated, whose partiality reads the model's bins.
void addPartialityObservations(const IntSpotInput& r) {
    StepStatics& s = statics();
    if (!s.status.isOkForPartitionTableUpdating()) return;
    const int n = std::min(r.m_nInterfaces, static_cast<int>(r.m_pinfo.size()));
    for (int i = 0; i < n; ++i) {
        const IntPartialityInfo& p = r.m_pinfo[static_cast<size_t>(i)];
        if (p.m_relV > 0) s.partiality.push_back(p);
    }
}

// The frame's partiality observations into the model, in the order of the spots.
void addHeldPartiality(const StepContext& c) {
    StepStatics& s = statics();
    for (const IntPartialityInfo& p : s.partiality)
        c.models->zAdd(p.m_dZ, p.m_relI, std::min(1.0 / p.m_relV, 50000.0), 0.3);
    s.partiality.clear();
}

// Lorentz-polarisation and absorption applied to the summed and the fitted intensity, from the
// corrections worked out ahead (or now, for a spot not among them).
void correctSpot(const StepContext& c, SpotFinish& f) {
    StepStatics& s = statics();
    IntSpotInput* psd = f.psd;
    f.fiRaw = psd->m_isum;
    s.sCenAngs = s.sangs;
    scanAngle(s.sCenAngs) = psd->m_centroid.az(2);
    SpotPrework& pw = f.pw;
    if (pw.seq != psd->m_iSpotSeq)  // not among those worked out ahead
        preworkSpot(*psd, c.nrows, c.ncols, *c.samp, s.sangs, *c.rotaxis, &pw);
    if (pw.error) std::rethrow_exception(pw.error);
    f.lp = pw.lp;
    if (pw.corrections != 0)
        putWarn(c.PUTWARN, 2,
                "WARNING: Can't compute face/reflection intersection. Air/faceplate corrections "
                "are approximate.");
    intsApplySpotCorrections(*c.sIn, f.lp, c.vnorm, &psd->m_isum, &psd->m_vsum);
    if (std::fabs(psd->m_vls) > kEps)
        intsApplySpotCorrections(*c.sIn, f.lp, c.vnorm, &psd->m_ils, &psd->m_vls);
}

// The profile-fitted intensity where the fit can be trusted (weak, untopped, alone or fully
// overlapped, within the fit's resolution), else the sum. A fitted one joins the run's
// fit-scale sums and is marked by a negative LP factor.
void chooseFitOrSum(const StepContext& c, SpotFinish& f) {
    const IntRfOpt& sRef = *c.sRef;
    const IntLsOpt& sLS = *c.sLS;
    const SpotStatus& status = statics().status;
    IntRunState& st = intRunState();
    IntSpotInput* psd = f.psd;
    f.nmem = chainLength(f.it);
    bool resOk = true;
    for (int k = 0; k < f.nmem; ++k) resOk = resOk && f.pw.res[k] <= sLS.fRes;
    const bool inChain = f.it->isTwinOverlap();
    float V = 0;
    if (!sRef.bShapeOnly && sLS.bLS && status.isClear(16) && status.isClear(14) &&
        std::fabs(psd->m_vls) > kEps &&
        psd->m_isum * std::fabs(psd->m_isum) < std::fabs(sLS.fSigmas) * sLS.fSigmas * psd->m_vsum &&
        (!inChain || psd->m_iOvStrength == FULL) && resOk) {
        f.I = psd->m_ils;
        V = psd->m_vls;
        if (psd->m_isum >= -4.0f * std::sqrt(std::max(psd->m_vsum, 0.0f))) {
            st.sumMask += psd->m_isum;
            st.sumFit += psd->m_ils;
        }
        st.nFit += 1;
        if (f.lp.fLpAF < 0) {
            putLine(c.PUTLINE, "");
            putWarn(c.PUTWARN, 2, "WARNING:  NEGATIVE LP correction!");
            putLine(c.PUTLINE, "");
        } else {
            f.lp.fLpAF = -f.lp.fLpAF;  // marks a profile-fitted intensity
        }
    } else {
        f.I = psd->m_isum;
        V = psd->m_vsum;
    }
    f.sigma = std::sqrt(std::max(V, 0.0f));
}

bool indexOutOfRange(const HKLKey& key) {
    return std::abs(key.h()) > 511 || std::abs(key.k()) > 511 || std::abs(key.l()) > 511;
}

// The flags the step adds: resolution, Lorentz cut-off, weak, indices out of range, and those
// of the other members of an overlap chain.
void setStepFlags(const StepContext& c, SpotFinish& f) {
    const IntInOpt& sIn = *c.sIn;
    SpotStatus& status = statics().status;
    f.topped = status.isSet(14) || status.isSet(16);
    for (int k = 0; k < f.nmem; ++k)
        if (f.pw.res[k] < sIn.fResMax) status.set(1);
    if (f.lp.fLorentz < sIn.fLorentzCutoff) status.set(9);
    if (f.I < sIn.fIOvSMin * f.sigma) status.set(12);
    if (indexOutOfRange(f.it->m_key)) status.set(0);
    if (!f.it->isTwinOverlap()) return;
    if (f.psd->m_nTwinOverlaps > 11) status.set(8);
    for (const HKLSetEntry* e = f.it->firstTwinOverlap(); e != nullptr; e = e->nextTwinOverlap()) {
        if (e == f.it) continue;
        if (indexOutOfRange(e->m_key)) status.set(0);
        if (e->m_status & HKLSetEntry::kLostMember) status.set(4);
    }
}

void addWavelengthSpread(const IntSpotInput& r) {
    if (!statics().status.isOkForSplittingVectorUpdating()) return;
    IntRunState& st = intRunState();
    for (int i = 0; i < 3; ++i) st.dLambdaSum.az(i) += r.m_dlambda.az(i);
    st.nDLambda += 1;
}

// A shape-only pass that meets an average background of 1024 or more reduces the run's sums.
void noteHighBackground(const StepContext& c, const IntSpotInput& r) {
    if (c.sRef->bShapeOnly && r.m_bgavg >= 1024) intRunState().reduceBGSum = true;
}

void buildRecords(const StepContext& c, const SpotFinish& f) {
    StepStatics& s = statics();
    const IntSpotInput* psd = f.psd;
    const SpotPrework& pw = f.pw;
    intBuildRf(c.q, f.it, c.iframe, *c.samp, c.widnom, s.sangs, *c.sIn, s.status, psd->m_nRescanned,
               c.time, f.I, f.sigma, f.fiRaw, psd->m_fNonPartial, psd->m_pksum, psd->m_bgavg,
               psd->m_correl, psd->m_missingI, psd->m_zmin, psd->m_zmax, f.lp, psd->m_centroid,
               pw.stl, pw.dXYGeo, pw.cosI, pw.cosD, psd->m_iOvStrength, psd->m_portion, s.rf);
}

void holdForOverlaps(const StepContext& c, SpotFinish& f) {
    const IntInOpt& sIn = *c.sIn;
    f.held = c.overlaps &&
             rfwbAdd(statics().rf, c.nrows, c.ncols, f.psd->m_twinXforms, f.psd->m_dTwinBoxSizePPD,
                     sIn.fTwinBoxRatio, sIn.fTwinSeparation, sIn.fTwinMinComVol, sIn.bWide);
}

// A strong spot, neither held nor partially overlapped, whose every record is sound.
bool usedForModelsAndRefinement(const StepContext& c, const SpotFinish& f) {
    const IntSpotInput* psd = f.psd;
    const bool strong = f.I >= c.sIn->fStrongThresh * f.sigma && psd->m_vcentroid.az(0) > 0 &&
                        psd->m_vcentroid.az(1) > 0 && psd->m_vcentroid.az(2) > 0;
    if (f.held || psd->m_iOvStrength == PARTIAL || !strong) return false;
    const RfReflection* rf = statics().rf;
    const int nrec = usedRecords(rf);
    for (int k = 0; k < nrec; ++k) {
        const RfReflection& r = rf[k];
        if (!(r.status.isOkForUpdating() && r.fSigma > 0 && r.fIRaw >= 50 &&
              r.fCorLorentz >= c.sIn->fLorentzCutoffModel))
            return false;
    }
    return true;
}

// The frame's statistics and the run's I/sigma and missing sums; a partially overlapped spot
// is left out of both.
void addFrameStats(const StepContext& c, const IntSpotInput& r) {
    if (r.m_iOvStrength == PARTIAL) return;
    const RfReflection* rf = statics().rf;
    IntSpotSizes& ss = intSpotSizes();
    intsAccumFrameStats(rf, RF_MAXSPOTCOMP, 8, r.m_qusage, c.perFrame);
    if (std::max(0.005f * rf[0].fI, rf[0].fSigma) > 2.220446e-14f) {
        ss.m_fIOvSig += rf[0].fI / rf[0].fSigma;
        ss.m_wIOvSig += 1;
    }
    for (int i = 0; i < 3; ++i) ss.m_hklOverlap.az(i) += r.m_hklOverlap.az(i);
    ss.m_wMissing += 1;
    ss.m_dMissingI += r.m_missingI;
    ss.m_dMissingV += r.m_missingV;
    if (r.m_missingI > c.sIn->fMaxMissing) ss.m_nExcessiveMissingI += 1;
}

void listSpot(const StepContext& c, const IntSpotInput& r) {
    intsWriteListVerbose(statics().rf, c.sRef->bShapeOnly, c.sIn->iVerbosity, r.m_prof, r.m_vprof,
                         r.m_model, r.m_fIoIcScale, c.PUTLINE);
}

// The run's mean overlap along h, k, l so far.
void updateMeanHklOverlap() {
    const IntSpotSizes& ss = intSpotSizes();
    xrayc::DVector& d = statics().dHklOverlap;
    for (int i = 0; i < 3; ++i)
        d.az(i) = ss.m_wMissing > 0 ? ss.m_hklOverlap.az(i) / ss.m_wMissing : ss.m_hklOverlap.az(i);
}

// Writes the spot unless it is held or unwanted, and counts it in the run's statistics, held
// or not (shape-only passes do neither).
void writeSpot(const StepContext& c, const SpotFinish& f) {
    const IntRfOpt& sRef = *c.sRef;
    if (sRef.bShapeOnly) return;
    StepStatics& s = statics();
    if (!f.held && !s.rf[0].bUnwanted) {
        bool written = false;
        std::string why;
        if (intsWriteReflection(s.rf, sRef, *c.samp, &written, c.PUTWARN, &why) != 0)
            throw IntErrBadOutput(__LINE__, why);
        if (written && f.topped) *c.bToppedReconst = true;
    }
    double mi = 0, mv = 0;
    missingMeans(&mi, &mv);
    const SpotPrework& pw = f.pw;
    intsAccumOverallStatsWithExtents(s.rf, pw.ext, pw.facemax, pw.used, &f.psd->m_thresh,
                                     c.sIn->fStrongThresh, mi, mv, s.dHklOverlap, sRef.bNoFull,
                                     false, f.held);
}

void sendSpot(const StepContext& c, const SpotFinish& f) {
    const RfReflection* rf = statics().rf;
    if (!f.held && !rf[0].bUnwanted) intiSendPerReflData(*c.samp, c.sIn->iRun, c.iframe, rf);
}

// The groups the hold buffer lets go once they have fallen out of the queue's depth.
void releaseHeldSpots(const StepContext& c, const SpotFinish& f) {
    const int depth = c.q->qeof() && c.sIn->bWide ? 2 : 2 * c.q->qhalf() + 1;
    RfReflection* out = statics().releaseOut;
    while (rfwbReleaseReflection(depth, out)) releaseHeld(c, out, f.psd->m_model, f.topped);
}

// Corrects, records, writes and counts one integrated spot.
void finishSpot(const StepContext& c, HKLSetEntry* it, IntSpotInput* psd) {
    StepStatics& s = statics();
    SpotFinish f(it, psd, s.prework[static_cast<size_t>(psd - s.vIntSpotInput.data())]);
    s.status = psd->m_status;
    addPartialityObservations(*psd);
    correctSpot(c, f);
    chooseFitOrSum(c, f);
    setStepFlags(c, f);
    addWavelengthSpread(*psd);
    noteHighBackground(c, *psd);
    buildRecords(c, f);
    holdForOverlaps(c, f);
    if (usedForModelsAndRefinement(c, f)) useSpot(c, *it, *psd, f.I, f.sigma);
    addFrameStats(c, *psd);
    listSpot(c, *psd);
    updateMeanHklOverlap();
    writeSpot(c, f);
    sendSpot(c, f);
    if (c.overlaps) releaseHeldSpots(c, f);
}

// The frame's clean slate: end of data when the run's last frames are queued, the per-frame
// table and queue counts cleared, the client tag, the detector type, and at the run's first
// frame the step's own run state.
void startStep(StepContext& c) {
    StepStatics& s = statics();
    const IntInOpt& sIn = *c.sIn;
    FrameQueue* q = c.q;
    if (sIn.nFrames <= c.iframe + q->qhalf()) q->forceEOF();
    c.nRemaining = std::max(sIn.nFrames - (c.iframe + q->qhalf()), 0);
    c.tStart = xrayc::timSecnds(0);

    c.overlaps = c.ncomp > 1;
    for (int i = 0; i < c.samp->nSamples(); ++i)
        c.overlaps = c.overlaps || c.samp->s_nSatIndices(i) > 0;

    *c.perFrame = 0.0f;
    for (int comp = 0; comp < 8; ++comp) c.n_ls_queue[comp] = 0;
    intiSetFrame(c.iframe);
    float readnoise = 0, eperadu = 0, eperphoton = 0;
    int bias = 0, fullscale = 0;
    xrayc::frmGetEsdParams(&c.detType, &readnoise, &eperadu, &eperphoton, &bias, &fullscale);
    if (c.iframe == 0) {
        s.bAvgBGWarned = false;
        s.iSpotSeq = 0;
        intRunState().allowMultithreaded = false;
        s.emptyModel = Profile();  // of this run's half-widths
    }
}

// Adds the next frame to the queue; at end of data the spots still held for overlaps are let
// go, so that none is lost with the run's end. Returns the intake's result.
int takeFrame(StepContext& c, const std::string& file, const std::string& dflt) {
    StepStatics& s = statics();
    c.clock = PhaseClock();
    float width = 0;
    const int added = intAddFrame(file, dflt, *c.sIn, c.widnom, c.spotsize->az(2), c.nRemaining,
                                  c.q, &c.time, &s.sangs, &width, &c.nrows, &c.ncols, &c.moncounts);
    if (added != 0) {
        RfReflection* out = s.drainOut;
        while (rfwbDrainReflection(out)) releaseHeld(c, out, s.emptyModel, false);
    }
    return added;
}

// The beam monitor's counts against the previous frame's; the run's first frame only records
// them.
void watchBeamMonitor(const StepContext& c) {
    IntRunState& st = intRunState();
    const int moncounts = c.moncounts;
    if (c.sIn->bBeamMon && st.lastBeamMon != INT_MIN) {
        const int prev = st.lastBeamMon;
        if (moncounts == 0) {
            if (prev >= 1) throw IntErrZeroBeamMon(__LINE__);
        } else if (moncounts >= 1 && prev == 0) {
            throw IntErrNonzeroBeamMon(__LINE__);
        } else if (moncounts < 0) {
            throw IntErrNegativeBeamMon(__LINE__);
        } else if (moncounts < 100 && prev >= 100 && !st.beamMonLowWarn) {
            putWarn(c.PUTWARN, 2, "WARNING:  Beam monitor has dropped below 100");
            st.beamMonLowWarn = true;
        }
    }
    st.lastBeamMon = moncounts;
}

// The active-pixel mask and every component's reflections on the newest frame.
void predictNewFrame(const StepContext& c) {
    FrameQueue* q = c.q;
    if (q->qeof()) return;
    intMergeActiveMask(q, q->qhi());
    float respad = 0.0f;
    for (int comp = 0; comp < c.ncomp; ++comp)
        intPredictFrame(q->qhi(), c.sIn->bAlpha12, comp, c.widnom, c.sIn->fResMax, *c.spotsize,
                        intXSpot(), *c.rotaxis, *c.samp, &respad);
}

// Takes the frame at the middle of the background's averaging length into the running
// background, until the queue has ended there.
void updateRunningBackground(const StepContext& c, float* fracbgupd) {
    IntRunState& st = intRunState();
    if (st.bgPhaseoutDone) return;
    FrameQueue* q = c.q;
    const int len = bgfFrame()->length();
    const int p = std::min(len / 2 + 1, q->qhi());
    if (c.sIn->iRun < 0 || !c.sIn->bBgPlanar) {
        const int nupd = intUpdateBG(q, p, p, c.spotsize->az(2), c.widnom, c.PUTWARN);
        *fracbgupd = st.nBGPixelsInResolution > 0
                         ? static_cast<float>(nupd) / st.nBGPixelsInResolution
                         : 0.0f;
    }
    if (q->qeof() && q->qhi() <= p) st.bgPhaseoutDone = true;
}

void computeBackgroundOffsets(FrameQueue* q) {
    for (int j = q->qlo(); j <= q->qhi(); ++j) {
        if (!inQueue(q, j)) continue;
        FrqOffset* off = q->poffset(j);
        if (off != nullptr && !off->m_have_offset)
            off->updateOffset(q->pframe(j), q->getCoincidenceCorrection(j), bgfFrame()->frame(), 0);
    }
}

// Orientation-update sums restart for the components updated since (or for all when forced).
void startOrientationSums(const StepContext& c) {
    const IntRunState& st = intRunState();
    for (int comp = 0; comp < c.ncomp && comp < 8; ++comp)
        if (st.perFrameLsCounter[comp] == 0 || c.sIn->bForceLsInit)
            updInit(*c.samp, comp, c.widnom, c.nrows, c.ncols);
}

// The start angle of the oldest queued frame, and the current frame's centre as the scan angle.
void setFrameAngles(StepContext& c) {
    SangAngles& sangs = statics().sangs;
    const FrameQueue* q = c.q;
    c.queueangle = static_cast<float>(scanAngle(sangs) - (q->qhi() - q->qlo()) * c.widnom);
    scanAngle(sangs) = c.queueangle + (0.5 - q->qlo()) * c.widnom;
}

void prepareSpots(StepContext& c) {
    StepStatics& s = statics();
    c.nSpots =
        intPrepareSpots(c.nrows, c.ncols, s.iSpotSeq, c.overlaps, *c.sIn, s.sangs, *c.samp,
                        c.queueangle, c.widnom, c.tStart, s.vIntSpotInput, c.PUTLINE, c.PUTWARN);
}

void markFrameProcessed(const StepContext& c) {
    StepStatics& s = statics();
    if (inQueue(c.q, 0)) c.q->setProcessed(0);
    s.iSpotSeq += c.nSpots;
    s.status.clear();
}

// The frame's spots in the order they are finished, and which of the frame's records are
// through: the thread that integrates a record works out its prework and then marks it, so
// that the calling thread finishes each spot once it and every spot before it are through.
struct FinishQueue {
    const StepContext* c = nullptr;
    IntSpotInput* records = nullptr;
    int nrecords = 0;
    std::vector<std::pair<HKLSetEntry*, IntSpotInput*>> order;
    size_t next = 0;
    std::unique_ptr<std::atomic<bool>[]> through;
    int capacity = 0;

    // Every spot of the current frame, component by component in the order of its predicted
    // set; members of another spot's group and spots whose preparation failed are not finished.
    void start(const StepContext& sc, IntSpotInput* recs, int n) {
        c = &sc;
        records = recs;
        nrecords = n;
        if (capacity < n) {
            through = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(n));
            capacity = n;
        }
        for (int i = 0; i < n; ++i) through[i].store(false, std::memory_order_relaxed);
        order.clear();
        next = 0;
        for (int comp = 0; comp < sc.ncomp; ++comp) {
            HKLSet* set = sc.q->pHklOn(0, comp);
            if (set == nullptr) throw IntErrQueueBounds(__LINE__);
            for (HKLSetEntry& e : *set) {
                if (e.m_status & HKLSetEntry::kInChain) continue;
                auto* psd = static_cast<IntSpotInput*>(e.m_userdata1);
                if (psd == nullptr || psd->m_it != &e || psd->m_nTwinOverlaps < 0) continue;
                order.emplace_back(&e, psd);
            }
        }
    }

    // A record that is not the frame's is never integrated, and never waited for.
    bool isThrough(const IntSpotInput* psd) const {
        const std::ptrdiff_t i = psd - records;
        return i < 0 || i >= nrecords || through[i].load(std::memory_order_acquire);
    }

    // On the thread that integrated record i.
    static void after(void* ctx, int i) {
        auto* q = static_cast<FinishQueue*>(ctx);
        const StepContext& sc = *q->c;
        StepStatics& s = statics();
        const IntSpotInput& r = q->records[i];
        SpotPrework& pw = s.prework[static_cast<size_t>(i)];
        if (finishedByStep(r))
            preworkSpot(r, sc.nrows, sc.ncols, *sc.samp, s.sangs, *sc.rotaxis, &pw);
        else
            pw.seq = -1;
        q->through[i].store(true, std::memory_order_release);
    }

    // On the calling thread: the spots that are through, in order; true once all are finished.
    static bool finish(void* ctx) {
        auto* q = static_cast<FinishQueue*>(ctx);
        for (; q->next < q->order.size(); ++q->next) {
            auto [e, psd] = q->order[q->next];
            if (!q->isThrough(psd)) return false;
            finishSpot(*q->c, e, psd);
        }
        return true;
    }
};

}  // namespace

// The frame step's part of the engine's state record (main thread; the pool's workers reach
// the prework and the finish queue's flags of their own records only).
struct IntStepState {
    StepStatics s;
    FinishQueue finish;
};

void IntPartDelete::operator()(IntStepState* p) const {
    delete p;
}

IntPart<IntStepState> intNewStepState() {
    return IntPart<IntStepState>(new IntStepState);
}

namespace {

IntStepState& stepState() {
    IntPart<IntStepState>& p = intState().step;
    if (!p) p = intNewStepState();  // the run's first frame, or outside a run (main thread)
    return *p;
}

StepStatics& statics() {
    return stepState().s;
}

FinishQueue& finishQueue() {
    return stepState().finish;
}

// Integrates the frame's spots and finishes them in order, each as soon as it is through:
// the calling thread finishes spots between its own and while the workers integrate the last
// ones. Missing intensity is not restored in the preliminary passes.
void integrateAndFinishSpots(StepContext& c) {
    StepStatics& s = statics();
    const IntInOpt& sIn = *c.sIn;
    if (s.prework.size() < s.vIntSpotInput.size()) s.prework.resize(s.vIntSpotInput.size());
    FinishQueue& fq = finishQueue();
    fq.start(c, s.vIntSpotInput.data(), c.nSpots);
    markFrameProcessed(c);
    s.partiality.clear();
    const IntSpotFollowUp follow{&FinishQueue::after, &FinishQueue::finish, &fq};
    intIntegrateAllSpots(s.vIntSpotInput.data(), c.nSpots, c.q, c.models, c.nrows, c.ncols,
                         intRunState().nExp, c.widnom, c.spotsize->az(2), s.sangs, sIn, c.samp,
                         c.queueangle, c.sLS->fWt, sIn.iRun < 0, follow);
    c.clock.lap(&c.laps.integrate);
    FinishQueue::finish(&fq);  // every spot is through once the integration has returned
    addHeldPartiality(c);
}

// A component with ten or more spots since its last update is updated.
void updateOrientations(const StepContext& c) {
    IntRunState& st = intRunState();
    for (int comp = 0; comp < c.ncomp && comp < 8; ++comp) {
        if (c.sIn->iOrtUpdLen > 0 && st.perFrameLsCounter[comp] > 9) {
            updSolve(c.samp, comp, c.sIn->iOrtUpdLen);
            st.perFrameLsCounter[comp] = 0;
        }
    }
}

// The spot size reported with the frame: the current one in the first two preliminary passes,
// else the run's mean so far.
void setReportedSpotSize(const StepContext& c) {
    xrayc::DVector& size = statics().dReportedSpotSize;
    for (int i = 0; i < 3; ++i) size.az(i) = c.spotsize->az(i);
    if (c.sIn->iRun == -1 || c.sIn->iRun == -2) return;
    const IntSpotSizes& ss = intSpotSizes();
    const XformSpotParam& xspot = intXSpot();
    auto adj = [&](int i) { return ss.m_adjProfBounds.az(i) * ss.m_adjIOvSig.az(i); };
    size.az(0) = (ss.m_wx > 0 ? adj(0) * ss.m_x / ss.m_wx : 0) * xspot.m_pixToDeg;
    size.az(1) = (ss.m_wy > 0 ? adj(1) * ss.m_y / ss.m_wy : 0) * xspot.m_pixToDeg;
    double z = (ss.m_wz > 0 ? adj(2) * ss.m_z / ss.m_wz : 0) * xspot.m_frameToDeg;
    if (ss.m_zBasisPartiality) z = adj(2) * c.models->zMosaic(z);
    size.az(2) = z;
}

// The frame's statistics, the queue-fullness check and the frame's data to the clients.
void finishFrameStats(const StepContext& c) {
    const FrameQueue* q = c.q;
    float norm = inQueue(q, 0) ? q->getNorm(0) : 1.0f;
    if (!(norm > 0)) norm = 1.0f;
    intsFinishFrameStats(c.perFrame, 8, statics().dReportedSpotSize, 1.0f / norm);
    intsCheckQueueSize(c.perFrame, c.PUTWARN);
    intiUpdateConnections();
    intiSendPerFrameData(c.ncomp, c.sIn->iRun, c.iframe, *c.perFrame);
}

void updateModelProfiles(const StepContext& c) {
    c.models->update(MODEL_UPDATE_WEIGHT);
    if (c.sIn->iTPR != 0) msprfUpdateModelAndClearWorking(4);
}

// Once per run.
void warnOnHighAverageBackground(const StepContext& c) {
    StepStatics& s = statics();
    if (intRunState().reduceBGSum && !s.bAvgBGWarned) {
        putWarn(c.PUTWARN, 3,
                "Average BG >1K.  Output file and statistics will reflect <BG>/1000.");
        s.bAvgBGWarned = true;
    }
}

// The run's averages so far, for the caller.
void reportRunAverages(float* fitscale, double* avMissingV, double* excessiveMissingI,
                       xrayc::DVector* hklOverlap) {
    const IntRunState& st = intRunState();
    const IntSpotSizes& ss = intSpotSizes();
    *avMissingV = ss.m_wMissing > 0 ? ss.m_dMissingV / ss.m_wMissing : 0.0;
    *excessiveMissingI = ss.m_wMissing > 0 ? ss.m_nExcessiveMissingI / ss.m_wMissing : 0.0;
    *hklOverlap = statics().dHklOverlap;
    *fitscale = st.sumFit == 0.0f || st.nFit <= 10 ? 1.0f : st.sumMask / st.sumFit;
}

void addStepTimes(const StepContext& c) {
    IntStepTimes& t = statics().times;
    t.intake += c.laps.intake;
    t.predict += c.laps.predict;
    t.background += c.laps.background;
    t.prepare += c.laps.prepare;
    t.integrate += c.laps.integrate;
    t.finish += c.laps.finish;
    t.frameEnd += c.laps.frameEnd;
    t.frames += 1;
    t.spots += c.nSpots;
}

}  // namespace

IntStepTimes& intStepTimes() {
    return statics().times;
}

void intResetStepTimes() {
    statics().times = IntStepTimes();
}

int intIntreqLoopMain(const std::string& file, const std::string& dflt, int iframe,
                      const IntInOpt& sIn, const IntRfOpt& sRef, const IntLsOpt& sLS,
                      const float& widnom, const xrayc::FVector& spotsize,
                      const xrayc::FVector& rotaxis, const float& vnorm, SampCompound* samp,
                      xrayc::XCMatrix<float>* perFrame, int* n_ls_queue, float* fracbgupd,
                      float* fitscale, double* avMissingV, double* excessiveMissingI,
                      xrayc::DVector* hklOverlap, bool* bToppedReconst, PINT_PUTLINEFUNC PUTLINE,
                      PINT_PUTWARNFUNC PUTWARN) {
    *bToppedReconst = false;
    StepContext c(iframe, sIn, sRef, sLS, widnom, spotsize, rotaxis, vnorm, samp, perFrame,
                  n_ls_queue, bToppedReconst, PUTLINE, PUTWARN);
    startStep(c);
    if (const int added = takeFrame(c, file, dflt); added != 0) return added;  // end of data
    c.clock.lap(&c.laps.intake);
    watchBeamMonitor(c);
    predictNewFrame(c);
    c.clock.lap(&c.laps.predict);
    updateRunningBackground(c, fracbgupd);
    computeBackgroundOffsets(c.q);
    startOrientationSums(c);
    c.clock.lap(&c.laps.background);
    setFrameAngles(c);
    prepareSpots(c);
    c.clock.lap(&c.laps.prepare);
    integrateAndFinishSpots(c);
    if (c.overlaps) rfwbUpdateCounters();
    c.clock.lap(&c.laps.finish);
    updateOrientations(c);
    setReportedSpotSize(c);
    c.models->zLSFitPartiality();
    finishFrameStats(c);
    updateModelProfiles(c);
    warnOnHighAverageBackground(c);
    reportRunAverages(fitscale, avMissingV, excessiveMissingI, hklOverlap);
    c.clock.lap(&c.laps.frameEnd);
    addStepTimes(c);
    if (xrayc::dbgGetLevel() != 0) {
        std::printf("Loop:  %g\n", xrayc::timSecnds(c.tStart));
        std::fflush(stdout);
    }
    return 0;
}

int intIntreqLoop(const std::string& file, const std::string& dflt, int iframe, const IntInOpt& sIn,
                  const IntRfOpt& sRef, const IntLsOpt& sLS, const float& widnom,
                  const xrayc::FVector& spotsize, const xrayc::FVector& rotaxis, const float& vnorm,
                  SampCompound* samp, xrayc::XCMatrix<float>* perFrame, int* n_ls_queue,
                  float* fracbgupd, float* fitscale, double* avMissingV, double* excessiveMissingI,
                  xrayc::DVector* hklOverlap, bool* bToppedReconst, std::string* errstr,
                  PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    return intGuardStep(
        [&] {
            return intIntreqLoopMain(file, dflt, iframe, sIn, sRef, sLS, widnom, spotsize, rotaxis,
                                     vnorm, samp, perFrame, n_ls_queue, fracbgupd, fitscale,
                                     avMissingV, excessiveMissingI, hklOverlap, bToppedReconst,
                                     PUTLINE, PUTWARN);
        },
        errstr, 2000);
}
