/*
 * Checks the detector noise settings, the frame size and the pixel scale, which are global state
 * shared by the calls under test. Noise parameters are stored per camera and feed the variance
 * function; the lookup tables must return the same numbers as direct calls to it. Failures are
 * exceptions, which the helpers turn into plain codes that can be compared. The fixture puts known
 * settings in place around its tests. A rejected pixel scale outlives that reset, so such tests
 * either restore a snapshot themselves or run in a child process.
 */
#include "xrayc/frm_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>

#include "xrayc/err_lib.h"

namespace {

using xrayc::FRM_LYNECCD;
using xrayc::FRM_MIRAL;
using xrayc::FRM_MULTIWIRE;
using xrayc::FRM_TRELMCCD;

// Packs the facility number into the upper 16 bits and the message number into the lower ones: n =
// 3 gives 131661824 + 3 = 131661827. n has to stay below 65536 or it would change the facility
// part.
int frmCode(int n) {
    return (2009 << 16) | n;
}

// Returns 0 when f finishes normally, so a test expecting an error fails on a mismatch of codes
// rather than on a stray exception. Exceptions of other types are not caught here and end the
// test.
int codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        return e.get();
    }
    return 0;
}

// The settings are process-wide: every test starts from the initial ones.
class FrmSettings : public ::testing::Test {
  protected:
    // Resetting on both sides keeps a test independent of what ran before it and leaves nothing
    // behind for the tests outside this fixture.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        // Cameras 0 to 15 become counters, but the values 14, 2, 15, 120 and 65535 are stored
        // beneath that type. Tests that later switch a camera to a CCD and pass a refused value
        // rely on finding them there.
        for (int c = 0; c < 16; ++c)
            xrayc::frmXSetEsdParams(c, FRM_MULTIWIRE, 14, 2, 15, 120, 65535);
        // This does not lift the invalid mark left by a rejected scale. A test that causes the
        // mark in this process has to put a good snapshot back before it ends.
        xrayc::frmSetPixelsPerCm(47.5f, 2.0f);
        xrayc::frmSetFrameSize(512, 512);
    }
    static void ccd(int cam = 0) {
        xrayc::frmXSetEsdParams(cam, FRM_TRELMCCD, 14, 2, 15, 120, 65535);
    }
};

// The outputs start at -1, which none of the expected variances is, so an output the call never
// wrote shows up as a mismatch.
struct Var {
    float v = -1, c = -1, vc = -1;
    bool ok = false;
};
Var variance(float pixel, int code, float rescan = 1.0f) {
    Var r;
    r.ok = xrayc::frmVariance(pixel, code, &r.v, &r.c, &r.vc, rescan);
    return r;
}

TEST_F(FrmSettings, CountingDetectorVarianceIsTheCountAtLeastOne) {
    // The floor of 1 applies to the variances alone: the count itself stays 0.3.
    const Var a = variance(0.3f, 1);
    EXPECT_FLOAT_EQ(a.v, 1.0f);
    EXPECT_FLOAT_EQ(a.c, 0.3f);
    EXPECT_FLOAT_EQ(a.vc, 1.0f);
    EXPECT_TRUE(a.ok);
    const Var b = variance(500, 1);
    EXPECT_FLOAT_EQ(b.v, 500);
    EXPECT_FLOAT_EQ(b.c, 500);
    EXPECT_FLOAT_EQ(b.vc, 500);
    // No saturation for a counter, however large the value.
    EXPECT_TRUE(variance(1e9f, 1).ok);
    // The second counting type ignores the noise parameters too: 7 counts have variance 7 although
    // 0.2, 2, 15 and 120 were passed.
    xrayc::frmSetEsdParams(FRM_MIRAL, 0.2f, 2, 15, 120, 65535);
    EXPECT_FLOAT_EQ(variance(7, 1).v, 7.0f);
}

TEST_F(FrmSettings, CcdVarianceFollowsTheNoiseModel) {
    ccd();
    // (ea*fi*(ep+1) + n*(rn^2 + ea^2/12)) / ea^2 with ea 2, ep 15, rn 14 and fi = pixel - bias.
    struct Case {
        float pixel;
        int code;
        float rescan;
        double var, cps, varcps;
        bool ok;
    };
    // Factor ea / ep that turns net pixel units into the second output: (220 - 120) * 2 / 15 =
    // 13.333. The third output is the variance times its square, 849.083 * 4 / 225 = 15.095.
    const double k = 2.0 / 15.0;
    // The rows cover a pixel below the bias (signal negative, variance without a signal term),
    // code -1 (no bias taken off), three exposures (1000 - 360 = 640) and rescaling by 2 (net 100
    // / 2 = 50, variance times 4). A rescale of 0 acts as 1. The last four bracket saturation,
    // which starts at the full scale times the exposures: 65535 for one, 131070 for two.
    const Case kCases[] = {
        {220, 1, 1.0f, 849.0833, 13.333333, 15.094814, true},
        {100, 1, 1.0f, 49.083332, -2.6666667, k * k * 49.083332, true},
        {220, -1, 1.0f, (2 * 220 * 16 + 196.33333) / 4, 220 * k, k * k * 1809.08333, true},
        {1000, 3, 1.0f, (2 * 640 * 16 + 3 * 196.33333) / 4, 640 * k, k * k * 5267.25, true},
        {220, 1, 2.0f, (2 * 50 * 16 + 196.33333) / 4 * 4, 50 * k, k * k * 1796.3333, true},
        {220, 1, 0.0f, 849.0833, 13.333333, 15.094814, true},
        {65535, 1, 1.0f, 0, 0, 0, false},
        {65534, 1, 1.0f, 0, 0, 0, true},
        {131069, 2, 1.0f, 0, 0, 0, true},
        {131070, 2, 1.0f, 0, 0, 0, false},
    };
    for (const auto& c : kCases) {
        const Var r = variance(c.pixel, c.code, c.rescan);
        EXPECT_EQ(r.ok, c.ok) << c.pixel << " " << c.code;
        // A zero variance marks the rows that test just the saturation result; their other outputs
        // are not compared.
        if (c.var == 0) continue;
        EXPECT_NEAR(r.v, c.var, 1e-6 * c.var) << c.pixel << " " << c.code;
        EXPECT_NEAR(r.c, c.cps, 1e-6 * std::abs(c.cps)) << c.pixel << " " << c.code;
        EXPECT_NEAR(r.vc, c.varcps, 1e-6 * c.varcps) << c.pixel << " " << c.code;
    }
    // Far below the bias the variance is the read noise and digitisation alone, at least 1.
    EXPECT_FLOAT_EQ(variance(0, 1).v, 49.083332f);
    // With rn 0 only the digitisation term is left, (4 / 12) / 4 = 0.083, which the floor lifts to
    // 1.
    xrayc::frmSetEsdParams(FRM_TRELMCCD, 0, 2, 15, 120, 65535);
    EXPECT_FLOAT_EQ(variance(0, 1).v, 1.0f);
}

TEST_F(FrmSettings, ExposureCodeChoosesTheCameraHeldToFifteen) {
    xrayc::frmXSetEsdParams(15, FRM_TRELMCCD, 14, 2, 15, 120, 65535);
    xrayc::frmXSetEsdParams(2, FRM_LYNECCD, 10, 4, 8, 100, 65535);
    // The code holds the camera in its hundreds and the exposures in the last two digits: 1601 is
    // camera 16 with one exposure and 9901 camera 99. Both are held to 15, so they give the CCD
    // figure set up above.
    EXPECT_NEAR(variance(220, 1601).v, 849.0833, 1e-3);
    EXPECT_NEAR(variance(220, 9901).v, 849.0833, 1e-3);
    EXPECT_FLOAT_EQ(variance(220, 1).v, 220.0f);  // camera 0 still counts
    // Camera 2, three exposures: 3 x 100 of bias, 3 x the read noise.
    const double fi = 700 - 300;
    // Worked through: (4 * 400 * 9 + 3 * 101.333) / 16 = 14704 / 16 = 919.
    EXPECT_NEAR(variance(700, 203).v, (4 * fi * 9 + 3 * (100 + 16 * 0.083333336)) / 16, 1e-3);
}

TEST_F(FrmSettings, SettersIgnoreOutOfRangeValuesAndGettersReportCountersAsIdeal) {
    // The negative -5 and -7 are refused and leave the stored 14 and 120, while 3 and 12 are
    // taken. The full scale of -9999 is kept as the mark for an unknown value.
    xrayc::frmSetEsdParams(FRM_LYNECCD, -5, 3, 12, -7, -9999);
    xrayc::FrmDetType t;
    float rn, ea, ep;
    int bias, full;
    xrayc::frmGetEsdParams(&t, &rn, &ea, &ep, &bias, &full);
    EXPECT_EQ(t, FRM_LYNECCD);
    EXPECT_FLOAT_EQ(rn, 14);
    EXPECT_FLOAT_EQ(ea, 3);
    EXPECT_FLOAT_EQ(ep, 12);
    EXPECT_EQ(bias, 120);
    EXPECT_EQ(full, -9999);

    // The outputs are written before the missing full scale is reported.
    float v = -1, c = -1, vc = -1;
    EXPECT_EQ(codeOf([&] { xrayc::frmVariance(220, 1, &v, &c, &vc, 1.0f); }), frmCode(11));
    EXPECT_NEAR(v, (3 * 100 * 13 + (196 + 9 * 0.083333336)) / 9, 1e-3);
    EXPECT_NEAR(c, 25.0, 1e-5);

    // A counter reports fixed ideal values whatever was passed, so the nines must not come back.
    // The other counting type, set further down, differs in reporting its own first parameter,
    // 0.2.
    xrayc::frmXSetEsdParams(3, FRM_MULTIWIRE, 9, 9, 9, 9, 9);
    xrayc::frmXGetEsdParams(3, &t, &rn, &ea, &ep, &bias, &full);
    EXPECT_EQ(t, FRM_MULTIWIRE);
    EXPECT_FLOAT_EQ(rn, 0);
    EXPECT_FLOAT_EQ(ea, 1);
    EXPECT_FLOAT_EQ(ep, 1);
    EXPECT_EQ(bias, 0);
    EXPECT_EQ(full, 999999999);

    xrayc::frmXSetEsdParams(-4, FRM_MIRAL, 0.2f, 9, 9, 9, 9);  // camera 0
    xrayc::frmXGetEsdParams(0, &t, &rn, &ea, &ep, &bias, &full);
    EXPECT_EQ(t, FRM_MIRAL);
    EXPECT_FLOAT_EQ(rn, 0.2f);
    EXPECT_FLOAT_EQ(ea, 1);
    EXPECT_EQ(full, 999999999);

    ccd(20);  // camera 15
    xrayc::frmXGetEsdParams(99, &t, &rn, &ea, &ep, &bias, &full);
    EXPECT_EQ(t, FRM_TRELMCCD);
    EXPECT_FLOAT_EQ(rn, 14);
    EXPECT_FLOAT_EQ(ea, 2);
    EXPECT_FLOAT_EQ(ep, 15);
    EXPECT_EQ(bias, 120);
    EXPECT_EQ(full, 65535);

    // -9999 within 0.01 is accepted as "not yet known".
    xrayc::frmSetEsdParams(FRM_TRELMCCD, -9999.005f, -9998.5f, 4, 0, 100);
    xrayc::frmGetEsdParams(&t, &rn, &ea, &ep, &bias, &full);
    EXPECT_FLOAT_EQ(rn, -9999.005f);
    EXPECT_FLOAT_EQ(ea, 9);  // stored while camera 0 was a MIRAL
    EXPECT_EQ(bias, 0);
}

TEST_F(FrmSettings, UnknownNoiseParametersAreReportedInOrder) {
    struct Case {
        float rn, ea, ep;
        int bias;
        int code;
    };
    // The rows fill in one parameter after another to expose the order of the checks: bias (10),
    // then ea (7), then ep (8), then rn (6). Reordering the checks would change which code a
    // caller sees.
    const Case kCases[] = {
        {-9999, -9999, -9999, -9999, 10},
        {-9999, -9999, -9999, 120, 7},
        {-9999, 2, -9999, 120, 8},
        {-9999, 2, 15, 120, 6},
    };
    for (const auto& c : kCases) {
        reset();
        xrayc::frmSetEsdParams(FRM_TRELMCCD, c.rn, c.ea, c.ep, c.bias, 65535);
        EXPECT_EQ(codeOf([] { variance(300, 1); }), frmCode(c.code)) << c.code;
    }
    // A counting detector needs none of them.
    xrayc::frmSetEsdParams(FRM_MULTIWIRE, -9999, -9999, -9999, -9999, -9999);
    EXPECT_TRUE(variance(300, 1).ok);
}

TEST_F(FrmSettings, VarianceTablesMatchTheModel) {
    ccd();
    xrayc::FrmQVarClass::frmQVarInit(1);
    const xrayc::FrmQVarTables& t = xrayc::frmQVarTables();
    EXPECT_EQ(t.Qnexp, 1);
    EXPECT_FLOAT_EQ(t.QPhotPerAdu2, (2.0f / 15.0f) * (2.0f / 15.0f));
    // The samples include both sides of the rounding tests below and 32767, the highest index read
    // here. Equality is exact because a lookup has to be interchangeable with the computation.
    for (int j : {0, 12, 13, 14, 220, 32767}) {
        const Var r = variance(static_cast<float>(j), 1);
        EXPECT_EQ(t.QVar[j], r.v) << j;
        EXPECT_EQ(t.QCps[j], r.c) << j;
    }
    using Q = xrayc::FrmQVarClass;
    float v = 0;
    EXPECT_TRUE(Q::frmQVar(220, &v));
    EXPECT_EQ(v, t.QVar[220]);
    // Fractional pixels go to the nearest entry and halves to the even one: 12.5 reads entry 12,
    // 13.5 reads 14 and 13.4 reads 13.
    EXPECT_TRUE(Q::frmQVar(12.5f, &v));
    EXPECT_EQ(v, t.QVar[12]);
    EXPECT_TRUE(Q::frmQVar(13.5f, &v));
    EXPECT_EQ(v, t.QVar[14]);
    EXPECT_TRUE(Q::frmQVar(13.4f, &v));
    EXPECT_EQ(v, t.QVar[13]);

    // Outside the table, or rescaled, the value is computed and can saturate.
    EXPECT_TRUE(Q::frmQVar(40000, &v));
    EXPECT_EQ(v, variance(40000, 1).v);
    EXPECT_FALSE(Q::frmQVar(70000, &v));
    EXPECT_FALSE(Q::frmQVar(70000.0f, &v));
    EXPECT_TRUE(Q::frmQVar(-5, &v));
    EXPECT_EQ(v, variance(-5, 1).v);
    // A rescale this close to 1 still takes the table entry, whereas 2.0 below has to be computed
    // afresh.
    EXPECT_TRUE(Q::frmQVar(220, 1.0000005f, &v));
    EXPECT_EQ(v, t.QVar[220]);
    EXPECT_TRUE(Q::frmQVar(220, 2.0f, &v));
    EXPECT_EQ(v, variance(220, 1, 2.0f).v);
}

TEST_F(FrmSettings, VarianceTableInitStopsAtAnUnknownParameter) {
    xrayc::frmSetEsdParams(FRM_TRELMCCD, -9999, 2, 15, 120, 65535);
    EXPECT_EQ(codeOf([] { xrayc::FrmQVarClass::frmQVarInit(5); }), frmCode(6));
    // The exposure code must not be recorded when filling stops early, or the tables would claim
    // to be valid for code 5.
    EXPECT_NE(xrayc::frmQVarTables().Qnexp, 5);
}

TEST_F(FrmSettings, FrameSizeSetsTheReducedScale) {
    // The reduced scale spans 512 units and here follows the 1024 side, two pixels a unit. Using
    // 768 would give 682.67 instead of 512.
    xrayc::frmSetFrameSize(1024, 768);
    EXPECT_DOUBLE_EQ(xrayc::frmPixToReduced(1024), 512.0);
    EXPECT_DOUBLE_EQ(xrayc::frmReducedToPix(256), 512.0);
    xrayc::frmSetFrameSize(0, 0);
    EXPECT_DOUBLE_EQ(xrayc::frmPixToReduced(1024), 512.0);
}

TEST_F(FrmSettings, SettingsTakenArePutBackAsFoundTheInvalidMarkIncluded) {
    const xrayc::FrmScaleSettings first = xrayc::frmGetScaleSettings();
    EXPECT_EQ(first.nrows, 512);
    EXPECT_EQ(first.ncols, 512);
    xrayc::frmSetPixelsPerCm(56.25f, 0.75f);
    xrayc::frmSetFrameSize(1024, 768);
    const xrayc::FrmScaleSettings good = xrayc::frmGetScaleSettings();
    EXPECT_FLOAT_EQ(good.pixPerCm, 56.25f);
    EXPECT_FLOAT_EQ(good.cmToGrid, 0.75f);
    EXPECT_FALSE(good.invalid);
    EXPECT_EQ(good.nrows, 1024);
    EXPECT_EQ(good.ncols, 768);

    // a rejected value marks the scale invalid for good; only putting back undoes that
    EXPECT_EQ(codeOf([] { xrayc::frmSetPixelsPerCm(-1.0f, 2.0f); }), frmCode(1));
    // The frame size can still be changed while the pixel scale is marked invalid; the two are
    // kept apart.
    xrayc::frmSetFrameSize(2048, 2048);
    xrayc::frmSetFrameSize(0, 0);  // no pixels: the size in force stays
    // Taking a snapshot does not raise the error the getters raise, so a bad state can be saved
    // and put back too.
    const xrayc::FrmScaleSettings bad = xrayc::frmGetScaleSettings();
    EXPECT_TRUE(bad.invalid);
    EXPECT_EQ(bad.nrows, 2048);
    EXPECT_EQ(bad.ncols, 2048);

    xrayc::frmRestoreScaleSettings(good);
    EXPECT_FLOAT_EQ(xrayc::frmGetPixelsPerCm(), 56.25f);
    EXPECT_FLOAT_EQ(xrayc::frmGetCmToGrid(), 0.75f);
    EXPECT_DOUBLE_EQ(xrayc::frmPixToReduced(1024), 512.0);

    xrayc::frmRestoreScaleSettings(bad);
    EXPECT_EQ(codeOf([] { xrayc::frmGetPixelsPerCm(); }), frmCode(3));
    EXPECT_DOUBLE_EQ(xrayc::frmPixToReduced(2048), 512.0);
    // Needed for the tests that follow in this process: the mark restored above would survive the
    // fixture's reset and make their conversions fail.
    xrayc::frmRestoreScaleSettings(first);
    EXPECT_FLOAT_EQ(xrayc::frmGetPixelsPerCm(), 47.5f);
}

TEST_F(FrmSettings, PixelsPerCmConversions) {
    EXPECT_FLOAT_EQ(xrayc::frmGetPixelsPerCm(), 47.5f);
    EXPECT_FLOAT_EQ(xrayc::frmGetCmToGrid(), 2.0f);
    EXPECT_FLOAT_EQ(xrayc::frmXYToPix(2.0f), 95.0f);
    EXPECT_FLOAT_EQ(xrayc::frmXYToCm(95.0f), 2.0f);
    // Distances include the offset cmToGrid before scaling: (10 + 2) * 47.5 = 570. The XY
    // conversions leave it out: 2 * 47.5 = 95.
    EXPECT_FLOAT_EQ(xrayc::frmDCmToPix(10.0f), 570.0f);
    EXPECT_FLOAT_EQ(xrayc::frmDPixToCm(570.0f), 10.0f);

    // -9999 means not yet known and is accepted without marking the scale invalid. The getters
    // hand it back, but a conversion that needs it raises error 3.
    xrayc::frmSetPixelsPerCm(-9999, -9999);
    EXPECT_FLOAT_EQ(xrayc::frmGetPixelsPerCm(), -9999.0f);
    EXPECT_FLOAT_EQ(xrayc::frmGetCmToGrid(), -9999.0f);
    EXPECT_EQ(codeOf([] { xrayc::frmXYToPix(1); }), frmCode(3));
    EXPECT_EQ(codeOf([] { xrayc::frmXYToCm(1); }), frmCode(3));

    xrayc::frmSetPixelsPerCm(47.5f, -9999);
    EXPECT_FLOAT_EQ(xrayc::frmXYToPix(2.0f), 95.0f);
    EXPECT_EQ(codeOf([] { xrayc::frmDCmToPix(1); }), frmCode(3));
    EXPECT_EQ(codeOf([] { xrayc::frmDPixToCm(1); }), frmCode(3));
}

// An invalid value marks the settings unusable for the rest of the process, so each case
// runs in a child process of its own, which exits with 0 when every use then fails.
[[noreturn]] void invalidForGood(const std::function<void()>& bad, int code) {
    bool ok = codeOf(bad) == frmCode(code);
    // Setting good values afterwards must not cure the scale, which the uses below then confirm.
    xrayc::frmSetPixelsPerCm(47.5f, 2.0f);
    const std::function<void()> uses[] = {
        [] { xrayc::frmGetPixelsPerCm(); }, [] { xrayc::frmGetCmToGrid(); },
        [] { xrayc::frmXYToPix(1); },       [] { xrayc::frmXYToCm(1); },
        [] { xrayc::frmDCmToPix(1); },      [] { xrayc::frmDPixToCm(1); }};
    for (const auto& f : uses) ok = ok && codeOf(f) == frmCode(3);
    std::exit(ok ? 0 : 1);
}

TEST(FrmInvalidDeathTest, RejectedPixelsPerCmDisablesEveryConversion) {
    // In this style the child runs the test program afresh instead of continuing from a fork, so
    // the invalid mark stays out of the parent's settings.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(invalidForGood([] { xrayc::frmSetPixelsPerCm(-1, 2); }, 1),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(invalidForGood([] { xrayc::frmSetPixelsPerCm(0, 2); }, 1),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(invalidForGood([] { xrayc::frmSetPixelsPerCm(47.5f, -0.5f); }, 2),
                ::testing::ExitedWithCode(0), "");
}

TEST(FrmDetChar, CountersAndCcds) {
    struct Case {
        xrayc::FrmDetType t;
        bool counter;
    };
    const Case kCases[] = {{FRM_MULTIWIRE, true},
                           {FRM_TRELMCCD, false},
                           {FRM_LYNECCD, false},
                           {FRM_MIRAL, true},
                           {xrayc::FRM_DEFERRED, false}};
    // The two predicates must be opposites for the types listed, and the deferred type counts as a
    // CCD.
    for (const auto& c : kCases) {
        const xrayc::FrmDetChar d(c.t);
        EXPECT_EQ(d.getDetType(), c.t);
        EXPECT_EQ(d.isCounter(), c.counter) << c.t;
        EXPECT_EQ(d.isCCD(), !c.counter) << c.t;
    }
    // Sets a flag when destroyed, so that deleting it through a base pointer shows whether the
    // derived destructor ran.
    struct Derived : xrayc::FrmDetChar {
        explicit Derived(bool* gone) : FrmDetChar(FRM_MIRAL), m_gone(gone) {}
        ~Derived() override { *m_gone = true; }
        bool* m_gone;
    };
    bool gone = false;
    std::unique_ptr<xrayc::FrmDetChar> p = std::make_unique<Derived>(&gone);
    p.reset();
    EXPECT_TRUE(gone);
}

}  // namespace
