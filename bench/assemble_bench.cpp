// Spot profile assembly: intMakeProfile on the isolated spots of a synthetic run at 1 and 4
// threads, beside a plain loop that reads the same pixels (the box assembly computes on each
// frame that gave it pixels), looks up each one's variance and adds it to 8 voxels. Times are
// per spot; "allocs" counts allocations inside the timed loop after a warm-up pass.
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
    static const std::string dir = benchMakeTempDir("assemble_bench");
    return dir;
}

// The pixels one frame contributes to a spot.
struct Box {
    int j, x0, y0, x1, y1;
};

struct Spot {
    HKLSetEntry entry;
    Xforms xf;
    xrayc::FVector cen{3, 0};
    xrayc::FVector dlambda{3, 0};
    Profile pixels, pixvar, mask;
    xrayc::FVector centroid{3, 0}, vcentroid{3, 0};
    xrayc::DVector hklMax{3, 0};
    float pksum = 0, bgavg = 0, qusage = 0, fNonPartial = 0, zmin = 0, zmax = 0;
    int nRescanned = 0;
    SpotStatus status;
    SPrfTprFit fit;
    Box boxes[16];
    int nBoxes = 0;
};

// The run, its sample and queue, centred on frame kCur; made once.
struct Run {
    GenOptions opt;
    GenPlan plan;
    SampCompound samp;
    PhysChar phys{xrayc::FRM_MIRAL};
    IntInOpt in;
    float qangle = 0;
    std::vector<std::unique_ptr<Spot>> spots;

    Run() {
        std::filesystem::current_path(benchDir());
        symmInit();
        pgmSetIOThreads(0);
        opt.name = "bench";
        opt.frames = 24;
        plan = genRun(opt);
        genSetUpEngine(opt, plan, kHalf, kZSize, 20.0f, &samp, &phys, &in);

        genCentreQueueOn(opt, kCur);
        qangle = static_cast<float>(genOmegaAt(opt, kCur + intQueue()->qlo()));
        for (const GenSpot& g : plan.spots) {
            const int c = static_cast<int>(std::floor(g.z));
            if (g.comp != 1 || c < kCur - 2 || c > kCur + 2 || g.x < 12 || g.y < 12 ||
                g.x > opt.size - 13 || g.y > opt.size - 13)
                continue;
            auto s = std::make_unique<Spot>();
            GenPredicted p;
            if (!genPredictSpot(plan, samp.sc_ori(0, 0), g, c, &p)) continue;
            s->dlambda = p.dlambda;
            s->xf = p.xf;
            const CoordXYRaw& raw = p.raw;
            const float rot = p.rot;
            s->cen.az(0) = raw.m_x;
            s->cen.az(1) = raw.m_y;
            s->cen.az(2) = rot;
            s->entry.init(HKLKey(g.h, g.k, g.l, 0, 0, 0), raw, rot, 0, rot, 0);
            s->mask = 1.0f;
            spots.push_back(std::move(s));
        }
        for (auto& s : spots) findBoxes(s.get());
    }

    // Assembles the spot once and keeps the box of every frame that gave it pixels.
    void findBoxes(Spot* s) const {
        assemble(s);
        const FrameQueue* q = intQueue();
        const double w = opt.width, cz = s->cen.az(2);
        const double half = 0.5 * s->xf.zExtentDeg();
        for (double fc = s->zmin; fc <= s->zmax + 0.5 * w && s->nBoxes < 16; fc += w) {
            const int i = static_cast<int>(std::lround((fc - qangle) / w - 0.5));
            Box& b = s->boxes[s->nBoxes++];
            int icx, icy;
            double dz;
            intGetSpotBoundsThisZ(opt.size, opt.size, false, s->cen, s->xf, cz - half, cz + half,
                                  fc - 0.5 * w, fc + 0.5 * w, &icx, &icy, &b.x0, &b.y0, &b.x1,
                                  &b.y1, &dz);
            b.j = q->qlo() + i;
        }
    }

    void assemble(Spot* s) const {
        const SangAngles sa{0, 0, 0, 0, false, {0, 0, 0, 0}};
        intMakeProfile(intQueue(), &s->entry, opt.size, opt.size, 7, 1, eTprNone,
                       static_cast<float>(opt.width), kZSize, sa, in, s->cen, &samp, qangle,
                       s->pixels, &s->mask, s->xf, s->dlambda, 1, NO_OVERLAP, &s->pixels,
                       &s->pixvar, &s->centroid, &s->vcentroid, &s->pksum, &s->bgavg, &s->qusage,
                       &s->fNonPartial, &s->zmin, &s->zmax, &s->nRescanned, &s->hklMax, &s->fit,
                       &s->status);
    }

    // The same pixels read plainly, each variance looked up and the value added to 8 voxels.
    void plain(Spot* s) const {
        const FrameQueue* q = intQueue();
        float* out = s->pixels.data();
        float* var = s->pixvar.data();
        const int n = s->pixels.nEl() - 2 * 81;
        const float* qvar = xrayc::frmQVarTables().QVar;
        for (int m = 0; m < s->nBoxes; ++m) {
            const Box& b = s->boxes[m];
            const Frame* f = q->pframe(b.j);
            if (f == nullptr) continue;
            const unsigned int* d = f->data();
            // frame offsets run below 0: the voxel index is kept non-negative
            const int kj = ((b.j * 11) % n + n) % n;
            for (int y = b.y0; y <= b.y1; ++y)
                for (int x = b.x0; x <= b.x1; ++x) {
                    const unsigned int raw = d[x + y * f->nx()];
                    const float v = static_cast<float>(raw) - 20.0f;
                    const float pv = qvar[raw & 0x7FFF];
                    const int k = ((x - b.x0) * 7 + (y - b.y0) * 3 + kj) % n;
                    static constexpr int off[8] = {0, 1, 9, 10, 81, 82, 90, 91};
                    for (int o : off) {
                        out[k + o] += 0.125f * v;
                        var[k + o] += 0.015625f * pv;
                    }
                }
        }
    }
};

// Kept to the process's end: the engine's state it set up outlives the benchmarks.
Run& run() {
    static Run* r = new Run;
    return *r;
}

struct Slice {
    const Run* r;
    std::vector<std::unique_ptr<Spot>>* spots;
    int from, step;
    bool plain;
};

void sliceJob(void* a) {
    const Slice* sl = static_cast<const Slice*>(a);
    for (size_t i = static_cast<size_t>(sl->from); i < sl->spots->size();
         i += static_cast<size_t>(sl->step)) {
        Spot* s = (*sl->spots)[i].get();
        if (sl->plain)
            sl->r->plain(s);
        else
            sl->r->assemble(s);
    }
}

void runAll(int threads, bool plain) {
    Run& r = run();
    // made once, so that the timed loop's allocations are those of the work alone
    static std::vector<Slice> slices;
    slices.clear();
    slices.reserve(64);
    for (int t = 0; t < threads; ++t) slices.push_back({&r, &r.spots, t, threads, plain});
    benchRunSliced(threads, sliceJob, slices);
}

void BM_Assemble(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const bool plain = state.range(1) != 0;
    Run& r = run();
    benchEnsurePool(threads);
    runAll(threads, plain);  // warm-up: per-thread scratch made
    const long before = benchAllocs();
    for (auto _ : state) runAll(threads, plain);
    state.counters["allocs"] = static_cast<double>(benchAllocs() - before);
    state.counters["spots"] = static_cast<double>(r.spots.size());
    state.counters["us_per_spot"] = benchmark::Counter(
        static_cast<double>(r.spots.size()) * 1e-6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Assemble)
    ->ArgNames({"threads", "plain"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchMain(argc, argv, ".", benchDir());
}
