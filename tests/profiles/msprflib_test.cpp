#include "profiles/msprflib.h"

#include <gtest/gtest.h>

#include <cmath>

#include "geometry/reg_lib.h"
#include "xrayc/err_lib.h"

namespace {

// Regions of radius 100 about (256, 256): region 0 at the centre, the outer centres 75 away.
class MSProfileTest : public ::testing::Test {
  protected:
    void SetUp() override { regInit(100.0f, 256.0f, 256.0f); }
};

void setPoint(SProfile* p, int z, int y, int x, float isum, float wsum) {
    p->m_Isum(z, y, x) = isum;
    p->m_wsum(z, y, x) = wsum;
}

TEST_F(MSProfileTest, InitAppendsOneEntryPerRegion) {
    MSProfile s;
    s.init();
    EXPECT_EQ(s.m_profiles.size(), 9u);
    s.init();
    EXPECT_EQ(s.m_profiles.size(), 18u);
    s.reSize(2, 3, 2);
    EXPECT_EQ(s.m_profiles[17]->m_profyhalf, 3);
    SProfile ref;
    ref.reSize(3, 2, 2);
    s.reSize(ref);
    EXPECT_EQ(s.m_profiles[0]->m_profzhalf, 3);
    EXPECT_EQ(s.wtot(), 0.0f);
    // more entries than regions: no distance for the second group
    SProfile spot;
    spot.reSize(3, 2, 2);
    setPoint(&spot, 0, 0, 0, 1, 1);
    EXPECT_THROW(s.add(spot, 256, 256), xrayc::XCErr);
    s.destroy();
    EXPECT_TRUE(s.m_profiles.empty());
}

TEST_F(MSProfileTest, AddWeighsRegionsByInverseDistanceFlooredAtTen) {
    MSProfile s;
    s.init();
    s.reSize(2, 2, 2);
    SProfile spot;
    spot.reSize(2, 2, 2);
    setPoint(&spot, 0, 0, 0, 4, 1);
    s.add(spot, 256.0f, 256.0f);  // on region 0's centre: distance 10, not 0
    const double sum = 10 + 8 * 75;
    EXPECT_NEAR(s.m_profiles[0]->sum(), 10000 / (sum * 10), 1e-4);
    for (int j = 1; j < 9; ++j) EXPECT_NEAR(s.m_profiles[j]->sum(), 10000 / (sum * 75), 1e-4) << j;
    EXPECT_EQ(s.wtot(), 9.0f);

    // on region 1's centre (75 to the right) the ratio of regions 1 and 0 turns over
    MSProfile t;
    t.init();
    t.reSize(2, 2, 2);
    t.add(spot, 331.0f, 256.0f);
    EXPECT_NEAR(t.m_profiles[1]->sum() / t.m_profiles[0]->sum(), 75.0 / 10.0, 1e-4);

    SProfile empty;
    empty.reSize(2, 2, 2);
    t.add(empty, 256.0f, 256.0f);  // nothing to add
    EXPECT_EQ(t.wtot(), 9.0f);
}

// One model entry (6000 at A, 4000 at B, given at half scale) and one working entry (value 1
// at A, 3 at C, total 5).
void updateFixture(MSProfile* model, MSProfile* work) {
    model->init();
    work->init();
    model->reSize(2, 2, 2);
    work->reSize(2, 2, 2);
    SProfile& m = *model->m_profiles[4];
    setPoint(&m, 0, 0, 0, 3000, 1);
    setPoint(&m, 0, 0, 1, 2000, 1);
    m.m_wtot = 2;
    SProfile& w = *work->m_profiles[4];
    setPoint(&w, 0, 0, 0, 2, 2);
    setPoint(&w, 1, 0, 0, 3, 1);
}

TEST_F(MSProfileTest, UpdateBlendsNormalisedModelAndScaledWorkingProfile) {
    struct Case {
        int icorrel;
        float a;  // (k - 1) * 6000 + 1 * 10000 / 5
    };
    const Case kCases[] = {{0, 8000}, {1, 8000}, {2, 8000}, {4, 20000}};
    for (const Case& c : kCases) {
        MSProfile model, work;
        updateFixture(&model, &work);
        model.update(work, c.icorrel);
        const SProfile& m = *model.m_profiles[4];
        EXPECT_NEAR(m.m_Isum(0, 0, 0), c.a, 1e-2) << c.icorrel;
        EXPECT_NEAR(m.m_Isum(1, 0, 0), 6000, 1e-2) << c.icorrel;  // no model before: 3 * 2000
        EXPECT_NEAR(m.m_Isum(0, 0, 1), 4000, 1e-2) << c.icorrel;  // no working weight: kept
        EXPECT_EQ(m.m_wsum(0, 0, 0), 1.0f);
        EXPECT_EQ(m.m_wsum(1, 0, 0), 1.0f);
        EXPECT_EQ(m.m_wtot, 3.0f);  // one touched voxel had no weight
        EXPECT_EQ(model.wtot(), 3.0f);
        EXPECT_EQ(model.m_profiles[3]->sum(), 0.0f);  // no working total: unchanged
    }
    MSProfile model, work, fewer;
    updateFixture(&model, &work);
    EXPECT_THROW(model.update(fewer, 4), xrayc::XCErr);
    work.m_profiles[4]->reSize(2, 2, 3);
    setPoint(work.m_profiles[4].get(), 0, 0, 0, 2, 1);
    EXPECT_THROW(model.update(work, 4), xrayc::XCErr);
}

TEST_F(MSProfileTest, ProcessWideSetsUpdateOnlyFromSpotsAndEmptyTheWorkingSet) {
    MSProfile& model = msprfModel();
    MSProfile& work = msprfWorking();
    EXPECT_EQ(&msprfModel(), &model);
    model.init();
    work.init();
    model.reSize(2, 2, 2);
    work.reSize(2, 2, 2);
    setPoint(model.m_profiles[0].get(), 0, 0, 0, 500, 1);

    msprfUpdateModelAndClearWorking(4);  // no spot since the last update
    EXPECT_EQ(model.m_profiles[0]->m_Isum(0, 0, 0), 500.0f);
    EXPECT_EQ(model.wtot(), 0.0f);

    SProfile spot;
    spot.reSize(2, 2, 2);
    setPoint(&spot, 0, 1, 0, 7, 1);
    msprfAddToWorking(spot, 256.0f, 256.0f);
    EXPECT_GT(work.wtot(), 0.0f);
    msprfUpdateModelAndClearWorking(4);
    // 3 parts of the normalised old model, one of the spot moved to the centre and scaled
    // to 10000; regions with no model take the spot alone
    EXPECT_NEAR(model.m_profiles[0]->m_Isum(0, 0, 0), 40000.0f, 1e-1);
    EXPECT_NEAR(model.m_profiles[3]->m_Isum(0, 0, 0), 10000.0f, 1e-1);
    EXPECT_EQ(model.m_profiles[3]->m_wsum(0, 0, 0), 1.0f);
    EXPECT_EQ(model.wtot(), 8.0f);
    EXPECT_EQ(work.wtot(), 0.0f);
    for (const auto& e : work.m_profiles) EXPECT_EQ(e->sum(), 0.0f);
    model.destroy();
    work.destroy();
}

TEST_F(MSProfileTest, BlendOfEqualEntriesIsThatProfileAnywhere) {
    MSProfile s;
    s.init();
    s.reSize(2, 2, 2);
    for (auto& e : s.m_profiles) {
        setPoint(e.get(), 0, 0, 0, 12000, 2);  // value 6000
        setPoint(e.get(), 1, 0, -1, 3000, 1);
        setPoint(e.get(), -2, 2, 2, 1000, 1);
    }
    const float kPos[][2] = {{256, 256}, {331, 256}, {10, 500}, {300, 230}};
    for (const auto& pos : kPos) {
        SProfile p;
        p.reSize(2, 2, 2);
        setPoint(&p, 1, 1, 1, 99, 1);  // emptied first
        s.getProfile(pos[0], pos[1], &p);
        EXPECT_NEAR(p.m_Isum(0, 0, 0), 6000.0f, 1e-1) << pos[0];
        EXPECT_NEAR(p.m_Isum(1, 0, -1), 3000.0f, 1e-1) << pos[0];
        EXPECT_NEAR(p.m_Isum(-2, 2, 2), 1000.0f, 1e-1) << pos[0];
        EXPECT_EQ(p.m_wsum(0, 0, 0), 1.0f);
        EXPECT_EQ(p.m_Isum(1, 1, 1), 0.0f);
        EXPECT_EQ(p.m_wsum(1, 1, 1), 0.0f);
        EXPECT_EQ(p.m_wtot, 27.0f);  // three weighted voxels in each of nine entries
    }
    SProfile wrong;
    wrong.reSize(2, 2, 3);
    EXPECT_THROW(s.getProfile(256, 256, &wrong), xrayc::XCErr);

    // no weight anywhere: an empty blend
    MSProfile e;
    e.init();
    e.reSize(2, 2, 2);
    SProfile p;
    p.reSize(2, 2, 2);
    e.getProfile(256, 256, &p);
    EXPECT_EQ(p.sum(), 0.0f);
    EXPECT_EQ(p.m_wtot, 0.0f);
}

}  // namespace
