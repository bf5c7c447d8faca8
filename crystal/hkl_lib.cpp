#include "crystal/hkl_lib.h"

namespace {

struct LatticeText {
    const char* m_short;
    const char* m_long;
};

const LatticeText mHklLatticeText[hklLatticeNumCodes] = {
    {"P", "P (Primitive)"},   {"A", "A (A-centered)"},    {"B", "B (B-centered)"},
    {"C", "C (C-centered)"},  {"F", "F (Face-centered)"}, {"I", "I (Body-centered)"},
    {"Ro", "Ro (R-obverse)"}, {"Rr", "Rr (R-reverse)"},   {"X", "X (General centering)"},
};

}  // namespace

std::string hklGetLatticeText(int code, bool bLong) {
    if (code < 0 || code >= hklLatticeNumCodes) return bLong ? "Unkown" : "?";
    return bLong ? mHklLatticeText[code].m_long : mHklLatticeText[code].m_short;
}
