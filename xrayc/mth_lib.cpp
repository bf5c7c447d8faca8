/*
 * Small dense matrix algebra, quadratic and trigonometric equations, straight-line fits, line and
 * ellipsoid geometry, and a damped least-squares driver. Routines check shapes first and report
 * failure by MthErr classes or, in the NEx forms and the least-squares driver, by status codes.
 * The trigonometric solvers share trigPairs, which reduces its general case to the quadratic
 * solver; the sphere intersection uses that solver too. mthDeterm, mthMatInv and the two linear
 * solvers work in place, so the caller's matrix is overwritten. The least-squares driver
 * alternates between the caller's function, which supplies objective and normal equations, and the
 * SVD solver.
 */
#include "xrayc/mth_lib.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "xrayc/dbg_lib.h"
#include "xrayc/svd_lib.h"

namespace xrayc {

namespace {

// Used below as an absolute limit, not one relative to the data, so the outcome of such tests
// depends on the scale of the input.
const double Eps = 2.220446049250313e-16;  // 2^-52
const double Eps10 = 2.220446049250313e-15;
const double RadToDeg = 57.29577951308232;

// "Zero" as the solvers test it: neither less nor greater than 0.
bool isZero(double x) {
    // NaN passes as zero too, so a NaN coefficient takes the same branch as a zero one.
    return !(x < 0) && !(x > 0);
}

template <class T>
void requireAtLeast(const XCArray<T>& a, int n, int line) {
    // Longer arrays are accepted; the size is a lower bound here, unlike in requireShape.
    if (a.nEl() < n) throw MthErrConform(line);
}

template <class T>
void requireShape(const XCMatrix<T>& a, int rows, int cols, int line) {
    if (a.nDimen() != 2 || a.nrows() != rows || a.ncolumns() != cols) throw MthErrConform(line);
}

}  // namespace

// ================================================================ matrix and vector algebra

template <class T>
T mthMat3x3Determ(const T* a) {
    // Widened before the products, so float input is multiplied and cancelled in double. Row or
    // column storage gives the same value, since a transpose keeps the determinant.
    const double a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5], a6 = a[6],
                 a7 = a[7], a8 = a[8];
    return static_cast<T>(a0 * a4 * a8 + a1 * a5 * a6 + a3 * a7 * a2 - a0 * a5 * a7 - a1 * a3 * a8 -
                          a2 * a4 * a6);
}

template <class T>
T mthMat3x3Determ(const XCMatrix<T>& a) {
    if (a.nrows() != 3 || a.ncolumns() != 3) throw MthErrDetermNot3x3(634);
    return mthMat3x3Determ<T>(a.data());
}

template <class T>
void mthMatSquareTranspose(XCMatrix<T>* a) {
    const int n = a->nrows();
    if (n != a->ncolumns()) throw MthErrTranspNotSquare(536);
    // k stays below j so that a pair is exchanged once; a full double loop would swap it back.
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < j; ++k) std::swap(a->az(j, k), a->az(k, j));
}

template <class T>
void mthMatSquareTranspose(const XCMatrix<T>& a, XCMatrix<T>* b) {
    const int n = a.nrows();
    if (n != a.ncolumns()) throw MthErrTranspNotSquare(558);
    // b must already have the right size and must not be a itself, whose elements would be
    // overwritten before they are read.
    if (b->nrows() != n || b->ncolumns() != n) throw MthErrConform(559);
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < n; ++i) b->az(i, k) = a.az(k, i);
}

template <class T>
T mthDeterm(XCMatrix<T>* a) {
    const int n = a->nrows();
    if (n != a->ncolumns()) throw MthErrTranspNotSquare(583);
    XCMatrix<T>& A = *a;
    // Gaussian elimination in the caller's matrix: the determinant is the product of the pivots,
    // and a is left reduced.
    double det = 1;
    for (int k = 0; k < n; ++k) {
        if (A.az(k, k) == 0) {
            // a zero pivot: exchange with the first later column that has a value in row k
            int l = k + 1;
            while (l < n && A.az(k, l) == 0) ++l;
            // Nothing is left in row k to act as pivot, so the determinant is zero; the matrix
            // stays partly reduced.
            if (l == n) return T(0);
            // Rows above k are not read again, so the exchange starts at k; it flips the sign. For
            // rows (0, 2) and (3, 4) the pivots become 2 and 3, and the result is -6.
            for (int r = k; r < n; ++r) std::swap(A.az(r, k), A.az(r, l));
            det = -det;
        }
        det *= A.az(k, k);
        if (k < n - 1) {
            const T rec = T(1) / A.az(k, k);
            for (int j = k + 1; j < n; ++j)
                for (int l = k + 1; l < n; ++l) A.az(j, l) -= A.az(k, l) * A.az(j, k) * rec;
        }
    }
    return static_cast<T>(det);
}

template <class T>
void mthMatInv(XCMatrix<T>* a, double* dLogDet, int* iSignDet) {
    const int n = a->nrows();
    if (n != a->ncolumns()) throw MthErrInvNotSquare(439);
    XCMatrix<T>& A = *a;
    // Row and column of the pivot at each step, kept so that the exchanges can be undone at the
    // end.
    std::vector<int> ik(n), jk(n);
    double logDeterm = 0;
    int signDeterm = 1;
    // Gauss-Jordan with full pivoting; each exchange negates one line, so the determinant is
    // the plain product of the pivots.
    for (int k = 0; k < n; ++k) {
        // Keeps the signed value, as its reciprocal and its sign are both needed later.
        T amax = 0;
        for (int i = k; i < n; ++i) {
            for (int j = k; j < n; ++j) {
                if (std::fabs(A.az(i, j)) > std::fabs(amax)) {
                    amax = A.az(i, j);
                    ik[k] = i;
                    jk[k] = j;
                }
            }
        }
        // The whole remaining block is zero. The matrix has been partly overwritten by then if k >
        // 0.
        if (amax == 0) throw MthErrZDeterm(461);
        if (ik[k] != k) {
            for (int c = 0; c < n; ++c) {
                const T save = A.az(k, c);
                A.az(k, c) = A.az(ik[k], c);
                A.az(ik[k], c) = -save;
            }
        }
        if (jk[k] != k) {
            for (int r = 0; r < n; ++r) {
                const T save = A.az(r, k);
                A.az(r, k) = A.az(r, jk[k]);
                A.az(r, jk[k]) = -save;
            }
        }
        // The order of the next steps matters: column k is scaled first because the update of the
        // other rows uses it, while row k must still be unscaled there and is divided last.
        const T rec = T(1) / amax;
        for (int i = 0; i < n; ++i)
            if (i != k) A.az(i, k) = -A.az(i, k) * rec;
        for (int i = 0; i < n; ++i) {
            if (i == k) continue;
            for (int j = 0; j < n; ++j)
                if (j != k) A.az(i, j) += A.az(i, k) * A.az(k, j);
        }
        for (int j = 0; j < n; ++j)
            if (j != k) A.az(k, j) = A.az(k, j) * rec;
        A.az(k, k) = rec;
        // Summing logarithms keeps the determinant of a large matrix from overflowing: pivots 100
        // and -0.01 give logarithm 0 and sign -1.
        logDeterm += std::log10(std::fabs(static_cast<double>(amax)));
        if (amax < 0) signDeterm = -signDeterm;
    }
    // Undone in reverse order. A row exchange in the matrix is a column exchange in its inverse,
    // so ik now acts on columns and jk on rows.
    for (int l = n - 1; l >= 0; --l) {
        if (ik[l] > l) {
            for (int r = 0; r < n; ++r) {
                const T save = A.az(r, l);
                A.az(r, l) = -A.az(r, ik[l]);
                A.az(r, ik[l]) = save;
            }
        }
        if (jk[l] > l) {
            for (int c = 0; c < n; ++c) {
                const T save = A.az(l, c);
                A.az(l, c) = -A.az(jk[l], c);
                A.az(jk[l], c) = save;
            }
        }
    }
    // Both results are optional; null skips them.
    if (dLogDet != nullptr) *dLogDet = logDeterm;
    if (iSignDet != nullptr) *iSignDet = signDeterm;
}

// ================================================================ equation solvers

int mthQuadSolNEx(const double& a, const double& b, const double& c, double* x1, double* x2) {
    // Status 1 means no equation at all and leaves x1 and x2 unset; a linear equation gives its
    // one root twice.
    if (isZero(a)) {
        if (isZero(b)) return 1;
        *x1 = *x2 = -c / b;
        return 0;
    }
    if (!isZero(b)) {
        const double d = b * b - 4 * a * c;
        // Written so that a NaN discriminant also ends here.
        if (!(d >= 0)) return -1;
        // the root of larger magnitude first, the other from the product of the roots
        const double s = b >= 0 ? std::fabs(std::sqrt(d)) : -std::fabs(std::sqrt(d));
        // s has the sign of b, so the sum cannot cancel and q is not zero. For x*x - 5x + 6, s =
        // -1 and q = 3, giving roots 3 and 6 / 3 = 2.
        const double q = -0.5 * (b + s);
        *x1 = q / a;
        *x2 = c * (1 / q);
        return 0;
    }
    // Without a linear term the roots are plus and minus sqrt(-c / a), the positive one first.
    const double h = -c / a;
    if (!(h >= 0)) return -1;
    *x1 = std::sqrt(h);
    *x2 = -std::sqrt(h);
    return 0;
}

void mthQuadSol(const double& a, const double& b, const double& c, double* x1, double* x2) {
    // Tested first, so that a nonzero status below can just mean that there is no real root.
    if (isZero(a) && isZero(b)) throw MthErrQuadUnsolvable(880);
    if (mthQuadSolNEx(a, b, c, x1, x2) != 0) {
        // The two line numbers tell the pure square root case from the general one.
        if (isZero(b)) throw MthErrDiscrim(886);
        throw MthErrDiscrim(895);
    }
}

namespace {

// The shared body of the trigonometric solvers; `strict` selects the throwing form.
int trigPairs(const double& a, const double& b, const double& c, MthTrigRoots* r, bool strict) {
    // Solves a cos x + b sin x + c = 0. Returns 0 for roots, -1 when there is none and r holds the
    // angle of nearest approach, and 1 when a and b both vanish.
    const double h = std::sqrt(a * a + b * b);
    if (h < Eps) {
        if (strict) throw MthErrQuadUnsolvable(1073);
        return 1;
    }
    const double rh = 1 / h;
    double rs = std::fabs(b) * rh;
    double rc = std::fabs(a) * rh;
    if (rs < Eps10 && rc < Eps10) {
        if (strict) throw MthErrQuadUnsolvable(1078);
        return 1;
    }
    // Stores an angle in degrees in place of a sine and cosine pair, for an equation that cannot
    // be met.
    auto fixed = [r](double x) {
        r->fixed = true;
        r->x[0] = r->x[1] = x;
        return -1;
    };
    auto pair = [r](int i, double sn, double cs) {
        r->sn[i] = sn;
        r->cs[i] = cs;
    };
    // r may come from an earlier call, and mthTrigRootAngle looks at this flag first.
    r->fixed = false;
    if (rs < Eps) {  // b negligible: cos x = -c / a
        const double cx = -c * (1 / a);
        // Out of range, so the nearest extremum is taken: a = 1, b = 0, c = -2 asks for cos x = 2
        // and gets 0 degrees with status -1. The strict form does not throw here either.
        if (cx > 1) return fixed(0);
        if (cx < -1) return fixed(180);
        const double t = 1 - cx * cx;
        const double sx = t <= 0 ? 0 : std::sqrt(t);
        // Equal cosines, so the two roots are x and -x.
        pair(0, sx, cx);
        pair(1, -sx, cx);
        return 0;
    }
    if (rc < Eps) {  // a negligible: sin x = -c / b
        const double sx = -c * (1 / b);
        if (sx > 1) return fixed(90);
        if (sx < -1) return fixed(-90);
        const double t = 1 - sx * sx;
        const double cx = t > 0 ? std::sqrt(t) : 0;
        // Equal sines, so the two roots are x and 180 - x degrees.
        pair(0, sx, cx);
        pair(1, sx, -cx);
        return 0;
    }
    // General case: a quadratic for sin x or for cos x, whichever is better conditioned.
    const double qa = a * a + b * b;
    // From a cos x = -(b sin x + c), squared with cos^2 = 1 - sin^2; the cosine form follows with
    // a and b exchanged.
    const double qbs = 2 * b * c, qcs = c * c - a * a;
    const double qbc = 2 * a * c, qcc = c * c - b * b;
    rs = std::min(rs, std::fabs(qbs * qbs - 4 * qa * qcs) * rh);
    rc = std::min(rc, std::fabs(qbc * qbc - 4 * qa * qcc) * rh);
    const bool useSine = rc < rs || std::fabs(b) < Eps10;
    const double qb = useSine ? qbs : qbc;
    const double qc = useSine ? qcs : qcc;
    double q1 = 0, q2 = 0;
    int result = 0;
    if (strict) {
        // Throws when there is no real root, so strict calls go on with true roots.
        mthQuadSol(qa, qb, qc, &q1, &q2);
    } else if (mthQuadSolNEx(qa, qb, qc, &q1, &q2) != 0) {
        q1 = q2 = qb / (-2 * qa);  // the vertex: the nearest the equation comes to a root
        result = -1;
    }
    // The partner comes from the original equation, because a square root would leave its sign
    // open.
    if (useSine) {
        pair(0, q1, (b * q1 + c) * (-1 / a));
        pair(1, q2, (b * q2 + c) * (-1 / a));
    } else {
        // For a = 3, b = 4, c = -5 the quadratic 25 q*q - 30 q + 9 has the double root cos x =
        // 0.6, and sin x = (1.8 - 5) * (-1/4) = 0.8. After a failed solve the pair is -c / (a*a +
        // b*b) times (b, a), longer than one, but atan2 needs just its direction.
        pair(0, (a * q1 + c) * (-1 / b), q1);
        pair(1, (a * q2 + c) * (-1 / b), q2);
    }
    return result;
}

int trigQuad(const double& a, const double& b, const double& c, double* x1, double* x2,
             bool strict) {
    MthTrigRoots r;
    const int status = trigPairs(a, b, c, &r, strict);
    // With status 1 no roots were stored in r, so x1 and x2 are left as they were.
    if (status != 1) {
        *x1 = mthTrigRootAngle(r, 0);
        *x2 = mthTrigRootAngle(r, 1);
    }
    return status;
}

}  // namespace

int mthTrigQuadRoots(const double& a, const double& b, const double& c, MthTrigRoots* r) {
    // Hands out sines and cosines without the atan2, for callers that do not need the angle
    // itself.
    return trigPairs(a, b, c, r, false);
}

double mthTrigRootAngle(const MthTrigRoots& r, int i) {
    // Degrees in both cases; atan2 puts the angle within -180..180.
    return r.fixed ? r.x[i] : std::atan2(r.sn[i], r.cs[i]) * RadToDeg;
}

int mthTrigQuadSolNEx(const double& a, const double& b, const double& c, double* x1, double* x2) {
    return trigQuad(a, b, c, x1, x2, false);
}

bool mthTrigQuadSol(const double& a, const double& b, const double& c, double* x1, double* x2) {
    // False still leaves x1 and x2 set to the angle of nearest approach.
    return trigQuad(a, b, c, x1, x2, true) == 0;
}

// The results are cleared first, so the early return for points without spread in x leaves zeros
// in whatever it does not set.
void mthLinearLS(const double* x, const double* y, const double* sigmay, int npts, double* slope,
                 double* varslope, double* yintr, double* varyintr, double* cor) {
    *slope = *varslope = *yintr = *varyintr = *cor = 0;
    double S = 0, Sx = 0, Sy = 0, Sxx = 0, Sxy = 0, Syy = 0;
    for (int i = 0; i < npts; ++i) {
        double w = 1;
        // No sigmas means unit weights; a sigma that is not positive removes its point from the
        // fit.
        if (sigmay != nullptr) w = sigmay[i] > 0 ? 1 / (sigmay[i] * sigmay[i]) : 0;
        S += w;
        Sx += w * x[i];
        Sy += w * y[i];
        Sxx += w * x[i] * x[i];
        Sxy += w * x[i] * y[i];
        Syy += w * y[i] * y[i];
    }
    // Determinant of the two normal equations; it vanishes when all weighted points share one x.
    const double delta = S * Sxx - Sx * Sx;
    if (std::fabs(delta) <= Eps) {
        // no spread in x: the line through the origin and the weighted centroid
        if (std::fabs(Sx) > Eps) *slope = Sy / Sx;
        return;
    }
    // The points (0,1), (1,3), (2,5) give S = 3, Sx = 3, Sy = 9, Sxx = 5, Sxy = 13 and delta = 6,
    // hence intercept (45 - 39) / 6 = 1 and slope (39 - 27) / 6 = 2.
    const double k = 1 / delta;
    *yintr = (Sxx * Sy - Sxy * Sx) * k;
    *slope = (Sxy * S - Sx * Sy) * k;
    *varyintr = Sxx * k;
    *varslope = S * k;
    double D = delta * (S * Syy - Sy * Sy);
    // Rounding can push the product just below zero, which the square root would turn into NaN.
    if (D < 0) D = 0;
    const double rootD = std::sqrt(D);
    // With all y equal the correlation is undefined and stays zero.
    if (std::fabs(rootD) > Eps) *cor = (Sxy * S - Sx * Sy) / rootD;
}

void mthStretch2D(const DVector& v, DMatrix* rtsr) {
    requireAtLeast(v, 2, __LINE__);
    requireShape(*rtsr, 2, 2, __LINE__);
    const double vx = v.az(0), vy = v.az(1);
    const double L2 = vx * vx + vy * vy;
    DMatrix& r = *rtsr;
    // A vector without length has no direction to stretch along, so the result is the identity.
    if (L2 <= Eps) {
        r.az(0, 0) = r.az(1, 1) = 1;
        r.az(0, 1) = r.az(1, 0) = 0;
        return;
    }
    // Lengths along v grow by |v| and those across it are kept: v = (0, 2) gives the diagonal
    // matrix (1, 2).
    const double L = std::sqrt(L2), c = vx / L, s = vy / L;
    // I + (L - 1) u u^T with u the unit vector along v
    r.az(0, 0) = s * s + L * c * c;
    r.az(0, 1) = r.az(1, 0) = c * s * (L - 1);
    r.az(1, 1) = c * c + L * s * s;
}

double mthEllipseRadius(double xrad, double yrad, const DVector& v) {
    requireAtLeast(v, 2, __LINE__);
    double n2 = 0;
    for (double e : v) n2 += e * e;
    const double n = std::sqrt(n2);
    if (xrad <= Eps || yrad <= Eps || !(n > Eps)) return 0;
    const double s = v.az(1) / n;
    double r2;
    if (std::fabs(s) > Eps) {
        const double sy = s * yrad;
        const double p = 1 / (1 / (xrad * xrad) + 1 / (sy * sy));
        r2 = yrad * yrad * (1 - p / (xrad * xrad)) + p;
    } else {
        const double cx = xrad * v.az(0) / n;
        const double p = 1 / (1 / (yrad * yrad) + 1 / (cx * cx));
        r2 = p + xrad * xrad * (1 - p / (yrad * yrad));
    }
    return r2 <= 0 ? 0 : std::sqrt(r2);
}

double mthMat3x3Inv(const DMatrix& a, DMatrix* b) {
    requireShape(a, 3, 3, __LINE__);
    requireShape(*b, 3, 3, __LINE__);
    // All elements are read before b is written, so b may be the same matrix as a.
    const double a00 = a.az(0, 0), a01 = a.az(0, 1), a02 = a.az(0, 2);
    const double a10 = a.az(1, 0), a11 = a.az(1, 1), a12 = a.az(1, 2);
    const double a20 = a.az(2, 0), a21 = a.az(2, 1), a22 = a.az(2, 2);
    const double det = a00 * a11 * a22 + a02 * a10 * a21 + a12 * a20 * a01 - a00 * a21 * a12 -
                       a10 * a01 * a22 - a02 * a20 * a11;
    // An absolute limit, so scale matters: 1e-6 times the identity has determinant 1e-18 and is
    // refused. A NaN determinant throws as well.
    if (!(std::fabs(det) > 3 * Eps)) throw MthErrZDeterm(679);
    const double k = 1 / det;
    DMatrix& B = *b;
    B.az(0, 0) = k * (a22 * a11 - a12 * a21);
    B.az(0, 1) = k * (a02 * a21 - a22 * a01);
    B.az(0, 2) = k * (a12 * a01 - a02 * a11);
    B.az(1, 0) = k * (a12 * a20 - a22 * a10);
    B.az(1, 1) = k * (a22 * a00 - a02 * a20);
    B.az(1, 2) = k * (a02 * a10 - a12 * a00);
    B.az(2, 0) = k * (a21 * a10 - a11 * a20);
    B.az(2, 1) = k * (a01 * a20 - a21 * a00);
    B.az(2, 2) = k * (a11 * a00 - a01 * a10);
    return det;
}

double mthLinSolveLU(DMatrix* a, DVector* b) {
    // b sets the order of the system. On return it holds the solution, and a holds both triangular
    // factors of the row-exchanged matrix.
    const int n = b->nEl();
    if (a->nDimen() != 2 || a->nrows() != n || a->ncolumns() != n)
        throw MthErrLinSolveConformance(1935);
    DMatrix& A = *a;
    double* B = b->data();
    // Crout's method with implicit row scaling and partial pivoting.
    std::vector<double> scale(n);
    std::vector<int> index(n);
    for (int i = 0; i < n; ++i) {
        // Pivots are compared relative to the largest element of their row, so multiplying an
        // equation by a constant does not win it the pivot.
        double big = 0;
        for (int j = 0; j < n; ++j) big = std::max(big, std::fabs(A.az(i, j)));
        if (big <= Eps) throw MthErrZDeterm(1952);
        scale[i] = 1 / big;
    }
    int parity = 1;
    for (int j = 0; j < n; ++j) {
        // Elements above the diagonal become the upper factor; they use the columns to the left,
        // which are already final.
        for (int i = 0; i < j; ++i) {
            double sum = A.az(i, j);
            for (int k = 0; k < i; ++k) sum -= A.az(i, k) * A.az(k, j);
            A.az(i, j) = sum;
        }
        double big = 0;
        int imax = j;
        for (int i = j; i < n; ++i) {
            // The diagonal and the elements below it are reduced but not yet divided, since the
            // pivot is chosen among them.
            double sum = A.az(i, j);
            for (int k = 0; k < j; ++k) sum -= A.az(i, k) * A.az(k, j);
            A.az(i, j) = sum;
            const double fig = scale[i] * std::fabs(sum);
            if (fig >= big) {  // a later row wins a tie
                big = fig;
                imax = i;
            }
        }
        if (imax != j) {
            // Whole rows move, including the multipliers already stored on the left, so the
            // factors stay consistent.
            for (int k = 0; k < n; ++k) std::swap(A.az(imax, k), A.az(j, k));
            parity = -parity;
            // One direction is enough: scale[j] is not read after step j.
            scale[imax] = scale[j];
        }
        index[j] = imax;
        if (A.az(j, j) == 0) throw MthErrZDeterm(1998);
        if (j < n - 1) {
            const double rec = 1 / A.az(j, j);
            // The lower factor has a unit diagonal that is not stored; the diagonal of a belongs
            // to the upper factor.
            for (int i = j + 1; i < n; ++i) A.az(i, j) *= rec;
        }
    }
    for (int i = 0; i < n; ++i) {
        // Forward substitution applies the recorded row exchanges to b as it goes, in the order
        // they were made.
        const int r = index[i];
        double sum = B[r];
        B[r] = B[i];
        for (int k = 0; k < i; ++k) sum -= A.az(i, k) * B[k];
        B[i] = sum;
    }
    for (int i = n - 1; i >= 0; --i) {
        double sum = B[i];
        for (int k = i + 1; k < n; ++k) sum -= A.az(i, k) * B[k];
        B[i] = sum * (1 / A.az(i, i));
    }
    double L = 0;
    int s = parity;
    for (int i = 0; i < n; ++i) {
        L += std::log10(std::fabs(A.az(i, i)));
        if (A.az(i, i) < 0) s = -s;
    }
    // The clamp keeps the logarithm below 10000 in size, so sign and logarithm can both be
    // recovered from the sum: a determinant of 100 returns 10002, one of -100 returns -9998.
    L = std::clamp(L, -9999.0, 9999.0);
    return s * 10000 + L;
}

void mthLinSolveGJ(DMatrix* a, DVector* b) {
    const int n = b->nEl();
    if (a->nDimen() != 2 || a->nrows() != n || a->ncolumns() != n)
        throw MthErrLinSolveConformance(1828);
    DMatrix& A = *a;
    double* B = b->data();
    // ipiv marks the rows and columns already used as pivots; indxr and indxc record where each
    // pivot was found.
    std::vector<int> indxr(n), indxc(n), ipiv(n, 0);
    for (int i = 0; i < n; ++i) {
        double big = 0;
        int irow = -1, icol = -1;
        for (int j = 0; j < n; ++j) {
            if (ipiv[j] == 1) continue;
            for (int k = 0; k < n; ++k) {
                if (ipiv[k] == 0) {
                    // the first candidate stands until a strictly larger one
                    const double mag = std::fabs(A.az(j, k));
                    if (icol < 0 || mag > big) {
                        big = mag;
                        irow = j;
                        icol = k;
                    }
                } else if (ipiv[k] > 1) {
                    throw MthErrZDeterm(1855);
                }
            }
        }
        if (icol < 0) throw MthErrZDeterm(1873);
        ++ipiv[icol];
        // Brings the pivot onto the diagonal; b moves with the rows, so it stays a valid
        // right-hand side.
        if (irow != icol) {
            std::swap(B[irow], B[icol]);
            for (int l = 0; l < n; ++l) std::swap(A.az(irow, l), A.az(icol, l));
        }
        indxr[i] = irow;
        indxc[i] = icol;
        if (std::fabs(A.az(icol, icol)) < Eps) throw MthErrZDeterm(1873);
        const double q = 1 / A.az(icol, icol);
        B[icol] = q * B[icol];
        // The pivot's place takes the identity's 1 before the row is scaled, so the inverse builds
        // up in a without a second matrix.
        A.az(icol, icol) = 1;
        for (int l = 0; l < n; ++l) A.az(icol, l) *= q;
        for (int ll = 0; ll < n; ++ll) {
            if (ll == icol) continue;
            const double d = A.az(ll, icol);
            // Cleared first for the same reason: the subtraction below then leaves this column's
            // part of the inverse.
            A.az(ll, icol) = 0;
            B[ll] -= d * B[icol];
            for (int l = 0; l < n; ++l) A.az(ll, l) -= d * A.az(icol, l);
        }
    }
    // The row exchanges left the columns of the inverse permuted, so they are swapped back last to
    // first. b is already in order.
    for (int i = n - 1; i >= 0; --i) {
        if (indxr[i] != indxc[i])
            for (int k = 0; k < n; ++k) std::swap(A.az(k, indxr[i]), A.az(k, indxc[i]));
    }
}

namespace {

// r = a b for 3 x 3 matrices stored by columns, each sum in increasing index order as in
// mthMatxMat, so the results match the general product bit for bit.
void mul3(const double* a, const double* b, double* r) {
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += a[i + 3 * k] * b[k + 3 * j];
            r[i + 3 * j] = s;
        }
}

// The bounds of the ellipsoid on fixed-size locals: called per spot and frame, it must not
// allocate. t is stored by columns.
void ellipsoidBounds3(const double axes[3], const double t[9], double ext[3]) {
    double Q[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0}, tt[9], tq[9], g[9];
    for (int i = 0; i < 3; ++i) {
        // axes are full lengths, hence the halving; the extents returned are full lengths too.
        const double r = axes[i] / 2;
        Q[i + 3 * i] = 1 / (r * r);
    }
    // g = t^T Q t: the ellipsoid is x^T g x = 1
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i) tt[i + 3 * k] = t[k + 3 * i];
    mul3(tt, Q, tq);
    mul3(tq, t, g);
    // Coefficients of A xx + B yy + C zz + D xy + E xz + F yz = 1; the mixed terms add both
    // symmetric elements of g.
    const double A = g[0], B = g[4], C = g[8];
    const double D = g[3] + g[1], E = g[6] + g[2], F = g[7] + g[5];
    const double N = (2 * E * F - 4 * C * D) * (2 * E * F - 4 * C * D) -
                     4 * (E * E - 4 * A * C) * (F * F - 4 * B * C);
    const double Nz = (2 * D * F - 4 * B * E) * (2 * D * F - 4 * B * E) -
                      4 * (D * D - 4 * A * B) * (F * F - 4 * B * C);
    // Squared half extents along x, y and z. Untilted axes 2, 4, 6 give A = 1, B = 1/4, C = 1/9,
    // so h = 1, 4, 9 and the extents are again 2, 4, 6.
    const double h[3] = {16 * C * (F * F - 4 * B * C) / N, 16 * C * (E * E - 4 * A * C) / N,
                         16 * B * (D * D - 4 * A * B) / Nz};
    const int lines[3] = {2168, 2178, 2192};
    for (int i = 0; i < 3; ++i) {
        // A slightly negative value is taken as rounding and gives extent zero below.
        if (h[i] < -0.0001) throw MthErrTensorNPD(lines[i]);
        ext[i] = h[i] > 0 ? 2 * std::sqrt(h[i]) : 0;
    }
}

}  // namespace

void mthEllipsoidBounds(const DVector& axes, const DMatrix& t, DVector* extents) {
    requireAtLeast(axes, 3, __LINE__);
    requireShape(t, 3, 3, __LINE__);
    requireAtLeast(*extents, 3, __LINE__);
    const double a[3] = {axes.az(0), axes.az(1), axes.az(2)};
    double e[3];
    ellipsoidBounds3(a, t.data(), e);
    for (int i = 0; i < 3; ++i) extents->az(i) = e[i];
}

void mthEllipsoidBounds(const FVector& axes, const FMatrix& t, FVector* extents) {
    // Stricter than the double form: exactly three axes and nine elements, though the shape of t
    // is not tested.
    if (axes.nEl() != 3 || t.nEl() != 9) throw MthErrConform(__LINE__);
    requireAtLeast(*extents, 3, __LINE__);
    const double a[3] = {axes.az(0), axes.az(1), axes.az(2)};
    double dt[9], e[3];
    for (int i = 0; i < 9; ++i) dt[i] = t.az(i);
    ellipsoidBounds3(a, dt, e);
    for (int i = 0; i < 3; ++i) extents->az(i) = static_cast<float>(e[i]);
}

namespace {

// The quarter turn that makes a usable direction component the first one. Components are
// compared by magnitude, so directions along -x or -y are handled like any other.
struct Turn {
    int k = 0;  // 0: no turn

    static Turn choose(const DVector& dir) {
        Turn t;
        // x is kept whenever it exceeds 0.001 in size, even if it is not the largest component;
        // otherwise the larger of y and z is used, y on a tie.
        if (std::fabs(dir.az(0)) <= 0.001)
            t.k = std::fabs(dir.az(1)) < std::fabs(dir.az(2)) ? 2 : 1;
        return t;
    }
    double pivot(const DVector& dir) const { return dir.az(k); }
    void apply(DVector* v) const {
        if (k == 0) return;
        // A swap alone would be a mirror image; the sign change makes it a rotation. With k = 2
        // the direction (0, 0, 5) becomes (-5, 0, 0).
        std::swap(v->az(0), v->az(k));
        v->az(0) = -v->az(0);
    }
    void undo(DVector* v) const {
        if (k == 0) return;
        // The steps of apply in reverse order; the other order would negate the wrong component.
        v->az(0) = -v->az(0);
        std::swap(v->az(0), v->az(k));
    }
};

DVector copy3(const DVector& v) {
    DVector w(3, 0);
    w = v;  // exactly three elements, else the vector's size error
    return w;
}

}  // namespace

bool mthLineSphereIntersection(const double& sr, const DVector& sc, const DVector& lp,
                               const DVector& ldir, DVector* p1, DVector* p2) {
    // Copies, because the turn changes them in place and the caller's vectors must stay as they
    // are.
    DVector c = copy3(sc), l = copy3(lp), d = copy3(ldir);
    requireAtLeast(*p1, 3, __LINE__);
    requireAtLeast(*p2, 3, __LINE__);
    const Turn turn = Turn::choose(d);
    // Tested before the turn; a direction without length would otherwise be divided by below.
    if (std::fabs(turn.pivot(d)) < Eps10) {
        *p1 = 0.0;
        *p2 = 0.0;
        return false;
    }
    turn.apply(&c);
    turn.apply(&l);
    turn.apply(&d);
    // the line parametrised by its first coordinate
    const double ry = d.az(1) / d.az(0), rz = d.az(2) / d.az(0);
    const double cx = c.az(0), cy = c.az(1), cz = c.az(2);
    const double lx = l.az(0), ly = l.az(1), lz = l.az(2);
    const double r2 = ry * ry + rz * rz;
    // Coefficients for x after putting y = ly + ry (x - lx) and z = lz + rz (x - lx) into the
    // sphere's equation. qa is at least 1, so the equation stays quadratic.
    const double qa = 1 + r2;
    const double qb = 2 * lz * rz + 2 * ly * ry - 2 * cx - 2 * lx * r2 - 2 * ry * cy - 2 * rz * cz;
    const double qc = ly * ly + cx * cx + lx * lx * r2 -
                      2 * lx * ((ly - cy) * ry + (lz - cz) * rz) - 2 * ly * cy + cy * cy -
                      2 * lz * cz + lz * lz + cz * cz - sr * sr;
    double x1 = 0, x2 = 0;
    // A line that misses the sphere throws MthErrDiscrim from here; false is returned just for a
    // direction without length. A tangent gives the same point twice.
    mthQuadSol(qa, qb, qc, &x1, &x2);
    // p1 and p2 follow the root order of mthQuadSol, not the distance along ldir.
    for (DVector* p : {p1, p2}) {
        const double x = p == p1 ? x1 : x2;
        p->az(0) = x;
        p->az(1) = ry * (x - lx) + ly;
        p->az(2) = (x - lx) * rz + lz;
        turn.undo(p);
    }
    return true;
}

bool mthLinePlaneIntersection(const DVector& pp, const DVector& pdir, const DVector& lp,
                              const DVector& ldir, DVector* p0) {
    DVector q = copy3(pp), n = copy3(pdir), l = copy3(lp), d = copy3(ldir);
    requireAtLeast(*p0, 3, __LINE__);
    const Turn turn = Turn::choose(d);
    if (std::fabs(turn.pivot(d)) < Eps10) {
        *p0 = 0.0;
        return false;
    }
    turn.apply(&q);
    turn.apply(&n);
    turn.apply(&l);
    turn.apply(&d);
    const double ry = d.az(1) / d.az(0), rz = d.az(2) / d.az(0);
    // The plane's normal times the direction scaled to a first component of 1; zero means that no
    // single point is shared.
    const double m = n.az(0) + n.az(1) * ry + n.az(2) * rz;
    if (std::fabs(m) < Eps10) {  // the line runs parallel to the plane
        *p0 = 0.0;
        return false;
    }
    // Solves n . (p - q) = 0 for x. For the plane z = 2 and a line from (1, 1, 0) along z, the
    // turned frame gives x = -2 and the point (-2, 1, 1), which undo makes (1, 1, 2).
    const double x = (n.az(0) * q.az(0) + (n.az(1) * ry + n.az(2) * rz) * l.az(0) -
                      n.az(1) * (l.az(1) - q.az(1)) - n.az(2) * (l.az(2) - q.az(2))) /
                     m;
    p0->az(0) = x;
    p0->az(1) = (x - l.az(0)) * ry + l.az(1);
    p0->az(2) = (x - l.az(0)) * rz + l.az(2);
    turn.undo(p0);
    return true;
}

template <class T>
void mthCross3(const XCVector<T>& u, const XCVector<T>& v, XCVector<T>* r) {
    if (u.nEl() < 3 || v.nEl() < 3 || r->nEl() < 3) throw MthErrConform(__LINE__);
    const T* a = u.data();
    const T* b = v.data();
    T* c = r->data();
    // r is written while u and v are still being read, so it must be neither of them.
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}

// ================================================================ Marquardt least squares

namespace {

// The normal equations of p in parameters scaled to unit diagonal: a(i, j) s_i s_j and b(i) s_i
// with s_i = 1 / sqrt(a(i, i)); a parameter without a positive diagonal keeps s_i = 1. The
// solution in the scaled parameters times s is the shift.
void scaleNormal(MthLSPar* p, std::vector<double>* scale) {
    const int n = p->m_n;
    // The factors are collected before any scaling, because the loop below overwrites the diagonal
    // they come from.
    for (int i = 0; i < n; ++i) {
        const double d = p->m_rhs.az(i, i);
        (*scale)[static_cast<size_t>(i)] = d > 0 ? 1.0 / std::sqrt(d) : 1.0;
    }
    for (int i = 0; i < n; ++i) {
        const double si = (*scale)[static_cast<size_t>(i)];
        p->m_lhs.az(i) *= si;
        // A diagonal of 4 has the factor 0.5 and becomes 4 * 0.5 * 0.5 = 1.
        for (int j = 0; j < n; ++j) p->m_rhs.az(i, j) *= si * (*scale)[static_cast<size_t>(j)];
    }
}

}  // namespace

int mthLSMarqSVD(MthLSPar* p, const double& lambda, const double& eps, int limit,
                 const double& thresh, pMthLSFun fun, void* userstuff, int* kount,
                 std::string* errstr, int svdmin, int* nfiltered, bool bScaled) {
    std::string localMsg;
    int localKount = 0;
    // Null outputs are pointed at locals, so the code below can write without testing.
    if (errstr == nullptr) errstr = &localMsg;
    if (kount == nullptr) kount = &localKount;

    double lam = lambda > 0 ? lambda : 0.001;
    const int n = p->m_n;
    *kount = 0;
    // This call must fill the objective m_f, the normal matrix m_rhs and the vector m_lhs at the
    // starting parameters. A nonzero return ends the fit with that code.
    int r = fun(p, 0, errstr, userstuff);
    if (r != 0) return r;

    // the shift is added element by element, so it must cover every parameter
    if (p->m_lhs.nEl() < p->m_par.nEl()) throw MthErrConform(__LINE__);
    MthLSPar saved(n);
    DVector w(n, 0);
    DMatrix V(n, n, 0, 0);
    std::vector<double> scale(static_cast<size_t>(std::max(n, 0)), 1.0);

    int outcome;
    std::string message;
    for (;;) {
        // Raised before the trial, so fun sees its number, and lowered again on rejection; it thus
        // counts accepted steps.
        ++*kount;
        // Taken before damping, so a rejected trial can start again from the undamped equations.
        saved.copy(*p);
        // A normal matrix smaller than n by n is left undamped rather than written past its
        // end; the solve then reports its size error.
        const bool square = p->m_rhs.nrows() >= n && p->m_rhs.ncolumns() >= n;
        // A larger lam shortens the step and turns it towards steepest descent; a small one
        // approaches the plain Gauss-Newton step.
        if (square)
            for (int i = 0; i < n; ++i) p->m_rhs.az(i, i) *= 1 + lam;
        if (bScaled && square) scaleNormal(p, &scale);
        r = svdLinSolve<double>(&p->m_rhs, &p->m_lhs, &w, &V, thresh, svdmin, nfiltered);
        if (bScaled && square)
            for (int i = 0; i < n; ++i) p->m_lhs.az(i) *= scale[static_cast<size_t>(i)];
        if (r != 0) {
            *errstr = "Too many SVD interations in LS";
            return r;
        }
        const int np = p->m_par.nEl();
        for (int j = 0; j < np; ++j) p->m_par.az(j) += p->m_lhs.az(j);
        double ss = 0;
        for (double s : p->m_lhs) ss += s * s;
        // Root mean square change per parameter, in the parameters' own units, which is compared
        // with eps.
        const double shift = std::sqrt(ss) / std::sqrt(static_cast<double>(n));

        r = fun(p, *kount, errstr, userstuff);
        if (r != 0) return r;

        // an objective that is not smaller (NaN included) rejects the trial
        if (!(p->m_f < saved.m_f)) {
            if (dbgGetLevel() > 1) {
                dbgStream() << "MTH:" << __LINE__ << " MARQ-FAIL:  " << p->m_f << ' ' << saved.m_f
                            << ' ' << lam << endd;
            }
            --*kount;
            p->m_par.assign(saved.m_par);
            p->m_lhs.assign(saved.m_lhs);
            p->m_rhs.assign(saved.m_rhs);
            p->m_f = saved.m_f;
            p->m_n = saved.m_n;
            // From 0.001, rejections in a row give 0.1, 2, 40, 800 and 16000, so the fifth one
            // ends the fit.
            lam = std::max(0.1, 20 * lam);
            if (lam > 999) {
                outcome = 2;
                message = "LS could not make further improvement";
                break;
            }
            continue;
        }
        const double fsaved = saved.m_f;
        lam *= 0.1;
        if (dbgGetLevel() > 1) {
            dbgStream() << "MTH:" << __LINE__ << " MARQ-SUCCESS:  " << p->m_f << ' ' << fsaved
                        << ' ' << lam << endd;
        }
        // Tested on accepted steps and before the limit, so a fit that converges on its last
        // permitted step counts as a success.
        if (eps >= shift) {
            outcome = 0;
            break;
        }
        if (*kount >= limit) {
            outcome = 1;
            message = "Maximum number of iterations reached in LS";
            break;
        }
    }

    *errstr = message;
    // The step number -1 marks the final call. Its status is returned just when the loop
    // converged; codes 1 and 2 take precedence.
    r = fun(p, -1, errstr, userstuff);
    const int result = (outcome == 1 || outcome == 2) ? outcome : r;
    const int j = svdMatInvT<double>(&p->m_rhs, &w, -9999.0);
    // A failed inversion is reported if nothing else went wrong, so it does not hide an earlier
    // status.
    if (result == 0 && j != 0) {
        *errstr = "Too many SVD interations in final matrix inversion";
        return j;
    }
    return result;
}

// The templates are defined in this source file, so an element type other than float or double
// needs its own lines here.
template float mthMat3x3Determ<float>(const float*);
template double mthMat3x3Determ<double>(const double*);
template float mthMat3x3Determ<float>(const XCMatrix<float>&);
template double mthMat3x3Determ<double>(const XCMatrix<double>&);
template void mthMatSquareTranspose<float>(XCMatrix<float>*);
template void mthMatSquareTranspose<double>(XCMatrix<double>*);
template void mthMatSquareTranspose<float>(const XCMatrix<float>&, XCMatrix<float>*);
template void mthMatSquareTranspose<double>(const XCMatrix<double>&, XCMatrix<double>*);
template float mthDeterm<float>(XCMatrix<float>*);
template double mthDeterm<double>(XCMatrix<double>*);
template void mthMatInv<float>(XCMatrix<float>*, double*, int*);
template void mthMatInv<double>(XCMatrix<double>*, double*, int*);
template void mthCross3<float>(const XCVector<float>&, const XCVector<float>&, XCVector<float>*);
template void mthCross3<double>(const XCVector<double>&, const XCVector<double>&,
                                XCVector<double>*);

}  // namespace xrayc
