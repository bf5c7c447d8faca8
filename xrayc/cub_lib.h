// Three-dimensional typed arrays: sections, rows and columns, the section index fastest.
#pragma once

#include "xrayc/arr_lib.h"

namespace xrayc {

// Sections, rows and columns are dimensions 0, 1 and 2 of the base array, which holds the storage
// and origins. The constness of the data pointer picks the constructor: a T* makes a view whose
// elements the caller must keep alive, a const T* makes a copy, so adding const to a caller's
// buffer changes who owns the elements.
template <class T>
class XCCube : public XCArray<T> {
    typedef XCArray<T> Base;

  public:
    XCCube() {}
    XCCube(int ns, int nr, int nc, int o_s, int o_r, int o_c)
        : Base(XCArrBase::tuple(ns, nr, nc), XCArrBase::tuple(o_s, o_r, o_c)) {}
    // A view of the caller's elements, never freed by the cube.
    XCCube(T* data, int ns, int nr, int nc, int o_s, int o_r, int o_c)
        : Base(data, XCArrBase::tuple(ns, nr, nc), XCArrBase::tuple(o_s, o_r, o_c)) {}
    // Owned storage holding a copy of the caller's elements.
    XCCube(const T* data, int ns, int nr, int nc, int o_s, int o_r, int o_c)
        : Base(data, XCArrBase::tuple(ns, nr, nc), XCArrBase::tuple(o_s, o_r, o_c)) {}
    XCCube(const XCCube<T>& a) : Base(a) {}
    ~XCCube() override {}
    const char* getFacility() const override { return "CUB"; }

    XCCube<T>& operator=(const XCCube<T>& rhs) {
        Base::operator=(rhs);
        return *this;
    }
    XCCube<T>& operator=(const T& val) {
        Base::set(val);
        return *this;
    }
    XCCube<T>& assign(const XCCube<T>& rhs) {
        Base::assign(rhs);
        return *this;
    }
    XCCube<T>& refCopy(XCCube<T>& a) {
        Base::refCopy(a);
        return *this;
    }

    void resize(int ns, int nr, int nc, int o_s, int o_r, int o_c) {
        Base::resize(XCArrBase::tuple(ns, nr, nc), XCArrBase::tuple(o_s, o_r, o_c));
    }
    // The untyped pointer must address elements of T, which the compiler can't check here; no
    // origins are passed along.
    void setDataPointer(void* p, int newssize, int newrsize, int newcsize) {
        Base::setDataPointer_3d(p, newssize, newrsize, newcsize);
    }

    // Subscripts count from the origins and go unshifted into m_pBegin, which the base must
    // therefore keep offset by them. The range checks are asserts, so they vanish under NDEBUG.
    T& operator()(int s, int r, int c) {
        assert(this->inDim(0, s) && this->inDim(1, r) && this->inDim(2, c));
        return this->m_pBegin[s + this->m_n0 * (r + this->m_n1 * c)];
    }
    const T& operator()(int s, int r, int c) const {
        assert(this->inDim(0, s) && this->inDim(1, r) && this->inDim(2, c));
        return this->m_pBegin[s + this->m_n0 * (r + this->m_n1 * c)];
    }
    // Subscripts count from zero whatever the origins. With 4 sections and 3 rows, az(1, 2, 1) is
    // element 1 + 4 * (2 + 3 * 1) = 21.
    T& az(int s, int r, int c) {
        assert(s >= 0 && s < this->m_n0 && r >= 0 && r < this->m_n1 && c >= 0 && c < this->m_n2);
        return this->m_pData[s + this->m_n0 * (r + this->m_n1 * c)];
    }
    const T& az(int s, int r, int c) const {
        assert(s >= 0 && s < this->m_n0 && r >= 0 && r < this->m_n1 && c >= 0 && c < this->m_n2);
        return this->m_pData[s + this->m_n0 * (r + this->m_n1 * c)];
    }
    // The three-subscript overloads hide the base's one-subscript form, so it is forwarded
    // explicitly.
    T& operator()(int i) { return Base::operator()(i); }
    const T& operator()(int i) const { return Base::operator()(i); }
    T& az(int i) { return Base::az(i); }
    const T& az(int i) const { return Base::az(i); }

    int nsections() const { return this->m_n0; }
    int nrows() const { return this->m_n1; }
    int ncolumns() const { return this->m_n2; }
    int secorig() const { return this->m_orig[0]; }
    int roworig() const { return this->m_orig[1]; }
    int colorig() const { return this->m_orig[2]; }
    // Inclusive: origin 5 with 4 sections gives 8, and an empty dimension gives origin - 1.
    int seclast() const { return this->m_orig[0] + this->m_n0 - 1; }
    int rowlast() const { return this->m_orig[1] + this->m_n1 - 1; }
    int collast() const { return this->m_orig[2] + this->m_n2 - 1; }
};

typedef XCCube<float> FCube;
typedef XCCube<int> ICube;

}  // namespace xrayc
