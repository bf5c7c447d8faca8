// Frame header overrides: the advanced menu's values written into headers, the full scale of a
// frame, and the detector parameters completed from the first frame's header.

#include "framebg/into_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "geometry/physchar.h"
#include "shell/cfgcmd.h"
#include "shell/zentpool.h"
#include "tests/xrayc/err_catch.h"
#include "xrayc/err_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/hdr_lib.h"

namespace {

using testutil::errCode;

// An expected code is this base with the error number in the low 16 bits, so the tests build it
// with kInto | 13 and the like.
constexpr int kInto = 2015 << 16;
// -9999 in a slot means no override there, and the header's own angle stays. The other real and
// integer overrides use the same mark.
const float kNoAngles[4] = {-9999, -9999, -9999, -9999};

// Writes the value text of the item labelled label ("NEXP   :") as the file would hold it.
void setRaw(xrayc::XCHdr* h, const char* label, const std::string& text) {
    char* d = h->data();
    // The header is walked as 80-byte items, 8 characters of label and 72 of value. The bound off
    // + 80 keeps the comparison and the write below inside the buffer.
    for (int off = 0; off + 80 <= xrayc::frmHDRBUFSIZE; off += 80)
        if (std::memcmp(d + off, label, 8) == 0) {
            // The whole value is blanked first, so a short text leaves no tail of the old value
            // behind it. The copy is cut at 72 characters to keep it off the label of the next
            // item.
            std::memset(d + off + 8, ' ', 72);
            std::memcpy(d + off + 8, text.data(), std::min<size_t>(text.size(), 72));
            return;
        }
    // FAIL marks the test as failed and returns from this helper alone; the calling test goes on
    // with an unchanged header.
    FAIL() << "no item " << label;
}

// The AUTORNG item, five fields of 14 characters, the full scale in the fifth.
std::string autorng(float full) {
    char buf[80];
    // Each number is padded to 14 columns: 65000 prints as 13 characters, "65000.0000000", and
    // gets one blank. Five fields make 70 characters, which fit buf with its end mark and the
    // item's 72.
    std::snprintf(buf, sizeof buf, "%14.7f%14.7f%14.7f%14.7f%14.7f", 0.0, 0.0, 0.0, 0.0,
                  double(full));
    return buf;
}

// The header the tests start from: a scan on axis 2 with a step of 0.5. Tests change single items
// of it and compare against the values set here, so a new value here changes what they expect. The
// name is stored with its folder, while the messages checked below hold the bare file name.
xrayc::XCHdr header() {
    xrayc::XCHdr h("F", 64, 64);
    h.put(xrayc::hdrFILENAME, std::string("/data/run/cryst_01_0005.qfrm"));
    const float ang[4] = {20, 5, 30, 45};
    h.put(xrayc::hdrANGLES, ang, 4);
    h.put(xrayc::hdrINCREMENT, 0.5f);
    h.put(xrayc::hdrRANGE, 0.5f);
    h.put(xrayc::hdrAXIS, 2);
    h.put(xrayc::hdrCUMULATIVE, 10.0f);
    // frame size and tile count, no shutterless values
    setRaw(&h, "NCOLS  :", "64 1");
    setRaw(&h, "NROWS  :", "64 1");
    return h;
}

// Returned as a vector so that EXPECT_EQ compares the four angles at once and prints them when
// they differ. The comparison is exact, which holds because the angles used are multiples of 0.5.
std::vector<float> angles(const xrayc::XCHdr& h) {
    std::vector<float> a(4);
    h.get(xrayc::hdrANGLES, a.data(), 4);
    return a;
}

// The overrides, the frame number, the CONFIGURE values and the detector parameters live outside
// the fixture and outlast a test, so SetUp puts them back to known values.
class Into : public ::testing::Test {
  protected:
    // This must stay repeatable: besides the framework, MissingHeaderValuesRaiseTheirErrors calls
    // it once for each of its cases.
    void SetUp() override {
        // The command pool lasts from one test to the next, so it is built only if CONFIGURE is
        // not found in it yet.
        if (!zentPoolFindCmd("CONFIGURE")) zentPoolInit();
        physSetConfigSource(cfgcmdGetAsInt, cfgcmdGetAsReal, cfgcmdGetXMosaic, cfgcmdGetYMosaic);
        intoSetFrameOverrides(UNDEFINED, kNoAngles, -9999, -9999, -9999);
        intoInitFrameNumber();
        xrayc::frmSetEsdParams(xrayc::FRM_TRELMCCD, 3.0f, 2.0f, 10.0f, 10, 60000);
        // From here on each detector key gets a real value, so nothing is left to the header. A
        // test that wants a value taken from the header sets that key to -9999 itself.
        for (const char* k : {"/FULLSCALE", "/BIAS"}) zentPoolSetInt("CONFIGURE", k, 5000, false);
        zentPoolSetInt("CONFIGURE", "/DETECTOR", 1, false);
        zentPoolSetInt("CONFIGURE", "/XMOSAIC", 1, false);
        zentPoolSetInt("CONFIGURE", "/YMOSAIC", 1, false);
        for (const char* k :
             {"/EPERPHOTON", "/EPERADU", "/READNOISE", "/CMTOGRID", "/PIXPERCM", "/BRASS_SPACING"})
            zentPoolSetReal("CONFIGURE", k, 1.0, false);
        // A header that forces a 2 x 2 mosaic leaves those counts in force after the call. Without
        // this reset they would hide the 1 x 1 configured above.
        cfgcmdResetMosaic();
    }
};

// An axis override changes the axis number and leaves step and width alone. A width override sets
// both items: -0.25 is written as a step of -0.25 and a range of 0.25, its size without the sign.
TEST_F(Into, MenuOverridesAreWrittenIntoTheHeader) {
    struct Case {
        const char* what;
        IntAxis axis;
        float width;
        int wantAxis;
        float wantIncrement, wantRange;
    };
    const Case kCases[] = {{"2-theta scans as omega", TTH, -9999, 2, 0.5f, 0.5f},
                           {"chi scans as phi", CHI, -9999, 3, 0.5f, 0.5f},
                           {"negative width", UNDEFINED, -0.25f, 2, -0.25f, 0.25f}};
    for (const Case& c : kCases) {
        xrayc::XCHdr h = header();
        intoSetFrameOverrides(c.axis, kNoAngles, c.width, -9999, -9999);
        intoApplyAdvancedMenuOverrides(&h);
        EXPECT_EQ(h.geti(xrayc::hdrAXIS), c.wantAxis) << c.what;
        EXPECT_EQ(h.getf(xrayc::hdrINCREMENT), c.wantIncrement) << c.what;
        EXPECT_EQ(h.getf(xrayc::hdrRANGE), c.wantRange) << c.what;
        EXPECT_EQ(angles(h), angles(header())) << c.what;
        EXPECT_EQ(h.getf(xrayc::hdrCUMULATIVE), 10.0f) << c.what;
    }
    // The overrides read back are those of the last case as they were given: the width still has
    // its sign, although the header's range lost it.
    IntAxis a;
    float ang[4], w, t;
    int n;
    intoGetFrameOverrides(&a, ang, &w, &t, &n);
    EXPECT_EQ(a, UNDEFINED);
    EXPECT_EQ(w, -0.25f);
}

// Writing the exposure count replaces the first value of the item. One or two values keep their
// number; three or more become five, filled up with zeros: 3 4 5 turns into 9 4 5 0 0, and 3 4
// into 9 4.
TEST_F(Into, ExposureCountKeepsTheItemsFormOrTakesFive) {
    struct Case {
        std::vector<int> held;
        int wantCount;
    };
    const Case kCases[] = {
        {{3}, 1}, {{3, 4}, 2}, {{3, 4, 5}, 5}, {{3, 4, 5, 6}, 5}, {{3, 4, 5, 6, 7}, 5}};
    for (const Case& c : kCases) {
        xrayc::XCHdr h = header();
        std::string text;
        for (int v : c.held) text += std::to_string(v) + " ";
        setRaw(&h, "NEXP   :", text);
        intoSetFrameOverrides(UNDEFINED, kNoAngles, -9999, 30.0f, 9);
        intoApplyAdvancedMenuOverrides(&h);
        // The -1 marks show a slot that get did not fill, since neither the held values nor the
        // zero padding can be -1.
        int v[5] = {-1, -1, -1, -1, -1};
        EXPECT_EQ(h.get(xrayc::hdrNEXP5, v, 5), c.wantCount) << c.held.size();
        std::vector<int> want = c.held;
        want[0] = 9;
        want.resize(c.wantCount, 0);
        EXPECT_EQ(std::vector<int>(v, v + c.wantCount), want) << c.held.size();
        EXPECT_EQ(h.getf(xrayc::hdrCUMULATIVE), 30.0f);
    }
}

// An override of the scan angle is the angle of the run's first frame, and the header gets it
// advanced by the step times the frame number. Overrides of the other angles are written
// unchanged.
TEST_F(Into, ScanAngleAdvancesWithTheFrameNumber) {
    struct Case {
        int axis;
        float override[4];
        std::vector<float> want;  // the fifth frame of the run
    };
    const Case kCases[] = {
        // omega from 10 by 0.5: 12
        {2, {-9999, 10, -9999, -9999}, {20, 12, 30, 45}},
        // a phi scan moves phi; the other angles are set as given
        {3, {15, 7, 100, -9999}, {15, 7, 102, 45}},
        // the scan angle not overridden stays as the header has it
        {2, {-9999, -9999, 60, 50}, {20, 5, 60, 50}},
    };
    for (const Case& c : kCases) {
        xrayc::XCHdr h = header();
        h.put(xrayc::hdrAXIS, c.axis);
        intoSetFrameOverrides(UNDEFINED, c.override, -9999, -9999, -9999);
        // The count is restarted for each case, since the loop below adds to it. Four increments
        // lead to the fifth frame: phi from 100 becomes 100 + 4 * 0.5 = 102.
        intoInitFrameNumber();
        for (int k = 0; k < 4; ++k) intoIncrementFrameNumber();
        intoApplyAdvancedMenuOverrides(&h);
        EXPECT_EQ(angles(h), c.want) << c.axis;
    }
    // a frame's own number, and new overrides start again at the run's first frame
    const float omega10[4] = {-9999, 10, -9999, -9999};
    intoSetFrameOverrides(UNDEFINED, omega10, -9999, -9999, -9999);
    xrayc::XCHdr h = header();
    // The number set here counts from zero: 6 gives 10 + 6 * 0.5 = 13, as six increments would.
    intoSetFrameNumber(6);
    intoApplyAdvancedMenuOverrides(&h);
    EXPECT_EQ(angles(h)[1], 13.0f);
    // Setting overrides also restarts the frame number, with no call of intoInitFrameNumber: the
    // angle is 10 again, not 13.
    intoSetFrameOverrides(UNDEFINED, omega10, -9999, -9999, -9999);
    h = header();
    intoApplyAdvancedMenuOverrides(&h);
    EXPECT_EQ(angles(h)[1], 10.0f);
}

// The detector type comes first: the two counting types give the largest int whatever is
// configured. Otherwise a configured value is used, and -9999 sends the search to the header.
// Either value is divided by the LINEAR scale.
TEST_F(Into, FullScaleFromConfigurationOrHeader) {
    struct Case {
        const char* what;
        xrayc::FrmDetType type;
        int configured;
        float headerFull;  // fifth real of AUTORNGS
        float linear;
        int want;  // 0: the error below
        int err;
    };
    // The two sources round a half differently: a configured 60001 / 2 gives 30000, while 8001 / 2
    // = 4000.5 from the header gives 4001. The lower limit is applied after the division, so a
    // header value of 6000 with scale 2 fails at 3000.
    const Case kCases[] = {
        {"wire detector", xrayc::FRM_MULTIWIRE, 5000, 8000, 2, 2147483647, 0},
        {"pixel counter", xrayc::FRM_MIRAL, -9999, 0, 1, 2147483647, 0},
        {"configured", xrayc::FRM_TRELMCCD, 60000, 0, 1, 60000, 0},
        // 60001 / 2 = 30000.5: to the even neighbour
        {"configured, scaled", xrayc::FRM_TRELMCCD, 60001, 0, 2, 30000, 0},
        {"from the header", xrayc::FRM_TRELMCCD, -9999, 8000, 1, 8000, 0},
        {"from the header, scaled", xrayc::FRM_TRELMCCD, -9999, 8001, 2, 4001, 0},
        {"scale within 1e-6 of 1", xrayc::FRM_TRELMCCD, -9999, 8000, 1.0000005f, 8000, 0},
        {"3001 passes", xrayc::FRM_TRELMCCD, -9999, 3001, 1, 3001, 0},
        {"3000 is too low", xrayc::FRM_TRELMCCD, -9999, 6000, 2, 0, 13},
        {"no full scale in the header", xrayc::FRM_TRELMCCD, -9999, 0, 1, 0, 11},
    };
    for (const Case& c : kCases) {
        xrayc::frmSetEsdParams(c.type, 3.0f, 2.0f, 10.0f, 10, 60000);
        zentPoolSetInt("CONFIGURE", "/FULLSCALE", c.configured, false);
        xrayc::XCHdr h = header();
        setRaw(&h, "AUTORNG:", autorng(c.headerFull));
        char lin[32];
        // Nine significant digits bring a float back unchanged from text, which the exact
        // comparison of the scale below needs.
        std::snprintf(lin, sizeof lin, "%.9g", double(c.linear));
        setRaw(&h, "LINEAR :", lin);
        float scale = -1;
        int got = 0;
        std::string msg;
        const int code = errCode([&] { got = intoGetFullScaleFromHeader(h, &scale); }, &msg);
        if (c.err) {
            EXPECT_EQ(code, kInto | c.err) << c.what;
            const std::string text = c.err == 13
                                         ? "Full scale set to -9999; value below 3000 in frame "
                                         : "Full scale set to -9999 but not found in frame ";
            EXPECT_NE(msg.find(text + "cryst_01_0005.qfrm"), std::string::npos) << msg;
        } else {
            EXPECT_EQ(code, 0) << c.what << " " << msg;
            EXPECT_EQ(got, c.want) << c.what;
            // For the counting types the scale handed back is 1 even where LINEAR holds 2, as in
            // the wire detector case.
            const bool counting = c.type == xrayc::FRM_MULTIWIRE || c.type == xrayc::FRM_MIRAL;
            EXPECT_EQ(scale, counting ? 1.0f : c.linear) << c.what;
        }
    }
}

// Lines passed to keepLine gather here across calls, so a test clears the list before the call
// whose output it checks.
std::vector<std::string> gLines;
int keepLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}

// A header with every detector value.
xrayc::XCHdr fullHeader() {
    xrayc::XCHdr h = header();
    // After the type name come the pixels per cm, the distance to the imaging plane, a number not
    // checked here, and the spot spacing as the fourth number.
    h.put(xrayc::hdrDETTYPE, std::string("CCD-PXL 56.02 0.8 0 0.635 0.02"));
    const float ccd[5] = {4.5f, 3.0f, 12.0f, 0, 0};
    h.put(xrayc::hdrCCDPARM, ccd, 5);
    // The first value is the number of exposures and the third the bias over all of them, so the
    // bias per exposure is 64 / 2 = 32.
    const int nexp[5] = {2, 0, 64, 0, 0};
    h.put(xrayc::hdrNEXP5, nexp, 5);
    setRaw(&h, "AUTORNG:", autorng(65000));
    return h;
}

// Leaves one CONFIGURE value to the header by setting it to -9999. The three keys named here are
// set as integers and the others as reals, matching the way SetUp sets them.
void fromHeader(const char* key) {
    if (std::string(key) == "/DETECTOR" || std::string(key) == "/BIAS" ||
        std::string(key) == "/FULLSCALE")
        zentPoolSetInt("CONFIGURE", key, -9999, false);
    else
        zentPoolSetReal("CONFIGURE", key, -9999, false);
}

TEST_F(Into, DetectorValuesLeftToTheHeaderAreTakenFromIt) {
    for (const char* k : {"/DETECTOR", "/BIAS", "/FULLSCALE", "/EPERPHOTON", "/EPERADU",
                          "/READNOISE", "/CMTOGRID", "/PIXPERCM", "/BRASS_SPACING"})
        fromHeader(k);
    gLines.clear();
    intoApplyCFGCOMOverridesFromHeader(fullHeader(), keepLine);
    const PhysChar* d = physCurrentDetector();
    EXPECT_EQ(d->getDetType(), xrayc::FRM_TRELMCCD);
    EXPECT_FLOAT_EQ(d->m_fPixPerCm, 56.02f);
    EXPECT_FLOAT_EQ(d->m_fCmToGrid, 0.8f);
    EXPECT_FLOAT_EQ(d->m_fBrassSpacing, 0.635f);
    EXPECT_FLOAT_EQ(d->m_fReadnoise, 4.5f);
    EXPECT_FLOAT_EQ(d->m_fEPerADU, 3.0f);
    EXPECT_FLOAT_EQ(d->m_fEPerPhoton, 12.0f);
    EXPECT_EQ(d->m_iBaselinePerExposure, 32);  // 64 / 2
    EXPECT_EQ(d->m_iFullscale, 65000);
    // The values must reach the frame library's own parameters as well as the current detector, so
    // both are read back.
    xrayc::FrmDetType t;
    float rn, ea, ep;
    int bias, full;
    xrayc::frmGetEsdParams(&t, &rn, &ea, &ep, &bias, &full);
    EXPECT_EQ(bias, 32);
    EXPECT_EQ(full, 65000);
    EXPECT_FLOAT_EQ(xrayc::frmGetPixelsPerCm(), 56.02f);
    const std::string src = " (from frame cryst_01_0005.qfrm)";
    const std::vector<std::string> tail = {
        "Read noise (e-):                4.50" + src, "Electrons per A/D unit:         3.00" + src,
        "Electrons per x-ray photon:    12.00" + src, "Base offset per exposure:         32" + src,
        "Per-exposure full scale:       65000" + src, "Nominal pixels per CM:        56.020" + src,
        "CM from face to imaging plane: 0.800" + src, "Fiducial spot spacing(CM):     0.635" + src};
    // Stops the test when lines are missing, since the iterator arithmetic and the fixed indices
    // below would otherwise run outside the list.
    ASSERT_GE(gLines.size(), tail.size() + 3);
    EXPECT_EQ(std::vector<std::string>(gLines.end() - tail.size(), gLines.end()), tail);
    EXPECT_EQ(gLines[1], "Detector type = 1 was obtained from frame cryst_01_0005.qfrm");
    EXPECT_EQ(gLines[2], "Multiwire reference correction will be disabled");
    // The mosaic counts were not left to the header, so this line names the menu as its source
    // while the lines above name the frame.
    EXPECT_EQ(gLines[3], "Detector is a single tile            (from CONFIGURE menu)");
}

TEST_F(Into, MissingHeaderValuesRaiseTheirErrors) {
    struct Case {
        const char* key;
        std::function<void(xrayc::XCHdr*)> spoil;
        int err;
    };
    // Each case leaves a single key to the header and spoils the item it is read from. The type
    // texts stop just before the number wanted: "CCD 5" has the pixels per cm but no distance, and
    // "CCD 5 1 0" ends before the spacing.
    const Case kCases[] = {
        {"/DETECTOR", [](xrayc::XCHdr* h) { h->put(xrayc::hdrDETTYPE, std::string("")); }, 12},
        {"/PIXPERCM", [](xrayc::XCHdr* h) { h->put(xrayc::hdrDETTYPE, std::string("CCD")); }, 4},
        {"/CMTOGRID", [](xrayc::XCHdr* h) { h->put(xrayc::hdrDETTYPE, std::string("CCD 5")); }, 5},
        {"/BRASS_SPACING",
         [](xrayc::XCHdr* h) { h->put(xrayc::hdrDETTYPE, std::string("CCD 5 1 0")); }, 9},
        {"/READNOISE", [](xrayc::XCHdr* h) { setRaw(h, "CCDPARM:", ""); }, 6},
        {"/EPERADU", [](xrayc::XCHdr* h) { setRaw(h, "CCDPARM:", ""); }, 7},
        {"/EPERPHOTON", [](xrayc::XCHdr* h) { setRaw(h, "CCDPARM:", ""); }, 8},
        // no exposures to divide the bias by
        {"/BIAS",
         [](xrayc::XCHdr* h) {
             const int v[5] = {0, 0, 64, 0, 0};
             h->put(xrayc::hdrNEXP5, v, 5);
         },
         10},
        {"/FULLSCALE", [](xrayc::XCHdr* h) { setRaw(h, "AUTORNG:", autorng(0)); }, 11},
    };
    for (const Case& c : kCases) {
        // Puts the key of the case before back to a real value. Left at -9999, it could raise its
        // own error in place of the one expected here.
        SetUp();
        fromHeader(c.key);
        xrayc::XCHdr h = fullHeader();
        c.spoil(&h);
        std::string msg;
        EXPECT_EQ(errCode([&] { intoApplyCFGCOMOverridesFromHeader(h, nullptr); }, &msg),
                  kInto | c.err)
            << c.key << " " << msg;
    }
}

TEST_F(Into, FourTileDetectorTypeForcesTwoByTwo) {
    // Configured as 3 x 1, so that a result of 2 x 2 can come from nothing but the header's type.
    zentPoolSetInt("CONFIGURE", "/XMOSAIC", 3, false);
    zentPoolSetInt("CONFIGURE", "/YMOSAIC", 1, false);
    xrayc::XCHdr h = fullHeader();
    // Typed in lower case on purpose: the rule must still match, and the message shows the name in
    // capitals.
    h.put(xrayc::hdrDETTYPE, std::string("ccd-dvn-arr 56 0.8 0 0.6 0"));
    gLines.clear();
    intoApplyCFGCOMOverridesFromHeader(h, keepLine);
    EXPECT_EQ(cfgcmdGetXMosaic(), 2);
    EXPECT_EQ(cfgcmdGetYMosaic(), 2);
    EXPECT_EQ(physCurrentDetector()->m_nXMosaic, 2);
    EXPECT_EQ(physCurrentDetector()->m_nYMosaic, 2);
    EXPECT_NE(std::find(gLines.begin(), gLines.end(),
                        "Detector type in header is 'CCD-DVN-ARR'; 2 x 2 mosaic assumed"),
              gLines.end());
    // without the rule the configured counts stay
    cfgcmdResetMosaic();
    // This name is the beginning of the one that forces 2 x 2, so the rule must not fire on the
    // shared part. The count of 3 also shows that the forced mosaic never replaced the configured
    // values.
    h.put(xrayc::hdrDETTYPE, std::string("CCD-DVN 56 0.8 0 0.6 0"));
    gLines.clear();
    intoApplyCFGCOMOverridesFromHeader(h, keepLine);
    EXPECT_EQ(physCurrentDetector()->m_nXMosaic, 3);
    EXPECT_NE(std::find(gLines.begin(), gLines.end(),
                        "Detector is a 3X x 1Y mosaic         (from CONFIGURE menu)"),
              gLines.end());
}

}  // namespace
