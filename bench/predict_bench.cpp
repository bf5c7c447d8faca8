// Reflection prediction of one dense frame (2048 x 2048, a few thousand spots) in three angular
// sub-steps at 1..8 computing threads: the row scan, the marking of spot pixels and the merge
// into the frame's set, in ms per frame. The counters give the frame's reflections, the
// marked-set lookups (made only for index triples not met nearby) and the predictions (at most
// one per index set and slice) of the last pass.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_util.h"
#include "crystal/samp_lib.h"
#include "crystal/symm_lib.h"
#include "engine/intp_lib.h"
#include "engine/ints_lib.h"
#include "geometry/sang_lib.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/frm_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;

struct Dense {
    GenPlan plan;
    SampCompound samp;
    Frame frame{"F", 2048, 2048};
    HKLSet set;
    xrayc::FVector spot{3, 0, 0.6f, 0.6f, 0.6f};
    xrayc::FVector axis{3, 0, 0.0f, 0.0f, 1.0f};
    XformSpotParam xspot;

    Dense() {
        symmInit();
        GenOptions o;
        o.size = 2048;
        o.cellScale = 4.0;
        plan = genPlan(o);
        const double dpix =
            xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(plan.distCm)));
        const double beam[2] = {plan.beamX, plan.beamY};
        const double det[6] = {}, zeros[4] = {}, tr[3] = {};
        const int imap[1] = {1}, latt[1] = {0}, pg[1] = {1}, crysys[1] = {5}, mask[1] = {0};
        samp.init(1, dpix, 0.71073, 0.70930, 0.71359, 2.0, beam, plan.ort[0], det, zeros, tr, imap,
                  latt, pg, crysys, mask, nullptr, nullptr);
        HKLs::hklSetSampCompound(&samp);
        set.init(512, HKLSetEntry::hash);
        frame.set(100);
    }

    // The frame 1 degree wide round omega 2, scanned at the middles of its thirds.
    void predict() {
        const float width = 1.0f, mid = 2.0f;
        for (int i = 0; i < 3; ++i) {
            const double scan = mid - width / 2 + width / 6 + i * width / 3;
            const SangAngles s{0, scan, 0, 0, false, {0, static_cast<float>(scan), 0, 0}};
            float respad = 0;
            intpPredict(2048, 2048, i > 0, true, width, 0.8f, mid, spot, xspot, s, axis, samp, 0,
                        &respad, nullptr, &set, &frame);
        }
    }
};

Dense& dense() {
    static Dense d;
    return d;
}

void BM_PredictFrame(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    Dense& d = dense();
    benchEnsurePool(threads);
    d.predict();  // the process's first passes stay on the calling thread
    d.predict();
    for (auto _ : state) d.predict();
    const IntpPassCounts c = intpLastPassCounts();
    state.counters["spots"] = d.set.size();
    state.counters["slices"] = c.nSlices;
    state.counters["lookups"] = static_cast<double>(c.nLookups);
    state.counters["predictions"] = static_cast<double>(c.nPredictions);
}

BENCHMARK(BM_PredictFrame)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchMain(argc, argv, ".*", benchMakeTempDir("predict_bench"));
}
