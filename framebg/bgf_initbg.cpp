// The initial background of a run: the passes over its first frames (minimum, sum and count
// of every pixel), the k-th smallest for the median, and the averaged background written.
#include <iomanip>

#include "console/list_lib.h"
#include "framebg/bgf_internal.h"
#include "framebg/bgf_lib.h"
#include "framebg/frq_lib.h"
#include "framebg/into_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/frn_lib.h"

using namespace bgfi;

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
    const xrayc::FrmQVarTables& qv = xrayc::frmQVarTables();
    for (int j = iFrom; j < iTo; ++j) {
        const uint32_t fj = f[j];
        float var = 0.0f;
        if (fj < static_cast<uint32_t>(xrayc::FrmQVarClass::QSIZE)) {
            var = qv.QVar[fj];
        } else {
            float cps = 0, varcps = 0;
            // at or above full scale: no background value
            if (!xrayc::frmVariance(static_cast<float>(fj), qv.Qnexp, &var, &cps, &varcps, 1.0f))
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

// ---- building the initial background ----

namespace {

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
        r->unset.clear();
        int64_t nAvPts = 0;
        int nLarge = 0;
        for (int j = r->from; j < r->to; ++j) {
            const int64_t n = r->num[j];
            uint64_t v = 0;
            if (n > 0) {
                v = static_cast<uint64_t>((r->sum[j] + n / 2) / n);
                nAvPts += n;
            } else if (r->b[j] > r->iMax) {
                v = kMax31;  // no data on the last frame either
            } else {
                // Every value lay well above the pixel's least, as under a spot that stayed
                // through all the frames: the last frame's value would be the spot's. Its
                // neighbours give its level once all are averaged.
                r->unset.push_back(j);
                continue;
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
    std::vector<int> unset;  // pixels with no accepted value, left for their neighbours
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

// Reads the frame into the background object. The run's last frame is whole once it is there:
// the frame after it lies past the run and need not come. A frame found missing stays so for
// the run (the reader's end-of-run record), which waits for it no more.
FrameRead readFrame(IBgBuild& b, const std::string& name) {
    const bool ownFile = b.bIsVKT || b.nseries + 1 >= b.nframes;
    try {
        if (frqReadFrame(name, b.dflt, b.timeout_used, b.frame, true, ownFile) == 0)
            return FrameRead::Read;
        b.errstr = "Initial BG: can't read frame, " + name;
    } catch (const xrayc::XCErr& e) {
        // a frame that is there but cannot be read is no end of the series
        b.errstr = "Initial BG: can't read " + name + "; " + e.what();
        if (xrayc::dbgGetLevel() >= 10)
            xrayc::dbgStream() << "Exception: " << e.what() << xrayc::endd;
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
    bgfState().mFrameInfo(frame, &u.time, &reqtime, &u.a, &u.w, &u.r, &u.frows, &u.fcols, &mon,
                          nullptr, nullptr, &u.coin, &linear);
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

// The level of a pixel with no accepted value: the median of its averaged neighbours in the
// smallest square about it where they fill at least half of the square (a spot that stayed on
// the pixel may cover its nearest ones too), else the mean of all averaged pixels. *all
// caches that mean: -1 until worked out, -2 when no pixel was averaged, and then the result
// is false.
bool neighboursLevel(const IBgBuild& b, int j, double* all, std::vector<uint32_t>* scratch,
                     uint32_t* level) {
    const int ncols = b.frame->nx(), nrows = b.frame->ny();
    const uint32_t* v = b.frame->data();
    const uint16_t* num = b.numPixels.data();
    const int x = j % ncols, y = j / ncols;
    for (int r = 2; r <= 64; r *= 2) {
        const int x0 = std::max(x - r, 0), x1 = std::min(x + r, ncols - 1);
        const int y0 = std::max(y - r, 0), y1 = std::min(y + r, nrows - 1);
        scratch->clear();
        for (int yy = y0; yy <= y1; ++yy)
            for (int xx = x0; xx <= x1; ++xx) {
                const size_t i = static_cast<size_t>(yy) * ncols + xx;
                if (num[i] > 0) scratch->push_back(v[i]);
            }
        const size_t area = static_cast<size_t>(x1 - x0 + 1) * static_cast<size_t>(y1 - y0 + 1);
        if (scratch->size() >= 8 && 2 * scratch->size() >= area) {
            auto mid = scratch->begin() + static_cast<std::ptrdiff_t>(scratch->size() / 2);
            std::nth_element(scratch->begin(), mid, scratch->end());
            *level = *mid;
            return true;
        }
    }
    if (*all == -1.0) {
        double s = 0;
        int64_t n = 0;
        for (size_t i = 0; i < b.npix; ++i)
            if (num[i] > 0) {
                s += v[i];
                ++n;
            }
        *all = n > 0 ? s / static_cast<double>(n) : -2.0;
    }
    if (*all < 0.0) return false;
    *level = static_cast<uint32_t>(std::llround(*all));
    return true;
}

// The average of the accepted values. A pixel with none takes its neighbours' level
// (neighboursLevel), or, when no pixel had any, the last frame's value on the same scale.
// Pixels of 64K counts and more are reported. Returns the number of values averaged.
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
    // The neighbours read are averaged ones only, so the order of filling does not matter.
    double all = -1.0;
    std::vector<uint32_t> scratch;
    uint32_t* px = b.frame->data();
    for (int k = 0; k < nslices; ++k) {
        for (const int j : workerRecords<AverageSlice>()[static_cast<size_t>(k)].unset) {
            uint32_t level = 0;
            if (!neighboursLevel(b, j, &all, &scratch, &level)) {
                const uint64_t last = static_cast<uint64_t>(b.lastScale.scale) * px[j];
                level = static_cast<uint32_t>(std::min<uint64_t>(last, kMax31));
            }
            px[j] = level;
        }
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
    bgfState().mFrameInfo = f;
}

int BGFrame::bgfMakeInitialBgPass(const std::string& file, const std::string& dflt, int nrows,
                                  int ncols, int nexp, double timeout, bool bIsVKT,
                                  bool bSuppressMIRAL, int nframes, float in_bgrange,
                                  bool bNoInterleave, int* nseries, int* nsummed, int* nshort,
                                  int* nInterleaveUsed, float* time1, SangAngles* start_angles,
                                  SangAngles* avangles, float* timesum, float* rangesum,
                                  float* med_circle, std::string* errstr, BGF_PUTLINEFUNC PUTLINE,
                                  BGF_PUTWARNFUNC PUTWARN) {
    if (bgfState().mFrameInfo == nullptr) throw BgfErrNoFrameInfo(__LINE__);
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
    BgfState& bs = bgfState();
    bs.mTTM = ttm;
    bs.mRoll = monroll;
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
            xrayc::XCFile f = openRunFrame(F, D, &opened, &ier);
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
        writeBackground(F, D, nullptr, iformat, true);
        PUTLINE(" ");
        PUTLINE(runFrameWritten("Initial BG frame", F));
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
