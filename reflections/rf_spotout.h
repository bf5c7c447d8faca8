// Spots going to the filtered copy of a reflection file: a spot the output form cannot hold is
// left out whole and warned about, while a failure of the file itself is an error, so that a
// filter never passes a half-written file off as its result.
#pragma once

#include <string>

#include "reflections/rf_lib.h"

// The listing's line and warning writers (severity, end of warning, text); results ignored.
typedef int (*RF_PUTLINEFUNC)(const std::string& line);
typedef int (*RF_PUTWARNFUNC)(int level, bool bEOW, const std::string& text);

// Writes the spot (rfWriteMulti) and returns true. When a value of it exceeds the output form,
// whatever part of the spot went out is taken back, the two warning lines of severity 2 naming
// the spot are given, and the result is false. Any other failure is thrown.
bool rfWriteSpotOrWarn(RfFile* fp, const RfMulti& spot, RF_PUTWARNFUNC PUTWARN);

// Closes a file written with rfWriteSpotOrWarn (cutting off what a spot taken back at the end
// left behind) so that it replaces its target; 0 or the system error number, the target then
// untouched.
int rfCloseSpotFile(RfFile* fp);

// Throws the system error rc (an errno value) of the facility, its text followed by ": " and
// what.
[[noreturn]] void rfThrowSystemError(int rc, const char* facility, const std::string& what,
                                     int line);
