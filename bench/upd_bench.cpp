// The running orientation update: updAccum of one spot (ten predictions by finite differences
// and the sums) beside ten bare geoVToXY calls of the same reflection, in one run.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "engine/upd_lib.h"
#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "xrayc/frm_lib.h"

namespace {

const double kZero6[6] = {0, 0, 0, 0, 0, 0};
const double kZero4[4] = {0, 0, 0, 0};
const double kZero3[3] = {0, 0, 0};
const double kBeam[2] = {512, 512};

// Built on the first call and shared by both benchmarks, so they work on the same orientation.
SampCompound& sample() {
    static SampCompound s = [] {
        SampCompound c;
        c.m_iMap(0) = 1;
        c.m_iComp(0) = 1;
        c.m_nTotalComponents = 1;
        c.nSamples(1);
        c.s_nComponents(0, 1);
        c.s_iCompMap(0, 0, 1);
        xrayc::DVector cell(6, 0, 8.0, 9.5, 11.0, 90.0, 97.0, 90.0);
        xrayc::DMatrix ort(3, 3, 0, 0);
        geoABuild(cell, 12.0, 30.0, 40.0, &ort);
        *c.f_pori(0) = Orientation(ort.data(), 900, 0.71073, 0.71073, 0.71073, 2.0, kBeam, kZero6,
                                   kZero4, kZero3);
        return c;
    }();
    return s;
}

const SangAngles kSet{20.0, 0.0, 0.0, 0.0, false, {20.0f, 0.0f, 0.0f, 0.0f}};

void BM_UpdAccum(benchmark::State& state) {
    xrayc::frmSetFrameSize(1024, 1024);
    SampCompound& s = sample();
    // Runs once, outside the loop: the timed calls keep adding the same spot to the state set up
    // here.
    updInit(s, 0, 0.5f, 1024, 1024);
    xrayc::FVector hkl(3, 0, 2.0f, -3.0f, 1.0f), d(3, 0, 0.2f, -0.1f, 0.01f);
    for (auto _ : state) updAccum(s, 0, 0.5f, hkl, kSet, d, false);
    state.SetItemsProcessed(state.iterations());
}

void BM_TenPredictions(benchmark::State& state) {
    const Orientation& o = sample().f_ori(0);
    xrayc::DVector v(3, 0);
    // v = ort * (2, -3, 1), the same indices BM_UpdAccum passes as hkl, so both time the same
    // reflection.
    for (int i = 0; i < 3; ++i)
        v.az(i) = o.m_ort.az(i, 0) * 2.0 - o.m_ort.az(i, 1) * 3.0 + o.m_ort.az(i, 2) * 1.0;
    CoordXYGeo xy;
    float r1 = 0, r2 = 0;
    for (auto _ : state) {
        for (int k = 0; k < 10; ++k) {
            benchmark::DoNotOptimize(geoVToXY(v, o, 0.0f, kSet, &xy, &r1, &r2));
            // Makes the compiler treat the results written through xy, r1 and r2 as used, so that
            // the repeated calls are not dropped.
            benchmark::ClobberMemory();
        }
    }
    // One item is a whole group of ten calls, so the item rate stands directly beside that of
    // BM_UpdAccum, where one item is one updAccum.
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_UpdAccum);
BENCHMARK(BM_TenPredictions);

}  // namespace

int main(int argc, char** argv) {
    return benchMain(argc, argv, ".", benchMakeTempDir("upd_bench"));
}
