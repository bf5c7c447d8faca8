/*
 * Exercises the reader and writer of the configuration file: the rules for a single line, then
 * whole files written from a command pool and read back into it. iniWrite and iniRead take no pool
 * argument but work on the one that zentPool() returns, so the fixtures decide what that pool
 * holds: a small one built for each test, or the program's own, set up once and shared. A typical
 * test saves the pool, changes or resets it, reads the file and compares both values and bytes.
 * The failure tests check the error code and message, then that the old target is intact and no
 * temporary is left behind. Relative file names depend on the working directory, which the base
 * fixture moves to a fresh directory for each test.
 */
#include "shell/ini_lib.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "shell/cmdpool.h"
#include "shell/zentpool.h"
#include "tests/shell/text_file.h"
#include "tests/xrayc/fsize_limit.h"
#include "tests/xrayc/in_child.h"
#include "xrayc/err_lib.h"

namespace fs = std::filesystem;

namespace {

// An empty word list puts no limit on a text argument, whereas kYesNo admits its two words alone.
const std::vector<std::string> kAny;
const std::vector<std::string> kYesNo = {"Y", "N"};

// Packs an error as XCErr::get() returns it, the facility above the low 16 bits and the number
// within them: code(2032, 3) is 2032 * 65536 + 3 = 133169155. In these tests 2032 goes with the
// INI file errors and 2033 with values an argument refuses.
int code(int facility, int n) {
    return (facility << 16) | n;
}

// Gives the value as the pool holds it, so a switch reads "Y" or "N" here although the file has 1
// or 0.
std::string val(const CmdCommand& c, const std::string& name) {
    return c.getArgAsString(name, false);
}

// Files left in a directory whose names say they are the writer's temporaries.
int tempsIn(const fs::path& dir) {
    // The search is pinned to position 0, so the prefix must start the name, and subdirectories
    // are not entered.
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("zentaTemp", 0) == 0) ++n;
    return n;
}

// Every test runs in a fresh directory of its own.
class IniDir : public ::testing::Test {
  protected:
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    void SetUp() override {
        mOld = fs::current_path();
        char tmpl[] = "/tmp/ini_lib_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        fs::current_path(mDir);
    }
    // The working directory is left before it is removed. The error_code overload keeps a failed
    // removal from throwing out of the teardown.
    void TearDown() override {
        fs::current_path(mOld);
        std::error_code ec;
        fs::remove_all(mDir, ec);
    }
    fs::path mOld;
    fs::path mDir;
};

// A small pool in place of the program's: a preamble created last, a command without serial,
// and arguments of every kind, with serials whose order shows the case-insensitive,
// prefix-first sorting.
class IniSmallPool : public IniDir {
  protected:
    // Swapping parks the program's pool in mSaved and leaves the empty one to be filled. Without
    // it build() would clear the commands that the whole-pool tests share, and those are
    // initialised just once per process.
    void SetUp() override {
        IniDir::SetUp();
        mSaved.swap(zentPool());
        build();
    }
    // The second swap puts the program's pool back and moves the small one into mSaved, where it
    // is destroyed with the fixture.
    void TearDown() override {
        zentPool().swap(mSaved);
        IniDir::TearDown();
    }

    // Also serves as a reset in the middle of a test. Clearing destroys the old commands, so a
    // pointer copied from mAlpha, mBeta or mPre beforehand dangles afterwards; the members
    // themselves are set anew.
    void build() {
        zentPool().clear();
        auto add = [&](const char* name, const char* serial, bool pre) {
            zentPool().push_back(std::make_unique<CmdCommand>(name, serial, pre));
            return zentPool().back().get();
        };
        // The arguments are added out of serial order on purpose: CYCLIM comes before CYC but must
        // be written after it, and the lower-case "real" must land between OFF and SW, where a
        // plain byte comparison would put it after TEXT.
        mAlpha = add("A*LPHA", "ALPHA", false);
        mAlpha->addArgText(cmdArgParameter, "$1", "FILE", "File", "x.dat", kAny);
        mAlpha->addArgInt(cmdArgQualifier, "/CYCL*IM", "CYCLIM", "Limit", 5, 0, 100);
        mAlpha->addArgInt(cmdArgQualifier, "/CY*C", "CYC", "Cycles", 3, 0, 9);
        mAlpha->addArgReal(cmdArgQualifier, "/R*EAL", "real", "Real", 2, 4, 1.5, -10, 10);
        mAlpha->addArgText(cmdArgSwitch, "/S*W", "SW", "Switch", "Y", kYesNo);
        mAlpha->addArgText(cmdArgSwitch, "/O*FF", "OFF", "Off", "N", kYesNo);
        mAlpha->addArgText(cmdArgQualifier, "/T*EXT", "TEXT", "Text", "two words", kAny);
        // Legacy and without a serial, so it must never show up in a file and must keep its
        // default through a read.
        mAlpha->addArgText(cmdArgSwitch, "/L*EGACY", "", "", "Y", kYesNo)->setLegacy();
        // A command with an empty serial gets no section, which kDefaultLayout shows by going from
        // ALPHA straight to BETA.
        add("E*XIT", "", false);
        mBeta = add("B*ETA", "BETA", false);
        mBeta->addArgText(cmdArgQualifier, "/M*ODE", "MODE", "Mode", "LINEAR",
                          {"L*INEAR", "Q*UADRATIC"});
        // Stands last in the pool but first in the file, because the writer puts the preamble
        // ahead of pool order.
        mPre = add("~", "ZENTA", true);
        mPre->addArgText(cmdArgParameter, "$1", "VERSION", "", "ZENTA V8", kAny);
        mPre->addArgInt(cmdArgParameter, "$2", "NROWS", "", 512, 512, 8192);
        mPre->addArgInt(cmdArgParameter, "$3", "NCOLS", "", 512, 512, 8192);
    }

    // Holds the program's pool while a test runs, and the small one after TearDown.
    Pool mSaved;
    CmdCommand* mAlpha = nullptr;
    CmdCommand* mBeta = nullptr;
    CmdCommand* mPre = nullptr;
};

// The exact bytes expected for the defaults of build(): switches as 1 or 0, the real 1.5 with four
// decimals, and a blank line after each section, the last included.
const char kDefaultLayout[] =
    "[ZENTA]\nNCOLS=512\nNROWS=512\nVERSION=ZENTA V8\n\n"
    "[ALPHA]\nCYC=3\nCYCLIM=5\nFILE=x.dat\nOFF=0\nreal=1.5000\nSW=1\nTEXT=two words\n\n"
    "[BETA]\nMODE=LINEAR\n\n";

}  // namespace

// ---------------------------------------------------------------------------------------
// Line rules

TEST(IniIsSection, RecognisesBracketedNames) {
    struct Case {
        const char* line;
        bool want;
        const char* name;
    };
    // Blanks and tabs before the bracket are skipped and text after the closing one is ignored.
    // Inside, only blanks are trimmed, so a tab stays part of the name; a name of blanks alone is
    // kept whole, while an empty one is no section.
    const Case kCases[] = {
        {"[ABC]", true, "ABC"}, {" \t[ x y ]rest", true, "x y"},
        {"[   ]", true, "   "}, {"[\tA ]", true, "\tA"},
        {"[]", false, ""},      {"[A", false, ""},
        {"x[ABC]", false, ""},  {"", false, ""},
        {"A]=[B]", false, ""},  {"[configure]", true, "configure"},
    };
    for (const auto& c : kCases) {
        // The marker shows that an accepted line really sets the name. For a refused line the
        // output is not checked.
        std::string s = "<untouched>";
        EXPECT_EQ(iniIsSection(c.line, &s), c.want) << c.line;
        if (c.want) {
            EXPECT_EQ(s, c.name) << c.line;
        }
    }
}

TEST(IniIsItem, SplitsNameAndValue) {
    struct Case {
        const char* line;
        bool want;
        const char* name;
        const char* value;
    };
    // The first equals sign divides the line, so "A=b=c" gives the value "b=c". Leading tabs
    // before the name go, but a tab after the name or the value stays. A value may be empty or all
    // blanks; a name may not be empty.
    const Case kCases[] = {
        {"A=1", true, "A", "1"},
        {"  airmu  =  0.1  ", true, "airmu", "0.1"},
        {"\tA\t= x\t", true, "A\t", "x\t"},
        {"A=", true, "A", ""},
        {"A=   ", true, "A", "   "},
        {"A=b=c", true, "A", "b=c"},
        {"=1", false, "", ""},
        {"   =1", false, "", ""},
        {"no equals sign", false, "", ""},
    };
    for (const auto& c : kCases) {
        std::string n, v;
        EXPECT_EQ(iniIsItem(c.line, &n, &v), c.want) << c.line;
        if (c.want) {
            EXPECT_EQ(n, c.name) << c.line;
            EXPECT_EQ(v, c.value) << c.line;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Writing and reading a small pool

TEST_F(IniSmallPool, WritesPreambleFirstThenPoolOrderInSerialOrder) {
    // The second argument is a pattern that completes a name without an ending, here to conf.ini.
    // Tests that pass an empty pattern give the full name themselves.
    iniWrite("conf", "*.ini");
    EXPECT_EQ(readFile("conf.ini"), kDefaultLayout);
    EXPECT_EQ(tempsIn(mDir), 0);
}

TEST_F(IniSmallPool, SwitchesAreWrittenOneOrZeroWhateverTheirText) {
    // a switch item accepts any text when it has no word list; numbers and single letters
    // still become 1 or 0, a longer text stays
    CmdCommand* c = mBeta;
    // Covers each way a switch text is turned: "5" is a nonzero number and gives 1, "-0" counts as
    // zero, "y" gives 1, another single letter gives 0, and "yes" is too long to be converted.
    c->addArgText(cmdArgSwitch, "/A*A", "AA", "", "5", kAny);
    c->addArgText(cmdArgSwitch, "/B*B", "BB", "", "-0", kAny);
    c->addArgText(cmdArgSwitch, "/C*C", "CC", "", "y", kAny);
    c->addArgText(cmdArgSwitch, "/D*D", "DD", "", "x", kAny);
    c->addArgText(cmdArgSwitch, "/E*E", "EE", "", "yes", kAny);
    iniWrite("conf.ini", "");
    const std::string text = readFile("conf.ini");
    EXPECT_NE(text.find("[BETA]\nAA=1\nBB=0\nCC=1\nDD=0\nEE=yes\nMODE=LINEAR\n\n"),
              std::string::npos)
        << text;
}

TEST_F(IniSmallPool, FileWrittenAndReadBackGivesTheSamePool) {
    // The values are picked to strain the round trip: both ends of integer ranges (0 and 100), a
    // negative real, a text holding an equals sign and a comma, and the abbreviation "q", which
    // must come back as QUADRATIC.
    mAlpha->setArgFromString("$1", "name with blank.dat", false);
    mAlpha->setArgFromInt("/CYC", 0, false);
    mAlpha->setArgFromInt("/CYCLIM", 100, false);
    mAlpha->setArgFromString("/OFF", "Y", false);
    mAlpha->setArgFromString("/SW", "N", false);
    mAlpha->setArgFromReal("/REAL", -7.25, false);
    mAlpha->setArgFromString("/TEXT", "a=b, c", false);
    mBeta->setArgFromString("/MODE", "q", false);
    mPre->setArgFromInt("$2", 8192, false);
    iniWrite("conf", "*.ini");
    const std::string first = readFile("conf.ini");

    build();  // every value back to its default
    // Proves that the reset took effect; otherwise the checks after the read could pass on values
    // left over from before.
    ASSERT_EQ(val(*mAlpha, "/SW"), "Y");
    iniRead("conf", "*.ini");
    EXPECT_EQ(val(*mAlpha, "$1"), "name with blank.dat");
    EXPECT_EQ(mAlpha->getArgAsInt("/CYC", false), 0);
    EXPECT_EQ(mAlpha->getArgAsInt("/CYCLIM", false), 100);
    EXPECT_EQ(val(*mAlpha, "/OFF"), "Y");
    EXPECT_EQ(val(*mAlpha, "/SW"), "N");
    EXPECT_DOUBLE_EQ(mAlpha->getArgAsReal("/REAL", false), -7.25);
    EXPECT_EQ(val(*mAlpha, "/TEXT"), "a=b, c");
    EXPECT_EQ(val(*mBeta, "/MODE"), "QUADRATIC");
    EXPECT_EQ(mPre->getArgAsInt("$2", false), 8192);
    EXPECT_EQ(val(*mAlpha, "/LEGACY"), "Y");

    // Comparing bytes catches a change in any saved argument, including those not checked one by
    // one above.
    iniWrite("again.ini", "");
    EXPECT_EQ(readFile("again.ini"), first);
}

// A long text was saved whole and read back cut at 1023 characters, then saved cut. The longest
// line the reader takes round-trips; a value that would make a longer line is refused when set,
// and a longer line in a file is the read error at its line.
TEST_F(IniSmallPool, LinesLongerThanTheReaderTakesAreNeverWrittenAndRefusedWhenRead) {
    // With the five characters of "TEXT=" a value of 1018 makes a line of exactly 1023, line feed
    // not counted.
    const std::string longest(1023 - 5, 't');  // "TEXT=" and the value
    mAlpha->setArgFromString("/TEXT", longest, false);
    iniWrite("conf", "*.ini");
    const std::string saved = readFile("conf.ini");
    build();
    iniRead("conf", "*.ini");
    EXPECT_EQ(val(*mAlpha, "/TEXT"), longest);
    iniWrite("again.ini", "");
    EXPECT_EQ(readFile("again.ini"), saved);

    // One character more makes a line of 1024. The refusal comes from the argument itself, hence
    // facility 2033, before any file is involved.
    try {
        mAlpha->setArgFromString("/TEXT", longest + "u", false);
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), code(2033, 1)) << e.what();
        EXPECT_NE(std::string(e.what()).find("longer than a line of the configuration file takes"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(val(*mAlpha, "/TEXT"), longest) << "the refused value is not taken";

    // a value that reached the pool by another way is still never written
    auto* text = dynamic_cast<CmdPoolText*>(mAlpha->findArg("/TEXT", false)->m_item.get());
    ASSERT_NE(text, nullptr);
    // Assigning the member directly goes round the length check of setArgFromString, which leaves
    // the writer as the last guard.
    text->m_value = longest + "u";
    try {
        iniWrite("conf", "*.ini");
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), code(2032, 5)) << e.what();
        EXPECT_NE(
            std::string(e.what()).find("conf.ini: the line of ALPHA TEXT is longer than 1023"),
            std::string::npos)
            << e.what();
    }
    // The writer's error must come before the target is replaced, so the earlier save is still
    // there byte for byte.
    EXPECT_EQ(readFile("conf.ini"), saved);
    EXPECT_EQ(tempsIn("."), 0);

    // The overlong line is the third, after the section and CYC=4, and the message has to give
    // that number.
    writeFile("long.ini", "[ALPHA]\nCYC=4\nTEXT=" + longest + "u\nCYCLIM=7\n");
    build();
    try {
        iniRead("long", "*.ini");
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), code(2032, 3)) << e.what();
        EXPECT_NE(std::string(e.what()).find("Error reading INI file: long.ini: line 3: "),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("line longer than 1023 characters"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(val(*mAlpha, "/TEXT"), "two words") << "nothing of the cut line is taken";
}

TEST_F(IniSmallPool, ReadIgnoresWhatNamesNothingAndTrimsBlanks) {
    std::string longLine = "TEXT=" + std::string(1023 - 5, 'a');  // the longest line read
    writeFile("in.ini",
              "CYC=9\n"  // before any section
              "[ alpha ]  trailing\n"
              "   cyc   =   7   \n"
              "=5\n"
              "no equals here\n"
              "unknown=3\n"
              "[NOSUCH]\n"
              "CYCLIM=99\n"  // under a section of no command, after ALPHA was named
              "[alpha]\n"
              "sw=0\n"
              "off = 1\n"
              "real=-2.5\r\n" +
                  longLine + "\n" +
                  "[zenta]\n"
                  "NROWS=1024\n"
                  "NCOLS=2048");  // last line without line feed
    iniRead("in.ini", "");
    // The 7 comes from the line under "[ alpha ]"; the 9 stood before any section and had no
    // command to go to.
    EXPECT_EQ(mAlpha->getArgAsInt("/CYC", false), 7);
    // Still the default: an unknown section ends the one before it, so CYCLIM=99 must not fall
    // through to ALPHA.
    EXPECT_EQ(mAlpha->getArgAsInt("/CYCLIM", false), 5);
    EXPECT_EQ(val(*mAlpha, "/SW"), "N");
    EXPECT_EQ(val(*mAlpha, "/OFF"), "Y");
    // This line ended in a carriage return and line feed, and the carriage return must not spoil
    // the number.
    EXPECT_DOUBLE_EQ(mAlpha->getArgAsReal("/REAL", false), -2.5);
    EXPECT_EQ(val(*mAlpha, "/TEXT"), std::string(1023 - 5, 'a'));
    EXPECT_EQ(mPre->getArgAsInt("$2", false), 1024);
    EXPECT_EQ(val(*mAlpha, "$1"), "x.dat");
}

TEST_F(IniSmallPool, AnEmptyValueSetsAnEmptyText) {
    // A name with nothing after the equals sign is still an item. Were it skipped, the default
    // "two words" would remain.
    writeFile("in.ini", "[ALPHA]\nTEXT=\n");
    iniRead("in.ini", "");
    EXPECT_EQ(val(*mAlpha, "/TEXT"), "");
}

TEST_F(IniSmallPool, BadValueStopsTheReadingWithTheArgumentsError) {
    // 99 lies outside the range -10 to 10 of /REAL, with a good line on either side of it.
    writeFile("in.ini", "[ALPHA]\nCYC=8\nreal=99\nTEXT=after\n");
    try {
        iniRead("in.ini", "");
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), code(2033, 1));
        EXPECT_NE(std::string(e.what()).find("/REAL [real]=\"99\""), std::string::npos) << e.what();
    }
    // Reading is not undone on an error: the line before the bad one has taken effect, the bad one
    // and those after it have not. A caller that catches the error holds a partly updated pool.
    EXPECT_EQ(mAlpha->getArgAsInt("/CYC", false), 8);
    EXPECT_DOUBLE_EQ(mAlpha->getArgAsReal("/REAL", false), 1.5);
    EXPECT_EQ(val(*mAlpha, "/TEXT"), "two words");
}

// A value the argument refuses is its own error (family and code kept), and says which file and
// which line of it hold the value, in whatever section or line the value stands.
TEST_F(IniSmallPool, BadValueNamesTheFileAndTheLine) {
    struct Case {
        const char* text;
        int line;
        const char* msg;  // the argument's own text
    };
    const Case kCases[] = {
        {"[ALPHA]\nCYC=8\nreal=99\n", 3, "[real]=\"99\""},
        {"[ZENTA]\nVERSION=x\n\n[ALPHA]\nCYC=1\nSW=1\nCYC=10\n", 7, "=\"10\""},
        {"[ALPHA]\nCYC=abc\n", 2, "=\"abc\""},
        {"\n\n[alpha]\n  real  =  1e999  \n", 4, "=\"1e999\""},
        {"[ZENTA]\nNROWS=100\n", 2, "=\"100\""},
        {"[BETA]\nMODE=cubic\n", 2, "cubic"},
        // integers beyond 32 bits that would wrap into the range (to 1, 2 and 3)
        {"[ALPHA]\nCYCLIM=4294967297\n", 2, "[CYCLIM]=\"4294967297\""},
        {"[ALPHA]\nCYC=1\nCYCLIM=0x100000002\n", 3, "[CYCLIM]=\"0x100000002\""},
        {"[ALPHA]\nCYCLIM=-4294967293\n", 2, "[CYCLIM]=\"-4294967293\""},
        {"[ALPHA]\nCYCLIM=99999999999\n", 2, "[CYCLIM]=\"99999999999\""},
        {"[ALPHA]\nCYCLIM=4294967297.0\n", 2, "[CYCLIM]=\"4294967297.0\""},
        {"[ZENTA]\nNROWS=4294967808\n", 2, "[NROWS]=\"4294967808\""},
    };
    for (const Case& c : kCases) {
        // The pool is not reset between cases, so good lines such as CYC=8 carry over; this does
        // no harm, as only the refusal is checked.
        writeFile("zenta.ini", c.text);
        try {
            iniRead("zenta.ini", "");
            ADD_FAILURE() << "no error: " << c.text;
        } catch (const xrayc::XCErr& e) {
            const std::string what = e.what();
            EXPECT_EQ(e.get(), code(2033, 1)) << what;
            EXPECT_EQ(e.getFacility(), "CMDPOOL") << what;
            const std::string where = " in INI file zenta.ini, line " + std::to_string(c.line);
            EXPECT_NE(what.find(c.msg), std::string::npos) << what;
            EXPECT_NE(what.find(where), std::string::npos) << where << "\ngot: " << what;
        }
    }
}

// A NUL byte cut the line there and the rest was read as if whole ("CYC=6" of "CYC=6<NUL>5"):
// a line holding one is refused, naming the file, the line and the column, in a known section
// or not, and nothing of it is taken.
TEST_F(IniSmallPool, ALineHoldingANulByteIsTheReadError) {
    using namespace std::string_literals;
    // The text is a std::string made with the s suffix, because a plain character pointer would
    // end at the NUL that the case is about.
    struct Case {
        std::string text;
        const char* where;
    };
    // The first literal is split after the NUL since "\05" would be read as a single octal escape.
    // Columns count from 1: "CYC=6" fills five, so its NUL is in column 6.
    const Case kCases[] = {
        {"[ALPHA]\nCYC=6\0"
         "5\n"s,
         "line 2: NUL byte in column 6"},
        {"[AL\0PHA]\nCYC=6\n"s, "line 1: NUL byte in column 4"},
        {"[ALPHA]\nTEXT=a\0b\r\n"s, "line 2: NUL byte in column 7"},
        {"[NOSUCH]\nX=\0\n"s, "line 2: NUL byte in column 3"},
        {"[ALPHA]\n\0"s, "line 2: NUL byte in column 1"},  // last line without line feed
    };
    for (const Case& c : kCases) {
        writeFile("nul.ini", c.text);
        try {
            iniRead("nul.ini", "");
            ADD_FAILURE() << "no error: " << c.where;
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), code(2032, 3)) << c.where;
            EXPECT_NE(std::string(e.what()).find("Error reading INI file: nul.ini: "s + c.where),
                      std::string::npos)
                << e.what();
        }
        // The default 3 rather than 6 shows that the part before the NUL was not used either.
        EXPECT_EQ(mAlpha->getArgAsInt("/CYC", false), 3) << c.where;
        EXPECT_EQ(val(*mAlpha, "/TEXT"), "two words") << c.where;
    }
}

// A file that opens but cannot be read (a folder) is the read error, naming the file and the line.
TEST_F(IniSmallPool, UnreadableFileIsTheReadErrorAtItsLine) {
    fs::create_directory("folder.ini");
    try {
        iniRead("folder", "*.ini");
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        // Number 3 is the read error; a file that cannot be opened at all gives number 1.
        EXPECT_EQ(e.get(), code(2032, 3)) << e.what();
        EXPECT_NE(std::string(e.what()).find("Error reading INI file: folder.ini: line 1: "),
                  std::string::npos)
            << e.what();
    }
}

// A file whose first line never ends (a link to a device that gives NUL bytes without end, a
// pipe whose writer sends no line feed) was read for ever: it is the read error at its first
// line, and nothing of it is taken.
TEST_F(IniSmallPool, AFileWithoutLineEndIsTheReadErrorAtItsFirstLine) {
    // Both devices deliver NUL bytes without end when read, so no line feed ever arrives.
    fs::create_symlink("/dev/zero", "zero.ini");
    fs::create_symlink("/dev/full", "full.ini");
    ASSERT_EQ(::mkfifo("endless.ini", 0600), 0);
    for (const char* name : {"zero.ini", "full.ini", "endless.ini"}) {
        // Only the pipe needs a writer, since opening a pipe for reading waits until some process
        // opens the other end.
        const pid_t writer = name[0] == 'e' ? testutil::startPipeWriter(name) : -1;
        // The read runs in a child process, which an exception cannot leave, so the outcome
        // returns as text: the code and message, or "read" if no error came.
        const std::string got = testutil::inChild([&] {
            try {
                iniRead(name, "*.ini");
            } catch (const xrayc::XCErr& e) {
                return std::to_string(e.get()) + " " + e.what();
            }
            return std::string("read");
        });
        testutil::endWriter(writer);
        EXPECT_EQ(got.rfind(std::to_string(code(2032, 3)) + " ", 0), 0u) << got;
        EXPECT_NE(got.find("Error reading INI file: " + std::string(name) + ": line 1: "),
                  std::string::npos)
            << got;
        // For the two devices the length limit is reported, not the NUL bytes, because a line that
        // never ends gives up at the limit before it is complete.
        EXPECT_NE(got.find("line longer than 1023 characters and not ended"), std::string::npos)
            << got;
    }
}

// A configuration in a pipe is read once as it comes; a save to a pipe or a device is refused
// naming it, which was renamed over, or waited on.
TEST_F(IniSmallPool, APipeIsReadAsItComesAndNeverSavedOver) {
    ASSERT_EQ(::mkfifo("pipe.ini", 0600), 0);
    const pid_t writer = testutil::startPipeWriter("pipe.ini", "[ALPHA]\nCYC=7\n");
    // What the child reads changes its own copy of the pool alone, so the value is handed back as
    // text. Element 0 is ALPHA, the first command build() adds.
    const std::string got = testutil::inChild([] {
        iniRead("pipe", "*.ini");
        return val(*zentPool()[0], "/CYC");
    });
    testutil::endWriter(writer);
    EXPECT_EQ(got, "7");

    fs::create_symlink("/dev/null", "null.ini");
    for (const char* name : {"pipe.ini", "null.ini"}) {
        try {
            iniWrite(name, "*.ini");
            ADD_FAILURE() << "saved over " << name;
        } catch (const xrayc::XCErr& e) {
            // Number 4 is the write error, the same as for a full disk, but raised here because of
            // what the target is.
            EXPECT_EQ(e.get(), code(2032, 4)) << e.what();
            EXPECT_NE(std::string(e.what()).find(
                          "Error writing INI file: " + std::string(name) + ": it is a " +
                          (name[0] == 'p' ? "pipe" : "device") + ", not a regular file"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_TRUE(fs::is_fifo("pipe.ini"));
    // is_symlink looks at the link itself, so this fails if a save had put a regular file in its
    // place.
    EXPECT_TRUE(fs::is_symlink("null.ini"));
    EXPECT_EQ(tempsIn(mDir), 0);
}

TEST_F(IniSmallPool, MissingFileIsTheOpenError) {
    try {
        iniRead("missing", "*.ini");
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        // The message must name missing.ini, the name after the pattern was applied, and not the
        // bare name the caller gave.
        EXPECT_EQ(e.get(), code(2032, 1));
        EXPECT_EQ(e.getFacility(), "INI");
        EXPECT_NE(std::string(e.what()).find("Can't open INI file: missing.ini: "),
                  std::string::npos)
            << e.what();
    }
}

// ---------------------------------------------------------------------------------------
// Saving replaces the target in one step and keeps it on failure

TEST_F(IniSmallPool, SavingCreatesAMissingTargetAndReplacesAnExistingOne) {
    ASSERT_FALSE(fs::exists("new.ini"));
    iniWrite("new", "*.ini");
    EXPECT_EQ(readFile("new.ini"), kDefaultLayout);
    writeFile("old.ini", "old contents\n");
    ::chmod("old.ini", 0600);
    // A name that already has its ending is not given a second one. The target's mode of 0600 has
    // to be carried over to the file that takes its place, which the permission check confirms.
    iniWrite("old.ini", "*.ini");
    EXPECT_EQ(readFile("old.ini"), kDefaultLayout);
    // a private configuration stays private
    EXPECT_EQ(fs::status("old.ini").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(tempsIn(mDir), 0);
}

TEST_F(IniSmallPool, TemporaryIsMadeBesideTheTarget) {
    // The working directory and the target lie on different file systems: a temporary made
    // in the working directory could not be renamed onto the target.
    struct stat here {
    }, shm{};
    // On a single file system a temporary made in either directory could be renamed onto the
    // target, so the test would prove nothing and is skipped.
    if (::stat(".", &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    char tmpl[] = "/dev/shm/ini_lib_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path other = tmpl;
    writeFile(other / "far.ini", "old\n");
    iniWrite((other / "far").string(), "*.ini");
    EXPECT_EQ(readFile(other / "far.ini"), kDefaultLayout);
    EXPECT_EQ(tempsIn(other), 0);
    EXPECT_EQ(tempsIn(mDir), 0);
    // This directory lies outside the one TearDown removes, so the test has to delete it.
    fs::remove_all(other);
}

TEST_F(IniSmallPool, UnwritableDirectoryIsTheTemporaryError) {
    try {
        // The temporary belongs in the target's directory, so a directory that does not exist
        // shows up as number 2, before anything is written, and the writer must not create it.
        iniWrite("nodir/conf.ini", "");
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), code(2032, 2));
        EXPECT_NE(std::string(e.what()).find("Can't open temporary INI file: "), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists("nodir"));
}

TEST_F(IniSmallPool, FailedRenameKeepsTheTargetAndLeavesNoTemporary) {
    // A regular file cannot be renamed onto a directory, which makes the very last step of the
    // save fail after the temporary is complete.
    fs::create_directory("adir.ini");
    writeFile("adir.ini/inside", "keep\n");
    try {
        iniWrite("adir", "*.ini");
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.getFacility(), "INI") << e.what();
        EXPECT_NE(std::string(e.what()).find("adir.ini"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_directory("adir.ini"));
    EXPECT_EQ(readFile("adir.ini/inside"), "keep\n");
    EXPECT_EQ(tempsIn(mDir), 0);
}

TEST_F(IniSmallPool, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    // A file-size limit makes the writes fail as a full disk would.
    writeFile("conf.ini", "old contents\n");
    std::string what;
    int got = 0;
    {
        // Sixteen bytes end inside the second line, at "NCOLS=51". The limit lives only in this
        // block, so the results are kept in variables outside and checked once it is gone.
        const testutil::FileSizeLimit limit(16);
        ASSERT_TRUE(limit.set());
        try {
            iniWrite("conf", "*.ini");
        } catch (const xrayc::XCErr& e) {
            got = e.get();
            what = e.what();
        }
    }
    EXPECT_EQ(got, code(2032, 4)) << what;
    EXPECT_NE(what.find("Error writing INI file: "), std::string::npos) << what;
    EXPECT_EQ(readFile("conf.ini"), "old contents\n");
    EXPECT_EQ(tempsIn(mDir), 0);
}

// ---------------------------------------------------------------------------------------
// The program's whole pool

namespace {

// The static variable makes the set-up run on the first call only, although the fixture calls this
// before each of its tests.
void initPoolOnce() {
    static const bool done = [] {
        symmInit();
        zentPoolInit();
        return true;
    }();
    (void)done;
}

// Uses the reader's own section rule, so names come back trimmed and in file order.
std::vector<std::string> sectionsOf(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string line, s;
    while (std::getline(in, line))
        if (iniIsSection(line, &s)) v.push_back(s);
    return v;
}

}  // namespace

// Works on the program's pool directly, without a swap, so a test that changes a value has to put
// it back for those that follow.
class IniWholePool : public IniDir {
  protected:
    void SetUp() override {
        IniDir::SetUp();
        initPoolOnce();
    }
};

TEST_F(IniWholePool, LayoutOfTheProgramsPool) {
    iniWrite("zenta", "*.ini");
    const std::string text = readFile("zenta.ini");
    EXPECT_EQ(
        text.rfind("[ZENTA]\nNCOLS=512\nNROWS=512\nVERSION=ZENTA V8\n\n[CONFIGURE]\nAIRMU=", 0), 0u)
        << text.substr(0, 200);
    const std::vector<std::string> want = {"ZENTA",     "CONFIGURE", "FILTER", "GLOBAL",
                                           "INTEGRATE", "SORT",      "STAT"};
    EXPECT_EQ(sectionsOf(text), want);
    // every saved argument has its line; legacy switches and unsaved arguments have none
    int lines = 0;
    // Goes from the pool to the file, so an argument added to a command is covered without
    // touching this test.
    for (const auto& c : zentPool()) {
        if (c->m_serial.empty()) continue;
        const size_t from = text.find("[" + c->m_serial + "]\n");
        ASSERT_NE(from, std::string::npos) << c->m_serial;
        // A section ends at the first blank line after its heading; the added 1 keeps the line
        // feed of its last item, which the switch check below looks at.
        const size_t to = text.find("\n\n", from);
        const std::string section = text.substr(from, to - from + 1);
        for (const auto& [name, a] : c->m_arg) {
            const std::string& serial = a->m_item->m_serial;
            if (a->m_legacy || serial.empty()) continue;
            ++lines;
            // The leading line feed ties the match to a line start, so a serial is not found in
            // the tail of a longer one.
            const size_t at = section.find("\n" + serial + "=");
            ASSERT_NE(at, std::string::npos) << c->m_serial << " " << serial;
            if (a->m_argtype == cmdArgSwitch) {
                // The match starts at the line feed, so the value is the serial's length plus 2
                // further on: in "\nSW=1\n" the 1 is at offset 4 and the line feed at 5.
                const char v = section[at + serial.size() + 2];
                EXPECT_TRUE(v == '0' || v == '1') << c->m_serial << " " << serial;
                EXPECT_EQ(section[at + serial.size() + 3], '\n') << serial;
            }
        }
    }
    // Guards against a loop that passes because it skipped nearly everything.
    EXPECT_GT(lines, 100);
    EXPECT_EQ(text.find("\nEDIT="), std::string::npos);
    EXPECT_EQ(text.find("\nREAD="), std::string::npos);
    EXPECT_EQ(text.find("\nWRITE="), std::string::npos);
    // A line starting with an equals sign would mean that an argument without a serial had been
    // written.
    EXPECT_EQ(text.find("\n="), std::string::npos);
}

TEST_F(IniWholePool, WrittenAndReadBackGivesTheSamePool) {
    iniWrite("a.ini", "");
    const std::string a = readFile("a.ini");

    // change values of several commands, switches included
    CmdCommand* cfg = zentPoolFindCmd("CONFIGURE");
    CmdCommand* integ = zentPoolFindCmd("INTEGRATE");
    CmdCommand* pre = zentPoolFindCmd("~");
    ASSERT_TRUE(cfg && integ && pre);
    cfg->setArgFromReal("/AIRMU", 0.5, false);
    cfg->setArgFromInt("/DETECTOR", 1, false);
    pre->setArgFromInt("$2", 1024, false);
    // Each saved switch is turned over, so the two files differ in every one of them and a switch
    // the reader ignores would show.
    int flipped = 0;
    for (auto& [name, arg] : integ->m_arg) {
        if (arg->m_argtype != cmdArgSwitch || arg->m_legacy) continue;
        std::string v;
        arg->m_item->valueAsString(&v, false);
        arg->m_item->setValueFromString(v == "Y" ? "N" : "Y");
        ++flipped;
    }
    // With no switch flipped or two equal files, the comparisons below would hold without testing
    // anything.
    ASSERT_GT(flipped, 0);
    iniWrite("b.ini", "");
    const std::string b = readFile("b.ini");
    ASSERT_NE(a, b);

    // Brings the changed pool back to the defaults held in a.ini; the numbers below are those
    // defaults.
    iniRead("a.ini", "");
    EXPECT_DOUBLE_EQ(cfg->getArgAsReal("/AIRMU", false), 0.01);
    EXPECT_EQ(cfg->getArgAsInt("/DETECTOR", false), 2);
    EXPECT_EQ(pre->getArgAsInt("$2", false), 512);
    iniWrite("c.ini", "");
    EXPECT_EQ(readFile("c.ini"), a);

    // Reading the other way as well means that both values of each flipped switch pass through the
    // reader.
    iniRead("b.ini", "");
    iniWrite("d.ini", "");
    EXPECT_EQ(readFile("d.ini"), b);
    iniRead("a.ini", "");  // leave the defaults for the other tests
}

TEST_F(IniWholePool, ConfigureSectionNamedInLowerCaseIsRead) {
    writeFile("in.ini", "[configure]\n   airmu   =   0.1   \n");
    CmdCommand* cfg = zentPoolFindCmd("CONFIGURE");
    ASSERT_NE(cfg, nullptr);
    // The pool outlives this test, so the value is remembered here and restored at the end.
    const double before = cfg->getArgAsReal("/AIRMU", false);
    iniRead("in", "*.ini");
    EXPECT_DOUBLE_EQ(cfg->getArgAsReal("/AIRMU", false), 0.1);
    cfg->setArgFromReal("/AIRMU", before, false);
}
