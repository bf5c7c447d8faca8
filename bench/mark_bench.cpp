// Mark-up frames: markWrite of 1024² and 2048² frames with 2% of their pixels marked, beside
// writing the same frame (its pixels already converted as the mark-up file holds them)
// through a temporary without a mark table; both refill the slot first, since the write
// converts and packs it; in both native formats. And the drawing of a 10 x 10 box under one
// mutex at 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "bench/bench_util.h"
#include "engine/mark_lib.h"
#include "framebg/frq_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;

const std::string& benchDir() {
    static const std::string dir = benchMakeTempDir("mark_bench");
    return dir;
}

// A detector-like frame: background near 50, a few strong pixels, a few masked and a few
// spot-marked pixels, and 2% of its overlay marked.
struct Source {
    // converted: the pixels as the mark-up file holds them, for the plain write
    Source(int side, bool converted) : frame("src", side, side) {
        std::mt19937 rng(7u + static_cast<unsigned>(side));
        std::normal_distribution<double> bg(50.0, 15.0);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (int k = 0; k < frame.nEl(); ++k) {
            const double v = bg(rng);
            unsigned int p = v < 0.0 ? 0u : static_cast<unsigned int>(v);
            const double r = u(rng);
            if (r < 0.001)
                p = static_cast<unsigned int>(300 + u(rng) * 100000);
            else if (r < 0.002)
                p = 0xFFFFFFFFu;
            else if (r < 0.01)
                p |= 0x80000000u;
            if (converted)
                p = p == 0xFFFFFFFFu ? 0u : (p & 0x80000000u ? (p & 0x7FFFFFFFu) + 32 : p);
            frame.az(k) = p;
        }
        overlay.resize(frame.nEl());
        for (unsigned char& o : overlay) {
            const double r = u(rng);
            o = r < 0.02 ? static_cast<unsigned char>(r < 0.01 ? 255 : 1) : 0;
        }
    }
    void refill(Frame* f) const {
        std::memcpy(f->data(), frame.data(), sizeof(unsigned int) * frame.nEl());
        f->header() = frame.header();
        if (f->markup().nEl() != f->nEl()) f->enableMarkupOverlay();
        std::memcpy(f->markup().data(), overlay.data(), overlay.size());
    }
    Frame frame;
    std::vector<unsigned char> overlay;
};

const char* extOf(int format) {
    return format == 1 ? ".qfrm" : ".001";
}

void BM_MarkWrite(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    const int format = static_cast<int>(state.range(1));
    const Source src(side, false);
    FrameQueue q(side, side, 0, 0);
    q.pLRU()->m_pathname = std::string("xtal_0001") + extOf(format);
    markSetOutputDir(benchDir());
    for (auto _ : state) {
        src.refill(&q.pLRU()->m_frame);
        markWrite(&q, true);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(side) * side * 4);
}

void BM_PlainWrite(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    const int format = static_cast<int>(state.range(1));
    const Source src(side, true);
    Frame f("slot", side, side);
    const std::string target = benchDir() + "/plain_0001" + extOf(format);
    for (auto _ : state) {
        src.refill(&f);
        xrayc::XCTempFile tf;
        if (tf.open(target, "", true) != 0) state.SkipWithError("cannot write");
        f.write(tf.file(), format == 1 ? xrayc::VALLOR : xrayc::KUVOI, false, false, nullptr);
        if (tf.commit() != 0) state.SkipWithError("cannot commit");
    }
    state.SetBytesProcessed(state.iterations() * int64_t(side) * side * 4);
}

// format 1: current native (".qfrm"), 0: old native
BENCHMARK(BM_MarkWrite)->ArgsProduct({{1024, 2048}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->ArgsProduct({{1024, 2048}, {0, 1}})->Unit(benchmark::kMillisecond);

// One shared frame and mutex, as the engine draws every spot of a frame into one overlay.
Frame gShared("shared", 1024, 1024);
void* gMutex = nullptr;

void BM_DrawBoxUnderMutex(benchmark::State& state) {
    unsigned int seq = static_cast<unsigned int>(state.thread_index()) * 7919u;
    for (auto _ : state) {
        const int x = static_cast<int>((seq * 37u) % 1000u),
                  y = static_cast<int>((seq * 91u) % 1000u);
        xrayc::thrLockMutex(gMutex);
        markDrawBox(&gShared, x, y, x + 9, y + 9, 255, seq);
        xrayc::thrUnlockMutex(gMutex);
        ++seq;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawBoxUnderMutex)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // made before any thread draws
    xrayc::thrCreateMutex(&gMutex);
    gShared.enableMarkupOverlay();
    return benchMain(argc, argv, ".", benchDir());
}
