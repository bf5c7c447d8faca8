// The hold buffer's decision to hold an offered spot (rfwbAdd): its records probed against the
// held spots' with the pairwise overlap test of engine/int_overlap.cpp, which reads the run's
// model profiles. It sits above the buffer itself (engine/rfwb_lib.cpp), which calls nothing
// else of the engine, so that the run's tear-down (intTerm) empties the buffer without a call
// coming back.
#include <algorithm>

#include "engine/int_lib.h"
#include "engine/rfwb_lib.h"

namespace {

constexpr int kFlagBeyondQueue = 4;

}  // namespace

bool rfwbAdd(RfReflection* rf, int nrows, int ncols, const Xforms& xforms,
             const xrayc::XCVector<double>& dBoxSizePPD, double twinBoxRatio, double twinSeparation,
             double twinMinComVol, bool bWide) {
    RfWBCacheVector& cache = rfwbCache();
    const int nNew = std::clamp(rf[0].nSlots, 0, RF_MAXSPOTCOMP);
    bool hold = false;
    // which pair of a held spot overlaps first makes no difference, so the new spot's
    // positions are taken out once and every held spot is probed pair by pair
    CoordXYRaw xy[RF_MAXSPOTCOMP];
    float r[RF_MAXSPOTCOMP];
    for (int j = 0; j < nNew; ++j) {
        xy[j] = rf[j].xyPredRaw;
        r[j] = rf[j].fRPred;
    }
    for (std::size_t k = 0; k < cache.size() && !hold; ++k) {
        const RfWBCacheVector::Probes& p = cache.probes(k);
        for (int i = 0; i < p.n && !hold; ++i)
            for (int j = 0; j < nNew && !hold; ++j)
                hold = intIsOverlap(p.xy[i], p.r[i], xy[j], r[j], nrows, ncols, xforms, dBoxSizePPD,
                                    twinBoxRatio, twinSeparation, twinMinComVol, bWide);
        // a spot held in this same step is still being overlapped on this frame
        if (hold && cache[k].m_noncontribFrameCount != -1) {
            cache[k].m_rf[0].status.set(kFlagBeyondQueue);
            rf[0].status.set(kFlagBeyondQueue);
        }
    }
    if (rf[0].iOvStrength != PARTIAL && !hold) return false;
    cache.append(rf);
    return true;
}
