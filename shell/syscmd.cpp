#include "shell/syscmd.h"

#include <string>

#include "console/list_lib.h"
#include "shell/trovlib.h"
#include "xrayc/err_lib.h"
#include "xrayc/prc_lib.h"

namespace {

const char* const Facility = "SYCMD";
constexpr int kFacilityNumber = 2038;
constexpr int kDbgLevel = 10;

class SyCmdErr : public xrayc::XCErr {
  public:
    SyCmdErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(kFacilityNumber, ier, msg, Facility, line, kDbgLevel) {}
};

class SyCmdErrNoShell : public SyCmdErr {
  public:
    explicit SyCmdErrNoShell(int line) : SyCmdErr(1, line, "Can't spawn shell") {}
};

class SyCmdErrMissingArgs : public SyCmdErr {
  public:
    explicit SyCmdErrMissingArgs(int line)
        : SyCmdErr(2, line, "Can't interpret SYSTEM command: Missing SYSTEM command string, $1") {}
};

}  // namespace

int sysCmd(bool bScript, const CmdCommand&, CmdCommand*) {
    std::string line;
    trovGetValue(trovRECONSTRUCTED_REST, &line);
    // a script has nobody to type into an interactive shell
    if (line.empty() && bScript) throw SyCmdErrMissingArgs(__LINE__);
    // what the program wrote so far must come before the shell's output
    listFlush();
    if (xrayc::prcSpawnShell(line) == -1) throw SyCmdErrNoShell(__LINE__);
    return 0;
}
