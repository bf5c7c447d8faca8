#include "refine/zentals.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <new>

#include "geometry/geo_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/mth_quad.h"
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

// ---------------------------------------------------------------- module state

int mWtMeth = 2;
float mSvdFilt = 0.0001f;
float mMarq = 0.001f;
float mZWt = 1.0f;
int mLimit = 25;
int mSvdMin = 1;

ZentaLSReflQueue mQueue[ZENTALS_NQUEUES];
std::deque<ZentaLSReflQueue> mQueueStack;
int mMaxQueueSize = 0;
ZentaLSMonteCarloPar mMonteCarloPar;
SampCompound Loc_samp;
void* mLSMutexID = nullptr;

void zentalsSetWtAndFilt(int imethod, float svdfilt, float marq, float zwt, int limit, int svdmin) {
    mWtMeth = std::clamp(imethod, 0, 2);
    mSvdFilt = svdfilt;
    mMarq = marq;
    mZWt = zwt;
    mLimit = std::clamp(limit, 1, 100);
    mSvdMin = std::clamp(svdmin, 0, 10);
}

// ---------------------------------------------------------------- settings block

namespace {

constexpr double kRadToDeg = 57.29577951308232;
// Given arguments lie above this; -9999 and the like keep the remembered value.
constexpr double kNotGiven = -9000.0;

bool validComp(int icomp) {
    return icomp >= 0 && icomp < kMaxComponents;
}

// 2-theta of a reciprocal-lattice-vector length at the wavelength of the first component of
// the first sample.
double tthOf(const SampCompound* samp, double vmod) {
    if (samp == nullptr || samp->nSamples() < 1 || samp->s_nComponents(0) < 1) return 0.0;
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

double ZentaLSUserStuff::getResMax(int icomp) const {
    if (!validComp(icomp)) return 0.0;
    const double v = m_vmodmax(icomp);
    return v != 0.0 && v > -1e6 ? 1.0 / v : 0.0;
}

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
    static ZentaLSUserStuff stuff;
    return stuff;
}

ZentaLSUserStuff& zentaLSInit(const float& width, int rows, int cols) {
    static float sWidth = 0.25f;
    static int sRows = 512;
    static int sCols = 512;
    if (width > kNotGiven) sWidth = width;
    if (rows > kNotGiven) sRows = rows;
    if (cols > kNotGiven) sCols = cols;
    ZentaLSUserStuff& u = zentaUserStuff();
    u.m_width = sWidth;
    u.m_frameRows = sRows;
    u.m_frameCols = sCols;
    return u;
}

// ---------------------------------------------------------------- reflection queues

namespace {

// The array library's "not enough memory" error: (facility 2000 << 16) | 17.
constexpr int kArrNoRAM = (2000 << 16) | 17;

bool isNoMemory(const xrayc::XCErr& e) {
    return e.get() == kArrNoRAM;
}

}  // namespace

ZentaLSRefl::ZentaLSRefl()
    : m_indices(3, 0),
      m_sangles{},
      m_x(0.0f),
      m_y(0.0f),
      m_wx(0.0f),
      m_wy(0.0f),
      m_wz(0.0f),
      m_dnominal(0.0f),
      m_int_indices(6, 0),
      m_flag(0) {
    m_indices = 0.0f;
    m_int_indices = 0;
}

ZentaLSRefl& ZentaLSRefl::operator=(const ZentaLSRefl& o) {
    if (this == &o) return *this;
    m_indices.assign(o.m_indices);
    m_sangles = o.m_sangles;
    m_x = o.m_x;
    m_y = o.m_y;
    m_wx = o.m_wx;
    m_wy = o.m_wy;
    m_wz = o.m_wz;
    m_dnominal = o.m_dnominal;
    m_int_indices.assign(o.m_int_indices);
    m_flag = o.m_flag;
    return *this;
}

void zentaLSQueueInit(int isize) {
    for (auto& q : mQueue) q.clear();
    mMaxQueueSize = isize;
}

int zentaLSGetQueueSize(int iComponent) {
    return validComp(iComponent) ? static_cast<int>(mQueue[iComponent].size()) : 0;
}

int zentaLSPutRefl(int iComponent, const ZentaLSRefl& r) {
    if (!validComp(iComponent)) return -3;
    ZentaLSReflQueue& q = mQueue[iComponent];
    // push first, drop after: a failed push leaves the queue (and every other) as it was
    try {
        q.push_back(r);
    } catch (const std::bad_alloc&) {
        throw ZentaLSErrQueueTooSmall(__LINE__);
    } catch (const xrayc::XCErr& e) {
        if (isNoMemory(e)) throw ZentaLSErrQueueTooSmall(__LINE__);
        throw;
    }
    if (mMaxQueueSize > 0 && static_cast<int>(q.size()) > mMaxQueueSize) q.pop_front();
    return 0;
}

int zentaLSPutRefl(int iComponent, const xrayc::FVector& fHKL, const SangAngles& sangles,
                   const CoordXYGeo& xy, const float& wx, const float& wy, const float& wz,
                   const float& dpix, const xrayc::IVector& iIndices) {
    // kept so that its vector storage is reused from call to call
    static ZentaLSRefl rec;
    rec.m_indices.assign(fHKL);
    rec.m_sangles = sangles;
    rec.m_x = xy.m_x;
    rec.m_y = xy.m_y;
    rec.m_wx = wx;
    rec.m_wy = wy;
    rec.m_wz = wz;
    rec.m_dnominal = dpix;
    rec.m_int_indices.assign(iIndices);
    rec.m_flag = 0;
    return zentaLSPutRefl(iComponent, rec);
}

int zentaLSGetReflNonConst(int iComponent, int iRefl, ZentaLSRefl** r) {
    if (!validComp(iComponent)) return -3;
    ZentaLSReflQueue& q = mQueue[iComponent];
    if (iRefl < 0 || iRefl >= static_cast<int>(q.size())) return -2;
    *r = &q[static_cast<size_t>(iRefl)];
    return 0;
}

int zentaLSGetRefl(int iComponent, int iRefl, const ZentaLSRefl** r) {
    ZentaLSRefl* p = nullptr;
    const int rc = zentaLSGetReflNonConst(iComponent, iRefl, &p);
    if (rc == 0) *r = p;
    return rc;
}

void zentaLSSaveQueue(const ZentaLSReflQueue* q) {
    const size_t before = mQueueStack.size();
    try {
        for (int c = 0; c < ZENTALS_NQUEUES; ++c) mQueueStack.push_back(q[c]);
    } catch (const std::bad_alloc&) {
        mQueueStack.resize(before);
        throw ZentaLSErrQueueCopyMem(__LINE__);
    } catch (const xrayc::XCErr& e) {
        if (!isNoMemory(e)) throw;
        mQueueStack.resize(before);
        throw ZentaLSErrQueueCopyMem(__LINE__);
    }
}

void zentaLSCloneSavedQueueDecimated(int nmax, int nmin, int mDecimation, xrayc::IVector* nret) {
    const size_t S = mQueueStack.size();
    if (S == 0) {
        for (int c = 0; c < ZENTALS_NQUEUES; ++c) nret->az(c) = mDecimation;
        return;
    }
    for (int c = 0; c < ZENTALS_NQUEUES; ++c) {
        // the set on top when the call started; deque references survive the pushes below
        const ZentaLSReflQueue& Q = mQueueStack[S - ZENTALS_NQUEUES + static_cast<size_t>(c)];
        const long long n = static_cast<long long>(Q.size());
        const long long N = static_cast<long long>(mDecimation) * nmax / std::max(n, 1LL);
        if (n < 1 || N >= mDecimation || n * N / mDecimation < nmin) {
            mQueueStack.push_back(Q);
            nret->az(c) = mDecimation;
            continue;
        }
        ZentaLSReflQueue thinned;
        const int keep = static_cast<int>(N);
        int i = 0;
        for (const auto& r : Q) {
            if (xrayc::mthN_of_M(i, keep, mDecimation)) thinned.push_back(r);
            ++i;
        }
        mQueueStack.push_back(std::move(thinned));
        nret->az(c) = keep;
    }
}

void zentaLSReadTopOfQueueStack(ZentaLSReflQueue* q) {
    const size_t S = mQueueStack.size();
    for (int c = 0; c < ZENTALS_NQUEUES; ++c) {
        q[c].clear();
        if (S >= ZENTALS_NQUEUES) q[c] = mQueueStack[S - ZENTALS_NQUEUES + static_cast<size_t>(c)];
    }
}

void zentaLSRestoreQueue(ZentaLSReflQueue* q) {
    for (int c = ZENTALS_NQUEUES - 1; c >= 0; --c) {
        q[c].clear();
        if (mQueueStack.empty()) continue;
        q[c] = std::move(mQueueStack.back());
        mQueueStack.pop_back();
    }
}

// ---------------------------------------------------------------- constraint listing

namespace {

// Mask bits of the soft and hard tie of component index 1..7 (index 0 is never tied).
constexpr int iSoftConstrBits[8] = {0, 10, 12, 14, 20, 22, 24, 26};
constexpr int iHardConstrBits[8] = {0, 11, 13, 15, 21, 23, 25, 27};

std::string fixed(double v, int width, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, v);
    return buf;
}

}  // namespace

void zentalsPrintIntercomponentConstraints(const SampCompound& samp, const int* masks,
                                           PINT_PUTLINEFUNC putline) {
    for (int is = 0; is < samp.nSamples(); ++is) {
        const int mask = masks[is];
        const int ncomp = std::min(samp.s_nComponents(is), kMaxComponents);
        const std::string s = std::to_string(is + 1);
        for (int ic = 1; ic < ncomp; ++ic) {
            const std::string c = std::to_string(ic + 1);
            if ((mask & (1 << iHardConstrBits[ic])) != 0) {
                putline("");
                putline("In during-integration LS:");
                putline("Orientation of component " + c + " in sample " + s +
                        " will be relative to that of first component in sample.");
                putline("Inter-component rotation matrix:");
                const xrayc::XCMatrix<double>& m = samp.sc_intercomponent(is, ic);
                for (int j = 0; j < 3; ++j) {
                    std::string line;
                    for (int i = 0; i < 3; ++i) line += fixed(m.az(3 * j + i), 12, 7);
                    putline(line);
                }
                xrayc::DVector eu(3, 0);
                geoUBreak(m, &eu);
                putline("Inter-component eulerian angles:" + fixed(eu(0), 12, 4) +
                        fixed(eu(2), 12, 4) + fixed(eu(1), 12, 4));
            } else if ((mask & (1 << iSoftConstrBits[ic])) != 0) {
                putline("");
                putline("Unit cell of component " + c + " in sample " + s +
                        " will be constrained to that of first component in sample.");
            }
        }
    }
}

// ---------------------------------------------------------------- the least-squares problem

const char* const ZENTALS_LS_NAME[29] = {
    "A",
    "B",
    "C",
    "Alpha",
    "Beta",
    "Gamma",
    "EuOmega",
    "EuPhi",
    "EuChi",
    "X-Center",
    "Y-Center",
    "Distance",
    "Pitch",
    "Roll",
    "Yaw",
    "Omega Zero",
    "Chi Zero",
    "X-Translation",
    "Y-Translation",
    "Z-Translation",
    "q-vector0[0],",
    "q-vector0[1],",
    "q-vector0[2]",
    "q-vector1[0],",
    "q-vector1[1],",
    "q-vector1[2]",
    "q-vector2[0],",
    "q-vector2[1],",
    "q-vector2[2]",
};

namespace {

constexpr int kNParamMax = 29;

// Codes of a, b, c, alpha, beta, gamma by crystal system - 1.
constexpr int kCrysysCodes[9][6] = {
    {0, 0, 0, 0, 0, 0},    {0, 0, 0, -1, -1, 0},  {0, 0, 0, -1, 0, -1},
    {0, 0, 0, 0, -1, -1},  {0, 0, 0, -1, -1, -1}, {0, 1, 0, -1, -1, -1},
    {0, 1, 0, -1, -1, -1}, {0, 1, 1, 0, 4, 4},    {0, 1, 1, -1, -1, -1},
};

// Mask bits of the mnemonics used here.
constexpr int kMaskL = 0x40, kMaskA = 0x80, kMaskZ = 0x100, kMaskT = 0x200;
constexpr int kMaskQZ = 0x10000, kMaskQ1 = 0x20000;

// The member of flat index k among the component's members of one type.
template <class T>
T& flat(int k, T* cell, T* euler, T* det, T* omg, T* chi, T* trans, T* q0, T* q1, T* q2) {
    if (k < 6) return cell[k];
    if (k < 9) return euler[k - 6];
    if (k < 15) return det[k - 9];
    if (k == 15) return *omg;
    if (k == 16) return *chi;
    if (k < 20) return trans[k - 17];
    if (k < 23) return q0[k - 20];
    if (k < 26) return q1[k - 23];
    return q2[k - 26];
}

// A value rounded to single precision. Kept out of line: GCC 12 at -O3 vectorises the
// rounding of the two zeros away when it is written inline.
[[gnu::noinline]] double toSingle(double x) {
    return static_cast<float>(x);
}

}  // namespace

double& ZentaLSComponentPar::param(int k) {
    return flat<double>(k, m_cell, m_euler, m_detpar, &m_omgzero, &m_chizero, m_xtltrans, m_qvec0,
                        m_qvec1, m_qvec2);
}
double ZentaLSComponentPar::param(int k) const {
    return const_cast<ZentaLSComponentPar*>(this)->param(k);
}
int& ZentaLSComponentPar::code(int k) {
    return flat<int>(k, m_constr_cell, m_constr_euler, m_constr_detpar, &m_constr_omgzero,
                     &m_constr_chizero, m_constr_xtltrans, m_constr_qvec0, m_constr_qvec1,
                     m_constr_qvec2);
}
int ZentaLSComponentPar::code(int k) const {
    return const_cast<ZentaLSComponentPar*>(this)->code(k);
}

void ZentaLSComponentPar::set(const Orientation& ori, const SampCompound& samp, int isamp) {
    geoGetCell(ori.cort(), m_cell);
    xrayc::DVector eu(3, 0);
    geoABreak(ori.ort(), &eu, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < 3; ++i) m_euler[i] = eu(i);
    for (int i = 0; i < 6; ++i) m_detpar[i] = ori.cdetpar()[i];
    for (int i = 0; i < 3; ++i) m_xtltrans[i] = ori.cxtltrans()[i];
    for (int i = 0; i < 4; ++i) m_zeros[i] = ori.czeros()[i];
    m_omgzero = toSingle(m_zeros[1]);
    m_chizero = toSingle(m_zeros[3]);
    double* q[3] = {m_qvec0, m_qvec1, m_qvec2};
    for (double* v : q) std::fill(v, v + 3, 0.0);
    const auto& smp = samp.m_Sample[static_cast<size_t>(isamp)];
    m_nqvec = std::clamp(smp.m_nSatIndices, 0, 3);
    const auto& qs = smp.m_SSubsystem[0].m_q;
    for (int iv = 0; iv < m_nqvec && iv < static_cast<int>(qs.size()); ++iv)
        for (int e = 0; e < 3; ++e) q[iv][e] = qs[static_cast<size_t>(iv)].az(e);
}

ZentaLSPar::ZentaLSPar(ZentaLSType lstype, ZentaLSResultsType rtype, SampCompound* samp,
                       int isample, const bool* bFlag)
    : m_samp(samp), m_isample(std::clamp(isample, 0, 7)), m_lstype(lstype), m_results_type(rtype) {
    const auto& smp = samp->m_Sample[static_cast<size_t>(m_isample)];
    const int ncomp = std::clamp(smp.m_nComponents, 0, kMaxComponents);
    const auto flagged = [bFlag](int j) { return bFlag != nullptr && bFlag[j]; };
    const int nsampq = std::clamp(smp.m_nSatIndices, 0, 3);
    const auto& sampq = smp.m_SSubsystem[0].m_q;

    for (int j = 0; j < ncomp; ++j) {
        ZentaLSComponentPar& p = m_parComponent[j];
        p.set(samp->sc_ori(m_isample, j), *samp, m_isample);
        for (int k = 0; k < p.nParams(); ++k) p.code(k) = flagged(j) ? ZENTALS_NOT_REFINED : 0;
    }
    for (int j = 0; j < ncomp; ++j) {
        ZentaLSComponentPar& p = m_parComponent[j];
        p.m_crysys = smp.m_iCrysys;
        p.m_mask = smp.m_iMask;
        const int mask = p.m_mask;
        if (!flagged(j)) {
            const int row = std::clamp(p.m_crysys - 1, 0, 8);
            std::copy(kCrysysCodes[row], kCrysysCodes[row] + 6, p.m_constr_cell);
        }
        auto hold = [&p](int from, int count) {
            for (int k = from; k < from + count; ++k) p.code(k) = ZENTALS_NOT_REFINED;
        };
        if (mask & kMaskL) hold(0, 3);
        if (mask & kMaskA) hold(3, 3);
        if (mask & kMaskZ) hold(15, 2);
        if (mask & kMaskT) hold(17, 3);
        if (mask & kMaskQZ) {
            for (int iv = 0; iv < nsampq && iv < static_cast<int>(sampq.size()); ++iv)
                for (int e = 0; e < 3; ++e)
                    if (sampq[static_cast<size_t>(iv)].az(e) == 0.0) hold(20 + 3 * iv + e, 1);
        }
        for (int iv = 0; iv < 3; ++iv)
            if (mask & (kMaskQ1 << iv)) hold(20 + 3 * iv, 3);
        for (int d = 0; d < 6; ++d)
            if (mask & (1 << d)) hold(9 + d, 1);
    }
    // ties of components 2..8 to the first, from the first component's mask
    const ZentaLSComponentPar& first = m_parComponent[0];
    const int mask0 = first.m_mask;
    for (int slot = 1; slot < kMaxComponents; ++slot)
        if (mask0 & (1 << iSoftConstrBits[slot]))
            std::fill(m_parComponent[slot].m_constr_cell, m_parComponent[slot].m_constr_cell + 6,
                      ZENTALS_INTERCOMPONENT);
    for (int slot = 1; slot < kMaxComponents; ++slot)
        if (mask0 & (1 << iHardConstrBits[slot]))
            for (int k = 0; k < first.nParams(); ++k)
                m_parComponent[slot].code(k) = ZENTALS_INTERCOMPONENT;

    m_icomponent = 0;
    m_maxsampcomp = ncomp;
    m_ncomponents = lstype == SINGLE ? std::min(1, ncomp) : ncomp;
    for (int j = 1; j < m_ncomponents; ++j) {
        ZentaLSComponentPar& p = m_parComponent[j];
        if (lstype == ALL_SINGLE_CELL) {
            // a common cell is refined when any component leaves that constant free
            for (int c = 0; c < 6; ++c)
                if (m_parComponent[0].m_constr_cell[c] == ZENTALS_NOT_REFINED &&
                    p.m_constr_cell[c] == 0)
                    m_parComponent[0].m_constr_cell[c] = 0;
            std::fill(p.m_constr_cell, p.m_constr_cell + 6, ZENTALS_INTERCOMPONENT);
        }
        std::fill(p.m_constr_detpar, p.m_constr_detpar + 6, ZENTALS_INTERCOMPONENT);
        p.m_constr_omgzero = p.m_constr_chizero = ZENTALS_INTERCOMPONENT;
        for (int k = 20; k < 20 + 3 * nsampq; ++k) p.code(k) = ZENTALS_INTERCOMPONENT;
    }

    int n = 0;
    for (int j = m_icomponent; j < m_icomponent + m_ncomponents; ++j)
        for (int k = 0; k < m_parComponent[j].nParams(); ++k)
            if (m_parComponent[j].code(k) == 0) ++n;
    if (n > 0) {
        setSize(n);
        m_map_comp.resize(n, 0);
        m_map_param.resize(n, 0);
    }
    m_f = 0.0;
    m_n = n;
    for (int slot = 0; slot < kMaxComponents; ++slot) {
        m_map_LS[slot].resize(m_parComponent[slot].nParams(), 0);
        m_map_LS[slot] = -1;
    }
    int i = 0;
    for (int j = m_icomponent; j < m_icomponent + m_ncomponents; ++j) {
        const ZentaLSComponentPar& p = m_parComponent[j];
        for (int k = 0; k < p.nParams(); ++k) {
            if (p.code(k) != 0) continue;
            m_par(i) = p.param(k);
            m_map_comp(i) = j;
            m_map_param(i) = k;
            m_map_LS[j](k) = i++;
        }
    }
    for (int j = m_icomponent; j < m_icomponent + m_ncomponents; ++j) {
        const ZentaLSComponentPar& p = m_parComponent[j];
        for (int k = 0; k < p.nParams(); ++k) {
            const int c = p.code(k);
            if (c > 0) {
                m_map_LS[j](k) = m_map_LS[j](c - 1);
            } else if (c == ZENTALS_INTERCOMPONENT) {
                const int fc = m_parComponent[0].code(k);
                const int target = fc > 0 ? fc - 1 : k;
                if (target < m_map_LS[0].size()) m_map_LS[j](k) = m_map_LS[0](target);
            }
        }
    }
}

void ZentaLSPar::updateTiedParameters() {
    for (int j = 0; j < m_maxsampcomp; ++j) {
        ZentaLSComponentPar& p = m_parComponent[j];
        bool bEuler = false;
        for (int k = 0; k < p.nParams(); ++k) {
            const int c = p.code(k);
            if (c > 0) {
                p.param(k) = p.param(c - 1);
            } else if (c == ZENTALS_INTERCOMPONENT && j > 0 && k < m_parComponent[0].nParams()) {
                p.param(k) = m_parComponent[0].param(k);
                if (k >= 6 && k <= 8) bEuler = true;
            }
        }
        if (!bEuler) continue;
        // the orientation follows the first component's through the twin rotation R: R U
        const double* e0 = m_parComponent[0].m_euler;
        xrayc::XCMatrix<double> u(3, 3, 0, 0), ru(3, 3, 0, 0);
        geoUBuild(e0[0], e0[1], e0[2], &u);
        xrayc::mthMatxMat(m_samp->sc_intercomponent(m_isample, j), u, &ru);
        xrayc::DVector eu(3, 0);
        geoUBreak(ru, &eu);
        for (int i = 0; i < 3; ++i) p.m_euler[i] = eu(i);
    }
}

void ZentaLSPar::prime() {
    updateTiedParameters();
    int i = 0;
    for (int j = m_icomponent; j < m_icomponent + m_ncomponents; ++j) {
        const ZentaLSComponentPar& p = m_parComponent[j];
        for (int k = 0; k < p.nParams(); ++k)
            if (p.code(k) == 0) m_par(i++) = p.param(k);
    }
}

void ZentaLSPar::retrieve() {
    int i = 0;
    for (int j = m_icomponent; j < m_icomponent + m_ncomponents; ++j) {
        ZentaLSComponentPar& p = m_parComponent[j];
        for (int k = 0; k < p.nParams(); ++k)
            if (p.code(k) == 0) p.param(k) = m_par(i++);
    }
    updateTiedParameters();
}

int ZentaLSPar::getTiedParameterTarget(int iCompIn, int iParamIn, int* iCompOut,
                                       int* iParamOut) const {
    *iCompOut = iCompIn;
    *iParamOut = iParamIn;
    if (iCompIn < 0 || iCompIn >= kMaxComponents || iParamIn < 0 ||
        iParamIn >= m_parComponent[iCompIn].nParams())
        return -1;
    const int c = m_parComponent[iCompIn].code(iParamIn);
    if (c > 0) {
        *iParamOut = c - 1;
    } else if (c == ZENTALS_INTERCOMPONENT) {
        *iCompOut = 0;
        const int fc = m_parComponent[0].code(iParamIn);
        if (fc > 0) *iParamOut = fc - 1;
    }
    return 0;
}

double ZentaLSPar::getCovariance(int iCompIn1, int iParamIn1, int iCompIn2, int iParamIn2,
                                 bool bResolveTied) const {
    int c[2] = {iCompIn1, iCompIn2};
    int k[2] = {iParamIn1, iParamIn2};
    int idx[2];
    for (int i = 0; i < 2; ++i) {
        if (c[i] < 0 || c[i] >= m_ncomponents || k[i] < 0 || k[i] >= m_parComponent[c[i]].nParams())
            return 0.0;
        if (bResolveTied) getTiedParameterTarget(c[i], k[i], &c[i], &k[i]);
        if (m_parComponent[c[i]].code(k[i]) != 0) return 0.0;
        idx[i] = m_map_LS[c[i]](k[i]);
        if (idx[i] < 0) return 0.0;
    }
    return m_rhs(idx[0], idx[1]);
}

void zentaLSOrtFromParams(const double* cell, const double* euler, xrayc::XCMatrix<double>* ort) {
    // kept per thread: built for every component and derivative on every cycle
    thread_local xrayc::DVector c(6, 0);
    for (int i = 0; i < 6; ++i) c(i) = cell[i];
    geoABuild(c, euler[0], euler[1], euler[2], ort);
}

double zentaLSGetHighestCorrelation(const xrayc::XCMatrix<double>& rhs, const int* excl, int nexcl,
                                    int* iposmax) {
    const int n = rhs.extents()[0];
    double best = 0.0;
    *iposmax = 0;
    for (int j = 1; j < n; ++j) {
        for (int k = 0; k < j; ++k) {
            const double d = rhs(k, k) * rhs(j, j);
            const double cor = d > 0.0 ? rhs(j, k) / std::sqrt(d) : 0.0;
            const int pos = k + 65536 * j;
            if (!(std::fabs(cor) > std::fabs(best))) continue;
            if (excl != nullptr && nexcl > 0 && std::find(excl, excl + nexcl, pos) != excl + nexcl)
                continue;
            best = cor;
            *iposmax = pos;
        }
    }
    return best;
}
