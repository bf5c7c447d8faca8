/*
 * Pins down the behaviour of XCVector that callers lean on: indexing from any origin, the
 * difference between operator= and assign, borrowed memory, error codes and printing. operator=
 * copies values by position into a vector of equal size and keeps the target's origin, while
 * assign takes over size and origin as well. An empty vector accepts any shape from either.
 */
#include "xrayc/vec_lib.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "xrayc/err_lib.h"

using xrayc::XCVector;

namespace {

// Turns a throw into a value whose code, facility and text can be checked. The copy holds just the
// XCErr part of a derived error, and a default XCErr comes back when f does not throw.
xrayc::XCErr caught(const std::function<void()>& f) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        return e;
    }
    return xrayc::XCErr();
}

}  // namespace

TEST(XCVector, IndexedFromItsOrigin) {
    XCVector<double> v(3, 1);
    v = 0.0;
    v(1) = 5.0;
    EXPECT_EQ(&v(1), &v.az(0));
    EXPECT_EQ(v.az(0), 5.0);
    EXPECT_EQ(v.origin(), 1);
    EXPECT_EQ(v.size(), 3);
    // The last valid index is origin + size - 1, here 1 + 3 - 1.
    EXPECT_EQ(v.last(), 3);

    XCVector<int> neg(2, -1);  // an origin of -1 is a value, not an end mark
    EXPECT_EQ(neg.origin(), -1);
    // Index 0 lies one past the origin -1, hence the second element.
    EXPECT_EQ(&neg(0), neg.data() + 1);
}

TEST(XCVector, TenValueConstructor) {
    XCVector<int> twelve(12, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(twelve(k), k + 1);
    // Elements beyond the ten given values are zero.
    EXPECT_EQ(twelve(10), 0);
    EXPECT_EQ(twelve(11), 0);
    XCVector<int> three(3, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    EXPECT_EQ(three.nEl(), 3);
    // Position 7 - 5 = 2 holds the third value; the seven values beyond the size are dropped.
    EXPECT_EQ(three(7), 3);
    XCVector<unsigned char> bytes(2, 0, 200, 100);
    EXPECT_EQ(bytes(1), 100);
}

TEST(XCVector, AssignmentConformsOrFails) {
    XCVector<double> four(4, 2, 1.0, 2.0, 3.0, 4.0);
    XCVector<double> three(3, 0, 9.0, 9.0, 9.0);
    const xrayc::XCErr e = caught([&] { three = four; });
    // The code is 2000 * 65536 + 4, the facility number in the upper half and the error number in
    // the lower.
    EXPECT_EQ(e.get(), 131072004);
    EXPECT_EQ(e.getFacility(), "VEC");
    EXPECT_STREQ(e.what(), "VEC:784 Arrays have different sizes");
    // The sizes are compared before anything is copied, so a failed assignment leaves the target
    // as it was.
    EXPECT_EQ(three(0), 9.0);

    XCVector<double> empty;
    empty = four;
    EXPECT_EQ(empty.size(), 4);
    EXPECT_EQ(empty.origin(), 2);
    EXPECT_NE(empty.data(), four.data());
    // The origin 2 came along with the shape, so index 5 is the fourth value.
    EXPECT_EQ(empty(5), 4.0);
}

TEST(XCVector, CopyIsPositionByPositionWhateverTheOrigins) {
    XCVector<double> src(3, 1, 10.0, 20.0, 30.0);
    XCVector<double> dst(3, 0, 0.0, 0.0, 0.0);
    dst = src;
    EXPECT_EQ(dst.origin(), 0);
    EXPECT_EQ(dst(0), src(1));
    EXPECT_EQ(dst(2), 30.0);
}

TEST(XCVector, AssignMakesADeepCopyOfAnyShape) {
    XCVector<float> src(5, 1, 1.f, 2.f, 3.f, 4.f, 5.f);
    XCVector<float> dst(3, 0);
    dst.assign(src);
    EXPECT_EQ(dst.size(), 5);
    EXPECT_EQ(dst.origin(), 1);
    EXPECT_NE(dst.data(), src.data());
    EXPECT_EQ(dst(5), 5.f);

    // same length: the block is kept, so a borrowed view writes through to its owner
    float mem[5] = {};
    XCVector<float> view(mem, 5, 0);
    view.assign(src);
    EXPECT_EQ(view.data(), mem);
    EXPECT_EQ(mem[4], 5.f);
    EXPECT_EQ(view.origin(), 1);

    XCVector<float> none;
    dst.assign(none);
    EXPECT_EQ(dst.nEl(), 0);
    dst = src;  // an emptied vector accepts any shape again
    EXPECT_EQ(dst.size(), 5);
}

TEST(XCVector, ConstructionErrorsReadArr) {
    const xrayc::XCErr e = caught([] { XCVector<double> v(0, 0); });
    EXPECT_EQ(e.get(), (2000 << 16) | 2);
    EXPECT_EQ(e.getFacility(), "ARR");
}

TEST(XCVector, SetDataPointerBorrowsCallerMemory) {
    double mem[3] = {0, 0, 0};
    {
        XCVector<double> v(5, 1);
        // The vector's own block of five gives way to the caller's three values, and the origin
        // stays 1. The array is on the stack and is read after the vector is gone, so the
        // destructor must not free it.
        v.setDataPointer(mem, 3);
        EXPECT_EQ(v.size(), 3);
        EXPECT_EQ(v.origin(), 1);
        // Equal sizes, so the values land in the borrowed block and the source's origin 7 is
        // ignored; index 3 is therefore mem[2].
        v = XCVector<double>(3, 7, 1.0, 2.0, 3.0);
        v(3) = 33.0;
    }
    EXPECT_EQ(mem[0], 1.0);
    EXPECT_EQ(mem[1], 2.0);
    EXPECT_EQ(mem[2], 33.0);
}

TEST(XCVector, PrintsEightValuesToALine) {
    struct Case {
        int n;
        const char* want;
    };
    const Case kCases[] = {
        {0, ""},
        {8, "  0  1  2  3  4  5  6  7\n"},
        {9, "  0  1  2  3  4  5  6  7\n  8"},
    };
    for (const auto& c : kCases) {
        XCVector<double> v;
        if (c.n > 0) {
            v.resize(c.n, 0);
            for (int k = 0; k < c.n; ++k) v(k) = k;
        }
        std::ostringstream os;
        // A stream normally drops its width after one item, so the printer has to apply it again
        // to each value. The line break follows the eighth value, which is why nine values end
        // without one.
        os.width(3);
        os << v;
        EXPECT_EQ(os.str(), c.want) << c.n;
    }
}

#ifndef NDEBUG
// Release builds do no index checks; debug builds stop at the first index out of range.
TEST(XCVectorDeathTest, DebugBuildsCheckIndices) {
    XCVector<double> v(3, 1);
    EXPECT_DEATH(v(4) = 1.0, "");
    EXPECT_DEATH(v(0) = 1.0, "");
    EXPECT_DEATH(v.az(3) = 1.0, "");
}
#endif
