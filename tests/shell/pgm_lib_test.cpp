/*
 * Checks run-wide settings, menu drawing, the menu dialogue and the writing of command script
 * lines. The menu tests share one template, kMenu, and one command from buildMenuCommand; text
 * enters through a redirected standard input and leaves through a file put in place of standard
 * output, so both are process-wide and must be given back. The terminal test starts this same
 * binary again inside tmux and receives its result through a file. The script tests work in a
 * temporary directory, write a command to a list file, then read those lines back through trov and
 * merge them into a changed copy.
 */
#include "shell/pgm_lib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/list_lib.h"
#include "shell/cmdpool.h"
#include "shell/trovlib.h"
#include "tests/shell/text_file.h"
#include "tests/shell/tmux_session.h"
#include "tests/xrayc/ends_within.h"
#include "xrayc/thr_lib.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kAny;
const std::vector<std::string> kYesNo = {"Y", "N"};

// A final newline adds no empty last entry, and a last line without a newline still counts: "a\nb"
// and "a\nb\n" both give two lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

// Screen lines are 79 columns wide. The size test keeps the unsigned subtraction from wrapping
// round; a longer string comes back unchanged.
std::string pad(const std::string& s) {
    return s + std::string(s.size() < 79 ? 79 - s.size() : 0, ' ');
}

std::string rule() {
    return std::string(79, '_');
}

// Removes terminal sequences made of ESC, '[', digits or semicolons and one closing letter, so
// that expected screens can be written as plain text.
std::string withoutEscapes(const std::string& s) {
    static const std::regex esc("\x1b\\[[0-9;]*[A-Za-z]");
    return std::regex_replace(s, esc, "");
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// Standard output goes to a file while the object lives; text() gives what was written.
class StdoutCapture {
  public:
    // The process id keeps concurrent test processes apart. Within one process every capture uses
    // the same path, so two must not be alive at once.
    StdoutCapture() : m_path(fs::temp_directory_path() / ("pgm_out_" + std::to_string(getpid()))) {
        // Text already buffered belongs to the old standard output, so it has to leave before
        // descriptor 1 is switched.
        std::fflush(stdout);
        m_saved = ::dup(1);
        // O_TRUNC matters because a capture whose text() was not called leaves its file behind for
        // the next one to open.
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutCapture() { restore(); }
    // Ends the capture before reading, so the last buffered output is in the file. It also removes
    // the file, so it can be called once per object.
    std::string text() {
        restore();
        const std::string t = readFile(m_path);
        fs::remove(m_path);
        return t;
    }

  private:
    // Runs from both text() and the destructor; m_saved turns to -1 after the first run, which
    // makes the second do nothing.
    void restore() {
        if (m_saved < 0) return;
        // Must come while descriptor 1 still points to the file, or the tail of the captured text
        // would go to the real output.
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
        m_saved = -1;
    }
    fs::path m_path;
    int m_saved = -1;
};

// Standard input becomes the given text, read from a file.
void feedStdin(const std::string& text) {
    const fs::path p = fs::temp_directory_path() / ("pgm_in_" + std::to_string(getpid()));
    writeFile(p, text);
    // Reopening also drops what the stream had buffered and its end-of-file state, so one test can
    // feed several inputs in turn. A failed assertion leaves only this function, not the calling
    // test.
    ASSERT_NE(std::freopen(p.c_str(), "r", stdin), nullptr);
    // Only the name goes away; the open stream can still read the contents.
    fs::remove(p);
}

// A command with arguments of every kind on menu 0 and one on menu 1.
void buildMenuCommand(CmdCommand* c) {
    c->clear();
    c->m_name = "M*ENUTEST";
    c->m_noabr = "MENUTEST";
    c->m_serial = "MENUTEST";
    // The numbers after the label are the decimals on the menu (4: 0.0100), the decimals in the
    // file form (5: 0.01000), the default and the range 0 to 99. The last three arguments are the
    // hot key, the order among arguments sharing that key, and the menu number.
    c->addArgReal(cmdArgQualifier, "/A*LPHA", "ALPHA", "Alpha value", 4, 5, 0.01, 0, 99, false, 'A',
                  0, 0);
    // /DET, /PIX and /NAME share the key D with orders 0, 1 and 2, so their fields and prompts
    // come in that sequence.
    c->addArgInt(cmdArgQualifier, "/D*ET", "DET", "Detector type", 2, -9999, 3, false, 'D', 0, 0);
    c->addArgReal(cmdArgQualifier, "/P*IX", "PIX", "Pixels per cm", 3, 4, 83.33, -9999, 9999, false,
                  'D', 1, 0);
    c->addArgText(cmdArgQualifier, "/N*AME", "NAME", "File name", "a_rather_long_file_name.dat",
                  kAny, false, 'D', 2, 0);
    // The only argument on its key, so pressing S toggles it. /BOTH shares B with /BNUM and is
    // prompted for instead.
    c->addArgText(cmdArgSwitch, "/S*W", "SW", "Switch", "Y", kYesNo, false, 'S', 0, 0);
    c->addArgText(cmdArgSwitch, "/B*OTH", "BOTH", "Both switch", "N", kYesNo, false, 'B', 0, 0);
    c->addArgInt(cmdArgQualifier, "/BN*UM", "BNUM", "Both number", 7, 0, 10, false, 'B', 1, 0);
    // Has the same key as /ALPHA but sits on menu 1, which shows whether drawing and prompting
    // respect the menu number.
    c->addArgInt(cmdArgQualifier, "/OT*HER", "OTHER", "Other", 42, 0, 100, false, 'A', 0, 1);
    c->addArgInt(cmdArgQualifier, "/X*VAL", "XVAL", "X value", 1, 0, 9, false, 'X', 0, 0);
}

// A run of '~' is a value field as wide as the run, and successive fields after a key take that
// key's arguments in order, even on the next line, as with D. |X| marks a plain label, drawn as
// [X]. No argument has the key M, so its field shows question marks.
const std::string kMenu = rule() + "\n" +                         //
                          pad("[A]Alpha value ~~~~~~") + "\n" +   //
                          pad("[D]Detector type ~~~~~") + "\n" +  //
                          pad("   Pixels/CM ~~~~~~~~      File ~~~~~~~~~~") + "\n" +
                          pad("[S]Switch ~   [B]Both ~ and ~~") + "\n" +  //
                          pad("[M]Missing ~~~~") + "\n" +                 //
                          rule() + "\n" +                                 //
                          pad("|X|Execute") + "\n" +                      //
                          pad("|Q|Quit") + "\n" +                         //
                          rule() + "\n";

// Gives the file form of a value, not the menu form: /ALPHA at 0.5 reads 0.50000 here, while the
// menu draws 0.5000.
std::string val(const CmdCommand& c, const std::string& name) {
    return c.getArgAsString(name, false);
}

class PgmMenu : public ::testing::Test {
  protected:
    // The command is rebuilt for each test, so edits do not reach the next test, but they do carry
    // over between dialogue calls within one test.
    void SetUp() override {
        listSetPlain(true);
        buildMenuCommand(&mCmd);
    }
    // Standard input would otherwise stay on the last fed file; from /dev/null a later read meets
    // the end of input at once.
    void TearDown() override { std::freopen("/dev/null", "r", stdin); }

    // Runs the dialogue on the given input; the key it returned, the screen in out.
    char dialogue(const std::string& input, const std::string& actions, std::string* out) {
        feedStdin(input);
        StdoutCapture cap;
        // The empty last argument is the title. The capture must already be in place here, because
        // the menu is drawn during the call.
        const char k = pgmGetMenuCommand(kMenu, &mCmd, 0, actions, "");
        *out = cap.text();
        return k;
    }

    CmdCommand mCmd;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Run-wide settings

TEST(PgmSettings, ComputingThreadsAreHeldToTheirRangeOnceSet) {
    const int logical = xrayc::thrGetNumLogicalProcessors();
    struct Case {
        int set;
        int want;
    };
    // Values are clamped to 1 through 128, so 129 gives 128 and -5 gives 1. Zero counts as a set
    // value and gives 1; only -9999 below means not set.
    const Case kCases[] = {{0, 1}, {-5, 1}, {1, 1}, {2, 2}, {128, 128}, {129, 128}, {500, 128}};
    for (const auto& c : kCases) {
        pgmSetNThreads(c.set);
        EXPECT_EQ(pgmGetNThreads(), c.want) << c.set;
    }
    // not set: the machine's processors, whatever their number
    pgmSetNThreads(-9999);
    EXPECT_EQ(pgmGetNThreads(), logical);
    EXPECT_EQ(pgmGetMaxThreads(), 128);
}

TEST(PgmSettings, ReadAheadThreadsAreZeroOrOne) {
    // A positive count becomes 1, and zero or a negative count becomes 0.
    const int kCases[][2] = {{5, 1}, {-3, 0}, {1, 1}, {0, 0}};
    for (const auto& c : kCases) {
        pgmSetIOThreads(c[0]);
        EXPECT_EQ(pgmGetIOThreads(), c[1]) << c[0];
    }
    pgmSetIOThreads(0);
}

TEST(PgmSettings, BatchFlagAndCommandLineAreKept) {
    // Expects the initial state, so a test that changes the batch flag or the command line has to
    // put it back, as this one does at its end.
    EXPECT_FALSE(pgmGetBatchMode());
    pgmSetBatchMode(true);
    EXPECT_TRUE(pgmGetBatchMode());
    pgmSetBatchMode(false);
    EXPECT_FALSE(pgmGetBatchMode());
    EXPECT_EQ(pgmGetCommandLine(), "");
    pgmSetCommandLine("zenta /TH=4 run.tvk");
    EXPECT_EQ(pgmGetCommandLine(), "zenta /TH=4 run.tvk");
    pgmSetCommandLine("");
}

namespace {
std::vector<std::string> gLines;
// Line sink handed to pgmPutLineStamped. It appends to the shared gLines, which a test clears
// before each call.
int keepLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}
}  // namespace

TEST(PgmSettings, StampedLineCarriesDateAndTime) {
    // regex_match compares the whole line, so text before the message or after the seconds would
    // fail the test.
    const std::regex stamped("Frame done \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d");
    gLines.clear();
    pgmPutLineStamped("Frame done", keepLine, false);
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_TRUE(std::regex_match(gLines[0], stamped)) << gLines[0];
    gLines.clear();
    // With true, an empty line goes out before and after the stamped one, which makes three calls
    // of the sink.
    pgmPutLineStamped("Frame done", keepLine, true);
    ASSERT_EQ(gLines.size(), 3u);
    EXPECT_EQ(gLines[0], "");
    EXPECT_TRUE(std::regex_match(gLines[1], stamped)) << gLines[1];
    EXPECT_EQ(gLines[2], "");
}

// ---------------------------------------------------------------------------------------
// Drawing

TEST_F(PgmMenu, DrawsTheTemplateWithValuesCutToTheirFields) {
    StdoutCapture cap;
    pgmDrawMenu("Menu title", kMenu, &mCmd, 0);
    // Values are cut or padded to their fields: the ten '~' after File keep "a_rather_l", while
    // 83.330 fills six of its eight columns and leaves two blanks before the template's own six.
    const std::vector<std::string> want = {
        "Menu title",
        rule(),
        pad("[A]Alpha value 0.0100"),
        pad("[D]Detector type 2"),
        pad("   Pixels/CM 83.330        File a_rather_l"),
        pad("[S]Switch Y   [B]Both N and 7"),
        pad("[M]Missing ????"),
        rule(),
        pad("[X]Execute"),
        pad("[Q]Quit"),
        rule(),
    };
    // The text is taken before the comparison, so a failure message is printed to the real output
    // and not into the capture.
    EXPECT_EQ(linesOf(withoutEscapes(cap.text())), want);
}

TEST_F(PgmMenu, DrawsOneItemAndTellsWhereTheNextBegins) {
    struct Case {
        std::string menu;
        int menuId;
        // Offset in the menu text at which the next item starts, or -1 when the text does not form
        // an item; nothing is drawn in that case.
        int want;
        std::string drawn;
    };
    // Consecutive rule lines form one item: "___\n__\n" is 4 + 3 characters, so the next starts at
    // 7, and a single full-width rule is drawn. After a field, text up to the next '[' belongs to
    // the item: "[A]Alpha " is 9, the field 10 and " tail " 6, giving 25. The newline ending a
    // label is left for the next item.
    const Case kCases[] = {
        {"\nX", 0, 1, "\n"},
        {"___\n__\nA", 0, 7, rule() + "\n"},
        {"|Q|Quit\n", 0, 7, "[Q]Quit"},
        {"|Q|Quit", 0, -1, ""},  // no end to the label
        {"|Q|", 0, -1, ""},      // no label at all
        {"|Q-Quit\n", 0, -1, ""},
        {"[A Alpha ~~\n", 0, -1, ""},
        {"[A]Alpha without field\n", 0, -1, ""},
        {"[A]Alpha ~~~~~~", 0, -1, ""},  // the last field needs an end
        {"[M]Missing ~~~~|", 0, 15, "[M]Missing ????"},
        {"[A]Alpha ~~~~~~~~~~ tail [", 0, 25, "[A]Alpha 0.0100     tail "},
        {"[a]Other ~~~~\n", 1, 13, "[a]Other 42  "},
        {"x", 0, -1, ""},
        {"", 0, -1, ""},
    };
    for (const auto& c : kCases) {
        StdoutCapture cap;
        const int next = pgmDrawMenuItem(c.menu, &mCmd, c.menuId, 0);
        EXPECT_EQ(next, c.want) << c.menu;
        EXPECT_EQ(withoutEscapes(cap.text()), c.drawn) << c.menu;
    }
}

TEST_F(PgmMenu, ALetterInBracketsIsAnActionKeyOnlyWhenItIsOneOfTheActions) {
    struct Case {
        std::string menu;
        std::string actions;
        int want;
        std::string drawn;
    };
    // Action keys match in either case, so "q!" covers [Q]. An action's label runs up to the next
    // '[', trailing blanks included: 3 + 5 + 3 gives 11. In the third row '!' is neither an action
    // nor an argument's key, and the item is refused.
    const Case kCases[] = {
        {"[!]Begin   [Q]Quit\n", "Q!", 11, "[!]Begin   "},
        {"[Q]Quit\n", "q!", 7, "[Q]Quit"},
        {"[!]Begin\n", "Q", -1, ""},
        // an argument's letter stays an argument's field when it is no action
        {"[A]Alpha ~~~~~~~~~~\n", "Q!", 19, "[A]Alpha 0.0100    "},
    };
    for (const auto& c : kCases) {
        StdoutCapture cap;
        const int next = pgmDrawMenuItem(c.menu, &mCmd, 0, 0, c.actions);
        EXPECT_EQ(next, c.want) << c.menu;
        EXPECT_EQ(withoutEscapes(cap.text()), c.drawn) << c.menu;
    }
}

TEST_F(PgmMenu, DrawingEndsAtTheFirstItemOutsideTheGrammar) {
    StdoutCapture cap;
    // The empty title draws no line, and 0.0100 is cut to the three columns of its field. The [S]
    // line is well formed but comes after the bad one, so it is not drawn.
    pgmDrawMenu("", "[A]A ~~~\nbad line\n[S]S ~\n", &mCmd, 0);
    EXPECT_EQ(withoutEscapes(cap.text()), "[A]A 0.0\n");
}

// ---------------------------------------------------------------------------------------
// Dialogue

TEST_F(PgmMenu, BlankAndUnknownLinesRedrawAndALoneSwitchToggles) {
    std::string out;
    // Five lines are read, hence five prompts. Blanks and tabs before a key are skipped, z changes
    // nothing, and s turns /SW from Y to N.
    const char k = dialogue("\n   \n\tz\n  s\nq\n", "Q!", &out);
    EXPECT_EQ(k, 'q');  // returned as typed
    EXPECT_EQ(val(mCmd, "/SW"), "N");
    EXPECT_EQ(count(out, "Command: "), 5);
    EXPECT_EQ(count(out, "[S]Switch N"), 1);  // the redraw after the toggle
    EXPECT_DOUBLE_EQ(mCmd.getArgAsReal("/ALPHA", false), 0.01);

    // The command still holds N from the first dialogue, so the second toggle brings back Y.
    dialogue("S\nQ\n", "Q!", &out);
    EXPECT_EQ(val(mCmd, "/SW"), "Y");
}

TEST_F(PgmMenu, ASharedLetterPromptsForEachArgumentInTurn) {
    std::string out;
    // The three lines after d answer /DET, /PIX and /NAME in their order; '!' is then read at the
    // command prompt and ends the dialogue.
    EXPECT_EQ(dialogue("d\n3\n47.5\nfile.x\n!\n", "Q!", &out), '!');
    EXPECT_EQ(mCmd.getArgAsInt("/DET", false), 3);
    EXPECT_DOUBLE_EQ(mCmd.getArgAsReal("/PIX", false), 47.5);
    EXPECT_EQ(val(mCmd, "/NAME"), "file.x");
    EXPECT_NE(out.find("Detector type [2]"), std::string::npos) << out;

    // a switch that shares its letter is asked for, not toggled
    EXPECT_EQ(dialogue("b\nY\n4\nq\n", "Q!", &out), 'q');
    EXPECT_EQ(val(mCmd, "/BOTH"), "Y");
    EXPECT_EQ(mCmd.getArgAsInt("/BNUM", false), 4);
    // the letter of menu 1 was not asked on menu 0
    EXPECT_EQ(mCmd.getArgAsInt("/OTHER", false), 42);
}

TEST_F(PgmMenu, ARefusedValueIsAskedAgain) {
    std::string out;
    // 500 is above the maximum of 99, so the prompt for /ALPHA comes again and takes 0.5. Only
    // then is Q read as a command.
    EXPECT_EQ(dialogue("a\n500\n0.5\nQ\n", "Q!", &out), 'Q');
    EXPECT_DOUBLE_EQ(mCmd.getArgAsReal("/ALPHA", false), 0.5);
    EXPECT_NE(out.find("Bad parameter-pool item=value: /ALPHA [ALPHA]=\"500\""), std::string::npos)
        << out;
}

TEST_F(PgmMenu, AHotKeyThatIsAlsoAnActionEditsThenEnds) {
    std::string out;
    // The key x first prompts for /XVAL, which takes the 5, and is then returned as typed without
    // another command being read.
    EXPECT_EQ(dialogue("x\n5\n", "QX", &out), 'x');
    EXPECT_EQ(mCmd.getArgAsInt("/XVAL", false), 5);
}

TEST_F(PgmMenu, EndOfInputLeavesTheMenu) {
    std::string out;
    // When input runs out, the first character of the action list is returned, so "!a" gives '!'.
    EXPECT_EQ(dialogue("", "Q!", &out), 'Q');
    EXPECT_EQ(dialogue("", "!a", &out), '!');
    // an unfinished last line still counts
    EXPECT_EQ(dialogue("s", "Q!", &out), 'Q');
    EXPECT_EQ(val(mCmd, "/SW"), "N");
}

// ---------------------------------------------------------------------------------------
// Terminal: the dialogue driven by keys typed into a real terminal (tmux)

// Runs only inside the terminal that the test below starts.
TEST(PgmMenuChild, RunsInATerminal) {
    // The variable is both the switch that lets this test run and the path of the file that
    // carries the result back to the parent test.
    const char* result = std::getenv("ZENTA_PGM_MENU_RESULT");
    if (result == nullptr) GTEST_SKIP() << "started only by PgmMenuTerminal";
    listSetPlain(false);
    CmdCommand cmd;
    buildMenuCommand(&cmd);
    const char k = pgmGetMenuCommand(kMenu, &cmd, 0, "Q!", "Menu test");
    std::ofstream out(result);
    out << k << "\n" << val(cmd, "/ALPHA") << "\n" << val(cmd, "/SW") << "\n";
}

TEST(PgmMenuTerminal, DrivenByKeysInATerminal) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/pgm_tmux_XXXXXX";
    // mkdtemp writes the generated name into the array itself, so the template cannot be a string
    // literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const fs::path result = dir / "result";
    // The link names the running executable, which lets the terminal start the same test binary
    // with only the child test selected.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string child = "env ZENTA_PGM_MENU_RESULT=" + result.string() + " " + self +
                              " --gtest_filter=PgmMenuChild.RunsInATerminal";
    std::string got;
    {
        // The block ends the session before the result is checked and the directory removed.
        TmuxSession term(dir, child);
        ASSERT_TRUE(term.started());
        EXPECT_TRUE(term.waitFor("Command:")) << term.screen();
        const std::string first = term.screen();
        EXPECT_NE(first.find("Menu test"), std::string::npos) << first;
        EXPECT_NE(first.find("[A]Alpha value 0.0100"), std::string::npos) << first;
        EXPECT_NE(first.find("[S]Switch Y   [B]Both N and 7"), std::string::npos) << first;
        EXPECT_NE(first.find("[M]Missing ????"), std::string::npos) << first;

        // After each key the test waits for its visible effect before sending the next, so keys do
        // not run ahead of the dialogue.
        term.keys("s");
        EXPECT_TRUE(term.waitFor("[S]Switch N")) << term.screen();
        term.keys("a");
        // The '[' after the label occurs only in the prompt; the menu line has the value there.
        EXPECT_TRUE(term.waitFor("Alpha value [")) << term.screen();
        term.keys("0.5");
        EXPECT_TRUE(term.waitFor("[A]Alpha value 0.5000")) << term.screen();
        term.keys("q");

        // The child writes its file after the dialogue ends, so the file is read repeatedly until
        // all three lines are there.
        testutil::pollUntil(
            [&] {
                got = readFile(result);
                return linesOf(got).size() >= 3;
            },
            std::chrono::milliseconds(50));
    }
    EXPECT_EQ(got, "q\n0.50000\nN\n");  // the file form of the real
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------
// Command script lines

namespace {

// The values cover the cases of writing a line: empty parameters before and after a given one, a
// blank, commas, an apostrophe, a switch that is on and one that is off, and a word longer than
// the line width.
void buildScriptCommand(CmdCommand* c) {
    c->clear();
    c->m_name = "S*CRIPTTEST";
    c->m_noabr = "SCRIPTTEST";
    c->m_serial = "SCRIPT";
    c->addArgText(cmdArgParameter, "$1", "F1", "", "first.dat", kAny);
    c->addArgText(cmdArgParameter, "$2", "F2", "", "", kAny);
    c->addArgText(cmdArgParameter, "$3", "F3", "", "third file.dat", kAny);
    c->addArgText(cmdArgParameter, "$4", "F4", "", "", kAny);
    c->addArgText(cmdArgSwitch, "/AP*PEND", "APPEND", "", "Y", kYesNo);
    c->addArgText(cmdArgSwitch, "/NO*PE", "NOPE", "", "N", kYesNo);
    c->addArgReal(cmdArgQualifier, "/R*EAL", "REAL", "", 2, 4, 1.5, -10, 10);
    c->addArgText(cmdArgQualifier, "/L*IST", "LIST", "", "1,2,3", kAny);
    c->addArgText(cmdArgQualifier, "/LONG*NAME", "LONG", "", std::string(80, 'x'), kAny);
    c->addArgText(cmdArgQualifier, "/Q*UOTE", "QUOTE", "", "don't", kAny);
    c->addArgInt(cmdArgQualifier, "/Z*ED", "ZED", "", 7, 0, 9);
}

}  // namespace

class PgmScript : public ::testing::Test {
  protected:
    void SetUp() override {
        mOld = fs::current_path();
        char tmpl[] = "/tmp/pgm_script_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        // The list file and the command file are opened by bare names, so the current directory
        // decides where they land.
        fs::current_path(mDir);
        buildScriptCommand(&mCmd);
    }
    void TearDown() override {
        // The directory is left before it is removed. The error_code form of remove_all reports a
        // failure without throwing out of the teardown.
        fs::current_path(mOld);
        std::error_code ec;
        fs::remove_all(mDir, ec);
    }

    // The lines that pgmCmdScript added to a fresh list file, from its empty line on.
    std::vector<std::string> script() {
        {
            // Keeps whatever is printed meanwhile off the test's output; the destructor puts
            // standard output back.
            StdoutCapture quiet;
            listOpen("run", "*._ls", true);
            pgmCmdScript(mCmd, 72);
            // The list has to be closed before the file is read below, so that everything written
            // is in it.
            listClose();
        }
        const std::vector<std::string> all = linesOf(readFile("run._ls"));
        // Skips what the list file holds before the script. The "!=" line is the script's second,
        // so the result starts one line earlier, and i > 0 keeps that index valid. Without such a
        // line the result is empty.
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].rfind("!=", 0) == 0 && i > 0)
                return std::vector<std::string>(all.begin() + i - 1, all.end());
        return {};
    }

    fs::path mOld;
    fs::path mDir;
    CmdCommand mCmd;
};

TEST_F(PgmScript, WritesTheCommandWrappedAt72WithoutSwitchesThatAreOff) {
    const std::vector<std::string> got = script();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], "");
    EXPECT_EQ(got[1], "!" + std::string(52, '='));
    EXPECT_TRUE(std::regex_match(got[2], std::regex("!\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d ")))
        << got[2];
    // the empty $2 before a given $3 is written '' so that $3 keeps its place; the empty $4
    // at the end is an empty word
    EXPECT_EQ(got[3], "SCRIPTTEST first.dat '' \"third file.dat\"  /APPEND /LIST=\"1,2,3\" &");
    // A word is not split: with its name and the " &" this line has 93 characters, past the limit
    // of 72. The line before has 65, and the long word would not have fitted on it.
    EXPECT_EQ(got[4], " /LONGNAME=" + std::string(80, 'x') + " &");
    // Qualifiers come out in name order, not in the order they were added: /REAL was added before
    // /LIST but is written after /QUOTE.
    EXPECT_EQ(got[5], " /QUOTE=\"don't\" /REAL=1.5000 /ZED=7");
    EXPECT_EQ(got[6], "");
}

TEST_F(PgmScript, WrittenLinesReadBackAsTheSameCommand) {
    std::vector<std::string> lines = script();
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    writeFile("again.tvk", text);

    CmdCommand target;
    // The copy is then changed in each value the script writes out as non-empty, so the comparison
    // at the end can only succeed if the merge restored them.
    target.copy(mCmd);
    target.setArgFromString("$1", "other", false);
    target.setArgFromString("$3", "other too", false);
    target.setArgFromString("/APPEND", "N", false);
    target.setArgFromReal("/REAL", 2.0, false);
    target.setArgFromString("/LIST", "", false);
    target.setArgFromString("/LONGNAME", "", false);
    target.setArgFromString("/QUOTE", "", false);
    target.setArgFromInt("/ZED", 1, false);

    // Clears the reader's state first, so that the next command comes from again.tvk and not from
    // something left on the stack.
    trovResetInternal();
    trovResetCmdStack();
    trovOpenCmdFile("again", "*.tvk");
    CmdCommand typed;
    CmdCommand* found = nullptr;
    std::string err;
    // a pool of one: the script's command, as the fixture built it
    CmdPool pool;
    pool.push_back(std::make_unique<CmdCommand>());
    pool[0]->copy(mCmd);
    // The reader has to pass over the '!' lines and join the lines ending in '&'. It leaves the
    // values in typed and points found at the matching pool entry.
    ASSERT_EQ(trov(pool, &typed, &found, &err), 0) << err;
    ASSERT_EQ(found, pool[0].get());
    ASSERT_TRUE(target.merge(typed, &err)) << err;
    trovResetCmdStack();

    // Goes through all arguments, so it also covers /NOPE, which was not written, and the empty $2
    // and $4.
    for (const auto& [name, a] : mCmd.m_arg) EXPECT_EQ(val(target, name), val(mCmd, name)) << name;
}
