/*
 * Checks how console and list-file output is routed, coloured, stamped, flushed and failed. The
 * fixture gives the tests a shared temporary directory and installs two hooks, one that records
 * sent warnings and one that supplies the command line. Most checks capture stdout for the console
 * side and read the list file back for the other. Console modes and the open list file outlast a
 * test, so TearDown resets them. Cases that depend on a fresh process or on its exit run in a
 * child.
 */
#include "console/list_lib.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/sig_lib.h"

namespace {

namespace fs = std::filesystem;

struct Sent {
    int priority;
    std::string text;
    bool eow;
    bool operator==(const Sent& o) const {
        return priority == o.priority && text == o.text && eow == o.eow;
    }
};
// The recorder is a free function with no object of its own, so it collects here. SetUp empties
// the list, and the table tests clear it again for each case.
std::vector<Sent> gSent;
void recordWarning(int p, const std::string& s, bool eow) {
    gSent.push_back({p, s, eow});
}

std::string gCommandLine;
std::string commandLine() {
    return gCommandLine;
}

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// expected text instead of throwing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// Matches the shape of a time stamp and not its value, which changes from run to run.
const char* const kStamp = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)";

class ListLayer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // a death test's child process works in its parent's directory
        if (const char* inherited = std::getenv("LIST_LIB_TEST_DIR")) {
            // A "threadsafe" death test starts the program again, and this setup runs again in the
            // child. Taking the directory from the environment lets parent and child see the same
            // files.
            sDir = inherited;
        } else {
            char tmpl[] = "/tmp/list_lib_test_XXXXXX";
            ASSERT_NE(::mkdtemp(tmpl), nullptr);
            sDir = tmpl;
            ::setenv("LIST_LIB_TEST_DIR", tmpl, 1);
        }
        ::unsetenv("ZENT$BRIGHT");
        ::unsetenv("ZENT_BRIGHT");
    }
    static void TearDownTestSuite() {
        // The death-test children leave through std::exit inside their test and do not get here,
        // so the directory stays until the parent is done with it.
        fs::remove_all(sDir);
        ::unsetenv("LIST_LIB_TEST_DIR");
    }
    void SetUp() override {
        gSent.clear();
        gCommandLine.clear();
        listSetWarningSender(recordWarning);
        listSetCommandLineSource(commandLine);
    }
    void TearDown() override {
        // Closes a list file that a failed test may have left open, so that the next test does not
        // write into it.
        listClose();
        listSetPlain(false);
        listSetMonochrome(false);
        listSetHidden(false);
        listSetNoPrompt(false);
        listSetWarningSender(nullptr);
        listSetCommandLineSource(nullptr);
    }
    static fs::path sDir;
};
fs::path ListLayer::sDir;

TEST_F(ListLayer, WarningsAreColouredByLevelAndSentWithTheirPriority) {
    struct Case {
        int level;
        bool eow;
        const char* screen;
        Sent sent;
    };
    // Levels 1, 2 and 3 show in red, yellow and green. Their negatives print nothing but are still
    // sent with the positive priority, so -2 is sent as 2. Other levels, such as 0, 7 and -4,
    // count as 1.
    const Case kCases[] = {
        {1, false, "\33[01;31;40mx\n\33[0m", {1, "x", false}},
        {2, false, "\33[01;33;40mx\n\33[0m", {2, "x", false}},
        {3, true, "\33[01;32;40mx\n\33[0m", {3, "x", true}},
        {-1, false, "", {1, "x", false}},
        {-2, true, "", {2, "x", true}},
        {-3, false, "", {3, "x", false}},
        {0, false, "\33[01;31;40mx\n\33[0m", {1, "x", false}},
        {7, true, "\33[01;31;40mx\n\33[0m", {1, "x", true}},
        {-4, false, "\33[01;31;40mx\n\33[0m", {1, "x", false}},
    };
    for (const auto& c : kCases) {
        gSent.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(listPutWarn(c.level, c.eow, "x"), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.screen) << c.level;
        ASSERT_EQ(gSent.size(), 1u) << c.level;
        EXPECT_EQ(gSent[0], c.sent) << c.level;
    }
}

TEST_F(ListLayer, DebugLinesBecomeWarningsByTheirSeverity) {
    struct Case {
        xrayc::DbgSeverity sev;
        const char* colour;
        int priority;
    };
    // The order is turned round: the fatal severity becomes priority 1, while none and
    // informational share 3. The end-of-warning flag is set for all four.
    const Case kCases[] = {{xrayc::DBG_NONE, "\33[01;32;40m", 3},
                           {xrayc::DBG_INFORMATIONAL, "\33[01;32;40m", 3},
                           {xrayc::DBG_WARNING, "\33[01;33;40m", 2},
                           {xrayc::DBG_FATAL, "\33[01;31;40m", 1}};
    for (const auto& c : kCases) {
        gSent.clear();
        testing::internal::CaptureStdout();
        listPutWarnD("d", c.sev);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.colour) + "d\n\33[0m");
        ASSERT_EQ(gSent.size(), 1u);
        EXPECT_EQ(gSent[0], (Sent{c.priority, "d", true}));
    }
}

TEST_F(ListLayer, AttributesFollowTheTableAndVanishInPlainOrNoPromptMode) {
    struct Case {
        int attr;
        const char* colour;
        const char* mono;
    };
    // Numbers outside the table, here 12 and -1, act like 0 and reset. In monochrome the colours
    // give way to a reset, followed by reverse for 4 and bold for 5 and 8.
    const Case kCases[] = {
        {0, "\33[0m", "\33[0m"},
        {12, "\33[0m", "\33[0m"},
        {-1, "\33[0m", "\33[0m"},
        {1, "\33[01;37;44m", "\33[0m"},
        {4, "\33[01;37;44m", "\33[0m\33[7m"},
        {5, "\33[01;36;40m", "\33[0m\33[1m"},
        {8, "\33[01;37;40m", "\33[0m\33[1m"},
        {11, "\33[01;32;40m", "\33[0m"},
    };
    for (const auto& c : kCases) {
        testing::internal::CaptureStdout();
        listSetAttr(c.attr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.colour) << c.attr;
        listSetMonochrome(true);
        testing::internal::CaptureStdout();
        listSetAttr(c.attr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.mono) << c.attr;
        listSetMonochrome(false);
    }
    // Both modes drop the escape sequences, and the warning text still comes out.
    for (auto set : {listSetPlain, listSetNoPrompt}) {
        set(true);
        testing::internal::CaptureStdout();
        listSetAttr(1);
        listSetAttr(0);
        listPutWarn(2, false, "x");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "x\n");
        set(false);
    }
}

TEST_F(ListLayer, BrightZeroDimsEverythingButWarnings) {
    // the setting is read once it is defined, so it is tried in a process of its own
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child compares the output itself and reports through its exit code, 0 for a match.
    // Attribute 1 loses its leading "01;", while 9 and 10 keep theirs.
    EXPECT_EXIT(
        {
            ::setenv("ZENT$BRIGHT", "0", 1);
            testing::internal::CaptureStdout();
            listSetAttr(1);
            listSetAttr(9);
            listSetAttr(10);
            const bool ok =
                testing::internal::GetCapturedStdout() == "\33[37;44m\33[01;31;40m\33[01;33;40m";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ListLayer, ListFileBeginsWithIdentityAndCommandLineInPiecesOf80) {
    struct Case {
        size_t length;
        std::vector<size_t> pieces;
    };
    // A length of 81 gives a line of 80 ending in "&" and a line of 1. A length of exactly 80
    // gives one line without "&", and an empty command line adds no line.
    const Case kCases[] = {{0, {}}, {10, {10}}, {80, {80}}, {81, {80, 1}}, {170, {80, 80, 10}}};
    const fs::path file = sDir / "head._ls";
    for (const auto& c : kCases) {
        gCommandLine.clear();
        // The letters run through the alphabet, so a piece cut at the wrong place or written twice
        // changes the text.
        for (size_t i = 0; i < c.length; ++i) gCommandLine += static_cast<char>('a' + i % 26);
        testing::internal::CaptureStdout();
        listOpen(file.string(), "", true);
        const std::string screen = testing::internal::GetCapturedStdout();
        EXPECT_EQ(screen.rfind("New list file is ", 0), 0u);
        EXPECT_EQ(screen.find("ZENTA"), std::string::npos);  // the head goes to the file only
        EXPECT_EQ(listClose(), 0);

        std::string want = "ZENTA V8.34A\n";
        size_t at = 0;
        for (size_t k = 0; k < c.pieces.size(); ++k) {
            want += gCommandLine.substr(at, c.pieces[k]);
            // The "&" marks a line that continues, so the last piece ends in a bare newline.
            want += k + 1 < c.pieces.size() ? "&\n" : "\n";
            at += c.pieces[k];
        }
        EXPECT_EQ(slurp(file), want) << c.length;
    }
    // Having no source must give the same head as an empty command line.
    listSetCommandLineSource(nullptr);
    testing::internal::CaptureStdout();
    listOpen(file.string(), "", true);
    listClose();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(slurp(file), "ZENTA V8.34A\n");
}

TEST_F(ListLayer, LinesGoToConsoleAndFileAndAppendingKeepsTheOldText) {
    const fs::path file = sDir / "lines._ls";
    testing::internal::CaptureStdout();
    // The name has no extension here and takes it from the second argument, so this is the same
    // file as "lines._ls" below.
    listOpen((sDir / "lines").string(), "x._ls", true);
    EXPECT_EQ(listPutLine("first"), 0);
    EXPECT_EQ(listClose(), 0);
    // Closing with no list file open is allowed and returns 0.
    EXPECT_EQ(listClose(), 0);
    // Appending writes the identity line again, which is why it stands twice in the expected file.
    listOpen(file.string(), "", false);
    listPutLine("second");
    listClose();
    const std::string screen = testing::internal::GetCapturedStdout();
    EXPECT_NE(screen.find("first\n"), std::string::npos);
    EXPECT_NE(screen.find("Appending to list file "), std::string::npos);
    EXPECT_EQ(slurp(file), "ZENTA V8.34A\nfirst\nZENTA V8.34A\nsecond\n");
}

TEST_F(ListLayer, ALinkPlantedAtTheListFilesNameIsNotFollowed) {
    // a dangling link and a link to a file, for a new list file and for one appended to
    const fs::path away = sDir / "away";
    fs::create_directories(away);
    {
        std::FILE* f = std::fopen((away / "kept._ls").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("kept\n", f);
        ASSERT_EQ(std::fclose(f), 0);
    }
    struct Case {
        const char* link;
        const char* target;
        bool bForceNew;
    };
    const Case kCases[] = {{"dangling_new._ls", "made_new._ls", true},
                           {"dangling_app._ls", "made_app._ls", false},
                           {"to_file_new._ls", "kept._ls", true},
                           {"to_file_app._ls", "kept._ls", false}};
    for (const Case& c : kCases) {
        // The two "made" targets do not exist, so following those links would create them. The
        // other two links lead to the existing file, which following would truncate or extend.
        fs::create_symlink(away / c.target, sDir / c.link);
        testing::internal::CaptureStdout();
        try {
            listOpen((sDir / c.link).string(), "", c.bForceNew);
            listPutLine("through the link");
            listClose();
            ADD_FAILURE() << "opened " << c.link;
        } catch (const xrayc::XCErr& e) {
            // ELOOP is the error the system gives when open is told not to follow links and the
            // name is one.
            EXPECT_EQ(e.get(), ELOOP) << c.link;
            const std::string what = e.what();
            EXPECT_NE(what.find("A symbolic link at its name is not followed -- can't open list "
                                "file "),
                      std::string::npos)
                << what;
            EXPECT_NE(what.find(c.link), std::string::npos) << what;
        }
        testing::internal::GetCapturedStdout();
        // The refusal must also leave the link in place, even where a new file was asked for.
        EXPECT_TRUE(fs::is_symlink(sDir / c.link)) << c.link;
    }
    EXPECT_FALSE(fs::exists(away / "made_new._ls"));
    EXPECT_FALSE(fs::exists(away / "made_app._ls"));
    EXPECT_EQ(slurp(away / "kept._ls"), "kept\n");
}

TEST_F(ListLayer, AFileThatCannotOpenRaisesTheSystemErrorAndIsNotKept) {
    // The directory "missing" is not created, so the open fails with ENOENT.
    const std::string bad = (sDir / "missing" / "x._ls").string();
    testing::internal::CaptureStdout();
    try {
        listOpen(bad, "", true);
        ADD_FAILURE() << "opened " << bad;
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), ENOENT);
        EXPECT_EQ(e.getFacility(), "LIST");
        const std::string what = e.what();
        EXPECT_NE(what.find("No such file or directory -- can't open list file "),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find("x._ls"), std::string::npos);
    }
    // The failed open leaves no list file behind: later lines go to the console, and the close has
    // nothing to do.
    EXPECT_EQ(listPutLine("after"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(listClose(), 0);
}

// A list file whose lines cannot be written (a full device): the first failure is kept, the file
// dropped (later lines reach the console alone), every result commit is refused meanwhile, and
// the failure is raised once, naming the file and the system's reason, by the check after the
// command or by the next open.
TEST_F(ListLayer, AListFileThatCannotBeWrittenIsToldOnce) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    testing::internal::CaptureStdout();
    // /dev/full can be opened, but writes to it fail with ENOSPC. The failure therefore appears
    // when buffered lines go out, not at the open.
    listOpen("/dev/full", "", false);
    listPutLine("lost");
    std::string why;
    EXPECT_EQ(listWriteFailure(&why), ENOSPC);  // the lines reach the device here
    EXPECT_EQ(why, "No space left on device -- can't write list file /dev/full");
    EXPECT_EQ(listPutLine("to the console"), 0);
    {
        // With this hook in place a commit asks for a list-file failure first. The result is
        // refused with the same code and reason, and no file appears under its name.
        xrayc::filSetCommitCheck(listWriteFailure);
        const fs::path result = sDir / "result.raw";
        xrayc::XCTempFile t;
        ASSERT_EQ(t.open(result.string(), ""), 0);
        t.file().puts("a result\n");
        std::string refused;
        EXPECT_EQ(t.commit(&refused), ENOSPC);
        EXPECT_EQ(refused, why);
        EXPECT_FALSE(fs::exists(result));
        // The hook is not part of the fixture's reset, so it is taken out here before it can
        // affect later commits.
        xrayc::filSetCommitCheck(nullptr);
    }
    try {
        listCheckWritten();
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), ENOSPC);
        EXPECT_EQ(e.getFacility(), "LIST");
        const std::string what = e.what();
        EXPECT_NE(what.find("No space left on device -- can't write list file /dev/full"),
                  std::string::npos)
            << what;
    }
    EXPECT_NO_THROW(listCheckWritten());  // told once
    // The reason pointer may be null, and 0 means that no failure is waiting.
    EXPECT_EQ(listWriteFailure(nullptr), 0);

    // a failure nobody asked about is raised by the next open, before the new file begins
    listOpen("/dev/full", "", false);
    // Flushing pushes the head out to the device, so the failure exists before the next open looks
    // for it.
    listFlush();
    const fs::path next = sDir / "next._ls";
    // Raising the failure also clears it, so the same call succeeds two lines further on. The file
    // must not exist in between, which shows that the check comes before the file is created.
    EXPECT_THROW(listOpen(next.string(), "", true), xrayc::XCErr);
    EXPECT_FALSE(fs::exists(next));
    listOpen(next.string(), "", true);
    listPutLine("written");
    EXPECT_NO_THROW(listCheckWritten());
    EXPECT_EQ(listClose(), 0);
    const std::string screen = testing::internal::GetCapturedStdout();
    EXPECT_NE(screen.find("to the console\n"), std::string::npos);
    EXPECT_EQ(slurp(next), "ZENTA V8.34A\nwritten\n");
}

TEST_F(ListLayer, FileOnlyLinesCarryTheStampWhereAskedAndEchoWithoutPrompting) {
    const fs::path file = sDir / "write._ls";
    testing::internal::CaptureStdout();
    listOpen(file.string(), "", true);
    // The second argument asks for a stamp and the third places it: true puts "!" and the stamp
    // before the text, false puts the stamp after it.
    EXPECT_EQ(listWrite("plain", false, false), 0);
    listWrite("pre", true, true);
    listWrite("post", true, false);
    listClose();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("plain"), std::string::npos);
    const std::regex re(std::string("ZENTA V8.34A\nplain\n!") + kStamp + " pre\npost " + kStamp +
                        "\n");
    EXPECT_TRUE(std::regex_match(slurp(file), re)) << slurp(file);

    // In this mode a file-only line is echoed to the console, and that works with no list file
    // open.
    listSetNoPrompt(true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(listWrite("echo", true, true), 0);  // no list file open
    EXPECT_TRUE(std::regex_match(testing::internal::GetCapturedStdout(),
                                 std::regex(std::string("!") + kStamp + " echo\n")));
}

TEST_F(ListLayer, StampedLinesAreIsolatedByEmptyLines) {
    testing::internal::CaptureStdout();
    // The expected text has an empty line before "Begin" and one between the two lines, but none
    // after "End".
    listPutLineStamped("Begin", true);
    listPutLineStamped("End", false);
    EXPECT_TRUE(std::regex_match(
        testing::internal::GetCapturedStdout(),
        std::regex(std::string("\nBegin ") + kStamp + "\n\nEnd " + kStamp + "\n")));
}

TEST_F(ListLayer, HiddenModeWritesOnlyTheFileAndTheForcedLines) {
    const fs::path file = sDir / "hidden._ls";
    listSetHidden(true);
    testing::internal::CaptureStdout();
    listOpen(file.string(), "", true);
    // Of these calls listPutLine alone reaches the file, and listPutAN alone reaches the console
    // in spite of the hidden mode.
    listPutLine("in file");
    listPutS("s");
    listPutSN("sn");
    listPutA("a");
    EXPECT_EQ(listPutCons("cons"), 0);
    listPutAN("forced");
    listClose();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "forced\n");
    EXPECT_EQ(slurp(file), "ZENTA V8.34A\nin file\n");
}

TEST_F(ListLayer, TheFileIsFlushedHalfASecondAfterTheLastFlush) {
    const fs::path file = sDir / "flush._ls";
    listSetHidden(true);
    listOpen(file.string(), "", true);
    // Waits past the half second counted from the open, so that the next line is due for a flush.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Taken before the first line is written, so the time measured from it is never shorter than
    // the time since that flush. Under 500 ms the second line must still be in the buffer.
    const auto before = std::chrono::steady_clock::now();
    listPutLine("one");  // flushed: more than 0.5 s since the last flush
    EXPECT_EQ(slurp(file), "ZENTA V8.34A\none\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    listPutLine("two");  // 0.2 s later: stays in the buffer
    // a busy machine may have slept past the half second; then the line may have gone out
    if (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(500)) {
        EXPECT_EQ(slurp(file), "ZENTA V8.34A\none\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // This flush also carries out "two", which had been waiting in the buffer.
    listPutLine("three");
    EXPECT_EQ(slurp(file), "ZENTA V8.34A\none\ntwo\nthree\n");
}

TEST_F(ListLayer, WorkerLinesStayWholeWhileTheMainThreadSwitchesFiles) {
    listSetHidden(true);
    const int kThreads = 4, kEach = 2000, kFiles = 20;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                listPutLine("t" + std::to_string(t) + "-" + std::to_string(i) + "-" +
                            std::string(40, 'x'));
        });
    for (int f = 0; f < kFiles; ++f) {
        // No listClose comes first: the open itself must switch files while the workers are
        // writing. The 2 ms pause gives them time to write into each file.
        listOpen((sDir / ("switch" + std::to_string(f) + "._ls")).string(), "", true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The workers must end before the last file is closed and read, or it could still change.
    for (auto& w : workers) w.join();
    listClose();
    // A line is either the head or one complete worker line with its 40 x, so a cut line or two
    // mixed ones fail. The number of lines is not checked, since lines written while no file is
    // open reach none.
    const std::regex line(R"(ZENTA V8\.34A|t\d-\d+-x{40})");
    for (int f = 0; f < kFiles; ++f) {
        std::istringstream in(slurp(sDir / ("switch" + std::to_string(f) + "._ls")));
        std::string l;
        while (std::getline(in, l)) ASSERT_TRUE(std::regex_match(l, line)) << l;
    }
}

TEST_F(ListLayer, DiagnosticRecordsGoToTheNamedDirectoryInTheirFormat) {
    const fs::path dir = sDir / "diag";
    fs::create_directory(dir);
    ::setenv("ZENT$DIAG_DIR", dir.c_str(), 1);  // without a trailing "/"
    // The flags are printed as 1 or 0 in the order of the arguments, and the code is
    // right-aligned, so 0 and -12345 end in the same column. The second call appends, with an
    // empty line between the records.
    listWriteDiagnosticLog(true, false, true, 0, "Starting command loop", false);
    listWriteDiagnosticLog(false, true, false, -12345, "Done", true);
    ::unsetenv("ZENT$DIAG_DIR");
    const std::string s = std::string("!") + kStamp;
    const std::regex re(s + "\n CMODE =  1 NOPROMPT =     0 BATCH =     1 IER =          0\n" +
                        " Starting command loop\n\n" + s +
                        "\n CMODE =  0 NOPROMPT =     1 BATCH =     0 IER =     -12345\n" +
                        " Done\n");
    const std::string log = slurp(dir / "zenta_diagnostic_log.txt");
    EXPECT_TRUE(std::regex_match(log, re)) << log;
}

TEST_F(ListLayer, DiagnosticLogFallsBackToTheHomeDirectory) {
    const fs::path home = sDir / "home";
    // The death-test child runs this line too. An existing directory makes the call return false
    // without an error.
    fs::create_directory(home);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both spellings of the directory variable are removed, which leaves HOME to decide. The
    // changes are made in the child, so the parent's environment stays as it was.
    EXPECT_EXIT(
        {
            ::unsetenv("ZENT$DIAG_DIR");
            ::unsetenv("ZENT_DIAG_DIR");
            ::setenv("HOME", home.c_str(), 1);
            listWriteDiagnosticLog(false, false, false, 3, "Exit: starting rundown", false);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string log = slurp(home / "zenta_diagnostic_log.txt");
    EXPECT_NE(log.find("IER =          3\n Exit: starting rundown\n"), std::string::npos) << log;
}

// A console whose reader has gone, met as a failed write where SIGPIPE is ignored, ends the run
// as the signal would: the temporaries go, the result kept, exit 141. Each way the console is
// written is tried.
TEST_F(ListLayer, AConsoleWhoseReaderHasGoneEndsTheRun) {
    const std::vector<std::pair<const char*, void (*)()>> kWays = {
        {"listPutLine", [] { listPutLine("a line"); }},
        {"listPutSN", [] { listPutSN("a line"); }},
        {"listPutS", [] { listPutS("a piece"); }},
        {"listPutCons", [] { listPutCons("a piece"); }},
        {"listPutWarn", [] { listPutWarn(1, true, "a warning"); }},
    };
    for (const auto& [name, write] : kWays) {
        const fs::path result = sDir / "piped.raw";
        std::ofstream(result) << "earlier result\n";
        // Empties the stdio buffers before the fork, or the child would hold a copy of pending
        // text and could print it a second time.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGPIPE, SIG_IGN);
            // Keeps the child's messages off the test's stderr. The codes 90, 91 and 93 stand for
            // failed preparation and can be told from 92 and from the expected 141.
            if (!std::freopen("/dev/null", "w", stderr)) ::_exit(90);
            xrayc::sigInstallInterruptHandler();
            xrayc::XCTempFile t;
            // Opens a temporary for the result and leaves it uncommitted, so the run has something
            // to clean up when it ends.
            if (t.open(result.string(), "") != 0) ::_exit(91);
            int fds[2];
            // The pipe is made inside the child, so the parent holds no copy of its read end. Once
            // the child closes that end there is no reader, and a write fails with EPIPE.
            if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(93);
            ::close(fds[0]);
            write();
            // A short text may still sit in the stdout buffer, and the failure shows when it is
            // pushed out.
            listFlush();
            ::_exit(92);  // reached only when the console's failure went unnoticed
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The child must exit by itself and not die of a signal. 141 is 128 plus 13, the number of
        // SIGPIPE, as a shell would report it.
        ASSERT_TRUE(WIFEXITED(status)) << name;
        EXPECT_EQ(WEXITSTATUS(status), 141) << name;
        EXPECT_EQ(slurp(result), "earlier result\n") << name;
        // The temporaries are looked for in the result's own directory by the start of their name,
        // and none may remain.
        for (const auto& e : fs::directory_iterator(sDir))
            EXPECT_EQ(e.path().filename().string().rfind("zentaTemp", 0), std::string::npos)
                << name << ": " << e.path();
    }
}

TEST_F(ListLayer, EnterToContinueDiscardsOneWholeLine) {
    const fs::path in = sDir / "enter.txt";
    // The 5000 letters are meant to exceed a small line buffer: the whole line up to its newline
    // has to go, not one buffer's worth.
    std::ofstream(in) << std::string(5000, 'k') << "\nnext\n";
    ASSERT_NE(std::freopen(in.c_str(), "r", stdin), nullptr);
    testing::internal::CaptureStdout();
    listEnterToContinue(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Press ENTER to continue...");
    char buf[16] = {};
    // Reading on through the same stream shows that the call stopped right after the first
    // newline.
    ASSERT_NE(std::fgets(buf, sizeof buf, stdin), nullptr);
    EXPECT_STREQ(buf, "next\n");
}

}  // namespace
