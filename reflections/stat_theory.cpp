// Theoretical counts: the reflections a sample's cell and point group allow in each
// resolution bin, for the coverage table.
#include <algorithm>
#include <cmath>
#include <vector>

#include "crystal/symm_lib.h"
#include "geometry/geo_lib.h"
#include "reflections/stat_internal.h"
#include "reflections/stat_lib.h"

using namespace stat_internal;

// ---- Theoretical counts -----------------------------------------------------------------

namespace {

// One operator minus the identity, row by row: the operator fixes (h, k, l) exactly when
// all three rows give zero.
struct FixRows {
    int a[3], b[3], c[3];
};

// Operators, the identity included, that leave (h, k, l) unchanged; straight from the
// matrices, so indices of any size are counted right.
int multiplicity(const std::vector<FixRows>& ops, int h, int k, int l) {
    int m = 1;
    for (const FixRows& f : ops) {
        bool fixed = true;
        for (int r = 0; r < 3 && fixed; ++r) fixed = f.a[r] * h + f.b[r] * k + f.c[r] * l == 0;
        m += fixed ? 1 : 0;
    }
    return m;
}

}  // namespace

void statTheoreticalUniq(const double* ort, const std::vector<double>& stl2, int isamp,
                         int ipointgp, int ilatt, std::vector<int>* nrefl) {
    const SymmPointGroup& pg = symmGetByNumber(std::abs(ipointgp), true);
    std::fill(nrefl->begin(), nrefl->end(), 0);
    if (nrefl->size() != stl2.size() || stl2.empty()) return;
    const int nrows = static_cast<int>(stl2.size());
    std::vector<double> stlsq4(stl2.size());
    for (int i = 0; i < nrows; ++i)
        stlsq4[static_cast<size_t>(i)] = 4.0 * stl2[static_cast<size_t>(i)];
    const double stlsq4max = stlsq4.back();
    if (!(stlsq4max >= 0.0)) return;
    const int mult000 = pg.m_neq;

    // the operators other than the identity, as fixed-point conditions
    std::vector<FixRows> ops;
    for (int j = 0; j < pg.m_neq; ++j) {
        FixRows f{};
        bool identity = true;
        for (int r = 0; r < 3; ++r) {
            f.a[r] = pg.m_ops.az(0, r, j) - (r == 0 ? 1 : 0);
            f.b[r] = pg.m_ops.az(1, r, j) - (r == 1 ? 1 : 0);
            f.c[r] = pg.m_ops.az(2, r, j) - (r == 2 ? 1 : 0);
            identity = identity && f.a[r] == 0 && f.b[r] == 0 && f.c[r] == 0;
        }
        if (!identity) ops.push_back(f);
    }

    double cell[6];
    geoGetCell(ort, cell);
    xrayc::XCVector<double> vcell(cell, 6, 0);
    int hmax = 0, kmax = 0, lmax = 0;
    geoHKLBounds(vcell, std::sqrt(stlsq4max / 4.0), &hmax, &kmax, &lmax);
    ++hmax;
    ++kmax;
    ++lmax;

    const double a0 = ort[0], a1 = ort[1], a2 = ort[2];
    const double b0 = ort[3], b1 = ort[4], b2 = ort[5];
    const double c0 = ort[6], c1 = ort[7], c2 = ort[8];
    const double cc = c0 * c0 + c1 * c1 + c2 * c2;
    auto ssq4Of = [&](int h, int k, int l) {
        const double x = h * a0 + k * b0 + l * c0;
        const double y = h * a1 + k * b1 + l * c1;
        const double z = h * a2 + k * b2 + l * c2;
        return x * x + y * y + z * z;
    };
    // points enter the cumulative counts from their own row on: count each once in the
    // first row it reaches and sum afterwards
    std::vector<long long> first(stl2.size(), 0);
    const double* lim = stlsq4.data();
    auto add = [&](double ssq4, int m) {
        int i = nrows - 1;
        while (i >= 0 && lim[i] >= ssq4) --i;
        first[static_cast<size_t>(i + 1)] += m;
    };
    const bool primitive = ilatt == hklLatticeP;
    auto absent = [&](int h, int k, int l) {
        return !primitive && HKLs::hklIsAbsent(isamp, ilatt, h, k, l, 0, 0, 0);
    };

    // l values of one (h, k) line where some operator other than the identity may fix the
    // point; every other point of the line has multiplicity 1
    std::vector<int> special;
    special.reserve(ops.size());
    for (int h = -hmax; h <= hmax; ++h) {
        for (int k = -kmax; k <= kmax; ++k) {
            // the l interval inside the sphere, widened by one so that rounding never drops
            // a point; each point is then tested exactly as a full scan of the box would
            int llo = -lmax, lhi = lmax;
            if (cc > 0.0) {
                const double ux = h * a0 + k * b0, uy = h * a1 + k * b1, uz = h * a2 + k * b2;
                const double uc = ux * c0 + uy * c1 + uz * c2;
                const double uu = ux * ux + uy * uy + uz * uz;
                const double disc = uc * uc - cc * (uu - stlsq4max);
                if (disc < -1e-9 * (uc * uc + cc * (uu + stlsq4max))) continue;
                const double root = std::sqrt(std::max(disc, 0.0));
                const double lo = std::floor((-uc - root) / cc) - 1.0;
                const double hi = std::ceil((-uc + root) / cc) + 1.0;
                llo = std::max(llo, clampToInt(lo, -lmax, lmax));
                lhi = std::min(lhi, clampToInt(hi, -lmax, lmax));
            }
            if (llo > lhi) continue;

            bool whole = false;
            special.clear();
            for (const FixRows& f : ops) {
                bool possible = true;
                bool fixedL = false;
                int lfix = 0;
                for (int r = 0; r < 3 && possible; ++r) {
                    const int u = f.a[r] * h + f.b[r] * k;
                    if (f.c[r] == 0) {
                        possible = u == 0;
                    } else if (u % f.c[r] != 0) {
                        possible = false;
                    } else if (!fixedL) {
                        fixedL = true;
                        lfix = -u / f.c[r];
                    } else {
                        possible = -u / f.c[r] == lfix;
                    }
                }
                if (!possible) continue;
                if (!fixedL) {
                    whole = true;
                    break;
                }
                if (lfix >= llo && lfix <= lhi &&
                    std::find(special.begin(), special.end(), lfix) == special.end())
                    special.push_back(lfix);
            }

            if (whole) {
                for (int l = llo; l <= lhi; ++l) {
                    const double s = ssq4Of(h, k, l);
                    if (s <= stlsq4max && !absent(h, k, l)) add(s, multiplicity(ops, h, k, l));
                }
                continue;
            }
            for (int l = llo; l <= lhi; ++l) {
                const double s = ssq4Of(h, k, l);
                if (s <= stlsq4max && !absent(h, k, l)) add(s, 1);
            }
            for (int l : special) {
                const double s = ssq4Of(h, k, l);
                if (s <= stlsq4max && !absent(h, k, l)) add(s, multiplicity(ops, h, k, l) - 1);
            }
        }
    }
    long long run = 0;
    for (int i = 0; i < nrows; ++i) {
        run += first[static_cast<size_t>(i)];
        (*nrefl)[static_cast<size_t>(i)] = static_cast<int>(run / mult000 - 1);
    }
}
