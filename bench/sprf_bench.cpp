// Reconstruction of a topped spot with a fine model sized from a 4 x 4 pixel, 1 degree
// nominal spot (frames of 0.5 degree): the deconvolution, the section fits and the whole
// peak fit per spot; and putS / interpS per point beside a plain trilinear gather over the
// same cube. Heap allocations in the timed loops are counted through a replaced operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench/bench_util.h"
#include "profiles/sprf_lib.h"

namespace {

double gauss(double z, double y, double x) {
    return std::exp(-(x * x) / (2 * 1.1 * 1.1) - (y * y) / (2 * 1.0 * 1.0) - (z * z) / 2.0);
}

// The model: a Gaussian on the fine grid, smoothed as accumulation smooths it.
SProfile makeModel() {
    SProfile g, m;
    g.reSize(xrayc::DVector(3, 0, 4.0, 4.0, 1.0), 0.5);
    m.reSize(g);
    for (int x = -g.m_profxhalf; x <= g.m_profxhalf; ++x)
        for (int y = -g.m_profyhalf; y <= g.m_profyhalf; ++y)
            for (int z = -g.m_profzhalf; z <= g.m_profzhalf; ++z) {
                g.m_Isum(z, y, x) = static_cast<float>(1000 * gauss(z - 0.5, y, x));
                g.m_wsum(z, y, x) = 1;
            }
    for (int z = -g.m_profzhalf; z <= g.m_profzhalf; ++z) g.convolveXY(z, &m);
    return m;
}

// The spot on the model's grid, topped above 40 % of its peak: sections 0 and 1.
std::vector<SPrfTprPoint> makeSpot(const SProfile& m) {
    std::vector<SPrfTprPoint> v;
    for (int z = -1; z <= 2; ++z)
        for (int y = -m.m_profyhalf; y <= m.m_profyhalf; ++y)
            for (int x = -m.m_profxhalf; x <= m.m_profxhalf; ++x) {
                const double t = 8000 * gauss(z - 0.5, y, x);
                SPrfTprPoint q{};
                q.m_isTopped = t >= 3200;
                q.m_I = static_cast<float>(q.m_isTopped ? 3200 : t);
                q.m_sx = static_cast<float>(x);
                q.m_sy = static_cast<float>(y);
                q.m_sz = static_cast<float>(z);
                q.m_ix = static_cast<int16_t>(x);
                q.m_iy = static_cast<int16_t>(y);
                q.m_iz = static_cast<int16_t>(z);
                v.push_back(q);
            }
    return v;
}

template <class F>
void timed(benchmark::State& state, F f) {
    f();  // warm-up: per-thread scratch grows here
    const long before = benchAllocs();
    for (auto _ : state) f();
    state.counters["allocs/iter"] =
        static_cast<double>(benchAllocs() - before) / static_cast<double>(state.iterations());
}

void BM_TprDeconvolve(benchmark::State& state) {
    const SProfile m = makeModel();
    SProfile d;
    timed(state, [&] {
        m.deconvolveXY(&d);
        benchmark::DoNotOptimize(d.m_Isum.data());
    });
}

void BM_TprSectionFits(benchmark::State& state) {
    const SProfile m = makeModel();
    std::vector<SPrfTprPoint> v = makeSpot(m);
    SProfile d;
    m.deconvolveXY(&d);
    SPrfTprFit fit;
    m.tprFitPeak(false, nullptr, v, 3200, &fit);  // marks the distance classes
    SPrfTprFitZSec rec;
    timed(state, [&] {
        for (const int z : {0, 1}) {
            rec.clear();
            benchmark::DoNotOptimize(m.tprFitZSection(z, v, 3200, d, &rec));
        }
    });
}

void BM_TprFitPeak(benchmark::State& state) {
    const SProfile m = makeModel();
    std::vector<SPrfTprPoint> v = makeSpot(m);
    SPrfTprFit fit;
    timed(state, [&] { benchmark::DoNotOptimize(m.tprFitPeak(false, nullptr, v, 3200, &fit)); });
    state.counters["sections"] = static_cast<double>(fit.m_zsec.size() - 1);
}

// Fine positions spread over the box, inside it.
std::vector<float> positions(const SProfile& p, int n) {
    std::vector<float> pos;
    for (int k = 0; k < n; ++k) {
        pos.push_back(static_cast<float>(std::fmod(k * 0.731, 2.0 * p.m_profzhalf - 0.01)) -
                      p.m_profzhalf);
        pos.push_back(static_cast<float>(std::fmod(k * 0.377, 2.0 * p.m_profyhalf - 0.01)) -
                      p.m_profyhalf);
        pos.push_back(static_cast<float>(std::fmod(k * 0.523, 2.0 * p.m_profxhalf - 0.01)) -
                      p.m_profxhalf);
    }
    return pos;
}

constexpr int kPoints = 4096;

void BM_PutS(benchmark::State& state) {
    SProfile p = makeModel();
    const std::vector<float> pos = positions(p, kPoints);
    timed(state, [&] {
        for (int k = 0; k < kPoints; ++k)
            p.putS(false, pos[3 * k], pos[3 * k + 1], pos[3 * k + 2], 1.0f);
    });
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_InterpS(benchmark::State& state) {
    const SProfile p = makeModel();
    const std::vector<float> pos = positions(p, kPoints);
    float acc = 0;
    timed(state, [&] {
        for (int k = 0; k < kPoints; ++k) {
            float v;
            p.interpS(pos[3 * k], pos[3 * k + 1], pos[3 * k + 2], &v);
            acc += v;
        }
    });
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations() * kPoints);
}

// The reference: floor, fractions and the 8-corner weighted sum of m_Isum, no checks.
void BM_PlainTrilinearGather(benchmark::State& state) {
    const SProfile p = makeModel();
    const std::vector<float> pos = positions(p, kPoints);
    const float* d = p.m_Isum.data();
    const int nz = p.profzdim(), ny = p.profydim();
    float acc = 0;
    timed(state, [&] {
        for (int k = 0; k < kPoints; ++k) {
            const float z = pos[3 * k] + p.m_profzhalf, y = pos[3 * k + 1] + p.m_profyhalf,
                        x = pos[3 * k + 2] + p.m_profxhalf;
            const int iz = static_cast<int>(z), iy = static_cast<int>(y), ix = static_cast<int>(x);
            const float fz = z - iz, fy = y - iy, fx = x - ix;
            const float* c = d + iz + nz * (iy + ny * ix);
            const float* cx = c + nz * ny;
            acc += (1 - fx) * ((1 - fy) * ((1 - fz) * c[0] + fz * c[1]) +
                               fy * ((1 - fz) * c[nz] + fz * c[nz + 1])) +
                   fx * ((1 - fy) * ((1 - fz) * cx[0] + fz * cx[1]) +
                         fy * ((1 - fz) * cx[nz] + fz * cx[nz + 1]));
        }
    });
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations() * kPoints);
}

}  // namespace

BENCHMARK(BM_TprDeconvolve)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TprSectionFits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TprFitPeak)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PutS);
BENCHMARK(BM_InterpS);
BENCHMARK(BM_PlainTrilinearGather);
BENCHMARK_MAIN();
