/*
 * Runs XCIpcServer against real TCP clients on loopback, all from one thread. That works because
 * the kernel completes a client's connect in the listen backlog before the server accepts it.
 * updateConnections then moves waiting clients into slots, and writeMultiple sends to the filled
 * slots or to a given list. A lost client is noticed only in the course of writing, which frees
 * its slot. The order is therefore open, connect, update, write.
 */
#include "xrayc/ipcs_lib.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/xrayc/ipc_test_util.h"
#include "xrayc/err_lib.h"

namespace {

using ipctest::freePort;

// A client of the server on the loopback port.
class Client : public ipctest::NulClient {
  public:
    // ASSERT macros cannot be used in a constructor, so a failed connect is recorded and the test
    // runs on.
    explicit Client(int port) { EXPECT_TRUE(connectTo(port)); }
    // The next message with its NUL, waited for as long as the patience lasts.
    std::string next() {
        // An empty result means that nothing came in time; even an empty message would carry its
        // NUL.
        const std::vector<std::string> m = read(1);
        return m.empty() ? std::string() : m[0] + '\0';
    }
    // What arrives within a short wait, messages joined back with their NULs: for checking
    // that nothing more comes.
    std::string receive(double seconds) {
        std::string got;
        // The count is larger than can ever arrive, so only the time limit or the end of the
        // stream stops the read. A message still lacking its NUL is left out.
        for (const auto& m : read(static_cast<size_t>(-1), seconds)) got += m + '\0';
        return got;
    }
};

// Writes until the server has noticed that a client went away.
int writeUntilFewer(xrayc::XCIpcServer& srv, int fewer) {
    int n = 0;
    // The first send after a peer closes can still succeed, as the reset comes back only later,
    // hence the repeated writes. If patience runs out, the last count is returned and the caller's
    // comparison fails.
    testutil::pollUntil(
        [&] {
            // The length 2 includes the NUL that ends the message.
            n = srv.writeMultiple("m", 2, 1.0f, -1.0f, nullptr);
            return n <= fewer;
        },
        std::chrono::milliseconds(10));
    return n;
}

TEST(XCIpcServerOpen, SecondOpenChangesNothingAndDefaultsAreClamped) {
    const int port = freePort();
    xrayc::XCIpcServer srv;
    // The negative timeout is raised to 0 and the zero granularity to 0.001.
    srv.open(port, 3, 0, -5.0f, 0.0f);
    EXPECT_EQ(srv.getTimeout(), 0.0f);
    EXPECT_EQ(srv.getGranularity(), 0.001f);
    EXPECT_EQ(srv.getFacility(), "IPCS");
    srv.open(freePort(), 9, 0, 3.0f, 1.0f);
    EXPECT_EQ(srv.getTimeout(), 0.0f);
    EXPECT_EQ(srv.getGranularity(), 0.001f);
    Client c(port);  // still listening on the first port
    EXPECT_EQ(srv.updateConnections(5, nullptr, 0, 1.0f, 0.01f), 1);
}

TEST(XCIpcServerOpen, ErrorsCarryTheServersNameAndALaterOpenCanSucceed) {
    const int port = freePort();
    xrayc::XCIpcServer first;
    first.open(port, 1, 0, 0.0f, 0.25f);
    xrayc::XCIpcServer second;
    try {
        second.open(port, 1, 0, 0.0f, 0.25f);
        FAIL();
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.getFacility(), "IPCS");
        // The high 16 bits hold 2006, the low ones the errno value.
        EXPECT_EQ(e.get(), (2006 << 16) | EADDRINUSE);
    }
    // After the failed open a write reaches nobody and returns 0 instead of throwing.
    EXPECT_EQ(second.writeMultiple("x", 2, 0.0f, -1.0f, nullptr), 0);
    first.close();
    second.open(port, 1, 0, 0.0f, 0.25f);  // the failed open left no socket behind
    Client c(port);
    EXPECT_EQ(second.updateConnections(1, nullptr, 0, 1.0f, 0.01f), 1);
}

TEST(XCIpcServerUpdate, ReportsTheFirstFreeSlotAndStopsWhenAllAreTaken) {
    const int port = freePort();
    xrayc::XCIpcServer srv;
    // 99 is no possible result for two slots, so the -1 below must have been stored by the call,
    // even on an unopened server.
    int at = 99;
    EXPECT_EQ(srv.updateConnections(1, &at, 0, 0.0f, -1.0f), 0);  // not opened
    EXPECT_EQ(at, -1);
    srv.open(port, 2, 0, 0.0f, 0.25f);
    EXPECT_EQ(srv.updateConnections(1, &at, 0, 0.0f, -1.0f), 0);
    EXPECT_EQ(at, 0);

    Client a(port), b(port), c(port);
    EXPECT_EQ(srv.updateConnections(5, &at, 42, 1.0f, 0.01f), 2);
    // Both slots are filled by now, yet at is 0: it names the slot that was free first when the
    // call began. With no free slot it is -1, as below.
    EXPECT_EQ(at, 0);
    EXPECT_EQ(srv.getConnection(0)->ID(), 42);
    EXPECT_EQ(srv.getConnection(1)->ID(), 42);
    EXPECT_EQ(srv.updateConnections(1, &at, 0, 0.0f, -1.0f), 0);  // c waits in the backlog
    EXPECT_EQ(at, -1);
}

TEST(XCIpcServerWrite, AGoneClientFreesItsSlotForTheNextOne) {
    const int port = freePort();
    xrayc::XCIpcServer srv;
    srv.open(port, 2, 0, 0.0f, 0.25f);
    auto first = std::make_unique<Client>(port);
    Client second(port);
    ASSERT_EQ(srv.updateConnections(2, nullptr, 0, 1.0f, 0.01f), 2);
    EXPECT_EQ(srv.writeMultiple("hello", 6, 1.0f, -1.0f, nullptr), 2);
    EXPECT_EQ(second.next(), std::string("hello", 6));

    first.reset();
    EXPECT_EQ(writeUntilFewer(srv, 1), 1);
    EXPECT_FALSE(srv.getConnection(0)->isOpen());
    EXPECT_TRUE(srv.getConnection(1)->isOpen());

    Client third(port);
    int at = -1;
    // The newcomer gets the freed slot 0 and its own ID 5, while the second client stays in slot
    // 1.
    EXPECT_EQ(srv.updateConnections(1, &at, 5, 1.0f, 0.01f), 1);
    EXPECT_EQ(at, 0);
    EXPECT_EQ(srv.getConnection(0)->ID(), 5);
    EXPECT_EQ(srv.writeMultiple("again", 6, 1.0f, -1.0f, nullptr), 2);
    EXPECT_EQ(third.next(), std::string("again", 6));
}

TEST(XCIpcServerWrite, AGivenListIsWrittenInsteadOfTheSlots) {
    const int port = freePort();
    xrayc::XCIpcServer srv;
    srv.open(port, 2, 0, 0.0f, 0.25f);
    Client a(port), b(port);
    ASSERT_EQ(srv.updateConnections(2, nullptr, 0, 1.0f, 0.01f), 2);
    // getConnection gives a const pointer but the list holds non-const ones, hence the cast.
    xrayc::IPCLIST only{const_cast<xrayc::IpcConnection*>(srv.getConnection(1))};
    EXPECT_EQ(srv.writeMultiple("b", 2, 1.0f, -1.0f, &only), 1);
    EXPECT_EQ(b.next(), std::string("b", 2));
    EXPECT_EQ(a.receive(0.2), "");  // written before b's: it would have come by now
}

TEST(XCIpcServerClose, LeavesNoSlotsAndReachesNobody) {
    const int port = freePort();
    xrayc::XCIpcServer srv;
    srv.open(port, 2, 0, 0.0f, 0.25f);
    Client a(port);
    ASSERT_EQ(srv.updateConnections(1, nullptr, 0, 1.0f, 0.01f), 1);
    srv.close();
    EXPECT_EQ(srv.updateConnections(1, nullptr, 0, 0.0f, -1.0f), 0);
    EXPECT_EQ(srv.writeMultiple("x", 2, 0.0f, -1.0f, nullptr), 0);
    std::string rest;
    // Waits for the end of the stream; ended() below tells that apart from a mere timeout.
    EXPECT_TRUE(a.readToEnd(ipctest::kWait, &rest).empty());
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(a.ended());  // the server's side was closed
    srv.close();             // twice is harmless
}

}  // namespace
