// The running orientation update of an integration run: each accepted strong spot adds the
// offset between its observed and predicted position to normal equations in nine parameters
// of its crystal component (the six detector parameters and three orientation angles), and
// the frame step applies a fraction of the solved shifts to the component's orientation.
// Main thread only; the sums are process-wide, one set per component.
#pragma once

#include "crystal/samp_lib.h"
#include "geometry/sang_lib.h"
#include "xrayc/vec_lib.h"

// Restarts the sums of file component iInFile (0..7) from its current orientation, and sets
// the weights: x and y as a standard deviation of 0.2 reduced pixels, the scan angle as a
// quarter of the frame width widnom (at least 0.001 degree). nrows and ncols are not used.
void updInit(const SampCompound& s, int iInFile, const float& widnom, int nrows, int ncols);
// Adds one spot of component iInFile: indices hkl (may be fractional), its goniometer
// setting, and the observed minus predicted position dXYZ (raw pixels x and y, scan angle in
// degrees). With bFull the scan-angle equation is left out. A spot that cannot be predicted,
// also after any of the parameter steps, adds nothing. widnom is not used.
void updAccum(const SampCompound& s, int iInFile, const float& widnom,
              const xrayc::XCVector<float>& hkl, const SangAngles& sangso,
              const xrayc::XCVector<float>& dXYZ, bool bFull);
// Solves component iInFile's equations (parameters the sample's refinement mask refines by
// least squares kept out) and adds the shifts divided by iOrtUpdLen to its detector
// parameters and orientation angles; the orientation's inverse follows. The sums are used up.
// A failed solve, or a length below 1, changes nothing.
void updSolve(SampCompound* s, int iInFile, int iOrtUpdLen);
