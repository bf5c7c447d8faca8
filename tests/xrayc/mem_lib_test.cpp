#include "xrayc/mem_lib.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/xrayc/pool_threads.h"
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

TEST(MemMakeLarge, ArraysStartOnAHugePageAndRefuseSizesThatOverflow) {
    for (size_t n : {size_t{0}, size_t{3}, xrayc::kMemHugePage / 2 + 5}) {
        xrayc::MemLargeArray<int16_t> a = xrayc::memMakeLarge<int16_t>(n);
        ASSERT_NE(a.get(), nullptr) << n;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.get()) % xrayc::kMemHugePage, 0u) << n;
        for (size_t i = 0; i < n; ++i) a[i] = static_cast<int16_t>(i);
        if (n > 0) {
            EXPECT_EQ(a[n - 1], static_cast<int16_t>(n - 1)) << n;
        }
    }
    EXPECT_THROW(xrayc::memMakeLarge<int32_t>(static_cast<size_t>(-1) / 2), std::bad_alloc);
}

// Backing a block with memory on the pool is only a speed-up: bytes already written stay as
// they are, and blocks of any alignment and size are taken, at any thread count.
TEST(MemPopulateOnPool, LeavesEveryWrittenByteAsItWas) {
    const size_t n = 5 * xrayc::kMemHugePage + 12345;
    auto pattern = [](size_t i) { return static_cast<unsigned char>(i * 7 + 1); };
    for (int threads : {1, 3, 8}) {
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
        auto* p = static_cast<unsigned char*>(xrayc::memAllocLarge(n));
        ASSERT_NE(p, nullptr);
        const size_t half = n / 2;  // the rest of the block is not yet touched
        for (size_t i = 0; i < half; ++i) p[i] = pattern(i);
        xrayc::memPopulateOnPool(p, n);
        xrayc::memPopulateOnPool(p + 3, n - 100);  // neither end on a huge page
        xrayc::memPopulateOnPool(p + 1, 10);       // inside one page
        size_t wrong = 0;
        for (size_t i = 0; i < half; ++i) wrong += p[i] != pattern(i);
        EXPECT_EQ(wrong, 0u) << threads;
        for (size_t i = half; i < n; ++i) p[i] = pattern(i);
        wrong = 0;
        for (size_t i = 0; i < n; ++i) wrong += p[i] != pattern(i);
        EXPECT_EQ(wrong, 0u) << threads;
        xrayc::memFreeLarge(p);
    }
    ASSERT_NO_FATAL_FAILURE(usePoolThreads(1));
}

// The pooled fill sets exactly the values asked for, at any thread count, for values of every
// width and blocks that neither start nor end on a cache line, and leaves the values beside
// them alone.
template <class T>
class MemFillOnPool : public ::testing::Test {};
using FillWidths = ::testing::Types<uint16_t, unsigned int, int64_t>;
TYPED_TEST_SUITE(MemFillOnPool, FillWidths);

TYPED_TEST(MemFillOnPool, SetsEveryValueOfTheBlockAndNoneBesideIt) {
    using T = TypeParam;
    const T old = T(5), fill = T(~T(0));
    const size_t total = xrayc::kMemHugePage / sizeof(T) + 4099;  // over the pooled threshold
    for (int threads : {1, 3, 8}) {
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
        std::vector<T> v(total, old);
        for (size_t from : {size_t{0}, size_t{3}}) {
            for (size_t n : {size_t{0}, size_t{17}, total - 7}) {
                std::fill(v.begin(), v.end(), old);
                xrayc::memFillOnPool(v.data() + from, n, fill);
                size_t wrong = 0;
                for (size_t i = 0; i < total; ++i)
                    wrong += v[i] != (i >= from && i < from + n ? fill : old);
                EXPECT_EQ(wrong, 0u) << threads << " " << from << " " << n;
            }
        }
    }
    ASSERT_NO_FATAL_FAILURE(usePoolThreads(1));
}

// A heap block seldom starts on a huge page. Its small pages before the first whole huge page
// and after the last are backed on the pool as well, or the first fill pays for them on one
// thread; pages outside the block are left alone.
TEST(MemPopulateOnPool, BacksTheSmallPagesAtBothEndsOfAnUnalignedBlock) {
#ifndef MADV_POPULATE_WRITE
    GTEST_SKIP() << "no MADV_POPULATE_WRITE";
#else
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t span = 8 * xrayc::kMemHugePage;
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto* base = static_cast<unsigned char*>(m);
    if (madvise(base, page, MADV_POPULATE_WRITE) != 0) {
        munmap(m, span);
        GTEST_SKIP() << "the kernel refuses MADV_POPULATE_WRITE";
    }
    auto resident = [&](size_t fromPage, size_t toPage) {
        std::vector<unsigned char> in(span / page);
        EXPECT_EQ(mincore(base, span, in.data()), 0);
        size_t n = 0;
        for (size_t k = fromPage; k < toPage; ++k) n += in[k] & 1;
        return n;
    };
    // starts a page and some bytes past the mapping's (already backed) first page and ends
    // inside a page, neither end on a huge page
    const size_t offset = xrayc::kMemHugePage / 2 + 3 * page + 5;
    const size_t bytes = 5 * xrayc::kMemHugePage + 12345;
    const size_t firstPage = offset / page, endPage = (offset + bytes + page - 1) / page;
    ASSERT_NO_FATAL_FAILURE(usePoolThreads(3));
    xrayc::memPopulateOnPool(base + offset, bytes);
    EXPECT_EQ(resident(firstPage, endPage), endPage - firstPage);
    EXPECT_EQ(resident(1, firstPage), 0u);
    EXPECT_EQ(resident(endPage, span / page), 0u);
    ASSERT_NO_FATAL_FAILURE(usePoolThreads(1));
    munmap(m, span);
#endif
}

}  // namespace
