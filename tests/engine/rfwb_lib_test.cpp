#include "engine/rfwb_lib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/int_lib.h"

namespace {

// Spots are told apart by iKey; positions are in pixels, the scan angle in degrees. With a
// twin box ratio below -1 the overlap test is the box test alone: |dx| < 5, |dy| < 5 and
// |dz| < 1 overlap.
struct Spot {
    RfReflection rf[RF_MAXSPOTCOMP];
};

Spot makeSpot(int key, int strength, std::vector<std::vector<float>> comps, int nSlots = -1) {
    Spot s;
    for (RfReflection& r : s.rf) r.iComponentNum = -999;
    for (size_t i = 0; i < comps.size(); ++i) {
        RfReflection& r = s.rf[i];
        r.iComponentNum = static_cast<int>(i) + 1;
        r.xyPredRaw = CoordXYRaw(comps[i][0], comps[i][1]);
        r.fRPred = comps[i][2];
    }
    s.rf[0].iKey = key;
    s.rf[0].nSlots = nSlots >= 0 ? nSlots : static_cast<int>(comps.size());
    s.rf[0].iOvStrength = strength;
    return s;
}

class Rfwb : public ::testing::Test {
  protected:
    void SetUp() override { rfwbInit(); }
    void TearDown() override { rfwbTerm(); }

    bool add(Spot& s) { return rfwbAdd(s.rf, 512, 512, xf, box, -1.5, 0.95, 0.5, false); }
    // Keys of the held spots, in buffer order.
    static std::vector<int> heldKeys() {
        std::vector<int> k;
        for (size_t i = 0; i < rfwbCache().size(); ++i) k.push_back(rfwbCache()[i].m_rf[0].iKey);
        return k;
    }
    static bool flag4(const RfReflection* rf) { return rf[0].status.isSet(4); }
    static bool heldFlag4(size_t i) { return flag4(rfwbCache()[i].m_rf); }

    Xforms xf;
    xrayc::DVector box{3, 0, 5.0, 5.0, 1.0};
};

// Runs frame steps as the engine does: each spot of a step is offered, then every spot whose
// count reached the release count is handed back; the counters go up after the step's last
// spot. Records the step in which each key came back and after how many spots of that step.
struct Returned {
    int step;
    int afterSpots;
    bool flag4;
};
void runStep(int step, std::vector<Spot> spots, int release, std::map<int, Returned>* back,
             const std::function<bool(Spot&)>& add) {
    int handled = 0;
    for (Spot& s : spots) {
        add(s);
        ++handled;
        RfReflection out[RF_MAXSPOTCOMP];
        while (rfwbReleaseReflection(release, out))
            (*back)[out[0].iKey] = {step, handled, out[0].status.isSet(4)};
    }
    rfwbUpdateCounters();
}

TEST_F(Rfwb, PartialSpotComesBackAfterTheWindowRightAfterTheFirstSpot) {
    struct Case {
        int release;  // 2h + 1 with half-width 3; 2 with wide frames after the end of the data
        int heldIn;
        int wantBack;
    };
    for (const Case& c : {Case{7, 10, 18}, Case{2, 10, 13}}) {
        rfwbInit();
        std::map<int, Returned> back;
        auto add = [&](Spot& s) { return this->add(s); };
        for (int step = 1; step <= 20; ++step) {
            std::vector<Spot> spots;
            // far-apart unrelated NO_OVERLAP spots, two per step
            spots.push_back(makeSpot(1000 + step, NO_OVERLAP, {{400.0f, 400.0f, step * 10.0f}}));
            if (step == c.heldIn)
                spots.push_back(
                    makeSpot(7, PARTIAL, {{100.0f, 100.0f, 5.0f}, {102.0f, 100.0f, 5.0f}}));
            spots.push_back(makeSpot(2000 + step, NO_OVERLAP, {{300.0f, 300.0f, step * 10.0f}}));
            runStep(step, spots, c.release, &back, add);
            if (step == c.heldIn) {
                EXPECT_EQ(heldKeys(), std::vector<int>{7});
                EXPECT_FALSE(heldFlag4(0));
            }
        }
        ASSERT_EQ(back.count(7), 1u) << c.release;
        EXPECT_EQ(back[7].step, c.wantBack) << c.release;
        EXPECT_EQ(back[7].afterSpots, 1) << c.release;
        EXPECT_FALSE(back[7].flag4);
        EXPECT_EQ(back.size(), 1u);
        EXPECT_TRUE(rfwbCache().empty());
    }
}

// A run that ends with spots still held (a failed run drains nothing) must not hand them to
// the next run, nor age the next run's spots with its own counts.
TEST_F(Rfwb, InitAfterUseStartsAsTheFirstInit) {
    // (key, step) of every spot handed back over eight steps, release count 3
    using Back = std::vector<std::pair<int, int>>;
    auto useOnce = [&](int key) {
        Spot s = makeSpot(key, PARTIAL, {{100.0f, 100.0f, 5.0f}, {102.0f, 100.0f, 5.0f}});
        EXPECT_TRUE(add(s));
        RfReflection out[RF_MAXSPOTCOMP];
        Back back;
        for (int step = 0; step < 8; ++step) {
            while (rfwbReleaseReflection(3, out)) back.emplace_back(out[0].iKey, step);
            rfwbUpdateCounters();
        }
        return back;
    };
    EXPECT_EQ(useOnce(7), (Back{{7, 4}}));
    Spot stay = makeSpot(8, PARTIAL, {{200.0f, 200.0f, 5.0f}, {202.0f, 200.0f, 5.0f}});
    ASSERT_TRUE(add(stay));
    rfwbUpdateCounters();

    rfwbInit();
    EXPECT_TRUE(rfwbCache().empty());
    EXPECT_EQ(useOnce(9), (Back{{9, 4}}));  // after the same window as the first
    EXPECT_TRUE(rfwbCache().empty());
}

TEST_F(Rfwb, OnlyPartialSpotsAreHeldWithoutANeighbour) {
    struct Case {
        int strength;
        bool held;
    };
    for (const Case& c :
         {Case{NO_OVERLAP, false}, Case{STRONG, false}, Case{FULL, false}, Case{PARTIAL, true}}) {
        rfwbInit();
        Spot s = makeSpot(1, c.strength, {{50.0f, 50.0f, 1.0f}, {51.0f, 50.0f, 1.0f}});
        EXPECT_EQ(add(s), c.held) << c.strength;
        EXPECT_EQ(rfwbCache().size(), c.held ? 1u : 0u);
        EXPECT_FALSE(flag4(s.rf));
    }
}

TEST_F(Rfwb, OverlapWithASpotHeldEarlierFlagsBothOnce) {
    Spot a = makeSpot(1, PARTIAL, {{100.0f, 100.0f, 10.0f}});
    Spot b = makeSpot(2, PARTIAL, {{103.0f, 100.0f, 10.0f}});
    ASSERT_TRUE(add(a));
    ASSERT_TRUE(add(b));
    rfwbUpdateCounters();
    // overlaps both held spots, which were held in the step before: only the first is flagged
    Spot c = makeSpot(3, FULL, {{200.0f, 0.0f, 0.0f}, {101.5f, 101.0f, 10.5f}});
    EXPECT_TRUE(add(c));
    EXPECT_TRUE(flag4(c.rf));
    EXPECT_EQ(heldKeys(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(heldFlag4(0));
    EXPECT_FALSE(heldFlag4(1));
    EXPECT_TRUE(heldFlag4(2));  // the copy holds the flag too
    // a spot overlapping only one held in this same step is held, and no one is flagged
    Spot f = makeSpot(6, PARTIAL, {{300.0f, 300.0f, 0.0f}});
    ASSERT_TRUE(add(f));
    Spot d = makeSpot(4, STRONG, {{302.0f, 303.0f, 0.5f}});
    EXPECT_TRUE(add(d));
    EXPECT_FALSE(flag4(d.rf));
    EXPECT_EQ(heldKeys(), (std::vector<int>{1, 2, 3, 6, 4}));
    EXPECT_FALSE(heldFlag4(3));
    EXPECT_FALSE(heldFlag4(4));
    // a spot near none of them is not held
    Spot e = makeSpot(5, STRONG, {{210.0f, 3.0f, 0.5f}});
    EXPECT_FALSE(add(e));
}

TEST_F(Rfwb, EmptySlotsAndRecordsBeyondTheSlotCountStayOutOfTheSearch) {
    Spot a = makeSpot(1, PARTIAL, {{100.0f, 100.0f, 10.0f}, {300.0f, 300.0f, 10.0f}});
    a.rf[1].iComponentNum = -999;  // an empty slot at a position that would overlap
    ASSERT_TRUE(add(a));           // held in this step: a match leaves no flag to tell cases apart
    struct Case {
        std::vector<std::vector<float>> comps;
        int nSlots;
        bool held;
    };
    const Case kCases[] = {
        {{{301.0f, 300.0f, 10.0f}}, 1, false},                      // only near the empty slot
        {{{0.0f, 0.0f, 0.0f}, {101.0f, 100.0f, 10.0f}}, 1, false},  // beyond nSlots
        {{{0.0f, 0.0f, 0.0f}, {101.0f, 100.0f, 10.0f}}, 2, true},
        {{{0.0f, 0.0f, 0.0f}, {101.0f, 100.0f, 10.0f}}, 40, true},  // held to 12 records
        {{{101.0f, 100.0f, 10.0f}}, -5, false},                     // no records at all
    };
    for (const Case& c : kCases) {
        Spot s = makeSpot(9, STRONG, c.comps);
        s.rf[0].nSlots = c.nSlots;
        EXPECT_EQ(add(s), c.held) << c.nSlots;
        if (c.held) rfwbCache().erase(rfwbCache().size() - 1);
    }
    EXPECT_EQ(heldKeys(), std::vector<int>{1});
    EXPECT_FALSE(heldFlag4(0));
}

TEST_F(Rfwb, SpotsComeBackInHoldOrderAndTheDrainHandsBackTheRest) {
    for (int key = 1; key <= 5; ++key) {
        Spot s = makeSpot(key, PARTIAL, {{40.0f * key, 10.0f, 0.0f}});
        ASSERT_TRUE(add(s));
        if (key == 2 || key == 4) rfwbUpdateCounters();
    }
    rfwbUpdateCounters();  // counts: 1 and 2 at 2, 3 and 4 at 1, 5 at 0
    RfReflection out[RF_MAXSPOTCOMP];
    std::vector<int> got;
    while (rfwbReleaseReflection(1, out)) got.push_back(out[0].iKey);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(rfwbReleaseReflection(1, out));
    // a spot held in the step now running (count -1) comes back through the drain too
    Spot late = makeSpot(6, PARTIAL, {{400.0f, 10.0f, 0.0f}});
    ASSERT_TRUE(add(late));
    got.clear();
    while (rfwbDrainReflection(out)) got.push_back(out[0].iKey);
    EXPECT_EQ(got, (std::vector<int>{5, 6}));
    EXPECT_TRUE(rfwbCache().empty());
    EXPECT_EQ(out[0].iComponentNum, 1);
    EXPECT_EQ(out[1].iComponentNum, -999);  // empty slots come back as they were
}

TEST(RfWBCacheVector, GrowsBy256AndKeepsOrderOnRemoval) {
    RfWBCacheVector v;
    RfReflection rf[RF_MAXSPOTCOMP];
    auto push = [&](int key) {
        rf[0].iKey = key;
        v.append(rf);
    };
    for (int i = 0; i < 300; ++i) push(i);
    EXPECT_EQ(v.size(), 300u);
    EXPECT_EQ(v.capacity(), 512u);
    v.erase(0);
    v.erase(0);
    v.erase(100);  // key 102
    ASSERT_EQ(v.size(), 297u);
    EXPECT_EQ(v[0].m_rf[0].iKey, 2);
    EXPECT_EQ(v[99].m_rf[0].iKey, 101);
    EXPECT_EQ(v[100].m_rf[0].iKey, 103);
    EXPECT_EQ(v[296].m_rf[0].iKey, 299);
    // filling up again reuses the room the front left before growing
    for (int i = 300; i < 515; ++i) push(i);
    EXPECT_EQ(v.size(), 512u);
    EXPECT_EQ(v.capacity(), 512u);
    EXPECT_EQ(v[0].m_rf[0].iKey, 2);
    EXPECT_EQ(v[511].m_rf[0].iKey, 514);
    push(515);
    EXPECT_EQ(v.capacity(), 768u);
    EXPECT_EQ(v[512].m_rf[0].iKey, 515);
    EXPECT_EQ(v[512].m_noncontribFrameCount, -1);
}

// Needs a process in which no run ever started, hence its own child process.
TEST(RfwbDeathTest, TermBeforeAnyInitLeavesTheBuffer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Xforms xf;
            xrayc::DVector box(3, 0, 5.0, 5.0, 1.0);
            Spot s = makeSpot(1, PARTIAL, {{1.0f, 1.0f, 1.0f}});
            const bool held = rfwbAdd(s.rf, 64, 64, xf, box, -1.5, 0.95, 0.5, false);
            rfwbTerm();
            const bool kept = rfwbCache().size() == 1;
            rfwbInit();
            rfwbAdd(s.rf, 64, 64, xf, box, -1.5, 0.95, 0.5, false);
            rfwbTerm();
            std::exit(held && kept && rfwbCache().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
