// Process services: scheduling priority, leaving the process, and running a command or an
// interactive shell for the SYSTEM command.
#pragma once

#include <string>

namespace xrayc {

bool prcChangePriority(int inc);
[[noreturn]] void prcExit(int iCode);
// Runs cmd through the system's command processor, or an interactive shell when cmd is
// empty, and waits for it. Returns the command's exit status (128 + the signal number when
// a signal ended it), or -1 when no command processor is available or it could not run.
int prcSpawnShell(const std::string& cmd);

}  // namespace xrayc
