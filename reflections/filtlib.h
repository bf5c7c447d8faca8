// The FILTER engine: the operation and item names with their codes, one requested operation
// parsed from them and applied to one spot or one group of symmetry equivalents, and the pass
// that copies a reflection file through a list of operations.
#pragma once

#include <string>
#include <vector>

#include "crystal/samp_lib.h"
#include "reflections/rf_lib.h"
#include "xrayc/mat_lib.h"

// Writes one listing line; the result is ignored.
typedef int (*FILT_PINT_PUTLINEFUNC)(const std::string& line);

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

    // The operations below return true when they handled this operation, whether or not
    // anything qualified. A target below 1 selects every component record of a spot, another
    // the records whose component number has that absolute value.

    // SET, ADD or SCALE of the item in the selected records (excluded spots too).
    bool filtDoModification(int iTargetComp, RfMulti* rm);
    // ONLY, OMIT, INCLUDE or EXCLUDE of a per-record item: the whole spot is excluded when
    // any selected record qualifies. nr, nc: frame rows and columns for the item R.
    bool filtDoKeepDelete(int iTargetComp, RfMulti* rm, int nr, int nc);
    // Keep or delete of the number of spots in the group.
    bool filtItemNEquivs(RfGroup* rfg);
    // Keep or delete of the single-component spots of component iTargetComp (1 below 1) by
    // their percentage deviation from the group's mean intensity.
    bool filtItemRsym(int iTargetComp, RfFileType rftype, RfGroup* rfg);
    // Iterative rejection of outliers among the single-component spots of component
    // iTargetComp: val1 sigmas for three or more spots, |val2| for a pair; at most half of
    // them go. val2 < -0.5 lets spots excluded before take part.
    bool filtItemBad(int iTargetComp, RfFileType rftype, RfGroup* rfg);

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

// Builds the operation list from op[j], item[j], val1[j], val2[j] (every name checked before
// any file is touched) and runs the pass with the file names exactly as given.
void filtFilter(const std::string& title, const std::string& infile, const std::string& indflt,
                const std::string& outfile, const std::string& outdflt,
                const std::vector<std::string>& op, const std::vector<std::string>& item,
                const std::vector<double>& val1, const std::vector<double>& val2,
                const SampCompound* samp, int nrows, int ncols, int iReindex,
                const xrayc::XCMatrix<double>& hklxform, FILT_PINT_PUTLINEFUNC PUTLINE);

// Copies infile to outfile group by group of symmetry equivalents, applying the operations in
// list order up to the first $NULL, re-indexing component iReindex (none when 0 or less) with
// the 3 x 3 hklxform and leaving out every spot with an excluded component; lists a header and
// the counters of every operation. Errors pass on with the target file left as it was.
void filtFilterReflections(const std::string& title, const std::string& infile,
                           const std::string& indflt, const std::string& outfile,
                           const std::string& outdflt, const SampCompound* samp, int nrows,
                           int ncols, int iReindex, const xrayc::XCMatrix<double>& hklxform,
                           FiltOpList* oplist, FILT_PINT_PUTLINEFUNC PUTLINE);
