/*
 * Checks the index tuples, the untyped array base and the typed arrays on top of it: tuple
 * building and arithmetic, element order, shared and borrowed storage, bounds checks and error
 * texts. Expected failures run through catchErr, which turns a thrown XCErr into a plain Caught
 * value, so the code and message can be compared after the call together with the state the failed
 * call left behind. Ownership is judged by comparing data pointers, since equal pointers mean one
 * shared block. Tuples such as XCArrInd(2.0, 0) use the count form, here two zeros, and serve as
 * zero origins.
 */
#include "xrayc/arr_lib.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "xrayc/err_lib.h"
#include "xrayc/mat_lib.h"
#include "xrayc/vec_lib.h"

using xrayc::XCArray;
using xrayc::XCArrBase;
using xrayc::XCArrInd;
using xrayc::XCMatrix;
using xrayc::XCVector;

namespace {

// With nothing thrown, code stays 0 and the strings stay empty, so a test that expects an error
// fails on the comparison even if it never looks at thrown.
struct Caught {
    bool thrown = false;
    int code = 0;
    std::string facility;
    std::string what;
};

// Only XCErr is caught. Another exception type passes through to gtest and fails the test there.
Caught catchErr(const std::function<void()>& f) {
    Caught c;
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        c.thrown = true;
        c.code = e.get();
        c.facility = e.getFacility();
        c.what = e.what();
    }
    return c;
}

// The facility number sits in the upper 16 bits and the error number in the lower: arrCode(8) is
// 2000 * 65536 + 8 = 131072008.
int arrCode(int n) {
    return (2000 << 16) | n;
}

std::vector<int> values(const XCArrInd& t) {
    return std::vector<int>(std::begin(t), std::end(t));
}

// Reaches the untyped array's protected storage operations directly.
class Probe : public XCArrBase {
  public:
    Probe() {}
    Probe(int tsize, const XCArrInd& size, const XCArrInd& origin)
        : XCArrBase(tsize, size, origin) {}
    using XCArrBase::assign;
    using XCArrBase::create;
    void* data() const { return m_pBaseData; }
    // An array without a reference counter, such as an empty one, reports 0 rather than reading
    // through a null pointer.
    int count() const { return m_pRefCount != nullptr ? *m_pRefCount : 0; }
};

}  // namespace

// A -1 ends the list only after the first place, so (4, -1, 7) gives just {4} while a lone -1 is a
// real value. The pointer-and-length form has no terminator and keeps the -1 in the middle.
TEST(XCArrInd, EightIntegerFormEndsAtTheFirstMinusOneAfterTheFirst) {
    EXPECT_EQ(values(XCArrInd(4, 5, -1)), (std::vector<int>{4, 5}));
    EXPECT_EQ(values(XCArrInd(4, -1, 7)), (std::vector<int>{4}));
    EXPECT_EQ(values(XCArrInd(-1)), (std::vector<int>{-1}));
    EXPECT_EQ(values(XCArrInd(1, 2, 3, 4, 5, 6, 7, 8)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(values(XCArrInd()), (std::vector<int>{0}));
    const int v[3] = {5, -1, 6};
    EXPECT_EQ(values(XCArrInd(v, 3)), (std::vector<int>{5, -1, 6}));
}

TEST(XCArrInd, CountFormIsHeldToOneToEight) {
    EXPECT_EQ(values(XCArrInd(12.0, 7)), (std::vector<int>(8, 7)));
    EXPECT_EQ(values(XCArrInd(0.0, 3)), (std::vector<int>{3}));
    EXPECT_EQ(values(XCArrInd(2.6, 1)), (std::vector<int>{1, 1, 1}));
}

TEST(XCArrInd, AssignmentTakesTheSourceLength) {
    XCArrInd a(1, 2, 3);
    a = XCArrInd(9);
    EXPECT_EQ(values(a), (std::vector<int>{9}));
    // Self-assignment must leave the tuple as it was.
    a = a;
    EXPECT_EQ(values(a), (std::vector<int>{9}));
}

// The last element decides first, so {1, 2} ranks above {5, 1}. A difference in length shows only
// when the left tuple is the longer: {7} against {0, 7} gives 0, but the other way round gives 1.
TEST(XCArrInd, CmpComparesFromTheLastElementBackwards) {
    struct Case {
        XCArrInd a, b;
        int want;
    };
    const Case kCases[] = {
        {XCArrInd(1, 2), XCArrInd(5, 1), 1}, {XCArrInd(7), XCArrInd(0, 7), 0},
        {XCArrInd(0, 7), XCArrInd(7), 1},    {XCArrInd(1, 1), XCArrInd(1, 2), -1},
        {XCArrInd(3, 4), XCArrInd(3, 4), 0},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.a.cmp(c.b), c.want);
}

// Extents (3, 4, 5) give strides 1, 3 and 12, so (2, 1, 3) lies at 2 + 3 + 36 = 41. Taking off the
// origin (1, -2, 0) leaves (1, 3, 3), which is 1 + 9 + 36 = 46. The three-element step tuple of 2s
// doubles that to 92.
TEST(XCArrInd, OffsetsAndDistance) {
    const XCArrInd size(3, 4, 5), orig(1, -2, 0);
    EXPECT_EQ(XCArrInd(2, 1, 3).offset(size), 2 + 3 * 1 + 12 * 3);
    EXPECT_EQ(XCArrInd(2, 1, 3).offset(size, orig), 1 + 3 * 3 + 12 * 3);
    EXPECT_EQ(XCArrInd(2, 1, 3).offset(size, orig, XCArrInd(2, 2, 2)), 2 * (1 + 3 * 3 + 12 * 3));
    EXPECT_EQ(XCArrInd(2, 1, 3).distance(XCArrInd(1, -2, 0), size), 1 + 3 * 3 + 12 * 3);
}

// The count is split by the extents first and then added element by element. With extents (4, 5),
// 9 becomes (1, 2) because 9 = 1 + 2 * 4; but 2 added to (3, 0) gives (5, 0), beyond the extent of
// 4, and nothing moves on to the second index.
TEST(XCArrInd, AddByCountHasNoCarry) {
    XCArrInd t(3, 0);
    t.add(2, XCArrInd(4, 5), XCArrInd(2.0, 0));
    EXPECT_EQ(values(t), (std::vector<int>{5, 0}));
    XCArrInd u(0, 0);
    u.add(9, XCArrInd(4, 5), XCArrInd(2.0, 0));
    EXPECT_EQ(values(u), (std::vector<int>{1, 2}));

    XCArrInd v(1, 1);
    Caught c = catchErr([&] { v.add(1, XCArrInd(4), XCArrInd(2.0, 0)); });
    EXPECT_EQ(c.code, arrCode(8));
    EXPECT_EQ(c.what, "ARR:336 Array dimensionality doesn't match index");
    // The dimensionality check comes before any change, so the tuple keeps its value.
    EXPECT_EQ(values(v), (std::vector<int>{1, 1}));
}

// With zero origins the valid indices are 0 to 3 and 0 to 4, so (4, 5) is outside in both yet is
// still stored. The flag is rewritten by the next call: adding (-2, -2) gives (2, 3) and clears
// it. A zero extent raises instead and leaves the tuple alone.
TEST(XCArrInd, AddByTupleFlagsOutOfBoundsButStoresTheResult) {
    XCArrInd t(3, 4);
    bool out = false;
    t.add(XCArrInd(1, 1), XCArrInd(4, 5), XCArrInd(2.0, 0), &out);
    EXPECT_EQ(values(t), (std::vector<int>{4, 5}));
    EXPECT_TRUE(out);
    t.add(XCArrInd(-2, -2), XCArrInd(4, 5), XCArrInd(2.0, 0), &out);
    EXPECT_FALSE(out);

    XCArrInd s = t;
    Caught c = catchErr([&] { t.add(XCArrInd(1, 1), XCArrInd(4, 0), XCArrInd(2.0, 0), &out); });
    EXPECT_EQ(c.code, arrCode(2));
    EXPECT_EQ(c.what, "ARR:378 Nonpositive array size requested");
    EXPECT_EQ(values(t), values(s));
}

TEST(XCArrBase, CreateValidatesElementSizeThenTuplesThenExtents) {
    struct Case {
        int tsize;
        XCArrInd size, orig;
        int want;
        const char* what;
    };
    // The first case has both a zero element size and a zero extent, and the element size error
    // wins. The others have a single fault each.
    const Case kCases[] = {
        {0, XCArrInd(3, 0), XCArrInd(2.0, 0), 13,
         "ARR:824 Non-positive element size requested for XCArray"},
        {8, XCArrInd(3), XCArrInd(0, 0), 1,
         "ARR:827 Array size and origin dimensionalities don't match"},
        {8, XCArrInd(3, 0), XCArrInd(2.0, 0), 2, "ARR:832 Nonpositive array size requested"},
    };
    for (const auto& c : kCases) {
        Caught e = catchErr([&] { Probe p(c.tsize, c.size, c.orig); });
        EXPECT_EQ(e.code, arrCode(c.want)) << c.what;
        EXPECT_EQ(e.what, c.what);
    }
}

// For 3 by 4 with origins (1, -2), element (3, 1) is 2 steps along the first index and 3 along the
// second: 2 + 3 * 3 = 11, the last of the 12.
TEST(XCArrBase, StorageOrderIsFirstIndexFastestFromTheOrigins) {
    XCMatrix<double> m(3, 4, 1, -2);
    EXPECT_EQ(m.nEl(), 12);
    EXPECT_EQ(&m(1, -2), m.data());
    EXPECT_EQ(&m(2, -2), m.data() + 1);
    EXPECT_EQ(&m(1, -1), m.data() + 3);
    EXPECT_EQ(&m(3, 1), m.data() + 11);
}

// An empty target takes the source's shape and origins but gets a block of its own. A target that
// already has storage must match in dimensionality and extents, not merely in element count, and
// then keeps its own block and origins. Assigning to itself does nothing and returns false.
TEST(XCArrBase, AssignCopiesShapeNotElements) {
    Probe src(8, XCArrInd(2, 3), XCArrInd(1, 1));
    Probe empty;
    EXPECT_TRUE(empty.assign(src));
    EXPECT_EQ(values(empty.origins()), (std::vector<int>{1, 1}));
    EXPECT_NE(empty.data(), nullptr);
    EXPECT_NE(empty.data(), src.data());
    EXPECT_EQ(empty.count(), 1);

    Probe same(8, XCArrInd(2, 3), XCArrInd(2.0, 0));
    void* block = same.data();
    EXPECT_TRUE(same.assign(src));
    EXPECT_EQ(values(same.origins()), (std::vector<int>{0, 0}));
    EXPECT_EQ(same.data(), block);

    Probe other(8, XCArrInd(3, 2), XCArrInd(2.0, 0));
    Caught c = catchErr([&] { other.assign(src); });
    EXPECT_EQ(c.code, arrCode(4));
    EXPECT_EQ(c.what, "ARR:784 Arrays have different sizes");
    EXPECT_EQ(values(other.extents()), (std::vector<int>{3, 2}));

    Probe line(8, XCArrInd(6), XCArrInd(0));
    c = catchErr([&] { line.assign(src); });
    EXPECT_EQ(c.what, "ARR:777 Arrays have different dimensionality");

    EXPECT_FALSE(src.assign(src));
}

TEST(XCArrBase, SharedStorageIsSeenByEverySharerAndFreedByTheLast) {
    XCArray<int> a(XCArrInd(2, 3), XCArrInd(2.0, 0));
    a = 1;
    {
        XCArray<int> b, c;
        b.refCopy(a);
        c.refCopy(b);
        // The extents match the shared block while the origins differ, so the assignment can write
        // in place. The new values must then show up through a and b as well.
        XCArray<int> src(XCArrInd(2, 3), XCArrInd(5, 5));
        src = 7;
        c = src;  // copies into the shared block
        EXPECT_EQ(a.data(), c.data());
        EXPECT_EQ(a.az(5), 7);
        EXPECT_EQ(b.az(0), 7);
        // b and c go first; a must still own a live block (the sanitizer run checks this)
    }
    a.az(0) = 3;
    EXPECT_EQ(a.az(0), 3);
    EXPECT_TRUE(a.ok(1));
}

// Going from 2 by 3 to 3 by 2 keeps six elements, so block and values stay and only the shape
// changes. Eight elements need a new block, and the sharer must keep the old one with its values
// intact.
TEST(XCArrBase, ResizeKeepsTheBlockOnlyForTheSameCount) {
    XCArray<double> a(XCArrInd(2, 3), XCArrInd(2.0, 0));
    for (int k = 0; k < 6; ++k) a.az(k) = k;
    XCArray<double> sharer;
    sharer.refCopy(a);
    const double* block = a.data();

    a.resize(XCArrInd(3, 2), XCArrInd(1, 1));
    EXPECT_EQ(a.data(), block);
    EXPECT_EQ(values(a.extents()), (std::vector<int>{3, 2}));
    for (int k = 0; k < 6; ++k) EXPECT_EQ(a.az(k), k);

    a.resize(XCArrInd(2, 4), XCArrInd(2.0, 0));
    EXPECT_NE(a.data(), block);
    EXPECT_EQ(a.nEl(), 8);
    EXPECT_EQ(sharer.data(), block);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(sharer.az(k), k);

    XCArray<double> line(XCArrInd(6), XCArrInd(0));
    line.resize(XCArrInd(2, 3), XCArrInd(2.0, 0));
    EXPECT_EQ(line.nDimen(), 2);
}

// The product of -2 and -3 is 6, the same count as 2 by 3, so a test on the count alone would let
// these extents through.
TEST(XCArrBase, ResizeRejectsNonPositiveExtentsEvenForTheSameCount) {
    const int kNeg[2] = {-2, -3};
    XCArray<double> a(XCArrInd(2, 3), XCArrInd(2.0, 0));
    const double* block = a.data();
    Caught c = catchErr([&] { a.resize(XCArrInd(kNeg, 2), XCArrInd(2.0, 0)); });
    EXPECT_EQ(c.code, arrCode(2));
    EXPECT_EQ(values(a.extents()), (std::vector<int>{2, 3}));
    EXPECT_EQ(a.data(), block);
}

// Reform changes only the view of the block: 12 elements can be seen as 2 by 3, but 4 by 4 would
// need 16 and raises.
TEST(XCArrBase, ReformReinterpretsWithinTheStorage) {
    XCArray<float> a(XCArrInd(12), XCArrInd(0));
    const float* block = a.data();
    a.reform(XCArrInd(2, 3), XCArrInd(1, 1));
    EXPECT_EQ(a.nEl(), 6);
    EXPECT_EQ(a.data(), block);
    EXPECT_TRUE(a.ok(1));
    Caught c = catchErr([&] { a.reform(XCArrInd(4, 4), XCArrInd(2.0, 0)); });
    EXPECT_EQ(c.code, arrCode(11));
    EXPECT_EQ(c.what, "ARR:645 Attempt to re-form array to a larger size");
}

// Both arrays point at the caller's memory, so a write through either lands in mem, and
// freeStorage on one must not disturb the other.
TEST(XCArrBase, BorrowedStorageIsNeverFreedOrCounted) {
    double mem[4] = {1, 2, 3, 4};
    XCArray<double> view(mem, XCArrInd(4), XCArrInd(0));
    XCArray<double> second;
    second.refCopy(view);
    EXPECT_EQ(second.data(), mem);
    view.freeStorage();
    EXPECT_EQ(view.data(), mem);  // a borrowed view keeps pointing at the caller's memory
    second.az(2) = 30;
    EXPECT_EQ(mem[2], 30);
}

// The argument chooses between reporting and raising, and a positive one appears as the line in
// the message. Zero differs between the checks: ok(0) returns false, whereas ok_1d(0) raises with
// no line in the text and needs -1 to report quietly.
TEST(XCArrBase, OkReportsOrRaisesByLine) {
    XCArray<double> empty;
    EXPECT_FALSE(empty.ok(0));
    Caught c = catchErr([&] { empty.ok(12); });
    EXPECT_EQ(c.code, arrCode(10));
    EXPECT_EQ(c.what, "ARR:12 XCArray is in an inconsistent state: zero data pointer");

    XCMatrix<double> m(2, 3, 0, 0);
    EXPECT_TRUE(m.ok(5));
    c = catchErr([&] { m.ok_1d(0); });
    EXPECT_EQ(c.code, arrCode(14));
    EXPECT_EQ(c.what, "MAT XCVector has dimensionality different from 1");
    EXPECT_FALSE(m.ok_1d(-1));
    EXPECT_TRUE(m.ok_2d(3, false));
    c = catchErr([&] { m.ok_2d(3, true); });
    EXPECT_EQ(c.what, "MAT:3 XCMatrix is not square");
    EXPECT_FALSE(m.ok_3d(-1));
    c = catchErr([&] { m.ok_3d(4); });
    EXPECT_EQ(c.code, arrCode(18));
}

// The last integer is the line for the message, not a subscript; -1 selects a built-in line. The
// single linear index counts from the first origin, here 1, so 1 to 12 are valid and 0 and 13 are
// not.
TEST(XCArrBase, CheckBoundsByLinearIndexAndTuple) {
    XCMatrix<double> m(3, 4, 1, 1);
    for (int i = 1; i <= 12; ++i) EXPECT_NO_THROW(m.checkBounds(i, -1));
    for (int i : {0, 13}) {
        Caught c = catchErr([&] { m.checkBounds(i, -1); });
        EXPECT_EQ(c.what, "MAT:915 Subscript out of bounds") << i;
    }
    EXPECT_NO_THROW(m.checkBounds(3, 4, -1));
    EXPECT_EQ(catchErr([&] { m.checkBounds(4, 1, -1); }).what, "MAT:969 Subscript out of bounds");
    EXPECT_EQ(catchErr([&] { m.checkBounds(1, 0, 7); }).what, "MAT:7 Subscript out of bounds");
    EXPECT_EQ(catchErr([&] { m.checkBounds(XCArrInd(1, 1, 1), -1); }).code, arrCode(8));
    EXPECT_EQ(catchErr([&] { m.checkBounds(XCArrInd(1, 5), -1); }).what,
              "MAT:757 Subscript out of bounds");
}

// A subscript for a dimension the array lacks is refused even when it is 0 or 1. In
// v.checkBounds(0, 0, -1) the second 0 is that extra subscript.
TEST(XCArrBase, CheckBoundsInADimensionTheArrayLacksIsOutOfBounds) {
    XCVector<double> v(4, 0);
    XCMatrix<double> m(3, 4, 1, 1);
    struct Case {
        std::function<void()> f;
        const char* want;
    };
    const Case kCases[] = {
        {[&] { v.checkBounds(0, 0, -1); }, "VEC:969 Subscript out of bounds"},
        {[&] { v.checkBounds(0, 0, 0, -1); }, "VEC:1033 Subscript out of bounds"},
        {[&] { m.checkBounds(1, 1, 0, -1); }, "MAT:1033 Subscript out of bounds"},
        {[&] { m.checkBounds(1, 1, 1, 5); }, "MAT:5 Subscript out of bounds"},
    };
    for (const Case& c : kCases) EXPECT_EQ(catchErr(c.f).what, c.want) << c.want;
    EXPECT_NO_THROW(v.checkBounds(3, -1));
}

TEST(XCArray, DeepCopyAndFill) {
    // The origin tuple may begin with -1 because a -1 in first place does not end the list.
    XCArray<unsigned short> a(XCArrInd(2, 2, 2), XCArrInd(-1, 0, 1));
    a = 9;
    XCArray<unsigned short> b(a);
    EXPECT_NE(b.data(), a.data());
    EXPECT_EQ(values(b.origins()), (std::vector<int>{-1, 0, 1}));
    a.az(0) = 1;
    EXPECT_EQ(b.az(0), 9);
    int n = 0;
    for (unsigned short v : b) n += v;
    // Eight elements of 9 make 72. Had b shared a's block, the 1 written to a would have brought
    // the sum down to 64.
    EXPECT_EQ(n, 72);
    EXPECT_EQ(&a(-1), a.data());  // linear index counts from the first origin
    EXPECT_EQ(&a(6), a.data() + 7);

    const unsigned short src[3] = {4, 5, 6};
    // This const source is copied, unlike the writable memory that the borrowed view above goes on
    // using.
    XCArray<unsigned short> owned(src, XCArrInd(3), XCArrInd(0));
    EXPECT_NE(owned.data(), src);
    EXPECT_EQ(owned.az(2), 6);
}

// A copy of an empty array must still count as empty, so that the next assignment gives it storage
// and shape instead of raising. The vector repeats this for copies made by push_back.
TEST(XCArray, CopyOfAnEmptyArrayCanBeAssignedTo) {
    const XCVector<double> empty;
    XCVector<double> copy(empty);
    XCVector<double> four(4, 1, 1.0, 2.0, 3.0, 4.0);
    copy = four;
    EXPECT_EQ(copy.size(), 4);
    EXPECT_EQ(copy(4), 4.0);
    std::vector<XCVector<double>> many(3);
    many.push_back(empty);
    for (auto& v : many) v = four;
    EXPECT_EQ(many[3](1), 1.0);
}

// Released storage is not the same as an empty array: copying from it, assigning from it and
// assigning to it with operator= all raise code 10. Only assign gives it a new block, and on this
// typed vector it brings the elements over too.
TEST(XCArray, ReleasedStorageIsAnErrorToCopyFromAndFreshOnAssign) {
    XCVector<double> src(3, 0, 1.0, 2.0, 3.0);
    XCVector<double> released(3, 0);
    released.freeStorage();
    Caught c = catchErr([&] { XCVector<double> copy(released); });
    EXPECT_EQ(c.code, arrCode(10));
    c = catchErr([&] { src = released; });
    EXPECT_EQ(c.code, arrCode(10));
    c = catchErr([&] { released = src; });
    EXPECT_EQ(c.code, arrCode(10));
    released.assign(src);
    EXPECT_EQ(released(2), 3.0);
}
