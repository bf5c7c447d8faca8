/*
 * Runs the STATISTICS command from typed lines against small synthetic reflection files and checks
 * the listing, the error codes, the plot files and the coordinate settings left behind. The
 * fixture works in one temporary directory for the whole suite, puts the argument pool back to its
 * defaults before each test, and turns a run into a string: the listing, with any error text in
 * front. One test goes round the command line and calls the statistics request directly. Pool,
 * listing, coordinate settings and detector scale are shared by the whole process, so a test that
 * changes them relies on SetUp or on its own restore.
 */
#include "commands/statcmd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "console/list_lib.h"
#include "crystal/symm_lib.h"
#include "geometry/coordlib.h"
#include "reflections/rf_lib.h"
#include "reflections/stat_lib.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/commands/cmd_test_util.h"
#include "tests/shell/temp_dir.h"
#include "tests/shell/text_file.h"
#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"

namespace fs = std::filesystem;

namespace {

// The values in which test spots differ; writeSpots fills in the rest of each record with fixed or
// counted values.
struct Spot {
    int h, k, l, comp, status;
};

// Spots of an orthorhombic 5 x 6 x 7 Angstrom cell with their sin(theta)/lambda stored.
void writeSpots(const std::string& name, const std::vector<Spot>& spots) {
    // The ASSERT macros need a void function and return from this helper only, so a calling test
    // goes on after a failure here.
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "w", &ier);
    ASSERT_NE(fp, nullptr) << name;
    int n = 0;
    for (const Spot& s : spots) {
        RfReflection r;
        r.iHKLs = HKLs(s.h, s.k, s.l, 0, 0, 0);
        // For an orthorhombic cell sin(theta)/lambda is half the root of h²/a² + k²/b² + l²/c²,
        // and it is stored in units of 0.0001. Spot 1 1 1 gives 0.5 * sqrt(0.0882) = 0.1485,
        // stored as 1485.
        const double stl = 0.5 * std::sqrt(s.h * s.h / 25.0 + s.k * s.k / 36.0 + s.l * s.l / 49.0);
        r.iSTL = static_cast<int>(std::lround(stl * 10000));
        // The batch number cycles through 1, 2, 3. The counter moves on only at the z position
        // below, so the first spot gets batch 1 and z 1.0, the fourth batch 1 and z 4.0.
        r.iBatNo = 1 + n % 3;
        r.xyzObs[0] = 200.0f;
        r.xyzObs[1] = 300.0f;
        r.xyzObs[2] = 1.0f + n++;
        r.fI = 100.0f;
        r.fSigma = 10.0f;
        r.fPkFrac = 1.0f;
        r.iPkSum = 1000;
        r.iComponentNum = s.comp;
        r.status.bitmask(s.status);
        // Reading the mask back makes sure that the record really holds the bits a test asks for
        // before it reaches the file.
        ASSERT_EQ(r.status.bitmask(), s.status);
        rfWrite(fp, r, 0);
    }
    ASSERT_EQ(rfClose(fp), 0);
}

// Enough spots of one component, none with a zero index, for the cell to be fitted.
std::vector<Spot> cellSpots(int comp) {
    // Gives 27 spots with status 0. The sign of l follows h: positive for h = 1 and 3, negative
    // for h = 2.
    std::vector<Spot> v;
    for (int h = 1; h <= 3; ++h)
        for (int k = 1; k <= 3; ++k)
            for (int l = 1; l <= 3; ++l) v.push_back({h, k, l * (h % 2 ? 1 : -1), comp, 0});
    return v;
}

// Does nothing with the histogram, so a run needs no client to draw it. The parameters have to
// match what statSetClientSenders expects.
void quietHisto(const std::string&, const std::string&, const double*, int, int, int, int, int,
                int) {}
void quietCover(const std::string&, const double*, int, int, int, int, int, int) {}

// Changes the value kept in the pool, which a later command line uses for an argument it does not
// name. The pool must have been initialised first.
void setValue(const std::string& arg, const std::string& v) {
    zentPoolFindCmd("STATISTICS")->setArgFromString(arg, v, false);
}

class Statistics : public ::testing::Test {
  protected:
    // The directory comes first because all file names are relative. The defaults are copied right
    // after the pool is initialised, before a test can change them. cell.raw is written once for
    // all tests, so a test that needs a damaged one must work on a copy.
    static void SetUpTestSuite() {
        sDir = enterTempDir("statcmd_test", &sOld);
        symmInit();
        zentPoolInit();
        statSetClientSenders(quietHisto, quietCover);
        sDefaults = poolValues();
        writeSpots("cell.raw", cellSpots(1));
    }
    static void TearDownTestSuite() {
        listClose();
        leaveTempDir(sOld, sDir);
    }
    // Also called by hand inside tests that loop over several command lines, so it must be
    // repeatable within one test.
    void SetUp() override {
        for (const auto& [key, val] : sDefaults) {
            // A key holds the command and the argument with a blank between: "STATISTICS /PLOTS"
            // splits into "STATISTICS" and "/PLOTS".
            const size_t blank = key.find(' ');
            zentPoolFindCmd(key.substr(0, blank))
                ->setArgFromString(key.substr(blank + 1), val, false);
        }
        // These settings must follow the loop, which would otherwise put the defaults back over
        // them.
        zentPoolFindCmd("CONFIGURE")->setArgFromString("$1", "saved.ini", false);
        setValue("/LISTFILE", "stat._ls");
        setValue("/POINTGROUP", "mmm");
        setValue("/PLOTS", "N");
        listSetNoPrompt(false);
        trovResetInternal();
        trovResetCmdStack();
        // Without this a run that writes no listing could be judged by the text of an earlier one.
        fs::remove("stat._ls");
    }
    void TearDown() override { listClose(); }

    int run(const std::string& line) {
        return runCommandLine(line, true, "STATISTICS", statCmd, &mTyped);
    }

    // The listing of one script line, or its error text after "ERROR ".
    std::string listingOf(const std::string& line, int* code = nullptr) {
        // Only XCErr becomes text; an exception of another type goes on to the test framework and
        // fails the test.
        std::string err;
        try {
            EXPECT_EQ(run(line), 0) << line;
        } catch (const xrayc::XCErr& e) {
            // Written only when the command throws, so after a successful run the caller still
            // finds its own starting value.
            if (code) *code = e.get();
            err = std::string("ERROR ") + e.what();
        }
        // Closes the listing on both paths before it is read, since a command that threw may have
        // left it open with text not yet written out.
        listClose();
        const std::string listing = readFile("stat._ls");
        fs::remove("stat._ls");
        // The error text stands at position 0, so callers can tell a failed run by how the string
        // begins.
        return err.empty() ? listing : err + "\n" + listing;
    }

    static fs::path sOld, sDir;
    static std::map<std::string, std::string> sDefaults;
    // Each test gets a new fixture object and with it a new mTyped; SetUp called by hand does not
    // touch it.
    CmdCommand mTyped;
};

fs::path Statistics::sOld, Statistics::sDir;
std::map<std::string, std::string> Statistics::sDefaults;

// Status 58 is 2 + 8 + 16 + 32, made of accepted bits alone, so it counts. Status 3 carries the
// accepted bit 1 too, but bit 0 rules it out. That leaves six of the eleven spots.
TEST_F(Statistics, RequestCountsOnlyStatusBitsOneAndThreeToFive) {
    // h numbers the spots; counted: status 0, 2, 8, 16, 32 and 58; left out: 1, 4, 64, 3, 128
    const std::vector<int> codes = {0, 2, 8, 16, 32, 58, 1, 4, 64, 3, 128};
    std::vector<Spot> spots;
    for (size_t i = 0; i < codes.size(); ++i)
        spots.push_back({static_cast<int>(i) + 1, 1, 1, 1, codes[i]});
    writeSpots("status.raw", spots);
    SampCompound s;
    xrayc::XCVector<int> map(8, 0);
    map = 1;
    const std::vector<int> zeros(8, 0), ones(8, 1);
    s.initSampleMap(1, map, zeros, std::vector<SymmPointGroup>(8, symmGetByName("mmm")), zeros,
                    zeros, ones);
    // The compound is a local object registered through a static call, so the registration is
    // cleared below before it goes out of scope. The failure checks in between do not return
    // early.
    HKLs::hklSetSampCompound(&s);
    listOpen("req._ls", "", true);
    // The name has no extension; the "*.raw" pattern supplies it, and status.raw is read.
    statReq("Req title", "status", "*.raw", "*.raw", false, &s);
    // a missing file: the heading and the title are listed before the error
    try {
        statReq("Second title", "missing.raw", "*.raw", "*.raw", false, &s);
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_TRUE(contains(e.what(), "missing.raw")) << e.what();
    }
    HKLs::hklSetSampCompound(nullptr);
    listClose();
    const std::string listing = readFile("req._ls");
    EXPECT_TRUE(contains(listing, "Number of spots used =                                6"))
        << listing;
    const size_t second = listing.find("Second title");
    ASSERT_NE(second, std::string::npos) << listing;
    EXPECT_NE(listing.rfind("Computing Reflection File Statistics ==========", second),
              std::string::npos);
}

TEST_F(Statistics, CellsFromTheReflectionFileWarnOnlyForWantedComponents) {
    writeSpots("few.raw", {{1, 1, 1, 1, 0}, {1, 2, 1, 1, 0}});
    writeSpots("twocomp.raw", cellSpots(1));
    struct Case {
        const char* file;
        const char* smap;
        bool warned;
        const char* cell;  // of component 1 as the listing shows it
    };
    // The lengths are fitted to sin(theta)/lambda values rounded to four decimals, so they come
    // out close to 5, 6 and 7 rather than exactly on them.
    const char* kFitted = "Y    5.000    5.998    6.999   90.000   90.000   90.000";
    // Two spots are too few to fix three cell lengths, so few.raw falls back to this cube.
    const char* kCube = "Y   10.000   10.000   10.000   90.000   90.000   90.000";
    const Case kCases[] = {
        {"cell.raw", "1", false, kFitted},
        {"cell.raw", "1,-2", false, kFitted},  // component 2 is not wanted: no fit, no warning
        {"cell.raw", "1,1", true, kFitted},    // component 2 is wanted and has no reflections
        {"few.raw", "1", true, kCube},
    };
    for (const Case& c : kCases) {
        const std::string listing = listingOf(std::string("STATISTICS ") + c.file +
                                              " /ORIENTATION=$null /SMAP=\"" + c.smap + "\"");
        // A cell that can't be determined is a warning only; the run must still finish.
        EXPECT_FALSE(contains(listing, "ERROR")) << c.file << " " << c.smap << "\n" << listing;
        EXPECT_TRUE(
            contains(listing, "Attempting to compute cell constants from reflection file..."))
            << listing;
        EXPECT_EQ(contains(listing,
                           "WARNING: Can't determine cell constants of one or more "
                           "components in " +
                               std::string(c.file)),
                  c.warned)
            << c.file << " " << c.smap << "\n"
            << listing;
        EXPECT_TRUE(contains(listing, c.cell)) << c.file << " " << c.smap << "\n" << listing;
        EXPECT_EQ(contains(listing, "These components will be assigned a 10 A cubic cell."),
                  c.warned);
        EXPECT_EQ(contains(listing, "Some statistics (e.g., coverage) will probably be incorrect."),
                  c.warned);
    }
}

TEST_F(Statistics, OrientationFromAParameterFileNamedWithoutExtension) {
    // Several tests copy to this name in the shared directory, and copy_file would throw on an
    // existing target without the overwrite option.
    fs::copy_file(ZENTA_BINARY_DIR "/demo/demo.krp", "orient.krp",
                  fs::copy_options::overwrite_existing);
    const std::string listing = listingOf("STATISTICS cell.raw /ORIENTATION=orient");
    EXPECT_TRUE(contains(listing, "Orientation read from orient.krp")) << listing;
    // the parameter file's cell, not one fitted to the reflections
    EXPECT_TRUE(contains(listing, "Y    8.500   10.200   12.700   90.000   90.000   90.000"))
        << listing;
    EXPECT_FALSE(contains(listing, "Attempting to compute")) << listing;
    EXPECT_TRUE(contains(listing, "Statistics for reflections in cell.raw")) << listing;
}

TEST_F(Statistics, ScriptErrorsOfTheirOwnFamily) {
    fs::copy_file(ZENTA_BINARY_DIR "/demo/demo.krp", "orient.krp",
                  fs::copy_options::overwrite_existing);
    struct Case {
        const char* line;
        int code;  // 0: another family's error
        const char* message;
    };
    // A lower-case $krp is reported as $KRP. A parameter file name gets .krp added in the message,
    // while a reflection file name is reported as typed.
    const Case kCases[] = {
        {"STATISTICS cell.raw /ORIENTATION=$NULL /SMAP=$krp", 8,
         "Sample map \"$KRP\" is inconsistent with KRP file \"$NULL\""},
        {"STATISTICS cell.raw /ORIENTATION=none /SMAP=$KRP", 0, "none"},
        {"STATISTICS cell.raw", 10,
         "Can't interpret STATISTICS command: Required argument /O*RIENTATION is missing"},
        {"STATISTICS cell.raw /ORIENTATION=$NULL /LATTICE=\"P,P\"", 0,
         "Number of lattice types exceeds number of samples in sample map"},
        // a missing input is named first, the reflections before the parameter file
        {"STATISTICS nonexist.raw /ORIENTATION=nonexist", 11,
         "Can't open reflection file nonexist.raw: No such file or directory"},
        {"STATISTICS nonexist /ORIENTATION=$NULL", 11,
         "Can't open reflection file nonexist: No such file or directory"},
        {"STATISTICS cell.raw /ORIENTATION=nonexist", 11,
         "Can't open parameter file nonexist.krp: No such file or directory"},
    };
    for (const Case& c : kCases) {
        // The framework calls SetUp once per test, not per case. Repeating it keeps one line's
        // arguments from reaching the next, which matters most for the row that expects
        // /ORIENTATION to be missing.
        SetUp();
        int code = -1;
        const std::string out = listingOf(c.line, &code);
        EXPECT_TRUE(contains(out, "ERROR")) << c.line;
        EXPECT_TRUE(contains(out, c.message)) << c.line << "\n" << out;
        if (c.code != 0) {
            // The upper 16 bits hold the error family and the lower 16 the code within it: code 11
            // is 2039 * 65536 + 11 = 133627915.
            EXPECT_EQ(code, (2039 << 16) | c.code) << c.line;
        } else {
            // A run that threw nothing would leave -1 and pass here, so the check for "ERROR"
            // above is what proves the failure.
            EXPECT_NE(code >> 16, 2039) << c.line;
        }
    }
}

// Under a configuration without the detector's scale, STATISTICS with a parameter file said
// only "Attempt to use non-positive pixels/cm or cm-to-grid": it names the setting missing and
// how to give it, before the listing is written.
TEST_F(Statistics, AParameterFileWithoutTheDetectorsScaleNamesTheSettingMissing) {
    fs::copy_file(ZENTA_BINARY_DIR "/demo/demo.krp", "orient.krp",
                  fs::copy_options::overwrite_existing);
    // The scale is global and SetUp does not restore it, so it is saved here and put back after
    // the loop and again after the last run.
    const float pix = xrayc::frmGetPixelsPerCm(), grid = xrayc::frmGetCmToGrid();
    struct Case {
        float pix, grid;
        const char* missing;
    };
    // The comma ending the single names is part of the match: "pixels per cm," can't match the
    // message that goes on with "and cm-to-grid distance".
    const Case kCases[] = {{-9999.0f, -9999.0f, "pixels per cm and cm-to-grid distance"},
                           {-9999.0f, 2.0f, "pixels per cm,"},
                           {47.5f, -9999.0f, "cm-to-grid distance,"}};
    for (const Case& c : kCases) {
        SetUp();
        xrayc::frmSetPixelsPerCm(c.pix, c.grid);
        int code = -1;
        const std::string out = listingOf("STATISTICS cell.raw /ORIENTATION=orient", &code);
        EXPECT_EQ(code, (2039 << 16) | 12) << out;
        EXPECT_TRUE(contains(out, std::string("A parameter file (/ORIENTATION) needs the "
                                              "detector's ") +
                                      c.missing))
            << out;
        EXPECT_TRUE(contains(out, "set it with CONFIGURE /PIXPERCM=value /CMTOGRID=value")) << out;
        EXPECT_FALSE(contains(out, "Statistics for reflections")) << out;
    }
    xrayc::frmSetPixelsPerCm(pix, grid);
    // without a parameter file the scale is not needed
    xrayc::frmSetPixelsPerCm(-9999.0f, -9999.0f);
    SetUp();
    const std::string out = listingOf("STATISTICS cell.raw /ORIENTATION=$NULL");
    xrayc::frmSetPixelsPerCm(pix, grid);
    EXPECT_TRUE(contains(out, "Statistics for reflections in cell.raw")) << out;
}

TEST_F(Statistics, CoordinateSettingsAndPlotsAfterTheCommand) {
    struct Case {
        const char* line;
        bool plots;
    };
    // SetUp sets /PLOTS to N, so the first line shows that the bare switch turns plots on. The two
    // failing lines check that the settings also come back when the command throws.
    const Case kCases[] = {
        {"STATISTICS cell.raw /ORIENTATION=$NULL /PLOTS", true},
        {"STATISTICS cell.raw /ORIENTATION=$NULL /PLOTS=N", false},
        {"STATISTICS missing.raw /ORIENTATION=$NULL", false},  // fails in the statistics
        {"STATISTICS cell.raw /ORIENTATION=nofile", false},    // fails reading the orientation
    };
    for (const Case& c : kCases) {
        // Plots of an earlier case would make the existence check below meaningless.
        for (const char* ext : {".exx", ".eyy", ".exz", ".eyz", ".ezz", ".exi", ".edi"})
            fs::remove(std::string("cell") + ext);
        // Rows and columns differ so that a swap would show, and both beam coordinates are exact
        // in a float, so they can be compared for equality.
        coordSetFrameSize(1024, 768);
        coordSetUnwarpedBeamCenter(500.5f, 400.25f);
        coordSetLinear(false);
        listingOf(c.line);
        EXPECT_EQ(coordGetFrameRows(), 1024) << c.line;
        EXPECT_EQ(coordGetFrameColumns(), 768) << c.line;
        float x = 0, y = 0;
        coordGetUnwarpedBeamCenter(&x, &y);
        EXPECT_EQ(x, 500.5f) << c.line;
        EXPECT_EQ(y, 400.25f) << c.line;
        EXPECT_FALSE(coordGetLinear()) << c.line;
        EXPECT_EQ(fs::exists("cell.exx"), c.plots) << c.line;
    }
}

TEST_F(Statistics, AFailedRunKeepsTheEarlierPlotFilesAndLeavesNoTemporary) {
    const std::vector<std::string> kExts = {".exx", ".eyy", ".exz", ".eyz", ".ezz", ".exi", ".edi"};
    // plots are named after the input, wherever it lies: sub/cell.raw makes cell.exx here
    fs::create_directories("bad");
    fs::copy_file("cell.raw", "bad/cell.raw", fs::copy_options::overwrite_existing);
    {
        std::string text = readFile("bad/cell.raw");
        // Moves to the start of the first line after the middle, so the bad text goes in as a line
        // of its own and the records before it stay readable.
        const size_t mid = text.find('\n', text.size() / 2) + 1;
        writeFile("bad/cell.raw",
                  text.substr(0, mid) + "this is no reflection record\n" + text.substr(mid));
    }
    struct Case {
        const char* what;
        const char* in;
        const char* blocked;  // a plot name taken by a folder, or ""
    };
    const Case kCases[] = {
        {"input damaged midway", "bad/cell.raw", ""},
        {"a plot that cannot be made", "cell.raw", "cell.exz"},
    };
    for (const Case& c : kCases) {
        // remove_all rather than remove, because one of these names may be a folder.
        for (const std::string& ext : kExts) fs::remove_all("cell" + ext);
        // The arguments go through the pool and the line typed is the bare command, so the good
        // run and the failing one differ only in $1 or in the blocked name.
        setValue("/ORIENTATION", "$NULL");
        setValue("/PLOTS", "Y");
        setValue("$1", "cell.raw");
        ASSERT_EQ(listingOf("STATISTICS").rfind("ERROR", 0), std::string::npos);
        if (*c.blocked) {
            // A folder in place of the plot file keeps a file of that name from being made, while
            // the other six plots of the good run stay.
            fs::remove(c.blocked);
            fs::create_directory(c.blocked);
        }
        // Taken after the folder is in place, so that it counts on both sides. A leftover
        // temporary would show up as a difference; the two names given are left out of the
        // comparison.
        const auto before = filesHere({"saved.ini", "stat._ls"});
        setValue("$1", c.in);
        int code = 0;
        const std::string listing = listingOf("STATISTICS", &code);
        EXPECT_EQ(listing.rfind("ERROR ", 0), 0u) << c.what;
        EXPECT_EQ(filesHere({"saved.ini", "stat._ls"}), before) << c.what;
        if (*c.blocked) fs::remove_all(c.blocked);
    }
    // The directory is shared by the suite, so no plots are left for other tests to find.
    for (const std::string& ext : kExts) fs::remove_all("cell" + ext);
}

}  // namespace
