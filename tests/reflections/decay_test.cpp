/*
 * Checks the fit of time decay rates from repeated reflections and the correction of a file by
 * such rates. A test builds records in memory, writes them to a small file in a temporary
 * directory, runs the fit or the correction, and compares the returned numbers, printed lines,
 * warnings or the file read back. Printed output arrives through two callbacks that append to
 * global vectors, so a test that compares a second run must empty them first. The line fit itself
 * is tested on plain arrays, without a file.
 */
#include "reflections/decay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "reflections/rf_lib.h"
#include "tests/shell/temp_dir.h"
#include "xrayc/err_lib.h"

namespace {

namespace fs = std::filesystem;

// The expected values follow a fit in steps: an unweighted line, a choice of the points near it,
// then a final line through those with unit weights. The variances are S / D for the slope and Sxx
// / D for the intercept, with D = S Sxx - Sx Sx. For the outlier case D = 5 * 46 - 12 * 12 = 86.
TEST(DecayLineFit, FitsTheLineOfThePointsNearTheUnweightedLine) {
    struct Case {
        const char* what;
        std::vector<double> x, y, s;
        double slope, varslope, yintr, varyintr, cor;
    };
    // One point or none gives no slope, and the intercept is the lone y or 0. For sigma zero the
    // three counted points have S 3, Sx 6 and Sxx 14, so D = 42 - 36 = 6. For none accepted S is
    // 225, Sx 150 and Sxx 200, so D = 22500 and the slope variance is 225 / 22500 = 0.01.
    const Case kCases[] = {
        {"one point", {3}, {5}, {1}, 0, 0, 5, 0, 0},
        {"none", {}, {}, {}, 0, 0, 0, 0, 0},
        // the final fit has unit weights: S 2, Sx 1, Sxx 1
        {"two points", {0, 1}, {1, 3}, {0.5, 0.25}, 2, 2, 1, 1, 1},
        // y = 10 + 2x but 50 high at x = 3, 41 from the unweighted line; the others stay
        // within 12 of it: the line of the other five, S 5, Sx 12, Sxx 46
        {"outlier",
         {0, 1, 2, 3, 4, 5},
         {10, 12, 14, 66, 18, 20},
         {5, 5, 5, 5, 5, 5},
         2,
         5.0 / 86,
         10,
         46.0 / 86,
         1},
        // a point with sigma 0 never counts, though it lies near the unweighted line
        {"sigma zero", {0, 1, 2, 3}, {5, 1, 2, 3}, {0, 1, 1, 1}, 1, 0.5, 0, 14.0 / 6, 1},
        // unweighted line y = 10/3 misses all three: its slope and intercept with the
        // weighted fit's variances and correlation (weights 100, 100, 25)
        {"none accepted",
         {0, 1, 2},
         {0, 10, 0},
         {0.1, 0.1, 0.2},
         0,
         0.01,
         10.0 / 3,
         200.0 / 22500,
         1 / std::sqrt(5.0)},
    };
    for (const Case& c : kCases) {
        // The results start at -1, which no case expects, so an output left unwritten fails even
        // where 0 is wanted.
        double slope = -1, varslope = -1, yintr = -1, varyintr = -1, cor = -1;
        EXPECT_EQ(decayLineFit(c.x.data(), c.y.data(), c.s.data(), static_cast<int>(c.x.size()),
                               &slope, &varslope, &yintr, &varyintr, &cor),
                  0);
        EXPECT_NEAR(slope, c.slope, 1e-12) << c.what;
        EXPECT_NEAR(varslope, c.varslope, 1e-12) << c.what;
        EXPECT_NEAR(yintr, c.yintr, 1e-12) << c.what;
        EXPECT_NEAR(varyintr, c.varyintr, 1e-12) << c.what;
        EXPECT_NEAR(cor, c.cor, 1e-12) << c.what;
    }
}

std::vector<std::string> gLines;
struct Warning {
    int level;
    bool eow;
    std::string text;
    bool operator==(const Warning&) const = default;
};
std::vector<Warning> gWarnings;

int putLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}

int putWarn(int level, bool eow, const std::string& s) {
    gWarnings.push_back({level, eow, s});
    return 0;
}

void PrintTo(const Warning& w, std::ostream* os) {
    *os << w.level << (w.eow ? " end " : " ") << w.text;
}

// One record: indices (h, k, l), exposure time t, intensity and sigma, stl in 0.0001 per A.
RfReflection obs(int h, int k, int l, double t, float i, float s = 10, int stl = 2000) {
    // An stl of 2000 stands for 0.2, so the fit sees 0.04 for it. The position is fixed here; a
    // test that needs observations in different places moves one itself.
    RfReflection r;
    r.iHKLs = HKLs(h, k, l, 0, 0, 0);
    r.fAccumTime = static_cast<float>(t);
    r.fI = i;
    r.fSigma = s;
    r.iSTL = stl;
    r.xyzObs[0] = 100;
    r.xyzObs[1] = 100;
    r.iComponentNum = 1;
    return r;
}

// Each record its own spot, except runs of negative component numbers.
void writeRecords(const std::string& name, const std::vector<RfReflection>& recs) {
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "w", &ier);
    ASSERT_NE(fp, nullptr);
    for (const RfReflection& r : recs) rfWrite(fp, r, 0);
    ASSERT_EQ(rfClose(fp), 0);
}

// The list ends at the first result other than 0, so the end of the file and an unreadable record
// look alike. EXPECT_ is used for the open because ASSERT_ can't leave a function that returns a
// value.
std::vector<RfMulti> readSpots(const std::string& name) {
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "r", &ier);
    EXPECT_NE(fp, nullptr) << name;
    std::vector<RfMulti> v;
    if (fp == nullptr) return v;
    RfMulti m;
    while (rfReadMulti(fp, RfMask(), 0, &m) == 0) v.push_back(m);
    rfClose(fp);
    return v;
}

bool has(const std::string& line) {
    for (const std::string& l : gLines)
        if (l == line) return true;
    return false;
}

// Turns a thrown XCErr into its code, its text after the first blank and its facility. The code is
// the facility's number times 65536 plus the error number. When nothing is thrown the result is 0
// and both strings stay as they were; other exceptions pass through.
int errCode(const std::function<void()>& f, std::string* msg, std::string* facility) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        std::string s;
        const int code = e.get(&s);
        *msg = s.substr(s.find(' ') + 1);
        *facility = e.getFacility();
        return code;
    }
    return 0;
}

struct Result {
    int npts = -1;
    double slope = -1, yintr = -1, stl2min = -1, stl2max = -1;
};

// The suite shares one temporary directory, so tests use plain relative names and can see files of
// earlier tests. A new test needs file names of its own or must write them anew first.
class DecayTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sDir = enterTempDir("decay_test", &sOld); }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }
    void SetUp() override {
        gLines.clear();
        gWarnings.clear();
    }
    static Result fit(const std::string& name, double thresh = 3, int verbosity = 0) {
        Result r;
        decay(name, "", thresh, verbosity, &r.npts, &r.slope, &r.yintr, &r.stl2min, &r.stl2max,
              putLine, putWarn);
        return r;
    }
    static fs::path sDir, sOld;
};

fs::path DecayTest::sDir, DecayTest::sOld;

// Ten spots are read; the two-component one and the one at 2.99 sigma are dropped, which leaves
// eight. Three of them form the first check reflection: 1000, 900 and 800 at hours 0, 1 and 2, a
// slope of -100 over an intercept of 1000, hence the rate -0.1. (8, 8, 8) occurs once and gives no
// rate.
TEST_F(DecayTest, FindsCheckReflectionsAndFitsTheirRatesAgainstResolution) {
    RfReflection swingNear = obs(1, 2, 3, 1, 900), swingFar = obs(1, 2, 3, 2, 5000),
                 xFar = obs(1, 2, 3, 2, 5000), weak = obs(1, 2, 3, 3, 29.9f),
                 first = obs(7, 7, 7, 0, 100), second = obs(7, 7, 7, 0, 100);
    // A swing of 0.04 must still join the first observation; 0.06 must not, nor a position 12 away
    // in x. Both outsiders have intensity 5000, so the rate would be far from -0.1 if one joined.
    swingNear.fSwing = 0.04f;
    swingFar.fSwing = 0.06f;
    xFar.xyzObs[0] = 112;
    first.iComponentNum = -1;
    second.iComponentNum = 2;
    RfReflection zero = obs(4, 5, 6, 0, 30, 10, 1000);
    zero.iComponentNum = 0;  // counts as component 1
    writeRecords("checks.raw", {obs(1, 2, 3, 0, 1000), weak, first, second, swingNear, swingFar,
                                xFar, obs(1, 2, 3, 2, 800),
                                // I equal to three sigma is used
                                zero, obs(4, 5, 6, 1, 30, 10, 1000), obs(8, 8, 8, 0, 100)});
    const Result r = fit("checks.raw");
    // rates -0.1 at (sin theta / lambda)^2 0.04 and 0 at 0.01: the line through both
    EXPECT_EQ(r.npts, 2);
    EXPECT_NEAR(r.slope, -0.1 / 0.03, 1e-9);
    EXPECT_NEAR(r.yintr, 0.1 / 3, 1e-9);
    EXPECT_NEAR(r.stl2min, 0.01, 1e-12);
    EXPECT_NEAR(r.stl2max, 0.04, 1e-12);
    // The first Sigma column is the slope's standard deviation over the intercept. For (1, 2, 3) S
    // 3, Sx 3 and Sxx 5 give the variance 3 / 6, and 0.7071 / 1000 = 0.00071. For (4, 5, 6) the
    // variance is 2, and 1.4142 / 30 = 0.04714.
    const std::vector<std::string> want = {
        "",
        "Computing time decay correction from checks.raw",
        "",
        "    #   H   K   L   M   N   P Comp     Decay     Sigma   ST/L**2  Correl  Status",
        "    1   1   2   3   0   0   0    1    -0.100   0.00071  0.040000  -1.000       0",
        "    2   4   5   6   0   0   0    1     0.000   0.04714  0.010000   0.000       0",
        "",
        "Total reflections read from input file:              10",
        "Uninterpretable reflections (excluded):               0",
        "Number of multi-component refls (excluded):           1",
        "Number below I/sigma threshold (excluded):            1",
        "Remaining number considered for time decay:           8",
        "",
        "TIME DECAY RESULTS:  Decay rate vs (ST/L)**2",
        "     Decay    StdDev     Slope    StdDev   #Points    Correl    Status",
        "    0.0333    1.3744   -3.3333   47.1405         2   -1.0000         0"};
    EXPECT_EQ(gLines, want);
    EXPECT_TRUE(gWarnings.empty());

    // the observations above verbosity 2, the rate table from verbosity 2
    gLines.clear();
    fit("checks.raw", 3, 3);
    EXPECT_EQ(gLines[4], "");
    EXPECT_EQ(gLines[5],
              "    1   1   2   3   0   0   0    1    -0.100   0.00071  0.040000  -1.000 "
              "      0");
    EXPECT_EQ(gLines[6], " Obs#   Hours          Iobs         Icalc       delta I      sigma(I)");
    EXPECT_EQ(gLines[7], "    1   0.000   1.00000e+03   1.00000e+03   0.00000e+00   1.00000e+01");
    EXPECT_EQ(gLines[9], "    1   2.000   8.00000e+02   8.00000e+02   0.00000e+00   1.00000e+01");
    EXPECT_EQ(gLines[10], "");
    // The 16 lines of the short listing, plus 2 blank lines, 2 headings, 3 + 2 observations and 4
    // lines for the rate table.
    EXPECT_EQ(gLines.size(), want.size() + 2 + 2 + 5 + 4);
    EXPECT_EQ(gLines[gLines.size() - 3],
              "    # ST/L**2      DECAYobs     DECAYcalc         delta        StdDev");
    // The comparison stops after the observed rate, because the calculated rate and the difference
    // behind it may carry rounding error from the fit.
    EXPECT_EQ(gLines[gLines.size() - 2].substr(0, 27), "    0   0.040  -1.00000e-01");
    EXPECT_EQ(gLines.back().substr(0, 27), "    1   0.010   0.00000e+00");
    gLines.clear();
    fit("checks.raw", 3, 2);
    EXPECT_EQ(gLines.size(), want.size() + 4);
}

// One rate can't give a line against resolution, so the slope is exactly 0 and the intercept is
// that rate: 100, 90, 80 fall by 10 an hour from 100, which is -0.1. Without a check reflection
// the limits come back as 9999 and 0, the lower one above the upper.
TEST_F(DecayTest, FewerThanTwoCheckReflectionsGiveTheMeanRate) {
    struct Case {
        const char* what;
        std::vector<RfReflection> recs;
        int npts;
        double yintr, stl2min, stl2max;
        const char* results;
    };
    const Case kCases[] = {
        {"no repeats",
         {obs(1, 1, 1, 0, 100), obs(1, 1, 2, 0, 100)},
         0,
         0,
         9999,
         0,
         "    0.0000    0.0000    0.0000    0.0000         0    0.0000         0"},
        {"one",
         {obs(1, 1, 1, 0, 100), obs(1, 1, 1, 1, 90), obs(1, 1, 1, 2, 80)},
         1,
         -0.1,
         0.04,
         0.04,
         "   -0.1000    0.0000    0.0000    0.0000         1    0.0000         0"},
        // line 20 t - 10: no positive intensity at time 0, rate 0 with sigma 1
        {"intercept below zero",
         {obs(1, 1, 1, 1, 10, 1), obs(1, 1, 1, 2, 30, 1)},
         1,
         0,
         0.04,
         0.04,
         "    0.0000    0.0000    0.0000    0.0000         1    0.0000         0"},
    };
    for (const Case& c : kCases) {
        gLines.clear();
        writeRecords("few.raw", c.recs);
        const Result r = fit("few.raw", 0);
        EXPECT_EQ(r.npts, c.npts) << c.what;
        EXPECT_EQ(r.slope, 0) << c.what;
        EXPECT_NEAR(r.yintr, c.yintr, 1e-12) << c.what;
        EXPECT_NEAR(r.stl2min, c.stl2min, 1e-12) << c.what;
        EXPECT_NEAR(r.stl2max, c.stl2max, 1e-12) << c.what;
        EXPECT_EQ(gLines.back(), c.results) << c.what;
    }
    EXPECT_TRUE(
        has("    1   1   1   1   0   0   0    1     0.000   1.00000  0.040000   1.000 "
            "      0"));
}

// The 64 kept points lie on 1000 - t, so the rate is -1 / 1000. Six observations are surplus, but
// the warning comes once.
TEST_F(DecayTest, ACheckReflectionHoldsAtMost64Observations) {
    // 1000 - t for the first 64, far off the line after them
    std::vector<RfReflection> recs;
    for (int t = 0; t < 70; ++t) recs.push_back(obs(2, 0, 0, t, t < 64 ? 1000.0f - t : 5000.0f));
    writeRecords("many.raw", recs);
    const Result r = fit("many.raw", 3, 3);
    EXPECT_EQ(r.npts, 1);
    EXPECT_NEAR(r.yintr, -0.001, 1e-9);
    int obsLines = 0;
    for (const std::string& l : gLines)
        if (l.rfind("    1", 0) == 0 && l.find('e') != std::string::npos) ++obsLines;
    EXPECT_EQ(obsLines, 64);
    const std::vector<Warning> want = {
        {2, true, "WARNING:  #Observations/reflection exceeded available space"}};
    EXPECT_EQ(gWarnings, want);
}

// Twelve records numbered -1 and a closing 1 form one spot of 13 components, too many to be read.
// It counts as one uninterpretable reflection and the appended text as another; with the two of
// (1, 1, 1) the total is 4.
TEST_F(DecayTest, UnreadableSpotsAreCountedAndTooManyComponentsWarned) {
    std::vector<RfReflection> recs = {obs(1, 1, 1, 0, 100)};
    for (int i = 0; i < 13; ++i) {
        RfReflection r = obs(3, -4, 5, 0, 100);
        r.iComponentNum = i < 12 ? -1 : 1;
        recs.push_back(r);
    }
    recs.push_back(obs(1, 1, 1, 1, 90));
    writeRecords("thirteen.raw", recs);
    std::ofstream("thirteen.raw", std::ios::app) << "no reflection\n";
    const Result r = fit("thirteen.raw");
    EXPECT_EQ(r.npts, 1);  // the spot in between does not split the check reflection
    EXPECT_TRUE(has("Total reflections read from input file:               4"));
    EXPECT_TRUE(has("Uninterpretable reflections (excluded):               2"));
    const std::vector<Warning> want = {
        {2, true,
         "WARNING: Time decay--too many spot components; HKLMNP,line in file: 3-45000, 2"}};
    EXPECT_EQ(gWarnings, want);

    std::string msg, facility;
    gLines.clear();
    EXPECT_EQ(errCode([] { fit("nope.raw"); }, &msg, &facility), 2022 * 65536 + 1);
    EXPECT_EQ(facility, "DECAY");
    EXPECT_EQ(msg, "Can't open input file nope.raw");
    EXPECT_TRUE(gLines.empty());
}

// For b1 the stl of 5000 is 0.5, so its factor is 1 - (0.25 + 0.1) * 2 = 0.3. The statistics take
// one factor per spot, (0.9 + 1 + 0.01) / 3 = 0.637, so this 0.3 is not in the average.
TEST_F(DecayTest, ApplyScalesEveryComponentByItsOwnFactor) {
    RfReflection a = obs(1, 1, 1, 1, 100, 10, 0), b1 = obs(2, 2, 2, 2, 100, 10, 5000),
                 b2 = obs(2, 2, 2, 0, 100, 10, 0), c = obs(3, 3, 3, 20, 100, 10, 0);
    b1.iComponentNum = -1;
    b2.iComponentNum = 2;
    writeRecords("apply.raw", {a, b1, b2, c});
    double dmax = 0;
    // factors 1 - (s^2 + 0.1) t: 0.9; 0.3 and 1 (the spot's last counts); -1 held to 0.01
    decayApply("apply.raw", "", "applied.raw", "", 1.0, 0.1, 5, &dmax, putLine, putWarn);
    const std::vector<std::string> want = {
        "",
        "Applying decay correction from apply.raw to applied.raw",
        "",
        "Number of reflections read from input file  =          3",
        "Number of reflections corrected and written =          3",
        "Average, min, max correction factor:     0.637    0.010    1.000"};
    EXPECT_EQ(gLines, want);
    // Both values expected of dmax in this test fit one minus the smallest factor: 1 - 0.01 here,
    // and 1 - 9999 = -9998 for the empty file, where the minimum is still at its start.
    EXPECT_NEAR(dmax, 0.99, 1e-12);
    const std::vector<RfMulti> out = readSpots("applied.raw");
    ASSERT_EQ(out.size(), 3u);
    ASSERT_EQ(out[1].n(), 2);
    const float wantI[] = {90, 30, 100, 1}, wantS[] = {9, 3, 10, 0.1f};
    const RfReflection* recs[] = {&out[0].m_rf[0], &out[1].m_rf[0], &out[1].m_rf[1],
                                  &out[2].m_rf[0]};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(recs[i]->fI, wantI[i], 1e-4) << i;
        EXPECT_NEAR(recs[i]->fSigma, wantS[i], 1e-5) << i;
    }

    gLines.clear();
    writeRecords("none.raw", {});
    decayApply("none.raw", "", "none_out.raw", "", 0, 0, 0, &dmax, putLine, putWarn);
    EXPECT_EQ(gLines[3], "Number of reflections read from input file  =          0");
    EXPECT_EQ(gLines[5], "Average, min, max correction factor:     0.000 9999.000-9999.000");
    EXPECT_EQ(dmax, -9998);
    EXPECT_TRUE(fs::exists("none_out.raw"));
}

// The input holds six spots: a good one, huge, the pair, one of 13 components, a text line and
// another good one. 1e10 * 1e30 exceeds the float range of about 3.4e38 and becomes inf. Two spots
// are refused at writing, two can't be read, and the last one shows that the run goes on after a
// bad line.
TEST_F(DecayTest, ApplyReportsEverySpotItLeavesOut) {
    // factor 1 + 1e30 t: corrected intensities of 1e10 at t = 1 overflow and fit no column
    RfReflection huge = obs(4, -5, 6, 1, 1e10f, 1e9f, 0), pair1 = obs(5, 6, 7, 1, 1e10f, 1e9f),
                 pair2 = obs(5, 6, 7, 0, 1), many = obs(7, 7, 7, 0, 1);
    pair1.iComponentNum = -1;
    pair2.iComponentNum = 2;
    std::vector<RfReflection> recs = {obs(1, 1, 1, 0, 100), huge, pair1, pair2};
    for (int i = 0; i < 13; ++i) {
        many.iComponentNum = i < 12 ? -1 : 1;
        recs.push_back(many);
    }
    writeRecords("leave.raw", recs);
    std::ofstream("leave.raw", std::ios::app) << "no reflection\n";
    // writeRecords opens with w and would replace leave.raw, so the record that follows the bad
    // line is made in its own file and appended. The block closes the stream before decayApply
    // reads the result.
    writeRecords("tail.raw", {obs(2, 2, 2, 0, 50)});
    {
        std::ofstream out("leave.raw", std::ios::app);
        out << std::ifstream("tail.raw").rdbuf();
    }
    double dmax = 0;
    decayApply("leave.raw", "", "left.raw", "", 0, -1e30, 0, &dmax, putLine, putWarn);
    ASSERT_EQ(gWarnings.size(), 6u);
    // A refused spot gives a warning in two pieces, the second with eow true. The 4 in the last
    // text counts spots: the 13 components start at the fifth record.
    const std::vector<Warning> want = {
        {2, false,
         "WARNING: Can't write HKL,I,Sigma =    4  -5   6            inf            inf "},
        {2, true, "Reflection counted as \"BAD\" and omitted from output"},
        {2, false,
         "WARNING: Can't write 2 components starting with HKL,I,Sigma =    5   6   7        "
         "    inf            inf "},
        {2, true, "Reflection counted as \"BAD\" and omitted from output"},
        {2, true, "WARNING: Time decay--too many spot components; HKLMNP,line in file: 777000, 4"}};
    EXPECT_EQ(std::vector<Warning>(gWarnings.begin(), gWarnings.begin() + 5), want);
    // the reader's own text names the line
    EXPECT_TRUE(gWarnings[5].eow);
    EXPECT_NE(gWarnings[5].text.find("Bad item in reflection-file read; line#,item#,file= 18"),
              std::string::npos)
        << gWarnings[5].text;
    EXPECT_TRUE(has("Number of reflections read from input file  =          6"));
    EXPECT_TRUE(has("Number of reflections corrected and written =          2"));
    EXPECT_TRUE(has("Unreadable reflections (not written):         2"));
    EXPECT_EQ(readSpots("left.raw").size(), 2u);
}

TEST_F(DecayTest, ApplyTakesBackASpotRefusedAfterItsFirstRecord) {
    // the first record fits, the second overflows: nothing of the spot may stay in the output,
    // where its first record would join the next spot
    RfReflection first = obs(5, 6, 7, 0, 1), second = obs(5, 6, 7, 1, 1e10f, 1e9f);
    first.iComponentNum = -1;
    second.iComponentNum = 2;
    writeRecords("half.raw", {obs(1, 1, 1, 0, 100), first, second, obs(2, 2, 2, 0, 50)});
    double dmax = 0;
    decayApply("half.raw", "", "halfout.raw", "", 0, -1e30, 0, &dmax, putLine, putWarn);
    const std::vector<RfMulti> spots = readSpots("halfout.raw");
    // If the first record stayed, its negative component number would join it to (2, 2, 2) and the
    // file would still have two spots. The component counts and the h of the last spot tell the
    // difference.
    ASSERT_EQ(spots.size(), 2u);
    for (const RfMulti& m : spots) EXPECT_EQ(m.m_ncomponents, 1);
    EXPECT_EQ(spots[1].m_rf[0].iHKLs.h(), 2);
    EXPECT_TRUE(has("Number of reflections corrected and written =          2"));
}

// The cases follow the course of a call. Failures to open come before the two heading lines are
// printed, failures to read or to complete the output after them.
TEST_F(DecayTest, ApplyErrorsLeaveTheTargetAlone) {
    writeRecords("one.raw", {obs(1, 1, 1, 0, 100)});
    fs::create_directory("dir.raw");
    struct Case {
        const char* in;
        const char* out;
        int code;
        const char* msg;
        bool printed;
    };
    // On Linux a directory can be opened for reading, but reading from it fails, which leads to
    // code 3 and not 1. /dev/full can be opened too and refuses the data as a full disk would.
    const Case kCases[] = {
        {"nope.raw", "o1.raw", 1, "Can't open input file nope.raw", false},
        {"one.raw", "nodir/o2.raw", 2, "Can't open output file nodir/o2.raw", false},
        {"dir.raw", "o3.raw", 3, "Error reading input file dir.raw", true},
        {"one.raw", "/dev/full", 4, "Can't write output file /dev/full", true},
    };
    for (const Case& c : kCases) {
        gLines.clear();
        double dmax = 0;
        std::string msg, facility;
        EXPECT_EQ(
            errCode([&] { decayApply(c.in, "", c.out, "", 0, 0, 0, &dmax, putLine, putWarn); },
                    &msg, &facility),
            2022 * 65536 + c.code)
            << c.out;
        EXPECT_EQ(facility, "DECAY");
        EXPECT_EQ(msg.rfind(c.msg, 0), 0u) << msg;
        EXPECT_EQ(gLines.size(), c.printed ? 2u : 0u) << c.out;
    }
    for (const char* n : {"o1.raw", "o3.raw"}) EXPECT_FALSE(fs::exists(n)) << n;
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos)
            << e.path().filename();
}

}  // namespace
