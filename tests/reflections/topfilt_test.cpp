/*
 * Runs topfilt on small reflection files in a temporary directory and compares the returned
 * counts, the rewritten file, the listing and the directory's contents with what is expected. Spot
 * tables become records through records(), go to a file, are filtered by run() under the same name
 * and are read back. The directory and the Listing are shared by the tests, so SetUp empties both
 * before each one; a test with several cases has to tidy up between them itself. The failure tests
 * demand that the input keeps its exact bytes and that no stray file remains.
 */
#include "reflections/topfilt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "crystal/symm_lib.h"
#include "tests/reflections/rf_test_util.h"
#include "tests/shell/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using rft::Listing;

const int kPg[8] = {1, 1, 1, 1, 1, 1, 1, 1}, kFr[8] = {1, 1, 1, 1, 1, 1, 1, 1};

class TopfiltTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("topfilt_test", &sOld);
        // The symmetry tables belong to the process, so they are built only if nothing run earlier
        // has filled them.
        if (symmPg().empty()) symmInit();
    }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }
    void SetUp() override {
        Listing::clear();
        // Deletes whatever lies in the current directory, so it may only run after SetUpTestSuite
        // has moved into the temporary one.
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    }

    static TopfiltStats run(const std::string& in, const std::string& keep = "",
                            bool allTopped = false, bool allInactive = false) {
        // Starting at -1 keeps a count that topfilt never sets from passing as a genuine 0.
        TopfiltStats st{-1, -1, -1, -1, -1, -1, -1};
        // A failure that topfilt throws passes straight through here, which is what lets
        // rft::thrown observe it in the failure tests.
        EXPECT_EQ(topfilt(in, "", keep, allTopped, allInactive, 0, kPg, kFr, &st, Listing::putLine,
                          Listing::putWarn),
                  0);
        return st;
    }
    // The names in a directory.
    static std::set<std::string> names(const std::string& dir = ".") {
        // A set makes the comparison independent of directory order, and comparing whole sets
        // makes an additional file a failure just like a missing one.
        std::set<std::string> s;
        for (const auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
        return s;
    }
    static fs::path sDir, sOld;
};
fs::path TopfiltTest::sDir, TopfiltTest::sOld;

// One record of a spot: component number and one status flag (0 for none).
struct R {
    int comp;
    int flag;
};
// One spot: its group key and its records; the spot is known by its h.
struct S {
    int key;
    std::vector<R> recs;
};

// Spots are numbered from h = 1 in table order. The sign of the component number marks the end of
// a spot: records {1, 14}, {2, 0} become components -1 and 2, and a single record stays positive.
std::vector<RfReflection> records(const std::vector<S>& spots) {
    std::vector<RfReflection> v;
    int h = 1;
    for (const S& s : spots) {
        for (size_t i = 0; i < s.recs.size(); ++i) {
            const bool last = i + 1 == s.recs.size();
            RfReflection r = rft::rec(h, 2, 3, 100, 10, last ? s.recs[i].comp : -s.recs[i].comp);
            if (s.recs[i].flag != 0) r.status.set(s.recs[i].flag);
            // Each spot has its own h, so equivalence between spots in these tests comes from this
            // key alone.
            r.iKey = s.key;
            v.push_back(r);
        }
        ++h;
    }
    return v;
}

TEST_F(TopfiltTest, ReconstructionsGoByGroupComponentAndSwitches) {
    struct Case {
        const char* what;
        std::vector<S> spots;
        bool allTopped, allInactive;
        std::vector<int> kept;  // h of the spots written
        // These are not counts of spots lost: in "overlap goes with the switch" one spot with two
        // flagged records gives ntopped 2, although only h = 1 is missing from the output.
        int ntopped, ninactive;
    };
    const Case kCases[] = {
        {"measured equivalent replaces", {{1, {{1, 14}}}, {1, {{1, 0}}}}, false, false, {2}, 1, 0},
        {"flag 16 is topped too", {{1, {{1, 0}}}, {1, {{1, 16}}}}, false, false, {1}, 1, 0},
        {"all topped stay", {{1, {{1, 14}}}, {1, {{1, 16}}}}, false, false, {1, 2}, 0, 0},
        {"component 2 never replaces 1",
         {{1, {{1, 14}}}, {1, {{2, 0}}}},
         false,
         false,
         {1, 2},
         0,
         0},
        {"component 0 is component 1", {{1, {{0, 14}}}, {1, {{1, 0}}}}, false, false, {2}, 1, 0},
        {"kept inactive replaces", {{1, {{1, 14}}}, {1, {{1, 2}}}}, false, false, {2}, 1, 0},
        {"rejected inactive does not", {{1, {{1, 14}}}, {1, {{1, 2}}}}, false, true, {1}, 0, 1},
        {"groups are apart", {{1, {{1, 14}}}, {2, {{1, 0}}}}, false, false, {1, 2}, 0, 0},
        {"all topped go", {{1, {{1, 14}}}}, true, false, {}, 1, 0},
        {"an overlap replaces nothing",
         {{1, {{1, 14}}}, {1, {{1, 0}, {2, 0}}}},
         false,
         false,
         {1, 2},
         0,
         0},
        {"overlap stays", {{1, {{1, 14}, {2, 0}}}, {1, {{1, 0}}}}, false, false, {1, 2}, 0, 0},
        {"overlap goes with the switch",
         {{1, {{1, 14}, {2, 16}}}, {1, {{1, 0}}}},
         true,
         false,
         {2},
         2,
         0},
        {"overlap inactive", {{1, {{1, 2}, {2, 0}}}}, false, true, {}, 0, 1},
    };
    for (const Case& c : kCases) {
        Listing::clear();
        const std::vector<RfReflection> in = records(c.spots);
        rft::writeFile("grp.raw", in);
        const TopfiltStats st = run("grp.raw", "", c.allTopped, c.allInactive);
        EXPECT_EQ(st.m_n, static_cast<int>(c.spots.size())) << c.what;
        EXPECT_EQ(st.m_ntopped, c.ntopped) << c.what;
        EXPECT_EQ(st.m_ninactive, c.ninactive) << c.what;
        EXPECT_EQ(st.m_nwritten, static_cast<int>(c.kept.size())) << c.what;
        int ntr = 0, nir = 0;
        for (const S& s : c.spots) {
            // The counts on reading look at the first record of a spot only, so the overlap
            // flagged 14 and 16 adds 1 here, not 2.
            ntr += s.recs[0].flag == 14 || s.recs[0].flag == 16;
            nir += s.recs[0].flag == 2;
        }
        EXPECT_EQ(st.m_ntopped_read, ntr) << c.what;
        EXPECT_EQ(st.m_ninactive_read, nir) << c.what;

        std::vector<int> got;
        const std::vector<RfReflection> out = rft::readFile("grp.raw");
        // Only the last record of a spot has a positive component, so an overlap contributes its h
        // once.
        for (const RfReflection& r : out)
            if (r.iComponentNum > 0) got.push_back(r.iHKLs.h());
        EXPECT_EQ(got, c.kept) << c.what;
        // spots written go out whole, in their order, with their records unchanged
        size_t j = 0;
        // Walks the input and steps j only for records of kept spots, so both lists stay aligned
        // across dropped ones. The bound on j prevents reading past a short output, and surplus
        // output records leave j below out.size().
        for (const RfReflection& r : in)
            if (j < out.size() && std::count(c.kept.begin(), c.kept.end(), r.iHKLs.h()) > 0) {
                EXPECT_EQ(out[j].iComponentNum, r.iComponentNum) << c.what;
                EXPECT_EQ(out[j].status.bitmask(), r.status.bitmask()) << c.what;
                ++j;
            }
        EXPECT_EQ(j, out.size()) << c.what;
        EXPECT_EQ(names(), std::set<std::string>{"grp.raw"}) << c.what;
    }
}

TEST_F(TopfiltTest, KeptCopyLiesBesideTheInputInItsForm) {
    const std::vector<RfReflection> recs = {rft::rec(1, 2, 3, 100, 10), rft::rec(2, 2, 3, 50, 5)};
    // The third argument selects the form that is read back below as RF_HKL_SHORT; the filter has
    // to preserve it.
    rft::writeFile("run1.hkl", recs, true);
    const std::string before = rft::slurp("run1.hkl");
    { std::ofstream("run1_uf.hkl") << "an older copy\n"; }
    // The older run1_uf.hkl must be replaced as a whole, hence the comparison with the bytes
    // run1.hkl had before filtering.
    const TopfiltStats st = run("run1.hkl", "_uf");
    EXPECT_EQ(st.m_nwritten, 2);
    EXPECT_EQ(rft::slurp("run1_uf.hkl"), before);
    int ier = 0;
    RfFile* fp = rfOpen("run1.hkl", "", "r", &ier);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->m_type, RF_HKL_SHORT);
    rfClose(fp);
    EXPECT_EQ(rft::readFile("run1.hkl").size(), 2u);
    EXPECT_TRUE(Listing::has("Unfiltered contents will be saved in run1_uf.hkl"));
    EXPECT_TRUE(Listing::has("Unfiltered data successfully saved in run1_uf.hkl"));
    EXPECT_TRUE(Listing::has("Filtered data successfully saved in run1.hkl"));
    EXPECT_EQ(names(), (std::set<std::string>{"run1.hkl", "run1_uf.hkl"}));
    fs::remove("run1_uf.hkl");

    // without a suffix nothing is kept and nothing else is left
    Listing::clear();
    run("run1.hkl");
    EXPECT_EQ(names(), std::set<std::string>{"run1.hkl"});
    for (const std::string& l : Listing::lines())
        EXPECT_EQ(l.find("Unfiltered"), std::string::npos) << l;

    // in another directory, with no extension
    fs::create_directory("sub");
    rft::writeFile("sub/run2", recs);
    Listing::clear();
    run("sub/run2", "_uf");
    EXPECT_EQ(names("sub"), (std::set<std::string>{"run2", "run2_uf"}));
    EXPECT_EQ(rft::readFile("sub/run2").size(), 2u);
    std::string temp;
    // The prefix has 20 characters, so substr(20) leaves the bare path. It must start in sub/,
    // beside the input and not in the working directory.
    for (const std::string& l : Listing::lines())
        if (l.rfind("Temporary filename: ", 0) == 0) temp = l.substr(20);
    EXPECT_EQ(temp.rfind("sub/topfilt", 0), 0u) << temp;
    EXPECT_EQ(temp.substr(temp.size() - 8), ".tmp.raw") << temp;
    fs::remove_all("sub");
}

TEST_F(TopfiltTest, FailuresLeaveTheInputInPlace) {
    std::string what;
    // Expected codes hold one number in the upper 16 bits and the error number below. The shift
    // binds tighter than the |, so this is (2034 << 16) + 1 = 133300225.
    EXPECT_EQ(rft::thrown([] { run("nothere.raw"); }, &what), 2034 << 16 | 1);
    EXPECT_NE(what.find("Can't open input file nothere.raw"), std::string::npos) << what;

    // an error in the pass
    RfReflection nine = rft::rec(2, 2, 3, 100, 10, 9);
    nine.iKey = 1;  // read, and refused by the writer
    // The good spot comes first, so the pass is already under way when the second record is
    // refused.
    rft::writeFile("run3.raw", {rft::rec(1, 2, 3, 100, 10), nine});
    const std::string before = rft::slurp("run3.raw");
    EXPECT_EQ(rft::thrown([] { run("run3.raw", "_uf"); }), 2003 << 16 | 3);
    EXPECT_EQ(rft::slurp("run3.raw"), before);
    // A suffix was given, yet neither run3_uf.raw nor a temporary may survive the failed pass.
    EXPECT_EQ(names(), std::set<std::string>{"run3.raw"});

    // the kept copy cannot be made: the filter fails before its pass, the input stays
    // unfiltered and nothing else is left
    RfReflection topped = rft::rec(1, 2, 3, 100, 10);
    topped.status.set(14);
    rft::writeFile("run4.raw", {topped});
    const std::string run4 = rft::slurp("run4.raw");
    // A directory holding an entry can neither be opened for writing as a file nor be replaced by
    // one.
    fs::create_directory("run4_uf.raw");
    fs::create_directory("run4_uf.raw/x");
    Listing::clear();
    // With allTopped set, the only spot would be dropped if the filter ran, so unchanged bytes
    // prove that it did not.
    EXPECT_EQ(rft::thrown([] { run("run4.raw", "_uf", true); }, &what), 2034 << 16 | 2);
    EXPECT_NE(what.find("Can't open output file run4_uf.raw"), std::string::npos) << what;
    EXPECT_TRUE(Listing::lines().empty());
    EXPECT_EQ(rft::slurp("run4.raw"), run4);
    EXPECT_EQ(names(), (std::set<std::string>{"run3.raw", "run4.raw", "run4_uf.raw"}));
    EXPECT_EQ(names("run4_uf.raw"), std::set<std::string>{"x"});
}

// Files the filter cannot make are its open errors, named, before the pass: a temporary whose
// name the input's long extension makes too long, a kept copy whose name is too long.
TEST_F(TopfiltTest, AFileThatCannotBeMadeFailsBeforeThePass) {
    struct Case {
        std::string input, suffix, named;
    };
    // Both inputs fit the usual limit of 255 bytes for a name, at 242 and 252 characters. It is
    // the derived names that do not: 248 + 11 + 4 = 263 for the kept copy.
    const std::string longExt = "a." + std::string(240, 'e');
    const std::string longName = std::string(248, 'n') + ".raw";
    const Case kCases[] = {
        {longExt, "", "topfilt"},
        {longName, "_unfiltered", std::string(248, 'n') + "_unfiltered.raw"},
    };
    for (const Case& c : kCases) {
        RfReflection topped = rft::rec(1, 2, 3, 100, 10);
        topped.status.set(14);
        rft::writeFile(c.input, {topped});
        const std::string before = rft::slurp(c.input);
        Listing::clear();
        std::string what;
        EXPECT_EQ(rft::thrown([&] { run(c.input, c.suffix, true); }, &what), 2034 << 16 | 2)
            << what;
        EXPECT_NE(what.find("Can't open output file"), std::string::npos) << what;
        EXPECT_NE(what.find(c.named), std::string::npos) << what;
        EXPECT_TRUE(Listing::lines().empty());
        EXPECT_EQ(rft::slurp(c.input), before);
        EXPECT_EQ(names(), std::set<std::string>{c.input});
        // The directory check is exact, so the input of one case must be gone before the next.
        fs::remove(c.input);
    }
}

}  // namespace
