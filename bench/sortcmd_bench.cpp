// The sort request beside the sort engine it wraps, on the same one million binary spots: the
// request adds its heading and the list-file expansion (one "@" list naming the input), so
// the two should run within a few per cent of each other. The listing is hidden.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench/bench_util.h"
#include "commands/sortcmd.h"
#include "console/list_lib.h"
#include "crystal/symm_lib.h"
#include "reflections/rf_lib.h"

namespace {

constexpr long kSpots = 1000000;

std::string benchDir() {
    static const std::string dir = benchMakeTempDir("sortcmd_bench");
    return dir;
}

const SampCompound& model() {
    static const SampCompound s = [] {
        symmInit();
        SampCompound m;
        m.m_iMap(0) = 1;
        m.m_iComp(0) = 1;
        m.m_nTotalComponents = 1;
        m.nSamples(1);
        m.s_nComponents(0, 1);
        m.m_Sample[0].m_iPointgp = symmGetByName("mmm").m_ipointgp;
        m.m_Sample[0].m_iFriedel = 1;
        return m;
    }();
    return s;
}

// Spots in frame order, far from sorted by key.
const std::string& inputFile() {
    static const std::string name = [] {
        const std::string n = benchDir() + "/in._rb";
        std::mt19937 gen(3);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        int ier;
        RfFile* fp = rfOpen(n, "", "w", &ier, false);
        for (long i = 0; i < kSpots; ++i) {
            RfReflection r;
            r.iHKLs =
                HKLs(int(gen() % 61) - 30, int(gen() % 61) - 30, int(gen() % 41) - 20, 0, 0, 0);
            r.fI = 1000.0f * u(gen);
            r.fSigma = 1.0f + u(gen);
            r.iBatNo = 1;
            r.xyzObs[2] = float(i / 2000) + 0.5f;
            r.fPkFrac = 1.0f;
            r.iComponentNum = 1;
            rfWrite(fp, r, 0);
        }
        if (rfClose(fp) != 0) std::abort();
        std::ofstream(benchDir() + "/runs.lis") << n << "\n";
        listSetHidden(true);
        HKLs::hklSetSampCompound(&model());
        return n;
    }();
    return name;
}

void BM_RfSort(benchmark::State& state) {
    const std::string& in = inputFile();
    for (auto _ : state) rfSort({in}, "", benchDir() + "/a._rb", "", &model(), listPutLine, 1);
    state.SetItemsProcessed(state.iterations() * kSpots);
}

void BM_SortReq(benchmark::State& state) {
    inputFile();
    const std::string list = "@" + benchDir() + "/runs.lis";
    for (auto _ : state) sortReq("Bench", {list}, "", benchDir() + "/b._rb", "", &model());
    state.SetItemsProcessed(state.iterations() * kSpots);
}

BENCHMARK(BM_RfSort)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SortReq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
