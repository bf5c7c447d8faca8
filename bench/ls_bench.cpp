// One evaluation of the least-squares objective on 10^5 reflections of one component (20
// refined parameters) at 1, 2, 4, ... threads, in microseconds per reflection, beside the
// floor of 21 bare predictions per reflection (the geometry call alone). The counter
// "allocs" is the number of heap allocations of one evaluation after the first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench/bench_util.h"
#include "geometry/geo_lib.h"
#include "refine/zentals.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace {

// An upper limit that the phi loop normally reaches. The 120 settings (0 to 357 in steps of 3)
// times 19 x 19 x 19 = 6859 index triples give 823080 candidates, so about one in eight must pass
// the tests below.
constexpr int kReflections = 100000;
constexpr double kWave = 0.71073;

// The sample model and its observations. The constructor also loads them into reflection queue 0,
// which the objective reads, so the same data lives in refl and in that queue. A benchmark that
// changes the queue has to reload it from refl.
struct Problem {
    SampCompound s;
    std::vector<ZentaLSRefl> refl;

    Problem() {
        xrayc::frmSetFrameSize(1024, 1024);
        s.m_nSamples = 1;
        s.m_nTotalComponents = 1;
        s.s_nComponents(0, 1);
        s.s_iCrysys(0, 1);
        s.m_iMap(0) = 1;
        s.m_iComp(0) = 1;
        xrayc::DVector cell(6, 0, 7.0, 8.0, 9.0, 80.0, 85.0, 95.0);
        xrayc::XCMatrix<double> ort(3, 3, 0, 0);
        geoABuild(cell, 20.0, 40.0, 60.0, &ort);
        Orientation* o = s.sc_pori(0, 0);
        // The orientation gets the same matrix, wavelength and distance as the geoVToXY calls
        // below. The observations then differ from the model only by the small offsets added on
        // purpose.
        o->setMatrix(ort);
        o->setWave(kWave);
        o->setDistPix(500.0);
        // observations over many settings, a little off their predictions
        for (int phi = 0; phi < 360 && static_cast<int>(refl.size()) < kReflections; phi += 3) {
            for (int h = -9; h <= 9; ++h)
                for (int k = -9; k <= 9; ++k)
                    for (int l = -9; l <= 9; ++l) {
                        // Leaves the l loop only. The h and k loops run on, but each new l loop
                        // breaks at once, and the phi condition then ends the build, so refl never
                        // exceeds kReflections.
                        if (static_cast<int>(refl.size()) >= kReflections) break;
                        const double hkl[3] = {double(h), double(k), double(l)};
                        double v[3];
                        // The matrix is read through its flat index: elements i, i + 3 and i + 6
                        // multiply h, k and l. For hkl = (1, 0, 2), v[0] is az(0) + 2 az(6).
                        for (int i = 0; i < 3; ++i)
                            v[i] = ort.az(i) * hkl[0] + ort.az(i + 3) * hkl[1] +
                                   ort.az(i + 6) * hkl[2];
                        SangAngles a{};
                        a.m_2theta = 15.0;
                        a.m_phi = phi;
                        a.m_chi = 50.0;
                        const SangAngles z{};
                        const double det[6] = {}, tr[3] = {};
                        double x, y, r1, r2;
                        // A candidate is dropped when the prediction returns nonzero or lands more
                        // than 400 from zero in x or y.
                        if (geoVToXY(v, kWave, a, 500.0, det, z, tr, &x, &y, &r1, &r2) != 0 ||
                            std::fabs(x) > 400 || std::fabs(y) > 400)
                            continue;
                        ZentaLSRefl r;
                        for (int e = 0; e < 3; ++e) r.m_indices(e) = static_cast<float>(hkl[e]);
                        r.m_int_indices(0) = h;
                        r.m_int_indices(1) = k;
                        r.m_int_indices(2) = l;
                        // Omega was left at zero for the prediction and is now set from r1. The
                        // shifts of 0.01 here and 0.1 in x and y keep the residuals from being all
                        // zero.
                        a.m_omega = r1 + 0.01;
                        r.m_sangles = a;
                        r.m_x = static_cast<float>(x + 0.1);
                        r.m_y = static_cast<float>(y - 0.1);
                        r.m_wx = r.m_wy = 4.0f;
                        r.m_wz = 100.0f;
                        refl.push_back(r);
                    }
        }
        zentaLSQueueInit(0);
        for (const auto& r : refl) zentaLSPutRefl(0, r);
    }
};

// Built on the first call and shared by the benchmarks here. Each calls it ahead of its timed
// loop, so the construction is not measured.
Problem& problem() {
    static Problem p;
    return p;
}

// Times the objective with 2 as its second argument, after two untimed calls with 0. It expects
// queue 0 to hold the full set and goes back to one thread at the end.
void BM_Objective(benchmark::State& state) {
    Problem& pr = problem();
    benchEnsurePool(static_cast<int>(state.range(0)));
    ZentaLSUserStuff u;
    u.m_samp = &pr.s;
    u.m_rlverr = 0.0;
    ZentaLSPar p(SINGLE, DURING_INTEGRATION, &pr.s, 0);
    zentaLS_FG(&p, 0, nullptr, &u);  // the first call makes the scratch
    zentaLS_FG(&p, 0, nullptr, &u);
    long allocs = 0;
    for (auto _ : state) {
        const long before = benchAllocs();
        zentaLS_FG(&p, 2, nullptr, &u);
        // Overwritten, not summed, so the counter shows the allocations of the last iteration
        // alone.
        allocs = benchAllocs() - before;
    }
    const double n = static_cast<double>(zentaLSGetQueueSize(0));
    // The rate is millions of reflections per second, and kInvert turns it into microseconds per
    // reflection. With 100000 reflections and 10 iterations in 0.5 s, 1.0 / 0.5 = 2 inverts to
    // 0.5.
    state.counters["us_per_refl"] =
        benchmark::Counter(n * static_cast<double>(state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["used"] = u.m_npts;
    benchEnsurePool(1);
}
// Wall time is needed because the benchmark library's default CPU time covers the calling thread
// only, not the pool's workers.
BENCHMARK(BM_Objective)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor: 21 predictions per reflection, one thread.
void BM_BarePredictions(benchmark::State& state) {
    Problem& pr = problem();
    const Orientation& o = pr.s.sc_ori(0, 0);
    const SangAngles z{};
    const double det[6] = {}, tr[3] = {};
    double sink = 0.0;
    for (auto _ : state) {
        for (const auto& r : pr.refl) {
            const double hkl[3] = {r.m_indices(0), r.m_indices(1), r.m_indices(2)};
            double v[3];
            for (int i = 0; i < 3; ++i)
                v[i] = o.m_ort.az(i) * hkl[0] + o.m_ort.az(i + 3) * hkl[1] +
                       o.m_ort.az(i + 6) * hkl[2];
            // One prediction more than the 20 refined parameters.
            for (int rep = 0; rep < 21; ++rep) {
                double x, y, r1, r2;
                geoVToXY(v, kWave, r.m_sangles, 500.0, det, z, tr, &x, &y, &r1, &r2);
                sink += x;
                // Changes the input a little each time, so that the compiler cannot reuse one
                // result for all 21 calls. The drift stays near 2e-8, since v is rebuilt for the
                // next reflection.
                v[0] += 1e-9;
            }
        }
    }
    benchmark::DoNotOptimize(sink);
    state.counters["us_per_refl"] = benchmark::Counter(
        static_cast<double>(pr.refl.size()) * static_cast<double>(state.iterations()) * 1e-6,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BarePredictions)->Unit(benchmark::kMillisecond)->UseRealTime();

// One refinement of the sample (one component, the first n observations, the listing to a
// sink) beside as many objective evaluations timed alone: "rest_pct" is the share of the
// refinement spent outside the objective (solves, standard deviations, listing).
std::atomic<int> gEvaluations{0};
// Adds one for a message that contains "MARQ-", however often the mark occurs in it, and drops the
// text.
int countTrials(const std::string& text, xrayc::DbgSeverity) {
    if (text.find("MARQ-") != std::string::npos) ++gEvaluations;
    return 0;
}
// This and the next two functions swallow the listing, so that output costs do not enter the
// refinement time.
int sinkLine(const std::string&) {
    return 0;
}
int sinkWarn(int, bool, const std::string&) {
    return 0;
}
void sinkStr(const std::string&) {}

// Takes the number of observations and of threads. It refines with the debug stream redirected to
// count trials, then times that many bare evaluations on the same pool and compares the two. The
// debug settings, the pool and the queue are put back for whatever runs next.
void BM_SampleLS(benchmark::State& state) {
    Problem& pr = problem();
    const int n = static_cast<int>(state.range(0));
    benchEnsurePool(static_cast<int>(state.range(1)));
    zentaLSQueueInit(0);
    for (int i = 0; i < n && i < static_cast<int>(pr.refl.size()); ++i)
        zentaLSPutRefl(0, pr.refl[static_cast<size_t>(i)]);
    ZentaLSResults r[8];
    ZentaLSSimResults sim(0);
    const float pixpercm = 100.0f, rlverr = 0.0f;
    // the solver reports every trial on the debug stream from level 2
    const int level = xrayc::dbgGetLevel();
    xrayc::dbgSetLevel(2);
    const xrayc::PFDBGOUT old = xrayc::dbgSetOut(countTrials, true);
    double tRefine = 0.0;
    int evaluations = 0;
    for (auto _ : state) {
        // A fresh copy for each refinement, so that every one starts from the same model and the
        // shared problem stays unchanged.
        SampCompound s = pr.s;
        gEvaluations = 0;
        const auto t0 = std::chrono::steady_clock::now();
        zentaSampleLS(DURING_INTEGRATION, 0, 0, &s, pixpercm, rlverr, 1, 0, r, &sim, sinkStr,
                      sinkLine, sinkWarn);
        // Timed by hand to leave out the copy of the sample, which the benchmark's own time
        // includes.
        tRefine += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        evaluations = gEvaluations + 2;  // the start and the final evaluation besides the trials
    }
    // Restored before the bare evaluations, so that their time carries no counting callback.
    xrayc::dbgSetOut(old, true);
    xrayc::dbgSetLevel(level);
    // the objective alone, as often
    ZentaLSUserStuff u;
    u.m_samp = &pr.s;
    u.m_rlverr = 0.0;
    ZentaLSPar p(SINGLE, DURING_INTEGRATION, &pr.s, 0);
    zentaLS_FG(&p, 0, nullptr, &u);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < evaluations; ++i) zentaLS_FG(&p, 2, nullptr, &u);
    const double tEval =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double per = tRefine / static_cast<double>(state.iterations());
    state.counters["s_per_refinement"] = per;
    state.counters["evaluations"] = evaluations;
    state.counters["s_evaluations"] = tEval;
    // For a refinement of 0.50 s with 0.45 s of evaluations this gives 10. The two times come from
    // separate runs, so noise can push a small share below zero.
    state.counters["rest_pct"] = 100.0 * (per - tEval) / per;
    benchEnsurePool(1);
    zentaLSQueueInit(0);
    // BM_SampleLS may have left only the first n observations in the queue; the full set goes
    // back.
    for (const auto& rf : pr.refl) zentaLSPutRefl(0, rf);
}
// Iterations(1) means one refinement per setting, so each figure is a single sample and not an
// average.
BENCHMARK(BM_SampleLS)
    ->Args({10000, 1})
    ->Args({10000, 8})
    ->Args({100000, 1})
    ->Args({100000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
