// The worker pool's hand-off: the round trip of an empty sliced task, and the speed-up of a
// memory-light compute loop cut into slices over 1..N threads (the main thread included).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "bench/bench_util.h"
#include "xrayc/thr_lib.h"

namespace {

struct Slice {
    long begin = 0, end = 0;
    double sum = 0;
};

void emptyTask(void*) {}

void computeTask(void* p) {
    auto* s = static_cast<Slice*>(p);
    double acc = 0;
    for (long i = s->begin; i < s->end; ++i) {
        const double x = static_cast<double>(i) * 1e-6;
        acc += std::sqrt(x + 1.0) * std::cos(x);
    }
    s->sum = acc;
}

void runSliced(int threads, xrayc::PTHREADFUNC f, std::vector<Slice>& slices) {
    for (int k = 1; k < threads; ++k) xrayc::thrRunTaskInPool(k - 1, f, &slices[k]);
    f(&slices[0]);
    xrayc::thrWaitForTasksInPool(0, threads - 1);
}

void BM_EmptySlicedTaskRoundTrip(benchmark::State& state) {
    benchEnsurePool(benchThreads());
    const int threads = static_cast<int>(state.range(0));
    if (threads > xrayc::thrGetGlobalPoolSize() + 1) {
        state.SkipWithError("more threads than the machine has");
        return;
    }
    std::vector<Slice> slices(threads);
    for (auto _ : state) runSliced(threads, emptyTask, slices);
    state.counters["threads"] = threads;
}

void BM_ComputeLoopSpeedUp(benchmark::State& state) {
    benchEnsurePool(benchThreads());
    const int threads = static_cast<int>(state.range(0));
    if (threads > xrayc::thrGetGlobalPoolSize() + 1) {
        state.SkipWithError("more threads than the machine has");
        return;
    }
    constexpr long kWork = 1L << 22;
    std::vector<Slice> slices(threads);
    for (int k = 0; k < threads; ++k) {
        slices[k].begin = kWork * k / threads;
        slices[k].end = kWork * (k + 1) / threads;
    }
    double total = 0;
    for (auto _ : state) {
        runSliced(threads, computeTask, slices);
        for (const auto& s : slices) total += s.sum;
    }
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(state.iterations() * kWork);
    state.counters["threads"] = threads;
}

// The round trip of an empty sliced task after the calling thread has worked alone for
// range(1) microseconds, as between the sliced parts of a frame step: the workers have then
// spun for that long, and may have begun to yield or block. Only the round trip is timed.
void BM_SlicedTaskAfterSerialWork(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    benchEnsurePool(threads);
    if (threads > xrayc::thrGetComputingThreads()) {
        state.SkipWithError("more threads than the machine has");
        return;
    }
    const auto gap = std::chrono::microseconds(state.range(1));
    std::vector<Slice> slices(threads);
    for (auto _ : state) {
        const auto until = std::chrono::steady_clock::now() + gap;
        while (std::chrono::steady_clock::now() < until) {
        }
        const auto t0 = std::chrono::steady_clock::now();
        runSliced(threads, emptyTask, slices);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["threads"] = threads;
}

void threadArgs(benchmark::internal::Benchmark* b) {
    for (int t = 1; t <= benchThreads(); ++t) b->Arg(t);
}

BENCHMARK(BM_EmptySlicedTaskRoundTrip)
    ->Apply(threadArgs)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SlicedTaskAfterSerialWork)
    ->ArgsProduct({{2, 4}, {0, 100, 500, 1000, 2000}})
    ->Iterations(400)  // timed by hand, the gaps left out: a fixed count bounds the run
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComputeLoopSpeedUp)->Apply(threadArgs)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
