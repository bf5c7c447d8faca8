// The running background's frame step on 2048^2 and 4096^2 frames (smooth background of
// 200..2000 counts, 5 % spot pixels): the whole bgfUpdate, its global offset and its update
// alone, beside memcpy moving as many bytes as each phase must stream, at 1..N computing
// threads. The rough offset is the whole step less the other two. Also the local offset of
// one spot on one frame.
//
// Bytes per pixel a phase must stream: rough offset reads frame and background (every 7th
// 4-byte pixel touches every cache line): 8; global offset reads the even rows of both: 4;
// update reads both and writes the background: 12. memcpy of k bytes per pixel streams 2k.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "framebg/bgf_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;

void usePool(int threads) {
    if (xrayc::thrGetComputingThreads() == threads) return;
    xrayc::thrTerminateGlobalThreadPool();
    xrayc::thrSetReadingThreads(0);
    if (threads > 1) xrayc::thrCreateGlobalThreadPool(threads - 1, false, false);
}

struct Scene {
    int side = 0;
    std::vector<uint32_t> bg;
    std::unique_ptr<Frame> frame;
    double shareBeyondTable = 0;  // pixels whose level needs frmVariance
};

// One scene per size, made once.
Scene& scene(int side) {
    static Scene scenes[2];
    Scene& s = scenes[side == 2048 ? 0 : 1];
    if (s.side == side) return s;
    s.side = side;
    xrayc::frmSetEsdParams(xrayc::FRM_MULTIWIRE, 1.0f, 1.0f, 1.0f, 0, 1000000);
    xrayc::FrmQVarClass::frmQVarInit(1);
    const size_t n = static_cast<size_t>(side) * side;
    s.bg.resize(n);
    s.frame = std::make_unique<Frame>("bench", side, side);
    std::mt19937 gen(7);
    std::poisson_distribution<int> noise(0);
    std::uniform_real_distribution<double> u(0, 1);
    size_t beyond = 0;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double dx = (x - side / 2) / double(side), dy = (y - side / 2) / double(side);
            const double level = 200 + 1800 * (1 - 2 * (dx * dx + dy * dy));
            const size_t j = static_cast<size_t>(y) * side + x;
            s.bg[j] = static_cast<uint32_t>(level * 256);
            const double sd = std::sqrt(level);
            double v = level + 20 + sd * (u(gen) + u(gen) + u(gen) - 1.5) * 2;
            if (u(gen) < 0.05) v += 5000 * u(gen) + 300;
            s.frame->data()[j] = static_cast<uint32_t>(v);
            if (((s.bg[j] + 128) >> 8) > 32767) ++beyond;
        }
    }
    s.shareBeyondTable = double(beyond) / n;
    return s;
}

void setBackground(Scene& s) {
    auto bg = std::make_unique<Frame>("BG", s.side, s.side);
    std::memcpy(bg->data(), s.bg.data(), s.bg.size() * 4);
    bgfFrame()->setFrame(std::move(bg));
    bgfFrame()->setLog2Length(4);
}

void report(benchmark::State& state, int side, int threads, double bytesPerPixel) {
    const double px = double(side) * side;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * px * bytesPerPixel));
    state.counters["threads"] = threads;
}

// range(0): frame side; range(1): computing threads.
void BM_Update(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    usePool(threads);
    Scene& s = scene(side);
    setBackground(s);
    FrqOffset o;
    int nupd = 0;
    bgfUpdate(false, s.frame.get(), 2.0f, 1.0f, 1.0f, &nupd, &o);
    for (auto _ : state) {
        bgfUpdate(false, s.frame.get(), 2.0f, 1.0f, 1.0f, &nupd, &o);
        benchmark::DoNotOptimize(nupd);
    }
    report(state, side, threads, 24);
    state.counters["updated"] = double(nupd) / (double(side) * side);
    state.counters["beyond_table"] = s.shareBeyondTable;
}

void BM_GlobalOffset(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    usePool(threads);
    Scene& s = scene(side);
    setBackground(s);
    double off = 0;
    for (auto _ : state) {
        off = bgfComputeGlobalOffset(s.frame.get(), 1.0f, -5120);
        benchmark::DoNotOptimize(off);
    }
    report(state, side, threads, 4);
}

void BM_UpdateRows(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    usePool(threads);
    Scene& s = scene(side);
    setBackground(s);
    int nupd = 0;
    for (auto _ : state) {
        bgfUpdateAllRows(s.frame.get(), 256, 0xFFFFFF, -5120, &nupd);
        benchmark::DoNotOptimize(nupd);
    }
    report(state, side, threads, 12);
}

struct CopySlice {
    const char* src;
    char* dst;
    size_t n;
};
void copySlice(void* p) {
    auto* c = static_cast<CopySlice*>(p);
    std::memcpy(c->dst, c->src, c->n);
}

// memcpy of range(2) bytes per pixel, sliced like the background over range(1) threads.
void BM_Memcpy(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    const size_t bytes = static_cast<size_t>(side) * side * state.range(2);
    usePool(threads);
    std::vector<char> src(bytes, 1), dst(bytes, 0);
    std::vector<CopySlice> slices(threads);
    const size_t per = (bytes + threads - 1) / threads;
    for (int k = 0; k < threads; ++k) {
        const size_t b = std::min(bytes, k * per), e = std::min(bytes, (k + 1) * per);
        slices[k] = {src.data() + b, dst.data() + b, e - b};
    }
    for (auto _ : state) {
        for (int k = 1; k < threads; ++k) xrayc::thrRunTaskInPool(k - 1, copySlice, &slices[k]);
        copySlice(&slices[0]);
        xrayc::thrWaitForTasksInPool(0, threads - 1);
        benchmark::ClobberMemory();
    }
    report(state, side, threads, 2.0 * state.range(2));
}

// One pass-2 step of the initial-background build on the frame: it reads the frame (4 B/px) and
// the minima (4), and reads and writes the 64-bit sums (16) and the counts (4): 28 B/px.
void BM_PassTwoStep(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    usePool(threads);
    Scene& s = scene(side);
    const size_t n = static_cast<size_t>(side) * side;
    xrayc::MemUnsetVector<uint32_t> mn(s.bg.begin(), s.bg.end());
    xrayc::MemUnsetVector<int64_t> sum(n, 0);
    xrayc::MemUnsetVector<uint16_t> num(n, 0);
    int64_t a = 0, c = 0;
    for (auto _ : state) {
        bgfIBgPass(2, s.frame.get(), 256, 0xFFFFFF, 25.0f * 1000 * 256, &a, &c, &mn, &sum, &num);
        state.PauseTiming();
        std::fill(num.begin(), num.end(), 0);  // keeps the 16-bit counts from wrapping
        state.ResumeTiming();
    }
    report(state, side, threads, 28);
}

// One spot (a 9 x 9 box) on one frame, at random places: the time is per spot-frame.
void BM_IndividualOffset(benchmark::State& state) {
    usePool(1);
    Scene& s = scene(2048);
    setBackground(s);
    std::mt19937 gen(3);
    std::uniform_int_distribution<int> at(20, 2020);
    std::vector<int> xs(4096), ys(4096);
    for (size_t k = 0; k < xs.size(); ++k) xs[k] = at(gen), ys[k] = at(gen);
    size_t k = 0;
    float off = 0;
    int found = 0;
    for (auto _ : state) {
        const int x = xs[k], y = ys[k];
        k = (k + 1) & 4095;
        found += bgfComputeIndividualOffset(s.frame.get(), 1.0f, -5120, x, y, x - 4, y - 4, x + 4,
                                            y + 4, &off);
        benchmark::DoNotOptimize(off);
    }
    state.counters["found"] = double(found) / state.iterations();
}

void threadArgs(benchmark::internal::Benchmark* b) {
    const int n = xrayc::thrGetNumLogicalProcessors();
    for (int side : {2048, 4096})
        for (int t = 1; t <= n; t *= 2) {
            b->Args({side, t});
            if (t * 2 > n && t != n) b->Args({side, n});
        }
}

void copyArgs(benchmark::internal::Benchmark* b) {
    const int n = xrayc::thrGetNumLogicalProcessors();
    for (int side : {2048, 4096})
        for (int bpp : {2, 4, 6, 12, 14})
            for (int t = 1; t <= n; t *= 2) {
                b->Args({side, t, bpp});
                if (t * 2 > n && t != n) b->Args({side, n, bpp});
            }
}

}  // namespace

BENCHMARK(BM_Update)->Apply(threadArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlobalOffset)->Apply(threadArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateRows)->Apply(threadArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Apply(copyArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PassTwoStep)->Apply(threadArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndividualOffset)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
