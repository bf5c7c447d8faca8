// The engine's spot support shared by prediction, spot preparation, mark-ups and the profile
// transforms: the resolution-dependent spot-box factor, the alpha-1 line's place inside an
// alpha-1/alpha-2 doublet, and the half-width rule of a sampled profile line.
#pragma once

#include "geometry/sang_lib.h"
#include "xrayc/img_lib.h"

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
