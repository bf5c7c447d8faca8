// A whole initial-background build from frame files already in the file cache: 8 frames of
// 1024^2 (no interleave, both passes read every frame), at 1..N computing threads. The
// counter "frames/s" counts frames read, two per frame of the series.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "framebg/frq_lib.h"
#include "framebg/into_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace {

constexpr int kSide = 1024;
constexpr int kFrames = 8;

int quiet(const std::string&) {
    return 0;
}
int quietWarn(int, bool, const std::string&) {
    return 0;
}

std::string frameName(const std::string& dir, int k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "/bench_01_%04d.qfrm", k);
    return dir + buf;
}

// The series, written once per process.
const std::string& series() {
    static std::string dir;
    if (!dir.empty()) return dir;
    char tmpl[] = "/tmp/bgf_init_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return dir;
    dir = tmpl;
    xrayc::fraLibOpen();
    std::mt19937 gen(11);
    std::poisson_distribution<int> noise(300);
    for (int k = 1; k <= kFrames; ++k) {
        xrayc::XCFrame<unsigned int> f("bench", kSide, kSide);
        for (int j = 0; j < kSide * kSide; ++j)
            f.data()[j] = static_cast<unsigned int>(noise(gen)) + ((j % 997) == k ? 20000 : 0);
        xrayc::XCHdr& h = f.header();
        h.put(xrayc::hdrFORMAT, 100);
        h.put(xrayc::hdrCUMULATIVE, 10.0f);
        h.put(xrayc::hdrELAPSED_REQ, 10.0f);
        const float ang[4] = {20.0f, 0.5f * k, 0.0f, 45.0f};
        h.put(xrayc::hdrANGLES, ang, 4);
        h.put(xrayc::hdrAXIS, 2);
        h.put(xrayc::hdrINCREMENT, 0.5f);
        h.put(xrayc::hdrRANGE, 0.5f);
        xrayc::XCFile out = xrayc::fraOpen(frameName(dir, k), "", "wb");
        f.write(out, xrayc::VALLOR, false, true);
        xrayc::fraClose(out);
    }
    std::atexit([] { std::filesystem::remove_all(series()); });
    return dir;
}

void BM_InitialBuild(benchmark::State& state) {
    const std::string& dir = series();
    const int threads = static_cast<int>(state.range(0));
    xrayc::thrTerminateGlobalThreadPool();
    xrayc::thrSetReadingThreads(0);
    if (threads > 1) xrayc::thrCreateGlobalThreadPool(threads - 1, false, false);
    xrayc::frmSetEsdParams(xrayc::FRM_MULTIWIRE, 1.0f, 1.0f, 1.0f, 0, 1000000);
    const float none[4] = {-9999.0f, -9999.0f, -9999.0f, -9999.0f};
    intoSetFrameOverrides(UNDEFINED, none, -9999.0f, -9999.0f, -9999);
    bgfSetFrameInfoSource(intsGetFrameInfo);
    for (auto _ : state) {
        std::string bgname = "$NEW", err;
        int nsummed = 0, nshort = 0;
        float time1 = 0, timesum = 0, rangesum = 0, vnorm = 0;
        SangAngles st{}, av{};
        const int rc = bgfInit(frameName(dir, 1), "", kSide, kSide, 1, 100, 12.17f, 0.0f, 0.0,
                               false, kFrames, 1.0f, dir + "/", &bgname, &nsummed, &nshort, &time1,
                               &st, &av, &timesum, &rangesum, &vnorm, &err, quiet, quietWarn);
        if (rc != 0) state.SkipWithError(err.c_str());
    }
    state.counters["frames/s"] =
        benchmark::Counter(2.0 * kFrames * state.iterations(), benchmark::Counter::kIsRate);
    bgfTerm();
}

void threadArgs(benchmark::internal::Benchmark* b) {
    const int n = xrayc::thrGetNumLogicalProcessors();
    for (int t = 1; t <= n; t *= 2) b->Arg(t);
    if ((n & (n - 1)) != 0) b->Arg(n);
}

}  // namespace

BENCHMARK(BM_InitialBuild)->Apply(threadArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
