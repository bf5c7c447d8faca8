// Reading and writing FORMAT 100 frames of 1024², 2048² and 4096² pixels through files held
// in the page cache (tmpfs where there is one), in bytes per second of four-byte pixels,
// beside memcpy of the same bytes.
// The frames look like detector frames: a background a little above the baseline, all below
// 255 (so the writer picks the one-byte encoding without baseline), and a few strong spots.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "xrayc/fra_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/thr_lib.h"

namespace {

std::string benchDir() {
    static std::string dir = [] {
        // tmpfs where there is one, so that the files are held in memory only
        const bool shm = std::filesystem::is_directory("/dev/shm");
        char tmpl[64];
        std::strcpy(tmpl, shm ? "/dev/shm/frame_bench_XXXXXX" : "/tmp/frame_bench_XXXXXX");
        if (mkdtemp(tmpl) == nullptr) std::abort();
        return std::string(tmpl);
    }();
    return dir;
}

void fillFrame(xrayc::XCFrame<unsigned int>& f, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> bg(50.0, 15.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int k = 0; k < f.nEl(); ++k) {
        const double v = bg(rng);
        f.az(k) = v < 0.0 ? 0u : static_cast<uint32_t>(v);
        if (u(rng) < 0.001) f.az(k) = static_cast<uint32_t>(300 + u(rng) * 100000);
    }
    const int nexp[5] = {1, 20000, 32, 1, 0};
    f.header().put(xrayc::hdrNEXP5, nexp, 5);
}

xrayc::XCFrame<unsigned int>& frameOf(int side) {
    static std::map<int, xrayc::XCFrame<unsigned int>*> frames;
    auto it = frames.find(side);
    if (it != frames.end()) return *it->second;
    auto* f = new xrayc::XCFrame<unsigned int>("bench", side, side);
    fillFrame(*f, 20240601u + static_cast<unsigned>(side));
    frames[side] = f;
    return *f;
}

// The file of a frame, written once and then read from the page cache.
std::string fileOf(int side) {
    const std::string p = benchDir() + "/frame" + std::to_string(side) + ".qfrm";
    if (!std::filesystem::exists(p)) {
        xrayc::XCFile f = xrayc::fraOpen(p, "", "wb");
        frameOf(side).write(f, xrayc::VALLOR, false, true, nullptr);
        xrayc::fraClose(f);
    }
    return p;
}

void BM_ReadFormat100(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    const std::string p = fileOf(side);
    xrayc::XCFrame<unsigned int> fr("read", side, side);
    fr.set(0);  // touch the pages once, as a frame queue slot that is reused
    for (auto _ : state) {
        xrayc::XCFile f = xrayc::fraOpen(p, "", "rb");
        fr.read(f, false);
        xrayc::fraClose(f);
        benchmark::DoNotOptimize(fr.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(side) * side * 4);
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(p));
}

// The same read by the thread that owns a pool of the given computing threads: large frames
// of one-byte pixels are then read and decoded in slices on all of them.
void BM_ReadFormat100OnPool(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const std::string p = fileOf(side);
    xrayc::thrTerminateGlobalThreadPool();
    if (threads > 1 && !xrayc::thrCreateGlobalThreadPool(threads - 1, false, false)) {
        state.SkipWithError("no pool");
        return;
    }
    xrayc::XCFrame<unsigned int> fr("read", side, side);
    fr.set(0);
    for (auto _ : state) {
        xrayc::XCFile f = xrayc::fraOpen(p, "", "rb");
        fr.read(f, false);
        xrayc::fraClose(f);
        benchmark::DoNotOptimize(fr.data());
    }
    xrayc::thrTerminateGlobalThreadPool();
    state.SetBytesProcessed(state.iterations() * int64_t(side) * side * 4);
}

// Writing over the frame's file while its pages are cached, as reading reads them: the
// encoder's own cost and one copy into the page cache.
void BM_WriteFormat100(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    xrayc::XCFrame<unsigned int>& fr = frameOf(side);
    const std::string p = benchDir() + "/written" + std::to_string(side) + ".qfrm";
    std::filesystem::copy_file(fileOf(side), p, std::filesystem::copy_options::overwrite_existing);
    for (auto _ : state) {
        xrayc::XCFile f = xrayc::fraOpen(p, "", "r+b");
        fr.write(f, xrayc::VALLOR, false, true, nullptr);
        xrayc::fraClose(f);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(side) * side * 4);
}

// Writing a new file each time ("wb"), as the callers do: the file system's allocation of
// fresh pages comes on top.
void BM_WriteFormat100NewFile(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    xrayc::XCFrame<unsigned int>& fr = frameOf(side);
    const std::string p = benchDir() + "/new" + std::to_string(side) + ".qfrm";
    for (auto _ : state) {
        xrayc::XCFile f = xrayc::fraOpen(p, "", "wb");
        fr.write(f, xrayc::VALLOR, false, true, nullptr);
        xrayc::fraClose(f);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(side) * side * 4);
}

void BM_Memcpy(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) * state.range(0) * 4;
    std::vector<unsigned char> src(bytes, 1), dst(bytes, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFormat100)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFormat100OnPool)
    ->ArgsProduct({{2048}, {1, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFormat100)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFormat100NewFile)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(benchDir());
    return 0;
}
