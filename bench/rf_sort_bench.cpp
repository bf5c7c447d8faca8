// Sorting reflection files by whole spots with the default 128 MB, beside one pass that reads
// and writes the same spots, for the binary and the long text form. The argument is the spot
// count; a plain run takes one million spots, --benchmark_filter=/5000000 five million. The
// counters give the loads (runs written to temporary files) and the peak resident size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "crystal/symm_lib.h"
#include "reflections/rf_lib.h"

namespace {

const char* const kExt[] = {"._rb", ".raw"};

std::string benchDir() {
    static const std::string dir = benchMakeTempDir("rf_sort_bench");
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

// Spots of an integration run: indices in frame order, so far from sorted by key.
std::string inputFile(int form, long n) {
    static std::map<std::string, std::string> made;
    const std::string key = std::to_string(form) + "/" + std::to_string(n);
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    const std::string name = benchDir() + "/in_" + std::to_string(n) + kExt[form];
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    int ier;
    RfFile* fp = rfOpen(name, "", "w", &ier, false);
    for (long i = 0; i < n; ++i) {
        RfReflection r;
        r.iHKLs = HKLs(int(gen() % 61) - 30, int(gen() % 61) - 30, int(gen() % 41) - 20, 0, 0, 0);
        r.fI = 1000.0f * u(gen);
        r.fSigma = 1.0f + u(gen);
        r.iBatNo = 1;
        r.xyzObs[2] = float(i / 2000) + 0.5f;
        r.fCorLPAF = 1.0f;
        r.fPkFrac = 1.0f;
        r.iAxis = 2;
        r.iComponentNum = 1;
        rfWrite(fp, r, 0);
    }
    if (rfClose(fp) != 0) std::abort();
    return made[key] = name;
}

long peakKB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

int quiet(const std::string&) {
    return 0;
}

// Reads every spot and writes it again: the least any sort has to do.
void BM_CopyPass(benchmark::State& state) {
    const int form = static_cast<int>(state.range(0));
    const long n = state.range(1);
    const std::string in = inputFile(form, n);
    const std::string out = benchDir() + "/copy" + kExt[form];
    for (auto _ : state) {
        int ier;
        RfFile* fi = rfOpen(in, "", "r", &ier, false);
        RfFile* fo = rfOpen(out, "", "w", &ier, false);
        RfMulti m;
        while (rfReadMulti(fi, RfMask(), 0, &m) == 0) rfWriteMulti(fo, m);
        rfClose(fi);
        rfClose(fo);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Sort(benchmark::State& state) {
    const int form = static_cast<int>(state.range(0));
    const long n = state.range(1);
    const std::string in = inputFile(form, n);
    const std::string out = benchDir() + "/sorted" + kExt[form];
    const long before = peakKB();
    for (auto _ : state) rfSort({in}, "", out, benchDir() + "/", &model(), quiet, 0);
    state.SetItemsProcessed(state.iterations() * n);
    // a load holds a spot's record and an entry of 24 bytes for its order
    const long perLoad = (128L << 20) / static_cast<long>(sizeof(RfReflection) + 24);
    state.counters["loads"] = double((n + perLoad - 1) / perLoad);
    state.counters["peakMB"] = double(std::max(peakKB(), before)) / 1024.0;
}

void forms(benchmark::internal::Benchmark* b) {
    b->ArgNames({"form", "n"});
    for (long n : {1000000L, 5000000L})
        for (int f = 0; f < 2; ++f) b->Args({f, n});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

BENCHMARK(BM_CopyPass)->Apply(forms);
BENCHMARK(BM_Sort)->Apply(forms);

}  // namespace

int main(int argc, char** argv) {
    // Without a filter of the caller's, the plain run skips the five-million case.
    return benchMain(argc, argv, "/n:1000000", benchDir());
}
