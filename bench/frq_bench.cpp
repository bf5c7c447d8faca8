// The frame queue over a run of 4096 x 4096 frames in the current native format, read from
// files the system has cached, each frame step a fixed busy wait standing in for the
// integration: frames per second with the read-ahead on (/R, a frame-reading worker) and off.
// With it on the reading of the next frame overlaps the step, so the rate should approach
// 1 / max(read + decode, step); off it is 1 / (read + decode + step). BM_ReadFrame measures
// read + decode alone; the counters give the expected rates and the queue's slot memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "framebg/frq_lib.h"
#include "shell/pgm_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/thr_lib.h"

namespace {

constexpr int kSize = 4096;
constexpr int kFrames = 24;
constexpr int kHalf = 1;

std::string dir() {
    static const std::string d = [] {
        char tmpl[] = "/tmp/frq_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        return std::string(tmpl);
    }();
    return d;
}

std::string frameName(int k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "/b_01_%04d.qfrm", k);
    return dir() + buf;
}

// A detector-like frame: a low background with a few bright pixels, written once.
void makeFrames() {
    static bool made = false;
    if (made) return;
    xrayc::fraLibOpen();
    xrayc::XCFrame<unsigned int> f("bench", kSize, kSize);
    for (int k = 1; k <= kFrames; ++k) {
        for (int i = 0; i < kSize * kSize; ++i)
            f.az(i) =
                static_cast<unsigned int>(20 + (i * 7 + k) % 60 + (i % 9973 == 0 ? 70000 : 0));
        xrayc::XCFile out = xrayc::fraOpen(frameName(k), "", "wb");
        f.write(out, xrayc::VALLOR, false, true, nullptr);
        xrayc::fraClose(out);
    }
    // one computing worker and the frame-reading worker after it
    xrayc::thrCreateGlobalThreadPool(2, false, false);
    xrayc::thrSetReadingThreads(1);
    made = true;
}

void busyWait(double ms) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(ms);
    while (std::chrono::steady_clock::now() < end) {
    }
}

void BM_ReadFrame(benchmark::State& state) {
    makeFrames();
    xrayc::XCFrame<unsigned int> f("read", kSize, kSize);
    int k = 1;
    for (auto _ : state) {
        frqEOF().qResetEOF();
        if (frqReadFrame(frameName(k), "", 0.0, &f, true, true) != 0) state.SkipWithError("read");
        k = k % kFrames + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

// Arguments: read-ahead on or off, step in milliseconds.
void BM_QueueRun(benchmark::State& state) {
    makeFrames();
    const int readAhead = static_cast<int>(state.range(0));
    const double stepMs = static_cast<double>(state.range(1));
    pgmSetIOThreads(readAhead);
    long frames = 0;
    double addMs = 0.0;  // time spent in addFrame: reading, or waiting for the read-ahead
    // the slots are made once, as for a run: not part of the frame rate
    FrameQueue q(kSize, kSize, kHalf, readAhead);
    q.qmaxframes(kFrames);
    for (auto _ : state) {
        state.PauseTiming();
        if (q.startQueue(frameName(1), "", 0.0, false) != 0) state.SkipWithError("start");
        state.ResumeTiming();
        for (int idx = 0;; ++idx) {
            if (idx + kHalf >= kFrames) q.forceEOF();
            const int remaining = std::max(kFrames - idx - kHalf, 0);
            const auto t0 = std::chrono::steady_clock::now();
            const int r = q.addFrame("", "", 0.0, true, false, remaining, false);
            addMs +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            if (r != 0) break;
            busyWait(stepMs);
            q.setProcessed();
            ++frames;
        }
    }
    const int slots = 2 * kHalf + 1 + q.qnBuffers();
    const double slotBytes =
        slots * (4.0 * kSize * kSize + SAMP_MAXSAMPCOMP * 512.0 * sizeof(HKLSetEntry));
    state.SetItemsProcessed(frames);
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["slot_MB"] = slotBytes / (1024.0 * 1024.0);
    state.counters["add_ms_per_frame"] = frames > 0 ? addMs / static_cast<double>(frames) : 0.0;
}

BENCHMARK(BM_ReadFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_QueueRun)
    ->ArgsProduct({{0, 1}, {15, 40}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    xrayc::thrTerminateGlobalThreadPool();
    std::filesystem::remove_all(dir());
    return 0;
}
