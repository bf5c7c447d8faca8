/*
 * Tests the statistics code from the inside out: histogram kinds and their binning, the row made
 * from one reflection, theoretical counts, printed tables, group sums, counters and plot files,
 * and at the end whole runs of statStatistics on small files. Output is caught by recorders:
 * putLine adds listing lines to gLines, and the two senders add numeric tables to gSent. The
 * fixture empties both lists and installs the senders before each test. The temporary folder is
 * shared and not emptied between tests, so a test that counts files depends on earlier ones having
 * removed theirs.
 */
#include "reflections/stat_lib.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "crystal/symm_lib.h"
#include "geometry/geo_lib.h"
#include "geometry/reg_lib.h"
#include "tests/shell/temp_dir.h"
#include "tests/xrayc/fsize_limit.h"
#include "xrayc/err_lib.h"

namespace {

// ---- Recorders of the listing and of the client messages -----------------------------

std::vector<std::string> gLines;
int putLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}

// One table as a sender received it. The values lie row after row, so column c of row r is
// values[r * cols + c]; ordinary histograms have 22 columns and the coverage table has 12.
struct Sent {
    std::string title, label;
    std::vector<double> values;
    int rows = 0, cols = 0, sample = 0, component = 0, inFile = 0, sat = 0;
};
std::vector<Sent> gSent;
void sendHisto(const std::string& title, const std::string& label, const double* v, int nRows,
               int nCols, int iSample, int iComponent, int iInFile, int iSat) {
    // The numbers are copied, so a test can look at them after the printer has returned and its
    // own array is gone.
    gSent.push_back({title, label, std::vector<double>(v, v + nRows * nCols), nRows, nCols, iSample,
                     iComponent, iInFile, iSat});
}
void sendCover(const std::string& title, const double* v, int nRows, int nCols, int iSample,
               int iComponent, int iInFile, int iSat) {
    // The coverage sender is given no label. The fixed "COVER" lets tests find these tables in the
    // same list as the others.
    gSent.push_back({title, "COVER", std::vector<double>(v, v + nRows * nCols), nRows, nCols,
                     iSample, iComponent, iInFile, iSat});
}

// Fixture for the whole file. The symmetry tables and the temporary folder are set up once for the
// suite, the recorders before each test.
class StatTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        symmInit();
        dir = enterTempDir("stat_lib_test", &old);
    }
    static void TearDownTestSuite() { leaveTempDir(old, dir); }
    static std::filesystem::path dir, old;
    void SetUp() override {
        // Installed again each time because one test sets both senders to null to see the printers
        // refuse.
        statSetClientSenders(sendHisto, sendCover);
        gLines.clear();
        gSent.clear();
    }
};

std::filesystem::path StatTest::dir, StatTest::old;

std::string readFile(const std::string& name) {
    // A file that cannot be opened yields an empty string, the same as an empty file; tests that
    // care about the difference ask the file system as well.
    std::ifstream in(name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Expected labels, indexed by histogram kind. The position is what the tests rely on when they
// write m_p[5] or m_p[27], so the order here is the order of printing.
const char* const kLabels[STAT_NHISTOGRAMS] = {
    "Det X",   "Det Y",  "Det R",  "Quadrnt", "Region",  "Frame#",  "Rot.Ang",
    "Hours",   "Batch#", "Correl", "Missing", "Frac Z",  "PeakCts", "BgndCts",
    "ErrX",    "ErrY",   "ErrZ",   "#Equivs", "Compon#", "Angstms", "Intens",
    "#Sigmas", "Rsym",   "dI/I",   "dI/sig",  "Overall", "Centric", "Angstrms"};

// Orientation matrices (a*, b*, c* one after the other) of a few cells.
std::vector<double> diagonal(double a, double b, double c) {
    // For a cell with right angles the reciprocal axes lie along x, y and z with lengths 1/a, 1/b
    // and 1/c.
    return {1 / a, 0, 0, 0, 1 / b, 0, 0, 0, 1 / c};
}
std::vector<double> hexagonal(double a, double c) {
    // The first two axes become (2s, 0, 0) and (s, 1/a, 0). Both have length 2s = 2/(a sqrt 3) and
    // they enclose 60 degrees, which is the reciprocal of a cell with a gamma of 120 degrees.
    const double s = 1.0 / (a * std::sqrt(3.0));
    return {2 * s, 0, 0, s, 1 / a, 0, 0, 0, 1 / c};
}

// The matrix turned by 30 degrees about z and then 50 degrees about x.
std::vector<double> turned(const std::vector<double>& ort) {
    const double a = 30 * M_PI / 180, b = 50 * M_PI / 180;
    std::vector<double> out(9);
    // Each axis is turned about z first; the y from that step enters the turn about x. Lengths and
    // angles between the axes do not change, so counts made from the turned matrix must equal
    // those of the original one.
    for (int j = 0; j < 3; ++j) {
        const double* v = &ort[3 * j];
        const double x = std::cos(a) * v[0] - std::sin(a) * v[1];
        const double y = std::sin(a) * v[0] + std::cos(a) * v[1];
        out[3 * j] = x;
        out[3 * j + 1] = std::cos(b) * y - std::sin(b) * v[2];
        out[3 * j + 2] = std::sin(b) * y + std::cos(b) * v[2];
    }
    return out;
}

// ---- Histogram kinds ---------------------------------------------------------------------

TEST_F(StatTest, EachKindPlacesAReflectionByItsOwnQuantity) {
    // Sets the detector geometry that the position kinds use. It is global state and has to be in
    // place before x() is asked for a radius, region or quadrant.
    regInit(280.0f, 256.0f, 256.0f);
    StatHistogramSet set;
    struct Case {
        int kind;
        float x, y, z, rot, pkfrac, fi, sigma;
        int pksum, comp;
        double stl, adi, afi;
        double want;
    };
    const double ln10 = std::log(10.0);
    // Worked examples: rotation angles are brought into 0 to 360, so -10 gives 350. Kind 10 is one
    // minus the peak fraction, held to 0..1, so 1.2 gives 0. Kind 11 is the fraction of z + 0.5,
    // so 3.25 gives 0.75. The resolution kinds use the cube of sin(theta)/lambda, 0.5 giving
    // 0.125, but 0 without a positive peak sum. A zero sum of intensities gives a ratio of 0
    // instead of a division by zero.
    const Case kCases[] = {
        {3, 256, 300, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1},
        {3, 257, 256, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4},
        {3, 300, 300, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2},
        {3, 10, 10, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3},
        {2, 259, 259, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5},
        {4, 256, 255, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1},
        {6, 0, 0, 0, -10, 0, 0, 0, 0, 1, 0, 0, 0, 350},
        {6, 0, 0, 0, 720, 0, 0, 0, 0, 1, 0, 0, 0, 0},
        {10, 0, 0, 0, 0, 1.2f, 0, 0, 0, 1, 0, 0, 0, 0},
        {10, 0, 0, 0, 0, -0.5f, 0, 0, 0, 1, 0, 0, 0, 1},
        {10, 0, 0, 0, 0, 0.25f, 0, 0, 0, 1, 0, 0, 0, 0.75},
        {11, 0, 0, 3.5f, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
        {11, 0, 0, 3.25f, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0.75},
        {11, 0, 0, 3.75f, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0.25},
        {18, 0, 0, 0, 0, 0, 0, 0, 0, -3, 0, 0, 0, 3},
        {19, 0, 0, 0, 0, 0, 0, 0, 5, 1, 0.5, 0, 0, 0.125},
        {19, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0.5, 0, 0, 0},
        {27, 0, 0, 0, 0, 0, 0, 0, -1, 1, 0.5, 0, 0, 0},
        {21, 0, 0, 0, 0, 0, 10, 1, 0, 1, 0, 0, 0, ln10},
        {21, 0, 0, 0, 0, 0, -10, 1, 0, 1, 0, 0, 0, 0},
        {22, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 4, 0.25},
        {22, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0},
        {23, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, -1, 4, -0.25},
        {25, 9, 9, 9, 9, 0, 9, 1, 9, 1, 0, 0, 0, 0},
    };
    for (const Case& c : kCases) {
        RfReflection rf;
        rf.xyzObs[0] = c.x;
        rf.xyzObs[1] = c.y;
        rf.xyzObs[2] = c.z;
        rf.fRot = c.rot;
        rf.fPkFrac = c.pkfrac;
        rf.fI = c.fi;
        rf.fSigma = c.sigma;
        rf.iPkSum = c.pksum;
        rf.iComponentNum = c.comp;
        // The agreement kinds read the row and the others the reflection, so both are filled for
        // each case. The same number goes into m_di and m_adi, which lets the last ratio case be
        // negative.
        StatHistRow row;
        row.m_stl = c.stl;
        row.m_adi = c.adi;
        row.m_di = c.adi;
        row.m_afi = c.afi;
        EXPECT_NEAR(set.m_p[c.kind]->x(rf, row), c.want, 1e-9) << kLabels[c.kind] << " " << c.x;
    }
}

TEST_F(StatTest, RowsHoldValuesOutsideTheRangeAtTheEnds) {
    StatHistogramSet set;
    const StatHisto& detx = *set.m_p[0];  // 16 rows from 0, width 32
    struct Case {
        double x;
        int row;
    };
    // The raw row numbers would be -1 for -32 and 16 for 512; both are held to the nearest
    // existing row. The values of 1e300 check that the limits are applied before the number
    // becomes an int, where it would overflow.
    const Case kBase[] = {{-32, 0}, {-1e300, 0}, {0, 0}, {40, 1}, {16 * 32, 15}, {1e300, 15}};
    for (const Case& c : kBase) EXPECT_EQ(detx.bin(c.x), c.row) << c.x;
    // A value that is not a number fails all ordered comparisons, so it needs a defined row of its
    // own, which is row 0.
    EXPECT_EQ(detx.bin(std::nan("")), 0);

    StatHisto& pk = *set.m_p[12];
    pk.setRange(0, 1000);  // top 1000, width 100
    // Rows halve downward from the top of 1000: row 9 covers 500 to 1000 and row 8 covers 250 to
    // 500, so 400 falls into row 8. Zero and negative sums have no logarithm and go to row 0.
    const Case kPeak[] = {{1000, 9}, {5000, 9}, {400, 8}, {1, 0}, {0, 0}, {-7, 0}};
    RfReflection rf;
    for (const Case& c : kPeak) {
        rf.iPkSum = static_cast<int>(c.x);
        EXPECT_EQ(pk.bin(pk.x(rf, StatHistRow())), c.row) << c.x;
    }
    rf.iPkSum = 0;
    EXPECT_EQ(pk.x(rf, StatHistRow()), 0.0);
    // Row limits are the inverse of that scale: limit 10 is the top itself, limit 1 is 1000 / 2^9,
    // and limit 0 is given as 0 because halving would not reach it.
    EXPECT_DOUBLE_EQ(pk.rowx(10), 1000.0);
    EXPECT_DOUBLE_EQ(pk.rowx(1), 1000.0 / 512.0);
    EXPECT_EQ(pk.rowx(0), 0.0);

    StatHisto& ang = *set.m_p[19];
    // The lower end of the resolution scale means an infinite spacing, for which 9999 is printed.
    EXPECT_EQ(ang.rowx(0), 9999.0);
    ang.setRange(0, 0.01);  // 10 rows of 0.001
    // The scale is cubic: the first limit 0.001 has the cube root 0.1 for sin(theta)/lambda, and 1
    // / (2 * 0.1) gives 5 Angstrom.
    EXPECT_NEAR(ang.rowx(1), 5.0, 1e-12);
    // An index beyond the rows in use is held to the last limit, not computed further.
    EXPECT_NEAR(ang.rowx(99), ang.rowx(10), 1e-12);

    StatHisto& sig = *set.m_p[21];
    sig.setRange(0, 10);
    // The scale is logarithmic with a row width of 1 here, so limit 2 is e squared. Limit 0 would
    // be e to the 0 = 1 but is given as 0, since the first row also takes values below 1.
    EXPECT_EQ(sig.rowx(0), 0.0);
    EXPECT_NEAR(sig.rowx(2), std::exp(2.0), 1e-12);
}

// setRange fits a histogram to the smallest and largest value seen. Batch numbers get one row for
// each whole number, at most 64, and keep the start as given; frames keep their 20 rows and change
// the width instead.
TEST_F(StatTest, RangesFromTheData) {
    StatHistogramSet set;
    StatHisto& batch = *set.m_p[8];
    struct Case {
        double lo, hi;
        int rows;
    };
    // halves go away from zero: -2.5 .. 2.5 is -3 .. 3; bounds far beyond int hold to 1..64
    const Case kBatch[] = {{1, 100, 64},      {5, 5, 1},        {-2.5, 2.5, 7}, {10, 3, 1},
                           {-1e12, 1e12, 64}, {1e12, -1e12, 1}, {0, 1e300, 64}};
    // The number of rows is the distance of the rounded bounds plus one: 5 to 5 gives 1, while 1
    // to 100 would give 100 and is held to 64. Reversed bounds, as an empty file may leave them,
    // still give one row.
    for (const Case& c : kBatch) {
        batch.setRange(c.lo, c.hi);
        EXPECT_EQ(batch.m_nrows, c.rows) << c.lo << " " << c.hi;
        EXPECT_EQ(batch.m_xinc, 1.0);
        EXPECT_EQ(batch.m_xstart, c.lo);
    }
    StatHisto& frame = *set.m_p[5];
    // A range without extent must not give a width of zero, which would later be divided by; the
    // width falls back to 1. The range 1 to 41 over 20 rows gives 2.
    frame.setRange(3, 3);
    EXPECT_EQ(frame.m_xinc, 1.0);
    EXPECT_EQ(frame.m_nrows, 20);
    frame.setRange(1, 41);
    EXPECT_EQ(frame.m_xinc, 2.0);
    EXPECT_EQ(frame.m_xstart, 1.0);
}

// The kinds are addressed by fixed index in many places, so their order, labels and special needs
// are pinned here. Only kinds 22 to 24 ask for equivalents, 26 for centric reflections and 27 for
// the coverage work.
TEST_F(StatTest, SetHoldsThe28KindsInPrintingOrder) {
    StatHistogramSet set;
    EXPECT_EQ(set.m_ioverall, 25);
    EXPECT_EQ(set.m_icoverage, 27);
    for (int i = 0; i < STAT_NHISTOGRAMS; ++i) {
        const StatHisto& h = *set.m_p[i];
        EXPECT_EQ(h.m_label, kLabels[i]);
        EXPECT_EQ(h.needsEquivalents(), i >= 22 && i <= 24) << i;
        EXPECT_EQ(h.needsCentric(), i == 26) << i;
        EXPECT_EQ(h.needsCoverage(), i == 27) << i;
        // Setting the largest Bragg angle has an effect on the coverage kind alone. The others
        // accept the call and go on returning 0, so a caller may set it on the whole set.
        set.m_p[i]->thmax(12.5);
        EXPECT_EQ(h.thmax(), i == 27 ? 12.5 : 0.0) << i;
    }
    const StatHisto& err = *set.m_p[14];
    EXPECT_EQ(err.m_nrows, 25);
    // 25 rows of 0.12 from -1.5 end at +1.5, so the middle row is centred on an error of zero.
    EXPECT_EQ(err.m_xstart, -1.5);
    EXPECT_EQ(err.m_xinc, 0.12);
    EXPECT_NE(dynamic_cast<const StatHisto_Coverage*>(set.m_p[27].get()), nullptr);
    EXPECT_NE(dynamic_cast<const StatHisto_PkSum*>(set.m_p[20].get()), nullptr);
}

// Fills a few scattered places of a StatAll, clears it, and checks that counts, sums, marks and
// the merged flag are gone while label, start, width and number of rows stay. The ranges are kept
// so that one pass can set them and a later pass can fill the rows.
TEST_F(StatTest, ClearEmptiesEveryRowAndKeepsLabelsAndRanges) {
    auto all = std::make_unique<StatAll>();
    StatHisto& h = *all->m_hisSamp[3].m_p[5];
    h.setRange(10, 50);
    StatHistRow row;
    row.m_basic[0].m_n = 1;
    row.m_basic[0].m_fi = 7;
    row.m_nuniq = 1;
    // The range 10 to 50 over 20 rows has width 2, so the value 20 falls into row 5, the row
    // looked at after the clear.
    h.accum(20, row);
    h.m_bIsMerged = true;
    all->m_hisComp[7].m_p[27]->thmax(30.0);
    all->m_countSamp[8].m_nspots = 4;
    all->m_g[2].m_nibar = 3;
    all->clear();
    EXPECT_EQ(h.m_label, "Frame#");
    EXPECT_EQ(h.m_xstart, 10.0);
    EXPECT_EQ(h.m_xinc, 2.0);
    EXPECT_EQ(h.m_nrows, 20);
    EXPECT_EQ(h.m_ntotal[0], 0);
    EXPECT_EQ(h.m_ntotal_uniq, 0);
    EXPECT_EQ(h.m_row[5].m_basic[0].m_n, 0);
    EXPECT_EQ(h.m_row[5].m_nuniq, 0);
    EXPECT_EQ(h.m_already_hit[5], 0);
    EXPECT_FALSE(h.m_bIsMerged);
    EXPECT_EQ(all->m_hisComp[7].m_p[27]->thmax(), 0.0);
    EXPECT_EQ(all->m_countSamp[8].m_nspots, 0);
    EXPECT_EQ(all->m_g[2].m_nibar, 0);
}

// ---- One reflection's row and its accumulation ---------------------------------------

// Group sums of component 0 of a group whose plus half holds I = 10 and 14 (sigma 1 and 2)
// and whose minus half holds I = 6 (sigma 1): worked out by hand.
StatGroupSums threeMembers() {
    // Mean 10, half means 12 and 6, difference 6. m_siplus is a sum of squared sigmas, 1 + 4 = 5,
    // so the sigma of the difference is the root of 5/2 + 1/1. m_nanom is 2 because only the plus
    // half has more than one member, and its spread is the root of (4 + 4) / (2 - 1) = 8.
    StatGroupSums g;
    g.m_nibar = 3;
    g.m_fibar = 10.0;
    g.m_niplus = 2;
    g.m_fiplus = 12.0;
    g.m_siplus = 5.0;
    g.m_niminus = 1;
    g.m_fiminus = 6.0;
    g.m_siminus = 1.0;
    g.m_dianom = 6.0;
    g.m_sianom = std::sqrt(2.5 + 1.0);
    g.m_nanom = 2;
    g.m_sobsanom = std::sqrt(8.0);
    return g;
}

// A record with fixed positions: the observed minus predicted position is +0.5 in x and -0.25 in
// z. A nonzero m makes it a satellite when the file is of the modulated form.
RfReflection reflection(float fi, float sigma, int mult, int m = 0) {
    RfReflection rf;
    rf.fI = fi;
    rf.fSigma = sigma;
    rf.iMult = mult;
    rf.iHKLs = HKLs(1, 2, 3, m, 0, 0);
    rf.xyzObs[0] = 100.5f;
    rf.xyzPred[0] = 100.0f;
    rf.xyzObs[2] = 4.0f;
    rf.xyzPred[2] = 4.25f;
    rf.iBgSum = 2500;
    rf.iComponentNum = 1;
    return rf;
}

// Builds the row of single reflections against known group sums. The row holds terms to be added
// up later, not finished ratios: absolute differences, intensities, squared errors, and counts of
// 0 or 1.
TEST_F(StatTest, ReflectionRowCarriesAgreementSumsOfItsGroup) {
    StatHistRow r;
    statReflectionRow(false, reflection(14, 2, 1), 0, threeMembers(), 0.3, &r);
    const StatHistRowBasic& b = r.m_basic[0];
    EXPECT_EQ(b.m_n, 1);
    EXPECT_EQ(b.m_fi, 14.0);
    // 14 is more than twice its sigma of 2, so it is not counted as weak.
    EXPECT_EQ(b.m_nlt2s, 0);
    // The background sum goes into the row divided by 1000, and 2500 gives 2.5.
    EXPECT_DOUBLE_EQ(b.m_bg, 2.5);
    EXPECT_DOUBLE_EQ(b.m_errx, 0.5);
    EXPECT_DOUBLE_EQ(b.m_errz, -0.25);
    EXPECT_DOUBLE_EQ(b.m_rmsz, 0.0625);
    EXPECT_EQ(r.m_basic[1].m_n, 0);
    EXPECT_EQ(r.m_neq, 3);
    EXPECT_EQ(r.m_nuniq, 1);
    EXPECT_EQ(r.m_nmerge, 1);
    // The difference is taken from the mean of the whole group, 14 - 10 = 4, and divided by the
    // reflection's own sigma it gives 2.
    EXPECT_DOUBLE_EQ(r.m_di, 4.0);
    EXPECT_DOUBLE_EQ(r.m_adi, 4.0);
    EXPECT_DOUBLE_EQ(r.m_afi, 14.0);
    EXPECT_DOUBLE_EQ(r.m_adiovs, 2.0);
    EXPECT_DOUBLE_EQ(r.m_adiplus, 2.0);  // |14 - 12|
    EXPECT_DOUBLE_EQ(r.m_afiplus, 14.0);
    EXPECT_EQ(r.m_npairs, 1);
    EXPECT_DOUBLE_EQ(r.m_adianom, 6.0);
    EXPECT_DOUBLE_EQ(r.m_afianom, 14.0);
    EXPECT_DOUBLE_EQ(r.m_adiclus, 6.0);
    EXPECT_DOUBLE_EQ(r.m_sobsanom, std::sqrt(8.0));

    // the lone member of the minus half has no partner in its own half
    statReflectionRow(false, reflection(6, 1, -1), 0, threeMembers(), 0.3, &r);
    // The row passed in still holds the values of the call before, 2 and 14 in these two members.
    // Zeros here show that the function resets the row rather than adding to it.
    EXPECT_EQ(r.m_adiplus, 0.0);
    EXPECT_EQ(r.m_afiplus, 0.0);
    EXPECT_EQ(r.m_npairs, 1);
    // The signed difference keeps its sign, 6 - 10 = -4; the absolute one next to it is what
    // enters the R value.
    EXPECT_DOUBLE_EQ(r.m_di, -4.0);

    // a single member: one unique reflection, no agreement sums
    StatGroupSums one;
    one.m_nibar = 1;
    one.m_fibar = 5;
    statReflectionRow(false, reflection(5, 3, 1), 0, one, 0.3, &r);
    EXPECT_EQ(r.m_nuniq, 1);
    EXPECT_EQ(r.m_nmerge, 0);
    EXPECT_EQ(r.m_afi, 0.0);
    // 5 is less than twice its sigma of 3, so this one is counted as weak.
    EXPECT_EQ(r.m_basic[0].m_nlt2s, 1);

    // equivalents without a Friedel pair (no sigma of a half): no pair sums
    StatGroupSums plusOnly = threeMembers();
    plusOnly.m_sianom = 0.0;
    statReflectionRow(false, reflection(14, 2, 1), 0, plusOnly, 0.3, &r);
    // Without a sigma of the difference the group still merges, but it gives neither a pair nor
    // any agreement within a half.
    EXPECT_EQ(r.m_nmerge, 1);
    EXPECT_EQ(r.m_npairs, 0);
    EXPECT_EQ(r.m_adianom, 0.0);
    EXPECT_EQ(r.m_afiplus, 0.0);
}

// Block 0 of a row counts every reflection and block 1 only main ones, so tables with and without
// satellites come from the same rows. A satellite of a modulated file therefore enters block 0 and
// contributes nothing to unique, merged or pair counts.
TEST_F(StatTest, ModulatedMainReflectionFillsBothBlocksASatelliteOnlyTheFirst) {
    StatHistRow main, sat, plain;
    statReflectionRow(true, reflection(14, 2, 1), 2, threeMembers(), 0.3, &main);
    statReflectionRow(true, reflection(14, 2, 1, 1), 2, threeMembers(), 0.4, &sat);
    statReflectionRow(false, reflection(14, 2, 1, 1), 2, threeMembers(), 0.4, &plain);
    EXPECT_EQ(main.m_basic[1].m_n, 1);
    EXPECT_EQ(main.m_basic[1].m_fi, 14.0);
    EXPECT_EQ(main.m_nuniq, 1);
    // The component's place in the file is stored in the row, because accumulation later uses it
    // to choose the mark that prevents double counting.
    EXPECT_EQ(main.m_ninfile, 2);
    EXPECT_EQ(sat.m_basic[0].m_n, 1);
    EXPECT_EQ(sat.m_basic[1].m_n, 0);
    EXPECT_EQ(sat.m_nuniq, 0);
    EXPECT_EQ(sat.m_nmerge, 0);
    EXPECT_EQ(sat.m_stl, 0.4);
    // satellite indices only matter in the modulated form
    EXPECT_EQ(plain.m_nuniq, 1);
    EXPECT_EQ(plain.m_basic[1].m_n, 0);
}

// Each member of a group adds its own intensity and differences, but the group counts as unique,
// and as a pair, only once for each component in each row. The histogram remembers this in
// m_already_hit, which has to be emptied before the next group.
TEST_F(StatTest, AccumulationCountsAGroupOncePerComponentAndRow) {
    StatHistogramSet set;
    StatHisto& h = *set.m_p[5];  // "Frame#": 20 rows of 1 from 1
    StatHistRow a, b, other, sat;
    statReflectionRow(true, reflection(14, 2, 1), 0, threeMembers(), 0.3, &a);
    statReflectionRow(true, reflection(10, 1, 1), 0, threeMembers(), 0.3, &b);
    statReflectionRow(true, reflection(8, 1, 1), 1, threeMembers(), 0.3, &other);
    statReflectionRow(true, reflection(3, 1, 1, 2), 0, threeMembers(), 0.3, &sat);
    // The rows start at 1 with width 1, so 4.5 lies 3.5 above the start and falls into row 3; 9.0
    // falls into row 8.
    h.accum(4.5, a);
    h.accum(4.2, b);      // same group, component and row
    h.accum(4.9, other);  // same row, another component
    h.accum(9.0, b);      // same group in another row
    h.accum(4.1, sat);
    const StatHistRow& r = h.m_row[3];
    EXPECT_EQ(r.m_basic[0].m_n, 4);
    EXPECT_EQ(r.m_basic[1].m_n, 3);
    EXPECT_EQ(r.m_basic[0].m_fi, 14.0 + 10 + 8 + 3);
    // Two unique reflections, one for each component, although three main reflections are in the
    // row. The merged count of 3 goes by member and not by group.
    EXPECT_EQ(r.m_nuniq, 2);
    EXPECT_EQ(r.m_nmerge, 3);
    EXPECT_EQ(r.m_npairs, 2);
    EXPECT_DOUBLE_EQ(r.m_afianom, 14.0 + 8.0);  // the first member of each component
    EXPECT_DOUBLE_EQ(r.m_adi, 4.0 + 0.0 + 2.0);
    EXPECT_EQ(h.m_row[8].m_nuniq, 1);
    EXPECT_EQ(h.m_row[8].m_npairs, 1);
    // The totals run over all rows: five reflections in block 0, four without the satellite, and
    // three unique ones, two from row 3 and one from row 8.
    EXPECT_EQ(h.m_ntotal[0], 5);
    EXPECT_EQ(h.m_ntotal[1], 4);
    EXPECT_EQ(h.m_ntotal_uniq, 3);
    // Each row has one word of marks. The low bits say that a component has been counted as
    // unique, the bits from 16 up that it has been counted as a pair; here both components have
    // both.
    EXPECT_EQ(h.m_already_hit[3], (1 | 2) | (1 << 16) | (1 << 17));
    // the next group starts with cleared marks
    std::fill(std::begin(h.m_already_hit), std::end(h.m_already_hit), 0);
    // With the marks gone the same reflection counts as a new group, so unique rises from 2 to 3
    // and pairs do the same.
    h.accum(4.5, a);
    EXPECT_EQ(h.m_row[3].m_nuniq, 3);
    EXPECT_EQ(h.m_row[3].m_npairs, 3);
}

// The first pass counts only single spots, while the resorted pass also sees the parts of
// overlapped ones. Merging puts the resorted counts into the coverage table and keeps the earlier
// count as m_nsinglets, which is still needed for figures that were taken from single spots only.
TEST_F(StatTest, CoverageMergeTakesUniqueCountsAndKeepsSingleSpotCount) {
    auto all = std::make_unique<StatAll>();
    auto resorted = std::make_unique<StatAll>();
    StatHisto& a = *all->m_hisSamp[0].m_p[27];
    StatHisto& r = *resorted->m_hisSamp[0].m_p[27];
    a.m_row[2].m_basic[0].m_n = 5;
    a.m_row[2].m_nuniq = 4;
    a.m_ntotal[0] = 5;
    r.m_row[2].m_basic[0].m_n = 9;
    r.m_row[2].m_nuniq = 7;
    r.m_row[2].m_npairs = 3;
    r.m_ntotal_uniq = 7;
    // a modulated file's main reflections live in block 1
    StatHisto& am = *all->m_hisComp[1].m_p[27];
    StatHisto& rm = *resorted->m_hisComp[1].m_p[27];
    am.m_row[0].m_basic[0].m_n = 6;
    am.m_row[0].m_basic[1].m_n = 4;
    rm.m_row[0].m_basic[1].m_n = 11;
    rm.m_row[0].m_basic[0].m_n = 15;
    // every other histogram is left alone
    resorted->m_hisSamp[0].m_p[19]->m_row[2].m_nuniq = 99;

    statMergeHistograms(*resorted, all.get());
    EXPECT_TRUE(a.m_bIsMerged);
    EXPECT_EQ(a.m_ntotal_uniq, 7);
    // The total of block 0 is not replaced, in contrast to the unique total: it stays 5 while the
    // unique total becomes 7.
    EXPECT_EQ(a.m_ntotal[0], 5);
    EXPECT_EQ(a.m_row[2].m_nuniq, 7);
    EXPECT_EQ(a.m_row[2].m_npairs, 3);
    EXPECT_EQ(a.m_row[2].m_basic[0].m_n, 9);
    EXPECT_EQ(a.m_row[2].m_basic[0].m_nsinglets, 5);
    EXPECT_EQ(am.m_row[0].m_basic[1].m_n, 11);
    EXPECT_EQ(am.m_row[0].m_basic[1].m_nsinglets, 4);
    // Only one block is exchanged. For this histogram it is block 1, because main reflections were
    // counted there, and block 0 keeps its 6 instead of taking the 15.
    EXPECT_EQ(am.m_row[0].m_basic[0].m_n, 6);
    EXPECT_EQ(all->m_hisSamp[0].m_p[19]->m_row[2].m_nuniq, 0);
    EXPECT_FALSE(all->m_hisSamp[0].m_p[19]->m_bIsMerged);
}

// ---- sin(theta)/lambda and the constrained cells --------------------------------------

// One sample of point group pg; the given matrices become its components 1, 2, ... in the
// file, an empty one leaves that component without an orientation.
SampCompound model(int pg, int latt, const std::vector<std::vector<double>>& orts) {
    SampCompound s;
    s.nSamples(1);
    s.m_nTotalComponents = static_cast<int>(orts.size());
    s.s_nComponents(0, static_cast<int>(orts.size()));
    s.s_iPointgp(0, pg);
    s.s_iLattice(0, latt);
    for (int i = 0; i < static_cast<int>(orts.size()); ++i) {
        // Two ways of counting meet here: the sample map, the component numbers and the component
        // map start at 1, while the sample index, the component index and the place in the file
        // start at 0.
        s.m_iMap(i) = 1;
        s.m_iComp(i) = i + 1;
        s.s_iCompMap(0, i, i + 1);
        s.sc_nInFile(0, i, i);
        // Skipping both calls leaves the orientation flag unset, which is how the code under test
        // recognises a component without a usable matrix.
        if (orts[static_cast<size_t>(i)].empty()) continue;
        s.sc_pori(0, i)->setMatrix(orts[static_cast<size_t>(i)].data());
        s.sc_bHasOrientation(0, i, true);
    }
    return s;
}

TEST_F(StatTest, SinThetaOverLambdaFromTheBestOrientationAtHand) {
    SampCompound s = model(16, 0, {diagonal(5, 5, 5), {}});
    // The current model is held globally through this pointer to a local object, so the test sets
    // it back to null before the object ends.
    HKLs::hklSetSampCompound(&s);
    RfReflection rf;
    rf.iHKLs = HKLs(1, 2, 2, 0, 0, 0);  // |h| = 3
    rf.iComponentNum = -1;
    // The sign of the component number does not matter, -1 is component 1. The value is half the
    // length of the reciprocal vector, 0.5 * 3 / 5 = 0.3.
    EXPECT_NEAR(statSTL(rf, s), 0.5 * 3 / 5, 1e-12);
    rf.iComponentNum = 2;  // no orientation: the stored value first
    rf.iSTL = 1234;
    // The stored value counts in steps of 0.0001, and 0 means that none was stored, which leads to
    // the next fallback below.
    EXPECT_NEAR(statSTL(rf, s), 0.1234, 1e-12);
    rf.iSTL = 0;  // then the first component's orientation
    EXPECT_NEAR(statSTL(rf, s), 0.3, 1e-12);
    rf.iComponentNum = 9;  // outside the model
    EXPECT_NEAR(statSTL(rf, s), 0.3, 1e-12);
    SampCompound none = model(16, 0, {{}});
    // With no orientation at all the last resort acts like a cubic cell of 10 Angstrom: 0.5 * 3 *
    // 0.1 = 0.15.
    EXPECT_NEAR(statSTL(rf, none), 0.5 * 3 * 0.1, 1e-12);
    HKLs::hklSetSampCompound(nullptr);
}

// Measured cells obey their crystal system only roughly. The test gives a cubic sample a slightly
// distorted and turned matrix and expects the constrained cell to have equal lengths near the mean
// and right angles, with the stored inverse brought up to date.
TEST_F(StatTest, ConstrainedCellsFollowTheCrystalSystem) {
    // a nearly cubic cell turned about an oblique axis, and a component never oriented
    const double c = std::cos(0.3), s = std::sin(0.3);
    // The three axes differ by about two parts in a thousand, and the small y part of the first
    // one tilts it slightly away from a right angle to the second.
    const double ax[3] = {1 / 10.02, 0.0004, 0.0};
    const double by[3] = {0.0, 1 / 9.98, 0.0};
    const double cz[3] = {0.0, 0.0, 1 / 10.0};
    std::vector<double> ort(9);
    const double* cols[3] = {ax, by, cz};
    for (int j = 0; j < 3; ++j) {  // rotation about z
        ort[3 * j + 0] = c * cols[j][0] - s * cols[j][1];
        ort[3 * j + 1] = s * cols[j][0] + c * cols[j][1];
        ort[3 * j + 2] = cols[j][2];
    }
    SampCompound m = model(16, 0, {ort, {}});
    statConstrainCells(&m);
    double cell[6];
    geoGetCell(m.sc_ori(0, 0).cort(), cell);
    // The lengths should meet at about 10.0. The tolerance of 0.002 leaves room for the way the
    // mean is taken, but not for any of the measured lengths of 10.02 and 9.98.
    const double mean = (10.02 + 9.98 + 10.0) / 3;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(cell[i], mean, 2e-3) << i;
    for (int i = 3; i < 6; ++i) EXPECT_NEAR(cell[i], 90.0, 1e-9) << i;
    // the inverse goes with the new matrix
    const double* a = m.sc_ori(0, 0).cort();
    const double* b = m.sc_ori(0, 0).oi().data();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            // Both matrices are stored column by column, so a[i + 3 * k] is row i, column k. The
            // product must be the identity; an inverse left over from the old matrix would miss it
            // by far more than 1e-12.
            for (int k = 0; k < 3; ++k) sum += a[i + 3 * k] * b[k + 3 * j];
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-12);
        }
    // the unoriented component keeps its empty matrix instead of failing the statistics
    for (int i = 0; i < 9; ++i) EXPECT_EQ(m.sc_ori(0, 1).cort()[i], 0.0);
}

// ---- Theoretical counts ---------------------------------------------------------------

// Expected counts come from a separate enumeration: every index inside the sphere, its
// orbit under the Laue group generated from its generators, counted once by its largest
// member, centring absences left out (and, for the large hexagonal cell, the asymmetric
// unit h >= k >= 0, l >= 0, checked against the orbit count on the smaller cell).
TEST_F(StatTest, TheoreticalUniqueCountsMatchAnIndependentEnumeration) {
    // Each case gives a cell, a point group number, a lattice and several limits. The counts
    // include everything up to each limit, so they rise along the list, as in 17, 62 and 158.
    struct Case {
        const char* name;
        std::vector<double> ort;
        int pg, latt;
        std::vector<double> stl;
        std::vector<int> want;
    };
    const Case kCases[] = {
        {"m-3m P", diagonal(10, 10, 10), 16, hklLatticeP, {0.21, 0.36, 0.52}, {17, 62, 158}},
        {"mmm F", diagonal(8, 11, 13), 10, hklLatticeF, {0.2513, 0.41, 0.6013}, {29, 107, 311}},
        {"-1 I", diagonal(7, 9, 6), 1, hklLatticeI, {0.3013, 0.4513}, {85, 293}},
        {"mmm F turned",
         turned(diagonal(8, 11, 13)),
         10,
         hklLatticeF,
         {0.2513, 0.41, 0.6013},
         {29, 107, 311}},
        {"-1 P oblique",
         {0.12, 0, 0, 0.03, 0.1, 0, 0.02, -0.01, 0.15},
         1,
         hklLatticeP,
         {0.2513, 0.4013},
         {149, 601}},
        {"6/mmm P", hexagonal(30, 5), 12, hklLatticeP, {0.3013, 0.5993}, {217, 1434}},
        // indices up to about 415 and sums h + k beyond 512: beyond the range of packed keys
        {"6/mmm P, 300 A",
         hexagonal(300, 5),
         12,
         hklLatticeP,
         {0.3013, 0.45, 0.5993},
         {18561, 58906, 132256}},
    };
    for (const Case& c : kCases) {
        std::vector<double> stl2;
        // The function compares squared lengths, so the limits are squared before the call.
        for (double v : c.stl) stl2.push_back(v * v);
        // Filled with -5, a count that cannot occur, so that an entry the function leaves
        // untouched fails the comparison.
        std::vector<int> got(stl2.size(), -5);
        statTheoreticalUniq(c.ort.data(), stl2, 0, c.pg, c.latt, &got);
        EXPECT_EQ(got, c.want) << c.name;
    }
    // the multiplicity's sign (Friedel flag) does not change the Laue group
    std::vector<int> got(1);
    statTheoreticalUniq(diagonal(10, 10, 10).data(), {0.52 * 0.52}, 0, -16, 0, &got);
    // A single limit gives the same 158 as the last of three limits for this cell, so the count
    // for a limit does not depend on the others.
    EXPECT_EQ(got[0], 158);
    // counts and limits of different lengths give zeros
    std::vector<int> two = {7, 7};
    statTheoreticalUniq(diagonal(10, 10, 10).data(), {0.01, 0.02, 0.03}, 0, 16, 0, &two);
    // The output vector keeps its length of two and its old contents are overwritten, so no caller
    // sees stale counts after a mismatch.
    EXPECT_EQ(two, std::vector<int>({0, 0}));
}

// The theoretical number for a table is the sum over its components. A component adds to it only
// if it is wanted and has an orientation; asking for an unwanted or unoriented one, or for a
// sample that the model does not have, gives 0.
TEST_F(StatTest, CoverageTheoryCountsOnlyWantedOrientedComponents) {
    // components: oriented, oriented, unwanted, never oriented
    SampCompound s =
        model(16, 0, {diagonal(10, 10, 10), diagonal(10, 10, 10), diagonal(10, 10, 10), {}});
    s.sc_bIsWanted(0, 2, false);
    HKLs::hklSetSampCompound(&s);
    // The coverage axis runs in the cube of sin(theta)/lambda, hence the third power of the limit
    // 0.52 for which the cubic cell has 158 unique reflections.
    const double top = 0.52 * 0.52 * 0.52;
    struct Case {
        int isamp, icomp, want;
    };
    // An index of -1 stands for all samples or all components. The whole model gives twice 158,
    // since two of its four components qualify.
    const Case kCases[] = {{-1, -1, 2 * 158}, {0, 1, 158}, {0, 2, 0}, {0, 3, 0}, {1, -1, 0}};
    for (const Case& c : kCases) {
        StatHistogramSet set;
        StatHisto& cov = *set.m_p[27];
        // One row over the full range puts the whole count into row 0, where it can be compared
        // directly.
        cov.m_nrows = 1;
        cov.setRange(0, top);
        cov.computeTheoretical(s, c.isamp, c.icomp);
        EXPECT_EQ(cov.m_row[0].m_ntheory, c.want) << c.isamp << " " << c.icomp;
        // only the coverage kind counts
        set.m_p[19]->computeTheoretical(s, c.isamp, c.icomp);
        EXPECT_EQ(set.m_p[19]->m_row[0].m_ntheory, 0);
    }
    HKLs::hklSetSampCompound(nullptr);
}

// ---- Printed tables -------------------------------------------------------------------

TEST_F(StatTest, HistogramTablePrintsItsColumnsByTheirRules) {
    StatHistogramSet set;
    StatHisto& h = *set.m_p[0];  // "Det X"
    struct Case {
        double value;  // an error and a mean intensity
        const char* four;
        const char* mean;
    };
    // The same value is printed as an error in four characters and as a mean in ten. The short
    // field drops the leading zero, as in .53, and gives up decimals as the value grows; 0.997
    // would round to 1.00 and becomes 1.0. A value of 150 does not fit and prints as stars.
    const Case kCases[] = {
        {0.53, " .53", " 0.5300000"},     {-0.53, "-.53", " -0.530000"},
        {5.26, " 5.3", "     5.260"},     {-23.4, "-23.", "   -23.400"},
        {0.997, " 1.0", " 0.9970000"},    {150, "****", "   150.000"},
        {123456.7, "****", " 123456.70"}, {0, " .00", "     0.000"},
    };
    const int n = static_cast<int>(std::size(kCases));
    h.m_nrows = n;
    for (int i = 0; i < n; ++i) {
        StatHistRowBasic& b = h.m_row[i].m_basic[0];
        b.m_n = 1;
        b.m_fi = kCases[i].value;
        b.m_errx = kCases[i].value;
        // The row stores the sum of squares, and the printed figure is the root of its mean, so
        // the sign is lost: -0.53 comes back as 0.53.
        b.m_rmsx = kCases[i].value * kCases[i].value;
    }
    h.m_row[0].m_basic[1].m_n = 3;  // block 1 is only read when asked
    StatOvCIF ov = h.print("Title", "", putLine, 0, 1, 2, 3);
    EXPECT_EQ(ov.m_n, 0);  // only "Overall" reports its counts
    // Four lines beside the rows: a blank one, the title, the column heads, and at the end a line
    // with the upper limit of the last row alone.
    ASSERT_EQ(gLines.size(), static_cast<size_t>(n + 4));
    EXPECT_EQ(gLines[0], "");
    EXPECT_EQ(gLines[1], "Title");
    EXPECT_EQ(gLines[2].substr(0, 17), "     Det X      #");
    EXPECT_EQ(gLines[2].size(), 128u);
    for (int i = 0; i < n; ++i) {
        const std::string& line = gLines[static_cast<size_t>(3 + i)];
        EXPECT_EQ(line.size(), 128u) << line;
        EXPECT_EQ(line.substr(10, 7), "      1");
        EXPECT_EQ(line.substr(43, 10), kCases[i].mean) << i;
        EXPECT_EQ(line.substr(104, 4), kCases[i].four) << kCases[i].value;
    }
    EXPECT_EQ(gLines[3].substr(0, 10), "     0.000");
    EXPECT_EQ(gLines[4].substr(0, 10), "    32.000");
    // Eight rows of width 32 end at 256.
    EXPECT_EQ(gLines.back(), "   256.000");

    ASSERT_EQ(gSent.size(), 1u);
    const Sent& m = gSent[0];
    EXPECT_EQ(m.label, "Det X");
    EXPECT_EQ(m.title, "");
    EXPECT_EQ(m.rows, n);
    EXPECT_EQ(m.cols, 22);
    EXPECT_EQ(m.sample, 1);
    EXPECT_EQ(m.component, 2);
    EXPECT_EQ(m.inFile, 3);
    EXPECT_EQ(m.sat, 0);
    // The offset of 22 selects the second row. Its first two columns are the lower and upper
    // limits, 32 and 64, and the third is the number of reflections.
    EXPECT_EQ(m.values[22 + 0], 32.0);
    EXPECT_EQ(m.values[22 + 1], 64.0);
    EXPECT_EQ(m.values[22 + 2], 1.0);
    EXPECT_DOUBLE_EQ(m.values[22 + 7], -0.53);   // <I>
    EXPECT_DOUBLE_EQ(m.values[22 + 16], -0.53);  // ErX
    EXPECT_DOUBLE_EQ(m.values[22 + 19], 0.53);   // RmX
}

// Fills one row with small round sums so that each printed ratio can be checked by hand, for
// example weak reflections 1/4 = 25.0 percent, mean I 400/4 = 100, Rsym 30/300 = 0.100 and dI/I
// -20/400 = -0.050.
TEST_F(StatTest, HistogramTableRatiosAndTheOverallCounts) {
    StatHistogramSet set;
    StatHisto& h = *set.m_p[25];  // "Overall"
    StatHistRow& r = h.m_row[0];
    // Only block 1 is filled. The print call below passes -1, which makes the printer read this
    // block; a printer that read block 0 would show an empty row.
    StatHistRowBasic& b = r.m_basic[1];
    b.m_n = 4;
    b.m_nlt2s = 1;
    b.m_fi = 400;
    b.m_si = 8;
    b.m_bg = 10;
    b.m_rmsy = 16;
    r.m_adi = 30;
    r.m_afi = 300;
    r.m_di = -20;
    r.m_nmerge = 3;
    r.m_adiovs = 6;
    r.m_npairs = 2;
    r.m_nuniq = 3;
    r.m_adianom = 5;
    r.m_afianom = 50;
    r.m_adiplus = 1;
    r.m_afiplus = 4;
    r.m_adiclus = 5;
    r.m_sobsanom = 2;
    StatOvCIF ov = h.print("", "Sub", putLine, -1, 0, 0, 0);
    EXPECT_EQ(ov.m_n, 4);
    // Reflections above two sigma are what remains after the weak ones: 4 - 1.
    EXPECT_EQ(ov.m_n2s, 3);
    ASSERT_EQ(gLines.size(), 5u);
    EXPECT_EQ(gLines[1], "Sub");
    EXPECT_EQ(gLines[3],
              "     0.000      4      2      3      3 25.0   100.000  50.00    2.50 0.100 "
              "-0.050  2.0 0.250 0.100  2.50 .00 .00 .00 .00 2.0 .00");
    ASSERT_EQ(gSent.size(), 1u);
    const std::vector<double> want = {0,     1, 4,    2,   3,   3, 25, 100, 50, 2.5, 0.1,
                                      -0.05, 2, 0.25, 0.1, 2.5, 0, 0,  0,   0,  2,   0};
    ASSERT_EQ(gSent[0].values.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(gSent[0].values[i], want[i], 1e-12) << i;
    EXPECT_EQ(gSent[0].sat, -1);
    EXPECT_EQ(gSent[0].label, "Overall");
}

// The coverage table adds up from the low-angle end: each line covers everything down to its
// spacing, and only the Rshell column belongs to the row alone. Completeness is held to 100
// percent when more unique reflections were found than theory gives.
TEST_F(StatTest, CoverageTableIsCumulativeAndCapsCompleteness) {
    StatHistogramSet set;
    StatHisto& c = *set.m_p[27];
    c.m_nrows = 2;
    c.setRange(0, 0.5 * 0.5 * 0.5);  // upper limits at d = 1.2599 and 1.0 Angstrom
    c.thmax(21.0);
    struct RowData {
        int n, nsing, nlt2s, uniq, pairs, theory;
        double adi, afi, fi, si;
    };
    // First line: 5 unique of 3 possible is held to 100.00, redundancy is 6/5 = 1.20 and Rsym
    // 1/10. In the second line the sums are 10 unique and 16 observed, so 1.60, and Rsym 4/20. The
    // theory column is not summed: 20 already counts everything up to that limit.
    const RowData kRows[] = {{6, 4, 1, 5, 2, 3, 1, 10, 60, 6}, {10, 0, 5, 5, 1, 20, 3, 10, 50, 0}};
    for (int i = 0; i < 2; ++i) {
        StatHistRow& r = c.m_row[i];
        r.m_basic[0].m_n = kRows[i].n;
        r.m_basic[0].m_nsinglets = kRows[i].nsing;
        r.m_basic[0].m_nlt2s = kRows[i].nlt2s;
        r.m_basic[0].m_fi = kRows[i].fi;
        r.m_basic[0].m_si = kRows[i].si;
        r.m_nuniq = kRows[i].uniq;
        r.m_npairs = kRows[i].pairs;
        r.m_ntheory = kRows[i].theory;
        r.m_adi = kRows[i].adi;
        r.m_afi = kRows[i].afi;
    }
    // Marks the counts as merged with those of the overlapped spots, which makes the printer add
    // the note about overlapping reflections above the table.
    c.m_bIsMerged = true;
    StatOvCIF ov = c.print("T", "Sub", putLine, 0, 1, 1, 1);
    ASSERT_EQ(gLines.size(), 13u);
    EXPECT_EQ(gLines[1], "Coverage Statistics");
    EXPECT_EQ(gLines[4], "");
    EXPECT_EQ(gLines[5].substr(0, 20), "Overlapping reflecti");
    EXPECT_EQ(gLines[9], std::string(59, ' ') + ".......Shell......");
    EXPECT_EQ(gLines[10],
              "  Angstrms   #Obs Theory %Compl Redund   Rsym Pairs %Pairs Rshell #Sigma %<2s");
    EXPECT_EQ(gLines[11],
              " to  1.260      5      3 100.00   1.20  0.100     2  66.67  0.100  10.00 25.0");
    EXPECT_EQ(gLines[12],
              " to  1.000     10     20  50.00   1.60  0.200     3  15.00  0.300   0.00500.0");
    // The returned fraction is that of the last line, 10 of 20, because this line covers the whole
    // range.
    EXPECT_NEAR(ov.m_fracobs, 0.5, 1e-12);
    EXPECT_EQ(ov.m_thmax, 21.0);
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gSent[0].title, "Coverage Sub");
    EXPECT_EQ(gSent[0].cols, 12);
    EXPECT_EQ(gSent[0].rows, 2);
    EXPECT_EQ(gSent[0].values.size(), 24u);
    EXPECT_EQ(gSent[0].values[0], 9999.0);
    EXPECT_NEAR(gSent[0].values[13], 1.0, 1e-12);
    // Twelve columns to a row, so index 14 is column 2 of the second row. The summed count is
    // sent, as in the listing.
    EXPECT_EQ(gSent[0].values[14], 10.0);  // #Obs of the second row
    EXPECT_EQ(gSent[0].values[23], 500.0);
}

TEST_F(StatTest, PrintersRefuseToRunWithoutClientSenders) {
    // SetUp has installed the recorders, so they have to be taken out here. With no senders the
    // printers must throw a logic_error, rather than call through a null function.
    statSetClientSenders(nullptr, nullptr);
    StatHistogramSet set;
    EXPECT_THROW(set.m_p[0]->print("", "", putLine, 0, 0, 0, 0), std::logic_error);
    EXPECT_THROW(set.m_p[27]->print("", "", putLine, 0, 0, 0, 0), std::logic_error);
}

// The number of an error is its facility, 2016, in the upper half and its own code in the lower 16
// bits, so callers can tell both apart from one integer.
TEST_F(StatTest, ErrorsCarryTheirFacilityNumberAndName) {
    struct Case {
        xrayc::XCErr err;
        int code;
        const char* text;
    };
    const Case kCases[] = {
        {StatErrBadOpen(1, "a.raw"), 1, "Can't open reflection file for statistics: a.raw"},
        {StatErrBadPlotOpen(1, "a.exx"), 2, "Can't open statistics output plot file a.exx"},
        {StatErrBadTempOpen(1, "x.tmp"), 3, "Can't open statistics temporary file x.tmp"},
        {StatErrNoMem(1), 4, "Insufficient memory for RfGroup allocation "},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.err.get(), 2016 * 65536 + c.code);
        EXPECT_EQ(c.err.getFacility(), "STAT");
        EXPECT_NE(std::string(c.err.what()).find(c.text), std::string::npos) << c.err.what();
    }
}

// ---- Groups of equivalents -------------------------------------------------------------

// A spot of the given records: (component number, I, sigma, multiplicity, satellite index m).
struct Rec {
    int comp;
    float fi, sigma;
    int mult, m;
};
RfMulti spot(std::initializer_list<Rec> recs) {
    RfMulti sp;
    for (const Rec& r : recs) {
        // Components are appended in the order given. The number from the list replaces the one
        // that reflection() has set, including its sign.
        RfReflection& rf = sp.m_rf[sp.m_ncomponents++];
        rf = reflection(r.fi, r.sigma, r.mult, r.m);
        rf.iComponentNum = r.comp;
    }
    return sp;
}

// Follows one group from its members to the printed table: sums for each component, rows from
// these sums, accumulation, and then the ratios, each of which is worked out by hand from the four
// intensities 100, 120, 80 and 90.
TEST_F(StatTest, GroupAgreementFiguresMatchAHandComputation) {
    // component 1: plus half 100 and 120 (sigma 10), minus half 80 and 90 (sigma 5); component
    // 3 one reflection; an overlapped spot and a satellite are no members
    auto g = std::make_unique<RfGroup>();
    const RfMulti spots[] = {
        spot({{1, 100, 10, 1, 0}}), spot({{1, 120, 10, 2, 0}}),
        spot({{0, 80, 5, -1, 0}}),  spot({{-1, 90, 5, -1, 0}}),
        spot({{3, 70, 7, 1, 0}}),   spot({{-1, 500, 1, 1, 0}, {1, 1, 1, 1, 0}}),
        spot({{1, 1000, 1, 1, 1}})};
    for (const RfMulti& sp : spots) g->m_rf[g->m_neq++] = sp;
    StatGroupSums sums[8];
    // The result counts members over all components, four of component 1 and one of component 3.
    // Component numbers 1, 0 and -1 all lead to sums[0].
    EXPECT_EQ(statAccumGroupSums(RF_MODULATED, *g, sums), 5);
    const StatGroupSums& a = sums[0];
    EXPECT_EQ(a.m_nibar, 4);
    EXPECT_DOUBLE_EQ(a.m_fibar, 97.5);
    EXPECT_EQ(a.m_niplus, 2);
    EXPECT_EQ(a.m_niminus, 2);
    EXPECT_DOUBLE_EQ(a.m_fiplus, 110.0);
    EXPECT_DOUBLE_EQ(a.m_fiminus, 85.0);
    EXPECT_DOUBLE_EQ(a.m_dianom, 25.0);
    // The squared sigmas give 200/2 for the plus half and 50/2 for the minus half, for a sum of
    // two quarters of the variances that is 125.
    EXPECT_DOUBLE_EQ(a.m_sianom, std::sqrt(125.0));
    EXPECT_EQ(a.m_nanom, 4);
    // Squared deviations from each half's own mean add up to 200 + 50, divided by one less than
    // the four members.
    EXPECT_DOUBLE_EQ(a.m_sobsanom, std::sqrt(250.0 / 3.0));
    EXPECT_EQ(sums[2].m_nibar, 1);
    EXPECT_EQ(sums[2].m_sianom, 0.0);
    EXPECT_EQ(sums[1].m_nibar, 0);

    // through the rows into the "Overall" histogram and the coverage table
    StatHistogramSet set;
    set.m_p[27]->m_nrows = 1;
    for (int i = 0; i < g->m_neq; ++i) {
        const RfMulti& sp = g->m_rf[i];
        if (sp.m_ncomponents != 1) continue;
        const RfReflection& rf = sp.m_rf[0];
        // The same mapping as in the group sums: the sign is dropped and 0 counts as component 1,
        // so the index is not negative.
        const int c = std::max(std::abs(rf.iComponentNum) - 1, 0);
        if (c != 0) continue;
        StatHistRow row;
        statReflectionRow(true, rf, c, sums[c], 0.3, &row);
        set.m_p[25]->accum(0.0, row);
        set.m_p[27]->accum(0.001, row);
    }
    const StatHistRow& r = set.m_p[25]->m_row[0];
    EXPECT_EQ(r.m_nuniq, 1);
    EXPECT_EQ(r.m_nmerge, 4);
    EXPECT_EQ(r.m_npairs, 1);
    EXPECT_EQ(r.m_basic[0].m_n, 5);  // the satellite is counted, not merged
    // The distances from the mean 97.5 are 2.5, 22.5, 17.5 and 7.5, together 50, over intensities
    // that add up to 390. Within the halves the distances are 10, 10, 5 and 5. The pair term
    // enters once, with the intensity 100 of the first member.
    EXPECT_DOUBLE_EQ(r.m_adi / r.m_afi, 50.0 / 390.0);
    EXPECT_DOUBLE_EQ(r.m_adiplus / r.m_afiplus, 30.0 / 390.0);
    EXPECT_DOUBLE_EQ(r.m_adianom / r.m_afianom, 25.0 / 100.0);
    set.m_p[27]->m_row[0].m_ntheory = 2;
    set.m_p[27]->print("", "", putLine, 0, 0, 0, 0);
    // redundancy 4 main reflections over 1 unique, completeness 1 of 2
    EXPECT_EQ(gLines.back().substr(10, 28), "      1      2  50.00   4.00");
}

// The counters are kept for each component and for each sample, with slot 0 of the samples holding
// the overall figures. A spot with a component number outside the model is counted as bad and left
// out of the distributions.
TEST_F(StatTest, CountersCountSpotsComponentsAndOverlaps) {
    SampCompound s = model(16, 0, {diagonal(10, 10, 10), diagonal(10, 10, 10), {}});
    s.m_iMap(1) = -2;
    s.m_iMap(2) = 0;
    auto g = std::make_unique<RfGroup>();
    const RfMulti spots[] = {
        spot({{1, 1, 1, 1, 0}}),                     // component 1 alone
        spot({{-2, 1, 1, 1, 0}, {1, 1, 1, 1, 0}}),   // 2 before 1
        spot({{-1, 1, 1, 1, 0}, {1, 1, 1, 1, 0}}),   // 1 twice
        spot({{-3, 1, 1, 1, 0}, {10, 1, 1, 1, 0}}),  // a bad component makes a bad spot
        spot({{0, 1, 1, 1, 0}}),                     // 0 counts as 1
    };
    for (const RfMulti& sp : spots) g->m_rf[g->m_neq++] = sp;
    StatCounters comp[8], samp[9];
    statAccumCounters(*g, s, RF_HKL_LONG, comp, samp);
    EXPECT_EQ(samp[0].m_nbad_components, 1);
    EXPECT_EQ(samp[0].m_nbad_spots, 1);
    // One from the first spot, one from the second, two from the third and one from the last,
    // where 0 counts as 1. Component 3 is counted too, although its spot turns out to be bad.
    EXPECT_EQ(comp[0].m_ncomponents, 5);
    EXPECT_EQ(comp[1].m_ncomponents, 1);
    EXPECT_EQ(comp[2].m_ncomponents, 1);
    for (int k : {0, 1}) {
        EXPECT_EQ(samp[k].m_nspots, 4) << k;
        EXPECT_EQ(samp[k].m_ncomponents, 6) << k;
        // ndistrib_spot[k] counts spots with k + 1 components and ndistrib_comp[k] the components
        // in such spots: two spots of one component, two spots of two, and so four components in
        // the latter.
        EXPECT_EQ(samp[k].m_ndistrib_spot[0], 2) << k;
        EXPECT_EQ(samp[k].m_ndistrib_spot[1], 2) << k;
        EXPECT_EQ(samp[k].m_ndistrib_comp[1], 4) << k;
    }
    EXPECT_EQ(samp[2].m_nspots, 0);
    EXPECT_EQ(comp[0].m_ndistrib_spot[0], 2);
    EXPECT_EQ(comp[0].m_ndistrib_spot[1], 2);
    EXPECT_EQ(comp[0].m_ndistrib_comp[1], 3);
    EXPECT_EQ(comp[1].m_ndistrib_spot[1], 1);
    EXPECT_EQ(comp[1].m_ndistrib_comp[1], 1);
    // An overlap is noted once, under the component that comes first in the spot. The spot with 2
    // before 1 therefore counts in comp[1].m_noverlap[0] and not in comp[0].m_noverlap[1]; the
    // printed table adds the two.
    EXPECT_EQ(comp[1].m_noverlap[0], 1);
    EXPECT_EQ(comp[0].m_noverlap[0], 1);
    EXPECT_EQ(comp[0].m_noverlap[1], 0);

    // satellites count only in the modulated form
    auto m = std::make_unique<RfGroup>();
    m->m_rf[m->m_neq++] = spot({{-1, 1, 1, 1, 1}, {1, 1, 1, 1, 0}});
    StatCounters comp2[8], samp2[9];
    // The same group is counted first as modulated and then as long text. Its first record has m =
    // 1, which makes it a satellite in the first case and has no meaning in the second.
    statAccumCounters(*m, s, RF_MODULATED, comp2, samp2);
    EXPECT_EQ(samp2[0].m_nsatellites, 1);
    EXPECT_EQ(samp2[0].m_nsatcomponents, 1);
    EXPECT_EQ(samp2[1].m_nsatellites, 1);
    EXPECT_EQ(comp2[0].m_nsatcomponents, 1);
    StatCounters comp3[8], samp3[9];
    statAccumCounters(*m, s, RF_HKL_LONG, comp3, samp3);
    EXPECT_EQ(samp3[0].m_nsatellites, 0);
}

// Histograms are made in pieces of large blocks that are used again once freed: a histogram made
// where another one lay starts as empty as the first, and none overlaps another.
TEST_F(StatTest, HistogramsMadeWhereOthersWereFreedStartEmpty) {
    std::vector<const void*> first;
    {
        auto sets = std::make_unique<StatHistogramSet[]>(3);
        for (int k = 0; k < 3; ++k)
            for (auto& h : sets[k].m_p) {
                // Writes into the first and last rows, the marks and the totals, so that leftovers
                // at either end of a reused piece would be noticed.
                h->m_row[0].m_basic[0].m_n = 7;
                h->m_row[STAT_MAXHISTROWS - 1].m_nuniq = 9;
                h->m_already_hit[1] = 3;
                h->m_ntotal[0] = 5;
                // Only the address is remembered. It is compared after the sets are gone, and
                // never followed.
                first.push_back(h.get());
            }
    }
    // One set more than before: the first three can be served from freed pieces, and the fourth
    // needs new ones, so both ways are covered.
    auto again = std::make_unique<StatHistogramSet[]>(4);
    std::vector<std::pair<const char*, const char*>> spans;
    size_t reused = 0;
    for (int k = 0; k < 4; ++k)
        for (const auto& h : again[k].m_p) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h.get()) % alignof(StatHisto), 0u);
            EXPECT_EQ(h->m_row[0].m_basic[0].m_n, 0);
            EXPECT_EQ(h->m_row[STAT_MAXHISTROWS - 1].m_nuniq, 0);
            EXPECT_EQ(h->m_already_hit[1], 0);
            EXPECT_EQ(h->m_ntotal[0], 0);
            reused += std::find(first.begin(), first.end(), h.get()) != first.end();
            const char* a = reinterpret_cast<const char*>(h.get());
            spans.emplace_back(a, a + sizeof(StatHisto));
        }
    EXPECT_EQ(reused, first.size());  // every freed piece is taken again
    std::sort(spans.begin(), spans.end());
    // After sorting by start address it is enough to compare neighbours: if no piece reaches into
    // the next one, no two overlap.
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
}

// ---- Plot files -------------------------------------------------------------------------

TEST_F(StatTest, PlotFilesCarryHeadersPointsAndDeviationsOfEquivalents) {
    char date[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%m/%d/%Y", std::localtime(&now));
    // The plot files take the base name alone, so the folder in the input path is dropped and they
    // appear in the current folder.
    statOpenPlotFiles("/some/where/abc.raw", "*.raw", RF_HKL_LONG);
    // The component number is negative here on purpose, as the drawings show its absolute value,
    // 2.
    RfReflection rf = reflection(14, 2, 1);
    rf.iComponentNum = -2;
    rf.iBatNo = 7;
    rf.xyzObs[1] = 33.0f;
    struct Case {
        double di, afi;  // d = 100 di / afi
        const char* edi;
    };
    // The list line holds the indices, the weight w, the ratio w/s and the batch number. For d =
    // 25 the values are 625 and 625 / 9.995 = 62.5313; for d = -25 the divisor s is held to 0.5,
    // and 625 / 0.5 gives 1250.
    const Case kCases[] = {
        {0, 10, "   1   2   3 1.00000 0.20020   7"},     // w 1, s 4.995
        {25, 100, "   1   2   3 625.000 62.5313   7"},   // w 625 (held), s 9.995
        {-25, 100, "   1   2   3 625.000 1250.00   7"},  // s held to 0.5
    };
    for (const Case& c : kCases) {
        StatHistRow row;
        statReflectionRow(false, rf, 1, threeMembers(), 0.3, &row);
        // The two members that determine the deviation are overwritten after the row is built, so
        // the cases do not depend on the group sums.
        row.m_di = c.di;
        row.m_afi = c.afi;
        statAccumPlotFiles(RF_HKL_LONG, rf, row);
    }
    StatHistRow lone;
    StatGroupSums one;
    one.m_nibar = 1;
    statReflectionRow(false, rf, 1, one, 0.3, &lone);
    statAccumPlotFiles(RF_HKL_LONG, rf, lone);  // a group of one: no list line
    statClosePlotFiles();

    const std::string head = "!@!S0\n!@!M.\n!@!C3,2\n!@!A0.02,.95 Statistics for abc " +
                             std::string(date) + "\n!@!V0,0,1,.94\n!@!L0.0,-2.5,0.0,2.5\n";
    const std::string line = "  100.50,    0.500,    2\n";
    // Four lines against three in the list file: the reflection without equivalents is drawn like
    // the others, but has no deviation to list.
    EXPECT_EQ(readFile("abc.exx"), "!@!XX\n!@!YERRX\n" + head + line + line + line + line);
    const std::string ezz = "    4.00,   -0.250,    2\n";
    EXPECT_EQ(readFile("abc.ezz"), "!@!XFrame\n!@!YERRZ\n" + head + ezz + ezz + ezz + ezz);
    const std::string eyy = "   33.00,   33.000,    2\n";
    EXPECT_EQ(readFile("abc.eyy").substr(0, 15), "!@!XY\n!@!YERRY\n");
    // Each drawing has its own pair of quantities. Here the prediction for y was never set and is
    // 0, so the error equals the position, 33.
    EXPECT_EQ(readFile("abc.eyy").substr(readFile("abc.eyy").size() - eyy.size()), eyy);
    const std::string exi = " 14.00000000,    0.500,    2\n";
    EXPECT_EQ(readFile("abc.exi").substr(readFile("abc.exi").size() - exi.size()), exi);
    EXPECT_EQ(readFile("abc.edi"),
              std::string(kCases[0].edi) + "\n" + kCases[1].edi + "\n" + kCases[2].edi + "\n");
    for (const char* ext : {".exx", ".eyy", ".exz", ".eyz", ".ezz", ".exi", ".edi"})
        std::filesystem::remove(std::string("abc") + ext);
}

// Each plot line is written as printf's "%8.2f, %8.3f, %4d" would write it: halves rounded to
// even, negative zero, values wider than their field or longer than any buffer, and values
// that are not finite.
TEST_F(StatTest, PlotLinesAreWrittenAsPrintfWouldForAnyValue) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        float x;
        double errx;
        int comp;
    };
    // The cases cover ties such as 0.125, which printf rounds to 0.12, negative zero and small
    // negatives that print as -0.00, a component number wider than four digits, and 1e300, whose
    // text alone is over 300 characters long.
    const Case kCases[] = {
        {0.125f, 0.0625, 1},
        {-0.0f, -0.0, 3},
        {-0.004f, -0.0004999, 12345},
        {2.675f, 2.0005, -8},
        {123456.79f, -98765.4321, 0},
        {3.0e38f, 1e300, 2},
        {-3.0e38f, -1e300, 2},
        {0.0f, inf, 1},
        {0.0f, -inf, 1},
        {std::nanf(""), nan, 1},
        {1e-30f, 1e-30, 1},
    };
    statOpenPlotFiles("fmt.raw", "*.raw", RF_HKL_LONG);
    std::string want;
    for (const Case& c : kCases) {
        RfReflection rf = reflection(14, 2, 1);
        rf.xyzObs[0] = c.x;
        rf.iComponentNum = c.comp;
        StatHistRow row;
        statReflectionRow(false, rf, 0, threeMembers(), 0.3, &row);
        // Set directly, since the difference of two float positions could not produce most of
        // these doubles.
        row.m_basic[0].m_errx = c.errx;
        statAccumPlotFiles(RF_HKL_LONG, rf, row);
        // Large enough for the longest case: about 40 digits for the position, 301 for the error
        // and a few more for decimals and separators, so snprintf does not cut the expected line.
        std::vector<char> buf(1024);
        std::snprintf(buf.data(), buf.size(), "%8.2f, %8.3f, %4d\n", static_cast<double>(c.x),
                      c.errx, std::abs(c.comp));
        want += buf.data();
    }
    statClosePlotFiles();
    const std::string exx = readFile("fmt.exx");
    // Guards the subtraction below, which is done in unsigned arithmetic and would wrap to a huge
    // offset if the file were too short.
    ASSERT_GE(exx.size(), want.size());
    EXPECT_EQ(exx.substr(exx.size() - want.size()), want);
    for (const char* ext : {".exx", ".eyy", ".exz", ".eyz", ".ezz", ".exi", ".edi"})
        std::filesystem::remove(std::string("fmt") + ext);
}

// The short form has no detector positions to draw, so only the list of equivalents is made. The
// six drawings must not even be created as empty files.
TEST_F(StatTest, ShortFormGetsOnlyTheListOfEquivalents) {
    statOpenPlotFiles("def.hkl", "*.raw", RF_HKL_SHORT);
    StatHistRow row;
    statReflectionRow(false, reflection(14, 2, 1), 0, threeMembers(), 0.3, &row);
    statAccumPlotFiles(RF_HKL_SHORT, reflection(14, 2, 1), row);
    statClosePlotFiles();
    EXPECT_TRUE(std::filesystem::exists("def.edi"));
    for (const char* ext : {".exx", ".eyy", ".exz", ".eyz", ".ezz", ".exi"})
        EXPECT_FALSE(std::filesystem::exists(std::string("def") + ext)) << ext;
    std::filesystem::remove("def.edi");
}

TEST_F(StatTest, PlotFileThatCannotBeOpenedDropsTheOthersAndKeepsTheirOldFiles) {
    // A folder with the name of the third plot file blocks it, after the first two have been
    // opened. This exercises the way back from a half-opened set.
    std::filesystem::create_directory("ghi.exz");
    { std::ofstream("ghi.exx") << "an earlier run's x plot\n"; }
    try {
        statOpenPlotFiles("ghi.raw", "*.raw", RF_HKL_LONG);
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), 2016 * 65536 + 2);
        EXPECT_NE(std::string(e.what()).find("Can't open statistics output plot file "),
                  std::string::npos);
        EXPECT_NE(std::string(e.what()).find("ghi.exz"), std::string::npos);
    }
    // the two opened before are dropped: the old file stays, no new one, no temporary
    EXPECT_EQ(readFile("ghi.exx"), "an earlier run's x plot\n");
    EXPECT_FALSE(std::filesystem::exists("ghi.eyy"));
    int files = 0;
    // Counts ordinary files only, so the blocking folder is left out and the old ghi.exx should be
    // the one file. This holds because the tests before this one removed the files they made.
    for (const auto& e : std::filesystem::directory_iterator(".")) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
    // After the failed open the set is empty. The call must neither fail nor put anything in place
    // of the old file.
    statClosePlotFiles();  // nothing left open to close
    EXPECT_EQ(readFile("ghi.exx"), "an earlier run's x plot\n");
    std::filesystem::remove_all("ghi.exz");
    std::filesystem::remove("ghi.exx");
}

// Under a file-size limit (as on a full disk) a plot file cannot be completed: the error names
// it with the system's reason, and no file of the set replaces the earlier run's.
TEST_F(StatTest, PlotFileThatCannotBeWrittenIsNamedAndKeepsTheEarlierSet) {
    const char* const kExts[] = {".exx", ".eyy", ".exz", ".eyz", ".ezz", ".exi", ".edi"};
    for (const char* ext : kExts) std::ofstream(std::string("jkl") + ext) << "earlier " << ext;
    // the lines of a few reflections stay in the stream's buffer until the close; those of
    // many fail while they are written
    for (const int nRefl : {20, 400}) {
        // 20 reflections make 20 lines of 25 bytes, so even the smaller run needs more than the
        // 300 bytes allowed. What differs between the two runs is the moment of the failure, as
        // both must end with the same error and the same files.
        std::string what;
        {
            const testutil::FileSizeLimit limit(300);
            ASSERT_TRUE(limit.set());
            try {
                statOpenPlotFiles("jkl.raw", "*.raw", RF_HKL_LONG);
                for (int i = 0; i < nRefl; ++i) {
                    StatHistRow row;
                    statReflectionRow(false, reflection(14, 2, 1), 1, threeMembers(), 0.3, &row);
                    statAccumPlotFiles(RF_HKL_LONG, reflection(14, 2, 1), row);
                }
                statClosePlotFiles();
                // Reached only if no error was thrown; the text then appears in the failure
                // messages of the checks below.
                what = "no error";
            } catch (const xrayc::XCErr& e) {
                EXPECT_EQ(e.get(), 2016 * 65536 + 5) << nRefl;
                what = e.what();
            }
        }
        EXPECT_NE(what.find("Can't write statistics output plot file "), std::string::npos)
            << nRefl << ": " << what;
        EXPECT_NE(what.find("jkl.exx: File too large"), std::string::npos) << nRefl << ": " << what;
        int files = 0;
        for (const auto& e : std::filesystem::directory_iterator(".")) files += e.is_regular_file();
        // The seven earlier files and nothing else, which shows that the temporaries of all plots
        // are removed, not only that of the one that failed.
        EXPECT_EQ(files, 7) << nRefl << ": a temporary is left";
        for (const char* ext : kExts)
            EXPECT_EQ(readFile(std::string("jkl") + ext), std::string("earlier ") + ext) << ext;
    }
    for (const char* ext : kExts) std::filesystem::remove(std::string("jkl") + ext);
}

// ---- Set listings -----------------------------------------------------------------------

int countLines(const std::string& text) {
    // Counts lines equal to the whole text. A line that merely contains it is not counted, so
    // blanks and column widths matter.
    int n = 0;
    for (const std::string& l : gLines) n += l == text ? 1 : 0;
    return n;
}

bool hasLine(const std::string& text) {
    return countLines(text) > 0;
}

// The tables are built for eight components whatever the model holds; places without a component
// show as 0.0 and zeros. The second argument is a bit mask of the components to mark with a star.
TEST_F(StatTest, DistributionTablesShowEightComponentsAndTwelveRows) {
    SampCompound s = model(16, 0, {diagonal(10, 10, 10), diagonal(10, 10, 10)});
    StatCounters comp[8], samp[9];
    samp[0].m_ndistrib_spot[1] = 3;
    comp[1].m_ndistrib_spot[1] = 2;
    comp[1].m_noverlap[0] = 4;
    comp[0].m_noverlap[1] = 1;
    comp[0].m_noverlap[0] = 5;
    statPrintDistributionTables(s, 1 << 1, comp, samp, putLine);
    ASSERT_EQ(gLines.size(), 2u + 2 * 17 + 5 + 8);
    EXPECT_EQ(gLines[1], "Distribution of Sample Components:");
    EXPECT_EQ(gLines[5],
              "                    ___________Sample Component (current component "
              "marked with '*')_______________");
    EXPECT_EQ(gLines[6],
              "#SpotComponents    All       1.1(1)   1.2(2)*  0.0(3)   0.0(4)   "
              "0.0(5)   0.0(6)   0.0(7)   0.0(8) ");
    // Row 2 lists spots of two components: 3 for the whole file, and below component 2 the 2 set
    // above. The array index is one less than the number in the row label.
    std::string row2 = "          2          3   ";
    for (int v : {0, 2, 0, 0, 0, 0, 0, 0}) row2 += "        " + std::to_string(v);
    EXPECT_EQ(gLines[8], row2);
    EXPECT_EQ(gLines[37],
              "Occurrences of overlaps between sample components (current component "
              "marked with '*'):");
    const std::string zeros6 = "       0       0       0       0       0       0";
    // Each unordered pair is printed once, above the diagonal, as the sum of both directions:
    // comp[0].m_noverlap[1] = 1 and comp[1].m_noverlap[0] = 4 give 5. The other 5 is component 1
    // overlapping itself.
    EXPECT_EQ(gLines[41], "       1.1(1) " + std::string(18, ' ') + "       5       5" + zeros6);
    // The second row leaves its first column blank, eight characters, since that pair already
    // stands in the row above.
    EXPECT_EQ(gLines[42], "       1.2(2)*" + std::string(18 + 8, ' ') + "       0" + zeros6);
    EXPECT_EQ(gLines[48].size(), 13u + 1 + 18 + 8 * 8);
    gLines.clear();
    // With an empty mask no column is starred, and the heading has no word about a current
    // component.
    statPrintDistributionTables(s, 0, comp, samp, putLine);
    EXPECT_EQ(gLines[5],
              "                    _________________________________Sample "
              "Component_______________________________");
}

// A model of two wanted components in one sample and the set of component 1 with reflections.
struct Listing {
    SampCompound s = model(16, 0, {diagonal(10, 10, 10), diagonal(10, 10, 10)});
    std::unique_ptr<StatAll> all = std::make_unique<StatAll>();
    Listing() {
        // Registers the model held by this object, and the destructor takes it back, so a test may
        // end early on a failed assertion without leaving a pointer to a dead model.
        HKLs::hklSetSampCompound(&s);
        for (StatHistogramSet* set : {&all->m_hisComp[0], &all->m_hisSamp[0]}) {
            StatHisto& ov = *set->m_p[25];
            ov.m_row[0].m_basic[0].m_n = 10;
            ov.m_row[0].m_basic[0].m_nlt2s = 3;
            ov.m_ntotal[0] = 10;
            StatHisto& cov = *set->m_p[27];
            cov.m_nrows = 1;
            // Up to this limit each cubic component has 158 unique reflections, so the 79 entered
            // below are exactly half of them.
            cov.setRange(0, 0.52 * 0.52 * 0.52);
            cov.m_row[0].m_nuniq = 79;
            cov.m_ntotal_uniq = 79;
            cov.thmax(20.0);
        }
    }
    ~Listing() { HKLs::hklSetSampCompound(nullptr); }
};

// Prints the set of one component and checks three results: the listing, one table sent for each
// of the 28 kinds, and the summary figures stored in the model for the component, its sample and
// the whole compound.
TEST_F(StatTest, ComponentSetPrintsAndStoresItsOverallFigures) {
    Listing l;
    const int printed =
        statPrintComponentHistogramSet("TITLE", "abc.raw", l.all->m_hisComp[0], l.all->m_countComp,
                                       l.all->m_countSamp, l.s, l.s, RF_HKL_LONG, 0, 0, putLine);
    EXPECT_EQ(printed, 1);
    EXPECT_TRUE(hasLine("Statistics for sample 1 of 1 in abc.raw"));
    EXPECT_TRUE(hasLine("Lattice:  P (Primitive)"));
    EXPECT_TRUE(hasLine("Distribution of Sample Components:"));
    EXPECT_TRUE(
        hasLine("     1.1(1)*        Y   10.000   10.000   10.000   90.000   90.000   "
                "90.000      m-3m               Cubic"));
    EXPECT_TRUE(
        hasLine("     1.2(2)         Y   10.000   10.000   10.000   90.000   90.000   "
                "90.000      m-3m               Cubic"));
    EXPECT_EQ(countLines(" ...1.1(1):  component 1 in sample 1 (component 1 in abc.raw)"), 28);
    EXPECT_EQ(gSent.size(), 28u);
    const SampCIFStats& cif = l.s.m_Sample[0].m_Component[0].m_CIF;
    EXPECT_EQ(cif.m_n, 10);
    // The 10 reflections less the 3 weak ones.
    EXPECT_EQ(cif.m_n2s, 7);
    EXPECT_EQ(cif.m_thmax, 20.0);
    EXPECT_NEAR(cif.m_fracobs, 0.5, 1e-12);  // 79 of 158
    EXPECT_EQ(l.s.m_Sample[0].m_CIF.m_n, 10);
    EXPECT_EQ(l.s.m_CIF.m_n, 10);
    // The second component shares the sample but was not printed, so its own figures must stay
    // untouched.
    EXPECT_EQ(l.s.m_Sample[0].m_Component[1].m_CIF.m_n, 0);
}

// A set can be skipped because its component is unwanted or because it has no reflections, and it
// can be cut down to the coverage table when there are only overlapped ones. Each case has its own
// sentence in the listing, and the return value tells whether anything was printed.
TEST_F(StatTest, SetsWithoutHistogramsSayWhy) {
    Listing l;
    // reflections of an unwanted component
    l.s.sc_bIsWanted(0, 0, false);
    EXPECT_EQ(
        statPrintComponentHistogramSet("T", "abc.raw", l.all->m_hisComp[0], l.all->m_countComp,
                                       l.all->m_countSamp, l.s, l.s, RF_HKL_LONG, 0, 0, putLine),
        0);
    EXPECT_TRUE(
        hasLine("Input file contains reflections for component 1 in sample 1 (component "
                "1 in abc.raw)"));
    EXPECT_TRUE(
        hasLine("Component is marked 'unwanted' in the sample map.  Histograms will not "
                "be output."));
    EXPECT_EQ(gSent.size(), 0u);
    // no reflections at all
    gLines.clear();
    EXPECT_EQ(
        statPrintComponentHistogramSet("T", "abc.raw", l.all->m_hisComp[1], l.all->m_countComp,
                                       l.all->m_countSamp, l.s, l.s, RF_HKL_LONG, 0, 0, putLine),
        0);
    EXPECT_TRUE(
        hasLine("Histograms have no reflections for unwanted component 1 in sample 1 "
                "(component 1 in abc.raw)"));
    gLines.clear();
    EXPECT_EQ(statPrintSampleHistogramSet("T", "abc.raw", l.all->m_hisSamp[2], l.all->m_countComp,
                                          l.all->m_countSamp, l.s, l.s, RF_HKL_LONG, 1, putLine),
              0);
    EXPECT_TRUE(hasLine("Overall histograms for sample 2 of 1 have no reflections"));
    // overlapped reflections only: the coverage table alone
    gLines.clear();
    l.s.sc_bIsWanted(0, 0, true);
    StatHistogramSet& set = l.all->m_hisComp[0];
    // Emptying the Overall histogram takes away the single spots, while the coverage histogram
    // keeps its unique count. This is the state of a file in which all spots overlap.
    set.m_p[25]->clear();
    EXPECT_EQ(
        statPrintComponentHistogramSet("T", "abc.raw", set, l.all->m_countComp, l.all->m_countSamp,
                                       l.s, l.s, RF_HKL_LONG, 0, 0, putLine),
        1);
    EXPECT_TRUE(
        hasLine("Histograms have no non-overlapping reflections for component 1 in "
                "sample 1 (component 1 in abc.raw)"));
    EXPECT_TRUE(hasLine("Only coverage histogram will be printed"));
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gSent[0].label, "COVER");
}

// The global set is compared with the theory of all wanted components, so 79 unique reflections
// stand against 2 * 158 = 316. With one component unwanted the title has to say so and count only
// the other.
TEST_F(StatTest, GlobalSetNamesItsComponentsAndSamples) {
    Listing l;
    EXPECT_EQ(statPrintGlobalHistogramSet("T", "abc.raw", l.all->m_hisSamp[0], l.all->m_countComp,
                                          l.all->m_countSamp, l.s, l.s, RF_HKL_LONG, putLine),
              1);
    EXPECT_TRUE(
        hasLine("Overall combined statistics including all components in all samples in "
                "abc.raw"));
    EXPECT_TRUE(hasLine(" ...overall combined statistics for 2  components, 1 sample in abc.raw"));
    EXPECT_TRUE(hasLine("Components in the sample map"));
    EXPECT_NEAR(l.s.m_CIF.m_fracobs, 79.0 / 316.0, 1e-12);
    gLines.clear();
    l.s.sc_bIsWanted(0, 1, false);
    statPrintGlobalHistogramSet("T", "abc.raw", l.all->m_hisSamp[0], l.all->m_countComp,
                                l.all->m_countSamp, l.s, l.s, RF_HKL_LONG, putLine);
    EXPECT_TRUE(
        hasLine(" ...overall combined statistics for 1 wanted component, 1 sample in abc.raw"));
}

// ---- The engine ---------------------------------------------------------------------------

int gWarnings = 0;
// Warnings go into the same list as ordinary lines, told apart by "W:". The counter is not reset
// by the fixture, so a test that reads it sets it to zero first.
int putWarn(int, bool, const std::string& s) {
    ++gWarnings;
    gLines.push_back("W:" + s);
    return 0;
}

// One record of a fixture file: indices, component, I, sigma, batch, hours, satellite index m.
struct FRec {
    int h, k, l, comp;
    float fi, sigma;
    int batch;
    float hours;
    int m;
};

// Writes spots, each a list of records; every record but the last of a spot gets its
// component number negated.
void writeFixture(const std::string& name, const std::vector<std::vector<FRec>>& spots) {
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "w", &ier);
    ASSERT_NE(fp, nullptr) << name;
    for (const auto& sp : spots) {
        for (size_t j = 0; j < sp.size(); ++j) {
            const FRec& r = sp[j];
            RfReflection rf;
            rf.iHKLs = HKLs(r.h, r.k, r.l, r.m, 0, 0);
            rf.fI = r.fi;
            rf.fSigma = r.sigma;
            rf.iBatNo = r.batch;
            rf.fAccumTime = r.hours;
            rf.xyzObs[0] = 200.0f;
            rf.xyzObs[1] = 300.0f;
            // Frame and batch rise together, which spreads the records over several rows of the
            // frame histogram.
            rf.xyzObs[2] = 5.0f + r.batch;
            // The prediction is 0.25 off in x and exact in y and z, so only one position error
            // differs from zero.
            rf.xyzPred[0] = 200.25f;
            rf.xyzPred[1] = 300.0f;
            rf.xyzPred[2] = 5.0f + r.batch;
            rf.iPkSum = 1000;
            rf.iBgSum = 100;
            rf.fPkFrac = 1.0f;
            rf.fCorrel = 0.9f;
            const int c = std::abs(r.comp);
            rf.iComponentNum = j + 1 < sp.size() ? -c : c;
            // no point group to key a component beyond the model: such records come keyed
            if (c > 8) rf.iKey = 123456789;
            rfWrite(fp, rf, 0);
        }
    }
    ASSERT_EQ(rfClose(fp), 0);
}

SampCompound cubicModel(int ncomp) {
    std::vector<std::vector<double>> orts(static_cast<size_t>(ncomp), diagonal(10, 10, 10));
    SampCompound s = model(16, 0, orts);
    // The wavelength is needed to turn sin(theta)/lambda into a Bragg angle for the summary
    // figures.
    for (int i = 0; i < ncomp; ++i) s.sc_pori(0, i)->setWave(0.71073);
    return s;
}

const Sent* sentWithLabel(const std::string& label) {
    // Gives the first match, or null if no such table was sent. The pointer goes into gSent and
    // holds only until the next run adds to or clears that list.
    for (const Sent& m : gSent)
        if (m.label == label) return &m;
    return nullptr;
}

int filesNamed(const std::string& prefix) {
    int n = 0;
    // Counts names that begin with the prefix; tests use it to make sure that no temporaries are
    // left.
    for (const auto& e : std::filesystem::directory_iterator("."))
        n += e.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// A complete run on single spots only. No resorted pass is needed, so the listing must not mention
// one, and the record with component 10 is counted as bad and kept out of everything after that.
TEST_F(StatTest, EngineTabulatesAFileWithoutOverlaps) {
    // two groups of equivalents (m-3m) and one lone reflection; a bad component 10
    writeFixture("one.raw", {{{1, 2, 3, 1, 100, 10, 1, 0.005f, 0}},
                             {{3, 2, 1, 1, 120, 10, 2, 0.5f, 0}},
                             {{-1, 2, 3, 1, 110, 10, 3, 1.5f, 0}},
                             {{2, 0, 0, 1, 50, 5, 4, 2.5f, 0}},
                             {{0, 2, 0, 1, 60, 5, 5, 3.5f, 0}},
                             {{4, 4, 4, 10, 60, 5, 5, 3.5f, 0}},
                             {{1, 1, 0, 1, 7, 5, 200, 4.0f, 0}}});
    SampCompound s = cubicModel(1);
    HKLs::hklSetSampCompound(&s);
    statStatistics("TITLE", "one.raw", "*.raw", "*.tmp", -59, false, s, putLine, putWarn);
    HKLs::hklSetSampCompound(nullptr);
    EXPECT_TRUE(hasLine("Statistics for reflections in one.raw"));
    EXPECT_TRUE(hasLine("File is in VallorJYV area detector ASCII format"));
    EXPECT_TRUE(hasLine("Number of reflection records read =                   7"));
    EXPECT_TRUE(hasLine("Number of records with bad component number =         1"));
    EXPECT_TRUE(hasLine("Number of spots used =                                6"));
    EXPECT_TRUE(hasLine("Number of spot components used =                      6"));
    EXPECT_FALSE(
        hasLine("Creating re-sorted temporary file for inclusion of overlapping spots in "
                "coverage calculations."));
    EXPECT_FALSE(
        hasLine("Overlapping reflections are included below in quantities related to "
                "coverage, but not"));
    // one component: no distribution tables and no overall set
    EXPECT_FALSE(hasLine("Distribution of Sample Components:"));
    EXPECT_FALSE(
        hasLine("Overall histogram set for all samples would be redundant and will not "
                "be output"));
    const Sent* ov = sentWithLabel("Overall");
    ASSERT_NE(ov, nullptr);
    EXPECT_EQ(ov->values[2], 6.0);  // reflections
    EXPECT_EQ(ov->values[4], 3.0);  // unique: (1,2,3), (2,0,0), (1,1,0)
    EXPECT_EQ(ov->values[5], 5.0);  // merged members
    // the batches 1 to 200 give 64 rows, the last taking everything from 64 on
    const Sent* batch = sentWithLabel("Batch#");
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->rows, 64);
    // Row 63 of 22 columns, column 2: the one reflection of batch 200 was put into the last row.
    EXPECT_EQ(batch->values[63 * 22 + 2], 1.0);
    // the smallest time 0.005 h starts the hours at 0
    const Sent* hours = sentWithLabel("Hours");
    ASSERT_NE(hours, nullptr);
    EXPECT_EQ(hours->values[0], 0.0);
    // The times reach 4.0 hours, and 20 rows from 0 give a width of 0.2.
    EXPECT_NEAR(hours->values[1], 0.2, 1e-12);
    EXPECT_EQ(s.m_Sample[0].m_Component[0].m_CIF.m_n, 6);
    EXPECT_EQ(s.m_CIF.m_n, 6);
    EXPECT_EQ(filesNamed("statResort"), 0);
}

TEST_F(StatTest, EngineTakesCoverageOfOverlappedSpotsFromAResortedPass) {
    // every spot holds both components: only the coverage histograms fill
    writeFixture("two.raw", {{{1, 2, 3, 1, 100, 10, 1, 1, 0}, {2, 1, 3, 2, 90, 10, 1, 1, 0}},
                             {{3, 2, 1, 1, 120, 10, 2, 1, 0}, {1, 3, 2, 2, 80, 10, 2, 1, 0}},
                             {{2, 0, 0, 2, 50, 5, 3, 1, 0}, {0, 0, 2, 1, 70, 5, 3, 1, 0}}});
    // Two components with identical cells, so differences between their tables come from the
    // reflections alone.
    SampCompound s = cubicModel(2);
    HKLs::hklSetSampCompound(&s);
    statStatistics("TITLE", "two.raw", "*.raw", "*.tmp", -59, false, s, putLine, putWarn);
    HKLs::hklSetSampCompound(nullptr);
    EXPECT_TRUE(
        hasLine("Creating re-sorted temporary file for inclusion of overlapping spots in "
                "coverage calculations."));
    EXPECT_TRUE(hasLine("Number of spots used =                                3"));
    EXPECT_TRUE(hasLine("Number of spot components used =                      6"));
    EXPECT_TRUE(hasLine("Only coverage histogram will be printed"));
    EXPECT_GE(countLines("Overlapping reflections are included below in quantities related to "
                         "coverage, but not"),
              1);
    // The ordinary histograms take single spots only. There are none in this file, so no Overall
    // table is sent for any set.
    EXPECT_EQ(sentWithLabel("Overall"), nullptr);
    const Sent* cov = sentWithLabel("COVER");
    ASSERT_NE(cov, nullptr);
    double uniq = 0;
    // Coverage rows have 12 columns with the unique count in column 2. The counts add up from row
    // to row, so the largest one is the total.
    for (int i = 0; i < cov->rows; ++i) uniq = std::max(uniq, cov->values[i * 12 + 2]);
    EXPECT_EQ(uniq, 2.0);  // component 1: (1,2,3) and (2,0,0)
    EXPECT_TRUE(hasLine("Distribution of Sample Components:"));
    EXPECT_EQ(filesNamed("statResort"), 0);
}

// Runs a file with overlaps, then one without, then the first again, and compares the first and
// third runs line by line and number by number.
TEST_F(StatTest, ResortedPassTabulatesTheSameAfterARunWithoutOne) {
    // the re-sorted record is kept between runs and only used by files with overlaps: a run
    // of a file without any between two of one with them must leave no trace
    writeFixture("two.raw", {{{1, 2, 3, 1, 100, 10, 1, 1, 0}, {2, 1, 3, 2, 90, 10, 1, 1, 0}},
                             {{3, 2, 1, 1, 120, 10, 2, 1, 0}, {1, 3, 2, 2, 80, 10, 2, 1, 0}},
                             {{2, 0, 0, 2, 50, 5, 3, 1, 0}, {0, 0, 2, 1, 70, 5, 3, 1, 0}}});
    writeFixture("lone.raw", {{{1, 2, 3, 1, 100, 10, 1, 0.5f, 0}},
                              {{3, 2, 1, 1, 120, 10, 2, 1.5f, 0}},
                              {{4, 4, 0, 1, 30, 5, 3, 2.5f, 0}}});
    auto run = [](const char* file, int ncomp) {
        gLines.clear();
        gSent.clear();
        SampCompound s = cubicModel(ncomp);
        HKLs::hklSetSampCompound(&s);
        statStatistics("T", file, "*.raw", "*.tmp", -59, false, s, putLine, putWarn);
        HKLs::hklSetSampCompound(nullptr);
        std::vector<std::vector<double>> cover;
        for (const Sent& m : gSent)
            if (m.label == "COVER") cover.push_back(m.values);
        std::vector<std::string> lines;  // the temporaries' names change from run to run
        // Lines with the name of a temporary are left out, as they would differ between runs that
        // are otherwise the same.
        for (const std::string& l : gLines)
            if (l.find("statResort") == std::string::npos) lines.push_back(l);
        return std::make_pair(lines, cover);
    };
    const auto first = run("two.raw", 2);
    // An empty list would make the comparison at the end succeed without showing anything.
    ASSERT_FALSE(first.second.empty());
    const auto lone = run("lone.raw", 1);
    EXPECT_TRUE(std::find(lone.first.begin(), lone.first.end(),
                          "Number of spots used =                                3") !=
                lone.first.end());
    const auto again = run("two.raw", 2);
    EXPECT_EQ(again.second, first.second);
    EXPECT_EQ(again.first, first.first);
}

TEST_F(StatTest, PlotsArePutInPlaceOnlyWhenTheWholeRunSucceeds) {
    // spots of two components: the run goes on after the plot pass to a resorted pass, whose
    // temporary cannot be made in a folder that is not there
    writeFixture("late.raw", {{{1, 2, 3, 1, 100, 10, 1, 1, 0}, {2, 1, 3, 2, 90, 10, 1, 1, 0}},
                              {{3, 2, 1, 1, 120, 10, 2, 1, 0}, {1, 3, 2, 2, 80, 10, 2, 1, 0}}});
    const char* const kExts[] = {".exx", ".eyy", ".exz", ".eyz", ".ezz", ".exi", ".edi"};
    for (const char* ext : kExts) std::ofstream(std::string("late") + ext) << "old " << ext << "\n";
    SampCompound s = cubicModel(2);
    HKLs::hklSetSampCompound(&s);
    // The last pass fails after the plot pass is over. The finished plots then exist only as
    // temporaries, and they must be dropped rather than replace the old ones.
    EXPECT_THROW(
        statStatistics("T", "late.raw", "*.raw", "nodir/*.tmp", -59, true, s, putLine, putWarn),
        xrayc::XCErr);
    for (const char* ext : kExts)
        EXPECT_EQ(readFile(std::string("late") + ext), std::string("old ") + ext + "\n") << ext;
    EXPECT_EQ(filesNamed("zentaTemp"), 0);
    EXPECT_EQ(filesNamed("statResort"), 0);
    // the same run where its temporaries can go replaces every plot
    statStatistics("T", "late.raw", "*.raw", "*.tmp", -59, true, s, putLine, putWarn);
    HKLs::hklSetSampCompound(nullptr);
    EXPECT_EQ(readFile("late.exx").substr(0, 15), "!@!XX\n!@!YERRX\n");
    // Searching from position 0 only tests the beginning: the list file may have any content as
    // long as it is not the old one.
    EXPECT_EQ(readFile("late.edi").rfind("old", 0), std::string::npos);
    EXPECT_EQ(filesNamed("zentaTemp"), 0);
    for (const char* ext : kExts) std::filesystem::remove(std::string("late") + ext);
}

// Two simple ends of a run: a missing file gives error 1 with its name, and a file without records
// runs through, reports zero and sends no table. With no record the smallest and largest values
// were never set, so ranges must not be derived from them.
TEST_F(StatTest, EngineErrorsAndEmptyFiles) {
    SampCompound s = cubicModel(1);
    try {
        statStatistics("T", "missing.raw", "*.raw", "*.tmp", -59, false, s, putLine, putWarn);
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), 2016 * 65536 + 1);
        EXPECT_NE(
            std::string(e.what()).find("Can't open reflection file for statistics: missing.raw"),
            std::string::npos);
    }
    // an empty file: zero counts, no histograms, no wild ranges
    writeFixture("empty.raw", {});
    gLines.clear();
    statStatistics("T", "empty.raw", "*.raw", "*.tmp", -59, false, s, putLine, putWarn);
    EXPECT_TRUE(hasLine("Number of reflection records read =                   0"));
    EXPECT_TRUE(
        hasLine("Histograms have no reflections for component 1 in sample 1 (component 1 "
                "in empty.raw)"));
    EXPECT_TRUE(gSent.empty());
}

TEST_F(StatTest, EngineWarnsOnceWhenResolutionPassesTheWavelengthLimit) {
    // a = 1 Angstrom: (1,1,1) lies at sin(theta)/lambda 0.87, far beyond 1/lambda at 1.54 A
    writeFixture("far.raw", {{{1, 1, 1, 1, 100, 10, 1, 1, 0}}, {{1, 0, 0, 1, 100, 10, 1, 1, 0}}});
    SampCompound s = model(16, 0, {diagonal(1, 1, 1)});
    HKLs::hklSetSampCompound(&s);
    // Zeroed here since other runs in this program may have raised it.
    gWarnings = 0;
    statStatistics("T", "far.raw", "*.raw", "*.tmp", -59, false, s, putLine, putWarn);
    HKLs::hklSetSampCompound(nullptr);
    // The count is one of lines: the warning takes three calls. A warning for each histogram or
    // each further reflection would raise it above three.
    EXPECT_EQ(gWarnings, 3);
    EXPECT_TRUE(
        hasLine("W:Matrix and/or wavelength in the input .krp/.spin file might not "
                "correspond to input reflection data."));
}

// The satellite (1, 2, 3) with m = 1 shares its first three indices with a main reflection. It is
// counted as a satellite, but has no part in the set that excludes them, nor in the plots.
TEST_F(StatTest, EngineSeparatesSatellitesOfAModulatedFile) {
    writeFixture("mod.ram", {{{1, 2, 3, 1, 100, 10, 1, 1, 0}},
                             {{1, 2, 3, 1, 30, 10, 1, 1, 1}},
                             {{3, 2, 1, 1, 120, 10, 2, 1, 0}}});
    SampCompound s = cubicModel(1);
    // One satellite index beside the three ordinary ones makes four in total; the two numbers have
    // to agree.
    s.m_Sample[0].m_nSatIndices = 1;
    s.m_Sample[0].m_nTotIndices = 4;
    HKLs::hklSetSampCompound(&s);
    statStatistics("T", "mod.ram", "*.raw", "*.tmp", -59, true, s, putLine, putWarn);
    HKLs::hklSetSampCompound(nullptr);
    EXPECT_TRUE(hasLine("File is in VallorJYV modulated-structure format"));
    EXPECT_TRUE(hasLine("Spots with 1 or more satellite components =           1"));
    EXPECT_TRUE(hasLine("The following histogram set excludes satellites from all calculations."));
    // plots skip the satellite: two points in each drawing
    std::ifstream exx("mod.exx");
    // Header lines of a plot begin with "!@!", so what remains is one line for each point.
    int lines = 0;
    for (std::string l; std::getline(exx, l);) lines += l.rfind("!@!", 0) == 0 ? 0 : 1;
    EXPECT_EQ(lines, 2);
    for (const char* ext : {".exx", ".eyy", ".exz", ".eyz", ".ezz", ".exi", ".edi"})
        std::filesystem::remove(std::string("mod") + ext);
}

const Sent* sentWith(const std::string& label, const std::string& title) {
    // Several sets in a run send a table with the same label. The title names the set and is
    // needed to tell them apart.
    for (const Sent& m : gSent)
        if (m.label == label && m.title == title) return &m;
    return nullptr;
}

TEST_F(StatTest, EngineFillsSampleSetsByTheSampleMap) {
    // file component 2 belongs to no sample (map entry 0): its reflections reach its own set
    // and the overall set, never the set of sample 1
    writeFixture("map.raw", {{{1, 2, 3, 1, 100, 10, 1, 1, 0}},
                             {{3, 2, 1, 1, 120, 10, 2, 1, 0}},
                             {{2, 0, 0, 1, 50, 5, 3, 1, 0}},
                             {{1, 1, 0, 2, 70, 5, 3, 1, 0}},
                             {{0, 1, 1, 2, 80, 5, 3, 1, 0}}});
    SampCompound s = cubicModel(2);
    // The entry is changed after the model is built, so the component still belongs to the
    // sample's own list and its set is printed under that sample's name.
    s.m_iMap(1) = 0;
    HKLs::hklSetSampCompound(&s);
    statStatistics("T", "map.raw", "*.raw", "*.tmp", -59, false, s, putLine, putWarn);
    HKLs::hklSetSampCompound(nullptr);
    const Sent* c1 =
        sentWith("Overall", " ...1.1(1):  component 1 in sample 1 (component 1 in map.raw)");
    const Sent* c2 =
        sentWith("Overall", " ...1.2(2):  component 2 in sample 1 (component 2 in map.raw)");
    const Sent* s1 = sentWith(
        "Overall", " ...combined statistics for all components in sample 1 of 1 in map.raw");
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(c1->values[2], 3.0);
    EXPECT_EQ(c2->values[2], 2.0);
    // Component 1 has three reflections and component 2 has two. A sum of 5 here would mean that
    // the unmapped component had reached the sample.
    EXPECT_EQ(s1->values[2], 3.0);
    EXPECT_EQ(s1->values[4], 2.0);  // unique: (1,2,3) and (2,0,0)
    // one sample printed: the overall set would repeat it
    EXPECT_TRUE(
        hasLine("Overall histogram set for all samples would be redundant and will not be "
                "output"));
}

TEST_F(StatTest, EngineKeepsTheLargestBraggAngleOfEachComponent) {
    // two samples of one component each; component 1 reaches (1,2,3), component 2 only (1,0,0)
    writeFixture("th.raw", {{{1, 2, 3, 1, 100, 10, 1, 1, 0}},
                            {{1, 0, 0, 2, 50, 5, 2, 1, 0}},
                            {{2, 0, 0, 2, 50, 5, 2, 1, 0}}});
    // Built by hand, because model() puts its components into one sample and this test needs two
    // samples.
    SampCompound s;
    s.nSamples(2);
    s.m_nTotalComponents = 2;
    for (int i = 0; i < 2; ++i) {
        s.m_iMap(i) = i + 1;
        s.m_iComp(i) = 1;
        s.s_nComponents(i, 1);
        s.s_iPointgp(i, 16);
        s.s_iCompMap(i, 0, i + 1);
        s.sc_nInFile(i, 0, i);
        s.sc_pori(i, 0)->setMatrix(diagonal(10, 10, 10).data());
        s.sc_pori(i, 0)->setWave(0.71073);
        s.sc_bHasOrientation(i, 0, true);
    }
    HKLs::hklSetSampCompound(&s);
    statStatistics("T", "th.raw", "*.raw", "*.tmp", -59, false, s, putLine, putWarn);
    HKLs::hklSetSampCompound(nullptr);
    const double deg = 180.0 / M_PI;
    // The angle is the arc sine of sin(theta)/lambda times the wavelength. For (1,2,3) the length
    // is the root of 14, which gives about 7.64 degrees; component 2 gets as far as (2,0,0), about
    // 4.08 degrees.
    const double th1 = std::asin(0.5 * std::sqrt(14.0) / 10 * 0.71073) * deg;
    const double th2 = std::asin(0.5 * 2.0 / 10 * 0.71073) * deg;
    EXPECT_NEAR(s.m_Sample[0].m_Component[0].m_CIF.m_thmax, th1, 1e-4);
    EXPECT_NEAR(s.m_Sample[1].m_Component[0].m_CIF.m_thmax, th2, 1e-4);
    // A sample takes the angle of its own components. Sample 2 must not show the larger angle that
    // the first component reached.
    EXPECT_NEAR(s.m_Sample[1].m_CIF.m_thmax, th2, 1e-4);
    // the overall set, printed last, holds the larger
    EXPECT_NEAR(s.m_CIF.m_thmax, th1, 1e-4);
    EXPECT_TRUE(hasLine(" ...overall combined statistics for 2  components, 2 samples in th.raw"));
}

// The run fails while reading, with plot files already open. Unwinding has to drop them, keep the
// earlier files and leave the plot code ready for the next run.
TEST_F(StatTest, EngineErrorKeepsTheOldPlotFilesAndLeavesNoTemporaries) {
    const char* const kExts[] = {".exx", ".eyy", ".exz", ".eyz", ".ezz", ".exi", ".edi"};
    for (const char* ext : kExts) std::ofstream(std::string("bad") + ext) << "old " << ext << "\n";
    writeFixture("bad.raw", {{{1, 2, 3, 1, 100, 10, 1, 1, 0}}, {{3, 2, 1, 1, 120, 10, 2, 1, 0}}});
    {
        // Appended after two good records, so that the reader has delivered data before it meets
        // the bad line.
        std::ofstream out("bad.raw", std::ios::app);
        out << "this is no reflection record\n";
    }
    SampCompound s = cubicModel(1);
    HKLs::hklSetSampCompound(&s);
    EXPECT_THROW(statStatistics("T", "bad.raw", "*.raw", "*.tmp", -59, true, s, putLine, putWarn),
                 xrayc::XCErr);
    HKLs::hklSetSampCompound(nullptr);
    // the set was dropped on the way out: the earlier files stand, no temporary is left
    for (const char* ext : kExts)
        EXPECT_EQ(readFile(std::string("bad") + ext), std::string("old ") + ext + "\n") << ext;
    EXPECT_EQ(filesNamed("zentaTemp"), 0);
    EXPECT_EQ(filesNamed("statResort"), 0);
    // the next run starts with an empty set
    statOpenPlotFiles("bad.raw", "*.raw", RF_HKL_SHORT);
    statClosePlotFiles();
    // The new set is opened and closed without a reflection, so the list is replaced by an empty
    // file. Anything in it would be left over from the failed run.
    EXPECT_EQ(readFile("bad.edi"), "");
    // The short form has only the list file, so the old drawing is not touched even by a
    // successful close.
    EXPECT_EQ(readFile("bad.exx"), "old .exx\n");
    for (const char* ext : kExts) std::filesystem::remove(std::string("bad") + ext);
}

}  // namespace
