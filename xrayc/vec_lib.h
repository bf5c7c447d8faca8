// One-dimensional typed arrays with a chosen first index.
#pragma once

#include <ostream>

#include "xrayc/arr_lib.h"

namespace xrayc {

template <class T>
class XCVector : public XCArray<T> {
    typedef XCArray<T> Base;

  public:
    XCVector() {}
    XCVector(int size, int origin) : Base(XCArrBase::tuple(size), XCArrBase::tuple(origin)) {}
    // The first min(size, 10) elements take the values in turn, any further ones 0.
    XCVector(int size, int origin, const T& i0, const T& i1 = T(0), const T& i2 = T(0),
             const T& i3 = T(0), const T& i4 = T(0), const T& i5 = T(0), const T& i6 = T(0),
             const T& i7 = T(0), const T& i8 = T(0), const T& i9 = T(0))
        : Base(XCArrBase::tuple(size), XCArrBase::tuple(origin)) {
        const T v[10] = {i0, i1, i2, i3, i4, i5, i6, i7, i8, i9};
        for (int k = 0; k < this->m_nElements; ++k) this->m_pData[k] = k < 10 ? v[k] : T(0);
    }
    // A view of the caller's elements, never freed by the vector.
    XCVector(T* data, int size, int origin)
        : Base(data, XCArrBase::tuple(size), XCArrBase::tuple(origin)) {}
    // Owned storage holding a copy of the caller's elements.
    XCVector(const T* data, int size, int origin)
        : Base(data, XCArrBase::tuple(size), XCArrBase::tuple(origin)) {}
    XCVector(const XCVector<T>& a) : Base(a) {}
    ~XCVector() override {}
    const char* getFacility() const override { return "VEC"; }

    XCVector<T>& operator=(const XCVector<T>& rhs) {
        Base::operator=(rhs);
        return *this;
    }
    XCVector<T>& operator=(const T& val) {
        Base::set(val);
        return *this;
    }
    XCVector<T>& assign(const XCVector<T>& rhs) {
        Base::assign(rhs);
        return *this;
    }
    XCVector<T>& refCopy(XCVector<T>& a) {
        Base::refCopy(a);
        return *this;
    }

    // The contents survive only when the length is unchanged.
    void resize(int size, int orig) {
        Base::resize(XCArrBase::tuple(size), XCArrBase::tuple(orig));
    }
    void setDataPointer(void* p, int newsize) { Base::setDataPointer_1d(p, newsize); }

    T& operator()(int i) {
        assert(this->inDim(0, i));
        return this->m_pBegin[i];
    }
    const T& operator()(int i) const {
        assert(this->inDim(0, i));
        return this->m_pBegin[i];
    }
    T& az(int i) { return Base::az(i); }
    const T& az(int i) const { return Base::az(i); }

    int origin() const { return this->m_orig[0]; }
    int size() const { return this->m_n0; }
    int last() const { return this->m_orig[0] + this->m_n0 - 1; }
};

typedef XCVector<double> DVector;
typedef XCVector<float> FVector;
typedef XCVector<int> IVector;

// Eight values to a line, each in the stream's field width as it stood on entry.
std::ostream& operator<<(std::ostream& os, const XCVector<double>& v);

}  // namespace xrayc
