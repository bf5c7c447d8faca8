// Internal to the statistics module: its facility, its state (StatState: the client senders the
// tables go through, the plot files, the buffers of the passes), and the number formats that the
// histograms, tables, plot files and listings share. Callers outside the module use
// reflections/stat_lib.h.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "reflections/stat_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/mem_lib.h"
#include "xrayc/str_lib.h"

namespace stat_internal {

inline const char* const Facility = "STAT";
const int FacilityNumber = 2016;
const int DbgLevel = 10;

// The group buffer sits on huge pages: destroyed in place, its pages given back.
struct GroupDelete {
    void operator()(RfGroup* g) const {
        g->~RfGroup();
        xrayc::memFreeLarge(g);
    }
};

constexpr int kPlots = 7;  // the plot files of a run: six drawings and the list of equivalents

// The module's state, written only by stat_*.cpp; one instance, in stat_state.cpp.
struct StatState {
    STAT_SENDHISTOFUNC sendHisto = nullptr;  // the client senders (statSetClientSenders)
    STAT_SENDCOVERFUNC sendCover = nullptr;
    std::unique_ptr<xrayc::XCTempFile> plots[kPlots];  // stat_plots: the run's open plot files
    // stat_engine: the passes' group buffer (some 25 MB), made on first use and kept
    std::unique_ptr<RfGroup, GroupDelete> group;
    std::unique_ptr<StatAll> all;       // stat_engine: the totals of statAll
    std::unique_ptr<StatAll> resorted;  // and of the resorted file
    RfMulti resortSpot;                 // statResortMulti's spot
};
StatState& statState();

// v held to [lo, hi] (NaN to lo) and converted, truncating: a wild value never reaches the
// conversion.
inline int clampToInt(double v, int lo, int hi) {
    if (!(v >= lo)) return lo;  // NaN too
    if (v >= hi) return hi;
    return static_cast<int>(v);
}

// What printf's "%<width>d" and "%<width>s" write, appended (xrayc::strAppendFixed writes
// "%<width>.<prec>f"): a line of every reflection goes into each plot, and a dozen numbers into
// every histogram row.
inline void putInt(std::string* line, int v, int width) {
    char buf[16];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    xrayc::strAppendJustified(line, buf, static_cast<int>(r.ptr - buf), width);
}

inline void putText(std::string* line, const std::string& text, int width) {
    xrayc::strAppendJustified(line, text.data(), static_cast<int>(text.size()), width);
}

// strFromF in 9 characters, trailing zeros and the point kept, right-justified in 10.
inline std::string realIn10(double v) {
    std::string s;
    xrayc::strFromF(v, &s, 9, true, true);
    return xrayc::strPrintf("%10s", s.c_str());
}

// The first column of a histogram row.
inline std::string xRule(double v) {
    const double m = std::fabs(v);
    if ((v > -99999.0 && v < 999999.0 && m > 0.01) || m <= 1e-30) return xrayc::strFixed(v, 10, 3);
    return realIn10(v);
}

// A mean intensity.
inline std::string meanRule(double v) {
    const double m = std::fabs(v);
    if (v > -99999.0 && v < 999999.0 && m > 1.0)
        return xrayc::strFixed(v, 10, v <= 99999.0 ? 3 : 2);
    if (m > 1e-30) return realIn10(v);
    return xrayc::strFixed(v, 10, 3);
}

// Position errors and their root mean squares in four characters: " .53", "-.53", " 5.3",
// "-23.", "****".
inline std::string fourRule(double v) {
    const double m = std::fabs(v);
    if (m < 0.995) {
        std::string s = xrayc::strFixed(m, 4, 2);
        s[0] = v >= 0.0 ? ' ' : '-';
        return s;
    }
    if (m < 10.0) return xrayc::strFixed(v, 4, 1);
    if (m < 99.5) {
        const int r = static_cast<int>(v < 0.0 ? std::ceil(v - 0.5) : std::floor(v + 0.5));
        return xrayc::strPrintf(r >= 0 ? " %2d." : "%3d.", r);
    }
    return "****";
}

// The label right-justified in 10 characters; a longer one whole.
inline std::string heading(const std::string& label) {
    return label.size() < 10 ? std::string(10 - label.size(), ' ') + label : label;
}

inline double ratio(double num, double den) {
    return den != 0.0 ? num / den : 0.0;
}

inline void requireSenders() {
    const StatState& st = statState();
    if (st.sendHisto == nullptr || st.sendCover == nullptr)
        throw std::logic_error(
            "statistics tables printed before the client senders were registered");
}

// The file component index of a record: component 0 counts as component 1.
inline int fileComponent(const RfReflection& rf) {
    return std::max(std::abs(rf.iComponentNum) - 1, 0);
}

}  // namespace stat_internal
