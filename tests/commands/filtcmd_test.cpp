/*
 * Tests the reflection filter at two levels. One set of tests calls filtReq directly through a
 * small wrapper, and the other sends whole command lines through runCommandLine to filtCmd, as a
 * script or at the menu. Reflection files are written and read back as short lists of spots, and
 * results are judged by those lists, the listing text, the raised error codes and the values left
 * in the command pool. The tests share one temporary directory and one pool, so the pool is put
 * back to its defaults before each test, and loops that need a clean start call SetUp again
 * themselves.
 */
#include "commands/filtcmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "console/list_lib.h"
#include "crystal/symm_lib.h"
#include "reflections/rf_lib.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/commands/cmd_test_util.h"
#include "tests/shell/console_capture.h"
#include "tests/shell/temp_dir.h"
#include "tests/shell/text_file.h"
#include "xrayc/err_lib.h"
#include "xrayc/sig_lib.h"

namespace fs = std::filesystem;

namespace {

// Builds an error code with the family 2041 in the upper 16 bits and the error's number in the
// lower ones: ficmdCode(5) is 2041 * 65536 + 5 = 133758981. Shifting a code right by 16 gives the
// family back, which the script error test uses to recognise errors from elsewhere.
int ficmdCode(int n) {
    return (2041 << 16) | n;
}

// Equality compares the intensity exactly, without a tolerance, so the values used in tests must
// come back from a file unchanged. Round numbers such as 10 to 50 do.
struct Spot {
    int h, k, l;
    float i;  // names the spot: every intensity differs
    bool operator==(const Spot& o) const { return h == o.h && k == o.k && l == o.l && i == o.i; }
};

// GoogleTest finds this operator when it prints a failed comparison, so a mismatch shows indices
// and intensity instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Spot& s) {
    return os << "(" << s.h << " " << s.k << " " << s.l << " I " << s.i << ")";
}

// The ASSERT macros need a function returning void, and a failure in one leaves only this helper:
// the calling test carries on. Apart from indices and intensity, the spots get the same fixed
// values, so only those two tell them apart.
void writeSpots(const std::string& name, const std::vector<Spot>& spots) {
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "w", &ier);
    ASSERT_NE(fp, nullptr) << name;
    for (const Spot& s : spots) {
        RfReflection r;
        r.iHKLs = HKLs(s.h, s.k, s.l, 0, 0, 0);
        r.iBatNo = 1;
        r.xyzObs[2] = 1.0f;
        r.fI = s.i;
        r.fSigma = 1.0f;
        r.fPkFrac = 1.0f;
        r.iComponentNum = 1;
        rfWrite(fp, r, 0);
    }
    ASSERT_EQ(rfClose(fp), 0);
}

// The spots of a file, and its form in *type.
std::vector<Spot> spotsIn(const std::string& name, RfFileType* type = nullptr) {
    std::vector<Spot> v;
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "r", &ier);
    // A file that cannot be opened gives one impossible spot rather than an empty list, so
    // comparing with an expected list fails even where that list is empty.
    if (!fp) return {{-99, -99, -99, -99.0f}};
    if (type) *type = fp->m_type;
    RfReflection r;
    // Whatever nonzero code comes back ends the loop, so the caller gets the spots read up to that
    // point and no error.
    while (rfReadLine(fp, &r) == 0)
        v.push_back({r.iHKLs.m_indices[0], r.iHKLs.m_indices[1], r.iHKLs.m_indices[2], r.fI});
    rfClose(fp);
    return v;
}

// Files whose name begins with "filtResort" in the directory.
int resortTemps(const fs::path& dir) {
    // Looks only at the entries directly in dir, not below it, which is why a test writing into
    // "sub" has to count there as well. rfind with position 0 matches at the start of the name
    // only.
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("filtResort", 0) == 0) ++n;
    return n;
}

// Where the filter wrote, from its "Filtering <in> to <out>" line.
std::vector<std::string> filteredTo(const std::string& listing) {
    // The heading "Filtering Reflection File ====" does not match, because " to " must follow the
    // first word after "Filtering". Names are taken up to the next blank, so this works only for
    // paths without blanks. The result has one entry for each matching line, which lets a test
    // check that there was exactly one pass.
    static const std::regex line("Filtering \\S+ to (\\S+)");
    std::vector<std::string> v;
    for (std::sregex_iterator it(listing.begin(), listing.end(), line), end; it != end; ++it)
        v.push_back((*it)[1]);
    return v;
}

// Fills the matrix row by row: value i goes to row i / 3, column i % 3, so the sixth value (i = 5)
// lands in row 1, column 2. The list must not hold more than nine values, or the row index would
// leave the matrix.
xrayc::XCMatrix<double> matrix(std::initializer_list<double> rows) {
    xrayc::XCMatrix<double> t(3, 3, 0, 0);
    int i = 0;
    for (double v : rows) {
        t.az(i / 3, i % 3) = v;
        ++i;
    }
    return t;
}

// Out of sorted order, and with no two spots equivalent under 2/m or -1.
const std::vector<Spot> kSpots = {
    {3, 1, 2, 10.0f}, {1, 2, 3, 20.0f}, {2, 3, 1, 30.0f}, {1, 1, 4, 40.0f}, {4, 2, 1, 50.0f}};

// The cyclic permutation (h, k, l) -> (k, l, h), written row by row.
const std::initializer_list<double> kCycle = {0, 1, 0, 0, 0, 1, 1, 0, 0};

// Works out by hand what kCycle should do: (3, 1, 2) becomes (1, 2, 3), with its intensity 10
// kept. That equals the indices of the second input spot, so only the intensity tells them apart.
// The braces build the whole new spot before it is assigned, so no index is overwritten while
// still needed.
std::vector<Spot> cycled(std::vector<Spot> v) {
    for (Spot& s : v) s = {s.k, s.l, s.h, s.i};
    return v;
}

// Takes the order of the file out of a comparison. The result is unique only while the intensities
// differ. kSpots already rises in intensity, and so does cycled(kSpots), so tests sort just the
// list they read back.
std::vector<Spot> sortedByI(std::vector<Spot> v) {
    std::sort(v.begin(), v.end(), [](const Spot& a, const Spot& b) { return a.i < b.i; });
    return v;
}

// Directory, input files and pool defaults are made once for the suite and held in static members,
// while pool values and the usual output files are reset before each test. Files with other names
// stay until the suite ends, so a test using such a name must create or remove the file itself.
class Filter : public ::testing::Test {
  protected:
    // The order matters: the temporary directory comes first because the file names after it are
    // relative, and the pool is initialised before its values are taken as the defaults that SetUp
    // restores.
    static void SetUpTestSuite() {
        sDir = enterTempDir("filtcmd_test", &sOld);
        symmInit();
        zentPoolInit();
        sDefaults = poolValues();
        writeSpots("in.raw", kSpots);
        fs::create_directories("sub");
    }
    // The listing is closed before the directory is left. Standard input is reopened on /dev/null,
    // so a later read meets end of file instead of waiting for a terminal.
    static void TearDownTestSuite() {
        listClose();
        std::freopen("/dev/null", "r", stdin);
        leaveTempDir(sOld, sDir);
    }
    // Also called by tests between the rounds of a loop, so it must be able to run many times on
    // one fixture object. It restores the defaults of every command, not just FILTER, because a
    // filter run also changes the entries of SORT and STATISTICS.
    void SetUp() override {
        for (const auto& [key, val] : sDefaults) {
            // A key joins command and argument with a blank: "FILTER /OP1" splits into "FILTER"
            // and "/OP1".
            const size_t blank = key.find(' ');
            setValue(key.substr(0, blank), key.substr(blank + 1), val);
        }
        // These values must follow the loop above, which would otherwise overwrite them with the
        // defaults.
        setValue("CONFIGURE", "$1", "saved.ini");
        setValue("FILTER", "$1", "in.raw");
        setValue("FILTER", "/OUTPUT", "out.raw");
        setValue("FILTER", "/LISTFILE", "filt._ls");
        setValue("FILTER", "/POINTGROUP", "-1");
        // an operation that keeps every spot
        setValue("FILTER", "/OP1", "EXCLUDE");
        setValue("FILTER", "/ITEM1", "INTENSITY");
        // EXCLUDE drops the spots whose item lies between the limits. The test spots reach an
        // intensity of 50, far below 1e20, so none is dropped.
        setValue("FILTER", "/MIN1", "1e20");
        setValue("FILTER", "/MAX1", "1e21");
        listSetPlain(true);
        listSetNoPrompt(false);
        trovResetInternal();
        trovResetCmdStack();
        for (const char* f : {"saved.ini", "out.raw", "filt._ls", "req._ls"}) fs::remove(f);
    }
    void TearDown() override { listClose(); }

    // One command line through the reader and the handler, as the command step runs it.
    int run(const std::string& line, bool bScript) {
        return runCommandLine(line, bScript, "FILTER", filtCmd, &mTyped);
    }

    // The error a script line raises, or "<none>".
    std::string fails(const std::string& line, int* code) {
        // Runs the line as a script, where an error is thrown and can be caught here. In a menu
        // run the error is shown on the console instead and the menu goes on.
        return errorOf([&] { run(line, true); }, code);
    }

    // filtReq with the operation that keeps everything; the listing it wrote.
    static std::string request(const std::string& out, int iReindex,
                               const xrayc::XCMatrix<double>& t,
                               const std::vector<std::string>& op = {"EXCLUDE"}) {
        // Removing the old listing makes sure that the text returned belongs to this request
        // alone.
        fs::remove("req._ls");
        listOpen("req._ls", "", true);
        SampCompound s;
        xrayc::XCVector<int> map(8, 0);
        map = 1;
        s.initSampleMap(1, map, std::vector<int>(8, 0),
                        std::vector<SymmPointGroup>(8, symmGetByName("-1")), std::vector<int>(8, 0),
                        std::vector<int>(8, 0), std::vector<int>(8, 1));
        // The compound is a local object registered through a global setter, so the registration
        // must be cleared before this function ends, whether normally or by an exception.
        // Otherwise later code would hold a pointer to a destroyed object.
        HKLs::hklSetSampCompound(&s);
        try {
            filtReq("T", "in.raw", "*.raw", out, "*.raw", op, {"INTENSITY"}, {1e20}, {1e21}, &s,
                    512, 512, iReindex, t);
        } catch (...) {
            HKLs::hklSetSampCompound(nullptr);
            // Closing the listing on this path too lets a test read "req._ls" after a failed
            // request, when there is no return value to look at.
            listClose();
            throw;
        }
        HKLs::hklSetSampCompound(nullptr);
        listClose();
        return readFile("req._ls");
    }

    static fs::path sOld, sDir;
    static std::map<std::string, std::string> sDefaults;
    CmdCommand mTyped;
};

fs::path Filter::sOld, Filter::sDir;
std::map<std::string, std::string> Filter::sDefaults;

// ---- The request ---------------------------------------------------------------------------

TEST_F(Filter, WithoutReindexingTheOutputIsWrittenDirectlyInInputOrder) {
    // The cyclic matrix is passed although re-indexing is off. Getting kSpots back unchanged, in
    // input order, shows that the matrix is ignored then.
    const std::string listing = request("out.raw", 0, matrix(kCycle));
    EXPECT_EQ(spotsIn("out.raw"), kSpots);
    EXPECT_EQ(filteredTo(listing), std::vector<std::string>({"out.raw"})) << listing;
    EXPECT_TRUE(contains(listing, "\nFiltering Reflection File ============================ "))
        << listing;
    EXPECT_FALSE(contains(listing, "Sorting Reflection File")) << listing;
    EXPECT_EQ(resortTemps("."), 0);
}

TEST_F(Filter, ReindexingFiltersToATemporaryOfTheOutputsFormThatTheSortReplaces) {
    // The second case gives no extension, so the output takes ".raw" from the "*.raw" default and
    // the temporary must follow it. The third shows that the temporary goes into the output's own
    // directory and takes its ".hkl" form.
    struct Case {
        const char* out;       // as given
        const char* written;   // the file the sort makes
        const char* tempHead;  // where the temporary goes
        const char* tempTail;  // and its extension: the output's form
    };
    const Case kCases[] = {
        {"out.raw", "out.raw", "filtResort", ".tmp.raw"},
        {"out", "out.raw", "filtResort", ".tmp.raw"},
        {"sub/out.hkl", "sub/out.hkl", "sub/filtResort", ".tmp.hkl"},
    };
    std::vector<std::string> temps;
    for (const Case& c : kCases) {
        fs::remove(c.written);
        const std::string listing = request(c.out, 1, matrix(kCycle));
        const std::vector<std::string> to = filteredTo(listing);
        ASSERT_EQ(to.size(), 1u) << listing;
        const std::string& temp = to[0];
        EXPECT_EQ(temp.rfind(c.tempHead, 0), 0u) << temp;
        // The name is head, eight varying characters and tail. For "out.raw" that is 10 + 8 + 8 =
        // 26 characters, for "sub/out.hkl" 14 + 8 + 8 = 30.
        EXPECT_EQ(temp.size(), std::string(c.tempHead).size() + 8 + std::string(c.tempTail).size())
            << temp;
        EXPECT_EQ(temp.substr(temp.size() - std::string(c.tempTail).size()), c.tempTail) << temp;
        EXPECT_FALSE(fs::exists(temp)) << temp;
        temps.push_back(temp);
        EXPECT_TRUE(contains(listing, "Sorting Reflection File")) << listing;

        const std::vector<Spot> got = spotsIn(c.written);
        // every spot re-indexed, and in an order of its own: the sort's, not the input's
        EXPECT_EQ(sortedByI(got), cycled(kSpots)) << c.out;
        // Together with the check above, this shows that the right spots are there but not in the
        // order of the input, so the sort did run on the re-indexed indices.
        EXPECT_NE(got, cycled(kSpots)) << c.out;
    }
    EXPECT_EQ(resortTemps("."), 0);
    EXPECT_EQ(resortTemps("sub"), 0);
    // every run a name of its own
    std::sort(temps.begin(), temps.end());
    // On a sorted range std::unique returns the end only if no two neighbours are equal, so a
    // repeated temporary name fails here.
    EXPECT_EQ(std::unique(temps.begin(), temps.end()), temps.end());
}

TEST_F(Filter, AFailedReindexingRunLeavesNoTemporary) {
    struct Case {
        const char* what;
        const char* in;
        std::string op;
    };
    const Case kCases[] = {
        {"unknown operation", "in.raw", "FROBNICATE"},
        {"missing input", "none.raw", "EXCLUDE"},
    };
    for (const Case& c : kCases) {
        // The output of an earlier round or test is removed first, so that finding none afterwards
        // shows the failed request made none.
        fs::remove("out.raw");
        bool threw = false;
        listOpen("req._ls", "", true);
        try {
            filtReq("T", c.in, "*.raw", "out.raw", "*.raw", {c.op}, {"INTENSITY"}, {0}, {1},
                    nullptr, 512, 512, 1, matrix(kCycle));
        } catch (const xrayc::XCErr&) {
            threw = true;
        }
        listClose();
        EXPECT_TRUE(threw) << c.what;
        EXPECT_EQ(resortTemps("."), 0) << c.what;
        EXPECT_FALSE(fs::exists("out.raw")) << c.what;
    }
}

// An output that cannot be made fails the request before the filter's pass, with and without
// re-indexing, naming the output and the reason; nothing is left behind.
TEST_F(Filter, AnOutputThatCannotBeMadeFailsBeforeThePass) {
    { std::ofstream("afile") << "a file"; }
    // The inner directory gives "adir.raw" some content, so the test can check at the end that the
    // refused request neither removed nor emptied it.
    fs::create_directories("adir.raw/inner");
    struct Case {
        std::string out;
        const char* reason;
    };
    // Each case breaks in a different way: a plain file used as a directory, a missing directory,
    // a name of 264 characters, which is over the usual limit of 255, and a directory standing
    // where the output should go.
    const Case kCases[] = {
        {"afile/out.raw", "Not a directory"},
        {"nodir/out.raw", "No such file or directory"},
        {std::string(260, 'n') + ".raw", "File name too long"},
        {"adir.raw", "Is a directory"},
    };
    for (const Case& c : kCases)
        for (int iReindex : {0, 1}) {
            // Only 20 characters are shown, which keeps the failure message for the very long name
            // readable.
            const std::string shown = c.out.substr(0, 20) + (iReindex ? " re-indexed" : "");
            std::string what;
            try {
                request(c.out, iReindex, matrix(kCycle));
                ADD_FAILURE() << shown << ": no error";
            } catch (const xrayc::XCErr& e) {
                what = e.what();
            }
            EXPECT_TRUE(contains(what, "Can't open output file")) << what;
            EXPECT_TRUE(contains(what, c.out)) << what;
            if (iReindex) {
                EXPECT_TRUE(contains(what, c.reason)) << what;
            }
            const std::string listing = readFile("req._ls");
            // The line "Filtering in.raw" is written for the pass, so its absence proves that the
            // request failed earlier. The listing is read from disk because request throws here
            // and returns nothing.
            EXPECT_FALSE(contains(listing, "Filtering in.raw")) << shown << listing;
            EXPECT_FALSE(contains(listing, "Sorting Reflection File")) << shown;
            EXPECT_EQ(resortTemps("."), 0) << shown;
        }
    EXPECT_EQ(readFile("afile"), "a file");
    EXPECT_TRUE(fs::is_directory("adir.raw/inner"));
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos) << e.path();
}

// Interrupted while the filter's pass reads its input, the re-indexing request removes its
// re-sort temporary, says so, exits with 128 + the signal and keeps the earlier output. The
// input is a pipe the test writes into and never closes: the pass waits in its read, with the
// temporary made, until the signal comes.
TEST_F(Filter, AnInterruptedReindexingRunLeavesNoTemporaryAndKeepsTheEarlierOutput) {
    struct Case {
        int sig, code;
        const char* name;
    };
    ASSERT_EQ(::mkfifo("pipe.raw", 0600), 0);
    // SIGINT is 2 and SIGTERM is 15, which gives the exit codes 130 and 143.
    for (const Case c : {Case{SIGINT, 130, "SIGINT"}, Case{SIGTERM, 143, "SIGTERM"}}) {
        writeFile("out.raw", "earlier output\n");
        // Flushes the buffers before the fork. Otherwise the child would inherit text that is
        // still waiting and could write it a second time.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child leaves through _exit on each path here, so it never returns into the test
            // runner. The codes tell where it went wrong: 90 if stderr could not be redirected, 91
            // if the request threw, 92 if it finished. None of them can be mistaken for 130 or
            // 143.
            if (!std::freopen("interrupt.err", "w", stderr)) ::_exit(90);
            // Installed in the child only, so the test program keeps its own handling of these
            // signals.
            xrayc::sigInstallInterruptHandler();
            listOpen("req._ls", "", true);
            try {
                filtReq("T", "pipe.raw", "*.raw", "out.raw", "*.raw", {"EXCLUDE"}, {"INTENSITY"},
                        {1e20}, {1e21}, nullptr, 512, 512, 1, matrix(kCycle));
            } catch (...) {
                ::_exit(91);
            }
            ::_exit(92);  // the signal never came
        }
        ASSERT_GT(pid, 0);
        // the open returns once the pass opened the pipe, after the temporary was made
        const int fd = ::open("pipe.raw", O_WRONLY);
        ASSERT_GE(fd, 0);
        // Just the first 40 bytes are sent, and the descriptor stays open until the child has
        // ended. Closing it sooner would give the child end of file, and the request could finish
        // or fail before the signal arrived.
        const std::string head = readFile("in.raw").substr(0, 40);
        EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        // Without this check, finding no temporary after the signal would prove nothing, since
        // there might never have been one.
        EXPECT_EQ(resortTemps("."), 1) << c.name;
        ::kill(pid, c.sig);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(fd);
        // The child must exit by itself. If the signal had killed it, WIFEXITED would be false and
        // there would be no exit code to compare.
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.name;
        EXPECT_TRUE(contains(readFile("interrupt.err"), std::string("Run interrupted (") + c.name))
            << readFile("interrupt.err");
        EXPECT_EQ(resortTemps("."), 0) << c.name;
        for (const auto& e : fs::directory_iterator("."))
            EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos)
                << e.path();
        EXPECT_EQ(readFile("out.raw"), "earlier output\n") << c.name;
    }
    fs::remove("pipe.raw");
}

// ---- The command ---------------------------------------------------------------------------

TEST_F(Filter, AFailedRunKeepsTheEarlierOutputAndLeavesNoTemporary) {
    // the binary form holds a batch number the long text form cannot
    {
        int ier = 0;
        RfFile* fp = rfOpen("big._rb", "", "w", &ier);
        ASSERT_NE(fp, nullptr);
        // Batch 1 comes first and is accepted, so the refusal of 20000 strikes when the output is
        // already under way.
        for (int batch : {1, 20000}) {
            RfReflection r;
            r.iHKLs = HKLs(1, 2, 3, 0, 0, 0);
            r.iBatNo = batch;
            r.fI = 10.0f;
            r.fSigma = 1.0f;
            r.iComponentNum = 1;
            rfWrite(fp, r, 0);
        }
        ASSERT_EQ(rfClose(fp), 0);
        // a modulated file with a satellite, which the long text output cannot hold
        fp = rfOpen("sat.ram", "", "w", &ier);
        ASSERT_NE(fp, nullptr);
        // Here too an ordinary reflection precedes the one that fails. The second has the same
        // main indices but satellite indices (1, -1, 0).
        for (const HKLs& hkl : {HKLs(0, -2, 0, 0, 0, 0), HKLs(0, -2, 0, 1, -1, 0)}) {
            RfReflection r;
            r.iHKLs = hkl;
            r.iBatNo = 1;
            r.fI = 10.0f;
            r.fSigma = 1.0f;
            r.iComponentNum = 1;
            rfWrite(fp, r, 0);
        }
        ASSERT_EQ(rfClose(fp), 0);
        const std::string text = readFile("in.raw");
        // Looks for the first line end from the middle of the text and steps past it. The bad line
        // is thus inserted between two records and leaves both whole.
        const size_t mid = text.find('\n', text.size() / 2) + 1;
        writeFile("cut.raw",
                  text.substr(0, mid) + "this is no reflection record\n" + text.substr(mid));
    }
    struct Case {
        const char* what;
        const char* in;
        const char* transform;
        int code;  // 0: any error
    };
    // This error belongs to family 2003, not to the command's own 2041, so the test also shows
    // that the code reaches the caller unchanged.
    const int kSatellite = (2003 << 16) | 23;
    const Case kCases[] = {
        {"a spot the output refuses", "big._rb", "N", 0},
        {"a spot the output refuses, re-indexed", "big._rb", "Y", 0},
        {"input damaged midway", "cut.raw", "N", 0},
        {"input damaged midway, re-indexed", "cut.raw", "Y", 0},
        {"a satellite the output cannot hold", "sat.ram", "N", kSatellite},
        {"a satellite the output cannot hold, re-indexed", "sat.ram", "Y", kSatellite},
    };
    for (const Case& c : kCases) {
        SetUp();
        ASSERT_EQ(run("FILTER", true), 0);
        ASSERT_EQ(spotsIn("out.raw"), kSpots);
        // The snapshot is taken after a good run, so it includes a valid out.raw. A failed run
        // that changed that file or left a temporary would show up as a difference. The
        // configuration and the listing are named as exceptions because a run may write them
        // before it fails.
        const auto before = filesHere({"saved.ini", "filt._ls"});
        setValue("FILTER", "$1", c.in);
        setValue("FILTER", "/TRANSFORM", c.transform);
        setValue("FILTER", "/TRANSCOMP", "1");
        int code = 0;
        const std::string what = fails("FILTER", &code);
        EXPECT_NE(what, "<none>") << c.what;
        if (c.code != 0) {
            EXPECT_EQ(code, c.code) << c.what << ": " << what;
        }
        EXPECT_EQ(filesHere({"saved.ini", "filt._ls"}), before) << c.what;
    }
}

TEST_F(Filter, OperationsStopAtTheFirstBlankOrNullName) {
    // operation n excludes the spots above 10 (5 - n): the last one run sets what is written
    struct Case {
        std::vector<std::string> ops;  // /OP1 ...; later ones "$NULL"
        std::vector<float> want;       // intensities written
    };
    const Case kCases[] = {
        {{"EXCLUDE", "EXCLUDE", "$NULL", "EXCLUDE"}, {10.0f, 20.0f, 30.0f}},
        {{"EXCLUDE", "$nul", "EXCLUDE", "EXCLUDE"}, {10.0f, 20.0f, 30.0f, 40.0f}},
        {{"EXCLUDE", "EXCLUDE", "EXCLUDE"}, {10.0f, 20.0f}},
        {{"EXCLUDE", "EXCLUDE", "EXCLUDE", "EXCLUDE"}, {10.0f}},
    };
    for (const Case& c : kCases) {
        SetUp();
        for (int n = 1; n <= 8; ++n) {
            const std::string d = std::to_string(n);
            // Slots past the end of the case's list are set to "$NULL", so all eight operations
            // have a known value in each round.
            setValue("FILTER", "/OP" + d, n <= int(c.ops.size()) ? c.ops[n - 1] : "$NULL");
            setValue("FILTER", "/ITEM" + d, "INTENSITY");
            // The lower limits for operations 1 to 4 are 41, 31, 21 and 11. In the first case
            // operations 1 and 2 run, 31 is the lowest limit reached, and 10, 20 and 30 remain. If
            // the fourth ran despite the "$NULL" before it, only 10 would be left.
            setValue("FILTER", "/MIN" + d, std::to_string(10 * (5 - n) + 1));
            setValue("FILTER", "/MAX" + d, "1e9");
        }
        EXPECT_EQ(run("FILTER", true), 0);
        std::vector<float> got;
        for (const Spot& s : spotsIn("out.raw")) got.push_back(s.i);
        EXPECT_EQ(got, c.want) << c.ops[1] << " " << c.ops.size();
    }
    for (const char* first : {"$NULL", "$Nul"}) {
        SetUp();
        setValue("FILTER", "/OP1", first);
        // A valid second operation does not help: the search stops at the first slot, so the
        // command counts as having no operation.
        setValue("FILTER", "/OP2", "INCLUDE");
        int code = 0;
        const std::string what = fails("FILTER", &code);
        EXPECT_EQ(code, ficmdCode(5)) << first;
        EXPECT_TRUE(contains(what, "No operations specified for FILTER command")) << what;
        EXPECT_FALSE(fs::exists("out.raw")) << first;
    }
}

TEST_F(Filter, TheMatrixIsReadRowByRowAndOnlyTransformYReindexes) {
    const std::vector<double> cycle = kCycle;
    // The nine elements follow the input file, which is $1, so they are $2 to $9 and then $A: k =
    // 0 sets "$2" and k = 8 sets "$A".
    for (int k = 0; k < 9; ++k)
        setValue("FILTER", std::string("$") + "23456789A"[k], std::to_string(cycle[k]));
    struct Case {
        const char* transform;
        const char* comp;
        bool reindexed;
    };
    const Case kCases[] = {{"N", "1", false}, {"N", "2", false}, {"Y", "1", true}};
    for (const Case& c : kCases) {
        setValue("FILTER", "/TRANSFORM", c.transform);
        setValue("FILTER", "/TRANSCOMP", c.comp);
        EXPECT_EQ(run("FILTER", true), 0);
        const std::vector<Spot> got = spotsIn("out.raw");
        if (c.reindexed) {
            EXPECT_EQ(sortedByI(got), cycled(kSpots));
            EXPECT_NE(got, cycled(kSpots)) << "sorted again";
        } else {
            EXPECT_EQ(got, kSpots) << c.transform << c.comp;
        }
    }
    // component 2 of single-component spots: sorted again, indices kept
    setValue("FILTER", "/TRANSFORM", "Y");
    setValue("FILTER", "/TRANSCOMP", "2");
    EXPECT_EQ(run("FILTER", true), 0);
    EXPECT_EQ(sortedByI(spotsIn("out.raw")), kSpots);
    EXPECT_EQ(resortTemps("."), 0);
}

TEST_F(Filter, TypedArgumentsRunListSaveAndPrefill) {
    // "$log" takes its name from the first file of this list: "run1.raw" gives "run1._ls". That
    // listing is not among the files SetUp removes, so the test deletes it itself.
    setValue("INTEGRATE", "$2", "run1.raw,run2.raw");
    fs::remove("run1._ls");
    const std::string line =
        "FILTER in.raw /OUTPUT=out.raw /LISTFILE=$log /TITLE=\"Cell 7\" /SMAP=1 "
        "/POINTGROUP=\"2/m\"";
    EXPECT_EQ(run(line, true), 0);
    EXPECT_EQ(spotsIn("out.raw"), kSpots);
    listClose();
    const std::string listing = readFile("run1._ls");
    EXPECT_TRUE(contains(listing, "!===================================================="))
        << listing;
    EXPECT_TRUE(contains(listing, "Filtering Reflection File")) << listing;
    EXPECT_TRUE(contains(listing, "\nCell 7\n")) << listing;
    // saved before the run: FILTER's values, not the pre-fills
    const std::string ini = readFile("saved.ini");
    EXPECT_TRUE(contains(ini, "FILTTITLE=Cell 7")) << ini;
    EXPECT_FALSE(contains(ini, "Sort [")) << ini;
    // The filter's output becomes the input of both following commands. The listing is handed on
    // under its resolved name, "run1._ls", not as the "$log" that was typed.
    for (const char* cmd : {"SORT", "STATISTICS"}) {
        EXPECT_EQ(value(cmd, "$1"), "out.raw") << cmd;
        EXPECT_EQ(value(cmd, "/LISTFILE"), "run1._ls") << cmd;
        EXPECT_EQ(value(cmd, "/POINTGROUP"), "2/m") << cmd;
        EXPECT_EQ(value(cmd, "/SMAP"), "1") << cmd;
    }
    EXPECT_EQ(value("SORT", "$2"), "$NULL");
    EXPECT_EQ(value("SORT", "/TITLE"), "Sort [Cell 7]");
    EXPECT_EQ(value("STATISTICS", "/TITLE"), "Statistics from [Cell 7]");
}

// SORT and STATISTICS take titles longer than the filter's ("Sort [...]", "Statistics from
// [...]"): a filter whose derived title the configuration file could not hold replaced its
// output and only then was refused, leaving those entries half changed. It is refused before
// its listing, its output or the configuration is written; the longest that fits works.
TEST_F(Filter, ATitleHandedOnThatTheConfigurationCannotHoldIsRefusedBeforeAnyOutput) {
    // a line holds 1023 characters: "STATTITLE=Statistics from [" + title + "]"
    const size_t kTitle = 1023 - 10 - 18;
    struct Case {
        size_t title;
        const char* refusedBy;
    };
    // "Sort [" and "]" take only 7, so SORT still fits at 1006 characters and STATISTICS is the
    // one named. From 1007 on both are too long and SORT is named, which shows that it is checked
    // first.
    const Case kCases[] = {
        {kTitle, nullptr},
        {kTitle + 1, "STATISTICS"},
        {1023 - 10 - 7, "STATISTICS"},  // the longest SORT's own title takes
        {1023 - 10 - 7 + 1, "SORT"},
        {1023 - 10, "SORT"},  // the longest FILTER's own title takes
    };
    // This input has a single spot, so if a refused run did replace out.raw, the file would differ
    // from the five spots written before.
    writeSpots("other.raw", {kSpots[0]});
    for (const Case& c : kCases) {
        SetUp();
        const std::string what = "title " + std::to_string(c.title);
        // an earlier filter's output, listing and configuration
        ASSERT_EQ(run("FILTER in.raw /OUTPUT=out.raw", true), 0) << what;
        listClose();
        const auto before = filesHere();
        const auto poolBefore = poolValues();
        const std::string title(c.title, 't');
        const std::string line = "FILTER other.raw /OUTPUT=out.raw /TITLE=\"" + title + "\"";
        if (c.refusedBy) {
            int code = 0;
            const std::string error = fails(line, &code);
            EXPECT_EQ(code, ficmdCode(8)) << what << ": " << error;
            EXPECT_TRUE(contains(error, "Can't pre-fill " + std::string(c.refusedBy) +
                                            " with the values of this filter: "))
                << what << ": " << error;
            EXPECT_TRUE(contains(error, "longer than a line of the configuration file takes"))
                << what << ": " << error;
            EXPECT_TRUE(filesHere() == before) << what << ": a file was written";
            auto poolAfter = poolValues();
            // Only the entries of SORT and STATISTICS are compared, because the typed line may
            // change those of FILTER itself.
            for (const auto& [key, v] : poolBefore) {
                if (key.rfind("SORT ", 0) == 0 || key.rfind("STATISTICS ", 0) == 0) {
                    EXPECT_TRUE(poolAfter[key] == v) << what << " " << key;
                }
            }
            continue;
        }
        ASSERT_EQ(run(line, true), 0) << what;
        EXPECT_EQ(spotsIn("out.raw"), std::vector<Spot>({kSpots[0]})) << what;
        EXPECT_EQ(value("SORT", "/TITLE"), "Sort [" + title + "]") << what;
        EXPECT_EQ(value("STATISTICS", "/TITLE"), "Statistics from [" + title + "]") << what;
    }
}

TEST_F(Filter, ScriptErrorsOfTheirOwnFamily) {
    struct Case {
        const char* line;
        int code;  // -1: another family's
        const char* message;
    };
    const Case kCases[] = {
        {"FILTER in.raw /OUTPUT=out.raw /SMAP=$krp", 3, "Can't interpret input sample map"},
        {"FILTER in.raw /OUTPUT=out.raw /POINTGROUP=\"-1,-1,-1,-1,-1,-1,-1,-1,-1\"", 1,
         "Too many point groups: -1,-1,-1,-1,-1,-1,-1,-1,-1"},
        {"FILTER /OUTPUT=x.raw", 6, "Can't interpret FILTER command: Required argument $1"},
        {"FILTER in.raw /OUTPUT=out.raw /SMAP=2", -1,
         "Non-contiguous sample numbering: map contains sample 2 but no sample 1"},
        {"FILTER in.raw /OUTPUT=out.raw /SMAP=\"1,2\" /POINTGROUP=\"-1,2/m,mmm\"", -1,
         "Number of point groups exceeds number of samples in sample map"},
    };
    for (const Case& c : kCases) {
        SetUp();
        int code = 0;
        const std::string what = fails(c.line, &code);
        EXPECT_TRUE(contains(what, c.message)) << c.line << ": " << what;
        // For errors of other families only the message and the foreign family are checked. The
        // cases share the checks below: nothing may be written, so these errors must come before
        // the listing, the configuration and the output.
        if (c.code > 0) {
            EXPECT_EQ(code, ficmdCode(c.code)) << c.line;
        } else {
            EXPECT_NE(code >> 16, 2041) << c.line;
        }
        EXPECT_FALSE(fs::exists("out.raw")) << c.line;
        EXPECT_FALSE(fs::exists("saved.ini")) << c.line;
        EXPECT_FALSE(fs::exists("filt._ls")) << c.line;
    }
    // "$LOG" without an INTEGRATE entry to name the listing is the pool error
    SetUp();
    setValue("FILTER", "/LISTFILE", "$LOG");
    // Renaming the live entry makes the lookup of INTEGRATE fail. The name must be put back before
    // the checks and before the next SetUp, since the whole suite shares the pool. That line is
    // reached because fails catches the error.
    CmdCommand* integrate = zentPoolFindCmd("INTEGRATE");
    const std::string keep = integrate->m_name;
    integrate->m_name = "XINTEGRATE";
    int code = 0;
    const std::string what = fails("FILTER", &code);
    integrate->m_name = keep;
    EXPECT_EQ(code, ficmdCode(4));
    EXPECT_TRUE(contains(what, "Can't access pool data for command: INTEGRATE")) << what;
}

TEST_F(Filter, TheMenuShowsCheckErrorsAndQuitLeavesNoTrace) {
    setValue("FILTER", "/SMAP", "$KRP");
    int result = 0;
    std::string out;
    {
        // go, see the error, ENTER, quit
        ConsoleCapture console("!\n\nq\n");
        result = run("FILTER", false);
        out = console.finish();
    }
    // Quitting the menu returns -7777, which sets it apart from the 0 of a finished run.
    EXPECT_EQ(result, -7777);
    EXPECT_TRUE(contains(out, "\nFICMD")) << out;
    EXPECT_TRUE(contains(out, "Can't interpret input sample map")) << out;
    EXPECT_TRUE(contains(out, "Press ENTER to continue...")) << out;
    for (const char* f : {"filt._ls", "saved.ini", "out.raw"}) EXPECT_FALSE(fs::exists(f)) << f;

    // the menu as drawn with the values of the entry
    SetUp();
    {
        ConsoleCapture console("Q\n");
        result = run("FILTER", false);
        out = console.finish();
    }
    EXPECT_EQ(result, -7777);
    // Removes terminal sequences such as an escape followed by "[2J", so that only the printed
    // text is compared. Cursor positions are therefore not checked.
    static const std::regex esc("\x1b\\[[0-9;]*[A-Za-z]");
    std::istringstream drawn(std::regex_replace(out, esc, ""));
    std::vector<std::string> lines;
    for (std::string l; std::getline(drawn, l);) lines.push_back(l);
    // Menu rows are filled with blanks to 79 columns, as wide as the rules. resize would also cut
    // a longer text, so the expected rows must stay within that width.
    auto pad = [](std::string s) {
        s.resize(79, ' ');
        return s;
    };
    const std::string rule(79, '_');
    const std::vector<std::string> want = {
        pad("[T]Title: Reflection Filter"),
        pad("[I]Input file:   in.raw"),
        pad("[O]Output file:  out.raw"),
        pad("[L]Listing file: filt._ls"),
        pad("[J]Sample Map 1                  [P]PointGp -1"),
        pad("[H]Transform HKLs ?  N   for component#:  1"),
        rule,
        pad("[M]HKL Transformation:  1.000     0.000     0.000"),
        pad("                        0.000     1.000     0.000"),
        pad("                        0.000     0.000     1.000"),
        rule,
        pad("[1]Operation 1:   EXCLUDE        INTENSITY      1.000000e+20    1.000000e+21"),
        pad("[2]Operation 2:   $NULL          X              0.000000e+00    0.000000e+00"),
        pad("[3]Operation 3:   $NULL          X              0.000000e+00    0.000000e+00"),
        pad("[4]Operation 4:   $NULL          X              0.000000e+00    0.000000e+00"),
        pad("[5]Operation 5:   $NULL          X              0.000000e+00    0.000000e+00"),
        pad("[6]Operation 6:   $NULL          X              0.000000e+00    0.000000e+00"),
        pad("[7]Operation 7:   $NULL          X              0.000000e+00    0.000000e+00"),
        pad("[8]Operation 8:   $NULL          X              0.000000e+00    0.000000e+00"),
        rule,
        pad("[!]Go -- begin filtering        [Q]Quit -- return to previous menu"),
        rule,
    };
    // This has to be an ASSERT: with fewer lines, the iterator in the next statement would run
    // past the end. Whatever is printed after the menu is ignored.
    ASSERT_GE(lines.size(), want.size()) << out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
}

// ---- On the demonstration run ----------------------------------------------------------------

TEST_F(Filter, ReindexingTheDemoRunByATwofoldGivesSortedReindexedOutput) {
    fs::copy_file(ZENTA_BINARY_DIR "/demo/demo_truth.raw", "demo.raw",
                  fs::copy_options::overwrite_existing);
    const std::vector<Spot> in = spotsIn("demo.raw");
    // Makes sure there are enough spots for the grouping check below to mean something.
    ASSERT_GT(in.size(), 100u);
    // the 2-fold about b: (h, k, l) -> (-h, k, -l)
    const std::string line =
        "FILTER demo.raw -1 0 0 0 1 0 0 0 -1 /OUTPUT=demo_2f.raw /POINTGROUP=mmm "
        "/TRANSFORM=Y /TRANSCOMP=1 /OP1=EXCLUDE /ITEM1=INTENSITY /MIN1=1e20 /MAX1=1e21";
    EXPECT_EQ(run(line, true), 0);
    std::vector<Spot> want = in;
    for (Spot& s : want) s = {-s.h, s.k, -s.l, s.i};
    // Orders by all four values, since nothing here guarantees that the demo intensities differ,
    // as sortedByI needs.
    auto byAll = [](const Spot& a, const Spot& b) {
        return std::tie(a.h, a.k, a.l, a.i) < std::tie(b.h, b.k, b.l, b.i);
    };
    std::vector<Spot> got = spotsIn("demo_2f.raw");
    std::vector<Spot> gotSorted = got;
    std::sort(gotSorted.begin(), gotSorted.end(), byAll);
    std::sort(want.begin(), want.end(), byAll);
    EXPECT_EQ(gotSorted, want);
    // sorted: equivalents of mmm (the same |h|, |k|, |l|) stand together
    std::vector<std::array<int, 3>> groups;
    // Adds a group only when it differs from the one before. Spots (1, 2, 3), (-1, 2, -3), (0, 1,
    // 1) give two groups. If (1, 2, 3) came again after them, a third entry would be added while
    // only two distinct ones exist, and the comparison of the counts below would fail.
    for (const Spot& s : got) {
        const std::array<int, 3> g = {std::abs(s.h), std::abs(s.k), std::abs(s.l)};
        if (groups.empty() || groups.back() != g) groups.push_back(g);
    }
    std::vector<std::array<int, 3>> unique = groups;
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::unique(unique.begin(), unique.end()) - unique.begin(),
              static_cast<long>(groups.size()))
        << "a group of equivalents split";
    EXPECT_EQ(value("SORT", "$1"), "demo_2f.raw");
    EXPECT_EQ(resortTemps("."), 0);
}

}  // namespace
