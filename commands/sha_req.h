// The initial spot-shape and orientation refinement of a run: passes of the engine over the
// run's first frames that settle the spot size, the orientation and the least-squares input
// before the frames are integrated for good.
#pragma once

#include "engine/int_lib.h"

// The background line heading a block of the frame table: the fraction of background pixels
// updated (or that the best-plane background updates none), and the link's port with its
// client count when the link runs. A fraction below 0.25 under a static mask and recurrence
// background is marked and warned about.
void shaWriteHeader(const IntInOpt& sIn, const double& fracbgupd, bool bUseDynamic,
                    PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);
