// Region model profiles of one integration run, learnt from the run's strong spots: one model
// box per detector region, blended by distance into the model of any spot; and the
// partiality model along the scan (a cut-off Lorentzian rocking curve fitted to binned
// observations of the recorded fraction), with its inverse.
#pragma once

#include <string>
#include <vector>

#include "profiles/prof_lib.h"
#include "xrayc/mth_lib.h"
#include "xrayc/vec_lib.h"

class Models;

// The partiality model: mode 0 the fraction recorded up to position x (half-width c_in,
// centre offset xoff in half-widths); mode 2 the position at which fraction x is reached;
// modes 3 and 4 the derivatives of the fraction by the half-width and by the offset.
double zFPeakPartiality(const double& c_in, const double& xoff, const double& x, int mode);

// The partiality fit's callback: objective, gradient and normal matrix over the usable bins;
// userstuff is the fit's own record of the bins used and the models.
int zPartialityLS_FG(xrayc::MthLSPar* pMthLSPar, int kount, std::string* errstr, void* userstuff);

// Writes s and a line end to standard output; 0.
int c_putline(const std::string& s);

class Models {
  public:
    // Every region box has the default size of Profile in force at construction and at init.
    Models(int nRegions, const float& thresh, bool blend);

    // Every region back to the Gaussian seed and every counter to 0; the partiality model
    // is left as it is.
    void init();
    // Adds one spot (at x, y in region units) to the working sums; a spot without signal or
    // without variance is ignored.
    void add(const float& x, const float& y, const Profile& prof, const Profile& varprof);
    // Folds the working sums into the models with weight (held to 0..1), empties them and
    // despikes every model.
    void update(const float& weight);
    // Empties the working sums of the regions whose working I/sigma reached min_sigmas.
    void clear(const float& min_sigmas);
    // The update of region j alone, with the weight held to 0..1 and the despiking threshold's
    // fraction of the model's largest voxel.
    void updateRegion(int j, float w, float f);

    // The models blended at x, y, normalised, with variances and the mask threshold; the
    // Gaussian when no region has a good enough model. iRegRet receives the region of x, y.
    // Safe on pool threads.
    void getProfile(const float& x, const float& y, Profile* prof, float* thresh, Profile* varprof,
                    int* iRegRet, bool bForceBlend) const;
    // One region's model, normalised; the index is held to the regions.
    void getRegionProfile(int iregion, Profile* prof, float* thresh, Profile* varprof) const;
    void getAverageProfile(Profile* p) const;
    void getRMSProfile(Profile* p) const;

    // Listings: iMode 0 the models, 1 their variances, 2 and 3 the working sums and their
    // variances, 4 and 5 the peak masks by the model's threshold or by segmentation (print
    // only). 0, or the first failing result of putline for a title or header line.
    int print(const std::string& title, PPUTLINEFUNC putline, int iLineSize, const float& scale,
              int iMode) const;
    int printAverage(const std::string& title, PPUTLINEFUNC putline, int iLineSize,
                     const float& scale, int iMode) const;

    int nprofiles() const { return m_nprofiles; }
    int nTotalContributions() const { return m_ntotal_contributing; }
    int nContributions(int i) const { return m_ntotal_summed.az(held(i)); }
    double defaultProfileWeight(int i) const { return m_default_prof_wt.az(held(i)); }
    double avDefaultProfileWeight() const;
    const Profile& profile(int i) const { return m_prof[held(i)]; }
    bool blend() const { return m_blend; }
    float thrfrac() const { return m_thrfrac; }
    float xsmear() const { return m_xsmear; }
    float ysmear() const { return m_ysmear; }
    float zsmear() const { return m_zsmear; }
    void pnsigmas(xrayc::FVector* v) const { v->assign(m_prof_nsigma); }
    void wnsigmas(xrayc::FVector* v) const;
    // The working sums' I/sigma of region j, one of the regions.
    float workSigma(int j) const;

    // ---- partiality along the scan; positions in the units of the spot size given here
    void zInitPartiality(const double& spotsize, const double& w, const double& width);
    // Puts an observation (fraction relInt recorded up to z) into its bin; false when the
    // weight is not positive or the bin refuses it.
    bool zAdd(const double& z, const double& relInt, const double& w, const double& maxDif);
    bool zUpdateBin(int ibin, const float& z, const float& relInt, const float& w,
                    const float& maxDif);
    // Fits the half-widths and the offset to the bins; a failed fit changes nothing.
    void zLSFitPartiality();
    // The position at which fraction relI is reached, between the bins that bracket it when
    // there are such, else from the model; var receives its variance.
    double zZ(const double& relI, const double& varI, double* var) const;
    // The effective width along the scan.
    double zMosaic(const double& zdefault) const;
    // The running mean of zMosaic over iCorLen calls, kept for the process.
    float zSmoothedMosaic(int iCorLen, const float& zdefault) const;

    double zBinDelta() const { return m_zbin_delta; }
    int zBin(const float& z) const;
    double avz(int i) const { return m_avz[i]; }
    double avi(int i) const { return m_avi[i]; }
    double w(int i) const { return m_w[i]; }
    int n(int i) const { return m_n[i]; }
    double hwu() const { return m_hw_u; }
    double hwl() const { return m_hw_l; }
    double xoff() const { return m_xoff; }

    static constexpr int NZBINS = 15;

    std::vector<double> m_avz;
    std::vector<double> m_avi;
    std::vector<double> m_w;
    std::vector<int> m_n;
    double m_zbin_delta;
    double m_hw_u;
    double m_hw_l;
    double m_xoff;
    double m_roff;
    double m_var_u;
    double m_var_l;
    double m_var_xoff;
    std::vector<Profile> m_prof;
    std::vector<Profile> m_varp;
    std::vector<Profile> m_work;
    std::vector<Profile> m_varw;
    xrayc::DVector m_default_prof_wt;
    xrayc::IVector m_ntotal_summed;
    xrayc::IVector m_nwork;
    xrayc::FVector m_prof_nsigma;
    // The working sums' I/sigma per region; an add leaves it to be brought up to date where it
    // is read (workSigma, wnsigmas, clear, update).
    mutable xrayc::FVector m_work_nsigma;
    xrayc::FVector m_scalenorm;
    float m_thrfrac;
    bool m_blend;
    int m_ntotal_contributing;
    int m_nprofiles;
    float m_zsmear;
    float m_ysmear;
    float m_xsmear;

  private:
    void settleWorkSigma(int j) const;

    mutable std::vector<unsigned char> m_workSigmaStale;  // per region: added to since
    int held(int i) const { return i < 0 ? 0 : (i >= m_nprofiles ? m_nprofiles - 1 : i); }
    void clearRegion(int j, float min_sigmas);
};
