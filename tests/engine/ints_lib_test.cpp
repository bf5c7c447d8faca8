#include "engine/ints_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "xrayc/hdr_lib.h"
#include "xrayc/img_lib.h"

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

}  // namespace
