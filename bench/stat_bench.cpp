// Theoretical unique-reflection counts of the coverage tables: statTheoreticalUniq over the
// index box of a 300 Angstrom cubic cell at sin(theta)/lambda 0.6 in m-3m (48 operators), beside
// a plain loop over the same box that only forms |h a* + k b* + l c*|^2. Both report box points
// per second ("points"), on one thread.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "crystal/symm_lib.h"
#include "geometry/geo_lib.h"
#include "reflections/stat_lib.h"

namespace {

constexpr double kCell = 300.0;
constexpr double kStl = 0.6;
constexpr int kRows = 10;

const double kOrt[9] = {1 / kCell, 0, 0, 0, 1 / kCell, 0, 0, 0, 1 / kCell};

// Row limits as the coverage histogram makes them: equal steps in (sin(theta)/lambda)^3.
std::vector<double> rowLimits() {
    std::vector<double> stl2(kRows);
    for (int i = 0; i < kRows; ++i) {
        const double s = kStl * std::cbrt((i + 1.0) / kRows);
        stl2[static_cast<size_t>(i)] = s * s;
    }
    return stl2;
}

// The index box statTheoreticalUniq visits.
void box(int* hmax, int* kmax, int* lmax) {
    double cell[6];
    geoGetCell(kOrt, cell);
    xrayc::XCVector<double> v(cell, 6, 0);
    geoHKLBounds(v, kStl, hmax, kmax, lmax);
    ++*hmax;
    ++*kmax;
    ++*lmax;
}

double boxPoints() {
    int h, k, l;
    box(&h, &k, &l);
    return (2.0 * h + 1) * (2.0 * k + 1) * (2.0 * l + 1);
}

void BM_TheoreticalUniq(benchmark::State& state) {
    symmInit();
    const std::vector<double> stl2 = rowLimits();
    std::vector<int> n(kRows);
    for (auto _ : state) {
        statTheoreticalUniq(kOrt, stl2, 0, 16, 0, &n);
        benchmark::DoNotOptimize(n.data());
    }
    state.counters["points"] = benchmark::Counter(
        boxPoints() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["uniq"] = n.back();
}
BENCHMARK(BM_TheoreticalUniq)->Unit(benchmark::kMillisecond);

void BM_PlainBoxLoop(benchmark::State& state) {
    const double lim = 4 * kStl * kStl;
    int hmax, kmax, lmax;
    box(&hmax, &kmax, &lmax);
    long long inside = 0;
    for (auto _ : state) {
        inside = 0;
        for (int h = -hmax; h <= hmax; ++h)
            for (int k = -kmax; k <= kmax; ++k)
                for (int l = -lmax; l <= lmax; ++l) {
                    const double x = h * kOrt[0] + k * kOrt[3] + l * kOrt[6];
                    const double y = h * kOrt[1] + k * kOrt[4] + l * kOrt[7];
                    const double z = h * kOrt[2] + k * kOrt[5] + l * kOrt[8];
                    inside += x * x + y * y + z * z <= lim ? 1 : 0;
                }
        benchmark::DoNotOptimize(inside);
    }
    state.counters["points"] = benchmark::Counter(
        boxPoints() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["inside"] = static_cast<double>(inside);
}
BENCHMARK(BM_PlainBoxLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
