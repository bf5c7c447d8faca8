// The build of a new 4096^2 active-pixel mask (imed 4, ishrink 15) from a background with a
// shadowed wedge of about 28 % of the frame, whole and by phase: sin-theta frame, threshold
// curve, majority passes (half-widths 10, 6, 2), erosion (radius 15), at 1..N computing
// threads. The pixel test is the whole build less the other phases.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "framebg/bgf_lib.h"
#include "geometry/coordlib.h"
#include "geometry/ori_lib.h"
#include "shell/zentpool.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace {

constexpr int kSide = 4096;
using Frame = xrayc::XCFrame<unsigned int>;
using Mask = xrayc::XCFrame<unsigned char>;

// The calling thread counts as a computing thread, so the pool gets one worker fewer: 4 threads
// mean 3 workers, and 1 means no pool. An existing pool is ended before another is made, and
// nothing happens when the count already fits.
void usePool(int threads) {
    if (xrayc::thrGetComputingThreads() == threads) return;
    xrayc::thrTerminateGlobalThreadPool();
    xrayc::thrSetReadingThreads(0);
    if (threads > 1) xrayc::thrCreateGlobalThreadPool(threads - 1, false, false);
}

// Input shared by the benchmarks: a background for the whole build and a ready mask with the same
// wedge for the passes timed alone.
struct Scene {
    std::unique_ptr<Frame> bg;
    Orientation ori;
    std::unique_ptr<Mask> raw;  // a mask as the pixel test leaves it
};

Scene& scene() {
    static Scene s;
    // The background pointer doubles as the sign that the scene is built, so only the first call
    // does the work.
    if (s.bg) return s;
    if (!zentPoolFindCmd("CONFIGURE")) zentPoolInit();
    xrayc::frmSetEsdParams(xrayc::FRM_TRELMCCD, 3.0f, 1.0f, 10.0f, 0, 60000);
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, z6[6] = {}, z4[4] = {}, z3[3] = {};
    // The beam centre, (2048, 2048), goes to both the coordinate settings and the orientation; the
    // two have to agree.
    const double beam[2] = {kSide / 2.0, kSide / 2.0};
    coordSetLinear(true);
    coordSetUnwarpedBeamCenter(float(beam[0]), float(beam[1]));
    coordSetFrameSize(kSide, kSide);
    s.ori = Orientation(I, 4000, 0.71073, 0.71073, 0.71073, 2.0, beam, z6, z4, z3);
    s.bg = std::make_unique<Frame>("BG", kSide, kSide);
    s.bg->header().put(xrayc::hdrDETTYPE, std::string("CCD 56 0.8 0"));
    s.bg->header().put(xrayc::hdrNEXP, 1);
    // A fixed seed, so that repeated runs work on the same background.
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> noise(-8, 8);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            // The angle is in degrees from -180 to 180 about the frame centre. The range 0 to 90
            // covers a quarter of the square and 90 to 100 about 2 % more.
            const double a = std::atan2(y - kSide / 2.0, x - kSide / 2.0) * 180 / M_PI;
            const bool shadow = a > 0 && a < 100;
            // The integer division turns noise of -8 to 8 into -2 to 2. Shadowed pixels hold 256
            // times 3 to 7 and the others 256 times 298 to 302, so the value cannot go negative
            // before it becomes unsigned.
            s.bg->data()[size_t(y) * kSide + x] = 256u * ((shadow ? 5 : 300) + noise(gen) / 4);
        }
    s.raw = std::make_unique<Mask>("M", kSide, kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const double a = std::atan2(y - kSide / 2.0, x - kSide / 2.0) * 180 / M_PI;
            s.raw->data()[size_t(y) * kSide + x] = (a > 0 && a < 100) ? 0 : 127;
        }
    return s;
}

// Times the complete build, then reports the share of mask pixels that are 0. That count comes
// after the loop and costs no measured time.
void BM_WholeBuild(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    usePool(threads);
    Scene& s = scene();
    Mask m("M", kSide, kSide);
    bool circ = false;
    for (auto _ : state)
        bgfMakeNewMask(s.bg.get(), nullptr, false, kSide, kSide, s.ori, 0.0f, 0.5f, 4, 15, &m,
                       &circ);
    size_t inactive = 0;
    for (int j = 0; j < m.nEl(); ++j) inactive += m.data()[j] == 0;
    state.counters["inactive"] = double(inactive) / m.nEl();
    state.counters["threads"] = threads;
}

void BM_SinThetaFrame(benchmark::State& state) {
    usePool(static_cast<int>(state.range(0)));
    Scene& s = scene();
    xrayc::XCFrame<unsigned short> st("ST", kSide, kSide);
    int istmax = 0;
    for (auto _ : state) bgfMakeSinThetaFrame(kSide, kSide, s.ori, 0.0f, &istmax, &st);
}

void BM_ThresholdCurve(benchmark::State& state) {
    usePool(static_cast<int>(state.range(0)));
    Scene& s = scene();
    xrayc::XCFrame<unsigned short> st("ST", kSide, kSide);
    int istmax = 0;
    // The curve needs the sin-theta frame and its maximum. Both are made once, outside the loop,
    // so that only the curve is timed.
    bgfMakeSinThetaFrame(kSide, kSide, s.ori, 0.0f, &istmax, &st);
    xrayc::XCVector<float> curve(64, 0);
    for (auto _ : state)
        bgfMakeThresholdCurve(s.bg.get(), kSide, kSide, 0, istmax, &st, 0.5f, false, false, &curve);
}

void BM_MajorityPasses(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    usePool(threads);
    Scene& s = scene();
    Mask m("M", kSide, kSide);
    xrayc::XCVector<unsigned char> temp(m.nEl(), 0);
    for (auto _ : state) {
        state.PauseTiming();
        // The passes change the mask in place. Without this reset, later iterations would filter a
        // mask that is already smooth; the pause keeps the copy out of the time.
        std::copy(s.raw->data(), s.raw->data() + m.nEl(), m.data());
        state.ResumeTiming();
        for (int h : {10, 6, 2}) {
            // Each pass gets a snapshot of the mask as the previous pass left it, so the order 10,
            // 6, 2 matters. This copy is part of the timed work.
            std::copy(m.data(), m.data() + m.nEl(), temp.data());
            bgfMedFilterMaskAllCols(&m, temp, h);
        }
    }
    state.counters["threads"] = threads;
}

void BM_Erosion(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    usePool(threads);
    Scene& s = scene();
    Mask m("M", kSide, kSide);
    xrayc::XCVector<unsigned char> temp(m.nEl(), 0);
    for (auto _ : state) {
        state.PauseTiming();
        // Starts again from the unshrunk mask; otherwise each iteration would erode what the last
        // one had left.
        std::copy(s.raw->data(), s.raw->data() + m.nEl(), m.data());
        state.ResumeTiming();
        bgfShrinkActiveMask(&m, kSide, kSide, 15, &temp);
    }
    state.counters["threads"] = threads;
}

// Registers the powers of two up to the number of logical processors, then that number itself if
// it is not one of them. With 6 processors the arguments are 1, 2, 4 and 6: at t = 4, 8 exceeds 6
// and 4 is not 6, so 6 is added. With 8 they are 1, 2, 4 and 8.
void threadArgs(benchmark::internal::Benchmark* b) {
    const int n = xrayc::thrGetNumLogicalProcessors();
    for (int t = 1; t <= n; t *= 2) {
        b->Arg(t);
        if (t * 2 > n && t != n) b->Arg(n);
    }
}

}  // namespace

BENCHMARK(BM_WholeBuild)->Apply(threadArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
// This phase and the threshold curve run at one thread only, so subtracting the phases from the
// whole build to get the pixel test works with the one-thread figures.
BENCHMARK(BM_SinThetaFrame)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThresholdCurve)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MajorityPasses)->Apply(threadArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Erosion)->Apply(threadArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
