// Numerical routines on the library's vectors and matrices: matrix and vector algebra,
// closed-form and direct equation solvers, geometric helpers and the Marquardt least-squares
// solver. Elements are addressed by storage position, whatever the arrays' origins; outputs
// are never resized, only tested ("MTH" errors, see mth_err.h).
#pragma once

#include <string>

#include "xrayc/mat_lib.h"
#include "xrayc/mth_err.h"
#include "xrayc/vec_lib.h"

namespace xrayc {

// ------------------------------------------------------------ matrix and vector algebra

// Determinant of the nine values in storage order, computed in double precision.
template <class T>
T mthMat3x3Determ(const T* a);
template <class T>
T mthMat3x3Determ(const XCMatrix<T>& a);

template <class T>
void mthMatSquareTranspose(XCMatrix<T>* a);
template <class T>
void mthMatSquareTranspose(const XCMatrix<T>& a, XCMatrix<T>* b);

// Determinant by elimination; a is work space and holds the eliminated matrix afterwards.
template <class T>
T mthDeterm(XCMatrix<T>* a);

// a becomes its inverse; *dLogDet receives log10 |det a| and *iSignDet its sign (either may
// be null).
template <class T>
void mthMatInv(XCMatrix<T>* a, double* dLogDet, int* iSignDet);

// r = a b; every element a double-precision sum in increasing index order.
template <class T1, class T2, class T3>
void mthMatxMat(const XCMatrix<T1>& a, const XCMatrix<T2>& b, XCMatrix<T3>* r) {
    const int m = a.nrows(), p = b.nrows(), q = b.ncolumns();
    if (p != a.ncolumns() || r->nrows() != m || r->ncolumns() != q) throw MthErrConform(350);
    const T1* A = a.data();
    const T2* B = b.data();
    T3* R = r->data();
    for (int j = 0; j < q; ++j) {
        const T2* bj = B + static_cast<long>(j) * p;
        for (int i = 0; i < m; ++i) {
            double s = 0;
            for (int k = 0; k < p; ++k)
                s += double(A[i + static_cast<long>(k) * m]) * double(bj[k]);
            R[i + static_cast<long>(j) * m] = static_cast<T3>(s);
        }
    }
}

// The product as a new matrix whose origins are a's.
template <class T1, class T2>
XCMatrix<T1> mthMatxMat(const XCMatrix<T1>& a, const XCMatrix<T2>& b) {
    if (b.nrows() != a.ncolumns()) throw MthErrConform(394);
    XCMatrix<T1> r(a.nrows(), b.ncolumns(), a.roworig(), a.colorig());
    mthMatxMat(a, b, &r);
    return r;
}

// r = m v.
template <class T1, class T2, class T3>
void mthMatxVec(const XCMatrix<T1>& m, const XCVector<T2>& v, XCVector<T3>* r) {
    const int rows = m.nrows(), cols = m.ncolumns();
    if (v.nEl() != cols || r->nEl() != rows) throw MthErrConform(234);
    const T1* M = m.data();
    const T2* V = v.data();
    T3* R = r->data();
    for (int i = 0; i < rows; ++i) {
        double s = 0;
        for (int k = 0; k < cols; ++k)
            s += double(M[i + static_cast<long>(k) * rows]) * double(V[k]);
        R[i] = static_cast<T3>(s);
    }
}

// The product as a new vector with v's origin.
template <class T1, class T2>
XCVector<T2> mthMatxVec(const XCMatrix<T1>& m, const XCVector<T2>& v) {
    if (v.nEl() != m.ncolumns()) throw MthErrConform(274);
    XCVector<T2> r(m.nrows(), v.origin());
    mthMatxVec(m, v, &r);
    return r;
}

// r = m^T v; each sum runs down one stored column of m.
template <class T1, class T2, class T3>
void mthTransposedMatxVec(const XCMatrix<T1>& m, const XCVector<T2>& v, XCVector<T3>* r) {
    const int rows = m.nrows(), cols = m.ncolumns();
    if (v.nEl() != rows || r->nEl() != cols) throw MthErrConform(313);
    const T1* M = m.data();
    const T2* V = v.data();
    T3* R = r->data();
    for (int j = 0; j < cols; ++j) {
        const T1* mj = M + static_cast<long>(j) * rows;
        double s = 0;
        for (int i = 0; i < rows; ++i) s += double(mj[i]) * double(V[i]);
        R[j] = static_cast<T3>(s);
    }
}

// ------------------------------------------------------------ equation solvers

// Roots of a x^2 + b x + c = 0: 0 solved, 1 degenerate (a = b = 0), -1 no real root.
int mthQuadSolNEx(const double& a, const double& b, const double& c, double* x1, double* x2);
void mthQuadSol(const double& a, const double& b, const double& c, double* x1, double* x2);

// Angles x in degrees with a cos x + b sin x + c = 0: 0 solved, 1 degenerate, -1 no exact
// solution (the nearest values are written).
int mthTrigQuadSolNEx(const double& a, const double& b, const double& c, double* x1, double* x2);
bool mthTrigQuadSol(const double& a, const double& b, const double& c, double* x1, double* x2);
// The two roots of mthTrigQuadSolNEx before they are turned into angles: each a sine and cosine
// (not normalised) whose arc tangent it is, or both a fixed angle. A caller that needs one of
// them pays for one arc tangent.
struct MthTrigRoots {
    bool fixed = false;
    double x[2] = {};               // the fixed angles, degrees
    double sn[2] = {}, cs[2] = {};  // sine and cosine of each root
};
// mthTrigQuadSolNEx's status; nothing is written for status 1.
int mthTrigQuadRoots(const double& a, const double& b, const double& c, MthTrigRoots* r);
// Root i (0 or 1) in degrees, as mthTrigQuadSolNEx gives it.
double mthTrigRootAngle(const MthTrigRoots& r, int i);

// Weighted straight-line fit y = slope x + yintr (weights 1/sigmay^2; all 1 without sigmay).
void mthLinearLS(const double* x, const double* y, const double* sigmay, int npts, double* slope,
                 double* varslope, double* yintr, double* varyintr, double* cor);

void mthStretch2D(const DVector& v, DMatrix* rtsr);
double mthEllipseRadius(double xrad, double yrad, const DVector& v);

// b = inverse of the 3-by-3 a; returns det a.
double mthMat3x3Inv(const DMatrix& a, DMatrix* b);
// Solves a x = b in place (b becomes x, a its LU factors); returns sign(det) * 10000 +
// log10 |det|.
double mthLinSolveLU(DMatrix* a, DVector* b);
// Solves a x = b in place; a becomes its inverse.
void mthLinSolveGJ(DMatrix* a, DVector* b);

// Full widths along x, y and z of the ellipsoid with axis lengths `axes` transformed by t.
void mthEllipsoidBounds(const DVector& axes, const DMatrix& t, DVector* extents);
void mthEllipsoidBounds(const FVector& axes, const FMatrix& t, FVector* extents);

bool mthLineSphereIntersection(const double& sr, const DVector& sc, const DVector& lp,
                               const DVector& ldir, DVector* p1, DVector* p2);
bool mthLinePlaneIntersection(const DVector& pp, const DVector& pdir, const DVector& lp,
                              const DVector& ldir, DVector* p0);

template <class T>
void mthCross3(const XCVector<T>& u, const XCVector<T>& v, XCVector<T>* r);

// ------------------------------------------------------------ Marquardt least squares

// One problem of m_n parameters. Note the names: the vector of the normal equations is
// m_lhs (it receives each trial's shift) and the normal matrix is m_rhs (it receives its
// inverse at the end).
class MthLSPar {
  public:
    MthLSPar() : m_f(0), m_n(0) {}
    explicit MthLSPar(int n) : m_par(n, 0), m_lhs(n, 0), m_rhs(n, n, 0, 0), m_f(0), m_n(n) {}
    MthLSPar(const MthLSPar& other) = default;
    MthLSPar& operator=(const MthLSPar& other) {
        copy(other);
        return *this;
    }
    virtual ~MthLSPar() {}

    void copy(const MthLSPar& other) {
        if (&other == this) return;
        m_par.assign(other.m_par);
        m_lhs.assign(other.m_lhs);
        m_rhs.assign(other.m_rhs);
        m_f = other.m_f;
        m_n = other.m_n;
    }
    void setSize(int n) {
        m_par.resize(n, 0);
        m_lhs.resize(n, 0);
        m_rhs.resize(n, n, 0, 0);
        m_f = 0;
        m_n = n;
    }

    DVector m_par;
    DVector m_lhs;
    DMatrix m_rhs;
    double m_f;
    int m_n;
};

// iteration: 0 for the first call, the trial number for a trial, -1 for the final call.
typedef int (*pMthLSFun)(MthLSPar* p, int iteration, std::string* message, void* user);

// Results: 0 converged, 1 iteration limit, 2 no further improvement, or the failing
// callback's or SVD's value. bScaled applies thresh to the normal matrix scaled to unit
// diagonal, so that parameters in different units compare: a parameter is then filtered
// because the data cannot tell it from others, not because its unit is large.
int mthLSMarqSVD(MthLSPar* p, const double& lambda, const double& eps, int limit,
                 const double& thresh, pMthLSFun fun, void* userstuff, int* kount,
                 std::string* errstr, int svdmin, int* nfiltered, bool bScaled = false);

extern template float mthMat3x3Determ<float>(const float*);
extern template double mthMat3x3Determ<double>(const double*);
extern template float mthMat3x3Determ<float>(const XCMatrix<float>&);
extern template double mthMat3x3Determ<double>(const XCMatrix<double>&);
extern template void mthMatSquareTranspose<float>(XCMatrix<float>*);
extern template void mthMatSquareTranspose<double>(XCMatrix<double>*);
extern template void mthMatSquareTranspose<float>(const XCMatrix<float>&, XCMatrix<float>*);
extern template void mthMatSquareTranspose<double>(const XCMatrix<double>&, XCMatrix<double>*);
extern template float mthDeterm<float>(XCMatrix<float>*);
extern template double mthDeterm<double>(XCMatrix<double>*);
extern template void mthMatInv<float>(XCMatrix<float>*, double*, int*);
extern template void mthMatInv<double>(XCMatrix<double>*, double*, int*);
extern template void mthCross3<float>(const XCVector<float>&, const XCVector<float>&,
                                      XCVector<float>*);
extern template void mthCross3<double>(const XCVector<double>&, const XCVector<double>&,
                                       XCVector<double>*);

}  // namespace xrayc
