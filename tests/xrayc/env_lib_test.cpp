/*
 * Checks the reading of environment variables as text and as integers, including values that name
 * further variables, and the user name and home path derived from the environment. The return
 * codes keep the outcomes apart: 0 for success, -1 for an undefined name, 1 for text that is no
 * int, and ENV_CHAIN_CYCLE for a chain without end. The tests change variables through the
 * fixture's set and unset, which note the old value first so that TearDown can restore it.
 */
#include "xrayc/env_lib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/xrayc/env_scope.h"

using namespace xrayc;

namespace {

using EnvTest = EnvScopeTest;

}  // namespace

TEST_F(EnvTest, LooksNamesUpAlsoWithDollarSpeltUnderscore) {
    // The dollar spelling has to be absent, since it would be found before the underscore one.
    unset("ZTX$SYS");
    set("ZTX_SYS", "/opt/zenta/");
    std::string v = "stale";
    EXPECT_TRUE(envIsDefined("ZTX$SYS"));
    EXPECT_EQ(envGetAsChar("ZTX$SYS", &v), 0);
    EXPECT_EQ(v, "/opt/zenta/");
    // the name as written wins over its underscore spelling
    set("ZTX$SYS", "/dollar/");
    EXPECT_EQ(envGetAsChar("ZTX$SYS", &v), 0);
    EXPECT_EQ(v, "/dollar/");
}

TEST_F(EnvTest, ReportsUndefinedNames) {
    unset("ZTX_NOPE");
    unset("ZTX$NOPE");
    std::string v = "stale";
    EXPECT_FALSE(envIsDefined("ZTX$NOPE"));
    EXPECT_EQ(envGetAsChar("ZTX$NOPE", &v), -1);
    // On failure the output is cleared, so a caller that ignores the code does not see its old
    // value.
    EXPECT_EQ(v, "");
    int i = 5;
    EXPECT_EQ(envGetAsInt("ZTX$NOPE", &i), -1);
    EXPECT_EQ(i, 0);
}

TEST_F(EnvTest, FollowsChainsOfVariablesUnlessAskedNotTo) {
    set("ZTX_A", "ZTX_B");
    set("ZTX_B", "ZTX$C");  // a link may itself use the "$" spelling
    unset("ZTX$C");
    set("ZTX_C", "value-of-c");
    std::string v;
    // The chain runs ZTX_A, ZTX_B, ZTX$C, which is found as ZTX_C, and ends at "value-of-c"
    // because no variable has that name. With true only the first step is taken.
    EXPECT_EQ(envGetAsChar("ZTX_A", &v, false), 0);
    EXPECT_EQ(v, "value-of-c");
    EXPECT_EQ(envGetAsChar("ZTX_A", &v, true), 0);
    EXPECT_EQ(v, "ZTX_B");
    set("ZTX_C", "17");
    int i = 0;
    EXPECT_EQ(envGetAsInt("ZTX_A", &i, false), 0);
    EXPECT_EQ(i, 17);
    EXPECT_EQ(envGetAsInt("ZTX_A", &i, true), 1);  // "ZTX_B" is no number
    EXPECT_EQ(i, 0);
}

TEST_F(EnvTest, EndsACycleOfVariablesWithAnError) {
    set("ZTX_P", "ZTX_Q");
    set("ZTX_Q", "ZTX$P");  // back to the start through the other spelling
    unset("ZTX$P");
    set("ZTX_SELF", "ZTX_SELF");
    // ZTX$P enters the same loop by its other spelling, and ZTX_SELF is the shortest loop
    // possible.
    for (const char* name : {"ZTX_P", "ZTX_Q", "ZTX$P", "ZTX_SELF"}) {
        std::string v = "stale";
        EXPECT_EQ(envGetAsChar(name, &v, false), ENV_CHAIN_CYCLE) << name;
        EXPECT_EQ(v, "") << name;
        int i = 3;
        EXPECT_EQ(envGetAsInt(name, &i, false), ENV_CHAIN_CYCLE) << name;
        EXPECT_EQ(i, 0);
        // without following, the first value is still there
        EXPECT_EQ(envGetAsChar(name, &v, true), 0) << name;
        EXPECT_FALSE(v.empty());
    }
}

TEST_F(EnvTest, ReadsIntegersTheWayAStreamDoes) {
    struct Case {
        const char* text;
        int rc;
        int value;
    };
    // Reading skips leading blanks and stops at the first character that does not fit, so "0x10"
    // is a successful 0. Values outside the int range fail with 0 instead of wrapping: 4294967298
    // is 2^32 + 2 and would otherwise become 2.
    const Case kCases[] = {{"abc", 1, 0},
                           {" -7", 0, -7},
                           {"12abc", 0, 12},
                           {"+3", 0, 3},
                           {"", 1, 0},
                           {"0x10", 0, 0},
                           {"\t 42", 0, 42},
                           {"99999999999", 1, 0},
                           {"4294967298", 1, 0},
                           {"-2147483649", 1, 0},
                           {"2147483647", 0, 2147483647}};
    for (const auto& c : kCases) {
        set("ZTX_INT", c.text);
        int i = -1;
        EXPECT_EQ(envGetAsInt("ZTX_INT", &i), c.rc) << c.text;
        EXPECT_EQ(i, c.value) << c.text;
    }
}

TEST_F(EnvTest, GivesUserNameAndHomePath) {
    std::string s;
    set("LOGNAME", "crystal");
    EXPECT_EQ(usrGetUserName(&s), "crystal");
    unset("LOGNAME");
    EXPECT_EQ(usrGetUserName(&s), "?");

    struct Case {
        const char* home;
        const char* want;
    };
    // A slash is added only where one is missing. An empty HOME counts as defined and stays empty.
    const Case kCases[] = {{"/home/u", "/home/u/"}, {"/", "/"}, {"/home/v/", "/home/v/"}, {"", ""}};
    for (const auto& c : kCases) {
        set("HOME", c.home);
        EXPECT_EQ(usrGetUserHomePath(&s), c.want);
    }
    unset("HOME");  // falls back to the account's home directory
    usrGetUserHomePath(&s);
    // An empty path is accepted, since the result depends on the account running the test.
    if (!s.empty()) {
        EXPECT_EQ(s.back(), '/');
    }
}
