// Detector coordinate conversions per pixel: raw to geometric with spatial correction off and
// through loaded single-tile tables, and the Newton inversion used while tables are built.
#include <benchmark/benchmark.h>

#include <vector>

#include "geometry/coordlib.h"
#include "geometry/spa_lib.h"

namespace {

// A 1024 x 1024 single-tile table set holding a mild shift and shear.
void loadTables() {
    spaTablesInit(1024, 1024, 1, 1);
    SpaTables* t = spaTables();
    const SpaLookup& L = t->toRaw(0);
    const int n = L.nTableX() * L.nTableY();
    std::vector<double> xt(n), yt(n), xf(n), yf(n);
    for (int j = 0; j < L.nTableY(); ++j)
        for (int i = 0; i < L.nTableX(); ++i) {
            const double x = L.tStartX() + i * L.tIncX(), y = L.tStartY() + j * L.tIncY();
            const int k = i + j * L.nTableX();
            xf[k] = x + 2.0 + 0.001 * y;
            yf[k] = y - 1.0 + 0.002 * x;
            xt[k] = x - 2.0 - 0.001 * y;
            yt[k] = y + 1.0 - 0.002 * x;
        }
    t->allTablesFromCaller(xt.data(), yt.data(), xf.data(), yf.data(), n);
}

void rawToGeo(benchmark::State& state) {
    const bool linear = state.range(0) != 0;
    loadTables();
    coordSetFrameSize(1024, 1024);
    coordSetUnwarpedBeamCenter(512.0f, 512.0f);
    coordSetLinear(linear);
    for (auto _ : state) {
        float sum = 0.0f;
        for (int y = 0; y < 1024; y += 4)
            for (int x = 0; x < 1024; ++x) {
                const CoordXYGeo g(CoordXYRaw(x, y));
                sum += g.m_x + g.m_y;
            }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 256 * 1024);
    state.SetLabel(linear ? "correction off" : "through tables");
}
BENCHMARK(rawToGeo)->Arg(1)->Arg(0);

void inverseInterpolate(benchmark::State& state) {
    loadTables();
    const SpaLookup& Q = spaTables()->frRaw(0);
    for (auto _ : state) {
        double sx = 0.0;
        for (int j = 0; j < 56; ++j)
            for (int i = 0; i < 56; ++i) {
                double x, y;
                Q.inverseInterpolate(-40.0 + 20 * i, -40.0 + 20 * j, 1024, 1024, &x, &y);
                sx += x + y;
            }
        benchmark::DoNotOptimize(sx);
    }
    state.SetItemsProcessed(state.iterations() * 56 * 56);
}
BENCHMARK(inverseInterpolate);

}  // namespace

BENCHMARK_MAIN();
