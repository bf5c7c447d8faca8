/*
 * Drives the C-style socket calls against real kernel sockets: TCP sockets from ipcSocket_p for
 * binding and connecting, AF_UNIX pairs where polling and sending need a peer. Outcomes are read
 * from return codes, with the reason taken from ipcGetLastError_p. The host given to
 * ipcSetConnectHost_p is remembered between calls and belongs to no particular socket, so a test
 * that connects has to set or clear it first.
 */
#include "xrayc/ipc_prm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The address a socket was bound to, as dotted text.
std::string boundAddress(int s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // "?" matches no expected address, so a failed query shows up as a readable mismatch.
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
    return buf;
}

TEST(IpcBind, ListensOnLoopbackUnlessAnotherInterfaceIsNamed) {
    struct Case {
        const char* address;
        int want;
        const char* bound;
    };
    const Case kCases[] = {
        {"", 0, "127.0.0.1"},
        {"*", 0, "0.0.0.0"},
        {"0.0.0.0", 0, "0.0.0.0"},
        {"127.0.0.1", 0, "127.0.0.1"},
        {"not-an-address", -2, nullptr},
        {"300.1.1.1", -2, nullptr},
    };
    for (const auto& c : kCases) {
        int s = -1;
        ASSERT_EQ(xrayc::ipcSocket_p(&s), 0);
        ASSERT_GE(s, 0);
        // Port 0 lets the kernel choose a free port, so the cases cannot collide with a port in
        // use. An unreadable address gives -2, which keeps it apart from the -1 for a bad port in
        // the next test.
        EXPECT_EQ(xrayc::ipcBind_p(s, 0, c.address), c.want) << c.address;
        if (c.bound != nullptr) {
            EXPECT_EQ(boundAddress(s), c.bound) << c.address;
        }
        xrayc::ipcClose_p(s);
    }
}

TEST(IpcPorts, NumbersOutsideTheTcpRangeAreRefusedNotWrapped) {
    struct Case {
        int port;
        int want;
    };
    // 70000 would otherwise bind 4464, and -5 port 65531
    const Case kCases[] = {{-5, -1}, {65536, -1}, {70000, -1}, {-2147483647 - 1, -1}, {0, 0}};
    for (const auto& c : kCases) {
        int s = -1;
        ASSERT_EQ(xrayc::ipcSocket_p(&s), 0);
        // Cleared so that an EINVAL left by an earlier case cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(xrayc::ipcBind_p(s, c.port, "127.0.0.1"), c.want) << c.port;
        if (c.want != 0) {
            EXPECT_EQ(xrayc::ipcGetLastError_p(), EINVAL) << c.port;
            // With a host set, the refusal can only concern the port; with none, connecting fails
            // with EDESTADDRREQ instead.
            ASSERT_EQ(xrayc::ipcSetConnectHost_p("127.0.0.1"), 0);
            errno = 0;
            EXPECT_EQ(xrayc::ipcConnect_p(s, c.port), -1) << c.port;
            EXPECT_EQ(xrayc::ipcGetLastError_p(), EINVAL) << c.port;
        }
        xrayc::ipcClose_p(s);
    }
}

TEST(IpcPollStatus, ReportsWaitingInputOnlyWhenThereIsSome) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Starting at -1 proves that the call stores all three flags, zeros included.
    int r = -1, w = -1, x = -1;
    EXPECT_EQ(xrayc::ipcPollStatus_p(fds[0], &r, &w, &x), 0);
    EXPECT_EQ(r, 0);
    // A fresh pair has room for output, yet w is 0: this flag does not tell whether a send would
    // wait.
    EXPECT_EQ(w, 0);
    EXPECT_EQ(x, 0);
    ASSERT_EQ(::write(fds[1], "a", 1), 1);
    EXPECT_EQ(xrayc::ipcPollStatus_p(fds[0], &r, &w, &x), 0);
    EXPECT_EQ(r, 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(IpcSend, APeerThatVanishedGivesMinusOneAndNoSignal) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    // without the no-signal flag this would kill the test program with SIGPIPE
    EXPECT_EQ(xrayc::ipcSend_p(fds[0], "abc", 3), -1);
    EXPECT_EQ(xrayc::ipcGetLastError_p(), EPIPE);
    // A vanished peer must give -1 here too, because 0 means a full buffer.
    EXPECT_EQ(xrayc::ipcSendNoWait_p(fds[0], "abc", 3), -1);
    ::close(fds[0]);
}

TEST(IpcSendNoWait, ReturnsZeroWhenTheSocketIsFullAndWaitingTimesOut) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    char buf[4096] = {};
    int n = 0;
    // Nobody reads fds[1], so the buffer fills until a send returns 0. The cap of 100000 rounds,
    // about 400 MB, ends the loop if that never happens.
    for (int i = 0; i < 100000 && (n = xrayc::ipcSendNoWait_p(fds[0], buf, sizeof buf)) > 0; ++i) {
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(xrayc::ipcWaitWriteable_p(fds[0], 50), 0);
    char sink[65536];
    // MSG_DONTWAIT ends the loop once the buffer is empty; a blocking recv would hang, since
    // fds[0] is still open.
    while (::recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    EXPECT_EQ(xrayc::ipcWaitWriteable_p(fds[0], 1000), 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(IpcSetConnectHost, ResolvesNamesAndDottedAddresses) {
    EXPECT_EQ(xrayc::ipcSetConnectHost_p(""), 0);
    EXPECT_EQ(xrayc::ipcSetConnectHost_p("localhost"), 0);
    EXPECT_EQ(xrayc::ipcSetConnectHost_p("127.0.0.1"), 0);
    EXPECT_EQ(xrayc::ipcSetConnectHost_p("1.2.3"), -1);
}

// A host that could not be resolved, and the end and a new start of the sockets, leave none to
// connect to: connecting then fails at once instead of reaching the host set before.
TEST(IpcSetConnectHost, AFailedLookupOrANewStartForgetsTheHost) {
    for (int step = 0; step < 2; ++step) {
        ASSERT_EQ(xrayc::ipcSetConnectHost_p("127.0.0.1"), 0);
        if (step == 0) {
            EXPECT_EQ(xrayc::ipcSetConnectHost_p("1.2.3"), -1);
        } else {
            xrayc::ipcTerm_p();
            ASSERT_EQ(xrayc::ipcInit_p(), 0);
        }
        int s = -1;
        ASSERT_EQ(xrayc::ipcSocket_p(&s), 0);
        errno = 0;
        // Port 9 is in range, so the port check cannot be what fails, and EDESTADDRREQ rules out
        // an attempt that reached loopback and was refused.
        EXPECT_EQ(xrayc::ipcConnect_p(s, 9), -1) << step;
        EXPECT_EQ(xrayc::ipcGetLastError_p(), EDESTADDRREQ) << step;
        xrayc::ipcClose_p(s);
    }
}

}  // namespace
