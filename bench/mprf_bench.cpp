// Region model profiles: the blended model of one spot (Models::getProfile, nine qualifying
// regions, 9 x 15 x 15 boxes, with variances) on one thread and sliced over the worker pool,
// beside a plain loop of the same multiply-adds over the same boxes; adding one spot to the
// working sums; and the end-of-frame update. The "allocs" counter counts heap allocations
// inside the timed loop (steady state must have none).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "bench/bench_util.h"
#include "geometry/reg_lib.h"
#include "profiles/mprf_lib.h"
#include "xrayc/thr_lib.h"

namespace {

constexpr int kSpots = 2048;

// A smooth spot a little off centre, unit sum.
Profile spotAt(double dy) {
    Profile p;
    double s = 0;
    for (int x = -p.m_profxhalf; x <= p.m_profxhalf; ++x)
        for (int y = -p.m_profyhalf; y <= p.m_profyhalf; ++y)
            for (int z = -p.m_profzhalf; z <= p.m_profzhalf; ++z) {
                const double r2 = (z / 4.0) * (z / 4.0) + ((y - dy) / 7.0) * ((y - dy) / 7.0) +
                                  (x / 7.0) * (x / 7.0);
                p(z, y, x) = static_cast<float>(std::exp(-2 * r2));
                s += p(z, y, x);
            }
    for (float& v : p) v = static_cast<float>(v / s);
    return p;
}

// Models whose nine regions have all learnt from spots, so that all nine blend.
const Models& models() {
    static const std::unique_ptr<Models> m = [] {
        Profile::setDefaultSize(4, 7, 7);
        regInit(280.0f, 256.0f, 256.0f);
        auto md = std::make_unique<Models>(9, 0.05f, true);
        for (int f = 0; f < 4; ++f) {
            for (int i = 0; i < 40; ++i) {
                const Profile s = spotAt(0.1 * (i % 7) - 0.3);
                Profile v = s;
                for (float& e : v) e *= 0.01f;
                md->add(static_cast<float>(20 + (i * 53) % 480),
                        static_cast<float>(20 + (i * 97) % 480), s, v);
            }
            md->update(0.125f);
        }
        return md;
    }();
    return *m;
}

float xOf(int i) {
    return static_cast<float>(10 + (i * 37) % 492);
}
float yOf(int i) {
    return static_cast<float>(10 + (i * 71) % 492);
}

struct Slice {
    int begin = 0, end = 0;
    bool plain = false;
    double sink = 0;
};

struct ThreadBoxes {
    Profile prof, var;
};

void getProfileSlice(Slice* s) {
    const Models& m = models();
    static thread_local ThreadBoxes b;
    double acc = 0;
    for (int i = s->begin; i < s->end; ++i) {
        float t;
        int reg;
        m.getProfile(xOf(i), yOf(i), &b.prof, &t, &b.var, &reg, false);
        acc += t + b.prof.data()[1000];
    }
    s->sink = acc;
}

// The multiply-adds alone: each region's model and variance into the two boxes.
void plainSlice(Slice* s) {
    const Models& m = models();
    static thread_local ThreadBoxes b;
    const int n = b.prof.nEl();
    double acc = 0;
    for (int i = s->begin; i < s->end; ++i) {
        float* p = b.prof.data();
        float* v = b.var.data();
        for (int j = 0; j < m.nprofiles(); ++j) {
            const float w = 0.1f + 0.001f * static_cast<float>(i % 13 + j);
            const float w2 = w * w;
            const float* mp = m.m_prof[j].data();
            const float* mv = m.m_varp[j].data();
            for (int k = 0; k < n; ++k) p[k] += w * mp[k];
            for (int k = 0; k < n; ++k) v[k] += w2 * mv[k];
        }
        acc += p[1000] + v[1000];
    }
    s->sink = acc;
}

void runSlice(void* p) {
    auto* s = static_cast<Slice*>(p);
    if (s->plain)
        plainSlice(s);
    else
        getProfileSlice(s);
}

void runSliced(int threads, std::vector<Slice>& slices) {
    benchRunSliced(threads, runSlice, slices);
}

// range(0): 0 getProfile, 1 the plain loop; range(1): threads (the calling one included).
void BM_BlendedModelPerSpot(benchmark::State& state) {
    const bool plain = state.range(0) != 0;
    const int threads = static_cast<int>(state.range(1));
    benchEnsurePool(benchThreads());
    if (threads > xrayc::thrGetGlobalPoolSize() + 1) {
        state.SkipWithError("more threads than the machine has");
        return;
    }
    int qualifying = 0;
    for (int j = 0; j < models().nprofiles(); ++j)
        qualifying += models().m_prof_nsigma.az(j) >= 0.6f;
    std::vector<Slice> slices(threads);
    for (int k = 0; k < threads; ++k) {
        slices[k].begin = kSpots * k / threads;
        slices[k].end = kSpots * (k + 1) / threads;
        slices[k].plain = plain;
    }
    runSliced(threads, slices);  // first calls make every thread's scratch and boxes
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
    state.SetLabel(plain ? "plain multiply-adds" : "getProfile");
    state.counters["threads"] = threads;
    state.counters["regions"] = qualifying;
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["spots_per_s_per_thread"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kSpots / threads, benchmark::Counter::kIsRate);
}

// range(0): blending on or off.
void BM_AddOneSpot(benchmark::State& state) {
    const bool blend = state.range(0) != 0;
    models();
    Models m(9, 0.05f, blend);
    const Profile s = spotAt(0.2);
    Profile v = s;
    for (float& e : v) e *= 0.01f;
    m.add(100, 100, s, v);
    long allocs = 0;
    int i = 0;
    for (auto _ : state) {
        const long before = benchAllocs();
        m.add(xOf(i), yOf(i), s, v);
        allocs += benchAllocs() - before;
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(blend ? "blend on: all nine regions" : "blend off: nearest region");
    state.counters["allocs"] = static_cast<double>(allocs);
}

// One frame's update after 50 added spots (the adds are not timed).
void BM_UpdatePerFrame(benchmark::State& state) {
    models();
    Models m(9, 0.05f, true);
    const Profile s = spotAt(-0.2);
    Profile v = s;
    for (float& e : v) e *= 0.01f;
    long allocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 50; ++i) m.add(xOf(i), yOf(i), s, v);
        state.ResumeTiming();
        const long before = benchAllocs();
        m.update(0.125f);
        allocs += benchAllocs() - before;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs"] = static_cast<double>(allocs);
}

void threadArgs(benchmark::internal::Benchmark* b) {
    const int n = benchThreads();
    for (int plain = 0; plain <= 1; ++plain) {
        b->Args({plain, 1});
        if (n > 1) b->Args({plain, n});
    }
}

}  // namespace

BENCHMARK(BM_BlendedModelPerSpot)->Apply(threadArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AddOneSpot)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdatePerFrame)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
