/*
 * Splits small reflection files by sample and checks the files that result, their records, the
 * listing and the errors. Each case builds a SampCompound from a map of component to sample,
 * writes an input file of known spots, and runs sampRfSeparateSamples on it. The index h of a
 * record tells which input component it came from, so the renumbering can be read off pairs of h
 * and component number. The tests share one temporary folder and the static lines of Listing;
 * SetUp empties both, and tests that loop over cases call it again between them.
 */
#include "reflections/samp_rf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <utility>

#include "crystal/symm_lib.h"
#include "tests/reflections/rf_test_util.h"
#include "tests/shell/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using rft::Listing;
using HC = std::pair<int, int>;  // h and component number of a record

class SampRfTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("samp_rf_test", &sOld);
        // The symmetry tables are global and may have been filled by another suite in the same
        // program, so they are set up only when still empty.
        if (symmPg().empty()) symmInit();
    }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }
    void SetUp() override {
        Listing::clear();
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    }

    // A model of one component per map entry: lattice P, point group 1.
    static SampCompound model(const std::vector<int>& map) {
        // The fixed arrays have eight entries, so a map given to this helper must not be longer
        // than eight.
        const int latt[8] = {}, crysys[8] = {}, mask[8] = {};
        const int pg[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        SampCompound s;
        s.initSampleMap(static_cast<int>(map.size()), map.data(), latt, pg, crysys, mask, nullptr,
                        nullptr);
        return s;
    }
    static int split(const SampCompound& s, const std::string& base) {
        // Starts at -1 so that a call which does not set the count shows up as a wrong number of
        // files.
        int nnew = -1;
        EXPECT_EQ(sampRfSeparateSamples(s, base, "", &nnew, Listing::putLine), 0);
        return nnew;
    }
    // A set, because a directory is listed in no particular order.
    static std::set<std::string> names(const std::string& dir = ".") {
        std::set<std::string> v;
        for (const auto& e : fs::directory_iterator(dir)) v.insert(e.path().filename().string());
        return v;
    }
    static std::vector<HC> content(const std::string& name) {
        std::vector<HC> v;
        for (const RfReflection& r : rft::readFile(name))
            v.emplace_back(r.iHKLs.h(), r.iComponentNum);
        return v;
    }
    // One single spot h = c of each component c, a spot h = 10 of components 1 and 2, for four
    // components a spot h = 11 of components 3 and 4, and a spot h = 20 of component 0.
    static void input(const std::string& name, int ncomp) {
        std::vector<RfReflection> v;
        for (int c = 1; c <= ncomp; ++c) v.push_back(rft::rec(c, 1, 1, 100, 10, c));
        // A negative component number says that another record of the same spot follows, so -1 and
        // then 2 make one spot of two components.
        v.push_back(rft::rec(10, 1, 1, 100, 10, -1));
        v.push_back(rft::rec(10, 1, 1, 100, 10, 2));
        if (ncomp >= 4) {
            v.push_back(rft::rec(11, 1, 1, 100, 10, -3));
            v.push_back(rft::rec(11, 1, 1, 100, 10, 4));
        }
        // Component 0 is treated as component 1 by the split: its spot h = 20 goes wherever
        // component 1 goes.
        v.push_back(rft::rec(20, 1, 1, 100, 10, 0));
        rft::writeFile(name, v);
    }
    static fs::path sDir, sOld;
};
fs::path SampRfTest::sDir, SampRfTest::sOld;

// Checks the files and their records for several maps. For {1, 2} the spot h = 10 has components
// of both samples and appears in neither file, while {1, 1} has one sample and creates no file.
// For {-1, 1} the wanted component 2 becomes 1 and the unwanted 1 becomes 2, so h = 10 reads as -2
// and then 1: the sign that continues the spot is kept.
TEST_F(SampRfTest, EachSampleGetsItsSpotsWithComponentsRenumbered) {
    struct Case {
        std::vector<int> map;
        const char* name1;  // empty: no file for the sample
        std::vector<HC> samp1;
        const char* name2;
        std::vector<HC> samp2;
        std::vector<std::string> changes;
    };
    const Case kCases[] = {
        {{1, 1}, "", {}, "", {}, {}},
        {{-1, 1},
         "run_samp1.raw",
         {{1, 2}, {2, 1}, {10, -2}, {10, 1}, {20, 2}},
         "",
         {},
         {"   component 1 in input was re-numbered to 2 in output",
          "   component 2 in input was re-numbered to 1 in output"}},
        {{1, 2},
         "run_samp1.raw",
         {{1, 1}, {20, 1}},
         "run_samp2.raw",
         {{2, 1}},
         {"   component 2 in input was re-numbered to 1 in output"}},
        // wanted components first, then the unwanted, so no two share a number
        {{1, -1, 1},
         "run_samp1.mul",
         {{1, 1}, {2, 3}, {3, 2}, {10, -1}, {10, 3}, {20, 1}},
         "",
         {},
         {"   component 2 in input was re-numbered to 3 in output",
          "   component 3 in input was re-numbered to 2 in output"}},
        {{1, 1, 2, 2},
         "run_samp1.mul",
         {{1, 1}, {2, 2}, {10, -1}, {10, 2}, {20, 1}},
         "run_samp2.mul",
         {{3, 1}, {4, 2}, {11, -1}, {11, 2}},
         {"   component 3 in input was re-numbered to 1 in output",
          "   component 4 in input was re-numbered to 2 in output"}},
        // an entry of 0 is sample 1
        {{0, 2},
         "run_samp1.raw",
         {{1, 1}, {20, 1}},
         "run_samp2.raw",
         {{2, 1}},
         {"   component 2 in input was re-numbered to 1 in output"}},
    };
    for (const Case& c : kCases) {
        const std::string what = ::testing::PrintToString(c.map);
        SetUp();
        input("run.raw", static_cast<int>(c.map.size()));
        const int nnew = split(model(c.map), "run.raw");
        // The input file has to survive the split, so it belongs to the expected names and is
        // taken off again when the new files are counted.
        std::set<std::string> want = {"run.raw"};
        for (const char* n : {c.name1, c.name2})
            if (*n != '\0') want.insert(n);
        EXPECT_EQ(names(), want) << what;
        EXPECT_EQ(nnew, static_cast<int>(want.size()) - 1) << what;
        if (*c.name1 != '\0') {
            EXPECT_EQ(content(c.name1), c.samp1) << what;
        }
        if (*c.name2 != '\0') {
            EXPECT_EQ(content(c.name2), c.samp2) << what;
        }
        // Only the renumbering lines are compared here. A component that keeps its number gets no
        // line, which is why the list is empty for {1, 1}.
        std::vector<std::string> changes;
        for (const std::string& l : Listing::lines())
            if (l.rfind("   component ", 0) == 0) changes.push_back(l);
        EXPECT_EQ(changes, c.changes) << what;
    }
}

// The component count is one of records, not of different components: sample 1 holds h = 1 and h =
// 20, both component 1 after the split, and is listed with 2 components in 2 reflections.
TEST_F(SampRfTest, ListingNamesTheFileAndItsCounts) {
    input("run.raw", 2);
    split(model({1, 2}), "run.raw");
    const std::vector<std::string> want = {
        "",
        "Separate reflection file written containing sample 1: run_samp1.raw",
        "   file contains 2 components in 2 reflections",
        "",
        "Separate reflection file written containing sample 2: run_samp2.raw",
        "   file contains 1 components in 1 reflections",
        "   component 2 in input was re-numbered to 1 in output",
    };
    EXPECT_EQ(Listing::lines(), want);
}

// A sample with several wanted components gets the multi-component extension of the input's form,
// one with satellite indices gets .ram, and the others keep the input's extension. With the map
// {1, 2, 2} only sample 2 changes its extension.
TEST_F(SampRfTest, ExtensionFollowsTheSampleAndTheInputForm) {
    struct Case {
        const char* base;
        bool modulated;
        std::set<std::string> files;
    };
    const Case kCases[] = {
        {"run._rb", false, {"run._rb", "run_samp1._rb", "run_samp2.mub"}},
        {"run.raw", false, {"run.raw", "run_samp1.raw", "run_samp2.mul"}},
        {"run._rb", true, {"run._rb", "run_samp1._rb", "run_samp2.ram"}},
        {"run.raw", true, {"run.raw", "run_samp1.raw", "run_samp2.ram"}},
    };
    for (const Case& c : kCases) {
        SetUp();
        input(c.base, 3);
        SampCompound s = model({1, 2, 2});
        if (c.modulated) s.m_Sample[1].m_nSatIndices = 1;
        EXPECT_EQ(split(s, c.base), 2);
        EXPECT_EQ(names(), c.files) << c.base << c.modulated;
        // The names are sorted and '.' comes before '_', so the input is first and the file of
        // sample 2 is last.
        const std::string second = *std::prev(c.files.end());
        EXPECT_EQ(content(second), (std::vector<HC>{{2, 1}, {3, 2}})) << second;
    }
    // beside the input
    fs::create_directory("sub");
    input("sub/run.raw", 2);
    EXPECT_EQ(split(model({1, 2}), "sub/run.raw"), 2);
    EXPECT_EQ(names("sub"), (std::set<std::string>{"run.raw", "run_samp1.raw", "run_samp2.raw"}));
}

// Three failures are provoked: an input that is not there, a record the output form cannot hold,
// and an output name that cannot be opened. Each error has to carry its own code below facility
// 2014 and name the file concerned.
TEST_F(SampRfTest, FailuresNameTheFileAndKeepEarlierFiles) {
    std::string what;
    int nnew = -1;
    EXPECT_EQ(
        rft::thrown(
            [&] {
                sampRfSeparateSamples(model({1, 2}), "nothere.raw", "", &nnew, Listing::putLine);
            },
            &what),
        2014 << 16 | 13);
    EXPECT_NE(what.find("Can't open input reflection file for sample separation: nothere.raw"),
              std::string::npos)
        << what;

    // a peak sum the modulated form cannot hold, in sample 2's file
    std::vector<RfReflection> v = {rft::rec(1, 1, 1, 100, 10, 1), rft::rec(2, 1, 1, 100, 10, 2)};
    // This sum fits the 32-bit field of the binary input but not the nine columns of a text form,
    // so reading succeeds and only the write of sample 2 fails.
    v[1].iPkSum = 2000000000;
    rft::writeFile("big._rb", v);
    // a file of an earlier split under the failing name is replaced only by a whole new one
    const std::vector<RfReflection> earlier = {rft::rec(7, 1, 1, 50, 5, 1)};
    rft::writeFile("big_samp2.ram", earlier);
    SampCompound s = model({1, 2});
    s.m_Sample[1].m_nSatIndices = 1;
    EXPECT_EQ(rft::thrown([&] { sampRfSeparateSamples(s, "big._rb", "", &nnew, Listing::putLine); },
                          &what),
              2014 << 16 | 15);
    EXPECT_NE(
        what.find("Error writing output reflection file for sample separation: big_samp2.ram"),
        std::string::npos)
        << what;
    // The file of sample 1 was complete before the failure and stays, and no temporary may be left
    // beside it.
    EXPECT_EQ(names(), (std::set<std::string>{"big._rb", "big_samp1._rb", "big_samp2.ram"}));
    EXPECT_EQ(content("big_samp2.ram"), (std::vector<HC>{{7, 1}}));
    fs::remove("big_samp2.ram");

    // an output name the file system refuses: the open's error, naming it
    const std::string base(248, 'r');
    // With its extension the input name has 252 characters and is accepted; the added "_samp1"
    // makes 258, above the 255 that common file systems allow.
    input(base + ".raw", 2);
    EXPECT_EQ(
        rft::thrown(
            [&] {
                sampRfSeparateSamples(model({1, 2}), base + ".raw", "", &nnew, Listing::putLine);
            },
            &what),
        2014 << 16 | 14);
    EXPECT_NE(what.find("output reflection file for sample separation: " + base + "_samp"),
              std::string::npos)
        << what;
    // The three files are the two left from the part before and the long-named input, so the
    // failed open has added nothing.
    EXPECT_EQ(names().size(), 3u);
}

}  // namespace
