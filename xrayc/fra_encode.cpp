// Writing frames: the mark table applied first, then the frame as a legacy QEVRAN file through
// qev_lib, as FORMAT 86 with a record for every pixel holding the marker, or as FORMAT 100 in
// the smallest of its five encodings. That choice is made from counts over the true values; for
// a plain four-byte frame one pass gives the counts and the header's summary, and mostly
// encodes the pixels on the way.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "xrayc/byt_lib.h"
#include "xrayc/fra_internal.h"
#include "xrayc/fra_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/qev_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/tim_lib.h"

namespace xrayc {

using namespace fra_detail;

namespace {

void writeExact(XCFile& f, const void* p, int64_t n) {
    if (n <= 0) return;
    int nret = 0;
    if (f.write(p, static_cast<int>(n), &nret) != 0 || nret != n) throw FraErr(__LINE__);
}

template <class T>
int64_t storageBytes(const XCFrame<T>& fr) {
    return static_cast<int64_t>(fr.nEl()) * static_cast<int64_t>(sizeof(T));
}

// The records a FORMAT 86 file takes for stored pixels of width b: one for each pixel holding
// the marker, in pixel order, with the value its entry in the table gives (the first for its
// pixel, as a lookup finds it), or the marker itself where the table has none. Entries for
// other pixels are not written: no lookup reaches them.
std::vector<OvEntry> markerRecords(const unsigned char* px, int b, int64_t npix, const OvEntry* t,
                                   int n) {
    std::vector<OvEntry> recs;
    const uint32_t marker = recordMarker(b);
    if (marker == 0) return recs;
    std::vector<OvEntry> table(t, t + n);
    sortOvTable(table.data(), n);
    size_t c = 0;
    for (int64_t k = 0; k < npix; ++k) {
        if (storedPixel(px, b, k) != marker) [[likely]]
            continue;
        while (c < table.size() && table[c].offset < k) ++c;
        const bool has = c < table.size() && table[c].offset == k;
        // a reader takes no more records than this
        if (recs.size() == static_cast<size_t>(frmMAXOVERFLOWS)) throw FraErrNOvflows(__LINE__);
        recs.push_back(OvEntry{has ? table[c].intensity : marker, static_cast<int32_t>(k), 0, 0});
    }
    return recs;
}

template <int W>
inline void storeLE(unsigned char* p, uint32_t v) {
    if constexpr (W == 1) {
        *p = static_cast<unsigned char>(v);
    } else if constexpr (W == 2) {
        uint16_t w = static_cast<uint16_t>(v);
        if constexpr (!kHostLE) w = static_cast<uint16_t>((w << 8) | (w >> 8));
        std::memcpy(p, &w, 2);
    } else {
        if constexpr (!kHostLE) v = __builtin_bswap32(v);
        std::memcpy(p, &v, 4);
    }
}

void storeLEw(unsigned char* p, int w, uint32_t v) {
    if (w == 1) {
        storeLE<1>(p, v);
    } else if (w == 2) {
        storeLE<2>(p, v);
    } else {
        storeLE<4>(p, v);
    }
}

// The true values of a frame in pixel order: for narrow pixels a stored marker takes the
// value of its overflow entry (entries in ascending offset order); a marker without an
// entry stands for itself.
template <class T>
class TrueValues {
  public:
    TrueValues(const T* p, const OvEntry* tab, int n) : m_p(p), m_tab(tab), m_n(n) {}
    uint32_t operator()(int64_t k) {
        const uint32_t s = m_p[k];
        if constexpr (sizeof(T) < 4) {
            if (s == XCFrame<T>::kMarker && m_n > 0) [[unlikely]] {
                while (m_cur < m_n && m_tab[m_cur].offset < k) ++m_cur;
                if (m_cur < m_n && m_tab[m_cur].offset == k) return m_tab[m_cur].intensity;
            }
        }
        return s;
    }

  private:
    const T* m_p;
    const OvEntry* m_tab;
    int m_n;
    int m_cur = 0;
};

struct VallorCounts {
    int64_t nu = 0, n255 = 0, n65535 = 0, s255 = 0, s65535 = 0;
};

// The counts over plain stored values, four lanes at a time; unsigned values are compared
// as signed ones with their top bit flipped, the one form every vector unit has.
template <class T>
VallorCounts countPlain(const T* p, int64_t n, uint32_t base) {
    typedef uint32_t U32x4 __attribute__((vector_size(16)));
    typedef int32_t I32x4 __attribute__((vector_size(16)));
    typedef T Tx4 __attribute__((vector_size(4 * sizeof(T))));
    constexpr uint32_t kBias = 0x80000000u;
    auto biased = [](uint32_t c) { return I32x4{} + static_cast<int32_t>(c ^ kBias); };
    const I32x4 c254 = biased(254u), c65534 = biased(65534u), vb = biased(base);
    const U32x4 ub = U32x4{} + base;
    int64_t sums[5] = {0, 0, 0, 0, 0};
    int64_t k = 0;
    while (k + 4 <= n) {
        // Lanes are emptied every 2^24 rounds so that none can overflow.
        I32x4 a[5] = {};
        const int64_t stop = std::min(n - 3, k + (int64_t(1) << 26));
        for (; k < stop; k += 4) {
            Tx4 t;
            std::memcpy(&t, p + k, sizeof(t));
            const U32x4 u = __builtin_convertvector(t, U32x4);
            const I32x4 v = reinterpret_cast<I32x4>(u ^ kBias);
            const I32x4 w = reinterpret_cast<I32x4>((u - ub) ^ kBias);
            const I32x4 above = v > vb;
            a[0] += above;  // counts -1 for each pixel above the baseline
            a[1] -= v > c254;
            a[2] -= v > c65534;
            a[3] -= above & (w > c254);
            a[4] -= above & (w > c65534);
        }
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 4; ++i) sums[j] += a[j][i];
    }
    sums[0] += k;  // pixels at or below the baseline: all scanned less those above
    for (; k < n; ++k) {
        const uint32_t v = p[k];
        const uint32_t w = v - base;
        const bool above = v > base;
        sums[0] += !above;
        sums[1] += v >= 255u;
        sums[2] += v >= 65535u;
        sums[3] += above && w >= 255u;
        sums[4] += above && w >= 65535u;
    }
    return {sums[0], sums[1], sums[2], sums[3], sums[4]};
}

template <class T>
VallorCounts countVallor(const T* p, int64_t npix, const OvEntry* tab, int ntab, uint32_t base) {
    if (sizeof(T) == 4 || ntab == 0) return countPlain(p, npix, base);
    VallorCounts c;
    TrueValues<T> val(p, tab, ntab);
    for (int64_t k = 0; k < npix; ++k) {
        const uint32_t v = val(k);
        const uint32_t w = v - base;
        const bool above = v > base;
        c.nu += !above;
        c.n255 += v >= 255u;
        c.n65535 += v >= 65535u;
        c.s255 += above && w >= 255u;
        c.s65535 += above && w >= 65535u;
    }
    return c;
}

// Output buffers of the FORMAT 100 writer with their fill positions.
struct VallorOut {
    std::vector<unsigned char> uf, t16, t32;
    int64_t iu = 0, i16 = 0, i32 = 0;
    int u = 1;
    uint32_t base = 0;

    void put16(uint32_t v) {
        if (static_cast<size_t>(2 * i16 + 2) <= t16.size()) storeLE<2>(t16.data() + 2 * i16, v);
        ++i16;
    }
    void put32(uint32_t v) {
        if (static_cast<size_t>(4 * i32 + 4) <= t32.size()) storeLE<4>(t32.data() + 4 * i32, v);
        ++i32;
    }
    void putU(uint32_t v) {
        if (static_cast<size_t>(u * (iu + 1)) <= uf.size()) storeLEw(uf.data() + u * iu, u, v);
        ++iu;
    }
};

// Makes room in the overflow tables of encodings 1 and 2 for `more` entries after those
// filled, growing them geometrically.
void overflowRoom(VallorOut& o, int64_t more) {
    auto room = [more](std::vector<unsigned char>& v, int64_t used, int width) {
        const size_t need = static_cast<size_t>((used + more) * width);
        if (v.size() < need) v.resize(std::max(need, 2 * v.size()));
    };
    room(o.t16, o.i16, 2);
    room(o.t32, o.i32, 4);
}

// Encodes one value v into the stored pixel at out and the tables.
template <int Enc>
inline void encodeOne(uint32_t v, unsigned char* out, VallorOut& o) {
    constexpr int W = (Enc == 1 || Enc == 3) ? 1 : 2;
    uint32_t w = v;
    if constexpr (Enc == 3 || Enc == 4) {
        if (v <= o.base) {
            o.putU(v);
            storeLE<W>(out, 0);
            return;
        }
        w = v - o.base;
    }
    uint32_t stored = w;
    if constexpr (W == 1) {
        if (w >= 255u) {
            stored = 255u;
            o.put16(w < 65535u ? w : 65535u);
            if (w >= 65535u) o.put32(w);
        }
    } else if (w >= 65535u) {
        stored = 65535u;
        o.put32(w);
    }
    storeLE<W>(out, stored);
}

// Encodes pixels [k0, k1) into out (pixel width of the encoding) and the tables.
template <int Enc, class V>
void encodeRun(V& val, int64_t k0, int64_t k1, unsigned char* out, VallorOut& o) {
    constexpr int W = (Enc == 1 || Enc == 3) ? 1 : 2;
    for (int64_t k = k0; k < k1; ++k) encodeOne<Enc>(val(k), out + W * (k - k0), o);
}

#if defined(__SSE2__)
// Encodes 16 four-byte values at p when none needs a table (no underflow, nothing at or
// above the marker of the encoding's width); returns false, writing nothing, otherwise.
// The values (less the baseline) are packed with saturation: a stored marker, or for the
// baseline encodings a zero, then shows that the block needs the tables, and so does a top
// bit, which packing would turn into a small number.
template <int Enc>
inline bool plainEncode(const uint32_t* p, unsigned char* out, uint32_t base) {
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    __m128i w0 = _mm_loadu_si128(q), w1 = _mm_loadu_si128(q + 1);
    __m128i w2 = _mm_loadu_si128(q + 2), w3 = _mm_loadu_si128(q + 3);
    if constexpr (Enc == 3 || Enc == 4) {
        // a value below the baseline wraps around to a top bit
        const __m128i vbase = _mm_set1_epi32(static_cast<int>(base));
        w0 = _mm_sub_epi32(w0, vbase);
        w1 = _mm_sub_epi32(w1, vbase);
        w2 = _mm_sub_epi32(w2, vbase);
        w3 = _mm_sub_epi32(w3, vbase);
    }
    const __m128i top = _mm_or_si128(_mm_or_si128(w0, w1), _mm_or_si128(w2, w3));
    if (_mm_movemask_ps(_mm_castsi128_ps(top)) != 0) return false;
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi32(-1);
    if constexpr (Enc == 1 || Enc == 3) {
        const __m128i b = _mm_packus_epi16(_mm_packs_epi32(w0, w1), _mm_packs_epi32(w2, w3));
        __m128i hit = _mm_cmpeq_epi8(b, ones);
        if constexpr (Enc == 3) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, zero));
        if (_mm_movemask_epi8(hit) != 0) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
    } else {
        // shifted into the signed range, packed, and shifted back
        const __m128i half = _mm_set1_epi32(32768);
        const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
        const __m128i lo =
            _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(w0, half), _mm_sub_epi32(w1, half)), flip);
        const __m128i hi =
            _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(w2, half), _mm_sub_epi32(w3, half)), flip);
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi16(lo, ones), _mm_cmpeq_epi16(hi, ones));
        if constexpr (Enc == 4) {
            hit = _mm_or_si128(hit,
                               _mm_or_si128(_mm_cmpeq_epi16(lo, zero), _mm_cmpeq_epi16(hi, zero)));
        }
        if (_mm_movemask_epi8(hit) != 0) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + 1, hi);
    }
    return true;
}
#endif

#if defined(__SSE2__)
// Encodes 16 four-byte values at p with a baseline (encodings 3 and 4, underflow elements of
// U bytes) when none needs an overflow table; returns false, writing nothing, otherwise.
// Values at or below the baseline store 0 and go to the underflow table, in pixel order,
// without a branch per pixel.
template <int Enc, int U>
inline bool baselineEncode(const uint32_t* p, unsigned char* out, VallorOut& o, __m128i vbase) {
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    const __m128i q0 = _mm_loadu_si128(q), q1 = _mm_loadu_si128(q + 1);
    const __m128i q2 = _mm_loadu_si128(q + 2), q3 = _mm_loadu_si128(q + 3);
    // values below 2^31 compare as signed ones; the baseline is an int, so is it
    const __m128i top = _mm_or_si128(_mm_or_si128(q0, q1), _mm_or_si128(q2, q3));
    if (_mm_movemask_ps(_mm_castsi128_ps(top)) != 0) return false;
    const __m128i a0 = _mm_cmpgt_epi32(q0, vbase), a1 = _mm_cmpgt_epi32(q1, vbase);
    const __m128i a2 = _mm_cmpgt_epi32(q2, vbase), a3 = _mm_cmpgt_epi32(q3, vbase);
    // above the baseline: the value less the baseline; at or below it: 0
    const __m128i w0 = _mm_and_si128(a0, _mm_sub_epi32(q0, vbase));
    const __m128i w1 = _mm_and_si128(a1, _mm_sub_epi32(q1, vbase));
    const __m128i w2 = _mm_and_si128(a2, _mm_sub_epi32(q2, vbase));
    const __m128i w3 = _mm_and_si128(a3, _mm_sub_epi32(q3, vbase));
    const __m128i ones = _mm_set1_epi32(-1);
    if constexpr (Enc == 3) {
        const __m128i b = _mm_packus_epi16(_mm_packs_epi32(w0, w1), _mm_packs_epi32(w2, w3));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, ones)) != 0) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
    } else {
        const __m128i half = _mm_set1_epi32(32768);
        const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
        const __m128i lo =
            _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(w0, half), _mm_sub_epi32(w1, half)), flip);
        const __m128i hi =
            _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(w2, half), _mm_sub_epi32(w3, half)), flip);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(lo, ones), _mm_cmpeq_epi16(hi, ones))) !=
            0)
            return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + 1, hi);
    }
    const __m128i above8 = _mm_packs_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3));
    unsigned under = ~static_cast<unsigned>(_mm_movemask_epi8(above8)) & 0xFFFFu;
    if (under == 0) return true;
    if (static_cast<size_t>(U) * (o.iu + std::popcount(under)) <= o.uf.size()) [[likely]] {
        unsigned char* d = o.uf.data() + U * o.iu;
        o.iu += std::popcount(under);
        do {
            storeLE<U>(d, p[std::countr_zero(under)]);
            d += U;
            under &= under - 1;
        } while (under != 0);
    } else {
        for (; under != 0; under &= under - 1) o.putU(p[std::countr_zero(under)]);
    }
    return true;
}
#endif

// encodeRun for plain four-byte values, 16 at a time where no overflow table is needed; U is
// the underflow element width of the baseline encodings.
template <int Enc, int U = 1>
void encodePlain(const uint32_t* p, int64_t n, unsigned char* out, VallorOut& o) {
    constexpr int W = (Enc == 1 || Enc == 3) ? 1 : 2;
    int64_t k = 0;
#if defined(__SSE2__)
    if constexpr (kHostLE) {
        const __m128i vbase = _mm_set1_epi32(static_cast<int>(o.base));
        const bool signedBase = o.base <= static_cast<uint32_t>(INT_MAX);
        for (; k + 16 <= n; k += 16) {
            bool done;
            if constexpr (Enc == 3 || Enc == 4) {
                done = signedBase && baselineEncode<Enc, U>(p + k, out + W * k, o, vbase);
            } else {
                done = plainEncode<Enc>(p + k, out + W * k, o.base);
            }
            if (!done) [[unlikely]] {
                for (int64_t i = k; i < k + 16; ++i) encodeOne<Enc>(p[i], out + W * i, o);
            }
        }
    }
#endif
    for (; k < n; ++k) encodeOne<Enc>(p[k], out + W * k, o);
}

// encodePlain with the underflow element width chosen at run time.
template <int Enc>
void encodePlainBase(const uint32_t* p, int64_t n, unsigned char* out, VallorOut& o) {
    if (o.u == 1) {
        encodePlain<Enc, 1>(p, n, out, o);
    } else if (o.u == 2) {
        encodePlain<Enc, 2>(p, n, out, o);
    } else {
        encodePlain<Enc, 4>(p, n, out, o);
    }
}

// What one pass over a four-byte frame tells the FORMAT 100 writer: the five counts, and
// the maximum, its first pixel and the values above 65535 that the header reports.
struct PlainSummary {
    VallorCounts c;
    uint32_t vmax = 0;
    int64_t maxAt = 0;
    int64_t over64K = 0;
};

// Adds one value to the counts of a summary; the first count (at or below the baseline) only
// when asked.
inline void summarizeOne(uint32_t v, uint32_t base, int64_t* sums, bool under) {
    const uint32_t w = v - base;
    const bool above = v > base;
    sums[0] += under && !above;
    sums[1] += v >= 255u;
    sums[2] += v >= 65535u;
    sums[3] += above && w >= 255u;
    sums[4] += above && w >= 65535u;
    sums[5] += v > 65535u;
}

// The index of the first of n values at p equal to v, or n.
int64_t findFirst(const uint32_t* p, int64_t n, uint32_t v) {
    int64_t k = 0;
#if defined(__SSE2__)
    const __m128i key = _mm_set1_epi32(static_cast<int>(v));
    for (; k + 4 <= n; k += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(x, key)) != 0) break;
    }
#endif
    while (k < n && p[k] != v) ++k;
    return k;
}

// With Store, the pixels are also encoded with encoding 1 into out and o's tables (grown as
// entries come), fused with the counting: a block of values below 255 is stored as the
// bytes the counting packs anyway.
template <bool Store = false>
PlainSummary summarizePlain(const uint32_t* p, int64_t n, uint32_t base,
                            unsigned char* out = nullptr, VallorOut* o = nullptr) {
    PlainSummary r;
    int64_t sums[6] = {0, 0, 0, 0, 0, 0};
    int64_t bestAt = -1;  // first block holding the largest value of 255 or more
    uint32_t smallMax = 0;
    int64_t k = 0;
#if defined(__SSE2__)
    // Blocks of 16 pixels. A block of values below 255, the great majority, is packed into
    // bytes: it adds only to the count at or below the baseline, and its maximum is taken
    // byte-wise. Other blocks are counted in 32-bit lanes, unsigned values compared as
    // signed ones with their top bit flipped; only such a block can hold a maximum of 255
    // or more, and only one whose maximum beats the best so far is searched for it.
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi32(-1);
    const __m128i bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i bbase = _mm_set1_epi32(static_cast<int>(base ^ 0x80000000u));
    const __m128i c254 = _mm_set1_epi32(static_cast<int>(254u ^ 0x80000000u));
    const bool byteBase = base < 254u;  // else every byte value lies at or below it
    const __m128i base8 = _mm_set1_epi8(static_cast<char>(byteBase ? base : 0u));
    auto vmax = [](__m128i a, __m128i b) {
        const __m128i gt = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
    };
    auto byteSum = [&](__m128i v) {
        const __m128i s2 = _mm_sad_epu8(v, zero);
        return static_cast<int64_t>(_mm_cvtsi128_si32(s2)) +
               _mm_cvtsi128_si32(_mm_srli_si128(s2, 8));
    };
    // A frame holds fewer than 2^29 pixels, so the 32-bit lanes never overflow; the byte
    // lanes are emptied every 255 blocks.
    __m128i above = zero;      // minus the pixels above the baseline, wide blocks
    __m128i under8 = zero;     // pixels at or below the baseline, byte blocks
    __m128i smallMax8 = zero;  // byte-wise maximum of the byte blocks
    __m128i best = bias;       // 0, biased
    int64_t wide = 0, bytes = 0, under = 0;
    int run = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i* q = reinterpret_cast<const __m128i*>(p + k);
        const __m128i q0 = _mm_loadu_si128(q), q1 = _mm_loadu_si128(q + 1);
        const __m128i q2 = _mm_loadu_si128(q + 2), q3 = _mm_loadu_si128(q + 3);
        const __m128i top = _mm_or_si128(_mm_or_si128(q0, q1), _mm_or_si128(q2, q3));
        const __m128i b8 = _mm_packus_epi16(_mm_packs_epi32(q0, q1), _mm_packs_epi32(q2, q3));
        if (_mm_movemask_ps(_mm_castsi128_ps(top)) == 0 &&
            _mm_movemask_epi8(_mm_cmpeq_epi8(b8, ones)) == 0) [[likely]] {
            smallMax8 = _mm_max_epu8(smallMax8, b8);
            if constexpr (Store) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), b8);
            if (byteBase) {
                under8 = _mm_sub_epi8(under8, _mm_cmpeq_epi8(_mm_max_epu8(b8, base8), base8));
                if (++run == 255) {
                    under += byteSum(under8);
                    under8 = zero;
                    run = 0;
                }
            } else {
                bytes += 16;
            }
            continue;
        }
        wide += 16;
        if constexpr (Store) {
            overflowRoom(*o, 16);
            for (int64_t i = k; i < k + 16; ++i) encodeOne<1>(p[i], out + i, *o);
        }
        const __m128i b0 = _mm_xor_si128(q0, bias), b1 = _mm_xor_si128(q1, bias);
        const __m128i b2 = _mm_xor_si128(q2, bias), b3 = _mm_xor_si128(q3, bias);
        above = _mm_add_epi32(
            above,
            _mm_add_epi32(_mm_add_epi32(_mm_cmpgt_epi32(b0, bbase), _mm_cmpgt_epi32(b1, bbase)),
                          _mm_add_epi32(_mm_cmpgt_epi32(b2, bbase), _mm_cmpgt_epi32(b3, bbase))));
        const __m128i mx = vmax(vmax(b0, b1), vmax(b2, b3));
        if (_mm_movemask_epi8(_mm_cmpgt_epi32(mx, c254)) != 0) {
            for (int64_t i = k; i < k + 16; ++i) summarizeOne(p[i], base, sums, false);
        }
        if (_mm_movemask_epi8(_mm_cmpgt_epi32(mx, best)) != 0) {
            uint32_t m = 0;
            for (int64_t i = k; i < k + 16; ++i) m = std::max(m, p[i]);
            best = _mm_set1_epi32(static_cast<int>(m ^ 0x80000000u));
            r.vmax = m;
            bestAt = k;
        }
    }
    under += byteSum(under8) + bytes;
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), above);
    sums[0] += under + wide + lanes[0] + lanes[1] + lanes[2] + lanes[3];
    alignas(16) uint8_t maxBytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(maxBytes), smallMax8);
    for (uint8_t m : maxBytes) smallMax = std::max<uint32_t>(smallMax, m);
#endif
    if constexpr (Store) overflowRoom(*o, n - k);
    for (; k < n; ++k) {
        if constexpr (Store) encodeOne<1>(p[k], out + k, *o);
        summarizeOne(p[k], base, sums, true);
        if (p[k] > r.vmax) {
            r.vmax = p[k];
            bestAt = k;
        }
    }
    r.c = {sums[0], sums[1], sums[2], sums[3], sums[4]};
    r.over64K = sums[5];
    if (r.vmax > smallMax && bestAt >= 0) {
        r.maxAt = bestAt + findFirst(p + bestAt, n - bestAt, r.vmax);
    } else {
        // the maximum lies among the small values, where no block was searched
        r.vmax = smallMax;
        r.maxAt = findFirst(p, n, smallMax);
    }
    return r;
}

// Whether the FORMAT 100 writer takes the header's summary values from its own counting
// pass: a four-byte frame without table whose header covers its whole storage, for which
// findMax and countOver64K read exactly the values that pass reads.
template <class T>
bool summaryInCount(const XCFrame<T>& fr) {
    if constexpr (sizeof(T) != 4) {
        return false;
    } else {
        const XCHdr& h = fr.header();
        return h.geti(hdrNOVERFLOWS) <= 0 && h.geti(hdrNPIXELBYTES) == 4 &&
               static_cast<int64_t>(h.geti(hdrNROWS)) * h.geti(hdrNCOLUMNS) == fr.nEl();
    }
}

// The FORMAT 100 encoding of a frame with the given counts: its number, stored pixel width,
// NOVERFL values and padded section sizes.
struct VallorChoice {
    int enc = 0;
    int pw = 0;
    int counts[3] = {-1, 0, 0};
    int64_t U = 0, O16 = 0, O32 = 0, S16 = 0, S32 = 0;
};

VallorChoice chooseVallor(const VallorCounts& c, int64_t n, int b, int u, int B) {
    const int NU = static_cast<int>(c.nu), N255 = static_cast<int>(c.n255);
    const int N65535 = static_cast<int>(c.n65535), S255 = static_cast<int>(c.s255);
    const int S65535 = static_cast<int>(c.s65535);
    VallorChoice r;
    r.U = paddedBytes(static_cast<int64_t>(NU) * u);
    r.O16 = paddedBytes(2 * static_cast<int64_t>(N255));
    r.O32 = paddedBytes(4 * static_cast<int64_t>(N65535));
    r.S16 = paddedBytes(2 * static_cast<int64_t>(S255));
    r.S32 = paddedBytes(4 * static_cast<int64_t>(S65535));
    const int64_t size[5] = {n * b, n + r.O16 + r.O32, 2 * n + r.O32, n + r.U + r.S16 + r.S32,
                             2 * n + r.U + r.S32};
    // Encoding 0 stores the values as they are, so a marker of its width would be read as
    // an overflow without a table; the baseline encodings need a baseline the reader adds
    // back, which a negative one is not.
    const bool allowed[5] = {b == 4 || (b == 1 && N255 == 0) || (b == 2 && N65535 == 0), true, true,
                             B >= 0, B >= 0};
    int enc = -1;
    for (int e = 0; e < 5; ++e)
        if (allowed[e] && (enc < 0 || size[e] < size[enc])) enc = e;
    r.enc = enc;
    r.pw = enc == 0 ? b : (enc == 1 || enc == 3) ? 1 : 2;
    switch (enc) {
        case 1:
            r.counts[1] = N255;
            r.counts[2] = N65535;
            break;
        case 2:
            r.counts[2] = N65535;
            break;
        case 3:
            r.counts[0] = NU;
            r.counts[1] = S255;
            r.counts[2] = S65535;
            break;
        case 4:
            r.counts[0] = NU;
            r.counts[2] = S65535;
            break;
        default:
            break;
    }
    return r;
}

// Pixels per step of the one-pass writer: counted, then encoded while still in cache.
constexpr int64_t kPassPixels = 16384;

// One pass over a plain four-byte frame for the FORMAT 100 writer. Each step of pixels is
// counted and, while the counts so far favour one of the one-byte encodings (1 or 3), also
// encoded with it and written after the header's place, with its table entries kept in o.
// Returns the summary of the whole frame and the encoding whose pixels are in the file (-1
// when none is). A guess that turns out wrong leaves only pixel bytes that any encoding
// overwrites, since each stores at least one byte a pixel.
struct OnePass {
    PlainSummary sm;
    int enc = -1;
};

OnePass countAndEncode(XCFile& f, const uint32_t* p, int64_t n, int B, VallorOut& o,
                       std::vector<unsigned char>& buf) {
    OnePass r;
    int guess = -1;
    bool guessing = kHostLE;
    size_t fill = 0;
    // Room in a table for `more` entries of `width` bytes after the `used` ones.
    auto room = [](std::vector<unsigned char>& v, int64_t used, int64_t more, int width) {
        const size_t need = static_cast<size_t>((used + more) * width);
        if (v.size() < need) v.resize(std::max(need, 2 * v.size()));
    };
    for (int64_t k0 = 0; k0 < n; k0 += kPassPixels) {
        const int64_t m = std::min(kPassPixels, n - k0);
        // Once encoding 1 is guessed, the counting pass encodes as it goes.
        const bool fused = guessing && guess == 1;
        if (fused && fill + static_cast<size_t>(m) > buf.size()) {
            writeExact(f, buf.data(), static_cast<int64_t>(fill));
            fill = 0;
        }
        PlainSummary c;
        try {
            c = fused ? summarizePlain<true>(p + k0, m, o.base, buf.data() + fill, &o)
                      : summarizePlain(p + k0, m, o.base);
        } catch (const std::bad_alloc&) {
            throw FraErrVallorMem(__LINE__);
        }
        VallorCounts& t = r.sm.c;
        t.nu += c.c.nu;
        t.n255 += c.c.n255;
        t.n65535 += c.c.n65535;
        t.s255 += c.c.s255;
        t.s65535 += c.c.s65535;
        r.sm.over64K += c.over64K;
        if (k0 == 0 || c.vmax > r.sm.vmax) {  // the first pixel of the largest value
            r.sm.vmax = c.vmax;
            r.sm.maxAt = k0 + c.maxAt;
        }
        if (!guessing) continue;
        const int best = chooseVallor(t, n, 4, o.u, B).enc;
        if (k0 == 0) guess = best;
        if (best != guess || (guess != 1 && guess != 3)) {
            guessing = false;
            continue;
        }
        if (fused) {
            fill += static_cast<size_t>(m);
            continue;
        }
        try {
            if (guess == 1) {
                room(o.t16, o.i16, c.c.n255, 2);
                room(o.t32, o.i32, c.c.n65535, 4);
            } else {
                room(o.uf, o.iu, c.c.nu, o.u);
                room(o.t16, o.i16, c.c.s255, 2);
                room(o.t32, o.i32, c.c.s65535, 4);
            }
            if (buf.empty()) buf.resize(static_cast<size_t>(std::min(kChunkBytes, n)));
        } catch (const std::bad_alloc&) {
            throw FraErrVallorMem(__LINE__);
        }
        if (k0 == 0) seekTo(f, kNativeHeaderBytes);
        if (fill + static_cast<size_t>(m) > buf.size()) {
            writeExact(f, buf.data(), static_cast<int64_t>(fill));
            fill = 0;
        }
        if (guess == 1) {
            encodePlain<1>(p + k0, m, buf.data() + fill, o);
        } else {
            encodePlainBase<3>(p + k0, m, buf.data() + fill, o);
        }
        fill += static_cast<size_t>(m);
    }
    if (guessing) {
        writeExact(f, buf.data(), static_cast<int64_t>(fill));
        r.enc = guess;
        // the tables end at their last entry; the writer pads them with zeros
        o.uf.resize(static_cast<size_t>(o.iu * o.u));
        o.t16.resize(static_cast<size_t>(o.i16 * 2));
        o.t32.resize(static_cast<size_t>(o.i32 * 4));
    }
    return r;
}

// Applies the mark table to every pixel selected by its overlay byte.
template <class T>
void applyMarks(T* p, const unsigned char* ov, int64_t n,
                const std::vector<XCFrameMarkTableValue>& table) {
    for (int64_t k = 0; k < n; ++k) {
        const XCFrameMarkTableValue& e = table[ov[k]];
        const int64_t v = p[k];
        int64_t nv;
        if (e.m_op == ADD) {
            nv = v + e.m_to;
        } else if (e.m_op == SUBTRACT) {
            const int64_t d = v - static_cast<int64_t>(e.m_to);
            nv = d > 0 ? d : 0;
        } else {
            nv = e.m_to != 0 ? e.m_to : v;
        }
        if constexpr (sizeof(T) < 4) {
            const int32_t sv = static_cast<int32_t>(static_cast<uint32_t>(nv));
            p[k] = static_cast<T>(std::clamp<int64_t>(sv, 0, XCFrame<T>::kMarker));
        } else {
            p[k] = static_cast<T>(static_cast<uint32_t>(nv));
        }
    }
}

}  // namespace

template <class T>
void XCFrame<T>::getVallorCompressInfo(int iBaseline, int* nUnder, int* nOv255, int* nOv65535,
                                       int* nSubOv255, int* nSubOv65535) const {
    *nUnder = *nOv255 = *nOv65535 = *nSubOv255 = *nSubOv65535 = 0;
    const int64_t npix = std::min<int64_t>(
        static_cast<int64_t>(m_h.geti(hdrNROWS)) * m_h.geti(hdrNCOLUMNS), this->nEl());
    if (npix <= 0) return;
    int ntab = 0;
    if constexpr (sizeof(T) < 4) ntab = std::clamp(m_h.geti(hdrNOVERFLOWS), 0, kOvflCapacity);
    const VallorCounts c = countVallor(this->data(), npix, m_ovfl_p, ntab,
                                       static_cast<uint32_t>(std::max(iBaseline, 0)));
    *nUnder = static_cast<int>(c.nu);
    *nOv255 = static_cast<int>(c.n255);
    *nOv65535 = static_cast<int>(c.n65535);
    *nSubOv255 = static_cast<int>(c.s255);
    *nSubOv65535 = static_cast<int>(c.s65535);
}

template <class T>
void XCFrame<T>::writeVallor(XCFile& f) {
    const Geometry g = checkedGeometry(m_h);
    if (g.npix > this->nEl()) throw FraErrFrameSize(__LINE__);
    const int B = baselineOf(m_h);
    const int u = B <= 254 ? 1 : B <= 65534 ? 2 : 4;
    constexpr int b = static_cast<int>(sizeof(T));
    const int64_t n = g.npix;

    VallorOut o;
    o.u = u;
    o.base = static_cast<uint32_t>(std::max(B, 0));
    std::vector<unsigned char> rows;
    VallorCounts counts;
    int inFile = -1;  // the encoding whose pixels the counting pass has written
    const bool onePass = summaryInCount(*this);
    if (onePass) {
        // One pass gives the counts, what findMax and countOver64K would put, and mostly
        // the pixels too.
        const OnePass one =
            countAndEncode(f, reinterpret_cast<const uint32_t*>(this->data()), n, B, o, rows);
        const PlainSummary& sm = one.sm;
        inFile = one.enc;
        counts = sm.c;
        m_h.put(hdrMAXIMUM, static_cast<int>(sm.vmax));
        const int64_t row = sm.maxAt / g.cols;  // counted from the last row, as findMax does
        const float xy[2] = {static_cast<float>(sm.maxAt % g.cols),
                             static_cast<float>(g.rows - 1 - row)};
        m_h.put(hdrMAXXY, xy, 2);
        m_h.put(hdrNOVER64K, static_cast<int>(sm.over64K));
    } else {
        int NU, N255, N65535, S255, S65535;
        getVallorCompressInfo(B, &NU, &N255, &N65535, &S255, &S65535);
        counts = {NU, N255, N65535, S255, S65535};
    }

    const VallorChoice ch = chooseVallor(counts, n, b, u, B);
    const int enc = ch.enc;
    const int pw = ch.pw;
    const bool done = inFile >= 0 && inFile == enc;
    if (onePass && !done) {
        // a guess was wrong, maybe after some steps: encode again from scratch
        o = VallorOut();
        o.u = u;
        o.base = static_cast<uint32_t>(std::max(B, 0));
    }

    const int ntab = sizeof(T) < 4 ? std::clamp(m_h.geti(hdrNOVERFLOWS), 0, kOvflCapacity) : 0;
    const int64_t rowBytes = static_cast<int64_t>(g.cols) * pw;
    const int64_t rowsPerChunk = std::max<int64_t>(1, kChunkBytes / rowBytes);
    try {
        // Sections are padded with zeros; the one pass filled them up to their counts.
        if (enc >= 3) o.uf.resize(static_cast<size_t>(ch.U), 0);
        if (enc == 1) o.t16.resize(static_cast<size_t>(ch.O16), 0);
        if (enc == 3) o.t16.resize(static_cast<size_t>(ch.S16), 0);
        if (enc == 1 || enc == 2) o.t32.resize(static_cast<size_t>(ch.O32), 0);
        if (enc >= 3) o.t32.resize(static_cast<size_t>(ch.S32), 0);
        if (!done)
            rows.resize(static_cast<size_t>(std::min<int64_t>(rowsPerChunk, g.rows) * rowBytes));
    } catch (const std::bad_alloc&) {
        throw FraErrVallorMem(__LINE__);
    }

    // The file's header describes the encoding; the frame's own keeps describing its pixels.
    const int keptPb = m_h.geti(hdrNPIXELBYTES);
    const int keptNov = m_h.geti(hdrNOVERFLOWS);
    struct Restore {
        XCHdr& h;
        int pb, nov;
        ~Restore() {
            try {
                h.put(hdrNPIXELBYTES, pb);
                h.put(hdrNOVERFLOWS, nov);
            } catch (const XCErr&) {
                // an integer put on an integer item does not fail
            }
        }
    } restore{m_h, keptPb, keptNov};

    m_h.put(hdrFORMAT, frmVALLOR_FORMAT);
    const int npb[2] = {pw, u};
    m_h.put(hdrNPIXELBYTES2, npb, 2);
    m_h.put(hdrNOVERFLOWS3, ch.counts, 3);
    m_h.updateNumBlocks();
    if (onePass) seekTo(f, 0);  // it may have written pixels
    m_h.write(f);

    if (done) {
        seekTo(f, kNativeHeaderBytes + n * pw);
    } else {
        const T* p = this->data();
        TrueValues<T> val(p, m_ovfl_p, ntab);
        // Four-byte pixels are their values: they take the vector encoder.
        const bool plain = sizeof(T) == 4;
        const uint32_t* p32 = reinterpret_cast<const uint32_t*>(p);
        for (int64_t r0 = 0; r0 < g.rows; r0 += rowsPerChunk) {
            const int64_t nr = std::min<int64_t>(rowsPerChunk, g.rows - r0);
            const int64_t k0 = r0 * g.cols;
            const int64_t k1 = k0 + nr * g.cols;
            unsigned char* out = rows.data();
            switch (enc) {
                case 0:
                    if constexpr (kHostLE && sizeof(T) == b) {
                        std::memcpy(out, p + k0, static_cast<size_t>((k1 - k0) * b));
                    } else {
                        for (int64_t k = k0; k < k1; ++k) storeLE<b>(out + b * (k - k0), p[k]);
                    }
                    break;
                case 1:
                    plain ? encodePlain<1>(p32 + k0, k1 - k0, out, o)
                          : encodeRun<1>(val, k0, k1, out, o);
                    break;
                case 2:
                    plain ? encodePlain<2>(p32 + k0, k1 - k0, out, o)
                          : encodeRun<2>(val, k0, k1, out, o);
                    break;
                case 3:
                    plain ? encodePlainBase<3>(p32 + k0, k1 - k0, out, o)
                          : encodeRun<3>(val, k0, k1, out, o);
                    break;
                default:
                    plain ? encodePlainBase<4>(p32 + k0, k1 - k0, out, o)
                          : encodeRun<4>(val, k0, k1, out, o);
                    break;
            }
            writeExact(f, out, nr * rowBytes);
        }
    }
    if (ch.counts[0] > 0) writeExact(f, o.uf.data(), static_cast<int64_t>(o.uf.size()));
    if (ch.counts[1] > 0) writeExact(f, o.t16.data(), static_cast<int64_t>(o.t16.size()));
    if (ch.counts[2] > 0) writeExact(f, o.t32.data(), static_cast<int64_t>(o.t32.size()));
}

template <class T>
void XCFrame<T>::write(XCFile& f, FrameFormat iformat, bool bNoCompress, bool bNondestructive,
                       const std::vector<XCFrameMarkTableValue>* table) {
    if (table != nullptr && table->size() >= 256 && m_markup_overlay.nEl() > 0 &&
        m_markup_overlay.nEl() == this->nEl())
        applyMarks(this->data(), m_markup_overlay.data(), this->nEl(), *table);

    int n = m_h.geti(hdrNOVERFLOWS);
    int w = m_h.geti(hdrNPIXELBYTES);
    bool packed = false;
    if (iformat != VALLOR && w == 4 && !bNoCompress) {
        compress();
        packed = true;
        w = m_h.geti(hdrNPIXELBYTES);
        n = m_h.geti(hdrNOVERFLOWS);
    }
    // FORMAT 100 encodes whole values, so a frame left packed is widened first.
    if (iformat == VALLOR && w >= 0 && static_cast<unsigned>(w) < sizeof(T)) {
        expand();
        w = m_h.geti(hdrNPIXELBYTES);
        n = m_h.geti(hdrNOVERFLOWS);
    }

    std::string now;
    m_h.put(hdrCREATED, timGetAsAscii(true, true, &now, false));
    m_h.put(hdrFORMAT, frmKUVOI_FORMAT);
    m_h.put(hdrFILENAME, f.getFilename());
    // A plain four-byte frame written as FORMAT 100 gets these from the writer's counting
    // pass, so that the frame is read once before it is encoded.
    if (iformat != VALLOR || !summaryInCount(*this)) {
        findMax();
        countOver64K();
    }
    seekTo(f, 0);

    if (iformat == QEVRAN) {
        if (n < 0 || n > frmMAXOVERFLOWS) throw FraErrNOvflows(__LINE__);
        const Geometry g = checkedGeometry(m_h);
        if (w < 1 || g.npix * w > storageBytes(*this)) throw FraErrFrameSize(__LINE__);
        const char* mb = qevFromHeader(m_h);
        writeExact(f, mb, qevMAILBOX_SIZE);
        qevWrite(f, bNondestructive, &m_h, this->data(), m_ovfl_p);
    } else if (iformat == VALLOR) {
        m_h.put(hdrWORDORDER, 0);
        m_h.put(hdrLONGORDER, 0);
        writeVallor(f);
    } else if (iformat == KUVOI) {
        m_h.put(hdrWORDORDER, 0);
        m_h.put(hdrLONGORDER, 0);
        if (n < 0 || n > frmMAXOVERFLOWS) throw FraErrNOvflows(__LINE__);
        if (w != 1 && w != 2 && w != 4) throw FraErrPixelBytes(__LINE__);
        const Geometry g = checkedGeometry(m_h);
        const int64_t pixelBytes = g.npix * w;
        if (pixelBytes > storageBytes(*this)) throw FraErrFrameSize(__LINE__);

        // Every pixel holding the marker gets its record, also one at exactly the marker's
        // value, so that the reader finds a record for each and no other.
        const std::vector<OvEntry> recs = markerRecords(
            reinterpret_cast<const unsigned char*>(this->data()), w, g.npix, m_ovfl_p, n);
        const int nrec = static_cast<int>(recs.size());
        const int64_t sectionBytes = ((16 * static_cast<int64_t>(nrec) - 1) / 512) * 512 + 512;
        std::vector<char> section(static_cast<size_t>(sectionBytes), 0);
        if (nrec > 0) {
            const int w1 = g.npix > 9999998 ? 8 : 9;
            const int w2 = 16 - w1;
            std::string s1, s2;
            for (int i = 0; i < nrec; ++i) {
                const OvEntry& e = recs[static_cast<size_t>(i)];
                if (e.intensity > static_cast<uint32_t>(INT_MAX) ||
                    strFromI(static_cast<int>(e.intensity), &s1, w1) != 0 ||
                    strFromI(e.offset, &s2, w2) != 0)
                    throw FraErrAscConv(__LINE__);
                char* rec = section.data() + static_cast<size_t>(i) * 16;
                std::memcpy(rec, s1.data(), static_cast<size_t>(w1));
                std::memcpy(rec + w1, s2.data(), static_cast<size_t>(w2));
            }
        }
        m_h.put(hdrFORMAT, frmKUVOI_FORMAT);
        m_h.updateNumBlocks();
        // The file's header counts its records; the frame's own keeps counting its table.
        m_h.put(hdrNOVERFLOWS, nrec);
        try {
            m_h.write(f);
        } catch (...) {
            m_h.put(hdrNOVERFLOWS, n);
            throw;
        }
        m_h.put(hdrNOVERFLOWS, n);
        auto swapPixels = [&]() {
            if (w == 4) bytSwap4(this->data(), static_cast<int>(g.npix));
            if (w == 2) bytSwap2(this->data(), static_cast<int>(g.npix));
        };
        if constexpr (!kHostLE) swapPixels();
        try {
            writeExact(f, this->data(), pixelBytes);
            writeExact(f, section.data(), sectionBytes);
        } catch (...) {
            if constexpr (!kHostLE) {
                if (bNondestructive) swapPixels();
            }
            throw;
        }
        if constexpr (!kHostLE) {
            if (bNondestructive) swapPixels();
        }
    } else {
        throw FraErrBadFormat(__LINE__);
    }

    if (bNondestructive && packed && iformat != VALLOR) expand();
}

template void XCFrame<unsigned char>::writeVallor(XCFile&);
template void XCFrame<unsigned short>::writeVallor(XCFile&);
template void XCFrame<unsigned int>::writeVallor(XCFile&);
template void XCFrame<unsigned char>::getVallorCompressInfo(int, int*, int*, int*, int*,
                                                            int*) const;
template void XCFrame<unsigned short>::getVallorCompressInfo(int, int*, int*, int*, int*,
                                                             int*) const;
template void XCFrame<unsigned int>::getVallorCompressInfo(int, int*, int*, int*, int*, int*) const;
template void XCFrame<unsigned char>::write(XCFile&, FrameFormat, bool, bool,
                                            const std::vector<XCFrameMarkTableValue>*);
template void XCFrame<unsigned short>::write(XCFile&, FrameFormat, bool, bool,
                                             const std::vector<XCFrameMarkTableValue>*);
template void XCFrame<unsigned int>::write(XCFile&, FrameFormat, bool, bool,
                                           const std::vector<XCFrameMarkTableValue>*);

}  // namespace xrayc
