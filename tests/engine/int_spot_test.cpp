/*
 * Checks that a new IntSpotInput takes its box sizes from the process-wide Profile defaults and
 * starts with cleared vectors and status, and that copies own their data. The fixture swaps in
 * known defaults around each test, so records must be built inside the test body.
 */
#include "engine/int_spot.h"

#include <gtest/gtest.h>

namespace {

class IntSpotRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        // Read the old half sizes before overwriting them, since TearDown puts them back for later
        // tests.
        Profile::getDefaultHalf(&z_, &y_, &x_);
        Profile::setDefaultSize(2, 3, 4);
    }
    void TearDown() override { Profile::setDefaultSize(z_, y_, x_); }
    int z_ = 0, y_ = 0, x_ = 0;
};

TEST_F(IntSpotRecord, FreshRecordHasDefaultBoxesAndClearVectors) {
    IntSpotInput s;
    for (const Profile* p : {&s.m_prof, &s.m_vprof, &s.m_model}) {
        // A half size h spans -h to h, so 2, 3, 4 give 5, 7, 9 points with origins at -h.
        EXPECT_EQ(p->profzdim(), 5);
        EXPECT_EQ(p->profydim(), 7);
        EXPECT_EQ(p->profxdim(), 9);
        EXPECT_EQ(p->profzorig(), -2);
        EXPECT_EQ(p->profxorig(), -4);
    }
    EXPECT_EQ(s.m_pinfo.size(), 16u);
    for (const auto& v : s.m_v0) {
        EXPECT_EQ(v.size(), 3);
        EXPECT_EQ(v.origin(), 0);
        EXPECT_EQ(v(2), 0.0);
    }
    EXPECT_EQ(s.m_portion.size(), RF_MAXSPOTCOMP);
    EXPECT_EQ(s.m_centroid.size(), 3);
    EXPECT_EQ(s.m_status.nset(), 0);
    EXPECT_EQ(s.m_iOvStrength, NO_OVERLAP);
}

TEST_F(IntSpotRecord, CopiesAreDeep) {
    IntSpotInput a;
    a.m_prof(1, -2, 3) = 7.0f;
    a.m_v0[4](1) = 2.5;
    a.m_pinfo[3].m_dZ = 1.25;
    a.m_centroid(0) = 11.0f;
    a.m_status.set(12);
    a.m_iSpotSeq = 42;
    IntSpotInput b(a);
    IntSpotInput c;
    c = a;
    // Altering the source after both copies exist exposes any storage still shared through the
    // copy constructor or assignment.
    a.m_prof(1, -2, 3) = 0.0f;
    a.m_v0[4](1) = 0.0;
    a.m_centroid(0) = 0.0f;
    for (const IntSpotInput* r : {&b, &c}) {
        EXPECT_EQ(r->m_prof(1, -2, 3), 7.0f);
        EXPECT_EQ(r->m_v0[4](1), 2.5);
        EXPECT_EQ(r->m_pinfo[3].m_dZ, 1.25);
        EXPECT_EQ(r->m_centroid(0), 11.0f);
        EXPECT_TRUE(r->m_status.isSet(12));
        EXPECT_EQ(r->m_iSpotSeq, 42);
    }
}

}  // namespace
