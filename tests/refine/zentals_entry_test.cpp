/*
 * Runs the zentaLS refinement entry point on small synthetic crystal models and checks what comes
 * out: the records handed to the client senders, the twin laws, the listing lines, the statistics
 * stored in the models and the summary code. Recording callbacks are installed once for the suite
 * and append to file-level vectors, which the tests read after a run returns. Those vectors and
 * the library's queue and settings are shared state, so SetUp must reset them before a run whose
 * output is checked. Observations, where a test needs them, are queued before the run, numbered by
 * component across the samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "refine/zentals.h"
#include "tests/refine/ls_obs_util.h"
#include "xrayc/frm_lib.h"

namespace {

using lsobs::Obs;

struct Sent {
    int type, sample, nSamples, comp, nComp, map0;
    const ZentaLSResults* rec;
};
// Holds the address of a record, not a copy, because one test checks that successive records are
// neighbours in a single array.
std::vector<Sent> gSent;
std::vector<std::string> gTwin;  // "B s/N/n", "L i,j", "E"
std::vector<std::vector<float>> gLaws;
std::vector<std::string> gOut;  // listing lines; warnings as "W<level>:text"
int gSims = 0;

void sendLS(ZentaLSResultsType t, int s, int N, const int* map, int c, int n, int run, int frame,
            const ZentaLSResults& r) {
    // The tests here start no run from a frame series, so run and frame must both arrive as -9999.
    EXPECT_EQ(run, -9999);
    EXPECT_EQ(frame, -9999);
    gSent.push_back({t, s, N, c, n, map[0], &r});
}
void sendSim(int, int, int, const int*, int, const ZentaLSSimResults&) {
    ++gSims;
}
void begTwin(int s, int N, int n, const int*) {
    gTwin.push_back("B " + std::to_string(s) + "/" + std::to_string(N) + "/" + std::to_string(n));
}
void twin(int i, int j, const float* buf) {
    gTwin.push_back("L " + std::to_string(i) + "," + std::to_string(j));
    // Copies the nine elements of the 3x3 law, so later comparisons don't depend on how long the
    // sender's buffer lives.
    gLaws.emplace_back(buf, buf + 9);
}
void endTwin() {
    gTwin.push_back("E");
}

int putLine(const std::string& s) {
    gOut.push_back(s);
    return 0;
}
int putWarn(int level, bool, const std::string& s) {
    gOut.push_back("W" + std::to_string(level) + ":" + s);
    return 0;
}
void putStr(const std::string&) {}

// Exact match of a whole line, first hit at or after from, or -1. Passing the previous hit as from
// lets a caller check order as well as presence.
int indexOf(const std::string& s, int from = 0) {
    for (size_t i = static_cast<size_t>(from); i < gOut.size(); ++i)
        if (gOut[i] == s) return static_cast<int>(i);
    return -1;
}

// Takes a pointer to member and returns that one column of gSent in sending order, so a whole
// sequence can be compared in one expectation.
std::vector<int> field(int Sent::*m) {
    std::vector<int> v;
    for (const Sent& s : gSent) v.push_back(s.*m);
    return v;
}

class ZentaLSEntry : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        xrayc::frmSetFrameSize(1024, 1024);
        ZentaLSClientSenders s;
        s.lsData = sendLS;
        s.simData = sendSim;
        zentalsSetClientSenders(s);
        zentalsSetTwinLawSenders(begTwin, twin, endTwin);
        zentalsMonteCarloPar().m_nsimulations = 0;
    }
    // The senders and settings are global to the process, so they are put back here; otherwise
    // tests of other suites in the same binary would still call into these vectors.
    static void TearDownTestSuite() {
        zentalsSetClientSenders(ZentaLSClientSenders());
        zentalsSetTwinLawSenders(nullptr, nullptr, nullptr);
        zentalsMonteCarloPar().init();
        zentaLSQueueInit(0);
        zentalsSetWtAndFilt(2, 0.0001f, 0.001f, 1.0f, 25, 1);
    }
    // Also called by hand inside the table-driven tests, since gtest runs it once per test and not
    // once per case. Without that, lines and records of one case would count towards the next.
    void SetUp() override {
        gSent.clear();
        gTwin.clear();
        gLaws.clear();
        gOut.clear();
        gSims = 0;
        zentaLSQueueInit(0);
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 25, 0);
    }

    int run(ZentaLSResultsType t, SampCompound* s, SampCompound* s2, int* code,
            bool bLocal = false) {
        return zentaLS(t, bLocal, s, s2, pixpercm, rlverr, 0, 0, code, putStr, putLine, putWarn);
    }

    const float pixpercm = 100.0f;
    const float rlverr = 0.0f;
};

TEST_F(ZentaLSEntry, AGlobalRefinementRunsTwoPassesPerTwinAndSendsResultsAndLaws) {
    // nothing queued: every pass runs out of reflections, which is enough to see the order
    SampCompound s = lsobs::model({3, 2}), s2 = s;
    // Starts at a value the run is not expected to return, so the 3 checked below proves that the
    // code was written.
    int code = -1;
    EXPECT_EQ(run(GLOBAL_UNCONSTRAINED, &s, &s2, &code), -1);
    EXPECT_EQ(code, 3);
    EXPECT_NE(zentaLSPlotLock(), nullptr);

    // Sample 1 has three components and sample 2 has two, and each gets a separate-cell pass (type
    // 2) and then a single-cell pass (type 4): 3 + 3 + 2 + 2 = 10 sends. The first map entry is 4
    // for sample 2 because the three components of sample 1 come before it.
    EXPECT_EQ(field(&Sent::type), (std::vector<int>{2, 2, 2, 4, 4, 4, 2, 2, 4, 4}));
    EXPECT_EQ(field(&Sent::sample), (std::vector<int>{1, 1, 1, 1, 1, 1, 2, 2, 2, 2}));
    EXPECT_EQ(field(&Sent::comp), (std::vector<int>{1, 2, 3, 1, 2, 3, 1, 2, 1, 2}));
    EXPECT_EQ(field(&Sent::nComp), (std::vector<int>{3, 3, 3, 3, 3, 3, 2, 2, 2, 2}));
    EXPECT_EQ(field(&Sent::nSamples), std::vector<int>(10, 2));
    EXPECT_EQ(field(&Sent::map0), (std::vector<int>{1, 1, 1, 1, 1, 1, 4, 4, 4, 4}));
    // records 0-2, 3-5, 6-7 and 8-9 of one array
    for (size_t i = 0; i < gSent.size(); ++i) EXPECT_EQ(gSent[i].rec, gSent[0].rec + i) << i;
    // One simulation send per pass, two samples times two passes, even though the number of
    // simulations is set to zero.
    EXPECT_EQ(gSims, 4);

    // Laws go out once per sample, not once per pass, for the pairs with i < j: three pairs for
    // three components, one pair for two.
    EXPECT_EQ(gTwin, (std::vector<std::string>{"B 1/2/3", "L 1,2", "L 1,3", "L 2,3", "E", "B 2/2/2",
                                               "L 1,2", "E"}));
    // Sample and component pair, zero-based, in the order the laws were sent; the sender itself
    // receives one-based component numbers.
    const int pair[4][3] = {{0, 0, 1}, {0, 0, 2}, {0, 1, 2}, {1, 0, 1}};
    for (int k = 0; k < 4; ++k) {
        xrayc::XCMatrix<double> t(3, 3, 0, 0);
        // The law is computed in double but sent as float, so it is narrowed in the comparison
        // below to allow exact equality.
        s.sc_twinlaw(pair[k][0], pair[k][1], pair[k][2], &t);
        for (int e = 0; e < 9; ++e)
            EXPECT_EQ(gLaws[static_cast<size_t>(k)][static_cast<size_t>(e)],
                      static_cast<float>(t.az(e)));
    }

    const char* heads[4] = {
        "Global Refinement, sample 1 of 2 -- separate unit cells from 3-component data",
        "Global Refinement, sample 1 of 2 -- single unit cell from 3-component data",
        "Global Refinement, sample 2 of 2 -- separate unit cells from 2-component data",
        "Global Refinement, sample 2 of 2 -- single unit cell from 2-component data"};
    int at = 0;
    for (int k = 0; k < 4; ++k) {
        const int i = indexOf(heads[k], at);
        // Requires the headings in pass order, since at moves forward. Starting from 0 it also
        // rules out -1 and index 0, which keeps the i - 1 lookup in range.
        ASSERT_GT(i, at) << heads[k];
        EXPECT_EQ(gOut[static_cast<size_t>(i) - 1], "................");
        EXPECT_EQ(gOut[static_cast<size_t>(i) + 1],
                  "This sample is a " + s.s_characteristicString(k / 2));
        at = i;
    }
    // the twin laws of both samples close the listing
    std::vector<std::string> laws;
    // s_printTwinLaws writes through putLine into gOut, so the real listing is parked in laws
    // meanwhile. The second swap restores it and leaves the expected lines in laws.
    gOut.swap(laws);
    s.s_printTwinLaws(0, putLine);
    s.s_printTwinLaws(1, putLine);
    gOut.swap(laws);
    // Must stop the test on failure: with a shorter listing the iterator below would point before
    // the beginning.
    ASSERT_GE(gOut.size(), laws.size());
    EXPECT_EQ(std::vector<std::string>(gOut.end() - static_cast<long>(laws.size()), gOut.end()),
              laws);
}

TEST_F(ZentaLSEntry, TheTypeDecidesBetweenLocalAndGlobalPasses) {
    struct Case {
        ZentaLSResultsType type;
        bool second;
        std::vector<int> sent;
        bool global;
    };
    const Case kCases[] = {
        {DURING_INTEGRATION, true, {0, 0, 0}, false},
        {LOCAL_AVERAGE, true, {0, 0, 0}, false},
        {GLOBAL_U_SINGLE_CELL, true, {2, 2, 2, 4, 4}, true},
        {GLOBAL_C_SINGLE_CELL, true, {3, 3, 3, 5, 5}, true},
        // without the second model: local passes with the global type, no statistics
        {GLOBAL_CONSTRAINED, false, {3, 3, 3}, false},
    };
    for (const Case& c : kCases) {
        SetUp();
        SampCompound s = lsobs::model({1, 2}), s2 = s;
        // 77 is a marker count. If it is still there after the run, no statistics were written to
        // that component or to the whole model.
        s.sc_setGl(1, 1, 77, 1.0, 2.0);
        s.setGl(77, 1.0, 2.0);
        int code = 0;
        EXPECT_EQ(run(c.type, &s, c.second ? &s2 : nullptr, &code), -1);
        EXPECT_EQ(field(&Sent::type), c.sent) << c.type;
        EXPECT_EQ(!gTwin.empty(), c.global) << c.type;
        // Since indexOf compares whole lines, these headings don't match the ones that begin with
        // "Global".
        const bool local = indexOf("Refinement, sample 1 of 2 -- single-component data") >= 0 &&
                           indexOf(
                               "Refinement, sample 2 of 2 -- separate unit cells from "
                               "2-component data") >= 0;
        EXPECT_EQ(local, !c.global) << c.type;
        const bool global =
            indexOf("Global Refinement, sample 1 of 2 -- single-component data") >= 0;
        EXPECT_EQ(global, c.global) << c.type;
        // the statistics are kept by global passes only
        EXPECT_EQ(s.m_Sample[1].m_Component[1].m_CIF.m_gl_n == 77, !c.global) << c.type;
        EXPECT_EQ(s.m_CIF.m_gl_n == 77, !c.global) << c.type;
    }
}

// Observations of every component of truth, a little noisy, queued by file component.
void queueAll(const SampCompound& truth, const SampCompound* start, int hmax = 5) {
    // Runs on across samples, so a {1, 2} model gives files 0, 1 and 2. It also shifts the seed,
    // giving each file its own noise.
    int f = 0;
    for (int is = 0; is < truth.nSamples(); ++is)
        for (int j = 0; j < truth.s_nComponents(is); ++j, ++f)
            lsobs::queue(f, lsobs::observeMany(truth, is, j, hmax, 0.05, 0.01, 3u + f, start));
}

TEST_F(ZentaLSEntry, GlobalPassesKeepTheRefinementStatisticsInBothModels) {
    const SampCompound truth = lsobs::model({1, 2});
    SampCompound s = lsobs::perturbed(truth), s2 = s;
    queueAll(truth, &s);
    // stale deviations of the second model are replaced by the first model's
    const float stale[6] = {9, 9, 9, 9, 9, 9};
    s2.sc_setCellESD(0, 0, stale);
    int code = -1;
    ASSERT_EQ(run(GLOBAL_UNCONSTRAINED, &s, &s2, &code), 0);
    EXPECT_LE(code, 1);
    // Three records from the separate-cell passes, then two from the single-cell pass of sample 2.
    // The indices r[0] to r[4] below rely on this count and on the records being contiguous.
    ASSERT_EQ(gSent.size(), 5u);
    const ZentaLSResults* r = gSent[0].rec;

    // first model: per component from its own record
    int total1 = 0;
    // Starting limits lie outside the expected angles, so the first record replaces both.
    double lo1 = 9999, hi1 = -9999;
    const int comp[3][2] = {{0, 0}, {1, 0}, {1, 1}};
    for (int k = 0; k < 3; ++k) {
        const auto& cif = s.m_Sample[comp[k][0]].m_Component[comp[k][1]].m_CIF;
        EXPECT_GT(r[k].m_ncompused, 100);
        EXPECT_EQ(cif.m_gl_n, r[k].m_ncompused);
        EXPECT_EQ(cif.m_gl_thmin, r[k].m_tthmin / 2.0);
        EXPECT_EQ(cif.m_gl_thmax, r[k].m_tthmax / 2.0);
        for (int p = 0; p < 6; ++p) EXPECT_EQ(cif.m_cellESD(p), r[k].m_cellesdcor[p]);
        EXPECT_GT(cif.m_cellESD(0), 0.0);
        EXPECT_EQ(cif.m_volESD, r[k].m_volesdcor);
        EXPECT_FALSE(cif.m_bSimESDs);
        // copied to the second model
        const auto& cif2 = s2.m_Sample[comp[k][0]].m_Component[comp[k][1]].m_CIF;
        // Only sample 1 is compared here. It has one component and so no single-cell pass, which
        // leaves the first model's deviations as the source; those of sample 2 come from r[3] and
        // are checked below.
        for (int p = 0; p < 6 && k == 0; ++p) EXPECT_EQ(cif2.m_cellESD(p), cif.m_cellESD(p));
        total1 += r[k].m_ncompused;
        lo1 = std::min(lo1, double(r[k].m_tthmin));
        hi1 = std::max(hi1, double(r[k].m_tthmax));
    }
    EXPECT_EQ(s.m_Sample[1].m_CIF.m_gl_n, r[1].m_ncompused + r[2].m_ncompused);
    EXPECT_EQ(s.m_CIF.m_gl_n, total1);
    EXPECT_EQ(s.m_CIF.m_gl_thmin, lo1 / 2.0);
    EXPECT_EQ(s.m_CIF.m_gl_thmax, hi1 / 2.0);

    // second model: the single-cell pass of sample 2, its one cell's deviations everywhere
    for (int c = 0; c < 2; ++c) {
        const auto& cif2 = s2.m_Sample[1].m_Component[static_cast<size_t>(c)].m_CIF;
        EXPECT_EQ(cif2.m_gl_n, r[3 + c].m_ncompused);
        for (int p = 0; p < 6; ++p) EXPECT_EQ(cif2.m_cellESD(p), r[3].m_cellesdcor[p]);
        EXPECT_EQ(cif2.m_volESD, r[3].m_volesdcor);
    }
    // The shared cell's deviations sit in the first record of the pass and are zero in the second,
    // so the values found in both components must have been spread from r[3].
    EXPECT_GT(r[3].m_cellesdcor[0], 0.0f);
    EXPECT_EQ(r[4].m_cellesdcor[0], 0.0f);
    // The second model's total covers sample 2 alone, because sample 1 had no pass that feeds it.
    EXPECT_EQ(s2.m_CIF.m_gl_n, r[3].m_ncompused + r[4].m_ncompused);
    EXPECT_EQ(s2.m_Sample[1].m_CIF.m_gl_n, r[3].m_ncompused + r[4].m_ncompused);
}

TEST_F(ZentaLSEntry, SingleComponentSamplesHaveNoSingleCellPass) {
    const SampCompound truth = lsobs::model({1, 1});
    SampCompound s = lsobs::perturbed(truth), s2 = s;
    queueAll(truth, &s);
    const float stale[6] = {9, 9, 9, 9, 9, 9};
    s2.sc_setCellESD(1, 0, stale);
    int code = -1;
    ASSERT_EQ(run(GLOBAL_CONSTRAINED, &s, &s2, &code), 0);
    EXPECT_EQ(field(&Sent::type), (std::vector<int>{3, 3}));
    EXPECT_TRUE(gTwin.empty());
    EXPECT_EQ(indexOf("Global Refinement, sample 2 of 2 -- single-component data") >= 0, true);
    for (int is = 0; is < 2; ++is)
        for (int p = 0; p < 6; ++p)
            EXPECT_EQ(s2.m_Sample[static_cast<size_t>(is)].m_Component[0].m_CIF.m_cellESD(p),
                      s.m_Sample[static_cast<size_t>(is)].m_Component[0].m_CIF.m_cellESD(p));
    // With no single-cell pass the totals keep their empty state: a zero count and a minimum angle
    // above the maximum.
    EXPECT_EQ(s2.m_CIF.m_gl_n, 0);
    EXPECT_EQ(s2.m_CIF.m_gl_thmin, 9999.0 / 2);
    EXPECT_EQ(s2.m_CIF.m_gl_thmax, -9999.0 / 2);
    // the refinement itself reaches the truth
    for (int p = 0; p < 3; ++p) EXPECT_NEAR(gSent[1].rec->m_cell[p], lsobs::kTriclinic[p], 0.01);
}

TEST_F(ZentaLSEntry, TheSummaryCodeKeepsTooFewReflectionsAndOtherwiseTheLastPass) {
    // per sample: spots queued (0: too few) and how far its start lies off the truth; a start
    // far off hits the cycle limit (1), one a little off converges (0)
    struct Case {
        std::vector<int> spots;
        std::vector<double> off;
        const char* statuses;  // of the passes
        int result, code;
    };
    // Status 3 sticks: "1 3 0" gives 3 although the last pass converged, and the result is -1.
    // Otherwise the last pass decides, so "1 0 " gives 0 and "0 1 " gives 1, both with result 0.
    const Case kCases[] = {
        {{0, 1}, {1, 0.01}, "3 0 ", -1, 3},
        {{1, 1}, {3, 0.01}, "1 0 ", 0, 0},
        {{1, 1}, {0.01, 3}, "0 1 ", 0, 1},
        {{1, 0, 1}, {3, 1, 0.01}, "1 3 0 ", -1, 3},
    };
    for (const Case& c : kCases) {
        SetUp();
        // Has to follow SetUp, which sets the fifth argument back to 25.
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 3, 0);
        const int n = static_cast<int>(c.spots.size());
        const SampCompound truth = lsobs::model(std::vector<int>(static_cast<size_t>(n), 1));
        SampCompound s = truth;
        for (int is = 0; is < n; ++is) {
            const double off = c.off[static_cast<size_t>(is)];
            // Perturbs the whole model by this sample's offset but takes over just this sample, so
            // every sample gets its own distance from the truth. It must come before observeMany,
            // which is given s as the start.
            s.m_Sample[static_cast<size_t>(is)] =
                lsobs::perturbed(truth, lsobs::kTriclinic, off).m_Sample[static_cast<size_t>(is)];
            std::vector<Obs> o = lsobs::observeMany(truth, is, 0, 5, 0.0, 0.0, 5u + is, &s);
            if (c.spots[static_cast<size_t>(is)] == 0) o.resize(5);
            lsobs::queue(is, o);
        }
        int code = -1;
        EXPECT_EQ(run(DURING_INTEGRATION, &s, &s, &code), c.result);
        ASSERT_EQ(gSent.size(), static_cast<size_t>(n));
        std::string codes;
        for (const Sent& x : gSent) codes += std::to_string(x.rec->m_istatus) + " ";
        EXPECT_EQ(codes, c.statuses);
        EXPECT_EQ(code, c.code) << codes;
    }
}

}  // namespace
