#include "engine/ints_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/int_lib.h"
#include "framebg/frq_lib.h"
#include "profiles/prof_lib.h"
#include "shell/pgm_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/mat_lib.h"

namespace {

// The module's run state is process-wide: every test leaves it neutral.
class IntsBox : public ::testing::Test {
  protected:
    void TearDown() override {
        intsSetBoxFactor(0, 1);
        intsSetAlpha1Dist(2);
    }
};

TEST_F(IntsBox, BoxFactorIsTheHeldCubeRootOfTheVolumeScale) {
    struct Case {
        double dvol, scale, stl2, want;
    };
    const Case kCases[] = {
        {0, 1, 0.3, 1},                           // neutral model
        {5e-7, 1 + 5e-7, 0.3, 1},                 // within the neutral tolerance
        {0, 8, 0.3, 2},                           // no resolution term
        {0, 1000, 0.0, 5},                        // 10, held to 5
        {0, 0.001, 0.0, 0.2},                     // 0.1, held to 0.2
        {3, 1, std::log(8.0) / 3, 2},             // exp(3 * ln 8 / 3) = 8
        {-2, 27, std::log(27.0) / 2, 1},          // the growth cancels the scale
        {0, 1 + 3e-6, 0.0, std::cbrt(1 + 3e-6)},  // just outside the tolerance
        {0, -8, 0.0, 0.2},                        // no real root: the smallest box
    };
    for (const auto& c : kCases) {
        intsSetBoxFactor(c.dvol, c.scale);
        EXPECT_NEAR(intsGetBoxFactor(c.stl2), c.want, 1e-13)
            << c.dvol << " " << c.scale << " " << c.stl2;
    }
    intsSetBoxFactor(0, 1);
    EXPECT_EQ(intsGetBoxFactor(0.7), 1.0);  // exactly, not merely near
}

TEST_F(IntsBox, AlphaOneSitsAtMinusOneOverRatioPlusOne) {
    struct Case {
        double ratio, want;
    };
    const Case kCases[] = {{2, -1.0 / 3}, {0, -1.0 / 3}, {-1, -1.0 / 3}, {1, -0.5}, {4, -0.2}};
    for (const auto& c : kCases) {
        intsSetAlpha1Dist(c.ratio);
        EXPECT_DOUBLE_EQ(intsGetAlpha1Dist(), c.want) << c.ratio;
    }
}

TEST(IntsHalfWidth, InterpolatesExtrapolatesOrGivesTheLength) {
    struct Case {
        std::vector<float> line;
        double thresh, want;
    };
    const Case kCases[] = {
        {{10, 8, 4, 2}, 0.5, 1.75},
        {{10, 8, 6}, 0.5, 2.5 * std::sqrt(std::log(2.0) / std::log(10.0 / 6))},
        {{10, 4}, 0.5, 5.0 / 6},   // falls below at the first step
        {{10, 10, 10}, 0.5, 2.5},  // flat: no fall below and no extrapolation
        {{10, 12, 11}, 0.5, 2.5},  // the line ends above its first sample
        {{10}, 0.5, 0.5},          // one sample
        {{10, 8, 4, 2}, 0.0, 4},   // no level
        {{10, 8, 4, 2}, 1.0, 4},   // level at the peak
        {{-10, -8, -4}, 0.5, 3},   // negative peak
        {{10, 8, 4, 2}, 0.85, 0.75},
    };
    for (const auto& c : kCases) {
        EXPECT_NEAR(intsHalfWidth(c.line.data(), static_cast<int>(c.line.size()), c.thresh), c.want,
                    1e-12)
            << c.line.size() << " " << c.thresh;
    }
    EXPECT_EQ(intsHalfWidth(nullptr, 0, 0.5), 0.0);  // an empty line is never read
}

}  // namespace

namespace {

// A frame whose header holds what the engine reads; each case changes a few items.
struct FrameInfo {
    float time, reqtime;
    SangAngles sangs;
    float width, reqwidth;
    int nrows, ncols, moncounts;
    float rescan, adbias, coincidence, linear;
};

FrameInfo info(const std::function<void(xrayc::XCHdr*)>& edit) {
    xrayc::XCFrame<unsigned int> f("F", 16, 24);
    xrayc::XCHdr& h = f.header();
    h.put(xrayc::hdrCUMULATIVE, 29.6f);
    h.put(xrayc::hdrELAPSED_REQ, 10.0f);
    const float ang[4] = {20, 5, 30, 45};
    h.put(xrayc::hdrANGLES, ang, 4);
    h.put(xrayc::hdrAXIS, 2);
    h.put(xrayc::hdrINCREMENT, -0.5f);
    h.put(xrayc::hdrRANGE, 0.5f);
    const int counts[2] = {7, 1234};
    h.put(xrayc::hdrNCOUNTS2, counts, 2);
    const float autorng[5] = {0, 0, 3, 0, 0};
    h.put(xrayc::hdrAUTORNGE, autorng, 5);
    const int nexp[5] = {2, 40, 0, 0, 0};
    h.put(xrayc::hdrNEXP5, nexp, 5);
    h.put(xrayc::hdrDETTYPE, std::string("CCD 56 0.8 0"));
    const float lin[2] = {1.5f, 0};
    h.put(xrayc::hdrLINEAR, lin, 2);
    h.put(xrayc::hdrNONTIME, 200);
    h.put(xrayc::hdrNLATE, 50);
    if (edit) edit(&h);
    FrameInfo r{};
    intsGetFrameInfo(&f, &r.time, &r.reqtime, &r.sangs, &r.width, &r.reqwidth, &r.nrows, &r.ncols,
                     &r.moncounts, &r.rescan, &r.adbias, &r.coincidence, &r.linear);
    return r;
}

TEST(IntsFrameInfo, HeaderValuesOfAFrame) {
    const FrameInfo r = info(nullptr);
    EXPECT_FLOAT_EQ(r.time, 29.6f);
    EXPECT_FLOAT_EQ(r.reqtime, 30.0f);  // 2.96 exposures of 10 s: 3
    EXPECT_EQ(r.sangs.m_2theta, 20);
    EXPECT_EQ(r.sangs.m_omega, 5);
    EXPECT_EQ(r.sangs.m_phi, 30);
    EXPECT_EQ(r.sangs.m_chi, 45);
    EXPECT_FALSE(r.sangs.m_bphiscan);
    EXPECT_EQ(r.sangs.m_angs[3], 45.0f);
    EXPECT_EQ(r.width, -0.5f);
    EXPECT_EQ(r.reqwidth, -0.5f);  // the range with the width's sign
    EXPECT_EQ(r.nrows, 16);
    EXPECT_EQ(r.ncols, 24);
    EXPECT_EQ(r.moncounts, 1234);
    EXPECT_EQ(r.rescan, 3.0f);
    EXPECT_EQ(r.adbias, 40.0f);
    EXPECT_EQ(r.coincidence, 1.0f);  // not a counting-pixel detector
    EXPECT_EQ(r.linear, 1.5f);
}

TEST(IntsFrameInfo, RulesOfSingleValues) {
    struct Case {
        const char* what;
        std::function<void(xrayc::XCHdr*)> edit;
        std::function<bool(const FrameInfo&)> holds;
    };
    const Case kCases[] = {
        {"no requested time", [](xrayc::XCHdr* h) { h->put(xrayc::hdrELAPSED_REQ, 0.0f); },
         [](const FrameInfo& r) { return r.reqtime == r.time; }},
        {"half way rounds up", [](xrayc::XCHdr* h) { h->put(xrayc::hdrCUMULATIVE, 25.0f); },
         [](const FrameInfo& r) { return r.reqtime == 30.0f; }},
        {"axis 3 is a phi scan", [](xrayc::XCHdr* h) { h->put(xrayc::hdrAXIS, 3); },
         [](const FrameInfo& r) { return r.sangs.m_bphiscan; }},
        {"axis above 3 is held to 3", [](xrayc::XCHdr* h) { h->put(xrayc::hdrAXIS, 4); },
         [](const FrameInfo& r) { return r.sangs.m_bphiscan; }},
        {"axis 1 is held to 2", [](xrayc::XCHdr* h) { h->put(xrayc::hdrAXIS, 1); },
         [](const FrameInfo& r) { return !r.sangs.m_bphiscan; }},
        {"positive width", [](xrayc::XCHdr* h) { h->put(xrayc::hdrINCREMENT, 0.25f); },
         [](const FrameInfo& r) { return r.reqwidth == 0.5f; }},
        {"rescan above 1000",
         [](xrayc::XCHdr* h) {
             const float a[5] = {0, 0, 1001, 0, 0};
             h->put(xrayc::hdrAUTORNGE, a, 5);
         },
         [](const FrameInfo& r) { return r.rescan == 1.0f; }},
        {"rescan below 1",
         [](xrayc::XCHdr* h) {
             const float a[5] = {0, 0, 0.5f, 0, 0};
             h->put(xrayc::hdrAUTORNGE, a, 5);
         },
         [](const FrameInfo& r) { return r.rescan == 1.0f; }},
        {"bias above 5000 in hundredths",
         [](xrayc::XCHdr* h) {
             const int n[5] = {1, 12345, 0, 0, 0};
             h->put(xrayc::hdrNEXP5, n, 5);
         },
         [](const FrameInfo& r) { return std::fabs(r.adbias - 123.45f) < 1e-3f; }},
        {"counting-pixel detector",
         [](xrayc::XCHdr* h) { h->put(xrayc::hdrDETTYPE, std::string("DVR 75 0.1 0")); },
         [](const FrameInfo& r) { return r.coincidence == 1.25f; }},
        {"no on-time counts",
         [](xrayc::XCHdr* h) {
             h->put(xrayc::hdrDETTYPE, std::string("DVR 75 0.1 0"));
             h->put(xrayc::hdrNONTIME, 0);
         },
         [](const FrameInfo& r) { return r.coincidence == 1.0f; }},
    };
    for (const Case& c : kCases) EXPECT_TRUE(c.holds(info(c.edit))) << c.what;
}

// ============================================================ queue use

std::vector<std::string> gWarn;
int keepWarn(int level, bool bEOW, const std::string& s) {
    gWarn.push_back(std::to_string(level) + (bEOW ? "|" : "+") + s);
    return 0;
}

TEST(IntsQueueSize, WarnsOnceWhenMostOfTheLastTenFramesRanFull) {
    xrayc::XCMatrix<float> t(13, 9, 0, 0);
    auto frame = [&](float use) {
        t = 0.0f;
        t.az(12, 0) = use;
        t.az(12, 1) = 100.0f;  // a single component's figure does not count
        intsCheckQueueSize(&t, keepWarn);
    };
    const std::string want =
        "2|WARNING: queue >= 80% full; consider increasing frame queue size.\n";
    gWarn.clear();
    intsCheckQueueSize(nullptr, keepWarn);
    for (float u : {80.0f, 10.0f, 95.0f, 79.9f, 100.0f, 80.0f, 0.0f, 85.0f})  // 5 of 8 full
        frame(u);
    EXPECT_TRUE(gWarn.empty());
    frame(81.0f);  // the sixth of the last nine
    ASSERT_EQ(gWarn.size(), 1u);
    EXPECT_EQ(gWarn[0], want);
    frame(90.0f);  // the seventh: no repeat within the run
    EXPECT_EQ(gWarn.size(), 1u);

    // a new run starts with an empty ring: old verdicts no longer count
    intsCheckQueueSize(nullptr, keepWarn);
    for (int i = 0; i < 5; ++i) frame(99.0f);
    for (int i = 0; i < 10; ++i) frame(20.0f);  // the five full ones leave the ring
    frame(99.0f);
    EXPECT_EQ(gWarn.size(), 1u);
    for (int i = 0; i < 5; ++i) frame(99.0f);
    EXPECT_EQ(gWarn.size(), 2u);
}

TEST(IntsFullScale, FirstNamedCallSetsBothEnds) {
    struct Step {
        int full;
        const char* name;  // null: reset
        int wantMin, wantMax;
        const char *wantMinName, *wantMaxName;
    };
    const Step kSteps[] = {
        {0, nullptr, 2147483647, 0, "UNKNOWN", "UNKNOWN"},
        {5, "a", 5, 5, "a", "a"},  // below and above whatever was there
        {9, "b", 5, 9, "a", "b"},
        {3, "c", 3, 9, "c", "b"},
        {9, "d", 3, 9, "c", "b"},  // equal values keep the first name
        {0, nullptr, 2147483647, 0, "UNKNOWN", "UNKNOWN"},
        {2147483647, "e", 2147483647, 2147483647, "e", "e"},
    };
    for (const Step& st : kSteps) {
        const std::string n = st.name ? st.name : "";
        intsAccumFullScaleStats(st.full, st.name ? &n : nullptr);
        int lo = 0, hi = 0;
        std::string loName, hiName;
        intsGetFullScaleStats(&lo, &hi, &loName, &hiName);
        EXPECT_EQ(lo, st.wantMin) << n;
        EXPECT_EQ(hi, st.wantMax) << n;
        EXPECT_EQ(loName, st.wantMinName) << n;
        EXPECT_EQ(hiName, st.wantMaxName) << n;
    }
}

// ============================================================ spot size

TEST(IntsSpotSize, BoxGrowsWithEachSignificantPixel) {
    HKLSetEntry e;
    e.m_xmin = e.m_ymin = e.m_zmin = 32767;
    e.m_xmax = e.m_ymax = e.m_zmax = -1;
    intsAccumSpotSize(&e, 10, 20, 3);
    EXPECT_EQ(e.m_xmin, 10);
    EXPECT_EQ(e.m_xmax, 10);
    EXPECT_EQ(e.m_ymin, 20);
    EXPECT_EQ(e.m_ymax, 20);
    EXPECT_EQ(e.m_zmin, 3);
    EXPECT_EQ(e.m_zmax, 3);
    intsAccumSpotSize(&e, 8, 25, 3);
    EXPECT_EQ(e.m_xmin, 8);
    EXPECT_EQ(e.m_xmax, 10);
    EXPECT_EQ(e.m_ymin, 20);
    EXPECT_EQ(e.m_ymax, 25);
    EXPECT_EQ(e.m_zmin, 3);
    EXPECT_EQ(e.m_zmax, 3);
    // values are taken as 16-bit numbers: 65536 + 4 is 4
    intsAccumSpotSize(&e, 65540, 21, 3);
    EXPECT_EQ(e.m_xmin, 4);
}

// A run whose region model and spot-size sums the tests set directly.
class IntsNewSize : public ::testing::Test {
  protected:
    void SetUp() override {
        pgmSetIOThreads(0);
        intConstruct(32, 32, 1, 5, 3, 3, 3, 1, 0.02f, false);
        XformSpotParam& xs = intXSpot();
        xs.m_pixToDeg = 0.1;
        xs.m_frameToDeg = 0.25;
        current(0.8, 0.8, 0.8);
        intSpotSizes().reset(true);
        setFaces(0.0f);
        Models* m = intModels();
        // equal variances: the mosaic width is 8.7178 times the mean half-width
        m->m_hw_u = 0.12;
        m->m_hw_l = 0.08;
        m->m_var_u = m->m_var_l = 0.01;
    }
    void TearDown() override { intTerm(); }

    // The current spot size in degrees.
    static void current(double x, double y, double z) {
        XformSpotParam& xs = intXSpot();
        xs.m_spotsizePPD.az(0) = x / xs.m_pixToDeg;
        xs.m_spotsizePPD.az(1) = y / xs.m_pixToDeg;
        xs.m_spotsizePPD.az(2) = z;
    }
    // A one-region model with its peak 1 in the centre, t on every face and 0.5 t inside.
    static void setFaces(float t) {
        Profile& p = intModels()->m_prof[0];
        const int h = 3;
        for (int z = -h; z <= h; ++z)
            for (int y = -h; y <= h; ++y)
                for (int x = -h; x <= h; ++x) {
                    const bool face = std::abs(x) == h || std::abs(y) == h || std::abs(z) == h;
                    p(z, y, x) = face ? t : 0.5f * t;
                }
        p(0, 0, 0) = 1.0f;
    }
    // Measured extents (pixels, pixels, frames) with unit weight, and the mean I/sigma.
    static void measured(double x, double y, double zFrames, double iOvSig) {
        IntSpotSizes& s = intSpotSizes();
        s.m_x = x;
        s.m_y = y;
        s.m_z = zFrames;
        s.m_wx = s.m_wy = s.m_wz = 1;
        s.m_fIOvSig = iOvSig * 4;
        s.m_wIOvSig = 4;
    }
};

TEST_F(IntsNewSize, ProfileEdgeFactorFromTheTable) {
    struct Case {
        float face;
        double fracBG, want;
    };
    const Case kCases[] = {
        {0.0f, 0.25, 0.7},
        {0.01f, 0.1, 0.7},
        {1.0f, 1.0, 2.0},
        {1.0f, 3.0, 2.0},
        {0.3f, 0.5, (1.1 + 0.1 / 3 + 1.3 + 0.1 / 3) / 2},
        {0.05f, 0.75, 1.05},
        {0.1f, 0.875, 1.25},    // halfway from 1.1 to 1.4
        {0.125f, 0.25, 1.025},  // halfway between the rows of 0.1 and 0.15
    };
    for (const Case& c : kCases) {
        setFaces(c.face);
        measured(10, 10, 4, 10);
        xrayc::DVector size(3, 0);
        intNewSpotSize(-1, false, false, false, c.fracBG, &size);
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(intSpotSizes().m_adjProfBounds.az(j), c.want, 1e-6) << c.face << " " << j;
            EXPECT_DOUBLE_EQ(size.az(j), 0.8) << "the first pass keeps the current size";
        }
    }
}

TEST_F(IntsNewSize, SizeScaleFromSignalToNoiseAndMissingIntensity) {
    struct Case {
        double iOvSig, missing;
        double wantXY, wantZ;
    };
    const Case kCases[] = {
        {50, 0, 1.1, 1.1},
        {1, 0, 1.3156, 1.3156},
        {0.2, 0, 1.3156, 1.3156},            // held to 1
        {400, 0, 1.1, 1.1},                  // held to 50
        {50, 0.6, 1.1 * 0.875, 1.1 * 0.75},  // bias 0.4: z 1 - 0.25, x and y halfway to 1
        {50, 5.0, 1.1 * 0.75, 1.1 * 0.5},    // bias held to 0.8
        {50, 0.1, 1.1, 1.1},                 // no bias below 0.2
    };
    for (const Case& c : kCases) {
        measured(10, 10, 4, c.iOvSig);
        intSpotSizes().m_dMissingV = c.missing * 3;
        intSpotSizes().m_wMissing = 3;
        xrayc::DVector size(3, 0);
        intNewSpotSize(-1, false, false, false, 0.25, &size);
        const IntSpotSizes& s = intSpotSizes();
        EXPECT_NEAR(s.m_adjIOvSig.az(0), c.wantXY, 1e-12) << c.iOvSig << " " << c.missing;
        EXPECT_NEAR(s.m_adjIOvSig.az(1), c.wantXY, 1e-12);
        EXPECT_NEAR(s.m_adjIOvSig.az(2), c.wantZ, 1e-12);
        EXPECT_FALSE(s.m_zBasisPartiality);
    }
}

TEST_F(IntsNewSize, LaterPassesMeetThePreviousSizeHalfway) {
    // remember 0.8 on every axis
    xrayc::DVector size(3, 0);
    measured(10, 10, 4, 50);
    intNewSpotSize(-1, false, true, false, 0.25, &size);
    // direct estimate 1.1 * (1 / 1.1) = 1.0 degree on every axis (4 frames of 0.25 for z)
    measured(1 / 0.11, 1 / 0.11, 4 / 1.1, 50);
    struct Case {
        int pass;
        float face;  // row 2 gives 0.9, row 6 gives 1.2 at a background fraction of 0.25
        double want, wantFactor;
    };
    const Case kCases[] = {
        {2, 0.05f, 0.9, 0.9},   // shrinking towards a smaller previous size: the mean
        {2, 0.5f, 1.2, 1.2},    // growing away from it: the factor itself
        {-2, 0.05f, 0.9, 0.9},  // the passes of either sign
        {0, 0.5f, 1.2, 1.2},
    };
    for (const Case& c : kCases) {
        setFaces(c.face);
        intNewSpotSize(c.pass, false, false, false, 0.25, &size);
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(size.az(j), c.want, 1e-9) << c.pass << " " << c.face << " " << j;
            EXPECT_NEAR(intSpotSizes().m_adjProfBounds.az(j), c.wantFactor, 1e-9);
        }
    }
    // beyond the second pass the current size is scaled, not the measured one
    setFaces(0.5f);
    intNewSpotSize(3, false, false, false, 0.25, &size);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(size.az(j), 0.8 * 1.2, 1e-9) << j;
}

TEST_F(IntsNewSize, ShortScanExtentTakesTheMosaicWidth) {
    const double mosaic = 8.7178 * 0.1;
    struct Case {
        double zFrames;
        bool wide, tooMuchOverlap;
        bool wantPartiality;
        double wantZ;  // pass 3 at face 0.5: factor 1.2
    };
    const Case kCases[] = {
        {2.5, false, false, true, (0.7 + 0.6 * 0.02 * 50) * mosaic * 1.2},
        {2.5, true, false, true, mosaic * 1.2},
        {2.5, false, true, true, 0.8 * 1.2},  // too much overlap: the current size
        {3.0, false, false, false, 0.8 * 1.2},
        {0.0, false, false, true, (0.7 + 0.6) * mosaic * 1.2},  // no sums at all
    };
    for (const Case& c : kCases) {
        measured(10, 10, c.zFrames, 50);
        setFaces(0.5f);
        xrayc::DVector size(3, 0);
        intNewSpotSize(3, c.wide, false, c.tooMuchOverlap, 0.25, &size);
        EXPECT_EQ(intSpotSizes().m_zBasisPartiality, c.wantPartiality) << c.zFrames;
        EXPECT_NEAR(size.az(2), c.wantZ, 1e-9) << c.zFrames << " " << c.wide;
        EXPECT_NEAR(size.az(0), 0.8 * 1.2, 1e-9);
    }
}

}  // namespace
