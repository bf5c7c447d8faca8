#include "console/list_lib.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "console/ansi_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/sig_lib.h"
#include "xrayc/tim_lib.h"

namespace {

const char* const Facility = "LIST";
constexpr int kFacilityNumber = 2035;
constexpr int kDbgLevel = 10;
constexpr double kFlushInterval = 0.5;  // seconds between flushes of the list file
constexpr size_t kCmdPiece = 80;        // characters of the command line per head line

class ListErr : public xrayc::XCErr {
  public:
    ListErr(int ifacil, int ier, int line, const std::string& msg) {
        set(ifacil, ier, msg, Facility, line, kDbgLevel);
    }
};
class ListErrBadAlloc : public ListErr {
  public:
    ListErrBadAlloc(int line, const std::string& name)
        : ListErr(kFacilityNumber, 1, line, "Can't allocate memory for opening list file: ") {
        setNoMemory();
        appMessage(name);
    }
};
class ListErrOpen : public ListErr {
  public:
    ListErrOpen(int line, int e, const std::string& name)
        : ListErr(0, e, line, reason(e) + " -- can't open list file ") {
        appMessage(name);
    }

  private:
    static std::string reason(int e) {
        return e == ELOOP ? std::string("A symbolic link at its name is not followed")
                          : std::system_category().message(e);
    }
};
class ListErrWrite : public ListErr {
  public:
    ListErrWrite(int line, int e, const std::string& name)
        : ListErr(0, e, line, std::system_category().message(e) + " -- can't write list file ") {
        appMessage(name);
    }
};

struct ListScreenAttributes {
    int m_fgColor;
    int m_bgColor;
    int m_boldMono;
    int m_reverseMono;
};

const ListScreenAttributes mAttr[12] = {
    {37, 40, 0, 0}, {37, 44, 0, 0}, {37, 40, 0, 0}, {32, 40, 0, 0}, {37, 44, 0, 1}, {36, 40, 1, 0},
    {31, 40, 0, 0}, {36, 40, 0, 0}, {37, 40, 1, 0}, {31, 40, 0, 0}, {33, 40, 0, 0}, {32, 40, 0, 0},
};

// Guards the list file, the console lines, the diagnostic log and the state below. It lives
// for the whole process (never destroyed while another thread may wait on it) and is
// recursive because a failing write can raise an error whose debug line comes back here.
std::recursive_mutex& listMutex() {
    static std::recursive_mutex m;
    return m;
}

// The listing layer's state, written only by this file. The console's switches (set at start-up
// by the shell) and the hooks (registered by the program's entry) are atomics that any thread
// reads without the list mutex; everything else is written with it held.
struct ListState {
    std::atomic<bool> mbPlain{false};
    std::atomic<bool> mbMonochrome{false};
    std::atomic<bool> mbHidden{false};
    std::atomic<bool> mbNoPrompt{false};
    std::atomic<PFLISTCMDLINE> mCmdLineSource{nullptr};
    std::atomic<PFLISTWARNSEND> mWarnSender{nullptr};

    std::unique_ptr<xrayc::XCFile> mListFile;
    std::string msMergedName;
    std::string msDispName;  // the open list file as its messages show it
    // The first write of a list file that failed: the system's error number and the file's
    // display name, until listCheckWritten has reported it. A list file that failed once is
    // closed at once: a listing with lines missing in its middle would read as whole.
    int miWriteErr = 0;
    std::string msWriteErrName;
    double mdLastFlush = 0.0;
    int iBright = -1;       // ZENT$BRIGHT, read on first use: -1 not yet, 0 dim, 1 bright
    std::string msDiagDir;  // where the diagnostic log goes, found on first use
    bool mbDiagDirSet = false;
};
ListState s_list;

// The console's writes: one that fails because the console's reader has gone (a closed pipe,
// where SIGPIPE is ignored) ends the run as the signal would; a console that fails otherwise
// costs only its lines.
void conPuts(const char* s) {
    if (std::fputs(s, stdout) == EOF) xrayc::sigOnConsoleWriteFailed(errno);
}
void conPutc(char c) {
    if (std::fputc(c, stdout) == EOF) xrayc::sigOnConsoleWriteFailed(errno);
}
int conFlush() {
    const int r = std::fflush(stdout);
    if (r == EOF) xrayc::sigOnConsoleWriteFailed(errno);
    return r;
}

std::string stamp() {
    std::string s;
    xrayc::timGetAsAscii(true, true, &s, false);
    return s;
}

// Keeps the first failure of the list file (e, or EIO where the system gave none) and drops the
// file; its close can add nothing to a failure already met. The list mutex is held.
int failedLocked(int e) {
    if (e == 0) e = EIO;
    if (s_list.miWriteErr == 0) {
        s_list.miWriteErr = e;
        s_list.msWriteErrName = s_list.msDispName;
    }
    if (s_list.mListFile) (void)s_list.mListFile->close();
    s_list.mListFile.reset();
    s_list.msMergedName.clear();
    return e;
}

// Writes one piece to the list file, when one is open; 0 or the error kept.
int putFileLocked(const std::string& s) {
    if (!s_list.mListFile) return 0;
    const int r = s_list.mListFile->puts(s);
    return r == 0 ? 0 : failedLocked(r);
}

// Hands the list file's buffered lines to the system; 0 or the error kept.
int flushFileLocked() {
    if (!s_list.mListFile || s_list.mListFile->getFp() == nullptr) return 0;
    errno = 0;
    return std::fflush(s_list.mListFile->getFp()) == 0 ? 0 : failedLocked(errno);
}

// listPutLine with the list mutex already held.
int putLineLocked(const std::string& s) {
    const bool hidden = s_list.mbHidden.load();
    if (!hidden) {
        conPuts(s.c_str());
        conPutc('\n');
    }
    if (!s_list.mListFile) return 0;
    int r = putFileLocked(s + "\n");
    if (r != 0 || xrayc::timSecnds(s_list.mdLastFlush) > kFlushInterval) {
        if (r == 0) r = flushFileLocked();
        if (!hidden) conFlush();
        s_list.mdLastFlush = xrayc::timSecnds(0.0);
    }
    return r;
}

void setAttrLocked(int iattr) {
    if (s_list.iBright == -1) {
        int v = 0;
        if (xrayc::envGetAsInt("ZENT$BRIGHT", &v, false) != -1) s_list.iBright = v != 0 ? 1 : 0;
    }
    if (s_list.mbPlain.load() || s_list.mbNoPrompt.load()) return;
    if (iattr < 1 || iattr > 11) {
        ansiReset();
        return;
    }
    const ListScreenAttributes& a = mAttr[iattr];
    if (s_list.mbMonochrome.load()) {
        ansiReset();
        if (a.m_boldMono) ansiBold();
        if (a.m_reverseMono) ansiReverse();
        return;
    }
    char buf[32];
    // warnings are always bright; ZENT$BRIGHT 0 dims everything else
    if (s_list.iBright != 0 || iattr >= 9)
        std::snprintf(buf, sizeof buf, "\33[01;%02d;%02dm", a.m_fgColor, a.m_bgColor);
    else
        std::snprintf(buf, sizeof buf, "\33[%02d;%02dm", a.m_fgColor, a.m_bgColor);
    ansiPutS(buf, false);
}

// Closes the list file; a close that fails is kept as a write failure of the file.
void closeLocked(int* result) {
    if (s_list.mListFile) {
        const int r = s_list.mListFile->close();
        if (r != 0) *result = failedLocked(r);
    }
    s_list.mListFile.reset();
    s_list.msMergedName.clear();
}

// Raises the kept failure of a list file once, and forgets it.
void raiseKeptLocked(int line) {
    if (s_list.miWriteErr == 0) return;
    const int e = s_list.miWriteErr;
    const std::string name = s_list.msWriteErrName;
    s_list.miWriteErr = 0;
    s_list.msWriteErrName.clear();
    throw ListErrWrite(line, e, name);
}

}  // namespace

void listSetPlain(bool bVal) {
    s_list.mbPlain = bVal;
    ansiSetPlain(bVal);
}
void listSetMonochrome(bool bVal) {
    s_list.mbMonochrome = bVal;
}
void listSetHidden(bool bVal) {
    s_list.mbHidden = bVal;
}
void listSetNoPrompt(bool bVal) {
    s_list.mbNoPrompt = bVal;
}
bool listGetNoPrompt() {
    return s_list.mbNoPrompt.load();
}

void listSetCommandLineSource(PFLISTCMDLINE pf) {
    s_list.mCmdLineSource = pf;
}
void listSetWarningSender(PFLISTWARNSEND pf) {
    s_list.mWarnSender = pf;
}

int listPutLine(const std::string& s) {
    std::lock_guard<std::recursive_mutex> lock(listMutex());
    return putLineLocked(s);
}

int listPutCons(const std::string& s) {
    if (s_list.mbHidden.load()) return 0;
    conPuts(s.c_str());
    return conFlush() == 0 ? 0 : errno;
}

void listPutS(const std::string& s) {
    if (!s_list.mbHidden.load()) conPuts(s.c_str());
}

void listPutSN(const std::string& s) {
    if (s_list.mbHidden.load()) return;
    // one call, so that the line and its end stay together among other threads' lines
    if (std::puts(s.c_str()) == EOF) xrayc::sigOnConsoleWriteFailed(errno);
}

void listPutA(const std::string& s) {
    if (!s_list.mbHidden.load()) ansiPutS(s, false);
}

void listPutAN(const std::string& s) {
    ansiPutS(s, true);
}

void listFlush() {
    std::lock_guard<std::recursive_mutex> lock(listMutex());
    conFlush();
    (void)flushFileLocked();  // a failure is kept for listCheckWritten
}

int listWriteFailure(std::string* why) {
    std::lock_guard<std::recursive_mutex> lock(listMutex());
    (void)flushFileLocked();
    if (s_list.miWriteErr != 0 && why != nullptr)
        *why = std::system_category().message(s_list.miWriteErr) + " -- can't write list file " +
               s_list.msWriteErrName;
    return s_list.miWriteErr;
}

void listCheckWritten() {
    std::lock_guard<std::recursive_mutex> lock(listMutex());
    (void)flushFileLocked();
    raiseKeptLocked(__LINE__);
}

void listSetAttr(int iattr) {
    std::lock_guard<std::recursive_mutex> lock(listMutex());
    setAttrLocked(iattr);
}

int listPutWarn(int iseverity, bool bEOW, const std::string& s) {
    int level = iseverity;
    if (level == 0 || level < -3 || level > 3) level = 1;
    int r = 0;
    if (level > 0) {
        // colour, line and reset as one unit, so a warning from another thread cannot
        // land inside it
        std::lock_guard<std::recursive_mutex> lock(listMutex());
        setAttrLocked(8 + level);
        r = putLineLocked(s);
        setAttrLocked(0);
    }
    if (PFLISTWARNSEND send = s_list.mWarnSender.load()) send(level < 0 ? -level : level, s, bEOW);
    return r;
}

int listPutWarnD(const std::string& s, xrayc::DbgSeverity iSeverity) {
    const int level = iSeverity == xrayc::DBG_WARNING ? 2 : iSeverity == xrayc::DBG_FATAL ? 1 : 3;
    return listPutWarn(level, true, s);
}

int listPutLineStamped(const std::string& s, bool bIsolated) {
    std::lock_guard<std::recursive_mutex> lock(listMutex());
    if (bIsolated) putLineLocked("");
    const int r = putLineLocked(s + " " + stamp());
    if (bIsolated) putLineLocked("");
    return r;
}

int listWrite(const std::string& s, bool bStamp, bool bPre) {
    std::string line = s;
    if (bStamp) line = bPre ? "!" + stamp() + " " + s : s + " " + stamp();
    std::lock_guard<std::recursive_mutex> lock(listMutex());
    const int r = putFileLocked(line + "\n");
    if (s_list.mbNoPrompt.load() && !s_list.mbHidden.load()) {
        conPuts(line.c_str());
        conPutc('\n');
    }
    return r;
}

void listEnterToContinue(bool bWritePrompt) {
    if (bWritePrompt && !s_list.mbHidden.load()) {
        conPuts("Press ENTER to continue...");
        conFlush();
    }
    const xrayc::SigAwaitingInput waiting("at \"Press ENTER to continue\"");
    int c;
    while ((c = std::getc(stdin)) != EOF && c != '\n') {
    }
}

void listOpen(const std::string& name, const std::string& dflt, bool bForceNew) {
    std::string translated;
    xrayc::fnmTranslate(name, dflt, &translated);
    const std::string disp = xrayc::fnmTrim(translated, 40);

    std::lock_guard<std::recursive_mutex> lock(listMutex());
    // the lines of the list file before were not all written: that is said before a new one
    // begins
    int ignored = 0;
    closeLocked(&ignored);
    raiseKeptLocked(__LINE__);

    std::unique_ptr<xrayc::XCFile> file;
    try {
        file = std::make_unique<xrayc::XCFile>();
    } catch (const std::bad_alloc&) {
        throw ListErrBadAlloc(__LINE__, disp);
    }
    if (!s_list.mbHidden.load()) {
        conPuts(bForceNew ? "New list file is " : "Appending to list file ");
        conPuts(disp.c_str());
        conPutc('\n');
    }
    // the list file is written under its name in the user's folder, which others may share:
    // a link planted there must not choose where the listing goes
    const int rc = file->openNoFollow(name, dflt, bForceNew ? "w+" : "a+");
    // A file that did not open is not kept: line writes simply find no list file.
    if (rc != 0) throw ListErrOpen(__LINE__, rc, disp);
    s_list.mListFile = std::move(file);
    s_list.msMergedName = translated;
    s_list.msDispName = disp;

    std::string head = std::string(PgmProgramName) + " " + PgmProgramVersion + "\n";
    const PFLISTCMDLINE source = s_list.mCmdLineSource.load();
    const std::string cmd = source != nullptr ? source() : std::string();
    for (size_t at = 0; at < cmd.size(); at += kCmdPiece) {
        head += cmd.substr(at, kCmdPiece);
        head += at + kCmdPiece < cmd.size() ? "&\n" : "\n";
    }
    (void)putFileLocked(head);  // a failure is kept for listCheckWritten
}

int listClose() {
    std::lock_guard<std::recursive_mutex> lock(listMutex());
    int r = 0;
    closeLocked(&r);
    return r;
}

void listWriteDiagnosticLog(bool bCommandMode, bool bNoPrompt, bool bBatch, int iErrCode,
                            const std::string& sDiag, bool bPreBlank) {
    std::string rec;
    if (bPreBlank) rec += "\n";
    rec += "!" + stamp() + "\n";
    char buf[96];
    std::snprintf(buf, sizeof buf, " CMODE = %2d NOPROMPT = %5d BATCH = %5d IER = %10d\n ",
                  bCommandMode ? 1 : 0, bNoPrompt ? 1 : 0, bBatch ? 1 : 0, iErrCode);
    rec += buf;
    rec += sDiag + "\n";

    std::lock_guard<std::recursive_mutex> lock(listMutex());
    if (!s_list.mbDiagDirSet) {
        if (xrayc::envGetAsChar("ZENT$DIAG_DIR", &s_list.msDiagDir, false) != 0)
            xrayc::fnmGetUserHomePath(&s_list.msDiagDir);
        // the setting names a directory: without a trailing "/" its last component would be
        // taken as a file name and replaced
        if (!s_list.msDiagDir.empty() && s_list.msDiagDir.back() != '/' &&
            s_list.msDiagDir.back() != ':')
            s_list.msDiagDir += '/';
        s_list.mbDiagDirSet = true;
    }
    // the log is the program's own record, no output of a command: a record that cannot be
    // written is lost, and the next one tries again
    xrayc::XCFile log;
    if (log.open("zenta_diagnostic_log.txt", s_list.msDiagDir, "a+") != 0) return;
    (void)log.puts(rec);
    (void)log.close();
}
