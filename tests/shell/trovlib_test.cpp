/*
 * Drives the command reader from the outside: lines are pushed or fed through standard input,
 * command files are written to a temporary working directory, and the status, the message, the
 * parsed command and the pool entry found are compared with what is expected. The reader's pushed
 * lines, open files and prompt live outside the fixture, so SetUp resets them before each test.
 * Where a read might never end, or a setting stays fixed for the process, the reading happens in
 * another process and comes back as a string or an exit status.
 */
#include "shell/trovlib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/xrayc/in_child.h"
#include "xrayc/err_lib.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kAny;
const std::vector<std::string> kYesNo = {"Y", "N"};
// Reader statuses carry 2036 in the upper 16 bits and the error number in the lower ones:
// trovCode(5) is 2036 * 65536 + 5 = 133431301.
int trovCode(int n) {
    return (2036 << 16) | n;
}

// The message of a reader error, without its "TROV:line " head.
std::string body(const std::string& what) {
    EXPECT_EQ(what.rfind("TROV:", 0), 0u) << what;
    // Cutting after the first blank keeps the expected texts independent of the number in the
    // head. A message without a blank comes back whole, because npos + 1 wraps to 0.
    return what.substr(what.find(' ') + 1);
}

void writeFile(const std::string& name, const std::string& text) {
    std::ofstream f(name, std::ios::binary);
    // Written by length and in binary mode, so NUL bytes and carriage returns in the test data
    // reach the file.
    f << text;
}

// Standard input becomes the given text, read from a file (not a terminal).
void feedConsole(const std::string& text) {
    writeFile("console.in", text);
    ASSERT_NE(std::freopen("console.in", "r", stdin), nullptr);
    // An earlier read up to the end leaves std::cin in a failed state, which freopen does not
    // reset; later reads through it would fail at once.
    std::cin.clear();
}

std::string arg(const CmdCommand& c, const std::string& name) {
    const CmdArgument* a = c.findArg(name, false);
    // Keeps a missing argument apart from one that is present with an empty value, which gives "".
    if (!a) return "<none>";
    std::string s;
    a->m_item->valueAsString(&s, false);
    return s;
}

// The names come in the order of the container, not in the order typed: "/X=1,/Y:2 FILE" gives $1,
// /X, /Y. Expected lists have to be written that way.
std::vector<std::string> keys(const CmdCommand& c) {
    std::vector<std::string> v;
    for (const auto& kv : c.m_arg) v.push_back(kv.first);
    return v;
}

std::string value(TrovWhat w) {
    std::string s;
    trovGetValue(w, &s);
    return s;
}

// The pool and the results of a read belong to the fixture object, which is new for each test;
// only the directory is shared by the whole suite. Files written by one test are therefore still
// there for the next, so a test writes the ones it calls itself.
class Trov : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sOld = fs::current_path();
        sDir = fs::temp_directory_path() / ("trovlib_test_" + std::to_string(getpid()));
        // The process number keeps simultaneous runs apart; a directory left by an earlier process
        // with the same number is emptied first.
        fs::remove_all(sDir);
        fs::create_directories(sDir);
        fs::current_path(sDir);
    }
    static void TearDownTestSuite() {
        std::freopen("/dev/null", "r", stdin);
        // The process has to leave the directory before it is deleted, or it would be left without
        // a valid working directory.
        fs::current_path(sOld);
        fs::remove_all(sDir);
    }

    void SetUp() override {
        trovResetInternal();
        trovResetCmdStack();
        trovSetPrompt("TROV> ");
        // Standard input starts out empty, so a test that reads past its own lines meets the end
        // of input instead of waiting at a terminal.
        feedConsole("");

        auto add = [&](const char* name, const char* serial) {
            mPool.push_back(std::make_unique<CmdCommand>(name, serial, false));
            return mPool.back().get();
        };
        // The star marks the shortest abbreviation accepted. The three verbs that begin with S
        // need two letters, so "so", "st" and "sy" are each found while "s" alone is unrecognized.
        add("C*ONFIGURE", "CONFIGURE");
        CmdCommand* integ = add("I*NTEGRATE", "INTEGRATE");
        integ->addArgText(cmdArgParameter, "$1", "FILE", "File", "", kAny);
        integ->addArgInt(cmdArgQualifier, "/X*VAL", "X", "X", 0, -100, 100);
        integ->addArgInt(cmdArgQualifier, "/Y*VAL", "Y", "Y", 0, -100, 100);
        add("H*ELP", "");
        CmdCommand* sort = add("SO*RT", "SORT");
        sort->addArgText(cmdArgSwitch, "/FL*AG", "FLAG", "Flag", "N", kYesNo);
        // One letter is enough here, so the tests can write SORT /X= as well as SORT /XFORM=.
        sort->addArgText(cmdArgQualifier, "/X*FORM", "XFORM", "Form", "", kAny);
        add("ST*ATISTICS", "STAT");
        add("SY*STEM", "");
    }

    // One command through the reader's entry; returns its status.
    int read(std::string* err = nullptr) {
        std::string e;
        // A pointer that is neither null nor usable goes in, so a test that finds null afterwards
        // knows the reader stored it. It must not be followed when a read has left it in place.
        mPoolCmd = reinterpret_cast<CmdCommand*>(1);
        int st = trov(mPool, &mCmd, &mPoolCmd, &e);
        if (err) *err = e;
        return st;
    }
    // m_noabr holds the pool name without its star, so a verb typed as "st" shows up here as
    // STATISTICS; the verb as typed is in mCmd.m_name.
    std::string found() const { return mPoolCmd ? mPoolCmd->m_noabr : "<null>"; }
    // A member, so that it can use the pool and read() although it runs in the process of a death
    // test.
    bool dashSwitchScenario();

    static fs::path sOld;
    static fs::path sDir;
    CmdPool mPool;
    CmdCommand mCmd;
    CmdCommand* mPoolCmd = nullptr;
};

fs::path Trov::sOld;
fs::path Trov::sDir;

}  // namespace

// ---------------------------------------------------------------------------------------
// Reader

TEST_F(Trov, PushedLinesComeFirstLastPushedFirst) {
    feedConsole("CONSOLE\n");
    trovPushInternal("A");
    trovPushInternal("B");
    std::string line;
    EXPECT_EQ(trovGetLine(&line), 0);
    EXPECT_EQ(line, "B");
    line.clear();
    EXPECT_EQ(trovGetLine(&line), 0);
    EXPECT_EQ(line, "A");
    line.clear();
    EXPECT_EQ(trovGetLine(&line), 0);
    EXPECT_EQ(line, "CONSOLE");
    // The "x" makes it visible that a pop from the empty stack also clears the string.
    std::string popped = "x";
    EXPECT_FALSE(trovPopInternal(&popped));
    EXPECT_EQ(popped, "");
    trovPushInternal("P");
    EXPECT_TRUE(trovPopInternal(&popped));
    EXPECT_EQ(popped, "P");
}

TEST_F(Trov, AmpersandJoinsLinesAndPromptsForTheRest) {
    struct Case {
        const char* input;
        const char* want;
    };
    // Only the '&' and what follows it go, so a blank before it stays: "A &" and "B" give "A B",
    // "A&" and "B" give "AB". Blanks and tabs behind the '&' do no harm, but other text there
    // makes it an ordinary character and the line stands alone.
    const Case kCases[] = {
        {"A &\nB\n", "A B"},
        {"A&\nB\n", "AB"},
        {"A & \t\nB &\nC\n", "A B C"},
        {"A & trailing\n", "A & trailing"},
    };
    for (const auto& c : kCases) {
        feedConsole(c.input);
        testing::internal::CaptureStdout();
        std::string line;
        int st = trovGetLine(&line);
        // Prompts may still sit in the buffer of std::cout; without the flush they could miss the
        // capture.
        std::cout.flush();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(st, 0) << c.input;
        EXPECT_EQ(line, c.want) << c.input;
        // Only the first case has this result, so the prompts are compared once: the normal one
        // for the first line, "&> " for its continuation.
        if (std::string(c.want) == "A B") {
            EXPECT_EQ(out, "TROV> &> ");
        }
    }
    // a pushed line whose continuation is missing is delivered without its "&"
    trovPushInternal("HELP &");
    // The last case of the loop has used up standard input, so the reader finds nothing to append.
    // The blank before the '&' stays.
    std::string line;
    EXPECT_EQ(trovGetLine(&line), 0);
    EXPECT_EQ(line, "HELP ");
}

TEST_F(Trov, ContinuedCommandFileLineReachesTheParserWhole) {
    writeFile("cont.tvk", "INTEGRATE /X=1 &\n/Y=2\n");
    // The reader adds the ending itself: "@cont" opens cont.tvk.
    trovPushInternal("@cont");
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(found(), "INTEGRATE");
    EXPECT_EQ(value(trovLINE), "INTEGRATE /X=1 /Y=2");
    EXPECT_EQ(arg(mCmd, "/X"), "1");
    EXPECT_EQ(arg(mCmd, "/Y"), "2");
    EXPECT_TRUE(trovIsInScript());
    EXPECT_EQ(trovCurrentScriptNameAndLine(), " at line 2 in cont.tvk");
}

TEST_F(Trov, CommandFileEndsAfterItsLastLineWithOrWithoutLineFeed) {
    writeFile("nolf.tvk", "HELP\r\nSORT");
    feedConsole("STAT\n");
    trovPushInternal("@nolf");
    std::string err;
    ASSERT_EQ(read(&err), 0);
    EXPECT_EQ(found(), "HELP");
    EXPECT_EQ(mCmd.m_name, "HELP") << "the carriage return is dropped";
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(found(), "SORT") << "a last line without a line feed is read";
    // The end of the outermost file is reported by a read of its own. STAT already waits on
    // standard input, but this read must not go on to it, so that a caller can tell where the file
    // ended.
    EXPECT_EQ(read(&err), -1);
    EXPECT_EQ(err, "end of TROV command input");
    EXPECT_EQ(mPoolCmd, nullptr);
    EXPECT_FALSE(trovIsInScript());
    EXPECT_EQ(mCmd.m_name, "");
    ASSERT_EQ(read(), 0) << "the next read is from the console";
    EXPECT_EQ(found(), "STATISTICS");
}

// A last command continued with "&" past the end of its file was dropped without a word, and a
// caller went on after it: it is refused, naming the file and the line, and every command file
// is closed, so that the caller's next command is not run.
TEST_F(Trov, IncompleteLastCommandOfAFileIsRefused) {
    struct Case {
        const char* top;     // the file called first
        const char* called;  // called.tvk
        int good;            // commands read before the error
        const char* where;
    };
    const Case kCases[] = {
        {"HELP &\n", "", 0, "top.tvk at line 1"},
        {"HELP\nSORT &  \n/FLAG &", "", 1, "top.tvk at line 3"},
        {"HELP &\n\n&\n", "", 1, "top.tvk at line 3"},  // the blank line ends HELP
        {"@called\nSTAT\n", "HELP\nSORT /FLAG &\n", 1, "called.tvk at line 2"},
    };
    for (const Case& c : kCases) {
        writeFile("top.tvk", c.top);
        writeFile("called.tvk", c.called);
        // SYSTEM occurs in none of the files, so finding it after the error proves that the reader
        // went back to the console.
        feedConsole("SYSTEM\n");
        trovPushInternal("@top");
        for (int k = 0; k < c.good; ++k) ASSERT_EQ(read(), 0) << c.where;
        std::string err;
        EXPECT_EQ(read(&err), trovCode(7)) << c.where;
        EXPECT_EQ(
            body(err),
            std::string("Command continued with '&' past the end of command file: ") + c.where);
        EXPECT_FALSE(trovIsInScript());
        ASSERT_EQ(read(), 0) << "the next read is from the console, not the caller";
        EXPECT_EQ(found(), "SYSTEM");
    }
}

// An over-long line lost its end without a message: "/OUTPUT=..." past the 8191st character
// was never seen. The line is refused naming the file and the line; shorter ones still pass.
TEST_F(Trov, CommandFileLineLongerThanTheReaderTakesIsRefused) {
    const std::string pad(8300, ' ');
    writeFile("long.tvk", "HELP\nSORT" + pad + "/XFORM=sorted.raw\nSTAT\n");
    trovPushInternal("@long");
    ASSERT_EQ(read(), 0);
    std::string err;
    EXPECT_EQ(read(&err), trovCode(2));
    EXPECT_EQ(body(err),
              "Error reading command file: long.tvk at line 2: line longer than 8191 characters");
    EXPECT_FALSE(trovIsInScript());

    // The 4 characters of SORT and the 12 of "/XFORM=a.raw" leave 8175 blanks to reach exactly
    // 8191, the longest line allowed.
    const std::string fits = "SORT" + std::string(8191 - 4 - 12, ' ') + "/XFORM=a.raw";
    // The first copy ends in a carriage return and a line feed, the second with the file. Neither
    // ending may count towards the length, or the first copy would be refused.
    writeFile("fits.tvk", fits + "\r\n" + fits);
    trovPushInternal("@fits");
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(read(&err), 0) << err;
        EXPECT_EQ(arg(mCmd, "/XFORM"), "a.raw");
    }
}

// A command file whose first line never ends (a link to a device that gives NUL bytes without
// end, a pipe whose writer sends no line feed) was read for ever: it is refused at its first line,
// called from the console or from another file, and every file is closed. A pipe that sends
// commands is read as they come.
TEST_F(Trov, ACommandFileWithoutLineEndIsRefusedAtItsFirstLine) {
    fs::create_symlink("/dev/zero", "zero.tvk");
    fs::create_symlink("/dev/full", "full.tvk");
    ASSERT_EQ(::mkfifo("endless.tvk", 0600), 0);
    writeFile("caller.tvk", "HELP\n@endless\n");
    struct Case {
        const char* call;
        const char* refused;
    };
    const Case kCases[] = {
        {"@zero", "zero.tvk"}, {"@full", "full.tvk"}, {"@endless", "endless.tvk"}, {"@caller", ""}};
    for (const Case& c : kCases) {
        // The first letter of the expected name tells the cases apart: zero.tvk and full.tvk are
        // devices and need no writer. "@caller" has an empty name, whose first character is the
        // terminator, so it counts as piped, as it should: it calls endless.tvk.
        const bool piped = c.refused[0] != 'z' && c.refused[0] != 'f';
        const pid_t writer = piped ? testutil::startPipeWriter("endless.tvk") : -1;
        // Status, message and open state come back as one string, so a single comparison below
        // judges them all.
        const std::string got = testutil::inChild([&] {
            trovPushInternal(c.call);
            std::string err;
            int st = read(&err);
            if (st == 0 && found() == "HELP") st = read(&err);  // the caller's first line
            return std::to_string(st) + " " + body(err) + (trovIsInScript() ? " (still open)" : "");
        });
        testutil::endWriter(writer);
        const std::string name = c.refused[0] ? c.refused : "endless.tvk";
        EXPECT_EQ(got, std::to_string(trovCode(2)) + " Error reading command file: " + name +
                           " at line 1: line longer than 8191 characters")
            << c.call;
    }

    fs::remove("endless.tvk");
    ASSERT_EQ(::mkfifo("piped.tvk", 0600), 0);
    const pid_t writer = testutil::startPipeWriter("piped.tvk", "HELP\nSTAT\n");
    const std::string got = testutil::inChild([&] {
        trovPushInternal("@piped");
        std::string names;
        // Just two reads, one for each command sent, so the end of the pipe is not asked for and
        // the file must still count as open.
        for (int k = 0; k < 2 && read() == 0; ++k) names += found() + " ";
        return names + (trovIsInScript() ? "open" : "closed");
    });
    testutil::endWriter(writer);
    EXPECT_EQ(got, "HELP STATISTICS open");
}

// A file that called itself nested until no file could be opened, doing its work again at every
// level; files calling each other did the same. A call of a file already open, under any name,
// or deeper than the fixed limit, is refused naming the file and the calling line.
TEST_F(Trov, CommandFileCallsThatWouldNestWithoutEndAreRefused) {
    writeFile("self.tvk", "HELP\n@self\n");
    writeFile("a.tvk", "HELP\n@b\n");
    writeFile("b.tvk", "\n@a\n");
    writeFile("c.tvk", "HELP\n@linked\n");
    fs::create_symlink("c.tvk", "linked.tvk");
    struct Case {
        const char* first;
        int good;
        int status;
        const char* message;
    };
    const Case kCases[] = {
        {"@self", 1, 8, "Command file calls itself: self.tvk called by self.tvk at line 2"},
        {"@a", 1, 8, "Command file calls itself: a.tvk called by b.tvk at line 2"},
        {"@c", 1, 8, "Command file calls itself: linked.tvk called by c.tvk at line 2"},
    };
    for (const Case& c : kCases) {
        trovPushInternal(c.first);
        for (int k = 0; k < c.good; ++k) ASSERT_EQ(read(), 0) << c.first;
        std::string err;
        EXPECT_EQ(read(&err), trovCode(c.status)) << c.first;
        EXPECT_EQ(body(err), c.message);
        EXPECT_FALSE(trovIsInScript());
    }

    // a chain of different files stops at 16 open at once
    for (int k = 1; k <= 17; ++k)
        writeFile("n" + std::to_string(k) + ".tvk", "@n" + std::to_string(k + 1) + "\n");
    writeFile("n16.tvk", "HELP\n@n17\n");
    trovPushInternal("@n1");
    ASSERT_EQ(read(), 0);
    std::string err;
    EXPECT_EQ(read(&err), trovCode(9));
    EXPECT_EQ(body(err),
              "Command files nested deeper than 16 levels: n17.tvk called by n16.tvk at line 2");
    EXPECT_FALSE(trovIsInScript());

    // the same file called again after it ended is no recursion
    writeFile("twice.tvk", "@n16\n@n16\n");
    // Without the call of n17.tvk the file ends normally, so "@twice" yields HELP two times and
    // then the end of input.
    writeFile("n16.tvk", "HELP\n");
    trovPushInternal("@twice");
    EXPECT_EQ(read(&err), 0) << err;
    EXPECT_EQ(read(&err), 0) << err;
    EXPECT_EQ(read(&err), -1) << err;
}

TEST_F(Trov, NestedFilesReceiveTheCallersArguments) {
    writeFile("main.tvk", "! a comment line\n\n@sub a b\nHELP\n");
    // Called with "a b", %1 becomes a and '%2' is replaced inside its token, giving b.hkl. There
    // is no third argument, so %3 is empty.
    writeFile("sub.tvk", "INTEGRATE %1 '%2'.hkl /X=5\nSYSTEM x %3 never\nSTAT x'%0'y %0 b\n");
    trovPushInternal("@main");
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(found(), "INTEGRATE");
    EXPECT_EQ(keys(mCmd), (std::vector<std::string>{"$1", "$2", "/X"}));
    EXPECT_EQ(arg(mCmd, "$1"), "a");
    EXPECT_EQ(arg(mCmd, "$2"), "b.hkl");
    EXPECT_EQ(trovCurrentScriptNameAndLine(), " at line 1 in sub.tvk");
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(found(), "SYSTEM");
    EXPECT_EQ(keys(mCmd), (std::vector<std::string>{"$1"})) << "an empty %3 ends the line";
    EXPECT_EQ(value(trovRECONSTRUCTED_REST), "x");
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(keys(mCmd), (std::vector<std::string>{"$1"}))
        << "'%0' vanishes inside its token, and the bare %0 then ends the line";
    EXPECT_EQ(arg(mCmd, "$1"), "xy");
    // The end of a called file is not reported: the reader goes straight on in main.tvk, and -1
    // comes only after the outermost file.
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(found(), "HELP");
    EXPECT_EQ(trovCurrentScriptNameAndLine(), " at line 4 in main.tvk");
    EXPECT_EQ(read(), -1);
}

TEST_F(Trov, PercentParametersAreEmptyAtTheConsole) {
    // Inside a token "%1" stays as typed, while the bare %1 is empty and ends the line, so y never
    // becomes a parameter.
    feedConsole("INTEGRATE x%1 %1 y\n");
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(keys(mCmd), (std::vector<std::string>{"$1"}));
    EXPECT_EQ(arg(mCmd, "$1"), "x%1");
    EXPECT_EQ(trovCurrentScriptNameAndLine(), "");
}

TEST_F(Trov, MissingNestedFileNamesItsCaller) {
    writeFile("caller.tvk", "HELP\n\n\n\n\n\n@missing x\nHELP\n");
    trovPushInternal("@caller");
    ASSERT_EQ(read(), 0);
    std::string err;
    int st = read(&err);
    EXPECT_EQ(st, trovCode(3));
    EXPECT_EQ(body(err),
              "Can't open command file: missing.tvk called by caller.tvk at line 7: "
              "No such file or directory");
    EXPECT_FALSE(trovIsInScript()) << "a failed read abandons every command file";

    // A pushed line has no calling file, so the "called by" part is left out of the message.
    trovPushInternal("@missing");
    st = read(&err);
    EXPECT_EQ(body(err), "Can't open command file: missing.tvk: No such file or directory");
}

TEST_F(Trov, SyntaxErrorShowsTheLineWithACaret) {
    struct Case {
        const char* line;
        int status;
        const char* message;
    };
    // The caret stands under the offending position counted from 0: the quote in "HELP a 'b" is at
    // 7. For an unrecognized qualifier the line shown is not the one typed but the verb with that
    // qualifier alone, without its value, and the caret stands under the blank between them.
    const Case kCases[] = {
        {"FOO /X", 5, "Syntax error: Unrecognized command FOO\nFOO /X\n^\n"},
        {"S /X", 5, "Syntax error: Unrecognized command S\nS /X\n^\n"},
        {"SORT /=3", 5, "Syntax error: General syntax error\nSORT /=3\n     ^\n"},
        {"SORT /FLAG /Q=1", 5, "Syntax error: Unrecognized qualifier\nSORT /Q\n    ^\n"},
        {"HELP a 'b", 5, "Syntax error: Unmatched single quote\nHELP a 'b\n       ^\n"},
        {"HELP a \"b c", 5, "Syntax error: Unmatched double quote\nHELP a \"b c\n       ^\n"},
        {"HELP 1 2 3 4 5 6 7 8 9 10 11", 5,
         "Syntax error: More than 10 parameters not allowed\nHELP 1 2 3 4 5 6 7 8 9 10 11\n"
         "                          ^\n"},
    };
    for (const auto& c : kCases) {
        trovPushInternal(c.line);
        std::string err;
        EXPECT_EQ(read(&err), trovCode(c.status)) << c.line;
        EXPECT_EQ(body(err), c.message) << c.line;
    }
}

TEST_F(Trov, SyntaxErrorInAFileSaysWhereAndClosesEverything) {
    writeFile("outer.tvk", "@inner\nHELP\n");
    writeFile("inner.tvk", "HELP\nINTEGRATE /X=1 /bogus\n");
    trovPushInternal("@outer");
    ASSERT_EQ(read(), 0);
    std::string err;
    EXPECT_EQ(read(&err), trovCode(5));
    EXPECT_EQ(body(err),
              "Syntax error at line 2 in inner.tvk: Unrecognized qualifier\nINTEGRATE /bogus\n"
              "         ^\n");
    EXPECT_EQ(found(), "INTEGRATE") << "the pool command was found before the qualifier failed";
    EXPECT_FALSE(trovIsInScript());

    // pending internal lines go too
    trovPushInternal("SORT");
    trovPushInternal("FOO");
    EXPECT_EQ(read(&err), trovCode(5));
    std::string line;
    EXPECT_FALSE(trovPopInternal(&line));
}

// A NUL byte cut a command line there and the rest was parsed as if whole ("/X=1" of
// "/X=1<NUL>5"): a line holding one is refused, from a command file naming the file and the
// line, at the console naming the column, and the reading goes back to the console.
TEST_F(Trov, ALineHoldingANulByteIsRefused) {
    using namespace std::string_literals;
    struct Case {
        // A std::string, since a plain C string would end at the NUL byte under test.
        std::string text;  // of nul.tvk
        int good;          // commands read before the error
        const char* where;
    };
    // The literals are split after \0 because "\05" would be read as one octal escape, a single
    // byte 5. Columns count from 1 within the line of the file, not within the joined command:
    // "INTEGRATE /X=1" has 14 characters, so its NUL is in column 15, while the one after "/Y=" on
    // a continuation line is in column 4.
    const Case kCases[] = {
        {"HELP\nINTEGRATE /X=1\0"
         "5 /Y=2\n"s,
         1, "nul.tvk at line 2: NUL byte in column 15"},
        {"INTEGRATE /X=1 &\n/Y=\0"
         "2\n"s,
         0, "nul.tvk at line 2: NUL byte in column 4"},
        {"! a comment\0\nHELP\n"s, 0, "nul.tvk at line 1: NUL byte in column 12"},
        {"HELP\r\n\0"s, 1, "nul.tvk at line 2: NUL byte in column 1"},
    };
    for (const Case& c : kCases) {
        writeFile("nul.tvk", c.text);
        feedConsole("STAT\n");
        trovPushInternal("@nul");
        for (int k = 0; k < c.good; ++k) ASSERT_EQ(read(), 0) << c.where;
        std::string err;
        EXPECT_EQ(read(&err), trovCode(2)) << c.where;
        EXPECT_NE(err.find("Error reading command file: "s + c.where), std::string::npos) << err;
        EXPECT_FALSE(trovIsInScript());
        ASSERT_EQ(read(), 0) << "the next read is from the console";
        EXPECT_EQ(found(), "STATISTICS");
    }

    feedConsole("SORT /XFORM=a\0b\nSTAT\n"s);
    testing::internal::CaptureStdout();
    std::string err;
    // Both reads come before any check, since a failure reported while standard output is captured
    // would be swallowed with the prompts. The refused line is used up whole, so the second read
    // starts at STAT and not at the "b" behind the NUL.
    const int st = read(&err);
    const int next = read();
    std::cout.flush();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(st, trovCode(6));
    EXPECT_NE(err.find("NUL byte in console input, column 14"), std::string::npos) << err;
    EXPECT_EQ(next, 0);
    EXPECT_EQ(found(), "STATISTICS");
}

TEST_F(Trov, LongShownLinesAreWindowedAroundTheCaret) {
    std::string line;
    for (int i = 0; i < 100; ++i) line += static_cast<char>('a' + i % 26);
    struct Case {
        int caret;
        std::string shown;
        int col;
    };
    // At most 79 characters are shown, and the caret stands no further right than column 60. With
    // the caret at 70 the window starts at 70 - 60 = 10; at 60 or less it starts at 0; at 99 it
    // starts at 39, where only 61 characters are left.
    const Case kCases[] = {{70, line.substr(10, 79), 60},
                           {60, line.substr(0, 79), 60},
                           {5, line.substr(0, 79), 5},
                           {99, line.substr(39, 61), 60}};
    for (const auto& c : kCases) {
        try {
            // The line number passed is of no consequence, because body() cuts it off with the
            // head.
            trovThrowSyntax(__LINE__, "Bad", line, c.caret);
            ADD_FAILURE() << "no error";
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), trovCode(5));
            EXPECT_EQ(body(e.what()),
                      "Syntax error: Bad\n" + c.shown + "\n" + std::string(c.col, ' ') + "^\n")
                << c.caret;
        }
    }
}

TEST_F(Trov, ParsesQualifiersSwitchesAndParameters) {
    struct Case {
        const char* line;
        std::vector<std::pair<std::string, std::string>> args;
        const char* reconstructed;
    };
    // The rebuilt line joins the tokens with single blanks and loses commas, switch characters and
    // double quotes. A qualifier given twice keeps its last value, whatever the case of its name,
    // and a switch without a value gets Y. A '!' starts a remark only at the beginning of a token,
    // so "a!b" is text. An empty '' is a parameter of its own, while an empty "" ends the line
    // like an empty % argument. The tenth parameter is named $A.
    const Case kCases[] = {
        {"INTEGRATE /X=1,/Y:2 FILE",
         {{"$1", "FILE"}, {"/X", "1"}, {"/Y", "2"}},
         "INTEGRATE X=1 Y:2 FILE"},
        {"SORT /FLAG", {{"/FLAG", "Y"}}, "SORT FLAG"},
        {"SORT /X=", {{"/X", ""}}, "SORT X="},
        {"SORT /x=1 /X=2", {{"/X", "2"}}, "SORT x=1 X=2"},
        {"HELP !remark", {}, "HELP"},
        {"SYSTEM echo a!b", {{"$1", "echo"}, {"$2", "a!b"}}, "SYSTEM echo a!b"},
        {"HELP ''", {{"$1", ""}}, "HELP ''"},
        {"SORT /X=''", {{"/X", "''"}}, "SORT X=''"},
        {"SORT /X=\"/data/a b,c\" \"q\"",
         {{"$1", "q"}, {"/X", "/data/a b,c"}},
         "SORT X=/data/a b,c q"},
        {"SORT /X='a\"b'", {{"/X", "'ab'"}}, "SORT X='ab'"},
        {"HELP a \"\" b", {{"$1", "a"}}, "HELP a"},
        {"HELP 1 2 3 4 5 6 7 8 9 10",
         {{"$1", "1"},
          {"$2", "2"},
          {"$3", "3"},
          {"$4", "4"},
          {"$5", "5"},
          {"$6", "6"},
          {"$7", "7"},
          {"$8", "8"},
          {"$9", "9"},
          {"$A", "10"}},
         "HELP 1 2 3 4 5 6 7 8 9 10"},
    };
    for (const auto& c : kCases) {
        trovPushInternal(c.line);
        std::string err;
        ASSERT_EQ(read(&err), 0) << c.line << err;
        std::vector<std::string> want;
        for (const auto& [k, v] : c.args) {
            want.push_back(k);
            EXPECT_EQ(arg(mCmd, k), v) << c.line << " " << k;
        }
        // The loop above would miss an argument that should not be there; comparing the full list
        // of names catches it.
        EXPECT_EQ(keys(mCmd), want) << c.line;
        EXPECT_EQ(value(trovRECONSTRUCTED_LINE), c.reconstructed) << c.line;
        EXPECT_EQ(value(trovLINE), c.line);
    }
    trovPushInternal("SORT /FLAG");
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(mCmd.m_arg.at("/FLAG")->m_argtype, cmdArgSwitch);
    // The parsed command holds only what was typed; full name and serial have to be taken from the
    // pool entry.
    EXPECT_EQ(mCmd.m_noabr, "");
    EXPECT_EQ(mCmd.m_serial, "");
}

TEST_F(Trov, QuotedNamesOfEnvironmentVariablesAreReplaced) {
    setenv("TROV_TEST_DIR", "/data/run", 1);
    unsetenv("TROV_TEST_NONE");
    // The first token shows a replacement in the middle of longer text. The second name is unset,
    // so its token stays as typed, quotes included.
    trovPushInternal("HELP 'TROV_TEST_DIR'.hkl 'TROV_TEST_NONE' \"'TROV_TEST_DIR'\"");
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(arg(mCmd, "$1"), "/data/run.hkl");
    EXPECT_EQ(arg(mCmd, "$2"), "'TROV_TEST_NONE'");
    EXPECT_EQ(arg(mCmd, "$3"), "'TROV_TEST_DIR'") << "inside double quotes nothing is replaced";
}

TEST_F(Trov, BlankAndCommentLinesAreSkipped) {
    feedConsole("\n   \n! only a remark\nHELP\n");
    testing::internal::CaptureStdout();
    int st = read();
    std::cout.flush();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    EXPECT_EQ(found(), "HELP");
}

TEST_F(Trov, VerbsAreLookedUpByAbbreviationInPoolOrder) {
    struct Case {
        const char* verb;
        const char* want;  // null: unrecognized
    };
    // Letters beyond the star must still agree with the full name: STAT fits STATISTICS, STATS
    // does not, and integratex runs past the end of INTEGRATE. Case makes no difference.
    const Case kCases[] = {{"st", "STATISTICS"}, {"STAT", "STATISTICS"},  {"so", "SORT"},
                           {"i", "INTEGRATE"},   {"integratex", nullptr}, {"STATS", nullptr},
                           {"sy", "SYSTEM"},     {"s", nullptr}};
    for (const auto& c : kCases) {
        trovPushInternal(c.verb);
        std::string err;
        int st = read(&err);
        if (c.want) {
            EXPECT_EQ(st, 0) << c.verb;
            EXPECT_EQ(found(), c.want) << c.verb;
            EXPECT_EQ(mCmd.m_name, c.verb) << "the name as typed";
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(st, trovCode(5)) << c.verb;
            EXPECT_EQ(mPoolCmd, nullptr) << c.verb;
        }
    }
    trovPushInternal("i /x=3 /y=-4 run");
    ASSERT_EQ(read(), 0);
    std::string err;
    // merge carries the typed values over to the pool command, where /x and /y have found /X*VAL
    // and /Y*VAL, so they are then asked for by their full names.
    ASSERT_TRUE(mPoolCmd->merge(mCmd, &err)) << err;
    EXPECT_EQ(mPoolCmd->getArgAsInt("/XVAL", false), 3);
    EXPECT_EQ(mPoolCmd->getArgAsInt("/YVAL", false), -4);
    EXPECT_EQ(mPoolCmd->getArgAsString("$1", false), "run");
}

TEST_F(Trov, ValuesOfTheLastLine) {
    struct Case {
        const char* line;
        const char* verb;
        const char* rest;
        const char* rrest;
    };
    // Verb and rest are cut from the raw line, so leading blanks leave the verb empty and move
    // HELP into the rest. The reconstructed rest is built from the tokens and is not affected: it
    // gives "topic", and in the last case single blanks without the quotes.
    const Case kCases[] = {
        {"SYSTEM ls -l", "SYSTEM", "ls -l", "ls -l"},
        {"INTEGRATE /X=1", "INTEGRATE", "X=1", "X=1"},
        {"  HELP topic", "", "HELP topic", "topic"},
        {"HELP", "HELP", "", ""},
        {"SYSTEM   echo  \"a  b\"", "SYSTEM", "echo  \"a  b\"", "echo a  b"},
    };
    for (const auto& c : kCases) {
        trovPushInternal(c.line);
        // trovParse is given no pool, so the verb is not looked up here.
        ASSERT_EQ(trovParse(&mCmd), 0);
        EXPECT_EQ(value(trovVERB), c.verb) << c.line;
        EXPECT_EQ(value(trovREST), c.rest) << c.line;
        EXPECT_EQ(value(trovRECONSTRUCTED_REST), c.rrest) << c.line;
    }
}

TEST_F(Trov, GetTokenReportsDelimitersAndPositions) {
    std::string tok;
    char delim = 'x';
    // The result is the position to go on from, or -1 when nothing is left, and the delimiter is
    // the one in front of the token. From 0 the token is A and the search goes on at the '/' in
    // position 2.
    EXPECT_EQ(trovGetToken("A /B=1,C", 0, &tok, &delim), 2);
    EXPECT_EQ(tok, "A");
    EXPECT_EQ(delim, ' ');
    EXPECT_EQ(trovGetToken("A /B=1,C", 2, &tok, &delim), 7);
    EXPECT_EQ(tok, "B=1");
    EXPECT_EQ(delim, '/');
    // The comma at position 6 lies before the start, yet it is reported as the delimiter of C, so
    // a caller can continue from the returned position without losing it.
    EXPECT_EQ(trovGetToken("A /B=1,C", 7, &tok, &delim), -1);
    EXPECT_EQ(tok, "C");
    EXPECT_EQ(delim, ',');
    EXPECT_EQ(trovGetToken("A  ! note", 1, &tok, &delim), -1);
    EXPECT_EQ(tok, "");
    EXPECT_EQ(delim, '!');
    EXPECT_EQ(trovGetToken("   ", 0, &tok, &delim), -1);
    EXPECT_EQ(tok, "");
    EXPECT_EQ(trovSwitchChar(), "/");
}

TEST_F(Trov, BatchModeEndsOneConsoleReadOnly) {
    feedConsole("HELP\n");
    trovSetBatchMode();
    std::string err;
    // HELP waits on standard input but is not touched, so the read after this one still finds it.
    EXPECT_EQ(read(&err), -1);
    EXPECT_EQ(err, "end of TROV command input");
    ASSERT_EQ(read(), 0) << "the flag covered one read";
    EXPECT_EQ(found(), "HELP");

    // pushed lines are still read in batch mode
    trovSetBatchMode();
    trovPushInternal("SORT");
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(found(), "SORT");
}

TEST_F(Trov, EndOfPipedInputEndsTheReadAtOnce) {
    feedConsole("HELP");
    testing::internal::CaptureStdout();
    int first = read();
    std::string err;
    int second = read(&err);
    std::cout.flush();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, 0) << "a last line without a line feed is a line";
    EXPECT_EQ(second, -1);
    EXPECT_EQ(err, "end of TROV command input");
    EXPECT_EQ(out, "TROV> TROV> ") << "no retries on a file or pipe";
}

TEST_F(Trov, ConsoleLinesUpTo8191CharactersAreReadWhole) {
    const std::string exact(8191, 'a');
    const std::string tooLong(8192, 'b');
    // Unlike in a command file, a line that is too long is no error here: it is used up and the
    // reader asks again, so the second call returns NEXT.
    feedConsole(exact + "\n" + tooLong + "\nNEXT\n");
    testing::internal::CaptureStdout();
    std::string a, b;
    int st1 = trovGetLine(&a);
    int st2 = trovGetLine(&b);
    std::cout.flush();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st1, 0);
    EXPECT_EQ(a, exact);
    EXPECT_EQ(st2, 0);
    EXPECT_EQ(b, "NEXT") << "the over-long line was a failed attempt";
    // The middle prompt belongs to the failed attempt, which ends in a line feed before the prompt
    // is shown again.
    EXPECT_EQ(out, "TROV> TROV> \nTROV> ");
}

namespace {

// Standard input becomes the slave side of a new pseudo-terminal; returns the master.
int consoleOnTerminal() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    int slave = open(ptsname(master), O_RDONLY | O_NOCTTY);
    if (slave < 0) return -1;
    std::freopen("/dev/null", "r", stdin);  // drops what stdin had buffered
    dup2(slave, STDIN_FILENO);
    close(slave);
    // The descriptor was exchanged underneath the streams, so an end of input that stdin or
    // std::cin remembers from before has to be cleared by hand.
    clearerr(stdin);
    std::cin.clear();
    return master;
}

}  // namespace

TEST_F(Trov, TerminalEndOfInputIsRetriedAndThenRefused) {
    int master = consoleOnTerminal();
    if (master < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(isatty(STDIN_FILENO));
    // the end-of-file key, then a line: the reader goes on after the end of input
    ASSERT_EQ(write(master, "\x04HELP\n", 6), 6);
    testing::internal::CaptureStdout();
    int st = read();
    std::cout.flush();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st, 0);
    EXPECT_EQ(found(), "HELP");
    EXPECT_EQ(out, "TROV> \nTROV> ");

    // a hundred end-of-file keys in a row exhaust the retries
    const std::string eofs(100, '\x04');
    ASSERT_EQ(write(master, eofs.data(), eofs.size()), 100);
    testing::internal::CaptureStdout();
    std::string err;
    st = read(&err);
    std::cout.flush();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st, trovCode(4));
    EXPECT_EQ(body(err), "Too many retries reading console input");
    std::string oneTry = "TROV> \n";
    std::string want;
    // Each failed attempt leaves a prompt and a line feed; the hundredth is the last, with no
    // further prompt before the error.
    for (int i = 0; i < 100; ++i) want += oneTry;
    EXPECT_EQ(out, want);
    close(master);
    feedConsole("");
}

// With "-" as switch character: qualifiers keep negative values, a negative number is a
// parameter, "/" starts no qualifier, and qualifiers still find the pool's "/" names.
bool Trov::dashSwitchScenario() {
    setenv("KUVO$SWCHAR", "-", 1);
    // The parent process sees only the exit status, so results are gathered in ok instead of
    // EXPECT checks. Once ok is false the later reads are skipped, and err keeps the message of
    // the step that failed.
    bool ok = trovSwitchChar() == "-";
    // The '-' after "=" belongs to the value, and "-5" on its own is a number and not a qualifier,
    // so it becomes $1.
    trovPushInternal("INTEGRATE -X=-5 -5 -y=2");
    std::string err;
    int st = read(&err);
    ok = ok && st == 0 && found() == "INTEGRATE";
    // The names keep the switch character as typed; only merge below matches them with the "/"
    // names of the pool.
    ok = ok && keys(mCmd) == std::vector<std::string>{"$1", "-X", "-y"};
    ok = ok && arg(mCmd, "-X") == "-5" && arg(mCmd, "$1") == "-5";
    ok = ok && mPoolCmd->merge(mCmd, &err) && mPoolCmd->getArgAsInt("/XVAL", false) == -5 &&
         mPoolCmd->getArgAsInt("/YVAL", false) == 2;
    trovPushInternal("HELP /abs/path");
    ok = ok && read(&err) == 0 && arg(mCmd, "$1") == "/abs/path";
    trovPushInternal("INTEGRATE -Q");
    ok = ok && read(&err) == trovCode(5) &&
         body(err) == "Syntax error: Unrecognized qualifier\nINTEGRATE -Q\n         ^\n";
    if (!ok) std::cerr << "status " << st << " " << err << "\n";
    return ok;
}

TEST_F(Trov, DashAsSwitchCharacterLeavesNegativeNumbersAsParameters) {
    // In this style the child starts the test program anew; a plain fork would inherit a switch
    // character that earlier tests have already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // the switch character is fixed once read, so this runs in a fresh process
    EXPECT_EXIT(std::exit(dashSwitchScenario() ? 0 : 1), testing::ExitedWithCode(0), "");
}
