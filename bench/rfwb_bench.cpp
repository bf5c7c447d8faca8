// The twin-overlap hold buffer: one rfwbAdd plus one release per spot with 500 and 2000 held
// spots of 2 and 4 components, beside the same number of intIsOverlap calls in a plain loop
// over the same positions. Held spots lie on a grid 20 pixels apart, so that the offered spot
// overlaps none of them and every test ends in the box test, as it does for most pairs of a
// run; the offered spot is PARTIAL, so it is held and the buffer keeps its size.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_util.h"
#include "engine/int_lib.h"
#include "engine/rfwb_lib.h"

namespace {

struct Setup {
    Setup(int nHeld, int nComp) : box(3, 0, 5.0, 5.0, 1.0) {
        for (int k = 0; k < 2 * nHeld + 2; ++k) {
            const int m = k % (nHeld + 1);
            const double off = k > nHeld ? 10.0 : 0.0;
            std::vector<RfReflection> s(RF_MAXSPOTCOMP);
            for (RfReflection& r : s) r.iComponentNum = -999;
            for (int c = 0; c < nComp; ++c) {
                s[c].iComponentNum = c + 1;
                s[c].xyPredRaw = CoordXYRaw(20.0 * (m % 50) + 2.0 * c + off, 20.0 * (m / 50) + off);
            }
            s[0].nSlots = nComp;
            s[0].iOvStrength = PARTIAL;
            s[0].iKey = k;
            spots.push_back(s);
        }
    }
    xrayc::DVector box;
    Xforms xf;
    // nHeld + 1 on the first grid (the first nHeld held at the start), then as many to offer
    std::vector<std::vector<RfReflection>> spots;
};

void BM_RfwbAddRelease(benchmark::State& state) {
    const int nHeld = static_cast<int>(state.range(0));
    const int nComp = static_cast<int>(state.range(1));
    Setup s(nHeld, nComp);
    rfwbInit();
    for (int k = 0; k < nHeld; ++k)
        rfwbAdd(s.spots[k].data(), 1024, 1024, s.xf, s.box, 1.0, 0.95, 0.3, false);
    rfwbUpdateCounters();
    RfReflection out[RF_MAXSPOTCOMP];
    int next = 0;
    for (auto _ : state) {
        RfReflection* offered = s.spots[nHeld + 1 + next].data();
        next = next == nHeld ? 0 : next + 1;
        benchmark::DoNotOptimize(rfwbAdd(offered, 1024, 1024, s.xf, s.box, 1.0, 0.95, 0.3, false));
        if (!rfwbReleaseReflection(0, out)) {
            rfwbUpdateCounters();  // once per nHeld spots: the spots offered meanwhile
            rfwbReleaseReflection(0, out);
        }
    }
    rfwbTerm();
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainOverlapLoop(benchmark::State& state) {
    const int nHeld = static_cast<int>(state.range(0));
    const int nComp = static_cast<int>(state.range(1));
    Setup s(nHeld, nComp);
    std::vector<CoordXYRaw> xy;
    std::vector<float> r;
    for (int k = 0; k < nHeld; ++k)
        for (int c = 0; c < nComp; ++c) {
            xy.push_back(s.spots[k][c].xyPredRaw);
            r.push_back(s.spots[k][c].fRPred);
        }
    const std::vector<RfReflection>& offered = s.spots[nHeld + 1];
    for (auto _ : state) {
        int n = 0;
        for (size_t i = 0; i < xy.size(); ++i)
            for (int j = 0; j < nComp; ++j)
                n += intIsOverlap(xy[i], r[i], offered[j].xyPredRaw, offered[j].fRPred, 1024, 1024,
                                  s.xf, s.box, 1.0, 0.95, 0.3, false);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RfwbAddRelease)->ArgsProduct({{500, 2000}, {2, 4}});
BENCHMARK(BM_PlainOverlapLoop)->ArgsProduct({{500, 2000}, {2, 4}});

}  // namespace

int main(int argc, char** argv) {
    return benchMain(argc, argv, ".", benchMakeTempDir("rfwb_bench"));
}
