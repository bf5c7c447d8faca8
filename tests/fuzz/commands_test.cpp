// Mutants of the inputs of whole commands, run in process as a command file runs them: SORT,
// FILTER and STATISTICS on a reflection file, GLOBAL on a strong-spot store and a parameter
// file, INTEGRATE on a run of six small frames (the first three damaged) with its parameter file
// and active-pixel mask. Every output an earlier run left is in place, so a failing command that
// replaces one fails the mutant.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/filtcmd.h"
#include "commands/globcmd.h"
#include "commands/intcmd.h"
#include "commands/sortcmd.h"
#include "commands/statcmd.h"
#include "console/list_lib.h"
#include "crystal/symm_lib.h"
#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "geometry/physchar.h"
#include "profiles/xformlib.h"
#include "refine/glob_ls.h"
#include "reflections/stat_lib.h"
#include "shell/cfgcmd.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/fuzz/fuzz_harness.h"
#include "tests/fuzz/fuzz_inputs.h"
#include "tests/shell/temp_dir.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/fra_lib.h"
#include "xrayc/thr_lib.h"

namespace fs = std::filesystem;
using fuzz::Input;
using fuzz::Target;

namespace {

void quietHisto(const std::string&, const std::string&, const double*, int, int, int, int, int,
                int) {}
void quietCover(const std::string&, const double*, int, int, int, int, int, int) {}

typedef int (*Handler)(bool bScript, const CmdCommand& command, CmdCommand* poolCmd);

// One script line through the command reader and its handler, as a command file runs it.
int runLine(const std::string& line, Handler handler) {
    trovResetInternal();
    trovResetCmdStack();
    trovPushInternal(line);
    std::string err;
    CmdCommand* poolCmd = nullptr;
    CmdCommand typed;
    if (trov(zentPool(), &typed, &poolCmd, &err) != 0) {
        std::fprintf(stderr, "command not read: %s\n", err.c_str());
        return 99;
    }
    const int rc = handler(true, typed, poolCmd);
    listClose();
    return rc;
}

const char* const kSort =
    "SORT in.raw $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL /OUTPUT=sorted.raw "
    "/LISTFILE=sort._ls /POINTGROUP=mmm";
const char* const kFilter =
    "FILTER in.raw /OUTPUT=filtered.raw /LISTFILE=filt._ls /POINTGROUP=mmm /OP1=EXCLUDE "
    "/ITEM1=INTENSITY /MIN1=1e20 /MAX1=1e21";
const char* const kStatistics =
    "STATISTICS in.raw /LISTFILE=stat._ls /POINTGROUP=mmm /PLOTS=Y /ORIENTATION=tiny.krp";
const char* const kGlobal =
    "GLOBAL store._ma start.krp out.krp /LISTFILE=glob._ls /NSIM=0 /WIDTH=0.5";
const char* const kIntegrate =
    "INTEGRATE tiny_01_0001.qfrm out.raw /ORIENTATION=tiny.krp /NFRAMES=6 /POINTGROUP=mmm "
    "/SPATIAL=$NULL /GLOBAL=N /TITLE=Fuzz";

class Commands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("fuzz_commands", &sOld);
        setenv("ZENT_DIAG_DIR", (sDir.string() + "/").c_str(), 1);
        xrayc::fraLibOpen();
        symmInit();
        xformSetBoxFactorSource(intsGetBoxFactor);
        bgfSetFrameInfoSource(intsGetFrameInfo);
        zentPoolInit();
        physSetConfigSource(cfgcmdGetAsInt, cfgcmdGetAsReal, cfgcmdGetXMosaic, cfgcmdGetYMosaic);
        globlsSetConfigSource(cfgcmdGetAsReal);
        statSetClientSenders(quietHisto, quietCover);
        xrayc::thrSetReadingThreads(0);
        listSetNoPrompt(true);
        listSetPlain(true);
        zentPoolFindCmd("CONFIGURE")->setArgFromString("$1", "saved.ini", false);
        fs::create_directories("base");
        fs::current_path("base");

        GenOptions opt;
        opt.name = "tiny";
        opt.frames = 6;
        opt.noise = false;
        const GenPlan plan = genRun(opt);
        genConfigureLike(plan);
        fs::remove(genTruthName(opt));
        fs::remove(genConfigureName(opt));

        // every command once on the valid files: what they write is what a failing command
        // must leave alone
        ASSERT_EQ(runLine(std::string(kIntegrate) + " /AMNAME=$NEW", intCmd), 0);
        xrayc::thrTerminateGlobalThreadPool();
        fs::rename("tiny_am_01_0001.qfrm", "mask.qfrm");
        ASSERT_TRUE(fs::exists("out._ma"));
        // a few of the run's reflections are the input of the reflection commands, and the
        // generator's spots the store the cell is refined from
        fuzz::copyReflections("out.raw", "in.raw", 16, false);
        fs::copy_file("tiny.krp", "start.krp");
        fuzz::writeStore("store._ma", plan, "tiny.krp", 200);
        ASSERT_EQ(runLine(kSort, sortCmd), 0);
        ASSERT_EQ(runLine(kFilter, filtCmd), 0);
        ASSERT_EQ(runLine(kStatistics, statCmd), 0);
        ASSERT_EQ(runLine(kGlobal, globCmd), 0);
        xrayc::thrTerminateGlobalThreadPool();
        fs::current_path("..");
    }
    static void TearDownTestSuite() {
        listClose();
        xrayc::thrTerminateGlobalThreadPool();
        xrayc::fraLibClose();
        leaveTempDir(sOld, sDir);
    }

    static Target target(const std::string& name, std::vector<Input> files,
                         std::vector<std::string> context, std::set<std::string> families,
                         const std::string& line, Handler handler) {
        Target t;
        t.name = name;
        t.baseDir = sDir / "base";
        t.files = std::move(files);
        t.context = std::move(context);
        t.families = std::move(families);
        t.run = [line, handler] { return runLine(line, handler); };
        return t;
    }

    static fs::path sOld, sDir;
};

fs::path Commands::sOld, Commands::sDir;

TEST_F(Commands, Sort) {
    fuzz::runTarget(
        target("sort", {{"in.raw", false}}, {"sorted.raw"}, {"RF", "SOCMD"}, kSort, sortCmd), sDir,
        40);
}

TEST_F(Commands, Filter) {
    fuzz::runTarget(
        target("filter", {{"in.raw", false}}, {"filtered.raw"}, {"RF", "FICMD"}, kFilter, filtCmd),
        sDir, 15);
}

TEST_F(Commands, Statistics) {
    // the plot files of the earlier run are there to be kept; mutants that failed once: an
    // intensity of -inf, and the file cut in its seventh record
    const std::vector<uint64_t> kRegressions = {104811613186214ull, 205620505414306ull};
    fuzz::runTarget(target("statistics", {{"in.raw", false}}, {"in.e", "tiny.krp"},
                           {"RF", "STCMD", "KRP"}, kStatistics, statCmd),
                    sDir, 15, kRegressions);
}

TEST_F(Commands, Global) {
    const Target t = target("global", {{"store._ma", true}, {"start.krp", false}}, {"out.krp"},
                            {"MA", "KRP", "GLCMD"}, kGlobal, globCmd);
    // mutants that failed once: a record cut out of the store, the next ones read from the
    // wrong offset (an angle of 7.5e22); a record and a part doubled, the next ones read from
    // the wrong offset as records of the oldest layout; a blank of ORT3 turned into a digit,
    // which makes the row "0 -5.88e-02 0" and the orientation singular
    const std::vector<uint64_t> kRegressions = {128865219425242ull, 225230573835521ull,
                                                198493955198880ull};
    fuzz::runTarget(t, sDir, 30, kRegressions);
}

TEST_F(Commands, Integrate) {
    // every file of the earlier run is there to be kept, but for the working frames each run
    // makes anew at its start
    Target t = target("integrate",
                      {{"tiny_01_0001.qfrm", true},
                       {"tiny_01_0002.qfrm", true},
                       {"tiny_01_0003.qfrm", true},
                       {"tiny.krp", false},
                       {"mask.qfrm", true}},
                      {"tiny", "mask", "out"}, {"INTCMD"},
                      std::string(kIntegrate) + " /AMNAME=mask.qfrm", intCmd);
    t.scratch.push_back("_ib_");
    t.seconds = 60;
    // mutants that failed once: a header of frame 2 whose RANGE holds binary bytes, and the
    // parameter file cut at its ADCOR card
    const std::vector<uint64_t> kRegressions = {26757338717092ull, 83220862550870ull};
    fuzz::runTarget(t, sDir, 8, kRegressions);
}

}  // namespace
