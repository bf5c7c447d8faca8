// Valid inputs the fuzz targets start from, made by the project's own writers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "crystal/krp_lib.h"
#include "crystal/samp_lib.h"
#include "geometry/sang_lib.h"
#include "refine/glob_ls.h"
#include "reflections/rf_lib.h"
#include "tools/zenta_gen.h"
#include "xrayc/frm_lib.h"

namespace fuzz {

// A copy of the first n records of a reflection file in the form its name chooses.
inline void copyReflections(const std::string& from, const std::string& to, int n, bool shortForm) {
    int ier = 0;
    RfFile* in = rfOpen(from, "", "r", &ier);
    ASSERT_NE(in, nullptr) << from;
    RfFile* out = rfOpen(to, "", "w", &ier, shortForm);
    ASSERT_NE(out, nullptr) << to;
    RfReflection r;
    for (int i = 0; i < n && rfReadLine(in, &r) == 0; ++i) rfWrite(out, r, 0);
    rfClose(in);
    ASSERT_EQ(rfClose(out), 0) << to;
}

// A strong-spot store of the plan's first n spots, as an integration run leaves it.
inline void writeStore(const std::string& name, const GenPlan& plan, const std::string& krp,
                       size_t n) {
    KRP k;
    k.read(krp, "", nullptr, 0.0);
    const int zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0}, ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    SampCompound samp;
    samp.fromKRP(ones, zeros, ones, zeros, zeros, ones, ones, false, true, &k);
    globlsInit(name, "", 3.0);
    globlsPutDetpar(81.92f, 0.0f, samp);
    const double w0 = -0.5 * plan.opt.frames * plan.opt.width;
    const float dpix = static_cast<float>(
        xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(plan.distCm))));
    for (size_t i = 0; i < std::min(n, plan.spots.size()); ++i) {
        const GenSpot& s = plan.spots[i];
        const float hkl[3] = {static_cast<float>(s.h), static_cast<float>(s.k),
                              static_cast<float>(s.l)};
        const int ind[6] = {s.h, s.k, s.l, 0, 0, 0};
        const double omega = w0 + s.z * plan.opt.width;
        const SangAngles a{0.0, omega, 0.0, 0.0, false, {0, static_cast<float>(omega), 0, 0}};
        const CoordXYGeo xy{CoordXYRaw(static_cast<float>(s.x), static_cast<float>(s.y))};
        globlsPutRefl(s.comp, hkl, a, static_cast<float>(s.itrue),
                      static_cast<float>(std::sqrt(s.itrue)), xy, 100.0f, 100.0f, 2500.0f, dpix,
                      ind);
    }
    globlsTerm("KEEP");
}

}  // namespace fuzz
