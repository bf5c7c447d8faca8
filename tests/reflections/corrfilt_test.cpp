/*
 * Runs the profile correlation filter on small reflection files and compares its counts, its
 * output file and its listing with values worked by hand. Records are built with rft::rec, altered
 * field by field, written with rft::writeFile, sent through CorrfiltTest::run and read back with
 * rft::readFile. The files live in one temporary directory shared by the suite, while the messages
 * collect in the shared Listing, which is cleared before each test. Failures arrive as exceptions,
 * which rft::thrown turns into codes for comparison.
 */
#include "reflections/corrfilt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "tests/reflections/rf_test_util.h"
#include "tests/shell/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using rft::Listing;

// The directory is entered once for the whole suite, and sOld keeps the way back for the teardown.
// Files therefore outlive the test that wrote them, so tests should use names of their own.
class CorrfiltTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sDir = enterTempDir("corrfilt_test", &sOld); }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }
    void SetUp() override { Listing::clear(); }

    // Runs the filter with threshold 3 and scale 1 unless given.
    static CorrfiltStats run(const std::string& in, const std::string& out, bool filt,
                             const std::vector<CorrfiltHistRow>& table, double scale = 1.0,
                             int verbosity = 0) {
        // -1 is no valid count, so a field that corrfilt leaves unset shows up in the checks.
        CorrfiltStats st{-1, -1, -1, -1, -1, -1};
        const double thresh = 3.0;
        // An exception from corrfilt passes through here to the caller, which the failure test
        // depends on.
        EXPECT_EQ(corrfilt(in, "", out, "", filt, table, thresh, scale, verbosity, &st,
                           Listing::putLine, Listing::putWarn),
                  0);
        return st;
    }
    static fs::path sDir, sOld;
};
fs::path CorrfiltTest::sDir, CorrfiltTest::sOld;

// A row holds I/sigma, the expected correlation and its sigma, with I/sigma rising from row to
// row. At 15, halfway between the last two rows, interpolation gives 0.925 and 0.045.
const std::vector<CorrfiltHistRow> kTable = {{5, 0.80, 0.10}, {10, 0.90, 0.05}, {20, 0.95, 0.04}};

// Sigma is fixed at 10, so an intensity of 10 x ios gives the wanted ratio: ios 15 makes I 150.
RfReflection withCorrel(int h, double ios, float correl) {
    RfReflection r = rft::rec(h, 1, 1, static_cast<float>(10 * ios), 10);
    r.fCorrel = correl;
    return r;
}

// The bounds, worked by hand as linear interpolation held at the end rows:
// I/sigma 15: 0.925 - 3 x 0.045 - tol; 50: 0.95 - 3 x 0.04 - tol; 3: 0.80 - 3 x 0.10 - tol;
// 10: 0.90 - 3 x 0.05 - tol. A correlation on the bound is kept, one below it is not.
TEST_F(CorrfiltTest, RejectsSinglesBelowTheInterpolatedBound) {
    struct Case {
        double ios;
        float textBound;    // tolerance 0.01
        float binaryBound;  // tolerance 0.001
    };
    // The first row in numbers: 0.925 - 0.135 = 0.79, which less 0.01 gives 0.78 for text and less
    // 0.001 gives 0.789 for binary. I/sigma 50 and 3 lie beyond the table and take its last and
    // first row.
    const Case kCases[] = {
        {15, 0.78f, 0.789f}, {50, 0.82f, 0.829f}, {3, 0.49f, 0.499f}, {10, 0.74f, 0.749f}};
    for (const char* in : {"bounds.raw", "bounds._rb"}) {
        const bool binary = std::string(in).find("._rb") != std::string::npos;
        std::vector<RfReflection> recs;
        int h = 1;
        for (const Case& c : kCases) {
            const float bound = binary ? c.binaryBound : c.textBound;
            recs.push_back(withCorrel(h++, c.ios, bound));  // kept
            // rejected: the next text value below, or below by less than the text tolerance
            recs.push_back(withCorrel(h++, c.ios, bound - (binary ? 0.004f : 0.01f)));
        }
        rft::writeFile(in, recs);
        const CorrfiltStats st = run(in, "bounds.out", true, kTable);
        EXPECT_EQ(st.m_n, 8) << in;
        EXPECT_EQ(st.m_nfiltered, 4) << in;
        EXPECT_EQ(st.m_nwritten, 4) << in;
        const std::vector<RfReflection> out = rft::readFile("bounds.out");
        ASSERT_EQ(out.size(), 4u) << in;
        // h runs from 1 to 8 with kept and rejected spots in turn, so the survivors are 1, 3, 5
        // and 7.
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].iHKLs.h(), 2 * i + 1) << in;
    }
    // With the text tolerance, the binary bound at I/sigma 15 would be kept.
    rft::writeFile("tol.raw", {withCorrel(1, 15, 0.788f)});
    // 0.788 lies between the text bound 0.78 and the binary bound 0.789, so it passes only with
    // the wider tolerance.
    EXPECT_EQ(run("tol.raw", "tol.out", true, kTable).m_nfiltered, 0);
}

// Two rows, I = 2 sigma, or two components: never tested; filtering off: nothing rejected.
TEST_F(CorrfiltTest, ReflectionsOutsideTheTestAreWritten) {
    RfReflection weak = withCorrel(1, 2, 0.0f);
    // The component number -1 announces a further record of the same spot, and the positive 2 ends
    // it. The four records are thus three spots, which is why m_n is 3 below while the size of the
    // output is counted from 4.
    RfReflection o1 = withCorrel(2, 15, 0.0f), o2 = withCorrel(2, 15, 0.0f);
    o1.iComponentNum = -1;
    o2.iComponentNum = 2;
    RfReflection poor = withCorrel(3, 15, 0.1f);
    rft::writeFile("outside.raw", {weak, o1, o2, poor});
    struct Case {
        bool filt;
        size_t rows;
        int rejected;
    };
    // poor is the one spot that can be rejected, as 0.1 is far below the 0.78 allowed at I/sigma
    // 15. Taking away the third row or switching the filter off lets it through.
    const Case kCases[] = {{true, 3, 1}, {true, 2, 0}, {false, 3, 0}};
    for (const Case& c : kCases) {
        const std::vector<CorrfiltHistRow> table(kTable.begin(), kTable.begin() + c.rows);
        const CorrfiltStats st = run("outside.raw", "outside.out", c.filt, table);
        EXPECT_EQ(st.m_n, 3);
        EXPECT_EQ(st.m_nfiltered, c.rejected) << c.rows;
        EXPECT_EQ(st.m_nwritten, 3 - c.rejected);
        EXPECT_EQ(rft::readFile("outside.out").size(), 4u - c.rejected);
    }
    EXPECT_TRUE(Listing::has("Copying data from outside.raw to outside.out"));
}

TEST_F(CorrfiltTest, LsFitSpotsAreScaledAndUnmarked) {
    RfReflection ls = rft::rec(1, 2, 3, 1000, 20);
    ls.fCorLPAF = -1.25f;
    RfReflection plain = rft::rec(2, 2, 3, 1000, 20);
    RfReflection m1 = rft::rec(3, 2, 3, 400, 8, -1), m2 = rft::rec(3, 2, 3, 600, 12, 2);
    m1.fCorLPAF = -1.5f;
    m2.fCorLPAF = -2.0f;
    rft::writeFile("ls.raw", {ls, plain, m1, m2});

    const CorrfiltStats st = run("ls.raw", "ls.out", false, kTable, 0.5);
    EXPECT_EQ(st.m_n, 3);
    // Spots are counted, not records: ls and the pair m1, m2 make two, and the pair is the one
    // overlap.
    EXPECT_EQ(st.m_nls, 2);
    EXPECT_EQ(st.m_nmultils, 1);
    std::vector<RfReflection> v = rft::readFile("ls.out");
    ASSERT_EQ(v.size(), 4u);
    // plain keeps 1000 and 20, because the scale applies to marked spots only. Both records of the
    // overlap are halved.
    const float want[4][3] = {{500, 10, 1.25f}, {1000, 20, 1.5f}, {200, 4, 1.5f}, {300, 6, 2.0f}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(v[i].fI, want[i][0]) << i;
        EXPECT_FLOAT_EQ(v[i].fSigma, want[i][1]) << i;
        EXPECT_FLOAT_EQ(v[i].fCorLPAF, want[i][2]) << i;
    }
    EXPECT_TRUE(Listing::has("Scale of 0.5000000 will be applied to LS-fit intensities"));
    EXPECT_TRUE(Listing::warnings().empty());
    EXPECT_TRUE(Listing::has("Number of full overlaps included above:          1"));

    // A scale of 0 or below is not applied: ls stays at 1000. The marked spots are still counted
    // and lose their sign, and two warnings report the refused scale.
    for (double scale : {0.0, -2.5}) {
        Listing::clear();
        const CorrfiltStats s2 = run("ls.raw", "ls.out", false, kTable, scale);
        EXPECT_EQ(s2.m_nls, 2);
        v = rft::readFile("ls.out");
        ASSERT_EQ(v.size(), 4u);
        EXPECT_FLOAT_EQ(v[0].fI, 1000);
        EXPECT_FLOAT_EQ(v[0].fCorLPAF, 1.25f);
        EXPECT_FLOAT_EQ(v[3].fSigma, 12);
        ASSERT_EQ(Listing::warnings().size(), 2u);
        EXPECT_EQ(Listing::warnings()[0],
                  std::string("20:WARNING: Nonpositive scale for LS-fit intensities: ") +
                      (scale == 0 ? "0" : "-2.5"));
        EXPECT_EQ(Listing::warnings()[1], "21:LS-fit intensities will not be separately scaled.");
    }
}

// The mark is the first record's sign: a marked spot ends with every record positive, whatever
// sign each had; a spot whose first record is positive is not marked and keeps its signs.
TEST_F(CorrfiltTest, EveryRecordOfAMarkedSpotEndsPositive) {
    struct Case {
        float in[3];
        float want[3];
        int nls;
    };
    const Case kCases[] = {
        {{-1.5f, 2.0f, -0.5f}, {1.5f, 2.0f, 0.5f}, 1},
        {{-1.5f, 2.0f, 0.5f}, {1.5f, 2.0f, 0.5f}, 1},
        {{1.5f, -2.0f, 0.5f}, {1.5f, -2.0f, 0.5f}, 0},
    };
    for (const Case& c : kCases) {
        // The component numbers -1, -2 and 3 tie the three records into one spot, since only a
        // positive number ends it.
        std::vector<RfReflection> spot = {rft::rec(1, 2, 3, 400, 8, -1),
                                          rft::rec(1, 2, 3, 500, 10, -2),
                                          rft::rec(1, 2, 3, 600, 12, 3)};
        for (int i = 0; i < 3; ++i) spot[i].fCorLPAF = c.in[i];
        rft::writeFile("signs.raw", spot);
        EXPECT_EQ(run("signs.raw", "signs.out", false, kTable).m_nls, c.nls);
        const std::vector<RfReflection> v = rft::readFile("signs.out");
        ASSERT_EQ(v.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(v[i].fCorLPAF, c.want[i]) << c.in[i];
    }
}

// Comparing the whole list fixes the order of the lines and shows that no other line appears. The
// columns Expected and Sigma hold the interpolated 0.925 and 0.045 for I/sigma 15, before three
// sigmas and the tolerance are taken off.
TEST_F(CorrfiltTest, ListingNamesRejectionsAndCounts) {
    RfReflection bad = withCorrel(4, 15, 0.5f);
    bad.iHKLs = HKLs(4, -5, 6, 0, 0, 0);
    // The second spot has 0.9, above its bound of 0.78, so one spot is rejected and one written.
    rft::writeFile("list.raw", {bad, withCorrel(1, 15, 0.9f)});
    run("list.raw", "list.out", true, kTable, 1.0, 3);
    const std::vector<std::string> want = {
        "",
        "Applying profile correlation filter from list.raw to list.out",
        "Scale of 1.0000000 will be applied to LS-fit intensities",
        "              H   K   L             I     I/Sigma    Correl  Expected   Sigma",
        "   Rejected   4  -5   6      150.0000     15.0000     0.500   0.92500 0.04500",
        "",
        "Number of spots read:                            2",
        "Number of LS-fit intensities scaled:             0",
        "Number rejected due to poor spot shape:          1",
        "Number unwritable (I, sigma too large):          0",
        "Number written:                                  1",
    };
    EXPECT_EQ(Listing::lines(), want);
}

// A spot the output form cannot hold is counted and left out; everything else is written.
TEST_F(CorrfiltTest, UnwritableSpotsAreCountedNotWritten) {
    // This spot is marked, so the scale of 2 takes it from 2.0e6 to 4.0e6; a and b are unmarked
    // and stay as they are.
    RfReflection big = rft::rec(1, 1, 1, 2.0e6f, 10);
    big.fCorLPAF = -1.0f;
    RfReflection a = rft::rec(2, 1, 1, 1.0e6f, 10, -1), b = rft::rec(2, 1, 1, 3.0e6f, 10, 2);
    rft::writeFile("big.raw", {big, a, b, rft::rec(3, 1, 1, 10, 1)});
    const CorrfiltStats st = run("big.raw", "big._rb", false, kTable, 2.0);
    EXPECT_EQ(st.m_nbad, 2);
    EXPECT_EQ(st.m_nwritten, 1);
    const std::vector<RfReflection> v = rft::readFile("big._rb");
    // a and b form one spot and are left out together, so the single record remaining is the one
    // with h = 3.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].iHKLs.h(), 3);
    EXPECT_EQ(Listing::warnings().size(), 4u);
}

// The expected code carries 2018 in its upper bits and the kind of failure in the lower 16: 1 for
// the input, 2 for the output.
TEST_F(CorrfiltTest, FailuresLeaveTheOutputAsItWas) {
    std::string what;
    EXPECT_EQ(rft::thrown([] { run("nothere.raw", "x.out", true, kTable); }, &what),
              2018 << 16 | 1);
    EXPECT_NE(what.find("Can't open input file nothere.raw"), std::string::npos) << what;

    rft::writeFile("in.raw", {rft::rec(1, 1, 1, 10, 1)});
    EXPECT_EQ(rft::thrown([] { run("in.raw", "nodir/x.out", true, kTable); }, &what),
              2018 << 16 | 2);
    EXPECT_NE(what.find("Can't open output file nodir/x.out"), std::string::npos) << what;

    // A failure in the pass is an error, not a bad spot, and the old output stays whole.
    { std::ofstream("keep.out") << "old\n"; }
    RfReflection nine = rft::rec(2, 1, 1, 10, 1);
    nine.iComponentNum = 9;
    // A good record comes first, so the pass is already under way when component number 9 is
    // refused. keep.out can stay whole only if the results go elsewhere until the pass is
    // complete.
    rft::writeFile("nine.raw", {rft::rec(1, 1, 1, 10, 1), nine});
    EXPECT_EQ(rft::thrown([] { run("nine.raw", "keep.out", true, kTable); }), 2003 << 16 | 3);
    EXPECT_EQ(rft::slurp("keep.out"), "old\n");
    // an output that cannot take the data
    EXPECT_NE(rft::thrown([] { run("in.raw", "/dev/full", true, kTable); }), 0);
    // The directory is shared by the suite, so this covers the earlier tests as well: no work file
    // may remain after a success or a failure. /dev/full, used just above, is a Linux device on
    // which writes fail as if the disk were full.
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos) << e.path();
}

}  // namespace
