// Diffraction geometry kernels: reflection prediction (geoVToXY) of a million random
// reciprocal-lattice vectors with and without detector tilt, on one thread and sliced over the
// worker pool, and detector positions to Miller indices over every pixel of a 2048 x 2048 frame.
// The "allocs" counter counts heap allocations inside the timed loop (steady state must have none).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "geometry/geo_lib.h"
#include "xrayc/thr_lib.h"

namespace {

// Three doubles are stored per vector, so the flat array holds 3,000,000 values, an index that
// still fits an int.
constexpr int kVectors = 1000000;

// Read in threes: vectors() multiplies h by the first three numbers, k by the next three and l by
// the last three.
const double kOrt[9] = {0.11, 0.01, -0.02, 0.005, 0.085, 0.01, 0.0, -0.012, 0.07};
const double kBeam[2] = {1024, 1024};
const double kNoTilt[6] = {0, 0, 0, 0, 0, 0};
const double kTilt[6] = {1.2, -0.7, 3, 0.3, -0.2, 0.4};
const double kZeros[4] = {0.1, -0.3, 0.2, 0.05};
const double kTrans[3] = {0.4, -0.2, 0.3};

// Reciprocal-lattice vectors of random indices within sin(theta)/lambda 0.6.
const std::vector<double>& vectors() {
    static const std::vector<double> v = [] {
        std::vector<double> out;
        out.reserve(3 * kVectors);
        std::mt19937 gen(11);
        std::uniform_int_distribution<int> idx(-12, 12);
        // The size counts doubles, not vectors. Three are appended per accepted triple, so the
        // loop ends at exactly 3 * kVectors.
        while (static_cast<int>(out.size()) < 3 * kVectors) {
            const int h = idx(gen), k = idx(gen), l = idx(gen);
            double w[3];
            for (int i = 0; i < 3; ++i) w[i] = kOrt[i] * h + kOrt[i + 3] * k + kOrt[i + 6] * l;
            // The length of w is 2 sin(theta)/lambda, so the limit 0.6 becomes 1.2, squared 1.44.
            // Index (10,0,0) gives 1.21 + 0.01 + 0.04 = 1.26 and stays; (12,0,0) gives about 1.81
            // and is drawn again.
            if (w[0] * w[0] + w[1] * w[1] + w[2] * w[2] > 1.44) continue;
            out.insert(out.end(), w, w + 3);
        }
        return out;
    }();
    return v;
}

// One thread's share of the work. v points at the whole shared array, which is only read; begin
// and end are vector numbers, end excluded. sink and hits carry the results back to the caller.
struct PredictSlice {
    const double* v = nullptr;
    int begin = 0, end = 0;
    const double* detpar = nullptr;
    double sink = 0;
    int hits = 0;
};

// Takes a void pointer because the pool hands its task argument over that way. The sums are kept
// in locals and stored once at the end, so that threads do not keep writing to neighbouring slices
// on the same cache line.
void predictSlice(void* p) {
    auto* s = static_cast<PredictSlice*>(p);
    const SangAngles sa{24, 17, -33, 41, false, {0, 0, 0, 0}};
    const SangAngles sz{kZeros[0], kZeros[1], kZeros[2], kZeros[3], false, {0, 0, 0, 0}};
    double acc = 0;
    int hits = 0;
    for (int i = s->begin; i < s->end; ++i) {
        double x, y, r1, r2;
        const int st =
            geoVToXY(s->v + 3 * i, 0.71073, sa, 2000, s->detpar, sz, kTrans, &x, &y, &r1, &r2);
        if (st == 0 && x != -9999) ++hits;
        acc += x + y + r1;
    }
    s->sink = acc;
    s->hits = hits;
}

// Slice k goes to worker k - 1 while the calling thread computes slice 0 itself, then waits. The
// workers hold pointers into the vector, so it needs at least as many elements as threads and must
// not be resized before the wait returns.
void runSliced(int threads, std::vector<PredictSlice>& slices) {
    for (int k = 1; k < threads; ++k) xrayc::thrRunTaskInPool(k - 1, predictSlice, &slices[k]);
    predictSlice(&slices[0]);
    xrayc::thrWaitForTasksInPool(0, threads - 1);
}

// range(0): detector tilt off/on; range(1): threads (the calling one included).
void BM_PredictMillionVectors(benchmark::State& state) {
    const bool tilt = state.range(0) != 0;
    const int threads = static_cast<int>(state.range(1));
    benchEnsurePool(benchThreads());
    // The caller computes too, so 8 threads need a pool of only 7 workers.
    if (threads > xrayc::thrGetGlobalPoolSize() + 1) {
        state.SkipWithError("more threads than the machine has");
        return;
    }
    const std::vector<double>& v = vectors();
    std::vector<PredictSlice> slices(threads);
    for (int k = 0; k < threads; ++k) {
        slices[k].v = v.data();
        // A slice's end uses the same formula as the next one's begin, so there are no gaps or
        // overlaps: 3 threads get 0-333333, 333333-666666 and 666666-1000000. The product is
        // formed in long, before the division.
        slices[k].begin = static_cast<int>(static_cast<long>(kVectors) * k / threads);
        slices[k].end = static_cast<int>(static_cast<long>(kVectors) * (k + 1) / threads);
        slices[k].detpar = tilt ? kTilt : kNoTilt;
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
    state.SetItemsProcessed(state.iterations() * kVectors);
    state.counters["threads"] = threads;
    state.counters["allocs"] = static_cast<double>(allocs);
    // The total is divided by the threads and then by wall time: a million vectors in 50 ms on 4
    // threads is 20 million per second, 5 million per core.
    state.counters["per_core"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kVectors / threads, benchmark::Counter::kIsRate);
}

// The orientation form the integration engine calls, one vector object reused.
void BM_PredictOrientationForm(benchmark::State& state) {
    const Orientation ori(kOrt, 2000, 0.71073, 0.7093, 0.71359, 2, kBeam, kTilt, kZeros, kTrans);
    const std::vector<double>& v = vectors();
    const SangAngles sa{24, 17, -33, 41, false, {0, 0, 0, 0}};
    xrayc::DVector w(3, 0);
    CoordXYGeo xy(0.0f, 0.0f);
    float r1 = 0, r2 = 0;
    // An untimed call first, so that storage set up on first use stays out of the allocation
    // count.
    geoVToXY(w, ori, 0.0f, sa, &xy, &r1, &r2);
    long allocs = 0;
    double sink = 0;
    for (auto _ : state) {
        const long before = benchAllocs();
        for (int i = 0; i < kVectors; ++i) {
            w.az(0) = v[3 * i], w.az(1) = v[3 * i + 1], w.az(2) = v[3 * i + 2];
            geoVToXY(w, ori, 0.0f, sa, &xy, &r1, &r2);
            sink += xy.m_x + r1;
        }
        allocs += benchAllocs() - before;
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * kVectors);
    state.counters["allocs"] = static_cast<double>(allocs);
}

// Every pixel of a 2048 x 2048 frame to V and fractional indices, a row per call as the
// background's resolution masks do it.
void BM_FrameToMillerIndices(benchmark::State& state) {
    constexpr int kSide = 2048;
    const Orientation ori(kOrt, 2000, 0.71073, 0.7093, 0.71359, 2, kBeam, kTilt, kZeros, kTrans);
    const SangAngles sa{24, 17, -33, 41, false, {0, 0, 0, 0}};
    std::vector<CoordXYGeo> row(kSide, CoordXYGeo(0.0f, 0.0f));
    std::vector<float> hkl(3 * kSide);
    geoXYsToHKLs(row.data(), 1, ori, sa, nullptr, hkl.data());
    long allocs = 0;
    double sink = 0;
    for (auto _ : state) {
        const long before = benchAllocs();
        for (int r = 0; r < kSide; ++r) {
            for (int c = 0; c < kSide; ++c) {
                // Pixel numbers become offsets from the frame centre, with y pointing up: column 0
                // gives x = -1024, and row 0 gives y = 1024, falling to -1023 at row 2047.
                row[c].m_x = static_cast<float>(c - 1024);
                row[c].m_y = static_cast<float>(1024 - r);
            }
            geoXYsToHKLs(row.data(), kSide, ori, sa, nullptr, hkl.data());
            // Three floats belong to a pixel, so this takes the first index of pixel r in row r,
            // which keeps the results in use at little cost.
            sink += hkl[3 * (r % kSide)];
        }
        allocs += benchAllocs() - before;
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
    state.counters["allocs"] = static_cast<double>(allocs);
}

// With a single thread available the second registration is skipped, as it would repeat the first.
// With 8 the pairs are {0,1}, {0,8}, {1,1} and {1,8}.
void threadArgs(benchmark::internal::Benchmark* b) {
    const int n = benchThreads();
    for (int tilt = 0; tilt <= 1; ++tilt) {
        b->Args({tilt, 1});
        if (n > 1) b->Args({tilt, n});
    }
}

}  // namespace

// Wall time is used because the calling thread's CPU time would leave out the work done by the
// pool.
BENCHMARK(BM_PredictMillionVectors)
    ->Apply(threadArgs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PredictOrientationForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameToMillerIndices)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
