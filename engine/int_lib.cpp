// The run state and lifecycle of the engine, frame intake, the background step and mask merge,
// the spot profile set-up and the record output switches. The int_* sources' state lives here,
// in the one record IntState (s_int), which the other sources reach through intState().
#include "engine/int_lib.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <new>
#include <numbers>
#include <sstream>
#include <vector>

#include "console/list_lib.h"
#include "engine/int_internal.h"
#include "engine/ints_lib.h"
#include "engine/mark_lib.h"
#include "engine/rfwb_lib.h"
#include "framebg/bgf_lib.h"
#include "framebg/dynm_lib.h"
#include "framebg/into_lib.h"
#include "geometry/coordlib.h"
#include "geometry/diam_lib.h"
#include "geometry/geo_lib.h"
#include "profiles/msprflib.h"
#include "profiles/prof_lib.h"
#include "shell/pgm_lib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/thr_lib.h"

using namespace int_internal;

namespace {

// The state of the int_* sources (int_internal.h): made at load, made afresh by intConstruct
// and released by intTerm.
IntState s_int;

constexpr float kLinearTolerance = 1.1920929e-06f;
constexpr double kDegPerRad = 180.0 / std::numbers::pi;

// ---- intake ----

// The shortest text that reads back as the value, so that two values refused as different
// read apart.
std::string plainNumber(float v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The frame's linear scale must be the run's, and its increment not 0 and of the sign of the
// run's nominal width; errors name the frame and the header item.
void checkScanAndScale(const std::string& frame, float linear, float width, const IntInOpt& sIn,
                       float widnom) {
    const std::string name = xrayc::fnmTrim(frame, 60);
    if (std::fabs(linear - sIn.fLinearScale) > kLinearTolerance)
        throw IntErrLinearMismatch(__LINE__, name + " LINEAR " + plainNumber(linear) +
                                                 ", the run's " + plainNumber(sIn.fLinearScale));
    if (width == 0.0f || (width < 0.0f) != (widnom < 0.0f))
        throw IntErrIncrement(__LINE__, name + " INCREME " + plainNumber(width) +
                                            ", the run's width " + plainNumber(widnom));
}

// A frame's scan must start where the previous frame's ended, to within this share of the step.
constexpr double kScanStartShare = 0.1;

// a - b brought into -180..180 degrees: a scan may pass 360.
double angleDiff(double a, double b) {
    double d = std::fmod(a - b, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d < -180.0) d += 360.0;
    return d;
}

// A frame just read (runFrame, its number in the run) must start where the one before it ended:
// a frame copied or written over another's name would have its spots put at its slot's angles.
// A scan angle the run gives overrides the frame's own, so that one is not judged.
void checkScanStart(const std::string& frame, int runFrame, const SangAngles& sangs, float width) {
    IntLastScan& last = s_int.lastScan;
    const int scan = sangs.m_bphiscan ? 2 : 1;
    const double start = sangs.m_bphiscan ? sangs.m_phi : sangs.m_omega;
    IntAxis axis = UNDEFINED;
    float angles[4], w = 0, t = 0;
    int nexp = 0;
    intoGetFrameOverrides(&axis, angles, &w, &t, &nexp);
    const bool given = angles[scan] >= -9990.0f;
    const bool follows = runFrame == last.runFrame + 1 && last.runFrame >= 0;
    if (follows && !given) {
        const double expected = last.start + last.step;
        if (std::fabs(angleDiff(start, expected)) > kScanStartShare * std::fabs(last.step))
            throw IntErrScanAngle(__LINE__,
                                  xrayc::fnmTrim(frame, 60) + (scan == 2 ? " phi " : " omega ") +
                                      plainNumber(static_cast<float>(start)) + ", expected " +
                                      plainNumber(static_cast<float>(expected)));
    }
    last = IntLastScan{runFrame, start, width};
}

// The values of one frame into its slot at queue position j; widnom is the run's nominal frame
// width. A frame just read (runFrame, its number in the run, 0 or more) gets the overrides
// first; a frame taken in again (runFrame -1) already holds them, and another pass would move
// its scan angle on by the frames counted since.
void takeInFrame(FrameQueue* q, int j, int runFrame, const IntInOpt& sIn, float widnom, float* time,
                 SangAngles* sangs, float* width, int* nrows, int* ncols, int* moncounts) {
    xrayc::XCFrame<unsigned int>* p = q->pframe(j);
    if (j < q->qlo() || j > q->qhi() || p == nullptr) throw IntErrQueueBounds(__LINE__);
    if (runFrame >= 0) {
        intoSetFrameNumber(runFrame);
        intoApplyAdvancedMenuOverrides(&p->header());
        intoIncrementFrameNumber();
    }
    float reqtime = 0, reqwidth = 0, rescan = 1, adbias = 0, coincidence = 1, linear = 1;
    intsGetFrameInfo(p, time, &reqtime, sangs, width, &reqwidth, nrows, ncols, moncounts, &rescan,
                     &adbias, &coincidence, &linear);
    checkScanAndScale(*q->ppathname(j), linear, *width, sIn, widnom);
    if (runFrame >= 0) checkScanStart(*q->ppathname(j), runFrame, *sangs, *width);
    q->setNorm(j, intComputeVNorm(sIn.bBeamMon, reqtime, reqwidth, *time, *width, *moncounts));
    q->setRescan(j, rescan);
    q->setADBias(j, adbias);
    q->setCoincidenceCorrection(j, coincidence);

    std::string path, name;
    p->header().get(xrayc::hdrFILENAME, &path);
    xrayc::fnmMask(path, "A.B", &name);
    float fscale = 1.0f;
    const int fullscale = intoGetFullScaleFromHeader(p->header(), &fscale);
    q->setFullScale(j, fullscale);
    int nexp = 1;
    try {
        if (p->header().get(xrayc::hdrNEXP, &nexp, 1) < 1) nexp = 1;
    } catch (const xrayc::XCErr&) {
        nexp = 1;
    }
    // a counting detector's ceiling is the largest int: several exposures must not wrap it
    const long long total = static_cast<long long>(fullscale) * nexp;
    const int full = static_cast<int>(std::clamp<long long>(total, INT_MIN, INT_MAX));
    intsAccumFullScaleStats(full, &name);
}

std::unique_ptr<FrameQueue> makeQueue(int nrows, int ncols, int ihalf, int nframes) {
    std::unique_ptr<FrameQueue> q;
    try {
        q = std::make_unique<FrameQueue>(nrows, ncols, ihalf, pgmGetIOThreads());
    } catch (const std::bad_alloc&) {
        throw IntErrQueueAlloc(__LINE__);
    }
    q->qmaxframes(std::max(nframes, 1));
    return q;
}

// Written under temporaries and put in place when the run ends, so a failed run leaves the
// plots of an earlier run as they were.
xrayc::XCTempFile* partialityPlots() {
    if (!s_int.partialityPlots) s_int.partialityPlots = std::make_unique<xrayc::XCTempFile[]>(3);
    return s_int.partialityPlots.get();
}

// ---- mask merge ----

// A negative background value spreads its sign over all 32 bits: OR-ing that in sets an
// inactive pixel to 0xFFFFFFFF and leaves every other pixel alone, without a branch.
inline void mergeRun(unsigned int* __restrict px, const unsigned int* __restrict bg, int from,
                     int to) {
    for (int i = from; i < to; ++i)
        px[i] |= static_cast<unsigned int>(static_cast<int>(bg[i]) >> 31);
}

// Inactive pixels are few and lie together, so a block whose background has no sign bit set
// is passed over: the frame's memory is then neither read nor written there.
inline void mergeRange(unsigned int* __restrict px, const unsigned int* __restrict bg, int from,
                       int to) {
    constexpr int kBlock = 64;
    int i = from;
    for (; i + kBlock <= to; i += kBlock) {
        unsigned int any = 0;
        for (int k = 0; k < kBlock; ++k) any |= bg[i + k];
        if (any >> 31) mergeRun(px, bg, i, i + kBlock);
    }
    mergeRun(px, bg, i, to);
}

void requireSameSize(const xrayc::XCFrame<unsigned int>* p,
                     const xrayc::XCFrame<unsigned int>* bg) {
    if (p == nullptr || bg == nullptr || p->nEl() != bg->nEl()) throw IntErrMaskSize(__LINE__);
}

}  // namespace

// ---- run sums ----

IntSpotSizes::IntSpotSizes()
    : m_adjIOvSig(3, 0, 1.0, 1.0, 1.0),
      m_adjProfBounds(3, 0, 1.0, 1.0, 1.0),
      m_hklOverlap(3, 0, 0.0, 0.0, 0.0) {}

void IntSpotSizes::reset(bool bAdjust) {
    const xrayc::DVector adjI = m_adjIOvSig, adjP = m_adjProfBounds;
    *this = IntSpotSizes();
    if (!bAdjust) {
        m_adjIOvSig = adjI;
        m_adjProfBounds = adjP;
    }
}

// ---- lifecycle ----

IntState& intState() {
    return s_int;
}

IntRunState& intRunState() {
    return s_int.run;
}

void intConstruct(int nrows, int ncols, int ihalf, int nframes, int nxhalf, int nyhalf, int nzhalf,
                  int nRegions, const float& thresh, bool blend) {
    // a run starts from a fresh record; the frame normalisation spans the runs of a command
    const IntFrameNorm norm = s_int.norm;
    s_int = IntState{};
    s_int.norm = norm;
    s_int.mpQueue = makeQueue(nrows, ncols, ihalf, nframes);
    frqEOF().qResetEOF();
    Profile::setDefaultSize(nzhalf, nyhalf, nxhalf);
    const float thr = std::fabs(thresh) >= 1e-6f ? 0.02f : 0.0f;
    try {
        s_int.mpModels = std::make_unique<Models>(nRegions, thr, blend);
    } catch (const std::bad_alloc&) {
        throw IntErrModelAlloc(__LINE__);
    }
    // the parts after the profile size: their profiles take this run's half-widths. The frame
    // step's part is made by its first use, at the run's first frame: its hundred spot records
    // would otherwise add to the peak of the initial passes.
    s_int.prepare = intNewPrepareState();
    s_int.integrate = intNewIntegrateState();
    s_int.profile = intNewProfileState();
    s_int.markup = intNewMarkupState();
    msprfModel().destroy();
    msprfWorking().destroy();
    msprfModel().init();
    msprfWorking().init();
}

void intTerm() {
    // plots the run's end did not finish belong to a run that did not end well
    intAbandonPartialityPlots();

    const IntFrameNorm norm = s_int.norm;
    s_int = IntState{};
    s_int.norm = norm;
    rfwbTerm();
    msprfModel().destroy();
    msprfWorking().destroy();
}

FrameQueue* intQueue() {
    return s_int.mpQueue.get();
}

void intResetFrameNorm() {
    s_int.norm = IntFrameNorm{};
}

Models* intModels() {
    return s_int.mpModels.get();
}

XformSpotParam& intXSpot() {
    return s_int.mXSpot;
}

IntSpotSizes& intSpotSizes() {
    return s_int.mSpotSizes;
}

float intNormTarget() {
    return s_int.norm.target;
}

void intSetAccurateTiming(bool b) {
    s_int.norm.accurateTiming = b;
}

bool intAccurateTiming() {
    return s_int.norm.accurateTiming;
}

float intComputeVNorm(bool bBeamMon, const float& reqtime, const float& reqwidth,
                      const float& this_time, const float& this_width, int moncounts) {
    float& target = s_int.norm.target;
    float factor = 1.0f;
    if (bBeamMon) {
        if (target < -9990.0f) target = static_cast<float>(moncounts);
        if (target > 0.0f && moncounts > 0) factor = target / static_cast<float>(moncounts);
    } else if (s_int.norm.accurateTiming) {
        if (target < -9990.0f && reqwidth != 0.0f) target = std::fabs(reqtime / reqwidth);
        if (target > 0.0f && this_time > 0.0f) factor = target * std::fabs(this_width / this_time);
    }
    return factor;
}

void intSetAllowMultithreaded(bool b) {
    s_int.run.allowMultithreaded = b;
}

bool intAllowMultithreaded() {
    return s_int.run.allowMultithreaded;
}

void intSetForceSingleThreaded(bool b) {
    s_int.run.forceSingleThreaded = b;
}

bool intForceSingleThreaded() {
    return s_int.run.forceSingleThreaded;
}

void intSetHKLF5BatchNumber(bool b) {
    s_int.run.hklf5BatchNumber = b;
}

bool intHKLF5BatchNumber() {
    return s_int.run.hklf5BatchNumber;
}

void intSetReduceBGSum(bool b) {
    s_int.run.reduceBGSum = b;
}

bool intReduceBGSum() {
    return s_int.run.reduceBGSum;
}

bool intOpenPartialityPlots() {
    intAbandonPartialityPlots();
    static const char* const kNames[3] = {"partials.plt", "partial2.plt", "partial3.plt"};
    for (int i = 0; i < 3; ++i) {
        // the plot writers rely on all three being open whenever the flag is set
        if (partialityPlots()[i].open(kNames[i], "") != 0) {
            intAbandonPartialityPlots();
            return false;
        }
    }
    for (int i = 0; i < 3; ++i) partialityPlots()[i].file().puts("!@!S0\n!@!M.\n");
    s_int.mbPartialityPlot = true;
    return true;
}

void intFinishPartialityPlots() {
    if (!s_int.mbPartialityPlot) return;
    if (s_int.mpModels) {
        FILE* plot3 = intPartialityFile(2);
        const Models& m = *s_int.mpModels;
        for (int i = 0; i < Models::NZBINS; ++i)
            std::fprintf(plot3, "%8.4f,%8.3f\n", m.m_avz[i], m.m_avi[i]);
        std::fputs("!@!P\nS1\n!@!M+\n", plot3);
        for (int i = 0; i < Models::NZBINS; ++i) {
            const double z = m.m_avz[i];
            const double hw = z >= 0 ? m.m_hw_u : m.m_hw_l;
            std::fprintf(plot3, "%8.4f,%8.3f\n", z, zFPeakPartiality(hw, m.m_xoff, z, 0));
        }
    }
    s_int.mbPartialityPlot = false;
    // all three reach the system before any is put in place: a full disk leaves the earlier set
    xrayc::XCTempFile* plots = partialityPlots();
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < 3; ++i) {
            std::string why;
            if ((pass == 0 ? plots[i].flush(&why) : plots[i].commit(&why)) != 0) {
                const std::string name = plots[i].target();
                intAbandonPartialityPlots();
                throw IntErrPlotWrite(__LINE__, name, why);
            }
        }
}

void intAbandonPartialityPlots() {
    s_int.mbPartialityPlot = false;
    if (!s_int.partialityPlots) return;  // never opened
    for (int i = 0; i < 3; ++i) s_int.partialityPlots[i].abandon();
}

FILE* intPartialityFile(int i) {
    if (!s_int.mbPartialityPlot || i < 0 || i > 2) return nullptr;
    return partialityPlots()[i].file().getFp();
}

// Made once on first use and never destroyed: a worker finishing a spot may still take it
// while the run ends, and programs that never construct a run lock it too.
// Synchronisation, not state: it stays outside the engine's record.
void* intReflectionMutex() {
    static void* const m = [] {
        void* h = nullptr;
        xrayc::thrCreateMutex(&h);
        return h;
    }();
    return m;
}

// ---- frame intake ----

int intStartQueue(const std::string& file, const std::string& dflt, double timeout,
                  const float& width, const float& /*spotdeg*/, const IntInOpt& sIn) {
    FrameQueue* q = s_int.mpQueue.get();
    const int result = q->startQueue(file, dflt, timeout, sIn.bIsVKT);
    intoInitFrameNumber();
    // the start reads the run's first frames in turn, the first into the window's first place
    for (int j = q->qlo(); j <= q->qhi(); ++j) {
        float time = 0, frameWidth = 0;
        SangAngles sangs{};
        int nrows = 0, ncols = 0, moncounts = 0;
        takeInFrame(q, j, j - q->qlo(), sIn, width, &time, &sangs, &frameWidth, &nrows, &ncols,
                    &moncounts);
    }
    return result;
}

int intAddFrame(const std::string& file, const std::string& dflt, const IntInOpt& sIn,
                const float& widnom, const float& /*spotdeg*/, int nRemaining, FrameQueue* q,
                float* time, SangAngles* sangs, float* width, int* nrows, int* ncols,
                int* moncounts) {
    if (sIn.bWriteMarkups) markWrite(q, true);
    const int result = q->addFrame(file, dflt, sIn.dTimeout, q->qseqnum() < sIn.nFrames, sIn.bIsVKT,
                                   nRemaining, false);
    if (xrayc::dbgGetLevel() >= 2) q->printState();
    if (result != 0) return result;
    // past the end of the data the window only slides: its newest frame is the one taken in
    // before, and it gives the step its values again
    takeInFrame(q, q->qhi(), q->qaddedframe(), sIn, widnom, time, sangs, width, nrows, ncols,
                moncounts);
    return 0;
}

bool intIsEndOfData(int result) {
    const FrameQueue* q = s_int.mpQueue.get();
    // the queue gives -1 only once its window holds no frame left to integrate; a step that
    // failed while the window still does has not run out of frames, even after forceEOF
    return result == -1 && q != nullptr && q->qeof() && q->qsize() < q->qhalf() + 1 &&
           (q->qsize() == 0 || q->qProcessed(0));
}

void intReconstructQueue(int nrows, int ncols, int ihalf, int nframes) {
    s_int.mpQueue.reset();  // the old queue's frames go before the new queue's are made
    s_int.mpQueue = makeQueue(nrows, ncols, ihalf, nframes);
}

// ---- background step and mask merge ----

int intUpdateBG(FrameQueue* q, int iLoPos, int iHiPos, const float& zsize, const float& widnom,
                PINT_PUTWARNFUNC PUTWARN) {
    xrayc::FrmDetType type = xrayc::FRM_MULTIWIRE;
    float readnoise = 0, eperadu = 0, eperphoton = 0;
    int bias = 0, fullscale = 0;
    xrayc::frmGetEsdParams(&type, &readnoise, &eperadu, &eperphoton, &bias, &fullscale);
    const bool isCCD = type != xrayc::FRM_MULTIWIRE && type != xrayc::FRM_MIRAL;

    const int lo = std::max(iLoPos, q->qlo());
    const int hi = std::min(iHiPos, q->qhi());
    if (hi < lo) return 0;
    int nupd = 0;
    for (int j = lo; j <= hi; ++j) {
        const xrayc::XCFrame<unsigned int>* p = q->pframe(j);
        if (p == nullptr) throw IntErrQueueBounds(__LINE__);
        const int ntopped = bgfUpdate(isCCD, p, zsize, widnom, q->getCoincidenceCorrection(j),
                                      &nupd, q->poffset(j));
        if (ntopped > 0 && PUTWARN)
            PUTWARN(2, true,
                    "WARNING:  Background contains " + std::to_string(ntopped) + " topped pixels");
    }
    return nupd;
}

void intMergeActiveMask(FrameQueue* q, int ipos) {
    int lo = q->qlo(), hi = q->qhi();
    const bool all = ipos <= -9999;
    if (!all) lo = hi = std::min(ipos, hi);
    const xrayc::XCFrame<unsigned int>* bg = bgfFrame()->frame();
    for (int j = lo; j <= hi; ++j) {
        xrayc::XCFrame<unsigned int>* p = q->pframe(j);
        if (j < q->qlo() || j > q->qhi() || p == nullptr) throw IntErrQueueBounds(__LINE__);
        if (dynmIsAvailable()) {
            if (all && j == lo)
                dynmReReadFirstMask();
            else
                dynmReadNextMask();
            dynmMergeIfAvailable(p);
        }
        intMergeActiveMaskAll(p, bg);
    }
}

void intMergeActiveMaskAll(xrayc::XCFrame<unsigned int>* p,
                           const xrayc::XCFrame<unsigned int>* bg) {
    requireSameSize(p, bg);
    const int n = std::max(1, xrayc::thrGetComputingThreads());
    const int npix = p->nEl();
    if (n < 2) {
        s_int.mnMergeSlices = 0;
        mergeRange(p->data(), bg->data(), 0, npix);
        return;
    }
    std::vector<intMergeActiveMaskPixelsThread>& recs = s_int.mergeRecords;
    if (static_cast<int>(recs.size()) < n) recs.resize(n);
    // every pixel is merged alone, so where the slices start changes nothing
    const int count = std::max(1, std::min(n, npix));
    s_int.mnMergeSlices = count;
    s_int.mergeBalance.run(&intMergeActiveMaskPixelsThread::entry, recs.data(), npix, count,
                           [&](int k, int from, int to) {
                               intMergeActiveMaskPixelsThread& r = recs[k];
                               r.m_p = p;
                               r.m_bg = bg;
                               r.m_iFrom = from;
                               r.m_iTo = to;
                               r.m_bHasResult = false;
                           });
}

void intSetMergeShares(const std::vector<double>& shares) {
    s_int.mergeBalance.setShares(shares);
}

void intMergeActiveMaskPixels(xrayc::XCFrame<unsigned int>* p,
                              const xrayc::XCFrame<unsigned int>* bg, int iFrom, int iTo) {
    requireSameSize(p, bg);
    mergeRange(p->data(), bg->data(), std::max(0, iFrom), std::min(iTo, p->nEl()));
}

void intMergeActiveMaskPixelsThread::entry(void* args) {
    auto* r = static_cast<intMergeActiveMaskPixelsThread*>(args);
    mergeRange(r->m_p->data(), r->m_bg->data(), r->m_iFrom, r->m_iTo);
    r->m_bHasResult = true;
}

const intMergeActiveMaskPixelsThread* intMergeActiveMaskRecords(int* n) {
    *n = s_int.mnMergeSlices;
    return s_int.mergeRecords.data();
}

// ---- spot profile parameters ----

void intGetSmallConvolver(int flags[3]) {
    for (int i = 0; i < 3; ++i) flags[i] = s_int.smallConvolver[i];
}

namespace {

// The first component's orientation; a map or component entry of 0 or less selects the first.
const Orientation& firstOrientation(const SampCompound& s) {
    const int m = s.iMap(0);
    const int isamp = m == 0 ? 0 : std::abs(m) - 1;
    const int c = s.iComp(0);
    const int icomp = c <= 0 ? 0 : c - 1;
    return s.sc_ori(isamp, icomp);
}

// Degrees subtended by one pixel at the crystal.
double pixelDegrees(const PhysChar& sDet, const Orientation& ori) {
    const double upixpercm = xrayc::frmReducedToPix(sDet.m_fPixPerCm);
    return 2.0 * std::atan(0.5 / (upixpercm * sDet.m_fCmToGrid + ori.m_d_pix)) * kDegPerRad;
}

constexpr double padRatio = 7.0 / 9.0;
constexpr double dShannonPad = 1.25;
constexpr double kSmallConvolverFactor = 0.6;

}  // namespace

void intSetupSpotProfileParams(bool bSet, int nrows, int ncols, const xrayc::FVector& spotsize,
                               const xrayc::FVector& rotaxis, const SangAngles& sangs,
                               const IntInOpt& sIn, const PhysChar& sDet, SampCompound* samp,
                               const float& widnom, XformSpotParam* xspot,
                               PINT_PUTLINEFUNC PUTLINE) {
    IntSpotSetup& w = s_int.spotSetup;
    int(&smallConvolver)[3] = s_int.smallConvolver;
    if (sIn.iRun == -1) {
        int& big = s_int.iBigConvolver;
        if (big < 0) {
            int v = 0;
            big = xrayc::envGetAsInt("ZENT$LARGER_CONVOLVER", &v) == 0 && v != 0 ? 1 : 0;
        }
        for (int& f : smallConvolver) f = big ? 0 : 1;
    }
    if (xrayc::dbgGetLevel() >= 3)
        listPutLine("Smaller convolver: " + std::to_string(smallConvolver[0]) + " " +
                    std::to_string(smallConvolver[1]) + " " + std::to_string(smallConvolver[2]));

    const Orientation& ori = firstOrientation(*samp);
    const double pixDeg = pixelDegrees(sDet, ori);

    xspot->m_spotsizePPD.az(0) = spotsize.az(0) / pixDeg;
    xspot->m_spotsizePPD.az(1) = spotsize.az(1) / pixDeg;
    xspot->m_spotsizePPD.az(2) = spotsize.az(2);
    xspot->m_pixToDeg = pixDeg;
    xspot->m_frameToDeg = std::fabs(widnom);
    for (int i = 0; i < 3; ++i) {
        w.avgDLambda.az(i) = 0.0f;
        xspot->m_spacing.az(i) = 1.0;
        xspot->m_profsize.az(i) = 1.0;
    }
    float zwidth = 0.0f;
    intComputeNominalProfileTransform(bSet, nrows, ncols, rotaxis, sangs, sIn, sDet, *xspot,
                                      w.avgDLambda, widnom, ori, &w.nominalXforms, &zwidth);

    const xrayc::DVector ones(3, 0, 1.0, 1.0, 1.0);
    w.nominalXforms.xformProfileBounds(ones, &w.dProfSpotScale);
    const int half[3] = {Profile::m_dfltxhalf, Profile::m_dfltyhalf, Profile::m_dfltzhalf};
    for (int i = 0; i < 3; ++i) {
        w.dPNpts.az(i) = (2 * half[i] + 1) * padRatio;
        xspot->m_spacing.az(i) =
            w.dProfSpotScale.az(i) * xspot->m_spotsizePPD.az(i) / w.dPNpts.az(i);
        w.dPShannon.az(i) = w.dProfSpotScale.az(i) * dShannonPad;
        if (i == 2) w.dPShannon.az(i) *= std::fabs(widnom);
        if (smallConvolver[i] == 1) w.dPShannon.az(i) *= kSmallConvolverFactor;
        xspot->m_profconv.az(i) = 1.0;
    }
    const int naxes = sIn.bWide ? 2 : 3;
    for (int j = 0; j < naxes; ++j) {
        double& sp = xspot->m_spacing.az(j);
        double& conv = xspot->m_profconv.az(j);
        const double shannon = w.dPShannon.az(j);
        if (!(sp < shannon)) continue;
        if (smallConvolver[j] == 1) {
            sp = (w.dProfSpotScale.az(j) * xspot->m_spotsizePPD.az(j) + 2 * shannon) * padRatio /
                 w.dPNpts.az(j);
            conv = shannon / sp;
        } else {
            const double r = shannon / sp;
            const double dScale = 1 + 2 * (r - 1) / w.dPNpts.az(j);
            conv = r / dScale;
            sp = dScale * sp;
        }
    }
    if (PUTLINE) {
        char line[128];
        std::snprintf(line, sizeof line, "Pixel spacing (deg):           %8.3f", pixDeg);
        PUTLINE(line);
        std::snprintf(line, sizeof line, "Profile X,Y,Z spacing (deg):   %8.3f%8.3f%8.3f",
                      xspot->m_spacing.az(0), xspot->m_spacing.az(1), xspot->m_spacing.az(2));
        PUTLINE(line);
        std::snprintf(line, sizeof line, "Profile convolver halfwidth:   %8.2f%8.2f%8.2f",
                      xspot->m_profconv.az(0), xspot->m_profconv.az(1), xspot->m_profconv.az(2));
        PUTLINE(line);
    }
    for (int i = 0; i < 3; ++i) xspot->m_profsize.az(i) = 2 * half[i] + 1;
}

void intComputeNominalProfileTransform(bool bSet, int nrows, int ncols,
                                       const xrayc::FVector& rotaxis, const SangAngles& sangs,
                                       const IntInOpt& sIn, const PhysChar& sDet,
                                       const XformSpotParam& xspot, const xrayc::FVector& dlambda,
                                       const float& width, const Orientation& ori, Xforms* xforms,
                                       float* zwidth) {
    const double upixpercm = xrayc::frmReducedToPix(sDet.m_fPixPerCm);
    const int detHalfPix = (ncols + 1) / 2;
    const double detHalfAngle =
        std::atan(detHalfPix / (upixpercm * sDet.m_fCmToGrid + ori.m_d_pix)) * kDegPerRad;
    SangAngles beamAtEdge = sangs;
    beamAtEdge.m_2theta = detHalfAngle;
    beamAtEdge.m_angs[0] = static_cast<float>(detHalfAngle);

    CoordXYGeo xygeo;
    intsComputeNominalPosition(nrows, ncols, beamAtEdge, rotaxis, sDet, ori, &xygeo);
    xrayc::DVector v0(3, 0);
    geoXYToV(xygeo, ori, beamAtEdge, &v0);
    const double rot1 = beamAtEdge.m_bphiscan ? beamAtEdge.m_phi : beamAtEdge.m_omega;
    const CoordXYRaw xyraw(xygeo);
    xforms->computeProfileTransform(v0, xyraw, rot1, beamAtEdge, width, xspot, dlambda, ori,
                                    sIn.bDeconvolveA12);
    if (bSet) {
        xformXYZStretch(v0, xyraw, rot1, beamAtEdge, width, xspot, dlambda, ori, false, nullptr,
                        nullptr);
        xformNominalXforms() = *xforms;
    }
    const double w = width == 0.0f ? 1.0 : width;
    *zwidth =
        std::fabs(w) > std::ldexp(1.0, -52) ? static_cast<float>(xforms->zExtentDeg() / w) : 1.0f;
}

// ---- run values read by spot profile assembly ----

DiamParam& intDiamondAnvilParams() {
    return s_int.diamond;
}

void intSetFrameSource(bool bIsVKT, bool bIsVintrel) {
    s_int.mbIsVKT = bIsVKT;
    s_int.mbIsVintrel = bIsVintrel;
}

bool intIsVKT() {
    return s_int.mbIsVKT;
}

bool intIsVintrel() {
    return s_int.mbIsVintrel;
}
