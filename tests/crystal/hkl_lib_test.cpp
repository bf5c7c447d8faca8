#include "crystal/hkl_lib.h"

#include <gtest/gtest.h>

#include "crystal/samp_lib.h"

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

TEST(HKLs, LatticeCentringAbsences) {
    SampCompound s;
    s.nSamples(2);
    s.m_Sample[0].m_nGenCen = 1;
    s.s_pvGenCen(0, 0)->az(0) = 0.5;
    s.s_pvGenCen(0, 0)->az(1) = 0.5;
    HKLs::hklSetSampCompound(&s);
    struct Case {
        int latt, h, k, l;
        bool absent;
    };
    const Case kCases[] = {
        {hklLatticeP, 1, 0, 0, false},
        {hklLatticeA, 0, 1, 0, true},
        {hklLatticeA, 0, 1, -1, false},
        {hklLatticeB, -1, 0, 0, true},
        {hklLatticeC, 1, 1, 5, false},
        {hklLatticeC, 1, -2, 0, true},
        {hklLatticeF, 1, 1, 1, false},
        {hklLatticeF, 1, 1, 2, true},
        {hklLatticeF, -2, 0, 4, false},
        {hklLatticeI, 1, 1, 0, false},
        {hklLatticeI, 1, 1, 1, true},
        {hklLatticeI, -1, 0, 0, true},
        {hklLatticeRo, 1, 1, 0, false},
        {hklLatticeRo, 1, 0, 0, true},
        {hklLatticeRo, -1, 2, 0, false},
        {hklLatticeRr, 1, 1, 0, false},
        {hklLatticeRr, 0, 1, 0, true},
        {hklLatticeRr, 0, -1, 0, true},
        {hklLatticeGeneral, 1, 1, 0, false},
        {hklLatticeGeneral, 1, 0, 0, true},
        {hklLatticeGeneral, -3, 0, 7, true},
        {9, 1, 0, 0, false},
        {-1, 1, 0, 0, false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(HKLs::hklIsAbsent(0, c.latt, c.h, c.k, c.l, 0, 0, 0), c.absent)
            << c.latt << ": " << c.h << " " << c.k << " " << c.l;
        EXPECT_EQ(HKLs(c.h, c.k, c.l, 0, 0, 0).isAbsent(0, c.latt), c.absent);
    }
    // a sample without centring vectors, or outside the model, has no general absences
    EXPECT_FALSE(HKLs::hklIsAbsent(1, hklLatticeGeneral, 1, 0, 0, 0, 0, 0));
    EXPECT_FALSE(HKLs::hklIsAbsent(5, hklLatticeGeneral, 1, 0, 0, 0, 0, 0));
    HKLs::hklSetSampCompound(nullptr);
    EXPECT_FALSE(HKLs::hklIsAbsent(0, hklLatticeGeneral, 1, 0, 0, 0, 0, 0));
}

TEST(HKLs, ReciprocalLatticeVectorIncludesTheSatelliteTerms) {
    SampCompound s;
    s.nSamples(1);
    s.m_Sample[0].m_nSatIndices = 1;
    s.m_Sample[0].m_nTotIndices = 4;
    (*s.s_pQAll(0, 0))[0].az(0) = 0.25;
    (*s.s_pQAll(0, 0))[0].az(2) = 0.5;
    HKLs::hklSetSampCompound(&s);
    const double ort[9] = {0.1, 0, 0, 0, 0.2, 0, 0, 0, 0.5};  // a*, b*, c*
    const HKLs x(1, 2, 3, -2, 0, 0);
    EXPECT_DOUBLE_EQ(x.fh(0), 0.5);
    EXPECT_DOUBLE_EQ(x.fk(0), 2.0);
    EXPECT_DOUBLE_EQ(x.fl(0), 2.0);
    double v[3] = {9, 9, 9};
    x.toRLV(0, ort, v);
    EXPECT_DOUBLE_EQ(v[0], 0.05);
    EXPECT_DOUBLE_EQ(v[1], 0.4);
    EXPECT_DOUBLE_EQ(v[2], 1.0);
    // a sample outside 0..7 leaves the vector alone
    double w[3] = {9, 9, 9};
    x.toRLV(8, ort, w);
    EXPECT_EQ(w[0], 9.0);
    // without a model the plain indices count
    HKLs::hklSetSampCompound(nullptr);
    x.toRLV(0, ort, v);
    EXPECT_DOUBLE_EQ(v[0], 0.1);
    EXPECT_DOUBLE_EQ(v[2], 1.5);
}

}  // namespace
