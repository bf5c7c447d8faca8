// Interpolation, polynomial fits and tension splines. The module's state is one record,
// s_mthInterp (MthInterpState): the work storage of each element type, written by the fit and
// the splines below and kept between calls.
#include "xrayc/mth_interp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "xrayc/mat_lib.h"
#include "xrayc/mth_err.h"
#include "xrayc/mth_lib.h"
#include "xrayc/vec_lib.h"

namespace xrayc {

namespace {

// sinh from one exponential, as the spline's evaluation shares exp(s*d1)*exp(s*d2).
inline double sinhOfExp(double e) {
    // e is exp(x) and must be positive: e = 2 gives 0.5 * (2 - 0.5) = 0.75, the sinh of ln 2.
    return 0.5 * (e - 1.0 / e);
}

// Elements of the spline's tridiagonal system for one interval of length h.
inline void splineCoeffs(double sigma, double h, double* diag, double* spdiag) {
    // With d = sigma * h the terms are (d coth d - 1) / h and (1 - d / sinh d) / h. For small d
    // they tend to d*d / (3h) and d*d / (6h), the 2:1 ratio of a cubic spline. h must not be zero,
    // as both are divided by it.
    const double delta = sigma * h;
    const double e = std::exp(delta);
    const double sh = sinhOfExp(e);
    const double sinhin = 1.0 / (h * sh);
    *diag = sinhin * (delta * 0.5 * (e + 1.0 / e) - sh);
    *spdiag = sinhin * (sh - delta);
}

XCVector<double> zeroVector(int n) {
    XCVector<double> v(n, 0);
    v = 0.0;
    return v;
}

// Work storage of one element type, kept between calls so that fits and splines of sizes seen
// before allocate nothing.
template <class T>
struct InterpWork {
    // the normal equations of mthPolFitU, for nt terms
    int nt = 3;
    // These four sizes belong to nt: nt by nt, 2 nt, nt and nt. mthPolFitU compares nt alone, so
    // they must be resized together with it.
    XCMatrix<double> array = XCMatrix<double>(3, 3, 0, 0);
    XCVector<double> sumx = XCVector<double>(6, 0);
    XCVector<double> sumy = XCVector<double>(3, 0);
    XCVector<double> da = XCVector<double>(3, 0);
    // mthSpline's curvature terms and elimination factors
    XCVector<double> scratch1 = zeroVector(100);
    // Grown together with scratch1, whose size is the one mthSpline tests.
    XCVector<double> scratch2 = zeroVector(100);
    // mthSplineLE's points extended by one at each end
    XCVector<T> xExtended = XCVector<T>(100, 0);
    // Kept apart from the scratch vectors because mthSplineLE passes these two as input to
    // mthSpline, which overwrites the scratch while reading them.
    XCVector<T> yExtended = XCVector<T>(100, 0);
};

struct MthInterpState {
    InterpWork<float> f;
    InterpWork<double> d;
};

// Shared by all calls without a lock, so two calls for the same element type must not run at the
// same time.
MthInterpState s_mthInterp;

template <class T>
InterpWork<T>& interpWork() {
    // Chosen at compile time; any type other than float gets the double record.
    if constexpr (std::is_same_v<T, float>) {
        return s_mthInterp.f;
    } else {
        return s_mthInterp.d;
    }
}

}  // namespace

template <class T>
void mthLinearInterpolate(const T* x, const T* y, int npts, const T& xstart, const T& dx, int nout,
                          int inc, T* yout) {
    if (npts < 2) throw MthErrNoPoints(2331);
    for (int j = 0; j < nout; ++j) {
        // Computed from j afresh, so rounding does not build up along the grid.
        const T xout = xstart + static_cast<T>(j) * dx;
        // The search restarts for each output, so dx may be negative or zero. It stops at the
        // first x[i] not below xout.
        int i = 0;
        while (i < npts && !(xout <= x[i])) ++i;
        // Beyond the last point the last segment is used: with x = 0, 1, 2 and y = 0, 10, 40, xout
        // = 3 gives t = 2 and the value -10 + 80 = 70.
        if (i == npts) i = npts - 1;
        // A hit returns the tabulated value unrounded and skips the span test.
        if (xout == x[i]) {
            yout[static_cast<std::ptrdiff_t>(j) * inc] = y[i];
            continue;
        }
        // Before the first point the search stops at 0, which has no left neighbour; the first
        // segment is extrapolated instead.
        i = std::max(i, 1);
        const T span = x[i] - x[i - 1];
        // Tests just the segment in use, so disorder elsewhere in the table goes unreported, and
        // outputs written before the throw remain.
        if (span <= 0) throw MthErrNoMono(2355);
        const T t = (xout - x[i - 1]) / span;
        yout[static_cast<std::ptrdiff_t>(j) * inc] = (1 - t) * y[i - 1] + t * y[i];
    }
}

template <class T>
void mthPolFitU(const T* x, const T* y, int npts, int nterms, T* a, T* chisqr) {
    // Sums the normal equations in double and solves them by Cramer's rule, one determinant for
    // the matrix and one per coefficient.
    InterpWork<T>& w = interpWork<T>();
    int& nt = w.nt;
    XCMatrix<double>& array = w.array;
    XCVector<double>& sumx = w.sumx;
    XCVector<double>& sumy = w.sumy;
    XCVector<double>& da = w.da;

    if (nterms <= 0) return;
    // The residual is divided by npts - nterms, so at least one spare point is needed: three terms
    // take four points.
    if (nterms >= npts) throw MthErrNoPoints(2582);
    if (nterms != nt) {
        array.resize(nterms, nterms, 0, 0);
        sumx.resize(2 * nterms, 0);
        sumy.resize(nterms, 0);
        da.resize(nterms, 0);
        nt = nterms;
    }

    sumx = 0.0;
    sumy = 0.0;
    double chisq = 0.0;
    // The matrix needs powers 0 to 2 * nterms - 2 of x, the range of j + k; for three terms that
    // is five sums.
    const int nmax = 2 * nterms - 1;
    for (int i = 0; i < npts; ++i) {
        const double xi = x[i];
        const double yi = y[i];
        double p = 1.0;
        for (int n = 0; n < nmax; ++n) {
            sumx.az(n) += p;
            p *= xi;
        }
        double q = yi;
        for (int n = 0; n < nterms; ++n) {
            sumy.az(n) += q;
            q *= xi;
        }
        chisq += yi * yi;
    }

    // mthDeterm reduces the matrix in place, so it has to be rebuilt from the sums before every
    // determinant.
    auto fill = [&]() {
        for (int k = 0; k < nterms; ++k)
            for (int j = 0; j < nterms; ++j) array.az(j, k) = sumx.az(j + k);
    };
    fill();
    const double delta = mthDeterm<double>(&array);
    // The outputs are zeroed before the throw, so a caller that catches it finds defined values.
    if (delta == 0.0) {
        *chisqr = 0;
        for (int j = 0; j < nterms; ++j) a[j] = 0;
        throw MthErrZDeterm(2624);
    }
    const double rdelta = 1.0 / delta;
    for (int l = 0; l < nterms; ++l) {
        fill();
        // Column l is replaced by the right-hand side, as Cramer's rule asks for coefficient l.
        for (int j = 0; j < nterms; ++j) array.az(j, l) = sumy.az(j);
        da.az(l) = mthDeterm<double>(&array) * rdelta;
    }
    for (int j = 0; j < nterms; ++j) {
        // The squared residual is expanded into sums already held, which saves a second pass over
        // the points.
        chisq -= 2.0 * da.az(j) * sumy.az(j);
        for (int k = 0; k < nterms; ++k) chisq += da.az(j) * da.az(k) * sumx.az(j + k);
    }
    *chisqr = static_cast<T>(chisq * (1.0 / (npts - nterms)));
    for (int j = 0; j < nterms; ++j) a[j] = static_cast<T>(da.az(j));
}

template <class T>
void mthSpline(const T* x, const T* y, int n, const T& tension, const T& tstart, const T& dt,
               int nout, int incyout, T* yout) {
    XCVector<double>& scratch1 = interpWork<T>().scratch1;
    XCVector<double>& scratch2 = interpWork<T>().scratch2;

    if (scratch1.size() < n) {
        scratch1.resize(n, 0);
        scratch2.resize(n, 0);
    }
    if (n < 2) throw MthErrNoPoints(2394);
    if (nout <= 0) return;

    double* yp = scratch1.data();
    double* temp = scratch2.data();
    const double t = std::clamp(static_cast<double>(tension), 0.02, 20.0);
    // (n - 1) / range is the inverse of the mean spacing, so the tension does not depend on the
    // units of x. Eleven points over 0..5 with tension 1 give sigma = 2, and sigma * h = 1 for the
    // mean interval of 0.5.
    const double sigma = (n - 1) * t / (static_cast<double>(x[n - 1]) - x[0]);

    if (n == 2) {
        // Zero curvature terms leave the linear part of the evaluation, the straight line through
        // both points.
        yp[0] = yp[1] = 0.0;
    } else {
        const double h1 = static_cast<double>(x[1]) - x[0];
        const double h2 = static_cast<double>(x[2]) - x[1];
        const double h12 = static_cast<double>(x[2]) - x[0];
        // End slopes are those of the parabolas through the three outermost points. For x = 0, 1,
        // 2 and y = 0, 1, 4 this gives 2 - 2 = 0, the slope of x*x at 0.
        const double s1 =
            -(h12 + h1) / (h12 * h1) * y[0] + h12 / (h1 * h2) * y[1] - h1 / (h12 * h2) * y[2];
        const double d = static_cast<double>(x[n - 1]) - x[n - 2];
        const double d1 = static_cast<double>(x[n - 2]) - x[n - 3];
        const double dd = static_cast<double>(x[n - 1]) - x[n - 3];
        const double sn = static_cast<T>(d / (dd * d1) * y[n - 3] - dd / (d * d1) * y[n - 2] +
                                         (dd + d) / (dd * d) * y[n - 1]);

        double diag1, spdiag;
        double h = static_cast<double>(x[1]) - x[0];
        splineCoeffs(sigma, h, &diag1, &spdiag);
        double q1 = (static_cast<double>(y[1]) - y[0]) / h;
        // First row of the system: its right-hand side is the first chord's slope less the
        // prescribed end slope.
        yp[0] = (q1 - s1) / diag1;
        temp[0] = spdiag / diag1;
        for (int i = 1; i <= n - 2; ++i) {
            h = static_cast<double>(x[i + 1]) - x[i];
            double diag2, spdiag2;
            splineCoeffs(sigma, h, &diag2, &spdiag2);
            const double q2 = (static_cast<double>(y[i + 1]) - y[i]) / h;
            // Row i adds the diagonal terms of the intervals on both sides, and its right-hand
            // side is the change of slope between them. temp holds the eliminated upper diagonal.
            const double inv = 1.0 / (diag1 + diag2 - spdiag * temp[i - 1]);
            yp[i] = inv * (q2 - q1 - spdiag * yp[i - 1]);
            // The left interval's term is needed for yp[i] above, the right one's for temp[i]
            // below, so the change belongs exactly here.
            spdiag = spdiag2;
            temp[i] = inv * spdiag;
            q1 = q2;
            diag1 = diag2;
        }
        yp[n - 1] = (sn - q1 - spdiag * yp[n - 2]) / (diag1 - spdiag * temp[n - 2]);
        for (int k = n - 2; k >= 0; --k) yp[k] -= temp[k] * yp[k + 1];
    }

    // i is kept from one output to the next and moves just forward, hence the increasing grid. It
    // stays within 1..n-1, so positions outside the data use the end intervals.
    int i = 1;
    for (int j = 0; j < nout; ++j) {
        const double tau = static_cast<double>(tstart) + j * static_cast<double>(dt);
        while (i < n - 1 && tau >= x[i]) ++i;
        const double d1 = tau - x[i - 1];
        const double d2 = static_cast<double>(x[i]) - tau;
        const double h = static_cast<double>(x[i]) - x[i - 1];
        // d1 + d2 = h, so e1 * e2 is exp(sigma * h) and no third exponential is needed. At tau =
        // x[i-1] the first sinh is zero, the ratio is one and the value is y[i-1].
        const double e1 = std::exp(sigma * d1);
        const double e2 = std::exp(sigma * d2);
        const double value =
            (yp[i] * sinhOfExp(e1) + yp[i - 1] * sinhOfExp(e2)) / sinhOfExp(e1 * e2) +
            ((y[i] - yp[i]) * d1 + (y[i - 1] - yp[i - 1]) * d2) / h;
        yout[static_cast<std::ptrdiff_t>(j) * incyout] = static_cast<T>(value);
    }
}

template <class T>
void mthSplineLE(const T* x, const T* y, int n, const T& tension, const T& tstart, const T& dt,
                 int nout, int incyout, T* yout) {
    XCVector<T>& xExtended = interpWork<T>().xExtended;
    XCVector<T>& yExtended = interpWork<T>().yExtended;

    // Two more than n, for the added end points.
    if (xExtended.size() < n + 2) {
        xExtended.resize(n + 2, 0);
        yExtended.resize(n + 2, 0);
    }
    if (n < 2) throw MthErrNoPoints(2521);
    if (nout <= 0) return;

    T tend = tstart + static_cast<T>(nout - 1) * dt;
    // When the grid ends inside the data, the added point goes one last interval further out, so
    // that the abscissas still increase.
    if (!(tend > x[n - 1])) tend = x[n - 1] + (x[n - 1] - x[n - 2]);
    const T yend = y[n - 1] + (tend - x[n - 1]) * (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]);
    T tbeg = tstart;
    if (!(x[0] > tstart)) tbeg = x[0] - (x[1] - x[0]);
    const T ybeg = y[0] + (tbeg - x[0]) * (y[1] - y[0]) / (x[1] - x[0]);

    T* xe = xExtended.data();
    T* ye = yExtended.data();
    // The three outermost points now lie on one line, so mthSpline's parabolic end slope is the
    // slope of that line.
    xe[0] = tbeg;
    ye[0] = ybeg;
    std::copy(x, x + n, xe + 1);
    std::copy(y, y + n, ye + 1);
    xe[n + 1] = tend;
    ye[n + 1] = yend;
    // sigma comes from the n + 2 extended points. Five points over 0..4 with tension 1 have sigma
    // 1 in mthSpline, but with a grid of -2..6 they get 6 / 8 = 0.75 here.
    mthSpline<T>(xe, ye, n + 2, tension, tstart, dt, nout, incyout, yout);
}

template void mthLinearInterpolate<float>(const float*, const float*, int, const float&,
                                          const float&, int, int, float*);
template void mthLinearInterpolate<double>(const double*, const double*, int, const double&,
                                           const double&, int, int, double*);
template void mthPolFitU<float>(const float*, const float*, int, int, float*, float*);
template void mthPolFitU<double>(const double*, const double*, int, int, double*, double*);
template void mthSpline<float>(const float*, const float*, int, const float&, const float&,
                               const float&, int, int, float*);
template void mthSpline<double>(const double*, const double*, int, const double&, const double&,
                                const double&, int, int, double*);
template void mthSplineLE<float>(const float*, const float*, int, const float&, const float&,
                                 const float&, int, int, float*);
template void mthSplineLE<double>(const double*, const double*, int, const double&, const double&,
                                  const double&, int, int, double*);

}  // namespace xrayc
