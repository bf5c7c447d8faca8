// The integration summary. The module's state is the one OvrState below, written only here:
// ovrInit makes it afresh, ovrNewRun the run's part; ovrAccum and ovrAccumCorrfilt feed it.
#include "engine/ovr_lib.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "xrayc/str_lib.h"

namespace {

// Serves as "no ceiling seen yet" for the minimum in both the record and its row. The row's test
// is a strict less-than, so a record left at this default changes nothing.
constexpr int kIntMax = 2147483647;

// What every row asks of a record's first status flags and cache marks, worked out once. The
// narrow types keep the rows' stores to their own counters from seeming to alias it.
struct Facts {
    short reason;   // lowest set flag, flag 2 only with flag 10; 18 when none is set
    // Also 0 for a spot that is not a singlet, so it means something only when singlet is true.
    short bin;      // correlation-histogram bin of a singlet, 0 to 8
    bool cached;    // just entered the write-behind cache
    bool released;  // released from the cache and written
    bool written;   // passes the output test
    bool singlet;   // written, fewer than two components
};

// Histogram bins by I/sigma: below 1, then up to each power of two, the last open upwards.
// Negative intensities and unusable sigmas count as I/sigma 0.
short histBin(const RfReflection& rf) {
    // The first test catches every I/sigma below 1, negative intensities included, before any
    // division. The second keeps the divisor below positive.
    if (rf.fSigma > rf.fI || rf.fSigma <= 0) return 0;
    const double r = static_cast<double>(rf.fI) / static_cast<double>(rf.fSigma);
    short bin = 0;
    // An edge value goes to the upper bin. I = 50 and sigma = 10 give r = 5, which passes 1, 2 and
    // 4 and stops at 8, so the bin is 3 (4 to 8). From 128 upwards everything lands in bin 8.
    for (double upper = 1; bin < 8 && r >= upper; upper *= 2) ++bin;
    return bin;
}

// The 18 flags are read as bytes, eight at a time (flags 0-7, 8-15, 16-17): the lowest set
// flag is the lowest non-zero byte, and a written spot has none set but 2 and 13 to 17.
// Flag 2 alone keeps no spot from output, so it is the spot's reason only together with flag
// 10 (the missing volume lay on inactive area); otherwise the next flag set is, and every
// spot not written counts under exactly one reason.
Facts classify(const OvrStatInput& p) {
    // The three copies below read exactly 8 + 8 + 2 bytes. A change in the number of flags or the
    // size of bool stops the build here; the masks and the value 18 for "none" would then have to
    // change too.
    static_assert(sizeof(bool) == 1 && sizeof(p.m_rf->status.m_status) == 18);
    const bool* st = p.m_rf->status.m_status;
    std::uint64_t lo, mid;
    std::uint16_t hi;
    // Copying the bytes avoids the alignment and aliasing trouble of reading the bool array
    // through a wider pointer.
    std::memcpy(&lo, st, 8);
    std::memcpy(&mid, st + 8, 8);
    std::memcpy(&hi, st + 16, 2);
    // After the swap the lowest-numbered flag is in the lowest byte on either byte order, which
    // the masks and the bit counts below depend on.
    if constexpr (std::endian::native == std::endian::big) {
        lo = __builtin_bswap64(lo);
        mid = __builtin_bswap64(mid);
        hi = __builtin_bswap16(hi);
    }
    constexpr std::uint64_t kByte2 = 0x0000000000FF0000ull;  // flag 2 in lo, flag 10 in mid
    // Flags 2 and 12 set: flag 10 is clear, so flag 2 is masked out and the reason is 12. Flags 2
    // and 10 set: flag 2 stays in and the reason is 2. Flag 2 alone gives 18.
    const std::uint64_t reasons = (mid & kByte2) != 0 ? lo : lo & ~kByte2;
    Facts f;
    // A set flag is a byte of value 1, so flag n of a word has its bit at 8n and the count of
    // trailing zeros divided by 8 gives n. The count is undefined for zero, hence the test of each
    // word first. Flag 12 alone is bit 32 of mid: 8 + 32 / 8 = 12.
    f.reason = static_cast<short>(reasons ? __builtin_ctzll(reasons) / 8
                                  : mid   ? 8 + __builtin_ctzll(mid) / 8
                                  : hi    ? 16 + __builtin_ctz(hi) / 8
                                          : 18);
    // The second mask covers flags 8 to 12 only. A written spot may therefore carry a reason of 13
    // to 17 instead of 18; no exclusion row uses those numbers, so it is not counted as excluded.
    f.written = (lo & ~kByte2) == 0 && (mid & 0x000000FFFFFFFFFFull) == 0;
    // A cached spot comes through twice, on entry and on release. The rows that judge a spot skip
    // the entry, otherwise it would count twice.
    f.cached = p.m_bWasCached;
    f.released = p.m_bFromCache && !p.m_bWasCached;
    // A component count of 0 passes as a singlet as well as 1.
    f.singlet = f.written && p.m_ncomponents < 2;
    f.bin = f.singlet ? histBin(*p.m_rf) : 0;
    return f;
}

// The current run's part of the summary.
struct OvrRunState {
    // Built without the filter rows, so it holds 59 rows against the 65 of the all-runs set. The
    // shared rows have the same index in both.
    OvrStatSet stats{false};
    // spots of the current run whose box reached the run's first or last frame
    int runEndLosses = 0;
};

struct OvrState {
    OvrRunState run;
    OvrStatSet all{true};  // every run of one INTEGRATE request
    // ovrAccum classifies each record once for all rows of both sets; a row fed directly
    // classifies for itself
    const OvrStatInput* factsFor = nullptr;
    // Valid only while factsFor points at a record, that is, inside ovrAccum.
    Facts facts{};
};

// Nothing here takes a lock. Two ovrAccum calls at the same time would overwrite each other's
// facts as well as the counters, so the records must be fed one at a time.
OvrState s_ovr;

// The record is recognised by its address, not its content, so its flags and cache marks must not
// change while ovrAccum walks the rows.
Facts factsOf(const OvrStatInput& p) {
    return &p == s_ovr.factsFor ? s_ovr.facts : classify(p);
}

// An empty row has a count of 0 and so prints 0 instead of a NaN or infinity.
double ratio(double num, double den) {
    return den > 0 ? num / den : 0.0;
}

// A row with a fixed label whose printed value is its counter.
class CountRow : public OvrStatistic {
  public:
    // Only the pointer is kept, so the label must outlive the row; the rows here pass string
    // literals.
    explicit CountRow(const char* label) : OvrStatistic(1), m_label(label) {}
    std::string label() const override { return m_label; }
    double x(int) const override { return m_npts; }

  private:
    const char* m_label;
};

// Spots kept from output, each under its lowest-numbered reason.
class ExcludedRow : public CountRow {
  public:
    ExcludedRow(const char* label, int flag) : CountRow(label), m_flag(flag) {}
    void accum(const OvrStatInput& p) override {
        const Facts f = factsOf(p);
        // A spot with flags 3 and 12 counts in the row for flag 3 and not in the one for flag 12,
        // so these rows can be added up without counting a spot twice.
        if (!f.cached && f.reason == m_flag) ++m_npts;
    }
    std::string qualifier() const override { return "*"; }

  private:
    int m_flag;
};

// Rows over singlets: real values, fixed notation with 2 decimals unless a row says otherwise.
// D::add takes each singlet; it is called directly, the row classes being final.
template <class D>
class SingletRow : public OvrStatistic {
  public:
    SingletRow(const char* label, int nEl) : OvrStatistic(nEl), m_label(label) {}
    void accum(const OvrStatInput& p) override {
        const Facts f = factsOf(p);
        // D must be the object's real class, as the cast is not checked. Counting is left to add:
        // a row that divides by m_npts has to raise it there, while rows that show a latest value
        // leave it alone.
        if (!f.cached && f.singlet) static_cast<D*>(this)->add(p, *p.m_rf, f);
    }
    std::string label() const override { return m_label; }
    OvrStatType type() const override { return OVR_DOUBLE; }

  protected:
    double perCount(double v) const { return ratio(v, m_npts); }

  private:
    const char* m_label;
};

// One filter count of the all-runs set.
class CorrfiltRow : public CountRow {
  public:
    using CountRow::CountRow;
    // These rows are fed by accumCorrfilt alone; a spot record must leave them unchanged.
    void accum(const OvrStatInput&) override {}
};

}  // namespace

// ---- rows 0 to 4: opening rows

class OvrStatistic_rescannedSpots : public CountRow {
  public:
    explicit OvrStatistic_rescannedSpots(bool global)
        : CountRow("Spots with topped/rescanned pixels:"), m_bGlobal(global) {}
    void accum(const OvrStatInput& p) override {
        // Counts the spot whether or not it was written. The next row adds up the pixels of the
        // same spots: two spots with 3 and 4 such pixels give 2 here and 7 there.
        if (!factsOf(p).cached && p.m_rf->nRescanned > 0) ++m_npts;
    }
    int preblank() const override { return 1; }
    int postblank() const override { return 1; }
    // This row comes first in the set, so its title heads the whole listing, with one blank line
    // before and one after it.
    std::string title() const override {
        return m_bGlobal
                   ? "Global Integration Statistics for all runs (\"*\" => excluded from output)"
                   : "Overall Integration Statistics for this run (\"*\" => excluded from output)";
    }

    bool m_bGlobal;
};

class OvrStatistic_rescannedPixels : public CountRow {
  public:
    OvrStatistic_rescannedPixels() : CountRow("Total topped/rescanned pixels:") {}
    void accum(const OvrStatInput& p) override {
        if (!factsOf(p).cached && p.m_rf->nRescanned > 0) m_npts += p.m_rf->nRescanned;
    }
};

class OvrStatistic_minFullScale : public OvrStatistic {
  public:
    // The starting value has to be above any ceiling that is to be recorded. With the base's 0 no
    // positive ceiling could ever replace it, which is why clear is overridden as well.
    OvrStatistic_minFullScale() : OvrStatistic(1) { m_value(0) = kIntMax; }
    void clear() override {
        OvrStatistic::clear();
        m_value(0) = kIntMax;
    }
    void accum(const OvrStatInput& p) override {
        // The strict comparison keeps the name of the first frame that reached the minimum. Cache
        // marks are not looked at, since seeing the same ceiling again cannot change a minimum.
        if (p.m_minfullscale < m_value(0)) {
            m_value(0) = p.m_minfullscale;
            m_qual = p.m_minframe;
        }
    }
    std::string label() const override { return "Minimum pixel ceiling(frame):"; }
    double x(int) const override { return m_value(0); }
    std::string qualifier() const override { return "(" + m_qual + ")"; }
};

class OvrStatistic_maxFullScale : public OvrStatistic {
  public:
    OvrStatistic_maxFullScale() : OvrStatistic(1) {}
    void accum(const OvrStatInput& p) override {
        // Starts from the base's 0, so no clear of its own is needed. On a tie the earlier frame
        // name stays.
        if (p.m_maxfullscale > m_value(0)) {
            m_value(0) = p.m_maxfullscale;
            m_qual = p.m_maxframe;
        }
    }
    std::string label() const override { return "Maximum pixel ceiling(frame):"; }
    double x(int) const override { return m_value(0); }
    std::string qualifier() const override { return "(" + m_qual + ")"; }
};

// The summary balances on this count: it equals the spots excluded under one reason, plus those
// left in the cache, plus the good ones. With 100 direct spots and 10 cached, 7 of them released,
// 107 are judged as excluded or good, 3 are left, and 110 are predicted.
class OvrStatistic_totalPredicted : public CountRow {
  public:
    OvrStatistic_totalPredicted() : CountRow("Total spots predicted:") {}
    // a cached spot counts once, when it enters the cache
    void accum(const OvrStatInput& p) override {
        if (p.m_bWasCached || !p.m_bFromCache) ++m_npts;
    }
    int preblank() const override { return 1; }
};

// ---- rows 5 to 19: spots kept from output

class OvrStatistic_hklLimits : public CountRow {
  public:
    OvrStatistic_hklLimits() : CountRow("Spots with absolute HKL > 511:") {}
    void accum(const OvrStatInput& p) override {
        // Testing the flag itself gives the same answer as comparing the reason with 0, because
        // flag 0 comes before every other.
        if (!factsOf(p).cached && p.m_rf->status.m_status[0]) ++m_npts;
    }
    std::string qualifier() const override { return "*"; }
};

// Each row gets a class of its own, not just an object, because holdsCatalogue tells rows apart by
// type and RowList names them one by one.
#define OVR_EXCLUDED(name, label, flag)      \
    class name : public ExcludedRow {        \
      public:                                \
        name() : ExcludedRow(label, flag) {} \
    };

// The order of these lines does not matter to the listing; the OvrStatSet constructor fixes that.
// The number is the status flag, not the row's position.
OVR_EXCLUDED(OvrStatistic_resolutionLimit, "Spots outside resolution limit:", 1)
OVR_EXCLUDED(OvrStatistic_outsideFrameLimits, "Outside frame limits:", 3)
OVR_EXCLUDED(OvrStatistic_queueSize, "Spots exceeding frame queue size:", 4)
OVR_EXCLUDED(OvrStatistic_collision, "Collisions(same XY, adjacent frame):", 5)
OVR_EXCLUDED(OvrStatistic_dynamicRange, "Spots exceeding dynamic range:", 6)
OVR_EXCLUDED(OvrStatistic_tooManyComponents, "Spots with too many spot components:", 8)
OVR_EXCLUDED(OvrStatistic_lorentz, "Spots with large Lorentz factor:", 9)
OVR_EXCLUDED(OvrStatistic_excessive_missing, "Spots with too much missing I:", 10)
OVR_EXCLUDED(OvrStatistic_no_bg_pixels, "Spots with too few BG pixels:", 11)
OVR_EXCLUDED(OvrStatistic_tooWeak, "Spots below I/sigma threshold:", 12)
OVR_EXCLUDED(OvrStatistic_withUnwantedComponents, "Spots with unwanted components:", 7)

#undef OVR_EXCLUDED

// Flag 2 is a reason only together with flag 10: the spot's volume lay on inactive area.
class OvrStatistic_outsideActive : public ExcludedRow {
  public:
    // Takes the spots with flags 2 and 10 away from the "too much missing I" row, which is left
    // with those that have flag 10 without flag 2 or any other lower flag.
    OvrStatistic_outsideActive() : ExcludedRow("Spots outside active detector area:", 2) {}
};

class OvrStatistic_leftInCache : public CountRow {
  public:
    OvrStatistic_leftInCache() : CountRow("Spots left in Write-Behind Cache:") {}
    // entries minus releases
    void accum(const OvrStatInput& p) override {
        const Facts f = factsOf(p);
        // A running balance: 5 entries and 3 releases leave 2. Each set keeps its own, so a spot
        // entered before ovrNewRun and released after it lowers the new run's row without having
        // raised it.
        if (f.cached) ++m_npts;
        if (f.released) --m_npts;
    }
    std::string qualifier() const override { return "*"; }
};

class OvrStatistic_totalUnwantedComponents : public CountRow {
  public:
    OvrStatistic_totalUnwantedComponents() : CountRow("Total unwanted components:") {}
    void accum(const OvrStatInput& p) override {
        const Facts f = factsOf(p);
        // Adds up the components of the spots that the row above counts once each.
        if (!f.cached && f.reason == 7) m_npts += p.m_ncomponents;
    }
    std::string qualifier() const override { return "*"; }
};

// ---- rows 20 to 26: written spots

class OvrStatistic_good : public CountRow {
  public:
    OvrStatistic_good() : CountRow("Good spots written:") {}
    void accum(const OvrStatInput& p) override {
        const Facts f = factsOf(p);
        // A spot that is not written always has a reason from 0 to 12 and a written one never
        // does, so no spot is in both this row and an exclusion row.
        if (!f.cached && f.written) ++m_npts;
    }
};

class OvrStatistic_goodComponents : public CountRow {
  public:
    OvrStatistic_goodComponents() : CountRow("Total spot components written:") {}
    void accum(const OvrStatInput& p) override {
        const Facts f = factsOf(p);
        if (!f.cached && f.written) m_npts += p.m_ncomponents;
    }
};

class OvrStatistic_twinnedSpots : public CountRow {
  public:
    // Together with the singlets this makes up the good spots, since a written spot has either
    // fewer than two components or more than one.
    OvrStatistic_twinnedSpots() : CountRow("Twin overlaps integrated:") {}
    void accum(const OvrStatInput& p) override {
        const Facts f = factsOf(p);
        if (!f.cached && f.written && p.m_ncomponents > 1) ++m_npts;
    }
};

class OvrStatistic_fullOverlaps : public OvrStatistic {
  public:
    // The elements follow the label: 0 partial, 1 strong, 2 full. They add up to the twin overlaps
    // of the row above.
    OvrStatistic_fullOverlaps() : OvrStatistic(3) {}
    void accum(const OvrStatInput& p) override {
        const Facts f = factsOf(p);
        if (f.cached || !f.written || p.m_ncomponents < 2) return;
        // Zero strength is tested first, so such a spot counts as partial even if flag 13 is set.
        if (p.m_rf->iOvStrength == 0)
            m_value(0) += 1;
        else if (p.m_rf->status.m_status[13])
            m_value(2) += 1;
        else
            m_value(1) += 1;
    }
    std::string label() const override { return "Partial, strong, full overlaps:"; }
    double x(int i) const override { return m_value(i); }
};

class OvrStatistic_collapsed : public CountRow {
  public:
    OvrStatistic_collapsed() : CountRow("Full overlaps collapsed to singlet:") {}
    void accum(const OvrStatInput& p) override {
        const Facts f = factsOf(p);
        // These are exactly the twins that the "Twin overlaps written" row leaves out: 40 twins
        // integrated with 6 collapsed leave 34 written.
        if (p.m_bNoFull && !f.cached && f.written && p.m_ncomponents >= 2 &&
            p.m_rf->status.m_status[13])
            ++m_npts;
    }
};

class OvrStatistic_goodSinglets : public CountRow {
  public:
    OvrStatistic_goodSinglets() : CountRow("Singlets (used in stats below):") {}
    void accum(const OvrStatInput& p) override {
        const Facts f = factsOf(p);
        // The number of spots that reach add in the rows below, and also the sum of the
        // histogram's counts.
        if (!f.cached && f.singlet) ++m_npts;
    }
};

class OvrStatistic_twinnedWritten : public CountRow {
  public:
    OvrStatistic_twinnedWritten() : CountRow("Twin overlaps written:") {}
    // full overlaps collapsed under the no-full option go out as singlets
    void accum(const OvrStatInput& p) override {
        const Facts f = factsOf(p);
        if (!f.cached && f.written && p.m_ncomponents >= 2 &&
            !(p.m_bNoFull && p.m_rf->status.m_status[13]))
            ++m_npts;
    }
};

// ---- rows 27 to 44: singlet statistics

class OvrStatistic_avIntensity final : public SingletRow<OvrStatistic_avIntensity> {
  public:
    OvrStatistic_avIntensity() : SingletRow("Average Intensity:", 1) {}
    double x(int) const override { return perCount(m_value(0)); }
    int preblank() const override { return 1; }
    // Selects significant digits over fixed decimals, as intensities cover a wide range: with 7
    // digits 12345.678 prints as 12345.68.
    bool xfixed() const override { return false; }
    int xprecision() const override { return 7; }

  public:
    void add(const OvrStatInput&, const RfReflection& rf, const Facts&) {
        ++m_npts;
        m_value(0) += rf.fI;
    }
};

// A ratio of sums, not a mean of ratios.
class OvrStatistic_avIOverSigma final : public SingletRow<OvrStatistic_avIOverSigma> {
  public:
    OvrStatistic_avIOverSigma() : SingletRow("Average I/sigma:", 1) {}
    // Intensities of 100 and 10 with sigmas of 5 and 10 give 110 / 15 = 7.33, where the mean of
    // the two ratios would be 10.5. A sigma sum of practically nothing gives 0.
    double x(int) const override { return m_work(0) > 1e-6 ? m_value(0) / m_work(0) : 0.0; }
    bool xfixed() const override { return false; }
    int xprecision() const override { return 5; }

  public:
    void add(const OvrStatInput&, const RfReflection& rf, const Facts&) {
        m_value(0) += rf.fI;
        // A negative sigma adds nothing to the divisor, while the spot's intensity is still in the
        // sum above.
        m_work(0) += rf.fSigma < 0 ? 0.0 : rf.fSigma;
    }
};

class OvrStatistic_pctStrong final : public SingletRow<OvrStatistic_pctStrong> {
  public:
    OvrStatistic_pctStrong() : SingletRow("% over \"strong\" threshold:", 1) {}
    double x(int) const override { return 100 * perCount(m_value(0)); }

  public:
    void add(const OvrStatInput& p, const RfReflection& rf, const Facts&) {
        ++m_npts;
        // Multiplying instead of dividing keeps a sigma of 0 harmless: the spot is then strong
        // when its intensity is not negative.
        if (rf.fI >= p.m_strong * rf.fSigma) m_value(0) += 1;
    }
};

class OvrStatistic_pctWeak final : public SingletRow<OvrStatistic_pctWeak> {
  public:
    OvrStatistic_pctWeak() : SingletRow("% less than 2 sigma:", 1) {}
    double x(int) const override { return 100 * perCount(m_value(0)); }

  public:
    void add(const OvrStatInput&, const RfReflection& rf, const Facts&) {
        ++m_npts;
        // Exactly 2 sigma is not weak. A negative intensity with a positive sigma is.
        if (2 * rf.fSigma > rf.fI) m_value(0) += 1;
    }
};

class OvrStatistic_pctPartial final : public SingletRow<OvrStatistic_pctPartial> {
  public:
    OvrStatistic_pctPartial() : SingletRow("% which spanned more than 1 frame:", 1) {}
    double x(int) const override { return 100 * perCount(m_value(0)); }

  public:
    // the limit is held in single precision, as fNonPartial is
    void add(const OvrStatInput&, const RfReflection& rf, const Facts&) {
        ++m_npts;
        // Written as a negation so that a NaN counts as spanning several frames, as does a value
        // of exactly 0.9f.
        if (!(rf.fNonPartial > 0.9f)) m_value(0) += 1;
    }
};

// Positional error: observed minus predicted X, Y or Z.
inline double err(const RfReflection& rf, int k) {
    // Both values are widened first, so the subtraction is done in double and not rounded to
    // single precision.
    return static_cast<double>(rf.xyzObs[k]) - static_cast<double>(rf.xyzPred[k]);
}

class OvrStatistic_avPositionalErr final : public SingletRow<OvrStatistic_avPositionalErr> {
  public:
    OvrStatistic_avPositionalErr() : SingletRow("Average X,Y,Z positional errors:", 3) {}
    double x(int i) const override { return perCount(m_value(i)); }
    int preblank() const override { return 1; }

  public:
    void add(const OvrStatInput&, const RfReflection& rf, const Facts&) {
        ++m_npts;
        // The sign is kept, so this shows a systematic shift: errors of +0.3 and -0.3 average to 0
        // here, while the RMS row gives 0.3.
        for (int k = 0; k < 3; ++k) m_value(k) += err(rf, k);
    }
};

class OvrStatistic_rmsPositionalErr final : public SingletRow<OvrStatistic_rmsPositionalErr> {
  public:
    OvrStatistic_rmsPositionalErr() : SingletRow("RMS X,Y,Z positional errors:", 3) {}
    double x(int i) const override { return std::sqrt(perCount(m_value(i))); }

  public:
    void add(const OvrStatInput&, const RfReflection& rf, const Facts&) {
        ++m_npts;
        for (int k = 0; k < 3; ++k) m_value(k) += err(rf, k) * err(rf, k);
    }
};

class OvrStatistic_pctHalfPixel final : public SingletRow<OvrStatistic_pctHalfPixel> {
  public:
    OvrStatistic_pctHalfPixel() : SingletRow("% X,Y,Z more than 0.5 pixel:", 3) {}
    double x(int i) const override { return 100 * perCount(m_value(i)); }

  public:
    void add(const OvrStatInput&, const RfReflection& rf, const Facts&) {
        ++m_npts;
        // Each axis is counted on its own, so one spot can raise all three elements. An error of
        // exactly half a pixel does not count.
        for (int k = 0; k < 3; ++k)
            if (std::fabs(err(rf, k)) > 0.5) m_value(k) += 1;
    }
};

class OvrStatistic_pctFullPixel final : public SingletRow<OvrStatistic_pctFullPixel> {
  public:
    OvrStatistic_pctFullPixel() : SingletRow("% X,Y,Z more than 1.0 pixel:", 3) {}
    double x(int i) const override { return 100 * perCount(m_value(i)); }

  public:
    void add(const OvrStatInput&, const RfReflection& rf, const Facts&) {
        ++m_npts;
        // A spot counted here is also in the half-pixel row, so these percentages cannot be the
        // larger ones.
        for (int k = 0; k < 3; ++k)
            if (std::fabs(err(rf, k)) > 1.0) m_value(k) += 1;
    }
};

// Rows 36, 38, 39 and 40 show the engine's running averages as of the last singlet.
class OvrStatistic_volPopulated final : public SingletRow<OvrStatistic_volPopulated> {
  public:
    OvrStatistic_volPopulated() : SingletRow("Avg % profile volume populated:", 1) {}
    double x(int) const override { return 100 * m_value(0); }
    int preblank() const override { return 1; }

  public:
    void add(const OvrStatInput& p, const RfReflection&, const Facts&) {
        // Replaces the value instead of adding to it, since the input is already an average;
        // m_npts is not needed. A missing volume of 0.04 shows as 96 here and as 4 in row 39. The
        // clamp keeps the figure between 0 and 100%.
        m_value(0) = std::clamp(1 - p.m_avMissingV, 0.0, 1.0);
    }
};

class OvrStatistic_volIntegrated final : public SingletRow<OvrStatistic_volIntegrated> {
  public:
    OvrStatistic_volIntegrated() : SingletRow("Avg % profile volume integrated:", 1) {}
    double x(int) const override { return 100 * perCount(m_value(0)); }

  public:
    void add(const OvrStatInput& p, const RfReflection&, const Facts&) {
        ++m_npts;
        // Unlike its neighbours this input belongs to the one spot, so it is summed here and
        // divided by the count when printed.
        m_value(0) += p.m_fracUsed;
    }
};

class OvrStatistic_intMissing final : public SingletRow<OvrStatistic_intMissing> {
  public:
    OvrStatistic_intMissing() : SingletRow("Avg % profile missing I:", 1) {}
    double x(int) const override { return 100 * m_value(0); }

  public:
    void add(const OvrStatInput& p, const RfReflection&, const Facts&) {
        m_value(0) = p.m_avMissingI;
    }
};

class OvrStatistic_volMissing final : public SingletRow<OvrStatistic_volMissing> {
  public:
    OvrStatistic_volMissing() : SingletRow("Avg % profile missing volume:", 1) {}
    double x(int) const override { return 100 * m_value(0); }

  public:
    void add(const OvrStatInput& p, const RfReflection&, const Facts&) {
        m_value(0) = p.m_avMissingV;
    }
};

class OvrStatistic_volHklOverlap final : public SingletRow<OvrStatistic_volHklOverlap> {
  public:
    OvrStatistic_volHklOverlap() : SingletRow("Avg % volume overlap in H,K,L:", 3) {}
    double x(int i) const override { return 100 * m_value(i); }

  public:
    void add(const OvrStatInput& p, const RfReflection&, const Facts&) {
        for (int k = 0; k < 3; ++k) m_value(k) = p.m_hklOverlap(k);
    }
};

class OvrStatistic_volXYZUsed final : public SingletRow<OvrStatistic_volXYZUsed> {
  public:
    OvrStatistic_volXYZUsed() : SingletRow("Percent of profile used in X,Y,Z:", 3) {}
    double x(int i) const override { return 100 * m_value(i); }

  public:
    void add(const OvrStatInput& p, const RfReflection&, const Facts&) {
        ++m_npts;
        // The largest extent of any singlet so far, not an average, so a single wide spot sets the
        // figure until the row is cleared.
        for (int k = 0; k < 3; ++k) m_value(k) = std::max(m_value(k), p.m_xyzExtent(k));
    }
};

class OvrStatistic_volXYZMax final : public SingletRow<OvrStatistic_volXYZMax> {
  public:
    OvrStatistic_volXYZMax() : SingletRow("Max % intensity on XYZ boundaries:", 3) {}
    double x(int i) const override { return 100 * m_value(i); }

  public:
    void add(const OvrStatInput& p, const RfReflection& rf, const Facts&) {
        // Weak spots are passed over, so that they cannot set the maximum. The negated test also
        // rejects a NaN.
        if (!(rf.fI >= p.m_strong * rf.fSigma)) return;
        ++m_npts;
        for (int k = 0; k < 3; ++k) m_value(k) = std::max(m_value(k), p.m_xyzMax(k));
    }
};

class OvrStatistic_avgCorrelation final : public SingletRow<OvrStatistic_avgCorrelation> {
  public:
    OvrStatistic_avgCorrelation() : SingletRow("Average spot-shape correlation:", 1) {}
    double x(int) const override { return perCount(m_value(0)); }
    int preblank() const override { return 1; }
    int xprecision() const override { return 3; }

  public:
    void add(const OvrStatInput&, const RfReflection& rf, const Facts&) {
        ++m_npts;
        m_value(0) += rf.fCorrel;
    }
};

class OvrStatistic_rmsCorrelation final : public SingletRow<OvrStatistic_rmsCorrelation> {
  public:
    OvrStatistic_rmsCorrelation() : SingletRow("RMS spot-shape correlation:", 1) {}
    double x(int) const override { return std::sqrt(perCount(m_value(0))); }
    int xprecision() const override { return 3; }

  public:
    void add(const OvrStatInput&, const RfReflection& rf, const Facts&) {
        ++m_npts;
        // The cast makes the product double; two floats multiplied directly could be rounded to
        // single precision before the sum.
        m_value(0) += static_cast<double>(rf.fCorrel) * rf.fCorrel;
    }
};

// ---- rows 45 to 53: correlation histogram over I/sigma

class OvrStatistic_correlHistRow final : public SingletRow<OvrStatistic_correlHistRow> {
  public:
    OvrStatistic_correlHistRow(double from, double to)
        : SingletRow("", 3), m_from(from), m_to(to) {}
    double from() const { return m_from; }
    double to() const { return m_to; }
    // m_value(0) holds the sum of the correlations and m_value(1) the sum of their squares; the
    // RMS needs only the second.
    double rms_correl() const { return std::sqrt(perCount(m_value(1))); }
    double sig_correl() const {
        if (m_npts <= 0) return 0.0;
        const double mean = m_value(0) / m_npts;
        // Correlations of 0.8 and 0.6 have mean 0.7 and mean square 0.5, giving sqrt(0.5 - 0.49) =
        // 0.1. With nearly equal values rounding can push the difference just below 0, and the max
        // keeps the root from becoming NaN.
        return std::sqrt(std::max(0.0, m_value(1) / m_npts - mean * mean));
    }
    double x(int i) const override {
        return i == 0 ? rms_correl() : i == 1 ? sig_correl() : m_npts;
    }
    std::string label() const override {
        char b[64];
        std::snprintf(b, sizeof b, "%12.1f%7.1f", m_from, m_to);
        return b;
    }
    // The label is already 19 characters wide, 12 for the lower limit and 7 for the upper. Padding
    // it to the usual label width would move the numbers out from under the title2 headings.
    bool nopad() const override { return true; }
    // Widths of 10, 10 and 8 match the Correl, +/- and # headings of title2, so a change to either
    // needs the other changed too.
    std::string xformatted(int iEl) const override {
        return iEl < 2 ? xrayc::strPrintf("%*.*f", 10, 3, x(iEl))
                       : xrayc::strPrintf("%*d", 8, m_npts);
    }
    // Only the first bin starts at 0, so it alone brings the blank line and the two headings for
    // the whole histogram.
    int preblank() const override { return m_from > 0 ? 0 : 1; }
    std::string title() const override { return m_from > 0 ? "" : "Profile Shape Correlation"; }
    std::string title2() const override {
        return m_from > 0 ? "" : "I/sigma from     to    Correl       +/-       #";
    }

    void add(const OvrStatInput&, const RfReflection& rf, const Facts& f) {
        // All nine rows are offered each singlet and exactly one takes it. The bin comes from
        // histBin, so the numbering there and in m_bin must stay the same.
        if (f.bin != m_bin) return;
        ++m_npts;
        m_value(0) += rf.fCorrel;
        m_value(1) += static_cast<double>(rf.fCorrel) * rf.fCorrel;
    }

    // Has to stay declared before m_bin, whose initialiser reads it. A lower limit of 4 gives
    // log2(4) + 1 = 3, the bin histBin returns for I/sigma from 4 up to 8.
    double m_from;
    double m_to;

  private:
    // bins 0 to 1, 1 to 2, 2 to 4 ... 128 to 256 are numbered 0 to 8
    short m_bin = static_cast<short>(m_from > 0 ? std::lround(std::log2(m_from)) + 1 : 0);
};

// ---- rows 54 to 58: write-behind cache diagnostics

class OvrStatistic_wasCached : public CountRow {
  public:
    OvrStatistic_wasCached() : CountRow("Entered in Write-Behind Cache:") {}
    void accum(const OvrStatInput& p) override {
        // Counts entries alone. This row minus the next one is the "left in cache" balance of row
        // 17.
        if (p.m_bWasCached) ++m_npts;
    }
    int preblank() const override { return 1; }
    std::string title() const override { return "Write-behind Cache Diagnostics"; }
};

class OvrStatistic_fromCache : public CountRow {
  public:
    OvrStatistic_fromCache() : CountRow("Removed from WBC:") {}
    void accum(const OvrStatInput& p) override {
        if (factsOf(p).released) ++m_npts;
    }
};

class OvrStatistic_partialFromCache : public CountRow {
  public:
    OvrStatistic_partialFromCache() : CountRow("Partial overlaps from WBC:") {}
    void accum(const OvrStatInput& p) override {
        // Uses the same zero-strength test as the partial element of row 23, but without asking
        // whether the spot was written or how many components it has.
        if (factsOf(p).released && p.m_rf->iOvStrength == 0) ++m_npts;
    }
};

class OvrStatistic_badFromCache : public CountRow {
  public:
    OvrStatistic_badFromCache() : CountRow("Exceeding queue size from WBC:") {}
    void accum(const OvrStatInput& p) override {
        const Facts f = factsOf(p);
        // A breakdown, not a further exclusion: the same spots are already in the queue size row,
        // and those of the next row in the "too many components" row.
        if (f.released && f.reason == 4) ++m_npts;
    }
};

class OvrStatistic_tooManyFromCache : public CountRow {
  public:
    OvrStatistic_tooManyFromCache() : CountRow("With > 12 components from WBC:") {}
    void accum(const OvrStatInput& p) override {
        const Facts f = factsOf(p);
        if (f.released && f.reason == 8) ++m_npts;
    }
};

// ---- rows 59 to 64: filter sums of the all-runs set

class OvrStatistic_corrfilt_n : public CorrfiltRow {
  public:
    OvrStatistic_corrfilt_n() : CorrfiltRow("Number of spots read:") {}
    // Adds to what is there, so the filter rows build up over several ovrFilter calls until the
    // set is cleared or replaced.
    void accumCorrfilt(const CorrfiltStats& s) override { m_npts += s.m_n; }
    int preblank() const override { return 1; }
    std::string title() const override { return "Global Sums for Filtering Based on Spot Shape"; }
};

// The last argument is pasted in as a member name of CorrfiltStats, so each class adds its own
// field and a misspelt one fails to compile.
#define OVR_CORRFILT(name, label, field)                                           \
    class name : public CorrfiltRow {                                              \
      public:                                                                      \
        name() : CorrfiltRow(label) {}                                             \
        void accumCorrfilt(const CorrfiltStats& s) override { m_npts += s.field; } \
    };

OVR_CORRFILT(OvrStatistic_corrfilt_nls, "LS-fit intensities scaled:", m_nls)
OVR_CORRFILT(OvrStatistic_corrfilt_nmultils, "Full overlaps included in above:", m_nmultils)
OVR_CORRFILT(OvrStatistic_corrfilt_nfiltered, "Rejected due to poor spot shape:", m_nfiltered)
OVR_CORRFILT(OvrStatistic_corrfilt_nbad, "Unwritable (I, sigma too large):", m_nbad)
OVR_CORRFILT(OvrStatistic_corrfilt_nwritten, "Number written:", m_nwritten)

#undef OVR_CORRFILT

// ---- the per-spot record, the row base, the sets

OvrStatInput::OvrStatInput()
    : m_rf(nullptr),
      m_xyzExtent(3, 0, 0.0),
      m_xyzMax(3, 0, 0.0),
      m_hklOverlap(3, 0, 0.0),
      m_minframe("UNKNOWN"),
      m_maxframe("UNKNOWN"),
      m_fracUsed(0),
      m_thresh(0),
      m_strong(0),
      m_avMissingI(0),
      m_avMissingV(0),
      m_ncomponents(0),
      m_minfullscale(kIntMax),
      m_maxfullscale(0),
      m_bNoFull(false),
      m_bFromCache(false),
      m_bWasCached(false) {}

// Both arrays have nEl elements indexed from 0. The assignments set every element, so a new row
// starts in the same state as a cleared one.
OvrStatistic::OvrStatistic(int nEl) : m_value(nEl, 0), m_work(nEl, 0), m_npts(0) {
    m_value = 0.0;
    m_work = 0.0;
}

// An override has to call this first and then set its own starting value, as the minimum ceiling
// row does.
void OvrStatistic::clear() {
    m_value = 0.0;
    m_work = 0.0;
    m_npts = 0;
    m_qual.clear();
}

// Does nothing by default, so rows that count spots need not know of the filter.
void OvrStatistic::accumCorrfilt(const CorrfiltStats&) {}

void OvrStatistic::qualifier(const std::string& q) {
    m_qual = q;
}

std::string OvrStatistic::xformatted(int iEl) const {
    // The first value gets 12 columns and further ones 8, which lines up the first value of all
    // rows with padded labels.
    const int width = iEl == 0 ? 12 : 8;
    // The value travels as a double even for a counter and is turned back into an int for
    // printing.
    if (type() == OVR_INTEGER) return xrayc::strPrintf("%*d", width, static_cast<int>(x(iEl)));
    return xrayc::strPrintf(xfixed() ? "%*.*f" : "%*.*g", width, xprecision(), x(iEl));
}

// The order of the rows is a contract: SharedRows repeats it for the direct calls and the listing
// prints it. A row added, moved or removed here needs the same change there. The filter range is
// meaningful only in the global set.
OvrStatSet::OvrStatSet(bool global)
    : m_hist_start(0), m_hist_end(0), m_corrfilt_start(-1), m_corrfilt_end(0), m_global(global) {
    std::vector<std::unique_ptr<OvrStatistic>>& v = m_p;
    // The size of the global set: 45 rows, 9 histogram bins, 5 cache rows and 6 filter rows.
    v.reserve(65);
    v.push_back(std::make_unique<OvrStatistic_rescannedSpots>(global));
    v.push_back(std::make_unique<OvrStatistic_rescannedPixels>());
    v.push_back(std::make_unique<OvrStatistic_minFullScale>());
    v.push_back(std::make_unique<OvrStatistic_maxFullScale>());
    v.push_back(std::make_unique<OvrStatistic_totalPredicted>());
    v.push_back(std::make_unique<OvrStatistic_hklLimits>());
    v.push_back(std::make_unique<OvrStatistic_resolutionLimit>());
    v.push_back(std::make_unique<OvrStatistic_outsideActive>());
    v.push_back(std::make_unique<OvrStatistic_outsideFrameLimits>());
    v.push_back(std::make_unique<OvrStatistic_queueSize>());
    v.push_back(std::make_unique<OvrStatistic_collision>());
    v.push_back(std::make_unique<OvrStatistic_dynamicRange>());
    v.push_back(std::make_unique<OvrStatistic_tooManyComponents>());
    v.push_back(std::make_unique<OvrStatistic_lorentz>());
    v.push_back(std::make_unique<OvrStatistic_excessive_missing>());
    v.push_back(std::make_unique<OvrStatistic_no_bg_pixels>());
    v.push_back(std::make_unique<OvrStatistic_tooWeak>());
    v.push_back(std::make_unique<OvrStatistic_leftInCache>());
    v.push_back(std::make_unique<OvrStatistic_withUnwantedComponents>());
    v.push_back(std::make_unique<OvrStatistic_totalUnwantedComponents>());
    v.push_back(std::make_unique<OvrStatistic_good>());
    v.push_back(std::make_unique<OvrStatistic_goodComponents>());
    v.push_back(std::make_unique<OvrStatistic_twinnedSpots>());
    v.push_back(std::make_unique<OvrStatistic_fullOverlaps>());
    v.push_back(std::make_unique<OvrStatistic_collapsed>());
    v.push_back(std::make_unique<OvrStatistic_goodSinglets>());
    v.push_back(std::make_unique<OvrStatistic_twinnedWritten>());
    v.push_back(std::make_unique<OvrStatistic_avIntensity>());
    v.push_back(std::make_unique<OvrStatistic_avIOverSigma>());
    v.push_back(std::make_unique<OvrStatistic_pctStrong>());
    v.push_back(std::make_unique<OvrStatistic_pctWeak>());
    v.push_back(std::make_unique<OvrStatistic_pctPartial>());
    v.push_back(std::make_unique<OvrStatistic_avPositionalErr>());
    v.push_back(std::make_unique<OvrStatistic_rmsPositionalErr>());
    v.push_back(std::make_unique<OvrStatistic_pctHalfPixel>());
    v.push_back(std::make_unique<OvrStatistic_pctFullPixel>());
    v.push_back(std::make_unique<OvrStatistic_volPopulated>());
    v.push_back(std::make_unique<OvrStatistic_volIntegrated>());
    v.push_back(std::make_unique<OvrStatistic_intMissing>());
    v.push_back(std::make_unique<OvrStatistic_volMissing>());
    v.push_back(std::make_unique<OvrStatistic_volHklOverlap>());
    v.push_back(std::make_unique<OvrStatistic_volXYZUsed>());
    v.push_back(std::make_unique<OvrStatistic_volXYZMax>());
    v.push_back(std::make_unique<OvrStatistic_avgCorrelation>());
    v.push_back(std::make_unique<OvrStatistic_rmsCorrelation>());
    m_hist_start = static_cast<int>(v.size());
    // The lower limit takes the old upper one before that is doubled: 0 to 1, 1 to 2, 2 to 4, and
    // so on to 128 to 256, nine rows at indices 45 to 53.
    for (double from = 0, to = 1; to <= 256; from = to, to *= 2)
        v.push_back(std::make_unique<OvrStatistic_correlHistRow>(from, to));
    m_hist_end = static_cast<int>(v.size());
    v.push_back(std::make_unique<OvrStatistic_wasCached>());
    v.push_back(std::make_unique<OvrStatistic_fromCache>());
    v.push_back(std::make_unique<OvrStatistic_partialFromCache>());
    v.push_back(std::make_unique<OvrStatistic_badFromCache>());
    v.push_back(std::make_unique<OvrStatistic_tooManyFromCache>());
    // The extra rows go at the end, so the run's set is a prefix of this one and one index names
    // the same row in both.
    if (global) {
        m_corrfilt_start = static_cast<int>(v.size());
        v.push_back(std::make_unique<OvrStatistic_corrfilt_n>());
        v.push_back(std::make_unique<OvrStatistic_corrfilt_nls>());
        v.push_back(std::make_unique<OvrStatistic_corrfilt_nmultils>());
        v.push_back(std::make_unique<OvrStatistic_corrfilt_nfiltered>());
        v.push_back(std::make_unique<OvrStatistic_corrfilt_nbad>());
        v.push_back(std::make_unique<OvrStatistic_corrfilt_nwritten>());
        m_corrfilt_end = static_cast<int>(v.size());
    }
}

// The row objects stay and only their contents are reset, so pointers to rows remain good.
void OvrStatSet::clear() {
    for (const auto& p : m_p) p->clear();
}

OvrStatSet& ovrRunStats() {
    return s_ovr.run.stats;
}

OvrStatSet& ovrAllStats() {
    return s_ovr.all;
}

void ovrInit() {
    // Builds new row objects for both sets and drops the old ones. References to the two sets stay
    // good, but a pointer to a row does not survive this call.
    s_ovr = OvrState{};
}

void ovrNewRun() {
    // Replaces the run's rows and its run-end count together, while the all-runs set carries on.
    // Needed between runs, or the second run's summary would include the first.
    s_ovr.run = OvrRunState{};
}

int ovrRunEndLosses() {
    return s_ovr.run.runEndLosses;
}

namespace {

// The classes of the rows that both sets share, in set order; ovrAccum calls their accum
// directly, so that one record costs no dispatch per row.
template <class... R>
struct RowList {
    static constexpr size_t size = sizeof...(R);
    using Row = std::unique_ptr<OvrStatistic>;
    // The cast is unchecked and the R:: prefix switches virtual dispatch off, so both arrays must
    // hold exactly these classes in this order. The comma fold runs left to right, and j moves on
    // after both sets have been fed.
    static void accum(const Row* run, const Row* all, const OvrStatInput& p) {
        size_t j = 0;
        ((static_cast<R*>(run[j].get())->R::accum(p), static_cast<R*>(all[j].get())->R::accum(p),
          ++j),
         ...);
    }
};

using H = OvrStatistic_correlHistRow;
using SharedRows =
    RowList<OvrStatistic_rescannedSpots, OvrStatistic_rescannedPixels, OvrStatistic_minFullScale,
            OvrStatistic_maxFullScale, OvrStatistic_totalPredicted, OvrStatistic_hklLimits,
            OvrStatistic_resolutionLimit, OvrStatistic_outsideActive,
            OvrStatistic_outsideFrameLimits, OvrStatistic_queueSize, OvrStatistic_collision,
            OvrStatistic_dynamicRange, OvrStatistic_tooManyComponents, OvrStatistic_lorentz,
            OvrStatistic_excessive_missing, OvrStatistic_no_bg_pixels, OvrStatistic_tooWeak,
            OvrStatistic_leftInCache, OvrStatistic_withUnwantedComponents,
            OvrStatistic_totalUnwantedComponents, OvrStatistic_good, OvrStatistic_goodComponents,
            OvrStatistic_twinnedSpots, OvrStatistic_fullOverlaps, OvrStatistic_collapsed,
            OvrStatistic_goodSinglets, OvrStatistic_twinnedWritten, OvrStatistic_avIntensity,
            OvrStatistic_avIOverSigma, OvrStatistic_pctStrong, OvrStatistic_pctWeak,
            OvrStatistic_pctPartial, OvrStatistic_avPositionalErr, OvrStatistic_rmsPositionalErr,
            OvrStatistic_pctHalfPixel, OvrStatistic_pctFullPixel, OvrStatistic_volPopulated,
            OvrStatistic_volIntegrated, OvrStatistic_intMissing, OvrStatistic_volMissing,
            OvrStatistic_volHklOverlap, OvrStatistic_volXYZUsed, OvrStatistic_volXYZMax,
            OvrStatistic_avgCorrelation, OvrStatistic_rmsCorrelation, H, H, H, H, H, H, H, H, H,
            OvrStatistic_wasCached, OvrStatistic_fromCache, OvrStatistic_partialFromCache,
            OvrStatistic_badFromCache, OvrStatistic_tooManyFromCache>;

// The process-wide sets hold exactly the catalogue's rows in its order.
bool holdsCatalogue(const OvrStatSet& s) {
    // Built once, on the first call, and used purely for comparison; no record is ever added to
    // it.
    static const OvrStatSet ref(true);
    // Larger is allowed, since the global set has filter rows after the shared ones. Checking
    // first also keeps the indexing below within the set.
    if (s.m_p.size() < SharedRows::size) return false;
    for (size_t j = 0; j < SharedRows::size; ++j) {
        const OvrStatistic& a = *s.m_p[j];
        const OvrStatistic& b = *ref.m_p[j];
        // typeid on a reference to a polymorphic object gives its real class, which is what the
        // unchecked casts in RowList depend on.
        if (typeid(a) != typeid(b)) return false;
    }
    return true;
}

}  // namespace

// The record must have its m_rf set, which a freshly constructed one has not: the flags are read
// through it straight away.
void ovrAccum(const OvrStatInput& p) {
    OvrStatSet& run = ovrRunStats();
    OvrStatSet& all = ovrAllStats();
    // every set is built by the one constructor, so what the first call finds holds for good
    static const bool direct = holdsCatalogue(run) && holdsCatalogue(all);
    // Worked out before factsFor is set, so from then on factsOf returns this result to every row
    // instead of classifying again some hundred times.
    s_ovr.facts = classify(p);
    s_ovr.factsFor = &p;
    // flag 3 is set only by a run-end frame; a cached spot counts when it is released
    if (!s_ovr.facts.cached && p.m_rf->status.m_status[3]) ++s_ovr.run.runEndLosses;
    if (direct) {
        SharedRows::accum(run.m_p.data(), all.m_p.data(), p);
    } else {
        // Gives the same result through virtual calls. The bound is the smaller set's size, so the
        // filter rows at the end of the all-runs set are not touched.
        for (size_t j = 0; j < run.m_p.size(); ++j) {
            run.m_p[j]->accum(p);
            all.m_p[j]->accum(p);
        }
    }
    // Without this a later record at the same address, such as a reused local, would be taken for
    // this one when fed directly to a row and get its old facts.
    s_ovr.factsFor = nullptr;
}

void ovrAccumCorrfilt(const CorrfiltStats& s) {
    OvrStatSet& all = ovrAllStats();
    // Goes to the all-runs set alone; the run's set has no filter rows.
    for (int j = all.m_corrfilt_start; j < all.m_corrfilt_end; ++j) all.m_p[j]->accumCorrfilt(s);
}

// ---- listing and the filter driver

void ovrPrint(const OvrStatSet& ov, OVR_PINT_PUTLINEFUNC PUTLINE) {
    for (const auto& row : ov.m_p) {
        const std::string title = row->title();
        const std::string title2 = row->title2();
        const std::string label = row->label();
        const std::string qual = row->qualifier();
        for (int i = 0; i < row->preblank(); ++i) PUTLINE("");
        if (!title.empty()) PUTLINE(title);
        if (!title2.empty()) PUTLINE(title2);
        for (int i = 0; i < row->postblank(); ++i) PUTLINE("");
        std::string line;
        if (row->nopad()) {
            line = label;
        } else {
            // A longer label is cut and a shorter one filled with blanks, so with the separating
            // blank the values begin after 37 characters.
            line = label.substr(0, 36);
            line.resize(36, ' ');
            line += ' ';
        }
        line += row->xformatted(0);
        // The qualifier follows the first value directly, as in "123*", and any further values
        // come after it.
        line += qual;
        for (int i = 1; i < row->nEl(); ++i) line += row->xformatted(i);
        PUTLINE(line);
    }
}

void ovrRunPrint(OVR_PINT_PUTLINEFUNC PUTLINE) {
    ovrPrint(ovrRunStats(), PUTLINE);
}

void ovrAllPrint(OVR_PINT_PUTLINEFUNC PUTLINE) {
    ovrPrint(ovrAllStats(), PUTLINE);
}

void ovrRunEndsPrint(OVR_PINT_PUTLINEFUNC PUTLINE, OVR_PINT_PUTWARNFUNC PUTWARN) {
    int predicted = 0;
    // Finds the row by its class, so the lookup does not depend on the row's position.
    for (const auto& row : ovrRunStats().m_p)
        if (dynamic_cast<const OvrStatistic_totalPredicted*>(row.get())) predicted = row->m_npts;
    // Counts every judged spot with flag 3, whatever its first reason, so it can exceed the
    // "Outside frame limits" row: a spot with flags 1 and 3 is in the resolution row there but is
    // still counted here.
    const int lost = s_ovr.run.runEndLosses;
    std::string line = "Lost at first or last frame of run:";
    // 36 label characters and one blank, as in ovrPrint, so the number stands under those of the
    // summary.
    line.resize(37, ' ');
    PUTLINE("");
    // every such spot is in one of the summary's rows too, under its first reason
    PUTLINE(line + xrayc::strPrintf("%*d", 12, lost) + "* (counted in the rows above)");
    // Warns only when more than half are lost: 10 of 20 passes quietly, 11 of 20 does not.
    if (lost <= 0 || 2 * lost <= predicted) return;
    PUTWARN(2, false,
            "WARNING: " + std::to_string(lost) + " of " + std::to_string(predicted) +
                " predicted spots reach the first or last frame of the run and were not");
    PUTWARN(2, true, "    integrated; the run should be many spot widths long.");
}

int ovrFilter(const std::string& infile, const std::string& indflt, const std::string& outfile,
              const std::string& outdflt, bool bFilt, const double& thresh, const double& scale,
              int iVerbosity, OVR_PINT_PUTLINEFUNC PUTLINE, OVR_PINT_PUTWARNFUNC PUTWARN) {
    // Zeroed first, because the counts are added to the all-runs set below whatever corrfilt
    // returns.
    CorrfiltStats stats{};
    std::vector<CorrfiltHistRow> table;
    // the expected correlations come from the first unbroken run of non-empty bins
    const OvrStatSet& run = ovrRunStats();
    for (int j = run.m_hist_start; j < run.m_hist_end; ++j) {
        // The cast is unchecked and relies on the range from m_hist_start to m_hist_end holding
        // histogram rows and nothing else.
        const auto* h = static_cast<const OvrStatistic_correlHistRow*>(run.m_p[j].get());
        // Empty bins before the first filled one are skipped, and the first empty one after it
        // ends the table. Counts of 0, 0, 5, 9, 0, 3 use the bins with 5 and 9 and leave out the
        // last. With no singlets at all the table stays empty.
        if (h->m_npts <= 0) {
            if (table.empty()) continue;
            break;
        }
        // The bin is represented by the middle of its I/sigma range, so 4 to 8 is entered as 6,
        // even for the last bin, which also holds spots above 256.
        table.push_back({(h->from() + h->to()) * 0.5, h->rms_correl(), h->sig_correl()});
    }
    const int rc = corrfilt(infile, indflt, outfile, outdflt, bFilt, table, thresh, scale,
                            iVerbosity, &stats, PUTLINE, PUTWARN);
    // Comes after the table has been taken from the run's rows and touches only the all-runs set,
    // so filtering leaves the run's histogram as it was.
    ovrAccumCorrfilt(stats);
    return rc;
}
