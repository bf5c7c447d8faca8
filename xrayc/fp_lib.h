// Numeric helpers used throughout the system: rounding to integers, angle differences in
// degrees, trigonometry in degrees, Bessel functions and the overflow-safe length of a
// two-dimensional vector.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace xrayc {

// r = sqrt(a*a + b*b) without overflow or underflow; *c and *s receive a/r and b/r.
template <class T>
T fpPythag(T a, T b, T* c = nullptr, T* s = nullptr);
template <>
double fpPythag<double>(double a, double b, double* c, double* s);
template <>
float fpPythag<float>(float a, float b, float* c, float* s);

// a and b are the same double to the last bit: unlike ==, +0 and -0 differ and a NaN is its
// own twin. For values kept in place of computing them again.
inline bool fpSameBits(double a, double b) {
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// Nearest integer, halfway cases to even: adding 1.5 * 2^52 leaves the rounded value in the
// low 32 bits of the double.
inline int fpRoundInt(double val) {
    const double t = val + 6755399441055744.0;
    std::uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    return static_cast<int>(static_cast<std::uint32_t>(bits));
}

// A value less than about 1.5e-8 below (above) an integer counts as that integer.
inline int fpFloorInt(double val) {
    return fpRoundInt(val - 0.499999985);
}
inline int fpCeilInt(double val) {
    return fpRoundInt(val + 0.499999985);
}

template <class T>
inline T fpRound(T x) {
    return x >= 0 ? std::floor(x + T(0.5)) : std::ceil(x - T(0.5));
}

template <class A, class B>
inline std::common_type_t<A, B> fpPosMod(A x, B y) {
    using T = std::common_type_t<A, B>;
    const T r = std::fmod(T(x), T(y));
    return r < 0 ? r + T(y) : r;
}

// t1 - t2 brought into -180..180 by whole turns; a difference of exactly half a turn keeps
// the sign it had. The remainder is exact, so this equals stepping by single turns, and it
// ends for every input (NaN for a non-finite one).
template <class A, class B>
inline std::common_type_t<A, B> fpAngDif180(A t1, B t2) {
    using T = std::common_type_t<A, B>;
    const T d = T(t1) - T(t2);
    if (d >= T(-180) && d <= T(180)) return d;
    const T r = std::remainder(d, T(360));
    if (r == T(-180) && d > 0) return T(180);
    if (r == T(180) && d < 0) return T(-180);
    return r + T(0);  // a whole number of turns gives +0, as a step would
}

// An angle (degrees) folded into (-180, 180]: the exact remainder of a turn, NaN for a
// non-finite input.
inline double fpFold180(double d) {
    if (d > -180.0 && d <= 180.0) return d;
    const double r = std::remainder(d, 360.0);
    return r == -180.0 ? 180.0 : r + 0.0;  // a whole number of turns gives +0, as a step would
}

// a_in moved by whole turns to within 180 of the reference b. The few single turns left after
// the one-step jump are taken one by one, so ordinary angles come out as they always did. It
// ends for every input: a non-finite angle or reference gives NaN, and where no turn can be
// told (2^31 turns or more apart, or a reference whose whole degrees are no longer exact
// numbers) the reference itself stands in.
template <class A, class B>
inline std::common_type_t<A, B> fpAngConformPeriod(A a_in, B b_in) {
    using T = std::common_type_t<A, B>;
    T a = T(a_in);
    const T b = T(b_in);
    if (!std::isfinite(a) || !std::isfinite(b)) return std::numeric_limits<T>::quiet_NaN();
    if (!(std::fabs(b) < std::ldexp(T(1), std::numeric_limits<T>::digits - 1))) return b;
    const T d = a - b;
    if (std::fabs(d) >= T(3600)) {
        const double turns = std::trunc(double(d) / 360.0);
        if (!(std::fabs(turns) < 2147483647.0)) return b;
        a -= T(360) * T(static_cast<int>(turns));
    }
    while (a - b < T(-180)) a += T(360);
    while (a - b > T(180)) a -= T(360);
    return a;
}

template <class A, class B>
inline std::common_type_t<A, B> fpSign(A a, B b) {
    using T = std::common_type_t<A, B>;
    return b >= 0 ? std::fabs(T(a)) : -std::fabs(T(a));
}

template <class T>
inline T fpSquare(T x) {
    return x * x;
}
template <class T>
inline T fpAbs(T x) {
    return x < 0 ? -x : x;
}
template <class T>
inline auto fpSqrt(T x) {
    return std::sqrt(x);
}
template <class T>
inline auto fpExp(T x) {
    return std::exp(x);
}
template <class T>
inline auto fpLogE(T x) {
    return std::log(x);
}
template <class T>
inline auto fpLog10(T x) {
    return std::log10(x);
}
template <class T>
inline auto fpFloor(T x) {
    return std::floor(x);
}

template <class T>
inline auto fpSinD(T x) {
    return std::sin(x * 0.017453292519943295);
}
template <class T>
inline auto fpCosD(T x) {
    return std::cos(x * 0.017453292519943295);
}
template <class T>
inline auto fpAsinD(T x) {
    return std::asin(x) * 57.29577951308232;
}
template <class T>
inline auto fpAcosD(T x) {
    return std::acos(x) * 57.29577951308232;
}
template <class T>
inline auto fpAtanD(T x) {
    return std::atan(x) * 57.29577951308232;
}
template <class A, class B>
inline auto fpAtan2D(A y, B x) {
    return std::atan2(y, x) * 57.29577951308232;
}

inline double fpJ0(double x) {
    return ::j0(x);
}
inline double fpJ1(double x) {
    return ::j1(x);
}
inline double fpJn(int n, double x) {
    return ::jn(n, x);
}

}  // namespace xrayc
