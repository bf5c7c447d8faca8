/*
 * Implements the untyped core of reference-counted arrays of one to eight dimensions, together
 * with the index tuples that describe their extents and origins. An array either owns a block,
 * shared through a count that sits in its own small allocation, or borrows a caller's pointer that
 * it never frees; m_bNew tells the two apart. The first dimension varies fastest, and a second
 * pointer, shifted back by the origin, lets indexes be used without subtracting the origin on each
 * access. That pointer depends on the data pointer, the extents and the origin, so setBaseBegin
 * must follow a change to one of them. Shape changes and assignment either keep the block or go
 * through allocate, and failures surface as numbered ArrErr exceptions.
 */
#include "xrayc/arr_lib.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "xrayc/err_lib.h"
#include "xrayc/mem_lib.h"

namespace xrayc {

namespace {

const int FacilityNumber = 2000;
const int iDbgLevel = 10;

// The facility name comes from the array that detects the failure ("ARR" without one).
class ArrErr : public XCErr {
  public:
    // The lines handed in are literals or the caller's own number rather than __LINE__, so moving
    // code about does not change what an error reports.
    ArrErr(const XCArrBase* a, int ier, int line, const std::string& msg) {
        set(FacilityNumber, ier, msg, a != nullptr ? a->getFacility() : "ARR", line, iDbgLevel);
    }
};

class ArrErrSizOrgs : public ArrErr {
  public:
    ArrErrSizOrgs(const XCArrBase* a, int line)
        : ArrErr(a, 1, line, "Array size and origin dimensionalities don't match") {}
};
class ArrErrNPSize : public ArrErr {
  public:
    ArrErrNPSize(const XCArrBase* a, int line)
        : ArrErr(a, 2, line, "Nonpositive array size requested") {}
};
class ArrErrDims : public ArrErr {
  public:
    ArrErrDims(const XCArrBase* a, int line)
        : ArrErr(a, 3, line, "Arrays have different dimensionality") {}
};
class ArrErrSizes : public ArrErr {
  public:
    ArrErrSizes(const XCArrBase* a, int line) : ArrErr(a, 4, line, "Arrays have different sizes") {}
};
class ArrErrBounds : public ArrErr {
  public:
    ArrErrBounds(const XCArrBase* a, int line) : ArrErr(a, 7, line, "Subscript out of bounds") {}
};
class ArrErrIndMatch : public ArrErr {
  public:
    ArrErrIndMatch(const XCArrBase* a, int line)
        : ArrErr(a, 8, line, "Array dimensionality doesn't match index") {}
};
class ArrErrBadState : public ArrErr {
  public:
    // The reason is appended directly to the message, so each text given for it brings its own
    // leading ": ".
    ArrErrBadState(const XCArrBase* a, int line, const char* why)
        : ArrErr(a, 10, line, std::string("XCArray is in an inconsistent state") + why) {}
};
class ArrErrReformSize : public ArrErr {
  public:
    ArrErrReformSize(const XCArrBase* a, int line)
        : ArrErr(a, 11, line, "Attempt to re-form array to a larger size") {}
};
class ArrErrTSize : public ArrErr {
  public:
    ArrErrTSize(const XCArrBase* a, int line)
        : ArrErr(a, 13, line, "Non-positive element size requested for XCArray") {}
};
class ArrErrVecDim : public ArrErr {
  public:
    ArrErrVecDim(const XCArrBase* a, int line)
        : ArrErr(a, 14, line, "XCVector has dimensionality different from 1") {}
};
class ArrErrMatSquare : public ArrErr {
  public:
    ArrErrMatSquare(const XCArrBase* a, int line) : ArrErr(a, 15, line, "XCMatrix is not square") {}
};
class ArrErrMatDim : public ArrErr {
  public:
    ArrErrMatDim(const XCArrBase* a, int line)
        : ArrErr(a, 16, line, "XCMatrix has dimensionality different from 2") {}
};
class ArrErrNoRAM : public ArrErr {
  public:
    ArrErrNoRAM(const XCArrBase* a, int line)
        : ArrErr(a, 17, line, "Not enough available memory for array allocation") {
        // Marks the error as a memory shortage on top of its number, for handlers that treat that
        // case apart.
        setNoMemory();
    }
};
// The three-dimensional counterpart of ArrErrVecDim and ArrErrMatDim.
class ArrErrCubDim : public ArrErr {
  public:
    ArrErrCubDim(const XCArrBase* a, int line)
        : ArrErr(a, 18, line, "XCCube has dimensionality different from 3") {}
};
// Declared with the family; no operation raises them.
class ArrErrNegSize : public ArrErr {
  public:
    ArrErrNegSize(const XCArrBase* a, int line) : ArrErr(a, 5, line, "Negative array size") {}
};
class ArrErrNPInc : public ArrErr {
  public:
    ArrErrNPInc(const XCArrBase* a, int line)
        : ArrErr(a, 6, line, "Nonpositive array increment requested") {}
};

// The caller's line when it gave one, else the fixed line of the check.
int lineOr(int iLine, int fixed) {
    // Zero counts as a given line; only a negative value selects the fixed one.
    return iLine >= 0 ? iLine : fixed;
}

// Product of the extents, 0 for an empty tuple.
long long product(const XCArrInd& size) {
    // The product is formed in long long so that create can compare it with the int limit: 65536
    // by 65536 gives 4294967296 here, where a 32-bit product would not fit.
    if (size.size() == 0) return 0;
    long long p = 1;
    for (size_t d = 0; d < size.size(); ++d) p *= size[d];
    return p;
}

int tupleLength(const XCArrInd& size) {
    return std::clamp(static_cast<int>(size.size()), 1, 8);
}

// Owned storage: the element block and its reference count, both or neither. The count is
// two ints: the references, then 1 when the block came from memAllocLarge.
struct Block {
    // Both pointers travel together because the flag in count[1] decides how data has to be freed.
    void* data;
    int* count;
};

// The flag must be the one recorded when the block was allocated, as the two allocators' blocks
// cannot be freed by each other's routine.
void release(void* data, bool huge) {
    if (huge)
        memFreeLarge(data);
    else
        ::operator delete(data);
}

// Gets the elements first and then the count, which starts at one reference. The two line
// arguments tell a caller which of the two requests failed. The elements are left uninitialised.
Block allocate(const XCArrBase* a, size_t bytes, int lineData, int lineCount) {
    const bool huge = memIsLarge(bytes);
    // A request for zero bytes is raised to one, and nothrow turns failure into a null pointer, so
    // that both allocators' failures meet in the one test below.
    void* data = huge ? memAllocLarge(bytes) : ::operator new(bytes > 0 ? bytes : 1, std::nothrow);
    if (data == nullptr) throw ArrErrNoRAM(a, lineData);
    int* count = new (std::nothrow) int[2]{1, huge ? 1 : 0};
    if (count == nullptr) {
        // No array holds the block yet, so it would leak if it were not released before the throw.
        release(data, huge);
        throw ArrErrNoRAM(a, lineCount);
    }
    return Block{data, count};
}

}  // namespace

// ---------------------------------------------------------------- XCArrInd

XCArrInd::XCArrInd() : std::valarray<int>(0, 1) {}

// The first -1 after i0 ends the list: (4, 5, -1, 7) makes a tuple of two. The first value is kept
// even when it is -1. A tuple with -1 in a later place has to be built from a pointer and a count
// instead.
XCArrInd::XCArrInd(int i0, int i1, int i2, int i3, int i4, int i5, int i6, int i7) {
    const int v[8] = {i0, i1, i2, i3, i4, i5, i6, i7};
    int n = 1;
    while (n < 8 && v[n] != -1) ++n;
    resize(n);
    for (int d = 0; d < n; ++d) (*this)[d] = v[d];
}

// Makes a tuple of f equal values. The length is clamped to 1 to 8 and then rounded, so 0 still
// gives one element and 2.6 gives three.
XCArrInd::XCArrInd(double f, int val)
    : std::valarray<int>(val, static_cast<size_t>(std::lround(std::clamp(f, 1.0, 8.0)))) {}

XCArrInd::XCArrInd(const int* v, int n) : std::valarray<int>(v, std::clamp(n, 1, 8)) {}

XCArrInd::XCArrInd(const XCArrInd& ind) : std::valarray<int>(ind) {}

XCArrInd& XCArrInd::operator=(const XCArrInd& ind) {
    if (&ind == this) return *this;
    // The lengths are made equal first, so the valarray assignment copies between tuples of one
    // size.
    if (size() != ind.size()) resize(ind.size());
    std::valarray<int>::operator=(ind);
    return *this;
}

// The last element weighs most, in keeping with the last dimension varying slowest. (5, 2) against
// (1, 3) gives -1, because 2 < 3 decides before 5 and 1 are looked at.
int XCArrInd::cmp(const XCArrInd& ind) const {
    // aligned at the last elements, compared backwards
    long i = static_cast<long>(size()) - 1;
    long j = static_cast<long>(ind.size()) - 1;
    for (; i >= 0 && j >= 0; --i, --j) {
        if ((*this)[i] > ind[j]) return 1;
        if ((*this)[i] < ind[j]) return -1;
    }
    return i >= 0 ? 1 : 0;
}

// Position of this index in elements, with the stride growing by each extent in turn. In extents
// (4, 5) the index (2, 1) gives 2 + 4 * 1 = 6. The size tuple must be at least as long as the
// index.
int XCArrInd::offset(const XCArrInd& size) const {
    int off = 0, stride = 1;
    for (size_t d = 0; d < this->size(); ++d) {
        off += stride * (*this)[d];
        stride *= size[d];
    }
    return off;
}

// As above, but counted from the origin: with origin (1, 1) and extents (4, 5), index (3, 2) gives
// 2 + 4 * 1 = 6.
int XCArrInd::offset(const XCArrInd& size, const XCArrInd& origin) const {
    int off = 0, stride = 1;
    for (size_t d = 0; d < this->size(); ++d) {
        off += stride * ((*this)[d] - origin[d]);
        stride *= size[d];
    }
    return off;
}

// Each index step counts as inc[d] elements along its dimension, while the strides still come from
// the full extents. With origin 0, inc (2, 3) and extents (4, 5), index (2, 1) gives 2 * 2 + 4 * 1
// * 3 = 16.
int XCArrInd::offset(const XCArrInd& size, const XCArrInd& origin, const XCArrInd& inc) const {
    int off = 0, stride = 1;
    for (size_t d = 0; d < this->size(); ++d) {
        off += stride * ((*this)[d] - origin[d]) * inc[d];
        stride *= size[d];
    }
    return off;
}

// Signed number of elements from i to this index. In extents (4, 5), from (3, 1) to (1, 2) it is
// -2 + 4 = 2.
int XCArrInd::distance(const XCArrInd& i, const XCArrInd& size) const {
    int off = 0, stride = 1;
    for (size_t d = 0; d < this->size(); ++d) {
        off += stride * ((*this)[d] - i[d]);
        stride *= size[d];
    }
    return off;
}

XCArrInd& XCArrInd::add(int i, const XCArrInd& size, const XCArrInd& origin) {
    if (this->size() != size.size() || this->size() != origin.size())
        throw ArrErrIndMatch(nullptr, 336);
    long long v = product(size);
    // A zero extent or an empty tuple ends here, ahead of the divisions below.
    if (v <= 0) throw ArrErrNPSize(nullptr, 339);
    // no carry between dimensions and no range check: (3, 0) + 2 in extents (4, 5) is (5, 0)
    long long rest = i;
    // Goes from the slowest dimension down, v becoming the stride of each. For i = 6 in extents
    // (4, 5), v is first 4, which adds 1 to the second index and leaves 2; then v is 1 and the
    // first index grows by 2.
    for (long d = static_cast<long>(this->size()) - 1; d >= 0; --d) {
        v /= size[d];
        (*this)[d] += static_cast<int>(rest / v);
        rest %= v;
    }
    return *this;
}

XCArrInd& XCArrInd::add(const XCArrInd& i, const XCArrInd& size, const XCArrInd& origin,
                        bool* pbBoundErr) {
    const size_t n = this->size();
    if (size.size() != n || origin.size() != n || i.size() != n) throw ArrErrIndMatch(nullptr, 371);
    // The sum is built in a copy, so a throw halfway through leaves this index as it was.
    XCArrInd t(*this);
    bool out = false;
    for (size_t d = 0; d < n; ++d) {
        if (size[d] < 1) throw ArrErrNPSize(nullptr, 378);
        t[d] = (*this)[d] + i[d];
        if (t[d] < origin[d] || t[d] >= origin[d] + size[d]) out = true;
    }
    // Leaving the range is only reported, not prevented: the sum is stored either way, and a
    // caller that passes no flag gets no sign of it.
    if (pbBoundErr != nullptr) *pbBoundErr = out;
    *this = t;
    return *this;
}

// ---------------------------------------------------------------- XCArrBase

XCArrBase::XCArrBase()
    : m_tsize(0),
      m_bNew(false),
      m_nElements(0),
      m_nDimen(0),
      m_n0(0),
      m_n1(0),
      m_n2(0),
      m_orig(),
      m_size(),
      m_pBaseData(nullptr),
      m_pBaseBegin(nullptr),
      m_pRefCount(nullptr) {}

// Delegating to the default constructor first makes the object complete, so if create throws, the
// destructor still runs; it finds m_bNew false and frees nothing.
XCArrBase::XCArrBase(int tsize, const XCArrInd& size, const XCArrInd& origin) : XCArrBase() {
    m_orig = XCArrInd(tupleLength(size), 0);
    m_size = m_orig;
    create(tsize, size, origin, true);
}

XCArrBase::XCArrBase(int tsize, const XCArrInd& size)
    : XCArrBase(tsize, size, XCArrInd(static_cast<double>(size.size()), 0)) {}

// Wraps the caller's memory without copying it. The memory must outlive this array and any array
// that refCopy makes from it.
XCArrBase::XCArrBase(int tsize, void* data, const XCArrInd& size, const XCArrInd& origin)
    : XCArrBase() {
    m_orig = XCArrInd(tupleLength(size), 0);
    m_size = m_orig;
    create(tsize, size, origin, false, data);
}

XCArrBase::XCArrBase(int tsize, void* data, const XCArrInd& size)
    : XCArrBase(tsize, data, size, XCArrInd(static_cast<double>(size.size()), 0)) {}

// Takes a private copy of the data, which must hold at least the product of the extents times
// tsize bytes. With a null pointer the block is allocated but its contents stay uninitialised.
XCArrBase::XCArrBase(int tsize, const void* data, const XCArrInd& size, const XCArrInd& origin)
    : XCArrBase() {
    m_orig = XCArrInd(tupleLength(size), 0);
    m_size = m_orig;
    create(tsize, size, origin, true);
    if (data != nullptr && m_nElements > 0)
        std::memcpy(m_pBaseData, data, static_cast<size_t>(m_tsize) * m_nElements);
}

// Gives the new array the same shape and a block of its own, even when the source only borrows its
// memory. The elements themselves are not copied here.
XCArrBase::XCArrBase(const XCArrBase& a) : XCArrBase() {
    m_tsize = a.m_tsize;
    m_orig = a.m_orig;
    m_size = a.m_size;
    if (a.m_nDimen == 0) return;  // a copy of an empty array is empty and can be assigned to
    m_nDimen = a.m_nDimen;
    m_nElements = a.m_nElements;
    m_n0 = a.m_n0;
    m_n1 = a.m_n1;
    m_n2 = a.m_n2;
    Block b = allocate(this, static_cast<size_t>(m_tsize) * m_nElements, 527, 532);
    m_pBaseData = b.data;
    m_pRefCount = b.count;
    m_bNew = true;
    setBaseBegin();
}

XCArrBase::~XCArrBase() {
    freeStorage();
}

// Shifts the start back by the origin's offset, so that start plus offset(index, extents) elements
// lands on the right one. With origin (1, 1), extents (4, 5) and 4-byte elements the offset is 5
// and the bias 20 bytes, and index (1, 1) falls on the first element.
void XCArrBase::setBaseBegin() {
    if (m_pBaseData == nullptr) {
        m_pBaseBegin = nullptr;
        return;
    }
    // integer arithmetic: the biased address may lie outside the block
    const std::intptr_t bias = static_cast<std::intptr_t>(m_tsize) * m_orig.offset(m_size);
    m_pBaseBegin = reinterpret_cast<void*>(reinterpret_cast<std::intptr_t>(m_pBaseData) - bias);
}

// Expects an array that holds no storage, since it overwrites the pointers without releasing
// anything. They are cleared before the checks, so a throw leaves nothing for the destructor to
// free.
void XCArrBase::create(int tsize, const XCArrInd& size, const XCArrInd& origin, bool bAlloc,
                       void* data) {
    m_nElements = 0;
    m_pBaseData = m_pBaseBegin = nullptr;
    m_pRefCount = nullptr;
    m_bNew = false;
    m_nDimen = static_cast<int>(size.size());
    if (tsize < 1) throw ArrErrTSize(this, 824);
    m_tsize = tsize;
    if (size.size() != origin.size()) throw ArrErrSizOrgs(this, 827);
    for (size_t d = 0; d < size.size(); ++d)
        if (size[d] < 1) throw ArrErrNPSize(this, 832);
    m_size = size;
    m_n0 = size[0];
    if (m_nDimen >= 2) m_n1 = size[1];
    if (m_nDimen >= 3) m_n2 = size[2];
    m_orig = origin;
    const long long n = product(size);
    // Element counts are kept in an int, so a larger shape is refused with the same error as a
    // failed allocation.
    if (n > 2147483647LL) throw ArrErrNoRAM(this, 846);
    m_nElements = static_cast<int>(n);
    if (bAlloc) {
        Block b = allocate(this, static_cast<size_t>(tsize) * m_nElements, 846, 849);
        m_pBaseData = b.data;
        m_pRefCount = b.count;
        m_bNew = true;
    } else {
        m_pBaseData = data;
    }
    setBaseBegin();
}

// Prepares this array to receive rhs and returns whether there are elements to copy; the copying
// is a separate step. An array with storage must already match in shape, or conform throws, and it
// keeps its own origin. One without storage takes over the shape, origin and element size of rhs.
bool XCArrBase::assign(const XCArrBase& rhs) {
    if (&rhs == this) return false;
    const bool hasStorage = m_nElements > 0 || m_pBaseData != nullptr || m_pRefCount != nullptr;
    if (conform(rhs, hasStorage, -1)) return m_nDimen > 0;
    // Allocation comes before the members change, so running out of memory leaves the array empty
    // as it was.
    Block b = allocate(this, static_cast<size_t>(rhs.m_tsize) * rhs.m_nElements, 562, 565);
    m_pBaseData = b.data;
    m_pRefCount = b.count;
    m_bNew = true;
    m_orig = rhs.m_orig;
    m_size = rhs.m_size;
    m_n0 = rhs.m_n0;
    m_n1 = rhs.m_n1;
    m_n2 = rhs.m_n2;
    m_nDimen = rhs.m_nDimen;
    m_nElements = rhs.m_nElements;
    m_tsize = rhs.m_tsize;
    setBaseBegin();
    return m_nDimen > 0;
}

// Makes this array a second view of a's block, so writes through one are seen through the other. A
// borrowed pointer is passed on as borrowed, with no count to raise.
XCArrBase& XCArrBase::refCopy(XCArrBase& a) {
    if (&a == this) return *this;
    // This is sound even if both already share one block: the count goes from 2 to 1 here and back
    // to 2 below, so the block survives.
    freeStorage();
    m_orig = a.m_orig;
    m_size = a.m_size;
    m_n0 = a.m_n0;
    m_n1 = a.m_n1;
    m_n2 = a.m_n2;
    m_nDimen = a.m_nDimen;
    m_nElements = a.m_nElements;
    m_bNew = a.m_bNew;
    m_tsize = a.m_tsize;
    m_pBaseBegin = a.m_pBaseBegin;
    m_pBaseData = a.m_pBaseData;
    m_pRefCount = a.m_pRefCount;
    if (m_bNew) ++*m_pRefCount;
    return *this;
}

// Lays a new shape over the same block without moving elements. Because m_nElements shrinks with
// it, the way back is closed: 20 elements re-formed to 12 cannot be re-formed to 20 again.
XCArrBase& XCArrBase::reform(const XCArrInd& size, const XCArrInd& origin) {
    if (size.size() != origin.size()) throw ArrErrSizOrgs(this, 641);
    const long long p = product(size);
    if (m_nElements < p) throw ArrErrReformSize(this, 645);
    m_nDimen = static_cast<int>(size.size());
    m_size = size;
    if (m_nDimen >= 1) m_n0 = size[0];
    if (m_nDimen >= 2) m_n1 = size[1];
    if (m_nDimen >= 3) m_n2 = size[2];
    m_orig = origin;
    m_nElements = static_cast<int>(p);
    setBaseBegin();
    return *this;
}

// An equal element count keeps the block and its contents, as from (4, 5) to (10, 2). Any other
// count brings a new uninitialised block and the old elements are not carried over.
void XCArrBase::resize(int tsize, const XCArrInd& size, const XCArrInd& orig) {
    if (size.size() != orig.size()) throw ArrErrSizOrgs(this, 670);
    // checked before the shortcut below, which would otherwise keep a shape like (-2, -3);
    // raised as the fresh allocation would raise it, under "ARR"
    for (size_t d = 0; d < size.size(); ++d)
        if (size[d] < 1) throw ArrErrNPSize(nullptr, 832);
    const long long p = product(size);
    if (p == m_nElements) {
        m_nDimen = static_cast<int>(size.size());
        m_size = size;
        if (m_nDimen >= 1) m_n0 = size[0];
        if (m_nDimen >= 2) m_n1 = size[1];
        if (m_nDimen >= 3) m_n2 = size[2];
        m_orig = orig;
        setBaseBegin();
        return;
    }
    // Building the new block in a temporary leaves this array untouched if create throws. After
    // refCopy the count is 2, and the temporary's destructor brings it back to 1. Other arrays
    // sharing the old block keep it.
    XCArrBase fresh;
    fresh.create(tsize, size, orig, true);
    refCopy(fresh);
}

// Compares the number of dimensions and the extents only; origins and element sizes play no part.
// On a mismatch it throws or returns false as bThrow says.
bool XCArrBase::conform(const XCArrBase& as, bool bThrow, int iLine) const {
    if (m_nDimen != as.m_nDimen) {
        if (bThrow) throw ArrErrDims(this, lineOr(iLine, 777));
        return false;
    }
    for (int d = 0; d < m_nDimen; ++d) {
        if (m_size[d] != as.m_size[d]) {
            if (bThrow) throw ArrErrSizes(this, lineOr(iLine, 784));
            return false;
        }
    }
    return true;
}

// Drops this array's reference and frees the block with the last one. A borrowing array returns at
// once with its pointer intact, and the shape is left alone in both cases.
void XCArrBase::freeStorage() {
    if (!m_bNew || m_pRefCount == nullptr || *m_pRefCount <= 0) return;
    if (--*m_pRefCount == 0) {
        // The flag lives in the count's own allocation, so it must be read before that is deleted.
        const bool huge = m_pRefCount[1] != 0;
        delete[] m_pRefCount;
        release(m_pBaseData, huge);
    }
    m_pBaseBegin = m_pBaseData = nullptr;
    m_pRefCount = nullptr;
    m_bNew = false;
}

void XCArrBase::makeEmpty() {
    freeStorage();
    // Repeated here because freeStorage leaves a borrowed pointer in place.
    m_pBaseBegin = m_pBaseData = nullptr;
    m_pRefCount = nullptr;
    m_bNew = false;
    m_nElements = m_nDimen = 0;
    m_n0 = m_n1 = m_n2 = 0;
    m_orig = XCArrInd();
    m_size = XCArrInd();
}

// The byte count comes from this array alone, so rhs must already match it in shape and element
// size.
void XCArrBase::copyElements(const XCArrBase& rhs) {
    if (m_nElements <= 0) return;
    if (rhs.m_pBaseData == nullptr || m_pBaseData == nullptr)
        throw ArrErrBadState(rhs.m_pBaseData == nullptr ? &rhs : this, -1, ": zero data pointer");
    // the arrays conform; memmove because the two may share one block
    std::memmove(m_pBaseData, rhs.m_pBaseData, static_cast<size_t>(m_tsize) * m_nElements);
}

// Treats the array as one run starting at the first dimension's origin, whatever its
// dimensionality. With origin 1 and 20 elements, 1 to 20 pass.
void XCArrBase::checkBounds(int i, int iLine) const {
    const int o = m_orig[0];
    if (i < o || i - o >= m_nElements) throw ArrErrBounds(this, lineOr(iLine, 915));
}

// Whether index i lies in dimension d; an index in a dimension the array lacks lies nowhere.
bool XCArrBase::inBounds(int d, int i) const {
    // The length tests come first so that neither tuple is read past its end.
    return static_cast<size_t>(d) < m_orig.size() && static_cast<size_t>(d) < m_size.size() &&
           i >= m_orig[d] && i - m_orig[d] < m_size[d];
}

void XCArrBase::checkBounds(int i, int j, int iLine) const {
    if (!inBounds(0, i) || !inBounds(1, j)) throw ArrErrBounds(this, lineOr(iLine, 969));
}

void XCArrBase::checkBounds(int i, int j, int k, int iLine) const {
    if (!inBounds(0, i) || !inBounds(1, j) || !inBounds(2, k))
        throw ArrErrBounds(this, lineOr(iLine, 1033));
}

void XCArrBase::checkBounds(const XCArrInd& i, int iLine) const {
    // Tested first because the loop reads as many elements of i as the array has dimensions.
    if (static_cast<int>(i.size()) != m_nDimen) throw ArrErrIndMatch(this, lineOr(iLine, 752));
    for (int d = 0; d < m_nDimen; ++d)
        if (i[d] < m_orig[d] || i[d] - m_orig[d] >= m_size[d])
            throw ArrErrBounds(this, lineOr(iLine, 757));
}

// Checks that tuples, extents and pointers agree. With a positive iLine a failure throws with that
// line; otherwise the answer is false. An empty array has no data pointer and therefore does not
// pass.
bool XCArrBase::ok(int iLine) const {
    const char* why = nullptr;
    const int n = m_nDimen;
    long long prod = 1;
    if (static_cast<int>(m_orig.size()) < n || static_cast<int>(m_size.size()) < n) {
        why = ": low dimensionality";
    } else {
        bool negative = false;
        for (int d = 0; d < n; ++d) {
            prod *= m_size[d];
            if (m_size[d] < 0) negative = true;
        }
        if (negative) {
            why = ": inconsistent indexes";
        } else if ((n == 0 || prod > 0) && (m_pBaseBegin == nullptr || m_pBaseData == nullptr)) {
            why = ": zero data pointer";
        } else if (m_pBaseData != nullptr) {
            const long long k = n > 0 ? m_orig.offset(m_size) : 0;
            const auto begin = reinterpret_cast<std::uintptr_t>(m_pBaseBegin);
            const auto data = reinterpret_cast<std::uintptr_t>(m_pBaseData);
            // The range covers the biased start, not just the block. For 20 four-byte elements
            // with origin 1, k is 1, so lo is data - 4, where setBaseBegin puts the start, and hi
            // is data + 76.
            const auto lo = data - static_cast<std::uintptr_t>(k * m_tsize);
            const auto hi = data + static_cast<std::uintptr_t>((prod - k) * m_tsize);
            if (begin < lo || begin >= hi) why = ": inconsistent data pointer";
        }
    }
    if (why == nullptr) return true;
    if (iLine <= 0) return false;
    throw ArrErrBadState(this, iLine, why);
}

// Checks the dimensionality before the general state. A negative iLine asks for false instead of
// an exception.
bool XCArrBase::ok_1d(int iLine) const {
    if (m_nDimen != 1) {
        if (iLine < 0) return false;
        throw ArrErrVecDim(this, iLine);
    }
    return ok(iLine);
}

// The square test relies on m_n0 and m_n1, which is why the methods that change the extents must
// keep them in step with m_size.
bool XCArrBase::ok_2d(int iLine, bool bSquare) const {
    if (m_nDimen != 2) {
        if (iLine < 0) return false;
        throw ArrErrMatDim(this, iLine);
    }
    if (bSquare && m_n0 != m_n1) {
        if (iLine < 0) return false;
        throw ArrErrMatSquare(this, iLine);
    }
    return ok(iLine);
}

bool XCArrBase::ok_3d(int iLine) const {
    if (m_nDimen != 3) {
        if (iLine < 0) return false;
        throw ArrErrCubDim(this, iLine);
    }
    return ok(iLine);
}

// Points the array at memory the caller keeps owning. Its own reference is dropped first, which
// also clears m_bNew, so the new pointer is never freed here. The origin stays, hence the fresh
// bias.
void XCArrBase::setDataPointer_1d(void* p, int newsize) {
    if (m_nDimen != 1) throw ArrErrVecDim(this, 944);
    freeStorage();
    m_nElements = m_size[0] = m_n0 = newsize;
    m_pBaseData = p;
    setBaseBegin();
}

void XCArrBase::setDataPointer_2d(void* p, int newrsize, int newcsize) {
    if (m_nDimen != 2) throw ArrErrMatDim(this, 1003);
    freeStorage();
    m_size[0] = m_n0 = newrsize;
    m_size[1] = m_n1 = newcsize;
    // Multiplied as int and not checked as in create, so the caller must keep the product within
    // range.
    m_nElements = newrsize * newcsize;
    m_pBaseData = p;
    setBaseBegin();
}

// As with the other two, the dimensionality must already be right; only the extents and the
// pointer change.
void XCArrBase::setDataPointer_3d(void* p, int newssize, int newrsize, int newcsize) {
    if (m_nDimen != 3) throw ArrErrCubDim(this, -1);
    freeStorage();
    m_size[0] = m_n0 = newssize;
    m_size[1] = m_n1 = newrsize;
    m_size[2] = m_n2 = newcsize;
    m_nElements = newssize * newrsize * newcsize;
    m_pBaseData = p;
    setBaseBegin();
}

// The typed arrays of every element type the system uses.
template class XCArray<double>;
// Explicit instantiation compiles the class's members defined at this point even if nothing calls
// them, so one that does not suit a listed type stops the build here.
template class XCArray<float>;
template class XCArray<int>;
template class XCArray<unsigned int>;
template class XCArray<unsigned short>;
template class XCArray<unsigned char>;

}  // namespace xrayc
