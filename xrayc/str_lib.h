// Text utilities: comparison and abbreviation, wildcard search, tokens and lists, integer
// conversion in bases 2 to 36, odometer counting, bracketed name ranges, justification,
// fitting reals into fixed-width fields and printf into a string. Characters are single bytes;
// nothing here throws.
#pragma once

#include <bit>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xrayc {

// The C locale's white space: a blank, a tab, a line or form feed, a carriage return. One test
// for the common character, the rare others after it.
inline bool strIsBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Comparison and search

int strLenNB(const char* s, int maxlen);
int strCompare(const std::string& s1, const std::string& s2, bool nocase = true,
               int maxlen = INT_MAX);
int strCompAbr(const std::string& s, const std::string& abr, bool nocase = true);
int strMatchPattern(const std::string& s, const std::string& pattern, int* last,
                    bool bNoCase = true);

// Lines read from outside: a NUL byte inside one ends a scan of the line early and the rest
// is taken as if whole, so every text reader refuses it. The position of the first NUL of the
// n characters at s, or -1.
int strFindNul(const char* s, size_t n);
// "NUL byte in column 12" for the NUL at pos (columns counted from 1).
std::string strNulText(int pos);

// Splitting

int strParse(const std::string& line, const std::string& delim, std::string* token, int maxtokens);
int strIParse(const std::string& line, int i, const std::string& delim, bool complement,
              std::string* token, int* istart = nullptr);
int strParseList(const std::string& line, std::vector<std::string>* token, int maxtokens = INT_MAX);
int strParseListOfIntegers(const std::string& list, std::vector<int>* vals, int minvals);

// Numbers

int strToI(const std::string& s, int* iVal, int iBase = 10);
// strToI for text read from outside: the same word, but a value beyond the int range is
// refused with -1 rather than wrapped around, and a sign without digits with 1; the value is
// stored only with the result 0.
int strToIChecked(const std::string& s, int* iVal, int iBase = 10);
// The text of a number between [*b, *e) without the blanks around it, and a plus sign before a
// digit or a point passed over (the library's conversions take none); false when nothing is
// left.
inline bool strTrimNumber(const char** b, const char** e) {
    while (*b < *e && strIsBlank(**b)) ++*b;
    while (*e > *b && strIsBlank((*e)[-1])) --*e;
    if (*e - *b >= 2 && **b == '+' && (((*b)[1] >= '0' && (*b)[1] <= '9') || (*b)[1] == '.')) ++*b;
    return *b < *e;
}
int strFromI(int iVal, std::string* sVal, int iWidth, int iBase = 10, char cPad = ' ',
             bool bPlus = false);
// d in fixed form with the given decimals (a point even without any when point is set),
// right-aligned in width columns or wider: what printf's "%*.*f" (with '#' for point) writes,
// by an exact conversion, since listings and plots format every number this way.
std::string strFixed(double d, int width, int decimals, bool point = false);
// strFixed's text appended to s.
void strAppendFixed(std::string* s, double d, int width, int decimals, bool point = false);
// The n characters of text appended right-aligned in width columns (wider text whole), as
// printf's "%*s" writes them, with one append.
void strAppendJustified(std::string* s, const char* text, int n, int width);
// d as printf's "%.<decimals>f" writes it, into [p, end): the exact binary value, ties to even.
// Returns the end of the text, or nullptr when it does not fit. Finite values below 2^64
// units of the last decimal take integer arithmetic; the rest the library's conversion.
char* strFixedAnyTo(char* p, char* end, double d, int decimals);

namespace detail {
inline constexpr uint64_t kPow10[] = {1,      10,      100,      1000,      10000,
                                      100000, 1000000, 10000000, 100000000, 1000000000};
// t 2^-s rounded to a whole number, ties to even, for 1 <= s < the bits of U.
template <class U>
U roundedShift(U t, int s) {
    const U q = t >> s;
    const U r = t & ((U{1} << s) - 1);
    const U half = U{1} << (s - 1);
    return r > half || (r == half && (q & 1) != 0) ? q + 1 : q;
}
// q units of the last of prec (below 10) decimals as text, a minus sign first when neg.
inline char* unitsText(char* p, char* end, uint64_t q, int prec, bool neg) {
    if (neg) *p++ = '-';
    p = std::to_chars(p, end, q / kPow10[prec]).ptr;
    if (prec > 0) {
        *p++ = '.';
        uint64_t f = q % kPow10[prec];
        for (int i = prec - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + f % 10);
            f /= 10;
        }
        p += prec;
    }
    return p;
}
}  // namespace detail

// strFixedAnyTo, with the usual values written here: zero, and values within 2^-63 and 2^63
// whose units of the last decimal, before the shift that scales them, fit 64 bits (every
// double at up to three decimals, and floats at up to nine). The writers call it with
// constant decimals for every number.
inline char* strFixedTo(char* p, char* end, double d, int decimals) {
    const int prec = decimals < 0 ? 0 : decimals;
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    const int be = static_cast<int>(bits >> 52 & 0x7ff);
    if (be == 0x7ff || prec >= 10 || end - p < 32 + prec) return strFixedAnyTo(p, end, d, prec);
    const uint64_t scale = detail::kPow10[prec];
    uint64_t q = 0;  // d in units of the last decimal, rounded
    if (bits << 1 != 0) {
        if (be == 0) return strFixedAnyTo(p, end, d, prec);
        uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | uint64_t{1} << 52;
        int e = be - 1075;
        const int tz = std::countr_zero(m);  // d = m 2^e with m odd
        m >>= tz;
        e += tz;
        const bool whole =
            e >= 0 && std::bit_width(m) + e <= 63 && !__builtin_mul_overflow(m << e, scale, &q);
        if (!whole) {
            uint64_t t = 0;
            if (e >= 0 || e <= -64 || __builtin_mul_overflow(m, scale, &t))
                return strFixedAnyTo(p, end, d, prec);
            q = detail::roundedShift(t, -e);
        }
    }
    return detail::unitsText(p, end, q, prec, bits >> 63 != 0);
}
int strFromF(double dVal, std::string* sVal, int iWidth, bool bTrail = true, bool bShowPoint = true,
             double dUflo = 1e-30);

// Counting and ranges

bool strInc(std::string* s, int iBase = 10, bool bLeft36 = false, bool bInc = true);
bool strFirstInRange(const std::string& s, std::string* t);
bool strNextInRange(std::string* t, int maxrange);

// Justification

void strRJust(std::string* s);
void strLJust(std::string* s);

// Formatting

// The text printf writes for fmt and its arguments, whole whatever its length; "" when printf
// fails (a wide character that does not convert).
[[gnu::format(printf, 1, 2)]] std::string strPrintf(const char* fmt, ...);
// strPrintf of a va_list, for a function that takes the arguments itself; ap is used up.
[[gnu::format(printf, 1, 0)]] std::string strVPrintf(const char* fmt, va_list ap);

}  // namespace xrayc
