#include "xrayc/mem_lib.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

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

void memFreeLarge(void* p) noexcept {
    if (p != nullptr) ::operator delete(p, std::align_val_t(kMemHugePage));
}

}  // namespace xrayc
