// Reading frames: the header of any of the three layouts, told apart by its first word; the
// legacy QEVRAN file through qev_lib; FORMAT 86, whose ASCII overflow records must be those of
// the pixels holding the marker; and FORMAT 100, whose tables are decoded in one fused pass
// over the pixels, large frames of one-byte pixels in slices on every computing thread. Every
// size, count and offset is checked against the file before it sizes or indexes memory.
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "xrayc/mem_lib.h"
#include "xrayc/qev_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/thr_lib.h"

namespace xrayc {

using namespace fra_detail;

namespace {

// The first word of the frame last read; outside FraState since the read-ahead worker writes
// it while other threads read it, lock-free.
std::atomic<int32_t> fraOpenOriginalFormat{0};

constexpr int kQevHeaderBytes = 1024;
constexpr int kNativeBlocks = 15;

int64_t fileSize(XCFile& f) {
    struct stat st;
    std::FILE* fp = f.getFp();
    if (fp == nullptr || fstat(fileno(fp), &st) != 0) throw FraErr(__LINE__);
    return static_cast<int64_t>(st.st_size);
}

// One read of n bytes; a file that ends first is corrupt, a failing read a system error.
void readExact(XCFile& f, void* p, int64_t n, const char* what) {
    if (n <= 0) return;
    int nret = 0;
    const int r = f.read(p, static_cast<int>(n), &nret);
    if (r == -1 || (r == 0 && nret != n))
        throw FraErrCorrupt(__LINE__, std::string("the file ends inside the ") + what);
    if (r != 0) throw FraErr(__LINE__);
}

// n bytes from offset at of a file read apart from its stream: 0, -1 when the file ends
// first, or the system error number.
int preadExact(int fd, unsigned char* p, int64_t n, int64_t at) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, static_cast<size_t>(n), static_cast<off_t>(at));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno != 0 ? errno : EIO;
        }
        if (r == 0) return -1;
        p += r;
        at += r;
        n -= r;
    }
    return 0;
}

// HDRBLKS, checked: the header is loaded as 15 blocks and its items fill them to the last, so a
// smaller count would have items taken from the pixels and pixels from the header.
int headerBlocks(const XCHdr& h) {
    const int blocks = h.geti(hdrHEADERBLOCKS);
    if (blocks < kNativeBlocks)
        throw FraErrCorrupt(__LINE__, "HDRBLKS " + std::to_string(blocks) + " is below the " +
                                          std::to_string(kNativeBlocks) +
                                          " header blocks its items fill");
    return blocks;
}

int64_t pixelBlockOffset(const XCHdr& h) {
    return static_cast<int64_t>(headerBlocks(h)) * frmBLOCKBYTES;
}

// A frame file holds its header, pixels and tables, and at most the padding of its last
// section: bytes beyond are refused, as a header that miscounts its blocks or its table
// entries leaves them.
void requireFileLength(XCFile& f, int64_t least, int64_t most, const char* what) {
    const int64_t size = fileSize(f);
    if (size < least)
        throw FraErrCorrupt(__LINE__, std::string("the file is too short for its ") + what);
    if (size > most)
        throw FraErrCorrupt(__LINE__, "the file is " + std::to_string(size - most) +
                                          " bytes longer than its header, " + what);
}

template <class T>
void fitFrame(XCFrame<T>& fr, const Geometry& g) {
    if (fr.nx() != g.cols || fr.ny() != g.rows) fr.resize(g.cols, g.rows, 0, 0);
    if (fr.m_markup_overlay.nEl() > 0) fr.enableMarkupOverlay();
}

void checkOvOffsets(const OvEntry* t, int n, int64_t npix) {
    for (int k = 0; k < n; ++k) {
        if (t[k].offset < 0 || t[k].offset >= npix)
            throw FraErrCorrupt(__LINE__, "an overflow entry lies outside the image");
    }
}

int64_t countMarkers(const unsigned char* px, int b, int64_t npix) {
    int64_t c = 0;
    if (b == 1) {
        for (int64_t k = 0; k < npix; ++k) c += px[k] == 255u;
    } else {
        for (int64_t k = 0; k < npix; ++k) c += storedPixel(px, 2, k) == 65535u;
    }
    return c;
}

// A FORMAT 86 file holds a record for every pixel holding the marker and for no other pixel:
// a marker without its record would read as the marker, a record elsewhere would be lost. px
// are the stored pixels in the host's order, t the n records sorted by offset.
void requireRecordsAtMarkers(const unsigned char* px, int b, int64_t npix, const OvEntry* t,
                             int n) {
    const uint32_t marker = recordMarker(b);
    if (marker == 0) {
        if (n > 0)
            throw FraErrCorrupt(__LINE__, std::to_string(n) +
                                              " overflow records for four-byte pixels, which "
                                              "take none");
        return;
    }
    const int64_t markers = countMarkers(px, b, npix);
    if (markers != n)
        throw FraErrCorrupt(__LINE__, std::to_string(n) + " overflow records for the " +
                                          std::to_string(markers) + " pixels holding the marker " +
                                          std::to_string(marker));
    for (int k = 0; k < n; ++k) {
        const int32_t at = t[k].offset;
        if (k > 0 && at == t[k - 1].offset)
            throw FraErrCorrupt(__LINE__, "two overflow records for pixel " + std::to_string(at));
        if (storedPixel(px, b, at) != marker)
            throw FraErrCorrupt(__LINE__, "an overflow record for pixel " + std::to_string(at) +
                                              ", which does not hold the marker " +
                                              std::to_string(marker));
    }
}

void putHostOrder(XCHdr& h) {
    h.put(hdrWORDORDER, kHostLE ? 0 : 1);
    h.put(hdrLONGORDER, kHostLE ? 0 : 1);
}

template <int W>
inline uint32_t loadLE(const unsigned char* p) {
    if constexpr (W == 1) {
        return *p;
    } else if constexpr (W == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        if constexpr (!kHostLE) v = static_cast<uint16_t>((v << 8) | (v >> 8));
        return v;
    } else {
        uint32_t v;
        std::memcpy(&v, p, 4);
        if constexpr (!kHostLE) v = __builtin_bswap32(v);
        return v;
    }
}

uint32_t loadLEw(const unsigned char* p, int w) {
    return w == 1 ? loadLE<1>(p) : w == 2 ? loadLE<2>(p) : loadLE<4>(p);
}

// FORMAT 100 tables in host order.
struct VallorTables {
    std::vector<uint32_t> uf, t16, t32;
    uint32_t base = 0;
};

// A place in the tables: what one run of stored pixels decodes with. Runs that decode apart
// each take a cursor of their own onto the same tables.
struct VallorCursor {
    const uint32_t *uf = nullptr, *t16 = nullptr, *t32 = nullptr;
    int64_t nu = 0, n16 = 0, n32 = 0;
    int64_t cu = 0, c16 = 0, c32 = 0;
    uint32_t base = 0;
};

// A cursor at the start of every table.
VallorCursor cursorOf(const VallorTables& t) {
    VallorCursor c;
    c.uf = t.uf.data();
    c.t16 = t.t16.data();
    c.t32 = t.t32.data();
    c.nu = static_cast<int64_t>(t.uf.size());
    c.n16 = static_cast<int64_t>(t.t16.size());
    c.n32 = static_cast<int64_t>(t.t32.size());
    c.base = t.base;
    return c;
}

// Reads one padded FORMAT 100 section of count values of w bytes and checks its padding.
std::vector<uint32_t> readSection(XCFile& f, int64_t count, int w, const char* what) {
    std::vector<uint32_t> vals;
    if (count <= 0) return vals;
    const int64_t used = count * w;
    std::vector<unsigned char> raw;
    try {
        raw.resize(static_cast<size_t>(paddedBytes(used)));
        vals.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        throw FraErrVallorMem(__LINE__);
    }
    readExact(f, raw.data(), static_cast<int64_t>(raw.size()), what);
    for (size_t k = static_cast<size_t>(used); k < raw.size(); ++k)
        if (raw[k] != 0) throw FraErrVallorNZPad(__LINE__);
    for (int64_t k = 0; k < count; ++k) vals[k] = loadLEw(raw.data() + k * w, w);
    return vals;
}

#if defined(__SSE2__)
// Decodes 16 stored values of B bytes at src into dst when none is a marker of its width
// (nor, with underflows, a zero): then each value is the stored one plus add, widened to T.
// Returns false, writing nothing, for a block that needs the tables.
template <class T, int B, bool kUnder>
inline bool plainBlock(const unsigned char* src, T* dst, uint32_t add) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi32(-1);
    __m128i r[B];
    __m128i hit = zero;
    for (int c = 0; c < B; ++c) {
        r[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src) + c);
        if constexpr (B == 1) {
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(r[c], ones));
            if constexpr (kUnder) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(r[c], zero));
        } else if constexpr (B == 2) {
            hit = _mm_or_si128(hit, _mm_cmpeq_epi16(r[c], ones));
            if constexpr (kUnder) hit = _mm_or_si128(hit, _mm_cmpeq_epi16(r[c], zero));
        } else if constexpr (kUnder) {
            hit = _mm_or_si128(hit, _mm_cmpeq_epi32(r[c], zero));
        }
    }
    if (_mm_movemask_epi8(hit) != 0) return false;
    __m128i* out = reinterpret_cast<__m128i*>(dst);
    auto emit = [&](int c, __m128i v) {
        if constexpr (kUnder) {
            if constexpr (sizeof(T) == 1) {
                v = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(add)));
            } else if constexpr (sizeof(T) == 2) {
                v = _mm_add_epi16(v, _mm_set1_epi16(static_cast<short>(add)));
            } else {
                v = _mm_add_epi32(v, _mm_set1_epi32(static_cast<int>(add)));
            }
        }
        _mm_storeu_si128(out + c, v);
    };
    // Widen to T: bytes to words, words to double words, interleaving with zeros.
    if constexpr (sizeof(T) == B) {
        for (int c = 0; c < B; ++c) emit(c, r[c]);
    } else if constexpr (sizeof(T) == 2) {  // B == 1
        emit(0, _mm_unpacklo_epi8(r[0], zero));
        emit(1, _mm_unpackhi_epi8(r[0], zero));
    } else if constexpr (B == 1) {  // T of 4 bytes
        const __m128i lo = _mm_unpacklo_epi8(r[0], zero), hi = _mm_unpackhi_epi8(r[0], zero);
        emit(0, _mm_unpacklo_epi16(lo, zero));
        emit(1, _mm_unpackhi_epi16(lo, zero));
        emit(2, _mm_unpacklo_epi16(hi, zero));
        emit(3, _mm_unpackhi_epi16(hi, zero));
    } else {  // B == 2, T of 4 bytes
        emit(0, _mm_unpacklo_epi16(r[0], zero));
        emit(1, _mm_unpackhi_epi16(r[0], zero));
        emit(2, _mm_unpacklo_epi16(r[1], zero));
        emit(3, _mm_unpackhi_epi16(r[1], zero));
    }
    return true;
}
#endif

// The value one stored value of B bytes stands for, the cursor moved past the table entries it
// takes: a marker of its width takes the next entry of that width's table (a marker without
// an entry stands for itself), then a zero with underflows stored takes the next underflow,
// and any other value gets the baseline.
template <int B, bool kUnder>
inline uint32_t trueValue(uint32_t s, VallorCursor& t) {
    if constexpr (B == 1) {
        if (s == 255u) {
            if (t.c16 < t.n16) s = t.t16[t.c16];
            ++t.c16;
        }
    }
    if constexpr (B <= 2) {
        if (s == 65535u) {
            if (t.c32 < t.n32) s = t.t32[t.c32];
            ++t.c32;
        }
    }
    if constexpr (kUnder) {
        if (s == 0u) {
            s = t.cu < t.nu ? t.uf[t.cu] : 0u;
            ++t.cu;
        } else {
            s += t.base;
        }
    }
    return s;
}

// The value rule of FORMAT 100 over one run of stored pixels, fused into one pass: the
// overflow markers of the stored width, then the underflow zero or the baseline. Blocks of
// 16 pixels without markers or zeros, the great majority, are decoded as vectors.
template <class T, int B, bool kUnder>
void decodeRun(const unsigned char* src, T* dst, int64_t n, VallorCursor& t) {
    auto one = [&](int64_t k) {
        dst[k] = static_cast<T>(trueValue<B, kUnder>(loadLE<B>(src + k * B), t));
    };
    int64_t k = 0;
#if defined(__SSE2__)
    if constexpr (kHostLE) {
        for (; k + 16 <= n; k += 16) {
            if (!plainBlock<T, B, kUnder>(src + k * B, dst + k, t.base)) [[unlikely]] {
                for (int64_t i = k; i < k + 16; ++i) one(i);
            }
        }
    }
#endif
    for (; k < n; ++k) one(k);
}

template <class T, int B>
void decodeChunk(const unsigned char* src, T* dst, int64_t n, VallorCursor& t, bool under) {
    if (under) {
        decodeRun<T, B, true>(src, dst, n, t);
    } else {
        decodeRun<T, B, false>(src, dst, n, t);
    }
}

// Decodes the blocks of 16 one-byte pixels that take no table entry, and notes where the others
// start (the pixels after the last whole block among them), with the 255s and zeros they hold:
// the only bytes that take entries.
template <class T, bool kUnder>
void decodePlainBlocks(const unsigned char* src, T* dst, int64_t n, uint32_t base,
                       std::vector<int64_t>& marked, int64_t* n255, int64_t* n0) {
    marked.clear();
    int64_t k = 0;
#if defined(__SSE2__)
    if constexpr (kHostLE) {
        for (; k + 16 <= n; k += 16)
            if (!plainBlock<T, 1, kUnder>(src + k, dst + k, base)) [[unlikely]]
                marked.push_back(k);
    }
#endif
    for (; k < n; k += 16) marked.push_back(k);
    int64_t a = 0, z = 0;
    for (const int64_t m : marked) {
        for (int64_t i = m; i < std::min(m + 16, n); ++i) {
            a += src[i] == 255u;
            z += src[i] == 0u;
        }
    }
    *n255 = a;
    *n0 = z;
}

// The blocks decodePlainBlocks left, in order, from the cursor at the first of them.
template <class T, bool kUnder>
void decodeMarkedBlocks(const unsigned char* src, T* dst, int64_t n,
                        const std::vector<int64_t>& marked, VallorCursor& t) {
    for (const int64_t m : marked)
        for (int64_t i = m; i < std::min(m + 16, n); ++i)
            dst[i] = static_cast<T>(trueValue<1, kUnder>(src[i], t));
}

// Moves the cursor over stored one-byte pixels holding n255 255s and n0 zeros as decoding them
// would, writing nothing. Each table is taken in order by the bytes that reach it, so where
// the bytes stand among the others does not change where the cursor ends.
template <bool kUnder>
void skipCounted(int64_t n255, int64_t n0, VallorCursor& t) {
    for (int64_t i = 0; i < n255; ++i) (void)trueValue<1, kUnder>(255u, t);
    if constexpr (kUnder)
        for (int64_t i = 0; i < n0; ++i) (void)trueValue<1, kUnder>(0u, t);
}

// The most slices a pooled decoding cuts a frame into.
constexpr int kMaxByteSlices = 64;

template <class T>
struct ByteSlice;

// What the slices of one pooled decoding share: the cursor at the frame's first pixel, and
// which slices have counted their bytes.
template <class T>
struct ByteDecoding {
    const ByteSlice<T>* slices = nullptr;
    VallorCursor start{};
    bool under = false;
    std::atomic<bool> counted[kMaxByteSlices] = {};
};

// One slice of a frame of one-byte pixels: it reads its stored bytes and decodes the blocks
// that take no table entry. Only for the others does it wait for the slices before it to have
// counted the bytes of theirs that take entries, and move the cursor past them. A slice whose
// read failed, or that follows one, decodes no such block: the frame is refused.
template <class T>
struct alignas(64) ByteSlice {
    static void entry(void* args) {
        auto* r = static_cast<ByteSlice*>(args);
        ByteDecoding<T>& all = *r->shared;
        thread_local std::vector<int64_t> marked;  // per-thread scratch, kept between frames
        const ThrSliceClock plain;
        r->status = preadExact(r->fd, r->src, r->n, r->at);
        // the slices after this one wait for its count: it is given even when memory runs out
        if (r->status == 0) {
            try {
                if (all.under) {
                    decodePlainBlocks<T, true>(r->src, r->dst, r->n, all.start.base, marked,
                                               &r->n255, &r->n0);
                } else {
                    decodePlainBlocks<T, false>(r->src, r->dst, r->n, all.start.base, marked,
                                                &r->n255, &r->n0);
                }
            } catch (const std::bad_alloc&) {
                r->status = ENOMEM;
            } catch (...) {
                r->status = EIO;
            }
        }
        r->seconds = plain.seconds();
        all.counted[r->index].store(true, std::memory_order_release);
        if (r->status != 0 || marked.empty()) return;
        VallorCursor cur = all.start;
        for (int i = 0; i < r->index; ++i) {
            thrAwaitFlag(all.counted[i]);
            const ByteSlice& before = all.slices[i];
            if (before.status != 0) return;
            if (all.under) {
                skipCounted<true>(before.n255, before.n0, cur);
            } else {
                skipCounted<false>(before.n255, before.n0, cur);
            }
        }
        const ThrSliceClock tables;
        if (all.under) {
            decodeMarkedBlocks<T, true>(r->src, r->dst, r->n, marked, cur);
        } else {
            decodeMarkedBlocks<T, false>(r->src, r->dst, r->n, marked, cur);
        }
        r->seconds += tables.seconds();
    }
    ByteDecoding<T>* shared = nullptr;
    int index = 0;
    unsigned char* src = nullptr;
    T* dst = nullptr;
    int64_t n = 0;
    int fd = -1;
    int64_t at = 0;            // the file offset of the slice's bytes
    int status = 0;            // of the read: 0, -1 for end of file, or the system error number
    int64_t n255 = 0, n0 = 0;  // the bytes read that take table entries
    double seconds = 0.0;      // of the read and the decoding, not of the waits
};

// Large frames of one-byte pixels read by the thread that owns the pool are read and decoded
// on every computing thread. A pool worker (the read-ahead) reads and decodes alone.
bool decodeOnPool(int b, int64_t npix) {
    return b == 1 && npix >= (int64_t{1} << 20) && thrGetComputingThreads() > 1 &&
           thrGetCurrentPoolThreadID() == 0;
}

// The slices read their stored bytes at once, since copying a frame from the file cache costs
// about as much as decoding it, and count the bytes that take table entries; those counts
// give each slice the place in the tables it starts at, and the slices decode apart. The cursor
// ends where decoding the frame in one run would leave it; the file's stream is not moved, the
// pixels being read by their offset pos.
template <class T>
void decodeBytesOnPool(XCFile& f, int64_t pos, T* d, int64_t npix, VallorCursor& cur, bool under) {
    // Left unset: each slice's read is the first touch of its part, on its own thread, instead
    // of this thread clearing fresh pages that the reads overwrite; a huge page at a time. Per
    // thread, kept between frames.
    thread_local MemLargeArray<unsigned char> raw;
    thread_local int64_t rawSize = 0;
    if (rawSize < npix) {
        raw.reset();
        rawSize = 0;
        try {
            raw = memMakeLarge<unsigned char>(static_cast<size_t>(npix));
        } catch (const std::bad_alloc&) {
            throw FraErrVallorMem(__LINE__);
        }
        rawSize = npix;
    }
    std::FILE* fp = f.getFp();
    if (fp == nullptr || pos < 0) throw FraErr(__LINE__);
    // Slices of whole 16-pixel blocks, so that each decodes as the one run would. A slice's
    // blocks go by how fast its thread has been; the same thread reads and decodes them.
    ThrSliceBalance& balance = fraState().decodeBalance;
    const int64_t blocks = (npix + 15) / 16;
    if (blocks > INT_MAX) throw FraErrVallorMem(__LINE__);
    const int nt = static_cast<int>(
        std::min<int64_t>(std::min(thrGetComputingThreads(), kMaxByteSlices), blocks));
    const std::vector<int>& starts = balance.split(static_cast<int>(blocks), nt);
    ByteDecoding<T> shared;
    shared.start = cur;
    shared.under = under;
    std::vector<ByteSlice<T>> slices(static_cast<size_t>(nt));
    shared.slices = slices.data();
    // Not ThrSliceBalance::run: that times a slice whole, and a slice here also waits for the
    // counts of the slices before it; the balance must learn only its read and decoding.
    thrRunSlices(&ByteSlice<T>::entry, slices.data(), starts.data(), nt,
                 [&](int j, int first, int end) {
                     const int64_t from = int64_t{first} * 16;
                     ByteSlice<T>& s = slices[static_cast<size_t>(j)];
                     s.shared = &shared;
                     s.index = j;
                     s.src = raw.get() + from;
                     s.dst = d + from;
                     s.n = std::min(int64_t{end} * 16, npix) - from;
                     s.fd = fileno(fp);
                     s.at = pos + from;
                 });
    for (const ByteSlice<T>& s : slices) {
        if (s.status == -1) throw FraErrCorrupt(__LINE__, "the file ends inside the pixels");
        if (s.status == ENOMEM) throw FraErrVallorMem(__LINE__);
        if (s.status != 0) {
            errno = s.status;  // the slice's own error, not this thread's last
            throw FraErr(__LINE__);
        }
    }
    for (const ByteSlice<T>& s : slices) {
        if (under) {
            skipCounted<true>(s.n255, s.n0, cur);
        } else {
            skipCounted<false>(s.n255, s.n0, cur);
        }
    }
    for (int j = 0; j < nt; ++j) balance.record(j, slices[static_cast<size_t>(j)].seconds);
    balance.endPass();
}

// The legacy QEVRAN format numbers, the first word of such a file in the host's order.
bool isQevFormat(const unsigned char* first) {
    int32_t native;
    std::memcpy(&native, first, 4);
    return native == frmPCS8 || native == frmPCS16 || native == frmBSPCS8 || native == frmBSPCS16;
}

// Whether the n bytes read begin as a frame of a format that is read: the native header's
// first word or a legacy QEVRAN format number.
bool frameStart(const unsigned char* first, int n) {
    return n >= 4 && (static_cast<int32_t>(loadLE<4>(first)) == frmKUVOI || isQevFormat(first));
}

}  // namespace

int fraOpenFormat() {
    return fraOpenOriginalFormat.load();
}

void XCFrameBase::readHeader(XCFile& f) {
    unsigned char first[kQevHeaderBytes];
    int nret = 0;
    if (f.seek(0, XCFile::beg) != 0) throw FraErrHdrRead(__LINE__);
    // an empty file reads nothing with no error (nret -1); a failed read keeps its count
    if (f.read(first, kQevHeaderBytes, &nret) != 0 && nret >= 0) throw FraErrHdrRead(__LINE__);
    if (nret < kQevHeaderBytes) {
        // Shorter than any header: a frame cut short is one whose header could not be read,
        // anything else is no frame at all, whatever its size.
        if (!frameStart(first, nret)) throw FraErrBadFormat(__LINE__, f.getFilename());
        throw FraErrHdrRead(__LINE__);
    }
    const uint32_t word = loadLE<4>(first);
    fraOpenOriginalFormat.store(static_cast<int32_t>(word));
    if (static_cast<int32_t>(word) == frmKUVOI) {
        // A file shorter than the 15 blocks must not leave part of the previous header in the
        // buffer: what it does not hold reads as blank.
        std::memset(m_h.data(), ' ', kNativeHeaderBytes);
        seekTo(f, 0);
        m_h.read(f);
        headerBlocks(m_h);
        return;
    }
    if (isQevFormat(first)) {
        qevToHeader(reinterpret_cast<const char*>(first), m_h);
        return;
    }
    throw FraErrBadFormat(__LINE__, f.getFilename());
}

template <class T>
void XCFrame<T>::read(XCFile& f, bool bSkipHeader) {
    if (m_markup_overlay.nEl() > 0) m_markup_overlay.set(0);
    if (!bSkipHeader) readHeader(f);

    const int format = m_h.geti(hdrFORMAT);
    const int n = m_h.geti(hdrNOVERFLOWS);
    const int b = m_h.geti(hdrNPIXELBYTES);
    if (static_cast<unsigned>(b) > sizeof(T)) throw FraErrNBPix(__LINE__);

    if (format == frmPCS8 || format == frmPCS16 || format == frmBSPCS8 || format == frmBSPCS16) {
        if (static_cast<unsigned>(n) > static_cast<unsigned>(frmMAXOVERFLOWS))
            throw FraErrNOvflows(__LINE__);
        if (b != 1 && b != 2 && b != 4) throw FraErrPixelBytes(__LINE__);
        const Geometry g = checkedGeometry(m_h);
        // The table holds the entries rounded up to four, and the pixels follow it to the
        // end of the file: a header counting other entries than the file holds shifts every
        // pixel, so the length must be exactly that of the header's layout.
        const int64_t tableBytes = static_cast<int64_t>((n + 3) / 4 * 4) * 6;
        const int64_t length = kQevHeaderBytes + tableBytes + g.npix * b;
        requireFileLength(f, length, length, "overflow table and pixels");
        fitFrame(*this, g);
        qevRead(f, &m_h, this->data(), m_ovfl_p);
        checkOvOffsets(m_ovfl_p, n, g.npix);
        sortOvTable(m_ovfl_p, n);
        expand();
        putHostOrder(m_h);
        return;
    }
    if (format > 99) {
        readVallor(f);
        putHostOrder(m_h);
        return;
    }
    if (format != frmKUVOI_FORMAT)
        throw FraErrBadFormat(__LINE__, f.getFilename(), "header FORMAT " + std::to_string(format));

    if (static_cast<unsigned>(n) > static_cast<unsigned>(frmMAXOVERFLOWS))
        throw FraErrNOvflows(__LINE__);
    if (b != 1 && b != 2 && b != 4) throw FraErrPixelBytes(__LINE__);
    const Geometry g = checkedGeometry(m_h);
    const int64_t offset = pixelBlockOffset(m_h);
    const int64_t pixelBytes = g.npix * b;
    // The records are followed by zeros up to a whole number of blocks, one block of them when
    // there is no record. The file must hold that padding too: a header counting a block more
    // than it holds would otherwise take the padding for the last pixels.
    const int64_t records = 16 * static_cast<int64_t>(n);
    const int64_t section = n > 0 ? ((records - 1) / frmBLOCKBYTES + 1) * frmBLOCKBYTES
                                  : static_cast<int64_t>(frmBLOCKBYTES);
    requireFileLength(f, offset + pixelBytes + section, offset + pixelBytes + section,
                      "pixels and overflow table");
    fitFrame(*this, g);
    seekTo(f, offset);
    readExact(f, this->data(), pixelBytes, "pixels");
    if constexpr (!kHostLE) {
        if (b == 4) bytSwap4(this->data(), static_cast<int>(g.npix));
        if (b == 2) bytSwap2(this->data(), static_cast<int>(g.npix));
    }

    if (n > 0) {
        const int w1 = g.npix > 9999998 ? 8 : 9;
        const int w2 = 16 - w1;
        std::vector<char> recs(static_cast<size_t>(16) * n);
        readExact(f, recs.data(), static_cast<int64_t>(recs.size()), "overflow table");
        for (int i = 0; i < n; ++i) {
            const char* r = recs.data() + static_cast<size_t>(i) * 16;
            int inten = 0, off = 0;
            if (strToIChecked(std::string(r, w1), &inten, 10) != 0 ||
                strToIChecked(std::string(r + w1, w2), &off, 10) != 0 || inten < 0)
                throw FraErrAscConv(__LINE__);
            m_ovfl_p[i].intensity = static_cast<uint32_t>(inten);
            m_ovfl_p[i].offset = off;
            m_ovfl_p[i].pad1 = 0;
            m_ovfl_p[i].pad2 = 0;
        }
        checkOvOffsets(m_ovfl_p, n, g.npix);
        sortOvTable(m_ovfl_p, n);
    }
    requireRecordsAtMarkers(reinterpret_cast<const unsigned char*>(this->data()), b, g.npix,
                            m_ovfl_p, n);
    expand();
    putHostOrder(m_h);
}

template <class T>
void XCFrame<T>::readVallor(XCFile& f) {
    int nov[3] = {0, 0, 0};
    m_h.get(hdrNOVERFLOWS3, nov, 3);
    const int64_t NU = nov[0], N16 = nov[1], N32 = nov[2];
    int pb[2] = {0, 0};
    m_h.get(hdrNPIXELBYTES2, pb, 2);
    const int b = pb[0], u = pb[1];
    const int B = baselineOf(m_h);

    int need = b;
    if (N16 > 0) need = std::max(need, 2);
    if (N32 > 0) need = std::max(need, 4);
    if (need > static_cast<int>(sizeof(T))) throw FraErrVallorPixelBytes(__LINE__);
    if (b != 1 && b != 2 && b != 4) throw FraErrPixelBytes(__LINE__);

    const Geometry g = checkedGeometry(m_h);
    // No count can exceed the pixels that carry its markers; checked before any table is
    // sized from it.
    if (N16 > g.npix) throw FraErrVallorNOvfl16(__LINE__);
    if (N32 > g.npix) throw FraErrVallorNOvfl32(__LINE__);
    if (NU > g.npix || NU < -1) throw FraErrVallorNUflow(__LINE__);
    if (NU > 0 && u != 1 && u != 2 && u != 4) throw FraErrVallorUflowSize(__LINE__);

    const bool read16 = b == 1 && N16 > 0;
    const bool read32 = (b == 1 || b == 2) && N32 > 0;
    const int64_t offset = pixelBlockOffset(m_h);
    const int64_t pixelBytes = g.npix * b;
    const int64_t sections = (NU > 0 ? paddedBytes(NU * u) : 0) +
                             (read16 ? paddedBytes(2 * N16) : 0) +
                             (read32 ? paddedBytes(4 * N32) : 0);
    // A section the pixel width rules out still counts for the file's length: its count then
    // fails against the markers found, the error that says what is wrong.
    const int64_t declared = (NU > 0 ? paddedBytes(NU * u) : 0) +
                             (N16 > 0 ? paddedBytes(2 * N16) : 0) +
                             (N32 > 0 ? paddedBytes(4 * N32) : 0);
    requireFileLength(f, offset + pixelBytes + sections, offset + pixelBytes + declared,
                      "pixels and tables");

    VallorTables t;
    t.base = static_cast<uint32_t>(B);
    seekTo(f, offset + pixelBytes);
    if (NU > 0) t.uf = readSection(f, NU, u, "underflow table");
    if (read16) t.t16 = readSection(f, N16, 2, "16-bit overflow table");
    if (read32) t.t32 = readSection(f, N32, 4, "32-bit overflow table");

    fitFrame(*this, g);
    const bool under = NU >= 0;
    VallorCursor cur = cursorOf(t);
    T* d = this->data();
    if (decodeOnPool(b, g.npix)) {
        // The stream already stands after the last section, as a sequential read leaves it:
        // the slices read the pixels by their offset. A seek would cost a read of its own.
        decodeBytesOnPool(f, offset, d, g.npix, cur, under);
    } else {
        seekTo(f, offset);
        // The stored pixels stream through a chunk buffer and are decoded straight into the
        // frame: one pass over the image instead of widening, replacing markers and adding the
        // baseline in turn.
        std::vector<unsigned char> chunk;
        try {
            chunk.resize(static_cast<size_t>(std::min(kChunkBytes, pixelBytes)));
        } catch (const std::bad_alloc&) {
            throw FraErrVallorMem(__LINE__);
        }
        const int64_t perChunk = static_cast<int64_t>(chunk.size()) / b;
        for (int64_t k = 0; k < g.npix; k += perChunk) {
            const int64_t m = std::min(perChunk, g.npix - k);
            readExact(f, chunk.data(), m * b, "pixels");
            if (b == 1) {
                decodeChunk<T, 1>(chunk.data(), d + k, m, cur, under);
            } else if (b == 2) {
                decodeChunk<T, 2>(chunk.data(), d + k, m, cur, under);
            } else {
                decodeChunk<T, 4>(chunk.data(), d + k, m, cur, under);
            }
        }
        // Leave the file after the last section, as a sequential read would.
        seekTo(f, offset + pixelBytes + sections);
    }

    if (cur.c16 != N16) throw FraErrVallorNOvfl16(__LINE__);
    if (cur.c32 != N32) throw FraErrVallorNOvfl32(__LINE__);
    if (under && cur.cu != NU) throw FraErrVallorNUflow(__LINE__);

    const int npb[2] = {static_cast<int>(sizeof(T)), u};
    m_h.put(hdrNPIXELBYTES2, npb, 2);
    m_h.put(hdrNOVERFLOWS, 0);
}

void fraSetDecodeShares(const std::vector<double>& shares) {
    fraState().decodeBalance.setShares(shares);
}

template void XCFrame<unsigned char>::readVallor(XCFile&);
template void XCFrame<unsigned short>::readVallor(XCFile&);
template void XCFrame<unsigned int>::readVallor(XCFile&);
template void XCFrame<unsigned char>::read(XCFile&, bool);
template void XCFrame<unsigned short>::read(XCFile&, bool);
template void XCFrame<unsigned int>::read(XCFile&, bool);

}  // namespace xrayc
