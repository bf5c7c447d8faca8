#include "crystal/hkl_lib.h"

#include <gtest/gtest.h>

namespace {

TEST(HklGetLatticeText, GivesTheShortAndLongTextOfEveryCode) {
    struct Case {
        int code;
        const char* shortText;
        const char* longText;
    };
    const Case kCases[] = {
        {hklLatticeP, "P", "P (Primitive)"},
        {hklLatticeA, "A", "A (A-centered)"},
        {hklLatticeB, "B", "B (B-centered)"},
        {hklLatticeC, "C", "C (C-centered)"},
        {hklLatticeF, "F", "F (Face-centered)"},
        {hklLatticeI, "I", "I (Body-centered)"},
        {hklLatticeRo, "Ro", "Ro (R-obverse)"},
        {hklLatticeRr, "Rr", "Rr (R-reverse)"},
        {hklLatticeGeneral, "X", "X (General centering)"},
        {hklLatticeNumCodes, "?", "Unkown"},
        {-1, "?", "Unkown"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(hklGetLatticeText(c.code, false), c.shortText) << c.code;
        EXPECT_EQ(hklGetLatticeText(c.code, true), c.longText) << c.code;
    }
    EXPECT_EQ(hklLatticeNumCodes, 9);
}

TEST(HKLs, HoldsSixIndicesAndTellsSatellites) {
    const HKLs zero;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(zero.hkl()[i], 0);
    EXPECT_TRUE(zero.bIsNonSatellite());

    HKLs a(1, -2, 3, 0, 0, 0);
    EXPECT_EQ(a.h(), 1);
    EXPECT_EQ(a.k(), -2);
    EXPECT_EQ(a.l(), 3);
    EXPECT_FALSE(a.bIsSatellite());
    for (int which = 3; which < 6; ++which) {
        HKLs s = a;
        s.m_indices[which] = -1;
        EXPECT_TRUE(s.bIsSatellite()) << which;
        EXPECT_FALSE(s.bIsNonSatellite()) << which;
    }
    a.p(4);
    a.m(2);
    EXPECT_EQ(a.m(), 2);
    EXPECT_EQ(a.n(), 0);
    EXPECT_EQ(a.p(), 4);

    // from a count and an array: the rest are 0, and the count is held to 0..6
    const int v[7] = {5, 6, 7, 8, 9, 10, 11};
    struct Case {
        int n;
        int want[6];
    };
    const Case kCases[] = {{4, {5, 6, 7, 8, 0, 0}},
                           {6, {5, 6, 7, 8, 9, 10}},
                           {7, {5, 6, 7, 8, 9, 10}},
                           {-1, {0, 0, 0, 0, 0, 0}}};
    for (const auto& c : kCases) {
        const HKLs x(c.n, v);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(x.hkl()[i], c.want[i]) << c.n << " " << i;
    }
}

}  // namespace
