// The run and all-runs summary fed 10^6 mixed spot records (singlets, twin overlaps, spots kept
// from output, spots entering and leaving the write-behind cache), beside a plain loop that does
// the same sums on a flat array of counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "engine/ovr_lib.h"

namespace {

// Builds one fixed set of random spot records and feeds it to two benchmarks, so that the summary
// code and a hand-written loop see identical input in identical order. BM_OvrAccum passes each
// record to ovrAccum through a reused input struct and also counts heap allocations. BM_PlainSums
// sends it through plainAdd twice, once for the run and once for all runs. plainAdd leaves early
// for records that contribute only to the first sums, so the order of its tests decides what is
// counted.
constexpr int kDistinct = 1 << 16;
// Records repeat modulo kDistinct, so each of the 65536 is used 15 or 16 times per iteration.
constexpr int kRecords = 1000000;

// The three vectors run in parallel: index k describes the same record in each.
struct Mix {
    std::vector<RfReflection> rf;
    std::vector<int> ncomp;
    std::vector<unsigned char> cache;  // 0 written at once, 1 entering, 2 released
};

const Mix& mix() {
    static const Mix m = [] {
        Mix x;
        std::mt19937 gen(5);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        x.rf.resize(kDistinct);
        for (int k = 0; k < kDistinct; ++k) {
            RfReflection& r = x.rf[static_cast<size_t>(k)];
            r.fSigma = 1 + 10 * u(gen);
            // Intensity over sigma runs from -2 up to 298, and the product of two draws favours
            // weak spots: draws of 0.5 and 0.5 give 75 - 2 = 73.
            r.fI = r.fSigma * (300 * u(gen) * u(gen) - 2);
            r.fCorrel = u(gen);
            r.fNonPartial = u(gen);
            r.iOvStrength = gen() % 4 == 0 ? 0 : 1;
            r.nRescanned = gen() % 50 == 0 ? 3 : 0;
            for (int i = 0; i < 3; ++i) {
                r.xyzPred[i] = 100 * u(gen);
                r.xyzObs[i] = r.xyzPred[i] + 2 * u(gen) - 1;
            }
            if (gen() % 5 == 0) r.status.set(static_cast<int>(gen() % 14));
            x.ncomp.push_back(gen() % 8 == 0 ? 2 : 1);
            const unsigned c = gen() % 20;
            x.cache.push_back(c == 0 ? 1 : c == 1 ? 2 : 0);
        }
        return x;
    }();
    return m;
}

void BM_OvrAccum(benchmark::State& st) {
    const Mix& m = mix();
    OvrStatInput p;
    p.m_strong = 10;
    p.m_minfullscale = 60000;
    p.m_maxfullscale = 65535;
    p.m_minframe = p.m_maxframe = "frame_0001";
    long allocs = 0;
    for (auto _ : st) {
        // Runs before the allocation count is read, so its own allocations are left out, although
        // its time is part of the iteration.
        ovrInit();
        const long before = benchAllocs();
        for (int n = 0; n < kRecords; ++n) {
            const size_t k = static_cast<size_t>(n % kDistinct);
            p.m_rf = &m.rf[k];
            p.m_ncomponents = m.ncomp[k];
            p.m_bWasCached = m.cache[k] == 1;
            p.m_bFromCache = m.cache[k] == 2;
            p.m_fracUsed = 0.001 * static_cast<double>(k % 1000);
            ovrAccum(p);
        }
        allocs += benchAllocs() - before;
        benchmark::DoNotOptimize(ovrAllStats().m_p[20]->x(0));
    }
    st.SetItemsProcessed(st.iterations() * kRecords);
    st.counters["allocs_per_record"] =
        static_cast<double>(allocs) / static_cast<double>(st.iterations() * kRecords);
}

// The same sums, written out for one flat array per set.
struct Flat {
    // Slots 60 to 77 count by lowest status, 81 to 83 by kind of overlap, 90 to 104 hold five
    // position sums for three axes, and 110 to 136 three sums for nine ratio bins.
    double v[160];
};

inline void plainAdd(Flat& f, const RfReflection& r, int ncomp, bool cached, bool released,
                     double fracUsed, double strong) {
    double* v = f.v;
    int mask = 0;
    for (int i = 0; i < 18; ++i) mask |= r.status.m_status[i] ? 1 << i : 0;
    // The empty mask needs its own case because __builtin_ctz is undefined for zero; 18 then means
    // no status at all.
    const int lowest = mask == 0 ? 18 : __builtin_ctz(static_cast<unsigned>(mask));
    // Bits 2 and 13 to 17 do not keep a spot from output: a mask with only bit 13 counts as
    // written, one with bits 2 and 4 does not.
    const bool written = (mask & ~(1 << 2 | 0xF << 13 | 1 << 17)) == 0;
    const bool singlet = written && ncomp < 2;
    v[2] = std::min(v[2], 60000.0);
    v[3] = std::max(v[3], 65535.0);
    // A cached spot is counted on entering and not again on release, while v[17] keeps the net
    // number still held.
    if (cached || !released) v[4] += 1;
    v[17] += cached ? 1 : released ? -1 : 0;
    v[54] += cached;
    if (released) {
        v[55] += 1;
        v[56] += r.iOvStrength == 0;
        v[57] += lowest == 4;
        v[58] += lowest == 8;
    }
    // The remaining sums are left to the release, so that a spot passing through the cache does
    // not enter them twice.
    if (cached) return;
    if (r.nRescanned > 0) {
        v[0] += 1;
        v[1] += r.nRescanned;
    }
    v[5] += r.status.m_status[0];
    if (lowest < 18) v[60 + lowest] += 1;
    if (lowest == 7) v[80] += ncomp;
    if (!written) return;
    v[20] += 1;
    v[21] += ncomp;
    if (ncomp > 1) {
        v[22] += 1;
        // Status 13 can still be set here because the written test ignores it. The slot is 81 for
        // zero strength, 83 with status 13, else 82.
        v[23 + (r.iOvStrength == 0 ? 0 : r.status.m_status[13] ? 2 : 1) + 58] += 1;
        v[26] += 1;
    }
    if (!singlet) return;
    const double i = r.fI, s = r.fSigma, c = r.fCorrel;
    v[25] += 1;
    v[27] += i;
    v[28] += s < 0 ? 0 : s;
    v[29] += i >= strong * s;
    v[30] += 2 * s > i;
    v[31] += !(r.fNonPartial > 0.9f);
    for (int k = 0; k < 3; ++k) {
        const double e = static_cast<double>(r.xyzObs[k]) - r.xyzPred[k];
        v[90 + k] += e;
        v[93 + k] += e * e;
        v[96 + k] += std::fabs(e) > 0.5;
        v[99 + k] += std::fabs(e) > 1.0;
        v[102 + k] = std::max(v[102 + k], 0.5);
    }
    v[37] += fracUsed;
    v[43] += c;
    v[44] += c * c;
    // A sigma that is not positive never reaches the division. Bin limits double from 1: a ratio
    // of 5 passes 1, 2 and 4 and lands in bin 3, slots 119 to 121; 128 and above share bin 8.
    const double ratio = (s > i || s <= 0) ? 0.0 : i / s;
    int bin = 0;
    while (bin < 8 && ratio >= (1 << bin)) ++bin;
    v[110 + 3 * bin] += 1;
    v[111 + 3 * bin] += c;
    v[112 + 3 * bin] += c * c;
}

void BM_PlainSums(benchmark::State& st) {
    const Mix& m = mix();
    static Flat run, all;
    for (auto _ : st) {
        run = Flat{};
        all = Flat{};
        for (int n = 0; n < kRecords; ++n) {
            const size_t k = static_cast<size_t>(n % kDistinct);
            const bool cached = m.cache[k] == 1, released = m.cache[k] == 2;
            const double frac = 0.001 * static_cast<double>(k % 1000);
            plainAdd(run, m.rf[k], m.ncomp[k], cached, released, frac, 10);
            plainAdd(all, m.rf[k], m.ncomp[k], cached, released, frac, 10);
        }
        benchmark::DoNotOptimize(all.v[20]);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * kRecords);
}

// With a million records per iteration, one millisecond shown equals one nanosecond per record.
BENCHMARK(BM_OvrAccum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSums)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
