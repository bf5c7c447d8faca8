// The integration engine: the options of one run, the run's state with its construction and
// tear-down, the intake of frames into the frame queue, the running-background step, the
// merge of the active-pixel masks into queued frames, and the sampling of the spot profiles.
#pragma once

#include <cstdio>
#include <string>

#include "crystal/samp_lib.h"
#include "framebg/frq_lib.h"
#include "framebg/into_lib.h"  // IntAxis, the scan axes of a run
#include "geometry/ori_lib.h"
#include "geometry/physchar.h"
#include "geometry/sang_lib.h"
#include "profiles/mprf_lib.h"
#include "profiles/xformlib.h"
#include "reflections/rf_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/vec_lib.h"

// Listing callbacks of the engine: console writer, line writer (0 when written) and warning
// writer (level, end-of-warning flag, text; every line of a longer warning but the last
// passes false).
typedef void (*PINT_PUTSTRFUNC)(const std::string& s);
typedef int (*PINT_PUTLINEFUNC)(const std::string& s);
typedef int (*PINT_PUTWARNFUNC)(int level, bool bEOW, const std::string& s);

// ---- options of a run ------------------------------------------------------------------

struct IntInOpt {
    double dTimeout = 0.0;  // seconds to wait for a frame not yet on disk
    bool bForceLsInit = false;
    bool bWide = false;  // frames wide compared with the rocking width
    bool bBeamMon = false;
    bool bAlpha12 = false;
    bool bDeconvolveA12 = false;
    bool bForceIndividualBgOffsets = false;
    bool bBgPlanar = false;
    bool bSkewness = false;
    bool bIsVKT = false;
    bool bIsVintrel = false;
    bool bWriteMarkups = false;
    bool bTooMuchOverlap = false;
    int iTPR = 0;
    int iEffectiveQueue = 0;
    int iLsMod = 1;
    int iOrtUpdLen = 0;
    int iBatNo = 0;
    int iCryst = 0;
    int nFrames = 0;
    int iRun = 1;  // -j during the j-th preliminary shape pass
    int iTrueRun = 1;
    int iVerbosity = 0;
    float fStrongThresh = 0.0f;
    float fStartTime = 0.0f;
    float fResMax = 0.0f;
    float fIOvSMin = 0.0f;
    float fMachineErr = 0.0f;
    float fEsdScale = 1.0f;
    float fDVolDSTL2 = 0.0f;
    float fVolScale0 = 1.0f;
    float fTwinBoxRatio = 0.0f;
    float fTwinSeparation = 0.0f;
    float fTwinMinComVol = 0.0f;
    float fLorentzCutoff = 0.0f;
    float fLorentzCutoffModel = 0.0f;
    float fMaxMissing = 0.0f;
    float fSSBias = 0.0f;
    float fLinearScale = 1.0f;  // every frame of the run must carry this one
    float fDiamondPhi = 0.0f;
    float fDiamondAperture = 0.0f;  // 0 or less: no diamond-anvil cell
};

struct IntRfOpt {
    bool bShapeOnly = false;
    bool bNoFull = false;
    RfFile* rf = nullptr;
};

struct IntLsOpt {
    bool bLS = false;
    float fRes = 0.0f;
    float fSigmas = 0.0f;
    float fWt = 0.0f;
};

// Overlap class of a spot with its neighbours; pass of topped-peak reconstruction.
enum IntOvStrength { NO_OVERLAP = -9999, PARTIAL = 0, STRONG = 1, FULL = 2 };
enum IntTprPass { eTprNone = 0, eTprFirstPass = 1, eTprFit = 2, eTprBuild = 3, eTprRevert = 4 };

// Run sums behind the spot-size and missing-intensity estimates.
struct IntSpotSizes {
    IntSpotSizes();
    // Every sum, weight and count 0, the partiality flag off; with bAdjust also both
    // adjustment vectors back to 1.
    void reset(bool bAdjust);

    xrayc::DVector m_adjIOvSig;
    xrayc::DVector m_adjProfBounds;
    xrayc::DVector m_hklOverlap;
    double m_x = 0, m_y = 0, m_z = 0;
    double m_wx = 0, m_wy = 0, m_wz = 0;
    double m_fIOvSig = 0, m_wIOvSig = 0;
    double m_dMissingI = 0, m_dMissingV = 0;
    double m_wMissing = 0;
    int m_nExcessiveMissingI = 0;
    bool m_zBasisPartiality = false;
};

// Weight with which a frame's spots update the region model profiles.
constexpr float MODEL_UPDATE_WEIGHT = 0.125f;

// ---- run state and lifecycle -------------------------------------------------------------

// Starts a run: the frame queue (frame size, half-width, at most max(nframes, 1) frames), the
// default profile half-widths, the region model profiles (threshold 0.02 unless |thresh| is
// below 1e-6, then 0), the fine-sampled region sets and the reflection mutex.
void intConstruct(int nrows, int ncols, int ihalf, int nframes, int nxhalf, int nyhalf, int nzhalf,
                  int nRegions, const float& thresh, bool blend);
// Ends the run: writes the closing block of the partiality plots when they are open and
// releases everything intConstruct and the steps made.
void intTerm();
// The run's frame queue; null outside a run.
FrameQueue* intQueue();
// The first frame of the next run sets a new normalisation target.
void intResetFrameNorm();

// Opens the three partiality plots afresh ("partials.plt", "partial2.plt", "partial3.plt") with
// their headers; false, with none open, when one cannot be opened.
bool intOpenPartialityPlots();
// Plot file 0..2 while the plots are open, else null.
FILE* intPartialityFile(int i);
// The reflection mutex of the run (null outside a run).
void* intReflectionMutex();

// The run state the engine's modules share (main thread; pool work only reads it).
Models* intModels();
XformSpotParam& intXSpot();
IntSpotSizes& intSpotSizes();
float intNormTarget();
// Frames carry accurate timing: each is normalised by its own time per degree.
void intSetAccurateTiming(bool b);
bool intAccurateTiming();

// ---- frame intake ------------------------------------------------------------------------

// Starts the run's queue at file and takes in the first frames; the queue's result.
int intStartQueue(const std::string& file, const std::string& dflt, double timeout,
                  const float& width, const float& spotdeg, const IntInOpt& sIn);
// Adds the next frame to q and takes it in; 0 with the new frame's values, else the queue's
// non-zero end-of-data result.
int intAddFrame(const std::string& file, const std::string& dflt, const IntInOpt& sIn,
                const float& widnom, const float& spotdeg, int nRemaining, FrameQueue* q,
                float* time, SangAngles* sangs, float* width, int* nrows, int* ncols,
                int* moncounts);
// A new queue for the run in place of the old one.
void intReconstructQueue(int nrows, int ncols, int ihalf, int nframes);

// ---- background step and active-mask merge ---------------------------------------------------

// Folds the queued frames at iLoPos..iHiPos (clamped to the queue) into the running
// background; the updated-pixel count of the last frame, 0 when none was added.
int intUpdateBG(FrameQueue* q, int iLoPos, int iHiPos, const float& zsize, const float& widnom,
                PINT_PUTWARNFUNC PUTWARN);
// Merges the dynamic mask and the background's inactive pixels into the frame at position
// min(ipos, hi), or into every queued frame when ipos is -9999 or lower.
void intMergeActiveMask(FrameQueue* q, int ipos);
// Every pixel whose background value is negative becomes 0xFFFFFFFF in p; sliced over the
// computing threads.
void intMergeActiveMaskAll(xrayc::XCFrame<unsigned int>* p, const xrayc::XCFrame<unsigned int>* bg);
void intMergeActiveMaskPixels(xrayc::XCFrame<unsigned int>* p,
                              const xrayc::XCFrame<unsigned int>* bg, int iFrom, int iTo);

// Task record of one merge slice, one per computing thread, each on its own cache line.
struct alignas(64) intMergeActiveMaskPixelsThread {
    static void entry(void* args);

    xrayc::XCFrame<unsigned int>* m_p = nullptr;
    const xrayc::XCFrame<unsigned int>* m_bg = nullptr;
    int m_iFrom = 0;
    int m_iTo = 0;
    bool m_bHasResult = false;
};
// The slice records of the last merge on the pool (for inspection; main thread).
const intMergeActiveMaskPixelsThread* intMergeActiveMaskRecords(int* n);

// ---- spot profile parameters -------------------------------------------------------------

// Spot size (degrees) to profile sampling: spacings, convolver half-widths and box size into
// xspot, from the nominal transform of the run's representative spot (installed as the
// profile module's nominal transform with bSet).
void intSetupSpotProfileParams(bool bSet, int nrows, int ncols, const xrayc::FVector& spotsize,
                               const xrayc::FVector& rotaxis, const SangAngles& sangs,
                               const IntInOpt& sIn, const PhysChar& sDet, SampCompound* samp,
                               const float& widnom, XformSpotParam* xspot,
                               PINT_PUTLINEFUNC PUTLINE);
// The transform of the representative spot with the direct beam swung to the frame's edge,
// and its angular extent in frame widths (degrees when width is 0).
void intComputeNominalProfileTransform(bool bSet, int nrows, int ncols,
                                       const xrayc::FVector& rotaxis, const SangAngles& sangs,
                                       const IntInOpt& sIn, const PhysChar& sDet,
                                       const XformSpotParam& xspot, const xrayc::FVector& dlambda,
                                       const float& width, const Orientation& ori, Xforms* xforms,
                                       float* zwidth);
// The small-convolver flags per axis x, y, z (1: the small convolver).
void intGetSmallConvolver(int flags[3]);

// ---- record output switches ----

// Per-component batch numbers in multi-component records (ZENT$HKLF5, set by the prime step).
void intSetHKLF5BatchNumber(bool b);
bool intHKLF5BatchNumber();
// The run's average background is above 1000 counts: records carry the plain rounded average
// instead of a thousand times it (set by the frame step).
void intSetReduceBGSum(bool b);
bool intReduceBGSum();
