#include "shell/cmdstep.h"

#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "console/ansi_lib.h"
#include "console/ask_lib.h"
#include "console/list_lib.h"
#include "geometry/physchar.h"
#include "link/inti_lib.h"
#include "shell/cfgcmd.h"
#include "shell/hlpcmd.h"
#include "shell/syscmd.h"
#include "shell/trovlib.h"
#include "shell/zentaent.h"
#include "shell/zentpool.h"
#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/str_lib.h"

namespace {

const char* const Facility = "ZENTA";
constexpr int kFacilityNumber = 2046;
constexpr int kDbgLevel = 10;
constexpr int kMenuLeft = -7777;
// The reader's error when the console gives nothing but failures (TROV 2036, error 4).
constexpr int kTrovBadConsoleInput = (2036 << 16) | 4;

class ZentaErr : public xrayc::XCErr {
  public:
    ZentaErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(kFacilityNumber, ier, msg, Facility, line, kDbgLevel) {}
};

class ZentaErrNotAvailable : public ZentaErr {
  public:
    ZentaErrNotAvailable(int line, const std::string& cmd)
        : ZentaErr(4, line, cmd + " is not yet available in this version") {}
};

class ZentaErrBadArgs : public ZentaErr {
  public:
    ZentaErrBadArgs(int line, const std::string& cmd, const std::string& why)
        : ZentaErr(5, line, "Can't interpret " + cmd + " command: " + why) {}
};

// A command refused for lack of memory: what ran out, with the refusal's own words if any.
class ZentaErrNoMemory : public ZentaErr {
  public:
    ZentaErrNoMemory(int line, const std::string& cmd, const std::string& detail)
        : ZentaErr(10, line,
                   (cmd.empty() ? std::string("out of memory while reading the next command")
                                : xrayc::errNoMemoryText(cmd)) +
                       (detail.empty() ? std::string() : ": " + detail)) {
        setNoMemory();
    }
};

struct Handler {
    const char* name;
    PFZENTAHANDLER pf;
};

// The command loop's state, written only by this file: the handlers (the shell's own, and those
// the program's entry registers through zentaSetHandler) and whether a step met a failure.
struct CmdStepState {
    // Looked up in this order; the first name that equals the pool entry's full name wins.
    Handler mHandlers[8] = {
        {"CONFIGURE", cfgCmd},  {"FILTER", nullptr}, {"GLOBAL", nullptr},     {"HELP", hlpCmd},
        {"INTEGRATE", nullptr}, {"SORT", nullptr},   {"STATISTICS", nullptr}, {"SYSTEM", sysCmd},
    };
    bool mbAnyFailed = false;
};
CmdStepState s_cmdstep;

void diag(const std::string& text, int status, bool bPreBlank = false) {
    const ZentaRun& run = zentaRun();
    listWriteDiagnosticLog(run.m_bCommandMode, run.m_bNoPrompt, run.m_bBatchMode, status, text,
                           bPreBlank);
}

bool sameName(const std::string& a, const char* b) {
    return xrayc::strCompare(a, b, true) == 0;
}

// A command whose handler is built later: its typed arguments are checked and kept like
// any other command's, and then it fails so that a script sees it did not run.
int notYetAvailable(bool, const CmdCommand& cmd, CmdCommand* poolCmd) {
    std::string rest;
    trovGetValue(trovREST, &rest);
    if (!rest.empty()) {
        CmdCommand scratch;
        scratch.copy(*poolCmd);
        std::string why;
        if (!scratch.merge(cmd, &why)) throw ZentaErrBadArgs(__LINE__, poolCmd->m_noabr, why);
        poolCmd->merge(cmd, nullptr);
    }
    throw ZentaErrNotAvailable(__LINE__, poolCmd->m_noabr);
}

int dispatch(bool bScript, const CmdCommand& cmd, CmdCommand* poolCmd) {
    for (const Handler& h : s_cmdstep.mHandlers) {
        if (!sameName(poolCmd->m_noabr, h.name)) continue;
        return (h.pf ? h.pf : notYetAvailable)(bScript, cmd, poolCmd);
    }
    return 0;
}

// Standard input has ended for good: nothing more will come from the console.
bool consoleAtEnd() {
    return std::cin.eof() || std::feof(stdin);
}

bool failed(const std::string& text, int code, int* status) {
    const ZentaRun& run = zentaRun();
    s_cmdstep.mbAnyFailed = true;
    *status = code;
    listPutWarn(1, true, text + trovCurrentScriptNameAndLine());
    // a command that failed may also have left its listing unwritten: that is said too
    try {
        listCheckWritten();
    } catch (const xrayc::XCErr& e) {
        listPutWarn(1, true, e.what() + trovCurrentScriptNameAndLine());
    }
    if (trovIsInScript()) {
        if (run.m_bTrovContinue) return true;
        trovResetInternal();
        return false;
    }
    if (!run.m_bBatchMode) listEnterToContinue(true);
    return true;
}

const char* const kMasterMenu[] = {
    "                       ZENTA+ Integration Engine ~",
    "                  Area-detector integration for single crystals",
    "",
    "",
    "       MASTER MENU",
    "",
    "       Command         Description",
    "       EXIT,QUIT      ~End program.  Return to operating system",
    "       HELP           ~Display on-line documentation",
    "       SYSTEM         ~Temporarily invoke system command line",
    "       INTEGRATE      ~Compute intensities for a series of frames",
    "       FILTER         ~Selectively modify a reflection file",
    "       SORT           ~Sort reflections according to point group",
    "       STATISTICS     ~Compute tabular summary of reflection file",
    "       CONFIGURE      ~Set up parameters or save/restore a setup",
    "       GLOBAL         ~Re-run a global unit cell refinement",
    "_______________________________________________________________________________",
};
constexpr size_t kMenuWidth = 79;

// Built on first use, then never written: lines padded to the width, the version in the
// title's "~".
const std::vector<std::string>& masterMenu() {
    static const std::vector<std::string> menu = [] {
        std::vector<std::string> m;
        for (const char* line : kMasterMenu) {
            std::string s = line;
            s.resize(kMenuWidth, ' ');
            m.push_back(s);
        }
        const size_t tilde = m[0].find('~');
        const std::string version = PgmProgramVersion;
        m[0].replace(tilde, version.size(), version);
        return m;
    }();
    return menu;
}

void menuLine(const std::string& s, int nNewLines) {
    listPutS(s);
    ansiEraseL();
    for (int i = 0; i < nNewLines; ++i) listPutS("\n");
}

}  // namespace

bool zentaSetHandler(const std::string& name, PFZENTAHANDLER pf) {
    for (Handler& h : s_cmdstep.mHandlers) {
        if (!sameName(name, h.name)) continue;
        h.pf = pf;
        return true;
    }
    return false;
}

bool zentaAnyCommandFailed() {
    return s_cmdstep.mbAnyFailed;
}

void zentaUpdateDetectorParameters() {
    const CmdCommand* cfg = zentaConfigureEntry();
    const auto type = static_cast<xrayc::FrmDetType>(cfg->getArgAsInt("/DETECTOR", false));
    const int fullscale = cfg->getArgAsInt("/FULLSCALE", false);
    const int bias = cfg->getArgAsInt("/BIAS", false);
    const auto ePerPhoton = static_cast<float>(cfg->getArgAsReal("/EPERPHOTON", false));
    const auto ePerADU = static_cast<float>(cfg->getArgAsReal("/EPERADU", false));
    const auto readNoise = static_cast<float>(cfg->getArgAsReal("/READNOISE", false));
    xrayc::frmSetEsdParams(type, readNoise, ePerADU, ePerPhoton, bias, fullscale);
    const auto cmToGrid = static_cast<float>(cfg->getArgAsReal("/CMTOGRID", false));
    const auto pixPerCm = static_cast<float>(cfg->getArgAsReal("/PIXPERCM", false));
    xrayc::frmSetPixelsPerCm(pixPerCm, cmToGrid);
    PhysChar* det = physCurrentDetector();
    det->init(type);
    det->m_fBrassSpacing = static_cast<float>(cfg->getArgAsReal("/BRASS_SPACING", false));
}

void zentaDisplayMasterMenu() {
    const std::vector<std::string>& menu = masterMenu();
    ansiCurHVP(99, 1);
    for (int i = 0; i < 25; ++i) listPutS("\n");
    ansiClear();
    ansiHome();
    listSetAttr(1);
    for (size_t i = 0; i <= 1; ++i) menuLine(menu[i], 1);
    listSetAttr(2);
    for (size_t i = 2; i <= 6; ++i) menuLine(menu[i], 1);
    size_t i = 7;
    for (; i < menu.size() && menu[i][1] != '_'; ++i) {
        const size_t tilde = menu[i].find('~');
        if (tilde == std::string::npos) continue;
        listSetAttr(5);
        listPutS(menu[i].substr(0, tilde) + " ");
        listSetAttr(3);
        menuLine(menu[i].substr(tilde + 1), 1);
    }
    listSetAttr(6);
    if (i < menu.size()) menuLine(menu[i], 2);
    listSetAttr(0);
    listFlush();
}

bool zentaProcessCommand(int* status) {
    const ZentaRun& run = zentaRun();
    CmdCommand cmd;
    std::string full;  // the command's name once it is read
    try {
        zentaUpdateDetectorParameters();
        intiUpdateConnections();
        diag("Socket connections updated", 0, true);
        if (!run.m_bCommandMode && !run.m_bNoPrompt && !trovIsInScript()) zentaDisplayMasterMenu();

        CmdCommand* poolCmd = nullptr;
        std::string err;
        const int previous = *status;
        *status = trov(zentPool(), &cmd, &poolCmd, &err);
        full = poolCmd ? poolCmd->m_noabr : std::string();
        diag("Command read: " + cmd.m_name + " -> " + full, *status);
        if (run.m_bNoPrompt) {
            std::string line = "(End of input)";
            if (poolCmd && *status != -1) trovGetValue(trovLINE, &line);
            listPutSN("ZENTA> " + line);
        }

        if (*status == -1) {
            if (trovIsInScript()) return true;
            if (run.m_bBatchMode) {
                // input that runs out right after a failed command (a failed line drops the
                // command files) ends the run on that failure, not as a clean end of input
                if (previous != 0 && previous != -1) *status = previous;
                return false;
            }
            // the end of a command file called from the console goes back to the console,
            // but a console whose input has ended can give nothing more
            return !consoleAtEnd();
        }
        if (*status != 0) {
            s_cmdstep.mbAnyFailed = true;
            diag("TROV error: " + err, *status);
            listPutWarn(1, true, "TROV error: " + err);
            if (!run.m_bTrovContinue) trovResetInternal();
            if (!run.m_bNoPrompt) listEnterToContinue(true);
            return *status != kTrovBadConsoleInput;
        }

        diag("Command interpreted: " + full, *status);
        const bool bScript = run.m_bCommandMode || trovIsInScript();
        if (sameName(full, "EXIT") || sameName(full, "QUIT"))
            return !bScript && !yask("Exit: are you sure?", true);

        const int value = dispatch(bScript, cmd, poolCmd);
        listFlush();
        // a listing that could not be written fails its command
        listCheckWritten();
        diag("Error test: " + full, *status);
        if (!trovIsInScript() && !run.m_bNoPrompt && value != kMenuLeft) {
            listPutS("Done.  Press ENTER to continue...");
            listFlush();
            listEnterToContinue(false);
        }
        return true;
    } catch (const std::bad_alloc&) {
        const ZentaErrNoMemory e(__LINE__, full, "");
        return failed(e.what(), e.get(), status);
    } catch (const xrayc::XCErr& e) {
        // a module's own refusal for lack of memory is said as the command's
        if (e.noMemory()) {
            const ZentaErrNoMemory n(__LINE__, full, e.what());
            return failed(n.what(), n.get(), status);
        }
        return failed(e.what(), e.get(), status);
    } catch (const std::exception& e) {
        return failed(e.what(), -9999, status);
    } catch (...) {
        return failed("Unknown exception", -9999, status);
    }
}
