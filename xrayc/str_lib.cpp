// Strings of the in-house library. The module's state is one record, s_str (StrState): the
// range being iterated, which strFirstInRange makes afresh and strNextInRange advances.
#include "xrayc/str_lib.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace xrayc {

namespace {

// The range iterator: one range at a time for the whole process.
struct StrState {
    std::string msPrefix;   // the text before the brackets
    std::string msSuffix;   // and after them
    std::string msCurrent;  // the member of the range last given
    std::string msEnd;      // its last member
    // Doubles as the strCompare result that strNextInRange expects while the end is still ahead,
    // so it must stay exactly 1 or -1.
    int miInc = 1;          // 1 counting up, -1 down
    int mnRange = 0;        // members given so far
};

StrState s_str;

// A character's index is its digit value, so the first n entries are the digits of base n. charInc
// relies on this when it searches only the first part of a table.
const char kUpperDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kLowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Locale-free character classes: names and numbers are plain ASCII.
bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
    return isUpper(c) || isLower(c) || isDigit(c);
}
char toUpper(char c) {
    return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}
char toLower(char c) {
    return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// A base outside 2 to 36 becomes the nearer limit, which keeps every index taken from it inside
// the 36-character digit tables.
int clampBase(int iBase) {
    return std::clamp(iBase, 2, 36);
}

// Value of a digit in bases up to 36, or -1.
int digitValue(char c) {
    // Folding first gives 'a' and 'A' the same value, 10. The result is not checked against a
    // base; strToI does that itself.
    c = toUpper(c);
    if (isDigit(c)) return c - '0';
    if (isUpper(c)) return c - 'A' + 10;
    return -1;
}

// The first word of s between blanks (only the blank separates); false when there is none.
bool firstWord(const std::string& s, std::string* tok) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return false;
    size_t e = s.find(' ', b);
    if (e == std::string::npos) e = s.size();
    *tok = s.substr(b, e - b);
    return true;
}

// Matches the pattern from ippos with the text starting exactly at ispos and returns the index
// just past the match, or -1. The text may go on after the match: "abc" against "ab" gives 2. '*'
// stands for any run, '%' for one character, and a backslash makes the next pattern character
// literal.
int strAMatch(const std::string& s, int ispos, const std::string& pattern, int ippos,
              bool bNoCase) {
    const int ns = static_cast<int>(s.size());
    const int np = static_cast<int>(pattern.size());
    int i = ispos;
    int p = ippos;
    auto same = [bNoCase](char a, char b) { return bNoCase ? toLower(a) == toLower(b) : a == b; };
    for (;;) {
        // Past this test s[i] and pattern[p] are both valid. When the text runs out first,
        // wildcards left in the pattern count as matched, '%' included: "ab" against "ab%" gives
        // 2.
        if (i >= ns || p >= np) {
            while (p < np && (pattern[p] == '*' || pattern[p] == '%')) ++p;
            return p == np ? i : -1;
        }
        const char c = pattern[p];
        if (c == '*') {
            ++p;
            while (p < np && (pattern[p] == '*' || pattern[p] == '%')) ++p;
            // A closing '*' takes no characters, so "abc" against "a*" ends at 1, not at 3.
            if (p == np) return i;
            // Tries the rest of the pattern at each later position, nearest first, so the star
            // takes the shortest run that works, possibly none. The rest begins with a
            // non-wildcard and needs a character, so k need not reach ns.
            for (int k = i; k < ns; ++k) {
                const int r = strAMatch(s, k, pattern, p, bNoCase);
                if (r >= 0) return r;
            }
            return -1;
        }
        if (c == '%') {
            ++i;
            ++p;
            continue;
        }
        if (c == '\\') {
            // A backslash that ends the pattern has nothing to make literal and fails the match.
            if (p + 1 >= np) return -1;
            if (!same(s[i], pattern[p + 1])) return -1;
            ++i;
            p += 2;
            continue;
        }
        if (!same(s[i], c)) return -1;
        ++i;
        ++p;
    }
}

// One step of one character; returns the carry.
bool charInc(char* c, int iBase, bool bInc) {
    // Punctuation stays as it is and hands the carry on to its left neighbour: counting up "A-9"
    // in base 10 gives "B-0".
    if (!isAlnum(*c)) return true;
    const char* digits = isLower(*c) ? kLowerDigits : kUpperDigits;
    int base = clampBase(iBase);
    const char* hit = std::find(digits, digits + base, *c);
    // A character that is no digit of the base counts in base 36 instead: in base 10, 'B' follows
    // 'A', and 'Z' wraps to '0' with a carry.
    if (hit == digits + base) {
        base = 36;
        hit = std::find(digits, digits + base, *c);
    }
    int idx = static_cast<int>(hit - digits);
    bool carry = false;
    if (bInc) {
        if (++idx == base) {
            idx = 0;
            carry = true;
        }
    } else if (idx == 0) {
        // Counting down, zero wraps to the highest digit, and the borrow is reported through the
        // same flag as a carry.
        idx = base - 1;
        carry = true;
    } else {
        --idx;
    }
    *c = digits[idx];
    return carry;
}

bool isSep(char c) {
    return c == ' ' || c == '\t' || c == ',';
}

// Drops only a backslash that stands right before a bracket, so "a\[1\]" becomes "a[1]"; other
// backslashes stay.
void unescapeBrackets(std::string* s) {
    std::string out;
    out.reserve(s->size());
    for (size_t i = 0; i < s->size(); ++i) {
        if ((*s)[i] == '\\' && i + 1 < s->size() && ((*s)[i + 1] == '[' || (*s)[i + 1] == ']'))
            continue;
        out += (*s)[i];
    }
    *s = std::move(out);
}

// First '[' or ']' at or after `from` that no backslash precedes.
size_t findUnescaped(const std::string& s, char c, size_t from) {
    for (size_t i = from; i < s.size(); ++i)
        if (s[i] == c && (i == 0 || s[i - 1] != '\\')) return i;
    return std::string::npos;
}

// Number of characters of n in decimal, a minus sign included.
int decimalLength(int n) {
    return static_cast<int>(std::to_string(n).size());
}

// d * 10^e as one product, which settles exact decimal ties the way written files expect; only
// where 10^e alone is not a normal double (values beyond 1e307 or near the subnormal range)
// does it go in two halves, so that it neither overflows nor loses digits.
double scaleByPow10(double d, int e) {
    if (e >= -307 && e <= 308) return d * std::pow(10.0, e);
    // The two halves add up to e for odd values too. With d = 1e-310 and e = 310, where 10^310
    // would be infinite, the steps give 1e-155 and then 1.
    const int half = e / 2;
    return d * std::pow(10.0, half) * std::pow(10.0, e - half);
}

}  // namespace

// Length without trailing blanks of a text that ends at a NUL or after maxlen characters,
// whichever comes first, so the NUL may be absent. A null pointer or an all-blank text gives 0.
int strLenNB(const char* s, int maxlen) {
    if (s == nullptr) return 0;
    int n = 0;
    while (n < maxlen && s[n] != '\0') ++n;
    while (n > 0 && s[n - 1] == ' ') --n;
    return n;
}

// Zero-based position of the first NUL among the n bytes, or -1; strNulText turns such a position
// into a column counted from 1.
int strFindNul(const char* s, size_t n) {
    const void* p = std::memchr(s, '\0', n);
    return p == nullptr ? -1 : static_cast<int>(static_cast<const char*>(p) - s);
}

std::string strNulText(int pos) {
    return "NUL byte in column " + std::to_string(pos + 1);
}

// Compares at most maxlen characters. A differing character gives -1 or 1, but when one string is
// the start of the other the result is the length difference: "ab" against "abcd" gives -2.
// Callers that test for exactly 1 or -1 therefore need strings of equal length.
int strCompare(const std::string& s1, const std::string& s2, bool nocase, int maxlen) {
    const size_t n1 = s1.size();
    const size_t n2 = s2.size();
    int i = 0;
    for (; i < maxlen && static_cast<size_t>(i) < n1 && static_cast<size_t>(i) < n2; ++i) {
        char c1 = s1[i];
        char c2 = s2[i];
        if (nocase) {
            c1 = toUpper(c1);
            c2 = toUpper(c2);
        }
        // The casts fix the order whatever the signedness of plain char: bytes from 0x80 up sort
        // before ASCII.
        if (c1 != c2) return static_cast<signed char>(c1) < static_cast<signed char>(c2) ? -1 : 1;
    }
    // Must come before the length comparison: strings that agree over maxlen characters are equal
    // however long they are.
    if (i >= maxlen) return 0;
    return static_cast<int>(static_cast<long long>(n1) - static_cast<long long>(n2));
}

// The part of abr before '*' is required and the part after it may be cut short anywhere. With
// "CEN*TER", "CEN" and "CENT" give 0, "CE" gives -1 and "CENTERX" is unequal. Without a star, s
// has to equal abr in full.
int strCompAbr(const std::string& s, const std::string& abr, bool nocase) {
    const size_t star = abr.find('*');
    const size_t m = star == std::string::npos ? abr.size() : star;
    if (s.size() < m) return -1;
    if (s.size() == m) return strCompare(s, abr, nocase, static_cast<int>(m));
    std::string full;
    full.reserve(abr.size());
    for (char c : abr)
        if (c != '*') full += c;
    // Limiting the comparison to the length of s lets s stop early; an s longer than the full word
    // still differs through the length result.
    return strCompare(s, full, nocase, static_cast<int>(s.size()));
}

// Tries strAMatch at each start from the left and returns the first that matches. *last receives
// the index just past the match: "ab" in "xxabc" returns 2 with *last 4. An empty s gives -1 for
// every pattern, since no start is tried.
int strMatchPattern(const std::string& s, const std::string& pattern, int* last, bool bNoCase) {
    const int ns = static_cast<int>(s.size());
    for (int start = 0; start < ns; ++start) {
        const int end = strAMatch(s, start, pattern, 0, bNoCase);
        if (end >= 0) {
            if (last) *last = end;
            return start;
        }
    }
    if (last) *last = -1;
    return -1;
}

// Each character of delim separates and runs of them count as one, so no token is empty: "a,,b"
// split at "," gives two. token must have room for maxtokens strings; entries from the returned
// count on are left untouched.
int strParse(const std::string& line, const std::string& delim, std::string* token, int maxtokens) {
    int n = 0;
    size_t i = 0;
    while (n < maxtokens) {
        i = line.find_first_not_of(delim, i);
        if (i == std::string::npos) break;
        size_t j = line.find_first_of(delim, i);
        if (j == std::string::npos) j = line.size();
        token[n++] = line.substr(i, j - i);
        i = j;
    }
    return n;
}

// Finds one token at or after i and returns the index of its last character, or -1, so a caller
// goes on from the result plus 1. In "ab cd" with a blank as delim and i = 2, the token is "cd",
// *istart is 3 and the result is 4. With complement set, delim lists the characters that make up a
// token.
int strIParse(const std::string& line, int i, const std::string& delim, bool complement,
              std::string* token, int* istart) {
    token->clear();
    if (istart) *istart = -1;
    if (i < 0) i = 0;
    if (static_cast<size_t>(i) >= line.size()) return -1;
    auto inToken = [&](char c) { return (delim.find(c) != std::string::npos) == complement; };
    size_t b = i;
    while (b < line.size() && !inToken(line[b])) ++b;
    if (b == line.size()) return -1;
    size_t e = b;
    while (e < line.size() && inToken(line[e])) ++e;
    *token = line.substr(b, e - b);
    if (istart) *istart = static_cast<int>(b);
    return static_cast<int>(e) - 1;
}

// Blanks and tabs only separate, while commas can also mark empty elements: "a b" gives two
// elements, "a,,b" three with an empty middle one, and ",a" and "a," two each.
int strParseList(const std::string& line, std::vector<std::string>* token, int maxtokens) {
    token->clear();
    const size_t n = line.size();
    size_t i = 0;
    auto full = [&] { return static_cast<long long>(token->size()) >= maxtokens; };
    auto addEmpty = [&](int k) {
        // A count of zero or less adds nothing; elements separated by blanks alone arrive here
        // with -1.
        for (; k > 0 && !full(); --k) token->emplace_back();
    };
    auto sepRun = [&] {  // skips a separator run, returns its commas
        int commas = 0;
        for (; i < n && isSep(line[i]); ++i)
            if (line[i] == ',') ++commas;
        return commas;
    };
    addEmpty(sepRun());
    while (i < n && !full()) {
        const size_t b = i;
        while (i < n && !isSep(line[i])) ++i;
        token->push_back(line.substr(b, i - b));
        const int commas = sepRun();
        // one comma between elements only separates; after the last each one is an element
        addEmpty(i < n ? commas - 1 : commas);
    }
    return static_cast<int>(token->size());
}

// An empty element repeats the value before it, or 0 at the start, and the list is filled up to
// minvals the same way: "5,,7" with minvals 4 gives 5 5 7 7. The result is the number of elements
// in the text, here 3, or -(k + 1) when the element with index k is not a valid int.
int strParseListOfIntegers(const std::string& list, std::vector<int>* vals, int minvals) {
    std::vector<std::string> elems;
    const int n = strParseList(list, &elems);
    vals->clear();
    int prev = 0;
    const int count = std::max(n, minvals);
    for (int k = 0; k < count; ++k) {
        if (k >= n || elems[k].empty()) {
            vals->push_back(prev);
            continue;
        }
        const std::string& e = elems[k];
        int v = 0;
        int rc;
        // The hexadecimal prefix counts only at the very start of the element: "0x1F" gives 31,
        // while a sign before it sends the text to the decimal conversion, which rejects the 'x'.
        if (e.size() >= 2 && e[0] == '0' && (e[1] == 'x' || e[1] == 'X'))
            rc = strToIChecked(e.substr(2), &v, 16);
        else
            rc = strToIChecked(e, &v, 10);
        if (rc != 0) {
            // After a failure the values read so far stay and zeros fill up to minvals: "1,x" with
            // minvals 4 leaves 1 0 0 0 and returns -2.
            if (static_cast<int>(vals->size()) < minvals) vals->resize(minvals, 0);
            return -(k + 1);
        }
        vals->push_back(v);
        prev = v;
    }
    return n;
}

// Converts the first word from its last digit leftwards. Returns 0 when no bad character is met,
// and 1 with *iVal untouched when there is no word. Otherwise it returns the position, counted
// from 1 after any sign, of the rightmost bad character, and *iVal holds the digits to its right:
// "12x4" returns 3 with 4. Use strToIChecked where overflow must be noticed.
int strToI(const std::string& s, int* iVal, int iBase) {
    std::string tok;
    if (!firstWord(s, &tok)) return 1;
    const int base = clampBase(iBase);
    bool neg = false;
    if (tok[0] == '-' || tok[0] == '+') {
        neg = tok[0] == '-';
        tok.erase(0, 1);
    }
    // Unsigned arithmetic: digits beyond 32 bits wrap around instead of overflowing.
    uint32_t value = 0;
    uint32_t place = 1;
    int stop = 0;
    for (int k = static_cast<int>(tok.size()) - 1; k >= 0; --k) {
        const int d = digitValue(tok[k]);
        if (d < 0 || d >= base) {
            stop = k + 1;
            break;
        }
        value += static_cast<uint32_t>(d) * place;
        place *= static_cast<uint32_t>(base);
    }
    if (neg) value = 0u - value;
    *iVal = static_cast<int>(value);
    return stop;
}

// Like strToI, but a value outside the int range returns -1 and a sign alone returns 1. *iVal is
// written only on success, so a caller's default survives a failure.
int strToIChecked(const std::string& s, int* iVal, int iBase) {
    int wrapped = 0;
    if (const int rc = strToI(s, &wrapped, iBase); rc != 0) return rc;
    // every character is a digit of the base: add them up again, stopping past the int range
    std::string tok;
    firstWord(s, &tok);
    const bool neg = tok[0] == '-';
    const size_t first = neg || tok[0] == '+' ? 1 : 0;
    if (first == tok.size()) return 1;  // a sign without digits
    // The negative side reaches one further: "-2147483648" is accepted and "2147483648" is not.
    const uint64_t limit = neg ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    const auto base = static_cast<uint64_t>(clampBase(iBase));
    uint64_t value = 0;
    for (size_t k = first; k < tok.size(); ++k) {
        // value is at most 2^31 before each step and the base at most 36, so the 64-bit sum cannot
        // wrap before the limit test. strToI has already rejected non-digits, so digitValue never
        // gives -1 here.
        value = value * base + static_cast<uint64_t>(digitValue(tok[k]));
        if (value > limit) return -1;
    }
    *iVal = wrapped;
    return 0;
}

// Padding goes between sign and digits: -5 in width 4 with '0' gives "-005". A text wider than
// iWidth is still stored whole, and the -1 returned reports it.
int strFromI(int iVal, std::string* sVal, int iWidth, int iBase, char cPad, bool bPlus) {
    const unsigned base = static_cast<unsigned>(clampBase(iBase));
    const bool neg = iVal < 0;
    // the magnitude in unsigned arithmetic, so that the most negative value is exact
    unsigned mag = neg ? 0u - static_cast<unsigned>(iVal) : static_cast<unsigned>(iVal);
    std::string digits;
    // Testing after the first digit makes zero come out as "0" instead of an empty text.
    do {
        digits += kUpperDigits[mag % base];
        mag /= base;
    } while (mag != 0);
    std::reverse(digits.begin(), digits.end());
    const int pad = iWidth - static_cast<int>(digits.size()) - ((neg || bPlus) ? 1 : 0);
    std::string out;
    if (neg)
        out += '-';
    else if (bPlus)
        out += '+';
    if (pad > 0) out.append(static_cast<size_t>(pad), cPad);
    out += digits;
    *sVal = std::move(out);
    return sVal->size() > static_cast<unsigned>(iWidth) ? -1 : 0;
}

// Writes d with the given decimals into [p, end) and returns the end of the text, or null when it
// does not fit. No NUL is added. Up to nine decimals are worked out in integers where the value
// allows it; std::to_chars takes everything else.
char* strFixedAnyTo(char* p, char* end, double d, int decimals) {
    const int prec = std::max(decimals, 0);
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    const int be = static_cast<int>(bits >> 52 & 0x7ff);
    // d = m 2^e exactly; its text is q = round(m 10^prec 2^e) units of the last decimal, with
    // room left for the sign, twenty digits and the point
    if (be != 0x7ff && prec < 10 && end - p >= 32 + prec) {
        uint64_t m = bits & ((uint64_t{1} << 52) - 1);
        // The stored exponent is biased by 1023 and the fraction has 52 bits, hence 1075;
        // subnormals have no hidden bit and a fixed exponent. For 2.5, m reduces to 5 and e to -1,
        // so one decimal gives 50 shifted right by one: 25 units, or "2.5".
        int e = be == 0 ? -1074 : be - 1075;
        if (be != 0) m |= uint64_t{1} << 52;
        const bool neg = bits >> 63 != 0;
        // Zero has to leave here: it has 64 trailing zero bits, and shifting a 64-bit value by 64
        // is undefined.
        if (m == 0) return detail::unitsText(p, end, 0, prec, neg);
        const int tz = std::countr_zero(m);  // m odd from here
        m >>= tz;
        e += tz;
        const uint64_t scale = detail::kPow10[prec];
        uint64_t q;
        if (e >= 0) {
            // The width test comes first so that m << e loses no bits; only then is the product
            // with the scale tried. Larger values fall through to std::to_chars.
            if (std::bit_width(m) + e <= 63 && !__builtin_mul_overflow(m << e, scale, &q))
                return detail::unitsText(p, end, q, prec, neg);
        } else {
            using U = unsigned __int128;
            // from 2^127 down the value is below 2^-44 units
            const U t = static_cast<U>(m) * scale;  // below 2^83
            const U q128 = -e < 127 ? detail::roundedShift(t, -e) : U{0};
            // The unit count can exceed 64 bits, as for 1e15 + 0.5 with nine decimals, about 1e24
            // units; such values also go to std::to_chars.
            if (q128 >> 64 == 0)
                return detail::unitsText(p, end, static_cast<uint64_t>(q128), prec, neg);
        }
    }
    const std::to_chars_result r = std::to_chars(p, end, d, std::chars_format::fixed, prec);
    return r.ec == std::errc() ? r.ptr : nullptr;
}

// Right-justifies text in width columns; a text longer than width is appended whole, never cut.
// Short results are put together on the stack so that the string grows in one append.
void strAppendJustified(std::string* s, const char* text, int n, int width) {
    constexpr int kRoom = 64;
    const int pad = std::max(width - n, 0);
    if (pad + n > kRoom) {
        s->append(static_cast<size_t>(pad), ' ');
        s->append(text, static_cast<size_t>(n));
        return;
    }
    char buf[kRoom];
    std::memset(buf, ' ', static_cast<size_t>(pad));
    std::memcpy(buf + pad, text, static_cast<size_t>(n));
    s->append(buf, static_cast<size_t>(pad + n));
}

// width is a minimum, as in printf. point asks for a '.' even without decimals: 3 in width 6 with
// no decimals gives "    3.".
void strAppendFixed(std::string* s, double d, int width, int decimals, bool point) {
    const int w = std::max(width, 0);
    const int p = std::max(decimals, 0);
    char b[64];
    // (room kept for a point)
    char* e = std::isfinite(d) ? strFixedTo(b, b + sizeof b - 1, d, p) : nullptr;
    if (e == nullptr) {
        // not finite, or too long for the buffer: printf's own conversion, measured first
        const char* form = point ? "%#*.*f" : "%*.*f";
        const int n = std::snprintf(nullptr, 0, form, w, p, d);
        if (n < 0) return;
        // The extra byte takes the NUL that snprintf writes; the append below leaves it out.
        std::string t(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(t.data(), t.size(), form, w, p, d);
        s->append(t.data(), static_cast<size_t>(n));
        return;
    }
    if (point && p == 0) *e++ = '.';
    strAppendJustified(s, b, static_cast<int>(e - b), w);
}

std::string strFixed(double d, int width, int decimals, bool point) {
    std::string s;
    strAppendFixed(&s, d, width, decimals, point);
    return s;
}

// Tries three forms in turn: fixed with as many decimals as fit, a whole number without a point,
// and an exponent form. If none fits, or dVal is not finite, the field is filled with '*' and -1
// is returned. 3.14159 in 6 columns has room for 4 decimals and gives "3.1416". Magnitudes up to
// dUflo are written as zero.
int strFromF(double dVal, std::string* sVal, int iWidth, bool bTrail, bool bShowPoint,
             double dUflo) {
    auto stars = [&] {
        sVal->assign(static_cast<size_t>(std::max(iWidth, 0)), '*');
        return -1;
    };
    if (!std::isfinite(dVal)) return stars();
    if (std::fabs(dVal) <= dUflo || dVal == 0.0) dVal = 0.0;  // also drops a negative zero

    const int neg = dVal < 0 ? 1 : 0;
    int iLog = 0;
    int nRight = 0;
    bool fixed = false;
    // Zero has no logarithm. It keeps iLog and nRight at 0 and so becomes a plain "0" below, or an
    // exponent form when bShowPoint is set.
    if (dVal != 0.0) {
        const double lg = std::log10(std::fabs(dVal));
        iLog = static_cast<int>(std::floor(lg));
        const int nLeft = std::max(static_cast<int>(lg) + 1, 1);
        // The columns left after integer digits, sign and point. The loop goes on only while the
        // significant digits this gives, nRight + 1 + iLog, reach half of nRight. 0.00001234 in 8
        // columns would have 6 decimals but 2 significant digits, less than 3, and ends up as
        // "1.234e-5".
        nRight = iWidth - nLeft - neg - 1;
        // Rounding can carry into a new integer digit (9.99 -> 10.0); a text that came out
        // wider than the field gives up one decimal and is tried again.
        while (nRight >= 1 && nRight + 1 + iLog >= nRight / 2) {
            *sVal = strFixed(dVal, iWidth, nRight, true);
            if (static_cast<int>(sVal->size()) <= iWidth) {
                fixed = true;
                break;
            }
            --nRight;
        }
    }
    // nRight is -1 when the integer digits fill the field and 0 when one column is spare; both
    // leave no room for decimals. 99.96 in 4 columns fails as "100.0" and comes out here as "
    // 100". Values below 1 are kept out, since they would lose all their digits.
    if (!fixed && !bShowPoint && (nRight == 0 || nRight == -1) && iLog >= 0) {
        *sVal = strFixed(dVal, iWidth, 0, false);
        fixed = static_cast<int>(sVal->size()) <= iWidth;
    }
    if (!fixed) {
        for (;;) {
            const int nExp = decimalLength(iLog);
            // The shortest exponent form is one mantissa digit, the 'e', the exponent and a sign
            // if negative.
            if (iWidth < nExp + 2 + neg) return stars();
            const int mWidth = iWidth - nExp - 1;
            double mant = scaleByPow10(dVal, -iLog);
            int p;
            bool reaches10;
            if (mWidth - neg > 2) {
                p = mWidth - neg - 2;
                reaches10 = std::fabs(mant) >= 9.999999999999998 - 0.5 * std::pow(10.0, 1 - p);
            } else {
                p = 0;
                reaches10 = std::fabs(mant) >= 9.49999999999999;
            }
            if (reaches10) {
                const int e = iLog + 1;
                if (e == 10 || e == 100 || e == 1000 || e == -9 || e == -99 || e == -999) {
                    iLog = e;  // the exponent changes its length: work the form out again
                    continue;
                }
                // Moves one power of ten from the mantissa to the exponent. 999.7 in 3 columns has
                // mantissa 9.997, which would round to the two-digit "10"; 0.9997 with exponent 3
                // gives "1e3".
                mant *= 0.1;
                iLog = e;
            }
            *sVal = strFixed(mant, mWidth, p, p > 0) + "e" + std::to_string(iLog);
            return 0;
        }
    }
    // Reached only by the forms without an exponent, which have returned above. The test for a
    // point protects the zeros of whole numbers such as "100". "2.5000" becomes "2.5" followed by
    // blanks, and strRJust then moves these to the front.
    if (!bTrail && sVal->find('.') != std::string::npos) {
        size_t k = sVal->size();
        while (k > 0 && (*sVal)[k - 1] == '0') (*sVal)[--k] = ' ';
        if (!bShowPoint && k > 0 && (*sVal)[k - 1] == '.') (*sVal)[k - 1] = ' ';
        strRJust(sVal);
    }
    return 0;
}

// Steps the text by one from the right and returns true when the carry leaves the left end: "99"
// becomes "00", as the length never changes. With bLeft36 the leftmost letter or digit counts in
// base 36, so "99" becomes "A0" without a carry.
bool strInc(std::string* s, int iBase, bool bLeft36, bool bInc) {
    int leftmost = -1;
    if (bLeft36) {
        for (size_t k = 0; k < s->size(); ++k)
            if (isAlnum((*s)[k])) {
                leftmost = static_cast<int>(k);
                break;
            }
    }
    bool carry = true;
    for (int k = static_cast<int>(s->size()) - 1; k >= 0 && carry; --k)
        carry = charInc(&(*s)[k], k == leftmost ? 36 : iBase, bInc);
    return carry;
}

// Gives the first name of a range and sets up strNextInRange: "img[08-11].dat" gives "img08.dat".
// Without a usable range *t is s with its brackets unescaped and the result is false; the fresh
// state then makes strNextInRange return false too.
bool strFirstInRange(const std::string& s, std::string* t) {
    s_str = StrState{};
    *t = s;

    bool found = false;
    const size_t open = findUnescaped(s, '[', 0);
    const size_t close = open == std::string::npos ? open : findUnescaped(s, ']', open + 1);
    if (close != std::string::npos) {
        std::string tok[8];
        // The dash is a delimiter here, so neither end of a range can carry a minus sign.
        const int n = strParse(s.substr(open, close - open + 1), "[-]", tok, 8);
        std::string first = tok[0];
        std::string last = tok[1];
        int inc = 1;
        if (n >= 2 && first.size() == 1 && last.size() == 1) {
            inc = last[0] < first[0] ? -1 : 1;
            found = true;
        } else if (n >= 2) {
            int a = 0;
            int b = 0;
            if (strToIChecked(first, &a, 10) == 0 && strToIChecked(last, &b, 10) == 0) {
                // Both ends get the same width, so "[8-11]" runs from "08" to "11". strNextInRange
                // needs this: with unequal lengths strCompare could return a length difference,
                // which would not match miInc.
                const int w = static_cast<int>(std::max(first.size(), last.size()));
                strFromI(a, &first, w, 10, '0', false);
                strFromI(b, &last, w, 10, '0', false);
                inc = b < a ? -1 : 1;
                found = true;
            }
        }
        if (found) {
            s_str.miInc = inc;
            s_str.msPrefix = s.substr(0, open);
            s_str.msSuffix = s.substr(close + 1);
            s_str.msCurrent = first;
            s_str.msEnd = last;
            s_str.mnRange = 1;
            *t = s_str.msPrefix + s_str.msCurrent + s_str.msSuffix;
        }
    }
    // Unescaping has to wait until the text is split, because the backslashes tell literal
    // brackets from those of the range.
    unescapeBrackets(t);
    unescapeBrackets(&s_str.msPrefix);
    unescapeBrackets(&s_str.msSuffix);
    return found;
}

// Steps the current member and builds the next name. maxrange counts the name strFirstInRange gave
// as well. *t is left alone when the result is false.
bool strNextInRange(std::string* t, int maxrange) {
    if (s_str.mnRange >= maxrange) return false;
    const int cmp = strCompare(s_str.msEnd, s_str.msCurrent, true, INT_MAX);
    // Equal members give 0, so the range stops after its last one, and further calls keep
    // returning false.
    if (cmp != s_str.miInc) return false;
    // A carry means the counter ran out of digits and wrapped; setting it to the end keeps later
    // calls from starting over.
    if (strInc(&s_str.msCurrent, 10, false, cmp > 0)) {
        s_str.msCurrent = s_str.msEnd;
        return false;
    }
    ++s_str.mnRange;
    *t = s_str.msPrefix + s_str.msCurrent + s_str.msSuffix;
    return true;
}

// Moves trailing blanks to the front, so the length stays the same. An empty or all-blank string
// is left unchanged.
void strRJust(std::string* s) {
    const size_t e = s->find_last_not_of(' ');
    if (e == std::string::npos || e + 1 == s->size()) return;
    const size_t blanks = s->size() - e - 1;
    s->erase(e + 1);
    s->insert(0, blanks, ' ');
}

// The mirror image of strRJust: leading blanks move to the end and the length is kept.
void strLJust(std::string* s) {
    const size_t b = s->find_first_not_of(' ');
    if (b == std::string::npos || b == 0) return;
    s->erase(0, b);
    s->append(b, ' ');
}

std::string strPrintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = strVPrintf(fmt, ap);
    va_end(ap);
    return s;
}

std::string strVPrintf(const char* fmt, va_list ap) {
    // one pass into the stack for the usual line, a second into the string for a longer one
    va_list again;
    // The first vsnprintf uses up ap, so the second pass needs its own copy, taken beforehand.
    va_copy(again, ap);
    char buf[256];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string s;
    // n does not count the NUL, so up to 255 characters fit the buffer. A formatting error or an
    // empty result passes both branches and returns an empty string.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
        s.assign(buf, static_cast<size_t>(n));
    } else if (n > 0) {
        s.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(s.data(), s.size(), fmt, again);
        // Removes the extra byte that was there only for the NUL of vsnprintf.
        s.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return s;
}

}  // namespace xrayc
