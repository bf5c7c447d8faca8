// The hold buffer itself. The module's state is the one RfwbState below, written here only:
// rfwbInit makes it afresh, rfwbTerm empties the buffer; rfwb_hold.cpp reaches the buffer
// through rfwbCache().
#include "engine/rfwb_lib.h"

#include <algorithm>
#include <climits>

namespace {

struct RfwbState {
    RfWBCacheVector cache;
    bool mbInit = false;  // set by rfwbInit, never cleared
};

RfwbState s_rfwb;

constexpr int kEmptySlot = -999;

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
    return s_rfwb.cache;
}

// ---- operations ----

void rfwbInit() {
    s_rfwb = RfwbState{};
    s_rfwb.mbInit = true;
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
    if (s_rfwb.mbInit) s_rfwb.cache = RfWBCacheVector{};
}
