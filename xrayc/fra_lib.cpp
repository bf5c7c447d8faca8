#include "xrayc/fra_lib.h"

#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "xrayc/byt_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/mem_lib.h"
#include "xrayc/qev_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/thr_lib.h"
#include "xrayc/tim_lib.h"

namespace xrayc {

// ---------------------------------------------------------------------------------------
// Frame library: opening files and frame index files

namespace {

std::vector<std::string> indexStringVec;
std::string sLastIndex;
std::atomic<int32_t> fraOpenOriginalFormat{0};

constexpr int kIndexLineBytes = 132;

// The index memory is shared by every thread that opens frames, also in programs that never
// open the library, so its lock exists from first use to the end of the process.
std::mutex& fraMutex() {
    static std::mutex m;
    return m;
}

class FraLock {
  public:
    FraLock() { fraMutex().lock(); }
    ~FraLock() { fraMutex().unlock(); }
    FraLock(const FraLock&) = delete;
    FraLock& operator=(const FraLock&) = delete;
};

// The plain system error of an index file that cannot be opened or read; it stays off the
// debug stream.
[[noreturn]] void throwIndexSysErr(int line, const std::string& name) {
    XCErr e;
    e.set(FraFacility, line, INT_MAX);
    e.appMessage(": " + name);
    throw e;
}

std::string trimBlanks(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return std::string();
    const size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

}  // namespace

// The library's lock is made on first use and never destroyed, so that a thread still opening
// frames at rundown cannot find it gone.
void fraLibOpen() {
    fraMutex();
}

void fraLibClose() {}

XCFile fraOpen(const std::string& file, const std::string& dflt, const std::string& mode) {
    std::string m = mode;
    if (m.find_first_of("Bb") == std::string::npos) m += "b";
    XCFile f;
    if (f.open(file, dflt, m) == 0) return f;

    std::string ext;
    fnmMask(file, ".A", &ext, false);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string lower;
    fnmMerge(ext, file, &lower);
    XCFile g;
    const int err = g.open(lower, dflt, m);
    if (err == 0) return g;
    errno = err;
    FraErr e(__LINE__);
    e.appMessage(": " + file);
    throw e;
}

XCFile fraIOpen(const std::string& file, const std::string& dflt, const std::string& mode,
                std::string* opened, int* ier) {
    // Leading blanks are moved to the end and then dropped with the rest of the trailing
    // blanks: no frame file name ends in blanks.
    std::string temp = file;
    strLJust(&temp);
    temp = trimBlanks(temp);
    *opened = temp;

    size_t mark = temp.find("##");
    int base = 36;
    size_t numAt = 0;
    if (mark != std::string::npos) {
        numAt = mark + 2;
    } else {
        mark = temp.find('#');
        if (mark == std::string::npos) {
            *ier = 0;
            return fraOpen(temp, dflt, mode);
        }
        base = 10;
        numAt = mark + 1;
    }
    const std::string indexName = temp.substr(0, mark);
    const std::string number = temp.substr(numAt);

    std::string entry;
    int found;
    {
        FraLock lock;
        if (!indexName.empty() && (indexName != sLastIndex || indexStringVec.empty())) {
            indexStringVec.clear();
            fraOpenIndex(indexName, dflt);
            sLastIndex = indexName;
        }
        int k = 0;
        if (trimBlanks(number).empty() || strToIChecked(number, &k, base) != 0)
            throw FraErrBadInd(__LINE__);
        found = fraReadIndex(k, &entry);
    }
    if (found != 0) {
        *ier = -1;
        return XCFile();
    }
    *opened = entry;
    *ier = 0;
    return fraOpen(entry, dflt, mode);
}

void fraOpenIndex(const std::string& indexname, const std::string& dflt) {
    if (!indexStringVec.empty()) return;
    XCFile indexFile;
    if (indexFile.open(indexname, dflt, "r") != 0) throwIndexSysErr(__LINE__, indexname);
    char line[kIndexLineBytes];
    // A refused index file leaves none of its names loaded, and says where it was refused.
    const auto refuse = [&](auto e, int lineNo, const std::string& why) {
        indexStringVec.clear();
        e.appMessage(": " + indexFile.getFilename() + " line " + std::to_string(lineNo) + why);
        indexFile.close();
        throw e;
    };
    for (int lineNo = 1;; ++lineNo) {
        int nret = 0;
        const int r = indexFile.getlineDi(line, kIndexLineBytes, &nret);
        if (r == -1) break;
        if (r != 0) {
            XCErr e;
            e.set(FraFacility, __LINE__, INT_MAX);
            refuse(e, lineNo, "");
        }
        // a NUL inside a frame's name would open the file of the name cut there
        if (const int pos = strFindNul(line, static_cast<size_t>(std::max(nret, 0))); pos >= 0)
            refuse(FraErrBadInd(__LINE__), lineNo, ": " + strNulText(pos));
        std::istringstream ss(std::string(line, static_cast<size_t>(std::max(nret, 0))));
        std::string first, second;
        if (!(ss >> first >> second)) refuse(FraErrBadInd(__LINE__), lineNo, "");
        indexStringVec.push_back(second);
    }
    indexFile.close();
}

int fraReadIndex(int line, std::string* s) {
    if (line >= 0 && static_cast<size_t>(line) < indexStringVec.size()) {
        *s = indexStringVec[static_cast<size_t>(line)];
        return 0;
    }
    s->clear();
    return -1;
}

void fraCloseIndex() {
    indexStringVec.clear();
}

void fraClose(XCFile f) {
    if (f.close() != 0) throw FraErr(__LINE__);
}

int fraOpenFormat() {
    return fraOpenOriginalFormat.load();
}

// ---------------------------------------------------------------------------------------
// Reading and writing frames

namespace {

typedef XCFrameBase::ovflow_entry_tag OvEntry;

constexpr int kQevHeaderBytes = 1024;
constexpr int kNativeHeaderBytes = 7680;  // 15 blocks, loaded whatever HDRBLKS says
constexpr int kNativeBlocks = 15;
constexpr bool kHostLE = std::endian::native == std::endian::little;
// Stored pixels are streamed through a buffer of this many bytes.
constexpr int64_t kChunkBytes = int64_t{256} * 1024;

int64_t fileSize(XCFile& f) {
    struct stat st;
    std::FILE* fp = f.getFp();
    if (fp == nullptr || fstat(fileno(fp), &st) != 0) throw FraErr(__LINE__);
    return static_cast<int64_t>(st.st_size);
}

void seekTo(XCFile& f, int64_t pos) {
    if (f.seek(static_cast<long>(pos), XCFile::beg) != 0) throw FraErr(__LINE__);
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

void writeExact(XCFile& f, const void* p, int64_t n) {
    if (n <= 0) return;
    int nret = 0;
    if (f.write(p, static_cast<int>(n), &nret) != 0 || nret != n) throw FraErr(__LINE__);
}

int64_t paddedBytes(int64_t x) {
    return x <= 0 ? 0 : ((x - 1) / 16) * 16 + 16;
}

// The image size of a header, checked before it sizes or indexes any memory: both counts
// positive and every pixel addressable by an int at four bytes a pixel.
struct Geometry {
    int rows;
    int cols;
    int64_t npix;
};

Geometry checkedGeometry(const XCHdr& h) {
    Geometry g{h.geti(hdrNROWS), h.geti(hdrNCOLUMNS), 0};
    if (g.rows < 1 || g.cols < 1) throw FraErrCorrupt(__LINE__, "the image size is not positive");
    g.npix = static_cast<int64_t>(g.rows) * g.cols;
    if (g.npix > INT_MAX / 4) throw FraErrCorrupt(__LINE__, "the image size is too large");
    return g;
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
int64_t storageBytes(const XCFrame<T>& fr) {
    return static_cast<int64_t>(fr.nEl()) * static_cast<int64_t>(sizeof(T));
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

void sortOvTable(OvEntry* t, int n) {
    std::stable_sort(t, t + n,
                     [](const OvEntry& a, const OvEntry& b) { return a.offset < b.offset; });
}

// S(b), the stored value of a FORMAT 86 pixel that has an overflow record; four-byte pixels
// hold every value and have none.
uint32_t recordMarker(int b) {
    return b == 1 ? 255u : b == 2 ? 65535u : 0u;
}

// Stored pixel k of width b (1 or 2), in the host's order.
inline uint32_t storedPixel(const unsigned char* px, int b, int64_t k) {
    if (b == 1) return px[k];
    uint16_t v;
    std::memcpy(&v, px + 2 * k, 2);
    return v;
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

// The baseline offset B, the third value of NEXP; an NEXP that cannot be read counts as
// 0, 1, 0, 0, 0 for the reader and the writer alike.
int baselineOf(const XCHdr& h) {
    int nexp[5] = {0, 1, 0, 0, 0};
    try {
        h.get(hdrNEXP5, nexp, 5);
    } catch (const XCErr&) {
        return 0;
    }
    return nexp[2];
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

uint32_t loadLEw(const unsigned char* p, int w) {
    return w == 1 ? loadLE<1>(p) : w == 2 ? loadLE<2>(p) : loadLE<4>(p);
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
        thread_local std::vector<int64_t> marked;
        const ThrSliceClock plain;
        r->status = preadExact(r->fd, r->src, r->n, r->at);
        if (r->status == 0) {
            if (all.under) {
                decodePlainBlocks<T, true>(r->src, r->dst, r->n, all.start.base, marked, &r->n255,
                                           &r->n0);
            } else {
                decodePlainBlocks<T, false>(r->src, r->dst, r->n, all.start.base, marked, &r->n255,
                                            &r->n0);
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

// The blocks of a pooled decoding's slices.
ThrSliceBalance& decodeBalance() {
    static ThrSliceBalance b;
    return b;
}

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
    // of this thread clearing fresh pages that the reads overwrite; a huge page at a time.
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
    ThrSliceBalance& balance = decodeBalance();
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
    for (int j = 0; j < nt; ++j) {
        const int64_t from = int64_t{starts[static_cast<size_t>(j)]} * 16;
        ByteSlice<T>& s = slices[static_cast<size_t>(j)];
        s.shared = &shared;
        s.index = j;
        s.src = raw.get() + from;
        s.dst = d + from;
        s.n = std::min(int64_t{starts[static_cast<size_t>(j) + 1]} * 16, npix) - from;
        s.fd = fileno(fp);
        s.at = pos + from;
    }
    thrRunOnSlices(&ByteSlice<T>::entry, slices.data(), nt);
    for (const ByteSlice<T>& s : slices) {
        if (s.status == -1) throw FraErrCorrupt(__LINE__, "the file ends inside the pixels");
        if (s.status != 0) throw FraErr(__LINE__);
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

void XCFrameBase::readHeader(XCFile& f) {
    unsigned char first[kQevHeaderBytes];
    int nret = 0;
    if (f.seek(0, XCFile::beg) != 0 || f.read(first, kQevHeaderBytes, &nret) != 0 ||
        nret != kQevHeaderBytes)
        throw FraErrHdrRead(__LINE__);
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
    int32_t native;
    std::memcpy(&native, first, 4);
    if (native == frmPCS8 || native == frmPCS16 || native == frmBSPCS8 || native == frmBSPCS16) {
        qevToHeader(reinterpret_cast<const char*>(first), m_h);
        return;
    }
    throw FraErrBadFormat(__LINE__);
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
    if (format != frmKUVOI_FORMAT) throw FraErrBadFormat(__LINE__);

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

void fraSetDecodeShares(const std::vector<double>& shares) {
    decodeBalance().setShares(shares);
}

template void XCFrame<unsigned char>::readVallor(XCFile&);
template void XCFrame<unsigned short>::readVallor(XCFile&);
template void XCFrame<unsigned int>::readVallor(XCFile&);
template void XCFrame<unsigned char>::writeVallor(XCFile&);
template void XCFrame<unsigned short>::writeVallor(XCFile&);
template void XCFrame<unsigned int>::writeVallor(XCFile&);
template void XCFrame<unsigned char>::getVallorCompressInfo(int, int*, int*, int*, int*,
                                                            int*) const;
template void XCFrame<unsigned short>::getVallorCompressInfo(int, int*, int*, int*, int*,
                                                             int*) const;
template void XCFrame<unsigned int>::getVallorCompressInfo(int, int*, int*, int*, int*, int*) const;
template void XCFrame<unsigned char>::read(XCFile&, bool);
template void XCFrame<unsigned short>::read(XCFile&, bool);
template void XCFrame<unsigned int>::read(XCFile&, bool);
template void XCFrame<unsigned char>::write(XCFile&, FrameFormat, bool, bool,
                                            const std::vector<XCFrameMarkTableValue>*);
template void XCFrame<unsigned short>::write(XCFile&, FrameFormat, bool, bool,
                                             const std::vector<XCFrameMarkTableValue>*);
template void XCFrame<unsigned int>::write(XCFile&, FrameFormat, bool, bool,
                                           const std::vector<XCFrameMarkTableValue>*);

}  // namespace xrayc
