#include "xrayc/svd_lib.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "xrayc/err_lib.h"
#include "xrayc/fp_lib.h"

namespace xrayc {

namespace {

const char* const Facility = "SVD";
const int FacilityNumber = 2002;
const int iDbgLevel = 10;
const int MAXITER = 32;

class SvdErr : public XCErr {
  public:
    SvdErr(int ier, int line, const std::string& msg) {
        set(FacilityNumber, ier, msg, Facility, line, iDbgLevel);
    }
};
class SvdErrSVDASize : public SvdErr {
  public:
    explicit SvdErrSVDASize(int line)
        : SvdErr(1, line, "Attempted SVD with fewer rows than columns") {}
};
class SvdErrSVDWSize : public SvdErr {
  public:
    explicit SvdErrSVDWSize(int line)
        : SvdErr(2, line, "Attempted SVD with W smaller than #columns in A") {}
};
class SvdErrSVDVSize : public SvdErr {
  public:
    explicit SvdErrSVDVSize(int line)
        : SvdErr(3, line, "Attempted SVD with V size not equal to #columns in A") {}
};
// A right-hand side shorter than the rows of A would be read past its end.
class SvdErrSVDBSize : public SvdErr {
  public:
    explicit SvdErrSVDBSize(int line)
        : SvdErr(4, line, "Attempted SVD solve with B smaller than #rows in A") {}
};

template <class T>
struct Prec;
template <>
struct Prec<double> {
    static constexpr double eps = 2.220446049250313e-16;  // 2^-52
    static constexpr double defaultTol = 2.220446049250313e-15;
    // On a matrix of unit diagonal, a combination whose variance would be a billion times the
    // parameters' own: above the rounding that summed normal equations leave (up to about
    // 1e-11 seen), below what real but strong correlations leave (2e-8 and more).
    static constexpr double symTol = 1e-9;
};
template <>
struct Prec<float> {
    static constexpr float eps = 1.1920928955078125e-07f;  // 2^-23
    static constexpr float defaultTol = 1.1920928955078125e-06f;
    static constexpr float symTol = 1e-4f;
};

template <class T>
T sign(T a, T b) {
    return b >= 0 ? std::fabs(a) : -std::fabs(a);
}

// Rotates columns p and q (each `rows` long, column-major with leading dimension `rows`).
template <class T>
inline void rotate(T* M, int rows, int p, int q, T c, T s) {
    T* cp = M + static_cast<long>(p) * rows;
    T* cq = M + static_cast<long>(q) * rows;
    for (int r = 0; r < rows; ++r) {
        const T y = cp[r], z = cq[r];
        cp[r] = y * c + z * s;
        cq[r] = z * c - y * s;
    }
}

template <class T>
void checkShapes(const XCMatrix<T>& a, const XCVector<T>& w, const XCMatrix<T>& v) {
    const int m = a.nrows(), n = a.ncolumns();
    if (m < n) throw SvdErrSVDASize(109);
    if (w.nEl() < n) throw SvdErrSVDWSize(110);
    if (v.nrows() != n || v.ncolumns() != n) throw SvdErrSVDVSize(111);
}

// The decomposition proper on raw column-major storage: A is m-by-n (m >= n), V n-by-n.
template <class T>
int decompose(T* A, int m, int n, T* w, T* V) {
    const T eps = Prec<T>::eps;
    int result = 0;
    std::vector<T> e(n > 0 ? n : 1, T(0));
    auto a = [A, m](int i, int j) -> T& { return A[i + static_cast<long>(j) * m]; };
    auto v = [V, n](int i, int j) -> T& { return V[i + static_cast<long>(j) * n]; };

    // Householder reduction to bidiagonal form: w the diagonal, e the superdiagonal.
    T g = 0, scale = 0, anorm = 0;
    for (int i = 0; i < n; ++i) {
        const int l = i + 1;
        e[i] = scale * g;
        g = scale = 0;
        T s = 0;
        for (int k = i; k < m; ++k) scale += std::fabs(a(k, i));
        if (scale != 0) {
            for (int k = i; k < m; ++k) {
                a(k, i) /= scale;
                s += a(k, i) * a(k, i);
            }
            T f = a(i, i);
            g = -sign(std::sqrt(s), f);
            const T h = f * g - s;
            a(i, i) = f - g;
            for (int j = l; j < n; ++j) {
                T sum = 0;
                for (int k = i; k < m; ++k) sum += a(k, i) * a(k, j);
                f = sum / h;
                for (int k = i; k < m; ++k) a(k, j) += f * a(k, i);
            }
            for (int k = i; k < m; ++k) a(k, i) *= scale;
        }
        w[i] = scale * g;
        g = s = scale = 0;
        if (i != n - 1) {
            for (int k = l; k < n; ++k) scale += std::fabs(a(i, k));
            if (scale != 0) {
                for (int k = l; k < n; ++k) {
                    a(i, k) /= scale;
                    s += a(i, k) * a(i, k);
                }
                const T f = a(i, l);
                g = -sign(std::sqrt(s), f);
                const T h = f * g - s;
                a(i, l) = f - g;
                for (int k = l; k < n; ++k) e[k] = a(i, k) / h;
                for (int j = l; j < m; ++j) {
                    T sum = 0;
                    for (int k = l; k < n; ++k) sum += a(j, k) * a(i, k);
                    for (int k = l; k < n; ++k) a(j, k) += sum * e[k];
                }
                for (int k = l; k < n; ++k) a(i, k) *= scale;
            }
        }
        anorm = std::max(anorm, std::fabs(w[i]) + std::fabs(e[i]));
    }

    // Right-hand transformations into V.
    int l = n;
    for (int i = n - 1; i >= 0; --i) {
        if (i < n - 1) {
            if (g != 0) {
                const T rec = T(1) / (g * a(i, l));  // one reciprocal of the product
                for (int j = l; j < n; ++j) v(j, i) = a(i, j) * rec;
                for (int j = l; j < n; ++j) {
                    T sum = 0;
                    for (int k = l; k < n; ++k) sum += a(i, k) * v(k, j);
                    for (int k = l; k < n; ++k) v(k, j) += sum * v(k, i);
                }
            }
            for (int j = l; j < n; ++j) v(i, j) = v(j, i) = 0;
        }
        v(i, i) = 1;
        g = e[i];
        l = i;
    }

    // Left-hand transformations into A, which becomes U.
    for (int i = n - 1; i >= 0; --i) {
        const int l1 = i + 1;
        g = w[i];
        for (int j = l1; j < n; ++j) a(i, j) = 0;
        if (g != 0) {
            g = T(1) / g;
            for (int j = l1; j < n; ++j) {
                T sum = 0;
                for (int k = l1; k < m; ++k) sum += a(k, i) * a(k, j);
                const T f = (sum / a(i, i)) * g;
                for (int k = i; k < m; ++k) a(k, j) += f * a(k, i);
            }
            for (int j = i; j < m; ++j) a(j, i) *= g;
        } else {
            for (int j = i; j < m; ++j) a(j, i) = 0;
        }
        ++a(i, i);
    }

    // Diagonalisation of the bidiagonal form by implicitly shifted QR.
    const T tiny = eps * anorm;
    for (int k = n - 1; k >= 0; --k) {
        for (int pass = 0; pass < MAXITER; ++pass) {
            bool cancel = true;
            int ls = k;
            for (; ls >= 0; --ls) {
                if (ls == 0 || std::fabs(e[ls]) <= tiny) {
                    cancel = false;
                    break;
                }
                if (std::fabs(w[ls - 1]) <= tiny) break;
            }
            if (cancel) {
                T c = 0, s = 1;
                for (int i = ls; i <= k; ++i) {
                    const T f = s * e[i];
                    e[i] = c * e[i];
                    if (std::fabs(f) <= tiny) break;
                    w[i] = fpPythag<T>(w[i], -f, &c, &s);
                    rotate(A, m, ls - 1, i, c, s);
                }
            }
            T z = w[k];
            if (ls == k) {
                if (z < 0) {
                    w[k] = -z;
                    for (int j = 0; j < n; ++j) v(j, k) = -v(j, k);
                }
                break;
            }
            if (pass == MAXITER - 1) result = -1;  // this pass's step is still made

            T x = w[ls];
            T y = w[k - 1];
            g = e[k - 1];
            T h = e[k];
            T f = ((y - z) * (y + z) + (g - h) * (g + h)) / (T(2) * h * y);
            g = fpPythag<T>(f, T(1));
            f = ((x - z) * (x + z) + h * ((y / (f + sign(g, f))) - h)) / x;
            T c = 1, s = 1;
            for (int j = ls; j < k; ++j) {
                const int i = j + 1;
                g = e[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = fpPythag<T>(f, h, &c, &s);
                e[j] = z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                rotate(V, n, j, i, c, s);
                z = fpPythag<T>(f, h, &c, &s);
                w[j] = z;
                f = c * g + s * y;
                x = c * y - s * g;
                rotate(A, m, j, i, c, s);
            }
            e[ls] = 0;
            e[k] = f;
            w[k] = x;
        }
    }
    return result;
}

// Zeroes the singular values below tol * max(w), then the smallest further ones until
// minfilt are zero; returns how many were zeroed.
template <class T>
int filter(T* w, int nw, int n, T threshold, int minfilt) {
    const T tol = threshold < T(-9000) ? Prec<T>::defaultTol : threshold;
    T wmax = 0;
    for (int j = 0; j < nw; ++j)
        if (j == 0 || w[j] > wmax) wmax = w[j];
    int count = 0;
    for (int j = 0; j < n; ++j) {
        if (w[j] < tol * wmax) {
            w[j] = 0;
            ++count;
        }
    }
    while (count < minfilt && wmax > 0) {
        int jmin = -1;
        for (int j = 0; j < n; ++j)
            if (w[j] != 0 && w[j] < wmax && (jmin < 0 || w[j] < w[jmin])) jmin = j;
        if (jmin < 0) break;  // the largest value is never zeroed
        w[jmin] = 0;
        ++count;
    }
    return count;
}

}  // namespace

template <class T>
int svdUWV(XCMatrix<T>* a, XCVector<T>* w, XCMatrix<T>* v) {
    checkShapes(*a, *w, *v);
    return decompose(a->data(), a->nrows(), a->ncolumns(), w->data(), v->data());
}

template <class T>
int svdLinSolve(XCMatrix<T>* a, XCVector<T>* b, XCVector<T>* w, XCMatrix<T>* v, T threshold,
                int minfilt, int* nfiltered) {
    const int m = a->nrows(), n = a->ncolumns();
    checkShapes(*a, *w, *v);
    if (b->nEl() < m) throw SvdErrSVDBSize(__LINE__);
    const int result = decompose(a->data(), m, n, w->data(), v->data());
    T* W = w->data();
    const int count = filter(W, w->nEl(), n, threshold, minfilt);
    if (nfiltered != nullptr) *nfiltered = count;

    const T* U = a->data();
    const T* V = v->data();
    T* B = b->data();
    std::vector<T> t(n);
    for (int j = 0; j < n; ++j) {
        T s = 0;
        if (W[j] != 0) {
            const T* uj = U + static_cast<long>(j) * m;
            for (int i = 0; i < m; ++i) s += uj[i] * B[i];
            s /= W[j];
        }
        t[j] = s;
    }
    for (int j = 0; j < n; ++j) {
        T s = 0;
        for (int k = 0; k < n; ++k) s += V[j + static_cast<long>(k) * n] * t[k];
        B[j] = s;
    }
    return result;
}

template <class T>
int svdMatInvT(XCMatrix<T>* a, XCVector<T>* w, T threshold) {
    const int m = a->nrows(), n = a->ncolumns();
    if (m < n) throw SvdErrSVDASize(109);
    if (w->nEl() < n) throw SvdErrSVDWSize(110);
    std::vector<T> vbuf(static_cast<size_t>(n) * n);
    T* V = vbuf.data();
    T* A = a->data();
    T* W = w->data();
    const int result = decompose(A, m, n, W, V);
    filter(W, w->nEl(), n, threshold, 0);

    for (int j = 0; j < n; ++j) {
        const T f = W[j] != 0 ? T(1) / W[j] : T(0);
        T* vj = V + static_cast<long>(j) * n;
        for (int k = 0; k < n; ++k) vj[k] *= f;
    }
    // Row i of U is needed only for row i of the result, so rows are replaced in place.
    std::vector<T> t(n);
    for (int i = 0; i < m; ++i) {
        for (int k = 0; k < n; ++k) {
            T s = 0;
            for (int j = 0; j < n; ++j)
                s += A[i + static_cast<long>(j) * m] * V[k + static_cast<long>(j) * n];
            t[k] = s;
        }
        for (int k = 0; k < n; ++k) A[i + static_cast<long>(k) * m] = t[k];
    }
    return result;
}

template <class T>
int svdSymCovariance(XCMatrix<T>* a, T threshold, XCMatrix<T>* nulls, int* nnull, int nweak,
                     int* nkept) {
    const int n = a->ncolumns();
    if (a->nrows() != n) throw SvdErrSVDASize(__LINE__);
    if (nulls != nullptr && (nulls->nrows() != n || nulls->ncolumns() != n))
        throw SvdErrSVDVSize(__LINE__);
    const T tol = threshold < T(-9000) ? Prec<T>::symTol : threshold;
    T* A = a->data();
    auto at = [n](int i, int j) { return i + static_cast<long>(j) * n; };

    // Scaled to unit diagonal, so that the filter does not depend on the parameters' units; a
    // parameter the data do not touch keeps a zero row and column and so a zero value.
    std::vector<T> s(n);
    for (int i = 0; i < n; ++i) s[i] = A[at(i, i)] > 0 ? T(1) / std::sqrt(A[at(i, i)]) : T(1);
    std::vector<T> S(static_cast<size_t>(n) * n), V(static_cast<size_t>(n) * n), w(n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) S[at(i, j)] = s[i] * A[at(i, j)] * s[j];
    const int result = decompose(S.data(), n, n, w.data(), V.data());

    T wmax = 0;
    int jmax = -1;
    for (int j = 0; j < n; ++j)
        if (jmax < 0 || w[j] > wmax) wmax = w[jmax = j];
    // For a symmetric matrix a column of U equals the column of V for a positive eigenvalue
    // and is its negative for a negative one, which a semi-definite matrix has only from
    // rounding; either way a value at rounding size carries no information.
    std::vector<char> keep(n);
    int dropped = 0;
    for (int j = 0; j < n; ++j) {
        T uv = 0;
        for (int i = 0; i < n; ++i) uv += S[at(i, j)] * V[at(i, j)];
        keep[j] = w[j] > tol * wmax && uv > T(0.5);
        if (keep[j]) continue;
        if (nulls != nullptr)
            for (int i = 0; i < n; ++i) nulls->data()[at(i, dropped)] = V[at(i, j)];
        ++dropped;
    }
    if (nnull != nullptr) *nnull = dropped;
    // the weakest of the kept, as a solve's filter would take them: the best never
    int weak = 0;
    std::vector<char> named(keep);
    for (; dropped + weak < nweak; ++weak) {
        int jmin = -1;
        for (int j = 0; j < n; ++j)
            if (named[j] && j != jmax && (jmin < 0 || w[j] < w[jmin])) jmin = j;
        if (jmin < 0) break;
        named[jmin] = 0;
        if (nulls != nullptr)
            for (int i = 0; i < n; ++i) nulls->data()[at(i, dropped + weak)] = V[at(i, jmin)];
    }
    if (nkept != nullptr) *nkept = weak;

    // a = D^-1 V diag(1/w) V^T D^-1 over the kept columns: symmetric by construction
    for (int i = 0; i < n; ++i)
        for (int k = 0; k <= i; ++k) {
            T sum = 0;
            for (int j = 0; j < n; ++j)
                if (keep[j]) sum += V[at(i, j)] * V[at(k, j)] / w[j];
            A[at(i, k)] = A[at(k, i)] = s[i] * sum * s[k];
        }
    return result;
}

template int svdUWV<double>(XCMatrix<double>*, XCVector<double>*, XCMatrix<double>*);
template int svdUWV<float>(XCMatrix<float>*, XCVector<float>*, XCMatrix<float>*);
template int svdLinSolve<double>(XCMatrix<double>*, XCVector<double>*, XCVector<double>*,
                                 XCMatrix<double>*, double, int, int*);
template int svdLinSolve<float>(XCMatrix<float>*, XCVector<float>*, XCVector<float>*,
                                XCMatrix<float>*, float, int, int*);
template int svdMatInvT<double>(XCMatrix<double>*, XCVector<double>*, double);
template int svdMatInvT<float>(XCMatrix<float>*, XCVector<float>*, float);
template int svdSymCovariance<double>(XCMatrix<double>*, double, XCMatrix<double>*, int*, int,
                                      int*);
template int svdSymCovariance<float>(XCMatrix<float>*, float, XCMatrix<float>*, int*, int, int*);

}  // namespace xrayc
