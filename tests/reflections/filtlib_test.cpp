#include "reflections/filtlib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xrayc/err_lib.h"

namespace {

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
    std::vector<std::string> v = {"left over"};
    filtValidOpCodes(&v);
    EXPECT_EQ(v, kOps);
    filtValidItemCodes(&v);
    EXPECT_EQ(v, kItems);
}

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
