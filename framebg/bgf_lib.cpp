#include "framebg/bgf_lib.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <vector>

#include "framebg/dynm_lib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/frm_lib.h"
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

// Cuts n items into contiguous slices of ceil(n / N) for N computing threads, lets fill set up
// each slice's record, runs slice 0 here and slice k on pool worker k - 1, waits for them and
// raises the first error a slice kept. Returns the number of slices.
template <class Rec, class Fill>
int runSliced(int n, Fill fill) {
    if (n <= 0) return 0;
    const int nt = std::max(1, xrayc::thrGetComputingThreads());
    std::vector<Rec>& recs = workerRecords<Rec>();
    if (static_cast<int>(recs.size()) < nt) recs.resize(nt);
    const int slice = (n + nt - 1) / nt;
    int count = 0;
    for (int k = 0; k < nt && k * slice < n; ++k) {
        Rec& r = recs[k];
        r.m_bHasResult = false;
        r.m_bHasErr = false;
        fill(&r, k * slice, std::min(n, (k + 1) * slice));
        ++count;
    }
    for (int k = 1; k < count; ++k) xrayc::thrRunTaskInPool(k - 1, &Rec::entry, &recs[k]);
    Rec::entry(&recs[0]);
    xrayc::thrWaitForTasksInPool(0, count - 1);
    for (int k = 0; k < count; ++k) {
        if (recs[k].m_bHasErr) throw recs[k].m_err;
        if (!recs[k].m_bHasResult) throw BgfErr(11, __LINE__, "A background slice gave no result");
    }
    return count;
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

int updateRows(const xrayc::XCFrame<unsigned int>* pframe, int iFrom, int iTo, int iFrameScale,
               unsigned int iMaxUnscaledPixel, int ioff, int* nupd, const uint32_t* lim) {
    xrayc::XCFrame<unsigned int>& bg = backgroundFor(pframe);
    const FrameScale fs = frameScaleOf(iFrameScale, iMaxUnscaledPixel);
    const int ncols = pframe->nx();
    const int L = bgfFrame()->log2Length();
    const int64_t w = (int64_t(1) << L) - 1;
    const int64_t half = (int64_t(1) << L) / 2;
    const int64_t o = ioff;
    const uint32_t* f = pframe->data();
    uint32_t* b = bg.data();
    int nu = 0, ntop = 0;
    const size_t end = static_cast<size_t>(iTo) * ncols;
    for (size_t j = static_cast<size_t>(iFrom) * ncols; j < end; ++j) {
        const uint32_t fj = f[j];
        const uint32_t bj = b[j];
        if (fj > fs.limit || !bgActive(bj)) continue;
        const int64_t v = fs.scale * fj;
        if (!acceptedByLimit(v, bj, o, lim)) continue;
        const int64_t g = v + o;
        if (g < 0 || g > kMax31) continue;
        ++nu;
        const int64_t S = w * bj + g + half;
        const bool topped = S > kMax31;
        b[j] = topped ? static_cast<uint32_t>(kMax31) : static_cast<uint32_t>(S >> L);
        ntop += topped;
    }
    *nupd = nu;
    return ntop;
}

void offsetRows(const xrayc::XCFrame<unsigned int>* p, int iFrom, int iTo, int iFrameScale,
                unsigned int iMaxUnscaledPixel, int iRoughOffset, int* noff, int64_t* sumFrame,
                int64_t* sumBg, const uint32_t* lim) {
    const xrayc::XCFrame<unsigned int>& bg = backgroundFor(p);
    const FrameScale fs = frameScaleOf(iFrameScale, iMaxUnscaledPixel);
    const int ncols = p->nx();
    const int64_t o = iRoughOffset;
    const uint32_t* f = p->data();
    const uint32_t* b = bg.data();
    int n = 0;
    int64_t sf = 0, sb = 0;
    // Each slice starts at its first even row, so the slices together sample the even rows
    // whatever their boundaries.
    for (int r = iFrom + (iFrom & 1); r < iTo; r += iDecimation) {
        const size_t row = static_cast<size_t>(r) * ncols;
        for (int c = 0; c < ncols; c += iDecimation) {
            const uint32_t fj = f[row + c];
            const uint32_t bj = b[row + c];
            if (fj > fs.limit || !bgActive(bj)) continue;
            const int64_t v = fs.scale * fj;
            if (!acceptedByLimit(v, bj, o, lim)) continue;
            sf += v;
            sb += bj;
            ++n;
        }
    }
    *noff = n;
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
    const int n =
        runSliced<bgfUpdateRowsThread>(pframe->ny(), [&](bgfUpdateRowsThread* r, int from, int to) {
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
    const int n = runSliced<bgfComputeOffsetRowsThread>(
        p->ny(), [&](bgfComputeOffsetRowsThread* r, int from, int to) {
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

int bgfUpdate(bool /*isCCD*/, const xrayc::XCFrame<unsigned int>* pframe, float zsize, float widnom,
              float framescale, int* nupd, FrqOffset* offsets) {
    *nupd = 0;
    offsets->m_offset = 0.0f;
    const FrameScale fs = frameScale(framescale);
    xrayc::XCFrame<unsigned int>& bg = backgroundFor(pframe);
    BGFrame* bgo = bgfFrame();

    // Rough offset from every 7th pixel, so that the global offset's test starts near the
    // frame's level; exact integer sums.
    const uint32_t* f = pframe->data();
    const uint32_t* b = bg.data();
    const size_t npix = static_cast<size_t>(pframe->nx()) * pframe->ny();
    int64_t sf = 0, sb = 0, cnt = 0;
    for (size_t j = 0; j < npix; j += DECIMATION) {
        const uint32_t fj = f[j];
        const uint32_t bj = b[j];
        if (fj > fs.limit || !bgActive(bj)) continue;
        const int64_t v = fs.scale * fj;
        if (v - static_cast<int64_t>(bj) > BAD_OFFSET) continue;
        sf += v;
        sb += bj;
        ++cnt;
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
