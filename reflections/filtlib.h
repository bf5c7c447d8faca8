// The FILTER engine's vocabulary: the operation and item names with their codes, and one
// requested operation parsed from them.
#pragma once

#include <string>
#include <vector>

// The eight operation names in code order, each with its "*" abbreviation mark.
void filtValidOpCodes(std::vector<std::string>* v);
// The 47 item names in code order, each with its "*" mark where it has one.
void filtValidItemCodes(std::vector<std::string>* v);

class FiltOp {
  public:
    // Names are matched by abbreviation; an unknown name, or a modification of an item that
    // takes none, raises the module's error.
    FiltOp(const std::string& op, const std::string& item, const std::string& logical_link,
           const double& val1, const double& val2);

    void init();
    // SET of TARGET_COMP: *iTargetComp = val1 rounded and held to 0..8 (0: every component).
    bool filtChangeTarget(int* iTargetComp) const;

    std::string m_sOp;    // the operation's name without "*": EXCLUDE
    std::string m_sItem;  // the item's name without "*": INTENSITY
    int m_op;
    int m_item;
    double m_val1;
    double m_val2;
    int m_nTested;
    int m_nQualified;
    int m_nExcluded;
    int m_nCompTested;
    int m_nCompQualified;
    int m_nCompExcluded;
    bool m_bOr;
};

typedef std::vector<FiltOp> FiltOpList;
