/*
 * Runs the shell's command step inside the test process and checks three results of it: whether
 * the loop goes on, the status and the screen text. A small handler registered for SORT plays a
 * command that returns a value or throws. Each step gets a fresh console through ConsoleCapture,
 * while command files are opened by an "@" line or a pushed "@job". Run flags, handler and prompt
 * settings are global state, so the fixture resets them around each test, and flags must be set
 * after SetUp and before the step. Two further tests call the master menu and the detector refresh
 * directly.
 */
#include "shell/cmdstep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "console/list_lib.h"
#include "geometry/physchar.h"
#include "shell/trovlib.h"
#include "shell/zentaent.h"
#include "shell/zentpool.h"
#include "tests/shell/console_capture.h"
#include "tests/shell/temp_dir.h"
#include "tests/shell/text_file.h"
#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"

namespace fs = std::filesystem;

namespace {

// A status packs two numbers: the first argument of an XCErr goes above bit 16, the second below
// it. So XCErr(2040, 9, ...) is expected back as (2040 << 16) | 9 = 133693449.
constexpr int kNotAvailable = (2046 << 16) | 4;
constexpr int kUnrecognized = (2036 << 16) | 5;
constexpr int kNoMemory = (2046 << 16) | 10;

// Drops sequences made of ESC, "[", digits or semicolons and one closing letter, so "\x1b[1mDone"
// becomes "Done" and the expected texts need not know the colours. The regex is static, so it is
// built on the first call only.
std::string withoutEscapes(const std::string& s) {
    static const std::regex esc("\x1b\\[[0-9;]*[A-Za-z]");
    return std::regex_replace(s, esc, "");
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// Test handlers, registered for SORT: what they were given and what they do.
int gReturn = 0;
bool gScript = false;
std::string gTyped;
// Keeps the verb as it was typed, which lets a test tell "so" from the full name SORT.
int returning(bool bScript, const CmdCommand& cmd, CmdCommand*) {
    gScript = bScript;
    gTyped = cmd.m_name;
    return gReturn;
}
// 2040 and 9 come back in the status; "SOCMD", 12 and the text come back on the screen as
// "SOCMD:12 sorting went wrong".
int throwing(bool, const CmdCommand&, CmdCommand*) {
    throw xrayc::XCErr(2040, 9, "sorting went wrong", "SOCMD", 12, 2147483647);
}
// An int lies outside both XCErr and std::exception, so it reaches the step's last resort,
// reported as status -9999.
int throwingOther(bool, const CmdCommand&, CmdCommand*) {
    throw 42;
}
int throwingBadAlloc(bool, const CmdCommand&, CmdCommand*) {
    throw std::bad_alloc();
}
// A module's own error for lack of memory.
class NoRoomForRuns : public xrayc::XCErr {
  public:
    // setNoMemory() outweighs the error's own numbers: the expected status is kNoMemory, (2046 <<
    // 16) | 10, and not (2040 << 16) | 10.
    NoRoomForRuns() : xrayc::XCErr(2040, 10, "no room for the runs", "SOCMD", 14, 2147483647) {
        setNoMemory();
    }
};
int throwingNoRoom(bool, const CmdCommand&, CmdCommand*) {
    throw NoRoomForRuns();
}

class Step : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("cmdstep_test", &sOld);
        setenv("ZENT_DIAG_DIR", (sDir.string() + "/").c_str(), 1);
        zentPoolInit();
    }
    static void TearDownTestSuite() {
        // ConsoleCapture puts standard output back but leaves stdin open on console.in, so stdin
        // is moved off that file before the directory is left.
        std::freopen("/dev/null", "r", stdin);
        leaveTempDir(sOld, sDir);
    }
    // Also called by the table tests at the start of each row, so it must stay repeatable. It does
    // not touch the SORT handler; TearDown removes that.
    void SetUp() override {
        zentaRun() = ZentaRun();
        listSetPlain(true);
        trovResetInternal();
        trovResetCmdStack();
        trovSetPrompt("");
        gReturn = 0;
        gTyped.clear();
    }
    void TearDown() override {
        zentaSetHandler("SORT", nullptr);
        listSetPlain(false);
        listSetNoPrompt(false);
    }

    // One step on the given console input (command files are opened by "@" lines);
    // returns whether the loop goes on, with the status and the screen.
    bool step(const std::string& input, int* status, std::string* screen, int before = 0) {
        *status = before;
        // Reopening stdin discards what the step before left unread, so input never carries over
        // from one step to the next.
        ConsoleCapture console(input);
        const bool goOn = zentaProcessCommand(status);
        *screen = withoutEscapes(console.finish());
        // finish() has already put standard output back, so later test messages reach the real
        // console. Had the step thrown, the destructor would have done it.
        return goOn;
    }

    static fs::path sOld;
    static fs::path sDir;
};

fs::path Step::sOld;
fs::path Step::sDir;

}  // namespace

TEST_F(Step, HandlerGetsTheCommandAndOnlyMinus7777SkipsThePause) {
    ASSERT_TRUE(zentaSetHandler("sort", returning));
    EXPECT_FALSE(zentaSetHandler("FROBNICATE", returning));
    zentaRun().m_bCommandMode = true;  // no master menu
    struct Case {
        int value;
        bool pause;
    };
    // The second newline in the input answers the pause. With -7777 no pause comes and it stays
    // unread.
    for (const Case c : {Case{0, true}, Case{17, true}, Case{-7777, false}}) {
        gReturn = c.value;
        int status = 0;
        std::string screen;
        EXPECT_TRUE(step("so\n\n", &status, &screen));
        EXPECT_EQ(gTyped, "so");
        EXPECT_TRUE(gScript) << "command mode runs handlers as from a script";
        EXPECT_EQ(status, 0) << "the handler's value is not the status";
        EXPECT_EQ(contains(screen, "Done.  Press ENTER to continue..."), c.pause) << c.value;
    }
    EXPECT_FALSE(zentaAnyCommandFailed());
}

TEST_F(Step, FailuresBecomeWarningsAndStatuses) {
    struct Case {
        const char* what;
        PFZENTAHANDLER handler;
        bool inFile, keepGoing;
        bool goOn;
        int status;
        const char* text;
    };
    // The number that throwing() must produce, put together here from the same two values.
    const int code = (2040 << 16) | 9;
    const Case kCases[] = {
        {"console", throwing, false, false, true, code, "SOCMD:12 sorting went wrong\n"},
        {"file", throwing, true, false, false, code,
         "SOCMD:12 sorting went wrong at line 1 in job.tvk"},
        {"file, going on", throwing, true, true, true, code, "sorting went wrong at line 1"},
        {"not an exception of the system", throwingOther, true, false, false, -9999,
         "Unknown exception at line 1 in job.tvk"},
        {"not yet available", nullptr, true, false, false, kNotAvailable,
         "SORT is not yet available in this version at line 1 in job.tvk"},
        {"out of memory", throwingBadAlloc, true, false, false, kNoMemory,
         " out of memory while running SORT at line 1 in job.tvk"},
        {"a module's refusal for lack of memory", throwingNoRoom, true, false, false, kNoMemory,
         " out of memory while running SORT: SOCMD:14 no room for the runs at line 1 in job.tvk"},
    };
    // Two lines, so that after the first SORT fails one is still unread and the file is still open
    // for the trovIsInScript() check.
    writeFile("job.tvk", "SORT\nSORT\n");
    for (const Case& c : kCases) {
        // Must come first in the row: it replaces the whole ZentaRun, which would wipe the flags
        // set below, and it resets the command input that "@job" is pushed onto.
        SetUp();
        zentaRun().m_bBatchMode = true;
        zentaRun().m_bTrovContinue = c.keepGoing;
        zentaSetHandler("SORT", c.handler);
        if (c.inFile) trovPushInternal("@job");
        int status = 0;
        std::string screen;
        EXPECT_EQ(step("SORT\n", &status, &screen), c.goOn) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_TRUE(contains(screen, c.text)) << c.what << "\n" << screen;
        EXPECT_FALSE(contains(screen, "Press ENTER")) << c.what << "\n" << screen;
        EXPECT_EQ(trovIsInScript(), c.inFile) << c.what;
    }
    EXPECT_TRUE(zentaAnyCommandFailed());
}

TEST_F(Step, AnUnreadableLineIsATrovErrorAndTheRunGoesOn) {
    struct Case {
        bool noPrompt;
        const char* input;
        bool waits;
    };
    // The prompting row needs the extra newline to answer its pause; the other row must not wait,
    // so its input ends right after FROB.
    for (const Case c : {Case{false, "FROB\n\n", true}, Case{true, "FROB\n", false}}) {
        SetUp();
        zentaRun().m_bNoPrompt = c.noPrompt;
        zentaRun().m_bBatchMode = c.noPrompt;
        listSetNoPrompt(c.noPrompt);
        int status = 0;
        std::string screen;
        EXPECT_TRUE(step(c.input, &status, &screen));
        EXPECT_EQ(status, kUnrecognized);
        // the warning's own line carries the reason and the verb; the line and a caret follow
        EXPECT_TRUE(std::regex_search(
            screen, std::regex("TROV error: TROV:[0-9]+ Syntax error: Unrecognized command FROB\n"
                               "FROB\n\\^\n")))
            << screen;
        EXPECT_EQ(contains(screen, "Press ENTER to continue..."), c.waits) << screen;
        EXPECT_EQ(contains(screen, "ZENTA> (End of input)"), c.noPrompt) << screen;
    }
}

TEST_F(Step, ExitAsksOnlyAPersonAtTheConsole) {
    zentaRun().m_bCommandMode = false;
    listSetNoPrompt(true);  // no master menu in the way
    zentaRun().m_bNoPrompt = true;
    int status = 0;
    std::string screen;
    // N keeps the loop going; Y in the next step ends it with status 0.
    EXPECT_TRUE(step("EXIT\nN\n", &status, &screen));
    EXPECT_TRUE(contains(screen, "Exit: are you sure?")) << screen;
    EXPECT_FALSE(step("QUIT\nY\n", &status, &screen));
    EXPECT_EQ(status, 0);

    writeFile("job.tvk", "exit\n");
    trovPushInternal("@job");
    // The console input is empty, so a question asked here could get no answer; EXIT from a file
    // must end the loop without one.
    EXPECT_FALSE(step("", &status, &screen));
    EXPECT_FALSE(contains(screen, "Exit: are you sure?")) << screen;
}

TEST_F(Step, EndOfInputEndsBatchRunsAndConsolesThatHaveNoMoreInput) {
    int status = 0;
    std::string screen;
    zentaRun().m_bCommandMode = true;

    // a file called from the console ends, and the console still has input
    writeFile("short.tvk", "");
    EXPECT_TRUE(step("@short\nmore\n", &status, &screen));
    EXPECT_EQ(status, -1);
    // the console's input has ended
    EXPECT_FALSE(step("", &status, &screen));
    EXPECT_EQ(status, -1);
    // in a batch run the end of input ends the loop, and keeps a failure met just before
    zentaRun().m_bBatchMode = true;
    // The same input as in the first step, where the loop went on; batch mode alone turns the
    // result to false, although "more" is still unread.
    EXPECT_FALSE(step("@short\nmore\n", &status, &screen));
    EXPECT_EQ(status, -1);
    // The status starts as kUnrecognized instead of 0, and the end of input must not overwrite it
    // with -1.
    EXPECT_FALSE(step("", &status, &screen, kUnrecognized));
    EXPECT_EQ(status, kUnrecognized);
}

TEST_F(Step, MasterMenuShowsTheVersionInItsTitleAndKeepsItsWidth) {
    // Shown twice, so that a first display which altered the stored menu text would show up as a
    // wrong title or width in the second.
    for (int round = 0; round < 2; ++round) {
        ConsoleCapture console("");
        zentaDisplayMasterMenu();
        const std::string screen = withoutEscapes(console.finish());
        std::istringstream in(screen);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) lines.push_back(l);
        // Blank lines were dropped above, so only lines with text count. This is an ASSERT because
        // the checks below index up to lines[16].
        ASSERT_EQ(lines.size(), 17u) << screen;
        for (const std::string& l : lines) EXPECT_EQ(l.size(), 79u) << "[" << l << "]";
        // Column 23 centres the title: it has 32 characters, and 79 - 32 = 47 leaves 23 on the
        // left and 24 on the right.
        EXPECT_EQ(lines[0].find("ZENTA+ Integration Engine V8.34A"), 23u) << lines[0];
        EXPECT_EQ(lines[6].substr(0, 34), "       Command         Description");
        EXPECT_EQ(lines[7].substr(0, 63),
                  "       EXIT,QUIT       End program.  Return to operating system");
        EXPECT_EQ(lines[15].substr(0, 59),
                  "       GLOBAL          Re-run a global unit cell refinement");
        EXPECT_EQ(lines[16], std::string(79, '_'));
    }
}

TEST_F(Step, DetectorRefreshCopiesConfigureIntoTheFrameLibraryAndTheDetector) {
    CmdCommand* cfg = zentPoolFindCmd("CONFIGURE");
    ASSERT_NE(cfg, nullptr);
    // The values differ from one another, so two parameters swapped on the way would be noticed.
    // Detector type 1 is expected to arrive as FRM_TRELMCCD.
    cfg->setArgFromInt("/DETECTOR", 1, false);
    cfg->setArgFromReal("/READNOISE", 14.5, false);
    cfg->setArgFromReal("/EPERADU", 2.25, false);
    cfg->setArgFromReal("/EPERPHOTON", 15.5, false);
    cfg->setArgFromInt("/BIAS", 16, false);
    cfg->setArgFromInt("/FULLSCALE", 160000, false);
    cfg->setArgFromReal("/PIXPERCM", 81.92, false);
    cfg->setArgFromReal("/CMTOGRID", 0.75, false);
    cfg->setArgFromReal("/BRASS_SPACING", 0.5, false);
    zentaUpdateDetectorParameters();

    // Starts from values that differ from the expected ones, so an output the getter left unset
    // would fail the checks.
    xrayc::FrmDetType type = xrayc::FRM_DEFERRED;
    float readNoise = 0, ePerADU = 0, ePerPhoton = 0;
    int bias = 0, full = 0;
    xrayc::frmGetEsdParams(&type, &readNoise, &ePerADU, &ePerPhoton, &bias, &full);
    EXPECT_EQ(type, xrayc::FRM_TRELMCCD);
    EXPECT_FLOAT_EQ(readNoise, 14.5f);
    EXPECT_FLOAT_EQ(ePerADU, 2.25f);
    EXPECT_FLOAT_EQ(ePerPhoton, 15.5f);
    EXPECT_EQ(bias, 16);
    EXPECT_EQ(full, 160000);
    EXPECT_FLOAT_EQ(xrayc::frmGetPixelsPerCm(), 81.92f);
    EXPECT_FLOAT_EQ(xrayc::frmGetCmToGrid(), 0.75f);
    EXPECT_EQ(physCurrentDetector()->m_eDetType, xrayc::FRM_TRELMCCD);
    EXPECT_FLOAT_EQ(physCurrentDetector()->m_fBrassSpacing, 0.5f);
}
