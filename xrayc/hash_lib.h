// A set of unique entries with chained hashing whose entries live densely in insertion order,
// so the set can be walked like an array and an entry named by its index. Keyed sets of
// predicted reflections and marked spots use it.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace xrayc {

constexpr int HASH_UNFILLED = -1;

template <typename T>
class HashSet {
  public:
    typedef int (*HashFunc)(const T&);

    HashSet() = default;
    HashSet(int slots, HashFunc hash) { init(slots, hash); }

    // Callers give a power of two; any other size is rounded up to one.
    void init(int slots, HashFunc hash) {
        int n = 1;
        while (n < slots && n < (1 << 30)) n <<= 1;
        m_nAlloc = n;
        m_iMod = n - 1;
        m_maxFilled = 0.75;
        m_hash = hash;
        m_data.assign(n, T());
        m_table.assign(n, HASH_UNFILLED);
        m_next.assign(n, HASH_UNFILLED);
        m_nFilled = 0;
        m_nCollisions = 0;
    }

    void clear() {
        std::fill(m_next.begin(), m_next.end(), HASH_UNFILLED);
        std::fill(m_table.begin(), m_table.end(), HASH_UNFILLED);
        m_nCollisions = 0;
        m_nFilled = 0;
    }

    bool insert(const T& e) {
        if (m_hash == nullptr) throw std::logic_error("HashSet: insert before init");
        const int bucket = m_hash(e) & m_iMod;
        int last = HASH_UNFILLED;
        for (int i = m_table[bucket]; i != HASH_UNFILLED; i = m_next[i]) {
            if (m_data[i] == e) return false;
            last = i;
        }
        if (m_nFilled >= m_nAlloc) {  // only when the fill ratio was set to 1 or more
            resize();
            rehash();
            return insert(e);
        }
        const int idx = m_nFilled;
        m_data[idx] = e;
        m_next[idx] = HASH_UNFILLED;
        if (last == HASH_UNFILLED) {
            m_table[bucket] = idx;
        } else {
            m_next[last] = idx;  // chains keep insertion order until the next rebuild
            ++m_nCollisions;
        }
        ++m_nFilled;
        if (m_nAlloc * m_maxFilled >= m_nFilled) return true;
        resize();
        rehash();
        return true;
    }

    const T* find(const T& e) const { return m_data.data() + ifind(e); }

    int ifind(const T& e) const {
        if (m_hash == nullptr || m_nAlloc == 0) return m_nFilled;
        for (int i = m_table[m_hash(e) & m_iMod]; i != HASH_UNFILLED; i = m_next[i])
            if (m_data[i] == e) return i;
        return m_nFilled;
    }

    const T* entry(int i) const { return m_data.data() + i; }

    T* begin() { return m_data.data(); }
    T* end() { return m_data.data() + m_nFilled; }
    const T* begin() const { return m_data.data(); }
    const T* end() const { return m_data.data() + m_nFilled; }

    int size() const { return m_nFilled; }
    int capacity() const { return m_nAlloc; }
    int collisions() const { return m_nCollisions; }

    void setMaxFilled(const double& ratio) {
        if (ratio > 0.0) m_maxFilled = ratio;
    }

    void resize() {
        if (m_nAlloc >= (1 << 30)) throw std::length_error("HashSet: too many entries");
        m_nAlloc *= 2;
        m_iMod = m_nAlloc - 1;
        m_table.resize(m_nAlloc);
        m_next.resize(m_nAlloc);
        m_data.resize(m_nAlloc);
    }

    // Each rebuilt chain lists its entries from the newest to the oldest.
    void rehash() {
        std::fill(m_table.begin(), m_table.end(), HASH_UNFILLED);
        std::fill(m_next.begin(), m_next.end(), HASH_UNFILLED);
        for (int i = 0; i < m_nFilled; ++i) {
            const int bucket = m_hash(m_data[i]) & m_iMod;
            m_next[i] = m_table[bucket];
            m_table[bucket] = i;
        }
    }

  private:
    std::vector<T> m_data;
    std::vector<int> m_table;
    std::vector<int> m_next;
    double m_maxFilled = 0.75;
    int m_nFilled = 0;
    int m_nAlloc = 0;
    int m_iMod = 0;
    int m_nCollisions = 0;
    HashFunc m_hash = nullptr;
};

}  // namespace xrayc

// The engine and the frame queue name the set without the library's namespace.
using xrayc::HASH_UNFILLED;
using xrayc::HashSet;
