// The prime step: everything a run needs before its first frame step.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "console/list_lib.h"
#include "engine/int_guard.h"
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

namespace {

const char* const Facility = "INT";
constexpr int Ifacility = 1109;

class IntErr : public xrayc::XCErr {
  public:
    IntErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(Ifacility, ier, msg, Facility, line, 2) {}
};

class IntErrQueueBounds : public IntErr {
  public:
    explicit IntErrQueueBounds(int line) : IntErr(5, line, "Frame number out of queue bounds") {}
};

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

double& scanAngle(SangAngles& s) {
    return s.m_bphiscan ? s.m_phi : s.m_omega;
}

}  // namespace

int intIntreqPrimeLoopMain(const std::string& file, const std::string& dflt, double timeout,
                           const IntInOpt& sIn, const float& widnom, const xrayc::FVector& spotsize,
                           const xrayc::FVector& rotaxis, SampCompound* samp,
                           PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    static xrayc::FVector avgDLambda(3, 0, 0.0f, 0.0f, 0.0f);
    static double dInitialZSize = 0.0;
    IntRunState& st = intRunState();
    const bool firstPass = sIn.iRun == -1;
    const bool pass = sIn.iRun < 0;

    intSetFrameSource(sIn.bIsVKT, sIn.bIsVintrel);
    st.bgPhaseoutDone = false;
    st.rotAxis.assign(rotaxis);

    if (sIn.iTrueRun == 1) ovrInit();
    ovrNewRun();

    const Orientation& ori0 = samp->sc_ori(0, 0);
    intsSetBoxFactor(sIn.fDVolDSTL2, sIn.fVolScale0);
    intsSetAlpha1Dist(ori0.a12Ratio());

    const double ratio = ori0.a12Ratio();
    const double computed = (ratio * ori0.alpha1() + ori0.alpha2()) / (ratio + 1.0);
    if (std::fabs(ori0.wave() - computed) > 6e-5) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "WARNING: Computed K-alpha-bar (%f) differs from input K-alpha-bar (%f)",
                      computed, ori0.wave());
        putLine(PUTLINE, "");
        putWarn(PUTWARN, 2, false, line);
        putWarn(PUTWARN, 2, true,
                "   Input K-alpha-bar will be used, but check the input KRP/spin file!");
        putLine(PUTLINE, "");
    }

    intsAccumFullScaleStats(0, nullptr);

    int v = 0;
    if (envInt("ZENT$FORCE_SINGLE", &v)) st.forceSingleThreaded = v != 0;

    xrayc::dbgSetOut(debugToWarning, true);
    xrayc::dbgSetDefaultSeverity(xrayc::DBG_FATAL);

    int plot = 0;
    if (xrayc::dbgGetLevel() >= 1 || envInt("ZENT$PLOT_PARTIALITY", &plot)) {
        // the plot writers write whenever the plots are on: an unopened file leaves them off
        if (!intOpenPartialityPlots())
            putWarn(PUTWARN, 2, true,
                    "WARNING: Cannot open the partiality plot files; no partiality plots");
    }

    if (envInt("ZENT$HKLF5", &v)) st.hklf5BatchNumber = v != 0;
    intiSetRun(sIn.iRun);
    rfwbInit();
    st.beamMonLowWarn = false;
    st.lastBeamMon = INT_MIN;

    if (firstPass) {
        for (int i = 0; i < 3; ++i) st.dLambdaSum.az(i) = 0.0f;
        st.nDLambda = 0;
        dInitialZSize = spotsize.az(2);
    }
    Models* models = intModels();
    if (pass) {
        const double zUse = std::max(static_cast<double>(spotsize.az(2)), dInitialZSize);
        models->zInitPartiality(zUse, 100000.0, widnom);
        models->zSmoothedMosaic(1, static_cast<float>(zUse));
    }

    intStartQueue(file, dflt, timeout, widnom, spotsize.az(2), sIn);
    FrameQueue* q = intQueue();
    xrayc::XCFrame<unsigned int>* cur = q->pframe(0);
    if (q->qlo() > 0 || q->qhi() < 0 || cur == nullptr) throw IntErrQueueBounds(__LINE__);
    const xrayc::XCHdr& h = cur->header();

    const int nrows = h.geti(xrayc::hdrNROWS);
    const int ncols = h.geti(xrayc::hdrNCOLUMNS);
    coordSetUnwarpedBeamCenter(static_cast<float>(ori0.beamxu()),
                               static_cast<float>(ori0.beamyu()));
    coordSetFrameSize(nrows, ncols);
    ZShutterless::setTransformation(widnom);
    int nexp = 1;
    try {
        if (h.get(xrayc::hdrNEXP, &nexp, 1) < 1) nexp = 1;
    } catch (const xrayc::XCErr&) {
        nexp = 1;
    }
    st.nExp = nexp;

    intMergeActiveMask(q, -9999);

    float ang[4] = {0, 0, 0, 0};
    h.get(xrayc::hdrANGLES, ang, 4);
    const int axis = std::clamp(h.geti(xrayc::hdrAXIS), 2, 3);
    SangAngles sangs{ang[0], ang[1], ang[2], ang[3], axis == 3, {ang[0], ang[1], ang[2], ang[3]}};
    scanAngle(sangs) += widnom * 0.5;

    const xrayc::DVector& z = ori0.zeros();
    const SangAngles zeros{z.az(0),
                           z.az(1),
                           z.az(2),
                           z.az(3),
                           axis == 3,
                           {static_cast<float>(z.az(0)), static_cast<float>(z.az(1)),
                            static_cast<float>(z.az(2)), static_cast<float>(z.az(3))}};
    DiamParam& diam = intDiamondAnvilParams();
    diam.init(sIn.fDiamondPhi, zeros, sIn.fDiamondAperture);
    if (sIn.fDiamondAperture > 0) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "DA-cell window normal in home position: %9.6f %9.6f %9.6f", diam.m_D.az(0),
                      diam.m_D.az(1), diam.m_D.az(2));
        putLine(PUTLINE, line);
    }

    bool accurate = h.isAccurateTiming();
    if (envInt("ZENT$NOACCURATE_TIMING", &v)) accurate = accurate && v == 0;
    intSetAccurateTiming(accurate);
    if (accurate && !sIn.bBeamMon) {
        putLine(PUTLINE, "Accurate-timing indicator is set in the frame headers:");
        putLine(PUTLINE, "   Velocity normalization will be computed for each frame");
    }
    if (sIn.bBeamMon) {
        char line[96];
        std::snprintf(line, sizeof line, "Initial beam-monitor counts:  %g",
                      static_cast<double>(intNormTarget()));
        putLine(PUTLINE, line);
    }

    XformSpotParam& xspot = intXSpot();
    if (firstPass)
        xformXYZStretch(xrayc::DVector(3, 0), CoordXYRaw(), 0.0, sangs, widnom, xspot, avgDLambda,
                        ori0, true, nullptr, nullptr);

    const PhysChar& det = *physCurrentDetector();
    intSetupSpotProfileParams(true, nrows, ncols, spotsize, rotaxis, sangs, sIn, det, samp, widnom,
                              &xspot, PUTLINE);

    intSpotSizes().reset(firstPass);
    Profile::setSmear(static_cast<float>(xspot.m_profconv.az(2)),
                      static_cast<float>(xspot.m_profconv.az(1)),
                      static_cast<float>(xspot.m_profconv.az(0)));

    for (int i = 0; i < 3; ++i)
        avgDLambda.az(i) = st.nDLambda >= 1 ? st.dLambdaSum.az(i) / st.nDLambda : 0.0f;

    if (!firstPass) {
        Profile avg;
        models->getAverageProfile(&avg);
        st.nominalXSmear = models->xsmear();
        st.nominalYSmear = models->ysmear();
        st.nominalZSmear = models->zsmear();
    }

    intComputeNominalProfileTransform(true, nrows, ncols, rotaxis, sangs, sIn, det, xspot,
                                      avgDLambda, widnom, ori0, &st.nominalProfileTransforms,
                                      &st.nominalZProfileWidth);

    if (pass) {
        models->init();
        const int n = std::max(1, xrayc::thrGetComputingThreads());
        for (int i = 0; i < n; ++i) {
            SProfile* s = sprfModelAtCurrentSpotXY(i);
            s->reSize(xspot.m_spotsizePPD, xspot.m_frameToDeg);
            s->clear();
        }
        const SProfile& s0 = *sprfModelAtCurrentSpotXY(0);
        msprfWorking().reSize(s0);
        msprfModel().reSize(s0);
        msprfWorking().clear();
        msprfModel().clear();
        st.reduceBGSum = false;
    }

    float respad = 0.0f;
    const int ncomp = samp->nTotalComponents();
    for (int c = 0; c < ncomp; ++c)
        intPredictFrame(-9999, sIn.bAlpha12, c, widnom, sIn.fResMax, spotsize, xspot, rotaxis,
                        *samp, &respad);

    st.nBGPixelsInResolution = bgfMaskResolution(ori0, ang[0], respad);

    const int len = bgfFrame()->length();
    intUpdateBG(q, q->qlo(), std::min(q->qlo() + len / 2, q->qhi()), spotsize.az(2), widnom,
                PUTWARN);

    for (int c = 0; c < 8; ++c) st.lsSpotCounter[c] = st.perFrameLsCounter[c] = 0;
    st.sumFit = st.sumMask = 0.0f;
    st.nFit = 0;

    if (ncomp > 1) {
        const int minimum = static_cast<int>(4.0f * spotsize.az(2) / (2.0f * std::fabs(widnom)));
        if (q->qhalf() < minimum)
            putWarn(PUTWARN, 2, true,
                    "WARNING: Frame queue halfwidth is less than recommended minimum of " +
                        std::to_string(minimum));
    }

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
