/*
 * Checks how frame file names are stepped, recognised, built and taken apart. Three forms occur:
 * the current one (abc_01_0009.qfrm), a flexible one with the same extension, and an older one
 * whose extension is the frame number (abcdefg1.009); stepping also takes references into an
 * index, written with #. The older form depends on widths and bases held in global settings, which
 * can come from environment variables. The fixture therefore puts both back after a test.
 */
#include "xrayc/frn_lib.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// Stepping reports the end of a series as a returned status, not as an exception. The two
// directions have separate codes, so a test can tell which end was hit.
constexpr int kNoNext = (1103 << 16) + 13;
constexpr int kNoPrev = (1103 << 16) + 14;

// Every test starts from the default series parameters and leaves them so.
class FrnSeries : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    // The variables go as well as the settings, since they would outlive the test and affect a
    // later call that reads them.
    void TearDown() override {
        for (const char* v : {"KUVO_NAMECHARS", "KUVO_RUNCHARS", "KUVO_RUNBASE", "KUVO_NUMCHARS",
                              "KUVO_NUMBASE", "KUVO_STRICTB10"})
            unsetenv(v);
        reset();
    }
    static void reset() {
        // In order: 8 characters for the whole name, 1 of them for the run, written in base 36,
        // then 3 for the frame number, in base 10. A job name thus keeps 7 characters.
        xrayc::frnSetNamePar(8, 1, 36, 3, 10);
        xrayc::frnSetNameStrict(false);
    }
};

struct StepCase {
    const char* name;
    bool prev;
    int status;
    const char* next;  // checked only when the step succeeds, or when given for a failure
};

void checkSteps(const StepCase* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const StepCase& c = cases[i];
        // Starting from a value no row expects shows when a step leaves its output unwritten.
        std::string next = "junk";
        EXPECT_EQ(xrayc::frnNextName(c.name, &next, c.prev), c.status)
            << c.name << (c.prev ? " back" : " forward");
        if (c.next) {
            EXPECT_EQ(next, c.next) << c.name << (c.prev ? " back" : " forward");
        }
    }
}

TEST_F(FrnSeries, StepsTheCurrentAndFlexibleForms) {
    // The number keeps its width, so 9999 and 0000 are the ends of the series. In the flexible
    // form the last group of digits in the file name steps: 099 in run7frame099x, not the 7, and
    // not digits in the directory. A name without such a group or without an extension has no
    // neighbours.
    const StepCase kCases[] = {
        {"abc_01_0009.qfrm", false, 0, "abc_01_0010.qfrm"},
        {"/data/run1/abc_01_0009.qfrm", false, 0, "/data/run1/abc_01_0010.qfrm"},
        {"abc_01_0010.qfrm", true, 0, "abc_01_0009.qfrm"},
        {"abc_01_9999.qfrm", false, kNoNext, nullptr},
        {"abc_01_0000.qfrm", true, kNoPrev, nullptr},
        {"ABC_01_0001.QFRM", false, 0, "ABC_01_0002.QFRM"},
        {"abc_1_0001.qfrm", false, 0, "abc_1_0002.qfrm"},
        {"run7frame099.qfrm", false, 0, "run7frame100.qfrm"},
        {"/data2/run7frame099x.qfrm", false, 0, "/data2/run7frame100x.qfrm"},
        {"run7frame100.qfrm", true, 0, "run7frame099.qfrm"},
        {"run7frame999.qfrm", false, kNoNext, nullptr},
        {"run7frame000.qfrm", true, kNoPrev, nullptr},
        {"/d1/nodigits.qfrm", false, kNoNext, nullptr},
        {"noextension", false, kNoNext, nullptr},
        {"noextension", true, kNoPrev, nullptr},
    };
    checkSteps(kCases, std::size(kCases));
}

TEST_F(FrnSeries, StepsTheOlderFormInItsBase) {
    // After 999 the leftmost digit runs on through the letters: 999, A00, and so on to Z99, while
    // the other digits stay decimal. That makes 36 * 100 = 3600 numbers. A dot in the directory is
    // not taken for the start of the extension.
    const StepCase kCases[] = {
        {"abcdefg1.009", false, 0, "abcdefg1.010"},
        {"/data.2010/abcdefg1.009", false, 0, "/data.2010/abcdefg1.010"},
        {"abcdefg1.999", false, 0, "abcdefg1.A00"},
        {"abcdefg1.A00", true, 0, "abcdefg1.999"},
        {"abcdefg1.000", true, kNoPrev, nullptr},
        {"abcdefg1.Z99", false, kNoNext, nullptr},  // past the leftmost base-36 digit
    };
    checkSteps(kCases, std::size(kCases));
    std::string next;

    // Strict mode keeps the leftmost digit decimal as well, so 999 becomes the last number.
    xrayc::frnSetNameStrict(true);
    EXPECT_TRUE(xrayc::frnGetNameStrict());
    EXPECT_EQ(xrayc::frnNextName("abcdefg1.999", &next, false), kNoNext);
    EXPECT_EQ(xrayc::frnNextName("abcdefg1.998", &next, false), 0);
    EXPECT_EQ(next, "abcdefg1.999");
}

TEST_F(FrnSeries, StepsIndexReferencesToFiveDigitDecimalEntries) {
    // One # introduces a decimal entry and two a base-36 one: 1Z is 1 * 36 + 35 = 71, so the next
    // is 72. The result is written in decimal with at least five digits. On failure the output
    // still holds the entry, unpadded if it could not be read. 4294967301 is 2^32 + 5 and would
    // turn into 5 if it were cut to 32 bits.
    const StepCase kCases[] = {
        {"scan#0005", false, 0, "scan#00006"},
        {"scan#0005", true, 0, "scan#00004"},
        {"scan#0", true, kNoPrev, "scan#00000"},
        {"scan##1Z", false, 0, "scan#00072"},
        {"runs.lst##a", false, 0, "runs.lst#00011"},
        {"runs.lst#123456", false, 0, "runs.lst#123457"},
        {"scan#", false, kNoNext, nullptr},  // a file name without extension
        {"scan#12x", false, kNoNext, "scan#12x"},
        {"scan#12x", true, kNoPrev, "scan#12x"},
        // an entry beyond the int range has no neighbours, rather than wrapped ones
        {"scan#4294967301", false, kNoNext, "scan#4294967301"},
        {"scan#4294967301", true, kNoPrev, "scan#4294967301"},
        {"scan#2147483647", false, kNoNext, "scan#2147483647"},
    };
    checkSteps(kCases, std::size(kCases));
}

TEST_F(FrnSeries, RecognisesTheForms) {
    struct Case {
        const char* name;
        bool ext;
        bool current;
    };
    // The extension matches in either case and must come last. The current form further needs two
    // digits, an underscore and four digits right before it; what precedes them may be empty, as
    // in 01_0001.qfrm.
    const Case kCases[] = {
        {"/data/abc_01_0001.qfrm", true, true},
        {"ABC_01_0001.QFRM", true, true},
        {"abc_1_0001.qfrm", true, false},
        {"x01_0001.qfrm", true, true},
        {"01_0001.qfrm", true, true},
        {"1_0001.qfrm", true, false},
        {"abc_01_0001.qfrm.bak", false, false},
        {"abcdefg1.001", false, false},
        {"/data.qfrm/abc_01_0001", false, false},
        {"run7frame099.Qfrm", true, false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(xrayc::frnHasQFRMExtension(c.name), c.ext) << c.name;
        EXPECT_EQ(xrayc::frnIsQFRM(c.name), c.current) << c.name;
    }
}

TEST_F(FrnSeries, BuildsNamesOfEachForm) {
    struct Case {
        const char *root, *xstal, *job, *set, *pre, *frameno, *post;
        bool qfrm;
        const char* want;
    };
    // Underscores and the dot around the set and frame number are dropped, and a value that does
    // not fit becomes rr or nnnn. A given pre or post selects the flexible form, which joins the
    // parts as they are. In the older form the job is cut to 7 characters after its directory,
    // letters in the number turn to capitals, and a set or number too long for its field becomes
    // zeros: 40 and 1234 give 0.000.
    const Case kCases[] = {
        {"", "", "abc", "1", "", "7", "", true, "/abc_01_0007.qfrm"},
        {"", "", "abc", "_02_", "", "_0100.", "", true, "/abc_02_0100.qfrm"},
        {"", "", "abc", "123", "", "7", "", true, "/abc_rr_0007.qfrm"},
        {"", "", "abc", "1", "", "12a", "", true, "/abc_01_nnnn.qfrm"},
        {"", "data/run1", "abc", "02", "", "0100", "", true, "/data/run1/abc_02_0100.qfrm"},
        {"DISK", "/d", "abc", "02", "", "0100", "", true, "DISK:/d/abc_02_0100.qfrm"},
        {"", "data", "abc", "12", "_x", "0034", "y", true, "/data/abc12_x0034y.qfrm"},
        {"", "", "abcdefghij", "3", "", "12", "", false, "/abcdefg3.012"},
        {"", "", "abcdefghij", "3", "", "A12", "", false, "/abcdefg3.A12"},
        {"", "", "abcdefghij", "3", "", "a12", "", false, "/abcdefg3.A12"},
        {"", "", "abcdefghij", "Z", "", "5 junk", "", false, "/abcdefgZ.005"},
        {"", "", "abcdefghij", "", "", "12", "", false, "/abcdefg.012"},
        {"", "", "abc", "40", "", "1234", "", false, "/abc0.000"},
        {"", "", "dir/abcdefghij", "1", "", "1", "", false, "/dir/abcdefg1.001"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(
            xrayc::frnBuildName(c.root, c.xstal, c.job, c.set, c.pre, c.frameno, c.post, c.qfrm),
            c.want)
            << c.want;
}

TEST_F(FrnSeries, BreaksNamesIntoTheirParts) {
    struct Case {
        const char* name;
        const char *root, *xstal, *job, *set, *pre, *frameno, *post;
    };
    // The directory comes back without its leading slash and the root without its colon. A
    // one-character name such as a.001 stays the job instead of being used up as the run.
    const Case kCases[] = {
        {"/data/run1/abc_02_0100.qfrm", "", "data/run1", "abc", "02", "", "0100", ""},
        {"X:/data/abc12_x0034y.qfrm", "X", "data", "abc", "12", "_x", "0034", "y"},
        {"run7.qfrm", "", "", "run", "", "", "7", ""},
        {"plain.qfrm", "", "", "plain", "", "", "", ""},
        {"/data/abcdefg1.001", "", "data", "abcdefg", "1", "", "001", ""},
        {"a.001", "", "", "a", "", "", "001", ""},
    };
    for (const auto& c : kCases) {
        // The question marks reveal a part the call did not assign; an absent part must come back
        // empty.
        std::string r = "?", x = "?", j = "?", s = "?", p = "?", f = "?", po = "?";
        xrayc::frnBreakName(c.name, &r, &x, &j, &s, &p, &f, &po);
        EXPECT_EQ(r, c.root) << c.name;
        EXPECT_EQ(x, c.xstal) << c.name;
        EXPECT_EQ(j, c.job) << c.name;
        EXPECT_EQ(s, c.set) << c.name;
        EXPECT_EQ(p, c.pre) << c.name;
        EXPECT_EQ(f, c.frameno) << c.name;
        EXPECT_EQ(po, c.post) << c.name;
    }
}

TEST_F(FrnSeries, BuildAndBreakRoundTrip) {
    // The names begin with a slash because building puts one in front of the file name even when
    // root and directory are empty. The extension test tells the builder which form to produce.
    const char* kNames[] = {"/data/run1/abc_02_0100.qfrm", "/data/abc12_x0034y.qfrm",
                            "/data/abcdefg1.001"};
    for (const char* n : kNames) {
        std::string r, x, j, s, p, f, po;
        xrayc::frnBreakName(n, &r, &x, &j, &s, &p, &f, &po);
        EXPECT_EQ(xrayc::frnBuildName(r, x, j, s, p, f, po, xrayc::frnHasQFRMExtension(n)), n);
    }
}

TEST_F(FrnSeries, ParametersAreHeldToTheirRules) {
    // The run width is held to one less than the name width passed: 1 leaves 0 here, and 6 leaves
    // 5 further down. A name width of 1 is raised to 2, base 16 becomes 10 and base 40 becomes 36.
    xrayc::frnSetNamePar(1, 5, 16, 3, 40);
    int a, b, c, d, e;
    xrayc::frnGetNamePar(&a, &b, &c, &d, &e);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 10);
    EXPECT_EQ(d, 3);
    EXPECT_EQ(e, 36);

    xrayc::frnSetNamePar(6, 9, 36, 4, 10);
    xrayc::frnGetNamePar(&a, &b, &c, &d, &e);
    EXPECT_EQ(b, 5);
}

TEST_F(FrnSeries, EnvironmentSetsTheSeriesParameters) {
    setenv("KUVO_NAMECHARS", "6", 1);
    setenv("KUVO_RUNCHARS", "2", 1);
    setenv("KUVO_RUNBASE", "10", 1);
    setenv("KUVO_NUMCHARS", "4", 1);
    setenv("KUVO_NUMBASE", "36", 1);
    setenv("KUVO_STRICTB10", "1", 1);
    // The variables take effect at this call, so it has to follow the setenv calls and be repeated
    // after later changes.
    xrayc::frnGetLogicals();
    int a, b, c, d, e;
    xrayc::frnGetNamePar(&a, &b, &c, &d, &e);
    EXPECT_EQ(a, 6);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 10);
    EXPECT_EQ(d, 4);
    EXPECT_EQ(e, 36);
    EXPECT_TRUE(xrayc::frnGetNameStrict());

    // A width of 6 with 2 for the run leaves 4 for the job, and both numbers are padded with
    // zeros: 7 gives 07 and Z gives 000Z.
    EXPECT_EQ(xrayc::frnBuildName("", "", "abcdefgh", "7", "", "Z", "", false), "/abcd07.000Z");
    std::string r, x, j, s, p, f, po;
    xrayc::frnBreakName("/abcd07.000Z", &r, &x, &j, &s, &p, &f, &po);
    EXPECT_EQ(j, "abcd");
    EXPECT_EQ(s, "07");
    EXPECT_EQ(f, "000Z");
    std::string next;
    EXPECT_EQ(xrayc::frnNextName("/abcd07.000Z", &next, false), 0);
    // In base 36, Z is 35, so adding one carries: 000Z becomes 0010.
    EXPECT_EQ(next, "/abcd07.0010");

    // A variable that is not an integer leaves its parameter alone.
    setenv("KUVO_NUMCHARS", "many", 1);
    // Removing the variable does not switch strict mode off: an absent variable leaves the setting
    // as it was.
    unsetenv("KUVO_STRICTB10");
    xrayc::frnGetLogicals();
    xrayc::frnGetNamePar(&a, &b, &c, &d, &e);
    EXPECT_EQ(d, 4);
    EXPECT_TRUE(xrayc::frnGetNameStrict());
}

TEST_F(FrnSeries, StrInc) {
    std::string s = ".999";
    // The result is true when the number has run out. Outside strict mode the first digit can go
    // on to A, so .999 is not the end; in strict mode it is. The dot stays in front untouched.
    EXPECT_FALSE(xrayc::frnStrInc(&s, 10, true));
    EXPECT_EQ(s, ".A00");
    xrayc::frnSetNameStrict(true);
    s = ".999";
    EXPECT_TRUE(xrayc::frnStrInc(&s, 10, true));
}

}  // namespace
