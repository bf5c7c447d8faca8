/*
 * Checks a hash set that gives its entries consecutive indices in insertion order and finds them
 * again through a table of slots. The tests cover duplicates, growth of the table, collisions,
 * clearing, copying and use before init. Entry indices and addresses must survive growth, since
 * callers may hold on to both.
 */
#include "xrayc/hash_lib.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// Keyed like the reflection sets: two packed integers.
struct Key {
    int m_hkl = 0;
    int m_mnp = 0;
    bool operator==(const Key& o) const { return m_hkl == o.m_hkl && m_mnp == o.m_mnp; }
    // Different keys may share a hash, such as {1, 0} and {0, 31}, both 31, so equality has to
    // decide.
    static int hash(const Key& k) { return k.m_hkl * 31 + k.m_mnp; }
};

// Only the bits above the 512-slot mask: every key lands in bucket 0.
int highBitsOnly(const Key& k) {
    // Shifting by 9 clears the low nine bits, and 512 is 2^9. Once the table doubles, bit 9 counts
    // as well and the single chain begins to split.
    return k.m_hkl << 9;
}

// Yields -1, -2 and so on, to show that a negative hash still leads to a valid slot.
int negativeHash(const Key& k) {
    return -1 - k.m_hkl;
}

}  // namespace

TEST(HashSet, StoresEachEntryOnce) {
    HashSet<Key> set(512, Key::hash);
    EXPECT_TRUE(set.insert({1, 2}));
    EXPECT_FALSE(set.insert({1, 2}));
    EXPECT_EQ(set.size(), 1);
    EXPECT_TRUE(set.insert({2, 1}));
    EXPECT_EQ(set.size(), 2);
    EXPECT_EQ(set.ifind({2, 1}), 1);
    EXPECT_EQ(set.find({1, 2}), set.entry(0));
}

TEST(HashSet, AbsentEntriesPointPastTheLast) {
    HashSet<Key> set(512, Key::hash);
    // An absent key gives the current size as its index, so 0 in an empty set is no hit; compare
    // with size() before using it.
    EXPECT_EQ(set.ifind({7, 7}), 0);
    EXPECT_EQ(set.find({7, 7}), set.end());
    EXPECT_EQ(set.begin(), set.end());
    set.insert({1, 1});
    EXPECT_EQ(set.ifind({7, 7}), set.size());
    EXPECT_EQ(set.find({7, 7}), set.end());
}

TEST(HashSet, GrowsWhenTheFillPassesThreeQuartersAndKeepsIndices) {
    HashSet<Key> set(512, Key::hash);
    for (int i = 0; i < 384; ++i) ASSERT_TRUE(set.insert({i, -i}));
    EXPECT_EQ(set.capacity(), 512);  // 384 entries are exactly 0.75 of 512
    ASSERT_TRUE(set.insert({384, -384}));
    EXPECT_EQ(set.capacity(), 1024);
    for (int i = 0; i < 385; ++i) {
        EXPECT_EQ(set.ifind({i, -i}), i);
        EXPECT_EQ(set.entry(i)->m_hkl, i);
    }
    // the dense vector is walked in insertion order
    int expect = 0;
    for (const Key& k : set) EXPECT_EQ(k.m_hkl, expect++);
    EXPECT_EQ(expect, 385);
    // The second limit is 0.75 * 1024 = 768 entries, so the 769th doubles the table again.
    for (int i = 385; i < 768; ++i) set.insert({i, -i});
    EXPECT_EQ(set.capacity(), 1024);
    set.insert({768, -768});
    EXPECT_EQ(set.capacity(), 2048);
    for (int i = 0; i < 769; ++i) ASSERT_EQ(set.ifind({i, -i}), i);
    EXPECT_FALSE(set.insert({100, -100}));  // still unique after the rebuilds
}

TEST(HashSet, CountsCollisionsOfEntriesSharingABucket) {
    HashSet<Key> set(512, highBitsOnly);
    set.insert({1, 0});
    EXPECT_EQ(set.collisions(), 0);
    set.insert({2, 0});
    EXPECT_EQ(set.collisions(), 1);
    set.insert({3, 0});
    EXPECT_EQ(set.collisions(), 2);
    set.insert({3, 0});  // a duplicate is no collision
    EXPECT_EQ(set.collisions(), 2);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(set.ifind({i, 0}), i - 1);
    EXPECT_EQ(set.ifind({4, 0}), 3);
}

TEST(HashSet, FindsEverythingThroughLongChainsAndGrowth) {
    HashSet<Key> set(512, highBitsOnly);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(set.insert({i, 0}));
    // The limits passed on the way are 384, 768 and 1536 entries; 4096 slots hold up to 3072,
    // enough for 2000.
    EXPECT_EQ(set.capacity(), 4096);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(set.ifind({i, 0}), i);
    for (int i = 0; i < 2000; ++i) ASSERT_FALSE(set.insert({i, 0}));
}

TEST(HashSet, ClearKeepsTheSlotsAndStartsAgainAtIndexZero) {
    HashSet<Key> set(512, Key::hash);
    for (int i = 0; i < 400; ++i) set.insert({i, 0});
    set.clear();
    // The 385th entry had doubled the table, and clearing keeps that size rather than going back
    // to 512.
    EXPECT_EQ(set.capacity(), 1024);
    EXPECT_EQ(set.size(), 0);
    EXPECT_EQ(set.collisions(), 0);
    EXPECT_EQ(set.ifind({5, 0}), 0);
    EXPECT_TRUE(set.insert({5, 0}));
    EXPECT_EQ(set.ifind({5, 0}), 0);
    EXPECT_EQ(set.size(), 1);
}

TEST(HashSet, HandlesNegativeHashesAndOddSizes) {
    HashSet<Key> set;
    set.init(500, negativeHash);  // rounded up to a power of two
    EXPECT_EQ(set.capacity(), 512);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(set.insert({i, 0}));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(set.ifind({i, 0}), i);
}

TEST(HashSet, CopiesAreIndependent) {
    HashSet<Key> a(512, Key::hash);
    a.insert({1, 1});
    HashSet<Key> b = a;
    b.insert({2, 2});
    EXPECT_EQ(a.size(), 1);
    EXPECT_EQ(b.size(), 2);
    EXPECT_EQ(a.find({2, 2}), a.end());
    EXPECT_EQ(b.ifind({1, 1}), 0);
}

TEST(HashSet, StaysSoundWithAFillRatioOfOne) {
    HashSet<Key> set(4, Key::hash);
    // With a ratio of 1 the table may fill up completely. Starting from 4 slots, the fifth entry
    // makes 8 and the ninth 16.
    set.setMaxFilled(1.0);
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(set.insert({i, 0}));
    EXPECT_EQ(set.capacity(), 16);
    for (int i = 0; i < 9; ++i) ASSERT_EQ(set.ifind({i, 0}), i);
}

TEST(HashSet, RefusesInsertionBeforeInit) {
    // Without init the set has no hash function: lookups report absence, while inserting throws.
    HashSet<Key> set;
    EXPECT_EQ(set.size(), 0);
    EXPECT_EQ(set.ifind({1, 1}), 0);
    EXPECT_EQ(set.find({1, 1}), set.end());
    EXPECT_THROW(set.insert({1, 1}), std::logic_error);
}

TEST(HashSet, EntriesKeepTheirAddressesWhileTheSetGrows) {
    HashSet<Key> set(512, Key::hash);
    // Addresses are taken early and compared after growth. Storage that moves its entries when it
    // grows would leave these pointers dangling.
    std::vector<const Key*> addr;
    for (int i = 0; i < 100; ++i) {
        set.insert({i, 7});
        addr.push_back(set.entry(i));
    }
    for (int i = 100; i < 5000; ++i) set.insert({i, 7});  // several doublings
    EXPECT_EQ(set.capacity(), 8192);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(set.entry(i), addr[static_cast<size_t>(i)]);
        EXPECT_EQ(addr[static_cast<size_t>(i)]->m_hkl, i);  // read through the old address
        EXPECT_EQ(set.find({i, 7}), addr[static_cast<size_t>(i)]);
    }
    // the walk crosses the blocks in index order
    int expect = 0;
    for (const Key& k : set) EXPECT_EQ(k.m_hkl, expect++);
    EXPECT_EQ(expect, 5000);
    const HashSet<Key> copy = set;
    // A copy has its own entries, so pointers into the original do not refer to the copy.
    EXPECT_NE(copy.entry(0), set.entry(0));
    EXPECT_EQ(copy.ifind({4999, 7}), 4999);
}
