// The shared state and helpers of the running background's files: the error family, the
// fixed-point scale, the 3.5-sigma acceptance test and its limits, the slicing of work over
// the computing threads, the per-pixel kernel the update and the offsets share, and the
// frame-file writing. Internal to framebg/: callers use framebg/bgf_lib.h.
// The module's mutable state is the one BgfState record (bgfState(), defined in bgf_lib.cpp),
// written only by the bgf_*.cpp files on the main thread.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framebg/bgf_lib.h"
#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "geometry/ori_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/thr_lib.h"

namespace bgfi {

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
        : BgfErr(1, line, "Not enough memory for background frame") {
        setNoMemory();
    }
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

// The aperture frame the last run of an INTEGRATE command used, offered to the next run.
struct LastXA {
    std::string m_name;
    std::string m_dflt;
};

// The fixed-point scale of a frame and the largest raw value it may hold: a raw value f takes
// part only when it is at most `limit`, which also keeps it below 2^31 as a signed value.
struct FrameScale {
    int64_t scale;
    unsigned int iMax;
    unsigned int limit;
};

inline FrameScale frameScaleOf(int iFrameScale, unsigned int iMaxUnscaledPixel) {
    return {iFrameScale, iMaxUnscaledPixel, std::min(iMaxUnscaledPixel, 0x7FFFFFFFu)};
}

inline FrameScale frameScale(float s) {
    int is = 256;
    if (!(s <= 0.0f)) {
        const double x = std::floor(static_cast<double>(s) * 256.0 + 0.5);
        if (!(x >= 1.0 && x <= static_cast<double>(INT_MAX))) throw BgfErrFrameScale(__LINE__, s);
        is = static_cast<int>(x);
    }
    return frameScaleOf(is, 0xFFFFFFFFu / static_cast<unsigned int>(is));
}

// Rounds half away from zero, held to the int range.
inline int roundAway(double x) {
    const double r = x >= 0.0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
    if (!(r >= static_cast<double>(INT_MIN))) return INT_MIN;
    if (r > static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(r);
}

// Variance of background levels beyond the table: rare, kept out of the pixel loops.
[[gnu::noinline]] inline float varianceBeyondTable(int64_t index) {
    float var = 0.0f, cps = 0.0f, varcps = 0.0f;
    xrayc::frmVariance(static_cast<float>(index), xrayc::frmQVarTables().Qnexp, &var, &cps, &varcps,
                       1.0f);
    return var;
}

// The acceptance test shared by the update and the offsets: the scaled frame value v against
// the background b brought to the frame's level by the offset o, at 3.5 sigma. qvar is the
// frame library's variance table, taken once before the pixel loop.
inline bool accepted(int64_t v, int64_t b, int64_t o, const float* qvar) {
    const int64_t q = b - o;
    const int64_t dif = v - q;
    if (dif >= -1 && dif <= 1) return true;
    const int64_t index = q <= 0 ? 0 : (q + BGFrame::HALF_QSCALE) >> BGFrame::LG_QSCALE;
    const float var = index < xrayc::FrmQVarClass::QSIZE ? qvar[index] : varianceBeyondTable(index);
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

// The background module's state, made afresh by bgfInitializeIntegration at the start of an
// INTEGRATE command (keeping only the frame-header reader registered at start-up); bgfTerm
// releases the run's frame at the end of each run. Written by: bgf_lib.cpp (the frame,
// mFractionUpdated with a new frame), bgf_initbg.cpp (mTTM, mRoll, mFrameInfo),
// bgf_activemask.cpp (mLastXA), bgf_update.cpp (mFractionUpdated, mSliceLimits,
// roughBalance), bgf_offsets.cpp (mSliceLimits, the balances' shares), bgf_mask.cpp
// (sumTRUEs), bgf_write.cpp (mHoldFrames); accept and sliceStarts by the helpers below.
// Everything here is touched on the main thread only; the slices read mSliceLimits while the
// main thread waits for them.
struct BgfState {
    BGFrame frame;                   // the running background, bgfFrame()
    float mFractionUpdated = -1.0f;  // smoothed share of pixels updated per frame; < 0 none yet
    // Monochromator two-theta and roll of the run, written into older-format frame files.
    float mTTM = 12.17f;
    float mRoll = 0.0f;
    LastXA mLastXA;
    BGF_FRAMEINFOFUNC mFrameInfo = nullptr;  // the frame-header reader registered at start-up
    std::unique_ptr<AcceptTable> accept;     // the acceptance limits, made on first use
    const uint32_t* mSliceLimits = nullptr;  // the limits the slices of one call use
    std::vector<int> sliceStarts;            // runSliced's cut of the items
    // The rows of a frame's update and offsets: one pixel costs the same in every row, so what
    // the threads' times tell apart is the speed of their processors.
    xrayc::ThrSliceBalance rowBalance;
    // The samples of the rough offset's slices, by how fast each thread has been: integer
    // sums, the same wherever the slices start.
    xrayc::ThrSliceBalance roughBalance;
    std::vector<std::vector<int>> sumTRUEs;  // the majority filter's counts, one per slice
    bool mHoldFrames = false;                // while a BgfRunFrames lives
};

// The one instance.
BgfState& bgfState();

inline uint32_t acceptLimit(float var) {
    const double V = static_cast<double>(var) * kSig2Accept;
    if (!(V >= 0.0)) return 1;
    if (V >= 4503599627370496.0) return kAskDouble;  // 2^52
    int64_t t = static_cast<int64_t>(std::sqrt(V));
    while (static_cast<double>(t + 1) * static_cast<double>(t + 1) <= V) ++t;
    while (t > 0 && static_cast<double>(t) * static_cast<double>(t) > V) --t;
    return static_cast<uint32_t>(std::max<int64_t>(t, 1));
}

// Main thread only: the limits for the variance table as it is now.
inline const uint32_t* acceptLimits() {
    std::unique_ptr<AcceptTable>& made = bgfState().accept;
    if (!made) made = std::make_unique<AcceptTable>();
    AcceptTable* t = made.get();
    const float* q = xrayc::frmQVarTables().QVar;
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
        return accepted(v, b, o, xrayc::frmQVarTables().QVar);
    const uint64_t adif = static_cast<uint64_t>(dif < 0 ? -dif : dif);
    const uint32_t l = lim[index];
    if (adif <= l) return true;
    if (l == kAskDouble) [[unlikely]]
        return accepted(v, b, o, xrayc::frmQVarTables().QVar);
    return false;
}

inline xrayc::XCFrame<unsigned int>& backgroundFor(const xrayc::XCFrame<unsigned int>* p) {
    xrayc::XCFrame<unsigned int>* bg = bgfFrame()->frame();
    if (bg == nullptr || p == nullptr || bg->nx() != p->nx() || bg->ny() != p->ny())
        throw BgfErrNoBackground(__LINE__);
    return *bg;
}

// The worker records of one operation, one per computing thread; made and grown on the main
// thread only, and kept for the process's life. Per-thread scratch of each slice type (most
// types are local to one file), so they stay outside BgfState.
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

// The filler of a pass of count slices for thrRunSlices: slice k's record, its flags cleared,
// set up by fill(&rec, from, to). The records are grown to count first.
template <class Rec, class Fill>
auto sliceFill(int count, Fill& fill) {
    std::vector<Rec>& recs = workerRecords<Rec>();
    if (static_cast<int>(recs.size()) < count) recs.resize(count);
    return [&recs, &fill](int k, int from, int to) {
        Rec& r = recs[k];
        r.m_bHasResult = false;
        r.m_bHasErr = false;
        fill(&r, from, to);
    };
}

// Raises the first error the count slices kept.
template <class Rec>
void raiseSliceError(int count) {
    const std::vector<Rec>& recs = workerRecords<Rec>();
    for (int k = 0; k < count; ++k) {
        if (recs[k].m_bHasErr) throw recs[k].m_err;
        if (!recs[k].m_bHasResult) throw BgfErr(11, __LINE__, "A background slice gave no result");
    }
}

// Sets up the records of count slices, slice k over [starts[k], starts[k + 1]), with fill; runs
// slice 0 here and slice k on pool worker k - 1, waits for them (also when slice 0 raised: the
// workers use the records) and raises the first error a slice kept or raised.
template <class Rec, class Fill>
void runSlices(const int* starts, int count, Fill fill) {
    auto fillRec = sliceFill<Rec>(count, fill);
    xrayc::thrRunSlices(&Rec::entry, workerRecords<Rec>().data(), starts, count, fillRec);
    raiseSliceError<Rec>(count);
}

// Cuts n items into contiguous slices of ceil(n / N) for N computing threads and runs them
// (runSlices). Returns the number of slices.
template <class Rec, class Fill>
int runSliced(int n, Fill fill, int maxThreads = 0) {
    int nt = std::max(1, xrayc::thrGetComputingThreads());
    if (maxThreads > 0) nt = std::min(nt, maxThreads);
    std::vector<int>& starts = bgfState().sliceStarts;
    const int count = xrayc::thrSliceStarts(n, nt, xrayc::ThrSliceRule::Chunks, &starts);
    runSlices<Rec>(starts.data(), count, fill);
    return count;
}

// As runSliced, with every computing thread's slice of the n rows as long as balance gives
// it from the threads' speeds in the calls before; only for work whose result does not depend
// on where the slices start.
template <class Rec, class Fill>
int runBalanced(int n, xrayc::ThrSliceBalance& balance, Fill fill) {
    if (n <= 0) return 0;
    const int count = std::min(std::max(1, xrayc::thrGetComputingThreads()), n);
    auto fillRec = sliceFill<Rec>(count, fill);
    balance.run(&Rec::entry, workerRecords<Rec>().data(), n, count, fillRec);
    raiseSliceError<Rec>(count);
    return count;
}

// The per-pixel loops of the update and the offsets run over spans of this many pixels without a
// branch that depends on the pixel values, so that they vectorise; the rare pixels they cannot
// decide (values beyond 32 bits, a level beyond the variance table, a limit that asks for the
// double-precision test) are flagged and decided one by one afterwards, exactly as the
// acceptance test does.
constexpr size_t kSpan = 1024;

// The per-pixel loops work in 32-bit lanes: a pixel is narrow when its scaled frame value
// and its background are at most 2^30 and the offset at most 2^28 in size, so that every
// difference and sum of the test and the update fits a signed 32-bit integer. Wider pixels
// are decided one by one.
constexpr uint32_t kNarrow = 1u << 30;
constexpr int64_t kNarrowOffset = 1 << 28;

// The bounds of the narrow pixels for a frame scale and an offset: the frame values up to
// *fmax and the backgrounds below *bmax (none when the offset is too large).
inline void narrowBounds(uint32_t scale, int64_t o, uint32_t* fmax, uint32_t* bmax) {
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

// The exact sums of the global offset over every second pixel of a row of n pixels; slow
// pixels are left out and flagged in slow[] (one per sampled pixel).
struct OffsetSums {
    int64_t sf = 0;
    int64_t sb = 0;
    int64_t n = 0;
    int64_t nslow = 0;
};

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

inline bool sizeIs(const xrayc::XCHdr& h, int nrows, int ncols) {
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

// The initial background and the new mask of an INTEGRATE run, held while a BgfRunFrames
// lives: each written to a temporary beside its file on a thread of its own, which takes the
// file's name only when the run's results are put in place.
enum RunFrame { RunInitialBG, RunMask, RunFrameCount };
// Outside BgfState: each owns the writer thread that the caller waits for, so it is neither
// copied nor made afresh while a write may be running. The first failure a settle met stays
// until the outer BgfRunFrames goes, so that no commit puts what is left in place.
struct HeldFailure {
    std::string target;  // empty while none failed
    std::string why;
};
struct HeldFrames {
    xrayc::XCLateCommit frame[RunFrameCount];
    HeldFailure failed;
};
inline HeldFrames& heldFrames() {
    static HeldFrames h;
    return h;
}
inline xrayc::XCLateCommit& heldFrame(RunFrame f) {
    return heldFrames().frame[f];
}
inline bool holdingFrames() {
    return bgfState().mHoldFrames;
}
// The listing's line for a frame given to writeRunFrame: a held frame takes its name only with
// the run's reflections, and a run that fails or is stopped leaves the earlier file.
inline std::string runFrameWritten(const std::string& what, const std::string& name) {
    return holdingFrames() ? what + " will be written to " + name + " with the run's reflections"
                           : what + " written to " + name;
}
// Opens a frame file of the run for reading (fraIOpen, "rb"): the temporary that holds the
// run's own new frame of that name, its write waited for, else the file itself. *opened is the
// name the file goes by (the frame's own for a held one) and *ier as fraIOpen sets them; what
// the wait or the open raises passes on.
xrayc::XCFile openRunFrame(const std::string& name, const std::string& dflt, std::string* opened,
                           int* ier);

// A frame file of the run: held when a BgfRunFrames lives, else written at once.
template <class T>
void writeRunFrame(RunFrame which, const std::string& name, const std::string& dflt,
                   std::shared_ptr<xrayc::XCFrame<T>> f, xrayc::FrameFormat fmt) {
    if (!holdingFrames()) {
        writeFrameFile(name, dflt, f.get(), fmt);
        return;
    }
    xrayc::XCLateCommit& held = heldFrame(which);
    std::string why;
    if (held.temp().open(name, dflt, true, &why) != 0) throw BgfErrWrite(__LINE__, name, why);
    held.startWriting(
        [f = std::move(f), fmt](xrayc::XCFile& file) { f->write(file, fmt, false, true); }, true);
}

// The circle inscribed in a frame: whether a pixel lies outside it, and clearing every pixel
// that does.
inline bool outsideCircle(int r, int c, float R, float C) {
    const float dc = c - C, dr = r - R;
    return R * R < dc * dc + dr * dr;
}

inline void clearOutsideCircle(xrayc::XCFrame<unsigned char>* pmask, int nrows, int ncols) {
    const float R = (nrows - 1) / 2.0f, C = (ncols - 1) / 2.0f;
    unsigned char* p = pmask->data();
    for (int r = 0; r < nrows; ++r)
        for (int c = 0; c < ncols; ++c)
            if (outsideCircle(r, c, R, C)) p[static_cast<size_t>(r) * ncols + c] = 0;
}

// The value of an active pixel in a mask.
constexpr unsigned char kActive = 127;

// The 2-theta (degrees) of a raw position.
inline float twoTheta(float x, float y, const Orientation& ori, float swing,
                      xrayc::XCVector<float>* r) {
    float tt = 0.0f;
    geoXYToR(CoordXYGeo(CoordXYRaw(x, y)), ori, swing, r, &tt, nullptr);
    return tt;
}

// A key word of the input names, in any case.
inline bool isKeyword(const std::string& s, const char* kw) {
    return xrayc::strCompare(s, kw, true, INT_MAX) == 0;
}

// The background as counts into a frame file of format iformat (100 for the newer one), with
// title when given; as the run's initial background (writeRunFrame) with bRunFrame, else at once.
void writeBackground(const std::string& bgname, const std::string& dflt, const std::string* title,
                     int iformat, bool bRunFrame);

}  // namespace bgfi
