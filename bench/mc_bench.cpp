// Monte-Carlo estimate of a two-component sample with 4096 reflections per component: 32
// simulations, in seconds per simulation, beside one refinement of the same queues. The
// counter "overhead_pct" is the share of a simulation spent outside its refinement
// (perturbation, thinning, bookkeeping) relative to that refinement; "perturb_ms" times the
// perturbation of one simulation alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>

#include "geometry/geo_lib.h"
#include "refine/zentals.h"
#include "xrayc/frm_lib.h"

namespace {

// Problem fills the shared refinement queues with synthetic reflections computed from two known
// orientations, and BM_MonteCarlo measures simulations run on them. Each iteration first makes the
// Monte-Carlo call, then, with the benchmark clock paused, perturbs copies of the parameters and
// refines them once, timing both steps with its own clock. The queues are reached through free
// functions rather than passed along, so a Problem has to be built before the first refinement
// call, and whatever changes the queues between iterations has to be undone.
constexpr int kPerComponent = 4096;
constexpr int kSimulations = 32;
constexpr double kWave = 0.71073;

// The three sinks discard the text they are handed, so that printing does not enter the measured
// time.
int sinkLine(const std::string&) {
    return 0;
}
int sinkWarn(int, bool, const std::string&) {
    return 0;
}
void sinkStr(const std::string&) {}

// The parameters and user data are given the address of s, so a Problem must outlive them;
// BM_MonteCarlo declares it first for that reason.
struct Problem {
    SampCompound s;

    Problem() {
        xrayc::frmSetFrameSize(1024, 1024);
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 25, 0);
        s.m_nSamples = 1;
        s.m_nTotalComponents = 2;
        s.s_nComponents(0, 2);
        s.s_iCrysys(0, 1);
        s.s_iMask(0, 0x100);
        xrayc::DVector cell(6, 0, 7.0, 8.0, 9.0, 80.0, 85.0, 95.0);
        zentaLSQueueInit(0);
        for (int j = 0; j < 2; ++j) {
            xrayc::XCMatrix<double> ort(3, 3, 0, 0);
            geoABuild(cell, 20.0 + 25.0 * j, 40.0, 60.0, &ort);
            Orientation* o = s.sc_pori(0, j);
            o->setMatrix(ort);
            o->m_wavel.set("Mo", kWave, kWave, kWave, 0.5, 0.0, 0.0, 0.0);
            // The distance and kWave must match those passed to geoVToXY below, or the spots would
            // not fit the orientation they are queued under.
            o->setDistPix(500.0);
            s.sc_nInFile(0, j, j);
            s.s_iCompMap(0, j, j + 1);
            s.m_iMap(j) = 1;
            s.m_iComp(j) = j + 1;
            int n = 0;
            // All four loops test n, so filling stops in the middle of a pass once a component has
            // 4096 spots. If the 72 steps of phi yielded fewer, the queue would simply stay
            // shorter.
            for (int phi = 0; phi < 360 && n < kPerComponent; phi += 5)
                for (int h = -8; h <= 8 && n < kPerComponent; ++h)
                    for (int k = -8; k <= 8 && n < kPerComponent; ++k)
                        for (int l = -8; l <= 8 && n < kPerComponent; ++l) {
                            // Keeps index triples whose sum is a multiple of 5: (1,-2,0) gives 1 -
                            // 6 = -5 and stays, (1,0,0) gives 1 and goes. Negative sums work
                            // because only the zero remainder is tested.
                            if (((h + 3 * k + 7 * l + phi) % 5) != 0) continue;  // spread them
                            double v[3];
                            for (int i = 0; i < 3; ++i)
                                v[i] = ort.az(i) * h + ort.az(i + 3) * k + ort.az(i + 6) * l;
                            SangAngles a{};
                            a.m_2theta = 15.0;
                            a.m_phi = phi;
                            a.m_chi = 50.0;
                            const SangAngles z{};
                            const double det[6] = {};
                            const double tr[3] = {};
                            double x, y, r1, r2;
                            // The return value is tested first, so x and y are read only after a
                            // successful call; the bound of 450 then drops spots far from the
                            // centre.
                            if (geoVToXY(v, kWave, a, 500.0, det, z, tr, &x, &y, &r1, &r2) != 0 ||
                                std::fabs(x) > 450.0 || std::fabs(y) > 450.0 ||
                                (h == 0 && k == 0 && l == 0))
                                continue;
                            ZentaLSRefl r;
                            r.m_indices(0) = static_cast<float>(h);
                            r.m_indices(1) = static_cast<float>(k);
                            r.m_indices(2) = static_cast<float>(l);
                            // Omega was still zero when the angles went into geoVToXY. The first
                            // rotation it returned is filled in here, before the next line copies
                            // the angles into the reflection.
                            a.m_omega = r1;
                            r.m_sangles = a;
                            r.m_x = static_cast<float>(x);
                            r.m_y = static_cast<float>(y);
                            r.m_wx = r.m_wy = 100.0f;
                            r.m_wz = 2500.0f;
                            zentaLSPutRefl(j, r);
                            ++n;
                        }
        }
    }
};

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void BM_MonteCarlo(benchmark::State& state) {
    Problem p;
    ZentaLSPar par(ALL_SEPARATE_CELLS, GLOBAL_UNCONSTRAINED, &p.s, 0);
    par.prime();
    ZentaLSUserStuff u = zentaLSInit(0.25f, 1024, 1024);
    u.m_samp = &p.s;
    u.m_rlverr = 0.0;
    u.m_recommended = 1.0;
    ZentaLSResults res[8];
    for (auto& r : res) {
        r.m_ilstype = ALL_SEPARATE_CELLS;
        for (int i = 0; i < 6; ++i) r.m_cellesdcor[i] = 0.001f;
    }
    ZentaLSMonteCarloPar mc;
    mc.nsimulations(kSimulations);
    mc.iseed(9);
    mc.iverbosity(0);
    ZentaLSSimResults sim(kSimulations);
    double tSim = 0.0, tRef = 0.0, tPerturb = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        zentaLSMonteCarlo(mc, 100.0f, par, u, res, &sim, sinkStr, sinkLine, sinkWarn);
        const auto t1 = std::chrono::steady_clock::now();
        // one refinement of the same queues from the same start, shifted as a simulation does
        state.PauseTiming();
        // The perturbation works on the shared queues, so they are saved here and restored after
        // the fit; otherwise the next iteration would start from shifted data.
        zentaLSSaveQueue(zentaLSQueues());
        ZentaLSPar pp(par);
        ZentaLSUserStuff uu(u);
        AccumPerturbationStats st;
        const auto t2 = std::chrono::steady_clock::now();
        zentaLSMonteCarloPerturbData(0.4, 0.4, 100.0f, 0, 1, 9, &pp, uu, &st, sinkWarn);
        const auto t3 = std::chrono::steady_clock::now();
        // Priming follows the perturbation because pp has changed since it was copied from the
        // primed par. Its cost counts towards the refinement, not the perturbation.
        pp.prime();
        int kount = 0, nf = 0;
        std::string err;
        const ZentaLSSettings& set = zentalsSettings();
        xrayc::mthLSMarqSVD(&pp, static_cast<double>(set.mMarq), 0.00025, set.mLimit,
                            static_cast<double>(set.mSvdFilt), zentaLS_FG, &uu, &kount, &err,
                            set.mSvdMin, &nf);
        const auto t4 = std::chrono::steady_clock::now();
        zentaLSRestoreQueue(zentaLSQueues());
        state.ResumeTiming();
        tSim += seconds(t0, t1) / kSimulations;
        tPerturb += seconds(t2, t3);
        tRef += seconds(t3, t4);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["s_per_sim"] = tSim / n;
    state.counters["s_refinement"] = tRef / n;
    state.counters["perturb_ms"] = 1000.0 * tPerturb / n;
    // Both sums cover the same iterations, so n cancels: 1.2 s per simulation beside a refinement
    // of 1.0 s gives 20 percent.
    state.counters["overhead_pct"] = 100.0 * (tSim - tRef) / tRef;
}
// Two fixed iterations make 64 simulations and two single refinements; wall time is reported, like
// the steady_clock figures.
BENCHMARK(BM_MonteCarlo)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
