// Detector positions as small value types, one per coordinate system: raw (frame column and
// row), corrected (after spatial-distortion correction), geometric (corrected, relative to
// the unwarped beam centre, y up), user (raw with the rows reversed) and user scaled to a
// 512-pixel frame. A position changes system only through a constructor of the target type,
// which reads this module's frame size, beam centre and linear switch and the spatial tables.
#pragma once

#include <type_traits>

class CoordXYRaw;
class CoordXYCor;
class CoordXYGeo;
class CoordXYUser;
class CoordXYUser512;

// Stores the two values as given (as floats).
#define COORD_XY_VALUE_CTORS(T)                                             \
    T() : m_x(0.0f), m_y(0.0f) {}                                           \
    template <class X, class Y>                                             \
    requires std::is_arithmetic_v<X> && std::is_arithmetic_v<Y> T(X x, Y y) \
        : m_x(static_cast<float>(x)), m_y(static_cast<float>(y)) {}

class CoordXYRaw {
  public:
    COORD_XY_VALUE_CTORS(CoordXYRaw)
    explicit CoordXYRaw(const CoordXYCor& c);
    explicit CoordXYRaw(const CoordXYGeo& c);
    explicit CoordXYRaw(const CoordXYUser& c);
    explicit CoordXYRaw(const CoordXYUser512& c);
    float m_x, m_y;
};

class CoordXYCor {
  public:
    COORD_XY_VALUE_CTORS(CoordXYCor)
    explicit CoordXYCor(const CoordXYRaw& c);
    explicit CoordXYCor(const CoordXYGeo& c);
    explicit CoordXYCor(const CoordXYUser& c);
    explicit CoordXYCor(const CoordXYUser512& c);
    float m_x, m_y;
};

class CoordXYGeo {
  public:
    COORD_XY_VALUE_CTORS(CoordXYGeo)
    explicit CoordXYGeo(const CoordXYRaw& c);
    explicit CoordXYGeo(const CoordXYCor& c);
    explicit CoordXYGeo(const CoordXYUser& c);
    explicit CoordXYGeo(const CoordXYUser512& c);
    float m_x, m_y;
};

class CoordXYUser {
  public:
    COORD_XY_VALUE_CTORS(CoordXYUser)
    explicit CoordXYUser(const CoordXYRaw& c);
    explicit CoordXYUser(const CoordXYCor& c);
    explicit CoordXYUser(const CoordXYGeo& c);
    explicit CoordXYUser(const CoordXYUser512& c);
    float m_x, m_y;
};

class CoordXYUser512 {
  public:
    COORD_XY_VALUE_CTORS(CoordXYUser512)
    explicit CoordXYUser512(const CoordXYRaw& c);
    explicit CoordXYUser512(const CoordXYCor& c);
    explicit CoordXYUser512(const CoordXYGeo& c);
    explicit CoordXYUser512(const CoordXYUser& c);
    float m_x, m_y;
};

#undef COORD_XY_VALUE_CTORS

// A position inside a spot's three-dimensional profile box.
class Coord3DProfile {
  public:
    Coord3DProfile() : m_x(0.0f), m_y(0.0f), m_z(0.0f) {}
    Coord3DProfile(float x, float y, float z) : m_x(x), m_y(y), m_z(z) {}
    float m_x, m_y, m_z;
};

// A position in fractional-index space.
class Coord3DHKL {
  public:
    Coord3DHKL() : m_x(0.0f), m_y(0.0f), m_z(0.0f) {}
    Coord3DHKL(float x, float y, float z) : m_x(x), m_y(y), m_z(z) {}
    float m_x, m_y, m_z;
};

// Frame size of the user systems; rows < 0 means never set. Positive sizes set the user-512
// scale to 512 / max(rows, columns) on both axes.
void coordSetFrameSize(int nRows, int nCols);
int coordGetFrameRows();
int coordGetFrameColumns();
// Beam centre in corrected pixels, the origin of geometric positions.
void coordSetUnwarpedBeamCenter(float x, float y);
void coordGetUnwarpedBeamCenter(float* x, float* y);
// True turns spatial correction off: corrected positions equal raw ones.
void coordSetLinear(bool bLinear);
bool coordGetLinear();
// Last conversion error code, then reset; conversions raise instead, so it stays 0.
int coordGetLastError();
