#include "link/inti_lib.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "console/list_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/str_lib.h"

namespace {

constexpr int kSlots = 5;
// A client that cannot take a whole message within this many seconds is dropped, so a
// client that stops reading never stalls the program for longer.
constexpr float kSendTimeout = 2.0f;
constexpr size_t kMaxFormatted = 255;
constexpr int kNoTag = -9999;

// ---- Building blocks of every sender ----------------------------------------------------
//
// The link is driven from the main thread and, for warnings, from worker threads. One
// recursive mutex covers the server, its slots and the link's state; it is held around each
// whole message, or with LinkLock around a series of messages that must not be split.
// Warnings forwarded by the listing layer never wait for it: they are queued and sent by
// whichever thread holds or next takes the link, so a thread that is writing a debug line
// while another is sending cannot deadlock with it.

// Lives for the whole process, outside the state record: it guards the record, and a
// thread may wait on it while the record is made afresh.
std::recursive_mutex& linkMutex() {
    static std::recursive_mutex m;
    return m;
}

// How deep this thread is inside link operations: per-thread, so outside the record.
thread_local int tlDepth = 0;

struct QueuedWarning {
    int m_iPriority;
    std::string m_text;
    bool m_bEOW;
};

// The hand-over of warnings from the threads that raise them to the one that holds or next
// takes the link, with its own mutex, so that queueing one never waits for the link. It stays
// outside the state record: a start or end of the link must not drop what another thread has
// handed over, and it lives for the whole process for the same reason as the link's mutex.
struct WarningHandover {
    std::mutex m;
    std::deque<QueuedWarning> q;
};
WarningHandover& handover() {
    static WarningHandover h;
    return h;
}

// The link's state, written only by this file with the link held: intiInit makes it afresh,
// intiTerm releases it.
struct IntiState {
    std::unique_ptr<xrayc::XCIpcServer> mpServer;  // made on first use
    bool mbInit = false;
    int mnConnections = 0;
    int miNextID = 0;
    int miPort = -1;
    int mbBrief = 0;
    int mCurrentRunMessage = kNoTag;
    int mCurrentFrameMessage = kNoTag;
};
IntiState s_inti;

void drainWarnings();

}  // namespace

IntiHold::IntiHold() {
    linkMutex().lock();
    ++tlDepth;
}

IntiHold::~IntiHold() {
    --tlDepth;
    linkMutex().unlock();
    if (tlDepth == 0) drainWarnings();
}

namespace {

using LinkLock = IntiHold;

// The sender rule; call with the link held.
bool linkActive() {
    return s_inti.mbInit && s_inti.mnConnections > 0;
}

// One message: the text and its terminating NUL to every client. Returns the number of
// clients that took it whole.
int writeAll(const std::string& text) {
    try {
        // up to the first NUL, which ends the message on the wire whatever follows it
        const int n = static_cast<int>(std::strlen(text.c_str())) + 1;
        return intiServer().writeMultiple(text.c_str(), n, kSendTimeout, -1.0f, nullptr);
    } catch (...) {
        return 0;  // senders raise nothing
    }
}

int sendMessage(const std::string& text) {
    LinkLock lock;
    if (!linkActive()) return 0;
    return writeAll(text);
}

// The text of a printf format, cut at 255 characters.
std::string formatted(const char* fmt, va_list ap) {
    std::string text = xrayc::strVPrintf(fmt, ap);
    if (text.size() > kMaxFormatted) text.resize(kMaxFormatted);
    return text;
}

// One message built from a printf format, cut at 255 characters.
__attribute__((format(printf, 1, 2))) int sendFormatted(const char* fmt, ...) {
    LinkLock lock;
    if (!linkActive()) return 0;
    va_list ap;
    va_start(ap, fmt);
    const std::string text = formatted(fmt, ap);
    va_end(ap);
    return writeAll(text);
}

void drainWarnings() {
    for (;;) {
        std::unique_lock<std::recursive_mutex> lock(linkMutex(), std::try_to_lock);
        if (!lock.owns_lock()) return;  // the holder drains when it lets go
        ++tlDepth;
        for (;;) {
            QueuedWarning w;
            {
                std::lock_guard<std::mutex> q(handover().m);
                if (handover().q.empty()) break;
                w = std::move(handover().q.front());
                handover().q.pop_front();
            }
            try {
                intiSendWarning(w.m_iPriority, w.m_text);
                if (w.m_bEOW) intiSendEndOfWarning();
            } catch (...) {
            }
        }
        --tlDepth;
        lock.unlock();
        std::lock_guard<std::mutex> q(handover().m);
        if (handover().q.empty()) return;
    }
}

}  // namespace

// A warning that this thread raises while it is itself inside the link (the socket layer's own
// debug lines) is not sent: sending it would raise the next one.
void intiQueueWarning(int iPriority, const std::string& s, bool bEOW) {
    if (tlDepth > 0) return;
    try {
        {
            std::lock_guard<std::mutex> q(handover().m);
            handover().q.push_back({iPriority, s, bEOW});
        }
        drainWarnings();
    } catch (...) {
    }
}

xrayc::XCIpcServer& intiServer() {
    LinkLock lock;
    if (!s_inti.mpServer) s_inti.mpServer = std::make_unique<xrayc::XCIpcServer>();
    return *s_inti.mpServer;
}

void intiInit(int iPort, bool bBrief) {
    LinkLock lock;
    s_inti = IntiState{};
    if (iPort == -1) return;
    std::string address;
    xrayc::envGetAsChar("ZENT$LINK_ADDRESS", &address, false);
    intiServer().open(iPort, kSlots, 0, 0.0f, 0.25f, address);
    s_inti.miPort = iPort;
    if (intiServer().updateConnections(1, nullptr, s_inti.miNextID, 1.0f, 0.2f) > 0) {
        ++s_inti.miNextID;
        ++s_inti.mnConnections;
    }
    s_inti.mbInit = true;
    s_inti.mbBrief = bBrief ? 1 : 0;
}

void intiUpdateConnections() {
    LinkLock lock;
    if (!s_inti.mbInit) return;
    try {
        while (intiServer().updateConnections(1, nullptr, s_inti.miNextID, 0.0f, -1.0f) > 0) {
            ++s_inti.miNextID;
            ++s_inti.mnConnections;
        }
    } catch (...) {
        // a failed look costs nothing: the link goes on with the clients it has
    }
}

void intiTerm() {
    LinkLock lock;
    if (s_inti.mbInit) intiServer().close();
    s_inti = IntiState{};
}

void intiSetRun(int iRun) {
    LinkLock lock;
    s_inti.mCurrentRunMessage = iRun;
}

void intiSetFrame(int iFrame) {
    LinkLock lock;
    s_inti.mCurrentFrameMessage = iFrame;
}

int intiGetPortNumber() {
    LinkLock lock;
    return s_inti.miPort;
}

int intiGetNumConnections() {
    LinkLock lock;
    return s_inti.mnConnections;
}

void intiSendProgram() {
    int major = 0, minor = 0;
    char letter = ' ';
    std::sscanf(PgmProgramVersion, "V%d.%2d%c", &major, &minor, &letter);
    sendFormatted("PgmVer %s %d %d %c", PgmProgramName, major, minor, letter);
}

void intiSendBegOfIntegration() {
    sendMessage("BegInt");
}
void intiSendEndOfIntegration() {
    sendMessage("EndInt");
}
void intiSendBegOfMerge() {
    sendMessage("BegMrg");
}
void intiSendBegOfUGlobal() {
    sendMessage("BegUGl");
}
void intiSendBegOfCGlobal() {
    sendMessage("BegCGl");
}
void intiSendBegOfDecay() {
    sendMessage("BegDcy");
}
void intiSendEndAll() {
    sendMessage("EndAll");
}
void intiSendEndOfWarning() {
    sendMessage("EndWar");
}

void intiSendBegOfRun(int iRun, const std::string& firstname) {
    LinkLock lock;
    if (!linkActive()) return;
    char head[32];
    std::snprintf(head, sizeof head, "BegRun %3d ", iRun);
    std::string text = head + firstname;
    if (text.size() > kMaxFormatted) text.resize(kMaxFormatted);
    sendMessage(text);
}

void intiSendEndOfRun(int iRun, int iFrame) {
    sendFormatted("EndRun %3d %5d", iRun, iFrame);
}

void intiSendWarning(int iPriority, const std::string& text) {
    const int p = iPriority < 1 ? 1 : iPriority > 3 ? 3 : iPriority;
    std::string msg = "WARN" + std::to_string(p) + " ";
    LinkLock lock;
    if (s_inti.mCurrentRunMessage >= -9998 && s_inti.mCurrentFrameMessage >= -9998)
        msg += "@" + std::to_string(s_inti.mCurrentRunMessage) + "," +
               std::to_string(s_inti.mCurrentFrameMessage) + ": ";
    msg += text;
    sendMessage(msg);
}

bool intiIsActive() {
    LinkLock lock;
    return linkActive();
}

int intiSendText(const std::string& text) {
    LinkLock lock;
    return s_inti.mbInit ? writeAll(text) : 0;
}

int intiSendFormatted(const char* fmt, ...) {
    LinkLock lock;
    if (!s_inti.mbInit) return 0;
    va_list ap;
    va_start(ap, fmt);
    const std::string text = formatted(fmt, ap);
    va_end(ap);
    return writeAll(text);
}

int intiGetRunTag() {
    LinkLock lock;
    return s_inti.mCurrentRunMessage;
}

int intiGetFrameTag() {
    LinkLock lock;
    return s_inti.mCurrentFrameMessage;
}

bool intiIsBrief() {
    LinkLock lock;
    return s_inti.mbBrief != 0;
}

void intiSetNumConnections(int n) {
    LinkLock lock;
    s_inti.mnConnections = n;
}
