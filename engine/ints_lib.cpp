#include "engine/ints_lib.h"

#include <algorithm>
#include <cmath>

namespace {

double mdDVolDSTL2 = 0.0;
double mdVolScale0 = 1.0;
double mAlpha12Ratio = 2.0;

}  // namespace

void intsSetBoxFactor(const double& dvol, const double& dscale) {
    mdDVolDSTL2 = dvol;
    mdVolScale0 = dscale;
}

double intsGetBoxFactor(const double& dstl2) {
    double s = mdVolScale0;
    if (std::fabs(mdDVolDSTL2) >= 1e-6) {
        s = mdVolScale0 * std::exp(mdDVolDSTL2 * dstl2);
    } else if (std::fabs(s - 1.0) < 1e-6) {
        return 1.0;
    }
    // a volume scale that is not positive has no real cube root: it takes the smallest box
    const double f = s > 0 ? std::pow(s, 0.333333333333333) : 0.0;
    return std::clamp(f, 0.2, 5.0);
}

void intsSetAlpha1Dist(const double& a12ratio) {
    mAlpha12Ratio = a12ratio > 0 ? a12ratio : 2.0;
}

double intsGetAlpha1Dist() {
    return -1.0 / (mAlpha12Ratio + 1.0);
}

double intsHalfWidth(const float* line, int n, const double& thresh) {
    if (n < 1) return n;
    const double a = line[0];
    const double b = thresh * a;
    if (b <= 0 || a <= b) return n;
    for (int j = 1; j < n; ++j) {
        if (line[j] < b) return (j - 1) + (b - line[j - 1]) / (line[j] - line[j - 1]);
    }
    const double last = line[n - 1];
    if (last >= a) return n - 0.5;
    return (n - 0.5) * std::sqrt(std::log(a / b) / std::log(a / last));
}
