// The debug stream. The module keeps no record: its settings are atomics that every thread
// reads lock-free while dbgInit and dbgSet* write them, and the message being composed and its
// severity are per thread.
#include "xrayc/dbg_lib.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "xrayc/env_lib.h"

namespace xrayc {

namespace {

// One write call per message: the stream's own lock keeps messages of different threads
// whole.
int dbgDefaultOut(const std::string& text, DbgSeverity) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return std::ferror(stderr) ? -1 : 0;
}

int dbgDefaultOutOld(const std::string& text) {
    return dbgDefaultOut(text, DBG_NONE);
}

// Atomics, not a record: any thread writing a debug line reads them lock-free.
std::atomic<PFDBGOUT_OLD> mOldFunc{dbgDefaultOutOld};

int dbgOutHelper(const std::string& text, DbgSeverity) {
    return mOldFunc.load()(text);
}

std::atomic<PFDBGOUT> dbgOut{dbgDefaultOut};
std::atomic<bool> bOutputFunctionAddsNewline{false};
std::atomic<DbgSeverity> mDefaultSeverity{DBG_NONE};
thread_local DbgSeverity mSeverity = mDefaultSeverity.load();  // per thread: of its message

std::atomic<int> DbgLevel{0};
std::atomic<bool> IsInit{false};

// Of the first reading of the level from the environment.
std::mutex& initMutex() {
    static std::mutex m;
    return m;
}

// Each thread composes in its own buffer, so a message is whole when it is delivered. No
// lock is held around the output function: the listing's writer takes its own, and a lock
// here could deadlock against a thread that writes a debug line while holding that one.
void deliver() {
    // Taken out and cleared before the call, so a nested message starts on an empty buffer.
    std::ostringstream& out = dbgStream();
    std::string text = out.str();
    out.str(std::string());
    const DbgSeverity sev = mSeverity;
    mSeverity = mDefaultSeverity.load();
    dbgOut.load()(text, sev);
}

void initLocked(const std::string& sName) {
    dbgOut.store(dbgDefaultOut);
    int level = 0;
    size_t pos = 0;
    while (pos <= sName.size()) {
        size_t comma = sName.find(',', pos);
        if (comma == std::string::npos) comma = sName.size();
        const std::string piece = sName.substr(pos, comma - pos);
        if (!piece.empty()) {
            int v = 0;
            if (envGetAsInt(piece, &v, false) == 0 && v > level) level = v;
        }
        pos = comma + 1;
    }
    DbgLevel.store(level);
    IsInit.store(true, std::memory_order_release);
}

void ensureInit() {
    if (IsInit.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(initMutex());
    if (!IsInit.load(std::memory_order_relaxed)) initLocked("KUVO$DBGLEVEL,ZENT$DBGLEVEL");
}

}  // namespace

std::ostringstream& dbgStream() {
    // Per-thread scratch, not state: the message the calling thread is composing.
    thread_local std::ostringstream out(std::ios::out);
    return out;
}

std::ostream& endd(std::ostream& os) {
    if (!bOutputFunctionAddsNewline.load()) os.put('\n');
    deliver();
    return os;
}

std::ostream& flushd(std::ostream& os) {
    deliver();
    return os;
}

std::ostream& severityNone(std::ostream& os) {
    mSeverity = DBG_NONE;
    return os;
}

std::ostream& severityInfo(std::ostream& os) {
    mSeverity = DBG_INFORMATIONAL;
    return os;
}

std::ostream& severityWarn(std::ostream& os) {
    mSeverity = DBG_WARNING;
    return os;
}

std::ostream& severityFatal(std::ostream& os) {
    mSeverity = DBG_FATAL;
    return os;
}

void dbgSetDefaultSeverity(DbgSeverity sev) {
    mDefaultSeverity.store(sev);
    mSeverity = sev;
}

PFDBGOUT dbgSetOut(PFDBGOUT pf, bool bAddsNewline) {
    bOutputFunctionAddsNewline.store(bAddsNewline);
    return dbgOut.exchange(pf);
}

PFDBGOUT dbgSetOut(PFDBGOUT_OLD pf, bool bAddsNewline) {
    mOldFunc.store(pf);
    bOutputFunctionAddsNewline.store(bAddsNewline);
    return dbgOut.exchange(dbgOutHelper);
}

void dbgInit(const std::string& sName) {
    std::lock_guard<std::mutex> lock(initMutex());
    initLocked(sName);
}

int dbgGetLevel() {
    ensureInit();
    return DbgLevel.load(std::memory_order_relaxed);
}

void dbgSetLevel(int iLevel) {
    ensureInit();
    DbgLevel.store(iLevel);
}

void dbgDumpLeaksInit() {}

void dbgDumpLeaks() {}

}  // namespace xrayc
