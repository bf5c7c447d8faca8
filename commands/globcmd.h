// The GLOBAL command: the global cell refinement run again over the strong spots an earlier
// integration saved, from a parameter file to a new one; and the geometry of the last
// integrated run that a later GLOBAL starts from.
#pragma once

#include "shell/cmdpool.h"

// The handler: 0 after a refinement, -7777 when the user leaves the menu. The detector scale,
// frame size, spatial-correction switch, beam centre and vertical tilt it sets for the
// refinement are put back as they were on every way out; the refinement settings stay.
int globCmd(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd);

// Leaves a run's absolute frame width (degrees) and frame size in GLOBAL's pool entry; values
// outside the arguments' ranges raise the pool's error.
void globCmdSetParameters(const double& abswidth, int nrows, int ncols);
