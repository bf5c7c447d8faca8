// The spot-shape passes before a run (sha_req). The module's state is the one ShaState below,
// written only here: the steps the passes run (shaSetSteps) and the tables the passes keep for
// the process.
#include "commands/sha_req.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <utility>

#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "link/inti_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/frn_lib.h"
#include "xrayc/tim_lib.h"

namespace {

const char* const Facility = "SHA";
const int FacilityNumber = 2028;
const int DbgLevel = 10;

class ShaErr : public xrayc::XCErr {
  public:
    ShaErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class ShaErrTooFewRefls : public ShaErr {
  public:
    explicit ShaErrTooFewRefls(int line)
        : ShaErr(1, line,
                 "Too few spots fit within the frame queue; please retry with larger queue or "
                 "smaller spot Z.") {}
};

class ShaErrWidth : public ShaErr {
  public:
    ShaErrWidth(int line, const std::string& s)
        : ShaErr(2, line, "Frame width must be at least 0.0005 degrees: " + s) {}
};

// Below this fraction of updated background pixels the background lags behind the frames.
const double LowBgUpdate = 0.25;

const double MinFrameWidth = 0.0005;  // degrees
const int MaxPasses = 10;
const int MaxOrientationPasses = 7;
const int MaxFrameScale = 4;
const int QueueSize = 512;
const int MinQueueSize = 64;
const int MinLsQueue = 200;  // a pass wants more frames while the queue holds fewer
const int PerFrameRows = 18;
const int PerFrameCols = 9;
const int RowSpots = 0;
const int RowQueueUse = 12;

struct ShaState {
    ShaSteps steps = shaEngineSteps();
    // tables kept for the process
    xrayc::XCMatrix<float> perFrame{PerFrameRows, PerFrameCols, 0, 0};
    xrayc::FVector oldSize{3, 0};
    xrayc::DVector xyzAvg{3, 0};
};

ShaState s_sha;

// ---- listing helpers

std::string dateTime() {
    std::string s;
    return xrayc::timGetAsAscii(true, true, &s);
}

template <class V>
std::string three(const V& v) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(3);
    for (int i = 0; i < 3; ++i) s << std::setw(8) << static_cast<double>(v.az(i));
    return s.str();
}

std::string fixed83(double v) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(3) << std::setw(8) << v;
    return s.str();
}

std::string widthText(double w) {
    std::ostringstream s;
    s << w;
    return s.str();
}

// Nearest integer, halves to even (the default rounding mode).
int nearestEven(double v) {
    return static_cast<int>(std::nearbyint(v));
}

// Every how many least-squares candidates one enters the queue: 1 up to about 102 a frame,
// then enough to keep some 20 a frame.
int decimation(int nLSUndecimated, int nFramesHarvested) {
    if (nFramesHarvested < 2) return 1;
    const int perFrame = (nLSUndecimated + (nFramesHarvested + 1) / 2) / nFramesHarvested;
    return perFrame >= 102.4 ? (10 * perFrame + 511) / 512 : 1;
}

void printSetup(const xrayc::FVector& spotsize, const double& ortupdscale, const IntInOpt& sIn,
                int nlsrefine, const double& widnom, PINT_PUTLINEFUNC PUTLINE) {
    std::ostringstream s;
    auto put = [&](const std::string& label) {
        PUTLINE(label + s.str());
        s.str("");
    };
    put("Input X,Y,Z spot size (deg): " + three(spotsize));
    s << std::fixed << std::setprecision(5) << std::setw(12) << ortupdscale;
    put("Scale for orientation update length:       ");
    s << std::setw(8) << sIn.iOrtUpdLen;
    put("#Frames running average for orientation update:");
    s << std::setw(8) << nlsrefine;
    put("Frames between full refinements of orientation:");
    s << std::setw(8) << (1 << bgfFrame()->log2Length());
    put("Frames in BG running avg (correlation length): ");
    put("Nominal frame width in degrees:                " + fixed83(widnom));
}

}  // namespace

ShaSteps shaEngineSteps() {
    return ShaSteps{intIntreqPrimeLoop, intIntreqLoop, intsPrintFrameStats,
                    intPrintProfiles,   zentaLS,       intNewSpotSize};
}

void shaSetSteps(const ShaSteps& s) {
    s_sha.steps = s;
}

ShaSteps shaCurrentSteps() {
    return s_sha.steps;
}

void intreqPerFrameExtension(const std::string& sName, std::string* sLabel) {
    std::string ext;
    xrayc::fnmMask(sName, ".A", &ext);
    *sLabel = std::move(ext);
    if (!xrayc::frnHasQFRMExtension(sName)) return;
    std::string nm;
    xrayc::fnmMask(sName, "A", &nm);
    const size_t u = nm.rfind('_');
    if (u != std::string::npos && u != 0) *sLabel = nm.substr(u);
}

void shaWriteHeader(const IntInOpt& sIn, const double& fracbgupd, bool bUseDynamic,
                    PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    std::ostringstream s;
    if (sIn.bBgPlanar)
        s << "No BG pixels updated (best-plane BG selected)";
    else
        s << "Background pixels updated = " << std::fixed << std::setprecision(2)
          << fracbgupd * 100.0 << "%";
    const int port = intiGetPortNumber();
    if (port != -1)
        s << std::setw(12) << " "
          << "Port, connections: " << port << ", " << intiGetNumConnections();
    PUTLINE(s.str());
    if (fracbgupd < LowBgUpdate && !bUseDynamic && !sIn.bBgPlanar) {
        PUTLINE("'          ^");
        PUTWARN(2, true, "WARNING: above number is low. Smaller integration volumes might help.");
        PUTLINE("");
    }
}

namespace {

// What the steps of one call share: its arguments, the tables kept for the process and the
// working values of the passes.
struct ShaRun {
    // the call's arguments
    const std::string& file;
    const std::string& dflt;
    const int nrows, ncols;
    const double timeout;
    const bool bUseDynamic, bFixedSpotSize;
    const IntRfOpt& sRef;
    const IntLsOpt& sLS;
    const double widnom, ortupdscale, vnorm;
    const xrayc::FVector& rotaxis;
    const int nlsrefine;
    SampCompound* const samp;
    IntInOpt* const sIn;
    xrayc::FVector* const spotsize;
    int* const ls_mod;
    double* const avMissingV;
    double* const excessiveMissingI;
    xrayc::DVector* const hklOverlap;
    std::string* const errstr;
    const PINT_PUTSTRFUNC PUTSTR;
    const PINT_PUTLINEFUNC PUTLINE;
    const PINT_PUTWARNFUNC PUTWARN;

    // the width and the intensity normalisation as the steps take them
    const double absWidth = std::fabs(widnom);
    const float fWidth = static_cast<float>(widnom);
    const float fAbsWidth = static_cast<float>(absWidth);
    const float fVNorm = static_cast<float>(vnorm);

    const ShaSteps st = s_sha.steps;
    xrayc::XCMatrix<float>& perFrame = s_sha.perFrame;
    xrayc::FVector& oldSize = s_sha.oldSize;
    xrayc::DVector& xyzAvg = s_sha.xyzAvg;

    // the call
    const bool bDoingLS = nlsrefine != 0;
    int nBetweenHeaders = 0, nshapeframes = 0;
    int ipass = 1, nSpotRefinementPasses = 0, nFrameScale = 1;
    bool bTooMuchOverlap = false;
    double gof = 1e30, goflast = 1e30;

    // the pass
    std::string curfrm{};
    int ibest_queuesize = QueueSize;
    int iframe = 0, nFramesHarvested = 0, nSpotsHarvested = 0, nLSUndecimated = 0, navqusage = 0;
    double avqusage = 0.0;
    int n_ls_queue[SAMP_MAXSAMPCOMP] = {};
    float fracbgupd = 0.0f, fitscale = 1.0f;
    bool bToppedReconst = false;
};

// Where a pass leaves the call when it asks for no other pass.
enum class AfterPass { NextPass, Converged, FinalCheck };

void setUp(ShaRun& s) {
    s.oldSize.assign(*s.spotsize);
    s.errstr->clear();
    *s.ls_mod = 1;
    const int nComp = s.samp->nTotalComponents();
    s.nBetweenHeaders = nComp >= 2 ? 24 / (nComp + 2) : 20;
    const int f =
        std::max(static_cast<int>(std::fabs(s.spotsize->az(2) * 6.0 / s.widnom) + 1.0), 6);
    s.sIn->iOrtUpdLen = nearestEven(f * s.ortupdscale);
    s.nshapeframes = std::clamp(nearestEven(5.0 / s.absWidth), 20, 50);

    s.PUTLINE("");
    s.PUTLINE((s.bDoingLS ? "Initial orientation and spot-shape refinement ============== "
                          : "Initial spot shapes (orientation refinement suppressed) ==== ") +
              dateTime());
    printSetup(*s.spotsize, s.ortupdscale, *s.sIn, s.nlsrefine, s.widnom, s.PUTLINE);
    zentaLSInit(s.fAbsWidth, s.nrows, s.ncols);
}

// The pass's heading, a fresh queue and the prime step at the run's first frame; the prime
// step's result, 0 or the code of its error.
int startPass(ShaRun& s) {
    s.goflast = s.gof;
    if (s.ipass > 1 && s.bDoingLS) {
        s.PUTLINE("");
        s.PUTLINE("Repeat orientation and spot-shape refinement ============= " + dateTime());
        s.PUTLINE("");
        s.PUTLINE("Current XYZ spot size:         " + three(*s.spotsize));
    }
    s.curfrm = s.file;
    zentaLSQueueInit(QueueSize);
    s.ibest_queuesize = QueueSize;
    s.sIn->iRun = -s.ipass;
    s.sIn->bTooMuchOverlap = s.bTooMuchOverlap;
    const int r = s.st.prime(s.curfrm, s.dflt, s.timeout, *s.sIn, s.fWidth, *s.spotsize, s.rotaxis,
                             s.samp, s.errstr, s.PUTLINE, s.PUTWARN);
    if (r != 0) return r;
    s.nFramesHarvested = s.nSpotsHarvested = s.nLSUndecimated = s.navqusage = 0;
    s.avqusage = 0.0;
    std::fill(std::begin(s.n_ls_queue), std::end(s.n_ls_queue), 0);
    s.fracbgupd = 0.0f;
    s.fitscale = 1.0f;
    s.bToppedReconst = false;
    return 0;
}

int frameStep(ShaRun& s) {
    s.sIn->bForceLsInit = s.iframe != 0;
    s.sIn->iLsMod = *s.ls_mod;
    return s.st.frame("", "", s.iframe, *s.sIn, s.sRef, s.sLS, s.fWidth, *s.spotsize, s.rotaxis,
                      s.fVNorm, s.samp, &s.perFrame, s.n_ls_queue, &s.fracbgupd, &s.fitscale,
                      s.avMissingV, s.excessiveMissingI, s.hklOverlap, &s.bToppedReconst, s.errstr,
                      s.PUTLINE, s.PUTWARN);
}

// The background line every so many frames, the frame's row of the frame table, and the name of
// the next frame for the next row's label.
void printFrameRow(ShaRun& s) {
    const bool bHeader = s.iframe % s.nBetweenHeaders == 0;
    if (bHeader) shaWriteHeader(*s.sIn, s.fracbgupd, s.bUseDynamic, s.PUTLINE, s.PUTWARN);
    std::string label;
    intreqPerFrameExtension(s.curfrm, &label);
    s.st.printFrameStats(*s.samp, s.perFrame, s.iframe, label, bHeader, s.PUTLINE);
    std::string next;
    if (xrayc::frnNextName(s.curfrm, &next, false) == 0) s.curfrm = next;
}

// The frame's spots, queue use and least-squares candidates counted, and the decimation that
// follows from them.
void countFrame(ShaRun& s) {
    ++s.navqusage;
    s.avqusage += s.perFrame(RowQueueUse, 0);
    if (s.perFrame(RowSpots, 0) >= 0.5f) {
        ++s.nFramesHarvested;
        s.nSpotsHarvested += nearestEven(s.perFrame(RowSpots, 0));
    }
    s.nLSUndecimated += s.n_ls_queue[0];
    *s.ls_mod = decimation(s.nLSUndecimated, s.nFramesHarvested);
    s.sIn->iLsMod = *s.ls_mod;
}

// Frames harvested enough for the pass: more while the least-squares queue is short.
bool enoughFrames(const ShaRun& s) {
    int nshframes = s.nshapeframes;
    if (s.bDoingLS && zentaLSGetQueueSize(0) < MinLsQueue)
        nshframes =
            std::max({s.nshapeframes, s.nlsrefine, static_cast<int>(10.0 / s.absWidth + 0.5)});
    return nshframes * s.nFrameScale <= s.nFramesHarvested;
}

// The frames of one pass; the code of a frame step that failed on the first frame, or on a
// later one for any reason but the end of the data, else 0. A frame that is there but damaged
// or not of the run is the run's error, whichever pass meets it.
int frameLoop(ShaRun& s) {
    for (s.iframe = 0; s.iframe < s.sIn->nFrames; ++s.iframe) {
        const int r = frameStep(s);
        if (r != 0) {
            if (s.iframe == 0 || !intIsEndOfData(r)) return r;
            if (s.nFrameScale == 1) {
                s.PUTLINE("");
                s.PUTWARN(2, true,
                          "WARNING: Short frame series. Spot shapes may be poorly determined.");
                s.PUTLINE("");
            }
            return 0;
        }
        printFrameRow(s);
        countFrame(s);
        if (enoughFrames(s)) return 0;
    }
    return 0;
}

void printModelProfiles(const ShaRun& s) {
    s.st.printProfiles(-s.ipass, (s.sIn->iVerbosity & 15) < 2, s.sIn->bSkewness, s.PUTLINE);
}

// The least squares over the pass's queue; then the goodness of fit and the positional errors
// are taken, the refinement restarted, and the queue sized for the refinements that follow.
// Raises ShaErrTooFewRefls when the queue was full and the pass counted no spot at all.
void refineOrientation(ShaRun& s) {
    int ls_code = 0;
    const float pixpercm = xrayc::frmGetPixelsPerCm();
    const float rlverr = 0.0f;
    s.st.ls(DURING_INTEGRATION, false, s.samp, s.samp, pixpercm, rlverr, s.sIn->iVerbosity, 0,
            &ls_code, s.PUTSTR, s.PUTLINE, s.PUTWARN);
    if (ls_code == 3) {
        if (s.avqusage / std::max(s.navqusage, 1) > 90.0) {
            if (s.nSpotsHarvested <= 0) throw ShaErrTooFewRefls(__LINE__);
            s.PUTWARN(2, true,
                      "Very few spots fit within the frame queue; larger queue or smaller "
                      "spot Z might help.");
        }
        if (s.nFrameScale < MaxFrameScale) ++s.nFrameScale;
    }
    const ZentaLSUserStuff& u = zentaUserStuff();
    s.gof = u.m_gof;
    const int npts = u.m_npts;
    for (int i = 0; i < 3; ++i) s.xyzAvg.az(i) = u.m_avg.az(i);
    zentaLSInit(s.fAbsWidth, s.nrows, s.ncols);

    if (s.nlsrefine > 0) {
        const int nref_per_ls =
            nearestEven(static_cast<double>(s.nlsrefine) * npts / (s.iframe + 1));
        if (3 * nref_per_ls <= QueueSize - 1)
            s.ibest_queuesize = std::max(nref_per_ls, MinQueueSize);
    }
    zentaLSQueueInit(s.ibest_queuesize);
}

// With orientation refinement on: the refinement, and whether the orientation asks for another
// pass (always after pass 1, which also lets the engine update its own spot-size estimate).
bool orientationStep(ShaRun& s) {
    if (!s.bDoingLS) return false;
    refineOrientation(s);
    if (s.ipass == 1) {
        // the engine keeps its own estimate; this call's spot size stays
        xrayc::DVector estimate(3, 0);
        s.st.newSpotSize(-1, s.sIn->bWide, true, s.bTooMuchOverlap, s.fracbgupd, &estimate);
        s.bTooMuchOverlap = *s.avMissingV > 0.2;
        s.PUTLINE("Average missing volume:      " + fixed83(*s.avMissingV));
        return true;
    }
    if (s.ipass > MaxOrientationPasses) return false;
    const bool bStillImproving = s.ipass == 2 && s.gof >= 4.0 && s.gof <= s.goflast - 0.1;
    if (std::fabs(s.xyzAvg.az(0)) >= 0.25 || std::fabs(s.xyzAvg.az(1)) >= 0.25 ||
        std::fabs(s.xyzAvg.az(2)) >= 0.2 || s.gof >= 10.0 || bStillImproving) {
        s.PUTWARN(3, false, "Orientation errors are still significant");
        s.PUTWARN(3, true, "Performing another orientation refinement...");
        return true;
    }
    return false;
}

// A new spot size from the model profiles, unless it is fixed; converged when no axis moved by
// more than 5%.
AfterPass spotSizeStep(ShaRun& s) {
    if (s.bFixedSpotSize) return s.ipass >= 3 ? AfterPass::Converged : AfterPass::NextPass;
    xrayc::FVector& spotsize = *s.spotsize;
    s.oldSize.assign(spotsize);
    xrayc::DVector size(3, 0);
    s.st.newSpotSize(s.ipass, s.sIn->bWide, true, s.bTooMuchOverlap, s.fracbgupd, &size);
    for (int i = 0; i < 3; ++i) spotsize.az(i) = static_cast<float>(size.az(i));
    s.PUTLINE("");
    s.PUTLINE("Old XYZ spot size:           " + three(s.oldSize));
    s.PUTLINE("New XYZ spot size:           " + three(spotsize));
    s.PUTLINE("Average missing volume:      " + fixed83(*s.avMissingV));
    s.PUTLINE("% with too much missing I:   " + fixed83(100.0 * *s.excessiveMissingI));
    s.PUTLINE("Fractional overlap in H,K,L: " + three(*s.hklOverlap));
    bool bConverged = true;
    for (int i = 0; i < 3; ++i) {
        const double now = spotsize.az(i);
        if (std::fabs(now - s.oldSize.az(i)) > 0.05 * now) bConverged = false;
    }
    if (bConverged) return AfterPass::Converged;
    if (++s.nSpotRefinementPasses > 2) return AfterPass::FinalCheck;
    s.PUTLINE("");
    s.PUTWARN(3, true,
              "End of pass " + std::to_string(s.ipass) + ".  Repeating shape determination...");
    return AfterPass::NextPass;
}

// A spot size still far from the one before it is reported for a restart.
void finalCheck(const ShaRun& s) {
    bool bFar = false;
    for (int i = 0; i < 3; ++i) {
        const double now = s.spotsize->az(i);
        if (std::fabs(now - s.oldSize.az(i)) > 0.2 * now) bFar = true;
    }
    if (bFar) {
        s.PUTWARN(2, false, "WARNING: Spot refinement did not fully converge.");
        s.PUTWARN(2, false,
                  "For best results you can try re-starting with the last determined XYZ values: ");
        s.PUTWARN(2, true, three(*s.spotsize));
    }
}

}  // namespace

int sha_req(const std::string& file, const std::string& dflt, int nrows, int ncols, double timeout,
            bool bUseDynamic, bool bFixedSpotSize, const IntRfOpt& sRef, const IntLsOpt& sLS,
            const double& widnom, const double& ortupdscale, const double& vnorm,
            const xrayc::FVector& rotaxis, int nlsrefine, SampCompound* samp, IntInOpt* sIn,
            xrayc::FVector* spotsize, int* ls_mod, double* avMissingV, double* excessiveMissingI,
            xrayc::DVector* hklOverlap, std::string* errstr, PINT_PUTSTRFUNC PUTSTR,
            PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    // every count below divides by the width; NaN fails here too
    if (!(std::fabs(widnom) >= MinFrameWidth)) throw ShaErrWidth(__LINE__, widthText(widnom));
    ShaRun s{file,   dflt,   nrows,    ncols,       timeout,    bUseDynamic,       bFixedSpotSize,
             sRef,   sLS,    widnom,   ortupdscale, vnorm,      rotaxis,           nlsrefine,
             samp,   sIn,    spotsize, ls_mod,      avMissingV, excessiveMissingI, hklOverlap,
             errstr, PUTSTR, PUTLINE,  PUTWARN};
    setUp(s);
    for (;;) {
        if (const int r = startPass(s); r != 0) return r;
        const int r = frameLoop(s);
        if (r != 0) return r;
        printModelProfiles(s);
        const AfterPass next = orientationStep(s) ? AfterPass::NextPass : spotSizeStep(s);
        if (next == AfterPass::Converged) return 0;
        if (next == AfterPass::FinalCheck || ++s.ipass > MaxPasses) break;
    }
    finalCheck(s);
    return 0;
}
