// The reflection queues of the refinement: one per component in the file, a stack of saved
// sets, and the thinned copies the Monte-Carlo simulations refine. They are fields of the
// module's state record (ZentaLSState), written here and by the Monte-Carlo series.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <utility>

#include "geometry/geo_lib.h"
#include "refine/zentals_internal.h"
#include "xrayc/mth_quad.h"

using namespace zentalsi;

// Keeps reflection records in per-component queues and saves whole sets of those queues on one
// flat stack, where ZENTALS_NQUEUES consecutive entries make a set. Records enter at the back of a
// queue, and the oldest leaves once a size limit is exceeded. Saving pushes a set, decimating
// pushes a thinned copy above the set it read, reading the top copies without removing, and
// restoring pops one set. After a save and a decimation, the first restore therefore yields the
// thinned set and the second the full one.
ZentaLSRefl::ZentaLSRefl()
    : m_indices(3, 0),
      m_sangles{},
      m_x(0.0f),
      m_y(0.0f),
      m_wx(0.0f),
      m_wy(0.0f),
      m_wz(0.0f),
      m_dnominal(0.0f),
      m_int_indices(6, 0),
      m_flag(0) {
    m_indices = 0.0f;
    m_int_indices = 0;
}

ZentaLSRefl& ZentaLSRefl::operator=(const ZentaLSRefl& o) {
    if (this == &o) return *this;
    m_indices.assign(o.m_indices);
    m_sangles = o.m_sangles;
    m_x = o.m_x;
    m_y = o.m_y;
    m_wx = o.m_wx;
    m_wy = o.m_wy;
    m_wz = o.m_wz;
    m_dnominal = o.m_dnominal;
    m_int_indices.assign(o.m_int_indices);
    m_flag = o.m_flag;
    return *this;
}

void ZentaLSDistinctSpots::add(int comp, const int* ind, float x, float y, const float* angles) {
    if (full()) return;
    Key k{comp, {}, {}};
    std::copy(ind, ind + 6, k.ind);
    const float pos[6] = {x, y, angles[0], angles[1], angles[2], angles[3]};
    // Coordinates and angles are held as bit patterns, so a NaN matches itself while 0.0 and -0.0
    // differ.
    for (int i = 0; i < 6; ++i) k.bits[i] = std::bit_cast<std::uint32_t>(pos[i]);
    // a handful of keys at most: a plain search
    if (std::find(m_keys.begin(), m_keys.end(), k) == m_keys.end()) m_keys.push_back(k);
}

// Stops once limit distinct spots are found, so the result serves to test for at least limit
// spots, not as a full count.
int zentaLSCountDistinct(int iComponent, int limit) {
    if (!validComp(iComponent)) return 0;
    ZentaLSDistinctSpots d(limit);
    for (const ZentaLSRefl& r : workQueues()[iComponent]) {
        if (d.full()) break;
        const SangAngles& a = r.m_sangles;
        const float angles[4] = {static_cast<float>(a.m_2theta), static_cast<float>(a.m_omega),
                                 static_cast<float>(a.m_phi), static_cast<float>(a.m_chi)};
        int ind[6];
        // Missing indices are padded with zeros, which gives records with short index vectors a
        // complete key.
        for (int e = 0; e < 6; ++e) ind[e] = r.m_int_indices.nEl() > e ? r.m_int_indices(e) : 0;
        d.add(iComponent, ind, r.m_x, r.m_y, angles);
    }
    return d.count();
}

// Empties the queues but leaves the stack of saved sets alone. An isize of zero or less means no
// size limit.
void zentaLSQueueInit(int isize) {
    ZentaLSState& s = zentaLSState();
    for (auto& q : s.mQueue) q.clear();
    s.mMaxQueueSize = isize;
}

// An invalid component reads as 0, the same as an empty queue.
int zentaLSGetQueueSize(int iComponent) {
    return validComp(iComponent) ? static_cast<int>(zentaLSState().mQueue[iComponent].size()) : 0;
}

int zentaLSPutRefl(int iComponent, const ZentaLSRefl& r) {
    if (!validComp(iComponent)) return -3;
    ZentaLSState& s = zentaLSState();
    ZentaLSReflQueue& q = s.mQueue[iComponent];
    // push first, drop after: a failed push leaves the queue (and every other) as it was
    try {
        q.push_back(r);
    } catch (const std::bad_alloc&) {
        throw ZentaLSErrQueueTooSmall(__LINE__);
    } catch (const xrayc::XCErr& e) {
        if (e.noMemory()) throw ZentaLSErrQueueTooSmall(__LINE__);
        throw;
    }
    // With a limit of 1000, the 1001st record drops the oldest, and the index of every remaining
    // record falls by one.
    if (s.mMaxQueueSize > 0 && static_cast<int>(q.size()) > s.mMaxQueueSize) q.pop_front();
    return 0;
}

int zentaLSPutRefl(int iComponent, const xrayc::FVector& fHKL, const SangAngles& sangles,
                   const CoordXYGeo& xy, const float& wx, const float& wy, const float& wz,
                   const float& dpix, const xrayc::IVector& iIndices) {
    // The shared record still holds the previous call's values, so every field has to be set here,
    // the flag included.
    ZentaLSRefl& rec = zentaLSState().putRec;
    rec.m_indices.assign(fHKL);
    rec.m_sangles = sangles;
    rec.m_x = xy.m_x;
    rec.m_y = xy.m_y;
    rec.m_wx = wx;
    rec.m_wy = wy;
    rec.m_wz = wz;
    rec.m_dnominal = dpix;
    rec.m_int_indices.assign(iIndices);
    rec.m_flag = 0;
    return zentaLSPutRefl(iComponent, rec);
}

// Returns -3 for a bad component and -2 for an index out of range, leaving *r untouched. The
// pointer leads into the queue itself and dies when its record is dropped or the queue is cleared.
int zentaLSGetReflNonConst(int iComponent, int iRefl, ZentaLSRefl** r) {
    if (!validComp(iComponent)) return -3;
    ZentaLSReflQueue& q = zentaLSState().mQueue[iComponent];
    if (iRefl < 0 || iRefl >= static_cast<int>(q.size())) return -2;
    *r = &q[static_cast<size_t>(iRefl)];
    return 0;
}

int zentaLSGetRefl(int iComponent, int iRefl, const ZentaLSRefl** r) {
    ZentaLSRefl* p = nullptr;
    const int rc = zentaLSGetReflNonConst(iComponent, iRefl, &p);
    if (rc == 0) *r = p;
    return rc;
}

// Expects q to point at ZENTALS_NQUEUES queues and copies them all, empty ones too, so that the
// stack grows by a whole set.
void zentaLSSaveQueue(const ZentaLSReflQueue* q) {
    std::deque<ZentaLSReflQueue>& stack = zentaLSState().mQueueStack;
    const size_t before = stack.size();
    try {
        for (int c = 0; c < ZENTALS_NQUEUES; ++c) stack.push_back(q[c]);
    } catch (const std::bad_alloc&) {
        // Takes off the part of the set already pushed; a partial set would shift the positions
        // counted back from the top.
        stack.resize(before);
        throw ZentaLSErrQueueCopyMem(__LINE__);
    } catch (const xrayc::XCErr& e) {
        if (!e.noMemory()) throw;
        stack.resize(before);
        throw ZentaLSErrQueueCopyMem(__LINE__);
    }
}

// Each nret entry tells how many of every mDecimation records were kept; mDecimation itself means
// the queue was copied whole.
void zentaLSCloneSavedQueueDecimated(int nmax, int nmin, int mDecimation, xrayc::IVector* nret) {
    std::deque<ZentaLSReflQueue>& stack = zentaLSState().mQueueStack;
    const size_t S = stack.size();
    // With nothing saved, nothing is pushed either.
    if (S == 0) {
        for (int c = 0; c < ZENTALS_NQUEUES; ++c) nret->az(c) = mDecimation;
        return;
    }
    for (int c = 0; c < ZENTALS_NQUEUES; ++c) {
        // the set on top when the call started; deque references survive the pushes below
        const ZentaLSReflQueue& Q = stack[S - ZENTALS_NQUEUES + static_cast<size_t>(c)];
        const long long n = static_cast<long long>(Q.size());
        // For nmax 1000, mDecimation 100 and 5000 records, N is 20, keeping about 1000. The 64-bit
        // product avoids int overflow, and the maximum avoids dividing by zero for an empty queue.
        const long long N = static_cast<long long>(mDecimation) * nmax / std::max(n, 1LL);
        // A queue is copied whole when it already fits (900 records in that example give N 111) or
        // when thinning would leave fewer than nmin.
        if (n < 1 || N >= mDecimation || n * N / mDecimation < nmin) {
            stack.push_back(Q);
            nret->az(c) = mDecimation;
            continue;
        }
        ZentaLSReflQueue thinned;
        const int keep = static_cast<int>(N);
        // Counts skipped records as well, because the selection goes by position in the queue.
        int i = 0;
        for (const auto& r : Q) {
            if (xrayc::mthN_of_M(i, keep, mDecimation)) thinned.push_back(r);
            ++i;
        }
        stack.push_back(std::move(thinned));
        nret->az(c) = keep;
    }
}

void zentaLSReadTopOfQueueStack(ZentaLSReflQueue* q) {
    const std::deque<ZentaLSReflQueue>& stack = zentaLSState().mQueueStack;
    const size_t S = stack.size();
    // assigned over the records q holds already, whose storage then serves again: a series of
    // simulations reads the same set into the same queues each time
    for (int c = 0; c < ZENTALS_NQUEUES; ++c) {
        if (S >= ZENTALS_NQUEUES)
            q[c] = stack[S - ZENTALS_NQUEUES + static_cast<size_t>(c)];
        else
            q[c].clear();
    }
}

void zentaLSRestoreQueue(ZentaLSReflQueue* q) {
    std::deque<ZentaLSReflQueue>& stack = zentaLSState().mQueueStack;
    // The last queue of a set lies on top, so popping runs from the highest component down. Once
    // the stack is empty, the remaining queues are just cleared.
    for (int c = ZENTALS_NQUEUES - 1; c >= 0; --c) {
        q[c].clear();
        if (stack.empty()) continue;
        q[c] = std::move(stack.back());
        stack.pop_back();
    }
}
