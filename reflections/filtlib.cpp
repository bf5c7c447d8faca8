/*
 * Applies a list of requested operations to a reflection file, one group of spots at a time, and
 * writes the spots that no operation excluded. filtFilter builds the FiltOp list from parallel
 * lists of text and numbers; filtFilterReflections opens the files, runs the list over each group
 * and prints the counts. An operation is offered first to the single spots, to change a value or
 * exclude the spot, and then to the group as a whole. The operations affect one another through
 * the record values, the m_exclude flags and the current target component, so their order in the
 * list changes the result.
 */
#include "reflections/filtlib.h"

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "crystal/symm_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"

namespace {

const char* const Facility = "FILT";
const int FacilityNumber = 2025;
const int DbgLevel = 10;

class FiltErr : public xrayc::XCErr {
  public:
    FiltErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

// The file's name, then the system's reason, after the fixed text.
class FiltErrInputOpen : public FiltErr {
  public:
    FiltErrInputOpen(int line, const std::string& name, int e)
        : FiltErr(1, line, "Can't open input file " + name + ": " + std::strerror(e)) {}
};

class FiltErrOutputOpen : public FiltErr {
  public:
    FiltErrOutputOpen(int line, const std::string& name, int e)
        : FiltErr(2, line, "Can't open output file " + name + ": " + std::strerror(e)) {}
};

// Every operation needs its item and both values.
class FiltErrShortLists : public FiltErr {
  public:
    FiltErrShortLists(int line, size_t nop, size_t nitem, size_t nval1, size_t nval2)
        : FiltErr(3, line,
                  "Filter operations without their item or values; #op,#item,#val1,#val2= " +
                      std::to_string(nop) + "," + std::to_string(nitem) + "," +
                      std::to_string(nval1) + "," + std::to_string(nval2)) {}
};

class FiltErrNoMem : public FiltErr {
  public:
    explicit FiltErrNoMem(int line)
        : FiltErr(7, line, "Insufficient memory for RfGroup allocation ") {
        setNoMemory();
    }
};

// The input could not be read to its end.
class FiltErrInputRead : public FiltErr {
  public:
    FiltErrInputRead(int line, const std::string& name, int rc)
        : FiltErr(8, line,
                  "Error reading input file " + name + ": system error " + std::to_string(rc)) {}
};

// The output could not be completed; the target was left as it was.
class FiltErrOutputWrite : public FiltErr {
  public:
    FiltErrOutputWrite(int line, const std::string& name, int e)
        : FiltErr(9, line,
                  "Can't write output file " + name + ": " + std::system_category().message(e)) {}
};

class FiltErrBadOpcode : public FiltErr {
  public:
    FiltErrBadOpcode(int line, const std::string& op)
        : FiltErr(4, line, "Unrecognized filter operation requested: " + op) {}
};

class FiltErrBadItemcode : public FiltErr {
  public:
    FiltErrBadItemcode(int line, const std::string& item)
        : FiltErr(5, line, "Unrecognized filter item: " + item) {}
};

// The values index mOpCodes, so a new operation goes before FILT_OP_NOPS and needs its row in the
// table at the same position.
enum FiltOpcode {
    FILT_OP_NONE = 0,
    FILT_OP_SET,
    FILT_OP_ADD,
    FILT_OP_SCALE,
    FILT_OP_ONLY,
    FILT_OP_OMIT,
    FILT_OP_INCLUDE,
    FILT_OP_EXCLUDE,
    FILT_OP_NOPS
};

// The order carries meaning: items up to FILT_ITEM_TARGET may be used with SET, ADD and SCALE, and
// the constructor refuses later ones. A new item that is calculated or belongs to a group must
// come after FILT_ITEM_TARGET.
enum FiltItem {
    FILT_ITEM_NONE = 0,
    FILT_ITEM_H,
    FILT_ITEM_K,
    FILT_ITEM_L,
    FILT_ITEM_M,
    FILT_ITEM_N,
    FILT_ITEM_P,
    FILT_ITEM_X,
    FILT_ITEM_Y,
    FILT_ITEM_Z,
    FILT_ITEM_CORREL,
    FILT_ITEM_LPAF,
    FILT_ITEM_FLAG,
    FILT_ITEM_TTHETA,
    FILT_ITEM_ROT,
    FILT_ITEM_IAXIS,
    FILT_ITEM_PEAK,
    FILT_ITEM_TIME,
    FILT_ITEM_INTENSITY,
    FILT_ITEM_SIGMA,
    FILT_ITEM_STL,
    FILT_ITEM_BG,
    FILT_ITEM_BATCH,
    FILT_ITEM_CRYSTAL,
    FILT_ITEM_MULT,
    FILT_ITEM_PKFRAC,
    FILT_ITEM_COMPONENT,
    FILT_ITEM_TARGET,
    FILT_ITEM_EX,
    FILT_ITEM_EY,
    FILT_ITEM_EZ,
    FILT_ITEM_R,
    FILT_ITEM_ABSH,
    FILT_ITEM_ABSK,
    FILT_ITEM_ABSL,
    FILT_ITEM_ABSM,
    FILT_ITEM_ABSN,
    FILT_ITEM_ABSP,
    FILT_ITEM_ABSEX,
    FILT_ITEM_ABSEY,
    FILT_ITEM_ABSEZ,
    FILT_ITEM_NSIGMAS,
    FILT_ITEM_RSYM,
    FILT_ITEM_BAD,
    FILT_ITEM_NEQUIVS,
    FILT_ITEM_NCOMPONENTS,
    FILT_ITEM_SATELLITE,
    FILT_ITEM_NITEMS
};

// The text with its star must fit in 15 characters plus the terminator.
struct FiltOpCodeRow {
    FiltOpcode m_opcode;
    char m_text[16];
};

struct FiltItemCodeRow {
    FiltItem m_itemcode;
    char m_text[16];
};

// Row i holds code i; "*" ends the shortest accepted abbreviation.
const FiltOpCodeRow mOpCodes[FILT_OP_NOPS] = {
    {FILT_OP_NONE, "$NUL*L"},      {FILT_OP_SET, "SE*T"},         {FILT_OP_ADD, "A*DD"},
    {FILT_OP_SCALE, "SC*ALE"},     {FILT_OP_ONLY, "ON*LY"},       {FILT_OP_OMIT, "OM*IT"},
    {FILT_OP_INCLUDE, "I*NCLUDE"}, {FILT_OP_EXCLUDE, "E*XCLUDE"},
};

// Rows follow the enum as in mOpCodes. The size is fixed by the enum, so an item added there
// without a row here compiles and leaves an empty row at the end.
const FiltItemCodeRow mItemCodes[FILT_ITEM_NITEMS] = {
    {FILT_ITEM_NONE, "$N*ULL"},
    {FILT_ITEM_H, "H"},
    {FILT_ITEM_K, "K"},
    {FILT_ITEM_L, "L"},
    {FILT_ITEM_M, "M"},
    {FILT_ITEM_N, "N"},
    {FILT_ITEM_P, "P"},
    {FILT_ITEM_X, "X"},
    {FILT_ITEM_Y, "Y"},
    {FILT_ITEM_Z, "Z"},
    {FILT_ITEM_CORREL, "COR*REL"},
    {FILT_ITEM_LPAF, "LP*AF"},
    {FILT_ITEM_FLAG, "FL*AG"},
    {FILT_ITEM_TTHETA, "2T*HETA"},
    {FILT_ITEM_ROT, "RO*T"},
    {FILT_ITEM_IAXIS, "IA*XIS"},
    {FILT_ITEM_PEAK, "PE*AK"},
    {FILT_ITEM_TIME, "TI*ME"},
    {FILT_ITEM_INTENSITY, "IN*TENSITY"},
    {FILT_ITEM_SIGMA, "SI*GMA"},
    {FILT_ITEM_STL, "ST*L"},
    {FILT_ITEM_BG, "BG"},
    {FILT_ITEM_BATCH, "BAT*CH"},
    {FILT_ITEM_CRYSTAL, "CR*YSTAL"},
    {FILT_ITEM_MULT, "MUL*TIPLICITY"},
    {FILT_ITEM_PKFRAC, "PK*FRAC"},
    {FILT_ITEM_COMPONENT, "COM*PONENT"},
    {FILT_ITEM_TARGET, "TAR*GET_COMP"},
    {FILT_ITEM_EX, "EX"},
    {FILT_ITEM_EY, "EY"},
    {FILT_ITEM_EZ, "EZ"},
    {FILT_ITEM_R, "R"},
    {FILT_ITEM_ABSH, "ABSH"},
    {FILT_ITEM_ABSK, "ABSK"},
    {FILT_ITEM_ABSL, "ABSL"},
    {FILT_ITEM_ABSM, "ABSM"},
    {FILT_ITEM_ABSN, "ABSN"},
    {FILT_ITEM_ABSP, "ABSP"},
    {FILT_ITEM_ABSEX, "ABSEX"},
    {FILT_ITEM_ABSEY, "ABSEY"},
    {FILT_ITEM_ABSEZ, "ABSEZ"},
    {FILT_ITEM_NSIGMAS, "#S*IGMAS"},
    {FILT_ITEM_RSYM, "RS*YM"},
    {FILT_ITEM_BAD, "BAD"},
    {FILT_ITEM_NEQUIVS, "#E*QUIVS"},
    {FILT_ITEM_NCOMPONENTS, "#C*OMPONENTS"},
    {FILT_ITEM_SATELLITE, "SA*TELLITES"},
};

// Gives the full keyword for listings: "SC*ALE" becomes "SCALE". Text without a star comes back
// unchanged.
std::string withoutFirstStar(const std::string& s) {
    std::string r = s;
    const size_t star = r.find('*');
    if (star != std::string::npos) r.erase(star, 1);
    return r;
}

}  // namespace

// The texts are handed out with their stars, so a caller can see the shortest abbreviations. The
// $NULL row is among them.
void filtValidOpCodes(std::vector<std::string>* v) {
    v->clear();
    for (const FiltOpCodeRow& row : mOpCodes) v->push_back(row.m_text);
}

void filtValidItemCodes(std::vector<std::string>* v) {
    v->clear();
    for (const FiltItemCodeRow& row : mItemCodes) v->push_back(row.m_text);
}

FiltOp::FiltOp(const std::string& op, const std::string& item, const std::string& logical_link,
               const double& val1, const double& val2)
    : m_op(FILT_OP_NONE), m_item(FILT_ITEM_NONE), m_val1(0.0), m_val2(0.0) {
    // Has to come before m_bOr is set at the end, because init clears that as well as the
    // counters.
    init();
    bool found = false;
    // The search stops at the first row that matches, so if two keywords could match one
    // abbreviation, the earlier row would win.
    for (const FiltOpCodeRow& row : mOpCodes) {
        if (xrayc::strCompAbr(op, row.m_text, true) == 0) {
            m_op = row.m_opcode;
            m_sOp = withoutFirstStar(row.m_text);
            found = true;
            break;
        }
    }
    if (!found) throw FiltErrBadOpcode(__LINE__, op);

    found = false;
    for (const FiltItemCodeRow& row : mItemCodes) {
        if (xrayc::strCompAbr(item, row.m_text, true) == 0) {
            m_item = row.m_itemcode;
            m_sItem = withoutFirstStar(row.m_text);
            found = true;
            break;
        }
    }
    if (!found) throw FiltErrBadItemcode(__LINE__, item);
    // items past TARGET_COMP are derived or group values: nothing to modify
    const bool modification = m_op == FILT_OP_SET || m_op == FILT_OP_ADD || m_op == FILT_OP_SCALE;
    // Refused here, when the list is built, so that a bad request fails before a file is opened.
    if (modification && m_item > FILT_ITEM_TARGET) throw FiltErrBadItemcode(__LINE__, item);

    m_val1 = val1;
    m_val2 = val2;
    m_bOr = xrayc::strCompAbr(logical_link, "O*R", true) == 0;
}

// Zeroes the counters so that one list can be run again with fresh counts. The operation, item and
// values stay.
void FiltOp::init() {
    m_nTested = 0;
    m_nQualified = 0;
    m_nExcluded = 0;
    m_nCompTested = 0;
    m_nCompQualified = 0;
    m_nCompExcluded = 0;
    m_bOr = false;
}

// Returns true only for SET of TARGET_COMP, which tells the caller that the operation is finished.
// A target of 0 selects all components, 1 to 8 a single one.
bool FiltOp::filtChangeTarget(int* iTargetComp) const {
    if (m_op != FILT_OP_SET || m_item != FILT_ITEM_TARGET) return false;
    // nearest integer, halves to the even neighbour; held to the components of a file
    double t = std::nearbyint(m_val1);
    // Values of 2.5 and 3.5 become 2 and 4, -1 becomes 0 and 12 becomes 8. The negated test sends
    // a value that is not a number to 0 as well.
    if (!(t >= 0.0)) t = 0.0;
    if (t > 8.0) t = 8.0;
    *iTargetComp = static_cast<int>(t);
    return true;
}

namespace {

// Equality tolerance of real items: ten times the single-precision machine epsilon.
constexpr double kTol = static_cast<double>(1.1920929e-6f);
// Smallest sigma and mean absolute intensity that still divide.
constexpr float kTiny = 1.1920929e-7f;

bool isModification(int op) {
    return op == FILT_OP_SET || op == FILT_OP_ADD || op == FILT_OP_SCALE;
}

bool isKeepDelete(int op) {
    return op == FILT_OP_ONLY || op == FILT_OP_OMIT || op == FILT_OP_INCLUDE ||
           op == FILT_OP_EXCLUDE;
}

// Decides which pair of functions handles an item: intValue, testI and putInt, or realValue, testF
// and putReal. An item missing here is treated as real. STL is left out on purpose of its use: it
// is stored as an integer but given by the user as a fraction.
bool isIntItem(int item) {
    switch (item) {
        case FILT_ITEM_H:
        case FILT_ITEM_K:
        case FILT_ITEM_L:
        case FILT_ITEM_M:
        case FILT_ITEM_N:
        case FILT_ITEM_P:
        case FILT_ITEM_FLAG:
        case FILT_ITEM_IAXIS:
        case FILT_ITEM_PEAK:
        case FILT_ITEM_BG:
        case FILT_ITEM_BATCH:
        case FILT_ITEM_CRYSTAL:
        case FILT_ITEM_MULT:
        case FILT_ITEM_COMPONENT:
        case FILT_ITEM_ABSH:
        case FILT_ITEM_ABSK:
        case FILT_ITEM_ABSL:
        case FILT_ITEM_ABSM:
        case FILT_ITEM_ABSN:
        case FILT_ITEM_ABSP:
        case FILT_ITEM_NEQUIVS:
        case FILT_ITEM_NCOMPONENTS:
        case FILT_ITEM_SATELLITE:
            return true;
        default:
            return false;
    }
}

// A rounded value as an int, held to the int range (not a number gives 0).
int toInt(double r) {
    if (std::isnan(r)) return 0;
    if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(r);
}

// Nearest integer, halves to the even neighbour (the default rounding mode).
int roundI(double v) {
    return toInt(std::nearbyint(v));
}

// The negative of INT_MIN does not fit in an int, so INT_MAX is returned for it.
int absI(int v) {
    return v == INT_MIN ? INT_MAX : std::abs(v);
}

// Loops over a spot's records go through this, so a count outside the array's range cannot lead
// past the end of m_rf or m_exclude.
int nRecords(const RfMulti& rm) {
    return std::clamp(rm.m_ncomponents, 0, RF_MAXSPOTCOMP);
}

// The sign of a component number is only a mark, so the absolute value is compared. Any target
// below 1 selects all records.
bool selected(const RfReflection& r, int iTargetComp) {
    return iTargetComp < 1 || absI(r.iComponentNum) == iTargetComp;
}

// One excluded record is enough to count the spot as excluded; such a spot is not written.
bool anyExcluded(const RfMulti& rm) {
    const int n = nRecords(rm);
    for (int i = 0; i < n; ++i)
        if (rm.m_exclude[i]) return true;
    return false;
}

// Excludes every record not yet excluded; the number newly excluded.
int excludeAll(RfMulti* rm) {
    const int n = nRecords(*rm);
    int k = 0;
    for (int i = 0; i < n; ++i) {
        if (!rm->m_exclude[i]) {
            rm->m_exclude[i] = true;
            ++k;
        }
    }
    return k;
}

// Component numbers are given without their sign mark. NEQUIVS gives 0 here, because its value
// belongs to the group and is tested by filtItemNEquivs.
int intValue(const RfMulti& rm, const RfReflection& r, int item) {
    switch (item) {
        case FILT_ITEM_H:
            return r.iHKLs.h();
        case FILT_ITEM_K:
            return r.iHKLs.k();
        case FILT_ITEM_L:
            return r.iHKLs.l();
        case FILT_ITEM_M:
            return r.iHKLs.m();
        case FILT_ITEM_N:
            return r.iHKLs.n();
        case FILT_ITEM_P:
            return r.iHKLs.p();
        case FILT_ITEM_FLAG:
            return r.status.bitmask();
        case FILT_ITEM_IAXIS:
            return r.iAxis;
        case FILT_ITEM_PEAK:
            return r.iPkSum;
        case FILT_ITEM_BG:
            return r.iBgSum;
        case FILT_ITEM_BATCH:
            return r.iBatNo;
        case FILT_ITEM_CRYSTAL:
            return r.iCryst;
        case FILT_ITEM_MULT:
            return r.iMult;
        case FILT_ITEM_COMPONENT:
            return absI(r.iComponentNum);
        case FILT_ITEM_ABSH:
            return absI(r.iHKLs.h());
        case FILT_ITEM_ABSK:
            return absI(r.iHKLs.k());
        case FILT_ITEM_ABSL:
            return absI(r.iHKLs.l());
        case FILT_ITEM_ABSM:
            return absI(r.iHKLs.m());
        case FILT_ITEM_ABSN:
            return absI(r.iHKLs.n());
        case FILT_ITEM_ABSP:
            return absI(r.iHKLs.p());
        case FILT_ITEM_NCOMPONENTS:
            return rm.m_ncomponents;
        case FILT_ITEM_SATELLITE:
            return r.iHKLs.bIsSatellite() ? 1 : 0;
        default:
            return 0;
    }
}

// nr and nc are the rows and columns of the frame and matter only for the distance item R. Items
// without a real value give 0.
float realValue(const RfReflection& r, int item, int nr, int nc) {
    switch (item) {
        case FILT_ITEM_X:
            return r.xyzObs[0];
        case FILT_ITEM_Y:
            return r.xyzObs[1];
        case FILT_ITEM_Z:
            return r.xyzObs[2];
        case FILT_ITEM_CORREL:
            return r.fCorrel;
        case FILT_ITEM_LPAF:
            return r.fCorLPAF;
        case FILT_ITEM_TTHETA:
            return r.fSwing;
        case FILT_ITEM_ROT:
            return r.fRot;
        case FILT_ITEM_TIME:
            return r.fAccumTime;
        case FILT_ITEM_INTENSITY:
            return r.fI;
        case FILT_ITEM_SIGMA:
            return r.fSigma;
        case FILT_ITEM_STL:
            return static_cast<float>(r.iSTL * 0.0001);
        case FILT_ITEM_PKFRAC:
            return r.fPkFrac;
        case FILT_ITEM_EX:
            // The error items are observed minus predicted position, so a positive value means the
            // spot was found beyond its prediction.
            return r.xyzObs[0] - r.xyzPred[0];
        case FILT_ITEM_EY:
            return r.xyzObs[1] - r.xyzPred[1];
        case FILT_ITEM_EZ:
            return r.xyzObs[2] - r.xyzPred[2];
        case FILT_ITEM_ABSEX:
            return std::fabs(r.xyzObs[0] - r.xyzPred[0]);
        case FILT_ITEM_ABSEY:
            return std::fabs(r.xyzObs[1] - r.xyzPred[1]);
        case FILT_ITEM_ABSEZ:
            return std::fabs(r.xyzObs[2] - r.xyzPred[2]);
        case FILT_ITEM_R: {
            // from the frame's centre pixel, the halves by integer division
            const double dx = r.xyzObs[0] - static_cast<double>(nc / 2);
            const double dy = r.xyzObs[1] - static_cast<double>(nr / 2);
            return static_cast<float>(std::sqrt(dx * dx + dy * dy));
        }
        case FILT_ITEM_NSIGMAS:
            // A sigma within kTol of zero gives 0 instead of a huge ratio, so such a record is
            // treated as having no significance.
            return std::fabs(r.fSigma) > kTol ? r.fI / r.fSigma : 0.0f;
        default:
            return 0.0f;
    }
}

void putInt(RfReflection* r, int item, int v) {
    switch (item) {
        case FILT_ITEM_H:
            r->iHKLs.h(v);
            break;
        case FILT_ITEM_K:
            r->iHKLs.k(v);
            break;
        case FILT_ITEM_L:
            r->iHKLs.l(v);
            break;
        case FILT_ITEM_M:
            r->iHKLs.m(v);
            break;
        case FILT_ITEM_N:
            r->iHKLs.n(v);
            break;
        case FILT_ITEM_P:
            r->iHKLs.p(v);
            break;
        case FILT_ITEM_FLAG:
            r->status.bitmask(v);
            break;
        case FILT_ITEM_IAXIS:
            r->iAxis = v;
            break;
        case FILT_ITEM_PEAK:
            r->iPkSum = v;
            break;
        case FILT_ITEM_BG:
            r->iBgSum = v;
            break;
        case FILT_ITEM_BATCH:
            r->iBatNo = v;
            break;
        case FILT_ITEM_CRYSTAL:
            r->iCryst = v;
            break;
        case FILT_ITEM_MULT:
            r->iMult = v;
            break;
        case FILT_ITEM_COMPONENT:
            // a record that is not the last of its spot stays marked negative
            r->iComponentNum = r->iComponentNum < 0 ? -absI(v) : absI(v);
            break;
        default:
            break;
    }
}

void putReal(RfReflection* r, int item, float v) {
    switch (item) {
        case FILT_ITEM_X:
            r->xyzObs[0] = v;
            break;
        case FILT_ITEM_Y:
            r->xyzObs[1] = v;
            break;
        case FILT_ITEM_Z:
            r->xyzObs[2] = v;
            break;
        case FILT_ITEM_CORREL:
            r->fCorrel = v;
            break;
        case FILT_ITEM_LPAF:
            r->fCorLPAF = v;
            break;
        case FILT_ITEM_TTHETA:
            r->fSwing = v;
            break;
        case FILT_ITEM_ROT:
            r->fRot = v;
            break;
        case FILT_ITEM_TIME:
            r->fAccumTime = v;
            break;
        case FILT_ITEM_INTENSITY:
            r->fI = v;
            break;
        case FILT_ITEM_SIGMA:
            r->fSigma = v;
            break;
        case FILT_ITEM_STL:
            // The inverse of realValue: 0.1234 is stored as 1234. Finer differences are lost, so a
            // small ADD may leave the value as it was.
            r->iSTL = roundI(static_cast<double>(v) * 10000.0);
            break;
        case FILT_ITEM_PKFRAC:
            r->fPkFrac = v;
            break;
        default:
            break;
    }
}

// Whether the value is to be excluded by a keep-and-delete operation; false (with *bexcl
// false) for any other operation.
bool testI(const FiltOp& t, int i, bool* bexcl) {
    *bexcl = false;
    const double v = i;
    // The limits are rounded as well, so INCLUDE from 1.4 to 5.6 keeps 1 to 6. Both ends belong to
    // the range.
    const double v1 = std::nearbyint(t.m_val1), v2 = std::nearbyint(t.m_val2);
    switch (t.m_op) {
        case FILT_OP_ONLY:
            *bexcl = v != v1;
            return true;
        case FILT_OP_OMIT:
            *bexcl = v == v1;
            return true;
        case FILT_OP_INCLUDE:
            *bexcl = v < v1 || v > v2;
            return true;
        case FILT_OP_EXCLUDE:
            *bexcl = v1 <= v && v <= v2;
            return true;
        default:
            return false;
    }
}

bool testF(const FiltOp& t, const float& f, bool* bexcl) {
    *bexcl = false;
    const double v = f;
    switch (t.m_op) {
        // Real values are compared with a fixed absolute tolerance, since a stored float rarely
        // equals the double typed by the user.
        case FILT_OP_ONLY:
            *bexcl = std::fabs(v - t.m_val1) > kTol;
            return true;
        case FILT_OP_OMIT:
            *bexcl = std::fabs(v - t.m_val1) <= kTol;
            return true;
        // Both comparisons are false for a value that is not a number, so without the last test it
        // would count as inside the range.
        case FILT_OP_INCLUDE:
            *bexcl = v < t.m_val1 || v > t.m_val2 || std::isnan(v);
            return true;
        case FILT_OP_EXCLUDE:
            *bexcl = t.m_val1 <= v && v <= t.m_val2;
            return true;
        default:
            return false;
    }
}

// SET, ADD or SCALE of one value; false, the value untouched, for any other operation.
bool modifyI(const FiltOp& t, int* i) {
    // The sum or product is formed in double and rounded once: 7 scaled by 0.5 is 3.5 and becomes
    // 4. Results too large for an int stop at its limits.
    switch (t.m_op) {
        case FILT_OP_SET:
            *i = roundI(t.m_val1);
            return true;
        case FILT_OP_ADD:
            *i = roundI(*i + t.m_val1);
            return true;
        case FILT_OP_SCALE:
            *i = roundI(*i * t.m_val1);
            return true;
        default:
            return false;
    }
}

bool modifyF(const FiltOp& t, float* f) {
    switch (t.m_op) {
        case FILT_OP_SET:
            *f = static_cast<float>(t.m_val1);
            return true;
        case FILT_OP_ADD:
            *f = static_cast<float>(*f + t.m_val1);
            return true;
        case FILT_OP_SCALE:
            *f = static_cast<float>(*f * t.m_val1);
            return true;
        default:
            return false;
    }
}

// The two special cases must be tested first. The general path below would multiply sigma by a
// negative number, or store a negative batch number.
void modifyRecord(const FiltOp& t, const RfMulti& rm, RfReflection* r) {
    if (t.m_item == FILT_ITEM_SIGMA && t.m_op == FILT_OP_SCALE && t.m_val1 < 0.0) {
        // the fraction |val1| of the intensity added in quadrature
        const double a = t.m_val1 * r->fI, s = r->fSigma;
        r->fSigma = static_cast<float>(std::sqrt(a * a + s * s));
        return;
    }
    if (t.m_item == FILT_ITEM_BATCH && t.m_op == FILT_OP_SET && t.m_val1 < 0.0) {
        // intensity classes that double from one batch to the next
        const float q = static_cast<float>(r->fI / std::fabs(t.m_val1));
        r->iBatNo = roundI(1.0 + std::log10(std::max(q, 1.0f)) / std::log10(2.0));
        return;
    }
    if (isIntItem(t.m_item)) {
        int v = intValue(rm, *r, t.m_item);
        modifyI(t, &v);
        putInt(r, t.m_item, v);
    } else {
        // The frame size can be passed as 0 because only R uses it, and R cannot be modified.
        float v = realValue(*r, t.m_item, 0, 0);
        modifyF(t, &v);
        putReal(r, t.m_item, v);
    }
}

// Whether a group item's spot takes part: one record of component c, no satellite in a
// modulated file, and not excluded unless the caller lets excluded spots in.
bool takesPart(const RfMulti& rm, int c, RfFileType rftype, bool withExcluded) {
    if (rm.m_ncomponents != 1) return false;
    const RfReflection& r = rm.m_rf[0];
    if (absI(r.iComponentNum) != c) return false;
    if (rftype == RF_MODULATED && r.iHKLs.bIsSatellite()) return false;
    return withExcluded || !rm.m_exclude[0];
}

// Counts for the statistics only, so records of overlaps and satellites are included even though
// takesPart turns them away.
int recordsOfComponent(const RfMulti& rm, int c) {
    const int n = nRecords(rm);
    int k = 0;
    for (int i = 0; i < n; ++i)
        if (absI(rm.m_rf[i].iComponentNum) == c) ++k;
    return k;
}

}  // namespace

// True means the operation was a modification, even if no record matched the target, and the
// caller then does not try filtDoKeepDelete. m_exclude is not consulted: spots excluded earlier
// are changed and counted too.
bool FiltOp::filtDoModification(int iTargetComp, RfMulti* rm) {
    // SET of TARGET_COMP belongs to filtChangeTarget; ADD and SCALE of it change nothing
    if (!isModification(m_op) || m_item == FILT_ITEM_NONE || m_item == FILT_ITEM_TARGET)
        return false;
    const int n = nRecords(*rm);
    int nsel = 0;
    for (int i = 0; i < n; ++i) {
        RfReflection& r = rm->m_rf[i];
        if (!selected(r, iTargetComp)) continue;
        ++nsel;
        ++m_nCompTested;
        ++m_nCompQualified;
        modifyRecord(*this, *rm, &r);
    }
    // The spot counts as tested in any case, but as qualified only if the target selected at least
    // one of its records.
    ++m_nTested;
    if (nsel > 0) ++m_nQualified;
    return true;
}

bool FiltOp::filtDoKeepDelete(int iTargetComp, RfMulti* rm, int nr, int nc) {
    if (!isKeepDelete(m_op)) return false;
    // Group items are refused because one spot is not enough to judge them. The group functions
    // take them up later.
    switch (m_item) {
        case FILT_ITEM_NONE:
        case FILT_ITEM_TARGET:
        case FILT_ITEM_RSYM:
        case FILT_ITEM_BAD:
        case FILT_ITEM_NEQUIVS:
            return false;
        default:
            break;
    }
    // Must be read before excludeAll sets the flags, or a newly excluded spot could not be told
    // from one excluded earlier.
    const bool wasExcluded = anyExcluded(*rm);
    const bool intItem = isIntItem(m_item);
    const int n = nRecords(*rm);
    bool qualifies = false;
    for (int i = 0; i < n; ++i) {
        const RfReflection& r = rm->m_rf[i];
        if (!selected(r, iTargetComp)) continue;
        bool bexcl = false;
        if (intItem)
            testI(*this, intValue(*rm, r, m_item), &bexcl);
        else
            testF(*this, realValue(r, m_item, nr, nc), &bexcl);
        ++m_nCompTested;
        // Qualified means chosen for exclusion, for ONLY and INCLUDE as well, where it is the
        // values that fail the condition that are counted.
        if (bexcl) {
            ++m_nCompQualified;
            qualifies = true;
        }
    }
    ++m_nTested;
    if (qualifies) {
        // the whole spot goes, also the records the target did not select
        ++m_nQualified;
        if (!wasExcluded) ++m_nExcluded;
        // In an overlap of three records where one selected record fails, m_nCompQualified grows
        // by 1 and m_nCompExcluded by 3.
        m_nCompExcluded += excludeAll(rm);
    }
    return true;
}

// The size of the group is tested once and the answer holds for all its spots: INCLUDE from 3 to
// 100 excludes both spots of a group of two. Spots already excluded still count towards the size.
bool FiltOp::filtItemNEquivs(RfGroup* rfg) {
    if (!isKeepDelete(m_op) || m_item != FILT_ITEM_NEQUIVS) return false;
    bool bexcl = false;
    testI(*this, rfg->m_neq, &bexcl);
    const int neq = std::clamp(rfg->m_neq, 0, RF_MAXGROUPSLOTS);
    for (int j = 0; j < neq; ++j) {
        RfMulti& rm = rfg->m_rf[j];
        const int n = nRecords(rm);
        ++m_nTested;
        m_nCompTested += n;
        if (!bexcl) continue;
        ++m_nQualified;
        m_nCompQualified += n;
        // Has to precede excludeAll, for the same reason as in filtDoKeepDelete.
        if (!anyExcluded(rm)) ++m_nExcluded;
        m_nCompExcluded += excludeAll(&rm);
    }
    return true;
}

bool FiltOp::filtItemRsym(int iTargetComp, RfFileType rftype, RfGroup* rfg) {
    if (!isKeepDelete(m_op) || m_item != FILT_ITEM_RSYM) return false;
    const int c = iTargetComp < 1 ? 1 : iTargetComp;
    // A second value below -0.5 acts as a switch: spots excluded earlier then still contribute to
    // the mean.
    const bool withExcluded = m_val2 < -0.5;
    const int neq = std::clamp(rfg->m_neq, 0, RF_MAXGROUPSLOTS);
    int n = 0;
    double sum = 0.0, sumAbs = 0.0;
    for (int j = 0; j < neq; ++j) {
        const RfMulti& rm = rfg->m_rf[j];
        ++m_nTested;
        m_nCompTested += recordsOfComponent(rm, c);
        if (!takesPart(rm, c, rftype, withExcluded)) continue;
        ++n;
        sum += rm.m_rf[0].fI;
        sumAbs += std::fabs(rm.m_rf[0].fI);
    }
    // A single spot has nothing to be compared with, and a mean absolute intensity near zero
    // cannot serve as a divisor. The operation still counts as handled.
    if (n <= 1 || sumAbs < n * static_cast<double>(kTiny) * 10.0) return true;
    // The mean is fixed before the first exclusion and not updated, so the order of the spots has
    // no influence. For 90, 100 and 140 it is 110, and the departures are about 18, 9 and 27
    // percent; INCLUDE from 0 to 20 excludes the third.
    const double mean = sum / n, meanAbs = sumAbs / n;
    for (int j = 0; j < neq; ++j) {
        RfMulti& rm = rfg->m_rf[j];
        // Excluded spots are left out here even if they helped to form the mean, so they are not
        // counted again.
        if (!takesPart(rm, c, rftype, false)) continue;
        // departure from the mean in percent of the mean absolute intensity
        const float d = static_cast<float>(100.0 * std::fabs(rm.m_rf[0].fI - mean) / meanAbs);
        bool bexcl = false;
        testF(*this, d, &bexcl);
        if (!bexcl) continue;
        ++m_nQualified;
        ++m_nCompQualified;
        ++m_nExcluded;
        ++m_nCompExcluded;
        rm.m_exclude[0] = true;
    }
    return true;
}

// Rejects outliers one at a time, with a new mean after each. The first value is the limit in
// sigmas for three or more spots, the size of the second the limit for two. Which of the four
// keep-and-delete operations was given makes no difference.
bool FiltOp::filtItemBad(int iTargetComp, RfFileType rftype, RfGroup* rfg) {
    if (!isKeepDelete(m_op) || m_item != FILT_ITEM_BAD) return false;
    const int c = iTargetComp < 1 ? 1 : iTargetComp;
    // The second value has two uses: its size is the limit for pairs, and a sign with a size above
    // 0.5 lets excluded spots in. A value of -3 does both.
    const bool withExcluded = m_val2 < -0.5;
    const double pairLimit = std::fabs(m_val2);
    const int neq = std::clamp(rfg->m_neq, 0, RF_MAXGROUPSLOTS);
    if (neq < 2) {
        if (neq == 1) {
            ++m_nTested;
            m_nCompTested += nRecords(rfg->m_rf[0]);
        }
        return true;
    }
    // the rejections of this call, one bit per spot
    static thread_local std::bitset<RF_MAXGROUPSLOTS> rejected;
    // The bits outlive the call, so those of this group are cleared first. They are needed besides
    // m_exclude because takesPart accepts excluded spots when withExcluded is set, and a rejected
    // spot would be chosen again.
    for (int j = 0; j < neq; ++j) rejected.reset(static_cast<size_t>(j));
    int nStart = 0, nRejected = 0;
    for (bool first = true;; first = false) {
        int n = 0;
        float sum = 0.0f;
        for (int j = 0; j < neq; ++j) {
            const RfMulti& rm = rfg->m_rf[j];
            // Later rounds go over the same spots, so the tested counts grow in the first round
            // only.
            if (first) {
                ++m_nTested;
                m_nCompTested += recordsOfComponent(rm, c);
            }
            if (rejected.test(static_cast<size_t>(j)) || !takesPart(rm, c, rftype, withExcluded))
                continue;
            ++n;
            sum += rm.m_rf[0].fI;
        }
        if (first) nStart = n;
        // Rejection may leave fewer than two spots, and there is then nothing to compare.
        if (n < 2) break;
        const float mean = sum / static_cast<float>(n);
        int worst = -1, lastPos = -1, lastNeg = -1, nPos = 0, nNeg = 0;
        int firstPart = -1, secondPart = -1;  // the two spots of a pair
        float largest = 0.0f;
        for (int j = 0; j < neq; ++j) {
            const RfMulti& rm = rfg->m_rf[j];
            if (rejected.test(static_cast<size_t>(j)) || !takesPart(rm, c, rftype, withExcluded))
                continue;
            if (firstPart < 0)
                firstPart = j;
            else if (secondPart < 0)
                secondPart = j;
            const RfReflection& r = rm.m_rf[0];
            // A spot without a usable sigma cannot be the worst, but it still counts in the mean
            // and as a member of a pair.
            if (!(r.fSigma > kTiny)) continue;
            const float d = (r.fI - mean) / r.fSigma;
            if (std::fabs(d) > largest) {
                largest = std::fabs(d);
                worst = j;
                if (d >= 0.0f) {
                    ++nPos;
                    lastPos = j;
                } else {
                    ++nNeg;
                    lastNeg = j;
                }
            }
        }
        // No spot departs from the mean, as when all intensities are equal, or none has a usable
        // sigma.
        if (worst < 0) break;
        int reject;
        if (n == 2) {
            // In a pair both spots are equally far from the mean, so sigma alone would decide
            // which is worse. For 100 and 140 with sigma 5, both lie 4 sigmas off; with a limit of
            // 3 the weaker one, 100, is rejected.
            if (largest <= pairLimit) break;
            // the weaker of the two, the first when they are equal
            reject = rfg->m_rf[secondPart].m_rf[0].fI < rfg->m_rf[firstPart].m_rf[0].fI ? secondPart
                                                                                        : firstPart;
        } else {
            if (!(largest > m_val1)) break;
            reject = worst;
            if (n >= 4) {
                if (nNeg == 1)
                    reject = lastNeg;
                else if (nPos == 1)
                    reject = lastPos;
            }
        }
        rejected.set(static_cast<size_t>(reject));
        ++nRejected;
        ++m_nQualified;
        ++m_nCompQualified;
        RfMulti& rm = rfg->m_rf[reject];
        // When excluded spots take part, the chosen one may already carry the flag. It then counts
        // as qualified but not as excluded once more.
        if (!rm.m_exclude[0]) {
            ++m_nExcluded;
            ++m_nCompExcluded;
            rm.m_exclude[0] = true;
        }
        // at most half of the spots that first took part
        if (2 * nRejected >= nStart) break;
    }
    return true;
}

namespace {

// Closes the input on every way out of the pass.
struct InputCloser {
    void operator()(RfFile* fp) const { rfClose(fp); }
};
// Frees an output that was not completed without touching its target.
struct OutputAbandoner {
    void operator()(RfFile* fp) const { delete fp; }
};

// For the listing only: the name is completed with the defaults and cut to fit the line. The files
// are opened with the names as given.
std::string shownName(const std::string& name, const std::string& dflt) {
    std::string full;
    xrayc::fnmTranslate(name, dflt, &full);
    return xrayc::fnmTrim(full, 60);
}

// (h, k, l) of every record of component iReindex (0 counting as 1) becomes hklxform (h, k, l),
// rounded; m, n, p stay.
void reindexSpot(RfMulti* rm, int iReindex, const xrayc::XCMatrix<double>& t) {
    const int n = nRecords(*rm);
    for (int i = 0; i < n; ++i) {
        RfReflection& r = rm->m_rf[i];
        int c = absI(r.iComponentNum);
        if (c == 0) c = 1;
        if (c != iReindex) continue;
        // The old indices are saved and the three new ones worked out before any is stored. With
        // rows (0 1 0), (1 0 0) and (0 0 -1), the reflection 1 2 3 becomes 2 1 -3.
        const double old[3] = {static_cast<double>(r.iHKLs.h()), static_cast<double>(r.iHKLs.k()),
                               static_cast<double>(r.iHKLs.l())};
        int now[3];
        for (int row = 0; row < 3; ++row)
            now[row] =
                roundI(t.az(row, 0) * old[0] + t.az(row, 1) * old[1] + t.az(row, 2) * old[2]);
        r.iHKLs.h(now[0]);
        r.iHKLs.k(now[1]);
        r.iHKLs.l(now[2]);
    }
}

// The columns must stay in the order and width of the headings printed by filtFilterReflections:
// tested, qualified and excluded, each as spots and then records.
std::string summaryLine(const FiltOp& f) {
    char b[160];
    std::snprintf(b, sizeof b, "%10s%12s%14.6g%14.6g%9d%9d%9d%9d%9d%9d", f.m_sOp.c_str(),
                  f.m_sItem.c_str(), static_cast<double>(static_cast<float>(f.m_val1)),
                  static_cast<double>(static_cast<float>(f.m_val2)), f.m_nTested, f.m_nCompTested,
                  f.m_nQualified, f.m_nCompQualified, f.m_nExcluded, f.m_nCompExcluded);
    return b;
}

std::string totalsLine(int nread, int nwritten, int ncread, int ncwritten) {
    // An empty input gives 0 percent and not a division by zero. With 200 read and 150 written the
    // result is 25.
    const auto pct = [](int read, int written) {
        return read > 0 ? 100.0 * (read - written) / read : 0.0;
    };
    char b[160];
    std::snprintf(b, sizeof b, "       %10d%10d%10d%10.2f  %10d%10d%10d%10.2f", nread, nwritten,
                  nread - nwritten, pct(nread, nwritten), ncread, ncwritten, ncread - ncwritten,
                  pct(ncread, ncwritten));
    return b;
}

}  // namespace

void filtFilter(const std::string& title, const std::string& infile, const std::string& indflt,
                const std::string& outfile, const std::string& outdflt,
                const std::vector<std::string>& op, const std::vector<std::string>& item,
                const std::vector<double>& val1, const std::vector<double>& val2,
                const SampCompound* samp, int nrows, int ncols, int iReindex,
                const xrayc::XCMatrix<double>& hklxform, FILT_PINT_PUTLINEFUNC PUTLINE) {
    (void)indflt;
    (void)outdflt;
    // Checked before the loop below indexes the lists. Longer lists are accepted and their extra
    // entries ignored.
    if (item.size() < op.size() || val1.size() < op.size() || val2.size() < op.size())
        throw FiltErrShortLists(__LINE__, op.size(), item.size(), val1.size(), val2.size());
    FiltOpList list;
    list.reserve(op.size());
    for (size_t j = 0; j < op.size(); ++j)
        list.emplace_back(op[j], item[j], "AND", val1[j], val2[j]);
    // the names are used as the caller gave them
    filtFilterReflections(title, infile, " ", outfile, " ", samp, nrows, ncols, iReindex, hklxform,
                          &list, PUTLINE);
}

void filtFilterReflections(const std::string& title, const std::string& infile,
                           const std::string& indflt, const std::string& outfile,
                           const std::string& outdflt, const SampCompound* samp, int nrows,
                           int ncols, int iReindex, const xrayc::XCMatrix<double>& hklxform,
                           FiltOpList* oplist, FILT_PINT_PUTLINEFUNC PUTLINE) {
    // The counters of an earlier run would otherwise be added to those of this one.
    for (FiltOp& f : *oplist) f.init();

    int ier = 0;
    // Cleared so that a value left by some earlier call is not reported as the reason. If the
    // failed open sets none, EIO is used.
    errno = 0;
    std::unique_ptr<RfFile, InputCloser> in(rfOpen(infile, indflt, "r", &ier));
    if (!in || ier != 0) throw FiltErrInputOpen(__LINE__, infile, errno != 0 ? errno : EIO);
    const RfFileType rftype = in->m_type;
    errno = 0;
    std::unique_ptr<RfFile, OutputAbandoner> out(rfOpen(outfile, outdflt, "w", &ier));
    if (!out || ier != 0) {
        // the reason where it can be told: what the rename at the end would meet
        const int why = xrayc::filCanCreate(outfile, outdflt);
        throw FiltErrOutputOpen(__LINE__, outfile, why != 0 ? why : errno != 0 ? errno : EIO);
    }

    PUTLINE("");
    PUTLINE(title);
    PUTLINE("Filtering " + shownName(infile, indflt) + " to " + shownName(outfile, outdflt));
    if (iReindex > 0) {
        PUTLINE("");
        // Larger component numbers are brought down to 8, the same limit as for a target
        // component.
        iReindex = std::min(iReindex, 8);
        char b[120];
        std::snprintf(b, sizeof b,
                      "HKLs in component %d will be re-indexed according to:", iReindex);
        PUTLINE(b);
        for (int row = 0; row < 3; ++row) {
            std::snprintf(b, sizeof b, "%10.3f%10.3f%10.3f", hklxform.az(row, 0),
                          hklxform.az(row, 1), hklxform.az(row, 2));
            PUTLINE(b);
        }
    }
    PUTLINE("");

    // file components of no sample keep 0: the reader refuses a key it would need from them
    int pointgp[8] = {}, friedel[8] = {};
    const int nSamples =
        samp != nullptr ? std::min<int>(samp->m_nSamples, static_cast<int>(samp->m_Sample.size()))
                        : 0;
    for (int is = 0; is < nSamples; ++is) {
        const SampCompound::SampSample& s = samp->m_Sample[static_cast<size_t>(is)];
        const SymmPointGroup& pg = symmGetByNumber(s.m_iPointgp, s.m_iFriedel != 0);
        const int ncomp = std::min<int>(s.m_nComponents, static_cast<int>(s.m_Component.size()));
        for (int ic = 0; ic < ncomp; ++ic) {
            const int f = s.m_Component[static_cast<size_t>(ic)].m_nInFile;
            // Anything outside the two arrays is skipped, so the component is neither registered
            // nor listed.
            if (f < 0 || f > 7) continue;
            pointgp[f] = s.m_iPointgp;
            friedel[f] = s.m_iFriedel;
            char b[120];
            std::snprintf(b, sizeof b, "Component %d in sample %d (%d in file):", ic + 1, is + 1,
                          f + 1);
            PUTLINE(b);
            pg.print(PUTLINE);
        }
    }

    // cleared on allocation: no spots, no flags, no exclusions
    std::unique_ptr<RfGroup> group(new (std::nothrow) RfGroup());
    if (!group) throw FiltErrNoMem(__LINE__);

    const RfMask mask;  // every spot and every record
    int nread = 0, ncread = 0, nwritten = 0, ncwritten = 0;
    // operations after the first $NULL are listed, not applied
    size_t nActive = 0;
    while (nActive < oplist->size() && (*oplist)[nActive].m_op != FILT_OP_NONE) ++nActive;

    int rc;
    // One group is held at a time and reused for the next. A group must be complete before the
    // operations run, since RSYM, BAD and #EQUIVS compare its spots.
    while ((rc = rfReadGroup(in.get(), mask, 0, pointgp, friedel, group.get())) == 0) {
        RfGroup& g = *group;
        const int neq = std::clamp(g.m_neq, 0, RF_MAXGROUPSLOTS);
        nread += neq;
        for (int j = 0; j < neq; ++j) ncread += nRecords(g.m_rf[j]);

        // The target starts at 0 for each group, so a SET of TARGET_COMP affects only the
        // operations that follow it in the list.
        int target = 0;
        for (size_t k = 0; k < nActive; ++k) {
            FiltOp& f = (*oplist)[k];
            if (f.filtChangeTarget(&target)) continue;
            // Each spot is offered to both functions in turn. They accept different kinds of
            // operation, so at most one of them acts.
            for (int j = 0; j < neq; ++j)
                if (!f.filtDoModification(target, &g.m_rf[j]))
                    f.filtDoKeepDelete(target, &g.m_rf[j], nrows, ncols);
            if (!f.filtItemNEquivs(&g)) {
                // With no target set, components 1 to 8 are judged one after the other, so that
                // intensities of different components are never averaged together. The calls
                // return at once when the operation is not theirs.
                const int c0 = target == 0 ? 1 : target, c1 = target == 0 ? 8 : target;
                for (int c = c0; c <= c1; ++c) f.filtItemRsym(c, rftype, &g);
                for (int c = c0; c <= c1; ++c) f.filtItemBad(c, rftype, &g);
            }
        }

        for (int j = 0; j < neq; ++j) {
            RfMulti& rm = g.m_rf[j];
            // Reindexing comes after the operations, so filters on H, K and L see the indices of
            // the input file.
            if (iReindex > 0) reindexSpot(&rm, iReindex, hklxform);
            // An excluded spot appears in the read counts only. The excluded figures in the totals
            // are read minus written, so a spot whose write returned nothing is included in them.
            if (anyExcluded(rm)) continue;
            const int written = rfWriteMulti(out.get(), rm);
            if (written > 0) {
                ++nwritten;
                ncwritten += written;
            }
        }
    }
    // a failed read is no end of the file
    if (rc > 0) throw FiltErrInputRead(__LINE__, in->name(), rc);

    group.reset();
    // release() hands the file over so that OutputAbandoner does not free it again. The result is
    // checked before the tables are printed, so they appear only for a completed output.
    const int outRc = rfClose(out.release());
    in.reset();
    if (outRc != 0) throw FiltErrOutputWrite(__LINE__, outfile, outRc);

    PUTLINE("");
    PUTLINE(
        "Requested Filtering Operations:                       ....Tested....    "
        "...Qualified..    ...Excluded...");
    PUTLINE(
        "        Op        Item          Val1          Val2    #Refl    #Comp    #Refl    "
        "#Comp    #Refl    #Comp");
    // Operations after a $NULL are listed too, with counts of zero, since only the first nActive
    // were run.
    for (const FiltOp& f : *oplist) PUTLINE(summaryLine(f));
    PUTLINE("");
    PUTLINE(
        "Totals:      ............Reflections...........        "
        "............Components............");
    PUTLINE(
        "             Read   Written  Excluded     %Excl        Read   Written  Excluded     "
        "%Excl");
    PUTLINE(totalsLine(nread, nwritten, ncread, ncwritten));
    PUTLINE("");
}
