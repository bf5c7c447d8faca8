#include "reflections/filtlib.h"

#include <cmath>

#include "xrayc/err_lib.h"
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

std::string withoutFirstStar(const std::string& s) {
    std::string r = s;
    const size_t star = r.find('*');
    if (star != std::string::npos) r.erase(star, 1);
    return r;
}

}  // namespace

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
    init();
    bool found = false;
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
    if (modification && m_item > FILT_ITEM_TARGET) throw FiltErrBadItemcode(__LINE__, item);

    m_val1 = val1;
    m_val2 = val2;
    m_bOr = xrayc::strCompAbr(logical_link, "O*R", true) == 0;
}

void FiltOp::init() {
    m_nTested = 0;
    m_nQualified = 0;
    m_nExcluded = 0;
    m_nCompTested = 0;
    m_nCompQualified = 0;
    m_nCompExcluded = 0;
    m_bOr = false;
}

bool FiltOp::filtChangeTarget(int* iTargetComp) const {
    if (m_op != FILT_OP_SET || m_item != FILT_ITEM_TARGET) return false;
    // nearest integer, halves to the even neighbour; held to the components of a file
    double t = std::nearbyint(m_val1);
    if (!(t >= 0.0)) t = 0.0;
    if (t > 8.0) t = 8.0;
    *iTargetComp = static_cast<int>(t);
    return true;
}
