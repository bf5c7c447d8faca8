/*
 * Carries a command from its typed arguments to the point where the handler's own work can start,
 * with the command's pool entry as the shared state. The result of cmdstepMerge is the bMenu that
 * cmdstepMenuAndChecks takes, and the name from cmdstepListName is what cmdstepOpenListing
 * expects. Failures go out through the handler's raisers, and the code after a raiser call relies
 * on it having thrown.
 */
#include "commands/cmdsteps.h"

#include <cctype>
#include <vector>

#include "console/list_lib.h"
#include "shell/ini_lib.h"
#include "shell/pgm_lib.h"
#include "shell/pgm_list.h"
#include "shell/trovlib.h"
#include "shell/zentaent.h"
#include "shell/zentpool.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"

namespace {

const int CmdScriptWidth = 72;
const int MaxGroups = 8;

}  // namespace

void cmdstepRouteDebug() {
    xrayc::dbgSetOut(listPutWarnD, true);
    xrayc::dbgSetDefaultSeverity(xrayc::DBG_FATAL);
}

bool cmdstepMerge(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd,
                  const CmdStepErrors& errs) {
    std::string rest;
    trovGetValue(trovREST, &rest);
    std::string sErr;
    // With nothing typed no merge is tried: a script goes on with the values already in the pool
    // entry, the console gets the menu. Otherwise the menu is needed only when the merge fails.
    const bool bMenu = rest.empty() ? !bScriptMode : !poolCmd->merge(command, &sErr);
    // In a script bMenu can be true only through a failed merge, so sErr comes from that merge.
    if (bMenu && bScriptMode) errs.missingArgs(sErr);
    return bMenu;
}

int cmdstepMenuAndChecks(bool bMenu, const std::string& menu, const std::string& actions,
                         CmdCommand* poolCmd, const std::function<void()>& checks) {
    for (;;) {
        if (bMenu && pgmGetMenuCommand(menu, poolCmd, 0, actions, "") != '!')
            return CMDSTEP_MENU_LEFT;
        try {
            checks();
            return 0;
        } catch (const xrayc::XCErr& e) {
            // Without a menu nothing could change between passes, and looping would repeat the
            // same failure forever.
            if (!bMenu) throw;
            listPutSN("");
            listPutSN(e.what());
            listPutSN("");
            listEnterToContinue(true);
        }
    }
}

std::string cmdstepListName(const std::string& sList, const CmdStepErrors& errs) {
    if (xrayc::strCompare(sList, "$LOG", true) != 0) return sList;
    const CmdCommand* integrate = zentPoolFindCmd("INTEGRATE");
    // The raiser must throw here, as integrate is dereferenced next.
    if (!integrate) errs.pool("INTEGRATE");
    std::vector<std::string> names;
    xrayc::fnmBreakList(integrate->getArgAsString("$2", false), &names, 1);
    std::string bare, name;
    xrayc::fnmMask(names.empty() ? std::string() : names[0], ".E", &bare, true);
    xrayc::fnmMerge(bare, "._ls", &name);
    return name;
}

void cmdstepOpenListing(const std::string& sListName, const CmdCommand& poolCmd) {
    listOpen(sListName, "*._ls", false);
    pgmCmdScript(poolCmd, CmdScriptWidth);
}

void cmdstepSaveConfiguration(const CmdStepErrors& errs) {
    // A batch run saves once, at its end, and only when its last command succeeded: a save
    // here, before the command has run, would keep the values of a command that then fails.
    if (listGetNoPrompt() || zentaRun().m_bBatchMode) return;
    const CmdCommand* configure = zentPoolFindCmd("CONFIGURE");
    if (!configure) errs.pool("CONFIGURE");
    const std::string file = configure->getArgAsString("$1", false);
    // Only a failed write is softened to a warning; a missing CONFIGURE entry has already been
    // raised above.
    try {
        iniWrite(file, "*.ini");
    } catch (const xrayc::XCErr& e) {
        listPutWarn(2, false, "WARNING: Can't update " + file + "; file may be read-only");
        listPutWarn(2, true, e.what());
    }
}

int cmdstepPointGroups(const CmdCommand& poolCmd, const CmdStepGroupErrors& errs,
                       std::vector<SymmPointGroup>* vPtGps) {
    std::string sErr;
    const std::string sPtGps = poolCmd.getArgAsString("/POINTGROUP", false);
    const int n = pgmParseListOfPtGps(sPtGps, &sErr, vPtGps, MaxGroups);
    if (n < 1) errs.badPtGp(sPtGps);
    // n counts the groups given, so a ninth one shows up as n = 9 and is refused.
    if (n > MaxGroups) errs.nPtGps(sPtGps);
    return n;
}

int cmdstepSampleMap(const CmdCommand& poolCmd, const CmdStepGroupErrors& errs,
                     xrayc::XCVector<int>* ivSMap) {
    const std::string sMap = poolCmd.getArgAsString("/SMAP", false);
    // Leading blanks are skipped so that "  $krp" is refused too. An empty or blank value has no
    // first character and goes straight to the parser; substr at npos would throw.
    const size_t first = sMap.find_first_not_of(" \t");
    if (first != std::string::npos && xrayc::strCompare(sMap.substr(first), "$KRP", true) == 0)
        errs.badSMap(": \"$KRP\" needs a parameter file");
    std::string sErr;
    const int n = pgmParseSMap(sMap, &sErr, ivSMap);
    if (n < 1) errs.badSMap(sErr);
    return n;
}
