// The integration engine: the options, state and steps of a run and the parts of a frame's
// integration. Its sections, and the sources that hold them:
//   listing callbacks, options of a run, run state and lifecycle, frame intake, background
//     step and active-mask merge, spot profile parameters, record output switches: int_lib.cpp
//   spot integration: int_integrate.cpp (its run switches and the frame normalisation:
//     int_lib.cpp)
//   pairwise overlap of two predicted reflections: int_overlap.cpp
//   spot profile assembly: pixel exclusion int_exclude.cpp, the observed profile
//     int_profile.cpp, the twin model int_twin.cpp (the diamond cell and frame source:
//     int_lib.cpp)
//   mark-ups: int_markup.cpp
//   frame prediction and overlap classes: int_predict.cpp
//   prime step: int_prime.cpp
//   frame step, frame step timing: int_step.cpp
// Calls go from the steps down to the parts and from the parts down to the run state
// (int_lib.cpp), which calls only the spot support (ints_lib.h), the mark-up frames
// (mark_lib.h) and the hold buffer's storage (rfwb_lib.cpp). What the engine's sources share
// beside this header is in engine/int_internal.h, the int_* sources' state among it (IntState).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

// ---- listing callbacks ----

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
// below 1e-6, then 0), the fine-sampled region sets and the reflection mutex. Everything else of
// the engine's state starts afresh, as in the process's first run, but the frame normalisation
// target, which spans the runs of a command (intResetFrameNorm).
void intConstruct(int nrows, int ncols, int ihalf, int nframes, int nxhalf, int nyhalf, int nzhalf,
                  int nRegions, const float& thresh, bool blend);
// Ends the run: drops partiality plots the run did not finish (intFinishPartialityPlots puts
// finished ones in place) and releases everything intConstruct and the steps made, the frame
// normalisation target kept.
void intTerm();
// The run's frame queue; null outside a run.
FrameQueue* intQueue();
// The first frame of the next run sets a new normalisation target.
void intResetFrameNorm();

// Opens the three partiality plots afresh ("partials.plt", "partial2.plt", "partial3.plt") with
// their headers, under temporaries that intFinishPartialityPlots puts in place; false, with none
// open, when one cannot be opened.
bool intOpenPartialityPlots();
// At the end of a run that ended well: writes the last plot's averages and puts the three in
// place, or none of them, raising the error that names the one that could not be written. Plots
// a run leaves unfinished are dropped by intTerm.
void intFinishPartialityPlots();
// Drops the open partiality plots of a failed run; the plots of an earlier run stay.
void intAbandonPartialityPlots();
// Plot file 0..2 while the plots are open, else null.
FILE* intPartialityFile(int i);
// The reflection mutex shared by the spots of a frame; it exists for the life of the process.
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

// Starts the run's queue at file and takes in the first frames, each held to the run as by
// intAddFrame, width being the run's nominal frame width; the queue's result.
int intStartQueue(const std::string& file, const std::string& dflt, double timeout,
                  const float& width, const float& spotdeg, const IntInOpt& sIn);
// Adds the next frame to q and takes it in; 0 with the new frame's values, else the queue's
// non-zero end-of-data result. A frame whose linear scale is not the run's, or whose increment
// is 0 or runs against widnom, the run's nominal width, is an error naming it.
int intAddFrame(const std::string& file, const std::string& dflt, const IntInOpt& sIn,
                const float& widnom, const float& spotdeg, int nRemaining, FrameQueue* q,
                float* time, SangAngles* sangs, float* width, int* nrows, int* ncols,
                int* moncounts);
// A new queue for the run in place of the old one.
void intReconstructQueue(int nrows, int ncols, int ihalf, int nframes);
// A step's result means the frames ran out: -1 with the run's queue at the end of its data and
// no frame left in its window to integrate. Any other failure, -1 included, is an error of the
// run.
bool intIsEndOfData(int result);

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
// The pixels of a merge go to its slices by how fast each thread has been. This sets the slices'
// shares of the pixels (made to sum to 1) until merges have measured others; empty: even slices.
void intSetMergeShares(const std::vector<double>& shares);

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

// ---- spot integration ----

struct IntSpotInput;
class Profile;
class SpotStatus;
struct SPrfTprFit;

// Run switches of the integration (main thread, while no pool work runs). The first switch
// records that a spot of the run has passed isOkForOutput; the frame step clears it at a run's
// first frame. The prime step sets the forced single-threaded mode from ZENT$FORCE_SINGLE,
// which keeps every spot on the calling thread.
void intSetAllowMultithreaded(bool b);
bool intAllowMultithreaded();
void intSetForceSingleThreaded(bool b);
bool intForceSingleThreaded();

// The normalisation factor of one frame against the run's target (set from the run's first
// frame): by beam-monitor counts, else with accurate timing by time per degree, else 1.
float intComputeVNorm(bool bBeamMon, const float& reqtime, const float& reqwidth,
                      const float& this_time, const float& this_width, int moncounts);

// Sums of one spot's profile fit and summation over its peak mask.
struct IntProfileSums {
    double wsumModelSq = 0;    // w m^2
    double wsumModelxObs = 0;  // w m o
    double wsumVar = 0;        // (w m)^2 var
    double sumModel = 0;       // m over the weighted voxels
    double sumObs = 0;
    double sumVar = 0;
    double correl = 0;          // correlation of observed and model
    double sumAllModel = 0;     // m over every voxel of the mask
    double sumLessMissing = 0;  // m over the observed voxels of the mask
    double sumBoxModel = 0;     // m over every voxel of the box, inside the mask or not
    int nAllModel = 0;
    int nLessMissing = 0;
    int nInactive = 0;
};

// Fit and summation sums of an observed profile (pixels, variances pixvar) against a model
// (variances varmodel) over mask > 0.5; mask -1 marks inactive voxels, -2 missing ones, both set
// flag 15, as does an empty observed voxel inside the mask. The fit weight is 1/var^dLSFitWt,
// var floored at the squared read noise on a CCD; dLSFitWt <= 0 weights every voxel 1.
void intSumSpot(const Profile& pixels, const Profile& pixvar, const Profile& model,
                const Profile& varmodel, const Profile& mask, const double& dLSFitWt,
                IntProfileSums* psums, SpotStatus* status);

// The share of the spot's intensity of each member of it's overlap chain (at most 12, from
// its head) into portion: the observed profile at each member's predicted position, scaled to
// add up to 1 with no share beyond 3 in magnitude; 1/n each when that cannot be trusted.
void intTwinApportionIntensities(const HKLSetEntry* it, const Xforms& xforms,
                                 const xrayc::FVector& cenXYZ, const Profile& pixels,
                                 xrayc::FVector* portion);

// Integrates the spot whose record is it's m_userdata1: model and peak mask, profile assembly
// (with the topped-peak passes), fit and summation, missing-intensity rules, overlap shares and
// flags into the record. Runs on any pool thread.
void intIntegrateSpot(const FrameQueue* q, HKLSetEntry* it, const Models* mprf, int nrows,
                      int ncols, int nExp, const float& width, const float& zspotsize,
                      const SangAngles& sangs, const IntInOpt& sIn, const SampCompound* samp,
                      const float& queueangle, const float& fLSFitWt, bool bForgiveMissing);
// What a caller does beside a frame's integration, both optional. after(ctx, i) runs on the
// thread that integrated record i, straight after it. finish(ctx) runs on the calling thread
// after each spot that thread integrates and while it waits for the workers, and returns true
// once nothing is left for it. It is not called again once a spot has failed; its own
// error ends its calls and is raised after the integration's errors. What finish changes
// must be nothing the integration of another spot reads.
struct IntSpotFollowUp {
    void (*after)(void* ctx, int i) = nullptr;
    bool (*finish)(void* ctx) = nullptr;
    void* ctx = nullptr;
};

// Integrates records 0..npsd-1 of vpsd, on the computing threads when there are two or more of
// them and of the spots and single-threading is not forced: the costliest spots first
// (intEstimateSpotPixels), the calling thread taking the cheapest and finishing spots
// meanwhile; then hands the strong spots' fine profiles to the working set.
// Every spot is integrated, and each belongs to the slice of its index (one per thread, their
// lengths at most one apart) for its error: a failing worker slice's text is thrown as an
// IntThreadErr (the lowest-numbered one); an error of the calling thread's slice is passed on
// once every worker has finished. Records of a failed preparation (m_nTwinOverlaps < 0) keep
// cleared values with flag 12.
void intIntegrateAllSpots(IntSpotInput* vpsd, int npsd, const FrameQueue* q, const Models* mprf,
                          int nrows, int ncols, int nExp, const float& widnom,
                          const float& zspotsize, const SangAngles& sangs, const IntInOpt& sIn,
                          const SampCompound* samp, const float& queueangle, const float& fLSFitWt,
                          bool bForgiveMissing, const IntSpotFollowUp& follow = {});

// Task record of one integration slice, one per computing thread, each on its own cache line.
struct alignas(64) intIntegrateSpotsThread {
    static void entry(void* args);

    IntSpotInput* m_vpsd = nullptr;
    int m_iFrom = 0;
    int m_iTo = 0;
    const FrameQueue* m_q = nullptr;
    const Models* m_mprf = nullptr;
    int m_nrows = 0;
    int m_ncols = 0;
    int m_nExp = 1;
    float m_widnom = 0;
    float m_zspotsize = 0;
    SangAngles m_sangs{};
    const IntInOpt* m_sIn = nullptr;
    const SampCompound* m_samp = nullptr;
    float m_queueangle = 0;
    float m_fLSFitWt = 0;
    bool m_bForgiveMissing = false;
    const IntSpotFollowUp* m_follow = nullptr;
    bool m_bHasResult = false;
};
// The slice records of the last integration (for inspection; main thread).
const intIntegrateSpotsThread* intIntegrateSpotsRecords(int* n);

// ---- pairwise overlap of two predicted reflections -------------------------------------------

// Whether two predicted reflections (raw position, crossing angle in degrees) overlap: their
// offset lies within dBoxSizePPD (x and y in pixels, scan angle in degrees) and, unless
// twinBoxRatio is below -1, at least the share twinMinComVol of the run's model profile at the
// first stays significant when shifted by their separation in profile space (scaled by 0.95 /
// twinSeparation). In wide-frame mode the separation leaves the scan angle out and the share
// is scaled down by the angular offset instead. Needs the run's model profiles.
bool intIsOverlap(const CoordXYRaw& xy1pred, float r1pred, const CoordXYRaw& xy2pred, float r2pred,
                  int nrows, int ncols, const Xforms& xforms, const xrayc::DVector& dBoxSizePPD,
                  double twinBoxRatio, double twinSeparation, double twinMinComVol, bool bWide);

// ---- spot profile assembly ---------------------------------------------------------------

class HKLs;
class Profile;
class SpotStatus;
struct SPrfTprFit;
class DiamParam;

// What pixel exclusion decided for one pixel: used, left out, or topped (handed to the
// topped-peak pass).
enum IntExclPixStatus { eExclFALSE = 0, eExclTRUE = 1, eExclTPR = 2 };

// An angle difference in degrees folded into (-180, 180].
double intFoldAngle(double d);

// Index-space half-box (x, y, z = h, k, l) within which a pixel belongs to its own reflection.
extern const double intExc_dHKLMax[3];

// The part of the spot's scan range zspotlo..zspothi (degrees) that falls on the frame
// zframe_lo..zframe_hi: the rounded spot centre on it, the inclusive pixel box (at least two
// columns and rows, inside the frame) and the z offset of that part's middle from cenXYZ z.
// bWideSinglet spans the box over both ends of the part.
void intGetSpotBoundsThisZ(int nrows, int ncols, bool bWideSinglet, const xrayc::FVector& cenXYZ,
                           const Xforms& xforms, const double& zspotlo, const double& zspothi,
                           const double& zframe_lo, const double& zframe_hi, int* iXCenThisZ,
                           int* iYCenThisZ, int* x0, int* y0, int* x1, int* y1, double* dz);

// Whether one pixel enters the spot's profile. pxyzx / pxyz2: its profile position (alpha-1
// when bAlpha12 deconvolves) and alpha-2 position (x, y, z); pxyzmax: the exclusion box's
// half-widths; dhklx: its index offset from the spot's reflection (the absolute fractional
// index when the sample has satellites). Neighbours' and inactive pixels mark the mask (-2,
// -1); counters, neighbour offsets and flags 14, 15, 16 are updated. iInstance, pxyzmarg and
// nSubsystems are not used.
IntExclPixStatus intExcludePixelFromProfile(
    int iInstance, bool bWide, unsigned int ival, const double pxyzx[3], const double pxyz2[3],
    bool bAlpha12, Profile* mask, const double pxyzmax[3], const double pxyzmarg[3],
    const double dhklx[3], const HKLs& iHKLs, int nSpotComponents, int nSatelliteIndices,
    IntOvStrength iOvStrength, int iSample, int iSubsystem, int nSubsystems, int iLatt,
    IntTprPass eTprMode, int iMaxNonRescan, int* nRescanned, double dHklMax[3], SpotStatus* status);

// The pixels a spot's profile walk will visit: its boxes on the queued frames its z extent
// spans (a shutterless detector's skew of the scan start left out). What a spot's integration
// costs goes nearly with it; used to hand out the costly spots first.
double intEstimateSpotPixels(const FrameQueue* q, const HKLSetEntry* it, const Xforms& xforms,
                             int nrows, int ncols, float width, float zspotsize, float queueangle);

// Builds the observed profile of one spot (entry it, a member of its overlap chain) from the
// queued frames: background-subtracted, smeared into pixels with variances into pixvar,
// with centroid, peak and background sums, recorded fraction, scan extent and flags. The
// topped-peak pass eTprMode decides what happens to topped pixels. Runs on any pool thread.
void intMakeProfile(const FrameQueue* q, HKLSetEntry* it, int nrows, int ncols, int iSeq, int nExp,
                    IntTprPass eTprMode, float width, float zspotsize, const SangAngles& sangs,
                    const IntInOpt& sIn, const xrayc::FVector& cenXYZ, const SampCompound* samp,
                    float queueangle, const Profile& model, Profile* mask, const Xforms& xforms,
                    const xrayc::FVector& dlambda, int nSpotComponents, IntOvStrength iOvStrength,
                    Profile* pixels, Profile* pixvar, xrayc::FVector* centroid,
                    xrayc::FVector* vcentroid, float* pksum, float* bgavg, float* qusage,
                    float* fNonPartial, float* zmin, float* zmax, int* nRescanned,
                    xrayc::DVector* hklMaxOverlap, SPrfTprFit* tprFit, SpotStatus* status);

// Strong spots' fine profiles gathered by the first topped-peak pass wait here until the
// frame's pool work is done; this adds them to the working fine-sampled profiles in spot
// sequence order (main thread), so the working set never depends on which thread finished
// first, and empties the list. Returns the number added.
int intAddStrongProfilesToWorking();
// Strong profiles waiting (for inspection).
int intPendingStrongProfiles();

// The model of a spot overlapping other components' reflections: the region model (and its
// variance) laid down once per member of it's chain, shrunk by twinStretch (x, y, z) and
// moved to the member's predicted position, then normalised at threshold 0 and at thresh.
void intTwinMakeModelProfile(Profile* model, Profile* varModel, const float& thresh,
                             const HKLSetEntry* it, const Xforms& xforms,
                             const xrayc::FVector& twinStretch, const xrayc::FVector& cenXYZ);

// The run's diamond-anvil cell (axis and window angle); set up with the run.
DiamParam& intDiamondAnvilParams();
// Where the run's frames come from (set up with the run): the instrument server, and the
// detector system whose rescan threshold is 60000.
void intSetFrameSource(bool bIsVKT, bool bIsVintrel);
bool intIsVKT();
bool intIsVintrel();

// ---- mark-ups ----

// Draws one spot's pixel box (value 255, corner style iSeq) and its alpha-1 (1) and alpha-2
// (100) centre pixels into markframe's mark-up overlay, under the reflection mutex.
void intDrawMarkups(int iSeq, int nrows, int ncols, int x0, int y0, int x1, int y1,
                    bool bWideSinglet, const xrayc::FVector& cenXYZ, const double dlambda[3],
                    const Xforms& xforms, const double& zspotlo, const double& zspothi,
                    const double& zframe_lo, const double& zframe_hi,
                    xrayc::XCFrame<unsigned int>* markframe);

// Where two spots' marks meet on a frame, the later spot's show, as when the spots are taken
// one after the other. Profile assembly therefore only queues a spot's marks (same arguments
// as intDrawMarkups) while the pool works; the calling thread draws them all in spot sequence
// order once the frame's pool work is done, and drops what an interrupted one left.
void intQueueMarkups(int iSeq, int nrows, int ncols, int x0, int y0, int x1, int y1,
                     bool bWideSinglet, const xrayc::FVector& cenXYZ, const double dlambda[3],
                     const Xforms& xforms, const double& zspotlo, const double& zspothi,
                     const double& zframe_lo, const double& zframe_hi,
                     xrayc::XCFrame<unsigned int>* markframe);
// Draws the queued marks in spot sequence order and empties the queues (main thread, no pool
// work running). Returns the number of spot boxes drawn.
int intDrawQueuedMarkups();
// Empties the queues without drawing (main thread, no pool work running).
void intDropQueuedMarkups();

// ---- frame prediction and overlap classes ------------------------------------------------

// The separation scale of the collision tests along the scan.
constexpr double OVERLAP_BASIS = 0.95;

// Predicts component iComponent's reflections on the run queue's frame at position ipos
// (clamped to the newest), or on every queued frame for ipos -9999, each in as many angular
// sub-steps as its indices need. A position outside the queue is an error.
void intPredictFrame(int ipos, bool bAlpha12, int iComponent, const float& width,
                     const float& resmax, const xrayc::FVector& spotsize,
                     const XformSpotParam& xspot, const xrayc::FVector& rotaxis,
                     const SampCompound& samp, float* respad);

// Links the reflections of the queue's current and later frames that overlap it into its
// overlap chain, predicts every other member again at its own frame's angle, and classes the
// overlap: FULL when the members spread by at most 2 % of the box (divided by the box ratio)
// on every axis, STRONG within 10 %, else PARTIAL, for which the spot's profile transforms
// are compressed to hold the whole chain. v0 (12 entries) receives the members' reciprocal
// vectors from the chain's head, the twelfth and later ones all in the last slot. The number
// of other members, or -1 when one cannot be predicted again. PUTWARN is not used.
int intPredictOverlaps(FrameQueue* q, HKLSetEntry* it, int nrows, int ncols,
                       const xrayc::DVector& dBoxSizePPD, bool bAlpha12, const xrayc::DVector& v,
                       const SampCompound* samp, const SangAngles& sangs,
                       const xrayc::DVector& dProfsize, float twinBoxRatio, float twinSeparation,
                       float twinMinComVol, bool bWide, xrayc::FVector* twinStretch,
                       xrayc::DVector* v0, IntOvStrength* iOvStrength, Xforms* xforms,
                       PINT_PUTWARNFUNC PUTWARN);
// Joins into it's chain the overlapping reflections of the other components (nComponents in
// all) on the current and later frames; the members of the chain after its first.
int intFindInterOverlaps(FrameQueue* q, HKLSetEntry* it, int nrows, int ncols, const Xforms& xforms,
                         const xrayc::DVector& dBoxSizePPD, int nComponents, float twinBoxRatio,
                         float twinSeparation, float twinMinComVol, bool bWide);
// The same within it's own component for satellites: entries after it in the walk, never two
// main reflections.
int intFindIntraOverlaps(FrameQueue* q, HKLSetEntry* it, int nrows, int ncols, const Xforms& xforms,
                         const xrayc::DVector& dBoxSizePPD, float twinBoxRatio,
                         float twinSeparation, float twinMinComVol, bool bWide);
// Wide frames: flags (status 4) it and every queued reflection whose box meets it's along the
// scan on the same or a neighbouring frame; with bProcessOverlaps members of one chain never
// count and the flags spread over both chains. The number of collisions.
int intFindZCollisions(FrameQueue* q, HKLSetEntry* it, int nrows, int ncols, const Xforms& xforms,
                       const xrayc::DVector& dBoxSizePPD, const float& queueangle,
                       const float& width, int nComponents, bool bWide, bool bProcessOverlaps);
// Whether jt, on the frame iRelFrame positions from it's, collides with it along the scan;
// fZFrameIT is the middle angle of it's frame.
bool intIsZCollision(const HKLSetEntry& it, const HKLSetEntry& jt, const float& fZFrameIT,
                     const float& width, int iRelFrame, int nrows, int ncols, const Xforms& xforms,
                     const xrayc::DVector& dBoxSizePPD, bool bWide);

// ---- prime step ----------------------------------------------------------------------------

// Starts a run after intConstruct: resets the run's state and statistics, reads the engine's
// environment switches, opens the partiality plots when asked for, starts the frame queue
// with the first frames, sets up coordinates, profile sampling and the nominal transform from
// the first frame, predicts every queued frame and starts the running background. spotsize:
// x, y and z (scan) sizes in degrees. 0, or the code of what the body threw (message in
// *errstr): -9999 for the numerical and menu facilities, -1 for other standard exceptions.
int intIntreqPrimeLoop(const std::string& file, const std::string& dflt, double timeout,
                       const IntInOpt& sIn, const float& widnom, const xrayc::FVector& spotsize,
                       const xrayc::FVector& rotaxis, SampCompound* samp, std::string* errstr,
                       PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);
// The body of the prime step; 0, throws on errors.
int intIntreqPrimeLoopMain(const std::string& file, const std::string& dflt, double timeout,
                           const IntInOpt& sIn, const float& widnom, const xrayc::FVector& spotsize,
                           const xrayc::FVector& rotaxis, SampCompound* samp,
                           PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);

// ---- frame step ----------------------------------------------------------------------------

// One frame of the run (index iframe from 0): takes in the next frame, predicts it, updates
// the background, integrates every spot of the queue's current frame and finishes each on the
// calling thread (corrections, records, hold buffer, models, refinement queues, strong-spot
// file, orientation-update sums, output, statistics), then applies due orientation updates
// and fits the partiality model. perFrame (18 x 9) and n_ls_queue (8) are cleared and filled;
// the other pointers receive the run's running figures. 0 for a processed frame, the queue's
// non-zero result at end of data (spots still held for overlaps are written first), or the
// code of a caught exception with the message in *errstr: -9999 for the numerical and menu
// facilities, -1 for other standard exceptions.
int intIntreqLoop(const std::string& file, const std::string& dflt, int iframe, const IntInOpt& sIn,
                  const IntRfOpt& sRef, const IntLsOpt& sLS, const float& widnom,
                  const xrayc::FVector& spotsize, const xrayc::FVector& rotaxis, const float& vnorm,
                  SampCompound* samp, xrayc::XCMatrix<float>* perFrame, int* n_ls_queue,
                  float* fracbgupd, float* fitscale, double* avMissingV, double* excessiveMissingI,
                  xrayc::DVector* hklOverlap, bool* bToppedReconst, std::string* errstr,
                  PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);
// The body of the frame step; throws on errors.
int intIntreqLoopMain(const std::string& file, const std::string& dflt, int iframe,
                      const IntInOpt& sIn, const IntRfOpt& sRef, const IntLsOpt& sLS,
                      const float& widnom, const xrayc::FVector& spotsize,
                      const xrayc::FVector& rotaxis, const float& vnorm, SampCompound* samp,
                      xrayc::XCMatrix<float>* perFrame, int* n_ls_queue, float* fracbgupd,
                      float* fitscale, double* avMissingV, double* excessiveMissingI,
                      xrayc::DVector* hklOverlap, bool* bToppedReconst, PINT_PUTLINEFUNC PUTLINE,
                      PINT_PUTWARNFUNC PUTWARN);

// ---- frame step timing ----

// Wall seconds the frame steps spent in each of their phases, summed over the steps since the
// last reset; a step that ends at the end of the data adds nothing. For benchmarks and
// listings that want to know where a frame's time goes. A run starts them at 0.
struct IntStepTimes {
    double intake = 0;      // the next frame read, decoded and queued
    double predict = 0;     // active-mask merge and prediction of the new frame
    double background = 0;  // running background, frame offsets, orientation-update set-up
    double prepare = 0;     // the spots' input records
    double integrate = 0;   // the spots integrated on the worker pool, and finished beside it
    double finish = 0;      // what is left of finishing once the last spot is integrated
    double frameEnd = 0;    // orientation updates, partiality fit, frame statistics, models
    int frames = 0;         // steps that processed a frame
    long spots = 0;         // spots they integrated
};
IntStepTimes& intStepTimes();
void intResetStepTimes();
