// The STATISTICS command and the statistics request behind it: the histograms and coverage
// tables of one reflection file, with orientations from a parameter file or from unit cells
// fitted to the file's own reflections.
#pragma once

#include <string>

#include "crystal/samp_lib.h"
#include "shell/cmdpool.h"

// Writes the heading and the title to the listing, then tabulates sBase (completed from
// sDflt) with the sample model s. Records whose status code has a bit other than bits 1, 3,
// 4 and 5 are left out.
void statReq(const std::string& sTitle, const std::string& sBase, const std::string& sDflt,
             const std::string& sTempDflt, bool bMakePlots, SampCompound* s);

// The handler: 0 after a run, -7777 when the user leaves the menu. The coordinate module's
// frame size, beam centre and spatial-correction switch are the same after the call as
// before it, however it ends.
int statCmd(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd);
