// The profile box: one spot (or a model, a variance, a mask) in profile space as a float cube
// over z (along the scan), y and x, centred on the spot, with its measures, interpolation,
// listing, and the smearing of observed pixels into it.
#pragma once

#include <string>

#include "profiles/skew3lib.h"
#include "xrayc/cub_lib.h"
#include "xrayc/vec_lib.h"

// Line writer of the listings: 0 when the line was written.
typedef int (*PPUTLINEFUNC)(const std::string& line);

// Marks a voxel that holds no data; below -9998 counts as excluded.
const float PROF_EMPTY = -9999.0f;

// Which quantity of each pixel a conversion from a pixel set writes into a box; classes
// become 1 (the pixel is of that class) or 0.
enum ProfExtractionType : int {
    PROF_INTENSITY = 0,
    PROF_SMOOTHED = 1,
    PROF_VARIANCE = 2,
    PROF_SEED = 3,
    PROF_BG = 4,
    PROF_IGNORE = 5,
};

// One pixel of a z section, in box coordinates relative to the centre.
struct PutSmearedZPoint {
    float py;
    float px;
    float pval;
    float vval;
};

class Profile : public xrayc::XCCube<float> {
  public:
    // A box of the current default half-widths, all voxels 0.
    Profile();
    // A box of the given half-widths with every voxel set to val.
    Profile(const float& val, int zhalf, int yhalf, int xhalf);
    Profile(const Profile& p);
    ~Profile() override;
    // Deep copy of extents, origins and voxels; half-widths follow the extents.
    Profile& operator=(const Profile& p);
    Profile& operator=(const float& val);

    // Re-makes the box with new half-widths when they differ (contents then undefined).
    void resize(int zhalf, int yhalf, int xhalf);
    // Re-makes the box with the half-widths of p when its extents differ.
    void conformSize(const Profile& p);

    // Class-wide settings, changed on the main thread only while no pool work runs.
    static void setDefaultSize(int zhalf, int yhalf, int xhalf);
    static void getDefaultHalf(int* zhalf, int* yhalf, int* xhalf);
    static void getDefaultDim(int* nz, int* ny, int* nx);
    template <class V>
    static void getDefaultHalfXYZ(V* v) {
        put3(v, m_dfltxhalf, m_dfltyhalf, m_dfltzhalf);
    }
    template <class V>
    static void getDefaultDimXYZ(V* v) {
        put3(v, 2 * m_dfltxhalf + 1, 2 * m_dfltyhalf + 1, 2 * m_dfltzhalf + 1);
    }
    static void setSmear(float zsmear, float ysmear, float xsmear);
    static void setSmearXYZ(const xrayc::FVector& v);
    static void setSmearXYZ(const xrayc::DVector& v);

    int profzdim() const { return 2 * m_profzhalf + 1; }
    int profydim() const { return 2 * m_profyhalf + 1; }
    int profxdim() const { return 2 * m_profxhalf + 1; }
    int profzhalf() const { return m_profzhalf; }
    int profyhalf() const { return m_profyhalf; }
    int profxhalf() const { return m_profxhalf; }
    int profzorig() const { return -m_profzhalf; }
    int profyorig() const { return -m_profyhalf; }
    int profxorig() const { return -m_profxhalf; }
    float profzsmear() const { return m_zsmear; }
    float profysmear() const { return m_ysmear; }
    float profxsmear() const { return m_xsmear; }
    template <class V>
    void profdimXYZ(V* v) const {
        put3(v, profxdim(), profydim(), profzdim());
    }
    template <class V>
    void profhalfXYZ(V* v) const {
        put3(v, m_profxhalf, m_profyhalf, m_profzhalf);
    }
    template <class V>
    void proforigXYZ(V* v) const {
        put3(v, -m_profxhalf, -m_profyhalf, -m_profzhalf);
    }
    template <class V>
    void profsmearXYZ(V* v) const {
        put3(v, m_xsmear, m_ysmear, m_zsmear);
    }

    bool isEmpty(int i) const { return m_pData[i] < -9998.0f; }
    bool isEmpty(int z, int y, int x) const { return (*this)(z, y, x) < -9998.0f; }
    bool isInside(float z, float y, float x) const;
    bool isInside(double z, double y, double x) const;

    // Measures. Coordinates are relative to the box centre; three-vectors hold x, y, z.
    // Sum of the voxels at or above thresh (times the largest voxel when bRelative).
    float sum(float thresh, bool bRelative) const;
    // Scales the present voxels to unit sum (as sum() counts it); returns the sum before.
    float normalize(float thresh, bool bRelative);
    // Trilinear value at (z, y, x) and the share of its weight on corners above thresh;
    // false, writing nothing, outside the box.
    bool interp(float z, float y, float x, float thresh, float* val, float* frac) const;
    // The ideal Gaussian exp(-4 r^2) inside the ellipsoid touching the faces, unit sum.
    void fillGaussian();
    // Share of the box spanned by voxels at or above thresh, highest face value per axis
    // relative to the peak, fraction of voxels used, and the peak.
    void getExtents(float thresh, xrayc::FVector* ext, xrayc::FVector* facemax,
                    float* usedfrac = nullptr, float* peak = nullptr) const;
    // Value-weighted mean squares of the coordinates about the centre.
    void moment2(xrayc::FVector* m2, float thresh) const;
    // Value- (or squared-value-) weighted mean position, optionally within mask > 0.
    void centroid(xrayc::FVector* c, float thresh, bool bSquare,
                  const Profile* mask = nullptr) const;
    // Correlation with the ideal Gaussian of the same box, shrunk by the negative share.
    double fm() const;
    // Sum over the other two axes onto axis 0 (x), 1 (y) or 2 (z).
    void project(int axis, xrayc::DVector* out) const;
    // Each axis shrunk about the centre by its factor and moved by its shift (in output
    // voxels), into out (another box of the same extents); -1 when the extents differ.
    int minify(const float& fz, const float& fy, const float& fx, const float& sz, const float& sy,
               const float& sx, Profile* out, bool bVariance) const;
    // Text listing of the box, sections side by side as the line width allows.
    int print(const std::string& title, PPUTLINEFUNC putline, int linesize, float scale) const;

    // Spreading pixels into the box with the tent kernel of the smear half-widths; the
    // variance box has the same extents and receives vval by the same weights.
    bool putSmeared(bool b2D, float z, float y, float x, float val, float var, Profile* varp);
    void putSmearedZSec(bool b2D, const PutSmearedZPoint* pts, int n, float z, Profile* varp);
    // On a mask box: whether the smear window at (z, y, x) touches it; a negative mark
    // also marks the touched voxels.
    bool isInsideMask(float z, float y, float x, int mark);
    // Peak mask into mask (same half-widths): a threshold above 9.9e29 asks for skewness
    // segmentation of the box (the 2-D flag then collapses each column's peak onto plane 0),
    // any other threshold marks the voxels at or above it. bThreshUsed tells which was done.
    SkewCompletion makeMask(bool b2D, const Profile& varprof, Profile* mask, float thresh,
                            bool* bThreshUsed = nullptr) const;
    // The box as the calling thread's pixel set (x of the set along z of the box, z along x):
    // present voxels are background, excluded ones ignore and counted in nExcluded. Valid
    // until the thread converts the next box.
    Skew3Pixels* profileToSkewPixels(const Profile& varprof, int* nExcluded) const;
    // Writes the named quantity of every pixel of a set of this box's shape into the box.
    void skewPixelsToProfile(const Skew3Pixels& s, ProfExtractionType type);

    // Removes isolated spikes and holes inside and lone face voxels at or above thresh.
    void despike(float thresh, Profile* varp = nullptr);

    int m_profzhalf;
    int m_profyhalf;
    int m_profxhalf;

    // Read-only views of the default box and smear, which live in prof_lib.cpp's state and
    // change only through setDefaultSize and setSmear.
    static const int& m_dfltzhalf;
    static const int& m_dfltyhalf;
    static const int& m_dfltxhalf;
    static const float& m_zsmear;
    static const float& m_ysmear;
    static const float& m_xsmear;

  private:
    // Re-shaping through the cube would leave the half-widths behind.
    using xrayc::XCCube<float>::assign;
    using xrayc::XCCube<float>::refCopy;
    using xrayc::XCCube<float>::setDataPointer;
    using xrayc::XCArray<float>::reform;

    template <class V, class T>
    static void put3(V* v, T x, T y, T z) {
        if (v->nEl() != 3 || v->nDimen() != 1) v->resize(3, 0);
        (*v)(v->origin()) = x;
        (*v)(v->origin() + 1) = y;
        (*v)(v->origin() + 2) = z;
    }
    void halvesFromExtents();
    // Linear position of voxel (z, y, x).
    int lin(int z, int y, int x) const {
        return (z + m_profzhalf) + m_n0 * ((y + m_profyhalf) + m_n1 * (x + m_profxhalf));
    }
};
