// The local plane background: pixels gathered around a spot, a plane fitted to them and its
// outliers marked, on per-thread scratch.
#include "framebg/bgf_internal.h"
#include "framebg/bgf_lib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/mth_lib.h"
#include "xrayc/perthread.h"

using namespace bgfi;

namespace {

// Each pool thread's pixel set and 3 x 3 system, made on its first fit and reused.
struct BgfGPPerThreadStruct {
    SkewPixels pixels{10000};
};
struct BgfFPPerThreadStruct {
    xrayc::DMatrix amat{3, 3, 0, 0};
    xrayc::DVector bmat{3, 0};
};
// Per-thread scratch, outside the module's state record.
constinit xrayc::XCPerThread<BgfGPPerThreadStruct> bgfGPRecs;
constinit xrayc::XCPerThread<BgfFPPerThreadStruct> bgfFPRecs;

// Pixels that must still be CLASS_BG in the box before it stops growing.
const int MIN_GATHERED_PIXELS = 16;
// Least number of box pixels that must remain once the marked ones are subtracted.
const int MIN_UNMARKED_PIXELS = 12;

}  // namespace

// Fills this thread's pixel set from a box around the spot and returns the number of pixels in the
// box, ignored ones included, or 0 if no box small enough has iMinPoints usable pixels. *q points
// to scratch that the next call on the same thread overwrites.
int bgfGatherPlane(const xrayc::XCFrame<unsigned int>* p, int iMinPoints, int iXCen, int iYCen,
                   int x0, int y0, int x1, int y1, SkewPixels** q) {
    const xrayc::XCFrame<unsigned int>& bg = backgroundFor(p);
    SkewPixels& set = bgfGPRecs.mine().pixels;
    *q = &set;
    const int ncols = p->nx();
    const int nrows = p->ny();
    const uint32_t* f = p->data();
    const uint32_t* b = bg.data();
    const xrayc::FrmQVarTables& qv = xrayc::frmQVarTables();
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
        // Here the box itself is limited, even on the first pass: in a frame 1000 pixels wide, a
        // box 250 wide is refused.
        if (nx >= ncols / 4 || ny >= nrows / 4) return 0;
        set.newSpot(nx, ny, SkewPixel::CLASS_BG);
        SkewPixel* px = set.data();
        int n = 0;
        for (int y = ymin; y <= ymax; ++y) {
            const size_t row = static_cast<size_t>(y) * ncols;
            for (int x = xmin; x <= xmax; ++x, ++n) {
                const uint32_t v = f[row + x];
                // Clears the top bit so that the value fits the int passed to the variance lookup.
                // The 0xFFFFFFFF test below needs the unmasked v.
                const uint32_t raw = v & 0x7FFFFFFFu;
                SkewPixel& s = px[n];
                // Coordinates are relative to the spot's centre, so the fitted constant m_C is the
                // background at the centre itself.
                s.m_x = static_cast<float>(x - iXCen);
                s.m_y = static_cast<float>(y - iYCen);
                s.m_I = s.m_ISmoothed = static_cast<float>(raw);
                float var = 0;
                qv.lookup(static_cast<int>(raw), &var);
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
        // Needed besides the box test: for a spot beyond the frame's edge, clipping holds the box
        // at two pixels while only the margin grows.
        if (nxadd >= ncols / 4 || nyadd >= nrows / 4) return 0;
    }
}

// Least-squares fit of I = A x + B y + C through the normal equations, over CLASS_BG pixels with a
// positive variance. Returns 0, or -1 with coeff untouched when there are too few pixels.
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
    // Three pixels fix a plane exactly and leave nothing to judge the fit by, so at least four are
    // required. This also keeps sv above zero for the division that follows.
    if (n <= 3) return -1;
    // one weight for all: the inverse of the mean pixel variance
    const double w = n / sv;
    BgfFPPerThreadStruct& r = bgfFPRecs.mine();
    xrayc::DMatrix& a = r.amat;
    xrayc::DVector& b = r.bmat;
    // All entries are written anew for each fit, because the solve replaces both the matrix and
    // the vector in place.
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
    // Afterwards b holds A, B and C, and the diagonal of a is read as their variances. That works
    // because w is an inverse variance: 100 pixels with variances summing to 2500 give w = 0.04,
    // or 1 / 25.
    xrayc::mthLinSolveGJ(&a, &b);
    coeff->m_npts = static_cast<int>(n);
    coeff->m_A = b(0);
    coeff->m_B = b(1);
    coeff->m_C = b(2);
    coeff->m_AVar = a(0, 0);
    coeff->m_BVar = a(1, 1);
    coeff->m_CVar = a(2, 2);
    // The residuals are weighted by each pixel's own variance, not by the common w, and must cover
    // the same pixels as the sums above.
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

// Gathers, marks outliers, then fits, in that order, since the fit takes only pixels still in
// CLASS_BG. A return of 0 means no plane, and coeff is then in its default state.
int bgfComputePlaneBG(const xrayc::XCFrame<unsigned int>* p, int iXCen, int iYCen, int x0, int y0,
                      int x1, int y1, BgfPlane* coeff) {
    *coeff = BgfPlane();
    SkewPixels* q = nullptr;
    const int nq = bgfGatherPlane(p, MIN_GATHERED_PIXELS, iXCen, iYCen, x0, y0, x1, y1, &q);
    if (nq <= 0) return nq;
    const int marked = bgfMarkPlaneOutliers(q);
    // A result of -1 from the marking counts as no pixels marked.
    const int nBG = nq - (marked == -1 ? 0 : marked);
    if (nBG < MIN_UNMARKED_PIXELS) return 0;
    // Any other negative marking result discards the plane even if the fit succeeded, so coeff is
    // reset here.
    if (bgfFitPlane(q, coeff) != 0 || (marked < 0 && marked != -1)) {
        *coeff = BgfPlane();
        return 0;
    }
    return nBG;
}
