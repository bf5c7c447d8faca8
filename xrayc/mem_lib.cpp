#include "xrayc/mem_lib.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// A slice's share of the block: of the small pages before the first whole huge page, of the
// whole huge pages, and of the small pages after the last.
struct PopulateSlice {
    struct Range {
        uintptr_t from = 0, to = 0;
    };
    static void entry(void* args) {
        const auto* r = static_cast<const PopulateSlice*>(args);
#ifdef MADV_POPULATE_WRITE
        // a kernel without it refuses the advice, and the pages fault at their first use
        for (const Range& g : r->ranges)
            if (g.to > g.from)
                (void)madvise(reinterpret_cast<void*>(g.from), g.to - g.from, MADV_POPULATE_WRITE);
#else
        (void)r;
#endif
    }
    Range ranges[3];
};

// Share j of count of [from, to), in whole units.
PopulateSlice::Range shareOf(uintptr_t from, uintptr_t to, uintptr_t unit, int j, int count) {
    const uintptr_t units = (to - from) / unit;
    return {from + unit * (units * static_cast<uintptr_t>(j) / static_cast<uintptr_t>(count)),
            from + unit * (units * static_cast<uintptr_t>(j + 1) / static_cast<uintptr_t>(count))};
}

uintptr_t smallPageBytes() {
    static const uintptr_t page = [] {
        const long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<uintptr_t>(n) : uintptr_t{4096};
    }();
    return page;
}

}  // namespace

void memPopulateOnPool(void* p, size_t bytes) noexcept {
    const int nt = std::max(1, thrGetComputingThreads());
    if (bytes < kMemHugePage || nt < 2 || thrGetCurrentPoolThreadID() != 0) return;
    // A block from the heap seldom starts on a huge page: its first and last pieces fault a
    // small page at a time, which costs most per byte, so every thread takes a share of them.
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t page = smallPageBytes();
    const uintptr_t first = a / page * page;
    const uintptr_t last = (a + bytes + page - 1) / page * page;
    const uintptr_t lo = std::min((a + kMemHugePage - 1) / kMemHugePage * kMemHugePage, last);
    const uintptr_t hi = std::max((a + bytes) / kMemHugePage * kMemHugePage, lo);
    std::vector<PopulateSlice> slices;
    try {
        slices.resize(static_cast<size_t>(nt));
    } catch (const std::bad_alloc&) {
        return;
    }
    for (int j = 0; j < nt; ++j) {
        PopulateSlice& s = slices[static_cast<size_t>(j)];
        s.ranges[0] = shareOf(first, lo, page, j, nt);
        s.ranges[1] = shareOf(lo, hi, kMemHugePage, j, nt);
        s.ranges[2] = shareOf(hi, last, page, j, nt);
    }
    thrRunOnSlices(&PopulateSlice::entry, slices.data(), nt);
}

namespace {

// The block in pieces that the threads claim in turn: the first touch of fresh memory costs
// one thread far more than another (the host backs its pages), and fixed slices would wait for
// the slowest. Pieces meet on cache lines of the address space, so that no two threads write
// one line: each cut is the first value at or after a piece boundary, which a block of values
// aligned to their size (a divisor of the line) always has.
struct FillPieces {
    static constexpr uintptr_t kPiece = 256 * 1024;

    FillPieces(void* block, size_t count, size_t width, void (*f)(void*, size_t, const void*),
               const void* value)
        : p(block), n(count), size(width), fill(f), v(value) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        npieces = (a + n * size - 1) / kPiece - a / kPiece + 1;
    }

    static void entry(void* args) {
        auto* f = *static_cast<FillPieces**>(args);
        for (size_t k = f->next.fetch_add(1); k < f->npieces; k = f->next.fetch_add(1)) {
            const size_t from = f->cut(k), to = f->cut(k + 1);
            f->fill(static_cast<char*>(f->p) + from * f->size, to - from, f->v);
        }
    }
    // The first value of piece k (k = npieces: n).
    size_t cut(size_t k) const {
        if (k == 0) return 0;
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        const uintptr_t at = (a / kPiece + k) * kPiece;
        return std::min(n, static_cast<size_t>((at - a + size - 1) / size));
    }

    void* p;
    size_t n, size;
    void (*fill)(void*, size_t, const void*);
    const void* v;
    size_t npieces = 0;
    std::atomic<size_t> next{0};
};

}  // namespace

void memFillPartsOnPool(void* p, size_t n, size_t size,
                        void (*fill)(void* part, size_t count, const void* v),
                        const void* v) noexcept {
    const int nt = std::max(1, thrGetComputingThreads());
    if (n * size < kMemHugePage || nt < 2 || thrGetCurrentPoolThreadID() != 0) {
        fill(p, n, v);
        return;
    }
    FillPieces f(p, n, size, fill, v);
    FillPieces* args[64];
    const int count = std::min(nt, 64);
    std::fill_n(args, count, &f);
    thrRunOnSlices(&FillPieces::entry, args, count);
}

void memFreeLarge(void* p) noexcept {
    if (p != nullptr) ::operator delete(p, std::align_val_t(kMemHugePage));
}

}  // namespace xrayc
