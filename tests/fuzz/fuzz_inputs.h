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
#include "tests/commands/gen_store.h"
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
    for (size_t i = 0; i < std::min(n, plan.spots.size()); ++i)
        putGenSpotInStore(plan, plan.spots[i]);
    globlsTerm("KEEP");
}

}  // namespace fuzz
