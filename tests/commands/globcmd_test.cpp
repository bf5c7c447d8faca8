/*
 * Runs the GLOBAL command end to end on generated crystal data and checks its error codes, menu,
 * listing and output parameter files. The suite set-up enters a temporary folder once, generates a
 * plain and a twinned plan, and writes from them the strong-spot stores and starting parameter
 * files that the tests name. Before a test, the pool goes back to its defaults and GLOBAL points
 * at demo._ma, start.krp and out.krp; the test changes a few values, sends a line through run() or
 * fails(), and reads the folder. Store, pool, listing and detector geometry are shared by the
 * whole process, so the writers close the store they open and several tests compare geometry
 * snapshots taken before and after a run.
 */
#include "commands/globcmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "console/list_lib.h"
#include "crystal/krp_lib.h"
#include "crystal/samp_lib.h"
#include "crystal/symm_lib.h"
#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "geometry/sang_lib.h"
#include "refine/glob_ls.h"
#include "refine/zentals.h"
#include "shell/cfgcmd.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/commands/cmd_test_util.h"
#include "tests/commands/gen_store.h"
#include "tests/shell/console_capture.h"
#include "tests/shell/temp_dir.h"
#include "tests/shell/text_file.h"
#include "tools/zenta_gen.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/frm_lib.h"

namespace fs = std::filesystem;

namespace {

// The family number sits above bit 16 and the error's own number below it, so glcmdCode(12) is
// 2042 * 65536 + 12 = 133824524. Shifting a code right by 16 gives the family back, which the
// checks test uses to recognise errors raised elsewhere.
int glcmdCode(int n) {
    return (2042 << 16) | n;
}

// The sample model of a parameter file: its own map, or imap when given.
SampCompound modelOf(const KRP& k, const int* imap = nullptr) {
    // Without imap, the array of ones serves as the map and puts every component in sample 1, and
    // the flag before the parameter file is true only in that case. A map passed in has eight
    // entries, as map2 in the suite set-up does.
    const int zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0}, ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    SampCompound s;
    s.fromKRP(imap ? imap : ones, zeros, ones, zeros, zeros, ones, ones, false, imap == nullptr,
              &k);
    return s;
}

// A strong-spot store of the plan's true spots of the wanted components (of the first
// maxSpots), every spot at its true position; the detector record (unless bNoDetpar) carries the
// map of samp. The generator's geometry must be in force.
void writeStore(const std::string& name, const GenPlan& plan, const SampCompound& samp,
                const std::vector<int>& comps, bool bNoDetpar = false, size_t maxSpots = 1u << 30) {
    // There is one store at a time: this opens it under the name, the spots below go into
    // whichever store is open, and globlsTerm ends it. Two stores can therefore not be written
    // side by side.
    globlsInit(name, "", 3.0);
    if (!bNoDetpar) globlsPutDetpar(81.92f, 0.0f, samp);
    size_t n = 0;
    for (const GenSpot& s : plan.spots) {
        // The count runs over the plan's spots before the component test, so maxSpots limits the
        // spots looked at, not those written. With 10, the loop stops on reaching the eleventh
        // spot and few._ma gets at most ten spot records.
        if (n++ == maxSpots) break;
        if (std::find(comps.begin(), comps.end(), s.comp) == comps.end()) continue;
        ASSERT_EQ(putGenSpotInStore(plan, s), 0);
    }
    // KEEP leaves the finished store on disk, where the tests open it by name.
    globlsTerm("KEEP");
}

// A strong-spot store of the plan's true spots, at most limit[c - 1] of component c.
void writeCountedStore(const std::string& name, const GenPlan& plan, const SampCompound& samp,
                       const std::vector<size_t>& limit) {
    globlsInit(name, "", 3.0);
    globlsPutDetpar(81.92f, 0.0f, samp);
    std::vector<size_t> n(limit.size(), 0);
    for (const GenSpot& s : plan.spots) {
        const size_t c = static_cast<size_t>(s.comp - 1);
        // The subtraction is converted to an unsigned type, so a component number of 0 would
        // become a huge index and be skipped here, like a component beyond the end of limit. The
        // counters advance only for spots that are written: limits of 15 and 10 give at most 25
        // spots.
        if (c >= limit.size() || n[c] == limit[c]) continue;
        ++n[c];
        ASSERT_EQ(putGenSpotInStore(plan, s), 0);
    }
    globlsTerm("KEEP");
}

// A strong-spot store of 200 records: the first `distinct` true spots of component 1 over and
// over, or (distinct 0) every true spot of l = 0, which leaves c* off their plane free.
void writeRepeatedStore(const std::string& name, const GenPlan& plan, const SampCompound& samp,
                        size_t distinct) {
    globlsInit(name, "", 3.0);
    globlsPutDetpar(81.92f, 0.0f, samp);
    std::vector<const GenSpot*> spots;
    for (const GenSpot& s : plan.spots)
        if (s.comp == 1 && (distinct > 0 || s.l == 0)) spots.push_back(&s);
    // The plan must hold at least this many spots of component 1. With fewer, resize would pad the
    // list with null pointers, which the loop below dereferences.
    if (distinct > 0) spots.resize(distinct);
    // The modulus walks round the short list: with five distinct spots, records 0, 5, 10 and so on
    // are the same spot, 40 copies of each. With distinct 0 each spot of the layer is written
    // once, so the number of records is then the size of the layer.
    for (size_t k = 0; k < (distinct > 0 ? 200 : spots.size()); ++k)
        ASSERT_EQ(putGenSpotInStore(plan, *spots[k % spots.size()]), 0);
    globlsTerm("KEEP");
}

// Every file of the folder but the listing, with its bytes.
std::map<std::string, std::string> folderFiles() {
    // The listing is left out because a refused refinement still writes one. Two of these maps are
    // equal only if no other file was added, removed or changed between them, which also catches
    // temporary files left behind.
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator("."))
        if (e.path().filename() != "glob._ls") m[e.path().filename().string()] = readFile(e.path());
    return m;
}

// The cell of file component f of a parameter file, from its orientation matrix.
std::vector<double> cellOf(const std::string& name, int f = 0) {
    KRP k;
    k.read(name, "", nullptr, 0.0);
    float cell[6];
    // The cell is worked out from the matrix and not read from the cell stored beside it, so a
    // comparison covers the orientation that the run wrote.
    geoGetCell(k.m_faOrt[f], cell);
    return std::vector<double>(cell, cell + 6);
}

// Everything GLOBAL sets for its refinement and must put back.
struct Geometry {
    xrayc::FrmScaleSettings frm;
    bool linear;
    int rows, cols;
    float xb, yb;
    double tau;
};

// The initialiser follows the member order of Geometry, so a new member needs its value at the
// same place in this list. The beam centre starts as 0, 0 because it is returned through pointers
// and can be filled in only once g exists.
Geometry geometryNow() {
    Geometry g{xrayc::frmGetScaleSettings(),
               coordGetLinear(),
               coordGetFrameRows(),
               coordGetFrameColumns(),
               0,
               0,
               sangGetTau()};
    coordGetUnwarpedBeamCenter(&g.xb, &g.yb);
    return g;
}

// The comparisons are exact, floating-point values included: a setting has to come back as the
// same value, and one recomputed with a rounding error would fail. The text in what tells which
// case left a setting changed.
void expectGeometry(const Geometry& g, const std::string& what) {
    const Geometry now = geometryNow();
    EXPECT_EQ(now.frm.pixPerCm, g.frm.pixPerCm) << what;
    EXPECT_EQ(now.frm.cmToGrid, g.frm.cmToGrid) << what;
    EXPECT_EQ(now.frm.invalid, g.frm.invalid) << what;
    EXPECT_EQ(now.frm.nrows, g.frm.nrows) << what;
    EXPECT_EQ(now.frm.ncols, g.frm.ncols) << what;
    EXPECT_EQ(now.linear, g.linear) << what;
    EXPECT_EQ(now.rows, g.rows) << what;
    EXPECT_EQ(now.cols, g.cols) << what;
    EXPECT_EQ(now.xb, g.xb) << what;
    EXPECT_EQ(now.yb, g.yb) << what;
    EXPECT_EQ(now.tau, g.tau) << what;
}

// A geometry unlike anything GLOBAL sets.
void setOddGeometry() {
    // These fractions are exact in binary, so storing them as float or double loses nothing and
    // the exact comparisons hold. Rows and columns differ, as do the two beam coordinates, so a
    // restore that swapped a pair would show.
    xrayc::frmSetPixelsPerCm(56.25f, 0.75f);
    xrayc::frmSetFrameSize(2048, 1024);
    coordSetLinear(false);
    coordSetFrameSize(2048, 1024);
    coordSetUnwarpedBeamCenter(300.5f, 400.25f);
    sangSetTau(0.125);
}

// The stores and parameter files are built once and shared by the tests, so a test may read them
// but must not change them. What a test does change, pool values and outputs, is reset by SetUp.
class Global : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The folder comes first because everything after it, here and in the tests, uses relative
        // file names.
        sDir = enterTempDir("globcmd_test", &sOld);
        symmInit();
        zentPoolInit();
        globlsSetConfigSource(cfgcmdGetAsReal);
        // Taken before any value is set, since SetUp writes this copy back to the pool before each
        // test.
        sDefaults = poolValues();
        listSetHidden(true);

        GenOptions opt;
        // The plan outlives the set-up because tests compare refined cells with its true cell;
        // TearDownTestSuite deletes it.
        sPlan = new GenPlan(genPlan(opt));
        // The side files include demo.krp, which is read next and gives the sample model that the
        // stores carry.
        genWriteSideFiles(*sPlan);
        KRP k;
        k.read("demo.krp", "", nullptr, 0.0);
        const SampCompound truth = modelOf(k);
        // Each of these stores leads to its own outcome: demo._ma refines, nodet._ma has no
        // detector record (error 11), few._ma has too few spots, and the three repeated stores
        // have enough records but too little information (all error 12).
        writeStore("demo._ma", *sPlan, truth, {1});
        writeStore("nodet._ma", *sPlan, truth, {1}, true);
        writeStore("few._ma", *sPlan, truth, {1}, false, 10);
        writeRepeatedStore("one200._ma", *sPlan, truth, 1);
        writeRepeatedStore("five40._ma", *sPlan, truth, 5);
        writeRepeatedStore("plane._ma", *sPlan, truth, 0);
        // the second spot's omega damaged beyond any angle
        fs::copy_file("demo._ma", "omega._ma");
        std::fstream damaged("omega._ma", std::ios::in | std::ios::out | std::ios::binary);
        const float omega = 1e21f;
        // Records are 88 bytes long, so this is byte 204, 28 bytes into the third record. The
        // detector record comes first, which makes record 3 the second spot, and that is the
        // number the reader's message is expected to give.
        damaged.seekp(2 * 88 + 28);
        damaged.write(reinterpret_cast<const char*>(&omega), sizeof omega);
        damaged.close();
        // the starting cell off by a few parts in a thousand: a, b, c longer or shorter
        const double scale[3] = {1.004, 0.997, 1.002};
        float ort[9];
        k.getOrt(ort, 0);
        // The matrix is stored by columns, one reciprocal axis in each, and a reciprocal length is
        // the inverse of the real one. Dividing the first column by 1.004 thus makes a 0.4 percent
        // longer, and dividing the second by 0.997 makes b 0.3 percent shorter.
        for (int col = 0; col < 3; ++col)
            for (int r = 0; r < 3; ++r) ort[r + 3 * col] /= static_cast<float>(scale[col]);
        k.setOrt(ort, 0);
        float cell[6];
        // The stored cell is derived again from the changed matrix, so that start.krp does not
        // hold a matrix and a cell that disagree.
        geoGetCell(ort, cell);
        k.setCell(cell, 0);
        k.write("start.krp", "", false);

        // a parameter file of two components, one each of two samples, with spots of both
        GenOptions twin = opt;
        twin.twin = true;
        twin.name = "twin";
        const GenPlan tp = genPlan(twin);
        genWriteSideFiles(tp);
        KRP kt;
        kt.read("twin.krp", "", nullptr, 0.0);
        // Component 1 goes to sample 1 and component 2 to sample 2. The model made further down
        // without a map puts both in sample 1.
        const int map2[8] = {1, 2, 0, 0, 0, 0, 0, 0};
        writeStore("twin1._ma", tp, modelOf(kt, map2), {1, 2});
        // one sample of both: the first component's cell off by a few parts in a thousand, the
        // second's deviations those of an earlier refinement
        const SampCompound twinModel = modelOf(kt);
        const size_t all = tp.spots.size();
        // The first two stores keep every spot of component 1 but at most five or eight of
        // component 2, so that only the second component is short. both._ma cuts the two to 15 and
        // 10, which is too few for either.
        writeCountedStore("minor5._ma", tp, twinModel, {all, 5});
        writeCountedStore("minor8._ma", tp, twinModel, {all, 8});
        writeCountedStore("both._ma", tp, twinModel, {15, 10});
        kt.getOrt(ort, 0);
        for (int col = 0; col < 3; ++col)
            for (int r = 0; r < 3; ++r) ort[r + 3 * col] /= static_cast<float>(scale[col]);
        kt.setOrt(ort, 0);
        geoGetCell(ort, cell);
        kt.setCell(cell, 0);
        // Six different values that are easy to recognise. They go to index 1, the second
        // component, and must reach the output unchanged when that component is held.
        const float esd[6] = {0.0123f, 0.0234f, 0.0345f, 0.0456f, 0.0567f, 0.0678f};
        kt.setCellSD(esd, 1);
        kt.setVolSD(1.25f, 1);
        kt.write("twinstart.krp", "", false);
        // its detector record calls it single-sample while its map names two samples
        std::fstream f("twin1._ma", std::ios::in | std::ios::out | std::ios::binary);
        const char zero[4] = {0, 0, 0, 0};
        // Byte 64 lies within the first 88-byte record, the detector record, so the spots behind
        // it are untouched. The stream closes when the set-up returns, before a test opens the
        // store.
        f.seekp(64);
        f.write(zero, 4);
        listSetHidden(false);
    }
    static void TearDownTestSuite() {
        // The store and the listing are closed while their folder is still the current one;
        // leaving the folder has to come last.
        globlsTerm("KEEP");
        listClose();
        delete sPlan;
        sPlan = nullptr;
        std::freopen("/dev/null", "r", stdin);
        leaveTempDir(sOld, sDir);
    }
    // Tests that loop over a table also call this directly, so that each case starts from the same
    // pool values and without earlier outputs. It must therefore stay harmless when repeated
    // within one test.
    void SetUp() override {
        for (const auto& [key, val] : sDefaults) {
            // A key holds the command and the argument with a blank between them: "GLOBAL /K2" is
            // split into GLOBAL and /K2.
            const size_t blank = key.find(' ');
            setValue(key.substr(0, blank), key.substr(blank + 1), val);
        }
        // These values follow the loop because it would otherwise put the defaults back over them.
        setValue("CONFIGURE", "$1", "saved.ini");
        setValue("GLOBAL", "$1", "demo._ma");
        setValue("GLOBAL", "$2", "start.krp");
        setValue("GLOBAL", "$3", "out.krp");
        setValue("GLOBAL", "/LISTFILE", "glob._ls");
        setValue("GLOBAL", "/NSIM", "0");
        setValue("GLOBAL", "/WIDTH", "0.5");
        listSetPlain(true);
        listSetNoPrompt(false);
        trovResetInternal();
        trovResetCmdStack();
        // Only outputs are removed, never the inputs made by the suite set-up. Files with other
        // names, such as again.krp or run1._ls, are removed by the tests that write them.
        for (const char* f : {"saved.ini", "out.krp", "out_a.krp", "glob._ls"}) fs::remove(f);
    }
    void TearDown() override { listClose(); }

    // One command line through the reader and the handler, as the command step runs it.
    int run(const std::string& line, bool bScript) {
        const int rc = runCommandLine(line, bScript, "GLOBAL", globCmd, &mTyped);
        // Closing the listing lets the test read it complete. When the handler throws, this line
        // is not reached, and fails() closes the listing instead.
        listClose();
        return rc;
    }

    // The error a script line raises, or "<none>".
    std::string fails(const std::string& line, int* code) {
        return errorOf(
            [&] {
                try {
                    // The error is caught only to close the listing and is then passed on, so that
                    // errorOf still gets its text and code.
                    run(line, true);
                } catch (const xrayc::XCErr&) {
                    listClose();
                    throw;
                }
            },
            code);
    }

    static fs::path sOld, sDir;
    static std::map<std::string, std::string> sDefaults;
    static GenPlan* sPlan;
    CmdCommand mTyped;
};

fs::path Global::sOld, Global::sDir;
std::map<std::string, std::string> Global::sDefaults;
GenPlan* Global::sPlan = nullptr;

// ---- The last run's geometry ----------------------------------------------------------------

TEST_F(Global, TheLastRunsWidthAndFrameSizeReachTheEntry) {
    globCmdSetParameters(0.3, 1024, 1024);
    EXPECT_DOUBLE_EQ(zentPoolFindCmd("GLOBAL")->getArgAsReal("/WIDTH", false), 0.3);
    EXPECT_EQ(value("GLOBAL", "/FRAMEROWS"), "1024");
    EXPECT_EQ(value("GLOBAL", "/FRAMECOLS"), "1024");
    // Unequal numbers show that rows and columns are not swapped, which the square frame above
    // cannot.
    globCmdSetParameters(2.0, 2048, 512);
    EXPECT_EQ(value("GLOBAL", "/FRAMEROWS"), "2048");
    EXPECT_EQ(value("GLOBAL", "/FRAMECOLS"), "512");

    // values outside the arguments' ranges are the pool's to refuse
    for (int rows : {511, 8193}) {
        bool threw = false;
        try {
            globCmdSetParameters(0.3, rows, 1024);
        } catch (const xrayc::XCErr&) {
            threw = true;
        }
        EXPECT_TRUE(threw) << rows;
    }

    CmdCommand* glob = zentPoolFindCmd("GLOBAL");
    const std::string keep = glob->m_name;
    // Renaming the entry makes the lookup by name fail. The pool is shared, so the name is put
    // back after the try block and before the expectations; this goes through the pointer, since
    // the entry could not be found by its name meanwhile.
    glob->m_name = "XGLOBAL";
    int code = 0;
    std::string what;
    try {
        globCmdSetParameters(0.3, 1024, 1024);
    } catch (const xrayc::XCErr& e) {
        code = e.get();
        what = e.what();
    }
    glob->m_name = keep;
    EXPECT_EQ(code, glcmdCode(4));
    EXPECT_TRUE(contains(what, "Can't access pool data for command: GLOBAL")) << what;
}

// ---- The checks -------------------------------------------------------------------------------

TEST_F(Global, ChecksRefuseBadConstraintsStoresAndMapsBeforeAnythingIsWritten) {
    // This name has 53 characters, so the error shows it trimmed. The expected text uses the same
    // trimming, and a check after the loop makes sure that the result is 40 characters long.
    const std::string longName = "a_store_name_well_beyond_forty_characters_missing._ma";
    struct Case {
        const char* arg;
        std::string val;
        int code;  // GLCMD number, or -1 for another family's error
        std::string text;
    };
    // Nine values fail on their number alone, whatever they are. Two values get past that check
    // but outnumber the one sample of demo._ma, and the resulting error comes from another family.
    const Case kCases[] = {
        {"/K2", "1,1,1,1,1,1,1,1,1", 7, "Too many crystal-system constraints: 1,1,1,1,1,1,1,1,1"},
        {"/L2", "0,0,0,0,0,0,0,0,0", 9, "Too many LS constraint masks: 0,0,0,0,0,0,0,0,0"},
        {"/K2", "", 6, "Unrecognized crystal-system constraint: "},
        // more constraints than the store's samples: the sample-map error
        {"/K2", "5,5", -1, ""},
        {"/L2", "0,0", -1, ""},
        {"$1", "nodet._ma", 11,
         "Pixels/cm or cm-to-imaging plane set to -9999, but not found in nodet._ma"},
        {"$1", longName, 10, "Can't read ._ma file: " + xrayc::fnmTrim(longName, 40)},
        {"$2", "missing.krp", -1, ""},
    };
    for (const Case& c : kCases) {
        // Starting afresh means that each case differs from a working set-up in one argument, so
        // the error can only come from that one.
        SetUp();
        setValue("GLOBAL", c.arg, c.val);
        int code = 0;
        const std::string what = fails("GLOBAL", &code);
        if (c.code > 0) {
            EXPECT_EQ(code, glcmdCode(c.code)) << c.arg << " " << c.val << ": " << what;
            EXPECT_TRUE(contains(what, c.text)) << what;
        } else {
            EXPECT_NE(code, 0) << c.arg << " " << c.val;
            EXPECT_NE(code >> 16, 2042) << c.arg << " " << c.val << ": " << what;
        }
        // The listing counts too: a refused command must not even have opened it.
        for (const char* f : {"glob._ls", "saved.ini", "out.krp"})
            EXPECT_FALSE(fs::exists(f)) << c.arg << " " << c.val << ": " << f;
    }
    EXPECT_EQ(xrayc::fnmTrim(longName, 40).size(), 40u);

    // a typed command the entry cannot take, in a script: arguments typed without the
    // required listing
    SetUp();
    int code = 0;
    const std::string what = fails("GLOBAL demo._ma", &code);
    EXPECT_EQ(code, glcmdCode(13));
    EXPECT_TRUE(contains(what, "Can't interpret GLOBAL command: ")) << what;
}

TEST_F(Global, TheMenuShowsCheckErrorsAndQuitLeavesNoTrace) {
    setValue("GLOBAL", "/K2", "1,1,1,1,1,1,1,1,1");
    int result = 0;
    std::string out;
    {
        // go, see the error, ENTER, quit
        ConsoleCapture console("!\n\nq\n");
        result = run("GLOBAL", false);
        out = console.finish();
    }
    // Leaving the menu returns -7777 in both sessions here. The error shown before did not end the
    // command, and the refused /K2 value is still in the entry afterwards for the user to correct.
    EXPECT_EQ(result, -7777);
    EXPECT_TRUE(contains(out, "\nGLCMD")) << out;
    EXPECT_TRUE(contains(out, "Too many crystal-system constraints: 1,1,1,1,1,1,1,1,1")) << out;
    EXPECT_TRUE(contains(out, "Press ENTER to continue...")) << out;
    EXPECT_EQ(value("GLOBAL", "/K2"), "1,1,1,1,1,1,1,1,1");
    for (const char* f : {"glob._ls", "saved.ini", "out.krp"}) EXPECT_FALSE(fs::exists(f)) << f;

    // the menu as drawn with the values of the entry
    SetUp();
    {
        ConsoleCapture console("Q\n");
        result = run("GLOBAL", false);
        out = console.finish();
    }
    EXPECT_EQ(result, -7777);
    // Matches the escape character, an opening bracket, digits and semicolons, and one closing
    // letter. Removing these terminal sequences leaves plain text that can be compared line by
    // line.
    static const std::regex esc("\x1b\\[[0-9;]*[A-Za-z]");
    std::istringstream drawn(std::regex_replace(out, esc, ""));
    std::vector<std::string> lines;
    for (std::string l; std::getline(drawn, l);) lines.push_back(l);
    // left item from column 1, right item from column 45
    auto row = [](std::string left, const std::string& right = "") {
        // Filling the left item to 44 characters makes the right one start in column 45, and the
        // whole row is then filled to 79. The blanks matter, because the drawn lines are compared
        // in full.
        if (!right.empty()) {
            left.resize(44, ' ');
            left += right;
        }
        left.resize(79, ' ');
        return left;
    };
    const std::string rule(79, '_');
    const std::vector<std::string> want = {
        row("[T]Title: Global Cell Refinement"),
        rule,
        row("[I]Input reflection (._ma) file: demo._ma"),
        row("[P]Input parameter (.krp) file:  start.krp"),
        row("[O]Output parameter (.krp) file: out.krp"),
        row("[L]Listing file: glob._ls"),
        rule,
        row("[C]Crystal system constraint 0"),
        row("[M]Parameter constraint mask 0"),
        row("[#]Limit on number of reflections 0", "[S]Frame rows, cols  512   512"),
        row("[W]Nominal frame width (deg) 0.5000", "[E]Maximum RLV error 0.0250"),
        rule,
        row("[F]SVD filter threshold 1.000000e-06", "[X]Marquardt term 2.000000e-03"),
        row("[Y]Maximum number of LS cycles 25", "[N]Minimum elements to filter 0"),
        rule,
        row("[J]# of systematic-error simulations 0", "[D]Seeding method 0"),
        row("[Z]Max reflections/component 4096", "[V]Simulation verbosity 0"),
        row("[U]Positional error unaccounted for in model (microns) 20.000"),
        row("[R]Residual spatial distortion (microns) 20.000"),
        row("[>]Write unit-cell ESDs from simulations to output .krp files N"),
        rule,
        row("[!]Begin global refinement", "[Q]Quit -- return to previous menu"),
        rule,
    };
    // An assertion, since the loop below indexes lines up to the size of want. Lines drawn after
    // the last expected one are not looked at.
    ASSERT_GE(lines.size(), want.size()) << out;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << "line " << i + 1;
}

// ---- The refinement ---------------------------------------------------------------------------

TEST_F(Global, RefinesTheGeneratedRunsCellBackToTheTruthAndPutsTheGeometryBack) {
    // With settings this far from what a refinement uses, a run that forgot to put one back could
    // not pass by coincidence.
    setOddGeometry();
    const Geometry before = geometryNow();
    setValue("GLOBAL", "/K2", "5");
    EXPECT_EQ(run("GLOBAL", true), 0);
    expectGeometry(before, "after a refinement");

    const std::vector<double> cell = cellOf("out.krp");
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(cell[i], sPlan->cell[i], 0.0005 * sPlan->cell[i]) << i;
    for (int i = 3; i < 6; ++i) EXPECT_NEAR(cell[i], 90.0, 0.02) << i;
    // the start was off by more than the tolerance
    const std::vector<double> start = cellOf("start.krp");
    // Without this the test could pass on a run that merely copied its input: a starts 0.4 percent
    // too long, eight times the 0.05 percent allowed in the result.
    EXPECT_GT(std::fabs(start[0] - sPlan->cell[0]), 0.002 * sPlan->cell[0]);

    const std::string l = readFile("glob._ls");
    const std::vector<std::string> order = {
        "GLOBAL demo._ma start.krp out.krp",
        "\n\nOrientation read from start.krp\n",
        "\nReading spots from demo._ma",
        "\nGlobal unit cell least squares refinement ============ ",
        "Maximum allowed reflections =       8192",
        "New orientation is in out.krp",
        "End global unit cell least squares refinement ======== ",
    };
    // Each search begins at the previous hit, so the texts must stand in this order. A text that
    // is not found is reported and leaves the position alone, so those after it are still checked.
    size_t at = 0;
    for (const std::string& s : order) {
        const size_t p = l.find(s, at);
        EXPECT_NE(p, std::string::npos) << s << "\n" << l;
        if (p != std::string::npos) at = p;
    }
    EXPECT_FALSE(contains(l, "WARNING: Multiple")) << l;
    EXPECT_TRUE(fs::exists("saved.ini"));
    EXPECT_TRUE(fs::exists("demo._ma"));

    // the store was released: a second GLOBAL opens it again; an output without extension
    // gets ".krp"
    fs::remove("again.krp");
    // The arguments are typed on the line this time instead of set in the pool. The limit of
    // 100000 is lowered to 8192, as the listing shows.
    EXPECT_EQ(run("GLOBAL /K2=0 /L2=0 /REFLIMIT=100000 /LISTFILE=glob._ls demo._ma start.krp again",
                  true),
              0);
    EXPECT_TRUE(fs::exists("again.krp"));
    EXPECT_TRUE(contains(readFile("glob._ls"), "Maximum allowed reflections =       8192"));
}

// A result whose name is a link to a device is replaced by a regular file with the mode the
// umask gives, not the device's (world-writable) one.
TEST_F(Global, AnOutputLinkedToADeviceBecomesAFileOfTheUmasksMode) {
    // Writes to /dev/full fail with "no space left on device", so a run that wrote through the
    // link could not succeed. The result has to take the place of the link itself.
    fs::create_symlink("/dev/full", "out.krp");
    // A mask of 077 turns the usual 0666 of a new file into 0600, the owner's read and write bits
    // expected below. The mask belongs to the whole process, so it is restored straight after the
    // run, before any expectation.
    const mode_t old = ::umask(077);
    const int rc = run("GLOBAL", true);
    (void)::umask(old);
    EXPECT_EQ(rc, 0);
    // Both checks are needed, since is_regular_file follows links and would also accept a link to
    // a regular file.
    ASSERT_FALSE(fs::is_symlink("out.krp"));
    ASSERT_TRUE(fs::is_regular_file("out.krp"));
    EXPECT_EQ(fs::status("out.krp").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<double> cell = cellOf("out.krp");
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(cell[i], sPlan->cell[i], 0.0005 * sPlan->cell[i]) << i;
}

TEST_F(Global, ReflectionLimitAndWholeMicronsAsTheRefinementGetsThem) {
    struct Case {
        const char* reflimit;
        int limit;
        const char* mic;
        double micUsed;  // halves to the even neighbour
    };
    // Limits of 0 and 19 are replaced by 8192 and 100000 is cut to it, while 20 and 8191 pass
    // unchanged. The micron values are rounded to whole numbers: 20.5 goes down to 20 and 21.5 up
    // to 22, both to the even neighbour.
    const Case kCases[] = {
        {"0", 8192, "20.5", 20.0},    {"19", 8192, "21.5", 22.0},   {"20", 20, "0.4", 0.0},
        {"8191", 8191, "20.4", 20.0}, {"100000", 8192, "0.6", 1.0},
    };
    for (const Case& c : kCases) {
        SetUp();
        setValue("GLOBAL", "/REFLIMIT", c.reflimit);
        setValue("GLOBAL", "/MMIC", c.mic);
        setValue("GLOBAL", "/SMIC", c.mic);
        const int rc = run("GLOBAL", true);
        EXPECT_EQ(rc, 0) << c.reflimit;
        char line[64];
        // The listing prints the number right-aligned in ten places, so a limit of 20 has eight
        // more blanks in front of it. The text is built with the same width to match.
        std::snprintf(line, sizeof line, "Maximum allowed reflections = %10d", c.limit);
        const std::string l = readFile("glob._ls");
        EXPECT_TRUE(contains(l, line)) << c.reflimit << "\n" << l;
        // The run leaves its simulation parameters behind, so they can be read here as the
        // refinement received them, after rounding.
        EXPECT_EQ(zentalsMonteCarloPar().machine_mic(), c.micUsed) << c.mic;
        EXPECT_EQ(zentalsMonteCarloPar().spatial_mic(), c.micUsed) << c.mic;
    }
}

TEST_F(Global, FailuresReleaseTheStoreAndPutTheGeometryBack) {
    setOddGeometry();
    const Geometry before = geometryNow();
    struct Case {
        const char* store;
        int code;
        const char* text;
    };
    const Case kCases[] = {
        {"few._ma", glcmdCode(12),
         "Global refinement error: Too few reflections for final cell refinement"},
        {"nodet._ma", glcmdCode(11), "not found in nodet._ma"},
        // refused by the reader, whose words name the record
        {"omega._ma", glcmdCode(10), "omega._ma, record 3: omega = 1e+21"},
    };
    for (const Case& c : kCases) {
        SetUp();
        setValue("GLOBAL", "$1", c.store);
        int code = 0;
        const std::string what = fails("GLOBAL", &code);
        EXPECT_EQ(code, c.code) << what;
        EXPECT_TRUE(contains(what, c.text)) << what;
        // The odd geometry is set once, before the loop. From the second case on, this comparison
        // therefore also covers the successful run that ended the case before.
        expectGeometry(before, c.store);
        EXPECT_TRUE(fs::exists(c.store));
        EXPECT_FALSE(fs::exists("out.krp")) << c.store;
        // the store was released: the next GLOBAL opens one
        SetUp();
        // SetUp has pointed the command back at demo._ma, so this run can succeed only if the
        // failed one let go of its store.
        EXPECT_EQ(run("GLOBAL", true), 0) << c.store;
    }
}

TEST_F(Global, RepeatedSpotsOrAnUndeterminedCellFailAndLeaveEverythingAsItWas) {
    struct Case {
        const char* store;
        int code;
        std::string text;
    };
    // The first two stores have 200 records, so the plain number of reflections would be ample;
    // they are refused for the number of different spots, which the message gives next to the
    // total.
    const Case kCases[] = {
        {"one200._ma", glcmdCode(12),
         "Global refinement error: Too few reflections for final cell refinement: 1 distinct "
         "spot in 200 reflections"},
        {"five40._ma", glcmdCode(12),
         "Global refinement error: Too few reflections for final cell refinement: 5 distinct "
         "spots in 200 reflections"},
        // enough spots, but all in one plane of the reciprocal lattice
        {"plane._ma", glcmdCode(12),
         "Global refinement error: The data cannot determine the unit cell (the listing names its "
         "constants); no new orientation written"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.store);
        SetUp();
        // an earlier result of the name
        {
            std::ofstream earlier("out.krp");
            earlier << "an earlier parameter file\n";
        }
        setValue("GLOBAL", "$1", c.store);
        // Taken after the earlier out.krp is written, so that file is part of the comparison and
        // must survive the failed run byte for byte.
        const std::map<std::string, std::string> before = folderFiles();
        int code = 0;
        const std::string what = fails("GLOBAL", &code);
        EXPECT_EQ(code, c.code) << what;
        EXPECT_TRUE(contains(what, c.text)) << what;
        // no parameter file, no configuration, no temporary: the folder as it was
        EXPECT_TRUE(folderFiles() == before);
        EXPECT_EQ(readFile("out.krp"), "an earlier parameter file\n");
        EXPECT_FALSE(fs::exists("saved.ini"));
        // the listing says why
        const std::string l = readFile("glob._ls");
        EXPECT_FALSE(contains(l, "New orientation is in")) << l;
        // The part up to the first colon, "Global refinement error: ", is cut off, and the listing
        // is searched for the reason alone.
        EXPECT_TRUE(contains(l, c.text.substr(c.text.find(": ") + 2))) << l;
        // Comparing two truth values checks both directions: the text must be there for plane._ma
        // and must not be there for the other stores.
        EXPECT_EQ(contains(l, "The data cannot determine the unit cell constants "),
                  contains(c.store, "plane"))
            << l;
    }
    fs::remove("out.krp");
}

// Everything of file component f a refinement writes: orientation, cell, deviations, detector
// corrections, zeros, translations and the global refinement's records.
std::vector<float> componentOf(const std::string& name, int f) {
    KRP k;
    k.read(name, "", nullptr, 0.0);
    std::vector<float> v;
    // One buffer serves all the getters and has room for the largest block, the nine matrix
    // elements. Each getter needs its add() straight after it with the right length, or the next
    // call overwrites the values.
    float b[9];
    auto add = [&](int n) { v.insert(v.end(), b, b + n); };
    k.getOrt(b, f);
    add(9);
    k.getCell(b, f);
    add(6);
    k.getCellSD(b, f);
    add(6);
    k.getDetPar(b, f);
    add(6);
    k.getTrans(b, f);
    add(3);
    for (float x : {k.getVol(f), k.getVolSD(f), k.getTthZero(f), k.getOmgZero(f), k.getChiZero(f)})
        v.push_back(x);
    // The records of file component f are at index f + 9 of m_CIF. The two integer counts are
    // converted to float to fit into the same vector, which is exact up to 2^24.
    const KRP::KrpCIF& r = k.m_CIF[f + 9];
    for (float x : {static_cast<float>(r.m_iZentGlNRefl), r.m_fZentGlThMin, r.m_fZentGlThMax,
                    static_cast<float>(r.m_nZentMcSim)})
        v.push_back(x);
    return v;
}

TEST_F(Global, ATwinsShortComponentIsHeldAsItCameWhileTheOtherRefines) {
    setValue("GLOBAL", "$2", "twinstart.krp");
    // per store: the second component held in the refinement with separate cells (12 free
    // parameters) and in the one with a common cell (6)
    struct Case {
        const char* store;
        bool heldAlone, heldInCommon;
    };
    // Five spots are too few for component 2 in both refinements. Eight are too few with separate
    // cells, whose result is out.krp, but enough with the common cell, whose result is out_a.krp.
    const Case kCases[] = {{"minor5._ma", true, true}, {"minor8._ma", true, false}};
    const std::vector<float> came = componentOf("twinstart.krp", 1);
    KRP tk;
    tk.read("twin.krp", "", nullptr, 0.0);
    float truth[6];
    // The truth comes from twin.krp, whose first cell was not rescaled as the one in twinstart.krp
    // was.
    tk.getCell(truth, 0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.store);
        SetUp();
        setValue("GLOBAL", "$2", "twinstart.krp");
        setValue("GLOBAL", "$1", c.store);
        ASSERT_EQ(run("GLOBAL", true), 0);
        // the first component refined back to the truth from its start
        const std::vector<double> cell = cellOf("out.krp", 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(cell[i], truth[i], 0.0005 * truth[i]) << i;
        EXPECT_GT(std::fabs(cellOf("twinstart.krp", 0)[0] - truth[0]), 0.002 * truth[0]);
        // the held one written as it came, to the bit
        EXPECT_TRUE(componentOf("out.krp", 1) == came);
        // For minor8._ma this demands a difference: the common-cell refinement did refine
        // component 2, so its values must no longer be those of the input.
        EXPECT_EQ(componentOf("out_a.krp", 1) == came, c.heldInCommon);

        const std::string l = readFile("glob._ls");
        EXPECT_TRUE(contains(l, "Too few reflections for orientation refinement of component 2.\n"))
            << l;
        EXPECT_TRUE(contains(l, "A smaller strong-reflection threshold might help.")) << l;
        EXPECT_TRUE(contains(l, "Component 1.2(2) was held: too few reflections to refine it"))
            << l;
        EXPECT_TRUE(contains(l,
                             "Component 2 in file held (too few reflections to refine it): "
                             "written to out.krp as it came"))
            << l;
        EXPECT_EQ(contains(l,
                           "Component 2 in file held (too few reflections to refine it): "
                           "written to out_a.krp as it came"),
                  c.heldInCommon)
            << l;
        EXPECT_TRUE(fs::exists("saved.ini"));
    }

    // with too few spots for either component nothing is refined and nothing written
    SetUp();
    setValue("GLOBAL", "$2", "twinstart.krp");
    setValue("GLOBAL", "$1", "both._ma");
    // SetUp has just removed the outputs, so equality with this snapshot also rules out a new
    // out_a.krp or saved.ini, not just out.krp.
    const std::map<std::string, std::string> before = folderFiles();
    int code = 0;
    const std::string what = fails("GLOBAL", &code);
    EXPECT_EQ(code, glcmdCode(12)) << what;
    EXPECT_TRUE(contains(what,
                         "Global refinement error: Too few reflections to refine every "
                         "component; no new orientation written"))
        << what;
    EXPECT_TRUE(folderFiles() == before);
    EXPECT_FALSE(fs::exists("out.krp"));
    const std::string l = readFile("glob._ls");
    EXPECT_TRUE(contains(l, "Too few reflections for orientation refinement.\n")) << l;
    EXPECT_FALSE(contains(l, "New orientation is in")) << l;
}

TEST_F(Global, MoreConstraintsThanStoredComponentsWarnsAndRuns) {
    // The map of this store names two samples, so two masks are not refused as they are with
    // demo._ma. Its detector record says single-sample, and that is what brings up the warning.
    setValue("GLOBAL", "$1", "twin1._ma");
    setValue("GLOBAL", "$2", "twin.krp");
    struct Case {
        const char* masks;
        bool warned;
    };
    // one mask serves every sample and counts as one
    for (const Case& c : {Case{"0,0", true}, Case{"0", false}}) {
        setValue("GLOBAL", "/L2", c.masks);
        // SetUp does not run between the two cases, so the first listing is removed here;
        // otherwise its warning could be mistaken for one of the second run.
        fs::remove("glob._ls");
        EXPECT_EQ(run("GLOBAL", true), 0) << c.masks;
        const std::string l = readFile("glob._ls");
        EXPECT_EQ(contains(l,
                           "\n\nWARNING: Multiple crystal-system constraints and/or masks given, "
                           "but input file is single-sample\n\n"),
                  c.warned)
            << c.masks << "\n"
            << l;
        EXPECT_TRUE(contains(l, "End global unit cell least squares refinement")) << l;
    }
}

TEST_F(Global, LogListingIsTheLastIntegrationsFirstOutputAndNoPromptSavesNothing) {
    // With $log the listing takes its name from the first file of this list: run1.raw gives
    // run1._ls, and run2.raw plays no part.
    setValue("INTEGRATE", "$2", "run1.raw,run2.raw");
    setValue("GLOBAL", "/LISTFILE", "$log");
    fs::remove("run1._ls");
    // Other successful runs in these tests leave a saved.ini. With prompting off the run still
    // refines and writes its listing but does not save the configuration.
    listSetNoPrompt(true);
    EXPECT_EQ(run("GLOBAL", true), 0);
    listSetNoPrompt(false);
    EXPECT_TRUE(contains(readFile("run1._ls"), "End global unit cell least squares refinement"));
    EXPECT_FALSE(fs::exists("glob._ls"));
    EXPECT_FALSE(fs::exists("saved.ini"));
}

}  // namespace
