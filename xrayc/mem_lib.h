// Large blocks (frames, backgrounds, reflection groups) aligned to huge pages, with
// transparent huge pages asked for over their whole huge pages: the first touch of fresh
// memory then faults once per 2 MB instead of once per 4 KB, which costs more than filling it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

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
// Frees what memAllocLarge gave, as the owner of an array from memMakeLarge.
struct MemLargeFree {
    void operator()(void* p) const noexcept { memFreeLarge(p); }
};
template <class T>
using MemLargeArray = std::unique_ptr<T[], MemLargeFree>;

// n values of a plain type, left unset, in a block of memAllocLarge: a scratch array that is
// written before it is read, whose fresh pages then fault once per huge page. Throws
// std::bad_alloc when there is no memory.
template <class T>
MemLargeArray<T> memMakeLarge(size_t n) {
    static_assert(
        std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>,
        "only plain values can be left unset");
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = memAllocLarge(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return MemLargeArray<T>(static_cast<T*>(p));
}
// Asks for transparent huge pages over the whole huge pages inside [p, p + bytes) of a block
// not yet touched (a container's reserved storage); only advice.
void memAdviseHuge(void* p, size_t bytes) noexcept;
// Backs every page of [p, p + bytes) of a large block not yet touched with memory, slices of it
// on every computing thread when called by the thread that owns the pool: the kernel clears
// each fresh page at its first touch, which costs far more than filling it, and a serial fill
// of a large block would pay it on one thread. The contents are not changed; only a speed-up.
void memPopulateOnPool(void* p, size_t bytes) noexcept;

// Fills n values of size bytes from p with fill(part, count, v), in parts that meet on cache
// lines, on every computing thread when called by the thread that owns the pool and the block is
// large, else at once on the calling thread.
void memFillPartsOnPool(void* p, size_t n, size_t size,
                        void (*fill)(void* part, size_t count, const void* v),
                        const void* v) noexcept;

// Sets n values from p to v, slices of them on every computing thread when called by the
// thread that owns the pool and the block is large: a whole frame set on one thread waits on
// memory that the others could share.
template <class T>
void memFillOnPool(T* p, size_t n, std::type_identity_t<T> v) noexcept {
    static_assert(std::is_trivially_copyable_v<T> && 64 % sizeof(T) == 0,
                  "plain values that tile a cache line");
    memFillPartsOnPool(
        p, n, sizeof(T),
        [](void* part, size_t count, const void* x) {
            std::fill_n(static_cast<T*>(part), count, *static_cast<const T*>(x));
        },
        &v);
}

// An allocator whose containers leave plain values unset when they grow without a value given:
// a large array that is then filled on the pool is not first cleared on one thread.
template <class T>
struct MemUnsetAlloc : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = MemUnsetAlloc<U>;
    };
    MemUnsetAlloc() = default;
    template <class U>
    MemUnsetAlloc(const MemUnsetAlloc<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T>
using MemUnsetVector = std::vector<T, MemUnsetAlloc<T>>;

}  // namespace xrayc
