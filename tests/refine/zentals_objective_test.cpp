// The objective and its sums (refine/zentals_objective.cpp, refine/zentals_sums.cpp): against the
// objective written out plainly, at every thread count and with helping threads, the trial marks,
// the residual plots and the records it cannot read.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "refine/zentals.h"
#include "tests/refine/zentals_test_util.h"
#include "xrayc/frm_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/thr_lib.h"

using namespace zentalstest;

// ---------------------------------------------------------------- objective and weights

namespace {

// Two components of a modulated triclinic sample, their orientations a little off the one
// the observations were made with.
struct ObjectiveFixture {
    SampCompound truth, s;
    double q[3] = {0.3, 0.0, 0.25};

    explicit ObjectiveFixture(int nPerComp) {
        xrayc::frmSetFrameSize(1024, 1024);
        truth = lsSample(2, 1, 0, kTriclinic);
        setQ(&truth, {q[0], q[1], q[2]});
        for (int j = 0; j < 2; ++j) {
            truth.sc_pori(0, j)->m_wavel.set(kWave);
            truth.s_iCompMap(0, j, j + 1);
        }
        zentaLSQueueInit(0);
        fillObservations(truth, 0, q, nPerComp);
        fillObservations(truth, 1, q, nPerComp);
        s = truth;
        for (int j = 0; j < 2; ++j) {
            xrayc::XCMatrix<double> ort(3, 3, 0, 0);
            xrayc::DVector c(6, 0, 7.02, 8.0, 8.97, 80.1, 85.0, 95.05);
            geoABuild(c, 20.1 + 10.0 * j, 39.9, 60.05, &ort);
            s.sc_pori(0, j)->setMatrix(ort);
        }
    }
};

double relDiff(double a, double b) {
    return std::fabs(a - b) / std::max({std::fabs(a), std::fabs(b), 1e-300});
}

// The objective's sums q (with u) agree with the plain objective's to 1e-10 of their largest.
void expectReference(const ZentaLSPar& q, const ZentaLSUserStuff& u, const Reference& ref,
                     const std::string& what) {
    EXPECT_EQ(u.m_npts, ref.used) << what;
    EXPECT_LT(relDiff(q.m_f, ref.f), 1e-10) << what;
    double bmax = 0.0, mmax = 0.0;
    for (double x : ref.b) bmax = std::max(bmax, std::fabs(x));
    for (double x : ref.m) mmax = std::max(mmax, std::fabs(x));
    for (int i = 0; i < q.m_n; ++i) {
        EXPECT_LE(std::fabs(q.m_lhs(i) - ref.b[static_cast<size_t>(i)]), 1e-10 * bmax)
            << what << ": " << i;
        for (int k = 0; k < q.m_n; ++k)
            EXPECT_LE(std::fabs(q.m_rhs(i, k) - ref.m[static_cast<size_t>(i * q.m_n + k)]),
                      1e-10 * mmax)
                << what << ": " << i << "," << k;
    }
}

class ZentaLSObjective : public ::testing::Test {
  protected:
    void TearDown() override {
        if (xrayc::thrGetGlobalPoolSize() > 0) xrayc::thrTerminateGlobalThreadPool();
        zentaLSQueueInit(0);
    }
};

// Runs before any other summation of this program: the first one stays on the caller.
TEST_F(ZentaLSObjective, TheFirstSummationAndSmallComponentsStayOnTheCallingThread) {
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(1, false, false));
    ASSERT_EQ(xrayc::thrGetComputingThreads(), 2);
    SampCompound s = lsSample(1, 1, 0, kTriclinic);
    s.s_iCompMap(0, 0, 1);
    zentaLSQueueInit(0);
    ASSERT_EQ(fillObservations(s, 0, nullptr, 9), 9);
    ZentaLSUserStuff u;
    u.m_samp = &s;
    ZentaLSPar p(SINGLE, DURING_INTEGRATION, &s, 0);
    zentaLS_FG(&p, 0, nullptr, &u);
    EXPECT_EQ(zentaLSLastSlices(), std::vector<int>{9});
    zentaLS_FG(&p, 0, nullptr, &u);
    EXPECT_EQ(zentaLSLastSlices(), (std::vector<int>{5, 4}));
    EXPECT_EQ(u.m_npts, 9);
    zentaLSQueues()[0].pop_back();
    zentaLS_FG(&p, 0, nullptr, &u);
    EXPECT_EQ(zentaLSLastSlices(), std::vector<int>{8});  // slices of 4 are too small
}

TEST_F(ZentaLSObjective, SumsAgreeWithThePlainObjectiveAndWithEveryThreadCount) {
    ObjectiveFixture fx(300);
    ASSERT_GT(zentaLSGetQueueSize(0), 250);
    ZentaLSUserStuff u;
    u.m_samp = &fx.s;
    u.m_rlverr = 0.0;
    ZentaLSPar p(ALL_SEPARATE_CELLS, GLOBAL_UNCONSTRAINED, &fx.s, 0);
    ASSERT_EQ(p.m_n, 20 + 3 + 12);
    const Reference ref = reference(p, u);
    ASSERT_GT(ref.used, 400);

    std::vector<double> f, lhs, rhs;
    for (int threads : {1, 2, 7}) {
        if (xrayc::thrGetGlobalPoolSize() > 0) xrayc::thrTerminateGlobalThreadPool();
        if (threads > 1) {
            ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(threads - 1, false, false));
        }
        ASSERT_EQ(xrayc::thrGetComputingThreads(), threads);
        ZentaLSPar q(p);
        zentaLS_FG(&q, 0, nullptr, &u);
        expectReference(q, u, ref, "threads " + std::to_string(threads));
        if (threads == 7) {
            EXPECT_EQ(zentaLSLastSlices().size(), 7u);
        }
        // bit for bit the same whatever the thread count
        std::vector<double> l(q.m_lhs.begin(), q.m_lhs.end()), r(q.m_rhs.begin(), q.m_rhs.end());
        if (f.empty()) {
            f.push_back(q.m_f);
            lhs = l;
            rhs = r;
        } else {
            EXPECT_EQ(q.m_f, f[0]) << threads;
            EXPECT_EQ(l, lhs) << threads;
            EXPECT_EQ(r, rhs) << threads;
        }
    }
}

// Phi scans among the omega scans: there a step of the omega zero moves the diffraction
// condition, so its derivative is of a prediction of its own, not the spot's position again.
TEST_F(ZentaLSObjective, PhiScansAmongOmegaScansAgreeWithThePlainObjective) {
    ObjectiveFixture fx(300);
    int i = 0, phi = 0;
    for (ZentaLSRefl& r : zentaLSQueues()[0])
        if (i++ % 3 == 0) r.m_sangles.m_bphiscan = true, ++phi;
    ASSERT_GT(phi, 80);
    ZentaLSUserStuff u;
    u.m_samp = &fx.s;
    u.m_rlverr = 0.0;
    ZentaLSPar p(ALL_SEPARATE_CELLS, GLOBAL_UNCONSTRAINED, &fx.s, 0);
    const Reference ref = reference(p, u);
    ASSERT_GT(ref.used, 400);
    ZentaLSPar q(p);
    zentaLS_FG(&q, 0, nullptr, &u);
    expectReference(q, u, ref, "phi scans");
}

// Threads in help() sum pieces of the evaluations that a refinement on its own queues offers:
// the sums and the marks are the same bits as the thread alone makes, wherever piece and chunk
// boundaries fall, whether the offering thread sums a chunk whole (no helper running) or shares
// it, and a queue too short to share stays with its thread.
TEST_F(ZentaLSObjective, SumsSharedWithHelpingThreadsAreTheSameBitForBit) {
    struct Got {
        double f;
        int npts;
        std::vector<double> lhs, rhs;
        std::vector<int> marks;
    };
    // the objective at the start and at a trial a little off it, on the queues the thread reads
    const auto evaluate = [](const ZentaLSPar& p, ZentaLSUserStuff* u, ZentaLSReflQueue* q) {
        std::vector<Got> out;
        ZentaLSPar a(p);
        for (int kount : {0, 1}) {
            if (kount == 1) a.m_par(0) += 0.01;
            zentaLS_FG(&a, kount, nullptr, u);
            Got g{a.m_f,
                  u->m_npts,
                  {a.m_lhs.begin(), a.m_lhs.end()},
                  {a.m_rhs.begin(), a.m_rhs.end()},
                  {}};
            for (int c = 0; c < 2; ++c)
                for (const auto& r : q[c]) g.marks.push_back(r.m_flag);
            out.push_back(g);
        }
        return out;
    };
    // 40: one piece, kept on the thread; 300: a chunk and a part, the last piece short; 600:
    // three chunks
    for (int n : {40, 300, 600}) {
        if (xrayc::thrGetGlobalPoolSize() > 0) xrayc::thrTerminateGlobalThreadPool();
        ObjectiveFixture fx(n);
        ASSERT_GT(zentaLSGetQueueSize(0), n * 4 / 5) << n;
        ZentaLSUserStuff u;
        u.m_samp = &fx.s;
        u.m_rlverr = 0.0;
        ZentaLSPar p(ALL_SEPARATE_CELLS, GLOBAL_UNCONSTRAINED, &fx.s, 0);
        p.prime();
        std::vector<ZentaLSReflQueue> alone(zentaLSQueues(), zentaLSQueues() + ZENTALS_NQUEUES);
        std::vector<Got> want;
        {
            const ZentaLSThreadQueues own(alone.data());
            want = evaluate(p, &u, alone.data());
        }
        ASSERT_GT(want[0].npts, n) << n;

        const auto offered = [&](int round) {
            std::vector<ZentaLSReflQueue> shared(zentaLSQueues(),
                                                 zentaLSQueues() + ZENTALS_NQUEUES);
            const ZentaLSThreadQueues own(shared.data());
            const std::vector<Got> got = evaluate(p, &u, shared.data());
            for (size_t k = 0; k < got.size(); ++k) {
                EXPECT_EQ(got[k].f, want[k].f) << n << " " << round << " " << k;
                EXPECT_EQ(got[k].npts, want[k].npts) << n << " " << round << " " << k;
                EXPECT_EQ(got[k].lhs, want[k].lhs) << n << " " << round << " " << k;
                EXPECT_EQ(got[k].rhs, want[k].rhs) << n << " " << round << " " << k;
                EXPECT_EQ(got[k].marks, want[k].marks) << n << " " << round << " " << k;
            }
        };
        ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(3, false, false));
        ZentaLSSumHelp help;
        offered(-1);  // offered with no helper running
        const auto helper = [](void* h) { static_cast<ZentaLSSumHelp*>(h)->help(); };
        for (int j = 0; j < 3; ++j) xrayc::thrRunTaskInPool(j, helper, &help);
        for (int round = 0; round < 4; ++round) offered(round);
        help.quit();
        xrayc::thrWaitForTasksInPool(0, 3);
    }
}

}  // namespace

namespace {

// The truth sample of one component with the given observations queued.
struct OneComponent {
    SampCompound s = lsSample(1, 1, 0, kTriclinic);
    ZentaLSUserStuff u;
    OneComponent() {
        xrayc::frmSetFrameSize(1024, 1024);
        s.s_iCompMap(0, 0, 1);
        zentaLSQueueInit(0);
        u.m_samp = &s;
        u.m_rlverr = 0.0;
    }
};

TEST_F(ZentaLSObjective, ScanAngleResidualsAreTakenWithinAHalfTurn) {
    struct Case {
        double ez, want;
    };
    // the observed angle is also the setting the prediction starts from, so whole turns
    // away from the crossing keep the prediction
    const Case kCases[] = {{359.0, -1.0}, {-359.5, 0.5}, {720.25, 0.25}, {-1.5, -1.5}};
    for (const auto& c : kCases) {
        OneComponent oc;
        const int ind[6] = {1, -2, 2, 0, 0, 0};
        ZentaLSRefl r;
        ASSERT_TRUE(observe(oc.s, 0, ind, nullptr, 0.0, 0.0, c.ez, &r));
        zentaLSPutRefl(0, r);
        ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0);
        zentaLS_FG(&p, 0, nullptr, &oc.u);
        ASSERT_EQ(oc.u.m_npts, 1) << c.ez;
        EXPECT_NEAR(oc.u.m_sp, c.want, 1e-6) << c.ez;
        EXPECT_NEAR(oc.u.m_fp, 50.0 * c.want * c.want, 1e-3) << c.ez;
        EXPECT_NEAR(oc.u.m_sx, 0.0, 1e-4);
        // the statistics of the first evaluation
        EXPECT_NEAR(oc.u.m_avg(2), c.want, 1e-6);
        EXPECT_NEAR(oc.u.m_rms(2), std::fabs(c.want), 1e-6);
        EXPECT_EQ(oc.u.m_fstart, p.m_f);
        EXPECT_EQ(oc.u.m_nz, 1);
    }
}

TEST_F(ZentaLSObjective, TheFinalEvaluationAfterAnAcceptedTrialIsTheFullOne) {
    // as the solver calls it: the start off the target, an accepted trial back on it, the final
    // evaluation; it must match a full evaluation of the same point, also when the queue
    // changed after the trial
    for (bool addSpot : {false, true}) {
        OneComponent oc;
        const int n = fillObservations(oc.s, 0, nullptr, 30);
        ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0);
        p.prime();
        ASSERT_GT(p.m_n, 0);
        const double a = p.m_par(0);
        p.m_par(0) = a + 0.01;
        zentaLS_FG(&p, 0, nullptr, &oc.u);
        const double f0 = p.m_f;
        p.m_par(0) = a;
        zentaLS_FG(&p, 1, nullptr, &oc.u);
        ASSERT_LT(p.m_f, f0);  // accepted
        if (addSpot) {
            const int ind[6] = {3, 3, 3, 0, 0, 0};
            ZentaLSRefl r;
            ASSERT_TRUE(observe(oc.s, 0, ind, nullptr, 0.05, 0.05, 0.01, &r));
            zentaLSPutRefl(0, r);
        }
        zentaLS_FG(&p, -1, nullptr, &oc.u);
        const ZentaLSUserStuff got = oc.u;
        const ZentaLSPar final = p;

        ZentaLSPar q(SINGLE, DURING_INTEGRATION, &oc.s, 0);
        q.prime();
        zentaLS_FG(&q, 0, nullptr, &oc.u);
        EXPECT_EQ(got.m_npts, n + (addSpot ? 1 : 0)) << addSpot;
        EXPECT_EQ(got.m_npts, oc.u.m_npts) << addSpot;
        EXPECT_EQ(final.m_f, q.m_f) << addSpot;
        for (int i = 0; i < q.m_n; ++i) {
            EXPECT_EQ(final.m_lhs(i), q.m_lhs(i)) << addSpot << " " << i;
            EXPECT_EQ(final.m_rhs(i, i), q.m_rhs(i, i)) << addSpot << " " << i;
        }
        const int nt = got.m_nx + got.m_ny + got.m_nz;
        EXPECT_DOUBLE_EQ(got.m_gof, std::sqrt(q.m_f / nt)) << addSpot;
    }
}

TEST_F(ZentaLSObjective, TheVectorTestExcludesAtTheFirstTrialOnly) {
    for (double limit : {0.0, 0.02}) {
        OneComponent oc;
        oc.u.m_rlverr = limit;
        const int n = fillObservations(oc.s, 0, nullptr, 30);
        const int ind[6] = {2, 1, -1, 0, 0, 0};
        ZentaLSRefl far;
        ASSERT_TRUE(observe(oc.s, 0, ind, nullptr, 40.0, 0.0, 0.0, &far));
        zentaLSPutRefl(0, far);
        ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0);
        zentaLS_FG(&p, 0, nullptr, &oc.u);
        EXPECT_EQ(oc.u.m_npts, n + 1);
        EXPECT_EQ(oc.u.m_nexcl, 0);
        zentaLS_FG(&p, 1, nullptr, &oc.u);
        const int excluded = limit > 0.0 ? 1 : 0;
        EXPECT_EQ(oc.u.m_nexcl, excluded) << limit;
        EXPECT_EQ(oc.u.m_nexcl_comp(0), excluded);
        EXPECT_EQ(oc.u.m_npts, n + 1 - excluded);
        EXPECT_EQ(zentaLSQueues()[0].back().m_flag != 0, excluded == 1);
        // later cycles keep the decision, whatever the limit is then
        oc.u.m_rlverr = 0.0;
        zentaLS_FG(&p, 2, nullptr, &oc.u);
        EXPECT_EQ(oc.u.m_npts, n + 1 - excluded) << limit;
        EXPECT_EQ(oc.u.m_nexcl, excluded);
        zentaLS_FG(&p, -1, nullptr, &oc.u);
        EXPECT_EQ(oc.u.m_npts, n + 1 - excluded);
        // the final evaluation's goodness of fit
        EXPECT_NEAR(oc.u.m_gof_x, std::sqrt(oc.u.m_fx / oc.u.m_nx), 1e-12);
        EXPECT_NEAR(oc.u.m_gof, std::sqrt(p.m_f / (oc.u.m_nx + oc.u.m_ny + oc.u.m_nz)), 1e-12);
        EXPECT_NEAR(oc.u.m_avesd_x, 1.0 / std::sqrt(2.0), 1e-6);
    }
}

TEST_F(ZentaLSObjective, MarksOfARejectedTrialAreWithdrawnAndThoseOfAnAcceptedOneKept) {
    OneComponent oc;
    const int n = fillObservations(oc.s, 0, nullptr, 20);
    ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0);
    const double a = p.m_par(0);
    auto at = [&](double da, int kount) {
        p.m_par(0) = a + da;
        zentaLS_FG(&p, kount, nullptr, &oc.u);
        return p.m_f;
    };
    const double fBad = at(0.03, 0);
    const double fGood = at(0.01, 1);  // accepted: smaller
    ASSERT_LT(fGood, fBad);
    ASSERT_GT(at(0.03, 2), fGood);     // a trial the solver rejects...
    zentaLSQueues()[0][3].m_flag = 2;  // ...in which reflection 3 failed its prediction
    at(0.01, 2);                       // the solver repeats cycle 2 from the accepted point
    EXPECT_EQ(oc.u.m_npts, n);
    EXPECT_EQ(zentaLSQueues()[0][3].m_flag, 0);
    ASSERT_LT(at(0.0, 3), fGood);      // an accepted trial...
    zentaLSQueues()[0][4].m_flag = 2;  // ...that dropped reflection 4
    at(0.0, 4);
    EXPECT_EQ(oc.u.m_npts, n - 1);
    EXPECT_NE(zentaLSQueues()[0][4].m_flag, 0);
}

TEST_F(ZentaLSObjective, AReflectionWhoseEulerDerivativeRunsAwayIsDroppedEvenWhenHeld) {
    OneComponent oc;
    // a reflection that grazes the sphere at this setting: a quarter degree of orientation
    // swings its crossing by ten degrees or more
    const int ind[6] = {0, 1, 0, 0, 0, 0};
    ZentaLSRefl r;
    ASSERT_TRUE(observe(oc.s, 0, ind, nullptr, 0, 0, 0, &r, 315.0));
    const Orientation& o = oc.s.sc_ori(0, 0);
    ZentaLSComponentPar pc;
    pc.set(o, oc.s, 0);
    double swing = 0.0;
    for (int e = 0; e < 3; ++e) {
        double eu[3] = {pc.m_euler[0], pc.m_euler[1], pc.m_euler[2]};
        eu[e] += 0.25;
        xrayc::XCMatrix<double> a(3, 3, 0, 0);
        zentaLSOrtFromParams(pc.m_cell, eu, &a);
        const double v[3] = {a.az(3), a.az(4), a.az(5)};  // (0, 1, 0)
        SangAngles z{};
        z.m_omega = pc.m_omgzero;
        z.m_chi = pc.m_chizero;
        double x, y, r1, r2;
        if (geoVToXY(v, kWave, r.m_sangles, o.dpix(), pc.m_detpar, z, pc.m_xtltrans, &x, &y, &r1,
                     &r2) == 0)
            swing = std::max(swing, std::fabs(wrapDeg(r1 - r.m_sangles.m_omega)));
    }
    ASSERT_GE(swing, 10.0);
    zentaLSPutRefl(0, r);
    const bool found = true;
    ASSERT_TRUE(found);
    const int n = fillObservations(oc.s, 0, nullptr, 10);
    const bool held[1] = {true};
    ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0, held);  // nothing refined
    ASSERT_EQ(p.m_n, 0);
    zentaLS_FG(&p, 0, nullptr, &oc.u);
    EXPECT_EQ(oc.u.m_npts, n);
    EXPECT_NE(zentaLSQueues()[0][0].m_flag, 0);
}

}  // namespace

namespace {

xrayc::XCFrame<unsigned short> readPlot(const char* name) {
    xrayc::XCFrame<unsigned short> f;
    xrayc::XCFile file(name, "rb");
    EXPECT_NE(file.getFp(), nullptr) << name;
    if (file.getFp() != nullptr) f.read(file);
    return f;
}

TEST_F(ZentaLSObjective, TheFinalEvaluationPlotsTheResidualsAtTheObservedPositions) {
    const std::filesystem::path old = std::filesystem::current_path();
    char tmpl[] = "/tmp/zentals_plots_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::filesystem::current_path(tmpl);

    OneComponent oc;  // 1024 x 1024: two pixels to a plot pixel
    const int ind[6] = {1, -2, 2, 0, 0, 0};
    ZentaLSRefl a, b;
    ASSERT_TRUE(observe(oc.s, 0, ind, nullptr, -12.0, 0.5, 0.0, &a));
    b = a;
    b.m_x = b.m_y = 0.0f;  // observed at the beam centre
    const int ind2[6] = {2, 1, -1, 0, 0, 0};
    ZentaLSRefl c;
    ASSERT_TRUE(observe(oc.s, 0, ind2, nullptr, 0.25, -15.0, 0.0, &c));
    for (const ZentaLSRefl* r : {&a, &b, &c}) zentaLSPutRefl(0, *r);
    oc.u.m_ilsplots = 1;
    ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0);
    zentaLS_FG(&p, 0, nullptr, &oc.u);
    EXPECT_FALSE(std::filesystem::exists("LSPlotX.001"));  // only the final evaluation plots
    zentaLS_FG(&p, -1, nullptr, &oc.u);
    ASSERT_EQ(oc.u.m_npts, 3);
    for (const char* name : {"LSPlotX.001", "LSPlotXP.001", "LSPlotY.001", "LSPlotYP.001",
                             "LSPlotN.001", "LSPlotNP.001"})
        EXPECT_TRUE(std::filesystem::exists(name)) << name;
    const auto px = readPlot("LSPlotX.001");
    const auto py = readPlot("LSPlotY.001");
    const auto pn = readPlot("LSPlotN.001");
    ASSERT_EQ(px.nx(), 512);
    auto at = [](const ZentaLSRefl& r) {
        return static_cast<int>(std::lround(r.m_x / 2.0 + 256.0) +
                                512 * std::lround(r.m_y / 2.0 + 256.0));
    };
    EXPECT_EQ(px.az(at(a)), 0);     // -12 pixels: below the scale
    EXPECT_EQ(py.az(at(a)), 1074);  // +0.5 pixel
    EXPECT_EQ(pn.az(at(a)), 1);
    EXPECT_EQ(pn.az(256 + 512 * 256), 1);
    EXPECT_EQ(px.az(at(c)), 1049);
    EXPECT_EQ(py.az(at(c)), 0);
    EXPECT_EQ(px.az(0), 1024);  // no reflection
    EXPECT_EQ(pn.az(0), 0);
    int total = 0;
    for (int i = 0; i < 512 * 512; ++i) total += pn.az(i);
    EXPECT_EQ(total, 3);

    std::filesystem::current_path(old);
    std::filesystem::remove_all(tmpl);
}

}  // namespace

namespace {

TEST_F(ZentaLSObjective, ARecordWithTooFewIndicesIsDroppedNotRead) {
    OneComponent oc;
    const int n = fillObservations(oc.s, 0, nullptr, 5);
    const ZentaLSRefl& r0 = zentaLSQueues()[0][0];
    xrayc::FVector two(2, 0, 1.0f, 2.0f);
    ASSERT_EQ(zentaLSPutRefl(0, two, r0.m_sangles, CoordXYGeo(r0.m_x, r0.m_y), 1.0f, 1.0f, 1.0f,
                             0.0f, r0.m_int_indices),
              0);
    ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0);
    zentaLS_FG(&p, 0, nullptr, &oc.u);
    EXPECT_EQ(oc.u.m_npts, n);
    EXPECT_NE(zentaLSQueues()[0].back().m_flag, 0);
}

}  // namespace
