// N-dimensional arrays with a chosen index origin in every dimension: the index tuple, the
// untyped array with owned (reference-counted) or borrowed storage, and the typed array
// XCArray<T> whose element access is plain pointer arithmetic. The first index varies fastest.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstring>
#include <iterator>
#include <valarray>

namespace xrayc {

// An index, the extents of an array or its origins: 1 to 8 integers.
class XCArrInd : public std::valarray<int> {
  public:
    XCArrInd();
    // -1 ends the tuple from the second value on; i0 is always taken.
    explicit XCArrInd(int i0, int i1 = -1, int i2 = -1, int i3 = -1, int i4 = -1, int i5 = -1,
                      int i6 = -1, int i7 = -1);
    // n values all equal to val, n = f held to 1..8 and rounded.
    XCArrInd(double f, int val);
    // The first n (held to 1..8) values of v; every value is taken, -1 included.
    XCArrInd(const int* v, int n);
    XCArrInd(const XCArrInd& ind);
    XCArrInd& operator=(const XCArrInd& ind);

    int cmp(const XCArrInd& ind) const;
    int offset(const XCArrInd& size) const;
    int offset(const XCArrInd& size, const XCArrInd& origin) const;
    int offset(const XCArrInd& size, const XCArrInd& origin, const XCArrInd& inc) const;
    int distance(const XCArrInd& i, const XCArrInd& size) const;
    XCArrInd& add(int i, const XCArrInd& size, const XCArrInd& origin);
    XCArrInd& add(const XCArrInd& i, const XCArrInd& size, const XCArrInd& origin,
                  bool* pbBoundErr);
};

class XCArrBase {
  public:
    virtual ~XCArrBase();
    virtual const char* getFacility() const { return "ARR"; }

    bool conform(const XCArrBase& as, bool bThrow, int iLine) const;
    void checkBounds(int i, int iLine) const;
    void checkBounds(int i, int j, int iLine) const;
    void checkBounds(int i, int j, int k, int iLine) const;
    void checkBounds(const XCArrInd& i, int iLine) const;
    bool ok(int iLine) const;
    bool ok_1d(int iLine) const;
    bool ok_2d(int iLine, bool bSquare) const;
    bool ok_3d(int iLine) const;

    int nDimen() const { return m_nDimen; }
    const XCArrInd& extents() const { return m_size; }
    const XCArrInd& origins() const { return m_orig; }

  protected:
    XCArrBase();
    XCArrBase(int tsize, const XCArrInd& size, const XCArrInd& origin);
    XCArrBase(int tsize, const XCArrInd& size);
    XCArrBase(int tsize, void* data, const XCArrInd& size, const XCArrInd& origin);
    XCArrBase(int tsize, void* data, const XCArrInd& size);
    XCArrBase(int tsize, const void* data, const XCArrInd& size, const XCArrInd& origin);
    XCArrBase(const XCArrBase& a);

    void create(int tsize, const XCArrInd& size, const XCArrInd& origin, bool bAlloc,
                void* data = nullptr);
    bool assign(const XCArrBase& rhs);
    XCArrBase& refCopy(XCArrBase& a);
    XCArrBase& reform(const XCArrInd& size, const XCArrInd& origin);
    void resize(int tsize, const XCArrInd& size, const XCArrInd& orig);
    void freeStorage();
    void setDataPointer_1d(void* p, int newsize);
    void setDataPointer_2d(void* p, int newrsize, int newcsize);
    void setDataPointer_3d(void* p, int newssize, int newrsize, int newcsize);

    // Tuples of an exact length for the typed constructors, where an origin of -1 is a value.
    static XCArrInd tuple(int a) { return XCArrInd(&a, 1); }
    static XCArrInd tuple(int a, int b) {
        const int v[2] = {a, b};
        return XCArrInd(v, 2);
    }
    static XCArrInd tuple(int a, int b, int c) {
        const int v[3] = {a, b, c};
        return XCArrInd(v, 3);
    }

    // The typed layer's deep copy: rhs's first m_nElements elements, byte for byte.
    void copyElements(const XCArrBase& rhs);
    // Back to the state of a default-constructed array, releasing any owned storage.
    void makeEmpty();

    int m_tsize;
    bool m_bNew;
    int m_nElements;
    int m_nDimen;
    int m_n0, m_n1, m_n2;
    XCArrInd m_orig;
    XCArrInd m_size;
    void* m_pBaseData;
    void* m_pBaseBegin;
    int* m_pRefCount;

  private:
    XCArrBase& operator=(const XCArrBase&);
    void setBaseBegin();
    bool inBounds(int d, int i) const;
};

template <class T>
class XCArray : public XCArrBase {
  public:
    typedef T* iterator;
    typedef const T* const_iterator;
    typedef std::reverse_iterator<T*> reverse_iterator;
    typedef std::reverse_iterator<const T*> const_reverse_iterator;

    XCArray() { setPointers(); }
    XCArray(const XCArrInd& size, const XCArrInd& origin) : XCArrBase(sizeof(T), size, origin) {
        setPointers();
    }
    XCArray(T* data, const XCArrInd& size, const XCArrInd& origin)
        : XCArrBase(sizeof(T), static_cast<void*>(data), size, origin) {
        setPointers();
    }
    XCArray(const T* data, const XCArrInd& size, const XCArrInd& origin)
        : XCArrBase(sizeof(T), static_cast<const void*>(data), size, origin) {
        setPointers();
    }
    XCArray(const XCArray<T>& a) : XCArrBase(a) {
        if (m_nDimen > 0) copyElements(a);
        setPointers();
    }
    ~XCArray() override {}

    // Keeps this array's origins and storage (shared or borrowed); an empty array takes
    // the shape, origins and fresh storage of rhs. Non-conforming shapes are an error.
    XCArray<T>& operator=(const XCArray<T>& rhs) {
        if (XCArrBase::assign(rhs)) copyElements(rhs);
        setPointers();
        return *this;
    }
    XCArray<T>& operator=(const T& val) { return set(val); }
    XCArray<T>& set(const T& val) {
        if (m_nDimen > 0 && m_pData != nullptr) std::fill(m_pData, m_pData + m_nElements, val);
        return *this;
    }

    // A deep copy of rhs: its extents, origins and elements. The storage is kept (and with it
    // any sharing or borrowing) when the element count is unchanged, else replaced.
    XCArray<T>& assign(const XCArray<T>& rhs) {
        if (&rhs == this) return *this;
        if (rhs.m_nDimen == 0) {
            makeEmpty();
        } else {
            if (m_pBaseData == nullptr) makeEmpty();  // released storage: start afresh
            if (m_pBaseData != nullptr && conform(rhs, false, -1)) {
                XCArrBase::reform(rhs.m_size, rhs.m_orig);
            } else {
                XCArrBase::resize(sizeof(T), rhs.m_size, rhs.m_orig);
            }
            copyElements(rhs);
        }
        setPointers();
        return *this;
    }

    XCArray<T>& refCopy(XCArray<T>& a) {
        XCArrBase::refCopy(a);
        setPointers();
        return *this;
    }
    XCArray<T>& reform(const XCArrInd& size, const XCArrInd& origin) {
        XCArrBase::reform(size, origin);
        setPointers();
        return *this;
    }
    XCArray<T>& resize(const XCArrInd& size, const XCArrInd& origin) {
        XCArrBase::resize(sizeof(T), size, origin);
        setPointers();
        return *this;
    }
    void freeStorage() {
        XCArrBase::freeStorage();
        setPointers();
    }
    void setDataPointer_1d(void* p, int newsize) {
        XCArrBase::setDataPointer_1d(p, newsize);
        setPointers();
    }
    void setDataPointer_2d(void* p, int newrsize, int newcsize) {
        XCArrBase::setDataPointer_2d(p, newrsize, newcsize);
        setPointers();
    }
    void setDataPointer_3d(void* p, int newssize, int newrsize, int newcsize) {
        XCArrBase::setDataPointer_3d(p, newssize, newrsize, newcsize);
        setPointers();
    }

    int nEl() const { return m_nElements; }
    T* data() { return m_pData; }
    const T* data() const { return m_pData; }
    T* begin() { return m_pData; }
    const T* begin() const { return m_pData; }
    T* end() { return m_pData + m_nElements; }
    const T* end() const { return m_pData + m_nElements; }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    // Linear index over all elements in storage order, counted from the first origin.
    T& operator()(int i) {
        assert(linearInRange(i));
        return m_pBegLin[i];
    }
    const T& operator()(int i) const {
        assert(linearInRange(i));
        return m_pBegLin[i];
    }
    // Zero-based storage position.
    T& az(int i) {
        assert(i >= 0 && i < m_nElements);
        return m_pData[i];
    }
    const T& az(int i) const {
        assert(i >= 0 && i < m_nElements);
        return m_pData[i];
    }

  protected:
    void setPointers() {
        m_pData = static_cast<T*>(m_pBaseData);
        m_pBegin = static_cast<T*>(m_pBaseBegin);
        m_pBegLin = (m_pData != nullptr && m_nDimen > 0) ? m_pData - m_orig[0] : m_pData;
    }
    // Index checks of debug builds only.
    bool linearInRange(int i) const {
        return m_nDimen > 0 && i >= m_orig[0] && i - m_orig[0] < m_nElements;
    }
    bool inDim(int d, int i) const {
        return m_nDimen > d && i >= m_orig[d] && i - m_orig[d] < m_size[d];
    }

    T* m_pData = nullptr;
    T* m_pBegin = nullptr;
    T* m_pBegLin = nullptr;
};

}  // namespace xrayc
