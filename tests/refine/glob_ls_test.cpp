/*
 * Drives the global cell refinement from storing spots to writing results, and judges it by return
 * codes, error texts, recorded warnings, the listing and the files left behind. Tests that refine
 * first store spots, then reopen the store with globlsReinit, hand over a starting model with
 * globlsSetGuesses and call globls. The store, the working models, the refinement settings and the
 * warning sender are state outside the fixture, so a test that changes the settings puts the
 * suite's values back, and the fixture releases the held file. The tests work by relative file
 * names inside a temporary directory. The first test depends on being the first to run.
 */
#include "refine/glob_ls.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/list_lib.h"
#include "crystal/krp_lib.h"
#include "crystal/symm_lib.h"
#include "geometry/coordlib.h"
#include "refine/mafile.h"
#include "refine/zentals.h"
#include "tests/refine/ls_obs_util.h"
#include "tests/shell/temp_dir.h"
#include "tests/xrayc/fsize_limit.h"
#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"

namespace {

namespace fs = std::filesystem;
using lsobs::Obs;

// Builds a full error code with the module's number in the upper 16 bits and the error's own
// number in the lower ones: errCode(4) is 2025 * 65536 + 4 = 132710404.
int errCode(int ier) {
    return (2025 << 16) | ier;
}

// The code of the error f throws; 0 when it throws none.
template <class F>
int codeOf(F f, std::string* text = nullptr) {
    // Only XCErr is turned into a code; another exception type passes through and fails the test.
    // When f does not throw, text keeps what an earlier call put there, so it is worth reading
    // only after a nonzero code.
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        if (text) *text = e.what();
        return e.get();
    }
    return 0;
}

// Emptied by SetUp, and again by tests that want the warnings of a single globls call.
std::vector<std::string> gWarnings;  // "<level>:<text>"
void recordWarning(int level, const std::string& s, bool) {
    gWarnings.push_back(std::to_string(level) + ":" + s);
}

// A file that cannot be opened gives an empty string, not an error, so a comparison with expected
// text fails while a "does not contain" check would pass.
std::string readText(const std::string& name) {
    std::ifstream f(name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// The array arguments of globls have eight entries whatever the size of the model. This one is
// passed as the first of the two throughout most tests, and as both where the run is expected to
// stop early.
const int kNone[8] = {-9999, 0, 0, 0, 0, 0, 0, 0};
const int kZeros8[8] = {lsobs::kZerosHeld, lsobs::kZerosHeld, lsobs::kZerosHeld, lsobs::kZerosHeld,
                        lsobs::kZerosHeld, lsobs::kZerosHeld, lsobs::kZerosHeld, lsobs::kZerosHeld};

// The config source is a plain function without a context argument, so a test sets the answers
// through these two globals. -9999 is the answer for a value that is not configured, and
// fakeConfig gives it for unknown names too.
double gCfgPix = -9999.0, gCfgGrid = -9999.0;
double fakeConfig(const std::string& name) {
    return name == "/PIXPERCM" ? gCfgPix : name == "/CMTOGRID" ? gCfgGrid : -9999.0;
}

// Sets up the environment once for the suite, and gives each test an empty warning list, a new
// listing and no held spot file.
class Globls : public ::testing::Test {
  protected:
    // Entering the temporary directory comes first, because the later files are named relative to
    // it. The frame size is set in both the xrayc and the coordinate library, which hold it
    // separately.
    static void SetUpTestSuite() {
        sDir = enterTempDir("glob_ls_test", &sOld);
        symmInit();
        xrayc::frmSetPixelsPerCm(100.0f, 0.5f);
        xrayc::frmSetFrameSize(1024, 1024);
        coordSetFrameSize(1024, 1024);
        listSetHidden(true);
        listSetWarningSender(recordWarning);
        // refinements here are checked for their cells; the simulations have tests of their own
        zentalsMonteCarloPar().m_nsimulations = 0;
        // The fifth argument is the number of cycles: 25 here, lowered by tests that do not need a
        // converged result and then put back.
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 25, 0);
    }
    // The held file is released while the temporary directory is still the current one. The
    // settings outlive the suite, so it ends with 0.0001 and 1 in place of its own 1e-6 and 0.
    static void TearDownTestSuite() {
        globlsTerm("KEEP");
        listSetWarningSender(nullptr);
        zentalsMonteCarloPar().init();
        zentalsSetWtAndFilt(2, 0.0001f, 0.001f, 1.0f, 25, 1);
        leaveTempDir(sOld, sDir);
    }
    void SetUp() override {
        gWarnings.clear();
        listOpen("glob._ls", "", true);
    }
    // Releases a file that a test still holds, also after a failed ASSERT; otherwise the next
    // test's globlsInit would throw error 3. Dropping the config source keeps fakeConfig from
    // answering in later tests.
    void TearDown() override {
        globlsTerm("KEEP");
        listClose();
        globlsSetConfigSource(nullptr);
    }

    // The listing so far; the list file is opened afresh.
    static std::string listing() {
        // Closing comes first so that buffered text reaches the file before it is read. Since the
        // list starts afresh, a second call in the same test returns just what was printed after
        // the first.
        listClose();
        const std::string s = readText("glob._ls");
        listOpen("glob._ls", "", true);
        return s;
    }

    // Writes a strong-spot file: a detector-parameter record for samp, then per entry of
    // counts that many spots of file component (index + 1), cycling through obs[index] and
    // tagged with the distance -(k + 1) for the k-th spot of the component (a distance not
    // above 0 is not used by the refinement).
    static void writeSpots(const std::string& name, const SampCompound& samp,
                           const std::vector<int>& counts,
                           const std::vector<std::vector<Obs>>& obs) {
        // With intensity 50 and sigma 1, the spots lie far above the threshold of 3 sigma, so the
        // number stored equals the number asked for.
        globlsInit(name, "", 3.0);
        globlsPutDetpar(100.0f, 0.5f, samp);
        for (size_t c = 0; c < counts.size(); ++c) {
            // When counts has more entries than obs, the surplus components reuse the last list:
            // counts {10000, 5000} with one list gives component 2 the spots of component 1.
            // Neither obs nor a list in use may be empty, as size() - 1 would wrap and the modulo
            // below would divide by zero.
            const std::vector<Obs>& o = obs[std::min(c, obs.size() - 1)];
            for (int k = 0; k < counts[c]; ++k) {
                const Obs& r = o[static_cast<size_t>(k) % o.size()];
                EXPECT_EQ(globlsPutRefl(static_cast<int>(c) + 1, r.hkl, r.sang, 50.0f, 1.0f,
                                        CoordXYGeo(r.x, r.y), r.wx, r.wy, r.wz,
                                        -static_cast<float>(k + 1), r.ind),
                          0);
            }
        }
        globlsTerm("KEEP");
    }

    // Tags of the spots queued for file component f.
    static std::vector<int> tags(int f) {
        // f counts from 0 here, while the component in the file counts from 1. The tag undoes the
        // distance set by writeSpots: the third spot has k = 2 and distance -3, and 3 - 1 gives 2
        // again. A float holds such whole numbers exactly.
        std::vector<int> t;
        for (int i = 0; i < zentaLSGetQueueSize(f); ++i) {
            const ZentaLSRefl* r = nullptr;
            zentaLSGetRefl(f, i, &r);
            t.push_back(static_cast<int>(-r->m_dnominal) - 1);
        }
        return t;
    }

    static fs::path sOld, sDir;
};

fs::path Globls::sOld, Globls::sDir;

// Runs first: the working models do not exist before the first globlsSetGuesses.
TEST_F(Globls, RefusesToRunWithoutAFileOrWorkingModelsAndSaysWhy) {
    const SampCompound s = lsobs::model({1});
    // The preset values differ from the expected ones, which shows that a refused run still
    // overwrites the error text and sets the component count to 0.
    std::string err = "old";
    int nc = -1;
    EXPECT_EQ(
        globls("T", "in.krp", "", "out.krp", "", &s, kNone, kNone, true, 0.0, 1000, 0, &nc, &err),
        -1);
    EXPECT_EQ(err, "Attempt to perform global LS with no allocated ._ma file");
    EXPECT_EQ(nc, 0);
    // With a file now held, the run gets past the first check and stops at the missing working
    // models. The fixture's TearDown releases the file.
    globlsInit("first._ma", "", 3.0);
    EXPECT_EQ(
        globls("T", "in.krp", "", "out.krp", "", &s, kNone, kNone, true, 0.0, 1000, 0, &nc, &err),
        -1);
    EXPECT_EQ(err, "Attempt to perform global LS with no allocated sample classes");
    // neither case prints anything
    EXPECT_FALSE(contains(listing(), "Performing"));
}

// Walks one store through its life: use before opening, a refused second opening, filtering on
// saving, closing, and reopening after a failed attempt.
TEST_F(Globls, HoldsOneFileAtATimeAndReleasesItOnlyThroughTerm) {
    const SampCompound s = lsobs::model({1});
    EXPECT_EQ(globlsTerm("KEEP"), 0);  // nothing held
    const float hkl[3] = {1, 2, 3};
    const int ind[6] = {1, 2, 3, 0, 0, 0};
    const SangAngles a{};
    std::string text;
    // A spot at 10 sigma, which passes the threshold of 3; the same call throws while no file is
    // held and returns 0 once one is.
    auto put = [&] {
        return globlsPutRefl(1, hkl, a, 10.0f, 1.0f, CoordXYGeo(1, 2), 1, 1, 1, 0, ind);
    };
    EXPECT_EQ(codeOf(put, &text), errCode(4));
    EXPECT_TRUE(contains(text, "Attempt to write to unopen ._ma file")) << text;
    EXPECT_EQ(codeOf([&] { globlsPutDetpar(100.0f, 0.5f, s); }, &text), errCode(1));
    EXPECT_TRUE(contains(text, "Can't open ._ma file: ._ma file")) << text;

    EXPECT_EQ(globlsInit("life._ma", "", 3.0), 0);
    EXPECT_TRUE(contains(listing(), "Saving spots >     3.00 sigma(I) in life._ma"));
    // Both ways of opening are refused while a file is held, even for the name already held, and
    // the refused globlsInit must not create its file.
    EXPECT_EQ(codeOf([] { globlsInit("other._ma", "", 3.0); }, &text), errCode(3));
    EXPECT_TRUE(contains(text, "Attempt to re-initialize global LS without intervening cleanup"));
    EXPECT_EQ(codeOf([] { globlsReinit("life._ma", ""); }), errCode(3));
    EXPECT_FALSE(fs::exists("other._ma"));

    globlsPutDetpar(100.0f, 0.5f, s);
    // sigma 0 and a spot below the threshold are not saved
    const float sig[] = {0.0f, 1.0f};
    const float fi[] = {10.0f, 2.9f};
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(globlsPutRefl(1, hkl, a, fi[i], sig[i], CoordXYGeo(1, 2), 1, 1, 1, 0, ind), 0);
    EXPECT_EQ(put(), 0);
    globlsTerm("KEEP");
    // One detector-parameter record and the one accepted spot, 88 bytes each, make 176 bytes; a
    // wrongly saved weak spot would add another 88.
    EXPECT_EQ(fs::file_size("life._ma"), 2u * 88u);

    // a file that cannot be opened stays held until the next term
    EXPECT_NE(codeOf([] { globlsReinit("missing._ma", ""); }), 0);
    EXPECT_EQ(codeOf([] { globlsInit("life2._ma", "", 3.0); }), errCode(3));
    // Term succeeds although the file it is asked to delete was not there, and it frees the module
    // for the reopening that follows.
    EXPECT_EQ(globlsTerm("DELETE"), 0);
    EXPECT_EQ(globlsReinit("life._ma", ""), 0);
    EXPECT_TRUE(contains(listing(), "Reading spots from life._ma"));
}

TEST_F(Globls, TermRemovesTheFileForADeleteStatusOrAnEmptyPartialOne) {
    struct Case {
        const char* status;
        bool removed;
    };
    // a failed command's store ("partial") without spots leaves no file either
    const Case kCases[] = {{"delete", true}, {"DELETED", true}, {"KEEP", false},
                           {"Delet", false}, {"", false},       {"partial", true}};
    for (const Case& c : kCases) {
        globlsInit("term._ma", "", 3.0);
        EXPECT_EQ(globlsTerm(c.status), 0);
        EXPECT_EQ(!fs::exists("term._ma"), c.removed) << c.status;
        // Clears away the files that were kept, so that the next case's existence check cannot be
        // met by an old one.
        fs::remove("term._ma");
    }
}

// A store that cannot be completed (a full disk, here a file-size limit) is told by the term that
// keeps it, with the system's error number; the store of the name stays as it was.
TEST_F(Globls, TermTellsAStoreThatCannotBeCompleted) {
    { std::ofstream("kept._ma") << "an earlier store"; }
    const SampCompound s = lsobs::model({1});
    const float hkl[3] = {1, 2, 3};
    const int ind[6] = {1, 2, 3, 0, 0, 0};
    // The name is already taken by another file. Opening a new store must leave that file's
    // content alone until the new one is complete.
    ASSERT_EQ(globlsInit("kept._ma", "", 3.0), 0);
    int rc = 0;
    {
        // The limit applies within this block, so the checks that follow run without it. The two
        // records need 176 bytes, which is over the 100 allowed.
        const testutil::FileSizeLimit limit(100);  // one record of 88 bytes fits, the second not
        ASSERT_TRUE(limit.set());
        globlsPutDetpar(100.0f, 0.5f, s);
        // The return value is not checked here, because the failure is expected from the term
        // below.
        globlsPutRefl(1, hkl, SangAngles{}, 10.0f, 1.0f, CoordXYGeo(1, 2), 1, 1, 1, 0, ind);
        rc = globlsTerm("KEEP");
    }
    EXPECT_EQ(rc, EFBIG);
    EXPECT_EQ(readText("kept._ma"), "an earlier store");
    // The unfinished temporary file has to be gone as well, not just kept from replacing the
    // earlier store.
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos) << e.path();
    fs::remove("kept._ma");
}

TEST_F(Globls, DetectorParametersComeFromTheFileUnlessBothAreConfigured) {
    const SampCompound s = lsobs::model({1, 1});
    globlsInit("det._ma", "", 3.0);
    globlsPutDetpar(56.25f, 0.75f, s);
    globlsTerm("KEEP");
    // a file of reflections only: components 1, 1, 2
    {
        // Goes through MaFile directly, without globlsPutDetpar, to get a file that has spots but
        // no detector parameters. Components 1 and 2 both occur, so it still counts as
        // multi-component.
        MaFile f;
        f.create("nodet._ma", "", 0.0);
        MaRecord r;
        for (int c : {1, 1, 2}) {
            r.m_iComponent = c;
            f.putRefl(r, 1.0f, 1.0f);
        }
    }
    struct Case {
        const char* file;
        double cfgPix, cfgGrid;
        int want;
        double pix, grid;
        bool mulcomp;
    };
    // Each value is settled by itself: a configured one wins, otherwise the file's record supplies
    // it. With det._ma and just 80.0 configured, the result is 80.0 from the configuration and
    // 0.75 from the file. The return is -1 as soon as one value is found in neither place, yet the
    // other one is still delivered.
    const Case kCases[] = {
        {"det._ma", -9999, -9999, 0, 56.25, 0.75, true},
        {"det._ma", 80.0, -9999, 0, 80.0, 0.75, true},
        {"nodet._ma", -9999, -9999, -1, -1.0, -1.0, true},
        {"nodet._ma", 80.0, -9999, -1, 80.0, -1.0, true},
        {"nodet._ma", 80.0, 0.25, 0, 80.0, 0.25, true},
        // -9000 itself counts as not configured
        {"nodet._ma", -9000.0, 0.25, -1, -1.0, 0.25, true},
    };
    for (const Case& c : kCases) {
        gCfgPix = c.cfgPix;
        gCfgGrid = c.cfgGrid;
        globlsSetConfigSource(fakeConfig);
        // -1.0 is the caller's own preset. It must survive for a value that is found nowhere,
        // which is what the -1.0 entries in the table check.
        double pix = -1.0, grid = -1.0;
        bool mulcomp = false, mulwant = false;
        int map[8] = {};
        EXPECT_EQ(globlsGetDetPar(c.file, "", &pix, &grid, &mulcomp, &mulwant, map), c.want)
            << c.file << " " << c.cfgPix;
        EXPECT_EQ(pix, c.pix) << c.file << " " << c.cfgPix;
        EXPECT_EQ(grid, c.grid) << c.file << " " << c.cfgPix;
        EXPECT_EQ(mulcomp, c.mulcomp) << c.file;
        if (std::string(c.file) == "det._ma") {
            EXPECT_EQ(map[1], 2);
        }
    }
    // unregistered: nothing counts as configured
    globlsSetConfigSource(nullptr);
    double pix = -1.0, grid = -1.0;
    bool mulcomp, mulwant;
    int map[8];
    EXPECT_EQ(globlsGetDetPar("nodet._ma", "", &pix, &grid, &mulcomp, &mulwant, map), -1);
    EXPECT_EQ(pix, -1.0);
}

// Spots of every component of the model, made from it with small errors.
std::vector<std::vector<Obs>> spotsOf(const SampCompound& s) {
    // The lists follow the order of the file components, sample after sample: model {1, 2} gives
    // three lists, the last two for the second sample. The seed grows with the lists made so far
    // (7, 8, 9), so components get different errors while a repeated call gives the same spots
    // again.
    std::vector<std::vector<Obs>> all;
    for (int is = 0; is < s.nSamples(); ++is)
        for (int j = 0; j < s.s_nComponents(is); ++j)
            all.push_back(lsobs::observeMany(s, is, j, 5, 0.05, 0.01, 7u + all.size()));
    return all;
}

TEST_F(Globls, ThinsTheSpotsEvenlyToTheMemoryBudget) {
    struct Case {
        std::vector<int> model;   // components per sample
        std::vector<int> counts;  // spots saved per file component
        int budget;
        const char* line;
        std::vector<int> queued;  // per file component
        int firstTag;             // first spot used of component 1
        int usedOfFirst100;       // spots of component 1 among its first 100 saved
    };
    // The first row has 40000 spots for a budget of 8192, a ratio of 4.9, so one in five is used:
    // 6000 + 2000 = 8000. In the second, 10000 spots against 6000 would give 5000 with every
    // second spot, so a ratio per hundred is used, 59 of which keep 5900. In the last, tags 0, 2,
    // ... 38 make up the 20 allowed.
    const Case kCases[] = {
        // the third of every five
        {{2},
         {30000, 10000},
         8192,
         "1 reflection will be stored in memory per 5 reflections read",
         {6000, 2000},
         2,
         20},
        // every second would use only 83 %: 59 of every 100
        {{1},
         {10000},
         6000,
         "59 reflections will be stored in memory per 100 reflections read",
         {5900},
         1,
         59},
        {{1},
         {500},
         500,
         "1 reflection will be stored in memory per 1 reflection read",
         {500},
         0,
         100},
        // component 2 lies beyond the model: read, not budgeted
        {{1},
         {10000, 5000},
         6000,
         "59 reflections will be stored in memory per 100 reflections read",
         {5900, 2950},
         1,
         59},
        // the budget is reached exactly by the last used spot of component 1: reading stops
        // before the spots of component 2
        {{1},
         {40, 10},
         20,
         "1 reflection will be stored in memory per 2 reflections read",
         {20, 0},
         0,
         20},
    };
    for (const Case& c : kCases) {
        const SampCompound s = lsobs::model(c.model);
        writeSpots("thin._ma", s, c.counts, spotsOf(s));
        globlsReinit("thin._ma", "");
        globlsSetGuesses(&s);
        std::string err;
        int nc = 0;
        // Two cycles are enough, as the test looks at which spots were queued and not at the
        // refined cell.
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 2, 0);
        EXPECT_EQ(globls("T", "x.hkl", "", "out.krp", "", &s, kNone, kZeros8, true, 0.0, c.budget,
                         0, &nc, &err),
                  0);
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 25, 0);
        EXPECT_EQ(nc, s.nTotalComponents());
        const std::string l = listing();
        EXPECT_TRUE(contains(l, c.line)) << c.budget << "\n" << l;
        char max[64];
        std::snprintf(max, sizeof max, "Maximum allowed reflections = %10d", c.budget);
        EXPECT_TRUE(contains(l, max));
        for (size_t f = 0; f < c.queued.size(); ++f)
            EXPECT_EQ(zentaLSGetQueueSize(static_cast<int>(f)), c.queued[f])
                << c.budget << " " << f;
        const std::vector<int> t = tags(0);
        // Guards the access to t[0] that follows. The first tag shows where in its group the used
        // spot lies: 2 in the first row is the third of five.
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t[0], c.firstTag);
        // Counts used spots among the first 100 saved, which shows that thinning is spread evenly
        // and does not take a block from the start. With one in five the result must be 20.
        int first100 = 0;
        for (int k : t) first100 += k < 100 ? 1 : 0;
        EXPECT_EQ(first100, c.usedOfFirst100) << c.budget;
        globlsTerm("KEEP");
    }
}

TEST_F(Globls, TooSmallABudgetOrTooFewSpotsRunNoRefinement) {
    const SampCompound s = lsobs::model({1});
    // One call serves the whole loop: the working models survive the closing and reopening of the
    // spot file.
    globlsSetGuesses(&s);
    struct Case {
        int saved, budget;
        const char* err;
    };
    // 19 is one short of the smallest number that works, for the budget as for the spots. The
    // second row breaks both limits and shows that memory is checked first. The third has 19 + 30
    // = 49 spots in its file, of which 19 belong to the model.
    const Case kCases[] = {
        {1000, 19, "Too little memory for reflections in final cell refinement"},
        {10, 19, "Too little memory for reflections in final cell refinement"},
        {19, 1000, "Too few reflections for final cell refinement"},
    };
    for (const Case& c : kCases) {
        // 30 more spots of a component the model does not have: not counted
        writeSpots("few._ma", s, {c.saved, 30}, spotsOf(lsobs::model({1, 1})));
        globlsReinit("few._ma", "");
        gWarnings.clear();
        std::string err;
        int nc = 0;
        EXPECT_EQ(globls("T", "in.krp", "", "out.krp", "", &s, kNone, kNone, true, 0.0, c.budget, 0,
                         &nc, &err),
                  -1);
        EXPECT_EQ(err, c.err);
        // The reason is given twice, in the error text and as one level 2 warning, and no further
        // warning may appear.
        EXPECT_EQ(gWarnings, std::vector<std::string>{std::string("2:") + c.err});
        EXPECT_FALSE(contains(listing(), "Maximum allowed"));
        globlsTerm("KEEP");
    }
    EXPECT_FALSE(fs::exists("out.krp"));
}

TEST_F(Globls, ListsTheFileTheSamplesAndAtHighVerbosityEverySpotUsed) {
    const SampCompound s = lsobs::model({1, 2});
    // The 30 + 20 + 25 = 75 spots fit the budget of 1000, so none is thinned out and the listing
    // must show the very first one.
    writeSpots("list._ma", s, {30, 20, 25}, spotsOf(s));
    globlsReinit("list._ma", "");
    globlsSetGuesses(&s);
    std::string err;
    int nc = 0;
    zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 1, 0);
    EXPECT_EQ(
        globls("T", "x.hkl", "", "o.krp", "", &s, kNone, kZeros8, true, 0.0, 1000, 10, &nc, &err),
        0);
    zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 25, 0);
    EXPECT_EQ(nc, 3);
    const std::string l = listing();
    EXPECT_TRUE(contains(l, "Performing final unit cell least squares on file ")) << l;
    EXPECT_TRUE(contains(l, "Input file contains 75 reflections"));
    EXPECT_TRUE(contains(l, "Refinement will include 2 samples"));
    EXPECT_TRUE(contains(l, "   Sample 1 contains component   1\n"));
    EXPECT_TRUE(contains(l, "   Sample 2 contains 2 components:   2   3\n"));
    EXPECT_TRUE(contains(l,
                         "Input reflections:\n       H       K       L 2-Theta   Omega     Phi"
                         "     Chi       X       Y Component       D  IH  IK  IL  IM  IN  IP\n"));
    // the first spot, as written
    const std::vector<std::vector<Obs>> spots = spotsOf(s);
    // Generating the spots a second time gives the same values because the seeds are fixed, so
    // this is the spot that was stored first.
    const Obs& o = spots[0][0];
    char line[256];
    // -1.0 is the distance writeSpots gives to k = 0. The last three zeros are the indices the
    // spot leaves at zero in this unmodulated model.
    std::snprintf(line, sizeof line,
                  "%8.3f%8.3f%8.3f%8.3f%8.3f%8.3f%8.3f%8.3f%8.3f%10d%8.3f%4d%4d%4d%4d%4d%4d",
                  o.hkl[0], o.hkl[1], o.hkl[2], o.sang.m_angs[0], o.sang.m_angs[1],
                  o.sang.m_angs[2], o.sang.m_angs[3], o.x, o.y, 1, -1.0, o.ind[0], o.ind[1],
                  o.ind[2], 0, 0, 0);
    EXPECT_TRUE(contains(l, line)) << line;
    EXPECT_FALSE(fs::exists("o.krp"));  // ".hkl" is no parameter file
}

// A parameter file of the model, for globls to update.
void writeKRP(const std::string& name, const SampCompound& s) {
    // The component count covers all samples together, since a parameter file numbers components
    // straight through.
    KRP k;
    k.setNumComponents(s.nTotalComponents());
    s.toKRP(&k);
    k.write(name, "", false);
}

// The cell of file component f of a parameter file, from its orientation matrix.
std::vector<double> cellOf(const std::string& name, int f) {
    // f counts from 0. The cell is worked out from the orientation matrix, so it reflects the
    // refined orientation and not separately stored cell constants.
    KRP k;
    k.read(name, "", nullptr, 0.0);
    float cell[6];
    geoGetCell(k.m_faOrt[f], cell);
    return std::vector<double>(cell, cell + 6);
}

TEST_F(Globls, RecoversTheCellFromTheSavedSpotsAndWritesTheNewParameterFiles) {
    const SampCompound truth = lsobs::model({2});
    // The refinement starts from a disturbed model while the spots come from the true one without
    // errors, so it can reach the true cell only by really moving the parameters.
    const SampCompound start = lsobs::perturbed(truth);
    std::vector<std::vector<Obs>> obs;
    for (int j = 0; j < 2; ++j)
        obs.push_back(lsobs::observeMany(truth, 0, j, 6, 0.0, 0.0, 11u, &start));
    writeSpots("rec._ma", truth, {static_cast<int>(obs[0].size()), static_cast<int>(obs[1].size())},
               obs);
    // The input file holds the disturbed model too. A run that merely copied it to the output
    // would fail the cell checks.
    writeKRP("in.krp", start);

    globlsReinit("rec._ma", "");
    globlsSetGuesses(&start);
    std::string err;
    int nc = 0;
    const int crysys[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    ASSERT_EQ(globls("Recovery", "in.krp", "", "out.krp", "", &start, crysys, kZeros8, true, 0.0,
                     100000, 0, &nc, &err),
              0)
        << err;
    EXPECT_EQ(err, "");
    for (int f = 0; f < 2; ++f) {
        const std::vector<double> cell = cellOf("out.krp", f);
        // The first three constants are held to 1e-4 and the other three to 1e-3.
        for (int p = 0; p < 6; ++p)
            EXPECT_NEAR(cell[static_cast<size_t>(p)], lsobs::kTriclinic[p], p < 3 ? 1e-4 : 1e-3)
                << f << " " << p;
    }
    // the single-cell refinement of both components: one cell, near the truth as well
    ASSERT_TRUE(fs::exists("out_a.krp"));
    // Here one cell has to serve both components, so the tolerances are ten times wider than for
    // the separate refinement.
    for (int f = 0; f < 2; ++f) {
        const std::vector<double> cell = cellOf("out_a.krp", f);
        for (int p = 0; p < 6; ++p)
            EXPECT_NEAR(cell[static_cast<size_t>(p)], lsobs::kTriclinic[p], p < 3 ? 1e-3 : 1e-2);
    }
    KRP k;
    k.read("out.krp", "", nullptr, 0.0);
    std::string title = k.getTitle();
    // The title comes back padded with blanks. If it were all blanks, find_last_not_of would give
    // npos, npos + 1 would wrap to 0 and the whole string would be erased.
    title.erase(title.find_last_not_of(' ') + 1);
    EXPECT_EQ(title, "Recovery");
    EXPECT_EQ(k.getProgram(), PgmProgramName);
    const std::string l = listing();
    EXPECT_TRUE(contains(l, "New orientation is in out.krp")) << l;
    EXPECT_TRUE(contains(l, "All-component single-cell results are in out_a.krp")) << l;
}

TEST_F(Globls, WritesParameterFilesOnlyForReadableKrpOrSpinInput) {
    const SampCompound s = lsobs::model({1});
    writeSpots("io._ma", s, {200}, spotsOf(s));
    writeKRP("in.krp", s);
    fs::copy_file("in.krp", "in.KRP");
    fs::copy_file("in.krp", "in.Spin");
    struct Case {
        const char* in;
        bool written;
        const char* warning;
    };
    // The ending is matched without regard to case. Another ending silently means no output,
    // whereas a missing .krp file brings a warning; in both cases the refinement itself still
    // succeeds with return 0 and an empty error text.
    const Case kCases[] = {
        {"in.krp", true, nullptr},
        {"in.KRP", true, nullptr},
        {"in.Spin", true, nullptr},
        {"in.hkl", false, nullptr},
        {"none.krp", false,
         "2:Can't read .krp/.spin file none.krp. No output .krp/.spin file written!"},
    };
    for (const Case& c : kCases) {
        globlsReinit("io._ma", "");
        globlsSetGuesses(&s);
        gWarnings.clear();
        std::string err = "old";
        int nc = 0;
        // A single cycle keeps the filter warnings to the one pair expected below; more cycles
        // could add to the list, which is compared as a whole.
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 1, 0);
        EXPECT_EQ(
            globls("T", c.in, "", "new.krp", "", &s, kNone, kZeros8, true, 0.0, 1000, 0, &nc, &err),
            0)
            << c.in;
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 25, 0);
        EXPECT_EQ(err, "") << c.in;
        EXPECT_EQ(fs::exists("new.krp"), c.written) << c.in;
        EXPECT_FALSE(fs::exists("new_a.krp"));  // one component: no single-cell file
        // the one cycle's filter takes one combination, which the listing names
        std::vector<std::string> want = {
            "2:WARNING: Y-Center1, Y-Translation1 and Z-Translation1 can hardly be told apart by "
            "the data and were filtered.",
            "2:Their standard deviations and correlations may be large; consider holding one of "
            "them fixed."};
        // The file warning comes last because the output is attempted after the refinement has
        // given its own warnings.
        if (c.warning != nullptr) want.push_back(c.warning);
        EXPECT_EQ(gWarnings, want) << c.in;
        // Without this, the file from a case that writes would satisfy or spoil the existence
        // check of the next one.
        fs::remove("new.krp");
        globlsTerm("KEEP");
    }
}

// The results are written from the parameter file read again: one that is no regular file (a
// device here; a pipe would be waited on) is refused before the refinement, naming it.
TEST_F(Globls, AParameterFileThatIsNoRegularFileIsRefusedBeforeTheRefinement) {
    const SampCompound s = lsobs::model({1});
    writeSpots("io._ma", s, {200}, spotsOf(s));
    // The link's name ends in .krp, so it passes the check of the ending and is refused for what
    // it points to.
    fs::create_symlink("/dev/null", "dev.krp");
    globlsReinit("io._ma", "");
    globlsSetGuesses(&s);
    gWarnings.clear();
    std::string err;
    int nc = 0;
    EXPECT_EQ(globls("T", "dev.krp", "", "new.krp", "", &s, kNone, kZeros8, true, 0.0, 1000, 0, &nc,
                     &err),
              -1);
    EXPECT_EQ(err,
              "Parameter file dev.krp is a device, not a regular file: the refinement reads "
              "it again to write its results");
    // The refusal is reported through the error text alone. The empty list also shows that no
    // cycle ran, since with this model the filter would have warned.
    EXPECT_TRUE(gWarnings.empty());
    EXPECT_FALSE(fs::exists("new.krp"));
    globlsTerm("KEEP");
}

TEST_F(Globls, RepeatedSpotsCountOnceAShortComponentIsHeldAndAllShortWritesNothing) {
    // per case: the model's components, the spots saved per file component and how many
    // distinct ones each cycles through (0: all its own; -1: those of l = 0, which leave c* off
    // their plane free)
    struct Case {
        std::vector<int> model;
        std::vector<int> counts;
        int distinct;
        const char* err;
    };
    // The first three rows save 200 spots but cycle through 1, 5 or 19 different ones, and the
    // last row shows that 20 different ones suffice. Repeats therefore add nothing to the count,
    // although the message still names all 200.
    const Case kCases[] = {
        {{1},
         {200},
         1,
         "Too few reflections for final cell refinement: 1 distinct spot in 200 reflections"},
        {{1},
         {200},
         5,
         "Too few reflections for final cell refinement: 5 distinct spots in 200 reflections"},
        {{1},
         {200},
         19,
         "Too few reflections for final cell refinement: 19 distinct spots in 200 reflections"},
        // the second component's five spots cannot refine its twelve parameters: it is held
        // and written as it came
        {{2}, {200, 5}, 0, ""},
        // nor can the first's fifteen its twenty: nothing is refined
        {{2},
         {15, 10},
         0,
         "Too few reflections to refine every component; no new orientation written"},
        {{1},
         {200},
         -1,
         "The data cannot determine the unit cell (the listing names its constants); no new "
         "orientation written"},
        {{1}, {200}, 20, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.err);
        const SampCompound s = lsobs::model(c.model);
        std::vector<std::vector<Obs>> obs = spotsOf(s);
        // Shortening the list makes writeSpots cycle through fewer spots. It relies on the list
        // being at least this long, as resize would otherwise append blank ones.
        if (c.distinct > 0) obs[0].resize(static_cast<size_t>(c.distinct));
        // Keeps just the spots whose third index is 0, so the lack is in their directions and not
        // in their number: the 200 saved pass the count check and the failure comes from the
        // refinement.
        if (c.distinct < 0)
            obs[0].erase(std::remove_if(obs[0].begin(), obs[0].end(),
                                        [](const Obs& o) { return o.ind[2] != 0; }),
                         obs[0].end());
        writeSpots("rep._ma", s, c.counts, obs);
        writeKRP("rep.krp", s);
        // Both outputs may be left from the previous row, and their presence decides the checks
        // below.
        fs::remove("new.krp");
        fs::remove("new_a.krp");
        globlsReinit("rep._ma", "");
        globlsSetGuesses(&s);
        gWarnings.clear();
        std::string err;
        int nc = 0;
        const int rc = globls("T", "rep.krp", "", "new.krp", "", &s, kNone, kZeros8, true, 0.0,
                              8192, 0, &nc, &err);
        EXPECT_EQ(err, c.err);
        // An expected error text stands for a failed run: return -1 and no output file. An empty
        // one stands for return 0 and a written file.
        EXPECT_EQ(rc, *c.err ? -1 : 0);
        EXPECT_EQ(fs::exists("new.krp"), !*c.err);
        EXPECT_FALSE(fs::exists("new_a.krp") && *c.err);
        if (*c.err) {
            ASSERT_FALSE(gWarnings.empty());
            EXPECT_EQ(gWarnings.back(), std::string("2:") + c.err);
        } else if (c.counts.size() > 1) {
            // Only the row with 200 and 5 spots gets here. Index 1 is the held component, whose
            // matrix must come back exactly equal, number for number; index 0 is the refined one,
            // whose matrix must have changed. The warning counts from 1 and so calls the held one
            // component 2.
            KRP came, written;
            came.read("rep.krp", "", nullptr, 0.0);
            written.read("new.krp", "", nullptr, 0.0);
            float a[9], b[9];
            came.getOrt(a, 1);
            written.getOrt(b, 1);
            EXPECT_TRUE(std::equal(a, a + 9, b));
            came.getOrt(a, 0);
            written.getOrt(b, 0);
            EXPECT_FALSE(std::equal(a, a + 9, b));
            EXPECT_NE(std::find(gWarnings.begin(), gWarnings.end(),
                                "2:Too few reflections for orientation refinement of component 2."),
                      gWarnings.end());
        }
        globlsTerm("KEEP");
    }
}

TEST_F(Globls, AnOldFileCannotRefineQVectorsAndSaysSo) {
    SampCompound s = lsobs::model({1});
    // 64-byte records: the layout before the integer indices
    const std::vector<Obs> obs = spotsOf(s)[0];
    {
        // Fills a current record and writes just its first 64 bytes, so this depends on the fields
        // set here lying at the front of MaRecord. The 100 records make 6400 bytes, and the block
        // closes the stream before the file is read.
        std::ofstream f("old._ma", std::ios::binary);
        for (size_t i = 0; i < 100; ++i) {
            const Obs& o = obs[i % obs.size()];
            MaRecord r;
            r.m_iMagic = 0x270E270B;
            std::memcpy(r.m_hkl, o.hkl, sizeof r.m_hkl);
            r.m_iComponent = 1;
            for (int e = 0; e < 4; ++e) r.m_angles[e] = o.sang.m_angs[e];
            r.m_x = o.x;
            r.m_y = o.y;
            r.m_wx = o.wx;
            r.m_wy = o.wy;
            r.m_wz = o.wz;
            f.write(reinterpret_cast<const char*>(&r), 64);
        }
    }
    struct Case {
        bool modulated;
        bool warned;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        // A new copy per pass keeps the added q-vector out of s.
        SampCompound m = s;
        if (c.modulated) m.s_addQ(0, xrayc::DVector(3, 0, 0.0, 0.0, 0.5));
        globlsReinit("old._ma", "");
        globlsSetGuesses(&m);
        gWarnings.clear();
        std::string err;
        int nc = 0;
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 1, 0);
        EXPECT_EQ(globls("T", "x.hkl", "", "o.krp", "", &m, kNone, kZeros8, true, 0.0, 1000, 0, &nc,
                         &err),
                  0);
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 25, 0);
        const std::string w = "2:Old (pre-V7.09) ._ma file.  Q-Vectors were not refined!";
        // Both passes read the same file and return 0: the old layout does not stop the
        // refinement, and the warning appears only when the model has a q-vector to refine.
        EXPECT_EQ(std::find(gWarnings.begin(), gWarnings.end(), w) != gWarnings.end(), c.warned);
        globlsTerm("KEEP");
    }
}

}  // namespace
