/*
 * Splits, merges, masks, trims, builds, numbers and lists file names through the fnm functions,
 * and compares each result with a literal string. Most tests walk a table of inputs and wanted
 * outputs, and many fill the output string with "stale" first, so a function that returns the
 * right value but leaves old text behind is caught. The tests on the environment fixture set
 * variables before translating, because logical names such as ZTX_TOP: are looked up there. Both
 * Unix paths and the NODE::DISK:[DIR]FILE.EXT;3 notation are covered.
 */
#include "xrayc/fnm_lib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/xrayc/env_scope.h"

using namespace xrayc;

namespace {

using Strings = std::vector<std::string>;

using FnmEnvTest = EnvScopeTest;

// Hands back only what fnmTranslate returns; the string it fills through the pointer is dropped,
// so the tests using this helper say nothing about that output.
std::string translate(const std::string& base, const std::string& dflt) {
    std::string t;
    return fnmTranslate(base, dflt, &t);
}

}  // namespace

TEST(FnmGetPart, SplitsBothNotations) {
    struct Case {
        const char* name;
        // node, drive, dir, name, extension, version, root
        const char* part[7];
    };
    // A period inside a directory starts no extension, so "/data.2010/frame" has none, while
    // ".profile" is all extension with an empty name. A first bracket ending in a period is the
    // root: "[ROOT.][DIR]" gives root "[ROOT.]" and directory "[DIR]".
    const Case kCases[] = {
        {"/data/run1/frame_01_0001.qfrm",
         {"", "", "/data/run1/", "frame_01_0001", ".qfrm", "", ""}},
        {"../data", {"", "", "../", "data", "", "", ""}},
        {"/data.2010/frame", {"", "", "/data.2010/", "frame", "", "", ""}},
        {".profile", {"", "", "", "", ".profile", "", ""}},
        {"ZENT$SYSTEM:", {"", "ZENT$SYSTEM:", "", "", "", "", ""}},
        {"C:\\dir\\a.b", {"", "C:", "\\dir\\", "a", ".b", "", ""}},
        {"NODE::file.txt", {"NODE::", "", "", "file", ".txt", "", ""}},
        {"NODE::DISK:[DIR]FILE.EXT;3", {"NODE::", "DISK:", "[DIR]", "FILE", ".EXT", ";3", ""}},
        {"DISK:[ROOT.][DIR]F", {"", "DISK:", "[DIR]", "F", "", "", "[ROOT.]"}},
        {"DISK:[ROOT.]F.X", {"", "DISK:", "", "F", ".X", "", "[ROOT.]"}},
        {"[A.B]name;7", {"", "", "[A.B]", "name", "", ";7", ""}},
        {"", {"", "", "", "", "", "", ""}},
    };
    for (const auto& c : kCases) {
        // The enumerator doubles as the index into part, so the columns of the table must stay in
        // the order of Part from NODE to ROOT.
        for (int p = NODE; p <= ROOT; ++p) {
            std::string s = "stale";
            const int n = fnmGetPart(c.name, static_cast<Part>(p), &s);
            EXPECT_EQ(s, c.part[p]) << c.name << " part " << p;
            // The return value is the length of the part, hence 0 for an absent one, whose output
            // must also have been emptied.
            EXPECT_EQ(n, static_cast<int>(s.size())) << c.name << " part " << p;
        }
        // NONE asks for no part, and a null output is accepted with it.
        EXPECT_EQ(fnmGetPart(c.name, NONE, nullptr), 0);
    }
}

TEST(FnmMerge, CompletesANamePartByPart) {
    struct Case {
        const char* base;
        const char* dflt;
        const char* want;
    };
    // A part present in the base wins, and an absent one comes from the default: "/abs/f" has its
    // own directory, so "../rel/x.raw" supplies only ".raw". The version is completed in the same
    // way, as ";2" shows.
    const Case kCases[] = {
        {"run2", "/data/x.raw", "/data/run2.raw"},
        {"run2.hkl", "/data/*.raw", "/data/run2.hkl"},
        {"x", "*.raw", "x.raw"},  // a wildcard name of the default is never taken
        {"", "*.ini", ".ini"},
        {"/abs/f", "../rel/x.raw", "/abs/f.raw"},
        {"a", "D:[R.][X]y.z;2", "D:[R.][X]a.z;2"},
        {"E:b", "D:[R.][X]y.z", "E:[X]b.z"},  // no root from the default beside a drive
        {"f.ini", "MID:", "MID:f.ini"},
        {"n.e", "", "n.e"},
    };
    for (const auto& c : kCases) {
        std::string m = "stale";
        EXPECT_EQ(fnmMerge(c.base, c.dflt, &m), c.want) << c.base << " + " << c.dflt;
        EXPECT_EQ(m, c.want);
    }
    std::string same = "run2";
    // Clearing or writing the output before the base has been read would lose "run2" here.
    fnmMerge(same, "/data/x.raw", &same);  // the output may be the input
    EXPECT_EQ(same, "/data/run2.raw");
}

TEST(FnmMask, KeepsThePartsTheMaskNames) {
    struct Case {
        const char* base;
        const char* mask;
        bool invert;
        const char* want;
    };
    // Only the presence of a part in the mask matters, not its text: "B.C" keeps name and
    // extension, and inverted it leaves "/data/". The root goes with the drive: "X:" keeps
    // "DISK:[R.]", and a mask without a drive drops both.
    const Case kCases[] = {
        {"/data/run2.raw", "A/B.C", false, "/data/run2.raw"},
        {"/data/run2.raw", "B.C", false, "run2.raw"},
        {"/data/run2.raw", "B.C", true, "/data/"},
        {"/data/run2.raw", "A", false, "run2"},
        {"/data/run2.raw", ".A", false, ".raw"},
        {"/data/run2.raw", ".E", true, "/data/run2"},
        {"/data/run2.raw", "*.C", false, ".raw"},  // a wildcard part does not count
        {"/data/run2", ".A", false, ""},
        {"NODE::DISK:[R.][DIR]F.E;3", "A::[B]C.D;E", false, "NODE::[DIR]F.E;3"},
        {"NODE::DISK:[R.][DIR]F.E;3", "X:", false, "DISK:[R.]"},
    };
    for (const auto& c : kCases) {
        std::string m;
        EXPECT_EQ(fnmMask(c.base, c.mask, &m, c.invert), c.want) << c.base << " " << c.mask;
    }
}

TEST(FnmTrim, DropsLeadingPartsThenCuts) {
    struct Case {
        const char* name;
        int len;
        const char* want;
    };
    // "D:/x/y.z" has 8 characters, so a limit of 7 drops the drive and leaves the 6 of "/x/y.z".
    // When name and extension alone are still too long they are cut at the end, "name.ext" to
    // "nam" for 3. A limit of zero or less gives an empty string.
    const Case kCases[] = {
        {"/very/long/directory/name.ext", 8, "name.ext"},
        {"/very/long/directory/name.ext", 3, "nam"},
        {"/very/long/directory/name.ext", 100, "/very/long/directory/name.ext"},
        {"D:/x/y.z", 7, "/x/y.z"},
        {"D:/x/y.z", 0, ""},
        {"D:/x/y.z", -4, ""},
    };
    for (const auto& c : kCases) {
        std::string t;
        EXPECT_EQ(fnmTrim(c.name, &t, c.len), c.want) << c.name << " " << c.len;
        // The overload without an output string must agree with the other one.
        EXPECT_EQ(fnmTrim(c.name, c.len), c.want);
    }
}

TEST(FnmBuildName, AssemblesPartsWithTheirPunctuation) {
    struct Case {
        const char *dev, *dir, *nam, *ext;
        bool vms;
        const char *nod, *ver;
        const char* want;
    };
    // Punctuation is added only where it is missing: "X:" and "X" both give "X:", and "[a" gets
    // just its closing bracket. A directory ending in a backslash gets no slash. Blank arguments
    // count as empty, and "  X  extra" is read as "X", up to the first blank after the text.
    const Case kCases[] = {
        {"X", "d", "n", "e", false, "", "", "X:d/n.e"},
        {"X", "d", "n", "e", true, "", "", "X:[d]n.e"},
        {"X:", "d/", "n", ".e", false, "", "", "X:d/n.e"},
        {"", "c:\\w\\", "n", "", false, "", "", "c:\\w\\n"},
        {"", " ", "n", "", false, "  ", "", "n"},
        {"D", "[a]", "n", "e", true, "N", "3", "N::D:[a]n.e;3"},
        {"D", "[a", "n", "e", true, "N::", ";3", "N::D:[a]n.e;3"},
        {"  X  extra", "", "n.", "e", false, "", "", "X:n.e"},
        {"", "", "", "", false, "", "", ""},
    };
    for (const auto& c : kCases) {
        std::string b = "stale";
        EXPECT_EQ(fnmBuildName(&b, c.dev, c.dir, c.nam, c.ext, c.vms, c.nod, c.ver), c.want);
    }
}

TEST(FnmUniq, GivesSuccessiveNamesBesideTheFile) {
    // the 8 digits between `head` and `tail`, or -1 when the name has another form
    auto digits = [](const std::string& s, const std::string& head, const std::string& tail) {
        // The length is compared first because std::string::compare throws when its start lies
        // beyond the end, which a shorter name would cause in the tail check.
        if (s.size() != head.size() + 8 + tail.size() || s.compare(0, head.size(), head) != 0 ||
            s.compare(head.size() + 8, std::string::npos, tail) != 0)
            return -1L;
        const std::string d = s.substr(head.size(), 8);
        // std::stol would also take leading blanks or a sign, so the eight characters must be
        // digits before they are converted.
        if (d.find_first_not_of("0123456789") != std::string::npos) return -1L;
        return std::stol(d);
    };
    std::string a, b, c;
    // These three calls must follow each other directly: the numbers are compared below as
    // successive, and another call to fnmUniq in between would shift them.
    fnmUniq("dir/refl.raw", &a);
    fnmUniq("dir/refl", &b);
    fnmUniq("recover.tmp", &c);
    const long na = digits(a, "dir/refl", ".raw");
    const long nb = digits(b, "dir/refl", ".tmp");
    const long nc = digits(c, "recover", ".tmp");
    // The test stops at a malformed name, since -1 would otherwise enter the sums below as if it
    // were a number.
    ASSERT_GE(na, 0) << a;
    ASSERT_GE(nb, 0) << b;
    ASSERT_GE(nc, 0) << c;
    // One counter serves all names, whatever their directory or extension. It has eight digits, so
    // 99999999 is followed by 0.
    EXPECT_EQ(nb, (na + 1) % 100000000);
    EXPECT_EQ(nc, (nb + 1) % 100000000);
}

TEST(FnmBreakList, ExpandsRangesAndCompletesFromThePreviousName) {
    struct Case {
        const char* list;
        int maxnames;
        int result;
        Strings want;
    };
    // The result is the count of names, negated when the limit cuts the list: three images and "g"
    // fit a limit of 4, but a limit of 2 gives -2 and the first two names. Completion uses the
    // previous full name, so "/e/" after "/d/y.raw" becomes "/e/y.raw". Ranges may run downwards,
    // empty entries are skipped, and a backslash makes a bracket literal.
    const Case kCases[] = {
        {"img_[1-3].raw,g", 10, 4, {"img_1.raw", "img_2.raw", "img_3.raw", "g.raw"}},
        {"img_[1-3].raw,g", 4, 4, {"img_1.raw", "img_2.raw", "img_3.raw", "g.raw"}},
        {"img_[1-3].raw,g", 2, -2, {"img_1.raw", "img_2.raw"}},
        {"a.raw, b, c", 10, 3, {"a.raw", "b.raw", "c.raw"}},
        {",,a,,, b ,", 10, 2, {"a", "b"}},
        {"/d/x.raw,y,/e/", 10, 3, {"/d/x.raw", "/d/y.raw", "/e/y.raw"}},
        {"", 10, 0, {}},
        {" , ", 10, 0, {}},
        {"f[1-2].raw,g[c-a]", 10, 5, {"f1.raw", "f2.raw", "gc.raw", "gb.raw", "ga.raw"}},
        {"a\\[1\\].raw", 10, 1, {"a[1].raw"}},
    };
    for (const auto& c : kCases) {
        Strings got = {"stale"};
        EXPECT_EQ(fnmBreakList(c.list, &got, c.maxnames), c.result) << c.list;
        EXPECT_EQ(got, c.want) << c.list;
    }
    std::string slots[5] = {"s", "s", "s", "s", "s"};
    EXPECT_EQ(fnmBreakList("a.raw,b", slots, 5), 2);
    // The array form also empties the slots after the last name, so no old text remains in them.
    EXPECT_EQ(std::vector<std::string>(slots, slots + 5), (Strings{"a.raw", "b.raw", "", "", ""}));
}

TEST_F(FnmEnvTest, TranslatesLogicalNamesAlsoSpeltWithUnderscore) {
    // The spelling with the dollar sign must be absent, so that only the one with the underscore
    // can supply the value.
    unset("ZENT$SYSTEM");
    set("ZENT_SYSTEM", "/opt/zenta/");
    EXPECT_EQ(translate("ZENT$SYSTEM:zentadef.ini", ""), "/opt/zenta/zentadef.ini");
    // a directory must end with "/": otherwise its last component counts as a name
    set("ZENT_SYSTEM", "/opt/zenta");
    EXPECT_EQ(translate("ZENT$SYSTEM:zentadef.ini", ""), "/opt/zentadef.ini");
    std::string e;
    EXPECT_EQ(fnmExpandDevice("ZENT$SYSTEM:zentadef.ini", &e), "/opt/zentadef.ini");
    EXPECT_EQ(fnmExpandDevice("plain/name.x", &e), "plain/name.x");
}

TEST_F(FnmEnvTest, TranslatesWholeNamesChainsAndDefaults) {
    set("ZTX_FILE", "/x/y.z");
    EXPECT_EQ(translate("ZTX_FILE", "*.raw"), "/x/y.z");  // nothing else is done
    set("ZTX_TOP", "ZTX_MID:");
    set("ZTX_MID", "/base/");
    // Two steps are needed: ZTX_TOP: becomes ZTX_MID:, whose value is the directory.
    EXPECT_EQ(translate("ZTX_TOP:f.ini", ""), "/base/f.ini");
    set("ZTX_DIR", "/cfg/");
    // The device of the default is translated too, before its directory and extension complete
    // "f".
    EXPECT_EQ(translate("f", "ZTX$DIR:*.ini"), "/cfg/f.ini");
    // The name without its colon is tried first, so a value left there would hide the one set
    // below.
    unset("ZTX_K");
    set("ZTX_K:", "/k/");  // the drive with its colon is tried second
    EXPECT_EQ(translate("ZTX_K:a.b", ""), "/k/a.b");
    unset("ZTX_NOTHING");
    // A device that cannot be translated stays in the name, and no error is raised.
    EXPECT_EQ(translate("ZTX_NOTHING:a.b", "*.c"), "ZTX_NOTHING:a.b");
    EXPECT_EQ(translate("run2", "/data/x.raw"), "/data/run2.raw");
}

TEST_F(FnmEnvTest, StopsCyclesOfLogicalNames) {
    // devices that name each other: the expansion gives up after its bounded number of levels
    set("ZTX_L1", "ZTX_L2:");
    set("ZTX_L2", "ZTX_L1:");
    const std::string t = translate("ZTX_L1:f.ini", "");
    // Each level swaps the two devices, so which one remains depends on how many levels are
    // allowed; the test accepts either.
    EXPECT_TRUE(t == "ZTX_L1:f.ini" || t == "ZTX_L2:f.ini") << t;
    // variables whose values name each other: the lookup fails and the name stays as it is
    set("ZTX_C1", "ZTX_C2");
    set("ZTX_C2", "ZTX_C1");
    EXPECT_EQ(translate("ZTX_C1:f.ini", "*.x"), "ZTX_C1:f.ini");
    // After the failed lookup the whole name is treated as an ordinary file name and still takes
    // the default's extension.
    EXPECT_EQ(translate("ZTX_C1", "*.x"), "ZTX_C1.x");
}

TEST_F(FnmEnvTest, TransDeviceGivesTheDriveOfTheValue) {
    set("ZTX_DEV:", "DISK9:[x]y");
    set("ZTX_DEV", "ZTX_OTHER");  // not consulted: the drive is looked up with its colon
    std::string d = "untouched";
    // The result is the length of the drive found, 6 for "DISK9:".
    EXPECT_EQ(fnmTransDevice("ZTX_DEV:file", &d), 6);
    EXPECT_EQ(d, "DISK9:");
    d = "untouched";
    EXPECT_EQ(fnmTransDevice("nodrive/file", &d), 0);
    EXPECT_EQ(d, "untouched");
    set("ZTX_DEV:", "/plain/");
    // Zero has two meanings for the output: a name without a drive leaves it untouched, while a
    // value without a drive empties it.
    EXPECT_EQ(fnmTransDevice("ZTX_DEV:file", &d), 0);
    EXPECT_EQ(d, "");
}

TEST_F(FnmEnvTest, HomePathEndsWithSlash) {
    set("HOME", "/home/u");
    std::string s;
    // The slash is added when HOME lacks it; without it, "u" would count as a file name in later
    // merging.
    EXPECT_EQ(fnmGetUserHomePath(&s), "/home/u/");
}
