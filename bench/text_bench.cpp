// Text and set services on the hot paths: fitting reals into fixed-width fields (every number
// of every reflection file and listing) and the reflection-keyed hash set (insert and look-up).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "xrayc/hash_lib.h"
#include "xrayc/str_lib.h"

namespace {

void BM_StrFromF(benchmark::State& state) {
    const double vals[] = {3.14159, -1234.5, 0.000012345, 123456789.0, 9.9999e12, 0.0, 42.0};
    const int width = static_cast<int>(state.range(0));
    std::string s;
    for (auto _ : state)
        for (double v : vals) {
            xrayc::strFromF(v, &s, width, true, true, 1e-30);
            benchmark::DoNotOptimize(s.data());
        }
    state.SetItemsProcessed(state.iterations() * 7);
}
BENCHMARK(BM_StrFromF)->Arg(8)->Arg(12);

struct Key {
    int m_hkl = 0;
    int m_mnp = 0;
    bool operator==(const Key& o) const { return m_hkl == o.m_hkl && m_mnp == o.m_mnp; }
    static int hash(const Key& k) {
        return (k.m_hkl ^ (k.m_hkl >> 10) ^ (k.m_hkl >> 20)) + k.m_mnp;
    }
};

// Keys packed like reflection indices, ((h + 511) << 20) + ((k + 511) << 10) + (l + 511).
std::vector<Key> makeKeys(int n) {
    std::vector<Key> keys;
    for (int i = 0; i < n; ++i) {
        const int h = i % 41 - 20, k = (i / 41) % 41 - 20, l = i / 1681 - 20;
        keys.push_back({((h + 511) << 20) + ((k + 511) << 10) + (l + 511), 0});
    }
    return keys;
}

void BM_HashSetInsertFind(benchmark::State& state) {
    const std::vector<Key> keys = makeKeys(static_cast<int>(state.range(0)));
    HashSet<Key> set(512, Key::hash);
    for (auto _ : state) {
        set.clear();
        for (const Key& k : keys) set.insert(k);
        int found = 0;
        for (const Key& k : keys) found += set.ifind(k) < set.size();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_HashSetInsertFind)->Arg(300)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
