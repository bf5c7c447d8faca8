// Messages over TCP between processes. The module's state is one record, s_ipc (IpcState): the
// numbering of IPC objects and connections and the count of those alive.
#include "xrayc/ipc_lib.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <string>
#include <system_error>

#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/ipc_prm.h"
#include "xrayc/tim_lib.h"

namespace xrayc {

namespace {

// Messages raised through XCIpc take their facility from the virtual getFacility instead, so a
// derived class can put its own name on them.
const char* const Facility = "IPC";
constexpr int kFacilityNumber = 2006;
constexpr int kDbgLevel = 7;

// The module's state: counters that any thread making or ending an IPC object moves, lock-free;
// never made afresh, so that numbers stay unique for the process.
struct IpcState {
    std::atomic<int> mSeqXCIpc{1000};  // the number of the next XCIpc
    std::atomic<int> mSeqCon{9000};    // the number of the next connection
    std::atomic<int> m_nIpc{0};        // XCIpc objects alive; the first starts the sockets
};

IpcState s_ipc;

// A time-out at or below this means "not set": skip polling and block in the system call.
constexpr float kNoTimeout = -9990.0f;

// Common base of the module's errors: a derived class supplies the text and the code, and set()
// records them with the facility and source line. Most codes are the system's errno; the attach
// and address errors pass fixed codes 3, 4 and 5 instead.
class IpcErr : public XCErr {
  public:
    IpcErr(const std::string& facility, int ier, int line, const std::string& msg) {
        set(kFacilityNumber, ier, msg, facility, line, kDbgLevel);
    }
};
class IpcErrInit : public IpcErr {
  public:
    IpcErrInit(const std::string& f, int line, int e)
        : IpcErr(f, e, line, "Can't initialize IPC environment") {}
};
class IpcErrVersion : public IpcErr {
  public:
    IpcErrVersion(const std::string& f, int line, int e)
        : IpcErr(f, e, line, "Requested socket library version is not available") {}
};
class IpcErrAttached : public IpcErr {
  public:
    explicit IpcErrAttached(int line)
        : IpcErr(Facility, 3, line, "Attempt to attach an IpcConnection twice") {}
};
class IpcErrCantAttach : public IpcErr {
  public:
    explicit IpcErrCantAttach(int line) : IpcErr(Facility, 4, line, "Can't attach IpcConnection") {}
};
// Names the port, the ports there are and the system's reason (a port in use, one below 1024
// without the right, one beyond 16 bits).
class IpcErrBind : public IpcErr {
  public:
    IpcErrBind(const std::string& f, int line, int e, int iPort)
        : IpcErr(f, e, line,
                 "Can't bind IpcConnection to port " + std::to_string(iPort) +
                     " (TCP ports are 1 to 65535): " + std::system_category().message(e)) {}
};
class IpcErrAddress : public IpcErr {
  public:
    IpcErrAddress(const std::string& f, int line, const std::string& address)
        : IpcErr(f, 5, line, "Can't use as IPv4 address to listen on: ") {
        appMessage(address);
    }
};
class IpcErrListen : public IpcErr {
  public:
    IpcErrListen(const std::string& f, int line, int e)
        : IpcErr(f, e, line, "Can't listen on IpcConnection") {}
};
class IpcErrSelect : public IpcErr {
  public:
    IpcErrSelect(const std::string& f, int line, int e)
        : IpcErr(f, e, line, "Select failed on IpcConnection") {}
};
class IpcErrAccept : public IpcErr {
  public:
    IpcErrAccept(const std::string& f, int line, int e)
        : IpcErr(f, e, line, "Accept failed on IpcConnection") {}
};
class IpcErrRead : public IpcErr {
  public:
    IpcErrRead(const std::string& f, int line, int e)
        : IpcErr(f, e, line, "Read failed on IpcConnection") {}
};
// Writes that run out of time drop their connection and return -1 instead; nothing raises it.
class IpcErrWriteExpired : public IpcErr {
  public:
    IpcErrWriteExpired(const std::string& f, int line) : IpcErr(f, 0, line, std::string()) {}
};
class IpcErrHostName : public IpcErr {
  public:
    IpcErrHostName(const std::string& f, int line, int e, const std::string& host)
        : IpcErr(f, e, line, "Can't resolve host name ") {
        appMessage(host);
    }
};
class IpcErrConnect : public IpcErr {
  public:
    IpcErrConnect(const std::string& f, int line, int e, const std::string& host)
        : IpcErr(f, e, line, "Can't connect to host ") {
        appMessage(host);
    }
};

// The comparison is strict: dbgOn(6) is true from level 7 and dbgOn(7) from level 8, so the
// polling lines need one level more than the open and close lines.
bool dbgOn(int above) {
    return dbgGetLevel() > above;
}

// Opens a debug line with the module name and source line.
std::ostream& dbgLine(int line) {
    return dbgStream() << Facility << ':' << line << ' ';
}

}  // namespace

// ---------------------------------------------------------------------------------------------

IpcConnection::IpcConnection() : m_iSeq(s_ipc.mSeqCon++) {
    if (dbgOn(6)) dbgLine(__LINE__) << "Created IpcConnection number " << m_iSeq << endd;
}

// Closes the descriptor even if the connection was never opened or closeConnection was not called,
// so a connection's lifetime bounds that of its socket.
IpcConnection::~IpcConnection() {
    const bool dbg = dbgOn(6);
    if (m_pSysData != nullptr) {
        if (dbg) {
            dbgLine(__LINE__) << "Shutdown IpcConnection number " << m_iSeq << endd;
            dbgLine(__LINE__) << "   socket = " << socket() << endd;
        }
        drop();
    }
    if (dbg) dbgLine(__LINE__) << "Destroyed IpcConnection number " << m_iSeq << endd;
}

int IpcConnection::socket() const {
    return m_pSysData == nullptr ? -1 : *static_cast<int*>(m_pSysData);
}

// Overwrites the stored descriptor without closing the old one. Callers therefore start without a
// socket, as attach does, or call drop() first, as accept and the connect retry do.
void IpcConnection::adopt(int s) {
    if (m_pSysData == nullptr) m_pSysData = new int(-1);
    *static_cast<int*>(m_pSysData) = s;
}

// Clearing the pointer makes a second call harmless and lets attach succeed again. The open flag
// is left alone, so a caller whose connection lives on must clear it too, as write and read do.
void IpcConnection::drop() {
    if (m_pSysData == nullptr) return;
    int* p = static_cast<int*>(m_pSysData);
    if (*p >= 0) ipcClose_p(*p);
    delete p;
    m_pSysData = nullptr;
}

void IpcConnection::attach(int iUserID) {
    // Checked before a socket is made, so a refused second attach changes nothing and the first
    // descriptor is not lost.
    if (m_pSysData != nullptr) throw IpcErrAttached(__LINE__);
    int s = -1;
    if (ipcSocket_p(&s) != 0) throw IpcErrCantAttach(__LINE__);
    adopt(s);
    m_ID = iUserID;
    // Having a socket is not yet being open: the flag rises only after listen, connect or accept
    // has succeeded, and read and write refuse a connection without it.
    m_bIsOpen = false;
    if (dbgOn(6))
        dbgLine(__LINE__) << "Socket " << s << " attached to connection " << m_iSeq << endd;
}

// ---------------------------------------------------------------------------------------------

XCIpc::XCIpc() : m_iSeqNum(s_ipc.mSeqXCIpc++) {
    if (s_ipc.m_nIpc.load() == 0) {
        const int r = ipcInit_p();
        if (r == -1 || r == -2) {
            const int e = ipcGetLastError_p();
            ipcTerm_p();
            if (r == -1) throw IpcErrInit(Facility, __LINE__, e);
            throw IpcErrVersion(Facility, __LINE__, e);
        }
        if (dbgOn(6)) dbgLine(__LINE__) << "Initializing Ipc environment" << endd;
    }
    // Counted last: if the start above throws, the destructor of this object never runs, so the
    // count must not include it yet.
    ++s_ipc.m_nIpc;
    if (dbgOn(6)) dbgLine(__LINE__) << "XCIpc number = " << m_iSeqNum << " constructed" << endd;
}

XCIpc::~XCIpc() {
    const bool dbg = dbgOn(6);
    if (dbg) dbgLine(__LINE__) << "XCIpc number " << m_iSeqNum << " destroyed" << endd;
    // The last object to go ends the environment, which also forgets the host set for connecting.
    // A later XCIpc finds the count at 0 and starts it again.
    if (s_ipc.m_nIpc.load() > 0 && --s_ipc.m_nIpc == 0) {
        ipcTerm_p();
        if (dbg) dbgLine(__LINE__) << "Ipc environment terminated" << endd;
    }
}

std::string XCIpc::getFacility() const {
    return Facility;
}

// Polls without blocking and sleeps for the granularity between polls. A time-out at or below
// kNoTimeout returns true at once, leaving the wait to the caller's accept or recv; other negative
// values take the object's default; 0 polls once. With 1.0 and 0.25 it polls at about 0, 0.25,
// 0.5, 0.75 and 1.0 seconds.
bool XCIpc::waitForInput(const IpcConnection& con, float timeout, float granularity,
                         const char* what) {
    if (timeout < 0.0f && timeout > kNoTimeout) timeout = m_fTimeout;
    // Written as a negated test so that a NaN, for which every ordered comparison is false, also
    // falls back to the default.
    if (!(granularity >= 0.0f)) granularity = m_fGranularity;
    const double start = timSecnds(0.0);
    for (;;) {
        int readable = 1;
        if (timeout > kNoTimeout) {
            int writeable = 0, except = 0;
            if (ipcPollStatus_p(con.socket(), &readable, &writeable, &except) != 0)
                throw IpcErrSelect(getFacility(), __LINE__, ipcGetLastError_p());
            if (dbgOn(7))
                dbgLine(__LINE__) << "Polling " << what << " on XCIpc# " << m_iSeqNum << ' '
                                  << readable << endd;
        }
        if (readable) return true;
        // The clock is read only after a poll found nothing, so there is at least one poll, and
        // input arriving during the last sleep is still seen. The wait can overrun the time-out by
        // about one granularity.
        if (timeout > 0.0f && timSecnds(start) < timeout) {
            timSuspend(granularity);
            continue;
        }
        return false;
    }
}

// Goes through socket, bind and listen in that order and marks the connection open last. If bind
// or listen fails, con keeps its socket but stays closed, and attach refuses it until that socket
// is released; XCIpcServer::open does this in its catch block.
void XCIpc::openServerConnection(IpcConnection* con, int iPort, int nMax, int ID,
                                 const std::string& sAddress) {
    con->attach(ID);
    const int s = con->socket();
    const int rb = ipcBind_p(s, iPort, sAddress);
    // Tested apart from the other failures because the bind error blames the port, while here the
    // address text itself did not parse.
    if (rb == -2) throw IpcErrAddress(getFacility(), __LINE__, sAddress);
    if (rb != 0) throw IpcErrBind(getFacility(), __LINE__, ipcGetLastError_p(), iPort);
    if (ipcListen_p(s, nMax) != 0) throw IpcErrListen(getFacility(), __LINE__, ipcGetLastError_p());
    con->setOpen(true);
    if (dbgOn(6)) {
        dbgLine(__LINE__) << "XCIpc number " << m_iSeqNum << " opened as server" << endd;
        dbgLine(__LINE__) << "   Port = " << iPort << endd;
        dbgLine(__LINE__) << "   Max connections = " << nMax << endd;
        dbgLine(__LINE__) << "   User ID = " << ID << endd;
        dbgLine(__LINE__) << "   Connection = " << con->m_iSeq << endd;
        dbgLine(__LINE__) << "   Socket = " << s << endd;
    }
}

// Returns false both for a listener that is not open and when no client came in time; only a
// failing poll or accept throws. In all these cases newCon is left as it was.
bool XCIpc::acceptConnectionToServer(const IpcConnection& server, IpcConnection* newCon, int ID,
                                     float timeout, float granularity) {
    if (!server.isOpen()) return false;
    if (!waitForInput(server, timeout, granularity, "ACCEPT")) return false;
    int s = -1;
    if (ipcAccept_p(server.socket(), &s) != 0)
        throw IpcErrAccept(getFacility(), __LINE__, ipcGetLastError_p());
    // Releases any descriptor still held here, which adopt would overwrite and leak.
    newCon->drop();
    newCon->adopt(s);
    newCon->setOpen(true);
    newCon->setID(ID);
    if (dbgOn(6)) {
        dbgLine(__LINE__) << "Connection accepted on XCIpc# " << m_iSeqNum << endd;
        dbgLine(__LINE__) << "   new socket# " << s << endd;
        dbgLine(__LINE__) << "   user ID = " << ID << endd;
    }
    return true;
}

int XCIpc::write(IpcConnection* con, const char* buf, int nbytes, float timeout, float) {
    if (!con->isOpen() || con->socket() < 0) return -1;
    const int s = con->socket();
    // Zero and negative values, kNoTimeout included, become 5 seconds, so unlike read and accept a
    // write has no mode that waits without limit. The limit covers the whole message, not each
    // piece.
    const double limit = timeout > 0.0f ? timeout : kDefaultWriteLimit;
    const double start = timSecnds(0.0);
    int sent = 0;
    int result = 0;
    // A message must arrive whole or the connection goes: a half-sent message would break the
    // client's NUL framing of everything that follows.
    for (;;) {
        if (sent >= nbytes) {
            result = sent;
            break;
        }
        // A send may take only part: of 1000 bytes it may take 600, then sent becomes 600 and the
        // next round offers the remaining 400.
        const int n = ipcSendNoWait_p(s, buf + sent, nbytes - sent);
        if (n > 0) {
            sent += n;
            continue;
        }
        // Passed on only while nothing has gone out. Once some bytes were sent, the same -2 falls
        // into the next test and becomes -1, because the peer then holds a broken message.
        if (n == -2 && sent == 0) {
            result = -2;
            break;
        }
        if (n < 0) {
            result = -1;
            break;
        }
        // Reached when the socket has no room just now. Rounding up matters near the end: with
        // 0.0004 seconds left it waits 1 ms, where cutting to 0 would make the loop spin. A wait
        // that times out goes round for one more send before the limit ends it.
        const double left = limit - timSecnds(start);
        if (left <= 0.0 || ipcWaitWriteable_p(s, static_cast<int>(std::ceil(left * 1000.0))) < 0) {
            result = -1;
            break;
        }
    }
    if (result == -1) {
        // Both steps are needed, since drop() does not touch the flag. In a server, the cleared
        // flag is what makes the slot free for another client.
        con->setOpen(false);
        con->drop();
    }
    if (dbgOn(6)) dbgLine(__LINE__) << "Write on XCIpc# " << m_iSeqNum << ' ' << result << endd;
    return result;
}

// Returns 0 when nothing came in time, and -1 when the connection is not open or the peer has
// closed it; a system error throws. The count may be below nbytes, because TCP is a byte stream
// and does not keep message boundaries, so the caller must put messages together.
int XCIpc::read(IpcConnection* con, char* buf, int nbytes, float timeout, float granularity) {
    if (!con->isOpen() || con->socket() < 0) return -1;
    if (!waitForInput(*con, timeout, granularity, "READ")) return 0;
    const int n = ipcRecv_p(con->socket(), buf, nbytes);
    if (n < 0) throw IpcErrRead(getFacility(), __LINE__, ipcGetLastError_p());
    if (dbgOn(6)) dbgLine(__LINE__) << "Read XCIpc# " << m_iSeqNum << ' ' << n << endd;
    // For a request of at least one byte, recv gives 0 only at the end of the stream, so the
    // connection is finished and its socket is released here.
    if (n == 0) {
        con->setOpen(false);
        con->drop();
        return -1;
    }
    return n;
}

void XCIpc::openClientConnection(IpcConnection* con, int iPort, const std::string& server,
                                 float timeout, float granularity) {
    if (!(timeout >= 0.0f) && timeout > kNoTimeout) timeout = m_fTimeout;
    if (!(granularity >= 0.0f)) granularity = m_fGranularity;
    const std::string host = server.empty() ? std::string("localhost") : server;
    // Resolved before attach, so an unknown host throws while con still has no socket. The address
    // is kept in the module's shared state, where ipcConnect_p finds it.
    if (ipcSetConnectHost_p(host) != 0)
        throw IpcErrHostName(getFacility(), __LINE__, ipcGetLastError_p(), host);
    con->attach(0);
    const double start = timSecnds(0.0);
    for (;;) {
        const int r = ipcConnect_p(con->socket(), iPort);
        // Read at once, because the debug output and the socket calls below may change errno, and
        // the throw at the end must report why the connect failed.
        const int e = ipcGetLastError_p();
        if (dbgOn(7))
            dbgLine(__LINE__) << "Polling to CONNECT on XCIpc# " << m_iSeqNum << ' ' << e << ' '
                              << r << endd;
        if (r == 0) break;
        // A socket whose connect failed cannot be reused: start again with a fresh one.
        con->drop();
        int s = -1;
        if (ipcSocket_p(&s) != 0) throw IpcErrCantAttach(__LINE__);
        con->adopt(s);
        // Only a positive time-out retries; 0 or "not set" gives a single attempt. The time is
        // tested between attempts and does not cut short a connect that is still blocking.
        if (timeout > 0.0f && timSecnds(start) < timeout) {
            timSuspend(granularity);
            continue;
        }
        throw IpcErrConnect(getFacility(), __LINE__, e, host);
    }
    con->setOpen(true);
    if (dbgOn(6)) {
        dbgLine(__LINE__) << "XCIpc number " << m_iSeqNum << " opened as client" << endd;
        dbgLine(__LINE__) << "   Port = " << iPort << endd;
        dbgLine(__LINE__) << "   Host = " << host << endd;
        dbgLine(__LINE__) << "   Connection = " << con->m_iSeq << endd;
        dbgLine(__LINE__) << "   Socket = " << con->socket() << endd;
    }
}

void XCIpc::closeConnection(IpcConnection* con) {
    // Makes repeated closing harmless. It also passes over a connection that has a socket but was
    // never marked open, which is why XCIpcServer::open raises the flag before calling this.
    if (!con->isOpen()) return;
    const bool dbg = dbgOn(6);
    if (con->m_pSysData != nullptr) {
        if (dbg) {
            dbgLine(__LINE__) << "XCIpc number " << m_iSeqNum << " shut down" << endd;
            dbgLine(__LINE__) << "   connection = " << con->m_iSeq << endd;
            dbgLine(__LINE__) << "   socket = " << con->socket() << endd;
        }
        con->drop();
    }
    con->setOpen(false);
    if (dbg) dbgLine(__LINE__) << "XCIpc number " << m_iSeqNum << " closed" << endd;
}

}  // namespace xrayc
