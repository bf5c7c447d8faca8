// The platform's sockets under the IPC classes. The module's state is one record, s_ipcp
// (IpcPrmState): the host to connect to, set by ipcSetConnectHost_p.
#include "xrayc/ipc_prm.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace xrayc {

namespace {

// The host found by the last ipcSetConnectHost_p, read by ipcConnect_p; ipcInit_p and
// ipcTerm_p make it afresh.
struct IpcPrmState {
    // Raised only after a host was found; until then ipcConnect_p refuses to connect.
    bool m_bValid = false;
    in_addr m_addr{};
};

IpcPrmState s_ipcp;

// Errors that mean "try again", not that the connection has failed. ipcSendNoWait_p turns them
// into 0, so that the writer waits instead of dropping its peer.
bool wouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// A TCP port number; anything else would be cut to 16 bits and name some other port.
bool validPort(int iPort) {
    // Port 0 passes: bind takes it as a request for a free port of the system's choice. Without
    // the upper limit 65537 would become port 1.
    if (iPort >= 0 && iPort <= 65535) return true;
    errno = EINVAL;
    return false;
}

int sendResult(ssize_t n) {
    if (n >= 0) return static_cast<int>(n);
    return errno == ESHUTDOWN ? -2 : -1;
}

}  // namespace

int ipcInit_p() {
    s_ipcp = IpcPrmState{};
    return 0;
}

void ipcTerm_p() {
    s_ipcp = IpcPrmState{};
}

int ipcGetLastError_p() {
    return errno;
}

int ipcSocket_p(int* newsocket) {
    *newsocket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (*newsocket < 0) {
        *newsocket = -1;
        return -1;
    }
    // Lets a restarted server bind its port while connections of the earlier run linger in
    // TIME_WAIT. The result is ignored, as the socket works without the option.
    int on = 1;
    (void)::setsockopt(*newsocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return 0;
}

int ipcBind_p(int s, int iPort, const std::string& sAddress) {
    if (!validPort(iPort)) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(iPort));
    if (sAddress.empty()) {
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (sAddress == "*") {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, sAddress.c_str(), &sa.sin_addr) != 1) {
        errno = EINVAL;
        return -2;
    }
    return ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int ipcListen_p(int s, int nMax) {
    return ::listen(s, nMax) == 0 ? 0 : -1;
}

int ipcAccept_p(int s, int* newsock) {
    *newsock = ::accept(s, nullptr, nullptr);
    return *newsock < 0 ? -1 : 0;
}

int ipcSetConnectHost_p(const std::string& sHost) {
    // Cleared first, so that a failed lookup cannot leave an earlier host to be connected to.
    s_ipcp = IpcPrmState{};
    const std::string host = sHost.empty() ? std::string("localhost") : sHost;
    // A leading letter marks a name for the resolver; anything else has to parse as a dotted IPv4
    // address.
    if (std::isalpha(static_cast<unsigned char>(host[0]))) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
            if (errno == 0) errno = EHOSTUNREACH;
            return -1;
        }
        // The AF_INET hint makes the cast valid. The first result is copied out before the list is
        // freed.
        s_ipcp.m_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        ::freeaddrinfo(res);
    } else if (::inet_pton(AF_INET, host.c_str(), &s_ipcp.m_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    s_ipcp.m_bValid = true;
    return 0;
}

int ipcConnect_p(int s, int iPort) {
    if (!s_ipcp.m_bValid) {
        errno = EDESTADDRREQ;
        return -1;
    }
    if (!validPort(iPort)) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(iPort));
    sa.sin_addr = s_ipcp.m_addr;
    return ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int ipcRecv_p(int s, char* buf, int nbytes) {
    return static_cast<int>(::recv(s, buf, static_cast<size_t>(nbytes), 0));
}

int ipcSend_p(int s, const char* buf, int nbytes) {
    return sendResult(::send(s, buf, static_cast<size_t>(nbytes), MSG_NOSIGNAL));
}

int ipcSendNoWait_p(int s, const char* buf, int nbytes) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE, which by default ends
    // the process. MSG_DONTWAIT affects this call alone, so the descriptor stays blocking for recv
    // and accept.
    const ssize_t n = ::send(s, buf, static_cast<size_t>(nbytes), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && wouldBlock(errno)) return 0;
    return sendResult(n);
}

int ipcWaitWriteable_p(int s, int iMsec) {
    pollfd p{s, POLLOUT, 0};
    // A negative time would make poll wait forever, so it is raised to 0.
    const int r = ::poll(&p, 1, iMsec < 0 ? 0 : iMsec);
    // An interrupted wait counts as a time-out; XCIpc::write then works out the time left and
    // tries again.
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
}

void ipcClose_p(int s) {
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
}

int ipcPollStatus_p(int s, int* readable, int* writeable, int* except) {
    *readable = 0;
    *writeable = 0;
    *except = 0;
    // On a listening socket POLLIN means that a client is waiting, so accept and read can share
    // this poll. POLLOUT is not asked for, so *writeable stays 0.
    pollfd p{s, POLLIN | POLLPRI, 0};
    if (::poll(&p, 1, 0) < 0) return errno == EINTR ? 0 : -1;
    if (p.revents & (POLLIN | POLLPRI)) *readable = 1;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) *except = 1;
    return 0;
}

}  // namespace xrayc
