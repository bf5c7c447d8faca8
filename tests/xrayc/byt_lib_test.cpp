/*
 * Checks the byte-order test, the in-place swaps, the copy with optional swapping, and the
 * conversions between integer widths. Most cases lay out small byte patterns whose positions show
 * where each byte went. The in-place conversions matter most, since source and target are the same
 * buffer and the order of the steps decides whether unread values survive.
 */
#include "xrayc/byt_lib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Only a little-endian machine stores the low byte of 1 first, so the first byte tells the order
// independently of the library.
TEST(BytOrder, KnowsTheMachine) {
    const std::uint32_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    EXPECT_EQ(xrayc::bytIsLE(), first == 1);
}

// The count is in values, not bytes: 2 covers eight bytes for the 4-byte swap and four for the
// 2-byte one. A count of zero must leave the buffer alone.
TEST(BytSwap, ReversesEachValueInPlace) {
    Bytes b4 = {1, 2, 3, 4, 5, 6, 7, 8};
    xrayc::bytSwap4(b4.data(), 2);
    EXPECT_EQ(b4, (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
    Bytes b2 = {1, 2, 3, 4};
    xrayc::bytSwap2(b2.data(), 2);
    EXPECT_EQ(b2, (Bytes{2, 1, 4, 3}));
    xrayc::bytSwap2(b2.data(), 0);
    xrayc::bytSwap4(b2.data(), 0);
    EXPECT_EQ(b2, (Bytes{2, 1, 4, 3}));
    // unaligned start
    Bytes odd = {9, 1, 2, 3, 4};
    // The start is one byte into the buffer, so the leading 9 must stay where it is.
    xrayc::bytSwap4(odd.data() + 1, 1);
    EXPECT_EQ(odd, (Bytes{9, 4, 3, 2, 1}));
}

TEST(BytMoveAndSwap, CopiesWithOrWithoutSwapping) {
    const Bytes src = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes dst(8, 0);
    // The third argument is the width and the fourth the count. One 4-byte value fills only the
    // first half, and the zeros behind it show that nothing more was written.
    xrayc::bytMoveAndSwap(src.data(), dst.data(), 4, 1, true);
    EXPECT_EQ(dst, (Bytes{4, 3, 2, 1, 0, 0, 0, 0}));
    xrayc::bytMoveAndSwap(src.data(), dst.data(), 2, 4, true);
    EXPECT_EQ(dst, (Bytes{2, 1, 4, 3, 6, 5, 8, 7}));
    xrayc::bytMoveAndSwap(src.data(), dst.data(), 4, 2, false);
    EXPECT_EQ(dst, src);
    // without swapping the areas may overlap
    Bytes ov = {1, 2, 3, 4, 5, 6};
    // Four bytes move up by two. A simple forward copy would read bytes it had already overwritten
    // and end in 1, 2, 1, 2, 1, 2.
    xrayc::bytMoveAndSwap(ov.data(), ov.data() + 2, 2, 2, false);
    EXPECT_EQ(ov, (Bytes{1, 2, 1, 2, 3, 4}));
}

// Cutting keeps the low half, 0x5678 of 0x12345678, whatever the byte order. The wider targets
// start with nonzero bits, so the upper bytes must really be cleared, and 0x80 must not spread its
// top bit as a sign.
TEST(BytAssign, CutsOrWidensWithoutSign) {
    const std::uint32_t v32 = 0x12345678;
    std::uint16_t v16 = 0;
    xrayc::bytAssign(&v32, 4, &v16, 2);
    EXPECT_EQ(v16, 0x5678);
    const std::uint16_t ff = 0xFFFF;
    std::uint32_t w = 0xDEADBEEF;
    xrayc::bytAssign(&ff, 2, &w, 4);
    EXPECT_EQ(w, 0x0000FFFFu);
    const std::uint8_t b = 0x80;
    std::uint64_t q = ~0ull;
    xrayc::bytAssign(&b, 1, &q, 8);
    EXPECT_EQ(q, 0x80u);
}

TEST(BytExpand, ConvertsInPlace) {
    {
        // Widening in place has to keep later bytes until they are read: storing the first word
        // covers bytes 0 and 1, and byte 1 still holds the second value.
        alignas(4) unsigned char buf[12] = {1, 2, 3};
        xrayc::bytExpand(reinterpret_cast<xrayc::xcBYTE*>(buf),
                         reinterpret_cast<xrayc::xcWORD*>(buf), 3);
        xrayc::xcWORD w[3];
        std::memcpy(w, buf, sizeof w);
        EXPECT_EQ(w[0], 1);
        EXPECT_EQ(w[1], 2);
        EXPECT_EQ(w[2], 3);
    }
    {
        const xrayc::xcWORD in[3] = {0x0102, 0x0304, 0x0506};
        alignas(4) unsigned char buf[6];
        std::memcpy(buf, in, sizeof in);
        xrayc::bytExpand(reinterpret_cast<xrayc::xcWORD*>(buf),
                         reinterpret_cast<xrayc::xcBYTE*>(buf), 3);
        EXPECT_EQ(buf[0], 0x02);
        EXPECT_EQ(buf[1], 0x04);
        EXPECT_EQ(buf[2], 0x06);
    }
    {
        // Narrowing drops the upper half without limiting the value, so 0xFFFF8001 becomes 0x8001.
        const xrayc::xcDWORD in[2] = {0x00010203, 0xFFFF8001};
        alignas(4) unsigned char buf[8];
        std::memcpy(buf, in, sizeof in);
        xrayc::bytExpand(reinterpret_cast<xrayc::xcDWORD*>(buf),
                         reinterpret_cast<xrayc::xcWORD*>(buf), 2);
        xrayc::xcWORD w[2];
        std::memcpy(w, buf, sizeof w);
        EXPECT_EQ(w[0], 0x0203);
        EXPECT_EQ(w[1], 0x8001);
    }
}

TEST(BytExpand, RoundTripsAWholeBufferEveryWay) {
    // widen 8 -> 16 -> 32 in place, then narrow back, over a buffer long enough to vectorise
    constexpr int n = 1000;
    // Sized for the widest stage, since bytes, words and double words all share this one block.
    std::vector<xrayc::xcDWORD> store(n);
    auto* bytes = reinterpret_cast<xrayc::xcBYTE*>(store.data());
    // The cast wraps at 256, so i = 37 gives 259 - 256 = 3, and the checks below repeat the same
    // cast.
    for (int i = 0; i < n; ++i) bytes[i] = static_cast<xrayc::xcBYTE>(i * 7);
    auto* words = reinterpret_cast<xrayc::xcWORD*>(store.data());
    xrayc::bytExpand(bytes, words, n);
    xrayc::bytExpand(words, store.data(), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(store[i], static_cast<xrayc::xcBYTE>(i * 7)) << i;
    xrayc::bytExpand(store.data(), words, n);
    xrayc::bytExpand(words, bytes, n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(bytes[i], static_cast<xrayc::xcBYTE>(i * 7)) << i;
    xrayc::bytExpand(store.data(), store.data(), 0);
}

}  // namespace
