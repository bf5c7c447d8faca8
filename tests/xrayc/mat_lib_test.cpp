/*
 * Checks the indexing, ownership and errors of XCMatrix, mostly by comparing element addresses
 * with data(). Indices count from the row and column origins, while az counts from zero whatever
 * the origins are. A non-const pointer makes a view of the caller's block; a const pointer or a
 * copy gets its own.
 */
#include "xrayc/mat_lib.h"

#include <gtest/gtest.h>

#include "xrayc/err_lib.h"

using xrayc::XCMatrix;

TEST(XCMatrix, ElementPositionsAreColumnByColumn) {
    XCMatrix<double> m(2, 3, 0, 0);
    EXPECT_EQ(&m(1, 0), m.data() + 1);
    EXPECT_EQ(&m(0, 1), m.data() + 2);
    // Row 1, column 2 with 2 rows: 1 + 2 * 2 = 5.
    EXPECT_EQ(&m.az(1, 2), m.data() + 5);
    EXPECT_EQ(m.nrows(), 2);
    EXPECT_EQ(m.ncolumns(), 3);
}

TEST(XCMatrix, LinearIndexCountsFromTheRowOrigin) {
    XCMatrix<double> m(2, 3, 1, 1);
    EXPECT_EQ(&m(1), &m(1, 1));
    EXPECT_EQ(&m(2), &m(2, 1));
    EXPECT_EQ(&m(3), &m(1, 2));
    EXPECT_EQ(&m.az(2), &m(1, 2));
    EXPECT_EQ(m.rowlast(), 2);
    EXPECT_EQ(m.collast(), 3);

    XCMatrix<int> neg(2, 2, 0, -1);
    EXPECT_EQ(neg.colorig(), -1);
    EXPECT_EQ(&neg(0, -1), neg.data());
}

TEST(XCMatrix, ViewsCopiesAndResize) {
    unsigned int mem[6] = {1, 2, 3, 4, 5, 6};
    XCMatrix<unsigned int> view(mem, 2, 3, 0, 0);
    EXPECT_EQ(view(1, 2), 6u);
    const unsigned int* cmem = mem;
    XCMatrix<unsigned int> owned(cmem, 3, 2, 0, 0);
    // Position 2 + 3 * 1 = 5, so a shared block would change mem[5].
    owned(2, 1) = 60;
    EXPECT_EQ(mem[5], 6u);
    XCMatrix<unsigned int> copy(view);
    copy(0, 0) = 10;
    EXPECT_EQ(mem[0], 1u);

    view.resize(3, 2, 0, 0);  // same count: the caller's block is kept
    EXPECT_EQ(view.data(), mem);
    view.resize(4, 4, 0, 0);
    EXPECT_NE(view.data(), mem);
    EXPECT_EQ(view.nEl(), 16);

    XCMatrix<unsigned char> m;
    m.resize(2, 2, 0, 0);
    m = 255;
    EXPECT_EQ(m(1, 1), 255);

    try {
        XCMatrix<float> bad(3, 0, 0, 0);
        FAIL();
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), (2000 << 16) | 2);
    }
}

TEST(XCMatrix, AssignmentErrorsReadMat) {
    XCMatrix<double> a(2, 3, 0, 0), b(3, 2, 0, 0);
    a = 1.0;
    b = 2.0;
    try {
        // Both hold 6 elements, but assignment compares shapes; assign takes over the source's
        // shape instead.
        a = b;
        FAIL();
    } catch (const xrayc::XCErr& e) {
        EXPECT_STREQ(e.what(), "MAT:784 Arrays have different sizes");
    }
    a.assign(b);
    EXPECT_EQ(a.nrows(), 3);
    EXPECT_EQ(a(2, 1), 2.0);
}
