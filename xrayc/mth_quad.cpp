// Quadrature, minimisation and random deviates. The module's state is one record, s_mthQuad
// (MthQuadState): the random streams and the tables kept between draws, written by the
// mthRandom* functions and mthN_of_M.
#include "xrayc/mth_quad.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>

#include "xrayc/mth_err.h"

namespace xrayc {

namespace {

// Successive trapezoid estimates of one integral, each halving every interval of the last.
class MthTrapezoid {
  public:
    MthTrapezoid() { init(); }
    void init() { m_divisionsToAdd = 0; }

    double iterate(pMthQFunc F, double a, double b, void* user) {
        if (m_divisionsToAdd <= 0) {
            const double fa = F(a, user);
            const double fb = F(b, user);
            m_prev = 0.5 * (b - a) * (fa + fb);
            m_divisionsToAdd = 1;
        } else {
            const int k = m_divisionsToAdd;
            const double del = (b - a) / k;
            double x = a + 0.5 * del;
            double sum = 0.0;
            for (int j = 0; j < k; ++j, x += del) sum += F(x, user);
            m_divisionsToAdd = 2 * k;
            m_prev = 0.5 * (m_prev + (b - a) * sum / k);
        }
        return m_prev;
    }

  private:
    double m_prev = 0.0;
    int m_divisionsToAdd = 0;
};

// Fortran SIGN: |a| carrying the sign of b, zero counting as positive.
double signOf(double a, double b) {
    return b >= 0.0 ? std::fabs(a) : -std::fabs(a);
}

constexpr int SHUFFLE_SIZE = 98;
constexpr int iGen1Mod = 259200, iGen1Mult = 7141, iGen1Add = 54773;
constexpr int iGen2Mod = 134456, iGen2Mult = 8121, iGen2Add = 28411;
constexpr int iGen3Mod = 243000, iGen3Mult = 4561, iGen3Add = 51349;
constexpr float fRecip1Mod = static_cast<float>(1.0 / iGen1Mod);
constexpr float fRecip2Mod = static_cast<float>(1.0 / iGen2Mod);

struct UniformState {
    bool bFirst = true;
    int iGen1 = 0, iGen2 = 0, iGen3 = 0;
    float fShuffle[SHUFFLE_SIZE] = {};
};

// The distribution function of the Poisson mean met twice in a row, kept as a table.
constexpr int kGuides = 128;
struct PoissonTable {
    double cachedLambda = -1.0;  // the mean the table is of
    double lastLambda = -1.0;    // the mean of the draw before
    double cdf[160] = {};
    int guide[kGuides] = {};  // first k whose distribution function reaches j / kGuides
    int ncdf = 0;
};

struct MthQuadState {
    UniformState uniform;   // mthRandomUniform's stream
    UniformState uniform2;  // mthRandomUniform2's stream
    bool bHas2ndOfPair = false;  // mthRandomNormal's second deviate of a pair, not yet given
    float f2ndOfPair = 0.0f;
    PoissonTable poisson;
    // mthN_of_M's picks for the last n and m
    int lastM = std::numeric_limits<int>::min();
    int lastN = std::numeric_limits<int>::min();
    std::set<int> picks;
};

MthQuadState s_mthQuad;

// The states stay below their moduli, so the products fit 32 bits; only an oversized seed
// can wrap, and it wraps as 32-bit arithmetic does (the states then turn negative).
int wrap32(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

float drawUniform(UniformState& st, int iSeed, int line) {
    int g1 = st.iGen1, g2 = st.iGen2, g3 = st.iGen3;
    if (st.bFirst || iSeed != 0) {
        st.bFirst = false;
        const int s = iSeed == 0 ? -1 : wrap32(std::llabs(static_cast<long long>(iSeed)));
        g1 = wrap32(static_cast<std::int64_t>(s) + iGen1Add) % iGen1Mod;
        g1 = (iGen1Mult * g1 + iGen1Add) % iGen1Mod;
        g2 = g1 % iGen2Mod;
        g1 = (iGen1Mult * g1 + iGen1Add) % iGen1Mod;
        g3 = g1 % iGen3Mod;
        for (int j = 0; j < SHUFFLE_SIZE; ++j) {
            g1 = (iGen1Mult * g1 + iGen1Add) % iGen1Mod;
            g2 = (iGen2Mult * g2 + iGen2Add) % iGen2Mod;
            st.fShuffle[j] =
                (static_cast<float>(g1) + static_cast<float>(g2) * fRecip2Mod) * fRecip1Mod;
        }
    }
    g1 = (iGen1Mult * g1 + iGen1Add) % iGen1Mod;
    g2 = (iGen2Mult * g2 + iGen2Add) % iGen2Mod;
    g3 = (iGen3Mult * g3 + iGen3Add) % iGen3Mod;
    const int j = (97 * g3) / iGen3Mod;
    if (j < 0 || j > SHUFFLE_SIZE - 1) throw MthErrShuffleBounds(line);
    const float result = st.fShuffle[j];
    st.fShuffle[j] = (static_cast<float>(g1) + static_cast<float>(g2) * fRecip2Mod) * fRecip1Mod;
    st.iGen1 = g1;
    st.iGen2 = g2;
    st.iGen3 = g3;
    return result;
}

}  // namespace

double mthSimpsonQuadrature(pMthQFunc F, const double& a, const double& b, const double& eps,
                            int lgMaxIntervals, void* pUser) {
    MthTrapezoid trap;
    const double t0 = trap.iterate(F, a, b, pUser);
    double prevTrap = t0;
    double prevSimp = t0;
    for (int i = 1; i <= lgMaxIntervals; ++i) {
        const double t = trap.iterate(F, a, b, pUser);
        const double s = (4.0 * t - prevTrap) * (1.0 / 3.0);
        if (std::fabs(s - prevSimp) <= std::fabs(prevSimp) * eps) return s;
        prevTrap = t;
        prevSimp = s;
    }
    throw MthErrQuadratureIntervals(1636);
}

double mthBrentMin1D(const double& xLeft, const double& xRight, pMthLS1DFun fun, int limit,
                     const double& tol, void* userStuff, int* kount, int* ier,
                     std::string* errstr) {
    constexpr double sqrtEps = 1.4901161193847656e-08;
    constexpr double c = 0.3819660112501051;  // (3 - sqrt(5)) / 2, the golden section
    *ier = 0;
    *errstr = "";
    double a = std::min(xLeft, xRight);
    double b = std::max(xLeft, xRight);
    double d = 0.0, e = 0.0;
    double x = a + c * (b - a);
    double w = x, v = x;
    double fx = fun(x, 0, errstr, ier, userStuff);
    double fw = fx, fv = fx;
    if (*ier != 0) {
        *kount = 0;
        return x;
    }
    int k = 1;
    for (; k <= limit; ++k) {
        const double m = 0.5 * (a + b);
        const double tol1 = std::fabs(x) * sqrtEps + tol * (1.0 / 3.0);
        const double tol2 = 2.0 * tol1;
        if (std::fabs(x - m) <= tol2 - 0.5 * (b - a)) break;

        bool golden = true;
        if (std::fabs(e) > tol1) {
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) p = -p;
            q = std::fabs(q);
            r = e;
            e = d;
            if (!(std::fabs(p) >= std::fabs(0.5 * q * r) || p <= q * (a - x) || p >= q * (b - x))) {
                d = p / q;
                const double u = x + d;
                if (u - a < tol2 || b - u < tol2) d = signOf(tol1, m - x);
                golden = false;
            }
        }
        if (golden) {
            e = (x >= m) ? a - x : b - x;
            d = c * e;
        }
        const double u = std::fabs(d) >= tol1 ? x + d : x + signOf(tol1, d);
        const double fu = fun(u, k, errstr, ier, userStuff);
        if (*ier != 0) {
            *kount = k;
            return x;
        }
        if (fu <= fx) {
            if (u < x)
                b = x;
            else
                a = x;
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            if (fu <= fw || w == x) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
    }
    if (k > limit) {
        *ier = 1;
        *errstr = "Maximum number of iterations reached";
    }
    *kount = std::min(k, limit);
    return x;
}

float mthRandomUniform(int iSeed) {
    return drawUniform(s_mthQuad.uniform, iSeed, 1418);
}

float mthRandomUniform2(int iSeed) {
    return drawUniform(s_mthQuad.uniform2, iSeed, 1493);
}

float mthRandomNormal(int iSeed) {
    bool& bHas2ndOfPair = s_mthQuad.bHas2ndOfPair;
    float& f2ndOfPair = s_mthQuad.f2ndOfPair;
    if (iSeed != 0) bHas2ndOfPair = false;
    if (bHas2ndOfPair) {
        bHas2ndOfPair = false;
        return f2ndOfPair;
    }
    float y1, y2, r;
    do {
        y1 = 2.0f * mthRandomUniform2(iSeed) - 1.0f;
        y2 = 2.0f * mthRandomUniform2(0) - 1.0f;
        r = y1 * y1 + y2 * y2;
        iSeed = 0;
        // r of exactly 0 would give 0 * infinity; the polar method draws again
    } while (r >= 1.0f || r == 0.0f);
    const float f = static_cast<float>(std::sqrt(-2.0 * std::log(static_cast<double>(r)) / r));
    f2ndOfPair = y2 * f;
    bHas2ndOfPair = true;
    return y1 * f;
}

int mthRandomPoisson(double lambda, int iSeed) {
    if (!(lambda > 0.0)) {
        if (iSeed != 0) mthRandomUniform(iSeed);
        return 0;
    }
    if (lambda < 30.0) {
        // Inversion, one uniform per deviate: the first k whose distribution function reaches
        // u. A simulated background asks for one mean over and over, so the distribution
        // function of a mean met twice in a row is kept as a table; it is summed exactly as
        // the search sums it, so both give the same deviate.
        PoissonTable& t = s_mthQuad.poisson;
        double& cachedLambda = t.cachedLambda;
        double& lastLambda = t.lastLambda;
        double* cdf = t.cdf;
        int* guide = t.guide;
        int& ncdf = t.ncdf;
        const auto lookup = [&](double u) {
            int k = guide[std::min(static_cast<int>(u * kGuides), kGuides - 1)];
            while (k < ncdf - 1 && cdf[k] < u) ++k;
            return k;
        };
        const double u = mthRandomUniform(iSeed);
        const int kmax = static_cast<int>(lambda + 12.0 * std::sqrt(lambda) + 20.0);
        if (lambda == cachedLambda) return lookup(u);
        const bool keep = lambda == lastLambda;
        lastLambda = lambda;
        double p = std::exp(-lambda), F = p;
        int k = 0;
        if (keep) {
            ncdf = 0;
            cdf[ncdf++] = F;
            for (int j = 1; j <= kmax; ++j) {
                p *= lambda / j;
                F += p;
                cdf[ncdf++] = F;
            }
            for (int j = 0, m = 0; j < kGuides; ++j) {
                while (m < ncdf - 1 && cdf[m] < static_cast<double>(j) / kGuides) ++m;
                guide[j] = m;
            }
            cachedLambda = lambda;
            return lookup(u);
        }
        while (u > F && k < kmax) {
            ++k;
            p *= lambda / k;
            F += p;
        }
        return k;
    }
    // Transformed rejection with squeeze (PTRS), two uniforms per trial.
    const double slam = std::sqrt(lambda);
    const double loglam = std::log(lambda);
    const double b = 0.931 + 2.53 * slam;
    const double a = -0.059 + 0.02483 * b;
    const double invalpha = 1.1239 + 1.1328 / (b - 3.4);
    const double vr = 0.9277 - 3.6224 / (b - 2.0);
    for (;;) {
        const double U = static_cast<double>(mthRandomUniform(iSeed)) - 0.5;
        iSeed = 0;
        const double V = mthRandomUniform(0);
        const double us = 0.5 - std::fabs(U);
        if (us <= 0.0) continue;
        const double k = std::floor((2.0 * a / us + b) * U + lambda + 0.43);
        if (us >= 0.07 && V <= vr) return static_cast<int>(k);
        if (k < 0.0 || (us < 0.013 && V > us)) continue;
        if (V > 0.0 && std::log(V) + std::log(invalpha) - std::log(a / (us * us) + b) <=
                           -lambda + k * loglam - std::lgamma(k + 1.0))
            return static_cast<int>(k);
        if (V <= 0.0) return static_cast<int>(k);
    }
}

bool mthN_of_M(int i, int n, int m) {
    int& lastM = s_mthQuad.lastM;
    int& lastN = s_mthQuad.lastN;
    std::set<int>& picks = s_mthQuad.picks;
    if (m <= 1) return true;
    if (n <= 0) return false;
    if (n >= m) return true;
    if (m != lastM || n != lastN) {
        picks.clear();
        for (int j = 1; j <= n; ++j)
            picks.insert(static_cast<int>((static_cast<long long>(j) * m - 1) / (n + 1)));
        lastM = m;
        lastN = n;
    }
    return picks.count(i % m) != 0;
}

}  // namespace xrayc
