// The refinement's face and settings (refine/zentals.cpp): constraint masks, result records,
// the module-wide settings, the settings block and the weights of the observations.

#include "refine/zentals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"

namespace {

// Leading blanks are skipped, and neither the case nor the order of the mnemonics matters, since
// each one only sets its own bit. S2H3, for example, joins bit 10 (0x400) and bit 13 (0x2000) to
// 0x2400. Empty or blank text gives 0, the mask with nothing set, and a signed number such as -5
// comes back as itself.
TEST(ZentalsStringToMask, ReadsDecimalHexadecimalAndMnemonics) {
    struct Case {
        const char* s;
        int want;
    };
    // XYDPRWLAZT names the ten lowest bits, 0 to 9, hence 0x3FF; LA is bits 6 and 7, hence 0xC0.
    // XX shows that naming a bit twice is the same as naming it once.
    const Case kCases[] = {
        {"", 0},           {"   ", 0},          {"XY", 3},         {"xy", 3},
        {"YX", 3},         {"XX", 1},           {"S2H3", 0x2400},  {"qz", 0x10000},
        {"  LA", 0xC0},    {"q1Q2q3", 0xE0000}, {"h8", 0x8000000}, {"XYDPRWLAZT", 0x3FF},
        {"17", 17},        {"  42", 42},        {"0x1F", 31},      {"0X1f", 31},
        {" 0x400", 0x400}, {"-5", -5},          {"0", 0},
    };
    for (const auto& c : kCases) EXPECT_EQ(zentalsStringToMask(c.s), c.want) << '"' << c.s << '"';
}

// Positions count from the start of the text, skipped blanks included: in "  XB" the B stands at
// position 3, so the result is -4. Blanks are skipped only at the front, so the one that ends "XY
// " is itself the fault and gives -3. In "0x1G" the conversion stops at the second digit after the
// prefix, so e is 2 and the result is -4.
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
    // -4294967295 would wrap to 1 as well, 2147483648 and 0x80000000 are one past the largest int,
    // and the thirty-digit number does not even fit 64 bits. The code is -1 however long the
    // number is; here it tells no position.
    for (const char* s : {"4294967297", "0x100000001", "2147483648", "0x80000000", "99999999999",
                          "-4294967295", "123456789012345678901234567890"})
        EXPECT_EQ(zentalsStringToMask(s), -1) << '"' << s << '"';
    // The bound itself, 2^31 - 1, is still a mask in either notation.
    EXPECT_EQ(zentalsStringToMask("2147483647"), 2147483647);
    EXPECT_EQ(zentalsStringToMask("0x7FFFFFFF"), 2147483647);
}

// The text follows the order of the bits: 0x4C0 is bits 6, 7 and 10, which give L, A and S2 with
// nothing between them.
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
    // All 28 bits at once, the odd ones, the even ones and groups of four put different mnemonics
    // side by side. With no separator in the text the reader has to find by itself where each one
    // ends, so a new mnemonic must not make that ambiguous.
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
    // The mask has every bit set except 12. Position 12 therefore fails because its bit is clear,
    // 28 and 31 because no row belongs to them, and -1 because it is no bit position at all.
    for (int ipos : {12, 28, -1, 31}) {
        // Refilled on every pass, so that an empty text afterwards proves that the call itself
        // cleared it.
        mnem = desc = "old";
        EXPECT_EQ(zentalsMaskTest(-1 & ~0x1000, ipos, &mnem, &desc), 0) << ipos;
        EXPECT_EQ(mnem, "");
        EXPECT_EQ(desc, "");
    }
}

}  // namespace

namespace {

// With m_nhicor back at 0 no entry of the two lists counts any more, so their old contents may
// stay. The lists must keep their ten places, though, because they are filled by index, as the
// loop in this test does.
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
    // Entry 1 was stored as 0.9 + 0.01, so the numbers survive clear() just like the texts.
    EXPECT_FLOAT_EQ(r.m_fhicor[1], 0.91f);
}

// Simulations take the indices 0 to n - 1 and the overall record follows at index n, so three
// simulations make four records. Each record brings entries for eight components.
TEST(ZentaLSSimResults, HoldsTheSimulationsAndTheOverallRecord) {
    ZentaLSSimResults r(3);
    ASSERT_EQ(r.m_sim.size(), 4u);
    for (const auto& s : r.m_sim) ASSERT_EQ(s.m_compsim.size(), 8u);
    r.sim(0).m_gof = 1.5f;
    r.sim_comp(2, 7).m_cell[5] = 90.0f;
    r.overall().m_ilstype = 1;
    r.overall_comp(1).m_volesdall = 2.0f;
    // Compares addresses, not contents: a write through either name has to reach the same record.
    EXPECT_EQ(&r.overall(), &r.sim(3));
    EXPECT_EQ(r.m_sim[2].m_compsim[7].m_cell[5], 90.0f);
    EXPECT_EQ(r.m_sim[3].m_compsim[1].m_volesdall, 2.0f);
    // Resets the values without dropping records or component entries, so every index that was
    // valid before the call is valid after it.
    r.clear();
    ASSERT_EQ(r.m_sim.size(), 4u);
    EXPECT_EQ(r.sim(0).m_gof, 0.0f);
    EXPECT_EQ(r.sim_comp(2, 7).m_cell[5], 0.0f);
    EXPECT_EQ(r.overall().m_ilstype, 0);
    EXPECT_EQ(r.overall_comp(1).m_volesdall, 0.0f);
    ASSERT_EQ(r.overall().m_compsim.size(), 8u);
    EXPECT_EQ(ZentaLSSimResults(0).m_sim.size(), 1u);  // only the overall record
}

// Each accessor reads when called without an argument and stores when given one, so
// nsimulations(5) sets what nsimulations() then returns.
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

// ---------------------------------------------------------------- settings

namespace {

// The settings are one object for the whole module, so the checks of the start values hold only
// while no earlier test has changed them. A test that sets them must therefore put the defaults
// back when it ends.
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
    // The method is held to 0..2, the limit to 1..100 and svdmin to 0..10. The first row, {5, 0,
    // 50}, is outside on all three counts and ends as 2, 1 and 10; the last three rows are within
    // the bounds, ends included, and pass unchanged.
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
    // The values 0.25, 512 and 512 are not those of the constructor, which leaves these three
    // fields at 0. The call returns a reference to the one shared block, so u also shows what the
    // later calls change.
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
    // 0.3f widened to double is not the double 0.3, so the wanted value has to pass through float
    // in the same way.
    EXPECT_EQ(u.m_width, static_cast<double>(0.3f));
    EXPECT_EQ(u.m_frameRows, 1024);
    EXPECT_EQ(u.m_frameCols, 768);
    // Each argument is judged by itself. A value of -9000 or less counts as not given, so the
    // width and the 1024 rows stay while the 2048 columns are taken.
    zentaLSInit(-9000.0f, -9000, 2048);  // -9000 is not given
    EXPECT_EQ(u.m_width, static_cast<double>(0.3f));
    EXPECT_EQ(u.m_frameRows, 1024);
    EXPECT_EQ(u.m_frameCols, 2048);
    // Only the marker range is tested, not the sense of a value: -8999 is stored even as a number
    // of rows.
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

// Resolution is 1 / |v|, so the smaller length 0.5 gives the larger spacing 2.0, and 0.8 gives
// 1.25. Min and Max in the getters' names follow |v| and two-theta, not the spacing.
TEST(ZentaLSUserStuff, QueriesGiveResolutionAndTwoThetaOfObservedComponentsOnly) {
    SampCompound samp;
    samp.m_nSamples = 1;
    samp.s_nComponents(0, 1);
    // The two-theta queries need a wavelength, which they reach through m_samp. For component 1
    // the lower angle is 2 asin(0.5 x 0.71073 / 2) = 2 asin(0.1776825), about 20.47 degrees.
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
    // Component 2 has a minimum of about 1.05e6, far above its negative maximum; 0 and 7 still
    // hold zeros; 8 and -1 lie outside the eight components. Each of them gives 0 rather than a
    // division by zero or a read past the vectors.
    for (int c : {2, 0, 7, 8, -1}) {
        EXPECT_EQ(u.getResMin(c), 0.0) << c;
        EXPECT_EQ(u.getResMax(c), 0.0) << c;
        EXPECT_EQ(u.getTthMin(c), 0.0) << c;
        EXPECT_EQ(u.getTthMax(c), 0.0) << c;
    }
}

// Covers both ways of copying, the constructor with b and the assignment to an existing block with
// c.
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
        // Written through the copies, so that a vector sharing its storage with a would show the
        // change in the checks after the loop.
        x->m_f_comp(3) = -1.0;
        x->m_npts_comp(3) = -1;
        x->m_recommended(0) = 9.0;
        x->m_vmodmax(0) = 9.0;
    }
    EXPECT_EQ(a.m_f_comp(3), 7.0);
    EXPECT_EQ(a.m_npts_comp(3), 11);
    EXPECT_EQ(a.m_recommended(0), 1.0);
    EXPECT_EQ(a.m_vmodmax(0), 0.0);
    // b and c were both made from a and must not share storage with each other either.
    EXPECT_EQ(b.m_f_comp.data() == c.m_f_comp.data(), false);
}

// The module-wide settings supply the method and the z multiplier, and the coordinate library
// holds the frame size, beam center and linear mode, so all of them are set before the weights are
// asked for. With methods 0 and 1 the x and y weights ignore the measured variances. Method 2 adds
// the variance to a detector term: 1 / (0.0064 + 0.25) is about 3.90.
TEST(ZentaLSComputeLSWeight, WeightsFollowTheMethodFrameAndZMultiplier) {
    coordSetFrameSize(1024, 1024);
    coordSetUnwarpedBeamCenter(512.0f, 512.0f);
    coordSetLinear(true);
    // wz uses a tenth of the absolute width: 0.3 gives 0.03^2 = 0.0009, while for a width of 0.001
    // the tenth is held at 0.001, which gives 1.5 / 1e-6 = 1.5e6. A nonpartial value of 0.95 turns
    // the z weight off. A z multiplier of 4 acts through its square root, dividing wx and wy by 2
    // and multiplying wz by 2; 0 and -4 change nothing.
    struct Case {
        int method, cols, rows;
        float width;
        xrayc::FrmDetType det;
        float nonpartial, zwt;
        double wx, wy, wz;
    };
    // The table also probes a step in frame size: 1535 columns still weigh 32, like 1024, whereas
    // 1536 rows fall to a third of the 64 that 768 rows get.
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
        // No weight in the table is negative, so an output the function failed to write would not
        // match.
        float wx = -1, wy = -1, wz = -1;
        zentaLSComputeLSWeight(c.cols, c.rows, c.width, c.det, centroid, var, c.nonpartial, &wx,
                               &wy, &wz);
        EXPECT_NEAR(wx, c.wx, 1e-5 * c.wx) << c.method << " " << c.cols << " " << c.zwt;
        EXPECT_NEAR(wy, c.wy, 1e-5 * c.wy) << c.method << " " << c.rows << " " << c.zwt;
        // The added 1e-6 matters where the wanted weight is 0, since the relative part of the
        // tolerance is then 0 too and would demand an exact match.
        EXPECT_NEAR(wz, c.wz, 1e-5 * c.wz + 1e-6) << c.method << " " << c.width << " " << c.zwt;
    }
    // on the other side of the beam the steps go the other way, with the same scale
    const float other[2] = {400.0f, 600.0f};
    // Against the beam at (512, 512) this centroid lies at -112 in x and +88 in y, where the first
    // one lay at +88 and -112.
    zentalsSetWtAndFilt(2, 0.0001f, 0.001f, 1.0f, 25, 1);
    float wx, wy, wz;
    zentaLSComputeLSWeight(1024, 1024, 0.3f, ccd, other, var, 0.5f, &wx, &wy, &wz);
    EXPECT_NEAR(wx, 1.0 / (0.0064 + 0.25), 1e-4);
    // Leaves the module-wide settings at their defaults for whatever test runs next.
    zentalsSetWtAndFilt(2, 0.0001f, 0.001f, 1.0f, 25, 1);
}

}  // namespace
