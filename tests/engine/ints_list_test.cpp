// Listings of single spots and of the model profiles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crystal/hkl_lib.h"
#include "engine/int_lib.h"
#include "engine/ints_lib.h"
#include "xrayc/str_lib.h"

namespace {

// Shared by the whole file: keepLine appends to it and the tests read it back, so it must be
// cleared before each listing that is to be judged by itself.
std::vector<std::string> gLines;
int keepLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}

// A search limited to position 0 counts a line only if it begins with p. A record line that starts
// with "Reject:" is therefore not also counted as a plain one.
int countPrefix(const std::string& p) {
    int n = 0;
    for (const std::string& l : gLines) n += l.rfind(p, 0) == 0 ? 1 : 0;
    return n;
}

// Expected intensities go through the library's own formatter, so the tests pin the columns around
// a number without repeating its layout rules.
std::string real7(float v) {
    std::string s;
    xrayc::strFromF(v, &s, 7, true, false, 1e-30);
    return s;
}

// A spot of n records (the rest empty) of indices (1, -2, 3) onwards.
void makeSpot(RfReflection* rf, int n, const SpotStatus& st) {
    for (int j = 0; j < RF_MAXSPOTCOMP; ++j) {
        rf[j] = RfReflection();
        // The last record in use has a positive number and those before it negative ones: n = 2
        // gives -1, 2, then -999 for the unused rest.
        rf[j].iComponentNum = j < n ? (j == n - 1 ? j + 1 : -(j + 1)) : -999;
        rf[j].iHKLs = HKLs(1 + j, -2, 3, 1, 0, 0);
        rf[j].fI = 1234.5f;
        rf[j].fSigma = 12.25f;
        rf[j].iBatNo = 3;
        rf[j].xyzObs[0] = 10.5f, rf[j].xyzObs[1] = 20.25f, rf[j].xyzObs[2] = 7.5f;
        rf[j].fCorrel = 0.95f;
        rf[j].status = st;
    }
}

class IntsList : public ::testing::Test {
  protected:
    void SetUp() override {
        Profile::setDefaultSize(1, 1, 1);
        HKLs::hklSetSampCompound(nullptr);
        gLines.clear();
    }
    // The compound is static state. Resetting it here, which also happens after a failed ASSERT,
    // keeps the extra index column out of later tests.
    void TearDown() override { HKLs::hklSetSampCompound(nullptr); }
};

TEST_F(IntsList, RecordLinesCarryTheirSatelliteIndicesAndTheStatusCode) {
    SpotStatus st;
    st.set(3);
    st.set(16);
    RfReflection rf[RF_MAXSPOTCOMP];
    makeSpot(rf, 1, st);
    const std::string tail = " " + real7(1234.5f) + " " + real7(12.25f) +
                             " 3   10.50   20.25    7.50 -3.00 -3.00 -3.00   0.95 0011";
    // The return value points just past the records printed, so a caller can go on from there. A
    // single record gets the prefix but no heading.
    EXPECT_EQ(intsPrintReflection(1, rf, st, "Reject: ", keepLine), rf + 1);
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_EQ(gLines[0], "Reject:    1   -2    3  |  1" + tail);

    // a sample with one Q-vector shows m as well
    SampCompound s;
    s.s_addQ(0, xrayc::DVector(3, 0, 0.5, 0.0, 0.0));
    HKLs::hklSetSampCompound(s);
    gLines.clear();
    makeSpot(rf, 2, st);
    EXPECT_EQ(intsPrintReflection(2, rf, st, "", keepLine), rf + 2);
    // Two records make four lines: the heading, one line for each record and a closing line that
    // holds one blank.
    ASSERT_EQ(gLines.size(), 4u);
    EXPECT_EQ(gLines[0], "2 Components:");
    EXPECT_EQ(gLines[1], "   1   -2    3    1  | -1" + tail);
    EXPECT_EQ(gLines[2], "   2   -2    3    1  |  2" + tail);
    EXPECT_EQ(gLines[3], " ");
}

TEST_F(IntsList, VerbosityChoosesWhatASpotLists) {
    struct Case {
        const char* what;
        int verbosity;
        std::vector<int> flags;
        bool shapeOnly;
        int plainRecords, rejectRecords, goodProfiles, rejectedProfiles;
    };
    // The low digit is a level, while 0x10 and 0x40 are switches added to it. Flag 12 marks the
    // rejected cases. Flag 7 silences a spot even at 8, but 0x10 still lists its record, without
    // the "Reject:" prefix. The last case shows that a spot needs no flag 13 to be listed as good.
    const Case kCases[] = {
        {"good at 7", 7, {13}, false, 1, 0, 1, 0},
        {"good at 6", 6, {13}, false, 0, 0, 0, 0},
        {"good, every record", 0x10, {}, false, 1, 0, 0, 0},
        {"rejected at 3", 3, {12}, false, 0, 1, 0, 0},
        {"rejected at 2", 2, {12}, false, 0, 0, 0, 0},
        {"inactive rejected at 3", 3, {2, 12}, false, 0, 0, 0, 0},
        {"outside the frame at 4", 4, {3, 12}, false, 0, 0, 0, 1},
        {"inactive rejected at 5", 5, {2, 12}, false, 0, 1, 0, 0},
        {"rejected at 8", 8, {12}, false, 0, 1, 0, 1},
        {"unwanted at 8", 8, {7, 12}, false, 0, 0, 0, 0},
        {"unwanted, every record", 0x10 | 8, {7, 12}, false, 1, 0, 0, 0},
        {"shape only", 7, {}, true, 0, 0, 0, 0},
        {"shape only allowed", 0x40 | 7, {}, true, 1, 0, 1, 0},
    };
    Profile obs(1.0f, 1, 1, 1), var(1.0f, 1, 1, 1), mod(1.0f, 1, 1, 1);
    for (const Case& c : kCases) {
        SpotStatus st;
        for (int f : c.flags) st.set(f);
        RfReflection rf[RF_MAXSPOTCOMP];
        makeSpot(rf, 1, st);
        gLines.clear();
        intsWriteListVerbose(rf, c.shapeOnly, c.verbosity, obs, var, mod, 1.0f, keepLine);
        EXPECT_EQ(countPrefix("   1   -2    3  |"), c.plainRecords) << c.what;
        EXPECT_EQ(countPrefix("Reject:    1   -2    3  |"), c.rejectRecords) << c.what;
        EXPECT_EQ(countPrefix("Good Spot.  HKLs (1 component):    1  -2   3"), c.goodProfiles)
            << c.what;
        EXPECT_EQ(countPrefix("Rejected Spot.  HKLs (1 component):    1  -2   3"),
                  c.rejectedProfiles)
            << c.what;
        // One dashed line belongs to each profile listing, good or rejected, so its count must
        // equal the sum of both.
        EXPECT_EQ(countPrefix("------------------------"), c.goodProfiles + c.rejectedProfiles)
            << c.what;
        EXPECT_EQ(countPrefix("Projections"), 0) << c.what;
    }

    // two records: the text names both; 0x20 adds the projections
    SpotStatus good;
    RfReflection rf[RF_MAXSPOTCOMP];
    makeSpot(rf, 2, good);
    gLines.clear();
    intsWriteListVerbose(rf, false, 0x20 | 7, obs, var, mod, 1.0f, keepLine);
    EXPECT_EQ(countPrefix("Good Spot.  HKLs (2 components):    1  -2   3;    2  -2   3"), 1);
    EXPECT_EQ(countPrefix("Projections for 2 Components:"), 1);
    // The projection heading also contains "2 Components:", but not at its start, so only the
    // heading of the record list counts here.
    EXPECT_EQ(countPrefix("2 Components:"), 1);
}

TEST_F(IntsList, ProjectionsInPercentOfEachAxisLargestValue) {
    RfReflection rf[RF_MAXSPOTCOMP];
    makeSpot(rf, 1, SpotStatus());
    Profile obs(PROF_EMPTY, 1, 1, 1), var(1.0f, 1, 1, 1), mod(2.0f, 1, 1, 1);
    // nothing above the threshold: zeros everywhere
    intsPrintProjections(1, rf, obs, var, mod, 5.0f, 0.5f, keepLine);
    // With nothing summed there is no largest value to scale by, yet both rows are still printed,
    // as zeros.
    const std::string zeros = "   0   0   0 |    0   0   0 |    0   0   0";
    ASSERT_EQ(gLines.size(), 4u);
    EXPECT_EQ(gLines[0], "Projections for 1 Component:");
    EXPECT_EQ(gLines[1], "Projection HKL,I,Sigma:    1  -2   3  1.23450e+03  1.22500e+01");
    EXPECT_EQ(gLines[2], zeros);
    EXPECT_EQ(gLines[3], zeros);

    // two observed voxels (z, y, x) = (0, 0, 0) and (1, 0, -1); one with no variance is left out
    obs(0, 0, 0) = 1.0f;
    // The groups run x, y, z, each from -1 to 1. The two voxels add 1 at x = -1 and 1 at x = 0,
    // giving 100 100 0; both fall on y = 0, giving 0 100 0; z = 0 and z = 1 get 1 each, giving 0
    // 100 100. The constant model gives the same row because each axis is scaled to its own
    // maximum.
    obs(1, 0, -1) = 1.0f;
    obs(-1, 1, 1) = 50.0f;
    // If this voxel were counted, its 50 would become the largest value on each axis and push the
    // others down to a few percent.
    var(-1, 1, 1) = 0.0f;
    gLines.clear();
    intsPrintProjections(1, rf, obs, var, mod, 0.0f, 0.5f, keepLine);
    ASSERT_EQ(gLines.size(), 4u);
    const std::string want = " 100 100   0 |    0 100   0 |    0 100 100";
    EXPECT_EQ(gLines[2], want);
    EXPECT_EQ(gLines[3], want);
}

TEST_F(IntsList, ModelProfilesWithMasksOnlyWhenAsked) {
    // Models left by an earlier test would make the next call print something, so they are dropped
    // first.
    intTerm();
    gLines.clear();
    intPrintProfiles(1, false, false, keepLine);  // no models: nothing
    EXPECT_TRUE(gLines.empty());

    intConstruct(64, 64, 2, 5, 1, 1, 1, 2, 0.02f, false);
    std::vector<std::string> models, masks, average;
    gLines.clear();
    intModels()->print("", keepLine, 96, 100.0f, 0);
    // Swapping with a still empty vector saves the lines and also clears gLines for the next
    // listing.
    models.swap(gLines);
    intModels()->print("", keepLine, 96, 1.0f, 4);
    masks.swap(gLines);
    intModels()->printAverage("", keepLine, 96, 100.0f, 0);
    average.swap(gLines);

    // each listing reads the switch once for the process
    setenv("ZENT$PRINT_MASKS", "0", 1);
    intPrintProfiles(1, false, false, keepLine);
    EXPECT_EQ(gLines, models);

    // Since a value once read stays in force, the masks are tested through the other listing
    // function; a second call of intPrintProfiles would still follow the 0.
    setenv("ZENT$PRINT_MASKS", "1", 1);
    gLines.clear();
    intPrintAverageProfiles(1, false, keepLine);
    std::vector<std::string> want = average;
    // The masks follow the averages, and they are the same mask lines that the models print
    // themselves.
    want.insert(want.end(), masks.begin(), masks.end());
    EXPECT_EQ(gLines, want);
    unsetenv("ZENT$PRINT_MASKS");
    intTerm();
}

}  // namespace
