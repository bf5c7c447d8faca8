// The program's entry: registers every hook through which a lower layer reads what lives above
// it (registerHooks, the one place that does), opens the libraries, starts up from the command
// line and the configuration file, runs the command loop, saves the configuration and exits.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "commands/filtcmd.h"
#include "commands/globcmd.h"
#include "commands/intcmd.h"
#include "commands/sortcmd.h"
#include "commands/statcmd.h"
#include "console/list_lib.h"
#include "crystal/symm_lib.h"
#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "geometry/physchar.h"
#include "link/inti_data.h"
#include "link/inti_lib.h"
#include "profiles/xformlib.h"
#include "refine/glob_ls.h"
#include "refine/zentals.h"
#include "reflections/stat_lib.h"
#include "shell/cfgcmd.h"
#include "shell/cmdstep.h"
#include "shell/pgm_lib.h"
#include "shell/trovlib.h"
#include "shell/zentaent.h"
#include "shell/zentpool.h"
#include "xrayc/cln_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frn_lib.h"
#include "xrayc/prc_lib.h"
#include "xrayc/sig_lib.h"
#include "xrayc/thr_lib.h"
#include "xrayc/tim_lib.h"

namespace {

// Library start and stop tied to scopes, so that they are closed in reverse order (client
// link, frame library, error library) however main's body is left.
class ErrLibScope {
  public:
    ErrLibScope() { xrayc::errLibOpen(); }
    ~ErrLibScope() { xrayc::errLibClose(); }
    ErrLibScope(const ErrLibScope&) = delete;
    ErrLibScope& operator=(const ErrLibScope&) = delete;
};

class FraLibScope {
  public:
    FraLibScope() { xrayc::fraLibOpen(); }
    ~FraLibScope() { xrayc::fraLibClose(); }
    FraLibScope(const FraLibScope&) = delete;
    FraLibScope& operator=(const FraLibScope&) = delete;
};

// The command pool, built at start-up and released after the final save.
class CmdPoolScope {
  public:
    CmdPoolScope() { zentPoolInit(); }
    ~CmdPoolScope() { zentPoolTerm(); }
    CmdPoolScope(const CmdPoolScope&) = delete;
    CmdPoolScope& operator=(const CmdPoolScope&) = delete;
};

class IntiScope {
  public:
    IntiScope(int iPort, bool bBrief) { intiInit(iPort, bBrief); }
    ~IntiScope() { intiTerm(); }
    IntiScope(const IntiScope&) = delete;
    IntiScope& operator=(const IntiScope&) = delete;
};

// Leaves the worker pool before the libraries close, so that no worker outlives them.
class PoolScope {
  public:
    PoolScope() = default;
    ~PoolScope() { xrayc::thrTerminateGlobalThreadPool(); }
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;
};

const char* const kUsage =
    "Usage: zenta [switches] [command file]\n"
    "\n"
    "Runs the commands of the command file (default extension .tvk), then those\n"
    "typed at the ZENTA> prompt. A switch may be typed in any case and longer than\n"
    "shown, with its value after \"=\" or \":\"; it begins with \"/\", or with the first\n"
    "character of KUVO_SWCHAR when that is set.\n"
    "\n"
    "  /NOPROMPT   no prompts, plain listing, batch mode; a command file goes on\n"
    "              after a failed command; the /C file must exist\n"
    "  /C=file     configuration file (default zenta.ini)\n"
    "  /D=file     configuration to start from when the /C file does not exist\n"
    "              (default ZENT$SYSTEM:zentadef.ini; not under /NOPROMPT); saves\n"
    "              go to the /C file\n"
    "  /NOREL      do not read the /C file; start from the /D configuration\n"
    "  /BA         batch mode\n"
    "  /PL         plain listing, no escape sequences\n"
    "  /M          monochrome\n"
    "  /HI         hidden output (with a command file)\n"
    "  /TH=n       computing threads, 1 to 128; a number outside is held to that\n"
    "              range (default: the processors the process may use: its\n"
    "              affinity mask, and a control group's CPU quota rounded up)\n"
    "  /R          one more thread that reads frames ahead\n"
    "  /PR=n       lower the priority by n - 1 steps, n 1 to 8; a number outside\n"
    "              is held to that range\n"
    "  /SO=port    stream progress to graphical clients on this TCP port (1 to\n"
    "              65535)\n"
    "  /BR         brief messages to those clients\n"
    "\n"
    "An argument holding a \"/\" or a \".\" after its first character, before any\n"
    "\"=\" or \":\", is the command file (/data/run.tvk), never a switch; one\n"
    "command file may be given.\n"
    "\n"
    "In a new folder, copy a configuration there as zenta.ini, or run once without\n"
    "/NOPROMPT: that run starts from /D, the site's zentadef.ini or the defaults\n"
    "and saves them to zenta.ini. A run from a command file saves the configuration\n"
    "only when its last command succeeded.\n"
    "\n"
    "HELP at the prompt shows the help texts, read from the folder that ZENT_SYSTEM\n"
    "(else KUVO_SYSTEM) names, e.g. ZENT_SYSTEM=/path/to/zenta/data/help/;\n"
    "HELP STARTING ZENTA tells more of the above.\n"
    "\n"
    "Exit status: 0; 1 when the program could not start; 2 when a command of a\n"
    "batch run failed; 128 + the signal's number when a signal ended the program\n"
    "(129 SIGHUP, 130 SIGINT, 131 SIGQUIT, 141 SIGPIPE, 143 SIGTERM).\n";

// "--help" or "-h" anywhere on the command line asks for the usage, whatever the switch
// character: no command file is ever named so.
bool wantsUsage(int argc, char** argv) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

// Every hook, once, before anything reads one: each line says which lower layer reads what
// through it. All are in place before the link opens, the first list file is written or a
// command runs.
void registerHooks() {
    // the listing layer (console) writes the stored command line under the identity of every
    // list file
    listSetCommandLineSource(pgmGetCommandLine);
    // the listing layer forwards each warning to the progress link
    listSetWarningSender(intiQueueWarning);
    // the files of results (xrayc) are put in place only while the listing was written
    xrayc::filSetCommitCheck(listWriteFailure);
    // the current detector (geometry) copies CONFIGURE's values at the start of a run
    physSetConfigSource(cfgcmdGetAsInt, cfgcmdGetAsReal, cfgcmdGetXMosaic, cfgcmdGetYMosaic);
    // the global refinement (refine) reads CONFIGURE's pixel size and detector distance
    globlsSetConfigSource(cfgcmdGetAsReal);
    // the statistics tables (reflections) reach the graphical clients through the link
    statSetClientSenders(intiSendStatHisto, intiSendCoverage);
    // the least-squares results and their Monte-Carlo progress (refine) reach them too
    ZentaLSClientSenders ls;
    ls.lsData = intiSendLSData;
    ls.simData = intiSendSimData;
    ls.begSim = intiSendBegSimProgress;
    ls.simProgress = intiSendSimProgress;
    ls.endSim = intiSendEndSimProgress;
    zentalsSetClientSenders(ls);
    // and so do a sample's twin laws (refine)
    zentalsSetTwinLawSenders(intiSendBegTwinLaws, intiSendTwinLaw, intiSendEndTwinLaws);
    // the profile transforms (profiles) read the engine's spot-box factor
    xformSetBoxFactorSource(intsGetBoxFactor);
    // the initial-background build (framebg) reads frame headers through the engine
    bgfSetFrameInfoSource(intsGetFrameInfo);
    // the command loop (shell) hands the commands built above it to their handlers
    zentaSetHandler("FILTER", filtCmd);
    zentaSetHandler("GLOBAL", globCmd);
    zentaSetHandler("INTEGRATE", intCmd);
    zentaSetHandler("SORT", sortCmd);
    zentaSetHandler("STATISTICS", statCmd);
}

void diag(const std::string& text) {
    const ZentaRun& run = zentaRun();
    listWriteDiagnosticLog(run.m_bCommandMode, run.m_bNoPrompt, run.m_bBatchMode, 0, text, false);
}

// Start-up, the command loop and the final save; the exit status of a run that ends well.
int runProgram(int argc, char** argv) {
    registerHooks();
    ErrLibScope errLib;
    FraLibScope fraLib;
    symmInit();
    CmdPoolScope commands;
    zentaConfigureEntry();

    ZentaRun& run = zentaRun();
    xrayc::clnParseAndStore(argc, argv);
    xrayc::clnGetArgAsChar("$LINE", &run.m_sCmdLine);
    pgmSetCommandLine(run.m_sCmdLine);

    zentaApplyLinkSwitches();
    IntiScope link(run.m_iSocket, run.m_bBriefSocket);
    zentaApplyConsoleSwitches();
    zentaReadConfig();

    intiUpdateConnections();
    intiSendProgram();
    xrayc::frnGetLogicals();
    int on = 0;
    if (xrayc::envGetAsInt("KUVO$ON", &on) == 0) run.m_bTrovContinue = on != 0;
    if (run.m_bNoPrompt) run.m_bTrovContinue = true;
    trovSetPrompt(run.m_bNoPrompt ? "" : "ZENTA> ");
    diag("Starting command loop");
    PoolScope pool;
    zentaCreateWorkerPool();

    int status = 0;
    while (zentaProcessCommand(&status)) {
    }

    diag("Exit: starting rundown");
    zentaFinalSave(status);
    // the last lines of the last listing (a failure's warning) are complete only once it closes
    bool bListingFailed = false;
    (void)listClose();  // its failure is kept and raised here
    try {
        listCheckWritten();
    } catch (const xrayc::XCErr& e) {
        listPutWarn(1, true, e.what());
        bListingFailed = true;
    }
    // a script must be able to tell that one of its commands failed
    return run.m_bBatchMode && (zentaAnyCommandFailed() || bListingFailed) ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (wantsUsage(argc, argv)) {
        const bool written = std::fputs(kUsage, stdout) != EOF;
        return std::fflush(stdout) == 0 && written ? 0 : 1;
    }
    xrayc::timSince(0, true);
    // an interrupted run, a hang-up or a console whose reader has gone leaves no temporaries
    // behind; what the run finished stays
    xrayc::sigInstallInterruptHandler();
    // a write beyond the process's file-size limit then fails with its reason and is reported,
    // naming the file, instead of ending the process with temporaries left behind
    std::signal(SIGXFSZ, SIG_IGN);
    int code = 0;
    try {
        code = runProgram(argc, argv);
    } catch (const std::exception& e) {
        listPutLine(std::string("Exception: ") + e.what() + ". Exiting program.");
        xrayc::prcExit(1);
    } catch (int i) {
        listPutLine("Integer exception: " + std::to_string(i) + ". Exiting program.");
        xrayc::prcExit(1);
    } catch (const char* s) {
        listPutLine(std::string("Character* exception: ") + s + ". Exiting program.");
        xrayc::prcExit(1);
    } catch (...) {
        listPutLine("Unknown exception. Exiting program.");
        xrayc::prcExit(1);
    }
    listPutSN("");
    diag("Done");
    xrayc::prcExit(code);
}
