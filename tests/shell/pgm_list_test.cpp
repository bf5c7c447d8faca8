/*
 * Checks the parsers that turn a text list into sample maps, point groups, lattice codes,
 * constraint masks or integers, mostly through tables of text and expected outcome. The parsers
 * share a convention: the result is the number of entries found, or minus the position of the
 * first bad one with a reason in words, and short lists are filled up with the last value. The
 * validators return 0 on success and leave their output in a user data object. The check of a
 * compound sample map reports by throwing XCErr instead.
 */
#include "shell/pgm_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "refine/zentals.h"
#include "xrayc/err_lib.h"

namespace {

// The static variable makes symmInit run once however many tests call this. Tests that use the
// validators or look up point groups call it first.
void initOnce() {
    static const bool done = [] {
        symmInit();
        return true;
    }();
    (void)done;
}

// Entries not given in v keep the value 7. The vector v must not be longer than size, since each
// entry is stored at its own index, counted from zero.
xrayc::XCVector<int> mapOf(const std::vector<int>& v, int size = 8) {
    xrayc::XCVector<int> m(size, 0);
    m = 7;  // a value no parse writes, to show what was left alone
    for (size_t i = 0; i < v.size(); ++i) m.az(static_cast<int>(i)) = v[i];
    return m;
}

std::vector<int> valuesOf(const xrayc::XCVector<int>& m) {
    std::vector<int> v;
    for (int i = 0; i < m.size(); ++i) v.push_back(m.az(i));
    return v;
}

TEST(PgmParseSMap, FillsEightEntriesOrTakesTheParameterFile) {
    struct Case {
        const char* text;
        int result;  // below 1: invalid
        std::vector<int> map;
        const char* reason;
    };
    // An empty entry repeats the one before, so "1,,2" counts three. $KRP is taken in either case
    // and after leading blanks and leaves the map untouched, but with a trailing blank it is read
    // as a number and fails. An out-of-range 9 is still stored, while unreadable text leaves
    // zeros. A ninth entry is counted but has no place in the map.
    const Case kCases[] = {
        {"1 1 2 -2", 4, {1, 1, 2, -2, -2, -2, -2, -2}, ""},
        {"1,,2", 3, {1, 1, 2, 2, 2, 2, 2, 2}, ""},
        {"  $krp", 1, {7, 7, 7, 7, 7, 7, 7, 7}, ""},
        {"\t$KRP", 1, {7, 7, 7, 7, 7, 7, 7, 7}, ""},
        {"$KRP ", -1, {0, 0, 0, 0, 0, 0, 0, 0}, "Can't interpret integer at position 1 in list"},
        {"9", -1, {9, 9, 9, 9, 9, 9, 9, 9}, "Integer at position 1 in list is out of range [-8,8]"},
        {"1 2 3 4 5 6 7 8 1", 9, {1, 2, 3, 4, 5, 6, 7, 8}, ""},
    };
    for (const Case& c : kCases) {
        xrayc::XCVector<int> m = mapOf({});
        std::string reason;
        EXPECT_EQ(pgmParseSMap(c.text, &reason, &m), c.result) << c.text;
        EXPECT_EQ(valuesOf(m), c.map) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
    }
    // The map needs room for eight entries. One too short is reported by an exception, not by a
    // negative result.
    xrayc::XCVector<int> shortMap(7, 0);
    try {
        pgmParseSMap("1", nullptr, &shortMap);
        ADD_FAILURE() << "a seven-entry map was accepted";
    } catch (const xrayc::XCErr& e) {
        // The code holds the module number in the upper 16 bits and the error number, here 1, in
        // the lower 16.
        EXPECT_EQ(e.get(), 2037 * 65536 + 1);
        std::string s;
        e.get(&s);
        EXPECT_NE(s.find("Under-allocated sample map"), std::string::npos);
    }
}

TEST(PgmValidateCompoundSample, TestsTheMapAgainstThePerSampleLists) {
    // A count with this value is not checked. The row with -10000 shows that a value below it is
    // passed over as well.
    const int N = -9999;  // not given
    struct Case {
        std::vector<int> map;
        // Listed before the counts here, but passed to the function between nLatts and nLocs.
        int nmap;
        int nPtGps, nLatts, nLocs, nGlobs, nLocMasks, nGlobMasks;
        int code;  // 0: accepted
        const char* message;
        std::vector<int> after;  // the first nmap entries afterwards
    };
    // The counts are held against the number of samples, not of map entries: {1, 1, 2, -2} has
    // four entries but two samples, so three point groups are refused. Negative entries are
    // unwanted components and fill no gap: -5 does not stand in for the absent 3. A zero is
    // rewritten as 1 in the map itself.
    const Case kCases[] = {
        {{1, 1, 2, -2}, 4, 2, N, N, N, N, N, 0, "", {1, 1, 2, -2}},
        {{1, 1, 2, -2},
         4,
         3,
         N,
         N,
         N,
         N,
         N,
         4,
         "Number of point groups exceeds number of samples in sample map",
         {1, 1, 2, -2}},
        {{1, 3},
         2,
         N,
         N,
         N,
         N,
         N,
         N,
         3,
         "Non-contiguous sample numbering: map contains sample 3 but no sample 2",
         {1, 3}},
        {{1, 2, -5, 4},
         4,
         N,
         N,
         N,
         N,
         N,
         N,
         3,
         "Non-contiguous sample numbering: map contains sample 4 but no sample 3",
         {1, 2, -5, 4}},
        {{-1, -2},
         2,
         N,
         N,
         N,
         N,
         N,
         N,
         2,
         "Sample map contains no \"wanted\" components",
         {-1, -2}},
        {{0, -1}, 2, 1, 1, 1, 1, 1, 1, 0, "", {1, -1}},
        {{1}, 0, N, N, N, N, N, N, 2, "Sample map contains no \"wanted\" components", {}},
        {{1, 2},
         2,
         2,
         3,
         N,
         N,
         N,
         N,
         5,
         "Number of lattice types exceeds number of samples in sample map",
         {1, 2}},
        {{1, 2},
         2,
         N,
         N,
         3,
         N,
         N,
         N,
         6,
         "Number of local crystal-system constraints exceeds number of samples in sample map",
         {1, 2}},
        {{1, 2},
         2,
         N,
         N,
         N,
         3,
         N,
         N,
         7,
         "Number of global crystal-system constraints exceeds number of samples in sample map",
         {1, 2}},
        {{1, 2},
         2,
         N,
         N,
         N,
         N,
         3,
         N,
         8,
         "Number of local constraint masks exceeds number of samples in sample map",
         {1, 2}},
        {{1, 2},
         2,
         N,
         N,
         N,
         N,
         N,
         3,
         9,
         "Number of global constraint masks exceeds number of samples in sample map",
         {1, 2}},
        {{1, 2}, 2, -10000, 2, 2, 2, 2, 2, 0, "", {1, 2}},
        // only the first nmap entries count; a count past the map's storage reads no further
        {{1, 1, 3}, 2, N, N, N, N, N, N, 0, "", {1, 1}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 20, 8, N, N, N, N, N, 0, "", {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : kCases) {
        xrayc::XCVector<int> m = mapOf(c.map);
        // Stays 0 when nothing is thrown, which is how the table marks an accepted map.
        int code = 0;
        std::string message;
        try {
            pgmValidateCompoundSample(nullptr, nullptr, &m, c.nPtGps, c.nLatts, c.nmap, c.nLocs,
                                      c.nGlobs, c.nLocMasks, c.nGlobMasks);
        } catch (const xrayc::XCErr& e) {
            // Takes off the module part, leaving the small error number that the table lists.
            code = e.get() - 2037 * 65536;
            e.get(&message);
            // Drops the first word of the error text. If there is no blank, npos + 1 wraps to 0
            // and the text is kept whole.
            message = message.substr(message.find(' ') + 1);
        }
        SCOPED_TRACE(testing::PrintToString(c.map) + " n=" + std::to_string(c.nmap));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
        for (size_t i = 0; i < c.after.size(); ++i)
            EXPECT_EQ(m.az(static_cast<int>(i)), c.after[i]) << i;
    }
}

TEST(PgmParseListOfPtGps, FillsWithThePreviousGroupAndStoresCentrosymmetricForms) {
    initOnce();
    struct Case {
        const char* text;
        // A minimum length, not a limit: "2 432" gives two groups although fill is 1.
        int fill;
        int result;
        std::vector<std::string> groups;  // m_sOp, or the placeholder's name
        const char* reason;
    };
    // Groups are stored in centrosymmetric form, so 2 becomes 2/m and 432 becomes m-3m. Empty text
    // counts as 0 entries but still fills with 2/m. After a bad word the outcome depends on fill:
    // with 1 the list stops at mmm; with 5 the remaining words are kept as placeholders, giving
    // four entries with no filling up to five.
    const Case kCases[] = {
        {"mmm,,4/m", 4, 3, {"mmm", "mmm", "4/m", "4/m"}, ""},
        {"", 2, 0, {"2/m(B-unique)", "2/m(B-unique)"}, ""},
        {"2 432", 1, 2, {"2/m(B-unique)", "m-3m"}, ""},
        {"3R", 3, 1, {"-3(Rhombohedral)", "-3(Rhombohedral)", "-3(Rhombohedral)"}, ""},
        {"mmm nosuch", 1, -2, {"mmm"}, "Can't interpret point group at position 2 in list: nosuch"},
        {"mmm nosuch,,x",
         5,
         -2,
         {"mmm", "nosuch", "<NULL>", "x"},
         "Can't interpret point group at position 2 in list: nosuch"},
    };
    for (const Case& c : kCases) {
        std::vector<SymmPointGroup> pg;
        std::string reason;
        EXPECT_EQ(pgmParseListOfPtGps(c.text, &reason, &pg, c.fill), c.result) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
        ASSERT_EQ(pg.size(), c.groups.size()) << c.text;
        for (size_t i = 0; i < pg.size(); ++i) {
            // An m_ipointgp of 0 marks a placeholder, whose first record name holds the word as
            // typed, or <NULL> for an empty one.
            const std::string got = pg[i].m_ipointgp == 0 ? pg[i].m_recnames[0] : pg[i].m_sOp;
            EXPECT_EQ(got, c.groups[i]) << c.text << " #" << i;
        }
    }
}

TEST(PgmParseListOfLatt, TakesCodesAndFullLatticeWords) {
    struct Case {
        const char* text;
        int hi;
        int result;
        std::vector<int> codes;
        const char* reason;
    };
    // A word's code is its place in the list P, A, B, C, F, I, Ro, Rr, X, so "P ro 4" gives 0, 6
    // and 4. R alone fits both Ro and Rr and is refused. An empty first entry has nothing to
    // repeat and becomes 0. X is code 8, so it is a valid word only when hi is 8.
    const Case kCases[] = {
        {"P ro 4", 8, 3, {0, 6, 4, 4}, ""},
        {"x", 8, 1, {8, 8, 8, 8}, ""},
        {",C", 8, 2, {0, 3, 3, 3}, ""},
        {"R", 8, -1, {0, 0, 0, 0}, "Input item 1 is not in {P*,A*,B*,C*,F*,I*,Ro*,Rr*,X*}"},
        {"P X", 7, -2, {0, 0, 0, 0}, "Input item 2 is not in {P*,A*,B*,C*,F*,I*,Ro*,Rr*}"},
        {"8", 7, -1, {0, 0, 0, 0}, "Input item 1 is out of range [0,7]"},
    };
    for (const Case& c : kCases) {
        std::vector<int> codes;
        std::string reason;
        // The 4 is the length to fill up to; 0 and c.hi bound the codes.
        EXPECT_EQ(pgmParseListOfLatt(c.text, &reason, &codes, 4, 0, c.hi), c.result) << c.text;
        EXPECT_EQ(codes, c.codes) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
    }
}

TEST(PgmParseListOfMasks, ReadsNumbersHexadecimalAndMnemonics) {
    struct Case {
        const char* text;
        int fill;
        int result;
        std::vector<int> masks;
        const char* reason;
    };
    // Letters within one entry are combined by bits: X is 1 and Y is 2, so XY is 3. Empty text
    // counts as one mask of 0, unlike the point group list, which counts none. After a bad entry
    // the good masks before it stay and the rest are 0.
    const Case kCases[] = {
        {"", 2, 1, {0, 0}, ""},
        {"XY", 1, 1, {3}, ""},
        {"S2H3,qz", 3, 2, {0x2400, 0x10000, 0x10000}, ""},
        {"0x10 5", 1, 2, {16, 5}, ""},
        {"X Y", 1, 2, {1, 2}, ""},  // blanks separate entries
        {"T,,L", 4, 3, {0x200, 0x200, 0x40, 0x40}, ""},
        {"XY S9", 4, -2, {3, 0, 0, 0}, "Can't interpret constraint mask at position 2 in list"},
        {"-3", 2, -1, {0, 0}, "Can't interpret constraint mask at position 1 in list"},
    };
    for (const Case& c : kCases) {
        std::vector<int> masks;
        std::string reason;
        EXPECT_EQ(pgmParseListOfMasks(c.text, &reason, &masks, c.fill), c.result) << c.text;
        EXPECT_EQ(masks, c.masks) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
    }
    // the mask parser itself: a blank inside a mask and an unknown mnemonic are errors
    EXPECT_EQ(zentalsStringToMask("X Y"), -2);
    // Both results are minus the position at which reading stopped: the blank in "X Y" is
    // character 2, and S9 fails from its first character.
    EXPECT_EQ(zentalsStringToMask("S9"), -1);
}

TEST(PgmParseListOfInt, FillsAndFailsOutOfRangeValues) {
    struct Case {
        const char* text;
        int result;
        std::vector<int> vals;
        const char* reason;
    };
    // The two kinds of failure leave different values: 7 is a readable number outside 0 to 5, so
    // it is stored and repeated, while x cannot be read and leaves zeros from its place on.
    const Case kCases[] = {
        {"1 2", 2, {1, 2, 2, 2}, ""},
        {"7", -1, {7, 7, 7, 7}, "Integer at position 1 in list is out of range [0,5]"},
        {"1 x", -2, {1, 0, 0, 0}, "Can't interpret integer at position 2 in list"},
        {"0x5", 1, {5, 5, 5, 5}, ""},
    };
    for (const Case& c : kCases) {
        std::vector<int> vals;
        std::string reason;
        EXPECT_EQ(pgmParseListOfInt(c.text, 0, 5, &reason, &vals, 4), c.result) << c.text;
        EXPECT_EQ(vals, c.vals) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
    }
}

TEST(PgmValidators, LeaveTheirOutputsInTheUserData) {
    initOnce();
    CmdListOfIntUserData smap;
    smap.m_lo = -8;
    smap.m_hi = 8;
    smap.m_minvals = 8;
    // A value put in beforehand, so that the empty vector checked below proves the validator
    // cleared it.
    smap.m_vals = {5};
    std::string reason;
    EXPECT_EQ(pgmSMAPValidator("$KRP", nullptr, &reason, &smap), 0);
    // $KRP counts as one entry found although it brings no numbers.
    EXPECT_EQ(smap.m_nfound, 1);
    EXPECT_TRUE(smap.m_vals.empty());

    PgmListOfMasksUserData masks;
    masks.m_minvals = 3;
    // m_nfound tells how many masks were typed, here 2, while m_vals is filled up to m_minvals,
    // here 3, by repeating the last.
    EXPECT_EQ(pgmListOfMasksValidator("A,Z", nullptr, &reason, &masks), 0);
    EXPECT_EQ(masks.m_nfound, 2);
    EXPECT_EQ(masks.m_vals, (std::vector<int>{0x80, 0x100, 0x100}));

    // the lattice words follow the range's upper end
    CmdListOfEnumUserData latt;
    latt.m_lo = 0;
    latt.m_hi = 3;
    latt.m_minvals = 1;
    // Starts at a value other than 0 to show that the validator sets the base itself.
    latt.m_ibase = 5;
    EXPECT_EQ(pgmListOfLattValidator("c", nullptr, &reason, &latt), 0);
    // An upper end of 3 leaves the four words for codes 0 to 3, and "c" matches the last of them
    // in either case.
    EXPECT_EQ(latt.m_names, (std::vector<std::string>{"P*", "A*", "B*", "C*"}));
    EXPECT_EQ(latt.m_ibase, 0);
    EXPECT_EQ(latt.m_vals, std::vector<int>{3});
}

}  // namespace
