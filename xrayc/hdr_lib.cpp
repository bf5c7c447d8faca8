/*
 * Keeps a frame header as fixed 80-character text records in one character buffer and converts
 * between those records and C++ values. A constant table maps each item number to its record,
 * label, line count and kind, and the get and put paths look an item up there before touching the
 * buffer. Numbers pass through putNumbers and getNumbers, text through checkText, and the decode
 * and is methods interpret text obtained that way. A header needs its labels in place before items
 * can be read, so init or read comes before get and write. Failures are thrown as exceptions that
 * carry the item's label.
 */
#include "xrayc/hdr_lib.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fra_err.h"
#include "xrayc/str_lib.h"
#include "xrayc/tim_lib.h"

namespace xrayc {

namespace {

const std::string Facility = "HDR";
constexpr int FacilityNumber = 1102;
constexpr int DbgLevel = 10;

// Blocks of 512 bytes that go to disk, and the most the buffer can hold.
constexpr int BlockBytes = 512;
// 15 blocks are 7680 bytes, exactly 96 records of 80 characters, so no record is split at the end
// of what read takes in.
constexpr int DiskBlocks = 15;
// 10240 / 512 = 20, the upper bound that write accepts for the block count stored in the header.
constexpr int MaxBlocks = frmHDRBUFSIZE / BlockBytes;

// Common base that fills in the facility and debug level, so the subclasses supply just their own
// code, text and source line. The codes 4 to 10 are distinct and tell the failures apart.
class HdrErr : public XCErr {
  public:
    HdrErr(int ier, int line, const std::string& msg) {
        set(FacilityNumber, ier, msg, Facility, line, DbgLevel);
    }
};

// Each failure names the item by its label, as in "...:CELL   :".
class HdrErrType : public HdrErr {
  public:
    // Also thrown by itemOf for a number outside the table, with "item N" in place of a label, and
    // by getNumbers when the text holds no number at all.
    HdrErrType(int line, const std::string& label)
        : HdrErr(4, line, "Header item was different data type than expected") {
        appMessage(":" + label);
    }
};
class HdrErrLine : public HdrErr {
  public:
    HdrErrLine(int line, const std::string& label)
        : HdrErr(5, line, "Request for header item past maximum line number") {
        appMessage(":" + label);
    }
};
class HdrErrLabel : public HdrErr {
  public:
    HdrErrLabel(int line, const std::string& label)
        : HdrErr(6, line, "Header item label does not match the one requested") {
        appMessage(":" + label);
    }
};
class HdrErrItemBuf : public HdrErr {
  public:
    HdrErrItemBuf(int line, const std::string& label)
        : HdrErr(7, line, "Array too small for header item") {
        appMessage(":" + label);
    }
};
class HdrErrPutType : public HdrErr {
  public:
    HdrErrPutType(int line, const std::string& label)
        : HdrErr(8, line, "Attempt to put wrong data type in header item") {
        appMessage(":" + label);
    }
};
// A block count outside what the buffer holds would write past it or write nothing.
class HdrErrBlocks : public HdrErr {
  public:
    HdrErrBlocks(int line, int nblocks)
        : HdrErr(9, line, "Header block count out of range 1 to 20") {
        appMessage(":" + std::to_string(nblocks));
    }
};

// A numeric header line (record) holding a NUL byte, named with its item, its line and column
// and the frame file.
class HdrErrNul : public HdrErr {
  public:
    HdrErrNul(int line, const std::string& label, int rec, int col, const std::string& file)
        : HdrErr(10, line, "NUL byte in frame header") {
        appMessage(":" + label + " line " + std::to_string(rec) + ", column " +
                   std::to_string(col) + ", of " + file);
    }
};

// Describes one view of a record. Several items may share a record and a label but differ in kind,
// which lets the same characters be read as one integer, as several, or as plain text.
struct HdrItem {
    // Zero-based index of the item's first record; its further lines follow directly. TITLE starts
    // at 11 with 8 lines, so the next item starts at 19.
    int32_t itemRec;
    // Exactly 8 characters matter, colon included; they are compared and copied without the
    // terminating NUL.
    char itemMnem[10];
    uint8_t itemLines;
    uint8_t itemType;
};

// kind: 0 one integer; 1..100 that many reals; 101..200 text of (kind - 100) characters a
// line; 201..250 (kind - 200) integers.
constexpr HdrItem kItems[] = {
    {0, "FORMAT :", 1, 0},    {1, "VERSION:", 1, 0},    {2, "HDRBLKS:", 1, 0},
    {3, "TYPE   :", 1, 170},  {4, "SITE   :", 1, 170},  {5, "MODEL  :", 1, 170},
    {6, "USER   :", 1, 170},  {7, "SAMPLE :", 1, 170},  {8, "SETNAME:", 1, 170},
    {9, "RUN    :", 1, 0},    {10, "SAMPNUM:", 1, 0},   {11, "TITLE  :", 8, 170},
    {19, "NCOUNTS:", 1, 0},   {20, "NOVERFL:", 1, 0},   {21, "MINIMUM:", 1, 0},
    {22, "MAXIMUM:", 1, 0},   {23, "NONTIME:", 1, 0},   {24, "NLATE  :", 1, 0},
    {25, "FILENAM:", 1, 170}, {26, "CREATED:", 1, 170}, {27, "CUMULAT:", 1, 1},
    {28, "ELAPSDR:", 1, 1},   {29, "ELAPSDA:", 1, 1},   {30, "OSCILLA:", 1, 0},
    {31, "NSTEPS :", 1, 0},   {32, "RANGE  :", 1, 1},   {33, "START  :", 1, 1},
    {34, "INCREME:", 1, 1},   {35, "NUMBER :", 1, 0},   {36, "NFRAMES:", 1, 0},
    {37, "ANGLES :", 1, 4},   {38, "NOVER64:", 1, 0},   {39, "NPIXELB:", 1, 0},
    {40, "NROWS  :", 1, 0},   {41, "NCOLS  :", 1, 0},   {42, "WORDORD:", 1, 0},
    {43, "LONGORD:", 1, 0},   {44, "TARGET :", 1, 170}, {45, "SOURCEK:", 1, 1},
    {46, "SOURCEM:", 1, 1},   {47, "FILTER :", 1, 170}, {48, "CELL   :", 2, 6},
    {50, "MATRIX :", 2, 9},   {52, "LOWTEMP:", 1, 0},   {53, "ZOOM   :", 1, 3},
    {54, "CENTER :", 1, 2},   {55, "DISTANC:", 1, 1},   {56, "TRAILER:", 1, 0},
    {57, "COMPRES:", 1, 170}, {58, "LINEAR :", 1, 2},   {59, "PHD    :", 1, 2},
    {60, "PREAMP :", 1, 1},   {61, "CORRECT:", 1, 170}, {62, "WARPFIL:", 1, 170},
    {63, "WAVELEN:", 1, 3},   {64, "MAXXY  :", 1, 2},   {65, "AXIS   :", 1, 0},
    {66, "ENDING :", 1, 4},   {67, "DETPAR :", 2, 6},   {69, "LUT    :", 1, 170},
    {70, "DISPLIM:", 1, 2},   {71, "PROGRAM:", 1, 170}, {72, "ROTATE :", 1, 0},
    {73, "BITMASK:", 1, 170}, {74, "OCTMASK:", 2, 208}, {76, "ESDCELL:", 2, 6},
    {78, "DETTYPE:", 1, 170}, {79, "NEXP   :", 1, 0},   {80, "CCDPARM:", 1, 5},
    {81, "CHEM   :", 1, 170}, {82, "MORPH  :", 1, 170}, {83, "CCOLOR :", 1, 170},
    {84, "CSIZE  :", 1, 170}, {85, "DNSMET :", 1, 170}, {86, "DARK   :", 1, 170},
    {87, "AUTORNG:", 1, 5},   {88, "ZEROADJ:", 1, 4},   {89, "XTRANS :", 1, 3},
    {90, "HKL&XY :", 1, 5},   {91, "AXES2  :", 1, 4},   {92, "ENDING2:", 1, 4},
    {19, "NCOUNTS:", 1, 202}, {52, "LOWTEMP:", 1, 203}, {79, "NEXP   :", 1, 202},
    {79, "NEXP   :", 1, 205}, {39, "NPIXELB:", 1, 202}, {20, "NOVERFL:", 1, 203},
    {93, "FILTER2:", 1, 2},   {87, "AUTORNG:", 1, 170}, {80, "CCDPARM:", 1, 170},
    {40, "NROWS  :", 1, 170}, {41, "NCOLS  :", 1, 170},
};
// The enum value is the index into kItems, so a new item has to be added at the same position in
// both. This checks the size alone, not the order.
static_assert(std::size(kItems) == hdrNITEMS + 1, "one entry per item number");

// The most lines an item has.
constexpr int kMaxItemLines = 8;
// Evaluated at compile time over the whole table. getNumbers and the real-number parser size their
// stack buffers from kMaxItemLines, so an item with more lines would overrun them.
constexpr bool linesWithinMost() {
    for (const HdrItem& it : kItems)
        if (it.itemLines > kMaxItemLines) return false;
    return true;
}
static_assert(linesWithinMost(), "an item has more lines than kMaxItemLines");

std::string labelOf(const HdrItem& it) {
    return std::string(it.itemMnem, hdrMNEMSIZE);
}

// Bounds check shared by the get and put paths; hdrNULL (-1) is refused here too. The line
// argument is the caller's source line, so the error points at the caller.
const HdrItem& itemOf(hdrItemNum item, int line) {
    if (item < 0 || item > hdrNITEMS) throw HdrErrType(line, "item " + std::to_string(item));
    return kItems[item];
}

bool isIntKind(int kind) {
    return kind == 0 || (kind >= 201 && kind <= 250);
}
bool isRealKind(int kind) {
    return kind >= 1 && kind <= 100;
}
bool isTextKind(int kind) {
    return kind >= 101 && kind <= 200;
}

// Meaningful for numeric kinds only, so callers test the kind first: 0 gives 1, 6 gives 6 reals,
// 205 gives 5 integers.
int valueCount(int kind) {
    if (kind == 0) return 1;
    if (kind > 200) return kind - 200;
    return kind;
}

ptrdiff_t recordOffset(const HdrItem& it, int k) {
    return static_cast<ptrdiff_t>(it.itemRec + k) * hdrRECSIZE;
}
char* record(char* buf, const HdrItem& it, int k) {
    return buf + recordOffset(it, k);
}
const char* record(const char* buf, const HdrItem& it, int k) {
    return buf + recordOffset(it, k);
}

// Tells a written record from a blank or foreign one. A fresh buffer is all blanks, so an item
// that was never put fails here instead of yielding a made-up value.
bool labelMatches(const char* rec, const HdrItem& it) {
    return std::memcmp(rec, it.itemMnem, hdrMNEMSIZE) == 0;
}

// One full record: label, value cut to the room given, blanks to 80 characters.
void fillRecord(char* rec, const HdrItem& it, const char* val, size_t n) {
    std::memset(rec, ' ', hdrRECSIZE);
    std::memcpy(rec, it.itemMnem, hdrMNEMSIZE);
    std::memcpy(rec + hdrMNEMSIZE, val, std::min<size_t>(n, hdrITEMCHARS));
}

// Headers are read and written for every frame, so numbers are formatted and parsed in place,
// as a C-locale stream would, rather than through one.

// Appends v right-aligned in 12 columns (wider when it needs more).
void formatValue(std::string& text, int v) {
    char b[32];
    const int n = std::snprintf(b, sizeof b, "%12d", v);
    text.append(b, static_cast<size_t>(n));
}

// Appends v in 14 columns, fixed or exponent form.
void formatValue(std::string& text, double v) {
    // The form is chosen on the single-precision magnitude, so float and double values of
    // the same number are written alike.
    const float a = std::fabs(static_cast<float>(v));
    // 0.25 is written as 0.2500000 and 0.0025 as 2.500000e-03. NaN fails both comparisons and
    // takes the fixed form, as does a double so small that it becomes zero in single precision.
    const bool sci = a != 0.0f && (a < 0.01f || a > 99999.5f);
    char b[64];  // the fixed form only takes magnitudes up to 1e5, zero and NaN
    const int n = std::snprintf(b, sizeof b, sci ? "%14.6e" : "%14.7f", v);
    // snprintf returns a negative number on failure and the untruncated length when the text is
    // cut; the clamp keeps the append inside b in both cases.
    text.append(b, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof b) - 1)));
}

// Formats all values into one string and then deals it out over the item's lines. The ints flag
// has to agree with T, because it selects both the kind check and the column width.
template <class T>
void putNumbers(char* buf, hdrItemNum item, const T* val, int nvals, bool ints) {
    const HdrItem& it = itemOf(item, __LINE__);
    if (ints ? !isIntKind(it.itemType) : !isRealKind(it.itemType))
        throw HdrErrPutType(__LINE__, labelOf(it));
    const int n = valueCount(it.itemType);
    // A short array is refused before anything is written, so the record keeps its old content.
    // Values beyond n are ignored.
    if (nvals < n) throw HdrErrItemBuf(__LINE__, labelOf(it));

    std::string text;
    for (int i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<T, int>)
            formatValue(text, val[i]);
        else
            formatValue(text, static_cast<double>(val[i]));
    }

    const size_t width = ints ? 12 : 14;
    // Whole fields per line: six integers fill all 72 characters, while five reals take 70. The
    // six reals of CELL therefore split into five and one, and the nine of MATRIX into five and
    // four.
    const size_t chunk = (hdrITEMCHARS / width) * width;
    for (int k = 0; k < it.itemLines; ++k) {
        const size_t at = k * chunk;
        // Lines past the end of the text get length zero but are still written, with label and
        // blanks, so that getNumbers finds a matching label on each of them.
        const size_t len = at < text.size() ? std::min(chunk, text.size() - at) : 0;
        // The second min keeps the pointer within the string when at lies beyond its end.
        fillRecord(record(buf, it, k), it, text.data() + std::min(at, text.size()), len);
    }
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The next number of [p, end) as a stream reads an int: blanks, an optional sign, then the
// decimal digits up to the first other character. False when there are no digits or the value
// does not fit.
bool nextNumber(const char*& p, const char* end, int* v) {
    while (p < end && strIsBlank(*p)) ++p;
    if (p == end) return false;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    const char* const digits = p;
    // 2^31 is the magnitude of the smallest int; the largest positive one is a single step less,
    // hence the two limits tested below.
    constexpr uint64_t kLimit = uint64_t{1} << 31;
    uint64_t magnitude = 0;
    // Once the magnitude passes the limit it stops growing but the digits are still consumed. It
    // cannot wrap 64 bits, and a long digit string is still recognised as too large.
    for (; p < end && isDigit(*p); ++p)
        if (magnitude <= kLimit) magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
    // -2147483648 is accepted and 2147483648 is not. For 12.5 the first call gives 12 and leaves p
    // at the point, where the next call finds no digits and fails.
    if (p == digits || magnitude > (negative ? kLimit : kLimit - 1)) return false;
    *v =
        negative ? static_cast<int>(-static_cast<int64_t>(magnitude)) : static_cast<int>(magnitude);
    return true;
}

// The unused third argument picks the overload, so the template converts directly to the precision
// of T and a float is not rounded twice.
float toReal(const char* s, char** e, float) {
    return std::strtof(s, e);
}
double toReal(const char* s, char** e, double) {
    return std::strtod(s, e);
}

// The next number of [p, end) as a stream reads a float or double: blanks, then the longest
// run of an optional sign, digits, one point and, after a digit, one exponent with an optional
// sign, converted as a whole. False when the run is not a whole number or overflows.
template <class T>
bool nextNumber(const char*& p, const char* end, T* v) {
    while (p < end && strIsBlank(*p)) ++p;
    if (p == end) return false;
    // One extra character for the terminator that strtof and strtod need; the item's own text has
    // none.
    char run[kMaxItemLines * hdrITEMCHARS + 1];  // never longer than the item's text
    size_t n = 0;
    if (*p == '+' || *p == '-') run[n++] = *p++;
    bool mantissa = false;  // a digit seen; leading zeros count once
    // Leading zeros collapse to one, so 0007.5 becomes 07.5, which has the same value.
    for (; p < end && *p == '0'; ++p)
        if (!mantissa) {
            run[n++] = '0';
            mantissa = true;
        }
    bool point = false, exponent = false;
    while (p < end) {
        const char c = *p;
        if (isDigit(c)) {
            run[n++] = c;
            mantissa = true;
        } else if (c == '.' && !point && !exponent) {
            run[n++] = '.';
            point = true;
        } else if ((c == 'e' || c == 'E') && !exponent && mantissa) {
            run[n++] = 'e';
            exponent = true;
            // Text ending right after the e leaves a run such as 1e, which the conversion does not
            // consume fully, so it is rejected below.
            if (++p == end) break;
            // Without a sign, p already stands on the next character, and the ++p at the bottom
            // would skip it. A sign is taken here, since anywhere else it ends the number: 1.0-2.0
            // reads as 1.0 and then -2.0.
            if (*p != '+' && *p != '-') continue;  // the exponent's digits, looked at again
            run[n++] = *p;
        } else {
            break;
        }
        ++p;
    }
    run[n] = '\0';
    char* stop = nullptr;
    const T x = toReal(run, &stop, T{});
    // The first test catches an empty run or a lone sign, which is also what the words nan and inf
    // come down to. The second catches an unfinished exponent, the third an overflow.
    if (stop == run || *stop != '\0' || std::isinf(x)) return false;
    *v = x;
    return true;
}

// Joins the value parts of all the item's lines and parses up to n numbers from the result.
// Returns how many were present, so a caller can tell a short record from a full one.
template <class T>
int getNumbers(const char* buf, hdrItemNum item, T* val, int nvals, bool ints) {
    const HdrItem& it = itemOf(item, __LINE__);
    if (ints ? !isIntKind(it.itemType) : !isRealKind(it.itemType))
        throw HdrErrType(__LINE__, labelOf(it));
    const int n = valueCount(it.itemType);
    // The array needs room for the item's full count even if the record holds fewer values,
    // because the remainder is filled with zeros below.
    if (nvals < n) throw HdrErrItemBuf(__LINE__, labelOf(it));

    // a number may run on from one line into the next
    char text[kMaxItemLines * hdrITEMCHARS];
    const int lines = it.itemLines;
    for (int k = 0; k < lines; ++k) {
        const char* rec = record(buf, it, k);
        // Each line carries the label, and all of them must match before any value is stored.
        if (!labelMatches(rec, it)) throw HdrErrLabel(__LINE__, labelOf(it));
        std::memcpy(text + k * hdrITEMCHARS, rec + hdrMNEMSIZE, hdrITEMCHARS);
    }
    const char* p = text;
    const char* const end = text + lines * hdrITEMCHARS;
    int got = 0;
    for (; got < n; ++got) {
        T v{};
        // The first unreadable field ends the scan, so later fields are not shifted into its
        // place.
        if (!nextNumber(p, end, &v)) break;
        val[got] = v;
    }
    // val is still untouched at this point; an item with at least one number succeeds.
    if (got == 0) throw HdrErrType(__LINE__, labelOf(it));
    // If the NCOUNTS record holds a single integer, reading hdrNCOUNTS2 gives that number, then 0,
    // and returns 1.
    for (int i = got; i < n; ++i) val[i] = T(0);
    return got;
}

// Refuses a header read from a file whose numeric item lines hold a NUL byte, which would end
// a number early and leave the rest of it unread; in a text item a NUL ends the text, as it
// does in headers of other writers. Only the lines of the header's own blocks count: a header
// of fewer blocks than the buffer is followed by pixels. nread: the bytes read.
void checkLines(const char* buf, int nread, const std::string& file) {
    int blocks = DiskBlocks;
    const char* p = record(buf, kItems[hdrHEADERBLOCKS], 0) + hdrMNEMSIZE;
    // The block count comes from the data being checked, so it is used only to narrow the range.
    // An unreadable value, or one outside 1 to 14, leaves the full 15 blocks.
    if (int v = 0; nextNumber(p, p + hdrITEMCHARS, &v) && v >= 1 && v < DiskBlocks) blocks = v;
    const ptrdiff_t limit = std::min(nread, blocks * BlockBytes);
    for (const HdrItem& it : kItems) {
        // A record with both a numeric and a text view, such as NROWS, is still checked through
        // its numeric entry.
        if (isTextKind(it.itemType)) continue;
        for (int k = 0; k < it.itemLines; ++k) {
            // A record has to lie wholly inside the limit. With one block, 512 bytes, records 0 to
            // 5 are checked, and record 6 is not, as it would end at byte 560. Further lines of
            // the same item lie even later, so the loop can stop.
            if (recordOffset(it, k) + hdrRECSIZE > limit) break;
            const char* rec = record(buf, it, k);
            // Record and column are reported counting from one, while the table and strFindNul
            // count from zero.
            if (const int pos = strFindNul(rec, hdrRECSIZE); pos >= 0)
                throw HdrErrNul(__LINE__, labelOf(it), it.itemRec + k + 1, pos + 1, file);
        }
    }
}

// Shared check of text get and put: each call addresses one line, numbered from zero, so the eight
// TITLE lines are 0 to 7.
const HdrItem& checkText(hdrItemNum item, int lineno) {
    const HdrItem& it = itemOf(item, __LINE__);
    if (!isTextKind(it.itemType)) throw HdrErrType(__LINE__, labelOf(it));
    if (lineno < 0 || lineno >= it.itemLines) throw HdrErrLine(__LINE__, labelOf(it));
    return it;
}

// Has the full buffer size whatever the header will use, because copying a header moves
// frmHDRBUFSIZE bytes. The caller owns the array and releases it with delete[].
char* newBlankBuffer() {
    char* p = new char[frmHDRBUFSIZE];
    std::memset(p, ' ', frmHDRBUFSIZE);
    return p;
}

std::string envOrUnknown(const char* name) {
    std::string s;
    if (envGetAsChar(name, &s, false) != 0) s = "UNKNOWN";
    return s;
}

// Reads one real from character 56 on: the fifth 14-character field of a five-real item.
bool fifthReal(const std::string& v, float* out) {
    // Four fields of 14 characters take up 56. Trailing blanks have been trimmed by gets, so a
    // record with four values is at most 56 long and ends here.
    if (v.size() < 57) return false;
    std::istringstream is(v.substr(56));
    float x = 0.0f;
    if (!(is >> x)) return false;
    *out = x;
    return true;
}

// The string is taken by value because strLJust changes it in place. Text shorter than the prefix
// is rejected before the substring is compared.
bool startsWithNoCase(std::string s, const char* prefix) {
    strLJust(&s);
    const int n = static_cast<int>(std::strlen(prefix));
    if (static_cast<int>(s.size()) < n) return false;
    return strCompare(s.substr(0, n), prefix, true, n) == 0;
}

// Shared by the row and column decoders. The first token is the size, the second the number of
// tiles, and those from the third on are offsets. Any of the output pointers may be null.
void decodeDim(const XCHdr& h, hdrItemNum item, int* count, int* ntiles, int* nret, float* dz,
               int ndz) {
    const std::string v = h.gets(item);
    std::vector<std::string> tok;
    strParseList(v, &tok, hdrMAXTOKENS);
    // Defaults for a record that gives just a size. count has no default and keeps the caller's
    // value when no number can be read, so callers should set it beforehand.
    if (ntiles) *ntiles = 1;
    if (nret) *nret = 0;
    if (tok.empty()) return;
    {
        std::istringstream is(tok[0]);
        int c = 0;
        if ((is >> c) && count) *count = c;
    }
    if (tok.size() >= 2) {
        std::istringstream is(tok[1]);
        int t = 0;
        if ((is >> t) && ntiles) *ntiles = t;
    }
    int stored = 0;
    // Stops at the caller's capacity, so dz is never written past ndz; with a null dz nothing is
    // stored and the returned count is 0.
    for (size_t k = 2; k < tok.size() && stored < ndz && dz; ++k) {
        // An empty token repeats the previous offset. This needs k > 2, since the first offset has
        // no predecessor; an empty one there reads as 0.
        if (tok[k].empty() && k > 2) {
            dz[stored] = dz[stored - 1];
        } else {
            std::istringstream is(tok[k]);
            float x = 0.0f;
            if (!(is >> x)) x = 0.0f;
            dz[stored] = x;
        }
        ++stored;
    }
    if (nret) *nret = stored;
}

}  // namespace

// The blank buffer has no labels yet, so each get throws HdrErrLabel until the item has been put
// or a header has been read.
XCHdr::XCHdr() : m_pcHdrData(newBlankBuffer()), m_bNew(true) {}

// Borrows the caller's buffer: it is not freed here, must outlive the object and must hold
// frmHDRBUFSIZE bytes, which copying reads in full.
XCHdr::XCHdr(char* h) : m_pcHdrData(h), m_bNew(false) {}

XCHdr::XCHdr(const std::string& title, int nrows, int ncols)
    : m_pcHdrData(newBlankBuffer()), m_bNew(true) {
    init(title, nrows, ncols);
}

// The copy owns its buffer even when the source only borrows one; a source without a buffer gives
// a blank header.
XCHdr::XCHdr(const XCHdr& h) : m_pcHdrData(newBlankBuffer()), m_bNew(true) {
    if (h.m_pcHdrData) std::memcpy(m_pcHdrData, h.m_pcHdrData, frmHDRBUFSIZE);
}

// Afterwards this header owns a fresh buffer. One that borrowed its buffer detaches from it and
// leaves the caller's bytes unchanged.
XCHdr& XCHdr::operator=(const XCHdr& h) {
    if (&h == this) return *this;
    // Allocated and filled before the old buffer is released, so a failing allocation leaves the
    // header as it was.
    char* p = newBlankBuffer();
    if (h.m_pcHdrData) std::memcpy(p, h.m_pcHdrData, frmHDRBUFSIZE);
    if (m_bNew) delete[] m_pcHdrData;
    m_pcHdrData = p;
    m_bNew = true;
    return *this;
}

XCHdr::~XCHdr() {
    if (m_bNew) delete[] m_pcHdrData;
}

int XCHdr::get(hdrItemNum item, int* val, int nvals) const {
    return getNumbers(m_pcHdrData, item, val, nvals, true);
}
int XCHdr::get(hdrItemNum item, float* val, int nvals) const {
    return getNumbers(m_pcHdrData, item, val, nvals, false);
}
int XCHdr::get(hdrItemNum item, double* val, int nvals) const {
    return getNumbers(m_pcHdrData, item, val, nvals, false);
}

// The text ends at the first NUL or after 72 characters, then loses its trailing blanks. Leading
// blanks stay, and an all-blank line gives an empty string.
void XCHdr::get(hdrItemNum item, std::string* val, int lineno) const {
    const HdrItem& it = checkText(item, lineno);
    const char* rec = record(m_pcHdrData, it, lineno);
    if (!labelMatches(rec, it)) throw HdrErrLabel(__LINE__, labelOf(it));
    const char* v = rec + hdrMNEMSIZE;
    int len = 0;
    while (len < hdrITEMCHARS && v[len] != '\0') ++len;
    while (len > 0 && v[len - 1] == ' ') --len;
    val->assign(v, len);
}

void XCHdr::put(hdrItemNum item, const int* val, int nvals) {
    putNumbers(m_pcHdrData, item, val, nvals, true);
}
void XCHdr::put(hdrItemNum item, const float* val, int nvals) {
    putNumbers(m_pcHdrData, item, val, nvals, false);
}
void XCHdr::put(hdrItemNum item, const double* val, int nvals) {
    putNumbers(m_pcHdrData, item, val, nvals, false);
}

void XCHdr::put(hdrItemNum item, const std::string& val, int lineno) {
    const HdrItem& it = checkText(item, lineno);
    // Kind 170 leaves room for 70 characters. Longer text is cut without an error, so long titles
    // have to be split over lines by the caller.
    const size_t room = static_cast<size_t>(it.itemType - 100);
    fillRecord(record(m_pcHdrData, it, lineno), it, val.data(), std::min(val.size(), room));
}

// Works for items holding a single value: the array length of 1 makes getNumbers throw
// HdrErrItemBuf for wider ones. The first of two NCOUNTS can still be read through the one-integer
// item hdrNCOUNTS.
int XCHdr::geti(hdrItemNum item) const {
    int v = 0;
    get(item, &v, 1);
    return v;
}
float XCHdr::getf(hdrItemNum item) const {
    float v = 0.0f;
    get(item, &v, 1);
    return v;
}
double XCHdr::getd(hdrItemNum item) const {
    double v = 0.0;
    get(item, &v, 1);
    return v;
}
std::string XCHdr::gets(hdrItemNum item, int lineno) const {
    std::string s;
    get(item, &s, lineno);
    return s;
}

// Takes in 15 blocks regardless of the count in the header. The last 2560 bytes of the buffer keep
// their previous content, and the file's bytes are already in place if checkLines throws.
void XCHdr::read(XCFile& f) {
    int nret = 0;
    if (f.read(m_pcHdrData, DiskBlocks * BlockBytes, &nret) == 0) {
        checkLines(m_pcHdrData, nret, f.getFilename());
        return;
    }
    // At the end of the file the file keeps no error; a code-less error would read as success.
    if (!f.getLastErrAsExc().testErr()) throw FraErrHdrRead(__LINE__);
    throw f.getLastErrAsExc();
}

void XCHdr::write(XCFile& f) const {
    // The header's own HDRBLKS item decides how much is written, so it must be set first; on a
    // blank buffer this throws HdrErrLabel.
    const int nblk = geti(hdrHEADERBLOCKS);
    if (nblk < 1 || nblk > MaxBlocks) throw HdrErrBlocks(__LINE__, nblk);
    int nret = 0;
    if (f.write(m_pcHdrData, nblk * BlockBytes, &nret) != 0) throw f.getLastErrAsExc();
}

void XCHdr::updateNumBlocks() {
    put(hdrHEADERBLOCKS, DiskBlocks);
}

// Writes every record from 0 to 93 with its label, so all items can be read afterwards. Where a
// record has several views, the one with the most values is used, such as hdrNEXP5 rather than
// hdrNEXP.
void XCHdr::init(const std::string& title, int nrows, int ncols) {
    // These helpers pass the list's length on as nvals, so a list shorter than the item's value
    // count throws HdrErrItemBuf.
    auto ints = [this](hdrItemNum item, std::initializer_list<int> v) {
        put(item, v.begin(), static_cast<int>(v.size()));
    };
    auto reals = [this](hdrItemNum item, std::initializer_list<float> v) {
        put(item, v.begin(), static_cast<int>(v.size()));
    };
    // n may be at most 9, the size of the array.
    auto zeros = [this](hdrItemNum item, int n) {
        const float z[9] = {};
        put(item, z, n);
    };
    // The frame's own size with one tile and no tile offsets; a size that is not given
    // keeps the 512 of the standard detector.
    auto dim = [](int n) { return " " + std::to_string(n > 0 ? n : 512) + " 1 0.0"; };

    // The type of each literal selects the put overload and has to suit the item's kind: a plain 0
    // for a real item would go to the int version and throw HdrErrPutType.
    put(hdrFORMAT, 86);
    put(hdrVERSION, hdrCURRENT_VERSION);
    put(hdrHEADERBLOCKS, DiskBlocks);
    put(hdrTYPE, std::string("DEFAULT"));
    put(hdrSITE, envOrUnknown("KUVO$SITE"));
    put(hdrMODEL, envOrUnknown("KUVO$ADMODEL"));
    put(hdrUSER, envOrUnknown("KUVO$USER"));
    put(hdrSAMPLEID, std::string("UNKNOWN"));
    put(hdrSETNAME, std::string("UNKNOWN"));
    put(hdrRUN, 0);
    put(hdrSAMPLENUM, 0);
    put(hdrCOMPRESS, std::string("NONE"));
    put(hdrTITLE, title, 0);
    for (int k = 1; k < 8; ++k) put(hdrTITLE, std::string(" "), k);
    ints(hdrNCOUNTS2, {0, 0});
    put(hdrNOVERFLOWS, 0);
    put(hdrMINIMUM, 0);
    put(hdrMAXIMUM, 255);
    put(hdrNONTIME, 0);
    put(hdrNLATE, 0);
    put(hdrFILENAME, std::string("UNKNOWN"));
    std::string created;
    timGetAsAscii(true, true, &created, false);
    put(hdrCREATED, created);
    put(hdrCUMULATIVE, 0.0f);
    put(hdrELAPSED_REQ, 0.0f);
    put(hdrELAPSED_ACT, 0.0f);
    put(hdrOSCILLATE, 0);
    put(hdrNSTEPS, 1);
    put(hdrRANGE, 0.25f);
    put(hdrSTART, 0.0f);
    put(hdrINCREMENT, 0.25f);
    put(hdrNUMBER, 0);
    put(hdrNFRAMES, 1);
    zeros(hdrANGLES, 4);
    put(hdrNOVER64K, 0);
    ints(hdrNPIXELBYTES2, {1, 1});
    // Written through the text view, because the numeric NROWS item has room for just one integer.
    // For 1024 rows the record holds " 1024 1 0.0", which decodeRows takes apart again.
    put(hdrNROWS2, dim(nrows));
    put(hdrNCOLUMNS2, dim(ncols));
    put(hdrWORDORDER, 0);
    put(hdrLONGORDER, 0);
    put(hdrTARGET, std::string("CU"));
    put(hdrSOURCEKV, 40.0f);
    put(hdrSOURCEMA, 40.0f);
    put(hdrFILTER, std::string("UNKNOWN"));
    zeros(hdrPHD, 2);
    put(hdrPREAMP, 0.0f);
    put(hdrCORRECTFILE, std::string("UNKNOWN"));
    put(hdrWARPFILE, std::string("UNKNOWN"));
    reals(hdrCELL, {1.0f, 1.0f, 1.0f, 90.0f, 90.0f, 90.0f});
    reals(hdrMATRIX, {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f});
    ints(hdrLOWTEMP2, {0, 220, -550});
    reals(hdrLINEAR, {1.0f, 0.0f});
    reals(hdrZOOM, {0.5f, 0.5f, 1.0f});
    reals(hdrCENTER, {256.0f, 256.0f});
    put(hdrDISTANCE, 12.0f);
    put(hdrTRAILER, -1);
    reals(hdrWAVELENGTHS, {1.54184f, 1.54056f, 1.54439f});
    reals(hdrMAXXY, {255.0f, 255.0f});
    put(hdrAXIS, 2);
    zeros(hdrENDING, 4);
    zeros(hdrDETPAR, 6);
    put(hdrLUT, std::string("NONE"));
    zeros(hdrDISPLIM, 2);
    put(hdrPROGRAM, std::string("UNKNOWN"));
    put(hdrROTATE, 0);
    put(hdrBITMASK, std::string("$NULL"));
    ints(hdrOCTMASK, {0, 60, 0, 451, 511, 962, 511, 451});
    reals(hdrESDCELL, {0.02f, 0.02f, 0.02f, 0.02f, 0.02f, 0.02f});
    put(hdrDETTYPE, std::string("UNKNOWN"));
    reals(hdrCCDPARM, {28.0f, 8.8f, 15.0f, 120.0f, 65535.0f});
    ints(hdrNEXP5, {1, 20000, 32, 1, 0});
    put(hdrCHEM, std::string("?"));
    put(hdrMORPH, std::string("?"));
    put(hdrCCOLOR, std::string("?"));
    put(hdrCSIZE, std::string("?|?|?|?|?"));
    put(hdrDNSMET, std::string("?"));
    put(hdrDARKNAME, std::string("UNKNOWN"));
    zeros(hdrAUTORNGE, 5);
    zeros(hdrZEROADJ, 4);
    zeros(hdrXTRANS, 3);
    zeros(hdrHKLXY, 5);
    zeros(hdrAXES2, 4);
    zeros(hdrENDING2, 4);
    reals(hdrFILTER2, {12.17f, 0.0f});
    // Records 94 and 95 belong to no item but go to disk with the rest.
    constexpr size_t firstFree = size_t{94} * hdrRECSIZE;
    constexpr size_t diskBytes = size_t{hdrNRECORDS} * hdrRECSIZE;
    std::memset(m_pcHdrData + firstFree, ' ', diskBytes - firstFree);
}

void XCHdr::init(const XCFile& f, const std::string& title, int nrows, int ncols) {
    init(title, nrows, ncols);
    // Has to follow the general init, which sets the name to UNKNOWN; that stays when no file is
    // open.
    if (f.getFp() != nullptr) put(hdrFILENAME, f.getFilename());
}

// Returns the number of fields found, model included, or -1 for an empty item. Apart from the
// model and the two flags, an output keeps the caller's value when its field is absent.
int XCHdr::decodeDettype(std::string* sModel, float* fPixPerCm, float* fCmToGrid, bool* bCircular,
                         float* fBrass, float* fWinThick, bool* bAccurateTiming) const {
    const std::string v = gets(hdrDETTYPE);
    if (bCircular) *bCircular = false;
    if (bAccurateTiming) *bAccurateTiming = false;
    std::istringstream is(v);
    std::string model;
    if (!(is >> model)) {
        if (sModel) sModel->clear();
        return -1;
    }
    if (sModel) *sModel = model;
    float f[6] = {};
    int n = 1;
    // Stops at the first field that is not a number. "ABC 19.5 5.0 1" gives n = 4: two reals and
    // the circular flag are set, and the remaining fields count as absent.
    for (int k = 0; k < 6 && (is >> f[k]); ++k) ++n;
    if (n >= 2 && fPixPerCm) *fPixPerCm = f[0];
    if (n >= 3 && fCmToGrid) *fCmToGrid = f[1];
    if (n >= 4 && bCircular) *bCircular = f[2] != 0.0f;
    if (n >= 5 && fBrass) *fBrass = f[3];
    if (n >= 6 && fWinThick) *fWinThick = f[4];
    if (n >= 7 && bAccurateTiming) *bAccurateTiming = f[5] != 0.0f;
    return n;
}

// A header without a readable DETTYPE item counts as not circular; the exception from gets ends
// here.
bool XCHdr::isCircular() const {
    try {
        bool circ = false;
        return decodeDettype(nullptr, nullptr, nullptr, &circ, nullptr, nullptr, nullptr) >= 4 &&
               circ;
    } catch (...) {
        return false;
    }
}

bool XCHdr::isAccurateTiming() const {
    try {
        bool timing = false;
        return decodeDettype(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &timing) >= 7 &&
               timing;
    } catch (...) {
        return false;
    }
}

// Takes the fifth real of AUTORNG by column through the text view, so the four fields before it
// need not be readable. Errors from gets for a missing label pass on to the caller.
float XCHdr::decodeFullScale() const {
    float a = 0.0f;
    if (!fifthReal(gets(hdrAUTORNGS), &a)) return 0.0f;
    // A magnitude below 1e-6 counts as not set. A header fresh from init has zeros here, so if its
    // program starts with VKT the result is the fifth CCDPARM value, 65535.
    if (std::fabs(a) >= 1e-6f) return a;
    if (isVKT() || isZUQ() || isVintrel()) {
        float c = 0.0f;
        return fifthReal(gets(hdrCCDPARMS), &c) ? c : 0.0f;
    }
    return a;
}

// nrows stays unchanged if the record has no readable size, while ny_mosaic falls back to 1 and
// ndyret to 0.
void XCHdr::decodeRows(int* nrows, int* ny_mosaic, int* ndyret, float* dzdy, int ndzdy) const {
    decodeDim(*this, hdrNROWS2, nrows, ny_mosaic, ndyret, dzdy, ndzdy);
}

void XCHdr::decodeCols(int* ncols, int* nx_mosaic, int* ndxret, float* dzdx, int ndzdx) const {
    decodeDim(*this, hdrNCOLUMNS2, ncols, nx_mosaic, ndxret, dzdx, ndzdx);
}

// Tests the start of the PROGRAM text after left-justifying it. Any failure to read the item means
// false, so decodeFullScale can call this without handling errors.
bool XCHdr::isVKT() const {
    try {
        return startsWithNoCase(gets(hdrPROGRAM), "VKT");
    } catch (...) {
        return false;
    }
}

bool XCHdr::isZUQ() const {
    try {
        return startsWithNoCase(gets(hdrPROGRAM), "ZUQ");
    } catch (...) {
        return false;
    }
}

// Looks at MODEL rather than PROGRAM; init fills that item from the environment.
bool XCHdr::isVintrel() const {
    try {
        return startsWithNoCase(gets(hdrMODEL), "Vintrel");
    } catch (...) {
        return false;
    }
}

}  // namespace xrayc
