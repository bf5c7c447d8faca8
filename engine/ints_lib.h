// The engine's spot support shared by prediction, spot preparation, mark-ups and the profile
// transforms: the resolution-dependent spot-box factor, the alpha-1 line's place inside an
// alpha-1/alpha-2 doublet, and the half-width rule of a sampled profile line.
#pragma once

#include <string>

#include "engine/int_lib.h"
#include "framebg/frq_lib.h"
#include "geometry/coordlib.h"
#include "geometry/ori_lib.h"
#include "geometry/physchar.h"
#include "geometry/sang_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/mat_lib.h"
#include "xrayc/vec_lib.h"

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
// for the next pass.
void intNewSpotSize(int iPass, bool bWide, bool bUpdate, bool bTooMuchOverlap, const double& fracBG,
                    xrayc::DVector* newSize);

// ---- prediction of one spot ----

// The resolution limit (d, Angstrom) widened by 3.5 times the larger spot size across the
// detector, in 2-theta; *ttret (may be null) receives the widened 2-theta in degrees. A
// resmax of 0 or less stands for the whole sphere (2-theta 180 degrees before widening).
float intsComputePaddedResolutionLimit(const float& resmax, const xrayc::FVector& spotsize,
                                       const float& wave, float* ttret);
// Position and crossing angle of reciprocal vector v0 at the mean wavelength; with balpha12
// (and distinct alpha-1 and alpha-2 wavelengths) *dlambda receives the alpha-2 minus alpha-1
// offsets in x, y (pixels) and angle, else 0. 0, or the prediction's non-zero status; -1 when
// an alpha line lies 100 pixels or more away in both x and y and 10 degrees or more in angle.
int intsPredictSpot(const xrayc::DVector& v0, const Orientation* ori, const SangAngles& sangs,
                    bool balpha12, xrayc::FVector* dlambda, CoordXYGeo* xygeo, CoordXYRaw* xyraw,
                    float* rot1);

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
