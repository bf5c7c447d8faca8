/*
 * Computes a vector's length in double for both precisions, then divides the components by it to
 * give cosine and sine.
 */
#include "xrayc/fp_lib.h"

#include <cmath>

namespace xrayc {

namespace {

template <class W>
W pythagLength(W a, W b) {
    const W p = std::fabs(a);
    const W q = std::fabs(b);
    if (q >= p) {
        // Since q >= p, zero here means both are zero, and p / q would be NaN.
        if (q == 0) return 0;
        // The ratio never exceeds 1, so its square cannot overflow: 3 and 4 give 0.75, then 4 *
        // 1.25 = 5.
        const W t = p / q;
        return q * std::sqrt(t * t + 1);
    }
    const W t = q / p;
    return p * std::sqrt(t * t + 1);
}

}  // namespace

template <>
double fpPythag<double>(double a, double b, double* c, double* s) {
    const double r = pythagLength<double>(a, b);
    if (r == 0) {
        if (c) *c = 1;
        if (s) *s = 0;
        return 0;
    }
    const double inv = 1.0 / r;
    if (c) *c = a * inv;
    if (s) *s = b * inv;
    return r;
}

template <>
float fpPythag<float>(float a, float b, float* c, float* s) {
    // computed in double, r rounded to float before its reciprocal is formed
    const float r = static_cast<float>(pythagLength<double>(a, b));
    // Only two zero inputs get here: the length is never below the larger magnitude, itself a
    // float.
    if (r == 0) {
        if (c) *c = 1;
        if (s) *s = 0;
        return 0;
    }
    const float inv = 1.0f / r;
    if (c) *c = a * inv;
    if (s) *s = b * inv;
    return r;
}

}  // namespace xrayc
