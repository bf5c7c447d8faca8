// Index sets; the module's state (the current sample model) is HklState s_hkl below.
#include "crystal/hkl_lib.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "crystal/samp_lib.h"
#include "xrayc/mth_lib.h"
#include "xrayc/perthread.h"
#include "xrayc/str_lib.h"

namespace {

// The module's state: the current sample model of index arithmetic, written only by
// HKLs::hklSetSampCompound.
struct HklState {
    // The model is borrowed, not copied. While this is null, sampleOf gives null and the index
    // arithmetic treats h, k, l as plain indices.
    const SampCompound* m_s = nullptr;
};
HklState s_hkl;

struct LatticeText {
    const char* m_short;
    const char* m_long;
};

// Indexed directly by HklLatticeCode, so the rows must stay in the order of the enum; a new code
// needs its row at the same position.
const LatticeText mHklLatticeText[hklLatticeNumCodes] = {
    {"P", "P (Primitive)"},   {"A", "A (A-centered)"},    {"B", "B (B-centered)"},
    {"C", "C (C-centered)"},  {"F", "F (Face-centered)"}, {"I", "I (Body-centered)"},
    {"Ro", "Ro (R-obverse)"}, {"Rr", "Rr (R-reverse)"},   {"X", "X (General centering)"},
};

typedef SampCompound::SampSample Sample;

// Sample isamp of the current model; null outside 0..7 or without a model, where the
// indices count as plain ones.
const Sample* sampleOf(int isamp) {
    const SampCompound* s = s_hkl.m_s;
    // The bound is the size of the sample array, not the model's own sample count;
    // nearestInSubsystem is stricter and checks against m_nSamples.
    if (s == nullptr || isamp < 0 || isamp >= SAMP_MAXSAMPLES) return nullptr;
    return &s->m_Sample[static_cast<size_t>(isamp)];
}

// h + m Q1 + n Q2 + p Q3 along one axis, in double precision.
double fracIndex(const int* idx, const Sample* s, const HKLs::QVectors* q, int isub, int axis) {
    // With Q1 = (0.5, 0, 0) the set (1, 0, 0, -1, 0, 0) gives 1 - 0.5 = 0.5 on axis 0. Without a
    // sample or satellites the plain index is returned and q is not looked at.
    double f = idx[axis];
    if (s == nullptr || s->m_nSatIndices <= 0) return f;
    // Vectors passed in q take precedence and isub is then ignored; otherwise isub is held to the
    // four subsystem records 0..3.
    const HKLs::QVectors& Q =
        q != nullptr ? *q : s->m_SSubsystem[static_cast<size_t>(std::clamp(isub, 0, 3))].m_q;
    // An index set has room for three satellite indices, idx[3] to idx[5], so a larger count must
    // not reach the loop.
    const int ns = std::min(s->m_nSatIndices, 3);
    for (int j = 0; j < ns; ++j) f += idx[3 + j] * Q[static_cast<size_t>(j)].az(axis);
    return f;
}

// The fractional position of a set with subsystem 0's Q-vectors, in single precision.
void fracPosition(const int* idx, const Sample& s, float* pos) {
    // Subsystem 0's vectors serve every candidate because nearestInSubsystem returns its sets in
    // the common indexing; that puts the candidates of different subsystems on one scale for nInt.
    const HKLs::QVectors& Q = s.m_SSubsystem[0].m_q;
    const int ns = std::min(s.m_nSatIndices, 3);
    for (int a = 0; a < 3; ++a) {
        float f = static_cast<float>(idx[a]);
        for (int j = 0; j < ns; ++j)
            f += static_cast<float>(idx[3 + j]) *
                 static_cast<float>(Q[static_cast<size_t>(j)].az(a));
        pos[a] = f;
    }
}

// The tolerance holds for each axis separately and includes the limit itself; it is not a distance
// in space.
bool within(const float* a, const float* b, float tol) {
    return std::fabs(a[0] - b[0]) <= tol && std::fabs(a[1] - b[1]) <= tol &&
           std::fabs(a[2] - b[2]) <= tol;
}

// Keeps huge positions from overflowing the integer conversions; no index comes near.
constexpr double kMaxFixed = 1e15;

// f * 65536 rounded, halves away from zero; inline, as it runs for every search.
inline std::int64_t toFixed(double f) {
    // The limit of 1e15 lies below 2^53, so a double still carries a fraction there and the
    // integer cast below cannot overflow.
    const double x = std::clamp(f * 65536.0, -kMaxFixed, kMaxFixed);
    const std::int64_t i = static_cast<std::int64_t>(x);  // toward zero; x - i is exact
    const double rest = x - static_cast<double>(i);
    return i + (rest >= 0.5 ? 1 : 0) - (rest <= -0.5 ? 1 : 0);
}

// In the default rounding mode 2.5 gives 2 and 3.5 gives 4, unlike fixedRound, which takes 2.5 to
// 3. The clamp keeps the cast within the range of int.
int roundHalfEven(double f) {
    return static_cast<int>(std::nearbyint(std::clamp(f, -2147483648.0, 2147483647.0)));
}

// Distance of a fixed-point value to the nearest multiple of 65536.
inline std::int64_t fixedDistance(std::int64_t t) {
    // Taking the magnitude first makes the mask work alike for both signs: 60000 leaves 60000,
    // which is 5536 short of 65536, and -70000 leaves 4464. The result lies in 0..32768.
    const std::int64_t d = (t < 0 ? -t : t) & 0xFFFF;
    return d > 32768 ? 65536 - d : d;
}

// t / 65536 rounded, halves away from zero.
inline int fixedRound(std::int64_t t) {
    // Negative values are shifted as positive ones and negated afterwards, as a right shift alone
    // would round them toward minus infinity: 98304 (1.5) gives 2 and -98304 gives -2.
    return static_cast<int>(t >= 0 ? (t + 32768) >> 16 : -((32768 - t) >> 16));
}

// Cannot be mistaken for a residual: three axes of at most 32768 each add up to no more than
// 98304.
constexpr int kOutsideModel = 999999999;

// Both forms describe the same point. The integers make the search's sums exact, so that ties are
// true ties, while the doubles are needed by hklNintCompare.
struct Position {
    double fh, fk, fl;     // for the tie-break
    std::int64_t H, K, L;  // the same in units of 1/65536
};

// One satellite combination's offsets (t = H - m iq1 - n iq2 - p iq3 per axis) against the
// best so far; an equal sum goes to the tie-break. The sum is left as soon as it exceeds.
inline void tryCombination(const Position& pos, std::int64_t th, std::int64_t tk, std::int64_t tl,
                           int m, int n, int p, std::int64_t* best, int* out) {
    std::int64_t sum = fixedDistance(th);
    // Strictly greater, here and below, so that a combination with an equal sum still reaches the
    // tie-break.
    if (sum > *best) return;
    sum += fixedDistance(tk);
    if (sum > *best) return;
    sum += fixedDistance(tl);
    if (sum > *best) return;
    const int h = fixedRound(th), k = fixedRound(tk), l = fixedRound(tl);
    // The tie-break sees h, k, l without the satellite offsets, so it favours the main reflection
    // nearest the position. For Q1 = (0.5, 0, 0) and the position (0.5, 0, 0), both (1, 0, 0, -1)
    // and (0, 0, 0, 1) fit exactly and lie 0.5 away; the second wins by its smaller |h|.
    if (sum == *best && !hklNintCompare(pos.fh, pos.fk, pos.fl, out, h, k, l, m, n, p)) return;
    *best = sum;
    out[0] = h;
    out[1] = k;
    out[2] = l;
    out[3] = m;
    out[4] = n;
    out[5] = p;
}

// Every combination of NS satellite indices in -M..M, m outermost, each increasing.
template <int NS>
std::int64_t searchFixed(const Position& pos, const std::int64_t (&iq)[3][3], int M, int* out) {
    // Above the largest possible sum of 98304, so the first combination is always taken and the
    // tie-break never compares against what the caller left in out.
    std::int64_t best = 9999999;
    // Satellite indices beyond NS run over the single value 0. The work is (2M + 1) to the power
    // NS combinations, for example 125 for M = 2 and three Q-vectors.
    const int mLim = NS >= 1 ? M : 0, nLim = NS >= 2 ? M : 0, pLim = NS >= 3 ? M : 0;
    for (int m = -mLim; m <= mLim; ++m) {
        // The offsets of the outer indices are subtracted once per level, so the innermost loop
        // has one subtraction per axis left. The NS tests are constant in each instantiation.
        const std::int64_t h1 = pos.H - (NS >= 1 ? m * iq[0][0] : 0);
        const std::int64_t k1 = pos.K - (NS >= 1 ? m * iq[0][1] : 0);
        const std::int64_t l1 = pos.L - (NS >= 1 ? m * iq[0][2] : 0);
        for (int n = -nLim; n <= nLim; ++n) {
            const std::int64_t h2 = h1 - (NS >= 2 ? n * iq[1][0] : 0);
            const std::int64_t k2 = k1 - (NS >= 2 ? n * iq[1][1] : 0);
            const std::int64_t l2 = l1 - (NS >= 2 ? n * iq[1][2] : 0);
            for (int p = -pLim; p <= pLim; ++p) {
                const std::int64_t h3 = h2 - (NS >= 3 ? p * iq[2][0] : 0);
                const std::int64_t k3 = k2 - (NS >= 3 ? p * iq[2][1] : 0);
                const std::int64_t l3 = l2 - (NS >= 3 ? p * iq[2][2] : 0);
                tryCombination(pos, h3, k3, l3, m, n, p, &best, out);
            }
        }
    }
    return best;
}

// The nearest index set to (fh, fk, fl) in subsystem isub of sample isamp, in the common
// indexing, into out[6]; returns its residual in units of 1/65536.
int nearestInSubsystem(int isamp, double fh, double fk, double fl, int isub, int* out) {
    const SampCompound* mdl = s_hkl.m_s;
    // Zeroed before the checks, so that a refused sample or subsystem leaves six zeros together
    // with kOutsideModel.
    for (int i = 0; i < 6; ++i) out[i] = 0;
    if (mdl == nullptr || isamp < 0 || isamp >= mdl->m_nSamples) return kOutsideModel;
    const Sample& s = mdl->m_Sample[static_cast<size_t>(isamp)];
    // A sample with a subsystem count of 0 still has its subsystem 0.
    if (isub < 0 || isub >= std::max(1, s.m_nSubsystems)) return kOutsideModel;
    const SampSSubsystem& sub = s.m_SSubsystem[static_cast<size_t>(isub)];

    // The caller's position is in subsystem 0's fractional indices. It is replaced by the position
    // in this subsystem before the fixed-point form is made, so that the search and its tie-break
    // work in the same frame.
    if (isub > 0) {
        const xrayc::XCMatrix<double>& X = sub.m_fhxform;
        const float a = static_cast<float>(fh), b = static_cast<float>(fk),
                    c = static_cast<float>(fl);
        float t[3];
        for (int r = 0; r < 3; ++r)
            t[r] = static_cast<float>(X.az(r, 0)) * a + static_cast<float>(X.az(r, 1)) * b +
                   static_cast<float>(X.az(r, 2)) * c;
        fh = t[0];
        fk = t[1];
        fl = t[2];
    }
    const std::int64_t H = toFixed(fh), K = toFixed(fk), L = toFixed(fl);

    const int ns = std::clamp(s.m_nSatIndices, 0, 3);
    // A negative limit becomes 0, so at least the combination with all satellite indices 0 is
    // tried and out is filled.
    const int M = std::max(s.m_maxSatVal, 0);
    std::int64_t iq[3][3] = {};
    for (int j = 0; j < ns; ++j)
        for (int a = 0; a < 3; ++a) iq[j][a] = sub.m_iq[static_cast<size_t>(j)].az(a);
    const Position pos = {fh, fk, fl, H, K, L};
    std::int64_t best = 0;
    switch (ns) {
        case 0:
            best = searchFixed<0>(pos, iq, M, out);
            break;
        case 1:
            best = searchFixed<1>(pos, iq, M, out);
            break;
        case 2:
            best = searchFixed<2>(pos, iq, M, out);
            break;
        default:
            best = searchFixed<3>(pos, iq, M, out);
            break;
    }

    if (isub > 0) {
        // back from the subsystem's indices into the common ones: H = W Hi
        const int nt = 3 + ns;
        const xrayc::XCMatrix<double>& W = sub.m_w;
        // W must cover the three main and all the used satellite indices; a smaller matrix would
        // be read outside its bounds below.
        if (W.nrows() < nt || W.ncolumns() < nt) [[unlikely]]
            throw xrayc::MthErrConform(__LINE__);
        float v[6];
        // The input is copied first because out is overwritten row by row while each row still
        // needs all the old indices.
        for (int j = 0; j < nt; ++j) v[j] = static_cast<float>(out[j]);
        for (int i = 0; i < nt; ++i) {
            float x = 0.0f;
            for (int j = 0; j < nt; ++j) x += static_cast<float>(W.az(i, j)) * v[j];
            out[i] = static_cast<int>(std::lround(x));
        }
    }
    // For isub above 0 this residual was measured in the subsystem's own indices, so it does not
    // compare directly with that of another subsystem.
    return static_cast<int>(best);
}

// Scratch of the subsystem transform, one per pool thread.
struct CompositeScratch {
    // Sized for the largest case, three satellite indices. The contents carry nothing from one
    // call to the next; each call writes what it reads.
    CompositeScratch() : e(3 * 6, 0), ubi(3, 3, 0, 0), ubiInv(3, 3, 0, 0) {}
    xrayc::XCVector<double> e;  // Ei, 3 x (3 + nMod), column by column
    xrayc::XCMatrix<double> ubi;
    xrayc::XCMatrix<double> ubiInv;
};

xrayc::XCPerThread<CompositeScratch> compositeScratch;

}  // namespace

void HKLs::hklSetSampCompound(const SampCompound* s) {
    s_hkl.m_s = s;
}

const SampCompound* HKLs::hklGetSampCompound() {
    return s_hkl.m_s;
}

std::string hklGetLatticeText(int code, bool bLong) {
    if (code < 0 || code >= hklLatticeNumCodes) return bLong ? "Unkown" : "?";
    return bLong ? mHklLatticeText[code].m_long : mHklLatticeText[code].m_short;
}

// ---- HKLs ------------------------------------------------------------------------------

int HKLs::nSatIndices(int isamp) const {
    const Sample* s = sampleOf(isamp);
    // The model's count is passed on as it stands, not limited to 3 as in fracIndex.
    return s == nullptr ? 0 : s->m_nSatIndices;
}

double HKLs::fh(int isamp, const HKLs::QVectors* q, int isubsystem) const {
    return fracIndex(m_indices, sampleOf(isamp), q, isubsystem, 0);
}

double HKLs::fk(int isamp, const HKLs::QVectors* q, int isubsystem) const {
    return fracIndex(m_indices, sampleOf(isamp), q, isubsystem, 1);
}

double HKLs::fl(int isamp, const HKLs::QVectors* q, int isubsystem) const {
    return fracIndex(m_indices, sampleOf(isamp), q, isubsystem, 2);
}

void HKLs::toRLV(int isamp, const double* ort, double* v) const {
    // This refuses a sample number out of range; with a valid number but no model, v is still
    // written, from the plain h, k, l.
    if (isamp < 0 || isamp >= SAMP_MAXSAMPLES) return;
    const Sample* s = sampleOf(isamp);
    const double xh = fracIndex(m_indices, s, nullptr, 0, 0);
    const double xk = fracIndex(m_indices, s, nullptr, 0, 1);
    const double xl = fracIndex(m_indices, s, nullptr, 0, 2);
    // ort is stored column by column, so the set (1, 0, 0) yields ort[0], ort[1], ort[2].
    for (int i = 0; i < 3; ++i) v[i] = xh * ort[i] + xk * ort[i + 3] + xl * ort[i + 6];
}

bool HKLs::bIsAlias(const HKLs& other, int isamp) const {
    // A set is not its own alias. With Q1 = (0.5, 0, 0), (1, 0, 0, -1, 0, 0) and (0, 0, 0, 1, 0,
    // 0) are aliases, as both lie at 0.5. Without satellites in the model, sets that differ in m,
    // n, p alone also count as aliases.
    if (std::equal(m_indices, m_indices + 6, other.m_indices)) return false;
    const Sample* s = sampleOf(isamp);
    for (int a = 0; a < 3; ++a)
        if (std::fabs(fracIndex(m_indices, s, nullptr, 0, a) -
                      fracIndex(other.m_indices, s, nullptr, 0, a)) > 0.02)
            return false;
    return true;
}

bool HKLs::isAbsent(int isamp, int iLatt) const {
    return hklIsAbsent(isamp, iLatt, h(), k(), l(), m(), n(), p());
}

bool HKLs::hklIsAbsent(int isamp, int iLatt, int h, int k, int l, int m, int n, int p) {
    // Testing the lowest bit works for negative sums too, and the remainders by 3 are compared
    // with 0 alone, so their sign does not matter. P and unknown codes reach the default and have
    // no absences.
    switch (iLatt) {
        case hklLatticeA:
            return ((k + l) & 1) != 0;
        case hklLatticeB:
            return ((h + l) & 1) != 0;
        case hklLatticeC:
            return ((h + k) & 1) != 0;
        case hklLatticeF:
            // Two sums suffice: if h + k and k + l are even, h + l is even as well.
            return ((h + k) & 1) != 0 || ((k + l) & 1) != 0;
        case hklLatticeI:
            return ((h + k + l) & 1) != 0;
        case hklLatticeRo:
            // (1, 0, 1) gives 0 and is present here, while the reverse setting below gives 2 for
            // it and calls it absent.
            return (-h + k + l) % 3 != 0;
        case hklLatticeRr:
            return (h - k + l) % 3 != 0;
        case hklLatticeGeneral: {
            const Sample* s = sampleOf(isamp);
            if (s == nullptr) return false;
            const int idx[6] = {h, k, l, m, n, p};
            for (int c = 0; c < s->m_nGenCen; ++c) {
                const xrayc::XCVector<double>& v = s->m_vGenCen[static_cast<size_t>(c)];
                // The vector may cover satellite indices too; the shortest of the three lengths
                // keeps both arrays within bounds.
                const int nt = std::min({s->m_nTotIndices, v.size(), 6});
                double sum = 0.0;
                for (int i = 0; i < nt; ++i) sum += idx[i] * v.az(i);
                // A reflection is present when its product with each centring vector is a whole
                // number: the vector (0.5, 0.5, 0.5) gives 0.5 for (1, 0, 0), which is absent. The
                // tolerance absorbs rounding in the sum.
                if (std::fabs(sum - std::round(sum)) > 0.0001) return true;
            }
            return false;
        }
        default:
            return false;
    }
}

int HKLs::nIntSingleSubsystem(int isamp, double fh, double fk, double fl, int isubsystem) {
    return nearestInSubsystem(isamp, fh, fk, fl, isubsystem, m_indices);
}

int HKLs::nInt(int isamp, double fh, double fk, double fl) {
    const Sample* s = sampleOf(isamp);
    // Without satellites no search is needed: each index is rounded by itself, halves to even.
    if (s == nullptr || s->m_nSatIndices <= 0) {
        set(roundHalfEven(fh), roundHalfEven(fk), roundHalfEven(fl), 0, 0, 0);
        return 0;
    }
    if (s->m_nSubsystems < 2) {
        nearestInSubsystem(isamp, fh, fk, fl, 0, m_indices);
        return 0;
    }

    int best[6], cand[6], check[6];
    // Subsystem 0 is the starting choice, and a later subsystem must earn its place against it.
    nearestInSubsystem(isamp, fh, fk, fl, 0, best);
    float p0[3];
    fracPosition(best, *s, p0);
    const double f[3] = {fh, fk, fl};
    // Measured again from the common fractional position, since the residuals returned by the
    // searches belong to different frames.
    const auto residual = [&f](const float* pos) {
        return std::fabs(pos[0] - f[0]) + std::fabs(pos[1] - f[1]) + std::fabs(pos[2] - f[2]);
    };
    double r = residual(p0);
    int chosen = 0;
    // Once a candidate is reproduced by an earlier subsystem, no later one is taken.
    bool skip = false;
    const int nsub = std::min(s->m_nSubsystems, 4);
    for (int j = 1; j < nsub && !skip; ++j) {
        nearestInSubsystem(isamp, fh, fk, fl, j, cand);
        float pj[3];
        fracPosition(cand, *s, pj);
        const double rj = residual(pj);
        // A candidate must be closer by at least 1e-6 and lie on another point than subsystem 0's
        // choice. For example, with r = 0.05, a residual of 0.01 passes this test. p0 stays
        // subsystem 0's position even after another candidate was taken.
        if (!(rj <= r - 1e-6) || within(pj, p0, 0.02f)) continue;
        for (int k = 0; k < j; ++k) {
            // Indexes the candidate's own position, not the measured one, in each earlier
            // subsystem. A match within 0.02 means that the earlier subsystem has a reflection at
            // the same point, so the candidate is no evidence for subsystem j.
            nearestInSubsystem(isamp, pj[0], pj[1], pj[2], k, check);
            float pk[3];
            fracPosition(check, *s, pk);
            if (within(pk, pj, 0.02f)) {
                skip = true;
                break;
            }
        }
        if (skip) break;
        std::copy(cand, cand + 6, best);
        r = rj;
        chosen = j;
    }
    std::copy(best, best + 6, m_indices);
    return chosen;
}

// ---- free functions --------------------------------------------------------------------

bool hklNintCompare(double fh, double fk, double fl, const int* oldhkl, int newh, int newk,
                    int newl, int newm, int newn, int newp) {
    const double rOld =
        std::fabs(fh - oldhkl[0]) + std::fabs(fk - oldhkl[1]) + std::fabs(fl - oldhkl[2]);
    const double rNew = std::fabs(fh - newh) + std::fabs(fk - newk) + std::fabs(fl - newl);
    // Differences below 1e-6 count as equal, so that rounding noise does not decide between two
    // sets; the rules below do.
    if (std::fabs(rOld - rNew) >= 1e-6) return rNew < rOld;
    const int nw[6] = {newh, newk, newl, newm, newn, newp};
    for (int i = 0; i < 6; ++i) {
        const int a = std::abs(oldhkl[i]), b = std::abs(nw[i]);
        if (a != b) return b < a;
    }
    // Reached when all magnitudes agree, so only signs can differ. The key's order prefers the
    // smaller index: between h = 1 and h = -1 at position 0, the set with -1 wins.
    const HKLKey ko(oldhkl[0], oldhkl[1], oldhkl[2], oldhkl[3], oldhkl[4], oldhkl[5]);
    const HKLKey kn(newh, newk, newl, newm, newn, newp);
    return kn < ko;
}

void hklComputeCompositeTransform(int nMod, const xrayc::XCMatrix<double>& dOrt0,
                                  const HKLs::QVectors& q0, const xrayc::XCMatrix<double>& Wi,
                                  HKLs::QVectors* qi, xrayc::XCMatrix<double>* X0i,
                                  int (*PUTLINE)(const std::string&)) {
    // qi and X0i keep their former contents in this case.
    if (nMod <= 0) return;
    const int nt = 3 + std::min(nMod, 3);
    if (Wi.nrows() < nt || Wi.ncolumns() < nt || q0.size() < static_cast<size_t>(nt - 3) ||
        qi->size() < static_cast<size_t>(nt - 3))
        throw xrayc::MthErrConform(__LINE__);
    CompositeScratch& w = compositeScratch.mine();

    // E0: the columns of UB0, then UB0 times each basic Q-vector
    double e0[3][6];
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) e0[r][c] = dOrt0.az(r, c);
    // Multiplying by UB0 brings the Q-vectors into the same frame as the columns of UB0, so that
    // Wi can mix main and satellite directions.
    for (int j = 0; j < nt - 3; ++j) {
        const xrayc::XCVector<double>& q = q0[static_cast<size_t>(j)];
        for (int r = 0; r < 3; ++r)
            e0[r][3 + j] =
                dOrt0.az(r, 0) * q.az(0) + dOrt0.az(r, 1) * q.az(1) + dOrt0.az(r, 2) * q.az(2);
    }
    // Ei = E0 Wi; UBi its first three columns
    double* ei = w.e.data();
    for (int c = 0; c < nt; ++c)
        for (int r = 0; r < 3; ++r) {
            double s = 0.0;
            // Column c of Wi says how the basic vectors combine into vector c of the subsystem. If
            // Wi is the identity, Ei equals E0, X0i becomes the identity and qi equals q0.
            for (int k = 0; k < nt; ++k) s += e0[r][k] * Wi.az(k, c);
            ei[r + 3 * c] = s;
        }
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) w.ubi.az(r, c) = ei[r + 3 * c];
    // Both results below rest on this inverse, so the first three columns of Ei must be linearly
    // independent.
    xrayc::mthMat3x3Inv(w.ubi, &w.ubiInv);

    // X0i = UBi^-1 UB0; Q-vector j of subsystem i = UBi^-1 times column 3 + j of Ei
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) {
            double s = 0.0;
            // UB0 turns fractional indices of subsystem 0 into a vector, and the inverse of UBi
            // expresses that vector in the subsystem's own indices.
            for (int k = 0; k < 3; ++k) s += w.ubiInv.az(r, k) * dOrt0.az(k, c);
            X0i->az(r, c) = s;
        }
    for (int j = 0; j < nt - 3; ++j) {
        xrayc::XCVector<double>& q = (*qi)[static_cast<size_t>(j)];
        for (int r = 0; r < 3; ++r) {
            double s = 0.0;
            // Column 3 + j starts at element 9 + 3j, behind the three columns copied to UBi.
            for (int k = 0; k < 3; ++k) s += w.ubiInv.az(r, k) * ei[k + 3 * (3 + j)];
            q.az(r) = s;
        }
    }

    // The results are complete at this point; the listing changes nothing and ignores what PUTLINE
    // returns.
    if (PUTLINE == nullptr) return;
    PUTLINE(" ");
    PUTLINE("Transformations for non-primary composite subsystems:");
    PUTLINE("Orientation (\"UB\") matrix in i'th subsystem:");
    for (int r = 0; r < 3; ++r)
        PUTLINE(
            xrayc::strPrintf("%12.7f%12.7f%12.7f", w.ubi.az(r, 0), w.ubi.az(r, 1), w.ubi.az(r, 2)));
    PUTLINE(" ");
    PUTLINE("Q-vectors in i'th subsystem:");
    for (int j = 0; j < nt - 3; ++j) {
        const xrayc::XCVector<double>& q = (*qi)[static_cast<size_t>(j)];
        PUTLINE(xrayc::strPrintf("%12.5f%12.5f%12.5f", q.az(0), q.az(1), q.az(2)));
    }
    PUTLINE(" ");
    PUTLINE("3D fractional HKL transformation, subsystem 0 => i'th subsystem");
    for (int r = 0; r < 3; ++r)
        PUTLINE(
            xrayc::strPrintf("%12.7f%12.7f%12.7f", X0i->az(r, 0), X0i->az(r, 1), X0i->az(r, 2)));
}
