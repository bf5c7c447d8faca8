// Shared pieces of the benchmark programs: a counting replacement of the global allocator (a
// timed loop that must not allocate reads benchAllocs() before and after), and the worker pool
// the sliced benchmarks run on. Include it from one source file per program only: it defines
// the replacement operator new and delete.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "xrayc/thr_lib.h"

inline std::atomic<long> gBenchAllocs{0};

inline long benchAllocs() {
    return gBenchAllocs.load(std::memory_order_relaxed);
}

// GCC 12 takes the free() of a block from a replaced operator new for a mismatch; both sides
// here are malloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    gBenchAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n > 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

// Threads a sliced benchmark may use, the calling one included.
inline int benchThreads() {
    return xrayc::thrGetNumLogicalProcessors();
}

// A global pool of exactly threads - 1 workers (none for one thread).
inline void benchEnsurePool(int threads) {
    const int workers = threads - 1;
    if (xrayc::thrGetGlobalPoolSize() == (workers > 0 ? workers : 0)) return;
    if (xrayc::thrGetGlobalPoolSize() > 0) xrayc::thrTerminateGlobalThreadPool();
    if (workers >= 1) xrayc::thrCreateGlobalThreadPool(workers, false, false);
}

// Runs fn on slices[0] in the caller and on slices[k] in pool worker k - 1, and waits.
template <class Slice>
void benchRunSliced(int threads, void (*fn)(void*), std::vector<Slice>& slices) {
    for (int k = 1; k < threads; ++k) xrayc::thrRunTaskInPool(k - 1, fn, &slices[k]);
    fn(&slices[0]);
    if (threads > 1) xrayc::thrWaitForTasksInPool(0, threads - 1);
}

// A fresh directory /tmp/<prefix>_XXXXXX for the files of one benchmark program.
inline std::string benchMakeTempDir(const char* prefix) {
    std::string t = std::string("/tmp/") + prefix + "_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) std::abort();
    return t;
}

// Runs the registered benchmarks, with dfltFilter unless the caller gave a filter (so the plain
// run skips the largest cases), then removes dir.
inline int benchMain(int argc, char** argv, const char* dfltFilter, const std::string& dir) {
    std::vector<char*> args(argv, argv + argc);
    std::string dflt = std::string("--benchmark_filter=") + dfltFilter;
    bool filtered = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_filter", 18) == 0) filtered = true;
    if (!filtered) args.push_back(dflt.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
