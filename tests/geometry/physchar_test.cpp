/*
 * Exercises the description of a detector: the defaults of its type, the split of a frame into
 * mosaic tiles, the search for the tile under a position, and the plane fitted to each tile for
 * shutterless work. The layout comes first, because shutterless setup accepts planes only for the
 * tile counts already set, and init puts everything back to one tile. Two helpers hold the
 * expected defaults and the expected single-tile state, and most tests compare against them. The
 * last test replaces the configuration source with recording functions to see which values are
 * asked for and where they end up.
 */
#include "geometry/physchar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "xrayc/err_lib.h"

namespace {

using xrayc::FrmDetType;

// One row of expected defaults per detector type. The monochromator angle mono2theta is in degrees
// here, whereas the detector stores its cosine. Tests pick rows by index, so the order of the rows
// matters.
struct TypeColumn {
    FrmDetType type;
    const char* name;
    float pixPerCm, cmToGrid, brass, readnoise, ePerADU, ePerPhoton;
    int baseline, fullscale;
    float faceRadius, airMu, faceTrn, phosphor;
    double mono2theta;
};

// The defaults of each type, written out independently of the code's table.
const TypeColumn kColumns[] = {
    {xrayc::FRM_MULTIWIRE, "MULTIWIRE", 47.5f, 2.0f, 0.508f, 0, 1, 1, 0, 1, 22.68f, 0.01f, 0.8f,
     0.9f, 26.6},
    {xrayc::FRM_TRELMCCD, "TRELM CCD", 81.92f, 0.8f, 0.254f, 14, 2.3f, 15, 16, 160000, 1.0e6f,
     0.0012f, 0.9775f, 1.0f, 12.17},
    {xrayc::FRM_LYNECCD, "LYNE CCD", 83.33f, 0.0f, 0.254f, 14, 11.8f, 170, 16, 400000, 1.0e6f,
     0.0012f, 0.9775f, 0.92f, 12.17},
    {xrayc::FRM_MIRAL, "MIRAL/DVR", 25.6f, 5.2f, 0.425f, 0, 1, 1, 0, 1, 1.0e6f, 0.01f, 0.8f, 1.0f,
     26.6},
};

void expectColumn(const PhysChar& p, const TypeColumn& c) {
    EXPECT_EQ(p.m_eDetType, c.type);
    EXPECT_EQ(p.m_sFriendlyName, c.name);
    EXPECT_FLOAT_EQ(p.m_fPixPerCm, c.pixPerCm);
    EXPECT_FLOAT_EQ(p.m_fCmToGrid, c.cmToGrid);
    EXPECT_FLOAT_EQ(p.m_fBrassSpacing, c.brass);
    EXPECT_FLOAT_EQ(p.m_fReadnoise, c.readnoise);
    EXPECT_FLOAT_EQ(p.m_fEPerADU, c.ePerADU);
    EXPECT_FLOAT_EQ(p.m_fEPerPhoton, c.ePerPhoton);
    EXPECT_EQ(p.m_iBaselinePerExposure, c.baseline);
    EXPECT_EQ(p.m_iFullscale, c.fullscale);
    EXPECT_FLOAT_EQ(p.m_fFaceRadius, c.faceRadius);
    EXPECT_FLOAT_EQ(p.m_fAirMu, c.airMu);
    EXPECT_FLOAT_EQ(p.m_fFaceTrn, c.faceTrn);
    EXPECT_FLOAT_EQ(p.m_fPhosphorEfficiency, c.phosphor);
    // The conversion from degrees happens here, for example cos(26.6 degrees) = 0.894154. The
    // absolute tolerance leaves room for single-precision storage.
    EXPECT_NEAR(p.m_fCos2tM, std::cos(c.mono2theta * M_PI / 180.0), 1e-6);
}

// This is the state after construction and after init, and also what a rejected shutterless setup
// must leave behind. The per-tile vectors must have exactly one element, so leftovers from a
// larger mosaic fail the comparison.
void expectSingle512Tile(const PhysChar& p) {
    EXPECT_EQ(p.m_nXMosaic, 1);
    EXPECT_EQ(p.m_nYMosaic, 1);
    EXPECT_EQ(p.m_nFrameCols, 512);
    EXPECT_EQ(p.m_nFrameRows, 512);
    EXPECT_EQ(p.m_nTileCols, 512);
    EXPECT_EQ(p.m_nTileRows, 512);
    EXPECT_EQ(p.m_xStart, std::vector<int>{0});
    EXPECT_EQ(p.m_yStart, std::vector<int>{0});
    EXPECT_EQ(p.m_dZdX, std::vector<float>{0.0f});
    EXPECT_EQ(p.m_dZdY, std::vector<float>{0.0f});
    EXPECT_EQ(p.m_dZ0, std::vector<float>{0.0f});
    EXPECT_FALSE(p.m_bIsShutterless);
}

// Returns the message of the error that f throws. Without an error it returns a fixed text, so a
// search for the expected words fails with a readable result. Exceptions of other types pass
// through.
std::string errText(const std::function<void()>& f) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(PhysChar, NewDetectorHoldsItsTypesDefaultsOnOneTile) {
    for (const TypeColumn& c : kColumns) {
        // The checks sit in shared helpers, so a failure would otherwise show the helper's line
        // without telling which type was being tested.
        SCOPED_TRACE(c.name);
        PhysChar p(c.type);
        expectColumn(p, c);
        expectSingle512Tile(p);
        EXPECT_FLOAT_EQ(p.m_fLinearScale, 1.0f);
        EXPECT_FLOAT_EQ(p.m_fMonRoll, 0.0f);
        EXPECT_FLOAT_EQ(p.m_fTau, 0.0f);
    }
    // the worked values of the monochromator cosines
    EXPECT_NEAR(PhysChar(xrayc::FRM_MULTIWIRE).m_fCos2tM, 0.894154, 1e-6);
    EXPECT_NEAR(PhysChar(xrayc::FRM_LYNECCD).m_fCos2tM, 0.977526, 1e-6);
}

TEST(PhysChar, InitWithAnUnknownTypeOnlyResetsLayoutPlanesRollAndTilt) {
    PhysChar p(xrayc::FRM_LYNECCD);
    // The 2 x 2 layout has to be in place before the shutterless setup below, which rejects other
    // tile counts. One nonzero gradient is enough to switch the flag on.
    p.setUpMosaic(2, 2, 1024, 1024, nullptr, nullptr);
    const float g[4] = {0.001f, 0.0f, 0.0f, 0.0f};
    p.setUpShutterless(2, 2, g, g);
    p.m_fMonRoll = 3.0f;
    p.m_fTau = 1.5f;
    p.m_fLinearScale = 2.0f;
    ASSERT_TRUE(p.m_bIsShutterless);

    // FRM_DEFERRED has no row of defaults, so type, name and physical values remain those of the
    // LYNE CCD, while layout, planes, roll and tilt are reset.
    p.init(xrayc::FRM_DEFERRED);
    expectColumn(p, kColumns[2]);
    expectSingle512Tile(p);
    EXPECT_FLOAT_EQ(p.m_fMonRoll, 0.0f);
    EXPECT_FLOAT_EQ(p.m_fTau, 0.0f);
    EXPECT_FLOAT_EQ(p.m_fLinearScale, 2.0f) << "only the header overrides change the scale";

    // a known type replaces every value of the table
    p.init(xrayc::FRM_MIRAL);
    expectColumn(p, kColumns[3]);
}

// Keywords are found anywhere in the text and in either case. Text without a keyword, such as an
// empty string or "DV R" with its blank, gives FRM_MULTIWIRE.
TEST(PhysChar, DetectorTypeFromText) {
    struct Case {
        const char* text;
        FrmDetType want;
    };
    const Case kCases[] = {
        {"dvr ccd", xrayc::FRM_MIRAL},        {"CCD with DVR readout", xrayc::FRM_MIRAL},
        {"LYNE CCD", xrayc::FRM_LYNECCD},     {"ccd-lyne", xrayc::FRM_LYNECCD},
        {"CCD-DVN-ARR", xrayc::FRM_TRELMCCD}, {"dvn", xrayc::FRM_TRELMCCD},
        {"MoSaIc 2x2", xrayc::FRM_TRELMCCD},  {"", xrayc::FRM_MULTIWIRE},
        {"MULTIWIRE", xrayc::FRM_MULTIWIRE},  {"DV R", xrayc::FRM_MULTIWIRE},
    };
    for (const Case& c : kCases) {
        // Starting from a type other than the fallback shows that unmatched text really assigns
        // FRM_MULTIWIRE and does not just leave the old type.
        PhysChar p(xrayc::FRM_LYNECCD);
        p.parseDetectorType(c.text);
        EXPECT_EQ(p.m_eDetType, c.want) << c.text;
        EXPECT_EQ(p.m_sFriendlyName, "LYNE CCD") << "only the type changes";
        EXPECT_FLOAT_EQ(p.m_fEPerPhoton, 170.0f);
    }
}

TEST(PhysChar, MosaicLayoutSetsTileSizesAndStarts) {
    PhysChar p(xrayc::FRM_TRELMCCD);
    p.setUpMosaic(2, 2, 1024, 1024, nullptr, nullptr);
    EXPECT_EQ(p.m_nTileCols, 512);
    EXPECT_EQ(p.m_nTileRows, 512);
    // Tiles are numbered along x first: tile = column + row * columns. Tile 2 is therefore the
    // left tile of the second row and starts at (0, 512).
    EXPECT_EQ(p.m_xStart, (std::vector<int>{0, 512, 0, 512}));
    EXPECT_EQ(p.m_yStart, (std::vector<int>{0, 0, 512, 512}));
    // Null gap pointers give zeros, with one entry per tile in that direction.
    EXPECT_EQ(p.m_xGaps, (std::vector<float>{0, 0}));
    EXPECT_EQ(p.m_yGaps, (std::vector<float>{0, 0}));

    // truncating division; the gaps do not shift the starts, and the last gap entry is not
    // written by the copy
    p.m_xGaps.assign(1, 9.0f);
    const float xg[3] = {1.5f, 2.5f, 77.0f};
    p.setUpMosaic(3, 1, 1000, 1000, xg, nullptr);
    // 1000 / 3 gives 333, so the three tiles cover columns 0 to 998 and column 999 lies past the
    // last one.
    EXPECT_EQ(p.m_nTileCols, 333);
    EXPECT_EQ(p.m_nTileRows, 1000);
    EXPECT_EQ(p.m_xStart, (std::vector<int>{0, 333, 666}));
    EXPECT_EQ(p.m_yStart, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(p.m_xGaps, (std::vector<float>{1.5f, 2.5f, 0.0f}));
    // The vector shrinks from the two entries of the earlier layout to one.
    EXPECT_EQ(p.m_yGaps.size(), 1u);
    EXPECT_EQ(p.m_nFrameCols, 1000);
    EXPECT_EQ(p.m_nFrameRows, 1000);

    // a layout of no tiles cannot divide by zero
    p.setUpMosaic(0, -3, 800, 600, nullptr, nullptr);
    // Counts below one are raised to one, so the single tile takes the full 800 x 600 frame.
    EXPECT_EQ(p.m_nXMosaic, 1);
    EXPECT_EQ(p.m_nTileCols, 800);
    EXPECT_EQ(p.m_nTileRows, 600);
}

TEST(PhysChar, TileOfAPosition) {
    PhysChar p(xrayc::FRM_TRELMCCD);
    struct Case {
        double x, y;
        int tile;
    };
    p.setUpMosaic(2, 2, 1024, 1024, nullptr, nullptr);
    // A boundary belongs to the tile that starts there: x = 511.9 is in tile 0 and x = 512 in tile
    // 1. Positions off the frame go to the nearest tile, so (-1e9, 700) gives column 0, row 1,
    // tile 2. Values such as 1e30 must be limited before they become an int, because converting an
    // out-of-range double is undefined.
    const Case k2x2[] = {{511.9, 10, 0}, {512, 10, 1},    {10, 511.99, 0}, {10, 512, 2},
                         {512, 512, 3},  {2000, 2000, 3}, {-5, -5, 0},     {1023.9, 0, 1},
                         {-1e9, 700, 2}, {1e30, -1e30, 1}};
    for (const Case& c : k2x2) EXPECT_EQ(p.getTile(c.x, c.y), c.tile) << c.x << "," << c.y;

    p.setUpMosaic(3, 2, 1000, 600, nullptr, nullptr);  // tiles of 333 x 300
    // For x = 999 the division gives 999 / 333 = 3, one past the last column, and is limited to 2.
    // With y = 300 the row is 1, so the tile is 2 + 1 * 3 = 5.
    const Case k3x2[] = {{332.9, 0, 0}, {333, 0, 1},   {666, 0, 2},
                         {999, 299, 2}, {999, 300, 5}, {0, 300, 3}};
    for (const Case& c : k3x2) EXPECT_EQ(p.getTile(c.x, c.y), c.tile) << c.x << "," << c.y;

    p.setUpMosaic(1, 1, 512, 512, nullptr, nullptr);
    EXPECT_EQ(p.getTile(5000, 5000), 0);
}

TEST(PhysChar, ShutterlessPlanesNeedTheLayoutsTileCount) {
    PhysChar p(xrayc::FRM_TRELMCCD);
    const float g[2] = {0.01f, 0.02f};
    try {
        // The new detector has a 1 x 1 layout, so two planes do not fit it.
        p.setUpShutterless(2, 1, g, g);
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        // The error code carries 2023 above the low 16 bits and 1 within them.
        EXPECT_EQ(e.get(), (2023 << 16) | 1);
        const std::string w = e.what();
        EXPECT_NE(w.find("Wrong number of mosaic tiles given in shutterless acquisition setup"),
                  std::string::npos)
            << w;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(w.rfind("PHYS:", 0), 0u) << w;
    }
    // The counts must be checked before anything is stored, or the gradients would already have
    // replaced the single tile's plane.
    expectSingle512Tile(p);
}

TEST(PhysChar, ShutterlessOnlyAboveTheGradientThreshold) {
    PhysChar p(xrayc::FRM_TRELMCCD);
    p.setUpMosaic(2, 1, 1024, 512, nullptr, nullptr);
    // Both signs are used because the size of a gradient counts, not its sign. At 1e-10 the flag
    // stays off and no offsets are computed, though 511 * 1e-10 would already give a nonzero lift.
    const float tiny[2] = {1e-10f, -1e-10f};
    p.setUpShutterless(2, 1, tiny, tiny);
    EXPECT_FALSE(p.m_bIsShutterless);
    EXPECT_EQ(p.m_dZ0, (std::vector<float>{0, 0}));
    EXPECT_EQ(p.m_dZdX, (std::vector<float>{1e-10f, -1e-10f})) << "gradients are kept";

    const float zero[2] = {0, 0};
    // A single gradient of 2e-10, in one direction on one tile, turns the whole detector
    // shutterless.
    const float one[2] = {0, 2e-10f};
    p.setUpShutterless(2, 1, zero, one);
    EXPECT_TRUE(p.m_bIsShutterless);
}

TEST(PhysChar, PlaneIsLiftedToZeroAtItsLowestPixel) {
    PhysChar p(xrayc::FRM_TRELMCCD);
    const float dx = -0.001f, dy = 0.002f;
    p.setUpShutterless(1, 1, &dx, &dy);
    ASSERT_TRUE(p.m_bIsShutterless);
    // The plane falls along x and rises along y, so its lowest value is 511 * -0.001 = -0.511 and
    // the offset must be 0.511.
    EXPECT_NEAR(p.m_dZ0[0], 0.511, 1e-6);
    // lowest pixel is column 511, row 0
    EXPECT_NEAR(511 * dx + 0 * dy + p.m_dZ0[0], 0.0, 1e-6);

    // both gradients negative: the lowest corner is (511, 511)
    p.setUpMosaic(2, 2, 1024, 1024, nullptr, nullptr);
    // The four tiles cover different slopes: tile 0 falls both ways and needs 511 * 0.003 = 1.533,
    // while tile 1 rises along x, is flat along y and needs no lift.
    const float gx[4] = {-0.001f, 0.001f, 0.0f, -0.003f};
    const float gy[4] = {-0.002f, 0.0f, 0.004f, -0.0005f};
    p.setUpShutterless(2, 2, gx, gy);
    for (int t = 0; t < 4; ++t) {
        double lo = 1e9;
        // A plane takes its minimum over a rectangle at a corner, so four corners are enough.
        // Coordinates count from the tile's own origin, hence 0 to 511 for tiles elsewhere in the
        // frame too.
        for (int r : {0, 511})
            for (int c : {0, 511}) lo = std::min(lo, c * gx[t] + r * gy[t] + p.m_dZ0[t] * 1.0);
        EXPECT_NEAR(lo, 0.0, 1e-6) << t;
    }
}

TEST(PhysChar, DefaultReadnoiseOfTheType) {
    // For FRM_MIRAL this default is 0.2, although a newly built detector of that type holds a
    // readnoise of 0. The two must not be merged into one value.
    const std::pair<FrmDetType, float> kCases[] = {{xrayc::FRM_MULTIWIRE, 0.0f},
                                                   {xrayc::FRM_TRELMCCD, 14.0f},
                                                   {xrayc::FRM_LYNECCD, 14.0f},
                                                   {xrayc::FRM_MIRAL, 0.2f}};
    for (const auto& [type, want] : kCases) {
        PhysChar p(type);
        // The odd value proves that the result depends on the type and not on the current
        // readnoise, which the call must leave alone.
        p.m_fReadnoise = 99.0f;
        EXPECT_FLOAT_EQ(p.getDefaultReadnoise(), want) << type;
        EXPECT_FLOAT_EQ(p.m_fReadnoise, 99.0f);
    }
}

TEST(PhysChar, CopiesAreIndependent) {
    PhysChar a(xrayc::FRM_LYNECCD);
    a.setUpMosaic(2, 1, 1024, 512, nullptr, nullptr);
    const float g[2] = {0.001f, 0.002f};
    a.setUpShutterless(2, 1, g, g);
    PhysChar b(xrayc::FRM_MULTIWIRE);
    // Assignment replaces a detector of another type and layout, while c below covers the copy
    // constructor. Resetting a afterwards would empty b and c too if they shared its vectors.
    b = a;
    PhysChar c(a);
    a.init(xrayc::FRM_MULTIWIRE);
    for (const PhysChar* p : {&b, &c}) {
        EXPECT_EQ(p->m_sFriendlyName, "LYNE CCD");
        EXPECT_EQ(p->m_nXMosaic, 2);
        EXPECT_EQ(p->m_xStart, (std::vector<int>{0, 512}));
        EXPECT_EQ(p->m_dZdY, (std::vector<float>{0.001f, 0.002f}));
        EXPECT_TRUE(p->m_bIsShutterless);
    }
}

TEST(PhysChar, CurrentDetectorStartsAsTypeOne) {
    const PhysChar* p = physCurrentDetector();
    ASSERT_NE(p, nullptr);
    // Repeated calls return one shared object. The default checks below hold only as long as no
    // earlier test in the same process has changed it.
    EXPECT_EQ(p, physCurrentDetector());
    expectColumn(*p, kColumns[1]);
    expectSingle512Tile(*p);
}

namespace {

// A stand-in for the CONFIGURE entry: values by argument name, and the names asked.
std::map<std::string, double>* gValues = nullptr;
// The replacement functions have no captures, so they reach the test's local map and list through
// these pointers. Both must be set before a sync runs and are valid only while that test is
// running.
std::vector<std::string>* gAsked = nullptr;
int fakeInt(const std::string& n) {
    gAsked->push_back(n);
    // An argument missing from the map makes at() throw, so a new request cannot go unnoticed. The
    // name is recorded first.
    return static_cast<int>(gValues->at(n));
}
double fakeReal(const std::string& n) {
    gAsked->push_back(n);
    return gValues->at(n);
}
// The mosaic counts have their own functions without an argument name, so fixed labels mark their
// place in the recorded order.
int fakeX() {
    gAsked->push_back("X");
    return 4;
}
int fakeY() {
    gAsked->push_back("Y");
    return -9999;
}

}  // namespace

TEST(PhysChar, SyncCopiesTheConfiguredValuesOnly) {
    std::map<std::string, double> values = {
        {"/DETECTOR", 3},        {"/READNOISE", 0.1}, {"/EPERADU", -9999},
        {"/EPERPHOTON", 1.25},   {"/BIAS", 7},        {"/FULLSCALE", 2147483647},
        {"/PIXPERCM", 0.1},      {"/CMTOGRID", 4.5},  {"/BRASS_SPACING", 0.3},
        {"/AIRMU", 0.02},        {"/FACETRN", 0.7},   {"/PHOSPHOR_ABS", 0.95},
        {"/VERTICAL_TILT", -2.5}};
    std::vector<std::string> asked;
    gValues = &values;
    gAsked = &asked;

    // With no source installed, the sync must report an error that mentions CONFIGURE.
    physSetConfigSource(nullptr, nullptr, nullptr, nullptr);
    PhysChar p(xrayc::FRM_TRELMCCD);
    EXPECT_NE(errText([&] { p.syncFromCFGCOM(); }).find("CONFIGURE"), std::string::npos);

    physSetConfigSource(fakeInt, fakeReal, fakeX, fakeY);
    // Scale and roll get values that differ from the defaults, so that a sync that reset them
    // would be noticed.
    p.m_fLinearScale = 3.0f;
    p.m_fMonRoll = 1.0f;
    p.syncFromCFGCOM();
    // The source outlives this test, so it is cleared before the locals behind the replacement
    // functions disappear.
    physSetConfigSource(nullptr, nullptr, nullptr, nullptr);

    const std::vector<std::string> order = {
        "/DETECTOR",  "/READNOISE", "/EPERADU",  "/EPERPHOTON",    "/BIAS",
        "/FULLSCALE", "/PIXPERCM",  "/CMTOGRID", "/BRASS_SPACING", "X",
        "Y",          "/AIRMU",     "/FACETRN",  "/PHOSPHOR_ABS",  "/VERTICAL_TILT"};
    // Comparing the full list fixes the order and also shows that each value is asked for exactly
    // once.
    EXPECT_EQ(asked, order);
    EXPECT_EQ(p.m_eDetType, xrayc::FRM_MIRAL);
    EXPECT_EQ(p.m_sFriendlyName, "TRELM CCD") << "the type is stored without init";
    EXPECT_EQ(p.m_fReadnoise, 0.1f) << "narrowed to single precision";
    // -9999 is stored like any other number, here and for the Y count.
    EXPECT_EQ(p.m_fEPerADU, -9999.0f);
    EXPECT_EQ(p.m_fEPerPhoton, 1.25f);
    EXPECT_EQ(p.m_iBaselinePerExposure, 7);
    EXPECT_EQ(p.m_iFullscale, 2147483647);
    EXPECT_EQ(p.m_fPixPerCm, 0.1f);
    EXPECT_EQ(p.m_fCmToGrid, 4.5f);
    EXPECT_EQ(p.m_fBrassSpacing, 0.3f);
    // The sync changes the counts alone. Tile sizes and starts still describe one tile, because
    // only setUpMosaic computes them.
    EXPECT_EQ(p.m_nXMosaic, 4);
    EXPECT_EQ(p.m_nYMosaic, -9999);
    EXPECT_EQ(p.m_fAirMu, 0.02f);
    EXPECT_EQ(p.m_fFaceTrn, 0.7f);
    EXPECT_EQ(p.m_fPhosphorEfficiency, 0.95f);
    EXPECT_EQ(p.m_fTau, -2.5f);
    // the layout, the scale, the roll, the face and the monochromator stay
    EXPECT_EQ(p.m_nTileCols, 512);
    EXPECT_EQ(p.m_xStart, std::vector<int>{0});
    EXPECT_EQ(p.m_fLinearScale, 3.0f);
    EXPECT_EQ(p.m_fMonRoll, 1.0f);
    EXPECT_FLOAT_EQ(p.m_fFaceRadius, 1.0e6f);
    EXPECT_NEAR(p.m_fCos2tM, 0.977526, 1e-6);
}
