// The prime step: everything a run needs before its first frame step. What it carries from pass
// to pass is in the engine's run values (intRunState(), a part of IntState in int_internal.h).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "console/list_lib.h"
#include "engine/int_guard.h"
#include "engine/int_internal.h"
#include "engine/int_lib.h"
#include "engine/ints_lib.h"
#include "engine/ovr_lib.h"
#include "engine/rfwb_lib.h"
#include "framebg/bgf_lib.h"
#include "geometry/coordlib.h"
#include "geometry/diam_lib.h"
#include "geometry/zskewlib.h"
#include "link/inti_lib.h"
#include "profiles/msprflib.h"
#include "profiles/sprf_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/thr_lib.h"

using namespace int_internal;

namespace {

// A variable counts only when it is defined and reads as an integer.
bool envInt(const char* name, int* v) {
    return xrayc::envGetAsInt(name, v) == 0;
}

void putLine(PINT_PUTLINEFUNC PUTLINE, const std::string& s) {
    if (PUTLINE) PUTLINE(s);
}

void putWarn(PINT_PUTWARNFUNC PUTWARN, int level, bool bEOW, const std::string& s) {
    if (PUTWARN) PUTWARN(level, bEOW, s);
}

// Debug-stream lines reach the listing as warnings.
int debugToWarning(const std::string& s, xrayc::DbgSeverity sev) {
    return listPutWarnD(s, sev);
}

// What the steps of the prime step share: the run's arguments, the engine state and what the
// first frame's header gives.
struct PrimeRun {
    PrimeRun(const IntInOpt& opt, const float& wid, const xrayc::FVector& size,
             const xrayc::FVector& axis, SampCompound* sample, PINT_PUTLINEFUNC putline,
             PINT_PUTWARNFUNC putwarn)
        : sIn(opt),
          widnom(wid),
          spotsize(size),
          rotaxis(axis),
          samp(sample),
          PUTLINE(putline),
          PUTWARN(putwarn),
          ori0(sample->sc_ori(0, 0)),
          firstPass(opt.iRun == -1),
          pass(opt.iRun < 0) {}

    const IntInOpt& sIn;
    const float& widnom;
    const xrayc::FVector& spotsize;
    const xrayc::FVector& rotaxis;
    SampCompound* samp;
    PINT_PUTLINEFUNC PUTLINE;
    PINT_PUTWARNFUNC PUTWARN;
    IntRunState& st = intRunState();
    Models* models = intModels();
    XformSpotParam& xspot = intXSpot();
    const Orientation& ori0;  // first component of the first sample
    const bool firstPass;     // the first preliminary pass (iRun -1)
    const bool pass;          // any preliminary pass (iRun < 0)
    FrameQueue* q = nullptr;
    const xrayc::XCHdr* h = nullptr;  // the current frame's header
    int nrows = 0, ncols = 0;
    float ang[4] = {0, 0, 0, 0};  // start angles 2-theta, omega, phi, chi
    int axis = 2;
    SangAngles sangs{};  // the centre of the current frame
    const PhysChar* det = nullptr;
    float respad = 0.0f;
};

void startRun(PrimeRun& p) {
    intSetFrameSource(p.sIn.bIsVKT, p.sIn.bIsVintrel);
    p.st.bgPhaseoutDone = false;
    p.st.rotAxis.assign(p.rotaxis);
    if (p.sIn.iTrueRun == 1) ovrInit();
    ovrNewRun();
}

void setBoxFactorAndAlpha1(const PrimeRun& p) {
    intsSetBoxFactor(p.sIn.fDVolDSTL2, p.sIn.fVolScale0);
    intsSetAlpha1Dist(p.ori0.a12Ratio());
}

// The input wavelength stays in use; a mean of the doublet far from it is only reported.
void checkKAlphaBar(const PrimeRun& p) {
    const double ratio = p.ori0.a12Ratio();
    const double computed = (ratio * p.ori0.alpha1() + p.ori0.alpha2()) / (ratio + 1.0);
    if (std::fabs(p.ori0.wave() - computed) > 6e-5) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "WARNING: Computed K-alpha-bar (%f) differs from input K-alpha-bar (%f)",
                      computed, p.ori0.wave());
        putLine(p.PUTLINE, "");
        putWarn(p.PUTWARN, 2, false, line);
        putWarn(p.PUTWARN, 2, true,
                "   Input K-alpha-bar will be used, but check the input KRP/spin file!");
        putLine(p.PUTLINE, "");
    }
}

void readForceSingle(IntRunState& st) {
    int v = 0;
    if (envInt("ZENT$FORCE_SINGLE", &v)) st.forceSingleThreaded = v != 0;
}

void routeDebugStreamToListing() {
    xrayc::dbgSetOut(debugToWarning, true);
    xrayc::dbgSetDefaultSeverity(xrayc::DBG_FATAL);
}

void openPartialityPlots(const PrimeRun& p) {
    int plot = 0;
    if (xrayc::dbgGetLevel() >= 1 || envInt("ZENT$PLOT_PARTIALITY", &plot)) {
        // the plot writers write whenever the plots are on: an unopened file leaves them off
        if (!intOpenPartialityPlots())
            putWarn(p.PUTWARN, 2, true,
                    "WARNING: Cannot open the partiality plot files; no partiality plots");
    }
}

// The HKLF 5 switch, the run's tag on client messages, the twin hold buffer and the beam
// monitor's watch.
void startOutputAndBeamWatch(PrimeRun& p) {
    int v = 0;
    if (envInt("ZENT$HKLF5", &v)) p.st.hklf5BatchNumber = v != 0;
    intiSetRun(p.sIn.iRun);
    rfwbInit();
    p.st.beamMonLowWarn = false;
    p.st.lastBeamMon = INT_MIN;
}

// The wavelength-spread sums and the initial z size restart with the first pass; every pass
// restarts the z-partiality model from the larger of the current and the initial z size.
void resetPartialityModel(PrimeRun& p, double& dInitialZSize) {
    if (p.firstPass) {
        for (int i = 0; i < 3; ++i) p.st.dLambdaSum.az(i) = 0.0f;
        p.st.nDLambda = 0;
        dInitialZSize = p.spotsize.az(2);
    }
    if (p.pass) {
        const double zUse = std::max(static_cast<double>(p.spotsize.az(2)), dInitialZSize);
        p.models->zInitPartiality(zUse, 100000.0, p.widnom);
        p.models->zSmoothedMosaic(1, static_cast<float>(zUse));
    }
}

void startQueue(PrimeRun& p, const std::string& file, const std::string& dflt, double timeout) {
    intStartQueue(file, dflt, timeout, p.widnom, p.spotsize.az(2), p.sIn);
    p.q = intQueue();
    // the queue takes a frame it cannot open for the end of the data
    if (p.q->qhi() < 0) throw IntErrNoFirstFrame(__LINE__, file);
    const xrayc::XCFrame<unsigned int>* cur = p.q->pframe(0);
    if (p.q->qlo() > 0 || cur == nullptr) throw IntErrQueueBounds(__LINE__);
    p.h = &cur->header();
}

// Frame size, beam centre and shutterless skew of the coordinates, and the exposures per frame.
void setCoordinatesAndExposures(PrimeRun& p) {
    const xrayc::XCHdr& h = *p.h;
    p.nrows = h.geti(xrayc::hdrNROWS);
    p.ncols = h.geti(xrayc::hdrNCOLUMNS);
    coordSetUnwarpedBeamCenter(static_cast<float>(p.ori0.beamxu()),
                               static_cast<float>(p.ori0.beamyu()));
    coordSetFrameSize(p.nrows, p.ncols);
    ZShutterless::setTransformation(p.widnom);
    int nexp = 1;
    try {
        if (h.get(xrayc::hdrNEXP, &nexp, 1) < 1) nexp = 1;
    } catch (const xrayc::XCErr&) {
        nexp = 1;
    }
    p.st.nExp = nexp;
}

void readFrameAngles(PrimeRun& p) {
    p.h->get(xrayc::hdrANGLES, p.ang, 4);
    p.axis = std::clamp(p.h->geti(xrayc::hdrAXIS), 2, 3);
    const float* a = p.ang;
    p.sangs = SangAngles{a[0], a[1], a[2], a[3], p.axis == 3, {a[0], a[1], a[2], a[3]}};
    scanAngle(p.sangs) += p.widnom * 0.5;
}

void setDiamondAnvilCell(const PrimeRun& p) {
    const xrayc::DVector& z = p.ori0.zeros();
    const SangAngles zeros{z.az(0),
                           z.az(1),
                           z.az(2),
                           z.az(3),
                           p.axis == 3,
                           {static_cast<float>(z.az(0)), static_cast<float>(z.az(1)),
                            static_cast<float>(z.az(2)), static_cast<float>(z.az(3))}};
    DiamParam& diam = intDiamondAnvilParams();
    diam.init(p.sIn.fDiamondPhi, zeros, p.sIn.fDiamondAperture);
    if (p.sIn.fDiamondAperture > 0) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "DA-cell window normal in home position: %9.6f %9.6f %9.6f", diam.m_D.az(0),
                      diam.m_D.az(1), diam.m_D.az(2));
        putLine(p.PUTLINE, line);
    }
}

// Accurate timing from the header unless switched off; the lines say how frames are normalised.
void setTiming(const PrimeRun& p) {
    int v = 0;
    bool accurate = p.h->isAccurateTiming();
    if (envInt("ZENT$NOACCURATE_TIMING", &v)) accurate = accurate && v == 0;
    intSetAccurateTiming(accurate);
    if (accurate && !p.sIn.bBeamMon) {
        putLine(p.PUTLINE, "Accurate-timing indicator is set in the frame headers:");
        putLine(p.PUTLINE, "   Velocity normalization will be computed for each frame");
    }
    if (p.sIn.bBeamMon) {
        char line[96];
        std::snprintf(line, sizeof line, "Initial beam-monitor counts:  %g",
                      static_cast<double>(intNormTarget()));
        putLine(p.PUTLINE, line);
    }
}

// The spot profile parameters, with the nominal stretch reset in the first pass; the run's
// spot-size sums restart and every profile takes the convolver's smears.
void setSpotProfileParams(PrimeRun& p, const xrayc::FVector& avgDLambda) {
    if (p.firstPass)
        xformXYZStretch(xrayc::DVector(3, 0), CoordXYRaw(), 0.0, p.sangs, p.widnom, p.xspot,
                        avgDLambda, p.ori0, true, nullptr, nullptr);
    p.det = physCurrentDetector();
    intSetupSpotProfileParams(true, p.nrows, p.ncols, p.spotsize, p.rotaxis, p.sangs, p.sIn, *p.det,
                              p.samp, p.widnom, &p.xspot, p.PUTLINE);
    intSpotSizes().reset(p.firstPass);
    Profile::setSmear(static_cast<float>(p.xspot.m_profconv.az(2)),
                      static_cast<float>(p.xspot.m_profconv.az(1)),
                      static_cast<float>(p.xspot.m_profconv.az(0)));
}

// The nominal profile transform with the mean wavelength spread so far; after the first pass
// the nominal smears come from the region models.
void setNominalProfileTransform(PrimeRun& p, xrayc::FVector& avgDLambda) {
    IntRunState& st = p.st;
    for (int i = 0; i < 3; ++i)
        avgDLambda.az(i) = st.nDLambda >= 1 ? st.dLambdaSum.az(i) / st.nDLambda : 0.0f;
    if (!p.firstPass) {
        Profile avg;
        p.models->getAverageProfile(&avg);
        st.nominalXSmear = p.models->xsmear();
        st.nominalYSmear = p.models->ysmear();
        st.nominalZSmear = p.models->zsmear();
    }
    intComputeNominalProfileTransform(true, p.nrows, p.ncols, p.rotaxis, p.sangs, p.sIn, *p.det,
                                      p.xspot, avgDLambda, p.widnom, p.ori0,
                                      &st.nominalProfileTransforms, &st.nominalZProfileWidth);
}

// In the preliminary passes the region models, the fine-sampled profiles of every computing
// thread and both sets of fine-sampled region profiles start empty.
void resetModelsInPass(PrimeRun& p) {
    if (!p.pass) return;
    p.models->init();
    const int n = std::max(1, xrayc::thrGetComputingThreads());
    for (int i = 0; i < n; ++i) {
        SProfile* s = sprfModelAtCurrentSpotXY(i);
        s->reSize(p.xspot.m_spotsizePPD, p.xspot.m_frameToDeg);
        s->clear();
    }
    const SProfile& s0 = *sprfModelAtCurrentSpotXY(0);
    msprfWorking().reSize(s0);
    msprfModel().reSize(s0);
    msprfWorking().clear();
    msprfModel().clear();
    p.st.reduceBGSum = false;
}

// Reflections on every queued frame, then the background pixels within the resolution limit.
void predictQueuedFrames(PrimeRun& p) {
    const int ncomp = p.samp->nTotalComponents();
    for (int c = 0; c < ncomp; ++c)
        intPredictFrame(-9999, p.sIn.bAlpha12, c, p.widnom, p.sIn.fResMax, p.spotsize, p.xspot,
                        p.rotaxis, *p.samp, &p.respad);
    p.st.nBGPixelsInResolution = bgfMaskResolution(p.ori0, p.ang[0], p.respad);
}

// The running background takes the first half of its averaging length, planar or not.
void startRunningBackground(const PrimeRun& p) {
    const FrameQueue* q = p.q;
    const int len = bgfFrame()->length();
    intUpdateBG(p.q, q->qlo(), std::min(q->qlo() + len / 2, q->qhi()), p.spotsize.az(2), p.widnom,
                p.PUTWARN);
}

void resetRunCounters(IntRunState& st) {
    for (int c = 0; c < 8; ++c) st.lsSpotCounter[c] = st.perFrameLsCounter[c] = 0;
    st.sumFit = st.sumMask = 0.0f;
    st.nFit = 0;
}

// Overlaps of several components need a queue that spans twice the z spot size.
void checkQueueHalfWidth(const PrimeRun& p) {
    if (p.samp->nTotalComponents() <= 1) return;
    const int minimum = static_cast<int>(4.0f * p.spotsize.az(2) / (2.0f * std::fabs(p.widnom)));
    if (p.q->qhalf() < minimum)
        putWarn(p.PUTWARN, 2, true,
                "WARNING: Frame queue halfwidth is less than recommended minimum of " +
                    std::to_string(minimum));
}

}  // namespace

int intIntreqPrimeLoopMain(const std::string& file, const std::string& dflt, double timeout,
                           const IntInOpt& sIn, const float& widnom, const xrayc::FVector& spotsize,
                           const xrayc::FVector& rotaxis, SampCompound* samp,
                           PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    PrimeRun p(sIn, widnom, spotsize, rotaxis, samp, PUTLINE, PUTWARN);
    xrayc::FVector& avgDLambda = p.st.avgDLambda;
    startRun(p);
    setBoxFactorAndAlpha1(p);
    checkKAlphaBar(p);
    intsAccumFullScaleStats(0, nullptr);
    readForceSingle(p.st);
    routeDebugStreamToListing();
    openPartialityPlots(p);
    startOutputAndBeamWatch(p);
    resetPartialityModel(p, p.st.initialZSize);
    startQueue(p, file, dflt, timeout);
    setCoordinatesAndExposures(p);
    intMergeActiveMask(p.q, -9999);
    readFrameAngles(p);
    setDiamondAnvilCell(p);
    setTiming(p);
    setSpotProfileParams(p, avgDLambda);
    setNominalProfileTransform(p, avgDLambda);
    resetModelsInPass(p);
    predictQueuedFrames(p);
    startRunningBackground(p);
    resetRunCounters(p.st);
    checkQueueHalfWidth(p);
    intsCheckQueueSize(nullptr, PUTWARN);
    return 0;
}

int intIntreqPrimeLoop(const std::string& file, const std::string& dflt, double timeout,
                       const IntInOpt& sIn, const float& widnom, const xrayc::FVector& spotsize,
                       const xrayc::FVector& rotaxis, SampCompound* samp, std::string* errstr,
                       PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    return intGuardStep(
        [&] {
            return intIntreqPrimeLoopMain(file, dflt, timeout, sIn, widnom, spotsize, rotaxis, samp,
                                          PUTLINE, PUTWARN);
        },
        errstr, 1000);
}
