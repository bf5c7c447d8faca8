/*
 * Tests the Monte-Carlo estimate of cell uncertainties from simulated systematic errors, from its
 * settings and distortion field up to complete runs. mcSample builds a model, observe computes the
 * reflections that model would give and queues them, and zentaLSMonteCarlo perturbs and refines
 * them repeatedly and fills the results. Hooks gather listing, progress bar and messages in gOut,
 * gBar and gSends. Queues, senders, random streams, debugging output and thread pool are shared by
 * the whole process, so the fixtures set them up and put them back. Most comparisons are exact,
 * because a given seed has to repeat a run bit for bit on any number of threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/geo_lib.h"
#include "refine/zentals.h"
#include "tests/refine/listing_capture.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/mth_quad.h"
#include "xrayc/thr_lib.h"

namespace {

// One sample of ncomp components (and a second sample of one) at file numbers 0, 1, ...
SampCompound twoSamples(int ncomp) {
    SampCompound s;
    s.m_nSamples = 2;
    s.m_nTotalComponents = ncomp + 1;
    s.s_nComponents(0, ncomp);
    s.s_nComponents(1, 1);
    for (int c = 0; c < ncomp; ++c) s.sc_nInFile(0, c, c);
    // The component of the second sample takes the file number after those of the first, so no two
    // share one.
    s.sc_nInFile(1, 0, ncomp);
    return s;
}

// Overall entries c = 0.. with combined ESDs 0.001 (c + 1) (j + 1), volume ESD c + 1.5 and
// c + 100 thinned reflections.
ZentaLSSimResults combined(int nsim, ZentaLSType lstype) {
    ZentaLSSimResults r(nsim);
    r.overall().m_ilstype = lstype;
    // All eight entries get different figures, so that ESDs taken from the wrong entry show up.
    // Entry 2, second cell constant: 0.001 x 3 x 2 = 0.006.
    for (int c = 0; c < 8; ++c) {
        auto& e = r.overall_comp(c);
        for (int j = 0; j < 6; ++j) e.m_cellesdall[j] = 0.001f * (c + 1) * (j + 1);
        e.m_volesdall = c + 1.5f;
        e.m_nrefl_decimated = c + 100;
    }
    return r;
}

// The settings are shared by the process, so each test puts the defaults back.
class ZentalsMonteCarloSettings : public ::testing::Test {
  protected:
    void TearDown() override { zentalsMonteCarloPar().init(); }
};

// The setter does no checking of ranges: a negative simulation count, a seed of -1 and a negative
// size come back as they went in.
TEST_F(ZentalsMonteCarloSettings, SetStoresTheSevenValuesUnchanged) {
    const double mm = 12.5, sm = -3.0;
    zentalsSetMonteCarlo(-4, -1, mm, sm, 7, 50, true);
    EXPECT_EQ(zentalsMonteCarloPar().nsimulations(), -4);
    EXPECT_EQ(zentalsMonteCarloPar().iseed(), -1);
    EXPECT_EQ(zentalsMonteCarloPar().machine_mic(), 12.5);
    EXPECT_EQ(zentalsMonteCarloPar().spatial_mic(), -3.0);
    EXPECT_EQ(zentalsMonteCarloPar().iverbosity(), 7);
    EXPECT_EQ(zentalsMonteCarloPar().ireflim(), 50);
    EXPECT_TRUE(zentalsMonteCarloPar().useSimESDs());
}

TEST_F(ZentalsMonteCarloSettings, ReplacingESDsTakesEachComponentsEntryOrTheSingleCells) {
    zentalsSetMonteCarlo(5, 0, 20.0, 30.0, 1, 4096, true);
    struct Case {
        ZentaLSType type;
        int entry[3];  // overall entry that gives each component its ESDs
    };
    // With separate cells each component takes the entry of its own index. With a single cell they
    // all take entry 0, so the third component gets a volume ESD of 1.5 and not 3.5.
    const Case kCases[] = {{ALL_SEPARATE_CELLS, {0, 1, 2}}, {ALL_SINGLE_CELL, {0, 0, 0}}};
    for (const auto& k : kCases) {
        SampCompound s = twoSamples(3);
        // A value that no entry contains, to show that the other sample is left alone.
        s.sc_setVolESD(1, 0, 9.0);
        zentalsReplaceESDsWithMonteCarlo(0, combined(5, k.type), &s);
        for (int c = 0; c < 3; ++c) {
            const SampCIFStats& cif = s.m_Sample[0].m_Component[static_cast<size_t>(c)].m_CIF;
            // The index e is for the ESDs only; the reflection count below is compared with c.
            const int e = k.entry[c];
            for (int j = 0; j < 6; ++j)
                EXPECT_DOUBLE_EQ(cif.m_cellESD(j), 0.001f * (e + 1) * (j + 1)) << c << " " << j;
            EXPECT_DOUBLE_EQ(cif.m_volESD, e + 1.5);
            EXPECT_TRUE(cif.m_bSimESDs);
            EXPECT_EQ(cif.m_nSim, 5);
            // the thinned count is always the component's own
            EXPECT_EQ(cif.m_nSimRefl, c + 100);
            EXPECT_EQ(cif.m_mMic, 20.0);
            EXPECT_EQ(cif.m_sMic, 30.0);
        }
        // the other sample and the components past the count stay as they were
        EXPECT_EQ(s.m_Sample[1].m_Component[0].m_CIF.m_volESD, 9.0);
        EXPECT_FALSE(s.m_Sample[1].m_Component[0].m_CIF.m_bSimESDs);
        EXPECT_FALSE(s.m_Sample[0].m_Component[3].m_CIF.m_bSimESDs);
    }
}

TEST_F(ZentalsMonteCarloSettings, ReplacingESDsOfASampleNotInTheModelChangesNothing) {
    // The model has samples 0 and 1, so 2 is the first index past its end.
    for (int is : {-1, 2, 8, 100}) {
        SampCompound s = twoSamples(2);
        zentalsReplaceESDsWithMonteCarlo(is, combined(2, ALL_SEPARATE_CELLS), &s);
        for (int smp = 0; smp < 2; ++smp)
            EXPECT_FALSE(s.m_Sample[static_cast<size_t>(smp)].m_Component[0].m_CIF.m_bSimESDs)
                << is;
    }
    ZentaLSSimResults none;
    // Takes away even the overall entry, so there is nothing to read the ESDs from.
    none.m_sim.clear();
    SampCompound s = twoSamples(2);
    zentalsReplaceESDsWithMonteCarlo(0, none, &s);
    EXPECT_FALSE(s.m_Sample[0].m_Component[0].m_CIF.m_bSimESDs);
}

// Each row gives the harmonic m, n, its cosine or sine form, the position from the beam centre,
// the frame size and the amplitude, followed by the expected shift. For n = 0 the two forms agree,
// as the first two rows show.
TEST(ZentaLSMonteCarloSpatial, TermsFollowTheBesselFunctionsAndVanishAtTheBeamCentre) {
    struct Case {
        int m, n;
        bool bCos;
        double x, y;
        int rows, cols;
        double f, dx, dy;
    };
    // values from the power series of J0, J1 and J2, summed separately
    const Case kCases[] = {
        {1, 0, true, 100.0, -50.0, 1024, 768, 2.0, 0.103108788101, -0.038665795538},
        {1, 0, false, 100.0, -50.0, 1024, 768, 2.0, 0.103108788101, -0.038665795538},
        {2, 1, true, -300.0, 200.0, 1024, 1024, 1.5, 0.541703716856, -0.361135811237},
        {2, 1, false, -300.0, 200.0, 1024, 1024, 1.5, -0.361135811237, 0.240757207491},
        {2, 2, true, 400.0, -350.0, 1024, 2048, -0.7, 0.082377601467, -0.144160802568},
        {2, 2, false, 400.0, -350.0, 1024, 2048, -0.7, 0.139792293399, -0.244636513448},
        {1, 0, true, 0.0, 0.0, 512, 512, 3.0, 0.0, 0.0},
        {2, 1, true, 0.0, 0.0, 512, 512, 3.0, 0.0, 0.0},
        {2, 2, false, 0.0, 0.0, 512, 512, 3.0, 0.0, 0.0},
        {2, 2, true, 10.0, 10.0, 0, 512, 3.0, 0.0, 0.0},  // no frame: no field
    };
    for (const auto& c : kCases) {
        // Start values that no row expects, so the function has to write both outputs even where
        // the field is zero.
        double dx = 99.0, dy = 99.0;
        zentaLSMonteCarloSpatial(c.f, c.x, c.y, c.m, c.n, c.bCos, c.rows, c.cols, &dx, &dy);
        EXPECT_NEAR(dx, c.dx, 1e-10) << c.m << c.n << c.bCos << " " << c.x;
        EXPECT_NEAR(dy, c.dy, 1e-10) << c.m << c.n << c.bCos << " " << c.x;
    }
}

// The field's J_nu is the library's to the bit, inside the power series' range and beyond it.
TEST(ZentaLSMonteCarlo, BesselOfTheFieldIsTheLibrarysToTheBit) {
    // Counts the points in the range of the power series, which ends at r = sqrt(10 (nu + 1)):
    // about 3.16, 4.47 and 5.48 for the three orders. The check after the loop makes sure that
    // this branch was really visited.
    int inSeries = 0;
    for (double nu : {0.0, 1.0, 2.0})
        for (double r = 0.0; r < 12.0; r += 0.0371) {
            const double want = std::cyl_bessel_j(nu, r), got = zentaLSBesselJ(nu, r);
            // Compares the bytes, so a difference in the last bit or in the sign of a zero counts
            // as well.
            EXPECT_EQ(std::memcmp(&want, &got, sizeof got), 0) << nu << " " << r << ": " << got;
            if (r * r < 10.0 * (nu + 1.0)) ++inSeries;
        }
    EXPECT_GT(inSeries, 150);
    // NaN is neither below nor above the limit of the series, so it has to come through as NaN by
    // either branch.
    EXPECT_TRUE(std::isnan(zentaLSBesselJ(0.0, std::nan(""))));
}

// ---------------------------------------------------------------- a sample to simulate

constexpr double kWave = 0.71073;
// Three axes and three angles. Both the model and the refinement records are made from these, so
// they agree from the start.
const double kCell[6] = {8.5, 9.5, 11.0, 85.0, 95.0, 102.0};

using testutil::gOut;  // listing lines; warnings as "W<level><end>:text"
using testutil::putLine;
using testutil::putWarn;
std::vector<std::string> gBar;  // texts of the text writer
// Messages in the order they arrive, for example "beg", then "2/3 1/1 0" for simulation 2 of 3 in
// sample 1 of 1 with type 0, then "end".
std::vector<std::string> gSends;
void putStr(const std::string& s) {
    gBar.push_back(s);
}
void begSim() {
    gSends.push_back("beg");
}
void endSim() {
    gSends.push_back("end");
}
void simProgress(int iSim, int nSim, int iSample, int nSamples, const ZentaLSSingleSimulation& r) {
    gSends.push_back(std::to_string(iSim) + "/" + std::to_string(nSim) + " " +
                     std::to_string(iSample) + "/" + std::to_string(nSamples) + " " +
                     std::to_string(r.m_ilstype));
}

// What happens during the simulations, in order, from any thread: "cycle" for each step of a
// simulation's refinement (the solver's debugging lines), "report" for each progress message.
std::mutex gEventLock;
std::vector<std::string> gEvents;
// The lock is needed because solver lines may come from several threads at once. The other lists
// have none, so bar texts and progress messages must arrive one at a time.
void event(const char* e) {
    const std::lock_guard<std::mutex> hold(gEventLock);
    gEvents.push_back(e);
}
// Counts a debugging line as a step if it contains the solver's marker; other lines are ignored.
int cycleEvent(const std::string& text, xrayc::DbgSeverity) {
    if (text.find("MARQ-") != std::string::npos) event("cycle");
    return 0;
}
void progressEvent(int iSim, int nSim, int iSample, int nSamples,
                   const ZentaLSSingleSimulation& r) {
    simProgress(iSim, nSim, iSample, nSamples, r);
    event("report");
}

// Exact match of a whole line, -1 if there is none. Many tests check the position only against 0,
// meaning that the line is present.
int lineOf(const std::string& s, int from = 0) {
    for (size_t i = static_cast<size_t>(from); i < gOut.size(); ++i)
        if (gOut[i] == s) return static_cast<int>(i);
    return -1;
}

// A triclinic sample of ncomp components at file numbers 0.., component j turned by 15 j
// degrees in omega; the goniometer zeros held.
SampCompound mcSample(int ncomp) {
    // The components share the cell, detector and translations and differ only in orientation, so
    // each needs a queue of its own.
    SampCompound s;
    s.m_nSamples = 1;
    s.m_nTotalComponents = ncomp;
    s.s_nComponents(0, ncomp);
    s.s_iCrysys(0, 1);
    s.s_iMask(0, 0x100);
    xrayc::DVector c(6, 0);
    for (int i = 0; i < 6; ++i) c(i) = kCell[i];
    // Nonzero corrections and translations make the geometry depend on all these terms, so one
    // that was dropped between observing and refining would be noticed.
    const double det[6] = {1.0, -2.0, 3.0, 0.1, 0.2, 0.3};
    const double zeros[4] = {0.0, 0.2, 0.0, -0.1};
    const double trans[3] = {0.5, -0.5, 1.0};
    for (int j = 0; j < ncomp; ++j) {
        xrayc::XCMatrix<double> ort(3, 3, 0, 0);
        // The first angle is 20 for the first component and 35 for the second.
        geoABuild(c, 20.0 + 15.0 * j, 40.0, 60.0, &ort);
        Orientation* o = s.sc_pori(0, j);
        o->setMatrix(ort);
        o->setDetPar(det);
        o->setZeros(zeros);
        o->setTrans(trans);
        o->m_wavel.set("Mo", kWave, kWave, kWave, 0.5, 0.0, 0.0, 0.0);
        o->setDistPix(600.0);
        // The file number counts from 0, while the map and m_iComp hold numbers from 1: the second
        // component has 1, 2 and 2.
        s.sc_nInFile(0, j, j);
        s.s_iCompMap(0, j, j + 1);
        s.m_iMap(j) = 1;
        s.m_iComp(j) = j + 1;
    }
    return s;
}

// Noise-free omega-scan observations of component comp over four phi settings until n are
// queued (the set repeats when n asks for more).
void observe(const SampCompound& s, int comp, int n) {
    const Orientation& o = s.sc_ori(0, comp);
    int got = 0;
    // Each pass goes through the same settings and indices, so a larger n repeats reflections in
    // the same order. The queue depends only on the model and n, which lets tests rebuild it
    // exactly.
    while (got < n) {
        const int before = got;
        for (double phi : {0.0, 90.0, 180.0, 270.0})
            for (int h = -5; h <= 5; ++h)
                for (int k = -5; k <= 5; ++k)
                    for (int l = -5; l <= 5; ++l) {
                        // Once n are queued the remaining loops run through without effect; the
                        // reflection 0 0 0 has no direction and is left out.
                        if (got >= n || (h == 0 && k == 0 && l == 0)) continue;
                        double v[3];
                        // Multiplies the orientation matrix, stored column by column, by the
                        // indices: entries i, i + 3 and i + 6 form row i.
                        for (int i = 0; i < 3; ++i)
                            v[i] =
                                o.m_ort.az(i) * h + o.m_ort.az(i + 3) * k + o.m_ort.az(i + 6) * l;
                        SangAngles a{};
                        a.m_2theta = 15.0;
                        a.m_phi = phi;
                        a.m_chi = 50.0;
                        SangAngles z{};
                        z.m_2theta = o.czeros()[0];
                        z.m_omega = o.czeros()[1];
                        z.m_phi = o.czeros()[2];
                        z.m_chi = o.czeros()[3];
                        double x, y, r1, r2;
                        // Projects the vector onto the detector. A nonzero return or a spot more
                        // than 400 pixels out on either axis is skipped, which leaves a margin to
                        // the frame's half width of 512.
                        if (geoVToXY(v, kWave, a, o.dpix(), o.cdetpar(), z, o.cxtltrans(), &x, &y,
                                     &r1, &r2) != 0 ||
                            std::fabs(x) > 400.0 || std::fabs(y) > 400.0)
                            continue;
                        ZentaLSRefl r;
                        r.m_indices(0) = static_cast<float>(h);
                        r.m_indices(1) = static_cast<float>(k);
                        r.m_indices(2) = static_cast<float>(l);
                        // The omega at which the reflection appears is a result of the projection,
                        // so it is filled in only now; a went into the call with omega 0.
                        a.m_omega = r1;
                        r.m_sangles = a;
                        r.m_x = static_cast<float>(x);
                        r.m_y = static_cast<float>(y);
                        r.m_wx = r.m_wy = 100.0f;
                        r.m_wz = 2500.0f;
                        zentaLSPutRefl(comp, r);
                        ++got;
                    }
        // A full pass that adds nothing would repeat forever. In that case the queue stays shorter
        // than n.
        if (got == before) return;
    }
}

// A copy of the queues for exact comparison; sizes count too, so a lost or added record makes two
// snapshots differ.
struct Snapshot {
    std::vector<std::vector<float>> v;
    bool operator==(const Snapshot& o) const { return v == o.v; }
};

// Every observed quantity of every queued record.
Snapshot snapshot() {
    Snapshot s;
    // Covers all queues, including those that should stay empty, since a record put back into the
    // wrong one has to show.
    for (int c = 0; c < ZENTALS_NQUEUES; ++c) {
        std::vector<float> q;
        for (const auto& r : zentaLSQueues()[c]) {
            q.insert(q.end(), {r.m_x, r.m_y, static_cast<float>(r.m_sangles.m_omega),
                               static_cast<float>(r.m_sangles.m_phi), r.m_wx, r.m_indices(0),
                               static_cast<float>(r.m_flag)});
        }
        s.v.push_back(q);
    }
    return s;
}

// Sets up the surroundings of a run and collects its output. A test fills the queues with observe,
// changes mc or res if it wants to, and then calls run.
class ZentaLSMonteCarloRun : public ::testing::Test {
  protected:
    void SetUp() override {
        xrayc::frmSetFrameSize(1024, 1024);
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 25, 0);
        // Empties the queues, so a test that calls SetUp again has to observe again before it
        // runs.
        zentaLSQueueInit(0);
        gOut.clear();
        gBar.clear();
        gSends.clear();
        ZentaLSClientSenders s;
        s.begSim = begSim;
        s.endSim = endSim;
        s.simProgress = simProgress;
        zentalsSetClientSenders(s);
        // Three simulations is the smallest number here that gives a spread with more than one
        // degree of freedom. A positive seed makes them repeatable.
        mc.nsimulations(3);
        mc.iseed(5);
        mc.iverbosity(1);
    }
    void TearDown() override {
        // Only watchSteps saves the old output and level; without it there is nothing to put back,
        // and the null m_savedOut must not be installed.
        if (m_watching) {
            xrayc::dbgSetOut(m_savedOut, false);
            xrayc::dbgSetLevel(m_savedLevel);
        }
        // A pool left running would give the next test more than one computing thread.
        if (xrayc::thrGetGlobalPoolSize() > 0) xrayc::thrTerminateGlobalThreadPool();
        zentaLSQueueInit(0);
        zentalsSetWtAndFilt(2, 0.0001f, 0.001f, 1.0f, 25, 1);
        zentalsSetClientSenders(ZentaLSClientSenders());
    }

    // nsim simulations whose messages are events, with the solver's step lines (level 2, below
    // the level that keeps the simulations serial) going to out.
    void watchSteps(int nsim, xrayc::PFDBGOUT out) {
        // Call it once per test: a second call would save the test's own hook as the earlier
        // output, and TearDown would put that one back.
        mc.nsimulations(nsim);
        ZentaLSClientSenders s;
        s.begSim = begSim;
        s.endSim = endSim;
        s.simProgress = progressEvent;
        zentalsSetClientSenders(s);
        // The old level has to be read before it is changed; dbgSetOut hands back the old output
        // itself.
        m_savedLevel = xrayc::dbgGetLevel();
        xrayc::dbgSetLevel(2);
        m_savedOut = xrayc::dbgSetOut(out, false);
        m_watching = true;
    }
    // The pool made anew with `threads` computing threads in all.
    static void useThreads(int threads) {
        // The calling thread computes too, so the pool gets one thread fewer than asked for, and
        // for a count of 1 there is no pool at all.
        if (xrayc::thrGetGlobalPoolSize() > 0) xrayc::thrTerminateGlobalThreadPool();
        if (threads > 1) {
            // A failed ASSERT leaves only this function, which is why callers wrap the call in
            // ASSERT_NO_FATAL_FAILURE.
            ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(threads - 1, false, false));
        }
    }

    // The refinement's records as a refinement of samp would leave them.
    void makeResults(ZentaLSType type) {
        res.assign(8, ZentaLSResults());
        for (auto& r : res) {
            r.m_ilstype = type;
            r.m_nrefl = 1234;
            for (int p = 0; p < 6; ++p) {
                r.m_cell[p] = static_cast<float>(kCell[p]);
                // ESDs 0.001 to 0.006 differ for each constant, so a swapped index shows in the
                // combined values.
                r.m_cellesdcor[p] = 0.001f * static_cast<float>(p + 1);
            }
            r.m_vol = static_cast<float>(geoVolume(kCell));
            r.m_volesdcor = 0.05f;
        }
    }

    // The simulations of sample samp as the refinement of a sample starts them.
    void run(ZentaLSType type = SINGLE) {
        // The parameters are built afresh from samp on each call, so one run cannot start from
        // what another refined.
        ZentaLSPar par(type, GLOBAL_UNCONSTRAINED, &samp, 0);
        par.prime();
        ZentaLSUserStuff u = zentaLSInit(0.25f, 1024, 1024);
        // The sample and its index are set by hand after zentaLSInit, and the run needs them to
        // find the components.
        u.m_samp = &samp;
        u.m_iSample = 0;
        u.m_rlverr = 0.0;
        u.m_recommended = 1.0;
        // Records already present are kept. A test that wants special ESDs calls makeResults first
        // and changes them before run.
        if (res.empty()) makeResults(type);
        zentaLSMonteCarlo(mc, 100.0f, par, u, res.data(), &sim, putStr, putLine, putWarn);
    }

    SampCompound samp = mcSample(1);
    ZentaLSMonteCarloPar mc;
    std::vector<ZentaLSResults> res;
    ZentaLSSimResults sim{0};

  private:
    bool m_watching = false;
    int m_savedLevel = 0;
    xrayc::PFDBGOUT m_savedOut = nullptr;
};

// Follows a normal run from the queues to the listing, then repeats it to show that nothing was
// left behind that would change the outcome.
TEST_F(ZentaLSMonteCarloRun, SimulationsScatterAroundTheCellAndTheQueuesEndAsBefore) {
    observe(samp, 0, 300);
    const Snapshot before = snapshot();
    run();
    EXPECT_TRUE(snapshot() == before);
    // A run may set queues aside while it works, but none of them may remain on the stack.
    EXPECT_TRUE(zentaLSQueueStack().empty());
    // Three simulations and one overall entry.
    ASSERT_EQ(sim.m_sim.size(), 4u);

    // each simulation refines near the cell it was made from, and differs from the others
    for (int i = 0; i < 3; ++i) {
        const ZentaLSCompSingleSimulation& e = sim.sim_comp(i, 0);
        for (int p = 0; p < 6; ++p) EXPECT_NEAR(e.m_cell[p], kCell[p], p < 3 ? 0.05 : 0.5) << p;
        EXPECT_NEAR(e.m_vol, geoVolume(e.m_cell), 1e-3);
        // Comparing each with the next, the last with the first, covers all three pairs.
        EXPECT_NE(e.m_cell[0], sim.sim_comp((i + 1) % 3, 0).m_cell[0]);
        // Out of each 100 reflections 100 are kept, so the thinned count is the full 300.
        EXPECT_EQ(e.m_ikeepN, 100);
        EXPECT_EQ(e.m_nrefl_decimated, 300);
        EXPECT_EQ(sim.sim(i).m_iseed, 5);
        EXPECT_EQ(sim.sim(i).m_nrefl, 1234);
        EXPECT_LE(sim.sim(i).m_istatus, 2);
        EXPECT_GT(sim.sim(i).m_rms_xmod_p, 0.0f);
        // The same deviation in pixels and in microns, for pixels of 50 microns.
        EXPECT_FLOAT_EQ(sim.sim(i).m_rms_xmod_u, sim.sim(i).m_rms_xmod_p * 50.0f);
    }
    // sample deviations over the simulations (n - 1), then combined with the refinement's
    const ZentaLSCompSingleSimulation& o = sim.overall_comp(0);
    // Index 6 stands for the volume, which is treated in the same way as the six cell constants.
    for (int p = 0; p < 7; ++p) {
        auto val = [&](int i) {
            return p < 6 ? sim.sim_comp(i, 0).m_cell[p] : sim.sim_comp(i, 0).m_vol;
        };
        const double mean = (val(0) + val(1) + val(2)) / 3.0;
        double ss = 0.0;
        for (int i = 0; i < 3; ++i) ss += (val(i) - mean) * (val(i) - mean);
        const double sd = std::sqrt(ss / 2.0);
        const float got = p < 6 ? o.m_cellesdsim[p] : o.m_volesdsim;
        const float ls = p < 6 ? res[0].m_cellesdcor[p] : res[0].m_volesdcor;
        const float all = p < 6 ? o.m_cellesdall[p] : o.m_volesdall;
        EXPECT_NEAR(got, sd, 1e-5 * (1.0 + sd)) << p;
        // Scatter and refinement ESD add as squares. With the fourth ESD of 0.004, a scatter of
        // 0.003 would give 0.005.
        EXPECT_NEAR(all, std::sqrt(sd * sd + ls * ls), 1e-5 * (1.0 + sd)) << p;
    }
    // The overall entry repeats the cell and ESDs of the refinement and not the mean over the
    // simulations.
    EXPECT_EQ(o.m_cell[0], res[0].m_cell[0]);
    EXPECT_EQ(o.m_cellesd[2], res[0].m_cellesdcor[2]);
    EXPECT_EQ(sim.overall().m_ilstype, SINGLE);
    EXPECT_FLOAT_EQ(sim.overall().m_err_pix, 0.4f);  // 20 microns of 50-micron pixels

    EXPECT_EQ(gSends,
              (std::vector<std::string>{"beg", "1/3 1/1 0", "2/3 1/1 0", "3/3 1/1 0", "end"}));
    const std::string label = "|<-Simulation Progress\r";
    // With fewer than 32 simulations the bar has one place for each. The last text is blank and
    // wipes the line: 54 columns cover the widest bar of 32 and the 22 characters of the label.
    EXPECT_EQ(gBar, (std::vector<std::string>{"*  " + label, "** " + label,
                                              std::string(54, ' ') + "\r"}));
    ASSERT_EQ(gOut.size() > 3, true);
    EXPECT_EQ(gOut[0],
              "ESTIMATION OF UNCERTAINTIES IN THE UNIT-CELL PARAMETERS WITH SIMULATION "
              "OF SYSTEMATIC ERRORS");
    EXPECT_EQ(gOut[1], "Number of simulations to be run: 3");
    EXPECT_EQ(gOut[2], "Random-number generators will be seeded with value: 5");
    EXPECT_GE(lineOf("   1.1(1)       100       100                   300                   300"),
              0);
    EXPECT_GE(lineOf("    Model/Machine              20.000           0.400           0.038"), 0);
    EXPECT_GE(lineOf("Component 1.1(1) standard deviations, from 3 Monte-Carlo simulations of "
                     "systematic errors:"),
              0);
    // useSimESDs was not switched on, so the closing line names the refinement as the source.
    EXPECT_EQ(gOut.back(),
              "Output .krp-file unit-cell ESDs will be obtained from the original "
              "global LS");

    // the same seed repeats every simulation and the whole listing, bit for bit
    const auto firstOut = gOut;
    const ZentaLSSimResults first = sim;
    gOut.clear();
    // Builds on the queues as the first run left them, so an incomplete restoration would also
    // change this listing.
    run();
    EXPECT_EQ(gOut, firstOut);
    for (int i = 0; i < 4; ++i) {
        // Exact equality on purpose; index 3 is the overall entry.
        EXPECT_EQ(sim.sim(i).m_gof, first.sim(i).m_gof) << i;
        EXPECT_EQ(sim.sim(i).m_rms_yall_p, first.sim(i).m_rms_yall_p) << i;
        for (int p = 0; p < 6; ++p)
            EXPECT_EQ(sim.sim_comp(i, 0).m_detpar[p], first.sim_comp(i, 0).m_detpar[p]) << i;
    }
}

TEST_F(ZentaLSMonteCarloRun, NoSimulationsClearTheResultsAndSayNothing) {
    observe(samp, 0, 150);
    mc.nsimulations(0);
    // Old results from two simulations, to show that a run with none shrinks them to a cleared
    // overall entry instead of leaving them.
    sim = ZentaLSSimResults(2);
    sim.sim(1).m_gof = 3.0f;
    sim.overall_comp(0).m_cellesdall[0] = 1.0f;
    run();
    EXPECT_TRUE(gOut.empty());
    EXPECT_TRUE(gBar.empty());
    EXPECT_TRUE(gSends.empty());
    ASSERT_EQ(sim.m_sim.size(), 1u);
    EXPECT_EQ(sim.overall_comp(0).m_cellesdall[0], 0.0f);
}

// One simulation has no spread, so its contribution is 0 and the combined ESD equals that of the
// refinement.
TEST_F(ZentaLSMonteCarloRun, OneSimulationLeavesTheRefinementESDsAndZeroStaysZero) {
    observe(samp, 0, 150);
    mc.nsimulations(1);
    mc.useSimESDs(true);
    // Has to come before run, which would otherwise make its own records and know nothing of the
    // zero ESD.
    makeResults(SINGLE);
    res[0].m_cellesdcor[3] = 0.0f;  // fixed by symmetry
    run();
    const ZentaLSCompSingleSimulation& o = sim.overall_comp(0);
    for (int p = 0; p < 6; ++p) {
        EXPECT_EQ(o.m_cellesdsim[p], 0.0f) << p;
        EXPECT_FLOAT_EQ(o.m_cellesdall[p], res[0].m_cellesdcor[p]) << p;
    }
    // With both contributions zero the sum of squares is zero, so a constant fixed by symmetry
    // gains no uncertainty.
    EXPECT_EQ(o.m_cellesdall[3], 0.0f);
    EXPECT_FLOAT_EQ(o.m_volesdall, 0.05f);
    EXPECT_EQ(gBar.back(), std::string(54, ' ') + "\r");
    EXPECT_EQ(gOut.back(), "Output .krp-file unit-cell ESDs will be obtained from the simulations");
}

TEST_F(ZentaLSMonteCarloRun, ThinningKeepsAtLeastAHundredAndReportsWhatItKept) {
    struct Case {
        int nrefl, limit;
        const char* line;
        int kept;
    };
    // N is the whole number of reflections kept per 100. For 10000 with a limit of 4096 it is
    // 40.96 cut to 40, so 4000 stay. For 150 with a limit of 100 it would be 66, leaving 99, which
    // is under the minimum of 100.
    const Case kCases[] = {
        // N would be 66 and keep 99: the whole queue stays, reported as 100 of 100
        {150, 100, "   1.1(1)       100       100                   150                   150",
         150},
        {10000, 4096, "   1.1(1)        40       100                 10000                  4000",
         4000},
    };
    for (const auto& c : kCases) {
        // Empties the queues of the case before; observe then fills them to the new count.
        SetUp();
        observe(samp, 0, c.nrefl);
        // observe may stop early, and the expected listing holds only for the full count.
        ASSERT_EQ(zentaLSGetQueueSize(0), c.nrefl);
        mc.nsimulations(1);
        mc.ireflim(c.limit);
        run();
        EXPECT_GE(lineOf(c.line), 0) << c.nrefl;
        EXPECT_EQ(sim.overall_comp(0).m_nrefl_decimated, c.kept);
        EXPECT_EQ(sim.sim_comp(0, 0).m_nrefl_decimated, c.kept);
        // Thinning applies to the simulations only; the queue has its full length again
        // afterwards.
        EXPECT_EQ(zentaLSGetQueueSize(0), c.nrefl);
    }
}

// Above 32 simulations the bar stays 32 wide and is filled in proportion, rounded down. After five
// of 40 it has 5 x 32 / 40 = 4 stars.
TEST_F(ZentaLSMonteCarloRun, FortySimulationsFillA32WideBar) {
    observe(samp, 0, 120);
    mc.nsimulations(40);
    run();
    ASSERT_EQ(gBar.size(), 40u);
    EXPECT_EQ(gBar[4], "****" + std::string(28, ' ') + "|<-Simulation Progress\r");
    EXPECT_EQ(gBar[38], std::string(31, '*') + " |<-Simulation Progress\r");  // 39 * 32 / 40
    EXPECT_EQ(gBar[39], std::string(54, ' ') + "\r");
}

// All components refine one cell, so thinning is listed per component while progress and results
// appear once for the sample.
TEST_F(ZentaLSMonteCarloRun, ASingleCellOfAllComponentsIsLabelledWithZeros) {
    samp = mcSample(2);
    observe(samp, 0, 150);
    observe(samp, 1, 150);
    mc.nsimulations(2);
    mc.iverbosity(2);
    run(ALL_SINGLE_CELL);
    EXPECT_EQ(sim.overall().m_ilstype, ALL_SINGLE_CELL);
    EXPECT_GE(lineOf("   1.1(1)       100       100                   150                   150"),
              0);
    EXPECT_GE(lineOf("   1.2(2)       100       100                   150                   150"),
              0);
    // The sum over both components, 150 + 150.
    EXPECT_GE(lineOf("      All                                       300                   300"),
              0);
    int progress = 0;
    // Adds 1 for each line that starts with the label, so two simulations give two lines and not
    // one for each component.
    for (const auto& l : gOut) progress += l.rfind("1.0(0) ", 0) == 0;
    EXPECT_EQ(progress, 2);
    EXPECT_GE(lineOf("Results for single cell from all components in sample 1"), 0);
    EXPECT_GE(lineOf("All-component standard deviations for sample 1, from 2 Monte-Carlo "
                     "simulations of systematic errors:"),
              0);
    EXPECT_TRUE(gBar.empty());  // verbosity 2 lists progress lines instead
    // the combined ESDs reach every component from the one cell
    SampCompound out = mcSample(2);
    zentalsReplaceESDsWithMonteCarlo(0, sim, &out);
    EXPECT_FLOAT_EQ(out.m_Sample[0].m_Component[1].m_CIF.m_cellESD(0),
                    sim.overall_comp(0).m_cellesdall[0]);
    // Without this the equality above would also hold if both sides were zero.
    EXPECT_GT(out.m_Sample[0].m_Component[1].m_CIF.m_cellESD(0), 0.0);
}

TEST_F(ZentaLSMonteCarloRun, SimulationsAreTheSameBitForBitOnAnyNumberOfThreads) {
    samp = mcSample(2);
    observe(samp, 0, 200);
    observe(samp, 1, 160);
    const Snapshot before = snapshot();
    mc.nsimulations(5);  // more than two threads take, fewer than seven
    mc.iverbosity(2);
    // What is compared between thread counts: the listing, the messages and a choice of refined
    // values.
    struct Got {
        std::vector<std::string> out, sends;
        std::vector<float> values;
    };
    std::vector<Got> got;
    // The run on one thread comes first and serves as the reference for the others.
    for (int threads : {1, 2, 7}) {
        ASSERT_NO_FATAL_FAILURE(useThreads(threads));
        // Makes sure that the pool really has the size the comparison is about.
        ASSERT_EQ(xrayc::thrGetComputingThreads(), threads);
        gOut.clear();
        gSends.clear();
        run(ALL_SEPARATE_CELLS);
        // The following run uses these same queues, so they have to be intact before it starts.
        EXPECT_TRUE(snapshot() == before) << threads;
        EXPECT_TRUE(zentaLSQueueStack().empty()) << threads;
        Got g{gOut, gSends, {}};
        for (int i = 0; i < 5; ++i) {
            const ZentaLSSingleSimulation& r = sim.sim(i);
            g.values.insert(g.values.end(), {r.m_gof, r.m_fstart, r.m_ffinal, r.m_rms_xall_p,
                                             r.m_rms_zmod_d, static_cast<float>(r.m_ilskount)});
            for (int c = 0; c < 2; ++c) {
                const ZentaLSCompSingleSimulation& e = sim.sim_comp(i, c);
                g.values.insert(g.values.end(), e.m_cell, e.m_cell + 6);
                g.values.insert(g.values.end(), e.m_detpar, e.m_detpar + 6);
            }
        }
        got.push_back(g);
    }
    xrayc::thrTerminateGlobalThreadPool();
    // the simulations differ from each other, and each thread count repeats them exactly
    EXPECT_NE(sim.sim_comp(0, 1).m_cell[0], sim.sim_comp(1, 1).m_cell[0]);
    EXPECT_EQ(got[0].sends.size(), 12u);  // begin, 5 x 2 cells, end
    for (size_t k = 1; k < got.size(); ++k) {
        EXPECT_EQ(got[k].out, got[0].out) << k;
        EXPECT_EQ(got[k].sends, got[0].sends) << k;
        EXPECT_EQ(got[k].values, got[0].values) << k;
    }
}

// The hook sees solver steps and the sender sees reports, both entering gEvents in order of time.
// If the reports were held back until all work was done, no step would follow the first one.
TEST_F(ZentaLSMonteCarloRun, EachSimulationIsReportedAsItFinishesNotAfterTheLast) {
    observe(samp, 0, 200);
    watchSteps(8, cycleEvent);
    for (int threads : {1, 2}) {
        ASSERT_NO_FATAL_FAILURE(useThreads(threads));
        gEvents.clear();
        gSends.clear();
        gBar.clear();
        run();
        // the messages and the bar as ever: all of them, in order
        std::vector<std::string> sends{"beg"};
        for (int i = 1; i <= 8; ++i) sends.push_back(std::to_string(i) + "/8 1/1 0");
        sends.push_back("end");
        EXPECT_EQ(gSends, sends) << threads;
        // Seven bars and the blank that wipes the line.
        EXPECT_EQ(gBar.size(), 8u) << threads;
        EXPECT_EQ(gBar[0], "*" + std::string(7, ' ') + "|<-Simulation Progress\r") << threads;

        // The search for a later step starts here; steps before the first report say nothing about
        // when it was sent.
        const auto first = std::find(gEvents.begin(), gEvents.end(), "report");
        ASSERT_NE(first, gEvents.end()) << threads;
        EXPECT_EQ(std::count(gEvents.begin(), gEvents.end(), "report"), 8) << threads;
        // simulations still refine after the first report
        EXPECT_NE(std::find(first, gEvents.end(), "cycle"), gEvents.end()) << threads;
        if (threads == 1) {
            // one after the other: the steps of each simulation, then its report
            EXPECT_EQ(gEvents.back(), "report");
            // Each report directly follows a step, so no two reports come together in a serial
            // run.
            for (size_t i = 1; i < gEvents.size(); ++i) {
                if (gEvents[i] == "report") {
                    EXPECT_EQ(gEvents[i - 1], "cycle") << i;
                }
            }
        }
    }
}

// The solver's step lines as events, in order; the one equal to gFailAt throws instead, so that
// the refinement of the simulation it belongs to fails.
std::string gFailAt;
int stepEvent(const std::string& text, xrayc::DbgSeverity) {
    if (text.find("MARQ-") == std::string::npos) return 0;
    // Throws before recording, so the failing step is missing from gEvents. An empty gFailAt
    // matches nothing, because lines that get this far contain the marker. It is changed only
    // between runs.
    if (text == gFailAt) throw std::runtime_error("failed step");
    event(text.c_str());
    return 0;
}

// A serial run without failure first finds the text of a step in the fourth simulation. The same
// text then makes that simulation fail on each number of threads, which works because the steps
// are the same bit for bit.
TEST_F(ZentaLSMonteCarloRun, AFailedSimulationEndsTheSeriesAtItsPlaceOnAnyNumberOfThreads) {
    observe(samp, 0, 200);
    const Snapshot before = snapshot();
    watchSteps(9, stepEvent);

    // one after the other, the first step after the third report is the fourth simulation's
    gFailAt.clear();
    gEvents.clear();
    run();
    auto at = gEvents.begin();
    // Moves past one report each time and ends just after the third, at the first step of
    // simulation four.
    for (int k = 0; k < 3; ++k) at = std::find(at, gEvents.end(), "report") + 1;
    ASSERT_LT(at, gEvents.end());
    ASSERT_NE(*at, "report");
    gFailAt = *at;
    // If the same text had occurred in an earlier simulation, the failure would strike there; the
    // first match has to lie behind exactly three reports.
    ASSERT_EQ(
        std::count(gEvents.begin(), std::find(gEvents.begin(), gEvents.end(), gFailAt), "report"),
        3);
    // Reports stop before the failed simulation and no "end" is sent. Simulations after it may
    // already be finished on other threads, yet they must not be reported.
    const std::vector<std::string> sends{"beg", "1/9 1/1 0", "2/9 1/1 0", "3/9 1/1 0"};

    // 1: in series; 2 and 4: while others run, 4 in the middle of its round; 12: more threads
    // than simulations
    for (int threads : {1, 2, 4, 12}) {
        ASSERT_NO_FATAL_FAILURE(useThreads(threads));
        gSends.clear();
        gEvents.clear();
        try {
            // The exception has to reach the caller even if it was thrown on a thread of the pool.
            run();
            ADD_FAILURE() << threads << ": the failed simulation was not raised";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "failed step") << threads;
        }
        EXPECT_EQ(gSends, sends) << threads;
        // Queues and stack have to be put back on the way out through the exception too.
        EXPECT_TRUE(snapshot() == before) << threads;
        EXPECT_TRUE(zentaLSQueueStack().empty()) << threads;
    }
    gFailAt.clear();
}

// ---------------------------------------------------------------- the error model

class ZentaLSMonteCarloPerturb : public ZentaLSMonteCarloRun {
  protected:
    // Makes one perturbation without the refinement around it. It shifts the queued reflections
    // and the start parameters in place and nothing restores them, so a test that needs the
    // original queue has to fill it again.
    AccumPerturbationStats perturb(int iSim, int iSeed, double machineP, double spatialP,
                                   ZentaLSPar* par) {
        ZentaLSUserStuff u = zentaLSInit(0.25f, 1024, 1024);
        AccumPerturbationStats st;
        zentaLSMonteCarloPerturbData(machineP, spatialP, 100.0f, iSim, 4, iSeed, par, u, &st,
                                     putWarn);
        return st;
    }
};

TEST_F(ZentaLSMonteCarloPerturb, SeedsPickTheStreamAndAFixedSeedRepeatsEverything) {
    observe(samp, 0, 200);
    const Snapshot orig = snapshot();
    ZentaLSPar base(SINGLE, GLOBAL_UNCONSTRAINED, &samp, 0);

    // seed 0 is the stream of -1
    ZentaLSPar p0(base);
    perturb(0, 0, 0.4, 0.4, &p0);
    const ZentaLSMonteCarloDraw d0 = zentaLSMonteCarloLastDraw();
    // Rebuilds the stream by hand: both generators are seeded, and an argument of 0 then continues
    // the sequence. The first four uniform numbers, times 360, have to be the first four phases.
    xrayc::mthRandomNormal(-1);
    xrayc::mthRandomUniform(-1);
    for (int a = 0; a < 4; ++a)
        EXPECT_DOUBLE_EQ(d0.detPhase[0][a], 360.0 * xrayc::mthRandomUniform(0));

    // a fixed seed repeats phases, amplitudes, sizes, shifts and the shifted start
    std::vector<Snapshot> shifted;
    std::vector<ZentaLSMonteCarloDraw> draws;
    std::vector<ZentaLSPar> pars;
    for (int rep = 0; rep < 2; ++rep) {
        // The queue was shifted by the round before, and equal results need equal input.
        zentaLSQueueInit(0);
        observe(samp, 0, 200);
        pars.push_back(base);
        perturb(0, 77, 0.4, 0.4, &pars.back());
        shifted.push_back(snapshot());
        draws.push_back(zentaLSMonteCarloLastDraw());
    }
    EXPECT_FALSE(shifted[0] == orig);
    EXPECT_TRUE(shifted[0] == shifted[1]);
    // Compares all bytes of the draw, so one differing phase, amplitude or size is enough to fail.
    EXPECT_EQ(std::memcmp(&draws[0], &draws[1], sizeof draws[0]), 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(pars[0].m_parComponent[0].m_detpar[i], pars[1].m_parComponent[0].m_detpar[i]);
        // The start parameters must have moved, or their agreement above would mean nothing.
        EXPECT_NE(pars[0].m_parComponent[0].m_detpar[i], base.m_parComponent[0].m_detpar[i]);
    }
    // the next simulation continues the stream: new phases
    ZentaLSPar p1(base);
    perturb(1, 77, 0.4, 0.4, &p1);
    EXPECT_NE(zentaLSMonteCarloLastDraw().detPhase[0][0], draws[0].detPhase[0][0]);

    // -1 seeds from the second of the day
    const long t0 = static_cast<long>(std::time(nullptr) % 86400);
    ZentaLSPar pt(base);
    perturb(0, -1, 0.4, 0.4, &pt);
    const long t1 = static_cast<long>(std::time(nullptr) % 86400);
    const double got = zentaLSMonteCarloLastDraw().detPhase[0][0];
    bool matched = false;
    // If midnight falls in between, t1 is smaller than t0 and the span is extended by a day: from
    // 86399 to 0 it covers 86399 and 86400.
    for (long t = t0; t <= t1 + (t1 < t0 ? 86400 : 0); ++t) {
        // Second 0 of the day is tried as seed 86400, since an argument of 0 continues a stream
        // and does not seed it.
        const int seed = static_cast<int>(t % 86400 == 0 ? 86400 : t % 86400);
        xrayc::mthRandomNormal(seed);
        xrayc::mthRandomUniform(seed);
        matched = matched || 360.0 * xrayc::mthRandomUniform(0) == got;
    }
    EXPECT_TRUE(matched);
}

TEST_F(ZentaLSMonteCarloPerturb, HarmonicsAreTheRadialOneAndAQuarterEachOfTheOthers) {
    // no observations: only the draws
    ZentaLSPar base(SINGLE, GLOBAL_UNCONSTRAINED, &samp, 0);
    int count[4] = {};
    const int n = 4000;
    for (int i = 0; i < n; ++i) {
        // A fresh copy each time, because perturb changes the parameters it is given.
        ZentaLSPar p(base);
        perturb(i, 3, 0.4, 0.4, &p);
        const ZentaLSMonteCarloDraw& d = zentaLSMonteCarloLastDraw();
        // Packs m, n and the cosine flag into one number: 101 is m = 1, n = 0, cosine. The first
        // harmonic is the same in each draw.
        ASSERT_EQ(100 * d.harmonicM[0] + 10 * d.harmonicN[0] + d.harmonicCos[0], 101);
        const int key = 100 * d.harmonicM[1] + 10 * d.harmonicN[1] + d.harmonicCos[1];
        // The four choices for the second harmonic; any other combination gives -1 and stops the
        // test.
        const int slot = key == 210 ? 0 : key == 211 ? 1 : key == 220 ? 2 : key == 221 ? 3 : -1;
        ASSERT_GE(slot, 0) << key;
        ++count[slot];
        const double factor[4] = {4.311203, 4.311203, 3.877089, 4.687458};
        ASSERT_EQ(d.harmonicFactor[1], factor[slot]);
        ASSERT_EQ(d.harmonicFactor[0], 2.457353);
    }
    // binomial spread of a quarter of 4000 is about 27
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(count[k], n / 4, 120) << k;
    EXPECT_TRUE(gOut.empty());  // every drawn harmonic has its normalisation
}

TEST_F(ZentaLSMonteCarloPerturb, StatisticsSumTheShiftsMadeToTheObservations) {
    observe(samp, 0, 300);
    // perturb changes the queue itself, so the originals are copied first.
    std::vector<ZentaLSRefl> before(zentaLSQueues()[0].begin(), zentaLSQueues()[0].end());
    ZentaLSPar p(SINGLE, GLOBAL_UNCONSTRAINED, &samp, 0);
    const AccumPerturbationStats st = perturb(0, 11, 0.5, 0.5, &p);
    ASSERT_EQ(st.nMachine, 300);
    EXPECT_EQ(st.nSpatial, 300);
    EXPECT_EQ(st.nOverall, 300);
    double sx = 0.0, sy = 0.0, sr = 0.0;
    for (size_t i = 0; i < before.size(); ++i) {
        const ZentaLSRefl& a = before[i];
        const ZentaLSRefl& b = zentaLSQueues()[0][i];
        // Despite their names the statistics are compared as plain sums of squares; the division
        // by the count and the root come later, as in the check of the size below.
        sx += std::pow(static_cast<double>(b.m_x) - a.m_x, 2);
        sy += std::pow(static_cast<double>(b.m_y) - a.m_y, 2);
        sr += std::pow(b.m_sangles.m_omega - a.m_sangles.m_omega, 2);
        EXPECT_EQ(b.m_sangles.m_phi, a.m_sangles.m_phi);  // omega scans
    }
    // Positions are stored in single precision, so their differences carry rounding that the
    // statistics need not share. Omega is compared far more tightly.
    EXPECT_NEAR(sx, st.rmsXOverall, 1e-3 * st.rmsXOverall + 1e-6);
    EXPECT_NEAR(sy, st.rmsYOverall, 1e-3 * st.rmsYOverall + 1e-6);
    EXPECT_NEAR(sr, st.rmsRMachine, 1e-9 + 1e-9 * sr);
    // shifts of the size asked for: a fraction of a pixel, not tens
    EXPECT_GT(st.rmsXMachine, 0.0);
    EXPECT_LT(std::sqrt(st.rmsXOverall / 300), 5.0);
    // The spatial part on its own must contribute something, which the overall sums would not
    // reveal.
    EXPECT_GT(st.rmsXSpatial + st.rmsYSpatial, 0.0);
}

TEST_F(ZentaLSMonteCarloPerturb, AnObservationThePerturbedModelCannotPlaceStaysAsItWas) {
    observe(samp, 0, 300);
    std::vector<ZentaLSRefl> before(zentaLSQueues()[0].begin(), zentaLSQueues()[0].end());
    ZentaLSPar p(SINGLE, GLOBAL_UNCONSTRAINED, &samp, 0);
    // a model error of thousands of pixels throws many rays off the detector
    const AccumPerturbationStats st = perturb(0, 13, 3000.0, 0.0, &p);
    int unchanged = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        const ZentaLSRefl& a = before[i];
        const ZentaLSRefl& b = zentaLSQueues()[0][i];
        // A failed projection must not leave NaN or infinity in the queue.
        ASSERT_TRUE(std::isfinite(b.m_x) && std::isfinite(b.m_y) &&
                    std::isfinite(b.m_sangles.m_omega));
        // A reflection counts as left alone only if x, y and omega are all the same bits as
        // before.
        if (b.m_x == a.m_x && b.m_y == a.m_y && b.m_sangles.m_omega == a.m_sangles.m_omega)
            ++unchanged;
    }
    EXPECT_GT(unchanged, 0);
    // Reflections that could not be placed are missing from the statistics as well, so the two
    // counts add up to 300.
    EXPECT_EQ(st.nMachine, 300 - unchanged);
    EXPECT_EQ(st.nOverall, st.nMachine);
}

// A reflection's model errors follow its own setting: after reflections of other settings it is
// moved exactly as when it is perturbed alone.
TEST_F(ZentaLSMonteCarloPerturb, EachReflectionMovesByItsOwnSettingWhateverCameBefore) {
    observe(samp, 0, 300);
    // phi changes in runs; chi and 2-theta here and there, alone or together
    int i = 0;
    for (ZentaLSRefl& r : zentaLSQueues()[0]) {
        // Reflections 1, 4, 7 and so on get another chi and 2, 7, 12 and so on another 2-theta, so
        // number 7 has both changed.
        if (i % 3 == 1) r.m_sangles.m_chi += 5.0;
        if (i % 5 == 2) r.m_sangles.m_2theta -= 3.0;
        ++i;
    }
    // Copied after the settings were altered, so the single runs start from the same reflections
    // as the joint one.
    const std::vector<ZentaLSRefl> in(zentaLSQueues()[0].begin(), zentaLSQueues()[0].end());
    const ZentaLSPar base(SINGLE, GLOBAL_UNCONSTRAINED, &samp, 0);
    ZentaLSPar all(base);
    perturb(0, 21, 0.5, 0.5, &all);
    const std::vector<ZentaLSRefl> together(zentaLSQueues()[0].begin(), zentaLSQueues()[0].end());
    int moved = 0;
    // Every seventh reflection gives 43 samples, which meet the different combinations of changed
    // angles.
    for (size_t j = 0; j < in.size(); j += 7) {
        zentaLSQueueInit(0);
        zentaLSPutRefl(0, in[j]);
        ZentaLSPar one(base);
        // The same seed gives the same model errors however many reflections are queued, so any
        // difference comes from the reflections handled before.
        perturb(0, 21, 0.5, 0.5, &one);
        const ZentaLSRefl& a = zentaLSQueues()[0][0];
        const ZentaLSRefl& b = together[j];
        EXPECT_TRUE(a.m_x == b.m_x && a.m_y == b.m_y && a.m_sangles.m_omega == b.m_sangles.m_omega)
            << j << ": " << a.m_x << " " << a.m_y << " " << a.m_sangles.m_omega << " against "
            << b.m_x << " " << b.m_y << " " << b.m_sangles.m_omega;
        if (a.m_x != in[j].m_x) ++moved;
    }
    // Agreement would be worthless if most of the reflections had stayed where they were.
    EXPECT_GT(moved, 30);
}

}  // namespace
