/*
 * Turns a reflection file into printed histogram tables and optional plot files. statStatistics
 * drives a run: statFindRanges makes one pass to set the histogram ranges, statAccumFile a second
 * to fill them group by group, and a file with overlapped spots is split, re-sorted and counted
 * once more for coverage. A group is first summed into StatGroupSums, then its reflections become
 * StatHistRow records that the histograms bin by their own x. The totals, the group buffer and the
 * plot files are statics kept between calls, so two runs must not overlap.
 */
#include "reflections/stat_lib.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "crystal/symm_lib.h"
#include "geometry/geo_lib.h"
#include "geometry/reg_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/mem_lib.h"
#include "xrayc/mth_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/tim_lib.h"

namespace {

const char* const Facility = "STAT";
const int FacilityNumber = 2016;
const int DbgLevel = 10;

// Null until statSetClientSenders has run. Both print functions call requireSenders before their
// first line, so a missing sender shows as an exception and not as half a table.
STAT_SENDHISTOFUNC sendHisto = nullptr;
STAT_SENDCOVERFUNC sendCover = nullptr;

// v held to [lo, hi] (NaN to lo) and converted, truncating: a wild value never reaches the
// conversion.
int clampToInt(double v, int lo, int hi) {
    // Converting a double outside the range of int is undefined in C++, so both limits are tested
    // first. With limits 0 and 15, 3.9 gives 3 and 1e30 gives 15.
    if (!(v >= lo)) return lo;  // NaN too
    if (v >= hi) return hi;
    return static_cast<int>(v);
}

// printf into a std::string; the formats here are fixed and short, so one pass into a buffer
// on the stack almost always does (a plot line per reflection is formatted this way).
template <class... A>
std::string fmt(const char* f, A... a) {
    char buf[256];
    // snprintf returns the length the whole text needs even when the buffer cut it short. A result
    // of 256 or more therefore means a second pass, and an error gives an empty string.
    const int n = std::snprintf(buf, sizeof buf, f, a...);
    if (n <= 0) return std::string();
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    // One byte more than the text, for the terminator that snprintf writes; resize takes it off
    // again.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(s.data(), s.size(), f, a...);
    s.resize(static_cast<size_t>(n));
    return s;
}

// What printf's "%<width>d" and "%<width>s" write, appended (xrayc::strAppendFixed writes
// "%<width>.<prec>f"): a line of every reflection goes into each plot, and a dozen numbers into
// every histogram row.
void putInt(std::string* line, int v, int width) {
    // The longest 32-bit int, -2147483648, has 11 characters, so to_chars has room and its error
    // code need not be looked at.
    char buf[16];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    xrayc::strAppendJustified(line, buf, static_cast<int>(r.ptr - buf), width);
}

void putText(std::string* line, const std::string& text, int width) {
    xrayc::strAppendJustified(line, text.data(), static_cast<int>(text.size()), width);
}

// strFromF in 9 characters, trailing zeros and the point kept, right-justified in 10.
std::string realIn10(double v) {
    std::string s;
    xrayc::strFromF(v, &s, 9, true, true);
    return fmt("%10s", s.c_str());
}

// The first column of a histogram row.
std::string xRule(double v) {
    const double m = std::fabs(v);
    // Three decimals as long as they fit in 10 characters and still show the value: 12.5 becomes
    // 12.500. Small values other than zero would lose their digits and go to realIn10, as do
    // values too wide for the column.
    if ((v > -99999.0 && v < 999999.0 && m > 0.01) || m <= 1e-30) return xrayc::strFixed(v, 10, 3);
    return realIn10(v);
}

// A mean intensity.
std::string meanRule(double v) {
    const double m = std::fabs(v);
    // Above 99999 one decimal is given up, so that a positive number leaves a blank between itself
    // and the column before it. Magnitudes of 1 or less go to realIn10, which spends the width on
    // digits.
    if (v > -99999.0 && v < 999999.0 && m > 1.0)
        return xrayc::strFixed(v, 10, v <= 99999.0 ? 3 : 2);
    if (m > 1e-30) return realIn10(v);
    return xrayc::strFixed(v, 10, 3);
}

// Position errors and their root mean squares in four characters: " .53", "-.53", " 5.3",
// "-23.", "****".
std::string fourRule(double v) {
    const double m = std::fabs(v);
    // Below 0.995 two decimals round to 0.99 at most, so the first character is a 0 that can give
    // way to the sign: -0.53 is written as 0.53 and becomes -.53. From 0.995 on the rounding could
    // reach 1.00, and replacing its first digit would lose the 1.
    if (m < 0.995) {
        std::string s = xrayc::strFixed(m, 4, 2);
        s[0] = v >= 0.0 ? ' ' : '-';
        return s;
    }
    if (m < 10.0) return xrayc::strFixed(v, 4, 1);
    if (m < 99.5) {
        // Rounds halves away from zero. Below 99.5 that leaves at most two digits, so with the
        // point and a sign or blank the text fills four characters: 23.4 gives 23. after a blank
        // and -23.4 gives -23. in full.
        const int r = static_cast<int>(v < 0.0 ? std::ceil(v - 0.5) : std::floor(v + 0.5));
        return fmt(r >= 0 ? " %2d." : "%3d.", r);
    }
    return "****";
}

// The label right-justified in 10 characters; a longer one whole.
std::string heading(const std::string& label) {
    return label.size() < 10 ? std::string(10 - label.size(), ' ') + label : label;
}

double ratio(double num, double den) {
    // Rows without data have zero denominators; they print as 0 and not as NaN.
    return den != 0.0 ? num / den : 0.0;
}

// A logic_error, not a StatErr: the fault lies in the order of the program's calls and not in a
// file or its data.
void requireSenders() {
    if (sendHisto == nullptr || sendCover == nullptr)
        throw std::logic_error(
            "statistics tables printed before the client senders were registered");
}

}  // namespace

// Replaces both senders together. A null in either place brings back the exception from
// requireSenders.
void statSetClientSenders(STAT_SENDHISTOFUNC histo, STAT_SENDCOVERFUNC cover) {
    sendHisto = histo;
    sendCover = cover;
}

// ---- Errors -----------------------------------------------------------------------------

StatErr::StatErr(int ier, int lineno, const std::string& message)
    : xrayc::XCErr(FacilityNumber, ier, message, Facility, lineno, DbgLevel) {}

// The family is told apart by ier, from 1 to 5 in the one facility, so a new class needs a number
// of its own.
StatErrBadOpen::StatErrBadOpen(int lineno, const std::string& name)
    : StatErr(1, lineno, "Can''t open reflection file for statistics: ") {
    setMessage(m_msg + name, -1, std::numeric_limits<int>::max());
}
StatErrBadPlotOpen::StatErrBadPlotOpen(int lineno, const std::string& name)
    : StatErr(2, lineno, "Can''t open statistics output plot file ") {
    setMessage(m_msg + name, -1, std::numeric_limits<int>::max());
}
// why is the reason that flush or commit reported for the file, passed on by statClosePlotFiles.
StatErrBadPlotWrite::StatErrBadPlotWrite(int lineno, const std::string& name,
                                         const std::string& why)
    : StatErr(5, lineno, "Can't write statistics output plot file ") {
    setMessage(m_msg + name + ": " + why, -1, std::numeric_limits<int>::max());
}
StatErrBadTempOpen::StatErrBadTempOpen(int lineno, const std::string& name)
    : StatErr(3, lineno, "Can''t open statistics temporary file ") {
    setMessage(m_msg + name, -1, std::numeric_limits<int>::max());
}
StatErrNoMem::StatErrNoMem(int lineno)
    : StatErr(4, lineno, "Insufficient memory for RfGroup allocation ") {}

// ---- StatHisto --------------------------------------------------------------------------

namespace {

// Pieces of a few sizes cut from large blocks that are never given back; a freed piece waits
// for the next histogram of its size.
class HistoArena {
  public:
    // Freed pieces are taken again before the block is cut further. The match is by rounded size,
    // so a piece freed by one kind of histogram can serve another kind whose size rounds to the
    // same multiple of 64.
    void* take(size_t bytes) {
        const size_t n = (bytes + kAlign - 1) / kAlign * kAlign;
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<void*>& free = freeList(n);
        if (!free.empty()) {
            void* p = free.back();
            free.pop_back();
            return p;
        }
        // The current block cannot serve this piece. What is left of it is abandoned, and a new
        // block of 4 MiB, or of the size of a larger piece, takes its place.
        if (n > m_left) {
            const size_t block = std::max(kBlock, n);
            // Done before the allocation: if the vector cannot grow, the exception comes while
            // there is no block yet to lose.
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
    // bytes must be the size that take was called with. It is rounded in the same way, and that
    // rounded size alone decides which list the piece joins.
    void give(void* p, size_t bytes) noexcept {
        const size_t n = (bytes + kAlign - 1) / kAlign * kAlign;
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Both a new list and a longer one need memory. The function is noexcept, so the exception
        // has to end here.
        try {
            freeList(n).push_back(p);
        } catch (const std::bad_alloc&) {
            // the piece stays unused
        }
    }

  private:
    // Sizes are rounded to this, so pieces begin at multiples of 64 bytes from the start of their
    // block.
    static constexpr size_t kAlign = 64;
    static constexpr size_t kBlock = size_t(4) << 20;

    // A plain search, as few different sizes occur. Adding a size may move the lists, so a
    // reference from an earlier call must not be used after a later one; the caller holds m_mutex
    // throughout.
    std::vector<void*>& freeList(size_t n) {
        for (auto& [size, list] : m_free)
            if (size == n) return list;
        m_free.emplace_back(n, std::vector<void*>());
        return m_free.back().second;
    }

    std::mutex m_mutex;
    std::vector<void*> m_blocks;
    std::vector<std::pair<size_t, std::vector<void*>>> m_free;
    // Null and 0 at first, so that the first request finds no room and opens a block.
    unsigned char* m_next = nullptr;
    size_t m_left = 0;
};

// Never destroyed: the records are static and may be freed after any other static.
HistoArena& histoArena() {
    // A local static is initialised on first use and once only, even when several threads arrive
    // together, so a histogram built before main finds its arena ready.
    static HistoArena* arena = new HistoArena;
    return *arena;
}

}  // namespace

// Kinds derived from StatHisto inherit this operator and arrive with their own size, which is why
// the arena keeps one list per size.
void* StatHisto::operator new(size_t bytes) {
    return histoArena().take(bytes);
}

void StatHisto::operator delete(void* p, size_t bytes) noexcept {
    if (p != nullptr) histoArena().give(p, bytes);
}

StatHisto::StatHisto() = default;
StatHisto::~StatHisto() = default;

// The rows keep their number and share the range evenly: 1 to 401 over 20 rows gives a width of
// 20. The test is written so that NaN fails it as well as zero and negative widths, and each of
// these gets a width of 1.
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
    // Nothing is dropped for being out of range. With start -1.5, width 0.12 and 25 rows, an error
    // of 0.3 goes to row 15 and one of 9 to row 24, the last.
    return clampToInt((x - m_xstart) / m_xinc, 0, std::max(m_nrows - 1, 0));
}

// The lower edge of a row. With the number of rows as argument it is the upper edge of the last
// one, which print writes as its closing line.
double StatHisto::rowx(int ibin) const {
    return m_xstart + ibin * m_xinc;
}

// Adds the row of one reflection into the row that x falls in and into the histogram's totals. The
// sums are plain additions; means, ratios and roots are formed when the table is printed.
void StatHisto::accum(const double& x, const StatHistRow& s) {
    const int b = bin(x);
    StatHistRow& r = m_row[b];
    for (int k = 0; k < 2; ++k) {
        const StatHistRowBasic& a = s.m_basic[k];
        // An empty second block ends the loop: the reflection is a satellite, or the file is not
        // modulated. Block 0 is added in either case.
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
    // Component index 2 uses bit 2 here and bit 18 below, so a group's components and their two
    // kinds of mark do not disturb each other within the one int.
    const int uniqBit = 1 << c;
    const int pairBit = 1 << (16 + c);
    // Three equivalents of a group that fall in the same row add three to m_n but one to m_nuniq.
    // A group spread over two rows counts once in each, since the marks belong to the row.
    if (s.m_nuniq > 0 && (m_already_hit[b] & uniqBit) == 0) {
        r.m_nuniq += s.m_nuniq;
        m_ntotal_uniq += s.m_nuniq;
        m_already_hit[b] |= uniqBit;
    }
    // m_nmerge is set for reflections that have equivalents. Others would bring zeros, so the
    // whole block is passed over.
    if (s.m_nmerge > 0) {
        r.m_nmerge += s.m_nmerge;
        r.m_adi += s.m_adi;
        r.m_afi += s.m_afi;
        r.m_di += s.m_di;
        r.m_adiovs += s.m_adiovs;
        r.m_afiplus += s.m_afiplus;
        r.m_adiplus += s.m_adiplus;
        // The pair sums of a group enter a row once, with the first member that reaches this
        // point. Adding them for each member would weight a group by its redundancy.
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

// Also takes back m_thmax, m_bIsMerged and the marks. The start, width, number of rows and label
// stay as they are.
void StatHisto::clear() {
    m_bIsMerged = false;
    m_ntotal[0] = m_ntotal[1] = 0;
    m_ntotal_uniq = 0;
    m_thmax = 0.0;
    std::fill(std::begin(m_already_hit), std::end(m_already_hit), 0);
    for (StatHistRow& r : m_row) r.clear();
}

// Rows are copied in full, used or not, and the start and width go along. statStatistics relies on
// that to give the second record the ranges just found.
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

// ---- The 28 kinds -----------------------------------------------------------------------

double StatHisto_X::x(const RfReflection& rf, const StatHistRow&) const {
    return rf.xyzObs[0];
}
double StatHisto_Y::x(const RfReflection& rf, const StatHistRow&) const {
    return rf.xyzObs[1];
}
// y counted from the opposite edge (511 - y), as for the regions
double StatHisto_R::x(const RfReflection& rf, const StatHistRow&) const {
    const double dx = rf.xyzObs[0] - 256.0;
    // Measured from (256, 255): 255 is what a centre of 256 becomes when y is counted from the
    // opposite edge, 511 - 256.
    const double dy = rf.xyzObs[1] - 255.0;
    return std::sqrt(dx * dx + dy * dy);
}
double StatHisto_Quadrant::x(const RfReflection& rf, const StatHistRow&) const {
    // The comparison is strict, so a spot exactly on 256 belongs to the lower half in either
    // direction. Above 256 in y the quadrants are 1 and 2, at or below it 3 and 4.
    const bool right = rf.xyzObs[0] > 256.0f;
    if (rf.xyzObs[1] > 256.0f) return right ? 2.0 : 1.0;
    return right ? 4.0 : 3.0;
}
double StatHisto_Region::x(const RfReflection& rf, const StatHistRow&) const {
    // regRegion must have been given its geometry by regInit, which statStatistics calls before
    // the passes. The 1 makes its result fit rows that start at 1.
    return 1.0 + regRegion(rf.xyzObs[0], 511.0f - rf.xyzObs[1], nullptr, nullptr);
}
double StatHisto_Z::x(const RfReflection& rf, const StatHistRow&) const {
    return rf.xyzObs[2];
}
double StatHisto_RotAng::x(const RfReflection& rf, const StatHistRow&) const {
    // fmod leaves a negative angle negative: -370 becomes -10 and then 350.
    double a = std::fmod(static_cast<double>(rf.fRot), 360.0);
    if (a < 0.0) a += 360.0;
    return a;
}
double StatHisto_Hours::x(const RfReflection& rf, const StatHistRow&) const {
    return rf.fAccumTime;
}

// One row per batch, so the range sets the number of rows and not the width: batches 1 to 12 give
// 12 rows. NaN gives one row, and a range beyond the storage is cut to it.
void StatHisto_Batch::setRange(const double& xmin, const double& xmax) {
    m_xstart = xmin;
    m_xinc = 1.0;
    // rounded halves away from zero, counted in double so that no bound outside the range
    // of int is ever converted
    const double n = std::round(xmax) - std::round(xmin) + 1.0;
    m_nrows = clampToInt(n, 1, STAT_MAXHISTROWS);
}
double StatHisto_Batch::x(const RfReflection& rf, const StatHistRow&) const {
    return rf.iBatNo;
}

double StatHisto_Correl::x(const RfReflection& rf, const StatHistRow&) const {
    return rf.fCorrel;
}
double StatHisto_Missing::x(const RfReflection& rf, const StatHistRow&) const {
    // Held to 0 to 1, so a peak fraction above 1 counts as nothing missing and a negative one as
    // wholly missing.
    return std::clamp(1.0 - rf.fPkFrac, 0.0, 1.0);
}
double StatHisto_FracZ::x(const RfReflection& rf, const StatHistRow&) const {
    // Shifted by half before the whole part is taken off, so 12.5 gives 0 and 12.9 gives 0.4.
    // floor, unlike truncation, keeps the result from 0 up to 1 for negative positions too.
    const double z = rf.xyzObs[2] - 0.5;
    return z - std::floor(z);
}

// Gives a fractional row number that falls by 1 for each halving of v below the top of the range.
// With a top of 5120 and 10 rows, 2560 gives 9 and 80 gives 4. Peak sums and intensities span
// orders of magnitude, and even rows would put nearly all of them in the first.
double StatHisto_PkSum::logX(double v) const {
    const int n = m_nrows;
    const double top = m_xstart + n * m_xinc;
    if (v > 0.0 && m_xinc > 0.0) return n - std::log2(top / v);
    return 0.0;
}
double StatHisto_PkSum::x(const RfReflection& rf, const StatHistRow&) const {
    return logX(rf.iPkSum);
}
int StatHisto_PkSum::bin(const double& x) const {
    // logX has already done the scaling, so this just holds and truncates. Values far below the
    // top give negative numbers and go to row 0.
    return clampToInt(x, 0, std::max(m_nrows - 1, 0));
}
// Undoes logX for the printed edges: with a top of 5120 and 10 rows, edge 10 is 5120, edge 9 is
// 2560 and edge 1 is 10. Row 0 has no true lower edge and shows 0.
double StatHisto_PkSum::rowx(int ibin) const {
    if (ibin <= 0) return 0.0;
    const int n = m_nrows;
    const int i = std::min(ibin, n);
    const double top = m_xstart + n * m_xinc;
    return top > 0.0 ? top / std::exp2(n - i) : 0.0;
}

double StatHisto_BgSum::x(const RfReflection& rf, const StatHistRow&) const {
    // In thousands, the same unit that statFindRanges uses for the range and statReflectionRow for
    // m_bg.
    return rf.iBgSum * 0.001;
}
double StatHisto_ErrX::x(const RfReflection&, const StatHistRow& row) const {
    return row.m_basic[0].m_errx;
}
double StatHisto_ErrY::x(const RfReflection&, const StatHistRow& row) const {
    return row.m_basic[0].m_erry;
}
double StatHisto_ErrZ::x(const RfReflection&, const StatHistRow& row) const {
    return row.m_basic[0].m_errz;
}
double StatHisto_Equivs::x(const RfReflection&, const StatHistRow& row) const {
    // The number of other members in the group: m_neq includes the reflection itself.
    return row.m_neq - 1;
}
double StatHisto_Compon::x(const RfReflection& rf, const StatHistRow&) const {
    // Component 0 lies below the first row, which starts at 1, and is held to it; fileComponent
    // also treats 0 as 1.
    return std::abs(rf.iComponentNum);
}

double StatHisto_Angstms::x(const RfReflection& rf, const StatHistRow& row) const {
    // The cube makes rows of equal width equal shells in volume, each with room for about the same
    // number of reflections. statFindRanges sets the range in cubes too, and the two must agree.
    if (rf.iPkSum > 0 && m_xinc > 0.0) return row.m_stl * row.m_stl * row.m_stl;
    return 0.0;
}
double StatHisto_Angstms::rowx(int ibin) const {
    // Row 0 begins at sin(theta)/lambda near zero, where the spacing has no bound; 9999 stands for
    // it in the table.
    if (ibin <= 0) return 9999.0;
    const int i = std::min(ibin, m_nrows);
    // An edge of 1 gives the spacing 0.5 and one of 0.001 gives 5.0. A zero or negative edge would
    // make the power infinite or NaN, hence the floor.
    const double v = std::max(m_xstart + i * m_xinc, 1e-21);
    return 0.5 * std::pow(v, -1.0 / 3.0);
}

double StatHisto_Intens::x(const RfReflection& rf, const StatHistRow&) const {
    return logX(rf.fI);
}

// statFindRanges takes the logarithm of the largest ratio as the range, so x has to be a logarithm
// too. An intensity or sigma that is not positive gives 0 and goes to the first row.
double StatHisto_Sigmas::x(const RfReflection& rf, const StatHistRow&) const {
    if (rf.fI > 0.0f && rf.fSigma > 0.0f)
        return std::log(static_cast<double>(rf.fI) / static_cast<double>(rf.fSigma));
    return 0.0;
}
double StatHisto_Sigmas::rowx(int ibin) const {
    // Row 0 shows 0 and not exp(0) = 1, because ratios below 1 are held to it.
    return ibin == 0 ? 0.0 : std::exp(m_xstart + ibin * m_xinc);
}

double StatHisto_Rsym::x(const RfReflection&, const StatHistRow& row) const {
    // The row is that of a single reflection, so this is its own deviation from the group mean
    // over its own intensity. A zero intensity gives 0.
    return row.m_afi > 0.0 ? row.m_adi / row.m_afi : 0.0;
}
bool StatHisto_Rsym::needsEquivalents() const {
    // Asked once per pass by statAccumFile, which then leaves out reflections that are alone in
    // their group; their deviation would be zero by construction.
    return true;
}
double StatHisto_dIOvI::x(const RfReflection&, const StatHistRow& row) const {
    // The signed form of the deviation: an intensity of 110 against a mean of 100 gives about
    // 0.091, and 90 gives about -0.111.
    return row.m_afi > 0.0 ? row.m_di / row.m_afi : 0.0;
}
bool StatHisto_dIOvI::needsEquivalents() const {
    return true;
}
double StatHisto_dIOvS::x(const RfReflection&, const StatHistRow& row) const {
    return row.m_adiovs;
}
bool StatHisto_dIOvS::needsEquivalents() const {
    return true;
}
double StatHisto_Overall::x(const RfReflection&, const StatHistRow&) const {
    return 0.0;
}
double StatHisto_Centric::x(const RfReflection&, const StatHistRow&) const {
    return 0.0;
}
// Makes statAccumFile leave out reflections whose iMult is -1, 0 or 1, so the one row holds the
// rest.
bool StatHisto_Centric::needsCentric() const {
    return true;
}

void StatHisto_Coverage::thmax(const double& t) {
    m_thmax = t;
}
double StatHisto_Coverage::thmax() const {
    return m_thmax;
}
bool StatHisto_Coverage::needsCoverage() const {
    return true;
}

// ---- Sets -------------------------------------------------------------------------------

namespace {

// The labels are used as keys by statFindRanges, print and printHistograms. Angstms and Angstrms
// are two different kinds, the plain resolution histogram and the coverage table, so neither
// spelling can be changed alone.
struct Kind {
    const char* label;
    int rows;
    double start;
    double width;
};

// Joined to makeKind by index, so an entry can be moved or added only together with its case
// there. Widths and starts are first values; statFindRanges replaces those of the kinds whose
// range depends on the data.
const Kind kKinds[STAT_NHISTOGRAMS] = {
    {"Det X", 16, 0, 32},     {"Det Y", 16, 0, 32},     {"Det R", 10, 0, 30},
    {"Quadrnt", 4, 1, 1},     {"Region", 9, 1, 1},      {"Frame#", 20, 1, 1},
    {"Rot.Ang", 36, 0, 10},   {"Hours", 20, 0, 1},      {"Batch#", 16, 1, 1},
    {"Correl", 10, 0, 0.1},   {"Missing", 20, 0, 0.05}, {"Frac Z", 20, 0, 0.05},
    {"PeakCts", 10, 0, 1},    {"BgndCts", 10, 0, 10},   {"ErrX", 25, -1.5, 0.12},
    {"ErrY", 25, -1.5, 0.12}, {"ErrZ", 25, -1.5, 0.12}, {"#Equivs", 10, 0, 1},
    {"Compon#", 8, 1, 1},     {"Angstms", 10, 0, 1},    {"Intens", 10, 0, 1},
    {"#Sigmas", 10, 0, 1},    {"Rsym", 20, 0, 0.03},    {"dI/I", 25, -0.5, 0.04},
    {"dI/sig", 25, 0, 1},     {"Overall", 1, 0, 1},     {"Centric", 1, 0, 1},
    {"Angstrms", 10, 0, 1},
};

// The default case is index 27, the coverage table, and takes whatever number has no case of its
// own.
std::unique_ptr<StatHisto> makeKind(int i) {
    switch (i) {
        case 0:
            return std::make_unique<StatHisto_X>();
        case 1:
            return std::make_unique<StatHisto_Y>();
        case 2:
            return std::make_unique<StatHisto_R>();
        case 3:
            return std::make_unique<StatHisto_Quadrant>();
        case 4:
            return std::make_unique<StatHisto_Region>();
        case 5:
            return std::make_unique<StatHisto_Z>();
        case 6:
            return std::make_unique<StatHisto_RotAng>();
        case 7:
            return std::make_unique<StatHisto_Hours>();
        case 8:
            return std::make_unique<StatHisto_Batch>();
        case 9:
            return std::make_unique<StatHisto_Correl>();
        case 10:
            return std::make_unique<StatHisto_Missing>();
        case 11:
            return std::make_unique<StatHisto_FracZ>();
        case 12:
            return std::make_unique<StatHisto_PkSum>();
        case 13:
            return std::make_unique<StatHisto_BgSum>();
        case 14:
            return std::make_unique<StatHisto_ErrX>();
        case 15:
            return std::make_unique<StatHisto_ErrY>();
        case 16:
            return std::make_unique<StatHisto_ErrZ>();
        case 17:
            return std::make_unique<StatHisto_Equivs>();
        case 18:
            return std::make_unique<StatHisto_Compon>();
        case 19:
            return std::make_unique<StatHisto_Angstms>();
        case 20:
            return std::make_unique<StatHisto_Intens>();
        case 21:
            return std::make_unique<StatHisto_Sigmas>();
        case 22:
            return std::make_unique<StatHisto_Rsym>();
        case 23:
            return std::make_unique<StatHisto_dIOvI>();
        case 24:
            return std::make_unique<StatHisto_dIOvS>();
        case 25:
            return std::make_unique<StatHisto_Overall>();
        case 26:
            return std::make_unique<StatHisto_Centric>();
        default:
            return std::make_unique<StatHisto_Coverage>();
    }
}

}  // namespace

StatHistogramSet::StatHistogramSet() {
    for (int i = 0; i < STAT_NHISTOGRAMS; ++i) {
        m_p[i] = makeKind(i);
        StatHisto& h = *m_p[i];
        // Set from outside because the kinds themselves carry no label or shape. Until this has
        // run a histogram has no usable range.
        h.m_label = kKinds[i].label;
        h.m_nrows = kKinds[i].rows;
        h.m_xstart = kKinds[i].start;
        h.m_xinc = kKinds[i].width;
    }
}

// The target's histograms are kept and their contents replaced, so pointers held to them stay
// good.
void StatHistogramSet::copyFrom(const StatHistogramSet& o) {
    for (int i = 0; i < STAT_NHISTOGRAMS; ++i) m_p[i]->copyFrom(*o.m_p[i]);
    m_ioverall = o.m_ioverall;
    m_icoverage = o.m_icoverage;
}

// Every sum and counter starts at zero by its own initialiser; clear() would write the whole
// record, megabytes of rows, once more.
StatAll::StatAll() = default;

// Needed at the start of a run because the record outlives it. The histograms keep the ranges of
// the previous run until statFindRanges sets new ones.
void StatAll::clear() {
    for (StatGroupSums& g : m_g) g.clear();
    for (StatCounters& c : m_countComp) c.clear();
    for (StatCounters& c : m_countSamp) c.clear();
    for (StatHistogramSet& set : m_hisComp)
        for (auto& h : set.m_p) h->clear();
    for (StatHistogramSet& set : m_hisSamp)
        for (auto& h : set.m_p) h->clear();
}

void StatAll::copyFrom(const StatAll& o) {
    std::copy(std::begin(o.m_g), std::end(o.m_g), m_g);
    std::copy(std::begin(o.m_countComp), std::end(o.m_countComp), m_countComp);
    std::copy(std::begin(o.m_countSamp), std::end(o.m_countSamp), m_countSamp);
    // The counts 8 and 9 follow the sets: one per file component, then the whole file at 0 and
    // samples 1 to 8.
    for (int i = 0; i < 8; ++i) m_hisComp[i].copyFrom(o.m_hisComp[i]);
    for (int i = 0; i < 9; ++i) m_hisSamp[i].copyFrom(o.m_hisSamp[i]);
}

// ---- Accumulation -----------------------------------------------------------------------

namespace {

// The file component index of a record: component 0 counts as component 1.
int fileComponent(const RfReflection& rf) {
    // The sign is ignored: 3 and -3 both give index 2, and 0 and 1 both give 0. The result can
    // exceed 7, which callers test before they use it as an index.
    return std::max(std::abs(rf.iComponentNum) - 1, 0);
}

// A member of a group for the sums: one component of 1 to 8, no satellite of a modulated
// file. Returns its component, or -1.
int memberComponent(RfFileType rftype, const RfMulti& spot) {
    // The intensity of an overlapped spot belongs to several components and cannot be averaged
    // with equivalents, so such spots stay out of the sums.
    if (spot.m_ncomponents != 1) return -1;
    const RfReflection& rf = spot.m_rf[0];
    const int c = fileComponent(rf);
    if (c >= 8) return -1;
    if (rftype == RF_MODULATED && rf.iHKLs.bIsSatellite()) return -1;
    return c;
}

}  // namespace

// Works in steps: sums per component, then means, then the scatter about the mean of each Friedel
// half, which needs those means. pg0 must have room for 8 entries, and they are cleared here.
// Returns how many spots took part, over all components.
int statAccumGroupSums(RfFileType rftype, const RfGroup& rfg, StatGroupSums* pg0) {
    for (int c = 0; c < 8; ++c) pg0[c].clear();
    const int n = std::clamp(rfg.m_neq, 0, RF_MAXGROUPSLOTS);
    int members = 0;
    for (int i = 0; i < n; ++i) {
        const int c = memberComponent(rftype, rfg.m_rf[i]);
        if (c < 0) continue;
        const RfReflection& rf = rfg.m_rf[i].m_rf[0];
        const double fi = rf.fI;
        const double s2 = static_cast<double>(rf.fSigma) * rf.fSigma;
        StatGroupSums& g = pg0[c];
        ++g.m_nibar;
        g.m_fibar += fi;
        // A negative iMult marks a member of the minus half; the rest, 0 included, count to the
        // plus half.
        if (rf.iMult < 0) {
            ++g.m_niminus;
            g.m_fiminus += fi;
            g.m_siminus += s2;
        } else {
            ++g.m_niplus;
            g.m_fiplus += fi;
            g.m_siplus += s2;
        }
        ++members;
    }
    for (int c = 0; c < 8; ++c) {
        StatGroupSums& g = pg0[c];
        // From here on m_fibar, m_fiplus and m_fiminus hold means and no longer sums. The guards
        // leave a component without members at its cleared values.
        if (g.m_nibar > 0) g.m_fibar /= g.m_nibar;
        if (g.m_niplus > 0) g.m_fiplus /= g.m_niplus;
        if (g.m_niminus > 0) g.m_fiminus /= g.m_niminus;
        // A difference needs both halves. Its sigma joins the mean variance of each: variances of
        // 4 in the plus half and 9 in the minus half give the root of 13, about 3.61.
        // statReflectionRow takes an m_sianom that is not above 0 to mean that there is no pair.
        if (g.m_niplus > 0 && g.m_niminus > 0) {
            g.m_dianom = g.m_fiplus - g.m_fiminus;
            g.m_sianom = std::sqrt(g.m_siplus / g.m_niplus + g.m_siminus / g.m_niminus);
        }
    }
    for (int i = 0; i < n; ++i) {
        const int c = memberComponent(rftype, rfg.m_rf[i]);
        if (c < 0) continue;
        const RfReflection& rf = rfg.m_rf[i].m_rf[0];
        StatGroupSums& g = pg0[c];
        const bool minus = rf.iMult < 0;
        // A half with one member has that member as its mean and would add a zero deviation while
        // raising the count.
        if ((minus ? g.m_niminus : g.m_niplus) < 2) continue;
        const double d = rf.fI - (minus ? g.m_fiminus : g.m_fiplus);
        ++g.m_nanom;
        g.m_sobsanom += d * d;
    }
    for (int c = 0; c < 8; ++c) {
        StatGroupSums& g = pg0[c];
        // With 100 and 104 in the plus half and 90 and 94 in the minus half, the means are 102 and
        // 92, the four squared deviations add up to 16, and the result is the root of 16 / 3,
        // about 2.31.
        if (g.m_nanom > 1) g.m_sobsanom = std::sqrt(g.m_sobsanom / (g.m_nanom - 1));
    }
    return members;
}

// Counts spots and their components, overlapped ones and satellites included, which the group sums
// leave out. countComp goes by file component, countSamp by sample number with the whole file at
// 0.
void statAccumCounters(const RfGroup& rfg, const SampCompound& s, RfFileType rftype,
                       StatCounters* countComp, StatCounters* countSamp) {
    const int nspots = std::clamp(rfg.m_neq, 0, RF_MAXGROUPSLOTS);
    for (int i = 0; i < nspots; ++i) {
        const RfMulti& spot = rfg.m_rf[i];
        int list[RF_MAXSPOTCOMP];
        int n = 0;
        int nsat = 0;
        bool bad = false;
        const int ncomp = std::clamp(spot.m_ncomponents, 0, RF_MAXSPOTCOMP);
        for (int j = 0; j < ncomp; ++j) {
            const RfReflection& rf = spot.m_rf[j];
            const int c = fileComponent(rf);
            if (c >= 8) {
                ++countSamp[0].m_nbad_components;
                // One component number beyond 8 rules out the whole spot: the loop goes on to
                // count further bad components, but the spot then enters neither the sample counts
                // nor the distributions.
                bad = true;
                continue;
            }
            list[n++] = c;
            ++countComp[c].m_ncomponents;
            if (rftype == RF_MODULATED && rf.iHKLs.bIsSatellite()) {
                ++countComp[c].m_nsatcomponents;
                ++nsat;
            }
        }
        if (bad) {
            ++countSamp[0].m_nbad_spots;
            continue;
        }
        if (n == 0) continue;
        // A spot is counted for one sample, that of its last component. Sample numbers start at 1,
        // so 0 means that the component is mapped to none and just the file total gets the spot.
        const int samp = std::abs(s.iMap(list[n - 1]));
        auto addSpot = [&](StatCounters& t) {
            ++t.m_nspots;
            t.m_ncomponents += n;
            if (nsat > 0) {
                ++t.m_nsatellites;
                t.m_nsatcomponents += nsat;
            }
            // The index is the number of components less one: a spot of three adds 1 to the spots
            // and 3 to the components at index 2.
            ++t.m_ndistrib_spot[n - 1];
            t.m_ndistrib_comp[n - 1] += n;
        };
        if (samp >= 1 && samp <= 8) addSpot(countSamp[samp]);
        addSpot(countSamp[0]);
        // A component that occurs twice in a spot counts twice among the occurrences but once
        // among the spots that hold it.
        bool seen[8] = {};
        for (int j = 0; j < n; ++j) {
            ++countComp[list[j]].m_ndistrib_comp[n - 1];
            if (!seen[list[j]]) ++countComp[list[j]].m_ndistrib_spot[n - 1];
            seen[list[j]] = true;
        }
        // Each pair of places in the spot is counted once, under the component that comes first.
        // The order varies from spot to spot, so the table of overlaps adds both directions.
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b) ++countComp[list[a]].m_noverlap[list[b]];
    }
}

// Turns one reflection into a row with counts of 1, ready for accum. It is filled in stages and
// each return leaves the later values cleared: a satellite gets no unique count, a lone reflection
// no merging values, and a group without both Friedel halves no pair values. g must hold the
// finished sums of the reflection's own component.
void statReflectionRow(bool bModulated, const RfReflection& rf, int c, const StatGroupSums& g,
                       double stl, StatHistRow* row) {
    StatHistRow& r = *row;
    r.clear();
    const double fi = rf.fI;
    const double si = rf.fSigma;
    StatHistRowBasic& b = r.m_basic[0];
    b.m_n = 1;
    b.m_fi = fi;
    b.m_si = si;
    b.m_nlt2s = fi < 2.0 * si ? 1 : 0;
    b.m_bg = rf.iBgSum * 0.001;
    b.m_errx = static_cast<double>(rf.xyzObs[0]) - rf.xyzPred[0];
    b.m_erry = static_cast<double>(rf.xyzObs[1]) - rf.xyzPred[1];
    b.m_errz = static_cast<double>(rf.xyzObs[2]) - rf.xyzPred[2];
    // Squares, despite the names; print divides their sums by the count and takes the root.
    b.m_rmsx = b.m_errx * b.m_errx;
    b.m_rmsy = b.m_erry * b.m_erry;
    b.m_rmsz = b.m_errz * b.m_errz;
    r.m_neq = g.m_nibar;
    r.m_ninfile = c;
    r.m_stl = stl;
    // Block 0 takes each reflection, block 1 just the main ones. A satellite leaves before the
    // copy, and before it could count as unique or be merged. Tables without satellites are
    // printed from block 1.
    if (bModulated) {
        if (rf.iHKLs.bIsSatellite()) return;
        r.m_basic[1] = b;
    }
    r.m_nuniq = 1;
    if (r.m_neq <= 1) return;
    r.m_nmerge = 1;
    // For an intensity of 90 in a group with mean 100, m_di is -10, m_adi is 10 and m_afi is 90.
    // Summed over many reflections, m_adi over m_afi gives the Rsym column.
    r.m_di = fi - g.m_fibar;
    r.m_afi = std::fabs(fi);
    r.m_adi = std::fabs(r.m_di);
    r.m_adiovs = si > 0.0 ? r.m_adi / si : 0.0;
    // Also stops on NaN. statAccumGroupSums sets m_sianom when both halves have members, so
    // everything below can count on a pair.
    if (!(g.m_sianom > 0.0)) return;
    // both halves present; a member of the minus half has a negative multiplicity
    const bool minus = rf.iMult < 0;
    const int nhalf = minus ? g.m_niminus : g.m_niplus;
    const double mean = minus ? g.m_fiminus : g.m_fiplus;
    // The deviation within the reflection's own half. A half with one member would add its
    // intensity to the denominator of R+ but nothing to the numerator.
    if (nhalf >= 2) {
        r.m_adiplus = std::fabs(fi - mean);
        r.m_afiplus = std::fabs(fi);
    }
    r.m_npairs = 1;
    // The difference belongs to the group and is the same for each member; accum adds it once per
    // row.
    r.m_adianom = std::fabs(g.m_dianom);
    r.m_afianom = std::fabs(fi);
    // Compares the difference with the scatter inside the halves, so at least one half must have
    // two members and the scatter must not be zero.
    if (g.m_sobsanom > 0.0 && (g.m_niplus >= 2 || g.m_niminus >= 2)) {
        r.m_adiclus = r.m_adianom;
        r.m_sobsanom = g.m_sobsanom;
    }
}

// Puts the coverage counts of the re-sorted pass, where parts of overlapped spots count as spots,
// into the main record. Histograms of other kinds are left alone, and in the coverage table the
// intensity sums remain those of the spots without overlap.
void statMergeHistograms(const StatAll& resorted, StatAll* all) {
    auto merge = [](const StatHistogramSet& rs, StatHistogramSet* as) {
        for (int k = 0; k < STAT_NHISTOGRAMS; ++k) {
            StatHisto& a = *as->m_p[k];
            if (!a.needsCoverage()) continue;
            const StatHisto& r = *rs.m_p[k];
            a.m_bIsMerged = true;
            a.m_ntotal_uniq = r.m_ntotal_uniq;
            for (int i = 0; i < a.m_nrows && i < STAT_MAXHISTROWS; ++i) {
                StatHistRow& ar = a.m_row[i];
                const StatHistRow& rr = r.m_row[i];
                ar.m_nuniq = rr.m_nuniq;
                ar.m_npairs = rr.m_npairs;
                // The second block is used where it holds something, which is how a modulated file
                // leaves its satellites out of coverage. The coverage table makes the same choice
                // when it prints.
                StatHistRowBasic& ab = ar.m_basic[ar.m_basic[1].m_n > 0 ? 1 : 0];
                const StatHistRowBasic& rb = rr.m_basic[rr.m_basic[1].m_n > 0 ? 1 : 0];
                // The count of spots without overlap is saved before the new one replaces it. The
                // weak reflections in m_nlt2s were counted among those spots, so print needs the
                // old number as divisor.
                ab.m_nsinglets = ab.m_n;
                ab.m_n = rb.m_n;
            }
        }
    };
    for (int i = 0; i < 8; ++i) merge(resorted.m_hisComp[i], &all->m_hisComp[i]);
    for (int i = 0; i < 9; ++i) merge(resorted.m_hisSamp[i], &all->m_hisSamp[i]);
}

// Half the length of the reciprocal vector is sin(theta)/lambda. It comes from the matrix of the
// reflection's own component if there is one, else from the value stored in the record, else from
// the first component's matrix or a plain diagonal one.
double statSTL(const RfReflection& rf, const SampCompound& s) {
    double v[3] = {0.0, 0.0, 0.0};
    const int c = std::abs(rf.iComponentNum) - 1;
    if (c >= 0 && c < s.nTotalComponents()) {
        // The maps count from 1, and the sample number may carry a sign. A component that is
        // mapped to nothing is taken as the first one of the first sample.
        const int isamp = c < 8 && s.iMap(c) != 0 ? std::abs(s.iMap(c)) - 1 : 0;
        const int icomp = c < 8 && s.iComp(c) >= 1 ? s.iComp(c) - 1 : 0;
        // The order of the tests matters: the indices are checked against the vectors before the
        // orientation is asked for with them.
        if (isamp < static_cast<int>(s.m_Sample.size()) &&
            icomp < static_cast<int>(s.m_Sample[static_cast<size_t>(isamp)].m_Component.size()) &&
            s.sc_bHasOrientation(isamp, icomp)) {
            rf.iHKLs.toRLV(isamp, s.sc_ori(isamp, icomp).cort(), v);
            return 0.5 * std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        }
    }
    // Stored in steps of 0.0001, so 6250 stands for 0.625.
    if (rf.iSTL > 0) return rf.iSTL * 0.0001;
    static const double kFallback[9] = {0.1, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0, 0.0, 0.1};
    const bool first =
        !s.m_Sample.empty() && !s.m_Sample[0].m_Component.empty() && s.sc_bHasOrientation(0, 0);
    rf.iHKLs.toRLV(0, first ? s.sc_ori(0, 0).cort() : kFallback, v);
    return 0.5 * std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Changes the matrices of s itself, so statStatistics passes a copy. The constrained cells make
// equivalents of a group come out at exactly comparable resolutions.
void statConstrainCells(SampCompound* s) {
    xrayc::XCVector<double> cell(6, 0);
    xrayc::XCVector<double> angles(3, 0);
    xrayc::XCMatrix<double> ort(3, 3, 0, 0);
    xrayc::XCMatrix<double> inv(3, 3, 0, 0);
    for (int is = 0; is < s->nSamples(); ++is) {
        const SymmPointGroup& pg = symmGetByNumber(s->s_iPointgp(is), s->s_iFriedel(is) != 0);
        for (int ic = 0; ic < s->s_nComponents(is); ++ic) {
            Orientation& o = *s->sc_pori(is, ic);
            // a component without a usable matrix (none read yet) keeps what it has: its
            // cell cannot be constrained and its matrix not inverted
            const double* a = o.cort();
            const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) -
                               a[3] * (a[1] * a[8] - a[2] * a[7]) +
                               a[6] * (a[1] * a[5] - a[2] * a[4]);
            // Rejects a zero matrix as well as one with infinite or NaN elements.
            if (!std::isfinite(det) || det == 0.0) continue;
            geoGetCell(a, cell.data());
            geoConstrain(&cell, pg.m_crysys);
            // The setting angles must be read from the old matrix before it is replaced. The new
            // one is built from the constrained cell with these angles, so the crystal keeps its
            // orientation.
            geoABreak(o.m_ort, &angles, nullptr, nullptr, nullptr, nullptr);
            geoABuild(cell, angles.az(0), angles.az(1), angles.az(2), &ort);
            // The inversion works in place, so it gets a copy. Both matrices are then stored
            // together and stay inverses of each other.
            inv.assign(ort);
            xrayc::mthMatInv(&inv, nullptr, nullptr);
            o.m_ort.assign(ort);
            o.m_oi.assign(inv);
        }
    }
}

// ---- Theoretical counts -----------------------------------------------------------------

namespace {

// One operator minus the identity, row by row: the operator fixes (h, k, l) exactly when
// all three rows give zero.
struct FixRows {
    // The coefficients of h, k and l in the three rows. The twofold operator (-h, k, -l) gives
    // a[0] = -2 and c[2] = -2 with zeros elsewhere, so it fixes the points (0, k, 0).
    int a[3], b[3], c[3];
};

// Operators, the identity included, that leave (h, k, l) unchanged; straight from the
// matrices, so indices of any size are counted right.
int multiplicity(const std::vector<FixRows>& ops, int h, int k, int l) {
    // The 1 stands for the identity, which is not in the list. The inner loop ends at the first
    // row that is not zero.
    int m = 1;
    for (const FixRows& f : ops) {
        bool fixed = true;
        for (int r = 0; r < 3 && fixed; ++r) fixed = f.a[r] * h + f.b[r] * k + f.c[r] * l == 0;
        m += fixed ? 1 : 0;
    }
    return m;
}

}  // namespace

// Counts unique reflections without listing them. By Burnside's lemma the number of sets of
// equivalents is the sum, over all points, of the operators that fix each point, divided by the
// order of the group. On return nrefl[i] is the number out to stl2[i], the origin left out. stl2
// must ascend, since its last entry is taken as the outer limit.
void statTheoreticalUniq(const double* ort, const std::vector<double>& stl2, int isamp,
                         int ipointgp, int ilatt, std::vector<int>* nrefl) {
    const SymmPointGroup& pg = symmGetByNumber(std::abs(ipointgp), true);
    std::fill(nrefl->begin(), nrefl->end(), 0);
    // Limits and counts must have the same length; otherwise the counts stay zero.
    if (nrefl->size() != stl2.size() || stl2.empty()) return;
    const int nrows = static_cast<int>(stl2.size());
    std::vector<double> stlsq4(stl2.size());
    // Four times (sin(theta)/lambda) squared is the squared length of the reciprocal vector, so
    // points can be compared without a root.
    for (int i = 0; i < nrows; ++i)
        stlsq4[static_cast<size_t>(i)] = 4.0 * stl2[static_cast<size_t>(i)];
    const double stlsq4max = stlsq4.back();
    if (!(stlsq4max >= 0.0)) return;
    // The whole group fixes the origin, which therefore adds exactly the order of the group to the
    // sum: one reflection after the division, taken off at the end.
    const int mult000 = pg.m_neq;

    // the operators other than the identity, as fixed-point conditions
    std::vector<FixRows> ops;
    for (int j = 0; j < pg.m_neq; ++j) {
        FixRows f{};
        bool identity = true;
        for (int r = 0; r < 3; ++r) {
            f.a[r] = pg.m_ops.az(0, r, j) - (r == 0 ? 1 : 0);
            f.b[r] = pg.m_ops.az(1, r, j) - (r == 1 ? 1 : 0);
            f.c[r] = pg.m_ops.az(2, r, j) - (r == 2 ? 1 : 0);
            identity = identity && f.a[r] == 0 && f.b[r] == 0 && f.c[r] == 0;
        }
        // The identity fixes each point; multiplicity counts it by starting at 1.
        if (!identity) ops.push_back(f);
    }

    double cell[6];
    geoGetCell(ort, cell);
    xrayc::XCVector<double> vcell(cell, 6, 0);
    int hmax = 0, kmax = 0, lmax = 0;
    geoHKLBounds(vcell, std::sqrt(stlsq4max / 4.0), &hmax, &kmax, &lmax);
    // One index more on each side, so that rounding in the bounds cannot cut off the outermost
    // points. The test against the sphere removes the surplus.
    ++hmax;
    ++kmax;
    ++lmax;

    const double a0 = ort[0], a1 = ort[1], a2 = ort[2];
    const double b0 = ort[3], b1 = ort[4], b2 = ort[5];
    const double c0 = ort[6], c1 = ort[7], c2 = ort[8];
    const double cc = c0 * c0 + c1 * c1 + c2 * c2;
    // The squared length of h a* + k b* + l c*, in the same measure as stlsq4.
    auto ssq4Of = [&](int h, int k, int l) {
        const double x = h * a0 + k * b0 + l * c0;
        const double y = h * a1 + k * b1 + l * c1;
        const double z = h * a2 + k * b2 + l * c2;
        return x * x + y * y + z * z;
    };
    // points enter the cumulative counts from their own row on: count each once in the
    // first row it reaches and sum afterwards
    std::vector<long long> first(stl2.size(), 0);
    const double* lim = stlsq4.data();
    // Looks for the first limit that reaches the point: with limits 1, 2 and 3 a point at 1.5 and
    // one at exactly 2 both go to index 1. The callers have tested the point against the last
    // limit, so i + 1 stays inside the array.
    auto add = [&](double ssq4, int m) {
        int i = nrows - 1;
        while (i >= 0 && lim[i] >= ssq4) --i;
        first[static_cast<size_t>(i + 1)] += m;
    };
    // A primitive lattice has no absences, which saves the call for each point.
    const bool primitive = ilatt == hklLatticeP;
    auto absent = [&](int h, int k, int l) {
        return !primitive && HKLs::hklIsAbsent(isamp, ilatt, h, k, l, 0, 0, 0);
    };

    // l values of one (h, k) line where some operator other than the identity may fix the
    // point; every other point of the line has multiplicity 1
    std::vector<int> special;
    special.reserve(ops.size());
    for (int h = -hmax; h <= hmax; ++h) {
        for (int k = -kmax; k <= kmax; ++k) {
            // the l interval inside the sphere, widened by one so that rounding never drops
            // a point; each point is then tested exactly as a full scan of the box would
            int llo = -lmax, lhi = lmax;
            // On a line of fixed h and k the squared length is a quadratic in l. Its two roots
            // bound the part inside the sphere, and the rest of the line need not be visited.
            if (cc > 0.0) {
                const double ux = h * a0 + k * b0, uy = h * a1 + k * b1, uz = h * a2 + k * b2;
                const double uc = ux * c0 + uy * c1 + uz * c2;
                const double uu = ux * ux + uy * uy + uz * uz;
                const double disc = uc * uc - cc * (uu - stlsq4max);
                // A line that just touches the sphere can get a slightly negative value from
                // rounding. The tolerance grows with the terms, so such a line is kept and its
                // points are tested singly.
                if (disc < -1e-9 * (uc * uc + cc * (uu + stlsq4max))) continue;
                const double root = std::sqrt(std::max(disc, 0.0));
                // The lower root rounded down and the upper one rounded up, each moved one further
                // out.
                const double lo = std::floor((-uc - root) / cc) - 1.0;
                const double hi = std::ceil((-uc + root) / cc) + 1.0;
                llo = std::max(llo, clampToInt(lo, -lmax, lmax));
                lhi = std::min(lhi, clampToInt(hi, -lmax, lmax));
            }
            if (llo > lhi) continue;

            bool whole = false;
            special.clear();
            // With h and k fixed, each row of an operator asks that u + c l be zero. The rows
            // together leave no l, one l, or the whole line.
            for (const FixRows& f : ops) {
                bool possible = true;
                bool fixedL = false;
                int lfix = 0;
                for (int r = 0; r < 3 && possible; ++r) {
                    const int u = f.a[r] * h + f.b[r] * k;
                    if (f.c[r] == 0) {
                        // This row does not contain l, so it holds for the whole line or nowhere
                        // on it.
                        possible = u == 0;
                    } else if (u % f.c[r] != 0) {
                        // The solution would not be a whole number, so the operator fixes no point
                        // of this line.
                        possible = false;
                    } else if (!fixedL) {
                        fixedL = true;
                        // With u = 6 and a coefficient of -2 the point is l = 3. Further rows must
                        // lead to the same l, or the operator fixes nothing here.
                        lfix = -u / f.c[r];
                    } else {
                        possible = -u / f.c[r] == lfix;
                    }
                }
                if (!possible) continue;
                // No row contained l and all of them held, so this operator fixes each point of
                // the line, as (-h, k, l) does where h is 0. The short way below does not apply
                // then.
                if (!fixedL) {
                    whole = true;
                    break;
                }
                // Several operators can fix the same point. It is listed once, because
                // multiplicity goes through all operators when it is called.
                if (lfix >= llo && lfix <= lhi &&
                    std::find(special.begin(), special.end(), lfix) == special.end())
                    special.push_back(lfix);
            }

            if (whole) {
                // Here the multiplicity has to be worked out point by point.
                for (int l = llo; l <= lhi; ++l) {
                    const double s = ssq4Of(h, k, l);
                    if (s <= stlsq4max && !absent(h, k, l)) add(s, multiplicity(ops, h, k, l));
                }
                continue;
            }
            // Each point counts 1 for the identity, whether or not it is special.
            for (int l = llo; l <= lhi; ++l) {
                const double s = ssq4Of(h, k, l);
                if (s <= stlsq4max && !absent(h, k, l)) add(s, 1);
            }
            // Adds what the loop above left out: a point with multiplicity 4 got 1 there and gets
            // 3 here.
            for (int l : special) {
                const double s = ssq4Of(h, k, l);
                if (s <= stlsq4max && !absent(h, k, l)) add(s, multiplicity(ops, h, k, l) - 1);
            }
        }
    }
    // The running sum makes the counts cumulative. For a group of identity and inversion with six
    // points around the origin, the six give 1 each and the origin 2; 8 / 2 - 1 leaves 3 unique
    // reflections.
    long long run = 0;
    for (int i = 0; i < nrows; ++i) {
        run += first[static_cast<size_t>(i)];
        (*nrefl)[static_cast<size_t>(i)] = static_cast<int>(run / mult000 - 1);
    }
}

void StatHisto_Coverage::computeTheoretical(const SampCompound& s, int isamp, int icomp) {
    // Adds to m_ntheory and does not reset it, so the components that pass the filters sum up. The
    // set printers call this once, before the table is printed. A negative isamp or icomp means no
    // restriction.
    const int n = std::clamp(m_nrows, 0, STAT_MAXHISTROWS);
    std::vector<double> stl2(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // rowx gives the far edge of the row as a spacing in Angstroms; 1.0 becomes 0.25 and 0.5
        // becomes 1.0. The spacings fall from row to row, so these values ascend as
        // statTheoreticalUniq requires.
        const double d = rowx(i + 1);
        stl2[static_cast<size_t>(i)] = 0.25 / (d * d);
    }
    std::vector<int> counts(static_cast<size_t>(n));
    for (int is = 0; is < s.nSamples(); ++is) {
        if (isamp >= 0 && is != isamp) continue;
        for (int ic = 0; ic < s.s_nComponents(is); ++ic) {
            if (icomp >= 0 && ic != icomp) continue;
            // Unwanted components and those without a matrix add no theoretical reflections.
            if (!s.sc_bIsWanted(is, ic) || !s.sc_bHasOrientation(is, ic)) continue;
            statTheoreticalUniq(s.sc_ori(is, ic).cort(), stl2, is, s.s_iPointgp(is),
                                s.s_iLattice(is), &counts);
            for (int i = 0; i < n; ++i) m_row[i].m_ntheory += counts[static_cast<size_t>(i)];
        }
    }
}

// ---- Printed tables ---------------------------------------------------------------------

StatOvCIF StatHisto::print(const std::string& title, const std::string& subtitle,
                           STAT_PUTLINEFUNC PUTLINE, int iInclSat, int iSample, int iComponent,
                           int iInFile) const {
    // Checked before the first line goes out, so a failure leaves no partial table.
    requireSenders();
    constexpr int kValues = 22;
    StatOvCIF ov;
    const int nrows = std::clamp(m_nrows, 0, STAT_MAXHISTROWS);
    // A negative iInclSat asks for the values without satellites, which are in block 1; 0 and 1
    // both read block 0.
    const int blk = iInclSat < 0 ? 1 : 0;
    std::vector<double> values(static_cast<size_t>(nrows) * kValues);
    PUTLINE("");
    if (!title.empty()) PUTLINE(title);
    if (!subtitle.empty()) PUTLINE(subtitle);
    PUTLINE(heading(m_label) +
            "      #  Pairs   Uniq   Merg %<2s       <I> <#Sig>    <Bg>  Rsym   dI/I dI/s    R+ "
            "Ranom Canom ErX ErY ErZ RmX RmY RmZ");
    for (int i = 0; i < nrows; ++i) {
        const StatHistRow& r = m_row[i];
        const StatHistRowBasic& B = r.m_basic[blk];
        const int n = B.m_n;
        // Empty rows divide by 1, so their zero sums print as zeros.
        const double D = std::max(n, 1);
        const double lt2s = 100.0 * B.m_nlt2s / D;
        const double meanI = n < 1 ? 0.0 : B.m_fi / n;
        // The sum of intensities over the sum of sigmas, not the mean of the single ratios.
        const double nsig = B.m_si > 0.0 ? B.m_fi / B.m_si : 0.0;
        const double bg = B.m_bg / D;
        const double rsym = ratio(r.m_adi, r.m_afi);
        // The signed deviations of merged reflections over the intensity of the whole row. A sum
        // near zero gives 0 and not a wild number.
        const double dIOvI = std::fabs(B.m_fi) < 1e-6 ? 0.0 : r.m_di / std::fabs(B.m_fi);
        // Averaged over the merged reflections, which are fewer than n where some have no
        // equivalents.
        const double dIOvS = r.m_adiovs / std::max(r.m_nmerge, 1);
        const double rplus = ratio(r.m_adiplus, r.m_afiplus);
        const double ranom = ratio(r.m_adianom, r.m_afianom);
        const double canom = ratio(r.m_adiclus, r.m_sobsanom);
        const double err[3] = {B.m_errx / D, B.m_erry / D, B.m_errz / D};
        const double sums[3] = {B.m_rmsx, B.m_rmsy, B.m_rmsz};
        double rms[3];
        for (int j = 0; j < 3; ++j) rms[j] = sums[j] > 0.0 ? std::sqrt(sums[j] / D) : 0.0;

        // The fields follow the order and widths of the heading above, so a change in one needs
        // the same change in the other.
        std::string line = xRule(rowx(i));
        for (int k : {n, r.m_npairs, r.m_nuniq, r.m_nmerge}) putInt(&line, k, 7);
        xrayc::strAppendFixed(&line, lt2s, 5, 1);
        line += meanRule(meanI);
        // A ratio above 999 gives up its decimals to stay within the column.
        xrayc::strAppendFixed(&line, nsig, 7, nsig <= 999.0 ? 2 : 0);
        xrayc::strAppendFixed(&line, bg, 8, 2);
        xrayc::strAppendFixed(&line, rsym, 6, 3);
        xrayc::strAppendFixed(&line, dIOvI, 7, 3);
        xrayc::strAppendFixed(&line, dIOvS, 5, 1);
        xrayc::strAppendFixed(&line, rplus, 6, 3);
        xrayc::strAppendFixed(&line, ranom, 6, 3);
        xrayc::strAppendFixed(&line, canom, 6, 2);
        for (double e : err) line += fourRule(e);
        for (double e : rms) line += fourRule(e);
        PUTLINE(line);

        // The kind is known by its label. printHistograms takes these counts from the one row for
        // the sample records.
        if (i == 0 && m_label == "Overall") {
            ov.m_n = static_cast<int>(D);
            ov.m_n2s = static_cast<int>(D) - B.m_nlt2s;
        }
        // Both edges of the row, then the columns in printed order. The sender receives this
        // layout, so the order and kValues are a contract with it.
        const double row[kValues] = {rowx(i),
                                     rowx(i + 1),
                                     double(n),
                                     double(r.m_npairs),
                                     double(r.m_nuniq),
                                     double(r.m_nmerge),
                                     lt2s,
                                     meanI,
                                     nsig,
                                     bg,
                                     rsym,
                                     dIOvI,
                                     dIOvS,
                                     rplus,
                                     ranom,
                                     canom,
                                     err[0],
                                     err[1],
                                     err[2],
                                     rms[0],
                                     rms[1],
                                     rms[2]};
        std::copy(row, row + kValues, values.begin() + static_cast<long>(i) * kValues);
    }
    // The values go out as one flat array, row after row. It is a local vector, so a receiver that
    // wants to keep them needs its own copy.
    sendHisto(subtitle, m_label, values.data(), nrows, kValues, iSample, iComponent, iInFile,
              iInclSat);
    // Closes the column with the upper edge of the last row.
    PUTLINE(xRule(rowx(nrows)));
    return ov;
}

// The left part of this table is cumulative, from the lowest resolution out to each row, while the
// shell columns belong to the row alone. The theoretical counts must have been filled by
// computeTheoretical.
StatOvCIF StatHisto_Coverage::print(const std::string& title, const std::string& subtitle,
                                    STAT_PUTLINEFUNC PUTLINE, int iInclSat, int iSample,
                                    int iComponent, int iInFile) const {
    requireSenders();
    constexpr int kValues = 12;
    StatOvCIF ov;
    const int nrows = std::clamp(m_nrows, 0, STAT_MAXHISTROWS);
    std::vector<double> values(static_cast<size_t>(nrows) * kValues);
    PUTLINE("");
    PUTLINE("Coverage Statistics");
    if (!title.empty()) PUTLINE(title);
    if (!subtitle.empty()) PUTLINE(subtitle);
    // Set by statMergeHistograms, when the counts include overlapped spots but the intensities do
    // not.
    if (m_bIsMerged) {
        PUTLINE("");
        PUTLINE(
            "Overlapping reflections are included below in quantities related to coverage, "
            "but not");
        PUTLINE(
            "in intensity-related quantities.  Specifically, #Obs, %Compl, Redund, Pairs, "
            "and %Pairs");
        PUTLINE("include overlapping reflections;  Rsym, Rshell, #Sigma, and %<2s do not.");
        PUTLINE("");
    }
    PUTLINE(std::string(59, ' ') + ".......Shell......");
    PUTLINE(heading(m_label) +
            "   #Obs Theory %Compl Redund   Rsym Pairs %Pairs Rshell #Sigma %<2s");
    long long sumN = 0, sumPairs = 0, sumUniq = 0;
    double sumAdi = 0.0, sumAfi = 0.0;
    double pctCompl = 0.0;
    for (int i = 0; i < nrows; ++i) {
        const StatHistRow& r = m_row[i];
        // Where the block without satellites holds anything it is used, whatever iInclSat says, so
        // satellites do not enter the coverage of a modulated file.
        const StatHistRowBasic& B = r.m_basic[r.m_basic[1].m_n >= 1 ? 1 : 0];
        sumN += B.m_n;
        sumAdi += r.m_adi;
        sumAfi += r.m_afi;
        sumPairs += r.m_npairs;
        sumUniq += r.m_nuniq;
        const double upper = rowx(i + 1);
        const int theory = r.m_ntheory;
        // Both numbers are cumulative: 45 unique reflections found out of 50 possible give 90
        // percent. Held to 100, since the observed count can exceed the theoretical one.
        pctCompl = theory != 0 ? std::min(100.0 * sumUniq / theory, 100.0) : 0.0;
        // The mean number of observations per unique reflection so far.
        const double redund = static_cast<double>(sumN) / std::max(sumUniq, 1LL);
        const double rsym = ratio(sumAdi, sumAfi);
        const double pairsPct = theory != 0 ? std::min(100.0 * sumPairs / theory, 100.0) : 0.0;
        const double rshell = ratio(r.m_adi, r.m_afi);
        const double nsig = B.m_si > 0.0 ? B.m_fi / B.m_si : 0.0;
        // After merging, m_n includes overlapped spots but m_nlt2s does not, so the percentage
        // takes the number saved in m_nsinglets.
        const int d = std::max(m_bIsMerged ? B.m_nsinglets : B.m_n, 1);
        const double lt2s = 100.0 * B.m_nlt2s / d;
        PUTLINE(fmt(" to%7.3f", upper) + fmt("%7lld%7d%7.2f%7.2f%7.3f%6lld%7.2f%7.3f%7.2f%5.1f",
                                             sumUniq, theory, pctCompl, redund, rsym, sumPairs,
                                             pairsPct, rshell, nsig, lt2s));
        const double row[kValues] = {rowx(i), upper, double(sumUniq),  double(theory), pctCompl,
                                     redund,  rsym,  double(sumPairs), pairsPct,       rshell,
                                     nsig,    lt2s};
        std::copy(row, row + kValues, values.begin() + static_cast<long>(i) * kValues);
    }
    sendCover("Coverage " + subtitle, values.data(), nrows, kValues, iSample, iComponent, iInFile,
              iInclSat);
    // After the loop pctCompl is that of the last row and so covers the whole range. It is
    // returned as a fraction.
    ov.m_fracobs = nrows > 0 ? pctCompl / 100.0 : 0.0;
    ov.m_thmax = thmax();
    return ov;
}

// ---- Plot files -------------------------------------------------------------------------

namespace {

// One plot file: the two axis lines for its head, its extension and its open handle. A null handle
// means that the file is not wanted, and statAccumPlotFiles then passes over it.
struct StatPlot {
    const char* m_xannot;
    const char* m_yannot;
    const char* m_extension;
    std::unique_ptr<xrayc::XCTempFile> m_fp;
};

constexpr int kPlots = 7;
constexpr int kEdi = 6;  // the list of equivalents, no drawing

// The order is fixed by statAccumPlotFiles: entries 0 to 4 go with its xs and ys arrays, 5 takes
// the intensity and 6 the list of equivalents.
StatPlot gPlot[kPlots] = {
    {"!@!XX\n", "!@!YERRX\n", ".exx", nullptr},
    {"!@!XY\n", "!@!YERRY\n", ".eyy", nullptr},
    {"!@!XFrame\n", "!@!YERRX\n", ".exz", nullptr},
    {"!@!XFrame\n", "!@!YERRY\n", ".eyz", nullptr},
    {"!@!XFrame\n", "!@!YERRZ\n", ".ezz", nullptr},
    {"!@!XIntensity\n", "!@!YERRX\n", ".exi", nullptr},
    {" \n", " \n", ".edi", nullptr},
};

std::string realIn(double v, int width) {
    std::string s;
    xrayc::strFromF(v, &s, width, true, true, 1e-30);
    return s;
}

}  // namespace

// Opens the files of a run or none: on a failure those already opened are dropped before the
// exception leaves.
void statOpenPlotFiles(const std::string& sBase, const std::string& sDflt, RfFileType rftype) {
    std::string name, base;
    xrayc::fnmMask(sBase, "A", &name);
    xrayc::fnmMerge(name, sDflt, &base);
    std::string date;
    xrayc::timGetAsAscii(true, false, &date);
    const std::string title = "!@!A0.02,.95 Statistics for " + name + " " + date + "\n";
    for (int i = 0; i < kPlots; ++i) {
        StatPlot& p = gPlot[i];
        // Lets go of a handle left from an earlier run, including those that this type of file
        // will not open again.
        p.m_fp.reset();
        // For this type just the list of equivalents is made; statAccumPlotFiles writes no drawing
        // for it either.
        if (rftype == RF_HKL_SHORT && i != kEdi) continue;
        auto fp = std::make_unique<xrayc::XCTempFile>();
        // written beside the target and renamed over it when closed: a target that is a
        // directory could never be replaced, so it counts as a file that cannot be opened
        std::error_code ec;
        if (fp->open(p.m_extension, base) != 0 || std::filesystem::is_directory(fp->target(), ec)) {
            std::string full;
            // The full name is for the message, so that it shows where the file was to go.
            xrayc::fnmTranslate(p.m_extension, base, &full);
            fp.reset();
            statDropPlotFiles();
            throw StatErrBadPlotOpen(__LINE__, full);
        }
        if (i != kEdi) {
            // a line that fails leaves the stream's error set: the close raises it
            xrayc::XCFile& f = fp->file();
            f.puts(p.m_xannot);
            f.puts(p.m_yannot);
            f.puts("!@!S0\n");
            f.puts("!@!M.\n");
            f.puts("!@!C3,2\n");
            f.puts(title);
            f.puts("!@!V0,0,1,.94\n");
            f.puts("!@!L0.0,-2.5,0.0,2.5\n");
        }
        // Stored once the head is written, so the table does not hold a file whose head is still
        // missing.
        p.m_fp = std::move(fp);
    }
}

// row must be the one that statReflectionRow made for rf, because the errors and deviations are
// read from it as values of a single reflection.
void statAccumPlotFiles(RfFileType rftype, const RfReflection& rf, const StatHistRow& row) {
    const StatHistRowBasic& b = row.m_basic[0];
    const int comp = std::abs(rf.iComponentNum);
    thread_local std::string line;  // its room kept from one reflection to the next
    if (rftype != RF_HKL_SHORT) {
        // Entry i of both arrays belongs to plot i: errors in X and Y against their own
        // coordinates, then the three errors against the frame.
        const double xs[5] = {rf.xyzObs[0], rf.xyzObs[1], rf.xyzObs[2], rf.xyzObs[2], rf.xyzObs[2]};
        const double ys[5] = {b.m_errx, b.m_erry, b.m_errx, b.m_erry, b.m_errz};
        for (int i = 0; i < 5; ++i) {
            if (!gPlot[i].m_fp) continue;
            line.clear();  // "%8.2f, %8.3f, %4d\n"
            xrayc::strAppendFixed(&line, xs[i], 8, 2);
            line += ", ";
            xrayc::strAppendFixed(&line, ys[i], 8, 3);
            line += ", ";
            putInt(&line, comp, 4);
            line += '\n';
            gPlot[i].m_fp->file().puts(line);
        }
        if (gPlot[5].m_fp) {
            line.clear();  // "%12s, %8.3f, %4d\n"
            putText(&line, realIn(rf.fI, 11), 12);
            line += ", ";
            xrayc::strAppendFixed(&line, b.m_errx, 8, 3);
            line += ", ";
            putInt(&line, comp, 4);
            line += '\n';
            gPlot[5].m_fp->file().puts(line);
        }
    }
    // The list holds reflections with equivalents, as one alone has no deviation to show.
    if (row.m_neq < 2 || !gPlot[kEdi].m_fp) return;
    // The deviation from the group mean in percent: -10 on an intensity of 90 gives about -11.1.
    const double d = row.m_afi != 0.0 ? 100.0 * row.m_di / row.m_afi : 0.0;
    const double w = std::clamp(d * d + 1.0, -625.0, 625.0);
    // For d near -11.1, w is about 124.5 and sc about 4.01; for +11.1, w is the same but sc is
    // about 5.98, so the sign shows in the quotient. The lower limit of 0.5 keeps the division
    // below from zero.
    const double sc = std::clamp(5.0 * (0.999 + 0.0016 * d * std::fabs(d)), 0.5, 11.0);
    line.clear();  // "%4d%4d%4d%8s%8s%4d\n"
    for (int k : {rf.iHKLs.h(), rf.iHKLs.k(), rf.iHKLs.l()}) putInt(&line, k, 4);
    putText(&line, realIn(w, 7), 8);
    putText(&line, realIn(w / sc, 7), 8);
    putInt(&line, rf.iBatNo, 4);
    line += '\n';
    gPlot[kEdi].m_fp->file().puts(line);
}

void statClosePlotFiles() {
    // every file's lines reach the system before any is put in place, so that a full disk or
    // a size limit leaves the whole set of an earlier run as it was
    for (int pass = 0; pass < 2; ++pass)
        for (StatPlot& p : gPlot) {
            if (!p.m_fp) continue;
            std::string why;
            if ((pass == 0 ? p.m_fp->flush(&why) : p.m_fp->commit(&why)) != 0) {
                // The name is copied before the drop, which destroys the file object that holds
                // it.
                const std::string name = p.m_fp->target();
                statDropPlotFiles();
                throw StatErrBadPlotWrite(__LINE__, name, why);
            }
            // In the second pass a file is released as soon as it is in place, so a later failure
            // drops just those still waiting.
            if (pass == 1) p.m_fp.reset();
        }
}

void statDropPlotFiles() {
    // Resetting an empty entry does nothing, so this can be called twice, as happens when a failed
    // open or close has already dropped the files. Files not yet committed leave their targets as
    // they were.
    for (StatPlot& p : gPlot) p.m_fp.reset();
}

// ---- Set listings -----------------------------------------------------------------------

const char* const crysysText[10] = {
    "Unconstrained", "Triclinic",  "Monoclinic C-uniq", "Monoclinic B-uniq", "Monoclinic A-uniq",
    "Orthorhombic",  "Tetragonal", "Hexagonal",         "Rhombohedral",      "Cubic"};

namespace {

std::string scf(int s, int c, int f) {
    return fmt("%d.%d(%d)", s, c, f);
}

// The values a set keeps from its "Overall" histogram and its coverage table.
struct Kept {
    // Zero at first, so a set that prints just its coverage table keeps zero counts.
    int n = 0, n2s = 0;
    double thmax = 0.0, fracobs = 0.0;
};

// Prints the 28 histograms of a set (only the coverage table of an empty one).
Kept printHistograms(const StatHistogramSet& h, bool bEmpty, const std::string& sTitle,
                     const std::string& subtitle, STAT_PUTLINEFUNC PUTLINE, int iInclSat, int S,
                     int C, int F) {
    Kept k;
    for (int i = 0; i < STAT_NHISTOGRAMS; ++i) {
        // A set without single spots can still have coverage from the re-sorted count, so that
        // table is printed even then.
        if (bEmpty && i != h.m_icoverage) continue;
        const StatHisto& one = *h.m_p[i];
        const StatOvCIF ov = one.print(sTitle, subtitle, PUTLINE, iInclSat, S, C, F);
        // The results are picked by label: counts from Overall, the largest angle and completeness
        // from Angstrms. The other tables return nothing of use here.
        if (one.m_label == "Overall") {
            k.n = ov.m_n;
            k.n2s = ov.m_n2s;
        }
        if (one.m_label == "Angstrms") {
            k.thmax = ov.m_thmax;
            k.fracobs = ov.m_fracobs;
        }
    }
    return k;
}

// Lattice, point group and components of a sample.
void printSampleHeader(const SampCompound& s_constrained, int isamp, int icomp,
                       STAT_PUTLINEFUNC PUTLINE) {
    PUTLINE("");
    PUTLINE("Lattice:  " + hklGetLatticeText(s_constrained.s_iLattice(isamp), true));
    symmGetByNumber(s_constrained.s_iPointgp(isamp), true).print(PUTLINE);
    statListSampleComponents(s_constrained, isamp, icomp, PUTLINE);
}

bool wantsDistribution(const SampCompound& s, RfFileType rftype) {
    return s.nTotalComponents() > 1 || rftype == RF_MODULATED;
}

bool setIsEmpty(const StatHistogramSet& h) {
    // The Overall histogram takes in each reflection that reaches the set, so its total stands for
    // the whole set.
    return h.m_p[h.m_ioverall]->m_ntotal[0] < 1;
}

bool setHasNothing(const StatHistogramSet& h) {
    // After statMergeHistograms the coverage can have unique reflections although no single spot
    // was found. Such a set is empty but not without content.
    return setIsEmpty(h) && h.m_p[h.m_icoverage]->m_ntotal_uniq < 1;
}

}  // namespace

void statPrintDelimLine(STAT_PUTLINEFUNC PUTLINE) {
    PUTLINE(std::string(83, '.'));
}

void statPrintSatelliteLegend(STAT_PUTLINEFUNC PUTLINE) {
    PUTLINE("");
    PUTLINE("The following histogram set includes satellites, but only in values unrelated");
    PUTLINE("to coverage and merging of symmetry equivalents. Satellites are included in the");
    PUTLINE("columns #, %<2s <I>, <#Sig>, <Bg>, ErX, ErY, ErZ, RmX, RmY and RmZ.  They are");
    PUTLINE("excluded from Pairs, Uniq, Merg, Rsym, dI/I, dI/S, R+, Ranom, Canom, and from");
    PUTLINE("the coverage histogram");
    PUTLINE("");
}

void statListSampleComponents(const SampCompound& s, int isamp, int icomp,
                              STAT_PUTLINEFUNC PUTLINE) {
    PUTLINE("");
    PUTLINE("Component numbers S.C(F) below: S=sample, C=component in sample, F=component in file");
    PUTLINE(
        "Cell constants are constrained so that consistent sin(theta) is computed for "
        "symmetry equivalents.");
    if (isamp >= 0 && icomp >= 0)
        PUTLINE("Components in the sample map (* marks current component)");
    else if (isamp < 0)
        PUTLINE("Components in the sample map");
    else
        PUTLINE("Components in the sample map (* marks components in current sample");
    PUTLINE(
        "   Component   Wanted        A        B        C    Alpha     Beta    Gamma   "
        "PointGp         Constraints");
    for (int is = 0; is < s.nSamples(); ++is) {
        for (int ic = 0; ic < s.s_nComponents(is); ++ic) {
            // An icomp of -1 marks all components of the sample; with isamp negative as well
            // nothing is marked.
            const char mark = is == isamp && (ic == icomp || icomp == -1) ? '*' : ' ';
            const int f = s.sc_nInFile(is, ic) + 1;
            // Without a matrix there is no cell to work out, so the line ends here.
            if (!s.sc_bHasOrientation(is, ic)) {
                PUTLINE(fmt("     %d.%d(%d)%c      unit cell parameters not available", is + 1,
                            ic + 1, f, mark));
                continue;
            }
            double cell[6];
            geoGetCell(s.sc_ori(is, ic).cort(), cell);
            const SymmPointGroup& pg = symmGetByNumber(s.s_iPointgp(is), s.s_iFriedel(is) != 0);
            // Held to the ten entries of crysysText.
            const int cs = std::clamp(static_cast<int>(pg.m_crysys), 0, 9);
            PUTLINE(fmt("     %d.%d(%d)%c        %c%9.3f%9.3f%9.3f%9.3f%9.3f%9.3f%10s%20s", is + 1,
                        ic + 1, f, mark, s.sc_bIsWanted(is, ic) ? 'Y' : 'N', cell[0], cell[1],
                        cell[2], cell[3], cell[4], cell[5], pg.m_sOp.c_str(), crysysText[cs]));
        }
    }
}

// Prints two tables of how many components share a spot, then the overlaps between pairs. Bit f of
// icompmask marks file component f with a star, and the number of bits chooses the wording: one
// for a single component, several for a sample, none for the whole file.
void statPrintDistributionTables(const SampCompound& s, int icompmask,
                                 const StatCounters* countComp, const StatCounters* countSamp,
                                 STAT_PUTLINEFUNC PUTLINE) {
    std::string label[8];
    char mark[8];
    int nbits = 0;
    for (int f = 0; f < 8; ++f) {
        label[f] = scf(std::abs(s.iMap(f)), s.iComp(f), f + 1);
        mark[f] = (icompmask >> f & 1) != 0 ? '*' : ' ';
        nbits += mark[f] == '*' ? 1 : 0;
    }
    const char* band =
        nbits == 1
            ? "                    ___________Sample Component (current component marked with "
              "'*')_______________"
        : nbits > 1
            ? "                    ______Sample Component (components in current sample marked "
              "with '*')_________"
            : "                    _________________________________Sample "
              "Component_______________________________";
    std::string columns = "#SpotComponents    All     ";
    for (int f = 0; f < 8; ++f) columns += "  " + label[f] + mark[f];

    // Both tables have the same shape; the flag chooses between counting spots and counting
    // occurrences.
    auto table = [&](const char* heading, bool spots) {
        PUTLINE("");
        PUTLINE(heading);
        PUTLINE("");
        PUTLINE(band);
        PUTLINE(columns);
        // Row k is for spots of k components and is stored at k - 1.
        for (int k = 1; k <= 12; ++k) {
            const int all =
                spots ? countSamp[0].m_ndistrib_spot[k - 1] : countSamp[0].m_ndistrib_comp[k - 1];
            std::string line = fmt("%11d", k) + fmt("%11d   ", all);
            for (int f = 0; f < 8; ++f)
                line += fmt(" %8d", spots ? countComp[f].m_ndistrib_spot[k - 1]
                                          : countComp[f].m_ndistrib_comp[k - 1]);
            PUTLINE(line);
        }
    };
    PUTLINE("");
    PUTLINE("Distribution of Sample Components:");
    table("                              Number of Spots in Which Each Sample Component Occurs",
          true);
    table("                                  Total Occurrences of Each Sample Component", false);

    PUTLINE("");
    PUTLINE(nbits == 1  ? "Occurrences of overlaps between sample components (current component "
                          "marked with '*'):"
            : nbits > 1 ? "Occurrences of overlaps between sample components (those in current "
                          "sample marked with '*'):"
                        : "Occurrences of overlaps between sample components:");
    PUTLINE("");
    std::string head = "                             and  ";
    for (int f = 0; f < 8; ++f) head += " " + label[f] + mark[f];
    PUTLINE(head);
    PUTLINE("Between component");
    for (int f = 0; f < 8; ++f) {
        std::string line = fmt("%13s%c%18s", label[f].c_str(), mark[f], "");
        // Eight blanks for each column left of the diagonal, because the table is symmetric and
        // shows its upper half.
        line += std::string(static_cast<size_t>(8 * f), ' ');
        line += fmt("%8d", countComp[f].m_noverlap[f]);
        // An overlap is counted under whichever component came first in the spot, so both
        // directions are added. The diagonal above is one entry and is not doubled.
        for (int g = f + 1; g < 8; ++g)
            line += fmt("%8d", countComp[g].m_noverlap[f] + countComp[f].m_noverlap[g]);
        PUTLINE(line);
    }
}

// Prints the set of one component and returns 1, or 0 when it has no data or is unwanted.
// statStatistics adds up these results to decide whether a combined set is worth printing. Cells
// and symmetry come from s_constrained; the overall values are written to s.
int statPrintComponentHistogramSet(const std::string& sTitle, const std::string& trimmedName,
                                   StatHistogramSet& h, const StatCounters* countComp,
                                   const StatCounters* countSamp, SampCompound& s,
                                   const SampCompound& s_constrained, RfFileType rftype, int isamp,
                                   int icomp, STAT_PUTLINEFUNC PUTLINE) {
    // Numbers for the text count from 1, while the arguments and indices count from 0.
    const int S = isamp + 1, C = icomp + 1, N = s.nSamples();
    const int F = s.sc_nInFile(isamp, icomp) + 1;
    const bool wanted = s.sc_bIsWanted(isamp, icomp);
    const bool bEmpty = setIsEmpty(h);
    const char* name = trimmedName.c_str();
    PUTLINE("");
    statPrintDelimLine(PUTLINE);
    PUTLINE(sTitle);
    // Asked first, so an unwanted component without data gets the message about missing
    // reflections and not the one below.
    if (setHasNothing(h)) {
        PUTLINE(
            fmt("Histograms have no reflections for %scomponent %d in sample %d (component "
                "%d in %s)",
                wanted ? "" : "unwanted ", C, S, F, name));
        statPrintDelimLine(PUTLINE);
        return 0;
    }
    if (!wanted) {
        PUTLINE(
            fmt("Input file contains reflections for component %d in sample %d (component %d "
                "in %s)",
                C, S, F, name));
        PUTLINE(
            "Component is marked 'unwanted' in the sample map.  Histograms will not be "
            "output.");
        statPrintDelimLine(PUTLINE);
        return 0;
    }
    PUTLINE(fmt("Statistics for sample %d of %d in %s", S, N, name));
    if (bEmpty) {
        PUTLINE(
            fmt("Histograms have no non-overlapping reflections for %scomponent %d in sample "
                "%d (component %d in %s)",
                "", C, S, F, name));
        PUTLINE("Only coverage histogram will be printed");
    }
    printSampleHeader(s_constrained, isamp, icomp, PUTLINE);
    if (wantsDistribution(s, rftype)) {
        const int f = F - 1;
        // One bit, for the current component; a component outside the eight counted ones marks
        // nothing.
        const int mask = f >= 0 && f < 8 ? 1 << f : 0;
        statPrintDistributionTables(s, mask, countComp, countSamp, PUTLINE);
    }
    // Has to come before the tables, which read the theoretical counts. It adds to them, so it
    // runs once even though the modulated case below prints the coverage table twice.
    h.m_p[h.m_icoverage]->computeTheoretical(s_constrained, isamp, icomp);
    Kept k;
    const std::string tail =
        fmt(":  component %d in sample %d (component %d in %s)", C, S, F, name);
    const std::string who = fmt(" ...%d.%d(%d)", S, C, F);
    // With satellites present the set is printed twice, first from the block without them (-1),
    // then with them (1). The values kept are those of the second printing.
    if (rftype == RF_MODULATED && S <= 8 && countSamp[S].m_nsatellites > 0) {
        PUTLINE("");
        PUTLINE("The following histogram set excludes satellites from all calculations.");
        printHistograms(h, bEmpty, sTitle, who + ", no satellites" + tail, PUTLINE, -1, S, C, F);
        PUTLINE("");
        statPrintDelimLine(PUTLINE);
        PUTLINE(sTitle);
        statPrintSatelliteLegend(PUTLINE);
        k = printHistograms(h, bEmpty, sTitle, who + ", with satellites" + tail, PUTLINE, 1, S, C,
                            F);
    } else {
        k = printHistograms(h, bEmpty, sTitle, who + tail, PUTLINE, 0, S, C, F);
    }
    // Written to the component, its sample and the whole map. A combined set printed later
    // overwrites the last two; where none follows, as for a sample of one component, these remain.
    s.sc_setOv(isamp, icomp, k.n, k.n2s, k.thmax, k.fracobs);
    s.s_setOv(isamp, k.n, k.n2s, k.thmax, k.fracobs);
    s.setOv(k.n, k.n2s, k.thmax, k.fracobs);
    return 1;
}

// The same course as for one component, over all components of the sample. It writes its values to
// the sample and the whole map but not to the components.
int statPrintSampleHistogramSet(const std::string& sTitle, const std::string& trimmedName,
                                StatHistogramSet& h, const StatCounters* countComp,
                                const StatCounters* countSamp, SampCompound& s,
                                const SampCompound& s_constrained, RfFileType rftype, int isamp,
                                STAT_PUTLINEFUNC PUTLINE) {
    const int S = isamp + 1, N = s.nSamples();
    const bool bEmpty = setIsEmpty(h);
    const char* name = trimmedName.c_str();
    PUTLINE("");
    statPrintDelimLine(PUTLINE);
    PUTLINE(sTitle);
    if (setHasNothing(h)) {
        PUTLINE(fmt("Overall histograms for sample %d of %d have no reflections", S, N));
        statPrintDelimLine(PUTLINE);
        return 0;
    }
    PUTLINE(fmt("Combined statistics for all components in sample %d of %d in %s", S, N, name));
    if (bEmpty) {
        PUTLINE(fmt("Overall histograms for sample %d of %d have no non-overlapping reflections", S,
                    N));
        PUTLINE("Only coverage histogram will be printed");
    }
    printSampleHeader(s_constrained, isamp, -1, PUTLINE);
    if (wantsDistribution(s, rftype)) {
        // One bit for each component of the sample that has a place among the eight in the file.
        int mask = 0;
        for (int ic = 0; ic < s.s_nComponents(isamp); ++ic) {
            const int f = s.sc_nInFile(isamp, ic);
            if (f >= 0 && f < 8) mask |= 1 << f;
        }
        statPrintDistributionTables(s, mask, countComp, countSamp, PUTLINE);
    }
    // The -1 takes in all components of the sample, so their theoretical counts add up like the
    // observed ones.
    h.m_p[h.m_icoverage]->computeTheoretical(s_constrained, isamp, -1);
    const std::string tail =
        fmt("combined statistics for all components in sample %d of %d in %s", S, N, name);
    Kept k;
    if (rftype == RF_MODULATED && S <= 8 && countSamp[S].m_nsatellites > 0) {
        PUTLINE("");
        PUTLINE("The following histogram set excludes satellites from all calculations.");
        PUTLINE("");
        // Component and file numbers of 0 tell the sender that the table is a combined one.
        printHistograms(h, bEmpty, sTitle, " ...no satellites:  " + tail, PUTLINE, -1, S, 0, 0);
        statPrintSatelliteLegend(PUTLINE);
        k = printHistograms(h, bEmpty, sTitle, " ...with satellites:  " + tail, PUTLINE, 1, S, 0,
                            0);
    } else {
        k = printHistograms(h, bEmpty, sTitle, " ..." + tail, PUTLINE, 0, S, 0, 0);
    }
    s.s_setOv(isamp, k.n, k.n2s, k.thmax, k.fracobs);
    s.setOv(k.n, k.n2s, k.thmax, k.fracobs);
    return 1;
}

// The set of the whole file. It is printed after the others, so the overall values it writes to s
// are the ones that last.
int statPrintGlobalHistogramSet(const std::string& sTitle, const std::string& trimmedName,
                                StatHistogramSet& h, const StatCounters* countComp,
                                const StatCounters* countSamp, SampCompound& s,
                                const SampCompound& s_constrained, RfFileType rftype,
                                STAT_PUTLINEFUNC PUTLINE) {
    const int T = s.nTotalComponents(), N = s.nSamples();
    const char* sampleWord = N > 1 ? "samples" : "sample";
    const bool bEmpty = setIsEmpty(h);
    const char* name = trimmedName.c_str();
    PUTLINE("");
    statPrintDelimLine(PUTLINE);
    PUTLINE(sTitle);
    if (setHasNothing(h)) {
        PUTLINE(fmt("Global histograms for all %d components in %d %s have no reflections in %s", T,
                    N, sampleWord, name));
        statPrintDelimLine(PUTLINE);
        return 0;
    }
    PUTLINE("Overall combined statistics including all components in all samples in " +
            trimmedName);
    if (bEmpty) {
        PUTLINE(
            fmt("Global histograms for all %d components in %d %s have no non-overlapping "
                "reflections in %s",
                T, N, sampleWord, name));
        PUTLINE("Only coverage histogram will be printed");
    }
    statListSampleComponents(s_constrained, -1, -1, PUTLINE);
    if (wantsDistribution(s, rftype))
        statPrintDistributionTables(s, 0, countComp, countSamp, PUTLINE);
    // No restriction to a sample or component; unwanted ones are still left out of the theoretical
    // counts.
    h.m_p[h.m_icoverage]->computeTheoretical(s_constrained, -1, -1);
    // The number of wanted components, for the subtitle: with fewer than the total the word wanted
    // is added.
    int W = 0;
    for (int is = 0; is < N; ++is)
        for (int ic = 0; ic < s.s_nComponents(is); ++ic) W += s.sc_bIsWanted(is, ic) ? 1 : 0;
    const std::string count =
        fmt("overall combined statistics for %d %s %s, %d %s in %s", W, W < T ? "wanted" : "",
            W > 1 ? "components" : "component", N, sampleWord, name);
    Kept k;
    if (rftype == RF_MODULATED && countSamp[0].m_nsatellites > 0) {
        PUTLINE("");
        PUTLINE("The following histogram set excludes satellites from all calculations.");
        PUTLINE("");
        printHistograms(h, bEmpty, sTitle, " ...no satellites: " + count, PUTLINE, -1, 0, 0, 0);
        statPrintSatelliteLegend(PUTLINE);
        k = printHistograms(h, bEmpty, sTitle, " ...with satellites: " + count, PUTLINE, 1, 0, 0,
                            0);
    } else {
        k = printHistograms(h, bEmpty, sTitle, " ..." + count, PUTLINE, 0, 0, 0, 0);
    }
    s.setOv(k.n, k.n2s, k.thmax, k.fracobs);
    return 1;
}
// ---- The engine -------------------------------------------------------------------------

namespace {

// The group is built by placement new in memory from memAllocLarge, so plain delete would be
// wrong. It is destroyed in place first, then the memory goes back to where it came from.
struct GroupDelete {
    void operator()(RfGroup* g) const {
        g->~RfGroup();
        xrayc::memFreeLarge(g);
    }
};

// The group buffer of the passes, made on first use and kept: a group holds some 25 MB, so it
// sits on huge pages.
RfGroup* groupBuffer() {
    // Shared by the passes: statFindRanges and statAccumFile read into the same group, and each
    // read replaces its contents. A second thread must not run a pass at the same time.
    static std::unique_ptr<RfGroup, GroupDelete> g;
    if (!g) {
        void* p = xrayc::memAllocLarge(sizeof(RfGroup));
        if (p == nullptr) throw StatErrNoMem(__LINE__);
        g.reset(new (p) RfGroup);
    }
    return g.get();
}

// Smallest and largest value seen; a quantity that saw none spans (0, 0).
struct MinMax {
    // The limits start crossed, so the first value sets both, and settle knows an unused pair by
    // lo being above hi.
    double lo = 1e30;
    double hi = -1e30;
    void add(double v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    void settle() {
        if (lo > hi) lo = hi = 0.0;
    }
};

// The default stream format of a real: six significant digits.
std::string streamReal(double v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// The wavelength the resolution ranges are limited by.
double rangeWavelength(const SampCompound& s) {
    double wave = 0.0;
    if (!s.m_Sample.empty() && !s.m_Sample[0].m_Component.empty()) wave = s.sc_ori(0, 0).wave();
    // A missing, zero or NaN wavelength would leave no limit of resolution, so that of Mo stands
    // in.
    if (!(wave > 0.0)) {
        OriWavelengthAndESD mo;
        mo.set("Mo");
        wave = mo.wave();
    }
    return wave;
}

// Sample number (1..8, or 0 for none) of file component c.
int sampleOf(const SampCompound& s, int c) {
    return std::abs(s.iMap(c));
}

}  // namespace

// One pass over the file for the smallest and largest values, from which the ranges of all sets
// are made. Overlapped spots are included, and bIsMulti reports whether there were any. The file
// is rewound before and after. The histograms must be clear, because the largest angles of the
// sample sets are only raised.
void statFindRanges(const SampCompound& s, const SampCompound& s_constrained, RfFile* fp,
                    int statmask, const int* ipointgp, const int* ifriedel, bool* bIsMulti,
                    StatHistogramSet* hisComp, StatHistogramSet* hisSamp, STAT_PUTLINEFUNC PUTLINE,
                    STAT_PUTWARNFUNC PUTWARN) {
    RfGroup* g = groupBuffer();
    MinMax inten, sig, frame, batch, peak, bg, hours, stl, stlComp[8];
    fp->rewind();
    *bIsMulti = false;
    const RfMask empty;
    while (rfReadGroup(fp, empty, statmask, ipointgp, ifriedel, g) == 0) {
        const int nspots = std::clamp(g->m_neq, 0, RF_MAXGROUPSLOTS);
        for (int i = 0; i < nspots; ++i) {
            const RfMulti& sp = g->m_rf[i];
            const int ncomp = std::clamp(sp.m_ncomponents, 0, RF_MAXSPOTCOMP);
            if (ncomp > 1) *bIsMulti = true;
            for (int j = 0; j < ncomp; ++j) {
                const RfReflection& rf = sp.m_rf[j];
                const int c = fileComponent(rf);
                if (c >= 8) continue;
                inten.add(rf.fI);
                // Held to 1000, so that one tiny sigma does not stretch the range; reflections
                // without a positive sigma are left out.
                if (rf.fSigma > 0.0f) sig.add(std::clamp(rf.fI / rf.fSigma, 0.0f, 1000.0f));
                frame.add(rf.xyzObs[2]);
                batch.add(rf.iBatNo);
                peak.add(rf.iPkSum);
                bg.add(rf.iBgSum * 0.001);
                hours.add(rf.fAccumTime);
                // Uses the constrained matrices, as statAccumFile does later; with others a
                // reflection could fall outside the range found here.
                const double v = statSTL(rf, s_constrained);
                stl.add(v);
                stlComp[c].add(v);
            }
        }
    }
    for (MinMax* m : {&inten, &sig, &frame, &batch, &peak, &bg, &hours, &stl}) m->settle();
    for (MinMax& m : stlComp) m.settle();

    const double wave = rangeWavelength(s);
    // sin(theta) cannot exceed 1, so sin(theta)/lambda ends at 1/lambda: about 1.41 for a
    // wavelength of 0.71.
    const double stlLimit = 1.0 / wave;
    // Gives the 8 component sets and the 9 sample sets the same range. addHisto adds rows by
    // number and depends on this.
    auto setAll = [&](int k, double lo, double hi) {
        for (int c = 0; c < 8; ++c) hisComp[c].m_p[k]->setRange(lo, hi);
        for (int n = 0; n < 9; ++n) hisSamp[n].m_p[k]->setRange(lo, hi);
    };
    for (int k = 0; k < STAT_NHISTOGRAMS; ++k) {
        const std::string& label = hisComp[0].m_p[k]->m_label;
        if (label == "Frame#") {
            setAll(k, frame.lo, frame.hi);
        } else if (label == "Hours") {
            // Times that begin almost at zero start the range at zero, and the range covers at
            // least one hour.
            double lo = hours.lo <= 0.0101 ? 0.0 : hours.lo;
            setAll(k, lo, std::max(hours.hi, lo + 1.0));
        } else if (label == "Batch#") {
            // At most 64 batches: 5 to 200 is cut to 5 to 68, and later batches fall in the last
            // row.
            const double hi = std::min(std::max(batch.lo, batch.hi), batch.lo + 63.0);
            setAll(k, batch.lo, hi);
        } else if (label == "PeakCts") {
            // From zero, because logX takes the top of the range from start and width; this way
            // the top is the largest value found.
            setAll(k, 0.0, peak.hi);
        } else if (label == "BgndCts") {
            setAll(k, 0.0, bg.hi);
        } else if (label == "Intens") {
            setAll(k, 0.0, inten.hi);
        } else if (label == "#Sigmas") {
            // The range is in logarithms, as x is for this kind. A largest ratio of 1 or less
            // gives an empty range, which setRange turns into rows of width 1.
            setAll(k, 0.0, std::log(std::max(1.0, sig.hi)));
        } else if (label == "Angstms" || label == "Angstrms") {
            // Two kinds come through here. The first cuts stl.hi to the limit, so the second finds
            // nothing to cut and the warning appears once.
            if (stl.hi > stlLimit) {
                // A small excess is cut without a word; a warning is printed when the limit is
                // passed by more than 0.1.
                if (stl.hi > stlLimit + 0.1) {
                    PUTLINE("");
                    PUTWARN(2, false,
                            "WARNING: Maximum resolution computed from input HKLs and orientation "
                            "matrix is " +
                                streamReal(0.5 / stl.hi) + " Angstroms.");
                    PUTWARN(2, false,
                            "Resolution in the histograms will be truncated to the theoretical "
                            "lambda/2 limit of " +
                                streamReal(0.5 * wave) + " Angstroms.");
                    PUTWARN(2, true,
                            "Matrix and/or wavelength in the input .krp/.spin file might not "
                            "correspond to input reflection data.");
                }
                stl.hi = stlLimit;
                // Cutting the top can leave the bottom at or above it; the small start keeps the
                // range the right way round.
                if (stl.lo >= stl.hi) stl.lo = 0.0001;
                for (MinMax& m : stlComp) {
                    if (m.hi > stlLimit) m.hi = stlLimit;
                    if (m.lo >= m.hi) m.lo = 0.0001;
                }
            }
            // In cubes, the measure that x uses for these kinds.
            setAll(k, stl.lo * stl.lo * stl.lo, stl.hi * stl.hi * stl.hi);
            if (label == "Angstrms") {
                for (int c = 0; c < 8; ++c) {
                    // The largest angle in degrees, from sin(theta) = stl * lambda: 0.6 with a
                    // wavelength of 0.71073 gives about 25.24. The limit of 1 keeps asin from NaN
                    // after rounding.
                    const double t =
                        stlComp[c].hi > 0.0
                            ? std::asin(std::min(stlComp[c].hi * wave, 1.0)) * 57.29577951308232
                            : 0.0;
                    hisComp[c].m_p[k]->thmax(t);
                    StatHisto& all0 = *hisSamp[0].m_p[k];
                    // A sample, and the whole file at 0, take the largest angle among their
                    // components.
                    if (t > all0.thmax()) all0.thmax(t);
                    const int n = sampleOf(s, c);
                    if (n >= 1 && n <= 8 && t > hisSamp[n].m_p[k]->thmax())
                        hisSamp[n].m_p[k]->thmax(t);
                }
            }
        }
    }
    fp->rewind();
}

namespace {

// Adds every sum of src into dst (histograms of one kind and one range).
void addHisto(const StatHisto& src, StatHisto* dst) {
    // Both histograms must have the same range, since rows are added by number. Marks are not
    // carried over, as they belong to the group being counted, nor is m_ntheory, which is filled
    // just before printing.
    dst->m_ntotal[0] += src.m_ntotal[0];
    dst->m_ntotal[1] += src.m_ntotal[1];
    dst->m_ntotal_uniq += src.m_ntotal_uniq;
    const int nrows = std::clamp(src.m_nrows, 0, STAT_MAXHISTROWS);
    for (int i = 0; i < nrows; ++i) {
        const StatHistRow& a = src.m_row[i];
        StatHistRow& t = dst->m_row[i];
        for (int k = 0; k < 2; ++k) {
            const StatHistRowBasic& x = a.m_basic[k];
            StatHistRowBasic& y = t.m_basic[k];
            y.m_fi += x.m_fi;
            y.m_si += x.m_si;
            y.m_bg += x.m_bg;
            y.m_errx += x.m_errx;
            y.m_erry += x.m_erry;
            y.m_errz += x.m_errz;
            y.m_rmsx += x.m_rmsx;
            y.m_rmsy += x.m_rmsy;
            y.m_rmsz += x.m_rmsz;
            y.m_n += x.m_n;
            y.m_nlt2s += x.m_nlt2s;
            y.m_nsinglets += x.m_nsinglets;
        }
        t.m_adi += a.m_adi;
        t.m_afi += a.m_afi;
        t.m_di += a.m_di;
        t.m_adiovs += a.m_adiovs;
        t.m_afiplus += a.m_afiplus;
        t.m_adiplus += a.m_adiplus;
        t.m_adianom += a.m_adianom;
        t.m_afianom += a.m_afianom;
        t.m_adiclus += a.m_adiclus;
        t.m_sobsanom += a.m_sobsanom;
        t.m_npairs += a.m_npairs;
        t.m_nuniq += a.m_nuniq;
        t.m_nmerge += a.m_nmerge;
    }
}

}  // namespace

// Fills the record from one pass over the file. Ranges must be set beforehand, and the sums are
// added to what the record holds, so it has to be clear. The file must stand at its start.
void statAccumFile(RfFile* fp, RfFileType rftype, const RfMask& compmask, int istatmask,
                   const SampCompound& s, const SampCompound& s_constrained, const int* ipointgp,
                   const int* ifriedel, bool bMakePlots, StatAll* all) {
    RfGroup* g = groupBuffer();
    const bool modulated = rftype == RF_MODULATED;
    StatHistRow row;
    double stlCache[8];
    // what each kind asks of a reflection does not change within the pass
    bool centric[STAT_NHISTOGRAMS], equivs[STAT_NHISTOGRAMS];
    for (int k = 0; k < STAT_NHISTOGRAMS; ++k) {
        // Asked of the first component's set alone; the other sets hold the same kinds at the same
        // indices.
        centric[k] = all->m_hisComp[0].m_p[k]->needsCentric();
        equivs[k] = all->m_hisComp[0].m_p[k]->needsEquivalents();
    }
    // A sample set's rows are the sums of the rows of its components' sets (a group counts
    // once per component and row in either), so the pass fills the component sets alone and
    // adds them up at its end. The first-hit marks live in the component sets, and only those
    // a group touched need clearing before the next.
    int dirty = 0xff;
    while (rfReadGroup(fp, compmask, istatmask, ipointgp, ifriedel, g) == 0) {
        // The sums of the whole group must be complete before the loop below, as each row needs
        // the mean of its group.
        statAccumGroupSums(rftype, *g, all->m_g);
        statAccumCounters(*g, s, rftype, all->m_countComp, all->m_countSamp);
        for (int c = 0; c < 8; ++c) {
            if ((dirty >> c & 1) == 0) continue;
            for (auto& h : all->m_hisComp[c].m_p)
                std::fill(std::begin(h->m_already_hit), std::end(h->m_already_hit), 0);
        }
        dirty = 0;
        // Negative means not yet worked out, which sin(theta)/lambda cannot be. Main reflections
        // of one component in a group are equivalents and share the value; a satellite has its
        // own.
        std::fill(std::begin(stlCache), std::end(stlCache), -1.0);

        const int nspots = std::clamp(g->m_neq, 0, RF_MAXGROUPSLOTS);
        for (int i = 0; i < nspots; ++i) {
            const RfMulti& sp = g->m_rf[i];
            // Overlapped spots have been counted above, but their intensities do not go into the
            // histograms.
            if (sp.m_ncomponents != 1) continue;
            const RfReflection& rf = sp.m_rf[0];
            const int c = fileComponent(rf);
            if (c >= 8) continue;
            const bool satellite = modulated && rf.iHKLs.bIsSatellite();
            double stl;
            if (satellite) {
                stl = statSTL(rf, s_constrained);
            } else {
                if (stlCache[c] < 0.0) stlCache[c] = statSTL(rf, s_constrained);
                stl = stlCache[c];
            }
            statReflectionRow(modulated, rf, c, all->m_g[c], stl, &row);
            if (bMakePlots && !satellite) statAccumPlotFiles(rftype, rf, row);
            // Marks the component for clearing before the next group. Without it a row already hit
            // would refuse that group's unique count.
            dirty |= 1 << c;
            const bool acentric = rf.iMult >= -1 && rf.iMult <= 1;
            StatHistogramSet& comp = all->m_hisComp[c];
            for (int k = 0; k < STAT_NHISTOGRAMS; ++k) {
                if (centric[k] && acentric) continue;
                if (equivs[k] && row.m_neq <= 1) continue;
                StatHisto& h = *comp.m_p[k];
                // The kind chooses the value to bin by, accum the row; the same one-reflection row
                // serves all kinds.
                h.accum(h.x(rf, row), row);
            }
        }
    }
    for (int c = 0; c < 8; ++c) {
        const int n = sampleOf(s, c);
        for (int k = 0; k < STAT_NHISTOGRAMS; ++k) {
            const StatHisto& h = *all->m_hisComp[c].m_p[k];
            // Nothing reached this histogram, so its rows are zero and need not be added.
            if (h.m_ntotal[0] == 0 && h.m_ntotal_uniq == 0) continue;
            // A component mapped to no sample still counts in the whole file at 0.
            if (n >= 1 && n <= 8) addHisto(h, all->m_hisSamp[n].m_p[k].get());
            addHisto(h, all->m_hisSamp[0].m_p[k].get());
        }
    }
}

namespace {

// The name the file system knows: the temporaries are removed by it.
std::string translated(const std::string& name) {
    std::string t;
    xrayc::fnmTranslate(name, "", &t);
    return t;
}

}  // namespace

// Writes the components of all spots as spots of their own, sorts that file so that equivalents
// stand together again, and returns it open for reading. The caller must close it and then let go
// of sorted, which holds the temporary. A null fp gives null.
RfFile* statResortMulti(RfFile* fp, const std::string& sOutDflt, const SampCompound& s,
                        STAT_PUTLINEFUNC PUTLINE, xrayc::SigTemp* sorted) {
    if (fp == nullptr) return nullptr;
    fp->rewind();
    PUTLINE("");
    PUTLINE(
        "Creating re-sorted temporary file for inclusion of overlapping spots in coverage "
        "calculations.");
    PUTLINE("In the following sort, each component is treated as a separate spot...");
    std::string ext, uniq, unsortedName, sortedName;
    xrayc::fnmMask(fp->name(), ".A", &ext);
    xrayc::fnmUniq("statResort.tmp", &uniq);
    xrayc::fnmMerge(uniq + ext, sOutDflt, &unsortedName);
    // Asked a second time, because the sort needs a file to read and another to write.
    xrayc::fnmUniq("statResort.tmp", &uniq);
    xrayc::fnmMerge(uniq + ext, sOutDflt, &sortedName);
    // both held from before they are made: an interrupt finds no temporary unheld
    xrayc::SigTemp unsorted(translated(unsortedName));
    xrayc::SigTemp sortedHeld(translated(sortedName));

    int ier = 0;
    RfFile* out = rfOpen(unsortedName, "", "w", &ier);
    if (out == nullptr) throw StatErrBadTempOpen(__LINE__, "unsorted temp file: " + unsortedName);
    // flags that stay with a component written as a spot of its own
    static const int kKeep[] = {0, 1, 2, 3, 5, 6, 8, 10, 11, 12, 13, 14, 16};
    static RfMulti spot;
    try {
        const RfMask empty;
        while (rfReadMulti(fp, empty, 0, &spot) == 0) {
            const int ncomp = std::clamp(spot.m_ncomponents, 0, RF_MAXSPOTCOMP);
            for (int j = 0; j < ncomp; ++j) {
                // A copy, as the status and the component number are changed for writing while the
                // spot stays as read.
                RfReflection rf = spot.m_rf[j];
                const int c = rf.iComponentNum == 0 ? 1 : rf.iComponentNum;
                // Components beyond the eight that are counted are left out of the copy.
                if (std::abs(c) > 8) continue;
                SpotStatus kept;
                for (int f : kKeep)
                    if (rf.status.isSet(f)) kept.set(f);
                // These two flags are set on parts of an overlapped spot alone. The second depends
                // on the sign of the component number, so it has to be settled before the sign is
                // dropped below.
                if (ncomp > 1) {
                    kept.set(4);
                    if (c >= 0) kept.set(9);
                }
                rf.status = kept;
                rf.iComponentNum = std::abs(c);
                rfWrite(out, rf, 0);
            }
        }
    } catch (...) {
        delete out;  // an unclosed handle leaves nothing behind
        throw;
    }
    // Closing comes before the sort reads the file, and a failed close means that it may be
    // incomplete.
    if (rfClose(out) != 0)
        throw StatErrBadTempOpen(__LINE__, "unsorted temp file: " + unsortedName);
    rfSort({unsortedName}, sOutDflt, sortedName, sOutDflt, &s, PUTLINE, 0);
    (void)unsorted.remove();
    RfFile* in = rfOpen(sortedName, "", "r", &ier);
    // If this throws, sortedHeld still owns the temporary and lets go of it on the way out;
    // ownership passes to the caller after the file is open.
    if (in == nullptr) throw StatErrBadTempOpen(__LINE__, "sorted temp file: " + sortedName);
    *sorted = std::move(sortedHeld);
    return in;
}

namespace {

// The record stays allocated between runs, since it holds megabytes of rows. The function returns
// the pointer itself, so that the caller can see whether it has been made.
std::unique_ptr<StatAll>& allRecord() {
    static std::unique_ptr<StatAll> p;
    return p;
}
std::unique_ptr<StatAll>& resortedRecord() {
    static std::unique_ptr<StatAll> p;
    return p;
}

// The plot files of one run stay temporaries until the whole run has succeeded: a run that
// fails leaves the plots of an earlier run as they were.
struct PlotsOfTheRun {
    PlotsOfTheRun() = default;
    // A copy would drop the plot files a second time, possibly while the other object still needs
    // them.
    PlotsOfTheRun(const PlotsOfTheRun&) = delete;
    PlotsOfTheRun& operator=(const PlotsOfTheRun&) = delete;
    ~PlotsOfTheRun() {
        if (m_bOpen) statDropPlotFiles();
    }
    void commit() {
        // If the close throws, m_bOpen stays true and the destructor drops the files again, which
        // finds the entries already empty.
        if (m_bOpen) statClosePlotFiles();
        m_bOpen = false;
    }
    // Set after statOpenPlotFiles has returned; that function cleans up after itself when it
    // fails.
    bool m_bOpen = false;
};

const char* formText(RfFileType t) {
    switch (t) {
        case RF_BINARY:
            return "File is in VallorJYV area detector binary format";
        case RF_HKL_SHORT:
            return "File is in VORNTEX HKLF 4 (<= 80 columns) format";
        case RF_MODULATED:
            return "File is in VallorJYV modulated-structure format";
        default:
            return "File is in VallorJYV area detector ASCII format";
    }
}

}  // namespace

// Runs the whole job: ranges, counting, the second count for overlapped files, then the summary
// and the tables. s receives the overall values as the sets are printed, while its matrices are
// not touched. Files and temporaries are released when a pass throws.
void statStatistics(const std::string& sTitle, const std::string& sBase, const std::string& sDflt,
                    const std::string& sTempDflt, int istatmask, bool bMakePlots, SampCompound& s,
                    STAT_PUTLINEFUNC PUTLINE, STAT_PUTWARNFUNC PUTWARN) {
    if (!allRecord()) allRecord() = std::make_unique<StatAll>();
    StatAll& all = *allRecord();

    // Constrained in a copy, so the caller's matrices stay as measured.
    SampCompound s_constrained(s);
    statConstrainCells(&s_constrained);
    std::string merged, masked;
    xrayc::fnmMerge(sBase, sDflt, &merged);
    xrayc::fnmMask(merged, "A.B", &masked);
    const std::string trimmedName = xrayc::fnmTrim(masked, 40);
    // The record may hold the previous run. This has to come before the ranges, because
    // statFindRanges only raises the largest angles of the sample sets.
    all.clear();
    regInit(280.0f, 256.0f, 256.0f);

    int ipointgp[8], ifriedel[8];
    for (int c = 0; c < 8; ++c) {
        // Symmetry is listed by file component for the group reader. A component mapped to no
        // sample takes the first one's, and one mapped beyond the samples gets zeros.
        const int samp = s.iMap(c) != 0 ? std::abs(s.iMap(c)) - 1 : 0;
        const bool known = samp < static_cast<int>(s.m_Sample.size());
        ipointgp[c] = known ? s.s_iPointgp(samp) : 0;
        ifriedel[c] = known ? s.s_iFriedel(samp) : 0;
    }
    const RfMask compmask;
    bool bIsMulti = false;

    int ier = 0;
    RfFile* fp = rfOpen(sBase, sDflt, "r", &ier);
    if (fp == nullptr) throw StatErrBadOpen(__LINE__, sBase);
    // Kept apart because the file is closed before the tables, which still depend on its type.
    const RfFileType rftype = fp->m_type;
    RfFile* fpTemp = nullptr;
    xrayc::SigTemp tempFile;  // the re-sorted copy, removed when this goes
    PlotsOfTheRun plots;
    int ntotal_read = 0, nlines_read = 0;
    StatAll* resorted = nullptr;
    try {
        if (bMakePlots) {
            statOpenPlotFiles(sBase, sDflt, rftype);
            plots.m_bOpen = true;
        }
        fp->keepRecords();  // the passes below read the file two or three times
        statFindRanges(s, s_constrained, fp, istatmask, ipointgp, ifriedel, &bIsMulti,
                       all.m_hisComp, all.m_hisSamp, PUTLINE, PUTWARN);
        // Only a file with spots of several components is counted a second time, re-sorted,
        // from the ranges just found: the record (megabytes of rows) is made and copied then.
        if (bIsMulti) {
            if (!resortedRecord()) resortedRecord() = std::make_unique<StatAll>();
            resorted = resortedRecord().get();
            // Copied between the two passes, when the ranges are set and the sums are still zero.
            resorted->copyFrom(all);
        }
        fp->rewind();
        statAccumFile(fp, rftype, compmask, istatmask, s, s_constrained, ipointgp, ifriedel,
                      bMakePlots, &all);
        if (bIsMulti) {
            fp->rewind();
            fpTemp = statResortMulti(fp, sTempDflt, s, PUTLINE, &tempFile);
            if (fpTemp != nullptr) {
                // No plots from this pass, or the reflections would appear in them twice. The
                // result goes to the second record, so the intensity sums of the first stay free
                // of overlapped spots.
                statAccumFile(fpTemp, fpTemp->m_type, compmask, istatmask & ~0xC0, s, s_constrained,
                              ipointgp, ifriedel, false, resorted);
            }
        }
        // Read here because closing the file ends access to its counters.
        ntotal_read = fp->m_nrefls;
        nlines_read = fp->m_lineno;
    } catch (...) {
        // The handles are closed before the temporary is removed, and the exception then goes on
        // to the caller.
        rfClose(fp);
        if (fpTemp != nullptr) rfClose(fpTemp);
        (void)tempFile.remove();
        throw;
    }
    rfClose(fp);
    if (fpTemp != nullptr) {
        rfClose(fpTemp);
        (void)tempFile.remove();
        // Done when both counts are complete and before the first table is printed.
        statMergeHistograms(*resorted, &all);
    }

    // run summary
    const StatCounters& ov = all.m_countSamp[0];
    PUTLINE("");
    statPrintDelimLine(PUTLINE);
    PUTLINE("Statistics for reflections in " + trimmedName);
    PUTLINE(formText(rftype));
    PUTLINE("");
    PUTLINE(fmt("Number of lines read (incl comments) =       %10d", nlines_read));
    PUTLINE(fmt("Number of reflection records read =          %10d", ntotal_read));
    PUTLINE(fmt("Number of records with bad component number =%10d", ov.m_nbad_components));
    PUTLINE(
        fmt("Number of records with bad status value =    %10d", ntotal_read - ov.m_ncomponents));
    PUTLINE(fmt("Number of spots used =                       %10d", ov.m_nspots));
    PUTLINE(fmt("Number of spot components used =             %10d", ov.m_ncomponents));
    if (rftype == RF_MODULATED) {
        PUTLINE("");
        PUTLINE(fmt("Spots with 1 or more satellite components =  %10d", ov.m_nsatellites));
        PUTLINE(fmt("Total number of satellite spot components =  %10d", ov.m_nsatcomponents));
    }

    // histogram sets
    int nCombined = 0;
    for (int is = 0; is < s.nSamples(); ++is) {
        int nCompHasReflections = 0;
        const int ncomp = s.s_nComponents(is);
        for (int ic = 0; ic < ncomp; ++ic) {
            const int f = s.sc_nInFile(is, ic);
            // Components outside the eight that are counted have no histogram set.
            if (f < 0 || f >= 8) continue;
            nCompHasReflections += statPrintComponentHistogramSet(
                sTitle, trimmedName, all.m_hisComp[f], all.m_countComp, all.m_countSamp, s,
                s_constrained, rftype, is, ic, PUTLINE);
        }
        if (ncomp > 1) {
            // A combined set says something new when at least two components had tables; with one
            // it would repeat that component's, and with none it would be empty.
            if (nCompHasReflections > 1) {
                ++nCombined;
                statPrintSampleHistogramSet(sTitle, trimmedName, all.m_hisSamp[is + 1],
                                            all.m_countComp, all.m_countSamp, s, s_constrained,
                                            rftype, is, PUTLINE);
            } else {
                PUTLINE("");
                statPrintDelimLine(PUTLINE);
                PUTLINE(fmt(nCompHasReflections == 0
                                ? "Combined histogram set for sample %d contains no data will "
                                  "not be output"
                                : "Combined histogram set for sample %d would be redundant and "
                                  "will not be output",
                            is + 1));
                statPrintDelimLine(PUTLINE);
                // A sample with one printed component counts as well, since its data would be part
                // of the set for the whole file.
                if (nCompHasReflections == 1) ++nCombined;
            }
        } else if (nCompHasReflections == 1) {
            ++nCombined;
        }
    }
    if (s.nTotalComponents() > 1) {
        // With fewer than two samples that have data, the overall set would repeat what has
        // already been printed.
        if (nCombined >= 2) {
            statPrintGlobalHistogramSet(sTitle, trimmedName, all.m_hisSamp[0], all.m_countComp,
                                        all.m_countSamp, s, s_constrained, rftype, PUTLINE);
        } else {
            PUTLINE("");
            statPrintDelimLine(PUTLINE);
            PUTLINE(
                "Overall histogram set for all samples would be redundant and will not be "
                "output");
            statPrintDelimLine(PUTLINE);
        }
    }
    // The last step, after the tables: an exception anywhere before this leaves the plot files of
    // an earlier run in place.
    plots.commit();
}
