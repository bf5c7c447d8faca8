/*
 * Checks how a three-dimensional array maps index triples with freely chosen origins to one block
 * of memory, and how copying, filling and assigning behave for equal and unequal sizes.
 */
#include "xrayc/cub_lib.h"

#include <gtest/gtest.h>

#include "xrayc/err_lib.h"

using xrayc::XCCube;

TEST(XCCube, SectionIndexVariesFastestFromTheOrigins) {
    XCCube<float> c(5, 4, 3, -2, -1, 0);
    EXPECT_EQ(&c(-2, -1, 0), c.data());
    EXPECT_EQ(&c(-1, -1, 0), c.data() + 1);
    EXPECT_EQ(&c(-2, 0, 0), c.data() + 5);
    // Less the origins the indices are 4, 3 and 2, so the offset is 4 + 5 * (3 + 4 * 2) = 59, the
    // last of 60 elements.
    EXPECT_EQ(&c(2, 2, 2), c.data() + 59);
    EXPECT_EQ(&c.az(1, 2, 1), c.data() + 1 + 5 * (2 + 4 * 1));
    EXPECT_EQ(&c(-2), c.data());
    EXPECT_EQ(c.nsections(), 5);
    EXPECT_EQ(c.nrows(), 4);
    EXPECT_EQ(c.ncolumns(), 3);
    EXPECT_EQ(c.seclast(), 2);
    EXPECT_EQ(c.rowlast(), 2);
    EXPECT_EQ(c.collast(), 2);
}

TEST(XCCube, CopyAssignAndErrors) {
    XCCube<int> a(2, 2, 2, 0, 0, 0);
    for (int k = 0; k < 8; ++k) a.az(k) = k;
    XCCube<int> b(a);
    a = 0;
    EXPECT_EQ(b(1, 1, 1), 7);
    XCCube<int> c(2, 2, 2, 5, 5, 5);
    c = b;
    EXPECT_EQ(c(5, 5, 5), 0);
    EXPECT_EQ(c(6, 6, 6), 7);
    XCCube<int> d(2, 2, 3, 0, 0, 0);
    try {
        d = b;
        FAIL();
    } catch (const xrayc::XCErr& e) {
        EXPECT_STREQ(e.what(), "CUB:784 Arrays have different sizes");
    }
    int mem[8] = {};
    // d now uses mem with the size of b, so the assignment refused above succeeds.
    d.setDataPointer(mem, 2, 2, 2);
    d = b;
    EXPECT_EQ(mem[7], 7);
}
