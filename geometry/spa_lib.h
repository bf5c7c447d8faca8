// Spatial-distortion correction: per-tile lookup tables on a coarse node grid that map raw
// detector positions to corrected ones and back (bilinear interpolation, Newton inversion),
// the fiducial grid of a "._ix" calibration file, and the building of the tables from it.
// One process-wide set of tables, the identity until loaded.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "geometry/physchar.h"
#include "xrayc/fil_lib.h"
#include "xrayc/mat_lib.h"

using DMatrix = xrayc::XCMatrix<double>;

// Measured spot centroids of a square fiducial grid; fiducial (0, 0) is the grid's centre.
class SpaIndexedSpots {
  public:
    SpaIndexedSpots();
    SpaIndexedSpots(const SpaIndexedSpots& other);
    SpaIndexedSpots& operator=(const SpaIndexedSpots& other);
    SpaIndexedSpots& copy(const SpaIndexedSpots& other);

    // Reads a "._ix" file (name completed from dflt); every read starts from an empty grid.
    void readIndexFile(const std::string& file, const std::string& dflt);

    // Fills the fiducial (iCol, iRow) from quadratic fits along its row and its column.
    void spaQuadraticExtrapolation(int iCol, int iRow, double dSpacingPix, double fSigThresh,
                                   int iCenTileCol, int iCenTileRow, int iDetCenX, int iDetCenY);

    double& x(int ix, int iy) { return m_xcentroid(ix, iy); }
    double x(int ix, int iy) const { return m_xcentroid(ix, iy); }
    double& y(int ix, int iy) { return m_ycentroid(ix, iy); }
    double y(int ix, int iy) const { return m_ycentroid(ix, iy); }
    double& sigmas(int ix, int iy) { return m_sigmas(ix, iy); }
    double sigmas(int ix, int iy) const { return m_sigmas(ix, iy); }

    double distance() const { return m_distance; }
    void distance(double d) { m_distance = d; }
    const std::string& ixname() const { return m_ixname; }
    const std::string& floodname() const { return m_floodname; }
    double version() const { return m_version; }
    int nSpaFrameYPixels() const { return m_nSpaFrameYPixels; }
    int nSpaFrameXPixels() const { return m_nSpaFrameXPixels; }
    int nytiles() const { return m_nytiles; }
    int nxtiles() const { return m_nxtiles; }
    int nysubtable() const { return m_nysubtable; }
    int nxsubtable() const { return m_nxsubtable; }
    // 0 while no record has been read.
    int nFiducialCols() const;
    int nFiducialRows() const;
    int iorigcols() const;
    int iorigrows() const;
    bool inGrid(int ix, int iy) const {
        return ix >= iorigcols() && ix < iorigcols() + nFiducialCols() && iy >= iorigrows() &&
               iy < iorigrows() + nFiducialRows();
    }

    DMatrix m_xcentroid;
    DMatrix m_ycentroid;
    DMatrix m_sigmas;
    std::string m_ixname;
    std::string m_floodname;
    double m_distance;
    double m_version;
    int m_nSpaFrameYPixels;
    int m_nSpaFrameXPixels;
    int m_nytiles;
    int m_nxtiles;
    int m_nysubtable;
    int m_nxsubtable;
};

// One table of one tile in one direction: mapped x and y at node (i, j), which stands for
// the position (m_tStartX + i * m_tIncX, m_tStartY + j * m_tIncY).
class SpaLookup {
  public:
    SpaLookup();
    SpaLookup(const SpaLookup& other);
    SpaLookup& operator=(const SpaLookup& other);
    SpaLookup& copy(const SpaLookup& other);

    // Lays out the node grid of tile (ixtile, iytile) and disables the table.
    void init(const PhysChar& p, int nsparows, int nspacols, int ixtile, int iytile);

    // Bilinear interpolation, extrapolating linearly beyond the grid; the identity while the
    // table is disabled.
    void interpolate(double xin, double yin, double* xout, double* yout) const {
        if (!m_bIsEnabled) {
            *xout = xin;
            *yout = yin;
            return;
        }
        const int nx = m_xLookup.nrows();
        const int ny = m_xLookup.ncolumns();
        const double u = (xin - m_tStartX) / m_tIncX;
        const double v = (yin - m_tStartY) / m_tIncY;
        // the floor, except that a hair below a node still counts as that node's cell
        const int i = cell(u, nx);
        const int j = cell(v, ny);
        const double a = u - i;
        const double b = v - j;
        const double* X = m_xLookup.data() + i + nx * j;
        const double* Y = m_yLookup.data() + i + nx * j;
        *xout = (1.0 - b) * ((1.0 - a) * X[0] + a * X[1]) + b * ((1.0 - a) * X[nx] + a * X[nx + 1]);
        *yout = (1.0 - b) * ((1.0 - a) * Y[0] + a * Y[1]) + b * ((1.0 - a) * Y[nx] + a * Y[nx + 1]);
    }
    void interpolate(float xin, float yin, float* xout, float* yout) const {
        double dx, dy;
        interpolate(static_cast<double>(xin), static_cast<double>(yin), &dx, &dy);
        *xout = static_cast<float>(dx);
        *yout = static_cast<float>(dy);
    }
    void transform(double xin, double yin, double* xout, double* yout) const {
        interpolate(xin, yin, xout, yout);
    }
    void transform(float xin, float yin, float* xout, float* yout) const {
        interpolate(xin, yin, xout, yout);
    }

    // The position whose image is (xin, yin), by Newton steps on one-pixel differences,
    // held to half a frame beyond each edge.
    void inverseInterpolate(double xin, double yin, int nSpaFrameXPixels, int nSpaFrameYPixels,
                            double* xout, double* yout) const;

    // Exchange with the composite arrays of all tiles (NX * nTableX columns by NY * nTableY
    // rows, x fastest), n values per array.
    void xyFromCaller(int ixtile, int iytile, int nxtiles, int nytiles, const double* x,
                      const double* y, int n);
    void xyToCaller(int ixtile, int iytile, int nxtiles, int nytiles, int n, double* x,
                    double* y) const;

    int nTableX() const { return m_xLookup.nrows(); }
    int nTableY() const { return m_xLookup.ncolumns(); }
    bool isEnabled() const { return m_bIsEnabled; }
    void isEnabled(bool b) { m_bIsEnabled = b; }
    bool isMosaic() const { return m_bIsMosaic; }
    double tStartX() const { return m_tStartX; }
    double tStartY() const { return m_tStartY; }
    double tIncX() const { return m_tIncX; }
    double tIncY() const { return m_tIncY; }
    const DMatrix& xLookup() const { return m_xLookup; }
    const DMatrix& yLookup() const { return m_yLookup; }

    DMatrix m_xLookup;
    DMatrix m_yLookup;
    double m_tStartX;
    double m_tStartY;
    double m_tIncX;
    double m_tIncY;
    bool m_bIsMosaic;
    bool m_bIsEnabled;

  private:
    // Cell of the normalised coordinate t on an axis of n nodes, held to 0..n-2.
    static int cell(double t, int n) {
        double f = std::floor(t + 1.5e-8);
        if (!(f >= 0.0)) f = 0.0;  // NaN too
        if (f > n - 2) f = n - 2;
        return static_cast<int>(f);
    }
};

// All tables of the run: per tile (numbered ix + iy * NX) a to-raw and a from-raw table.
class SpaTables {
  public:
    SpaTables();

    void init(const PhysChar& p, int nsparows, int nspacols);

    int xyToTile(double x, double y) const {
        if (!m_bIsMosaic) return 0;
        return m_phys.getTile(x, y);
    }
    // Raw to corrected; the identity unless every table is loaded.
    void xyFrRaw(double xin, double yin, double* xout, double* yout) const {
        if (!m_bIsEnabled) {
            *xout = xin;
            *yout = yin;
            return;
        }
        m_frRaw[xyToTile(xin, yin)].interpolate(xin, yin, xout, yout);
    }
    void xyFrRaw(float xin, float yin, float* xout, float* yout) const {
        double dx, dy;
        xyFrRaw(static_cast<double>(xin), static_cast<double>(yin), &dx, &dy);
        *xout = static_cast<float>(dx);
        *yout = static_cast<float>(dy);
    }
    // Corrected to raw; the identity unless every table is loaded.
    void xyToRaw(double xin, double yin, double* xout, double* yout) const {
        if (!m_bIsEnabled) {
            *xout = xin;
            *yout = yin;
            return;
        }
        m_toRaw[xyToTile(xin, yin)].interpolate(xin, yin, xout, yout);
    }
    void xyToRaw(float xin, float yin, float* xout, float* yout) const {
        double dx, dy;
        xyToRaw(static_cast<double>(xin), static_cast<double>(yin), &dx, &dy);
        *xout = static_cast<float>(dx);
        *yout = static_cast<float>(dy);
    }

    void xyFromCaller(bool bFrRaw, const double* x, const double* y, int n, int ixtile, int iytile);
    void xyToCaller(bool bFrRaw, int n, int ixtile, int iytile, double* x, double* y) const;
    void allTablesFromCaller(const double* xtoraw, const double* ytoraw, const double* xfrraw,
                             const double* yfrraw, int n);
    void allTablesFromCaller(const float* xtoraw, const float* ytoraw, const float* xfrraw,
                             const float* yfrraw, int n);
    void allTablesToCaller(int n, double* xtoraw, double* ytoraw, double* xfrraw,
                           double* yfrraw) const;
    void allTablesToCaller(int n, float* xtoraw, float* ytoraw, float* xfrraw, float* yfrraw) const;
    void checkAllLoaded();

    void readIndexFile(const std::string& file, const std::string& dflt) {
        m_spots.readIndexFile(file, dflt);
    }
    // Builds and installs every table from m_spots; writes the "._if" and "._it" plot files
    // beside filename unless it is blank. A failure before the install keeps the old tables.
    void buildTablesFromSpots(const std::string& filename, const std::string& dflt);
    void buildSubtableFromSpots(int ixtile, int iytile);
    // Writes the tables of one direction as a plot file; returns 0 or the first write error.
    int printTables(xrayc::XCFile& f, const std::string& title, double sigthresh, bool bFrom,
                    bool bNoBad) const;

    const SpaLookup& toRaw(int itile) const { return m_toRaw[itile]; }
    const SpaLookup& frRaw(int itile) const { return m_frRaw[itile]; }
    SpaLookup& toRaw(int itile) { return m_toRaw[itile]; }
    SpaLookup& frRaw(int itile) { return m_frRaw[itile]; }
    int nSpaRows() const { return m_nSpaRows; }
    int nSpaCols() const { return m_nSpaCols; }
    bool isEnabled() const { return m_bIsEnabled; }
    int nIXFrameYPixels() const { return m_spots.nSpaFrameYPixels(); }
    int nIXFrameXPixels() const { return m_spots.nSpaFrameXPixels(); }
    double distance() const { return m_spots.distance(); }
    void distance(double d) { m_spots.distance(d); }

    std::vector<SpaLookup> m_toRaw;
    std::vector<SpaLookup> m_frRaw;
    PhysChar m_phys;
    SpaIndexedSpots m_spots;
    int m_nSpaRows;
    int m_nSpaCols;
    int m_nTileRows;
    int m_nTileCols;
    bool m_bIsEnabled;
    bool m_bIsMosaic;
};

// The process-wide tables.
SpaTables* spaTables();
// Lays the process-wide tables out for nxtiles x nytiles gapless tiles of the current
// detector over a frame of nsparows x nspacols pixels; they stay disabled until loaded.
void spaTablesInit(int nsparows, int nspacols, int nytiles, int nxtiles);
