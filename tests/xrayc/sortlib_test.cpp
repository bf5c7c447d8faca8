/*
 * Exercises an external record sort and its merge step through real files: tests write fixed-size
 * records into a folder made fresh for each test, run the sort or the merge, often under a small
 * memory budget, and read the output back. Records carry a sequence number besides the key, so the
 * checks can tell lost, changed and reordered records apart even when many keys are equal. Output
 * classes derived from the library's own bring on a full disk, count closes or send a signal,
 * which drives the failure paths. Many tests also list the folder, since run and intermediate
 * files must be gone however the sort ended.
 */
#include "xrayc/sortlib.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/xrayc/uniq_names.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/sig_lib.h"

namespace fs = std::filesystem;

namespace {

// The upper 16 bits hold 2017 and the lower 16 the error number, so SortCode(3) is 132186112 + 3 =
// 132186115. An n of 65536 or more would spill into the upper part. Failures of the system are
// expected as bare errno values instead, such as ENOENT.
constexpr int SortCode(int n) {
    return (2017 << 16) | n;
}

// A test record: the sort key, where the record came from, and padding to a realistic size.
struct Rec {
    // Must stay the first field, because keyBefore reads the four bytes at offset 0 of the raw
    // record.
    uint32_t key;
    // Has to be unique within the records given to expectSorted, which looks records up by it and
    // divides it by the run length to find the run.
    uint32_t seq;
    char pad[24];
};
// 4 + 4 + 24 = 32 bytes with no gaps between the fields, which is what lets the tests compare
// whole records with memcmp. Budgets are written as multiples of this size.
constexpr int RS = sizeof(Rec);

// A strict order: for equal keys it returns false both ways round, so the sort sees a tie and has
// to keep the input order by itself.
bool keyBefore(const void* a, const void* b, void* user) {
    // The user pointer is optional, but when given it must point to a long, which counts the
    // comparisons.
    if (user) ++*static_cast<long*>(user);
    uint32_t ka, kb;
    // The records arrive as plain bytes, so the keys are copied out rather than read through a
    // cast pointer that might not be aligned.
    std::memcpy(&ka, a, 4);
    std::memcpy(&kb, b, 4);
    return ka < kb;
}

class SortLib : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/sortlib_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // The trailing slash makes this a folder to be used as a default for file names. Some
        // tests append x.dat to it so that a bare name also takes its extension from the default.
        m_dflt = m_dir + "/";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    void writeRecs(const std::string& name, const std::vector<Rec>& recs) const {
        // Opening truncates an existing file, so a loop over cases can write the same name again.
        // An empty vector still creates the file, with zero bytes.
        std::ofstream f(path(name), std::ios::binary);
        f.write(reinterpret_cast<const char*>(recs.data()), recs.size() * RS);
        ASSERT_TRUE(f.good());
    }
    std::vector<Rec> readRecs(const std::string& name) const {
        std::ifstream f(path(name), std::ios::binary);
        std::vector<Rec> v;
        // A tail shorter than one record makes the read fail and is dropped, so callers that care
        // about completeness compare the number of records too.
        Rec r;
        while (f.read(reinterpret_cast<char*>(&r), RS)) v.push_back(r);
        return v;
    }
    // Records with keys drawn from [0, keys) and seq numbering them from first.
    static std::vector<Rec> makeRecs(int count, uint32_t keys, uint32_t first, unsigned seed) {
        // The sequence of mt19937 is fixed by the standard, and a plain remainder adds nothing
        // that depends on the library, so one seed gives the same records everywhere.
        std::mt19937 gen(seed);
        std::vector<Rec> v(count);
        for (int i = 0; i < count; ++i) {
            v[i] = Rec{};
            v[i].key = gen() % keys;
            v[i].seq = first + i;
            // Only the text and its terminator are written; the rest of pad stays zero, so every
            // byte of a record has a known value when records are compared.
            std::snprintf(v[i].pad, sizeof v[i].pad, "rec %d", i);
        }
        return v;
    }
    // Files in the directory other than the named ones.
    std::vector<std::string> strayFiles(const std::vector<std::string>& known) const {
        // Works one way only: a known name that is absent is not reported, so tests may list an
        // output that need not exist. Leaving the output out of the list, on the other hand,
        // demands that it was not created.
        std::vector<std::string> stray;
        for (const auto& e : fs::directory_iterator(m_dir)) {
            const std::string n = e.path().filename().string();
            if (std::find(known.begin(), known.end(), n) == known.end()) stray.push_back(n);
        }
        return stray;
    }

    std::string m_dir, m_dflt;
};

// Sorted by key, unchanged records of the input, and equal keys in input order wherever both
// records came from one run (seq / perRun numbers the run).
void expectSorted(const std::vector<Rec>& in, const std::vector<Rec>& out, int perRun) {
    // A failed ASSERT here leaves only this helper, not the test that called it. The size and
    // permutation checks come first because the later loop relies on every output seq being found
    // in the input.
    ASSERT_EQ(out.size(), in.size());
    std::vector<uint32_t> a, b;
    for (const auto& r : in) a.push_back(r.seq);
    for (const auto& r : out) b.push_back(r.seq);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b) << "not a permutation";
    // Looking the original up by seq shows whether the padding and key travelled together with it,
    // which a check of the key order alone would miss.
    std::map<uint32_t, Rec> bySeq;
    for (const auto& r : in) bySeq[r.seq] = r;
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(std::memcmp(&out[i], &bySeq[out[i].seq], RS), 0) << "record changed at " << i;
        if (i == 0) continue;
        ASSERT_LE(out[i - 1].key, out[i].key) << "order broken at " << i;
        // Integer division gives the run. With perRun 100, seqs 120 and 180 are both in run 1, so
        // 120 must come first, while 80 and 120 lie in runs 0 and 1 and are not compared. A perRun
        // above the highest seq puts everything in run 0 and so demands full stability.
        if (out[i - 1].key == out[i].key && out[i - 1].seq / perRun == out[i].seq / perRun) {
            ASSERT_LT(out[i - 1].seq, out[i].seq) << "equal keys reordered within a run at " << i;
        }
    }
}

TEST_F(SortLib, SortsFarBeyondBudgetThroughIntermediateMerges) {
    // 100 records per run and 5000 records: 50 runs, so the merge goes through an
    // intermediate file; few keys, so equal keys meet within runs and across them.
    const auto in1 = makeRecs(3000, 97, 0, 1);
    const auto in2 = makeRecs(2000, 97, 3000, 2);
    writeRecs("a.dat", in1);
    writeRecs("b.dat", in2);
    // The second input is named just b: the folder and the .dat extension both have to come from
    // the default name for b.dat to be found.
    xrayc::SortInputFile fa(path("a.dat"), "", RS, nullptr), fb("b", m_dflt + "x.dat", RS, nullptr);
    xrayc::SortOutputFile out(path("out.srt"), "", RS, nullptr);
    xrayc::SortInputFile tin;
    xrayc::SortOutputFile tout;
    long compares = 0;
    // The budget is one byte short of 101 records, 3231 bytes, so it has to be rounded down to 100
    // whole records per run.
    EXPECT_EQ(xrayc::sortExtSort({&fa, &fb}, out, m_dflt, 100 * RS + RS - 1, RS, keyBefore,
                                 &compares, &tin, &tout),
              0);
    EXPECT_GT(compares, 0);  // the user pointer reaches every comparison
    std::vector<Rec> all = in1;
    all.insert(all.end(), in2.begin(), in2.end());
    expectSorted(all, readRecs("out.srt"), 100);
    EXPECT_EQ(strayFiles({"a.dat", "b.dat", "out.srt"}), std::vector<std::string>{});
    // The position counts records, not bytes: 3000 + 2000.
    EXPECT_EQ(out.m_pos, 5000);
    EXPECT_TRUE(out.m_EOF);
}

TEST_F(SortLib, MatchesInMemoryStableSortForUniqueKeys) {
    std::vector<Rec> in = makeRecs(20000, 1, 0, 3);
    // 7919 shares no factor with 20000, so the products run through every remainder once and the
    // keys are a permutation of 0 to 19999; for example i = 3 gives 23757 % 20000 = 3757. With no
    // ties there is exactly one right output.
    for (size_t i = 0; i < in.size(); ++i) in[i].key = uint32_t(i * 7919u % 20000u);
    writeRecs("in.dat", in);
    xrayc::SortInputFile f(path("in.dat"), "", RS, nullptr);
    xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
    xrayc::SortInputFile tin;
    xrayc::SortOutputFile tout;
    // 20000 records at 1000 per run make 20 runs, few enough for a single merge pass.
    xrayc::sortExtSort({&f}, out, m_dflt, 1000 * RS, RS, keyBefore, nullptr, &tin, &tout);
    std::vector<Rec> want = in;
    std::stable_sort(want.begin(), want.end(),
                     [](const Rec& a, const Rec& b) { return a.key < b.key; });
    const auto got = readRecs("out.dat");
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * RS), 0);
}

TEST_F(SortLib, LargeRunsWithManyTiesAreStable) {
    // runs far larger than the in-cache blocks the run sort starts from
    const auto in = makeRecs(150000, 40, 0, 13);
    writeRecs("in.dat", in);
    // The first budget holds all the records in one run; the second gives runs of 60000, 60000 and
    // 30000 records that have to be merged.
    for (int perRun : {150000, 60000}) {
        xrayc::SortInputFile f(path("in.dat"), "", RS, nullptr);
        xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
        xrayc::SortInputFile tin;
        xrayc::SortOutputFile tout;
        xrayc::sortExtSort({&f}, out, m_dflt, perRun * RS, RS, keyBefore, nullptr, &tin, &tout);
        const auto got = readRecs("out.dat");
        expectSorted(in, got, perRun);
        if (perRun == 150000) {
            // one run: the same as sorting stably in memory
            std::vector<Rec> want = in;
            std::stable_sort(want.begin(), want.end(),
                             [](const Rec& a, const Rec& b) { return a.key < b.key; });
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * RS), 0);
        }
    }
    EXPECT_EQ(strayFiles({"in.dat", "out.dat"}), std::vector<std::string>{});
}

TEST_F(SortLib, OneRunNeedsNoTemporariesAndIsStable) {
    const auto in = makeRecs(50, 3, 0, 4);
    writeRecs("in.dat", in);
    xrayc::SortInputFile f(path("in.dat"), "", RS, nullptr);
    xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
    // Room for 51 records leaves one place free after the 50, so the end of the input is met
    // before the run is full and null temporaries are acceptable. A budget of exactly the input
    // size does need them, as MissingTemporariesAreRefusedBeforeWriting shows.
    xrayc::sortExtSort({&f}, out, m_dflt, 51 * RS, RS, keyBefore, nullptr, nullptr, nullptr);
    // 1000 is more than any seq here, so all records count as one run and every tie is checked.
    expectSorted(in, readRecs("out.dat"), 1000);
    EXPECT_EQ(strayFiles({"in.dat", "out.dat"}), std::vector<std::string>{});
}

TEST_F(SortLib, EmptyInputsGiveAnEmptyOutputFile) {
    writeRecs("e1.dat", {});
    xrayc::SortInputFile f1(path("e1.dat"), "", RS, nullptr), f2(path("e1.dat"), "", RS, nullptr);
    xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
    // An empty input must still produce an output file. The merge differs: sortExtMerge with no
    // inputs creates nothing.
    xrayc::sortExtSort({&f1, &f2}, out, m_dflt, 10 * RS, RS, keyBefore, nullptr, nullptr, nullptr);
    ASSERT_TRUE(fs::exists(path("out.dat")));
    EXPECT_EQ(fs::file_size(path("out.dat")), 0u);
    EXPECT_EQ(strayFiles({"e1.dat", "out.dat"}), std::vector<std::string>{});
    // no inputs at all behave the same
    xrayc::SortOutputFile out2(path("out2.dat"), "", RS, nullptr);
    xrayc::sortExtSort({}, out2, m_dflt, 10 * RS, RS, keyBefore, nullptr, nullptr, nullptr);
    EXPECT_TRUE(fs::exists(path("out2.dat")));
}

TEST_F(SortLib, BudgetOfTwoRecordsIsRefused) {
    writeRecs("in.dat", makeRecs(5, 10, 0, 5));
    xrayc::SortInputFile f(path("in.dat"), "", RS, nullptr);
    xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
    try {
        // 2 * 32 + 31 = 95 bytes hold only two whole records, one fewer than the sort accepts. The
        // message quotes the bytes as requested, not rounded down, hence 3 * RS - 1 below.
        xrayc::sortExtSort({&f}, out, m_dflt, 2 * RS + RS - 1, RS, keyBefore, nullptr, nullptr,
                           nullptr);
        FAIL() << "no throw";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), SortCode(3));
        EXPECT_EQ(e.getFacility(), "SORT");
        EXPECT_EQ(std::string(e.what()),
                  "SORT:441 Requested RAM insufficient for sort (requested bytes=" +
                      std::to_string(3 * RS - 1) + ")");
    }
    // The budget is checked before the output is opened, which also lets the same out object serve
    // the second sort.
    EXPECT_FALSE(fs::exists(path("out.dat")));
    // three records are enough
    xrayc::SortInputFile g(path("in.dat"), "", RS, nullptr);
    xrayc::SortInputFile tin;
    xrayc::SortOutputFile tout;
    EXPECT_EQ(xrayc::sortExtSort({&g}, out, m_dflt, 3 * RS, RS, keyBefore, nullptr, &tin, &tout),
              0);
    EXPECT_EQ(readRecs("out.dat").size(), 5u);
}

TEST_F(SortLib, MissingTemporariesAreRefusedBeforeWriting) {
    struct Case {
        int records;
        int perRun;
    };
    // exactly one full run (then an empty one), and more than one run
    for (const Case c : {Case{10, 10}, Case{25, 10}}) {
        writeRecs("in.dat", makeRecs(c.records, 10, 0, 6));
        // A one-record file with seq 77 stands at the output name, so any opening of the output
        // before the refusal would show as a lost record.
        writeRecs("out.dat", makeRecs(1, 10, 77, 6));
        xrayc::SortInputFile f(path("in.dat"), "", RS, nullptr);
        xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
        xrayc::SortInputFile tin;
        try {
            // One of the two temporaries is not enough: the reader is supplied here and the writer
            // is null, and the sort must still refuse.
            xrayc::sortExtSort({&f}, out, m_dflt, c.perRun * RS, RS, keyBefore, nullptr, &tin,
                               nullptr);
            // ADD_FAILURE records the failure and goes on, so the second case still runs; FAIL
            // would leave the test.
            ADD_FAILURE() << c.records;
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), SortCode(1));
            EXPECT_STREQ(e.what(),
                         "SORT:473 No temporary file classes supplied for external merge");
        }
        const auto untouched = readRecs("out.dat");
        ASSERT_EQ(untouched.size(), 1u);
        EXPECT_EQ(untouched[0].seq, 77u);
        EXPECT_EQ(strayFiles({"in.dat", "out.dat"}), std::vector<std::string>{});
        // the unread rest of the input is the caller's to close
        int ier = 0;
        f.read(nullptr, &ier);
    }
}

TEST_F(SortLib, UnreadableInputFailsAndRemovesRuns) {
    writeRecs("a.dat", makeRecs(100, 10, 0, 7));
    xrayc::SortInputFile fa(path("a.dat"), "", RS, nullptr);
    xrayc::SortInputFile fm(path("missing.dat"), "", RS, nullptr);
    xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
    xrayc::SortInputFile tin;
    xrayc::SortOutputFile tout;
    try {
        // The first input alone fills ten runs before the second fails to open, so there are run
        // files to clean up. The list of known files names only a.dat, which means the output must
        // not have been created either.
        xrayc::sortExtSort({&fa, &fm}, out, m_dflt, 10 * RS, RS, keyBefore, nullptr, &tin, &tout);
        FAIL() << "no throw";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), ENOENT);
        EXPECT_EQ(std::string(e.what()), "SORT:363 " + std::string(std::strerror(ENOENT)) +
                                             ". Can't open sortExtMerge input file " +
                                             path("missing.dat"));
    }
    EXPECT_EQ(strayFiles({"a.dat"}), std::vector<std::string>{});
}

TEST_F(SortLib, TruncatedLastRecordIsAnInputError) {
    writeRecs("in.dat", makeRecs(30, 10, 0, 8));
    // 30 * 32 - 5 = 955 bytes: 29 whole records and 27 bytes of the last one.
    fs::resize_file(path("in.dat"), 30 * RS - 5);
    xrayc::SortInputFile f(path("in.dat"), "", RS, nullptr);
    xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
    xrayc::SortInputFile tin;
    xrayc::SortOutputFile tout;
    try {
        xrayc::sortExtSort({&f}, out, m_dflt, 10 * RS, RS, keyBefore, nullptr, &tin, &tout);
        FAIL() << "a cut record was taken as a whole one";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), EIO);
        // The wording is the same as for an input that cannot be opened, so it is the code, EIO
        // against ENOENT, that tells the two apart.
        EXPECT_NE(std::string(e.what()).find("Can't open sortExtMerge input file"),
                  std::string::npos);
    }
    EXPECT_EQ(strayFiles({"in.dat"}), std::vector<std::string>{});
}

// An output that fails with a full disk after a number of records.
class FullDiskOutput : public xrayc::SortOutputFile {
  public:
    FullDiskOutput(const std::string& name, int room)
        : SortOutputFile(name, "", RS, nullptr), m_room(room) {}
    int write(const void* buf, int* ier) const override {
        // A null buffer is a request to close and must get through without using up room, so the
        // order of the two conditions matters. With room 1500, records 1 to 1500 are passed on and
        // the next one fails.
        if (buf != nullptr && m_room-- <= 0) {
            *ier = ENOSPC;
            return 0;
        }
        return SortOutputFile::write(buf, ier);
    }
    // Mutable because write is const in the base class. It counts over the whole life of the
    // object, not per file.
    mutable int m_room;
};

TEST_F(SortLib, FailedFinalMergeRemovesRunAndMergeFiles) {
    const auto in = makeRecs(2000, 1000, 0, 9);
    writeRecs("in.dat", in);
    xrayc::SortInputFile f(path("in.dat"), "", RS, nullptr);
    FullDiskOutput out(path("out.dat"), 1500);  // 50 runs: fails in the final merge pass
    xrayc::SortInputFile tin;
    xrayc::SortOutputFile tout;
    try {
        // 2000 records at 40 per run make 50 runs. The first merge pass writes to a temporary, and
        // only the last pass writes to out, so both run files and an intermediate file have been
        // made when record 1501 is refused.
        xrayc::sortExtSort({&f}, out, m_dflt, 40 * RS, RS, keyBefore, nullptr, &tin, &tout);
        FAIL() << "no throw";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), ENOSPC);
        EXPECT_EQ(std::string(e.what()), "SORT:196 " + std::string(std::strerror(ENOSPC)) +
                                             ". Can't write to sortExtMerge output file " +
                                             path("out.dat"));
    }
    EXPECT_TRUE(out.m_EOF);  // released, not left open
    EXPECT_EQ(strayFiles({"in.dat", "out.dat"}), std::vector<std::string>{});
}

// An output that, like a result file written through a temporary, would put itself in place
// when closed: it counts closes and abandons, and may fail after a number of records.
class PutInPlaceOutput : public xrayc::SortOutputFile {
  public:
    PutInPlaceOutput(const std::string& name, int room)
        : SortOutputFile(name, "", RS, nullptr), m_room(room) {}
    int write(const void* buf, int* ier) const override {
        // A close request to an output that has not been started is not counted, as m_BOF is still
        // true then. The count is taken before the base class acts, since closing changes the
        // object's state.
        if (buf == nullptr && !m_BOF) ++m_closes;
        if (buf != nullptr && m_room-- <= 0) {
            *ier = ENOSPC;
            return 0;
        }
        return SortOutputFile::write(buf, ier);
    }
    void abandon() const override {
        // The base class still has to run, because it is what releases the stream and lets the
        // test find m_EOF set.
        ++m_abandons;
        SortOutputFile::abandon();
    }
    mutable int m_room;
    mutable int m_closes = 0, m_abandons = 0;
};

TEST_F(SortLib, AFailedSortAbandonsItsOutputInsteadOfClosingIt) {
    struct Case {
        const char* what;
        int room;        // records the output takes before it fails
        bool cutInput;   // the last record of the second input cut short
        int runRecords;  // the sort's budget in records; 0 merges the inputs as they are
    };
    const Case kCases[] = {
        {"output full in the final merge of a sort", 1500, false, 40},
        {"output full in a sort without runs", 50, false, 1000},
        {"output full in a merge", 50, false, 0},
        {"input cut short in a merge", 1 << 30, true, 0},
    };
    const auto byKey = [](const Rec& x, const Rec& y) { return x.key < y.key; };
    for (const Case& c : kCases) {
        auto recs = makeRecs(2000, 1000, 0, 9);
        // Sorted beforehand because the merge cases take the files as they are and expect ordered
        // inputs; for the sort cases it makes no difference.
        std::stable_sort(recs.begin(), recs.end(), byKey);
        writeRecs("in.dat", recs);
        recs = makeRecs(30, 1000, 5000, 8);
        std::stable_sort(recs.begin(), recs.end(), byKey);
        writeRecs("cut.dat", recs);
        if (c.cutInput) fs::resize_file(path("cut.dat"), 30 * RS - 5);
        xrayc::SortInputFile a(path("in.dat"), "", RS, nullptr);
        xrayc::SortInputFile b(path("cut.dat"), "", RS, nullptr);
        // The case with room for 1 << 30 records cannot run out on some 2030 of them, so there the
        // failure has to come from the shortened input.
        PutInPlaceOutput out(path("out.dat"), c.room);
        xrayc::SortInputFile tin;
        xrayc::SortOutputFile tout;
        if (c.runRecords > 0)
            EXPECT_THROW(xrayc::sortExtSort({&a, &b}, out, m_dflt, c.runRecords * RS, RS, keyBefore,
                                            nullptr, &tin, &tout),
                         xrayc::XCErr)
                << c.what;
        else
            EXPECT_THROW(
                xrayc::sortExtMerge({&a, &b}, out, m_dflt, RS, keyBefore, nullptr, &tin, &tout),
                xrayc::XCErr)
                << c.what;
        // Closing would put a partial result in place, so after a failure the output must see no
        // close and exactly one abandon, whichever side failed.
        EXPECT_EQ(out.m_closes, 0) << c.what;
        EXPECT_EQ(out.m_abandons, 1) << c.what;
        EXPECT_TRUE(out.m_EOF) << c.what;
        EXPECT_EQ(strayFiles({"in.dat", "cut.dat", "out.dat"}), std::vector<std::string>{})
            << c.what;
    }
}

TEST_F(SortLib, FailedRunWriteRemovesRuns) {
    writeRecs("in.dat", makeRecs(100, 1000, 0, 10));
    xrayc::SortInputFile f(path("in.dat"), "", RS, nullptr);
    xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
    xrayc::SortInputFile tin;
    // Here the failing writer serves as the temporary and not as the output. Its room is shared by
    // successive runs: 10 + 10 + 5 records use up the 25.
    FullDiskOutput tout("", 25);  // the third run fails after 5 records
    try {
        xrayc::sortExtSort({&f}, out, m_dflt, 10 * RS, RS, keyBefore, nullptr, &tin, &tout);
        FAIL() << "no throw";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), ENOSPC);
        EXPECT_NE(std::string(e.what()).find("SORT:497 "), std::string::npos);
    }
    int ier = 0;
    // The sort stopped with part of the input unread, so the test closes the input itself by a
    // read with a null buffer.
    f.read(nullptr, &ier);
    EXPECT_EQ(strayFiles({"in.dat"}), std::vector<std::string>{});
}

TEST_F(SortLib, UnwritableOutputIsAnOutputError) {
    writeRecs("in.dat", makeRecs(5, 10, 0, 11));
    xrayc::SortInputFile f(path("in.dat"), "", RS, nullptr);
    // Five records fit the budget of ten, so they are sorted in memory and go straight to the
    // output, where the absent folder makes the open fail with ENOENT.
    xrayc::SortOutputFile out(path("no/such/dir/out.dat"), "", RS, nullptr);
    try {
        xrayc::sortExtSort({&f}, out, m_dflt, 10 * RS, RS, keyBefore, nullptr, nullptr, nullptr);
        FAIL() << "no throw";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("SORT:495 "), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(". Can't open sortExtMerge output file "),
                  std::string::npos);
    }
}

// The debug callback is a plain function with no access to a fixture, so its lines are gathered
// here. The list outlives a test and has to be cleared before each use.
std::vector<std::string> gDebugLines;
int collectDebug(const std::string& text, xrayc::DbgSeverity) {
    gDebugLines.push_back(text);
    return 0;
}

class SortMerge : public SortLib {
  protected:
    // n sorted input files of a few records each, named in0.dat ...
    std::vector<std::unique_ptr<xrayc::SortInputFile>> makeInputs(int n, std::vector<Rec>* all) {
        // The returned vector owns the input objects and must outlive every merge that uses the
        // pointers listOf takes from it. The records are appended to all in input order, which
        // makes all the reference for stability, and the names go to m_names.
        std::vector<std::unique_ptr<xrayc::SortInputFile>> files;
        for (int i = 0; i < n; ++i) {
            // Seqs start at 100 times the input number, so input 2 holds 200 to 202 and
            // expectSorted with perRun 100 treats each input as one run.
            auto recs = makeRecs(3, 20, 100 * i, 100 + i);
            // Must be stable: a merge can only keep ties in seq order if each input already has
            // them so.
            std::stable_sort(recs.begin(), recs.end(),
                             [](const Rec& a, const Rec& b) { return a.key < b.key; });
            all->insert(all->end(), recs.begin(), recs.end());
            const std::string name = "in" + std::to_string(i) + ".dat";
            writeRecs(name, recs);
            m_names.push_back(name);
            files.push_back(std::make_unique<xrayc::SortInputFile>(path(name), "", RS, nullptr));
        }
        return files;
    }
    static std::deque<xrayc::SortInputFile*> listOf(
        const std::vector<std::unique_ptr<xrayc::SortInputFile>>& v) {
        std::deque<xrayc::SortInputFile*> d;
        for (const auto& p : v) d.push_back(p.get());
        return d;
    }
    void TearDown() override {
        // Resets the debug level even when a test stopped early or did not lower it itself. The
        // base TearDown must still be called, as it removes the folder.
        xrayc::dbgSetLevel(0);
        SortLib::TearDown();
    }
    std::vector<std::string> m_names;
};

TEST_F(SortMerge, PassesAndIntermediateFilesFollowTheFanIn) {
    struct Case {
        int inputs;
        int passes;
    };
    // A pass takes at most 32 files and puts one back. 33 inputs become 2 after the first pass, so
    // two passes; 64 become 33, then 2, then the output, so three.
    for (const Case c : {Case{2, 1}, Case{32, 1}, Case{33, 2}, Case{64, 3}}) {
        m_names.clear();
        std::vector<Rec> all;
        auto files = makeInputs(c.inputs, &all);
        xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
        xrayc::SortInputFile tin;
        xrayc::SortOutputFile tout;
        xrayc::dbgSetLevel(1);
        auto old = xrayc::dbgSetOut(collectDebug, true);
        gDebugLines.clear();
        EXPECT_EQ(
            xrayc::sortExtMerge(listOf(files), out, m_dflt, RS, keyBefore, nullptr, &tin, &tout),
            0);
        // The former debug output is put back before the checks, since a failing ASSERT below
        // would leave the test with the collector still installed.
        xrayc::dbgSetOut(old, false);
        xrayc::dbgSetLevel(0);

        std::vector<std::string> targets;
        // Each pass logs one line with its target, so the number of these lines is the number of
        // passes. The prefix is 11 characters long, and what follows it is the path.
        for (const auto& l : gDebugLines)
            if (l.rfind("Merging to ", 0) == 0) targets.push_back(l.substr(11));
        ASSERT_EQ(int(targets.size()), c.passes) << c.inputs;
        EXPECT_EQ(targets.back(), path("out.dat"));
        // All targets but the last are intermediates, which must lie in the folder passed as
        // default and be gone by now.
        for (int p = 0; p + 1 < c.passes; ++p) {
            EXPECT_EQ(fs::path(targets[p]).parent_path(), fs::path(m_dir));
            EXPECT_NE(targets[p].find("sortExtMerge"), std::string::npos) << targets[p];
            EXPECT_FALSE(fs::exists(targets[p])) << "intermediate left behind";
        }
        // the merged output is sorted and complete; equal keys of one input keep their order
        expectSorted(all, readRecs("out.dat"), 100);
        auto known = m_names;
        known.push_back("out.dat");
        EXPECT_EQ(strayFiles(known), std::vector<std::string>{});
        // m_names starts empty in each case, so inputs left from a case with more files would be
        // taken for strays in the next one.
        for (const auto& n : m_names) fs::remove(path(n));
    }
}

TEST_F(SortMerge, DebugLinesNameInputsAndOutput) {
    std::vector<Rec> all;
    auto files = makeInputs(2, &all);
    xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
    xrayc::dbgSetLevel(1);
    auto old = xrayc::dbgSetOut(collectDebug, true);
    gDebugLines.clear();
    xrayc::sortExtMerge(listOf(files), out, m_dflt, RS, keyBefore, nullptr, nullptr, nullptr);
    xrayc::dbgSetOut(old, false);
    // Inputs are numbered from 1 and logged in list order, ahead of the target.
    EXPECT_EQ(gDebugLines, (std::vector<std::string>{"Merging 1 " + path("in0.dat"),
                                                     "Merging 2 " + path("in1.dat"),
                                                     "Merging to " + path("out.dat")}));
}

TEST_F(SortMerge, NoInputsWriteNothing) {
    xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
    EXPECT_EQ(xrayc::sortExtMerge({}, out, m_dflt, RS, keyBefore, nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(fs::exists(path("out.dat")));
}

TEST_F(SortMerge, ManyInputsNeedTemporaries) {
    std::vector<Rec> all;
    auto files = makeInputs(33, &all);
    xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
    try {
        // 33 inputs are one more than a single pass can take, so an intermediate file is
        // unavoidable. The refusal must come before the output is created.
        xrayc::sortExtMerge(listOf(files), out, m_dflt, RS, keyBefore, nullptr, nullptr, nullptr);
        FAIL() << "no throw";
    } catch (const xrayc::XCErr& e) {
        EXPECT_STREQ(e.what(), "SORT:285 No temporary file classes supplied for external merge");
    }
    EXPECT_FALSE(fs::exists(path("out.dat")));
}

TEST_F(SortMerge, FailedPassRemovesIntermediateFiles) {
    std::vector<Rec> all;
    auto files = makeInputs(40, &all);
    fs::remove(path("in35.dat"));  // read in the second pass, after an intermediate exists
    xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
    xrayc::SortInputFile tin;
    xrayc::SortOutputFile tout;
    try {
        // The first pass merges in0 to in31 into a temporary. The second has to read that file and
        // in32 to in39, and fails at in35 when the inputs before it are already open.
        xrayc::sortExtMerge(listOf(files), out, m_dflt, RS, keyBefore, nullptr, &tin, &tout);
        FAIL() << "no throw";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("SORT:178 "), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(path("in35.dat")), std::string::npos);
    }
    // in35.dat was removed above, so its name is dropped to keep the list equal to the inputs that
    // remain.
    m_names.erase(std::find(m_names.begin(), m_names.end(), "in35.dat"));
    EXPECT_EQ(strayFiles(m_names), std::vector<std::string>{});
    // inputs the failed pass had opened are released, not left holding their streams
    for (const auto& f : files) EXPECT_EQ(f->m_handle, nullptr) << f->m_name;
}

TEST_F(SortLib, RecordFilesFollowTheContract) {
    writeRecs("in.dat", makeRecs(2, 10, 0, 12));
    xrayc::SortInputFile in("in", m_dflt + "x.dat", RS, nullptr);
    EXPECT_TRUE(in.m_BOF);
    Rec r;
    // Starts at a value other than zero so the check after the read proves that a successful read
    // sets it to 0.
    int ier = 5;
    EXPECT_EQ(in.read(&r, &ier), RS);
    EXPECT_EQ(ier, 0);
    EXPECT_FALSE(in.m_BOF);
    EXPECT_EQ(in.read(&r, &ier), RS);
    EXPECT_EQ(in.m_pos, 2);
    // The end of the file is announced once, by a return of 0 with ier -1, and the stream is
    // released at that moment. A further read returns 0 with ier 0, so a reading loop must stop on
    // the returned count and not wait for another -1.
    EXPECT_EQ(in.read(&r, &ier), 0);
    EXPECT_EQ(ier, -1);
    EXPECT_TRUE(in.m_EOF);
    EXPECT_EQ(in.m_handle, nullptr);
    EXPECT_EQ(in.read(&r, &ier), 0);
    EXPECT_EQ(ier, 0);
    // An input object accepts a write call but takes no bytes.
    EXPECT_EQ(in.write(&r, &ier), 0);

    // a failed open leaves the object fresh
    xrayc::SortInputFile missing(path("nope.dat"), "", RS, nullptr);
    EXPECT_EQ(missing.read(&r, &ier), 0);
    EXPECT_EQ(ier, ENOENT);
    EXPECT_TRUE(missing.m_BOF);

    // set re-arms an object for another file
    in.set(path("in.dat"), "", RS, nullptr);
    EXPECT_EQ(in.read(&r, &ier), RS);
    // A null buffer asks for a close. It reports -1 like the natural end of the file, although one
    // record is still unread.
    in.read(nullptr, &ier);
    EXPECT_EQ(ier, -1);
    EXPECT_TRUE(in.m_EOF);

    // a close request alone creates an empty output
    xrayc::SortOutputFile out(path("empty.dat"), "", RS, nullptr);
    EXPECT_EQ(out.write(nullptr, &ier), 0);
    EXPECT_EQ(ier, 0);
    EXPECT_TRUE(fs::exists(path("empty.dat")));
    EXPECT_EQ(out.write(&r, &ier), 0);  // after the close nothing is written
    EXPECT_EQ(fs::file_size(path("empty.dat")), 0u);

    // createNew hands over a plain pointer that the caller must delete, hence the unique_ptr. The
    // last argument is only carried along as the user pointer, so any address will do here.
    std::unique_ptr<xrayc::SortInputFile> made(in.createNew("n", "d", 7, &ier));
    EXPECT_EQ(made->m_name, "n");
    EXPECT_EQ(made->m_recsize, 7);
    EXPECT_EQ(made->m_puser, &ier);
    EXPECT_TRUE(made->m_BOF);
}

}  // namespace

namespace {

// Equal keys keep their input order whatever the budget: across runs, across the inputs of a
// merge and through intermediate merge files the output is the stable sort of all records.
TEST_F(SortMerge, EqualKeysKeepInputOrderAcrossRunsAndInputs) {
    const auto in1 = makeRecs(3000, 5, 0, 21);
    const auto in2 = makeRecs(1500, 5, 3000, 22);
    writeRecs("a.dat", in1);
    writeRecs("b.dat", in2);
    std::vector<Rec> want = in1;
    want.insert(want.end(), in2.begin(), in2.end());
    // The second file's records were appended after the first's, so a stable sort puts the ties of
    // a.dat ahead of those of b.dat. That is the only order the test accepts.
    std::stable_sort(want.begin(), want.end(),
                     [](const Rec& a, const Rec& b) { return a.key < b.key; });
    // 4500 records give 1, 7 and 75 runs for the three budgets; 75 is more than the 32 files one
    // pass can take.
    for (int perRun : {4500, 700, 60}) {  // one run, a one-pass merge, intermediate files
        xrayc::SortInputFile fa(path("a.dat"), "", RS, nullptr), fb(path("b.dat"), "", RS, nullptr);
        xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
        xrayc::SortInputFile tin;
        xrayc::SortOutputFile tout;
        xrayc::sortExtSort({&fa, &fb}, out, m_dflt, perRun * RS, RS, keyBefore, nullptr, &tin,
                           &tout);
        const auto got = readRecs("out.dat");
        ASSERT_EQ(got.size(), want.size()) << perRun;
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * RS), 0) << perRun;
    }

    // a merge of 40 inputs, each sorted, with equal keys in every one of them
    std::vector<Rec> all;
    // 40 inputs need an intermediate file for the first 32. It must keep their place at the front
    // of the order: placed behind in39, its ties would come out after those of the later inputs
    // and the comparison below would fail.
    auto files = makeInputs(40, &all);
    std::vector<Rec> merged = all;
    std::stable_sort(merged.begin(), merged.end(),
                     [](const Rec& a, const Rec& b) { return a.key < b.key; });
    xrayc::SortOutputFile out(path("merged.dat"), "", RS, nullptr);
    xrayc::SortInputFile tin;
    xrayc::SortOutputFile tout;
    xrayc::sortExtMerge(listOf(files), out, m_dflt, RS, keyBefore, nullptr, &tin, &tout);
    const auto got = readRecs("merged.dat");
    ASSERT_EQ(got.size(), merged.size());
    EXPECT_EQ(std::memcmp(got.data(), merged.data(), merged.size() * RS), 0);
}

// The sort's own temporary writer, which sends sig to its process at the nth record it writes
// to a file whose name holds stage.
class InterruptingTemp : public xrayc::SortOutputFile {
  public:
    InterruptingTemp(const char* stage, int nth, int sig)
        : m_stage(stage), m_nth(nth), m_sig(sig) {}
    int write(const void* buf, int* ier) const override {
        // The record is handed to the real writer before the signal is sent, so the file is
        // already open and known to the library when the handler runs.
        const int r = SortOutputFile::write(buf, ier);
        // The name is tested before the count goes up, so only records for the chosen stage are
        // counted, across all files of that stage. The equality holds once, so one signal is sent
        // at most.
        if (buf != nullptr && m_name.find(m_stage) != std::string::npos && ++m_count == m_nth)
            ::kill(::getpid(), m_sig);
        return r;
    }

  private:
    std::string m_stage;
    int m_nth, m_sig;
    mutable int m_count = 0;
};

TEST_F(SortLib, AnInterruptedSortLeavesNoRunOrMergeFileAndKeepsTheEarlierOutput) {
    struct Case {
        const char* stage;  // the temporary being written when the signal comes
        int nth;            // at its record
        int sig, code;
    };
    // 50 runs of 100 records: the 450th run record is in the fifth run, and the first merge
    // pass writes an intermediate of the first 32 runs while all 50 exist
    const Case kCases[] = {{"sortExtSort", 450, SIGINT, 130}, {"sortExtMerge", 10, SIGTERM, 143}};
    writeRecs("a.dat", makeRecs(5000, 97, 0, 1));
    for (const Case& c : kCases) {
        const std::string earlier = "earlier sorted records\n";
        { std::ofstream(path("out.srt")) << earlier; }
        // Text still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child must end through _exit on every path: returning from the test body would
            // run the fixture's TearDown and delete the folder under the parent. Codes 90 to 92
            // mark what went wrong and cannot be mistaken for the expected 130 and 143.
            if (!std::freopen(path("err.txt").c_str(), "w", stderr)) ::_exit(90);
            xrayc::sigInstallInterruptHandler();
            xrayc::SortInputFile in(path("a.dat"), "", RS, nullptr);
            xrayc::SortOutputFile out(path("out.srt"), "", RS, nullptr);
            xrayc::SortInputFile tin;
            InterruptingTemp tout(c.stage, c.nth, c.sig);
            try {
                xrayc::sortExtSort({&in}, out, m_dflt, 100 * RS, RS, keyBefore, nullptr, &tin,
                                   &tout);
            } catch (...) {
                ::_exit(91);
            }
            ::_exit(92);  // the signal never came
        }
        // Also keeps a failed fork away from waitpid, where a pid of -1 would mean any child.
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The handler has to end the process by an exit of its own. A child killed by the signal
        // would fail here, even though a shell would show the same number for it.
        ASSERT_TRUE(WIFEXITED(status)) << c.stage;
        // The codes are 128 plus the signal number: 130 for SIGINT (2) and 143 for SIGTERM (15).
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.stage;
        std::ifstream err(path("err.txt"));
        const std::string said((std::istreambuf_iterator<char>(err)), {});
        EXPECT_NE(said.find("Run interrupted"), std::string::npos) << said;
        EXPECT_EQ(strayFiles({"a.dat", "out.srt", "err.txt"}), std::vector<std::string>{})
            << c.stage;
        // Both signals come before the final pass, the only one that writes to the output, so the
        // earlier file must still be there byte for byte.
        std::ifstream kept(path("out.srt"));
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), earlier) << c.stage;
    }
}

}  // namespace

TEST_F(SortLib, RunFilesAreNeverWrittenThroughLinksPlantedAtTheirNames) {
    // 50 runs of 100 records: run files and an intermediate file of the merge
    const auto in = makeRecs(5000, 97, 0, 9);
    writeRecs("in.dat", in);
    fs::create_directory(path("elsewhere"));
    std::vector<std::string> planted;
    // the names of the first 60 runs, and those the merge meets after the 50 runs
    const struct {
        const char* base;
        int count;
    } kPlant[] = {{"sortExtSort", 60}, {"sortExtMerge", 170}};
    for (const auto& p : kPlant)
        for (const std::string& n : testutil::nextUniqNames(p.base, ".dat", p.count)) {
            // The link's target does not exist, so a writer that followed the link would create a
            // file in elsewhere. An empty folder at the end shows that this did not happen.
            fs::create_symlink(path("elsewhere/" + n), path(n));
            planted.push_back(n);
        }
    xrayc::SortInputFile f(path("in.dat"), "", RS, nullptr);
    xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
    xrayc::SortInputFile tin;
    xrayc::SortOutputFile tout;
    // The sort has to succeed all the same, by moving on to names that are still free.
    EXPECT_EQ(xrayc::sortExtSort({&f}, out, m_dflt, 100 * RS, RS, keyBefore, nullptr, &tin, &tout),
              0);
    expectSorted(in, readRecs("out.dat"), 100);
    EXPECT_TRUE(fs::is_empty(path("elsewhere"))) << "a run file was written through a link";
    // The links must survive: cleaning up may remove only the files the sort made itself. The
    // directory listing shows links by their own names, so they have to be counted as known.
    planted.insert(planted.end(), {"in.dat", "out.dat", "elsewhere"});
    EXPECT_EQ(strayFiles(planted), std::vector<std::string>{});
}

TEST_F(SortLib, NoFreeRunFileNameFailsNamingTheFolder) {
    writeRecs("in.dat", makeRecs(300, 97, 0, 10));
    writeRecs("out.dat", makeRecs(1, 10, 77, 10));
    std::vector<std::string> planted = {"in.dat", "out.dat"};
    for (const std::string& n : testutil::nextUniqNames("sortExtSort", ".dat", 400)) {
        // The folder nowhere is not created, so the links lead to nothing, yet the names count as
        // taken and creating a new file there fails with EEXIST.
        fs::create_symlink(path("nowhere/" + n), path(n));
        planted.push_back(n);
    }
    xrayc::SortInputFile f(path("in.dat"), "", RS, nullptr);
    xrayc::SortOutputFile out(path("out.dat"), "", RS, nullptr);
    xrayc::SortInputFile tin;
    xrayc::SortOutputFile tout;
    try {
        // 300 records at 100 per run need run files, so the sort cannot avoid asking for a name.
        // It must give up with an error after a limited number of tries, not search on.
        xrayc::sortExtSort({&f}, out, m_dflt, 100 * RS, RS, keyBefore, nullptr, &tin, &tout);
        ADD_FAILURE() << "a sort with no name for its runs finished";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), EEXIST);
        const std::string what = e.what();
        EXPECT_NE(what.find("Can't create a temporary file in folder " + m_dir + ": " +
                            std::strerror(EEXIST)),
                  std::string::npos)
            << what;
    }
    // The earlier one-record output must be intact, as the failure comes before anything is merged
    // into it.
    ASSERT_EQ(readRecs("out.dat").size(), 1u);
    EXPECT_EQ(strayFiles(planted), std::vector<std::string>{});
    int ier = 0;
    f.read(nullptr, &ier);
}
