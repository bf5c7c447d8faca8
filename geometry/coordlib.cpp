#include "geometry/coordlib.h"

#include <algorithm>
#include <cmath>

#include "geometry/spa_lib.h"
#include "xrayc/err_lib.h"

namespace {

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

int mnRows = -1;
int mnCols = -1;
float mfRowScale = 1.0f;
float mfColScale = 1.0f;
float mfXBeam = -1000000.0f;
float mfYBeam = -1000000.0f;
int mbLinear = 0;
int mLastError = 0;

inline void needFrameSize(int line) {
    if (mnRows < 0) throw CoordErrFrameSize(line);
}

inline void needBeam(int line) {
    if (mfXBeam < -900000.0f || std::isnan(mfXBeam)) throw CoordErrBeam(line);
}

// Raw to corrected and corrected to raw. The argument is first rounded to float, as every
// intermediate position is, and then mapped in double precision.
inline void F(double x, double y, double* ox, double* oy) {
    const double fx = static_cast<float>(x), fy = static_cast<float>(y);
    if (mbLinear) {
        *ox = fx;
        *oy = fy;
    } else {
        spaTables()->xyFrRaw(fx, fy, ox, oy);
    }
}

inline void T(double x, double y, double* ox, double* oy) {
    const double fx = static_cast<float>(x), fy = static_cast<float>(y);
    if (mbLinear) {
        *ox = fx;
        *oy = fy;
    } else {
        spaTables()->xyToRaw(fx, fy, ox, oy);
    }
}

// Rows are counted from the top of the frame, user y from the bottom: hence R - 1 - y.
inline double flip(double y) {
    return static_cast<double>(mnRows) - 1.0 - y;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Module state

void coordSetFrameSize(int nRows, int nCols) {
    mnRows = nRows;
    mnCols = nCols;
    if (nRows <= 0 && nCols <= 0) return;
    const float s = static_cast<float>(512.0 / std::max(nRows, nCols));
    if (nRows > 0) mfRowScale = s;
    if (nCols > 0) mfColScale = s;
}

int coordGetFrameRows() {
    return mnRows;
}
int coordGetFrameColumns() {
    return mnCols;
}

void coordSetUnwarpedBeamCenter(float x, float y) {
    mfXBeam = x;
    mfYBeam = y;
}

void coordGetUnwarpedBeamCenter(float* x, float* y) {
    *x = mfXBeam;
    *y = mfYBeam;
}

void coordSetLinear(bool bLinear) {
    mbLinear = bLinear ? 1 : 0;
}

bool coordGetLinear() {
    return mbLinear != 0;
}

int coordGetLastError() {
    const int e = mLastError;
    mLastError = 0;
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
    m_x = static_cast<float>(static_cast<double>(c.m_x) / mfColScale);
    m_y = static_cast<float>(flip(static_cast<double>(c.m_y) / mfRowScale));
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
    T(static_cast<double>(mfXBeam) + c.m_x, static_cast<double>(mfYBeam) - c.m_y, &x, &y);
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
    m_x = static_cast<float>(static_cast<double>(mfXBeam) + c.m_x);
    m_y = static_cast<float>(static_cast<double>(mfYBeam) - c.m_y);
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
    F(static_cast<double>(c.m_x) / mfColScale, flip(static_cast<double>(c.m_y) / mfRowScale), &x,
      &y);
    m_x = static_cast<float>(x);
    m_y = static_cast<float>(y);
}

// ---------------------------------------------------------------------------------------
// Geometric

CoordXYGeo::CoordXYGeo(const CoordXYCor& c) {
    needBeam(__LINE__);
    m_x = static_cast<float>(static_cast<double>(c.m_x) - mfXBeam);
    m_y = static_cast<float>(static_cast<double>(mfYBeam) - c.m_y);
}

CoordXYGeo::CoordXYGeo(const CoordXYRaw& c) {
    needBeam(__LINE__);
    double x, y;
    F(c.m_x, c.m_y, &x, &y);
    m_x = static_cast<float>(x - mfXBeam);
    m_y = static_cast<float>(mfYBeam - y);
}

CoordXYGeo::CoordXYGeo(const CoordXYUser& c) {
    needFrameSize(__LINE__);
    needBeam(__LINE__);
    double x, y;
    F(c.m_x, flip(c.m_y), &x, &y);
    m_x = static_cast<float>(x - mfXBeam);
    m_y = static_cast<float>(mfYBeam - y);
}

CoordXYGeo::CoordXYGeo(const CoordXYUser512& c) {
    needFrameSize(__LINE__);
    needBeam(__LINE__);
    double x, y;
    F(static_cast<double>(c.m_x) / mfColScale, flip(static_cast<double>(c.m_y) / mfRowScale), &x,
      &y);
    m_x = static_cast<float>(x - mfXBeam);
    m_y = static_cast<float>(mfYBeam - y);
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
    m_x = static_cast<float>(static_cast<double>(c.m_x) / mfColScale);
    m_y = static_cast<float>(static_cast<double>(c.m_y) / mfRowScale);
}

CoordXYUser::CoordXYUser(const CoordXYCor& c) {
    needFrameSize(__LINE__);
    double x, y;
    T(c.m_x, c.m_y, &x, &y);
    m_x = static_cast<float>(x);
    m_y = static_cast<float>(flip(y));
}

CoordXYUser::CoordXYUser(const CoordXYGeo& c) {
    needBeam(__LINE__);
    needFrameSize(__LINE__);
    double x, y;
    T(static_cast<double>(mfXBeam) + c.m_x, static_cast<double>(mfYBeam) - c.m_y, &x, &y);
    m_x = static_cast<float>(x);
    m_y = static_cast<float>(flip(y));
}

// ---------------------------------------------------------------------------------------
// User, 512-pixel scale

CoordXYUser512::CoordXYUser512(const CoordXYRaw& c) {
    needFrameSize(__LINE__);
    m_x = static_cast<float>(static_cast<double>(c.m_x) * mfColScale);
    m_y = static_cast<float>(flip(c.m_y) * mfRowScale);
}

CoordXYUser512::CoordXYUser512(const CoordXYUser& c) {
    needFrameSize(__LINE__);
    m_x = static_cast<float>(static_cast<double>(c.m_x) * mfColScale);
    m_y = static_cast<float>(static_cast<double>(c.m_y) * mfRowScale);
}

CoordXYUser512::CoordXYUser512(const CoordXYCor& c) {
    needFrameSize(__LINE__);
    double x, y;
    T(c.m_x, c.m_y, &x, &y);
    m_x = static_cast<float>(x * mfColScale);
    m_y = static_cast<float>(flip(y) * mfRowScale);
}

CoordXYUser512::CoordXYUser512(const CoordXYGeo& c) {
    needBeam(__LINE__);
    needFrameSize(__LINE__);
    double x, y;
    T(static_cast<double>(mfXBeam) + c.m_x, static_cast<double>(mfYBeam) - c.m_y, &x, &y);
    m_x = static_cast<float>(x * mfColScale);
    m_y = static_cast<float>(flip(y) * mfRowScale);
}
