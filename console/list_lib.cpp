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
        appMessage(name);
    }
};
class ListErrOpen : public ListErr {
  public:
    ListErrOpen(int line, int e, const std::string& name)
        : ListErr(0, e, line, std::system_category().message(e) + " -- can't open list file ") {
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

std::atomic<bool> mbPlain{false};
std::atomic<bool> mbMonochrome{false};
std::atomic<bool> mbHidden{false};
std::atomic<bool> mbNoPrompt{false};

// Guards the list file, the console lines, the diagnostic log and the state below. It lives
// for the whole process (never destroyed while another thread may wait on it) and is
// recursive because a failing write can raise an error whose debug line comes back here.
std::recursive_mutex& listMutex() {
    static std::recursive_mutex m;
    return m;
}

std::unique_ptr<xrayc::XCFile> mListFile;
std::string msMergedName;
double mdLastFlush = 0.0;
int iBright = -1;
std::string msDiagDir;
bool mbDiagDirSet = false;

std::atomic<PFLISTCMDLINE> mCmdLineSource{nullptr};
std::atomic<PFLISTWARNSEND> mWarnSender{nullptr};

std::string stamp() {
    std::string s;
    xrayc::timGetAsAscii(true, true, &s, false);
    return s;
}

// listPutLine with the list mutex already held.
int putLineLocked(const std::string& s) {
    const bool hidden = mbHidden.load();
    if (!hidden) {
        std::fputs(s.c_str(), stdout);
        std::fputc('\n', stdout);
    }
    if (!mListFile) return 0;
    const int r = mListFile->puts(s + "\n");
    if (r != 0 || xrayc::timSecnds(mdLastFlush) > kFlushInterval) {
        if (mListFile->getFp() != nullptr) std::fflush(mListFile->getFp());
        if (!hidden) std::fflush(stdout);
        mdLastFlush = xrayc::timSecnds(0.0);
    }
    return r;
}

void setAttrLocked(int iattr) {
    if (iBright == -1) {
        int v = 0;
        if (xrayc::envGetAsInt("ZENT$BRIGHT", &v, false) != -1) iBright = v != 0 ? 1 : 0;
    }
    if (mbPlain.load() || mbNoPrompt.load()) return;
    if (iattr < 1 || iattr > 11) {
        ansiReset();
        return;
    }
    const ListScreenAttributes& a = mAttr[iattr];
    if (mbMonochrome.load()) {
        ansiReset();
        if (a.m_boldMono) ansiBold();
        if (a.m_reverseMono) ansiReverse();
        return;
    }
    char buf[32];
    // warnings are always bright; ZENT$BRIGHT 0 dims everything else
    if (iBright != 0 || iattr >= 9)
        std::snprintf(buf, sizeof buf, "\33[01;%02d;%02dm", a.m_fgColor, a.m_bgColor);
    else
        std::snprintf(buf, sizeof buf, "\33[%02d;%02dm", a.m_fgColor, a.m_bgColor);
    ansiPutS(buf, false);
}

void closeLocked(int* result) {
    if (mListFile) *result = mListFile->close();
    mListFile.reset();
    msMergedName.clear();
}

}  // namespace

void listSetPlain(bool bVal) {
    mbPlain = bVal;
}
void listSetMonochrome(bool bVal) {
    mbMonochrome = bVal;
}
void listSetHidden(bool bVal) {
    mbHidden = bVal;
}
void listSetNoPrompt(bool bVal) {
    mbNoPrompt = bVal;
}
bool listGetNoPrompt() {
    return mbNoPrompt.load();
}

void listSetCommandLineSource(PFLISTCMDLINE pf) {
    mCmdLineSource = pf;
}
void listSetWarningSender(PFLISTWARNSEND pf) {
    mWarnSender = pf;
}

int listPutLine(const std::string& s) {
    std::lock_guard<std::recursive_mutex> lock(listMutex());
    return putLineLocked(s);
}

int listPutCons(const std::string& s) {
    if (mbHidden.load()) return 0;
    std::fputs(s.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : errno;
}

void listPutS(const std::string& s) {
    if (!mbHidden.load()) std::fputs(s.c_str(), stdout);
}

void listPutSN(const std::string& s) {
    if (!mbHidden.load()) std::puts(s.c_str());
}

void listPutA(const std::string& s) {
    if (!mbHidden.load()) ansiPutS(s, false);
}

void listPutAN(const std::string& s) {
    ansiPutS(s, true);
}

void listFlush() {
    std::lock_guard<std::recursive_mutex> lock(listMutex());
    std::fflush(stdout);
    if (mListFile && mListFile->getFp() != nullptr) std::fflush(mListFile->getFp());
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
    if (PFLISTWARNSEND send = mWarnSender.load()) send(level < 0 ? -level : level, s, bEOW);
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
    int r = 0;
    if (mListFile) r = mListFile->puts(line + "\n");
    if (mbNoPrompt.load() && !mbHidden.load()) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    }
    return r;
}

void listEnterToContinue(bool bWritePrompt) {
    if (bWritePrompt && !mbHidden.load()) {
        std::fputs("Press ENTER to continue...", stdout);
        std::fflush(stdout);
    }
    int c;
    while ((c = std::getc(stdin)) != EOF && c != '\n') {
    }
}

void listOpen(const std::string& name, const std::string& dflt, bool bForceNew) {
    std::string translated;
    xrayc::fnmTranslate(name, dflt, &translated);
    const std::string disp = xrayc::fnmTrim(translated, 40);

    std::lock_guard<std::recursive_mutex> lock(listMutex());
    int ignored = 0;
    closeLocked(&ignored);

    std::unique_ptr<xrayc::XCFile> file;
    try {
        file = std::make_unique<xrayc::XCFile>();
    } catch (const std::bad_alloc&) {
        throw ListErrBadAlloc(__LINE__, disp);
    }
    if (!mbHidden.load()) {
        std::fputs(bForceNew ? "New list file is " : "Appending to list file ", stdout);
        std::fputs(disp.c_str(), stdout);
        std::fputc('\n', stdout);
    }
    const int rc = file->open(name, dflt, bForceNew ? "w+" : "a+");
    // A file that did not open is not kept: line writes simply find no list file.
    if (rc != 0) throw ListErrOpen(__LINE__, rc, disp);
    mListFile = std::move(file);
    msMergedName = translated;

    std::string head = std::string(PgmProgramName) + " " + PgmProgramVersion + "\n";
    const PFLISTCMDLINE source = mCmdLineSource.load();
    const std::string cmd = source != nullptr ? source() : std::string();
    for (size_t at = 0; at < cmd.size(); at += kCmdPiece) {
        head += cmd.substr(at, kCmdPiece);
        head += at + kCmdPiece < cmd.size() ? "&\n" : "\n";
    }
    mListFile->puts(head);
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
    if (!mbDiagDirSet) {
        if (xrayc::envGetAsChar("ZENT$DIAG_DIR", &msDiagDir, false) != 0)
            xrayc::fnmGetUserHomePath(&msDiagDir);
        // the setting names a directory: without a trailing "/" its last component would be
        // taken as a file name and replaced
        if (!msDiagDir.empty() && msDiagDir.back() != '/' && msDiagDir.back() != ':')
            msDiagDir += '/';
        mbDiagDirSet = true;
    }
    xrayc::XCFile log;
    if (log.open("zenta_diagnostic_log.txt", msDiagDir, "a+") != 0) return;  // next time
    log.puts(rec);
    log.close();
}
