// Scan-angle skew of shutterless frames: a pixel read out while the crystal keeps turning
// sees the frame's nominal angle plus an offset from its tile's plane on the current
// detector.
#pragma once

class ZShutterless {
  public:
    // Run-wide: the nominal frame width (degrees per plane unit) and the current detector's
    // shutterless flag. Main thread only, at the start of a run.
    static void setTransformation(float width);
    // The two run-wide values; setRunValues sets both as given (to put earlier ones back).
    static float width();
    static bool isShutterless();
    static void setRunValues(float width, bool bIsShutterless);

    // m_z = z; m_zskew = the skew at (x, y) while the run is shutterless, else 0.
    void set(const float& x, const float& y, const float& z);
    // The skew at raw position (column x, row y), whatever the flag; in degrees, never
    // negative inside a tile of a shutterless detector.
    const ZShutterless& skew(const float& x, const float& y);

    float m_zskew = 0.0f;  // degrees
    float m_z = 0.0f;      // nominal scan angle, degrees; the skewed angle is m_z + m_zskew
};

// A scan angle with its skew.
using ZSkewed = ZShutterless;
