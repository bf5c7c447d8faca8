/*
 * Checks how a command line turns into the settings of a run. Each case stores its words through
 * the xrayc parser, calls the zentaApply functions and reads the outcome from zentaRun(), the pgm
 * and list settings and the trov command stack. That state is process-wide, so the Entry fixture
 * resets it around each test and the table-driven tests reset it again for each row. Two further
 * checks cover a pool without CONFIGURE and the size of the global worker pool.
 */
#include "shell/zentaent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/list_lib.h"
#include "shell/pgm_lib.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/shell/temp_dir.h"
#include "xrayc/cln_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/thr_lib.h"

namespace fs = std::filesystem;

namespace {

// Parses a command line as the program's own ("zenta" and the words given).
void commandLine(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"zenta"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so they are taken only once args has stopped
    // growing; a later insert could move the strings.
    for (std::string& a : args) argv.push_back(a.data());
    xrayc::clnParseAndStore(static_cast<int>(argv.size()), argv.data());
}

class Entry : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("zentaent_test", &sOld);
        zentPoolInit();
    }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }
    void SetUp() override { reset(); }
    void TearDown() override {
        // The thread pool is global too, so one made by a test is ended here and does not reach
        // the next test.
        xrayc::thrTerminateGlobalThreadPool();
        reset();
    }
    void reset() {
        zentaRun() = ZentaRun();
        pgmSetNThreads(-9999);
        pgmSetIOThreads(0);
        pgmSetBatchMode(false);
        listSetNoPrompt(false);
        listSetPlain(false);
        listSetHidden(false);
        trovResetInternal();
        trovResetCmdStack();
    }

    static fs::path sOld;
    static fs::path sDir;
};

fs::path Entry::sOld;
fs::path Entry::sDir;

}  // namespace

TEST(EntryConfigure, TheConfigureEntryIsFoundOrItsAbsenceRaises) {
    // an empty pool has no CONFIGURE
    Pool saved;
    // Swapping empties the live pool without copying a command. ADD_FAILURE does not leave the
    // function, so the swap back below also runs when no error is raised.
    saved.swap(zentPool());
    try {
        zentaConfigureEntry();
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        // The code holds the error family in the upper 16 bits and the number within it in the
        // lower: 2046 * 65536 + 2 = 134086658.
        EXPECT_EQ(e.get(), (2046 << 16) | 2);
        EXPECT_NE(std::string(e.what()).find("Can't access pool data for command: CONFIGURE"),
                  std::string::npos);
    }
    saved.swap(zentPool());
}

TEST_F(Entry, SwitchesSetTheRunAndTheRunWideSettings) {
    std::ofstream("job.tvk") << "EXIT\n";
    const int cpus = xrayc::thrGetNumLogicalProcessors();
    struct Case {
        std::vector<std::string> words;
        int threads, ioThreads;
        bool batch, runWideBatch, commandMode, noPrompt;
    };
    // Thread counts are held between 1 and 128, so 0 becomes 1 and 500 becomes 128; without the
    // switch the count is that of the logical processors. Switch names ignore case, and /NOPROMPT
    // brings batch mode with it.
    const std::vector<Case> kCases = {
        {{}, cpus, 0, false, false, false, false},
        {{"/TH=0"}, 1, 0, false, false, false, false},
        {{"/th=500"}, 128, 0, false, false, false, false},
        {{"/THREADS=6", "/R"}, 6, 1, false, false, false, false},
        {{"/BA"}, cpus, 0, true, true, false, false},
        {{"/NOPROMPT"}, cpus, 0, true, true, false, true},
        // a command file makes a batch run, but not the run-wide batch mode
        {{"job"}, cpus, 0, true, false, true, false},
    };
    for (const Case& c : kCases) {
        // Without this the run-wide batch mode set by the /BA row would still be on in the rows
        // after it.
        reset();
        commandLine(c.words);
        zentaApplyLinkSwitches();
        zentaApplyConsoleSwitches();
        const std::string what = c.words.empty() ? "(none)" : c.words[0];
        EXPECT_EQ(pgmGetNThreads(), c.threads) << what;
        EXPECT_EQ(pgmGetIOThreads(), c.ioThreads) << what;
        EXPECT_EQ(zentaRun().m_bBatchMode, c.batch) << what;
        EXPECT_EQ(pgmGetBatchMode(), c.runWideBatch) << what;
        EXPECT_EQ(zentaRun().m_bCommandMode, c.commandMode) << what;
        EXPECT_EQ(zentaRun().m_bNoPrompt, c.noPrompt) << what;
        EXPECT_EQ(listGetNoPrompt(), c.noPrompt) << what;
    }
}

TEST_F(Entry, FileSwitchesAndTheCommandFile) {
    std::ofstream("job.tvk") << "EXIT\n";
    commandLine({"/SO=4321", "/BR", "/C=mine", "/D=SITE$DIR:defaults", "/NOREL", "job"});
    zentaApplyLinkSwitches();
    zentaApplyConsoleSwitches();
    const ZentaRun& run = zentaRun();
    EXPECT_EQ(run.m_iSocket, 4321);
    EXPECT_TRUE(run.m_bBriefSocket);
    EXPECT_EQ(run.m_sConfig, "mine");
    EXPECT_EQ(run.m_sFallback, "SITE$DIR:defaults");
    // No word on the command line gives this one; it stands beside the fallback that /D sets.
    EXPECT_EQ(run.m_sFinalFallback, "ZENT$SYSTEM:zentadef.ini");
    EXPECT_TRUE(run.m_bHasFallback);
    EXPECT_TRUE(run.m_bNoReload);
    // the command file waits on the reader as an "@" line
    std::string line;
    ASSERT_TRUE(trovPopInternal(&line));
    // The word job is accepted because job.tvk exists, yet the line keeps the word as it was
    // typed.
    EXPECT_EQ(line, "@job");

    reset();
    commandLine({"missing"});
    try {
        zentaApplyConsoleSwitches();
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), (2046 << 16) | 1);
        EXPECT_NE(std::string(e.what()).find("Can't find requested TROV command file: missing"),
                  std::string::npos);
    }
}

// Each failure of the switches is its own error of the family, naming the switch.
TEST_F(Entry, ASwitchThatIsNoneOfTheProgramsOrHasABadValueRaisesNamingIt) {
    struct Case {
        std::vector<std::string> words;
        int ier;
        const char* text;
    };
    // Number 6 is an unknown switch, 7 a bad value and 10 a value where none is taken. A colon
    // sets off a value as an equals sign does, and "/BA=" counts as giving one although it is
    // empty.
    const std::vector<Case> kCases = {
        {{"/NOPROMT"}, 6, "Unknown command-line switch: /NOPROMT"},
        {{"/BA", "/Q=1"}, 6, "Unknown command-line switch: /Q"},
        {{"/TH=abc"}, 7, "Bad value of command-line switch /TH: \"abc\""},
        {{"/SO=-"}, 7, "Bad value of command-line switch /SO: \"-\""},
        {{"/C="}, 7, "Bad value of command-line switch /C: \"\""},
        // a value needed and not given, or a port outside the ports
        {{"/TH="}, 7, "Bad value of command-line switch /TH: \"\" (a whole number of threads"},
        {{"/PR"}, 7, "Bad value of command-line switch /PR: \"\" (a whole number is wanted"},
        {{"/SO=0"}, 7, "Bad value of command-line switch /SO: \"0\" (a TCP port number"},
        {{"/SO=-1"}, 7, "Bad value of command-line switch /SO: \"-1\""},
        {{"/SO=65536"}, 7, "Bad value of command-line switch /SO: \"65536\""},
        // a value given to a switch that takes none
        {{"/R=7"}, 10, "Command-line switch /R takes no value: \"7\""},
        {{"/r:x/run.tvk"}, 10, "Command-line switch /r takes no value: \"x/run.tvk\""},
        {{"/NOPROMPT=N"}, 10, "Command-line switch /NOPROMPT takes no value: \"N\""},
        {{"/BA=", "job"}, 10, "Command-line switch /BA takes no value: \"\""},
    };
    for (const Case& c : kCases) {
        reset();
        commandLine(c.words);
        try {
            // The link step alone must raise the error, before any console switch is applied.
            zentaApplyLinkSwitches();
            ADD_FAILURE() << c.text << ": no error";
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), (2046 << 16) | c.ier) << c.text;
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    // a value held to its range is no error, a number beyond an int's neither
    struct Held {
        const char* th;
        int threads;
    };
    // 4294967297 is 2^32 + 1, which would shrink to 1 if cut to 32 bits; expecting 128 shows that
    // the range is applied to the full number.
    for (const Held h : {Held{"/TH=-3", 1}, Held{"/TH=4294967297", 128},
                         Held{"/TH=-99999999999", 1}, Held{"/TH=7", 7}}) {
        reset();
        commandLine({h.th});
        zentaApplyLinkSwitches();
        zentaApplyConsoleSwitches();
        EXPECT_EQ(pgmGetNThreads(), h.threads) << h.th;
    }
}

TEST_F(Entry, WorkerPoolHoldsTheThreadsBesidesTheMainOne) {
    struct Case {
        int threads, ioThreads, workers;
    };
    // The main thread is one of the threads, so workers = threads - 1 + ioThreads: 3 and 1 give 3,
    // while 1 and 0 give no worker.
    for (const Case c : {Case{1, 0, 0}, Case{1, 1, 1}, Case{3, 0, 2}, Case{3, 1, 3}}) {
        reset();
        // Ends the pool of the row before, so the size read below belongs to this row's settings.
        xrayc::thrTerminateGlobalThreadPool();
        pgmSetNThreads(c.threads);
        pgmSetIOThreads(c.ioThreads);
        zentaCreateWorkerPool();
        EXPECT_EQ(xrayc::thrGetGlobalPoolSize(), c.workers) << c.threads << "+" << c.ioThreads;
        EXPECT_EQ(pgmGetNThreads(), c.threads);
    }
}
