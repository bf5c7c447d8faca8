// The module's state (frame size, beam centre, linear switch) is CoordState s_coord below,
// written only by the coordSet* functions.
#include "geometry/coordlib.h"

#include <algorithm>
#include <cmath>

#include "geometry/spa_lib.h"
#include "xrayc/err_lib.h"

namespace {

// Converts detector positions between raw, corrected, geometric, user and 512-scaled user systems,
// using one shared frame size, beam centre and linear switch. The corrected and geometric systems
// lie on one side of the spatial correction and the raw and user systems on the other, so a
// conversion that crosses goes through F or T, with row flips and scaling done on the raw side and
// beam offsets on the corrected side. The setters must run first: a conversion that needs an unset
// frame size or beam centre throws. Results depend on the state at the moment of construction;
// existing positions don't follow later changes.
const char* const Facility = "COORD";
const int FacilityNumber = 2008;
const int DbgLevel = 10;

class CoordErr : public xrayc::XCErr {
  public:
    CoordErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class CoordErrFrameSize : public CoordErr {
  public:
    explicit CoordErrFrameSize(int line)
        : CoordErr(1, line, "Coordinate conversion attempted without prior framesize set") {}
};

class CoordErrBeam : public CoordErr {
  public:
    explicit CoordErrBeam(int line)
        : CoordErr(3, line, "Coordinate conversion attempted without beam center set") {}
};

// Written only by the coordSet* functions.
struct CoordState {
    int mnRows = -1;
    // Returned by its getter only; the conversions test and use just the row count.
    int mnCols = -1;
    // Factors from full-size pixels to the 512 scale: multiply to enter user-512, divide to leave
    // it.
    float mfRowScale = 1.0f;
    float mfColScale = 1.0f;
    // Far outside any detector, so it marks the centre as unset; needBeam tests against -900000
    // rather than for equality.
    float mfXBeam = -1000000.0f;
    float mfYBeam = -1000000.0f;
    int mbLinear = 0;
    int mLastError = 0;
};
CoordState s_coord;

// The caller passes its own __LINE__, so the error points to the conversion and not to this
// helper. Zero rows count as set.
inline void needFrameSize(int line) {
    if (s_coord.mnRows < 0) throw CoordErrFrameSize(line);
}

// x stands for the pair, as the setter stores both together. NaN needs its own test because it
// compares false with the limit.
inline void needBeam(int line) {
    if (s_coord.mfXBeam < -900000.0f || std::isnan(s_coord.mfXBeam)) throw CoordErrBeam(line);
}

// Raw to corrected and corrected to raw. The argument is first rounded to float, as every
// intermediate position is, and then mapped in double precision.
inline void F(double x, double y, double* ox, double* oy) {
    // Rounding here gives a direct conversion the same table input as one that goes through a
    // stored float position.
    const double fx = static_cast<float>(x), fy = static_cast<float>(y);
    // In linear mode the spatial tables aren't consulted at all.
    if (s_coord.mbLinear) {
        *ox = fx;
        *oy = fy;
    } else {
        spaTables()->xyFrRaw(fx, fy, ox, oy);
    }
}

inline void T(double x, double y, double* ox, double* oy) {
    const double fx = static_cast<float>(x), fy = static_cast<float>(y);
    if (s_coord.mbLinear) {
        *ox = fx;
        *oy = fy;
    } else {
        spaTables()->xyToRaw(fx, fy, ox, oy);
    }
}

// Rows are counted from the top of the frame, user y from the bottom: hence R - 1 - y.
inline double flip(double y) {
    // Its own inverse, so it serves both directions: with 1024 rows, 0 becomes 1023 and 1023
    // becomes 0.
    return static_cast<double>(s_coord.mnRows) - 1.0 - y;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Module state

void coordSetFrameSize(int nRows, int nCols) {
    // Stored before the early return, so negative sizes put the module back to unset while the
    // scales stay as they were.
    s_coord.mnRows = nRows;
    s_coord.mnCols = nCols;
    if (nRows <= 0 && nCols <= 0) return;
    // The larger side sets one scale for both axes, which keeps the aspect ratio: 768 rows by 1024
    // columns give 0.5, a 384 by 512 area. The return above guarantees a positive divisor.
    const float s = static_cast<float>(512.0 / std::max(nRows, nCols));
    if (nRows > 0) s_coord.mfRowScale = s;
    if (nCols > 0) s_coord.mfColScale = s;
}

int coordGetFrameRows() {
    return s_coord.mnRows;
}
int coordGetFrameColumns() {
    return s_coord.mnCols;
}

void coordSetUnwarpedBeamCenter(float x, float y) {
    s_coord.mfXBeam = x;
    s_coord.mfYBeam = y;
}

void coordGetUnwarpedBeamCenter(float* x, float* y) {
    *x = s_coord.mfXBeam;
    *y = s_coord.mfYBeam;
}

void coordSetLinear(bool bLinear) {
    s_coord.mbLinear = bLinear ? 1 : 0;
}

bool coordGetLinear() {
    return s_coord.mbLinear != 0;
}

int coordGetLastError() {
    const int e = s_coord.mLastError;
    s_coord.mLastError = 0;
    return e;
}

// ---------------------------------------------------------------------------------------
// Raw

CoordXYRaw::CoordXYRaw(const CoordXYUser& c) {
    needFrameSize(__LINE__);
    m_x = c.m_x;
    m_y = static_cast<float>(flip(c.m_y));
}

CoordXYRaw::CoordXYRaw(const CoordXYUser512& c) {
    needFrameSize(__LINE__);
    // Unscale before flipping, since flip counts full-size rows: with 1024 rows and scale 0.5, y =
    // 100 becomes 200, then row 823.
    m_x = static_cast<float>(static_cast<double>(c.m_x) / s_coord.mfColScale);
    m_y = static_cast<float>(flip(static_cast<double>(c.m_y) / s_coord.mfRowScale));
}

CoordXYRaw::CoordXYRaw(const CoordXYCor& c) {
    double x, y;
    T(c.m_x, c.m_y, &x, &y);
    m_x = static_cast<float>(x);
    m_y = static_cast<float>(y);
}

CoordXYRaw::CoordXYRaw(const CoordXYGeo& c) {
    needBeam(__LINE__);
    double x, y;
    // Geometric y points up and corrected y down, hence plus for x and minus for y: beam (512,
    // 500) and offset (10, 20) give corrected (522, 480).
    T(static_cast<double>(s_coord.mfXBeam) + c.m_x, static_cast<double>(s_coord.mfYBeam) - c.m_y,
      &x, &y);
    m_x = static_cast<float>(x);
    m_y = static_cast<float>(y);
}

// ---------------------------------------------------------------------------------------
// Corrected

CoordXYCor::CoordXYCor(const CoordXYRaw& c) {
    double x, y;
    F(c.m_x, c.m_y, &x, &y);
    m_x = static_cast<float>(x);
    m_y = static_cast<float>(y);
}

CoordXYCor::CoordXYCor(const CoordXYGeo& c) {
    needBeam(__LINE__);
    // Both systems are already corrected, so only the origin and the y direction change.
    m_x = static_cast<float>(static_cast<double>(s_coord.mfXBeam) + c.m_x);
    m_y = static_cast<float>(static_cast<double>(s_coord.mfYBeam) - c.m_y);
}

CoordXYCor::CoordXYCor(const CoordXYUser& c) {
    needFrameSize(__LINE__);
    double x, y;
    F(c.m_x, flip(c.m_y), &x, &y);
    m_x = static_cast<float>(x);
    m_y = static_cast<float>(y);
}

CoordXYCor::CoordXYCor(const CoordXYUser512& c) {
    needFrameSize(__LINE__);
    double x, y;
    F(static_cast<double>(c.m_x) / s_coord.mfColScale,
      flip(static_cast<double>(c.m_y) / s_coord.mfRowScale), &x, &y);
    m_x = static_cast<float>(x);
    m_y = static_cast<float>(y);
}

// ---------------------------------------------------------------------------------------
// Geometric

CoordXYGeo::CoordXYGeo(const CoordXYCor& c) {
    needBeam(__LINE__);
    m_x = static_cast<float>(static_cast<double>(c.m_x) - s_coord.mfXBeam);
    m_y = static_cast<float>(static_cast<double>(s_coord.mfYBeam) - c.m_y);
}

CoordXYGeo::CoordXYGeo(const CoordXYRaw& c) {
    needBeam(__LINE__);
    double x, y;
    F(c.m_x, c.m_y, &x, &y);
    // Subtracts from the unrounded double, so the last digit can differ from going through a
    // stored CoordXYCor.
    m_x = static_cast<float>(x - s_coord.mfXBeam);
    m_y = static_cast<float>(s_coord.mfYBeam - y);
}

CoordXYGeo::CoordXYGeo(const CoordXYUser& c) {
    // With both settings missing, the frame size error is the one raised here; the
    // geometric-to-user conversions test the beam first.
    needFrameSize(__LINE__);
    needBeam(__LINE__);
    double x, y;
    F(c.m_x, flip(c.m_y), &x, &y);
    m_x = static_cast<float>(x - s_coord.mfXBeam);
    m_y = static_cast<float>(s_coord.mfYBeam - y);
}

CoordXYGeo::CoordXYGeo(const CoordXYUser512& c) {
    needFrameSize(__LINE__);
    needBeam(__LINE__);
    double x, y;
    F(static_cast<double>(c.m_x) / s_coord.mfColScale,
      flip(static_cast<double>(c.m_y) / s_coord.mfRowScale), &x, &y);
    m_x = static_cast<float>(x - s_coord.mfXBeam);
    m_y = static_cast<float>(s_coord.mfYBeam - y);
}

// ---------------------------------------------------------------------------------------
// User

CoordXYUser::CoordXYUser(const CoordXYRaw& c) {
    needFrameSize(__LINE__);
    m_x = c.m_x;
    m_y = static_cast<float>(flip(c.m_y));
}

CoordXYUser::CoordXYUser(const CoordXYUser512& c) {
    needFrameSize(__LINE__);
    // No flip: both user systems count y from the bottom.
    m_x = static_cast<float>(static_cast<double>(c.m_x) / s_coord.mfColScale);
    m_y = static_cast<float>(static_cast<double>(c.m_y) / s_coord.mfRowScale);
}

CoordXYUser::CoordXYUser(const CoordXYCor& c) {
    needFrameSize(__LINE__);
    double x, y;
    // The tables work on raw rows, so the flip has to follow the mapping.
    T(c.m_x, c.m_y, &x, &y);
    m_x = static_cast<float>(x);
    m_y = static_cast<float>(flip(y));
}

CoordXYUser::CoordXYUser(const CoordXYGeo& c) {
    needBeam(__LINE__);
    needFrameSize(__LINE__);
    double x, y;
    T(static_cast<double>(s_coord.mfXBeam) + c.m_x, static_cast<double>(s_coord.mfYBeam) - c.m_y,
      &x, &y);
    m_x = static_cast<float>(x);
    m_y = static_cast<float>(flip(y));
}

// ---------------------------------------------------------------------------------------
// User, 512-pixel scale

CoordXYUser512::CoordXYUser512(const CoordXYRaw& c) {
    needFrameSize(__LINE__);
    m_x = static_cast<float>(static_cast<double>(c.m_x) * s_coord.mfColScale);
    // Flip in full-size rows, then scale: with 1024 rows, raw row 0 becomes 1023, then 511.5.
    m_y = static_cast<float>(flip(c.m_y) * s_coord.mfRowScale);
}

CoordXYUser512::CoordXYUser512(const CoordXYUser& c) {
    needFrameSize(__LINE__);
    m_x = static_cast<float>(static_cast<double>(c.m_x) * s_coord.mfColScale);
    m_y = static_cast<float>(static_cast<double>(c.m_y) * s_coord.mfRowScale);
}

CoordXYUser512::CoordXYUser512(const CoordXYCor& c) {
    needFrameSize(__LINE__);
    double x, y;
    T(c.m_x, c.m_y, &x, &y);
    m_x = static_cast<float>(x * s_coord.mfColScale);
    m_y = static_cast<float>(flip(y) * s_coord.mfRowScale);
}

CoordXYUser512::CoordXYUser512(const CoordXYGeo& c) {
    needBeam(__LINE__);
    needFrameSize(__LINE__);
    double x, y;
    T(static_cast<double>(s_coord.mfXBeam) + c.m_x, static_cast<double>(s_coord.mfYBeam) - c.m_y,
      &x, &y);
    m_x = static_cast<float>(x * s_coord.mfColScale);
    m_y = static_cast<float>(flip(y) * s_coord.mfRowScale);
}
