// The frame offsets against the running background: the sums over the sampled pixels, the
// global offset over every second row and column, and the individual offsets.
#include "framebg/bgf_internal.h"
#include "framebg/bgf_lib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/simd_lib.h"

using namespace bgfi;

namespace {

// Adds up frame and background values over every iDecimation-th pixel that testPixel takes, and
// flags in slow[] the ones offsetRows has to test again. slow[] is indexed by sample, not by
// pixel, so it needs (n + iDecimation - 1) / iDecimation entries: n = 5 with a step of 2 gives 3,
// for pixels 0, 2 and 4.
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
        // A pixel that is not taken adds zero instead of causing a branch, so the loop body stays
        // the same for each lane.
        sf += take ? v : 0u;
        sb += take ? bj : 0u;
        cnt += take;
        slow[k] = sl;
        nslow += sl;
    }
    return {sf, sb, cnt, nslow};
}

// Handles the rows from iFrom up to but not including iTo. The three outputs are written only
// after the last row, so an exception on the way leaves them as the caller set them.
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
    const float* qvar = xrayc::frmQVarTables().QVar;
    int64_t n = 0, sf = 0, sb = 0;
    // One flag per sample: a span of iDecimation * kSpan pixels has at most kSpan of them.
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
            // Second pass over the flagged samples, skipped when the span has none. It repeats the
            // test one pixel at a time with accepted(), the variance table and a 64-bit offset,
            // and adds what passes to the same sums.
            for (size_t k = 0; s.nslow > 0 && k < (len + iDecimation - 1) / iDecimation; ++k) {
                const size_t j = row + c0 + iDecimation * k;
                const int64_t v = fs.scale * f[j];
                if (!slow[k] || !accepted(v, b[j], o, qvar)) continue;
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

void bgfComputeOffsetRows(const xrayc::XCFrame<unsigned int>* p, int iFrom, int iTo,
                          int iFrameScale, unsigned int iMaxUnscaledPixel, int iRoughOffset,
                          int* noff, int64_t* sumFrame, int64_t* sumBg) {
    offsetRows(p, iFrom, iTo, iFrameScale, iMaxUnscaledPixel, iRoughOffset, noff, sumFrame, sumBg,
               acceptLimits());
}

// An exception must not leave the thread's entry function, so it is kept in the record.
// m_bHasResult is set only once the sums are complete.
void bgfComputeOffsetRowsThread::entry(void* args) {
    auto* r = static_cast<bgfComputeOffsetRowsThread*>(args);
    try {
        offsetRows(r->m_p, r->m_iFrom, r->m_iTo, r->m_iFrameScale, r->m_iMaxUnscaledPixel,
                   r->m_iRoughOffset, &r->m_nOff, &r->m_sumFrame, &r->m_sumBg,
                   bgfState().mSliceLimits);
        r->m_bHasResult = true;
    } catch (const std::exception& e) {
        keepError(r, e);
    }
}

// Returns the mean of background minus frame over the sampled pixels, that is, what must be added
// to the scaled frame to reach the background. Sums of 1000 (frame) and 1200 (background) over 100
// pixels give +2.
double bgfComputeGlobalOffset(const xrayc::XCFrame<unsigned int>* p, float framescale,
                              int iRoughOffset) {
    const FrameScale fs = frameScale(framescale);
    backgroundFor(p);
    BgfState& st = bgfState();
    // Must be set before the slices start, because each entry() reads the limits from the shared
    // state.
    st.mSliceLimits = acceptLimits();
    const int n = runBalanced<bgfComputeOffsetRowsThread>(
        p->ny(), st.rowBalance, [&](bgfComputeOffsetRowsThread* r, int from, int to) {
            r->m_p = p;
            r->m_iFrom = from;
            r->m_iTo = to;
            r->m_iFrameScale = static_cast<int>(fs.scale);
            r->m_iMaxUnscaledPixel = fs.iMax;
            r->m_iRoughOffset = iRoughOffset;
            // Zeroed for each run, since a slice that throws writes no sums of its own and would
            // otherwise add whatever the record held.
            r->m_nOff = 0;
            r->m_sumFrame = 0;
            r->m_sumBg = 0;
        });
    const std::vector<bgfComputeOffsetRowsThread>& recs =
        workerRecords<bgfComputeOffsetRowsThread>();
    // The slice sums are integers, so the totals do not depend on where the rows were divided.
    int64_t noff = 0, sf = 0, sb = 0;
    for (int k = 0; k < n; ++k) {
        noff += recs[k].m_nOff;
        sf += recs[k].m_sumFrame;
        sb += recs[k].m_sumBg;
    }
    // With no accepted pixel the offset is 0, which also avoids a division by zero.
    if (noff == 0) return 0.0;
    return static_cast<double>(sb - sf) / static_cast<double>(noff);
}

// The rough offset divides samples rather than rows and has its own balance, so the shares have to
// go to both.
void bgfSetRowShares(const std::vector<double>& shares) {
    BgfState& st = bgfState();
    st.rowBalance.setShares(shares);
    st.roughBalance.setShares(shares);
}

// The background argument is ignored; the module's own background is used. m_have_offset becomes
// true even when no pixel was accepted and the offset is 0.
float FrqOffset::updateOffset(const xrayc::XCFrame<unsigned int>* p, float framescale,
                              const xrayc::XCFrame<unsigned int>* /*bg*/, int iRoughOffset) {
    m_offset = static_cast<float>(bgfComputeGlobalOffset(p, framescale, iRoughOffset));
    m_have_offset = true;
    return m_offset;
}

// Averages background minus frame over a box around the spot, widening the box until MIN_POINTS
// pixels are accepted. Unlike the global offset it uses every row and column of the box. On
// failure it returns false with *bgoffset set to 0.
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
    const float* qvar = xrayc::frmQVarTables().QVar;
    // The margin is a quarter of the spot's extent, rounded up and kept within 2 to 10 pixels: x0
    // = 100 and x1 = 119 give (19 + 3) / 4 = 5.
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
                if (!accepted(v, bj, o, qvar)) continue;
                sf += v;
                sb += bj;
                ++n;
            }
        }
        if (n >= MIN_POINTS) {
            *bgoffset = static_cast<float>(static_cast<double>(sb - sf) / n);
            return true;
        }
        // Grows each margin by about half, for example 5, 8, 12, 18. Starting from at least 2, it
        // rises on each pass.
        nxadd = (3 * nxadd + 1) / 2;
        nyadd = (3 * nyadd + 1) / 2;
        if (xrayc::dbgGetLevel() >= 10)
            std::printf("INCREASING BG BOX %d %d %d %d %d %d %d %d %d %d\n", xmin, xmax, ymin, ymax,
                        x0, x1, y0, y1, x1 - x0 + 1, y1 - y0 + 1);
        // Ends the search once a margin reaches a quarter of the frame. The margin is tested, not
        // the box, because clipping at the frame's edge can keep the box small however far the
        // margin grows.
        if (nxadd >= ncols / 4 || nyadd >= nrows / 4) {
            *bgoffset = 0.0f;
            return false;
        }
    }
}
