// Writing one record: the long, short and modulated text lines with their fixed widths, and
// the 114-byte little-endian binary record; a value that does not fit its field is refused.

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "reflections/rf_internal.h"
#include "reflections/rf_lib.h"
#include "xrayc/str_lib.h"

using namespace rf_internal;

namespace {

// Statuses 5, 6, 7, 10, 11 and 19 of these classes are the ones doesNotFit recognises, which
// rfWriteSpotOrWarn turns into a warning. A changed number here has to be changed there as well.
class RfErrBadPkSum : public RfErr {
  public:
    RfErrBadPkSum(int line, int lineno, int value, const std::string& file)
        : RfErr(5, line,
                "Peak sum exceeds output format; line#,value,file= " + d(lineno) + "," + d(value) +
                    "," + file) {}
};

class RfErrBadBgSum : public RfErr {
  public:
    RfErrBadBgSum(int line, int lineno, int value, const std::string& file)
        : RfErr(6, line,
                "Bg sum exceeds output format; line#,value,file= " + d(lineno) + "," + d(value) +
                    "," + file) {}
};

class RfErrTooLargeIOrSigma : public RfErr {
  public:
    RfErrTooLargeIOrSigma(int line, int lineno, double i, double sigma, const std::string& file)
        : RfErr(7, line,
                "I or sigma(I) exceeds output format; line#,I,sigma(I),file= " + d(lineno) + "," +
                    g(i) + "," + g(sigma) + "," + file) {}
};

// Statuses 8 and 9 report a failed write, not an unsuitable value, so rfWriteSpotOrWarn rethrows
// them.
class RfErrBadBinaryWrite : public RfErr {
  public:
    RfErrBadBinaryWrite(int line, int lineno, const std::string& file)
        : RfErr(8, line,
                "Error writing binary reflection file; line#,file= " + d(lineno) + "," + file) {}
};

class RfErrBadASCIIWrite : public RfErr {
  public:
    RfErrBadASCIIWrite(int line, int lineno, const std::string& file)
        : RfErr(9, line, "Error writing reflection file; line#,file= " + d(lineno) + "," + file) {}
};

// Status 10 is also that of RfErrComponentNum in the spot code, so the number alone does not tell
// the two apart.
class RfErrTooLargeI : public RfErr {
  public:
    RfErrTooLargeI(int line, int lineno, double i, const std::string& file)
        : RfErr(10, line,
                "I exceeds output format; line#,I,file= " + d(lineno) + "," + g(i) + "," + file) {}
};

class RfErrTooLargeSigma : public RfErr {
  public:
    RfErrTooLargeSigma(int line, int lineno, double sigma, const std::string& file)
        : RfErr(11, line,
                "Sigma(I) exceeds output format; line#,sigma(I),file= " + d(lineno) + "," +
                    g(sigma) + "," + file) {}
};

// A value that would not read back from its columns or field.
class RfErrItemTooWide : public RfErr {
  public:
    // The item number is printed as given; callers add the shift for modulated files themselves.
    RfErrItemTooWide(int line, int lineno, int item, int value, const std::string& file)
        : RfErrItemTooWide(line, lineno, item, d(value), file) {}
    RfErrItemTooWide(int line, int lineno, int item, double value, const std::string& file)
        : RfErrItemTooWide(line, lineno, item, g(value), file) {}

  private:
    RfErrItemTooWide(int line, int lineno, int item, const std::string& value,
                     const std::string& file)
        : RfErr(19, line,
                "Item exceeds output format; line#,item#,value,file= " + d(lineno) + "," + d(item) +
                    "," + value + "," + file) {}
};

// The reader takes a record of zero bytes only for a device's endless zeros, so one written
// would not read back.
class RfErrZeroRecordWrite : public RfErr {
  public:
    RfErrZeroRecordWrite(int line, int lineno, const std::string& file)
        : RfErr(27, line,
                "Reflection of zero values only can't be written as a binary record; "
                "line#,file= " +
                    d(lineno) + "," + file) {}
};

// A form without the m, n, p columns would turn a satellite into a main reflection.
class RfErrSatelliteForm : public RfErr {
  public:
    RfErrSatelliteForm(int line, int lineno, const HKLs& hkl, const std::string& form,
                       const std::string& file)
        : RfErr(23, line,
                "Satellite reflection can't be written to a file without satellite indices; "
                "line#,hklmnp,form,file= " +
                    d(lineno) + "," + d(hkl.h()) + " " + d(hkl.k()) + " " + d(hkl.l()) + " " +
                    d(hkl.m()) + " " + d(hkl.n()) + " " + d(hkl.p()) + "," + form + "," + file) {}
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Formatting

namespace {

// A direction cosine as "%8.5f"; false unless it fits and its text lies within -1..1, the range
// the reader accepts.
inline bool putCosine(char*& p, float v) {
    if (!std::isfinite(v)) return false;
    // The longest finite float has 39 digits before the point; with sign, point and five decimals
    // that makes 46 characters.
    char t[72];
    char* const e = fixedText(t, v, 5);
    const char* a = t[0] == '-' ? t + 1 : t;
    // The rounded text is judged, not the value: 1.000004 becomes 1.00000 and passes, while
    // 1.00001 is refused. NaN and infinity were turned away above.
    if (a[0] != '0' && std::string_view(a, static_cast<size_t>(e - a)) != "1.00000") return false;
    putJust(p, t, static_cast<int>(e - t), 8);
    return true;
}

// "%<width>d"; false, with nothing appended, when the value needs more columns.
inline bool putI(char*& p, int v, int width) {
    // The longest int, -2147483648, takes 11 characters. A minus sign uses a column, so a width of
    // 4 takes -999 but not -1000.
    char t[16];
    const int n = static_cast<int>(std::to_chars(t, t + sizeof t, v).ptr - t);
    if (n > width) return false;
    putJust(p, t, n, width);
    return true;
}

// The component number after the sign rule.
int signedComponent(int n, int iComponentSign) {
    // The absolute value of INT_MIN does not exist as an int, so INT_MAX stands in, which the
    // callers' range tests then refuse. For n = -2 a positive sign gives 2, a negative one -2, and
    // 0 leaves n alone.
    const int a = n == INT_MIN ? INT_MAX : std::abs(n);
    return iComponentSign > 0 ? a : iComponentSign < 0 ? -a : n;
}

// The name of a form in messages.
const char* formName(RfFileType t) {
    switch (t) {
        case RF_HKL_SHORT:
            return "short text";
        case RF_BINARY:
            return "binary";
        case RF_MODULATED:
            return "modulated text";
        default:
            return "long text";
    }
}

// Runs before any field is stored, so a satellite is refused for its form rather than for some
// value.
void refuseSatellite(const RfFile* fp, const RfReflection& rf, int lineno) {
    if (fp->m_type != RF_MODULATED && rf.iHKLs.bIsSatellite())
        throw RfErrSatelliteForm(__LINE__, lineno, rf.iHKLs, formName(fp->m_type), fp->name());
}

void writeText(RfFile* fp, const RfReflection& rf, int iComponentSign) {
    // The file's counter rises only after a successful write in rfWrite, so the line being built
    // is one further on.
    const int lineno = fp->m_lineno + 1;
    refuseSatellite(fp, rf, lineno);
    const bool mod = fp->m_type == RF_MODULATED;
    const int shift = mod ? 3 : 0;  // item numbers move with the satellite indices
    // The line is put together in a shared buffer and reaches the file in a single write at the
    // end. A refusal at any item therefore leaves nothing of this record behind, which
    // rfWriteSpotOrWarn counts on when m_nrefls has not moved.
    char* const line = rfState().writeLine;
    char* p = line;
    // Takes the final item number, whereas the helper below adds the shift itself. The batch
    // number, item 6 of the long form, is item 9 in a modulated file.
    auto refuse = [&](int item, int value) {
        throw RfErrItemTooWide(__LINE__, lineno, item, value, fp->name());
    };
    // item numbered as in the long form
    auto real = [&](int item, float v, int width, int prec) {
        if (!putF(p, v, width, prec))
            throw RfErrItemTooWide(__LINE__, lineno, item + shift, static_cast<double>(v),
                                   fp->name());
    };
    const int nidx = mod ? 6 : 3;
    for (int i = 0; i < nidx; ++i)
        if (!putI(p, rf.iHKLs.m_indices[i], 4)) refuse(i + 1, rf.iHKLs.m_indices[i]);
    if (!putISigma(p, rf.fI, rf.fSigma))
        throw RfErrTooLargeIOrSigma(__LINE__, lineno, rf.fI, rf.fSigma, fp->name());
    if (!putI(p, rf.iBatNo, 4)) refuse(6 + shift, rf.iBatNo);
    // Cosines alternate cosI, cosD for each axis, giving items 7 to 12; cosD[1], for instance, is
    // item 10.
    for (int i = 0; i < 3; ++i) {
        const float c[2] = {rf.cosI[i], rf.cosD[i]};
        for (int j = 0; j < 2; ++j)
            if (!putCosine(p, c[j]))
                throw RfErrItemTooWide(__LINE__, lineno, 7 + 2 * i + j + shift,
                                       static_cast<double>(c[j]), fp->name());
    }
    if (fp->m_type != RF_HKL_SHORT) {
        // These are the limits of 9 columns, and the next test those of 7, with the minus sign
        // taking one. They let the putI calls for both sums further down ignore their results.
        if (rf.iPkSum < -99999999 || rf.iPkSum > 999999999)
            throw RfErrBadPkSum(__LINE__, lineno, rf.iPkSum, fp->name());
        if (rf.iBgSum < -999999 || rf.iBgSum > 9999999)
            throw RfErrBadBgSum(__LINE__, lineno, rf.iBgSum, fp->name());
        static const char hex[] = "0123456789abcdef";
        // Only the low eight bits of the status go into the text, as two hex digits after a blank,
        // with a blank for a leading zero: 0x0a gives "  a" and 0x1f gives " 1f".
        const int code = rf.status.bitmask() & 0xff;
        *p++ = ' ';
        *p++ = code < 16 ? ' ' : hex[code >> 4];
        *p++ = hex[code & 15];
        real(14, rf.xyzObs[0], 7, 2);
        real(15, rf.xyzObs[1], 7, 2);
        real(16, rf.xyzObs[2], 8, 2);
        real(17, rf.xyzPred[0], 7, 2);
        real(18, rf.xyzPred[1], 7, 2);
        real(19, rf.xyzPred[2], 8, 2);
        real(20, rf.fCorLPAF, 6, 3);
        real(21, rf.fCorrel, 5, 2);
        real(22, rf.fAccumTime, 7, 2);
        real(23, rf.fSwing, 7, 2);
        real(24, rf.fRot, 7, 2);
        if (!putI(p, rf.iAxis, 2)) refuse(25 + shift, rf.iAxis);
        if (!putI(p, rf.iSTL, 5)) refuse(26 + shift, rf.iSTL);
        putI(p, rf.iPkSum, 9);
        putI(p, rf.iBgSum, 7);
        real(29, rf.fRotRel, 7, 2);
        if (!putI(p, rf.iCryst, 4)) refuse(30 + shift, rf.iCryst);
        real(31, rf.fPkFrac, 6, 3);
        // Eleven columns hold every int, so this result needs no test.
        putI(p, rf.iKey, 11);
        if (!putI(p, rf.iMult, 3)) refuse(33 + shift, rf.iMult);
        real(34, rf.fCorLorentz, 6, 3);
        real(35, rf.fXYGeo.m_x, 8, 2);
        real(36, rf.fXYGeo.m_y, 8, 2);
        real(37, rf.fChi, 8, 3);
        real(38, rf.fOtherAngle, 8, 3);
        const int comp = signedComponent(rf.iComponentNum, iComponentSign);
        if (!putI(p, comp, 4)) refuse(39 + shift, comp);
    }
    *p++ = '\n';
    const size_t len = static_cast<size_t>(p - line);
    // The unlocked call takes no stream lock, and the line buffer is shared as well, so two
    // threads must not write at once. The data may still sit in the stream's buffer, so a full
    // disk can show up only at flush or close.
    std::FILE* f = fp->m_fp->getFp();
    if (f == nullptr || fwrite_unlocked(line, 1, len, f) != len)
        throw RfErrBadASCIIWrite(__LINE__, lineno, fp->name());
}

// ---------------------------------------------------------------------------------------------
// Binary records: 114 bytes, little-endian

void writeBinary(RfFile* fp, const RfReflection& rf, int iComponentSign) {
    const int lineno = fp->m_lineno + 1;
    // The shared buffer still holds the previous record. The stores below cover all 114 bytes, and
    // a field left out would carry over its old value.
    unsigned char* b = rfState().writeRec;
    auto refuse = [&](int item, int value) {
        throw RfErrItemTooWide(__LINE__, lineno, item, value, fp->name());
    };
    // 16-bit integers, each with the item number of the long text form
    auto i16 = [&](int off, int v, int item) {
        if (v < INT16_MIN || v > INT16_MAX) refuse(item, v);
        put16(b, off, v);
    };
    // Reals are stored as scaled 32-bit integers: a cosine of 0.5 becomes 50000. With a scale of
    // 1000 an int ends at about 2147483, and a value outside lo..hi is refused.
    auto f32r = [&](int off, float v, double scale, double lo, double hi, int item) {
        int out;
        if (!scaled(v, scale, lo, hi, &out))
            throw RfErrItemTooWide(__LINE__, lineno, item, static_cast<double>(v), fp->name());
        put32(b, off, out);
    };
    auto f32 = [&](int off, float v, double scale, int item) {
        f32r(off, v, scale, kI32Lo, kI32Hi, item);
    };
    refuseSatellite(fp, rf, lineno);
    put16(b, 0, 0);
    for (int i = 0; i < 3; ++i) i16(2 + 2 * i, rf.iHKLs.m_indices[i], i + 1);
    for (int i = 0; i < 3; ++i) {
        // the reader takes cosines within -1..1 only
        f32r(24 + 4 * i, rf.cosI[i], 100000.0, -100000.0, 100000.0, 7 + 2 * i);
        // Unlike the text line, the record groups all cosI (bytes 24 to 35) before all cosD (36 to
        // 47), while the item numbers in messages stay those of the text form.
        f32r(36 + 4 * i, rf.cosD[i], 100000.0, -100000.0, 100000.0, 8 + 2 * i);
        f32(48 + 4 * i, rf.xyzObs[i], 1000.0, 14 + i);
        f32(60 + 4 * i, rf.xyzPred[i], 1000.0, 17 + i);
    }
    const double fi = rf.fI, fs = rf.fSigma;
    if (!(fi <= kLimitI && fi >= -kLimitI)) throw RfErrTooLargeI(__LINE__, lineno, fi, fp->name());
    if (!(fs <= kLimitI && fs >= -kLimitI))
        throw RfErrTooLargeSigma(__LINE__, lineno, fs, fp->name());
    f32(16, rf.fI, 1000.0, 4);
    f32(20, rf.fSigma, 1000.0, 5);
    i16(8, rf.iBatNo, 6);
    put16(b, 10, rf.status.bitmask());
    // The axis shares a 16-bit word with the component number and has only its low byte.
    if (rf.iAxis < 0 || rf.iAxis > 255) refuse(25, rf.iAxis);
    if (rf.iComponentNum == 0 || rf.iComponentNum == 1) {
        put16(b, 12, rf.iAxis);
    } else {
        // the high byte holds the component number + 64
        const int n = signedComponent(rf.iComponentNum, iComponentSign);
        // Keeps the high byte within 1..127, so it is never zero in this branch. Axis 3 with
        // component -2 gives 3 - 512 + 16384 = 15875, or 0x3e03, whose high byte 62 is -2 + 64.
        if (n < -63 || n > 63) refuse(39, n);
        put16(b, 12, rf.iAxis + 256 * n + 0x4000);
    }
    i16(14, rf.iSTL, 26);
    f32(72, rf.fCorLPAF, 10000.0, 20);
    f32(76, rf.fCorrel, 1000.0, 21);
    f32(80, rf.fAccumTime, 1000.0, 22);
    f32(84, rf.fSwing, 1000.0, 23);
    f32(88, rf.fRot, 1000.0, 24);
    put32(b, 92, rf.iPkSum);
    put32(b, 96, rf.iBgSum);
    f32(100, rf.fRotRel, 1000.0, 29);
    i16(104, rf.iCryst, 30);
    int frac;
    // Peak fraction is stored times 1000 in 16 bits, 0.95 becoming 950. The message takes an int,
    // so it shows 0 for NaN or the 16-bit limit on the side exceeded, not the value itself.
    if (!scaled(rf.fPkFrac, 1000.0, kI16Lo, kI16Hi, &frac))
        refuse(31, std::isnan(rf.fPkFrac) ? 0 : rf.fPkFrac < 0 ? INT16_MIN : INT16_MAX);
    put16(b, 106, frac);
    put32(b, 108, rf.iKey);
    i16(112, rf.iMult, 33);
    // Checked on the finished bytes, since small values can also scale to zero.
    if (std::all_of(b, b + kBinRec, [](unsigned char c) { return c == 0; }))
        throw RfErrZeroRecordWrite(__LINE__, lineno, fp->name());
    std::FILE* f = fp->m_fp->getFp();
    if (f == nullptr || fwrite_unlocked(b, 1, kBinRec, f) != kBinRec)
        throw RfErrBadBinaryWrite(__LINE__, lineno, fp->name());
}

}  // namespace

namespace rf_internal {

bool putISigma(char*& p, float fi, float fs) {
    if (!std::isfinite(fi) || !std::isfinite(fs)) return false;
    const double a = std::fabs(fi), b = std::fabs(fs);
    const double hi = std::max(a, b), lo = std::min(a, b);
    char* const start = p;
    if (hi >= 999000.0 || lo < 0.1) {
        std::string& s = rfState().writeNumber;
        // A blank plus 7 characters, or 8 with the minus sign, fills the first half; the second
        // half is a blank plus 7.
        if (fi >= 0) *p++ = ' ';
        if (xrayc::strFromF(fi, &s, fi >= 0 ? 7 : 8, true, true, 1e-30) != 0) return false;
        std::memcpy(p, s.data(), s.size());
        p += s.size();
        *p++ = ' ';
        if (xrayc::strFromF(fs, &s, 7, true, true, 1e-30) != 0) return false;
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    } else if (hi < 10.0) {
        putF(p, fi, 8, 5);
        putF(p, fs, 8, 4);
    } else if (hi < 1000.0) {
        putF(p, fi, 8, 3);
        putF(p, fs, 8, 3);
    } else if (hi < 100000.0) {
        putF(p, fi, 8, 1);
        putF(p, fs, 8, 1);
    } else {
        // Seven columns without decimals plus a point typed by hand: 123456 and 789 become "
        // 123456." and "    789.".
        putF(p, fi, 7, 0);
        *p++ = '.';
        putF(p, fs, 7, 0);
        *p++ = '.';
    }
    // The fixed branches ignore what putF returns, so this count is the test of what they
    // appended. Rounding can widen a number: -9.999999 with five decimals is -10.00000, nine
    // characters.
    return p - start == 16;
}

}  // namespace rf_internal

// A positive iComponentSign marks the record that closes a spot, a negative one a record with more
// to follow, and 0 keeps the sign the record carries.
void rfWrite(RfFile* fp, const RfReflection& rf, int iComponentSign) {
    switch (fp->m_type) {
        case RF_WEXO_XML:
            throw RfErrNoOutputXML(__LINE__);
        case RF_BINARY:
            writeBinary(fp, rf, iComponentSign);
            break;
        default:
            writeText(fp, rf, iComponentSign);
    }
    // Reached only when the record went out whole, so after an exception the counters still tell
    // how many records were written.
    ++fp->m_lineno;
    ++fp->m_nrefls;
}
