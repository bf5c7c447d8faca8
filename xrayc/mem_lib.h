// Large blocks (frames, backgrounds, reflection groups) aligned to huge pages, with
// transparent huge pages asked for over their whole huge pages: the first touch of fresh
// memory then faults once per 2 MB instead of once per 4 KB, which costs more than filling it.
#pragma once

#include <cstddef>

namespace xrayc {

// Blocks of this many bytes or more are worth a huge-page alignment.
constexpr size_t kMemHugePage = size_t(2) << 20;

// Whether a block of bytes goes to memAllocLarge.
inline bool memIsLarge(size_t bytes) {
    return bytes >= kMemHugePage;
}
// An uninitialised block of bytes on a huge-page boundary; null when there is no memory.
void* memAllocLarge(size_t bytes) noexcept;
// Frees a block of memAllocLarge (null does nothing).
void memFreeLarge(void* p) noexcept;
// Asks for transparent huge pages over the whole huge pages inside [p, p + bytes) of a block
// not yet touched (a container's reserved storage); only advice.
void memAdviseHuge(void* p, size_t bytes) noexcept;
// Backs every page of [p, p + bytes) of a large block not yet touched with memory, slices of it
// on every computing thread when called by the thread that owns the pool: the kernel clears
// each fresh page at its first touch, which costs far more than filling it, and a serial fill
// of a large block would pay it on one thread. The contents are not changed; only a speed-up.
void memPopulateOnPool(void* p, size_t bytes) noexcept;

}  // namespace xrayc
