#include "xrayc/mem_lib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "xrayc/mat_lib.h"

namespace {

TEST(MemAllocLarge, BlocksStartOnAHugePageAndHoldEveryByte) {
    const size_t kSizes[] = {1, xrayc::kMemHugePage - 1, xrayc::kMemHugePage,
                             3 * xrayc::kMemHugePage + 4096 + 7};
    for (size_t n : kSizes) {
        auto* p = static_cast<unsigned char*>(xrayc::memAllocLarge(n));
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % xrayc::kMemHugePage, 0u) << n;
        std::memset(p, 0xA5, n);  // the tail past the last whole huge page included
        EXPECT_EQ(p[0], 0xA5) << n;
        EXPECT_EQ(p[n - 1], 0xA5) << n;
        xrayc::memFreeLarge(p);
    }
    xrayc::memFreeLarge(nullptr);
    EXPECT_FALSE(xrayc::memIsLarge(xrayc::kMemHugePage - 1));
    EXPECT_TRUE(xrayc::memIsLarge(xrayc::kMemHugePage));
}

TEST(MemAllocLarge, LargeArraysCopyAssignAndFreeLikeSmallOnes) {
    // 1024 x 1024 4-byte pixels: a frame's worth, over the huge-page threshold
    for (int n : {8, 1024}) {
        xrayc::XCMatrix<unsigned int> a(n, n, 0, 0);
        a.set(7u);
        {
            const xrayc::XCMatrix<unsigned int> b(a);  // a deep copy of its own
            EXPECT_NE(b.data(), a.data()) << n;
            EXPECT_EQ(b.az(n * n - 1), 7u) << n;
            a.az(0) = 9u;
            EXPECT_EQ(b.az(0), 7u) << n;
        }
        xrayc::XCMatrix<unsigned int> c;
        c = a;
        EXPECT_EQ(c.az(0), 9u) << n;
        if (n == 1024) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % xrayc::kMemHugePage, 0u);
        }
    }
}

}  // namespace
