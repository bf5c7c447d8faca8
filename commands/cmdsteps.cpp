#include "commands/cmdsteps.h"

#include <cctype>
#include <vector>

#include "console/list_lib.h"
#include "shell/ini_lib.h"
#include "shell/pgm_lib.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"

namespace {

const int CmdScriptWidth = 72;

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
    const bool bMenu = rest.empty() ? !bScriptMode : !poolCmd->merge(command, &sErr);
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
    if (listGetNoPrompt()) return;
    const CmdCommand* configure = zentPoolFindCmd("CONFIGURE");
    if (!configure) errs.pool("CONFIGURE");
    const std::string file = configure->getArgAsString("$1", false);
    try {
        iniWrite(file, "*.ini");
    } catch (const xrayc::XCErr& e) {
        listPutWarn(2, false, "WARNING: Can't update " + file + "; file may be read-only");
        listPutWarn(2, true, e.what());
    }
}
