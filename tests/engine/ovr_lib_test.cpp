/*
 * Feeds hand-made spot records to the run and all-runs statistics through ovrAccum and checks the
 * rows that change, the printed listings and the profile correlation filter. Both sets outlive a
 * single test, so ovrInit must come before records are fed whose totals are compared. A row is
 * addressed by its position in the set, and the tests depend on that order. Printed lines go
 * through the callbacks into one shared buffer, which is cleared before a listing whose lines are
 * checked. The filter tests first build the histogram with ovrAccum, then run ovrFilter on small
 * files and read the counts from the all-runs set.
 */
#include "engine/ovr_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "tests/shell/temp_dir.h"
#include "xrayc/err_lib.h"

namespace {

namespace fs = std::filesystem;

// The listing lines of the last call.
std::vector<std::string>& lines() {
    // The vector lives for the whole program and is shared by both callbacks, so whoever wants the
    // output of a single call clears it first.
    static std::vector<std::string> v;
    return v;
}
// Stores the line without a line end, since a callback receives one line at a time; listing() puts
// the line ends back.
int putLine(const std::string& s) {
    lines().push_back(s);
    return 0;
}
// Drops the first two arguments and marks the text with a prefix, so a test can tell from the
// shared buffer which callback a line came through and in what order.
int putWarn(int, bool, const std::string& s) {
    lines().push_back("WARN " + s);
    return 0;
}
// Each line preceded by a line end, as the golden texts are written.
std::string listing(void (*print)(OVR_PINT_PUTLINEFUNC)) {
    // Without this the lines of an earlier listing would precede the new one.
    lines().clear();
    print(putLine);
    // The golden raw strings begin with a line end right after their opening parenthesis, so the
    // rebuilt text has to start with one too.
    std::string s = "\n";
    for (const std::string& l : lines()) s += l + "\n";
    return s;
}

// A written singlet with the values the rows read.
RfReflection spot(float i, float sigma, float correl = 0.5f) {
    RfReflection r;
    r.fI = i;
    r.fSigma = sigma;
    r.fCorrel = correl;
    // 1.0 is above the 0.9 limit, so a plain spot does not count as spanning more than one frame;
    // tests that want that lower the value.
    r.fNonPartial = 1.0f;
    r.iOvStrength = -9999;
    r.iComponentNum = 1;
    return r;
}

// Sets the given status bits on a spot of intensity 10 and sigma 1. The overlap strength matters
// for the overlap rows: 0 counts as partial, and other strengths are told apart by flag 13.
RfReflection flagged(std::initializer_list<int> flags, int ovStrength = -9999) {
    RfReflection r = spot(10, 1);
    for (int f : flags) r.status.set(f);
    r.iOvStrength = ovStrength;
    return r;
}

// Keeps the address of the record, not a copy, so the record must outlive the input; pass a named
// record and not a temporary.
OvrStatInput input(const RfReflection& rf, int ncomp = 1) {
    OvrStatInput p;
    p.m_rf = &rf;
    p.m_ncomponents = ncomp;
    // The limit is reached at equality: a spot of intensity 100 and sigma 10 counts as strong in
    // the small-run listing.
    p.m_strong = 10;
    return p;
}

// A spot entering the write-behind cache. It adds to the predicted total and the cache rows, while
// its spot figures wait for the release.
OvrStatInput cached(const RfReflection& rf) {
    OvrStatInput p = input(rf);
    p.m_bWasCached = true;
    return p;
}

// A spot leaving the cache. It is not counted as predicted a second time, because that happened on
// entry.
OvrStatInput released(const RfReflection& rf) {
    OvrStatInput p = input(rf);
    p.m_bFromCache = true;
    return p;
}

double row(const OvrStatSet& s, int j, int el = 0) {
    return s.m_p[j]->x(el);
}

// The rows a record changes in the run set, as (row, element) pairs.
std::vector<std::pair<int, int>> changedRows(const OvrStatInput& p) {
    // Clears both sets, so anything accumulated before the call is lost and two calls in a row do
    // not add up.
    ovrInit();
    const OvrStatSet& run = ovrRunStats();
    std::vector<std::vector<double>> before;
    for (const auto& r : run.m_p) {
        std::vector<double> v;
        // Values are copied before the record is fed, because the set is updated in place.
        for (int i = 0; i < r->nEl(); ++i) v.push_back(r->x(i));
        before.push_back(v);
    }
    ovrAccum(p);
    std::vector<std::pair<int, int>> changed;
    // The comparison is exact, so a row that was fed but still shows its starting value is not
    // reported. Tests therefore pick non-zero figures for the rows they expect to see.
    for (size_t j = 0; j < run.m_p.size(); ++j)
        for (int i = 0; i < run.m_p[j]->nEl(); ++i)
            if (run.m_p[j]->x(i) != before[j][static_cast<size_t>(i)])
                changed.emplace_back(static_cast<int>(j), i);
    return changed;
}

std::vector<int> changedRowNumbers(const OvrStatInput& p) {
    std::vector<int> v;
    // The pairs arrive in row order, so comparing with the last number kept is enough to drop
    // repeats from rows with several elements.
    for (const auto& c : changedRows(p))
        if (v.empty() || v.back() != c.first) v.push_back(c.first);
    return v;
}

// Compared character by character, blanks included. The minimum ceiling starts at the largest
// 32-bit integer so that a lower ceiling replaces it, the maximum starts at 0, and averages over
// no spots print as zero.
const char* const kEmptyRunListing = R"(

Overall Integration Statistics for this run ("*" => excluded from output)

Spots with topped/rescanned pixels:             0
Total topped/rescanned pixels:                  0
Minimum pixel ceiling(frame):          2147483647()
Maximum pixel ceiling(frame):                   0()

Total spots predicted:                          0
Spots with absolute HKL > 511:                  0*
Spots outside resolution limit:                 0*
Spots outside active detector area:             0*
Outside frame limits:                           0*
Spots exceeding frame queue size:               0*
Collisions(same XY, adjacent frame):            0*
Spots exceeding dynamic range:                  0*
Spots with too many spot components:            0*
Spots with large Lorentz factor:                0*
Spots with too much missing I:                  0*
Spots with too few BG pixels:                   0*
Spots below I/sigma threshold:                  0*
Spots left in Write-Behind Cache:               0*
Spots with unwanted components:                 0*
Total unwanted components:                      0*
Good spots written:                             0
Total spot components written:                  0
Twin overlaps integrated:                       0
Partial, strong, full overlaps:                 0       0       0
Full overlaps collapsed to singlet:             0
Singlets (used in stats below):                 0
Twin overlaps written:                          0

Average Intensity:                              0
Average I/sigma:                                0
% over "strong" threshold:                   0.00
% less than 2 sigma:                         0.00
% which spanned more than 1 frame:           0.00

Average X,Y,Z positional errors:             0.00    0.00    0.00
RMS X,Y,Z positional errors:                 0.00    0.00    0.00
% X,Y,Z more than 0.5 pixel:                 0.00    0.00    0.00
% X,Y,Z more than 1.0 pixel:                 0.00    0.00    0.00

Avg % profile volume populated:              0.00
Avg % profile volume integrated:             0.00
Avg % profile missing I:                     0.00
Avg % profile missing volume:                0.00
Avg % volume overlap in H,K,L:               0.00    0.00    0.00
Percent of profile used in X,Y,Z:            0.00    0.00    0.00
Max % intensity on XYZ boundaries:           0.00    0.00    0.00

Average spot-shape correlation:             0.000
RMS spot-shape correlation:                 0.000

Profile Shape Correlation
I/sigma from     to    Correl       +/-       #
         0.0    1.0     0.000     0.000       0
         1.0    2.0     0.000     0.000       0
         2.0    4.0     0.000     0.000       0
         4.0    8.0     0.000     0.000       0
         8.0   16.0     0.000     0.000       0
        16.0   32.0     0.000     0.000       0
        32.0   64.0     0.000     0.000       0
        64.0  128.0     0.000     0.000       0
       128.0  256.0     0.000     0.000       0

Write-behind Cache Diagnostics
Entered in Write-Behind Cache:                  0
Removed from WBC:                               0
Partial overlaps from WBC:                      0
Exceeding queue size from WBC:                  0
With > 12 components from WBC:                  0
)";

// The statistics rest on two singlets: average intensity (100 - 5) / 2 = 47.5, I/sigma (100 - 5) /
// (10 + 5) = 6.3333, mean correlation (0.9 + 0.3) / 2 = 0.6 and its rms sqrt((0.81 + 0.09) / 2) =
// 0.671. The X errors 0.6 and -0.7 average to -0.05. The missing and overlap percentages are the
// second singlet's input figures, not means of the two.
const char* const kAllRunsListing = R"(

Global Integration Statistics for all runs ("*" => excluded from output)

Spots with topped/rescanned pixels:             1
Total topped/rescanned pixels:                  2
Minimum pixel ceiling(frame):               50000(f_0003.sfrm)
Maximum pixel ceiling(frame):               65535(f_0002.sfrm)

Total spots predicted:                          6
Spots with absolute HKL > 511:                  0*
Spots outside resolution limit:                 1*
Spots outside active detector area:             0*
Outside frame limits:                           0*
Spots exceeding frame queue size:               1*
Collisions(same XY, adjacent frame):            0*
Spots exceeding dynamic range:                  0*
Spots with too many spot components:            0*
Spots with large Lorentz factor:                0*
Spots with too much missing I:                  0*
Spots with too few BG pixels:                   0*
Spots below I/sigma threshold:                  0*
Spots left in Write-Behind Cache:               1*
Spots with unwanted components:                 0*
Total unwanted components:                      0*
Good spots written:                             3
Total spot components written:                  4
Twin overlaps integrated:                       1
Partial, strong, full overlaps:                 0       0       1
Full overlaps collapsed to singlet:             1
Singlets (used in stats below):                 2
Twin overlaps written:                          0

Average Intensity:                           47.5
Average I/sigma:                           6.3333
% over "strong" threshold:                  50.00
% less than 2 sigma:                        50.00
% which spanned more than 1 frame:          50.00

Average X,Y,Z positional errors:            -0.05   -0.40   -0.60
RMS X,Y,Z positional errors:                 0.65    0.89    1.00
% X,Y,Z more than 0.5 pixel:               100.00   50.00   50.00
% X,Y,Z more than 1.0 pixel:                 0.00   50.00   50.00

Avg % profile volume populated:             80.00
Avg % profile volume integrated:            40.00
Avg % profile missing I:                     7.00
Avg % profile missing volume:               20.00
Avg % volume overlap in H,K,L:               4.00    5.00    6.00
Percent of profile used in X,Y,Z:           90.00   60.00   70.00
Max % intensity on XYZ boundaries:           1.00    2.00    3.00

Average spot-shape correlation:             0.600
RMS spot-shape correlation:                 0.671

Profile Shape Correlation
I/sigma from     to    Correl       +/-       #
         0.0    1.0     0.300     0.000       1
         1.0    2.0     0.000     0.000       0
         2.0    4.0     0.000     0.000       0
         4.0    8.0     0.000     0.000       0
         8.0   16.0     0.900     0.000       1
        16.0   32.0     0.000     0.000       0
        32.0   64.0     0.000     0.000       0
        64.0  128.0     0.000     0.000       0
       128.0  256.0     0.000     0.000       0

Write-behind Cache Diagnostics
Entered in Write-Behind Cache:                  2
Removed from WBC:                               1
Partial overlaps from WBC:                      1
Exceeding queue size from WBC:                  1
With > 12 components from WBC:                  0

Global Sums for Filtering Based on Spot Shape
Number of spots read:                          15
LS-fit intensities scaled:                      5
Full overlaps included in above:                1
Rejected due to poor spot shape:                3
Unwritable (I, sigma too large):                1
Number written:                                11
)";

// Every element of every row of a set.
std::vector<std::vector<double>> values(const OvrStatSet& s) {
    // The result is a detached copy, usable as a snapshot across later feeding. It holds numbers
    // and no qualifiers, so a wrong frame name would not show in a comparison of two such copies.
    std::vector<std::vector<double>> v;
    for (const auto& r : s.m_p) {
        std::vector<double> e;
        for (int i = 0; i < r->nEl(); ++i) e.push_back(r->x(i));
        v.push_back(e);
    }
    return v;
}

// Returns the counts in the order of the CorrfiltStats initialisers: read, scaled, full overlaps,
// rejected, unwritable, written.
std::vector<int> filterSums() {
    std::vector<int> v;
    const OvrStatSet& all = ovrAllStats();
    // The range is half-open and taken from the all-runs set; the run set marks the absence of
    // these rows with a start of -1, which cannot be used as an index.
    for (int j = all.m_corrfilt_start; j < all.m_corrfilt_end; ++j)
        v.push_back(static_cast<int>(all.m_p[j]->x(0)));
    return v;
}

// Fixes the positions other tests write as bare numbers, such as 4 for predicted spots, 20 for
// good spots written, 45 to 53 for the nine histogram bins and 54 to 58 for the cache diagnostics.
// Inserting a row shifts them all.
TEST(OvrStatSet, RunSetHas59RowsAndTheAllRunsSetAddsSixFilterSums) {
    const OvrStatSet run(false), all(true);
    EXPECT_EQ(run.m_p.size(), 59u);
    EXPECT_EQ(all.m_p.size(), 65u);
    EXPECT_EQ(run.m_hist_start, 45);
    EXPECT_EQ(run.m_hist_end, 54);
    EXPECT_EQ(all.m_hist_start, 45);
    EXPECT_EQ(all.m_hist_end, 54);
    EXPECT_EQ(run.m_corrfilt_start, -1);
    EXPECT_EQ(run.m_corrfilt_end, 0);
    EXPECT_EQ(all.m_corrfilt_start, 59);
    EXPECT_EQ(all.m_corrfilt_end, 65);
    EXPECT_FALSE(run.m_global);
    EXPECT_TRUE(all.m_global);
    // The 59 shared rows must have the same types in the same order, so that one row number means
    // the same statistic in both sets. typeid on a reference gives the type of the actual row
    // object.
    for (size_t j = 0; j < run.m_p.size(); ++j) {
        const OvrStatistic& a = *run.m_p[j];
        const OvrStatistic& b = *all.m_p[j];
        EXPECT_EQ(typeid(a), typeid(b)) << j;
    }
    EXPECT_EQ(run.m_p[0]->title(),
              "Overall Integration Statistics for this run (\"*\" => excluded from output)");
    EXPECT_EQ(all.m_p[0]->title(),
              "Global Integration Statistics for all runs (\"*\" => excluded from output)");
}

TEST(OvrStatSet, InitNewRunAndFeedingTouchOnlyTheirSets) {
    const RfReflection rf = spot(50, 5);
    const CorrfiltStats cs{10, 4, 1, 2, 0, 8};
    ovrInit();
    ovrAccum(input(rf));
    ovrAccumCorrfilt(cs);
    // The references are taken once and read again after ovrNewRun and ovrInit, so this test also
    // needs both calls to reset the sets in place.
    const OvrStatSet& run = ovrRunStats();
    const OvrStatSet& all = ovrAllStats();
    EXPECT_EQ(row(run, 20), 1);
    EXPECT_EQ(row(all, 20), 1);
    EXPECT_EQ(filterSums(), (std::vector<int>{10, 4, 1, 2, 0, 8}));

    // the filter counts never reach the run set, the spots never the filter sums
    const auto runBefore = values(run);
    // A second feed doubles the filter sums while the run set must keep its values.
    ovrAccumCorrfilt(cs);
    EXPECT_EQ(values(run), runBefore);
    // Five more spots bring the all-runs total to 6, and the filter sums stay at twice the counts
    // fed.
    for (int k = 0; k < 5; ++k) ovrAccum(input(rf));
    EXPECT_EQ(filterSums(), (std::vector<int>{20, 8, 2, 4, 0, 16}));

    // Starting a run empties the run set, with its minimum ceiling back at the largest integer,
    // and leaves the all-runs totals standing.
    ovrNewRun();
    EXPECT_EQ(values(run), values(OvrStatSet(false)));
    EXPECT_EQ(row(all, 20), 6);
    EXPECT_EQ(row(run, 2), 2147483647);

    // Puts something in the run set again, so that the reset by ovrInit is visible there as well
    // as in the all-runs set.
    ovrAccum(input(rf));
    ovrInit();
    EXPECT_EQ(values(run), values(OvrStatSet(false)));
    EXPECT_EQ(values(all), values(OvrStatSet(true)));
    EXPECT_EQ(row(all, 2), 2147483647);
    EXPECT_EQ(filterSums(), (std::vector<int>(6, 0)));
}

TEST(OvrPrint, EmptyRunListsEveryRow) {
    // Earlier tests in the same process may have left figures in the sets.
    ovrInit();
    EXPECT_EQ(listing(ovrRunPrint), kEmptyRunListing);
}

// Two singlets (one strong, one negative), a spot outside the resolution limit, a collapsed
// full overlap, two spots entering the cache and one released with a queue-size flag; then
// two filter passes.
TEST(OvrPrint, AllRunsListingOfASmallRun) {
    ovrInit();
    RfReflection a = spot(100, 10, 0.9f), b = spot(-5, 5, 0.3f);
    const float aObs[3] = {10.6f, 20.0f, 3.2f}, aPred[3] = {10.0f, 21.2f, 3.0f};
    const float bObs[3] = {5.0f, 5.0f, 1.0f}, bPred[3] = {5.7f, 4.6f, 2.4f};
    for (int k = 0; k < 3; ++k) {
        a.xyzObs[k] = aObs[k];
        a.xyzPred[k] = aPred[k];
        b.xyzObs[k] = bObs[k];
        b.xyzPred[k] = bPred[k];
    }
    // Two rescanned pixels on a single spot separate the count of such spots (1) from the count of
    // pixels (2).
    a.nRescanned = 2;
    // 0.95 is above the 0.9 limit and 0.5 below it, which gives 50.00 for the spots spanning more
    // than one frame.
    a.fNonPartial = 0.95f;
    b.fNonPartial = 0.5f;
    // The first of these carries two reasons and counts under flag 1, outside the resolution
    // limit. The last has strength 0 besides its queue-size flag, so it also shows as a partial
    // overlap from the cache.
    const RfReflection c = flagged({1, 9}), d = flagged({13}, 1), e = spot(30, 3),
                       f = flagged({4}, 0);

    // Gives the inputs common ceilings, so that a single lower value further on decides the
    // minimum.
    auto base = [](const RfReflection& rf, int ncomp = 1) {
        OvrStatInput p = input(rf, ncomp);
        p.m_minfullscale = 60000;
        p.m_minframe = "f_0001.sfrm";
        p.m_maxfullscale = 65535;
        p.m_maxframe = "f_0002.sfrm";
        return p;
    };
    OvrStatInput pa = base(a);
    // Averaged with the other singlet's 0.3, this gives the 40.00 for the volume integrated.
    pa.m_fracUsed = 0.5;
    pa.m_xyzExtent = xrayc::XCVector<double>(3, 0, 0.5, 0.6, 0.7);
    pa.m_xyzMax = xrayc::XCVector<double>(3, 0, 0.01, 0.02, 0.03);
    pa.m_avMissingI = 0.05;
    pa.m_avMissingV = 0.1;
    pa.m_hklOverlap = xrayc::XCVector<double>(3, 0, 0.01, 0.02, 0.03);
    OvrStatInput pb = base(b);
    pb.m_fracUsed = 0.3;
    // The percent of profile used keeps the largest value per axis: 0.9 from this spot for X, 0.6
    // and 0.7 from the other for Y and Z.
    pb.m_xyzExtent = xrayc::XCVector<double>(3, 0, 0.9, 0.1, 0.2);
    pb.m_xyzMax = xrayc::XCVector<double>(3, 0, 0.5, 0.5, 0.5);  // not strong: unused
    pb.m_avMissingI = 0.07;
    pb.m_avMissingV = 0.2;
    pb.m_hklOverlap = xrayc::XCVector<double>(3, 0, 0.04, 0.05, 0.06);
    // The lower ceiling must carry its own frame name into the listing, hence 50000(f_0003.sfrm).
    pb.m_minfullscale = 50000;
    pb.m_minframe = "f_0003.sfrm";
    OvrStatInput pd = base(d, 2);
    // Together with flag 13 this moves the spot from the twin overlaps written to the full
    // overlaps collapsed to a singlet.
    pd.m_bNoFull = true;
    OvrStatInput pc = base(c), pe = base(e), pf = base(f);
    pe.m_bWasCached = true;
    pf.m_bFromCache = true;
    // Seven feeds give six predicted spots, as the released one is not counted again. Two entries
    // and one release leave one spot in the cache.
    for (const OvrStatInput* p : {&pa, &pb, &pc, &pd, &pe, &pe, &pf}) ovrAccum(*p);
    // The two passes add up element by element: 10 + 5 = 15 read, of which 3 rejected, 1
    // unwritable and 11 written.
    ovrAccumCorrfilt({10, 4, 1, 2, 0, 8});
    ovrAccumCorrfilt({5, 1, 0, 1, 1, 3});

    const std::string all = listing(ovrAllPrint);
    EXPECT_EQ(all, kAllRunsListing);

    // the run listing: the same rows under the run's heading, without the filter sums
    std::string want = all.substr(0, all.find("\nGlobal Sums"));
    // 42 is the length of the heading text being replaced; the new text is one character longer.
    // The rest can be compared as it stands because no new run was started, so both sets saw the
    // same records.
    want.replace(want.find("Global Integration Statistics for all runs"), 42,
                 "Overall Integration Statistics for this run");
    EXPECT_EQ(listing(ovrRunPrint), want);
}

TEST(OvrAccum, CachedSpotsCountOnceInTheSpotRows) {
    const RfReflection rf = spot(40, 4);
    // entered and never released: only the predicted total and the two cache rows
    EXPECT_EQ(changedRowNumbers(cached(rf)), (std::vector<int>{4, 17, 54}));

    // entered then released: the same figures as a spot written at once, but for the cache
    ovrInit();
    ovrAccum(input(rf));
    // Must be copied before the next ovrInit empties the set.
    auto direct = values(ovrRunStats());
    ovrInit();
    ovrAccum(cached(rf));
    ovrAccum(released(rf));
    auto viaCache = values(ovrRunStats());
    EXPECT_EQ(viaCache[54][0], 1);
    EXPECT_EQ(viaCache[55][0], 1);
    EXPECT_EQ(viaCache[17][0], 0);
    // The two cache diagnostics are the one expected difference. Row 17 needs no such treatment,
    // since the release takes back what the entry added.
    viaCache[54][0] = viaCache[55][0] = 0;
    EXPECT_EQ(viaCache, direct);
    EXPECT_EQ(direct[4][0], 1);
    EXPECT_EQ(direct[20][0], 1);
}

// Checks which rows a record touches for a choice of flags. The lowest flag set names the row,
// except that flag 2 counts as a reason together with flag 10 and is otherwise passed over: flags
// 2 and 3 go to row 8, flags 2, 3 and 10 to row 7.
TEST(OvrAccum, EachKeptSpotCountsUnderItsLowestReason) {
    struct Case {
        std::vector<int> flags;
        int ovStrength, ncomp;
        bool noFull;
        std::vector<int> rows;  // rows changed, the ceilings left aside
        int fullEl;             // element of row 23 changed, -1 none
    };
    // In the overlap cases flag 13 with strength 1 is a full overlap (element 2), strength 0 a
    // partial one (element 0), and strength 1 without flag 13 a strong one (element 1). Row 24
    // replaces row 26 when noFull is set and flag 13 is present.
    const Case kCases[] = {
        {{1, 9}, -9999, 1, false, {4, 6}, -1},
        {{2, 12}, -9999, 1, false, {4, 16}, -1},
        {{2, 3}, -9999, 1, false, {4, 8}, -1},
        {{2, 3, 10}, -9999, 1, false, {4, 7}, -1},
        {{2, 10}, -9999, 1, false, {4, 7}, -1},
        {{10}, -9999, 1, false, {4, 14}, -1},
        {{0, 3}, -9999, 1, false, {4, 5}, -1},
        {{3, 4}, -9999, 1, false, {4, 8}, -1},
        {{5}, -9999, 1, false, {4, 10}, -1},
        {{6, 8}, -9999, 1, false, {4, 11}, -1},
        {{7}, -9999, 3, false, {4, 18, 19}, -1},
        {{8}, -9999, 13, false, {4, 12}, -1},
        {{11}, -9999, 1, false, {4, 15}, -1},
        {{12}, -9999, 1, false, {4, 16}, -1},
        {{13}, 1, 2, true, {4, 20, 21, 22, 23, 24}, 2},
        {{13}, 1, 2, false, {4, 20, 21, 22, 23, 26}, 2},
        {{13}, 0, 2, true, {4, 20, 21, 22, 23, 24}, 0},
        {{2, 14, 16}, 1, 3, true, {4, 20, 21, 22, 23, 26}, 1},
    };
    for (const Case& c : kCases) {
        RfReflection rf = spot(5, 1);
        for (int f : c.flags) rf.status.set(f);
        rf.iOvStrength = c.ovStrength;
        OvrStatInput p = input(rf, c.ncomp);
        p.m_bNoFull = c.noFull;
        EXPECT_EQ(changedRowNumbers(p), c.rows) << c.flags.front() << " " << c.ncomp;
        // Stays -1 when row 23 is untouched, which is what the kept spots expect.
        int fullEl = -1;
        // Feeds the record again from empty sets, so this pass sees the same changes as the one
        // above.
        for (const auto& [j, el] : changedRows(p))
            if (j == 23) fullEl = el;
        EXPECT_EQ(fullEl, c.fullEl) << c.flags.front();
    }
    // the unwanted-component total adds the spot's components
    RfReflection rf = flagged({7});
    ovrInit();
    // Two spots of 3 and 2 components give 2 in the spot row and 5 in the component row.
    ovrAccum(input(rf, 3));
    ovrAccum(input(rf, 2));
    EXPECT_EQ(row(ovrRunStats(), 18), 2);
    EXPECT_EQ(row(ovrRunStats(), 19), 5);
}

// The summary adds up: each spot predicted is written, left in the cache or counted in exactly
// one row of the spots kept from output, whatever its flags (flag 2 alone keeps none out).
TEST(OvrAccum, EveryPredictedSpotIsWrittenOrKeptOutInExactlyOneRow) {
    // Rows that count spots by their fate. Row 19 is left out because it counts components, and
    // would count an unwanted spot twice.
    const std::vector<int> kSpotRows = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20};
    // Runs through the 16384 combinations of flags 0 to 13, so the order of precedence is tested
    // for flags set together as well as alone.
    for (int mask = 0; mask < 1 << 14; ++mask) {
        RfReflection rf = spot(5, 1);
        for (int f = 0; f < 14; ++f)
            if (mask & (1 << f)) rf.status.set(f);
        // Without a reset per combination the sums would grow and the comparison with 1 would
        // fail.
        ovrInit();
        ovrAccum(input(rf));
        const OvrStatSet& run = ovrRunStats();
        int counted = 0;
        for (int j : kSpotRows) counted += static_cast<int>(row(run, j));
        // The assertion ends the test at the first bad combination, whose mask is printed, instead
        // of reporting thousands of failures.
        ASSERT_EQ(row(run, 4), 1) << mask;
        ASSERT_EQ(counted, 1) << "flags " << mask;
    }
    // spots through the cache: counted at entry among the predicted, at release in their row
    const RfReflection kept = flagged({2, 11}), good = flagged({2});
    ovrInit();
    // The first spot ends in row 15 for its flag 11; the second carries flag 2 alone and is
    // written, in row 20.
    for (const RfReflection* rf : {&kept, &good}) {
        ovrAccum(cached(*rf));
        ovrAccum(released(*rf));
    }
    // This one stays in row 17, which completes the sum of three: one kept out, one written, one
    // left in the cache.
    ovrAccum(cached(kept));  // never released
    const OvrStatSet& run = ovrRunStats();
    int counted = 0;
    for (int j : kSpotRows) counted += static_cast<int>(row(run, j));
    EXPECT_EQ(row(run, 4), 3);
    EXPECT_EQ(counted, 3);
    EXPECT_EQ(row(run, 15), 1);
    EXPECT_EQ(row(run, 17), 1);
    EXPECT_EQ(row(run, 20), 1);
}

// Feeds releases without a preceding entry. Row 17 still changes, as a release takes one off it,
// and row 4 does not.
TEST(OvrAccum, ReleasedSpotsFeedTheCacheDiagnostics) {
    struct Case {
        std::vector<int> flags;
        int ovStrength;
        std::vector<int> rows;
    };
    // Strength 0 feeds the partial overlaps in row 56. Rows 57 and 58 follow the reason under
    // which the spot was kept: with flags 1 and 8 the spot goes to row 6, and the component
    // diagnostic stays untouched.
    const Case kCases[] = {
        {{}, 0, {17, 20, 21, 25, 27, 28, 30, 31, 32, 33, 36,
                 37, 38, 39, 40, 41, 43, 44, 45, 55, 56}},
        {{4}, 1, {9, 17, 55, 57}},
        {{8}, 1, {12, 17, 55, 58}},
        {{1, 8}, 1, {6, 17, 55}},
    };
    for (const Case& c : kCases) {
        RfReflection rf = spot(0.5f, 1, 0.4f);
        rf.fNonPartial = 0.5f;
        // An error of 0.2 moves the average and rms rows 32 and 33 but stays under the 0.5 pixel
        // limit, so rows 34 and 35 are not in the list.
        rf.xyzObs[1] = 0.2f;
        for (int f : c.flags) rf.status.set(f);
        rf.iOvStrength = c.ovStrength;
        OvrStatInput p = released(rf);
        // These figures are non-zero so that the rows they feed differ from their empty state; a
        // zero would hide a row from changedRowNumbers.
        p.m_avMissingV = 0.5;
        p.m_avMissingI = 0.5;
        p.m_fracUsed = 0.5;
        p.m_hklOverlap = xrayc::XCVector<double>(3, 0, 0.1, 0.1, 0.1);
        p.m_xyzExtent = xrayc::XCVector<double>(3, 0, 0.1, 0.1, 0.1);
        EXPECT_EQ(changedRowNumbers(p), c.rows) << c.rows.back();
    }
}

// Bins are bounded by powers of two, and the lower end belongs to the bin: a ratio of 1 goes to
// bin 1, and 0.99 to bin 0.
TEST(OvrAccum, HistogramBinsByIOverSigma) {
    struct Case {
        float i, sigma;
        int bin;
    };
    // Ratios above 256 stay in the last bin. A sigma of zero or less puts the spot in bin 0
    // whatever the ratio, so -5 over -1 does not count as 5.
    const Case kCases[] = {
        {1, 1, 1},   {0.99f, 1, 0}, {2, 1, 2},  {7.9f, 1, 3}, {8, 1, 4},  {127, 1, 7}, {128, 1, 8},
        {300, 1, 8}, {5000, 1, 8},  {-5, 2, 0}, {5, 0, 0},    {5, -1, 0}, {3, 4, 0},   {-5, -1, 0},
    };
    for (const Case& c : kCases) {
        ovrInit();
        const RfReflection rf = spot(c.i, c.sigma);
        ovrAccum(input(rf));
        const OvrStatSet& run = ovrRunStats();
        // Element 2 of a histogram row is its spot count. Looking at the nine bins shows that the
        // spot landed in one and nowhere else.
        for (int b = 0; b < 9; ++b)
            EXPECT_EQ(row(run, 45 + b, 2), b == c.bin ? 1 : 0) << c.i << "/" << c.sigma;
    }
    // a two-component spot is not a singlet
    ovrInit();
    const RfReflection tw = spot(10, 1);
    ovrAccum(input(tw, 2));
    for (int b = 0; b < 9; ++b) EXPECT_EQ(row(ovrRunStats(), 45 + b, 2), 0);

    // rms and spread of correlations 0.6 and 0.8: sqrt(0.5) and sqrt(0.5 - 0.49)
    ovrInit();
    // Ratios of 3 and 3.5 both fall in the bin from 2 to 4, which is row 47.
    const RfReflection r1 = spot(3, 1, 0.6f), r2 = spot(3.5f, 1, 0.8f);
    ovrAccum(input(r1));
    ovrAccum(input(r2));
    // Element 0 is the rms, about 0.707, and not the mean of 0.7. The tolerance allows for
    // correlations stored as floats.
    EXPECT_NEAR(row(ovrRunStats(), 47, 0), std::sqrt(0.5), 1e-6);
    EXPECT_NEAR(row(ovrRunStats(), 47, 1), 0.1, 1e-6);
    EXPECT_EQ(row(ovrRunStats(), 47, 2), 2);
}

TEST(OvrAccum, AverageIOverSigmaIsARatioOfSums) {
    ovrInit();
    // The negative sigma adds nothing to the sum of sigmas, though the intensity of that spot
    // still counts.
    RfReflection a = spot(10, 2), b = spot(20, -3), c = spot(6, 4);
    a.fNonPartial = 0.9f;  // not above 0.9: spans frames
    // The next float above 0.9 is the smallest value that does not count as spanning frames, so
    // two spots of three do, 66.67 percent.
    b.fNonPartial = std::nextafter(0.9f, 1.0f);
    c.fNonPartial = 0.5f;
    for (const RfReflection* r : {&a, &b, &c}) ovrAccum(input(*r));
    // (10 + 20 + 6) / (2 + 0 + 4); the mean of the ratios would differ
    EXPECT_DOUBLE_EQ(row(ovrRunStats(), 28), 6.0);
    EXPECT_NEAR(row(ovrRunStats(), 31), 200.0 / 3, 1e-9);
    // all sigmas negative: no usable sum
    ovrInit();
    // With no positive sigma the divisor is zero, and the row must read 0 instead of the result of
    // a division.
    ovrAccum(input(b));
    EXPECT_EQ(row(ovrRunStats(), 28), 0);
}

// The records of one run of a request: a few singlets, a kept spot and a cached one, each run
// with its own frame ceilings.
std::vector<RfReflection> runRecords(int r) {
    std::vector<RfReflection> v;
    for (int k = 0; k < 4; ++k) {
        // Intensity, sigma and correlation vary with both run and spot, so a record that is
        // missing or fed to the wrong set changes the sums.
        RfReflection s = spot(static_cast<float>(10 * r + 7 * k), 1.5f + k, 0.2f * k + 0.1f * r);
        s.xyzObs[0] = 0.3f * k;
        s.xyzObs[2] = -0.8f * r;
        s.fNonPartial = 0.4f * k;
        s.nRescanned = k;
        v.push_back(s);
    }
    // The flag number is the run number. Flag 2 alone keeps nothing out, but runInput sends that
    // record into the cache, so each run still gives four singlets.
    v.push_back(flagged({r}));
    return v;
}

OvrStatInput runInput(const RfReflection& rf, int r, int k) {
    // Indexed by r - 1, so r must be 1 to 3. The lowest and highest ceilings both belong to run 2,
    // so taking the first or the last run's value would fail.
    const int lows[] = {50000, 40000, 45000}, highs[] = {60000, 70000, 65000};
    OvrStatInput p = input(rf);
    p.m_minfullscale = lows[r - 1];
    p.m_minframe = "r" + std::to_string(r) + "_min";
    p.m_maxfullscale = highs[r - 1];
    p.m_maxframe = "r" + std::to_string(r) + "_max";
    p.m_avMissingV = 0.1 * r + 0.01 * k;
    // The first extent grows with the run while the second shrinks, so the largest values come
    // from different runs.
    p.m_xyzExtent = xrayc::XCVector<double>(3, 0, 0.1 * r, 0.3 - 0.1 * r, 0.2);
    p.m_bWasCached = k == 4 && r == 2;
    return p;
}

TEST(OvrAccum, AllRunsSetGathersEveryRunAndTheRunSetOnlyTheLast) {
    // Reference sets fed row by row without ovrAccum, to compare with what the shared sets hold at
    // the end.
    OvrStatSet everything(true), last(false);
    ovrInit();
    for (int r = 1; r <= 3; ++r) {
        // Called before the first run too, where the set is already empty.
        ovrNewRun();
        const std::vector<RfReflection> recs = runRecords(r);
        for (size_t k = 0; k < recs.size(); ++k) {
            const OvrStatInput p = runInput(recs[k], r, static_cast<int>(k));
            ovrAccum(p);
            // Records go in in the same order as through ovrAccum; floating point sums depend on
            // it, and the final comparison is exact.
            for (const auto& s : everything.m_p) s->accum(p);
            if (r == 3)
                for (const auto& s : last.m_p) s->accum(p);
        }
    }
    EXPECT_EQ(values(ovrAllStats()), values(everything));
    EXPECT_EQ(values(ovrRunStats()), values(last));
    EXPECT_EQ(row(ovrAllStats(), 4), 15);
    EXPECT_EQ(row(ovrAllStats(), 25), 12);
    // The frame name has to come from the run that set the extreme value, so value and qualifier
    // are checked together.
    EXPECT_EQ(row(ovrAllStats(), 2), 40000);
    EXPECT_EQ(ovrAllStats().m_p[2]->qualifier(), "(r2_min)");
    EXPECT_EQ(row(ovrAllStats(), 3), 70000);
    EXPECT_EQ(ovrAllStats().m_p[3]->qualifier(), "(r2_max)");
    EXPECT_EQ(row(ovrRunStats(), 2), 45000);
    EXPECT_EQ(ovrRunStats().m_p[2]->qualifier(), "(r3_min)");
    EXPECT_EQ(row(ovrRunStats(), 25), 4);
}

// A row with a chosen label and values, to show the line layout.
class ShownRow : public OvrStatistic {
  public:
    // The number of values becomes the number of elements the printing asks for, which keeps x(i)
    // within the vector as it has no range check.
    ShownRow(std::string label, std::vector<double> v, OvrStatType t, bool fixed = true)
        : OvrStatistic(static_cast<int>(v.size())),
          m_label(std::move(label)),
          m_v(v),
          m_t(t),
          m_fixed(fixed) {}
    // Accumulating does nothing, so the row shows just what the test gave it.
    void accum(const OvrStatInput&) override {}
    std::string label() const override { return m_label; }
    double x(int i) const override { return m_v[static_cast<size_t>(i)]; }
    OvrStatType type() const override { return m_t; }
    // Chooses between fixed decimals and the general form with two significant digits, as in
    // 1234567 printed as 1.2e+06.
    bool xfixed() const override { return m_fixed; }
    // A visible mark that shows where the qualifier lands, which is right after the first value
    // and not after the later ones.
    std::string qualifier() const override { return "#"; }

  private:
    std::string m_label;
    std::vector<double> m_v;
    OvrStatType m_t;
    bool m_fixed;
};

TEST(OvrPrint, LabelsArePaddedOrCutTo36AndValuesNeverCut) {
    OvrStatSet s(false);
    // The real rows are removed so that the listing consists of the four rows added here.
    s.m_p.clear();
    const std::string l36 = "Exactly thirty-six characters here:.";
    ASSERT_EQ(l36.size(), 36u);
    s.m_p.push_back(std::make_unique<ShownRow>(l36, std::vector<double>{7}, OVR_INTEGER));
    // The label is cut to its first 36 characters. Integer rows drop the fraction and do not
    // round: -7.9 prints as -7 and 12345.678 as 12345.
    s.m_p.push_back(std::make_unique<ShownRow>(
        l36 + "TAIL", std::vector<double>{-7.9, 12345.678, 0.125}, OVR_INTEGER));
    // A value wider than its column pushes the rest of the line to the right instead of losing
    // digits.
    s.m_p.push_back(std::make_unique<ShownRow>("Short:", std::vector<double>{1.5e15, -2.345, 0.125},
                                               OVR_DOUBLE));
    s.m_p.push_back(std::make_unique<ShownRow>(
        "General:", std::vector<double>{1234567.0, 0.000012345}, OVR_DOUBLE, false));
    lines().clear();
    ovrPrint(s, putLine);
    // The first value takes 13 columns after the label and the following ones 8 each, with the
    // qualifier extra.
    const std::vector<std::string> want = {
        l36 + "            7#",
        l36 + "           -7#   12345       0",
        "Short:                               1500000000000000.00#   -2.35    0.12",
        "General:                                  1.2e+06# 1.2e-05",
    };
    EXPECT_EQ(lines(), want);

    // a frame name of any length reaches the line whole
    ovrInit();
    // Far longer than any column in the line, so a fixed-size buffer in the printing would show up
    // as a cut name.
    const std::string longName(400, 'f');
    const RfReflection rf = spot(1, 1);
    OvrStatInput p = input(rf);
    p.m_minfullscale = 1000;
    p.m_minframe = longName;
    ovrAccum(p);
    lines().clear();
    ovrRunPrint(putLine);
    // The 16 blanks and the four digits bring the 29-character label to column 49, where the first
    // value of a row ends.
    const std::string line =
        "Minimum pixel ceiling(frame):" + std::string(16, ' ') + "1000(" + longName + ")";
    EXPECT_NE(std::find(lines().begin(), lines().end(), line), lines().end());
}

// The filter runs on text reflection files made here.
class OvrFilterTest : public ::testing::Test {
  protected:
    // The suite shares one directory, so files made by a test remain for the next; the tests use
    // different file names. The functions are static because the framework calls them without a
    // fixture object.
    static void SetUpTestSuite() { sDir = enterTempDir("ovr_lib_test", &sOld); }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }

    // A singlet at the given I/sigma (sigma 10) and correlation.
    static RfReflection rec(int h, double ios, float correl) {
        RfReflection r;
        r.iHKLs = HKLs(h, 1, 1, 0, 0, 0);
        // With sigma fixed at 10, ten times the wanted ratio gives exactly that I/sigma, up to
        // float rounding.
        r.fI = static_cast<float>(10 * ios);
        r.fSigma = 10;
        r.iBatNo = 1;
        r.fCorLPAF = 1.5f;
        r.fCorrel = correl;
        r.iSTL = 3000;
        r.iComponentNum = 1;
        return r;
    }
    // Returns nothing because the ASSERT macros need a void function. A failure here ends the
    // helper, not the test that called it.
    static void writeFile(const std::string& name, const std::vector<RfReflection>& recs) {
        int ier = 0;
        RfFile* fp = rfOpen(name, "", "w", &ier);
        ASSERT_NE(fp, nullptr);
        for (const RfReflection& r : recs) rfWrite(fp, r, 0);
        ASSERT_EQ(rfClose(fp), 0);
    }
    static int countRecords(const std::string& name) {
        int ier = 0, n = 0;
        RfFile* fp = rfOpen(name, "", "r", &ier);
        EXPECT_NE(fp, nullptr);
        // -1 cannot equal a real count, so the caller's comparison fails as well.
        if (fp == nullptr) return -1;
        RfReflection r;
        while (rfReadLine(fp, &r) == 0) ++n;
        rfClose(fp);
        return n;
    }
    // Fills the run's histogram: n singlets at each I/sigma with the given correlation.
    static void histogram(const std::vector<std::pair<double, float>>& bins, int n = 1) {
        // Clears both sets, filter sums included, so it has to run before the filter and the
        // counts checked afterwards belong to that filter pass alone.
        ovrInit();
        for (const auto& [ios, correl] : bins)
            for (int k = 0; k < n; ++k) {
                // Sigma 1 makes the intensity equal to the wanted I/sigma.
                const RfReflection rf = spot(static_cast<float>(ios), 1, correl);
                ovrAccum(input(rf));
            }
    }
    static int filter(const std::string& in, const std::string& out, bool filt = true) {
        // Cleared here so that a test can address the filter's own messages by index. Exceptions
        // from ovrFilter pass through to the test.
        lines().clear();
        return ovrFilter(in, "", out, "", filt, 3.0, 1.0, 0, putLine, putWarn);
    }

    static fs::path sDir, sOld;
};
// Static members declared in the class without inline need this one definition.
fs::path OvrFilterTest::sDir, OvrFilterTest::sOld;

// Bins 4-8, 8-16, 16-32 with correlations 0.6, 0.8, 0.9 give rows at I/sigma 6, 12 and 24: at
// I/sigma 9 the expectation is 0.7, the bound 0.7 - 0.01. Rows at the bins' lower ends (4, 8,
// 16) would expect 0.8125 there and reject both spots.
TEST_F(OvrFilterTest, TableStartsAtTheFirstFilledBinAtItsMiddle) {
    histogram({{5, 0.6f}, {10, 0.8f}, {20, 0.9f}});
    // The first spot, 0.68, is under the bound of 0.69 and the second passes. The third lies below
    // the first table row and is rejected at 0.58: the expectation is not extended downwards along
    // the slope, which would give 0.5 there.
    writeFile("mid.raw", {rec(1, 9, 0.68f), rec(2, 9, 0.70f), rec(3, 3, 0.58f)});
    const auto runBefore = values(ovrRunStats());
    EXPECT_EQ(filter("mid.raw", "mid.out"), 0);
    EXPECT_EQ(countRecords("mid.out"), 1);
    EXPECT_EQ(filterSums(), (std::vector<int>{3, 0, 0, 2, 0, 1}));
    // The filter reads the run's histogram and must leave it as it was.
    EXPECT_EQ(values(ovrRunStats()), runBefore);
    ASSERT_GE(lines().size(), 2u);
    EXPECT_EQ(lines()[1], "Applying profile correlation filter from mid.raw to mid.out");
}

// Only the first unbroken run of filled bins is used; with two rows or fewer nothing is
// rejected for its shape.
TEST_F(OvrFilterTest, TableEndsAtTheFirstEmptyBin) {
    struct Case {
        std::vector<std::pair<double, float>> bins;
        int rejected;
    };
    // In the second case the table has three rows, at I/sigma 0.5 to 3, and still rejects a spot
    // at 10, beyond its last row.
    const Case kCases[] = {
        {{{0.5, 0.9f}, {3, 0.9f}, {5, 0.9f}, {10, 0.9f}}, 0},  // counts 1, 0, 1, ...: one row
        {{{0.5, 0.9f}, {1.5, 0.9f}, {3, 0.9f}, {10, 0.9f}}, 1},
        {{{5, 0.9f}, {10, 0.9f}, {40, 0.9f}, {80, 0.9f}}, 0},  // two rows, then a gap
        {{}, 0},                                               // no singlets: a copy
    };
    writeFile("gap.raw", {rec(1, 10, 0.0f), rec(2, 10, 0.95f)});
    for (const Case& c : kCases) {
        // Resets the sums as well, so the cases do not add up.
        histogram(c.bins, 5);
        EXPECT_EQ(filter("gap.raw", "gap.out"), 0);
        // Two records are read, and the one not rejected is written, so the last count follows
        // from the fourth.
        EXPECT_EQ(filterSums(), (std::vector<int>{2, 0, 0, c.rejected, 0, 2 - c.rejected}))
            << c.bins.size();
        EXPECT_EQ(countRecords("gap.out"), 2 - c.rejected);
    }
}

TEST_F(OvrFilterTest, CountsOfEveryRunReachOnlyTheAllRunsSums) {
    writeFile("r1.raw", {rec(1, 10, 0.9f), rec(2, 20, 0.9f), rec(3, 30, 0.9f)});
    writeFile("r2.raw", {rec(1, 10, 0.9f), rec(2, 20, 0.9f)});
    ovrInit();
    // With the filter switched off the records are copied, and they are still counted as read and
    // written.
    EXPECT_EQ(filter("r1.raw", "r1.out", false), 0);
    EXPECT_EQ(lines()[1], "Copying data from r1.raw to r1.out");
    ovrNewRun();
    // The run set is empty here, so there is no table to reject by and both records pass, adding 2
    // to the 3 already counted.
    EXPECT_EQ(filter("r2.raw", "r2.out"), 0);
    EXPECT_EQ(filterSums(), (std::vector<int>{5, 0, 0, 0, 0, 5}));
    // The filter sums belong to the all-runs listing and must not appear in the run's.
    EXPECT_EQ(listing(ovrRunPrint).find("Global Sums"), std::string::npos);
    EXPECT_NE(listing(ovrAllPrint).find("Number written:                                 5"),
              std::string::npos);
}

TEST_F(OvrFilterTest, FilterErrorsPassUnchangedAndAddNothing) {
    writeFile("ok.raw", {rec(1, 10, 0.9f)});
    ovrInit();
    // A pass that works comes first, so the sums are non-zero and a failure that cleared them
    // would be noticed as well as one that added to them.
    ASSERT_EQ(filter("ok.raw", "ok.out"), 0);
    struct Case {
        const char *in, *out;
        int code;
        const char* text;
    };
    const Case kCases[] = {
        {"missing.raw", "x.out", 1, "Can't open input file missing.raw"},
        {"ok.raw", "no_such_dir/x.out", 2, "Can't open output file no_such_dir/x.out"},
    };
    for (const Case& c : kCases) {
        // Stays 0 if nothing is thrown, so a missing exception fails the comparison below.
        int status = 0;
        std::string what;
        try {
            filter(c.in, c.out);
        } catch (const xrayc::XCErr& e) {
            status = e.get();
            what = e.what();
        }
        // The upper half of the status holds 2018 and the lower 16 bits the filter's own code, so
        // code 1 gives 132251649.
        EXPECT_EQ(status, 2018 << 16 | c.code) << c.in;
        EXPECT_NE(what.find(c.text), std::string::npos) << what;
        EXPECT_EQ(filterSums(), (std::vector<int>{1, 0, 0, 0, 0, 1})) << c.in;
    }
}

}  // namespace

// Flag 3 counts as a loss at the run's ends whatever other flag decided the spot's row, but not on
// entry into the cache; the loss is counted at the release.
TEST(OvrRunEnds, SpotsReachingTheRunsEndsCountWhateverElseKeptThemAndOnlyInTheirRun) {
    struct Case {
        std::vector<int> flags;
        int how;  // 0 fed directly, 1 entering the cache, 2 released from it
        int lost;
    };
    // Flags are listed in ascending order, which lets the check below take the front one as the
    // lowest.
    const Case kCases[] = {
        {{3}, 0, 1},     {{1, 3}, 0, 1}, {{3, 4}, 0, 1}, {{2, 3, 10}, 0, 1},
        {{3}, 1, 0},     {{3}, 2, 1},    {{}, 0, 0},     {{4}, 0, 0},
        {{2, 10}, 0, 0}, {{13}, 0, 0},   {{2, 3}, 0, 1},
    };
    for (const Case& c : kCases) {
        RfReflection rf = spot(5, 1);
        for (int f : c.flags) rf.status.set(f);
        const OvrStatInput p = c.how == 0 ? input(rf) : c.how == 1 ? cached(rf) : released(rf);
        ovrInit();
        ovrAccum(p);
        EXPECT_EQ(ovrRunEndLosses(), c.lost) << c.flags.size() << " " << c.how;
        // "Outside frame limits:" counts only the spots it kept for that reason first, flag 2
        // not being one without flag 10
        const bool first3 = c.how != 1 && !c.flags.empty() &&
                            (c.flags.front() == 3 || c.flags == std::vector<int>{2, 3});
        // Flags 1 and 3 together show the difference: one loss, yet nothing in row 8, because the
        // spot went to row 6.
        EXPECT_EQ(row(ovrRunStats(), 8), first3 ? 1 : 0) << c.flags.size() << " " << c.how;
    }
    // a new run starts its own count; a new request too
    const RfReflection rf = flagged({3});
    ovrInit();
    ovrAccum(input(rf));
    ovrAccum(input(rf));
    EXPECT_EQ(ovrRunEndLosses(), 2);
    // The count follows the run and not the request, so it drops to zero here along with the run
    // set.
    ovrNewRun();
    EXPECT_EQ(ovrRunEndLosses(), 0);
    ovrAccum(input(rf));
    ovrInit();
    EXPECT_EQ(ovrRunEndLosses(), 0);
}

// The warning needs more than half of the predicted spots: 5 of 10 stays silent, 6 of 10 and 2 of
// 3 warn. With nothing predicted there is no warning either.
TEST(OvrRunEnds, TheListingCountsThemAndWarnsWhenTheyAreMostOfThePredicted) {
    struct Case {
        int predicted, lost;
        bool warns;
    };
    const Case kCases[] = {
        {0, 0, false},  {10, 0, false}, {10, 5, false}, {10, 6, true},
        {34, 20, true}, {1, 1, true},   {63, 2, false}, {3, 2, true},
    };
    const RfReflection lost = flagged({3}), kept = spot(5, 1);
    for (const Case& c : kCases) {
        ovrInit();
        // The lost spots go first and the remaining ones are plain. Both records are declared
        // outside the loop, so the address kept by the input stays valid.
        for (int i = 0; i < c.predicted; ++i) ovrAccum(input(i < c.lost ? lost : kept));
        lines().clear();
        ovrRunEndsPrint(putLine, putWarn);
        const std::vector<std::string> got = lines();
        // Guards the indexing that follows, as reading past the end of the vector would be
        // undefined.
        ASSERT_GE(got.size(), 2u) << c.predicted << "/" << c.lost;
        EXPECT_EQ(got[0], "");
        // in the columns of the summary's rows, as one excluded from output that the rows
        // above count already
        char want[100];
        // 37 columns for the label and 12 for the number end at column 49, the same as the
        // summary's 36 and 13, so the figures line up. The whole text takes 78 characters and fits
        // the buffer.
        std::snprintf(want, sizeof want, "%-37s%12d* (counted in the rows above)",
                      "Lost at first or last frame of run:", c.lost);
        EXPECT_EQ(got[1], want);
        if (!c.warns) {
            // The blank line and the count must be all there is; an extra line is shown in the
            // failure message.
            EXPECT_EQ(got.size(), 2u) << c.predicted << "/" << c.lost << ": " << got.back();
            continue;
        }
        ASSERT_EQ(got.size(), 4u) << c.predicted << "/" << c.lost;
        // The prefix proves that the text came through the warning callback, which is called once
        // per line of the message.
        EXPECT_EQ(got[2], "WARN WARNING: " + std::to_string(c.lost) + " of " +
                              std::to_string(c.predicted) +
                              " predicted spots reach the first or last frame of the run and "
                              "were not");
        EXPECT_EQ(got[3], "WARN     integrated; the run should be many spot widths long.");
    }
}
