// Internal to the frame library: what its readers (fra_decode.cpp) and writers
// (fra_encode.cpp) share, namely the layout constants, the seek in a frame file, the checked
// image size of a header, the padding of FORMAT 100 sections, the baseline of NEXP and the
// overflow marker of FORMAT 86 pixels, and the library's state record. Callers use
// xrayc/fra_lib.h.
#pragma once

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "xrayc/fil_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/thr_lib.h"

namespace xrayc::fra_detail {

typedef XCFrameBase::ovflow_entry_tag OvEntry;

// The frame library's mutable state: the loaded index (written by fra_index.cpp, under the
// library's lock where frames are opened) and how fast each thread decoded its slice of a
// pooled frame (fra_decode.cpp, by the thread that owns the pool). fraLibOpen and fraLibClose
// make it afresh.
struct FraState {
    std::vector<std::string> indexStringVec;  // the frames' names of the index last loaded
    std::string sLastIndex;                   // that index's name
    ThrSliceBalance decodeBalance;            // the blocks of a pooled decoding's slices
};
FraState& fraState();

inline constexpr int kNativeHeaderBytes = 7680;  // 15 blocks, loaded whatever HDRBLKS says
inline constexpr bool kHostLE = std::endian::native == std::endian::little;
// Stored pixels are streamed through a buffer of this many bytes.
inline constexpr int64_t kChunkBytes = int64_t{256} * 1024;

inline void seekTo(XCFile& f, int64_t pos) {
    if (f.seek(static_cast<long>(pos), XCFile::beg) != 0) throw FraErr(__LINE__);
}

inline int64_t paddedBytes(int64_t x) {
    return x <= 0 ? 0 : ((x - 1) / 16) * 16 + 16;
}

// The image size of a header, checked before it sizes or indexes any memory: both counts
// positive and every pixel addressable by an int at four bytes a pixel.
struct Geometry {
    int rows;
    int cols;
    int64_t npix;
};

inline Geometry checkedGeometry(const XCHdr& h) {
    Geometry g{h.geti(hdrNROWS), h.geti(hdrNCOLUMNS), 0};
    if (g.rows < 1 || g.cols < 1) throw FraErrCorrupt(__LINE__, "the image size is not positive");
    g.npix = static_cast<int64_t>(g.rows) * g.cols;
    if (g.npix > INT_MAX / 4) throw FraErrCorrupt(__LINE__, "the image size is too large");
    return g;
}

inline void sortOvTable(OvEntry* t, int n) {
    std::stable_sort(t, t + n,
                     [](const OvEntry& a, const OvEntry& b) { return a.offset < b.offset; });
}

// S(b), the stored value of a FORMAT 86 pixel that has an overflow record; four-byte pixels
// hold every value and have none.
inline uint32_t recordMarker(int b) {
    return b == 1 ? 255u : b == 2 ? 65535u : 0u;
}

// Stored pixel k of width b (1 or 2), in the host's order.
inline uint32_t storedPixel(const unsigned char* px, int b, int64_t k) {
    if (b == 1) return px[k];
    uint16_t v;
    std::memcpy(&v, px + 2 * k, 2);
    return v;
}

// The baseline offset B, the third value of NEXP; an NEXP that cannot be read counts as
// 0, 1, 0, 0, 0 for the reader and the writer alike.
inline int baselineOf(const XCHdr& h) {
    int nexp[5] = {0, 1, 0, 0, 0};
    try {
        h.get(hdrNEXP5, nexp, 5);
    } catch (const XCErr&) {
        return 0;
    }
    return nexp[2];
}

}  // namespace xrayc::fra_detail
