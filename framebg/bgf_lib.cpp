#include "framebg/bgf_lib.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iomanip>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

#include "console/list_lib.h"
#include "framebg/dynm_lib.h"
#include "framebg/frq_lib.h"
#include "framebg/into_lib.h"
#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "geometry/ori_lib.h"
#include "geometry/physchar.h"
#include "shell/cfgcmd.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/frn_lib.h"
#include "xrayc/mem_lib.h"
#include "xrayc/mth_lib.h"
#include "xrayc/perthread.h"
#include "xrayc/simd_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/thr_lib.h"

namespace {

const char* const Facility = "BGF";
constexpr int Ifacility = 2005;
constexpr int iDbgLevel = 10;

class BgfErr : public xrayc::XCErr {
  public:
    BgfErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(Ifacility, ier, msg, Facility, line, iDbgLevel) {}
};

class BgfErrFrameAlloc : public BgfErr {
  public:
    explicit BgfErrFrameAlloc(int line)
        : BgfErr(1, line, "Not enough memory for background frame") {}
};

class BgfErrOldIBG : public BgfErr {
  public:
    explicit BgfErrOldIBG(int line)
        : BgfErr(3, line, "Explicitly specified initial BG file is old version") {}
};

class BgfErrSizeIBG : public BgfErr {
  public:
    explicit BgfErrSizeIBG(int line)
        : BgfErr(4, line, "Explicitly specified initial BG file has wrong frame size") {}
};

class BgfErrSizeAM : public BgfErr {
  public:
    explicit BgfErrSizeAM(int line)
        : BgfErr(5, line, "Explicitly specified active mask file has wrong frame size") {}
};

class BgfErrDynNotFound : public BgfErr {
  public:
    explicit BgfErrDynNotFound(int line) : BgfErr(6, line, "First dynamic mask not found") {}
};

class BgfErrSizeLE : public BgfErr {
  public:
    explicit BgfErrSizeLE(int line)
        : BgfErr(7, line, "Initial long-exposure (LE) file has wrong frame size") {}
};

class BgfErrSizeXA : public BgfErr {
  public:
    explicit BgfErrSizeXA(int line)
        : BgfErr(8, line, "X-ray aperture (XA) file has wrong frame size") {}
};

// A frame scale factor that rounds to no fixed-point scale at all (or beyond one).
class BgfErrFrameScale : public BgfErr {
  public:
    BgfErrFrameScale(int line, float s) : BgfErr(9, line, "Unusable frame scale factor: ") {
        std::ostringstream os;
        os << s;
        appMessage(os.str());
    }
};

// An update or offset asked of a background that is missing or of another size than the
// frame: a programming error of the caller.
class BgfErrNoBackground : public BgfErr {
  public:
    explicit BgfErrNoBackground(int line)
        : BgfErr(10, line, "Running background missing or of another size than the frame") {}
};

// A frame file (mask, smoothed long exposure) that could not be written whole; the target is
// left as it was.
class BgfErrWrite : public BgfErr {
  public:
    BgfErrWrite(int line, const std::string& name, const std::string& why)
        : BgfErr(12, line, "Can't write frame file ") {
        appMessage(name + ": " + why);
    }
};

// The 3.5-sigma acceptance limit in fixed-point units: 3.5^2 * 256^2.
constexpr double kSig2Accept = 802816.0;
// Rough offset: every 7th pixel, and pixels more than 500 counts above the background ignored.
constexpr int DECIMATION = 7;
constexpr int64_t BAD_OFFSET = 128000;
// Global offset: every second row and column.
constexpr int iDecimation = 2;
// Individual offset: accepted pixels needed.
constexpr int MIN_POINTS = 10;
constexpr int64_t kMax31 = 0x7FFFFFFF;

float mFractionUpdated = -1.0f;
// Monochromator two-theta and roll of the run, written into older-format frame files.
float mTTM = 12.17f;
float mRoll = 0.0f;

struct LastXA {
    std::string m_name;
    std::string m_dflt;
};
LastXA mLastXA;

// The fixed-point scale of a frame and the largest raw value it may hold: a raw value f takes
// part only when it is at most `limit`, which also keeps it below 2^31 as a signed value.
struct FrameScale {
    int64_t scale;
    unsigned int iMax;
    unsigned int limit;
};

FrameScale frameScaleOf(int iFrameScale, unsigned int iMaxUnscaledPixel) {
    return {iFrameScale, iMaxUnscaledPixel, std::min(iMaxUnscaledPixel, 0x7FFFFFFFu)};
}

FrameScale frameScale(float s) {
    int is = 256;
    if (!(s <= 0.0f)) {
        const double x = std::floor(static_cast<double>(s) * 256.0 + 0.5);
        if (!(x >= 1.0 && x <= static_cast<double>(INT_MAX))) throw BgfErrFrameScale(__LINE__, s);
        is = static_cast<int>(x);
    }
    return frameScaleOf(is, 0xFFFFFFFFu / static_cast<unsigned int>(is));
}

// Rounds half away from zero, held to the int range.
int roundAway(double x) {
    const double r = x >= 0.0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
    if (!(r >= static_cast<double>(INT_MIN))) return INT_MIN;
    if (r > static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(r);
}

// Variance of background levels beyond the table: rare, kept out of the pixel loops.
[[gnu::noinline]] float varianceBeyondTable(int64_t index) {
    float var = 0.0f, cps = 0.0f, varcps = 0.0f;
    xrayc::frmVariance(static_cast<float>(index), xrayc::FrmQVarClass::Qnexp, &var, &cps, &varcps,
                       1.0f);
    return var;
}

// The acceptance test shared by the update and the offsets: the scaled frame value v against
// the background b brought to the frame's level by the offset o, at 3.5 sigma.
inline bool accepted(int64_t v, int64_t b, int64_t o) {
    const int64_t q = b - o;
    const int64_t dif = v - q;
    if (dif >= -1 && dif <= 1) return true;
    const int64_t index = q <= 0 ? 0 : (q + BGFrame::HALF_QSCALE) >> BGFrame::LG_QSCALE;
    const float var = index < xrayc::FrmQVarClass::QSIZE ? xrayc::FrmQVarClass::QVar[index]
                                                         : varianceBeyondTable(index);
    const double d = static_cast<double>(dif);
    return d * d <= static_cast<double>(var) * kSig2Accept;
}

inline bool bgActive(uint32_t b) {
    return (b & 0x80000000u) == 0;
}

// The acceptance test over whole rows asks |dif| <= T[level] instead of forming the squares:
// T is the largest integer d with d * d <= var * 802816 (that is the test itself while the
// square is exact in double precision, |d| < 2^26), at least 1. Levels whose limit reaches
// 2^26 keep the flag kAskDouble and are tested as the acceptance test does. The table follows
// the frame library's variance table and is rebuilt whenever that changes.
constexpr uint32_t kAskDouble = 1u << 26;

struct AcceptTable {
    float var[xrayc::FrmQVarClass::QSIZE];
    uint32_t lim[xrayc::FrmQVarClass::QSIZE];
    bool made = false;
};

uint32_t acceptLimit(float var) {
    const double V = static_cast<double>(var) * kSig2Accept;
    if (!(V >= 0.0)) return 1;
    if (V >= 4503599627370496.0) return kAskDouble;  // 2^52
    int64_t t = static_cast<int64_t>(std::sqrt(V));
    while (static_cast<double>(t + 1) * static_cast<double>(t + 1) <= V) ++t;
    while (t > 0 && static_cast<double>(t) * static_cast<double>(t) > V) --t;
    return static_cast<uint32_t>(std::max<int64_t>(t, 1));
}

// Main thread only: the limits for the variance table as it is now.
const uint32_t* acceptLimits() {
    static AcceptTable* t = new AcceptTable;
    const float* q = xrayc::FrmQVarClass::QVar;
    if (!t->made || std::memcmp(t->var, q, sizeof t->var) != 0) {
        std::memcpy(t->var, q, sizeof t->var);
        for (int i = 0; i < xrayc::FrmQVarClass::QSIZE; ++i) t->lim[i] = acceptLimit(q[i]);
        t->made = true;
    }
    return t->lim;
}

// The acceptance test of a usable pixel through the limits; levels beyond the table go to
// the detector model.
inline bool acceptedByLimit(int64_t v, int64_t b, int64_t o, const uint32_t* lim) {
    const int64_t q = b - o;
    const int64_t dif = v - q;
    const int64_t index = q <= 0 ? 0 : (q + BGFrame::HALF_QSCALE) >> BGFrame::LG_QSCALE;
    if (index >= xrayc::FrmQVarClass::QSIZE) [[unlikely]]
        return accepted(v, b, o);
    const uint64_t adif = static_cast<uint64_t>(dif < 0 ? -dif : dif);
    const uint32_t l = lim[index];
    if (adif <= l) return true;
    if (l == kAskDouble) [[unlikely]]
        return accepted(v, b, o);
    return false;
}

xrayc::XCFrame<unsigned int>& backgroundFor(const xrayc::XCFrame<unsigned int>* p) {
    xrayc::XCFrame<unsigned int>* bg = bgfFrame()->frame();
    if (bg == nullptr || p == nullptr || bg->nx() != p->nx() || bg->ny() != p->ny())
        throw BgfErrNoBackground(__LINE__);
    return *bg;
}

// The worker records of one operation, one per computing thread; made and grown on the main
// thread only, and kept for the process's life.
template <class Rec>
std::vector<Rec>& workerRecords() {
    static std::vector<Rec> recs;
    return recs;
}

template <class Rec>
void keepError(Rec* r, const std::exception& e) {
    if (const auto* x = dynamic_cast<const xrayc::XCErr*>(&e))
        r->m_err = *x;
    else
        r->m_err.set(e, Facility, __LINE__, iDbgLevel);
    r->m_bHasErr = true;
}

// Sets up the records of count slices, slice k over [starts[k], starts[k + 1]), with fill; runs
// slice 0 here and slice k on pool worker k - 1, waits for them and raises the first error a
// slice kept.
template <class Rec, class Fill>
void runSlices(const int* starts, int count, Fill fill, xrayc::PTHREADFUNC entry) {
    std::vector<Rec>& recs = workerRecords<Rec>();
    if (static_cast<int>(recs.size()) < count) recs.resize(count);
    for (int k = 0; k < count; ++k) {
        Rec& r = recs[k];
        r.m_bHasResult = false;
        r.m_bHasErr = false;
        fill(&r, starts[k], starts[k + 1]);
    }
    for (int k = 1; k < count; ++k) xrayc::thrRunTaskInPool(k - 1, entry, &recs[k]);
    entry(&recs[0]);
    xrayc::thrWaitForTasksInPool(0, count - 1);
    for (int k = 0; k < count; ++k) {
        if (recs[k].m_bHasErr) throw recs[k].m_err;
        if (!recs[k].m_bHasResult) throw BgfErr(11, __LINE__, "A background slice gave no result");
    }
}

// Cuts n items into contiguous slices of ceil(n / N) for N computing threads and runs them
// (runSlices). Returns the number of slices.
template <class Rec, class Fill>
int runSliced(int n, Fill fill, int maxThreads = 0) {
    if (n <= 0) return 0;
    int nt = std::max(1, xrayc::thrGetComputingThreads());
    if (maxThreads > 0) nt = std::min(nt, maxThreads);
    const int slice = (n + nt - 1) / nt;
    static std::vector<int> starts;  // main thread only, like the records
    starts.clear();
    for (int k = 0; k < nt && k * slice < n; ++k) starts.push_back(k * slice);
    const int count = static_cast<int>(starts.size());
    starts.push_back(n);
    runSlices<Rec>(starts.data(), count, fill, &Rec::entry);
    return count;
}

// Each slice's time in the last call of runBalanced, by record.
template <class Rec>
std::vector<double>& sliceSeconds() {
    static std::vector<double> secs;
    return secs;
}

template <class Rec>
void timedEntry(void* args) {
    const xrayc::ThrSliceClock clock;
    Rec::entry(args);
    const size_t k = static_cast<size_t>(static_cast<Rec*>(args) - workerRecords<Rec>().data());
    sliceSeconds<Rec>()[k] = clock.seconds();
}

// As runSliced, with every computing thread's slice of the n rows as long as balance gives
// it from the threads' speeds in the calls before; only for work whose result does not depend
// on where the slices start.
template <class Rec, class Fill>
int runBalanced(int n, xrayc::ThrSliceBalance& balance, Fill fill) {
    if (n <= 0) return 0;
    const int count = std::min(std::max(1, xrayc::thrGetComputingThreads()), n);
    sliceSeconds<Rec>().assign(static_cast<size_t>(count), 0.0);
    runSlices<Rec>(balance.split(n, count).data(), count, fill, &timedEntry<Rec>);
    for (int k = 0; k < count; ++k) balance.record(k, sliceSeconds<Rec>()[static_cast<size_t>(k)]);
    balance.endPass();
    return count;
}

// The rows of a frame's update and offsets: one pixel costs the same in every row, so what the
// threads' times tell apart is the speed of their processors.
xrayc::ThrSliceBalance& frameRowBalance() {
    static xrayc::ThrSliceBalance b;
    return b;
}

// The samples of the rough offset's slices, by how fast each thread has been: integer sums, the
// same wherever the slices start.
xrayc::ThrSliceBalance& roughBalance() {
    static xrayc::ThrSliceBalance b;
    return b;
}

}  // namespace

void BGFrame::setFrame(std::unique_ptr<xrayc::XCFrame<unsigned int>> p) {
    m_pframe = std::move(p);
    mFractionUpdated = -1.0f;
}

BGFrame* bgfFrame() {
    static BGFrame bg;
    return &bg;
}

// ---- update ----

namespace {

// The limits the slices of one call use; set on the main thread before they are handed out.
const uint32_t* mSliceLimits = nullptr;

// The per-pixel loops below run over spans of this many pixels without a branch that depends
// on the pixel values, so that they vectorise; the rare pixels they cannot decide (values
// beyond 32 bits, a level beyond the variance table, a limit that asks for the
// double-precision test) are flagged and decided one by one afterwards, exactly as the
// acceptance test does.
constexpr size_t kSpan = 1024;

// The running-average step of one pixel, for a frame value accepted on its own.
inline bool updatePixel(int64_t v, int64_t o, int L, int64_t w, int64_t half, uint32_t* pb,
                        bool* topped) {
    const int64_t g = v + o;
    if (g < 0 || g > kMax31) return false;
    const int64_t S = w * *pb + g + half;
    *topped = S > kMax31;
    *pb = *topped ? static_cast<uint32_t>(kMax31) : static_cast<uint32_t>(S >> L);
    return true;
}

// The per-pixel loops work in 32-bit lanes: a pixel is narrow when its scaled frame value
// and its background are at most 2^30 and the offset at most 2^28 in size, so that every
// difference and sum of the test and the update fits a signed 32-bit integer. Wider pixels
// are decided one by one.
constexpr uint32_t kNarrow = 1u << 30;
constexpr int64_t kNarrowOffset = 1 << 28;

// The bounds of the narrow pixels for a frame scale and an offset: the frame values up to
// *fmax and the backgrounds below *bmax (none when the offset is too large).
void narrowBounds(uint32_t scale, int64_t o, uint32_t* fmax, uint32_t* bmax) {
    const bool ok = o >= -kNarrowOffset && o <= kNarrowOffset;
    *fmax = ok ? kNarrow / scale : 0;
    *bmax = ok ? kNarrow : 0;
}

// The decision of the acceptance test through the limits for every pixel, as plain values
// so that it vectorises: take (usable, that is the frame value in range and the background
// active, and accepted) or slow (usable, and wide or to be asked of the full test). v is the
// scaled frame value of a narrow pixel (wrapped for the others, which do not use it). The
// level index is clamped into the table for the look-up, so that every lane may read it.
inline void testPixel(uint32_t fj, uint32_t bj, uint32_t limit, uint32_t fmax, uint32_t bmax,
                      uint32_t scale, int32_t o, const uint32_t* __restrict lim, uint32_t& v,
                      bool& take, bool& slow) {
    constexpr int kTop = (xrayc::FrmQVarClass::QSIZE - 1) * BGFrame::QSCALE;
    // levels (q + 128) >> 8 beyond the table
    constexpr int kBeyond = xrayc::FrmQVarClass::QSIZE * BGFrame::QSCALE - BGFrame::HALF_QSCALE;
    v = scale * fj;
    const int32_t q = static_cast<int32_t>(bj - static_cast<uint32_t>(o));
    const uint32_t dif = v - static_cast<uint32_t>(q);
    const uint32_t adif = static_cast<int32_t>(dif) < 0 ? 0u - dif : dif;
    int64_t qc = q < 0 ? 0 : q;
    qc = qc < kTop ? qc : kTop;
    const uint32_t ic = (static_cast<uint32_t>(qc) + BGFrame::HALF_QSCALE) >> BGFrame::LG_QSCALE;
    const uint32_t l = lim[ic];
    const bool usable = (fj <= limit) & bgActive(bj);
    const bool wide = (fj > fmax) | (bj >= bmax);
    const bool acc = adif <= l;
    slow = usable & (wide | (q >= kBeyond) | ((l == kAskDouble) & !acc));
    take = usable & acc & !slow;
}

struct SpanCounts {
    int64_t nupd = 0;
    int64_t ntop = 0;
    int64_t nslow = 0;
};

// The running average over n pixels; slow pixels are left alone and flagged in slow[]. The
// new value (w b + g + half) >> L is formed as b + ((g - b + half) >> L), which fits 32 bits,
// and it tops exactly when it reaches 2^(31 - L).
XRAYC_SIMD_CLONES SpanCounts updateSpan(const uint32_t* __restrict f, uint32_t* __restrict b,
                                        size_t n, const uint32_t* __restrict lim, uint32_t limit,
                                        uint32_t fmax, uint32_t bmax, uint32_t scale, int32_t o,
                                        int L, int32_t half, uint8_t* __restrict slow) {
    const uint32_t topAt = 1u << (31 - L);
    // a span's counts fit 32-bit lanes, which vectorise twice as wide as 64-bit ones
    uint32_t nu = 0, ntop = 0, nslow = 0;
    for (size_t j = 0; j < n; ++j) {
        const uint32_t bj = b[j];
        uint32_t v;
        bool take, sl;
        testPixel(f[j], bj, limit, fmax, bmax, scale, o, lim, v, take, sl);
        const int32_t g = static_cast<int32_t>(v + static_cast<uint32_t>(o));
        const bool upd = take & (g >= 0);
        const int32_t x =
            static_cast<int32_t>(static_cast<uint32_t>(g) - bj + static_cast<uint32_t>(half));
        const uint32_t nb = bj + static_cast<uint32_t>(x >> L);
        const bool topped = nb >= topAt;
        const uint32_t nv = topped ? static_cast<uint32_t>(kMax31) : nb;
        b[j] = upd ? nv : bj;
        slow[j] = sl;
        nu += upd;
        ntop += upd & topped;
        nslow += sl;
    }
    return {nu, ntop, nslow};
}

// The exact sums of the global offset over every second pixel of a row of n pixels; slow
// pixels are left out and flagged in slow[] (one per sampled pixel).
struct OffsetSums {
    int64_t sf = 0;
    int64_t sb = 0;
    int64_t n = 0;
    int64_t nslow = 0;
};

XRAYC_SIMD_CLONES OffsetSums offsetSpan(const uint32_t* __restrict f, const uint32_t* __restrict b,
                                        size_t n, const uint32_t* __restrict lim, uint32_t limit,
                                        uint32_t fmax, uint32_t bmax, uint32_t scale, int32_t o,
                                        uint8_t* __restrict slow) {
    int64_t sf = 0, sb = 0;
    uint32_t cnt = 0, nslow = 0;
    for (size_t k = 0; k < (n + iDecimation - 1) / iDecimation; ++k) {
        const uint32_t bj = b[iDecimation * k];
        uint32_t v;
        bool take, sl;
        testPixel(f[iDecimation * k], bj, limit, fmax, bmax, scale, o, lim, v, take, sl);
        sf += take ? v : 0u;
        sb += take ? bj : 0u;
        cnt += take;
        slow[k] = sl;
        nslow += sl;
    }
    return {sf, sb, cnt, nslow};
}

int updateRows(const xrayc::XCFrame<unsigned int>* pframe, int iFrom, int iTo, int iFrameScale,
               unsigned int iMaxUnscaledPixel, int ioff, int* nupd, const uint32_t* lim) {
    xrayc::XCFrame<unsigned int>& bg = backgroundFor(pframe);
    const FrameScale fs = frameScaleOf(iFrameScale, iMaxUnscaledPixel);
    const uint32_t scale = static_cast<uint32_t>(fs.scale);
    const int ncols = pframe->nx();
    const int L = bgfFrame()->log2Length();
    const int64_t w = (int64_t(1) << L) - 1;
    const int64_t half = (int64_t(1) << L) / 2;
    const int64_t o = ioff;
    uint32_t fmax = 0, bmax = 0;
    narrowBounds(scale, o, &fmax, &bmax);
    const uint32_t* f = pframe->data();
    uint32_t* b = bg.data();
    int64_t nu = 0, ntop = 0;
    uint8_t slow[kSpan];
    const size_t end = static_cast<size_t>(iTo) * ncols;
    for (size_t j0 = static_cast<size_t>(iFrom) * ncols; j0 < end; j0 += kSpan) {
        const size_t n = std::min(kSpan, end - j0);
        const SpanCounts c = updateSpan(f + j0, b + j0, n, lim, fs.limit, fmax, bmax, scale, ioff,
                                        L, static_cast<int32_t>(half), slow);
        nu += c.nupd;
        ntop += c.ntop;
        for (size_t k = 0; c.nslow > 0 && k < n; ++k) {
            if (!slow[k]) continue;
            const int64_t v = fs.scale * f[j0 + k];
            bool topped = false;
            if (!accepted(v, b[j0 + k], o) || !updatePixel(v, o, L, w, half, b + j0 + k, &topped))
                continue;
            ++nu;
            ntop += topped;
        }
    }
    *nupd = static_cast<int>(nu);
    return static_cast<int>(ntop);
}

void offsetRows(const xrayc::XCFrame<unsigned int>* p, int iFrom, int iTo, int iFrameScale,
                unsigned int iMaxUnscaledPixel, int iRoughOffset, int* noff, int64_t* sumFrame,
                int64_t* sumBg, const uint32_t* lim) {
    const xrayc::XCFrame<unsigned int>& bg = backgroundFor(p);
    const FrameScale fs = frameScaleOf(iFrameScale, iMaxUnscaledPixel);
    const size_t ncols = static_cast<size_t>(p->nx());
    const int64_t o = iRoughOffset;
    const uint32_t scale = static_cast<uint32_t>(fs.scale);
    uint32_t fmax = 0, bmax = 0;
    narrowBounds(scale, o, &fmax, &bmax);
    const uint32_t* f = p->data();
    const uint32_t* b = bg.data();
    int64_t n = 0, sf = 0, sb = 0;
    uint8_t slow[kSpan];
    // Each slice starts at its first even row, so the slices together sample the even rows
    // whatever their boundaries. Spans start at even columns, so they sample the even ones.
    for (int r = iFrom + (iFrom & 1); r < iTo; r += iDecimation) {
        const size_t row = static_cast<size_t>(r) * ncols;
        for (size_t c0 = 0; c0 < ncols; c0 += iDecimation * kSpan) {
            const size_t len = std::min(iDecimation * kSpan, ncols - c0);
            const OffsetSums s = offsetSpan(f + row + c0, b + row + c0, len, lim, fs.limit, fmax,
                                            bmax, scale, iRoughOffset, slow);
            sf += s.sf;
            sb += s.sb;
            n += s.n;
            for (size_t k = 0; s.nslow > 0 && k < (len + iDecimation - 1) / iDecimation; ++k) {
                const size_t j = row + c0 + iDecimation * k;
                const int64_t v = fs.scale * f[j];
                if (!slow[k] || !accepted(v, b[j], o)) continue;
                sf += v;
                sb += b[j];
                ++n;
            }
        }
    }
    *noff = static_cast<int>(n);
    *sumFrame = sf;
    *sumBg = sb;
}

}  // namespace

int bgfUpdateRows(const xrayc::XCFrame<unsigned int>* pframe, int iFrom, int iTo, int iFrameScale,
                  unsigned int iMaxUnscaledPixel, int ioff, int* nupd) {
    return updateRows(pframe, iFrom, iTo, iFrameScale, iMaxUnscaledPixel, ioff, nupd,
                      acceptLimits());
}

void bgfUpdateRowsThread::entry(void* args) {
    auto* r = static_cast<bgfUpdateRowsThread*>(args);
    try {
        r->m_nTopped = updateRows(r->m_pframe, r->m_iFrom, r->m_iTo, r->m_iFrameScale,
                                  r->m_iMaxUnscaledPixel, r->m_iOff, &r->m_nUpd, mSliceLimits);
        r->m_bHasResult = true;
    } catch (const std::exception& e) {
        keepError(r, e);
    }
}

int bgfUpdateAllRows(const xrayc::XCFrame<unsigned int>* pframe, int iFrameScale,
                     unsigned int iMaxUnscaledPixel, int ioff, int* nupd) {
    backgroundFor(pframe);
    mSliceLimits = acceptLimits();
    const int n = runBalanced<bgfUpdateRowsThread>(pframe->ny(), frameRowBalance(),
                                                   [&](bgfUpdateRowsThread* r, int from, int to) {
                                                       r->m_pframe = pframe;
                                                       r->m_iFrom = from;
                                                       r->m_iTo = to;
                                                       r->m_iFrameScale = iFrameScale;
                                                       r->m_iMaxUnscaledPixel = iMaxUnscaledPixel;
                                                       r->m_iOff = ioff;
                                                       r->m_nUpd = 0;
                                                       r->m_nTopped = 0;
                                                   });
    const std::vector<bgfUpdateRowsThread>& recs = workerRecords<bgfUpdateRowsThread>();
    int nu = 0, ntop = 0;
    for (int k = 0; k < n; ++k) {
        nu += recs[k].m_nUpd;
        ntop += recs[k].m_nTopped;
    }
    *nupd = nu;
    return ntop;
}

// ---- offsets ----

void bgfComputeOffsetRows(const xrayc::XCFrame<unsigned int>* p, int iFrom, int iTo,
                          int iFrameScale, unsigned int iMaxUnscaledPixel, int iRoughOffset,
                          int* noff, int64_t* sumFrame, int64_t* sumBg) {
    offsetRows(p, iFrom, iTo, iFrameScale, iMaxUnscaledPixel, iRoughOffset, noff, sumFrame, sumBg,
               acceptLimits());
}

void bgfComputeOffsetRowsThread::entry(void* args) {
    auto* r = static_cast<bgfComputeOffsetRowsThread*>(args);
    try {
        offsetRows(r->m_p, r->m_iFrom, r->m_iTo, r->m_iFrameScale, r->m_iMaxUnscaledPixel,
                   r->m_iRoughOffset, &r->m_nOff, &r->m_sumFrame, &r->m_sumBg, mSliceLimits);
        r->m_bHasResult = true;
    } catch (const std::exception& e) {
        keepError(r, e);
    }
}

double bgfComputeGlobalOffset(const xrayc::XCFrame<unsigned int>* p, float framescale,
                              int iRoughOffset) {
    const FrameScale fs = frameScale(framescale);
    backgroundFor(p);
    mSliceLimits = acceptLimits();
    const int n = runBalanced<bgfComputeOffsetRowsThread>(
        p->ny(), frameRowBalance(), [&](bgfComputeOffsetRowsThread* r, int from, int to) {
            r->m_p = p;
            r->m_iFrom = from;
            r->m_iTo = to;
            r->m_iFrameScale = static_cast<int>(fs.scale);
            r->m_iMaxUnscaledPixel = fs.iMax;
            r->m_iRoughOffset = iRoughOffset;
            r->m_nOff = 0;
            r->m_sumFrame = 0;
            r->m_sumBg = 0;
        });
    const std::vector<bgfComputeOffsetRowsThread>& recs =
        workerRecords<bgfComputeOffsetRowsThread>();
    int64_t noff = 0, sf = 0, sb = 0;
    for (int k = 0; k < n; ++k) {
        noff += recs[k].m_nOff;
        sf += recs[k].m_sumFrame;
        sb += recs[k].m_sumBg;
    }
    if (noff == 0) return 0.0;
    return static_cast<double>(sb - sf) / static_cast<double>(noff);
}

void bgfSetRowShares(const std::vector<double>& shares) {
    frameRowBalance().setShares(shares);
    roughBalance().setShares(shares);
}

float FrqOffset::updateOffset(const xrayc::XCFrame<unsigned int>* p, float framescale,
                              const xrayc::XCFrame<unsigned int>* /*bg*/, int iRoughOffset) {
    m_offset = static_cast<float>(bgfComputeGlobalOffset(p, framescale, iRoughOffset));
    m_have_offset = true;
    return m_offset;
}

bool bgfComputeIndividualOffset(const xrayc::XCFrame<unsigned int>* p, float framescale,
                                int iRoughOffset, int /*iXCen*/, int /*iYCen*/, int x0, int y0,
                                int x1, int y1, float* bgoffset) {
    const xrayc::XCFrame<unsigned int>& bg = backgroundFor(p);
    const FrameScale fs = frameScale(framescale);
    const int ncols = p->nx();
    const int nrows = p->ny();
    const int64_t o = iRoughOffset;
    const uint32_t* f = p->data();
    const uint32_t* b = bg.data();
    int nxadd = std::clamp((x1 - x0 + 3) / 4, 2, 10);
    int nyadd = std::clamp((y1 - y0 + 3) / 4, 2, 10);
    for (;;) {
        int xmin = std::max(x0 - nxadd, 0);
        int ymin = std::max(y0 - nyadd, 0);
        const int xmax = std::min(std::max(x1 + nxadd, xmin + 1), ncols - 1);
        const int ymax = std::min(std::max(y1 + nyadd, ymin + 1), nrows - 1);
        // at least two pixels wide; never before the frame's first pixel
        xmin = std::max(std::min(xmin, xmax - 1), 0);
        ymin = std::max(std::min(ymin, ymax - 1), 0);
        int n = 0;
        int64_t sf = 0, sb = 0;
        for (int y = ymin; y <= ymax; ++y) {
            const size_t row = static_cast<size_t>(y) * ncols;
            for (int x = xmin; x <= xmax; ++x) {
                const uint32_t fj = f[row + x];
                const uint32_t bj = b[row + x];
                if (fj > fs.limit || !bgActive(bj)) continue;
                const int64_t v = fs.scale * fj;
                if (!accepted(v, bj, o)) continue;
                sf += v;
                sb += bj;
                ++n;
            }
        }
        if (n >= MIN_POINTS) {
            *bgoffset = static_cast<float>(static_cast<double>(sb - sf) / n);
            return true;
        }
        nxadd = (3 * nxadd + 1) / 2;
        nyadd = (3 * nyadd + 1) / 2;
        if (xrayc::dbgGetLevel() >= 10)
            std::printf("INCREASING BG BOX %d %d %d %d %d %d %d %d %d %d\n", xmin, xmax, ymin, ymax,
                        x0, x1, y0, y1, x1 - x0 + 1, y1 - y0 + 1);
        if (nxadd >= ncols / 4 || nyadd >= nrows / 4) {
            *bgoffset = 0.0f;
            return false;
        }
    }
}

// ---- the frame step ----

namespace {

// The rough offset's sums over every DECIMATION-th of n pixels.
XRAYC_SIMD_CLONES OffsetSums roughSums(const uint32_t* __restrict f, const uint32_t* __restrict b,
                                       size_t n, uint32_t limit, uint32_t scale) {
    // In 32-bit lanes: a value at most the limit scales to at most 2^32 - 1, and an active
    // background is below 2^31, so that v - b <= BAD_OFFSET is v <= b + BAD_OFFSET without
    // wrapping. Lanes that fail either test are not taken, whatever they hold.
    uint64_t sf = 0, sb = 0;
    uint32_t cnt = 0;
    for (size_t k = 0; k < (n + DECIMATION - 1) / DECIMATION; ++k) {
        const uint32_t fj = f[DECIMATION * k];
        const uint32_t bj = b[DECIMATION * k];
        const uint32_t v = scale * fj;
        const bool take =
            (fj <= limit) & bgActive(bj) & (v <= bj + static_cast<uint32_t>(BAD_OFFSET));
        sf += take ? v : 0u;
        sb += take ? bj : 0u;
        cnt += take;
    }
    return {static_cast<int64_t>(sf), static_cast<int64_t>(sb), cnt, 0};
}

// One slice of the rough offset: every DECIMATION-th pixel from index from (a multiple of it)
// up to to.
struct alignas(64) RoughOffsetSlice {
    static void entry(void* args) {
        auto* r = static_cast<RoughOffsetSlice*>(args);
        const OffsetSums s = roughSums(r->f + r->from, r->b + r->from, r->to - r->from, r->limit,
                                       static_cast<uint32_t>(r->scale));
        r->sf = s.sf;
        r->sb = s.sb;
        r->cnt = s.n;
        r->m_bHasResult = true;
    }

    const uint32_t* f = nullptr;
    const uint32_t* b = nullptr;
    size_t from = 0, to = 0;
    int64_t scale = 0;
    uint32_t limit = 0;
    int64_t sf = 0, sb = 0, cnt = 0;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

}  // namespace

int bgfUpdate(bool /*isCCD*/, const xrayc::XCFrame<unsigned int>* pframe, float zsize, float widnom,
              float framescale, int* nupd, FrqOffset* offsets) {
    *nupd = 0;
    offsets->m_offset = 0.0f;
    const FrameScale fs = frameScale(framescale);
    xrayc::XCFrame<unsigned int>& bg = backgroundFor(pframe);
    BGFrame* bgo = bgfFrame();

    // Rough offset from every 7th pixel, so that the global offset's test starts near the
    // frame's level; exact integer sums, so the slices add up to the same at any thread count.
    const size_t npix = static_cast<size_t>(pframe->nx()) * pframe->ny();
    const int nsamples = static_cast<int>((npix + DECIMATION - 1) / DECIMATION);
    const int nslices = runBalanced<RoughOffsetSlice>(
        nsamples, roughBalance(), [&](RoughOffsetSlice* r, int from, int to) {
            r->f = pframe->data();
            r->b = bg.data();
            r->from = static_cast<size_t>(from) * DECIMATION;
            r->to = std::min(static_cast<size_t>(to) * DECIMATION, npix);
            r->scale = fs.scale;
            r->limit = fs.limit;
            r->sf = r->sb = r->cnt = 0;
        });
    int64_t sf = 0, sb = 0, cnt = 0;
    for (int k = 0; k < nslices; ++k) {
        const RoughOffsetSlice& r = workerRecords<RoughOffsetSlice>()[static_cast<size_t>(k)];
        sf += r.sf;
        sb += r.sb;
        cnt += r.cnt;
    }
    const int iRoughOffset =
        cnt == 0 ? 0 : roundAway(static_cast<double>(sb - sf) / static_cast<double>(cnt));

    offsets->updateOffset(pframe, framescale, &bg, iRoughOffset);
    const int N = bgo->length();
    const int ioff = roundAway(offsets->m_offset);
    const int ntopped = bgfUpdateAllRows(pframe, static_cast<int>(fs.scale), fs.iMax, ioff, nupd);

    const float h = npix == 0 ? 0.0f : static_cast<float>(*nupd) / static_cast<float>(npix);
    if (mFractionUpdated < 0.0f)
        mFractionUpdated = h;
    else
        mFractionUpdated = (h + static_cast<float>(N - 1) * mFractionUpdated) / N;

    if (widnom != 0.0f) {
        const int m = std::max(1, static_cast<int>(zsize / std::fabs(widnom) + 0.5f));
        bgfSetVarScale(N, m, mFractionUpdated);
    }
    return ntopped;
}

// ---- variance scale and threshold curve ----

float bgfSetVarScale(int n, int m, float fracupd) {
    if (n < 1 || m < 1) return 1.0f;
    const float fn = static_cast<float>(n);
    const float k = (fn - 1.0f) / fn;
    float series = 0.0f;
    float S = 0.0f;
    float kj = 1.0f;
    for (int j = 0; j < m; ++j) {
        S += kj;
        kj *= k;
        if (j < m - 1) {
            series += S * S;
        } else {
            const float t = fn * S;
            series += t * t / (2.0f * fn - 1.0f);
        }
    }
    series /= fn * fn;
    const float nonupd = fn * (1.0f - fracupd);
    const float v = (nonupd > 0.0f && k > 0.0f) ? series * std::pow(k, -nonupd) / m : series / m;
    bgfFrame()->setVarScale(v);
    return v;
}

float bgfGetThreshold(int ist, int istmax, const xrayc::XCVector<float>& threshCurve) {
    const int nbins = threshCurve.nEl();
    if (nbins <= 0) return 0.0f;
    const float* c = threshCurve.data();
    double pixelbin = istmax > 0 ? static_cast<double>(nbins) * std::max(ist - 1, 0) / istmax : 0.0;
    pixelbin = std::clamp(pixelbin, 0.0, static_cast<double>(nbins - 1));
    const int index = static_cast<int>(pixelbin - 0.5);
    if (index < 0) return c[0];
    if (index + 1 >= nbins) return c[nbins - 1];
    const float frac = static_cast<float>(pixelbin - 0.5 - index);
    return frac * c[index + 1] + (1.0f - frac) * c[index];
}

// ---- run and command life ----

void bgfInitializeIntegration() {
    mLastXA.m_name.clear();
    mLastXA.m_dflt.clear();
}

void bgfTerm() {
    bgfFrame()->m_pframe.reset();
    dynmTerm();
}

// ---- input names ----

namespace {

bool isKeyword(const std::string& s, const char* kw) {
    return xrayc::strCompare(s, kw, true, INT_MAX) == 0;
}

// Opens a file once to learn whether it can be read.
bool canOpen(const std::string& name, const std::string& dflt) {
    try {
        std::string opened;
        int ier = 0;
        xrayc::XCFile f = xrayc::fraIOpen(name, dflt, "rb", &opened, &ier);
        if (ier != 0) return false;
        f.close();
        return true;
    } catch (const xrayc::XCErr&) {
        return false;
    }
}

}  // namespace

bool bgfParseInputName(const std::string& in, int iformat, const std::string& outdir,
                       const std::string& ext, const std::string& frame, std::string* filename,
                       std::string* dflt, bool* bDyn, bool* bExists, bool* fatal) {
    *bDyn = isKeyword(in, "$DYN");
    const bool bMakeNew = in.empty() || *bDyn || isKeyword(in, "$NEW") || isKeyword(in, "$NULL");
    const bool bXA = isKeyword(in, "$XA");
    if (!bMakeNew && !isKeyword(in, "$OLD") && !isKeyword(in, "$LE") && !bXA) {
        xrayc::fnmMerge(in, ext, filename);
        dflt->clear();
        *fatal = true;
    } else {
        std::string N;
        xrayc::fnmMask(frame, "A", &N);
        const char c = ext.size() > 2 ? static_cast<char>(std::toupper(ext[2])) : ' ';
        const std::string tag = c == 'A' ? "am" : c == 'L' ? "le" : c == 'X' ? "xa" : "ib";
        if (iformat == 100 && xrayc::frnIsQFRM(frame) && N.size() > 8) {
            const size_t cut = N.size() - 8;
            *filename = N.substr(0, cut) + "_" + tag + N.substr(cut) + ".qfrm";
        } else if (iformat == 100 && xrayc::frnHasQFRMExtension(frame)) {
            *filename = tag + "_" + N + ".qfrm";
        } else {
            xrayc::fnmMerge(N, ext, filename);
        }
        *dflt = outdir;
        *fatal = false;
    }
    *bExists = canOpen(*filename, *dflt);
    if (!*bExists && bXA && !mLastXA.m_name.empty()) {
        *filename = mLastXA.m_name;
        *dflt = mLastXA.m_dflt;
        *bExists = canOpen(*filename, *dflt);
    }
    return bMakeNew;
}

// ---- mask filters ----

namespace {

constexpr int MAXHALF = 15;
constexpr int NGRID = 32;
constexpr unsigned char kActive = 127;

// Stores 0 into a mask byte that neighbouring erosion slices may also clear.
inline void clearShared(unsigned char* p) {
    std::atomic_ref<unsigned char>(*p).store(0, std::memory_order_relaxed);
}

// The row-count vectors of the majority filter, one per computing thread; main thread only.
std::vector<std::vector<int>>& sumTRUEs() {
    static std::vector<std::vector<int>> v;
    return v;
}

// Prefix counts of the erosion, per pool thread.
struct ShrinkScratch {
    std::vector<int> ring;
};
xrayc::XCPerThread<ShrinkScratch> mShrinkScratch;

void makeDisc(int n, xrayc::XCVector<int>* ncircle) {
    ncircle->resize(2 * n + 1, -n);
    for (int k = -n; k <= n; ++k)
        (*ncircle)(k) = static_cast<int>(std::sqrt(static_cast<double>(n * n - k * k)));
}

}  // namespace

void bgfMedFilterMaskCols(xrayc::XCFrame<unsigned char>* pmask,
                          const xrayc::XCVector<unsigned char>& temp, std::vector<int>* sumTRUEs,
                          int iFrom, int iTo, int nHalf) {
    const int ncols = pmask->nx(), nrows = pmask->ny();
    const int m = 2 * nHalf + 1;
    const int T = (m * m + 1) / 2;
    const int iCEnd = std::min(iTo, ncols - m + 1);
    if (iFrom >= iCEnd || nrows < m) return;
    const int W = iCEnd - iFrom;
    // The window counts of the last m rows (a ring) and their running sum down each column:
    // each output pixel costs a few additions, and the frame is read row by row.
    sumTRUEs->assign(static_cast<size_t>(m + 1) * W, 0);
    int* S = sumTRUEs->data() + static_cast<size_t>(m) * W;
    const unsigned char* t = temp.data();
    unsigned char* out = pmask->data();
    for (int r = 0; r < nrows; ++r) {
        int* H = sumTRUEs->data() + static_cast<size_t>(r % m) * W;
        if (r >= m)
            for (int i = 0; i < W; ++i) S[i] -= H[i];
        const unsigned char* row = t + static_cast<size_t>(r) * ncols + iFrom;
        int cnt = 0;
        for (int k = 0; k < m; ++k) cnt += row[k] != 0;
        H[0] = cnt;
        for (int i = 1; i < W; ++i) {
            cnt += (row[i + m - 1] != 0) - (row[i - 1] != 0);
            H[i] = cnt;
        }
        for (int i = 0; i < W; ++i) S[i] += H[i];
        if (r >= m - 1) {
            unsigned char* o = out + static_cast<size_t>(r - nHalf) * ncols + iFrom + nHalf;
            for (int i = 0; i < W; ++i) o[i] = S[i] > T ? kActive : 0;
        }
    }
}

void bgfMedFilterMaskColsThread::entry(void* args) {
    auto* r = static_cast<bgfMedFilterMaskColsThread*>(args);
    try {
        bgfMedFilterMaskCols(r->m_pmask, *r->m_temp, r->m_sumTRUEs, r->m_iFrom, r->m_iTo,
                             r->m_nHalf);
        r->m_bHasResult = true;
    } catch (const std::exception& e) {
        keepError(r, e);
    }
}

void bgfMedFilterMaskAllCols(xrayc::XCFrame<unsigned char>* pmask,
                             const xrayc::XCVector<unsigned char>& temp, int nHalf) {
    std::vector<std::vector<int>>& counts = sumTRUEs();
    const int nt = std::max(1, xrayc::thrGetComputingThreads());
    if (static_cast<int>(counts.size()) < nt) counts.resize(nt);
    int k = 0;
    runSliced<bgfMedFilterMaskColsThread>(pmask->nx(),
                                          [&](bgfMedFilterMaskColsThread* r, int from, int to) {
                                              r->m_pmask = pmask;
                                              r->m_temp = &temp;
                                              r->m_sumTRUEs = &counts[k++];
                                              r->m_iFrom = from;
                                              r->m_iTo = to;
                                              r->m_nHalf = nHalf;
                                          });
}

void bgfShrinkMaskRows(xrayc::XCFrame<unsigned char>* pmask,
                       const xrayc::XCVector<unsigned char>& temp,
                       const xrayc::XCVector<int>& ncircle, int iFrom, int iTo, int nHalf) {
    const int ncols = pmask->nx(), nrows = pmask->ny();
    const int n = nHalf;
    const unsigned char* t = temp.data();
    unsigned char* out = pmask->data();
    const int* nc = ncircle.data() + n;
    // Prefix counts of the active pixels inside the outermost border, for the 2n + 1 rows of
    // the disc around the current row (a ring), so a disc row's count is one difference.
    const int R = 2 * n + 1, W = ncols + 1;
    std::vector<int>& ring = mShrinkScratch.mine().ring;
    if (ring.size() < static_cast<size_t>(R) * W) ring.resize(static_cast<size_t>(R) * W);
    auto prefix = [&](int yy) { return ring.data() + static_cast<size_t>(((yy % R) + R) % R) * W; };
    auto fill = [&](int yy) {
        if (yy <= 0 || yy >= nrows - 1) return;  // border rows count as outside
        int* P = prefix(yy);
        const unsigned char* row = t + static_cast<size_t>(yy) * ncols;
        P[0] = 0;
        P[1] = 0;
        for (int x = 1; x < ncols - 1; ++x) P[x + 1] = P[x] + (row[x] != 0);
        P[ncols] = P[ncols - 1];
    };
    for (int yy = iFrom - n; yy < iFrom + n; ++yy) fill(yy);
    for (int y = iFrom; y < iTo; ++y) {
        fill(y + n);
        const bool borderRow = y == 0 || y == nrows - 1;
        for (int x = 0; x < ncols; ++x) {
            const bool border = borderRow || x == 0 || x == ncols - 1;
            if (!border && t[static_cast<size_t>(y) * ncols + x] != 0) continue;
            int active = 0, total = 0;
            for (int k = -n; k <= n; ++k) {
                const int w = nc[k];
                total += 2 * w + 1;
                const int yy = y + k;
                if (yy <= 0 || yy >= nrows - 1) continue;
                const int* P = prefix(yy);
                active += P[std::min(x + w, ncols - 1) + 1] - P[std::max(x - w, 0)];
            }
            if (active <= 0 || active >= total - active) continue;
            for (int k = -n; k <= n; ++k) {
                const int yy = y + k;
                if (yy < 0 || yy > nrows - 1) continue;
                const int w = nc[k];
                unsigned char* row = out + static_cast<size_t>(yy) * ncols;
                const int hi = std::min(x + w, ncols - 1);
                for (int xx = std::max(x - w, 0); xx <= hi; ++xx) clearShared(row + xx);
            }
        }
    }
}

void bgfShrinkMaskRowsThread::entry(void* args) {
    auto* r = static_cast<bgfShrinkMaskRowsThread*>(args);
    try {
        bgfShrinkMaskRows(r->m_pmask, *r->m_temp, *r->m_ncircle, r->m_iFrom, r->m_iTo, r->m_nHalf);
        r->m_bHasResult = true;
    } catch (const std::exception& e) {
        keepError(r, e);
    }
}

void bgfShrinkMaskAllRows(xrayc::XCFrame<unsigned char>* pmask,
                          const xrayc::XCVector<unsigned char>& temp,
                          const xrayc::XCVector<int>& ncircle, int nHalf) {
    const int nrows = pmask->ny();
    int nt = std::max(1, xrayc::thrGetComputingThreads());
    if (nHalf > 0) nt = std::max(1, std::min(nt, nrows / (2 * nHalf)));
    runSliced<bgfShrinkMaskRowsThread>(
        nrows,
        [&](bgfShrinkMaskRowsThread* r, int from, int to) {
            r->m_pmask = pmask;
            r->m_temp = &temp;
            r->m_ncircle = &ncircle;
            r->m_iFrom = from;
            r->m_iTo = to;
            r->m_nHalf = nHalf;
        },
        nt);
}

void bgfShrinkActiveMask(xrayc::XCFrame<unsigned char>* pmask, int nrows, int ncols, int nshrink,
                         xrayc::XCVector<unsigned char>* temp) {
    unsigned char* p = pmask->data();
    auto clearBorder = [&](int n) {
        n = std::min(n, std::max(nrows, ncols));
        for (int y = 0; y < nrows; ++y) {
            unsigned char* row = p + static_cast<size_t>(y) * ncols;
            if (y < n || y >= nrows - n) {
                std::fill(row, row + ncols, 0);
            } else {
                std::fill(row, row + std::min(n, ncols), 0);
                std::fill(row + std::max(ncols - n, 0), row + ncols, 0);
            }
        }
    };
    if (nshrink < 1) {
        clearBorder(1);
        return;
    }
    const int n = std::min(nshrink, MAXHALF);
    xrayc::XCVector<int> ncircle;
    makeDisc(n, &ncircle);
    if (temp->nEl() != pmask->nEl()) temp->resize(pmask->nEl(), 0);
    std::copy(p, p + pmask->nEl(), temp->data());
    bgfShrinkMaskAllRows(pmask, *temp, ncircle, n);
    clearBorder(n);
}

// ---- resolution limit ----

namespace {

// The 2-theta (degrees) of a raw position.
float twoTheta(float x, float y, const Orientation& ori, float swing, xrayc::XCVector<float>* r) {
    float tt = 0.0f;
    geoXYToR(CoordXYGeo(CoordXYRaw(x, y)), ori, swing, r, &tt, nullptr);
    return tt;
}

}  // namespace

namespace {

// One slice of the resolution limit: rows [from, to) of the background.
struct alignas(64) ResolutionSlice {
    static void entry(void* args) {
        auto* r = static_cast<ResolutionSlice*>(args);
        thread_local xrayc::XCVector<float> v(3, 0);
        thread_local std::vector<float> grid;
        const int ncols = r->ncols;
        // A last partial segment closes with the grid value one full step on, past the edge.
        const int ngrid = (ncols + NGRID - 1) / NGRID + 1;
        grid.resize(static_cast<size_t>(ngrid));
        int count = 0;
        for (int y = r->from; y < r->to; ++y) {
            for (int g = 0; g < ngrid; ++g)
                grid[static_cast<size_t>(g)] = twoTheta(
                    static_cast<float>(g * NGRID), static_cast<float>(y), *r->ori, r->swing, &v);
            uint32_t* row = r->p + static_cast<size_t>(y) * ncols;
            for (int s = 0; s < ncols; s += NGRID) {
                const float G = grid[static_cast<size_t>(s / NGRID)],
                            H = grid[static_cast<size_t>(s / NGRID + 1)];
                const float d = (H - G) / NGRID;
                float val = G;
                const int e = std::min(s + NGRID, ncols);
                for (int x = s; x < e; ++x, val += d) {
                    if (!bgActive(row[x])) continue;
                    if (val > r->tthlim)
                        row[x] = 0xFFFFFFFFu;
                    else
                        ++count;
                }
            }
        }
        r->count = count;
        r->m_bHasResult = true;
    }

    uint32_t* p = nullptr;
    const Orientation* ori = nullptr;
    float swing = 0.0f, tthlim = 0.0f;
    int ncols = 0, from = 0, to = 0;
    int count = 0;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

}  // namespace

int bgfMaskResolution(const Orientation& ori, float swing, float res) {
    xrayc::XCFrame<unsigned int>* bg = bgfFrame()->frame();
    if (bg == nullptr) return 0;
    const float w = static_cast<float>(ori.wave());
    const float q = res / w;
    const float tthlim =
        static_cast<float>(2.0 * std::asin(0.5 / std::max(q, 0.5f)) * 180.0 / M_PI);
    // rows apart on the computing threads: each pixel's value is its own, the count exact
    const int n = runSliced<ResolutionSlice>(bg->ny(), [&](ResolutionSlice* r, int from, int to) {
        r->p = bg->data();
        r->ori = &ori;
        r->swing = swing;
        r->tthlim = tthlim;
        r->ncols = bg->nx();
        r->from = from;
        r->to = to;
        r->count = 0;
    });
    int count = 0;
    for (int k = 0; k < n; ++k)
        count += workerRecords<ResolutionSlice>()[static_cast<size_t>(k)].count;
    return count;
}

// ---- new active-pixel mask ----

namespace {

constexpr int NBINS = 64;
constexpr int MAXPASSES = 3;
constexpr int SPIKE_NSIGMAS = 10;

bool outsideCircle(int r, int c, float R, float C) {
    const float dc = c - C, dr = r - R;
    return R * R < dc * dc + dr * dr;
}

void clearOutsideCircle(xrayc::XCFrame<unsigned char>* pmask, int nrows, int ncols) {
    const float R = (nrows - 1) / 2.0f, C = (ncols - 1) / 2.0f;
    unsigned char* p = pmask->data();
    for (int r = 0; r < nrows; ++r)
        for (int c = 0; c < ncols; ++c)
            if (outsideCircle(r, c, R, C)) p[static_cast<size_t>(r) * ncols + c] = 0;
}

bool startsWithNoCase(const std::string& s, const char* head) {
    const size_t n = std::strlen(head);
    return s.size() >= n && xrayc::strCompare(s.substr(0, n), head, true, INT_MAX) == 0;
}

// Bin position of a sine-theta value on a curve of nbins bins.
double binPosition(int st, int istmax, int nbins) {
    if (istmax <= 0) return 0.0;
    return static_cast<double>(nbins) * std::max(st - 1, 0) / istmax;
}

}  // namespace

namespace {

// Blocks [from, to) of dR rows of the sine-theta frame: each block interpolates between the
// grid rows at its two ends.
struct alignas(64) SinThetaSlice {
    static void entry(void* args) {
        auto* r = static_cast<SinThetaSlice*>(args);
        const int nrows = r->nrows, ncols = r->ncols, dR = r->dR, dC = r->dC;
        thread_local xrayc::XCVector<float> v(3, 0);
        auto value = [&](int x, int y) {
            const float tt =
                twoTheta(static_cast<float>(x), static_cast<float>(y), *r->ori, r->swing, &v);
            return static_cast<float>(16384.0 * std::sin(tt * M_PI / 360.0));
        };
        // A grid row: values every dC columns, a last partial segment closed by the value one
        // full step past the edge, linear in between.
        auto fillGrid = [&](std::vector<float>& g, int y) {
            float v0 = value(0, y);
            g[0] = v0;
            for (int x0 = 0; x0 < ncols; x0 += dC) {
                const float v1 = value(x0 + dC, y);
                for (int k = 1; k < dC && x0 + k <= ncols; ++k)
                    g[static_cast<size_t>(x0 + k)] = v0 + k * (v1 - v0) / dC;
                if (x0 + dC <= ncols) g[static_cast<size_t>(x0 + dC)] = v1;
                v0 = v1;
            }
        };
        std::vector<float> g0(static_cast<size_t>(ncols) + 1), g1(static_cast<size_t>(ncols) + 1);
        unsigned short* p = r->p;
        int mx = 0;
        auto store = [&](int row, int c, float val) {
            const int iv = static_cast<int>(std::clamp(std::nearbyint(val), 0.0f, 65535.0f));
            p[static_cast<size_t>(row) * ncols + c] = static_cast<unsigned short>(iv);
            mx = std::max(mx, iv);
        };
        const float inv = 1.0f / dR;
        fillGrid(g0, r->from * dR);
        for (int b = r->from; b < r->to; ++b) {
            const int r0 = b * dR;
            fillGrid(g1, r0 + dR);
            for (int c = 0; c < ncols; ++c) store(r0, c, g0[static_cast<size_t>(c)]);
            for (int k = 1; k < dR && r0 + k < nrows; ++k)
                for (int c = 0; c < ncols; ++c) {
                    const size_t i = static_cast<size_t>(c);
                    store(r0 + k, c, g0[i] + inv * ((g1[i] - g0[i]) * k));
                }
            std::swap(g0, g1);
        }
        r->mx = mx;
        r->m_bHasResult = true;
    }

    unsigned short* p = nullptr;
    const Orientation* ori = nullptr;
    float swing = 0.0f;
    int nrows = 0, ncols = 0, dR = 1, dC = 1, from = 0, to = 0;
    int mx = 0;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

}  // namespace

void bgfMakeSinThetaFrame(int nrows, int ncols, const Orientation& ori, float swing, int* istmax,
                          xrayc::XCFrame<unsigned short>* pSTFrame) {
    const int dR = std::max(1, nrows / 512), dC = std::max(1, ncols / 512);
    // blocks of dR rows apart on the computing threads: every value is computed as alone
    const int nblocks = (nrows + dR - 1) / dR;
    const int n = runSliced<SinThetaSlice>(nblocks, [&](SinThetaSlice* r, int from, int to) {
        r->p = pSTFrame->data();
        r->ori = &ori;
        r->swing = swing;
        r->nrows = nrows;
        r->ncols = ncols;
        r->dR = dR;
        r->dC = dC;
        r->from = from;
        r->to = to;
        r->mx = 0;
    });
    int mx = 0;
    for (int k = 0; k < n; ++k)
        mx = std::max(mx, workerRecords<SinThetaSlice>()[static_cast<size_t>(k)].mx);
    *istmax = mx;
}

namespace {

// The threshold curve's pixels sorted into their bins (a counting sort), then the upper median
// of each bin. Rows are binned and placed in slices on the computing threads, each slice's
// pixels after those of the slices before it, so every bin holds its values in row order as one
// pass would; the bins' medians are then found apart.
struct alignas(64) CurveBinSlice {
    enum Step { Bin, Place, Median };
    static void entry(void* args) {
        auto* r = static_cast<CurveBinSlice*>(args);
        if (r->step == Bin) {
            r->counts.assign(static_cast<size_t>(r->nbins), 0);
            for (int y = r->from; y < r->to; ++y)
                for (int x = 0; x < r->ncols; ++x) {
                    const size_t j = static_cast<size_t>(y) * r->ncols + x;
                    const int k = r->binOf(y, x, j);
                    r->bin[j] = static_cast<int16_t>(k);
                    if (k >= 0) ++r->counts[static_cast<size_t>(k)];
                }
        } else if (r->step == Place) {
            std::vector<size_t>& at = r->at;
            const size_t a = static_cast<size_t>(r->from) * r->ncols;
            const size_t e = static_cast<size_t>(r->to) * r->ncols;
            for (size_t j = a; j < e; ++j)
                if (r->bin[j] >= 0)
                    r->vals[at[static_cast<size_t>(r->bin[j])]++] = static_cast<int32_t>(r->b[j]);
        } else {
            for (int k = r->from; k < r->to; ++k) {
                const size_t n = (*r->start)[k + 1] - (*r->start)[k];
                if (n == 0) continue;
                int32_t* first = r->vals + (*r->start)[k];
                std::nth_element(first, first + n / 2, first + n);
                (*r->med)[static_cast<size_t>(k)] = static_cast<double>(first[n / 2]);
            }
        }
        r->m_bHasResult = true;
    }

    // The pixel's bin, or -1 outside the circle when the curve is limited to it.
    int binOf(int y, int x, size_t j) const {
        if (circular && outsideCircle(y, x, R, C)) return -1;
        const double pos = binPosition(s[j], istmax, nbins);
        return static_cast<int>(std::clamp(pos, 0.0, static_cast<double>(nbins - 1)));
    }

    Step step = Bin;
    int from = 0, to = 0;
    const uint32_t* b = nullptr;
    const unsigned short* s = nullptr;
    int16_t* bin = nullptr;
    int32_t* vals = nullptr;
    const std::vector<size_t>* start = nullptr;
    std::vector<double>* med = nullptr;
    int ncols = 0, istmax = 0, nbins = 0;
    bool circular = false;
    float R = 0, C = 0;
    std::vector<size_t> counts{}, at{};
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

std::vector<double> binUpperMedians(const xrayc::XCFrame<unsigned int>* bg, int nrows, int ncols,
                                    int istmax, const xrayc::XCFrame<unsigned short>* st, int nbins,
                                    bool circular) {
    if (nbins > INT16_MAX) throw BgfErr(15, __LINE__, "Too many bins for the threshold curve");
    // Left unset: each slice writes its own rows first, so fresh pages are touched on every
    // thread instead of being cleared on this one, a huge page at a time.
    const auto bin = xrayc::memMakeLarge<int16_t>(static_cast<size_t>(nrows) * ncols);
    const int nslices = runSliced<CurveBinSlice>(nrows, [&](CurveBinSlice* r, int from, int to) {
        r->step = CurveBinSlice::Bin;
        r->from = from;
        r->to = to;
        r->b = bg->data();
        r->s = st->data();
        r->bin = bin.get();
        r->ncols = ncols;
        r->istmax = istmax;
        r->nbins = nbins;
        r->circular = circular;
        r->R = (nrows - 1) / 2.0f;
        r->C = (ncols - 1) / 2.0f;
    });
    std::vector<CurveBinSlice>& recs = workerRecords<CurveBinSlice>();
    std::vector<size_t> start(static_cast<size_t>(nbins) + 1, 0);
    for (int i = 0; i < nslices; ++i)
        for (int k = 0; k < nbins; ++k) start[k + 1] += recs[i].counts[k];
    for (int k = 0; k < nbins; ++k) start[k + 1] += start[k];
    // each slice's first place in every bin
    std::vector<size_t> next(start.begin(), start.end() - 1);
    for (int i = 0; i < nslices; ++i) {
        recs[i].at = next;
        for (int k = 0; k < nbins; ++k) next[k] += recs[i].counts[k];
    }
    const auto vals = xrayc::memMakeLarge<int32_t>(start[static_cast<size_t>(nbins)]);
    std::vector<double> med(static_cast<size_t>(nbins), -1.0);
    // the same slices of rows, each with its places
    runSliced<CurveBinSlice>(nrows, [&](CurveBinSlice* r, int from, int to) {
        r->step = CurveBinSlice::Place;
        r->from = from;
        r->to = to;
        r->vals = vals.get();
    });
    // A bin's median costs about as much as it holds values, and the bins' sizes differ many
    // times over: each slice takes bins of about the same number of values.
    const int nt = std::max(1, std::min(xrayc::thrGetComputingThreads(), nbins));
    std::vector<int> binStarts{0};
    for (int j = 1; j < nt; ++j) {
        const size_t share = start[static_cast<size_t>(nbins)] * j / nt;
        const int k = static_cast<int>(std::lower_bound(start.begin(), start.end() - 1, share) -
                                       start.begin());
        if (k > binStarts.back() && k < nbins) binStarts.push_back(k);
    }
    const int nMedianSlices = static_cast<int>(binStarts.size());
    binStarts.push_back(nbins);
    auto median = [&](CurveBinSlice* r, int from, int to) {
        r->step = CurveBinSlice::Median;
        r->from = from;
        r->to = to;
        r->vals = vals.get();
        r->start = &start;
        r->med = &med;
    };
    if (nbins > 0)
        runSlices<CurveBinSlice>(binStarts.data(), nMedianSlices, median, &CurveBinSlice::entry);
    return med;
}

}  // namespace

void bgfMakeThresholdCurve(const xrayc::XCFrame<unsigned int>* bg, int nrows, int ncols, int ibias,
                           int istmax, const xrayc::XCFrame<unsigned short>* st, float thresh,
                           bool bCircularOrMultiwire, bool bIsLeFrame,
                           xrayc::XCVector<float>* threshCurve) {
    const int nbins = threshCurve->nEl();
    const std::vector<double> med =
        binUpperMedians(bg, nrows, ncols, istmax, st, nbins, bCircularOrMultiwire);
    float* curve = threshCurve->data();
    std::fill(curve, curve + nbins, -1.0f);
    if (nbins >= 2) {
        if (med[0] > -1 && med[1] > -1) curve[0] = static_cast<float>((2 * med[0] + med[1]) / 3);
        const int L = nbins - 1;
        if (med[L] > -1 && med[L - 1] > -1)
            curve[L] = static_cast<float>((2 * med[L] + med[L - 1]) / 3);
        for (int i = 1; i < L; ++i) {
            double sum = 0, wsum = 0;
            const double wts[3] = {0.25, 0.5, 0.25};
            for (int d = -1; d <= 1; ++d)
                if (med[i + d] > -1) {
                    sum += wts[d + 1] * med[i + d];
                    wsum += wts[d + 1];
                }
            if (wsum > 0) curve[i] = static_cast<float>(sum / wsum);
        }
    }
    // Gaps take the value of the last filled entry of the whole curve.
    int last = -1;
    for (int i = 0; i < nbins; ++i)
        if (curve[i] > -1.0f) last = i;
    if (last >= 0)
        for (int i = 0; i < nbins; ++i)
            if (!(curve[i] > -1.0f)) curve[i] = curve[last];
    const float unit = bIsLeFrame ? 1.0f : 256.0f;
    float m = 1e6f;
    for (int i = 0; i < nbins; ++i)
        if (curve[i] > 0.0f) m = std::min(m, curve[i]);
    const float offset = std::min(std::max(m - unit, 0.0f), static_cast<float>(ibias) * unit);
    for (int i = 0; i < nbins; ++i) curve[i] = offset + thresh * (curve[i] - offset);
}

namespace {

// Rows [from, to) of a new mask: a pixel is active when the mean of its 3 x 3 box (cut at the
// edges) of the background lies above the threshold curve at its sine-theta.
struct alignas(64) ActiveRowsSlice {
    static void entry(void* args) {
        auto* r = static_cast<ActiveRowsSlice*>(args);
        const int nrows = r->nrows, ncols = r->ncols;
        const uint32_t* b = r->b;
        const unsigned short* s = r->s;
        const float* c = r->c;
        for (int row = r->from; row < r->to; ++row) {
            const int r0 = std::max(row - 1, 0), r1 = std::min(row + 1, nrows - 1);
            for (int col = 0; col < ncols; ++col) {
                const int c0 = std::max(col - 1, 0), c1 = std::min(col + 1, ncols - 1);
                uint64_t sum = 0;
                for (int rr = r0; rr <= r1; ++rr)
                    for (int cc = c0; cc <= c1; ++cc)
                        sum += b[static_cast<size_t>(rr) * ncols + cc];
                const double mean = static_cast<double>(sum) / ((r1 - r0 + 1) * (c1 - c0 + 1));
                const size_t j = static_cast<size_t>(row) * ncols + col;
                const int iST = std::max(static_cast<int>(s[j]), r->iST10A);
                const double f = std::clamp(binPosition(iST, r->istmax, NBINS), 0.0, NBINS - 1.0);
                const double x = f - 0.5;
                const int k = static_cast<int>(x);
                const float w = static_cast<float>(x - k);
                // (1 - w) c[k] + w c[k + 1], in the form that is exact when both are equal,
                // so a box mean equal to a flat curve stays inactive
                const float t = k + 1 < NBINS ? c[k] + w * (c[k + 1] - c[k]) : c[NBINS - 1];
                if (static_cast<double>(t) < mean) r->mk[j] = kActive;
            }
        }
        r->m_bHasResult = true;
    }

    const uint32_t* b = nullptr;
    const unsigned short* s = nullptr;
    const float* c = nullptr;
    unsigned char* mk = nullptr;
    int nrows = 0, ncols = 0, istmax = 0, iST10A = 0, from = 0, to = 0;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

}  // namespace

void bgfMakeNewMask(const xrayc::XCFrame<unsigned int>* bg, const xrayc::XCFrame<unsigned int>* pXA,
                    bool bIsLeFrame, int nrows, int ncols, const Orientation& ori, float swing,
                    float thresh, int imed, int ishrink, xrayc::XCFrame<unsigned char>* pmask,
                    bool* bCircular) {
    const size_t npix = static_cast<size_t>(nrows) * ncols;
    xrayc::XCVector<unsigned char> temp(static_cast<int>(npix), 0);
    pmask->header() = bg->header();
    pmask->header().put(xrayc::hdrNPIXELBYTES, 1);
    unsigned char* mk = pmask->data();
    const xrayc::XCHdr& h = bg->header();
    const bool circular = h.isCircular();

    if (thresh <= 0.0f) {
        std::fill(mk, mk + npix, kActive);
    } else {
        std::fill(mk, mk + npix, 0);
        xrayc::FrmDetType type;
        float rn = 0, ea = 0, ep = 0;
        int bias = 0, full = 0;
        xrayc::frmGetEsdParams(&type, &rn, &ea, &ep, &bias, &full);
        int nexp = 0;
        h.get(xrayc::hdrNEXP, &nexp, 1);
        bias *= nexp;

        xrayc::XCFrame<unsigned short> st("ZENTA sin(theta) Frame", nrows, ncols);
        int istmax = 0;
        bgfMakeSinThetaFrame(nrows, ncols, ori, swing, &istmax, &st);

        const bool wire = !startsWithNoCase(h.gets(xrayc::hdrDETTYPE), "CCD") &&
                          startsWithNoCase(h.gets(xrayc::hdrPROGRAM), "HALDRO");
        xrayc::XCVector<float> curve(NBINS, 0);
        bgfMakeThresholdCurve(bg, nrows, ncols, bias, istmax, &st, thresh, circular || wire,
                              bIsLeFrame, &curve);
        float* c = curve.data();

        // spacings beyond 10 Angstrom are judged at 10 Angstrom
        const int iST10A = static_cast<int>(static_cast<float>(ori.wave()) * 819.2f);
        if (type == xrayc::FRM_MULTIWIRE || type == xrayc::FRM_MIRAL) {
            float noise = rn;
            if (noise == 0.0f) {
                PhysChar pc(xrayc::FRM_MIRAL);
                pc.init(xrayc::FRM_MIRAL);
                noise = pc.getDefaultReadnoise();
            }
            for (int i = 0; i < NBINS; ++i) c[i] = std::max(c[i], 256.0f * noise);
        }

        // rows apart on the computing threads: each pixel's flag is its own
        runSliced<ActiveRowsSlice>(nrows, [&](ActiveRowsSlice* r, int from, int to) {
            r->b = bg->data();
            r->s = st.data();
            r->c = c;
            r->mk = mk;
            r->nrows = nrows;
            r->ncols = ncols;
            r->istmax = istmax;
            r->iST10A = iST10A;
            r->from = from;
            r->to = to;
        });

        int half[MAXPASSES];
        if (imed == 0) {
            half[0] = 3, half[1] = 2, half[2] = 1;
        } else if (imed == 1) {
            half[0] = 5, half[1] = 2, half[2] = 1;
        } else {
            const int j = std::max(imed, 10);
            half[0] = j, half[1] = j - (j - 2) / 2, half[2] = 2;
        }
        for (int pass = 0; pass < MAXPASSES; ++pass) {
            std::copy(mk, mk + npix, temp.data());
            bgfMedFilterMaskAllCols(pmask, temp, half[pass]);
        }
    }

    *bCircular = circular;
    if (circular) clearOutsideCircle(pmask, nrows, ncols);
    bgfShrinkActiveMask(pmask, nrows, ncols, ishrink, &temp);

    // seams between detector tiles
    const int xm = std::clamp(cfgcmdGetAsInt("/XMOSAIC"), 1, 8);
    const int ym = std::clamp(cfgcmdGetAsInt("/YMOSAIC"), 1, 8);
    const int hw = std::max(1, (imed + 1) / 2);
    auto clearRows = [&](int from, int to) {
        for (int r = std::max(from, 0); r <= std::min(to, nrows - 1); ++r)
            std::fill(mk + static_cast<size_t>(r) * ncols, mk + static_cast<size_t>(r + 1) * ncols,
                      0);
    };
    auto clearCols = [&](int from, int to) {
        const int a = std::max(from, 0), e = std::min(to, ncols - 1);
        if (a > e) return;
        for (int r = 0; r < nrows; ++r)
            std::fill(mk + static_cast<size_t>(r) * ncols + a,
                      mk + static_cast<size_t>(r) * ncols + e + 1, 0);
    };
    if (thresh >= 0.0f) {
        if (startsWithNoCase(h.gets(xrayc::hdrDETTYPE), "CCD-DVN-ARR")) {
            clearRows(nrows / 2 - hw, nrows / 2 + hw);
            clearCols(ncols / 2 - hw, ncols / 2 + hw);
        } else {
            for (int k = 1; k < ym; ++k) clearRows(k * nrows / ym - hw, k * nrows / ym + hw);
            for (int k = 1; k < xm; ++k) clearCols(k * ncols / xm - hw, k * ncols / xm + hw);
        }
    }
    if (pXA != nullptr) {
        const uint32_t* a = pXA->data();
        const size_t n = std::min(npix, static_cast<size_t>(pXA->nEl()));
        for (size_t j = 0; j < n; ++j)
            if (a[j] == 0) mk[j] = 0;
    }
    pmask->header().put(xrayc::hdrTITLE, std::string("Active Pixel Mask"));
    pmask->header().put(xrayc::hdrTYPE, std::string("ACTIVE MASK"));
}

// ---- active-pixel mask ----

namespace {

// The long exposure after a 3 x 3 median: pixels more than 10 sigma above the rolling-ball
// background are replaced by it.
void despike(xrayc::XCFrame<unsigned int>* le) {
    xrayc::imgMedian(le, 1);
    xrayc::XCFrame<unsigned int> smooth("Smoothed Long Exposure", le->ny(), le->nx());
    smooth.header() = le->header();
    xrayc::imgDespikeBall(*le, 6, &smooth);
    uint32_t* p = le->data();
    const uint32_t* s = smooth.data();
    for (int j = 0; j < le->nEl(); ++j) {
        const uint32_t v = p[j];
        float var = 0.0f;
        bool have = true;
        if (v < static_cast<uint32_t>(xrayc::FrmQVarClass::QSIZE)) {
            var = xrayc::FrmQVarClass::QVar[v];
        } else {
            float cps = 0, varcps = 0;
            have = xrayc::frmVariance(static_cast<float>(v), xrayc::FrmQVarClass::Qnexp, &var, &cps,
                                      &varcps, 1.0f);
        }
        if (have && static_cast<double>(static_cast<int64_t>(v) - static_cast<int64_t>(s[j])) >
                        SPIKE_NSIGMAS * std::sqrt(static_cast<double>(var)))
            p[j] = s[j];
    }
}

// Reads a whole frame file into f; the name opened.
template <class T>
std::string readFrameFile(const std::string& name, const std::string& dflt, xrayc::XCFrame<T>* f) {
    std::string opened;
    int ier = 0;
    xrayc::XCFile file = xrayc::fraIOpen(name, dflt, "rb", &opened, &ier);
    if (ier != 0) throw xrayc::FraErrBadInd(__LINE__);
    f->read(file, false);
    xrayc::fraClose(file);
    return opened;
}

bool sizeIs(const xrayc::XCHdr& h, int nrows, int ncols) {
    return h.geti(xrayc::hdrNROWS) == nrows && h.geti(xrayc::hdrNCOLUMNS) == ncols;
}

// Writes a frame through a temporary beside the target.
template <class T>
void writeFrameFile(const std::string& name, const std::string& dflt, xrayc::XCFrame<T>* f,
                    xrayc::FrameFormat fmt) {
    xrayc::XCTempFile tf;
    std::string why;
    if (tf.open(name, dflt, true, &why) != 0) throw BgfErrWrite(__LINE__, name, why);
    f->write(tf.file(), fmt, false, true);
    if (tf.commit(&why) != 0) throw BgfErrWrite(__LINE__, name, why);
}

// The same with a late commit: the temporary is made here, and the frame, which the commit
// owns from now on, is encoded and written on the commit's thread, so that the caller goes on
// at once; a failure shows when the commit settles.
template <class T>
void writeFrameFileLate(const std::string& name, const std::string& dflt,
                        std::shared_ptr<xrayc::XCFrame<T>> f, xrayc::FrameFormat fmt,
                        xrayc::XCLateCommit& late) {
    std::string why;
    if (late.temp().open(name, dflt, true, &why) != 0) throw BgfErrWrite(__LINE__, name, why);
    late.startWriting(
        [f = std::move(f), fmt](xrayc::XCFile& file) { f->write(file, fmt, false, true); });
}

// The initial background and the active mask of an INTEGRATE run (see BgfLateWrites).
enum LateFile { LateInitialBG, LateMask, LateFiles };
bool mLateWrites = false;  // while a BgfLateWrites lives
xrayc::XCLateCommit& lateCommit(LateFile f) {
    static xrayc::XCLateCommit c[LateFiles];
    return c[f];
}
xrayc::XCLateCommit* lateIfWanted(LateFile f) {
    return mLateWrites ? &lateCommit(f) : nullptr;
}

// The state that the mask's steps share: the run's background, the resolved mask file and the
// mask being read or made.
struct MaskRun {
    const std::string& framename;
    const std::string& dflt;
    const std::string& outdir;
    const Orientation& ori;
    float swing;
    int median, ishrink;
    std::string* amname;
    std::string* errstr;
    BGF_PUTLINEFUNC PUTLINE;
    BGF_PUTWARNFUNC PUTWARN;
    // "$STRICT_NEW": neither an aperture nor a long exposure may be used
    bool strict = false;
    xrayc::XCFrame<unsigned int>* bg = nullptr;
    int iformat = 0, nrows = 0, ncols = 0;
    std::unique_ptr<xrayc::XCFrame<unsigned char>> mask{};
    float thresh = 0.0f;
    // the mask file, its default, and what its input name asks for
    std::string F{}, D{};
    bool bDyn = false, fatal = false;
};

// The header and the frame both of the run's size.
template <class T>
bool runSize(const xrayc::XCFrame<T>& f, int nrows, int ncols) {
    return sizeIs(f.header(), nrows, ncols) && f.nx() == ncols && f.ny() == nrows;
}

// Reads a frame the new mask is made with; errstr names the file while it is read.
void readMaskSource(MaskRun& m, const std::string& name, const std::string& dflt,
                    xrayc::XCFrame<unsigned int>* f) {
    *m.errstr = name;
    *m.errstr = readFrameFile(name, dflt, f);
    m.PUTLINE("   " + *m.errstr);
}

std::unique_ptr<xrayc::XCFrame<unsigned char>> newMaskFrame(int nrows, int ncols) {
    return std::make_unique<xrayc::XCFrame<unsigned char>>("Active Pixel Mask", nrows, ncols);
}

// The background's format and size; the geometry learns the beam centre and the frame size.
void takeBackground(MaskRun& m) {
    m.bg = bgfFrame()->frame();
    if (m.bg == nullptr) throw BgfErrFrameAlloc(__LINE__);
    const xrayc::XCHdr& bh = m.bg->header();
    m.iformat = bh.geti(xrayc::hdrFORMAT);
    m.nrows = bh.geti(xrayc::hdrNROWS);
    m.ncols = bh.geti(xrayc::hdrNCOLUMNS);
    if (m.nrows != m.bg->ny() || m.ncols != m.bg->nx()) throw BgfErrNoBackground(__LINE__);
    coordSetUnwarpedBeamCenter(static_cast<float>(m.ori.beamxu()),
                               static_cast<float>(m.ori.beamyu()));
    coordSetFrameSize(m.nrows, m.ncols);
}

// Whether the input asks for a new mask; the file name goes to errstr and amname.
bool resolveMaskName(MaskRun& m, const std::string& input) {
    bool bExists = false;
    const bool bMakeNew = bgfParseInputName(input, m.iformat, m.outdir, "._am", m.framename, &m.F,
                                            &m.D, &m.bDyn, &bExists, &m.fatal);
    *m.errstr = m.F;
    *m.amname = m.F;
    return bMakeNew;
}

// The static mask made beside dynamic masks starts all active: threshold 0.
void setUpDynamicMasks(MaskRun& m, bool* bUseDynamic, double timeout) {
    std::string name;
    *bUseDynamic =
        dynmInit(m.framename, m.outdir, m.nrows, m.ncols, &name, m.errstr, m.PUTLINE, timeout);
    if (!*bUseDynamic) throw BgfErrDynNotFound(__LINE__);
    m.PUTLINE("Dynamic masks will be used, starting with " + name);
    m.thresh = 0.0f;
}

// Reads the stored mask; false when a new one must be made instead. A mask of the right size is
// limited to the inscribed circle on circular detectors.
bool readStoredMask(MaskRun& m) {
    std::string opened;
    int ier = 0;
    xrayc::XCFile f;
    bool open = false;
    try {
        f = xrayc::fraIOpen(m.F, m.D, "rb", &opened, &ier);
        open = ier == 0;
    } catch (const xrayc::XCErr&) {
        if (m.fatal) throw;
    }
    if (!open) {
        if (m.fatal && ier != 0) throw xrayc::FraErrBadInd(__LINE__);
        m.PUTWARN(3, true, "INFO:  Can't open " + m.F + ". Making new ._am file.");
        return false;
    }
    *m.errstr = opened;
    m.mask->read(f, false);
    xrayc::fraClose(f);
    m.PUTLINE(" ");
    m.PUTLINE("Active pixel mask read from " + opened);
    if (runSize(*m.mask, m.nrows, m.ncols)) {
        if (m.bg->header().isCircular()) {
            m.PUTLINE("Existing active pixel mask will be limited to inscribed circle");
            clearOutsideCircle(m.mask.get(), m.nrows, m.ncols);
        }
        return true;
    }
    if (m.fatal) throw BgfErrSizeAM(__LINE__);
    *m.errstr = "Existing active pixel mask is wrong size.  Making new one.";
    m.PUTWARN(3, true, *m.errstr);
    m.mask = newMaskFrame(m.nrows, m.ncols);
    return false;
}

// The aperture frame found beside the run's frames, none when there is none or it may not be
// used; the last aperture opened is remembered for later runs.
std::unique_ptr<xrayc::XCFrame<unsigned int>> readAperture(MaskRun& m, const std::string& merged) {
    std::string xaF, xaD;
    bool xDyn, xExists, xFatal;
    bgfParseInputName("$XA", m.iformat, merged, "._xa", m.framename, &xaF, &xaD, &xDyn, &xExists,
                      &xFatal);
    if (!xExists || m.strict) return nullptr;
    m.PUTLINE("Active area will be limited according to x-ray aperture file:");
    auto xa = std::make_unique<xrayc::XCFrame<unsigned int>>("X-ray Aperture", m.nrows, m.ncols);
    readMaskSource(m, xaF, xaD, xa.get());
    mLastXA.m_name = xaF;
    mLastXA.m_dflt = xaD;
    if (!runSize(*xa, m.nrows, m.ncols)) throw BgfErrSizeXA(__LINE__);
    return xa;
}

// Makes the new mask from the background, or from the despiked long exposure when one is found
// (which may also be written out smoothed); true when it was limited to the inscribed circle.
bool makeMaskFromImage(MaskRun& m, const std::string& merged,
                       const xrayc::XCFrame<unsigned int>* xa) {
    std::string leF, leD;
    bool lDyn, lExists, lFatal;
    bgfParseInputName("$LE", m.iformat, merged, "._le", m.framename, &leF, &leD, &lDyn, &lExists,
                      &lFatal);
    bool bCircular = false;
    if (!lExists || m.strict) {
        bgfMakeNewMask(m.bg, xa, false, m.nrows, m.ncols, m.ori, m.swing, m.thresh, m.median,
                       m.ishrink, m.mask.get(), &bCircular);
        return bCircular;
    }
    m.PUTLINE("New active pixel mask will be made from long exposure:");
    xrayc::XCFrame<unsigned int> le("Initial Long Exposure", m.nrows, m.ncols);
    readMaskSource(m, leF, leD, &le);
    if (!runSize(le, m.nrows, m.ncols)) throw BgfErrSizeLE(__LINE__);
    despike(&le);
    bgfMakeNewMask(&le, xa, true, m.nrows, m.ncols, m.ori, m.swing, m.thresh, m.median, m.ishrink,
                   m.mask.get(), &bCircular);
    int wr = 0;
    if (xrayc::envGetAsInt("ZENT$WRITE_SMOOTHED_LE", &wr) == 0 && wr != 0) {
        writeFrameFile("smoothed.qfrm", "", &le, xrayc::VALLOR);
        m.PUTLINE("Smoothed LE frame written to smoothed.qfrm");
    }
    return bCircular;
}

void writeNewMask(MaskRun& m) {
    *m.errstr = m.F;
    *m.amname = m.F;
    xrayc::XCHdr& mh = m.mask->header();
    mh.put(xrayc::hdrNPIXELBYTES, 1);
    mh.put(xrayc::hdrTITLE, std::string("Active Pixel Mask"));
    mh.put(xrayc::hdrTYPE, std::string("ACTIVE MASK"));
    mh.put(xrayc::hdrPROGRAM, std::string(PgmProgramName));
    mh.put(xrayc::hdrNOVERFLOWS, 0);
    if (m.iformat != 100) {
        const float f2[2] = {mTTM, mRoll};
        mh.put(xrayc::hdrFILTER2, f2, 2);
    }
    const xrayc::FrameFormat fmt = m.iformat == 100 ? xrayc::VALLOR : xrayc::KUVOI;
    if (xrayc::XCLateCommit* late = lateIfWanted(LateMask)) {
        // the commit writes a copy: the mask goes on being read here
        writeFrameFileLate(m.F, m.D, std::make_shared<xrayc::XCFrame<unsigned char>>(*m.mask), fmt,
                           *late);
    } else {
        writeFrameFile(m.F, m.D, m.mask.get(), fmt);
    }
    m.PUTLINE("Active pixel mask written to " + m.F);
}

// A new mask: the aperture and the long exposure are named from the frame and looked for beside
// it; the aperture is released before the mask is written.
void makeNewMask(MaskRun& m) {
    std::string others, merged;
    xrayc::fnmMask(m.framename, "A.B", &others, true);
    xrayc::fnmMerge(others, m.dflt, &merged);
    std::unique_ptr<xrayc::XCFrame<unsigned int>> xa = readAperture(m, merged);
    const bool bCircular = makeMaskFromImage(m, merged, xa.get());
    xa.reset();
    if (bCircular) m.PUTLINE("New active pixel mask will be limited to inscribed circle");
    writeNewMask(m);
}

// Rows of the background whose pixels the mask holds inactive get bit 31; the slice counts them.
struct alignas(64) InactiveRowsSlice {
    static void entry(void* args) {
        auto* r = static_cast<InactiveRowsSlice*>(args);
        const size_t to = static_cast<size_t>(r->to) * r->ncols;
        size_t n = 0;
        for (size_t j = static_cast<size_t>(r->from) * r->ncols; j < to; ++j)
            if (r->mk[j] == 0) {
                r->b[j] |= 0x80000000u;
                ++n;
            }
        r->inactive = n;
        r->m_bHasResult = true;
    }

    const unsigned char* mk = nullptr;
    uint32_t* b = nullptr;
    int ncols = 0, from = 0, to = 0;
    size_t inactive = 0;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

// Bit 31 of the background marks the inactive pixels; the active fraction is reported.
void flagInactivePixels(const MaskRun& m) {
    const size_t npix = static_cast<size_t>(m.nrows) * m.ncols;
    const int n =
        runSliced<InactiveRowsSlice>(m.nrows, [&](InactiveRowsSlice* r, int from, int to) {
            r->mk = m.mask->data();
            r->b = m.bg->data();
            r->ncols = m.ncols;
            r->from = from;
            r->to = to;
        });
    size_t inactive = 0;
    for (int k = 0; k < n; ++k) inactive += workerRecords<InactiveRowsSlice>()[k].inactive;
    const double frac =
        std::max(0.0, 1.0 - static_cast<double>(inactive) / static_cast<double>(npix));
    std::ostringstream os;
    os << "Fraction of mask marked active:" << std::setw(8) << std::setprecision(4) << frac;
    m.PUTLINE(os.str());
    if (frac < 0.5) {
        m.PUTLINE("");
        m.PUTWARN(2, false, "WARNING: active area is less than half the frame.");
        m.PUTWARN(2, true, "Please check the mask to make sure it's correct.");
        m.PUTLINE("");
    }
}

}  // namespace

int bgfActiveMask(const std::string& framename, const std::string& dflt, const std::string& outdir,
                  std::string* amname, const Orientation& ori, float swing, float actthresh_in,
                  int median, int ishrink, bool* bUseDynamic, std::string* errstr,
                  BGF_PUTLINEFUNC PUTLINE, BGF_PUTWARNFUNC PUTWARN, double timeout) {
    errstr->clear();
    MaskRun m{.framename = framename,
              .dflt = dflt,
              .outdir = outdir,
              .ori = ori,
              .swing = swing,
              .median = median,
              .ishrink = ishrink,
              .amname = amname,
              .errstr = errstr,
              .PUTLINE = PUTLINE,
              .PUTWARN = PUTWARN};
    std::string input = *amname;
    m.strict = isKeyword(input, "$STRICT_NEW");
    if (m.strict) input = "$NEW";
    takeBackground(m);
    m.mask = newMaskFrame(m.nrows, m.ncols);
    m.thresh = actthresh_in;
    const bool bMakeNew = resolveMaskName(m, input);
    if (m.bDyn) setUpDynamicMasks(m, bUseDynamic, timeout);
    if (bMakeNew || !readStoredMask(m)) makeNewMask(m);
    flagInactivePixels(m);
    errstr->clear();
    return 0;
}

// ---- initial background ----

namespace {

// The squared 3-sigma limit in fixed-point units: 3^2 * 256^2.
constexpr double fSig2QQ = 589824.0;

}  // namespace

void bgfIBgPassPixels(int iPass, const xrayc::XCFrame<unsigned int>* p, int iFrom, int iTo,
                      int iFrameScale, unsigned int iMaxUnscaledPixel, float fThreshMaxQ,
                      int64_t* fSumMinQ, int64_t* fNMin, xrayc::MemUnsetVector<uint32_t>* minPixel,
                      xrayc::MemUnsetVector<int64_t>* sumPixel,
                      xrayc::MemUnsetVector<uint16_t>* numPixels) {
    const uint32_t* f = p->data();
    uint32_t* mn = minPixel->data();
    const uint64_t scale = static_cast<uint64_t>(iFrameScale);
    auto scaled = [&](uint32_t fj) {
        return fj > iMaxUnscaledPixel ? 0xFFFFFFFFu : static_cast<uint32_t>(scale * fj);
    };
    if (iPass <= 1) {
        int64_t s = 0;
        for (int j = iFrom; j < iTo; ++j) {
            mn[j] = std::min(mn[j], scaled(f[j]));
            s += mn[j];
        }
        *fSumMinQ = s;
        *fNMin = iTo - iFrom;
        return;
    }
    int64_t* sum = sumPixel->data();
    uint16_t* num = numPixels->data();
    const double thresh = fThreshMaxQ;
    for (int j = iFrom; j < iTo; ++j) {
        const uint32_t fj = f[j];
        float var = 0.0f;
        if (fj < static_cast<uint32_t>(xrayc::FrmQVarClass::QSIZE)) {
            var = xrayc::FrmQVarClass::QVar[fj];
        } else {
            float cps = 0, varcps = 0;
            // at or above full scale: no background value
            if (!xrayc::frmVariance(static_cast<float>(fj), xrayc::FrmQVarClass::Qnexp, &var, &cps,
                                    &varcps, 1.0f))
                continue;
        }
        var = std::max(var, 0.5f);
        const uint32_t v = scaled(fj);
        const double ref = std::min(static_cast<double>(mn[j]), thresh);
        const double d = static_cast<double>(v) - ref;
        if (d <= 0.0 || d * d <= static_cast<double>(var) * fSig2QQ) {
            sum[j] += v;
            ++num[j];
        }
    }
    *fSumMinQ = 0;
    *fNMin = 0;
}

void bgfIBgPassPixelsThread::entry(void* args) {
    auto* r = static_cast<bgfIBgPassPixelsThread*>(args);
    try {
        bgfIBgPassPixels(r->m_iPass, r->m_p, r->m_iFrom, r->m_iTo, r->m_iFrameScale,
                         r->m_iMaxUnscaledPixel, r->m_fThreshMaxQ, &r->m_fSumMinQ, &r->m_fNMin,
                         r->m_minPixel, r->m_sumPixel, r->m_numPixels);
        r->m_bHasResult = true;
    } catch (const std::exception& e) {
        keepError(r, e);
    }
}

void bgfIBgPass(int iPass, const xrayc::XCFrame<unsigned int>* p, int iFrameScale,
                unsigned int iMaxUnscaledPixel, float fThreshMaxQ, int64_t* fSumMinQ,
                int64_t* fNMin, xrayc::MemUnsetVector<uint32_t>* minPixel,
                xrayc::MemUnsetVector<int64_t>* sumPixel,
                xrayc::MemUnsetVector<uint16_t>* numPixels) {
    const size_t npix = static_cast<size_t>(p->nEl());
    if (minPixel->size() < npix || sumPixel->size() < npix || numPixels->size() < npix)
        throw BgfErrNoBackground(__LINE__);
    const int n = runSliced<bgfIBgPassPixelsThread>(
        p->nEl(), [&](bgfIBgPassPixelsThread* r, int from, int to) {
            r->m_p = p;
            r->m_minPixel = minPixel;
            r->m_sumPixel = sumPixel;
            r->m_numPixels = numPixels;
            r->m_fSumMinQ = 0;
            r->m_fNMin = 0;
            r->m_fThreshMaxQ = fThreshMaxQ;
            r->m_iPass = iPass;
            r->m_iFrom = from;
            r->m_iTo = to;
            r->m_iFrameScale = iFrameScale;
            r->m_iMaxUnscaledPixel = iMaxUnscaledPixel;
        });
    const std::vector<bgfIBgPassPixelsThread>& recs = workerRecords<bgfIBgPassPixelsThread>();
    int64_t s = 0, c = 0;
    for (int k = 0; k < n; ++k) {
        s += recs[k].m_fSumMinQ;
        c += recs[k].m_fNMin;
    }
    *fSumMinQ = s;
    *fNMin = c;
}

namespace {

// Rows of the background as counts, rounded, in unsigned 32-bit arithmetic, into a fresh frame
// whose pages each slice is the first to touch.
struct alignas(64) CountsSlice {
    static void entry(void* args) {
        auto* r = static_cast<CountsSlice*>(args);
        const size_t from = static_cast<size_t>(r->from) * r->ncols;
        const size_t to = static_cast<size_t>(r->to) * r->ncols;
        for (size_t j = from; j < to; ++j) r->out[j] = (r->in[j] + 128u) >> 8;
        r->m_bHasResult = true;
    }
    const uint32_t* in = nullptr;
    uint32_t* out = nullptr;
    int from = 0, to = 0, ncols = 0;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

void writeBackground(const std::string& bgname, const std::string& dflt, const std::string* title,
                     int iformat, xrayc::XCLateCommit* late) {
    const xrayc::XCFrame<unsigned int>* bg = bgfFrame()->frame();
    if (bg == nullptr) throw BgfErrNoBackground(__LINE__);
    auto out = std::make_shared<xrayc::XCFrame<unsigned int>>("", bg->ny(), bg->nx());
    static_cast<xrayc::XCFrameBase&>(*out) = *bg;  // the header and what goes with it
    runSliced<CountsSlice>(bg->ny(), [&](CountsSlice* r, int from, int to) {
        r->in = bg->data();
        r->out = out->data();
        r->from = from;
        r->to = to;
        r->ncols = bg->nx();
    });
    if (title) out->header().put(xrayc::hdrTITLE, *title);
    if (iformat != 100) {
        const float f2[2] = {mTTM, mRoll};
        out->header().put(xrayc::hdrFILTER2, f2, 2);
    }
    const xrayc::FrameFormat fmt = iformat == 100 ? xrayc::VALLOR : xrayc::KUVOI;
    if (late != nullptr) {
        writeFrameFileLate(bgname, dflt, std::move(out), fmt, *late);
    } else {
        writeFrameFile(bgname, dflt, out.get(), fmt);
    }
}

}  // namespace

void bgfWrite(const std::string& bgname, const std::string& dflt, const std::string* title,
              int iformat) {
    writeBackground(bgname, dflt, title, iformat, nullptr);
}

BgfLateWrites::BgfLateWrites() {
    mLateWrites = true;
}

BgfLateWrites::~BgfLateWrites() {
    try {
        settle();
    } catch (...) {
        // left by a run that has already failed
    }
    mLateWrites = false;
}

void BgfLateWrites::settle() {
    std::string failed, why;
    for (int f = 0; f < LateFiles; ++f) {
        xrayc::XCLateCommit& c = lateCommit(static_cast<LateFile>(f));
        std::string reason;
        if (c.settle(&reason) != 0 && failed.empty()) {
            failed = c.target();
            why = reason;
        }
    }
    if (!failed.empty()) throw BgfErrWrite(__LINE__, failed, why);
}

// ---------------------------------------------------------------- local plane background

namespace {

// Each pool thread's pixel set and 3 x 3 system, made on its first fit and reused.
struct BgfGPPerThreadStruct {
    SkewPixels pixels{10000};
};
struct BgfFPPerThreadStruct {
    xrayc::DMatrix amat{3, 3, 0, 0};
    xrayc::DVector bmat{3, 0};
};
constinit xrayc::XCPerThread<BgfGPPerThreadStruct> bgfGPRecs;
constinit xrayc::XCPerThread<BgfFPPerThreadStruct> bgfFPRecs;

const int MIN_GATHERED_PIXELS = 16;
const int MIN_UNMARKED_PIXELS = 12;

}  // namespace

int bgfGatherPlane(const xrayc::XCFrame<unsigned int>* p, int iMinPoints, int iXCen, int iYCen,
                   int x0, int y0, int x1, int y1, SkewPixels** q) {
    const xrayc::XCFrame<unsigned int>& bg = backgroundFor(p);
    SkewPixels& set = bgfGPRecs.mine().pixels;
    *q = &set;
    const int ncols = p->nx();
    const int nrows = p->ny();
    const uint32_t* f = p->data();
    const uint32_t* b = bg.data();
    int nxadd = std::clamp((x1 - x0 + 3) / 4, 2, 10);
    int nyadd = std::clamp((y1 - y0 + 3) / 4, 2, 10);
    for (;;) {
        int xmin = std::max(x0 - nxadd, 0);
        int ymin = std::max(y0 - nyadd, 0);
        const int xmax = std::min(std::max(x1 + nxadd, xmin + 1), ncols - 1);
        const int ymax = std::min(std::max(y1 + nyadd, ymin + 1), nrows - 1);
        // at least two pixels wide; never before the frame's first pixel
        xmin = std::max(std::min(xmin, xmax - 1), 0);
        ymin = std::max(std::min(ymin, ymax - 1), 0);
        const int nx = xmax - xmin + 1, ny = ymax - ymin + 1;
        if (nx >= ncols / 4 || ny >= nrows / 4) return 0;
        set.newSpot(nx, ny, SkewPixel::CLASS_BG);
        SkewPixel* px = set.data();
        int n = 0;
        for (int y = ymin; y <= ymax; ++y) {
            const size_t row = static_cast<size_t>(y) * ncols;
            for (int x = xmin; x <= xmax; ++x, ++n) {
                const uint32_t v = f[row + x];
                const uint32_t raw = v & 0x7FFFFFFFu;
                SkewPixel& s = px[n];
                s.m_x = static_cast<float>(x - iXCen);
                s.m_y = static_cast<float>(y - iYCen);
                s.m_I = s.m_ISmoothed = static_cast<float>(raw);
                float var = 0;
                xrayc::FrmQVarClass::frmQVar(static_cast<int>(raw), &var);
                s.m_var = var;
                s.m_class = (!bgActive(b[row + x]) || v == 0xFFFFFFFFu) ? SkewPixel::CLASS_IGNORE
                                                                        : SkewPixel::CLASS_BG;
            }
        }
        set.m_nused = n;
        set.smooth();
        int usable = 0;
        for (int i = 0; i < n; ++i) usable += px[i].isClassBG();
        if (usable >= iMinPoints) return n;
        nyadd = (3 * nyadd + 1) / 2;
        nxadd = (3 * nxadd + 1) / 2;
        if (xrayc::dbgGetLevel() >= 10)
            std::printf("INCREASING BG BOX %d %d %d %d %d %d %d %d %d %d\n", xmin, xmax, ymin, ymax,
                        x0, x1, y0, y1, x1 - x0 + 1, y1 - y0 + 1);
        if (nxadd >= ncols / 4 || nyadd >= nrows / 4) return 0;
    }
}

int bgfFitPlane(const SkewPixels* q, BgfPlane* coeff) {
    const SkewPixel* px = q->data();
    const int nused = q->nused();
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0, si = 0, sxi = 0, syi = 0, sv = 0;
    for (int i = 0; i < nused; ++i) {
        const SkewPixel& s = px[i];
        if (s.m_class != SkewPixel::CLASS_BG || !(s.m_var > 0)) continue;
        const double x = s.m_x, y = s.m_y, v = s.m_I;
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        syy += y * y;
        si += v;
        sxi += x * v;
        syi += y * v;
        sv += s.m_var;
    }
    if (n <= 3) return -1;
    // one weight for all: the inverse of the mean pixel variance
    const double w = n / sv;
    BgfFPPerThreadStruct& r = bgfFPRecs.mine();
    xrayc::DMatrix& a = r.amat;
    xrayc::DVector& b = r.bmat;
    a(0, 0) = w * sxx;
    a(0, 1) = w * sxy;
    a(0, 2) = w * sx;
    a(1, 0) = w * sxy;
    a(1, 1) = w * syy;
    a(1, 2) = w * sy;
    a(2, 0) = w * sx;
    a(2, 1) = w * sy;
    a(2, 2) = w * n;
    b(0) = w * sxi;
    b(1) = w * syi;
    b(2) = w * si;
    xrayc::mthLinSolveGJ(&a, &b);
    coeff->m_npts = static_cast<int>(n);
    coeff->m_A = b(0);
    coeff->m_B = b(1);
    coeff->m_C = b(2);
    coeff->m_AVar = a(0, 0);
    coeff->m_BVar = a(1, 1);
    coeff->m_CVar = a(2, 2);
    double chi2 = 0;
    for (int i = 0; i < nused; ++i) {
        const SkewPixel& s = px[i];
        if (s.m_class != SkewPixel::CLASS_BG || !(s.m_var > 0)) continue;
        const double d = s.m_I - (b(0) * s.m_x + b(1) * s.m_y + b(2));
        chi2 += d * d / s.m_var;
    }
    coeff->m_GoF2 = chi2 / n;
    return 0;
}

int bgfMarkPlaneOutliers(SkewPixels* q) {
    double s0, v0, s1, v1;
    return q->deskew(&s0, &v0, &s1, &v1, true);
}

int bgfComputePlaneBG(const xrayc::XCFrame<unsigned int>* p, int iXCen, int iYCen, int x0, int y0,
                      int x1, int y1, BgfPlane* coeff) {
    *coeff = BgfPlane();
    SkewPixels* q = nullptr;
    const int nq = bgfGatherPlane(p, MIN_GATHERED_PIXELS, iXCen, iYCen, x0, y0, x1, y1, &q);
    if (nq <= 0) return nq;
    const int marked = bgfMarkPlaneOutliers(q);
    const int nBG = nq - (marked == -1 ? 0 : marked);
    if (nBG < MIN_UNMARKED_PIXELS) return 0;
    if (bgfFitPlane(q, coeff) != 0 || (marked < 0 && marked != -1)) {
        *coeff = BgfPlane();
        return 0;
    }
    return nBG;
}

// ---- building the initial background ----

namespace {

BGF_FRAMEINFOFUNC mFrameInfo = nullptr;

// Frame-header reading asked of the build before the program registered its reader.
class BgfErrNoFrameInfo : public BgfErr {
  public:
    explicit BgfErrNoFrameInfo(int line)
        : BgfErr(13, line, "No frame-header reader registered for the initial background") {}
};

// One slice of the initial background's average over pixels [from, to).
struct alignas(64) AverageSlice {
    static void entry(void* args) {
        auto* r = static_cast<AverageSlice*>(args);
        int64_t nAvPts = 0;
        int nLarge = 0;
        for (int j = r->from; j < r->to; ++j) {
            const int64_t n = r->num[j];
            uint64_t v = 0;
            if (n > 0) {
                v = static_cast<uint64_t>((r->sum[j] + n / 2) / n);
                nAvPts += n;
            } else {
                v = r->b[j] > r->iMax ? static_cast<uint64_t>(kMax31)
                                      : static_cast<uint64_t>(r->scale) * r->b[j];
            }
            // bit 31 marks pixels outside the active mask: larger values are topped
            if (v > static_cast<uint64_t>(kMax31)) v = kMax31;
            if (n > 0 && v >= 0x1000000u) ++nLarge;
            r->b[j] = static_cast<uint32_t>(v);
        }
        r->nAvPts = nAvPts;
        r->nLarge = nLarge;
        r->m_bHasResult = true;
    }

    uint32_t* b = nullptr;
    const int64_t* sum = nullptr;
    const uint16_t* num = nullptr;
    int from = 0, to = 0;
    int64_t scale = 0;
    unsigned int iMax = 0;
    int64_t nAvPts = 0;
    int nLarge = 0;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

// n copies of v in a vector whose fresh storage asks for huge pages. The values are set on
// every computing thread, which also spreads the first touch of the fresh pages.
template <class T>
void hugeFilled(xrayc::MemUnsetVector<T>* vec, size_t n, T v) {
    if (vec->capacity() < n) {
        vec->reserve(n);
        xrayc::memAdviseHuge(vec->data(), n * sizeof(T));
    }
    vec->resize(n);  // left unset
    xrayc::memFillOnPool(vec->data(), n, v);
}

// The build reads frames past the run's end; the run keeps the end-of-run record it had.
class KeepEndOfRun {
  public:
    KeepEndOfRun() : m_saved(frqEOF()) {}
    ~KeepEndOfRun() { frqEOF() = m_saved; }
    KeepEndOfRun(const KeepEndOfRun&) = delete;
    KeepEndOfRun& operator=(const KeepEndOfRun&) = delete;

  private:
    FrameQueueEOF m_saved;
};

// a - b brought into -180..180 degrees.
double angleDiff(double a, double b) {
    double d = std::fmod(a - b, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d < -180.0) d += 360.0;
    return d;
}

void clearAngles(SangAngles* a) {
    a->m_2theta = a->m_omega = a->m_phi = a->m_chi = 0.0;
    a->m_bphiscan = false;
    for (float& v : a->m_angs) v = 0.0f;
}

void setAngles(SangAngles* a, const float* ang, bool phiscan) {
    a->m_2theta = ang[0];
    a->m_omega = ang[1];
    a->m_phi = ang[2];
    a->m_chi = ang[3];
    a->m_bphiscan = phiscan;
    for (int k = 0; k < 4; ++k) a->m_angs[k] = ang[k];
}

// The index of the scan angle among 2-theta, omega, phi, chi.
int scanIndex(bool phiscan) {
    return phiscan ? 2 : 1;
}

std::unique_ptr<xrayc::XCFrame<unsigned int>> newBackgroundFrame(int nrows, int ncols) {
    std::unique_ptr<xrayc::XCFrame<unsigned int>> f;
    try {
        f = std::make_unique<xrayc::XCFrame<unsigned int>>("ZENTA BG Frame", nrows, ncols);
    } catch (const std::bad_alloc&) {
        throw BgfErrFrameAlloc(__LINE__);
    }
    // every pixel is written before it is read, most often first by one thread
    xrayc::memPopulateOnPool(f->data(), static_cast<size_t>(nrows) * ncols * sizeof(unsigned int));
    f->header().put(xrayc::hdrNPIXELBYTES, 4);
    return f;
}

std::string fixed2(float v) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(2) << std::setw(10) << v;
    return os.str();
}

template <class T>
std::string plain(T v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// The state that one build's steps share: the caller's arguments and results, the per-pixel
// work vectors and the pass totals.
struct IBgBuild {
    xrayc::XCFrame<unsigned int>* frame;
    const std::string& file;
    const std::string& dflt;
    int nrows, ncols;
    bool bIsVKT;
    int nframes;
    float in_bgrange;
    bool bNoInterleave;
    int iInterleave;
    // the caller's results
    int& nseries;
    int& nsummed;
    int& nshort;
    float& time1;
    SangAngles& start_angles;
    SangAngles& avangles;
    float& timesum;
    float& rangesum;
    float& med_circle;
    std::string& errstr;
    BGF_PUTLINEFUNC PUTLINE;
    BGF_PUTWARNFUNC PUTWARN;
    // per pixel: the smallest scaled value of pass 1, the sum and count of pass 2's accepted values
    size_t npix = 0;
    xrayc::MemUnsetVector<uint32_t> minPixel{};
    xrayc::MemUnsetVector<int64_t> sumPixel{};
    xrayc::MemUnsetVector<uint16_t> numPixels{};
    double timeout_used = 0.0;
    // pass 1's sum and count of minima: pass 2's acceptance threshold
    int64_t fAvMinQ = 0, fNMin = 0;
    // the pass's target range and the first used frame's values the others must match
    float R = 0.0f;
    float first2theta = 0.0f, firstChi = 0.0f;
    bool firstPhiScan = false;
    FrameScale lastScale{};
};

// What the frame-header reader gives of one used frame.
struct UsedFrame {
    float time = 0, w = 0, r = 0, coin = 1;
    int frows = 0, fcols = 0;
    SangAngles a{};
};

void setUpBuild(IBgBuild& b, int nexp, double timeout) {
    b.nshort = 0;
    b.errstr.clear();
    b.med_circle = -9999.0f;
    b.npix = static_cast<size_t>(b.nrows) * b.ncols;
    hugeFilled(&b.minPixel, b.npix, 0x7FFFFFFFu);
    hugeFilled(&b.sumPixel, b.npix, int64_t{0});
    hugeFilled(&b.numPixels, b.npix, uint16_t{0});
    xrayc::memFillOnPool(b.frame->data(), b.npix, 0u);
    xrayc::FrmQVarClass::frmQVarInit(nexp);
    b.timeout_used = timeout;
    b.R = b.in_bgrange;
    b.lastScale = frameScale(0.0f);
}

void startPass(IBgBuild& b) {
    intoInitFrameNumber();
    b.nseries = b.nsummed = 0;
    b.rangesum = b.timesum = 0.0f;
    clearAngles(&b.avangles);
    clearAngles(&b.start_angles);
}

// How reading a frame of the series went: read, the series ended there (later reads no longer
// wait), or a frame that is there could not be read, which fails the build.
enum class FrameRead { Read, Ended, Failed };

// Reads the frame into the background object.
FrameRead readFrame(IBgBuild& b, const std::string& name) {
    try {
        if (frqReadFrame(name, b.dflt, b.timeout_used, b.frame, true, b.bIsVKT) == 0)
            return FrameRead::Read;
        b.errstr = "Initial BG: can't read frame, " + name;
    } catch (const xrayc::XCErr& e) {
        // a frame that is there but cannot be read is no end of the series
        b.errstr = "Initial BG: can't read " + name + "; " + e.what();
        if (xrayc::dbgGetLevel() >= 10) xrayc::dbgout << "Exception: " << e.what() << xrayc::endd;
        b.PUTLINE(b.errstr);
        return FrameRead::Failed;
    }
    b.timeout_used = 0.0;
    b.nshort = b.nseries;
    return FrameRead::Ended;
}

// The menu's overrides go into the header first, and the frame number advances.
UsedFrame readFrameInfo(xrayc::XCFrame<unsigned int>* frame) {
    intoApplyAdvancedMenuOverrides(&frame->header());
    intoIncrementFrameNumber();
    UsedFrame u;
    float reqtime = 0, linear = 1;
    int mon = 0;
    mFrameInfo(frame, &u.time, &reqtime, &u.a, &u.w, &u.r, &u.frows, &u.fcols, &mon, nullptr,
               nullptr, &u.coin, &linear);
    return u;
}

// The first used frame gives the start angles, the values the others must match, the nominal
// time, and the pass's target range: at least 10 used frames, at most 20 with interleave or
// 100 without.
void takeFirstFrame(IBgBuild& b, const UsedFrame& u, int iPass) {
    setAngles(&b.start_angles, u.a.m_angs, u.a.m_bphiscan);
    b.first2theta = u.a.m_angs[0];
    b.firstChi = u.a.m_angs[3];
    b.firstPhiScan = u.a.m_bphiscan;
    b.time1 = u.time;
    b.R = b.in_bgrange;
    const float W = std::max(std::fabs(u.w), 0.01f);
    if (std::trunc(b.in_bgrange) / W < 10.0f)
        b.R = static_cast<float>(b.iInterleave) * std::fabs(u.w) * 10.0f;
    const int maxframes = b.bNoInterleave ? 100 : 20;
    if (std::trunc(b.R) / W > static_cast<float>(maxframes))
        b.R = static_cast<float>(b.iInterleave * maxframes) * std::fabs(u.w);
    if (iPass == 1)
        b.PUTLINE("Initial background range (deg) = " + fixed2(b.R) +
                  ", interleave = " + std::to_string(b.iInterleave));
}

// Why the frame cannot join the first used frame's background, or nullptr.
const char* disagreement(const IBgBuild& b, const UsedFrame& u) {
    if (std::fabs(angleDiff(u.a.m_angs[0], b.first2theta)) > 0.015)
        return "Initial BG: frames have different 2-thetas at ";
    if (std::fabs(angleDiff(u.a.m_angs[3], b.firstChi)) > 0.015)
        return "Initial BG: frames have different chi values at ";
    if (u.a.m_bphiscan != b.firstPhiScan) return "Initial BG: frames have different scan axes at ";
    if (u.frows != b.nrows || u.fcols != b.ncols)
        return "Initial BG: frames have different sizes at ";
    if (u.time <= 0.0f) return "Initial BG: frame taken for zero time: ";
    return nullptr;
}

// Time, range and angles, each angle brought within half a turn of the start's.
void addToTotals(IBgBuild& b, const UsedFrame& u) {
    b.timesum += u.time;
    b.rangesum += std::fabs(u.r) * static_cast<float>(b.iInterleave);
    for (int k = 0; k < 4; ++k) {
        const float ref = b.start_angles.m_angs[k];
        const float v = ref + static_cast<float>(angleDiff(u.a.m_angs[k], ref));
        b.avangles.m_angs[k] += v;
    }
}

// Pass 1 keeps each pixel's minimum; pass 2 sums the values near it, below 25 times the mean
// minimum.
void passStep(IBgBuild& b, int iPass, float coin) {
    b.lastScale = frameScale(coin);
    const int is = static_cast<int>(b.lastScale.scale);
    int64_t s = 0, n = 0;
    if (iPass == 1) {
        bgfIBgPass(1, b.frame, is, b.lastScale.iMax, 0.0f, &s, &n, &b.minPixel, &b.sumPixel,
                   &b.numPixels);
        b.fAvMinQ += s;
        b.fNMin += n;
    } else {
        const float thresh = b.fNMin > 0
                                 ? static_cast<float>(25.0 * static_cast<double>(b.fAvMinQ) /
                                                      static_cast<double>(b.fNMin))
                                 : 0.0f;
        bgfIBgPass(2, b.frame, is, b.lastScale.iMax, thresh, &s, &n, &b.minPixel, &b.sumPixel,
                   &b.numPixels);
    }
}

// One used frame; false when it disagrees with the first.
bool sumFrame(IBgBuild& b, int iPass, const std::string& name) {
    const UsedFrame u = readFrameInfo(b.frame);
    if (b.nsummed == 0) takeFirstFrame(b, u, iPass);
    if (const char* bad = disagreement(b, u)) {
        b.errstr = bad + name;
        b.PUTLINE(b.errstr);
        return false;
    }
    addToTotals(b, u);
    passStep(b, iPass, u.coin);
    ++b.nsummed;
    return true;
}

// A pass that has what it wants needs no next name (a single unnumbered frame).
bool passComplete(const IBgBuild& b, int iPass) {
    return (iPass > 1 && b.nshort > 0 && b.nseries >= b.nshort) || b.rangesum >= b.R ||
           b.nseries >= b.nframes;
}

bool nextName(IBgBuild& b, std::string* name) {
    std::string next;
    if (xrayc::frnNextName(*name, &next, false) != 0) {
        b.errstr = "Initial BG: no next name in series: " + *name;
        b.PUTWARN(1, true, b.errstr);
        return false;
    }
    *name = next;
    return true;
}

// One pass over the series, every iInterleave-th frame used; false when the build fails.
bool runPass(IBgBuild& b, int iPass) {
    startPass(b);
    std::string name = b.file;
    for (;;) {
        const FrameRead r = readFrame(b, name);
        if (r == FrameRead::Failed) return false;
        // the series ended: the pass ends, the build fails when nothing was summed
        if (r == FrameRead::Ended) return b.nsummed != 0;
        const int j = b.nseries++;
        if (j % b.iInterleave == 0 && !sumFrame(b, iPass, name)) return false;
        if (passComplete(b, iPass)) return true;
        if (!nextName(b, &name)) return false;
    }
}

// The pixels of each row inside the inscribed circle, (x - cc)^2 + (y - cr)^2 <= cr^2. The test
// is exact in doubles, so a row's pixels inside form one run, found from the square root's
// estimate and settled by the test itself.
std::vector<BgfSpan> inscribedSpans(int nrows, int ncols) {
    const double cr = (nrows - 1) / 2.0, cc = (ncols - 1) / 2.0;
    std::vector<BgfSpan> spans;
    for (int y = 0; y < nrows; ++y) {
        const double dy2 = (y - cr) * (y - cr);
        auto inside = [&](int x) { return (x - cc) * (x - cc) + dy2 <= cr * cr; };
        const double h = std::sqrt(std::max(cr * cr - dy2, 0.0));
        int x0 = std::clamp(static_cast<int>(std::ceil(cc - h)), 0, ncols);
        int x1 = std::clamp(static_cast<int>(std::floor(cc + h)), -1, ncols - 1);
        while (x0 > 0 && inside(x0 - 1)) --x0;
        while (x0 < ncols && x0 <= x1 && !inside(x0)) ++x0;
        while (x1 < ncols - 1 && inside(x1 + 1)) ++x1;
        while (x1 >= x0 && !inside(x1)) --x1;
        if (x1 < x0) continue;
        const int64_t row = static_cast<int64_t>(y) * ncols;
        spans.push_back({row + x0, row + x1 + 1});
    }
    return spans;
}

// The median of the summed counts inside the inscribed circle: the upper median, as the
// middle element of their sorted list.
void medianInCircle(IBgBuild& b) {
    const std::vector<BgfSpan> spans = inscribedSpans(b.nrows, b.ncols);
    int64_t n = 0;
    for (const BgfSpan& s : spans) n += s.to - s.from;
    if (n > 0)
        b.med_circle = static_cast<float>(bgfKthSmallest(b.sumPixel.data(), spans, n / 2)) / 256.0f;
}

void warnShortSeries(const IBgBuild& b) {
    if (b.rangesum >= b.R) return;
    if (b.nsummed <= 1) {
        b.PUTWARN(2, false, "WARNING: Initial BG was computed from a single frame.");
        b.PUTWARN(2, true, "   Best-plane BG may be a better option, if not already enabled");
    } else {
        b.PUTWARN(2, true, "WARNING:  Short frame series.  Initial BG may be poor.");
    }
}

// The average of the accepted values; a pixel with none keeps the last frame's, on the same
// scale. Pixels of 64K counts and more are reported. Returns the number of values averaged.
int64_t averageAccepted(IBgBuild& b) {
    const int nslices =
        runSliced<AverageSlice>(static_cast<int>(b.npix), [&](AverageSlice* r, int from, int to) {
            r->b = b.frame->data();
            r->sum = b.sumPixel.data();
            r->num = b.numPixels.data();
            r->from = from;
            r->to = to;
            r->scale = b.lastScale.scale;
            r->iMax = b.lastScale.iMax;
        });
    int64_t nAvPts = 0;
    int nLarge = 0;
    for (int k = 0; k < nslices; ++k) {
        const AverageSlice& r = workerRecords<AverageSlice>()[static_cast<size_t>(k)];
        nAvPts += r.nAvPts;
        nLarge += r.nLarge;
    }
    if (nLarge > 0) b.PUTWARN(2, true, "WARNING:  Initial BG has large pixels -- check ._ib file.");
    std::ostringstream os;
    os << "Number of BG pixels >= 64K:      " << std::setw(10) << nLarge;
    if (nLarge == 0)
        b.PUTLINE(os.str());
    else
        b.PUTWARN(3, true, os.str());
    return nAvPts;
}

xrayc::FrmDetType detectorType() {
    xrayc::FrmDetType etype = xrayc::FRM_MULTIWIRE;
    float rn = 0, epa = 0, epp = 0;
    int ibias = 0, ifull = 0;
    xrayc::frmGetEsdParams(&etype, &rn, &epa, &epp, &ibias, &ifull);
    return etype;
}

// A 5 x 5 median, except for the multiwire, FRM_LYNECCD and counting-pixel types (0, 2, 3).
void smoothBackground(IBgBuild& b, xrayc::FrmDetType etype) {
    if (etype != xrayc::FRM_MULTIWIRE && etype != xrayc::FRM_LYNECCD && etype != xrayc::FRM_MIRAL)
        xrayc::imgMedian(b.frame, 2);
}

// The caller's range is that of the used frames alone, its angles plain averages.
void finishTotals(IBgBuild& b) {
    b.rangesum /= static_cast<float>(b.iInterleave);
    const float nAv = static_cast<float>(std::max(b.nsummed, 1));
    for (float& v : b.avangles.m_angs) v /= nAv;
    setAngles(&b.avangles, b.avangles.m_angs, b.start_angles.m_bphiscan);
}

// The written angles span the range about the average scan angle.
void writeHeader(IBgBuild& b, int64_t nAvPts) {
    xrayc::XCHdr& h = b.frame->header();
    h.put(xrayc::hdrTITLE, std::string("Initial Background"));
    h.put(xrayc::hdrTYPE, std::string("INITIAL BACKGROUND V5.5"));
    h.put(xrayc::hdrELAPSED_REQ, b.time1);
    const double actual = b.nsummed > 0 ? static_cast<double>(nAvPts) * b.timesum /
                                              (static_cast<double>(b.npix) * b.nsummed)
                                        : 0.0;
    h.put(xrayc::hdrELAPSED_ACT, static_cast<float>(actual));
    h.put(xrayc::hdrCUMULATIVE, b.timesum);
    h.put(xrayc::hdrNFRAMES, b.nsummed);
    const int pb[2] = {4, 1};
    h.put(xrayc::hdrNPIXELBYTES2, pb, 2);
    const int ov[3] = {0, 0, 0};
    h.put(xrayc::hdrNOVERFLOWS3, ov, 3);
    std::string N, fname;
    xrayc::fnmMask(b.file, "A", &N);
    xrayc::fnmMerge(N, "._ib", &fname);
    h.put(xrayc::hdrFILENAME, fname);
    h.put(xrayc::hdrRANGE, std::fabs(b.rangesum));
    h.put(xrayc::hdrANGLES, b.start_angles.m_angs, 4);
    float st[4], en[4];
    const int k = scanIndex(b.start_angles.m_bphiscan);
    for (int i = 0; i < 4; ++i) st[i] = en[i] = b.avangles.m_angs[i];
    st[k] -= 0.5f * std::fabs(b.rangesum);
    en[k] += 0.5f * std::fabs(b.rangesum);
    // the start item holds the scan angle alone
    h.put(xrayc::hdrSTART, st[k]);
    h.put(xrayc::hdrENDING, en, 4);
    h.put(xrayc::hdrPROGRAM, std::string(PgmProgramName));
}

}  // namespace

namespace {

constexpr int kDigitBits = 11;
constexpr int kDigits = 1 << kDigitBits;

// One slice of spans: the largest value, or the counts of one digit among the values whose
// higher digits are the prefix found so far.
struct alignas(64) DigitSlice {
    static void entry(void* args) {
        auto* r = static_cast<DigitSlice*>(args);
        if (r->shift < 0) {
            int64_t mn = 0, mx = 0;
            int64_t n = 0;
            for (int i = r->from; i < r->to; ++i) {
                const BgfSpan& s = (*r->spans)[static_cast<size_t>(i)];
                for (int64_t j = s.from; j < s.to; ++j) {
                    mn = std::min(mn, r->base[j]);
                    mx = std::max(mx, r->base[j]);
                }
                n += s.to - s.from;
            }
            r->negative = mn < 0;
            r->max = static_cast<uint64_t>(mx);
            r->n = n;
        } else {
            std::fill(r->counts.begin(), r->counts.end(), 0);
            const int high = r->shift + kDigitBits;
            for (int i = r->from; i < r->to; ++i) {
                const BgfSpan& s = (*r->spans)[static_cast<size_t>(i)];
                for (int64_t j = s.from; j < s.to; ++j) {
                    const uint64_t v = static_cast<uint64_t>(r->base[j]);
                    // a shift of 64 is undefined: the top digit has no prefix to match
                    if (high < 64 && (v >> high) != r->prefix) continue;
                    ++r->counts[(v >> r->shift) & (kDigits - 1)];
                }
            }
        }
        r->m_bHasResult = true;
    }

    const int64_t* base = nullptr;
    const std::vector<BgfSpan>* spans = nullptr;
    int from = 0, to = 0;
    int shift = -1;  // -1: the largest value and the count
    uint64_t prefix = 0;
    std::vector<int64_t> counts = std::vector<int64_t>(kDigits);
    uint64_t max = 0;
    int64_t n = 0;
    bool negative = false;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

int digitPass(const int64_t* base, const std::vector<BgfSpan>& spans, int shift, uint64_t prefix) {
    return runSliced<DigitSlice>(static_cast<int>(spans.size()),
                                 [&](DigitSlice* r, int from, int to) {
                                     r->base = base;
                                     r->spans = &spans;
                                     r->from = from;
                                     r->to = to;
                                     r->shift = shift;
                                     r->prefix = prefix;
                                 });
}

}  // namespace

int64_t bgfKthSmallest(const int64_t* base, const std::vector<BgfSpan>& spans, int64_t k) {
    const int nslices = digitPass(base, spans, -1, 0);
    const std::vector<DigitSlice>& recs = workerRecords<DigitSlice>();
    uint64_t mx = 0;
    int64_t n = 0;
    bool negative = false;
    for (int i = 0; i < nslices; ++i) {
        mx = std::max(mx, recs[static_cast<size_t>(i)].max);
        n += recs[static_cast<size_t>(i)].n;
        negative |= recs[static_cast<size_t>(i)].negative;
    }
    if (k < 0 || k >= n) throw BgfErr(14, __LINE__, "Rank outside the values");
    // the digits are those of the values as unsigned numbers
    if (negative) throw BgfErr(16, __LINE__, "A negative value among those to rank");
    int bits = 0;
    while (bits < 64 && (mx >> bits) != 0) ++bits;
    // the digits from the top one down; the prefix is the value's digits found so far
    uint64_t prefix = 0;
    for (int shift = std::max((bits + kDigitBits - 1) / kDigitBits - 1, 0) * kDigitBits; shift >= 0;
         shift -= kDigitBits) {
        const int used = digitPass(base, spans, shift, prefix);
        int d = 0;
        for (; d < kDigits - 1; ++d) {
            int64_t c = 0;
            for (int i = 0; i < used; ++i) c += recs[static_cast<size_t>(i)].counts[d];
            if (k < c) break;
            k -= c;
        }
        prefix = (prefix << kDigitBits) | static_cast<uint64_t>(d);
    }
    return static_cast<int64_t>(prefix);
}

void bgfSetFrameInfoSource(BGF_FRAMEINFOFUNC f) {
    mFrameInfo = f;
}

int BGFrame::bgfMakeInitialBgPass(const std::string& file, const std::string& dflt, int nrows,
                                  int ncols, int nexp, double timeout, bool bIsVKT,
                                  bool bSuppressMIRAL, int nframes, float in_bgrange,
                                  bool bNoInterleave, int* nseries, int* nsummed, int* nshort,
                                  int* nInterleaveUsed, float* time1, SangAngles* start_angles,
                                  SangAngles* avangles, float* timesum, float* rangesum,
                                  float* med_circle, std::string* errstr, BGF_PUTLINEFUNC PUTLINE,
                                  BGF_PUTWARNFUNC PUTWARN) {
    if (mFrameInfo == nullptr) throw BgfErrNoFrameInfo(__LINE__);
    xrayc::XCFrame<unsigned int>* frame = m_pframe.get();
    if (frame == nullptr || frame->ny() != nrows || frame->nx() != ncols)
        throw BgfErrNoBackground(__LINE__);
    IBgBuild b{.frame = frame,
               .file = file,
               .dflt = dflt,
               .nrows = nrows,
               .ncols = ncols,
               .bIsVKT = bIsVKT,
               .nframes = nframes,
               .in_bgrange = in_bgrange,
               .bNoInterleave = bNoInterleave,
               .iInterleave = bNoInterleave ? 1 : 2,
               .nseries = *nseries,
               .nsummed = *nsummed,
               .nshort = *nshort,
               .time1 = *time1,
               .start_angles = *start_angles,
               .avangles = *avangles,
               .timesum = *timesum,
               .rangesum = *rangesum,
               .med_circle = *med_circle,
               .errstr = *errstr,
               .PUTLINE = PUTLINE,
               .PUTWARN = PUTWARN};
    *nInterleaveUsed = b.iInterleave;
    setUpBuild(b, nexp, timeout);
    for (int iPass = 1; iPass <= 2; ++iPass)
        if (!runPass(b, iPass)) return -1;

    const xrayc::FrmDetType etype = detectorType();
    if (etype == xrayc::FRM_MIRAL && !bSuppressMIRAL) medianInCircle(b);
    warnShortSeries(b);
    const int64_t nAvPts = averageAccepted(b);
    smoothBackground(b, etype);
    finishTotals(b);
    writeHeader(b, nAvPts);
    return 0;
}

int BGFrame::bgfMakeInitialBG(const std::string& file, const std::string& dflt, int nrows,
                              int ncols, int nexp, double timeout, bool bIsVKT, bool bSuppressMIRAL,
                              int nframes, float in_bgrange, int* nsummed, int* nshort,
                              float* time1, SangAngles* start_angles, SangAngles* avangles,
                              float* timesum, float* rangesum, std::string* errstr,
                              BGF_PUTLINEFUNC PUTLINE, BGF_PUTWARNFUNC PUTWARN) {
    KeepEndOfRun keep;
    float bgrange = in_bgrange;
    float med_circle = -9999.0f;
    int nseries = 0, nInter = 0;
    const bool bNoInterleave = nframes < 9;
    int st = bgfMakeInitialBgPass(file, dflt, nrows, ncols, nexp, timeout, bIsVKT, bSuppressMIRAL,
                                  nframes, bgrange, bNoInterleave, &nseries, nsummed, nshort,
                                  &nInter, time1, start_angles, avangles, timesum, rangesum,
                                  &med_circle, errstr, PUTLINE, PUTWARN);
    if (med_circle >= -9990.0f) {
        if (med_circle < 4.0f) {
            const std::string text = "Initial BG is weak; median in inscribed circle is " +
                                     plain(med_circle) + " count" +
                                     (med_circle == 1.0f ? "." : "s.");
            PUTLINE("");
            PUTWARN(3, false, text);
            PUTWARN(3, true, "Attempting to incorporate more frames to help mask determination...");
            PUTLINE("");
            bgrange = med_circle <= 2.0f ? 9999.0f : 4.0f * bgrange;
            st = bgfMakeInitialBgPass(file, dflt, nrows, ncols, nexp, timeout, bIsVKT,
                                      bSuppressMIRAL, nframes, bgrange, true, &nseries, nsummed,
                                      nshort, &nInter, time1, start_angles, avangles, timesum,
                                      rangesum, &med_circle, errstr, PUTLINE, PUTWARN);
        }
    } else if (!bNoInterleave && nInter == 2 && *nsummed <= 7 && *nshort >= 2) {
        PUTLINE("");
        PUTWARN(3, true, "Too few frames in initial BG; recomputing without interleave...");
        PUTLINE("");
        int discard = 0;
        st = bgfMakeInitialBgPass(file, dflt, nrows, ncols, nexp, 0.0, bIsVKT, bSuppressMIRAL,
                                  *nshort, bgrange, true, &nseries, nsummed, &discard, &nInter,
                                  time1, start_angles, avangles, timesum, rangesum, &med_circle,
                                  errstr, PUTLINE, PUTWARN);
    }
    return st;
}

int bgfInit(const std::string& file, const std::string& dflt, int nrows, int ncols, int nexp,
            int iformat, float ttm, float monroll, double timeout, bool bIsVKT, int nframes,
            float in_bgrange, const std::string& outdir, std::string* bgname, int* nsummed,
            int* nshort, float* time1, SangAngles* start_angles, SangAngles* avangles,
            float* timesum, float* rangesum, float* vnorm, std::string* errstr,
            BGF_PUTLINEFUNC PUTLINE, BGF_PUTWARNFUNC PUTWARN) {
    errstr->clear();
    mTTM = ttm;
    mRoll = monroll;
    *nshort = 0;
    BGFrame* bg = bgfFrame();
    bg->setFrame(nullptr);
    bg->setFrame(newBackgroundFrame(nrows, ncols));

    std::string F, D;
    bool bDyn = false, bExists = false, fatal = false;
    const bool bMakeNew =
        bgfParseInputName(*bgname, iformat, outdir, "._ib", file, &F, &D, &bDyn, &bExists, &fatal);
    *errstr = F;
    *bgname = F;

    bool makeNew = bMakeNew;
    if (!bMakeNew) {
        makeNew = true;
        std::string opened;
        int ier = 0;
        bool read = false;
        try {
            xrayc::XCFile f = xrayc::fraIOpen(F, D, "rb", &opened, &ier);
            if (ier == 0) {
                *errstr = opened;
                bg->frame()->read(f, false);
                xrayc::fraClose(f);
                read = true;
            }
        } catch (const xrayc::XCErr&) {
            if (fatal) throw;
        }
        if (!read && fatal && ier != 0) throw xrayc::FraErrBadInd(__LINE__);
        if (!read) {
            PUTWARN(3, true, "INFO:  Can't open " + F + ". Making new ._ib file.");
        } else {
            PUTLINE(" ");
            PUTLINE("Initial BG read from " + opened);
            xrayc::XCFrame<unsigned int>* b = bg->frame();
            // counts to counts x 256; counts that would reach bit 31 are topped
            for (int j = 0; j < b->nEl(); ++j)
                b->data()[j] = b->data()[j] >= (1u << 23) ? 0x7FFFFFFFu : b->data()[j] << 8;
            const xrayc::XCHdr& h = b->header();
            const std::string type = h.gets(xrayc::hdrTYPE);
            if (type.size() < 20 ||
                xrayc::strCompare(type.substr(0, 20), "INITIAL BACKGROUND V", true, INT_MAX) != 0) {
                if (fatal) throw BgfErrOldIBG(__LINE__);
                PUTWARN(3, true, "INFO:  Previous ._ib is old version.  Making new one.");
            } else if (h.geti(xrayc::hdrNROWS) != nrows || h.geti(xrayc::hdrNCOLUMNS) != ncols ||
                       b->ny() != nrows || b->nx() != ncols) {
                if (fatal) throw BgfErrSizeIBG(__LINE__);
                *errstr = "Initial BG frame is wrong size.  Making new one.";
                PUTWARN(3, true, *errstr);
            } else {
                makeNew = false;
                *time1 = h.getf(xrayc::hdrELAPSED_REQ);
                *timesum = h.getf(xrayc::hdrCUMULATIVE);
                *rangesum = h.getf(xrayc::hdrRANGE);
                *nsummed = h.geti(xrayc::hdrNFRAMES);
                float ang[4] = {0, 0, 0, 0};
                h.get(xrayc::hdrANGLES, ang, 4);
                const bool phiscan = h.geti(xrayc::hdrAXIS) == 3;
                setAngles(start_angles, ang, phiscan);
                ang[scanIndex(phiscan)] += 0.5f * *rangesum;
                setAngles(avangles, ang, phiscan);
            }
        }
    }

    if (makeNew) {
        // a file read and rejected may have left the frame another size
        if (!bMakeNew) bg->setFrame(newBackgroundFrame(nrows, ncols));
        std::string leF, leD;
        bool lDyn = false, lExists = false, lFatal = false;
        bgfParseInputName("$LE", iformat, outdir, "._le", file, &leF, &leD, &lDyn, &lExists,
                          &lFatal);
        const int st = bg->bgfMakeInitialBG(
            file, dflt, nrows, ncols, nexp, timeout, bIsVKT, lExists, nframes, in_bgrange, nsummed,
            nshort, time1, start_angles, avangles, timesum, rangesum, errstr, PUTLINE, PUTWARN);
        if (st != 0) return st;
        xrayc::XCHdr& h = bg->frame()->header();
        h.put(xrayc::hdrPROGRAM, std::string(PgmProgramName));
        writeBackground(F, D, nullptr, iformat, lateIfWanted(LateInitialBG));
        PUTLINE(" ");
        PUTLINE("Initial BG frame written to " + F);
        h.put(xrayc::hdrTITLE, std::string("Background"));
        h.put(xrayc::hdrTYPE, std::string("BACKGROUND V5.5"));
    }

    *vnorm = *timesum == 0.0f ? 1.0f : std::fabs(*rangesum) * 60.0f / *timesum;
    PUTLINE(" ");
    PUTLINE("Nominal time per frame (s):          " + plain(*time1));
    PUTLINE("Intensity normalization in deg/min:  " + plain(*vnorm));
    PUTLINE("Output intensities are multiplied by this value");
    PUTLINE("   to place on scale of 1 min/deg");
    errstr->clear();
    return 0;
}
