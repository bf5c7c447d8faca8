#include "refine/zentals.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "geometry/geo_lib.h"
#include "reflections/stat_lib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fp_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/mth_quad.h"
#include "xrayc/perthread.h"
#include "xrayc/str_lib.h"
#include "xrayc/svd_lib.h"
#include "xrayc/thr_lib.h"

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
class ZentaLSErrPlotWrite : public ZentaLSErr {
  public:
    ZentaLSErrPlotWrite(int line, const std::string& name, const std::string& why)
        : ZentaLSErr(6, line, "Can't write least-squares plot frame " + name + ": " + why) {}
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

    // a number beyond the int range is no mask, rather than the mask it would wrap to
    int value = 0;
    const int d = xrayc::strToIChecked(s, &value, 10);
    if (d == 0) return value;
    if (d == -1) return -1;

    if (s[first] == '0' && first + 1 < s.size() && upper(s[first + 1]) == 'X') {
        if (s.size() < 3) return -2;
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
// Guards the plot frames that the objective's workers fill. Made when the program loads and
// never destroyed, so no caller has to create it before the first refinement.
void* mLSMutexID = [] {
    void* h = nullptr;
    xrayc::thrCreateMutex(&h);
    return h;
}();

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
    // assigned over the records q holds already, whose storage then serves again: a series of
    // simulations reads the same set into the same queues each time
    for (int c = 0; c < ZENTALS_NQUEUES; ++c) {
        if (S >= ZENTALS_NQUEUES)
            q[c] = mQueueStack[S - ZENTALS_NQUEUES + static_cast<size_t>(c)];
        else
            q[c].clear();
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
SangAngles ZentaLSComponentPar::zeros(bool bphiscan) const {
    SangAngles z{};
    z.m_2theta = m_zeros[0];
    z.m_omega = m_omgzero;
    z.m_phi = m_zeros[2];
    z.m_chi = m_chizero;
    z.m_bphiscan = bphiscan;
    return z;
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

// ---------------------------------------------------------------- objective

namespace {

// Finite-difference increments by flat parameter index.
constexpr double kDInc[kNParamMax] = {
    0.05, 0.05, 0.05, 0.25, 0.25, 0.25,  // cell
    0.25, 0.25, 0.25,                    // Euler angles
    0.1,  0.1,  0.1,  0.2,  0.2,  0.2,   // detector corrections
    0.25, 0.25,                          // omega and chi zero
    2.0,  2.0,  2.0,                     // crystal translations
    0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01,
};
// A scan-angle difference of this many degrees or more makes a derivative unusable; so does
// a position difference of kLimitReduced pixels on the 512 scale.
constexpr double kLimitDeg = 10.0;
// The flat indices of the omega zero and of the first crystal translation.
constexpr int kFirstZero = 15;
constexpr int kFirstTranslation = 17;
constexpr double kLimitReduced = 50.0;
// Reflections are summed in chunks of this many queue positions, each in order, and the
// chunk sums added in order: the totals then do not depend on how slices fall.
constexpr int kChunk = 256;

// Exclusion marks in a queued record.
constexpr char kMarkNone = 0;
constexpr char kMarkKept = 1;     // excluded for the rest of the refinement
constexpr char kMarkPending = 2;  // failed prediction in the current trial

double wrap180(double d) {
    return xrayc::fpFold180(d);
}

void mulMatVec(const double* a, const double* x, double* y) {
    for (int i = 0; i < 3; ++i) y[i] = a[i] * x[0] + a[i + 3] * x[1] + a[i + 6] * x[2];
}

// One reflection's contribution: residuals, weights and the derivatives of x, y and the scan
// angle by every flat parameter of its component.
struct Row {
    double r[3];
    double w[3];
    double d[3][kNParamMax];
    double vmod2;
    bool hasV;  // vmod2 counts for the resolution range
    bool used;
    bool excluded;  // by the reciprocal-lattice-vector test
};

// Sums of a run of reflections: normal equations over the component's columns and the
// statistics of the settings block.
struct Acc {
    double lhs[kNParamMax];
    double nrm[kNParamMax * kNParamMax];
    double f[3], s[3], r2[3], esd[3];
    int n[3];
    int npts, nexcl, nv;
    double vmin, vmax;

    void clear(int m) {
        std::fill(lhs, lhs + m, 0.0);
        std::fill(nrm, nrm + m * m, 0.0);
        for (int a = 0; a < 3; ++a) f[a] = s[a] = r2[a] = esd[a] = 0.0, n[a] = 0;
        npts = nexcl = nv = 0;
        vmin = 1.1e12;
        vmax = -1.1e12;
    }
};

// What the summation of one component reads, the same for every slice.
struct SumContext {
    const ZentaLSPar* par;
    const ZentaLSUserStuff* user;
    const ZentaLSReflQueue* queue;
    int icomp;
    int kount;
    int nq;              // Q-vectors of the sample
    double amat[9];      // orientation matrix, column by column
    double damat[9][9];  // perturbed matrices of the cell constants and Euler angles
    double q[3][3];      // Q-vectors
    double wave, dpix0, rlverr2, limitPix;
    int m;                  // columns the component's parameters reach
    int colOf[kNParamMax];  // local column of each flat parameter, -1 none
    int cols[kNParamMax];   // solver index of each local column
    // The steps every reflection takes alike: the detector corrections and the crystal
    // translations, each stepped by its increment and then five times it, and the tilts of the
    // detector (the component's own, then the pitch, roll and yaw as stepped).
    double detp[12][6];
    double trans[6][3];
    GeoTilt tilts[7];
    // residual plots of the final evaluation, or none
    xrayc::XCFrame<unsigned short>* plotX;
    xrayc::XCFrame<unsigned short>* plotY;
    xrayc::XCFrame<unsigned short>* plotN;
};

// The x, y and scan angle of a solved prediction placed at (x, y); false when the position
// cannot be predicted.
bool placedAt(const GeoSolved& s, double x, double y, double* out) {
    if (s.status != 0 || x == -9999.0 || !std::isfinite(x) || !std::isfinite(y) ||
        !std::isfinite(s.rot1))
        return false;
    out[0] = x;
    out[1] = y;
    out[2] = s.rot1;
    return true;
}

// Predicted x, y and scan angle of v with the component's parameters pj; false when the
// position cannot be predicted.
bool predict(const double* v, const SumContext& c, const ZentaLSRefl& r,
             const ZentaLSComponentPar& pj, double dpix, double* out) {
    GeoSolved s;
    geoVSolve(v, c.wave, r.m_sangles, pj.zeros(r.m_sangles.m_bphiscan), pj.m_xtltrans, &s);
    double x = 0.0, y = 0.0;
    geoSolvedToXY(s, dpix, pj.m_detpar, &x, &y);
    return placedAt(s, x, y, out);
}

// Differences of a perturbed prediction from p0 divided by inc; false when unusable.
bool difference(const double* p1, const double* p0, double inc, const SumContext& c, double* d) {
    const double dx = p1[0] - p0[0], dy = p1[1] - p0[1], dr = wrap180(p1[2] - p0[2]);
    if (std::fabs(dx) >= c.limitPix || std::fabs(dy) >= c.limitPix || std::fabs(dr) >= kLimitDeg)
        return false;
    d[0] = dx / inc;
    d[1] = dy / inc;
    d[2] = dr / inc;
    return true;
}

bool tooSmall(const double* p1, const double* p0, double inc) {
    const double t = 0.00001 * inc;
    return std::fabs(p1[0] - p0[0]) < t || std::fabs(p1[1] - p0[1]) < t ||
           std::fabs(wrap180(p1[2] - p0[2])) < t;
}

long roundAway(double x) {
    return static_cast<long>(x < 0.0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5));
}

// Enters a used reflection's residuals into the plots at its observed position on the
// 512 scale, the beam centre at (256, 256); a residual of 0 plots as 1024, 0.01 pixel a step.
void plot(const SumContext& c, const ZentaLSRefl& rf, const double* r) {
    const long px = roundAway(xrayc::frmPixToReduced(rf.m_x) + 256.0);
    const long py = roundAway(xrayc::frmPixToReduced(rf.m_y) + 256.0);
    if (px < 0 || px > 511 || py < 0 || py > 511) return;
    auto level = [](double d) {
        return static_cast<unsigned short>(std::clamp(roundAway(d * 100.0 + 1024.0), 0L, 65535L));
    };
    const int i = static_cast<int>(px + 512 * py);
    xrayc::thrLockMutex(mLSMutexID);
    c.plotX->az(i) = level(r[0]);
    c.plotY->az(i) = level(r[1]);
    if (c.plotN->az(i) < 65535) ++c.plotN->az(i);
    xrayc::thrUnlockMutex(mLSMutexID);
}

// Two placeable solves turned alike: the same ray and translation to the bit, so that the same
// detector places them alike.
bool sameTurn(const GeoSolved& a, const GeoSolved& b) {
    if (!a.placeable || !b.placeable) return false;
    for (int e = 0; e < 3; ++e)
        if (!xrayc::fpSameBits(a.rayS[e], b.rayS[e]) || !xrayc::fpSameBits(a.rayT[e], b.rayT[e]))
            return false;
    return true;
}

// Evaluates one reflection into row; marks it in the queue when it is dropped.
void evalReflection(const SumContext& c, ZentaLSRefl& rf, ZentaLSComponentPar& pj, Row* row) {
    row->used = false;
    row->excluded = false;
    row->hasV = false;
    // marks stand from the second trial on
    if (c.kount < 0 || c.kount > 1) {
        if (rf.m_flag != kMarkNone) return;
    }
    const ZentaLSUserStuff& u = *c.user;
    row->w[0] = u.m_recommended(0) * rf.m_wx;
    row->w[1] = u.m_recommended(1) * rf.m_wy;
    row->w[2] = u.m_recommended(2) * rf.m_wz;
    const double dpix = rf.m_dnominal > 0.0f ? rf.m_dnominal : c.dpix0;

    // a record with fewer than three index values cannot be predicted
    const char failMark = c.kount > 0 ? kMarkPending : kMarkKept;
    if (rf.m_indices.size() < 3) {
        rf.m_flag = failMark;
        return;
    }
    double hkl[3] = {rf.m_indices(0), rf.m_indices(1), rf.m_indices(2)};
    const int* ind = rf.m_int_indices.data();
    const int nind = rf.m_int_indices.size();
    bool anyIndex = false;
    for (int i = 0; i < nind; ++i) anyIndex = anyIndex || ind[i] != 0;
    if (c.nq > 0 && anyIndex && nind >= 3 + c.nq) {
        for (int e = 0; e < 3; ++e) {
            hkl[e] = ind[e];
            for (int iq = 0; iq < c.nq; ++iq) hkl[e] += ind[3 + iq] * c.q[iq][e];
        }
    }
    // The spot's solves, side by side (each depends on nothing but its inputs): the spot itself
    // (lane 0), with the perturbed matrices of the cell constants and Euler angles (lanes 1 to
    // 9), and with the omega zero stepped by its increment and five times it, and the chi zero
    // by its increment (lanes 10 to 12), which the steps below take as they need them. Then
    // every placement: the solved lanes, and the steps of the detector corrections and crystal
    // translations, which move no root and place the spot's own solve again, each stepped by
    // its increment and five times it.
    constexpr int kNSolved = 13, kOmegaLane = 10, kChiLane = 12;
    constexpr int kNMoved = 9;  // parameters 9 to 14, then 17 to 19
    auto movedLane = [](int k) { return kNSolved + 2 * (k < kFirstZero ? k - 9 : k - 11); };
    double vs[kNSolved][3];
    SangAngles zs[kNSolved];
    GeoSolved ss[kNSolved];
    mulMatVec(c.amat, hkl, vs[0]);
    for (int k = 0; k < 9; ++k) mulMatVec(c.damat[k], hkl, vs[1 + k]);
    for (int i = kOmegaLane; i < kNSolved; ++i) std::copy(vs[0], vs[0] + 3, vs[i]);
    std::fill(zs, zs + kNSolved, pj.zeros(rf.m_sangles.m_bphiscan));
    zs[kOmegaLane].m_omega = pj.m_omgzero + kDInc[kFirstZero];
    zs[kOmegaLane + 1].m_omega = pj.m_omgzero + kDInc[kFirstZero] * 5.0;
    zs[kChiLane].m_chi = pj.m_chizero + kDInc[kFirstZero + 1];
    geoVSolveMany(kNSolved, vs, c.wave, rf.m_sangles, zs, pj.m_xtltrans, ss);
    const GeoSolved& s0 = ss[0];
    const double* v = vs[0];

    constexpr int kNPlaced = kNSolved + 2 * kNMoved;
    GeoPlacement at[kNPlaced];
    double xs[kNPlaced], ys[kNPlaced];
    double rt[6][3];
    for (int i = 0; i < kNSolved; ++i) at[i] = {&ss[i], pj.m_detpar, ss[i].rayT, &c.tilts[0]};
    // A step of the omega zero that turned to the spot's own root (an omega scan) places where
    // the spot does: it stands aside and takes the spot's position.
    static const GeoSolved kStandsAside{};
    bool asSpot[kNSolved] = {};
    for (int i = kOmegaLane; i < kOmegaLane + 2; ++i)
        if (sameTurn(ss[i], s0)) asSpot[i] = true, at[i].s = &kStandsAside;
    // the detector steps (the pitch, roll and yaw, the last six, with their own tilts)
    for (int l = 0; l < 12; ++l)
        at[kNSolved + l] = {&s0, c.detp[l], s0.rayT, &c.tilts[l < 6 ? 0 : l - 5]};
    for (int l = 0; l < 6; ++l) {
        if (s0.placeable) geoSolvedTranslation(s0, c.trans[l], rt[l]);
        at[kNSolved + 12 + l] = {&s0, pj.m_detpar, rt[l], &c.tilts[0]};
    }
    geoSolvedToXYMany(kNPlaced, at, dpix, xs, ys);
    for (int i = kOmegaLane; i < kOmegaLane + 2; ++i)
        if (asSpot[i]) xs[i] = xs[0], ys[i] = ys[0];

    // (a failed prediction in a trial is pending until the trial is accepted)
    double p0[3];
    if (!placedAt(s0, xs[0], ys[0], p0)) {
        rf.m_flag = failMark;
        return;
    }
    if (c.kount == 0) rf.m_flag = kMarkNone;
    if (c.kount == 1) {
        rf.m_flag = kMarkNone;
        if (c.rlverr2 > 0.0) {
            const SangAngles z = pj.zeros(rf.m_sangles.m_bphiscan);
            double vobs[3];
            geoXYToV(rf.m_x, rf.m_y, c.wave, rf.m_sangles, dpix, pj.m_detpar, z, pj.m_xtltrans,
                     vobs);
            float d2 = 0.0f;
            for (int e = 0; e < 3; ++e) {
                const float d = static_cast<float>(vobs[e]) - static_cast<float>(v[e]);
                d2 += d * d;
            }
            if (d2 > c.rlverr2) {
                rf.m_flag = kMarkKept;
                row->excluded = true;
                return;
            }
        }
    }
    row->vmod2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    row->hasV = true;

    const double obsRot = rf.m_sangles.m_bphiscan ? rf.m_sangles.m_phi : rf.m_sangles.m_omega;
    row->r[0] = rf.m_x - p0[0];
    row->r[1] = rf.m_y - p0[1];
    row->r[2] = wrap180(obsRot - p0[2]);

    const int np = pj.nParams();
    for (int a = 0; a < 3; ++a) std::fill(row->d[a], row->d[a] + np, 0.0);
    double d[3], p1[3];
    auto take = [&](int k) {
        for (int a = 0; a < 3; ++a) row->d[a][k] = d[a];
    };
    // cell constants and Euler angles
    for (int k = 0; k < 9; ++k) {
        if (!placedAt(ss[1 + k], xs[1 + k], ys[1 + k], p1) || !difference(p1, p0, kDInc[k], c, d)) {
            rf.m_flag = failMark;
            return;
        }
        take(k);
    }
    // the rest: the parameter itself, once more with five times the step when the change
    // vanishes
    for (int k = 9; k < 20; ++k) {
        double inc = kDInc[k];
        bool ok;
        if (k == kFirstZero) {
            ok = placedAt(ss[kOmegaLane], xs[kOmegaLane], ys[kOmegaLane], p1);
            if (ok && tooSmall(p1, p0, inc)) {
                inc *= 5.0;
                ok = placedAt(ss[kOmegaLane + 1], xs[kOmegaLane + 1], ys[kOmegaLane + 1], p1);
            }
        } else if (k == kFirstZero + 1) {
            ok = placedAt(ss[kChiLane], xs[kChiLane], ys[kChiLane], p1);
            if (ok && tooSmall(p1, p0, inc)) {
                const double keep = pj.m_chizero;
                inc *= 5.0;
                pj.m_chizero = keep + inc;
                ok = predict(v, c, rf, pj, dpix, p1);
                pj.m_chizero = keep;
            }
        } else {
            const int l = movedLane(k);
            ok = placedAt(s0, xs[l], ys[l], p1);
            if (ok && tooSmall(p1, p0, inc)) {
                inc *= 5.0;
                ok = placedAt(s0, xs[l + 1], ys[l + 1], p1);
            }
        }
        if (!ok || !difference(p1, p0, inc, c, d)) {
            rf.m_flag = failMark;
            return;
        }
        take(k);
    }
    // Q-vector elements: through the satellite index of the reflection
    for (int k = 20; k < 20 + 3 * c.nq; ++k) {
        const int e = (k - 20) % 3, iq = (k - 20) / 3;
        const int mi = nind > 3 + iq ? ind[3 + iq] : 0;
        const double keep = hkl[e];
        double inc = kDInc[k];
        double v2[3];
        hkl[e] = keep + mi * inc;
        mulMatVec(c.amat, hkl, v2);
        bool ok = predict(v2, c, rf, pj, dpix, p1);
        if (ok && tooSmall(p1, p0, inc)) {
            inc *= 5.0;
            hkl[e] = keep + mi * inc;
            mulMatVec(c.amat, hkl, v2);
            ok = predict(v2, c, rf, pj, dpix, p1);
        }
        hkl[e] = keep;
        if (!ok || !difference(p1, p0, inc, c, d)) {
            rf.m_flag = failMark;
            return;
        }
        take(k);
    }
    row->used = true;
    if (c.plotX != nullptr) plot(c, rf, row->r);
}

// Adds a row into acc over the component's columns.
void accumulate(const SumContext& c, const Row& row, Acc* acc) {
    if (row.excluded) ++acc->nexcl;
    if (row.hasV) {
        acc->vmin = std::min(acc->vmin, row.vmod2);
        acc->vmax = std::max(acc->vmax, row.vmod2);
        acc->nv++;
    }
    if (!row.used) return;
    ++acc->npts;
    for (int a = 0; a < 3; ++a) {
        const double w = row.w[a], r = row.r[a];
        acc->f[a] += w * r * r;
        if (w > 0.0) {
            ++acc->n[a];
            acc->s[a] += r;
            acc->r2[a] += r * r;
            acc->esd[a] += 1.0 / std::sqrt(w);
        }
    }
    const int m = c.m;
    if (m == 0) return;
    // derivatives by column: tied parameters add into their carrier's column
    double g[3][kNParamMax];
    for (int a = 0; a < 3; ++a) std::fill(g[a], g[a] + m, 0.0);
    for (int k = 0; k < kNParamMax; ++k) {
        const int col = c.colOf[k];
        if (col < 0) continue;
        for (int a = 0; a < 3; ++a) g[a][col] += row.d[a][k];
    }
    // the weight times the residual, and times column i, formed once: the same products, as the
    // multiplications run from the left. Each term starts from its first product rather than
    // from 0.0 + it: the two differ only in the sign of a zero term, which adding it to a sum
    // that starts at +0 cannot show.
    const double wr[3] = {row.w[0] * row.r[0], row.w[1] * row.r[1], row.w[2] * row.r[2]};
    for (int i = 0; i < m; ++i) {
        acc->lhs[i] += wr[0] * g[0][i] + wr[1] * g[1][i] + wr[2] * g[2][i];
        const double wg0 = row.w[0] * g[0][i], wg1 = row.w[1] * g[1][i], wg2 = row.w[2] * g[2][i];
        double* col = acc->nrm + i * m;
        for (int k = 0; k <= i; ++k) col[k] += wg0 * g[0][k] + wg1 * g[1][k] + wg2 * g[2][k];
    }
}

// The state of the callback, made on first use and kept for the process.
struct FGState {
    xrayc::XCMatrix<double> amat[8];
    xrayc::XCMatrix<double> damat[8][9];
    xrayc::DVector q[3];
    // summation scratch, grown as needed
    std::vector<Acc> chunks;
    std::vector<Row> rows;  // rows of chunks that straddle a slice boundary
    // Rows of pieces of an offered evaluation, by position. Left unset: only the pieces that
    // helpers share write theirs, and a page no piece writes is never touched.
    std::unique_ptr<Row[]> pieceRows;
    size_t nPieceRows = 0;
    std::vector<int> boundarySlot;  // per chunk: its first row in rows, or -1
    std::vector<int> lastSlices;
    std::unique_ptr<xrayc::XCFrame<unsigned short>> plotX, plotY, plotN, plotTemp;
    bool bFirst = true;
    // acceptance of the last trial, mirroring the solver: a smaller F is accepted
    double acceptedF = 0.0;
    double trialF = 0.0;
    bool trialPending = false;
    bool trialAccepted = false;  // the last trial settled
    // The last evaluation of a trial: its problem, settings block, queues and parameters. The
    // final evaluation that follows an accepted trial at the same parameters sums the same rows
    // to the same bits, so it keeps the trial's sums instead.
    const ZentaLSPar* trialPar = nullptr;
    const ZentaLSUserStuff* trialUser = nullptr;
    const ZentaLSReflQueue* trialQueues = nullptr;
    std::vector<double> trialParams;
    std::vector<size_t> trialSizes;

    FGState() {
        for (auto& v : q) v.resize(3, 0);
    }
    // the plot frames are made by the first refinement that plots
    void makePlots() {
        if (plotX) return;
        plotX = std::make_unique<xrayc::XCFrame<unsigned short>>("LSPlotX", 512, 512);
        plotY = std::make_unique<xrayc::XCFrame<unsigned short>>("LSPlotY", 512, 512);
        plotN = std::make_unique<xrayc::XCFrame<unsigned short>>("LSPlotN", 512, 512);
        plotTemp = std::make_unique<xrayc::XCFrame<unsigned short>>("LSPlotTemp", 512, 512);
    }
};

// The queues of the refinement running on this thread when not mQueue (ZentaLSThreadQueues).
thread_local ZentaLSReflQueue* tQueues = nullptr;
constinit xrayc::XCPerThread<FGState> gThreadStates;

FGState& fgState() {
    if (tQueues != nullptr) return gThreadStates.mine();
    static FGState s;
    return s;
}

ZentaLSReflQueue* workQueues() {
    return tQueues != nullptr ? tQueues : mQueue;
}

// One slice of the pool: positions [from, to) of the component.
struct ZentaLS_FG_Thread {
    const SumContext* ctx = nullptr;
    ZentaLSReflQueue* queue = nullptr;
    FGState* state = nullptr;
    int from = 0, to = 0;
    bool bHasResult = false;
    std::exception_ptr error;  // raised again on the calling thread

    static void entry(void* args);
    void run();
};

// Chunks lying wholly inside the slice are summed here; rows of the others are kept for the
// calling thread.
void ZentaLS_FG_Thread::run() {
    const SumContext& c = *ctx;
    ZentaLSComponentPar pj = c.par->m_parComponent[c.icomp];
    Row local;
    int lastChunk = -1;
    for (int p = from; p < to; ++p) {
        const int ch = p / kChunk;
        const int slot = state->boundarySlot[static_cast<size_t>(ch)];
        Row* row = slot >= 0 ? &state->rows[static_cast<size_t>(slot + p - ch * kChunk)] : &local;
        evalReflection(c, (*queue)[static_cast<size_t>(p)], pj, row);
        if (slot >= 0) continue;
        Acc& acc = state->chunks[static_cast<size_t>(ch)];
        if (ch != lastChunk) acc.clear(c.m);
        lastChunk = ch;
        accumulate(c, *row, &acc);
    }
    bHasResult = true;
}

void ZentaLS_FG_Thread::entry(void* args) {
    auto* t = static_cast<ZentaLS_FG_Thread*>(args);
    try {
        t->run();
    } catch (...) {
        t->error = std::current_exception();
    }
}

}  // namespace

// The evaluations on offer, one place per pool thread, and the helpers' sleep.
struct ZentaLSSumHelp::Board {
    // One thread's evaluation on offer: its pieces are taken in any order, their rows kept; the
    // last piece of a chunk to end sums the chunk's rows in order. A chunk no helper has begun
    // its thread takes whole and sums as it goes.
    struct Offer {
        const SumContext* ctx = nullptr;
        ZentaLSReflQueue* queue = nullptr;
        FGState* state = nullptr;
        int nrefl = 0;
        std::unique_ptr<std::atomic<int>[]> pending;  // per chunk: its pieces not yet ended
        int npending = 0;                             // the room in pending
        std::atomic<int> npieces{0};
        std::atomic<int> next{0};    // the next piece to take
        std::atomic<int> done{0};    // pieces ended
        std::atomic<int> inside{0};  // threads that may be reading the offer
        std::atomic<bool> open{false};
        std::atomic<bool> failed{false};
        std::exception_ptr error;  // the first failure, kept by the thread that set failed
    };

    explicit Board(int n) : offers(std::make_unique<Offer[]>(static_cast<size_t>(n))), size(n) {}
    // whether some offer has a piece left to take
    bool available() const {
        for (int k = 0; k < size; ++k) {
            const Offer& o = offers[static_cast<size_t>(k)];
            if (o.open.load() && o.next.load() < o.npieces.load()) return true;
        }
        return false;
    }

    std::unique_ptr<Offer[]> offers;
    int size;
    std::mutex lock;
    std::condition_variable wake;
    unsigned gen = 0;       // guarded by lock: raised by an offer made while helpers sleep
    bool quitting = false;  // guarded by lock
    std::atomic<int> sleepers{0};
};

namespace {

using Offer = ZentaLSSumHelp::Board::Offer;

ZentaLSSumHelp::Board* gSumBoard = nullptr;

// A piece of an offered evaluation: enough rows that taking one costs little beside them, few
// enough per chunk that threads helping a single refinement share its work evenly.
constexpr int kPiece = kChunk / 4;
constexpr int kPiecesPerChunk = kChunk / kPiece;

// Piece p of offer o: its rows evaluated and kept; the last piece of its chunk to end sums the
// chunk.
void sumPiece(Offer& o, int p) {
    const SumContext& c = *o.ctx;
    FGState& st = *o.state;
    const int from = p * kPiece, to = std::min(o.nrefl, from + kPiece);
    ZentaLSComponentPar pj = c.par->m_parComponent[c.icomp];
    for (int i = from; i < to; ++i)
        evalReflection(c, (*o.queue)[static_cast<size_t>(i)], pj,
                       &st.pieceRows[static_cast<size_t>(i)]);
    const int ch = from / kChunk;
    if (o.pending[static_cast<size_t>(ch)].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Acc& acc = st.chunks[static_cast<size_t>(ch)];
    acc.clear(c.m);
    const int end = std::min(o.nrefl, (ch + 1) * kChunk);
    for (int i = ch * kChunk; i < end; ++i)
        accumulate(c, st.pieceRows[static_cast<size_t>(i)], &acc);
}

// Chunk ch of offer o, which no helper has begun: its rows evaluated and summed in order, one
// row serving for all, as the chunk's pieces would sum them.
void sumChunk(Offer& o, int ch) {
    const SumContext& c = *o.ctx;
    ZentaLSComponentPar pj = c.par->m_parComponent[c.icomp];
    Acc& acc = o.state->chunks[static_cast<size_t>(ch)];
    acc.clear(c.m);
    Row row;
    const int end = std::min(o.nrefl, (ch + 1) * kChunk);
    for (int i = ch * kChunk; i < end; ++i) {
        evalReflection(c, (*o.queue)[static_cast<size_t>(i)], pj, &row);
        accumulate(c, row, &acc);
    }
}

// Sums the pieces [p, end) of offer o with sum and counts them ended; a failure stays with the
// offer.
template <class Sum>
void runPieces(Offer& o, int p, int end, Sum sum) {
    try {
        sum();
    } catch (...) {
        if (!o.failed.exchange(true)) o.error = std::current_exception();
    }
    o.done.fetch_add(end - p, std::memory_order_release);
}

// A helper's share: pieces of offer o until none is left.
void takePieces(Offer& o) {
    const int n = o.npieces.load(std::memory_order_relaxed);
    for (int p = o.next.fetch_add(1); p < n; p = o.next.fetch_add(1))
        runPieces(o, p, p + 1, [&] { sumPiece(o, p); });
}

// The owner's share: each chunk no helper has begun whole, else pieces as the helpers take them.
// Alone it keeps no rows at all.
void takeChunks(Offer& o) {
    const int n = o.npieces.load(std::memory_order_relaxed);
    int p = o.next.load();
    while (p < n) {
        if (p % kPiecesPerChunk == 0) {
            const int end = std::min(n, p + kPiecesPerChunk);
            // on failure p is the piece a helper left next
            if (!o.next.compare_exchange_strong(p, end)) continue;
            runPieces(o, p, end, [&] { sumChunk(o, p / kPiecesPerChunk); });
        } else {
            p = o.next.fetch_add(1);
            if (p >= n) return;
            runPieces(o, p, p + 1, [&] { sumPiece(o, p); });
        }
        p = o.next.load();
    }
}

// Sums the queue into the state's chunk sums with the pieces on offer to the helpers; returns
// once every piece has ended and no helper reads the offer any more.
void sumOffered(ZentaLSSumHelp::Board& b, Offer& o, const SumContext& c, ZentaLSReflQueue& queue,
                FGState& st, int nchunks) {
    const int N = static_cast<int>(queue.size());
    const int npieces = (N + kPiece - 1) / kPiece;
    if (st.nPieceRows < static_cast<size_t>(N)) {
        st.pieceRows = std::make_unique_for_overwrite<Row[]>(static_cast<size_t>(N));
        st.nPieceRows = static_cast<size_t>(N);
    }
    if (o.npending < nchunks) {
        o.pending = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(nchunks));
        o.npending = nchunks;
    }
    for (int ch = 0; ch < nchunks; ++ch) {
        const int len = std::min(kChunk, N - ch * kChunk);
        o.pending[static_cast<size_t>(ch)].store((len + kPiece - 1) / kPiece,
                                                 std::memory_order_relaxed);
    }
    o.ctx = &c;
    o.queue = &queue;
    o.state = &st;
    o.nrefl = N;
    o.npieces.store(npieces);
    o.next.store(0);
    o.done.store(0);
    o.failed.store(false);
    o.error = nullptr;
    o.open.store(true);
    // a helper counts itself asleep before it looks at the offers a last time
    if (b.sleepers.load() > 0) {
        {
            const std::lock_guard<std::mutex> hold(b.lock);
            ++b.gen;
        }
        b.wake.notify_all();
    }
    takeChunks(o);
    while (o.done.load(std::memory_order_acquire) < npieces) std::this_thread::yield();
    o.open.store(false);
    while (o.inside.load() != 0) std::this_thread::yield();
    // nothing of a failed evaluation is merged
    if (o.failed.load()) std::rethrow_exception(o.error);
}

// Sums component icomp's queue into the problem and the settings block.
void zentaLS_FG_SumAllReflections(const SumContext& c, ZentaLSReflQueue& queue, ZentaLSPar* par,
                                  ZentaLSUserStuff* u) {
    FGState& st = fgState();
    const int N = static_cast<int>(queue.size());
    const int nchunks = (N + kChunk - 1) / kChunk;
    if (st.chunks.size() < static_cast<size_t>(nchunks))
        st.chunks.resize(static_cast<size_t>(nchunks));
    st.boundarySlot.assign(static_cast<size_t>(nchunks), -1);

    const int t = std::max(1, xrayc::thrGetComputingThreads());
    const int slice = (N + t - 1) / t;
    // a refinement that is itself one task of the pool sums on its own thread
    const bool pool = !st.bFirst && t > 1 && slice > 4 && tQueues == nullptr;
    st.bFirst = false;
    const int nslices = pool ? (N + slice - 1) / slice : (N > 0 ? 1 : 0);
    // a refinement on its own queues beside others offers its reflections to threads left idle
    Offer* offer = nullptr;
    if (!pool && tQueues != nullptr && gSumBoard != nullptr && N > kPiece) {
        const int id = xrayc::thrGetCurrentPoolThreadID();
        if (id < gSumBoard->size) offer = &gSumBoard->offers[static_cast<size_t>(id)];
    }
    const int sliceLen = pool ? slice : N;
    st.lastSlices.clear();
    for (int j = 0; j < nslices; ++j)
        st.lastSlices.push_back(std::min(N, (j + 1) * sliceLen) - j * sliceLen);

    // chunks cut by a slice boundary keep their rows
    int nrows = 0;
    for (int j = 1; j < nslices; ++j) {
        const int ch = (j * sliceLen) / kChunk;
        if ((j * sliceLen) % kChunk == 0 || st.boundarySlot[static_cast<size_t>(ch)] >= 0) continue;
        st.boundarySlot[static_cast<size_t>(ch)] = nrows;
        nrows += kChunk;
    }
    if (st.rows.size() < static_cast<size_t>(nrows)) st.rows.resize(static_cast<size_t>(nrows));

    thread_local std::vector<ZentaLS_FG_Thread> threads;
    threads.resize(static_cast<size_t>(std::max(nslices, 1)));
    for (int j = 0; j < nslices; ++j) {
        ZentaLS_FG_Thread& th = threads[static_cast<size_t>(j)];
        th.ctx = &c;
        th.queue = &queue;
        th.state = &st;
        th.from = j * sliceLen;
        th.to = std::min(N, (j + 1) * sliceLen);
        th.bHasResult = false;
        th.error = nullptr;
    }
    if (offer != nullptr) {
        sumOffered(*gSumBoard, *offer, c, queue, st, nchunks);
    } else {
        for (int j = 1; j < nslices; ++j)
            xrayc::thrRunTaskInPool(j - 1, ZentaLS_FG_Thread::entry,
                                    &threads[static_cast<size_t>(j)]);
        if (nslices > 0) ZentaLS_FG_Thread::entry(&threads[0]);
        if (nslices > 1) xrayc::thrWaitForTasksInPool(0, nslices - 1);
    }
    // nothing of a failed evaluation is merged
    for (int j = 0; j < nslices; ++j)
        if (threads[static_cast<size_t>(j)].error)
            std::rethrow_exception(threads[static_cast<size_t>(j)].error);

    for (int ch = 0; ch < nchunks; ++ch) {
        const int slot = st.boundarySlot[static_cast<size_t>(ch)];
        if (slot < 0) continue;
        Acc& acc = st.chunks[static_cast<size_t>(ch)];
        acc.clear(c.m);
        const int n = std::min(kChunk, N - ch * kChunk);
        for (int i = 0; i < n; ++i) accumulate(c, st.rows[static_cast<size_t>(slot + i)], &acc);
    }

    // the chunk sums in order
    const int i = c.icomp;
    double fc[3] = {0.0, 0.0, 0.0};
    for (int ch = 0; ch < nchunks; ++ch) {
        const Acc& acc = st.chunks[static_cast<size_t>(ch)];
        for (int a = 0; a < c.m; ++a) {
            par->m_lhs(c.cols[a]) += acc.lhs[a];
            for (int b = 0; b <= a; ++b) {
                // upper triangle: row the smaller solver index
                const int r = std::min(c.cols[a], c.cols[b]), s = std::max(c.cols[a], c.cols[b]);
                par->m_rhs(r, s) += acc.nrm[a * c.m + b];
            }
        }
        u->m_fx += acc.f[0];
        u->m_fy += acc.f[1];
        u->m_fp += acc.f[2];
        u->m_sx += acc.s[0];
        u->m_sy += acc.s[1];
        u->m_sp += acc.s[2];
        u->m_rx += acc.r2[0];
        u->m_ry += acc.r2[1];
        u->m_rp += acc.r2[2];
        u->m_avesd_x += acc.esd[0];
        u->m_avesd_y += acc.esd[1];
        u->m_avesd_z += acc.esd[2];
        u->m_nx += acc.n[0];
        u->m_ny += acc.n[1];
        u->m_nz += acc.n[2];
        u->m_npts += acc.npts;
        u->m_nexcl += acc.nexcl;
        u->m_nx_comp(i) += acc.n[0];
        u->m_ny_comp(i) += acc.n[1];
        u->m_nz_comp(i) += acc.n[2];
        u->m_npts_comp(i) += acc.npts;
        u->m_nexcl_comp(i) += acc.nexcl;
        for (int a = 0; a < 3; ++a) fc[a] += acc.f[a];
        if (acc.nv > 0) {
            u->m_vmodmin(i) = std::min(u->m_vmodmin(i), acc.vmin);
            u->m_vmodmax(i) = std::max(u->m_vmodmax(i), acc.vmax);
        }
    }
    u->m_fx_comp(i) += fc[0];
    u->m_fy_comp(i) += fc[1];
    u->m_fp_comp(i) += fc[2];
    u->m_f_comp(i) += fc[0] + fc[1] + fc[2];
}

// Writes one plot frame through a temporary beside the file.
void writePlot(xrayc::XCFrame<unsigned short>& frame, const char* name) {
    xrayc::XCTempFile t;
    std::string why;
    // the plots were asked for: one that cannot be written fails the refinement
    if (t.open(name, "", true, &why) != 0) throw ZentaLSErrPlotWrite(__LINE__, name, why);
    try {
        frame.write(t.file(), xrayc::KUVOI);
    } catch (const xrayc::XCErr& e) {
        throw ZentaLSErrPlotWrite(__LINE__, name, e.what());
    }
    if (t.commit(&why) != 0) throw ZentaLSErrPlotWrite(__LINE__, name, why);
}

// The plots and their versions with the vacant pixels filled from neighbours within 32.
void writePlots(FGState& st) {
    writePlot(*st.plotX, "LSPlotX.001");
    xrayc::imgFillPatch(*st.plotX, st.plotTemp.get(), 1024, 32);
    writePlot(*st.plotTemp, "LSPlotXP.001");
    writePlot(*st.plotY, "LSPlotY.001");
    xrayc::imgFillPatch(*st.plotY, st.plotTemp.get(), 1024, 32);
    writePlot(*st.plotTemp, "LSPlotYP.001");
    writePlot(*st.plotN, "LSPlotN.001");
    xrayc::imgFillPatch(*st.plotN, st.plotTemp.get(), 0, 32);
    writePlot(*st.plotTemp, "LSPlotNP.001");
}

// Settles the failed-prediction marks of the last trial: kept when the solver accepted it
// (its F below the accepted point's), withdrawn when it was rejected.
void settleTrialMarks(const ZentaLSPar& par, int kount) {
    FGState& st = fgState();
    if (kount == 0 || !st.trialPending) return;
    const bool accepted = st.trialF < st.acceptedF;
    if (accepted) st.acceptedF = st.trialF;
    st.trialPending = false;
    st.trialAccepted = accepted;
    for (int j = par.m_icomponent; j < par.m_icomponent + par.m_ncomponents; ++j) {
        const int iq = par.m_samp->sc_nInFile(par.m_isample, j);
        if (iq < 0 || iq >= ZENTALS_NQUEUES) continue;
        for (auto& r : workQueues()[iq])
            if (r.m_flag == kMarkPending) r.m_flag = accepted ? kMarkKept : kMarkNone;
    }
}

}  // namespace

ZentaLSThreadQueues::ZentaLSThreadQueues(ZentaLSReflQueue* q) : m_prev(tQueues) {
    tQueues = q;
}

ZentaLSThreadQueues::~ZentaLSThreadQueues() {
    tQueues = m_prev;
}

ZentaLSSumHelp::ZentaLSSumHelp()
    : m_board(std::make_unique<Board>(xrayc::thrGetGlobalPoolSize() + 1)) {
    gSumBoard = m_board.get();
}

ZentaLSSumHelp::~ZentaLSSumHelp() {
    gSumBoard = nullptr;
}

void ZentaLSSumHelp::help() {
    Board& b = *m_board;
    for (;;) {
        bool took = false;
        for (int k = 0; k < b.size; ++k) {
            Offer& o = b.offers[static_cast<size_t>(k)];
            if (!o.open.load(std::memory_order_acquire)) continue;
            // the owner closes the offer, then waits until no one is inside
            o.inside.fetch_add(1);
            if (o.open.load() && o.next.load() < o.npieces.load()) {
                takePieces(o);
                took = true;
            }
            o.inside.fetch_sub(1);
        }
        if (took) continue;
        std::unique_lock<std::mutex> hold(b.lock);
        const unsigned gen = b.gen;
        b.sleepers.fetch_add(1);
        b.wake.wait(hold, [&] { return b.quitting || b.gen != gen || b.available(); });
        b.sleepers.fetch_sub(1);
        if (b.quitting) return;
    }
}

void ZentaLSSumHelp::quit() {
    {
        const std::lock_guard<std::mutex> hold(m_board->lock);
        m_board->quitting = true;
    }
    m_board->wake.notify_all();
}

const std::vector<int>& zentaLSLastSlices() {
    return fgState().lastSlices;
}

namespace {

// One evaluation of the objective: what its steps share.
struct FGCall {
    ZentaLSPar* par;
    ZentaLSUserStuff* u;
    FGState& st;
    int kount;
    int j0, j1;  // the problem's components
    bool plots;  // the final evaluation fills and writes the plot frames
};

// The plots show the final evaluation only.
void clearPlots(const FGCall& fg) {
    if (!fg.plots) return;
    fg.st.makePlots();
    fg.st.plotX->set(1024);
    fg.st.plotY->set(1024);
    fg.st.plotN->set(0);
}

// Zeroes the sums of the settings block and the normal equations; sizes the matrices at the
// first evaluation; exclusions are counted afresh from the first trial on.
void resetSums(const FGCall& fg) {
    ZentaLSUserStuff* u = fg.u;
    ZentaLSPar* par = fg.par;
    for (int j = fg.j0; j < fg.j1; ++j) {
        u->m_vmodmax(j) = -1.1e12;
        u->m_vmodmin(j) = 1.1e12;
    }
    for (int j = fg.j0; j < fg.j1; ++j) {
        if (fg.kount != 0 && fg.st.amat[j].nEl() == 9) continue;
        fg.st.amat[j].resize(3, 3, 0, 0);
        for (auto& d : fg.st.damat[j]) d.resize(3, 3, 0, 0);
    }
    if (fg.kount == 1) {
        u->m_nexcl = 0;
        u->m_nexcl_comp = 0;
    }
    u->m_fx = u->m_fy = u->m_fp = 0.0;
    u->m_sx = u->m_sy = u->m_sp = 0.0;
    u->m_rx = u->m_ry = u->m_rp = 0.0;
    if (par->m_n > 0) {
        par->m_rhs = 0.0;
        par->m_lhs = 0.0;
    }
    for (auto* v : {&u->m_f_comp, &u->m_fx_comp, &u->m_fy_comp, &u->m_fp_comp}) *v = 0.0;
    for (auto* v : {&u->m_npts_comp, &u->m_nx_comp, &u->m_ny_comp, &u->m_nz_comp}) *v = 0;
    u->m_npts = u->m_nx = u->m_ny = u->m_nz = 0;
    u->m_avesd_x = u->m_avesd_y = u->m_avesd_z = 0.0;
}

// Orientation matrices of the components and their derivatives by the cell constants and Euler
// angles; a component whose orientation follows the first one moves with the first one's angles.
void buildMatrices(const FGCall& fg) {
    ZentaLSPar* par = fg.par;
    FGState& st = fg.st;
    for (int j = fg.j0; j < fg.j1; ++j) {
        ZentaLSComponentPar& pc = par->m_parComponent[j];
        zentaLSOrtFromParams(pc.m_cell, pc.m_euler, &st.amat[j]);
    }
    for (int l = fg.j0; l < fg.j1; ++l) {
        ZentaLSComponentPar& pc = par->m_parComponent[l];
        for (int k = 0; k < 9; ++k) {
            double& x = pc.param(k);
            const double keep = x;
            x = keep + kDInc[k];
            zentaLSOrtFromParams(pc.m_cell, pc.m_euler, &st.damat[l][k]);
            x = keep;
            if (l != fg.j0 && k >= 6 && pc.code(k) == ZENTALS_INTERCOMPONENT)
                xrayc::mthMatxMat(par->m_samp->sc_intercomponent(par->m_isample, l),
                                  st.damat[fg.j0][k], &st.damat[l][k]);
        }
    }
}

// What the summation of every component reads alike.
SumContext sumContext(const FGCall& fg) {
    const SampCompound& samp = *fg.par->m_samp;
    const ZentaLSUserStuff* u = fg.u;
    SumContext c{};
    c.par = fg.par;
    c.user = u;
    c.kount = fg.kount;
    c.nq = std::clamp(samp.m_Sample[static_cast<size_t>(fg.par->m_isample)].m_nSatIndices, 0, 3);
    c.wave = samp.sc_ori(0, 0).wave();
    c.dpix0 = samp.sc_ori(0, 0).dpix();
    c.rlverr2 = u->m_rlverr > 0.0 ? u->m_rlverr * u->m_rlverr : 0.0;
    c.limitPix = xrayc::frmReducedToPix(kLimitReduced);
    c.plotX = fg.plots ? fg.st.plotX.get() : nullptr;
    c.plotY = fg.plots ? fg.st.plotY.get() : nullptr;
    c.plotN = fg.plots ? fg.st.plotN.get() : nullptr;
    return c;
}

// Component i's part of the context: its matrices, its Q-vectors and the solver columns its
// parameters reach. Its refined omega and chi zeros go into its zero set.
void componentContext(const FGCall& fg, int i, SumContext* c) {
    ZentaLSPar* par = fg.par;
    FGState& st = fg.st;
    ZentaLSComponentPar& pc = par->m_parComponent[i];
    pc.m_zeros[1] = pc.m_omgzero;
    pc.m_zeros[3] = pc.m_chizero;
    c->icomp = i;
    std::copy(st.amat[i].data(), st.amat[i].data() + 9, c->amat);
    for (int k = 0; k < 9; ++k)
        std::copy(st.damat[i][k].data(), st.damat[i][k].data() + 9, c->damat[k]);
    const double* qp[3] = {pc.m_qvec0, pc.m_qvec1, pc.m_qvec2};
    for (int iq = 0; iq < 3; ++iq)
        for (int e = 0; e < 3; ++e) {
            st.q[iq](e) = iq < pc.m_nqvec ? qp[iq][e] : 0.0;
            c->q[iq][e] = st.q[iq](e);
        }
    for (int j = 0; j < 6; ++j)
        for (int m = 0; m < 2; ++m) {
            double* d = c->detp[2 * j + m];
            std::copy(pc.m_detpar, pc.m_detpar + 6, d);
            d[j] += m == 0 ? kDInc[9 + j] : kDInc[9 + j] * 5.0;
        }
    for (int j = 0; j < 3; ++j)
        for (int m = 0; m < 2; ++m) {
            double* t = c->trans[2 * j + m];
            std::copy(pc.m_xtltrans, pc.m_xtltrans + 3, t);
            t[j] += m == 0 ? kDInc[kFirstTranslation + j] : kDInc[kFirstTranslation + j] * 5.0;
        }
    geoTiltOf(pc.m_detpar, &c->tilts[0]);
    for (int l = 6; l < 12; ++l) geoTiltOf(c->detp[l], &c->tilts[l - 5]);
    c->m = 0;
    std::fill(c->colOf, c->colOf + kNParamMax, -1);
    for (int k = 0; k < pc.nParams(); ++k) {
        const int col = par->m_map_LS[i](k);
        if (col < 0) continue;
        int a = 0;
        while (a < c->m && c->cols[a] != col) ++a;
        if (a == c->m) c->cols[c->m++] = col;
        c->colOf[k] = a;
    }
}

// Sums every component's queue; its resolution range ends as lengths.
void sumComponents(const FGCall& fg) {
    ZentaLSUserStuff* u = fg.u;
    SumContext c = sumContext(fg);
    for (int i = fg.j0; i < fg.j1; ++i) {
        componentContext(fg, i, &c);
        const int iq = fg.par->m_samp->sc_nInFile(fg.par->m_isample, i);
        static ZentaLSReflQueue empty;
        ZentaLSReflQueue& queue = iq >= 0 && iq < ZENTALS_NQUEUES ? workQueues()[iq] : empty;
        c.queue = &queue;
        zentaLS_FG_SumAllReflections(c, queue, fg.par, u);
        if (u->m_vmodmin(i) >= 0.0) u->m_vmodmin(i) = std::sqrt(u->m_vmodmin(i));
        if (u->m_vmodmax(i) >= 0.0) u->m_vmodmax(i) = std::sqrt(u->m_vmodmax(i));
    }
}

// The lower triangle mirrors the summed upper one; F is the total of the weighted sums.
void closeNormalEquations(const FGCall& fg) {
    ZentaLSPar* par = fg.par;
    for (int i = 0; i < par->m_n; ++i)
        for (int k = 0; k < i; ++k) par->m_rhs(i, k) = par->m_rhs(k, i);
    par->m_f = fg.u->m_fy + fg.u->m_fx + fg.u->m_fp;
}

// The objective and the mean and RMS residuals at the start.
void startingFigures(const FGCall& fg) {
    ZentaLSUserStuff* u = fg.u;
    u->m_fstart = fg.par->m_f;
    u->m_fstart_comp.assign(u->m_f_comp);
    u->m_rms = 0.0;
    u->m_avg = 0.0;
    const double s[3] = {u->m_sx, u->m_sy, u->m_sp}, r[3] = {u->m_rx, u->m_ry, u->m_rp};
    const int n[3] = {u->m_nx, u->m_ny, u->m_nz};
    for (int a = 0; a < 3; ++a)
        if (n[a] > 0) {
            u->m_avg(a) = s[a] / n[a];
            u->m_rms(a) = std::sqrt(r[a] / n[a]);
        }
}

// Remembers the F the solver will judge: the starting point is accepted, a trial pending.
void noteTrial(const FGCall& fg) {
    if (fg.kount == 0) {
        fg.st.acceptedF = fg.par->m_f;
        fg.st.trialPending = false;
    } else if (fg.kount > 0) {
        fg.st.trialF = fg.par->m_f;
        fg.st.trialPending = true;
    }
}

// Mean input ESDs and goodness of fit of the final evaluation, and its plots.
void finalFigures(const FGCall& fg) {
    ZentaLSUserStuff* u = fg.u;
    u->m_avesd_x = u->m_nx >= 1 ? u->m_avesd_x / u->m_nx : 0.0;
    u->m_avesd_y = u->m_ny >= 1 ? u->m_avesd_y / u->m_ny : 0.0;
    u->m_avesd_z = u->m_nz >= 1 ? u->m_avesd_z / u->m_nz : 0.0;
    u->m_gof_x = u->m_nx >= 1 ? std::sqrt(u->m_fx / u->m_nx) : 0.0;
    u->m_gof_y = u->m_ny >= 1 ? std::sqrt(u->m_fy / u->m_ny) : 0.0;
    u->m_gof_z = u->m_nz >= 1 ? std::sqrt(u->m_fp / u->m_nz) : 0.0;
    const int nt = u->m_nx + u->m_ny + u->m_nz;
    u->m_gof = nt >= 1 ? std::sqrt((u->m_fp + u->m_fx + u->m_fy) / nt) : 0.0;
    if (fg.plots) writePlots(fg.st);
}

// The queue lengths of the problem's components, in order.
void queueSizes(const FGCall& fg, std::vector<size_t>* sizes) {
    sizes->clear();
    for (int j = fg.j0; j < fg.j1; ++j) {
        const int iq = fg.par->m_samp->sc_nInFile(fg.par->m_isample, j);
        sizes->push_back(iq >= 0 && iq < ZENTALS_NQUEUES ? workQueues()[iq].size() : 0);
    }
}

// Remembers a trial's problem and parameters; any other evaluation forgets the last trial.
void noteTrialPoint(const FGCall& fg) {
    FGState& st = fg.st;
    if (fg.kount <= 0) {
        st.trialPar = nullptr;
        return;
    }
    st.trialPar = fg.par;
    st.trialUser = fg.u;
    st.trialQueues = workQueues();
    st.trialParams.assign(fg.par->m_par.begin(), fg.par->m_par.end());
    queueSizes(fg, &st.trialSizes);
}

// Whether this final evaluation repeats the accepted trial just before it: the same problem,
// settings block, queues and parameters to the last bit, and no plots to fill.
bool repeatsAcceptedTrial(const FGCall& fg) {
    const FGState& st = fg.st;
    if (fg.kount >= 0 || fg.plots || st.trialPar != fg.par || !st.trialAccepted) return false;
    if (st.trialUser != fg.u || st.trialQueues != workQueues()) return false;
    const xrayc::DVector& x = fg.par->m_par;
    if (static_cast<size_t>(x.nEl()) != st.trialParams.size() ||
        std::memcmp(x.data(), st.trialParams.data(), st.trialParams.size() * sizeof(double)) != 0)
        return false;
    thread_local std::vector<size_t> sizes;
    queueSizes(fg, &sizes);
    return sizes == st.trialSizes;
}

void traceEvaluation(const FGCall& fg) {
    if (xrayc::dbgGetLevel() < 20) return;
    const ZentaLSPar* par = fg.par;
    xrayc::dbgout << Facility << ":" << __LINE__ << " Iteration, starting F, F: " << fg.kount << " "
                  << fg.u->m_fstart << " " << par->m_f << xrayc::endd;
    xrayc::dbgout << Facility << ":" << __LINE__ << " Parameters: ";
    for (int i = 0; i < std::min(par->m_n, 10); ++i) xrayc::dbgout << " " << par->m_par(i);
    xrayc::dbgout << xrayc::endd;
}

}  // namespace

int zentaLS_FG(xrayc::MthLSPar* p, int kount, std::string* /*msg*/, void* userstuff) {
    auto* par = static_cast<ZentaLSPar*>(p);
    auto* u = static_cast<ZentaLSUserStuff*>(userstuff);
    const FGCall fg{.par = par,
                    .u = u,
                    .st = fgState(),
                    .kount = kount,
                    .j0 = par->m_icomponent,
                    .j1 = par->m_icomponent + par->m_ncomponents,
                    .plots = kount < 0 && u->m_ilsplots != 0};
    settleTrialMarks(*par, kount);
    if (repeatsAcceptedTrial(fg)) {
        fg.st.trialPar = nullptr;
        finalFigures(fg);
        traceEvaluation(fg);
        return 0;
    }
    clearPlots(fg);
    resetSums(fg);
    // the solver's vector into the freely refined parameters, the ties brought up to date
    if (par->m_n > 0)
        par->retrieve();
    else
        par->updateTiedParameters();
    buildMatrices(fg);
    sumComponents(fg);
    closeNormalEquations(fg);
    if (kount == 0) startingFigures(fg);
    noteTrial(fg);
    noteTrialPoint(fg);
    if (kount < 0) finalFigures(fg);
    traceEvaluation(fg);
    return 0;
}

void zentaLSComputeLSWeight(int ixsize, int iysize, float framewidth, xrayc::FrmDetType eDetType,
                            const float* centroid, const float* vcentroid, float fNonPartial,
                            float* wx, float* wy, float* wz) {
    const bool multiwire = eDetType == xrayc::FRM_MULTIWIRE;
    if (mWtMeth == 2) {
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
        const double ex = multiwire ? 0.165 : 0.125, ey = multiwire ? 0.2 : 0.125;
        const int fx = std::max(ixsize, 512) / 512, fy = std::max(iysize, 512) / 512;
        *wx = static_cast<float>(1.0 / (ex * ex * fx));
        *wy = static_cast<float>(1.0 / (ey * ey * fy));
        const double ez = std::max(0.1 * std::fabs(framewidth), 0.001);
        *wz = fNonPartial >= 0.95f ? 0.0f : static_cast<float>(1.5 / (ez * ez));
    }
    if (mZWt != 1.0f && mZWt > 0.0f) {
        const float s = std::sqrt(mZWt);
        *wx /= s;
        *wy /= s;
        *wz *= s;
    }
}

// ---------------------------------------------------------------- refinement of a sample

namespace {

[[gnu::format(printf, 1, 2)]] std::string strf(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// What the listing of one refinement reads besides the records.
struct SampleListing {
    const SampCompound* samp;
    int isamp;  // from 0
    int ncomp;
    PINT_PUTLINEFUNC put;

    // S.C(F) of component c
    std::string scf(int c) const {
        return strf("%d.%d(%d)", isamp + 1, c + 1, samp->sc_nInFile(isamp, c) + 1);
    }
};

// Blocks 1 to 3: heading, inter-component constraint notes and the component-count warning.
void listHeading(const SampleListing& L, ZentaLSType type, int iComponent, int nReflTot,
                 PINT_PUTWARNFUNC PUTWARN) {
    const int S = L.isamp + 1, N = L.samp->nSamples();
    if (type == ALL_SINGLE_CELL)
        L.put(
            strf("Orientation LS for Sample %d of %d, all components, single-cell (%d input "
                 "reflections)...",
                 S, N, nReflTot));
    else if (type == ALL_SEPARATE_CELLS)
        L.put(
            strf("Orientation LS for Sample %d of %d, all components, separate cells (%d input "
                 "reflections)...",
                 S, N, nReflTot));
    else
        L.put(
            strf("Orientation LS for Sample %d of %d, component %d in sample, %d in .krp/.spin "
                 "file (%d input reflections)...",
                 S, N, iComponent + 1, L.samp->sc_nInFile(L.isamp, 0) + 1, nReflTot));

    const int mask = L.samp->s_iMask(L.isamp);
    int highest = 0;
    for (int c = 1; c < 8; ++c)
        if (mask & (1 << iHardConstrBits[c])) {
            L.put(strf("Component %d (in sample) orientation is relative to that of component 1",
                       c + 1));
            highest = std::max(highest, c + 1);
        }
    for (int c = 1; c < 8; ++c)
        if (mask & (1 << iSoftConstrBits[c])) {
            L.put(
                strf("Component %d (in sample) unit cell constants are constrained to those of "
                     "component 1",
                     c + 1));
            highest = std::max(highest, c + 1);
        }
    if (highest > L.ncomp) {
        L.put("");
        PUTWARN(2, false, strf("WARNING: sample has only %d components.", L.ncomp));
        PUTWARN(2, true, "Constraints above for higher-numbered components will be ignored.");
        L.put("");
    }
}

// Block 4: the settings of the refinement.
void listSettings(const SampleListing& L, const ZentaLSUserStuff& u, double wave, double relesd) {
    L.put("");
    L.put(strf("Frame rows, columns:              %5d%5d", u.m_frameRows, u.m_frameCols));
    L.put(strf("Frame width (deg):                %10.3f", u.m_width));
    L.put(strf("Relative SVD-filter threshold:    %10.7f", static_cast<double>(mSvdFilt)));
    L.put(strf("Starting gradient-expansion term: %10.7f", static_cast<double>(mMarq)));
    L.put(strf("Weighting multiplier for Z terms: %10.7f", static_cast<double>(mZWt)));
    L.put(strf("Minimum elements to filter:       %10d", mSvdMin));
    L.put(strf("Maximum number of LS cycles:      %10d", mLimit));
    L.put(strf("Vertical tilt of beam (deg):      %10.4f", SangAngles::tau));
    if (mWtMeth < 1)
        L.put("Reflection weights will be read from pre-existing ._ma file");
    else if (mWtMeth == 1)
        L.put("Reflections will have equal weight in the refinement");
    else
        L.put("Individual reflection weights will be used in the refinement");
    L.put("");
    L.put(strf("Wavelength, relative uncertainty: %10.7f, %10.7lf", wave, relesd));
}

// Block 5: the reflection summary.
void listReflections(const SampleListing& L, const ZentaLSUserStuff& u, const ZentaLSResults* r,
                     const int* nInput, int nReflTot, const double* overall) {
    L.put("");
    L.put("Component numbers S.C(F) below: S=sample, C=component in sample, F=component in file");
    L.put("");
    L.put("Reflection Summary:");
    if (u.m_rlverr > 0.0)
        L.put(
            strf("'RLV.Excl' are reflections excluded after cycle 1 because RLV error exceeded "
                 "%6.4f:",
                 u.m_rlverr));
    L.put(" Component     Input  RLV.Excl      Used  WorstRes   BestRes   Min.2Th   Max.2Th");
    for (int c = 0; c < L.ncomp; ++c)
        L.put(strf("    %s %9d %9d %9d %9.4f %9.4f %9.3f %9.3f", L.scf(c).c_str(), nInput[c],
                   u.m_nexcl_comp(c), u.m_npts_comp(c), static_cast<double>(r[c].m_worstres),
                   static_cast<double>(r[c].m_bestres), static_cast<double>(r[c].m_tthmin),
                   static_cast<double>(r[c].m_tthmax)));
    if (L.ncomp > 1)
        L.put(strf("       All %9d %9d %9d %9.4f %9.4f %9.3f %9.3f", nReflTot, u.m_nexcl, u.m_npts,
                   overall[0], overall[1], overall[2], overall[3]));
    L.put("");
}

// Block 18: the strongest correlations, kept in record 0 (the first ten).
void listCorrelations(const SampleListing& L, const ZentaLSPar& par, ZentaLSResults* r0) {
    L.put("Highest-magnitude correlations:");
    const int nmax = xrayc::dbgGetLevel() > 0 ? 60 : 10;
    const long long n = par.m_n;
    const long long npairs = (n * n - n) / 2;
    std::vector<int> found;
    for (int k = 0; k < nmax && k < npairs; ++k) {
        int pos = 0;
        const double cor = zentaLSGetHighestCorrelation(par.m_rhs, found.data(),
                                                        static_cast<int>(found.size()), &pos);
        found.push_back(pos);
        const int i = pos / 65536, j = pos % 65536;
        const std::string line =
            strf("%3d %8.5f %s%d / %s%d", k + 1, cor, ZENTALS_LS_NAME[par.m_map_param(i)],
                 par.m_map_comp(i) + 1, ZENTALS_LS_NAME[par.m_map_param(j)], par.m_map_comp(j) + 1);
        L.put(line);
        if (k < kMaxHiCor) {
            std::string pair = line.size() > 13 ? line.substr(13) : std::string();
            std::replace(pair.begin(), pair.end(), ' ', '_');
            r0->m_fhicor[static_cast<size_t>(k)] = static_cast<float>(cor);
            r0->m_shicor[static_cast<size_t>(k)] = pair;
            r0->m_nhicor = k + 1;
        }
        if (std::fabs(cor) <= 0.5) break;
    }
    L.put("");
    if (xrayc::dbgGetLevel() <= 0) return;
    const xrayc::XCMatrix<double>& C = par.m_rhs;
    L.put("Correlation Matrix:");
    for (int i = 0; i < n; ++i) {
        std::string line;
        for (int j = 0; j < n; ++j) line += strf("%5.2f", C(i, j) / std::sqrt(C(j, j) * C(i, i)));
        L.put(line);
    }
    L.put("");
    L.put("Covariance Matrix:");
    for (int i = 0; i < n; ++i) {
        std::string line, v;
        for (int j = 0; j < n; ++j) {
            xrayc::strFromF(C(i, j), &v, 7, true, true, 1e-30);
            line += v + " ";
        }
        L.put(line);
    }
}

// Blocks 6 to 18: the results of a converged or not worsened refinement.
void listResults(const SampleListing& L, int iVerbosity, ZentaLSResultsType itype,
                 ZentaLSUserStuff* u, const ZentaLSPar& par, ZentaLSResults* r, int nCells,
                 const float& pixpercm, double F, double gof, int kount, int nfiltered,
                 int ls_ier) {
    const SampCompound& s = *L.samp;
    const int is = L.isamp;
    if (iVerbosity >= 2) {
        for (int c = 0; c < L.ncomp; ++c) {
            if (L.ncomp == 1)
                L.put("Orientation ('UB') matrix:");
            else
                L.put(strf("Orientation ('UB') matrix (Component %s):", L.scf(c).c_str()));
            const xrayc::XCMatrix<double>& m = s.sc_ori(is, c).ort();
            for (int i = 0; i < 3; ++i)
                L.put(strf("%12.7f%12.7f%12.7f", m.az(i), m.az(i + 3), m.az(i + 6)));
            L.put("");
        }
    }

    for (int k = 0; k < nCells; ++k) {
        const ZentaLSResults& rk = r[k];
        if (nCells > 1) {
            if (k > 0) L.put("");
            L.put(strf("Component %s cell and ESDs:", L.scf(k).c_str()));
        }
        L.put("         A         B         C     Alpha      Beta     Gamma           Vol");
        bool fineLen = false, fineAng = false;
        for (int p = 0; p < 6; ++p) {
            const float e = std::min(rk.m_cellesd[p], rk.m_cellesdcor[p]);
            if (p < 3 && e > 0.0f && e < 0.0001f) fineLen = true;
            if (p >= 3 && e > 0.0f && e < 0.001f) fineAng = true;
        }
        const char* lf = fineLen ? "%10.5f" : "%10.4f";
        const char* af = fineAng ? "%10.4f" : "%10.3f";
        auto line = [&](const float* v, float vol) {
            std::string t;
            for (int p = 0; p < 6; ++p) {
                char b[64];
                std::snprintf(b, sizeof b, p < 3 ? lf : af, static_cast<double>(v[p]));
                t += b;
            }
            return t + strf("%14.2f", static_cast<double>(vol));
        };
        L.put(line(rk.m_cell, rk.m_vol));
        L.put(line(rk.m_cellesd, rk.m_volesd));
        L.put("Corrected for goodness of fit:");
        L.put(line(rk.m_cellesdcor, rk.m_volesdcor));
    }

    L.put("");
    const int cs = r[0].m_crysys;
    L.put(strf("Crystal system constraint: %12d  (%s)", cs,
               cs >= 0 && cs <= 9 ? crysysText[cs] : ""));
    std::string mnem = zentalsMaskToString(r[0].m_mask);
    if (mnem.empty()) mnem = "0";
    L.put(strf("Parameter constraint mask: %12s  (%d = %x[hex])", mnem.c_str(), r[0].m_mask,
               static_cast<unsigned>(r[0].m_mask)));
    for (int b = 0; b < kNMasks; ++b) {
        std::string mn, desc;
        if (zentalsMaskTest(r[0].m_mask, b, &mn, &desc))
            L.put(strf("%37s%2s: %s", "", mn.c_str(), desc.c_str()));
    }

    L.put("");
    if (r[0].m_nqvec >= 1) {
        const float* q[3] = {r[0].m_qvec0, r[0].m_qvec1, r[0].m_qvec2};
        const float* qe[3] = {r[0].m_qvec0esd, r[0].m_qvec1esd, r[0].m_qvec2esd};
        const float* qc[3] = {r[0].m_qvec0esdcor, r[0].m_qvec1esdcor, r[0].m_qvec2esdcor};
        for (int iq = 0; iq < std::min(r[0].m_nqvec, 3); ++iq) {
            if (iq > 0) L.put("");
            auto v3 = [&](const std::string& label, const float* v) {
                L.put(strf("%-30.30s%9.6lf%12.6lf%12.6lf", label.c_str(), static_cast<double>(v[0]),
                           static_cast<double>(v[1]), static_cast<double>(v[2])));
            };
            v3("Q-vector" + std::to_string(iq) + ":", q[iq]);
            v3("Q-vector" + std::to_string(iq) + " ESDs:", qe[iq]);
            v3("GoF-corrected ESDs:", qc[iq]);
        }
        L.put("");
    }

    for (int c = 0; c < L.ncomp; ++c) {
        const std::string label = L.ncomp == 1
                                      ? std::string("Eulerian angles (deg):        ")
                                      : "Eulerian angles" + strf(" (deg)[%s]:", L.scf(c).c_str());
        const double* e = par.m_parComponent[c].m_euler;
        L.put(label + strf("%9.3lf%12.3lf%12.3lf", e[0], e[1], e[2]));
    }
    const Orientation& o0 = s.sc_ori(is, 0);
    L.put(strf("Goniometer zeros (deg):    %12.4f*%11.4f%12.4f*%11.4f    (*=never refined)",
               o0.tthzero(), o0.omgzero(), o0.phizero(), o0.chizero()));
    if (L.ncomp == 1) {
        L.put(strf("Crystal translations (pixels):         %12.4f%12.4f%12.4f", o0.xtrans(),
                   o0.ytrans(), o0.ztrans()));
    } else {
        for (int c = 0; c < L.ncomp; ++c) {
            const Orientation& o = s.sc_ori(is, c);
            L.put(strf("Crystal translations (pixels) [%s]:%12.4f%12.4f%12.4f", L.scf(c).c_str(),
                       o.xtrans(), o.ytrans(), o.ztrans()));
        }
    }

    L.put("");
    L.put("Detector corrections:   X-Cen    Y-Cen     Dist    Pitch     Roll      Yaw");
    L.put(strf("                    %9.4f%9.4f%9.4f%9.4f%9.4f%9.4f", -o0.dx(), -o0.dy(),
               o0.dd() / xrayc::frmReducedToPix(pixpercm), o0.dpitch(), o0.droll(), o0.dyaw()));

    L.put("");
    L.put("Refinement statistics:   StartingRes      FinalRes     GOF #Cycles #Filtered    Code");
    L.put(strf("                %s  %14.5e%14.5le%8.2lf%8d%10d%8d",
               L.ncomp == 1 ? "    " : "All:", u->m_fstart, F, gof, kount, nfiltered,
               static_cast<int>(static_cast<unsigned>(ls_ier) & 0xFFFFu)));
    if (L.ncomp > 1)
        for (int c = 0; c < L.ncomp; ++c)
            L.put(strf("             %s:  %14.5e%14.5le%8.2lf", L.scf(c).c_str(),
                       static_cast<double>(r[c].m_compfstart),
                       static_cast<double>(r[c].m_compffinal),
                       static_cast<double>(r[c].m_compgof)));

    if (iVerbosity >= 3) {
        L.put("");
        if (u->m_width != 0.0) {
            u->m_avg(2) /= std::fabs(u->m_width);
            u->m_rms(2) /= std::fabs(u->m_width);
        }
        L.put(
            "Positional errors (before refinement):       ErrX    ErrY    ErrZ    RmsX    RmsY"
            "    RmsZ");
        L.put(strf("                                         %8.3f%8.3f%8.3f%8.3f%8.3f%8.3f",
                   u->m_avg(0), u->m_avg(1), u->m_avg(2), u->m_rms(0), u->m_rms(1), u->m_rms(2)));
    }

    L.put("");
    L.put("Overall statistics for terms in X, Y, and Z:       X               Y               Z");
    L.put(strf(" Number of nonzero-weight terms:     %15d %15d %15d", u->m_nx, u->m_ny, u->m_nz));
    L.put(strf(" Average input ESD (pix, pix, deg):  %15.5f %15.5f %15.5f", u->m_avesd_x,
               u->m_avesd_y, u->m_avesd_z));
    L.put(strf(" Goodness of fit:                    %15.5f %15.5f %15.5f", u->m_gof_x, u->m_gof_y,
               u->m_gof_z));
    L.put("");

    if (itype > LOCAL_AVERAGE) listCorrelations(L, par, &r[0]);
}

// The component's Q-vectors into its record.
void qVectorsInto(const ZentaLSComponentPar& pc, ZentaLSResults* r) {
    r->m_nqvec = pc.m_nqvec;
    for (int e = 0; e < 3; ++e) {
        r->m_qvec0[e] = static_cast<float>(pc.m_qvec0[e]);
        r->m_qvec1[e] = static_cast<float>(pc.m_qvec1[e]);
        r->m_qvec2[e] = static_cast<float>(pc.m_qvec2[e]);
    }
}

// The record of a refinement that was not run: the starting values.
void startingRecord(const SampCompound& s, int is, int c, const ZentaLSComponentPar& pc,
                    const float& pixpercm, const float& rlverr, int nReflTot, ZentaLSType type,
                    double wave, ZentaLSResults* r) {
    const Orientation& o = s.sc_ori(is, c);
    for (int i = 0; i < 9; ++i) r->m_ort[i] = static_cast<float>(o.ort().az(i));
    for (int p = 0; p < 6; ++p) r->m_cell[p] = static_cast<float>(pc.m_cell[p]);
    for (int i = 0; i < 3; ++i) r->m_euler[i] = static_cast<float>(pc.m_euler[i]);
    r->m_vol = static_cast<float>(geoVolume(pc.m_cell));
    for (int i = 0; i < 6; ++i) r->m_detpar[i] = static_cast<float>(o.cdetpar()[i]);
    r->m_detpar[0] = -r->m_detpar[0];
    r->m_detpar[1] = -r->m_detpar[1];
    r->m_detpar[2] = static_cast<float>(o.dd() / xrayc::frmReducedToPix(pixpercm));
    for (int i = 0; i < 4; ++i) r->m_zeros[i] = static_cast<float>(o.czeros()[i]);
    for (int i = 0; i < 3; ++i) r->m_xtltrans[i] = static_cast<float>(o.cxtltrans()[i]);
    qVectorsInto(pc, r);
    r->m_crysys = pc.m_crysys;
    r->m_mask = pc.m_mask;
    r->m_nrefl = nReflTot;
    r->m_nlsinput = nReflTot;
    r->m_ilstype = type;
    r->m_rlvthresh = rlverr;
    r->m_wave = static_cast<float>(wave);
    r->m_istatus = 3;
}

int countFree(const ZentaLSComponentPar& p) {
    int n = 0;
    for (int k = 0; k < p.nParams(); ++k)
        if (p.code(k) == 0) ++n;
    return n;
}

// One refinement of a sample: what its steps share.
struct SampleRun {
    ZentaLSResultsType itype;
    int iComponent;
    SampCompound* samp;
    const float& pixpercm;
    const float& rlverr;
    int iVerbosity;
    ZentaLSResults* results;
    ZentaLSUserStuff& u;
    int is;     // the sample, held to 0..7
    int ncomp;  // its components
    ZentaLSType type;
    int nCells;
    double wave, relesd;
    // observations and the components with fewer of them than free parameters
    int nQRefl[kMaxComponents] = {};
    int nReflTot = 0, nTooSmall = 0;
    bool bTooSmall[kMaxComponents] = {};
    ZentaLSPar* par = nullptr;
    // the solve
    int kount = 0, nfiltered = 0, ls_ier = 0;
    bool solved = false;  // any other code failed in the solver or the objective
    double F = 0.0, gof = 0.0;
    // solver indices of the parameters in each combination the data cannot determine
    std::vector<std::vector<int>> undetermined = {};
    double overall[4] = {};  // worst and best resolution, smallest and largest 2-theta
};

// Every component record takes the starting values of a refinement that cannot run.
void startingRecords(const SampleRun& st) {
    for (int c = 0; c < st.ncomp; ++c)
        startingRecord(*st.samp, st.is, c, st.par->m_parComponent[c], st.pixpercm, st.rlverr,
                       st.nReflTot, st.type, st.wave, &st.results[c]);
}

// Settles the arguments into the settings block and clears the component records.
SampleRun startSample(ZentaLSResultsType itype, int iComponent, int iSample, SampCompound* samp,
                      const float& pixpercm, const float& rlverr, int iVerbosity,
                      ZentaLSResults* results) {
    ZentaLSUserStuff& u = zentaUserStuff();
    u.m_rlverr = rlverr;
    u.m_samp = samp;
    u.m_iSample = iSample;
    const int is = std::clamp(iSample, 0, 7);
    const int ncomp = std::clamp(samp->s_nComponents(is), 0, kMaxComponents);
    for (int c = 0; c < ncomp; ++c) results[c].clear();

    const ZentaLSType type = iComponent == -1   ? ALL_SINGLE_CELL
                             : iComponent == -2 ? ALL_SEPARATE_CELLS
                                                : SINGLE;
    const double wave = samp->sc_ori(0, 0).wave();
    return SampleRun{.itype = itype,
                     .iComponent = iComponent,
                     .samp = samp,
                     .pixpercm = pixpercm,
                     .rlverr = rlverr,
                     .iVerbosity = iVerbosity,
                     .results = results,
                     .u = u,
                     .is = is,
                     .ncomp = ncomp,
                     .type = type,
                     .nCells = type == ALL_SEPARATE_CELLS ? ncomp : 1,
                     .wave = wave,
                     .relesd = wave != 0.0 ? samp->sc_ori(0, 0).waveESD() / wave : 0.0};
}

// Counts each component's observations against its free parameters on a problem without flags.
void countObservations(SampleRun& st) {
    const ZentaLSPar trial(st.type, st.itype, st.samp, st.is);
    for (int c = 0; c < st.ncomp; ++c) {
        st.nQRefl[c] = zentaLSGetQueueSize(st.samp->sc_nInFile(st.is, c));
        st.nReflTot += st.nQRefl[c];
        if (st.nQRefl[c] < countFree(trial.m_parComponent[c])) {
            st.bTooSmall[c] = true;
            ++st.nTooSmall;
        }
    }
}

// Warns of components with too few observations; false when nothing is left to refine.
bool warnTooFew(const SampleRun& st, PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    if (st.nTooSmall >= st.ncomp || st.par->m_n < 1) {
        PUTLINE("");
        PUTWARN(2, false, "Too few reflections for orientation refinement.");
        PUTWARN(2, true, "A smaller strong-reflection threshold might help.");
        return false;
    }
    if (st.nTooSmall > 0) {
        PUTLINE("");
        for (int c = 0; c < st.ncomp; ++c)
            if (st.bTooSmall[c])
                PUTWARN(
                    2, false,
                    strf("Too few reflections for orientation refinement of component %d.", c + 1));
        PUTWARN(2, true, "A smaller strong-reflection threshold might help.");
    }
    return true;
}

// Several components start from their mean detector corrections and zeros (and cell); every
// cell then takes the form of the sample's crystal system.
void startFromMeans(SampleRun& st) {
    ZentaLSPar& LSPar = *st.par;
    if (st.type != SINGLE && st.ncomp > 0) {
        for (int k = 0; k < 20; ++k) {
            if (k >= 6 && k < 9) continue;
            if (k >= 17) continue;
            if (k < 6 && st.type != ALL_SINGLE_CELL) continue;
            double sum = 0.0;
            for (int c = 0; c < st.ncomp; ++c) sum += LSPar.m_parComponent[c].param(k);
            for (int c = 0; c < st.ncomp; ++c) LSPar.m_parComponent[c].param(k) = sum / st.ncomp;
        }
    }
    for (int c = 0; c < st.ncomp; ++c) {
        xrayc::DVector cell(6, 0);
        for (int p = 0; p < 6; ++p) cell(p) = LSPar.m_parComponent[c].m_cell[p];
        geoConstrain(&cell, st.samp->s_iCrysys(st.is));
        for (int p = 0; p < 6; ++p) LSPar.m_parComponent[c].m_cell[p] = cell(p);
    }
}

// The objective as the solve calls it, keeping the normal matrix of the final evaluation for
// the covariance.
struct SolveUser {
    ZentaLSUserStuff* u;
    xrayc::DMatrix normal;
};

int solveFG(xrayc::MthLSPar* p, int kount, std::string* msg, void* user) {
    auto* su = static_cast<SolveUser*>(user);
    const int r = zentaLS_FG(p, kount, msg, su->u);
    if (kount < 0) su->normal.assign(p->m_rhs);
    return r;
}

// The covariance from the final normal matrix, symmetric and semi-definite, in place of the
// solver's plain pseudo-inverse, which inverts rounding-sized values of parameters the data
// cannot tell apart; those parameters are noted for the listing.
void covariance(SampleRun& st, xrayc::DMatrix* normal) {
    const int n = st.par->m_n;
    st.undetermined.clear();
    if (n < 1 || normal->nrows() != n || normal->ncolumns() != n) return;
    xrayc::DMatrix nulls(n, n, 0, 0);
    int nnull = 0;
    xrayc::svdSymCovariance<double>(normal, -9999.0, &nulls, &nnull);
    st.par->m_rhs.assign(*normal);
    for (int j = 0; j < nnull; ++j) {
        double big = 0.0;
        for (int i = 0; i < n; ++i) big = std::max(big, std::fabs(nulls(i, j)));
        // the combination's parameters; rounding leaves the others at far less than this
        std::vector<int> members;
        for (int i = 0; i < n; ++i)
            if (std::fabs(nulls(i, j)) >= 0.1 * big) members.push_back(i);
        st.undetermined.push_back(members);
    }
}

void solve(SampleRun& st) {
    std::string errstr;
    SolveUser su{&st.u, {}};
    st.ls_ier = xrayc::mthLSMarqSVD(st.par, static_cast<double>(mMarq), 0.00025, mLimit,
                                    static_cast<double>(mSvdFilt), solveFG, &su, &st.kount, &errstr,
                                    mSvdMin, &st.nfiltered);
    // m_rhs is a covariance only after a completed solve
    st.solved = st.ls_ier >= 0 && st.ls_ier <= 2;
    st.F = st.par->m_f;
    if (st.solved) covariance(st, &su.normal);
}

// Names the parameters of each combination the data cannot determine.
void warnUndetermined(const SampleRun& st, PINT_PUTWARNFUNC PUTWARN) {
    const ZentaLSPar& par = *st.par;
    for (const std::vector<int>& members : st.undetermined) {
        std::string names;
        for (size_t k = 0; k < members.size(); ++k) {
            const int i = members[k];
            if (k > 0) names += k + 1 < members.size() ? ", " : " and ";
            names += strf("%s%d", ZENTALS_LS_NAME[par.m_map_param(i)], par.m_map_comp(i) + 1);
        }
        const bool one = members.size() == 1;
        PUTWARN(2, false,
                "WARNING: " + names +
                    (one ? " cannot be determined by the data."
                         : " cannot be told apart by the data."));
        PUTWARN(2, true,
                std::string("Standard deviations and correlations leave out what the data cannot "
                            "determine; consider holding ") +
                    (one ? "it fixed." : "one of them fixed."));
    }
}

// Degrees of freedom and goodness of fit, overall and per component.
void goodnessOfFit(SampleRun& st) {
    const ZentaLSPar& LSPar = *st.par;
    const ZentaLSUserStuff& u = st.u;
    const int nlsfree = std::max(1, u.m_nx + u.m_ny + u.m_nz - LSPar.m_n);
    st.gof = st.F / nlsfree > 0.0 ? std::sqrt(st.F / nlsfree) : 0.0;
    for (int c = 0; c < st.ncomp; ++c) {
        ZentaLSResults& r = st.results[c];
        int nfree = 0;
        if (c >= LSPar.m_icomponent && c < LSPar.m_icomponent + LSPar.m_ncomponents)
            nfree = countFree(LSPar.m_parComponent[c]);
        r.m_ncompfree = std::max(1, u.m_nx_comp(c) + u.m_ny_comp(c) + u.m_nz_comp(c) - nfree);
        const double q = u.m_f_comp(c) / r.m_ncompfree;
        r.m_compgof = static_cast<float>(q > 0.0 ? std::sqrt(q) : 0.0);
        r.m_nlsfree = nlsfree;
    }
}

// Resolution and 2-theta range of each component and overall; an overall value no component
// moved clears the four overall values and those of the last component.
void resolutionRanges(SampleRun& st) {
    double* overall = st.overall;
    const double start[4] = {-1000000.0, 1000000.0, 1000000.0, -1000000.0};
    std::copy(start, start + 4, overall);
    for (int c = 0; c < st.ncomp; ++c) {
        ZentaLSResults& r = st.results[c];
        r.m_worstres = static_cast<float>(st.u.getResMin(c));
        r.m_bestres = static_cast<float>(st.u.getResMax(c));
        r.m_tthmin = static_cast<float>(st.u.getTthMin(c));
        r.m_tthmax = static_cast<float>(st.u.getTthMax(c));
        overall[0] = std::max(overall[0], static_cast<double>(r.m_worstres));
        overall[1] = std::min(overall[1], static_cast<double>(r.m_bestres));
        overall[2] = std::min(overall[2], static_cast<double>(r.m_tthmin));
        overall[3] = std::max(overall[3], static_cast<double>(r.m_tthmax));
    }
    if (overall[2] > 900000.0 || overall[1] > 900000.0 || overall[3] < -900000.0 ||
        overall[0] < -900000.0) {
        std::fill(overall, overall + 4, 0.0);
        if (st.ncomp > 0) {
            ZentaLSResults& r = st.results[st.ncomp - 1];
            r.m_worstres = r.m_bestres = r.m_tthmin = r.m_tthmax = 0.0f;
        }
    }
}

// The wavelength's share of the variance of the freely refined cell lengths of cell k, written
// into the covariance matrix itself: rows and columns scaled, correlations kept.
void addWavelengthShare(SampleRun& st, int k) {
    ZentaLSPar& LSPar = *st.par;
    const ZentaLSComponentPar& pk = LSPar.m_parComponent[LSPar.m_icomponent + k];
    for (int p = 0; p < 3; ++p) {
        if (pk.code(p) != 0) continue;
        const double v = LSPar.getCovariance(k, p, k, p, false);
        if (!(v > 0.0)) continue;
        const double w = st.relesd * pk.m_cell[p];
        const double f = std::sqrt((v + w * w) / v);
        const int ip = LSPar.m_map_LS[LSPar.m_icomponent + k](p);
        for (int j = 0; j < LSPar.m_n; ++j) {
            LSPar.m_rhs(ip, j) *= f;
            LSPar.m_rhs(j, ip) *= f;
        }
    }
}

// Standard deviations of cell k's constants, volume and Q-vectors (dVoldCell holds the
// volume's derivatives by the cell constants).
void cellDeviations(const SampleRun& st, int k, const xrayc::DVector& dVoldCell) {
    const ZentaLSPar& LSPar = *st.par;
    ZentaLSResults& r = st.results[k];
    const ZentaLSComponentPar& pk = LSPar.m_parComponent[LSPar.m_icomponent + k];
    auto C = [&](int p, int q, bool tied) { return LSPar.getCovariance(k, p, k, q, tied); };
    bool anyFree = false;
    for (int p = 0; p < 6; ++p) {
        const double v = C(p, p, false);
        r.m_cellesd[p] = static_cast<float>(v > 0.0 ? std::sqrt(v) : 0.0);
        r.m_cellesdcor[p] = static_cast<float>(st.gof * r.m_cellesd[p]);
        anyFree = anyFree || pk.code(p) == 0;
    }
    if (anyFree) {
        double sum = 0.0;
        for (int p = 0; p < 6; ++p)
            for (int q = 0; q < 6; ++q) sum += C(p, q, true) * dVoldCell(p) * dVoldCell(q);
        r.m_volesd = static_cast<float>(sum > 0.0 ? std::sqrt(sum) : 0.0);
    }
    r.m_volesdcor = static_cast<float>(st.gof * r.m_volesd);
    float* esd[3] = {r.m_qvec0esd, r.m_qvec1esd, r.m_qvec2esd};
    float* esdcor[3] = {r.m_qvec0esdcor, r.m_qvec1esdcor, r.m_qvec2esdcor};
    const int nq = std::clamp(st.samp->s_nSatIndices(st.is), 0, 3);
    for (int iq = 0; iq < nq; ++iq)
        for (int e = 0; e < 3; ++e) {
            const int p = 20 + 3 * iq + e;
            const double v = C(p, p, false);
            esd[iq][e] = static_cast<float>(v > 0.0 ? std::sqrt(v) : 0.0);
            esdcor[iq][e] = static_cast<float>(st.gof * esd[iq][e]);
        }
}

// The refined cells with their volumes and, after a completed solve, their standard deviations.
void cellResults(SampleRun& st) {
    static xrayc::DVector dVoldCell(6, 0);
    for (int k = 0; k < st.nCells && k < st.ncomp; ++k) {
        ZentaLSResults& r = st.results[k];
        const ZentaLSComponentPar& pk = st.par->m_parComponent[st.par->m_icomponent + k];
        xrayc::DVector cell(6, 0);
        for (int p = 0; p < 6; ++p) cell(p) = pk.m_cell[p];
        r.m_vol = static_cast<float>(geoVolume(cell, &dVoldCell));
        for (int p = 0; p < 6; ++p) r.m_cell[p] = static_cast<float>(pk.m_cell[p]);
        if (!st.solved) continue;
        addWavelengthShare(st, k);
        cellDeviations(st, k, dVoldCell);
    }
}

// The figures of the run every component record carries.
void runFigures(const SampleRun& st) {
    const ZentaLSUserStuff& u = st.u;
    for (int c = 0; c < st.ncomp; ++c) {
        ZentaLSResults& r = st.results[c];
        r.m_istatus = st.bTooSmall[c] ? 3 : st.ls_ier;
        r.m_ilstype = st.type;
        r.m_ilskount = st.kount;
        r.m_nlsinput = st.nReflTot;
        r.m_nlsexcl = u.m_nexcl;
        r.m_ncompused = u.m_npts_comp(c);
        r.m_ncompinput = st.nQRefl[c];
        r.m_ncompexcl = u.m_nexcl_comp(c);
        r.m_rlvthresh = st.rlverr;
        r.m_nlsfiltered = st.nfiltered;
        r.m_svdfilter = mSvdFilt;
        r.m_expansion = mMarq;
        r.m_zwt = mZWt;
        r.m_iweight_mode = mWtMeth;
        r.m_svdmin = mSvdMin;
        r.m_maxcycles = mLimit;
        r.m_wave = static_cast<float>(st.wave);
        r.m_wave_relesd = static_cast<float>(st.relesd);
        r.m_nx = u.m_nx;
        r.m_ny = u.m_ny;
        r.m_nz = u.m_nz;
        r.m_gof_x = static_cast<float>(u.m_gof_x);
        r.m_gof_y = static_cast<float>(u.m_gof_y);
        r.m_gof_z = static_cast<float>(u.m_gof_z);
        r.m_avesd_x = static_cast<float>(u.m_avesd_x);
        r.m_avesd_y = static_cast<float>(u.m_avesd_y);
        r.m_avesd_z = static_cast<float>(u.m_avesd_z);
    }
}

// The refined orientation, detector corrections, translations, zeros and (from the first
// component) Q-vectors go into the sample model.
void writeBack(const SampleRun& st) {
    SampCompound* samp = st.samp;
    for (int c = 0; c < st.ncomp; ++c) {
        const ZentaLSComponentPar& pc = st.par->m_parComponent[c];
        Orientation* o = samp->sc_pori(st.is, c);
        xrayc::XCMatrix<double> ort(3, 3, 0, 0);
        zentaLSOrtFromParams(pc.m_cell, pc.m_euler, &ort);
        o->setMatrix(ort);
        o->setDetPar(pc.m_detpar);
        o->setTrans(pc.m_xtltrans);
        o->zeros().az(1) = toSingle(pc.m_omgzero);
        o->zeros().az(3) = toSingle(pc.m_chizero);
        if (c != 0) continue;
        auto& smp = samp->m_Sample[static_cast<size_t>(st.is)];
        smp.m_nSatIndices = 0;
        smp.m_nTotIndices = 3;
        const double* q[3] = {pc.m_qvec0, pc.m_qvec1, pc.m_qvec2};
        for (int iq = 0; iq < std::clamp(pc.m_nqvec, 0, 3); ++iq)
            samp->s_addQ(st.is, xrayc::DVector(3, 0, q[iq][0], q[iq][1], q[iq][2]));
        samp->s_updateSubsystemTransforms(st.is, nullptr);
    }
}

// The refined parameters into every component record, whether or not they were written back;
// centre corrections with their signs reversed, the distance in centimetres.
void refinedParameters(const SampleRun& st) {
    const ZentaLSUserStuff& u = st.u;
    for (int c = 0; c < st.ncomp; ++c) {
        ZentaLSResults& r = st.results[c];
        const ZentaLSComponentPar& pc = st.par->m_parComponent[c];
        const Orientation& o = st.samp->sc_ori(st.is, c);
        for (int i = 0; i < 9; ++i) r.m_ort[i] = static_cast<float>(o.ort().az(i));
        for (int i = 0; i < 3; ++i) r.m_euler[i] = static_cast<float>(pc.m_euler[i]);
        for (int i = 0; i < 6; ++i) r.m_detpar[i] = static_cast<float>(pc.m_detpar[i]);
        for (int i = 0; i < 3; ++i) r.m_xtltrans[i] = static_cast<float>(pc.m_xtltrans[i]);
        qVectorsInto(pc, &r);
        for (int i = 0; i < 4; ++i) r.m_zeros[i] = static_cast<float>(pc.m_zeros[i]);
        r.m_zeros[1] = static_cast<float>(pc.m_omgzero);
        r.m_zeros[3] = static_cast<float>(pc.m_chizero);
        r.m_detpar[0] = -r.m_detpar[0];
        r.m_detpar[1] = -r.m_detpar[1];
        r.m_detpar[2] = static_cast<float>(pc.m_detpar[2] / xrayc::frmReducedToPix(st.pixpercm));
        r.m_fstart = static_cast<float>(u.m_fstart);
        r.m_ffinal = static_cast<float>(st.F);
        r.m_gof = static_cast<float>(st.gof);
        r.m_nrefl = u.m_npts;
        r.m_compfstart = static_cast<float>(u.m_fstart_comp(c));
        r.m_compffinal = static_cast<float>(u.m_f_comp(c));
        r.m_crysys = pc.m_crysys;
        r.m_mask = pc.m_mask;
    }
}

}  // namespace

int zentaSampleLS(ZentaLSResultsType itype, int iComponent, int iSample, SampCompound* samp,
                  const float& pixpercm, const float& rlverr, int iVerbosity, int iLSPlots,
                  ZentaLSResults* results, ZentaLSSimResults* results_sim, PINT_PUTSTRFUNC PUTSTR,
                  PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    if (iComponent < -2 || iComponent > 0) throw ZentaLSErrBadComponent(__LINE__);
    SampleRun st =
        startSample(itype, iComponent, iSample, samp, pixpercm, rlverr, iVerbosity, results);
    countObservations(st);
    // the components with too few observations are held fixed
    ZentaLSPar LSPar(st.type, itype, samp, st.is, st.bTooSmall);
    st.par = &LSPar;
    if (!warnTooFew(st, PUTLINE, PUTWARN)) {
        startingRecords(st);
        return -1;
    }
    startFromMeans(st);
    LSPar.prime();
    const SampleListing L{samp, st.is, st.ncomp, PUTLINE};
    listHeading(L, st.type, iComponent, st.nReflTot, PUTWARN);

    st.u.m_recommended = 1.0;
    st.u.m_ilsplots = iLSPlots;
    // the Monte-Carlo estimate starts from the state before the solve
    const ZentaLSUserStuff zentaUserStuffMonteCarlo(st.u);
    const ZentaLSPar LSParMonteCarlo(LSPar);
    solve(st);

    goodnessOfFit(st);
    resolutionRanges(st);
    listSettings(L, st.u, st.wave, st.relesd);
    if (iVerbosity >= 1) listReflections(L, st.u, results, st.nQRefl, st.nReflTot, st.overall);
    LSPar.retrieve();
    cellResults(st);
    runFigures(st);
    // written back when F fell below its start; listed and estimated also when it stayed there
    const bool improved = st.solved && (st.ls_ier == 0 || st.F < st.u.m_fstart);
    const bool notWorse = st.solved && (st.ls_ier == 0 || !(st.F > st.u.m_fstart));
    if (improved) writeBack(st);
    refinedParameters(st);

    if (notWorse) {
        if (iVerbosity >= 1)
            listResults(L, iVerbosity, itype, &st.u, LSPar, results, st.nCells, pixpercm, st.F,
                        st.gof, st.kount, st.nfiltered, st.ls_ier);
        if (itype > LOCAL_AVERAGE) {
            warnUndetermined(st, PUTWARN);
            zentaLSMonteCarlo(mMonteCarloPar, pixpercm, LSParMonteCarlo, zentaUserStuffMonteCarlo,
                              results, results_sim, PUTSTR, PUTLINE, PUTWARN);
        }
    } else {
        PUTLINE("");
        PUTLINE("Least squares couldn't make an improvement");
        PUTLINE(strf("LS completion codes = %5d%9d", st.kount, st.ls_ier));
    }
    return 0;
}
