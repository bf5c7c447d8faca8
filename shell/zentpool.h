// The command pool: every command the program knows, in a fixed order, with its arguments,
// defaults, ranges, menu placement and prompts; the one store of every user parameter. A
// command word selects the first command whose starred name it abbreviates. The pool and the
// user data of its validated arguments are one record in shell/zentpool.cpp, written only there.
#pragma once

#include <string>
#include <vector>

#include "shell/cmdpool.h"

typedef CmdPool Pool;

// The pool, empty until zentPoolInit has run. zentPoolInit builds a fresh pool (every value at
// its default), zentPoolTerm releases it; a command found before either is then gone.
Pool& zentPool();
void zentPoolInit();
void zentPoolTerm();

// The builders, in the order zentPoolInit calls them; each appends one command to the pool.
void zentPoolInitCONFIGURE();
void zentPoolInitEXIT();
void zentPoolInitFILTER();
void zentPoolInitGLOBAL();
void zentPoolInitHELP();
void zentPoolInitINTEGRATE();
void zentPoolInitQUIT();
void zentPoolInitSORT();
void zentPoolInitSTATISTICS();
void zentPoolInitSYSTEM();
void zentPoolInitPreamble();

// Look-ups: null when nothing matches; they never raise.
CmdCommand* zentPoolFindCmd(const std::string& cmd);
CmdArgument* zentPoolFindArg(const std::string& cmd, const std::string& argname, bool bAbbr);
CmdArgument* zentPoolFindMenuLetter(const std::string& cmd, char cLetter, int iMenu, int iItem,
                                    int* nItems);

// Typed access: true once the argument is found; a missing command or argument, or a value of
// another type, raises. A switch reads as 1 or 0 and is set by a non-zero or zero integer.
bool zentPoolSetInt(const std::string& cmd, const std::string& argname, int iVal, bool bAbbr);
bool zentPoolSetReal(const std::string& cmd, const std::string& argname, double dVal, bool bAbbr);
bool zentPoolSetString(const std::string& cmd, const std::string& argname, const std::string& sVal,
                       bool bAbbr);
bool zentPoolGetInt(const std::string& cmd, const std::string& argname, int* iVal, bool bAbbr);
bool zentPoolGetReal(const std::string& cmd, const std::string& argname, double* dVal, bool bAbbr);
bool zentPoolGetString(const std::string& cmd, const std::string& argname, std::string* sVal,
                       bool bAbbr);
