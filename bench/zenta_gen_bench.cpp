// The synthetic demo run: the whole generation against writing the same 60 frames, made
// beforehand, with the frame writer alone (the same temporary-file path), into one folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/zenta_gen.h"
#include "xrayc/img_lib.h"

namespace {

GenOptions demo() {
    GenOptions o;
    o.dir = (std::filesystem::temp_directory_path() / "zenta_gen_bench").string();
    std::filesystem::create_directories(o.dir);
    return o;
}

void wholeRun(benchmark::State& state) {
    const GenOptions o = demo();
    for (auto _ : state) benchmark::DoNotOptimize(genRun(o).spots.size());
}
BENCHMARK(wholeRun)->Unit(benchmark::kMillisecond);

void framesOnly(benchmark::State& state) {
    const GenOptions o = demo();
    const GenPlan plan = genPlan(o);
    genStartNoise(plan);
    std::vector<xrayc::XCFrame<unsigned int>> frames;
    frames.reserve(static_cast<size_t>(o.frames));
    for (int i = 0; i < o.frames; ++i) {
        frames.emplace_back(o.name, o.size, o.size);
        genRenderFrame(plan, i, &frames.back());
    }
    for (auto _ : state) {
        for (int i = 0; i < o.frames; ++i) genWriteFrame(plan, i, &frames[static_cast<size_t>(i)]);
    }
}
BENCHMARK(framesOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
