/*
 * Feeds hand-made refinement results into the local-average accumulators and compares the listing
 * and the sent records with figures worked out separately. localSample supplies the model and
 * threeResults the results; zentaLSLocalAccum adds them up per component and per sample, and
 * zentaLSLocalPrint averages the sums, writes lines and warnings into gOut and passes averages to
 * recordLS, which keeps them in gSent. Accumulators, model copy, senders and both lists outlive a
 * test, so the fixture resets them around each one. Tests that loop over cases call SetUp
 * themselves before each case for the same reason.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "refine/zentals.h"
#include "tests/refine/listing_capture.h"

namespace {

using testutil::gOut;  // listing lines; warnings as "W<level><end>:text"
using testutil::putLine;
using testutil::putWarn;

// One call of the lsData sender, held by value so a test can look at it after the print has
// returned.
struct Sent {
    ZentaLSResultsType type;
    int isamp, nsamp, map[8], icomp, ncomp, run, frame;
    ZentaLSResults r;
};
// Records in the order they were sent: component averages first, then the overall average when
// there is one.
std::vector<Sent> gSent;

void recordLS(ZentaLSResultsType t, int is, int ns, const int* map, int ic, int nc, int run,
              int frame, const ZentaLSResults& r) {
    Sent s{t, is, ns, {}, ic, nc, run, frame, r};
    // The map arrives as a bare pointer, so the caller must supply at least eight entries; they
    // are copied because the array need not outlive the call.
    for (int k = 0; k < 8; ++k) s.map[k] = map[k];
    gSent.push_back(s);
}

// Finds the first listing line at or after from that equals s exactly, or gives -1. Tests locate a
// heading this way and then address the lines below it by offset, so one changed space in a
// heading makes the search fail.
int lineOf(const std::string& s, int from = 0) {
    // A negative from becomes a huge unsigned index, so the loop does not run and the answer is
    // -1.
    for (size_t i = static_cast<size_t>(from); i < gOut.size(); ++i)
        if (gOut[i] == s) return static_cast<int>(i);
    return -1;
}

bool listed(const std::string& s) {
    return lineOf(s) >= 0;
}

// rfind with position 0 can match only at the start of the line, which makes it a prefix test
// without a scan of the rest.
bool anyStartsWith(const std::string& prefix) {
    for (const auto& l : gOut)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// Formats up to seven doubles the way the listing does. Arguments beyond the conversions in f are
// ignored by snprintf, so short formats work too, but each conversion has to be one that takes a
// double.
std::string cfmt(const char* f, double a, double b = 0, double c = 0, double d = 0, double e = 0,
                 double g = 0, double h = 0) {
    // Longer text is cut at 255 characters; the widest format here, kCellFmt, fills 74 for values
    // that fit their columns.
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c, d, e, g, h);
    return buf;
}

// Three axes, three angles and the volume on one row: 6 x 10 + 14 = 74 columns.
constexpr const char* kCellFmt = "%10.4f%10.4f%10.4f%10.3f%10.3f%10.3f%14.2f";

// One sample of ncomp components at file numbers 0, 2, 4, ...
SampCompound localSample(int ncomp, int crysys, int mask) {
    SampCompound s;
    s.m_nSamples = 1;
    // Twice ncomp keeps the highest file number, 2 * ncomp - 2, below the total although every
    // other number is left out.
    s.m_nTotalComponents = 2 * ncomp;
    s.s_nComponents(0, ncomp);
    s.s_iCrysys(0, crysys);
    s.s_iMask(0, mask);
    for (int c = 0; c < ncomp; ++c) {
        // File numbers count from 0 and the map from 1. The second component gets file number 2
        // and map entry 3, which the listing shows as 1.2(3). The gaps make a mix-up of component
        // number and file number visible.
        s.sc_nInFile(0, c, 2 * c);
        s.s_iCompMap(0, c, 2 * c + 1);
    }
    return s;
}

// A local result: cell, corrected ESDs, volume and its ESD; the rest follows tag.
ZentaLSResults result(std::vector<float> cell, std::vector<float> esd, float vol, float volesd,
                      float tag = 0.0f) {
    ZentaLSResults r;
    for (int j = 0; j < 6; ++j) {
        r.m_cell[j] = cell[static_cast<size_t>(j)];
        r.m_cellesdcor[j] = esd[static_cast<size_t>(j)];
        // The uncorrected ESD is half the corrected one, so an average that used the wrong set
        // would show. For an ESD of 0.02 the weight is 2500, but from the uncorrected 0.01 it
        // would be 10000.
        r.m_cellesd[j] = 0.5f * esd[static_cast<size_t>(j)];
    }
    r.m_vol = vol;
    r.m_volesdcor = volesd;
    // All nine entries differ, so a transposed or shifted matrix cannot pass.
    for (int i = 0; i < 9; ++i) r.m_ort[i] = 0.01f * static_cast<float>(i + 1) + tag;
    for (int i = 0; i < 6; ++i) r.m_detpar[i] = static_cast<float>(i) + tag;
    for (int i = 0; i < 4; ++i) r.m_zeros[i] = 0.1f * static_cast<float>(i) + tag;
    for (int i = 0; i < 3; ++i) r.m_xtltrans[i] = -static_cast<float>(i) + tag;
    // The tag raises all four range limits together; a later result with a larger tag therefore
    // extends only the upper ends of the ranges.
    r.m_worstres = 8.0f + tag;
    r.m_bestres = 0.8f + tag;
    r.m_tthmin = 5.0f + tag;
    r.m_tthmax = 50.0f + tag;
    return r;
}

// Three results of a triclinic cell; one cell constant without ESD, the last volume too.
std::vector<ZentaLSResults> threeResults() {
    // The c axis has no ESD in any of the three, so each value weighs 1: its average is the plain
    // mean 12.00 and the ESD of that average is 1 / sqrt(3) = 0.57735.
    return {
        result({10.00f, 11.00f, 12.00f, 90.00f, 95.00f, 100.00f},
               {0.01f, 0.02f, 0.0f, 0.1f, 0.2f, 0.1f}, 1300.0f, 1.0f, 0.0f),
        result({10.02f, 11.01f, 12.03f, 90.05f, 95.10f, 99.90f},
               {0.02f, 0.02f, 0.0f, 0.1f, 0.1f, 0.1f}, 1305.0f, 2.0f, 0.3f),
        result({9.99f, 10.98f, 11.97f, 89.90f, 94.95f, 100.20f},
               {0.01f, 0.04f, 0.0f, 0.2f, 0.2f, 0.1f}, 1295.0f, 0.0f, 0.6f),
    };
}

// Gives each test empty accumulators, an empty listing and recordLS as the receiver of averages.
class ZentaLSLocalAverages : public ::testing::Test {
  protected:
    // Also called inside tests to begin another case, so it has to leave nothing behind from an
    // earlier call.
    void SetUp() override {
        gOut.clear();
        gSent.clear();
        ZentaLSClientSenders s;
        // Only this sender is filled in; the others stay as the default constructor leaves them.
        s.lsData = recordLS;
        zentalsSetClientSenders(s);
        zentaLSLocalInit();
    }
    void TearDown() override {
        // Default senders take recordLS out again, so later tests do not add to gSent.
        zentalsSetClientSenders(ZentaLSClientSenders());
        zentaLSLocalInit();
        zentaLSLocalSample() = SampCompound();
    }
};

// Follows one component through the whole path. For the a axis the weights are 10000, 2500 and
// 10000, so the average is (100000 + 25050 + 99900) / 22500 = 9.997778 and its ESD 1 / sqrt(22500)
// = 0.006667. The deviations of 10.00, 10.02 and 9.99 from their plain mean give 0.015275.
TEST_F(ZentaLSLocalAverages, WeightedAveragesAndSampleDeviationsAreListedAndSent) {
    const SampCompound s = localSample(1, 1, 0);
    // The last argument points to one result per component of the sample; with a single component,
    // the address of one result is enough.
    for (const auto& r : threeResults()) zentaLSLocalAccum(s, 0, &r);
    zentaLSLocalPrint(3, putLine, putWarn);

    // expected values worked out separately: weights 1 / esd^2 (1 without ESD), sample
    // deviations with n - 1, the volume of the averaged cell
    const double avg[6] = {9.997778, 11.002222, 12.0, 90.011111, 95.058333, 100.033333};
    const double esd[6] = {0.006667, 0.013333, 0.577350, 0.066667, 0.081650, 0.057735};
    const double dev[6] = {0.015275, 0.015275, 0.03, 0.076376, 0.076376, 0.152753};
    // The volume ESDs 1, 2 and none weigh 1, 0.25 and 1, hence 1 / sqrt(2.25) = 2/3. The deviation
    // 5 is that of 1300, 1305 and 1295.
    const double vol = 1294.5614, volesd = 2.0 / 3.0, voldev = 5.0;
    // A sample with one component sends just its own average; an overall record would only repeat
    // it.
    ASSERT_EQ(gSent.size(), 1u);
    const Sent& m = gSent[0];
    EXPECT_EQ(m.type, LOCAL_AVERAGE);
    EXPECT_EQ(m.isamp, 1);
    EXPECT_EQ(m.nsamp, 1);
    EXPECT_EQ(m.map[0], 1);
    EXPECT_EQ(m.icomp, 1);
    EXPECT_EQ(m.ncomp, 1);
    EXPECT_EQ(m.run, -9999);
    EXPECT_EQ(m.frame, -9999);
    // In an average this field carries the number of refinements averaged, not a count of
    // reflections.
    EXPECT_EQ(m.r.m_nrefl, 3);
    for (int j = 0; j < 6; ++j) {
        // The tolerance is relative, because the sums and results are partly in single precision
        // and the angles are some ten times larger than the axes.
        EXPECT_NEAR(m.r.m_cell[j], avg[j], 2e-5 * avg[j]) << j;
        // The two ESD fields change their meaning in an average: m_cellesd holds the ESD of the
        // weighted mean and m_cellesdcor the sample deviation of the inputs. The volume fields
        // follow the same scheme.
        EXPECT_NEAR(m.r.m_cellesd[j], esd[j], 1e-5) << j;
        EXPECT_NEAR(m.r.m_cellesdcor[j], dev[j], 1e-4) << j;
    }
    EXPECT_NEAR(m.r.m_vol, vol, 0.02);
    EXPECT_NEAR(m.r.m_volesd, volesd, 1e-5);
    EXPECT_NEAR(m.r.m_volesdcor, voldev, 1e-4);
    // plain means of the rest: the tags 0, 0.3 and 0.6 average to 0.3
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.r.m_ort[i], 0.01 * (i + 1) + 0.3, 1e-6) << i;
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.r.m_detpar[i], i + 0.3, 1e-5) << i;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(m.r.m_zeros[i], 0.1 * i + 0.3, 1e-6) << i;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(m.r.m_xtltrans[i], 0.3 - i, 1e-6) << i;
    // ranges: the widest seen
    EXPECT_FLOAT_EQ(m.r.m_worstres, 8.6f);
    // The low ends come from the first result and the high ends from the third, since the tag only
    // raises values.
    EXPECT_FLOAT_EQ(m.r.m_bestres, 0.8f);
    EXPECT_FLOAT_EQ(m.r.m_tthmin, 5.0f);
    EXPECT_FLOAT_EQ(m.r.m_tthmax, 50.6f);
    EXPECT_EQ(m.r.m_crysys, 1);

    const int head =
        lineOf("Local averages for component 1.1(1) (component 1 in sample 1, 1 in file)");
    ASSERT_GE(head, 0);
    EXPECT_EQ(gOut[static_cast<size_t>(head) + 1], "Number of local refinements averaged: 3");
    // The legend for the S.C(F) notation stands two lines above the first component heading.
    EXPECT_EQ(head, lineOf("Component numbers S.C(F) below: S=sample, C=component in sample, "
                           "F=component in file") +
                        2);
    // row j of the matrix stored column by column
    EXPECT_TRUE(listed(cfmt("%12.7f%12.7f%12.7f", 0.31, 0.34, 0.37)));
    const int cells = lineOf("Weighted average cell constants:");
    ASSERT_GE(cells, 0);
    // One line lies between the title and the values. The averages are formatted from the sent
    // record, which ties listing and message to the same numbers; the ESD and deviation rows are
    // formatted from the separate figures.
    EXPECT_EQ(gOut[static_cast<size_t>(cells) + 2],
              cfmt(kCellFmt, m.r.m_cell[0], m.r.m_cell[1], m.r.m_cell[2], m.r.m_cell[3],
                   m.r.m_cell[4], m.r.m_cell[5], m.r.m_vol));
    EXPECT_EQ(gOut[static_cast<size_t>(cells) + 3],
              cfmt(kCellFmt, esd[0], esd[1], esd[2], esd[3], esd[4], esd[5], volesd));
    EXPECT_EQ(gOut[static_cast<size_t>(cells) + 4],
              "Std deviations of the 3 input local LS results:");
    EXPECT_EQ(gOut[static_cast<size_t>(cells) + 5],
              cfmt(kCellFmt, dev[0], dev[1], dev[2], dev[3], dev[4], dev[5], voldev));
    EXPECT_TRUE(listed(cfmt("%12.4f%12.4f%12.3f%12.3f", 8.6, 0.8, 5.0, 50.6)));
    EXPECT_TRUE(listed("Crystal system constraint:            1  (Triclinic)"));
    // verbosity 3 adds zeros and translations
    EXPECT_TRUE(
        listed(cfmt("Goniometer zeros (deg):    %12.4f*%11.4f%12.4f*%11.4f    (*=never "
                    "refined)",
                    0.3, 0.4, 0.5, 0.6)));
    EXPECT_TRUE(listed("Crystal translations (pixels):         " +
                       cfmt("%12.4f%12.4f%12.4f", 0.3, -0.7, -1.7)));
    EXPECT_TRUE(
        listed(cfmt("                    %9.4f%9.4f%9.4f%9.4f%9.4f", 0.3, 1.3, 2.3, 3.3, 4.3) +
               cfmt("%9.4f", 5.3)));
    // Warnings carry their level right after the W, so these two prefixes cover levels 2 and 3.
    EXPECT_FALSE(anyStartsWith("W2") || anyStartsWith("W3"));
    // The overall block belongs to samples with several components only.
    EXPECT_FALSE(anyStartsWith("Overall local averages"));
    EXPECT_EQ(gOut.back(), "");
}

// With one input the weighted mean has to return that input, while a sample deviation does not
// exist.
TEST_F(ZentaLSLocalAverages, OneResultIsItsOwnAverageWithTooFewForDeviations) {
    const SampCompound s = localSample(1, 1, 0);
    const ZentaLSResults r = threeResults()[1];
    zentaLSLocalAccum(s, 0, &r);
    zentaLSLocalPrint(1, putLine, putWarn);
    ASSERT_EQ(gSent.size(), 1u);
    const ZentaLSResults& a = gSent[0].r;
    for (int j = 0; j < 6; ++j) {
        EXPECT_NEAR(a.m_cell[j], r.m_cell[j], 1e-6 * r.m_cell[j]) << j;
        // a single ESD comes back as itself; a missing one as 1 (weight 1)
        EXPECT_NEAR(a.m_cellesd[j], r.m_cellesdcor[j] > 0 ? r.m_cellesdcor[j] : 1.0f, 1e-6) << j;
        // The divisor n - 1 would be 0 here, so the deviation is given as 0 and the listing
        // carries a warning in place of the row.
        EXPECT_EQ(a.m_cellesdcor[j], 0.0f) << j;
    }
    // the volume is that of the cell, not the result's own figure of 1305
    EXPECT_NEAR(a.m_vol, 1302.0374, 0.02);
    // The single weight is 1 / 2^2 = 0.25, and 1 / sqrt(0.25) gives the ESD 2 back.
    EXPECT_FLOAT_EQ(a.m_volesd, 2.0f);
    EXPECT_EQ(a.m_volesdcor, 0.0f);
    const int dev = lineOf("Std deviations of the 1 input local LS results:");
    ASSERT_GE(dev, 0);
    // The warning takes the place of the deviations row, and the blocks after it still follow.
    EXPECT_EQ(gOut[static_cast<size_t>(dev) + 1], "W21:Too few (fewer than 2) local refinements");
    EXPECT_EQ(gOut[static_cast<size_t>(dev) + 2], "");
    EXPECT_EQ(gOut[static_cast<size_t>(dev) + 3], "Range of reflections used:");
    // verbosity 1: no zeros or translations, detector corrections still
    EXPECT_FALSE(anyStartsWith("Goniometer zeros"));
    EXPECT_TRUE(
        listed("Detector corrections:   X-Cen    Y-Cen     Dist    Pitch     Roll      Yaw"));
}

// Works on an accumulator of its own, apart from the shared ones, to read the sums directly.
TEST_F(ZentaLSLocalAverages, AResultWithoutAnyESDOnlyNamesThePlaceAndAMissingESDWeighsOne) {
    ZentaLSLocal acc;
    ZentaLSResults failed = threeResults()[0];
    for (float& e : failed.m_cellesdcor) e = 0.0f;
    // A negative ESD counts as missing just as a zero does.
    failed.m_cellesdcor[2] = -1.0f;
    acc.accum(3, 5, failed);
    EXPECT_EQ(acc.m_isamp, 3);
    EXPECT_EQ(acc.m_icomp, 5);
    EXPECT_EQ(acc.m_npts, 0);
    EXPECT_EQ(acc.m_sdcellSum(0), 0.0f);
    EXPECT_EQ(acc.m_fSDVolSum, 0.0f);
    EXPECT_EQ(acc.m_ortSum(0, 0), 0.0f);
    // The running maximum starts far below real values, so that the first result with a range
    // replaces it.
    EXPECT_EQ(acc.m_fResWorst, -1e6f);

    ZentaLSResults one = threeResults()[0];
    one.m_cellesdcor[0] = 0.0f;  // one constant without ESD is still a result
    acc.accum(1, 2, one);
    EXPECT_EQ(acc.m_npts, 1);
    // m_sdcellSum adds up the weights and m_cellSum weight times value: 1 and 10 for the a axis
    // without ESD, and 1 / 0.02^2 = 2500 for b. The sum of squares is unweighted, 12^2 = 144.
    EXPECT_FLOAT_EQ(acc.m_sdcellSum(0), 1.0f);
    EXPECT_FLOAT_EQ(acc.m_cellSum(0), 10.0f);
    EXPECT_FLOAT_EQ(acc.m_sdcellSum(1), 2500.0f);
    EXPECT_DOUBLE_EQ(acc.m_cellSqrSum(2), 144.0);
    // a result without a resolution range leaves the ranges alone
    ZentaLSResults noRange = one;
    noRange.m_bestres = 0.0f;
    // This would become the new maximum if the range were used; it must stay 50 while the result
    // itself is still counted.
    noRange.m_tthmax = 99.0f;
    acc.accum(1, 2, noRange);
    EXPECT_EQ(acc.m_npts, 2);
    EXPECT_FLOAT_EQ(acc.m_fTthMax, 50.0f);
    // Back to the starting values: sums at zero and the minimum far above real angles.
    acc.init();
    EXPECT_EQ(acc.m_npts, 0);
    EXPECT_EQ(acc.m_isamp, 0);
    EXPECT_EQ(acc.m_cellUnwSum(2), 0.0);
    EXPECT_EQ(acc.m_fTthMin, 1e6f);
}

// Component 1 receives results 0 and 1, component 2 receives results 1 and 2, and all four also go
// into the accumulator of the sample.
TEST_F(ZentaLSLocalAverages, SeveralComponentsAreFollowedByTheirShorterOverallBlock) {
    const SampCompound s = localSample(2, 1, 0);
    const auto rs = threeResults();
    for (int i = 0; i < 2; ++i) {
        // The array is indexed by component, so both components are accumulated in one call.
        const ZentaLSResults pair[2] = {rs[static_cast<size_t>(i)], rs[static_cast<size_t>(i) + 1]};
        zentaLSLocalAccum(s, 0, pair);
    }
    zentaLSLocalPrint(3, putLine, putWarn);
    ASSERT_EQ(gSent.size(), 3u);
    EXPECT_EQ(gSent[0].icomp, 1);
    EXPECT_EQ(gSent[0].ncomp, 2);
    EXPECT_EQ(gSent[1].icomp, 2);
    EXPECT_EQ(gSent[1].ncomp, 2);
    // Component number 0 with a count of 1 marks the overall record; its map still holds the
    // entries of both components.
    EXPECT_EQ(gSent[2].icomp, 0);
    EXPECT_EQ(gSent[2].ncomp, 1);
    EXPECT_EQ(gSent[2].map[1], 3);
    EXPECT_EQ(gSent[2].r.m_nrefl, 4);
    EXPECT_NEAR(gSent[0].r.m_cellesdcor[2], 0.0212132, 1e-5);  // stdev(12, 12.03)

    const int c2 =
        lineOf("Local averages for component 1.2(3) (component 2 in sample 1, 3 in file)");
    const int all = lineOf("Overall local averages, all components in sample 1");
    ASSERT_GT(c2, 0);
    ASSERT_GT(all, c2);
    EXPECT_EQ(gOut[static_cast<size_t>(all) + 1], "Number of local refinements averaged: 4");
    // From the overall heading to the end of the listing, so the lines of the component blocks are
    // not searched.
    std::vector<std::string> tail(gOut.begin() + all, gOut.end());
    for (const auto& l : tail) {
        // Matrix, zeros, translations and detector corrections belong to single components, so the
        // overall block leaves them out even at verbosity 3.
        EXPECT_NE(l, "Averaged orientation ('UB') matrix:");
        EXPECT_EQ(l.rfind("Goniometer zeros", 0), std::string::npos);
        EXPECT_EQ(l.rfind("Crystal translations", 0), std::string::npos);
        EXPECT_EQ(l.rfind("Detector corrections", 0), std::string::npos);
    }
    EXPECT_EQ(gOut.back(), "");
    EXPECT_EQ(tail[tail.size() - 2].rfind("Parameter constraint mask:", 0), 0u);
}

// Crystal system numbers outside the table are shown as its nearest end: -1 as 0 and 12 as 9.
TEST_F(ZentaLSLocalAverages, MaskAndCrystalSystemAreShownWithinTheirTables) {
    struct Case {
        int crysys, mask;
        const char* sys;
        const char* maskLine;
        std::vector<std::string> bits;
        int sent;
    };
    // Each set bit gives one letter in the summary and one line below it: 0x441 = 1024 + 64 + 1 =
    // 1089 gives X, L and S2.
    const Case kCases[] = {
        {-1,
         0,
         "Crystal system constraint:            0  (Unconstrained)",
         "Parameter constraint mask:            0  (0 = 0[hex])",
         {},
         0},
        {12,
         0x441,
         "Crystal system constraint:            9  (Cubic)",
         "Parameter constraint mask:         XLS2  (1089 = 441[hex])",
         {std::string(37, ' ') + " X: X Beam Center",
          std::string(37, ' ') + " L: Cell Axis Lengths",
          std::string(37, ' ') + "S2: Soft Constraint, Component 2->1"},
         9},
    };
    for (const auto& c : kCases) {
        // Without this the accumulators and the listing would still hold the case before.
        SetUp();
        const SampCompound s = localSample(1, c.crysys, c.mask);
        const auto rs = threeResults();
        for (const auto& r : rs) zentaLSLocalAccum(s, 0, &r);
        zentaLSLocalPrint(1, putLine, putWarn);
        ASSERT_EQ(gSent.size(), 1u) << c.crysys;
        // The message carries the number as limited to the table, while the mask goes through
        // unchanged.
        EXPECT_EQ(gSent[0].r.m_crysys, c.sent);
        EXPECT_EQ(gSent[0].r.m_mask, c.mask);
        // outside the table no tie applies
        EXPECT_NEAR(gSent[0].r.m_cell[1], 11.002222, 1e-4);
        EXPECT_TRUE(listed(c.sys)) << c.sys;
        const int m = lineOf(c.maskLine);
        ASSERT_GE(m, 0) << c.maskLine;
        // The lines for the bits follow the mask line directly and a blank line ends them, so an
        // extra line would be noticed.
        for (size_t b = 0; b < c.bits.size(); ++b)
            EXPECT_EQ(gOut[static_cast<size_t>(m) + 1 + b], c.bits[b]);
        EXPECT_EQ(gOut[static_cast<size_t>(m) + 1 + c.bits.size()], "");
    }
}

TEST_F(ZentaLSLocalAverages, CrystalSystemTiesCopyValuesAndDropFixedESDs) {
    struct Case {
        int crysys;
        int from[6];  // the constant whose average each takes
        bool esd[6];  // which keep their ESD
    };
    // In system 8, for example, b and c take the average of a, and the last two angles that of the
    // first; only a and the first angle keep an ESD. Fixed angles lose their ESD but keep their
    // averages: in system 9 the first stays 90.011111 and is not set to 90.
    const Case kCases[] = {
        {1, {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1}}, {2, {0, 1, 2, 3, 4, 5}, {1, 1, 1, 0, 0, 1}},
        {3, {0, 1, 2, 3, 4, 5}, {1, 1, 1, 0, 1, 0}}, {4, {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 0, 0}},
        {5, {0, 1, 2, 3, 4, 5}, {1, 1, 1, 0, 0, 0}}, {6, {0, 0, 2, 3, 4, 5}, {1, 0, 1, 0, 0, 0}},
        {7, {0, 0, 2, 3, 4, 5}, {1, 0, 1, 0, 0, 0}}, {8, {0, 0, 0, 3, 3, 3}, {1, 0, 0, 1, 0, 0}},
        {9, {0, 0, 0, 3, 4, 5}, {1, 0, 0, 0, 0, 0}},
    };
    const double avg[6] = {9.997778, 11.002222, 12.0, 90.011111, 95.058333, 100.033333};
    const double esd[6] = {0.006667, 0.013333, 0.577350, 0.066667, 0.081650, 0.057735};
    for (const auto& c : kCases) {
        SetUp();
        const SampCompound s = localSample(1, c.crysys, 0);
        for (const auto& r : threeResults()) zentaLSLocalAccum(s, 0, &r);
        // Verbosity 0 silences the block, yet the record is still sent.
        zentaLSLocalPrint(0, putLine, putWarn);
        ASSERT_EQ(gSent.size(), 1u) << c.crysys;
        for (int j = 0; j < 6; ++j) {
            EXPECT_NEAR(gSent[0].r.m_cell[j], avg[c.from[j]], 1e-4) << c.crysys << " " << j;
            EXPECT_NEAR(gSent[0].r.m_cellesd[j], c.esd[j] ? esd[j] : 0.0, 1e-5)
                << c.crysys << " " << j;
        }
        // verbosity 0 lists nothing of the block
        EXPECT_FALSE(anyStartsWith("Local averages"));
    }
}

// Covers three ways of having nothing to send: no usable result, weights that add up to zero, and
// no receiver.
TEST_F(ZentaLSLocalAverages, EmptyAccumulatorsAndZeroWeightSumsWarnAndSendNothing) {
    // two components, only the second with results; the first has none
    const SampCompound s = localSample(2, 1, 0);
    ZentaLSResults pair[2] = {threeResults()[0], threeResults()[1]};
    for (float& e : pair[0].m_cellesdcor) e = 0.0f;
    // ESDs so large that their weights vanish in single precision
    for (float& e : pair[1].m_cellesdcor) e = 1e20f;
    // In single precision the square of 1e20 is beyond the largest float, about 3.4e38, so its
    // inverse is 0.
    zentaLSLocalAccum(s, 0, pair);
    zentaLSLocalPrint(1, putLine, putWarn);
    EXPECT_TRUE(
        listed("W31:No local refinement data available for component 1 in sample 1 (1 in "
               "file)"));
    EXPECT_TRUE(listed("W21:Zero weight sum for one or more cell parameters"));
    EXPECT_TRUE(gSent.empty());
    // The sample accumulator holds only the second component's result, so it meets the same zero
    // sum.
    EXPECT_EQ(
        std::count(gOut.begin(), gOut.end(), "W21:Zero weight sum for one or more cell parameters"),
        2);  // the second component and the sample

    // after a fresh start nothing was accumulated anywhere: the place names the message
    SetUp();
    // Puts the model in place without accumulating, so the print knows its components but finds no
    // data for them.
    zentaLSLocalSample() = localSample(2, 1, 0);
    zentaLSLocalPrint(1, putLine, putWarn);
    EXPECT_TRUE(
        listed("W31:No local refinement data available for component 2 in sample 1 (3 in "
               "file)"));
    EXPECT_TRUE(listed("W31:No overall local refinement data available for sample 1"));
    EXPECT_TRUE(gSent.empty());

    // unregistered senders send nothing and the listing goes on
    SetUp();
    // Has to come after SetUp, which registers recordLS again.
    zentalsSetClientSenders(ZentaLSClientSenders());
    const ZentaLSResults r = threeResults()[0];
    zentaLSLocalAccum(localSample(1, 1, 0), 0, &r);
    zentaLSLocalPrint(1, putLine, putWarn);
    EXPECT_TRUE(gSent.empty());
    EXPECT_TRUE(listed("Weighted average cell constants:"));
}

TEST_F(ZentaLSLocalAverages, AccumulationKeepsTheModelAndIgnoresSamplesOutsideTheTable) {
    SampCompound s = localSample(1, 1, 0);
    const ZentaLSResults r = threeResults()[0];
    // The sample index must lie in 0 to 7; a call outside that range must not even copy the model,
    // so the sample count stays 0.
    zentaLSLocalAccum(s, 8, &r);
    zentaLSLocalAccum(s, -1, &r);
    EXPECT_EQ(zentaLSLocalSample().nSamples(), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(zentaLSLocalComp(0, i).m_npts, 0);
    zentaLSLocalAccum(s, 0, &r);
    EXPECT_EQ(zentaLSLocalSample().nSamples(), 1);
    EXPECT_EQ(zentaLSLocalComp(0, 0).m_npts, 1);
    // One call feeds both the accumulator of the component and that of the whole sample.
    EXPECT_EQ(zentaLSLocalOverall(0).m_npts, 1);
    // the copy is the model's, not a reference to it
    s.s_iCrysys(0, 9);
    EXPECT_EQ(zentaLSLocalSample().s_iCrysys(0), 1);
}

TEST_F(ZentaLSLocalAverages, AFreshStartForgetsTheModelOfTheLastCommand) {
    // what a command lists when nothing was accumulated in it, the process new
    zentaLSLocalPrint(1, putLine, putWarn);
    const std::vector<std::string> alone = gOut;
    // The listing without data is the yardstick for the comparison at the end; its length is
    // checked so that an empty listing cannot pass.
    ASSERT_EQ(alone.size(), 3u);

    // an earlier command accumulated a twin and then a single crystal; the next starts afresh
    const ZentaLSResults pair[2] = {threeResults()[0], threeResults()[1]};
    // The twin fills two component accumulators and the single crystal then replaces the model, so
    // the fresh start has to clear more than the last model names.
    zentaLSLocalAccum(localSample(2, 1, 0), 0, pair);
    zentaLSLocalAccum(localSample(1, 1, 0), 0, pair);
    zentaLSLocalInit();
    EXPECT_EQ(zentaLSLocalSample().nSamples(), 0);
    gOut.clear();
    gSent.clear();
    zentaLSLocalPrint(1, putLine, putWarn);
    EXPECT_EQ(gOut, alone);
    EXPECT_TRUE(gSent.empty());
}

}  // namespace
