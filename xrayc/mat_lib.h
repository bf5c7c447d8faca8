// Two-dimensional typed arrays: the first index is the row and varies fastest, so a matrix
// is stored column by column.
#pragma once

#include "xrayc/arr_lib.h"

namespace xrayc {

// Adds access by row and column to XCArray. Element (r, c), counted from zero, lies at r + rows *
// c: with 3 rows, (2, 1) is at 2 + 3 * 1 = 5. Parentheses take indices counted from the matrix's
// origins, az takes them from zero.
template <class T>
class XCMatrix : public XCArray<T> {
    typedef XCArray<T> Base;

  public:
    XCMatrix() {}
    XCMatrix(int nr, int nc, int o_r, int o_c)
        : Base(XCArrBase::tuple(nr, nc), XCArrBase::tuple(o_r, o_c)) {}
    // A view of the caller's elements, never freed by the matrix.
    XCMatrix(T* data, int nr, int nc, int o_r, int o_c)
        : Base(data, XCArrBase::tuple(nr, nc), XCArrBase::tuple(o_r, o_c)) {}
    // Owned storage holding a copy of the caller's elements.
    XCMatrix(const T* data, int nr, int nc, int o_r, int o_c)
        : Base(data, XCArrBase::tuple(nr, nc), XCArrBase::tuple(o_r, o_c)) {}
    XCMatrix(const XCMatrix<T>& a) : Base(a) {}
    ~XCMatrix() override {}
    const char* getFacility() const override { return "MAT"; }

    XCMatrix<T>& operator=(const XCMatrix<T>& rhs) {
        Base::operator=(rhs);
        return *this;
    }
    XCMatrix<T>& operator=(const T& val) {
        Base::set(val);
        return *this;
    }
    XCMatrix<T>& assign(const XCMatrix<T>& rhs) {
        Base::assign(rhs);
        return *this;
    }
    XCMatrix<T>& refCopy(XCMatrix<T>& a) {
        Base::refCopy(a);
        return *this;
    }

    void resize(int nr, int nc, int o_r, int o_c) {
        Base::resize(XCArrBase::tuple(nr, nc), XCArrBase::tuple(o_r, o_c));
    }
    void setDataPointer(void* p, int newrsize, int newcsize) {
        Base::setDataPointer_2d(p, newrsize, newcsize);
    }

    T& operator()(int r, int c) {
        assert(this->inDim(0, r) && this->inDim(1, c));
        // The origins are not subtracted, so m_pBegin must already allow for them. With 3 rows and
        // both origins 1, (2, 3) gives m_pBegin[11], the element az(1, 2) finds at m_pData[7].
        return this->m_pBegin[r + this->m_n0 * c];
    }
    const T& operator()(int r, int c) const {
        assert(this->inDim(0, r) && this->inDim(1, c));
        return this->m_pBegin[r + this->m_n0 * c];
    }
    T& az(int r, int c) {
        // The range is tested by assert only, so a build with NDEBUG leaves it to the caller.
        assert(r >= 0 && r < this->m_n0 && c >= 0 && c < this->m_n1);
        return this->m_pData[r + this->m_n0 * c];
    }
    const T& az(int r, int c) const {
        assert(r >= 0 && r < this->m_n0 && c >= 0 && c < this->m_n1);
        return this->m_pData[r + this->m_n0 * c];
    }
    // Repeated here because the two-index forms hide the base's one-index operators of the same
    // name.
    T& operator()(int i) { return Base::operator()(i); }
    const T& operator()(int i) const { return Base::operator()(i); }
    T& az(int i) { return Base::az(i); }
    const T& az(int i) const { return Base::az(i); }

    int nrows() const { return this->m_n0; }
    int ncolumns() const { return this->m_n1; }
    int roworig() const { return this->m_orig[0]; }
    int colorig() const { return this->m_orig[1]; }
    // Inclusive: origin 1 with 5 rows gives 5. Without rows it is one below the origin, so a loop
    // up to it does nothing.
    int rowlast() const { return this->m_orig[0] + this->m_n0 - 1; }
    int collast() const { return this->m_orig[1] + this->m_n1 - 1; }
};

typedef XCMatrix<double> DMatrix;
typedef XCMatrix<float> FMatrix;
typedef XCMatrix<int> IMatrix;
typedef XCMatrix<unsigned int> DwMatrix;
typedef XCMatrix<unsigned short> WMatrix;

}  // namespace xrayc
