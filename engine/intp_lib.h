// Reflection prediction over the detector: the record of one predicted index set and its
// hash, and the marking of a predicted spot's area in a frame's pixels.
#pragma once

#include "crystal/hkl_lib.h"
#include "geometry/coordlib.h"
#include "xrayc/img_lib.h"

// One predicted index set of a prediction pass.
struct IntpMarkedSpot {
    HKLKey m_key;
    CoordXYRaw m_xyraw;
    float m_rot1 = 0.0f;  // scan angle of the Ewald-sphere crossing
    int m_iSubsystem = 0;
    // 0: predicted inside the resolution limit; 1: beyond it but inside the padded limit;
    // otherwise the prediction's status
    int m_ier = 0;

    bool operator==(const IntpMarkedSpot& o) const { return m_key == o.m_key; }
};

// a = mnp * 0x4000FFFF + hkl * 1824726041 (32-bit wrap-around), then a + (a >> 16) with the
// sign kept.
int intpHash(const IntpMarkedSpot& s);

// Sets the top bit of every pixel inside the ellipse of the box round (xpred, ypred) of full
// sizes xsize, ysize; the box is clipped to the frame, the ellipse is that of the whole box.
// Safe on pool threads: the marking holds the prediction mutex.
void intpMarkArea(xrayc::XCFrame<unsigned int>* frame, const double& xpred, const double& ypred,
                  const double& xsize, const double& ysize);
