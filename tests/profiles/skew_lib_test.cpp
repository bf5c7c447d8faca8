#include "profiles/skew_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "profiles/skew3lib.h"

namespace {

// A 2-D set of nx x ny background pixels with the given values (unsmoothed) and variance 1.
void fill2(SkewPixels* s, int nx, int ny, const std::vector<float>& v) {
    s->newSpot(nx, ny, SkewPixel::CLASS_BG);
    for (int i = 0; i < nx * ny; ++i) {
        SkewPixel& q = (*s)[i];
        q.m_I = q.m_ISmoothed = v[i];
        q.m_var = 1.0f;
        q.m_class = SkewPixel::CLASS_BG;
    }
}

// Gaussian noise of unit variance from a fixed generator (Box-Muller, so every library
// draws the same numbers).
std::vector<float> noise(int n, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) {
        const double u1 = (g() + 1.0) / 4294967297.0, u2 = g() / 4294967296.0;
        v[i] = static_cast<float>(std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2));
    }
    return v;
}

int countSeeds(const SkewPixels& s) {
    int n = 0;
    for (int i = 0; i < s.nused(); ++i) n += s[i].isClassSeed();
    return n;
}

// Moments of values v with weights w straight from their definitions, two passes in long
// double.
struct Ref {
    long double mean = 0, M2 = 0, M3 = 0, M4 = 0, wSum = 0, wMean = 0, wM2 = 0, wM3 = 0, wM4 = 0;
};
Ref reference(const std::vector<double>& v, const std::vector<double>& w) {
    Ref r;
    const size_t n = v.size();
    long double wv = 0;
    for (size_t i = 0; i < n; ++i) {
        r.mean += v[i];
        r.wSum += w[i];
        wv += w[i] * v[i];
    }
    r.mean /= n;
    r.wMean = r.wSum != 0 ? wv / r.wSum : 0;
    for (size_t i = 0; i < n; ++i) {
        const long double d = v[i] - r.mean;
        r.M2 += d * d;
        r.M3 += d * d * d;
        r.M4 += d * d * d * d;
        r.wM2 += w[i] * d * d;
        r.wM3 += w[i] * d * d * d;
        r.wM4 += w[i] * d * d * d * d;
    }
    return r;
}

void expectRel(double got, long double want, const char* what, int step) {
    EXPECT_NEAR(got, static_cast<double>(want), 1e-9 * std::fabs(static_cast<double>(want)) + 1e-12)
        << what << " after removal " << step;
}

}  // namespace

TEST(Skewness, RemovalMatchesMomentsRecomputedFromScratch) {
    std::vector<double> v = {3.5, -1.25, 7.0, 2.0, 0.5, 11.0, -4.0, 6.25, 1.0, 9.5};
    const std::vector<double> wWeighted = {2.0, 0.5, 1.5, 3.0, 1.0, 4.0, 0.25, 2.5, 1.0, 0.75};
    const std::vector<double> wNone(v.size(), 0.0);
    for (const auto* wp : {&wWeighted, &wNone}) {
        std::vector<double> vv = v, ww = *wp;
        SkewPixels set(16);
        set.newSpot(static_cast<int>(vv.size()), 1, SkewPixel::CLASS_BG);
        for (size_t i = 0; i < vv.size(); ++i) {
            set[i].m_ISmoothed = static_cast<float>(vv[i]);
            set[i].m_var = static_cast<float>(ww[i]);
        }
        Skewness s;
        set.skewness(&s);
        // remove from the middle, the ends, the largest: every pixel but one
        const int order[] = {5, 0, 9, 2, 6, 1, 8, 3};
        int step = 0;
        for (int k : order) {
            const size_t at = std::find(vv.begin(), vv.end(), v[k]) - vv.begin();
            s.remove(vv[at], ww[at]);
            vv.erase(vv.begin() + at);
            ww.erase(ww.begin() + at);
            const Ref r = reference(vv, ww);
            const long double n = vv.size();
            ++step;
            ASSERT_EQ(s.m_npts, static_cast<int>(vv.size()));
            expectRel(s.m_mean, r.mean, "mean", step);
            expectRel(s.m_M2, r.M2, "M2", step);
            expectRel(s.m_M3, r.M3, "M3", step);
            expectRel(s.m_M4, r.M4, "M4", step);
            expectRel(s.m_wSum, r.wSum, "wSum", step);
            expectRel(s.m_wMean, r.wMean, "wMean", step);
            expectRel(s.m_wM2, r.wM2, "wM2", step);
            expectRel(s.m_wM3, r.wM3, "wM3", step);
            expectRel(s.m_wM4, r.wM4, "wM4", step);
            expectRel(s.m_skewness, r.M3 / n, "skewness", step);
            expectRel(s.m_skewvar, 9 / (n * n) * (r.wM4 + r.M4 * r.wSum / (n * n)), "skewvar",
                      step);
        }
        // two left: one more leaves one, and then n <= 1 zeroes every field
        s.remove(vv[0], ww[0]);
        EXPECT_EQ(s.m_npts, 1);
        s.remove(vv[1], ww[1]);
        const double* f = &s.m_mean;
        for (int i = 0; i < 11; ++i) EXPECT_EQ(f[i], 0.0) << "field " << i;
        EXPECT_EQ(s.m_npts, 0);
    }
}

TEST(SkewPixels, ReskewRemovesAFifthOneByOneAndRecomputesBeyond) {
    // 25 pixels: a step of 5 (25/5) is taken out pixel by pixel, a step of 6 recomputed in
    // full. The listed pixels stay background here, so a full recount still holds them.
    SkewPixels set(25);
    std::vector<float> v(25);
    for (int i = 0; i < 25; ++i) v[i] = static_cast<float>((i * 7) % 11);
    fill2(&set, 5, 5, v);
    for (int nnew : {5, 6}) {
        Skewness s;
        set.skewness(&s);
        for (int i = 0; i < nnew; ++i) set.m_newgrowth[i] = 3 * i;
        set.m_nnew = nnew;
        set.reskew(&s);
        EXPECT_EQ(s.m_npts, nnew == 5 ? 20 : 25);
    }
    Skewness s;
    set.skewness(&s);
    const Skewness before = s;
    set.m_nnew = 0;
    set.reskew(&s);
    EXPECT_EQ(s.m_npts, before.m_npts);
    EXPECT_EQ(s.m_M3, before.m_M3);
}

TEST(SkewPixels, NeighboursAndSmoothingKernels) {
    SkewPixels s2(4);  // grows on its first spot
    s2.newSpot(4, 3, SkewPixel::CLASS_BG);
    ASSERT_GE(s2.size(), 12u);
    const struct {
        int p, n, first, last;
    } k2[] = {{0, 3, 1, 5}, {5, 8, 0, 10}, {11, 3, 6, 10}, {4, 5, 0, 9}};
    for (const auto& c : k2) {
        const SkewLib::NeighborInfo& nb = s2.getNeighbors(c.p);
        ASSERT_EQ(nb.m_n, c.n) << c.p;
        EXPECT_EQ(nb.m_iaddr[0], c.first) << c.p;
        EXPECT_EQ(nb.m_iaddr[nb.m_n - 1], c.last) << c.p;
    }
    SkewLib::NeighborInfo out;
    s2.gatherNeighbors(4, 0, &out);
    EXPECT_EQ(out.m_n, 0);

    // 2-D: 3 / 2 / 1 over the weights present; a pixel next to an ignore one keeps its value
    for (int i = 0; i < 12; ++i) {
        s2[i].m_I = 0.0f;
        s2[i].m_ISmoothed = -1.0f;
    }
    s2[5].m_I = 15.0f;
    s2[3].m_class = SkewPixel::CLASS_IGNORE | SkewPixel::FLAG_CANDIDATE;  // flags keep class
    s2.smooth();
    const struct {
        int p;
        float want;
    } sm[] = {{5, 45.0f / 15}, {4, 30.0f / 11}, {0, 15.0f / 8}, {6, -1.0f}, {10, 15.0f / 11},
              {2, -1.0f},      {7, -1.0f},      {3, -1.0f},     {11, 0.0f}};
    for (const auto& c : sm) EXPECT_FLOAT_EQ(s2[c.p].m_ISmoothed, c.want) << c.p;

    // 3-D: 6 / 4 / 2 / 1 over 62 with no class test, also on the border
    Skew3Pixels s3(27);
    s3.newSpot(3, 3, 3, SkewPixel::CLASS_IGNORE);
    for (int i = 0; i < 27; ++i) s3[i].m_I = 1.0f;
    s3.smooth();
    EXPECT_FLOAT_EQ(s3[13].m_ISmoothed, 1.0f);                            // the full kernel
    EXPECT_FLOAT_EQ(s3[0].m_ISmoothed, (6 + 3 * 4 + 3 * 2 + 1) / 62.0f);  // a corner
    EXPECT_EQ(s3.getNeighbors(13).m_n, 26);
    EXPECT_EQ(s3.getNeighbors(0).m_n, 7);
    EXPECT_EQ(s3.getNeighbors(26).m_iaddr[0], 0 + 3 * (1 + 3 * 1) + 1);
    // another shape on the same thread rebuilds the lists
    s3.newSpot(2, 2, 2, SkewPixel::CLASS_BG);
    EXPECT_EQ(s3.getNeighbors(0).m_n, 7);
    EXPECT_EQ(s3.getNeighbors(7).m_iaddr[6], 6);
}

TEST(SkewPixels, PartitionOfAFlatSetKeepsTheFallbackSeed) {
    Skew3Pixels s(3375);
    s.newSpot(5, 5, 5, SkewPixel::CLASS_BG);
    for (int i = 0; i < 125; ++i) {
        s[i].m_I = s[i].m_ISmoothed = 4.0f;
        s[i].m_var = 4.0f;
    }
    Skewness m;
    s.skewness(&m);
    EXPECT_EQ(m.m_skewness, 0.0);
    EXPECT_EQ(m.m_skewvar, 0.0);
    for (bool aware : {false, true}) {
        for (int i = 0; i < 125; ++i) s[i].m_class = SkewPixel::CLASS_BG;
        EXPECT_EQ(s.partition(aware, -9999), skewNormal);
        EXPECT_EQ(countSeeds(s), 1);
        EXPECT_TRUE(s[0].isClassSeed());
    }
}

TEST(SkewPixels, PartitionFindsOneBrightPixelInNoise) {
    Skew3Pixels s(3375);
    s.newSpot(9, 9, 9, SkewPixel::CLASS_BG);
    const std::vector<float> v = noise(729, 7);
    for (int i = 0; i < 729; ++i) {
        s[i].m_I = s[i].m_ISmoothed = 100.0f + v[i];
        s[i].m_var = 1.0f;
    }
    const int centre = 4 + 9 * (4 + 9 * 4);
    s[centre].m_I = s[centre].m_ISmoothed = 150.0f;
    EXPECT_EQ(s.partition(false, -9999), skewNormal);
    EXPECT_TRUE(s[centre].isClassSeed());
    EXPECT_LE(countSeeds(s), 3);
    // what is left is not skewed any more at 2 sigma
    Skewness m;
    s.skewness(&m);
    EXPECT_LE(m.m_skewness * std::fabs(m.m_skewness), 4 * m.m_skewvar);
}

TEST(SkewPixels, PartitionDefaultSignificanceIsOneAndAHalfSigma) {
    // one pixel of 6 among 24 zeros, variance 1: (skewness^2 / its variance) = 3.53, between
    // 1.5^2 and 2^2
    std::vector<float> v(25, 0.0f);
    v[12] = 6.0f;
    const struct {
        double sigma;
        bool unobserved;
    } kCases[] = {{-9999, false}, {1.5, false}, {1.8, false}, {2.0, true}, {3.0, true}};
    for (const auto& c : kCases) {
        SkewPixels s(25);
        fill2(&s, 5, 5, v);
        Skewness m;
        s.skewness(&m);
        ASSERT_NEAR(m.m_skewness * m.m_skewness / m.m_skewvar, 3.532, 1e-3);
        const SkewCompletion rc = s.partition(false, c.sigma);
        EXPECT_EQ(rc == skewUnobserved, c.unobserved) << c.sigma;
        if (!c.unobserved) {
            EXPECT_TRUE(s[12].isClassSeed()) << c.sigma;
        }
    }
}

TEST(SkewPixels, TiedCandidatesAreSplitByTheirNeighbourSums) {
    // 7 x 3, one seed at (3,1); candidates (2,1) and (4,1) at 10, the rest at 1
    const struct {
        float bump;  // added to (5,0), a neighbour of (4,1) only
        bool both;
    } kCases[] = {{0.0f, true}, {1.1920929e-7f, true}, {1.0f, false}};
    for (const auto& c : kCases) {
        std::vector<float> v(21, 1.0f);
        v[2 + 7] = v[4 + 7] = 10.0f;
        v[3 + 7] = 20.0f;
        v[5] += c.bump;
        SkewPixels s(21);
        fill2(&s, 7, 3, v);
        s[3 + 7].classSeed();
        s.indexedSort(false);
        EXPECT_EQ(s.growSeed(0), c.both ? 2 : 1) << c.bump;
        EXPECT_EQ(s[2 + 7].isClassSeed(), c.both) << c.bump;
        EXPECT_TRUE(s[4 + 7].isClassSeed()) << c.bump;
        EXPECT_EQ(s[4 + 7].m_class, SkewPixel::NEW_SEED);
    }
}

// Growth and deskewing walk the sorted index, so equal brightnesses must keep the order a sort
// of the indices by the pixels' own values gives: the order the stored results were made with.
TEST(SkewPixels, SortedIndexKeepsTheOrderOfEqualPixels) {
    for (const int n : {5, 16, 17, 300}) {  // below and above the insertion-sort threshold
        std::mt19937 g(static_cast<unsigned>(n));
        std::vector<float> v(static_cast<size_t>(n));
        for (float& x : v) x = static_cast<float>(g() % 6);  // many ties
        SkewPixels s(n);
        fill2(&s, n, 1, v);
        for (int i = 0; i < n; ++i) {
            const unsigned r = g() % 8;
            s[i].m_class = r == 0   ? SkewPixel::CLASS_IGNORE
                           : r == 1 ? SkewPixel::CLASS_SEED | SkewPixel::FLAG_CANDIDATE
                           : r == 2 ? SkewPixel::CLASS_SEED
                                    : SkewPixel::CLASS_BG;
        }
        for (const bool aware : {false, true}) {
            std::vector<int> want(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) want[static_cast<size_t>(i)] = i;
            const SkewPixel* px = s.data();
            if (aware)
                std::sort(want.begin(), want.end(), [px](int a, int b) {
                    const bool ia = px[a].isClassIgnore(), ib = px[b].isClassIgnore();
                    if (ia != ib) return ib;
                    if (px[a].m_ISmoothed != px[b].m_ISmoothed)
                        return px[a].m_ISmoothed > px[b].m_ISmoothed;
                    return px[a].m_class > px[b].m_class;
                });
            else
                std::sort(want.begin(), want.end(), [px](int a, int b) {
                    return px[a].m_ISmoothed > px[b].m_ISmoothed;
                });
            s.indexedSort(aware);
            const std::vector<int> got(s.m_index.begin(), s.m_index.begin() + n);
            EXPECT_EQ(got, want) << "n " << n << (aware ? " class-aware" : " classless");
        }
    }
}

TEST(SkewPixels, GrowthFillsHolesAndCandidatesStopAtTheFirstIgnorePixel) {
    // 3 x 3: all seeds around the centre but (1,0); growing (1,0) walls the centre in
    std::vector<float> v = {1, 5, 1, 1, 0, 1, 1, 1, 1};
    SkewPixels s(9);
    fill2(&s, 3, 3, v);
    for (int p : {0, 2, 3, 5, 6, 7, 8}) s[p].classSeed();
    s.indexedSort(true);
    EXPECT_EQ(s.growSeed(0), 2);
    EXPECT_EQ(s.m_newgrowth[0], 1);
    EXPECT_EQ(s.m_newgrowth[1], 4);
    EXPECT_EQ(countSeeds(s), 9);

    // a bright ignore pixel first in the classless order ends the scan
    std::vector<float> w = {1, 9, 1, 1, 2, 1, 1, 1, 1};
    SkewPixels t(9);
    fill2(&t, 3, 3, w);
    t[0].classSeed();
    t[1].m_class = SkewPixel::CLASS_IGNORE;
    t.indexedSort(false);
    EXPECT_EQ(t.getNextCandidate(false), -1);
    t.indexedSort(true);  // the class-aware order puts it last
    EXPECT_EQ(t.getNextCandidate(false), 4);
    EXPECT_TRUE(t[4].isCandidate());
    EXPECT_EQ(t.getNextCandidate(true), 3);  // the only other background pixel by the seed
}

TEST(SkewPixels, DeskewRemovesBrightBlocks) {
    double s0 = 7, v0 = 7, s1 = 7, v1 = 7;
    {
        SkewPixels s(3);
        fill2(&s, 3, 1, {0, 0, 50});
        EXPECT_EQ(s.deskew(&s0, &v0, &s1, &v1, true), 0);
        EXPECT_EQ(s0, 7.0);
        EXPECT_EQ(v0, 7.0);
        EXPECT_EQ(s1, 7.0);
        EXPECT_EQ(v1, 7.0);
    }
    {
        // 9 pixels: the first block, 9/10, is empty
        SkewPixels s(9);
        fill2(&s, 3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 60});
        EXPECT_EQ(s.deskew(&s0, &v0, &s1, &v1, true), 0);
        EXPECT_GT(s0 * s0, 4 * v0);
        EXPECT_EQ(s1, s0);
        EXPECT_EQ(v1, v0);
        EXPECT_EQ(countSeeds(s), 0);
        for (int i = 0; i < 9; ++i) EXPECT_TRUE(s[i].isClassBG());
    }
    {
        // 20 pixels: blocks of 2 first, and the second block of 2 overshoots into removing
        // a fourth pixel; blocks of 1 from the start would stop at 3 (worked out separately)
        const std::vector<float> v = {0.7f,  -0.3f, 0.8f,  1.1f, -0.1f, -0.4f, 1.0f,
                                      -0.8f, -0.5f, -0.9f, 1.2f, -0.6f, -1.4f, 0.0f,
                                      -1.0f, 0.1f,  1.3f,  2.8f, 6.9f,  8.1f};
        SkewPixels s(20);
        fill2(&s, 5, 4, v);
        EXPECT_EQ(s.deskew(&s0, &v0, &s1, &v1, true), 4);
        for (int p : {19, 18, 17, 16}) EXPECT_TRUE(s[p].isClassIgnore()) << p;
        for (int p = 0; p < 16; ++p) EXPECT_TRUE(s[p].isClassBG()) << p;
        EXPECT_LT(s1, s0);
        Skewness m;
        s.skewness(&m);
        EXPECT_EQ(m.m_npts, 16);
        EXPECT_DOUBLE_EQ(s1, m.m_skewness);
    }
    {
        // symmetric values: nothing significant
        SkewPixels s(10);
        fill2(&s, 5, 2, {-2, -1, 0, 1, 2, -2, -1, 0, 1, 2});
        EXPECT_EQ(s.deskew(&s0, &v0, &s1, &v1, true), -1);
    }
}

TEST(SkewPixels, DilateAndErodeChangeOnlyPixelsThatQualifiedBefore) {
    SkewPixels s(25);
    fill2(&s, 5, 5, std::vector<float>(25, 1.0f));
    s[12].classSeed();
    s.dilate();
    EXPECT_EQ(countSeeds(s), 9);  // one ring, not a flood
    EXPECT_TRUE(s.isHole(12));
    EXPECT_FALSE(s.isHole(11));
    EXPECT_TRUE(s.isAdjSeed(0));
    EXPECT_DOUBLE_EQ(s.sumNeighbors(0), 3.0);
    s.erode();
    EXPECT_EQ(countSeeds(s), 1);
    EXPECT_TRUE(s[12].isClassSeed());
}
