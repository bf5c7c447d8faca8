// The nearest-index search of modulated samples (1 and 3 satellite indices, largest satellite
// index 2), in calls per second, beside a naive double-precision search over the same
// combinations. The allocations counter counts heap allocations per call while timing.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "crystal/hkl_lib.h"
#include "crystal/samp_lib.h"
#include "crystal/symm_lib.h"

namespace {}  // namespace

namespace {

typedef std::array<double, 3> Q;

// Row j is the vector of satellite index j. A run with nsat satellites uses the first nsat rows,
// so nsat may not exceed 3.
const std::vector<Q> kQ = {{0.31, 0, 0.05}, {0, 0.27, 0.11}, {0.13, 0.17, 0.41}};
constexpr int kMaxSat = 2;

// Builds the model for nsat (0 to 3) on first use and returns the same static object afterwards,
// so its address stays valid when passed to hklSetSampCompound.
SampCompound& model(int nsat) {
    static SampCompound models[4];
    static bool built[4] = {};
    SampCompound& s = models[nsat];
    if (built[nsat]) return s;
    // The symmetry tables are set up once, even when a second model is built.
    if (symmPg().empty()) symmInit();
    const int map[1] = {1}, latt[1] = {0}, pg[1] = {1}, cs[1] = {0}, mask[1] = {0};
    const int msat[1] = {kMaxSat};
    s.initSampleMap(1, map, latt, pg, cs, mask, nullptr, msat);
    const double ort[9] = {0.1, 0, 0, 0.02, 0.2, 0, 0, 0.03, 0.25};
    const double beam[2] = {256, 256}, det[6] = {}, zeros[4] = {}, tr[3] = {};
    s.setOrientations(1, 800, 0.71073, 0.7093, 0.71359, 0.5, beam, ort, det, zeros, tr);
    for (int j = 0; j < nsat; ++j) {
        xrayc::XCVector<double> q(3, 0);
        for (int a = 0; a < 3; ++a) q.az(a) = kQ[static_cast<size_t>(j)][static_cast<size_t>(a)];
        s.s_addQ(0, q);
    }
    built[nsat] = true;
    return s;
}

// The fixed seed gives both searches the same 4096 points, so that their rates can be compared.
std::vector<std::array<double, 3>> positions() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-30, 30);
    std::vector<std::array<double, 3>> v(4096);
    for (auto& p : v) p = {u(rng), u(rng), u(rng)};
    return v;
}

// The model has to be made current before nInt is called. The allocation count starts after the
// positions are made, so their vector is not included.
void BM_NInt(benchmark::State& state) {
    const int nsat = static_cast<int>(state.range(0));
    HKLs::hklSetSampCompound(&model(nsat));
    const auto pos = positions();
    HKLs x;
    const long before = benchAllocs();
    for (auto _ : state) {
        for (const auto& p : pos) {
            x.nInt(0, p[0], p[1], p[2]);
            benchmark::DoNotOptimize(x.m_indices);
        }
    }
    // One iteration searches the whole list, so calls are iterations times 4096, and the
    // allocation counter is an average per call.
    const long calls = state.iterations() * static_cast<long>(pos.size());
    state.counters["allocations"] = benchmark::Counter(static_cast<double>(benchAllocs() - before) /
                                                       static_cast<double>(calls));
    state.SetItemsProcessed(calls);
}

// Every combination in double precision: rounded indices and the summed distance.
void BM_NaiveDoubleSearch(benchmark::State& state) {
    const int nsat = static_cast<int>(state.range(0));
    const auto pos = positions();
    // An absent satellite gets limit 0 and its loop runs once. One satellite gives 5 combinations,
    // three give 5 * 5 * 5 = 125.
    const int lim[3] = {nsat > 0 ? kMaxSat : 0, nsat > 1 ? kMaxSat : 0, nsat > 2 ? kMaxSat : 0};
    for (auto _ : state) {
        for (const auto& f : pos) {
            double best = 1e30;
            int out[6] = {};
            for (int m = -lim[0]; m <= lim[0]; ++m)
                for (int n = -lim[1]; n <= lim[1]; ++n)
                    for (int p = -lim[2]; p <= lim[2]; ++p) {
                        // Subtracting the satellite offset should leave a near-integer main index.
                        // For (5.31, 2, 1.05) with one satellite, m = 0 leaves a distance of 0.31
                        // + 0 + 0.05 = 0.36, while m = 1 leaves (5, 2, 1) and a distance of about
                        // 0.
                        const int s[3] = {m, n, p};
                        double d = 0;
                        int idx[3];
                        for (int a = 0; a < 3; ++a) {
                            double t = f[static_cast<size_t>(a)];
                            for (int j = 0; j < nsat; ++j)
                                t -= s[j] * kQ[static_cast<size_t>(j)][static_cast<size_t>(a)];
                            idx[a] = static_cast<int>(std::round(t));
                            d += std::fabs(t - idx[a]);
                        }
                        // Strictly less, so on a tie the combination met first wins, that is the
                        // one with the lower m, then n, then p.
                        if (d < best) {
                            best = d;
                            out[0] = idx[0];
                            out[1] = idx[1];
                            out[2] = idx[2];
                            out[3] = m;
                            out[4] = n;
                            out[5] = p;
                        }
                    }
            benchmark::DoNotOptimize(out);
        }
    }
    // Counted per position, as in BM_NInt, so the two item rates compare directly.
    state.SetItemsProcessed(state.iterations() * static_cast<long>(pos.size()));
}

BENCHMARK(BM_NInt)->Arg(1)->Arg(3);
BENCHMARK(BM_NaiveDoubleSearch)->Arg(1)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
