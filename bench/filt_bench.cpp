// The FILTER pass with four operations (an intensity range, a sigma scaled in quadrature, a
// resolution range and outlier rejection among equivalents) over a text file of 10^6 spots
// sorted by key, about four spots per group, beside a plain read-and-write copy of the same
// file through the reflection library. Both write their output whole, as the pass does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "bench/bench_rf.h"
#include "bench/bench_util.h"
#include "reflections/filtlib.h"
#include "reflections/rf_lib.h"

namespace {

constexpr long kSpots = 1000000;

std::string benchDir() {
    static const std::string dir = benchMakeTempDir("filt_bench");
    return dir;
}

// Written once: one spot in ten has two components.
const std::string& inputFile() {
    static const std::string name = [] {
        const std::string n = benchDir() + "/in.raw";
        std::mt19937 gen(5);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        int ier;
        RfFile* fp = rfOpen(n, "", "w", &ier);
        if (fp == nullptr) std::abort();
        RfMulti m;
        int key = 1;
        for (long s = 0; s < kSpots; ++s) {
            if (gen() % 4 == 0) ++key;
            m.clear();
            m.m_ncomponents = gen() % 10 == 0 ? 2 : 1;
            for (int c = 0; c < m.m_ncomponents; ++c) {
                RfReflection& r = m.m_rf[c];
                r = RfReflection();
                r.iHKLs = HKLs(key % 61 - 30, key / 61 % 61 - 30, key / 3721 % 41 - 20, 0, 0, 0);
                r.fI = std::pow(10.0f, 4.0f * u(gen)) - 200.0f;
                r.fSigma = 1.0f + std::sqrt(std::fabs(r.fI));
                r.xyzObs[0] = 1000.0f * u(gen);
                r.xyzObs[1] = 1000.0f * u(gen);
                r.fAccumTime = u(gen);
                r.iSTL = int(gen() % 8000);
                r.iKey = key;
                r.iComponentNum = m.m_ncomponents == 1 ? 1 : c + 1;
            }
            rfWriteMulti(fp, m);
        }
        if (rfClose(fp) != 0) std::abort();
        return n;
    }();
    return name;
}

int noLine(const std::string&) {
    return 0;
}

void BM_Copy(benchmark::State& state) {
    const std::string& in = inputFile();
    const std::string out = benchDir() + "/copy.raw";
    for (auto _ : state)
        if (benchCopySpots(in, out) != kSpots) std::abort();
    state.SetItemsProcessed(state.iterations() * kSpots);
}

void BM_Filter(benchmark::State& state) {
    const std::string& in = inputFile();
    const std::string out = benchDir() + "/filtered.raw";
    FiltOpList ops = {FiltOp("EXCLUDE", "IN", "", -1e9, -100), FiltOp("SCALE", "SI", "", -0.02, 0),
                      FiltOp("INCLUDE", "ST", "", 0, 0.7), FiltOp("EXCLUDE", "BAD", "", 5, 8)};
    xrayc::XCMatrix<double> t(3, 3, 0, 0);
    for (auto _ : state) {
        filtFilterReflections("bench", in, "", out, "", nullptr, 1000, 1000, 0, t, &ops, noLine);
        if (ops[0].m_nTested != kSpots) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * kSpots);
}

BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Filter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
