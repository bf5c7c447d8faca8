// Tabulated one-dimensional data: linear interpolation, unweighted polynomial fits and
// splines under tension, resampled on a regular grid into a strided output (a matrix row or
// column in place). Instances exist for float and double.
#pragma once

namespace xrayc {

// yout[j*inc] = the piecewise-linear value at xstart + j*dx, extrapolated along the end
// segments.
template <class T>
void mthLinearInterpolate(const T* x, const T* y, int npts, const T& xstart, const T& dx, int nout,
                          int inc, T* yout);

// Least-squares fit y = a[0] + a[1] x + ... + a[nterms-1] x^(nterms-1); *chisqr receives the
// residual sum of squares over npts - nterms.
template <class T>
void mthPolFitU(const T* x, const T* y, int npts, int nterms, T* a, T* chisqr);

// Spline under tension (clamped to 0.02..20: near-cubic to near-polygon) through n points,
// evaluated at tstart + j*dt into yout[j*incyout]; the grid is expected to increase.
template <class T>
void mthSpline(const T* x, const T* y, int n, const T& tension, const T& tstart, const T& dt,
               int nout, int incyout, T* yout);

// The same spline after extending the data by one point at each end on the line through the
// two outermost points, so values outside the data follow those lines.
template <class T>
void mthSplineLE(const T* x, const T* y, int n, const T& tension, const T& tstart, const T& dt,
                 int nout, int incyout, T* yout);

extern template void mthLinearInterpolate<float>(const float*, const float*, int, const float&,
                                                 const float&, int, int, float*);
extern template void mthLinearInterpolate<double>(const double*, const double*, int, const double&,
                                                  const double&, int, int, double*);
extern template void mthPolFitU<float>(const float*, const float*, int, int, float*, float*);
extern template void mthPolFitU<double>(const double*, const double*, int, int, double*, double*);
extern template void mthSpline<float>(const float*, const float*, int, const float&, const float&,
                                      const float&, int, int, float*);
extern template void mthSpline<double>(const double*, const double*, int, const double&,
                                       const double&, const double&, int, int, double*);
extern template void mthSplineLE<float>(const float*, const float*, int, const float&, const float&,
                                        const float&, int, int, float*);
extern template void mthSplineLE<double>(const double*, const double*, int, const double&,
                                         const double&, const double&, int, int, double*);

}  // namespace xrayc
