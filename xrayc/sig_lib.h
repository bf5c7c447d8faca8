// Interruption of the process: SIGINT and SIGTERM end it without the temporaries it was
// writing, since an interrupted writer never reaches its own clean-up.
#pragma once

#include <string>

namespace xrayc {

// Registers a temporary to be removed if the process is interrupted; a relative name is taken
// from the working directory of now. Returns the registration, or -1 when the name is too long
// for the registry or the registry is full (that temporary is then left behind).
int sigTempAdd(const std::string& name);
// Ends a registration of sigTempAdd; -1 is ignored.
void sigTempDrop(int slot);
// Removes every registered temporary with async-signal-safe calls only; the registrations
// stay. Returns how many were removed.
int sigTempRemoveAll();
// Lets SIGINT and SIGTERM remove the registered temporaries, write that the run was
// interrupted to the standard error and end the process with 128 + the signal number
// (130 and 143).
void sigInstallInterruptHandler();

}  // namespace xrayc
