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
