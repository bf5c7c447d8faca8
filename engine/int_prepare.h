// Preparation of a frame's spots: the reflections predicted on the run queue's current frame
// become the spot records that integration works on, one per reflection or per overlap chain.
#pragma once

#include <vector>

#include "crystal/samp_lib.h"
#include "engine/int_lib.h"
#include "engine/int_spot.h"
#include "geometry/sang_lib.h"

// Fills the first records of pv (grown to max(n + (n + 3) / 4, n + 100) records when it holds
// no more than the n reflections of the current frame; never shrunk) and returns how many it
// used. Components in turn, each set in its order: a reflection already in an overlap chain
// only gets status 8; any other takes the next record (sequence number iStartSeq + its place),
// is predicted again, gets its profile transform and box, with bProcessOverlaps its overlap
// chain and class, in wide-frame mode its collisions along the scan, and status 2 on its
// whole chain. A record whose prediction or overlap search fails keeps its sequence number
// and carries m_nTwinOverlaps -1: integration skips it. Main thread only.
int intPrepareSpots(int nrows, int ncols, int iStartSeq, bool bProcessOverlaps, const IntInOpt& sIn,
                    const SangAngles& sangs_in, SampCompound& samp, const float& queueangle,
                    const float& widnom, const double& dTime, std::vector<IntSpotInput>& pv,
                    PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);
