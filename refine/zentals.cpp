#include "refine/zentals.h"

#include <cctype>

#include "xrayc/err_lib.h"
#include "xrayc/str_lib.h"

const ZENTALS_CONSTRAINT_MASKS zentaLSMasks[28] = {
    {0, 0x1, "X", "X Beam Center"},
    {1, 0x2, "Y", "Y Beam Center"},
    {2, 0x4, "D", "Detector Distance"},
    {3, 0x8, "P", "Detector Pitch"},
    {4, 0x10, "R", "Detector Roll"},
    {5, 0x20, "W", "Detector Yaw"},
    {6, 0x40, "L", "Cell Axis Lengths"},
    {7, 0x80, "A", "Cell Angles"},
    {8, 0x100, "Z", "Goniometer Angle Zeros"},
    {9, 0x200, "T", "Crystal Translations"},
    {10, 0x400, "S2", "Soft Constraint, Component 2->1"},
    {11, 0x800, "H2", "Hard Constraint, Component 2->1"},
    {12, 0x1000, "S3", "Soft Constraint, Component 3->1"},
    {13, 0x2000, "H3", "Hard Constraint, Component 3->1"},
    {14, 0x4000, "S4", "Soft Constraint, Component 4->1"},
    {15, 0x8000, "H4", "Hard Constraint, Component 4->1"},
    {16, 0x10000, "QZ", "Q-vector Elements With Value=0"},
    {17, 0x20000, "Q1", "First Q-vector"},
    {18, 0x40000, "Q2", "Second Q-vector"},
    {19, 0x80000, "Q3", "Third Q-vector"},
    {20, 0x100000, "S5", "Soft Constraint, Component 5->1"},
    {21, 0x200000, "H5", "Hard Constraint, Component 5->1"},
    {22, 0x400000, "S6", "Soft Constraint, Component 6->1"},
    {23, 0x800000, "H6", "Hard Constraint, Component 6->1"},
    {24, 0x1000000, "S7", "Soft Constraint, Component 7->1"},
    {25, 0x2000000, "H7", "Hard Constraint, Component 7->1"},
    {26, 0x4000000, "S8", "Soft Constraint, Component 8->1"},
    {27, 0x8000000, "H8", "Hard Constraint, Component 8->1"},
};

namespace {

const char* const Facility = "ZENTALS";
constexpr int FacilityNumber = 2010;
constexpr int DbgLevel = 1;

class ZentaLSErr : public xrayc::XCErr {
  public:
    ZentaLSErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};
class ZentaLSErrBadComponent : public ZentaLSErr {
  public:
    explicit ZentaLSErrBadComponent(int line)
        : ZentaLSErr(1, line, "Bad component number in orientation refinement") {}
};
class ZentaLSErrQueueTooSmall : public ZentaLSErr {
  public:
    explicit ZentaLSErrQueueTooSmall(int line)
        : ZentaLSErr(2, line, "Requested number of reflections won't fit in queue") {}
};
class ZentaLSErrQueueCopyMem : public ZentaLSErr {
  public:
    explicit ZentaLSErrQueueCopyMem(int line)
        : ZentaLSErr(5, line, "Not enough memory to copy global-refinement reflection queue") {}
};

constexpr int kNMasks = 28;

char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

int zentalsStringToMask(const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return 0;

    int value = 0;
    if (xrayc::strToI(s, &value, 10) == 0) return value;

    if (s[first] == '0' && first + 1 < s.size() && upper(s[first + 1]) == 'X') {
        if (s.size() < 3) return -2;
        const int e = xrayc::strToI(s.substr(first + 2), &value, 16);
        return e == 0 ? value : -(e + 2);
    }

    int mask = 0;
    size_t p = first;
    while (p < s.size()) {
        const char c = upper(s[p]);
        int used = 0;
        for (const auto& row : zentaLSMasks) {
            if (c != row.m_pmnem[0]) continue;
            if (row.m_pmnem[1] == '\0') {
                used = 1;
            } else if (p + 1 < s.size() && upper(s[p + 1]) == row.m_pmnem[1]) {
                used = 2;
            } else {
                continue;
            }
            mask |= row.m_val;
            break;
        }
        if (used == 0) return -static_cast<int>(p + 1);
        p += static_cast<size_t>(used);
    }
    return mask;
}

std::string zentalsMaskToString(int mask) {
    std::string s;
    for (const auto& row : zentaLSMasks)
        if ((mask & row.m_val) != 0) s += row.m_pmnem;
    return s;
}

int zentalsMaskTest(int mask, int ipos, std::string* mnem, std::string* desc) {
    if (ipos >= 0 && ipos < kNMasks && (mask & zentaLSMasks[ipos].m_val) != 0) {
        if (mnem != nullptr) *mnem = zentaLSMasks[ipos].m_pmnem;
        if (desc != nullptr) *desc = zentaLSMasks[ipos].m_pdesc;
        return 1;
    }
    if (mnem != nullptr) mnem->clear();
    if (desc != nullptr) desc->clear();
    return 0;
}

namespace {

constexpr int kMaxHiCor = 10;
constexpr int kMaxComponents = 8;

}  // namespace

ZentaLSResults::ZentaLSResults() : m_shicor(kMaxHiCor), m_fhicor(kMaxHiCor, 0.0f) {}

void ZentaLSResults::clear() {
    // the correlation lists keep their contents; m_nhicor 0 marks none of them valid
    std::vector<std::string> texts;
    std::vector<float> values;
    texts.swap(m_shicor);
    values.swap(m_fhicor);
    *this = ZentaLSResults();
    m_shicor.swap(texts);
    m_fhicor.swap(values);
}

void ZentaLSMonteCarloPar::init() {
    m_nsimulations = 32;
    m_iseed = 0;
    m_iverbosity = 1;
    m_ireflim = 4096;
    m_machine_mic = 20.0;
    m_spatial_mic = 20.0;
    m_bUseSimESDs = false;
}

void ZentaLSCompSingleSimulation::clear() {
    *this = ZentaLSCompSingleSimulation();
}

ZentaLSSingleSimulation::ZentaLSSingleSimulation() : m_compsim(kMaxComponents) {}

void ZentaLSSingleSimulation::clear() {
    std::vector<ZentaLSCompSingleSimulation> comps;
    comps.swap(m_compsim);
    *this = ZentaLSSingleSimulation();
    for (auto& c : comps) c.clear();
    m_compsim.swap(comps);
}

ZentaLSSimResults::ZentaLSSimResults(int nSimulations)
    : m_sim(static_cast<size_t>(nSimulations < 0 ? 1 : nSimulations + 1)) {}

void ZentaLSSimResults::clear() {
    for (auto& s : m_sim) s.clear();
}
