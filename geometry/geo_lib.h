// Diffraction geometry: detector positions to diffracted rays, reciprocal-lattice vectors and
// Miller indices; reflection position prediction; Lorentz, polarisation and absorption
// factors; and the cell, B-matrix and orientation-matrix utilities. Angles are degrees,
// lengths on the detector pixels of the current frame, wavelengths Angstrom.
#pragma once

#include "geometry/coordlib.h"
#include "geometry/ori_lib.h"
#include "geometry/physchar.h"
#include "geometry/sang_lib.h"
#include "xrayc/arr_lib.h"
#include "xrayc/mat_lib.h"
#include "xrayc/vec_lib.h"

// Most wavelengths one multi-wavelength prediction handles.
constexpr int MAXWAVELENGTHS = 8;

// ------------------------------------------------------------ detector to reciprocal space

// Measured position on the tilted detector to the ideal plane at distance d (detpar: X-Cen,
// Y-Cen, Dist, Pitch, Roll, Yaw; rtrans: crystal translation in the detector frame).
// geoface receives the detector face normal when given.
void geoXYRawToCorrected(double xraw, double yraw, double d, const xrayc::XCVector<double>& detpar,
                         double* x, double* y, const xrayc::XCVector<double>* rtrans,
                         xrayc::XCVector<double>* geoface);
void geoXYRawToCorrected(const CoordXYGeo& xy, const Orientation& ori, CoordXYGeo* out);

// Cosines of the ray against the detector normal along x and along y.
void geoComputeParallaxCorrection(const CoordXYGeo& xygeo, const Orientation& ori, double* xcor,
                                  double* ycor);

// The exact inverse of geoXYRawToCorrected.
void geoXYCorrectedToRaw(double x, double y, double d, const xrayc::XCVector<double>& detpar,
                         double* xraw, double* yraw, const xrayc::XCVector<double>* rtrans);

// Unit laboratory ray of a position with the detector arm at swing; its 2-theta and its
// azimuth about the beam (from +y towards +z) when asked.
void geoXYToR(const CoordXYGeo& xy, double dpix, const double* detpar, const double* xtltrans,
              double swing, xrayc::XCVector<double>* r, double* ttheta, double* chi);
void geoXYToR(const CoordXYGeo& xy, const Orientation& ori, float swing, xrayc::XCVector<float>* r,
              float* ttheta, float* chi);

// Reciprocal-lattice vector (crystal's zero setting) of a position at a goniometer setting.
// A zero wavelength or a zero ray gives V = 0.
void geoXYToV(double xgeo, double ygeo, double wave, const SangAngles& sangles, double dpix,
              const double* detpar, const SangAngles& szeros, const double* xtltrans, double* v);
void geoXYToV(const CoordXYGeo& xy, const Orientation& ori, const SangAngles& sangles,
              xrayc::XCVector<double>* v);

// Fractional indices of a position; returns sin(theta)/lambda.
double geoXYToHKL(const CoordXYGeo& xy, const Orientation& ori, const SangAngles& sangles,
                  double* hkl);
// V and indices of npts positions at one setting, three floats per point; either output
// may be null.
void geoXYsToHKLs(const CoordXYGeo* xygeo, int npts, const Orientation& ori,
                  const SangAngles& sangles, float* v, float* hkl);

// Laue vector (lambda V) to unit ray direction and back; lambdaOverD = 2 sin(theta).
void geoLaueVToR(const xrayc::XCVector<double>& v, xrayc::XCVector<double>* r, double* lambdaOverD);
void geoLaueRToV(const xrayc::XCVector<double>& r, xrayc::XCVector<double>* v, double* lambdaOverD);

// ------------------------------------------------------------ prediction

// Scan angle at which v crosses the Ewald sphere (rot1 the root nearer the setting's scan
// angle, rot2 the other) and where the ray meets the detector (-9999 when it runs away from
// it). Status 0 crossing, -1 never reaches the sphere (closest approach used), 1 v along the
// scan axis (rot1 = rot2 = 0, no position).
int geoVToXY(const double* v, double wave, const SangAngles& sangles, double dpix,
             const double* detpar, const SangAngles& szeros, const double* xtltrans, double* xgeo,
             double* ygeo, double* rot1, double* rot2);
int geoVToXY(const xrayc::XCVector<double>& v, const Orientation& ori, float dlambda,
             const SangAngles& sangles, CoordXYGeo* xy, float* rot1, float* rot2);
// A prediction solved once: its roots, and the rotation, swing and ray of the root it places.
// Other detector corrections or another crystal translation place it again without solving
// (neither moves the root), to the same bits as geoVToXY gives with them.
// The matrices and rays are written only for a placeable root, and are left unset otherwise.
struct GeoSolved {
    int status = 1;           // as geoVToXY's
    double rot1 = 0;          // the root placed, with the zero added, as geoVToXY's
    bool placeable = false;   // the placed root is a number
    double rot[9], swing[9];  // column by column
    double rayS[3];           // the ray, swing frame
    double rayT[3];           // the crystal translation at the root, swing frame
};
// geoVToXY up to the position: the root placed and its ray.
int geoVSolve(const double* v, double wave, const SangAngles& sangles, const SangAngles& szeros,
              const double* xtltrans, GeoSolved* s);
// geoVSolve for n vectors v[i] with the zeros szeros[i], at one setting and translation, into
// s[i]: the same bits, with the solves, which depend on nothing but their inputs, taken a stage
// at a time over all of them so that they run side by side.
void geoVSolveMany(int n, const double (*v)[3], double wave, const SangAngles& sangles,
                   const SangAngles* szeros, const double* xtltrans, GeoSolved* s);
// The crystal translation xtltrans at a solved prediction's root, swing frame: the rayT a solve
// with xtltrans gives.
void geoSolvedTranslation(const GeoSolved& s, const double* xtltrans, double* rayT);
// Where a solved prediction meets the detector (-9999 as geoVToXY).
void geoSolvedToXY(const GeoSolved& s, double dpix, const double* detpar, double* xgeo,
                   double* ygeo);
// The tilt matrix of the detector corrections detpar (pitch, roll and yaw), made once for
// placements that share it.
struct GeoTilt {
    double t[3][3];
};
void geoTiltOf(const double* detpar, GeoTilt* tilt);
// One placement of geoSolvedToXYMany: a solved prediction, the detector corrections, and the
// crystal translation at its root (swing frame) that stands in for its own.
// Brace-initialised, a member left out is null.
struct GeoPlacement {
    const GeoSolved* s;
    const double* detpar;
    const double* rayT;   // s->rayT, or another translation's
    const GeoTilt* tilt;  // detpar's tilt made beforehand (geoTiltOf), or null
};
// geoSolvedToXY for n placements p[i] at once: the same bits, with the placements, which
// depend on nothing but their inputs, computed side by side.
void geoSolvedToXYMany(int n, const GeoPlacement* p, double dpix, double* xgeo, double* ygeo);
// One prediction per wavelength, for the first min(waves, MAXWAVELENGTHS) of them.
void geoVToXYMulti(const xrayc::XCVector<double>& v, const Orientation& ori,
                   const xrayc::XCVector<double>& waves, const SangAngles& sangles, CoordXYGeo* xy,
                   float* rot1, int* ier, float* rot2);

// What a prediction at one wavelength depends on besides the scan angle of its setting: the
// roots of the diffraction condition (scan angle less its zero, as the solver gives them) and
// the solver's status. Two settings that differ only in their scan angle give the same
// prediction, position and angle, whenever they place the same root (geoPlacedRoot).
struct GeoRoots {
    double x1 = 0, x2 = 0;
    int status = 1;
};
// The roots of v at the wavelengths waves[0 .. n-1] (at most MAXWAVELENGTHS), with the
// orientation's zeros and the fixed angles of sangles, as geoVToXY and geoVToXYMulti find them.
void geoVRoots(const double* v, const Orientation& ori, const double* waves, int n,
               const SangAngles& sangles, GeoRoots* roots);
// The root that a prediction at sangles places: of the two brought within half a turn of its
// scan angle less the zero, the nearer; 0 without roots.
double geoPlacedRoot(const GeoRoots& r, const Orientation& ori, const SangAngles& sangles);

// ------------------------------------------------------------ Lorentz and polarisation

// Correction factors of one position; each multiplies the observed intensity.
struct LpCor {
    float fLorentz;
    float fPolariz;
    float fAirAbs;
    float fFaceAbs;
    float fEfficiency;
    float fLpAF;
    float fVarLpAF;
};

// All factors of a position. With ih, ik, il all above -9999 the Lorentz term comes from
// those indices. Status 0; -2 when the ray's crossing of the detector face was not found
// (air and face-plate factors approximate); -3 no factors.
int geoXYToLp(const CoordXYGeo& xy, const Orientation& ori, const SangAngles& sangles,
              const xrayc::XCVector<float>& rotaxis, const PhysChar& sPhys, int nrows, int ncols,
              LpCor* lp, xrayc::XCVector<float>* cosI, xrayc::XCVector<float>* cosD, int ih = -9999,
              int ik = -9999, int il = -9999);
// The Lorentz term alone; status 0 or -3.
int geoXYToLorentz(const CoordXYGeo& xy, const Orientation& ori, const SangAngles& sangles,
                   const xrayc::XCVector<float>& rotaxis, const PhysChar& sPhys, int nrows,
                   int ncols, float* fLorentz);

// ------------------------------------------------------------ cells and orientation matrices

// Cells: a, b, c (Angstrom), alpha, beta, gamma (degrees); reciprocal cells alike.

// u = goniometer rotation of omega, phi, chi without tilt.
void geoUBuild(double omega, double phi, double chi, xrayc::XCMatrix<double>* u);
// angles = omega, phi, chi of u.
void geoUBreak(const xrayc::XCMatrix<double>& u, xrayc::XCVector<double>* angles);

// Imposes the equalities of a crystal system (the crystal-system codes 0..9, triclinic 1,
// monoclinic c, b, a 2..4, orthorhombic 5, tetragonal 6, hexagonal 7, rhombohedral 8,
// cubic 9); other codes change nothing.
void geoConstrain(xrayc::XCVector<double>* cell, int iCrysys);

// rcell = reciprocal cell (or the direct cell of a reciprocal one); returns 1 / volume,
// 1e35 for a zero volume.
double geoRecipCell(const double* cell, double* rcell);
void geoBBuild(const xrayc::XCVector<double>& cell, xrayc::XCMatrix<double>* trans);
// ort = U(omega, phi, chi) * B(cell).
void geoABuild(const xrayc::XCVector<double>& cell, double omega, double phi, double chi,
               xrayc::XCMatrix<double>* ort);
// Splits an orientation matrix into angles, U, B, cell and volume; every output optional.
void geoABreak(const xrayc::XCMatrix<double>& ort, xrayc::XCVector<double>* eu_ret,
               xrayc::XCMatrix<double>* u_ret, xrayc::XCMatrix<double>* b_ret,
               xrayc::XCVector<double>* cell_ret, double* vol_ret);
// Bounds of |h|, |k|, |l| for reflections with sin(theta)/lambda <= stl.
void geoHKLBounds(const xrayc::XCVector<double>& cell, double stl, int* hmax, int* kmax, int* lmax);
// Discrepancy of a reflection's direction cosines (reversed incident ci, diffracted cd,
// against the reciprocal axes) with its indices.
double geoDCosCheck(const xrayc::XCVector<double>& hkl, double wave,
                    const xrayc::XCMatrix<double>& ort, const xrayc::XCVector<double>& ci,
                    const xrayc::XCVector<double>& cd);

// Cell volume; dvoldx (optional) receives its derivatives by a, b, c and per degree of the
// angles.
double geoVolume(const double* cell, double* dvoldx = nullptr);
float geoVolume(const float* cell, float* dvoldx = nullptr);
double geoVolume(const xrayc::XCVector<double>& cell, xrayc::XCVector<double>* dvoldx);
float geoVolume(const xrayc::XCVector<float>& cell, xrayc::XCVector<float>* dvoldx);

// Direct cell of an orientation matrix (nine values column by column); returns its volume.
double geoGetCell(const double* ort, double* cell);
float geoGetCell(const float* ort, float* cell);
double geoGetCell(const xrayc::XCArray<double>& ort, xrayc::XCArray<double>* cell);
float geoGetCell(const xrayc::XCArray<float>& ort, xrayc::XCArray<float>* cell);
