/*
 * Keeps the model of the measured samples: their components with orientations, lattice settings,
 * q-vectors, composite subsystems and statistics. initSampleMap lays out samples and components
 * from a signed map, setOrientations fills in the geometry, and s_setModulated or fromKRP adds the
 * modulation data. A component is reached either by sample and component index or by its number in
 * the file through m_iMap and m_iComp, so both views must change together. fromKRP and toKRP
 * translate between the model, which keeps distances in pixels, and a parameter-file image, which
 * keeps them in cm. The print methods only read the model.
 */
#include "crystal/samp_lib.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "crystal/hkl_lib.h"
#include "crystal/krp_lib.h"
#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/mth_lib.h"

namespace {

const char* const Facility = "SAMP";
const int FacilityNumber = 2014;
const int DbgLevel = 10;

class SampErr : public xrayc::XCErr {
  public:
    SampErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

// "%d:  %d": the 1-based sample number and the offending value.
std::string sampleSuffix(int isamp1, int value) {
    // Two ints take at most 11 characters each, so the text fits the buffer with room to spare.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d:  %d", isamp1, value);
    return buf;
}

class SampErrNComponents : public SampErr {
  public:
    explicit SampErrNComponents(int line)
        : SampErr(1, line, "Too many sample components input to constructor") {}
};
// Thrown when a map entry names a sample number above the component count: without gaps, n
// components can make at most n samples.
class SampErrNSamples : public SampErr {
  public:
    explicit SampErrNSamples(int line)
        : SampErr(2, line, "Number of input samples exceeds number of input components") {}
};
class SampErrBadCrysys : public SampErr {
  public:
    SampErrBadCrysys(int line, int isamp1, int v)
        : SampErr(3, line, "Invalid crystal system for sample " + sampleSuffix(isamp1, v)) {}
};
class SampErrBadMask : public SampErr {
  public:
    SampErrBadMask(int line, int isamp1, int v)
        : SampErr(4, line, "Invalid constraint mask for sample " + sampleSuffix(isamp1, v)) {}
};
class SampErrBadLatt : public SampErr {
  public:
    SampErrBadLatt(int line, int isamp1, int v)
        : SampErr(5, line, "Invalid lattice type for sample " + sampleSuffix(isamp1, v)) {}
};
class SampErrBadPointgp : public SampErr {
  public:
    SampErrBadPointgp(int line, int isamp1, int v)
        : SampErr(6, line, "Invalid point group for sample " + sampleSuffix(isamp1, v)) {}
};
class SampErrMatchComponents : public SampErr {
  public:
    explicit SampErrMatchComponents(int line)
        : SampErr(7, line, "Input orientation components don't match existing sample map") {}
};
class SampErrNumQ : public SampErr {
  public:
    explicit SampErrNumQ(int line)
        : SampErr(8, line, "Attempt to store more than three Q-vectors in a sample") {}
};
class SampErrNumGenCen : public SampErr {
  public:
    explicit SampErrNumGenCen(int line)
        : SampErr(9, line,
                  "Attempt to store more than 32 general lattice-centering vectors in a sample") {}
};
// Four records exist, but record 0 describes the basic structure, which leaves three for matrices
// that are added.
class SampErrNumSubsystems : public SampErr {
  public:
    explicit SampErrNumSubsystems(int line)
        : SampErr(10, line,
                  "Attempt to store more than 3 W(inv) composite-subsystem matrices in a "
                  "sample") {}
};
class SampErrMatchSamples : public SampErr {
  public:
    explicit SampErrMatchSamples(int line)
        : SampErr(11, line,
                  "Input modulated-structure sample number doesn't match existing sample map") {}
};
class SampErrOrtIdent : public SampErr {
  public:
    explicit SampErrOrtIdent(int line)
        : SampErr(12, line,
                  "Input orientation matrix is identity or identity*10; sample probably wasn't "
                  "indexed") {}
};
// Codes 13 to 15 belong to the splitting of reflection files by sample.
class SampErrMapGap : public SampErr {
  public:
    SampErrMapGap(int line, int missing)
        : SampErr(16, line,
                  "Non-contiguous sample numbering in sample map: no sample " +
                      std::to_string(missing)) {}
};

constexpr int kMaxMask = 268435455;  // bits 0..27
constexpr int kMaxCrysys = 9;

// 65536 q rounded, halves to even, as the nearest-index search keeps Q-vectors.
void toFixedQ(const xrayc::XCVector<double>& q, xrayc::XCVector<int>* iq) {
    // A component of 0.25 becomes 16384. The result has to fit an int, so the components must stay
    // below 32768 in size. nearbyint follows the current rounding mode, and halves go to even
    // under the default one.
    for (int j = 0; j < 3; ++j) iq->az(j) = static_cast<int>(std::nearbyint(q.az(j) * 65536.0));
}

constexpr int kMaxGenCen = 32;
constexpr int kMaxSubsystems = 4;
constexpr int kMaxQ = 3;
// Three basic indices plus one for each of up to kMaxQ q-vectors. Centering vectors and W matrices
// are allocated for this largest case.
constexpr int kMaxIndices = 6;

// Keeps the matrix's size and writes ones along the diagonal as far as the shorter side reaches.
void setIdentity(xrayc::XCMatrix<double>* m) {
    *m = 0.0;
    for (int i = 0; i < m->nrows() && i < m->ncolumns(); ++i) m->az(i, i) = 1.0;
}

// Element-wise copies that take the source's shape, so records whose arrays were resized
// (subsystem matrices of a modulated sample) copy into fresh records and back.
template <class A>
void assignAll(std::vector<A>* to, const std::vector<A>& from) {
    to->resize(from.size());
    for (size_t i = 0; i < from.size(); ++i) (*to)[i].assign(from[i]);
}

// All three numbers are expected 1-based: sample 2, component 1, third in the file gives "2.1(3)".
std::string scfText(int isamp, int icomp, int infile) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d.%d(%d)", isamp, icomp, infile);
    return buf;
}

// The per-sample settings of the container forms as arrays. Entries a caller left out keep
// values that fail the checks where they matter (a point group 0 is refused).
struct SampleArrays {
    SampleArrays(const xrayc::XCVector<int>& ivSMap, const std::vector<int>& vLats,
                 const std::vector<SymmPointGroup>& vPtGps, const std::vector<int>& vCrysys,
                 const std::vector<int>& vMasks, const std::vector<int>& vMaxSatInd) {
        for (int j = 0; j < SAMP_MAXSAMPCOMP && j < ivSMap.size(); ++j) map[j] = ivSMap.az(j);
        // Brings a list to full length: if one lattice type is given, latt[0] takes it and the
        // other entries get the fill value. Entries beyond SAMP_MAXSAMPLES are dropped.
        const auto take = [](const std::vector<int>& from, int* to, int fill) {
            for (size_t i = 0; i < SAMP_MAXSAMPLES; ++i) to[i] = i < from.size() ? from[i] : fill;
        };
        take(vLats, latt, 0);
        take(vCrysys, crysys, 0);
        take(vMasks, mask, 0);
        // The fill value of 1 matches what initSampleMap uses when it gets no maxsatval array.
        take(vMaxSatInd, maxsat, 1);
        for (size_t i = 0; i < SAMP_MAXSAMPLES && i < vPtGps.size(); ++i) {
            pg[i] = vPtGps[i].m_ipointgp;
            friedel[i] = vPtGps[i].m_bCentro ? 1 : 0;
        }
    }
    // These initialisers run before the constructor's body, so whatever the caller's lists do not
    // reach stays 0. A 0 in map counts as sample 1 in initSampleMap.
    int map[SAMP_MAXSAMPCOMP] = {}, latt[SAMP_MAXSAMPLES] = {}, pg[SAMP_MAXSAMPLES] = {},
        crysys[SAMP_MAXSAMPLES] = {}, mask[SAMP_MAXSAMPLES] = {}, friedel[SAMP_MAXSAMPLES] = {},
        maxsat[SAMP_MAXSAMPLES] = {};
};

}  // namespace

// ---- SampCIFStats ----------------------------------------------------------------------

SampCIFStats::SampCIFStats() : m_cellESD(6, 0) {
    init();
}

// Fields are copied one by one, so a new field has to be added here too or copied samples will
// lose it.
SampCIFStats& SampCIFStats::operator=(const SampCIFStats& o) {
    if (this == &o) return *this;
    bHasData = o.bHasData;
    m_n = o.m_n;
    m_n2s = o.m_n2s;
    m_thmax = o.m_thmax;
    m_fracobs = o.m_fracobs;
    m_gl_n = o.m_gl_n;
    m_gl_thmin = o.m_gl_thmin;
    m_gl_thmax = o.m_gl_thmax;
    m_td_n = o.m_td_n;
    m_td_thmin = o.m_td_thmin;
    m_td_thmax = o.m_td_thmax;
    m_td_slope = o.m_td_slope;
    m_td_b = o.m_td_b;
    m_td_maxDecay = o.m_td_maxDecay;
    m_bSimESDs = o.m_bSimESDs;
    m_nSim = o.m_nSim;
    m_nSimRefl = o.m_nSimRefl;
    m_mMic = o.m_mMic;
    m_sMic = o.m_sMic;
    m_cellESD.assign(o.m_cellESD);
    m_volESD = o.m_volESD;
    return *this;
}

void SampCIFStats::init() {
    setOv(0, 0, 0.0, 0.0);
    setGl(0, 0.0, 0.0);
    setTD(0, 0.0, 0.0, 0.0, 0.0, 0.0);
    setMC(false, 0, 0, 0.0, 0.0);
    // setCellESD can assign a vector of another length, so the six elements are restored before
    // they are zeroed; toKRP reads all six.
    if (m_cellESD.size() != 6) m_cellESD.resize(6, 0);
    m_cellESD = 0.0;
    m_volESD = 0.0;
}

void SampCIFStats::setOv(int n, int n2s, double thmax, double fracobs) {
    m_n = n;
    m_n2s = n2s;
    m_thmax = thmax;
    m_fracobs = fracobs;
}

void SampCIFStats::setGl(int n, double thmin, double thmax) {
    m_gl_n = n;
    m_gl_thmin = thmin;
    m_gl_thmax = thmax;
}

void SampCIFStats::setTD(int n, double thmin, double thmax, double slope, double b,
                         double maxDecay) {
    m_td_n = n;
    m_td_thmin = thmin;
    m_td_thmax = thmax;
    m_td_slope = slope;
    m_td_b = b;
    m_td_maxDecay = maxDecay;
}

void SampCIFStats::setMC(bool bIsSim, int nsim, int nrefl, double mmic, double smic) {
    m_bSimESDs = bIsSim;
    m_nSim = nsim;
    m_nSimRefl = nrefl;
    m_mMic = mmic;
    m_sMic = smic;
}

// esd must point to six floats.
void SampCIFStats::setCellESD(const float* esd) {
    for (int i = 0; i < 6; ++i) m_cellESD.az(i) = static_cast<double>(esd[i]);
}

void SampCIFStats::setCellESD(const xrayc::XCVector<double>& esd) {
    m_cellESD.assign(esd);
}

void SampCIFStats::setVolESD(double esd) {
    m_volESD = esd;
}

// ---- SampSSubsystem --------------------------------------------------------------------

SampSSubsystem::SampSSubsystem()
    : m_winv(kMaxIndices, kMaxIndices, 0, 0),
      m_w(kMaxIndices, kMaxIndices, 0, 0),
      m_fhxform(3, 3, 0, 0),
      m_q(kMaxQ),
      m_iq(kMaxQ) {
    init();
}

SampSSubsystem& SampSSubsystem::operator=(const SampSSubsystem& o) {
    copy(o);
    return *this;
}

// w and winv start as zeros, not as identities; the identity is put in by s_addSubsystem when a
// sample first becomes composite. The transform m_fhxform does start as the identity, which is
// what record 0 keeps, since s_updateSubsystemTransforms begins at record 1.
void SampSSubsystem::init() {
    m_winv = 0.0;
    m_w = 0.0;
    for (auto& q : m_q) {
        q.resize(3, 0);
        q = 0.0;
    }
    for (auto& q : m_iq) {
        q.resize(3, 0);
        q = 0;
    }
    setIdentity(&m_fhxform);
}

// operator= forwards to this method, so the list of copied fields is kept in one place.
void SampSSubsystem::copy(const SampSSubsystem& o) {
    if (this == &o) return;
    m_winv.assign(o.m_winv);
    m_w.assign(o.m_w);
    m_fhxform.assign(o.m_fhxform);
    assignAll(&m_q, o.m_q);
    assignAll(&m_iq, o.m_iq);
}

// ---- SampComponent ---------------------------------------------------------------------

SampCompound::SampSample::SampComponent::SampComponent() : m_intercomponent(3, 3, 0, 0) {
    init();
}

SampCompound::SampComponent& SampCompound::SampSample::SampComponent::operator=(
    const SampComponent& o) {
    if (this == &o) return *this;
    m_bIsInit = o.m_bIsInit;
    m_bIsWanted = o.m_bIsWanted;
    m_nInFile = o.m_nInFile;
    m_ori = o.m_ori;
    m_intercomponent.assign(o.m_intercomponent);
    m_CIF = o.m_CIF;
    return *this;
}

// The orientation keeps its values: a reset sample keeps its components' orientations.
void SampCompound::SampSample::SampComponent::init() {
    m_bIsInit = false;
    // Components count as wanted until initSampleMap finds a negative map entry for them.
    m_bIsWanted = true;
    m_nInFile = 0;
    // sc_setIntercomponentRotation assigns a caller's matrix, which may have another shape, so 3 x
    // 3 is restored before the identity goes in.
    if (m_intercomponent.nrows() != 3 || m_intercomponent.ncolumns() != 3)
        m_intercomponent.resize(3, 3, 0, 0);
    setIdentity(&m_intercomponent);
    m_CIF.init();
}

// ---- SampSample ------------------------------------------------------------------------

SampCompound::SampSample::SampSample()
    : m_iCompMap(SAMP_MAXSAMPCOMP, 0),
      m_Component(SAMP_MAXSAMPCOMP),
      m_vGenCen(kMaxGenCen),
      m_SSubsystem(kMaxSubsystems) {
    // The containers already have their full size, so adding a component, a centering vector or a
    // subsystem means filling the next slot and raising a counter. Loops have to go by the
    // counters and not by the container sizes.
    init();
}

SampCompound::SampSample& SampCompound::SampSample::operator=(const SampSample& o) {
    if (this == &o) return *this;
    m_nComponents = o.m_nComponents;
    m_iLattice = o.m_iLattice;
    m_iPointgp = o.m_iPointgp;
    m_iFriedel = o.m_iFriedel;
    m_iCrysys = o.m_iCrysys;
    m_iMask = o.m_iMask;
    m_iCompMap.assign(o.m_iCompMap);
    m_Component = o.m_Component;
    m_nTotIndices = o.m_nTotIndices;
    m_nSatIndices = o.m_nSatIndices;
    m_maxSatVal = o.m_maxSatVal;
    m_nGenCen = o.m_nGenCen;
    m_nSubsystems = o.m_nSubsystems;
    assignAll(&m_vGenCen, o.m_vGenCen);
    m_SSubsystem = o.m_SSubsystem;
    m_CIF = o.m_CIF;
    return *this;
}

void SampCompound::SampSample::init() {
    m_nComponents = 0;
    m_iLattice = 0;
    m_iPointgp = 0;
    m_iFriedel = 1;
    m_iCrysys = 0;
    m_iMask = 0;
    m_iCompMap = 1;
    for (auto& c : m_Component) c.init();
    // The three basic indices. s_addQ and s_clearQ keep m_nTotIndices equal to m_nSatIndices + 3,
    // and the W matrices are sized by it.
    m_nTotIndices = 3;
    m_nSatIndices = 0;
    m_maxSatVal = 0;
    m_nGenCen = 0;
    m_nSubsystems = 0;
    for (auto& v : m_vGenCen) {
        v.resize(kMaxIndices, 0);
        v = 0.0;
    }
    for (auto& s : m_SSubsystem) s.init();
    m_CIF.init();
}

// ---- SampCompound ----------------------------------------------------------------------

SampCompound::SampCompound()
    : m_iMap(SAMP_MAXSAMPCOMP, 0), m_iComp(SAMP_MAXSAMPCOMP, 0), m_Sample(SAMP_MAXSAMPLES) {
    // A 0 marks a file number without a component; f_iSample and f_iComp test for it.
    m_iMap = 0;
    m_iComp = 0;
}

SampCompound& SampCompound::operator=(const SampCompound& o) {
    if (this == &o) return *this;
    m_nSamples = o.m_nSamples;
    m_nTotalComponents = o.m_nTotalComponents;
    m_iMap.assign(o.m_iMap);
    m_iComp.assign(o.m_iComp);
    m_Sample = o.m_Sample;
    m_CIF = o.m_CIF;
    return *this;
}

// Only the counter goes back to 0. The old vectors stay in their slots until s_addGenCen
// overwrites them.
void SampCompound::s_clearGenCen(int isamp) {
    if (isamp >= 0 && isamp < SAMP_MAXSAMPLES) smp(isamp).m_nGenCen = 0;
}

// Both counters have to change together, or the index count would no longer match the q-vectors.
void SampCompound::s_clearQ(int isamp) {
    if (isamp < 0 || isamp >= SAMP_MAXSAMPLES) return;
    smp(isamp).m_nSatIndices = 0;
    smp(isamp).m_nTotIndices = 3;
}

// With the count at 0, the next s_addSubsystem sets up record 0 again and resizes the matrices to
// the index count of that moment.
void SampCompound::s_clearSubsystem(int isamp) {
    if (isamp >= 0 && isamp < SAMP_MAXSAMPLES) smp(isamp).m_nSubsystems = 0;
}

// ivec is tested against the capacity of 32 and not against m_nGenCen, so a slot that has not been
// filled can be returned too. Writing through the pointer changes the sample itself.
xrayc::XCVector<double>* SampCompound::s_pvGenCen(int isamp, int ivec) {
    if (!inUse(isamp) || ivec < 0 || ivec >= kMaxGenCen) return nullptr;
    return &smp(isamp).m_vGenCen[static_cast<size_t>(ivec)];
}

// Subsystem 0 holds the q-vectors given to s_addQ; the others hold those that
// s_updateSubsystemTransforms derived from them. The result is the whole array of three, of which
// the first m_nSatIndices count.
std::vector<xrayc::XCVector<double>>* SampCompound::s_pQAll(int isamp, int isubsystem) {
    if (!inUse(isamp) || isubsystem < 0 || isubsystem >= kMaxSubsystems) return nullptr;
    return &smp(isamp).m_SSubsystem[static_cast<size_t>(isubsystem)].m_q;
}

std::vector<xrayc::XCVector<int>>* SampCompound::s_pIQAll(int isamp, int isubsystem) {
    if (!inUse(isamp) || isubsystem < 0 || isubsystem >= kMaxSubsystems) return nullptr;
    return &smp(isamp).m_SSubsystem[static_cast<size_t>(isubsystem)].m_iq;
}

// Null as well for a sample without satellites, although its storage exists. Below that, ivec is
// limited by the capacity of three and not by the number of vectors set.
xrayc::XCVector<double>* SampCompound::s_pQi(int isamp, int isubsystem, int ivec) {
    std::vector<xrayc::XCVector<double>>* q = s_pQAll(isamp, isubsystem);
    if (q == nullptr || smp(isamp).m_nSatIndices == 0 || ivec < 0 || ivec >= kMaxQ) return nullptr;
    return &(*q)[static_cast<size_t>(ivec)];
}

xrayc::XCMatrix<double>* SampCompound::s_pW(int isamp, int isubsystem) {
    if (!inUse(isamp) || isubsystem < 0 || isubsystem >= kMaxSubsystems) return nullptr;
    return &smp(isamp).m_SSubsystem[static_cast<size_t>(isubsystem)].m_w;
}

// This is the matrix as it was handed to s_addSubsystem; s_pW gives its inverse.
xrayc::XCMatrix<double>* SampCompound::s_pWInv(int isamp, int isubsystem) {
    if (!inUse(isamp) || isubsystem < 0 || isubsystem >= kMaxSubsystems) return nullptr;
    return &smp(isamp).m_SSubsystem[static_cast<size_t>(isubsystem)].m_winv;
}

xrayc::XCMatrix<double>* SampCompound::s_pFhXform(int isamp, int isubsystem) {
    if (!inUse(isamp) || isubsystem < 0 || isubsystem >= kMaxSubsystems) return nullptr;
    return &smp(isamp).m_SSubsystem[static_cast<size_t>(isubsystem)].m_fhxform;
}

// The stored rotation lasts until computeAllIntercomponentRotations runs again and replaces it, as
// it does in fromKRP.
void SampCompound::sc_setIntercomponentRotation(int isamp, int icomp,
                                                const xrayc::XCMatrix<double>& m) {
    cmp(isamp, icomp).m_intercomponent.assign(m);
}

// m_iCompMap already holds 1-based file numbers, so only the two indices are raised: sample 0,
// component 1 with file number 3 reads "1.2(3)". A component that does not exist reads "0.0(0)".
std::string SampCompound::sc_SCF(int isamp, int icomp) const {
    if (!inUse(isamp) || icomp < 0 || icomp >= smp(isamp).m_nComponents) return "0.0(0)";
    return scfText(isamp + 1, icomp + 1, smp(isamp).m_iCompMap(icomp));
}

// The sign of a map entry says only whether the component is wanted, so 2 and -2 both give sample
// index 1. A file number that is out of range or unused gives 0, which is also the index of the
// first sample; the result alone does not tell the two apart.
int SampCompound::f_iSample(int ninfile) const {
    if (ninfile < 0 || ninfile >= SAMP_MAXSAMPCOMP || m_iMap(ninfile) == 0) return 0;
    return std::abs(m_iMap(ninfile)) - 1;
}

int SampCompound::f_iComp(int ninfile) const {
    if (ninfile < 0 || ninfile >= SAMP_MAXSAMPCOMP || m_iComp(ninfile) <= 0) return 0;
    return m_iComp(ninfile) - 1;
}

bool SampCompound::f_bHasOrientation(int ninfile) const {
    return cmp(f_iSample(ninfile), f_iComp(ninfile)).m_bIsInit;
}

// Only a negative entry means unwanted, so an entry of 0 counts as wanted, just as it does in
// initSampleMap.
bool SampCompound::f_bIsWanted(int ninfile) const {
    return ninfile >= 0 && ninfile < SAMP_MAXSAMPCOMP && m_iMap(ninfile) >= 0;
}

// ninfile is 0-based and must lie within the map; it is used as an index without a test.
std::string SampCompound::f_scf(int ninfile) const {
    return scfText(std::abs(m_iMap(ninfile)), m_iComp(ninfile), ninfile + 1);
}

int SampCompound::nWanted() const {
    int n = 0;
    for (int s = 0; s < m_nSamples; ++s)
        for (int c = 0; c < smp(s).m_nComponents; ++c)
            if (cmp(s, c).m_bIsWanted) ++n;
    return n;
}

bool SampCompound::bIsModulated() const {
    for (int s = 0; s < m_nSamples; ++s)
        if (smp(s).m_nSatIndices > 0) return true;
    return false;
}

// Differs from bIsModulated in passing over modulated samples whose components are all unwanted.
bool SampCompound::bIsWantedModulated() const {
    for (int s = 0; s < m_nSamples; ++s) {
        if (smp(s).m_nSatIndices == 0) continue;
        for (int c = 0; c < smp(s).m_nComponents; ++c)
            if (cmp(s, c).m_bIsWanted) return true;
    }
    return false;
}

// Statistics are kept at three levels: the whole model, a sample (s_ methods) and a component (sc_
// methods). Each setter writes its own level only; no totals are worked out from the levels below.
void SampCompound::setOv(int n, int n2s, double thmax, double fracobs) {
    m_CIF.setOv(n, n2s, thmax, fracobs);
}
void SampCompound::setGl(int n, double thmin, double thmax) {
    m_CIF.setGl(n, thmin, thmax);
}
void SampCompound::setTD(int n, double thmin, double thmax, double slope, double b,
                         double maxDecay) {
    m_CIF.setTD(n, thmin, thmax, slope, b, maxDecay);
}
void SampCompound::s_setOv(int isamp, int n, int n2s, double thmax, double fracobs) {
    smp(isamp).m_CIF.setOv(n, n2s, thmax, fracobs);
}
void SampCompound::s_setGl(int isamp, int n, double thmin, double thmax) {
    smp(isamp).m_CIF.setGl(n, thmin, thmax);
}
void SampCompound::s_setTD(int isamp, int n, double thmin, double thmax, double slope, double b,
                           double maxDecay) {
    smp(isamp).m_CIF.setTD(n, thmin, thmax, slope, b, maxDecay);
}
void SampCompound::s_setMC(int isamp, bool bIsSim, int nsim, int nrefl, double mmic, double smic) {
    smp(isamp).m_CIF.setMC(bIsSim, nsim, nrefl, mmic, smic);
}
void SampCompound::sc_setOv(int isamp, int icomp, int n, int n2s, double thmax, double fracobs) {
    cmp(isamp, icomp).m_CIF.setOv(n, n2s, thmax, fracobs);
}
void SampCompound::sc_setGl(int isamp, int icomp, int n, double thmin, double thmax) {
    cmp(isamp, icomp).m_CIF.setGl(n, thmin, thmax);
}
void SampCompound::sc_setMC(int isamp, int icomp, bool bIsSim, int nsim, int nrefl, double mmic,
                            double smic) {
    cmp(isamp, icomp).m_CIF.setMC(bIsSim, nsim, nrefl, mmic, smic);
}
void SampCompound::sc_setCellESD(int isamp, int icomp, const float* esd) {
    cmp(isamp, icomp).m_CIF.setCellESD(esd);
}
void SampCompound::sc_setCellESD(int isamp, int icomp, const xrayc::XCVector<double>& esd) {
    cmp(isamp, icomp).m_CIF.setCellESD(esd);
}
void SampCompound::sc_setVolESD(int isamp, int icomp, double esd) {
    cmp(isamp, icomp).m_CIF.setVolESD(esd);
}

// Takes over the statistics alone and leaves map and orientations as they are. The loops follow
// this model's layout, so other has to have the same samples and components, or figures end up
// with the wrong ones.
void SampCompound::mergeCIF(const SampCompound& other) {
    m_CIF = other.m_CIF;
    for (int s = 0; s < m_nSamples; ++s) {
        smp(s).m_CIF = other.smp(s).m_CIF;
        for (int c = 0; c < smp(s).m_nComponents; ++c) cmp(s, c).m_CIF = other.cmp(s, c).m_CIF;
    }
}

// ---- building the model ----------------------------------------------------------------

void SampCompound::initSampleMap(int ncomponents, const int* imap, const int* ilatt,
                                 const int* ipointgp, const int* icrysys, const int* imask,
                                 const int* ifriedel, const int* maxsatval) {
    // imap has one entry per component in file order: the absolute value is the 1-based sample
    // number, and a negative sign marks the component as unwanted. {1, 1, -2} makes a first sample
    // with two wanted components and a second with one unwanted component. The other arrays are
    // indexed by sample, not by component.
    if (ncomponents > SAMP_MAXSAMPCOMP) throw SampErrNComponents(__LINE__);
    // A count of 0 or less is treated as one component, so imap[0] and the settings of its sample
    // are read even then.
    const int n = std::max(ncomponents, 1);

    // Samples are numbered from 1 without gaps; a sample number beyond the component count
    // is reported in the loop below.
    bool present[SAMP_MAXSAMPCOMP + 1] = {};
    int highest = 0;
    for (int j = 0; j < n; ++j) {
        const int sn = std::max(std::abs(imap[j]), 1);
        // Leaving out such numbers also keeps the index inside present.
        if (sn > n) continue;
        present[sn] = true;
        highest = std::max(highest, sn);
    }
    // {1, 3, 3} is refused with sample 2 reported as missing. The test runs before anything in the
    // model is changed.
    for (int sn = 1; sn < highest; ++sn)
        if (!present[sn]) throw SampErrMapGap(__LINE__, sn);

    m_nTotalComponents = n;
    for (int j = 0; j < n; ++j) {
        const int sn = std::max(std::abs(imap[j]), 1);
        if (sn > n) throw SampErrNSamples(__LINE__);
        const int is = sn - 1;
        SampSample& smpl = smp(is);
        // The next free place in the sample. The method appends and does not reset the count, so
        // the samples have to be empty when it starts.
        const int c = smpl.m_nComponents;

        if (icrysys[is] < 0 || icrysys[is] > kMaxCrysys)
            throw SampErrBadCrysys(__LINE__, sn, icrysys[is]);
        if (ilatt[is] < 0 || ilatt[is] >= hklLatticeNumCodes)
            throw SampErrBadLatt(__LINE__, sn, ilatt[is]);
        if (imask[is] < 0 || imask[is] > kMaxMask) throw SampErrBadMask(__LINE__, sn, imask[is]);
        const int friedel = ifriedel != nullptr ? ifriedel[is] : 1;
        try {
            // Called only for its check. Any error it raises is turned into one that names the
            // sample and the offending number.
            symmGetByNumber(ipointgp[is], friedel != 0);
        } catch (const xrayc::XCErr&) {
            throw SampErrBadPointgp(__LINE__, sn, ipointgp[is]);
        }

        smpl.m_iCrysys = icrysys[is];
        smpl.m_iMask = imask[is];
        smpl.m_iLattice = ilatt[is];
        smpl.m_iPointgp = ipointgp[is];
        // The links between the two numberings are written together. For imap {1, 2, 1}, the last
        // pass has j = 2 and c = 1: m_iCompMap(1) is 3 and m_nInFile is 2 on the sample's side,
        // m_iMap(2) is 1 and m_iComp(2) is 2 on the file's side. m_nInFile is 0-based, while
        // m_iCompMap and m_iComp are 1-based.
        smpl.m_iCompMap(c) = j + 1;
        smpl.m_maxSatVal = maxsatval != nullptr ? maxsatval[is] : 1;
        smpl.m_iFriedel = friedel;
        SampComponent& comp = cmp(is, c);
        comp.m_nInFile = j;
        comp.m_bIsWanted = imap[j] >= 0;
        smpl.m_nComponents = c + 1;
        m_iMap(j) = imap[j];
        m_iComp(j) = c + 1;
    }
    // Numbering without gaps means that the samples counted here are exactly the first m_nSamples
    // records, which the loops over samples rely on.
    m_nSamples = 0;
    for (const SampSample& smpl : m_Sample)
        if (smpl.m_nComponents > 0) ++m_nSamples;
}

// Brings the lists to full length first, because the array form looks up settings by sample number
// without knowing how long they are.
void SampCompound::initSampleMap(int ncomponents, const xrayc::XCVector<int>& ivSMap,
                                 const std::vector<int>& vLats,
                                 const std::vector<SymmPointGroup>& vPtGps,
                                 const std::vector<int>& vCrysys, const std::vector<int>& vMasks,
                                 const std::vector<int>& vMaxSatInd) {
    const SampleArrays a(ivSMap, vLats, vPtGps, vCrysys, vMasks, vMaxSatInd);
    initSampleMap(ncomponents, a.map, a.latt, a.pg, a.crysys, a.mask, a.friedel, a.maxsat);
}

void SampCompound::setOrientations(int ncomponents, double dpix, double wave, double alpha1,
                                   double alpha2, double a12ratio, const double* xybeamu,
                                   const double* ort, const double* detpar, const double* zeros,
                                   const double* xtltrans) {
    if (ncomponents != m_nTotalComponents) {
        // A map with a single component may grow to the number given, which covers a twin file
        // read into a model set up for one crystal. Any other difference in count is refused
        // before the model changes.
        const bool grows = m_nSamples == 1 && smp(0).m_nComponents == 1 && ncomponents >= 2 &&
                           ncomponents <= SAMP_MAXSAMPCOMP;
        if (!grows) throw SampErrMatchComponents(__LINE__);
        SampSample& smpl = smp(0);
        // The new components share the first one's sample and wanted state; the map says so.
        const int mapValue = m_iMap(0) < 0 ? -1 : 1;
        for (int i = 1; i < ncomponents; ++i) {
            // The copy brings along the first component's file number too, so m_nInFile has to be
            // corrected right after it.
            cmp(0, i) = cmp(0, 0);
            cmp(0, i).m_nInFile = i;
            smpl.m_iCompMap(i) = i + 1;
            ++smpl.m_nComponents;
            ++m_nTotalComponents;
            // Growing from one component to three leaves m_iMap at 1, 1, 1 and m_iComp at 1, 2, 3,
            // or the map entries at -1 if the first component was unwanted.
            m_iMap(i) = mapValue;
            m_iComp(i) = i + 1;
        }
    }
    for (int is = 0; is < m_nSamples; ++is)
        for (int c = 0; c < smp(is).m_nComponents; ++c) {
            SampComponent& comp = cmp(is, c);
            // The arrays are packed in file order, whatever sample a component belongs to. File
            // number 2 reads its matrix from element 18, its detector corrections from 12, its
            // zeros from 8 and its translations from 6. Distance, wavelengths and beam centre are
            // the same for all components.
            const int f = comp.m_nInFile;
            comp.m_ori.set(ort + 9 * f, dpix, wave, alpha1, alpha2, a12ratio, xybeamu,
                           detpar + 6 * f, zeros + 4 * f, xtltrans + 3 * f);
            comp.m_bIsInit = true;
        }
}

void SampCompound::init(int ncomponents, double dpix, double wave, double alpha1, double alpha2,
                        double a12ratio, const double* xybeamu, const double* ort,
                        const double* detpar, const double* zeros, const double* xtltrans,
                        const int* imap, const int* ilatt, const int* ipointgp, const int* icrysys,
                        const int* imask, const int* ifriedel, const int* maxsatval) {
    // The map has to exist first, since setOrientations walks through it to find each component's
    // file number.
    initSampleMap(ncomponents, imap, ilatt, ipointgp, icrysys, imask, ifriedel, maxsatval);
    setOrientations(ncomponents, dpix, wave, alpha1, alpha2, a12ratio, xybeamu, ort, detpar, zeros,
                    xtltrans);
    m_CIF.init();
}

void SampCompound::s_addGenCen(int isamp, const xrayc::XCVector<double>& v) {
    if (isamp < 0 || isamp >= SAMP_MAXSAMPLES) return;
    SampSample& smpl = smp(isamp);
    // Tested before the slot is written, so a 33rd vector throws and leaves the sample unchanged.
    if (smpl.m_nGenCen >= kMaxGenCen) throw SampErrNumGenCen(__LINE__);
    smpl.m_vGenCen[static_cast<size_t>(smpl.m_nGenCen)].assign(v);
    ++smpl.m_nGenCen;
}

// The vector goes into subsystem 0, together with its fixed-point form. All q-vectors must be in
// place before the first s_addSubsystem, which sizes its matrices by m_nTotIndices; s_setModulated
// and fromKRP keep to that order.
void SampCompound::s_addQ(int isamp, const xrayc::XCVector<double>& q) {
    if (isamp < 0 || isamp >= SAMP_MAXSAMPLES) return;
    SampSample& smpl = smp(isamp);
    if (smpl.m_nSatIndices >= kMaxQ) throw SampErrNumQ(__LINE__);
    // toFixedQ reads three elements, so a shorter vector has to be refused before it is stored.
    if (q.size() < 3) throw xrayc::MthErrConform(__LINE__);
    const size_t k = static_cast<size_t>(smpl.m_nSatIndices);
    SampSSubsystem& basic = smpl.m_SSubsystem[0];
    basic.m_q[k].assign(q);
    toFixedQ(q, &basic.m_iq[k]);
    ++smpl.m_nSatIndices;
    ++smpl.m_nTotIndices;
}

void SampCompound::s_addSubsystem(int isamp, const xrayc::XCMatrix<double>& w) {
    if (isamp < 0 || isamp >= SAMP_MAXSAMPLES) return;
    SampSample& smpl = smp(isamp);
    if (smpl.m_nSubsystems >= kMaxSubsystems) throw SampErrNumSubsystems(__LINE__);
    const int N = smpl.m_nTotIndices;
    // One q-vector makes N = 4, so at least 16 elements are needed.
    if (w.nEl() < N * N) throw xrayc::MthErrConform(__LINE__);

    // Invert first: a singular W(inv) is refused with the sample as it was.
    xrayc::XCMatrix<double> winv(N, N, 0, 0);
    // Elements are taken in storage order, so w has to be packed as N x N; the first N * N
    // elements of a larger matrix are not its corner block.
    for (int i = 0; i < N * N; ++i) winv.az(i) = w.az(i);
    xrayc::XCMatrix<double> wmat(winv);
    xrayc::mthMatInv(&wmat, nullptr, nullptr);

    // All records are saved, not only the new one, because the first addition rewrites the
    // matrices of every record.
    const std::vector<SampSSubsystem> before = smpl.m_SSubsystem;
    const int nBefore = smpl.m_nSubsystems;
    try {
        // The first addition also creates the basic record, so the count goes from 0 to 2 and the
        // matrix given lands in record 1.
        if (smpl.m_nSubsystems == 0) {
            // record 0 describes the basic structure
            for (SampSSubsystem& sub : smpl.m_SSubsystem) {
                sub.m_w.resize(N, N, 0, 0);
                sub.m_winv.resize(N, N, 0, 0);
                setIdentity(&sub.m_w);
                setIdentity(&sub.m_winv);
            }
            smpl.m_nSubsystems = 1;
        }
        SampSSubsystem& sub = smpl.m_SSubsystem[static_cast<size_t>(smpl.m_nSubsystems)];
        sub.m_winv.assign(winv);
        sub.m_w.assign(wmat);
        ++smpl.m_nSubsystems;
        // Has to follow the raised count: the update runs up to m_nSubsystems and would otherwise
        // pass over the new record.
        s_updateSubsystemTransforms(isamp, nullptr);
    } catch (...) {
        // e.g. a first component without an orientation
        smpl.m_SSubsystem = before;
        smpl.m_nSubsystems = nBefore;
        throw;
    }
}

// Derives the q-vectors and index transform of each record after the first from the basic
// q-vectors, the record's W and the orientation of the sample's first component. The results
// depend on that orientation, so they have to be computed again when it changes later.
void SampCompound::s_updateSubsystemTransforms(int isamp, SAMP_PINT_PUTLINEFUNC PUTLINE) {
    if (isamp < 0 || isamp >= SAMP_MAXSAMPLES) return;
    SampSample& smpl = smp(isamp);
    if (smpl.m_nSubsystems < 2) return;
    const int d = smpl.m_nSatIndices;
    const xrayc::XCMatrix<double>& ub0 = cmp(isamp, 0).m_ori.m_ort;
    for (int k = 1; k < smpl.m_nSubsystems; ++k) {
        SampSSubsystem& sub = smpl.m_SSubsystem[static_cast<size_t>(k)];
        hklComputeCompositeTransform(d, ub0, smpl.m_SSubsystem[0].m_q, sub.m_w, &sub.m_q,
                                     &sub.m_fhxform, PUTLINE);
        // The fixed-point forms are made from the new vectors at once, so that both describe the
        // same q.
        for (int j = 0; j < d && j < kMaxQ; ++j)
            toFixedQ(sub.m_q[static_cast<size_t>(j)], &sub.m_iq[static_cast<size_t>(j)]);
    }
}

void SampCompound::s_setModulated(int isamp, int nmod, int ngencen, int nsubsystems,
                                  const std::vector<xrayc::XCVector<double>>& q,
                                  const std::vector<xrayc::XCVector<double>>& latvec,
                                  const std::vector<xrayc::XCMatrix<double>>& winv) {
    if (isamp < 0 || isamp >= m_nSamples) throw SampErrMatchSamples(__LINE__);
    // Checked before the clearing below, so a list that is too short leaves the sample as it was.
    // Taking the maximum with 0 keeps a negative count from turning into a huge size_t.
    if (static_cast<size_t>(std::max(ngencen, 0)) > latvec.size() ||
        static_cast<size_t>(std::max(nmod, 0)) > q.size() ||
        static_cast<size_t>(std::max(nsubsystems, 0)) > winv.size())
        throw xrayc::MthErrConform(__LINE__);
    s_clearGenCen(isamp);
    for (int j = 0; j < ngencen; ++j) s_addGenCen(isamp, latvec[static_cast<size_t>(j)]);
    s_clearQ(isamp);
    for (int j = 0; j < nmod; ++j) s_addQ(isamp, q[static_cast<size_t>(j)]);
    // Subsystems come last because their matrix size follows from the q-vectors just added.
    s_clearSubsystem(isamp);
    // winv[0] is passed over, since s_addSubsystem creates the basic record itself. With
    // nsubsystems = 3, entries 1 and 2 are added and the sample ends with three records; with 0 or
    // 1 it has none.
    for (int j = 1; j < nsubsystems; ++j) s_addSubsystem(isamp, winv[static_cast<size_t>(j)]);
}

// ---- relations between components ------------------------------------------------------

void SampCompound::sc_twinlaw(int isamp, int icomp1, int icomp2, xrayc::XCMatrix<double>* t) const {
    // The law is inv(A2) * A1, with A the orientation matrices. A1 takes indices of the first
    // component to a reciprocal-space vector, and inv(A2) turns that vector into indices of the
    // second. Two equal orientations give the identity. The inversion works on a copy, so the
    // model stays unchanged.
    xrayc::XCMatrix<double> a2inv(cmp(isamp, icomp2).m_ori.m_ort);
    xrayc::mthMatInv(&a2inv, nullptr, nullptr);
    xrayc::XCMatrix<double> r(3, 3, 0, 0);
    xrayc::mthMatxMat(a2inv, cmp(isamp, icomp1).m_ori.m_ort, &r);
    for (int i = 0; i < 9; ++i) t->az(i) = r.az(i);
}

void SampCompound::computeAllIntercomponentRotations() {
    xrayc::XCMatrix<double> u0(3, 3, 0, 0), uj(3, 3, 0, 0), r(3, 3, 0, 0);
    for (int is = 0; is < m_nSamples; ++is) {
        // Done before the component count is looked at, so a single crystal gets its identity as
        // well.
        setIdentity(&cmp(is, 0).m_intercomponent);
        if (smp(is).m_nComponents < 2) continue;
        geoABreak(cmp(is, 0).m_ori.m_ort, nullptr, &u0, nullptr, nullptr, nullptr);
        // The inverse of a rotation is its transpose. u0 is transposed once and reused, and uj *
        // u0 is then the rotation that takes the first component's orientation to that of
        // component c. Cell differences do not enter, because geoABreak has split them off.
        xrayc::mthMatSquareTranspose(&u0);
        for (int c = 1; c < smp(is).m_nComponents; ++c) {
            geoABreak(cmp(is, c).m_ori.m_ort, nullptr, &uj, nullptr, nullptr, nullptr);
            xrayc::mthMatxMat(uj, u0, &r);
            cmp(is, c).m_intercomponent.assign(r);
        }
    }
}

// Replaces the six detector corrections of each component by the mean over its sample: pitches of
// 0.1 and 0.3 both become 0.2. The separate values are gone afterwards, so whatever needs them has
// to run before. Samples with a single component are left alone.
void SampCompound::averageDetPars() {
    for (int is = 0; is < m_nSamples; ++is) {
        const int n = smp(is).m_nComponents;
        if (n < 2) continue;
        double sum[6] = {0, 0, 0, 0, 0, 0};
        for (int c = 0; c < n; ++c)
            for (int i = 0; i < 6; ++i) sum[i] += cmp(is, c).m_ori.m_detpar.az(i);
        const double rn = 1.0 / n;
        for (double& v : sum) v *= rn;
        for (int c = 0; c < n; ++c)
            for (int i = 0; i < 6; ++i) cmp(is, c).m_ori.m_detpar.az(i) = sum[i];
    }
}

// Copies only the cell and volume ESDs. isamp is checked against the target's sample count, while
// the loop follows this model's components, so the target's sample should have the same layout.
void SampCompound::copySampleESDsTo(int isamp, SampCompound* s) const {
    if (isamp < 0 || isamp >= s->m_nSamples) return;
    for (int c = 0; c < smp(isamp).m_nComponents; ++c) {
        SampCIFStats& to = s->cmp(isamp, c).m_CIF;
        to.m_cellESD.assign(cmp(isamp, c).m_CIF.m_cellESD);
        to.m_volESD = cmp(isamp, c).m_CIF.m_volESD;
    }
}

// ---- from and to a parameter-file image ------------------------------------------------

namespace {

// Single precision, as every converted value is kept.
double toFloat(double v) {
    return static_cast<double>(static_cast<float>(v));
}

// Unindexed data: the diagonal (elements 0, 4, 8) all 1 or 10, the rest 0.
bool isIdentityOrTen(const double* m) {
    constexpr double eps = 1e-6;
    // Each diagonal element is tested by itself, so a mixture of 1 and 10 counts as unindexed too.
    for (int i = 0; i < 9; ++i) {
        const double v = m[i];
        const bool ok =
            i % 4 == 0 ? std::fabs(v - 1.0) < eps || std::fabs(v - 10.0) < eps : std::fabs(v) < eps;
        if (!ok) return false;
    }
    return true;
}

// The third detector correction: cm in the image, real pixels in the model.
double detDistCmToPix(float cm) {
    // Goes from cm to reduced pixels and from there to real pixels. detDistPixToCm takes the same
    // two steps backwards, so the pair must be changed together or values will drift between
    // reading and writing.
    return toFloat(xrayc::frmReducedToPix(static_cast<double>(xrayc::frmXYToPix(cm))));
}
double detDistPixToCm(double pix) {
    return xrayc::frmXYToCm(static_cast<float>(xrayc::frmPixToReduced(pix)));
}
// The crystal-to-detector distance, measured to the grid in the image.
double distPixToCm(double pix) {
    // Uses the D conversion and not the XY one, to match the frmDCmToPix call with which fromKRP
    // reads this distance.
    return xrayc::frmDPixToCm(static_cast<float>(xrayc::frmPixToReduced(pix)));
}

}  // namespace

void SampCompound::fromKRP(const int* imap, const int* ilatt, const int* ipointgp,
                           const int* icrysys, const int* imask, const int* ifriedel,
                           const int* maxsatval, bool bHasMap, bool bUseKRPMap, const KRP* p) {
    // Everything is converted and checked before the model changes.
    double ort[9 * KRP_MAXCOMP], detpar[6 * KRP_MAXCOMP], zeros[4 * KRP_MAXCOMP],
        trans[3 * KRP_MAXCOMP];
    xrayc::XCMatrix<double> a(3, 3, 0, 0), u(3, 3, 0, 0), b(3, 3, 0, 0), ub(3, 3, 0, 0);
    xrayc::XCVector<double> cell(6, 0);
    // All KRP_MAXCOMP slots are converted, so the arrays are complete whatever file numbers the
    // map refers to.
    for (int c = 0; c < KRP_MAXCOMP; ++c) {
        double* o = ort + 9 * c;
        for (int i = 0; i < 9; ++i) o[i] = p->m_faOrt[c][i];
        // Has to come before the cell step: multiplying by a B matrix would make an identity look
        // like a real orientation.
        if (isIdentityOrTen(o)) throw SampErrOrtIdent(__LINE__);
        int useCell = 0;
        xrayc::envGetAsInt("ZENT$USE_CELL", &useCell);
        if (useCell != 0) {
            // keep the rotation, take the metric from the slot's cell
            for (int i = 0; i < 9; ++i) a.az(i) = o[i];
            geoABreak(a, nullptr, &u, nullptr, nullptr, nullptr);
            for (int i = 0; i < 6; ++i) cell.az(i) = p->m_faCell[c][i];
            geoBBuild(cell, &b);
            xrayc::mthMatxMat(u, b, &ub);
            for (int i = 0; i < 9; ++i) o[i] = ub.az(i);
        }
        for (int i = 0; i < 6; ++i) detpar[6 * c + i] = p->m_faDetPar[c][i];
        // Replaces the plain copy made by the loop above, since element 2 is a distance and needs
        // another unit.
        detpar[6 * c + 2] = detDistCmToPix(p->m_faDetPar[c][2]);
        for (int i = 0; i < 3; ++i) trans[3 * c + i] = p->m_faTrans[c][i];
        // The image has no value for the third zero, so it is set to 0; toKRP writes back elements
        // 0, 1 and 3.
        zeros[4 * c + 0] = p->m_fTthZero[c];
        zeros[4 * c + 1] = p->m_fOmgZero[c];
        zeros[4 * c + 2] = 0.0;
        zeros[4 * c + 3] = p->m_fChiZero[c];
    }
    // The file keeps the raw beam position, while the model keeps the corrected one. The detector
    // coordinate state should be set before this point, as krpreq does.
    const CoordXYCor cor(CoordXYRaw(p->m_fXCen, p->m_fYCen));
    const double beam[2] = {cor.m_x, cor.m_y};
    const double dist =
        toFloat(xrayc::frmReducedToPix(static_cast<double>(xrayc::frmDCmToPix(p->m_fDist))));
    const double wave = p->m_fAlphaBar;
    // Both lines must be given for a doublet. If either is 0, the mean wavelength stands for both
    // and the ratio becomes 1.
    const bool doublet = p->m_fAlpha1 > 0.0f && p->m_fAlpha2 > 0.0f;
    const double alpha1 = doublet ? p->m_fAlpha1 : p->m_fAlphaBar;
    const double alpha2 = doublet ? p->m_fAlpha2 : p->m_fAlphaBar;
    const double ratio = doublet ? p->m_fAlphaRatio : 1.0;

    // Without an existing map, the samples are laid out from the file's own map or from imap, as
    // bUseKRPMap says, and the overall statistics start afresh. With one, map, sample settings and
    // statistics stay, and the component count has to agree with it or grow from one.
    if (!bHasMap) {
        initSampleMap(p->m_nComponents, bUseKRPMap ? p->m_iMap : imap, ilatt, ipointgp, icrysys,
                      imask, ifriedel, maxsatval);
        setOrientations(p->m_nComponents, dist, wave, alpha1, alpha2, ratio, beam, ort, detpar,
                        zeros, trans);
        m_CIF.init();
    } else {
        setOrientations(p->m_nComponents, dist, wave, alpha1, alpha2, ratio, beam, ort, detpar,
                        zeros, trans);
    }
    computeAllIntercomponentRotations();

    xrayc::XCVector<double> q(3, 0), gencen(6, 0);
    for (int s = 0; s < m_nSamples && s < KRP_MAXSAMP; ++s) {
        // What the sample held before is dropped, even if the file brings nothing in its place.
        // The refill goes q-vectors, centering vectors, subsystems, because s_addSubsystem needs
        // the final index count.
        s_clearQ(s);
        s_clearGenCen(s);
        s_clearSubsystem(s);
        // The file's counts are limited to what the image arrays hold. A negative count adds no
        // vectors, and the max further down keeps the matrix size at 3 or more.
        const int nq = std::min(p->m_nQVec[s], KRP_MAXQVEC);
        for (int i = 0; i < nq; ++i) {
            for (int j = 0; j < 3; ++j) q.az(j) = p->m_faQVec[s][i][j];
            s_addQ(s, q);
        }
        const int nlat = std::min(p->m_nLatVec[s], KRP_MAXLATVEC);
        for (int i = 0; i < nlat; ++i) {
            for (int j = 0; j < 6; ++j) gencen.az(j) = p->m_faLatVec[s][i][j];
            s_addGenCen(s, gencen);
        }
        const int nsub = std::min(p->m_maxSubsystem[s], KRP_MAXWINV);
        const int n = std::max(nq, 0) + 3;
        // The image stores only the added matrices, so subsystem record k is found at k - 1, and
        // record 0 comes from s_addSubsystem. With one q-vector n is 4, and the first 16 stored
        // values form the matrix.
        for (int k = 1; k <= nsub; ++k) {
            xrayc::XCMatrix<double> w(n, n, 0, 0);
            for (int i = 0; i < n * n; ++i) w.az(i) = p->m_faWInv[s][k - 1][i];
            s_addSubsystem(s, w);
        }
    }
}

void SampCompound::fromKRP(const xrayc::XCVector<int>& ivSMap, const std::vector<int>& vLats,
                           const std::vector<SymmPointGroup>& vPtGps,
                           const std::vector<int>& vCrysys, const std::vector<int>& vMasks,
                           const std::vector<int>& vMaxSatInd, bool bHasMap, bool bUseKRPMap,
                           const KRP* p) {
    const SampleArrays a(ivSMap, vLats, vPtGps, vCrysys, vMasks, vMaxSatInd);
    fromKRP(a.map, a.latt, a.pg, a.crysys, a.mask, a.friedel, a.maxsat, bHasMap, bUseKRPMap, p);
}

void SampCompound::toKRP(KRP* p) const {
    const auto narrow = [](double v) { return static_cast<float>(v); };
    // An empty model is written as one sample, and samples beyond the image's limit are left out.
    p->m_nSamples = std::clamp(m_nSamples, 1, KRP_MAXSAMP);
    // The counts are cleared for all samples because the loop below uses them as the position of
    // the next q-vector.
    for (int& n : p->m_nQVec) n = 0;

    int written = 0;
    double cell[6];
    for (int s = 0; s < m_nSamples && s < KRP_MAXSAMP; ++s) {
        const SampSample& smpl = smp(s);
        const SymmPointGroup& pg = symmGetByNumber(smpl.m_iPointgp, smpl.m_iFriedel != 0);
        // A crystal system of 0 leaves the image's present value in place.
        if (smpl.m_iCrysys > 0) p->m_iCrySys[s] = smpl.m_iCrysys;
        p->m_sLaue[s] = pg.m_sShort;
        p->m_iLattice[s] = smpl.m_iLattice;
        for (int i = 0; i < smpl.m_nSatIndices && p->m_nQVec[s] < KRP_MAXQVEC; ++i) {
            const xrayc::XCVector<double>& q = smpl.m_SSubsystem[0].m_q[static_cast<size_t>(i)];
            for (int j = 0; j < 3; ++j) p->m_faQVec[s][p->m_nQVec[s]][j] = narrow(q.az(j));
            ++p->m_nQVec[s];
        }
        // The numbers given to the setters are 1-based, and 0 stands for a whole: s + 1, 0, 0
        // addresses a sample, s + 1, j + 1, f + 1 one of its components, and 0, 0, 0 the complete
        // model.
        const auto putCIF = [p](const SampCIFStats& r, int is, int ic, int f) {
            p->setZentOv(is, ic, f, r.m_n, r.m_n2s, static_cast<float>(r.m_thmax),
                         static_cast<float>(r.m_fracobs));
            p->setZentGl(is, ic, f, r.m_gl_n, static_cast<float>(r.m_gl_thmin),
                         static_cast<float>(r.m_gl_thmax));
            p->setZentMc(is, ic, f, r.m_bSimESDs, r.m_nSim, r.m_nSimRefl, r.m_mMic, r.m_sMic);
        };
        putCIF(smpl.m_CIF, s + 1, 0, 0);

        for (int j = 0; j < smpl.m_nComponents; ++j) {
            const SampComponent& comp = cmp(s, j);
            const Orientation& o = comp.m_ori;
            const int f = comp.m_nInFile;
            if (f < 0 || f >= KRP_MAXCOMP) continue;  // no slot to write
            // Slots are chosen by file number and not by the order of the loops, so components go
            // back to the places they were read from even when samples are interleaved.
            for (int i = 0; i < 9; ++i) p->m_faOrt[f][i] = narrow(o.m_ort.az(i));
            for (int i = 0; i < 6; ++i) p->m_faDetPar[f][i] = narrow(o.m_detpar.az(i));
            p->m_faDetPar[f][2] = narrow(detDistPixToCm(o.m_detpar.az(2)));
            for (int i = 0; i < 3; ++i) p->m_faTrans[f][i] = narrow(o.m_xtltrans.az(i));
            p->m_fTthZero[f] = narrow(o.m_zeros.az(0));
            p->m_fOmgZero[f] = narrow(o.m_zeros.az(1));
            p->m_fChiZero[f] = narrow(o.m_zeros.az(3));
            // geoGetCell returns the volume and fills cell along the way, so the loop below has to
            // come after it.
            p->m_fVol[f] = narrow(geoGetCell(o.m_ort.data(), cell));
            for (int i = 0; i < 6; ++i) {
                p->m_faCell[f][i] = narrow(cell[i]);
                p->m_faCellSD[f][i] = narrow(comp.m_CIF.m_cellESD.az(i));
            }
            p->m_fVolSD[f] = narrow(comp.m_CIF.m_volESD);
            if (j + 1 <= SAMP_MAXSAMPCOMP) putCIF(comp.m_CIF, s + 1, j + 1, f + 1);
            ++written;
        }
    }

    p->setZentOv(0, 0, 0, m_CIF.m_n, m_CIF.m_n2s, narrow(m_CIF.m_thmax), narrow(m_CIF.m_fracobs));
    p->setZentGl(0, 0, 0, m_CIF.m_gl_n, narrow(m_CIF.m_gl_thmin), narrow(m_CIF.m_gl_thmax));
    // The model sets these figures per sample and per component only, so the overall entry is
    // written as empty.
    p->setZentMc(0, 0, 0, false, 0, 0, 0.0, 0.0);
    p->m_iZentTdNRefl = m_CIF.m_td_n;
    p->m_fZentTdThMin = narrow(m_CIF.m_td_thmin);
    p->m_fZentTdThMax = narrow(m_CIF.m_td_thmax);
    p->m_fZentTdSlope = narrow(m_CIF.m_td_slope);
    p->m_fZentTdInt = narrow(m_CIF.m_td_b);
    p->m_fZentTdMax = narrow(m_CIF.m_td_maxDecay);

    // The first component record of the first sample exists even in an empty model.
    const Orientation& first = cmp(0, 0).m_ori;
    // setOrientations gives distance and wavelengths to all components alike, so the first one can
    // supply the values that the image stores once.
    p->m_fDist = narrow(distPixToCm(first.m_d_pix));
    // Counts the slots really filled, so components without a slot are left out; an empty model
    // still reports one.
    p->m_nComponents = std::clamp(written, 1, KRP_MAXCOMP);
    p->m_fAlphaBar = narrow(first.m_wavel.m_wave);
    p->m_fAlpha1 = narrow(first.m_wavel.m_alpha1);
    p->m_fAlpha2 = narrow(first.m_wavel.m_alpha2);
}

// ---- listings --------------------------------------------------------------------------

namespace {

// %w.pf of one value.
std::string fixedText(double v, int w, int prec) {
    // The first call only measures, so large values are not cut off. The string gets one extra
    // byte for the terminator, which the final resize removes. A formatting error gives an empty
    // string.
    const int n = std::snprintf(nullptr, 0, "%*.*f", w, prec, v);
    std::string out(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%*.*f", w, prec, v);
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

// Works on vectors and on the linear storage of matrices, as both offer az(i). Three values of
// width 8 make 24 characters, provided that each fits its field.
template <class V>
std::string fixedRow(const V& v, int first, int count, int w, int prec) {
    std::string out;
    for (int i = first; i < first + count; ++i) out += fixedText(v.az(i), w, prec);
    return out;
}

// Text that is already w characters or longer comes back uncut, which pushes later columns to the
// right.
std::string rightAligned(const std::string& s, size_t w) {
    return s.size() >= w ? s : std::string(w - s.size(), ' ') + s;
}

// The first m_nTotIndices letters name a sample's indices: 4 of them give "HKLM".
const char* const kIndexLetters = "HKLMNP";

}  // namespace

// Puts the sample into words from its component, q-vector and subsystem counts. One component, one
// q-vector and a satellite limit of 2 give "modulated structure with 4 indices (HKLM) (|M| <= 2)".
// Fewer than two subsystems means not composite, because the first record is the basic structure.
// Without q-vectors the subsystems are not mentioned.
std::string SampCompound::s_characteristicString(int iSamp) const {
    const SampSample& smpl = smp(iSamp);
    const int n = smpl.m_nComponents;
    const int q = smpl.m_nSatIndices;
    const int m = smpl.m_nSubsystems;
    const int t = q + 3;
    const std::string idx =
        "(" + std::string(kIndexLetters, static_cast<size_t>(std::clamp(t, 0, 6))) + ")";
    if (q <= 0) {
        if (n < 2) return "single crystal with 3 indices " + idx;
        return std::to_string(n) + "-component twin with 3 indices " + idx;
    }
    const std::string tail = std::to_string(t) + " indices " + idx + " (|" +
                             std::string("MNP", static_cast<size_t>(std::min(q, 3))) +
                             "| <= " + std::to_string(smpl.m_maxSatVal) + ")";
    if (n < 2 && m < 2) return "modulated structure with " + tail;
    if (n < 2) return std::to_string(m) + "-subsystem composite modulated structure with " + tail;
    if (m < 2) return std::to_string(n) + "-component twinned modulated structure with " + tail;
    return std::to_string(n) + "-component twin " + std::to_string(m) +
           "-subsystem composite modulated structure with " + tail;
}

void SampCompound::printOrientations(SAMP_PINT_PUTLINEFUNC PUTLINE) const {
    // Drops the int that the callback returns; a line that could not be written does not stop the
    // listing.
    const auto put = [PUTLINE](const std::string& line) { PUTLINE(line); };
    const std::string ns = std::to_string(m_nSamples);
    put("");
    put("Component numbers S.C(F) below: S=sample, C=component in sample, F=component in file");
    double cell[6];
    for (int s = 0; s < m_nSamples; ++s) {
        const SampSample& smpl = smp(s);
        const std::string sn = std::to_string(s + 1);
        if (s > 0) put("");
        put("... Input KRP data for sample " + sn + " of " + ns + ":");
        put("... This sample is a " + s_characteristicString(s));
        for (int c = 0; c < smpl.m_nComponents; ++c) {
            const SampComponent& comp = cmp(s, c);
            const Orientation& o = comp.m_ori;
            const int f = comp.m_nInFile;
            const std::string label = f_scf(f);
            put("");
            put("... Component " + label + " (component " + std::to_string(c + 1) + " in sample " +
                sn + ", " + std::to_string(f + 1) + " of " + std::to_string(m_nTotalComponents) +
                " in file)");
            put("Orientation (\"UB\") matrix:");
            for (int r = 0; r < 3; ++r)
                put(fixedText(o.m_ort.az(r, 0), 12, 7) + fixedText(o.m_ort.az(r, 1), 12, 7) +
                    fixedText(o.m_ort.az(r, 2), 12, 7));
            put("");
            put("Unit Cell: A           B           C       Alpha        Beta       Gamma");
            geoGetCell(o.m_ort.data(), cell);
            std::string line;
            // Axis lengths get four decimals and angles three, in columns of equal width.
            for (int i = 0; i < 6; ++i) line += fixedText(cell[i], 12, i < 3 ? 4 : 3);
            put(line);
            put("");
            put("Detector corrections:      X-Cen   Y-Cen    Dist   Pitch    Roll     Yaw");
            // the x and y terms are listed with the signs of the parameter file's convention
            line = std::string(24, ' ') + fixedText(-o.m_detpar.az(0), 8, 3) +
                   fixedText(-o.m_detpar.az(1), 8, 3) +
                   fixedText(detDistPixToCm(o.m_detpar.az(2)), 8, 3) +
                   fixedRow(o.m_detpar, 3, 3, 8, 3);
            put(line);
            put("");
            put("Goniometer zeros (deg): " + fixedRow(o.m_zeros, 0, 4, 12, 4));
            put("Crystal translations (pixels):      " + fixedRow(o.m_xtltrans, 0, 3, 12, 4));
            put("... End component " + label);
        }
        if (smpl.m_nGenCen > 0) {
            put("");
            put("Number of sample-" + sn +
                " general lattice-centering vectors: " + std::to_string(smpl.m_nGenCen));
            for (int i = 0; i < smpl.m_nGenCen; ++i) {
                const xrayc::XCVector<double>& v = smpl.m_vGenCen[static_cast<size_t>(i)];
                put(fixedRow(v, 0, v.size(), 12, 5));
            }
        }
        if (smpl.m_nSatIndices > 0) {
            put("");
            put("Number of sample-" + sn + " q-vectors: " + std::to_string(smpl.m_nSatIndices));
            for (int i = 0; i < smpl.m_nSatIndices; ++i) {
                const xrayc::XCVector<double>& v = smpl.m_SSubsystem[0].m_q[static_cast<size_t>(i)];
                put(fixedRow(v, 0, v.size(), 12, 5));
            }
        }
        if (smpl.m_nSubsystems > 0) {
            put("");
            put("Number of sample-" + sn +
                " composite subsystems: " + std::to_string(smpl.m_nSubsystems));
            // Subsystems are listed from 1 and stored from 0, so the first matrix shown is the
            // identity of the basic structure.
            for (int k = 1; k <= smpl.m_nSubsystems; ++k) {
                if (k > 1) put("");
                put("Inverse W matrix for subsystem " + std::to_string(k) + ":");
                const xrayc::XCMatrix<double>& w =
                    smpl.m_SSubsystem[static_cast<size_t>(k - 1)].m_winv;
                // Each line shows nrows consecutive elements in storage order: for a 4 x 4 matrix
                // these are elements 0 to 3, then 4 to 7, and so on.
                for (int col = 0; col < w.ncolumns(); ++col)
                    put(fixedRow(w, col * w.nrows(), w.nrows(), 12, 5));
            }
        }
        put("... End sample " + sn + " of " + ns);
        put("");
    }

    // Wavelengths, distance and beam centre are shared: the first component's stand for all.
    if (m_nSamples < 1 || smp(0).m_nComponents < 1) return;
    const Orientation& o = cmp(0, 0).m_ori;
    put("Mean, a1, a2 wavelength (Angstroms):" + fixedText(o.m_wavel.m_wave, 12, 5) +
        fixedText(o.m_wavel.m_alpha1, 12, 5) + fixedText(o.m_wavel.m_alpha2, 12, 5));
    put("Alpha1:alpha2 ratio:                " + fixedText(o.m_wavel.m_a12Ratio, 12, 5));
    put("Nominal detector distance (cm):     " + fixedText(distPixToCm(o.m_d_pix), 12, 3));
    // The model holds the corrected beam centre, so it is converted to user coordinates before it
    // is listed.
    const CoordXYUser user(CoordXYCor(o.m_beam_u.az(0), o.m_beam_u.az(1)));
    put("X,Y beam center @swing=0 (pixels):  " + fixedText(user.m_x, 12, 2) +
        fixedText(user.m_y, 12, 2));
}

void SampCompound::s_printTwinLaws(int isamp, SAMP_PINT_PUTLINEFUNC PUTLINE) const {
    // Each pair of components is printed once, in one direction. Block i holds the laws from
    // component i to the later ones and is indented by i - 1 columns, so that laws to the same
    // target stand below each other. With three components, 2->3 in the second block comes under
    // 1->3 in the first.
    const int n = smp(isamp).m_nComponents;
    if (n < 2) return;
    const auto label = [this, isamp](int c) {
        return scfText(isamp + 1, c + 1, cmp(isamp, c).m_nInFile + 1);
    };
    constexpr size_t kColumn = 30;
    xrayc::XCMatrix<double> t(3, 3, 0, 0);
    char buf[96];
    for (int i = 1; i < n; ++i) {
        PUTLINE("");
        if (i == 1)
            PUTLINE(std::string(n > 2 ? "Twin Laws" : "Twin Law") + ", Sample " +
                    std::to_string(isamp + 1) + " of " + std::to_string(m_nSamples));
        const std::string indent(kColumn * static_cast<size_t>(i - 1), ' ');
        std::string header = indent;
        for (int j = i + 1; j <= n; ++j)
            header += rightAligned("Transforms h" + label(i - 1) + "->h" + label(j - 1), kColumn);
        PUTLINE(header);
        std::string rows[3] = {indent, indent, indent};
        for (int j = i + 1; j <= n; ++j) {
            // i and j count from 1 here, while sc_twinlaw takes indices from 0.
            sc_twinlaw(isamp, i - 1, j - 1, &t);
            for (int r = 0; r < 3; ++r) {
                // Three fields of 9 make 27 characters, which leaves a gap of three between
                // columns of 30.
                std::snprintf(buf, sizeof buf, "%9.5f%9.5f%9.5f", t.az(r, 0), t.az(r, 1),
                              t.az(r, 2));
                rows[r] += rightAligned(buf, kColumn);
            }
        }
        for (const std::string& row : rows) PUTLINE(row);
    }
}

// Writes to std::cout and not through a listing callback.
void SampCompound::printState() const {
    std::ostream& out = std::cout;
    // setprecision stays in force after the value it was meant for, unlike setw, so the stream's
    // setting is saved here and put back at the end.
    const std::streamsize precision = out.precision();
    out << "\nSampCompound contains\n";
    out << "Samples:  " << m_nSamples << '\n';
    out << "Total Components:  " << m_nTotalComponents << '\n';
    out << "Map: ";
    for (int j = 0; j < SAMP_MAXSAMPCOMP; ++j) out << m_iMap(j) << ' ';
    out << '\n';
    for (int s = 0; s < m_nSamples; ++s) {
        const SampSample& smpl = smp(s);
        out << " ======================= Sample " << s + 1 << " =======================\n";
        out << "      Indices "
            << std::string(kIndexLetters, static_cast<size_t>(std::clamp(smpl.m_nTotIndices, 0, 6)))
            << '\n';
        out << "      Components " << smpl.m_nComponents << '\n';
        out << "      Lattice " << smpl.m_iLattice << '\n';
        out << "      Point Group " << smpl.m_iPointgp << '\n';
        out << "      Friedel flag " << smpl.m_iFriedel << '\n';
        out << "      Crystal System " << smpl.m_iCrysys << '\n';
        out << "      Constraint Mask " << smpl.m_iMask << '\n';
        out << "      Component Map";
        for (int c = 0; c < smpl.m_nComponents; ++c) out << ' ' << smpl.m_iCompMap(c);
        out << "\n\n";
        out << "      #Indices " << smpl.m_nTotIndices << '\n';
        out << "      #Q-vectors " << smpl.m_nSatIndices << '\n';
        out << "      Max satellite index value " << smpl.m_maxSatVal << '\n';
        out << "      #Composite subsystems " << smpl.m_nSubsystems << '\n';
        // One pass is made even without subsystem records, because the basic q-vectors are kept in
        // record 0 and would otherwise not be shown.
        const int passes = std::max(smpl.m_nSubsystems, 1);
        for (int k = 0; k < passes; ++k) {
            if (smpl.m_nSubsystems > 0) out << "         Subsystem " << k + 1 << ":\n";
            const SampSSubsystem& sub = smpl.m_SSubsystem[static_cast<size_t>(k)];
            for (int j = 0; j < smpl.m_nSatIndices; ++j) {
                out << "        Q-vector " << j + 1 << ":";
                const xrayc::XCVector<double>& q = sub.m_q[static_cast<size_t>(j)];
                for (int i = 0; i < q.size(); ++i)
                    out << std::setw(9) << std::setprecision(5) << q.az(i);
                out << '\n';
            }
            if (smpl.m_nSubsystems > 0) out << '\n';
        }
        out << "      #General centering vectors " << smpl.m_nGenCen << '\n';
        for (int j = 0; j < smpl.m_nGenCen; ++j) {
            out << "         Vector " << j + 1 << ":";
            const xrayc::XCVector<double>& v = smpl.m_vGenCen[static_cast<size_t>(j)];
            // The slots are allocated with six elements, of which only the first m_nTotIndices
            // belong to the sample's indices.
            for (int i = 0; i < smpl.m_nTotIndices && i < v.size(); ++i)
                out << std::setw(8) << std::setprecision(5) << v.az(i);
            out << '\n';
        }
        for (int c = 0; c < smpl.m_nComponents; ++c) {
            const SampComponent& comp = cmp(s, c);
            out << " --------------------- Component " << c + 1 << " ----------------------\n";
            out << "         IsInit " << (comp.m_bIsInit ? 1 : 0) << '\n';
            out << "         Wanted " << (comp.m_bIsWanted ? 1 : 0) << '\n';
            out << "         Number in krp file " << comp.m_nInFile + 1 << '\n';
            out << " ............... Orientation Class ......................\n";
            comp.m_ori.printState();
            out << " ........................................................\n";
            out << "         Inter-component Rotation (wrt component 1):\n";
            for (int r = 0; r < 3; ++r)
                out << comp.m_intercomponent.az(r, 0) << ' ' << comp.m_intercomponent.az(r, 1)
                    << ' ' << comp.m_intercomponent.az(r, 2) << '\n';
        }
    }
    out.precision(precision);
}
