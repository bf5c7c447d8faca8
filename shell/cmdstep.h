// One turn of the program's command loop: refresh the detector settings and the client
// link, show the master menu to a person at the console, read one command and hand it to its
// handler, and turn whatever goes wrong on that road into a warning and a status. Its state (the
// handlers, whether a step failed) is one record in shell/cmdstep.cpp, written only there.
#pragma once

#include <string>

#include "shell/cmdpool.h"

// A command handler: whether it runs from a script, the command as typed and the command's
// pool entry. -7777 means that the user left the command's menu without running it;
// failures are raised.
using PFZENTAHANDLER = int (*)(bool bScript, const CmdCommand& cmd, CmdCommand* poolCmd);

// The handlers of CONFIGURE, HELP and SYSTEM are the shell's own; the program registers
// those of the commands built above the shell (INTEGRATE, GLOBAL, FILTER, SORT,
// STATISTICS). A command without a handler checks and merges its typed arguments and then
// fails as not yet available. False for a name that is not a handled command.
bool zentaSetHandler(const std::string& name, PFZENTAHANDLER pf);

// One step; writes the status of the command read (0, -1 at the end of input, or an error
// code) and returns false when the loop is to end.
bool zentaProcessCommand(int* status);
void zentaDisplayMasterMenu();
// Copies CONFIGURE's detector values into the frame library and the current detector.
void zentaUpdateDetectorParameters();
// Whether a step of this run met a command that could not be read or that failed.
bool zentaAnyCommandFailed();
