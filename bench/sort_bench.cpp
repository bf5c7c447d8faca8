// The external merge sort of 100-byte records with a 128 MB budget, in records per second,
// beside std::stable_sort of the same records held in memory. The argument is the record
// count. A plain run sorts one million records; the ten-million case is registered too and
// runs with --benchmark_filter=/10000000.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "xrayc/sortlib.h"

namespace {

constexpr int RecSize = 100;
constexpr int BudgetBytes = 128 * 1024 * 1024;

struct Rec {
    unsigned char b[RecSize];
};

// The key is the record's first eight bytes, compared as an unsigned integer.
inline uint64_t keyOf(const void* p) {
    uint64_t k;
    std::memcpy(&k, p, sizeof k);
    return k;
}
bool keyBefore(const void* a, const void* b, void*) {
    return keyOf(a) < keyOf(b);
}

std::string benchDir() {
    static const std::string dir = benchMakeTempDir("sort_bench");
    return dir;
}

std::vector<Rec> makeRecords(long n) {
    std::mt19937_64 gen(20240601);
    std::vector<Rec> v(n);
    for (auto& r : v) {
        const uint64_t key = gen() % (uint64_t(n) * 4);  // some equal keys, as in real data
        std::memcpy(r.b, &key, sizeof key);
        for (int i = 8; i < RecSize; i += 8) {
            const uint64_t w = gen();
            std::memcpy(r.b + i, &w, std::min(8, RecSize - i));
        }
    }
    return v;
}

// One input file per record count, written once.
std::string inputFile(long n) {
    static std::map<long, std::string> made;
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    const std::string name = benchDir() + "/in_" + std::to_string(n) + ".dat";
    const auto recs = makeRecords(n);
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr || std::fwrite(recs.data(), RecSize, recs.size(), f) != recs.size() ||
        std::fclose(f) != 0)
        std::abort();
    return made[n] = name;
}

void BM_ExternalSort(benchmark::State& state) {
    const long n = state.range(0);
    const std::string in = inputFile(n);
    const std::string out = benchDir() + "/out.dat";
    for (auto _ : state) {
        xrayc::SortInputFile fin(in, "", RecSize, nullptr);
        xrayc::SortOutputFile fout(out, "", RecSize, nullptr);
        xrayc::SortInputFile tin;
        xrayc::SortOutputFile tout;
        xrayc::sortExtSort({&fin}, fout, benchDir() + "/", BudgetBytes, RecSize, keyBefore, nullptr,
                           &tin, &tout);
        state.PauseTiming();
        std::filesystem::remove(out);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * n * RecSize);
    state.counters["runs"] = double((n * RecSize + BudgetBytes - 1) / BudgetBytes);
}

void BM_InMemoryStableSort(benchmark::State& state) {
    const long n = state.range(0);
    const auto recs = makeRecords(n);
    std::vector<Rec> work;
    for (auto _ : state) {
        state.PauseTiming();
        work = recs;
        state.ResumeTiming();
        std::stable_sort(work.begin(), work.end(),
                         [](const Rec& a, const Rec& b) { return keyOf(a.b) < keyOf(b.b); });
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * n * RecSize);
}

BENCHMARK(BM_ExternalSort)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_InMemoryStableSort)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Without a filter of the caller's, the plain run skips the ten-million case.
    return benchMain(argc, argv, "/1000000/", benchDir());
}
