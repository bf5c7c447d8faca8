// Spot integration: intIntegrateAllSpots on a dense synthetic frame (2048 x 2048 px, the spots
// of the frames about the queue's current one) at 1 to N threads. Times are per spot;
// "allocs" counts allocations inside the timed loop after a warm-up pass. Parallel efficiency
// of N threads is the 1-thread time per spot over N times the N-thread time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "crystal/hkl_lib.h"
#include "crystal/symm_lib.h"
#include "engine/int_lib.h"
#include "engine/int_spot.h"
#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "geometry/sang_lib.h"
#include "profiles/mprf_lib.h"
#include "profiles/prof_lib.h"
#include "profiles/sprf_lib.h"
#include "shell/pgm_lib.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/frm_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;

constexpr int kHalf = 4;
constexpr int kCur = 12;
constexpr float kZSize = 6 * 0.2f / 0.6f;

const std::string& benchDir() {
    static const std::string dir = benchMakeTempDir("integrate_bench");
    return dir;
}

// The run, its sample and queue, centred on frame kCur; made once.
struct Run {
    GenOptions opt;
    GenPlan plan;
    SampCompound samp;
    PhysChar phys{xrayc::FRM_MIRAL};
    IntInOpt in;
    float qangle = 0;
    std::vector<HKLSetEntry> entries;
    std::vector<IntSpotInput> recs;

    Run() {
        std::filesystem::current_path(benchDir());
        symmInit();
        pgmSetIOThreads(0);
        opt.name = "bench";
        opt.frames = 24;
        opt.size = 2048;
        opt.cellScale = 3.7;
        opt.noise = true;
        plan = genRun(opt);
        genSetUpEngine(opt, plan, kHalf, kZSize, 20.0f, &samp, &phys, &in);

        genCentreQueueOn(opt, kCur);
        qangle = static_cast<float>(genOmegaAt(opt, kCur + intQueue()->qlo()));
        for (const GenSpot& g : plan.spots) {
            const int c = static_cast<int>(std::floor(g.z));
            if (g.comp != 1 || c < kCur - 2 || c > kCur + 2 || g.x < 12 || g.y < 12 ||
                g.x > opt.size - 13 || g.y > opt.size - 13)
                continue;
            GenPredicted p;
            if (!genPredictSpot(plan, samp.sc_ori(0, 0), g, c, &p)) continue;
            IntSpotInput s;
            s.m_dlambda = p.dlambda;
            s.m_xforms = p.xf;
            s.m_nTwinOverlaps = 0;
            s.m_iOvStrength = NO_OVERLAP;
            s.m_iSpotSeq = static_cast<int>(recs.size());
            recs.push_back(s);
            entries.emplace_back(HKLKey(g.h, g.k, g.l, 0, 0, 0), p.raw, p.rot, 0, p.rot, 0);
        }
        for (size_t i = 0; i < recs.size(); ++i) {
            recs[i].m_it = &entries[i];
            entries[i].m_userdata1 = &recs[i];
        }
    }

    void integrate() {
        intIntegrateAllSpots(recs.data(), static_cast<int>(recs.size()), intQueue(), intModels(),
                             opt.size, opt.size, 1, static_cast<float>(opt.width), kZSize,
                             SangAngles{0, 0, 0, 0, false, {0, 0, 0, 0}}, in, &samp, qangle, 1.0f,
                             false);
    }
};

// Kept to the process's end: the engine's state it set up outlives the benchmarks.
Run& run() {
    static Run* r = new Run;
    return *r;
}

void BM_Integrate(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    Run& r = run();
    benchEnsurePool(threads);
    xrayc::thrSetReadingThreads(0);
    r.integrate();  // warm-up: per-thread scratch made
    const long before = benchAllocs();
    for (auto _ : state) r.integrate();
    state.counters["allocs"] = static_cast<double>(benchAllocs() - before);
    state.counters["spots"] = static_cast<double>(r.recs.size());
    state.counters["us_per_spot"] = benchmark::Counter(
        static_cast<double>(r.recs.size()) * 1e-6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Integrate)->ArgName("threads")->DenseRange(1, 8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchMain(argc, argv, ".", benchDir());
}
