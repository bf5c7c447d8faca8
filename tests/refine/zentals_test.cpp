#include "refine/zentals.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ZentalsStringToMask, ReadsDecimalHexadecimalAndMnemonics) {
    struct Case {
        const char* s;
        int want;
    };
    const Case kCases[] = {
        {"", 0},           {"   ", 0},          {"XY", 3},         {"xy", 3},
        {"YX", 3},         {"XX", 1},           {"S2H3", 0x2400},  {"qz", 0x10000},
        {"  LA", 0xC0},    {"q1Q2q3", 0xE0000}, {"h8", 0x8000000}, {"XYDPRWLAZT", 0x3FF},
        {"17", 17},        {"  42", 42},        {"0x1F", 31},      {"0X1f", 31},
        {" 0x400", 0x400}, {"-5", -5},          {"0", 0},
    };
    for (const auto& c : kCases) EXPECT_EQ(zentalsStringToMask(c.s), c.want) << '"' << c.s << '"';
}

TEST(ZentalsStringToMask, InvalidTextGivesTheNegativeCodeOfItsFault) {
    struct Case {
        const char* s;
        int want;
    };
    // -(p + 1) for the first character at position p that no row matches, -2 for a bare "0x",
    // -(e + 2) for a hexadecimal number the conversion stops in
    const Case kCases[] = {
        {"X Y", -2}, {"XYQ", -3}, {"S9", -1},   {"XY ", -3}, {"  XB", -4},
        {"0x", -2},  {"0xG", -3}, {"0x1G", -4}, {"q", -1},   {"H", -1},
    };
    for (const auto& c : kCases) EXPECT_EQ(zentalsStringToMask(c.s), c.want) << '"' << c.s << '"';
}

TEST(ZentalsMaskToString, JoinsTheSetBitsInTableOrderAndReadsBack) {
    EXPECT_EQ(zentalsMaskToString(0), "");
    EXPECT_EQ(zentalsMaskToString(3), "XY");
    EXPECT_EQ(zentalsMaskToString(0x4C0), "LAS2");
    EXPECT_EQ(zentalsMaskToString(0x1 | 0x8000000), "XH8");
    EXPECT_EQ(zentalsMaskToString(static_cast<int>(0xF0000000u)), "");  // bits 28..31 mean nothing
    // every single bit and every mask of bits 0..27 reads back to itself
    for (int bit = 0; bit < 28; ++bit) {
        EXPECT_EQ(zentalsStringToMask(zentalsMaskToString(1 << bit)), 1 << bit) << bit;
    }
    for (int mask : {0x0FFFFFFF, 0x0AAAAAAA, 0x05555555, 0x00F0F0F0})
        EXPECT_EQ(zentalsStringToMask(zentalsMaskToString(mask)), mask) << std::hex << mask;
}

TEST(ZentalsMaskTest, GivesTheRowOfASetBitAndEmptyTextsOtherwise) {
    std::string mnem = "old";
    std::string desc = "old";
    EXPECT_EQ(zentalsMaskTest(0x2400, 13, &mnem, &desc), 1);
    EXPECT_EQ(mnem, "H3");
    EXPECT_EQ(desc, "Hard Constraint, Component 3->1");
    EXPECT_EQ(zentalsMaskTest(0x10000, 16, &mnem, &desc), 1);
    EXPECT_EQ(mnem, "QZ");
    EXPECT_EQ(desc, "Q-vector Elements With Value=0");
    for (int ipos : {12, 28, -1, 31}) {
        mnem = desc = "old";
        EXPECT_EQ(zentalsMaskTest(-1 & ~0x1000, ipos, &mnem, &desc), 0) << ipos;
        EXPECT_EQ(mnem, "");
        EXPECT_EQ(desc, "");
    }
}

}  // namespace

namespace {

TEST(ZentaLSResults, ClearZeroesEveryFieldButKeepsTheCorrelationTexts) {
    ZentaLSResults r;
    ASSERT_EQ(r.m_shicor.size(), 10u);
    ASSERT_EQ(r.m_fhicor.size(), 10u);
    EXPECT_EQ(r.m_nhicor, 0);
    EXPECT_EQ(r.m_qvec2esdcor[2], 0.0f);
    r.m_istatus = 2;
    r.m_ort[8] = 1.5f;
    r.m_cell[0] = 10.0f;
    r.m_qvec2esdcor[2] = 0.25f;
    r.m_maxcycles = 25;
    r.m_gof = 1.1f;
    r.m_nhicor = 3;
    for (int i = 0; i < 3; ++i) {
        r.m_shicor[i] = "X_1:Y_1#" + std::to_string(i);
        r.m_fhicor[i] = 0.9f + 0.01f * static_cast<float>(i);
    }
    r.clear();
    EXPECT_EQ(r.m_istatus, 0);
    EXPECT_EQ(r.m_ort[8], 0.0f);
    EXPECT_EQ(r.m_cell[0], 0.0f);
    EXPECT_EQ(r.m_qvec2esdcor[2], 0.0f);
    EXPECT_EQ(r.m_maxcycles, 0);
    EXPECT_EQ(r.m_gof, 0.0f);
    EXPECT_EQ(r.m_nhicor, 0);
    ASSERT_EQ(r.m_shicor.size(), 10u);
    EXPECT_EQ(r.m_shicor[2], "X_1:Y_1#2");
    EXPECT_FLOAT_EQ(r.m_fhicor[1], 0.91f);
}

TEST(ZentaLSSimResults, HoldsTheSimulationsAndTheOverallRecord) {
    ZentaLSSimResults r(3);
    ASSERT_EQ(r.m_sim.size(), 4u);
    for (const auto& s : r.m_sim) ASSERT_EQ(s.m_compsim.size(), 8u);
    r.sim(0).m_gof = 1.5f;
    r.sim_comp(2, 7).m_cell[5] = 90.0f;
    r.overall().m_ilstype = 1;
    r.overall_comp(1).m_volesdall = 2.0f;
    EXPECT_EQ(&r.overall(), &r.sim(3));
    EXPECT_EQ(r.m_sim[2].m_compsim[7].m_cell[5], 90.0f);
    EXPECT_EQ(r.m_sim[3].m_compsim[1].m_volesdall, 2.0f);
    r.clear();
    ASSERT_EQ(r.m_sim.size(), 4u);
    EXPECT_EQ(r.sim(0).m_gof, 0.0f);
    EXPECT_EQ(r.sim_comp(2, 7).m_cell[5], 0.0f);
    EXPECT_EQ(r.overall().m_ilstype, 0);
    EXPECT_EQ(r.overall_comp(1).m_volesdall, 0.0f);
    ASSERT_EQ(r.overall().m_compsim.size(), 8u);
    EXPECT_EQ(ZentaLSSimResults(0).m_sim.size(), 1u);  // only the overall record
}

TEST(ZentaLSMonteCarloPar, StartsAtTheDefaultsAndInitRestoresThem) {
    ZentaLSMonteCarloPar p;
    EXPECT_EQ(p.nsimulations(), 32);
    EXPECT_EQ(p.iseed(), 0);
    EXPECT_EQ(p.iverbosity(), 1);
    EXPECT_EQ(p.ireflim(), 4096);
    EXPECT_EQ(p.machine_mic(), 20.0);
    EXPECT_EQ(p.spatial_mic(), 20.0);
    EXPECT_FALSE(p.useSimESDs());
    p.nsimulations(5);
    p.machine_mic(7.5);
    p.useSimESDs(true);
    EXPECT_EQ(p.nsimulations(), 5);
    EXPECT_EQ(p.machine_mic(), 7.5);
    p.init();
    EXPECT_EQ(p.nsimulations(), 32);
    EXPECT_EQ(p.machine_mic(), 20.0);
    EXPECT_FALSE(p.useSimESDs());
}

}  // namespace
