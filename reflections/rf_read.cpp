// Reading one record: the text forms read by columns, the binary record decoded, and the
// XML form read by its tags.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <type_traits>
#include <vector>

#include "reflections/rf_internal.h"
#include "reflections/rf_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"

using namespace rf_internal;

namespace {

class RfErrBadReadItem : public RfErr {
  public:
    RfErrBadReadItem(int line, int lineno, int item, const std::string& file)
        : RfErr(1, line,
                "Bad item in reflection-file read; line#,item#,file= " + d(lineno) + "," + d(item) +
                    "," + file) {}
};

class RfErrLineTooLong : public RfErr {
  public:
    RfErrLineTooLong(int line, int lineno, size_t max, const std::string& file)
        : RfErr(25, line,
                "Reflection-file line longer than " + std::to_string(max) +
                    " characters; line#,file= " + d(lineno) + "," + file) {}
};

// What a device or a zero-filled stretch of a damaged file gives: no record has every byte 0.
class RfErrZeroRecord : public RfErr {
  public:
    RfErrZeroRecord(int line, int lineno, const std::string& file)
        : RfErr(26, line,
                "Binary reflection record of zero bytes only, not a reflection; line#,file= " +
                    d(lineno) + "," + file) {}
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Column widths of the modulated layout; the long and short layouts drop the first three.
constexpr int kModWidths[] = {4, 4, 4, 4, 4, 4, 8, 8, 4, 8, 8, 8, 8, 8,  8, 3, 7, 7, 8, 7, 7,
                              8, 6, 5, 7, 7, 7, 2, 5, 9, 7, 7, 4, 6, 11, 3, 6, 8, 8, 8, 8};

// Column boundaries: a blank goes in after each, so that fields filling their columns part.
std::vector<int> makeBoundaries(size_t first) {
    std::vector<int> l;
    int col = 0;
    for (size_t i = first; i < std::size(kModWidths); ++i) l.push_back(col += kModWidths[i]);
    return l;
}

const std::vector<int>& boundaries(bool mod) {
    static const std::vector<int> textList = makeBoundaries(3);
    static const std::vector<int> modList = makeBoundaries(0);
    return mod ? modList : textList;
}

// The line in (n characters) into out (at most kLineRoom - 1 characters, a blank put in after
// each boundary so that fields filling their columns part, the rest of a longer line dropped);
// *length receives the characters of the line stored, *last the column of its last character
// that is not blank (0 for a blank line).
void splitLine(const char* in, int n, const std::vector<int>& bounds, char* out, int* length,
               int* last) {
    int end = n;
    while (end > 0 && xrayc::strIsBlank(in[end - 1])) --end;
    *last = end;
    const int room = kLineRoom - 1;
    int len = 0, taken = 0;
    for (size_t k = 0; len < room && taken < n; ++k) {
        // the characters up to the next boundary, then its blank
        const int upto = k < bounds.size() ? bounds[k] : INT_MAX;
        const int m = std::min({upto - taken, n - taken, room - len});
        std::memcpy(out + len, in + taken, static_cast<size_t>(m));
        len += m;
        taken += m;
        if (taken == upto && len < room) out[len++] = ' ';
    }
    out[len] = '\0';
    *length = taken;
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr float kPow10f[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// An unsigned real in [q, end) read as the C library reads it; the end of what was read, or
// null when nothing converts.
const char* scanReal(const char* q, const char* end, float* v) {
    if (q < end && *q != '-' && *q != '+') {
        // Plain decimals whose digits make at most 2^24: both operands of the division are
        // exact floats, so its one rounding gives the correctly rounded value. (Past nine
        // digits m is not used, so it may wrap.)
        const char* r = q;
        uint32_t m = 0;
        while (r < end && isDigit(*r)) m = m * 10 + static_cast<uint32_t>(*r++ - '0');
        ptrdiff_t digits = r - q, frac = 0;
        if (r < end && *r == '.') {
            const char* f = ++r;
            while (r < end && isDigit(*r)) m = m * 10 + static_cast<uint32_t>(*r++ - '0');
            frac = r - f;
            digits += frac;
        }
        const bool exponent = r < end && (*r == 'e' || *r == 'E');
        if (digits > 0 && digits <= 9 && m <= (1u << 24) && !exponent) {
            *v = static_cast<float>(m) / kPow10f[frac];
            return r;
        }
    }
    float f = 0.0f;
    auto res = std::from_chars(q, end, f, std::chars_format::general);
    if (res.ptr == q || *q == '-' || *q == '+') return nullptr;
    if (res.ec == std::errc::result_out_of_range) {
        char t[64];
        const size_t len = std::min(static_cast<size_t>(res.ptr - q), sizeof t - 1);
        std::memcpy(t, q, len);
        t[len] = '\0';
        f = std::strtof(t, nullptr);
    }
    *v = f;
    return res.ptr;
}

// Whether a converted item ends where its column does: at a blank (the one put in after each
// boundary) or at the end of the line, not inside text that goes on.
inline bool endsItem(const char* r, const char* stop) {
    return r == stop || xrayc::strIsBlank(*r);
}

// The column where item k (1-based) of a layout ends: its boundary, or for the component
// number that closes the long and modulated lines 4 beyond the last boundary.
int itemEnd(const std::vector<int>& bounds, int k) {
    return k <= static_cast<int>(bounds.size()) ? bounds[static_cast<size_t>(k - 1)]
                                                : bounds.back() + 4;
}

// The item (1-based) whose columns hold column col (1-based); one past the last item of the
// layout for a column beyond them all.
int itemAtColumn(const std::vector<int>& bounds, int col) {
    const int n = static_cast<int>(bounds.size()) + 1;
    int item = 1;
    while (item <= n && itemEnd(bounds, item) < col) ++item;
    return item;
}

// A record line ends with the last of the need items of its file's generation; a line cut
// inside them, or going on after them, is refused naming the item where it leaves the layout.
void checkLineEnd(const RfFile* fp, const std::vector<int>& bounds, int need, int last) {
    const int end = itemEnd(bounds, need);
    if (last == end) return;
    const int item = last < end ? itemAtColumn(bounds, last) : need + 1;
    throw RfErrBadReadItem(__LINE__, fp->m_lineno, item, fp->name());
}

// *nItems: the items of the file's records, 0 before its first record fixes them.
int readShort(RfFile* fp, RfReflection* rf, const char* line, int last, int* nItems) {
    rf->clear();
    int* idx = rf->iHKLs.m_indices;
    const Item items[] = {
        {kInt, 4, &idx[0]},         {kInt, 4, &idx[1]},         {kInt, 4, &idx[2]},
        {kReal, 8, &rf->fI},        {kReal, 8, &rf->fSigma},    {kInt, 4, &rf->iBatNo},
        {kCosine, 8, &rf->cosI[0]}, {kCosine, 8, &rf->cosD[0]}, {kCosine, 8, &rf->cosI[1]},
        {kCosine, 8, &rf->cosD[1]}, {kCosine, 8, &rf->cosI[2]}, {kCosine, 8, &rf->cosD[2]}};
    const int n = scanItems(line, items, *nItems != 0 ? *nItems : 12);
    // "0 0 0" ends a short file
    if (n >= 3 && idx[0] == 0 && idx[1] == 0 && idx[2] == 0) return -1;
    ++fp->m_nrefls;
    // the first record tells the variant: with cosines, ending after the batch or after sigma;
    // a first record of none of them, even one without a single item, is refused
    if (*nItems == 0 && (n == 12 || n == 6 || n == 5)) *nItems = n;
    if (*nItems == 0 || n != *nItems)
        throw RfErrBadReadItem(__LINE__, fp->m_lineno, n + 1, fp->name());
    checkLineEnd(fp, boundaries(false), n, last);
    if (n == 5) rf->iBatNo = 1;
    rf->iAxis = 2;
    rf->xyzObs[0] = rf->xyzPred[0] = 256.0f;
    rf->xyzObs[1] = rf->xyzPred[1] = 256.0f;
    rf->xyzObs[2] = rf->xyzPred[2] = 0.0f;
    rf->fCorLorentz = 1.0f;
    rf->fCorLPAF = 1.0f;
    rf->fSwing = 1.0f;
    rf->iSTL = 0;
    // truncated toward zero, held to the int range
    const float t = std::trunc(rf->fI);
    rf->iPkSum = std::isnan(t)        ? 0
                 : t >= 2147483648.0f ? INT_MAX
                 : t < -2147483648.0f ? INT_MIN
                                      : static_cast<int>(t);
    rf->iCryst = 1;
    rf->fPkFrac = 1.0f;
    rf->iKey = -1;
    rf->iMult = 1;
    rf->iComponentNum = 1;
    return 0;
}

// Long and modulated lines: the items after the indices, in column order.
int fillLongItems(RfReflection* rf, int* status, Item* it) {
    Item* const start = it;
    *it++ = {kReal, 8, &rf->fI};
    *it++ = {kReal, 8, &rf->fSigma};
    *it++ = {kInt, 4, &rf->iBatNo};
    for (int i = 0; i < 3; ++i) {
        *it++ = {kCosine, 8, &rf->cosI[i]};
        *it++ = {kCosine, 8, &rf->cosD[i]};
    }
    *it++ = {kStatus, 3, status};
    *it++ = {kReal, 7, &rf->xyzObs[0]};
    *it++ = {kReal, 7, &rf->xyzObs[1]};
    *it++ = {kReal, 8, &rf->xyzObs[2]};
    *it++ = {kReal, 7, &rf->xyzPred[0]};
    *it++ = {kReal, 7, &rf->xyzPred[1]};
    *it++ = {kReal, 8, &rf->xyzPred[2]};
    *it++ = {kReal, 6, &rf->fCorLPAF};
    *it++ = {kReal, 5, &rf->fCorrel};
    *it++ = {kReal, 7, &rf->fAccumTime};
    *it++ = {kReal, 7, &rf->fSwing};
    *it++ = {kReal, 7, &rf->fRot};
    *it++ = {kInt, 2, &rf->iAxis};
    *it++ = {kInt, 5, &rf->iSTL};
    *it++ = {kInt, 9, &rf->iPkSum};
    *it++ = {kInt, 7, &rf->iBgSum};
    *it++ = {kReal, 7, &rf->fRotRel};
    *it++ = {kInt, 4, &rf->iCryst};
    *it++ = {kReal, 6, &rf->fPkFrac};
    *it++ = {kInt, 11, &rf->iKey};
    *it++ = {kInt, 3, &rf->iMult};
    *it++ = {kReal, 6, &rf->fCorLorentz};
    *it++ = {kReal, 8, &rf->fXYGeo.m_x};
    *it++ = {kReal, 8, &rf->fXYGeo.m_y};
    *it++ = {kReal, 8, &rf->fChi};
    *it++ = {kReal, 8, &rf->fOtherAngle};
    *it++ = {kInt, 4, &rf->iComponentNum};
    return static_cast<int>(it - start);
}

// length: the characters of the line stored; *nItems as for readShort.
int readLong(RfFile* fp, RfReflection* rf, const char* line, int length, int last, int* nItems) {
    ++fp->m_nrefls;
    const bool mod = fp->m_type == RF_MODULATED;
    int* idx = rf->iHKLs.m_indices;
    const int nidx = mod ? 6 : 3;
    Item items[42];
    for (int i = 0; i < nidx; ++i) items[i] = {kInt, 4, &idx[i]};
    int status = 0;
    const int total = nidx + fillLongItems(rf, &status, items + nidx);
    // older generations of the long form end after the multiplicity or the other angle; the
    // first record's length tells the file's
    if (*nItems == 0) *nItems = mod ? total : length >= 252 ? 39 : length >= 240 ? 38 : 33;
    const int need = *nItems;
    const int n = scanItems(line, items, need);
    if (n < need) throw RfErrBadReadItem(__LINE__, fp->m_lineno, n + 1, fp->name());
    checkLineEnd(fp, boundaries(mod), need, last);
    if (!mod) {
        idx[3] = idx[4] = idx[5] = 0;
        if (need < 39) rf->iComponentNum = 1;
        if (need < 38) {
            rf->fCorLorentz = 1.0f;
            rf->fXYGeo = CoordXYGeo(0.0f, 0.0f);
            rf->fChi = 1.0f;
            rf->fOtherAngle = 1.0f;
        }
    }
    rf->status.bitmask(status);
    return 0;
}

// The record from its 114 bytes; 0, or the item (numbered as in the long form) of a field
// outside its range: the 15-bit status code, the cosines within -1..1.
int decodeBinary(const unsigned char* b, RfReflection* rf) {
    if (get16(b, 10) < 0) return 13;
    for (int i = 0; i < 6; ++i) {
        const int c = get32(b, 24 + 4 * i);
        // incident cosines first, diffracted after; the long form alternates them
        if (c < -100000 || c > 100000) return i < 3 ? 7 + 2 * i : 8 + 2 * (i - 3);
    }
    int* idx = rf->iHKLs.m_indices;
    idx[0] = get16(b, 2);
    idx[1] = get16(b, 4);
    idx[2] = get16(b, 6);
    idx[3] = idx[4] = idx[5] = 0;
    rf->iBatNo = get16(b, 8);
    rf->status.bitmask(get16(b, 10) & 0x7fff);
    const int v = get16(b, 12);
    rf->iAxis = v & 0xff;
    const int c = v / 256;
    rf->iComponentNum = c != 0 ? c - 64 : 0;
    if (rf->iComponentNum == 0) rf->iComponentNum = 1;
    rf->iSTL = get16(b, 14);
    rf->fI = static_cast<float>(get32(b, 16) * 0.001);
    rf->fSigma = static_cast<float>(get32(b, 20) * 0.001);
    for (int i = 0; i < 3; ++i) {
        rf->cosI[i] = static_cast<float>(get32(b, 24 + 4 * i) * 0.00001);
        rf->cosD[i] = static_cast<float>(get32(b, 36 + 4 * i) * 0.00001);
        rf->xyzObs[i] = static_cast<float>(get32(b, 48 + 4 * i) * 0.001);
        rf->xyzPred[i] = static_cast<float>(get32(b, 60 + 4 * i) * 0.001);
    }
    rf->fCorLPAF = static_cast<float>(get32(b, 72) * 0.0001);
    rf->fCorrel = static_cast<float>(get32(b, 76) * 0.001);
    rf->fAccumTime = static_cast<float>(get32(b, 80) * 0.001);
    rf->fSwing = static_cast<float>(get32(b, 84) * 0.001);
    rf->fRot = static_cast<float>(get32(b, 88) * 0.001);
    rf->iPkSum = get32(b, 92);
    rf->iBgSum = get32(b, 96);
    rf->fRotRel = static_cast<float>(get32(b, 100) * 0.001);
    rf->iCryst = get16(b, 104);
    rf->fPkFrac = static_cast<float>(get16(b, 106) * 0.001);
    rf->iKey = get32(b, 108);
    rf->iMult = get16(b, 112);
    rf->fCorLorentz = 1.0f;
    rf->fXYGeo = CoordXYGeo(0.0f, 0.0f);
    rf->fChi = 0.0f;
    rf->fOtherAngle = 0.0f;
    return 0;
}

// Case-blind test of a line's start.
bool startsWith(const char* line, const char* tag) {
    return xrayc::strCompare(line, tag, true, static_cast<int>(std::strlen(tag))) == 0 &&
           std::strlen(line) >= std::strlen(tag);
}

// A frame name ..._RR_FFFF.qfrm gives the run RR and the frame FFFF, counted from 1.
void takeImageName(const std::string& image, RfReflection* rf) {
    std::string ext, name;
    xrayc::fnmMask(image, ".E", &ext);
    if (xrayc::strCompare(ext, ".qfrm", true) != 0) return;
    xrayc::fnmMask(image, "A", &name);
    const int len = static_cast<int>(name.size());
    int v;
    if (len > 3 && xrayc::strToI(name.substr(len - 4), &v, 10) == 0)
        rf->xyzObs[2] = static_cast<float>(v - 1);
    if (len > 6 && xrayc::strToI(name.substr(len - 7, 2), &v, 10) == 0) rf->iBatNo = v;
}

// The whole text of an attribute as a 32-bit integer, or a finite real.
bool wholeInt(const std::string& text, int* v) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (!xrayc::strTrimNumber(&b, &e)) return false;
    const auto res = std::from_chars(b, e, *v);
    return res.ec == std::errc() && res.ptr == e;
}

bool wholeReal(const std::string& text, float* v) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (!xrayc::strTrimNumber(&b, &e)) return false;
    const bool neg = *b == '-';
    if (neg) ++b;
    float f;
    if (scanReal(b, e, &f) != e || !std::isfinite(f)) return false;
    *v = neg ? -f : f;
    return true;
}

}  // namespace

// A NUL byte is named by the item whose columns hold it (item 0 without columns). What follows
// a line not read to its end cannot be told from the rest of that line.
void RfFile::refuseDamagedLine(const LineRead& got, size_t max, const std::vector<int>* bounds) {
    if (got.nul < 0 && !got.tooLong) return;
    if (!got.ended) m_bStopped = true;
    if (got.nul >= 0) {
        const int item =
            bounds != nullptr ? itemAtColumn(*bounds, static_cast<int>(got.nul) + 1) : 0;
        throw RfErrBadReadItem(__LINE__, m_lineno, item, name());
    }
    throw RfErrLineTooLong(__LINE__, m_lineno, max, name());
}

// Lines are read whole, up to the form's longest: an attribute beyond the fixed-column forms'
// room is still seen.
int RfFile::readXML(RfReflection* rf) {
    rf->clear();
    char* const buf = rfState().readLine;
    const char* const line = buf;
    int rc;
    // a line holding a NUL byte is refused whole (item 0)
    const auto next = [&]() {
        const LineRead got = nextLine(kXmlLineMax, buf);
        if (got.rc != 0) return got.rc;
        ++m_lineno;
        refuseDamagedLine(got, kXmlLineMax, nullptr);
        return 0;
    };
    for (;;) {
        if ((rc = next()) != 0) return rc;
        if (startsWith(line, "<REFLECTION NR=")) break;
    }
    ++m_nrefls;
    // an attribute that is there must hold a number; item as numbered in the long form
    auto take = [&](const char* attr, int item, auto* dst) {
        std::string text;
        if (!rfGetItemXML(line, attr, &text)) return;
        bool ok;
        if constexpr (std::is_same_v<decltype(dst), int*>)
            ok = wholeInt(text, dst);
        else
            ok = wholeReal(text, dst);
        if (!ok) throw RfErrBadReadItem(__LINE__, m_lineno, item, name());
    };
    for (;;) {
        if ((rc = next()) != 0) return rc;
        if (startsWith(line, "<INDEX ")) {
            int* idx = rf->iHKLs.m_indices;
            take("H", 1, &idx[0]);
            take("K", 2, &idx[1]);
            take("L", 3, &idx[2]);
        } else if (startsWith(line, "<IMAGE ")) {
            std::string image;
            if (rfGetItemXML(line, "NAME", &image)) takeImageName(image, rf);
        } else if (startsWith(line, "<CORRECTIONS ")) {
            take("LP", 20, &rf->fCorLPAF);
        } else if (startsWith(line, "<INTENSITY ")) {
            take("I", 4, &rf->fI);
            take("SIGMA", 5, &rf->fSigma);
        } else if (startsWith(line, "<IMPACT ")) {
            take("ROT", 24, &rf->fRot);
        }
        if (startsWith(line, "</REFLECTION")) return 0;
    }
}

namespace rf_internal {

// Converts the items in order the way the C library's formatted scan does on the line: blanks
// skipped before each item, then at most its width of characters. An item stops the scan,
// unconverted, when its text goes on past the number, when a real is not finite, or when a
// value lies outside its kind's range (32-bit integers, cosines, status bits). Returns the
// number of items converted, or -1 when the line ends before the first.
int scanItems(const char* s, const Item* items, int n) {
    const char* p = s;
    const char* const stop = s + std::strlen(s);
    for (int i = 0; i < n; ++i) {
        while (xrayc::strIsBlank(*p)) ++p;
        if (p == stop) return i == 0 ? -1 : i;
        const char* end = p + std::min<ptrdiff_t>(items[i].width, stop - p);
        const char* q = p;
        const bool neg = *q == '-';
        if (*q == '-' || *q == '+') ++q;
        if (items[i].kind == kReal || items[i].kind == kCosine) {
            float v;
            const char* r = scanReal(q, end, &v);
            if (r == nullptr || !endsItem(r, stop) || !std::isfinite(v)) return i;
            if (items[i].kind == kCosine && !(v <= 1.0f)) return i;
            *static_cast<float*>(items[i].dst) = neg ? -v : v;
            p = r;
            continue;
        }
        long long v = 0;
        const char* first = q;
        if (items[i].kind == kInt) {
            for (; q < end && isDigit(*q); ++q)
                if (v < (1LL << 40)) v = v * 10 + (*q - '0');
        } else {
            if (q + 2 < end && q[0] == '0' && (q[1] == 'x' || q[1] == 'X') && hexDigit(q[2]) >= 0)
                first = q += 2;
            for (int dgt; q < end && (dgt = hexDigit(*q)) >= 0; ++q)
                if (v < (1LL << 40)) v = v * 16 + dgt;
        }
        if (q == first || !endsItem(q, stop)) return i;
        const long long sv = neg ? -v : v;
        const bool fits = items[i].kind == kInt ? sv >= INT_MIN && sv <= INT_MAX : sv >= 0;
        if (!fits) return i;
        *static_cast<int*>(items[i].dst) = static_cast<int>(sv);
        p = q;
    }
    return n;
}

}  // namespace rf_internal

// A text file's next record; *wrote (when given) tells whether rf's members were set.
int RfFile::readText(RfReflection* rf, bool* wrote) {
    if (m_bEnded) return -1;
    const std::vector<int>& bounds = boundaries(m_type == RF_MODULATED);
    RfState& st = rfState();
    char* line = st.readItems;
    int length = 0, last = 0;
    for (;;) {
        const LineRead got = nextLine(kTextLineMax, st.readLine);
        if (got.rc != 0) return got.rc;
        ++m_lineno;
        refuseDamagedLine(got, kTextLineMax, &bounds);
        splitLine(st.readLine, static_cast<int>(got.len), bounds, line, &length, &last);
        if (line[0] != '!') break;
    }
    if (wrote != nullptr) *wrote = true;
    if (m_type == RF_HKL_SHORT) {
        const int rc = readShort(this, rf, line, last, &m_nItems);
        m_bEnded = rc == -1;
        return rc;
    }
    return readLong(this, rf, line, length, last, &m_nItems);
}

int rfReadLine(RfFile* fp, RfReflection* rf) {
    // what follows a refused stretch is no record: never the end of the file either
    if (fp->m_bStopped) return EIO;
    switch (fp->m_type) {
        case RF_BINARY: {
            const unsigned char* b;
            for (;;) {
                int rc;
                b = fp->nextRecord(kBinRec, &rc);
                // a record cut short is damage, not data
                if (rc == 1) throw RfErrBadReadItem(__LINE__, fp->m_lineno + 1, 0, fp->name());
                if (b == nullptr) return rc;
                ++fp->m_lineno;
                if (std::all_of(b, b + kBinRec, [](unsigned char c) { return c == 0; })) {
                    // zeros from here on, most likely: endless from a device
                    fp->m_bStopped = true;
                    throw RfErrZeroRecord(__LINE__, fp->m_lineno, fp->name());
                }
                if (get16(b, 0) == 0) break;  // else a comment record
            }
            ++fp->m_nrefls;
            if (const int item = decodeBinary(b, rf); item != 0)
                throw RfErrBadReadItem(__LINE__, fp->m_lineno, item, fp->name());
            return 0;
        }
        case RF_WEXO_XML:
            return fp->readXML(rf);
        default:
            break;
    }
    int rc = 0;
    if (fp->replayKept(rf, &rc)) return rc;
    if (fp->m_keeping != RfFile::Keeping::Filling) return fp->readText(rf, nullptr);
    bool wrote = false;
    try {
        rc = fp->readText(rf, &wrote);
    } catch (...) {
        fp->dropKept();
        throw;
    }
    fp->keep(*rf, rc, wrote);
    return rc;
}

bool rfGetItemXML(std::string s, std::string item, std::string* value) {
    const size_t at = s.find(item + "=\"");
    if (at == std::string::npos) return false;
    const size_t from = at + item.size() + 2;
    const size_t to = s.find('"', from);
    *value = s.substr(from, to == std::string::npos ? std::string::npos : to - from);
    return true;
}

bool rfGetItemXML(std::string s, std::string item, float* value) {
    std::string text;
    if (!rfGetItemXML(std::move(s), std::move(item), &text)) return false;
    std::istringstream in(text);
    float v = 0.0f;
    if (!(in >> v)) v = 0.0f;
    *value = v;
    return true;
}

bool rfGetItemXML(std::string s, std::string item, int* value) {
    std::string text;
    if (!rfGetItemXML(std::move(s), std::move(item), &text)) return false;
    int v = 0;
    if (xrayc::strToIChecked(text, &v, 10) != 0) v = 0;
    *value = v;
    return true;
}
