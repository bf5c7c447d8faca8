// SYSTEM: runs the rest of its command line through the system's shell, or, typed alone at
// the console, an interactive shell from which the user returns to the program.
#pragma once

#include "shell/cmdpool.h"

// Reads neither command: the shell line is the rest of the line as the reader rebuilt it.
// Returns 0 whatever the shell command's own status; failures raise.
int sysCmd(bool bScript, const CmdCommand& cmd, CmdCommand* poolCmd);
