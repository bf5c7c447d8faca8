#include "commands/sortcmd.h"

#include <algorithm>
#include <cctype>

#include "commands/cmdsteps.h"
#include "console/list_lib.h"
#include "crystal/symm_lib.h"
#include "reflections/rf_lib.h"
#include "shell/pgm_list.h"
#include "shell/zentpool.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/vec_lib.h"

namespace {

const char* const Facility = "SOCMD";
const int FacilityNumber = 2040;
const int DbgLevel = 10;

class SoCmdErr : public xrayc::XCErr {
  public:
    SoCmdErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class SoCmdErrNPtGps : public SoCmdErr {
  public:
    SoCmdErrNPtGps(int line, const std::string& s)
        : SoCmdErr(1, line, "Too many point groups: " + s) {}
};

class SoCmdErrBadPtGp : public SoCmdErr {
  public:
    SoCmdErrBadPtGp(int line, const std::string& s)
        : SoCmdErr(2, line, "Unrecognized point group: " + s) {}
};

class SoCmdErrBadSMap : public SoCmdErr {
  public:
    SoCmdErrBadSMap(int line, const std::string& s)
        : SoCmdErr(3, line, "Can't interpret input sample map" + s) {}
};

class SoCmdErrPool : public SoCmdErr {
  public:
    SoCmdErrPool(int line, const std::string& cmd)
        : SoCmdErr(4, line, "Can't access pool data for command: " + cmd) {}
};

class SoCmdErrIndirectFile : public SoCmdErr {
  public:
    SoCmdErrIndirectFile(int line, const std::string& s)
        : SoCmdErr(5, line, "Can't open indirect list of files for sort: " + s) {}
};

class SoCmdErrIndirectRead : public SoCmdErr {
  public:
    SoCmdErrIndirectRead(int line, const std::string& s)
        : SoCmdErr(6, line, "Error reading indirect list of files for sort: " + s) {}
};

class SoCmdErrMissingArgs : public SoCmdErr {
  public:
    SoCmdErrMissingArgs(int line, const std::string& s)
        : SoCmdErr(7, line, "Can't interpret SORT command: " + s) {}
};

class SoCmdErrHandOn : public SoCmdErr {
  public:
    SoCmdErrHandOn(int line, const std::string& cmd, const std::string& why)
        : SoCmdErr(8, line, "Can't pre-fill " + cmd + " with the values of this sort: " + why) {}
};

const int MaxGroups = 8;
const int MaxMenuNames = 10;
const int ListLineSize = 1024;

// Every input name is required on a typed SORT, so that a command file says where its list
// ends: a missing one is named with the way to end the list early.
std::string withInputsHint(const std::string& why) {
    if (why.rfind("Required argument $", 0) != 0) return why;
    return why + "; a command file gives all ten input names, $NUL for each one not used";
}

const CmdStepErrors Errs = {
    [](const std::string& why) { throw SoCmdErrMissingArgs(__LINE__, withInputsHint(why)); },
    [](const std::string& cmd) { throw SoCmdErrPool(__LINE__, cmd); },
};

const CmdStepGroupErrors GroupErrs = {
    [](const std::string& s) { throw SoCmdErrBadPtGp(__LINE__, s); },
    [](const std::string& s) { throw SoCmdErrNPtGps(__LINE__, s); },
    [](const std::string& s) { throw SoCmdErrBadSMap(__LINE__, s); },
};

std::string menuTemplate() {
    const std::string rule(79, '_');
    std::vector<std::string> lines;
    lines.push_back("[T]Title: " + std::string(69, '~'));
    lines.push_back(rule);
    auto field = [](std::string label) {
        label.resize(19, ' ');
        return label + std::string(60, '~');
    };
    for (int k = 1; k <= 9; ++k)
        lines.push_back(field("[" + std::to_string(k) + "]Input file " + std::to_string(k) + ":"));
    lines.push_back(field("[A]Input file 10:"));
    lines.push_back(rule);
    lines.push_back(field("[O]Output file:"));
    lines.push_back(field("[L]Listing file:"));
    lines.push_back(field("[J]Sample Map"));
    lines.push_back(field("[P]PointGp"));
    lines.push_back(field("[M]Merge Only") + "~");
    lines.back().resize(20);
    lines.push_back(rule);
    std::string action = "|!|Go -- begin sorting";
    action.resize(30, ' ');
    lines.push_back(action + "|Q|Quit -- return to previous menu");
    lines.push_back(rule);
    std::string menu;
    for (std::string& l : lines) {
        l.resize(79, ' ');
        menu += l + "\n";
    }
    return menu;
}

const std::string mMenu = menuTemplate();
const std::string mMenuCommands = "Q!";

bool isBlank(const std::string& s) {
    return s.find_first_not_of(" \t\n") == std::string::npos;
}

bool endsInputs(const std::string& s) {
    return isBlank(s) || xrayc::strCompare(s, "$NUL", true) == 0 ||
           xrayc::strCompare(s, "$NULL", true) == 0;
}

std::string fileErrorText(const xrayc::XCFile& f) {
    std::string s;
    f.getLastError(&s);
    return s;
}

// The names of one list file, in the order of its lines.
void readListFile(const std::string& entry, const std::string& name, const std::string& indflt,
                  std::vector<std::string>* out) {
    xrayc::XCFile f;
    if (f.open(name, indflt, "r") != 0)
        throw SoCmdErrIndirectFile(__LINE__, entry + ": " + fileErrorText(f));
    char buf[ListLineSize];
    for (int lineNo = 1;; ++lineNo) {
        int n = 0;
        const int rc = f.getlineXc(buf, ListLineSize, &n, true);
        if (rc == -1) break;
        if (rc != 0) {
            const std::string why = fileErrorText(f);
            f.close();
            throw SoCmdErrIndirectRead(__LINE__,
                                       entry + ": line " + std::to_string(lineNo) + ": " + why);
        }
        // a NUL would cut the name, and the file of the cut name be sorted
        if (const int pos = xrayc::strFindNul(buf, static_cast<size_t>(n)); pos >= 0)
            throw SoCmdErrIndirectRead(__LINE__, entry + ": line " + std::to_string(lineNo) + ": " +
                                                     xrayc::strNulText(pos));
        const std::string line(buf);
        if (!isBlank(line)) out->push_back(line);
    }
    f.close();
}

// A command that usually follows a sort, and the head of the title it takes from the sort's.
struct Next {
    const char* name;
    const char* head;
    CmdCommand* cmd;
};

// FILTER and STATISTICS.
std::vector<Next> nextCommands() {
    std::vector<Next> next = {{"FILTER", "Filter [", nullptr},
                              {"STATISTICS", "Statistics from [", nullptr}};
    for (Next& n : next) {
        n.cmd = zentPoolFindCmd(n.name);
        if (!n.cmd) throw SoCmdErrPool(__LINE__, n.name);
    }
    return next;
}

// The sorted output, its listing, the sample model and the title.
void handOn(const Next& n, CmdCommand* next, const CmdCommand& sort, const std::string& sListName) {
    next->setArgFromString("$1", sort.getArgAsString("/OUTPUT", false), false);
    next->setArgFromString("/LISTFILE", sListName, false);
    next->setArgFromString("/POINTGROUP", sort.getArgAsString("/POINTGROUP", false), false);
    next->setArgFromString("/SMAP", sort.getArgAsString("/SMAP", false), false);
    next->setArgFromString("/TITLE", n.head + sort.getArgAsString("/TITLE", false) + "]", false);
}

// Every value handed on, tried on a copy of its entry: one an entry refuses (a derived title
// longer than the configuration file takes) fails the sort before its listing, its output or
// the configuration is written.
void tryHandOn(const std::vector<Next>& next, const CmdCommand& sort,
               const std::string& sListName) {
    for (const Next& n : next) {
        CmdCommand copy;
        copy.copy(*n.cmd);
        try {
            handOn(n, &copy, sort, sListName);
        } catch (const xrayc::XCErr& e) {
            throw SoCmdErrHandOn(__LINE__, n.name, e.what());
        }
    }
}

}  // namespace

void sortReq(const std::string& sTitle, const std::vector<std::string>& inlist,
             const std::string& indflt, const std::string& outfile, const std::string& outdflt,
             const SampCompound* s) {
    listPutLine("");
    listPutLineStamped("Sorting Reflection File ==============================", false);
    listPutLine(sTitle);

    std::vector<std::string> expanded;
    for (const std::string& entry : inlist) {
        const size_t first = entry.find_first_not_of(" \t");
        if (first == std::string::npos || entry[first] != '@') {
            expanded.push_back(entry);
            continue;
        }
        readListFile(entry, entry.substr(first + 1), indflt, &expanded);
    }
    rfSort(expanded, indflt, outfile, outdflt, s, listPutLine, 1);
}

int sortCmd(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd) {
    cmdstepRouteDebug();
    const bool bMenu = cmdstepMerge(bScriptMode, command, poolCmd, Errs);
    const std::vector<Next> next = nextCommands();

    std::vector<SymmPointGroup> vPtGps;
    xrayc::XCVector<int> ivSMap(MaxGroups, 0);
    int nPGFound = 0, nSMapFound = 0;
    std::string sListName;
    const int rc = cmdstepMenuAndChecks(bMenu, mMenu, mMenuCommands, poolCmd, [&] {
        nPGFound = cmdstepPointGroups(*poolCmd, GroupErrs, &vPtGps);
        nSMapFound = cmdstepSampleMap(*poolCmd, GroupErrs, &ivSMap);
        const std::vector<int> vLats(MaxGroups, 0);
        pgmValidateCompoundSample(&vPtGps, &vLats, &ivSMap, nPGFound, -9999, nSMapFound, -9999,
                                  -9999, -9999, -9999);
        sListName = cmdstepListName(poolCmd->getArgAsString("/LISTFILE", false), Errs);
        tryHandOn(next, *poolCmd, sListName);
    });
    if (rc == CMDSTEP_MENU_LEFT) return rc;

    cmdstepOpenListing(sListName, *poolCmd);
    cmdstepSaveConfiguration(Errs);

    std::vector<std::string> vIn;
    for (int j = 1; j <= MaxMenuNames; ++j) {
        const std::string name = std::string("$") + "0123456789A"[j];
        const std::string v = poolCmd->getArgAsString(name, false);
        if (endsInputs(v)) break;
        vIn.push_back(v);
    }

    const std::string sTitle = poolCmd->getArgAsString("/TITLE", false);
    const std::string sOut = poolCmd->getArgAsString("/OUTPUT", false);
    const std::string sMerge = poolCmd->getArgAsString("/MERGEONLY", false);
    const bool bMergeOnly =
        !sMerge.empty() && std::toupper(static_cast<unsigned char>(sMerge[0])) == 'Y';
    if (bMergeOnly) {
        sortReq(sTitle, vIn, "*.raw", sOut, "*.raw", nullptr);
    } else {
        const std::vector<int> zeros(MaxGroups, 0), ones(MaxGroups, 1);
        SampCompound samp;
        const CmdstepCurrentSample current(&samp);
        samp.initSampleMap(std::max(nPGFound, nSMapFound), ivSMap, zeros, vPtGps, zeros, zeros,
                           ones);
        sortReq(sTitle, vIn, "*.raw", sOut, "*.raw", &samp);
    }

    for (const Next& n : next) handOn(n, n.cmd, *poolCmd, sListName);
    return 0;
}
