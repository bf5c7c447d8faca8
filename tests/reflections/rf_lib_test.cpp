#include "reflections/rf_lib.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

SpotStatus withFlags(std::initializer_list<int> flags) {
    SpotStatus s;
    for (int f : flags) s.set(f);
    return s;
}

TEST(SpotStatus, PacksFifteenFlagsIntoTheStatusCode) {
    // flag of each code bit, lowest bit first
    const int kFlagOfBit[15] = {3, 2, 1, 14, 16, 13, 9, 4, 8, 6, 10, 5, 0, 11, 12};
    for (int b = 0; b < 15; ++b) {
        EXPECT_EQ(withFlags({kFlagOfBit[b]}).bitmask(), 1 << b) << kFlagOfBit[b];
        SpotStatus s = withFlags({7, 15, 17});
        s.bitmask(1 << b);  // unpacking clears every other flag first
        EXPECT_EQ(s.nset(), 1);
        EXPECT_TRUE(s.isSet(kFlagOfBit[b])) << b;
    }
    EXPECT_EQ(withFlags({7, 15, 17}).bitmask(), 0);
    EXPECT_EQ(withFlags({3, 16}).bitmask(), 0x11);
    SpotStatus s;
    s.bitmask(0x11);
    EXPECT_EQ(s.nset(), 2);
    EXPECT_TRUE(s.isSet(3) && s.isSet(16));
    s.bitmask(0x1ff);  // the low 8 bits of a text line, and bit 8
    for (int f : {3, 2, 1, 14, 16, 13, 9, 4, 8}) EXPECT_TRUE(s.isSet(f)) << f;
    EXPECT_EQ(s.nset(), 9);
    s.bitmask(0x7fff);
    EXPECT_EQ(s.nset(), 15);
    EXPECT_EQ(s.bitmask(), 0x7fff);
}

TEST(SpotStatus, PredicatesAllowOnlyTheirFlags) {
    struct Case {
        std::vector<int> flags;
        bool output, updating, partition, companion;
    };
    const Case kCases[] = {
        {{}, true, true, true, true},
        {{2, 13, 15}, true, true, false, false},
        {{2, 7, 15, 17}, false, true, true, false},
        {{2, 13, 15, 12}, false, false, false, false},
        {{7}, false, true, true, true},
        {{17}, true, true, true, true},
        {{14}, true, false, false, false},
        {{16}, true, false, false, false},
        {{13}, true, true, false, false},
        {{0}, false, false, false, false},
    };
    for (const auto& c : kCases) {
        SpotStatus s;
        for (int f : c.flags) s.set(f);
        const std::string what = ::testing::PrintToString(c.flags);
        EXPECT_EQ(s.isOkForOutput(), c.output) << what;
        EXPECT_EQ(s.isOkForPerFrameStats(), c.output) << what;
        EXPECT_EQ(s.isOkForUpdating(), c.updating) << what;
        EXPECT_EQ(s.isOkForModelProfileUpdating(), c.updating) << what;
        EXPECT_EQ(s.isOkForOrientationUpdating(), c.updating) << what;
        EXPECT_EQ(s.isOkForPartitionTableUpdating(), c.partition) << what;
        EXPECT_EQ(s.isOkForSplittingVectorUpdating(), c.partition) << what;
        EXPECT_EQ(s.isOkForCompanionProfileUpdating(), c.companion) << what;
    }
}

TEST(SpotStatus, InactiveNeedsBothFlagsAndMergeOrsTheFlags) {
    EXPECT_FALSE(withFlags({2}).isInactive());
    EXPECT_FALSE(withFlags({10}).isInactive());
    SpotStatus s;
    s.setInactive();
    EXPECT_TRUE(s.isInactive());
    EXPECT_EQ(s.bitmask(), 0x0402);
    s.merge(withFlags({5, 17}));
    EXPECT_EQ(s.nset(), 4);
    EXPECT_TRUE(s.isSet(17) && s.isSet(5));
    s.clear(2);
    EXPECT_TRUE(s.isClear(2));
    EXPECT_FALSE(s.isInactive());
    s.clear();
    EXPECT_EQ(s.nset(), 0);
    EXPECT_EQ(SpotStatus::size(), 18);
}

TEST(RfReflection, ClearZeroesTheFileMembersAndKeepsTheWorkingValues) {
    RfReflection r;
    EXPECT_EQ(r.status.nset(), 0);
    EXPECT_EQ(r.xyPredRaw.m_x, 0.0f);
    EXPECT_EQ(r.fXYGeo.m_y, 0.0f);
    r.iHKLs = HKLs(1, 2, 3, 4, 5, 6);
    r.fI = 10.0f;
    r.cosD[2] = 0.5f;
    r.status.set(4);
    r.xyzPred[1] = 3.0f;
    r.iMult = -2;
    r.fXYGeo = CoordXYGeo(1.5f, 2.5f);
    r.iComponentNum = -3;
    r.fHKL[0] = 0.25f;
    r.fIRaw = 7.0f;
    r.xyObsRaw = CoordXYRaw(11.0f, 12.0f);
    r.bUnwanted = true;
    r.fMaxFrame = 9.0f;
    r.fRPred = 0.125f;
    r.clear();
    EXPECT_EQ(r.iHKLs.h(), 0);
    EXPECT_EQ(r.iHKLs.p(), 0);
    EXPECT_EQ(r.fI, 0.0f);
    EXPECT_EQ(r.cosD[2], 0.0f);
    EXPECT_EQ(r.status.nset(), 0);
    EXPECT_EQ(r.xyzPred[1], 0.0f);
    EXPECT_EQ(r.iMult, 0);
    EXPECT_EQ(r.fXYGeo.m_x, 0.0f);
    EXPECT_EQ(r.iComponentNum, 0);
    EXPECT_EQ(r.fHKL[0], 0.0f);
    // the integration engine's working values stay
    EXPECT_EQ(r.fIRaw, 7.0f);
    EXPECT_EQ(r.xyObsRaw.m_y, 12.0f);
    EXPECT_TRUE(r.bUnwanted);
    EXPECT_EQ(r.fMaxFrame, 9.0f);
    EXPECT_EQ(r.fRPred, 0.125f);
}

}  // namespace
