/*
 * Runs krpreq end to end against small parameter files written to a temporary directory, then
 * checks what it leaves behind. A test builds a KRP in memory, writes it as run.krp, maps
 * components to samples in a SampCompound and calls the fixture's run helper. Results are read
 * from the process-wide coordinate module and spatial tables, from the SampCompound and from the
 * text that the output callbacks collected. Because those tables and buffers outlive a single run,
 * a test that loops over cases must clear or reload what it checks before the next case.
 */
#include "crystal/krpreq.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "geometry/coordlib.h"
#include "geometry/physchar.h"
#include "geometry/spa_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"

namespace {

// Composes the value an exception's get() is compared with: 2026 sits above bit 15 and the small
// error number fills the low 16 bits. For ier = 3 that is 2026 * 65536 + 3 = 132775939.
int krpreqCode(int ier) {
    return (2026 << 16) | ier;
}

// One call of the warning callback, stored with its arguments so that tests can check the level
// and the end flag as well as the wording.
struct Warning {
    int level;
    bool end;
    std::string text;
};

// Output captured since the last clear. SetUp empties both vectors, but a second run within one
// test appends to them, so loops clear them again wherever stale lines could satisfy a check.
std::vector<std::string> gLines;
std::vector<Warning> gWarnings;

int putLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}
int putWarn(int level, bool end, const std::string& s) {
    gWarnings.push_back({level, end, s});
    return 0;
}
// This output channel is discarded: no test looks at it, and returning 0 matches the other two
// callbacks.
int putStr(const std::string&) {
    return 0;
}

// Compares whole lines, so a line with additional text does not count; lineStarting is for lines
// that end in a path or a number.
bool hasLine(const std::string& l) {
    return std::find(gLines.begin(), gLines.end(), l) != gLines.end();
}
// The listed line that starts with the prefix, or "" when there is none.
std::string lineStarting(const std::string& prefix) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // The earliest match wins, so lines left from a previous run would hide the current one.
    for (const std::string& l : gLines)
        if (l.rfind(prefix, 0) == 0) return l;
    return "";
}
std::vector<std::string> warningTexts() {
    std::vector<std::string> out;
    for (const Warning& w : gWarnings) out.push_back(w.text);
    return out;
}

// Corrected positions relative to the unwarped beam centre; (0, 0) at the centre.
void expectBeamCentre(float x, float y) {
    const CoordXYGeo g(CoordXYCor(x, y));
    EXPECT_NEAR(g.m_x, 0.0f, 1e-3f) << x;
    EXPECT_NEAR(g.m_y, 0.0f, 1e-3f) << y;
}

// The process-wide tables as they map raw (x, y), through the coordinate module.
CoordXYCor corrected(float x, float y) {
    return CoordXYCor(CoordXYRaw(x, y));
}

// Spatial tables for the layout spaTablesInit gives: every corrected position is the raw
// one shifted by (1 + t, -2 - t), t the tile's number.
void putShiftTables(KRP* k, float version, int rows, int cols, int ytiles, int xtiles, float dist) {
    // Initialises the process-wide tables just to learn their grid for this layout. The shifted
    // values go only into k, so they take effect once k has been written and krpreq has read it
    // back.
    spaTablesInit(rows, cols, ytiles, xtiles);
    const SpaTables& t = *spaTables();
    const bool mosaic = xtiles > 1 || ytiles > 1;
    const int nx = t.frRaw(0).nTableX(), ny = t.frRaw(0).nTableY();
    const int NX = mosaic ? xtiles : 1, NY = mosaic ? ytiles : 1;
    const int n = NX * nx * NY * ny;
    // Four tables of n values lie one after another: x to raw, y to raw, x from raw, y from raw.
    // The order of the blocks must match the offsets used in the loop below.
    std::vector<float> v(4 * static_cast<size_t>(n));
    for (int iy = 0; iy < NY; ++iy)
        for (int ix = 0; ix < NX; ++ix) {
            // Tiles are numbered along x first. In a 2 x 2 layout ix = 1, iy = 0 is tile 1, whose
            // shift is (2, -3); ix = 0, iy = 1 is tile 2 with (3, -4). Different shifts per tile
            // let a test tell which tile was used.
            const int tile = ix + NX * iy;
            const SpaLookup& L = t.frRaw(tile);
            const float dx = 1.0f + tile, dy = -2.0f - tile;
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i) {
                    // The nodes of the tiles are interleaved into one large grid with rows of NX *
                    // nx values, not stored tile after tile. With NX = 2 and 56 x 56 nodes per
                    // tile, node i = 0, j = 1 of tile 1 is at 56 + 1 * 112 = 168.
                    const size_t at = static_cast<size_t>((ix * nx + i) + (iy * ny + j) * NX * nx);
                    const float x = static_cast<float>(L.tStartX() + i * L.tIncX());
                    const float y = static_cast<float>(L.tStartY() + j * L.tIncY());
                    // The two directions have to be inverses: a raw x of 10 in tile 0 corrects to
                    // 11, and a corrected 11 leads back to 10.
                    v[at] = x - dx;                               // x to raw
                    v[n + at] = y - dy;                           // y to raw
                    v[2 * static_cast<size_t>(n) + at] = x + dx;  // x from raw
                    v[3 * static_cast<size_t>(n) + at] = y + dy;  // y from raw
                }
        }
    k->newSpatial("calib", "flood", version, 256, 256, dist, n, rows, cols, NY, NX, ny, nx);
    // A failing ASSERT returns from this helper only; the calling test carries on with a table
    // that is cut short.
    for (float f : v) ASSERT_EQ(k->appendSpatialValue(f), 0);
}

// A shift-only fiducial grid of 63 x 63 spots 16 pixels apart on 1024 x 1024 frames: raw
// positions lie 1.5 pixels right of the ideal ones.
std::string shiftGridFile() {
    std::string s =
        "!INDEX shift grid\n!VERSION 9\n!FRAMESIZE= 1024 1024 1 1 56 56 63 63\n"
        "!DISTANCE(cm)=5.0\n!FLOOD=flood01\n";
    char buf[160];
    // Rows and columns run from -31 to 31, which puts ideal positions at 16 to 1008 in a
    // 1024-pixel frame, while the indices written are 1 to 63. For col = -31 the ideal x is 16,
    // the x written is 17.5 and the index is 1.
    for (int row = -31; row <= 31; ++row)
        for (int col = -31; col <= 31; ++col) {
            const double x = 512 + 16 * col, y = 512 + 16 * row;
            // the file's y runs up from the bottom row
            std::snprintf(buf, sizeof buf, "%.6f %.6f 1.0 %d %d\n", x + 1.5, 1023 - y, col + 32,
                          row + 32);
            s += buf;
        }
    return s + "!@!P\n";
}

// Fixture that owns the temporary directory and the common starting state. The directory is
// created once for the suite, and the tests overwrite the same run.krp in it, so each test writes
// its own file before it calls run.
class Krpreq : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/krpreq_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        symmInit();
        // 80 pixels per cm of a 512-pixel frame, 0.5 cm to the grid; 512-pixel frames
        xrayc::frmSetPixelsPerCm(80.0f, 0.5f);
        xrayc::frmSetFrameSize(512, 512);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    void SetUp() override {
        gLines.clear();
        gWarnings.clear();
        // Puts back the detector type and characteristics, which some tests change. The spatial
        // tables and the coordinate setup are not explicitly reset here, so a test that depends on
        // a loaded correction has to install it itself.
        xrayc::frmSetEsdParams(xrayc::FRM_TRELMCCD, 1, 1, 1, 0, 65535);
        PhysChar* D = physCurrentDetector();
        D->init(xrayc::FRM_TRELMCCD);
    }

    static std::string path(const std::string& name) { return dir_ + "/" + name; }
    // The default name is the one that run passes to krpreq without its extension.
    static void writeKrp(const KRP& k, const std::string& name = "run") {
        k.write(path(name + ".krp"), "", false);
    }

    // A 512 x 512 parameter file of one component at 5 cm, beam (200.5, 300.25).
    static KRP image(int ncomp = 1) {
        KRP k;
        k.m_nComponents = ncomp;
        k.m_fXCen = 200.5f;
        k.m_fYCen = 300.25f;
        k.m_fDist = 5.0f;
        for (int c = 0; c < ncomp; ++c) {
            k.m_faOrt[c][0] = 0.1f + 0.01f * c;
            k.m_faOrt[c][4] = 0.05f;
            k.m_faOrt[c][8] = 0.04f;
            // The first, third and sixth values grow linearly with the component number and the
            // others stay constant, so averages are easy to predict. Components 0 and 1 have 0.5
            // and 1.5 as first value, which averages to 1.0.
            const float det[6] = {0.5f + c, -1.0f, 0.125f * (c + 1), 0.1f, 0.2f, 0.3f * (c + 1)};
            k.setDetPar(det, c);
        }
        return k;
    }

    static void buildMap(SampCompound* s, const std::vector<int>& map) {
        // Entry i of the map is the sample number of component i: {1, 1, 2, 2} describes two
        // samples of two components each. The fixed arrays have eight entries, more than the four
        // components of the longest map used here.
        const int latt[8] = {}, pg[8] = {1, 1, 1, 1, 1, 1, 1, 1}, crysys[8] = {}, mask[8] = {};
        s->initSampleMap(static_cast<int>(map.size()), map.data(), latt, pg, crysys, mask, nullptr,
                         nullptr);
    }

    // krpreq on "run" of the suite's directory.
    static int run(const std::string& spaname, SampCompound* s, int rows = 512, int cols = 512,
                   int nx = 1, int ny = 1, double* framedist = nullptr) {
        double timeout = 0.0;
        // Stands for frames without a distance, which makes krpreq take the one in the parameter
        // file. A caller that passes framedist can also read back the value krpreq stored there.
        // Note that nx comes before ny here, while putShiftTables takes the y tiles first.
        double absent = -9000.0;
        return krpreq("run", spaname, dir_ + "/", "frame_01.0001", rows, cols, nx, ny, timeout,
                      framedist != nullptr ? framedist : &absent, s, putStr, putLine, putWarn);
    }

    static std::string dir_;
};

std::string Krpreq::dir_;

TEST_F(Krpreq, NullMeansNoCorrectionInAnyCaseAndWithMoreCharacters) {
    // tables loaded first, so that only the linear switch keeps positions as they are
    KRP k = image();
    putShiftTables(&k, 6.0f, 512, 512, 1, 1, 5.0f);
    writeKrp(k);
    for (const char* name : {"$NULL", "$null", "$Null.ix", "$NULLIFY"}) {
        SampCompound s;
        buildMap(&s, {1});
        // Loads the shift again for each name. The previous name switched the correction off, so
        // without this step the later names would pass even if they had no effect.
        ASSERT_EQ(run("$KRP", &s), 0);
        ASSERT_NEAR(corrected(10, 10).m_x, 11.0f, 1e-4f);
        gLines.clear();
        gWarnings.clear();
        EXPECT_EQ(run(name, &s), 0) << name;
        ASSERT_EQ(gWarnings.size(), 1u) << name;
        EXPECT_EQ(gWarnings[0].level, 3);
        EXPECT_TRUE(gWarnings[0].end);
        EXPECT_EQ(gWarnings[0].text, "INFO:  No spatial correction will be used");
        EXPECT_EQ(corrected(10, 10).m_x, 10.0f) << name;
        EXPECT_EQ(corrected(10, 10).m_y, 10.0f) << name;
        EXPECT_TRUE(spaTables()->isEnabled());  // the tables are left as they were
        expectBeamCentre(200.5f, 300.25f);
        EXPECT_EQ(coordGetFrameRows(), 512);
        EXPECT_EQ(s.sc_ori(0, 0).m_beam_u(0), 200.5);
        EXPECT_FALSE(hasLine("Single-detector spatial correction will be used"));
    }
}

// The special name needs all five characters "$NULL". "$NUL" falls through to the index file
// branch, which appends "._ix" and lists the path before the failure to read it is thrown, so the
// line can still be checked after the exception.
TEST_F(Krpreq, AShorterNullIsAnIndexFileName) {
    writeKrp(image());
    SampCompound s;
    buildMap(&s, {1});
    EXPECT_THROW(run("$NUL", &s), xrayc::XCErr);  // there is no such file
    const std::string l = lineStarting("Reading fiducial spots from ");
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.substr(l.size() - 8), "$NUL._ix");
    EXPECT_TRUE(gWarnings.empty());
}

TEST_F(Krpreq, TheParameterFileTableIsInstalled) {
    KRP k = image();
    // A distance of 5.25 is exact in binary floating point, so it can be compared for equality
    // below. It differs from the 5 cm of the data, yet gives no warning with the CCD type chosen
    // in SetUp.
    putShiftTables(&k, 6.0f, 512, 512, 1, 1, 5.25f);
    writeKrp(k);
    SampCompound s;
    buildMap(&s, {1});
    EXPECT_EQ(run("$krp", &s), 0);  // any case
    EXPECT_TRUE(hasLine(""));
    const std::string from = lineStarting("Reading spatial correction from ");
    EXPECT_EQ(from.substr(from.size() - 7), "run.krp");
    EXPECT_TRUE(hasLine("Single-detector spatial correction will be used"));
    EXPECT_TRUE(gWarnings.empty());
    const SpaTables& t = *spaTables();
    EXPECT_TRUE(t.isEnabled());
    EXPECT_EQ(t.distance(), 5.25);
    // shifted by (1, -2), also the beam centre of every component
    EXPECT_NEAR(corrected(10, 10).m_x, 11.0f, 1e-4f);
    EXPECT_NEAR(corrected(10, 10).m_y, 8.0f, 1e-4f);
    expectBeamCentre(201.5f, 298.25f);
    EXPECT_NEAR(s.sc_ori(0, 0).m_beam_u(0), 201.5, 1e-4);
    EXPECT_NEAR(s.sc_ori(0, 0).m_beam_u(1), 298.25, 1e-4);
    EXPECT_EQ(coordGetFrameRows(), 512);

    // a table header without frame columns is square
    k.m_iSpaFrameCols = KRP_NOTGIVEN;
    k.m_nSpaSubRows = KRP_NOTGIVEN;  // and without sub-table counts nothing is counted
    writeKrp(k);
    EXPECT_EQ(run("$KRP", &s), 0);
    EXPECT_TRUE(spaTables()->isEnabled());
}

// Rewrites the version field of the DATA SPATIAL card, which the writer always gives as 6.0.
void setTableVersion(const std::string& file, const char* version) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // The search for the version starts at the card, so an equal number earlier in the file is not
    // touched. The replacements passed in are four characters long like the text they replace,
    // which keeps the later fields of the card in their columns.
    const size_t card = text.find("DATA  SPATIAL");
    ASSERT_NE(card, std::string::npos);
    const size_t v = text.find(" 6.0", card);
    ASSERT_NE(v, std::string::npos);
    text.replace(v, 4, version);
    std::ofstream(file, std::ios::binary) << text;
}

// The file always carries tables laid out 2 x 2; the cases vary the version, the tile counts in
// the header and the detector. A mismatch only warns: the run still returns 0 and the mosaic
// correction is installed.
TEST_F(Krpreq, MosaicTablesPickTheBeamTileAndWarnAboutTheDetector) {
    struct Case {
        const char* version;
        int headerTiles;  // row and column tiles of the card; 0: as laid out
        int nx, ny;       // the detector's tiles
        std::vector<std::string> warnings;
    };
    const Case kCases[] = {
        // a version-5 table is 2 x 2 whatever the detector says
        {" 5.0", 0, 1, 1, {"WARNING: Using mosaic spatial correction with non-mosaic detector???"}},
        {" 5.0", 0, 4, 1, {"WARNING: Using wrong-sized mosaic spatial correction"}},
        {" 6.0", 0, 2, 2, {}},
        {" 6.0", 1, 2, 2, {"WARNING: Spatial correction is for wrong mosaic configuration!"}},
    };
    for (const Case& c : kCases) {
        KRP k = image();
        k.m_fYCen = 100.25f;
        k.m_fXCen = 300.5f;
        putShiftTables(&k, 6.0f, 512, 512, 2, 2, 5.0f);
        if (c.headerTiles > 0) {
            k.m_nSpaRowTiles = k.m_nSpaColTiles = c.headerTiles;
            // With the header's tile count changed to 1 x 1, the product of tiles and sub-tables
            // would no longer equal the number of values. Leaving the sub-rows out skips that
            // count check, so the run gets as far as the warning instead of failing.
            k.m_nSpaSubRows = KRP_NOTGIVEN;
        }
        writeKrp(k);
        setTableVersion(path("run.krp"), c.version);
        gLines.clear();
        gWarnings.clear();
        SampCompound s;
        buildMap(&s, {1});
        EXPECT_EQ(run("$KRP", &s, 512, 512, c.nx, c.ny), 0) << c.version << c.nx;
        EXPECT_EQ(warningTexts(), c.warnings) << c.version << c.nx;
        for (const Warning& w : gWarnings) {
            EXPECT_EQ(w.level, 2);
            // Only the warning about the wrong configuration arrives with the end flag set; the
            // two for version 5 leave it false.
            EXPECT_EQ(w.end, c.headerTiles > 0) << w.text;
        }
        EXPECT_TRUE(hasLine("Mosaic spatial correction will be used"));
        EXPECT_EQ(spaTables()->m_phys.m_nXMosaic, 2);
        // (300.5, 100.25) lies in tile 1, top right: shift (2, -3)
        expectBeamCentre(302.5f, 97.25f);
    }
}

// The sign of the difference does not matter, and the limit for the multiwire and MIRAL types lies
// above 0.05 cm and no higher than about 0.1 cm. The two CCD types stay silent, even when the
// distances are 2 cm apart.
TEST_F(Krpreq, CalibrationDistanceWarnsOnlyCountersWellOff) {
    struct Case {
        xrayc::FrmDetType type;
        float off;
        bool warns;
    };
    const Case kCases[] = {
        {xrayc::FRM_MULTIWIRE, 0.05f, false}, {xrayc::FRM_MULTIWIRE, 0.1f, true},
        {xrayc::FRM_MIRAL, -0.1f, true},      {xrayc::FRM_MIRAL, 0.5f, true},
        {xrayc::FRM_TRELMCCD, 0.1f, false},   {xrayc::FRM_LYNECCD, 2.0f, false},
    };
    for (const Case& c : kCases) {
        // The detector type decides whether the distance is checked at all, so it is set for each
        // case before the run; SetUp restores it for the next test.
        xrayc::frmSetEsdParams(c.type, 1, 1, 1, 0, 65535);
        KRP k = image();
        putShiftTables(&k, 6.0f, 512, 512, 1, 1, 5.0f + c.off);
        writeKrp(k);
        gWarnings.clear();
        SampCompound s;
        buildMap(&s, {1});
        EXPECT_EQ(run("$KRP", &s), 0);
        if (c.warns) {
            ASSERT_EQ(gWarnings.size(), 2u) << c.type << ' ' << c.off;
            EXPECT_EQ(gWarnings[0].text,
                      "WARNING: Spatial calibration distance is different from the data "
                      "collection distance");
            EXPECT_FALSE(gWarnings[0].end);
            EXPECT_EQ(gWarnings[1].text,
                      "   For best results with a multiwire or MIRAL detector, they should match");
            EXPECT_TRUE(gWarnings[1].end);
        } else {
            EXPECT_TRUE(gWarnings.empty()) << c.type << ' ' << c.off;
        }
    }
}

TEST_F(Krpreq, IndexFileBuildsTheTables) {
    PhysChar* D = physCurrentDetector();
    D->setUpMosaic(1, 1, 1024, 1024, nullptr, nullptr);
    // fiducials 16 pixels apart: 8 pixels per cm (512-pixel frame) * 1 cm * 1024 / 512
    D->m_fPixPerCm = 8.0f;
    D->m_fBrassSpacing = 1.0f;
    D->m_fCmToGrid = 0.0f;
    std::ofstream(path("cal._ix"), std::ios::binary) << shiftGridFile();
    KRP k = image();
    k.m_iFrameRows = k.m_iFrameCols = 1024;
    k.m_fXCen = 500.5f;
    k.m_fYCen = 520.25f;
    writeKrp(k);
    SampCompound s;
    buildMap(&s, {1});
    EXPECT_EQ(run("cal", &s, 1024, 1024), 0);
    const std::string from = lineStarting("Reading fiducial spots from ");
    EXPECT_EQ(from.substr(from.size() - 7), "cal._ix");
    EXPECT_TRUE(hasLine("Building interpolation tables..."));
    EXPECT_TRUE(hasLine("Single-detector spatial correction will be used"));
    EXPECT_TRUE(spaTables()->isEnabled());
    // without debugging no table or plot files are written
    EXPECT_FALSE(std::filesystem::exists(path("cal._if")));
    EXPECT_FALSE(std::filesystem::exists(path("cal._it")));
    // corrected x = raw x - 1.5; the unwarped beam centre is the raw beam corrected
    EXPECT_NEAR(corrected(400, 600).m_x, 398.5f, 0.02f);
    // The tables are interpolated, so the corrected beam is only close to 499. Taking the value
    // the tables really give allows the much tighter tolerance of expectBeamCentre.
    const CoordXYCor beam = corrected(500.5f, 520.25f);
    EXPECT_NEAR(beam.m_x, 499.0f, 0.02f);
    expectBeamCentre(beam.m_x, beam.m_y);

    // an index file for other frames
    writeKrp(image());
    // Called on the spot to turn the outcome into a number: the exception's code, or 0 when
    // nothing is thrown, which then fails the comparison. The index file is for 1024-pixel frames
    // while this run asks for 512.
    const auto code = [&] {
        try {
            run("cal", &s);
        } catch (const xrayc::XCErr& e) {
            const std::string w = e.what();
            EXPECT_EQ(w.substr(w.size() - 7), "cal._ix") << w;
            return e.get();
        }
        return 0;
    }();
    EXPECT_EQ(code, krpreqCode(3));
    D->init(xrayc::FRM_TRELMCCD);
}

// Each case starts from a valid one-component file and spoils one thing, so that the checks before
// the intended one pass. The message has to end with the parameter file's name, and the sample
// must be left without an orientation.
TEST_F(Krpreq, ErrorsNameTheFileConcerned) {
    struct Case {
        int code;
        const char* text;
        std::function<void(KRP*)> edit;
        std::vector<int> map;
        int rows;
    };
    const auto table = [](KRP* k) { putShiftTables(k, 6.0f, 512, 512, 1, 1, 5.0f); };
    const Case kCases[] = {
        {1, "There was no spatial correction in file ", [](KRP*) {}, {1}, 512},
        {2,
         "Wrong number of spatial table values in file ",
         [](KRP* k) {
             // The header is consistent in itself, 1 * 1 * 56 * 56 = 3136, so the mosaic count is
             // not what fails. Four tables of that size need 12544 values and only 100 follow.
             k->newSpatial("c", "f", 6.0f, 256, 256, 5.0f, 3136, 512, 512, 1, 1, 56, 56);
             for (int i = 0; i < 100; ++i) k->appendSpatialValue(1.0f);
         },
         {1},
         512},
        {3,
         "Spatial correction is for wrong-size frames in file ",
         [&](KRP* k) {
             table(k);
             // The run is also made with 1024 rows and columns, so it agrees with the parameter
             // file and only the 512-pixel table is out of step.
             k->m_iFrameRows = k->m_iFrameCols = 1024;
         },
         {1},
         1024},
        {3,
         "Spatial correction is for wrong-size frames in file ",
         [&](KRP* k) {
             table(k);
             k->m_iSpaFrameCols = 511;
         },
         {1},
         512},
        {4,
         "Number of spatial-correction values is inconsistent with the mosaic parameters in ",
         [&](KRP* k) {
             table(k);
             // Tiles times sub-rows times sub-columns no longer gives the stored number of values.
             k->m_nSpaSubRows = 50;
         },
         {1},
         512},
        {5,
         "Total components in sample map inconsistent with number of components in ",
         table,
         {1, 1},
         512},
        {6,
         "Frame size doesn't match that in ",
         [&](KRP* k) {
             table(k);
             // The reverse of the first wrong-size case: table and run agree on 512, and only the
             // frame size of the parameter file differs.
             k->m_iFrameRows = k->m_iFrameCols = 1024;
         },
         {1},
         512},
    };
    for (const Case& c : kCases) {
        KRP k = image();
        c.edit(&k);
        writeKrp(k);
        SampCompound s;
        buildMap(&s, c.map);
        std::string what;
        int code = 0;
        try {
            run("$KRP", &s, c.rows, c.rows);
        } catch (const xrayc::XCErr& e) {
            code = e.get();
            what = e.what();
            EXPECT_EQ(e.getFacility(), "KRPREQ");
        }
        EXPECT_EQ(code, krpreqCode(c.code)) << c.text << what;
        const size_t at = what.find(c.text);
        ASSERT_NE(at, std::string::npos) << what;
        EXPECT_EQ(what.substr(what.size() - 7), "run.krp") << what;
        EXPECT_FALSE(s.sc_bHasOrientation(0, 0)) << c.code;
    }
}

// Fixes the order of work inside krpreq: the coordinate module is set up before the frame size is
// compared with the parameter file. After error 6 the new frame size, the linear mapping and the
// new beam centre are therefore in force, although the run failed.
TEST_F(Krpreq, ALargerRunFailsWithTheCoordinatesAlreadySet) {
    KRP k = image();
    putShiftTables(&k, 6.0f, 512, 512, 1, 1, 5.0f);
    writeKrp(k);
    SampCompound s;
    buildMap(&s, {1});
    ASSERT_EQ(run("$KRP", &s), 0);
    ASSERT_TRUE(spaTables()->isEnabled());
    // This beam lies outside a 512-pixel frame, so finding it as the centre afterwards shows that
    // the setup came from the failed run and not from the first one.
    k.m_fXCen = 700.5f;
    k.m_fYCen = 600.25f;
    writeKrp(k);
    try {
        run("$NULL", &s, 1024, 1024);
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), krpreqCode(6));
        EXPECT_NE(std::string(e.what()).find("Frame size doesn't match that in "),
                  std::string::npos);
    }
    EXPECT_EQ(coordGetFrameRows(), 1024);
    EXPECT_EQ(coordGetFrameColumns(), 1024);
    EXPECT_EQ(corrected(10, 10).m_x, 10.0f);  // linear
    expectBeamCentre(700.5f, 600.25f);
}

// The limit is -9000 itself: that value and lower ones mean the frames carry no distance, while
// -8999 is still taken as given. In the first case dist keeps its value, in the second it receives
// the 5 cm of the file.
TEST_F(Krpreq, TheDistanceComesFromTheFramesUnlessTheyHaveNone) {
    struct Case {
        double framedist;
        double want;  // cm
        bool fromFrames;
    };
    const Case kCases[] = {
        {6.5, 6.5, true}, {-8999.0, -8999.0, true}, {-9000.0, 5.0, false}, {-12000.0, 5.0, false}};
    for (const Case& c : kCases) {
        writeKrp(image());
        gLines.clear();
        SampCompound s;
        buildMap(&s, {1});
        double dist = c.framedist;
        EXPECT_EQ(run("$NULL", &s, 512, 512, 1, 1, &dist), 0);
        EXPECT_EQ(dist, c.fromFrames ? c.framedist : 5.0);
        // 80 pixels per cm of a 512-pixel frame, 0.5 cm to the grid
        EXPECT_NEAR(s.sc_ori(0, 0).m_d_pix, 80.0 * (c.want + 0.5), 1e-3) << c.framedist;
        const std::string l = lineStarting("Detector distance of ");
        char want[64];
        std::snprintf(want, sizeof want, "Detector distance of %.3f cm was obtained from ", c.want);
        EXPECT_EQ(l.rfind(want, 0), 0u) << l;
        // The min keeps substr from throwing when the line is missing or shorter than expected;
        // the comparison below then fails with an ordinary message.
        const std::string source = l.substr(std::min(l.size(), std::strlen(want)));
        if (c.fromFrames) {
            EXPECT_EQ(source, "header of frame_01.0001");
        } else {
            EXPECT_EQ(source, path("run.krp"));
        }
    }
}

// A block of averaged corrections is listed for each sample with more than one component. {1, 1,
// 2, 2} gives two blocks, while {1, 2} gives none because each sample has a single component.
TEST_F(Krpreq, ListsOrientationsAndAveragedCorrectionsOfTwins) {
    struct Case {
        std::vector<int> map;
        const char* readFrom;
        int blocks;
    };
    const Case kCases[] = {
        {{1}, "Orientation for 1 component read from ", 0},
        {{1, 1}, "Orientation for 2 components read from ", 1},
        {{1, 1, 2, 2}, "Orientation for 4 components read from ", 2},
        {{1, 2}, "Orientation for 2 components read from ", 0},
    };
    for (const Case& c : kCases) {
        const int n = static_cast<int>(c.map.size());
        writeKrp(image(n));
        gLines.clear();
        SampCompound s;
        buildMap(&s, c.map);
        EXPECT_EQ(run("$NULL", &s), 0);
        EXPECT_EQ(lineStarting("Orientation for ").rfind(c.readFrom, 0), 0u);
        EXPECT_TRUE(hasLine("... This sample is a " + s.s_characteristicString(0)));
        int blocks = 0;
        for (size_t i = 0; i < gLines.size(); ++i) {
            if (gLines[i].rfind("Starting detector corrections for sample ", 0) != 0) continue;
            ++blocks;
            ASSERT_LT(i + 2, gLines.size());
            EXPECT_EQ(gLines[i - 1], "");
            EXPECT_EQ(gLines[i + 1],
                      "                           X-Cen   Y-Cen    Dist   Pitch    Roll     Yaw");
            // Components f and f + 1 of the file; x as stored (not reversed), the third in
            // cm: 0.125 (f + 1) and 0.125 (f + 2) cm averaged; yaw 0.3 (f + 1) and 0.3 (f + 2).
            const int f = blocks == 1 ? 0 : 2;
            const std::string want = "Starting detector corrections for sample " +
                                     std::to_string(blocks) + " (average over 2 components):";
            EXPECT_EQ(gLines[i], want);
            char values[96];
            // The empty string padded to 24 supplies the indent under the headings. For the second
            // block f = 2, so x is the mean of 2.5 and 3.5, or 3.0, the distance term is 0.125 *
            // 3.5 = 0.4375 and the yaw 0.3 * 3.5 = 1.05.
            std::snprintf(values, sizeof values, "%24s%8.3f%8.3f%8.3f%8.3f%8.3f%8.3f", "",
                          0.5 + f + 0.5, -1.0, 0.125 * (f + 1.5), 0.1, 0.2, 0.3 * (f + 1.5));
            EXPECT_EQ(gLines[i + 2], values);
        }
        EXPECT_EQ(blocks, c.blocks) << n;
        // every component of a sample of two holds the average
        if (c.blocks > 0) {
            // The file gives the two components different first values, 0.5 and 1.5, so equality
            // here shows that the average was stored back into both.
            EXPECT_EQ(s.sc_ori(0, 0).m_detpar(0), s.sc_ori(0, 1).m_detpar(0));
        }
    }
    // The buffer still holds the output of the last case, {1, 2}, because it is cleared only at
    // the start of an iteration. The banner is its second line.
    EXPECT_EQ(gLines[1].rfind("Reading orientation and spatial calibration ========== ", 0), 0u);
}

}  // namespace
