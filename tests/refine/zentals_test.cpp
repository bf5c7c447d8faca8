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

// A number beyond the int range is no mask: 2^32 + 1 wrapped to the mask X.
TEST(ZentalsStringToMask, NumbersBeyondTheIntRangeAreNoMask) {
    for (const char* s : {"4294967297", "0x100000001", "2147483648", "0x80000000", "99999999999",
                          "-4294967295", "123456789012345678901234567890"})
        EXPECT_EQ(zentalsStringToMask(s), -1) << '"' << s << '"';
    EXPECT_EQ(zentalsStringToMask("2147483647"), 2147483647);
    EXPECT_EQ(zentalsStringToMask("0x7FFFFFFF"), 2147483647);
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
    EXPECT_EQ(zentalsSettings().mWtMeth, 2);  // the values at start
    EXPECT_EQ(zentalsSettings().mSvdFilt, 0.0001f);
    EXPECT_EQ(zentalsSettings().mMarq, 0.001f);
    EXPECT_EQ(zentalsSettings().mZWt, 1.0f);
    EXPECT_EQ(zentalsSettings().mLimit, 25);
    EXPECT_EQ(zentalsSettings().mSvdMin, 1);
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
        EXPECT_EQ(zentalsSettings().mWtMeth, c.wantMethod) << c.method;
        EXPECT_EQ(zentalsSettings().mLimit, c.wantLimit) << c.limit;
        EXPECT_EQ(zentalsSettings().mSvdMin, c.wantSvdmin) << c.svdmin;
        EXPECT_EQ(zentalsSettings().mSvdFilt, -0.5f);
        EXPECT_EQ(zentalsSettings().mMarq, 1e-7f);
        EXPECT_EQ(zentalsSettings().mZWt, 4.0f);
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
        zentaLSQueueStack().clear();
    }
    void TearDown() override {
        gFailIn = -1;
        zentaLSQueueInit(0);
        zentaLSQueueStack().clear();
    }
};

TEST_F(ZentaLSQueues, ALimitDropsTheOldestAndNoLimitNeverDrops) {
    zentaLSQueueInit(3);
    for (int t = 1; t <= 5; ++t) ASSERT_EQ(zentaLSPutRefl(4, refl(t)), 0);
    EXPECT_EQ(zentaLSGetQueueSize(4), 3);
    EXPECT_EQ(tags(zentaLSQueues()[4]), (std::vector<int>{3, 4, 5}));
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
    const auto before = allTags(zentaLSQueues());
    for (int c : {8, -1, 9}) {
        EXPECT_EQ(zentaLSPutRefl(c, refl(1)), -3) << c;
        EXPECT_EQ(zentaLSGetQueueSize(c), 0) << c;
        const ZentaLSRefl* keep = &zentaLSQueues()[0].front();
        const ZentaLSRefl* r = keep;
        EXPECT_EQ(zentaLSGetRefl(c, 0, &r), -3);
        EXPECT_EQ(r, keep);
    }
    EXPECT_EQ(allTags(zentaLSQueues()), before);
    for (int i : {-1, 3, 100}) {  // queue 2 holds 3 records
        const ZentaLSRefl* keep = &zentaLSQueues()[0].front();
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
    const auto before = allTags(zentaLSQueues());
    zentaLSSaveQueue(zentaLSQueues());
    ASSERT_EQ(zentaLSQueueStack().size(), 8u);
    zentaLSQueueInit(0);
    zentaLSPutRefl(0, refl(555));
    zentaLSRestoreQueue(zentaLSQueues());
    EXPECT_EQ(allTags(zentaLSQueues()), before);
    EXPECT_TRUE(zentaLSQueueStack().empty());
    // a restore with nothing saved empties all eight
    zentaLSRestoreQueue(zentaLSQueues());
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
    EXPECT_TRUE(zentaLSQueueStack().empty());
    for (int c = 0; c < 8; ++c) EXPECT_EQ(nret(c), 100);

    for (int i = 0; i < 10000; ++i) zentaLSPutRefl(0, refl(i));
    for (int i = 0; i < 150; ++i) zentaLSPutRefl(1, refl(i));
    for (int i = 0; i < 5000; ++i) zentaLSPutRefl(3, refl(i));
    const auto before = allTags(zentaLSQueues());
    zentaLSSaveQueue(zentaLSQueues());
    zentaLSCloneSavedQueueDecimated(4096, 100, 100, &nret);
    ASSERT_EQ(zentaLSQueueStack().size(), 16u);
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
    EXPECT_EQ(zentaLSQueueStack().size(), 16u);  // reading leaves the stack

    // a thinning below nmin is not made: 5000 with nmax 50 would keep 50
    zentaLSQueueStack().clear();
    zentaLSSaveQueue(zentaLSQueues());
    zentaLSCloneSavedQueueDecimated(50, 100, 100, &nret);
    EXPECT_EQ(nret(3), 100);
    zentaLSReadTopOfQueueStack(top);
    EXPECT_EQ(top[3].size(), 5000u);

    // two restores: the thinned set, then the saved one, which is the original
    zentaLSRestoreQueue(zentaLSQueues());
    EXPECT_EQ(tags(zentaLSQueues()[3]), before[3]);
    zentaLSRestoreQueue(zentaLSQueues());
    EXPECT_EQ(allTags(zentaLSQueues()), before);
    EXPECT_TRUE(zentaLSQueueStack().empty());
}

TEST_F(ZentaLSQueues, AnAppendThatCannotAllocateThrowsWithEveryQueueAsItWas) {
    fillQueues();
    zentaLSSetMaxQueueSize(3);  // queue 2 is full and drops its oldest, but not on a failed append
    const auto before = allTags(zentaLSQueues());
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
            EXPECT_EQ(allTags(zentaLSQueues()), before) << "allocation " << n;
        }
        gFailIn = -1;
    }
    ASSERT_TRUE(done);
    EXPECT_GT(failures, 0);
    auto after = before;
    after[2] = {201, 202, 999};
    EXPECT_EQ(allTags(zentaLSQueues()), after);
}

TEST_F(ZentaLSQueues, ASaveThatCannotAllocateLeavesTheStackAsItWas) {
    fillQueues();
    zentaLSSaveQueue(zentaLSQueues());  // one set below
    const auto before = allTags(zentaLSQueues());
    bool done = false;
    int failures = 0;
    for (long n = 0; !done && n < 500; ++n) {
        gFailIn = n;
        try {
            zentaLSSaveQueue(zentaLSQueues());
            done = true;
        } catch (const xrayc::XCErr& e) {
            gFailIn = -1;
            ++failures;
            EXPECT_EQ(e.get(), (2010 << 16) | 5);
            EXPECT_EQ(zentaLSQueueStack().size(), 8u) << "allocation " << n;
        }
        gFailIn = -1;
    }
    ASSERT_TRUE(done);
    EXPECT_GT(failures, 8);
    ASSERT_EQ(zentaLSQueueStack().size(), 16u);
    EXPECT_EQ(allTags(zentaLSQueues()), before);
    zentaLSRestoreQueue(zentaLSQueues());
    zentaLSRestoreQueue(zentaLSQueues());
    EXPECT_EQ(allTags(zentaLSQueues()), before);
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

// ---------------------------------------------------------------- the least-squares problem

namespace {

// One sample of ncomp components with the given cell, crystal system and mask; component j
// turned by 10 j degrees in omega; detector corrections, zeros and translations set.
SampCompound lsSample(int ncomp, int crysys, int mask, const std::vector<double>& cell) {
    SampCompound s;
    s.m_nSamples = 1;
    s.m_nTotalComponents = ncomp;
    s.s_nComponents(0, ncomp);
    s.s_iCrysys(0, crysys);
    s.s_iMask(0, mask);
    xrayc::DVector c(6, 0);
    for (int i = 0; i < 6; ++i) c(i) = cell[static_cast<size_t>(i)];
    const double det[6] = {1.0, 2.0, 3.0, 0.1, 0.2, 0.3};
    const double zeros[4] = {0.0, 0.5, 0.0, -0.25};
    const double trans[3] = {0.5, -0.5, 1.0};
    for (int j = 0; j < ncomp; ++j) {
        xrayc::XCMatrix<double> ort(3, 3, 0, 0);
        geoABuild(c, 20.0 + 10.0 * j, 40.0, 60.0, &ort);
        Orientation* o = s.sc_pori(0, j);
        o->setMatrix(ort);
        o->setDetPar(det);
        o->setZeros(zeros);
        o->setTrans(trans);
        o->setWave(0.71073);
        o->setDistPix(500.0);
        s.sc_nInFile(0, j, j);
        s.m_iMap(j) = 1;
        s.m_iComp(j) = j + 1;
    }
    return s;
}

// Gives sample 0 a first Q-vector.
void setQ(SampCompound* s, std::vector<double> q) {
    auto& smp = s->m_Sample[0];
    smp.m_nSatIndices = 1;
    auto& qs = smp.m_SSubsystem[0].m_q;
    if (qs.empty()) qs.emplace_back(3, 0);
    qs[0].assign(xrayc::DVector(3, 0, q[0], q[1], q[2]));
}

std::vector<int> codes(const ZentaLSComponentPar& p) {
    std::vector<int> v;
    for (int k = 0; k < p.nParams(); ++k) v.push_back(p.code(k));
    return v;
}

std::vector<int> vec(const xrayc::IVector& v) {
    return std::vector<int>(v.begin(), v.end());
}

std::vector<int> iota(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

std::vector<int> join(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

const std::vector<double> kTriclinic = {7.0, 8.0, 9.0, 80.0, 85.0, 95.0};

TEST(ZentaLSPar, CodesAndMapsFollowCrystalSystemMaskAndRefinementType) {
    const std::vector<int> free14 = std::vector<int>(14, 0);
    struct Case {
        const char* what;
        int ncomp, crysys, mask;
        std::vector<double> cell;
        ZentaLSType type;
        std::vector<bool> flags;
        bool withQ;
        int wantN;
        std::vector<int> codes0, codes1, mapLS0, mapLS1;
    };
    const Case kCases[] = {
        {"triclinic",
         1,
         1,
         0,
         kTriclinic,
         SINGLE,
         {},
         false,
         20,
         std::vector<int>(20, 0),
         {},
         iota(0, 20),
         {}},
        {"tetragonal",
         1,
         6,
         0,
         {10, 10.4, 12, 90, 90, 90},
         SINGLE,
         {},
         false,
         16,
         join({{0, 1, 0, -1, -1, -1}, free14}),
         {},
         join({{0, 0, 1, -1, -1, -1}, iota(2, 16)}),
         {}},
        {"rhombohedral",
         1,
         8,
         0,
         {9, 9, 9, 75, 75, 75},
         SINGLE,
         {},
         false,
         16,
         join({{0, 1, 1, 0, 4, 4}, free14}),
         {},
         join({{0, 0, 0, 1, 1, 1}, iota(2, 16)}),
         {}},
        {"cubic L",
         1,
         9,
         0x40,
         {9, 9.2, 9, 90, 90, 90},
         SINGLE,
         {},
         false,
         14,
         join({std::vector<int>(6, -1), free14}),
         {},
         join({std::vector<int>(6, -1), iota(0, 14)}),
         {}},
        {"QZ",
         1,
         1,
         0x10000,
         kTriclinic,
         SINGLE,
         {},
         true,
         21,
         join({std::vector<int>(20, 0), {0, -1, -1}}),
         {},
         join({iota(0, 21), {-1, -1}}),
         {}},
        {"X D Z T",
         1,
         1,
         0x1 | 0x4 | 0x100 | 0x200,
         kTriclinic,
         SINGLE,
         {},
         false,
         13,
         join({std::vector<int>(9, 0), {-1, 0, -1, 0, 0, 0, -1, -1, -1, -1, -1}}),
         {},
         join({iota(0, 9), {-1, 9, -1, 10, 11, 12}, std::vector<int>(5, -1)}),
         {}},
        // component 1 too weak: the common cell is still refined, carried by it
        {"single cell, 1 flagged",
         2,
         1,
         0,
         kTriclinic,
         ALL_SINGLE_CELL,
         {true, false},
         false,
         12,
         join({std::vector<int>(6, 0), std::vector<int>(14, -1)}),
         join({std::vector<int>(6, -2), {0, 0, 0}, std::vector<int>(8, -2), {0, 0, 0}}),
         join({iota(0, 6), std::vector<int>(14, -1)}),
         join({iota(0, 9), std::vector<int>(8, -1), iota(9, 12)})},
        {"separate cells",
         2,
         1,
         0,
         kTriclinic,
         ALL_SEPARATE_CELLS,
         {},
         false,
         32,
         std::vector<int>(20, 0),
         join({std::vector<int>(9, 0), std::vector<int>(8, -2), {0, 0, 0}}),
         iota(0, 20),
         join({iota(20, 29), iota(9, 17), iota(29, 32)})},
        {"H2",
         2,
         1,
         0x800,
         kTriclinic,
         ALL_SEPARATE_CELLS,
         {},
         false,
         20,
         std::vector<int>(20, 0),
         std::vector<int>(20, -2),
         iota(0, 20),
         iota(0, 20)},
        {"S2",
         2,
         1,
         0x400,
         kTriclinic,
         ALL_SEPARATE_CELLS,
         {},
         false,
         26,
         std::vector<int>(20, 0),
         join({std::vector<int>(6, -2), {0, 0, 0}, std::vector<int>(8, -2), {0, 0, 0}}),
         iota(0, 20),
         join({iota(0, 6), iota(20, 23), iota(9, 17), iota(23, 26)})},
        // a single-component refinement leaves the second component out
        {"single of two",
         2,
         1,
         0,
         kTriclinic,
         SINGLE,
         {},
         false,
         20,
         std::vector<int>(20, 0),
         std::vector<int>(20, 0),
         iota(0, 20),
         std::vector<int>(20, -1)},
    };
    for (const auto& c : kCases) {
        SampCompound s = lsSample(c.ncomp, c.crysys, c.mask, c.cell);
        if (c.withQ) setQ(&s, {0.5, 0.0, 0.0});
        bool flags[8] = {};
        for (size_t j = 0; j < c.flags.size(); ++j) flags[j] = c.flags[j];
        const ZentaLSPar p(c.type, GLOBAL_UNCONSTRAINED, &s, 0, c.flags.empty() ? nullptr : flags);
        EXPECT_EQ(p.m_n, c.wantN) << c.what;
        EXPECT_EQ(p.m_ncomponents, c.type == SINGLE ? 1 : c.ncomp) << c.what;
        EXPECT_EQ(p.m_maxsampcomp, c.ncomp) << c.what;
        EXPECT_EQ(codes(p.m_parComponent[0]), c.codes0) << c.what;
        EXPECT_EQ(vec(p.m_map_LS[0]), c.mapLS0) << c.what;
        if (!c.codes1.empty()) {
            EXPECT_EQ(codes(p.m_parComponent[1]), c.codes1) << c.what;
            EXPECT_EQ(vec(p.m_map_LS[1]), c.mapLS1) << c.what;
        }
        // every refined parameter: its slot, its flat index and its start value
        for (int i = 0; i < p.m_n; ++i) {
            const int j = p.m_map_comp(i), k = p.m_map_param(i);
            EXPECT_EQ(p.m_map_LS[j](k), i) << c.what;
            EXPECT_EQ(p.m_par(i), p.m_parComponent[j].param(k)) << c.what;
        }
    }
}

TEST(ZentaLSPar, ComponentValuesComeFromTheOrientation) {
    SampCompound s = lsSample(1, 1, 0, kTriclinic);
    s.sc_pori(0, 0)->zeros()(1) = 0.1;  // rounded to single precision
    ZentaLSComponentPar p;
    p.set(s.sc_ori(0, 0), s, 0);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(p.m_cell[i], kTriclinic[static_cast<size_t>(i)], 1e-9);
    EXPECT_NEAR(p.m_euler[0], 20.0, 1e-9);
    EXPECT_NEAR(p.m_euler[1], 40.0, 1e-9);
    EXPECT_NEAR(p.m_euler[2], 60.0, 1e-9);
    EXPECT_EQ(p.m_detpar[5], 0.3);
    EXPECT_EQ(p.m_omgzero, static_cast<double>(0.1f));
    EXPECT_EQ(p.m_chizero, -0.25);
    EXPECT_EQ(p.m_zeros[1], 0.1);
    EXPECT_EQ(p.m_xtltrans[2], 1.0);
    EXPECT_EQ(p.nParams(), 20);
    // parameters and codes by flat index
    for (int k = 0; k < 29; ++k) p.code(k) = k;
    EXPECT_EQ(p.m_constr_omgzero, 15);
    EXPECT_EQ(p.m_constr_xtltrans[0], 17);
    EXPECT_EQ(p.m_constr_qvec2[2], 28);
    EXPECT_EQ(&p.param(16), &p.m_chizero);
    EXPECT_EQ(&p.param(23), &p.m_qvec1[0]);
    EXPECT_STREQ(ZENTALS_LS_NAME[15], "Omega Zero");
    EXPECT_STREQ(ZENTALS_LS_NAME[28], "q-vector2[2]");
}

TEST(ZentaLSPar, TiedParametersFollowTheirCarriers) {
    {  // tetragonal: b = a
        SampCompound s = lsSample(1, 6, 0, {10, 10.4, 12, 90, 90, 90});
        ZentaLSPar p(SINGLE, DURING_INTEGRATION, &s, 0);
        EXPECT_NEAR(p.m_parComponent[0].m_cell[1], 10.4, 1e-9);
        p.m_par(0) = 10.2;
        p.retrieve();
        EXPECT_EQ(p.m_parComponent[0].m_cell[0], 10.2);
        EXPECT_EQ(p.m_parComponent[0].m_cell[1], 10.2);
        ZentaLSPar copy(p);  // a deep copy
        copy.m_par(0) = 11.0;
        copy.retrieve();
        EXPECT_EQ(p.m_parComponent[0].m_cell[1], 10.2);
        EXPECT_EQ(p.m_par(0), 10.2);
    }
    {  // rhombohedral: b, c follow a, beta and gamma alpha
        SampCompound s = lsSample(1, 8, 0, {9, 9, 9, 75, 75, 75});
        ZentaLSPar p(SINGLE, DURING_INTEGRATION, &s, 0);
        p.m_par(0) = 9.5;
        p.m_par(1) = 70.0;
        p.retrieve();
        const double* c = p.m_parComponent[0].m_cell;
        EXPECT_EQ(std::vector<double>(c, c + 6),
                  (std::vector<double>{9.5, 9.5, 9.5, 70.0, 70.0, 70.0}));
    }
    {  // cubic with "L": b no longer tied to a
        SampCompound s = lsSample(1, 9, 0x40, {9, 9.2, 9, 90, 90, 90});
        ZentaLSPar p(SINGLE, DURING_INTEGRATION, &s, 0);
        p.updateTiedParameters();
        EXPECT_NEAR(p.m_parComponent[0].m_cell[1], 9.2, 1e-9);
    }
    {  // "H2": component 2 takes the first's values, its orientation turned by R
        SampCompound s = lsSample(2, 1, 0x800, kTriclinic);
        xrayc::XCMatrix<double> r(3, 3, 0, 0);
        geoUBuild(30.0, 0.0, 0.0, &r);  // a turn of 30 degrees about the omega axis
        s.sc_setIntercomponentRotation(0, 1, r);
        ZentaLSPar p(ALL_SEPARATE_CELLS, GLOBAL_CONSTRAINED, &s, 0);
        p.m_par(9) = 1.5;  // X centre of component 1
        p.retrieve();
        const ZentaLSComponentPar& c2 = p.m_parComponent[1];
        EXPECT_EQ(c2.m_detpar[0], 1.5);
        EXPECT_NEAR(c2.m_cell[3], 80.0, 1e-9);
        EXPECT_NEAR(c2.m_euler[0], 50.0, 1e-9);  // omega + 30
        EXPECT_NEAR(c2.m_euler[1], 40.0, 1e-9);
        EXPECT_NEAR(c2.m_euler[2], 60.0, 1e-9);
        p.prime();
        EXPECT_EQ(p.m_par(9), 1.5);
    }
}

TEST(ZentaLSPar, CovariancesAreReadAtTheSolverIndicesOfRefinedParameters) {
    SampCompound s = lsSample(2, 6, 0, {10, 10, 12, 90, 90, 90});
    ZentaLSPar p(ALL_SEPARATE_CELLS, GLOBAL_UNCONSTRAINED, &s, 0);
    for (int i = 0; i < p.m_n; ++i)
        for (int j = 0; j < p.m_n; ++j) p.m_rhs(i, j) = 1000.0 * i + j;
    const int x0 = p.m_map_LS[0](9), a1 = p.m_map_LS[1](0);
    struct Case {
        int c1, k1, c2, k2;
        bool resolve;
        double want;
    };
    const Case kCases[] = {
        {0, 1, 0, 1, false, 0.0},  // b carried by a
        {0, 1, 0, 1, true, p.m_rhs(0, 0)},
        {1, 9, 1, 9, false, 0.0},  // component 2's X centre follows the first's
        {1, 9, 1, 9, true, p.m_rhs(x0, x0)},
        {1, 9, 1, 1, true, p.m_rhs(x0, a1)},
        {0, 3, 0, 0, true, 0.0},  // alpha held
        {0, 3, 0, 3, false, 0.0},
        {2, 0, 0, 0, true, 0.0},  // no such component in the problem
        {0, 20, 0, 0, true, 0.0},
        {0, -1, 0, 0, true, 0.0},
        {0, 2, 1, 2, false, p.m_rhs(p.m_map_LS[0](2), p.m_map_LS[1](2))},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(p.getCovariance(c.c1, c.k1, c.c2, c.k2, c.resolve), c.want)
            << c.c1 << "," << c.k1 << " " << c.c2 << "," << c.k2 << " " << c.resolve;
    int ic = 0, ik = 0;
    EXPECT_EQ(p.getTiedParameterTarget(1, 10, &ic, &ik), 0);
    EXPECT_EQ(ic, 0);
    EXPECT_EQ(ik, 10);
    EXPECT_EQ(p.getTiedParameterTarget(0, 1, &ic, &ik), 0);
    EXPECT_EQ(ik, 0);
    EXPECT_EQ(p.getTiedParameterTarget(8, 1, &ic, &ik), -1);
    EXPECT_EQ(ic, 8);
    EXPECT_EQ(ik, 1);
}

TEST(ZentaLSGetHighestCorrelation, FindsTheStrongestSkippingExcludedAndZeroDiagonals) {
    xrayc::XCMatrix<double> m(3, 3, 0, 0);
    const double v[9] = {4, 1, 3, 1, 1, -0.5, 3, -0.5, 9};
    for (int i = 0; i < 9; ++i) m.az(i) = v[i];
    // correlations: (1,0) 0.5, (2,0) 0.5, (2,1) -1/6
    int pos = -1;
    EXPECT_DOUBLE_EQ(zentaLSGetHighestCorrelation(m, nullptr, 0, &pos), 0.5);
    EXPECT_EQ(pos, 65536);  // the first of equal magnitudes
    const int excl[2] = {65536, 131072};
    EXPECT_DOUBLE_EQ(zentaLSGetHighestCorrelation(m, excl, 1, &pos), 0.5);
    EXPECT_EQ(pos, 131072);
    EXPECT_DOUBLE_EQ(zentaLSGetHighestCorrelation(m, excl, 2, &pos), -0.5 / 3.0);
    EXPECT_EQ(pos, 1 + 131072);
    m(0, 0) = 0.0;  // the row and column of a zero variance correlate with nothing
    EXPECT_DOUBLE_EQ(zentaLSGetHighestCorrelation(m, nullptr, 0, &pos), -0.5 / 3.0);
    m(1, 1) = 0.0;
    EXPECT_EQ(zentaLSGetHighestCorrelation(m, nullptr, 0, &pos), 0.0);
    EXPECT_EQ(pos, 0);
}

}  // namespace

// ---------------------------------------------------------------- objective and weights

#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace {

constexpr double kWave = 0.71073;

// An omega-scan observation of component comp (0-based file number) of hkl (+ m q), moved
// off its prediction by (ex, ey, ez); false when it does not reach the detector.
bool observe(const SampCompound& s, int comp, const int* ind6, const double* q, double ex,
             double ey, double ez, ZentaLSRefl* r, double phi = 30.0) {
    const Orientation& o = s.sc_ori(0, comp);
    double hkl[3];
    for (int e = 0; e < 3; ++e) hkl[e] = ind6[e] + ind6[3] * (q != nullptr ? q[e] : 0.0);
    double v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = o.m_ort.az(i) * hkl[0] + o.m_ort.az(i + 3) * hkl[1] + o.m_ort.az(i + 6) * hkl[2];
    SangAngles a{};
    a.m_2theta = 15.0;
    a.m_omega = 0.0;
    a.m_phi = phi;
    a.m_chi = 50.0;
    SangAngles z{};
    z.m_2theta = o.czeros()[0];
    z.m_omega = static_cast<float>(o.czeros()[1]);
    z.m_phi = o.czeros()[2];
    z.m_chi = static_cast<float>(o.czeros()[3]);
    double x, y, r1, r2;
    if (geoVToXY(v, kWave, a, o.dpix(), o.cdetpar(), z, o.cxtltrans(), &x, &y, &r1, &r2) != 0)
        return false;
    if (std::fabs(x) > 300.0 || std::fabs(y) > 300.0) return false;
    *r = ZentaLSRefl();
    for (int e = 0; e < 3; ++e) r->m_indices(e) = static_cast<float>(hkl[e]);
    for (int e = 0; e < 6; ++e) r->m_int_indices(e) = ind6[e];
    a.m_omega = r1 + ez;
    r->m_sangles = a;
    r->m_x = static_cast<float>(x + ex);
    r->m_y = static_cast<float>(y + ey);
    r->m_wx = 2.0f;
    r->m_wy = 3.0f;
    r->m_wz = 50.0f;
    r->m_dnominal = 0.0f;
    return true;
}

// Fills queue comp with up to n observations of hkl in -3..3 (satellites m = +-1 too when q).
int fillObservations(const SampCompound& s, int comp, const double* q, int n) {
    int got = 0;
    for (int h = -3; h <= 3 && got < n; ++h)
        for (int k = -3; k <= 3 && got < n; ++k)
            for (int l = -3; l <= 3 && got < n; ++l) {
                for (int m : {0, 1, -1}) {
                    if (m != 0 && q == nullptr) continue;
                    if (got >= n || (h == 0 && k == 0 && l == 0)) continue;
                    const int ind[6] = {h, k, l, m, 0, 0};
                    ZentaLSRefl r;
                    // small residuals that vary from spot to spot
                    const double e = 0.01 * ((h * 7 + k * 3 + l + m * 5) % 11 - 5);
                    if (!observe(s, comp, ind, q, e, -0.7 * e, 0.3 * e, &r)) continue;
                    zentaLSPutRefl(comp, r);
                    ++got;
                }
            }
    return got;
}

// The objective written out plainly: every reflection, every derivative by its increment
// (with the single retry at five times the step for the detector, zero and translation
// terms), columns through the problem's maps; dense J, then F, J'Wr and J'WJ.
struct Reference {
    double f = 0.0;
    std::vector<double> b, m;
    int used = 0;
};

const double kIncs[29] = {0.05, 0.05, 0.05, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.1,
                          0.1,  0.1,  0.2,  0.2,  0.2,  0.25, 0.25, 2.0,  2.0,  2.0,
                          0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01};

double wrapDeg(double d) {
    while (d > 180.0) d -= 360.0;
    while (d <= -180.0) d += 360.0;
    return d;
}

Reference reference(const ZentaLSPar& p0, const ZentaLSUserStuff& u) {
    ZentaLSPar p(p0);
    p.retrieve();
    const int n = p.m_n;
    Reference out;
    out.b.assign(static_cast<size_t>(n), 0.0);
    out.m.assign(static_cast<size_t>(n * n), 0.0);
    const double limit = xrayc::frmReducedToPix(50.0);
    for (int j = 0; j < p.m_ncomponents; ++j) {
        ZentaLSComponentPar pc = p.m_parComponent[j];
        const ZentaLSReflQueue& q = zentaLSQueues()[p.m_samp->sc_nInFile(0, j)];
        for (const ZentaLSRefl& r : q) {
            auto predictAt = [&](const ZentaLSComponentPar& c, const double* hkl, double* out3) {
                xrayc::XCMatrix<double> a(3, 3, 0, 0);
                xrayc::DVector cell(6, 0);
                for (int i = 0; i < 6; ++i) cell(i) = c.m_cell[i];
                geoABuild(cell, c.m_euler[0], c.m_euler[1], c.m_euler[2], &a);
                double v[3];
                for (int i = 0; i < 3; ++i)
                    v[i] = a.az(i) * hkl[0] + a.az(i + 3) * hkl[1] + a.az(i + 6) * hkl[2];
                SangAngles z{};
                z.m_2theta = c.m_zeros[0];
                z.m_omega = c.m_omgzero;
                z.m_phi = c.m_zeros[2];
                z.m_chi = c.m_chizero;
                z.m_bphiscan = r.m_sangles.m_bphiscan;
                double x, y, r1, r2;
                const double d = p.m_samp->sc_ori(0, 0).dpix();
                if (geoVToXY(v, kWave, r.m_sangles, d, c.m_detpar, z, c.m_xtltrans, &x, &y, &r1,
                             &r2) != 0 ||
                    x == -9999.0)
                    return false;
                out3[0] = x;
                out3[1] = y;
                out3[2] = r1;
                return true;
            };
            double hkl[3];
            const double* qs[3] = {pc.m_qvec0, pc.m_qvec1, pc.m_qvec2};
            for (int e = 0; e < 3; ++e) {
                hkl[e] = r.m_int_indices(e);
                for (int iq = 0; iq < pc.m_nqvec; ++iq)
                    hkl[e] += r.m_int_indices(3 + iq) * qs[iq][e];
            }
            double p0v[3] = {0.0, 0.0, 0.0};
            if (!predictAt(pc, hkl, p0v)) continue;
            const double scan = r.m_sangles.m_bphiscan ? r.m_sangles.m_phi : r.m_sangles.m_omega;
            const double res[3] = {r.m_x - p0v[0], r.m_y - p0v[1], wrapDeg(scan - p0v[2])};
            const double w[3] = {r.m_wx, r.m_wy, r.m_wz};
            std::vector<double> g(static_cast<size_t>(3 * n), 0.0);
            bool ok = true;
            for (int k = 0; k < pc.nParams() && ok; ++k) {
                double inc = kIncs[k];
                double p1[3] = {0.0, 0.0, 0.0};
                auto perturbed = [&](double step) {
                    ZentaLSComponentPar c = pc;
                    double h2[3] = {hkl[0], hkl[1], hkl[2]};
                    if (k < 20) {
                        c.param(k) += step;
                    } else {
                        const int e = (k - 20) % 3, iq = (k - 20) / 3;
                        h2[e] += r.m_int_indices(3 + iq) * step;
                    }
                    return predictAt(c, h2, p1);
                };
                bool okp = perturbed(inc);
                if (okp && k >= 9) {
                    const double t = 0.00001 * inc;
                    if (std::fabs(p1[0] - p0v[0]) < t || std::fabs(p1[1] - p0v[1]) < t ||
                        std::fabs(wrapDeg(p1[2] - p0v[2])) < t) {
                        inc *= 5.0;
                        okp = perturbed(inc);
                    }
                }
                const double d[3] = {p1[0] - p0v[0], p1[1] - p0v[1], wrapDeg(p1[2] - p0v[2])};
                if (!okp || std::fabs(d[0]) >= limit || std::fabs(d[1]) >= limit ||
                    std::fabs(d[2]) >= 10.0) {
                    ok = false;
                    break;
                }
                const int col = p.m_map_LS[j](k);
                if (col < 0) continue;
                for (int a = 0; a < 3; ++a) g[static_cast<size_t>(3 * col + a)] += d[a] / inc;
            }
            if (!ok) continue;
            ++out.used;
            for (int a = 0; a < 3; ++a) out.f += w[a] * res[a] * res[a];
            for (int i = 0; i < n; ++i) {
                for (int a = 0; a < 3; ++a)
                    out.b[static_cast<size_t>(i)] +=
                        w[a] * res[a] * g[static_cast<size_t>(3 * i + a)];
                for (int k = 0; k < n; ++k)
                    for (int a = 0; a < 3; ++a)
                        out.m[static_cast<size_t>(i * n + k)] += w[a] *
                                                                 g[static_cast<size_t>(3 * i + a)] *
                                                                 g[static_cast<size_t>(3 * k + a)];
            }
        }
    }
    (void)u;
    return out;
}

// Two components of a modulated triclinic sample, their orientations a little off the one
// the observations were made with.
struct ObjectiveFixture {
    SampCompound truth, s;
    double q[3] = {0.3, 0.0, 0.25};

    explicit ObjectiveFixture(int nPerComp) {
        xrayc::frmSetFrameSize(1024, 1024);
        truth = lsSample(2, 1, 0, kTriclinic);
        setQ(&truth, {q[0], q[1], q[2]});
        for (int j = 0; j < 2; ++j) {
            truth.sc_pori(0, j)->m_wavel.set(kWave);
            truth.s_iCompMap(0, j, j + 1);
        }
        zentaLSQueueInit(0);
        fillObservations(truth, 0, q, nPerComp);
        fillObservations(truth, 1, q, nPerComp);
        s = truth;
        for (int j = 0; j < 2; ++j) {
            xrayc::XCMatrix<double> ort(3, 3, 0, 0);
            xrayc::DVector c(6, 0, 7.02, 8.0, 8.97, 80.1, 85.0, 95.05);
            geoABuild(c, 20.1 + 10.0 * j, 39.9, 60.05, &ort);
            s.sc_pori(0, j)->setMatrix(ort);
        }
    }
};

double relDiff(double a, double b) {
    return std::fabs(a - b) / std::max({std::fabs(a), std::fabs(b), 1e-300});
}

// The objective's sums q (with u) agree with the plain objective's to 1e-10 of their largest.
void expectReference(const ZentaLSPar& q, const ZentaLSUserStuff& u, const Reference& ref,
                     const std::string& what) {
    EXPECT_EQ(u.m_npts, ref.used) << what;
    EXPECT_LT(relDiff(q.m_f, ref.f), 1e-10) << what;
    double bmax = 0.0, mmax = 0.0;
    for (double x : ref.b) bmax = std::max(bmax, std::fabs(x));
    for (double x : ref.m) mmax = std::max(mmax, std::fabs(x));
    for (int i = 0; i < q.m_n; ++i) {
        EXPECT_LE(std::fabs(q.m_lhs(i) - ref.b[static_cast<size_t>(i)]), 1e-10 * bmax)
            << what << ": " << i;
        for (int k = 0; k < q.m_n; ++k)
            EXPECT_LE(std::fabs(q.m_rhs(i, k) - ref.m[static_cast<size_t>(i * q.m_n + k)]),
                      1e-10 * mmax)
                << what << ": " << i << "," << k;
    }
}

class ZentaLSObjective : public ::testing::Test {
  protected:
    void TearDown() override {
        if (xrayc::thrGetGlobalPoolSize() > 0) xrayc::thrTerminateGlobalThreadPool();
        zentaLSQueueInit(0);
    }
};

// Runs before any other summation of this program: the first one stays on the caller.
TEST_F(ZentaLSObjective, TheFirstSummationAndSmallComponentsStayOnTheCallingThread) {
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(1, false, false));
    ASSERT_EQ(xrayc::thrGetComputingThreads(), 2);
    SampCompound s = lsSample(1, 1, 0, kTriclinic);
    s.s_iCompMap(0, 0, 1);
    zentaLSQueueInit(0);
    ASSERT_EQ(fillObservations(s, 0, nullptr, 9), 9);
    ZentaLSUserStuff u;
    u.m_samp = &s;
    ZentaLSPar p(SINGLE, DURING_INTEGRATION, &s, 0);
    zentaLS_FG(&p, 0, nullptr, &u);
    EXPECT_EQ(zentaLSLastSlices(), std::vector<int>{9});
    zentaLS_FG(&p, 0, nullptr, &u);
    EXPECT_EQ(zentaLSLastSlices(), (std::vector<int>{5, 4}));
    EXPECT_EQ(u.m_npts, 9);
    zentaLSQueues()[0].pop_back();
    zentaLS_FG(&p, 0, nullptr, &u);
    EXPECT_EQ(zentaLSLastSlices(), std::vector<int>{8});  // slices of 4 are too small
}

TEST_F(ZentaLSObjective, SumsAgreeWithThePlainObjectiveAndWithEveryThreadCount) {
    ObjectiveFixture fx(300);
    ASSERT_GT(zentaLSGetQueueSize(0), 250);
    ZentaLSUserStuff u;
    u.m_samp = &fx.s;
    u.m_rlverr = 0.0;
    ZentaLSPar p(ALL_SEPARATE_CELLS, GLOBAL_UNCONSTRAINED, &fx.s, 0);
    ASSERT_EQ(p.m_n, 20 + 3 + 12);
    const Reference ref = reference(p, u);
    ASSERT_GT(ref.used, 400);

    std::vector<double> f, lhs, rhs;
    for (int threads : {1, 2, 7}) {
        if (xrayc::thrGetGlobalPoolSize() > 0) xrayc::thrTerminateGlobalThreadPool();
        if (threads > 1) {
            ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(threads - 1, false, false));
        }
        ASSERT_EQ(xrayc::thrGetComputingThreads(), threads);
        ZentaLSPar q(p);
        zentaLS_FG(&q, 0, nullptr, &u);
        expectReference(q, u, ref, "threads " + std::to_string(threads));
        if (threads == 7) {
            EXPECT_EQ(zentaLSLastSlices().size(), 7u);
        }
        // bit for bit the same whatever the thread count
        std::vector<double> l(q.m_lhs.begin(), q.m_lhs.end()), r(q.m_rhs.begin(), q.m_rhs.end());
        if (f.empty()) {
            f.push_back(q.m_f);
            lhs = l;
            rhs = r;
        } else {
            EXPECT_EQ(q.m_f, f[0]) << threads;
            EXPECT_EQ(l, lhs) << threads;
            EXPECT_EQ(r, rhs) << threads;
        }
    }
}

// Phi scans among the omega scans: there a step of the omega zero moves the diffraction
// condition, so its derivative is of a prediction of its own, not the spot's position again.
TEST_F(ZentaLSObjective, PhiScansAmongOmegaScansAgreeWithThePlainObjective) {
    ObjectiveFixture fx(300);
    int i = 0, phi = 0;
    for (ZentaLSRefl& r : zentaLSQueues()[0])
        if (i++ % 3 == 0) r.m_sangles.m_bphiscan = true, ++phi;
    ASSERT_GT(phi, 80);
    ZentaLSUserStuff u;
    u.m_samp = &fx.s;
    u.m_rlverr = 0.0;
    ZentaLSPar p(ALL_SEPARATE_CELLS, GLOBAL_UNCONSTRAINED, &fx.s, 0);
    const Reference ref = reference(p, u);
    ASSERT_GT(ref.used, 400);
    ZentaLSPar q(p);
    zentaLS_FG(&q, 0, nullptr, &u);
    expectReference(q, u, ref, "phi scans");
}

// Threads in help() sum pieces of the evaluations that a refinement on its own queues offers:
// the sums and the marks are the same bits as the thread alone makes, wherever piece and chunk
// boundaries fall, whether the offering thread sums a chunk whole (no helper running) or shares
// it, and a queue too short to share stays with its thread.
TEST_F(ZentaLSObjective, SumsSharedWithHelpingThreadsAreTheSameBitForBit) {
    struct Got {
        double f;
        int npts;
        std::vector<double> lhs, rhs;
        std::vector<int> marks;
    };
    // the objective at the start and at a trial a little off it, on the queues the thread reads
    const auto evaluate = [](const ZentaLSPar& p, ZentaLSUserStuff* u, ZentaLSReflQueue* q) {
        std::vector<Got> out;
        ZentaLSPar a(p);
        for (int kount : {0, 1}) {
            if (kount == 1) a.m_par(0) += 0.01;
            zentaLS_FG(&a, kount, nullptr, u);
            Got g{a.m_f,
                  u->m_npts,
                  {a.m_lhs.begin(), a.m_lhs.end()},
                  {a.m_rhs.begin(), a.m_rhs.end()},
                  {}};
            for (int c = 0; c < 2; ++c)
                for (const auto& r : q[c]) g.marks.push_back(r.m_flag);
            out.push_back(g);
        }
        return out;
    };
    // 40: one piece, kept on the thread; 300: a chunk and a part, the last piece short; 600:
    // three chunks
    for (int n : {40, 300, 600}) {
        if (xrayc::thrGetGlobalPoolSize() > 0) xrayc::thrTerminateGlobalThreadPool();
        ObjectiveFixture fx(n);
        ASSERT_GT(zentaLSGetQueueSize(0), n * 4 / 5) << n;
        ZentaLSUserStuff u;
        u.m_samp = &fx.s;
        u.m_rlverr = 0.0;
        ZentaLSPar p(ALL_SEPARATE_CELLS, GLOBAL_UNCONSTRAINED, &fx.s, 0);
        p.prime();
        std::vector<ZentaLSReflQueue> alone(zentaLSQueues(), zentaLSQueues() + ZENTALS_NQUEUES);
        std::vector<Got> want;
        {
            const ZentaLSThreadQueues own(alone.data());
            want = evaluate(p, &u, alone.data());
        }
        ASSERT_GT(want[0].npts, n) << n;

        const auto offered = [&](int round) {
            std::vector<ZentaLSReflQueue> shared(zentaLSQueues(),
                                                 zentaLSQueues() + ZENTALS_NQUEUES);
            const ZentaLSThreadQueues own(shared.data());
            const std::vector<Got> got = evaluate(p, &u, shared.data());
            for (size_t k = 0; k < got.size(); ++k) {
                EXPECT_EQ(got[k].f, want[k].f) << n << " " << round << " " << k;
                EXPECT_EQ(got[k].npts, want[k].npts) << n << " " << round << " " << k;
                EXPECT_EQ(got[k].lhs, want[k].lhs) << n << " " << round << " " << k;
                EXPECT_EQ(got[k].rhs, want[k].rhs) << n << " " << round << " " << k;
                EXPECT_EQ(got[k].marks, want[k].marks) << n << " " << round << " " << k;
            }
        };
        ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(3, false, false));
        ZentaLSSumHelp help;
        offered(-1);  // offered with no helper running
        const auto helper = [](void* h) { static_cast<ZentaLSSumHelp*>(h)->help(); };
        for (int j = 0; j < 3; ++j) xrayc::thrRunTaskInPool(j, helper, &help);
        for (int round = 0; round < 4; ++round) offered(round);
        help.quit();
        xrayc::thrWaitForTasksInPool(0, 3);
    }
}

}  // namespace

#include "geometry/coordlib.h"

namespace {

// The truth sample of one component with the given observations queued.
struct OneComponent {
    SampCompound s = lsSample(1, 1, 0, kTriclinic);
    ZentaLSUserStuff u;
    OneComponent() {
        xrayc::frmSetFrameSize(1024, 1024);
        s.s_iCompMap(0, 0, 1);
        zentaLSQueueInit(0);
        u.m_samp = &s;
        u.m_rlverr = 0.0;
    }
};

TEST_F(ZentaLSObjective, ScanAngleResidualsAreTakenWithinAHalfTurn) {
    struct Case {
        double ez, want;
    };
    // the observed angle is also the setting the prediction starts from, so whole turns
    // away from the crossing keep the prediction
    const Case kCases[] = {{359.0, -1.0}, {-359.5, 0.5}, {720.25, 0.25}, {-1.5, -1.5}};
    for (const auto& c : kCases) {
        OneComponent oc;
        const int ind[6] = {1, -2, 2, 0, 0, 0};
        ZentaLSRefl r;
        ASSERT_TRUE(observe(oc.s, 0, ind, nullptr, 0.0, 0.0, c.ez, &r));
        zentaLSPutRefl(0, r);
        ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0);
        zentaLS_FG(&p, 0, nullptr, &oc.u);
        ASSERT_EQ(oc.u.m_npts, 1) << c.ez;
        EXPECT_NEAR(oc.u.m_sp, c.want, 1e-6) << c.ez;
        EXPECT_NEAR(oc.u.m_fp, 50.0 * c.want * c.want, 1e-3) << c.ez;
        EXPECT_NEAR(oc.u.m_sx, 0.0, 1e-4);
        // the statistics of the first evaluation
        EXPECT_NEAR(oc.u.m_avg(2), c.want, 1e-6);
        EXPECT_NEAR(oc.u.m_rms(2), std::fabs(c.want), 1e-6);
        EXPECT_EQ(oc.u.m_fstart, p.m_f);
        EXPECT_EQ(oc.u.m_nz, 1);
    }
}

TEST_F(ZentaLSObjective, TheFinalEvaluationAfterAnAcceptedTrialIsTheFullOne) {
    // as the solver calls it: the start off the target, an accepted trial back on it, the final
    // evaluation; it must match a full evaluation of the same point, also when the queue
    // changed after the trial
    for (bool addSpot : {false, true}) {
        OneComponent oc;
        const int n = fillObservations(oc.s, 0, nullptr, 30);
        ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0);
        p.prime();
        ASSERT_GT(p.m_n, 0);
        const double a = p.m_par(0);
        p.m_par(0) = a + 0.01;
        zentaLS_FG(&p, 0, nullptr, &oc.u);
        const double f0 = p.m_f;
        p.m_par(0) = a;
        zentaLS_FG(&p, 1, nullptr, &oc.u);
        ASSERT_LT(p.m_f, f0);  // accepted
        if (addSpot) {
            const int ind[6] = {3, 3, 3, 0, 0, 0};
            ZentaLSRefl r;
            ASSERT_TRUE(observe(oc.s, 0, ind, nullptr, 0.05, 0.05, 0.01, &r));
            zentaLSPutRefl(0, r);
        }
        zentaLS_FG(&p, -1, nullptr, &oc.u);
        const ZentaLSUserStuff got = oc.u;
        const ZentaLSPar final = p;

        ZentaLSPar q(SINGLE, DURING_INTEGRATION, &oc.s, 0);
        q.prime();
        zentaLS_FG(&q, 0, nullptr, &oc.u);
        EXPECT_EQ(got.m_npts, n + (addSpot ? 1 : 0)) << addSpot;
        EXPECT_EQ(got.m_npts, oc.u.m_npts) << addSpot;
        EXPECT_EQ(final.m_f, q.m_f) << addSpot;
        for (int i = 0; i < q.m_n; ++i) {
            EXPECT_EQ(final.m_lhs(i), q.m_lhs(i)) << addSpot << " " << i;
            EXPECT_EQ(final.m_rhs(i, i), q.m_rhs(i, i)) << addSpot << " " << i;
        }
        const int nt = got.m_nx + got.m_ny + got.m_nz;
        EXPECT_DOUBLE_EQ(got.m_gof, std::sqrt(q.m_f / nt)) << addSpot;
    }
}

TEST_F(ZentaLSObjective, TheVectorTestExcludesAtTheFirstTrialOnly) {
    for (double limit : {0.0, 0.02}) {
        OneComponent oc;
        oc.u.m_rlverr = limit;
        const int n = fillObservations(oc.s, 0, nullptr, 30);
        const int ind[6] = {2, 1, -1, 0, 0, 0};
        ZentaLSRefl far;
        ASSERT_TRUE(observe(oc.s, 0, ind, nullptr, 40.0, 0.0, 0.0, &far));
        zentaLSPutRefl(0, far);
        ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0);
        zentaLS_FG(&p, 0, nullptr, &oc.u);
        EXPECT_EQ(oc.u.m_npts, n + 1);
        EXPECT_EQ(oc.u.m_nexcl, 0);
        zentaLS_FG(&p, 1, nullptr, &oc.u);
        const int excluded = limit > 0.0 ? 1 : 0;
        EXPECT_EQ(oc.u.m_nexcl, excluded) << limit;
        EXPECT_EQ(oc.u.m_nexcl_comp(0), excluded);
        EXPECT_EQ(oc.u.m_npts, n + 1 - excluded);
        EXPECT_EQ(zentaLSQueues()[0].back().m_flag != 0, excluded == 1);
        // later cycles keep the decision, whatever the limit is then
        oc.u.m_rlverr = 0.0;
        zentaLS_FG(&p, 2, nullptr, &oc.u);
        EXPECT_EQ(oc.u.m_npts, n + 1 - excluded) << limit;
        EXPECT_EQ(oc.u.m_nexcl, excluded);
        zentaLS_FG(&p, -1, nullptr, &oc.u);
        EXPECT_EQ(oc.u.m_npts, n + 1 - excluded);
        // the final evaluation's goodness of fit
        EXPECT_NEAR(oc.u.m_gof_x, std::sqrt(oc.u.m_fx / oc.u.m_nx), 1e-12);
        EXPECT_NEAR(oc.u.m_gof, std::sqrt(p.m_f / (oc.u.m_nx + oc.u.m_ny + oc.u.m_nz)), 1e-12);
        EXPECT_NEAR(oc.u.m_avesd_x, 1.0 / std::sqrt(2.0), 1e-6);
    }
}

TEST_F(ZentaLSObjective, MarksOfARejectedTrialAreWithdrawnAndThoseOfAnAcceptedOneKept) {
    OneComponent oc;
    const int n = fillObservations(oc.s, 0, nullptr, 20);
    ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0);
    const double a = p.m_par(0);
    auto at = [&](double da, int kount) {
        p.m_par(0) = a + da;
        zentaLS_FG(&p, kount, nullptr, &oc.u);
        return p.m_f;
    };
    const double fBad = at(0.03, 0);
    const double fGood = at(0.01, 1);  // accepted: smaller
    ASSERT_LT(fGood, fBad);
    ASSERT_GT(at(0.03, 2), fGood);     // a trial the solver rejects...
    zentaLSQueues()[0][3].m_flag = 2;  // ...in which reflection 3 failed its prediction
    at(0.01, 2);                       // the solver repeats cycle 2 from the accepted point
    EXPECT_EQ(oc.u.m_npts, n);
    EXPECT_EQ(zentaLSQueues()[0][3].m_flag, 0);
    ASSERT_LT(at(0.0, 3), fGood);      // an accepted trial...
    zentaLSQueues()[0][4].m_flag = 2;  // ...that dropped reflection 4
    at(0.0, 4);
    EXPECT_EQ(oc.u.m_npts, n - 1);
    EXPECT_NE(zentaLSQueues()[0][4].m_flag, 0);
}

TEST_F(ZentaLSObjective, AReflectionWhoseEulerDerivativeRunsAwayIsDroppedEvenWhenHeld) {
    OneComponent oc;
    // a reflection that grazes the sphere at this setting: a quarter degree of orientation
    // swings its crossing by ten degrees or more
    const int ind[6] = {0, 1, 0, 0, 0, 0};
    ZentaLSRefl r;
    ASSERT_TRUE(observe(oc.s, 0, ind, nullptr, 0, 0, 0, &r, 315.0));
    const Orientation& o = oc.s.sc_ori(0, 0);
    ZentaLSComponentPar pc;
    pc.set(o, oc.s, 0);
    double swing = 0.0;
    for (int e = 0; e < 3; ++e) {
        double eu[3] = {pc.m_euler[0], pc.m_euler[1], pc.m_euler[2]};
        eu[e] += 0.25;
        xrayc::XCMatrix<double> a(3, 3, 0, 0);
        zentaLSOrtFromParams(pc.m_cell, eu, &a);
        const double v[3] = {a.az(3), a.az(4), a.az(5)};  // (0, 1, 0)
        SangAngles z{};
        z.m_omega = pc.m_omgzero;
        z.m_chi = pc.m_chizero;
        double x, y, r1, r2;
        if (geoVToXY(v, kWave, r.m_sangles, o.dpix(), pc.m_detpar, z, pc.m_xtltrans, &x, &y, &r1,
                     &r2) == 0)
            swing = std::max(swing, std::fabs(wrapDeg(r1 - r.m_sangles.m_omega)));
    }
    ASSERT_GE(swing, 10.0);
    zentaLSPutRefl(0, r);
    const bool found = true;
    ASSERT_TRUE(found);
    const int n = fillObservations(oc.s, 0, nullptr, 10);
    const bool held[1] = {true};
    ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0, held);  // nothing refined
    ASSERT_EQ(p.m_n, 0);
    zentaLS_FG(&p, 0, nullptr, &oc.u);
    EXPECT_EQ(oc.u.m_npts, n);
    EXPECT_NE(zentaLSQueues()[0][0].m_flag, 0);
}

TEST(ZentaLSComputeLSWeight, WeightsFollowTheMethodFrameAndZMultiplier) {
    coordSetFrameSize(1024, 1024);
    coordSetUnwarpedBeamCenter(512.0f, 512.0f);
    coordSetLinear(true);
    struct Case {
        int method, cols, rows;
        float width;
        xrayc::FrmDetType det;
        float nonpartial, zwt;
        double wx, wy, wz;
    };
    const auto ccd = xrayc::FRM_TRELMCCD, mw = xrayc::FRM_MULTIWIRE;
    // centroid (600, 400): 88 and 112 pixels from the beam, scale 1 pixel per pixel;
    // variances 0.25, 0.09 and 0.01
    const Case kCases[] = {
        {1, 1024, 768, 0.3f, ccd, 0.5f, 1.0f, 32.0, 64.0, 1.5 / 0.0009},
        {0, 1024, 768, 0.3f, ccd, 0.5f, 1.0f, 32.0, 64.0, 1.5 / 0.0009},
        {1, 1024, 768, 0.3f, ccd, 0.95f, 1.0f, 32.0, 64.0, 0.0},
        {1, 512, 300, -0.3f, mw, 0.0f, 1.0f, 1.0 / (0.165 * 0.165), 25.0, 1.5 / 0.0009},
        {1, 1535, 1536, 0.001f, ccd, 0.0f, 1.0f, 32.0, 64.0 / 3.0, 1.5e6},
        {1, 1024, 768, 0.3f, ccd, 0.5f, 4.0f, 16.0, 32.0, 2 * 1.5 / 0.0009},
        {1, 1024, 768, 0.3f, ccd, 0.5f, 0.0f, 32.0, 64.0, 1.5 / 0.0009},
        {1, 1024, 768, 0.3f, ccd, 0.5f, -4.0f, 32.0, 64.0, 1.5 / 0.0009},
        {2, 1024, 1024, 0.3f, ccd, 0.5f, 1.0f, 1.0 / (0.0064 + 0.25), 1.0 / (0.0064 + 0.09),
         1.0 / (0.01 + 0.0009)},
        {2, 1024, 1024, 0.3f, mw, 0.95f, 1.0f, 1.0 / (0.132 * 0.132 + 0.25),
         1.0 / (0.16 * 0.16 + 0.09), 0.0},
    };
    const float centroid[2] = {600.0f, 400.0f};
    const float var[3] = {0.25f, 0.09f, 0.01f};
    for (const auto& c : kCases) {
        zentalsSetWtAndFilt(c.method, 0.0001f, 0.001f, c.zwt, 25, 1);
        float wx = -1, wy = -1, wz = -1;
        zentaLSComputeLSWeight(c.cols, c.rows, c.width, c.det, centroid, var, c.nonpartial, &wx,
                               &wy, &wz);
        EXPECT_NEAR(wx, c.wx, 1e-5 * c.wx) << c.method << " " << c.cols << " " << c.zwt;
        EXPECT_NEAR(wy, c.wy, 1e-5 * c.wy) << c.method << " " << c.rows << " " << c.zwt;
        EXPECT_NEAR(wz, c.wz, 1e-5 * c.wz + 1e-6) << c.method << " " << c.width << " " << c.zwt;
    }
    // on the other side of the beam the steps go the other way, with the same scale
    const float other[2] = {400.0f, 600.0f};
    zentalsSetWtAndFilt(2, 0.0001f, 0.001f, 1.0f, 25, 1);
    float wx, wy, wz;
    zentaLSComputeLSWeight(1024, 1024, 0.3f, ccd, other, var, 0.5f, &wx, &wy, &wz);
    EXPECT_NEAR(wx, 1.0 / (0.0064 + 0.25), 1e-4);
    zentalsSetWtAndFilt(2, 0.0001f, 0.001f, 1.0f, 25, 1);
}

}  // namespace

#include <unistd.h>

#include <filesystem>

#include "xrayc/img_lib.h"

namespace {

xrayc::XCFrame<unsigned short> readPlot(const char* name) {
    xrayc::XCFrame<unsigned short> f;
    xrayc::XCFile file(name, "rb");
    EXPECT_NE(file.getFp(), nullptr) << name;
    if (file.getFp() != nullptr) f.read(file);
    return f;
}

TEST_F(ZentaLSObjective, TheFinalEvaluationPlotsTheResidualsAtTheObservedPositions) {
    const std::filesystem::path old = std::filesystem::current_path();
    char tmpl[] = "/tmp/zentals_plots_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::filesystem::current_path(tmpl);

    OneComponent oc;  // 1024 x 1024: two pixels to a plot pixel
    const int ind[6] = {1, -2, 2, 0, 0, 0};
    ZentaLSRefl a, b;
    ASSERT_TRUE(observe(oc.s, 0, ind, nullptr, -12.0, 0.5, 0.0, &a));
    b = a;
    b.m_x = b.m_y = 0.0f;  // observed at the beam centre
    const int ind2[6] = {2, 1, -1, 0, 0, 0};
    ZentaLSRefl c;
    ASSERT_TRUE(observe(oc.s, 0, ind2, nullptr, 0.25, -15.0, 0.0, &c));
    for (const ZentaLSRefl* r : {&a, &b, &c}) zentaLSPutRefl(0, *r);
    oc.u.m_ilsplots = 1;
    ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0);
    zentaLS_FG(&p, 0, nullptr, &oc.u);
    EXPECT_FALSE(std::filesystem::exists("LSPlotX.001"));  // only the final evaluation plots
    zentaLS_FG(&p, -1, nullptr, &oc.u);
    ASSERT_EQ(oc.u.m_npts, 3);
    for (const char* name : {"LSPlotX.001", "LSPlotXP.001", "LSPlotY.001", "LSPlotYP.001",
                             "LSPlotN.001", "LSPlotNP.001"})
        EXPECT_TRUE(std::filesystem::exists(name)) << name;
    const auto px = readPlot("LSPlotX.001");
    const auto py = readPlot("LSPlotY.001");
    const auto pn = readPlot("LSPlotN.001");
    ASSERT_EQ(px.nx(), 512);
    auto at = [](const ZentaLSRefl& r) {
        return static_cast<int>(std::lround(r.m_x / 2.0 + 256.0) +
                                512 * std::lround(r.m_y / 2.0 + 256.0));
    };
    EXPECT_EQ(px.az(at(a)), 0);     // -12 pixels: below the scale
    EXPECT_EQ(py.az(at(a)), 1074);  // +0.5 pixel
    EXPECT_EQ(pn.az(at(a)), 1);
    EXPECT_EQ(pn.az(256 + 512 * 256), 1);
    EXPECT_EQ(px.az(at(c)), 1049);
    EXPECT_EQ(py.az(at(c)), 0);
    EXPECT_EQ(px.az(0), 1024);  // no reflection
    EXPECT_EQ(pn.az(0), 0);
    int total = 0;
    for (int i = 0; i < 512 * 512; ++i) total += pn.az(i);
    EXPECT_EQ(total, 3);

    std::filesystem::current_path(old);
    std::filesystem::remove_all(tmpl);
}

}  // namespace

namespace {

TEST_F(ZentaLSObjective, ARecordWithTooFewIndicesIsDroppedNotRead) {
    OneComponent oc;
    const int n = fillObservations(oc.s, 0, nullptr, 5);
    const ZentaLSRefl& r0 = zentaLSQueues()[0][0];
    xrayc::FVector two(2, 0, 1.0f, 2.0f);
    ASSERT_EQ(zentaLSPutRefl(0, two, r0.m_sangles, CoordXYGeo(r0.m_x, r0.m_y), 1.0f, 1.0f, 1.0f,
                             0.0f, r0.m_int_indices),
              0);
    ZentaLSPar p(SINGLE, DURING_INTEGRATION, &oc.s, 0);
    zentaLS_FG(&p, 0, nullptr, &oc.u);
    EXPECT_EQ(oc.u.m_npts, n);
    EXPECT_NE(zentaLSQueues()[0].back().m_flag, 0);
}

}  // namespace

// ---------------------------------------------------------------- refinement of a sample

#include <limits>
#include <random>

namespace {

std::vector<std::string> gOut;  // listing lines; warnings as "W<level><end>:text"

int putLine(const std::string& s) {
    gOut.push_back(s);
    return 0;
}
int putWarn(int level, bool end, const std::string& s) {
    gOut.push_back("W" + std::to_string(level) + (end ? "1" : "0") + ":" + s);
    return 0;
}
void putStr(const std::string&) {}

std::string cfmt(const char* f, double a, double b = 0, double c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// Index of the first listing line equal to s, or -1.
int lineOf(const std::string& s, int from = 0) {
    for (size_t i = static_cast<size_t>(from); i < gOut.size(); ++i)
        if (gOut[i] == s) return static_cast<int>(i);
    return -1;
}

// Noise-free or noisy observations of component comp of truth over four phi settings; the
// weights match the noise (1 / sigma^2), or are 100 and 2500 without noise. With a start
// model, only reflections whose crossing the start predicts within 2 degrees are kept: the
// others (near the scan axis) would be taken at the other crossing from the start.
int observeMany(const SampCompound& truth, int comp, int hmax, double sxy, double sz,
                std::mt19937* rng, const SampCompound* start = nullptr) {
    std::normal_distribution<double> g(0.0, 1.0);
    int got = 0;
    for (double phi : {0.0, 90.0, 180.0, 270.0})
        for (int h = -hmax; h <= hmax; ++h)
            for (int k = -hmax; k <= hmax; ++k)
                for (int l = -hmax; l <= hmax; ++l) {
                    if (h == 0 && k == 0 && l == 0) continue;
                    const int ind[6] = {h, k, l, 0, 0, 0};
                    ZentaLSRefl r, r0;
                    const double ex = sxy * g(*rng), ey = sxy * g(*rng), ez = sz * g(*rng);
                    if (!observe(truth, comp, ind, nullptr, ex, ey, ez, &r, phi)) continue;
                    if (start != nullptr &&
                        (!observe(*start, comp, ind, nullptr, 0.0, 0.0, 0.0, &r0, phi) ||
                         std::fabs(wrapDeg(r0.m_sangles.m_omega - r.m_sangles.m_omega)) > 2.0))
                        continue;
                    r.m_wx = r.m_wy = static_cast<float>(sxy > 0 ? 1.0 / (sxy * sxy) : 100.0);
                    r.m_wz = static_cast<float>(sz > 0 ? 1.0 / (sz * sz) : 2500.0);
                    zentaLSPutRefl(comp, r);
                    ++got;
                }
    return got;
}

// One scan axis leaves the goniometer zeros degenerate with the Euler angles.
constexpr int kZerosHeld = 0x100;

// A one-component triclinic sample, the observations made with it, and a start perturbed by
// 1 % of the cell, 0.5 degrees in the Euler angles, 2 pixels in the beam and 5 in distance.
struct Recovery {
    SampCompound truth, start;

    Recovery(int mask, double sxy, double sz, int ncomp = 1) {
        xrayc::frmSetFrameSize(1024, 1024);
        // the weak directions (distance against cell scale) survive a finer SVD filter
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 25, 0);
        truth = lsSample(ncomp, 1, mask, kTriclinic);
        for (int j = 0; j < ncomp; ++j) {
            // no wavelength uncertainty unless a test asks for one
            truth.sc_pori(0, j)->m_wavel.set("Mo", kWave, kWave, kWave, 0.5, 0.0, 0.0, 0.0);
            truth.s_iCompMap(0, j, j + 1);
        }
        start = truth;
        for (int j = 0; j < ncomp; ++j) {
            Orientation* o = start.sc_pori(0, j);
            xrayc::XCMatrix<double> ort(3, 3, 0, 0);
            xrayc::DVector c(6, 0);
            for (int i = 0; i < 6; ++i)
                c(i) = kTriclinic[static_cast<size_t>(i)] * (i % 2 ? 0.99 : 1.01);
            geoABuild(c, 20.5 + 10.0 * j, 39.5, 60.5, &ort);
            o->setMatrix(ort);
            o->detpar().az(0) += 2.0;
            o->detpar().az(1) -= 2.0;
            o->detpar().az(2) += 5.0;
        }
        zentaLSQueueInit(0);
        std::mt19937 rng(12345);
        for (int j = 0; j < ncomp; ++j) observeMany(truth, j, 6, sxy, sz, &rng, &start);
    }
};

class ZentaSampleLS : public ::testing::Test {
  protected:
    // the refinement alone: the Monte-Carlo estimate has tests of its own
    void SetUp() override {
        gOut.clear();
        zentalsMonteCarloPar().nsimulations(0);
    }
    void TearDown() override {
        zentaLSQueueInit(0);
        zentalsSetWtAndFilt(2, 0.0001f, 0.001f, 1.0f, 25, 1);
        zentalsMonteCarloPar().init();
    }
    std::vector<ZentaLSResults> r = std::vector<ZentaLSResults>(8);
    ZentaLSSimResults sim{0};
    const float pixpercm = 100.0f;

    int run(SampCompound* s, int icomp, ZentaLSResultsType t = GLOBAL_UNCONSTRAINED, int verb = 1,
            float rlverr = 0.0f) {
        return zentaSampleLS(t, icomp, 0, s, pixpercm, rlverr, verb, 0, r.data(), &sim, putStr,
                             putLine, putWarn);
    }
};

TEST_F(ZentaSampleLS, NoiseFreeObservationsGiveBackTheCellAndDetector) {
    Recovery rc(kZerosHeld, 0.0, 0.0);
    ASSERT_EQ(run(&rc.start, 0), 0);
    EXPECT_LE(r[0].m_istatus, 1);
    ASSERT_GE(r[0].m_nrefl, 2000);
    for (int p = 0; p < 6; ++p)
        EXPECT_NEAR(r[0].m_cell[p], kTriclinic[static_cast<size_t>(p)], p < 3 ? 1e-4 : 1e-3) << p;
    const Orientation& o = rc.start.sc_ori(0, 0);
    const Orientation& t = rc.truth.sc_ori(0, 0);
    EXPECT_NEAR(o.dx(), t.dx(), 0.01);
    EXPECT_NEAR(o.dy(), t.dy(), 0.01);
    EXPECT_NEAR(o.dd(), t.dd(), 0.05);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(o.ort().az(i), t.ort().az(i), 1e-6) << i;
    // the record: centre negated, distance in centimetres, the matrix as written back
    EXPECT_FLOAT_EQ(r[0].m_detpar[0], static_cast<float>(-o.dx()));
    EXPECT_FLOAT_EQ(r[0].m_detpar[1], static_cast<float>(-o.dy()));
    EXPECT_FLOAT_EQ(r[0].m_detpar[2], static_cast<float>(o.dd() / xrayc::frmReducedToPix(100.0)));
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(r[0].m_ort[i], static_cast<float>(o.ort().az(i)));
    EXPECT_LT(r[0].m_ffinal, 1e-3 * r[0].m_fstart);
    EXPECT_EQ(r[0].m_nlsinput, zentaLSGetQueueSize(0));
    EXPECT_EQ(r[0].m_ilstype, SINGLE);
}

// The refinement written out plainly: Gauss-Newton steps on the plain objective of the
// objective tests until the shifts vanish; its covariance is the inverse normal matrix.
struct PlainSolution {
    std::vector<double> par, esd, c;
    int n = 0;
    double cov(int i, int k) const { return c[static_cast<size_t>(i * n + k)]; }
};

PlainSolution plainRefinement(ZentaLSPar p) {
    const ZentaLSUserStuff u;
    const int n = p.m_n;
    PlainSolution out;
    for (int it = 0; it < 30; ++it) {
        const Reference ref = reference(p, u);
        xrayc::XCMatrix<double> m(n, n, 0, 0);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k) m(i, k) = ref.m[static_cast<size_t>(i * n + k)];
        xrayc::mthMatInv(&m, nullptr, nullptr);
        double ss = 0.0;
        for (int i = 0; i < n; ++i) {
            double d = 0.0;
            for (int k = 0; k < n; ++k) d += m(i, k) * ref.b[static_cast<size_t>(k)];
            p.m_par(i) += d;
            ss += d * d;
        }
        out.n = n;
        out.c.assign(m.data(), m.data() + n * n);
        if (ss < 1e-20) break;
    }
    p.retrieve();
    for (int i = 0; i < n; ++i) {
        out.par.push_back(p.m_par(i));
        out.esd.push_back(std::sqrt(out.cov(i, i)));
    }
    return out;
}

TEST_F(ZentaSampleLS, NoisyObservationsAgreeWithAPlainGaussNewtonSolution) {
    Recovery rc(kZerosHeld, 0.1, 0.02);
    SampCompound start = rc.start;
    const ZentaLSPar p0(SINGLE, GLOBAL_UNCONSTRAINED, &start, 0);
    ASSERT_EQ(p0.m_n, 18);
    const PlainSolution plain = plainRefinement(p0);

    ASSERT_EQ(run(&rc.start, 0), 0);
    ASSERT_LE(r[0].m_istatus, 1);
    ASSERT_GE(r[0].m_nrefl, 2000);
    EXPECT_GE(r[0].m_gof, 0.9f);
    EXPECT_LE(r[0].m_gof, 1.1f);
    const Orientation& o = rc.start.sc_ori(0, 0);
    const Orientation& t = rc.truth.sc_ori(0, 0);
    // solver order: a..gamma, three Euler angles, six detector corrections, translations
    const double got[18] = {r[0].m_cell[0],  r[0].m_cell[1], r[0].m_cell[2],  r[0].m_cell[3],
                            r[0].m_cell[4],  r[0].m_cell[5], r[0].m_euler[0], r[0].m_euler[1],
                            r[0].m_euler[2], o.dx(),         o.dy(),          o.dd(),
                            o.dpitch(),      o.droll(),      o.dyaw(),        o.xtrans(),
                            o.ytrans(),      o.ztrans()};
    const double det[6] = {t.dx(), t.dy(), t.dd(), t.dpitch(), t.droll(), t.dyaw()};
    for (int i = 0; i < 18; ++i) {
        EXPECT_NEAR(got[i], plain.par[static_cast<size_t>(i)],
                    0.1 * plain.esd[static_cast<size_t>(i)])
            << i;
        if (i < 6) {
            EXPECT_NEAR(got[i], kTriclinic[static_cast<size_t>(i)], 3.0 * r[0].m_cellesd[i]) << i;
        }
        if (i >= 9 && i < 15) {
            EXPECT_NEAR(got[i], det[i - 9], 3.0 * plain.esd[static_cast<size_t>(i)]) << i;
        }
    }
    for (int p = 0; p < 6; ++p)
        EXPECT_NEAR(r[0].m_cellesd[p], plain.esd[static_cast<size_t>(p)],
                    0.05 * plain.esd[static_cast<size_t>(p)])
            << p;
    // volume: sqrt(g' C g) with the derivatives of the volume by the six constants
    double cell[6], g[6];
    for (int p = 0; p < 6; ++p) cell[p] = plain.par[static_cast<size_t>(p)];
    const double v0 = geoVolume(cell);
    for (int p = 0; p < 6; ++p) {
        double c2[6];
        std::copy(cell, cell + 6, c2);
        const double h = 1e-6;
        c2[p] += h;
        g[p] = (geoVolume(c2) - v0) / h;
    }
    double vv = 0.0;
    for (int p = 0; p < 6; ++p)
        for (int q = 0; q < 6; ++q) vv += g[p] * plain.cov(p, q) * g[q];
    EXPECT_NEAR(r[0].m_volesd, std::sqrt(vv), 0.05 * std::sqrt(vv));
    EXPECT_NEAR(r[0].m_vol, v0, 1e-3);
    EXPECT_FLOAT_EQ(r[0].m_cellesdcor[0], r[0].m_gof * r[0].m_cellesd[0]);

    // the strongest correlation of the listing is the plain covariance's strongest
    double best = 0.0;
    for (int i = 0; i < 18; ++i)
        for (int k = 0; k < i; ++k) {
            const double c = plain.cov(i, k) / std::sqrt(plain.cov(i, i) * plain.cov(k, k));
            if (std::fabs(c) > std::fabs(best)) best = c;
        }
    ASSERT_GE(r[0].m_nhicor, 1);
    EXPECT_NEAR(r[0].m_fhicor[0], best, 0.01);
    const int head = lineOf("Highest-magnitude correlations:");
    ASSERT_GE(head, 0);
    for (int k = 0; k < r[0].m_nhicor; ++k) {
        const std::string& line = gOut[static_cast<size_t>(head + 1 + k)];
        std::string pair = line.substr(13);
        std::replace(pair.begin(), pair.end(), ' ', '_');
        EXPECT_EQ(r[0].m_shicor[static_cast<size_t>(k)], pair);
        char lead[64];
        std::snprintf(lead, sizeof lead, "%3d %8.5f ", k + 1,
                      static_cast<double>(r[0].m_fhicor[static_cast<size_t>(k)]));
        EXPECT_EQ(line.substr(0, 13), lead);
        // every line but the last is stronger than 0.5; the list stops after a weaker one
        if (k + 1 < r[0].m_nhicor) {
            EXPECT_GT(std::fabs(r[0].m_fhicor[static_cast<size_t>(k)]), 0.5f);
        }
    }
    const bool stoppedWeak =
        std::fabs(r[0].m_fhicor[static_cast<size_t>(r[0].m_nhicor - 1)]) <= 0.5f;
    EXPECT_TRUE(stoppedWeak || r[0].m_nhicor == 10);
    EXPECT_EQ(gOut[static_cast<size_t>(head + 1 + r[0].m_nhicor)], "");
}

TEST_F(ZentaSampleLS, ABadComponentArgumentThrowsBeforeAnyOutput) {
    Recovery rc(0, 0.0, 0.0);
    for (int ic : {1, -3}) {
        r[0].m_istatus = 77;
        try {
            run(&rc.start, ic);
            ADD_FAILURE() << ic;
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), (2010 << 16) | 1);
        }
        EXPECT_TRUE(gOut.empty());
        EXPECT_EQ(r[0].m_istatus, 77);
    }
}

TEST_F(ZentaSampleLS, TooFewObservationsLeaveTheStartAndTheModel) {
    Recovery rc(0, 0.0, 0.0);
    zentaLSQueues()[0].resize(19);  // 20 free parameters
    const SampCompound before = rc.start;
    ASSERT_EQ(run(&rc.start, 0), -1);
    const std::vector<std::string> want = {"",
                                           "W20:Too few reflections for orientation refinement.",
                                           "W21:A smaller strong-reflection threshold might help."};
    EXPECT_EQ(gOut, want);
    EXPECT_EQ(r[0].m_istatus, 3);
    EXPECT_EQ(r[0].m_nlsinput, 19);
    EXPECT_EQ(r[0].m_nrefl, 19);
    double cell[6];
    geoGetCell(before.sc_ori(0, 0).cort(), cell);
    for (int p = 0; p < 6; ++p) EXPECT_FLOAT_EQ(r[0].m_cell[p], static_cast<float>(cell[p]));
    EXPECT_FLOAT_EQ(r[0].m_vol, static_cast<float>(geoVolume(cell)));
    EXPECT_FLOAT_EQ(r[0].m_detpar[0], static_cast<float>(-before.sc_ori(0, 0).dx()));
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(rc.start.sc_ori(0, 0).ort().az(i), before.sc_ori(0, 0).ort().az(i));
    EXPECT_EQ(rc.start.sc_ori(0, 0).dd(), before.sc_ori(0, 0).dd());
}

TEST_F(ZentaSampleLS, AShortComponentIsHeldWhileTheOtherRefinesDuringIntegration) {
    Recovery rc(kZerosHeld, 0.0, 0.0, 2);
    zentaLSQueues()[1].resize(5);  // component 2 has 12 free parameters of its own
    // held, it must start right: its observations still count
    rc.start.sc_pori(0, 1)->setMatrix(rc.truth.sc_ori(0, 1).ort());
    const SampCompound before = rc.start;
    ASSERT_EQ(run(&rc.start, -2, DURING_INTEGRATION), 0);
    ASSERT_GE(gOut.size(), 3u);
    EXPECT_EQ(gOut[0], "");
    EXPECT_EQ(gOut[1], "W20:Too few reflections for orientation refinement of component 2.");
    EXPECT_EQ(gOut[2], "W21:A smaller strong-reflection threshold might help.");
    EXPECT_LE(r[0].m_istatus, 1);
    EXPECT_EQ(r[1].m_istatus, 3);
    EXPECT_NEAR(r[0].m_cell[0], kTriclinic[0], 1e-4);
    // the held component keeps its cell and orientation
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(rc.start.sc_ori(0, 1).ort().az(i), before.sc_ori(0, 1).ort().az(i), 1e-12);
    EXPECT_EQ(lineOf("Orientation LS for Sample 1 of 1, all components, separate cells (" +
                     std::to_string(zentaLSGetQueueSize(0) + 5) + " input reflections)..."),
              3);
}

TEST_F(ZentaSampleLS, AShortComponentFailsAGlobalRefinement) {
    // its cell would be written as the start's, as if the data had determined it
    Recovery rc(kZerosHeld, 0.0, 0.0, 2);
    zentaLSQueues()[1].resize(5);
    const SampCompound before = rc.start;
    ASSERT_EQ(run(&rc.start, -2), -1);
    ASSERT_GE(gOut.size(), 3u);
    EXPECT_EQ(gOut[1], "W20:Too few reflections for orientation refinement of component 2.");
    EXPECT_EQ(gOut[2], "W21:A smaller strong-reflection threshold might help.");
    EXPECT_EQ(r[0].m_istatus, 3);
    EXPECT_EQ(r[1].m_istatus, 3);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(rc.start.sc_ori(0, c).ort().az(i), before.sc_ori(0, c).ort().az(i));
}

TEST_F(ZentaSampleLS, ASingleCellStartsFromTheMeanAndOnlyTheFirstRecordHoldsIt) {
    // three components observed with one cell and detector; the start spreads them around it
    Recovery rc(0, 0.0, 0.0, 3);
    for (int j = 0; j < 3; ++j) {
        Orientation* o = rc.start.sc_pori(0, j);
        o->setMatrix(rc.truth.sc_ori(0, j).ort());
        const double d = j - 1.0;
        xrayc::XCMatrix<double> ort(3, 3, 0, 0);
        xrayc::DVector c(6, 0);
        for (int i = 0; i < 6; ++i) c(i) = kTriclinic[static_cast<size_t>(i)] + 0.1 * d;
        geoABuild(c, 20.0 + 10.0 * j, 40.0, 60.0, &ort);
        o->setMatrix(ort);
        o->setDetPar(rc.truth.sc_ori(0, j).cdetpar());
        o->detpar().az(0) += 2.0 * d;
        o->detpar().az(2) -= 5.0 * d;
        o->zeros().az(1) += 0.25 * d;
    }
    ASSERT_EQ(run(&rc.start, -1), 0);
    // the mean start is the truth: nothing to improve on
    EXPECT_LT(r[0].m_fstart, 1e-3);
    EXPECT_EQ(r[0].m_ilstype, ALL_SINGLE_CELL);
    EXPECT_NEAR(r[0].m_cell[0], kTriclinic[0], 1e-4);
    EXPECT_GT(r[0].m_vol, 0.0f);
    for (int c = 1; c < 3; ++c) {
        EXPECT_EQ(r[c].m_vol, 0.0f) << c;
        EXPECT_EQ(r[c].m_volesd, 0.0f) << c;
        for (int p = 0; p < 6; ++p) {
            EXPECT_EQ(r[c].m_cell[p], 0.0f) << c;
            EXPECT_EQ(r[c].m_cellesd[p], 0.0f) << c;
        }
        EXPECT_NE(r[c].m_euler[0], 0.0f);
    }
}

TEST_F(ZentaSampleLS, TheWavelengthShareAddsToTheLengthVariancesOnly) {
    // tetragonal: b is tied to a and shows no deviation of its own
    const std::vector<double> tetra = {10.0, 10.0, 12.0, 90.0, 90.0, 90.0};
    std::vector<ZentaLSResults> got[2];
    for (double relesd : {0.0, 1e-4}) {
        xrayc::frmSetFrameSize(1024, 1024);
        SampCompound s = lsSample(1, 6, 0, tetra);
        s.sc_pori(0, 0)->m_wavel.set("Mo", kWave, kWave, kWave, 0.5, relesd * kWave, 0.0, 0.0);
        s.s_iCompMap(0, 0, 1);
        zentaLSQueueInit(0);
        std::mt19937 rng(7);
        observeMany(s, 0, 5, 0.1, 0.02, &rng);
        ASSERT_EQ(run(&s, 0), 0);
        EXPECT_FLOAT_EQ(r[0].m_wave_relesd, static_cast<float>(relesd));
        got[relesd > 0 ? 1 : 0] = r;
    }
    const ZentaLSResults &a = got[0][0], &b = got[1][0];
    EXPECT_EQ(b.m_cellesd[1], 0.0f);
    for (int p : {0, 2}) {
        const double w = 1e-4 * b.m_cell[p];
        EXPECT_NEAR(b.m_cellesd[p], std::sqrt(a.m_cellesd[p] * a.m_cellesd[p] + w * w),
                    1e-3 * b.m_cellesd[p])
            << p;
    }
    // correlations keep their values
    ASSERT_EQ(a.m_nhicor, b.m_nhicor);
    for (int k = 0; k < a.m_nhicor; ++k)
        EXPECT_NEAR(a.m_fhicor[static_cast<size_t>(k)], b.m_fhicor[static_cast<size_t>(k)], 1e-4);
}

TEST_F(ZentaSampleLS, NoImprovementWritesNothingBackYetLists) {
    // the cell held (axes and angles): weights of 0 leave no cell to determine
    Recovery rc(0x40 | 0x80, 0.0, 0.0);
    for (auto& q : zentaLSQueues()[0]) q.m_wx = q.m_wy = q.m_wz = 0.0f;  // F stays 0
    const SampCompound before = rc.start;
    ASSERT_EQ(run(&rc.start, 0), 0);
    EXPECT_EQ(r[0].m_istatus, 2);
    EXPECT_EQ(r[0].m_ffinal, r[0].m_fstart);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(rc.start.sc_ori(0, 0).ort().az(i), before.sc_ori(0, 0).ort().az(i));
    EXPECT_EQ(rc.start.sc_ori(0, 0).dx(), before.sc_ori(0, 0).dx());
    EXPECT_GE(lineOf("Overall statistics for terms in X, Y, and Z:       X               Y         "
                     "      Z"),
              0);
    EXPECT_EQ(lineOf("Least squares couldn't make an improvement"), -1);
    // goodness of fit 0: corrected deviations 0 and four decimals on the lengths
    const int head =
        lineOf("         A         B         C     Alpha      Beta     Gamma           Vol");
    ASSERT_GE(head, 0);
    EXPECT_EQ(gOut[static_cast<size_t>(head + 1)].substr(0, 10), cfmt("%10.4f", r[0].m_cell[0]));
}

TEST_F(ZentaSampleLS, ASolverFailureIsNoSuccess) {
    Recovery rc(0, 0.0, 0.0);
    zentaLSQueues()[0][3].m_wx = std::numeric_limits<float>::quiet_NaN();
    const SampCompound before = rc.start;
    ASSERT_EQ(run(&rc.start, 0), 0);
    ASSERT_TRUE(r[0].m_istatus < 0 || r[0].m_istatus > 3) << r[0].m_istatus;
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(rc.start.sc_ori(0, 0).ort().az(i), before.sc_ori(0, 0).ort().az(i));
    for (int p = 0; p < 6; ++p) EXPECT_EQ(r[0].m_cellesd[p], 0.0f);
    EXPECT_EQ(r[0].m_volesd, 0.0f);
    EXPECT_EQ(r[0].m_nhicor, 0);
    ASSERT_GE(gOut.size(), 3u);
    EXPECT_EQ(gOut[gOut.size() - 2], "Least squares couldn't make an improvement");
    char want[64];
    std::snprintf(want, sizeof want, "LS completion codes = %5d%9d", r[0].m_ilskount,
                  r[0].m_istatus);
    EXPECT_EQ(gOut.back(), want);
}

// The "#Filtered" figure of the listing's statistics line; -1 without one.
int listedFiltered() {
    const int h = lineOf(
        "Refinement statistics:   StartingRes      FinalRes     GOF #Cycles #Filtered    Code");
    if (h < 0 || static_cast<size_t>(h + 1) >= gOut.size()) return -1;
    double f0, f1, gof;
    int cycles, filtered, code;
    if (std::sscanf(gOut[static_cast<size_t>(h + 1)].c_str(), "%lf %lf %lf %d %d %d", &f0, &f1,
                    &gof, &cycles, &filtered, &code) != 6)
        return -1;
    return filtered;
}

// The warnings that name a combination of parameters, their first lines.
std::vector<std::string> namedCombinations() {
    std::vector<std::string> v;
    for (const std::string& l : gOut)
        if (l.rfind("W20:WARNING: ", 0) == 0 && l.find(" by the data") != std::string::npos)
            v.push_back(l.substr(4));
    return v;
}

TEST_F(ZentaSampleLS, EveryFilteredCombinationIsNamedAndTheCountAgrees) {
    // The solve filters what its threshold (or its least number) takes; the covariance leaves
    // out only what the data cannot determine at all. Every combination filtered is named.
    struct Case {
        bool onePhi;  // the spots of one phi setting only
        int mask;
        float svd;
        int min;
        int filtered;
        const char* named;  // the first combination named
    };
    const Case kCases[] = {
        {true, kZerosHeld, 1e-6f, 0, 1,
         "WARNING: Y-Center1, Y-Translation1 and Z-Translation1 can hardly be told apart by the "
         "data and were filtered."},
        {false, kZerosHeld, 1e-6f, 1, 1,
         "WARNING: A1, B1, C1, EuOmega1, X-Center1, Y-Center1, Distance1 and Z-Translation1 can "
         "hardly be told apart by the data and were filtered."},
        {false, 0, 1e-4f, 0, 2,
         "WARNING: A1, B1, C1, X-Center1, Distance1, Omega Zero1 and Z-Translation1 can hardly "
         "be told apart by the data and were filtered."},
        {false, kZerosHeld, 1e-6f, 0, 0, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.mask) + " " + std::to_string(c.svd) + " " +
                     std::to_string(c.min));
        gOut.clear();
        Recovery rc(c.mask, 0.1, 0.02);
        if (c.onePhi) {
            ZentaLSReflQueue& q = zentaLSQueues()[0];
            q.erase(std::remove_if(q.begin(), q.end(),
                                   [](const ZentaLSRefl& x) { return x.m_sangles.m_phi != 0.0; }),
                    q.end());
        }
        zentalsSetWtAndFilt(2, c.svd, 0.001f, 1.0f, 25, c.min);
        ASSERT_EQ(run(&rc.start, 0), 0);
        const std::vector<std::string> named = namedCombinations();
        EXPECT_EQ(listedFiltered(), c.filtered);
        EXPECT_EQ(r[0].m_nlsfiltered, c.filtered);
        ASSERT_EQ(static_cast<int>(named.size()), c.filtered);
        if (c.named != nullptr) {
            EXPECT_EQ(named[0], c.named);
        }
        // each named combination is followed by its advice
        for (size_t i = 0; i + 1 < gOut.size(); ++i) {
            if (gOut[i].rfind("W20:WARNING: ", 0) != 0) continue;
            EXPECT_EQ(gOut[i + 1],
                      "W21:Their standard deviations and correlations may be large; consider "
                      "holding one of them fixed.");
        }
    }
}

TEST(ZentaLSDistinctSpots, ARepeatedRecordCountsOnceAndAnyDifferenceCounts) {
    const int ind[6] = {1, 2, 3, 0, 0, 0}, ind2[6] = {1, 2, 4, 0, 0, 0};
    const float ang[4] = {10.0f, 5.0f, 0.0f, 0.0f}, ang2[4] = {10.0f, 5.0f, 0.0f, 1e-6f};
    struct Case {
        int comp;
        const int* ind;
        float x;
        const float* ang;
        int want;  // distinct after adding it to the first spot
    };
    const Case kCases[] = {
        {1, ind, 100.0f, ang, 1},  {2, ind, 100.0f, ang, 2},
        {1, ind2, 100.0f, ang, 2}, {1, ind, std::nextafter(100.0f, 101.0f), ang, 2},
        {1, ind, 100.0f, ang2, 2},
    };
    for (const Case& c : kCases) {
        ZentaLSDistinctSpots d(20);
        for (int k = 0; k < 200; ++k) d.add(1, ind, 100.0f, 50.0f, ang);
        EXPECT_EQ(d.count(), 1);
        d.add(c.comp, c.ind, c.x, 50.0f, c.ang);
        EXPECT_EQ(d.count(), c.want) << c.comp << " " << c.x;
    }
    // counting stops at the limit
    ZentaLSDistinctSpots d(3);
    for (int k = 0; k < 10; ++k) d.add(1, ind, static_cast<float>(k), 0.0f, ang);
    EXPECT_EQ(d.count(), 3);
    EXPECT_TRUE(d.full());
}

TEST_F(ZentaSampleLS, RepeatedSpotsCountOnceAgainstTheFreeParameters) {
    // 20 free parameters; every case holds 200 records
    struct Case {
        size_t distinct;
        int result;
    };
    const Case kCases[] = {{1, -1}, {5, -1}, {19, -1}, {20, 0}};
    for (const Case& c : kCases) {
        gOut.clear();
        Recovery rc(0, 0.0, 0.0);
        ZentaLSReflQueue& q = zentaLSQueues()[0];
        ASSERT_GE(q.size(), 200u);
        ZentaLSReflQueue repeated;
        for (size_t k = 0; k < 200; ++k) repeated.push_back(q[(k % c.distinct) * 7]);
        q = repeated;
        const SampCompound before = rc.start;
        ASSERT_EQ(run(&rc.start, 0), c.result) << c.distinct;
        if (c.result == 0) continue;
        EXPECT_EQ(r[0].m_istatus, 3);
        EXPECT_EQ(r[0].m_nlsinput, 200);
        EXPECT_EQ(lineOf("W20:Too few reflections for orientation refinement."), 1) << c.distinct;
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(rc.start.sc_ori(0, 0).ort().az(i), before.sc_ori(0, 0).ort().az(i));
    }
}

TEST_F(ZentaSampleLS, ACellTheDataCannotDetermineIsNoResult) {
    struct Case {
        bool plane;  // spots of l = 0 alone (nothing fixes c* off the a*b* plane), else weights
                     // of 0 (the data fix nothing)
        ZentaLSResultsType type;
        const char* names;  // the constants named
    };
    const Case kCases[] = {
        {true, GLOBAL_UNCONSTRAINED, "C1"},
        {false, GLOBAL_CONSTRAINED, "A1, B1, C1, Alpha1, Beta1 and Gamma1"},
        {false, DURING_INTEGRATION, "A1, B1, C1, Alpha1, Beta1 and Gamma1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.plane ? "plane " : "no weight ") + std::to_string(c.type));
        gOut.clear();
        Recovery rc(kZerosHeld, 0.0, 0.0);
        ZentaLSReflQueue& q = zentaLSQueues()[0];
        if (c.plane)
            q.erase(std::remove_if(q.begin(), q.end(),
                                   [](const ZentaLSRefl& x) { return x.m_int_indices(2) != 0; }),
                    q.end());
        else
            for (ZentaLSRefl& x : q) x.m_wx = x.m_wy = x.m_wz = 0.0f;
        ASSERT_GE(q.size(), 40u);
        const SampCompound before = rc.start;
        EXPECT_EQ(run(&rc.start, 0, c.type), -2);
        EXPECT_EQ(r[0].m_istatus, 4);
        EXPECT_EQ(gOut.back(),
                  std::string("W21:The data cannot determine the unit cell constants ") + c.names +
                      "; the refinement is not used.");
        // a global refinement names what it filtered first
        EXPECT_EQ(namedCombinations().empty(), c.type <= LOCAL_AVERAGE);
        // no cell with its deviations is listed, nothing is written back
        EXPECT_EQ(
            lineOf("         A         B         C     Alpha      Beta     Gamma           Vol"),
            -1);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(rc.start.sc_ori(0, 0).ort().az(i), before.sc_ori(0, 0).ort().az(i));
    }
}

TEST_F(ZentaSampleLS, TheRefinedQVectorsReplaceTheSamplesOwn) {
    Recovery rc(kZerosHeld | 0x20000 | 0x40000, 0.0, 0.0);  // both Q-vectors held
    auto& smp = rc.start.m_Sample[0];
    smp.m_nSatIndices = 2;
    smp.m_nTotIndices = 9;  // whatever it held
    smp.m_SSubsystem[0].m_q[0].assign(xrayc::DVector(3, 0, 0.25, 0.0, 0.0));
    smp.m_SSubsystem[0].m_q[1].assign(xrayc::DVector(3, 0, 0.0, 0.5, 0.125));
    ASSERT_EQ(run(&rc.start, 0), 0);
    ASSERT_LE(r[0].m_istatus, 1);
    EXPECT_EQ(rc.start.s_nSatIndices(0), 2);
    EXPECT_EQ(rc.start.s_nTotIndices(0), 5);
    EXPECT_EQ(rc.start.m_Sample[0].m_SSubsystem[0].m_q[1].az(1), 0.5);
    EXPECT_EQ(r[0].m_nqvec, 2);
    EXPECT_EQ(r[0].m_qvec1[2], 0.125f);
    EXPECT_GE(
        lineOf("Q-vector1:                    " + cfmt("%9.6lf%12.6lf%12.6lf", 0.0, 0.5, 0.125)),
        0);
}

TEST_F(ZentaSampleLS, ListsConstraintNotesSettingsAndStatistics) {
    struct Case {
        int ncomp, mask, verb;
    };
    const Case kCases[] = {{1, 0, 3}, {2, 0x400 | 0x2000, 1}, {1, 0, 0}};
    for (const auto& c : kCases) {
        gOut.clear();
        Recovery rc(c.mask, 0.0, 0.0, c.ncomp);
        zentaLSInit(0.25f, 512, 512);
        ASSERT_EQ(run(&rc.start, c.ncomp == 1 ? 0 : -2, GLOBAL_UNCONSTRAINED, c.verb), 0);
        const int n = zentaLSGetQueueSize(0) + zentaLSGetQueueSize(1);
        size_t i = 0;
        if (c.ncomp == 1) {
            EXPECT_EQ(gOut[i++],
                      "Orientation LS for Sample 1 of 1, component 1 in sample, 1 in "
                      ".krp/.spin file (" +
                          std::to_string(n) + " input reflections)...");
        } else {
            EXPECT_EQ(gOut[i++],
                      "Orientation LS for Sample 1 of 1, all components, separate "
                      "cells (" +
                          std::to_string(n) + " input reflections)...");
            const std::vector<std::string> notes = {
                "Component 3 (in sample) orientation is relative to that of component 1",
                "Component 2 (in sample) unit cell constants are constrained to those of "
                "component 1",
                "",
                "W20:WARNING: sample has only 2 components.",
                "W21:Constraints above for higher-numbered components will be ignored.",
                ""};
            for (const auto& s : notes) EXPECT_EQ(gOut[i++], s);
        }
        const std::vector<std::string> settings = {
            "",
            "Frame rows, columns:                512  512",
            "Frame width (deg):                     0.250",
            "Relative SVD-filter threshold:     0.0000010",
            "Starting gradient-expansion term:  0.0010000",
            "Weighting multiplier for Z terms:  1.0000000",
            "Minimum elements to filter:                0",
            "Maximum number of LS cycles:              25",
            "Vertical tilt of beam (deg):          0.0000",
            "Individual reflection weights will be used in the refinement",
            "",
            "Wavelength, relative uncertainty:  0.7107300,  0.0000000"};
        for (const auto& s : settings) EXPECT_EQ(gOut[i++], s) << c.ncomp;
        if (c.verb == 0) {
            EXPECT_EQ(i, gOut.size());
            continue;
        }
        EXPECT_GE(lineOf("Reflection Summary:"), 0);
        EXPECT_GE(lineOf("Crystal system constraint:            1  (Triclinic)"), 0);
        if (c.mask == 0) {
            EXPECT_GE(lineOf("Parameter constraint mask:            0  (0 = 0[hex])"), 0);
        } else {
            const int m = lineOf("Parameter constraint mask:         S2H3  (9216 = 2400[hex])");
            ASSERT_GE(m, 0);
            EXPECT_EQ(gOut[static_cast<size_t>(m + 1)],
                      std::string(37, ' ') + "S2: Soft Constraint, Component 2->1");
            EXPECT_EQ(gOut[static_cast<size_t>(m + 2)],
                      std::string(37, ' ') + "H3: Hard Constraint, Component 3->1");
        }
        const int st = lineOf(
            "Refinement statistics:   StartingRes      FinalRes     GOF #Cycles "
            "#Filtered    Code");
        ASSERT_GE(st, 0);
        const std::string label = c.ncomp == 1 ? "    " : "All:";
        char buf[256];
        std::snprintf(buf, sizeof buf, "                %s  %14.5e%14.5le%8.2lf%8d%10d%8d",
                      label.c_str(), static_cast<double>(r[0].m_fstart),
                      static_cast<double>(r[0].m_ffinal), static_cast<double>(r[0].m_gof),
                      r[0].m_ilskount, r[0].m_nlsfiltered, r[0].m_istatus);
        // the record keeps single precision; compare the fixed columns
        EXPECT_EQ(gOut[static_cast<size_t>(st + 1)].substr(0, 22), std::string(buf).substr(0, 22));
        EXPECT_EQ(gOut[static_cast<size_t>(st + 1)].substr(50), std::string(buf).substr(50));
        if (c.ncomp == 2) {
            EXPECT_EQ(gOut[static_cast<size_t>(st + 2)].substr(0, 22), "             1.1(1):  ");
            EXPECT_EQ(gOut[static_cast<size_t>(st + 3)].substr(0, 22), "             1.2(2):  ");
            EXPECT_EQ(gOut[static_cast<size_t>(st + 4)], "");
        } else {
            EXPECT_EQ(gOut[static_cast<size_t>(st + 2)], "");
            // verbosity 3: the starting errors, rotation in frames
            EXPECT_EQ(gOut[static_cast<size_t>(st + 3)],
                      "Positional errors (before refinement):       ErrX    ErrY    ErrZ    RmsX"
                      "    RmsY    RmsZ");
            EXPECT_GE(lineOf("Orientation ('UB') matrix:"), 0);
            // tiny deviations: five decimals on the lengths
            const int h = lineOf(
                "         A         B         C     Alpha      Beta     Gamma   "
                "        Vol");
            ASSERT_GE(h, 0);
            EXPECT_EQ(gOut[static_cast<size_t>(h + 1)].substr(0, 10),
                      cfmt("%10.5f", r[0].m_cell[0]));
            EXPECT_EQ(gOut[static_cast<size_t>(h + 1)].substr(30, 10),
                      cfmt("%10.4f", r[0].m_cell[3]));
        }
    }
}

}  // namespace
