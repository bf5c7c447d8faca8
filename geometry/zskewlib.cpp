// Scan-angle skew; the module's state (the run's width and flag) is ZskewState s_zskew below.
#include "geometry/zskewlib.h"

#include "geometry/physchar.h"

namespace {
// The module's state: the run's frame width and shutterless flag, written only by
// setTransformation and setRunValues.
struct ZskewState {
    float m_width = 0.5f;
    bool m_bIsShutterless = false;
};
ZskewState s_zskew;
}  // namespace

void ZShutterless::setTransformation(float width) {
    s_zskew.m_width = width;
    s_zskew.m_bIsShutterless = physCurrentDetector()->m_bIsShutterless;
}

float ZShutterless::width() {
    return s_zskew.m_width;
}

bool ZShutterless::isShutterless() {
    return s_zskew.m_bIsShutterless;
}

void ZShutterless::setRunValues(float width, bool bIsShutterless) {
    s_zskew = ZskewState{width, bIsShutterless};
}

void ZShutterless::set(const float& x, const float& y, const float& z) {
    m_z = z;
    if (s_zskew.m_bIsShutterless)
        skew(x, y);
    else
        m_zskew = 0.0f;
}

const ZShutterless& ZShutterless::skew(const float& x, const float& y) {
    const PhysChar& d = *physCurrentDetector();
    const int t = d.getTile(x, y);
    const size_t ut = static_cast<size_t>(t);
    // Planes set up for another layout have no entry for this tile: no skew rather than a
    // read past the end.
    if (ut >= d.m_dZdX.size() || ut >= d.m_dZdY.size() || ut >= d.m_dZ0.size() ||
        ut >= d.m_xStart.size() || ut >= d.m_yStart.size()) {
        m_zskew = 0.0f;
        return *this;
    }
    const double v = (static_cast<double>(x) - d.m_xStart[ut]) * d.m_dZdX[ut] +
                     (static_cast<double>(y) - d.m_yStart[ut]) * d.m_dZdY[ut] + d.m_dZ0[ut];
    m_zskew = static_cast<float>(v) * s_zskew.m_width;
    return *this;
}
