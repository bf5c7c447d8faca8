// A run's set-up, setUpRun: the begin-of-run message and the first frame's header, the check
// that the reflection file's columns can hold the run's angles, the engine with its listing,
// the detector, the initial background, the parameter file, the active-pixel mask, the rotation
// axis, the run's settings, the option records, the initial spot-shape and orientation
// refinement, the unsorted reflection file, the spot-size bias, the orientation-update length
// and the loop's options; also the automatic mask sizes. Each step fills its part of the run's
// state (RunState, int_req_internal.h). The run (int_req.cpp) calls it; it calls down into the
// checks (int_req_checks.cpp) and the listings (int_req_listing.cpp) only.
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>

#include "commands/int_req.h"
#include "commands/int_req_internal.h"
#include "commands/sha_req.h"
#include "crystal/krpreq.h"
#include "engine/mark_lib.h"
#include "engine/rfwb_lib.h"
#include "framebg/bgf_lib.h"
#include "framebg/frq_lib.h"
#include "framebg/into_lib.h"
#include "geometry/physchar.h"
#include "geometry/reg_lib.h"
#include "geometry/sang_lib.h"
#include "geometry/spa_lib.h"
#include "link/inti_data.h"
#include "refine/glob_ls.h"
#include "refine/zentals.h"
#include "shell/pgm_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/thr_lib.h"

using namespace intreq_internal;

namespace {

const float RegionRadius = 280.0f;  // 512-scale
const float RegionCentre = 256.0f;
const float BgRange = 10.0f;
const double MinWidth = 0.0005;  // degrees
const double MaxWidth = 360.0;
const int MinFrameSide = 512;
const int MaxFrameSide = 8192;
const float SkewnessThreshold = 1.0f / 8388608.0f;  // 2^-23
const double FaceRadiusMultiwire = 22.68;
const double FaceRadiusOther = 1000000.0;

// The parameter-file reader wants a console writer with a result.
int putStrForKrp(const std::string& s) {
    const PINT_PUTSTRFUNC put = intReqState().putStr;
    if (put != nullptr) put(s);
    return 0;
}

// Header values that may be missing: the default stays.
template <class T>
bool headerValues(const xrayc::XCHdr& h, xrayc::hdrItemNum item, T* v, int n) {
    try {
        return h.get(item, v, n) > 0;  // the count of values read; an item without one throws
    } catch (const xrayc::XCErr&) {
        return false;
    }
}

int roundHalfUp(double v) {
    return static_cast<int>(v + 0.5);
}

}  // namespace

int intreqAutoMedianSize(int nMosaic) {
    const int n = std::max(nMosaic, 1);
    return std::clamp(roundHalfUp(xrayc::frmReducedToPix(2.0 / n)), 2, 5);
}

int intreqAutoShrinkSize(int nMosaic) {
    const int n = std::max(nMosaic, 1);
    return std::clamp(roundHalfUp(xrayc::frmReducedToPix(3.0 / n)), 3, 12);
}

int intreqOrientationUpdateLength(double zSize, double widnom, double scale) {
    const double t = std::fabs(zSize / widnom);  // frames a spot spans
    // the ceiling of 6t, as the nearest integer to 6t + 0.499999985
    const int n = std::max(static_cast<int>(std::floor(6.0 * t + 0.499999985 + 0.5)), 6);
    return static_cast<int>(scale * n + 0.5);
}

namespace {

// box volumes reach the factor m_voltarget at d = m_volangstroms
double volumeGrowth(const IntReqInput& a) {
    return a.m_volangstroms > 0.0 && a.m_voltarget > 0.0 && a.m_voltarget != 1.0
               ? 4.0 * std::log(a.m_voltarget) * a.m_volangstroms * a.m_volangstroms
               : 0.0;
}

// The begin-of-run message, the first frame's header and what is taken from it; checks the
// frame width and size, resets the frame normalisation unless it carries over, and names the
// first background snapshot.
void readFirstHeader(RunState& st) {
    const IntReqInput& a = st.a;
    st.bor.emplace(a.m_irun, a.m_file);
    xrayc::fnmTranslate(a.m_file, a.m_dflt, &st.sMerged);
    st.sTrimmed = trimmed(st.sMerged);

    st.firstHeader.emplace("First Frame", 16, 16);
    st.firstHeader->header().put(xrayc::hdrNPIXELBYTES, 1);
    frqEOF().m_bEnableTesting = false;
    frqEOF().m_first_nonexistent.clear();
    // a run of one frame takes it as whole once it is there: the frame after lies past the run
    if (frqReadHeader(a.m_file, a.m_dflt, a.m_timeout, &*st.firstHeader, true, a.m_nframes <= 1) !=
        0)
        throw IntreqErrFirstFrame(__LINE__, st.sTrimmed);
    st.hdr = &st.firstHeader->header();
    xrayc::XCHdr& hdr = *st.hdr;

    intoApplyAdvancedMenuOverrides(&hdr);
    hdr.get(xrayc::hdrFORMAT, &st.iFormat, 1);
    hdr.get(xrayc::hdrNROWS, &st.nrows, 1);
    hdr.get(xrayc::hdrNCOLUMNS, &st.ncols, 1);
    double increment = 0.0, range = 0.0;
    hdr.get(xrayc::hdrDISTANCE, &st.distance, 1);
    hdr.get(xrayc::hdrINCREMENT, &increment, 1);
    hdr.get(xrayc::hdrRANGE, &range, 1);
    st.dWidNom = a.m_angrange > -9990.0 ? a.m_angrange
                                        : (increment < 0.0 ? -std::fabs(range) : std::fabs(range));
    // a scale at or below 0 the frame reader has refused already
    if (!headerValues(hdr, xrayc::hdrLINEAR, st.linear, 2)) {
        st.linear[0] = 1.0;
        st.linear[1] = 0.0;
    }
    if (!headerValues(hdr, xrayc::hdrNEXP, &st.nexp, 1)) st.nexp = 1;
    int counts2[2] = {0, 0};
    st.bBeamMonFlag = headerValues(hdr, xrayc::hdrNCOUNTS2, counts2, 2) && counts2[1] != 0;

    // what GLOBAL must accept at the end, and what every division below needs
    st.absWidth = std::fabs(st.dWidNom);
    if (!(st.absWidth >= MinWidth && st.absWidth <= MaxWidth)) {
        st.s << st.dWidNom;
        throw IntreqErrWidth(__LINE__, st.s.str());
    }
    if (st.nrows < MinFrameSide || st.nrows > MaxFrameSide || st.ncols < MinFrameSide ||
        st.ncols > MaxFrameSide)
        throw IntreqErrFrameSize(__LINE__,
                                 std::to_string(st.nrows) + ", " + std::to_string(st.ncols));

    // only the normalisation of all runs to the first carries over
    if (!(a.m_irun != 1 && a.m_ibeam == 2 && st.bBeamMonFlag)) intResetFrameNorm();

    double waves[3] = {0.0, 0.0, 0.0};
    if (headerValues(hdr, xrayc::hdrWAVELENGTHS, waves, 3))
        intreqCheckWavelengthInconsistency(ID_HDR, a.m_irun == 1, waves[0], waves[1], waves[2], 2,
                                           st.PUTWARN);

    xrayc::frmSetFrameSize(st.nrows, st.ncols);
    intreqGenerateSnapName(st.sMerged, a.m_outname, st.iFormat, a.m_irun, &st.sSnap);
}

// The frames the run can be seen to reach: those asked for, as far as the series holds them on
// disk now (a frame written later that the columns cannot hold is refused by the writer then).
int framesReached(const RunState& st) {
    const int asked = std::max(st.a.m_nframes, 1);
    std::string name = st.sMerged, next;
    int n = 1;
    while (n < asked && nextSeriesName(name, &next) && fileExists(next)) {
        name = next;
        ++n;
    }
    return n;
}

// Every reflection carries the scan angle ("%7.2f"), its rotation from the first frame (the
// frame width times the frame number, "%7.2f"), 2-theta ("%7.2f"), chi and the other angle
// ("%8.3f"); a run whose values cannot fit is refused before any output is touched, as the
// writer would refuse it part way through.
// The angles come from the first frame's header (2-theta, omega, phi, chi; the scan axis phi
// when its AXIS is 3 or the request says so), as the initial background takes them.
void checkWritableAngles(const RunState& st) {
    constexpr double kLo72 = -999.99, kHi72 = 9999.99, kLo83 = -999.999, kHi83 = 9999.999;
    double g[4] = {0.0, 0.0, 0.0, 0.0};
    int axis = 0;
    try {
        st.hdr->get(xrayc::hdrANGLES, g, 4);
    } catch (const xrayc::XCErr&) {
        std::fill(g, g + 4, 0.0);  // no angles: the background reads them as zeros too
    }
    try {
        st.hdr->get(xrayc::hdrAXIS, &axis, 1);
    } catch (const xrayc::XCErr&) {
        axis = 0;
    }
    // the axis as the engine takes it: anything above phi is phi, below omega omega
    const bool phiScan = st.a.m_iaxis > -9999 ? st.a.m_iaxis == 3 : std::clamp(axis, 2, 3) == 3;
    const int n = framesReached(st);
    const double scan0 = phiScan ? g[2] : g[1];
    const double scan1 = scan0 + st.dWidNom * n;
    const double other = phiScan ? g[1] : g[2];
    // a spot's centroid may lie beyond the scan by as much as the queue and the profile box reach
    const int margin = st.a.m_iqueuehalf + st.a.m_iprofzhalf + 1;
    const double reach = margin * st.absWidth;
    std::ostringstream s;
    s << std::setprecision(10);
    auto within = [](double v, double lo, double hi) { return v >= lo && v <= hi; };
    if (!within(std::min(scan0, scan1) - reach, kLo72, kHi72) ||
        !within(std::max(scan0, scan1) + reach, kLo72, kHi72))
        s << "scan from " << scan0 << " to " << scan1 << " degrees over " << n
          << " frames, and spots up to " << margin << " frames beyond it";
    else if (st.absWidth * (n + margin) > kHi72)
        s << "frame width " << st.absWidth << " times " << n << " frames and " << margin
          << " beyond";
    else if (!within(g[0], kLo72, kHi72))
        s << "2-theta " << g[0];
    else if (!within(g[3], kLo83, kHi83))
        s << "chi " << g[3];
    else if (!within(other, kLo83, kHi83))
        s << (phiScan ? "omega " : "phi ") << other;
    else
        return;
    throw IntreqErrUnwritableAngles(__LINE__, s.str() + ": " + st.sTrimmed);
}

// The engine and the detector regions, then listing block A.
void buildEngine(RunState& st) {
    const IntReqInput& a = st.a;
    PINT_PUTLINEFUNC PUTLINE = st.PUTLINE;
    std::ostringstream& s = st.s;
    // a second frame the header's read waited for in vain is not waited for again
    const FrameQueueEOF missing = frqEOF();
    st.queue.emplace(st.nrows, st.ncols, a.m_iqueuehalf, a.m_nframes, a.m_iprofxhalf,
                     a.m_iprofyhalf, a.m_iprofzhalf, static_cast<float>(a.m_profthresh),
                     a.m_bPrfBlend);
    frqEOF() = missing;
    regInit(RegionRadius, RegionCentre, RegionCentre);
    markSetOutputDir(a.m_outdir);
    rfwbInit();

    st.bSkewness = std::fabs(a.m_profthresh) <= SkewnessThreshold;
    PUTLINE("");
    PUTLINE(a.m_title);
    PUTLINE("");
    s << "Logical CPUs detected:         " << std::setw(5) << xrayc::thrGetNumLogicalProcessors();
    st.put();
    s << "Number of threads to be used:  " << std::setw(5) << pgmGetNThreads();
    st.put();
    s << "Additional read-ahead threads: " << std::setw(5) << pgmGetIOThreads();
    st.put();
    PUTLINE("");
    s << "Input linear pixel scale:      " << std::fixed << std::setprecision(5) << std::setw(10)
      << st.linear[0];
    st.put();
    s << "Input frame rows, columns:     " << std::setw(5) << st.nrows << std::setw(5) << st.ncols;
    st.put();
    s << "Frame queue half-size:         " << std::setw(5) << a.m_iqueuehalf;
    st.put();
    s << "Number of frames in queue:     " << std::setw(5) << 2 * a.m_iqueuehalf + 1;
    st.put();
    s << "Profile X,Y,Z half-widths:       " << std::setw(3) << a.m_iprofxhalf << std::setw(3)
      << a.m_iprofyhalf << std::setw(3) << a.m_iprofzhalf;
    st.put();
    s << "Number of X,Y,Z profile points:  " << std::setw(3) << 2 * a.m_iprofxhalf + 1
      << std::setw(3) << 2 * a.m_iprofyhalf + 1 << std::setw(3) << 2 * a.m_iprofzhalf + 1;
    st.put();
    PUTLINE(st.bSkewness ? "Seed skewness will be used to determine summation volume"
                         : "Fraction-of-maximum method will be used to determine summation volume");
    if (a.m_bPrfBlend)
        PUTLINE("Blending of detector regions will be increased when computing model profiles");
    PUTLINE("");
}

// The detector parameters the configuration leaves open, then listing blocks B and C; decides
// the topped-peak level and whether the frames come from an instrument server.
void setUpDetector(RunState& st) {
    const IntReqInput& a = st.a;
    PINT_PUTLINEFUNC PUTLINE = st.PUTLINE;
    std::ostringstream& s = st.s;
    xrayc::XCHdr& hdr = *st.hdr;
    st.det = physCurrentDetector();
    PhysChar* det = st.det;
    intoApplyCFGCOMOverridesFromHeader(hdr, PUTLINE);
    globlsPutDetpar(xrayc::frmGetPixelsPerCm(), det->m_fCmToGrid, *st.samp);

    s << "Faceplate transmittance:  " << std::setprecision(4) << std::setw(10) << a.m_facetrn
      << " (from CONFIGURE menu)";
    st.put();
    if (!det->isCounter()) {
        s << "Phosphor absorption:      " << std::setw(10) << a.m_phosphor_efficiency
          << " (from CONFIGURE menu)";
        st.put();
    }
    s << "Air absorption (per CM):  " << std::setw(10) << a.m_fmu << " (from CONFIGURE menu)";
    st.put();
    s << "Active pixel threshold:   " << std::setprecision(3) << std::setw(10) << a.m_actthresh
      << " (from Advanced menu)";
    st.put();
    PUTLINE("");
    std::string program;
    try {
        hdr.get(xrayc::hdrPROGRAM, &program);
    } catch (const xrayc::XCErr&) {
        program.clear();
    }
    xrayc::strLJust(&program);
    while (!program.empty() && program.back() == ' ') program.pop_back();
    PUTLINE(program.empty() ? "Unknown program (PROGRAM missing from frame header)"
                            : "Frames were acquired with " + program);
    float fscale = 1.0f;
    const int fullScale = intoGetFullScaleFromHeader(hdr, &fscale);
    st.iTPR = intreqReconstructTopped(static_cast<double>(fullScale) * st.linear[0]);
    st.bIsVintrel = hdr.isVintrel();
    st.bIsServer = hdr.isVKT() || hdr.isZUQ() || st.bIsVintrel;
    if (st.iTPR != 0)
        s << "   Topped-peak reconstruction will be performed assuming an A/D conversion top of "
          << st.iTPR << " ADU";
    else if (det->isCounter())
        s << "   Detector is a photon counter; rescan processing is disabled";
    else if (st.bIsVintrel)
        s << "   Vintrel system: rescan threshold is 60,000 ADU";
    else if (st.bIsServer)
        s << "   Rescan threshold is 95% of A/D conversion range";
    else
        s << "   Rescan threshold is top of A/D conversion range";
    st.put();
    PUTLINE("");
    if (hdr.isCircular()) PUTLINE("Detector has an inscribed-circular active area");
}

// The overrides' listing, then the initial background; the error text takes its remark.
void makeInitialBackground(RunState& st) {
    const IntReqInput& a = st.a;
    intreqPrintOverrides(st.PUTLINE);
    st.stamped("Initial background ==================");
    st.bg.emplace();
    st.frames.emplace();
    std::string bgname = a.m_bgname;
    int nsummed = 0;
    float timesum = 0.0f, rangesum = 0.0f;
    std::string err;
    if (bgfInit(a.m_file, a.m_dflt, st.nrows, st.ncols, st.nexp, st.iFormat,
                static_cast<float>(a.m_ttm), static_cast<float>(a.m_monroll), a.m_timeout,
                st.bIsServer, a.m_nframes, BgRange, a.m_outdir, &bgname, &nsummed, &st.nShort,
                &st.time1, &st.startAngles, &st.avAngles, &timesum, &rangesum, &st.fVNorm, &err,
                st.PUTLINE, st.PUTWARN) != 0)
        throw IntreqErrBG(__LINE__, err);
    *st.sErrInt = err;
}

// The effective queue length and the distance handed on, the sample model from the parameter
// file, and the checks of the spatial tables and of the reference component's wavelengths.
void readParameterFile(RunState& st) {
    const IntReqInput& a = st.a;
    st.iEffectiveQueue = 2 * a.m_iqueuehalf + 1;
    if (st.nShort != 0 && st.nShort < st.iEffectiveQueue) st.iEffectiveQueue = st.nShort;
    st.dist = a.m_bDistFromFrames ? st.distance : -9999.0;
    double timeout = a.m_timeout;
    intReqState().putStr = st.PUTSTR;
    if (krpreq(a.m_krpname, a.m_spaname, a.m_dflt, st.sTrimmed, st.nrows, st.ncols,
               st.det->m_nXMosaic, st.det->m_nYMosaic, timeout, &st.dist, st.samp, putStrForKrp,
               st.PUTLINE, st.PUTWARN) != 0)
        throw IntreqErrKrp(__LINE__, a.m_krpname);

    intreqPrintSampleComponents(*st.samp, st.PUTLINE);
    *st.nComponents = st.samp->nTotalComponents();
    const SpaTables* spa = spaTables();
    if (spa->isEnabled() && (spa->nSpaRows() != st.nrows || spa->nSpaCols() != st.ncols))
        throw IntreqErrSpaSize(__LINE__);
    st.ref = &st.samp->f_ori(0);
    const Orientation& ref = *st.ref;
    if (intreqCheckWavelengthInconsistency(ID_SAMP, a.m_irun == 1, ref.wave(), ref.alpha1(),
                                           ref.alpha2(), 3, st.PUTWARN) != 0)
        throw IntreqErrWave(__LINE__, a.m_krpname);
}

// Keeps the first run's model as the global refinement's guess and sends the sample map, then
// the active-pixel mask with its listing.
void makeActivePixelMask(RunState& st) {
    const IntReqInput& a = st.a;
    PINT_PUTLINEFUNC PUTLINE = st.PUTLINE;
    std::ostringstream& s = st.s;
    const PhysChar* det = st.det;
    if (a.m_irun == 1) globlsSetGuesses(st.samp);
    intiSendSampleMap(*st.samp);
    st.stamped("Active pixel mask ==================");
    const int nMosaic = std::min(det->m_nXMosaic, det->m_nYMosaic);
    const int median = a.m_median < 0 ? intreqAutoMedianSize(nMosaic) : a.m_median;
    const int shrink = a.m_ishrink < 0 ? intreqAutoShrinkSize(nMosaic) : a.m_ishrink;
    if (det->m_nXMosaic > 1 || det->m_nYMosaic > 1) {
        s << "Detector is a " << det->m_nXMosaic << "x" << det->m_nYMosaic << " mosaic.";
        st.put();
        PUTLINE("Mosaic interfaces will be set inactive in the mask.");
    }
    s << "Median filter size:   input, used   " << std::setw(3) << a.m_median << "," << std::setw(3)
      << median;
    st.put();
    s << "Mask shrinkage (pix): input, used   " << std::setw(3) << a.m_ishrink << ","
      << std::setw(3) << shrink;
    st.put();
    if (a.m_diamond_aperture > 0.0) {
        s << "Diamond-anvil cell phi,aperture" << std::setprecision(3) << std::setw(8)
          << a.m_diamond_phi << "," << std::setprecision(2) << std::setw(6) << a.m_diamond_aperture;
        st.put();
        PUTLINE("Diamond-anvil cell occlusions will be computed");
    } else {
        PUTLINE("No diamond-anvil cell occlusions will be computed");
    }
    std::string amname = a.m_amaskname;
    std::string err;
    if (bgfActiveMask(a.m_file, a.m_dflt, a.m_outdir, &amname, *st.ref,
                      static_cast<float>(st.avAngles.m_2theta), static_cast<float>(a.m_actthresh),
                      median, shrink, &st.bUseDynamic, &err, PUTLINE, st.PUTWARN, a.m_timeout) != 0)
        throw IntreqErrMask(__LINE__, err + ": " + amname);
}

// The scan axis, the starting angles less the goniometer zeros (or as given), and the
// rotation axis they make.
void findRotationAxis(RunState& st) {
    const IntReqInput& a = st.a;
    const Orientation& ref = *st.ref;
    if (a.m_iaxis > -9999) st.startAngles.m_bphiscan = a.m_iaxis == 3;
    SangAngles& adj = st.adj;
    adj = st.startAngles;
    adj.m_2theta -= ref.tthzero();
    adj.m_omega -= ref.omgzero();
    adj.m_phi -= ref.phizero();
    adj.m_chi -= ref.chizero();
    double* angs[4] = {&adj.m_2theta, &adj.m_omega, &adj.m_phi, &adj.m_chi};
    for (size_t i = 0; i < 4 && i < a.m_startang.size(); ++i)
        if (a.m_startang[i] > -9990.0) *angs[i] = a.m_startang[i];
    for (int i = 0; i < 4; ++i) adj.m_angs[i] = static_cast<float>(*angs[i]);
    sangComputeRotationAxis(adj, &st.dRotAxis);
    for (int i = 0; i < 3; ++i) st.fRotAxis.az(i) = static_cast<float>(st.dRotAxis.az(i));
}

// Listing block E. The beam monitor is given up here when the first frame has no monitor
// counts.
void printRunSettings(RunState& st) {
    const IntReqInput& a = st.a;
    PINT_PUTLINEFUNC PUTLINE = st.PUTLINE;
    std::ostringstream& s = st.s;
    const Orientation& ref = *st.ref;
    st.ibeam = a.m_ibeam;
    PUTLINE("");
    PUTLINE(std::string("Scan axis is ") + (st.adj.m_bphiscan ? "PHI" : "OMEGA"));
    s << "Spatially corrected beam center:     " << std::setprecision(2) << std::setw(8)
      << ref.beamxu() << std::setw(8) << (st.nrows - 1 - ref.beamyu());
    st.put();
    s << "Direction cosines of rotation axis:  " << std::setprecision(3);
    for (int i = 0; i < 3; ++i) s << std::setw(8) << st.dRotAxis.az(i);
    st.put();
    s << "Starting frame angles (degrees):     ";
    for (int i = 0; i < 4; ++i) s << std::setw(8) << st.adj.m_angs[i];
    st.put();
    s << "Vertical tilt of beam (degrees):     " << std::setprecision(4) << std::setw(8) << a.m_tau;
    st.put();
    s << "Exposures per frame:                 " << std::setw(8) << st.nexp;
    st.put();
    s << "Output sigma(I)'s will be scaled by:             " << std::setw(12) << a.m_esdscale;
    st.put();
    s << "Fraction of I to be combined with sigma(I)'s:    " << std::setw(12) << a.m_machine_error;
    st.put();
    s << "Maximum number of frames to be processed:        " << std::setw(12) << a.m_nframes;
    st.put();
    PUTLINE(std::string("Mark-up frames will ") + (a.m_bWriteMarkups ? "" : "not ") + "be written");
    const bool bDynName = xrayc::strCompare(a.m_amaskname, "$DYN", true, 4) == 0;
    if (a.m_bWide) {
        PUTLINE("Wide-frame algorithm will be used.");
        PUTLINE("Individual BG offsets will be used.");
    } else {
        PUTLINE("Narrow-frame algorithm will be used.");
        PUTLINE(!a.m_bForceBgOff && !bDynName ? "Per-frame BG offsets will be used."
                                              : "Individual BG offsets will be used.");
    }
    PUTLINE(std::string(a.m_bBgPlanar ? "Best-fit plane " : "Recurrence-method ") +
            "BG will be used.");
    if (st.ibeam == 2 && st.bBeamMonFlag) {
        PUTLINE("Direct beam monitor will be used (all runs will be normalized to first)");
    } else if (st.ibeam != 0 && st.bBeamMonFlag) {
        PUTLINE("Direct beam monitor will be used (runs will be individually normalized)");
    } else if (st.ibeam != 0) {
        PUTLINE(
            "First frame contains zero beam-monitor counts:  direct beam monitor will not be "
            "used.");
        st.ibeam = 0;
    } else {
        PUTLINE("Direct beam monitor will not be used.");
    }
    PUTLINE("Alpha1,2 splitting will be added to box sizes");
    if (a.m_bDeconvolveA12) {
        PUTLINE("Alpha1,2 doublets will be deconvolved when building profiles");
        PUTLINE("");
    }
    if (st.samp->nTotalComponents() > 1) {
        s << "Twin overlap range relative to integration box size (input, used):"
          << std::setprecision(3) << std::setw(8) << a.m_twinboxratio << ", " << std::setw(8)
          << std::fabs(a.m_twinboxratio);
        st.put();
        if (a.m_twinboxratio > -1.0) {
            s << "Separation factor for overlaps:  " << std::setprecision(4) << std::setw(8)
              << a.m_twinseparation;
            st.put();
            s << "Minimum common profile volume for twin overlaps:" << std::setw(8)
              << a.m_twinmincomvol;
            st.put();
        } else {
            PUTLINE(
                "Input overlap range <= -1.0. TWINSEPARATION and TWINMINCOMVOL will be "
                "ignored.");
        }
    }
    s << "Box volumes will be multiplied by exp(" << std::setprecision(5) << volumeGrowth(a)
      << " * [sin(theta)/lambda]^2";
    st.put();
    s << "Target volume factor is " << std::setprecision(3) << a.m_voltarget << " at "
      << a.m_volangstroms << " angstroms";
    st.put();
    s << "Max allowed missing profile intensity:               " << std::setprecision(3)
      << std::setw(8) << a.m_fmax_missing;
    st.put();
    s << "Lorentz cutoff for exclusion from output:            " << std::setprecision(4)
      << std::setw(8) << a.m_lorentz_cutoff;
    st.put();
    s << "Lorentz cutoff for exclusion from model profiles:    " << std::setw(8)
      << a.m_lorentz_cutoff_model;
    st.put();
    PUTLINE(std::string("LS will use ") + (a.m_iwtmeth > 1 ? "individual " : "equal ") +
            "reflection weights");
    zentalsPrintIntercomponentConstraints(
        *st.samp, a.m_locmask.empty() ? nullptr : a.m_locmask.data(), PUTLINE);
}

// The variance model, the option records for the spot-shape refinement, and the detector
// values it assumes.
void fillOptionRecords(RunState& st) {
    const IntReqInput& a = st.a;
    xrayc::FrmQVarClass::frmQVarInit(st.nexp);
    IntInOpt& sIn = st.sIn;
    sIn.dTimeout = a.m_timeout;
    sIn.bForceLsInit = false;
    sIn.bWide = a.m_bWide;
    sIn.bBeamMon = st.ibeam > 0;
    sIn.bAlpha12 = true;
    sIn.bDeconvolveA12 = a.m_bDeconvolveA12;
    sIn.bForceIndividualBgOffsets = a.m_bForceBgOff;
    sIn.bBgPlanar = a.m_bBgPlanar;
    sIn.bSkewness = st.bSkewness;
    sIn.bIsVKT = st.bIsServer;
    sIn.bIsVintrel = st.bIsVintrel;
    sIn.bWriteMarkups = a.m_bWriteMarkups;
    sIn.iTPR = st.iTPR;
    sIn.iEffectiveQueue = st.iEffectiveQueue;
    sIn.iLsMod = 1;
    sIn.iOrtUpdLen = 1;
    sIn.iBatNo = a.m_ibatno;
    sIn.iCryst = a.m_icryst;
    sIn.nFrames = a.m_nframes;
    sIn.iRun = a.m_irun;
    sIn.iTrueRun = a.m_irun;
    sIn.iVerbosity = a.m_iverbosity;
    sIn.fStrongThresh = static_cast<float>(a.m_strongthresh);
    sIn.fStartTime = static_cast<float>(a.m_exposure);
    sIn.fResMax = static_cast<float>(a.m_resmax);
    sIn.fIOvSMin = -10000.0f;
    sIn.fMachineErr = static_cast<float>(a.m_machine_error);
    sIn.fEsdScale = static_cast<float>(a.m_esdscale);
    sIn.fDVolDSTL2 = static_cast<float>(volumeGrowth(a));
    sIn.fVolScale0 = static_cast<float>(a.m_volscale0);
    sIn.fTwinBoxRatio = static_cast<float>(a.m_twinboxratio);
    sIn.fTwinSeparation = static_cast<float>(a.m_twinseparation);
    sIn.fTwinMinComVol = static_cast<float>(a.m_twinmincomvol);
    sIn.fLorentzCutoff = static_cast<float>(a.m_lorentz_cutoff);
    sIn.fLorentzCutoffModel = static_cast<float>(a.m_lorentz_cutoff_model);
    sIn.fMaxMissing = static_cast<float>(a.m_fmax_missing);
    sIn.fSSBias = static_cast<float>(a.m_ssbias);
    sIn.fLinearScale = static_cast<float>(st.linear[0]);
    sIn.fDiamondPhi = static_cast<float>(a.m_diamond_phi);
    sIn.fDiamondAperture = static_cast<float>(a.m_diamond_aperture);
    st.sLS.bLS = a.m_bProfileLS;
    st.sLS.fRes = static_cast<float>(a.m_dProfileLsWorstRes);
    st.sLS.fSigmas = static_cast<float>(a.m_dProfileLsNSigMax);
    st.sLS.fWt = static_cast<float>(a.m_dProfileLsWeight);
    st.sRef.bShapeOnly = true;
    st.sRef.bNoFull = false;
    st.sRef.rf = nullptr;
    PhysChar* det = st.det;
    det->m_fCos2tM = 0.0f;
    det->m_fAirMu = 0.001f;
    det->m_fFaceTrn = 0.8f;
    det->m_fPhosphorEfficiency = 1.0f;
    det->m_fMonRoll = static_cast<float>(a.m_monroll);
    det->m_fFaceRadius = static_cast<float>(
        det->getDetType() == xrayc::FRM_MULTIWIRE ? FaceRadiusMultiwire : FaceRadiusOther);
}

// The spot shape and orientation from the first frames, and the warning on missing intensity;
// the error text takes the refinement's remark.
void refineSpotShape(RunState& st) {
    const IntReqInput& a = st.a;
    st.vspotsize.az(0) = static_cast<float>(a.m_xspotsize);
    st.vspotsize.az(1) = static_cast<float>(a.m_yspotsize);
    st.vspotsize.az(2) = static_cast<float>(a.m_spread);
    st.hklOverlap = &intReqState().overlap;
    std::string err;
    const int shaRc = sha_req(a.m_file, a.m_dflt, st.nrows, st.ncols, a.m_timeout, st.bUseDynamic,
                              a.m_bFixedSpotSize, st.sRef, st.sLS, st.dWidNom, a.m_ortupdscale,
                              st.fVNorm, st.fRotAxis, a.m_nlsrefine, st.samp, &st.sIn,
                              &st.vspotsize, &st.ls_mod, &st.avMissingV, &st.excessiveMissingI,
                              st.hklOverlap, &err, st.PUTSTR, st.PUTLINE, st.PUTWARN);
    // the passes ran out of frames: the run goes on with what they gathered
    if (shaRc != 0 && !intIsEndOfData(shaRc)) throw IntreqErrSha(__LINE__, err);
    *st.sErrInt = err;
    intreqPrintMissingWarning(SHAREQ_MISSING_TRIGGER, st.excessiveMissingI, *st.hklOverlap,
                              st.sIn.fMaxMissing, st.dist, st.PUTLINE, st.PUTWARN);
    st.stamped("Integration =============================");
}

// The output name and the temporary file of unsorted reflections beside it.
void openUnsortedFile(RunState& st) {
    xrayc::fnmMerge(st.a.m_outname, "*.raw", &st.outname);
    intreqValidateOutputExtension(&st.outname, *st.samp, st.PUTWARN);
    *st.sOutNameUsed = st.outname;
    st.unsorted = uniqueBeside(st.outname, "unsorted");
    *st.sUnsortedName = st.unsorted;
    // held by the name the file system knows: a logical name is not one
    std::string held;
    if (st.a.m_unsortedHold != nullptr)
        st.a.m_unsortedHold->hold(xrayc::fnmTranslate(st.unsorted, "", &held));
    int ierOpen = 0;
    RfFile* rfp = nullptr;
    try {
        rfp = rfOpen(st.unsorted, "", "w", &ierOpen);
    } catch (const xrayc::XCErr&) {
        rfp = nullptr;
    }
    if (ierOpen != 0 || rfp == nullptr) {
        if (rfp != nullptr) rfClose(rfp);
        throw IntreqErrBadTempOpen(__LINE__, trimmed(st.unsorted));
    }
    st.rf.emplace(rfp);
}

// Listing block F; the refined spot size is printed, then biased by m_ssbias for the loop.
void biasSpotSize(RunState& st) {
    const IntReqInput& a = st.a;
    std::ostringstream& s = st.s;
    const Orientation& refNow = st.samp->f_ori(0);
    s << "Unsorted reflections will be written to " << trimmed(st.unsorted);
    st.put();
    s << "Spatially corrected beam center:        " << std::setprecision(2) << std::setw(8)
      << refNow.beamxu() << std::setw(8) << (st.nrows - 1 - refNow.beamyu());
    st.put();
    s << "Input monochromator 2Th, roll (deg):    " << std::setw(8) << a.m_ttm << std::setw(8)
      << a.m_monroll;
    st.put();
    s << "Input spot-size bias:           " << std::setprecision(3) << std::setw(8) << a.m_ssbias;
    st.put();
    s << "Unbiased XYZ spot size (deg):   ";
    for (int i = 0; i < 3; ++i) s << std::setw(8) << st.vspotsize.az(i);
    st.put();
    for (int i = 0; i < 3; ++i)
        st.vspotsize.az(i) = static_cast<float>(st.vspotsize.az(i) * a.m_ssbias);
    s << "Spot size used (deg):           ";
    for (int i = 0; i < 3; ++i) s << std::setw(8) << st.vspotsize.az(i);
    st.put();
    s << "Scale for orientation update length:    " << std::setprecision(5) << std::setw(8)
      << a.m_ortupdscale;
    st.put();
}

// Listing block G: the orientation-update length, which is set here, and the refinement and
// profile-fitting settings.
void setOrientationUpdate(RunState& st) {
    const IntReqInput& a = st.a;
    PINT_PUTLINEFUNC PUTLINE = st.PUTLINE;
    std::ostringstream& s = st.s;
    st.sIn.iOrtUpdLen =
        intreqOrientationUpdateLength(st.vspotsize.az(2), st.dWidNom, a.m_ortupdscale);
    s << "#Frames running average for orientation update:" << std::setw(9) << st.sIn.iOrtUpdLen;
    st.put();
    s << "Frames between full refinements of orientation:" << std::setw(9) << a.m_nlsrefine;
    st.put();
    s << "N, where every Nth strong spot included in LS: " << std::setw(9) << st.ls_mod;
    st.put();
    if (a.m_bProfileLS) {
        const IntLsOpt& sLS = st.sLS;
        PUTLINE("");
        PUTLINE("LS profile fitting will be used");
        s << "   to worst resolution of" << std::setprecision(3) << std::setw(9) << sLS.fRes
          << " A";
        st.put();
        s << "   up to I/sigma(I) of   " << std::setw(9) << sLS.fSigmas;
        st.put();
        if (std::fabs(sLS.fWt - 1.0f) < 5.0f * SkewnessThreshold)
            s << "   weighted fit";
        else if (sLS.fWt > 0.0f)
            s << "   with weighting raised to power of " << std::setprecision(2) << std::setw(9)
              << sLS.fWt;
        else
            s << "   unweighted fit";
        st.put();
        PUTLINE("");
    } else {
        PUTLINE("Profiles will be integrated by simple summation");
    }
}

// The options and detector values of the frame loop.
void setLoopOptions(RunState& st) {
    const IntReqInput& a = st.a;
    st.sRef.bShapeOnly = false;
    st.sRef.rf = st.rf->m_rf;
    st.sRef.bNoFull = a.m_bNoFull;
    st.sIn.iRun = a.m_irun;
    st.sIn.fIOvSMin = static_cast<float>(a.m_fiovsmin);
    PhysChar* det = st.det;
    const double cosTtm = std::cos(a.m_ttm * M_PI / 180.0);
    det->m_fCos2tM = static_cast<float>(cosTtm * cosTtm);
    det->m_fAirMu =
        static_cast<float>(a.m_fmu / xrayc::frmReducedToPix(xrayc::frmGetPixelsPerCm()));
    det->m_fFaceTrn = static_cast<float>(a.m_facetrn);
    det->m_fPhosphorEfficiency = static_cast<float>(a.m_phosphor_efficiency);
}

}  // namespace

namespace intreq_internal {

void setUpRun(RunState& st) {
    readFirstHeader(st);
    checkWritableAngles(st);
    buildEngine(st);
    setUpDetector(st);
    makeInitialBackground(st);
    readParameterFile(st);
    makeActivePixelMask(st);
    findRotationAxis(st);
    printRunSettings(st);
    fillOptionRecords(st);
    refineSpotShape(st);
    st.frames->settle();  // the initial background and the mask are written before any result
    openUnsortedFile(st);
    biasSpotSize(st);
    setOrientationUpdate(st);
    setLoopOptions(st);
}

}  // namespace intreq_internal
