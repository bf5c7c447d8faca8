// Filters of the active-pixel mask: the median over columns, the shrinking of the active
// region, and the resolution limit that clears pixels beyond a resolution.
#include "framebg/bgf_internal.h"
#include "framebg/bgf_lib.h"
#include "xrayc/perthread.h"

using namespace bgfi;

// ---- mask filters ----

namespace {

// Upper limit of the disc radius in bgfShrinkActiveMask; a larger nshrink is cut to it.
constexpr int MAXHALF = 15;
// Column step at which the resolution limit evaluates twoTheta exactly; the columns between are
// interpolated.
constexpr int NGRID = 32;

// Stores 0 into a mask byte that neighbouring erosion slices may also clear.
inline void clearShared(unsigned char* p) {
    // Discs near a slice edge reach into rows of the next slice, so two threads may write one
    // byte. Both store 0 and the erosion reads only its copy, so the order is irrelevant and
    // relaxed atomics suffice.
    std::atomic_ref<unsigned char>(*p).store(0, std::memory_order_relaxed);
}

// The row-count vectors of the majority filter, one per computing thread; main thread only.
std::vector<std::vector<int>>& sumTRUEs() {
    return bgfState().sumTRUEs;
}

// Prefix counts of the erosion, per pool thread (per-thread scratch, outside BgfState).
struct ShrinkScratch {
    // Grows but is never cleared, so it holds stale rows; the erosion may read only rows that its
    // current call has filled.
    std::vector<int> ring;
};
xrayc::XCPerThread<ShrinkScratch> mShrinkScratch;

// Half-width of the disc at each row offset k from -n to n, rounded down. For n = 3 the widths are
// 0, 2, 2, 3, 2, 2, 0, which makes a disc of 29 pixels.
void makeDisc(int n, xrayc::XCVector<int>* ncircle) {
    ncircle->resize(2 * n + 1, -n);
    for (int k = -n; k <= n; ++k)
        (*ncircle)(k) = static_cast<int>(std::sqrt(static_cast<double>(n * n - k * k)));
}

}  // namespace

// iFrom and iTo bound the left edges of the windows, and the output lies nHalf further right. Only
// temp is read, so slices can write the mask side by side. Pixels closer than nHalf to the frame
// edge have no full window and keep their value.
void bgfMedFilterMaskCols(xrayc::XCFrame<unsigned char>* pmask,
                          const xrayc::XCVector<unsigned char>& temp, std::vector<int>* sumTRUEs,
                          int iFrom, int iTo, int nHalf) {
    const int ncols = pmask->nx(), nrows = pmask->ny();
    const int m = 2 * nHalf + 1;
    // The count must exceed T: with nHalf = 1, m is 3 and T is 5, so a pixel becomes active from 6
    // of 9 upwards.
    const int T = (m * m + 1) / 2;
    const int iCEnd = std::min(iTo, ncols - m + 1);
    if (iFrom >= iCEnd || nrows < m) return;
    const int W = iCEnd - iFrom;
    // The window counts of the last m rows (a ring) and their running sum down each column:
    // each output pixel costs a few additions, and the frame is read row by row.
    sumTRUEs->assign(static_cast<size_t>(m + 1) * W, 0);
    // The running sums occupy the extra row behind the m ring rows.
    int* S = sumTRUEs->data() + static_cast<size_t>(m) * W;
    const unsigned char* t = temp.data();
    unsigned char* out = pmask->data();
    for (int r = 0; r < nrows; ++r) {
        int* H = sumTRUEs->data() + static_cast<size_t>(r % m) * W;
        // Slot r % m still holds row r - m, which has just left the window, so it must be
        // subtracted before it is overwritten. With m = 3, row 3 first removes row 0.
        if (r >= m)
            for (int i = 0; i < W; ++i) S[i] -= H[i];
        const unsigned char* row = t + static_cast<size_t>(r) * ncols + iFrom;
        int cnt = 0;
        for (int k = 0; k < m; ++k) cnt += row[k] != 0;
        H[0] = cnt;
        for (int i = 1; i < W; ++i) {
            // Moving the window one column adds the pixel entering on the right and drops the one
            // leaving on the left.
            cnt += (row[i + m - 1] != 0) - (row[i - 1] != 0);
            H[i] = cnt;
        }
        for (int i = 0; i < W; ++i) S[i] += H[i];
        // The first full window ends at row m - 1 and belongs to its centre row: for nHalf = 3,
        // row 6 gives output row 3.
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
        // An exception leaving a thread's entry would end the program, so it is kept in the record
        // instead.
        keepError(r, e);
    }
}

void bgfMedFilterMaskAllCols(xrayc::XCFrame<unsigned char>* pmask,
                             const xrayc::XCVector<unsigned char>& temp, int nHalf) {
    std::vector<std::vector<int>>& counts = sumTRUEs();
    const int nt = std::max(1, xrayc::thrGetComputingThreads());
    // The outer vector must reach its size before the slices get pointers to its elements, since a
    // later resize could move them.
    if (static_cast<int>(counts.size()) < nt) counts.resize(nt);
    int k = 0;
    runSliced<bgfMedFilterMaskColsThread>(pmask->nx(),
                                          [&](bgfMedFilterMaskColsThread* r, int from, int to) {
                                              r->m_pmask = pmask;
                                              r->m_temp = &temp;
                                              // Each slice needs a count vector of its own. The
                                              // plain counter k relies on the records being set up
                                              // one after another, and on there being no more
                                              // slices than nt.
                                              r->m_sumTRUEs = &counts[k++];
                                              r->m_iFrom = from;
                                              r->m_iTo = to;
                                              r->m_nHalf = nHalf;
                                          });
}

// Each border or inactive pixel centres a disc. If the disc holds some active pixels but fewer
// than half, the whole disc is cleared in the mask. Lone inactive pixels inside an active region
// therefore do no damage, while the edge of a region is eaten away. Decisions use temp only, so
// they don't depend on what was already cleared.
void bgfShrinkMaskRows(xrayc::XCFrame<unsigned char>* pmask,
                       const xrayc::XCVector<unsigned char>& temp,
                       const xrayc::XCVector<int>& ncircle, int iFrom, int iTo, int nHalf) {
    const int ncols = pmask->nx(), nrows = pmask->ny();
    const int n = nHalf;
    const unsigned char* t = temp.data();
    unsigned char* out = pmask->data();
    // Shifted so that nc[k] is valid for k from -n to n.
    const int* nc = ncircle.data() + n;
    // Prefix counts of the active pixels inside the outermost border, for the 2n + 1 rows of
    // the disc around the current row (a ring), so a disc row's count is one difference.
    const int R = 2 * n + 1, W = ncols + 1;
    std::vector<int>& ring = mShrinkScratch.mine().ring;
    if (ring.size() < static_cast<size_t>(R) * W) ring.resize(static_cast<size_t>(R) * W);
    // Any 2n + 1 consecutive rows fall into different slots, so filling row y + n overwrites only
    // row y - n - 1, which the disc around y no longer needs.
    auto prefix = [&](int yy) { return ring.data() + static_cast<size_t>(((yy % R) + R) % R) * W; };
    auto fill = [&](int yy) {
        if (yy <= 0 || yy >= nrows - 1) return;  // border rows count as outside
        int* P = prefix(yy);
        const unsigned char* row = t + static_cast<size_t>(yy) * ncols;
        P[0] = 0;
        P[1] = 0;
        // P[x + 1] counts the active pixels in columns 0 to x, with the first and last column
        // taken as inactive. A row 1 1 0 1 1 gives P = 0, 0, 1, 1, 2, 2.
        for (int x = 1; x < ncols - 1; ++x) P[x + 1] = P[x] + (row[x] != 0);
        P[ncols] = P[ncols - 1];
    };
    // Loads all but the last row of the first disc; the loop adds that one.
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
                // Counted before the row test and without clipping, so disc parts beyond the frame
                // weigh as inactive.
                total += 2 * w + 1;
                const int yy = y + k;
                if (yy <= 0 || yy >= nrows - 1) continue;
                const int* P = prefix(yy);
                active += P[std::min(x + w, ncols - 1) + 1] - P[std::max(x - w, 0)];
            }
            // With n = 1 the disc has 5 pixels: 1 or 2 active ones clear it, 0 or 3 and more leave
            // it.
            if (active <= 0 || active >= total - active) continue;
            for (int k = -n; k <= n; ++k) {
                const int yy = y + k;
                // Border rows are cleared too, although the count above leaves them out.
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
    // Allows one slice per 2 * nHalf rows at most, as discs spill nHalf rows over each slice edge.
    // 100 rows with nHalf = 15 give 3 slices; a very low frame still gets one.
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

// temp is scratch, resized here if needed, and holds the mask as it was before the erosion. With
// nshrink below 1 only the outermost pixel ring is cleared.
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
                // The limits keep both fills inside the row when the frame is narrower than n;
                // they may then overlap.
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
    // The erosion spares discs that are at least half active, so only this step guarantees an
    // inactive border n pixels wide.
    clearBorder(n);
}

// ---- resolution limit ----

namespace {

// One slice of the resolution limit: rows [from, to) of the background.
struct alignas(64) ResolutionSlice {
    static void entry(void* args) {
        auto* r = static_cast<ResolutionSlice*>(args);
        // per-thread scratch, outside the module's state record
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
                    // Pixels already inactive are neither changed nor counted.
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

// Marks active background pixels whose scattering angle exceeds the one for res, and returns how
// many stay active, or 0 without a background frame. The background itself is changed, not a
// separate mask.
int bgfMaskResolution(const Orientation& ori, float swing, float res) {
    xrayc::XCFrame<unsigned int>* bg = bgfFrame()->frame();
    if (bg == nullptr) return 0;
    const float w = static_cast<float>(ori.wave());
    const float q = res / w;
    // Bragg's law in degrees, 2 asin(w / (2 res)). For res = 2 and w = 1 the limit is about 28.96.
    // Holding q at 0.5 or more keeps the asin argument within 1, so a res below half the
    // wavelength gives 180.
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
    // Only the first n records belong to this run.
    for (int k = 0; k < n; ++k)
        count += workerRecords<ResolutionSlice>()[static_cast<size_t>(k)].count;
    return count;
}
