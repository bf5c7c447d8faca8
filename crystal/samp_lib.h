// The sample model of one experiment: the crystal components seen on the frames, grouped into
// samples (twinned, modulated or composite crystals), with their result statistics.
#pragma once

#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "geometry/ori_lib.h"
#include "xrayc/mat_lib.h"
#include "xrayc/vec_lib.h"

class KRP;

constexpr int SAMP_MAXSAMPLES = 8;
constexpr int SAMP_MAXSAMPCOMP = 8;

// A line writer for the model's listings; returns a status.
// Failures of the model throw its error family ("SAMP"): 1 too many components, 2 a sample
// number beyond the component count, 3 to 6 a bad crystal system, constraint mask, lattice or
// point group, 7 orientations that do not match the map, 8 to 10 too many Q-vectors, centring
// vectors or subsystems, 11 a modulated sample not in the map, 12 an unindexed (identity)
// orientation matrix in a parameter file, 16 a sample map with a gap.
typedef int (*SAMP_PINT_PUTLINEFUNC)(const std::string& line);

// Result statistics of the whole compound, a sample or a component, each group written to
// its own parameter-file result card.
class SampCIFStats {
  public:
    SampCIFStats();
    SampCIFStats(const SampCIFStats& o) = default;
    SampCIFStats& operator=(const SampCIFStats& o);
    // Every member to 0 except bHasData.
    void init();

    void setOv(int n, int n2s, double thmax, double fracobs);
    void setGl(int n, double thmin, double thmax);
    void setTD(int n, double thmin, double thmax, double slope, double b, double maxDecay);
    void setMC(bool bIsSim, int nsim, int nrefl, double mmic, double smic);
    void setCellESD(const float* esd);  // six values
    void setCellESD(const xrayc::XCVector<double>& esd);
    void setVolESD(double esd);

    int bHasData = 0;
    int m_n = 0;
    int m_n2s = 0;
    double m_thmax = 0.0;
    double m_fracobs = 0.0;
    int m_gl_n = 0;
    double m_gl_thmin = 0.0;
    double m_gl_thmax = 0.0;
    int m_td_n = 0;
    double m_td_thmin = 0.0;
    double m_td_thmax = 0.0;
    double m_td_slope = 0.0;
    double m_td_b = 0.0;
    double m_td_maxDecay = 0.0;
    bool m_bSimESDs = false;
    int m_nSim = 0;
    int m_nSimRefl = 0;
    double m_mMic = 0.0;
    double m_sMic = 0.0;
    xrayc::XCVector<double> m_cellESD;
    double m_volESD = 0.0;
};

// One subsystem of a composite crystal; record 0 is the basic structure.
class SampSSubsystem {
  public:
    SampSSubsystem();
    SampSSubsystem(const SampSSubsystem& o) = default;
    SampSSubsystem& operator=(const SampSSubsystem& o);
    void init();
    void copy(const SampSSubsystem& o);

    xrayc::XCMatrix<double> m_winv;
    xrayc::XCMatrix<double> m_w;
    xrayc::XCMatrix<double> m_fhxform;
    std::vector<xrayc::XCVector<double>> m_q;
    std::vector<xrayc::XCVector<int>> m_iq;  // m_q in units of 1/65536
};

class SampCompound {
  public:
    class SampSample {
      public:
        class SampComponent {
          public:
            SampComponent();
            SampComponent(const SampComponent& o) = default;
            SampComponent& operator=(const SampComponent& o);
            void init();

            bool m_bIsInit = false;
            bool m_bIsWanted = true;
            int m_nInFile = 0;
            Orientation m_ori;
            xrayc::XCMatrix<double> m_intercomponent;
            SampCIFStats m_CIF;
        };

        SampSample();
        SampSample(const SampSample& o) = default;
        SampSample& operator=(const SampSample& o);
        void init();

        int m_nComponents = 0;
        int m_iLattice = 0;
        int m_iPointgp = 0;
        int m_iFriedel = 1;
        int m_iCrysys = 0;
        int m_iMask = 0;
        xrayc::XCVector<int> m_iCompMap;
        std::vector<SampComponent> m_Component;
        int m_nTotIndices = 3;
        int m_nSatIndices = 0;
        int m_maxSatVal = 0;
        int m_nGenCen = 0;
        int m_nSubsystems = 0;
        std::vector<xrayc::XCVector<double>> m_vGenCen;
        std::vector<SampSSubsystem> m_SSubsystem;
        SampCIFStats m_CIF;
    };
    typedef SampSample::SampComponent SampComponent;

    SampCompound();
    SampCompound(const SampCompound& o) = default;
    SampCompound& operator=(const SampCompound& o);

    // ---- from and to a parameter-file image (main thread; the frame library's detector
    // settings and the spatial state must be set)

    // Every component's orientation, and each sample's Q-vectors, centring vectors and
    // subsystems, from the image. With bHasMap the seven arrays are not read (may be null);
    // otherwise the map is built first from the image's map (bUseKRPMap) or imap, with the
    // per-sample arrays. A slot holding the identity or ten times it throws before anything
    // of the model changes. ZENT$USE_CELL non-zero rebuilds each matrix from its slot's cell.
    void fromKRP(const int* imap, const int* ilatt, const int* ipointgp, const int* icrysys,
                 const int* imask, const int* ifriedel, const int* maxsatval, bool bHasMap,
                 bool bUseKRPMap, const KRP* p);
    // The same with containers, one entry per sample; the Friedel flags from the point groups.
    void fromKRP(const xrayc::XCVector<int>& ivSMap, const std::vector<int>& vLats,
                 const std::vector<SymmPointGroup>& vPtGps, const std::vector<int>& vCrysys,
                 const std::vector<int>& vMasks, const std::vector<int>& vMaxSatInd, bool bHasMap,
                 bool bUseKRPMap, const KRP* p);
    // Writes the refined model into an image that already holds the file it came from:
    // orientations, cells from the matrices, standard deviations, result records, decay
    // values, symmetry; never the beam centre, the alpha ratio or the phi zero.
    void toKRP(KRP* p) const;

    // ---- listings

    // "single crystal with 3 indices (HKL)", "2-component twin with 3 indices (HKL)", ...
    std::string s_characteristicString(int iSamp) const;
    // What was read for every sample and component, then wavelengths, distance and beam
    // centre of the first component.
    void printOrientations(SAMP_PINT_PUTLINEFUNC PUTLINE) const;
    // The twin laws between the components of one sample as a triangular table.
    void s_printTwinLaws(int isamp, SAMP_PINT_PUTLINEFUNC PUTLINE) const;
    // The whole model on standard output, for debugging.
    void printState() const;

    // ---- building the model (in this order: map, orientations, then per sample centring
    // vectors, Q-vectors and subsystems, then the inter-component rotations)

    // The map, per-sample codes and component numbering of a fresh compound. imap holds one
    // signed sample number per file component (0 counts as sample 1, negative: not wanted);
    // the other arrays one entry per sample. ifriedel and maxsatval may be null (1 each).
    // A map whose sample numbers leave a gap is refused before anything is stored.
    void initSampleMap(int ncomponents, const int* imap, const int* ilatt, const int* ipointgp,
                       const int* icrysys, const int* imask, const int* ifriedel,
                       const int* maxsatval);
    // The same from containers, one entry per sample; the Friedel flags from the point
    // groups' centres of symmetry.
    void initSampleMap(int ncomponents, const xrayc::XCVector<int>& ivSMap,
                       const std::vector<int>& vLats, const std::vector<SymmPointGroup>& vPtGps,
                       const std::vector<int>& vCrysys, const std::vector<int>& vMasks,
                       const std::vector<int>& vMaxSatInd);
    // Every component's orientation from per-file-component arrays (ort 9, detpar 6, zeros 4,
    // xtltrans 3 values each). A one-component map grows to ncomponents (2..8) copies of its
    // component. A singular matrix throws, with the components before it already set.
    void setOrientations(int ncomponents, double dpix, double wave, double alpha1, double alpha2,
                         double a12ratio, const double* xybeamu, const double* ort,
                         const double* detpar, const double* zeros, const double* xtltrans);
    // initSampleMap, setOrientations, then the compound's statistics reset.
    void init(int ncomponents, double dpix, double wave, double alpha1, double alpha2,
              double a12ratio, const double* xybeamu, const double* ort, const double* detpar,
              const double* zeros, const double* xtltrans, const int* imap, const int* ilatt,
              const int* ipointgp, const int* icrysys, const int* imask, const int* ifriedel,
              const int* maxsatval);

    // Adders; nothing happens for isamp outside 0..7, and a refused add changes nothing.
    void s_addGenCen(int isamp, const xrayc::XCVector<double>& v);
    void s_addQ(int isamp, const xrayc::XCVector<double>& q);
    // w: the subsystem's W(inv), its first N x N elements (N indices) in storage order.
    void s_addSubsystem(int isamp, const xrayc::XCMatrix<double>& w);
    // The subsystems' Q-vectors and hkl transforms from the first component's orientation
    // and the basic Q-vectors; PUTLINE (may be null) receives the listing.
    void s_updateSubsystemTransforms(int isamp, SAMP_PINT_PUTLINEFUNC PUTLINE);
    // Replaces a sample's centring vectors, Q-vectors and subsystems (winv[0], the basic
    // structure, is not used).
    void s_setModulated(int isamp, int nmod, int ngencen, int nsubsystems,
                        const std::vector<xrayc::XCVector<double>>& q,
                        const std::vector<xrayc::XCVector<double>>& latvec,
                        const std::vector<xrayc::XCMatrix<double>>& winv);

    // ---- relations between the components of a sample (main thread)

    // t (3 x 3) = A2^-1 A1: the fractional indices in component icomp2 of indices h of
    // component icomp1. A singular A2 throws and leaves t unchanged.
    void sc_twinlaw(int isamp, int icomp1, int icomp2, xrayc::XCMatrix<double>* t) const;
    // Each component's rotation Uj U0^T from its sample's first component (cells ignored).
    void computeAllIntercomponentRotations();
    // Every component of a sample of two or more gets the mean of their detector parameters.
    void averageDetPars();
    // The cell and volume standard deviations of sample isamp's components into the same
    // sample of s; nothing when s has no such sample.
    void copySampleESDsTo(int isamp, SampCompound* s) const;

    // Counters and the map
    int nSamples() const { return m_nSamples; }
    void nSamples(int n) { m_nSamples = n; }
    int nTotalComponents() const { return m_nTotalComponents; }
    int iMap(int ninfile) const { return m_iMap(ninfile); }
    int iComp(int ninfile) const { return m_iComp(ninfile); }

    // Samples (0-based sample index)
    int s_nComponents(int isamp) const { return smp(isamp).m_nComponents; }
    int s_iLattice(int isamp) const { return smp(isamp).m_iLattice; }
    int s_iPointgp(int isamp) const { return smp(isamp).m_iPointgp; }
    int s_iFriedel(int isamp) const { return smp(isamp).m_iFriedel; }
    int s_iCrysys(int isamp) const { return smp(isamp).m_iCrysys; }
    int s_iMask(int isamp) const { return smp(isamp).m_iMask; }
    int s_nTotIndices(int isamp) const { return smp(isamp).m_nTotIndices; }
    int s_nSatIndices(int isamp) const { return smp(isamp).m_nSatIndices; }
    int s_maxSatVal(int isamp) const { return smp(isamp).m_maxSatVal; }
    int s_nGenCen(int isamp) const { return smp(isamp).m_nGenCen; }
    int s_nSubsystems(int isamp) const { return smp(isamp).m_nSubsystems; }
    int s_iCompMap(int isamp, int icomp) const { return smp(isamp).m_iCompMap(icomp); }
    const int* s_piCompMap(int isamp) const { return smp(isamp).m_iCompMap.data(); }
    void s_nComponents(int isamp, int v) { smp(isamp).m_nComponents = v; }
    void s_iLattice(int isamp, int v) { smp(isamp).m_iLattice = v; }
    void s_iPointgp(int isamp, int v) { smp(isamp).m_iPointgp = v; }
    void s_iFriedel(int isamp, int v) { smp(isamp).m_iFriedel = v; }
    void s_iCrysys(int isamp, int v) { smp(isamp).m_iCrysys = v; }
    void s_iMask(int isamp, int v) { smp(isamp).m_iMask = v; }
    void s_maxSatVal(int isamp, int v) { smp(isamp).m_maxSatVal = v; }
    void s_iCompMap(int isamp, int icomp, int v) { smp(isamp).m_iCompMap(icomp) = v; }
    void s_clearGenCen(int isamp);
    void s_clearQ(int isamp);
    void s_clearSubsystem(int isamp);

    // Null outside the samples in use or the records' ranges.
    xrayc::XCVector<double>* s_pvGenCen(int isamp, int ivec);
    std::vector<xrayc::XCVector<double>>* s_pQAll(int isamp, int isubsystem);
    std::vector<xrayc::XCVector<int>>* s_pIQAll(int isamp, int isubsystem);
    xrayc::XCVector<double>* s_pQi(int isamp, int isubsystem, int ivec);
    xrayc::XCMatrix<double>* s_pW(int isamp, int isubsystem);
    xrayc::XCMatrix<double>* s_pWInv(int isamp, int isubsystem);
    xrayc::XCMatrix<double>* s_pFhXform(int isamp, int isubsystem);

    // Components of a sample (0-based sample and component index)
    int sc_nInFile(int isamp, int icomp) const { return cmp(isamp, icomp).m_nInFile; }
    bool sc_bIsWanted(int isamp, int icomp) const { return cmp(isamp, icomp).m_bIsWanted; }
    bool sc_bHasOrientation(int isamp, int icomp) const { return cmp(isamp, icomp).m_bIsInit; }
    void sc_nInFile(int isamp, int icomp, int v) { cmp(isamp, icomp).m_nInFile = v; }
    void sc_bIsWanted(int isamp, int icomp, bool b) { cmp(isamp, icomp).m_bIsWanted = b; }
    void sc_bHasOrientation(int isamp, int icomp, bool b) { cmp(isamp, icomp).m_bIsInit = b; }
    const Orientation& sc_ori(int isamp, int icomp) const { return cmp(isamp, icomp).m_ori; }
    Orientation* sc_pori(int isamp, int icomp) { return &cmp(isamp, icomp).m_ori; }
    const xrayc::XCMatrix<double>& sc_intercomponent(int isamp, int icomp) const {
        return cmp(isamp, icomp).m_intercomponent;
    }
    xrayc::XCMatrix<double>* sc_pintercomponent(int isamp, int icomp) {
        return &cmp(isamp, icomp).m_intercomponent;
    }
    void sc_setIntercomponentRotation(int isamp, int icomp, const xrayc::XCMatrix<double>& m);
    // "S.C(F)", all numbers from 1; "0.0(0)" outside the samples and components in use.
    std::string sc_SCF(int isamp, int icomp) const;

    // File components (0-based index in the file)
    int f_iSample(int ninfile) const;
    int f_iComp(int ninfile) const;
    const Orientation& f_ori(int ninfile) const {
        return cmp(f_iSample(ninfile), f_iComp(ninfile)).m_ori;
    }
    Orientation* f_pori(int ninfile) { return &cmp(f_iSample(ninfile), f_iComp(ninfile)).m_ori; }
    bool f_bHasOrientation(int ninfile) const;
    int f_iLattice(int ninfile) const { return smp(f_iSample(ninfile)).m_iLattice; }
    int f_iPointgp(int ninfile) const { return smp(f_iSample(ninfile)).m_iPointgp; }
    int f_iFriedel(int ninfile) const { return smp(f_iSample(ninfile)).m_iFriedel; }
    int f_iCrysys(int ninfile) const { return smp(f_iSample(ninfile)).m_iCrysys; }
    int f_iMask(int ninfile) const { return smp(f_iSample(ninfile)).m_iMask; }
    bool f_bIsWanted(int ninfile) const;
    std::string f_scf(int ninfile) const;

    int nWanted() const;
    bool bIsModulated() const;
    bool bIsWantedModulated() const;

    // Result statistics at the three levels
    void setOv(int n, int n2s, double thmax, double fracobs);
    void setGl(int n, double thmin, double thmax);
    void setTD(int n, double thmin, double thmax, double slope, double b, double maxDecay);
    void s_setOv(int isamp, int n, int n2s, double thmax, double fracobs);
    void s_setGl(int isamp, int n, double thmin, double thmax);
    void s_setTD(int isamp, int n, double thmin, double thmax, double slope, double b,
                 double maxDecay);
    void s_setMC(int isamp, bool bIsSim, int nsim, int nrefl, double mmic, double smic);
    void sc_setOv(int isamp, int icomp, int n, int n2s, double thmax, double fracobs);
    void sc_setGl(int isamp, int icomp, int n, double thmin, double thmax);
    void sc_setMC(int isamp, int icomp, bool bIsSim, int nsim, int nrefl, double mmic, double smic);
    void sc_setCellESD(int isamp, int icomp, const float* esd);
    void sc_setCellESD(int isamp, int icomp, const xrayc::XCVector<double>& esd);
    void sc_setVolESD(int isamp, int icomp, double esd);
    // The statistics of the compound and of every sample and component in use here.
    void mergeCIF(const SampCompound& other);

    int m_nSamples = 0;
    int m_nTotalComponents = 0;
    xrayc::XCVector<int> m_iMap;   // signed sample number per file component
    xrayc::XCVector<int> m_iComp;  // 1-based number within its sample per file component
    std::vector<SampSample> m_Sample;
    SampCIFStats m_CIF;

  private:
    SampSample& smp(int isamp) { return m_Sample[static_cast<size_t>(isamp)]; }
    const SampSample& smp(int isamp) const { return m_Sample[static_cast<size_t>(isamp)]; }
    SampComponent& cmp(int isamp, int icomp) {
        return smp(isamp).m_Component[static_cast<size_t>(icomp)];
    }
    const SampComponent& cmp(int isamp, int icomp) const {
        return smp(isamp).m_Component[static_cast<size_t>(icomp)];
    }
    bool inUse(int isamp) const { return isamp >= 0 && isamp < m_nSamples; }
};
