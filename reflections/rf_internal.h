// Internal to the reflection-file module: its error family, the small helpers that the
// handle, the readers, the writers, the sort and the matching share, and the module's state
// (RfState, one instance in rf_file.cpp). Callers outside the
// module use reflections/rf_lib.h.
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "crystal/symm_lib.h"
#include "reflections/rf_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/str_lib.h"

namespace rf_internal {

const char* const Facility = "RF";
constexpr int FacilityNumber = 2003;
constexpr int DbgLevel = 10;

// A real as "%g" and an integer as text, for the error messages.
inline std::string g(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

inline std::string d(int v) {
    return std::to_string(v);
}

// The module's error family; a failure met in one file only has its class in that file.
class RfErr : public xrayc::XCErr {
  public:
    RfErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class RfErrNoOutputXML : public RfErr {
  public:
    explicit RfErrNoOutputXML(int line)
        : RfErr(12, line, "Output of .y XML file is not supported") {}
};

constexpr int kLineRoom = 360;  // a text line read: at most 359 characters

// The longest line each text form may hold. A record line of the fixed-column forms has at most
// 267 characters; the rest is room for trailing blanks and comments. An XML line may carry a
// frame's whole path name.
constexpr size_t kTextLineMax = 1023;
constexpr size_t kXmlLineMax = 8191;

// What reading one line of a text file gave (RfFile::nextLine).
struct LineRead {
    int rc = 0;            // 0; -1 at the end of the file; or the system error number
    size_t len = 0;        // characters stored, the line feed and a carriage return before it gone
    ptrdiff_t nul = -1;    // where the first NUL byte of the line stands, or -1
    bool tooLong = false;  // the line has more than its form's longest
    bool ended = true;     // the line was read to its end: the next read starts on the next line
};

// The form a file name's extension names; the long text form for any other.
RfFileType formOf(const std::string& name);

// v as printf's "%.<prec>f" writes it (the exact binary value, ties to even) for prec 0..6;
// returns the end of the text. A float's text, sign and point included, is under 64 characters.
inline char* fixedText(char* p, float v, int prec) {
    return xrayc::strFixedTo(p, p + 64, v, prec);
}

// Appends text of length n right-justified in width columns (wider text grows the line).
inline void putJust(char*& p, const char* text, int n, int width) {
    for (int i = n; i < width; ++i) *p++ = ' ';
    std::memcpy(p, text, static_cast<size_t>(n));
    p += n;
}

// "%<width>.<prec>f"; false, with nothing appended, when the value is not finite or needs more
// columns (the reader would take the rest as the next item).
inline bool putF(char*& p, float v, int width, int prec) {
    if (!std::isfinite(v)) return false;
    char t[72];
    const int n = static_cast<int>(fixedText(t, v, prec) - t);
    if (n > width) return false;
    putJust(p, t, n, width);
    return true;
}

// The 16 columns of I and sigma; false when they do not fit.
bool putISigma(char*& p, float fi, float fs);

// The binary record: 114 bytes, little-endian.
constexpr int kBinRec = 114;

inline void put16(unsigned char* b, int off, int v) {
    const auto u = static_cast<uint16_t>(v);
    b[off] = static_cast<unsigned char>(u);
    b[off + 1] = static_cast<unsigned char>(u >> 8);
}
inline void put32(unsigned char* b, int off, int v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<unsigned char>(u >> (8 * i));
}
inline int get16(const unsigned char* b, int off) {
    return static_cast<int16_t>(static_cast<uint16_t>(b[off] | b[off + 1] << 8));
}
inline int get32(const unsigned char* b, int off) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(b[off + i]) << (8 * i);
    return static_cast<int32_t>(u);
}

// v × scale rounded half away from zero; false when that leaves lo..hi (NaN included).
inline bool scaled(double v, double scale, double lo, double hi, int* out) {
    const double x = v * scale;
    const double r = x < 0 ? std::ceil(x - 0.5) : std::floor(x + 0.5);
    if (!(r >= lo && r <= hi)) return false;
    *out = static_cast<int>(r);
    return true;
}

constexpr double kI32Lo = INT32_MIN, kI32Hi = INT32_MAX;
constexpr double kI16Lo = INT16_MIN, kI16Hi = INT16_MAX;
constexpr double kLimitI = 2147483.647;  // I and sigma times 1000 in 32 bits

// A direction cosine is a real within -1..1; the status field holds status bits in
// hexadecimal, never a negative number.
enum ItemKind : char { kInt, kReal, kCosine, kStatus };
struct Item {
    ItemKind kind;
    int width;
    void* dst;
};

// Converts the items in order the way the C library's formatted scan does on the line: blanks
// skipped before each item, then at most its width of characters. An item stops the scan,
// unconverted, when its text goes on past the number, when a real is not finite, or when a
// value lies outside its kind's range (32-bit integers, cosines, status bits). Returns the
// number of items converted, or -1 when the line ends before the first.
int scanItems(const char* s, const Item* items, int n);

constexpr int kMB = 1048576;

// The module's state, written only by rf_*.cpp: the buffers of the readers and the writers,
// which keep their room from one record to the next, and the sort's memory setting.
struct RfState {
    char readLine[kXmlLineMax + 3];   // rf_read: the text forms' line, the XML form's longest
    char readItems[kLineRoom];        // rf_read: the line with a blank after each column
    char writeLine[4096];             // rf_write: the line being built; wide reals stay inside
    unsigned char writeRec[kBinRec];  // rf_write: the binary record being built
    std::string writeNumber;          // rf_write: a wide I or sigma
    RfReflection extra;               // rf_spots: a record beyond the last slot, only refused
    SymmEquivalents equivs;           // rf_spots: the equivalents that key a record
    RfMulti sortSpot, sortPut;        // rf_sort: the spot read and the spot written
    bool sortMemoryRead = false;      // rf_sort: ZENT$SORTMB is read at the first sort
    int sortBytes = 128 * kMB;
};
// The one instance (in rf_file.cpp).
RfState& rfState();

}  // namespace rf_internal
