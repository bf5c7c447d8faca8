/*
 * Drives the CONFIGURE command from typed lines, from the console menu and through its access
 * functions, then checks the parameter pool, the .ini files, the printed text and the keyboard
 * input left over. A line goes from run() through trov into mTyped and on to cfgCmd, which works
 * on the command in the shared pool. Dialogues read standard input, which feedConsole redirects to
 * a file. The pool, the mosaic overrides and the queues of trov outlive a test, so SetUp puts them
 * back from a snapshot of the defaults.
 */
#include "shell/cfgcmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "geometry/physchar.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "xrayc/err_lib.h"

namespace fs = std::filesystem;

namespace {

int cfcmdCode(int n) {
    // The upper 16 bits are fixed and n is the error number: cfcmdCode(3) is 133955584 + 3.
    return (2044 << 16) | n;
}

void writeFile(const std::string& name, const std::string& text) {
    // Opening truncates, so an older file of that name is replaced; the text is flushed when f is
    // destroyed on return.
    std::ofstream f(name, std::ios::binary);
    f << text;
}

std::string readFile(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Standard input becomes the given text, read from a file (not a terminal).
void feedConsole(const std::string& text) {
    writeFile("console.in", text);
    // Reopening discards whatever the previous input had buffered along with its end-of-file
    // state, so each dialogue starts on its own text only.
    ASSERT_NE(std::freopen("console.in", "r", stdin), nullptr);
}

// What is left unread of standard input.
std::string unread() {
    // Reads to the end of input, so a second call gives an empty string until feedConsole runs
    // again. The int c keeps EOF distinct from a byte of 0xFF.
    std::string s;
    int c;
    while ((c = std::getc(stdin)) != EOF) s += static_cast<char>(c);
    return s;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Advancing by one character also counts overlapping matches.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

CmdCommand* configure() {
    // Returns the pool's own object, not a copy: whatever is set through it changes the shared
    // state.
    return zentPoolFindCmd("CONFIGURE");
}

std::string value(const std::string& cmd, const std::string& arg) {
    // The command must be in the pool, since the lookup result is used directly.
    return zentPoolFindCmd(cmd)->getArgAsString(arg, false);
}

// Every value of every pool command in its stored text form.
std::map<std::string, std::string> poolValues() {
    // Keys look like "CONFIGURE /AIRMU". SetUp splits them at the first blank, so a command name
    // must not contain one.
    std::map<std::string, std::string> m;
    for (const auto& c : zentPool())
        for (const auto& kv : c->m_arg)
            m[c->m_noabr + " " + kv.first] = c->getArgAsString(kv.first, false);
    return m;
}

class Configure : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sOld = fs::current_path();
        // The process id keeps test runs going on at the same time out of each other's directory.
        sDir = fs::temp_directory_path() / ("cfgcmd_test_" + std::to_string(getpid()));
        fs::remove_all(sDir);
        fs::create_directories(sDir);
        fs::current_path(sDir);
        symmInit();
        zentPoolInit();
        // Taken before any test touches the pool: this is both the state SetUp restores and the
        // yardstick for "changes nothing".
        sDefaults = poolValues();
    }
    static void TearDownTestSuite() {
        // Standard input is still open on console.in inside the directory about to be deleted, so
        // it is moved elsewhere first.
        std::freopen("/dev/null", "r", stdin);
        fs::current_path(sOld);
        fs::remove_all(sDir);
    }

    void SetUp() override {
        for (const auto& [key, val] : sDefaults) {
            const size_t blank = key.find(' ');
            zentPoolFindCmd(key.substr(0, blank))
                ->setArgFromString(key.substr(blank + 1), val, false);
        }
        cfgcmdResetMosaic();
        trovResetInternal();
        trovResetCmdStack();
        // With empty input, a dialogue that opens unexpectedly meets end of file instead of
        // waiting for a keyboard.
        feedConsole("");
    }

    // One command line through the reader and the handler, as the command step runs it.
    int run(const std::string& line, bool bScript) {
        trovPushInternal(line);
        std::string err;
        CmdCommand* poolCmd = nullptr;
        // mTyped is a member reused by each run in a test; without clearing, arguments of the
        // previous line would mix with the new ones.
        mTyped.clear();
        const int st = trov(zentPool(), &mTyped, &poolCmd, &err);
        EXPECT_EQ(st, 0) << line << ": " << err;
        EXPECT_EQ(poolCmd, configure());
        return cfgCmd(bScript, mTyped, poolCmd);
    }

    // A command line at the console with the given keyboard input; what it printed.
    std::string atConsole(const std::string& line, const std::string& input, int* result) {
        feedConsole(input);
        testing::internal::CaptureStdout();
        const int r = run(line, false);
        if (result) *result = r;
        return testing::internal::GetCapturedStdout();
    }

    // The error a command line raises, or "<none>".
    std::string fails(const std::string& line, bool bScript, int* code = nullptr) {
        try {
            run(line, bScript);
        } catch (const xrayc::XCErr& e) {
            // The code is written only when an error is caught, so callers set it to 0 beforehand.
            if (code) *code = e.get();
            return e.what();
        }
        return "<none>";
    }

    static fs::path sOld;
    static fs::path sDir;
    static std::map<std::string, std::string> sDefaults;
    CmdCommand mTyped;
};

fs::path Configure::sOld;
fs::path Configure::sDir;
std::map<std::string, std::string> Configure::sDefaults;

}  // namespace

// ---------------------------------------------------------------------------------------
// The handler from command lines

TEST_F(Configure, AloneDoesNothingInAScriptAndOpensTheMenuAtTheConsole) {
    EXPECT_EQ(run("CONFIGURE", true), 0);
    EXPECT_EQ(poolValues(), sDefaults);

    int r = 0;
    const std::string out = atConsole("CONFIGURE", "Q\n", &r);
    // Lines that pass through the menu and are ended with Q return -7777 in these tests, while
    // lines carried out directly return 0.
    EXPECT_EQ(r, -7777);
    EXPECT_NE(out.find("Current INI file: zenta.ini"), std::string::npos) << out;
    EXPECT_NE(out.find("Set detector parameters to defaults"), std::string::npos);
    EXPECT_NE(out.find("Absorption coeff per CM for air"), std::string::npos);
}

TEST_F(Configure, ScriptLineWithoutTheFileNameFailsAndChangesNothing) {
    int code = 0;
    const std::string what = fails("CONFIGURE /AIRMU=0.02", true, &code);
    EXPECT_EQ(code, cfcmdCode(3));
    EXPECT_NE(what.find("Can't interpret CONFIGURE command: Required argument $1 is missing"),
              std::string::npos)
        << what;
    // Searching backwards from position 0 can match only there, so this requires the text to begin
    // with the prefix.
    EXPECT_EQ(what.rfind("CFCMD:", 0), 0u) << what;
    // checked on a copy: the typed value does not reach the pool
    EXPECT_EQ(poolValues(), sDefaults);
}

TEST_F(Configure, ScriptLineWithAFileNameMergesWithoutTheMenu) {
    EXPECT_EQ(run("CONFIGURE setup /AIRMU=0.02 /D=-9999", true), 0);
    EXPECT_EQ(cfgcmdGetAsReal("/AIRMU"), 0.02);
    EXPECT_EQ(cfgcmdGetAsInt("/DETECTOR"), -9999);
    // A merge stores the name as typed, without an extension, whereas /READ and /WRITE store it
    // with .ini added.
    EXPECT_EQ(value("CONFIGURE", "$1"), "setup");
    EXPECT_FALSE(fs::exists("setup.ini")) << "only /WRITE writes a file";
}

TEST_F(Configure, BadTypedValueChangesNothing) {
    int code = 0;
    // The valid /AIRMU=0.5 stands before the bad value, so this fails if arguments are merged one
    // by one as they are checked.
    const std::string what = fails("CONFIGURE other /AIRMU=0.5 /FACETRN=7", true, &code);
    EXPECT_NE(what.find("Bad parameter-pool item=value"), std::string::npos) << what;
    EXPECT_EQ(poolValues(), sDefaults);
}

TEST_F(Configure, ConsoleLineThatFailsItsChecksOpensTheMenuOnAnUnchangedPool) {
    int r = 0;
    // The same line raises error 3 in a script; at the console nothing is thrown, and the typed
    // 0.02 is dropped before the menu opens.
    atConsole("CONFIGURE /AIRMU=0.02", "Q\n", &r);
    EXPECT_EQ(r, -7777);
    EXPECT_EQ(poolValues(), sDefaults);
}

TEST_F(Configure, OnlyOneSubcommandAllowed) {
    const char* kLines[] = {"CONFIGURE /READ /WRITE x", "CONFIGURE /READ /EDIT x",
                            "CONFIGURE /ED /W x /AIRMU=0.3"};
    for (const char* line : kLines) {
        // Unlike a missing file name, this error is also raised at the console instead of leading
        // to the menu.
        for (bool script : {true, false}) {
            int code = 0;
            const std::string what = fails(line, script, &code);
            EXPECT_EQ(code, cfcmdCode(1)) << line;
            EXPECT_NE(what.find("Only one subcommand (/READ, /WRITE or /EDIT) allowed"),
                      std::string::npos)
                << what;
            EXPECT_EQ(poolValues(), sDefaults) << line;
            // Two of the lines include the write subcommand, so a file here would mean it ran
            // before the check.
            EXPECT_FALSE(fs::exists("x.ini"));
        }
    }
}

TEST_F(Configure, WriteOverwritesWithoutAskingAndBecomesTheCurrentFile) {
    writeFile("x.ini", "old contents\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(run("CONFIGURE /WRITE x /AIRMU=0.03", true), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Configuration written to x.ini\n"), std::string::npos) << out;
    EXPECT_EQ(value("CONFIGURE", "$1"), "x.ini");

    const std::string text = readFile("x.ini");
    EXPECT_EQ(text.rfind("[ZENTA]\n", 0), 0u) << text;
    EXPECT_NE(text.find("[CONFIGURE]\nAIRMU=0.03000\n"), std::string::npos) << text;
    // The new name therefore has to be in the pool before the pool is written out. The failing
    // case below demands that the old name comes back if the write does not succeed.
    EXPECT_NE(text.find("CFGNAME=x.ini\n"), std::string::npos) << "the file names itself";
    EXPECT_EQ(text.find("old contents"), std::string::npos);
}

TEST_F(Configure, ReadLoadsTheFileAndMakesItTheCurrentOne) {
    // The keys in the file differ from the argument names: DETTYPE is read back as /DETECTOR,
    // CFGNAME as $1 and NROWS in [ZENTA] as $2 of the command "~".
    writeFile("site.ini",
              "[ZENTA]\nNROWS=1024\n\n[CONFIGURE]\nAIRMU=0.05\nCFGNAME=elsewhere.ini\n"
              "DETTYPE=3\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(run("CONFIGURE /READ site", true), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Configuration read from site.ini\n"), std::string::npos) << out;
    EXPECT_EQ(cfgcmdGetAsReal("/AIRMU"), 0.05);
    EXPECT_EQ(cfgcmdGetAsInt("/DETECTOR"), 3);
    EXPECT_EQ(value("~", "$2"), "1024");
    EXPECT_EQ(value("CONFIGURE", "$1"), "site.ini") << "whatever the file itself held";
}

TEST_F(Configure, FailedReadLeavesThePoolAsItWas) {
    // a missing file, with typed values that would otherwise be merged first
    int code = 0;
    std::string what = fails("CONFIGURE /READ missing /AIRMU=0.3", true, &code);
    EXPECT_EQ(code, (2032 << 16) | 1) << what;
    EXPECT_EQ(poolValues(), sDefaults);

    // a file that stops at a bad value after changing values of two sections
    writeFile("bad.ini",
              "[ZENTA]\nNROWS=2048\n[CONFIGURE]\nAIRMU=0.07\nDETTYPE=1\nFACETRN=5\nBIAS=3\n");
    what = fails("CONFIGURE /READ bad", true);
    EXPECT_NE(what.find("Bad parameter-pool item=value"), std::string::npos) << what;
    // Three good lines in two sections precede FACETRN=5, so all of them have to be undone,
    // together with the current file name.
    EXPECT_EQ(poolValues(), sDefaults);

    // the same through the function the menu uses
    EXPECT_THROW(cfgcmdRead("bad", configure()), xrayc::XCErr);
    // This holds for cfgcmdRead called directly, so restoring the pool cannot be left to the
    // command-line handler alone.
    EXPECT_EQ(poolValues(), sDefaults);
}

TEST_F(Configure, FailedWriteKeepsTheCurrentFileName) {
    // a target that cannot be replaced: a directory of that name, not empty
    fs::create_directories("blocked.ini/inner");
    EXPECT_THROW(run("CONFIGURE /WRITE blocked", true), xrayc::XCErr);
    EXPECT_EQ(value("CONFIGURE", "$1"), "zenta.ini");
    EXPECT_TRUE(fs::is_directory("blocked.ini"));
}

// ---------------------------------------------------------------------------------------
// The menu

TEST_F(Configure, MenuWriteAsksBeforeOverwriting) {
    writeFile("kept.ini", "keep me\n");
    // W, the name, no to overwriting, Enter, then quit
    int r = 0;
    std::string out = atConsole("CONFIGURE", "W\nkept\nN\n\nQ\n", &r);
    EXPECT_EQ(r, -7777);
    EXPECT_NE(out.find("File already exists. Overwrite?"), std::string::npos) << out;
    EXPECT_EQ(out.find("Configuration written"), std::string::npos);
    EXPECT_EQ(readFile("kept.ini"), "keep me\n");
    EXPECT_EQ(value("CONFIGURE", "$1"), "zenta.ini");
    // Nothing left over shows that the dialogue took exactly these five lines; a missing prompt
    // would leave some behind.
    EXPECT_EQ(unread(), "");

    // The same dialogue with yes and lower-case keys. Success makes kept.ini the current file,
    // which the default name offered next relies on.
    out = atConsole("CONFIGURE", "w\nkept\nY\n\nq\n", &r);
    EXPECT_EQ(r, -7777);
    EXPECT_NE(out.find("Configuration written to kept.ini"), std::string::npos) << out;
    EXPECT_NE(readFile("kept.ini").find("[CONFIGURE]"), std::string::npos);

    // a new file is written without the question, the default name being the current file
    out = atConsole("CONFIGURE", "W\nfresh\n\nQ\n", nullptr);
    EXPECT_NE(out.find("Name of .ini file to write [kept.ini]"), std::string::npos) << out;
    EXPECT_EQ(out.find("Overwrite?"), std::string::npos);
    EXPECT_TRUE(fs::exists("fresh.ini"));
}

TEST_F(Configure, MenuReadAndHotKeys) {
    writeFile("menu.ini", "[CONFIGURE]\nFACETRN=0.5\n");
    // R with a name, Enter; then A with a new value; then ! redraws; then quit
    int r = 0;
    const std::string out = atConsole("CONFIGURE", "R\nmenu\n\nA\n0.025\n!\nQ\n", &r);
    EXPECT_EQ(r, -7777);
    EXPECT_NE(out.find("Configuration read from menu.ini"), std::string::npos) << out;
    EXPECT_EQ(cfgcmdGetAsReal("/FACETRN"), 0.5);
    EXPECT_EQ(cfgcmdGetAsReal("/AIRMU"), 0.025);
    // The file holds no CFGNAME, so the name can only come from the one typed at the prompt.
    EXPECT_EQ(value("CONFIGURE", "$1"), "menu.ini");
}

// ---------------------------------------------------------------------------------------
// Detector defaults

struct TypeRow {
    // Typed at the type question and also expected back as /DETECTOR, so it equals values[0].
    int answer;
    const char* confirmation;
    const char* closing;
    // "/DETECTOR", "/PIXPERCM", "/CMTOGRID", "/BRASS_SPACING", "/READNOISE", "/EPERADU",
    // "/EPERPHOTON", "/BIAS", "/FULLSCALE", "/XMOSAIC", "/YMOSAIC"
    double values[11];
};

// The order must match TypeRow::values, because the test pairs the two arrays by index.
const char* const kDetArgs[11] = {"/DETECTOR",  "/PIXPERCM", "/CMTOGRID",   "/BRASS_SPACING",
                                  "/READNOISE", "/EPERADU",  "/EPERPHOTON", "/BIAS",
                                  "/FULLSCALE", "/XMOSAIC",  "/YMOSAIC"};

// In the last row every parameter becomes -9999, which the prompt describes as taken from the
// frame header. The full scale 2147483647 is the largest 32-bit int, and a double holds it
// exactly.
const TypeRow kTypeRows[] = {
    {0,
     "Set detector parameters multiwire defaults: are you sure?",
     "Detector parameters reset to multiwire defaults",
     {0, 47.5, 2.0, 0.508, 0, 1, 1, 0, 2147483647, 1, 1}},
    {1,
     "Set detector parameters DVN CCD defaults: are you sure?",
     "Detector parameters reset to DVN CCD defaults",
     {1, 81.92, 0.8, 0.254, 14, 2.3, 15, 16, 160000, 1, 1}},
    {2,
     "Set detector parameters LYNE defaults: are you sure?",
     "Detector parameters reset to LYNE defaults",
     {2, 83.33, 0.0, 0.254, 14, 11.8, 170, 16, 400000, 1, 1}},
    {3,
     "Set detector parameters MIRAL / DVR defaults: are you sure?",
     "Detector parameters reset to MIRAL / DVR defaults",
     {3, 25.6, 5.2, 0.425, 0, 1, 1, 0, 2147483647, 1, 1}},
    {-9999,
     "Set detector parameters to -9999: are you sure?",
     "Detector parameters set to -9999",
     {-9999, -9999, -9999, -9999, -9999, -9999, -9999, -9999, -9999, -9999, -9999}},
};

TEST_F(Configure, DefaultsOfEachDetectorType) {
    for (const TypeRow& row : kTypeRows) {
        // All rows run inside one test, so the fixture's reset is called by hand; otherwise a row
        // could pass on values left by the one before.
        SetUp();
        CmdCommand* c = configure();
        // Values other than the defaults are needed here: with the default 0.01 the check below
        // could not tell an untouched constant from a reset one.
        c->setArgFromReal("/AIRMU", 0.02, false);
        c->setArgFromReal("/VERTICAL_TILT", 1.5, false);
        // The line "left" is a sentinel: it must still be unread afterwards, which catches a
        // dialogue that asks once too often.
        feedConsole(std::to_string(row.answer) + "\nY\n\nleft\n");
        testing::internal::CaptureStdout();
        cfgcmdSet(c);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(row.confirmation), std::string::npos) << out;
        EXPECT_NE(out.find(row.closing), std::string::npos) << out;
        EXPECT_NE(out.find("Press ENTER to continue..."), std::string::npos);
        for (int i = 0; i < 11; ++i)
            EXPECT_DOUBLE_EQ(c->getArgAsReal(kDetArgs[i], false), row.values[i])
                << row.answer << " " << kDetArgs[i];
        // the correction constants are not detector defaults
        EXPECT_EQ(cfgcmdGetAsReal("/AIRMU"), 0.02);
        EXPECT_EQ(cfgcmdGetAsReal("/VERTICAL_TILT"), 1.5);
        EXPECT_EQ(cfgcmdGetAsReal("/FACETRN"), 0.8);
        EXPECT_EQ(unread(), "left\n") << "exactly the type, the confirmation and Enter are read";
    }
}

TEST_F(Configure, DefaultsDialogueAsksAgainLeavesOnMinusOneAndOnNo) {
    CmdCommand* c = configure();
    // 7 and -5 are no type: the question comes three times, each offering the last answer
    feedConsole("7\n-5\n2\nN\nleft\n");
    testing::internal::CaptureStdout();
    cfgcmdSet(c);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out,
                    "-1 to exit, or Detector (0=MW, 1=CCD, 2=LYNE, 3=MIRAL/DVR, -9999=frame "
                    "hdr): "),
              3u)
        << out;
    EXPECT_NE(out.find("hdr):  [2] "), std::string::npos) << "first default: the current type";
    EXPECT_NE(out.find("hdr):  [7] "), std::string::npos) << out;
    EXPECT_NE(out.find("hdr):  [-5] "), std::string::npos) << out;
    EXPECT_NE(out.find("Set detector parameters LYNE defaults: are you sure?"), std::string::npos);
    EXPECT_EQ(out.find("reset to"), std::string::npos) << "a no changes nothing";
    EXPECT_EQ(poolValues(), sDefaults);
    // After a no there is no wait for Enter: the input has no empty line following N, and a
    // further read would have swallowed the sentinel.
    EXPECT_EQ(unread(), "left\n");

    // -1 leaves at once: no confirmation, no waiting for Enter
    feedConsole("4\n-1\nleft\n");
    // 4 is no type either, so -1 here answers a repeated question. It is the only negative number
    // that leaves; -5 was refused above, and -9999 is a type.
    testing::internal::CaptureStdout();
    cfgcmdSet(c);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("are you sure"), std::string::npos) << out;
    EXPECT_EQ(out.find("Press ENTER"), std::string::npos) << out;
    EXPECT_NE(out.find("Enter -1 to leave detector parameters unchanged"), std::string::npos);
    EXPECT_EQ(poolValues(), sDefaults);
    EXPECT_EQ(unread(), "left\n");
}

TEST_F(Configure, MenuKeySResetsToDefaultsAndRedraws) {
    int r = 0;
    // The empty line answers the prompt that closes the reset, so that Q reaches the menu again.
    atConsole("CONFIGURE", "s\n1\ny\n\nQ\n", &r);
    EXPECT_EQ(r, -7777);
    EXPECT_EQ(cfgcmdGetAsInt("/DETECTOR"), 1);
    EXPECT_EQ(cfgcmdGetAsInt("/FULLSCALE"), 160000);
}

// ---------------------------------------------------------------------------------------
// Value access and tile counts

TEST_F(Configure, ValuesByTheirFullNamesOnly) {
    EXPECT_EQ(cfgcmdGetAsInt("/DETECTOR"), 2);
    EXPECT_EQ(cfgcmdGetAsInt("/BIAS"), -9999);
    EXPECT_EQ(cfgcmdGetAsReal("/AIRMU"), 0.01);
    EXPECT_EQ(cfgcmdGetAsReal("/bias"), -9999.0) << "case is ignored";
    // Typed lines accept shortened names, such as /D for /DETECTOR, but these functions do not.
    EXPECT_THROW(cfgcmdGetAsInt("/BI"), xrayc::XCErr) << "no abbreviations";
    EXPECT_THROW(cfgcmdGetAsReal("/NOSUCH"), xrayc::XCErr);
}

TEST_F(Configure, NoConfigureCommandInThePool) {
    Pool& pool = zentPool();
    const auto it = std::find_if(pool.begin(), pool.end(),
                                 [](const auto& c) { return c.get() == configure(); });
    ASSERT_NE(it, pool.end());
    // Moving the owner out keeps the object alive at the same address. Its index is noted because
    // erase invalidates the iterator.
    std::unique_ptr<CmdCommand> saved = std::move(*it);
    const size_t at = static_cast<size_t>(it - pool.begin());
    pool.erase(it);
    std::string what;
    int code = 0;
    try {
        // While the command is out, nothing may leave the test early, or later tests would lack
        // it. The error is therefore only recorded here and checked after the command is back in
        // its old place.
        cfgcmdGetAsReal("/AIRMU");
    } catch (const xrayc::XCErr& e) {
        what = e.what();
        code = e.get();
    }
    EXPECT_THROW(cfgcmdGetXMosaic(), xrayc::XCErr);
    pool.insert(pool.begin() + static_cast<long>(at), std::move(saved));
    EXPECT_EQ(code, cfcmdCode(2));
    EXPECT_NE(what.find("Can't access pool data for command: CONFIGURE"), std::string::npos)
        << what;
}

TEST_F(Configure, MosaicCountsWithAndWithoutOverrides) {
    CmdCommand* c = configure();
    struct Case {
        int configured, override;
        bool force;
        int want;
    };
    // An override counts if it is forced or the configured count is -9999: 2 with 4 gives 2,
    // forced 4. An override of -9999 means none, even when forced, so 5 stays 5. The result is
    // then held to 1..8, turning 12 and 9 into 8, and 0 and -3 into 1. Only -9999 passes through
    // unlimited, when neither source gives a count.
    const Case kCases[] = {
        {0, -9999, false, 1}, {12, -9999, false, 8}, {-9999, -9999, false, -9999}, {2, 4, false, 2},
        {2, 4, true, 4},      {-9999, 4, false, 4},  {-9999, 0, false, 1},         {2, 9, true, 8},
        {5, -9999, true, 5},  {-3, -9999, false, 1},
    };
    for (const Case& k : kCases) {
        // a configured count beyond the argument's range can only be stored past its check
        auto* item = static_cast<CmdPoolInt*>(c->findArg("/XMOSAIC", false)->m_item.get());
        // The cast is not checked at run time, so both arguments must remain CmdPoolInt items.
        auto* itemY = static_cast<CmdPoolInt*>(c->findArg("/YMOSAIC", false)->m_item.get());
        item->m_value = k.configured;
        itemY->m_value = k.configured;
        // Drops the overrides of the previous case before the new ones are set.
        cfgcmdResetMosaic();
        cfgcmdSetXMosaicOverride(k.override, k.force);
        cfgcmdSetYMosaicOverride(k.override, k.force);
        EXPECT_EQ(cfgcmdGetXMosaic(), k.want) << k.configured << " " << k.override << k.force;
        EXPECT_EQ(cfgcmdGetYMosaic(), k.want) << k.configured << " " << k.override << k.force;
    }

    // the overrides of the two directions are separate, and a reset clears both
    c->setArgFromInt("/XMOSAIC", 2, false);
    c->setArgFromInt("/YMOSAIC", 2, false);
    cfgcmdResetMosaic();
    cfgcmdSetXMosaicOverride(4, true);
    EXPECT_EQ(cfgcmdGetXMosaic(), 4);
    EXPECT_EQ(cfgcmdGetYMosaic(), 2);
    cfgcmdResetMosaic();
    EXPECT_EQ(cfgcmdGetXMosaic(), 2);
    // a cleared override no longer replaces a count from the frame header
    c->setArgFromInt("/XMOSAIC", -9999, false);
    cfgcmdSetXMosaicOverride(3, false);
    EXPECT_EQ(cfgcmdGetXMosaic(), 3);
    // Setting an override to -9999 withdraws it, so the configured -9999 shows through again.
    cfgcmdSetXMosaicOverride(-9999, false);
    EXPECT_EQ(cfgcmdGetXMosaic(), -9999);
}

TEST_F(Configure, CurrentDetectorFollowsTheConfiguration) {
    // the detector reads CONFIGURE through the source the program's entry registers
    physSetConfigSource(cfgcmdGetAsInt, cfgcmdGetAsReal, cfgcmdGetXMosaic, cfgcmdGetYMosaic);
    PhysChar* d = physCurrentDetector();
    // The current detector is shared and SetUp does not restore it, so the test keeps a full copy
    // and writes it back at the end.
    const PhysChar saved = *d;
    EXPECT_EQ(run("CONFIGURE x /D=3 /READN=0.5 /PIX=25.6 /BR=0.425 /X=2 /Y=-9999 /V=1.25", true),
              0);
    cfgcmdSetYMosaicOverride(2, true);
    // The type is initialised first and the configuration applied on top; in the other order init
    // could overwrite the synchronised values.
    d->init(xrayc::FRM_MIRAL);
    d->syncFromCFGCOM();
    EXPECT_EQ(d->m_eDetType, xrayc::FRM_MIRAL);
    EXPECT_EQ(d->m_fReadnoise, 0.5f);
    // The f suffix is needed: 25.6 has different values as float and as double, so a plain 25.6
    // would not compare equal.
    EXPECT_EQ(d->m_fPixPerCm, 25.6f);
    EXPECT_EQ(d->m_fBrassSpacing, 0.425f);
    EXPECT_EQ(d->m_iFullscale, -9999) << "still to come from the frame header";
    EXPECT_EQ(d->m_nXMosaic, 2);
    // The configured /Y is -9999, so this 2 comes from the forced override, while the 2 for X is
    // the configured count.
    EXPECT_EQ(d->m_nYMosaic, 2);
    // The typed /V=1.25, short for /VERTICAL_TILT, arrives in this field.
    EXPECT_EQ(d->m_fTau, 1.25f);
    EXPECT_EQ(d->m_fAirMu, 0.01f);
    *d = saved;
    // The registered source would outlast the test and SetUp does not clear it, so it is taken out
    // here.
    physSetConfigSource(nullptr, nullptr, nullptr, nullptr);
}
