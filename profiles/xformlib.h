// Profile transforms of one spot: linear maps from detector offsets (dx, dy in pixels, dz in
// degrees of scan) to profile-grid coordinates and to fractional Miller-index offsets, for one
// wavelength and for the unresolved alpha-1/alpha-2 pair, with their inverses; the run's
// nominal transform against which every spot's size is measured; and a spot's extents.
#pragma once

#include <string>

#include "geometry/coordlib.h"
#include "geometry/ori_lib.h"
#include "geometry/sang_lib.h"
#include "xrayc/mat_lib.h"
#include "xrayc/vec_lib.h"

typedef int (*PXFORM_PUTLINEFUNC)(const std::string& line);

// The engine's spot-box factor for (sin(theta)/lambda)^2. The engine lies above this library,
// so the program (and each test) registers it before the first transform is computed; a
// transform computed without it raises a programming error.
typedef double (*PXFORM_BOXFACTORFUNC)(const double& stl2);
void xformSetBoxFactorSource(PXFORM_BOXFACTORFUNC f);

// The run's spot-size parameters, filled by the engine once per run.
class XformSpotParam {
  public:
    XformSpotParam();

    void print(PXFORM_PUTLINEFUNC putline) const;

    xrayc::DVector m_profsize;     // profile box size in grid points along px, py, pz
    xrayc::DVector m_profconv;     // profile convolver size along px, py, pz
    xrayc::DVector m_spacing;      // grid spacing, degrees per grid step along px, py, pz
    xrayc::DVector m_spotsizePPD;  // nominal spot size: x, y in pixels, z in degrees
    double m_pixToDeg;
    double m_frameToDeg;
};

// One set of transforms; every matrix acts on column vectors (dx, dy, dz) or (px, py, pz).
class Xform {
  public:
    Xform();

    // m_pToX and m_hToX as the inverses of the forward matrices, in that order.
    void updateInverses();

    xrayc::DMatrix m_xToP;  // detector to profile
    xrayc::DMatrix m_xToH;  // detector to index offsets
    xrayc::DMatrix m_pToX;
    xrayc::DMatrix m_hToX;
};

class Xforms {
  public:
    typedef xrayc::DVector DVector;
    typedef xrayc::DMatrix DMatrix;

    Xforms();

    // Rebuilds the whole object for one spot. widnom has no effect.
    void computeProfileTransform(const DVector& V, const CoordXYRaw& xyraw, const double& rot1,
                                 const SangAngles& sangles, const double& widnom,
                                 const XformSpotParam& xspot, const xrayc::FVector& dlambda,
                                 const Orientation& ori, bool bDeconvolveA12);
    // The spot's basis vectors at scan angle rot1: m_rlvp, m_refl, m_surfA, m_surfB, m_pathC.
    void computeProfileBasis(const DVector& V, const SangAngles& sangles, const double& rot1,
                             const Orientation& ori);
    // The exact profile coordinates of one detector offset; hkl (the fractional indices of the
    // offset position) and zpathangle (its angle along the diffracted beam) may be null.
    void xyzToPxyz(const double& dx, const double& dy, const double& dz, DVector* pxyz,
                   DVector* hkl, double* zpathangle) const;

    // Centre shift at scan offset dz_deg and full extents of the nominal spot carried into
    // this spot's detector space, in pixels (doublet transforms).
    void xyExtentPix(const double& dz_deg, double* xcen_pix, double* ycen_pix, double* xextent_pix,
                     double* yextent_pix) const;
    // Full widths along px, py, pz of the ellipsoid whose full detector-space axes are xyz.
    void xformProfileBounds(const DVector& xyz, DVector* profext) const;
    // Per-axis factors carrying this spot's size to the nominal one; as many as toNominal holds.
    void xformXYZToNominal(DVector* toNominal) const;
    double zStretch() const;
    double zExtentDeg() const;

    void print(PXFORM_PUTLINEFUNC putline) const;

    // ---- the preferred transform: the singlet when m_bPreferSinglet, else the doublet
    const DMatrix& xToP() const { return preferred().m_xToP; }
    const DMatrix& xToH() const { return preferred().m_xToH; }
    const DMatrix& pToX() const { return preferred().m_pToX; }
    const DMatrix& hToX() const { return preferred().m_hToX; }
    const DMatrix& xToPDoublet() const { return m_doublet.m_xToP; }
    const DMatrix& xToHDoublet() const { return m_doublet.m_xToH; }
    const DMatrix& pToXDoublet() const { return m_doublet.m_pToX; }
    const DMatrix& hToXDoublet() const { return m_doublet.m_hToX; }
    const DMatrix& xToPSinglet() const { return m_singlet.m_xToP; }
    const DMatrix& xToHSinglet() const { return m_singlet.m_xToH; }
    const DMatrix& pToXSinglet() const { return m_singlet.m_pToX; }
    const DMatrix& hToXSinglet() const { return m_singlet.m_hToX; }
    const Xform& doubletXforms() const { return m_doublet; }
    const Xform& singletXforms() const { return m_singlet; }

    const DVector& rlvp() const { return m_rlvp; }
    const DVector& refl() const { return m_refl; }
    const DVector& surfA() const { return m_surfA; }
    const DVector& surfB() const { return m_surfB; }
    const DVector& pathC() const { return m_pathC; }

    double xyzToPx(const double& dx, const double& dy, const double& dz) const {
        return row(xToP(), 0, dx, dy, dz);
    }
    double xyzToPy(const double& dx, const double& dy, const double& dz) const {
        return row(xToP(), 1, dx, dy, dz);
    }
    double xyzToPz(const double& dx, const double& dy, const double& dz) const {
        return row(xToP(), 2, dx, dy, dz);
    }
    double xyzToPx(const DVector& xyz) const { return row(xToP(), 0, xyz); }
    double xyzToPy(const DVector& xyz) const { return row(xToP(), 1, xyz); }
    double xyzToPz(const DVector& xyz) const { return row(xToP(), 2, xyz); }
    void xyzToPxyzLinear(const DVector& xyz, DVector* pxyz) const {
        for (int i = 0; i < 3; ++i) pxyz->az(i) = row(xToP(), i, xyz);
    }
    double xyzToH(const double& dx, const double& dy, const double& dz) const {
        return row(xToH(), 0, dx, dy, dz);
    }
    double xyzToK(const double& dx, const double& dy, const double& dz) const {
        return row(xToH(), 1, dx, dy, dz);
    }
    double xyzToL(const double& dx, const double& dy, const double& dz) const {
        return row(xToH(), 2, dx, dy, dz);
    }
    double xyzToH(const DVector& xyz) const { return row(xToH(), 0, xyz); }
    double xyzToK(const DVector& xyz) const { return row(xToH(), 1, xyz); }
    double xyzToL(const DVector& xyz) const { return row(xToH(), 2, xyz); }

    double dPxdX() const { return xToP().az(0, 0); }
    double dPydX() const { return xToP().az(1, 0); }
    double dPzdX() const { return xToP().az(2, 0); }
    double dPxdY() const { return xToP().az(0, 1); }
    double dPydY() const { return xToP().az(1, 1); }
    double dPzdY() const { return xToP().az(2, 1); }
    double dHdX() const { return xToH().az(0, 0); }
    double dKdX() const { return xToH().az(1, 0); }
    double dLdX() const { return xToH().az(2, 0); }
    double dHdY() const { return xToH().az(0, 1); }
    double dKdY() const { return xToH().az(1, 1); }
    double dLdY() const { return xToH().az(2, 1); }

    // The spot's extent along the scan in frames of width w (1 for a zero width).
    double zExtentFrames(const double& w) const;

    // Multiplies row r of both forward profile matrices by s[r], then the inverses.
    void scaleProfile(const DVector& s);
    void updateInverses();

    Xform m_doublet;
    Xform m_singlet;
    DVector m_rlvp;
    DVector m_refl;
    DVector m_surfA;
    DVector m_surfB;
    DVector m_pathC;
    XformSpotParam m_spot;
    DMatrix m_oi;
    DVector m_detpar;
    DVector m_xtltrans;
    DVector m_v0;
    SangAngles m_zeros;
    SangAngles m_sangs;
    CoordXYRaw m_xyraw;
    double m_rot;
    double m_wave;
    double m_rwave;
    double m_dpix;
    // Motion of the reciprocal-lattice point along the diffracted beam per degree of scan,
    // relative to its length.
    double m_pathlength;
    bool m_bPreferSinglet;

  private:
    const Xform& preferred() const { return m_bPreferSinglet ? m_singlet : m_doublet; }
    static double row(const DMatrix& m, int r, double dx, double dy, double dz) {
        return m.az(r, 0) * dx + m.az(r, 1) * dy + m.az(r, 2) * dz;
    }
    static double row(const DMatrix& m, int r, const DVector& xyz) {
        return row(m, r, xyz.az(0), xyz.az(1), xyz.az(2));
    }
};

// The run's nominal transform, default-constructed at the first call; the engine assigns the
// nominal spot's transform to it on the main thread before the pool works on spots.
Xforms& xformNominalXforms();

// The nominal crossing rate that xformXYZStretch measures spots against (1 until a nominal call
// records one).
double xformNominalRate();

// The crossing rate of a spot without a full transform. With dvdz it receives the spot's rate
// relative to the nominal rate and, when dxydz is given, the spot's raw-pixel motion per degree
// of scan. Without dvdz the call is a nominal one: it records this spot's rate as the nominal
// rate, or with bResetNominal sets it back to 1; only the main thread may make it.
// widnom, xspot and dlambda have no effect.
void xformXYZStretch(const xrayc::DVector& V, const CoordXYRaw& xyraw, const double& rot1,
                     const SangAngles& sangles, const double& widnom, const XformSpotParam& xspot,
                     const xrayc::FVector& dlambda, const Orientation& ori, bool bResetNominal,
                     double* dvdz, CoordXYRaw* dxydz);
