/*
 * Reverses the byte order of arrays of fixed-size items and copies unsigned integers between
 * widths, on hosts of either byte order.
 */
#include "xrayc/byt_lib.h"

#include <bit>
#include <cstring>

namespace xrayc {

namespace {

const bool BytIsLE = std::endian::native == std::endian::little;

}  // namespace

bool bytIsLE() {
    return BytIsLE;
}

void bytSwap2(void* src, int nobjs) {
    auto* p = static_cast<unsigned char*>(src);
    for (int i = 0; i < nobjs; ++i, p += 2) {
        std::uint16_t v;
        // Goes through memcpy because p need not be aligned for a 16-bit access.
        std::memcpy(&v, p, 2);
        v = __builtin_bswap16(v);
        std::memcpy(p, &v, 2);
    }
}

void bytSwap4(void* src, int nobjs) {
    auto* p = static_cast<unsigned char*>(src);
    for (int i = 0; i < nobjs; ++i, p += 4) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        v = __builtin_bswap32(v);
        std::memcpy(p, &v, 4);
    }
}

void bytMoveAndSwap(const void* src, void* dst, int nbytes, int nobjs, bool bSwap) {
    if (nbytes <= 0 || nobjs <= 0) return;
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    if (!bSwap) {
        std::memmove(d, s, static_cast<std::size_t>(nbytes) * static_cast<std::size_t>(nobjs));
        return;
    }
    // Here the buffers must not overlap: in place, bytes 1 2 would become 2 2, since d[0] is
    // overwritten before s[0] is read.
    for (int i = 0; i < nobjs; ++i, s += nbytes, d += nbytes)
        for (int k = 0; k < nbytes; ++k) d[k] = s[nbytes - 1 - k];
}

// Keeps the low-order bytes and zero-fills the rest without sign extension: 0x00012345 into 2
// bytes gives 0x2345, 0xFFFF into 4 gives 0x0000FFFF.
void bytAssign(const void* obj1, int nBytes1, void* obj2, int nBytes2) {
    if (nBytes2 <= 0) return;
    const int n = nBytes1 < nBytes2 ? (nBytes1 > 0 ? nBytes1 : 0) : nBytes2;
    const auto* s = static_cast<const unsigned char*>(obj1);
    auto* d = static_cast<unsigned char*>(obj2);
    if (BytIsLE) {
        // low-order bytes come first
        std::memmove(d, s, static_cast<std::size_t>(n));
        std::memset(d + n, 0, static_cast<std::size_t>(nBytes2 - n));
    } else {
        std::memmove(d + nBytes2 - n, s + nBytes1 - n, static_cast<std::size_t>(n));
        // Cleared only after the move, so that widening in place does not wipe source bytes still
        // to be copied.
        std::memset(d, 0, static_cast<std::size_t>(nBytes2 - n));
    }
}

}  // namespace xrayc
