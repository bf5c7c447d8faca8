// The refinement's face and its settings: the constraint masks and their mnemonics, the result
// records, the settings block and the weights of the observations. The module's state is one
// record, ZentaLSState (zentals_internal.h), whose one instance lives here; each part is written
// by the file its declaration names.

#include "refine/zentals.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "geometry/geo_lib.h"
#include "refine/zentals_internal.h"
#include "xrayc/str_lib.h"

using namespace zentalsi;

// Translates refinement constraints between text and bit masks, holds the refinement's settings
// and working data in one shared record, and weights the observed spot positions. The accessors
// that return references expose that record directly, so a change made through one is seen by
// later callers. zentaLSComputeLSWeight reads its method and z weighting from there, so
// zentalsSetWtAndFilt must run first for chosen values to count. In the table, each row's position
// equals its bit number, and no one-letter mnemonic begins a two-letter one, which lets the parser
// take the first match.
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

// The cast matters because toupper is defined only for unsigned char values and EOF; a plain char
// may be negative.
char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

// Tries a decimal number, then a 0x number, then a run of mnemonics without separators, in either
// case. "xys2" gives 0x1 | 0x2 | 0x400 = 0x403. Blank text is the empty mask, 0.
int zentalsStringToMask(const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return 0;

    // a number beyond the int range is no mask, rather than the mask it would wrap to
    int value = 0;
    const int d = xrayc::strToIChecked(s, &value, 10);
    if (d == 0) return value;
    if (d == -1) return -1;

    if (s[first] == '0' && first + 1 < s.size() && upper(s[first + 1]) == 'X') {
        if (s.size() < 3) return -2;
        // Parsing starts after the two prefix characters, so a failure code other than -1 is moved
        // on by 2 before it is negated.
        const int e = xrayc::strToIChecked(s.substr(first + 2), &value, 16);
        if (e == -1) return -1;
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
                // One-letter mnemonics are told by the terminator in their second place, so they
                // match without looking at the next character.
                used = 1;
            } else if (p + 1 < s.size() && upper(s[p + 1]) == row.m_pmnem[1]) {
                used = 2;
            } else {
                continue;
            }
            mask |= row.m_val;
            break;
        }
        // The failure is the negated 1-based position of the character that starts no mnemonic:
        // "XS9" gives -2. Bits gathered before it are dropped.
        if (used == 0) return -static_cast<int>(p + 1);
        p += static_cast<size_t>(used);
    }
    return mask;
}

// Mnemonics come out in table order whatever order they were typed in, so 0x403 gives "XYS2",
// which zentalsStringToMask reads back. Bits without a table row are left out.
std::string zentalsMaskToString(int mask) {
    std::string s;
    for (const auto& row : zentaLSMasks)
        if ((mask & row.m_val) != 0) s += row.m_pmnem;
    return s;
}

// ipos serves as both table row and bit number, so a caller can step from 0 to kNMasks - 1 to list
// the set constraints. Either text pointer may be null; when the result is 0 the texts are
// emptied, so nothing stale remains from an earlier call.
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

ZentaLSResults::ZentaLSResults() : m_shicor(kMaxHiCor), m_fhicor(kMaxHiCor, 0.0f) {}

void ZentaLSResults::clear() {
    // the correlation lists keep their contents; m_nhicor 0 marks none of them valid
    std::vector<std::string> texts;
    std::vector<float> values;
    // The lists are moved out before the assignment, which would otherwise overwrite them, and
    // swapped back afterwards.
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
    // Taking the components out first keeps their storage through the reset; they are then cleared
    // one by one and put back, so their number does not change.
    comps.swap(m_compsim);
    *this = ZentaLSSingleSimulation();
    for (auto& c : comps) c.clear();
    m_compsim.swap(comps);
}

// One entry more than the number of simulations is made: 32 gives 33. A negative count gives a
// single entry, as 0 does.
ZentaLSSimResults::ZentaLSSimResults(int nSimulations)
    : m_sim(static_cast<size_t>(nSimulations < 0 ? 1 : nSimulations + 1)) {}

void ZentaLSSimResults::clear() {
    for (auto& s : m_sim) s.clear();
}
// ---------------------------------------------------------------- module state

namespace {

// Built during static initialization, so static initializers in other source files must not rely
// on it being ready.
ZentaLSState s_zentals;

}  // namespace

ZentaLSState& zentalsi::zentaLSState() {
    return s_zentals;
}

const ZentaLSSettings& zentalsSettings() {
    return s_zentals.settings;
}

ZentaLSReflQueue* zentaLSQueues() {
    return s_zentals.mQueue;
}

std::deque<ZentaLSReflQueue>& zentaLSQueueStack() {
    return s_zentals.mQueueStack;
}

int zentaLSMaxQueueSize() {
    return s_zentals.mMaxQueueSize;
}

void zentaLSSetMaxQueueSize(int n) {
    s_zentals.mMaxQueueSize = n;
}

ZentaLSMonteCarloPar& zentalsMonteCarloPar() {
    return s_zentals.mMonteCarloPar;
}

SampCompound& zentaLSLocalSample() {
    return s_zentals.Loc_samp;
}

// Both indices go straight into the tables without a range check, so the caller must keep them in
// bounds.
const ZentaLSLocal& zentaLSLocalComp(int isamp, int icomp) {
    return s_zentals.local.Loc_comp[isamp][icomp];
}

const ZentaLSLocal& zentaLSLocalOverall(int isamp) {
    return s_zentals.local.Loc_overall[isamp];
}

// Replaces the whole settings block, so a flag set earlier by zentalsSetScaledFilter falls back to
// its initial value; call that function afterwards. The integer arguments are clamped, the float
// ones stored as given.
void zentalsSetWtAndFilt(int imethod, float svdfilt, float marq, float zwt, int limit, int svdmin) {
    s_zentals.settings =
        ZentaLSSettings{std::clamp(imethod, 0, 2), svdfilt, marq, zwt, std::clamp(limit, 1, 100),
                        std::clamp(svdmin, 0, 10)};
}

void zentalsSetScaledFilter(bool on) {
    s_zentals.settings.mScaledFilter = on;
}

// ---------------------------------------------------------------- settings block

namespace {

constexpr double kRadToDeg = 57.29577951308232;
// Given arguments lie above this; -9999 and the like keep the remembered value.
constexpr double kNotGiven = -9000.0;

// 2-theta of a reciprocal-lattice-vector length at the wavelength of the first component of
// the first sample.
double tthOf(const SampCompound* samp, double vmod) {
    if (samp == nullptr || samp->nSamples() < 1 || samp->s_nComponents(0) < 1) return 0.0;
    // Bragg's law with the vector length as 1/d: sin(theta) = length * wavelength / 2. Length 1 at
    // wavelength 1 gives 0.5, so theta is 30 and the result 60 degrees. The clamp keeps asin from
    // returning NaN for lengths the wavelength cannot reach.
    const double s = std::clamp(vmod * samp->sc_ori(0, 0).wave() / 2.0, -1.0, 1.0);
    return 2.0 * std::asin(s) * kRadToDeg;
}

}  // namespace

ZentaLSUserStuff::ZentaLSUserStuff()
    : m_rlverr(static_cast<double>(0.025f)),
      m_vmodmin(kMaxComponents, 0),
      m_vmodmax(kMaxComponents, 0),
      m_rms(3, 0),
      m_avg(3, 0),
      m_fstart_comp(kMaxComponents, 0),
      m_f_comp(kMaxComponents, 0),
      m_fx_comp(kMaxComponents, 0),
      m_fy_comp(kMaxComponents, 0),
      m_fp_comp(kMaxComponents, 0),
      m_recommended(3, 0),
      m_npts_comp(kMaxComponents, 0),
      m_nexcl_comp(kMaxComponents, 0),
      m_nx_comp(kMaxComponents, 0),
      m_ny_comp(kMaxComponents, 0),
      m_nz_comp(kMaxComponents, 0) {
    // The zero start has a meaning: the resolution and 2-theta getters take a zero length as no
    // value and return 0 for it.
    for (auto* v : {&m_vmodmin, &m_vmodmax, &m_rms, &m_avg, &m_fstart_comp, &m_f_comp, &m_fx_comp,
                    &m_fy_comp, &m_fp_comp})
        *v = 0.0;
    m_recommended = 1.0;
    for (auto* v : {&m_npts_comp, &m_nexcl_comp, &m_nx_comp, &m_ny_comp, &m_nz_comp}) *v = 0;
}

// An entry that saw no observation ends near 1.05e6 (minimum) or at -1.1e12 (maximum); the
// bounds below tell those apart from real lengths.
double ZentaLSUserStuff::getResMin(int icomp) const {
    if (!validComp(icomp)) return 0.0;
    const double v = m_vmodmin(icomp);
    return v != 0.0 && v < 1e6 ? 1.0 / v : 0.0;
}

// The longest vector gives the smallest spacing: 1.25 gives 0.8.
double ZentaLSUserStuff::getResMax(int icomp) const {
    if (!validComp(icomp)) return 0.0;
    const double v = m_vmodmax(icomp);
    return v != 0.0 && v > -1e6 ? 1.0 / v : 0.0;
}

// Uses the same test for an unused entry as getResMin. The wavelength is that of the first
// component, whichever icomp is asked for.
double ZentaLSUserStuff::getTthMin(int icomp) const {
    if (!validComp(icomp)) return 0.0;
    const double v = m_vmodmin(icomp);
    return v != 0.0 && v < 1e6 ? tthOf(m_samp, v) : 0.0;
}

double ZentaLSUserStuff::getTthMax(int icomp) const {
    if (!validComp(icomp)) return 0.0;
    const double v = m_vmodmax(icomp);
    return v != 0.0 && v > -1e6 ? tthOf(m_samp, v) : 0.0;
}

ZentaLSUserStuff& zentaUserStuff() {
    return s_zentals.userStuff;
}

// Width and frame size are remembered between calls: passing -9999 for one keeps its last given
// value. Only these three members of the block are refreshed; the others keep what they held.
ZentaLSUserStuff& zentaLSInit(const float& width, int rows, int cols) {
    ZentaLSState& s = s_zentals;
    if (width > kNotGiven) s.lsWidth = width;
    if (rows > kNotGiven) s.lsRows = rows;
    if (cols > kNotGiven) s.lsCols = cols;
    ZentaLSUserStuff& u = s.userStuff;
    u.m_width = s.lsWidth;
    u.m_frameRows = s.lsRows;
    u.m_frameCols = s.lsCols;
    return u;
}

void zentaLSComputeLSWeight(int ixsize, int iysize, float framewidth, xrayc::FrmDetType eDetType,
                            const float* centroid, const float* vcentroid, float fNonPartial,
                            float* wx, float* wy, float* wz) {
    const bool multiwire = eDetType == xrayc::FRM_MULTIWIRE;
    const ZentaLSSettings& set = s_zentals.settings;
    if (set.mWtMeth == 2) {
        // The local scale from raw to geometric coordinates is measured by a step of 10 raw units,
        // hence the factor 0.1 below. It turns the raw centroid variances into geometric ones.
        // With scale 1, variance 0.01 and a detector that is not multiwire, wx = 1 / (0.0064 +
        // 0.01), about 61.
        const CoordXYGeo g(CoordXYRaw(centroid[0], centroid[1]));
        const CoordXYGeo gx(
            CoordXYRaw(centroid[0] + (g.m_x >= 0.0f ? -10.0f : 10.0f), centroid[1]));
        const CoordXYGeo gy(
            CoordXYRaw(centroid[0], centroid[1] + (g.m_y >= 0.0f ? 10.0f : -10.0f)));
        const double sx = 0.1 * std::fabs(gx.m_x - g.m_x);
        const double sy = 0.1 * std::fabs(gy.m_y - g.m_y);
        const double ex = multiwire ? 0.132 : 0.08, ey = multiwire ? 0.16 : 0.08;
        *wx = static_cast<float>(1.0 / (ex * ex + sx * sx * vcentroid[0]));
        *wy = static_cast<float>(1.0 / (ey * ey + sy * sy * vcentroid[1]));
        *wz = fNonPartial >= 0.95f ? 0.0f : static_cast<float>(1.0 / (vcentroid[2] + 0.0009));
    } else {
        // Methods 0 and 1 use fixed errors and never read the centroid or its variances.
        const double ex = multiwire ? 0.165 : 0.125, ey = multiwire ? 0.2 : 0.125;
        // Integer division, with sizes below 512 raised to 512 so the factor is never 0: 768 gives
        // 1, 1024 gives 2, which halves the weight from 64 to 32 for a detector that is not
        // multiwire.
        const int fx = std::max(ixsize, 512) / 512, fy = std::max(iysize, 512) / 512;
        *wx = static_cast<float>(1.0 / (ex * ex * fx));
        *wy = static_cast<float>(1.0 / (ey * ey * fy));
        // The floor prevents a division by zero at zero frame width. A width of 0.5 gives ez =
        // 0.05 and wz = 600, unless fNonPartial reaches 0.95 and wz is 0.
        const double ez = std::max(0.1 * std::fabs(framewidth), 0.001);
        *wz = fNonPartial >= 0.95f ? 0.0f : static_cast<float>(1.5 / (ez * ez));
    }
    // Splitting the factor by its square root changes the ratio of z to x and y weights by exactly
    // mZWt: 4 halves wx and wy and doubles wz. Zero or negative factors leave the weights alone.
    if (set.mZWt != 1.0f && set.mZWt > 0.0f) {
        const float s = std::sqrt(set.mZWt);
        *wx /= s;
        *wy /= s;
        *wz *= s;
    }
}
