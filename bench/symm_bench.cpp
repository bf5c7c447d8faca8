// Symmetry equivalents of m-3m (48 operators) with the packing-range check, in calls per
// second, beside a naive loop that applies the 48 integer matrices and packs each image.
// Both run over the same reflections of a sphere up to index 40.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "crystal/symm_lib.h"

namespace {

std::vector<std::array<int, 3>> sphere() {
    std::vector<std::array<int, 3>> v;
    for (int h = -40; h <= 40; ++h)
        for (int k = -40; k <= 40; ++k)
            for (int l = -40; l <= 40; ++l)
                if (h * h + k * k + l * l <= 1600 && (h + k + l) % 7 == 0) v.push_back({h, k, l});
    return v;
}

const SymmPointGroup& m3m() {
    static const bool init = [] {
        symmInit();
        return true;
    }();
    (void)init;
    return symmGetByName("m-3m");
}

void BM_ComputeEquivs(benchmark::State& state) {
    const SymmPointGroup& pg = m3m();
    const auto refl = sphere();
    SymmEquivalents e;
    long bad = 0;
    for (auto _ : state) {
        for (const auto& r : refl) {
            if (!pg.computeEquivs(r[0], r[1], r[2], &e)) ++bad;
            benchmark::DoNotOptimize(e.m_uniq);
        }
    }
    if (bad != 0) state.SkipWithError("an index left the packing range");
    state.SetItemsProcessed(state.iterations() * static_cast<long>(refl.size()));
}

// Every image by its matrix, packed, the largest kept; the stabiliser counted.
void BM_NaiveMatrices(benchmark::State& state) {
    const SymmPointGroup& pg = m3m();
    const auto refl = sphere();
    const int n = pg.m_neq;
    std::vector<int> ops(static_cast<size_t>(9 * n));
    for (int j = 0; j < n; ++j)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                ops[static_cast<size_t>(9 * j + 3 * r + c)] = pg.m_ops.az(c, r, j);
    std::vector<int> keys(static_cast<size_t>(n));
    for (auto _ : state) {
        for (const auto& x : refl) {
            int uniq = -1, mult = 0;
            for (int j = 0; j < n; ++j) {
                const int* m = &ops[static_cast<size_t>(9 * j)];
                const int h = m[0] * x[0] + m[1] * x[1] + m[2] * x[2];
                const int k = m[3] * x[0] + m[4] * x[1] + m[5] * x[2];
                const int l = m[6] * x[0] + m[7] * x[1] + m[8] * x[2];
                const int key = ((h + 511) << 20) + ((k + 511) << 10) + (l + 511);
                keys[static_cast<size_t>(j)] = key;
                if (key > uniq) uniq = key;
                if (key == keys[0]) ++mult;
            }
            benchmark::DoNotOptimize(uniq);
            benchmark::DoNotOptimize(mult);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(refl.size()));
}

BENCHMARK(BM_ComputeEquivs);
BENCHMARK(BM_NaiveMatrices);

}  // namespace

BENCHMARK_MAIN();
