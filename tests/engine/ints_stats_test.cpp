// Frame and run statistics of the integration.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/int_lib.h"
#include "engine/ints_lib.h"
#include "engine/ovr_lib.h"
#include "xrayc/mat_lib.h"

namespace {

// Collects the printed lines in order. Each test clears it before printing, since there is no
// fixture to do so.
std::vector<std::string> gLines;
int keepLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}

// Eighteen entries by nine columns, counted from 0: column 0 takes all records and columns 1 to 8
// one component number each. It starts from zero because the accumulator adds to what is there.
xrayc::XCMatrix<float> table() {
    xrayc::XCMatrix<float> t(18, 9, 0, 0);
    t = 0.0f;
    return t;
}

// One spot of one record: component, observed minus predicted, I, sigma, background, correlation.
struct Rec {
    int comp;
    float dx, dy, dz, fi, sigma;
    int bg;
    float correl, qusage;
    bool rejected;
};

// Fills only the first slot and marks the others unfilled, so each call adds a single record. The
// observed position is the predicted one plus the offsets, so the accumulator has to subtract to
// get them back.
void accum(const Rec& c, xrayc::XCMatrix<float>* t) {
    RfReflection rf[RF_MAXSPOTCOMP];
    for (RfReflection& r : rf) r.iComponentNum = -999;
    RfReflection& r = rf[0];
    r.iComponentNum = c.comp;
    r.xyzPred[0] = 100.0f, r.xyzPred[1] = 50.0f, r.xyzPred[2] = 3.0f;
    r.xyzObs[0] = 100.0f + c.dx, r.xyzObs[1] = 50.0f + c.dy, r.xyzObs[2] = 3.0f + c.dz;
    r.fIAggregate = c.fi;
    r.fI = -1.0f;  // the statistics read the aggregate
    r.fSigma = c.sigma;
    r.iBgSum = c.bg;
    r.fCorrel = c.correl;
    if (c.rejected) r.status.set(12);
    intsAccumFrameStats(rf, RF_MAXSPOTCOMP, 8, c.qusage, t);
}

const Rec kSpots[] = {
    {1, 0.5f, -1.0f, 0.2f, 100, 10, 20, 0.9f, 0.5f, false},
    {1, -0.5f, 0.0f, 0.2f, 10, 6, 30, 0.6f, 0.7f, false},   // 2 sigma above I: counts
    {1, 0.25f, 1.0f, -0.1f, 10, 5, 40, 0.3f, 0.9f, false},  // 2 sigma equal to I: does not
    {1, 9.0f, 9.0f, 9.0f, 1e6f, 1, 99, 1.0f, 0.3f, true},   // rejected: only its queue usage
};

TEST(IntsFrameStats, MeansRmsAndPercentagesOfTheGoodRecords) {
    xrayc::XCMatrix<float> t = table();
    for (const Rec& c : kSpots) accum(c, &t);
    // Until the table is finished it holds plain sums and counts: three good records, one of them
    // weak, but four queue usages, because the rejected spot counts there too.
    EXPECT_EQ(t.az(0, 0), 3.0f);
    EXPECT_EQ(t.az(11, 1), 1.0f);
    EXPECT_EQ(t.az(13, 0), 4.0f);
    // Turns the sums into means, rms values and percentages in place. The three sizes and the last
    // argument go into entries 14 to 17.
    intsFinishFrameStats(&t, 8, xrayc::DVector(3, 0, 1.5, 2.25, 0.75), 1.25f);
    struct Want {
        int entry;
        double value;
    };
    // Entry 1 is (0.5 - 0.5 + 0.25) / 3. Entry 9 averages I/sigma as (10 + 1.67 + 2) / 3, about
    // 4.56, printed below as 5. Entry 12 divides by four, not three: (0.5 + 0.7 + 0.9 + 0.3) / 4
    // is 60 percent.
    const Want kWant[] = {
        {0, 3},
        {1, 0.25 / 3},
        {2, 0},
        {3, 0.3 / 3},
        {4, std::sqrt((0.25 + 0.25 + 0.0625) / 3)},
        {5, std::sqrt(2.0 / 3)},
        {6, std::sqrt(0.09 / 3)},
        {7, 40},
        {8, 30},
        {9, (10 + 10.0 / 6 + 2) / 3},
        {10, std::sqrt((0.81 + 0.36 + 0.09) / 3)},
        {11, 100.0 / 3},
        {12, 2.4 * 100 / 4},
        {13, 4},
        {14, 1.5},
        {15, 2.25},
        {16, 0.75},
        {17, 1.25},
    };
    // Every spot belongs to component 1, so its column must agree with the one for all records.
    for (int col : {0, 1})
        for (const Want& w : kWant)
            EXPECT_NEAR(t.az(w.entry, col), w.value, 2e-6 * (1 + std::fabs(w.value)))
                << "column " << col << " entry " << w.entry;
    // a column without records keeps its zero sums
    for (int e = 0; e <= 13; ++e) EXPECT_EQ(t.az(e, 2), 0.0f) << e;
    // The last argument is written into every column, even one that has no records.
    EXPECT_EQ(t.az(17, 2), 1.25f);

    SampCompound one;
    // With a single component the line for all records would be repeated by the component's own,
    // so just the heading and one line are expected.
    one.m_nTotalComponents = 1;
    gLines.clear();
    intsPrintFrameStats(one, t, 12, "  .0012", true, keepLine);
    ASSERT_EQ(gLines.size(), 2u);
    EXPECT_EQ(gLines[0],
              "    # File #Ref  ErrX  ErrY  ErrZ  RmsX  RmsY  RmsZ Inorm #Sig %<2s <Cor> %Ful XSiz "
              "YSiz ZSiz  Beam");
    EXPECT_EQ(gLines[1],
              "   12.0012    3  0.08  0.00  0.10  0.43  0.82  0.17 40.000   5   33  0.65   60 1.50 "
              "2.25 0.75 1.250");
}

TEST(IntsFrameStats, ComponentNumbersAreHeldToTheTableAndEmptyFramesPrintZero) {
    xrayc::XCMatrix<float> t = table();
    // Component 9 is held to column 8 and 0 is raised to column 1, while -3 counts by its
    // magnitude in column 3. All three also count in column 0.
    accum({9, 0, 0, 0, 50, 5, 1, 0.5f, 0.0f, false}, &t);
    accum({0, 0, 0, 0, 50, 5, 1, 0.5f, 0.0f, false}, &t);
    accum({-3, 0, 0, 0, 50, 5, 1, 0.5f, 0.0f, false}, &t);
    EXPECT_EQ(t.az(0, 0), 3.0f);
    EXPECT_EQ(t.az(0, 8), 1.0f);
    EXPECT_EQ(t.az(0, 1), 1.0f);
    EXPECT_EQ(t.az(0, 3), 1.0f);
    EXPECT_EQ(t.az(13, 0), 0.0f);  // no queue usage given

    // two components of one sample: a line for all, one per component, then a blank line
    SampCompound two;
    two.m_nTotalComponents = 2;
    // The map gives the sample and m_iComp the component within it. File component 2 is thus
    // labelled 1.2(2).
    two.m_iMap(0) = 1, two.m_iMap(1) = 1;
    two.m_iComp(0) = 1, two.m_iComp(1) = 2;
    xrayc::XCMatrix<float> empty = table();
    // Finishing a table without records must not divide by its zero counts, and the zeros printed
    // below show that it does not.
    intsFinishFrameStats(&empty, 8, xrayc::DVector(3, 0, 1.0, 1.0, 1.0), 1.0f);
    gLines.clear();
    intsPrintFrameStats(two, empty, 3, ".0003", true, keepLine);
    ASSERT_EQ(gLines.size(), 6u);
    EXPECT_EQ(gLines[0],
              "Component numbers S.C(F) below: S=sample, C=component in sample, F=component in "
              "file");
    EXPECT_EQ(gLines[1].substr(0, 10), "  Comp    ");
    const std::string zeros =
        "    3.0003    0  0.00  0.00  0.00  0.00  0.00  0.00      0   0    0  0.00    0 1.00 "
        "1.00 1.00 1.000";
    EXPECT_EQ(gLines[2], "   All" + zeros);
    EXPECT_EQ(gLines[3], "1.1(1)" + zeros);
    EXPECT_EQ(gLines[4], "1.2(2)" + zeros);
    EXPECT_EQ(gLines[5], " ");
}

// Finds a line of the run summary by its exact label. The summary keeps ownership of the object,
// so the pointer is only for reading while the summary exists.
const OvrStatistic* row(const std::string& label) {
    for (const auto& s : ovrRunStats().m_p)
        if (s->label() == label) return s.get();
    ADD_FAILURE() << "no row " << label;
    return nullptr;
}

TEST(IntsOverallStats, HandsTheSpotWithExtentsAndFullScaleToTheRunSummary) {
    // The summary is shared by the whole process, so it is started afresh here and again at the
    // end of the test.
    ovrInit();
    // The call without a name comes first, so that ends left by earlier calls do not enter the
    // comparison. After it 5000 is both minimum and maximum, and 4000 then replaces just the
    // minimum.
    intsAccumFullScaleStats(0, nullptr);
    const std::string lo = "f.0002", hi = "f.0001";
    intsAccumFullScaleStats(5000, &hi);  // the first named call sets both ends
    intsAccumFullScaleStats(4000, &lo);
    Profile p(0.0f, 3, 3, 3);
    p.fillGaussian();
    float peak = 0;
    for (const float v : p) peak = std::max(peak, v);
    // The same threshold, 30 percent of the peak, goes to getExtents here and to the accumulation
    // below, so the extents found here can serve as the expected values.
    const float thresh = 0.3f * peak;
    xrayc::FVector ext(3, 0), face(3, 0);
    p.getExtents(thresh, &ext, &face);

    RfReflection rf[RF_MAXSPOTCOMP];
    for (RfReflection& r : rf) r.iComponentNum = -999;
    rf[0].iComponentNum = 1;
    rf[0].fI = rf[0].fIAggregate = 100;
    rf[0].fSigma = 5;
    intsAccumOverallStats(rf, p, &thresh, 10.0f, 0.1, 0.2, xrayc::DVector(3, 0, 0.0, 0.0, 0.0),
                          false, false, false);
    const OvrStatistic* mn = row("Minimum pixel ceiling(frame):");
    const OvrStatistic* mx = row("Maximum pixel ceiling(frame):");
    const OvrStatistic* used = row("Percent of profile used in X,Y,Z:");
    // Has to be fatal, because the pointers are used right after it and row returns null for a
    // missing label.
    ASSERT_TRUE(mn && mx && used);
    EXPECT_EQ(mn->x(0), 4000);
    EXPECT_EQ(mn->qualifier(), "(" + lo + ")");
    EXPECT_EQ(mx->x(0), 5000);
    EXPECT_EQ(mx->qualifier(), "(" + hi + ")");
    for (int k = 0; k < 3; ++k) {
        EXPECT_GT(ext.az(k), 0.0f);
        // The summary shows percent while getExtents gives fractions, hence the factor 100.
        EXPECT_NEAR(used->x(k), 100 * ext.az(k), 1e-4) << k;
    }
    ovrInit();
}

TEST(IntsProfileStats, ZerosWithoutModelsOrRoomElseTheModelsFigures) {
    // Drops models that an earlier test may have left, since the first part needs a state without
    // them.
    intTerm();
    // Filled with 7 beforehand, so zeros afterwards prove that the call wrote them.
    xrayc::FVector p(9, 0), w(9, 0);
    p = 7.0f;
    w = 7.0f;
    intGetProfileStats(&p, &w);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(p.az(i) + w.az(i), 0.0f) << i;

    intConstruct(64, 64, 2, 5, 3, 3, 3, 9, 0.02f, false);
    for (int i = 0; i < 9; ++i) {
        // Both series differ from region to region and from each other, so a shifted index or
        // exchanged arrays would be noticed.
        intModels()->m_prof_nsigma.az(i) = 1.0f + i;
        intModels()->m_work_nsigma.az(i) = 20.0f + i;
    }
    intGetProfileStats(&p, &w);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(p.az(i), 1.0f + i);
        EXPECT_EQ(w.az(i), 20.0f + i);
    }
    // One array is an element short for the nine regions. Both then come back as zeros, including
    // the one that has enough room.
    xrayc::FVector shortp(8, 0), shortw(9, 0);
    shortp = 3.0f;
    shortw = 3.0f;
    intGetProfileStats(&shortp, &shortw);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(shortp.az(i), 0.0f);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(shortw.az(i), 0.0f);
    intTerm();
}

}  // namespace
