// The strong-spot file and the reflection queues.
// - One million 88-byte records written and read back through MaFile, in bytes per second,
//   beside fwrite and fread of the same bytes record by record on the same disk.
// - Rolling zentaLSPutRefl into a full queue, per record, beside push_back and pop_front of
//   the same records on a plain std::deque.
// - Thinning eight queues of 100000 records each to 4096, beside copying the same set.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "refine/mafile.h"
#include "refine/zentals.h"

namespace {

constexpr int kRecords = 1000000;
// The stdio loops move this many bytes to and from a MaRecord directly, so it must not exceed the
// size of that type; otherwise fread would write past the record.
constexpr int kRecSize = 88;

// The directory is made on the first call and reused by later ones. The template is a local array
// because mkdtemp replaces its X characters in place.
std::string benchFile(const char* name) {
    static std::string dir = [] {
        char tmpl[] = "/tmp/ma_bench_XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        return std::string(tmpl);
    }();
    return dir + "/" + name;
}

// Varies a few fields in cycles: components run 1 to 8, the first index -20 to 20 and x 0 to 1023.
// Record 41, for example, has component 2 and index -20.
MaRecord record(int i) {
    MaRecord r;
    r.m_iComponent = 1 + i % 8;
    r.m_hkl[0] = static_cast<float>(i % 41 - 20);
    r.m_x = static_cast<float>(i % 1024);
    r.m_wx = r.m_wy = r.m_wz = 1.0f;
    return r;
}

// The records are prepared before the timed loop. One iteration writes them all, closes the file,
// reopens it and reads until getRefl returns nonzero, which is 2 x 88 = 176 million bytes.
void BM_MaFileWriteRead(benchmark::State& state) {
    const std::string name = benchFile("ma._ma");
    std::vector<MaRecord> recs;
    for (int i = 0; i < kRecords; ++i) recs.push_back(record(i));
    for (auto _ : state) {
        MaFile f;
        f.create(name, "", 0.0);
        for (auto& r : recs)
            if (f.putRefl(r, 1.0f, 1.0f) != 0) state.SkipWithError("write failed");
        if (f.close() != 0) state.SkipWithError("close failed");
        f.reopen(name, "", 0.0);
        MaRecord r;
        long n = 0;
        while (f.getRefl(&r) == 0) ++n;
        benchmark::DoNotOptimize(n);
    }
    // the reopen reads the file twice (count, then the loop): bytes as the caller sees them
    state.SetBytesProcessed(state.iterations() * 2LL * kRecords * kRecSize);
}
BENCHMARK(BM_MaFileWriteRead)->Unit(benchmark::kMillisecond);

// The yardstick for MaFile: the same records, sizes and byte count, with the file closed between
// writing and reading as there.
void BM_StdioWriteRead(benchmark::State& state) {
    const std::string name = benchFile("plain._ma");
    std::vector<MaRecord> recs;
    for (int i = 0; i < kRecords; ++i) recs.push_back(record(i));
    for (auto _ : state) {
        std::FILE* f = std::fopen(name.c_str(), "wb+");
        for (const auto& r : recs)
            if (std::fwrite(&r, kRecSize, 1, f) != 1) state.SkipWithError("write failed");
        std::fclose(f);
        f = std::fopen(name.c_str(), "rb");
        MaRecord r;
        // fread returns 1 for a whole record only, so the end of the file or a partial record
        // stops the loop.
        long n = 0;
        while (std::fread(&r, kRecSize, 1, f) == 1) ++n;
        std::fclose(f);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * 2LL * kRecords * kRecSize);
}
BENCHMARK(BM_StdioWriteRead)->Unit(benchmark::kMillisecond);

ZentaLSRefl refl(int i) {
    ZentaLSRefl r;
    r.m_indices(0) = static_cast<float>(i);
    r.m_x = static_cast<float>(i);
    r.m_int_indices(0) = i;
    return r;
}

// The queue is filled to its limit of 4096 first, so each timed put meets a full queue. The
// closing call removes that limit for later benchmarks.
void BM_QueueRollingPut(benchmark::State& state) {
    zentaLSQueueInit(4096);
    const ZentaLSRefl r = refl(1);
    for (int i = 0; i < 4096; ++i) zentaLSPutRefl(0, r);
    for (auto _ : state) benchmark::DoNotOptimize(zentaLSPutRefl(0, r));
    state.SetItemsProcessed(state.iterations());
    zentaLSQueueInit(0);
}
BENCHMARK(BM_QueueRollingPut);

void BM_DequePushPop(benchmark::State& state) {
    std::deque<ZentaLSRefl> q;
    const ZentaLSRefl r = refl(1);
    for (int i = 0; i < 4096; ++i) q.push_back(r);
    for (auto _ : state) {
        // Push and pop together keep the depth at 4096, and q.back() is valid because the deque is
        // never empty.
        q.push_back(r);
        q.pop_front();
        benchmark::DoNotOptimize(q.back().m_x);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DequePushPop);

constexpr int kPerQueue = 100000;  // 8 x 10^5 records in all

// Leaves the live queues full and one saved copy of them on the stack, the starting state of both
// benchmarks below.
void fillSaved() {
    zentaLSQueueInit(0);
    zentaLSQueueStack().clear();
    for (int c = 0; c < ZENTALS_NQUEUES; ++c)
        for (int i = 0; i < kPerQueue; ++i) zentaLSPutRefl(c, refl(i));
    zentaLSSaveQueue(zentaLSQueues());
}

void BM_Thinning(benchmark::State& state) {
    fillSaved();
    xrayc::IVector nret(8, 0);
    for (auto _ : state) {
        zentaLSCloneSavedQueueDecimated(4096, 100, 100, &nret);
        state.PauseTiming();
        // Cuts the stack back to the one saved set, so results do not pile up over the iterations.
        // The timer is paused to keep the freeing out of the figure.
        zentaLSQueueStack().resize(ZENTALS_NQUEUES);
        state.ResumeTiming();
    }
    // Counts the 800000 records gone through, not the 4096 per queue asked for, so the rate can be
    // set directly against BM_CopySet.
    state.SetItemsProcessed(state.iterations() * ZENTALS_NQUEUES * kPerQueue);
    zentaLSQueueStack().clear();
    zentaLSQueueInit(0);
}
BENCHMARK(BM_Thinning)->Unit(benchmark::kMillisecond);

// Saves the live queues once more in each iteration: a plain copy of the same 800000 records that
// BM_Thinning starts from.
void BM_CopySet(benchmark::State& state) {
    fillSaved();
    for (auto _ : state) {
        zentaLSSaveQueue(zentaLSQueues());
        state.PauseTiming();
        zentaLSQueueStack().resize(ZENTALS_NQUEUES);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ZENTALS_NQUEUES * kPerQueue);
    zentaLSQueueStack().clear();
    zentaLSQueueInit(0);
}
BENCHMARK(BM_CopySet)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The file name "x" is arbitrary, as only its parent directory is wanted. If no benchmark has
    // asked for the directory, this call makes it just before it is removed.
    std::filesystem::remove_all(std::filesystem::path(benchFile("x")).parent_path());
    return 0;
}
