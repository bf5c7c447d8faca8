// The spot-support module's state (ints_*.cpp), shared by its sources and by nothing else: one
// IntsState, defined in ints_lib.cpp and reached through intsState(). Main thread only; what
// pool workers read (the box factor) is set before the run's workers start.
#pragma once

#include <climits>
#include <sstream>
#include <string>

#include "engine/ovr_lib.h"
#include "profiles/prof_lib.h"
#include "reflections/rf_lib.h"
#include "xrayc/vec_lib.h"

// The lowest and highest full-scale value met among the run's frames, with the frames' names
// (intsAccumFullScaleStats).
struct IntsFullScale {
    int miMinFull = INT_MAX;
    int miMaxFull = 0;
    std::string msMinName = "UNKNOWN";
    std::string msMaxName = "UNKNOWN";
    bool mbFirstFull = true;
};

// Whether each of the last ten frames found the queue 80 percent full (intsCheckQueueSize).
struct IntsQueueWatch {
    static constexpr int kRing = 10;
    bool mQueueVerdicts[kRing] = {};
    int mQueueNext = 0;
    bool mbQueueWarned = false;
};

struct IntsState {
    // spot-volume model of the run (intsSetBoxFactor) and the doublet ratio (intsSetAlpha1Dist)
    double mdDVolDSTL2 = 0.0;
    double mdVolScale0 = 1.0;
    double mAlpha12Ratio = 2.0;
    IntsFullScale full;
    IntsQueueWatch queue;
    // ZENT$PRINT_MASKS as read by the first profile listing (-1 before), one per listing
    int miPrintMasks = -1;
    int miPrintAverageMasks = -1;
    // Work storage of one spot, kept so that listing, writing and summing a spot allocate
    // nothing: ints_list.cpp, ints_output.cpp, ints_stats.cpp.
    SpotStatus listStatus;
    std::ostringstream listText;
    Profile average;
    RfReflection outRecords[RF_MAXSPOTCOMP];
    xrayc::FVector ext{3, 0};
    xrayc::FVector facemax{3, 0};
    OvrStatInput overall;
};

// The one instance (engine/ints_lib.cpp).
IntsState& intsState();
