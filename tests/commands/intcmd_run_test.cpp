// The INTEGRATE handler from its arguments to the end of its runs. The integration request is
// replaced by one that records what it was given and writes a small reflection file, so the
// chain after each run (correlation filter, sort, statistics) and the pre-fills run for real.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "commands/int_req.h"
#include "commands/intcmd.h"
#include "console/list_lib.h"
#include "crystal/krp_lib.h"
#include "crystal/symm_lib.h"
#include "engine/ovr_lib.h"
#include "framebg/bgf_lib.h"
#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "geometry/sang_lib.h"
#include "refine/glob_ls.h"
#include "refine/zentals.h"
#include "reflections/rf_lib.h"
#include "reflections/stat_lib.h"
#include "shell/ini_lib.h"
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

int code(int n) {
    return (2045 << 16) | n;
}

void setInt(const std::string& arg, const std::string& v) {
    setValue("INTEGRATE", arg, v);
}

// A few spots of one component, their peak sums naming them.
void writeSpots(const std::string& name, int first, int n) {
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "w", &ier);
    ASSERT_NE(fp, nullptr) << name;
    for (int id = first; id < first + n; ++id) {
        RfReflection r;
        r.iHKLs = HKLs(id, 2, 3, 0, 0, 0);
        r.iBatNo = 1;
        r.xyzObs[2] = static_cast<float>(id);
        r.fI = 100.0f;
        r.fSigma = 5.0f;
        r.fPkFrac = 1.0f;
        r.iComponentNum = 1;
        r.iPkSum = id;
        rfWrite(fp, r, 0);
    }
    ASSERT_EQ(rfClose(fp), 0);
}

void quietHisto(const std::string&, const std::string&, const double*, int, int, int, int, int,
                int) {}
void quietCover(const std::string&, const double*, int, int, int, int, int, int) {}

void writeKrp(const std::string& name, const std::vector<int>& map) {
    KRP k;
    k.m_bHasSMAP = !map.empty();
    // the command reads the file and holds it to the components its map names
    k.m_nComponents = std::max<int>(1, static_cast<int>(map.size()));
    for (int c = 0; c < KRP_MAXCOMP; ++c)
        k.m_iMap[c] = c < static_cast<int>(map.size()) ? map[static_cast<size_t>(c)] : 0;
    k.write(name, "", true);
}

// Two check reflections measured at 0, 1 and 2 hours, at sin(theta)/lambda 0.1 and 0.3, whose
// intensity falls by (kDecayB + kDecaySlope s^2) per hour.
const double kDecaySlope = -0.5, kDecayB = -0.01;
void writeChecks(const std::string& name) {
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "w", &ier);
    ASSERT_NE(fp, nullptr) << name;
    const double stl[2] = {0.1, 0.3};
    for (int c = 0; c < 2; ++c)
        for (int t = 0; t < 3; ++t) {
            RfReflection r;
            r.iHKLs = HKLs(c + 1, 0, 0, 0, 0, 0);
            r.iBatNo = 1;
            r.xyzObs[0] = 100.0f;
            r.xyzObs[1] = 200.0f;
            r.xyzObs[2] = static_cast<float>(t);
            r.iSTL = static_cast<int>(stl[c] * 10000.0 + 0.5);
            r.fAccumTime = static_cast<float>(t);
            const double rate = kDecayB + kDecaySlope * stl[c] * stl[c];
            r.fI = static_cast<float>(1000.0 * (1.0 + rate * t));
            r.fSigma = 1.0f;
            r.fPkFrac = 1.0f;
            r.iComponentNum = 1;
            r.iPkSum = 100 * (c + 1) + t;
            rfWrite(fp, r, 0);
        }
    ASSERT_EQ(rfClose(fp), 0);
}

// What a run leaves for the global refinement: the model from its parameter file, the frame
// geometry of the plan, and (on every run) the plan's true spots of component 1 in the store.
void fillModelAndStore(const IntReqInput& q, const GenPlan& plan, bool bNoSpots,
                       SampCompound* samp) {
    KRP k;
    k.read(q.m_krpname, "", nullptr, 0.0);
    const int zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0}, ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    samp->fromKRP(ones, zeros, ones, zeros, zeros, ones, ones, false, true, &k);
    const int n = plan.opt.size;
    xrayc::frmSetFrameSize(n, n);
    zentaLSInit(static_cast<float>(plan.opt.width), n, n);
    coordSetLinear(true);
    coordSetFrameSize(n, n);
    coordSetUnwarpedBeamCenter(static_cast<float>(std::round(n * 0.5)),
                               static_cast<float>(n * 0.5));
    if (q.m_irun == 1) globlsSetGuesses(samp);
    globlsPutDetpar(81.92f, 0.0f, *samp);
    for (const GenSpot& s : plan.spots)
        if (!bNoSpots && s.comp == 1) putGenSpotInStore(plan, s);
}

// What the stand-in request saw of each run, and how it is to behave.
struct FakeRun {
    IntReqInput input;
    std::string unsorted, unsortedBytes;
    int log2Length = -1;
    double tau = 0;
};

struct Fake {
    std::vector<FakeRun> runs;
    int failRun = -1;           // 0-based run that throws
    bool bOutOfMemory = false;  // ... std::bad_alloc instead of its own error
    bool bTPR = false;          // every run reports topped peaks
    std::string renameExt;      // the request writes its output under this extension
    double runHours = 1.5;      // the exposure each run adds
    // the steps after the runs: the run fills the model from its parameter file and puts
    // the plan's true spots (when given) into the strong-spot store, as a run does
    const GenPlan* plan = nullptr;
    bool bChecks = false;   // the run's reflections are two decaying check reflections
    bool bNoSpots = false;  // the store gets the detector record only
    std::function<void(SampCompound*)> shapeModel;  // changes the model as the run reads it
    std::string removeKRP;                          // the run deletes this file
    std::string unsortedTail;                       // text the run's unsorted file ends in
};
Fake* gFake = nullptr;

class ScriptedFailure : public xrayc::XCErr {
  public:
    ScriptedFailure() : xrayc::XCErr(2029, 12, "Frame 7 failed: scripted", "INTREQ", 1, 10) {}
};

int fakeRequest(const IntReqInput& q, SampCompound* samp, double* dEndingExp, double* dFitScale,
                int* nComponents, bool* bTPR, std::string* sOutNameUsed, std::string* sErrInt,
                std::string* sUnsortName) {
    FakeRun r;
    r.input = q;
    r.log2Length = bgfFrame()->log2Length();
    gFake->runs.push_back(r);
    std::string out = q.m_outname;
    if (!gFake->renameExt.empty()) {
        std::string bare;
        xrayc::fnmMask(out, ".E", &bare, true);
        out = bare + gFake->renameExt;
    }
    *sOutNameUsed = out;
    std::string unsorted;
    xrayc::fnmMerge("unsorted", out, &unsorted);
    *sUnsortName = unsorted;
    const int iRun = static_cast<int>(gFake->runs.size()) - 1;
    if (gFake->bChecks)
        writeChecks(unsorted);
    else
        writeSpots(unsorted, 10 * (iRun + 1), 3);
    if (!gFake->unsortedTail.empty()) std::ofstream(unsorted, std::ios::app) << gFake->unsortedTail;
    gFake->runs.back().unsorted = unsorted;
    gFake->runs.back().unsortedBytes = readFile(unsorted);
    if (gFake->plan) fillModelAndStore(q, *gFake->plan, gFake->bNoSpots, samp);
    if (!gFake->removeKRP.empty()) fs::remove(gFake->removeKRP);
    if (gFake->shapeModel) gFake->shapeModel(samp);
    if (iRun == gFake->failRun) {
        if (gFake->bOutOfMemory) throw std::bad_alloc();
        throw ScriptedFailure();
    }
    *dEndingExp = q.m_exposure + gFake->runHours;
    *dFitScale = 1.0;
    *nComponents = 1;
    *bTPR = gFake->bTPR;
    sErrInt->clear();
    return 0;
}

class IntCmdRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("intcmd_run_test", &sOld);
        symmInit();
        zentPoolInit();
        statSetClientSenders(quietHisto, quietCover);
        sDefaults = poolValues();
    }
    static void TearDownTestSuite() {
        intcmdSetRequest(nullptr);
        listClose();
        std::freopen("/dev/null", "r", stdin);
        leaveTempDir(sOld, sDir);
    }
    void SetUp() override {
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        for (const auto& [key, val] : sDefaults) {
            const size_t blank = key.find(' ');
            setValue(key.substr(0, blank), key.substr(blank + 1), val);
        }
        setValue("CONFIGURE", "$1", "saved.ini");
        setInt("$1", "f1_0001.qfrm");
        setInt("$2", "out.raw");
        setInt("/ORIENTATION", "p.krp");
        setInt("/POINTGROUP", "mmm");
        // the steps after the runs have tests of their own
        setInt("/GLOBAL", "N");
        // the parameter files the merge of several runs copies
        for (const char* k : {"p.krp", "pa.krp", "pb.krp"}) writeKrp(k, {});
        listSetNoPrompt(false);
        listSetPlain(true);
        trovResetInternal();
        trovResetCmdStack();
        mFake = Fake();
        gFake = &mFake;
        intcmdSetRequest(fakeRequest);
    }
    void TearDown() override {
        listClose();
        globlsTerm("KEEP");
        gFake = nullptr;
    }

    // One command line through the reader and the handler, as the command step runs it.
    int run(const std::string& line, bool bScript) {
        return runCommandLine(line, bScript, "INTEGRATE", intCmd, &mTyped);
    }

    // The error a script line raises, or "<none>".
    std::string fails(const std::string& line, int* status) {
        *status = 0;
        return errorOf([&] { run(line, true); }, status);
    }

    static fs::path sOld, sDir;
    static std::map<std::string, std::string> sDefaults;
    CmdCommand mTyped;
    Fake mFake;
};

fs::path IntCmdRun::sOld, IntCmdRun::sDir;
std::map<std::string, std::string> IntCmdRun::sDefaults;

// ---- arguments and checks -----------------------------------------------------------------

TEST_F(IntCmdRun, ChecksFailInTheirOrderBeforeAnythingIsWritten) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> args;
        int number;
        const char* message;
    };
    const Case kCases[] = {
        {{{"/POINTGROUP", "mmm,mmm,mmm,mmm,mmm,mmm,mmm,mmm,mmm"},
          {"/SMAP", "$KRP"},
          {"/ORIENTATION", "$NULL"}},
         13,
         "Too many point groups: mmm,mmm,mmm,mmm,mmm,mmm,mmm,mmm,mmm"},
        {{{"/LATTICE", "P,P,P,P,P,P,P,P,P"}, {"/SMAP", "$krp"}, {"/ORIENTATION", "$null"}},
         1,
         "Too many lattice types: P,P,P,P,P,P,P,P,P"},
        {{{"/LATTICE", "X"}}, 2, "Unrecognized lattice type: X"},
        {{{"/SMAP", "$Krp"}, {"/ORIENTATION", "$Null"}, {"/K1", "0,0,0,0,0,0,0,0,0"}},
         16,
         "Sample map \"$KRP\" is inconsistent with KRP file \"$NULL\""},
        {{{"/K1", "0,0,0,0,0,0,0,0,0"}, {"/K2", "0,0,0,0,0,0,0,0,0"}},
         7,
         "Too many local crystal-system constraints: 0,0,0,0,0,0,0,0,0"},
        {{{"/K2", "0,0,0,0,0,0,0,0,0"}}, 7, "Too many global crystal-system constraints: "},
        {{{"/L1", "T,T,T,T,T,T,T,T,T"}}, 9, "Too many local LS constraint masks: T,T,T"},
        {{{"/L2", "0,0,0,0,0,0,0,0,0"}}, 9, "Too many global LS constraint masks: 0,0,0"},
        {{{"$1", "a_0001.qfrm,b_0001.qfrm,c_0001.qfrm"}, {"$2", "a.raw,b.raw"}},
         17,
         "Too few output reflection filenames (fewer than number of input runs)"},
        {{{"$1", "a_0001.qfrm,b_0001.qfrm"}, {"$2", "one.raw,ONE.RAW"}},
         19,
         "Different runs cannot have same output filename: ONE.RAW"},
        // as the runs will write them: ".raw" added, and ".mul" is ".raw" for one component
        {{{"$1", "a_0001.qfrm,b_0001.qfrm"}, {"$2", "one,one.raw"}},
         19,
         "Different runs cannot have same output filename: one.raw"},
        {{{"$1", "a_0001.qfrm,b_0001.qfrm"}, {"$2", "one.mul,one.raw"}},
         19,
         "Different runs cannot have same output filename: one.raw"},
        // every entry counts, also those beyond the number of runs
        {{{"$2", "x.raw,y.raw,x.RAW"}}, 19, "Different runs cannot have same output filename: "},
        // the sample model's own test of the lists against the map
        {{{"/SMAP", "1"}, {"/POINTGROUP", "mmm,2/m"}}, -1, "exceeds number of samples"},
    };
    for (const Case& c : kCases) {
        SetUp();
        for (const auto& [arg, v] : c.args) setInt(arg, v);
        int status = 0;
        const std::string what = fails("INTEGRATE", &status);
        const std::string label = c.args.front().first + std::string("=") + c.args.front().second;
        EXPECT_TRUE(contains(what, c.message)) << label << ": " << what;
        if (c.number > 0) {
            EXPECT_EQ(status, code(c.number)) << label;
        }
        EXPECT_TRUE(mFake.runs.empty()) << label;
        EXPECT_FALSE(fs::exists("out._ls")) << label;
        EXPECT_FALSE(fs::exists("saved.ini")) << label;
        EXPECT_FALSE(fs::exists("out._ma")) << label;
    }
}

TEST_F(IntCmdRun, ScriptArgumentsMergeOrFailAndNoArgumentsRunTheStoredValues) {
    int status = 0;
    std::string what = fails("INTEGRATE f_0001.qfrm", &status);
    EXPECT_EQ(status, code(27)) << what;
    EXPECT_TRUE(contains(what, "Can't interpret INTEGRATE command: ")) << what;
    EXPECT_TRUE(mFake.runs.empty());

    SetUp();
    EXPECT_EQ(run("INTEGRATE", true), 0);
    ASSERT_EQ(mFake.runs.size(), 1u);
    EXPECT_EQ(mFake.runs[0].input.m_file, "f1_0001.qfrm");

    SetUp();
    EXPECT_EQ(run("INTEGRATE typed_0001.qfrm typed /TITLE=\"Typed run\"", true), 0);
    ASSERT_EQ(mFake.runs.size(), 1u);
    EXPECT_EQ(mFake.runs[0].input.m_file, "typed_0001.qfrm");
    EXPECT_EQ(mFake.runs[0].input.m_outname, "typed.raw");
    EXPECT_EQ(mFake.runs[0].input.m_title, "Typed run");
}

TEST_F(IntCmdRun, TheMenuLoopEditsChecksAndQuits) {
    // quit at once: nothing written, and the caller skips its "Done." prompt
    {
        ConsoleCapture console("Q\n");
        EXPECT_EQ(run("INTEGRATE", false), -7777);
        const std::string out = console.finish();
        EXPECT_TRUE(contains(out, "Advanced")) << out;
    }
    EXPECT_TRUE(mFake.runs.empty());
    EXPECT_FALSE(fs::exists("out._ls"));
    EXPECT_FALSE(fs::exists("saved.ini"));
    EXPECT_FALSE(fs::exists("out._ma"));

    // a failing check shows its text between empty lines, waits for ENTER and returns to the
    // menu with the edits kept; "A" shows the advanced menu until Q
    setInt("/K1", "0,0,0,0,0,0,0,0,0");
    setInt("/TITLE", "Edited");
    {
        ConsoleCapture console("!\n\nA\nQ\nQ\n");
        EXPECT_EQ(run("INTEGRATE", false), -7777);
        const std::string out = console.finish();
        EXPECT_TRUE(contains(out, "\nINTCMD")) << out;
        EXPECT_TRUE(contains(out, "Too many local crystal-system constraints: 0,0,0")) << out;
        EXPECT_TRUE(contains(out, "Press ENTER to continue...")) << out;
    }
    EXPECT_EQ(value("INTEGRATE", "/TITLE"), "Edited");
    EXPECT_EQ(value("INTEGRATE", "/K1"), "0,0,0,0,0,0,0,0,0");
    EXPECT_TRUE(mFake.runs.empty());

    // "-": the least-squares menu; 6 (confirmed) puts the V6.0 set, then Q, then go
    setInt("/K1", "0");
    {
        ConsoleCapture console("-\n6\ny\nQ\n!\n");
        EXPECT_EQ(run("INTEGRATE", false), 0);
        console.finish();
    }
    EXPECT_EQ(value("INTEGRATE", "/WTMETH"), "1");
    EXPECT_EQ(mFake.runs.size(), 1u);
    EXPECT_EQ(mFake.runs[0].input.m_iwtmeth, 1);
    EXPECT_TRUE(fs::exists("out._ls"));

    // typed arguments that do not merge at the console bring up the menu
    SetUp();
    {
        ConsoleCapture console("Q\n");
        EXPECT_EQ(run("INTEGRATE f_0001.qfrm", false), -7777);
        console.finish();
    }
    EXPECT_TRUE(mFake.runs.empty());
}

// ---- preparation ------------------------------------------------------------------------------

TEST_F(IntCmdRun, NoRunsFailsAndClosesTheStoreLeavingNone) {
    setInt("$1", "");
    setInt("$2", "dir_less");
    int status = 0;
    const std::string what = fails("INTEGRATE", &status);
    EXPECT_EQ(status, code(26));
    EXPECT_EQ(what.substr(what.find("No runs")),
              "No runs to integrate (no input first-frame name given)");
    // closed, and without spots gone: a failed command leaves no new store, and a new one can
    // be made at once
    EXPECT_FALSE(fs::exists("dir_less._ma"));
    EXPECT_TRUE(fs::exists("dir_less._ls"));
    EXPECT_TRUE(fs::exists("saved.ini"));
    EXPECT_EQ(globlsInit("again._ma", "", 10.0), 0);
}

TEST_F(IntCmdRun, ListingSaveAndNamesOfTheFirstRun) {
    setInt("$2", "first");
    setInt("/NFRAMES", "25");
    setInt("/ORIENTATION", "p.krp");
    setInt("$1", "a_0001.qfrm,b_0001.qfrm,c_0001.qfrm");
    setInt("$2", "first,second.raw,third");
    EXPECT_EQ(run("INTEGRATE", true), 0);
    ASSERT_EQ(mFake.runs.size(), 3u);
    const char* const outs[] = {"first.raw", "second.raw", "third.raw"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(mFake.runs[i].input.m_outname, outs[i]);
        // one parameter file and one frame count serve every run
        EXPECT_EQ(mFake.runs[i].input.m_krpname, "p.krp");
        EXPECT_EQ(mFake.runs[i].input.m_nframes, 25);
        EXPECT_EQ(idsIn(outs[i]).size(), 3u) << outs[i];
    }
    EXPECT_TRUE(fs::exists("first._ma"));
    listClose();
    const std::string listing = readFile("first._ls");
    EXPECT_TRUE(contains(listing, "INTEGRATE \"a_0001.qfrm,b_0001.qfrm,c_0001.qfrm\" &"))
        << listing;
    // each later run lists into its own file
    EXPECT_TRUE(fs::exists("second._ls"));
    EXPECT_TRUE(fs::exists("third._ls"));
    EXPECT_TRUE(contains(readFile("saved.ini"), "first,second.raw,third"));

    // "/APPEND" N makes the listing new, Y appends to it
    SetUp();
    writeFile("out._ls", "EARLIER\n");
    setInt("/APPEND", "Y");
    EXPECT_EQ(run("INTEGRATE", true), 0);
    listClose();
    EXPECT_EQ(readFile("out._ls").rfind("EARLIER\n", 0), 0u);
    SetUp();
    writeFile("out._ls", "EARLIER\n");
    EXPECT_EQ(run("INTEGRATE", true), 0);
    listClose();
    EXPECT_FALSE(contains(readFile("out._ls"), "EARLIER"));
}

// FILTER, GLOBAL, SORT and STATISTICS take titles longer than the command's ("Global cell from
// [...]" the longest), and SORT takes the merged file's name under a longer key than the runs'
// outputs: an INTEGRATE whose hand-ons the configuration file could not hold wrote its listing
// and the configuration, or its runs, before it was refused. It is refused before anything is
// written; the longest that fits runs and goes round the configuration file whole.
TEST_F(IntCmdRun, AValueHandedOnThatTheConfigurationCannotHoldIsRefusedBeforeAnythingIsWritten) {
    // a line holds 1023 characters: "GLOBTITLE=Global cell from [" + title + "]"
    const size_t kTitle = 1023 - 10 - 19;
    // and "SORTOUTNAME=" + the merged file's name, as long as the first output's
    const size_t kMerged = 1023 - 12;
    struct Case {
        size_t title;
        size_t firstOut;      // the first of two runs' output, of this length; 0: one run, out.raw
        const char* refused;  // the entry's key the error names
    };
    const Case kCases[] = {
        {kTitle, 0, nullptr},
        {kTitle + 1, 0, "/TITLE [GLOBTITLE]"},
        {1023 - 6, 0, "/TITLE [FILTTITLE]"},  // the longest INTEGRATE's own title takes
        {5, kMerged, nullptr},
        {5, kMerged + 1, "/OUTPUT [SORTOUTNAME]"},
    };
    const std::vector<std::string> kNext = {"FILTER ", "GLOBAL ", "SORT ", "STATISTICS "};
    for (const Case& c : kCases) {
        SetUp();
        const std::string what =
            "title " + std::to_string(c.title) + ", output " + std::to_string(c.firstOut);
        // an earlier command's outputs, listing, store and configuration
        ASSERT_EQ(run("INTEGRATE", true), 0) << what;
        listClose();
        const size_t runsBefore = mFake.runs.size();
        const std::string title(c.title, 't');
        setInt("/TITLE", title);
        // a long extension makes the list name shorter than the output's: the merged name binds
        std::string first, merged;
        if (c.firstOut > 0) {
            first = longPath(c.firstOut, "xa.rawdata");
            merged = first.substr(0, first.size() - 10) + "xm.rawdata";
            setInt("$1", "a_0001.qfrm,b_0001.qfrm");
            setInt("$2", first + ",b");
        }
        const auto before = filesHere();
        const auto poolBefore = poolValues();
        if (c.refused) {
            int status = 0;
            const std::string error = fails("INTEGRATE", &status);
            EXPECT_EQ(status, code(29)) << what << ": " << error;
            EXPECT_TRUE(contains(error,
                                 "Can't pre-fill the commands that follow with the values of this "
                                 "integration: "))
                << what << ": " << error;
            EXPECT_TRUE(contains(error, std::string(c.refused) + "=\"")) << what << ": " << error;
            EXPECT_TRUE(contains(error, "longer than a line of the configuration file takes"))
                << what << ": " << error;
            EXPECT_EQ(mFake.runs.size(), runsBefore) << what;
            EXPECT_TRUE(filesHere() == before) << what << ": a file was written";
            if (!first.empty()) {
                for (const auto& e :
                     fs::recursive_directory_iterator(fs::path(first).begin()->string()))
                    EXPECT_FALSE(e.is_regular_file()) << what << ": " << e.path().filename();
            }
            auto poolAfter = poolValues();
            for (const auto& [key, v] : poolBefore)
                for (const std::string& next : kNext)
                    if (key.rfind(next, 0) == 0) {
                        EXPECT_TRUE(poolAfter[key] == v) << what << " " << key;
                    }
            continue;
        }
        ASSERT_EQ(run("INTEGRATE", true), 0) << what;
        EXPECT_EQ(value("GLOBAL", "/TITLE"), "Global cell from [" + title + "]") << what;
        if (!merged.empty()) {
            EXPECT_EQ(idsIn(merged).size(), 6u) << what;
            EXPECT_EQ(value("SORT", "/OUTPUT"), merged) << what;
        }
        iniWrite("after.ini", "");
        const std::string line =
            iniLine(readFile("after.ini"), merged.empty() ? "GLOBTITLE" : "SORTOUTNAME");
        EXPECT_EQ(line.size(), 1023u) << what;
    }
}

TEST_F(IntCmdRun, AnUnwritableConfigurationIsWarnedAndTheRunGoesOn) {
    setValue("CONFIGURE", "$1", "nodir/x.ini");
    EXPECT_EQ(run("INTEGRATE", true), 0);
    EXPECT_EQ(mFake.runs.size(), 1u);
    listClose();
    const std::string listing = readFile("out._ls");
    EXPECT_TRUE(contains(listing, "WARNING: Can't update nodir/x.ini; file may be read-only"))
        << listing;
}

TEST_F(IntCmdRun, FrameCountsBeyondTheRangeFailBeforeAnyRun) {
    setInt("/NFRAMES", "10,10000");
    int status = 0;
    const std::string what = fails("INTEGRATE", &status);
    EXPECT_EQ(status, code(18)) << what;
    EXPECT_TRUE(contains(what, "Can't interpret input number of frames: ")) << what;
    EXPECT_TRUE(mFake.runs.empty());
    // the configuration is saved before: the failing values reach the file too
    EXPECT_TRUE(contains(readFile("saved.ini"), "10,10000"));
}

// ---- the runs -----------------------------------------------------------------------------

TEST_F(IntCmdRun, TheRequestRecordTakesEveryFieldFromThePool) {
    // values unlike the defaults, so that a swapped field shows
    const std::vector<std::pair<const char*, const char*>> vals = {
        {"/TITLE", "Record"},
        {"/AMNAME", "$old"},
        {"/SPATIAL", "cal._ix"},
        {"/L1", "T"},
        {"/2THETA", "11"},
        {"/OMEGA", "12"},
        {"/PHI", "13"},
        {"/CHI", "14"},
        {"/TIMEOUT", "15"},
        {"/ORTUPDSCALE", "16"},
        {"/RESOLUTION", "0.85"},
        {"/IOVSIGMA", "-3"},
        {"/TTM", "17"},
        {"/WIDTH", "0.75"},
        {"/ZSIZE", "0.55"},
        {"/XSIZE", "1.25"},
        {"/YSIZE", "1.35"},
        {"/SSBIAS", "1.45"},
        {"/ESDSCALE", "1.65"},
        {"/ACTTHRESH", "0.35"},
        {"/STRONG", "12.5"},
        {"/TPROF", "0.15"},
        {"/LRES", "4.5"},
        {"/LTHR", "8.5"},
        {"/LWT", "0.45"},
        {"/EXPOSURE", "2.25"},
        {"/MACHINE_ERROR", "0.02"},
        {"/ROLL", "33"},
        {"/VOLTARGET", "1.3"},
        {"/VOLANGSTROMS", "1.7"},
        {"/TWINBOXRATIO", "1.9"},
        {"/TWINSEPARATION", "1.95"},
        {"/TWINMINCOMVOL", "0.06"},
        {"/LORENTZ", "0.03"},
        {"/LORMODEL", "0.08"},
        {"/MISSING", "0.35"},
        {"/DAPHI", "21"},
        {"/DAAP", "22"},
        {"/NFRAMES", "37"},
        {"/SNAP", "23"},
        {"/IAXIS", "3"},
        {"/MEDMSK", "2"},
        {"/SHRMSK", "3"},
        {"/CRYSTAL", "4"},
        {"/BATCH", "5"},
        {"/VERBOSITY", "6"},
        {"/LSFREQ", "7"},
        {"/BMON", "Y"},
        {"/SEPBMON", "Y"},
        {"/QUEUEHALF", "8"},
        {"/PROFXHALF", "5"},
        {"/PROFYHALF", "6"},
        {"/PROFZHALF", "7"},
        {"/MAXSATIND", "2"},
        {"/WTMETH", "1"},
        {"/NORESIZE", "Y"},
        {"/INDIVBG", "Y"},
        {"/PLANEBG", "Y"},
        {"/LSFIT", "N"},
        {"/BLEND", "Y"},
        {"/MARKUPS", "Y"},
        {"/WIDE", "Y"},
        {"/DECONVOLVEA12", "Y"},
        {"/NOFULL", "Y"},
        {"/DFRAME", "Y"},
    };
    for (const auto& [arg, v] : vals) setInt(arg, v);
    // the calibration the runs will read opens before them
    writeFile("cal._ix", "");
    setValue("CONFIGURE", "/AIRMU", "0.31");
    setValue("CONFIGURE", "/FACETRN", "0.71");
    setValue("CONFIGURE", "/PHOSPHOR_ABS", "0.81");
    setValue("CONFIGURE", "/VERTICAL_TILT", "0.5");
    setInt("$2", "sub/out.raw");
    fs::create_directory("sub");
    EXPECT_EQ(run("INTEGRATE", true), 0);
    ASSERT_EQ(mFake.runs.size(), 1u);
    const IntReqInput& q = mFake.runs[0].input;
    const CmdCommand& p = *zentPoolFindCmd("INTEGRATE");
    const CmdCommand& cfg = *zentPoolFindCmd("CONFIGURE");
    auto real = [&](const char* a) { return p.getArgAsReal(a, false); };
    auto num = [&](const char* a) { return p.getArgAsInt(a, false); };
    EXPECT_EQ(q.m_title, "Record");
    EXPECT_EQ(q.m_file, "f1_0001.qfrm");
    EXPECT_EQ(q.m_dflt, "");
    EXPECT_EQ(q.m_outdir, "sub/");
    EXPECT_EQ(q.m_bgname, "$OLD");
    EXPECT_EQ(q.m_amaskname, "$old");
    EXPECT_EQ(q.m_spaname, "cal._ix");
    EXPECT_EQ(q.m_krpname, "p.krp");
    EXPECT_EQ(q.m_outname, "sub/out.raw");
    ASSERT_FALSE(q.m_locmask.empty());
    EXPECT_NE(q.m_locmask[0], 0);  // "T" is a mask with bits
    EXPECT_EQ(q.m_startang, std::vector<double>({11, 12, 13, 14}));
    const std::pair<double, double> reals[] = {
        {q.m_timeout, real("/TIMEOUT")},
        {q.m_ortupdscale, real("/ORTUPDSCALE")},
        {q.m_resmax, real("/RESOLUTION")},
        {q.m_fiovsmin, real("/IOVSIGMA")},
        {q.m_fmu, cfg.getArgAsReal("/AIRMU", false)},
        {q.m_facetrn, cfg.getArgAsReal("/FACETRN", false)},
        {q.m_phosphor_efficiency, cfg.getArgAsReal("/PHOSPHOR_ABS", false)},
        {q.m_tau, 0.5},
        {q.m_ttm, real("/TTM")},
        {q.m_angrange, real("/WIDTH")},
        {q.m_spread, real("/ZSIZE")},
        {q.m_xspotsize, real("/XSIZE")},
        {q.m_yspotsize, real("/YSIZE")},
        {q.m_ssbias, real("/SSBIAS")},
        {q.m_esdscale, real("/ESDSCALE")},
        {q.m_actthresh, real("/ACTTHRESH")},
        {q.m_strongthresh, real("/STRONG")},
        {q.m_profthresh, real("/TPROF")},
        {q.m_dProfileLsWorstRes, real("/LRES")},
        {q.m_dProfileLsNSigMax, real("/LTHR")},
        {q.m_dProfileLsWeight, real("/LWT")},
        {q.m_exposure, 2.25},
        {q.m_machine_error, real("/MACHINE_ERROR")},
        {q.m_monroll, real("/ROLL")},
        {q.m_volscale0, 1.0},
        {q.m_voltarget, real("/VOLTARGET")},
        {q.m_volangstroms, real("/VOLANGSTROMS")},
        {q.m_twinboxratio, real("/TWINBOXRATIO")},
        {q.m_twinseparation, real("/TWINSEPARATION")},
        {q.m_twinmincomvol, real("/TWINMINCOMVOL")},
        {q.m_lorentz_cutoff, real("/LORENTZ")},
        {q.m_lorentz_cutoff_model, real("/LORMODEL")},
        {q.m_fmax_missing, real("/MISSING")},
        {q.m_diamond_phi, real("/DAPHI")},
        {q.m_diamond_aperture, real("/DAAP")},
    };
    for (size_t i = 0; i < std::size(reals); ++i) EXPECT_EQ(reals[i].first, reals[i].second) << i;
    const std::pair<int, int> ints[] = {
        {q.m_nframes, 37},
        {q.m_ibgfreq, num("/SNAP")},
        {q.m_ishfreq, num("/SNAP")},
        {q.m_iaxis, 3},
        {q.m_median, 2},
        {q.m_ishrink, 3},
        {q.m_icryst, 4},
        {q.m_ibatno, 5},
        {q.m_iverbosity, 6},
        {q.m_nlsrefine, 7},
        {q.m_ibeam, 1},
        {q.m_iqueuehalf, 8},
        {q.m_iprofxhalf, 5},
        {q.m_iprofyhalf, 6},
        {q.m_iprofzhalf, 7},
        {q.m_irun, 1},
        {q.m_maxsatind, 2},
        {q.m_iwtmeth, 1},
    };
    for (size_t i = 0; i < std::size(ints); ++i) EXPECT_EQ(ints[i].first, ints[i].second) << i;
    const std::pair<bool, bool> flags[] = {
        {q.m_bUsePartial, false},   {q.m_bFixedSpotSize, true}, {q.m_bForceBgOff, true},
        {q.m_bBgPlanar, true},      {q.m_bProfileLS, false},    {q.m_bPrfBlend, true},
        {q.m_bWriteMarkups, true},  {q.m_bWide, true},          {q.m_bAlpha12, true},
        {q.m_bDeconvolveA12, true}, {q.m_bNoFull, true},        {q.m_bDistFromFrames, true},
    };
    for (size_t i = 0; i < std::size(flags); ++i) EXPECT_EQ(flags[i].first, flags[i].second) << i;
}

TEST_F(IntCmdRun, BeamMonitorModeAndBackgroundLengthPerRun) {
    struct Case {
        const char* bmon;
        const char* sep;
        const char* bgc;
        int ibeam;
        int log2;
    };
    const Case kCases[] = {
        {"N", "Y", "0", 0, 4},
        {"Y", "Y", "-4", 1, 0},
        {"Y", "N", "4", 2, 8},
        {"Y", "N", "1", 2, 5},
    };
    for (const Case& c : kCases) {
        SetUp();
        setInt("/BMON", c.bmon);
        setInt("/SEPBMON", c.sep);
        setInt("/BGCSCALE", c.bgc);
        bgfFrame()->setLog2Length(4);
        EXPECT_EQ(run("INTEGRATE", true), 0) << c.bgc;
        ASSERT_EQ(mFake.runs.size(), 1u);
        EXPECT_EQ(mFake.runs[0].input.m_ibeam, c.ibeam) << c.bmon << c.sep;
        EXPECT_EQ(mFake.runs[0].log2Length, c.log2) << c.bgc;
    }
}

TEST_F(IntCmdRun, RunsNumberTheirBatchesAndCarryTheExposureOn) {
    setInt("$1", "a_0001.qfrm,b_0001.qfrm,c_0001.qfrm");
    setInt("$2", "a.raw,b.raw,c.raw");
    setInt("/ORIENTATION", "pa.krp,pb.krp");
    setInt("/NFRAMES", "10,20");
    setInt("/BATCH", "5");
    setInt("/EXPOSURE", "2");
    mFake.runHours = 1.25;
    EXPECT_EQ(run("INTEGRATE", true), 0);
    ASSERT_EQ(mFake.runs.size(), 3u);
    const char* const krps[] = {"pa.krp", "pb.krp", "pb.krp"};
    const int frames[] = {10, 20, 20};
    for (size_t i = 0; i < 3; ++i) {
        const IntReqInput& q = mFake.runs[i].input;
        EXPECT_EQ(q.m_ibatno, 5 + static_cast<int>(i));
        EXPECT_EQ(q.m_irun, 1 + static_cast<int>(i));
        EXPECT_DOUBLE_EQ(q.m_exposure, 2.0 + 1.25 * static_cast<double>(i));
        EXPECT_EQ(q.m_krpname, krps[i]);
        EXPECT_EQ(q.m_nframes, frames[i]);
    }
    EXPECT_EQ(idsIn("a.raw"), std::vector<int>({10, 11, 12}));
    EXPECT_EQ(idsIn("c.raw"), std::vector<int>({30, 31, 32}));
}

TEST_F(IntCmdRun, TemporariesGoUnlessKept) {
    // the request's "unsorted" and the filter's "corrfilt" files beside the output
    auto leftovers = [] {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator("sub")) {
            const std::string n = e.path().filename().string();
            if (n != "out.raw" && n != "out._ls" && n != "out._ma") v.push_back(n);
        }
        return v;
    };
    fs::create_directory("sub");
    setInt("$2", "sub/out.raw");
    EXPECT_EQ(run("INTEGRATE", true), 0);
    EXPECT_EQ(leftovers(), std::vector<std::string>()) << "KEEP N";
    EXPECT_EQ(idsIn("sub/out.raw"), std::vector<int>({10, 11, 12}));

    SetUp();
    fs::create_directory("sub");
    setInt("$2", "sub/out.raw");
    setInt("/KEEP", "Y");
    EXPECT_EQ(run("INTEGRATE", true), 0);
    std::vector<std::string> kept = leftovers();
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].rfind("corrfilt", 0), 0u) << kept[0];
    EXPECT_EQ(kept[0].substr(kept[0].size() - 4), ".raw");
    EXPECT_EQ(kept[1], "unsorted.raw");

    // an output named through a logical name leaves none of its working files either
    SetUp();
    fs::create_directory("sub");
    setenv("ZOUTDIR", "sub/", 1);
    setInt("$2", "ZOUTDIR:out.raw");
    EXPECT_EQ(run("INTEGRATE", true), 0);
    unsetenv("ZOUTDIR");
    EXPECT_EQ(leftovers(), std::vector<std::string>()) << "logical name";
    EXPECT_EQ(idsIn("sub/out.raw"), std::vector<int>({10, 11, 12}));

    // the filter's output never takes over a file that is there
    SetUp();
    writeFile("corrfilt.raw", "MINE\n");
    EXPECT_EQ(run("INTEGRATE", true), 0);
    EXPECT_EQ(readFile("corrfilt.raw"), "MINE\n");
}

// A run whose reflections cannot reach its output (a folder: the sort fails) or whose unsorted
// file the correlation filter cannot read left them in a working file without a word. The file
// that holds them (the filter's output once the filter is through, else the unsorted file) is
// kept under the output's "_partial" name, which the error gives; the filter's incomplete
// output goes, and the other working file only unless temporaries are kept.
TEST_F(IntCmdRun, ARunThatFailsAfterItsIntegrationKeepsItsReflectionsUnderANameTheErrorGives) {
    struct Case {
        const char* what;
        bool folder;       // out.raw a folder
        const char* tail;  // the unsorted file's damage
        const char* keep;
        std::vector<std::string> left;  // working files left; "corrfilt*": the filter's output
    };
    const char* const kDamage = "this is no reflection record\n";
    const Case kCases[] = {
        {"the output a folder", true, "", "N", {}},
        {"the output a folder, temporaries kept", true, "", "Y", {"unsorted.raw"}},
        {"the unsorted file damaged", false, kDamage, "N", {}},
        {"the unsorted file damaged, temporaries kept", false, kDamage, "Y", {"corrfilt*"}},
    };
    for (const Case& c : kCases) {
        SetUp();
        if (c.folder) fs::create_directory("out.raw");
        mFake.unsortedTail = c.tail;
        setInt("/KEEP", c.keep);
        int status = 0;
        const std::string what = fails("INTEGRATE", &status);
        EXPECT_TRUE(contains(what, "; reflections kept in out_partial.raw"))
            << c.what << ": " << what;
        ASSERT_EQ(mFake.runs.size(), 1u) << c.what;
        // the filter's output, or the unsorted file as the run wrote it
        if (c.folder) {
            EXPECT_EQ(idsIn("out_partial.raw"), std::vector<int>({10, 11, 12})) << c.what;
        } else {
            EXPECT_EQ(readFile("out_partial.raw"), mFake.runs[0].unsortedBytes) << c.what;
        }
        EXPECT_EQ(fs::is_directory("out.raw"), c.folder) << c.what;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(".")) {
            const std::string n = e.path().filename().string();
            if (n.rfind("corrfilt", 0) == 0) left.push_back("corrfilt*");
            if (n.rfind("unsorted", 0) == 0) left.push_back(n);
        }
        EXPECT_EQ(left, c.left) << c.what;
        // a store without spots: a failed command leaves none
        EXPECT_FALSE(fs::exists("out._ma")) << c.what;
    }
}

TEST_F(IntCmdRun, AFailingFirstRunFailsTheCommandWithTheRequestsReason) {
    mFake.failRun = 0;
    int status = 0;
    const std::string what = fails("INTEGRATE", &status);
    EXPECT_EQ(status, code(20));
    EXPECT_TRUE(contains(what, "Integration exited with error: ")) << what;
    EXPECT_TRUE(contains(what, "Frame 7 failed: scripted")) << what;
    // the request keeps a failed run's reflections under a name of its own; the working file
    // it was writing never outlives the run
    EXPECT_FALSE(fs::exists("unsorted.raw"));
    EXPECT_FALSE(fs::exists("out.raw"));
    EXPECT_FALSE(fs::exists("out._ma"));  // no spots: no new store
}

TEST_F(IntCmdRun, ALaterRunsFailureIsWarnedAndTheEarlierRunsStayComplete) {
    setInt("$1", "a_0001.qfrm,b_0001.qfrm,c_0001.qfrm");
    setInt("$2", "a.raw,b.raw,c.raw");
    mFake.failRun = 1;
    int status = 0;
    const std::string what = fails("INTEGRATE", &status);
    EXPECT_EQ(status, code(20));
    EXPECT_TRUE(contains(what, "Frame 7 failed: scripted")) << what;
    EXPECT_EQ(mFake.runs.size(), 2u) << "no run after the failed one";
    EXPECT_EQ(idsIn("a.raw"), std::vector<int>({10, 11, 12}));
    EXPECT_FALSE(fs::exists("b.raw"));
    EXPECT_FALSE(fs::exists("unsorted.raw"));
    listClose();
    const std::string listing = readFile("b._ls");
    const size_t warn = listing.find("Frame 7 failed: scripted");
    ASSERT_NE(warn, std::string::npos) << listing;
    EXPECT_NE(listing.find("Post-processing previously integrated runs...", warn),
              std::string::npos)
        << listing;
    // the follow-on commands hold the last complete run
    EXPECT_EQ(value("FILTER", "$1"), "a.raw");
    EXPECT_EQ(value("SORT", "$2"), "$NULL");
}

// A run that runs out of memory fails as INTEGRATE's lack of memory: the first run fails the
// command; a later one is warned, and the runs before it are finished first.
TEST_F(IntCmdRun, ARunOutOfMemorySaysSoAndNamesTheCommand) {
    const char* const kText =
        "Integration exited with error: out of memory while running INTEGRATE";
    for (const int failRun : {0, 1}) {
        if (failRun > 0) {
            TearDown();
            SetUp();
        }
        setInt("$1", "a_0001.qfrm,b_0001.qfrm");
        setInt("$2", "a.raw,b.raw");
        mFake.failRun = failRun;
        mFake.bOutOfMemory = true;
        int status = 0;
        const std::string what = fails("INTEGRATE", &status);
        EXPECT_EQ(status, code(20)) << failRun;
        EXPECT_TRUE(contains(what, kText)) << failRun << ": " << what;
        EXPECT_EQ(fs::exists("a.raw"), failRun == 1) << failRun;
        EXPECT_FALSE(fs::exists("b.raw")) << failRun;
        EXPECT_FALSE(fs::exists("unsorted.raw")) << failRun;
    }
}

TEST_F(IntCmdRun, FollowOnCommandsArePrefilledAfterEachRun) {
    setValue("SORT", "$2", "stale.raw");
    setInt("$1", "a_0001.qfrm,b_0001.qfrm");
    setInt("$2", "a.raw,b.raw");
    setInt("/TITLE", "Demo");
    setInt("/ORIENTATION", "pa.krp,pb.krp");
    setInt("/LATTICE", "C");
    setInt("/K2", "5");
    setInt("/L2", "A");
    setInt("/GSVD", "0.0002");
    setInt("/GMARQ", "0.003");
    setInt("/CYCLIM", "17");
    setInt("/GMIN", "2");
    EXPECT_EQ(run("INTEGRATE", true), 0);
    const std::map<std::pair<std::string, std::string>, std::string> want = {
        {{"FILTER", "/TITLE"}, "Filter [Demo]"},
        {{"GLOBAL", "/TITLE"}, "Global cell from [Demo]"},
        {{"SORT", "/TITLE"}, "Sort [Demo]"},
        {{"STATISTICS", "/TITLE"}, "Statistics from [Demo]"},
        {{"SORT", "$1"}, "a.raw"},
        {{"SORT", "$2"}, "b.raw"},
        {{"SORT", "$3"}, "$NULL"},
        // after two runs FILTER and STATISTICS take the merged file and its listing
        {{"FILTER", "$1"}, "m.raw"},
        {{"STATISTICS", "$1"}, "m.raw"},
        {{"SORT", "/OUTPUT"}, "m.raw"},
        {{"GLOBAL", "$1"}, "a._ma"},
        {{"GLOBAL", "$2"}, "pb.krp"},
        {{"GLOBAL", "$3"}, "g.krp"},
        {{"FILTER", "/LISTFILE"}, "m._ls"},
        {{"SORT", "/LISTFILE"}, "b._ls"},
        {{"STATISTICS", "/LISTFILE"}, "m._ls"},
        {{"FILTER", "/POINTGROUP"}, "mmm"},
        {{"STATISTICS", "/LATTICE"}, "C"},
        {{"STATISTICS", "/ORIENTATION"}, "pb.krp"},
        {{"STATISTICS", "/SMAP"}, "1"},
        {{"SORT", "/SMAP"}, "1"},
        {{"GLOBAL", "/K2"}, "5"},
        {{"GLOBAL", "/L2"}, "A"},
        {{"GLOBAL", "/CYCLIM"}, "17"},
        {{"GLOBAL", "/MIN"}, "2"},
    };
    for (const auto& [key, v] : want) EXPECT_EQ(value(key.first, key.second), v) << key.second;
    EXPECT_DOUBLE_EQ(zentPoolFindCmd("GLOBAL")->getArgAsReal("/SVD", false), 0.0002);
    EXPECT_DOUBLE_EQ(zentPoolFindCmd("GLOBAL")->getArgAsReal("/MARQ", false), 0.003);
}

// A parameter file with the given sample map, or none.
TEST_F(IntCmdRun, ASampleMapFromTheParameterFileIsWrittenOutForSortAndFilter) {
    writeKrp("m.krp", {1, 1, -2});
    setInt("/SMAP", "$krp");
    setInt("/ORIENTATION", "m.krp");
    EXPECT_EQ(run("INTEGRATE", true), 0);
    EXPECT_EQ(value("SORT", "/SMAP"), "1,1,-2");
    EXPECT_EQ(value("FILTER", "/SMAP"), "1,1,-2");
    EXPECT_EQ(value("STATISTICS", "/SMAP"), "$krp");
    EXPECT_EQ(value("STATISTICS", "/ORIENTATION"), "m.krp");

    // a parameter file without a map is the parameter-file reader's error
    SetUp();
    writeKrp("n.krp", {});
    setInt("/SMAP", "$KRP");
    setInt("/ORIENTATION", "n.krp");
    int status = 0;
    const std::string what = fails("INTEGRATE", &status);
    EXPECT_TRUE(contains(what, "KRP")) << what;
    EXPECT_TRUE(contains(what, "n.krp")) << what;
    EXPECT_TRUE(mFake.runs.empty());
}

TEST_F(IntCmdRun, GlobalOutputNameAvoidsEveryGivenNameAndKeepsASpinExtension) {
    struct Case {
        const char* out;
        const char* krp;
        const char* frame;
        const char* want;
    };
    const Case kCases[] = {
        {"ylid.raw", "p.krp", "f_0001.qfrm", "ylig.krp"},
        {"ylid.raw", "p.SPIN", "f_0001.qfrm", "ylig.SPIN"},
        {"ylid.raw", "p.Spin", "f_0001.qfrm", "ylig.Spin"},
        {"ylid.raw", "p._pr", "f_0001.qfrm", "ylig.krp"},
        // a parameter file or a first frame already called so moves the letter on
        {"ylid.raw", "ylig.krp", "f_0001.qfrm", "ylih.krp"},
        {"ylid.raw", "p.krp", "ylig.qfrm", "ylih.krp"},
    };
    for (const Case& c : kCases) {
        SetUp();
        setInt("$2", c.out);
        setInt("$1", c.frame);
        setInt("/ORIENTATION", c.krp);
        // the command reads the runs' parameter file before them; "._pr" is the older form
        if (std::string(c.krp).ends_with("._pr"))
            writeFile(c.krp,
                      "NAME: p\nWAVE: 0.7107\nORT1: 0.05 0 0\nORT2: 0 0.09 0\nORT3: 0 0 0.07\n"
                      "DIST: 5.5\nDETP: 0 0 0 0 0 0\nXCYC: 256 256\n");
        else
            writeKrp(c.krp, {});
        EXPECT_EQ(run("INTEGRATE", true), 0) << c.krp;
        EXPECT_EQ(value("GLOBAL", "$3"), c.want) << c.krp << " " << c.frame;
    }
}

TEST_F(IntCmdRun, AnEleventhRunAddsNoSortInput) {
    std::string frames, outs;
    for (int i = 1; i <= 11; ++i) {
        frames += (i > 1 ? "," : "") + std::string("r") + std::to_string(i) + "_0001.qfrm";
        outs += (i > 1 ? "," : "") + std::string("r") + std::to_string(i) + ".raw";
    }
    setInt("$1", frames);
    setInt("$2", outs);
    EXPECT_EQ(run("INTEGRATE", true), 0);
    EXPECT_EQ(mFake.runs.size(), 11u);
    EXPECT_EQ(value("SORT", "$1"), "r1.raw");
    EXPECT_EQ(value("SORT", "$9"), "r9.raw");
    EXPECT_EQ(value("SORT", "$A"), "r10.raw");
    EXPECT_EQ(value("FILTER", "$1"), "rm.raw");
    EXPECT_EQ(idsIn("rm.raw").size(), 33u);
}

TEST_F(IntCmdRun, TheOutputNameTheRequestUsedIsTheOneHandedOn) {
    mFake.renameExt = ".hkl";
    EXPECT_EQ(run("INTEGRATE", true), 0);
    EXPECT_EQ(idsIn("out.hkl").size(), 3u);
    EXPECT_FALSE(fs::exists("out.raw"));
    EXPECT_EQ(value("FILTER", "$1"), "out.hkl");
    EXPECT_EQ(value("SORT", "$1"), "out.hkl");
}

}  // namespace

// ---- after the runs ----------------------------------------------------------------------------

// The cell of a parameter file's first component, from its orientation matrix.
std::vector<double> cellOf(const std::string& name) {
    KRP k;
    k.read(name, "", nullptr, 0.0);
    float cell[6];
    geoGetCell(k.m_faOrt[0], cell);
    return std::vector<double>(cell, cell + 6);
}

// Runs whose strong spots are the generator's truth, started from a cell a few parts in a
// thousand off, so that the global refinement has something to find.
class IntCmdAfter : public IntCmdRun {
  protected:
    void SetUp() override {
        IntCmdRun::SetUp();
        mPlan = genPlan(GenOptions());
        genWriteSideFiles(mPlan);
        KRP k;
        k.read("demo.krp", "", nullptr, 0.0);
        const double scale[3] = {1.004, 0.997, 1.002};
        float ort[9];
        k.getOrt(ort, 0);
        for (int col = 0; col < 3; ++col)
            for (int r = 0; r < 3; ++r) ort[r + 3 * col] /= static_cast<float>(scale[col]);
        k.setOrt(ort, 0);
        k.write("start.krp", "", false);
        setInt("$1", "xa_0001.qfrm");
        setInt("$2", "xa.raw");
        setInt("/ORIENTATION", "start.krp");
        setInt("/GLOBAL", "Y");
        setInt("/NSIM", "0");
        mFake.plan = &mPlan;
    }

    void twoRuns() {
        setInt("$1", "xa_0001.qfrm,xb_0001.qfrm");
        setInt("$2", "xa.raw,xb.raw");
    }

    void expectTrueCell(const std::string& name) {
        const std::vector<double> cell = cellOf(name);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(cell[i], mPlan.cell[i], 0.0005 * mPlan.cell[i]) << name << " " << i;
        for (int i = 3; i < 6; ++i) EXPECT_NEAR(cell[i], mPlan.cell[i], 0.02) << name << " " << i;
    }

    GenPlan mPlan;
};

TEST_F(IntCmdAfter, GlobalRefinementWritesTheMergedNamesParameterFiles) {
    struct Case {
        int runs;
        const char* k2;
        bool merged, unconstrainedFile;
        const char* listing;  // where the refinement is listed
    };
    const Case kCases[] = {
        {1, "0", false, false, "xa._ls"},
        {2, "0", true, false, "xm._ls"},
        {2, "5", true, true, "xm._ls"},
    };
    for (const Case& c : kCases) {
        SetUp();
        if (c.runs == 2) twoRuns();
        setInt("/K2", c.k2);
        EXPECT_EQ(run("INTEGRATE", true), 0) << c.runs << " " << c.k2;
        const std::string what = std::to_string(c.runs) + " runs, /K2=" + c.k2;
        // the start was off by more than the tolerance
        EXPECT_GT(std::fabs(cellOf("start.krp")[0] - mPlan.cell[0]), 0.002 * mPlan.cell[0]);
        expectTrueCell("xm.krp");
        EXPECT_EQ(fs::exists("xu.krp"), c.unconstrainedFile) << what;
        if (c.unconstrainedFile) expectTrueCell("xu.krp");
        EXPECT_EQ(fs::exists("xm.raw"), c.merged) << what;
        EXPECT_EQ(idsIn("xm.raw").size(), c.merged ? 6u : 1u) << what;
        EXPECT_EQ(value("FILTER", "$1"), c.merged ? "xm.raw" : "xa.raw") << what;
        EXPECT_EQ(value("STATISTICS", "/LISTFILE"), c.merged ? "xm._ls" : "xa._ls") << what;

        listClose();
        const std::string l = readFile(c.listing);
        const std::vector<std::string> order = {
            "Unconstrained global unit cell refinement ==============",
            "Maximum allowed reflections =       8192",
            "End global unit cell refinement =========================",
        };
        size_t at = 0;
        for (const std::string& part : order) {
            const size_t p = l.find(part, at);
            EXPECT_NE(p, std::string::npos) << what << ": " << part << "\n" << l;
            if (p != std::string::npos) at = p;
        }
        EXPECT_EQ(contains(l, "Constrained global unit cell refinement ====="), c.unconstrainedFile)
            << what;
        // the store is kept for a later GLOBAL
        EXPECT_TRUE(fs::exists("xa._ma")) << what;
    }
}

TEST_F(IntCmdAfter, DerivedNamesAvoidTheGivenParameterFile) {
    // a parameter file named as the merged one would be is never overwritten
    fs::copy_file("start.krp", "xm.krp");
    const std::string before = readFile("xm.krp");
    setInt("/ORIENTATION", "xm.krp");
    twoRuns();
    EXPECT_EQ(run("INTEGRATE", true), 0);
    EXPECT_EQ(readFile("xm.krp"), before);
    EXPECT_EQ(idsIn("xn.raw").size(), 6u);
    expectTrueCell("xn.krp");
}

TEST_F(IntCmdAfter, TheReflectionLimitIsHeldToItsRange) {
    struct Case {
        const char* limit;
        int used;
    };
    const Case kCases[] = {{"5", 20}, {"100000", 100000}};
    for (const Case& c : kCases) {
        SetUp();
        setInt("/GREFLIM", c.limit);
        EXPECT_EQ(run("INTEGRATE", true), 0) << c.limit;
        char line[64];
        std::snprintf(line, sizeof line, "Maximum allowed reflections = %10d", c.used);
        listClose();
        EXPECT_TRUE(contains(readFile("xa._ls"), line)) << c.limit;
    }
    // a limit beyond the range never reaches the command
    SetUp();
    int status = 0;
    const std::string what = fails("INTEGRATE /GREFLIM=500000", &status);
    EXPECT_TRUE(contains(what, "GREFLIM")) << what;
    EXPECT_TRUE(mFake.runs.empty());
}

TEST_F(IntCmdAfter, AFailedRefinementStopsBeforeTheConstrainedOne) {
    mFake.bNoSpots = true;
    twoRuns();
    setInt("/K2", "5");
    int status = 0;
    const std::string what = fails("INTEGRATE", &status);
    EXPECT_EQ(status, code(12)) << what;
    EXPECT_TRUE(
        contains(what, "Global refinement error: Too few reflections for final cell refinement"))
        << what;
    listClose();
    const std::string l = readFile("xm._ls");
    EXPECT_TRUE(contains(l, "Unconstrained global unit cell refinement")) << l;
    EXPECT_FALSE(contains(l, "Constrained global unit cell refinement")) << l;
    EXPECT_FALSE(fs::exists("xu.krp"));
    // the merge before it is complete, its parameter file the copy of the given one
    EXPECT_EQ(idsIn("xm.raw").size(), 6u);
    EXPECT_EQ(cellOf("xm.krp"), cellOf("start.krp"));
}

// The corrected intensity of the last observation of the check reflection at s = 0.3, the
// exposure time of each record and its intensity.
double lastCheckIntensity(const std::string& name) {
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "r", &ier);
    if (!fp) return -1;
    RfReflection r;
    double out = -1;
    while (rfReadLine(fp, &r) == 0)
        if (r.iHKLs.h() == 2 && r.fAccumTime == 2.0f) out = r.fI;
    rfClose(fp);
    return out;
}

TEST_F(IntCmdRun, DecayCorrectionWritesTheTimeDecayFilesFromTheLastFileMade) {
    struct Case {
        int runs;
        const char* input;  // the file corrected
    };
    const Case kCases[] = {{1, "xa.raw"}, {2, "xm.raw"}};
    for (const Case& c : kCases) {
        SetUp();
        KRP k;
        k.setAlphaBar(0.7f);
        k.write("p.krp", "", true);
        mFake.bChecks = true;
        setInt("$1", c.runs == 1 ? "xa_0001.qfrm" : "xa_0001.qfrm,xb_0001.qfrm");
        setInt("$2", c.runs == 1 ? "xa.raw" : "xa.raw,xb.raw");
        setInt("/NODECAY", "N");
        setInt("/STRONG", "10");
        EXPECT_EQ(run("INTEGRATE", true), 0) << c.runs;
        // the uncorrected input, then its correction by 1 - (slope s^2 + b) t
        EXPECT_NEAR(lastCheckIntensity(c.input), 890.0, 0.01) << c.runs;
        EXPECT_NEAR(lastCheckIntensity("xt.raw"), 987.9, 0.05) << c.runs;

        KRP t;
        t.read("xt.krp", "", nullptr, 0.0);
        EXPECT_EQ(t.getZentTdNRefl(), 2) << c.runs;
        // asin(0.1 * 0.7) and asin(0.3 * 0.7)
        EXPECT_NEAR(t.getZentTdThMin(), 4.013987, 1e-3) << c.runs;
        EXPECT_NEAR(t.getZentTdThMax(), 12.122352, 1e-3) << c.runs;
        listClose();
        EXPECT_TRUE(contains(readFile("xt._ls"), "Time-decay correction ================"));
        EXPECT_EQ(value("FILTER", "$1"), "xt.raw");
        EXPECT_EQ(value("STATISTICS", "$1"), "xt.raw");
        EXPECT_EQ(value("FILTER", "/LISTFILE"), "xt._ls");
        EXPECT_EQ(value("STATISTICS", "/LISTFILE"), "xt._ls");
    }
}

TEST_F(IntCmdRun, DecayNamesAvoidTheGivenParameterFileAndFirstFrame) {
    struct Case {
        const char* krp;
        const char* frame;
        const char* want;
    };
    const Case kCases[] = {{"p.krp", "f1_0001.qfrm", "xt"},
                           {"xt.krp", "f1_0001.qfrm", "xu"},
                           {"p.krp", "xt.qfrm", "xu"}};
    for (const Case& c : kCases) {
        SetUp();
        writeKrp(c.krp, {});
        const std::string before = readFile(c.krp);
        setInt("$1", c.frame);
        setInt("$2", "xa.raw");
        setInt("/ORIENTATION", c.krp);
        setInt("/NODECAY", "N");
        EXPECT_EQ(run("INTEGRATE", true), 0) << c.krp << " " << c.frame;
        const std::string want = c.want;
        EXPECT_EQ(idsIn(want + ".raw"), idsIn("xa.raw")) << c.krp << " " << c.frame;
        EXPECT_TRUE(fs::exists(want + ".krp")) << c.krp << " " << c.frame;
        EXPECT_EQ(readFile(c.krp), before) << c.krp;
        EXPECT_EQ(value("FILTER", "$1"), want + ".raw");
    }
}

TEST_F(IntCmdRun, AnUnreadableParameterFileOnlyWarnsAndTheCorrectedReflectionsAreMade) {
    mFake.removeKRP = "p.krp";
    setInt("$2", "xa.raw");
    setInt("/NODECAY", "N");
    EXPECT_EQ(run("INTEGRATE", true), 0);
    listClose();
    EXPECT_TRUE(contains(readFile("xt._ls"),
                         "Can't read .krp/.spin file p.krp. No *t.* output .krp/.spin file "
                         "written!"));
    EXPECT_EQ(idsIn("xt.raw").size(), 3u);
    EXPECT_FALSE(fs::exists("xt.krp"));
}

TEST_F(IntCmdRun, ALaterFailureLeavesTheFirstRunFilteredCorrectedAndThenFails) {
    mFake.failRun = 1;
    mFake.bTPR = true;
    setInt("$1", "xa_0001.qfrm,xb_0001.qfrm");
    setInt("$2", "xa.raw,xb.raw");
    setInt("/TOPFILT", "Y");
    setInt("/KEEP", "Y");
    setInt("/NODECAY", "N");
    int status = 0;
    const std::string what = fails("INTEGRATE", &status);
    EXPECT_EQ(status, code(20)) << what;
    EXPECT_TRUE(contains(what, "Integration exited with error: ")) << what;
    EXPECT_TRUE(contains(what, "Frame 7 failed: scripted")) << what;
    // no merge of a single run; the topped-peak filter kept the unfiltered file
    EXPECT_FALSE(fs::exists("xm.raw"));
    EXPECT_TRUE(fs::exists("xa_uf.raw"));
    EXPECT_EQ(idsIn("xt.raw"), idsIn("xa.raw"));
    EXPECT_EQ(value("FILTER", "$1"), "xt.raw");
}

TEST_F(IntCmdRun, LocalAveragesNeedARefinementFrequency) {
    struct Case {
        const char* lsfreq;
        const char* verbosity;
        bool listed;
    };
    // the pool holds the verbosity at 1 or more
    const Case kCases[] = {{"1", "1", true}, {"2", "3", true}, {"0", "1", false}};
    for (const Case& c : kCases) {
        SetUp();
        setInt("/LSFREQ", c.lsfreq);
        setInt("/VERBOSITY", c.verbosity);
        EXPECT_EQ(run("INTEGRATE", true), 0);
        listClose();
        EXPECT_EQ(contains(readFile("out._ls"), "Local LS refinement averages =============="),
                  c.listed)
            << c.lsfreq << " " << c.verbosity;
    }
}

TEST_F(IntCmdRun, EveryComponentOfAModulatedSampleCarriesItsQVectorsIntoTheDecayFile) {
    // a stale Q-vector on the third component goes; both components of sample 1 get its one,
    // though the file held the vectors of one slot only
    KRP k;
    k.setNumComponents(3);
    k.setAlphaBar(0.7f);
    const float stale[3] = {0.1f, 0.2f, 0.3f};
    k.setQVec(stale, 2);
    k.write("p.krp", "", true);
    setInt("/SMAP", "1,1,2");
    setInt("$2", "xa.raw");
    setInt("/NODECAY", "N");
    mFake.shapeModel = [](SampCompound* samp) {
        xrayc::XCVector<double> q(3, 0);
        q.az(0) = 0.5;
        q.az(2) = 0.25;
        samp->s_addQ(0, q);
    };
    EXPECT_EQ(run("INTEGRATE", true), 0);
    KRP t;
    t.read("xt.krp", "", nullptr, 0.0);
    const int want[3] = {1, 1, 0};
    for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(t.getnQVec(c), want[c]) << c;
        if (want[c] == 0) continue;
        float v[3];
        ASSERT_EQ(t.getQVec(v, 0, c), 0);
        EXPECT_EQ(v[0], 0.5f) << c;
        EXPECT_EQ(v[1], 0.0f) << c;
        EXPECT_EQ(v[2], 0.25f) << c;
    }
}

TEST_F(IntCmdRun, TheMergeFiltersToppedPeaksOnceAndCopiesTheFirstParameterFile) {
    // the first run's prime step starts the all-runs statistics; the stand-in has none
    ovrInit();
    KRP second;
    second.setAlphaBar(0.5f);
    second.write("pb.krp", "", true);
    mFake.bTPR = true;
    setInt("$1", "xa_0001.qfrm,xb_0001.qfrm");
    setInt("$2", "xa.raw,xb.raw");
    setInt("/ORIENTATION", "pa.krp,pb.krp");
    setInt("/TOPFILT", "Y");
    setInt("/KEEP", "Y");
    EXPECT_EQ(run("INTEGRATE", true), 0);
    // the runs' own files are left to the merge's filter
    EXPECT_FALSE(fs::exists("xa_uf.raw"));
    EXPECT_FALSE(fs::exists("xb_uf.raw"));
    EXPECT_TRUE(fs::exists("xm_uf.raw"));
    EXPECT_EQ(idsIn("xm.raw"), (std::vector<int>{10, 11, 12, 20, 21, 22}));
    // without the global refinement the merged parameter file is the first run's (the copy
    // gets its own date and time)
    const auto body = [](const std::string& name) {
        const std::string t = readFile(name);
        return t.substr(t.find('\n'));
    };
    EXPECT_EQ(body("xm.krp"), body("pa.krp"));
    EXPECT_NE(body("pa.krp"), body("pb.krp"));
    EXPECT_FALSE(fs::exists("xu.krp"));
    EXPECT_EQ(value("SORT", "/OUTPUT"), "xm.raw");
    // the merge's own listing: the summary of both runs, the sort of their files, the merged
    // file's statistics
    listClose();
    const std::string l = readFile("xm._ls");
    // the runs' files merged as they are (no model: no sort into groups)
    const std::vector<std::string> order = {
        "Global Integration Statistics for all runs",
        "Number of spots read:                           6",
        "Merging input files\n              1 xa.raw\n              2 xb.raw",
        "6 spot components in 6 spots written to file xm.raw",
        "Filtering missing-volume reconstructed intensities in xm.raw",
        "Statistics for reflections in xm.raw"};
    size_t at = 0;
    for (const std::string& part : order) {
        const size_t p = l.find(part, at);
        ASSERT_NE(p, std::string::npos) << part << "\n" << l;
        at = p;
    }
    EXPECT_FALSE(contains(l, "Sorting to output file")) << l;
}
