// The reflection sort's memory: the request is read from the environment once per process, so
// each case runs the sort in a process of its own, forked before this program sorts anything.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "reflections/rf_lib.h"
#include "tests/shell/temp_dir.h"
#include "tests/xrayc/uniq_names.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"

namespace {

namespace fs = std::filesystem;

// The child's end of the pipe. It is set only after the fork, so in the parent it stays null and
// toPipe must not be called there. toPipe is handed to the sort as its listing callback, which is
// how each listing line travels back to the parent as one text line.
std::FILE* gOut = nullptr;
int toPipe(const std::string& s) {
    std::fprintf(gOut, "%s\n", s.c_str());
    return 0;
}

// Runs f in a child process; returns its listing, then "status <code>" of an error thrown.
std::vector<std::string> inChild(const std::function<void()>& f) {
    int fd[2];
    if (pipe(fd) != 0) return {"no pipe"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        gOut = fdopen(fd[1], "w");
        try {
            f();
        } catch (const xrayc::XCErr& e) {
            std::fprintf(gOut, "status %d\n", e.get());
        }
        // _exit skips stdio's own flushing and the exit handlers. Without this flush the buffered
        // lines would be lost, and with a plain exit the copy of the test program's state made by
        // the fork would run its cleanup a second time.
        std::fflush(gOut);
        _exit(0);
    }
    // The parent must drop its copy of the write end: fgets sees the end of the file only when the
    // last writer has closed, so with this copy open the loop below would wait forever.
    close(fd[1]);
    std::vector<std::string> lines;
    std::FILE* in = fdopen(fd[0], "r");
    char buf[512];
    while (std::fgets(buf, sizeof buf, in)) {
        std::string l(buf);
        // Only the last piece of a line carries the newline, so a line longer than 511 characters
        // comes back as several entries.
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
    }
    std::fclose(in);
    int status = 0;
    // The wait comes after the reading. A child with more output than the pipe can hold blocks
    // until somebody reads, and would never exit if the parent waited first.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return lines;
}

// Builds the smallest sample description used here: one sample with one component, in the point
// group of 2/m. The symmetry tables are filled only when still empty, so it can be called again in
// one process.
SampCompound monoclinic() {
    if (symmPg().empty()) symmInit();
    SampCompound s;
    s.m_iMap(0) = 1;
    s.m_iComp(0) = 1;
    s.m_nTotalComponents = 1;
    s.nSamples(1);
    s.s_nComponents(0, 1);
    s.m_Sample[0].m_iPointgp = symmGetByName("2/m").m_ipointgp;
    s.m_Sample[0].m_iFriedel = 1;
    return s;
}

// n single-component spots with few distinct sort keys; iPkSum numbers them in file order.
void writeSpots(const std::string& name, int n) {
    // The fixed seed gives the same file on each run. The ranges allow 7 * 7 * 3 = 147 index
    // triples, times 2 batches, 2 z positions and 2 intensities, so 1176 different spots at most;
    // 200000 spots therefore hold many that tie.
    std::mt19937 gen(5);
    int ier;
    RfFile* fp = rfOpen(name, "", "w", &ier, false);
    ASSERT_NE(fp, nullptr);
    for (int i = 0; i < n; ++i) {
        RfReflection r;
        // The remainder is cast to int before 3 is taken away, because gen() is unsigned: a
        // remainder of 2 must become -1, not wrap to a huge number. h and k run from -3 to 3, l
        // from 0 to 2.
        r.iHKLs = HKLs(int(gen() % 7) - 3, int(gen() % 7) - 3, int(gen() % 3), 0, 0, 0);
        r.iBatNo = 1 + int(gen() % 2);
        r.xyzObs[2] = gen() % 2 ? 1.25f : 2.5f;
        r.fI = gen() % 2 ? 10.0f : 20.0f;
        r.fSigma = 1.0f;
        r.fPkFrac = 1.0f;
        r.iComponentNum = 1;
        r.iPkSum = i;
        rfWrite(fp, r, 0);
    }
    ASSERT_EQ(rfClose(fp), 0);
}

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class RfSortMemory : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The whole suite works in one temporary folder, so the tests use bare file names and see
        // what earlier tests left. small._rb is written here, in the parent, and each forked child
        // reads it.
        sDir = enterTempDir("rf_sort_test", &sOld);
        writeSpots("small._rb", 10);
    }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }

    // The "Beginning sort" and warning lines of two sorts in one child with ZENT$SORTMB at
    // value (unset when null).
    static std::vector<std::string> memoryLines(const char* value) {
        // The environment is changed inside the child only, so a value set for one case cannot
        // reach the next one or the parent.
        const std::vector<std::string> all = inChild([value] {
            if (value)
                setenv("ZENT$SORTMB", value, 1);
            else
                unsetenv("ZENT$SORTMB");
            const SampCompound s = monoclinic();
            rfSort({"small._rb"}, "", "out._rb", "", &s, toPipe, 0);
            // The second sort shows that the request is kept: it must announce the same size as
            // the first, and a warning about the request must not appear again.
            rfSort({"small._rb"}, "", "out._rb", "", &s, toPipe, 0);
        });
        std::vector<std::string> kept;
        for (const std::string& l : all)
            if (l.rfind("Beginning", 0) == 0 || l.rfind("Warning", 0) == 0 ||
                l.rfind("Memory", 0) == 0 || l.rfind("status", 0) == 0)
                kept.push_back(l);
        return kept;
    }

    static fs::path sDir, sOld;
};

fs::path RfSortMemory::sDir, RfSortMemory::sOld;

TEST_F(RfSortMemory, RequestIsReadOnceAndHeldToItsBounds) {
    const std::string begin = "Beginning sort with ";
    const std::string tail = "MB memory requested...";
    struct Case {
        const char* value;
        std::vector<std::string> want;
    };
    // Each wanted list covers both sorts. 64 lies within the bounds and is taken as given; an
    // unset or non-numeric value gives 128 with no warning; 8 and -5 are raised to 16 and 4096 is
    // lowered to 1024, with one warning ahead of the two announcements.
    const Case kCases[] = {
        {"64", {begin + "64" + tail, begin + "64" + tail}},
        {nullptr, {begin + "128" + tail, begin + "128" + tail}},
        {"many", {begin + "128" + tail, begin + "128" + tail}},
        {"8",
         {"Warning: requested SORT memory less than minimum allowed.  Reset to 16MB",
          begin + "16" + tail, begin + "16" + tail}},
        {"-5",
         {"Warning: requested SORT memory less than minimum allowed.  Reset to 16MB",
          begin + "16" + tail, begin + "16" + tail}},
        {"4096",
         {"Warning: requested SORT memory exceeds maximum allowed.  Reset to 1024MB",
          begin + "1024" + tail, begin + "1024" + tail}},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(memoryLines(c.value), c.want) << (c.value ? c.value : "unset");
}

#if !defined(__SANITIZE_ADDRESS__)
// The address-space limit of the child makes the sort's buffer fail; the sanitizer's own
// reservations would not survive such a limit, hence not under it.
TEST_F(RfSortMemory, FailedAllocationIsRetriedWithHalfDownTo16MB) {
    const std::string begin = "Beginning sort with ";
    const std::string tail = "MB memory requested...";
    // The request of 24 MB fails under both limits. Half of it would be 12, which the floor raises
    // to 16: that fits in 20 MB of headroom, but not in 12 MB, where the sort has nothing smaller
    // to try and throws.
    for (long headroomMB : {20L, 12L}) {
        const std::vector<std::string> all = inChild([headroomMB] {
            setenv("ZENT$SORTMB", "24", 1);
            std::ifstream statm("/proc/self/statm");
            long pages = 0;
            statm >> pages;
            // The first number in statm is the process's present address space in pages. Adding
            // the headroom to it, with megabytes shifted to bytes, makes the limit independent of
            // how large the test program itself is.
            const rlim_t limit = pages * sysconf(_SC_PAGESIZE) + (headroomMB << 20);
            const rlimit rl{limit, limit};
            setrlimit(RLIMIT_AS, &rl);
            const SampCompound s = monoclinic();
            rfSort({"small._rb"}, "", "retry._rb", "", &s, toPipe, 0);
        });
        std::vector<std::string> kept;
        for (const std::string& l : all)
            if (l.rfind("Beginning", 0) == 0 || l.rfind("Memory", 0) == 0 ||
                l.rfind("status", 0) == 0)
                kept.push_back(l);
        std::vector<std::string> want = {
            begin + "24" + tail, "Memory allocation failed; cutting requested memory by half.",
            begin + "16" + tail};
        // The shift binds tighter than the bar, so this is 2017 * 65536 + 2 = 132186114, the
        // facility in the upper bits and the code in the lower ones.
        if (headroomMB == 12) want.push_back("status " + std::to_string(2017 << 16 | 2));
        EXPECT_EQ(kept, want) << headroomMB;
    }
}
#endif

TEST_F(RfSortMemory, OutputDoesNotDependOnTheMemoryAndLeavesNoTemporaryFiles) {
    // 200000 spots of about 280 bytes each in memory: several loads of 16 MB merged from
    // their run files, one load of 1024 MB
    static_assert(200000 * sizeof(RfReflection) > 3 * (16 << 20));
    writeSpots("many._rb", 200000);
    for (const char* mb : {"16", "1024"}) {
        const std::vector<std::string> lines = inChild([mb] {
            setenv("ZENT$SORTMB", mb, 1);
            const SampCompound s = monoclinic();
            rfSort({"many._rb"}, "", std::string("sorted") + mb + "._rb", "", &s, toPipe, 0);
        });
        ASSERT_FALSE(lines.empty());
        // Comparing the last line also shows that no status line followed it, since inChild prints
        // that after everything else.
        EXPECT_EQ(lines.back(),
                  "    200000 spot components in 200000 spots written to file sorted" +
                      std::string(mb) + "._rb");
    }
    const std::string a = slurp("sorted16._rb"), b = slurp("sorted1024._rb");
    // The file holds 114 bytes for each spot and nothing more, 22800000 bytes here. The contents
    // are then compared as a plain truth value, so that a failure does not print both files.
    ASSERT_EQ(a.size(), 200000u * 114);
    EXPECT_TRUE(a == b) << "the two sorts differ";

    // spots equal in every sort item keep their input order
    int ier;
    RfFile* fp = rfOpen("sorted16._rb", "", "r", &ier, false);
    RfMulti prev, cur;
    int n = 0;
    while (rfReadMulti(fp, RfMask(), 0, &cur) == 0) {
        // The first pass has no predecessor and is skipped. When neither spot compares before the
        // other they tie, and iPkSum, which numbers the spots in input order, has to rise.
        if (n++ > 0 && !rfSortCompare(&prev, &cur, nullptr)) {
            ASSERT_FALSE(rfSortCompare(&cur, &prev, nullptr)) << "order broken at " << n;
            ASSERT_LT(prev.p(0)->iPkSum, cur.p(0)->iPkSum) << "ties out of input order at " << n;
        }
        prev = cur;
    }
    rfClose(fp);
    EXPECT_EQ(n, 200000);
    for (const auto& e : fs::directory_iterator(".")) {
        const std::string name = e.path().filename();
        EXPECT_EQ(name.find("sortExt"), std::string::npos) << name;
        EXPECT_EQ(name.find("zentaTemp"), std::string::npos) << name;
    }
}

}  // namespace

namespace {

// An output the sort cannot make fails it before any input is read, sorted or merged, naming
// the output and the reason, and leaves nothing behind.
TEST_F(RfSortMemory, AnOutputThatCannotBeMadeFailsBeforeTheSort) {
    { std::ofstream("afile") << "a file"; }
    // A folder that is not empty: the check at the end that inner still stands shows that the
    // failed sort did not clear the way for its output.
    fs::create_directories("adir._rb/inner");
    struct Case {
        std::string out;
        const char* reason;
    };
    // The four ways to fail are a plain file used as a folder, a missing folder, a name of 264
    // characters where common file systems allow 255, and a folder in the output's own place.
    const Case kCases[] = {
        {"afile/out._rb", "Not a directory"},
        {"nodir/out._rb", "No such file or directory"},
        {std::string(260, 'n') + "._rb", "File name too long"},
        {"adir._rb", "Is a directory"},
    };
    for (const Case& c : kCases)
        for (bool merge : {false, true}) {
            const std::vector<std::string> lines = inChild([&] {
                const SampCompound s = monoclinic();
                try {
                    rfSort({"small._rb"}, "", c.out, "", merge ? nullptr : &s, toPipe, 0);
                } catch (const xrayc::XCErr& e) {
                    toPipe(std::string("error ") + e.what());
                    // Thrown on so that inChild adds its status line. Two lines in all, the
                    // message and the status, prove that the sort listed nothing before it failed.
                    throw;
                }
            });
            ASSERT_EQ(lines.size(), 2u) << lines.front();
            EXPECT_EQ(lines[0].rfind("error RF:", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find("Can't open output file " + c.out + ": " + c.reason),
                      std::string::npos)
                << lines[0];
            EXPECT_EQ(lines[1], "status " + std::to_string(2003 << 16 | 24));
        }
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos) << e.path();
    EXPECT_TRUE(fs::is_directory("adir._rb/inner"));
}

// A sort named ".hkl" writes long records: every spot keeps its frame position and component.
TEST_F(RfSortMemory, SortedHklFileKeepsFramePositionsAndComponents) {
    const std::vector<std::string> lines = inChild([] {
        const SampCompound s = monoclinic();
        rfSort({"small._rb"}, "", "sorted.hkl", "", &s, toPipe, 0);
    });
    ASSERT_FALSE(lines.empty());
    // The sort changes the order of the spots, so positions are looked up by iPkSum, which is
    // unique within the input file.
    std::map<int, float> zIn;
    int ier;
    RfFile* fp = rfOpen("small._rb", "", "r", &ier, false);
    ASSERT_NE(fp, nullptr);
    RfReflection r;
    while (rfReadLine(fp, &r) == 0) zIn[r.iPkSum] = r.xyzObs[2];
    rfClose(fp);
    fp = rfOpen("sorted.hkl", "", "r", &ier, false);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->m_type, RF_HKL_LONG);
    int n = 0;
    while (rfReadLine(fp, &r) == 0) {
        ++n;
        // Checked before the lookup, because the map's brackets would insert a zero for an unknown
        // number and hide the real mistake.
        ASSERT_EQ(zIn.count(r.iPkSum), 1u);
        EXPECT_FLOAT_EQ(r.xyzObs[2], zIn[r.iPkSum]) << r.iPkSum;
        EXPECT_EQ(r.iComponentNum, 1);
    }
    rfClose(fp);
    EXPECT_EQ(n, 10);
}

// Links planted at the run files' names, dangling into a folder of another's: the sort passes
// them over and writes nothing through them; when every name it may try is taken, it fails
// naming the folder and the reason, and leaves the output alone.
TEST_F(RfSortMemory, RunFilesAreNeverWrittenThroughLinksPlantedAtTheirNames) {
    // More than two loads of 16 MB, so the sort cannot hold all spots at once and has to create
    // run files.
    static_assert(140000 * sizeof(RfReflection) > 2 * (16 << 20));
    writeSpots("links._rb", 140000);
    fs::create_directory("elsewhere");
    { std::ofstream("kept._rb") << "earlier"; }
    struct Case {
        int planted;
        const char* out;
        const char* want;  // the last line
    };
    const std::string cwd = fs::current_path().string();
    const std::string noName = "status " + std::to_string(EEXIST);
    // With 30 names taken the sort must find a later free one and finish; with 400 it must give
    // up. That status is the bare system error number, with no facility in the upper bits.
    const Case kCases[] = {
        {30, "sorted._rb", "    140000 spot components in 140000 spots written to file sorted._rb"},
        {400, "kept._rb", noName.c_str()},
    };
    for (const Case& c : kCases) {
        const std::vector<std::string> lines = inChild([&] {
            for (const std::string& n : testutil::nextUniqNames("sortExtSort", "._rb", c.planted))
                fs::create_symlink("elsewhere/" + n, n);
            setenv("ZENT$SORTMB", "16", 1);
            const SampCompound s = monoclinic();
            try {
                rfSort({"links._rb"}, "", c.out, "", &s, toPipe, 0);
            } catch (const xrayc::XCErr& e) {
                // The message goes out before the rethrow, so it is the last line but one and the
                // status is the last.
                toPipe(e.what());
                throw;
            }
        });
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), c.want) << c.planted;
        if (c.planted == 400) {
            EXPECT_NE(lines[lines.size() - 2].find("Can't create a temporary file in folder " +
                                                   cwd + ": " + std::strerror(EEXIST)),
                      std::string::npos)
                << lines[lines.size() - 2];
        }
        EXPECT_TRUE(fs::is_empty("elsewhere")) << "written through a link: " << c.planted;
        for (const auto& e : fs::directory_iterator(".")) {
            // symlink_status looks at the link itself, while exists follows it, so a false answer
            // means that nothing was created at the target. Removing the links gives the next case
            // a fresh start and keeps them out of the final search for leftover run files.
            if (!fs::is_symlink(e.symlink_status())) continue;
            EXPECT_FALSE(fs::exists(e.path())) << e.path();  // still dangling
            fs::remove(e.path());
        }
    }
    EXPECT_EQ(slurp("kept._rb"), "earlier");
    EXPECT_EQ(slurp("sorted._rb").size(), 140000u * 114);
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("sortExt"), std::string::npos) << e.path();
}

}  // namespace
