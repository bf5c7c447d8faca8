// The inter-component constraint notes listed before integration (refine/zentals_listing.cpp).

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "geometry/geo_lib.h"
#include "refine/zentals.h"

namespace {

// ---------------------------------------------------------------- constraint listing

std::vector<std::string> gLines;
int collect(const std::string& s) {
    gLines.push_back(s);
    return 0;
}

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

TEST(ZentalsPrintIntercomponentConstraints, ListsHardTiesWithTheRotationAndSoftTies) {
    SampCompound samp;
    samp.m_nSamples = 2;
    samp.s_nComponents(0, 3);
    samp.s_nComponents(1, 1);
    xrayc::XCMatrix<double> u(3, 3, 0, 0);
    geoUBuild(10.0, 20.0, 30.0, &u);
    samp.sc_setIntercomponentRotation(0, 2, u);
    const std::string matrix[3] = {
        fmt("%12.7f", u.az(0)) + fmt("%12.7f", u.az(1)) + fmt("%12.7f", u.az(2)),
        fmt("%12.7f", u.az(3)) + fmt("%12.7f", u.az(4)) + fmt("%12.7f", u.az(5)),
        fmt("%12.7f", u.az(6)) + fmt("%12.7f", u.az(7)) + fmt("%12.7f", u.az(8)),
    };
    const std::vector<std::string> hard3 = {
        "",
        "In during-integration LS:",
        "Orientation of component 3 in sample 1 will be relative to that of first component "
        "in sample.",
        "Inter-component rotation matrix:",
        matrix[0],
        matrix[1],
        matrix[2],
        // omega, chi, phi
        "Inter-component eulerian angles:     10.0000     30.0000     20.0000",
    };
    const std::vector<std::string> soft2 = {
        "",
        "Unit cell of component 2 in sample 1 will be constrained to that of first component in "
        "sample.",
    };
    struct Case {
        int mask0, mask1;
        std::vector<std::string> want;
    };
    std::vector<std::string> both = soft2;
    both.insert(both.end(), hard3.begin(), hard3.end());
    const Case kCases[] = {
        {0x0FF, -1, {}},                // no tie bits; sample 2 has one component
        {0x1000 | 0x2000, 0, hard3},    // both bits of component 3: orientation only
        {0x400 | 0x2000, 0, both},      // soft 2, hard 3
        {0x800 << 2 | 0x400, 0, both},  // the same bits written otherwise
        {0x8000 | 0x4000, 0, {}},       // component 4 does not exist
    };
    for (const auto& c : kCases) {
        gLines.clear();
        const int masks[2] = {c.mask0, c.mask1};
        zentalsPrintIntercomponentConstraints(samp, masks, collect);
        EXPECT_EQ(gLines, c.want) << std::hex << c.mask0;
    }
    // the rows really are the stored columns: a transposed listing would differ
    EXPECT_NE(matrix[0], fmt("%12.7f", u.az(0)) + fmt("%12.7f", u.az(3)) + fmt("%12.7f", u.az(6)));
}

}  // namespace
