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

// ---------------------------------------------------------------- allocation failures
//
// Replaced global allocation: when armed, the n-th allocation from now fails (nothrow forms
// give null, the others throw), so a test can fail each allocation of a call in turn.

#include <cstdlib>
#include <new>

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

// ---------------------------------------------------------------- settings

#include <cmath>

#include "geometry/geo_lib.h"
#include "xrayc/err_lib.h"

namespace {

TEST(ZentalsSetWtAndFilt, HoldsTheIntegersToTheirBoundsAndStoresTheRealsAsGiven) {
    EXPECT_EQ(mWtMeth, 2);  // the values at start
    EXPECT_EQ(mSvdFilt, 0.0001f);
    EXPECT_EQ(mMarq, 0.001f);
    EXPECT_EQ(mZWt, 1.0f);
    EXPECT_EQ(mLimit, 25);
    EXPECT_EQ(mSvdMin, 1);
    struct Case {
        int method, limit, svdmin;
        int wantMethod, wantLimit, wantSvdmin;
    };
    const Case kCases[] = {
        {5, 0, 50, 2, 1, 10}, {-1, 500, -3, 0, 100, 0}, {1, 40, 3, 1, 40, 3},
        {0, 1, 0, 0, 1, 0},   {2, 100, 10, 2, 100, 10},
    };
    for (const auto& c : kCases) {
        zentalsSetWtAndFilt(c.method, -0.5f, 1e-7f, 4.0f, c.limit, c.svdmin);
        EXPECT_EQ(mWtMeth, c.wantMethod) << c.method;
        EXPECT_EQ(mLimit, c.wantLimit) << c.limit;
        EXPECT_EQ(mSvdMin, c.wantSvdmin) << c.svdmin;
        EXPECT_EQ(mSvdFilt, -0.5f);
        EXPECT_EQ(mMarq, 1e-7f);
        EXPECT_EQ(mZWt, 4.0f);
    }
    zentalsSetWtAndFilt(2, 0.0001f, 0.001f, 1.0f, 25, 1);
}

// ---------------------------------------------------------------- settings block

TEST(ZentaLSInit, RemembersEachGivenValueAndKeepsTheOthers) {
    // the first call of the process: nothing given yet
    const float none = -9999.0f;
    ZentaLSUserStuff& u = zentaLSInit(none, -9999, -9999);
    EXPECT_EQ(&u, &zentaUserStuff());
    EXPECT_EQ(u.m_width, 0.25);
    EXPECT_EQ(u.m_frameRows, 512);
    EXPECT_EQ(u.m_frameCols, 512);

    zentaLSInit(-0.5f, 1024, 768);
    EXPECT_EQ(u.m_width, -0.5);  // sign kept
    EXPECT_EQ(u.m_frameRows, 1024);
    EXPECT_EQ(u.m_frameCols, 768);
    zentaLSInit(0.3f, -9999, -9999);
    EXPECT_EQ(u.m_width, static_cast<double>(0.3f));
    EXPECT_EQ(u.m_frameRows, 1024);
    EXPECT_EQ(u.m_frameCols, 768);
    zentaLSInit(-9000.0f, -9000, 2048);  // -9000 is not given
    EXPECT_EQ(u.m_width, static_cast<double>(0.3f));
    EXPECT_EQ(u.m_frameRows, 1024);
    EXPECT_EQ(u.m_frameCols, 2048);
    zentaLSInit(-8999.0f, -8999, -9999);  // just above: given
    EXPECT_EQ(u.m_width, -8999.0);
    EXPECT_EQ(u.m_frameRows, -8999);
    EXPECT_EQ(u.m_frameCols, 2048);
}

TEST(ZentaLSUserStuff, StartsClearedWithTheDefaultLimitAndUnitWeightFactors) {
    const ZentaLSUserStuff u;
    EXPECT_EQ(u.m_rlverr, static_cast<double>(0.025f));
    EXPECT_EQ(u.m_fx + u.m_fy + u.m_fp + u.m_gof + u.m_fstart + u.m_width, 0.0);
    EXPECT_EQ(u.m_npts + u.m_nexcl + u.m_nx + u.m_iSample + u.m_frameRows + u.m_frameCols, 0);
    EXPECT_EQ(u.m_samp, nullptr);
    ASSERT_EQ(u.m_recommended.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(u.m_recommended(i), 1.0);
        EXPECT_EQ(u.m_rms(i), 0.0);
        EXPECT_EQ(u.m_avg(i), 0.0);
    }
    ASSERT_EQ(u.m_vmodmin.size(), 8);
    ASSERT_EQ(u.m_nz_comp.size(), 8);
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(u.m_vmodmin(c), 0.0);
        EXPECT_EQ(u.m_f_comp(c), 0.0);
        EXPECT_EQ(u.m_npts_comp(c), 0);
        EXPECT_EQ(u.m_nz_comp(c), 0);
    }
}

TEST(ZentaLSUserStuff, QueriesGiveResolutionAndTwoThetaOfObservedComponentsOnly) {
    SampCompound samp;
    samp.m_nSamples = 1;
    samp.s_nComponents(0, 1);
    samp.sc_pori(0, 0)->setWave(0.71073);
    ZentaLSUserStuff u;
    u.m_samp = &samp;
    // component 1 observed between 0.5 and 0.8 1/A; component 2 saw nothing (the values an
    // evaluation leaves: sqrt(1.1e12) and -1.1e12); the rest still 0
    u.m_vmodmin(1) = 0.5;
    u.m_vmodmax(1) = 0.8;
    u.m_vmodmin(2) = std::sqrt(1.1e12);
    u.m_vmodmax(2) = -1.1e12;
    EXPECT_DOUBLE_EQ(u.getResMin(1), 2.0);
    EXPECT_DOUBLE_EQ(u.getResMax(1), 1.25);
    // 2 asin(|v| lambda / 2) in degrees, computed separately
    EXPECT_NEAR(u.getTthMin(1), 20.46960197804938, 1e-9);
    EXPECT_NEAR(u.getTthMax(1), 33.03306535720146, 1e-9);
    for (int c : {2, 0, 7, 8, -1}) {
        EXPECT_EQ(u.getResMin(c), 0.0) << c;
        EXPECT_EQ(u.getResMax(c), 0.0) << c;
        EXPECT_EQ(u.getTthMin(c), 0.0) << c;
        EXPECT_EQ(u.getTthMax(c), 0.0) << c;
    }
}

TEST(ZentaLSUserStuff, CopiesOwnTheirVectors) {
    SampCompound samp;
    ZentaLSUserStuff a;
    a.m_samp = &samp;
    a.m_f_comp(3) = 7.0;
    a.m_npts_comp(3) = 11;
    a.m_gof = 1.5;
    ZentaLSUserStuff b(a);
    ZentaLSUserStuff c;
    c = a;
    for (ZentaLSUserStuff* x : {&b, &c}) {
        EXPECT_EQ(x->m_f_comp(3), 7.0);
        EXPECT_EQ(x->m_npts_comp(3), 11);
        EXPECT_EQ(x->m_gof, 1.5);
        EXPECT_EQ(x->m_samp, &samp);  // the model is shared, not copied
        x->m_f_comp(3) = -1.0;
        x->m_npts_comp(3) = -1;
        x->m_recommended(0) = 9.0;
        x->m_vmodmax(0) = 9.0;
    }
    EXPECT_EQ(a.m_f_comp(3), 7.0);
    EXPECT_EQ(a.m_npts_comp(3), 11);
    EXPECT_EQ(a.m_recommended(0), 1.0);
    EXPECT_EQ(a.m_vmodmax(0), 0.0);
    EXPECT_EQ(b.m_f_comp.data() == c.m_f_comp.data(), false);
}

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
        mQueueStack.clear();
    }
    void TearDown() override {
        gFailIn = -1;
        zentaLSQueueInit(0);
        mQueueStack.clear();
    }
};

TEST_F(ZentaLSQueues, ALimitDropsTheOldestAndNoLimitNeverDrops) {
    zentaLSQueueInit(3);
    for (int t = 1; t <= 5; ++t) ASSERT_EQ(zentaLSPutRefl(4, refl(t)), 0);
    EXPECT_EQ(zentaLSGetQueueSize(4), 3);
    EXPECT_EQ(tags(mQueue[4]), (std::vector<int>{3, 4, 5}));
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
    const auto before = allTags(mQueue);
    for (int c : {8, -1, 9}) {
        EXPECT_EQ(zentaLSPutRefl(c, refl(1)), -3) << c;
        EXPECT_EQ(zentaLSGetQueueSize(c), 0) << c;
        const ZentaLSRefl* keep = &mQueue[0].front();
        const ZentaLSRefl* r = keep;
        EXPECT_EQ(zentaLSGetRefl(c, 0, &r), -3);
        EXPECT_EQ(r, keep);
    }
    EXPECT_EQ(allTags(mQueue), before);
    for (int i : {-1, 3, 100}) {  // queue 2 holds 3 records
        const ZentaLSRefl* keep = &mQueue[0].front();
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
    const auto before = allTags(mQueue);
    zentaLSSaveQueue(mQueue);
    ASSERT_EQ(mQueueStack.size(), 8u);
    zentaLSQueueInit(0);
    zentaLSPutRefl(0, refl(555));
    zentaLSRestoreQueue(mQueue);
    EXPECT_EQ(allTags(mQueue), before);
    EXPECT_TRUE(mQueueStack.empty());
    // a restore with nothing saved empties all eight
    zentaLSRestoreQueue(mQueue);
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
    EXPECT_TRUE(mQueueStack.empty());
    for (int c = 0; c < 8; ++c) EXPECT_EQ(nret(c), 100);

    for (int i = 0; i < 10000; ++i) zentaLSPutRefl(0, refl(i));
    for (int i = 0; i < 150; ++i) zentaLSPutRefl(1, refl(i));
    for (int i = 0; i < 5000; ++i) zentaLSPutRefl(3, refl(i));
    const auto before = allTags(mQueue);
    zentaLSSaveQueue(mQueue);
    zentaLSCloneSavedQueueDecimated(4096, 100, 100, &nret);
    ASSERT_EQ(mQueueStack.size(), 16u);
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
    EXPECT_EQ(mQueueStack.size(), 16u);  // reading leaves the stack

    // a thinning below nmin is not made: 5000 with nmax 50 would keep 50
    mQueueStack.clear();
    zentaLSSaveQueue(mQueue);
    zentaLSCloneSavedQueueDecimated(50, 100, 100, &nret);
    EXPECT_EQ(nret(3), 100);
    zentaLSReadTopOfQueueStack(top);
    EXPECT_EQ(top[3].size(), 5000u);

    // two restores: the thinned set, then the saved one, which is the original
    zentaLSRestoreQueue(mQueue);
    EXPECT_EQ(tags(mQueue[3]), before[3]);
    zentaLSRestoreQueue(mQueue);
    EXPECT_EQ(allTags(mQueue), before);
    EXPECT_TRUE(mQueueStack.empty());
}

TEST_F(ZentaLSQueues, AnAppendThatCannotAllocateThrowsWithEveryQueueAsItWas) {
    fillQueues();
    mMaxQueueSize = 3;  // queue 2 is full and drops its oldest, but not on a failed append
    const auto before = allTags(mQueue);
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
            EXPECT_EQ(allTags(mQueue), before) << "allocation " << n;
        }
        gFailIn = -1;
    }
    ASSERT_TRUE(done);
    EXPECT_GT(failures, 0);
    auto after = before;
    after[2] = {201, 202, 999};
    EXPECT_EQ(allTags(mQueue), after);
}

TEST_F(ZentaLSQueues, ASaveThatCannotAllocateLeavesTheStackAsItWas) {
    fillQueues();
    zentaLSSaveQueue(mQueue);  // one set below
    const auto before = allTags(mQueue);
    bool done = false;
    int failures = 0;
    for (long n = 0; !done && n < 500; ++n) {
        gFailIn = n;
        try {
            zentaLSSaveQueue(mQueue);
            done = true;
        } catch (const xrayc::XCErr& e) {
            gFailIn = -1;
            ++failures;
            EXPECT_EQ(e.get(), (2010 << 16) | 5);
            EXPECT_EQ(mQueueStack.size(), 8u) << "allocation " << n;
        }
        gFailIn = -1;
    }
    ASSERT_TRUE(done);
    EXPECT_GT(failures, 8);
    ASSERT_EQ(mQueueStack.size(), 16u);
    EXPECT_EQ(allTags(mQueue), before);
    zentaLSRestoreQueue(mQueue);
    zentaLSRestoreQueue(mQueue);
    EXPECT_EQ(allTags(mQueue), before);
}

// ---------------------------------------------------------------- constraint listing

std::vector<std::string> gLines;
int collect(const std::string& s) {
    gLines.push_back(s);
    return 0;
}

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

TEST(ZentalsPrintIntercomponentConstraints, ListsHardTiesWithTheRotationAndSoftTies) {
    SampCompound samp;
    samp.m_nSamples = 2;
    samp.s_nComponents(0, 3);
    samp.s_nComponents(1, 1);
    xrayc::XCMatrix<double> u(3, 3, 0, 0);
    geoUBuild(10.0, 20.0, 30.0, &u);
    samp.sc_setIntercomponentRotation(0, 2, u);
    const std::string matrix[3] = {
        fmt("%12.7f", u.az(0)) + fmt("%12.7f", u.az(1)) + fmt("%12.7f", u.az(2)),
        fmt("%12.7f", u.az(3)) + fmt("%12.7f", u.az(4)) + fmt("%12.7f", u.az(5)),
        fmt("%12.7f", u.az(6)) + fmt("%12.7f", u.az(7)) + fmt("%12.7f", u.az(8)),
    };
    const std::vector<std::string> hard3 = {
        "",
        "In during-integration LS:",
        "Orientation of component 3 in sample 1 will be relative to that of first component "
        "in sample.",
        "Inter-component rotation matrix:",
        matrix[0],
        matrix[1],
        matrix[2],
        // omega, chi, phi
        "Inter-component eulerian angles:     10.0000     30.0000     20.0000",
    };
    const std::vector<std::string> soft2 = {
        "",
        "Unit cell of component 2 in sample 1 will be constrained to that of first component in "
        "sample.",
    };
    struct Case {
        int mask0, mask1;
        std::vector<std::string> want;
    };
    std::vector<std::string> both = soft2;
    both.insert(both.end(), hard3.begin(), hard3.end());
    const Case kCases[] = {
        {0x0FF, -1, {}},                // no tie bits; sample 2 has one component
        {0x1000 | 0x2000, 0, hard3},    // both bits of component 3: orientation only
        {0x400 | 0x2000, 0, both},      // soft 2, hard 3
        {0x800 << 2 | 0x400, 0, both},  // the same bits written otherwise
        {0x8000 | 0x4000, 0, {}},       // component 4 does not exist
    };
    for (const auto& c : kCases) {
        gLines.clear();
        const int masks[2] = {c.mask0, c.mask1};
        zentalsPrintIntercomponentConstraints(samp, masks, collect);
        EXPECT_EQ(gLines, c.want) << std::hex << c.mask0;
    }
    // the rows really are the stored columns: a transposed listing would differ
    EXPECT_NE(matrix[0], fmt("%12.7f", u.az(0)) + fmt("%12.7f", u.az(3)) + fmt("%12.7f", u.az(6)));
}

}  // namespace
