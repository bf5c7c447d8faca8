// Fine-sampled accumulating profiles (value = intensity sum / weight sum per grid point),
// sized from the nominal spot, and the reconstruction of saturated (topped) peaks by fitting
// such a model, section by section, to a spot's unsaturated pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "profiles/prof_lib.h"
#include "xrayc/cub_lib.h"
#include "xrayc/fp_lib.h"
#include "xrayc/mth_lib.h"
#include "xrayc/vec_lib.h"

// One pixel of a spot for the topped-peak fit.
struct SPrfTprPoint {
    float m_I;
    float m_sigmaI;
    float m_ILS;  // reconstructed value of a topped pixel
    float m_sx;   // position in the fine grid of the model
    float m_sy;
    float m_sz;
    int16_t m_ix;  // pixel column, row and frame
    int16_t m_iy;
    int16_t m_iz;
    uint8_t m_isTopped;
    int8_t m_class;  // closeness to a topped pixel of the section: 0 none, 1..4
};

// The fit of one z section; the eight doubles from m_IScale on are the fit parameters.
struct SPrfTprFitZSec {
    std::vector<SPrfTprPoint> m_topped;
    double m_IScale;
    double m_xscale;
    double m_yscale;
    double m_dx;
    double m_dy;
    double m_dz;
    double m_xscminus;
    double m_yscminus;
    double m_gof;
    int m_iz;
    int m_ls_err;

    SPrfTprFitZSec() { clear(); }
    void clear() {
        m_topped.clear();
        m_IScale = m_xscale = m_yscale = m_xscminus = m_yscminus = 1;
        m_dx = m_dy = m_dz = m_gof = 0;
        m_iz = 0;
        m_ls_err = -1;
    }
};

// The fit of one spot: the fitted sections in increasing z, then a closing record.
struct SPrfTprFit {
    std::vector<SPrfTprFitZSec> m_zsec;
    double m_sumTot;
    double m_sumObs;
    double m_sumTopped;
    double m_missingI;
    double m_missingV;
    double m_cutoff;
    int m_nTot;
    int m_nObs;
    int m_nTopped;
    int m_ls_err;

    SPrfTprFit() { clear(); }
    void clear() {
        m_zsec.clear();
        m_sumTot = m_sumObs = m_sumTopped = m_missingI = m_missingV = 0;
        m_cutoff = 1;
        m_nTot = m_nObs = m_nTopped = m_ls_err = 0;
    }
};

class SProfile;

// User record of the section fit's least-squares callback.
struct LSUserStruct {
    const SProfile* pModel;
    const std::vector<SPrfTprPoint>* pData;
    double chisqr0;
    double chisqr;
    float fMax;
    int npts;
    int iz;
};

class SProfile {
  public:
    typedef xrayc::XCCube<float> FCube;

    // No grid points until the first resize.
    SProfile();
    SProfile(const SProfile& p) = default;
    // Deep copy of both cubes and all scalars, whatever the sizes.
    SProfile& operator=(const SProfile& p);

    // New half-widths (each at least 2, else nothing happens) with cleared contents; the
    // current half-widths keep the contents.
    void reSize(int nzhalf, int nyhalf, int nxhalf);
    // From a nominal spot size (x, y in pixels, z in degrees) and the frame width.
    void reSize(xrayc::DVector spotSizePPD, double dAbsWidth);
    void reSize(const SProfile& p) { reSize(p.m_profzhalf, p.m_profyhalf, p.m_profxhalf); }
    void clear() {
        m_Isum = 0.0f;
        m_wsum = 0.0f;
        m_wtot = 0;
    }
    float value(int i) const {
        const float w = m_wsum.az(i);
        return w > 0 ? m_Isum.az(i) / w : 0.0f;
    }
    int profxdim() const { return 2 * m_profxhalf + 1; }
    int profydim() const { return 2 * m_profyhalf + 1; }
    int profzdim() const { return 2 * m_profzhalf + 1; }
    int profxhalf() const { return m_profxhalf; }
    int profyhalf() const { return m_profyhalf; }
    int profzhalf() const { return m_profzhalf; }

    float sum() const;
    // Largest value among weighted points; -1e30 when none has weight.
    float max() const;
    // The value-weighted centroid grid point and its linear position.
    int center(int* izc, int* iyc, int* ixc) const;
    // Scales the intensities to a sum of 10000.
    void norm();
    // Adds p (at least as large as this profile) centred on its centroid, its sum scaled
    // to 10000 * weight.
    void add(const SProfile& p, float weight);
    // Trilinear put at a fine position; false outside the box (the upper face included).
    bool putS(bool b2D, float sz, float sy, float sx, float pval);
    // The same at a standard profile position.
    bool putP(bool b2D, float pz, float py, float px, float pval);
    // Trilinear value at a fine position; false (and 0) outside the box. Inline: the fit
    // samples the model through it for every pixel and parameter probe.
    bool interpS(float pz, float py, float px, float* pval) const {
        *pval = 0;
        const int zh = m_profzhalf, yh = m_profyhalf, xh = m_profxhalf;
        if (!(pz >= -zh && pz <= zh && py >= -yh && py <= yh && px >= -xh && px <= xh) || zh == 0)
            return false;
        const int iz = lowerIndex(pz), iy = lowerIndex(py), ix = lowerIndex(px);
        const float fz = pz - iz, fy = py - iy, fx = px - ix;
        const int nz = 2 * zh + 1, ny = 2 * yh + 1;
        const int base = (iz + zh) + nz * ((iy + yh) + ny * (ix + xh));
        // the corners as four (z, z + 1) pairs
        const int off[4] = {base, base + nz, base + nz * ny, base + nz * ny + nz};
        const float* is = m_Isum.data();
        const float* ws = m_wsum.data();
        float val[8], wv[8];
        bool unit = true;  // models hold weight 1 wherever they have data
        for (int k = 0; k < 4; ++k) {
            val[2 * k] = is[off[k]];
            val[2 * k + 1] = is[off[k] + 1];
            wv[2 * k] = ws[off[k]];
            wv[2 * k + 1] = ws[off[k] + 1];
            unit &= (wv[2 * k] == 1.0f) & (wv[2 * k + 1] == 1.0f);
        }
        if (!unit)
            for (int k = 0; k < 8; ++k) val[k] = wv[k] > 0 ? val[k] / wv[k] : 0.0f;
        const float gz = 1.0f - fz, gy = 1.0f - fy, gx = 1.0f - fx;
        *pval = gx * (gy * (gz * val[0] + fz * val[1]) + fy * (gz * val[2] + fz * val[3])) +
                fx * (gy * (gz * val[4] + fz * val[5]) + fy * (gz * val[6] + fz * val[7]));
        return true;
    }
    // Smooths section izsec with (1/8, 3/4, 1/8) in x and y into convolved (same size).
    void convolveXY(int izsec, SProfile* convolved) const;
    // Iterative inverse of convolveXY, section by section; returns 0.
    int deconvolveXY(SProfile* deconvolved) const;
    int print(const std::string& title, PPUTLINEFUNC putline, int iLineSize, float scale) const;

    void buildTprPoint(bool b2D, float pz, float py, float px, int ix, int iy, int iz,
                       bool isTopped, float pval, float psig, SPrfTprPoint* p) const {
        p->m_I = pval;
        p->m_sigmaI = psig;
        p->m_sx = m_xdecimation * px;
        p->m_sy = m_ydecimation * py;
        p->m_sz = b2D ? 0.0f : m_zdecimation * pz;
        p->m_ix = static_cast<int16_t>(ix);
        p->m_iy = static_cast<int16_t>(iy);
        p->m_iz = static_cast<int16_t>(iz);
        p->m_isTopped = isTopped ? 1 : 0;
        p->m_class = 0;
    }
    // Fits this model to the unsaturated points of every section with topped points and
    // reconstructs the topped ones; classes are written into v. Returns the spot's status.
    int tprFitPeak(bool b2D, const float* centroid, std::vector<SPrfTprPoint>& v, float threshold,
                   SPrfTprFit* p) const;
    int tprFitZSection(int izsec, const std::vector<SPrfTprPoint>& v, float threshold,
                       const SProfile& deconvolved, SPrfTprFitZSec* p) const;

    FCube m_Isum;
    FCube m_wsum;
    float m_wtot;
    float m_xdecimation;
    float m_ydecimation;
    float m_zdecimation;
    int m_profzhalf;
    int m_profyhalf;
    int m_profxhalf;

  private:
    // Lower grid index of an interpolation: the floor below 0; at or above 0, c - 0.001
    // truncated, so that c = +half keeps its upper neighbour inside the box. Both are formed
    // and one selected, as the sign of c follows no pattern a branch could learn.
    static int lowerIndex(float c) {
        const int below = xrayc::fpFloorInt(c);
        const int above = static_cast<int>(c - 0.001f);
        return c < 0 ? below : above;
    }
};

// po = pi shifted by (dz, dy, dx) grid points and scaled.
void sprfDup(const SProfile& pi, SProfile* po, float scale, float dz, float dy, float dx);
// The fine model profile of computing thread iInstance (0 = main thread).
SProfile* sprfModelAtCurrentSpotXY(int iInstance);
int sprfTprFitZSec_FG(xrayc::MthLSPar* problem, int kount, std::string* errstr, void* userstuff);
// The section model at a fine position for the 8 parameters p, with its derivatives in g.
double sprfFScaledModelZSec(float sz, float sy, float sx, const double* p, const SProfile& pmodel,
                            double* g);
// The reconstructed value of a topped pixel: 0 when found, -1 otherwise.
int sprfTprGetLSPixelValue(int iz, int iy, int ix, const SPrfTprFit& fit, float* pval);
// One point per grid point of pi, x outermost, z innermost.
void sprfToPoints(const SProfile& pi, std::vector<SPrfTprPoint>* v);
