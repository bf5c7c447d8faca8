// The integration engine set up on a generated run as the run's start leaves it, for tests and
// benchmarks that drive the engine's steps directly.
#pragma once

#include "crystal/samp_lib.h"
#include "engine/int_lib.h"
#include "geometry/physchar.h"
#include "profiles/xformlib.h"
#include "tools/zenta_gen.h"

// Into samp: the run's sample model, its component (and the twin's, if any) at the plan's
// orientation, lattice type lattice, detector and goniometer offsets zero.
void genInitSample(const GenPlan& plan, SampCompound* samp, int lattice = 0);

// Into samp, phys (its type's constants as the caller left them) and in: the run's
// one-component sample, its detector and options; and the engine
// (queue half-width half, profile half-widths 4, one region), a fresh partiality model for the scan
// spot size zsize, the spot sampling of spots six standard deviations wide with the run's nominal
// transform, and a flat background of bg counts.
void genSetUpEngine(const GenOptions& opt, const GenPlan& plan, int half, float zsize, float bg,
                    SampCompound* samp, PhysChar* phys, IntInOpt* in);

// The configuration pool's CONFIGURE entry as the generator's CONFIGURE line states it.
void genConfigureLike(const GenPlan& plan);

// The scan axis at zero angles, and a nominal spot six standard deviations of a spot one pixel
// wide across the detector at samp's distance, zsize degrees along the scan.
void genNominalSpot(const SampCompound& samp, float zsize, xrayc::FVector* axis,
                    xrayc::FVector* size);

// The options a run of opt is integrated with, as the tests and benchmarks of whole runs use
// them: alpha-2 split, machine error 0, sigma scale 1, refinement on every spot.
void genRunOptions(const GenOptions& opt, IntInOpt* in, IntLsOpt* ls);

// The scan angle, degrees, zFrames frame widths from the start of the run's first frame.
double genOmegaAt(const GenOptions& opt, double zFrames);

// Steps the engine's frame queue (started on the run's first frame when empty) until frame c is
// its current one; false when a frame cannot be added or frame c is never reached.
bool genCentreQueueOn(const GenOptions& opt, int c);

// A truth spot of component 1 as the engine predicts it in the middle of frame c.
struct GenPredicted {
    xrayc::DVector v{3, 0};  // scattering vector
    CoordXYRaw raw;
    float rot = 0;  // scan angle
    xrayc::FVector dlambda{3, 0};
    Xforms xf;  // profile transform
};
// False when the spot cannot be predicted there.
bool genPredictSpot(const GenPlan& plan, const Orientation& ori, const GenSpot& g, int c,
                    GenPredicted* out);
