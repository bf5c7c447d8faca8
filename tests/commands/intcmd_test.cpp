/*
 * Checks the menus, option resets, file renaming and run table of the INTEGRATE command against
 * fixed expected text and values. The tests share one pool entry for the command: the suite
 * records its values as text once after the pool is built, and the fixture writes them back before
 * each test, so edits do not leak from one test to the next. Questions are answered by feeding
 * typed lines to a captured console, and the shown text is compared after its terminal escapes are
 * removed. The suite must enter its temporary directory and build the pool before anything looks
 * the command up.
 */
#include "commands/intcmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "console/list_lib.h"
#include "crystal/symm_lib.h"
#include "shell/pgm_lib.h"
#include "shell/zentpool.h"
#include "tests/shell/console_capture.h"
#include "tests/shell/temp_dir.h"
#include "tests/shell/text_file.h"
#include "xrayc/err_lib.h"

namespace fs = std::filesystem;

namespace {

const std::string rule(79, '_');

// Fills a line with blanks to the menu width of 79. The size test comes before the subtraction
// because the sizes are unsigned: an 80-character line would otherwise ask for a huge fill. A
// longer line is returned whole, so a comparison still shows the excess.
std::string pad(const std::string& s) {
    return s + std::string(s.size() < 79 ? 79 - s.size() : 0, ' ');
}

// Splits at newlines. A final newline does not add an empty last line, so text of 22 lines that
// each end in a newline gives 22 entries.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

// Drops terminal sequences of the form ESC, "[", digits or semicolons, and one letter, so that
// colours and cursor moves do not upset the comparison with plain text. The pattern is static and
// compiled once.
std::string withoutEscapes(const std::string& s) {
    static const std::regex esc("\x1b\\[[0-9;]*[A-Za-z]");
    return std::regex_replace(s, esc, "");
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
    return n;
}

// Gives the pool's own entry, not a copy: what a test sets through it stays set until the
// fixture's SetUp puts the recorded values back.
CmdCommand* integrate() {
    return zentPoolFindCmd("INTEGRATE");
}

std::string value(const std::string& arg) {
    return integrate()->getArgAsString(arg, false);
}

void setValue(const std::string& arg, const std::string& v) {
    integrate()->setArgFromString(arg, v, false);
}

// Takes every argument's value as text, keyed by name. Comparing two such maps with one equality
// test shows whether any argument at all has moved.
std::map<std::string, std::string> integrateValues(const CmdCommand& c) {
    std::map<std::string, std::string> m;
    for (const auto& kv : c.m_arg) m[kv.first] = c.getArgAsString(kv.first, false);
    return m;
}

// The options a reset may touch. The reset test uses this list to decide which arguments must have
// kept their value, so an option added to the resets has to be added here as well.
const char* const LsNames[] = {"/LSVD", "/GSVD",   "/LMARQ",    "/GMARQ", "/ZW",   "/CYCLIM",
                               "/LMIN", "/GMIN",   "/WTMETH",   "/MMIC",  "/SMIC", "/NSIM",
                               "/SEED", "/MCVERB", "/MCREFLIM", "/MCESDS"};

// The position in this array is the menu number the arguments carry in m_menuid, and the number
// passed on when drawing or reading a menu. The array of action keys below runs in the same order.
const std::string* const Menus[] = {&mMainMenu, &mAdvancedMenu, &mLSMenu};
const std::string* const Actions[] = {&mMainMenuCommands, &mAdvancedMenuCommands, &mLSMenuCommands};

class IntCmd : public ::testing::Test {
  protected:
    // The order matters: the values are recorded straight after the pool is built and before any
    // test has edited it. Recorded later, they would hold a test's edits and SetUp would restore
    // the wrong state.
    static void SetUpTestSuite() {
        sDir = enterTempDir("intcmd_test", &sOld);
        symmInit();
        zentPoolInit();
        sFresh = integrateValues(*integrate());
    }
    // The listing is closed before the directory is left. Pointing stdin at /dev/null makes any
    // later read meet end of file at once instead of waiting.
    static void TearDownTestSuite() {
        listClose();
        std::freopen("/dev/null", "r", stdin);
        leaveTempDir(sOld, sDir);
    }
    // Writes each recorded value back as text. Tests that loop over a table also call it directly
    // between rows, so that no row starts from the edits of the one before.
    void SetUp() override {
        listSetPlain(true);
        for (const auto& [name, v] : sFresh) setValue(name, v);
    }
    // Also runs when a fatal assertion has left a test early, so a listing opened there does not
    // stay open for the next test.
    void TearDown() override { listClose(); }

    // Runs f with the console answering from input; what was shown.
    template <class F>
    static std::string withConsole(const std::string& input, F f) {
        // The capture has to exist before f runs, since it supplies the typed input as well as
        // collecting the output. An exception that leaves f skips finish() and the text is lost,
        // so a test that expects one catches it inside f.
        ConsoleCapture console(input);
        f();
        return withoutEscapes(console.finish());
    }

    static fs::path sOld, sDir;
    // Argument name to value text, as the pool stood when it was first built.
    static std::map<std::string, std::string> sFresh;
};

fs::path IntCmd::sOld, IntCmd::sDir;
std::map<std::string, std::string> IntCmd::sFresh;

// ---- Menus --------------------------------------------------------------------------------

TEST_F(IntCmd, MenusDrawnWithAFreshPoolMatchTheirGoldenText) {
    // The expected screen for menu 0, one entry per line, with the pool's starting values in the
    // fields. A changed default in the pool therefore has to be changed here too.
    const std::vector<std::string> main = {
        pad("[T]Title: Integration"),
        pad("[I]Input frame 1: ylid_01_0001.qfrm"),
        pad("[M]KRP / SPIN  filename: ylid.krp"),
        pad("[C]Spatial cal filename: $KRP"),
        pad("[N]#Frames: 9999"),
        pad("[W]Timeout(sec) 0.00                    [Z]Beam monitor N   [E]Exposure 0.00"),
        pad("[2]Monochr 2Th  0.00      Roll 0.00     [B]Batch#  1        [K]Crystal  1"),
        rule,
        pad("[R]Output refl filename: ylid.raw"),
        pad("[F]Snapshot freq 0     [+]Append N      [U]Resolution 0.770 [#]I/sigma -100.000"),
        pad("[V]Verbosity 1         Plotfiles Y      [J]Sample Map 1"),
        pad("[P]PointGp mmm                          Lattice P"),
        rule,
        pad("[S]Spot size:          X(deg) 1.000     Y(deg) 1.000        Z(deg) 0.500"),
        pad("[H]Strong thresh (I/sigma) 10.0         [O]Wide frames N    [L]LS profile fit Y"),
        rule,
        pad("[Y]Local ref:  Freq 40   CrySys 0       Mask T              [-]LS options..."),
        pad("[G]Global ref: Enab Y    CrySys 0       Mask 0              [X]RLV Err 0.0250"),
        rule,
        pad("[A]Advanced options...                  [D]Enter new default base filename"),
        pad("[!]Begin integration                    [Q]Quit -- return to previous menu"),
        rule,
    };
    // DA phi has four decimals but a field of five: the value is cut, not widened
    const std::vector<std::string> advanced = {
        pad("[S]Fixed spot size N   [G]Size bias  1.000     [I]Max satellite index 1"),
        pad("[A]Max allowed missing intensity     0.250     [/]Twin box size ratio 1.800"),
        pad("[2]Twin overlaps: Separation factor  1.800     Minimum common volume  0.0400"),
        pad("[V]Box volume target 1.000   @ res.  1.000     [#]Best-plane BG       N"),
        pad("[P]Profiles: Threshold, Blend 0.000        N   [*]Deconvolve alpha12 doublet N"),
        pad("[L]LS Fit: Max I/sigma,Weight 9.00   0.00      Worst resolution 99.000"),
        pad("[Z]Lorentz cutoff: for output 0.0200           for model profiles 0.0750"),
        pad("[W]Profile XYZ half-widths  4  4  4            [U]Frame queue half-width 7"),
        rule,
        pad("[X]Active mask filename $NEW                   [Y]Median -1  Shrink -1"),
        pad("[C]BG length 0    [J]Ind.Offsets N             [M]Active mask threshold 0.25"),
        rule,
        pad("[K]Keep temps N   [T]No correl. filter    N    [=]DA cell ph,ap 0.000  0.000"),
        pad("[D]No decay   Y   [%]Topped-peak filter   Y    [F]Full overlaps as singlets N"),
        pad("[B]Beam monitor:  normalize separate runs N    [R]Write mark-up frames      N"),
        pad("[E]Machine error:  Fraction of I     0.000     ESD scale factor 1.000"),
        pad("[O]Scale for orientation update length 1.00    [N]Refls in global ref 8192"),
        rule,
        pad("[H]Override input frame header  Angles -9999.000 -9999.000 -9999.000 -9999.000"),
        pad("             #Exposures: -9999  Axis: -9999  Width: -9999.00  Time: -9999.0000"),
        pad("[-]Get distance from frames N                  [Q]Quit: back to previous menu"),
        rule,
    };
    // The numbers are those of the V8.0 set: 0.00005 shows as 5.000000e-05, with weighting method
    // 2 and 32 simulations. If that set changes, this text, the reset table further down and the
    // pool's starting values have to change together.
    const std::vector<std::string> ls = {
        pad("[F]Relative SVD filter threshold  (local) 5.000000e-05"),
        pad("[G]Relative SVD filter threshold (global) 1.000000e-06"),
        pad("[M]Minimum elements to filter  (local) 0"),
        pad("[N]Minimum elements to filter (global) 0"),
        rule,
        pad("[X]Starting Marquardt expansion term  (local) 2.000000e-03"),
        pad("[Y]Starting Marquardt expansion term (global) 2.000000e-03"),
        rule,
        pad("[Z]Multiplier for weights of Z terms 1.0000"),
        pad("[C]Maximum number of LS cycles 25               [W]Weighting method 2"),
        rule,
        pad("[I]# of systematic-error simulations 32         [E]Seeding method 0"),
        pad("[#]Max reflections/component 4096               [V]Simulation verbosity 1"),
        pad("[U]Positional error unaccounted for in model (microns) 20.000"),
        pad("[R]Residual spatial distortion (microns) 20.000"),
        pad("[>]Write unit-cell ESDs from simulations to output .krp files N"),
        rule,
        pad("[D]Reset LS Options to V8.0 defaults"),
        pad("[7]Reset LS Options to V7.0 defaults"),
        pad("[6]Reset LS Options to V6.0 defaults"),
        pad("[Q]Quit: back to previous menu"),
        rule,
    };
    const std::vector<std::string>* golden[] = {&main, &advanced, &ls};
    for (int m = 0; m < 3; ++m) {
        // Drawing asks nothing, so the console gets no input.
        const std::string out =
            withConsole("", [&] { pgmDrawMenu("", *Menus[m], integrate(), m); });
        // Whole vectors are compared, so a missing or extra line fails as well as a differing one.
        EXPECT_EQ(linesOf(out), *golden[m]) << "menu " << m;
    }
}

// Every template is 22 lines of 79; each hot key has one "~" field per argument of its letter
// on that menu, in sequence; every lettered argument shows in its menu and no action key is
// also a hot key there.
TEST_F(IntCmd, TemplatesAgreeWithThePoolsLettersAndSequences) {
    for (int m = 0; m < 3; ++m) {
        const std::string& menu = *Menus[m];
        const std::vector<std::string> lines = linesOf(menu);
        EXPECT_EQ(lines.size(), 22u) << "menu " << m;
        // 79 characters and a newline for each of 22 lines make 1760. This catches a missing
        // newline at the very end, which the line count above would not notice.
        EXPECT_EQ(menu.size(), 22u * 80u) << "menu " << m;
        for (const std::string& l : lines) EXPECT_EQ(l.size(), 79u) << l;

        for (size_t p = menu.find('['); p != std::string::npos; p = menu.find('[', p + 1)) {
            // A hot key is one character between brackets. The test stops here if it is not,
            // because the slicing below counts on the text starting three characters after the
            // bracket.
            ASSERT_EQ(menu[p + 2], ']') << "menu " << m << " at " << p;
            const char key = menu[p + 1];
            // The text of a key runs to the next "[" or "|", across line ends. Key H of the
            // advanced menu thus keeps the fields on its second line, which has no bracket of its
            // own. For the last key nothing is found, and substr then simply stops at the end of
            // the menu.
            const size_t end = menu.find_first_of("[|", p + 3);
            const std::string body = menu.substr(p + 3, end - (p + 3));
            int fields = 0;
            // A field is a run of "~", counted at its first character, so "~~~ ~~" is two fields.
            // The test for i == 0 keeps the look back inside the string.
            for (size_t i = 0; i < body.size(); ++i)
                if (body[i] == '~' && (i == 0 || body[i - 1] != '~')) ++fields;
            int n = 0;
            // Only the count is wanted here: n receives the number of arguments that share this
            // letter on this menu.
            integrate()->findMenuLetter(key, m, 0, &n);
            EXPECT_EQ(fields, n) << "menu " << m << " key " << key;
            // The sequence numbers must run from 0 without a gap. Three arguments numbered 0, 1
            // and 3 would give the right count but fail here at 2.
            for (int s = 0; s < n; ++s)
                EXPECT_NE(integrate()->findMenuLetter(key, m, s, nullptr), nullptr)
                    << "menu " << m << " key " << key << " sequence " << s;
        }
        // In the template an action key stands between bars and a hot key between brackets, though
        // both are drawn in brackets. A key that was both on one menu would be ambiguous, so no
        // argument may carry the letter of an action there.
        for (char a : *Actions[m]) {
            int n = 0;
            integrate()->findMenuLetter(a, m, 0, &n);
            EXPECT_EQ(n, 0) << "menu " << m << " action " << a;
            EXPECT_TRUE(contains(menu, std::string("|") + a + "|")) << "menu " << m << " " << a;
        }
    }
    // The same agreement seen from the pool's side: the loop above cannot notice an argument whose
    // letter is nowhere in the template.
    for (const auto& [name, arg] : integrate()->m_arg) {
        // A blank letter marks an argument that is on no menu.
        if (arg->m_menuletter == ' ') continue;
        // These two checks are fatal because the menu number is used as an array index just below.
        ASSERT_GE(arg->m_menuid, 0) << name;
        ASSERT_LE(arg->m_menuid, 2) << name;
        EXPECT_TRUE(contains(*Menus[arg->m_menuid], std::string("[") + arg->m_menuletter + "]"))
            << name;
    }
    // These four exist and can be set by name, yet are kept off the menus. The pointer is checked
    // first because the letter is read through it.
    for (const char* hidden : {"/ALPHA12", "/BGQSCALE", "/BGSIG", "/NOREFCOR"}) {
        const CmdArgument* a = integrate()->findArg(hidden, false);
        ASSERT_NE(a, nullptr) << hidden;
        EXPECT_EQ(a->m_menuletter, ' ') << hidden;
    }
}

TEST_F(IntCmd, ActionKeysLeaveTheMenuAndOtherKeysEdit) {
    struct Case {
        int menu;
        const char* input;
        char want;
    };
    // The key comes back in the case it was typed in. In the first of the last two rows, A takes
    // 0.5 as its new value, "!" is passed over, and Q ends the loop. In the last row A, "!" and
    // "-" mean nothing to the least-squares menu, so "q" is the first key that returns.
    const Case kCases[] = {
        {0, "q\n", 'q'},
        {0, "Q\n", 'Q'},
        {0, "!\n", '!'},
        {0, "a\n", 'a'},
        {0, "d\n", 'd'},
        {0, "-\n", '-'},
        {1, "q\n", 'q'},
        {2, "7\n", '7'},
        {2, "6\n", '6'},
        {2, "d\n", 'd'},
        {2, "Q\n", 'Q'},
        // keys that are no action of the menu draw it again until one is typed
        {1, "A\n0.5\n!\nQ\n", 'Q'},
        {2, "A\n!\n-\nq\n", 'q'},
    };
    for (const Case& c : kCases) {
        // Rows can edit the pool, as the one that types 0.5 does, so each starts from the recorded
        // values.
        SetUp();
        char got = 0;
        withConsole(c.input, [&] {
            got = pgmGetMenuCommand(*Menus[c.menu], integrate(), c.menu, *Actions[c.menu], "");
        });
        EXPECT_EQ(got, c.want) << "menu " << c.menu << " input " << c.input;
    }
    // in the advanced menu D is the hot key of "/NODECAY", not an action
    char got = 0;
    // A Y/N argument flips as soon as its key is typed, so no answer stands between D and Q in the
    // input.
    const std::string out = withConsole("D\nQ\n", [&] {
        got = pgmGetMenuCommand(mAdvancedMenu, integrate(), 1, mAdvancedMenuCommands, "");
    });
    EXPECT_EQ(got, 'Q');
    EXPECT_EQ(value("/NODECAY"), "N");
    // The first drawing still shows Y. Exactly one line with N means the menu was drawn once more
    // after the edit.
    EXPECT_EQ(count(out, "[D]No decay   N"), 1u) << out;
}

// ---- Least-squares option sets --------------------------------------------------------------

TEST_F(IntCmd, ResetsAskFirstAndPutAllSixteenToTheirSet) {
    using Reset = void (*)(CmdCommand*);
    struct Case {
        const char* what;
        Reset reset;
        const char* version;
        // "/LSVD", "/GSVD", "/LMARQ", "/GMARQ", "/WTMETH", "/NSIM"
        std::vector<double> want;
    };
    // The sets differ in six options only. V7.0 departs from V6.0 in the global filter threshold
    // and the weighting method; V8.0 then halves the local threshold, doubles both Marquardt terms
    // and turns on 32 simulations.
    const Case kCases[] = {
        {"V6.0", intcmdSetLS60Defaults, "V6.0", {0.0001, 0.0001, 0.001, 0.001, 1, 0}},
        {"V7.0", intcmdSetLS70Defaults, "V7.0", {0.0001, 0.000001, 0.001, 0.001, 2, 0}},
        {"V8.0", intcmdSetLS80Defaults, "V8.0", {0.00005, 0.000001, 0.002, 0.002, 2, 32}},
    };
    // In the order of the numbers in each row's want.
    const char* const differing[] = {"/LSVD", "/GSVD", "/LMARQ", "/GMARQ", "/WTMETH", "/NSIM"};
    for (const Case& c : kCases) {
        SetUp();
        // every option away from all three sets
        const std::map<std::string, std::string> edited = {
            {"/LSVD", "0.3"}, {"/GSVD", "0.3"}, {"/LMARQ", "0.5"},   {"/GMARQ", "0.5"},
            {"/ZW", "2"},     {"/CYCLIM", "7"}, {"/LMIN", "3"},      {"/GMIN", "4"},
            {"/WTMETH", "1"}, {"/MMIC", "5"},   {"/SMIC", "6"},      {"/NSIM", "9"},
            {"/SEED", "-1"},  {"/MCVERB", "4"}, {"/MCREFLIM", "10"}, {"/MCESDS", "Y"},
        };
        for (const auto& [name, v] : edited) setValue(name, v);
        // Taken after the edits, so that refusing the reset is seen to keep the user's values, not
        // merely the pool's starting ones.
        const std::map<std::string, std::string> before = integrateValues(*integrate());

        // No, and a bare ENTER, change nothing
        for (const char* answer : {"n\n", "\n", " \t\n"}) {
            const std::string out = withConsole(answer, [&] { c.reset(integrate()); });
            EXPECT_TRUE(contains(
                out, std::string("Reset LS Menu to ") + c.version + " defaults: are you sure?"))
                << out;
            EXPECT_TRUE(contains(out, "[N]")) << out;
            EXPECT_EQ(integrateValues(*integrate()), before) << c.what << " " << answer;
        }

        withConsole("y\n", [&] { c.reset(integrate()); });
        // The integer options are read as reals so that one loop covers all six. The tolerance
        // scales with the value, because a fixed one could hide an error in a threshold of
        // 0.000001; the small constant part serves the expected zeros.
        for (size_t k = 0; k < c.want.size(); ++k)
            EXPECT_NEAR(integrate()->getArgAsReal(differing[k], false), c.want[k],
                        1e-12 + 1e-9 * c.want[k])
                << c.what << " " << differing[k];
        // The other ten options have the same value in all three sets, so they are not in the
        // table.
        EXPECT_DOUBLE_EQ(integrate()->getArgAsReal("/ZW", false), 1.0) << c.what;
        EXPECT_DOUBLE_EQ(integrate()->getArgAsReal("/MMIC", false), 20.0) << c.what;
        EXPECT_DOUBLE_EQ(integrate()->getArgAsReal("/SMIC", false), 20.0) << c.what;
        EXPECT_EQ(integrate()->getArgAsInt("/CYCLIM", false), 25) << c.what;
        EXPECT_EQ(integrate()->getArgAsInt("/LMIN", false), 0) << c.what;
        EXPECT_EQ(integrate()->getArgAsInt("/GMIN", false), 0) << c.what;
        EXPECT_EQ(integrate()->getArgAsInt("/SEED", false), 0) << c.what;
        EXPECT_EQ(integrate()->getArgAsInt("/MCVERB", false), 1) << c.what;
        EXPECT_EQ(integrate()->getArgAsInt("/MCREFLIM", false), 4096) << c.what;
        EXPECT_EQ(value("/MCESDS"), "N") << c.what;
        // nothing but the sixteen moved
        for (const auto& [name, v] : before) {
            bool isLs = false;
            for (const char* ls : LsNames) isLs = isLs || name == ls;
            if (!isLs) {
                EXPECT_EQ(value(name), v) << c.what << " " << name;
            }
        }
    }
}

TEST_F(IntCmd, TheV80SetIsTheFreshPoolAfterAnotherSet) {
    // Moves the options away first, and the two checks below confirm it. On a fresh pool a V8.0
    // reset that did nothing would pass.
    withConsole("y\n", [] { intcmdSetLS60Defaults(integrate()); });
    EXPECT_EQ(integrate()->getArgAsInt("/WTMETH", false), 1);
    EXPECT_EQ(integrate()->getArgAsInt("/NSIM", false), 0);
    withConsole("Y\n", [] { intcmdSetLS80Defaults(integrate()); });
    EXPECT_EQ(integrate()->getArgAsInt("/WTMETH", false), 2);
    EXPECT_EQ(integrate()->getArgAsInt("/NSIM", false), 32);
    EXPECT_EQ(integrateValues(*integrate()), sFresh);
}

// The sixteen are set one by one, in order, by their full names: an entry whose "/MMIC" is
// only reachable by abbreviation stops the reset there with the pool's error.
TEST_F(IntCmd, ResetSetsByFullNameInOrder) {
    // A copy, because this test removes an argument. SetUp restores values only and could not
    // bring the argument back into the shared entry.
    CmdCommand c;
    c.copy(*integrate());
    CmdArgument* mmic = c.findArg("/MMIC", false);
    ASSERT_NE(mmic, nullptr);
    // The command keeps two indexes, one by the name with its slash and one by the name without,
    // and the argument has to go from both.
    c.m_arg.erase("/MMIC");
    c.m_ser.erase("MMIC");  // the command still holds the argument; freed with it
    // The star marks where the name may be cut short, so "/MMIC" is a valid abbreviation of this
    // argument while no argument has it as its full name.
    c.addArgReal(cmdArgQualifier, "/MM*ICX", "MMICX", "", 3, 5, 7, 0, 10000, false, ' ', 0, 2);
    // Both start away from the V6.0 values of 1 and 0, so reading them afterwards tells which side
    // of the stop each one lies on.
    c.setArgFromInt("/WTMETH", 2, false);
    c.setArgFromInt("/NSIM", 32, false);
    std::string what;
    withConsole("y\n", [&] {
        // Caught inside the callback so that the console capture still ends normally. If nothing
        // is thrown, the text stays empty and the checks below fail.
        try {
            intcmdSetLS60Defaults(&c);
        } catch (const xrayc::XCErr& e) {
            what = e.what();
        }
    });
    EXPECT_TRUE(contains(what, "Unrecognized command argument: /MMIC")) << what;
    EXPECT_TRUE(contains(what, "CMDPOOL")) << what;
    EXPECT_EQ(c.getArgAsInt("/WTMETH", false), 1);  // before "/MMIC": set
    EXPECT_EQ(c.getArgAsInt("/NSIM", false), 32);   // after: untouched
    // A lookup that accepted the abbreviation would have put the set's 20 here.
    EXPECT_DOUBLE_EQ(c.getArgAsReal("/MMICX", false), 7.0);
}

// ---- New base name ---------------------------------------------------------------------------

TEST_F(IntCmd, ABlankBaseNameAsksNothingMore) {
    setValue("$2", "/data/x/old.raw");
    const std::map<std::string, std::string> before = integrateValues(*integrate());
    // An empty line, a line of blanks, and input that has already ended.
    for (const char* answer : {"\n", "  \t \n", ""}) {
        const std::string out = withConsole(answer, [] { intcmdNewFilenames(integrate()); });
        // Once only: a blank answer ends the dialogue and does not repeat the question.
        EXPECT_EQ(count(out, "New base filename (blank to exit without making changes)?"), 1u)
            << out;
        EXPECT_FALSE(contains(out, "Change ")) << out;
        EXPECT_EQ(integrateValues(*integrate()), before);
    }
}

TEST_F(IntCmd, ANewBaseNameIsProposedForEachFileInTurn) {
    struct Case {
        const char* what;
        const char* answers;
        // "$1", "/ORIENTATION", "/SPATIAL", "$2" before and after
        std::vector<std::string> before, after;
    };
    // Each proposal keeps the directory and extension of the old name and takes the new base:
    // "k/c.krp" becomes "k/new.krp". In the second row the answers n, y, N, Y keep the frame and
    // spatial names and change the other two. A list is replaced by one name built from its first
    // entry, so "o/r1.hkl,o/r2.hkl" becomes "o/b.hkl". A typed directory and extension override
    // the old ones for all four files.
    const Case kCases[] = {
        {"all accepted by ENTER",
         "new\n\n\n\n\n",
         {"/f/ylid_0001.qfrm", "k/c.krp", "", "/data/x/old.raw"},
         {"/f/new.qfrm", "k/new.krp", "new._ix", "/data/x/new.raw"}},
        {"leading blanks dropped, some refused",
         "  new\nn\ny\nN\nY\n",
         {"/f/ylid_0001.qfrm", "k/c.krp", "s/cal._ix", "/data/x/old.raw"},
         {"/f/ylid_0001.qfrm", "k/new.krp", "s/cal._ix", "/data/x/new.raw"}},
        {"lists give their first name; empty values the fallbacks",
         "b\n\n\n\n\n",
         {"r/a_0001.sfrm,r/c_0001.sfrm", "", "  ", "o/r1.hkl,o/r2.hkl"},
         {"r/b.sfrm", "b.krp", "b._ix", "o/b.hkl"}},
        {"typed parts win",
         "/t/q.dat\n\n\n\n\n",
         {"/f/ylid_0001.qfrm", "k/c.krp", "", "/data/x/old.raw"},
         {"/t/q.dat", "/t/q.dat", "/t/q.dat", "/t/q.dat"}},
    };
    // The order in which the questions come, and that of both value lists in each row.
    const char* const args[] = {"$1", "/ORIENTATION", "/SPATIAL", "$2"};
    for (const Case& c : kCases) {
        SetUp();
        for (int k = 0; k < 4; ++k) setValue(args[k], c.before[k]);
        const std::string out = withConsole(c.answers, [] { intcmdNewFilenames(integrate()); });
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(value(args[k]), c.after[k]) << c.what << " " << args[k];
    }
    // the questions, with the proposal and Yes as default
    SetUp();
    setValue("$2", "/data/x/old.raw");
    // Emptied because the starting value is $KRP; with no old name to build on, the proposal falls
    // back to the extension "._ix".
    setValue("/SPATIAL", "");
    const std::string out = withConsole("new\n\n\n\n\n", [] { intcmdNewFilenames(integrate()); });
    for (const char* q : {"Change input frame filename to new.qfrm?(Y/N) [Y]",
                          "Change input .krp / .spin filename to new.krp?(Y/N) [Y]",
                          "Change input spatial filename to new._ix?(Y/N) [Y]",
                          "Change output reflection filename to /data/x/new.raw?(Y/N) [Y]"})
        EXPECT_TRUE(contains(out, q)) << q << "\n" << out;
}

// ---- Derived names -----------------------------------------------------------------------------

TEST_F(IntCmd, DerivedNamesAvoidTheNamesToCheck) {
    struct Case {
        const char* old;
        char letter;
        std::vector<std::string> check;
        const char* want;
    };
    // Blocks all 26 one-letter endings. The directory "d/" is there to show that it plays no part
    // in the comparison.
    std::vector<std::string> letters;
    for (char c = 'a'; c <= 'z'; ++c) letters.push_back(std::string("d/") + c + ".raw");
    // The last character of the base name gives way to the letter, and the letter moves on while
    // the result is taken. In the second row xyz0m is blocked by "a/xyz0m.raw" and xyz0n by
    // "XYZ0N.hkl", so directory, case and extension do not count, and xyz0o is the answer. A
    // version suffix such as ";3" is kept. An empty base name simply receives the letter.
    const Case kCases[] = {
        {"xyz01.raw", 'm', {}, "xyz0m.raw"},
        {"xyz01.raw", 'm', {"a/xyz0m.raw", "XYZ0N.hkl"}, "xyz0o.raw"},
        {"/data/run/xyz01.raw", 'g', {"xyz01.raw"}, "/data/run/xyz0g.raw"},
        {"[run]xyz01.raw;3", 'u', {}, "[run]xyz0u.raw;3"},
        {"xyz01", 't', {}, "xyz0t"},
        {"a.raw", 'm', {}, "m.raw"},
        {".raw", 'm', {}, "m.raw"},
        // after "z" (and "Z") comes "a"
        {"x.raw", 'z', {"Z.raw"}, "a.raw"},
        {"x.raw", 'Z', {"z.raw"}, "a.raw"},
        {"x.raw", 'y', {"y", "z", "a"}, "b.raw"},
        // every one-letter ending taken: the next pass is one character longer
        {"x.raw", 'm', letters, "mm.raw"},
    };
    for (const Case& c : kCases) {
        // The call gets its own copy, so that comparing it with the table afterwards shows whether
        // the list was altered.
        std::vector<std::string> check = c.check;
        std::string got;
        EXPECT_EQ(intcmdNewBaseName(c.old, c.letter, check, &got), 0) << c.old;
        EXPECT_EQ(got, c.want) << c.old << " " << c.letter;
        EXPECT_EQ(check, c.check) << "only read";
    }
}

TEST_F(IntCmd, ElevenBlockedPassesGiveTheFirstNameAndFailure) {
    // every candidate of the first n passes: stems xyz0, xyz0m, xyz0mm, ...
    auto blocked = [](int passes) {
        // Each pass adds 26 names and then lengthens the stem by one "m", the letter the test asks
        // for.
        std::vector<std::string> v;
        std::string stem = "xyz0";
        for (int p = 0; p < passes; ++p, stem += 'm')
            for (char c = 'a'; c <= 'z'; ++c) v.push_back(stem + c + ".raw");
        return v;
    };
    // 260 blocked names use up ten passes. The eleventh has the stem xyz0 with ten "m" and adds
    // one more, hence the eleven in the expected name.
    std::vector<std::string> ten = blocked(10);
    std::string got;
    EXPECT_EQ(intcmdNewBaseName("/d/xyz01.raw", 'm', ten, &got), 0);
    EXPECT_EQ(got, "/d/xyz0" + std::string(11, 'm') + ".raw");

    std::vector<std::string> eleven = blocked(11);
    // With the eleventh pass blocked too, the result is -1 and the name is the very first
    // candidate, although that one is taken. A caller has to look at the return value, since the
    // name alone does not show the failure.
    EXPECT_EQ(intcmdNewBaseName("/d/xyz01.raw", 'm', eleven, &got), -1);
    EXPECT_EQ(got, "/d/xyz0m.raw");
}

// ---- The table of runs
// ---------------------------------------------------------------------------

TEST_F(IntCmd, RunTableListsEveryRunUnderItsHeadings) {
    // Writes the table to a listing file and returns its lines. The inner block closes the listing
    // before it is read back, so nothing is still waiting to be written.
    auto listing = [](int iRun, int iBatch, const std::vector<std::string>& in,
                      const std::vector<std::string>& out, const std::vector<std::string>& krp,
                      const std::vector<int>& frames) {
        {
            ConsoleCapture console("");
            listOpen("runs._ls", "", true);
            intcmdListMultipleRuns(iRun, iBatch, in, out, krp, frames);
            listClose();
        }
        std::vector<std::string> lines = linesOf(readFile("runs._ls"));
        // The listing must hold at least this line, since erasing from an empty vector is
        // undefined.
        lines.erase(lines.begin());  // the program's identity
        return lines;
    };
    // One run, or none, produces no table at all.
    EXPECT_TRUE(listing(0, 1, {"a_0001.qfrm"}, {"a.raw"}, {"a.krp"}, {90}).empty());
    EXPECT_TRUE(listing(0, 1, {}, {}, {}, {}).empty());

    // a 40-character frame name shows its first 22 characters
    const std::string longFrame = "a_frame_name_of_forty_characters_01.sfrm";
    ASSERT_EQ(longFrame.size(), 40u);
    // The run index counts from 0, so index 1 puts the star on the second row. The first frame
    // name fits its 22 characters and keeps its directory; the second does not, so it loses
    // "/x/y/" and is then cut.
    const std::vector<std::string> want = {
        "",
        "Multiple runs have been specified:",
        "  (current run indicated with \"*\")",
        " FRAME                  MATRIX                 OUTPUT                 #FRAMES",
        " /d/r1_0001.qfrm        r1.krp                 out/r1.raw                  90",
        "*a_frame_name_of_forty_ /data/r2.krp           r2.raw                    1234",
        "Current batch number is 7",
    };
    // The call takes output names before matrix names, while the table shows the matrix column
    // first.
    EXPECT_EQ(listing(1, 7, {"/d/r1_0001.qfrm", "/x/y/" + longFrame}, {"out/r1.raw", "r2.raw"},
                      {"r1.krp", "/data/r2.krp"}, {90, 1234}),
              want);
    // the columns sit under their headings
    EXPECT_EQ(want[3].find("MATRIX"), 24u);
    // One marker character, 22 for the frame and one blank put the second column at 24; another 22
    // and a blank put the third at 47.
    EXPECT_EQ(want[4].find("r1.krp"), 24u);
    EXPECT_EQ(want[4].find("out/r1.raw"), 47u);
    // The frame counts are right-aligned: the heading, seven characters long, ends where the row
    // ends.
    EXPECT_EQ(want[3].find("#FRAMES") + 7, want[4].size());
}

}  // namespace
