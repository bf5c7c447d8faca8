// Profile transform of one spot (Xforms::computeProfileTransform) on one thread and sliced
// over the worker pool, beside its floor measured the same way: the six exact mappings'
// geoXYToV calls and twelve rotation builds on the same spots. The "allocs" counter counts
// heap allocations inside the timed loop (steady state must have none).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench/bench_util.h"
#include "engine/ints_lib.h"
#include "geometry/geo_lib.h"
#include "profiles/xformlib.h"
#include "xrayc/thr_lib.h"

namespace {

constexpr int kSpots = 4096;

const double kOrt[9] = {0.11, 0.01, -0.02, 0.005, 0.085, 0.01, 0.0, -0.012, 0.07};
const double kBeam[2] = {1024, 1024};
const double kTilt[6] = {1.2, -0.7, 3, 0.3, -0.2, 0.4};
const double kZeros[4] = {0.1, -0.3, 0.2, 0.05};
const double kTrans[3] = {0.4, -0.2, 0.3};

struct Spot {
    double v[3];
    CoordXYRaw raw;
    double rot1;
};

const Orientation& orientation() {
    static const Orientation ori(kOrt, 2000, 0.71073, 0.7093, 0.71359, 2, kBeam, kTilt, kZeros,
                                 kTrans);
    return ori;
}

const SangAngles kAngles{24, 17, -33, 41, false, {0, 0, 0, 0}};
const SangAngles kZeroAngles{0.1, -0.3, 0.2, 0.05, false, {0, 0, 0, 0}};

// Spots spread over a 2048 x 2048 detector, each diffracting exactly into its position.
const std::vector<Spot>& spots() {
    static const std::vector<Spot> s = [] {
        coordSetLinear(true);
        coordSetFrameSize(2048, 2048);
        coordSetUnwarpedBeamCenter(1024.0f, 1024.0f);
        const Orientation& ori = orientation();
        std::vector<Spot> out(kSpots);
        for (int i = 0; i < kSpots; ++i) {
            Spot& p = out[i];
            p.raw = CoordXYRaw(64.0f + static_cast<float>((i * 37) % 1920),
                               64.0f + static_cast<float>((i * 61) % 1920));
            p.rot1 = -20.0 + 0.01 * i;
            SangAngles at = kAngles;
            at.m_omega = p.rot1;
            const CoordXYGeo g(p.raw);
            geoXYToV(g.m_x, g.m_y, ori.wave(), at, ori.dpix(), ori.cdetpar(), kZeroAngles,
                     ori.cxtltrans(), p.v);
        }
        return out;
    }();
    return s;
}

struct Slice {
    int begin = 0, end = 0;
    bool floor = false;
    double sink = 0;
};

void transformSlice(Slice* s) {
    const Orientation& ori = orientation();
    const std::vector<Spot>& sp = spots();
    static const XformSpotParam xspot;
    static thread_local Xforms x;
    static thread_local xrayc::DVector V(3, 0);
    static thread_local xrayc::FVector dl(3, 0, 0.4f, -0.2f, 0.05f);
    double acc = 0;
    for (int i = s->begin; i < s->end; ++i) {
        const Spot& p = sp[i];
        V.az(0) = p.v[0], V.az(1) = p.v[1], V.az(2) = p.v[2];
        x.computeProfileTransform(V, p.raw, p.rot1, kAngles, 0.5, xspot, dl, ori, false);
        acc += x.m_doublet.m_pToX.az(0, 0) + x.m_pathlength;
    }
    s->sink = acc;
}

// What the six exact mappings cannot avoid: per mapping one geoXYToV and two rotation builds.
void floorSlice(Slice* s) {
    const Orientation& ori = orientation();
    const std::vector<Spot>& sp = spots();
    static thread_local xrayc::DMatrix R(3, 3, 0, 0);
    const double offs[6][3] = {{2, 0, 0},  {-2, 0, 0},  {0, 2, 0},
                               {0, -2, 0}, {0, 0, 0.5}, {0, 0, -0.5}};
    double acc = 0;
    for (int i = s->begin; i < s->end; ++i) {
        const Spot& p = sp[i];
        for (const auto& o : offs) {
            // the same settings in the same order as the mapping: the spot's centre, then the
            // offset along the scan (zero-corrected), with geoXYToV between them
            SangAngles at = kAngles;
            at.m_omega = p.rot1 - kZeros[1];
            sangUBuild(at, &R, false);
            acc += R.az(0, 1);
            const CoordXYGeo g(CoordXYRaw(static_cast<float>(p.raw.m_x + o[0]),
                                          static_cast<float>(p.raw.m_y + o[1])));
            double v[3];
            at.m_omega = p.rot1 + o[2];
            geoXYToV(g.m_x, g.m_y, ori.wave(), at, ori.dpix(), ori.cdetpar(), kZeroAngles,
                     ori.cxtltrans(), v);
            at.m_omega = p.rot1 + o[2] - kZeros[1];
            sangUBuild(at, &R, false);
            acc += v[0] + R.az(1, 0);
        }
    }
    s->sink = acc;
}

void runSlice(void* p) {
    auto* s = static_cast<Slice*>(p);
    if (s->floor)
        floorSlice(s);
    else
        transformSlice(s);
}

void runSliced(int threads, std::vector<Slice>& slices) {
    benchRunSliced(threads, runSlice, slices);
}

// range(0): 0 the transform, 1 its floor; range(1): threads (the calling one included).
void BM_ProfileTransformPerSpot(benchmark::State& state) {
    const bool floor = state.range(0) != 0;
    const int threads = static_cast<int>(state.range(1));
    benchEnsurePool(benchThreads());
    if (threads > xrayc::thrGetGlobalPoolSize() + 1) {
        state.SkipWithError("more threads than the machine has");
        return;
    }
    xformSetBoxFactorSource(intsGetBoxFactor);
    intsSetBoxFactor(0.5, 1.2);
    spots();
    std::vector<Slice> slices(threads);
    for (int k = 0; k < threads; ++k) {
        slices[k].begin = kSpots * k / threads;
        slices[k].end = kSpots * (k + 1) / threads;
        slices[k].floor = floor;
    }
    runSliced(threads, slices);  // first calls make every thread's scratch
    long allocs = 0;
    double sink = 0;
    for (auto _ : state) {
        const long before = benchAllocs();
        runSliced(threads, slices);
        allocs += benchAllocs() - before;
        for (const auto& s : slices) sink += s.sink;
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * kSpots);
    state.SetLabel(floor ? "floor: 6 geoXYToV + 12 rotations" : "computeProfileTransform");
    state.counters["threads"] = threads;
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["s_per_spot_thread"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kSpots / threads,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void threadArgs(benchmark::internal::Benchmark* b) {
    const int n = benchThreads();
    for (int floor = 0; floor <= 1; ++floor) {
        b->Args({floor, 1});
        if (n > 1) b->Args({floor, n});
    }
}

}  // namespace

BENCHMARK(BM_ProfileTransformPerSpot)
    ->Apply(threadArgs)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
