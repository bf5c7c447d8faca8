// The frame step: the running average of every accepted pixel, over the rows in slices, and
// bgfUpdate, which measures the frame's offsets and folds the frame into the background.
#include "framebg/bgf_internal.h"
#include "framebg/bgf_lib.h"
#include "xrayc/simd_lib.h"

using namespace bgfi;

namespace {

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

struct SpanCounts {
    int64_t nupd = 0;
    int64_t ntop = 0;
    int64_t nslow = 0;
};

// The running average over n pixels; slow pixels are left alone and flagged in slow[].
// Besides the accepted pixels, those far below the background's level are taken as well: no
// spot makes a pixel lower, so such a frame says that the background there is too high (a
// spot taken into the initial background, say), and the pixel must come down to the frames'
// level instead of keeping the wrong value for good (from a level where the step cannot top).
// The offsets leave these pixels out. The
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
        // a narrow usable pixel below the background's level (differences fit 32 bits); from
        // below topAt the new value cannot top
        const bool below = !sl & (f[j] <= limit) & bgActive(bj) & (bj < topAt) &
                           (static_cast<int32_t>(v - (bj - static_cast<uint32_t>(o))) < 0);
        const int32_t g = static_cast<int32_t>(v + static_cast<uint32_t>(o));
        const bool upd = (take | below) & (g >= 0);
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
    const float* qvar = xrayc::frmQVarTables().QVar;
    int64_t nu = 0, ntop = 0;
    const uint32_t topAt = 1u << (31 - L);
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
            const bool below = v < static_cast<int64_t>(b[j0 + k]) - o && b[j0 + k] < topAt;
            if (!(below || accepted(v, b[j0 + k], o, qvar)) ||
                !updatePixel(v, o, L, w, half, b + j0 + k, &topped))
                continue;
            ++nu;
            ntop += topped;
        }
    }
    *nupd = static_cast<int>(nu);
    return static_cast<int>(ntop);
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
        r->m_nTopped =
            updateRows(r->m_pframe, r->m_iFrom, r->m_iTo, r->m_iFrameScale, r->m_iMaxUnscaledPixel,
                       r->m_iOff, &r->m_nUpd, bgfState().mSliceLimits);
        r->m_bHasResult = true;
    } catch (const std::exception& e) {
        keepError(r, e);
    }
}

int bgfUpdateAllRows(const xrayc::XCFrame<unsigned int>* pframe, int iFrameScale,
                     unsigned int iMaxUnscaledPixel, int ioff, int* nupd) {
    backgroundFor(pframe);
    BgfState& st = bgfState();
    st.mSliceLimits = acceptLimits();
    const int n = runBalanced<bgfUpdateRowsThread>(pframe->ny(), st.rowBalance,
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

// ---- the frame step ----

namespace {

// The rough offset's sums over every DECIMATION-th of n pixels.
XRAYC_SIMD_CLONES OffsetSums roughSums(const uint32_t* __restrict f, const uint32_t* __restrict b,
                                       size_t n, uint32_t limit, uint32_t scale) {
    // Pixels more than BAD_OFFSET from the background on either side are left out: a spot's
    // tail above it, and below it a background pixel that holds far more than the frames do,
    // which would alone pull the offset up by its whole excess.
    // In 32-bit lanes: a value at most the limit scales to at most 2^32 - 1, and an active
    // background is below 2^31, so that v - b <= BAD_OFFSET is v <= b + BAD_OFFSET without
    // wrapping; where v + BAD_OFFSET wraps, v is far above b and the first test fails. Lanes
    // that fail a test are not taken, whatever they hold.
    uint64_t sf = 0, sb = 0;
    uint32_t cnt = 0;
    for (size_t k = 0; k < (n + DECIMATION - 1) / DECIMATION; ++k) {
        const uint32_t fj = f[DECIMATION * k];
        const uint32_t bj = b[DECIMATION * k];
        const uint32_t v = scale * fj;
        const bool take = (fj <= limit) & bgActive(bj) &
                          (v <= bj + static_cast<uint32_t>(BAD_OFFSET)) &
                          (bj <= v + static_cast<uint32_t>(BAD_OFFSET));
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
        nsamples, bgfState().roughBalance, [&](RoughOffsetSlice* r, int from, int to) {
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
    float& frac = bgfState().mFractionUpdated;
    if (frac < 0.0f)
        frac = h;
    else
        frac = (h + static_cast<float>(N - 1) * frac) / N;

    if (widnom != 0.0f) {
        const int m = std::max(1, static_cast<int>(zsize / std::fabs(widnom) + 0.5f));
        bgfSetVarScale(N, m, frac);
    }
    return ntopped;
}
