// The engine's spot support, and the records, statistics and listings of integrated spots.
// Its sections, and the sources that hold them:
//   box factor, doublet and frame values (the spot-box factor, the alpha-1 line's place in the
//     doublet, the half width of a profile line, a frame's header values), frame intake
//     support, spot profile parameters, spot size, prediction of one spot (with the box centre
//     of an overlap chain): ints_lib.cpp (the next pass's spot size: int_spotsize.cpp)
//   reflection records, corrections and output: ints_output.cpp
//   frame and run statistics: ints_stats.cpp
//   reflection and profile listings: ints_list.cpp
//   distance from the sphere and partiality: ints_partial.cpp
// ints_lib.cpp calls nothing else of the engine: prediction, spot preparation, profile
// assembly, integration, mark-ups and the run state (int_lib.cpp) build on it. The other
// sources call down into the run state and the parts below it, never back. The state of
// the ints_*.cpp sources is one record, IntsState (engine/ints_internal.h).
#pragma once

#include <string>

#include "engine/int_lib.h"
#include "framebg/frq_lib.h"
#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "geometry/ori_lib.h"
#include "geometry/physchar.h"
#include "geometry/sang_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/mat_lib.h"
#include "xrayc/vec_lib.h"

// ---- box factor, doublet and frame values ----

// Spot-volume model V0 * exp(dvol * (sin(theta)/lambda)^2); set at the start of each run on
// the main thread, read by pool workers during it.
void intsSetBoxFactor(const double& dvol, const double& dscale);
// The linear box factor of a reflection with (sin(theta)/lambda)^2 = dstl2: the cube root of
// the volume scale, held to 0.2..5; exactly 1 for the neutral model.
double intsGetBoxFactor(const double& dstl2);

// Stores the alpha-1/alpha-2 intensity ratio; a ratio not above 0 stores 2.
void intsSetAlpha1Dist(const double& a12ratio);
// Offset of the alpha-1 line from the intensity-weighted doublet centre, in units of the
// alpha-1 to alpha-2 separation: -1 / (ratio + 1).
double intsGetAlpha1Dist();

// Half width, in samples, at which a profile line sampled at distances 0..n-1 (line[0] its
// peak) falls to thresh times the peak: linear between the samples that straddle it, a
// Gaussian extrapolation when no sample falls that low, n when the level is not below the peak.
double intsHalfWidth(const float* line, int n, const double& thresh);

// The values the engine takes from a frame's header: exposure time and the requested time
// (time as a whole multiple of the requested one), start angles with the scan axis, the signed
// frame width and requested width, the frame size, the beam-monitor counts, the rescan
// threshold and A/D bias (either may be null), the coincidence correction (type-3 detectors,
// unless ZENT$NOCOIN is set) and the linear pixel scale.
void intsGetFrameInfo(xrayc::XCFrame<unsigned int>* p, float* time, float* reqtime,
                      SangAngles* sangs, float* width, float* reqwidth, int* nrows, int* ncols,
                      int* moncounts, float* rescan, float* adbias, float* coincidence,
                      float* linear);

// ---- frame intake support ----

// The lowest and highest full-scale value met among the run's frames, with the frames' names.
// Without a name: reset (names "UNKNOWN", minimum the largest int, maximum 0); the first named
// call after it sets both.
void intsAccumFullScaleStats(int ifull, const std::string* sname);
void intsGetFullScaleStats(int* minFull, int* maxFull, std::string* minName, std::string* maxName);
// Watches the queue use (entry 12 of column 0 of the per-frame table, percent): warns once per
// run when more than 5 of the last 10 frames reached 80 percent. A null table resets.
void intsCheckQueueSize(const xrayc::XCMatrix<float>* perFrame, PINT_PUTWARNFUNC PUTWARN);

// ---- spot profile parameters ----

// The representative spot position (geometric, from the beam centre): the beam centre or one
// of eight points a quarter of the frame away, whichever Lorentz factor lies nearest 0.6.
void intsComputeNominalPosition(int nrows, int ncols, const SangAngles& sangs,
                                const xrayc::FVector& rotaxis, const PhysChar& sDet,
                                const Orientation& ori, CoordXYGeo* xygeo);

// ---- spot size ----

// Widens the spot's box of significant pixels by one pixel (column ix, row iy, frame iz), each
// taken as a signed 16-bit number.
void intsAccumSpotSize(HKLSetEntry* it, int ix, int iy, int iz);
// The spot size for the next pass (full widths in degrees along x, y and the scan) from the
// measured extents of the run's strong spots, how far the RMS model profile reaches the box's
// faces and the background fraction; stores the scale factors used in the run sums. iPass -1
// (the first call of a shape refinement) keeps the current size; bUpdate remembers the result
// for the next pass. It reads the engine's run state, beside which it is defined
// (engine/int_spotsize.cpp).
void intNewSpotSize(int iPass, bool bWide, bool bUpdate, bool bTooMuchOverlap, const double& fracBG,
                    xrayc::DVector* newSize);

// ---- prediction of one spot ----

// The resolution limit (d, Angstrom) widened by 3.5 times the larger spot size across the
// detector, in 2-theta; *ttret (may be null) receives the widened 2-theta in degrees. A
// resmax of 0 or less stands for the whole sphere (2-theta 180 degrees before widening).
float intsComputePaddedResolutionLimit(const float& resmax, const xrayc::FVector& spotsize,
                                       const float& wave, float* ttret);
// The wavelengths intsPredictSpot projects at, into waves (room for 3): the mean alone, or with
// balpha12 and distinct alpha-1 and alpha-2 wavelengths the mean, alpha-1 and alpha-2. Returns
// how many.
int intsSpotWaves(const Orientation& ori, bool balpha12, double* waves);
// Position and crossing angle of reciprocal vector v0 at the mean wavelength; with balpha12
// (and distinct alpha-1 and alpha-2 wavelengths) *dlambda receives the alpha-2 minus alpha-1
// offsets in x, y (pixels) and angle, else 0. 0, or the prediction's non-zero status; -1 when
// an alpha line lies 100 pixels or more away in both x and y and 10 degrees or more in angle.
int intsPredictSpot(const xrayc::DVector& v0, const Orientation* ori, const SangAngles& sangs,
                    bool balpha12, xrayc::FVector* dlambda, CoordXYGeo* xygeo, CoordXYRaw* xyraw,
                    float* rot1);

// The box centre of a spot (x, y in raw pixels, scan angle in degrees) into cenXYZ: the mean
// over the members of its overlap chain, angles within 180 degrees of its own, or its own
// prediction when it has no chain. The number of members (1 without a chain).
int intsComputeBoxCenter(const HKLSetEntry* it, xrayc::FVector* cenXYZ);

// ---- reflection records, corrections and output ----

// Orders the indices of a spot's 12 records: filled records before empty ones (-999), then
// ascending |component|, the six indices larger first, ascending batch, larger intensity first.
// Meant for a stable sort; an empty record is never before anything.
struct IntsRfIndexedCompare {
    explicit IntsRfIndexedCompare(const RfReflection* rf) : m_rf(rf) {}
    bool operator()(int a, int b) const;

    const RfReflection* m_rf;
};

// Correction factors of a spot at its observed centroid (raw x, y; z the scan angle) into lp,
// and per member j of its overlap chain (from the head, at most 12) the direction cosines, the
// predicted geometric position, sin(theta)/lambda from v0[j] and the d-spacing 0.5/stl. With
// one member dXYGeo[0] is the centroid. lp.fVarLpAF carries the variance of fLpAF from a
// position uncertainty of ncols/2560 and nrows/2560 pixels. 0, or the first non-zero result
// of the geometry (its factors then approximate).
int intsComputeSpotCorrections(const xrayc::FVector& centroid, const HKLSetEntry* it, int nrows,
                               int ncols, const PhysChar& sDet, const SampCompound& samp,
                               const SangAngles& sangs, const xrayc::FVector& rotaxis,
                               const xrayc::DVector* v0, LpCor* lp, xrayc::FVector* cosI,
                               xrayc::FVector* cosD, CoordXYGeo* dXYGeo, double* stl, double* res);

// Corrects an intensity and its variance in place: counting-statistics and machine-error terms,
// the esd scale, the combined correction with its own variance and the frame normalisation.
void intsApplySpotCorrections(const IntInOpt& sIn, const LpCor& lp, const float& vnorm, float* fi,
                              float* vi);

// Fills the spot's 12 records, one per member of its overlap chain from the head; records of
// no member carry component -999. Positions are in 512-scale user pixels and frame numbers of
// the frame iframe, whose scan angle sangs gives (shutterless skew at the centroid included).
void intBuildRf(const FrameQueue* q, const HKLSetEntry* it, int iframe, const SampCompound& samp,
                const float& widnom, const SangAngles& sangs, const IntInOpt& sIn,
                const SpotStatus& status, int nRescanned, const float& time, const float& fiUse,
                const float& siUse, const float& fiRaw, const float& fNonPartial,
                const float& pksum, const float& bgavg, const float& correl, const float& fMissingI,
                const float& zmin, const float& zmax, const LpCor& lp,
                const xrayc::FVector& centroid, const double* stl, const CoordXYGeo* dXYGeo,
                const xrayc::FVector* cosI, const xrayc::FVector* cosD, int iOvStrength,
                const xrayc::FVector& portion, RfReflection* rf);

// Writes a spot's records to sRef.rf, the head of the sorted set last and every other record
// with its component negated; with bNoFull a FULL overlap is written as one record carrying
// the summed intensity. Records of a spot that fails isOkForOutput, and every record of an
// unwanted spot, are not written. A record whose values cannot be written is skipped with two
// warnings; 0, or the code of another failed write (the remaining records are still written).
// *bWasWritten tells whether a record was written; *why, when given, the failed write's error
// text. ZENT$HKLF5 (read on the first call) gives each written record its signed component
// number as batch.
int intsWriteReflection(const RfReflection* rfIn, const IntRfOpt& sRef, const SampCompound& samp,
                        bool* bWasWritten, PINT_PUTWARNFUNC PUTWARN, std::string* why = nullptr);

// Warns (level 2) when a record's direction cosines disagree with its indices by more than
// 0.01 under orientation ori.
void intsDCosCheck(const RfReflection& rf, const SampCompound& samp, const Orientation& ori,
                   PINT_PUTWARNFUNC PUTWARN);

// ---- frame and run statistics ----

// The per-frame table: 18 entries (first index) by 9 columns, column 0 every component and
// column c component c. Adds the spot's filled records rf[0..maxslots-1]: the good ones to
// entries 0-11 of columns 0 and c, the queue usage (when positive) of every one to 12 and 13.
void intsAccumFrameStats(const RfReflection* rf, int maxslots, int maxsampcomp, const float& qusage,
                         xrayc::XCMatrix<float>* perFrame);
// Means, RMS values and percentages of columns 0..maxsampcomp; entries 14-16 the spot size,
// 17 fBeam.
void intsFinishFrameStats(xrayc::XCMatrix<float>* perFrame, int maxsampcomp,
                          const xrayc::DVector& computedSize, const float& fBeam);
// The frame's line (or one per component and one for all, then a blank line), with the
// heading first when bHeader.
void intsPrintFrameStats(const SampCompound& samp, const xrayc::XCMatrix<float>& perFrame,
                         int iFrame, const std::string& ext, bool bHeader,
                         PINT_PUTLINEFUNC PUTLINE);
// Hands one spot's records with its model profile's extents at *pthresh, the overlap and
// missing figures and the run's full-scale record to the run summary.
void intsAccumOverallStats(const RfReflection* rf, const Profile& pixels, const float* pthresh,
                           const float& fStrongThresh, const double& avMissingI,
                           const double& avMissingV, const xrayc::DVector& hklOverlap, bool bNoFull,
                           bool bFromCache, bool bWasCached);
// The same with the model profile's extents already taken (Profile::getExtents at *pthresh:
// ext, facemax and the fraction used), for callers that take them on the worker pool.
void intsAccumOverallStatsWithExtents(const RfReflection* rf, const xrayc::FVector& ext,
                                      const xrayc::FVector& facemax, float used,
                                      const float* pthresh, const float& fStrongThresh,
                                      const double& avMissingI, const double& avMissingV,
                                      const xrayc::DVector& hklOverlap, bool bNoFull,
                                      bool bFromCache, bool bWasCached);
// The region model profiles' I/sigma of models and working sums; zeros when there are no
// models or a vector is shorter than the regions.
void intGetProfileStats(xrayc::FVector* pstats, xrayc::FVector* wstats);

// ---- reflection and profile listings ----

// Lists one spot by the verbosity: low four bits the level, 0x10 every spot's records, 0x20
// every spot's projections, 0x40 also in a shape-only run.
void intsWriteListVerbose(const RfReflection* rf, bool bShapeOnly, int iVerbosity,
                          const Profile& pixels, const Profile& pixvar, const Profile& model,
                          const float& fScale, PINT_PUTLINEFUNC PUTLINE);
// The first nTwinComponents records under title with the given status code, each with as many
// satellite indices as its sample has in the index model (HKLs::hklSetSampCompound); the
// record after the last one printed.
const RfReflection* intsPrintReflection(int nTwinComponents, const RfReflection* rf,
                                        const SpotStatus& status, const std::string& title,
                                        PINT_PUTLINEFUNC PUTLINE);
// Projections of the observed profile and of the model times scale onto x, y and z, over the
// voxels with positive variance, an observation and a model above thresh, in percent of each
// axis's largest value.
void intsPrintProjections(int nTwinComponents, const RfReflection* rf, const Profile& obs,
                          const Profile& var, const Profile& mod, const float& thresh,
                          const float& scale, PINT_PUTLINEFUNC PUTLINE);
// The run's model profiles (their average with bAverage), their masks when ZENT$PRINT_MASKS is
// non-zero, and each sent to the clients.
void intPrintProfiles(int irun, bool bAverage, bool bSkewness, PINT_PUTLINEFUNC PUTLINE);
void intPrintAverageProfiles(int irun, bool bSkewness, PINT_PUTLINEFUNC PUTLINE);

// ---- distance from the sphere and partiality ----

// Relative distance of reflection iHKLs of sample iSample (0..7) from the Ewald sphere at the
// angles sangs for orientation ori: positive inside, near the sphere about the rotation in
// radians still needed to reach it; 1e20 for the origin. Values from 9e19 up are invalid.
double intsDistanceFromSphere(const SangAngles& sangs, const Orientation& ori, const HKLs& iHKLs,
                              int iSample);

class SpotStatus;

// The partiality entries of the spot whose record it->m_userdata1 holds: at every frame
// interface inside the run of frames carrying the spot, the fraction of the intensity
// recorded before it, its variance and its offset from the box centre in profile z units.
// vZ, vI, vVar: centre angle, net intensity and variance of each of the nCovered frames.
void intComputePartialityInfo(HKLSetEntry* it, int nCovered, const float& width,
                              const xrayc::FVector& cenXYZ, const float* vZ, const float* vI,
                              const float* vVar, const double& sumObs, const double& sumVar,
                              const double& fPathLengthCor, const double& zspotlo,
                              const double& zspothi, const double& zFullWidthFrames,
                              const float& fNonPartial, const SpotStatus& status);
