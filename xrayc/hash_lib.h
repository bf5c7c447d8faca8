// A set of unique entries with chained hashing whose entries are numbered densely in insertion
// order, so the set can be walked like an array and an entry named by its index. Keyed sets of
// predicted reflections and marked spots use it. Entries live in fixed blocks that never move:
// the address of an entry stays valid while the set grows, until the next init, so entries
// may point at each other (the overlap chains of predicted reflections do).
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace xrayc {

constexpr int HASH_UNFILLED = -1;

template <typename T>
class HashSet {
    static constexpr int kBlockShift = 9;
    static constexpr int kBlock = 1 << kBlockShift;  // entries per block

  public:
    typedef int (*HashFunc)(const T&);

    // Walks the entries in index order; compares with an entry's address (end() with the
    // address past the last entry, as find() gives for an absent entry).
    template <bool Const>
    class Iter {
        typedef std::conditional_t<Const, const HashSet, HashSet> Set;

      public:
        typedef std::forward_iterator_tag iterator_category;
        typedef T value_type;
        typedef std::ptrdiff_t difference_type;
        typedef std::conditional_t<Const, const T*, T*> pointer;
        typedef std::conditional_t<Const, const T&, T&> reference;

        Iter() = default;
        Iter(Set* s, int i) : m_s(s), m_i(i) {}
        reference operator*() const { return *m_s->at(m_i); }
        pointer operator->() const { return m_s->at(m_i); }
        Iter& operator++() {
            ++m_i;
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++m_i;
            return old;
        }
        bool operator==(const Iter& o) const { return m_i == o.m_i && m_s == o.m_s; }
        bool operator!=(const Iter& o) const { return !(*this == o); }
        // Entries are not contiguous across blocks: no pointer walks, only explicit
        // conversion and comparison with what find() returns.
        explicit operator pointer() const { return m_s->addressOf(m_i); }
        friend bool operator==(const Iter& it, const T* p) { return static_cast<pointer>(it) == p; }
        int index() const { return m_i; }

      private:
        Set* m_s = nullptr;
        int m_i = 0;
    };
    typedef Iter<false> iterator;
    typedef Iter<true> const_iterator;

    HashSet() = default;
    HashSet(int slots, HashFunc hash) { init(slots, hash); }
    HashSet(const HashSet& o) { copy(o); }
    HashSet& operator=(const HashSet& o) {
        if (this != &o) copy(o);
        return *this;
    }
    HashSet(HashSet&&) noexcept = default;
    HashSet& operator=(HashSet&&) noexcept = default;

    // Callers give a power of two; any other size is rounded up to one. Entries of an
    // earlier init are released.
    void init(int slots, HashFunc hash) {
        int n = 1;
        while (n < slots && n < (1 << 30)) n <<= 1;
        m_nAlloc = n;
        m_iMod = n - 1;
        m_maxFilled = 0.75;
        m_hash = hash;
        m_blocks.clear();
        growBlocks();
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
            if (*at(i) == e) return false;
            last = i;
        }
        if (m_nFilled >= m_nAlloc) {  // only when the fill ratio was set to 1 or more
            resize();
            rehash();
            return insert(e);
        }
        const int idx = m_nFilled;
        *at(idx) = e;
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

    // The entry equal to e, or the address past the last entry (as end()).
    const T* find(const T& e) const { return addressOf(ifind(e)); }

    int ifind(const T& e) const {
        if (m_hash == nullptr || m_nAlloc == 0) return m_nFilled;
        for (int i = m_table[m_hash(e) & m_iMod]; i != HASH_UNFILLED; i = m_next[i])
            if (*at(i) == e) return i;
        return m_nFilled;
    }

    const T* entry(int i) const { return at(i); }
    T* entry(int i) { return at(i); }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, m_nFilled); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_nFilled); }

    int size() const { return m_nFilled; }
    int capacity() const { return m_nAlloc; }
    int collisions() const { return m_nCollisions; }

    void setMaxFilled(const double& ratio) {
        if (ratio > 0.0) m_maxFilled = ratio;
    }

    // Doubles the slots; entries stay where they are.
    void resize() {
        if (m_nAlloc >= (1 << 30)) throw std::length_error("HashSet: too many entries");
        m_nAlloc *= 2;
        m_iMod = m_nAlloc - 1;
        m_table.resize(m_nAlloc);
        m_next.resize(m_nAlloc);
        growBlocks();
    }

    // Each rebuilt chain lists its entries from the newest to the oldest.
    void rehash() {
        std::fill(m_table.begin(), m_table.end(), HASH_UNFILLED);
        std::fill(m_next.begin(), m_next.end(), HASH_UNFILLED);
        for (int i = 0; i < m_nFilled; ++i) {
            const int bucket = m_hash(*at(i)) & m_iMod;
            m_next[i] = m_table[bucket];
            m_table[bucket] = i;
        }
    }

  private:
    T* at(int i) const {
        return m_blocks[static_cast<size_t>(i >> kBlockShift)].get() + (i & (kBlock - 1));
    }
    // Entry i, or for i = size() the address just past the last entry.
    T* addressOf(int i) const {
        if (m_blocks.empty()) return nullptr;
        if (i < m_nAlloc) return at(i);
        return at(i - 1) + 1;
    }
    void growBlocks() {
        const size_t need = (static_cast<size_t>(m_nAlloc) + kBlock - 1) / kBlock;
        while (m_blocks.size() < need) m_blocks.push_back(std::make_unique<T[]>(kBlock));
    }
    void copy(const HashSet& o) {
        m_blocks.clear();
        for (const auto& b : o.m_blocks) {
            m_blocks.push_back(std::make_unique<T[]>(kBlock));
            std::copy(b.get(), b.get() + kBlock, m_blocks.back().get());
        }
        m_table = o.m_table;
        m_next = o.m_next;
        m_maxFilled = o.m_maxFilled;
        m_nFilled = o.m_nFilled;
        m_nAlloc = o.m_nAlloc;
        m_iMod = o.m_iMod;
        m_nCollisions = o.m_nCollisions;
        m_hash = o.m_hash;
    }

    std::vector<std::unique_ptr<T[]>> m_blocks;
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
