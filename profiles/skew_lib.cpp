/*
 * Separates a peak from its background by testing how lopsided the background values are.
 * partition sorts the pixels by smoothed brightness, seeds from the border and lets growSeed move
 * bright neighbours of seeds into the peak, while reskew updates the moments from m_newgrowth, the
 * list of latest seeds. deskew instead marks pixels from one end of the sorted order as ignored.
 * m_ISmoothed has to hold values beforehand, as from smooth or copyIToSmoothed. Neighbour lists,
 * scan position and sort keys sit in per-thread scratch, so they do not survive other use on the
 * same thread.
 */
#include "profiles/skew_lib.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "xrayc/perthread.h"

namespace {

// Weighted sums below this count as no weight.
const double kTinyWeight = 2.220446049250313e-14;
// Brightness and neighbour sums closer than this tie.
const double kTieEps = 5.9604645e-7;

// What the orders of the sorted index compare, copied beside each index.
struct SortKey {
    float I;
    // The full class word, flags included, not just the class.
    int cls;
    int idx;
    bool ignore;
};

// Per-thread scratch of the two-dimensional operations: the neighbour list handed out by
// getNeighbors, the place of the last candidate, the keys of the sorted index, the tie list of
// growSeed and the classes a deskew block saves.
struct SkewRec {
    // Overwritten by the next two-dimensional getNeighbors call on the thread; copy it to keep it
    // across such a call.
    SkewLib::NeighborInfo nb;
    std::vector<SortKey> keys;
    // A position in the sorted order, not a pixel index.
    int lastCand = -1;
    std::vector<std::pair<double, int>> ties;
    std::vector<int> saved;
};
// Per-thread scratch, outside the module's state record.
constinit xrayc::XCPerThread<SkewRec> skewRecs;

double sq(double x) {
    return x * x;
}
// Signed square: compared against multiples of the variance.
double ssq(const Skewness& s) {
    // Keeps the sign that squaring would lose: a skewness of -2 gives -4, so one comparison tests
    // both size and direction without a square root.
    return s.m_skewness * std::fabs(s.m_skewness);
}

}  // namespace

// ---------------------------------------------------------------- moments

void Skewness::clear() {
    m_mean = m_M2 = m_M3 = m_M4 = 0;
    m_wMean = m_wM2 = m_wM3 = m_wM4 = m_wSum = 0;
    m_skewness = m_skewvar = 0;
    m_npts = 0;
}

// The value and weight must be ones already counted in the sums, or the moments no longer describe
// any set. For the values 1, 2 and 6 the mean is 3 and M2 is 14; taking out 6 gives m1 = 1.5, d =
// -1.5, e = 4.5 and M2 = 14 + 3*2.25 - 20.25 = 0.5, as computed directly from 1 and 2.
void Skewness::remove(double v, double w) {
    if (m_npts <= 1) {
        clear();
        return;
    }
    const double n = m_npts;
    const double m1 = m_mean - (v - m_mean) / (n - 1);
    const double d = m1 - m_mean, e = v - m1;
    const double d2 = d * d, d3 = d2 * d, d4 = d2 * d2;
    const double e2 = e * e, e3 = e2 * e, e4 = e2 * e2;
    // shift the sums to the new mean, then take the pixel's own term out
    const double M2 = m_M2, M3 = m_M3, M4 = m_M4;
    // The term linear in the deviations is absent because deviations about the unweighted mean sum
    // to zero.
    m_M4 = M4 - 4 * d * M3 + 6 * d2 * M2 + n * d4 - e4;
    m_M3 = M3 - 3 * d * M2 - n * d3 - e3;
    m_M2 = M2 + n * d2 - e2;
    if (m_wSum > kTinyWeight) {
        // The weighted deviations need not sum to zero about the unweighted mean, so their
        // first-order sum has to enter the shift below.
        const double s1 = (m_wMean - m_mean) * m_wSum;  // sum of w*(v - old mean)
        const double W2 = m_wM2, W3 = m_wM3, W4 = m_wM4, W = m_wSum;
        m_wM4 = W4 - 4 * d * W3 + 6 * d2 * W2 - 4 * d3 * s1 + d4 * W - w * e4;
        m_wM3 = W3 - 3 * d * W2 + 3 * d2 * s1 - d3 * W - w * e3;
        m_wM2 = W2 - 2 * d * s1 + d2 * W - w * e2;
        m_wSum = W - w;
        // With almost no weight left the division would blow up, so the weighted mean falls back
        // to zero.
        m_wMean = m_wSum > kTinyWeight ? m_wMean - (v - m_wMean) * w / m_wSum : 0.0;
    } else {
        m_wMean = m_wM2 = m_wM3 = m_wM4 = m_wSum = 0;
    }
    m_npts -= 1;
    const double n1 = m_npts;
    m_skewness = m_M3 / n1;
    // Uses the reduced count and the sums already updated above, in the same formula as skewness,
    // so both routes agree up to rounding.
    m_skewvar = 9.0 / (n1 * n1) * (m_wSum * m_M4 / (n1 * n1) + m_wM4);
    m_mean = m1;
}

// ---------------------------------------------------------------- the set

SkewPixels::SkewPixels(int n)
    : std::vector<SkewPixel>(static_cast<size_t>(std::max(n, 0))),
      m_newgrowth(static_cast<size_t>(std::max(n, 0)), 0),
      m_index(static_cast<size_t>(std::max(n, 0)), 0) {}

SkewPixels::~SkewPixels() = default;

void SkewPixels::shape(int ndim, int iclass) {
    m_ndim = ndim;
    m_nused = ndim;
    m_nnew = 0;
    SkewPixel* px = data();
    // A large enough array is reused: brightness, weights and positions of the previous spot stay
    // until they are overwritten.
    if (static_cast<int>(size()) >= ndim) {
        for (int i = 0; i < ndim; ++i) px[i].m_class = iclass;
        return;
    }
    // Doubling leaves room for later, larger spots: 100 pixels on an array of 60 give 200 entries.
    // The index and growth lists are resized along with the pixels because either can come to hold
    // every used pixel.
    const size_t cap = 2 * static_cast<size_t>(ndim);
    resize(cap);
    m_index.resize(cap);
    m_newgrowth.resize(cap);
    // Fetched again, since resize may have moved the storage.
    px = data();
    for (int i = 0; i < ndim; ++i) {
        px[i] = SkewPixel();
        px[i].m_class = iclass;
    }
}

void SkewPixels::newSpot(int nx, int ny, int iclass) {
    m_nx = nx;
    m_ny = ny;
    shape(std::max(nx, 0) * std::max(ny, 0), iclass);
}

void SkewPixels::gatherNeighbors(int ix, int iy, SkewLib::NeighborInfo* info) const {
    info->m_n = 0;
    if (ix < 0 || iy < 0 || ix >= m_nx || iy >= m_ny) return;
    // Clamping the window keeps addresses inside the grid and from wrapping into the next row. In
    // a grid 4 wide and 3 high, pixel (0, 0) gets 1, 4 and 5.
    for (int y = std::max(iy - 1, 0); y <= std::min(iy + 1, m_ny - 1); ++y)
        for (int x = std::max(ix - 1, 0); x <= std::min(ix + 1, m_nx - 1); ++x)
            if (x != ix || y != iy) info->m_iaddr[info->m_n++] = x + m_nx * y;
}

const SkewLib::NeighborInfo& SkewPixels::getNeighbors(int p) const {
    SkewLib::NeighborInfo& nb = skewRecs.mine().nb;
    // Guards the division by the row length below.
    if (m_nx <= 0) {
        nb.m_n = 0;
        return nb;
    }
    gatherNeighbors(p % m_nx, p / m_nx, &nb);
    return nb;
}

void SkewPixels::smooth() {
    SkewPixel* px = data();
    for (int iy = 0; iy < m_ny; ++iy)
        for (int ix = 0; ix < m_nx; ++ix) {
            const int p = ix + m_nx * iy;
            if (px[p].isClassIgnore()) continue;
            double s = 0, w = 0;
            bool ok = true;
            for (int y = std::max(iy - 1, 0); ok && y <= std::min(iy + 1, m_ny - 1); ++y)
                for (int x = std::max(ix - 1, 0); x <= std::min(ix + 1, m_nx - 1); ++x) {
                    const SkewPixel& q = px[x + m_nx * y];
                    // One ignored pixel in the window cancels the smoothing, so the pixel keeps
                    // the m_ISmoothed it had before.
                    if (q.isClassIgnore()) {
                        ok = false;
                        break;
                    }
                    // 3 at the centre, 2 sharing a side, 1 on a diagonal
                    const int k = 3 - std::abs(x - ix) - std::abs(y - iy);
                    s += k * static_cast<double>(q.m_I);
                    w += k;
                }
            // Dividing by the weights actually met, 15 inside and 8 at a corner, leaves a flat
            // area unchanged up to its border.
            if (ok) px[p].m_ISmoothed = static_cast<float>(s / w);
        }
}

void SkewPixels::copyIToSmoothed() {
    SkewPixel* px = data();
    // Gives the statistics and the sort the raw values when no smoothing is wanted.
    for (int i = 0; i < m_ndim; ++i) px[i].m_ISmoothed = px[i].m_I;
}

void SkewPixels::clearCandidates() {
    SkewPixel* px = data();
    for (int i = 0; i < m_ndim; ++i) px[i].clearCandidate();
}
void SkewPixels::clearNewGrowths() {
    SkewPixel* px = data();
    for (int i = 0; i < m_ndim; ++i) px[i].clearNewGrowth();
}
void SkewPixels::clearAllFlags() {
    SkewPixel* px = data();
    for (int i = 0; i < m_ndim; ++i) px[i].clearFlagBits();
}
void SkewPixels::clearNewFlags() {
    SkewPixel* px = data();
    // Old growth survives, which lets partition undo all steps of a cycle.
    for (int i = 0; i < m_ndim; ++i) px[i].clearNewBits();
}

// Two passes: the mean has to be known before the central sums can be taken. Values 0, 0 and 3
// have mean 1 and M3 = -1 - 1 + 8 = 6, so the skewness is 2. Without background pixels everything
// stays zero.
void SkewPixels::skewness(Skewness* s) const {
    s->clear();
    const SkewPixel* px = data();
    double sum = 0, wsum = 0, wvsum = 0;
    int n = 0;
    for (int i = 0; i < m_nused; ++i) {
        if (!px[i].isClassBG()) continue;
        const double v = px[i].m_ISmoothed, w = px[i].m_var;
        ++n;
        sum += v;
        wsum += w;
        wvsum += w * v;
    }
    if (n == 0) return;
    const double mean = sum / n;
    s->m_npts = n;
    s->m_mean = mean;
    s->m_wSum = wsum;
    s->m_wMean = wsum != 0 ? wvsum / wsum : 0.0;
    for (int i = 0; i < m_nused; ++i) {
        if (!px[i].isClassBG()) continue;
        const double d = px[i].m_ISmoothed - mean, w = px[i].m_var;
        const double d2 = d * d, d3 = d2 * d, d4 = d2 * d2;
        s->m_M2 += d2;
        s->m_M3 += d3;
        s->m_M4 += d4;
        s->m_wM2 += w * d2;
        s->m_wM3 += w * d3;
        s->m_wM4 += w * d4;
    }
    s->m_skewness = s->m_M3 / n;
    s->m_skewvar = 9.0 / sq(n) * (s->m_wM4 + s->m_M4 * s->m_wSum / sq(n));
}

void SkewPixels::reskew(Skewness* s) const {
    // Expects s to still count the pixels in m_newgrowth. With 100 used pixels, up to 20 are taken
    // out one by one; from 21 on a fresh sum is made.
    if (m_nnew > m_nused / 5) {
        skewness(s);
        return;
    }
    const SkewPixel* px = data();
    for (int i = 0; i < m_nnew; ++i) {
        const SkewPixel& q = px[m_newgrowth[i]];
        s->remove(q.m_ISmoothed, q.m_var);
    }
}

// The sort runs on copies of what it compares, each beside its index: every comparison comes
// out as it would on the pixels themselves, so the same sort leaves the same order, ties
// included, without a look-up into the pixels at each step.
void SkewPixels::indexedSort(bool bClassAware) {
    std::vector<SortKey>& keys = skewRecs.mine().keys;
    keys.resize(static_cast<size_t>(std::max(m_nused, 0)));
    const SkewPixel* px = data();
    for (int i = 0; i < m_nused; ++i)
        keys[static_cast<size_t>(i)] = {px[i].m_ISmoothed, px[i].m_class, i, px[i].isClassIgnore()};
    if (bClassAware)
        std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
            // The pixel that is not ignored goes first, whatever its brightness.
            if (a.ignore != b.ignore) return b.ignore;
            if (a.I != b.I) return a.I > b.I;
            return a.cls > b.cls;
        });
    else
        std::sort(keys.begin(), keys.end(),
                  [](const SortKey& a, const SortKey& b) { return a.I > b.I; });
    int* idx = m_index.data();
    for (int i = 0; i < m_nused; ++i) idx[i] = keys[static_cast<size_t>(i)].idx;
}

int SkewPixels::initSeed(bool bReseed, double* mean, double* var) {
    // Welford's running mean and variance over the non-ignore border pixels
    const SkewPixel* px = data();
    int nb = 0;
    double m = 0, m2 = 0;
    for (int iy = 0; iy < m_ny; ++iy) {
        const bool rowEdge = iy == 0 || iy == m_ny - 1;
        for (int ix = 0; ix < m_nx; ++ix) {
            if (!rowEdge && ix != 0 && ix != m_nx - 1) continue;
            const SkewPixel& q = px[ix + m_nx * iy];
            if (q.isClassIgnore()) continue;
            ++nb;
            const double d = q.m_ISmoothed - m;
            // The deviation before the update times the one after it adds exactly the new share of
            // the squares. Values 2 and 4 give m = 3 and m2 = 2*1 = 2, hence a variance of 2/2 =
            // 1.
            m += d / nb;
            m2 += d * (q.m_ISmoothed - m);
        }
    }
    return seedFromBorder(bReseed, nb, m, nb > 0 ? m2 / nb : 0.0, mean, var);
}

// Resets the growth list and fills it with the new seeds, which reskew then takes out of the
// moments. Too small a border skips the threshold and leaves the classes as they are, so the
// fallback needs background pixels from before.
int SkewPixels::seedFromBorder(bool bReseed, int nb, double mean, double var, double* pmean,
                               double* pvar) {
    m_nnew = 0;
    clearNewGrowths();
    SkewPixel* px = data();
    if (nb < 2) {
        if (pmean) *pmean = 0;
        if (pvar) *pvar = 0;
    } else {
        if (pmean) *pmean = mean;
        if (pvar) *pvar = var;
        // A border mean of 10 with variance 4 puts the threshold at 16; a pixel of exactly 16
        // stays background.
        const double t = mean + 3.0 * std::sqrt(var);
        for (int i = 0; i < m_nused; ++i) {
            SkewPixel& q = px[i];
            // When reseeding, existing seeds keep their class; otherwise they are judged afresh
            // and may return to the background.
            if (q.isClassIgnore() || (bReseed && q.isClassSeed())) continue;
            if (q.m_ISmoothed > t) {
                q.classNewSeed();
                m_newgrowth[m_nnew++] = i;
            } else {
                q.classBG();
            }
        }
        if (m_nnew > 0) return m_nnew;
    }
    // the brightest background pixel, the first of equals
    int best = -1;
    for (int i = 0; i < m_nused; ++i)
        if (px[i].isClassBG() && (best < 0 || px[i].m_ISmoothed > px[best].m_ISmoothed)) best = i;
    // No background pixel is left to turn into a seed, which callers take as the end.
    if (best < 0) return 0;
    px[best].classNewSeed();
    m_newgrowth[0] = best;
    m_nnew = 1;
    return 1;
}

int SkewPixels::getNextCandidate(bool bContinue) {
    int& last = skewRecs.mine().lastCand;
    const SkewPixel* px = data();
    const int* idx = m_index.data();
    // Continuing resumes after the last hit; earlier positions are not looked at again, even if a
    // seed has since appeared beside them.
    for (int i = bContinue ? last + 1 : 0; i < m_nused; ++i) {
        const int p = idx[i];
        const SkewPixel& q = px[p];
        // In the class-aware order the ignored pixels form the tail, so the first one ends the
        // scan.
        if (q.isClassIgnore()) break;
        if (!q.isClassBG() || q.isCandidate()) continue;
        if (isAdjSeed(p)) {
            data()[p].markCandidate();
            last = i;
            return p;
        }
    }
    last = -1;
    return -1;
}

// Adds the brightest background pixel that touches a seed, or several when they tie, and returns
// how many joined. It relies on m_index being sorted, since the first candidate found is then also
// the brightest.
int SkewPixels::growSeed(int pass) {
    m_nnew = 0;
    if (pass == 0)
        clearAllFlags();
    else
        clearNewFlags();  // old growth marks the whole cycle
    const int c0 = getNextCandidate(false);
    if (c0 < 0) return 0;
    SkewPixel* px = data();
    const int c1 = getNextCandidate(true);
    // The order is descending, so a strictly brighter first candidate needs no comparison with the
    // rest.
    if (c1 < 0 || px[c0].m_ISmoothed > px[c1].m_ISmoothed) {
        px[c0].classNewSeed();
        m_newgrowth[m_nnew++] = c0;
    } else {
        // brightest candidates tie: the neighbour sums decide
        std::vector<std::pair<double, int>>& L = skewRecs.mine().ties;
        L.clear();
        double best = sumNeighbors(c0), runner = -1e30;
        int winner = c0;
        L.emplace_back(best, c0);
        const double v0 = px[c0].m_ISmoothed;
        for (int a = c1; a >= 0 && double(px[a].m_ISmoothed) - v0 >= -kTieEps;
             a = getNextCandidate(true)) {
            const double s = sumNeighbors(a);
            L.emplace_back(s, a);
            // runner holds the sum that came closest to the best one. Sums 10 and 12 leave runner
            // at 10, so 12 wins alone; a further 12 lifts runner to 12, and both pixels with 12
            // join.
            if (s >= best - kTieEps) {
                runner = best;
                if (s >= best) {
                    best = s;
                    winner = a;
                }
            }
        }
        if (runner - best < -kTieEps) {
            px[winner].classNewSeed();
            m_newgrowth[m_nnew++] = winner;
        } else {
            for (const auto& [s, a] : L)
                if (s >= best - kTieEps) {
                    px[a].classNewSeed();
                    m_newgrowth[m_nnew++] = a;
                }
        }
    }
    // background pixels walled in by seeds join the peak
    const int nseeds = m_nnew;
    // The count is fixed beforehand because a filled hole needs no turn of its own: its neighbours
    // are all seeds already.
    for (int i = 0; i < nseeds; ++i) {
        // A copy, because isHole calls getNeighbors and would overwrite the shared list in the
        // middle of the loop.
        const SkewLib::NeighborInfo nb = getNeighbors(m_newgrowth[i]);
        for (int j = 0; j < nb.m_n; ++j) {
            const int q = nb.m_iaddr[j];
            if (px[q].isClassBG() && isHole(q)) {
                px[q].classNewSeed();
                m_newgrowth[m_nnew++] = q;
            }
        }
    }
    return m_nnew;
}

SkewCompletion SkewPixels::partition(bool bClassAware, double sigma) {
    // Compared with squared quantities, so sigma is squared too; the default 1.5 becomes 2.25.
    const double k2 = sigma <= -9000 ? 2.25 : sigma * sigma;
    SkewPixel* px = data();
    clearCandidates();
    // One sort serves the whole run, since the smoothed values do not change and no pixel becomes
    // ignored on the way.
    indexedSort(bClassAware);
    Skewness S, T;
    skewness(&S);
    if (k2 * S.m_skewvar > ssq(S)) return skewUnobserved;
    if (initSeed(false) == 0) return skewNoSeed;
    reskew(&S);

    // cycles of up to five steps, kept while the skewness keeps falling significantly
    for (;;) {
        int added = 0;
        for (int pass = 0; pass < 5; ++pass) {
            const int n = growSeed(pass);
            if (n == 0) break;
            added += n;
        }
        if (added == 0) break;
        T = S;
        reskew(&T);
        if (T.m_skewness >= S.m_skewness || ssq(T) < 9 * T.m_skewvar) {
            // The first pass of a cycle clears all flags, so old growth marks just the seeds of
            // this cycle and earlier ones stay.
            for (int i = 0; i < m_nused; ++i)
                if (px[i].isOldGrowth()) px[i].classBG();
            break;
        }
        S = T;
    }

    // single steps
    for (;;) {
        if (growSeed(0) == 0 && initSeed(true) == 0) return skewNoConvergence;
        T = S;
        reskew(&T);
        if (T.m_skewness < S.m_skewness) {
            // The skewness fell and is now within two standard deviations: the step is kept and
            // the work is done.
            if (ssq(T) <= 4 * T.m_skewvar) return skewNormal;
            S = T;
            continue;
        }
        if (ssq(T) < -9 * T.m_skewvar) return skewNegative;
        if (ssq(T) <= 9 * T.m_skewvar) {
            // The step did not lower the skewness, but it lies within three standard deviations
            // either way, so just this last step is taken back.
            for (int i = 0; i < m_nused; ++i)
                if (px[i].isNewGrowth()) px[i].classBG();
            return skewNormal;
        }
        if (initSeed(true) == 0) return skewNoConvergence;
        // Reseeding may have moved many pixels, so the reference moments are summed anew.
        skewness(&S);
    }
}

int SkewPixels::deskew(double* startSkew, double* startVar, double* endSkew, double* endVar,
                       bool bPosOnly) {
    if (m_nused < 4) return 0;
    clearCandidates();
    Skewness S, T;
    skewness(&S);
    *startSkew = *endSkew = S.m_skewness;
    *startVar = *endVar = S.m_skewvar;
    // Below two standard deviations there is no tail worth removing, and no class has been
    // changed.
    if (4 * S.m_skewvar > ssq(S)) return -1;
    indexedSort(true);
    SkewPixel* px = data();
    const int* idx = m_index.data();
    T = S;
    int removed = 0, done = 0;
    // A positive skewness means a bright tail, removed from the front of the order; a negative one
    // is worked from the dim end unless bPosOnly forbids it.
    const bool pos = S.m_skewness > 0;
    if (pos || !bPosOnly) {
        // the reversed order runs over the pixels that are not ignored already
        int nOrder = m_nused;
        // Ignored pixels sit at the end of the order and would otherwise be the first ones taken
        // from the dim side.
        if (!pos)
            while (nOrder > 0 && px[idx[nOrder - 1]].isClassIgnore()) --nOrder;
        std::vector<int>& saved = skewRecs.mine().saved;
        if (static_cast<int>(saved.size()) < m_nused) saved.resize(static_cast<size_t>(m_nused));
        const auto at = [&](int k) { return pos ? idx[k] : idx[nOrder - 1 - k]; };
        // Coarse blocks first, then halves: 100 used pixels give blocks of 10, 5, 2 and 1.
        for (int b = m_nused / 10; b > 0; b /= 2) {
            int last = 0;
            for (;;) {
                S = T;
                last = std::min(std::max(b, 1), nOrder - done);
                for (int k = 0; k < last; ++k) {
                    SkewPixel& q = px[at(done + k)];
                    // The whole class word is saved, so undoing a block brings back the flags as
                    // well.
                    saved[k] = q.m_class;
                    q.classIgnore();
                }
                done += last;
                removed += last;
                skewness(&T);
                // Goes on while the skewness keeps its sign and does not move away from zero.
                const bool more = pos ? (T.m_skewness > 0 && T.m_skewness <= S.m_skewness)
                                      : (T.m_skewness < 0 && T.m_skewness >= S.m_skewness);
                if (!more || done >= nOrder) break;
            }
            // The last block of a coarse size is put back so that smaller blocks can approach the
            // turning point more closely. At size one, the last pixel returns only if removing it
            // left the skewness further from zero.
            if (b > 1 || std::fabs(T.m_skewness) > std::fabs(S.m_skewness)) {
                done -= last;
                removed -= last;
                for (int k = 0; k < last; ++k) px[at(done + k)].m_class = saved[k];
                T = S;
            }
        }
    }
    *endSkew = T.m_skewness;
    *endVar = T.m_skewvar;
    return removed;
}

// Works in two sweeps, so that a changed pixel cannot pull its own neighbours along: in a single
// row of background, background, seed, dilate turns only the middle pixel. The flags are cleared
// first because the second sweep converts whatever carries one.
void SkewPixels::morph(int from, int to) {
    clearCandidates();
    SkewPixel* px = data();
    for (int i = 0; i < m_nused; ++i) {
        if (px[i].cls() != from) continue;
        const SkewLib::NeighborInfo& nb = getNeighbors(i);
        for (int j = 0; j < nb.m_n; ++j)
            if (px[nb.m_iaddr[j]].cls() == to) {
                px[i].markCandidate();
                break;
            }
    }
    for (int i = 0; i < m_nused; ++i)
        if (px[i].isCandidate()) px[i].m_class = to;
}

void SkewPixels::dilate() {
    morph(SkewPixel::CLASS_BG, SkewPixel::CLASS_SEED);
}

void SkewPixels::erode() {
    // Only contact with background wears a seed away; the grid border or an ignored neighbour does
    // not.
    morph(SkewPixel::CLASS_SEED, SkewPixel::CLASS_BG);
}

bool SkewPixels::isAdjSeed(int p) const {
    // The call is virtual, so the same test covers 8 or 26 neighbours.
    const SkewLib::NeighborInfo& nb = getNeighbors(p);
    const SkewPixel* px = data();
    for (int j = 0; j < nb.m_n; ++j)
        if (px[nb.m_iaddr[j]].isClassSeed()) return true;
    return false;
}

bool SkewPixels::isHole(int p) const {
    const SkewLib::NeighborInfo& nb = getNeighbors(p);
    const SkewPixel* px = data();
    for (int j = 0; j < nb.m_n; ++j)
        if (!px[nb.m_iaddr[j]].isClassSeed()) return false;
    return true;
}

double SkewPixels::sumNeighbors(int p) const {
    const SkewLib::NeighborInfo& nb = getNeighbors(p);
    const SkewPixel* px = data();
    double s = 0;
    // A plain sum over neighbours of every class, not a mean: with a flat value of 10, an inner
    // pixel of a plane gets 80 and a corner pixel 30, so ties favour pixels with more neighbours.
    for (int j = 0; j < nb.m_n; ++j) s += px[nb.m_iaddr[j]].m_ISmoothed;
    return s;
}
