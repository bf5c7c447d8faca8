// Byte order of binary data read from or written to files of a fixed byte order, and
// in-place conversion of pixel buffers between 1-, 2- and 4-byte unsigned element types.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace xrayc {

typedef std::uint8_t xcBYTE;
typedef std::uint16_t xcWORD;
typedef std::uint32_t xcDWORD;

bool bytIsLE();
void bytSwap2(void* src, int nobjs);
void bytSwap4(void* src, int nobjs);
void bytMoveAndSwap(const void* src, void* dst, int nbytes, int nobjs, bool bSwap);
void bytAssign(const void* obj1, int nBytes1, void* obj2, int nBytes2);

// Converts nObjs values from S to D by value (narrowing keeps the low-order bits). Works in
// place with dst at the address of src: widening runs from the last element to the first,
// narrowing from the first to the last. Elements go through memcpy because the two views
// of one buffer alias.
template <class S, class D>
inline void bytExpand(const S* src, D* dst, int nObjs) {
    static_assert(std::is_unsigned_v<S> && std::is_unsigned_v<D>);
    if (nObjs <= 0) return;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    unsigned char* d = reinterpret_cast<unsigned char*>(dst);
    if constexpr (sizeof(S) == sizeof(D)) {
        std::memmove(d, s, sizeof(S) * static_cast<std::size_t>(nObjs));
    } else if constexpr (sizeof(D) > sizeof(S)) {
        for (std::size_t i = static_cast<std::size_t>(nObjs); i-- > 0;) {
            S v;
            std::memcpy(&v, s + i * sizeof(S), sizeof(S));
            const D w = static_cast<D>(v);
            std::memcpy(d + i * sizeof(D), &w, sizeof(D));
        }
    } else {
        for (std::size_t i = 0; i < static_cast<std::size_t>(nObjs); ++i) {
            S v;
            std::memcpy(&v, s + i * sizeof(S), sizeof(S));
            const D w = static_cast<D>(v);
            std::memcpy(d + i * sizeof(D), &w, sizeof(D));
        }
    }
}

}  // namespace xrayc
