// Statistics: the theoretical unique-reflection counts of the coverage tables
// (statTheoreticalUniq over the index box of a 300 Angstrom cubic cell at sin(theta)/lambda 0.6
// in m-3m, 48 operators, beside a plain loop over the same box that only forms
// |h a* + k b* + l c*|^2; both report box points per second, "points", on one thread), and the
// engine over whole reflection files (below).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "geometry/geo_lib.h"
#include "reflections/rf_lib.h"
#include "reflections/stat_lib.h"

namespace {

constexpr double kCell = 300.0;
constexpr double kStl = 0.6;
constexpr int kRows = 10;

const double kOrt[9] = {1 / kCell, 0, 0, 0, 1 / kCell, 0, 0, 0, 1 / kCell};

// Row limits as the coverage histogram makes them: equal steps in (sin(theta)/lambda)^3.
std::vector<double> rowLimits() {
    std::vector<double> stl2(kRows);
    for (int i = 0; i < kRows; ++i) {
        const double s = kStl * std::cbrt((i + 1.0) / kRows);
        stl2[static_cast<size_t>(i)] = s * s;
    }
    return stl2;
}

// The index box statTheoreticalUniq visits.
void box(int* hmax, int* kmax, int* lmax) {
    double cell[6];
    geoGetCell(kOrt, cell);
    xrayc::XCVector<double> v(cell, 6, 0);
    geoHKLBounds(v, kStl, hmax, kmax, lmax);
    ++*hmax;
    ++*kmax;
    ++*lmax;
}

double boxPoints() {
    int h, k, l;
    box(&h, &k, &l);
    return (2.0 * h + 1) * (2.0 * k + 1) * (2.0 * l + 1);
}

void BM_TheoreticalUniq(benchmark::State& state) {
    symmInit();
    const std::vector<double> stl2 = rowLimits();
    std::vector<int> n(kRows);
    for (auto _ : state) {
        statTheoreticalUniq(kOrt, stl2, 0, 16, 0, &n);
        benchmark::DoNotOptimize(n.data());
    }
    state.counters["points"] = benchmark::Counter(
        boxPoints() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["uniq"] = n.back();
}
BENCHMARK(BM_TheoreticalUniq)->Unit(benchmark::kMillisecond);

void BM_PlainBoxLoop(benchmark::State& state) {
    const double lim = 4 * kStl * kStl;
    int hmax, kmax, lmax;
    box(&hmax, &kmax, &lmax);
    long long inside = 0;
    for (auto _ : state) {
        inside = 0;
        for (int h = -hmax; h <= hmax; ++h)
            for (int k = -kmax; k <= kmax; ++k)
                for (int l = -lmax; l <= lmax; ++l) {
                    const double x = h * kOrt[0] + k * kOrt[3] + l * kOrt[6];
                    const double y = h * kOrt[1] + k * kOrt[4] + l * kOrt[7];
                    const double z = h * kOrt[2] + k * kOrt[5] + l * kOrt[8];
                    inside += x * x + y * y + z * z <= lim ? 1 : 0;
                }
        benchmark::DoNotOptimize(inside);
    }
    state.counters["points"] = benchmark::Counter(
        boxPoints() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["inside"] = static_cast<double>(inside);
}
BENCHMARK(BM_PlainBoxLoop)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- The engine over whole files ----------------------------------------------------------
//
// Sorted long-text files of 1M and 5M reflections in groups of equivalents of m-3m, with no
// overlaps or with 30% of the spots holding a second component. statStatistics is timed
// beside one plain rfReadMulti pass over the same file, and the re-sorted pass that files with
// overlaps need (statResortMulti, which writes and sorts the temporary copy) on its own.

namespace {

int quietLine(const std::string&) {
    return 0;
}
int quietWarn(int, bool, const std::string&) {
    return 0;
}
void quietHisto(const std::string&, const std::string&, const double*, int, int, int, int, int,
                int) {}
void quietCover(const std::string&, const double*, int, int, int, int, int, int) {}

// Kept between runs: making the files takes longer than tabulating them.
std::string engineDir() {
    static const std::string dir = [] {
        const std::string d = "/tmp/stat_bench_" + std::to_string(getuid());
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

SampCompound& benchModel() {
    static SampCompound s = [] {
        SampCompound m;
        m.nSamples(1);
        m.m_nTotalComponents = 2;
        m.s_nComponents(0, 2);
        m.s_iPointgp(0, 16);
        const double ort[9] = {1 / 40.0, 0, 0, 0, 1 / 40.0, 0, 0, 0, 1 / 40.0};
        for (int i = 0; i < 2; ++i) {
            m.m_iMap(i) = 1;
            m.m_iComp(i) = i + 1;
            m.s_iCompMap(0, i, i + 1);
            m.sc_nInFile(0, i, i);
            m.sc_pori(0, i)->setMatrix(ort);
            m.sc_pori(0, i)->setWave(0.71073);
            m.sc_bHasOrientation(0, i, true);
        }
        return m;
    }();
    return s;
}

// The file of n reflections with the given share of overlapped spots (percent).
std::string engineFile(int n, int overlapPct) {
    const std::string name =
        engineDir() + "/refl_" + std::to_string(n) + "_" + std::to_string(overlapPct) + ".raw";
    if (std::filesystem::exists(name)) return name;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "w", &ier);
    if (fp == nullptr) std::abort();
    symmInit();
    const SymmPointGroup& pg = symmGetByNumber(16, true);
    SymmEquivalents eq;
    int written = 0;
    // unique reflections h >= k >= l >= 1 of the 40 A cell, each seen as up to six of its
    // permutations
    for (int h = 1; written < n; ++h)
        for (int k = 1; k <= h && written < n; ++k)
            for (int l = 1; l <= k && written < n; ++l) {
                const int perm[6][3] = {{h, k, l},    {k, l, h},    {l, h, k},
                                        {-h, -k, -l}, {-k, -l, -h}, {-l, -h, -k}};
                for (int e = 0; e < 6 && written < n; ++e) {
                    RfReflection rf;
                    rf.iHKLs = HKLs(perm[e][0], perm[e][1], perm[e][2], 0, 0, 0);
                    rf.fI = 1000.0f * u(gen) + 10.0f;
                    rf.fSigma = 5.0f + u(gen);
                    rf.iBatNo = 1 + written % 50;
                    rf.fAccumTime = 0.001f * static_cast<float>(written % 5000);
                    rf.xyzObs[0] = 512.0f * u(gen);
                    rf.xyzObs[1] = 512.0f * u(gen);
                    rf.xyzObs[2] = 1.0f + 300.0f * u(gen);
                    for (int i = 0; i < 3; ++i) rf.xyzPred[i] = rf.xyzObs[i] + 0.2f * u(gen) - 0.1f;
                    rf.iPkSum = static_cast<int>(5000 * u(gen));
                    rf.iBgSum = static_cast<int>(500 * u(gen));
                    rf.fCorrel = u(gen);
                    rf.fPkFrac = 0.9f + 0.1f * u(gen);
                    const bool overlap = static_cast<int>(100 * u(gen)) < overlapPct;
                    if (overlap) {
                        RfReflection other = rf;
                        other.iHKLs = HKLs(perm[e][1], perm[e][0], perm[e][2] + 1, 0, 0, 0);
                        other.iComponentNum = -2;
                        (void)pg.computeEquivs(other.iHKLs.h(), other.iHKLs.k(), other.iHKLs.l(),
                                               &eq);
                        other.iKey = eq.m_uniq;
                        other.iMult = eq.m_mult;
                        rfWrite(fp, other, 0);
                    }
                    rf.iComponentNum = 1;
                    // keyed as a sort leaves them
                    (void)pg.computeEquivs(rf.iHKLs.h(), rf.iHKLs.k(), rf.iHKLs.l(), &eq);
                    rf.iKey = eq.m_uniq;
                    rf.iMult = eq.m_bijvoet != 0 ? eq.m_bijvoet * eq.m_mult : eq.m_mult;
                    rfWrite(fp, rf, 0);
                    ++written;
                }
            }
    if (rfClose(fp) != 0) std::abort();
    return name;
}

void BM_RawSpotRead(benchmark::State& state) {
    const std::string name =
        engineFile(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    RfMulti spot;
    long spots = 0;
    for (auto _ : state) {
        int ier = 0;
        RfFile* fp = rfOpen(name, "", "r", &ier);
        spots = 0;
        while (rfReadMulti(fp, RfMask(), 0, &spot) == 0) ++spots;
        rfClose(fp);
    }
    state.counters["spots"] = static_cast<double>(spots);
}

void BM_Statistics(benchmark::State& state) {
    symmInit();
    statSetClientSenders(quietHisto, quietCover);
    const std::string name =
        engineFile(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    SampCompound& s = benchModel();
    HKLs::hklSetSampCompound(&s);
    const std::string tmp = engineDir() + "/x.tmp";
    for (auto _ : state)
        statStatistics("bench", name, "*.raw", tmp, -59, false, s, quietLine, quietWarn);
    HKLs::hklSetSampCompound(nullptr);
}

// The range and accumulation passes alone: what statStatistics does for a file without
// overlaps, and for one with overlaps before its re-sorted pass.
void BM_MainPasses(benchmark::State& state) {
    symmInit();
    const std::string name =
        engineFile(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    SampCompound& s = benchModel();
    HKLs::hklSetSampCompound(&s);
    auto all = std::make_unique<StatAll>();
    const int ipointgp[8] = {16, 16, 16, 16, 16, 16, 16, 16};
    const int ifriedel[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    for (auto _ : state) {
        int ier = 0;
        RfFile* fp = rfOpen(name, "", "r", &ier);
        all->clear();
        bool multi = false;
        statFindRanges(s, s, fp, -59, ipointgp, ifriedel, &multi, all->m_hisComp, all->m_hisSamp,
                       quietLine, quietWarn);
        statAccumFile(fp, fp->m_type, RfMask(), -59, s, s, ipointgp, ifriedel, false, all.get());
        rfClose(fp);
    }
    HKLs::hklSetSampCompound(nullptr);
}

void BM_ResortPass(benchmark::State& state) {
    symmInit();
    const std::string name =
        engineFile(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    SampCompound& s = benchModel();
    HKLs::hklSetSampCompound(&s);
    const std::string tmp = engineDir() + "/x.tmp";
    for (auto _ : state) {
        int ier = 0;
        RfFile* fp = rfOpen(name, "", "r", &ier);
        xrayc::SigTemp sortedFile;
        RfFile* sorted = statResortMulti(fp, tmp, s, quietLine, &sortedFile);
        rfClose(sorted);
        rfClose(fp);
    }
    HKLs::hklSetSampCompound(nullptr);
}

const std::vector<std::vector<int64_t>> kEngineArgs = {{1000000, 5000000}, {0, 30}};

}  // namespace

BENCHMARK(BM_RawSpotRead)->ArgsProduct(kEngineArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MainPasses)->ArgsProduct(kEngineArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Statistics)->ArgsProduct(kEngineArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResortPass)->Args({1000000, 30})->Args({5000000, 30})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
