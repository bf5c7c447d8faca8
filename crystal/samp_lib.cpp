#include "crystal/samp_lib.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMaxGenCen = 32;
constexpr int kMaxSubsystems = 4;
constexpr int kMaxQ = 3;
constexpr int kMaxIndices = 6;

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

std::string scfText(int isamp, int icomp, int infile) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d.%d(%d)", isamp, icomp, infile);
    return buf;
}

}  // namespace

// ---- SampCIFStats ----------------------------------------------------------------------

SampCIFStats::SampCIFStats() : m_cellESD(6, 0) {
    init();
}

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
    m_bIsWanted = true;
    m_nInFile = 0;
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

void SampCompound::s_clearGenCen(int isamp) {
    if (isamp >= 0 && isamp < SAMP_MAXSAMPLES) smp(isamp).m_nGenCen = 0;
}

void SampCompound::s_clearQ(int isamp) {
    if (isamp < 0 || isamp >= SAMP_MAXSAMPLES) return;
    smp(isamp).m_nSatIndices = 0;
    smp(isamp).m_nTotIndices = 3;
}

void SampCompound::s_clearSubsystem(int isamp) {
    if (isamp >= 0 && isamp < SAMP_MAXSAMPLES) smp(isamp).m_nSubsystems = 0;
}

xrayc::XCVector<double>* SampCompound::s_pvGenCen(int isamp, int ivec) {
    if (!inUse(isamp) || ivec < 0 || ivec >= kMaxGenCen) return nullptr;
    return &smp(isamp).m_vGenCen[static_cast<size_t>(ivec)];
}

std::vector<xrayc::XCVector<double>>* SampCompound::s_pQAll(int isamp, int isubsystem) {
    if (!inUse(isamp) || isubsystem < 0 || isubsystem >= kMaxSubsystems) return nullptr;
    return &smp(isamp).m_SSubsystem[static_cast<size_t>(isubsystem)].m_q;
}

std::vector<xrayc::XCVector<int>>* SampCompound::s_pIQAll(int isamp, int isubsystem) {
    if (!inUse(isamp) || isubsystem < 0 || isubsystem >= kMaxSubsystems) return nullptr;
    return &smp(isamp).m_SSubsystem[static_cast<size_t>(isubsystem)].m_iq;
}

xrayc::XCVector<double>* SampCompound::s_pQi(int isamp, int isubsystem, int ivec) {
    std::vector<xrayc::XCVector<double>>* q = s_pQAll(isamp, isubsystem);
    if (q == nullptr || smp(isamp).m_nSatIndices == 0 || ivec < 0 || ivec >= kMaxQ) return nullptr;
    return &(*q)[static_cast<size_t>(ivec)];
}

xrayc::XCMatrix<double>* SampCompound::s_pW(int isamp, int isubsystem) {
    if (!inUse(isamp) || isubsystem < 0 || isubsystem >= kMaxSubsystems) return nullptr;
    return &smp(isamp).m_SSubsystem[static_cast<size_t>(isubsystem)].m_w;
}

xrayc::XCMatrix<double>* SampCompound::s_pWInv(int isamp, int isubsystem) {
    if (!inUse(isamp) || isubsystem < 0 || isubsystem >= kMaxSubsystems) return nullptr;
    return &smp(isamp).m_SSubsystem[static_cast<size_t>(isubsystem)].m_winv;
}

xrayc::XCMatrix<double>* SampCompound::s_pFhXform(int isamp, int isubsystem) {
    if (!inUse(isamp) || isubsystem < 0 || isubsystem >= kMaxSubsystems) return nullptr;
    return &smp(isamp).m_SSubsystem[static_cast<size_t>(isubsystem)].m_fhxform;
}

void SampCompound::sc_setIntercomponentRotation(int isamp, int icomp,
                                                const xrayc::XCMatrix<double>& m) {
    cmp(isamp, icomp).m_intercomponent.assign(m);
}

std::string SampCompound::sc_SCF(int isamp, int icomp) const {
    if (!inUse(isamp) || icomp < 0 || icomp >= smp(isamp).m_nComponents) return "0.0(0)";
    return scfText(isamp + 1, icomp + 1, smp(isamp).m_iCompMap(icomp));
}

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

bool SampCompound::f_bIsWanted(int ninfile) const {
    return ninfile >= 0 && ninfile < SAMP_MAXSAMPCOMP && m_iMap(ninfile) >= 0;
}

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

bool SampCompound::bIsWantedModulated() const {
    for (int s = 0; s < m_nSamples; ++s) {
        if (smp(s).m_nSatIndices == 0) continue;
        for (int c = 0; c < smp(s).m_nComponents; ++c)
            if (cmp(s, c).m_bIsWanted) return true;
    }
    return false;
}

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

void SampCompound::mergeCIF(const SampCompound& other) {
    m_CIF = other.m_CIF;
    for (int s = 0; s < m_nSamples; ++s) {
        smp(s).m_CIF = other.smp(s).m_CIF;
        for (int c = 0; c < smp(s).m_nComponents; ++c) cmp(s, c).m_CIF = other.cmp(s, c).m_CIF;
    }
}
