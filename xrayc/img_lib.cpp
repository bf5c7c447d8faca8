#include "xrayc/img_lib.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "xrayc/byt_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/fp_lib.h"
#include "xrayc/fra_lib.h"

namespace xrayc {

namespace {

typedef XCFrameBase::ovflow_entry_tag OvEntry;

// The largest value an ASCII overflow record holds: nine digits up to 9999998 pixels,
// eight beyond (the offset then needs eight).
uint32_t largestRecordValue(int64_t npix) {
    return npix < 10000000 ? 999999999u : 99999999u;
}

// Entry count of the table in use, held to what the table can hold.
int tableCount(const XCHdr& h) {
    const int n = h.geti(hdrNOVERFLOWS);
    return std::clamp(n, 0, XCFrameBase::kOvflCapacity);
}

// Pixels that the header's size covers, or -1 when they do not fit bytes of storage at
// width b.
int64_t headerPixels(const XCHdr& h, int64_t storageBytes, int b) {
    const int64_t rows = h.geti(hdrNROWS);
    const int64_t cols = h.geti(hdrNCOLUMNS);
    if (rows < 0 || cols < 0) return -1;
    const int64_t n = rows * cols;
    return n * b <= storageBytes ? n : -1;
}

inline uint32_t load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Four lanes of 32 bits: the whole-frame scans below run on these so that they use the
// machine's vector unit whatever the optimisation level. Unsigned values are compared as
// signed ones with their top bit flipped, the one form every vector unit has.
typedef uint32_t U32x4 __attribute__((vector_size(16)));
typedef int32_t I32x4 __attribute__((vector_size(16)));
constexpr uint32_t kBias = 0x80000000u;

// Four stored values of type V at p, widened to 32 bits and biased.
template <class V>
inline I32x4 load4(const unsigned char* p) {
    typedef V Vx4 __attribute__((vector_size(4 * sizeof(V))));
    Vx4 v;
    std::memcpy(&v, p, sizeof(v));
    return reinterpret_cast<I32x4>(__builtin_convertvector(v, U32x4) ^ kBias);
}

inline uint32_t loadValue(const unsigned char* p, int w) {
    if (w == 1) return *p;
    if (w == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    return load32(p);
}

// The largest of n values of type V stored at p, and the index of its first occurrence
// (0 when all are 0). Blocks are scanned with vector maxima; only the block holding the
// first maximum is searched element by element.
template <class V>
void firstMax(const unsigned char* p, int64_t n, uint32_t* vmax, int64_t* off) {
    constexpr int64_t kBlock = 4096;
    uint32_t best = 0;
    int64_t bestBlock = -1;
    for (int64_t b0 = 0; b0 < n; b0 += kBlock) {
        const int64_t m = std::min(kBlock, n - b0);
        const unsigned char* q = p + b0 * static_cast<int64_t>(sizeof(V));
        I32x4 mx = I32x4{} + static_cast<int32_t>(kBias);
        int64_t k = 0;
        for (; k + 4 <= m; k += 4) {
            const I32x4 v = load4<V>(q + k * static_cast<int64_t>(sizeof(V)));
            mx = v > mx ? v : mx;
        }
        uint32_t bm = 0;
        for (int i = 0; i < 4; ++i) bm = std::max(bm, static_cast<uint32_t>(mx[i]) ^ kBias);
        for (; k < m; ++k) bm = std::max(bm, loadValue(q + k * sizeof(V), sizeof(V)));
        if (bm > best) {
            best = bm;
            bestBlock = b0;
        }
    }
    *vmax = best;
    *off = 0;
    if (bestBlock < 0) return;
    for (int64_t k = bestBlock;; ++k) {
        if (loadValue(p + k * static_cast<int64_t>(sizeof(V)), sizeof(V)) == best) {
            *off = k;
            return;
        }
    }
}

// How many of n 32-bit values at p exceed 65535.
int64_t countAbove64K(const unsigned char* p, int64_t n) {
    const I32x4 lim = I32x4{} + static_cast<int32_t>(65535u ^ kBias);
    int64_t total = 0;
    int64_t k = 0;
    // Lanes are emptied every 2^24 rounds so that none can overflow.
    while (k + 4 <= n) {
        I32x4 acc = {};
        const int64_t stop = std::min(n - 3, k + (int64_t(1) << 26));
        for (; k < stop; k += 4) acc -= (load4<uint32_t>(p + 4 * k) > lim);
        for (int i = 0; i < 4; ++i) total += acc[i];
    }
    for (; k < n; ++k) total += load32(p + 4 * k) > 65535u ? 1 : 0;
    return total;
}

// One packing attempt of compress: values of at least s go to the table. Returns the entry
// count, or -1 when the table would exceed maxovf or a value exceeds what the ASCII record
// holds; the pixels are rewritten only on success.
template <class P>
int packAttempt(unsigned char* storage, int64_t n, uint32_t s, int maxovf, OvEntry* table) {
    int count = 0;
    uint32_t vmax = 0;
    for (int64_t k = 0; k < n; ++k) {
        const uint32_t v = load32(storage + 4 * k);
        if (v >= s) {
            if (count >= maxovf) return -1;
            table[count].intensity = v;
            table[count].offset = static_cast<int32_t>(k);
            table[count].pad1 = 0;
            table[count].pad2 = 0;
            ++count;
            vmax = std::max(vmax, v);
        }
    }
    if (count > 0 && vmax > largestRecordValue(n)) return -1;
    // Each packed value lands at or before the place it was read from.
    for (int64_t k = 0; k < n; ++k) {
        const uint32_t v = load32(storage + 4 * k);
        const P p = static_cast<P>(std::min(v, s));
        std::memcpy(storage + sizeof(P) * k, &p, sizeof(P));
    }
    return count;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// XCFrameBase

namespace {

// A table of its own for a frame, every entry zero.
std::unique_ptr<OvEntry[]> newOvTable() {
    return std::make_unique<OvEntry[]>(XCFrameBase::kOvflCapacity);
}

constexpr size_t kOvTableBytes = sizeof(OvEntry) * XCFrameBase::kOvflCapacity;

}  // namespace

XCFrameBase::XCFrameBase() : m_ovfl(newOvTable()), m_ovfl_p(m_ovfl.get()), m_h() {}

XCFrameBase::XCFrameBase(void* pHdr, void* pOvf)
    : m_ovfl(pOvf != nullptr ? nullptr : newOvTable()),
      m_ovfl_p(pOvf != nullptr ? static_cast<OvEntry*>(pOvf) : m_ovfl.get()),
      m_h(static_cast<char*>(pHdr)) {}

XCFrameBase::XCFrameBase(const XCFrameBase& a)
    : m_ovfl(newOvTable()), m_ovfl_p(m_ovfl.get()), m_h(a.m_h) {
    std::memcpy(m_ovfl.get(), a.m_ovfl_p, kOvTableBytes);
}

XCFrameBase& XCFrameBase::operator=(const XCFrameBase& a) {
    if (&a == this) return *this;
    if (!m_ovfl) m_ovfl = newOvTable();
    m_h = a.m_h;
    if (a.m_ovfl_p != m_ovfl.get()) std::memmove(m_ovfl.get(), a.m_ovfl_p, kOvTableBytes);
    m_ovfl_p = m_ovfl.get();
    return *this;
}

XCFrameBase::~XCFrameBase() {}

// ---------------------------------------------------------------------------------------
// XCFrame<T>

template <class T>
XCFrame<T>::XCFrame() : XCMatrix<T>(), XCFrameBase() {
    m_h.put(hdrNPIXELBYTES, static_cast<int>(sizeof(T)));
}

template <class T>
XCFrame<T>::XCFrame(const std::string& title, int nRows, int nCols)
    : XCMatrix<T>(nCols, nRows, 0, 0), XCFrameBase() {
    m_h.init(title, nRows, nCols);
    m_h.put(hdrNPIXELBYTES, static_cast<int>(sizeof(T)));
}

template <class T>
XCFrame<T>::XCFrame(int nRows, int nCols, void* pData, void* pHdr, void* pOvf)
    : XCMatrix<T>(static_cast<T*>(pData), nCols, nRows, 0, 0), XCFrameBase(pHdr, pOvf) {
    if (pHdr != nullptr) m_h.put(hdrNPIXELBYTES, static_cast<int>(sizeof(T)));
}

template <class T>
XCFrame<T>::XCFrame(const XCFrame& a) : XCMatrix<T>(a), XCFrameBase(a) {}

template <class T>
XCFrame<T>::~XCFrame() {}

template <class T>
unsigned int XCFrame<T>::ovfLookup(int i) const {
    const T s = this->az(i);
    if (s != kMarker) return s;
    const int n = tableCount(m_h);
    const OvEntry* first = m_ovfl_p;
    const OvEntry* last = m_ovfl_p + n;
    const OvEntry* e =
        std::lower_bound(first, last, i, [](const OvEntry& a, int key) { return a.offset < key; });
    if (e == last || e->offset != i) throw FraErrMissingOvflow(__LINE__);
    return e->intensity;
}

template <class T>
void XCFrame<T>::enableMarkupOverlay() {
    m_markup_overlay.resize(nx(), ny(), 0, 0);
    m_markup_overlay.set(0);
}

template <class T>
int XCFrame<T>::findMax() {
    const int n = m_h.geti(hdrNOVERFLOWS);
    const int rows = m_h.geti(hdrNROWS);
    const int cols = m_h.geti(hdrNCOLUMNS);
    const int b = m_h.geti(hdrNPIXELBYTES);
    uint32_t vmax = 0;
    int64_t off = 0;
    if (n <= 0) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(this->data());
        const int64_t bytes = static_cast<int64_t>(this->nEl()) * sizeof(T);
        if (b == 1) {
            firstMax<uint8_t>(p, bytes, &vmax, &off);
        } else if (b == 2) {
            firstMax<uint16_t>(p, bytes / 2, &vmax, &off);
        } else {
            firstMax<uint32_t>(p, bytes / 4, &vmax, &off);
        }
    } else {
        // Every table value is at least S(T), so it beats every pixel outside the table.
        const int m = std::min(n, kOvflCapacity);
        for (int k = 0; k < m; ++k) {
            if (m_ovfl_p[k].intensity > vmax) {
                vmax = m_ovfl_p[k].intensity;
                off = m_ovfl_p[k].offset;
            }
        }
    }
    m_h.put(hdrMAXIMUM, static_cast<int>(vmax));
    // y counts rows from the last row, as the detector's user coordinates do.
    float xy[2] = {0.0f, 0.0f};
    if (cols > 0) {
        xy[0] = static_cast<float>(off % cols);
        const int64_t row = off / cols;
        xy[1] = static_cast<float>(rows - 1 - row);
    }
    m_h.put(hdrMAXXY, xy, 2);
    return static_cast<int>(off);
}

template <class T>
double XCFrame<T>::sum() {
    // Integer accumulation is exact for every frame size the system handles.
    uint64_t total = 0;
    const T* p = this->data();
    const int64_t nel = this->nEl();
    for (int64_t k = 0; k < nel; ++k) total += p[k];
    double s = static_cast<double>(total);
    if constexpr (sizeof(T) < 4) {
        const int n = tableCount(m_h);
        for (int k = 0; k < n; ++k)
            s += static_cast<double>(m_ovfl_p[k].intensity) - static_cast<double>(kMarker);
    }
    int counts[2] = {0, 0};
    m_h.get(hdrNCOUNTS2, counts, 2);
    counts[0] = s <= 2147483647.0 ? static_cast<int>(std::floor(s + 0.5)) : 2147483647;
    m_h.put(hdrNCOUNTS2, counts, 2);
    return s;
}

template <class T>
int XCFrame<T>::countOver64K() {
    const int b = m_h.geti(hdrNPIXELBYTES);
    int count = 0;
    if (b > 3) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(this->data());
        count =
            static_cast<int>(countAbove64K(p, static_cast<int64_t>(this->nEl()) * sizeof(T) / 4));
    } else {
        const int n = tableCount(m_h);
        for (int k = 0; k < n; ++k) count += m_ovfl_p[k].intensity > 65535u ? 1 : 0;
    }
    m_h.put(hdrNOVER64K, count);
    return count;
}

template <class T>
void XCFrame<T>::syncHeader() {
    findMax();
    sum();
    countOver64K();
}

template <class T>
void XCFrame<T>::compress() {
    const int maxovf = envIsDefined("KUVO$512MAXOVF") ? 512 : kOvflCapacity;
    const int b = m_h.geti(hdrNPIXELBYTES);
    if (b == 1 || b == 2) return;
    const int64_t storage = static_cast<int64_t>(this->nEl()) * sizeof(T);
    const int64_t n = headerPixels(m_h, storage, 4);
    // A header larger than the storage is not packed: there are no four-byte values to read.
    if (n < 0) return;
    std::memset(m_ovfl_p, 0, sizeof(OvEntry) * kOvflCapacity);
    unsigned char* p = reinterpret_cast<unsigned char*>(this->data());
    int width = 1;
    int count = packAttempt<uint8_t>(p, n, 255u, maxovf, m_ovfl_p);
    if (count < 0) {
        width = 2;
        count = packAttempt<uint16_t>(p, n, 65535u, maxovf, m_ovfl_p);
    }
    if (count < 0) {
        width = 4;
        count = 0;
        std::memset(m_ovfl_p, 0, sizeof(OvEntry) * kOvflCapacity);
    }
    m_h.put(hdrNPIXELBYTES, width);
    m_h.put(hdrNOVERFLOWS, count);
}

template <class T>
void XCFrame<T>::expand() {
    const int b = m_h.geti(hdrNPIXELBYTES);
    if (static_cast<unsigned>(b) >= sizeof(T)) return;
    const int n = tableCount(m_h);
    const int64_t storage = static_cast<int64_t>(this->nEl()) * sizeof(T);
    const int64_t npix = headerPixels(m_h, storage, static_cast<int>(sizeof(T)));
    if (npix < 0) throw FraErrFrameSize(__LINE__);
    T* d = this->data();
    const int np = static_cast<int>(npix);
    if (b == 1) {
        bytExpand(reinterpret_cast<const uint8_t*>(d), d, np);
    } else if (b == 2) {
        bytExpand(reinterpret_cast<const uint16_t*>(d), d, np);
    }
    if constexpr (sizeof(T) == 4) {
        for (int k = 0; k < n; ++k) {
            const int64_t off = m_ovfl_p[k].offset;
            if (off >= 0 && off < npix) d[off] = m_ovfl_p[k].intensity;
        }
        m_h.put(hdrNOVERFLOWS, 0);
    } else {
        int kept = 0;
        for (int k = 0; k < n; ++k) {
            const OvEntry e = m_ovfl_p[k];
            if (e.offset < 0 || e.offset >= npix) continue;
            if (e.intensity < kMarker) {
                d[e.offset] = static_cast<T>(e.intensity);
            } else {
                m_ovfl_p[kept++] = e;
                d[e.offset] = static_cast<T>(kMarker);
            }
        }
        m_h.put(hdrNOVERFLOWS, kept);
    }
    m_h.put(hdrNPIXELBYTES, static_cast<int>(sizeof(T)));
}

template class XCFrame<unsigned char>;
template class XCFrame<unsigned short>;
template class XCFrame<unsigned int>;

// ---------------------------------------------------------------------------------------
// Image filters

namespace {

template <class S, class R>
int minify1D(const S* src, S* dst, int nsrc, int ndst, int n, int srcinc, int dstinc, R m, R x,
             bool bIsVariance, bool bIntegerOut) {
    if (dstinc < 1) return 0;
    // The integer form counts only whole steps of dstinc; the real forms every position
    // 0, dstinc, 2 dstinc, ... below ndst.
    n = std::min(n, bIntegerOut ? ndst / dstinc : (ndst + dstinc - 1) / dstinc);
    if (n <= 0) return 0;
    if (!(m > R(0.9999))) return -1;
    const R inv = bIsVariance ? R(1) / (m * m) : R(1) / m;
    auto sample = [&](int i) { return static_cast<R>(src[static_cast<int64_t>(i) * srcinc]); };
    R srcpos = (static_cast<R>(nsrc) - m * static_cast<R>(n)) / R(2) - m * x;
    for (int k = 0; k < n; ++k, srcpos += m) {
        int isrc = fpFloorInt(static_cast<double>(srcpos + R(0.00001)));
        const R w = R(1) - (srcpos - static_cast<R>(isrc));
        R sum = 0;
        if (w > 0 && isrc >= 0 && isrc < nsrc) sum = (bIsVariance ? w * w : w) * sample(isrc);
        R rest = m - w;
        ++isrc;
        for (; rest >= R(1); rest -= R(1), ++isrc)
            if (isrc >= 0 && isrc < nsrc) sum += sample(isrc);
        if (rest > 0 && isrc >= 0 && isrc < nsrc)
            sum += (bIsVariance ? rest * rest : rest) * sample(isrc);
        const R out = sum * inv;
        S* d = dst + static_cast<int64_t>(k) * dstinc;
        if (bIntegerOut) {
            *d = static_cast<S>(fpRoundInt(static_cast<double>(out)));
        } else {
            *d = static_cast<S>(out);
        }
    }
    return n;
}

// Moves the packed results of the rows h..ny-h-1 (nx - 2h values each, from the start of
// the storage) into place and fills the border: every computed row's h outer columns on each
// side from its nearest computed value, then the h rows above and below from the first and
// last computed row.
void placePacked(uint32_t* d, int nx, int ny, int h) {
    const int w = nx - 2 * h;
    for (int y = ny - h - 1; y >= h; --y) {
        std::memmove(d + static_cast<int64_t>(y) * nx + h, d + static_cast<int64_t>(y - h) * w,
                     sizeof(uint32_t) * static_cast<size_t>(w));
        uint32_t* row = d + static_cast<int64_t>(y) * nx;
        for (int k = 1; k <= h; ++k) {
            row[h - k] = row[h];
            row[nx - k] = row[nx - h - 1];
        }
    }
    for (int k = 1; k <= h; ++k) {
        std::memcpy(d + static_cast<int64_t>(h - k) * nx, d + static_cast<int64_t>(h) * nx,
                    sizeof(uint32_t) * static_cast<size_t>(nx));
        std::memcpy(d + static_cast<int64_t>(ny - h - 1 + k) * nx,
                    d + static_cast<int64_t>(ny - h - 1) * nx,
                    sizeof(uint32_t) * static_cast<size_t>(nx));
    }
}

// Up to three known pixels through which a plane is laid.
struct ImgPatch {
    int n = 0;
    double x1 = 0, y1 = 0, z1 = 0, x2 = 0, y2 = 0, z2 = 0, x3 = 0, y3 = 0, z3 = 0;

    void reset() { n = 0; }

    // Offers pixel (jcol, jrow) as a point of the plane for the target (icol, irow); true
    // when the third point has just been taken.
    bool add(const WMatrix& in, int irow, int icol, int jrow, int jcol, int vacant) {
        const int nx = in.nrows(), ny = in.ncolumns();
        if (jcol < 0 || jcol >= nx || jrow < 0 || jrow >= ny) return false;
        const int value = in.az(jcol + jrow * nx);
        if (value == vacant) return false;
        // t separates a and b when exactly one of them is not greater than t
        auto sep = [](double t, double a, double b) { return (t >= a) != (t >= b); };
        if (n == 0) {
            x1 = jcol, y1 = jrow, z1 = value;
            n = 1;
            return false;
        }
        if (n == 1) {
            if (sep(icol, x1, jcol) || sep(irow, y1, jrow)) {
                x2 = jcol, y2 = jrow, z2 = value;
                n = 2;
            }
            return false;
        }
        if (n == 2) {
            const bool a = sep(icol, x1, jcol) || sep(irow, y1, jrow);
            const bool b = sep(icol, x2, jcol) || sep(irow, y2, jrow);
            const bool c = ((y2 - y1) * (x2 - x1) < 0) != ((x2 - jcol) * (y2 - jrow) < 0);
            if (a && b && c) {
                x3 = jcol, y3 = jrow, z3 = value;
                n = 3;
                return true;
            }
        }
        return false;
    }

    // The plane's value at (icol, irow), rounded half away from zero; ival when fewer than
    // three points are held or they lie on one line.
    int interp(int irow, int icol, int ival) const {
        if (n < 3) return ival;
        const double ux = x2 - x1, uy = y2 - y1, uz = z2 - z1;
        const double wx = x3 - x1, wy = y3 - y1, wz = z3 - z1;
        const double den = ux * wy - uy * wx;
        if (den == 0.0) return ival;
        const double z =
            z1 + ((uz * wy - wz * uy) * (icol - x1) + (ux * wz - wx * uz) * (irow - y1)) / den;
        const double r = z >= 0 ? std::floor(z + 0.5) : std::ceil(z - 0.5);
        return static_cast<int>(std::clamp(r, -2147483648.0, 2147483647.0));
    }
};

// Gives *out the extents of in (a different matrix) when they differ.
template <class T>
void shapeLike(const XCMatrix<T>& in, XCMatrix<T>* out) {
    if (out->nrows() != in.nrows() || out->ncolumns() != in.ncolumns())
        out->resize(in.nrows(), in.ncolumns(), 0, 0);
}

const int kBlur[25] = {1, 2, 3, 2, 1, 2, 3, 4, 3, 2, 3, 4, 5, 4, 3, 2, 3, 4, 3, 2, 1, 2, 3, 2, 1};
const int kSharpen[9] = {-1, -1, -1, -1, 12, -1, -1, -1, -1};

}  // namespace

int imgMinify1D(const int* src, int* dst, int nsrc, int ndst, int n, int srcinc, int dstinc,
                const float& m, const float& x, bool bIsVariance) {
    return minify1D<int, float>(src, dst, nsrc, ndst, n, srcinc, dstinc, m, x, bIsVariance, true);
}

int imgMinify1D(const float* src, float* dst, int nsrc, int ndst, int n, int srcinc, int dstinc,
                const float& m, const float& x, bool bIsVariance) {
    return minify1D<float, float>(src, dst, nsrc, ndst, n, srcinc, dstinc, m, x, bIsVariance,
                                  false);
}

int imgMinify1D(const double* src, double* dst, int nsrc, int ndst, int n, int srcinc, int dstinc,
                const double& m, const double& x, bool bIsVariance) {
    return minify1D<double, double>(src, dst, nsrc, ndst, n, srcinc, dstinc, m, x, bIsVariance,
                                    false);
}

void imgMedian(DwMatrix* image, int nHalf) {
    const int nx = image->nrows(), ny = image->ncolumns();
    const int h = std::min({nHalf, ny / 2 - 1, nx / 2 - 1});
    if (h < 0) return;
    const int s = 2 * h + 1;
    std::vector<uint32_t> box(static_cast<size_t>(s) * s);
    uint32_t* d = image->data();
    int64_t j = 0;  // next packed result; it never overtakes a pixel a later box reads
    for (int y = h; y < ny - h; ++y) {
        for (int x = h; x < nx - h; ++x) {
            size_t b = 0;
            for (int yy = y - h; yy <= y + h; ++yy) {
                const uint32_t* row = d + static_cast<int64_t>(yy) * nx;
                for (int xx = x - h; xx <= x + h; ++xx) box[b++] = row[xx];
            }
            const auto mid = box.begin() + static_cast<std::ptrdiff_t>(box.size() / 2);
            std::nth_element(box.begin(), mid, box.end());
            d[j++] = *mid;
        }
    }
    placePacked(d, nx, ny, h);
}

void imgDespikeBall(const DwMatrix& image, int radius, DwMatrix* outimage) {
    if (radius <= 0) return;
    // A filter into its own input works on a copy.
    const DwMatrix copy = (&image == outimage) ? image : DwMatrix();
    const DwMatrix& in = (&image == outimage) ? copy : image;
    shapeLike(in, outimage);
    const int nx = in.nrows(), ny = in.ncolumns();
    struct Offset {
        int kx, ky, height;
    };
    std::vector<Offset> ball;
    for (int ky = -radius; ky <= radius; ++ky) {
        for (int kx = -radius; kx <= radius; ++kx) {
            const int q = radius * radius - kx * kx - ky * ky;
            if (q >= 0) ball.push_back({kx, ky, static_cast<int>(std::floor(std::sqrt(q) + 0.5))});
        }
    }
    const uint32_t* s = in.data();
    uint32_t* o = outimage->data();
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            int32_t v = INT32_MAX;
            for (const Offset& b : ball) {
                const int xx = x + b.kx, yy = y + b.ky;
                if (xx < 0 || xx >= nx || yy < 0 || yy >= ny) continue;
                const int32_t diff = static_cast<int32_t>(s[static_cast<int64_t>(yy) * nx + xx] -
                                                          static_cast<uint32_t>(b.height));
                v = std::min(v, diff);
            }
            o[static_cast<int64_t>(y) * nx + x] =
                static_cast<uint32_t>(radius) + static_cast<uint32_t>(v);
        }
    }
}

void imgConvolve(DwMatrix* image, const int* convolver, int n, int norm) {
    const int nx = image->nrows(), ny = image->ncolumns();
    const int h = n / 2;
    if (n < 1 || norm == 0 || nx <= 2 * h || ny <= 2 * h) return;
    uint32_t* d = image->data();
    int64_t j = 0;  // next packed result; it never overtakes a pixel a later box reads
    for (int y = h; y < ny - h; ++y) {
        for (int x = h; x < nx - h; ++x) {
            int64_t acc = 0;
            for (int g = 0; g < n; ++g) {
                const uint32_t* row = d + static_cast<int64_t>(y - h + g) * nx + (x - h);
                for (int k = 0; k < n; ++k)
                    acc +=
                        static_cast<int64_t>(convolver[g * n + k]) * static_cast<int32_t>(row[k]);
            }
            // The sum is taken in 32-bit signed arithmetic.
            const int32_t S = static_cast<int32_t>(static_cast<uint32_t>(acc));
            d[j++] = S <= 0
                         ? 0u
                         : static_cast<uint32_t>((static_cast<int64_t>(S) + (norm + 1) / 2) / norm);
        }
    }
    placePacked(d, nx, ny, h);
}

void imgBlur(DwMatrix* image) {
    imgConvolve(image, kBlur, 5, 65);
}

void imgSharpen(DwMatrix* image) {
    imgConvolve(image, kSharpen, 3, 4);
}

template <class T>
void imgFillPatch(const XCMatrix<T>& in, XCMatrix<T>* pout, int vacant, int irange) {
    const XCMatrix<T> copy = (&in == pout) ? in : XCMatrix<T>();
    const XCMatrix<T>& src = (&in == pout) ? copy : in;
    shapeLike(src, pout);
    const int nx = src.nrows(), ny = src.ncolumns();
    // Known pixels counted over every rectangle from the origin: a hole whose whole walk
    // (within irange + 1 of it either way) holds no known pixel stays vacant without walking,
    // which on sparse images is nearly every hole.
    std::vector<int32_t> known;
    if (irange > 0) {
        known.assign(static_cast<size_t>(nx + 1) * (ny + 1), 0);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                known[(y + 1) * static_cast<size_t>(nx + 1) + x + 1] =
                    (src.az(x + y * nx) != vacant) +
                    known[y * static_cast<size_t>(nx + 1) + x + 1] +
                    known[(y + 1) * static_cast<size_t>(nx + 1) + x] -
                    known[y * static_cast<size_t>(nx + 1) + x];
    }
    auto knownAround = [&](int x, int y) {
        const int reach = irange + 1;
        const size_t x0 = std::max(x - reach, 0), x1 = std::min(x + reach + 1, nx);
        const size_t y0 = std::max(y - reach, 0), y1 = std::min(y + reach + 1, ny);
        const size_t w = nx + 1;
        return known[y1 * w + x1] - known[y0 * w + x1] - known[y1 * w + x0] + known[y0 * w + x0];
    };
    ImgPatch patch;
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            const int64_t k = static_cast<int64_t>(y) * nx + x;
            const int value = src.az(static_cast<int>(k));
            patch.reset();
            if (value != vacant || irange <= 0) {
                pout->az(static_cast<int>(k)) = static_cast<T>(value);
                continue;
            }
            if (knownAround(x, y) == 0) {
                pout->az(static_cast<int>(k)) = static_cast<T>(vacant);
                continue;
            }
            // Rings of growing radius; each side leaves the walker one step past its end.
            int c = x, r = y;
            bool done = false;
            auto offer = [&](int cc, int rr) {
                if (!done) done = patch.add(src, y, x, rr, cc, vacant);
            };
            for (int i = 1; i <= irange && !done; ++i) {
                for (++c; c <= x + i && !done; ++c) offer(c, r);
                for (++r; r <= y + i && !done; ++r) offer(c, r);
                for (--c; c >= x - i && !done; --c) offer(c, r);
                for (--r; r >= y - i && !done; --r) offer(c, r);
            }
            const int z = patch.interp(y, x, vacant);
            pout->az(static_cast<int>(k)) = static_cast<T>(done ? std::clamp(z, 0, 65535) : vacant);
        }
    }
}

template void imgFillPatch<unsigned short>(const XCMatrix<unsigned short>&,
                                           XCMatrix<unsigned short>*, int, int);

}  // namespace xrayc
