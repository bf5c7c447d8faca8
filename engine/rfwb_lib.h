// The twin-overlap hold buffer (write-behind cache): spots whose components overlap partly,
// or that overlap a spot already held, are held back for the width of the frame queue's
// window, so that spots integrated on later frames can still mark them as overlapped; then
// they are handed back, in the order they were held, to be written. One process-wide buffer,
// used by the main thread only. The buffer, its counters and hand-back (rfwb_lib.cpp) call
// nothing else of the engine; only the decision to hold a spot (rfwbAdd, rfwb_hold.cpp) calls
// down into the overlap test.
#pragma once

#include <cstddef>
#include <vector>

#include "profiles/xformlib.h"
#include "reflections/rf_lib.h"
#include "xrayc/vec_lib.h"

// One held spot: a copy of its 12 component records (record 0 carries nSlots, iOvStrength and
// the status flags; a record of component -999 is an empty slot) and the number of frame steps
// completed since it was held (-1 during the step that held it).
struct RfTwinOverlap {
    RfReflection m_rf[RF_MAXSPOTCOMP];
    int m_noncontribFrameCount = -1;
};

// The held spots in the order they were held. Removing one keeps the order of the others;
// taking the first is cheap, since the buffer hands spots back from its front. The capacity
// grows in steps of 256 spots. Beside each spot it keeps the predicted positions of its
// non-empty records, read when the spot was held, for the overlap search.
class RfWBCacheVector {
  public:
    static constexpr std::size_t kGrowth = 256;

    // Positions of the non-empty records of one held spot, in record order.
    struct Probes {
        int n = 0;
        CoordXYRaw xy[RF_MAXSPOTCOMP];
        float r[RF_MAXSPOTCOMP] = {};
    };

    std::size_t size() const { return m_v.size() - m_head; }
    bool empty() const { return size() == 0; }
    std::size_t capacity() const { return m_v.capacity() - m_head; }
    RfTwinOverlap& operator[](std::size_t i) { return m_v[m_head + i]; }
    const RfTwinOverlap& operator[](std::size_t i) const { return m_v[m_head + i]; }
    const Probes& probes(std::size_t i) const { return m_p[m_head + i]; }

    // Appends a copy of the spot's 12 records with count -1; room for 256 more spots when the
    // buffer is full.
    RfTwinOverlap& append(const RfReflection* rf);
    void erase(std::size_t i);
    void clear();

  private:
    std::vector<RfTwinOverlap> m_v;
    std::vector<Probes> m_p;
    std::size_t m_head = 0;  // entries before it have been handed back
};

// The one buffer, made empty on first use.
RfWBCacheVector& rfwbCache();

// Start of a run: empties the buffer (and allows rfwbTerm to empty it).
void rfwbInit();
// Offers a spot (its 12 records in rf) to the buffer. It is held when one of its first nSlots
// records overlaps a non-empty record of a held spot (intIsOverlap with the remaining
// arguments), or when its overlap strength is PARTIAL. When the held spot of the first
// overlapping pair was held in an earlier frame step, status flag 4 is set in record 0 of both.
// True when the spot is now held (with count -1).
bool rfwbAdd(RfReflection* rf, int nrows, int ncols, const Xforms& xforms,
             const xrayc::XCVector<double>& dBoxSizePPD, double twinBoxRatio, double twinSeparation,
             double twinMinComVol, bool bWide);
// End of a frame step: every held spot's count goes up by 1.
void rfwbUpdateCounters();
// Hands back the first held spot whose count has reached nFrames: its 12 records into rf, and
// it leaves the buffer. False when there is none.
bool rfwbReleaseReflection(int nFrames, RfReflection* rf);
// Hands back the first held spot whatever its count (end of the frame loop, so that no held
// spot is lost); false when the buffer is empty.
bool rfwbDrainReflection(RfReflection* rf);
// End of a run: drops every held spot, once rfwbInit has been called in the process.
void rfwbTerm();
