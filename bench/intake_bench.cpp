// Frame intake of the engine. The active-mask merge of a 4096 x 4096 frame at 1..8 computing
// threads beside a memcpy of the same frame (the merge is one pass over two frames, so a
// memcpy's time is its floor on one thread). And one intake step (the queue's frame added,
// its header values and normalisation taken in) beside the queue's bare addFrame, over a
// synthetic run whose files the system has cached.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/int_lib.h"
#include "engine/ints_lib.h"
#include "framebg/frq_lib.h"
#include "shell/pgm_lib.h"
#include "tools/zenta_gen.h"
#include "xrayc/thr_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;

constexpr int kMergeSize = 4096;

void useThreads(int n) {
    if (xrayc::thrGetComputingThreads() == n) return;
    xrayc::thrTerminateGlobalThreadPool();
    xrayc::thrSetReadingThreads(0);
    if (n > 1) xrayc::thrCreateGlobalThreadPool(n - 1, false, false);
}

struct MergeFrames {
    Frame frame{"F", kMergeSize, kMergeSize};
    Frame bg{"BG", kMergeSize, kMergeSize};
    Frame copy{"C", kMergeSize, kMergeSize};
    MergeFrames() {
        copy.set(0);  // touched once, so that no copy pays for first-touch page faults
        // a ring of inactive pixels round the edge, a beam stop and a few dead pixels
        const int n = kMergeSize;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const int i = y * n + x;
                const bool dead = x < 8 || y < 8 || x >= n - 8 || y >= n - 8 ||
                                  (std::abs(x - n / 2) < 40 && y > n / 2) || i % 10007 == 0;
                bg.data()[i] = dead ? 0x80000000u : 5120u + (i % 97);
                frame.data()[i] = 20u + (i % 31);
            }
    }
};

MergeFrames& mergeFrames() {
    static MergeFrames m;
    return m;
}

void BM_MaskMerge(benchmark::State& state) {
    MergeFrames& m = mergeFrames();
    useThreads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        intMergeActiveMaskAll(&m.frame, &m.bg);
        benchmark::DoNotOptimize(m.frame.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 4LL * kMergeSize * kMergeSize);
}

void BM_FrameMemcpy(benchmark::State& state) {
    MergeFrames& m = mergeFrames();
    const size_t bytes = 4ULL * kMergeSize * kMergeSize;
    for (auto _ : state) {
        std::memcpy(m.copy.data(), m.frame.data(), bytes);
        benchmark::DoNotOptimize(m.copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(bytes));
}

// ---- intake ----

constexpr int kRunFrames = 16;

std::string runDir() {
    static const std::string d = [] {
        char tmpl[] = "/tmp/intake_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        return std::string(tmpl);
    }();
    return d;
}

const GenOptions& runOptions() {
    static const GenOptions o = [] {
        GenOptions g;
        g.dir = runDir();
        g.name = "ib";
        g.size = 2048;
        g.frames = kRunFrames;
        g.noise = false;
        genRun(g);
        return g;
    }();
    return o;
}

// One pass over the run per iteration; arg 0 the bare queue, 1 the engine's intake.
void BM_IntakeStep(benchmark::State& state) {
    const GenOptions& o = runOptions();
    const bool intake = state.range(0) == 1;
    useThreads(1);
    pgmSetIOThreads(0);
    intConstruct(o.size, o.size, 1, kRunFrames, 3, 3, 3, 1, 0.02f, false);
    FrameQueue* q = intQueue();
    IntInOpt in;
    in.nFrames = kRunFrames;
    const std::string first = genFrameName(o, 0);
    long frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int s = intake ? intStartQueue(first, "", 0.0, 0.5f, 1.0f, in)
                             : q->startQueue(first, "", 0.0, false);
        if (s != 0) state.SkipWithError("start");
        q->setProcessed();
        state.ResumeTiming();
        for (int k = 1;; ++k) {
            float time = 0, width = 0;
            SangAngles sangs{};
            int nrows = 0, ncols = 0, mon = 0;
            const int remaining = kRunFrames - k;
            if (remaining <= 0) q->forceEOF();
            const int r = intake ? intAddFrame("", "", in, 0.5f, 1.0f, remaining, q, &time, &sangs,
                                               &width, &nrows, &ncols, &mon)
                                 : q->addFrame("", "", 0.0, true, false, remaining, false);
            if (r != 0) break;
            q->setProcessed();
            ++frames;
        }
    }
    intTerm();
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaskMerge)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_IntakeStep)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    xrayc::thrTerminateGlobalThreadPool();
    std::filesystem::remove_all(runDir());
    return 0;
}
