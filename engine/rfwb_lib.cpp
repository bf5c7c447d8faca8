#include "engine/rfwb_lib.h"

#include <algorithm>
#include <climits>

#include "engine/int_lib.h"

namespace {

bool mbInit = false;

constexpr int kEmptySlot = -999;
constexpr int kFlagBeyondQueue = 4;

void copyRecords(const RfReflection* from, RfReflection* to) {
    std::copy(from, from + RF_MAXSPOTCOMP, to);
}

}  // namespace

// ---- the buffer ----

RfTwinOverlap& RfWBCacheVector::append(const RfReflection* rf) {
    if (m_v.size() == m_v.capacity()) {
        // the handed-back front makes room first; only a full buffer grows
        if (m_head > 0) {
            const auto head = static_cast<std::ptrdiff_t>(m_head);
            m_v.erase(m_v.begin(), m_v.begin() + head);
            m_p.erase(m_p.begin(), m_p.begin() + head);
            m_head = 0;
        }
        if (m_v.size() == m_v.capacity()) {
            m_v.reserve(m_v.capacity() + kGrowth);
            m_p.reserve(m_v.capacity());
        }
    }
    RfTwinOverlap& e = m_v.emplace_back();
    copyRecords(rf, e.m_rf);
    e.m_noncontribFrameCount = -1;
    Probes& p = m_p.emplace_back();
    for (const RfReflection& r : e.m_rf) {
        if (r.iComponentNum == kEmptySlot) continue;
        p.xy[p.n] = r.xyPredRaw;
        p.r[p.n] = r.fRPred;
        ++p.n;
    }
    return e;
}

void RfWBCacheVector::erase(std::size_t i) {
    if (i == 0) {
        ++m_head;
        if (m_head == m_v.size()) clear();
        return;
    }
    const auto at = static_cast<std::ptrdiff_t>(m_head + i);
    m_v.erase(m_v.begin() + at);
    m_p.erase(m_p.begin() + at);
}

void RfWBCacheVector::clear() {
    m_v.clear();
    m_p.clear();
    m_head = 0;
}

RfWBCacheVector& rfwbCache() {
    static RfWBCacheVector cache;
    return cache;
}

// ---- operations ----

void rfwbInit() {
    mbInit = true;
    rfwbCache().clear();
}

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

void rfwbUpdateCounters() {
    RfWBCacheVector& cache = rfwbCache();
    for (std::size_t k = 0; k < cache.size(); ++k) ++cache[k].m_noncontribFrameCount;
}

bool rfwbReleaseReflection(int nFrames, RfReflection* rf) {
    RfWBCacheVector& cache = rfwbCache();
    for (std::size_t k = 0; k < cache.size(); ++k) {
        if (cache[k].m_noncontribFrameCount < nFrames) continue;
        copyRecords(cache[k].m_rf, rf);
        cache.erase(k);
        return true;
    }
    return false;
}

bool rfwbDrainReflection(RfReflection* rf) {
    // every held spot has a count of at least -1
    return rfwbReleaseReflection(INT_MIN, rf);
}

void rfwbTerm() {
    if (mbInit) rfwbCache().clear();
}
