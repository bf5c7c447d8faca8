// INTEGRATE run twice in one process on the demo's synthetic run: the second run starts as the
// first did, so every file it writes is the first run's to the byte (the listings' lines that
// carry dates, clock times or elapsed seconds left out). What one run leaves in the engine's
// state for the next shows here as the file that moved and its first differing line. A run of
// another sample (a twin) after the demo's, which refines as it goes, writes what it writes
// alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "commands/intcmd.h"
#include "crystal/samp_lib.h"
#include "refine/zentals.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/commands/cmd_test_util.h"
#include "tests/commands/integrate_suite.h"
#include "tests/shell/text_file.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"

namespace fs = std::filesystem;

namespace {

bool isText(const std::string& s) {
    for (const unsigned char c : s)
        if (c == 0 || (c < 32 && c != '\n' && c != '\r' && c != '\t' && c != '\f')) return false;
    return true;
}

// A text file without the lines that carry a date, a clock time or elapsed seconds, and with
// the numbers of temporary files masked; in any other file (a frame) only the dates and times
// of its header masked.
std::string comparable(const std::string& bytes) {
    if (!isText(bytes)) {
        static const std::regex stamp(R"(\d\d/\d\d/\d\d(\d\d)? \d\d:\d\d:\d\d)");
        return std::regex_replace(bytes, stamp, "<date>");
    }
    static const std::regex timed(R"(\d\d/\d\d/\d\d|\d\d:\d\d:\d\d|\(sec\)|[Ee]lapsed)");
    static const std::regex temps(R"((unsorted|corrfilt|statResort)\d+)");
    std::istringstream in(bytes);
    std::string out, line;
    while (std::getline(in, line)) {
        if (std::regex_search(line, timed)) continue;
        out += std::regex_replace(line, temps, "$1#");
        out += '\n';
    }
    return out;
}

std::set<std::string> namesHere() {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(".")) s.insert(e.path().filename().string());
    return s;
}

// The files that were not in before, name -> comparable contents; they are removed, so that
// the next run meets the folder the first one met.
std::map<std::string, std::string> takeNewFiles(const std::set<std::string>& before) {
    std::map<std::string, std::string> m;
    for (const std::string& n : namesHere()) {
        if (before.count(n)) continue;
        if (fs::is_regular_file(n)) m[n] = comparable(readFile(n));
        fs::remove_all(n);
    }
    return m;
}

// Where two files first part: the line number and both lines of a text, the offset in any other.
std::string firstDifference(const std::string& a, const std::string& b) {
    if (!isText(a) || !isText(b)) {
        size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
        return "at byte " + std::to_string(i) + " of " + std::to_string(a.size()) + " and " +
               std::to_string(b.size());
    }
    std::istringstream ia(a), ib(b);
    std::string la, lb;
    for (int n = 1;; ++n) {
        const bool ha = static_cast<bool>(std::getline(ia, la));
        const bool hb = static_cast<bool>(std::getline(ib, lb));
        if (!ha && !hb) return "same lines, other bytes";
        if (!ha || !hb || la != lb)
            return "line " + std::to_string(n) + ":\n  first:  " + (ha ? la : "<end>") +
                   "\n  second: " + (hb ? lb : "<end>");
    }
}

// Whether any of the files holds text.
bool anyHolds(const std::map<std::string, std::string>& files, const std::string& text) {
    for (const auto& [name, bytes] : files)
        if (contains(bytes, text)) return true;
    return false;
}

class IntCmdTwice : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sOpt.dir = ".";  // the demo's run: every other option as the build makes it
        sPlan = integrate_suite::open("intcmd_twice_test", sOpt, &sOld, &sDir);
    }
    static void TearDownTestSuite() { integrate_suite::close(sPlan, sOld, sDir); }
    void SetUp() override { integrate_suite::startCase(*sPlan); }
    void TearDown() override { listClose(); }

    // The demo's INTEGRATE of run opt into out with the sample map smap, from a command file as a
    // script runs it after an earlier command; the listing closed after it.
    static int integrate(const GenOptions& opt = sOpt, const std::string& out = "demo.raw",
                         const std::string& smap = "1") {
        const std::string line =
            "INTEGRATE " + fs::path(genFrameName(opt, 0)).filename().string() + " " + out +
            " /ORIENTATION=" + fs::path(genKrpName(opt)).filename().string() +
            " /SPATIAL=$NULL /NFRAMES=" + std::to_string(opt.frames) +
            " /POINTGROUP=mmm /SMAP=" + smap + " /GLOBAL=Y /NODECAY=N /RESOLUTION=1.0";
        trovResetInternal();
        trovResetCmdStack();
        const int rc = integrate_suite::integrate(line);
        listClose();
        return rc;
    }

    static fs::path sOld, sDir;
    static GenOptions sOpt;
    static std::unique_ptr<GenPlan> sPlan;
};

fs::path IntCmdTwice::sOld, IntCmdTwice::sDir;
GenOptions IntCmdTwice::sOpt;
std::unique_ptr<GenPlan> IntCmdTwice::sPlan;

TEST_F(IntCmdTwice, TheSecondRunWritesTheFirstRunsFiles) {
    const std::set<std::string> before = namesHere();
    ASSERT_EQ(integrate(), 0);
    const std::map<std::string, std::string> first = takeNewFiles(before);
    // the run wrote its results: the comparison below covers them
    for (const char* n : {"demo.raw", "demo._ls", "demo._ma", "demt.raw", "demt._ls", "demt.krp"})
        ASSERT_TRUE(first.count(n)) << n;
    ASSERT_GT(first.at("demo.raw").size(), 1000u);

    trovResetInternal();
    trovResetCmdStack();
    ASSERT_EQ(integrate(), 0);
    const std::map<std::string, std::string> second = takeNewFiles(before);

    for (const auto& [name, bytes] : first) {
        const auto it = second.find(name);
        if (it == second.end()) {
            ADD_FAILURE() << name << " was not written by the second run";
            continue;
        }
        EXPECT_TRUE(bytes == it->second)
            << name << " differs, " << firstDifference(bytes, it->second);
    }
    for (const auto& [name, bytes] : second)
        EXPECT_TRUE(first.count(name)) << name << " was written by the second run only";
}

TEST_F(IntCmdTwice, ARunOfAnotherSampleAfterOneThatRefinedWritesWhatItWritesAlone) {
    // a twin of fewer frames than go between refinements during a run: it refines nothing as it
    // goes, so its listing's local averages hold only what the command itself accumulated
    GenOptions twin = sOpt;
    twin.twin = true;
    twin.name = "twin";
    twin.frames = 30;
    const GenPlan plan = genRun(twin);
    const std::set<std::string> before = namesHere();
    auto runTwin = [&] {
        genConfigureLike(plan);
        EXPECT_EQ(integrate(twin, "twin.raw", "\"1,1\""), 0);
        return takeNewFiles(before);
    };

    // alone: as in a process that has refined nothing yet (an earlier case here may have)
    zentaLSLocalSample() = SampCompound();
    const std::map<std::string, std::string> alone = runTwin();
    ASSERT_TRUE(alone.count("twin._ls"));

    // the demo's run refines as it goes
    genConfigureLike(*sPlan);
    ASSERT_EQ(integrate(), 0);
    const std::map<std::string, std::string> demo = takeNewFiles(before);
    ASSERT_TRUE(anyHolds(demo, "Local averages for component 1.1(1)"));

    const std::map<std::string, std::string> after = runTwin();
    for (const auto& [name, bytes] : alone) {
        const auto it = after.find(name);
        if (it == after.end()) {
            ADD_FAILURE() << name << " was not written after the demo's run";
            continue;
        }
        EXPECT_TRUE(bytes == it->second)
            << name << " differs, " << firstDifference(bytes, it->second);
    }
    for (const auto& [name, bytes] : after)
        EXPECT_TRUE(alone.count(name)) << name << " was written after the demo's run only";
}

}  // namespace
