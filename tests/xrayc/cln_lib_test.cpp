#include "xrayc/cln_lib.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

using namespace xrayc;

namespace {

void store(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    clnParseAndStore(static_cast<int>(args.size()), argv.data());
}

std::string text(const std::string& name) {
    std::string v = "stale";
    return clnGetArgAsChar(name, &v) ? v : "<none>";
}

// The switch character is looked up once per process and then kept, so every test that
// sets KUVO$SWCHAR runs in a child process of its own.
class ClnTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        unsetenv("KUVO$SWCHAR");
        unsetenv("KUVO_SWCHAR");
        // a re-executed child starts without the switch character this process has kept
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

}  // namespace

TEST_F(ClnTest, StoresSwitchesPositionalArgumentsAndTheLine) {
    store({"/usr/bin/prog-x", "/SO=5000", "cmds", "-TH:4", "/NOPROMPT"});
    EXPECT_EQ(clnSwitchChar(), "/");
    EXPECT_EQ(text("$LINE"), "prog_x /SO=5000 cmds -TH:4 /NOPROMPT");
    EXPECT_EQ(text("$line"), "prog_x /SO=5000 cmds -TH:4 /NOPROMPT");
    EXPECT_EQ(text("$0"), "prog_x");
    EXPECT_EQ(text("$1"), "cmds");
    EXPECT_EQ(text("$2"), "-TH:4");  // "-" is not the switch character
    EXPECT_EQ(text("$3"), "<none>");
    EXPECT_EQ(text("$9"), "<none>");
    EXPECT_EQ(text("$G"), "<none>");
    EXPECT_EQ(text("$-"), "<none>");
    EXPECT_EQ(text("/SO"), "5000");
    EXPECT_EQ(text("/NOPROMPT"), "");
    EXPECT_EQ(text("/noprompt"), "");
    EXPECT_EQ(text("/NOP"), "");
    EXPECT_EQ(text("/TH"), "<none>");
    EXPECT_EQ(text("SO"), "<none>");  // a switch is asked for with its switch character
    EXPECT_EQ(text("-SO"), "5000");

    int i = -1;
    EXPECT_TRUE(clnGetArgAsInt("/SO", &i));
    EXPECT_EQ(i, 5000);
    EXPECT_FALSE(clnGetArgAsInt("/SOCK", &i));  // the stored "/SO" is shorter
    EXPECT_EQ(i, 0);
}

TEST_F(ClnTest, MatchesTheAskedLettersAtTheStartOfTheTypedSwitch) {
    store({"zenta", "/t=4", "/threads=8", "/PR=", "/C:my.ini", "/R", "/x=a=b"});
    EXPECT_EQ(text("/T"), "4");  // the first switch typed that fits wins
    EXPECT_EQ(text("/TH"), "8");
    EXPECT_EQ(text("/THREADSX"), "<none>");
    EXPECT_EQ(text("/PR"), "");         // stored as "/PR" with an empty value
    EXPECT_EQ(text("/PR="), "<none>");  // the "=" is no part of the name
    EXPECT_EQ(text("/C"), "my.ini");
    EXPECT_EQ(text("/R"), "");
    EXPECT_EQ(text("/X"), "a=b");  // only the first "=" or ":" separates
    int i = -1;
    EXPECT_TRUE(clnGetArgAsInt("/PR", &i));
    EXPECT_EQ(i, 0);
    EXPECT_EQ(text("$1"), "<none>");
    EXPECT_EQ(text("$LINE"), "zenta /t=4 /threads=8 /PR= /C:my.ini /R /x=a=b");
}

TEST_F(ClnTest, ReadsIntegersAndReals) {
    store({"zenta", "/A= 2.5 ", "/B=2.5x", "/C=12x", "/D=-7", "/E=1e3", "/F=inf", "/G= 42 junk",
           "/H=4294967298", "/I=-99999999999", "/J=2147483647", "/K=-2147483648"});
    double d = -1;
    EXPECT_TRUE(clnGetArgAsReal("/A", &d));
    EXPECT_DOUBLE_EQ(d, 2.5);
    EXPECT_TRUE(clnGetArgAsReal("/B", &d));
    EXPECT_EQ(d, 0.0);
    EXPECT_TRUE(clnGetArgAsReal("/E", &d));
    EXPECT_DOUBLE_EQ(d, 1000.0);
    EXPECT_TRUE(clnGetArgAsReal("/F", &d));
    EXPECT_EQ(d, 0.0);
    EXPECT_FALSE(clnGetArgAsReal("/Z", &d));
    EXPECT_EQ(d, 0.0);

    struct Case {
        const char* name;
        bool found;
        int value;
    };
    // an integer beyond the int range does not convert (2^32 + 2 would wrap to 2)
    const Case kCases[] = {{"/C", true, 0},       {"/D", true, -7}, {"/G", true, 42},
                           {"/H", true, 0},       {"/I", true, 0},  {"/J", true, INT_MAX},
                           {"/K", true, INT_MIN}, {"/Z", false, 0}};
    for (const auto& c : kCases) {
        int i = 99;
        EXPECT_EQ(clnGetArgAsInt(c.name, &i), c.found) << c.name;
        EXPECT_EQ(i, c.value) << c.name;
    }
}

// The checked read tells a value that is no integer from one that is: "/TH=abc" and
// "/TH=4294967297" must not pass as 0.
TEST_F(ClnTest, TellsWhetherAnIntegerValueConverts) {
    store({"zenta", "/A= 12 ", "/B=abc", "/C=4294967297", "/D=-2147483648", "/E=", "/F", "/G=4 x",
           "/H=12x", "/I=+7", "/J=-", "/K=2147483648"});
    struct Case {
        const char* name;
        bool found, valid;
        int value;
    };
    const Case kCases[] = {
        {"/A", true, true, 12},      {"/B", true, false, 0}, {"/C", true, false, 0},
        {"/D", true, true, INT_MIN}, {"/E", true, true, 0},  {"/F", true, true, 0},
        {"/G", true, false, 0},      {"/H", true, false, 0}, {"/I", true, true, 7},
        {"/J", true, false, 0},      {"/K", true, false, 0}, {"/Z", false, true, 0},
    };
    for (const Case& c : kCases) {
        int i = 99;
        bool valid = !c.valid;
        EXPECT_EQ(clnGetArgAsInt(c.name, &i, &valid), c.found) << c.name;
        EXPECT_EQ(valid, c.valid) << c.name;
        EXPECT_EQ(i, c.value) << c.name;
    }
}

// A switch is one of the program's when one of its forms finds it as the look-up does: by its
// leading letters in any case, with its value after "=" or ":"; any other is named as typed.
TEST_F(ClnTest, NamesTheFirstSwitchTypedThatIsNoneOfTheKnownOnes) {
    const std::vector<std::string> known = {"/TH", "/NOPROMPT", "/C", "/PR"};
    struct Case {
        std::vector<std::string> args;
        const char* unknown;
    };
    const Case kCases[] = {
        {{"zenta"}, ""},
        {{"zenta", "job", "--help"}, ""},  // positional, not a switch
        {{"zenta", "/th=4", "/NoPrompt", "/CONFIG:my.ini", "/PR=", "/threads"}, ""},
        {{"zenta", "/TH=2", "/NOPROMT", "job"}, "/NOPROMT"},
        {{"zenta", "/NOPROMPTLY", "/T=4", "/X=1"}, "/T"},  // "/T" is shorter than "/TH"
        {{"zenta", "/N"}, "/N"},
        {{"zenta", "/"}, "/"},
        {{"zenta", "/X=a=b"}, "/X"},
    };
    for (const Case& c : kCases) {
        store(c.args);
        EXPECT_EQ(clnUnknownSwitch(known), c.unknown) << c.args.back();
    }
    store({"zenta", "/TH"});
    EXPECT_EQ(clnUnknownSwitch({}), "/TH");
}

// "/R=x/run.tvk" was the switch /R with a value it never reads: a switch that takes none is
// named when it is typed with "=" or ":", whatever follows, and only then.
TEST_F(ClnTest, NamesTheFirstSwitchTypedWithAValueItDoesNotTake) {
    const std::vector<std::string> valueless = {"/R", "/M", "/NOPROMPT", "/BA"};
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    const Case kCases[] = {
        {{"zenta", "/R", "/m", "/NoPrompt", "/BATCH", "/TH=4", "job"}, ""},
        {{"zenta", "/r:x/run.tvk"}, "/r"},
        {{"zenta", "/TH=2", "/m=x/run.tvk"}, "/m"},
        {{"zenta", "/NOPROMPT=N"}, "/NOPROMPT"},
        {{"zenta", "/BA=N", "/R=1"}, "/BA"},
        {{"zenta", "/R="}, "/R"},  // an empty value is a value typed
        {{"zenta", "/R:"}, "/R"},
        {{"zenta", "/TH=", "/C:"}, ""},  // not for switches that take one
    };
    for (const Case& c : kCases) {
        store(c.args);
        EXPECT_EQ(clnSwitchWithValue(valueless), c.named) << c.args.back();
    }
}

// A path that begins like a switch ("/proc/..." like "/PR", "/root/..." like "/R") or a file
// named with its extension is positional: no switch holds a "/" or a "." before its value.
TEST_F(ClnTest, AnArgumentHoldingASlashOrADotBeforeItsValueIsAFileName) {
    struct Case {
        const char* arg;
        const char* asked;  // a switch that would have found it
        const char* value;  // the switch's value when it is one, or nullptr for a file name
    };
    const Case kCases[] = {
        {"/proc/self/cwd/run.tvk", "/PR", nullptr},
        {"/root/run", "/R", nullptr},
        {"/mnt/x", "/M", nullptr},
        {"/media/x", "/M", nullptr},
        {"/run/user/job", "/R", nullptr},
        {"/plain/job", "/PL", nullptr},
        {"/batch/job", "/BA", nullptr},
        {"/brief/job", "/BR", nullptr},
        {"/hidden/job", "/HI", nullptr},
        {"/sockets/job", "/SO", nullptr},
        {"/threads/job", "/TH", nullptr},
        {"/noprompt/job", "/NOPROMPT", nullptr},
        {"/threads.tvk", "/TH", nullptr},
        {"/a/b:c", "/A", nullptr},  // the "/" comes before the ":"
        // values may hold both, and a switch without either stays one
        {"/C=/etc/zenta/site.ini", "/C", "/etc/zenta/site.ini"},
        {"/C:my.ini", "/C", "my.ini"},
        {"/X:a/b", "/X", "a/b"},
        {"/TH=2.5", "/TH", "2.5"},
        {"/PR", "/PR", ""},
        {"/run", "/R", ""},
    };
    for (const Case& c : kCases) {
        store({"zenta", c.arg});
        if (c.value == nullptr) {
            EXPECT_EQ(text("$1"), c.arg);
            EXPECT_EQ(text(c.asked), "<none>") << c.arg;
            EXPECT_EQ(clnUnknownSwitch({}), "") << c.arg;
        } else {
            EXPECT_EQ(text("$1"), "<none>") << c.arg;
            EXPECT_EQ(text(c.asked), c.value) << c.arg;
        }
    }
}

TEST_F(ClnTest, WithAnotherSwitchCharacterAFileNameIsToldTheSameWay) {
    EXPECT_EXIT(
        {
            setenv("KUVO_SWCHAR", "-", 1);
            store({"prog", "-TH:4", "-threads.tvk", "-dir/job", "/proc/x", "-C=a/b.ini", "-r"});
            int bad = 0;
            bad += text("$1") != "-threads.tvk";
            bad += text("$2") != "-dir/job";
            bad += text("$3") != "/proc/x";
            bad += text("/TH") != "4";
            bad += text("/C") != "a/b.ini";
            bad += text("/R") != "";
            bad += text("/D") != "<none>";
            std::exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ClnTest, NamesAnUnknownSwitchWithTheSwitchCharacterTyped) {
    EXPECT_EXIT(
        {
            setenv("KUVO_SWCHAR", "-", 1);
            store({"prog", "-th:4", "/NOPROMT", "-NOPROMT"});
            std::exit(clnUnknownSwitch({"/TH", "/NOPROMPT"}) == "-NOPROMT" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ClnTest, StartsAfreshAndHandlesAProgramWithoutArguments) {
    store({"a", "/X=1", "p"});
    store({"./bin/zenta"});
    EXPECT_EQ(text("$LINE"), "zenta");
    EXPECT_EQ(text("/X"), "<none>");
    EXPECT_EQ(text("$1"), "<none>");
    clnParseAndStore(0, nullptr);
    EXPECT_EQ(text("$LINE"), "");
    EXPECT_EQ(text("$0"), "<none>");
}

TEST_F(ClnTest, TakesTheSwitchCharacterFromTheEnvironment) {
    EXPECT_EXIT(
        {
            setenv("KUVO_SWCHAR", "-x", 1);  // first character only; "$" spelt "_"
            store({"prog", "-TH:4", "/SO=5000", "-Nop"});
            int bad = 0;
            bad += clnSwitchChar() != "-";
            bad += text("/TH") != "4";
            bad += text("-TH") != "4";
            bad += text("$1") != "/SO=5000";  // "/" now starts a positional argument
            bad += text("/SO") != "<none>";
            bad += text("/NOP") != "";
            unsetenv("KUVO_SWCHAR");
            bad += clnSwitchChar() != "-";  // kept once found
            std::exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ClnTest, AnEmptySwitchCharacterMakesEveryArgumentPositional) {
    EXPECT_EXIT(
        {
            setenv("KUVO$SWCHAR", "", 1);
            store({"prog", "/TH=4", "x"});
            int bad = 0;
            bad += clnSwitchChar() != "";
            bad += text("$1") != "/TH=4";
            bad += text("$2") != "x";
            bad += text("/TH") != "<none>";
            setenv("KUVO$SWCHAR", "+", 1);  // an empty result is looked up again
            bad += clnSwitchChar() != "+";
            std::exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ClnTest, ACycleOfVariablesLeavesTheDefaultSwitchCharacter) {
    EXPECT_EXIT(
        {
            setenv("KUVO_SWCHAR", "ZTX_LOOP", 1);
            setenv("ZTX_LOOP", "KUVO_SWCHAR", 1);
            std::exit(clnSwitchChar() == "/" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
