#include "commands/sha_req.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "commands/int_req.h"
#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "link/inti_lib.h"
#include "xrayc/err_lib.h"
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

ShaSteps& steps() {
    static ShaSteps s = shaEngineSteps();
    return s;
}

// ---- tables kept for the process

xrayc::XCMatrix<float>& perFrameTable() {
    static xrayc::XCMatrix<float> m(PerFrameRows, PerFrameCols, 0, 0);
    return m;
}
xrayc::FVector& oldSizeTable() {
    static xrayc::FVector v(3, 0);
    return v;
}
xrayc::DVector& xyzAvgTable() {
    static xrayc::DVector v(3, 0);
    return v;
}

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
    steps() = s;
}

ShaSteps shaCurrentSteps() {
    return steps();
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

int sha_req(const std::string& file, const std::string& dflt, int nrows, int ncols, double timeout,
            bool bUseDynamic, bool bFixedSpotSize, const IntRfOpt& sRef, const IntLsOpt& sLS,
            const double& widnom, const double& ortupdscale, const double& vnorm,
            const xrayc::FVector& rotaxis, int nlsrefine, SampCompound* samp, IntInOpt* sIn,
            xrayc::FVector* spotsize, int* ls_mod, double* avMissingV, double* excessiveMissingI,
            xrayc::DVector* hklOverlap, std::string* errstr, PINT_PUTSTRFUNC PUTSTR,
            PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    // every count below divides by the width; NaN fails here too
    const double absWidth = std::fabs(widnom);
    if (!(absWidth >= MinFrameWidth)) throw ShaErrWidth(__LINE__, widthText(widnom));
    const ShaSteps st = steps();
    xrayc::XCMatrix<float>& perFrame = perFrameTable();
    xrayc::FVector& oldSize = oldSizeTable();
    xrayc::DVector& xyzAvg = xyzAvgTable();
    oldSize.assign(*spotsize);

    // set-up
    errstr->clear();
    *ls_mod = 1;
    const int nComp = samp->nTotalComponents();
    const int nBetweenHeaders = nComp >= 2 ? 24 / (nComp + 2) : 20;
    const int f = std::max(static_cast<int>(std::fabs(spotsize->az(2) * 6.0 / widnom) + 1.0), 6);
    sIn->iOrtUpdLen = nearestEven(f * ortupdscale);
    const int nshapeframes = std::clamp(nearestEven(5.0 / absWidth), 20, 50);
    const bool bDoingLS = nlsrefine != 0;
    const float fWidth = static_cast<float>(widnom);
    const float fAbsWidth = static_cast<float>(absWidth);
    const float fVNorm = static_cast<float>(vnorm);

    PUTLINE("");
    PUTLINE((bDoingLS ? "Initial orientation and spot-shape refinement ============== "
                      : "Initial spot shapes (orientation refinement suppressed) ==== ") +
            dateTime());
    printSetup(*spotsize, ortupdscale, *sIn, nlsrefine, widnom, PUTLINE);
    zentaLSInit(fAbsWidth, nrows, ncols);

    int ipass = 1;
    bool bTooMuchOverlap = false;
    int nSpotRefinementPasses = 0;
    double gof = 1e30;
    int nFrameScale = 1;
    for (;;) {
        const double goflast = gof;
        if (ipass > 1 && bDoingLS) {
            PUTLINE("");
            PUTLINE("Repeat orientation and spot-shape refinement ============= " + dateTime());
            PUTLINE("");
            PUTLINE("Current XYZ spot size:         " + three(*spotsize));
        }
        std::string curfrm = file;
        zentaLSQueueInit(QueueSize);
        int ibest_queuesize = QueueSize;
        sIn->iRun = -ipass;
        sIn->bTooMuchOverlap = bTooMuchOverlap;
        st.prime(curfrm, dflt, timeout, *sIn, fWidth, *spotsize, rotaxis, samp, errstr, PUTLINE,
                 PUTWARN);

        int nFramesHarvested = 0, nSpotsHarvested = 0, nLSUndecimated = 0, navqusage = 0;
        double avqusage = 0.0;
        int n_ls_queue[SAMP_MAXSAMPCOMP] = {};
        float fracbgupd = 0.0f, fitscale = 1.0f;
        bool bToppedReconst = false;
        int iframe = 0;
        for (; iframe < sIn->nFrames; ++iframe) {
            sIn->bForceLsInit = iframe != 0;
            sIn->iLsMod = *ls_mod;
            const int r =
                st.frame("", "", iframe, *sIn, sRef, sLS, fWidth, *spotsize, rotaxis, fVNorm, samp,
                         &perFrame, n_ls_queue, &fracbgupd, &fitscale, avMissingV,
                         excessiveMissingI, hklOverlap, &bToppedReconst, errstr, PUTLINE, PUTWARN);
            if (r != 0) {
                if (iframe == 0) return r;
                if (nFrameScale == 1) {
                    PUTLINE("");
                    PUTWARN(2, true,
                            "WARNING: Short frame series. Spot shapes may be poorly determined.");
                    PUTLINE("");
                }
                break;
            }
            const bool bHeader = iframe % nBetweenHeaders == 0;
            if (bHeader) shaWriteHeader(*sIn, fracbgupd, bUseDynamic, PUTLINE, PUTWARN);
            std::string label;
            intreqPerFrameExtension(curfrm, &label);
            st.printFrameStats(*samp, perFrame, iframe, label, bHeader, PUTLINE);
            std::string next;
            if (xrayc::frnNextName(curfrm, &next, false) == 0) curfrm = next;

            ++navqusage;
            avqusage += perFrame(RowQueueUse, 0);
            if (perFrame(RowSpots, 0) >= 0.5f) {
                ++nFramesHarvested;
                nSpotsHarvested += nearestEven(perFrame(RowSpots, 0));
            }
            nLSUndecimated += n_ls_queue[0];
            *ls_mod = decimation(nLSUndecimated, nFramesHarvested);
            sIn->iLsMod = *ls_mod;

            int nshframes = nshapeframes;
            if (bDoingLS && zentaLSGetQueueSize(0) < MinLsQueue)
                nshframes =
                    std::max({nshapeframes, nlsrefine, static_cast<int>(10.0 / absWidth + 0.5)});
            if (nshframes * nFrameScale <= nFramesHarvested) break;
        }

        st.printProfiles(-ipass, (sIn->iVerbosity & 15) < 2, sIn->bSkewness, PUTLINE);

        bool bAnotherPass = false;
        if (bDoingLS) {
            int ls_code = 0;
            const float pixpercm = xrayc::frmGetPixelsPerCm();
            const float rlverr = 0.0f;
            st.ls(DURING_INTEGRATION, false, samp, samp, pixpercm, rlverr, sIn->iVerbosity, 0,
                  &ls_code, PUTSTR, PUTLINE, PUTWARN);
            if (ls_code == 3) {
                if (avqusage / std::max(navqusage, 1) > 90.0) {
                    if (nSpotsHarvested <= 0) throw ShaErrTooFewRefls(__LINE__);
                    PUTWARN(2, true,
                            "Very few spots fit within the frame queue; larger queue or smaller "
                            "spot Z might help.");
                }
                if (nFrameScale < MaxFrameScale) ++nFrameScale;
            }
            const ZentaLSUserStuff& u = zentaUserStuff();
            gof = u.m_gof;
            const int npts = u.m_npts;
            for (int i = 0; i < 3; ++i) xyzAvg.az(i) = u.m_avg.az(i);
            zentaLSInit(fAbsWidth, nrows, ncols);

            if (nlsrefine > 0) {
                const int nref_per_ls =
                    nearestEven(static_cast<double>(nlsrefine) * npts / (iframe + 1));
                if (3 * nref_per_ls <= QueueSize - 1)
                    ibest_queuesize = std::max(nref_per_ls, MinQueueSize);
            }
            zentaLSQueueInit(ibest_queuesize);

            if (ipass == 1) {
                // the engine keeps its own estimate; this call's spot size stays
                xrayc::DVector estimate(3, 0);
                st.newSpotSize(-1, sIn->bWide, true, bTooMuchOverlap, fracbgupd, &estimate);
                bTooMuchOverlap = *avMissingV > 0.2;
                PUTLINE("Average missing volume:      " + fixed83(*avMissingV));
                bAnotherPass = true;
            } else if (ipass <= MaxOrientationPasses) {
                const bool bStillImproving = ipass == 2 && gof >= 4.0 && gof <= goflast - 0.1;
                if (std::fabs(xyzAvg.az(0)) >= 0.25 || std::fabs(xyzAvg.az(1)) >= 0.25 ||
                    std::fabs(xyzAvg.az(2)) >= 0.2 || gof >= 10.0 || bStillImproving) {
                    PUTWARN(3, false, "Orientation errors are still significant");
                    PUTWARN(3, true, "Performing another orientation refinement...");
                    bAnotherPass = true;
                }
            }
        }

        if (!bAnotherPass) {
            if (bFixedSpotSize) {
                if (ipass >= 3) return 0;
            } else {
                oldSize.assign(*spotsize);
                xrayc::DVector size(3, 0);
                st.newSpotSize(ipass, sIn->bWide, true, bTooMuchOverlap, fracbgupd, &size);
                for (int i = 0; i < 3; ++i) spotsize->az(i) = static_cast<float>(size.az(i));
                PUTLINE("");
                PUTLINE("Old XYZ spot size:           " + three(oldSize));
                PUTLINE("New XYZ spot size:           " + three(*spotsize));
                PUTLINE("Average missing volume:      " + fixed83(*avMissingV));
                PUTLINE("% with too much missing I:   " + fixed83(100.0 * *excessiveMissingI));
                PUTLINE("Fractional overlap in H,K,L: " + three(*hklOverlap));
                bool bConverged = true;
                for (int i = 0; i < 3; ++i) {
                    const double now = spotsize->az(i);
                    if (std::fabs(now - oldSize.az(i)) > 0.05 * now) bConverged = false;
                }
                if (bConverged) return 0;
                if (++nSpotRefinementPasses > 2) break;
                PUTLINE("");
                PUTWARN(
                    3, true,
                    "End of pass " + std::to_string(ipass) + ".  Repeating shape determination...");
            }
        }
        if (++ipass > MaxPasses) break;
    }

    // final check
    bool bFar = false;
    for (int i = 0; i < 3; ++i) {
        const double now = spotsize->az(i);
        if (std::fabs(now - oldSize.az(i)) > 0.2 * now) bFar = true;
    }
    if (bFar) {
        PUTWARN(2, false, "WARNING: Spot refinement did not fully converge.");
        PUTWARN(2, false,
                "For best results you can try re-starting with the last determined XYZ values: ");
        PUTWARN(2, true, three(*spotsize));
    }
    return 0;
}
