// Peak masks by skewness segmentation of 9 x 15 x 15 boxes (a Gaussian peak on noise), beside
// a plain reference kept here that rescans the sorted index from its start for every growth
// candidate and rebuilds neighbour lists on every look-up; the two must give the same masks
// and completion codes. Also the local plane background per spot and frame. Heap allocations
// during the timed loops are counted through a replaced operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "framebg/bgf_lib.h"
#include "profiles/prof_lib.h"
#include "xrayc/frm_lib.h"

namespace {
// Counts calls of the replaced operator new from whichever thread makes them, so a benchmark takes
// its value before and after the timed loop and reports the difference. Relaxed order is enough
// because the number guards no other data.
std::atomic<long> gAllocs{0};
}

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// malloc may return null for zero bytes, which would be taken here for exhausted memory, so an
// empty request asks for one byte. The default array form of new calls this one and is counted
// too.
void* operator new(std::size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n > 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it back
// with free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr int kBoxes = 64;

// Box i: noise about 20 with a Gaussian of varying height, place and width.
void makeBox(int i, Profile* p, Profile* v) {
    unsigned s = 12345u + 977u * i;
    // The periods 3, 5 and 7 share no factor, so no two of the 64 boxes have the same peak centre.
    // Box 10, for example, has zc 0, yc -2 and xc 0.
    const float zc = (i % 3) - 1, yc = (i % 5) - 2, xc = (i % 7) - 3;
    const float h = 30.0f + 11.0f * (i % 13), w2 = 1.0f + 0.1f * (i % 4);
    // The noise sequence runs through these loops, so changing their order gives different boxes
    // from the same seed.
    for (int x = -7; x <= 7; ++x)
        for (int y = -7; y <= 7; ++y)
            for (int z = -4; z <= 4; ++z) {
                s = s * 1664525u + 1013904223u;
                // The upper 24 bits fit a float exactly and give a fraction from 0 to below 1, so
                // the noise lies from -2 to below 2.
                const float n = ((s >> 8) / 16777216.0f - 0.5f) * 4.0f;
                const float r2 = (z - zc) * (z - zc) / 0.5f +
                                 ((y - yc) * (y - yc) + (x - xc) * (x - xc)) / (2 * w2);
                const float val = 20.0f + n + h * std::exp(-r2);
                (*p)(z, y, x) = val;
                (*v)(z, y, x) = val;
            }
}

struct Boxes {
    std::vector<Profile> p, v;
    Boxes() : p(kBoxes), v(kBoxes) {
        for (int i = 0; i < kBoxes; ++i) makeBox(i, &p[i], &v[i]);
    }
};
const Boxes& boxes() {
    static const Boxes b;
    return b;
}

// ---- the plain reference: the same segmentation with a candidate scan from the start of
// the sorted order at every call and neighbour lists gathered afresh at every look-up

long gSteps = 0;  // growth steps of the plain reference

// Works on a pixel set that it does not own. The methods are const but change classes, flags and
// the growth list through the pointer.
struct Plain {
    Skew3Pixels* s;
    // Splits a linear address, x running fastest, into its coordinates. With nx and ny of 15,
    // address 500 gives x 5, y 3 and z 2.
    SkewLib::NeighborInfo nb(int p) const {
        SkewLib::NeighborInfo n;
        const int nx = s->nx(), ny = s->ny();
        s->gatherNeighbors(p % nx, (p / nx) % ny, p / (nx * ny), &n);
        return n;
    }
    bool adjSeed(int p) const {
        const SkewLib::NeighborInfo n = nb(p);
        for (int j = 0; j < n.m_n; ++j)
            if ((*s)[n.m_iaddr[j]].isClassSeed()) return true;
        return false;
    }
    // True when no neighbour is anything but a seed; a pixel without neighbours would also pass.
    bool hole(int p) const {
        const SkewLib::NeighborInfo n = nb(p);
        for (int j = 0; j < n.m_n; ++j)
            if (!(*s)[n.m_iaddr[j]].isClassSeed()) return false;
        return true;
    }
    double sum(int p) const {
        const SkewLib::NeighborInfo n = nb(p);
        double t = 0;
        for (int j = 0; j < n.m_n; ++j) t += (*s)[n.m_iaddr[j]].m_ISmoothed;
        return t;
    }
    // Returns the first background pixel in sorted order that touches a seed and is not yet
    // marked, or -1. Marking it makes the next call go on to the following one. The scan ends at
    // the first ignored pixel, so the sort must put those last.
    int next() const {
        for (int i = 0; i < s->nused(); ++i) {
            const int p = s->m_index[i];
            SkewPixel& q = (*s)[p];
            if (q.isClassIgnore()) return -1;
            if (!q.isClassBG() || q.isCandidate()) continue;
            if (adjSeed(p)) {
                q.markCandidate();
                return p;
            }
        }
        return -1;
    }
    void seed(int p) const {
        (*s)[p].classNewSeed();
        s->m_newgrowth[s->m_nnew++] = p;
    }
    // One growth step: seeds the leading candidate, or several that tie, then fills holes beside
    // them. Returns the number of new seeds, with 0 meaning that no background pixel touches a
    // seed. Pass 0 clears all flags and later passes just the new ones, so that a batch of passes
    // can be told from earlier growth.
    int grow(int pass) const {
        ++gSteps;
        s->m_nnew = 0;
        if (pass == 0)
            s->clearAllFlags();
        else
            s->clearNewFlags();
        const int c0 = next();
        if (c0 < 0) return 0;
        const int c1 = next();
        const double eps = 5.9604645e-7;
        if (c1 < 0 || (*s)[c0].m_ISmoothed > (*s)[c1].m_ISmoothed) {
            seed(c0);
        } else {
            // Candidates level in smoothed intensity are separated by the sum over their
            // neighbours. Sums of 100 and 120 seed the second alone; 100, 120 and 120 leave runner
            // equal to best, so the last two are both seeded.
            std::vector<std::pair<double, int>> L{{sum(c0), c0}};
            double best = L[0].first, runner = -1e30;
            int winner = c0;
            for (int a = c1; a >= 0 && double((*s)[a].m_ISmoothed) - (*s)[c0].m_ISmoothed >= -eps;
                 a = next()) {
                const double t = sum(a);
                L.emplace_back(t, a);
                if (t >= best - eps) {
                    runner = best;
                    if (t >= best) {
                        best = t;
                        winner = a;
                    }
                }
            }
            if (runner - best < -eps) {
                seed(winner);
            } else {
                for (const auto& e : L)
                    if (e.first >= best - eps) seed(e.second);
            }
        }
        // The count is fixed before filling, because seed() appends to the same list. Filled holes
        // count in the result but are not searched for further holes in this step.
        const int n0 = s->m_nnew;
        for (int i = 0; i < n0; ++i) {
            const SkewLib::NeighborInfo n = nb(s->m_newgrowth[i]);
            for (int j = 0; j < n.m_n; ++j)
                if ((*s)[n.m_iaddr[j]].isClassBG() && hole(n.m_iaddr[j])) seed(n.m_iaddr[j]);
        }
        return s->m_nnew;
    }
    // The square keeps the sign of the skewness, so -3 gives -9. Comparing it with 2.25, 4 or 9
    // times m_skewvar tests 1.5, 2 or 3 times the root of m_skewvar without taking a root.
    static double ssq(const Skewness& k) { return k.m_skewness * std::fabs(k.m_skewness); }
    // Runs in two stages. The first grows in batches of up to five steps while the skewness of the
    // rest falls and stays significant; the second goes on in single steps until a completion code
    // is reached.
    SkewCompletion partition(bool aware) const {
        s->clearCandidates();
        s->indexedSort(aware);
        Skewness S, T;
        s->skewness(&S);
        if (2.25 * S.m_skewvar > ssq(S)) return skewUnobserved;
        if (s->initSeed(false) == 0) return skewNoSeed;
        s->reskew(&S);
        for (;;) {
            int added = 0;
            for (int pass = 0; pass < 5; ++pass) {
                const int n = grow(pass);
                if (n == 0) break;
                added += n;
            }
            if (added == 0) break;
            T = S;
            s->reskew(&T);
            // A batch that did not lower the skewness, or took it below three times the root of
            // m_skewvar, is returned to background, and the finer second stage starts from the
            // seeds before it.
            if (T.m_skewness >= S.m_skewness || ssq(T) < 9 * T.m_skewvar) {
                for (int i = 0; i < s->nused(); ++i)
                    if ((*s)[i].isOldGrowth()) (*s)[i].classBG();
                break;
            }
            S = T;
        }
        for (;;) {
            // When growth finds nothing to add, a further seed is tried; without one the partition
            // cannot go on.
            if (grow(0) == 0 && s->initSeed(true) == 0) return skewNoConvergence;
            T = S;
            s->reskew(&T);
            if (T.m_skewness < S.m_skewness) {
                if (ssq(T) <= 4 * T.m_skewvar) return skewNormal;
                S = T;
                continue;
            }
            if (ssq(T) < -9 * T.m_skewvar) return skewNegative;
            // The skewness stopped falling but is within the limit, so the last step gained
            // nothing and is taken back.
            if (ssq(T) <= 9 * T.m_skewvar) {
                for (int i = 0; i < s->nused(); ++i)
                    if ((*s)[i].isNewGrowth()) (*s)[i].classBG();
                return skewNormal;
            }
            if (s->initSeed(true) == 0) return skewNoConvergence;
            // The fresh seeds change the partition, so the value that the next step is compared
            // with is computed anew.
            s->skewness(&S);
        }
    }
};

SkewCompletion plainMask(const Profile& p, const Profile& v, Profile* mask) {
    int nex = 0;
    Skew3Pixels* s = p.profileToSkewPixels(v, &nex);
    const SkewCompletion rc = Plain{s}.partition(nex > 0);
    mask->skewPixelsToProfile(*s, PROF_SEED);
    return rc;
}

// Both forms once over every box: any difference in mask or code is an error.
bool sameAsPlain() {
    const Boxes& b = boxes();
    Profile m1, m2;
    for (int i = 0; i < kBoxes; ++i) {
        const SkewCompletion r1 = b.p[i].makeMask(false, b.v[i], &m1, 1.0e30f);
        const SkewCompletion r2 = plainMask(b.p[i], b.v[i], &m2);
        // The masks are compared bit by bit, with no tolerance.
        if (r1 != r2 || std::memcmp(m1.data(), m2.data(), sizeof(float) * m1.nEl()) != 0)
            return false;
    }
    return true;
}

void BM_MakeMaskSegmented(benchmark::State& state) {
    const Boxes& b = boxes();
    // The comparison runs before the timed loop and before the allocation count starts, so it
    // affects neither figure.
    if (!sameAsPlain()) {
        state.SkipWithError("masks differ from the plain reference");
        return;
    }
    Profile m;
    long seeds = 0;
    int i = 0;
    b.p[0].makeMask(false, b.v[0], &m, 1.0e30f);  // warm-up of the thread's scratch
    const long a0 = gAllocs.load();
    for (auto _ : state) {
        b.p[i].makeMask(false, b.v[i], &m, 1.0e30f);
        for (const float x : m) seeds += x == 1.0f;
        i = (i + 1) % kBoxes;
    }
    state.counters["allocs"] = static_cast<double>(gAllocs.load() - a0);
    state.counters["seeds/call"] = static_cast<double>(seeds) / state.iterations();
    // The rate is millions of calls a second, and its inverse is microseconds a call: 1000000
    // calls in 20 s give 0.05, shown as 20.
    state.counters["us/call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MakeMaskPlainReference(benchmark::State& state) {
    const Boxes& b = boxes();
    Profile m;
    // The library may call this function several times with growing iteration counts, and the mask
    // comparison also adds steps, so the count starts again here.
    gSteps = 0;
    long seeds = 0;
    int i = 0;
    for (auto _ : state) {
        plainMask(b.p[i], b.v[i], &m);
        for (const float x : m) seeds += x == 1.0f;
        i = (i + 1) % kBoxes;
    }
    state.counters["seeds/call"] = static_cast<double>(seeds) / state.iterations();
    state.counters["growth steps/call"] = static_cast<double>(gSteps) / state.iterations();
    state.counters["us/call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One spot on one frame: a 13 x 13 box (spot of 9 x 9) on a sloped background with a peak.
void BM_PlaneBackground(benchmark::State& state) {
    xrayc::frmSetEsdParams(xrayc::FRM_MULTIWIRE, 1.0f, 1.0f, 1.0f, 0, 1000000);
    xrayc::FrmQVarClass::frmQVarInit(1);
    constexpr int N = 256;
    auto bg = std::make_unique<xrayc::XCFrame<unsigned int>>("BG", N, N);
    for (int i = 0; i < N * N; ++i) bg->data()[i] = 100u << 8;
    // The frame is handed over to the shared background object, so bg must not be used after this
    // line.
    bgfFrame()->setFrame(std::move(bg));
    xrayc::XCFrame<unsigned int> f("F", N, N);
    unsigned s = 99;
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            s = s * 1664525u + 1013904223u;
            // Each tile of 32 x 32 pixels has its peak at the centre: x = 70 lies in tile 2, with
            // cx = 80.
            const int cx = (x / 32) * 32 + 16, cy = (y / 32) * 32 + 16;
            const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            // The slope is lowest at x = 0, y = 255, where it still gives 49, so the value
            // converted to unsigned is never negative.
            f.data()[y * N + x] = static_cast<unsigned>(100 + 0.3 * x - 0.2 * y + (s >> 28) +
                                                        400.0 * std::exp(-0.5 * r2 / 1.5));
        }
    BgfPlane c;
    bgfComputePlaneBG(&f, 16, 16, 12, 12, 20, 20, &c);  // warm-up
    const long a0 = gAllocs.load();
    int k = 0;
    for (auto _ : state) {
        // Walks the 64 peaks row by row and starts over: k = 10 gives cx = 80 and cy = 48. The
        // largest centre is 240, which keeps the 13 x 13 box inside the frame.
        const int cx = (k % 8) * 32 + 16, cy = ((k / 8) % 8) * 32 + 16;
        benchmark::DoNotOptimize(bgfComputePlaneBG(&f, cx, cy, cx - 4, cy - 4, cx + 4, cy + 4, &c));
        ++k;
    }
    state.counters["allocs"] = static_cast<double>(gAllocs.load() - a0);
    state.counters["us/spot-frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_MakeMaskSegmented);
BENCHMARK(BM_MakeMaskPlainReference);
BENCHMARK(BM_PlaneBackground);
BENCHMARK_MAIN();
