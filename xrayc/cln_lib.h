// The program's command line, parsed once at start-up into the whole line, the positional
// arguments and the switches with their values; switches are read back by their shortest
// accepted form ("/TH"), positional arguments by number ("$1"), the line as "$LINE". An
// argument that begins with the switch character but holds a "/" or a "." after it, before any
// "=" or ":", is a file name ("/data/run.tvk"), never a switch.
#pragma once

#include <string>
#include <vector>

namespace xrayc {

void clnParseAndStore(int argc, char** argv);
std::string clnSwitchChar();
bool clnGetArgAsChar(const std::string& sName, std::string* sVal);
bool clnGetArgAsInt(const std::string& sName, int* iVal);
// As above, and *pbValid tells whether the value is a decimal integer within an int's range,
// blanks around it allowed, or empty (read as 0); a value that is not reads 0.
bool clnGetArgAsInt(const std::string& sName, int* iVal, bool* pbValid);
bool clnGetArgAsReal(const std::string& sName, double* dVal);
// The first switch typed with a value ("=" or ":" after its name, the value empty or not) that
// is one of the forms in valueless, as typed but without its value; empty when there is none.
std::string clnSwitchWithValue(const std::vector<std::string>& valueless);
// The first switch typed that none of the forms in known ("/TH", each found as
// clnGetArgAsChar finds it) names, as typed but without its value; empty when every switch
// typed is one of them.
std::string clnUnknownSwitch(const std::vector<std::string>& known);

}  // namespace xrayc
