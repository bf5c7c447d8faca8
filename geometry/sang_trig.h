// Sines and cosines of goniometer angles kept between calls, shared by the angle matrices and
// the prediction: a converted angle is converted again only when it changes.
#pragma once

#include <cmath>

#include "xrayc/fp_lib.h"

namespace sangtrig {

constexpr double DegToRad = 0.017453292519943295;

// The cosine and sine of the angle converted before the last one, beside the last one's: a
// refinement's step of the chi zero leaves the spot's chi and comes back to it. They are taken
// back only for the same angle to the last bit, so they are what converting it again gives.
struct TrigBefore {
    double angle = 0, c = 0, s = 0;
    bool valid = false;          // angle, c and s were converted
    bool lastConverted = false;  // the last angle's values were converted, not the start values
};

inline void refresh(double angle, double* saved, double* c, double* s) {
    if (angle != *saved) {
        *saved = angle;
        *c = std::cos(angle * DegToRad);
        *s = std::sin(angle * DegToRad);
    }
}

// refresh, with the angle before the last kept in b.
inline void refreshKeep(double angle, double* saved, double* c, double* s, TrigBefore* b) {
    if (angle == *saved) return;
    const double oa = *saved, oc = *c, os = *s;
    const bool ov = b->lastConverted;
    if (b->valid && xrayc::fpSameBits(angle, b->angle)) {
        *saved = b->angle;
        *c = b->c;
        *s = b->s;
    } else {
        *saved = angle;
        *c = std::cos(angle * DegToRad);
        *s = std::sin(angle * DegToRad);
    }
    b->angle = oa;
    b->c = oc;
    b->s = os;
    b->valid = ov;
    b->lastConverted = true;
}

}  // namespace sangtrig
