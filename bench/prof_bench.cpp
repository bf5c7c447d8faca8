// Building spot profiles section by section: 15 x 15 pixels on 9 frames smeared into a
// 9 x 15 x 15 box, per thread on 1 and N pool threads, beside a plain loop that adds each
// pixel with fixed weights to its 8 voxels. Heap allocations during the timed loops are
// counted through a replaced operator new.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench/bench_util.h"
#include "profiles/prof_lib.h"
#include "xrayc/thr_lib.h"

namespace {

constexpr int kPix = 15, kFrames = 9, kSpotsPerTask = 200;

// One spot: its 9 sections of 15 x 15 pixels at slightly rotated, stretched positions.
struct Spot {
    PutSmearedZPoint pts[kFrames][kPix * kPix];
    float z[kFrames];
};

std::vector<Spot> makeSpots() {
    std::vector<Spot> spots(16);
    for (size_t s = 0; s < spots.size(); ++s) {
        const float ox = 0.37f * s - 2.9f, oy = 0.23f * s - 1.7f, oz = 0.11f * s;
        for (int f = 0; f < kFrames; ++f) {
            spots[s].z[f] = (f - 4) * 0.93f + oz * 0.1f;
            for (int r = 0; r < kPix; ++r)
                for (int c = 0; c < kPix; ++c) {
                    const float dx = c - 7 + ox * 0.1f, dy = r - 7 + oy * 0.1f;
                    const float g =
                        std::exp(-0.05f * (dx * dx + dy * dy) - 0.3f * (f - 4) * (f - 4));
                    spots[s].pts[f][r * kPix + c] = {0.96f * dy + 0.05f * dx,
                                                     0.97f * dx - 0.04f * dy, 1000.0f * g + 3.0f,
                                                     1000.0f * g + 9.0f};
                }
        }
    }
    return spots;
}

const std::vector<Spot>& spots() {
    static const std::vector<Spot> s = makeSpots();
    return s;
}

struct Task {
    Profile prof{0.0f, 4, 7, 7};
    Profile var{0.0f, 4, 7, 7};
    double check = 0;
    bool plain = false;
};

void smearTask(void* arg) {
    auto* t = static_cast<Task*>(arg);
    const std::vector<Spot>& sp = spots();
    for (int k = 0; k < kSpotsPerTask; ++k) {
        const Spot& s = sp[k % sp.size()];
        t->prof = PROF_EMPTY;
        t->var = 0.0f;
        for (int f = 0; f < kFrames; ++f)
            t->prof.putSmearedZSec(false, s.pts[f], kPix * kPix, s.z[f], &t->var);
        t->check += t->prof(0, 0, 0);
    }
}

// The reference: each pixel's value and variance go to the 8 voxels around it with fixed
// weights, no windows, no norms, no exclusion test.
void plainTask(void* arg) {
    auto* t = static_cast<Task*>(arg);
    const std::vector<Spot>& sp = spots();
    const float w[8] = {0.3f, 0.2f, 0.15f, 0.1f, 0.1f, 0.07f, 0.05f, 0.03f};
    const int nz = 9, ny = 15;
    for (int k = 0; k < kSpotsPerTask; ++k) {
        const Spot& s = sp[k % sp.size()];
        t->prof = 0.0f;
        t->var = 0.0f;
        float* d = t->prof.data();
        float* v = t->var.data();
        for (int f = 0; f < kFrames; ++f) {
            const int iz = std::min(7, std::max(0, static_cast<int>(s.z[f] + 4.0f)));
            for (const PutSmearedZPoint& p : s.pts[f]) {
                const int iy = std::min(13, std::max(0, static_cast<int>(p.py + 7.0f)));
                const int ix = std::min(13, std::max(0, static_cast<int>(p.px + 7.0f)));
                int n = 0;
                for (int a = 0; a < 2; ++a)
                    for (int b = 0; b < 2; ++b)
                        for (int c = 0; c < 2; ++c, ++n) {
                            const int i = (iz + c) + nz * ((iy + b) + ny * (ix + a));
                            d[i] += p.pval * w[n];
                            v[i] += p.vval * w[n];
                        }
            }
        }
        t->check += d[0];
    }
}

void run(benchmark::State& state, bool plain) {
    const int threads = static_cast<int>(state.range(0));
    benchEnsurePool(threads);
    std::vector<Task> tasks(threads);
    const xrayc::PTHREADFUNC f = plain ? plainTask : smearTask;
    auto once = [&] { benchRunSliced(threads, f, tasks); };
    once();  // warm-up: per-thread scratch grows here
    const long before = benchAllocs();
    for (auto _ : state) once();
    const long allocs = benchAllocs() - before;
    double check = 0;
    for (const Task& t : tasks) check += t.check;
    benchmark::DoNotOptimize(check);
    state.counters["spots/s/thread"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kSpotsPerTask, benchmark::Counter::kIsRate);
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["threads"] = threads;
}

void BM_PutSmearedZSec(benchmark::State& state) {
    run(state, false);
}
void BM_PlainEightVoxelLoop(benchmark::State& state) {
    run(state, true);
}

}  // namespace

BENCHMARK(BM_PutSmearedZSec)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_PlainEightVoxelLoop)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_MAIN();
