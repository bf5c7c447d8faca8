#include "xrayc/mem_lib.h"

#include <sys/mman.h>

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

void memFreeLarge(void* p) noexcept {
    if (p != nullptr) ::operator delete(p, std::align_val_t(kMemHugePage));
}

}  // namespace xrayc
