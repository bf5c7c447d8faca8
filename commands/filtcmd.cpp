/*
 * Passes one reflection file through a list of filter operations and leaves the result ready for
 * the commands that usually follow. filtCmd merges the arguments into the pool entry, has them
 * checked, opens the listing, saves the configuration, then gathers operations, transform and
 * sample model for filtReq. filtReq writes the output directly, or through a ResortTemp and the
 * sort when a component is re-indexed. Pool entries are the shared state: the arguments come from
 * this command's own, and a successful run ends with handOn writing into two others. The checks
 * must stay ahead of the listing and the configuration, which are written right after them.
 */
#include "commands/filtcmd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "commands/cmdsteps.h"
#include "commands/sortcmd.h"
#include "console/list_lib.h"
#include "crystal/hkl_lib.h"
#include "crystal/symm_lib.h"
#include "reflections/filtlib.h"
#include "shell/pgm_list.h"
#include "shell/zentpool.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/sig_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/vec_lib.h"

namespace {

const char* const Facility = "FICMD";
const int FacilityNumber = 2041;
const int DbgLevel = 10;

// Base of this command's errors. The subclasses take ier 1 to 8, one each, so a further error
// needs a number of its own.
class FiCmdErr : public xrayc::XCErr {
  public:
    FiCmdErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class FiCmdErrNPtGps : public FiCmdErr {
  public:
    FiCmdErrNPtGps(int line, const std::string& s)
        : FiCmdErr(1, line, "Too many point groups: " + s) {}
};

class FiCmdErrBadPtGp : public FiCmdErr {
  public:
    FiCmdErrBadPtGp(int line, const std::string& s)
        : FiCmdErr(2, line, "Unrecognized point group: " + s) {}
};

class FiCmdErrBadSMap : public FiCmdErr {
  public:
    FiCmdErrBadSMap(int line, const std::string& s)
        : FiCmdErr(3, line, "Can't interpret input sample map" + s) {}
};

class FiCmdErrPool : public FiCmdErr {
  public:
    FiCmdErrPool(int line, const std::string& cmd)
        : FiCmdErr(4, line, "Can't access pool data for command: " + cmd) {}
};

class FiCmdErrNoOps : public FiCmdErr {
  public:
    explicit FiCmdErrNoOps(int line)
        : FiCmdErr(5, line, "No operations specified for FILTER command") {}
};

class FiCmdErrMissingArgs : public FiCmdErr {
  public:
    FiCmdErrMissingArgs(int line, const std::string& s)
        : FiCmdErr(6, line, "Can't interpret FILTER command: " + s) {}
};

// rc is an errno value, as the comparison with EEXIST in ResortTemp shows; its system text is
// appended to the message.
class FiCmdErrOutputOpen : public FiCmdErr {
  public:
    FiCmdErrOutputOpen(int line, const std::string& name, int rc)
        : FiCmdErr(7, line,
                   "Can't open output file " + name + ": " + std::system_category().message(rc)) {}
};

class FiCmdErrHandOn : public FiCmdErr {
  public:
    FiCmdErrHandOn(int line, const std::string& cmd, const std::string& why)
        : FiCmdErr(8, line, "Can't pre-fill " + cmd + " with the values of this filter: " + why) {}
};

// Sets both the number of operation lines in the menu and the number of /OP arguments filtCmd
// reads. Above 9 the two would part: the menu would label a line [10] while numbered() makes /OPA.
const int MaxFiltOps = 8;
const int MaxGroups = 8;
const int TempTries = 100;

// Handed to the shared command steps so that their failures surface as this command's errors.
// __LINE__ expands here, so the line reported is that of the lambda, not of the step that failed.
const CmdStepErrors Errs = {
    [](const std::string& why) { throw FiCmdErrMissingArgs(__LINE__, why); },
    [](const std::string& cmd) { throw FiCmdErrPool(__LINE__, cmd); },
};

// The lambdas are matched to the struct's members by position, so their order carries meaning: bad
// point group, too many point groups, bad sample map.
const CmdStepGroupErrors GroupErrs = {
    [](const std::string& s) { throw FiCmdErrBadPtGp(__LINE__, s); },
    [](const std::string& s) { throw FiCmdErrNPtGps(__LINE__, s); },
    [](const std::string& s) { throw FiCmdErrBadSMap(__LINE__, s); },
};

std::string menuTemplate() {
    const std::string rule(79, '_');
    // n runs of width tildes with one blank between them: fields(3, 9) is 29 characters long.
    auto fields = [](int n, int width) {
        std::string s;
        for (int k = 0; k < n; ++k) s += (k ? " " : "") + std::string(width, '~');
        return s;
    };
    std::vector<std::string> lines = {
        "[T]Title: " + std::string(69, '~'),
        "[I]Input file:   " + std::string(62, '~'),
        "[O]Output file:  " + std::string(62, '~'),
        "[L]Listing file: " + std::string(62, '~'),
        "[J]Sample Map " + std::string(18, '~') + " [P]PointGp " + std::string(35, '~'),
        "[H]Transform HKLs ?  ~   for component#:  " + std::string(37, '~'),
        rule,
        "[M]HKL Transformation:  " + fields(3, 9),
        std::string(24, ' ') + fields(3, 9),
        std::string(24, ' ') + fields(3, 9),
        rule,
    };
    // With a one-digit number the line fills its 79 columns exactly: 18 for the label, then 14,
    // 14, 15 and 15 tildes with three blanks between. A two-digit number appears twice and would
    // make it 81, so the last field would lose two columns below.
    for (int n = 1; n <= MaxFiltOps; ++n) {
        const std::string d = std::to_string(n);
        lines.push_back("[" + d + "]Operation " + d + ":   " + std::string(14, '~') + " " +
                        std::string(14, '~') + " " + std::string(15, '~') + " " +
                        std::string(15, '~'));
    }
    lines.push_back(rule);
    lines.push_back("|!|Go -- begin filtering        |Q|Quit -- return to previous menu");
    lines.push_back(rule);
    std::string menu;
    for (std::string& l : lines) {
        // Pads short lines and cuts long ones, so that each row is 79 characters and a newline.
        l.resize(79, ' ');
        menu += l + "\n";
    }
    return menu;
}

const std::string mMenu = menuTemplate();
const std::string mMenuCommands = "Q!";

// True for an empty or blank string as well as for the two null words, since find_first_not_of
// finds nothing in either. The first such operation closes the list.
bool endsOperations(const std::string& s) {
    return s.find_first_not_of(" \t\n") == std::string::npos ||
           xrayc::strCompare(s, "$NUL", true) == 0 || xrayc::strCompare(s, "$NULL", true) == 0;
}

// "/OP1", "$A": numbered arguments carry one upper-case hexadecimal digit.
std::string numbered(const char* head, int n) {
    // n indexes the digit string unchecked and must stay within 0 to 15; 10 gives "$A" for the
    // head "$".
    return head + std::string(1, "0123456789ABCDEF"[n]);
}

// The re-indexed records' temporary: beside the output, so the sort reads and writes on one
// file system, under a name created exclusively so that no other run or output can hold it,
// and held for removal from its create until it goes with the object or by remove().
class ResortTemp {
  public:
    ResortTemp(const std::string& outfile, const std::string& outdflt) {
        std::string merged, ext;
        xrayc::fnmTranslate(outfile, outdflt, &merged);
        // reflection files take their form from the extension, so the temporary keeps it
        xrayc::fnmMask(merged, ".A", &ext);
        if (ext.empty()) ext = ".raw";
        // The directory keeps its slash: "/data/run1.raw" gives "/data/". A name without a slash
        // gives an empty directory, and the temporary then lands in the current one.
        const size_t slash = merged.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : merged.substr(0, slash + 1);
        for (int attempt = 1;; ++attempt) {
            std::string uniq;
            xrayc::fnmUniq("filtResort.tmp", &uniq);
            const std::string name = dir + uniq + ext;
            // A candidate equal to the output's own name counts as taken and is never created, so
            // the filter can't write into the file that the sort is to produce.
            const int rc = name == merged ? EEXIST : m_file.createEmpty(name);
            if (rc == 0) return;
            // Only a name already in use is worth another try, up to 100 of them. Other errors,
            // such as a directory that can't be written, end the search at once.
            if (rc != EEXIST || attempt >= TempTries) throw FiCmdErrOutputOpen(__LINE__, name, rc);
        }
    }

    const std::string& name() const { return m_file.name(); }
    // Deletes the temporary now; a failure is only warned about.
    void remove() {
        // Copied before the removal, so that the warning can still name the file whatever m_file
        // holds afterwards.
        const std::string name = m_file.name();
        if (m_file.remove() != 0) {
            listPutLine("");
            listPutWarn(2, true, "WARNING: Can't delete temporary file " + name);
            listPutLine("");
        }
    }

  private:
    xrayc::SigTemp m_file;
};

// A command that usually follows a filter, the head of the title it takes from the filter's,
// and whether the filtered output is to be its only input.
struct Next {
    const char* name;
    const char* head;
    bool bOnlyInput;
    // Null until nextCommands looks it up. It points at the pool's own entry, so writing through
    // it changes what the next command starts with; nothing here deletes it.
    CmdCommand* cmd;
};

// SORT and STATISTICS.
std::vector<Next> nextCommands() {
    std::vector<Next> next = {{"SORT", "Sort [", true, nullptr},
                              {"STATISTICS", "Statistics from [", false, nullptr}};
    for (Next& n : next) {
        // Both entries must exist even though they are filled last: filtCmd makes this lookup
        // before the menu and the checks, so a missing one stops the command early.
        n.cmd = zentPoolFindCmd(n.name);
        if (!n.cmd) throw FiCmdErrPool(__LINE__, n.name);
    }
    return next;
}

// The filtered output (SORT's only input), its listing, the sample model and the title.
void handOn(const Next& n, CmdCommand* next, const CmdCommand& filter,
            const std::string& sListName) {
    // The target is passed apart from n, which lets tryHandOn aim the same assignments at a copy
    // while filtCmd aims them at n.cmd. A value added here is therefore tried beforehand too.
    next->setArgFromString("$1", filter.getArgAsString("/OUTPUT", false), false);
    // Without this a second input left from an earlier SORT would be sorted in as well. STATISTICS
    // keeps the $2 it has.
    if (n.bOnlyInput) next->setArgFromString("$2", "$NULL", false);
    next->setArgFromString("/LISTFILE", sListName, false);
    next->setArgFromString("/POINTGROUP", filter.getArgAsString("/POINTGROUP", false), false);
    next->setArgFromString("/SMAP", filter.getArgAsString("/SMAP", false), false);
    // The title grows by 7 characters for SORT and by 18 for STATISTICS: "abc" becomes "Sort
    // [abc]" and "Statistics from [abc]". A filter title that fits its own entry can thus be too
    // long for the next.
    next->setArgFromString("/TITLE", n.head + filter.getArgAsString("/TITLE", false) + "]", false);
}

// Every value handed on, tried on a copy of its entry: one an entry refuses (a derived title
// longer than the configuration file takes) fails the filter before its listing, its output
// or the configuration is written.
void tryHandOn(const std::vector<Next>& next, const CmdCommand& filter,
               const std::string& sListName) {
    for (const Next& n : next) {
        CmdCommand copy;
        copy.copy(*n.cmd);
        try {
            handOn(n, &copy, filter, sListName);
        } catch (const xrayc::XCErr& e) {
            // Rethrown as this command's error, naming the entry that refused and keeping its
            // words as the reason.
            throw FiCmdErrHandOn(__LINE__, n.name, e.what());
        }
    }
}

}  // namespace

// op, item, val1 and val2 run in parallel: element i of each belongs to the same operation, and
// filtCmd fills them together. hklxform matters only with a non-zero iReindex.
void filtReq(const std::string& sTitle, const std::string& infile, const std::string& indflt,
             const std::string& outfile, const std::string& outdflt,
             const std::vector<std::string>& op, const std::vector<std::string>& item,
             const std::vector<double>& val1, const std::vector<double>& val2,
             const SampCompound* s, int nrows, int ncols, int iReindex,
             const xrayc::XCMatrix<double>& hklxform) {
    listPutLine("");
    listPutLineStamped("Filtering Reflection File ============================", false);
    if (iReindex == 0) {
        filtFilter(sTitle, infile, indflt, outfile, outdflt, op, item, val1, val2, s, nrows, ncols,
                   0, hklxform, listPutLine);
        return;
    }
    // the sort makes the output only after the filter's pass and the sort's: a name it cannot
    // have fails the command before either
    if (const int rc = xrayc::filCanCreate(outfile, outdflt); rc != 0)
        throw FiCmdErrOutputOpen(__LINE__, outfile, rc);
    // Lives until the function returns, so an exception from the filter or the sort still takes
    // the temporary away.
    ResortTemp temp(outfile, outdflt);
    filtFilter(sTitle, infile, indflt, temp.name(), outdflt, op, item, val1, val2, s, nrows, ncols,
               iReindex, hklxform, listPutLine);
    sortReq(sTitle, {temp.name()}, indflt, outfile, outdflt, s);
    // Removed by hand on the normal way out, after the sort has read it, because remove() is what
    // warns when the deletion fails.
    temp.remove();
}

int filtCmd(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd) {
    cmdstepRouteDebug();
    const bool bMenu = cmdstepMerge(bScriptMode, command, poolCmd, Errs);
    // Fetched once and used twice: for the trial inside the checks and for the real hand-on after
    // the run.
    const std::vector<Next> next = nextCommands();

    std::vector<SymmPointGroup> vPtGps;
    xrayc::XCVector<int> ivSMap(MaxGroups, 0);
    int nPGFound = 0, nSMapFound = 0;
    std::string sListName;
    // The lambda fills the point groups, sample map, counts and listing name by reference; the
    // code below relies on them once the checks have passed.
    const int rc = cmdstepMenuAndChecks(bMenu, mMenu, mMenuCommands, poolCmd, [&] {
        nPGFound = cmdstepPointGroups(*poolCmd, GroupErrs, &vPtGps);
        nSMapFound = cmdstepSampleMap(*poolCmd, GroupErrs, &ivSMap);
        const std::vector<int> vLats(MaxGroups, hklLatticeP);
        pgmValidateCompoundSample(&vPtGps, &vLats, &ivSMap, nPGFound, -9999, nSMapFound, -9999,
                                  -9999, -9999, -9999);
        // Worked out within the checks because the trial hand-on needs it. The listing itself is
        // opened only afterwards.
        sListName = cmdstepListName(poolCmd->getArgAsString("/LISTFILE", false), Errs);
        tryHandOn(next, *poolCmd, sListName);
    });
    // Leaving the menu returns before a listing is opened or the configuration saved.
    if (rc == CMDSTEP_MENU_LEFT) return rc;

    cmdstepOpenListing(sListName, *poolCmd);
    cmdstepSaveConfiguration(Errs);

    std::vector<std::string> op, item;
    std::vector<double> val1, val2;
    // Reading stops at the first blank operation: with /OP1 and /OP3 set but /OP2 blank, only /OP1
    // runs.
    for (int n = 1; n <= MaxFiltOps; ++n) {
        const std::string sOp = poolCmd->getArgAsString(numbered("/OP", n), false);
        if (endsOperations(sOp)) break;
        op.push_back(sOp);
        item.push_back(poolCmd->getArgAsString(numbered("/ITEM", n), false));
        val1.push_back(poolCmd->getArgAsReal(numbered("/MIN", n), false));
        val2.push_back(poolCmd->getArgAsReal(numbered("/MAX", n), false));
    }
    if (op.empty()) throw FiCmdErrNoOps(__LINE__);

    xrayc::XCMatrix<double> hklxform(3, 3, 0, 0);
    // The nine elements are read row by row from $2 to $A: k = 0 puts $2 at (0,0), k = 4 puts $6
    // at (1,1), k = 8 puts $A at (2,2).
    for (int k = 0; k < 9; ++k)
        hklxform.az(k / 3, k % 3) = poolCmd->getArgAsReal(numbered("$", k + 2), false);
    // /TRANSFORM is the switch and /TRANSCOMP the component: 1 and 2 give 2, while 0 and 2 give 0,
    // which sends filtReq down the direct route without a sort.
    const int iReindex = poolCmd->getArgAsInt("/TRANSFORM", false) != 0
                             ? poolCmd->getArgAsInt("/TRANSCOMP", false)
                             : 0;

    SampCompound samp;
    // Keeps the address of samp, so it is declared after it and goes first, also when an exception
    // unwinds.
    const CmdstepCurrentSample current(&samp);
    const std::vector<int> zeros(MaxGroups, 0), ones(MaxGroups, 1);
    const std::vector<int> lattices(MaxGroups, hklLatticeP), crysys(MaxGroups, crysysNone);
    // The larger count decides the number of components: two point groups with a one-entry map
    // make two.
    samp.initSampleMap(std::max(nPGFound, nSMapFound), ivSMap, lattices, vPtGps, crysys, zeros,
                       ones);

    const CmdCommand* preamble = zentPoolFindCmd("~");
    if (!preamble) throw FiCmdErrPool(__LINE__, "Preamble");
    const int nrows = preamble->getArgAsInt("$2", false);
    const int ncols = preamble->getArgAsInt("$3", false);
    const std::string sTitle = poolCmd->getArgAsString("/TITLE", false);
    const std::string sOut = poolCmd->getArgAsString("/OUTPUT", false);
    filtReq(sTitle, poolCmd->getArgAsString("$1", false), "*.raw", sOut, "*.raw", op, item, val1,
            val2, &samp, nrows, ncols, iReindex, hklxform);

    // Reached only when filtReq has returned, so a filter that throws leaves both entries as they
    // were.
    for (const Next& n : next) handOn(n, n.cmd, *poolCmd, sListName);
    return 0;
}
