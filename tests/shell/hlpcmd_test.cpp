/*
 * Exercises the pager, the topic index and the HELP handler by feeding them typed answers and
 * comparing the captured console output. The pager and index tests call the display functions
 * directly and cut their output into screens at the clear-screen sequence. The handler tests write
 * small help files into a temporary folder, point an environment variable at it, and pass a
 * command line through the parser to the handler. The fixture rebuilds that folder and resets the
 * console switches before each test, because the environment, those switches and the parser's
 * pending input are shared by the whole process.
 */
#include "shell/hlpcmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console/ansi_lib.h"
#include "console/list_lib.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/shell/console_capture.h"
#include "tests/shell/temp_dir.h"
#include "tests/shell/text_file.h"
#include "tests/xrayc/in_child.h"
#include "xrayc/err_lib.h"

namespace fs = std::filesystem;

namespace {

// Empty lines in the middle are kept, so an index into the result is a screen row. A final line
// end adds no extra element: "a\n\n" gives "a" and "", while "a\n" gives just "a".
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

// The pages the pager drew: each begins with the clear-screen sequence and the cursor's
// return home; one vector of screen lines per page.
std::vector<std::vector<std::string>> pages(const std::string& out) {
    const std::string clear = "\x1b[2J\x1b[1;1H";
    std::vector<std::vector<std::string>> v;
    // Text before the first clear sequence is dropped. A page runs up to the next clear sequence
    // or the end of the output, so the prompts written below the listing belong to the page they
    // were asked on.
    for (size_t p = out.find(clear); p != std::string::npos;) {
        const size_t start = p + clear.size();
        const size_t next = out.find(clear, start);
        v.push_back(
            split(out.substr(start, next == std::string::npos ? std::string::npos : next - start)));
        p = next;
    }
    return v;
}

std::vector<std::string> numbered(int n) {
    std::vector<std::string> lines;
    for (int i = 1; i <= n; ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "line %03d", i);
        lines.emplace_back(buf);
    }
    return lines;
}

// Gives each test an empty help folder, a known console state and a way to run one HELP line. The
// parser's pool is set up once for the suite, before the first line is parsed.
class Help : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("hlpcmd_test", &sOld);
        zentPoolInit();
    }
    static void TearDownTestSuite() {
        // From here on a read of stdin meets the end of input at once, instead of waiting for a
        // terminal or taking up what a test left unread.
        std::freopen("/dev/null", "r", stdin);
        leaveTempDir(sOld, sDir);
    }
    void SetUp() override {
        listSetPlain(true);
        // the listing without colours, but the pages told apart by their clear-screen sequence
        ansiSetPlain(false);
        listSetNoPrompt(false);
        unsetenv("KUVO_SYSTEM");
        // The value has no trailing "/" here, and the tests still expect the files in the folder
        // to be found.
        setenv("ZENT_SYSTEM", (sDir / "help").string().c_str(), 1);
        // Help files and links of the previous test must not remain, since several tests depend on
        // a file being absent.
        fs::remove_all(sDir / "help");
        fs::create_directories(sDir / "help");
    }
    void TearDown() override {
        listSetNoPrompt(false);
        listSetPlain(false);
        unsetenv("ZENT_SYSTEM");
    }

    void helpFile(const std::string& name, const std::string& text) {
        writeFile(sDir / "help" / name, text);
    }

    // Runs the line as a HELP command; returns the handler's value, or the error's text in
    // *err (and 1).
    int help(const std::string& line, bool bScript, const std::string& answers, std::string* out,
             std::string* err) {
        // Input still pending from an earlier line would be parsed ahead of this one, so the reset
        // has to come before the push.
        trovResetInternal();
        trovPushInternal(line);
        CmdCommand cmd;
        CmdCommand* poolCmd = nullptr;
        EXPECT_EQ(trov(zentPool(), &cmd, &poolCmd, nullptr), 0) << line;
        err->clear();
        ConsoleCapture console(answers);
        // Stays 1 when the handler throws, because the assignment below is then never reached. The
        // output is collected after the catch, so the caller also gets what was printed before an
        // error.
        int r = 1;
        try {
            r = hlpCmd(bScript, cmd, poolCmd);
        } catch (const xrayc::XCErr& e) {
            *err = e.what();
        }
        *out = console.finish();
        return r;
    }

    // Static because the suite-wide set-up fills them before any fixture object exists, and each
    // test runs on an object of its own.
    static fs::path sOld;
    static fs::path sDir;
};

fs::path Help::sOld;
fs::path Help::sDir;

}  // namespace

// ---------------------------------------------------------------------------------------
// Pager

TEST_F(Help, PagerPagesWithOneLineOfOverlapAndEnterRepeatsTheLastAnswer) {
    // "" repeats: D at first, U after E, D after T
    ConsoleCapture console("\nE\nU\n\nT\n\nq\n");
    // The seven answers are D by default, E, U, U repeated, T, D by default and q. The first six
    // each draw another page after the opening one, which makes seven pages; q is handed back as
    // typed.
    EXPECT_EQ(pagedDisplay(numbered(100), false), "q");
    const auto shown = pages(console.finish());
    struct Page {
        int first, last;  // displayed line numbers, 0 for an empty line
    };
    // A page has 20 lines and moves by 19, so its last line becomes the first of the next: 1 to
    // 20, then 20 to 39. Going up from 90 gives 71 to 90, then 52 to 71.
    const Page kPages[] = {{1, 20}, {20, 39}, {90, 0}, {71, 90}, {52, 71}, {1, 20}, {20, 39}};
    ASSERT_EQ(shown.size(), std::size(kPages));
    for (size_t i = 0; i < shown.size(); ++i) {
        ASSERT_GE(shown[i].size(), 20u) << i;
        char first[16], last[16];
        std::snprintf(first, sizeof first, " line %03d", kPages[i].first);
        std::snprintf(last, sizeof last, " line %03d", kPages[i].last);
        EXPECT_EQ(shown[i][0], first) << "page " << i;
        // Row 19 is the last text row. On the page after E it is blank, as the text ends at row
        // 10.
        EXPECT_EQ(shown[i][19], kPages[i].last ? last : "") << "page " << i;
    }
    // the end: lines 90 to 100, then nine empty lines
    EXPECT_EQ(shown[2][10], " line 100");
    EXPECT_EQ(shown[2][11], "");
    EXPECT_EQ(shown[0][21],
              "Enter D=PgDown; U=PgUp; T=Top; E=End; S=Search; B=Search Back; Q=Quit:  [D] ");
}

TEST_F(Help, PagerCutsLongLinesAndShowsShortTextsFromTheTop) {
    ConsoleCapture console("Q\n");
    EXPECT_EQ(pagedDisplay({std::string(100, 'x'), "short"}, false), "Q");
    const auto shown = pages(console.finish());
    ASSERT_EQ(shown.size(), 1u);
    // One column is kept for the search mark and 78 characters of text follow it, so 22 of the 100
    // are cut off.
    EXPECT_EQ(shown[0][0], " " + std::string(78, 'x'));
    EXPECT_EQ(shown[0][1], " short");
    EXPECT_EQ(shown[0][2], "");
}

TEST_F(Help, SearchMarksTheHitNearTheMiddleAndGoesOnFromIt) {
    std::vector<std::string> lines = numbered(100);
    lines[29] = "an Apple here";
    lines[59] = "APPLE again";
    lines[74] = "no fruit";
    // forward; again with both defaults; backward; a miss; a text with a final backslash
    ConsoleCapture console("S\napple\n\n\nB\n\nS\nzzz\n\nS\nFRUI\\\nq\n");
    EXPECT_EQ(pagedDisplay(lines, false), "q");
    const std::string out = console.finish();
    const auto shown = pages(out);
    ASSERT_EQ(shown.size(), 6u) << out;
    struct Page {
        int first;
        int marked;  // screen row of ">", -1 for none
    };
    const Page kPages[] = {{1, -1}, {20, 10}, {50, 10}, {20, 10}, {20, -1}, {65, 10}};
    for (size_t i = 0; i < shown.size(); ++i) {
        char first[16];
        std::snprintf(first, sizeof first, "line %03d", kPages[i].first);
        // The first column may hold a blank or the mark, so it is left out of this comparison and
        // checked separately below.
        EXPECT_EQ(shown[i][0].substr(1), first) << i;
        for (int row = 0; row < 20; ++row)
            EXPECT_EQ(shown[i][row][0] == '>', row == kPages[i].marked) << i << " " << row;
    }
    EXPECT_EQ(shown[1][10], ">an Apple here");
    EXPECT_EQ(shown[2][10], ">APPLE again");
    EXPECT_EQ(shown[5][10], ">no fruit");
    EXPECT_NE(out.find("Text to find:  [apple] "), std::string::npos) << out;
    EXPECT_NE(out.find("zzz not found.  Press Enter to continue..."), std::string::npos) << out;
}

TEST_F(Help, IndexQuitsOnlyOnQAndTakesANumberInRange) {
    const HlpTopicNumbers index = {{1, "Alpha"}, {2, "Beta"}, {3, "Gamma"}};
    std::string topic;
    {
        // 2^32 + 1 is out of range, not topic 1
        ConsoleCapture console("quit\n0\n99\n4294967297\nD\n2\n");
        // The first five answers choose no topic and each brings the index up again, so with the
        // opening one there are six pages. Then 2 selects Beta and returns 0. Cut to 32 bits,
        // 4294967297 would have become 1.
        EXPECT_EQ(displayIndex(index, &topic), 0);
        EXPECT_EQ(topic, "Beta");
        const auto shown = pages(console.finish());
        ASSERT_EQ(shown.size(), 6u);
        EXPECT_EQ(shown[0][0], "Help Topic Index");
        EXPECT_EQ(shown[0][1], "----------------");
        EXPECT_EQ(shown[0][2], "   1   Alpha");
        EXPECT_EQ(shown[0][4], "   3   Gamma");
    }
    for (const char* quit : {"q\n", "Q\n"}) {
        ConsoleCapture console(quit);
        EXPECT_EQ(displayIndex(index, &topic), -1) << quit;
    }
    // the end of input leaves instead of asking for ever
    ConsoleCapture console("");
    EXPECT_EQ(displayIndex(index, &topic), -1);
}

TEST_F(Help, WithoutPromptsEveryLineIsShownOnceWithoutPaging) {
    listSetNoPrompt(true);
    ConsoleCapture console("");
    EXPECT_EQ(pagedDisplay(numbered(30), false), "Q");
    const std::string out = console.finish();
    // No escape sequence may appear at all, and the lines come without the leading mark column of
    // the paged display.
    EXPECT_EQ(out.find("\x1b["), std::string::npos);
    const auto lines = split(out);
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines[0], "line 001");
    EXPECT_EQ(lines[29], "line 030");
}

// ---------------------------------------------------------------------------------------
// The handler and the help files

TEST_F(Help, TopicsAreFoundWithoutRegardToCaseButOnlyWhole) {
    // the last line may lack its line end
    helpFile("zenthelp._tp", "Alpha\na.txt\nBeta Two\nb.txt\r\nALPHA\nc.txt");
    helpFile("a.txt", "text of a\n");
    helpFile("b.txt", "text of b\r\nsecond line of b\n");
    helpFile("c.txt", "text of c\n");
    listSetNoPrompt(true);
    struct Case {
        const char* line;
        const char* shown;  // "" when it fails
        const char* error;
    };
    // Alpha and ALPHA count as one topic: its text comes from c.txt, the later entry, while the
    // messages use the first spelling. A comma between the words works like a blank, and the "\r"
    // after b.txt is not taken into the file name.
    const Case kCases[] = {
        {"HELP beta two", "text of b\nsecond line of b\n", ""},
        {"HELP BETA,TWO", "text of b\nsecond line of b\n", ""},
        // a name met twice keeps the later file
        {"HELP alpha", "text of c\n", ""},
        // the beginning of topics: those it may mean are named, each once
        {"HELP alp", "", "No help found for alp; the topic that begins so is Alpha"},
        {"HELP beta", "", "No help found for beta; the topic that begins so is Beta Two"},
        {"HELP a", "", "No help found for a; the topic that begins so is Alpha"},
        {"HELP gamma", "", "No help found for gamma"},
    };
    for (const Case& c : kCases) {
        std::string out, err;
        const int r = help(c.line, true, "", &out, &err);
        if (*c.shown) {
            EXPECT_EQ(r, 0) << c.line << " " << err;
            EXPECT_EQ(out, c.shown) << c.line;
        } else {
            EXPECT_NE(err.find(c.error), std::string::npos) << c.line << ": " << err;
            // Nothing after the expected text may contain another semicolon. For gamma, which no
            // topic begins with, this shows that no suggestion was appended.
            EXPECT_EQ(err.find(';', err.find(c.error) + std::strlen(c.error)), std::string::npos)
                << c.line << ": " << err;
        }
    }
}

TEST_F(Help, BrokenIndexesAndMissingFilesAreReported) {
    struct Case {
        const char* index;  // nullptr: no index file; empty: a link to /dev/zero
        const char* line;
        std::string error;
    };
    const std::string index = (sDir / "help" / "zenthelp._tp").string();
    const std::string zero = (sDir / "help" / "zero.txt").string();
    const Case kCases[] = {
        {"A\na.txt\nB\n", "HELP A",
         "Topic in help file has no corresponding filename: B at line 4 (" + index + ")"},
        {"A\nmissing.txt\n", "HELP a", "Missing help file missing.txt"},
        {"A\na.txt\n", "HELP",
         "Can't interpret HELP command: Missing HELP topic, $1 (in a command file HELP needs the "
         "topic after it, as in HELP SORT; HELP alone lists the topics at the console)"},
        // an index or a topic without line end (a device here) is refused naming it
        {"", "HELP A", "Can't read topic in help index at line 1 (" + index + ": "},
        {"A\nzero.txt\n", "HELP A", "Can't read help file zero.txt at line 1 (" + zero + ": "},
    };
    // /dev/zero delivers zero bytes without end and never a line end, so a reader that looks for
    // one without a limit would not return.
    fs::create_symlink("/dev/zero", sDir / "help" / "zero.txt");
    for (const Case& c : kCases) {
        // The old entry must go first: creating a link fails where the name exists, and writing a
        // file over the link would send the text to the device.
        fs::remove(sDir / "help" / "zenthelp._tp");
        if (c.index && !*c.index)
            fs::create_symlink("/dev/zero", sDir / "help" / "zenthelp._tp");
        else if (c.index)
            helpFile("zenthelp._tp", c.index);
        // in a child: a reader that waited for a line end again would never end
        const std::string err = testutil::inChild([&] {
            std::string out, err;
            help(c.line, true, "", &out, &err);
            return err;
        });
        EXPECT_NE(err.find(c.error), std::string::npos) << c.line << ": " << err;
    }
    fs::remove(sDir / "help" / "zenthelp._tp");
    fs::remove(sDir / "help" / "zero.txt");
    std::string out, err;
    help("HELP x", true, "", &out, &err);
    EXPECT_NE(err.find("Can't open help index: zenthelp._tp"), std::string::npos) << err;
}

// Without its index HELP says where it looked, by which variable, and how to point at the
// texts.
TEST_F(Help, AMissingIndexSaysWhereItWasLookedForAndHowToPointAtIt) {
    // The trailing "/" is part of the value, since the message is expected to repeat the folder
    // just as the variable gives it.
    const std::string folder = (sDir / "help").string() + "/";
    const std::string howTo =
        ". Set ZENT_SYSTEM to the folder of the help texts, with the trailing \"/\" "
        "(ZENT_SYSTEM=/path/to/data/help/)";
    struct Case {
        const char* zent;  // nullptr: not set
        const char* kuvo;
        std::string where;
    };
    const Case kCases[] = {
        {nullptr, nullptr, " (ZENT_SYSTEM is not set)"},
        {folder.c_str(), nullptr, ", looked for in " + folder + " (named by ZENT_SYSTEM)"},
        {nullptr, folder.c_str(), ", looked for in " + folder + " (named by KUVO_SYSTEM)"},
        {"/no/such/help/", nullptr, ", looked for in /no/such/help/ (named by ZENT_SYSTEM)"},
    };
    for (const Case& c : kCases) {
        // Both variables are set or removed for each case, because the set-up has already given
        // ZENT_SYSTEM a value and the previous case leaves its own behind.
        for (const auto& [name, value] :
             {std::pair{"ZENT_SYSTEM", c.zent}, {"KUVO_SYSTEM", c.kuvo}})
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        std::string out, err;
        help("HELP x", true, "", &out, &err);
        EXPECT_NE(err.find("Can't open help index: zenthelp._tp" + c.where + howTo),
                  std::string::npos)
            << err;
    }
    // The tear-down removes ZENT_SYSTEM but not this one.
    unsetenv("KUVO_SYSTEM");
}

TEST_F(Help, HelpAloneAtTheConsoleBrowsesTheIndex) {
    helpFile("zenthelp._tp", "Alpha\na.txt\nBeta\nb.txt\n");
    helpFile("a.txt", "text of a\n");
    helpFile("b.txt", "text of b\n");
    std::string out, err;
    // topic 2, leave it, then leave the index
    EXPECT_EQ(help("HELP", false, "2\nq\nq\n", &out, &err), -7777) << err;
    const auto shown = pages(out);
    // The index, the text of topic 2, and the index again once the first q has left the text. The
    // second q leaves the index and ends the command with -7777.
    ASSERT_EQ(shown.size(), 3u) << out;
    EXPECT_EQ(shown[0][2], "   1   Alpha");
    EXPECT_EQ(shown[1][0], " text of b");
    EXPECT_EQ(shown[2][0], "Help Topic Index");

    // an empty index shows an empty page
    helpFile("zenthelp._tp", "");
    EXPECT_EQ(help("HELP", false, "q\n", &out, &err), -7777) << err;
    ASSERT_EQ(pages(out).size(), 1u);
    EXPECT_EQ(pages(out)[0][2], "");
}

TEST_F(Help, FilesAreFoundThroughKuvoSystemWhenZentSystemIsNotSet) {
    unsetenv("ZENT_SYSTEM");
    // Only this variable names the folder now, so finding the text proves that the lookup falls
    // back to it.
    setenv("KUVO_SYSTEM", (sDir / "help").string().c_str(), 1);
    helpFile("zenthelp._tp", "Alpha\na.txt\n");
    helpFile("a.txt", "text of a\n");
    listSetNoPrompt(true);
    std::string out, err;
    EXPECT_EQ(help("HELP alpha", true, "", &out, &err), 0) << err;
    EXPECT_EQ(out, "text of a\n");
    unsetenv("KUVO_SYSTEM");
}
