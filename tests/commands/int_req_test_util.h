// Test helpers for the integration request's checks and listings: the writers that record
// what a call printed, and a sample model made from a sample map.
#pragma once

#include <string>
#include <vector>

#include "crystal/samp_lib.h"
#include "crystal/symm_lib.h"

namespace intreqtest {

// What the writers received: "L|text" for a line, "W<level>|text" for a warning line and
// "W<level>!|text" for the last line of a warning.
inline std::vector<std::string> gOut;

inline int putLine(const std::string& s) {
    gOut.push_back("L|" + s);
    return 0;
}
inline int putWarn(int level, bool bEOW, const std::string& s) {
    gOut.push_back("W" + std::to_string(level) + (bEOW ? "!" : "") + "|" + s);
    return 0;
}

inline std::vector<std::string> take() {
    std::vector<std::string> v;
    v.swap(gOut);
    return v;
}

inline void initSymmetry() {
    static const bool done = [] {
        symmInit();
        return true;
    }();
    (void)done;
}

struct SampleSetup {
    int latt = 0;
    int pg = 1;
    int nSat = 0;
};

// A sample model from a signed sample map and per-sample settings (lattice, point group,
// satellite indices).
inline SampCompound makeSamp(const std::vector<int>& map,
                             const std::vector<SampleSetup>& samples = {}) {
    initSymmetry();
    int latt[8] = {}, pg[8] = {1, 1, 1, 1, 1, 1, 1, 1}, crysys[8] = {}, mask[8] = {};
    for (size_t i = 0; i < samples.size(); ++i) {
        latt[i] = samples[i].latt;
        pg[i] = samples[i].pg;
    }
    SampCompound s;
    s.initSampleMap(static_cast<int>(map.size()), map.data(), latt, pg, crysys, mask, nullptr,
                    nullptr);
    for (size_t i = 0; i < samples.size(); ++i) s.m_Sample[i].m_nSatIndices = samples[i].nSat;
    return s;
}

}  // namespace intreqtest
