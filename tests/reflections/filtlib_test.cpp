/*
 * Checks the reflection filter from its parts up to a whole file. Operations are first built from
 * text, then applied to spots and groups in memory, where six counters in each operation record
 * what was tested, qualified and excluded. The last part writes small files, runs the complete
 * filter and compares the listing and the spots read back. In such a run a group goes through the
 * operations in list order, and a target component set by one of them holds for the later ones
 * until the next group starts. Printed lines collect in a global vector.
 */
#include "reflections/filtlib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xrayc/err_lib.h"

namespace {

// A name's place in the list is its code: EXCLUDE is 7 and TARGET_COMP is 27, so a name put in the
// middle would shift the codes after it. The star ends the shortest abbreviation: SE is enough for
// SET, while a name without a star has to be given in full.
TEST(FiltValidCodes, ListTheNamesInCodeOrderWithTheirMarks) {
    const std::vector<std::string> kOps = {"$NUL*L", "SE*T",  "A*DD",     "SC*ALE",
                                           "ON*LY",  "OM*IT", "I*NCLUDE", "E*XCLUDE"};
    const std::vector<std::string> kItems = {"$N*ULL",
                                             "H",
                                             "K",
                                             "L",
                                             "M",
                                             "N",
                                             "P",
                                             "X",
                                             "Y",
                                             "Z",
                                             "COR*REL",
                                             "LP*AF",
                                             "FL*AG",
                                             "2T*HETA",
                                             "RO*T",
                                             "IA*XIS",
                                             "PE*AK",
                                             "TI*ME",
                                             "IN*TENSITY",
                                             "SI*GMA",
                                             "ST*L",
                                             "BG",
                                             "BAT*CH",
                                             "CR*YSTAL",
                                             "MUL*TIPLICITY",
                                             "PK*FRAC",
                                             "COM*PONENT",
                                             "TAR*GET_COMP",
                                             "EX",
                                             "EY",
                                             "EZ",
                                             "R",
                                             "ABSH",
                                             "ABSK",
                                             "ABSL",
                                             "ABSM",
                                             "ABSN",
                                             "ABSP",
                                             "ABSEX",
                                             "ABSEY",
                                             "ABSEZ",
                                             "#S*IGMAS",
                                             "RS*YM",
                                             "BAD",
                                             "#E*QUIVS",
                                             "#C*OMPONENTS",
                                             "SA*TELLITES"};
    // The functions replace the list and do not append to it: the leftover entry must be gone
    // after the first call, and the operations after the second.
    std::vector<std::string> v = {"left over"};
    filtValidOpCodes(&v);
    EXPECT_EQ(v, kOps);
    filtValidItemCodes(&v);
    EXPECT_EQ(v, kItems);
}

// Case does not matter in the input, and the stored names are the full ones without the star.
// Operations and items are looked up in separate tables: ex is EXCLUDE, code 7, as an operation
// and EX, code 28, as an item. The links or and O set m_bOr; AND and an empty link leave it false.
TEST(FiltOp, ParsesOperationAndItemByAbbreviation) {
    struct Case {
        const char* op;
        const char* item;
        const char* link;
        int wantOp;
        int wantItem;
        const char* sOp;
        const char* sItem;
        bool bOr;
    };
    const Case kCases[] = {
        {"ex", "EX", "", 7, 28, "EXCLUDE", "EX", false},
        {"e", "bad", "or", 7, 43, "EXCLUDE", "BAD", true},
        {"inc", "P", "O", 6, 6, "INCLUDE", "P", true},
        {"set", "TAR", "AND", 1, 27, "SET", "TARGET_COMP", false},
        {"add", "target_comp", "", 2, 27, "ADD", "TARGET_COMP", false},
        {"$nul", "$n", "", 0, 0, "$NULL", "$NULL", false},
        {"only", "R", "", 4, 31, "ONLY", "R", false},
        {"om", "RO", "", 5, 14, "OMIT", "ROT", false},
        {"sc", "si", "", 3, 19, "SCALE", "SIGMA", false},
        {"exclude", "#e", "", 7, 44, "EXCLUDE", "#EQUIVS", false},
        {"I", "sa", "", 6, 46, "INCLUDE", "SATELLITES", false},
    };
    for (const Case& c : kCases) {
        const FiltOp f(c.op, c.item, c.link, 1.5, 2.5);
        EXPECT_EQ(f.m_op, c.wantOp) << c.op;
        EXPECT_EQ(f.m_item, c.wantItem) << c.item;
        EXPECT_EQ(f.m_sOp, c.sOp);
        EXPECT_EQ(f.m_sItem, c.sItem);
        EXPECT_EQ(f.m_bOr, c.bOr) << c.link;
        EXPECT_EQ(f.m_val1, 1.5);
        EXPECT_EQ(f.m_val2, 2.5);
        EXPECT_EQ(f.m_nTested + f.m_nQualified + f.m_nExcluded + f.m_nCompTested +
                      f.m_nCompQualified + f.m_nCompExcluded,
                  0);
    }
}

// Some items can be tested but not changed. SATELLITES is accepted with INCLUDE in the test above
// and refused with SET here, by the same error as an unknown name. The operation o is refused
// because ONLY and OMIT need two letters, and the item E because EX has no abbreviation.
TEST(FiltOp, RefusesUnknownNamesAndModificationsOfDerivedItems) {
    struct Case {
        const char* op;
        const char* item;
        int code;
        const char* message;
    };
    const Case kCases[] = {
        {"ex", "E", 5, "Unrecognized filter item: E"},
        {"SET", "SATELLITES", 5, "Unrecognized filter item: SATELLITES"},
        {"scale", "ex", 5, "Unrecognized filter item: ex"},
        {"x", "H", 4, "Unrecognized filter operation requested: x"},
        {"o", "H", 4, "Unrecognized filter operation requested: o"},
        {"", "H", 4, "Unrecognized filter operation requested: "},
    };
    for (const Case& c : kCases) {
        try {
            FiltOp f(c.op, c.item, "", 0, 0);
            ADD_FAILURE() << c.op << " " << c.item << " accepted";
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), 2025 * 65536 + c.code);
            std::string s;
            e.get(&s);
            EXPECT_EQ(s.substr(s.find(' ') + 1), c.message);
            EXPECT_EQ(e.getFacility(), "FILT");
        }
    }
}

// SET of the target item is the one operation here that changes the target. Its value is rounded,
// halves to the even number, and held between 0 and 8: 2.5 gives 2, 3.5 gives 4, 9 gives 8 and -3
// gives 0. The start value -1 lies outside that range, so it shows that the other operations left
// the target alone.
TEST(FiltOp, SetOfTargetComponentChoosesTheTarget) {
    struct Case {
        const char* op;
        const char* item;
        double val1;
        bool handled;
        int target;
    };
    const Case kCases[] = {
        {"SET", "TAR", 9, true, 8},   {"SET", "TAR", -3, true, 0},  {"SET", "TAR", 2.5, true, 2},
        {"SET", "TAR", 3.5, true, 4}, {"ADD", "TAR", 2, false, -1}, {"SET", "H", 2, false, -1},
    };
    for (const Case& c : kCases) {
        const FiltOp f(c.op, c.item, "", c.val1, 0);
        int target = -1;
        EXPECT_EQ(f.filtChangeTarget(&target), c.handled) << c.op << " " << c.val1;
        EXPECT_EQ(target, c.target) << c.op << " " << c.val1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Operations on one spot and one group

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>

#include "crystal/symm_lib.h"
#include "reflections/rf_lib.h"
#include "tests/shell/temp_dir.h"

namespace {

// A plain record of component comp with intensity i and sigma s.
RfReflection rec(int comp, float i = 100.0f, float s = 10.0f) {
    RfReflection r;
    r.iHKLs = HKLs(1, 2, 3, 0, 0, 0);
    r.iComponentNum = comp;
    r.fI = i;
    r.fSigma = s;
    // A key other than 0 is used as it stands; for key 0 the pass over a file has to compute one
    // from the component's point group.
    r.iKey = 1;
    return r;
}

// Appends the records in the order given. In a spot of several records a negative component number
// means that another record follows. The operations compare its absolute value with the target, so
// -2 and 2 are the same component to them.
RfMulti spot(std::initializer_list<RfReflection> recs) {
    RfMulti m;
    for (const RfReflection& r : recs) m.m_rf[m.m_ncomponents++] = r;
    return m;
}

// The members stand in the order of the columns in the printed table: spots and components for
// tested, qualified and excluded. They are six plain ints, so a swap here, in counts or in an
// expected value still compiles and shows up as a puzzling mismatch.
struct Counts {
    int tested, cTested, qualified, cQualified, excluded, cExcluded;
    bool operator==(const Counts&) const = default;
};

Counts counts(const FiltOp& f) {
    return {f.m_nTested,        f.m_nCompTested, f.m_nQualified,
            f.m_nCompQualified, f.m_nExcluded,   f.m_nCompExcluded};
}

void PrintTo(const Counts& c, std::ostream* os) {
    *os << c.tested << "," << c.cTested << "," << c.qualified << "," << c.cQualified << ","
        << c.excluded << "," << c.cExcluded;
}

// A record qualifies when it meets the condition for exclusion: for ONLY a value that differs from
// val1, for OMIT one that equals it, for INCLUDE one outside val1 to val2 and for EXCLUDE one
// inside, ends included. A range with val1 above val2 holds nothing, so INCLUDE excludes the
// record and EXCLUDE keeps it. NaN lies in no range either, because comparisons with it are false.
TEST(FiltKeepDelete, TestsEachItemsValueAsItsTableSays) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* op;
        const char* item;
        double v1, v2;
        std::function<void(RfReflection*)> set;
        bool excluded;
    };
    // For index items val1 is rounded, so 1.6 and 2.5 both ask for H 2. Against 0 an intensity of
    // 1.1e-6 counts as equal and 1.3e-6 does not. ST is iSTL / 10000. #S is intensity over sigma,
    // 30 / 10 = 3 in the kept case, and counts as 0 for a zero sigma. The first position for R is
    // sqrt(3 * 3 + 4 * 4) = 5 from the centre, just inside. FL compares the packed status, 17 for
    // flags 3 and 16 together.
    const Case kCases[] = {
        {"ONLY", "IN", 100, 0, [](RfReflection* r) { r->fI = 100.0f; }, false},
        {"ONLY", "IN", 100, 0, [](RfReflection* r) { r->fI = 100.0001f; }, true},
        {"ONLY", "IN", 0, 0, [](RfReflection* r) { r->fI = 1.1e-6f; }, false},
        {"ONLY", "IN", 0, 0, [](RfReflection* r) { r->fI = 1.3e-6f; }, true},
        {"OMIT", "IN", 0, 0, [](RfReflection* r) { r->fI = -1.1e-6f; }, true},
        {"ONLY", "H", 1.6, 0, [](RfReflection* r) { r->iHKLs.h(2); }, false},
        {"ONLY", "H", 1.6, 0, [](RfReflection* r) { r->iHKLs.h(1); }, true},
        {"ONLY", "H", 2.5, 0, [](RfReflection* r) { r->iHKLs.h(2); }, false},  // half to even
        {"OMIT", "K", 3.5, 0, [](RfReflection* r) { r->iHKLs.k(4); }, true},
        {"INCLUDE", "ST", 0.2, 0.1, [](RfReflection* r) { r->iSTL = 1500; }, true},
        {"INCLUDE", "ST", 0.2, 0.1, [](RfReflection* r) { r->iSTL = 2000; }, true},
        {"INCLUDE", "ST", 0.1, 0.2, [](RfReflection* r) { r->iSTL = 1500; }, false},
        {"INCLUDE", "IN", -1e9, 1e9, [nan](RfReflection* r) { r->fI = nan; }, true},
        {"EXCLUDE", "IN", -1e9, 1e9, [nan](RfReflection* r) { r->fI = nan; }, false},
        {"EXCLUDE", "IN", 0, 10, [](RfReflection* r) { r->fI = 0.0f; }, true},
        {"EXCLUDE", "IN", 0, 10, [](RfReflection* r) { r->fI = 10.0f; }, true},
        {"EXCLUDE", "IN", 0, 10, [](RfReflection* r) { r->fI = 10.5f; }, false},
        {"EXCLUDE", "IN", 10, 0, [](RfReflection* r) { r->fI = 5.0f; }, false},
        {"EXCLUDE", "PE", 5, 5, [](RfReflection* r) { r->iPkSum = 5; }, true},
        {"OMIT", "#S", 0, 0, [](RfReflection* r) { r->fSigma = 0.0f; }, true},
        {"INCLUDE", "#S", 2, 1e9, [](RfReflection* r) { r->fI = 10.0f; }, true},
        {"INCLUDE", "#S", 2, 1e9, [](RfReflection* r) { r->fI = 30.0f; }, false},
        // frame 100 rows by 101 columns: the centre is (50, 50)
        {"EXCLUDE", "R", 0, 5, [](RfReflection* r) { r->xyzObs[0] = 53, r->xyzObs[1] = 54; }, true},
        {"EXCLUDE", "R", 0, 5, [](RfReflection* r) { r->xyzObs[0] = 55.5f, r->xyzObs[1] = 50; },
         false},
        {"EXCLUDE", "ABSEX", 1, 2, [](RfReflection* r) { r->xyzPred[0] = 1.5f; }, true},
        {"EXCLUDE", "EX", 1, 2, [](RfReflection* r) { r->xyzPred[0] = 1.5f; }, false},
        {"ONLY", "SA", 0, 0, [](RfReflection* r) { r->iHKLs.p(-1); }, true},
        {"ONLY", "SA", 0, 0, [](RfReflection*) {}, false},
        {"ONLY", "ABSL", 3, 0, [](RfReflection* r) { r->iHKLs.l(-3); }, false},
        {"ONLY", "FL", 17, 0, [](RfReflection* r) { r->status.set(3), r->status.set(16); }, false},
        {"ONLY", "FL", 17, 0, [](RfReflection* r) { r->status.set(3); }, true},
        {"OMIT", "COM", 2, 0, [](RfReflection* r) { r->iComponentNum = 2; }, true},
        {"INCLUDE", "#C", 2, 12, [](RfReflection*) {}, true},
    };
    for (const Case& c : kCases) {
        FiltOp f(c.op, c.item, "", c.v1, c.v2);
        RfMulti m = spot({rec(1)});
        c.set(&m.m_rf[0]);
        ASSERT_TRUE(f.filtDoKeepDelete(0, &m, 100, 101)) << c.op << " " << c.item;
        EXPECT_EQ(m.m_exclude[0], c.excluded) << c.op << " " << c.item << " " << c.v1;
        // The spot has one record and was not excluded before, so a record that qualifies is also
        // newly excluded and the last four counts agree.
        EXPECT_EQ(counts(f), (Counts{1, 1, c.excluded, c.excluded, c.excluded, c.excluded}))
            << c.op << " " << c.item << " " << c.v1;
    }
}

// One selected record that qualifies takes the whole spot with it. Target 2 selects the record
// numbered -2, whose intensity of -5 lies in the range: one component is tested and qualifies, but
// three are excluded.
TEST(FiltKeepDelete, ASelectedRecordThatQualifiesExcludesTheWholeSpot) {
    FiltOp f("EXCLUDE", "IN", "", -1000, 0);
    RfMulti three = spot({rec(-1, 5), rec(-2, -5), rec(3, 5)});
    ASSERT_TRUE(f.filtDoKeepDelete(2, &three, 0, 0));
    EXPECT_EQ(counts(f), (Counts{1, 1, 1, 1, 1, 3}));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(three.m_exclude[i]);

    // excluded before: qualifies again but is not excluded again
    RfMulti partly = spot({rec(-1, -5), rec(2, -5)});
    // The counters build up over calls. Target 0 selects both records and both qualify, which
    // takes the component counts from 1 to 3. One of them is excluded already, so the excluded
    // components rise by one, from 3 to 4, and the number of excluded spots stays at 1.
    partly.m_exclude[1] = true;
    f.filtDoKeepDelete(0, &partly, 0, 0);
    EXPECT_EQ(counts(f), (Counts{2, 3, 2, 3, 1, 4}));
    EXPECT_TRUE(partly.m_exclude[0]);

    // no record of the target: tested, nothing else
    RfMulti other = spot({rec(1, -5)});
    f.filtDoKeepDelete(2, &other, 0, 0);
    EXPECT_EQ(counts(f), (Counts{3, 3, 2, 3, 1, 4}));
    EXPECT_FALSE(other.m_exclude[0]);

    // the record's own value decides: target 1 with component 1 outside the range
    RfMulti kept = spot({rec(-1, 5), rec(2, -5)});
    f.filtDoKeepDelete(1, &kept, 0, 0);
    EXPECT_FALSE(kept.m_exclude[0] || kept.m_exclude[1]);
}

// At most one of the five functions returns true for a case, so an operation can be offered to
// them in turn. The null operation, the null item and the target item belong to none of them. #E,
// RS and BAD need the whole group, so filtDoKeepDelete declines them although it takes the same
// operations for other items.
TEST(FiltKeepDelete, EachFunctionHandlesOnlyItsOwnOperationsAndItems) {
    struct Case {
        const char* op;
        const char* item;
        bool mod, keep, nequivs, rsym, bad;
    };
    const Case kCases[] = {
        {"SET", "IN", true, false, false, false, false},
        {"SET", "$N", false, false, false, false, false},
        {"SET", "TAR", false, false, false, false, false},
        {"ADD", "TAR", false, false, false, false, false},
        {"$NULL", "IN", false, false, false, false, false},
        {"ONLY", "IN", false, true, false, false, false},
        {"ONLY", "$N", false, false, false, false, false},
        {"OMIT", "TAR", false, false, false, false, false},
        {"INCLUDE", "#E", false, false, true, false, false},
        {"EXCLUDE", "RS", false, false, false, true, false},
        {"OMIT", "BAD", false, false, false, false, true},
    };
    auto g = std::make_unique<RfGroup>();
    for (const Case& c : kCases) {
        FiltOp f(c.op, c.item, "", 1, 2);
        // The group is set up again for each case, because the case before may have changed or
        // excluded its spot.
        g->m_neq = 1;
        g->m_rf[0] = spot({rec(1)});
        const RfMulti before = g->m_rf[0];
        EXPECT_EQ(f.filtDoModification(0, &g->m_rf[0]), c.mod) << c.op << " " << c.item;
        EXPECT_EQ(f.filtDoKeepDelete(0, &g->m_rf[0], 0, 0), c.keep) << c.op << " " << c.item;
        EXPECT_EQ(f.filtItemNEquivs(g.get()), c.nequivs) << c.op << " " << c.item;
        EXPECT_EQ(f.filtItemRsym(1, RF_HKL_LONG, g.get()), c.rsym) << c.op << " " << c.item;
        EXPECT_EQ(f.filtItemBad(1, RF_HKL_LONG, g.get()), c.bad) << c.op << " " << c.item;
        // An operation that no function accepts must leave no trace, neither in the counters nor
        // in the intensity.
        if (!c.mod && !c.keep && !c.nequivs && !c.rsym && !c.bad) {
            EXPECT_EQ(counts(f), (Counts{0, 0, 0, 0, 0, 0})) << c.op << " " << c.item;
            EXPECT_EQ(g->m_rf[0].m_rf[0].fI, before.m_rf[0].fI);
        }
    }
}

// SCALE of a sigma by a negative value adds that share of the intensity in squares: with sigma 30,
// intensity 1000 and -0.1 the result is sqrt(900 + 100 * 100) = sqrt(10900). A positive value is
// an ordinary factor, and ADD treats a negative value as a plain sum, 30 - 0.5 = 29.5.
TEST(FiltModification, ChangesTheSelectedValuesByTheirItemsRules) {
    struct Case {
        const char* op;
        const char* item;
        double v1;
        std::function<void(RfReflection*)> set;
        std::function<double(const RfReflection&)> get;
        double want;
    };
    const auto sigma = [](const RfReflection& r) { return double(r.fSigma); };
    const auto batch = [](const RfReflection& r) { return double(r.iBatNo); };
    const auto stl = [](const RfReflection& r) { return double(r.iSTL); };
    const auto comp = [](const RfReflection& r) { return double(r.iComponentNum); };
    const auto h = [](const RfReflection& r) { return double(r.iHKLs.h()); };
    const auto none = [](RfReflection*) {};
    // A negative SET of the batch derives the number from the intensity, with 1 as the lowest
    // result. Whole-number results round halves to even: 3 + 1.5 gives 4 and -5 * 1.5 gives -8.
    // For ST the value of SET and ADD is multiplied by 10000 first, so 0.01 adds 100, while SCALE
    // multiplies the stored number. COM changes the size and keeps the sign the record had, -2 to
    // -3, as the sign tells whether the spot goes on. A peak sum too large for an int stops at
    // 2147483647.
    const Case kCases[] = {
        {"SCALE", "SI", -0.1, [](RfReflection* r) { r->fI = 1000, r->fSigma = 30; }, sigma,
         std::sqrt(10900.0)},
        {"SCALE", "SI", 2, [](RfReflection* r) { r->fSigma = 30; }, sigma, 60},
        {"ADD", "SI", -0.5, [](RfReflection* r) { r->fSigma = 30; }, sigma, 29.5},
        {"SET", "BAT", -100, [](RfReflection* r) { r->fI = 50; }, batch, 1},
        {"SET", "BAT", -100, [](RfReflection* r) { r->fI = 1000; }, batch, 4},
        {"SET", "BAT", -100, [](RfReflection* r) { r->fI = 200; }, batch, 2},
        {"SET", "BAT", -100, [](RfReflection* r) { r->fI = -500; }, batch, 1},
        {"SET", "BAT", 2.5, none, batch, 2},
        {"ADD", "BAT", 1.5, [](RfReflection* r) { r->iBatNo = 3; }, batch, 4},
        {"SCALE", "H", 1.5, [](RfReflection* r) { r->iHKLs.h(3); }, h, 4},
        {"SCALE", "H", 1.5, [](RfReflection* r) { r->iHKLs.h(-5); }, h, -8},
        {"SET", "ST", 0.25, none, stl, 2500},
        {"ADD", "ST", 0.01, [](RfReflection* r) { r->iSTL = 1234; }, stl, 1334},
        {"SCALE", "ST", 0.5, [](RfReflection* r) { r->iSTL = 1234; }, stl, 617},
        {"ADD", "COM", 1, [](RfReflection* r) { r->iComponentNum = -2; }, comp, -3},
        {"ADD", "COM", 1, [](RfReflection* r) { r->iComponentNum = 2; }, comp, 3},
        {"SET", "COM", -4, [](RfReflection* r) { r->iComponentNum = 2; }, comp, 4},
        {"SCALE", "X", 2, [](RfReflection* r) { r->xyzObs[0] = 1.25f; },
         [](const RfReflection& r) { return double(r.xyzObs[0]); }, 2.5},
        {"SET", "IN", 0.1, none, [](const RfReflection& r) { return double(r.fI); }, double(0.1f)},
        {"ADD", "PE", 1e12, none, [](const RfReflection& r) { return double(r.iPkSum); },
         2147483647.0},
    };
    for (const Case& c : kCases) {
        FiltOp f(c.op, c.item, "", c.v1, 0);
        RfMulti m = spot({rec(1)});
        c.set(&m.m_rf[0]);
        ASSERT_TRUE(f.filtDoModification(0, &m)) << c.op << " " << c.item;
        // The tolerance grows with the expected value, as the results here run from 0.1 to about
        // 2e9.
        EXPECT_NEAR(c.get(m.m_rf[0]), c.want, 1e-4 * std::fabs(c.want))
            << c.op << " " << c.item << " " << c.v1;
        EXPECT_FALSE(m.m_exclude[0]);
    }
}

// Some flags have a bit in the status code, and a changed code is turned back into flags. SET to
// 0x11 leaves flags 3 and 16; flag 0 goes because its bit is not in the new code, flag 7 because
// it has no bit. ADD works on the code as a number, 0x11 + 0x80 = 0x91, and flag 4 appears.
TEST(FiltModification, FlagsAreRepackedFromTheNewStatusCode) {
    FiltOp set("SET", "FL", "", 0x11, 0), add("ADD", "FL", "", 0x80, 0);
    RfMulti m = spot({rec(1)});
    m.m_rf[0].status.set(7);  // a flag without a bit goes
    m.m_rf[0].status.set(0);  // 0x1000
    set.filtDoModification(0, &m);
    EXPECT_EQ(m.m_rf[0].status.nset(), 2);
    EXPECT_TRUE(m.m_rf[0].status.isSet(3) && m.m_rf[0].status.isSet(16));
    add.filtDoModification(0, &m);
    EXPECT_EQ(m.m_rf[0].status.bitmask(), 0x91);
    EXPECT_TRUE(m.m_rf[0].status.isSet(4));
}

// Target 2 selects by absolute component number, so the records numbered -2 and 2 are both
// doubled. A modification neither looks at exclusion marks nor sets them, which is why the last
// two counts stay at 0.
TEST(FiltModification, TouchesTheTargetsRecordsOfEverySpotExcludedOrNot) {
    FiltOp f("SCALE", "IN", "", 2, 0);
    RfMulti m = spot({rec(-1, 10), rec(-2, 20), rec(2, 30)});
    m.m_exclude[0] = true;
    ASSERT_TRUE(f.filtDoModification(2, &m));
    EXPECT_EQ(m.m_rf[0].fI, 10.0f);
    EXPECT_EQ(m.m_rf[1].fI, 40.0f);
    EXPECT_EQ(m.m_rf[2].fI, 60.0f);
    EXPECT_EQ(counts(f), (Counts{1, 2, 1, 2, 0, 0}));
    f.filtDoModification(0, &m);  // every record, the excluded one too
    EXPECT_EQ(m.m_rf[0].fI, 20.0f);
    // The same spot passed a second time counts again, and its three records add to the two of the
    // first call: 2 spots, 5 components.
    EXPECT_EQ(counts(f), (Counts{2, 5, 2, 5, 0, 0}));
    f.filtDoModification(5, &m);  // nothing selected: tested only
    EXPECT_EQ(counts(f), (Counts{3, 5, 2, 5, 0, 0}));
    EXPECT_TRUE(m.m_exclude[0] && !m.m_exclude[1] && !m.m_exclude[2]);

    // ADD and SCALE of the target component change and count nothing
    FiltOp addTarget("ADD", "TAR", "", 1, 0);
    int target = 2;
    EXPECT_FALSE(addTarget.filtDoModification(target, &m));
    EXPECT_FALSE(addTarget.filtChangeTarget(&target));
    EXPECT_EQ(target, 2);
    EXPECT_EQ(counts(addTarget), (Counts{0, 0, 0, 0, 0, 0}));
}

// A group of single-record spots of component comp with the intensities and sigmas given.
void fillGroup(RfGroup* g, const std::vector<float>& is, float s = 10.0f, int comp = 1) {
    // Putting whole new spots in place also removes exclusion marks from an earlier use, so a test
    // can fill one group several times. Spots behind the new m_neq keep their old content but no
    // longer belong to the group.
    g->m_neq = static_cast<int>(is.size());
    for (size_t j = 0; j < is.size(); ++j) g->m_rf[j] = spot({rec(comp, is[j], s)});
}

// Looks at a spot's first record alone. That is enough here, since a spot is excluded as a whole.
std::vector<bool> excludedSpots(const RfGroup& g) {
    std::vector<bool> v;
    for (int j = 0; j < g.m_neq; ++j) v.push_back(g.m_rf[j].m_exclude[0]);
    return v;
}

// The number of equivalents is the number of spots in the group, with excluded ones included: ONLY
// with 3 keeps this group although its second spot is already out. EXCLUDE from 2 to 3 then
// qualifies 3 spots with 4 components but excludes 2 spots with 3, as the second spot is not
// excluded anew.
TEST(FiltGroupItems, NumberOfEquivalentsDecidesForTheWholeGroup) {
    auto g = std::make_unique<RfGroup>();
    fillGroup(g.get(), {1, 2});
    g->m_rf[2] = spot({rec(-1), rec(2)});
    g->m_neq = 3;
    g->m_rf[1].m_exclude[0] = true;
    FiltOp keep("ONLY", "#E", "", 3, 0);
    ASSERT_TRUE(keep.filtItemNEquivs(g.get()));
    EXPECT_EQ(counts(keep), (Counts{3, 4, 0, 0, 0, 0}));
    FiltOp drop("EXCLUDE", "#E", "", 2, 3);
    drop.filtItemNEquivs(g.get());
    EXPECT_EQ(counts(drop), (Counts{3, 4, 3, 4, 2, 3}));
    EXPECT_TRUE(g->m_rf[0].m_exclude[0] && g->m_rf[2].m_exclude[0] && g->m_rf[2].m_exclude[1]);
}

// The deviation is the distance from the mean in percent of the mean |I|. In the first group 25 /
// 125 gives 20 for the three spots of 100 and 75 / 125 gives 60 for the 200, so the range from 50
// to 1000 takes the last spot.
TEST(FiltGroupItems, RsymExcludesByDeviationFromTheGroupMean) {
    auto g = std::make_unique<RfGroup>();
    // mean 125 and mean |I| 125: deviations 20, 20, 20 and 60 percent
    fillGroup(g.get(), {100, 100, 100, 200});
    FiltOp f("EXCLUDE", "RS", "", 50, 1000);
    ASSERT_TRUE(f.filtItemRsym(0, RF_HKL_LONG, g.get()));
    EXPECT_EQ(excludedSpots(*g), (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(counts(f), (Counts{4, 4, 1, 1, 1, 1}));
    // excluded spots are never tested again and leave the mean: 0 percent for all three
    f.filtItemRsym(1, RF_HKL_LONG, g.get());
    EXPECT_EQ(counts(f), (Counts{8, 8, 1, 1, 1, 1}));

    // only one spot takes part (the others have two records or another component)
    g->m_rf[0] = spot({rec(-1, 0), rec(2, 0)});
    g->m_rf[1] = spot({rec(2, 0)});
    g->m_rf[2] = spot({rec(1, 1000)});
    g->m_neq = 3;
    // If a spot of intensity 0 took part, the mean would drop and the 1000 would deviate by far
    // more than the 1 percent INCLUDE allows. The test counts are 3 spots and 2 components,
    // because the records numbered -1 and 1 match the target and the two numbered 2 do not.
    FiltOp lone("INCLUDE", "RS", "", 0, 1);
    lone.filtItemRsym(1, RF_HKL_LONG, g.get());
    EXPECT_EQ(excludedSpots(*g), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(counts(lone), (Counts{3, 2, 0, 0, 0, 0}));

    // with val2 < -0.5 the excluded 400 joins the mean: mean 200, deviations 100 and 0
    for (double v2 : {0.0, -1.0}) {
        fillGroup(g.get(), {0, 200, 400});
        g->m_rf[2].m_exclude[0] = true;
        FiltOp omit("OMIT", "RS", "", 0, v2);
        omit.filtItemRsym(1, RF_HKL_LONG, g.get());
        EXPECT_EQ(excludedSpots(*g), (std::vector<bool>{false, v2 < 0, true})) << v2;
    }

    // satellites of a modulated file take no part; all-zero intensities give no mean
    fillGroup(g.get(), {100, 100, 400});
    g->m_rf[2].m_rf[0].iHKLs.m(1);
    // In a modulated file the satellite of 400 is left out, the mean is 100 and nothing deviates.
    // With the other file type it joins in, the mean becomes 200 and the deviations are 50, 50 and
    // 100 percent, so the three spots go.
    FiltOp sat("EXCLUDE", "RS", "", 1, 1000);
    sat.filtItemRsym(1, RF_MODULATED, g.get());
    EXPECT_EQ(excludedSpots(*g), (std::vector<bool>{false, false, false}));
    sat.filtItemRsym(1, RF_HKL_LONG, g.get());
    EXPECT_EQ(excludedSpots(*g), (std::vector<bool>{true, true, true}));
    fillGroup(g.get(), {0, 0});
    // The range from 5 to 1 is empty, so INCLUDE would exclude a spot whatever its deviation. That
    // both stay shows that no spot is judged when the mean is 0.
    FiltOp zero("INCLUDE", "RS", "", 5, 1);
    zero.filtItemRsym(1, RF_HKL_LONG, g.get());
    EXPECT_EQ(excludedSpots(*g), (std::vector<bool>{false, false}));
}

// The deviation is (I - mean) / sigma, with sigma 10 in this table. A pass rejects one spot, then
// the mean is taken again from the rest. While three or more are left val1 is the limit; for two
// it is |val2|, and the weaker one goes. A deviation equal to the limit is kept, as the pair at 5
// and the three at 4 show.
TEST(FiltGroupItems, BadRejectsOutliersOneAtATime) {
    auto g = std::make_unique<RfGroup>();
    struct Case {
        const char* what;
        std::vector<float> is;
        double v1, v2;
        std::vector<bool> want;
        int qualified;
    };
    // The cases go on until nothing exceeds the limit. In three, the 160 is rejected first; the
    // pair of 100 and 100 that remains has deviation 0, which does not exceed a val2 of 0, so the
    // count ends at one.
    const Case kCases[] = {
        // mean 150, deviations -5 and +5: the weaker goes when 5 exceeds |val2|
        {"pair", {100, 200}, 3, 4, {true, false}, 1},
        {"pair, stronger first", {200, 100}, 3, -4, {false, true}, 1},
        {"pair within |val2|", {100, 200}, 3, 6, {false, false}, 0},
        {"pair at |val2|", {100, 200}, 3, 5, {false, false}, 0},
        // mean 120, deviations -2, -2, +4
        {"three", {100, 100, 160}, 3, 0, {false, false, true}, 1},
        {"three within val1", {100, 100, 160}, 4, 0, {false, false, false}, 0},
        // mean 100, deviations -1, 2, 3, -2, -2: the only negative new largest goes first,
        // then the worst (2.75 of 102.5), then the worst of three (2.67 of 93.3); 3 of 5
        {"five", {90, 120, 130, 80, 80}, 2.5, 0, {true, true, true, false, false}, 3},
        // wildly different intensities, never more than half: in every pass the weakest is
        // the one negative new largest (mean 102.3: -10.1 for 1, then +15.4 and +41.0)
        {"ten",
         {1, 2, 4, 8, 16, 32, 64, 128, 256, 512},
         0.1,
         0,
         {true, true, true, true, true, false, false, false, false, false},
         5},
        {"one", {100}, 0, 0, {false}, 0},
    };
    for (const Case& c : kCases) {
        fillGroup(g.get(), c.is, 10.0f);
        FiltOp f("EXCLUDE", "BAD", "", c.v1, c.v2);
        ASSERT_TRUE(f.filtItemBad(0, RF_HKL_LONG, g.get()));
        EXPECT_EQ(excludedSpots(*g), c.want) << c.what;
        const int n = static_cast<int>(c.is.size());
        // A spot counts as tested once, however many passes it goes through, so the tested counts
        // equal the size of the group.
        EXPECT_EQ(counts(f), (Counts{n, n, c.qualified, c.qualified, c.qualified, c.qualified}))
            << c.what;
    }
}

TEST(FiltGroupItems, BadLetsExcludedSpotsInOnlyWithNegativeVal2) {
    auto g = std::make_unique<RfGroup>();
    // The sign of val2 decides whether excluded spots take part, and its size is still the limit
    // for a pair. With -4 the mean is 150 and the excluded 100 lies 5 sigmas below it, so it
    // qualifies. With 4 a single spot is left and there is nothing to compare it with.
    for (double v2 : {4.0, -4.0}) {
        fillGroup(g.get(), {100, 200});
        g->m_rf[0].m_exclude[0] = true;
        FiltOp f("ONLY", "BAD", "", 3, v2);
        f.filtItemBad(1, RF_HKL_LONG, g.get());
        // the excluded weaker spot is rejected again: qualified, not excluded anew
        const Counts want = v2 < 0 ? Counts{2, 2, 1, 1, 0, 0} : Counts{2, 2, 0, 0, 0, 0};
        EXPECT_EQ(counts(f), want) << v2;
        EXPECT_FALSE(g->m_rf[1].m_exclude[0]);
    }
    // other components, several records and a zero sigma take no part
    g->m_neq = 4;
    g->m_rf[0] = spot({rec(2, 100)});
    g->m_rf[1] = spot({rec(-1, 100), rec(1, 100)});
    g->m_rf[2] = spot({rec(1, 100, 0)});
    g->m_rf[3] = spot({rec(1, 300)});
    FiltOp f("OMIT", "BAD", "", 0.1, 0.1);
    f.filtItemBad(1, RF_HKL_LONG, g.get());
    // The pair is 100 and 300. The second spot has both records in component 1, so it counts as
    // tested although it is not judged: 2 components from it and one from each of the last two
    // spots make 4.
    EXPECT_EQ(counts(f), (Counts{4, 4, 1, 1, 1, 1}));
    EXPECT_TRUE(g->m_rf[2].m_exclude[0]);  // the weaker of the pair, though its sigma is 0
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The pass over a file

namespace {

namespace fs = std::filesystem;

// Holds what the filter prints, in order. The fixture empties it before a test; a test that runs
// the filter again and then reads lines by position has to empty it itself.
std::vector<std::string> gLines;

int putLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}

// A record of component comp with key and indices h, k, l.
RfReflection keyed(int comp, int key, float i, float s = 10.0f, int h = 1, int k = 2, int l = 3) {
    RfReflection r = rec(comp, i, s);
    // Neighbouring spots with the same key form one group in the pass over a file, so the tests
    // lay out their groups through this number.
    r.iKey = key;
    r.iHKLs = HKLs(h, k, l, 0, 0, 0);
    return r;
}

void writeSpots(const std::string& name, const std::vector<RfMulti>& spots) {
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "w", &ier);
    ASSERT_NE(fp, nullptr);
    for (const RfMulti& m : spots) rfWriteMulti(fp, m);
    ASSERT_EQ(rfClose(fp), 0);
}

std::vector<RfMulti> readSpots(const std::string& name) {
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "r", &ier);
    EXPECT_NE(fp, nullptr) << name;
    std::vector<RfMulti> v;
    if (fp == nullptr) return v;
    // The loop below stops at the first result other than 0, so a spot that can't be read ends the
    // list as the end of the file does. Comparing the number of spots is therefore part of a test.
    RfMulti m;
    while (rfReadMulti(fp, RfMask(), 0, &m) == 0) v.push_back(m);
    rfClose(fp);
    return v;
}

// Fills the matrix row by row. The value at place 5, counted from 0, goes to row 5 / 3 = 1 and
// column 5 % 3 = 2. The list should have nine values, since a tenth would address a fourth row.
xrayc::XCMatrix<double> matrix(std::initializer_list<double> rows) {
    xrayc::XCMatrix<double> t(3, 3, 0, 0);
    int i = 0;
    for (double v : rows) {
        t.az(i / 3, i % 3) = v;
        ++i;
    }
    return t;
}

// Serves as a default argument of run. The static is built at the first call and lives until the
// program ends, so the reference stays valid.
const xrayc::XCMatrix<double>& identity() {
    static const xrayc::XCMatrix<double> t = matrix({1, 0, 0, 0, 1, 0, 0, 0, 1});
    return t;
}

// The code of what f throws (0 when nothing), its message without facility and line in *msg.
int errCode(const std::function<void()>& f, std::string* msg = nullptr,
            std::string* facility = nullptr) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        std::string s;
        const int code = e.get(&s);
        // If the text has no blank, find gives npos, npos + 1 wraps around to 0 and the text is
        // kept whole.
        if (msg) *msg = s.substr(s.find(' ') + 1);
        if (facility) *facility = e.getFacility();
        return code;
    }
    return 0;
}

const char* const kOpsHead1 =
    "Requested Filtering Operations:                       ....Tested....    ...Qualified..    "
    "...Excluded...";
const char* const kOpsHead2 =
    "        Op        Item          Val1          Val2    #Refl    #Comp    #Refl    #Comp    "
    "#Refl    #Comp";
// This heading also serves as the sign that a run reached its totals: the tests of failing runs
// search the output for it and must not find it.
const char* const kTotHead1 =
    "Totals:      ............Reflections...........        ............Components............";
const char* const kTotHead2 =
    "             Read   Written  Excluded     %Excl        Read   Written  Excluded     %Excl";

class FiltPassTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("filtlib_test", &sOld);
        // The point group tables belong to the whole process, so they are loaded only when no
        // other suite has done so.
        if (symmPg().empty()) symmInit();
    }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }
    void SetUp() override { gLines.clear(); }

    // The list is passed by pointer so that the pass can keep its counters in the operations. The
    // default iReindex of 0 asks for no re-indexing, and without a sample no component listing is
    // expected.
    static void run(const std::string& in, const std::string& out, FiltOpList* ops,
                    int iReindex = 0, const xrayc::XCMatrix<double>& t = identity(),
                    const SampCompound* samp = nullptr) {
        filtFilterReflections("A title", in, "", out, "", samp, 100, 101, iReindex, t, ops,
                              putLine);
    }

    static fs::path sDir, sOld;
};

fs::path FiltPassTest::sDir, FiltPassTest::sOld;

// The hundred spots have different keys and so form a hundred groups. Numbers 10, 20 and 30 get
// -1000, 0 and -5, which are both ends of the range and a value inside it. The other intensities
// start at -1000.5 and go down, or start at 50.5 and go up, so exactly 3 of 100 are excluded.
TEST_F(FiltPassTest, ListsHeaderCountersAndTotals) {
    // 100 groups of one spot; three intensities lie in [-1000, 0]
    std::vector<RfMulti> spots;
    for (int j = 0; j < 100; ++j) {
        const float other = j < 50 ? -1000.5f - j : 0.5f + j;
        const float i = j == 10 ? -1000.0f : j == 20 ? 0.0f : j == 30 ? -5.0f : other;
        spots.push_back(spot({keyed(1, j + 1, i)}));
    }
    writeSpots("hundred.raw", spots);
    FiltOpList ops = {FiltOp("E", "IN", "", -1000, 0)};
    run("hundred.raw", "hundred.out", &ops);
    const std::vector<std::string> want = {
        "",
        "A title",
        "Filtering hundred.raw to hundred.out",
        "",
        "",
        kOpsHead1,
        kOpsHead2,
        "   EXCLUDE   INTENSITY         -1000             0      100      100        3        3 "
        "       3        3",
        "",
        kTotHead1,
        kTotHead2,
        "              100        97         3      3.00         100        97         3      "
        "3.00",
        ""};
    EXPECT_EQ(gLines, want);
    const std::vector<RfMulti> out = readSpots("hundred.out");
    ASSERT_EQ(out.size(), 97u);
    // The count of 97 does not tell which spots went, so the intensities are checked against the
    // range as well.
    for (const RfMulti& m : out) EXPECT_FALSE(m.m_rf[0].fI >= -1000.0f && m.m_rf[0].fI <= 0.0f);
}

// With nothing read the percentages must come out as 0.00 and not as the result of 0 / 0. The 14
// lines are 5 of header, 2 headings, 2 operations, a blank line, 2 headings, the totals and a last
// blank line.
TEST_F(FiltPassTest, EmptyFileGivesZerosAndValuesPrintInSixDigits) {
    writeSpots("empty.raw", {});
    // The values are chosen for their printed form with six significant digits: 1e6 has seven and
    // turns into 1e+06, and a third ends as 0.333333.
    FiltOpList ops = {FiltOp("E", "IN", "", 0.1, -9999), FiltOp("SC", "IN", "", 1e6, 1.0 / 3)};
    ops[0].m_nTested = 5;  // the pass starts every counter at 0
    run("empty.raw", "empty.out", &ops);
    ASSERT_EQ(gLines.size(), 14u);
    EXPECT_EQ(gLines[7],
              "   EXCLUDE   INTENSITY           0.1         -9999        0        0        0 "
              "       0        0        0");
    EXPECT_EQ(gLines[8],
              "     SCALE   INTENSITY         1e+06      0.333333        0        0        0 "
              "       0        0        0");
    EXPECT_EQ(gLines[12],
              "                0         0         0      0.00           0         0         0 "
              "     0.00");
    EXPECT_TRUE(fs::exists("empty.out"));
    EXPECT_TRUE(readSpots("empty.out").empty());
}

// Four spots in three groups meet five operations. The first excludes spots 2 and 4 by their
// intensity of -5, with 1 + 2 components. The third looks at component 2 alone and excludes spot 3
// by its sigma of 0.5, with 2 more. Spot 1 is left: 1 spot of 4 and 2 components of 7. If the
// target were still 2 when the second group starts, spot 2 of component 1 would not be tested and
// would survive.
TEST_F(FiltPassTest, TargetResetsPerGroupNullEndsTheListAndOneComponentIsReindexed) {
    writeSpots("groups",
               {// group 1: kept; only component 2 is tested against sigma
                spot({keyed(-1, 1, 5, 0.5f), keyed(2, 1, 5, 5)}),
                // group 2: the first operation sees every component again
                spot({keyed(1, 2, -5, 5)}),
                // group 3: sigma of component 2 in [0, 1]; intensity of component 2 <= 0
                spot({keyed(-1, 3, 5, 5), keyed(2, 3, 5, 0.5f)}),
                spot({keyed(-1, 3, 5, 5), keyed(2, 3, -5, 5)})});
    // filtFilter uses the names as given: the default names would lead elsewhere
    filtFilter("t", "groups", ".hkl", "groups_out", ".hkl",
               {"EXCLUDE", "SET", "EXCLUDE", "$NULL", "INCLUDE"}, {"IN", "TAR", "SI", "IN", "H"},
               {-1000, 2, 0, 0, 1000}, {0, 0, 1, 0, 1000}, nullptr, 100, 101, 2,
               matrix({0, 1, 0, -1, 0, 0, 0, 0, 1}), putLine);
    EXPECT_FALSE(fs::exists("groups_out.hkl"));
    const std::vector<std::string> head = {"",
                                           "t",
                                           "Filtering groups to groups_out",
                                           "",
                                           "HKLs in component 2 will be re-indexed according to:",
                                           "     0.000     1.000     0.000",
                                           "    -1.000     0.000     0.000",
                                           "     0.000     0.000     1.000",
                                           ""};
    // Guards the positions used below. After the head come a blank line and two headings, so the
    // operations start at +3, the totals stand at +11 and a blank line ends the listing.
    ASSERT_GE(gLines.size(), head.size() + 13);
    EXPECT_EQ(std::vector<std::string>(gLines.begin(), gLines.begin() + head.size()), head);
    const std::vector<std::string> ops(gLines.begin() + head.size() + 3,
                                       gLines.begin() + head.size() + 8);
    // The third line shows 4 spots but 3 components, because spot 2 has no component 2. Setting
    // the target tests nothing, so its line is zero. The INCLUDE at the end would exclude these
    // spots, whose h is 1 and not 1000; its zeros show that the null operation stops the list.
    const std::vector<std::string> wantOps = {
        "   EXCLUDE   INTENSITY         -1000             0        4        7        2        2 "
        "       2        3",
        "       SET TARGET_COMP             2             0        0        0        0        0 "
        "       0        0",
        "   EXCLUDE       SIGMA             0             1        4        3        1        1 "
        "       1        2",
        "     $NULL   INTENSITY             0             0        0        0        0        0 "
        "       0        0",
        "   INCLUDE           H          1000          1000        0        0        0        0 "
        "       0        0"};
    EXPECT_EQ(ops, wantOps);
    EXPECT_EQ(gLines[head.size() + 11],
              "                4         1         3     75.00           7         2         5 "
              "    71.43");

    const std::vector<RfMulti> out = readSpots("groups_out");
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].n(), 2);
    EXPECT_EQ(out[0].m_rf[0].iHKLs.hkl()[0], 1);  // component 1 keeps its indices
    EXPECT_EQ(out[0].m_rf[0].iHKLs.k(), 2);
    EXPECT_EQ(out[0].m_rf[1].iHKLs.h(), 2);  // (h, k, l) = (k, -h, l)
    EXPECT_EQ(out[0].m_rf[1].iHKLs.k(), -1);
    EXPECT_EQ(out[0].m_rf[1].iHKLs.l(), 3);
}

// Half of 5, 3 and -5 is 2.5, 1.5 and -2.5, which become 2, 2 and -2. The fourth spot belongs to
// component 2 and keeps its 7 and 4. The matrix acts on h, k and l, so m comes through unchanged.
TEST_F(FiltPassTest, ReindexRoundsHalvesToEvenAndTakesComponentZeroAsOne) {
    std::vector<RfMulti> spots;
    const int hs[] = {5, 3, -5, 7};
    const int comps[] = {0, 1, 1, 2};
    for (int j = 0; j < 4; ++j) {
        RfReflection r = keyed(comps[j], j + 1, 1, 1, hs[j], 4, 6);
        r.iHKLs.m(1);
        spots.push_back(spot({r}));
    }
    writeSpots("reindex.ram", spots);
    // Makes sure that the 0 survives writing and reading. If the file turned it into 1, the first
    // spot would no longer test how the filter treats component 0.
    ASSERT_EQ(readSpots("reindex.ram")[0].m_rf[0].iComponentNum, 0);
    FiltOpList ops;
    run("reindex.ram", "reindex_out.ram", &ops, 1, matrix({0.5, 0, 0, 0, 0.25, 0, 0, 0, 1}));
    const std::vector<RfMulti> out = readSpots("reindex_out.ram");
    ASSERT_EQ(out.size(), 4u);
    const int wantH[] = {2, 2, -2, 7}, wantK[] = {1, 1, 1, 4};
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(out[j].m_rf[0].iHKLs.h(), wantH[j]) << j;
        EXPECT_EQ(out[j].m_rf[0].iHKLs.k(), wantK[j]) << j;
        EXPECT_EQ(out[j].m_rf[0].iHKLs.l(), 6) << j;
        EXPECT_EQ(out[j].m_rf[0].iHKLs.m(), 1) << j;
    }
    gLines.clear();
    // The number of the component to re-index is held to 8, as the target of a filter operation
    // is.
    run("reindex.ram", "reindex_out.ram", &ops, 12);
    ASSERT_GE(gLines.size(), 5u);
    EXPECT_EQ(gLines[4], "HKLs in component 8 will be re-indexed according to:");
}

// A spot with key 0 needs a key computed from the point group of its component. Component 1 gets
// its point group from the sample, component 2 has none. That does not matter in the first file,
// where component 2 has key 77, but it ends the run in the second, where its key is 0.
TEST_F(FiltPassTest, SamplesAreListedAndComponentsOfNoSampleHaveNoPointGroup) {
    SampCompound samp;
    samp.m_nSamples = 1;
    SampCompound::SampSample& s = samp.m_Sample[0];
    s.m_nComponents = 2;
    s.m_iPointgp = 2;
    s.m_iFriedel = 1;
    // The 0 is taken as component 1 of the file, as the expected heading with 1 in file shows.
    s.m_Component[0].m_nInFile = 0;
    s.m_Component[1].m_nInFile = 8;  // not in the file: neither listed nor entered
    // component 1 keyed by its point group, component 2 with a key of its own
    writeSpots("samp.raw", {spot({keyed(1, 0, 1)}), spot({keyed(2, 77, 1)})});
    FiltOpList ops;
    run("samp.raw", "samp.out", &ops, 0, identity(), &samp);
    std::vector<std::string> want = {"Component 1 in sample 1 (1 in file):"};
    std::vector<std::string>* listing = &want;
    // The lambda below has no captures, and a static variable can be used without one, so sink
    // carries the address of want into it.
    static std::vector<std::string>* sink;
    sink = listing;
    // The expected listing is taken from the tables with the sample's own point group number and
    // Friedel setting, so the test does not depend on the wording of that listing.
    symmGetByNumber(2, true).print([](const std::string& l) {
        sink->push_back(l);
        return 0;
    });
    ASSERT_GE(gLines.size(), 4 + want.size());
    EXPECT_EQ(std::vector<std::string>(gLines.begin() + 4, gLines.begin() + 4 + want.size()), want);
    EXPECT_EQ(readSpots("samp.out").size(), 2u);

    // a spot of component 2 whose key must be computed
    writeSpots("nosamp.raw", {spot({keyed(1, 0, 1)}), spot({keyed(2, 0, 1)})});
    gLines.clear();
    std::string msg, facility;
    EXPECT_NE(errCode([&] { run("nosamp.raw", "nosamp.out", &ops, 0, identity(), &samp); }, &msg,
                      &facility),
              0);
    EXPECT_EQ(facility, "SYMM");
    EXPECT_EQ(msg.rfind("Unrecognized point group number", 0), 0u) << msg;
    // The first spot can be keyed and the failure comes at the second, in the middle of the pass.
    // Even so, neither an output file nor totals may appear.
    EXPECT_FALSE(fs::exists("nosamp.out"));
    EXPECT_TRUE(std::find(gLines.begin(), gLines.end(), kTotHead1) == gLines.end());
}

// The cases follow the course of a run. The operations are checked first and then the files are
// opened, both before the header is printed; reading and completing the output come after it.
// Wherever the run fails, it must leave no output file, no temporary file and no totals.
TEST_F(FiltPassTest, ErrorsLeaveNoOutputAndNoSummary) {
    writeSpots("good.raw", {spot({keyed(1, 1, 1)}), spot({keyed(1, 2, 1)})});
    {
        // Copies good.raw as it is and adds a line that is no record, so the failure comes after
        // two spots that can be read. The block closes both streams before the file is used.
        std::ofstream bad("bad.raw", std::ios::app);
        std::ifstream good("good.raw");
        bad << good.rdbuf() << "this is no reflection\n";
    }
    // On Linux a directory can be opened for reading and fails at the first read, so this input
    // gets past the opening and brings up the reading error.
    fs::create_directory("adir.raw");
    using V = std::vector<std::string>;
    using D = std::vector<double>;
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* facility;
        int code;
        const char* msg;  // the message's beginning
        const char* out;  // not to be created (null: a device)
        bool header;      // the header was printed
    };
    // The last case writes to a device that accepts the open and refuses the data as a full disk
    // would. It exists whatever the filter does, so its out is null and the check for a leftover
    // file is skipped.
    const Case kCases[] = {
        {"unknown operation",
         [] {
             filtFilter("t", "good.raw", "", "o1.raw", "", {"ONLY", "xx"}, {"H", "H"}, {1, 1},
                        {1, 1}, nullptr, 0, 0, 0, identity(), putLine);
         },
         "FILT", 2025 * 65536 + 4, "Unrecognized filter operation requested: xx", "o1.raw", false},
        {"items missing",
         [] {
             filtFilter("t", "good.raw", "", "o2.raw", "", {"ONLY", "ONLY"}, {"H"}, {1, 1}, {1, 1},
                        nullptr, 0, 0, 0, identity(), putLine);
         },
         "FILT", 2025 * 65536 + 3, "Filter operations without their item or values", "o2.raw",
         false},
        {"values missing",
         [] {
             filtFilter("t", "good.raw", "", "o3.raw", "", V{"ONLY"}, V{"H"}, D{1}, D{}, nullptr, 0,
                        0, 0, identity(), putLine);
         },
         "FILT", 2025 * 65536 + 3, "Filter operations without their item or values", "o3.raw",
         false},
        {"no input",
         [] {
             FiltOpList ops;
             run("nope.raw", "o4.raw", &ops);
         },
         "FILT", 2025 * 65536 + 1, "Can't open input file nope.raw: No such file or directory",
         "o4.raw", false},
        {"no output",
         [] {
             FiltOpList ops;
             run("good.raw", "nodir/o5.raw", &ops);
         },
         "FILT", 2025 * 65536 + 2, "Can't open output file nodir/o5.raw: No such file or directory",
         "nodir", false},
        {"unreadable record",
         [] {
             // Here the reader's own exception passes through the filter, so the facility and the
             // code are those of RF and not of FILT.
             FiltOpList ops = {FiltOp("SET", "IN", "", 1, 0)};
             run("bad.raw", "o6.raw", &ops);
         },
         "RF", 2003 * 65536 + 1, "Bad item in reflection-file read", "o6.raw", true},
        {"input is a directory",
         [] {
             FiltOpList ops;
             run("adir.raw", "o7.raw", &ops);
         },
         "FILT", 2025 * 65536 + 8, "Error reading input file adir.raw", "o7.raw", true},
        {"output cannot be completed",
         [] {
             FiltOpList ops;
             run("good.raw", "/dev/full", &ops);
         },
         "FILT", 2025 * 65536 + 9, "Can't write output file /dev/full", nullptr, true},
    };
    for (const Case& c : kCases) {
        gLines.clear();
        std::string msg, facility;
        EXPECT_EQ(errCode(c.call, &msg, &facility), c.code) << c.what << ": " << msg;
        EXPECT_EQ(facility, c.facility) << c.what;
        EXPECT_EQ(msg.rfind(c.msg, 0), 0u) << c.what << ": " << msg;
        if (c.out != nullptr) {
            EXPECT_FALSE(fs::exists(c.out)) << c.what;
        }
        EXPECT_EQ(!gLines.empty(), c.header) << c.what;
        EXPECT_TRUE(std::find(gLines.begin(), gLines.end(), kTotHead1) == gLines.end()) << c.what;
    }
    // nothing but the files made here, no temporaries left behind
    int files = 0;
    // The directory also holds files of other tests, which are passed over. The outputs of the
    // cases start with o, so a name that does so, or that contains tmp, counts as left behind.
    // Another test in this suite should therefore not write a file whose name starts with o.
    for (const auto& e : fs::directory_iterator(".")) {
        const std::string n = e.path().filename().string();
        if (n == "good.raw" || n == "bad.raw" || n == "adir.raw")
            ++files;
        else if (n.find("o") == 0 || n.find("tmp") != std::string::npos)
            ADD_FAILURE() << "left behind: " << n;
    }
    EXPECT_EQ(files, 3);
}

}  // namespace
