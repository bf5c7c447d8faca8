/*
 * Exercises the socket connections of XCIpc from both ends inside one process: a server connection
 * listens on a port from freePort, a client connects to it, and the accepted connection is the
 * server's end of the exchange. A read gives a byte count, 0 when its time-out passes, or -1 once
 * the connection is gone, while a failed open or attach throws XCErr. The transfer tests start
 * from Pair, which has all three connections ready. The diagnostics tests instead collect debug
 * lines in the shared gDebugLines.
 */
#include "xrayc/ipc_lib.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/xrayc/ipc_test_util.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"

namespace {

using ipctest::Clock;
using ipctest::freePort;
using ipctest::secondsSince;

// The facility number sits above the low 16 bits, which are left zero for an errno value or a
// small error number. So kIpcCode | 3 is 131465216 + 3 = 131465219.
constexpr int kIpcCode = 2006 << 16;
// a time-out for waits on a peer that is there: they end as soon as it answers
constexpr float kWait = static_cast<float>(ipctest::kWait);

// A listening server connection and one accepted client of it.
struct Pair {
    // Declared before the connections so that it is destroyed after them, members being destroyed
    // in reverse order.
    xrayc::XCIpc ipc;
    xrayc::IpcConnection server, client, accepted;
    int port = freePort();
    Pair() {
        ipc.openServerConnection(&server, port, 5, 0);
        // Connecting before anyone accepts works in a single thread, because the kernel completes
        // the connection on the listening socket and queues it until the accept below.
        ipc.openClientConnection(&client, port, "", kWait, 0.05f);
        EXPECT_TRUE(ipc.acceptConnectionToServer(server, &accepted, 7, kWait, 0.05f));
    }
};

TEST(XCIpcServerConnection, RebindsAtOnceAndRefusesAPortInUse) {
    xrayc::XCIpc ipc;
    const int port = freePort();
    {
        xrayc::IpcConnection first;
        ipc.openServerConnection(&first, port, 5, 0);
        EXPECT_TRUE(first.isOpen());
        ipc.closeConnection(&first);
        EXPECT_FALSE(first.isOpen());
    }
    // Stays open to the end of the test, since it is what holds the port against clash.
    xrayc::IpcConnection again;
    ipc.openServerConnection(&again, port, 5, 3);
    EXPECT_TRUE(again.isOpen());
    EXPECT_EQ(again.ID(), 3);

    xrayc::IpcConnection clash;
    try {
        ipc.openServerConnection(&clash, port, 5, 0);
        FAIL() << "bound a port in use";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), kIpcCode | EADDRINUSE);
        EXPECT_EQ(e.getFacility(), "IPC");
        EXPECT_NE(std::string(e.what()).find("Can't bind IpcConnection"), std::string::npos);
    }
    EXPECT_FALSE(clash.isOpen());
}

TEST(XCIpcServerConnection, RejectsAnAddressThatIsNoIPv4Address) {
    xrayc::XCIpc ipc;
    xrayc::IpcConnection con;
    try {
        ipc.openServerConnection(&con, freePort(), 5, 0, "somewhere");
        FAIL() << "accepted a bad address";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), kIpcCode | 5);
        EXPECT_NE(std::string(e.what()).find("somewhere"), std::string::npos);
    }
}

TEST(IpcConnectionAttach, TwiceRaisesAttachedError) {
    xrayc::IpcConnection con;
    con.attach(4);
    // Attaching gives the connection its ID but no socket, so it does not count as open.
    EXPECT_FALSE(con.isOpen());
    EXPECT_EQ(con.ID(), 4);
    try {
        con.attach(4);
        FAIL();
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), kIpcCode | 3);
        EXPECT_EQ(e.getFacility(), "IPC");
        EXPECT_NE(std::string(e.what()).find("Attempt to attach an IpcConnection twice"),
                  std::string::npos);
    }
}

TEST(XCIpcAccept, WaitsAsLongAsItsTimeOutAndNoLonger) {
    xrayc::XCIpc ipc;
    xrayc::IpcConnection server, con;
    ipc.openServerConnection(&server, freePort(), 5, 0);

    auto t = Clock::now();
    EXPECT_FALSE(ipc.acceptConnectionToServer(server, &con, 0, 0.0f, 0.2f));
    // The bound lies between the 0.2 passed as last argument and the full second, so one such step
    // may pass without failing the test.
    EXPECT_LT(secondsSince(t), 0.5);  // well short of the second's wait below

    t = Clock::now();
    EXPECT_FALSE(ipc.acceptConnectionToServer(server, &con, 0, 1.0f, 0.2f));
    const double waited = secondsSince(t);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 1.6);

    // Never opened, so accepting on it gives false rather than an exception.
    xrayc::IpcConnection closed;
    EXPECT_FALSE(ipc.acceptConnectionToServer(closed, &con, 0, 1.0f, 0.2f));
}

TEST(XCIpcReadWrite, RoundTripThenTimeOutThenPeerGone) {
    Pair p;
    EXPECT_EQ(p.accepted.ID(), 7);
    // Six bytes are the five letters and the terminating null, which lets the reader's buffer be
    // compared as a string.
    EXPECT_EQ(p.ipc.write(&p.accepted, "hello", 6, kWait, 0.05f), 6);
    char buf[16] = {};
    // The read asks for 16 bytes but returns with the 6 that are there; it does not wait to fill
    // the buffer.
    EXPECT_EQ(p.ipc.read(&p.client, buf, sizeof buf, kWait, 0.05f), 6);
    EXPECT_STREQ(buf, "hello");

    EXPECT_EQ(p.ipc.read(&p.client, buf, sizeof buf, 0.0f, 0.05f), 0);  // nothing waits

    p.ipc.closeConnection(&p.accepted);
    EXPECT_FALSE(p.accepted.isOpen());
    // The peer's close must show as -1, not as the 0 of a time-out, and it closes this end too.
    // The calls after it then find both ends closed.
    EXPECT_EQ(p.ipc.read(&p.client, buf, sizeof buf, kWait, 0.05f), -1);
    EXPECT_FALSE(p.client.isOpen());
    EXPECT_EQ(p.ipc.read(&p.client, buf, sizeof buf, 1.0f, 0.05f), -1);
    EXPECT_EQ(p.ipc.write(&p.accepted, "x", 1, 1.0f, 0.05f), -1);
}

TEST(XCIpcWrite, APeerThatWentAwayClosesTheConnection) {
    Pair p;
    p.ipc.closeConnection(&p.client);
    // the first send may still be taken by the kernel; the reset makes a later one fail
    int r = 0;
    testutil::pollUntil(
        [&] {
            // Kept in r outside the lambda so that the result that ended the polling can be
            // checked afterwards.
            r = p.ipc.write(&p.accepted, "message", 8, 1.0f, 0.05f);
            return r < 0;
        },
        std::chrono::milliseconds(10));
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(p.accepted.isOpen());
    const auto t = Clock::now();
    EXPECT_EQ(p.ipc.write(&p.accepted, "message", 8, 1.0f, 0.05f), -1);
    EXPECT_LT(secondsSince(t), 0.5);  // a closed connection does not wait out its second
}

TEST(XCIpcWrite, AReaderThatCannotKeepUpIsDroppedWithinTheTimeOut) {
    Pair p;
    // 8388608 bytes, and nobody reads from p.client. The size has to exceed what the socket
    // buffers take, or the write would succeed instead of stalling.
    const std::vector<char> big(8 << 20, 'z');
    const auto t = Clock::now();
    EXPECT_EQ(p.ipc.write(&p.accepted, big.data(), static_cast<int>(big.size()), 0.5f, 0.05f), -1);
    const double waited = secondsSince(t);
    // The lower bound shows that the write kept trying for its half second and did not give up at
    // the first full buffer.
    EXPECT_GE(waited, 0.45);
    EXPECT_LT(waited, 2.0);
    EXPECT_FALSE(p.accepted.isOpen());
}

TEST(XCIpcWrite, CompletesAPartialSendForASlowReader) {
    Pair p;
    std::vector<char> big(4 << 20);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is 1792 + 1 = 1793, which is 1 modulo 256. A lost or swapped block therefore shows up in the
    // comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    std::vector<char> got;
    // Reads at most 65536 bytes per millisecond of sleep, so the 4194304 bytes need at least 64
    // rounds and the writer gets ahead of it. Until the join, got belongs to this thread alone.
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < big.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const int n = p.ipc.read(&p.client, buf, sizeof buf, kWait, 0.01f);
            // A time-out or a lost connection ends the loop, so that the join cannot wait forever.
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    EXPECT_EQ(p.ipc.write(&p.accepted, big.data(), static_cast<int>(big.size()), kWait, 0.05f),
              static_cast<int>(big.size()));
    reader.join();
    EXPECT_TRUE(got == big);
    EXPECT_TRUE(p.accepted.isOpen());
}

TEST(XCIpcConnect, FailsWithTheHostNameWhenNobodyListens) {
    xrayc::XCIpc ipc;
    xrayc::IpcConnection con;
    try {
        ipc.openClientConnection(&con, freePort(), "", 0.0f, 0.05f);
        FAIL();
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), kIpcCode | ECONNREFUSED);
        EXPECT_NE(std::string(e.what()).find("Can't connect to host localhost"), std::string::npos);
    }
    EXPECT_FALSE(con.isOpen());
}

TEST(XCIpcDefaults, TimeOutAndGranularityAreHeldToTheirFloors) {
    xrayc::XCIpc ipc;
    EXPECT_EQ(ipc.getTimeout(), 0.0f);
    EXPECT_EQ(ipc.getGranularity(), 0.25f);
    ipc.setTimeout(-5.0f);
    ipc.setGranularity(0.0f);
    EXPECT_EQ(ipc.getTimeout(), 0.0f);
    EXPECT_EQ(ipc.getGranularity(), 0.001f);
    EXPECT_EQ(ipc.getFacility(), "IPC");
}

// Filled by captureDebug while it is installed as the debug output. Lines stay until cleared.
std::vector<std::string> gDebugLines;
int captureDebug(const std::string& s, xrayc::DbgSeverity) {
    gDebugLines.push_back(s);
    return 0;
}

TEST(XCIpcDiagnostics, ObjectsAreNumberedInSequenceAtDebugLevelSeven) {
    xrayc::dbgGetLevel();
    const xrayc::PFDBGOUT old = xrayc::dbgSetOut(captureDebug, false);
    xrayc::dbgSetLevel(7);
    // Cleared after the level is set, so that only lines from the two objects below are counted.
    gDebugLines.clear();
    { xrayc::XCIpc a, b; }
    xrayc::dbgSetLevel(0);
    xrayc::dbgSetOut(old, false);

    std::vector<int> nums;
    const std::regex re(R"(^IPC:\d+ XCIpc number = (\d+) constructed\n$)");
    for (const auto& l : gDebugLines) {
        std::smatch m;
        if (std::regex_match(l, m, re)) nums.push_back(std::stoi(m[1]));
    }
    // Fatal on a mismatch, because the next checks index into nums.
    ASSERT_EQ(nums.size(), 2u);
    // Only a lower bound, as earlier tests in the same process may have used up numbers; the step
    // of one is what is exact.
    EXPECT_GE(nums[0], 1000);
    EXPECT_EQ(nums[1], nums[0] + 1);
}

// The debug lines of one whole session at level 7; true when they are the expected ones, each
// printed to standard error with "!!" before a line that is not.
bool sessionWritesTheExpectedLines() {
    xrayc::dbgGetLevel();
    xrayc::dbgSetOut(captureDebug, false);
    xrayc::dbgSetLevel(7);
    const int port = freePort();
    {
        xrayc::XCIpc ipc;
        xrayc::IpcConnection server, client, accepted;
        ipc.openServerConnection(&server, port, 5, 3);
        ipc.openClientConnection(&client, port, "127.0.0.1", kWait, 0.05f);
        ipc.acceptConnectionToServer(server, &accepted, 4, kWait, 0.05f);
        ipc.write(&accepted, "abc", 4, kWait, 0.05f);
        char buf[16];
        ipc.read(&client, buf, sizeof buf, kWait, 0.05f);
        // Closed by hand, so this connection's destructor later writes only its "Destroyed" line,
        // while the two still open write "Shutdown" and their socket first.
        ipc.closeConnection(&client);
    }
    xrayc::dbgSetLevel(0);
    const std::string P = std::to_string(port);
    const std::string S = R"(\d+)";
    // Each entry is a regular expression for the text between the "IPC:" number prefix and the
    // line feed, with S standing in for socket numbers that cannot be known beforehand.
    const std::vector<std::string> want = {
        "Initializing Ipc environment",
        "XCIpc number = 1000 constructed",
        "Created IpcConnection number 9000",
        "Created IpcConnection number 9001",
        "Created IpcConnection number 9002",
        "Socket " + S + " attached to connection 9000",
        "XCIpc number 1000 opened as server",
        "   Port = " + P,
        "   Max connections = 5",
        "   User ID = 3",
        "   Connection = 9000",
        "   Socket = " + S,
        "Socket " + S + " attached to connection 9001",
        "XCIpc number 1000 opened as client",
        "   Port = " + P,
        "   Host = 127.0.0.1",
        "   Connection = 9001",
        "   Socket = " + S,
        "Connection accepted on XCIpc# 1000",
        "   new socket# " + S,
        "   user ID = 4",
        "Write on XCIpc# 1000 4",
        "Read XCIpc# 1000 4",
        "XCIpc number 1000 shut down",
        "   connection = 9001",
        "   socket = " + S,
        "XCIpc number 1000 closed",
        "Shutdown IpcConnection number 9002",
        "   socket = " + S,
        "Destroyed IpcConnection number 9002",
        "Destroyed IpcConnection number 9001",
        "Shutdown IpcConnection number 9000",
        "   socket = " + S,
        "Destroyed IpcConnection number 9000",
        "XCIpc number 1000 destroyed",
        "Ipc environment terminated",
    };
    // Comparing the sizes catches missing lines, which the loop cannot see as it walks only the
    // captured ones. Extra lines fail in the loop through the check of i.
    bool ok = gDebugLines.size() == want.size();
    for (size_t i = 0; i < gDebugLines.size(); ++i) {
        const bool match =
            i < want.size() &&
            std::regex_match(gDebugLines[i], std::regex("IPC:\\d+ " + want[i] + "\n"));
        ok = ok && match;
        std::fprintf(stderr, "%s %s", match ? "  " : "!!", gDebugLines[i].c_str());
    }
    return ok;
}

// With the first numbers of a process (objects from 1000, connections from 9000), so it runs
// in a fresh process where no earlier test has numbered anything.
TEST(XCIpcDiagnostics, ASessionWritesItsLinesWithTheFirstNumbersOfTheProcess) {
    // This style runs the test binary anew for the child, so the counters start afresh; a plain
    // fork would inherit the numbers already used.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(sessionWritesTheExpectedLines() ? 0 : 1), ::testing::ExitedWithCode(0),
                "");
}

}  // namespace
