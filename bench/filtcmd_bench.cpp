// The FILTER request over a text file of 10^6 single-component spots: once writing the output
// directly, once re-indexing component 1 by a 2-fold, which adds the sort of the re-indexed
// records through a temporary file. The second is held to within three times the first.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "commands/filtcmd.h"
#include "console/list_lib.h"
#include "crystal/hkl_lib.h"
#include "crystal/symm_lib.h"
#include "reflections/rf_lib.h"

namespace {

constexpr long kSpots = 1000000;

std::string benchDir() {
    static const std::string dir = benchMakeTempDir("filtcmd_bench");
    return dir;
}

const std::string& inputFile() {
    static const std::string name = [] {
        const std::string n = benchDir() + "/in.raw";
        std::mt19937 gen(7);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        int ier;
        RfFile* fp = rfOpen(n, "", "w", &ier);
        if (fp == nullptr) std::abort();
        RfReflection r;
        for (long s = 0; s < kSpots; ++s) {
            r = RfReflection();
            r.iHKLs =
                HKLs(int(gen() % 61) - 30, int(gen() % 61) - 30, int(gen() % 41) - 20, 0, 0, 0);
            r.fI = std::pow(10.0f, 4.0f * u(gen));
            r.fSigma = 1.0f + std::sqrt(r.fI);
            r.iBatNo = 1;
            r.xyzObs[2] = 100.0f * u(gen);
            r.fPkFrac = 1.0f;
            r.iComponentNum = 1;
            rfWrite(fp, r, 0);
        }
        if (rfClose(fp) != 0) std::abort();
        return n;
    }();
    return name;
}

// Component 1 of sample 1 in mmm, the current model of index arithmetic from here on.
const SampCompound& sample() {
    static const SampCompound* s = [] {
        symmInit();
        auto* c = new SampCompound;
        xrayc::XCVector<int> map(8, 0);
        map = 1;
        c->initSampleMap(1, map, std::vector<int>(8, 0),
                         std::vector<SymmPointGroup>(8, symmGetByName("mmm")),
                         std::vector<int>(8, 0), std::vector<int>(8, 0), std::vector<int>(8, 1));
        HKLs::hklSetSampCompound(c);
        return c;
    }();
    return *s;
}

void runFilter(benchmark::State& state, int iReindex) {
    listSetHidden(true);
    const std::string& in = inputFile();
    const SampCompound& s = sample();
    const std::string out = benchDir() + "/out.raw";
    xrayc::XCMatrix<double> twofold(3, 3, 0, 0);
    twofold = 0.0;
    twofold.az(0, 0) = -1;
    twofold.az(1, 1) = 1;
    twofold.az(2, 2) = -1;
    for (auto _ : state)
        filtReq("bench", in, "*.raw", out, "*.raw", {"EXCLUDE"}, {"INTENSITY"}, {-1e9}, {-100}, &s,
                1000, 1000, iReindex, twofold);
    state.SetItemsProcessed(state.iterations() * kSpots);
}

void BM_FilterDirect(benchmark::State& state) {
    runFilter(state, 0);
}

void BM_FilterReindexed(benchmark::State& state) {
    runFilter(state, 1);
}

BENCHMARK(BM_FilterDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FilterReindexed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return benchMain(argc, argv, ".", benchDir());
}
