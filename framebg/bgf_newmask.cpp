// A new active-pixel mask made from the background: the sine-theta frame, the threshold curve
// over its bins, and the mask of the pixels above it, median-filtered and shrunk.
#include "framebg/bgf_internal.h"
#include "framebg/bgf_lib.h"
#include "shell/cfgcmd.h"

using namespace bgfi;

namespace {

constexpr int NBINS = 64;
constexpr int MAXPASSES = 3;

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
        // per-thread scratch, outside the module's state record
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
    if (nbins > 0) runSlices<CurveBinSlice>(binStarts.data(), nMedianSlices, median);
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
