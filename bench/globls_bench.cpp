// The global refinement from a cached strong-spot file of 10^5 spots of a two-component sample
// (budget above the saved count: nothing thinned, no simulations): globls without the
// refinement (reading and queueing the spots) beside a plain read of the file's bytes in one
// go, and the refinement (both passes) at 1..8 threads, whole and per objective evaluation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "console/list_lib.h"
#include "crystal/symm_lib.h"
#include "refine/glob_ls.h"
#include "refine/zentals.h"
#include "tests/refine/ls_obs_util.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/frm_lib.h"

namespace {

constexpr int kSpots = 100000;

std::string gDir;

std::string maName() {
    return gDir + "/bench._ma";
}

struct Data {
    SampCompound truth, start;

    Data() {
        symmInit();
        listSetHidden(true);
        xrayc::frmSetPixelsPerCm(100.0f, 0.5f);
        xrayc::frmSetFrameSize(1024, 1024);
        zentalsMonteCarloPar().m_nsimulations = 0;
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 25, 0);
        truth = lsobs::model({2});
        start = lsobs::perturbed(truth, lsobs::kTriclinic, 0.2);
        start.s_iCrysys(0, 0);
        globlsInit(maName(), "", 3.0);
        globlsPutDetpar(100.0f, 0.5f, truth);
        for (int j = 0; j < 2; ++j) {
            // distinct spots (noisy copies over many settings) up to half the file each
            int n = 0;
            for (unsigned seed = 1; n < kSpots / 2; ++seed) {
                const std::vector<lsobs::Obs> obs =
                    lsobs::observeMany(truth, 0, j, 7, 0.05, 0.01, seed + 100u * j, &start);
                for (size_t i = 0; i < obs.size() && n < kSpots / 2; ++i, ++n) {
                    const lsobs::Obs& o = obs[i];
                    globlsPutRefl(j + 1, o.hkl, o.sang, 50.0f, 1.0f, CoordXYGeo(o.x, o.y), o.wx,
                                  o.wy, o.wz, 0.0f, o.ind);
                }
            }
        }
        globlsTerm("KEEP");
    }
};

Data& data() {
    static Data d;
    return d;
}

std::atomic<int> gEvaluations{0};
int countTrials(const std::string& text, xrayc::DbgSeverity) {
    if (text.find("MARQ-") != std::string::npos) ++gEvaluations;
    return 0;
}
int sinkLine(const std::string&) {
    return 0;
}
int sinkWarn(int, bool, const std::string&) {
    return 0;
}
void sinkStr(const std::string&) {}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// globls on working models without samples: everything but the refinement, i.e. reading and
// queueing the spots (the budget counts the components of the full model).
void BM_GloblsRead(benchmark::State& state) {
    Data& d = data();
    const SampCompound empty;
    const int none[8] = {-9999, 0, 0, 0, 0, 0, 0, 0};
    for (auto _ : state) {
        globlsReinit(maName(), "");
        globlsSetGuesses(&empty);
        std::string err;
        int nc = 0;
        globls("bench", "x.hkl", "", "", "", &d.start, none, none, true, 0.0, 2 * kSpots, 0, &nc,
               &err);
        globlsTerm("KEEP");
    }
    state.counters["queued"] = zentaLSGetQueueSize(0) + zentaLSGetQueueSize(1);
}
BENCHMARK(BM_GloblsRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The refinement globls runs (both passes) on the queues it fills, at 1..8 threads.
void BM_GloblsRefine(benchmark::State& state) {
    Data& d = data();
    {
        const SampCompound empty;
        const int none[8] = {-9999, 0, 0, 0, 0, 0, 0, 0};
        globlsReinit(maName(), "");
        globlsSetGuesses(&empty);
        std::string err;
        int nc = 0;
        globls("bench", "x.hkl", "", "", "", &d.start, none, none, true, 0.0, 2 * kSpots, 0, &nc,
               &err);
        globlsTerm("KEEP");
    }
    benchEnsurePool(static_cast<int>(state.range(0)));
    double tRefine = 0.0;
    int evaluations = 0;
    for (auto _ : state) {
        SampCompound a = d.start, b = d.start;
        // the solver reports every trial on the debug stream from level 2
        const int level = xrayc::dbgGetLevel();
        xrayc::dbgSetLevel(2);
        const xrayc::PFDBGOUT old = xrayc::dbgSetOut(countTrials, true);
        gEvaluations = 0;
        int code = 0;
        const float pixpercm = 100.0f, rlverr = 0.0f;
        const auto t0 = std::chrono::steady_clock::now();
        zentaLS(GLOBAL_UNCONSTRAINED, false, &a, &b, pixpercm, rlverr, 0, 0, &code, sinkStr,
                sinkLine, sinkWarn);
        tRefine += since(t0);
        xrayc::dbgSetOut(old, true);
        xrayc::dbgSetLevel(level);
        evaluations = gEvaluations + 4;  // start and final evaluation of both passes
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["refine_ms"] = 1e3 * tRefine / n;
    state.counters["cycle_ms"] = 1e3 * tRefine / n / evaluations;
    state.counters["evaluations"] = evaluations;
    benchEnsurePool(1);
}
BENCHMARK(BM_GloblsRefine)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_PlainRead(benchmark::State& state) {
    data();
    std::vector<char> buf(static_cast<size_t>(kSpots + 1) * 88);
    size_t got = 0;
    for (auto _ : state) {
        std::FILE* f = std::fopen(maName().c_str(), "rb");
        got = std::fread(buf.data(), 1, buf.size(), f);
        std::fclose(f);
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["bytes"] = static_cast<double>(got);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    gDir = benchMakeTempDir("globls_bench");
    return benchMain(argc, argv, ".", gDir);
}
