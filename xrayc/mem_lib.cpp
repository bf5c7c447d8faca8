#include "xrayc/mem_lib.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "xrayc/thr_lib.h"

namespace xrayc {

void* memAllocLarge(size_t bytes) noexcept {
    void* p = ::operator new(bytes > 0 ? bytes : 1, std::align_val_t(kMemHugePage), std::nothrow);
#ifdef MADV_HUGEPAGE
    // only advice: without it the block works the same
    if (p != nullptr && bytes >= kMemHugePage)
        madvise(p, bytes / kMemHugePage * kMemHugePage, MADV_HUGEPAGE);
#endif
    return p;
}

void memAdviseHuge(void* p, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t lo = (a + kMemHugePage - 1) / kMemHugePage * kMemHugePage;
    const uintptr_t hi = (a + bytes) / kMemHugePage * kMemHugePage;
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

namespace {

struct PopulateSlice {
    static void entry(void* args) {
        const auto* r = static_cast<const PopulateSlice*>(args);
#ifdef MADV_POPULATE_WRITE
        // a kernel without it refuses the advice, and the pages fault at their first use
        (void)madvise(r->p, r->n, MADV_POPULATE_WRITE);
#endif
    }
    void* p;
    size_t n;
};

}  // namespace

void memPopulateOnPool(void* p, size_t bytes) noexcept {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t lo = (a + kMemHugePage - 1) / kMemHugePage * kMemHugePage;
    const uintptr_t hi = (a + bytes) / kMemHugePage * kMemHugePage;
    const int nt = std::max(1, thrGetComputingThreads());
    if (hi <= lo || nt < 2 || thrGetCurrentPoolThreadID() != 0) return;
    const size_t pages = (hi - lo) / kMemHugePage;
    const size_t per = (pages + static_cast<size_t>(nt) - 1) / static_cast<size_t>(nt);
    std::vector<PopulateSlice> slices;
    try {
        for (size_t k = 0; k < pages; k += per) {
            const size_t n = std::min(per, pages - k);
            slices.push_back({reinterpret_cast<void*>(lo + k * kMemHugePage), n * kMemHugePage});
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    thrRunOnSlices(&PopulateSlice::entry, slices.data(), static_cast<int>(slices.size()));
}

void memFreeLarge(void* p) noexcept {
    if (p != nullptr) ::operator delete(p, std::align_val_t(kMemHugePage));
}

}  // namespace xrayc
