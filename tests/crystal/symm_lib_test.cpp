/*
 * Checks the point group table, its lookups and the calculation of equivalent indices against
 * operator sets written out here by hand. An operator string is parsed into 3 x 3 matrices, which
 * are compared with the table's own matrices and applied to an index triple; the images are then
 * packed into integer keys and compared with the computed ones. Each test first calls initOnce(),
 * because the table they share is filled by symmInit(). The expected entries stand in table order,
 * so the same position serves both lists.
 */
#include "crystal/symm_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "xrayc/err_lib.h"

namespace {

// The first call runs symmInit() through the initialiser of a static local and later calls do
// nothing, so each test can run alone or in any order without rebuilding the table.
void initOnce() {
    static const bool done = [] {
        symmInit();
        return true;
    }();
    (void)done;
}

// Operator sets as images of (h,k,l), in their order.
const char* const k1 = "(h,k,l)";
// Only the rotations are listed. The centrosymmetric entry of a pair uses the same string, and its
// other half is expected to be these operators negated in the same order. The order counts, since
// operators are compared position by position.
const char* const k2c = "(h,k,l) (-h,-k,l)";
const char* const k2b = "(h,k,l) (-h,k,-l)";
const char* const k2a = "(h,k,l) (h,-k,-l)";
const char* const k4 = "(h,k,l) (-h,-k,l) (k,-h,l) (-k,h,l)";
// Rows may hold two terms on hexagonal axes. Applying (k,-h-k,l) twice gives (-h-k,h,l), and a
// third time gives (h,k,l) again.
const char* const k3h = "(h,k,l) (k,-h-k,l) (-h-k,h,l)";
const char* const k3r = "(h,k,l) (k,l,h) (l,h,k)";
const char* const k6 = "(h,k,l) (k,-h-k,l) (-h-k,h,l) (-h,-k,l) (-k,h+k,l) (h+k,-h,l)";
const char* const k23 =
    "(h,k,l) (-h,-k,l) (-h,k,-l) (h,-k,-l) (l,h,k) (l,-h,-k) (-l,-h,k) (-l,h,-k) (k,l,h) "
    "(-k,l,-h) (k,-l,-h) (-k,-l,h)";
const char* const k222 = "(h,k,l) (-h,-k,l) (-h,k,-l) (h,-k,-l)";
const char* const k422 =
    "(h,k,l) (-h,-k,l) (-k,h,l) (k,-h,l) (-h,k,-l) (h,-k,-l) (k,h,-l) (-k,-h,-l)";
const char* const k622 =
    "(h,k,l) (k,-h-k,l) (-h-k,h,l) (-h,-k,l) (-k,h+k,l) (h+k,-h,l) (k,h,-l) (h,-h-k,-l) "
    "(-h-k,k,-l) (-k,-h,-l) (-h,h+k,-l) (h+k,-k,-l)";
const char* const k321 = "(h,k,l) (k,-h-k,l) (-h-k,h,l) (k,h,-l) (h,-h-k,-l) (-h-k,k,-l)";
const char* const k312 = "(h,k,l) (k,-h-k,l) (-h-k,h,l) (-k,-h,-l) (-h,h+k,-l) (h+k,-k,-l)";
const char* const k32r = "(h,k,l) (k,l,h) (l,h,k) (-k,-h,-l) (-h,-l,-k) (-l,-k,-h)";
const char* const k432 =
    "(h,k,l) (-h,-k,l) (-h,k,-l) (h,-k,-l) (l,h,k) (l,-h,-k) (-l,-h,k) (-l,h,-k) (k,l,h) "
    "(-k,l,-h) (k,-l,-h) (-k,-l,h) (k,h,-l) (-k,-h,-l) (k,-h,l) (-k,h,l) (h,l,-k) (-h,l,k) "
    "(-h,-l,-k) (h,-l,k) (l,k,-h) (l,-k,h) (-l,k,h) (-l,-k,-h)";

// One expected row of the table. The operator count neq includes the negated images, so it is the
// number of triples in ops, doubled when centro is set.
struct Entry {
    int number;
    bool centro;
    const char* sOp;
    const char* sShort;
    CrysysCode crysys;
    int neq;
    const char* ops;
    // A '*' marks where an abbreviation may begin to stop: "3H*exagonal" accepts "3H" and "3Hexa".
    // The marks are part of the stored text and are compared as such.
    std::vector<std::string> names;
};

// Each number from 1 to 16 has two rows, first without and then with the inversion, so a row
// stands at 2 * (number - 1) + centro: number 3 with centro is row 5. A row added or moved here
// must match the table's order, because the tests pair the two by index.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> kEntries = {
        {1, false, "1", "1", crysysTriclinic, 1, k1, {"1"}},
        {1, true, "-1", "-1", crysysTriclinic, 2, k1, {"-1", "1-"}},
        {2, false, "2(C-unique)", "2C", crysysMonoclinicC, 2, k2c, {"2C", "2(C)", "2(C*-unique)"}},
        {2,
         true,
         "2/m(C-unique)",
         "2/mC",
         crysysMonoclinicC,
         4,
         k2c,
         {"2mC", "2m(C)", "2m(C*-unique)", "2/mC", "2/m(C)", "2/m(C*-unique)"}},
        {3,
         false,
         "2(B-unique)",
         "2B",
         crysysMonoclinicB,
         2,
         k2b,
         {"2", "2B", "2(B)", "2(B*-unique)"}},
        {3,
         true,
         "2/m(B-unique)",
         "2/mB",
         crysysMonoclinicB,
         4,
         k2b,
         {"2m", "2mB", "2m(B)", "2m(B*-unique)", "2/m", "2/mB", "2/m(B)", "2/m(B*-unique)"}},
        {4, false, "2(A-unique)", "2A", crysysMonoclinicA, 2, k2a, {"2A", "2(A)", "2(A*-unique)"}},
        {4,
         true,
         "2/m(A-unique)",
         "2/mA",
         crysysMonoclinicA,
         4,
         k2a,
         {"2mA", "2m(A)", "2m(A*-unique)", "2/mA", "2/m(A)", "2/m(A*-unique)"}},
        {5, false, "4", "4", crysysTetragonal, 4, k4, {"4"}},
        {5, true, "4/m", "4/m", crysysTetragonal, 8, k4, {"4m", "4/m"}},
        {6,
         false,
         "3(Hexagonal)",
         "3(H)",
         crysysHexagonal,
         3,
         k3h,
         {"3", "3H*exagonal", "3(H)", "3(H*exagonal)"}},
        {6,
         true,
         "-3(Hexagonal)",
         "-3(H)",
         crysysHexagonal,
         6,
         k3h,
         {"-3", "-3H*exagonal", "-3(H)", "-3(H*exagonal)", "3-", "3-H*exagonal", "3-(H)",
          "3-(H*exagonal)"}},
        {7,
         false,
         "3(Rhombohedral)",
         "3(R)",
         crysysRhombohedral,
         3,
         k3r,
         {"3R*hombohedral", "3(R)", "3(R*hombohedral)"}},
        {7,
         true,
         "-3(Rhombohedral)",
         "-3(R)",
         crysysRhombohedral,
         6,
         k3r,
         {"-3R*hombohedral", "-3(R)", "-3(R*hombohedral)", "3-R*hombohedral", "3-(R)",
          "3-(R*hombohedral)"}},
        {8, false, "6", "6", crysysHexagonal, 6, k6, {"6"}},
        {8, true, "6/m", "6/m", crysysHexagonal, 12, k6, {"6m", "6/m"}},
        {9, false, "23", "23", crysysCubic, 12, k23, {"23"}},
        {9, true, "m-3", "m-3", crysysCubic, 24, k23, {"m3", "m-3", "m3-"}},
        {10, false, "222", "222", crysysOrthorhombic, 4, k222, {"222"}},
        {10, true, "mmm", "mmm", crysysOrthorhombic, 8, k222, {"mmm"}},
        {11, false, "422", "422", crysysTetragonal, 8, k422, {"422"}},
        {11, true, "4/mmm", "4/mmm", crysysTetragonal, 16, k422, {"4mmm", "4/mmm"}},
        {12, false, "622", "622", crysysHexagonal, 12, k622, {"622"}},
        {12, true, "6/mmm", "6/mmm", crysysHexagonal, 24, k622, {"6mmm", "6/mmm"}},
        {13,
         false,
         "321(Hexagonal)",
         "321(H)",
         crysysHexagonal,
         6,
         k321,
         {"321", "321H*exagonal", "321(H)", "321(H*exagonal)"}},
        {13,
         true,
         "-3m1(Hexagonal)",
         "-3m1(H)",
         crysysHexagonal,
         12,
         k321,
         {"-3m1", "-3m1H*exagonal", "-3m1(H)", "-3m1(H*exagonal)", "3-m1", "3-m1H*exagonal",
          "3-m1(H)", "3-m1(H*exagonal)"}},
        {14,
         false,
         "312(Hexagonal)",
         "312(H)",
         crysysHexagonal,
         6,
         k312,
         {"312", "312H*exagonal", "312(H)", "312(H*exagonal)"}},
        {14,
         true,
         "-31m(Hexagonal)",
         "-31m(H)",
         crysysHexagonal,
         12,
         k312,
         {"-31m", "-31mH*exagonal", "-31m(H)", "-31m(H*exagonal)", "3-1m", "3-1mH*exagonal",
          "3-1m(H)", "3-1m(H*exagonal)"}},
        {15,
         false,
         "32(Rhombohedral)",
         "32(R)",
         crysysRhombohedral,
         6,
         k32r,
         {"32R*hombohedral", "32(R)", "32(R*hombohedral)"}},
        {15,
         true,
         "-3m(Rhombohedral)",
         "-3m(R)",
         crysysRhombohedral,
         12,
         k32r,
         {"-3mR*hombohedral", "-3m(R)", "-3m(R*hombohedral)", "3-mR*hombohedral", "3-m(R)",
          "3-m(R*hombohedral)"}},
        {16, false, "432", "432", crysysCubic, 24, k432, {"432"}},
        {16, true, "m-3m", "m-3m", crysysCubic, 48, k432, {"m3-m", "m-3m", "m3m"}},
    };
    return kEntries;
}

// One matrix per operator, row by row: element 3 * r + c is the factor of index c (h, k, l) in
// component r of the image.
typedef std::vector<std::array<int, 9>> Ops;

// "(k,-h-k,l)" -> rows (0 1 0), (-1 -1 0), (0 0 1).
Ops parseOps(const std::string& text) {
    Ops ops;
    size_t p = 0;
    // Blanks between the triples are skipped by searching for the next parenthesis. Each opening
    // one needs its closing partner.
    while ((p = text.find('(', p)) != std::string::npos) {
        const size_t e = text.find(')', p);
        const std::string body = text.substr(p + 1, e - p - 1);
        // Starts at zero, so an index that a component does not name keeps the factor 0.
        std::array<int, 9> m{};
        int row = 0;
        int sign = 1;
        for (char c : body) {
            if (c == ',') {
                ++row;
                sign = 1;
            } else if (c == '-') {
                sign = -1;
            } else if (c == '+') {
                sign = 1;
            } else {
                // Any character other than h and k that reaches this branch counts as l, so a
                // triple must not hold blanks. In "-h-k" each minus applies to the one letter
                // after it, giving -1 in columns 0 and 1.
                m[3 * row + (c == 'h' ? 0 : c == 'k' ? 1 : 2)] += sign;
                sign = 1;
            }
        }
        ops.push_back(m);
        p = e;
    }
    return ops;
}

// The offset 511 maps -511..512 onto 0..1023, ten bits for each index. Keys therefore sort by h,
// then k, then l. The fields are added, so a value beyond the range carries into its neighbour: l
// = 513 gives the key of k + 1 and l = -511.
int pack(int h, int k, int l) {
    return ((h + 511) << 20) + ((k + 511) << 10) + (l + 511);
}

// Gives the full spelling of a name, since the mark is not something a caller types.
std::string noStar(const std::string& s) {
    std::string r;
    for (char c : s)
        if (c != '*') r += c;
    return r;
}

TEST(SymmTable, HoldsTheThirtyTwoEntriesWithTheirOperators) {
    initOnce();
    const SymmPgList& table = symmPg();
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(table.size(), entries().size());
    // an index set whose images are all distinct and within the packing range
    const int probe[3] = {3, -7, 11};
    for (size_t i = 0; i < table.size(); ++i) {
        const Entry& want = entries()[i];
        const SymmPointGroup& pg = table[i];
        SCOPED_TRACE(want.sOp);
        EXPECT_EQ(pg.m_ipointgp, want.number);
        EXPECT_EQ(pg.m_bCentro, want.centro);
        EXPECT_EQ(pg.m_sOp, want.sOp);
        EXPECT_EQ(pg.m_sShort, want.sShort);
        EXPECT_EQ(pg.m_crysys, want.crysys);
        EXPECT_EQ(pg.m_neq, want.neq);
        EXPECT_EQ(pg.m_recnames, want.names);
        const Ops ops = parseOps(want.ops);
        // Checks the expected data against itself: the split into a rotation and a sign below
        // holds only if the string has exactly neq, or half of neq, operators.
        ASSERT_EQ(static_cast<int>(ops.size()) * (want.centro ? 2 : 1), want.neq);
        SymmEquivalents e;
        ASSERT_TRUE(pg.computeEquivs(probe[0], probe[1], probe[2], &e));
        ASSERT_EQ(e.m_neq, want.neq);
        for (int j = 0; j < want.neq; ++j) {
            // The second half repeats the rotations with the sign reversed. For 2/m(C-unique), j =
            // 3 gives q = 1 and sign -1: (-h,-k,l) becomes (h,k,-l), which takes (3,-7,11) to
            // (3,-7,-11).
            const int q = j % static_cast<int>(ops.size());
            const int sign = j < static_cast<int>(ops.size()) ? 1 : -1;
            int image[3];
            for (int r = 0; r < 3; ++r) {
                image[r] = 0;
                for (int c = 0; c < 3; ++c) {
                    // The table is indexed by column, row and operator, whereas the parsed matrix
                    // is stored by rows, hence the swapped order of c and r.
                    EXPECT_EQ(pg.m_ops(c, r, j), sign * ops[q][3 * r + c]) << j;
                    image[r] += sign * ops[q][3 * r + c] * probe[c];
                }
            }
            EXPECT_EQ(e.m_equivs[j], pack(image[0], image[1], image[2])) << j;
        }
    }
}

TEST(SymmTable, FindsEntriesByEveryAcceptedName) {
    initOnce();
    const SymmPgList& table = symmPg();
    for (size_t i = 0; i < table.size(); ++i) {
        for (const std::string& name : entries()[i].names) {
            const SymmPointGroup& pg = symmGetByName(noStar(name));
            // an earlier entry may own the same text: the first in table order wins
            size_t first = i;
            for (size_t k = 0; k < i; ++k)
                for (const std::string& other : entries()[k].names)
                    if (noStar(other) == noStar(name)) first = std::min(first, k);
            // Compares addresses, not contents: the lookup has to return the table's own entry and
            // not a copy of it.
            EXPECT_EQ(&pg, &table[first]) << name;
        }
    }
}

TEST(SymmTable, NamesAreMatchedByAbbreviationWithCaseIgnored) {
    initOnce();
    struct Case {
        const char* name;
        int number;  // 0: not recognised
        bool centro;
    };
    // A bare "2" means the B-unique entry although the C-unique one comes first, as only the
    // former lists that text. "-3m" fails because "-3m1" has no mark that permits shortening and
    // the rhombohedral spellings need at least their R. Text longer than the full name, as in
    // "3(Hexagonals)", fails too.
    const Case kCases[] = {
        {"2", 3, false},
        {"2/M", 3, true},
        {"3", 6, false},
        {"3H", 6, false},
        {"3Hexa", 6, false},
        {"3R", 7, false},
        {"3(R)", 7, false},
        {"m3", 9, true},
        {"-3m1", 13, true},
        {"-3m(R)", 15, true},
        {"MMM", 10, true},
        {"4/mmm", 11, true},
        {"-3m", 0, false},
        {"3(Hexagonals)", 0, false},
        {"2(C-uniqueX)", 0, false},
        {"", 0, false},
        {"2(C-", 2, false},
        {"2(C-u", 2, false},
    };
    for (const Case& c : kCases) {
        if (c.number == 0) {
            try {
                symmGetByName(c.name);
                ADD_FAILURE() << c.name << " was recognised";
            } catch (const xrayc::XCErr& e) {
                EXPECT_EQ(e.get(), 2027 * 65536 + 1);
                std::string s;
                e.get(&s);
                // The message has to quote the name as the caller gave it.
                EXPECT_NE(s.find(std::string("Unrecognized point group name: ") + c.name),
                          std::string::npos)
                    << s;
            }
            // Keeps a name that must be refused away from the lookup below, whose exception would
            // end the test.
            continue;
        }
        const SymmPointGroup& pg = symmGetByName(c.name);
        EXPECT_EQ(pg.m_ipointgp, c.number) << c.name;
        EXPECT_EQ(pg.m_bCentro, c.centro) << c.name;
    }
}

TEST(SymmTable, FindsEntriesByNumberAndFriedelFlag) {
    initOnce();
    EXPECT_EQ(symmGetByNumber(3, false).m_sOp, "2(B-unique)");
    EXPECT_EQ(symmGetByNumber(3, true).m_sOp, "2/m(B-unique)");
    EXPECT_EQ(symmGetByNumber(16, true).m_neq, 48);
    EXPECT_EQ(&symmGetByNumber(1, false), &symmPg()[0]);
    // Numbers on both sides of 1..16, a negative one, and the largest int, for which 2 * (number -
    // 1) would overflow. Zero is also the number of a default-constructed group, yet it must not
    // be found.
    const struct {
        int number;
        bool friedel;
    } kBad[] = {{0, true}, {0, false}, {17, false}, {-3, true}, {2147483647, true}};
    for (const auto& b : kBad) {
        try {
            symmGetByNumber(b.number, b.friedel);
            ADD_FAILURE() << b.number;
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), 2027 * 65536 + 2);
            std::string s;
            e.get(&s);
            EXPECT_NE(s.find("Unrecognized point group number " + std::to_string(b.number)),
                      std::string::npos)
                << s;
        }
    }
}

// The unique equivalent is the image with the largest key, the multiplicity is the number of
// operators that leave the given indices unchanged, and the sign is 1 or -1 when a rotation or a
// negated one is chosen, 0 without an inversion.
TEST(SymmEquivalents, GivesTheUniqueKeyMultiplicityAndBijvoetSign) {
    initOnce();
    struct Case {
        const char* group;
        int h, k, l;
        int uh, uk, ul;  // the unique equivalent
        int mult;
        int bijvoet;
    };
    // In m-3m, (1,2,3) reaches (3,2,1) only by exchanging h and l, which is no rotation, so the
    // sign is -1; its negative gets there by the rotation (-l,-k,-h), so 1. For (0,0,1), four
    // rotations about the axis and four negated ones keep it in place, so the multiplicity is 8.
    const Case kCases[] = {
        {"2/m(B-unique)", 1, 0, 0, 1, 0, 0, 2, 1},
        {"2/m(B-unique)", -1, 0, 0, 1, 0, 0, 2, -1},
        {"-1", 1, 2, 3, 1, 2, 3, 1, 1},
        {"-1", -1, -2, -3, 1, 2, 3, 1, -1},
        {"m-3m", 1, 2, 3, 3, 2, 1, 1, -1},
        {"m-3m", -1, -2, -3, 3, 2, 1, 1, 1},
        {"m-3m", 0, 0, 1, 1, 0, 0, 8, 1},
        {"m-3m", 0, 0, -1, 1, 0, 0, 8, -1},
        {"m-3m", 1, 1, 1, 1, 1, 1, 6, 1},
        {"2(B-unique)", 1, 2, 3, 1, 2, 3, 1, 0},
        {"2(B-unique)", -1, 2, -3, 1, 2, 3, 1, 0},
        {"3(Hexagonal)", 1, 2, 3, 2, -3, 3, 1, 0},
    };
    for (const Case& c : kCases) {
        const SymmPointGroup& pg = symmGetByName(c.group);
        SymmEquivalents e;
        EXPECT_TRUE(pg.computeEquivs(c.h, c.k, c.l, &e));
        SCOPED_TRACE(std::string(c.group) + " " + std::to_string(c.h) + " " + std::to_string(c.k) +
                     " " + std::to_string(c.l));
        EXPECT_EQ(e.m_uniq, pack(c.uh, c.uk, c.ul));
        EXPECT_EQ(e.m_mult, c.mult);
        EXPECT_EQ(e.m_bijvoet, c.bijvoet);
        EXPECT_EQ(e.m_equivs.size(), 48u);  // never resized
    }
    // (0, 0, 0) is left unchanged by every operator
    for (const SymmPointGroup& pg : symmPg()) {
        SymmEquivalents e;
        EXPECT_TRUE(pg.computeEquivs(0, 0, 0, &e));
        // All images share one key here, so every operator counts.
        EXPECT_EQ(e.m_mult, pg.m_neq) << pg.m_sOp;
        // Three zero indices pack to 511 * (2^20 + 2^10 + 1) = 536346111.
        EXPECT_EQ(e.m_uniq, 536346111) << pg.m_sOp;
        // The identity is chosen first and no equal key can displace it, as no rotation comes
        // before operator 0. The sign is therefore 1 wherever there is an inversion.
        EXPECT_EQ(e.m_bijvoet, pg.m_bCentro ? 1 : 0) << pg.m_sOp;
    }
    // A new object already has room for the 48 images of the largest group, with no valid ones
    // yet.
    const SymmEquivalents fresh;
    EXPECT_EQ(fresh.m_neq, 0);
    EXPECT_EQ(fresh.m_equivs, std::vector<int>(48, 0));
}

// The operator-by-operator rule: a larger key takes over; an equal key of an improper
// operation takes over when its rotation comes before the chosen operator.
TEST(SymmEquivs, SignAndMultiplicityFollowTheSequentialRule) {
    initOnce();
    for (const SymmPointGroup& pg : symmPg()) {
        const int n = pg.m_neq, half = n / 2;
        // The small cube around the origin includes zero, equal and opposite indices, for which
        // several operators give the same key and the rule for ties decides.
        for (int h = -3; h <= 3; ++h)
            for (int k = -3; k <= 3; ++k)
                for (int l = -3; l <= 3; ++l) {
                    SymmEquivalents e;
                    ASSERT_TRUE(pg.computeEquivs(h, k, l, &e));
                    // Operator 0 is the identity, so its key is that of the given indices, and it
                    // already counts once in the multiplicity.
                    int uniq = e.m_equivs[0], chosen = 0, mult = 1;
                    for (int i = 1; i < n; ++i) {
                        const int key = e.m_equivs[static_cast<size_t>(i)];
                        if (key > uniq) {
                            uniq = key;
                            chosen = i;
                        } else if (key == uniq && pg.m_bCentro && i >= half && i - half < chosen) {
                            // For (-1,0,0) in 2/m(B-unique), half is 2. Operator 1 gives (1,0,0)
                            // and takes over; operator 2 ties with it, and its rotation 0 comes
                            // before 1, so it is chosen and the sign becomes -1. Operator 3 gives
                            // (-1,0,0) again, which only raises the multiplicity to 2.
                            chosen = i;
                        }
                        // Counts matches with the given indices, not with the unique ones; both
                        // counts are equal, since equivalent indices are left unchanged by equally
                        // many operators.
                        if (key == e.m_equivs[0]) ++mult;
                    }
                    const int sign = pg.m_bCentro ? (chosen < half ? 1 : -1) : 0;
                    ASSERT_EQ(e.m_uniq, uniq) << pg.m_sOp << " " << h << k << l;
                    ASSERT_EQ(e.m_mult, mult) << pg.m_sOp << " " << h << k << l;
                    ASSERT_EQ(e.m_bijvoet, sign) << pg.m_sOp << " " << h << " " << k << " " << l;
                }
    }
}

TEST(SymmEquivs, TellsWhenAnEquivalentLeavesThePackingRange) {
    initOnce();
    // The fast test assumes operator elements of -1, 0 and 1 only.
    for (const SymmPointGroup& pg : symmPg())
        for (int i = 0; i < 9 * pg.m_neq; ++i) EXPECT_LE(std::abs(pg.m_ops.az(i)), 1) << pg.m_sOp;

    struct Case {
        const char* group;
        int h, k, l;
        bool packable;
    };
    // The range is not symmetric: 512 fits and -512 does not, so an index of 512 fails as soon as
    // the group has an inversion. On hexagonal axes the sum matters as well: (300,300,0) needs
    // -600, while (256,255,0) just reaches -511.
    const Case kCases[] = {
        {"1", 512, 512, 512, true},
        {"1", -511, -511, -511, true},
        {"1", 513, 0, 0, false},
        {"1", 0, 0, -512, false},
        {"-1", 512, 0, 0, false},  // -h = -512
        {"-1", 511, -511, 200, true},
        {"m-3m", 511, 511, 511, true},
        {"m-3m", 300, -400, 5, true},
        // hexagonal images hold h + k: (k, -h-k, l)
        {"3(Hexagonal)", 300, 300, 0, false},
        {"3(Hexagonal)", 256, 255, 0, true},
        {"3(Hexagonal)", -256, -256, 1, true},  // -h-k = 512
        {"6/m", 256, 256, 0, false},            // (k, -h-k, l) gives -512
        {"6/m", 400, -150, 511, true},
    };
    for (const Case& c : kCases) {
        SymmEquivalents e;
        const bool ok = symmGetByName(c.group).computeEquivs(c.h, c.k, c.l, &e);
        EXPECT_EQ(ok, c.packable) << c.group << " " << c.h << " " << c.k << " " << c.l;
        // Keys are checked only for packable indices, because a field that overflows would alter
        // its neighbour.
        if (!ok) continue;
        // an exact key unpacks to each image
        for (int j = 0; j < e.m_neq; ++j) {
            const int key = e.m_equivs[static_cast<size_t>(j)];
            EXPECT_GE(key, 0);
            // Three full ten-bit fields make 30 bits, the key of (512,512,512).
            EXPECT_LE(key, 0x3FFFFFFF);
        }
    }
}

// Shared by collect() and the printing test, as the callback receives nothing but the line. It
// must be cleared before each print, or the lines of the previous group would stay in front.
std::vector<std::string>& printed() {
    static std::vector<std::string> lines;
    return lines;
}

int collect(const std::string& s) {
    printed().push_back(s);
    return 0;
}

TEST(SymmPointGroup, PrintsItsOperatorsInBlocks) {
    initOnce();
    struct Case {
        const char* group;
        const char* head;
        const char* count;
        int blocks;
        int perBlock;
    };
    // The heading shows the full name, not the abbreviation used for the lookup, and a single
    // operator is announced in the singular.
    const Case kCases[] = {
        {"6/m", "Point group \"6/m\", #8 (internal number)", "12 symmetry operators", 2, 6},
        {"m-3m", "Point group \"m-3m\", #16 (internal number)", "48 symmetry operators", 6, 8},
        {"1", "Point group \"1\", #1 (internal number)", "1 symmetry operator", 1, 1},
        {"-3m1", "Point group \"-3m1(Hexagonal)\", #13 (internal number)", "12 symmetry operators",
         2, 6},
    };
    for (const Case& c : kCases) {
        printed().clear();
        symmGetByName(c.group).print(collect);
        const auto& out = printed();
        // Two heading lines, then three matrix rows and an empty line for each block: 6/m has 12
        // operators in 2 blocks, so 10 lines. The indexing below relies on this count.
        ASSERT_EQ(static_cast<int>(out.size()), 2 + 4 * c.blocks) << c.group;
        EXPECT_EQ(out[0], c.head);
        EXPECT_EQ(out[1], c.count);
        for (int b = 0; b < c.blocks; ++b) {
            // An operator takes nine characters in a row: three blanks and three fields of width
            // two. A -1 fills its field, which is why it touches the value before it.
            for (int r = 0; r < 3; ++r)
                EXPECT_EQ(out[2 + 4 * b + r].size(), static_cast<size_t>(9 * c.perBlock))
                    << c.group << " block " << b;
            EXPECT_EQ(out[2 + 4 * b + 3], "");
        }
    }
    // the first operator is the identity; two values of -1 touch
    printed().clear();
    symmGetByName("-1").print(collect);
    EXPECT_EQ(printed()[2], "    1 0 0   -1 0 0");
    EXPECT_EQ(printed()[3], "    0 1 0    0-1 0");
    EXPECT_EQ(printed()[4], "    0 0 1    0 0-1");
}

TEST(SymmPointGroup, CopiesAreDeepAndThePlaceholderIsUnknown) {
    initOnce();
    const SymmPointGroup& src = symmGetByName("4/mmm");
    SymmPointGroup copy(src);
    SymmPointGroup assigned;
    assigned = src;
    // Writing to the copies must leave the table entry as it was; shared storage would corrupt the
    // group for every later lookup.
    copy.m_ops(0, 0, 0) = 99;
    assigned.m_sumops(0, 0) = 99;
    EXPECT_EQ(src.m_ops(0, 0, 0), 1);
    // Under the identity h contributes only to its own field of the packed key, which starts at
    // bit 20.
    EXPECT_EQ(src.m_sumops(0, 0), 1 << 20);
    EXPECT_EQ(assigned.m_neq, 16);
    EXPECT_EQ(assigned.m_sOp, "4/mmm");
    // The reference makes the next assignment one of an object to itself, which must keep its
    // matrices.
    SymmPointGroup& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.m_ops(1, 0, 15), 1);  // -(-k,-h,-l): h' = k

    // A default-constructed group has one operator although it is flagged centrosymmetric, so the
    // doubling that holds for the table's entries does not apply to it.
    const SymmPointGroup ph;
    EXPECT_EQ(ph.m_recnames, std::vector<std::string>(1, ""));
    EXPECT_EQ(ph.m_sOp, "Unknown");
    EXPECT_EQ(ph.m_sShort, "Unknown");
    EXPECT_EQ(ph.m_crysys, crysysNone);
    EXPECT_EQ(ph.m_neq, 1);
    EXPECT_EQ(ph.m_ipointgp, 0);
    EXPECT_TRUE(ph.m_bCentro);
}

}  // namespace

TEST(SymmInit, ASecondInitBuildsTheSameTableAsTheFirst) {
    initOnce();
    // Holds copies of the names, so the comparison does not depend on entries that the second
    // initialisation may replace.
    std::vector<std::string> first;
    for (const SymmPointGroup& pg : symmPg()) first.push_back(pg.m_sOp);
    // Two empty lists would compare equal below and prove nothing.
    ASSERT_FALSE(first.empty());
    // Called directly, since initOnce() would skip a second run.
    symmInit();
    std::vector<std::string> second;
    for (const SymmPointGroup& pg : symmPg()) second.push_back(pg.m_sOp);
    EXPECT_EQ(second, first);
    // The lookup has to lead into the table as it stands after the rebuild.
    EXPECT_EQ(&symmGetByNumber(1, false), &symmPg()[0]);
}
