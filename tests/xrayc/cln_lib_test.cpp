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
    EXPECT_EQ(text("/PR"), "");  // stored as "/PR=" with an empty value
    EXPECT_EQ(text("/PR="), "");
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
