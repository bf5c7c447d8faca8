// The program's command line, parsed once at start-up into the whole line, the positional
// arguments and the switches with their values; switches are read back by their shortest
// accepted form ("/TH"), positional arguments by number ("$1"), the line as "$LINE".
#pragma once

#include <string>

namespace xrayc {

void clnParseAndStore(int argc, char** argv);
std::string clnSwitchChar();
bool clnGetArgAsChar(const std::string& sName, std::string* sVal);
bool clnGetArgAsInt(const std::string& sName, int* iVal);
bool clnGetArgAsReal(const std::string& sName, double* dVal);

}  // namespace xrayc
