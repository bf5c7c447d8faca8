#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "refine/zentals.h"

namespace {

// One sample of ncomp components (and a second sample of one) at file numbers 0, 1, ...
SampCompound twoSamples(int ncomp) {
    SampCompound s;
    s.m_nSamples = 2;
    s.m_nTotalComponents = ncomp + 1;
    s.s_nComponents(0, ncomp);
    s.s_nComponents(1, 1);
    for (int c = 0; c < ncomp; ++c) s.sc_nInFile(0, c, c);
    s.sc_nInFile(1, 0, ncomp);
    return s;
}

// Overall entries c = 0.. with combined ESDs 0.001 (c + 1) (j + 1), volume ESD c + 1.5 and
// c + 100 thinned reflections.
ZentaLSSimResults combined(int nsim, ZentaLSType lstype) {
    ZentaLSSimResults r(nsim);
    r.overall().m_ilstype = lstype;
    for (int c = 0; c < 8; ++c) {
        auto& e = r.overall_comp(c);
        for (int j = 0; j < 6; ++j) e.m_cellesdall[j] = 0.001f * (c + 1) * (j + 1);
        e.m_volesdall = c + 1.5f;
        e.m_nrefl_decimated = c + 100;
    }
    return r;
}

class ZentalsMonteCarloSettings : public ::testing::Test {
  protected:
    void TearDown() override { mMonteCarloPar.init(); }
};

TEST_F(ZentalsMonteCarloSettings, SetStoresTheSevenValuesUnchanged) {
    const double mm = 12.5, sm = -3.0;
    zentalsSetMonteCarlo(-4, -1, mm, sm, 7, 50, true);
    EXPECT_EQ(mMonteCarloPar.nsimulations(), -4);
    EXPECT_EQ(mMonteCarloPar.iseed(), -1);
    EXPECT_EQ(mMonteCarloPar.machine_mic(), 12.5);
    EXPECT_EQ(mMonteCarloPar.spatial_mic(), -3.0);
    EXPECT_EQ(mMonteCarloPar.iverbosity(), 7);
    EXPECT_EQ(mMonteCarloPar.ireflim(), 50);
    EXPECT_TRUE(mMonteCarloPar.useSimESDs());
}

TEST_F(ZentalsMonteCarloSettings, ReplacingESDsTakesEachComponentsEntryOrTheSingleCells) {
    zentalsSetMonteCarlo(5, 0, 20.0, 30.0, 1, 4096, true);
    struct Case {
        ZentaLSType type;
        int entry[3];  // overall entry that gives each component its ESDs
    };
    const Case kCases[] = {{ALL_SEPARATE_CELLS, {0, 1, 2}}, {ALL_SINGLE_CELL, {0, 0, 0}}};
    for (const auto& k : kCases) {
        SampCompound s = twoSamples(3);
        s.sc_setVolESD(1, 0, 9.0);
        zentalsReplaceESDsWithMonteCarlo(0, combined(5, k.type), &s);
        for (int c = 0; c < 3; ++c) {
            const SampCIFStats& cif = s.m_Sample[0].m_Component[static_cast<size_t>(c)].m_CIF;
            const int e = k.entry[c];
            for (int j = 0; j < 6; ++j)
                EXPECT_DOUBLE_EQ(cif.m_cellESD(j), 0.001f * (e + 1) * (j + 1)) << c << " " << j;
            EXPECT_DOUBLE_EQ(cif.m_volESD, e + 1.5);
            EXPECT_TRUE(cif.m_bSimESDs);
            EXPECT_EQ(cif.m_nSim, 5);
            // the thinned count is always the component's own
            EXPECT_EQ(cif.m_nSimRefl, c + 100);
            EXPECT_EQ(cif.m_mMic, 20.0);
            EXPECT_EQ(cif.m_sMic, 30.0);
        }
        // the other sample and the components past the count stay as they were
        EXPECT_EQ(s.m_Sample[1].m_Component[0].m_CIF.m_volESD, 9.0);
        EXPECT_FALSE(s.m_Sample[1].m_Component[0].m_CIF.m_bSimESDs);
        EXPECT_FALSE(s.m_Sample[0].m_Component[3].m_CIF.m_bSimESDs);
    }
}

TEST_F(ZentalsMonteCarloSettings, ReplacingESDsOfASampleNotInTheModelChangesNothing) {
    for (int is : {-1, 2, 8, 100}) {
        SampCompound s = twoSamples(2);
        zentalsReplaceESDsWithMonteCarlo(is, combined(2, ALL_SEPARATE_CELLS), &s);
        for (int smp = 0; smp < 2; ++smp)
            EXPECT_FALSE(s.m_Sample[static_cast<size_t>(smp)].m_Component[0].m_CIF.m_bSimESDs)
                << is;
    }
    ZentaLSSimResults none;
    none.m_sim.clear();
    SampCompound s = twoSamples(2);
    zentalsReplaceESDsWithMonteCarlo(0, none, &s);
    EXPECT_FALSE(s.m_Sample[0].m_Component[0].m_CIF.m_bSimESDs);
}

}  // namespace
