// Test helper: a generated spot put into the open strong-spot store as INTEGRATE would.
#pragma once

#include <cmath>

#include "geometry/coordlib.h"
#include "geometry/sang_lib.h"
#include "refine/glob_ls.h"
#include "tools/zenta_gen.h"
#include "xrayc/frm_lib.h"

// Spot s of plan at its true position, intensity and scan angle. Returns the store's code, 0
// when the spot was put.
inline int putGenSpotInStore(const GenPlan& plan, const GenSpot& s) {
    const GenOptions& o = plan.opt;
    const double w0 = genOmegaStart(o);
    const float dpix = static_cast<float>(
        xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(plan.distCm))));
    const float hkl[3] = {static_cast<float>(s.h), static_cast<float>(s.k),
                          static_cast<float>(s.l)};
    const int ind[6] = {s.h, s.k, s.l, 0, 0, 0};
    const double omega = w0 + s.z * o.width;
    const SangAngles a{o.swing,
                       omega,
                       o.phi,
                       o.chi,
                       false,
                       {static_cast<float>(o.swing), static_cast<float>(omega),
                        static_cast<float>(o.phi), static_cast<float>(o.chi)}};
    const CoordXYGeo xy{CoordXYRaw(static_cast<float>(s.x), static_cast<float>(s.y))};
    return globlsPutRefl(s.comp, hkl, a, static_cast<float>(s.itrue),
                         static_cast<float>(std::sqrt(s.itrue)), xy, 100.0f, 100.0f, 2500.0f, dpix,
                         ind);
}
