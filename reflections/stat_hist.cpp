// The histogram itself: the registration of the client senders, the error family, and the
// StatHisto base with its storage, range, binning and accumulation of one row.
#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "reflections/stat_internal.h"
#include "reflections/stat_lib.h"
#include "xrayc/mem_lib.h"

using namespace stat_internal;

// Both pointers are stored as given, null included. requireSenders throws while either of them is
// null, so this has to run before a table is printed.
void statSetClientSenders(STAT_SENDHISTOFUNC histo, STAT_SENDCOVERFUNC cover) {
    StatState& st = statState();
    st.sendHisto = histo;
    st.sendCover = cover;
}

// ---- Errors -----------------------------------------------------------------------------

StatErr::StatErr(int ier, int lineno, const std::string& message)
    : xrayc::XCErr(FacilityNumber, ier, message, Facility, lineno, DbgLevel) {}

// The error classes differ by ier under one facility number: 1 for the reflection file, 2 and 5
// for opening and writing a plot, 3 for a temporary, 4 for memory. A number used twice would make
// two errors look alike to a caller that goes by it.
StatErrBadOpen::StatErrBadOpen(int lineno, const std::string& name)
    : StatErr(1, lineno, "Can't open reflection file for statistics: ") {
    setMessage(m_msg + name, -1, std::numeric_limits<int>::max());
}
StatErrBadPlotOpen::StatErrBadPlotOpen(int lineno, const std::string& name)
    : StatErr(2, lineno, "Can't open statistics output plot file ") {
    setMessage(m_msg + name, -1, std::numeric_limits<int>::max());
}
StatErrBadPlotWrite::StatErrBadPlotWrite(int lineno, const std::string& name,
                                         const std::string& why)
    : StatErr(5, lineno, "Can't write statistics output plot file ") {
    setMessage(m_msg + name + ": " + why, -1, std::numeric_limits<int>::max());
}
StatErrBadTempOpen::StatErrBadTempOpen(int lineno, const std::string& name)
    : StatErr(3, lineno, "Can't open statistics temporary file ") {
    setMessage(m_msg + name, -1, std::numeric_limits<int>::max());
}
StatErrNoMem::StatErrNoMem(int lineno)
    : StatErr(4, lineno, "Insufficient memory for RfGroup allocation ") {
    setNoMemory();
}

// ---- StatHisto --------------------------------------------------------------------------

namespace {

// Pieces of a few sizes cut from large blocks that are never given back; a freed piece waits
// for the next histogram of its size.
class HistoArena {
  public:
    // Rounds the request up to a multiple of 64, so 65 bytes take 128, then reuses a freed piece
    // of exactly that size or cuts a new one from the current block. Throws bad_alloc when no
    // block can be had, as an operator new has to.
    void* take(size_t bytes) {
        const size_t n = (bytes + kAlign - 1) / kAlign * kAlign;
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<void*>& free = freeList(n);
        if (!free.empty()) {
            void* p = free.back();
            free.pop_back();
            return p;
        }
        // The tail of the old block is left unused when the piece does not fit. A piece above 4
        // MiB gets a block of its own size.
        if (n > m_left) {
            const size_t block = std::max(kBlock, n);
            // Room for the pointer is made before the block is allocated, so the push_back below
            // cannot throw and lose a block already in hand.
            m_blocks.reserve(m_blocks.size() + 1);
            void* b = xrayc::memAllocLarge(block);
            if (b == nullptr) throw std::bad_alloc();
            m_blocks.push_back(b);
            m_next = static_cast<unsigned char*>(b);
            m_left = block;
        }
        void* p = m_next;
        m_next += n;
        m_left -= n;
        return p;
    }
    void give(void* p, size_t bytes) noexcept {
        const size_t n = (bytes + kAlign - 1) / kAlign * kAlign;
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Growing a list can throw, and an exception that left this noexcept function would end
        // the program.
        try {
            freeList(n).push_back(p);
        } catch (const std::bad_alloc&) {
            // the piece stays unused
        }
    }

  private:
    static constexpr size_t kAlign = 64;
    static constexpr size_t kBlock = size_t(4) << 20;

    // The caller must hold m_mutex. The reference points into m_free and holds good until the next
    // new size is added.
    std::vector<void*>& freeList(size_t n) {
        for (auto& [size, list] : m_free)
            if (size == n) return list;
        m_free.emplace_back(n, std::vector<void*>());
        return m_free.back().second;
    }

    std::mutex m_mutex;
    std::vector<void*> m_blocks;
    std::vector<std::pair<size_t, std::vector<void*>>> m_free;
    unsigned char* m_next = nullptr;
    size_t m_left = 0;
};

// Never destroyed: the records are static and may be freed after any other static.
HistoArena& histoArena() {
    static HistoArena* arena = new HistoArena;
    return *arena;
}

}  // namespace

void* StatHisto::operator new(size_t bytes) {
    return histoArena().take(bytes);
}

// The sized form is needed because give finds the free list by the size that take was asked for.
void StatHisto::operator delete(void* p, size_t bytes) noexcept {
    if (p != nullptr) histoArena().give(p, bytes);
}

StatHisto::StatHisto() = default;
StatHisto::~StatHisto() = default;

// Keeps the number of rows and spreads the range over them: 0 to 300 over 10 rows gives a width of
// 30. An empty, reversed or NaN range gets a width of 1, so bin does not divide by zero.
void StatHisto::setRange(const double& xmin, const double& xmax) {
    m_xstart = xmin;
    const int n = m_nrows > 0 ? std::min(m_nrows, STAT_MAXHISTROWS) : 1;
    m_xinc = (xmax - xmin) / n;
    if (!(m_xinc > 0.0)) m_xinc = 1.0;
}

void StatHisto::computeTheoretical(const SampCompound&, int, int) {}
void StatHisto::thmax(const double&) {}
bool StatHisto::needsEquivalents() const {
    return false;
}
bool StatHisto::needsCentric() const {
    return false;
}
bool StatHisto::needsCoverage() const {
    return false;
}
double StatHisto::thmax() const {
    return 0.0;
}

// Held to the rows before the conversion, which truncates: for the values left (0 up to the
// last row) that is the floor, without a call into the maths library per histogram and
// reflection.
int StatHisto::bin(const double& x) const {
    // Values outside the range go to the first or last row and are not dropped: with start 0,
    // width 32 and 16 rows, 70 goes to row 2 and 600 to row 15.
    return clampToInt((x - m_xstart) / m_xinc, 0, std::max(m_nrows - 1, 0));
}

double StatHisto::rowx(int ibin) const {
    return m_xstart + ibin * m_xinc;
}

void StatHisto::accum(const double& x, const StatHistRow& s) {
    const int b = bin(x);
    StatHistRow& r = m_row[b];
    for (int k = 0; k < 2; ++k) {
        const StatHistRowBasic& a = s.m_basic[k];
        // The second block leaves satellites out. statReflectionRow fills it for main reflections
        // of a modulated file, so otherwise there is nothing more to add.
        if (k == 1 && a.m_n <= 0) break;
        StatHistRowBasic& t = r.m_basic[k];
        t.m_fi += a.m_fi;
        t.m_si += a.m_si;
        t.m_bg += a.m_bg;
        t.m_errx += a.m_errx;
        t.m_erry += a.m_erry;
        t.m_errz += a.m_errz;
        t.m_rmsx += a.m_rmsx;
        t.m_rmsy += a.m_rmsy;
        t.m_rmsz += a.m_rmsz;
        t.m_n += a.m_n;
        t.m_nlt2s += a.m_nlt2s;
        m_ntotal[k] += a.m_n;
    }
    // a group counts once per component and row: bit c for the unique count, bit 16 + c
    // for its Friedel-pair sums
    const int c = std::clamp(s.m_ninfile, 0, 15);
    const int uniqBit = 1 << c;
    const int pairBit = 1 << (16 + c);
    // statAccumFile clears the marks between groups. A second equivalent of the same group in this
    // row therefore adds its sums above but no second unique reflection.
    if (s.m_nuniq > 0 && (m_already_hit[b] & uniqBit) == 0) {
        r.m_nuniq += s.m_nuniq;
        m_ntotal_uniq += s.m_nuniq;
        m_already_hit[b] |= uniqBit;
    }
    if (s.m_nmerge > 0) {
        r.m_nmerge += s.m_nmerge;
        r.m_adi += s.m_adi;
        r.m_afi += s.m_afi;
        r.m_di += s.m_di;
        r.m_adiovs += s.m_adiovs;
        r.m_afiplus += s.m_afiplus;
        r.m_adiplus += s.m_adiplus;
        // Of a group's members that fall in this row, the first one brings the pair values; the
        // merging sums above are taken from each of them.
        if ((m_already_hit[b] & pairBit) == 0) {
            r.m_npairs += s.m_npairs;
            r.m_adianom += s.m_adianom;
            r.m_afianom += s.m_afianom;
            r.m_adiclus += s.m_adiclus;
            r.m_sobsanom += s.m_sobsanom;
            m_already_hit[b] |= pairBit;
        }
    }
}

// The label, the number of rows, the start and the width stay, so a cleared histogram still has
// its range.
void StatHisto::clear() {
    m_bIsMerged = false;
    m_ntotal[0] = m_ntotal[1] = 0;
    m_ntotal_uniq = 0;
    m_thmax = 0.0;
    std::fill(std::begin(m_already_hit), std::end(m_already_hit), 0);
    for (StatHistRow& r : m_row) r.clear();
}

// Copies the range along with the sums, so the copy bins values exactly as the source does.
void StatHisto::copyFrom(const StatHisto& o) {
    m_xstart = o.m_xstart;
    m_xinc = o.m_xinc;
    m_thmax = o.m_thmax;
    m_ntotal[0] = o.m_ntotal[0];
    m_ntotal[1] = o.m_ntotal[1];
    m_ntotal_uniq = o.m_ntotal_uniq;
    m_nrows = o.m_nrows;
    std::copy(std::begin(o.m_already_hit), std::end(o.m_already_hit), m_already_hit);
    m_bIsMerged = o.m_bIsMerged;
    std::copy(std::begin(o.m_row), std::end(o.m_row), m_row);
    m_label = o.m_label;
}
