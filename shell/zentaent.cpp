#include "shell/zentaent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "console/ask_lib.h"
#include "console/list_lib.h"
#include "shell/ini_lib.h"
#include "shell/pgm_lib.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "xrayc/cln_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/prc_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/thr_lib.h"
#include "xrayc/tim_lib.h"

namespace {

const char* const Facility = "ZENTA";
constexpr int kFacilityNumber = 2046;
constexpr int kDbgLevel = 10;
constexpr int kShownConfigLen = 50;
constexpr int kMaxPriority = 8;

class ZentaErr : public xrayc::XCErr {
  public:
    ZentaErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(kFacilityNumber, ier, msg, Facility, line, kDbgLevel) {}
};

class ZentaErrNoCmdFile : public ZentaErr {
  public:
    ZentaErrNoCmdFile(int line, const std::string& name)
        : ZentaErr(1, line, "Can't find requested TROV command file: " + name) {}
};

class ZentaErrPool : public ZentaErr {
  public:
    explicit ZentaErrPool(int line)
        : ZentaErr(2, line, "Can't access pool data for command: CONFIGURE") {}
};

// Under /NOPROMPT nobody is there to notice a run on defaults, so the file must exist; the
// message says how a new folder gets one.
class ZentaErrNoConfigFile : public ZentaErr {
  public:
    ZentaErrNoConfigFile(int line, const std::string& name)
        : ZentaErr(3, line,
                   "Can't find requested .ini (configuration) file: " + name +
                       ". Under /NOPROMPT it must exist (/D is not used): copy a configuration "
                       "file to that name, name an existing one with /C=file, or run once "
                       "without /NOPROMPT to start from /D, the site's zentadef.ini or the "
                       "defaults and save them under that name") {}
};

class ZentaErrUnreadable : public ZentaErr {
  public:
    ZentaErrUnreadable(int line, const std::string& what, const std::string& name,
                       const std::string& why)
        : ZentaErr(9, line, "Can't read " + what + " " + name + ": " + why) {}
};

class ZentaErrUnknownSwitch : public ZentaErr {
  public:
    ZentaErrUnknownSwitch(int line, const std::string& typed)
        : ZentaErr(6, line,
                   "Unknown command-line switch: " + typed + " (zenta --help lists the switches)") {
    }
};

class ZentaErrBadSwitchValue : public ZentaErr {
  public:
    ZentaErrBadSwitchValue(int line, const std::string& name, const std::string& value,
                           const std::string& wanted)
        : ZentaErr(7, line,
                   "Bad value of command-line switch " + name + ": \"" + value + "\" (" + wanted +
                       ")") {}
};

// One command file starts the run; the others are called from it, so a second one named at
// start-up would be dropped.
class ZentaErrSwitchTakesNoValue : public ZentaErr {
  public:
    ZentaErrSwitchTakesNoValue(int line, const std::string& name, const std::string& value)
        : ZentaErr(10, line,
                   "Command-line switch " + name + " takes no value: \"" + value +
                       "\" (give the switch alone; a command file is named apart, after a "
                       "blank)") {}
};

class ZentaErrBadFileName : public ZentaErr {
  public:
    ZentaErrBadFileName(int line, const std::string& what, const std::string& name,
                        const std::string& why)
        : ZentaErr(11, line, what + " name cannot hold " + why + ": \"" + name + "\"") {}
};

class ZentaErrSecondCmdFile : public ZentaErr {
  public:
    ZentaErrSecondCmdFile(int line, const std::string& first, const std::string& second)
        : ZentaErr(8, line,
                   "More than one command file given: " + second + " (" + first +
                       " is the one; call the others from it with @name)") {}
};

// The program's switches, each by the shortest form it is recognised by.
const std::vector<std::string> kSwitches = {
    "/PR", "/SO", "/BR", "/M", "/PL", "/BA", "/HI", "/NOPROMPT", "/R", "/TH", "/NOREL", "/C", "/D"};

// The switches that take no value: one typed with "=" or ":" is refused, never read as on.
const std::vector<std::string> kValueless = {"/BR", "/M", "/PL",       "/BA",
                                             "/HI", "/R", "/NOPROMPT", "/NOREL"};

// A switch as the user types it: with the switch character in use.
std::string typedName(const char* name) {
    return xrayc::clnSwitchChar() + (name + 1);
}

// What an integer switch takes, for the error of a value that is no integer; a number outside
// the range of /TH or /PR is held to it.
std::string wantedNumber(const std::string& name) {
    const auto held = [](const char* what, int most) {
        return std::string("a whole number") + what + " is wanted, 1 to " + std::to_string(most) +
               "; one outside is held to that range";
    };
    if (name == "/TH") return held(" of threads", pgmGetMaxThreads());
    if (name == "/PR") return held("", kMaxPriority);
    return "a TCP port number is wanted, 1 to 65535";
}

// Whether text is a whole number in decimal, blanks around it allowed: one too large for an int
// is still a number outside a held range.
bool isWholeNumber(const std::string& text, bool* negative) {
    const size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos) return false;
    const size_t e = text.find_last_not_of(' ');
    size_t i = b;
    *negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    return i <= e && text.find_first_not_of("0123456789", i) > e;
}

// The value of an integer switch; false when it is not given. A switch given without a value,
// or with one that is no integer, ends the start-up: either would otherwise run as 0 (one thread
// for "/TH=" or "/TH=abc"). A number beyond an int where the value is held to a range is held
// as any other number outside it; a port outside 1 to 65535 is refused.
bool intSwitch(const char* name, int* v) {
    bool valid = true;
    const bool found = xrayc::clnGetArgAsInt(name, v, &valid);
    if (!found) return false;
    std::string text;
    xrayc::clnGetArgAsChar(name, &text);
    const bool held = std::string(name) != "/SO";
    bool negative = false;
    if (!valid && held && isWholeNumber(text, &negative)) {
        *v = negative ? INT_MIN : INT_MAX;
        valid = true;
    }
    const bool empty = text.find_first_not_of(' ') == std::string::npos;
    if (!valid || empty || (!held && (*v < 1 || *v > 65535)))
        throw ZentaErrBadSwitchValue(__LINE__, typedName(name), text, wantedNumber(name));
    return true;
}

// A value outside the range a switch holds it to is said, with the value used.
int heldSwitchValue(const char* name, int v, int most) {
    const int used = v < 1 ? 1 : (v > most ? most : v);
    if (used != v) {
        std::string text;
        xrayc::clnGetArgAsChar(name, &text);
        listPutSN("WARNING: " + typedName(name) + "=" + text + " is outside 1 to " +
                  std::to_string(most) + "; " + std::to_string(used) + " is used");
    }
    return used;
}

// The value of a switch that names a file; false when it is not given. A control character
// (a line feed) is refused: the name is saved in the configuration, one line a value.
bool fileSwitch(const char* name, std::string* s) {
    if (!xrayc::clnGetArgAsChar(name, s)) return false;
    if (s->find_first_not_of(' ') == std::string::npos)
        throw ZentaErrBadSwitchValue(__LINE__, typedName(name), *s, "a file name is wanted");
    for (const char c : *s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw ZentaErrBadSwitchValue(__LINE__, typedName(name), *s,
                                         "a file name without control characters (a line "
                                         "feed) is wanted");
    return true;
}

// A file name as the command reader takes it whole: quoted when it holds more than letters,
// digits and "_.$:", since the reader would take a "/" ("/data/run.tvk"), the switch character or
// a blank for a delimiter. A name holding a double quote cannot be quoted: it is refused.
std::string readerWord(const std::string& name) {
    if (name.find('"') != std::string::npos)
        throw ZentaErrBadFileName(__LINE__, "A command file", name, "a double quote (\")");
    const bool plain = name.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                           "0123456789_.$:") == std::string::npos;
    if (plain) return name;
    return '"' + name + '"';
}

std::string translated(const std::string& name, const std::string& dflt) {
    std::string t;
    xrayc::fnmTranslate(name, dflt, &t);
    return t;
}

// A file that exists must also be one the user may read: it is refused with the system's
// reason, never taken for a missing one (a configuration would then be replaced by defaults).
void checkReadable(const std::string& what, const std::string& name, const std::string& dflt) {
    const std::string full = translated(name, dflt);
    if (::faccessat(AT_FDCWD, full.c_str(), R_OK, AT_EACCESS) != 0)
        throw ZentaErrUnreadable(__LINE__, what, name, std::strerror(errno));
}

// The run settings (ZentaRun, the module's state): written by the switch steps below and by
// the program's entry, read by the command loop.
ZentaRun s_zentaRun;

// The start-up messages pause so that a person can read them before the master menu clears
// the screen; a scripted run has no menu and nobody to wait for.
void pauseForReader() {
    if (!zentaRun().m_bBatchMode) xrayc::timSuspend(1.0);
}

// The level-2 warnings of a failed interactive save: the pool goes to a recovery file.
void saveToRecoveryFile(const std::string& answer) {
    listPutWarn(2, true, "WARNING: Can't write .ini file (may be write-protected): " + answer);
    try {
        std::string uniq;
        xrayc::fnmUniq("recover.tmp", &uniq);
        uniq += ".ini";
        iniWrite(uniq, "");
        listPutWarn(2, true, "Configuration saved in " + uniq);
    } catch (...) {
        // nothing more can be done; the run ends anyway
    }
}

}  // namespace

ZentaRun& zentaRun() {
    return s_zentaRun;
}

CmdCommand* zentaConfigureEntry() {
    CmdCommand* cfg = zentPoolFindCmd("CONFIGURE");
    if (!cfg) throw ZentaErrPool(__LINE__);
    return cfg;
}

void zentaCheckSwitches() {
    const std::string unknown = xrayc::clnUnknownSwitch(kSwitches);
    if (!unknown.empty()) throw ZentaErrUnknownSwitch(__LINE__, unknown);
    std::string first, second;
    if (xrayc::clnGetArgAsChar("$2", &second)) {
        xrayc::clnGetArgAsChar("$1", &first);
        throw ZentaErrSecondCmdFile(__LINE__, first, second);
    }
    const std::string withValue = xrayc::clnSwitchWithValue(kValueless);
    if (!withValue.empty()) {
        std::string value;
        xrayc::clnGetArgAsChar(withValue, &value);
        throw ZentaErrSwitchTakesNoValue(__LINE__, withValue, value);
    }
    int v = 0;
    for (const char* name : {"/PR", "/SO", "/TH"}) (void)intSwitch(name, &v);
    std::string s;
    for (const char* name : {"/C", "/D"}) (void)fileSwitch(name, &s);
}

void zentaApplyLinkSwitches() {
    zentaCheckSwitches();
    ZentaRun& run = zentaRun();
    int v = 0;
    if (intSwitch("/PR", &v)) xrayc::prcChangePriority(heldSwitchValue("/PR", v, kMaxPriority) - 1);
    if (intSwitch("/SO", &v)) run.m_iSocket = v;
    std::string s;
    if (xrayc::clnGetArgAsChar("/BR", &s)) run.m_bBriefSocket = true;
}

void zentaApplyConsoleSwitches() {
    ZentaRun& run = zentaRun();
    std::string s;
    int v = 0;
    if (xrayc::clnGetArgAsChar("/M", &s)) listSetMonochrome(true);
    if (xrayc::clnGetArgAsChar("/PL", &s)) listSetPlain(true);
    if (xrayc::clnGetArgAsChar("/BA", &s)) {
        run.m_bBatchMode = true;
        pgmSetBatchMode(true);
    }
    if (xrayc::clnGetArgAsChar("/HI", &s)) {
        run.m_bHidden = true;
        listSetHidden(true);
    }
    if (xrayc::clnGetArgAsChar("/NOPROMPT", &s)) {
        run.m_bNoPrompt = true;
        listSetNoPrompt(true);
        listSetPlain(true);
        run.m_bBatchMode = true;
        pgmSetBatchMode(true);
        listPutSN(std::string(PgmProgramName) + " " + PgmProgramVersion);
        listPutSN(run.m_sCmdLine);
    }
    if (xrayc::clnGetArgAsChar("/R", &s)) run.m_nIOThreads = 1;
    pgmSetIOThreads(run.m_nIOThreads);
    if (intSwitch("/TH", &v)) pgmSetNThreads(heldSwitchValue("/TH", v, pgmGetMaxThreads()));

    std::string cmdFile;
    if (xrayc::clnGetArgAsChar("$1", &cmdFile)) {
        if (!xrayc::filExists(cmdFile, "*.tvk")) throw ZentaErrNoCmdFile(__LINE__, cmdFile);
        checkReadable("command file", cmdFile, "*.tvk");
        trovPushInternal("@" + readerWord(cmdFile));
        run.m_bCommandMode = true;
        run.m_bBatchMode = true;
    } else if (run.m_bHidden) {
        run.m_bHidden = false;
        listSetHidden(false);
        listPutCons("WARNING: /HIDDEN is ignored in interactive mode...\n");
        xrayc::timSuspend(1.0);
    }

    if (xrayc::clnGetArgAsChar("/NOREL", &s)) run.m_bNoReload = true;
    if (fileSwitch("/C", &s)) run.m_sConfig = s;
    if (fileSwitch("/D", &s)) {
        run.m_sFallback = s;
        run.m_bHasFallback = true;
    }
}

std::string zentaChooseConfig(bool* pbFallback) {
    const ZentaRun& run = zentaRun();
    *pbFallback = false;
    if (xrayc::filExists(run.m_sConfig, "*.ini")) {
        // also under /NOREL: the run's end saves to it, and a file that cannot be read is
        // never replaced
        checkReadable("configuration file", run.m_sConfig, "*.ini");
        if (!run.m_bNoReload) return translated(run.m_sConfig, "*.ini");
    } else if (run.m_bNoPrompt) {
        throw ZentaErrNoConfigFile(__LINE__, run.m_sConfig);
    }
    std::string file = translated(run.m_sFallback, "*.ini");
    if (!xrayc::filExists(file, "")) {
        if (!run.m_bHasFallback) return std::string();
        file = translated(run.m_sFinalFallback, "*.ini");
        if (!xrayc::filExists(file, "")) return std::string();
    }
    checkReadable("configuration file", file, "");
    *pbFallback = true;
    return file;
}

void zentaReadConfig() {
    const ZentaRun& run = zentaRun();
    bool bFallback = false;
    const std::string file = zentaChooseConfig(&bFallback);
    CmdCommand* cfg = zentaConfigureEntry();
    // saves never go to a shared defaults file: they go to the user's own "/C" file
    const std::string own = translated(run.m_sConfig, "*.ini");
    if (file.empty()) {
        listPutSN("Default configuration will be used.");
        pauseForReader();
        cfg->setArgFromString("$1", own, false);
        return;
    }
    std::string shown;
    xrayc::fnmTrim(file, &shown, kShownConfigLen);
    listPutSN("Getting configuration from " + shown);
    pauseForReader();
    iniRead(file, "*.ini");
    cfg->setArgFromString("$1", bFallback ? own : file, false);
}

void zentaCreateWorkerPool() {
    const int n = pgmGetNThreads() + pgmGetIOThreads();
    if (n <= 1) return;
    bool bCreated = false;
    try {
        bCreated = xrayc::thrCreateGlobalThreadPool(n - 1, false, false);
    } catch (const std::exception&) {
        bCreated = false;
    }
    if (bCreated) {
        xrayc::thrSetReadingThreads(pgmGetIOThreads());
        return;
    }
    listPutWarn(2, true, "WARNING: Can't create thread pool. Execution will be single-threaded.");
    pgmSetNThreads(1);
    pgmSetIOThreads(0);
}

void zentaFinalSave(int status) {
    const ZentaRun& run = zentaRun();
    const bool scripted = run.m_bBatchMode || trovIsInScript();
    const std::string current = zentaConfigureEntry()->getArgAsString("$1", false);
    if (run.m_bNoPrompt || scripted) {
        // a failed last command may have left the pool half changed
        if (!scripted || (status != 0 && status != -1)) return;
        bool bReadOnly = false;
        if (xrayc::filExists(current, "*.ini", &bReadOnly) && bReadOnly) return;
        try {
            iniWrite(current, "*.ini");
        } catch (const std::exception& e) {
            listPutWarn(1, true,
                        "WARNING: Can't write .ini file (may be write-protected): " + current +
                            ": " + e.what());
        } catch (...) {
            listPutWarn(1, true,
                        "WARNING: Can't write .ini file (may be write-protected): " + current);
        }
        return;
    }

    std::string answer;
    for (;;) {
        answer = sask("Save configuration in ($NULL if none):", current);
        if (xrayc::strCompare(answer, "$NULL", true) == 0) return;
        if (!xrayc::filExists(answer, "*.ini")) break;
        if (yask("File already exists. Overwrite?", true)) break;
    }
    try {
        iniWrite(answer, "*.ini");
    } catch (...) {
        saveToRecoveryFile(answer);
    }
}
