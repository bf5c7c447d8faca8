#include "crystal/samp_lib.h"

#include <gtest/gtest.h>

namespace {

// Sample 1 holds file components 1 and 3, sample 2 file component 2, which is not wanted;
// sample 1 is modulated with one Q-vector. Set member by member, as the model's builder does.
SampCompound twoSamples() {
    SampCompound s;
    const int map[3] = {1, -2, 1};
    const int comp[3] = {1, 1, 2};
    for (int i = 0; i < 3; ++i) {
        s.m_iMap(i) = map[i];
        s.m_iComp(i) = comp[i];
    }
    s.m_nTotalComponents = 3;
    s.nSamples(2);
    s.s_nComponents(0, 2);
    s.s_iCompMap(0, 0, 1);
    s.s_iCompMap(0, 1, 3);
    s.sc_nInFile(0, 1, 2);
    s.s_nComponents(1, 1);
    s.s_iCompMap(1, 0, 2);
    s.sc_nInFile(1, 0, 1);
    s.sc_bIsWanted(1, 0, false);
    s.m_Sample[0].m_nSatIndices = 1;
    s.m_Sample[0].m_nTotIndices = 4;
    return s;
}

TEST(SampCompound, AFreshCompoundIsEmptyWithInitialSamples) {
    const SampCompound s;
    EXPECT_EQ(s.nSamples(), 0);
    EXPECT_EQ(s.nTotalComponents(), 0);
    EXPECT_EQ(s.nWanted(), 0);
    EXPECT_FALSE(s.bIsModulated());
    ASSERT_EQ(s.m_Sample.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(s.iMap(i), 0);
        EXPECT_EQ(s.s_iFriedel(i), 1);
        EXPECT_EQ(s.s_nTotIndices(i), 3);
        EXPECT_EQ(s.s_nSatIndices(i), 0);
        for (int c = 0; c < 8; ++c) EXPECT_EQ(s.s_iCompMap(i, c), 1);
        EXPECT_EQ(s.m_Sample[i].m_vGenCen.size(), 32u);
        EXPECT_EQ(s.m_Sample[i].m_vGenCen[0].size(), 6);
        const auto& sub = s.m_Sample[i].m_SSubsystem[3];
        EXPECT_EQ(sub.m_winv.nrows(), 6);
        EXPECT_DOUBLE_EQ(sub.m_fhxform(1, 1), 1.0);
        EXPECT_DOUBLE_EQ(sub.m_fhxform(0, 1), 0.0);
        EXPECT_EQ(sub.m_iq[2].size(), 3);
    }
    EXPECT_DOUBLE_EQ(s.sc_intercomponent(7, 7)(2, 2), 1.0);
    EXPECT_EQ(s.m_CIF.m_cellESD.size(), 6);
}

TEST(SampCompound, FileComponentAccessorsFallBackToTheFirstSample) {
    const SampCompound s = twoSamples();
    struct Case {
        int ninfile, sample, comp;
        bool wanted;
    };
    const Case kCases[] = {
        {0, 0, 0, true},  {1, 1, 0, false},
        {2, 0, 1, true},  {3, 0, 0, true},  // a slot not in use: map entry 0
        {8, 0, 0, false}, {-1, 0, 0, false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(s.f_iSample(c.ninfile), c.sample) << c.ninfile;
        EXPECT_EQ(s.f_iComp(c.ninfile), c.comp) << c.ninfile;
        EXPECT_EQ(s.f_bIsWanted(c.ninfile), c.wanted) << c.ninfile;
    }
    EXPECT_EQ(s.nWanted(), 2);
    EXPECT_TRUE(s.bIsModulated());
    EXPECT_TRUE(s.bIsWantedModulated());
    EXPECT_EQ(s.f_scf(1), "2.1(2)");
}

TEST(SampCompound, ComponentLabelsAndCheckedPointers) {
    SampCompound s = twoSamples();
    EXPECT_EQ(s.sc_SCF(0, 1), "1.2(3)");
    EXPECT_EQ(s.sc_SCF(1, 1), "0.0(0)");  // sample 2 has one component
    EXPECT_EQ(s.sc_SCF(2, 0), "0.0(0)");
    EXPECT_NE(s.s_pQi(0, 0, 0), nullptr);
    EXPECT_EQ(s.s_pQi(1, 0, 0), nullptr);  // no Q-vectors
    EXPECT_EQ(s.s_pQi(2, 0, 0), nullptr);  // sample index equal to the count
    EXPECT_EQ(s.s_pW(0, 4), nullptr);
    EXPECT_EQ(s.s_pvGenCen(0, -1), nullptr);
    EXPECT_NE(s.s_pFhXform(1, 3), nullptr);
    s.s_clearQ(0);
    EXPECT_EQ(s.s_nTotIndices(0), 3);
    EXPECT_FALSE(s.bIsModulated());
    s.s_clearQ(8);  // outside 0..7: nothing
}

TEST(SampCompound, ACopyIsIndependentOfItsSource) {
    SampCompound src = twoSamples();
    src.s_pW(0, 1)->resize(4, 4, 0, 0);
    *src.s_pW(0, 1) = 2.0;
    src.s_pvGenCen(0, 0)->az(3) = 0.5;
    src.sc_pori(0, 1)->setDistPix(123.0);
    src.sc_setCellESD(0, 0, std::vector<float>{1, 2, 3, 4, 5, 6}.data());

    SampCompound copy(src);
    SampCompound assigned;
    assigned = src;
    for (SampCompound* c : {&copy, &assigned}) {
        EXPECT_EQ(c->s_pW(0, 1)->nrows(), 4);
        EXPECT_DOUBLE_EQ((*c->s_pW(0, 1))(3, 3), 2.0);
        EXPECT_DOUBLE_EQ(c->s_pvGenCen(0, 0)->az(3), 0.5);
        EXPECT_DOUBLE_EQ(c->sc_ori(0, 1).dpix(), 123.0);
        EXPECT_DOUBLE_EQ(c->m_Sample[0].m_Component[0].m_CIF.m_cellESD(5), 6.0);
        *c->s_pW(0, 1) = 7.0;
        c->s_pvGenCen(0, 0)->az(3) = 9.0;
        c->sc_pori(0, 1)->setDistPix(1.0);
        c->m_iMap(0) = 5;
    }
    EXPECT_DOUBLE_EQ((*src.s_pW(0, 1))(0, 0), 2.0);
    EXPECT_DOUBLE_EQ(src.s_pvGenCen(0, 0)->az(3), 0.5);
    EXPECT_DOUBLE_EQ(src.sc_ori(0, 1).dpix(), 123.0);
    EXPECT_EQ(src.iMap(0), 1);
}

TEST(SampCompound, ResettingASampleKeepsOrientationsOnly) {
    SampCompound s = twoSamples();
    s.sc_pori(0, 1)->setDistPix(321.0);
    s.sc_bHasOrientation(0, 1, true);
    s.sc_pintercomponent(0, 1)->az(0, 1) = 0.25;
    s.sc_setOv(0, 1, 10, 8, 27.5, 0.9);
    s.m_Sample[0].init();
    EXPECT_DOUBLE_EQ(s.sc_ori(0, 1).dpix(), 321.0);
    EXPECT_FALSE(s.sc_bHasOrientation(0, 1));
    EXPECT_EQ(s.sc_nInFile(0, 1), 0);
    EXPECT_DOUBLE_EQ(s.sc_intercomponent(0, 1)(0, 1), 0.0);
    EXPECT_DOUBLE_EQ(s.sc_intercomponent(0, 1)(1, 1), 1.0);
    EXPECT_EQ(s.m_Sample[0].m_Component[1].m_CIF.m_n, 0);
    EXPECT_EQ(s.s_nComponents(0), 0);
}

TEST(SampCompound, MergeCIFTakesTheStatisticsOfTheComponentsInUse) {
    SampCompound s = twoSamples();
    SampCompound other = twoSamples();
    other.setOv(100, 90, 30.0, 0.95);
    other.s_setGl(1, 50, 2.0, 28.0);
    other.sc_setMC(0, 1, true, 32, 4000, 20.0, 15.0);
    other.sc_setOv(0, 2, 7, 7, 1.0, 1.0);  // beyond the sample's two components
    s.mergeCIF(other);
    EXPECT_EQ(s.m_CIF.m_n, 100);
    EXPECT_DOUBLE_EQ(s.m_CIF.m_fracobs, 0.95);
    EXPECT_EQ(s.m_Sample[1].m_CIF.m_gl_n, 50);
    EXPECT_TRUE(s.m_Sample[0].m_Component[1].m_CIF.m_bSimESDs);
    EXPECT_EQ(s.m_Sample[0].m_Component[1].m_CIF.m_nSimRefl, 4000);
    EXPECT_EQ(s.m_Sample[0].m_Component[2].m_CIF.m_n, 0);
}

}  // namespace
