/*
 * Drives the integration link end to end over real TCP sockets: a test calls the send functions,
 * and clients read back the messages, which are compared text for text and in order. The link is
 * one per process, so the fixture ends whatever ran before, starts it on a free port with one
 * connected client, and resets run, frame and warning sender afterwards. Further clients enter
 * only through a connection update. The tests outside the fixture start the link themselves, to
 * check address choice, a refused address and a start without a port.
 */
#include "link/inti_lib.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/list_lib.h"
#include "tests/xrayc/ipc_test_util.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"

namespace {

using ipctest::Clock;
using ipctest::freePort;
using ipctest::secondsSince;
using LinkClient = ipctest::NulClient;

// Every test starts a fresh link on a fresh port with one client that connects while the link
// waits for its first client; the listing layer forwards its warnings to the link, as the
// program's entry registers it.
class IntiLink : public ::testing::Test {
  protected:
    // Connecting needs its own thread because intiInit waits for a first client on this one. The
    // thread is joined before the next assertion, since a failed ASSERT returns at once and
    // destroying a joinable thread ends the process. An ASSERT inside the lambda leaves only the
    // lambda, so a failed connection shows up again in the poll for slot 0.
    void SetUp() override {
        listSetWarningSender(intiQueueWarning);
        m_port = freePort();
        intiTerm();
        std::thread t([this] { ASSERT_TRUE(m_first.connectTo(m_port)); });
        intiInit(m_port, false);
        t.join();
        ASSERT_EQ(intiGetPortNumber(), m_port);
        // on a busy machine the client may come only after the link's wait for a first one
        // ran out; it is then taken in by the next update
        ASSERT_TRUE(testutil::pollUntil([] {
            if (!intiServer().getConnection(0)->isOpen()) intiUpdateConnections();
            return intiServer().getConnection(0)->isOpen();
        }));
    }
    // The value -9999 stands for "not set" in both run and frame. The sender is taken out last, so
    // that listing warnings of later tests outside the fixture do not go to a link that has ended.
    void TearDown() override {
        intiSetRun(-9999);
        intiSetFrame(-9999);
        intiTerm();
        listSetWarningSender(nullptr);
    }

    // A client taken in by the next connection update.
    std::unique_ptr<LinkClient> join(int rcvbuf = 0) {
        auto c = std::make_unique<LinkClient>();
        // The kernel completes the handshake from the listen backlog, so connecting succeeds
        // before the link accepts, and both steps fit in one thread. EXPECT is used because ASSERT
        // cannot stand in a function that returns a value.
        EXPECT_TRUE(c->connectTo(m_port, "127.0.0.1", ipctest::kWait, rcvbuf));
        intiUpdateConnections();
        return c;
    }

    int m_port = -1;
    LinkClient m_first;
};

TEST_F(IntiLink, AConnectedClientReceivesTheIdentityWithItsNul) {
    intiSendProgram();
    EXPECT_EQ(m_first.read(1), std::vector<std::string>{"PgmVer ZENTA 8 34 A"});
    // This client joins after the identity went out. If the link replayed it to newcomers, it
    // would arrive ahead of EndAll and be the one message read here.
    auto late = join();
    intiSendEndAll();
    EXPECT_EQ(late->read(1), std::vector<std::string>{"EndAll"});  // no identity for it
}

// Run numbers are right-aligned in three columns and the second number of EndRun in five, so run 2
// with 37 gives "EndRun   2    37".
TEST_F(IntiLink, MarkersAndRunMessagesKeepTheirWidths) {
    intiSendBegOfIntegration();
    intiSendBegOfRun(2, "frame_02_0001.qfrm");
    intiSendBegOfRun(1, std::string(300, 'n'));
    intiSendEndOfRun(2, 37);
    intiSendEndOfIntegration();
    intiSendBegOfMerge();
    intiSendBegOfUGlobal();
    intiSendBegOfCGlobal();
    intiSendBegOfDecay();
    intiSendEndAll();
    const std::vector<std::string> want = {"BegInt",
                                           "BegRun   2 frame_02_0001.qfrm",
                                           "BegRun   1 " + std::string(244, 'n'),
                                           "EndRun   2    37",
                                           "EndInt",
                                           "BegMrg",
                                           "BegUGl",
                                           "BegCGl",
                                           "BegDcy",
                                           "EndAll"};
    EXPECT_EQ(m_first.read(want.size()), want);
    // The text is cut to 255 characters: "BegRun   1 " takes 11, which leaves 244 of the 300 in
    // the name.
    EXPECT_EQ(want[2].size(), 255u);
}

// Priorities below 1 become 1 and those above 3 become 3. The tag needs both values set: run 2
// without a frame gets none, while frame 0 counts as set. The -9998 row shows that exactly -9999
// means unset, not negative numbers in general.
TEST_F(IntiLink, WarningsAreClampedAndTaggedOnlyWithBothRunAndFrame) {
    struct Case {
        int run, frame, priority;
        const char* want;
    };
    const Case kCases[] = {
        {-9999, -9999, 0, "WARN1 x"}, {-9999, -9999, -2, "WARN1 x"},
        {-9999, -9999, 7, "WARN3 x"}, {-9999, -9999, 2, "WARN2 x"},
        {2, -9999, 1, "WARN1 x"},     {2, 0, 1, "WARN1 @2,0: x"},
        {1, 37, 2, "WARN2 @1,37: x"}, {-9998, -9998, 3, "WARN3 @-9998,-9998: x"},
    };
    for (const auto& c : kCases) {
        intiSetRun(c.run);
        intiSetFrame(c.frame);
        intiSendWarning(c.priority, "x");
        EXPECT_EQ(m_first.read(1), std::vector<std::string>{c.want}) << c.want;
    }
    intiSetRun(-9999);
    intiSetFrame(-9999);
    const std::string text(1000, 'w');
    // Warnings are not subject to the 255-character cut of BegRun, and a newline stays inside the
    // message because only the NUL ends one. EndWar comes from its own call here; sending a
    // warning does not add it.
    intiSendWarning(1, text + "\nsecond line");
    intiSendEndOfWarning();
    EXPECT_EQ(m_first.read(2),
              (std::vector<std::string>{"WARN1 " + text + "\nsecond line", "EndWar"}));
}

// A negative priority keeps the text off the screen but still sends it under its absolute value,
// so -2 arrives as WARN2. The flag decides whether EndWar follows, hence none after x. The listing
// layer turns an out-of-range 9 into 1, unlike the link's own clamp, which would give 3. An
// informational debug line arrives as WARN3 with its EndWar.
TEST_F(IntiLink, ListingWarningsReachTheClients) {
    testing::internal::CaptureStdout();
    listPutWarn(2, false, "x");
    listPutWarn(-2, true, "y");
    listPutWarn(9, true, "z");
    listPutWarnD("d", xrayc::DBG_INFORMATIONAL);
    const std::string screen = testing::internal::GetCapturedStdout();
    EXPECT_NE(screen.find("x\n"), std::string::npos);
    EXPECT_EQ(screen.find("y\n"), std::string::npos);
    EXPECT_EQ(m_first.read(7), (std::vector<std::string>{"WARN2 x", "WARN2 y", "EndWar", "WARN1 z",
                                                         "EndWar", "WARN3 d", "EndWar"}));
}

TEST_F(IntiLink, AStartAfterAnEndedLinkBeginsAsTheFirstDid) {
    intiSetRun(3);
    intiSetFrame(7);
    auto second = join();
    ASSERT_EQ(intiGetNumConnections(), 2);
    intiTerm();
    EXPECT_FALSE(intiIsActive());
    // With port -1 no client can join, so what the getters return is the reset state alone, with
    // nothing left of run 3, frame 7 or the two clients.
    intiInit(-1, false);
    EXPECT_EQ(intiGetPortNumber(), -1);
    EXPECT_EQ(intiGetNumConnections(), 0);
    EXPECT_EQ(intiGetRunTag(), -9999);
    EXPECT_EQ(intiGetFrameTag(), -9999);
    EXPECT_FALSE(intiIsBrief());
    EXPECT_FALSE(intiIsActive());
    EXPECT_EQ(intiSendText("x"), 0);
}

TEST_F(IntiLink, FiveSlotsAndTheSixthClientWaitsForAFreeOne) {
    std::vector<std::unique_ptr<LinkClient>> clients;
    // Together with the fixture's client this makes six. The last one connects as well, but stays
    // in the backlog because all five slots are taken.
    for (int i = 0; i < 5; ++i) clients.push_back(join());
    // every accepted client takes the next user ID of the process
    const int base = intiServer().getConnection(0)->ID();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(intiServer().getConnection(i)->ID(), base + i);
    intiSendBegOfIntegration();
    EXPECT_EQ(m_first.read(1), std::vector<std::string>{"BegInt"});
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(clients[i]->read(1), std::vector<std::string>{"BegInt"}) << i;
    EXPECT_TRUE(clients[4]->read(1, 0.3).empty());  // still in the backlog

    m_first.close();
    // the slot is freed by the first write that fails
    ASSERT_TRUE(testutil::pollUntil(
        [] {
            intiSendBegOfMerge();
            return !intiServer().getConnection(0)->isOpen();
        },
        std::chrono::milliseconds(10)));
    intiUpdateConnections();
    EXPECT_TRUE(intiServer().getConnection(0)->isOpen());
    // The waiting client takes over slot 0 but gets a new ID, base + 5, because slots are reused
    // and IDs are not. Its first message is EndAll, so nothing sent while it waited was kept for
    // it.
    EXPECT_EQ(intiServer().getConnection(0)->ID(), base + 5);
    intiSendEndAll();
    EXPECT_EQ(clients[4]->read(1), std::vector<std::string>{"EndAll"});
}

TEST_F(IntiLink, AClientThatLeavesMidStreamCostsOnlyItsSlot) {
    auto quitter = join();
    const int kMessages = 2000;
    std::vector<std::string> got;
    // Reading alongside the sends keeps the socket of the first client from filling up, which
    // would make the sender wait. The vector belongs to the reader until the join, so it needs no
    // lock.
    std::thread reader([&] { got = m_first.read(kMessages); });
    for (int i = 0; i < kMessages; ++i) {
        // The modulo keeps the run within three columns, while the second number stays unique and
        // reveals a lost, repeated or reordered message.
        intiSendEndOfRun(i % 1000, i);
        if (i == 3) {
            // Four messages, 0 to 3, have been sent at this point; the client reads three and
            // leaves with the stream still running.
            EXPECT_EQ(quitter->read(3).size(), 3u);
            quitter->close();
        }
    }
    reader.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) {
        char want[32];
        std::snprintf(want, sizeof want, "EndRun %3d %5d", i % 1000, i);
        ASSERT_EQ(got[i], want);
    }
    EXPECT_FALSE(intiServer().getConnection(1)->isOpen());
}

TEST_F(IntiLink, AClientThatNeverReadsIsDroppedWithoutStallingTheOthers) {
    // A small receive buffer makes the client that never reads fill up after fewer messages.
    auto sleeper = join(4096);
    ASSERT_TRUE(intiServer().getConnection(1)->isOpen());
    const std::string name(200, 'f');
    std::vector<std::string> got;
    std::thread reader([&] {
        // everything up to the last message; gives up only when the stream ends or stays
        // silent for the whole patience
        auto heard = Clock::now();
        while (got.empty() || got.back() != "EndAll") {
            const auto more = m_first.read(1000, 0.5);
            if (!more.empty())
                heard = Clock::now();
            else if (m_first.ended() || secondsSince(heard) > ipctest::kWait)
                break;
            got.insert(got.end(), more.begin(), more.end());
        }
    });
    double worst = 0.0;
    int sent = 0;
    const auto start = Clock::now();
    // The cap ends the loop if the client is never dropped; the check on the slot below then fails
    // instead of the test hanging.
    while (intiServer().getConnection(1)->isOpen() && sent < 200000) {
        const auto t = Clock::now();
        // The run number doubles as a sequence number. Three columns are only a minimum, so
        // numbers from 1000 on simply make the message longer.
        intiSendBegOfRun(sent++, name);
        worst = std::max(worst, secondsSince(t));
    }
    const double total = secondsSince(start);
    intiSendEndAll();
    // EndAll is counted too, so that sent equals the number of messages the reader should hold;
    // the comparison loop stops one short of it.
    ++sent;
    reader.join();

    EXPECT_FALSE(intiServer().getConnection(1)->isOpen());
    // the sleeper is dropped once a send has waited out the time-out of 2 s, not before; no
    // send waits out two
    EXPECT_GT(worst, 1.5);
    EXPECT_LT(worst, 4.0);
    EXPECT_LT(total, ipctest::kWait);
    ASSERT_EQ(got.size(), static_cast<size_t>(sent));
    for (int i = 0; i + 1 < sent; ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "BegRun %3d ", i);
        ASSERT_EQ(got[i], head + name) << i;
    }
    EXPECT_EQ(got.back(), "EndAll");

    // what the sleeper did receive is whole messages, then the end of the stream
    std::string rest;
    const auto its = sleeper->readToEnd(ipctest::kWait, &rest);
    EXPECT_TRUE(sleeper->ended());
    EXPECT_GT(its.size(), 0u);
    for (size_t i = 0; i < its.size(); ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "BegRun %3d ", static_cast<int>(i));
        ASSERT_EQ(its[i], head + name) << i;
    }
    // A message numbered below 1000 takes 11 + 200 characters plus the NUL, 212 bytes, so what
    // remains after the whole messages must be less than one more.
    EXPECT_LT(rest.size(), name.size() + 12);
}

TEST_F(IntiLink, WarningsFromWorkerThreadsNeverSplitAMessageOrAWarning) {
    const int kThreads = 4, kEach = 200, kMain = 500;
    // Each listing warning makes two messages, itself and its EndWar: 4 * 200 * 2 + 500 = 2100.
    const size_t total = kThreads * kEach * 2 + kMain;
    std::vector<std::string> got;
    std::thread reader([&] { got = m_first.read(total); });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                listPutWarn(-2, true, "w" + std::to_string(t) + "-" + std::to_string(i));
        });
    // These sends compete with the workers, so a BegInt could land between a warning and its
    // EndWar if the pair were not sent as a unit.
    for (int i = 0; i < kMain; ++i) intiSendBegOfIntegration();
    for (auto& w : workers) w.join();
    reader.join();

    ASSERT_EQ(got.size(), total);
    int begs = 0;
    std::vector<int> next(kThreads, 0);
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == "BegInt") {
            ++begs;
            continue;
        }
        ASSERT_EQ(got[i].rfind("WARN2 w", 0), 0u) << got[i];
        // Guards the look at the following element when a warning is the last message received.
        ASSERT_LT(i + 1, got.size());
        EXPECT_EQ(got[i + 1], "EndWar") << "after " << got[i];
        // "WARN2 w" is seven characters long, so index 7 holds the thread digit; this works for at
        // most ten threads.
        const int t = got[i][7] - '0';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // Threads may interleave freely, but each one's warnings must arrive in the order it sent
        // them, so every thread has its own counter.
        EXPECT_EQ(got[i], "WARN2 w" + std::to_string(t) + "-" + std::to_string(next[t]++));
        // Steps over the EndWar already checked.
        ++i;
    }
    EXPECT_EQ(begs, kMain);
}

// Debug output is routed to the listing layer, which forwards warnings to the link. A send writes
// debug lines itself, so without a guard each send would cause further sends.
TEST_F(IntiLink, DebugLinesOfTheLinkItselfAreNotSentBackIntoIt) {
    testing::internal::CaptureStdout();
    xrayc::dbgGetLevel();
    const xrayc::PFDBGOUT old = xrayc::dbgSetOut(listPutWarnD, true);
    xrayc::dbgSetLevel(8);
    auto second = join();  // accepting at this level writes debug lines too
    intiSendBegOfIntegration();
    xrayc::dbgSetLevel(0);
    xrayc::dbgSetOut(old, false);
    const std::string screen = testing::internal::GetCapturedStdout();
    // Proves that the write did produce debug lines, without which the silence on the link would
    // show nothing.
    EXPECT_NE(screen.find("Write on XCIpc#"), std::string::npos);
    // one message each, and no second one within half a second
    EXPECT_EQ(m_first.read(1), std::vector<std::string>{"BegInt"});
    EXPECT_EQ(second->read(1), std::vector<std::string>{"BegInt"});
    EXPECT_TRUE(m_first.read(1, 0.5).empty());
    EXPECT_TRUE(second->read(1, 0.5).empty());
}

// A local IPv4 address other than loopback, or empty when the machine has none.
std::string otherInterface() {
    ifaddrs* list = nullptr;
    std::string found;
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
        // getifaddrs reports interfaces without an address with a null pointer, which must be
        // tested before the family is read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const in_addr ip = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
        if ((ntohl(ip.s_addr) >> 24) == 127) continue;
        char buf[INET_ADDRSTRLEN];
        found = ::inet_ntop(AF_INET, &ip, buf, sizeof buf);
    }
    ::freeifaddrs(list);
    return found;
}

// Runs without the fixture, because the address has to be set in the environment before the link
// starts. The same client fails against the default start and succeeds once the address is "*".
TEST(IntiLinkAddress, LoopbackByDefaultAndAnotherInterfaceOnlyWhenAsked) {
    const std::string other = otherInterface();
    if (other.empty()) GTEST_SKIP() << "no interface besides loopback";
    intiTerm();
    ::unsetenv("ZENT$LINK_ADDRESS");
    ::unsetenv("ZENT_LINK_ADDRESS");
    int port = freePort();
    intiInit(port, false);
    LinkClient remote;
    EXPECT_FALSE(remote.connectTo(port, other.c_str(), 0.0));
    intiTerm();

    ::setenv("ZENT_LINK_ADDRESS", "*", 1);
    port = freePort();
    intiInit(port, false);
    EXPECT_TRUE(remote.connectTo(port, other.c_str()));
    intiTerm();
    ::unsetenv("ZENT_LINK_ADDRESS");
}

TEST(IntiLinkAddress, AnAddressThatIsNoIPv4AddressStopsTheStart) {
    intiTerm();
    ::setenv("ZENT$LINK_ADDRESS", "every.where", 1);
    try {
        intiInit(freePort(), false);
        ADD_FAILURE() << "started on a bad address";
    } catch (const xrayc::XCErr& e) {
        // The code packs two numbers, 2006 in the upper bits and 5 in the lower 16, giving
        // 131465221. The text must also quote the rejected address.
        EXPECT_EQ(e.get(), (2006 << 16) | 5);
        EXPECT_EQ(e.getFacility(), "IPCS");
        EXPECT_NE(std::string(e.what()).find("every.where"), std::string::npos);
    }
    ::unsetenv("ZENT$LINK_ADDRESS");
}

TEST(IntiLinkOff, WithoutAPortNothingStartsAndSendersStaySilent) {
    // in a freshly started process, so that no earlier test has started the link
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            intiTerm();  // without intiInit: nothing to close
            intiInit(-1, false);
            intiSendProgram();
            intiSendWarning(1, "x");
            intiUpdateConnections();
            intiTerm();
            std::exit(intiGetPortNumber() == -1 && intiGetNumConnections() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
