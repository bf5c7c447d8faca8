/*
 * Drives the senders of the link over a real socket and compares the text that arrives, message by
 * message, with expected strings. The fixture starts the link on a free port with one client
 * counted. A test then calls one or more senders, and received() adds a closing marker and reads
 * back what came before it. Field widths, rounding and message order are thus pinned as the client
 * sees them. Run number, frame number, the link and its count of clients are process-wide, so they
 * are reset around each fixture test. The parameter selects brief mode, in which reflections are
 * held back.
 */
#include "link/inti_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/inti_lib.h"
#include "tests/xrayc/ipc_test_util.h"

namespace {

using ipctest::freePort;
using LinkClient = ipctest::NulClient;

// A fresh link on a fresh port with one client taken in at start; GetParam() is brief mode.
class IntiData : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        m_port = freePort();
        // Closes a link an earlier test may have left open, so that the count read next belongs to
        // no earlier client and the start below begins from a closed state.
        intiTerm();
        const int before = intiGetNumConnections();  // 0: every start counts afresh
        // The client connects from a thread of its own because intiInit waits a while for a first
        // client; connecting after it on the same thread would let that wait run out each time.
        // The join comes before m_client is used again, so the two threads do not share it.
        std::thread t([this] { ASSERT_TRUE(m_client.connectTo(m_port)); });
        intiInit(m_port, GetParam());
        t.join();
        // on a busy machine the client may come only after the link's wait for a first one
        // ran out; it is then taken in by the next update
        ASSERT_TRUE(testutil::pollUntil([&] {
            // The update runs only while the count has not moved, so a client already taken in
            // during intiInit needs no further call. Polling ends at exactly one more than before;
            // a second unexpected client would make the setup fail.
            if (intiGetNumConnections() == before) intiUpdateConnections();
            return intiGetNumConnections() == before + 1;
        })) << intiGetNumConnections() - before;
        // -9999 stands for "not set". Histogram headers and least-squares messages then show 0 for
        // run and frame, whereas the twin-law messages send -9999 as it is, so the expected
        // strings of both kinds depend on this reset.
        intiSetRun(-9999);
        intiSetFrame(-9999);
    }
    // Run and frame outlive the link, so they are put back here as well; otherwise the numbers a
    // test chose would show up in the headers of whatever runs next in the process.
    void TearDown() override {
        intiSetRun(-9999);
        intiSetFrame(-9999);
        intiTerm();
    }

    // Everything sent since the last call: a marker ends the series on the wire.
    std::vector<std::string> received() { return receivedBy(m_client); }
    // Reads one message at a time until the "EndAll" marker, which is dropped from the result. An
    // empty read ends the loop too, so a lost connection gives a short list and a failed
    // comparison instead of an endless loop. Because the marker follows the senders' output on the
    // same connection, an empty result shows that nothing was sent, without relying on a pause.
    static std::vector<std::string> receivedBy(LinkClient& c) {
        intiSendEndAll();
        std::vector<std::string> out;
        for (;;) {
            const std::vector<std::string> one = c.read(1);
            if (one.empty() || one[0] == "EndAll") break;
            out.push_back(one[0]);
        }
        return out;
    }

    int m_port = -1;
    LinkClient m_client;
};

// Two empty subclasses give two suites, so each can be instantiated with its own parameter value:
// tests written for IntiDataLink run with brief mode off, those for IntiDataBrief with it on, and
// none runs in both.
class IntiDataLink : public IntiData {};
class IntiDataBrief : public IntiData {};
INSTANTIATE_TEST_SUITE_P(Normal, IntiDataLink, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Brief, IntiDataBrief, ::testing::Values(true));

// ---- Histograms -------------------------------------------------------------------------

TEST_P(IntiDataLink, CoverageTableSendsItsRowsInTheirNumberFormats) {
    // Columns 0 and 1 of a row become the HisX pair, and column k + 1 becomes curve k. Curves 1, 2
    // and 6 go out as integers with form flag 0, halves rounded away from zero: 2.5 gives 3, -2.5
    // gives -3 and -0.5 gives -1. The other curves carry flag 1 and seven significant digits, so
    // 1/3 arrives as 0.3333333.
    const double rows[2 * 12] = {1.5,       2.25, 2.5, -2.5, 0.1,  0.2, 0.3, 2.25,
                                 0.4,       0.5,  0.6, 0.7,  2.25, 3.0, 7,   8,
                                 1.0 / 3.0, 1,    2,   -0.5, 3,    4,   5,   6};
    intiSendCoverage("Coverage all", rows, 2, 12, 1, 2, 3, 0);
    const std::vector<std::string> want = {
        "BegHis   0     0 COVER     2    12 ~Coverage all",
        "HisSmp   0     0     1     2     3     0",
        "HisX       0     0     1 1.5 2.25",
        "HisY       0     1     0 3",
        "HisY       0     2     0 -3",
        "HisY       0     3     1 0.1",
        "HisY       0     4     1 0.2",
        "HisY       0     5     1 0.3",
        "HisY       0     6     0 2",
        "HisY       0     7     1 0.4",
        "HisY       0     8     1 0.5",
        "HisY       0     9     1 0.6",
        "HisY       0    10     1 0.7",
        "HisX       1     0     1 2.25 3",
        "HisY       1     1     0 7",
        "HisY       1     2     0 8",
        "HisY       1     3     1 0.3333333",
        "HisY       1     4     1 1",
        "HisY       1     5     1 2",
        "HisY       1     6     0 -1",
        "HisY       1     7     1 3",
        "HisY       1     8     1 4",
        "HisY       1     9     1 5",
        "HisY       1    10     1 6",
        "EndHis",
    };
    EXPECT_EQ(received(), want);
}

TEST_P(IntiDataLink, StatisticsTableReadsTwentyTwoValuesAtTheGivenStride) {
    // stride 24: the two extra values of each row are never sent
    std::vector<double> t(2 * 24, 0.0);
    // Each of the first 22 columns holds its own index, so a value read from the wrong column is
    // visible. Column k + 1 is curve k: column 21 arrives as curve 20 with the value 21. The few
    // cells overwritten below test rounding and digits.
    for (int c = 0; c < 22; ++c) t[c] = c;
    t[2] = 4.5;
    t[6] = 0.1;
    t[7] = 1.0 / 3.0;
    // The two surplus columns get a value that occurs nowhere else in the table, which lets the
    // last loop of the test search every message for it.
    t[22] = t[23] = 999.0;
    t[24] = -1.25;
    t[25] = 7.5;
    t[24 + 5] = -0.5;
    intiSetRun(2);
    intiSetFrame(37);
    intiSendStatHisto("Statistics vs. resolution", "Rmerge", t.data(), 2, 24, 1, 0, 0, 1);
    const std::vector<std::string> got = received();
    // Three messages frame the table (header, sample line, end), and each row adds one HisX and 20
    // HisY, 21 in all. Curve k of row 0 is therefore got[2 + k], and row 1 starts at got[23].
    ASSERT_EQ(got.size(), 3u + 2u * 21u);
    EXPECT_EQ(got[0], "BegHis   2    37 Rmerg     2    24 ~Statistics vs. resolution");
    EXPECT_EQ(got[1], "HisSmp   2    37     1     0     0     1");
    EXPECT_EQ(got[2], "HisX       0     0     1 0 1");
    EXPECT_EQ(got[3], "HisY       0     1     0 5");  // 4.5 rounded away from zero
    EXPECT_EQ(got[6], "HisY       0     4     0 5");
    EXPECT_EQ(got[7], "HisY       0     5     1 0.1");
    // This table keeps 14 significant digits where the coverage table keeps seven, so the same 1/3
    // looks different in the two.
    EXPECT_EQ(got[8], "HisY       0     6     1 0.33333333333333");
    EXPECT_EQ(got[22], "HisY       0    20     1 21");
    EXPECT_EQ(got[23], "HisX       1     0     1 -1.25 7.5");
    EXPECT_EQ(got[27],
              "HisY       1     4     0 -1");  // -0.5 rounded away from zero
    EXPECT_EQ(got.back(), "EndHis");
    for (const auto& m : got) EXPECT_EQ(m.find("999"), std::string::npos) << m;
}

TEST_P(IntiDataLink, HistogramIdentifiersAreCutAndPadded) {
    struct Case {
        const char* label;
        const char* id;
    };
    // A statistics label becomes exactly five characters: longer ones are cut, blanks turn into
    // "_" and short ones are filled with "_" on the right. An empty label gives five underscores,
    // so the identifier still takes up its column in the header.
    const Case kStat[] = {{"I/s", "I/s__"}, {"Rmerge", "Rmerg"}, {"a b", "a_b__"}, {"", "_____"}};
    const double row[22] = {};
    for (const auto& c : kStat) {
        intiSendStatHisto("t", c.label, row, 0, 22, 0, 0, 0, 0);
        const std::vector<std::string> got = received();
        ASSERT_EQ(got.size(), 3u) << c.label;  // no rows: header, sample line, end
        EXPECT_EQ(got[0], std::string("BegHis   0     0 ") + c.id + "     0    22 ~t") << c.label;
        EXPECT_EQ(got[2], "EndHis");
    }
    // the plain header: "~" becomes "_", a short identifier is right-aligned
    intiSendBegOfHis(1, 2, "a~b~cdef", 3, 4, "x ~ y");
    // The plain header does not fill with underscores but puts "I/s" at the right of the five
    // columns. The 300-character title shows the length limit: the fixed part takes 36 characters,
    // so 219 of the title remain in a message of 255.
    intiSendBegOfHis(1, 2, "I/s", 3, 4, std::string(300, 'T'));
    const std::vector<std::string> got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "BegHis   1     2 a_b_c     3     4 ~x ~ y");
    EXPECT_EQ(got[1].substr(0, 36), "BegHis   1     2   I/s     3     4 ~");
    EXPECT_EQ(got[1].size(), 255u);
}

// The argument type picks the form: integers carry flag 0, float and double carry flag 1 with
// seven and 14 significant digits. The digits matter for 0.1f, which would show its float error at
// 14 digits but reads 0.1 at seven.
TEST_P(IntiDataLink, HistogramPiecesHaveThreeNumberForms) {
    intiSendHisX(3, 1, 2);
    intiSendHisX(3, 0.1f, 1.0f / 3.0f);
    intiSendHisX(3, 0.1, 1.0 / 3.0);
    intiSendHisY(4, 12, -7);
    intiSendHisY(4, 12, 0.1f);
    intiSendHisY(4, 12, 0.1);
    intiSendEndOfHis();
    const std::vector<std::string> want = {
        "HisX       3     0     0 1 2",
        "HisX       3     0     1 0.1 0.3333333",
        "HisX       3     0     1 0.1 0.33333333333333",
        "HisY       4    12     0 -7",
        "HisY       4    12     1 0.1",
        "HisY       4    12     1 0.1",
        "EndHis",
    };
    EXPECT_EQ(received(), want);
}

TEST_P(IntiDataLink, ATableNarrowerThanItsRowsSendsNothing) {
    // read as 12 or 22 values a row, a narrower table would be read past its end
    const std::vector<double> t(2 * 21, 1.0);
    struct Case {
        const double* histo;
        int nCols;
        bool stat;
    };
    // The widths 11 and 21 are each one short of the 12 and 22 values the senders read per row.
    // The null tables come with a sufficient width, so there it is the pointer alone that must
    // stop the sender.
    const Case kCases[] = {
        {t.data(), 11, false}, {t.data(), 21, true}, {nullptr, 12, false}, {nullptr, 22, true}};
    for (const auto& c : kCases) {
        if (c.stat)
            intiSendStatHisto("s", "I/s", c.histo, 2, c.nCols, 0, 0, 0, 0);
        else
            intiSendCoverage("c", c.histo, 2, c.nCols, 0, 0, 0, 0);
        EXPECT_TRUE(received().empty()) << c.nCols;
    }
    // The counter-check: a width of exactly 12 is accepted. One row gives header, sample line and
    // end, plus one HisX and ten HisY.
    intiSendCoverage("c", t.data(), 1, 12, 0, 0, 0, 0);  // 12 values fit in the 42 given
    EXPECT_EQ(received().size(), 3u + 11u);
}

// ---- Per-frame data ---------------------------------------------------------------------

// Quantity q of row r is q + 100 r, with #Ref (quantity 0) given separately.
xrayc::XCMatrix<float> perFrameTable(int rows, float nref) {
    // The first index is the quantity, the second the row. The fraction 0.25 is exact in a float,
    // so the expected text has no rounding noise, and the step of 100 per row exposes a value
    // taken from the wrong row.
    xrayc::XCMatrix<float> m(18, rows, 0, 0);
    for (int r = 0; r < rows; ++r) {
        for (int q = 0; q < 18; ++q) m(q, r) = static_cast<float>(q + 100 * r) + 0.25f;
        m(0, r) = nref + static_cast<float>(r);
    }
    return m;
}

TEST_P(IntiDataLink, OneComponentSendsOneRowOfSeventeenMessages) {
    // Of the 18 quantities, 8 and 13 are not sent, and quantity 17 comes out early as Beam; with
    // the Comp line that makes 17 messages. The #Ref value 4.9995 is sent as 5, so a count that
    // float arithmetic left just below an integer is not cut down by one.
    intiSendPerFrameData(1, 1, 12, perFrameTable(1, 4.9995f));
    const std::vector<std::string> want = {
        "Comp     1    12    1   1", "Beam     1    12   17.250", "#Ref     1    12        5",
        "ErrX     1    12    1.250", "ErrY     1    12    2.250", "ErrZ     1    12    3.250",
        "RmsX     1    12    4.250", "RmsY     1    12    5.250", "RmsZ     1    12    6.250",
        "Inorm    1    12 7.25",     "#Sig     1    12 9.25",     "<Cor>    1    12 10.25",
        "%<2s     1    12 11.25",    "%Ful     1    12 12.25",    "XSiz     1    12   14.250",
        "YSiz     1    12   15.250", "ZSiz     1    12   16.250",
    };
    EXPECT_EQ(received(), want);
    EXPECT_EQ(intiGetNumConnections(), 1);
}

TEST_P(IntiDataLink, SeveralComponentsSendTheOverallRowFirst) {
    // With two components the table has three rows, row 0 being the overall one, sent as component
    // 0. The #Ref value 2.998 goes out as 2, unlike 4.9995 above, which goes out as 5: this is
    // neither plain truncation nor rounding to nearest, but a cut that forgives a very small
    // shortfall.
    intiSendPerFrameData(2, 3, 7, perFrameTable(3, 2.998f));
    const std::vector<std::string> got = received();
    ASSERT_EQ(got.size(), 3u * 17u);
    const char* const kZSiz[3] = {"   16.250", "  116.250", "  216.250"};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(got[17 * r], "Comp     3     7    " + std::to_string(r) + "   2");
        EXPECT_EQ(got[17 * r + 2], "#Ref     3     7        " + std::to_string(2 + r));
        EXPECT_EQ(got[17 * r + 16], std::string("ZSiz     3     7") + kZSiz[r]);
    }
}

TEST_P(IntiDataLink, PerFrameDataStoresTheClientsItReached) {
    m_client.close();
    // the lost client is noticed at the first write that fails
    int frame = 0;
    // Sending is repeated because writes to a socket whose peer has closed can still succeed for a
    // moment, the data only going to the local buffer. The frame number rises with each attempt,
    // and the loop ends when a block has reached nobody and the count is 0.
    ASSERT_TRUE(testutil::pollUntil([&] {
        intiSendPerFrameData(1, 1, frame++, perFrameTable(1, 1.0f));
        return intiGetNumConnections() == 0;
    }));
    // A connection made now is not counted until intiUpdateConnections takes it in. The sample map
    // sent in between must therefore not reach this client, and the final read finds nothing but
    // the EndHis sent after the update.
    LinkClient late;
    ASSERT_TRUE(late.connectTo(m_port));
    intiSendSampleMap(SampCompound());  // silent: nobody counted yet
    intiUpdateConnections();
    ASSERT_EQ(intiGetNumConnections(), 1);
    intiSendEndOfHis();
    EXPECT_EQ(receivedBy(late), std::vector<std::string>{"EndHis"});
}

TEST_P(IntiDataLink, OnlyThePerFrameBlockLowersTheCountOfClients) {
    auto second = std::make_unique<LinkClient>();
    ASSERT_TRUE(second->connectTo(m_port));
    intiUpdateConnections();
    const int counted = intiGetNumConnections();
    // Destroying the client closes its end while the fixture's client stays connected, so from
    // here on one slot fails and the other works.
    second.reset();
    // the failed writes of other senders free the slot but leave the count
    ASSERT_TRUE(testutil::pollUntil([] {
        intiSendBegOfIntegration();
        // The fixture's client came first and holds slot 0, so slot 1 is the one just lost. The
        // polling covers writes that still succeed right after the close.
        return !intiServer().getConnection(1)->isOpen();
    }));
    EXPECT_EQ(intiGetNumConnections(), counted);
    intiSendPerFrameData(1, 1, 1, perFrameTable(1, 1.0f));
    EXPECT_EQ(intiGetNumConnections(), 1);  // the clients that block reached
    const std::vector<std::string> got = received();
    ASSERT_GE(got.size(), 17u);
    // The polling above sent an unknown number of start messages to the surviving client, so the
    // per-frame block is located from the end: its 17 messages are the last ones, beginning with
    // Comp.
    EXPECT_EQ(got[got.size() - 17], "Comp     1     1    1   1");
}

TEST_P(IntiDataLink, AMatrixTooSmallForItsRowsSendsNothing) {
    intiSendPerFrameData(2, 1, 1, perFrameTable(2, 1.0f));  // needs three rows
    // This matrix has the one row needed but 17 quantities instead of 18; reading Beam, quantity
    // 17, would go past its end. The call before it fails on the other dimension.
    intiSendPerFrameData(1, 1, 1, xrayc::XCMatrix<float>(17, 1, 0, 0));
    EXPECT_TRUE(received().empty());
}

// ---- Per-reflection data ----------------------------------------------------------------

// File component 1 in sample 1 (no satellites), 2 in sample 2 (one satellite index), 3 in
// sample 3 (three).
SampCompound threeSamples() {
    // Map entry i holds the sample of file component i + 1, with a sign. The third entry is
    // negative on purpose: lookups go by its magnitude, so component 3 still finds sample 3, while
    // the sample-map message sends the -3 with its sign.
    SampCompound s;
    s.m_iMap(0) = 1;
    s.m_iMap(1) = 2;
    s.m_iMap(2) = -3;
    s.nSamples(3);
    s.m_Sample[1].m_nSatIndices = 1;
    s.m_Sample[2].m_nSatIndices = 3;
    return s;
}

struct Spot {
    RfReflection rf[12];
    // A component number of -999 marks an unused record, so every entry starts with it and a
    // test's spot consists of the records it adds. The -998 used in a later test is an ordinary,
    // if odd, component number.
    Spot() {
        for (auto& r : rf) r.iComponentNum = -999;
    }
    // Fills record i with values whose printed form is known. Positions are sent as prediction and
    // then observed minus predicted: 101.0 - 100.25 = 0.75, 199.75 - 200.5 = -0.75 and 10.5 - 10.0
    // = 0.5. The frame limits are rounded to the nearest integer, 8.5 to 9 and 12.4 to 12. Records
    // have to be added from index 0 upwards without gaps, as the tests do.
    RfReflection& add(int i, int comp, int h) {
        RfReflection& r = rf[i];
        r.iComponentNum = comp;
        r.iHKLs = HKLs(h, -2, 3, 1, 2, 3);
        r.xyPredRaw.m_x = 100.25f;
        r.xyPredRaw.m_y = 200.5f;
        r.xyObsRaw.m_x = 101.0f;
        r.xyObsRaw.m_y = 199.75f;
        r.xyzPred[2] = 10.0f;
        r.xyzObs[2] = 10.5f;
        r.fCorrel = 0.95f;
        r.fI = 1234.5f;
        r.fSigma = 12.25f;
        r.fMinFrame = 8.5f;
        r.fMaxFrame = 12.4f;
        return r;
    }
};

TEST_P(IntiDataLink, ASpotIsSentLastComponentFirst) {
    Spot s;
    // The two records differ in component, h and status, so the expected list shows both that
    // record 1 leaves before record 0 and that each line carries its own status code.
    s.add(0, -1, 1).status.set(2);
    s.add(1, 1, 5);
    intiSendPerReflData(threeSamples(), 1, 12, s.rf);
    const std::vector<std::string> want = {
        "Refl     1    12    5   -2    3   1  100.25  200.50   10.00   0.75  "
        "-0.75   0.50 0000"
        "  0.950 1234.5 12.25 9 12",
        "Refl     1    12    1   -2    3  -1  100.25  200.50   10.00   0.75  "
        "-0.75   0.50 0002"
        "  0.950 1234.5 12.25 9 12",
    };
    EXPECT_EQ(received(), want);
}

TEST_P(IntiDataLink, TheFirstRecordsFlagsDecideWhetherASpotIsSent) {
    struct Case {
        int flag;
        const char* code;  // empty: nothing sent
    };
    // Flags 0, 1, 3, 5, 7 and 12 on record 0 hold the whole spot back. The others let it through:
    // 2, 13, 14 and 16 each show a code of their own, whereas 15 and 17 are sent as 0000 and
    // cannot be told from an unflagged record by the client.
    const Case kCases[] = {{0, ""},      {1, ""},      {2, "0002"},  {3, ""},
                           {5, ""},      {7, ""},      {12, ""},     {13, "0020"},
                           {14, "0008"}, {15, "0000"}, {16, "0010"}, {17, "0000"}};
    for (const auto& c : kCases) {
        Spot s;
        s.add(0, 1, 1).status.set(c.flag);
        intiSendPerReflData(threeSamples(), 1, 1, s.rf);
        const std::vector<std::string> got = received();
        if (*c.code == '\0') {
            EXPECT_TRUE(got.empty()) << c.flag;
        } else {
            ASSERT_EQ(got.size(), 1u) << c.flag;
            // Column 80 is where the status code and its leading blank start in a "Refl" line. The
            // offset does not hold for "Rflm" lines, which carry three more indices and a wider
            // component field.
            EXPECT_EQ(got[0].substr(80, 5), std::string(" ") + c.code) << c.flag;
        }
    }
    // a bad flag on a later record does not stop the spot; the record shows its own code
    Spot s;
    s.add(0, -1, 1);
    s.add(1, 1, 1).status.set(5);
    intiSendPerReflData(threeSamples(), 1, 1, s.rf);
    const std::vector<std::string> got = received();
    ASSERT_EQ(got.size(), 2u);
    // The first message is record 1, because the last record is sent first; its flag 5 appears as
    // 0800. The same flag on record 0 would have kept both records from being sent.
    EXPECT_EQ(got[0].substr(80, 5), " 0800");
}

TEST_P(IntiDataLink, AnUnwantedSpotIsNotSent) {
    Spot s;
    // The mark sits on the first record while the second is left unmarked, and still neither is
    // sent: the decision covers the spot as a whole.
    s.add(0, -1, 1).bUnwanted = true;
    s.add(1, 1, 1);
    intiSendPerReflData(threeSamples(), 1, 1, s.rf);
    EXPECT_TRUE(received().empty());
}

TEST_P(IntiDataLink, ModulatedSamplesSendTheSatelliteIndices) {
    struct Case {
        int comp;
        const char* indices;  // h k l m n p as sent
    };
    // Having satellite indices turns the message from "Refl" into "Rflm", with m, n and p after h,
    // k and l. Indices the sample does not use are sent as 999, so one index gives 1 999 999
    // although the record holds 1, 2, 3. Component -3 is looked up by its magnitude but printed
    // with its sign.
    const Case kCases[] = {
        {2, "    7   -2    3    1  999  999"},   // one satellite index
        {-3, "    7   -2    3    1    2    3"},  // three
    };
    for (const auto& c : kCases) {
        Spot s;
        s.add(0, c.comp, 7);
        intiSendPerReflData(threeSamples(), 2, 40, s.rf);
        const std::vector<std::string> got = received();
        ASSERT_EQ(got.size(), 1u) << c.comp;
        char comp[8];
        std::snprintf(comp, sizeof comp, "%4d", c.comp);
        EXPECT_EQ(got[0], std::string("Rflm     2    40") + c.indices + comp +
                              "  100.25  200.50   10.00   0.75  -0.75   0.50 0000  0.950 1234.5 "
                              "12.25 9 12")
            << c.comp;
    }
}

TEST_P(IntiDataLink, AComponentOutsideTheMapBelongsToTheFirstSample) {
    SampCompound samp = threeSamples();
    // Only sample 1 of this setup has two satellite indices, so the ending "2  999" proves which
    // sample was used. A missing or zero map entry must lead to sample 1 and not to an index
    // outside the map.
    samp.m_Sample[0].m_nSatIndices = 2;     // sample 1 is the modulated one here
    for (int comp : {4, 9, -999 + 1, 0}) {  // map entry 0, beyond 8, far out, zero
        Spot s;
        s.add(0, comp, 1);
        intiSendPerReflData(samp, 1, 1, s.rf);
        const std::vector<std::string> got = received();
        ASSERT_EQ(got.size(), 1u) << comp;
        EXPECT_EQ(got[0].substr(0, 46), "Rflm     1     1    1   -2    3    1    2  999") << comp;
    }
}

TEST_P(IntiDataBrief, BriefModeSendsNoReflectionsButEverythingElse) {
    Spot s;
    s.add(0, 1, 1);
    intiSendPerReflData(threeSamples(), 1, 1, s.rf);
    intiSendPerFrameData(1, 1, 1, perFrameTable(1, 1.0f));
    intiSendSampleMap(threeSamples());
    const std::vector<std::string> got = received();
    // 17 per-frame messages and one sample map. Since the reflection was offered first, it would
    // stand at got[0] had it been sent.
    ASSERT_EQ(got.size(), 18u);
    EXPECT_EQ(got[0].substr(0, 6), "Comp  ");
    EXPECT_EQ(got[17].substr(0, 6), "SMap  ");
}

// ---- Profiles, sample map and twin laws -------------------------------------------------

TEST_P(IntiDataLink, AProfileIsScaledSoItsLargestMagnitudeIs1000) {
    // The largest magnitude is 2, so the factor is 500: 0.5 becomes 250, 0.125 becomes 62.5 and
    // then 63, and -2 becomes -1000. The sign is kept, and the maximum is taken over magnitudes.
    // Each Prof line holds the values along the third index for one pair of the first two. Numbers
    // take five columns, so -1000 leaves no blank before it and a reader must split by width.
    xrayc::XCCube<float> p(2, 2, 3, 0, 0, 0);
    for (int k = 0; k < 12; ++k) p(k) = 0.0f;
    p(0, 0, 0) = 0.5f;
    p(1, 1, 2) = -2.0f;
    p(1, 0, 1) = 0.125f;  // 62.5 after scaling: halves go away from zero
    p(0, 1, 0) = -0.125f;
    intiSendProfile(4, -1, 1, p, 17, 0.5);
    const std::vector<std::string> want = {
        "ProfSz 1 2 2 3 4 17 0.5",        "Prof00   0    0  250    0    0",
        "Prof00   0    1  -63    0    0", "Prof00   1    0    0   63    0",
        "Prof00   1    1    0    0-1000",
    };
    EXPECT_EQ(received(), want);
}

TEST_P(IntiDataLink, ProfileSizesRegionsAndWeights) {
    // A profile of zeros has no largest magnitude to divide by and must arrive as zeros. The two
    // digits after Prof are the region argument plus one: -1 gives 00, 3 gives 04 and 8 gives 09.
    // The weight is printed with six significant digits.
    xrayc::XCCube<float> zero(2, 1, 2, 0, 0, 0);
    zero = 0.0f;
    intiSendProfile(1, 3, 9, zero, 0, 1.0 / 3.0);
    std::vector<std::string> got = received();
    const std::vector<std::string> want = {
        "ProfSz 9 2 1 2 1 0 0.333333", "Prof04   0    0    0    0", "Prof04   1    0    0    0"};
    EXPECT_EQ(got, want);

    xrayc::XCCube<float> big(9, 9, 9, 0, 0, 0);
    big = 1.0f;
    intiSendProfile(2, 8, 9, big, 250, 1e7);
    got = received();
    ASSERT_EQ(got.size(), 82u);
    EXPECT_EQ(got[0], "ProfSz 9 9 9 9 2 250 1e+07");
    EXPECT_EQ(got[81], "Prof09   8    8 1000 1000 1000 1000 1000 1000 1000 1000 1000");
}

TEST_P(IntiDataLink, SampleMapAndTwinLaws) {
    intiSendSampleMap(threeSamples());
    // The entries after the second are filled with 7 to show that they are not passed on: the
    // message carries 3 and 5 and then zeros.
    const int map[8] = {3, 5, 7, 7, 7, 7, 7, 7};
    intiSendBegTwinLaws(1, 2, 2, map);
    // The nine values go out with the first label digit running fastest: law[1] is Law21 and
    // law[3] is Law12. Run and frame are no arguments here but the ones set process-wide, hence
    // -9999 in the first law and 2 and 0 in the second.
    const float law[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0.1f};
    intiSendTwinLaw(1, 2, law);
    intiSetRun(2);
    intiSetFrame(0);
    intiSendTwinLaw(1, 3, law);
    intiSendEndTwinLaws();
    const std::vector<std::string> got = received();
    const std::vector<std::string> want = {
        "SMap     1   2  -3   0   0   0   0   0",
        "BegLaw   1   2   2   3   5   0   0   0   0   0   0",
        "Law11  -9999 -9999   1   2 1",
        "Law21  -9999 -9999   1   2 2",
        "Law31  -9999 -9999   1   2 3",
        "Law12  -9999 -9999   1   2 4",
        "Law22  -9999 -9999   1   2 5",
        "Law32  -9999 -9999   1   2 6",
        "Law13  -9999 -9999   1   2 7",
        "Law23  -9999 -9999   1   2 8",
        "Law33  -9999 -9999   1   2 0.1",
    };
    ASSERT_EQ(got.size(), want.size() + 10u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 11), want);
    EXPECT_EQ(got[11], "Law11    2     0   1   3 1");
    EXPECT_EQ(got.back(), "EndLaw");
}

// ---- Least-squares results --------------------------------------------------------------

// The value labels in sending order, and a record whose fields, taken in that order, hold
// 1, 2, 3 ... (integer fields) or that plus 0.25 (float fields).
const char* const kLSLabels[114] = {
    "Ort11 ", "Ort21 ", "Ort31 ", "Ort12 ", "Ort22 ", "Ort32 ", "Ort13 ", "Ort23 ", "Ort33 ",
    "A     ", "B     ", "C     ", "Alpha ", "Beta  ", "Gamma ", "Vol   ", "EsdA  ", "EsdB  ",
    "EsdC  ", "EsdAlp", "EsdBet", "EsdGam", "EsdVol", "CsdA  ", "CsdB  ", "CsdC  ", "CsdAlp",
    "CsdBet", "CsdGam", "CsdVol", "Worst ", "Best  ", "Min2Th", "Max2Th", "CrySys", "Mask  ",
    "Euler1", "Euler2", "Euler3", "Zero1 ", "Zero2 ", "Zero3 ", "Zero4 ", "Trans1", "Trans2",
    "Trans3", "X-Cen ", "Y-Cen ", "Dist  ", "Pitch ", "Roll  ", "Yaw   ", "Starti", "Finali",
    "GOFi  ", "RLVErr", "Wave  ", "WavESD", "Cycles", "SubTyp", "RefIn ", "RefEx ", "RefUs ",
    "Free  ", "RefIni", "RefExi", "Freei ", "NQVec ", "QVec00", "QVec01", "QVec02", "QVec10",
    "QVec11", "QVec12", "QVec20", "QVec21", "QVec22", "QEsd00", "QEsd01", "QEsd02", "QEsd10",
    "QEsd11", "QEsd12", "QEsd20", "QEsd21", "QEsd22", "QEsC00", "QEsC01", "QEsC02", "QEsC10",
    "QEsC11", "QEsC12", "QEsC20", "QEsC21", "QEsC22", "NFilt ", "NX    ", "NY    ", "NZ    ",
    "AvEsdX", "AvEsdY", "AvEsdZ", "GoFX  ", "GoFY  ", "GoFZ  ", "SVDFil", "Expans", "ZWt   ",
    "WtMeth", "SVDMin", "MaxCyc", "Start ", "Final ", "GOF   "};

// Builds the record and, in step with it, the text expected for each field. Every field gets the
// next number, so a swapped, skipped or repeated field shifts a value under the wrong label. The
// fraction 0.25 is exact in a float and sets float fields apart from integer ones.
ZentaLSResults numberedResults(std::vector<std::string>* values) {
    ZentaLSResults r;
    int k = 0;
    const auto f = [&](float* v, int n) {
        for (int i = 0; i < n; ++i) {
            v[i] = static_cast<float>(++k) + 0.25f;
            values->push_back(std::to_string(k) + ".25");
        }
    };
    const auto i = [&](int* v) {
        *v = ++k;
        values->push_back(std::to_string(k));
    };
    // The order of these calls is the order of kLSLabels, and the comma operator keeps it from
    // left to right. A field added to the message needs its label and its call here at the same
    // position, or all later values move by one.
    f(r.m_ort, 9), f(r.m_cell, 6), f(&r.m_vol, 1), f(r.m_cellesd, 6), f(&r.m_volesd, 1);
    f(r.m_cellesdcor, 6), f(&r.m_volesdcor, 1), f(&r.m_worstres, 1), f(&r.m_bestres, 1);
    f(&r.m_tthmin, 1), f(&r.m_tthmax, 1), i(&r.m_crysys), i(&r.m_mask), f(r.m_euler, 3);
    f(r.m_zeros, 4), f(r.m_xtltrans, 3), f(r.m_detpar, 6), f(&r.m_compfstart, 1);
    f(&r.m_compffinal, 1), f(&r.m_compgof, 1), f(&r.m_rlvthresh, 1), f(&r.m_wave, 1);
    f(&r.m_wave_relesd, 1), i(&r.m_ilskount), i(&r.m_ilstype), i(&r.m_nlsinput);
    i(&r.m_nlsexcl), i(&r.m_ncompused), i(&r.m_nlsfree), i(&r.m_ncompinput);
    i(&r.m_ncompexcl), i(&r.m_ncompfree), i(&r.m_nqvec), f(r.m_qvec0, 3), f(r.m_qvec1, 3);
    f(r.m_qvec2, 3), f(r.m_qvec0esd, 3), f(r.m_qvec1esd, 3), f(r.m_qvec2esd, 3);
    f(r.m_qvec0esdcor, 3), f(r.m_qvec1esdcor, 3), f(r.m_qvec2esdcor, 3), i(&r.m_nlsfiltered);
    i(&r.m_nx), i(&r.m_ny), i(&r.m_nz), f(&r.m_avesd_x, 1), f(&r.m_avesd_y, 1);
    f(&r.m_avesd_z, 1), f(&r.m_gof_x, 1), f(&r.m_gof_y, 1), f(&r.m_gof_z, 1);
    f(&r.m_svdfilter, 1), f(&r.m_expansion, 1), f(&r.m_zwt, 1), i(&r.m_iweight_mode);
    i(&r.m_svdmin), i(&r.m_maxcycles), f(&r.m_fstart, 1), f(&r.m_ffinal, 1), f(&r.m_gof, 1);
    r.m_istatus = 1;
    r.m_nrefl = 250;
    // These two fields hold a number that the counter, which ends at 114, cannot produce, so the
    // last loop of the test can find them if they leak into a message.
    r.m_icomponent = 987654;  // never sent
    r.m_iglobtype = 987654;
    return r;
}

TEST_P(IntiDataLink, AnLSResultIsSentAsItsSeriesOfLabelledValues) {
    std::vector<std::string> values;
    const ZentaLSResults r = numberedResults(&values);
    ASSERT_EQ(values.size(), 114u);
    // The last entry is nonzero although there are two components. All eight entries are sent as
    // they stand, so SComp8 is 1, unlike the twin-law and simulation messages, which send zeros
    // after the component count.
    const int map[8] = {3, 5, 0, 0, 0, 0, 0, 1};
    intiSendLSData(GLOBAL_CONSTRAINED, 1, 2, map, 2, 2, 3, 12, r);
    const std::vector<std::string> got = received();
    ASSERT_EQ(got.size(), 6u + 8u + 114u);
    const std::vector<std::string> head = {
        "LSStat   3    12 1",    "LSRefl   3    12 250",  "LSComp   3    12    2   2",
        "LSType   3    12    3", "Sample   3    12    1", "NSamps   3    12    2",
        "SComp1   3    12    3", "SComp2   3    12    5", "SComp3   3    12    0",
        "SComp4   3    12    0", "SComp5   3    12    0", "SComp6   3    12    0",
        "SComp7   3    12    0", "SComp8   3    12    1",
    };
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 14), head);
    for (size_t k = 0; k < 114; ++k)
        EXPECT_EQ(got[14 + k], std::string(kLSLabels[k]) + "   3    12 " + values[k]);
    for (const auto& m : got) EXPECT_EQ(m.find("987654"), std::string::npos) << m;
}

TEST_P(IntiDataLink, LSValuesUseTwelveDigitsAndTheTagsWhenUntied) {
    ZentaLSResults r;
    r.m_ort[0] = 0.1f;
    r.m_cell[0] = 2.5f;
    r.m_crysys = 7;
    r.m_nhicor = 2;
    r.m_shicor[0] = "X-Cen_1:Dist_1";
    r.m_fhicor[0] = 0.95f;
    r.m_shicor[1] = "A_1:B_1";
    r.m_fhicor[1] = -0.5f;
    // With run and frame both passed as -9999 the numbers set process-wide are used, and as those
    // are unset too, the messages show 0. The null map still gives eight SComp lines, which the
    // count of messages relies on.
    intiSendLSData(DURING_INTEGRATION, 1, 1, nullptr, 1, 1, -9999, -9999, r);
    std::vector<std::string> got = received();
    ASSERT_EQ(got.size(), 6u + 8u + 2u + 114u);
    EXPECT_EQ(got[0], "LSStat   0     0 0");
    // The correlation lines come between the SComp lines and the values, one for each of m_nhicor,
    // numbered from 1 with the total beside it. Twelve digits are enough to show the float error
    // of 0.95f.
    EXPECT_EQ(got[14], "LSHCor   0     0    1    2 0.949999988079 X-Cen_1:Dist_1");
    EXPECT_EQ(got[15], "LSHCor   0     0    2    2 -0.5 A_1:B_1");
    EXPECT_EQ(got[16], "Ort11    0     0 0.10000000149");
    EXPECT_EQ(got[25], "A        0     0 2.5");
    EXPECT_EQ(got[16 + 34], "CrySys   0     0 7");

    intiSetRun(2);
    intiSetFrame(37);
    // Run and frame are resolved separately: the run is -9999 and falls back to the 2 set above,
    // while the given frame 5 wins over the 37.
    intiSendLSData(LOCAL_AVERAGE, 1, 1, nullptr, 1, 1, -9999, 5, r);
    got = received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "LSStat   2     5 0");
    EXPECT_EQ(got[3], "LSType   2     5    1");
}

// ---- Monte-Carlo results ----------------------------------------------------------------

TEST_P(IntiDataLink, SimulationProgressMessages) {
    ZentaLSSingleSimulation s;
    s.m_iverb = 2;
    s.m_ilstype = 1;
    intiSendBegSimProgress();
    // The message does not keep the argument order: 1 and 2 come first, then m_iverb and m_ilstype
    // from the record, then 3 and 32.
    intiSendSimProgress(3, 32, 1, 2, s);
    intiSendEndSimProgress();
    const std::vector<std::string> want = {"BegSPr", "SimPrg 1 2 2 1 3 32", "EndSPr"};
    EXPECT_EQ(received(), want);
}

// Two simulations of two components; every figure tells its record and component apart.
ZentaLSSimResults twoSimulations(int ilstype) {
    // An object for two simulations holds three records: sim(0) and sim(1) are the simulations,
    // and sim(2) is the reference record that overall() returns. The loop fills all three with
    // figures that depend on the record, so the reference cell length of component 1 is 10 + 0.5 *
    // 2 = 11.
    ZentaLSSimResults r(2);
    for (int s = 0; s < 3; ++s) {
        ZentaLSSingleSimulation& sim = r.sim(s);
        sim.m_ilstype = ilstype;
        sim.m_ilskount = 10 + s;
        sim.m_gof = 1.5f + static_cast<float>(s);
        sim.m_rms_zmod_d = 0.125f * static_cast<float>(s + 1);
        sim.m_rms_yall_p = 0.5f;
        for (int c = 0; c < 8; ++c) {
            ZentaLSCompSingleSimulation& cs = sim.m_compsim[c];
            cs.m_cell[0] = 10.0f + static_cast<float>(c) + 0.5f * static_cast<float>(s);
            cs.m_detpar[5] = -0.25f;
        }
    }
    ZentaLSSingleSimulation& ref = r.overall();
    ref.m_iseed = 7;
    ref.m_iverb = 1;
    ref.m_ireflim = 4096;
    ref.m_err_mic = 20.0f;
    ref.m_spa_deg = 0.1f;
    for (int c = 0; c < 3; ++c) {
        ZentaLSCompSingleSimulation& cs = ref.m_compsim[c];
        cs.m_ikeepN = 40;
        cs.m_ikeepM = 100;
        cs.m_nrefl_undecimated = 10000 + c;
        cs.m_nrefl_decimated = 4000 + c;
        cs.m_cellesd[2] = 0.25f;
        cs.m_volesdall = 3.0f;
    }
    return r;
}

TEST_P(IntiDataLink, NoSimulationsMeansNothingIsSent) {
    const int map[8] = {1, 2};
    // Not even the BegSim and EndSim markers go out in these cases, so a client never sees an
    // empty report. The third call asks for more simulations than there are records for.
    intiSendSimData(0, 1, 1, map, 2, twoSimulations(2));
    intiSendSimData(-1, 1, 1, map, 2, twoSimulations(2));
    intiSendSimData(3, 1, 1, map, 2, twoSimulations(2));  // results hold only two
    EXPECT_TRUE(received().empty());
}

TEST_P(IntiDataLink, SimulationRecordsWithoutEntriesForTheComponentsAreReadNoFurther) {
    const int map[8] = {1, 2};
    struct Case {
        int record;     // whose component entries are cut
        size_t left;    // to this many
        int ilstype;    // 1: one block for all components
        size_t refl;    // "SDRefl" lines sent
        size_t blocks;  // component blocks sent
    };
    // The record with the fewest component entries limits the report, be it a simulation (0 or 1)
    // or the reference (2). One entry left leaves one SDRefl line and one block, none leaves
    // neither; the parts that do not depend on components are still sent, up to EndSim.
    const Case kCases[] = {{0, 1, 2, 1, 1}, {2, 1, 2, 1, 1}, {1, 0, 2, 0, 0}, {1, 0, 1, 0, 0}};
    for (const auto& c : kCases) {
        ZentaLSSimResults r = twoSimulations(c.ilstype);
        r.sim(c.record).m_compsim.resize(c.left);
        intiSendSimData(2, 1, 1, map, 2, r);
        const std::vector<std::string> got = received();
        ASSERT_EQ(got.size(), 22u + c.refl + c.blocks * 60u + 10u + 42u + 1u) << c.record;
        EXPECT_EQ(got.back(), "EndSim");
    }
}

TEST_P(IntiDataLink, SimulationResultsOfSeparateCells) {
    const int map[8] = {3, 5, 9, 9, 9, 9, 9, 9};
    // The component count of 2 cuts the map after 3 and 5, and the nines behind them are sent as
    // zeros. Type 2 gives each component a block of its own.
    intiSendSimData(2, 1, 2, map, 2, twoSimulations(2));
    const std::vector<std::string> got = received();
    // markers, counts and map 22, two "SDRefl", two blocks of 2 x 13 + 34, 2 x 5, 3 x 14
    ASSERT_EQ(got.size(), 22u + 2u + 2u * 60u + 10u + 42u + 1u);
    const std::vector<std::string> head = {
        "BegSim",
        "SDNSim    2",
        "SDType    2",
        "SDSamp    1",
        "SDNSmp    2",
        "SDCmp1    3",
        "SDCmp2    5",
        "SDCmp3    0",
        "SDCmp4    0",
        "SDCmp5    0",
        "SDCmp6    0",
        "SDCmp7    0",
        "SDCmp8    0",
        "SDSeed    7",
        "SDVerb    1",
        "SDRlim 4096",
        "SDErrU 20",
        "SDErrP 0",
        "SDErrD 0",
        "SDSpaU 0",
        "SDSpaP 0",
        "SDSpaD 0.10000000149",
        "SDRefl    1   40  100      10000       4000",
        "SDRefl    2   40  100      10001       4001",
    };
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 24), head);
    // block of component 1: simulations 1 and 2, then the reference figures as simulation 0
    EXPECT_EQ(got[24], "SDAaxs        1        1 10");
    EXPECT_EQ(got[36], "SDYaw         1        1 -0.25");
    EXPECT_EQ(got[37], "SDAaxs        1        2 10.5");
    EXPECT_EQ(got[50], "SDLSA         1        0 11");
    EXPECT_EQ(got[59],
              "SDEsdC         1        0 0.25");  // the seven-character label
    EXPECT_EQ(got[83], "SDCVol        1        0 3");
    EXPECT_EQ(got[84], "SDAaxs        2        1 11");
    EXPECT_EQ(got[144], "SDNCyc        1 10");
    EXPECT_EQ(got[148], "SDGOF         1 1.5");
    EXPECT_EQ(got[149], "SDNCyc        2 11");
    // RMS figures: simulations 1 and 2, then the reference record numbered 0
    EXPECT_EQ(got[154], "SDXMMU        1 0");
    EXPECT_EQ(got[156], "SDZMMD        1 0.125");
    // SDZMMD is sent twice in each RMS group, as third and tenth of the 14 lines, both times from
    // the same field.
    EXPECT_EQ(got[163], "SDZMMD        1 0.125");
    EXPECT_EQ(got[167], "SDYOvP        1 0.5");
    EXPECT_EQ(got[184], "SDZMMD        0 0.375");
    EXPECT_EQ(got[195], "SDYOvP        0 0.5");
    EXPECT_EQ(got.back(), "EndSim");
}

TEST_P(IntiDataLink, OneCellForAllComponentsIsOneBlockNumberedZero) {
    const int map[8] = {1, 2, 3};
    // Type 1 merges the cell figures into a single block with component number 0, but the
    // reflection counts stay separate, so there are still three SDRefl lines before it.
    intiSendSimData(2, 1, 1, map, 3, twoSimulations(1));
    const std::vector<std::string> got = received();
    ASSERT_EQ(got.size(), 22u + 3u + 60u + 10u + 42u + 1u);
    EXPECT_EQ(got[7], "SDCmp3    3");
    EXPECT_EQ(got[24], "SDRefl    3   40  100      10002       4002");
    EXPECT_EQ(got[25], "SDAaxs        0        1 10");
    EXPECT_EQ(got[25 + 59], "SDCVol        0        0 3");
    EXPECT_EQ(got[25 + 60], "SDNCyc        1 10");
}

TEST_P(IntiDataLink, EveryFigureOfASimulationReportGoesUnderItsLabel) {
    ZentaLSSimResults r(1);
    ZentaLSCompSingleSimulation& rc = r.overall_comp(0);
    float* const ref[] = {rc.m_cell,
                          rc.m_cell + 1,
                          rc.m_cell + 2,
                          rc.m_cell + 3,
                          rc.m_cell + 4,
                          rc.m_cell + 5,
                          &rc.m_vol,
                          rc.m_cellesd,
                          rc.m_cellesd + 1,
                          rc.m_cellesd + 2,
                          rc.m_cellesd + 3,
                          rc.m_cellesd + 4,
                          rc.m_cellesd + 5,
                          &rc.m_volesd,
                          rc.m_cellesdsim,
                          rc.m_cellesdsim + 1,
                          rc.m_cellesdsim + 2,
                          rc.m_cellesdsim + 3,
                          rc.m_cellesdsim + 4,
                          rc.m_cellesdsim + 5,
                          &rc.m_volesdsim,
                          rc.m_detparesdsim,
                          rc.m_detparesdsim + 1,
                          rc.m_detparesdsim + 2,
                          rc.m_detparesdsim + 3,
                          rc.m_detparesdsim + 4,
                          rc.m_detparesdsim + 5,
                          rc.m_cellesdall,
                          rc.m_cellesdall + 1,
                          rc.m_cellesdall + 2,
                          rc.m_cellesdall + 3,
                          rc.m_cellesdall + 4,
                          rc.m_cellesdall + 5,
                          &rc.m_volesdall};
    // Each group of fields has its own range: reference figures 1.25 to 34.25, cell and detector
    // values 101 to 113, fit figures 201 to 205, RMS figures 301 to 313. A value under a wrong
    // label then also tells where it came from. The pointer order above must match kRef below.
    for (int k = 0; k < 34; ++k) *ref[k] = static_cast<float>(k + 1) + 0.25f;
    ZentaLSCompSingleSimulation& sc = r.sim_comp(0, 0);
    for (int k = 0; k < 6; ++k) {
        sc.m_cell[k] = static_cast<float>(101 + k);
        sc.m_detpar[k] = static_cast<float>(108 + k);
    }
    sc.m_vol = 107.0f;
    ZentaLSSingleSimulation& s = r.sim(0);
    s.m_ilskount = 201, s.m_nlsfiltered = 202, s.m_fstart = 203, s.m_ffinal = 204, s.m_gof = 205;
    float* const rms[] = {&s.m_rms_xmod_u, &s.m_rms_ymod_u, &s.m_rms_zmod_d, &s.m_rms_xspa_u,
                          &s.m_rms_yspa_u, &s.m_rms_xall_u, &s.m_rms_yall_u, &s.m_rms_xmod_p,
                          &s.m_rms_ymod_p, &s.m_rms_xspa_p, &s.m_rms_yspa_p, &s.m_rms_xall_p,
                          &s.m_rms_yall_p};
    for (int k = 0; k < 13; ++k) *rms[k] = static_cast<float>(301 + k);
    const int map[8] = {4};
    intiSendSimData(1, 1, 1, map, 1, r);
    const std::vector<std::string> got = received();
    ASSERT_EQ(got.size(), 22u + 1u + 13u + 34u + 5u + 2u * 14u + 1u);
    const char* const kSim[13] = {"SDAaxs", "SDBaxs", "SDCaxs", "SDAlph", "SDBeta",
                                  "SDGamm", "SDVol ", "SDXcen", "SDYcen", "SDDist",
                                  "SDPitc", "SDRoll", "SDYaw "};
    for (int k = 0; k < 13; ++k)
        EXPECT_EQ(got[23 + k],
                  std::string(kSim[k]) + "        1        1 " + std::to_string(101 + k));
    const char* const kRef[34] = {
        "SDLSA ",  "SDLSB ", "SDLSC ", "SDLSAl", "SDLSBe", "SDLSGa", "SDLSVo", "SDEsdA", "SDEsdB",
        "SDEsdC ", "SDEAlp", "SDEBet", "SDEGam", "SDEVol", "SDSimA", "SDSimB", "SDSimC", "SDSAlp",
        "SDSBet",  "SDSGam", "SDSVol", "SDSXce", "SDSYce", "SDSDis", "SDSPit", "SDSRol", "SDSYaw",
        "SDComA",  "SDComB", "SDComC", "SDCAlp", "SDCBet", "SDCGam", "SDCVol"};
    for (int k = 0; k < 34; ++k)
        EXPECT_EQ(got[36 + k],
                  std::string(kRef[k]) + "        1        0 " + std::to_string(k + 1) + ".25");
    const std::vector<std::string> fit(got.begin() + 70, got.begin() + 75);
    const std::vector<std::string> wantFit = {"SDNCyc        1 201", "SDNFil        1 202",
                                              "SDFBeg        1 203", "SDFFin        1 204",
                                              "SDGOF         1 205"};
    EXPECT_EQ(fit, wantFit);
    const char* const kRms[14] = {"SDXMMU", "SDYMMU", "SDZMMD", "SDXSpU", "SDYSpU",
                                  "SDXOvU", "SDYOvU", "SDXMMP", "SDYMMP", "SDZMMD",
                                  "SDXSpP", "SDYSpP", "SDXOvP", "SDYOvP"};
    // 13 fields fill 14 lines because 303 serves both SDZMMD lines. The reference record's RMS
    // fields were left untouched, which is why its 14 lines read 0.
    const int kRmsValue[14] = {301, 302, 303, 304, 305, 306, 307,
                               308, 309, 303, 310, 311, 312, 313};
    for (int k = 0; k < 14; ++k) {
        EXPECT_EQ(got[75 + k], std::string(kRms[k]) + "        1 " + std::to_string(kRmsValue[k]));
        EXPECT_EQ(got[89 + k],
                  std::string(kRms[k]) + "        0 0");  // the reference record
    }
}

// A plain TEST without the fixture, so no link is started. The null table and null map are
// acceptable here because nothing is to be sent; the test passes if each call returns.
TEST(IntiDataOff, NothingIsSentWithoutALink) {
    intiTerm();
    // with the link never started or closed, no sender may fail or block
    intiSendCoverage("t", nullptr, 0, 12, 0, 0, 0, 0);
    intiSendPerFrameData(1, 1, 1, perFrameTable(1, 1.0f));
    intiSendSampleMap(SampCompound());
    intiSendSimData(1, 1, 1, nullptr, 1, ZentaLSSimResults(1));
    SUCCEED();
}

}  // namespace
