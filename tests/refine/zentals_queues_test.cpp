// The reflection queues (refine/zentals_queues.cpp): limits, copies, the saved stack and its
// thinned sets, allocation failures, and the count of distinct spots.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "refine/zentals.h"
#include "xrayc/err_lib.h"

// ---------------------------------------------------------------- allocation failures
//
// Replaced global allocation: when armed, the n-th allocation from now fails (nothrow forms
// give null, the others throw), so a test can fail each allocation of a call in turn.

// the replacements pair malloc with free throughout
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
long gFailIn = -1;  // allocations to go before the failing one; -1 disarmed

bool failNow() {
    if (gFailIn < 0) return false;
    return gFailIn-- == 0;
}
}  // namespace

void* operator new(std::size_t n) {
    if (failNow()) throw std::bad_alloc();
    if (void* p = std::malloc(n > 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return ::operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (failNow()) return nullptr;
    return std::malloc(n > 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
    return ::operator new(n, t);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

// ---------------------------------------------------------------- reflection queues

// A record told apart by its tag (in x) and carrying it in every member.
ZentaLSRefl refl(int tag) {
    ZentaLSRefl r;
    const float t = static_cast<float>(tag);
    r.m_indices(0) = t;
    r.m_indices(2) = -t;
    r.m_sangles.m_omega = t;
    r.m_sangles.m_bphiscan = (tag % 2) != 0;
    r.m_x = t;
    r.m_y = t + 0.5f;
    r.m_wx = r.m_wy = r.m_wz = 1.0f;
    r.m_dnominal = 500.0f;
    r.m_int_indices(5) = tag;
    return r;
}

int tagOf(int comp, int i) {
    const ZentaLSRefl* r = nullptr;
    if (zentaLSGetRefl(comp, i, &r) != 0) return -99999;
    return static_cast<int>(r->m_x);
}

std::vector<int> tags(const ZentaLSReflQueue& q) {
    std::vector<int> v;
    for (const auto& r : q) v.push_back(static_cast<int>(r.m_x));
    return v;
}

std::vector<std::vector<int>> allTags(const ZentaLSReflQueue* q) {
    std::vector<std::vector<int>> v;
    for (int c = 0; c < 8; ++c) v.push_back(tags(q[c]));
    return v;
}

// Queue c holds c + 1 records tagged 100 c + i.
void fillQueues() {
    zentaLSQueueInit(0);
    for (int c = 0; c < 8; ++c)
        for (int i = 0; i <= c; ++i) ASSERT_EQ(zentaLSPutRefl(c, refl(100 * c + i)), 0);
}

class ZentaLSQueues : public ::testing::Test {
  protected:
    void SetUp() override {
        zentaLSQueueInit(0);
        zentaLSQueueStack().clear();
    }
    void TearDown() override {
        gFailIn = -1;
        zentaLSQueueInit(0);
        zentaLSQueueStack().clear();
    }
};

TEST_F(ZentaLSQueues, ALimitDropsTheOldestAndNoLimitNeverDrops) {
    zentaLSQueueInit(3);
    for (int t = 1; t <= 5; ++t) ASSERT_EQ(zentaLSPutRefl(4, refl(t)), 0);
    EXPECT_EQ(zentaLSGetQueueSize(4), 3);
    EXPECT_EQ(tags(zentaLSQueues()[4]), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(tagOf(4, 0), 3);
    for (int limit : {0, -1}) {
        zentaLSQueueInit(limit);
        for (int t = 1; t <= 5; ++t) zentaLSPutRefl(0, refl(t));
        EXPECT_EQ(zentaLSGetQueueSize(0), 5) << limit;
    }
    // init empties every queue even with the limit unchanged
    fillQueues();
    zentaLSQueueInit(0);
    for (int c = 0; c < 8; ++c) EXPECT_EQ(zentaLSGetQueueSize(c), 0);
}

TEST_F(ZentaLSQueues, BadComponentsAndIndicesAreAnsweredWithoutChangingAnything) {
    fillQueues();
    const auto before = allTags(zentaLSQueues());
    for (int c : {8, -1, 9}) {
        EXPECT_EQ(zentaLSPutRefl(c, refl(1)), -3) << c;
        EXPECT_EQ(zentaLSGetQueueSize(c), 0) << c;
        const ZentaLSRefl* keep = &zentaLSQueues()[0].front();
        const ZentaLSRefl* r = keep;
        EXPECT_EQ(zentaLSGetRefl(c, 0, &r), -3);
        EXPECT_EQ(r, keep);
    }
    EXPECT_EQ(allTags(zentaLSQueues()), before);
    for (int i : {-1, 3, 100}) {  // queue 2 holds 3 records
        const ZentaLSRefl* keep = &zentaLSQueues()[0].front();
        const ZentaLSRefl* r = keep;
        ZentaLSRefl* w = nullptr;
        EXPECT_EQ(zentaLSGetRefl(2, i, &r), -2) << i;
        EXPECT_EQ(zentaLSGetReflNonConst(2, i, &w), -2) << i;
        EXPECT_EQ(r, keep);
        EXPECT_EQ(w, nullptr);
    }
    ZentaLSRefl* w = nullptr;
    ASSERT_EQ(zentaLSGetReflNonConst(2, 2, &w), 0);
    w->m_x = 77.0f;  // changed in place
    EXPECT_EQ(tagOf(2, 2), 77);
}

TEST_F(ZentaLSQueues, QueuedRecordsAreDeepCopiesOfTheCallersData) {
    xrayc::FVector hkl(3, 0, 1.5f, -2.0f, 3.25f);
    xrayc::IVector ind(6, 0, 1, -2, 3, 0, 1, 0);
    SangAngles ang{};
    ang.m_2theta = 20.0;
    ang.m_phi = 45.0;
    ang.m_bphiscan = true;
    ASSERT_EQ(zentaLSPutRefl(1, hkl, ang, CoordXYGeo(10.5, -3.25), 1.0f, 2.0f, 3.0f, 450.0f, ind),
              0);
    // a longer vector through the same kept record
    xrayc::FVector hkl5(5, 0, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f);
    ASSERT_EQ(zentaLSPutRefl(1, hkl5, ang, CoordXYGeo(0, 0), 0.0f, 0.0f, 0.0f, 0.0f, ind), 0);
    hkl(0) = 99.0f;  // the caller's data change after the put
    ind(0) = 99;
    const ZentaLSRefl* r = nullptr;
    ASSERT_EQ(zentaLSGetRefl(1, 0, &r), 0);
    EXPECT_EQ(r->m_indices.size(), 3);
    EXPECT_EQ(r->m_indices(0), 1.5f);
    EXPECT_EQ(r->m_indices(2), 3.25f);
    EXPECT_EQ(r->m_int_indices(0), 1);
    EXPECT_EQ(r->m_int_indices(2), 3);
    EXPECT_EQ(r->m_sangles.m_phi, 45.0);
    EXPECT_TRUE(r->m_sangles.m_bphiscan);
    EXPECT_EQ(r->m_x, 10.5f);
    EXPECT_EQ(r->m_y, -3.25f);
    EXPECT_EQ(r->m_wx, 1.0f);
    EXPECT_EQ(r->m_wy, 2.0f);
    EXPECT_EQ(r->m_wz, 3.0f);
    EXPECT_EQ(r->m_dnominal, 450.0f);
    EXPECT_EQ(r->m_flag, 0);
    ASSERT_EQ(zentaLSGetRefl(1, 1, &r), 0);
    EXPECT_EQ(r->m_indices.size(), 5);
    EXPECT_EQ(r->m_indices(4), 5.0f);
    // assignment gives the target storage of its own
    ZentaLSRefl a = refl(1);
    ZentaLSRefl b;
    b = a;
    a.m_indices(0) = -7.0f;
    a.m_int_indices(5) = -7;
    EXPECT_EQ(b.m_indices(0), 1.0f);
    EXPECT_EQ(b.m_int_indices(5), 1);
}

TEST_F(ZentaLSQueues, SaveThenRestoreGivesBackEveryQueue) {
    fillQueues();
    const auto before = allTags(zentaLSQueues());
    zentaLSSaveQueue(zentaLSQueues());
    ASSERT_EQ(zentaLSQueueStack().size(), 8u);
    zentaLSQueueInit(0);
    zentaLSPutRefl(0, refl(555));
    zentaLSRestoreQueue(zentaLSQueues());
    EXPECT_EQ(allTags(zentaLSQueues()), before);
    EXPECT_TRUE(zentaLSQueueStack().empty());
    // a restore with nothing saved empties all eight
    zentaLSRestoreQueue(zentaLSQueues());
    for (int c = 0; c < 8; ++c) EXPECT_EQ(zentaLSGetQueueSize(c), 0);
}

// Positions kept of every m by picking n of them, by the evenly spread rule written out.
std::vector<int> picked(int count, int n, int m) {
    std::vector<bool> pick(static_cast<size_t>(m), false);
    for (int k = 1; k <= n; ++k) pick[static_cast<size_t>((k * m - 1) / (n + 1))] = true;
    std::vector<int> v;
    for (int i = 0; i < count; ++i)
        if (pick[static_cast<size_t>(i % m)]) v.push_back(i);
    return v;
}

TEST_F(ZentaLSQueues, ThinningKeepsNOfEveryMUnlessTooFewWouldRemain) {
    xrayc::IVector nret(8, 0);
    // an empty stack: nothing pushed, every component reports all kept
    nret = 0;
    zentaLSCloneSavedQueueDecimated(4096, 100, 100, &nret);
    EXPECT_TRUE(zentaLSQueueStack().empty());
    for (int c = 0; c < 8; ++c) EXPECT_EQ(nret(c), 100);

    for (int i = 0; i < 10000; ++i) zentaLSPutRefl(0, refl(i));
    for (int i = 0; i < 150; ++i) zentaLSPutRefl(1, refl(i));
    for (int i = 0; i < 5000; ++i) zentaLSPutRefl(3, refl(i));
    const auto before = allTags(zentaLSQueues());
    zentaLSSaveQueue(zentaLSQueues());
    zentaLSCloneSavedQueueDecimated(4096, 100, 100, &nret);
    ASSERT_EQ(zentaLSQueueStack().size(), 16u);
    EXPECT_EQ(nret(0), 40);  // 100 * 4096 / 10000
    EXPECT_EQ(nret(1), 100);
    EXPECT_EQ(nret(2), 100);  // empty
    EXPECT_EQ(nret(3), 81);   // 100 * 4096 / 5000
    ZentaLSReflQueue top[8];
    zentaLSReadTopOfQueueStack(top);
    EXPECT_EQ(tags(top[0]), picked(10000, 40, 100));
    EXPECT_EQ(top[0].size(), 4000u);
    EXPECT_EQ(tags(top[1]), before[1]);
    EXPECT_TRUE(top[2].empty());
    EXPECT_EQ(tags(top[3]), picked(5000, 81, 100));
    EXPECT_EQ(zentaLSQueueStack().size(), 16u);  // reading leaves the stack

    // a thinning below nmin is not made: 5000 with nmax 50 would keep 50
    zentaLSQueueStack().clear();
    zentaLSSaveQueue(zentaLSQueues());
    zentaLSCloneSavedQueueDecimated(50, 100, 100, &nret);
    EXPECT_EQ(nret(3), 100);
    zentaLSReadTopOfQueueStack(top);
    EXPECT_EQ(top[3].size(), 5000u);

    // two restores: the thinned set, then the saved one, which is the original
    zentaLSRestoreQueue(zentaLSQueues());
    EXPECT_EQ(tags(zentaLSQueues()[3]), before[3]);
    zentaLSRestoreQueue(zentaLSQueues());
    EXPECT_EQ(allTags(zentaLSQueues()), before);
    EXPECT_TRUE(zentaLSQueueStack().empty());
}

TEST_F(ZentaLSQueues, AnAppendThatCannotAllocateThrowsWithEveryQueueAsItWas) {
    fillQueues();
    zentaLSSetMaxQueueSize(3);  // queue 2 is full and drops its oldest, but not on a failed append
    const auto before = allTags(zentaLSQueues());
    const ZentaLSRefl r = refl(999);
    bool done = false;
    int failures = 0;
    for (long n = 0; !done && n < 200; ++n) {
        gFailIn = n;
        try {
            zentaLSPutRefl(2, r);
            done = true;
        } catch (const xrayc::XCErr& e) {
            gFailIn = -1;
            ++failures;
            std::string text;
            EXPECT_EQ(e.get(&text), (2010 << 16) | 2);
            EXPECT_NE(text.find("Requested number of reflections won't fit in queue"),
                      std::string::npos);
            EXPECT_EQ(allTags(zentaLSQueues()), before) << "allocation " << n;
        }
        gFailIn = -1;
    }
    ASSERT_TRUE(done);
    EXPECT_GT(failures, 0);
    auto after = before;
    after[2] = {201, 202, 999};
    EXPECT_EQ(allTags(zentaLSQueues()), after);
}

TEST_F(ZentaLSQueues, ASaveThatCannotAllocateLeavesTheStackAsItWas) {
    fillQueues();
    zentaLSSaveQueue(zentaLSQueues());  // one set below
    const auto before = allTags(zentaLSQueues());
    bool done = false;
    int failures = 0;
    for (long n = 0; !done && n < 500; ++n) {
        gFailIn = n;
        try {
            zentaLSSaveQueue(zentaLSQueues());
            done = true;
        } catch (const xrayc::XCErr& e) {
            gFailIn = -1;
            ++failures;
            EXPECT_EQ(e.get(), (2010 << 16) | 5);
            EXPECT_EQ(zentaLSQueueStack().size(), 8u) << "allocation " << n;
        }
        gFailIn = -1;
    }
    ASSERT_TRUE(done);
    EXPECT_GT(failures, 8);
    ASSERT_EQ(zentaLSQueueStack().size(), 16u);
    EXPECT_EQ(allTags(zentaLSQueues()), before);
    zentaLSRestoreQueue(zentaLSQueues());
    zentaLSRestoreQueue(zentaLSQueues());
    EXPECT_EQ(allTags(zentaLSQueues()), before);
}

TEST(ZentaLSDistinctSpots, ARepeatedRecordCountsOnceAndAnyDifferenceCounts) {
    const int ind[6] = {1, 2, 3, 0, 0, 0}, ind2[6] = {1, 2, 4, 0, 0, 0};
    const float ang[4] = {10.0f, 5.0f, 0.0f, 0.0f}, ang2[4] = {10.0f, 5.0f, 0.0f, 1e-6f};
    struct Case {
        int comp;
        const int* ind;
        float x;
        const float* ang;
        int want;  // distinct after adding it to the first spot
    };
    const Case kCases[] = {
        {1, ind, 100.0f, ang, 1},  {2, ind, 100.0f, ang, 2},
        {1, ind2, 100.0f, ang, 2}, {1, ind, std::nextafter(100.0f, 101.0f), ang, 2},
        {1, ind, 100.0f, ang2, 2},
    };
    for (const Case& c : kCases) {
        ZentaLSDistinctSpots d(20);
        for (int k = 0; k < 200; ++k) d.add(1, ind, 100.0f, 50.0f, ang);
        EXPECT_EQ(d.count(), 1);
        d.add(c.comp, c.ind, c.x, 50.0f, c.ang);
        EXPECT_EQ(d.count(), c.want) << c.comp << " " << c.x;
    }
    // counting stops at the limit
    ZentaLSDistinctSpots d(3);
    for (int k = 0; k < 10; ++k) d.add(1, ind, static_cast<float>(k), 0.0f, ang);
    EXPECT_EQ(d.count(), 3);
    EXPECT_TRUE(d.full());
}

}  // namespace
