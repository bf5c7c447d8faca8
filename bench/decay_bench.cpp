// The time-decay fit and correction over a text file of 10^6 single-component spots of which
// one in ten repeats the reflection before it at a later exposure time, beside a plain
// read-and-write copy of the same file through the reflection library.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "bench/bench_rf.h"
#include "bench/bench_util.h"
#include "reflections/decay.h"
#include "reflections/rf_lib.h"

namespace {

constexpr long kSpots = 1000000;

std::string benchDir() {
    static const std::string dir = benchMakeTempDir("decay_bench");
    return dir;
}

const std::string& inputFile() {
    static const std::string name = [] {
        const std::string n = benchDir() + "/in.raw";
        std::mt19937 gen(3);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        int ier;
        RfFile* fp = rfOpen(n, "", "w", &ier);
        if (fp == nullptr) std::abort();
        RfReflection r;
        int refl = 0;
        for (long s = 0; s < kSpots; ++s) {
            const bool repeat = s > 0 && gen() % 10 == 0;
            if (!repeat) {
                ++refl;
                r = RfReflection();
                r.iHKLs = HKLs(refl % 61 - 30, refl / 61 % 61 - 30, refl / 3721 % 41 - 20, 0, 0, 0);
                r.fI = std::pow(10.0f, 4.0f * u(gen));
                r.xyzObs[0] = 1000.0f * u(gen);
                r.xyzObs[1] = 1000.0f * u(gen);
                r.iSTL = int(gen() % 8000);
                r.fAccumTime = 10.0f * u(gen);
                r.iComponentNum = 1;
            } else {
                r.fAccumTime += 1.0f;
                r.fI *= 0.98f;
            }
            r.fSigma = 1.0f + std::sqrt(r.fI);
            rfWrite(fp, r, 0);
        }
        if (rfClose(fp) != 0) std::abort();
        return n;
    }();
    return name;
}

int noLine(const std::string&) {
    return 0;
}

int noWarn(int, bool, const std::string&) {
    return 0;
}

void BM_Copy(benchmark::State& state) {
    const std::string& in = inputFile();
    const std::string out = benchDir() + "/copy.raw";
    for (auto _ : state)
        if (benchCopySpots(in, out) != kSpots) std::abort();
    state.SetItemsProcessed(state.iterations() * kSpots);
}

void BM_Decay(benchmark::State& state) {
    const std::string& in = inputFile();
    for (auto _ : state) {
        int npts = 0;
        double slope, yintr, smin, smax;
        decay(in, "", 3.0, 0, &npts, &slope, &yintr, &smin, &smax, noLine, noWarn);
        if (npts == 0) std::abort();
        benchmark::DoNotOptimize(slope);
    }
    state.SetItemsProcessed(state.iterations() * kSpots);
}

void BM_DecayApply(benchmark::State& state) {
    const std::string& in = inputFile();
    const std::string out = benchDir() + "/applied.raw";
    for (auto _ : state) {
        double dmax = 0;
        decayApply(in, "", out, "", -0.2, 0.01, 0, &dmax, noLine, noWarn);
        benchmark::DoNotOptimize(dmax);
    }
    state.SetItemsProcessed(state.iterations() * kSpots);
}

BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecayApply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
