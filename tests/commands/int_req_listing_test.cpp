// The run's listings (commands/int_req_listing.cpp) and the frame table's label of a frame.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commands/int_req.h"
#include "commands/sha_req.h"
#include "framebg/into_lib.h"
#include "link/inti_lib.h"
#include "tests/commands/int_req_test_util.h"
#include "tests/xrayc/ipc_test_util.h"
#include "xrayc/err_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/tim_lib.h"

namespace {

using namespace intreqtest;

// ---- frame label

TEST(IntreqPerFrameExtension, LabelsFramesByTheirSeriesTail) {
    // The label runs from the last underscore up to the extension, so "abc_01_0002.qfrm" gives
    // "_0002". An underscore that opens the name does not count: "_0002.qfrm" falls back to its
    // extension, as does a name with no underscore. The extension keeps its dot and its case.
    const std::pair<const char*, const char*> cases[] = {
        {"abc_01_0002.qfrm", "_0002"},
        {"/x/y/abc_01_0002.qfrm", "_0002"},
        {"abc01.002", ".002"},
        {"_0002.qfrm", ".qfrm"},
        {"abc0002.QFRM", ".QFRM"},
        {"run_a.qfrm", "_a"},
        {"noext", ""},
    };
    for (const auto& c : cases) {
        // The old text makes the "noext" case count: the call must empty the label, not just leave
        // it alone.
        std::string label = "stale";
        intreqPerFrameExtension(c.first, &label);
        EXPECT_EQ(label, c.second) << c.first;
    }
}

// ---- background line

TEST(IntreqWriteHeader, BackgroundLineWithTheLowFractionWarning) {
    // With the link up, its port and client count would be appended to the background line and the
    // exact comparisons below would fail; port -1 means there is no link.
    intiTerm();
    ASSERT_EQ(intiGetPortNumber(), -1);
    const std::vector<std::string> low = {
        "L|Background pixels updated = 20.00%",
        "L|'          ^",
        "W2!|WARNING: above number is low. Smaller integration volumes might help.",
        "L|",
    };
    struct Case {
        bool planar;
        double frac;
        bool dynamic;
        std::vector<std::string> want;
    };
    // A fraction of 0.2 is low and 0.25 is not. The dynamic flag drops the warning but keeps the
    // percentage, and a planar background replaces the percentage with its own text whatever the
    // fraction.
    const std::vector<Case> cases = {
        {false, 0.2, false, low},
        {false, 0.2, true, {"L|Background pixels updated = 20.00%"}},
        {false, 0.25, false, {"L|Background pixels updated = 25.00%"}},
        {false, 0.98765, false, {"L|Background pixels updated = 98.77%"}},
        {true, 0.0, false, {"L|No BG pixels updated (best-plane BG selected)"}},
    };
    // the refinement's line and the run's are one and the same
    for (auto* write : {&intreqWriteHeader, &shaWriteHeader}) {
        for (const Case& c : cases) {
            IntInOpt opt;
            opt.bBgPlanar = c.planar;
            // Drops lines left from an earlier step, since the check below compares the whole
            // output.
            take();
            write(opt, c.frac, c.dynamic, putLine, putWarn);
            EXPECT_EQ(take(), c.want) << c.frac << " " << c.planar << " " << c.dynamic;
        }
    }
}

TEST(IntreqWriteHeader, NamesTheLinkPortAndItsClients) {
    const int port = ipctest::freePort();
    intiTerm();
    ipctest::NulClient client;
    // The client connects from its own thread because intiInit waits for a first client on this
    // one. The join comes before the first ASSERT: a fatal failure returns from the test, and
    // destroying a thread that is still joinable would end the program.
    std::thread t([&] { EXPECT_TRUE(client.connectTo(port)); });
    intiInit(port, false);
    t.join();
    ASSERT_EQ(intiGetPortNumber(), port);
    // a client that came after the link's wait for a first one is taken in by an update
    ASSERT_TRUE(testutil::pollUntil([] {
        // The update is skipped once a client is counted, so the poll succeeds whether intiInit or
        // a later update took the client in.
        if (intiGetNumConnections() == 0) intiUpdateConnections();
        return intiGetNumConnections() == 1;
    }));

    IntInOpt opt;
    take();
    intreqWriteHeader(opt, 0.5, false, putLine, putWarn);
    // The port and the number of clients follow on the same line after twelve spaces, for the
    // percentage and the planar text alike.
    const std::string tail =
        std::string(12, ' ') + "Port, connections: " + std::to_string(port) + ", 1";
    EXPECT_EQ(take(), std::vector<std::string>{"L|Background pixels updated = 50.00%" + tail});
    opt.bBgPlanar = true;
    intreqWriteHeader(opt, 0.0, false, putLine, putWarn);
    EXPECT_EQ(take(),
              std::vector<std::string>{"L|No BG pixels updated (best-plane BG selected)" + tail});
    // The link is shared by the whole process, so it is closed before other tests list a header.
    intiTerm();
}

// ---- overrides

TEST(IntreqPrintOverrides, EachValueFromTheMenuOrTheHeader) {
    // -9999 stands for "not given" in the angles, width, time and exposure count, and UNDEFINED
    // does so for the axis. The four angles are swing, omega, phi and chi, in that order.
    const float none[4] = {-9999.f, -9999.f, -9999.f, -9999.f};
    take();
    intoSetFrameOverrides(UNDEFINED, none, -9999.f, -9999.f, -9999);
    intreqPrintOverrides(putLine);
    const std::vector<std::string> header = {
        "L|Starting swing angle will be obtained from frame header",
        "L|Starting omega will be obtained from frame header",
        "L|Starting phi will be obtained from frame header",
        "L|Starting chi will be obtained from frame header",
        "L|Number of exposures summed will be obtained from frame header",
        "L|Scan axis will be obtained from frame header",
        "L|Scan width will be obtained from frame header",
        "L|Exposure time will be obtained from frame header",
    };
    EXPECT_EQ(take(), header);

    // without an angle line before it the width keeps the default notation
    intoSetFrameOverrides(UNDEFINED, none, 0.5f, 12.0f, -9999);
    intreqPrintOverrides(putLine);
    // Only the width and time lines, entries 6 and 7, differ from the list above.
    std::vector<std::string> want = header;
    want[6] = "L|Scan width has been set to:               0.5";
    want[7] = "L|Exposure time has been set to:             12";
    EXPECT_EQ(take(), want);

    // Only -9999 means "not given": phi at -9990 is listed as a real angle. The omega line also
    // switches the number format, so the width that read 0.5 above now reads 0.500.
    const float omega[4] = {-9999.f, 12.5f, -9990.f, -9999.f};
    intoSetFrameOverrides(OMG, omega, 0.5f, 12.0f, 3);
    intreqPrintOverrides(putLine);
    want = {
        "L|Starting swing angle will be obtained from frame header",
        "L|Starting omega has been set to:        12.500",
        "L|Starting phi has been set to:        -9990.000",
        "L|Starting chi will be obtained from frame header",
        "L|Number of exposures has been set to:        3",
        "L|Scan axis has been set to:                  2",
        "L|Scan width has been set to:             0.500",
        "L|Exposure time has been set to:         12.000",
    };
    EXPECT_EQ(take(), want);
    // The overrides are global and would otherwise carry over into later tests.
    intoSetFrameOverrides(UNDEFINED, none, -9999.f, -9999.f, -9999);
}

// ---- timing

// The value of a timing line: the label and a fixed 10.3 field.
double timingValue(const std::string& line, const std::string& label) {
    // The label goes into the pattern as it is, so callers must escape its parentheses. The group
    // takes in the leading blanks, which lets its length be checked as the field width: "
    // 40.000" is ten characters.
    const std::regex form("L\\|" + label + R"(( {0,9}-?\d+\.\d{3}))");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_EQ(m.size() == 2 ? m[1].length() : 0, 10) << line;
    // On a mismatch -1 is returned, so the failure is reported above and std::stod never sees an
    // empty string.
    return m.size() == 2 ? std::stod(m[1].str()) : -1.0;
}

TEST(IntreqPrintTimingStats, RunLeastSquaresAndPerFrameTimes) {
    take();
    const double now = xrayc::timSecnds(0.0);
    // Moving the start back by 100 s imitates a run that long without waiting.
    intreqPrintTimingStats(now - 100.0, 40.0, 3, putLine);
    std::vector<std::string> got = take();
    ASSERT_EQ(got.size(), 6u);
    // The first two times depend on when the program and the command started, so only their form
    // is checked.
    timingValue(got[0], "Elapsed since program start \\(sec\\):     ");
    timingValue(got[1], "Elapsed since INTEGRATE command \\(sec\\): ");
    const double run = timingValue(got[2], "Integration time, this run \\(sec\\):      ");
    EXPECT_GE(run, 100.0);
    EXPECT_DOUBLE_EQ(timingValue(got[3], "Time in unit-cell LS \\(sec\\):            "), 40.0);
    // About (100 - 40) / 3 = 20 s per frame. Both listed times are rounded to three decimals,
    // which can shift the result by up to 0.0005 + 0.0005 / 3, within the tolerance.
    EXPECT_NEAR(timingValue(got[4], "Per-frame integration time \\(sec\\):      "),
                (run - 40.0) / 3, 0.001);
    EXPECT_EQ(got[5], "L|");

    // no frames: no per-frame line
    intreqPrintTimingStats(now, 0.0, 0, putLine);
    got = take();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4], "L|");

    // least squares longer than the run: the per-frame time is 0, not negative
    intreqPrintTimingStats(xrayc::timSecnds(0.0), 1.0e6, 4, putLine);
    got = take();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4], "L|Per-frame integration time (sec):           0.000");
}

// ---- sample components

const char* const ComponentHeading =
    "L| Component   Lattice      PointGroup    Wanted    Indices  Subsystems";

TEST(IntreqPrintSampleComponents, MapAndOneLinePerComponent) {
    // Components 1 and 2 belong to sample 1 and component 3 to sample 2. The minus sign in the map
    // marks component 3 as not wanted, yet it still gets a line, numbered 2.1(3): sample,
    // component within it, overall count.
    SampCompound s = makeSamp({1, 1, -2}, {{0, 10, 0}, {3, 1, 1}});
    s.m_Sample[0].m_nSubsystems = 2;
    take();
    intreqPrintSampleComponents(s, putLine);
    const std::vector<std::string> want = {
        "L|",
        "L|Input sample map:    1   1  -2",
        "L|",
        "L|Input components will be treated as follows:",
        "L|",
        ComponentHeading,
        "L|    1.1(1)       0=P             mmm         Y      3=HKL           2",
        "L|    1.2(2)       0=P             mmm         Y      3=HKL           2",
        "L|    2.1(3)       3=C              -1         N     4=HKLM           1",
    };
    EXPECT_EQ(take(), want);
}

TEST(IntreqPrintSampleComponents, GeneralLatticeNeedsCentringVectors) {
    SampCompound s = makeSamp({1, 2}, {{8, 1, 0}, {0, 1, 0}});
    take();
    try {
        intreqPrintSampleComponents(s, putLine);
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        std::string text;
        // The status holds the facility number in its upper 16 bits and the error number, here 4,
        // below.
        EXPECT_EQ(e.get(&text), (2029 << 16) | 4);
        EXPECT_EQ(e.getFacility(), "INTREQ");
        EXPECT_NE(text.find("Lattice type \"X\", but no LATVEC's found in .krp / .spin file"),
                  std::string::npos)
            << text;
    }
    std::vector<std::string> got = take();
    ASSERT_EQ(got.size(), 7u);  // the table stops after the offending component's line
    // Six lines come before the first component, so entry 6 is its line; the second component is
    // not reached.
    EXPECT_EQ(got[6], "L|    1.1(1)       8=X              -1         Y      3=HKL           1");

    // One centring vector is enough to accept lattice X, and the listing then has its six opening
    // lines plus two components.
    s.s_addGenCen(0, xrayc::XCVector<double>(3, 0, 0.5, 0.5, 0.0));
    ASSERT_EQ(s.s_nGenCen(0), 1);
    EXPECT_NO_THROW(intreqPrintSampleComponents(s, putLine));
    EXPECT_EQ(take().size(), 8u);
}

// ---- snapshot names

TEST(IntreqGenerateSnapName, NamesTheFirstSnapshotBesideTheOutput) {
    struct Case {
        const char* first;
        const char* out;
        int format;
        int run;
        const char* want;
    };
    // The directory comes from the output file, never from the frame. With format 86 a name like
    // "abc02.001" yields the run number, padded to two digits, and the extension ".000"; the other
    // formats use the name's stem and ".qfrm". A name that opens with an underscore gets
    // "_00_0000".
    const Case cases[] = {
        {"abc_02_0001.qfrm", "/data/out.raw", 86, 1, "/data/bg_snap_02_0001.qfrm"},
        {"/frames/abc_02_0001.qfrm", "out.raw", 86, 1, "bg_snap_02_0001.qfrm"},
        {"xyz.qfrm", "/data/out.raw", 86, 1, "/data/bg_snap_xyz.qfrm"},
        {"a_01_0001.qfrm", "/data/out.raw", 86, 1, "/data/bg_snap_01_0001.qfrm"},
        {"_01_0001.qfrm", "/data/out.raw", 86, 1, "/data/bg_snap_00_0000.qfrm"},
        {"abc02.001", "/data/out.raw", 86, 2, "/data/bgsnap02.000"},
        {"abc02.001", "/data/out.raw", 86, 123, "/data/bgsnap123.000"},
        {"abc02.001", "/data/out.raw", xrayc::VALLOR, 2, "/data/bg_snap_abc02.qfrm"},
        {"abc02.001", "/data/out.raw", 100, 2, "/data/bg_snap_abc02.qfrm"},
    };
    for (const Case& c : cases) {
        std::string snap;
        intreqGenerateSnapName(c.first, c.out, c.format, c.run, &snap);
        EXPECT_EQ(snap, c.want) << c.first << " " << c.format << " " << c.run;
    }
}

}  // namespace
