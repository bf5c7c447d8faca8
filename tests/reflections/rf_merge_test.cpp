// The external sort and merge of whole files: the order of records and spots, equivalent
// indices keyed alike, merges through intermediate files, inputs refused as outputs; and the
// matching of two files' records within two frames. The sort's memory is tested in
// rf_sort_test.cpp, a process per case.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/samp_lib.h"
#include "crystal/symm_lib.h"
#include "reflections/rf_lib.h"
#include "tests/reflections/rf_file_test_util.h"
#include "xrayc/err_lib.h"

namespace {

using namespace rfftest;

// Shared by all tests of the file and emptied only by a test's own clear(). A test that checks the
// lines clears them just before the run it looks at; otherwise output of earlier sorts would shift
// the indices.
std::vector<std::string> gLines;
int collect(const std::string& s) {
    gLines.push_back(s);
    return 0;
}

// One sample of two components, both of the monoclinic Laue class 2/m (b unique).
SampCompound monoclinic() {
    // The point-group table has to be filled before 2/m is looked up below. The test for an empty
    // table keeps a second call in the same process from filling it again.
    if (symmPg().empty()) symmInit();
    SampCompound s;
    // Both entries name sample 1, and m_iComp numbers the components 1 and 2. These values count
    // from one, while the subscripts, as in m_Sample[0], count from zero.
    s.m_iMap(0) = s.m_iMap(1) = 1;
    s.m_iComp(0) = 1;
    s.m_iComp(1) = 2;
    s.m_nTotalComponents = 2;
    s.nSamples(1);
    s.s_nComponents(0, 2);
    s.sc_nInFile(0, 0, 0);
    s.sc_nInFile(0, 1, 1);
    s.m_Sample[0].m_iPointgp = symmGetByName("2/m").m_ipointgp;
    s.m_Sample[0].m_iFriedel = 1;
    return s;
}

// The defaults make two calls with equal component and indices the same observation, so a case
// spells out only what differs. z goes to xyzObs[2], the frame coordinate that both comparisons
// use.
RfReflection obs(int comp, int h, int k, int l, int batch = 1, float z = 5.0f, float i = 100.0f) {
    RfReflection r = rec(comp, 0, false, h);
    r.iHKLs = HKLs(h, k, l, 0, 0, 0);
    r.iBatNo = batch;
    r.xyzObs[2] = z;
    r.fI = i;
    return r;
}

TEST_F(RfGroupTest, SortAndMergeStopAtALineTheReaderRefuses) {
    // a Lorentz factor that is not a number, a long line cut among full ones
    const std::string good = write("bad1.raw", {obs(1, 1, 2, 3), obs(1, 2, 2, 3), obs(1, 3, 2, 3)});
    const std::vector<int> widths = formWidths(3, 39);
    struct Case {
        std::string line2;
        int item;
    };
    // Items 1 to 34 fill the first 219 columns of a long line. The line cut to 221 characters
    // therefore keeps two characters of item 35, and that is the item to be named.
    const Case kCases[] = {{withItem(good.substr(256, 256), widths, 34, "nan"), 34},
                           {good.substr(256, 221) + "\n", 35}};
    const SampCompound s = monoclinic();
    for (const Case& c : kCases) {
        spit("bad1.raw", good.substr(0, 256) + c.line2 + good.substr(512));
        // Without a model rfSort merges its inputs, with one it sorts them. Both modes read the
        // records and must stop with the same line and item.
        for (const SampCompound* m : {static_cast<const SampCompound*>(nullptr), &s}) {
            std::string what;
            EXPECT_EQ(
                rfCode([&] { rfSort({"bad1"}, ".raw", "sorted.raw", "", m, collect, 0); }, &what),
                1);
            EXPECT_NE(what.find("line#,item#,file= 2," + std::to_string(c.item) + ",bad1.raw"),
                      std::string::npos)
                << what;
        }
    }
}
TEST(RfCmp, OrdersByKeyIndicesBatchThenFrameWithinTwo) {
    struct Case {
        std::function<void(RfReflection*)> change;  // applied to the second record
        int want;
    };
    // Frames count only when more than two apart: 1.5 either way gives 0, 2.5 later gives -1. Such
    // a comparison is not transitive. Frames 10, 11.5 and 13 are equal in neighbouring pairs, yet
    // the first comes before the third, so rfcmp can pair records but cannot be the order of a
    // sort.
    const Case kCases[] = {
        {[](RfReflection*) {}, 0},
        {[](RfReflection* r) { r->xyzObs[2] += 1.5f; }, 0},
        {[](RfReflection* r) { r->xyzObs[2] -= 1.5f; }, 0},
        {[](RfReflection* r) { r->xyzObs[2] += 2.5f; }, -1},
        {[](RfReflection* r) { r->xyzObs[2] -= 2.5f; }, 1},
        {[](RfReflection* r) { r->iKey += 1; }, -1},
        {[](RfReflection* r) { r->iHKLs.p(-1); }, 1},
        {[](RfReflection* r) { r->iBatNo += 1; }, -1},
        {[](RfReflection* r) { r->fI += 1000.0f; }, 0},
        {[](RfReflection* r) { r->iComponentNum = 5; }, 0},
    };
    for (const Case& c : kCases) {
        const RfReflection a = fullRecord();
        RfReflection b = a;
        c.change(&b);
        EXPECT_EQ(rfcmp(a, b), c.want);
        // Swapping the arguments may only flip the sign, so the result tells which record comes
        // first whichever way they are passed.
        EXPECT_EQ(rfcmp(b, a), -c.want);
    }
}

TEST(RfSortCompare, OrdersSpotsByTheirPrimeRecords) {
    auto spot = [](std::vector<RfReflection> recs) { return RfMulti(recs.data(), recs.size(), 0); };
    const RfReflection base = obs(1, 1, 2, 3);
    // Each variant starts from a fresh copy of base, so only the member that f changes can decide
    // the comparison.
    auto with = [&](const std::function<void(RfReflection*)>& f) {
        RfReflection r = base;
        f(&r);
        return spot({r});
    };
    const RfMulti one = spot({base});
    // each second spot comes strictly after the first, by the first rule that differs
    const std::pair<RfMulti, RfMulti> kAfter[] = {
        {one, with([](RfReflection* r) { r->iKey = 1; })},
        {one, with([](RfReflection* r) { r->iComponentNum = -2; })},
        {one, with([](RfReflection* r) { r->iHKLs.n(1); })},
        {one, spot({obs(-2, 9, 9, 9), base})},  // an overlap after the single reflection
        {one, with([](RfReflection* r) { r->iBatNo = 2; })},
        {one, with([](RfReflection* r) { r->xyzObs[2] = 5.01f; })},
        {one, with([](RfReflection* r) { r->fI = 100.5f; })},
        {with([](RfReflection* r) { r->iComponentNum = 2; }),
         with([](RfReflection* r) { r->iComponentNum = 2, r->iHKLs.h(2); })},
    };
    // The order has to be strict: true one way, false the other. There is no tolerance as in
    // rfcmp, so frame 5.01 already comes after 5.0. Component -2 comes after 1, where a signed
    // comparison would put it before.
    for (const auto& [a, b] : kAfter) {
        EXPECT_TRUE(rfSortCompare(&a, &b, nullptr));
        EXPECT_FALSE(rfSortCompare(&b, &a, nullptr));
    }
    // component numbers compare by magnitude, other members not at all
    const RfMulti minus = with([](RfReflection* r) { r->iComponentNum = -1, r->fSigma = 7; });
    // False both ways makes the two spots equivalent for the sort, although their signs and sigmas
    // differ.
    EXPECT_FALSE(rfSortCompare(&one, &minus, nullptr));
    EXPECT_FALSE(rfSortCompare(&minus, &one, nullptr));
}

TEST_F(RfGroupTest, SortKeysEquivalentsAndKeepsOverlapsWhole) {
    const SampCompound s = monoclinic();
    // (1,2,3) and (-1,2,-3) are equivalent under 2/m; (-1,-2,-3) is their Friedel mate
    write("unsorted.raw", {obs(1, 4, 0, 0), obs(1, -1, 2, -3, 2), obs(-2, 7, 7, 7), obs(2, 1, 2, 3),
                           obs(1, 1, 2, 3), obs(1, 1, 2, 3, 1, 5.0f, 50.0f), obs(1, -1, -2, -3)});
    gLines.clear();
    rfSort({"unsorted"}, ".raw", "sorted", ".raw", &s, collect, 0);
    int ier;
    RfFile* fp = rfOpen("sorted.raw", "", "r", &ier, false);
    std::vector<std::vector<int>> got;  // per spot: key, component, h, k, l, I of every record
    RfMulti m;
    while (rfReadMulti(fp, RfMask(), 0, &m) == 0) {
        std::vector<int> v;
        for (int i = 0; i < m.n(); ++i) {
            const RfReflection& r = *m.p(i);
            // Six numbers per record, so an overlap of two records fills one entry with twelve. If
            // the sort tore it apart, there would be an extra entry.
            v.insert(v.end(), {r.iKey, r.iComponentNum, r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l(),
                               static_cast<int>(r.fI)});
        }
        got.push_back(v);
    }
    rfClose(fp);
    // the key is the packing of the largest equivalent
    const int k123 = packed(1, 2, 3), k400 = packed(4, 0, 0), k777 = packed(7, 7, 7);
    const std::vector<std::vector<int>> want = {
        {k123, 1, -1, -2, -3, 100},
        {k123, 1, -1, 2, -3, 100},
        {k123, 1, 1, 2, 3, 50},  // equal but for the intensity
        {k123, 1, 1, 2, 3, 100},
        {k777, -2, 7, 7, 7, 100, k123, 2, 1, 2, 3, 100},  // whole, after component 1
        {k400, 1, 4, 0, 0, 100},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(gLines[1], "Sorting input files:");
    EXPECT_EQ(gLines[2], std::string(14, ' ') + "1 " + "unsorted.raw");
    EXPECT_EQ(gLines[4], "Sorting to output file sorted.raw");
    EXPECT_EQ(gLines[6].rfind("Beginning sort with ", 0), 0u);
    // Stops the test if lines are missing, since the last two are indexed below.
    ASSERT_EQ(gLines.size(), 9u);
    // Seven records give six spots because the record of component -2 opens a spot that the
    // following one, of component 2, completes.
    EXPECT_EQ(gLines[7], "         7 spot components in 6 spots read from file   1--unsorted.raw");
    EXPECT_EQ(gLines[8], "         7 spot components in 6 spots written to file sorted.raw");
}

TEST_F(RfGroupTest, MergeOfSortedFilesEqualsOneSortOfAll) {
    const SampCompound s = monoclinic();
    std::vector<RfReflection> a, b;
    for (int i = 0; i < 40; ++i) {
        a.push_back(obs(1 + i % 2, i % 5 - 2, i % 3, 1, 1 + i % 2, 1.0f + i % 4, 10.0f));
        b.push_back(obs(1 + i % 2, i % 4 - 1, i % 3, 1, 1, 1.0f + i % 3, 10.0f + i % 2));
    }
    // The sort does not compare iPkSum, so it serves as a tag for records that are otherwise
    // equal. The records of b repeat every 12, so b[0] and b[12] differ only in their tags 100 and
    // 112, and a[36] equals b[0] but for 36 against 100. The byte comparison below thus also
    // checks that ties come out in the same order from a merge as from one sort.
    for (size_t i = 0; i < a.size(); ++i) a[i].iPkSum = int(i), b[i].iPkSum = 100 + int(i);
    write("a.raw", a);
    write("b.raw", b);
    rfSort({"a"}, ".raw", "a_sorted.raw", "", &s, collect, 0);
    rfSort({"b"}, ".raw", "b_sorted.raw", "", &s, collect, 0);
    // The reference takes both unsorted files in one run, a before b, which is the order in which
    // the merge gets them.
    rfSort({"a", "b"}, ".raw", "both.raw", "", &s, collect, 0);
    gLines.clear();
    rfSort({"a_sorted", "b_sorted"}, ".raw", "merged", ".raw", nullptr, collect, 1);
    EXPECT_EQ(slurp("merged.raw"), slurp("both.raw"));
    const std::vector<std::string> want = {
        "",
        "Merging input files",
        "              1 a_sorted.raw",
        "              2 b_sorted.raw",
        "",
        "Merging to output file: merged.raw",
        "        40 spot components in 40 spots read from file   1--a_sorted.raw",
        "        40 spot components in 40 spots read from file   2--b_sorted.raw",
        "",
        "        80 spot components in 80 spots written to file merged.raw"};
    EXPECT_EQ(gLines, want);
}

TEST_F(RfGroupTest, MergeOfManyFilesPassesThroughIntermediateFilesAndRemovesThem) {
    // 40 inputs: 32 merged into an intermediate file, which heads the other 8
    const SampCompound s = monoclinic();
    std::vector<std::string> names;
    std::vector<RfReflection> all;
    for (int f = 0; f < 40; ++f) {
        std::vector<RfReflection> recs;
        for (int i = 0; i < 5; ++i) {
            // Since h repeats every four files, files 0, 4 and so on up to 36 hold equal records
            // that differ only in the tag 100 * f + i. Ties thus run across the intermediate file
            // and the eight inputs left. If that file did not come first, records tagged 3200 and
            // up would precede equal ones tagged below 3200.
            RfReflection r = obs(1, (f + i) % 4, i % 2, 1, 1, 1.0f + i, 10.0f);
            r.iPkSum = 100 * f + i;
            recs.push_back(r);
        }
        names.push_back("part" + std::to_string(f));
        write(names.back() + ".raw", recs);
        rfSort({names.back()}, ".raw", names.back() + "_s.raw", "", &s, collect, 0);
        // From here the name stands for the sorted file, because a merge expects inputs that are
        // already in order.
        names.back() += "_s";
        // Appended in file order, so that the single sort meets equal records in the same sequence
        // as the merge.
        all.insert(all.end(), recs.begin(), recs.end());
    }
    write("whole.raw", all);
    rfSort({"whole"}, ".raw", "whole_s.raw", "", &s, collect, 0);
    gLines.clear();
    rfSort(names, ".raw", "merged40.raw", "", nullptr, collect, 0);
    EXPECT_EQ(slurp("merged40.raw"), slurp("whole_s.raw"));
    EXPECT_EQ(gLines.back(),
              "       200 spot components in 200 spots written to file merged40.raw");
    for (const auto& e : fs::directory_iterator(".")) {
        const std::string n = e.path().filename();
        EXPECT_EQ(n.find("sortExt"), std::string::npos) << n;
        EXPECT_EQ(n.find("zentaTemp"), std::string::npos) << n;
    }
}

TEST_F(RfGroupTest, MergeRefusesAnInputAsOutputAndReportsFileErrors) {
    write("in1.raw", {obs(1, 1, 2, 3)});
    write("in2.raw", {obs(1, 1, 2, 4)});
    const std::string before = slurp("in2.raw");
    fs::create_hard_link("in2.raw", "alias.raw");
    // One file under three names: its plain name, a path with a leading dot, and a hard link. The
    // link shares no text with in2, so comparing names is not enough to recognise it.
    for (const char* out : {"in2", "./in2.raw", "alias"}) {
        std::string what;
        EXPECT_EQ(rfCode(
                      [&] {
                          rfSort({"in1", "in2"}, ".raw", out, ".raw", nullptr, collect, 0);
                      },
                      &what),
                  21)
            << out;
        EXPECT_NE(what.find("Merge output is also one of its input files: "), std::string::npos);
    }
    // The refusal has to come before the output is opened for writing, which would have emptied
    // the input.
    EXPECT_EQ(slurp("in2.raw"), before);

    // a missing input stops the run with the library's input error naming it, in either mode
    const SampCompound model = monoclinic();
    for (const SampCompound* m : {static_cast<const SampCompound*>(nullptr), &model}) {
        try {
            rfSort({"in1", "absent"}, ".raw", "out.raw", "", m, collect, 0);
            // A run that returns normally would skip the checks in the handler, so reaching this
            // line must itself count as a failure.
            ADD_FAILURE() << "no error";
        } catch (const xrayc::XCErr& e) {
            // Here the code is the plain errno value of the failed open.
            EXPECT_EQ(e.get(), ENOENT);
            EXPECT_NE(std::string(e.what()).find("Can't open sortExtMerge input file absent"),
                      std::string::npos)
                << e.what();
        }
    }
    // An input that cannot be opened leaves no output behind, not even an empty one.
    EXPECT_FALSE(fs::exists("out.raw"));
    // an output that cannot be opened, in sort mode even without a spot to write: refused
    // before the sort, with its reason
    write("none.raw", {});
    const SampCompound s = monoclinic();
    for (const char* in : {"in1", "none"}) {
        try {
            rfSort({in}, ".raw", "nodir/out.raw", "", &s, collect, 0);
            ADD_FAILURE() << "no error";
        } catch (const xrayc::XCErr& e) {
            // The code is not an errno value in this case, so the system's reason is checked in
            // the message text.
            EXPECT_EQ(e.get(), 2003 << 16 | 24);
            EXPECT_NE(std::string(e.what()).find(
                          "Can't open output file nodir/out.raw: No such file or directory"),
                      std::string::npos)
                << e.what();
        }
    }
    // the output's close is checked: a full device is a write error, not a finished output
    try {
        // /dev/full can be opened but fails writes with ENOSPC. Two short records may sit in the
        // stream's buffer until it is flushed, so the failure can first appear at the close.
        rfSort({"in1", "in2"}, ".raw", "/dev/full", "", nullptr, collect, 0);
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), ENOSPC);
        EXPECT_NE(std::string(e.what()).find("Can't write to sortExtMerge output file /dev/full"),
                  std::string::npos)
            << e.what();
    }
    // Checked after all the failing runs above, so a temporary file left by one of them is noticed
    // here.
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos);
}

// Empty lines are kept, but text after the last line feed is dropped: "a\n\nb" gives "a" and an
// empty string.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        v.push_back(text.substr(at, nl - at));
    return v;
}

TEST_F(RfFileTest, MatchingPairsRecordsWithinTwoFrames) {
    std::vector<RfReflection> first, second;
    for (int i = 0; i < 9; ++i) {
        // Intensities run from 100 to 900, and the second file holds half of each with a factor
        // fCorLPAF of 3 against 2. The ratios expected below are therefore known beforehand.
        RfReflection r = obs(1, i, 1, 2, 1, 10.0f, 100.0f * (i + 1));
        r.iKey = 1000 + i;
        r.iSTL = 2500 + i;
        r.fCorLPAF = 2.0f;
        first.push_back(r);
        RfReflection t = r;
        t.fCorLPAF = 3.0f;
        t.fI = r.fI * 0.5f;
        if (i == 3) t.xyzObs[2] += 1.5f;  // still the same observation
        if (i == 5) t.xyzObs[2] += 2.5f;  // another one
        second.push_back(t);
    }
    // rfMatch takes no arguments and works on fixed file names, so the inputs must be written
    // under exactly these.
    write("deskew05_0m.raw", first);
    write("deskew03_0m.raw", second);
    testing::internal::CaptureStdout();
    rfMatch();
    const std::vector<std::string> out = linesOf(testing::internal::GetCapturedStdout());
    const std::vector<std::string> want = {"Open FS:  0",
                                           "Open FE:  0",
                                           "Open GS:  0",
                                           "Open GE:  0",
                                           "Open XS:  0",
                                           "Open XE:  0",
                                           "Open COMBINED",
                                           "Open ER:  0",
                                           "Open SR:  0",
                                           "Open PL:  0",
                                           "MATCHES = 8;  FILE1 EXTRAS = 1;  FILE2 EXTRAS = 1"};
    // Guards the range and the subscripts below, which reach up to element want.size() + 2.
    ASSERT_GE(out.size(), want.size() + 3);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + want.size()), want);
    // The line between the match counts and this one holds the ratios; it is checked in the second
    // run, where they are exactly 1.
    EXPECT_EQ(out[want.size() + 1], "Sorting...");
    EXPECT_EQ(out[want.size() + 2], "Writing combined output");
    EXPECT_EQ(readAll("deskew05_match.raw").size(), 8u);
    EXPECT_EQ(readAll("deskew03_extra.raw").size(), 1u);
    const std::vector<RfReflection> extra = readAll("deskew05_extra.raw");
    ASSERT_EQ(extra.size(), 1u);
    // The record with h = 5 was moved by 2.5 frames, so it finds no partner and is an extra in
    // both files.
    EXPECT_EQ(extra[0].iHKLs.h(), 5);
    const std::vector<RfReflection> lp = readAll("deskew05_replace.raw");
    const std::vector<RfReflection> swapped = readAll("deskew03_replace.raw");
    ASSERT_EQ(lp.size(), 8u);
    EXPECT_FLOAT_EQ(lp[0].fI, 150.0f);  // 100 times 3 / 2
    // The second file's record keeps its intensity of 50 and only takes over the factor 2 of its
    // partner.
    EXPECT_FLOAT_EQ(swapped[0].fI, 50.0f);
    EXPECT_FLOAT_EQ(swapped[0].fCorLPAF, 2.0f);

    // every fourth pair by decreasing intensity: the 1st and the 5th of 900, 800, 700, 500,
    // 400 (1.5 frames apart), 300, 200, 100
    const std::vector<std::string> table = linesOf(slurp("deskew05_03.combined"));
    ASSERT_EQ(table.size(), 2u);
    // The row shows the strongest pair, h = 8: 2.000 is 900 / 450, 1.500 is 3 / 2, and 0.2508 is
    // its iSTL of 2508 divided by 10000.
    EXPECT_EQ(table[0],
              "   8    1    2    1    900.000     12.500    450.000     12.500   100.25   200.50"
              "    10.00   2.000   1.500    0.95   0.2508");
    EXPECT_EQ(table[1].substr(0, 20), "   3    1    2    1 ");
    const std::vector<std::string> plot = linesOf(slurp("deskew05_03.plt"));
    // Seven heading lines and one point for each of the two pairs in the table.
    ASSERT_EQ(plot.size(), 9u);
    EXPECT_EQ(plot[0], "!@!XST/L");
    EXPECT_EQ(plot[6], "!@!L0.0, 0.5,0.0,1.5");
    EXPECT_EQ(plot[7], "     0.251,      0.500");

    // identical inputs: only pairs, ratios 1; the pair whose second intensity is 0.5 is in
    // the table, not in the plot
    write("deskew03_0m.raw", first);
    // Both files are rewritten from the changed records, so all nine pair exactly, and this one
    // becomes the weakest and last by intensity.
    first[0].fI = 0.5f;
    write("deskew05_0m.raw", first);
    write("deskew03_0m.raw", first);
    testing::internal::CaptureStdout();
    rfMatch();
    const std::vector<std::string> same = linesOf(testing::internal::GetCapturedStdout());
    EXPECT_EQ(same[10], "MATCHES = 9;  FILE1 EXTRAS = 0;  FILE2 EXTRAS = 0");
    EXPECT_EQ(same[11], "I(1/2) = 1.000000   Lp(1/2) = 1.000000");
    EXPECT_TRUE(readAll("deskew05_extra.raw").empty());
    EXPECT_EQ(linesOf(slurp("deskew05_03.combined")).size(), 3u);  // pairs 1, 5 and 9
    EXPECT_EQ(linesOf(slurp("deskew05_03.plt")).size(), 9u);       // the 0.5 pair is last

    // a fixed file that cannot be opened stops the run
    fs::remove("deskew03_0m.raw");
    const std::string before = slurp("deskew05_match.raw");
    testing::internal::CaptureStdout();
    std::string what;
    EXPECT_EQ(rfCode([] { rfMatch(); }, &what), 22);
    const std::vector<std::string> opened = linesOf(testing::internal::GetCapturedStdout());
    // The first input opens, the second fails, and no later file is tried. The output of the
    // earlier run therefore stays as it was, which the last check confirms.
    EXPECT_EQ(opened, (std::vector<std::string>{"Open FS:  0", "Open FE:  -1"}));
    EXPECT_NE(what.find("Can't open file for matching: deskew03_0m.raw"), std::string::npos);
    EXPECT_EQ(slurp("deskew05_match.raw"), before);
}

}  // namespace
