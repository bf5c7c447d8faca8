/*
 * Exercises a string library: trimming, comparison, tokenizing, integer and floating conversion,
 * name ranges such as "[01-03]", and printf-like formatting. Tests are mostly tables of cases run
 * through one loop, with the input streamed into the failure message. The functions report a
 * status, length or position as the return value and deliver text or numbers through pointers, so
 * both are checked, often after presetting the output with a value no case expects. Formatting is
 * compared with snprintf where the two must agree. Range stepping depends on order:
 * strFirstInRange sets up what later strNextInRange calls continue.
 */
#include "xrayc/str_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace xrayc;

namespace {

// The first name goes into the list whether or not the text holds a range, so plain text gives a
// list of one. Further names follow until strNextInRange returns false, which leaves the name that
// failed out of the list.
std::vector<std::string> rangeNames(const std::string& s, int maxrange = 9999) {
    std::vector<std::string> out;
    std::string t;
    // The result is not needed here: without a range, t still receives the text to use. For
    // "a\\[1-2\\]" that is "a[1-2]", and the loop below then ends at once.
    strFirstInRange(s, &t);
    out.push_back(t);
    while (strNextInRange(&t, maxrange)) out.push_back(t);
    return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(StrLenNB, CountsUpToTheLastNonBlankWithinTheLimit) {
    // The limit of 80 is far past the end of the literal, so the count has to stop at the NUL
    // first and then drop the trailing blanks.
    EXPECT_EQ(strLenNB("ab  ", 80), 2);
    EXPECT_EQ(strLenNB("    ", 80), 0);
    EXPECT_EQ(strLenNB("", 80), 0);
    EXPECT_EQ(strLenNB("abc  def", 5), 3);  // a field of 5 sees "abc  "
    EXPECT_EQ(strLenNB("abcdef", 3), 3);    // not NUL-terminated within the field
    // A null pointer counts as an empty field, even with a limit above zero.
    EXPECT_EQ(strLenNB(nullptr, 3), 0);
}

TEST(StrFindNul, FindsTheFirstNulWithinTheLengthGiven) {
    using namespace std::string_literals;
    struct Case {
        std::string line;
        int want;
    };
    // The s suffix builds each string with its full length, so embedded NULs survive; a plain char
    // pointer would end at the first one. The literals are split after \0 because a following
    // octal digit would join the escape: "\07e-02" would start with character 7 instead of a NUL.
    // The wanted number is a zero-based index: "ORT3   6.819170" has 15 characters, so its NUL is
    // at 15.
    const Case kCases[] = {
        {"ORT3   6.819170\0\0\0\0"
         "7e-02"s,
         15},
        {"\0"s, 0},
        {"START  :-10\0"
         "5000000"s,
         11},
        {"tab\tform\fvertical\vreturn\r"s, -1},  // white space, read as such
        {"plain line"s, -1},
        {""s, -1},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(strFindNul(c.line.data(), c.line.size()), c.want) << c.line;
    // only the n characters given are looked at
    EXPECT_EQ(strFindNul("abc\0def", 3), -1);
    // The index is zero-based but the message counts columns from 1, hence 11 becomes 12.
    EXPECT_EQ(strNulText(11), "NUL byte in column 12");
}

TEST(StrCompare, GivesSignOfFirstDifferenceOrTheLengthDifference) {
    struct Case {
        const char* a;
        const char* b;
        bool nocase;
        int maxlen;
        int want;
    };
    // A differing character gives exactly 1 or -1 however far apart the two are: 'A' and 'a'
    // differ by 32 and still give -1. Without such a difference the result is the difference in
    // length, counted only up to maxlen: "AB" against "abcd" gives 2 - 4 = -2, while "ABC" against
    // "abcd" with maxlen 3 gives 3 - 3 = 0.
    const Case kCases[] = {
        {"AB", "abcd", true, INT_MAX, -2},  // proper prefix: length difference, not -1
        {"ABC", "abcd", true, 3, 0},
        {"abd", "abc", false, INT_MAX, 1},
        {"abc", "abd", false, INT_MAX, -1},
        {"ABC", "abc", false, INT_MAX, -1},  // 'A' < 'a'
        {"abc", "ABC", true, INT_MAX, 0},
        {"abcdef", "abc", true, INT_MAX, 3},
        {"x", "y", true, 0, 0},
        {"", "", true, INT_MAX, 0},
        {"\x80", "a", false, INT_MAX, -1},  // characters compare as signed bytes
    };
    for (const auto& c : kCases)
        EXPECT_EQ(strCompare(c.a, c.b, c.nocase, c.maxlen), c.want) << c.a << " / " << c.b;
}

TEST(StrCompAbr, AcceptsAbbreviationsDownToTheStar) {
    struct Case {
        const char* s;
        const char* abr;
        bool match;
    };
    // The star marks how much must be typed at least; what follows it is optional but has to agree
    // when present. "CONF*IGURE" needs four characters, so "CON" fails and "CONF" passes. Without
    // a star the whole word is required, and with the star in front even empty text matches.
    const Case kCases[] = {
        {"i", "I*NTEGRATE", true},
        {"INT", "I*NTEGRATE", true},
        {"integrate", "I*NTEGRATE", true},
        {"", "I*NTEGRATE", false},
        {"INTEGRATEX", "I*NTEGRATE", false},
        {"INX", "I*NTEGRATE", false},
        {"exit", "EXIT", true},
        {"EXIT", "EXIT", true},
        {"ex", "EXIT", false},
        {"exitt", "EXIT", false},
        {"", "*ALL", true},
        {"al", "*ALL", true},
        {"CON", "CONF*IGURE", false},
        {"CONF", "CONF*IGURE", true},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(strCompAbr(c.s, c.abr, true) == 0, c.match) << c.s << " vs " << c.abr;
    // Zero means a match, so callers must compare with 0 and not treat the result as a boolean.
    // Text that is too short gives -1, and text that runs past the word gives a positive number.
    EXPECT_EQ(strCompAbr("", "I*NTEGRATE", true), -1);
    EXPECT_GT(strCompAbr("INTEGRATEX", "I*NTEGRATE", true), 0);
    EXPECT_NE(strCompAbr("int", "I*NTEGRATE", false), 0);  // case counts when asked
}

TEST(StrMatchPattern, FindsTheFirstWildcardMatch) {
    struct Case {
        const char* s;
        const char* pat;
        bool nocase;
        int start;
        int end;
    };
    // The start is a zero-based index and the end lies one past the last matched character, so end
    // - start is the length: "a*c" in "xabcbc" matches "abc" from 1 up to 4. Both are -1 without a
    // match. In "b*%d" the b sits at 1, the star covers "xc" and the d at 4 gives an end of 5.
    const Case kCases[] = {
        {"xabcbc", "a*c", true, 1, 4},  // shortest run for the star
        {"abc", "b%", true, 1, 3},
        {"ab", "b%", true, 1, 2},     // trailing % matches nothing at the end
        {"a*b", "a\\*", true, 0, 2},  // escaped star is literal
        {"ab", "a\\*", true, -1, -1},
        {"ab", "a\\", true, -1, -1},  // a trailing backslash never matches
        {"", "*", true, -1, -1},      // empty text never matches
        {"Hello", "LL", true, 2, 4},
        {"Hello", "LL", false, -1, -1},
        {"abcd", "b*", true, 1, 2},     // a final star ends the match at once
        {"abxcd", "b*%d", true, 1, 5},  // the star swallows the following %
        {"abc", "x", true, -1, -1},
    };
    for (const auto& c : kCases) {
        // Preset to a value no case wants, so that a failed match has to store -1 itself instead
        // of leaving the old content.
        int last = 99;
        EXPECT_EQ(strMatchPattern(c.s, c.pat, &last, c.nocase), c.start) << c.s << " " << c.pat;
        EXPECT_EQ(last, c.end) << c.s << " " << c.pat;
    }
}

TEST(StrParse, SplitsAtRunsOfDelimitersUpToTheLimit) {
    std::string tok[4];
    EXPECT_EQ(strParse("  a  b ", " ", tok, 4), 2);
    EXPECT_EQ(tok[0], "a");
    EXPECT_EQ(tok[1], "b");
    // An array of one checks that the limit is obeyed: a second token would be written past the
    // end of the array.
    std::string one[1];
    EXPECT_EQ(strParse("  a  b ", " ", one, 1), 1);
    EXPECT_EQ(one[0], "a");
    // The delimiters form a set of single characters, not a string to search for: '[', '-' and ']'
    // each separate, and those at either end produce no empty tokens.
    EXPECT_EQ(strParse("[01-03]", "[-]", tok, 4), 2);
    EXPECT_EQ(tok[0], "01");
    EXPECT_EQ(tok[1], "03");
    EXPECT_EQ(strParse("   ", " ", tok, 4), 0);
}

TEST(StrIParse, ReturnsOneTokenAndItsBounds) {
    std::string tok = "junk";
    int start = 0;
    // The search starts at index 2, skips the blanks at 2 and 3 and finds "cd" at 4. The returned
    // end is the index of the last character, 5, not one past it as in strMatchPattern, so a
    // caller goes on from the result plus 1.
    EXPECT_EQ(strIParse("ab  cd", 2, " ", false, &tok, &start), 5);
    EXPECT_EQ(tok, "cd");
    EXPECT_EQ(start, 4);
    // The flag turns the set around: the token now consists of characters from the set, here the
    // two blanks at 2 and 3.
    EXPECT_EQ(strIParse("ab  cd", 0, " ", true, &tok, &start), 3);  // the run of delimiters
    EXPECT_EQ(tok, "  ");
    EXPECT_EQ(start, 2);
    // Only blanks remain from index 2. The token is emptied and the start set to -1, so nothing of
    // the previous call is left to be mistaken for a result.
    EXPECT_EQ(strIParse("ab  ", 2, " ", false, &tok, &start), -1);
    EXPECT_EQ(tok, "");
    EXPECT_EQ(start, -1);
    // The start pointer may be null when the caller does not want it.
    EXPECT_EQ(strIParse("ab", 2, " ", false, &tok, nullptr), -1);
}

TEST(StrParseList, CommasMarkEmptyElements) {
    struct Case {
        const char* line;
        int maxtokens;
        Strings want;
    };
    // A comma together with the blanks around it is one separator, while blanks without a comma
    // separate too but never create an empty element. " , ,a , , b,," has six commas and so seven
    // elements. A comma at the end adds an empty element after "a", yet a lone "," is one element
    // and not two. The token limit cuts the list off: "a,,,b" with 2 keeps "a" and one empty
    // element.
    const Case kCases[] = {
        {"a,,b", INT_MAX, {"a", "", "b"}},
        {"a, b", INT_MAX, {"a", "b"}},
        {"a \t b", INT_MAX, {"a", "b"}},
        {",a", INT_MAX, {"", "a"}},
        {"a,", INT_MAX, {"a", ""}},
        {" , ,a , , b,,", INT_MAX, {"", "", "a", "", "b", "", ""}},
        {"a,,,b", 2, {"a", ""}},
        {"", INT_MAX, {}},
        {"  \t ", INT_MAX, {}},
        {",", INT_MAX, {""}},
        {"a b c", 0, {}},
    };
    for (const auto& c : kCases) {
        // The old element must be gone afterwards, also for an empty line or a limit of 0, so the
        // list is replaced and not appended to.
        std::vector<std::string> got = {"stale"};
        EXPECT_EQ(strParseList(c.line, &got, c.maxtokens), static_cast<int>(c.want.size()))
            << c.line;
        EXPECT_EQ(got, c.want) << c.line;
    }
}

TEST(StrParseListOfIntegers, RepeatsThePreviousValueAndReportsTheBadPosition) {
    struct Case {
        const char* list;
        int minvals;
        int result;
        std::vector<int> want;
    };
    // The result is the number of entries read, or minus the one-based position of the bad entry.
    // An empty entry repeats the value before it, or is 0 when it comes first. A list shorter than
    // minvals is filled up with its last value: "5,,7" reads as 5, 5, 7 and grows to five values,
    // while the result stays 3. After a bad entry the filling is with zeros instead, so "1,x" with
    // 4 gives 1, 0, 0, 0. Longer lists are not cut to minvals.
    const Case kCases[] = {
        {"5,,7", 5, 3, {5, 5, 7, 7, 7}},
        {"1 0x1F", 0, 2, {1, 31}},
        {"1 0X1f", 0, 2, {1, 31}},
        {"1,x", 4, -2, {1, 0, 0, 0}},
        {"1,x", 0, -2, {1}},
        {"", 3, 0, {0, 0, 0}},
        {",4", 0, 2, {0, 4}},
        {"-3 +2", 3, 2, {-3, 2, 2}},
        {"0x", 1, -1, {0}},
        {"1,2,3,4", 2, 4, {1, 2, 3, 4}},
        // an entry beyond the int range is refused, not wrapped to a small value
        {"1,4294967298", 3, -2, {1, 0, 0}},
        {"0x100000001", 1, -1, {0}},
        {"2147483647,-2147483648", 0, 2, {INT_MAX, INT_MIN}},
        {"2147483648", 0, -1, {}},
    };
    for (const auto& c : kCases) {
        // The 42 must disappear in each case, even for "2147483648", where the list ends up empty.
        std::vector<int> got = {42};
        EXPECT_EQ(strParseListOfIntegers(c.list, &got, c.minvals), c.result) << c.list;
        EXPECT_EQ(got, c.want) << c.list;
    }
}

TEST(StrToI, ConvertsTheFirstWordAndReportsTheStopPosition) {
    struct Case {
        const char* s;
        int base;
        int result;
        int value;
    };
    // The word is read from its right end, and a bad character stops the scan and is reported by
    // its one-based position. What was gathered so far is still stored: "12x34" reads 4 and 3,
    // stops at x in position 3 and leaves 34. For "1A" the A stops it at once, giving position 2
    // and value 0. A lone "-" counts as 0 without an error.
    const Case kCases[] = {
        {"12x34", 10, 3, 34},
        {"-7", 10, 0, -7},
        {"-", 10, 0, 0},
        {"ff", 16, 0, 255},
        {"FF", 16, 0, 255},
        {"  42  junk", 10, 0, 42},
        {"1A", 10, 2, 0},
        {"A1", 10, 1, 1},
        {"+15", 10, 0, 15},
        {"101", 2, 0, 5},
        {"z", 36, 0, 35},
        {"z", 99, 0, 35},  // base held to 36
        {"11", 1, 0, 3},   // base held to 2
        {"-2147483648", 10, 0, INT_MIN},
        {"1\t2", 10, 2, 2},  // only the blank separates: the tab stops the scan
    };
    for (const auto& c : kCases) {
        // No case expects this value, so a conversion that fails must also be seen to store its
        // partial result.
        int v = -12345;
        EXPECT_EQ(strToI(c.s, &v, c.base), c.result) << c.s;
        EXPECT_EQ(v, c.value) << c.s;
    }
}

TEST(StrToI, LeavesTheValueAloneWithoutAToken) {
    // With no word to read the status is 1, the same as for a bad first character, but the
    // variable keeps its value. A caller can therefore set a default beforehand.
    for (const char* s : {"", "    "}) {
        int v = 77;
        EXPECT_EQ(strToI(s, &v, 10), 1);
        EXPECT_EQ(v, 77);
    }
}

TEST(StrToI, WrapsAroundModulo2To32BeyondTheIntRange) {
    // 2^32 + 5 and 2^31 wrap in 32 bits; the conversion must stay defined (checked under UBSan)
    int v = 0;
    EXPECT_EQ(strToI("4294967301", &v, 10), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(strToI("2147483648", &v, 10), 0);
    EXPECT_EQ(v, INT_MIN);
    EXPECT_EQ(strToI("-4294967297", &v, 10), 0);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(strToI("FFFFFFFF", &v, 16), 0);
    EXPECT_EQ(v, -1);
    // Only the status matters here; the value is whatever is left modulo 2^32.
    EXPECT_EQ(strToI("ZZZZZZZZZZZZZZZZ", &v, 36), 0);  // many places: the place value wraps too
}

TEST(StrToIChecked, RefusesValuesBeyondTheIntRangeInsteadOfWrapping) {
    struct Case {
        const char* s;
        int base;
        int result;
        int value;  // the value stored, or left alone (-12345) when refused
    };
    // Three kinds of result: 0 with the value stored, -1 for a number outside int, and a positive
    // position for malformed text. The variable is untouched in the last two. The magnitude 2^31
    // is accepted only with a minus sign, so hexadecimal 80000000 fails and -80000000 gives
    // INT_MIN. A lone "-", which strToI takes as 0, gets status 1 here. In "4294967298.0" the
    // point in position 11 is reported, ahead of the overflow.
    const Case kCases[] = {
        {"2147483647", 10, 0, INT_MAX},
        {"-2147483648", 10, 0, INT_MIN},
        {"+2147483647", 10, 0, INT_MAX},
        {"2147483648", 10, -1, -12345},
        {"-2147483649", 10, -1, -12345},
        {"4294967298", 10, -1, -12345},  // 2^32 + 2 would wrap to 2
        {"-4294967297", 10, -1, -12345},
        {"99999999999", 10, -1, -12345},
        {"123456789012345678901234567890", 10, -1, -12345},
        {"-123456789012345678901234567890", 10, -1, -12345},
        {"00000000000000000000042", 10, 0, 42},  // leading zeros are no overflow
        {"7FFFFFFF", 16, 0, INT_MAX},
        {"80000000", 16, -1, -12345},
        {"FFFFFFFF", 16, -1, -12345},
        {"-80000000", 16, 0, INT_MIN},
        {"ZZZZZZZZZZZZZZZZ", 36, -1, -12345},
        {"  42  junk", 10, 0, 42},
        // what strToI refuses is refused with its status
        {"1A", 10, 2, -12345},
        {"", 10, 1, -12345},
        {"-", 10, 1, -12345},
        {"+", 10, 1, -12345},
        {"4294967298.0", 10, 11, -12345},
    };
    for (const auto& c : kCases) {
        int v = -12345;
        EXPECT_EQ(strToIChecked(c.s, &v, c.base), c.result) << c.s;
        EXPECT_EQ(v, c.value) << c.s;
    }
}

TEST(StrFromI, PadsSignsAndReportsOverflowingWidths) {
    struct Case {
        int v;
        int width;
        int base;
        char pad;
        bool plus;
        const char* want;
        int result;
    };
    // The width is a minimum: digits are never cut, and a number too long for it is written whole
    // with result -1. Zero padding goes between sign and digits, so -5 in 4 places is "-005",
    // while blank padding goes in front. INT_MIN needs exactly 11 characters, and its magnitude
    // does not fit an int, so it cannot be formed by negating the int.
    const Case kCases[] = {
        {-5, 4, 10, '0', false, "-005", 0},
        {255, 4, 16, '0', true, "+0FF", 0},
        {12345, 3, 10, ' ', false, "12345", -1},
        {0, 3, 10, ' ', false, "  0", 0},
        {7, 0, 10, ' ', false, "7", -1},
        {35, 2, 36, ' ', false, " Z", 0},
        {5, 3, 2, '0', false, "101", 0},
        {5, 3, 1, '0', false, "101", 0},  // base held to 2
        {INT_MIN, 11, 10, ' ', false, "-2147483648", 0},
        {42, -1, 10, ' ', false, "42", 0},  // compared as unsigned: never too long
    };
    for (const auto& c : kCases) {
        std::string s;
        EXPECT_EQ(strFromI(c.v, &s, c.width, c.base, c.pad, c.plus), c.result) << c.want;
        EXPECT_EQ(s, c.want);
    }
}

TEST(StrFromF, FitsNumbersIntoExactWidths) {
    struct Case {
        double v;
        int width;
        bool trail;
        bool point;
        const char* want;
        int result;
    };
    // Fixed notation is used while it fits, otherwise the exponent form with as many decimals as
    // there is room for: 123456789 does not fit 7 places, so it becomes "1.235e8". The shortest
    // text for 1.5e10 would be four characters long, so a width of 3 is filled with asterisks.
    // With trail false the trailing zeros go; with point false the point may go too, which is how
    // 12345.6 fits 5 places as "12346".
    const Case kCases[] = {
        {3.14159, 8, true, true, "3.141590", 0},    {123456789.0, 7, true, true, "1.235e8", 0},
        {0.000012345, 7, true, true, "1.23e-5", 0}, {9.9999e12, 8, true, true, "1.000e13", 0},
        {9.9999e9, 8, true, true, "1.000e10", 0},   {1.5e10, 3, true, true, "***", -1},
        {0.0, 6, true, true, "0.00e0", 0},          {12345.6, 5, true, false, "12346", 0},
        {0.0, 6, true, false, "     0", 0},         {3.0, 8, false, false, "       3", 0},
        {3.14, 8, false, false, "    3.14", 0},     {3.0, 8, false, true, "      3.", 0},
        {-2.5, 6, true, true, "-2.500", 0},         {-1234.5, 8, true, true, "-1234.50", 0},
        {5e10, 4, true, true, "5e10", 0},           {-5e10, 5, true, true, "-5e10", 0},
        {1e-31, 6, true, true, "0.00e0", 0},    // below the underflow: zero
        {-1e-31, 6, true, false, "     0", 0},  // no negative zero
        {1e-20, 8, true, true, "1.00e-20", 0},      {1e-20, 7, true, true, "1.0e-20", 0},
        {-9.9999e-10, 7, true, true, "-1.0e-9", 0},  // exponent shrinks from -10 to -9
    };
    for (const auto& c : kCases) {
        std::string s;
        // The last argument is the underflow: magnitudes below it are written as zero. With 1e-30,
        // the value 1e-31 vanishes and 1e-20 is still shown.
        EXPECT_EQ(strFromF(c.v, &s, c.width, c.trail, c.point, 1e-30), c.result) << c.want;
        EXPECT_EQ(s, c.want);
    }
}

// The last two listed values lie at the edge of the integer path: 2^64 is 18446744073709551616,
// which is reached by 1844674407370.9551615 at 7 decimals and by 18446744073.709551615 at 9.
TEST(StrFixedTo, WritesWhatPrintfWritesForEveryMagnitudeAndDecimalCount) {
    // The integer path covers values up to 2^64 units of the last decimal; past that, and for
    // a tenth decimal or more, the library's conversion. Exact ties go to even either way.
    std::vector<double> vals = {0.0,
                                -0.0,
                                0.5,
                                1.5,
                                2.5,
                                -2.5,
                                0.125,
                                0.375,
                                -0.625,
                                1e-320,
                                -5e-324,
                                0.05,
                                0.045,
                                1e15,
                                2.0 / 3,
                                1.0 - 1e-17,
                                9.9995,
                                999.9995,
                                4.5e15,
                                9.2e18,
                                1.8e19,
                                3.4e38,
                                1e300,
                                -1e-300,
                                1844674407370.9551615,
                                18446744073.709551615};
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> mant(-10.0, 10.0);
    std::uniform_int_distribution<int> expo(-12, 22);
    // With exponents from -12 to 22, the values fall on both sides of the point where the units no
    // longer fit 64 bits.
    for (int i = 0; i < 20000; ++i) {
        const double v = mant(gen) * std::pow(10.0, expo(gen));
        vals.push_back(v);
        vals.push_back(static_cast<float>(v));  // 24 bits: the writers' floats
    }
    // exact binary ties at each decimal count: odd multiples of 2^-k
    for (int k = 1; k <= 12; ++k)
        for (int j = 1; j < 200; j += 2) vals.push_back(std::ldexp(j, -k) + (j % 7) * 3);
    // The ties just added have their last binary digit at 2^-k, which takes k decimals to write
    // and is a tie at k - 1. For k = 2 and j = 1 the value is 0.25 + 3 = 3.25, which at one
    // decimal must go to the even "3.2".
    for (double v : vals)
        for (int prec = 0; prec <= 12; ++prec) {
            // Large enough for the longest text: 1e300 has 301 digits before the point, plus the
            // point and 12 decimals.
            char want[400], got[400];
            std::snprintf(want, sizeof want, "%.*f", prec, v);
            // the usual values inline, and every value by the general conversion
            for (auto* to : {&xrayc::strFixedTo, &xrayc::strFixedAnyTo}) {
                // The converters return the end of the text, or null if it does not fit. The
                // text's length is taken from that pointer, so no terminating NUL is relied on,
                // and the null check has to come before the subtraction.
                char* e = to(got, got + sizeof got, v, prec);
                ASSERT_NE(e, nullptr) << v;
                ASSERT_EQ(std::string(got, static_cast<size_t>(e - got)), want)
                    << std::setprecision(17) << v << " " << prec;
            }
        }
    // too little room is refused, not overrun
    char small[8];
    EXPECT_EQ(xrayc::strFixedTo(small, small + sizeof small, 123456789.0, 3), nullptr);
    // The sign of a negative value rounded to zero stays, as printf has it; strFromF drops it
    // instead.
    EXPECT_EQ(strFixed(-0.004, 7, 2), "  -0.00");
    // The last argument keeps the point when there are no decimals.
    EXPECT_EQ(strFixed(2.0, 0, 0, true), "2.");
}

TEST(StrAppend, RightAlignsAsPrintfAndKeepsWhatWasThere) {
    const std::string wide(70, 'x');  // past the helper's own buffer
    struct Case {
        std::string text;
        int width;
        std::string want;
    };
    // A width smaller than the text neither cuts nor pads it. The width covers the appended text
    // only, so the "ab" already in the string does not count toward it.
    const Case kCases[] = {{"12", 5, "   12"},
                           {"12345", 3, "12345"},
                           {"", 2, "  "},
                           {wide, 80, std::string(10, ' ') + wide},
                           {wide, 4, wide}};
    for (const Case& c : kCases) {
        std::string s = "ab";
        strAppendJustified(&s, c.text.data(), static_cast<int>(c.text.size()), c.width);
        char want[200];
        // Expected text is built twice, by printf here and from the table below, so a wrong table
        // entry shows up as well.
        std::snprintf(want, sizeof want, "ab%*s", c.width, c.text.c_str());
        EXPECT_EQ(s, want) << c.text;
        EXPECT_EQ(s, "ab" + c.want);
    }
    std::string s = "|";
    strAppendFixed(&s, 3.14159, 8, 3);
    // Infinity is padded like a number, and the decimals asked for have no effect on it.
    strAppendFixed(&s, std::numeric_limits<double>::infinity(), 5, 2);
    strAppendFixed(&s, 7.0, 3, 0, true);
    EXPECT_EQ(s, "|   3.142  inf 7.");
}

TEST(StrFromF, ExponentFormSettlesExactDecimalTiesByTheOneProductOfValueAndPowerOfTen) {
    // Each value is exact in binary and its mantissa ends exactly on a 5 one place past the
    // digits shown; the mantissa is value * 10^-exponent rounded once to a double, so the tie
    // goes the way that product's last bit says (two products, 10^-3 * 10^-3, can flip it).
    struct Case {
        double v;
        int width;
        const char* want;
    };
    // The mantissa of 650000 is 6.5 at one digit. Rounding to even would give 6, so the wanted 7
    // shows that 650000 * 10^-5 lands just above 6.5 as a double. The entries go both ways, so
    // plain rounding up fails them too. Changing how the value is scaled, even to something
    // mathematically equal, can change these texts.
    const Case kCases[] = {
        {650000.0, 3, "7e5"},
        {650000.0, 4, " 7e5"},
        {-650000.0, 4, "-7e5"},
        {56500000.0, 5, "5.6e7"},
        {-650000.0, 5, " -7e5"},
        {358500.0, 6, "3.59e5"},
        {-64500000.0, 6, "-6.4e7"},
        {6294500.0, 7, "6.294e6"},
        {231750.0, 7, "2.318e5"},
        {57475000.0, 7, "5.747e7"},
        {37105000.0, 7, "3.710e7"},
        {-5355000.0, 7, "-5.35e6"},
        {18967500.0, 8, "1.8967e7"},
        {-314450.0, 8, "-3.145e5"},
        {-69395000.0, 8, "-6.939e7"},
        {-53775000.0, 8, "-5.377e7"},
        {190055000000.0, 9, "1.9005e11"},
        {-89735000000.0, 9, "-8.973e10"},
        {4678104500.0, 10, "4.678104e9"},
        {-296255000000.0, 10, "-2.9625e11"},
        {37041495000000.0, 11, "3.704150e13"},
        {-1958795000000.0, 11, "-1.95880e12"},
        {90559846500000.0, 12, "9.0559847e13"},
        {-8605753500000.0, 12, "-8.605754e12"},
        {2925438055000000.0, 13, "2.92543806e15"},
        {-222377405000.0, 13, "-2.2237740e11"},
        {90613385775000000.0, 14, "9.061338577e16"},
        {-56099469750000.0, 14, "-5.60994698e13"},
        {2610444176750000.0, 15, "2.6104441768e15"},
        {-81513900775000.0, 15, "-8.151390078e13"},
    };
    for (const auto& c : kCases) {
        std::string s;
        EXPECT_EQ(strFromF(c.v, &s, c.width, true, true, 1e-30), 0) << c.want;
        EXPECT_EQ(s, c.want) << std::setprecision(17) << c.v << " in " << c.width;
    }
    // where 10^-exponent alone is not a normal double the value still scales without overflow
    std::string s;
    EXPECT_EQ(strFromF(1.5e308, &s, 8, true, true, 1e-30), 0);
    EXPECT_EQ(s, "1.50e308");
    // An underflow of 0.0 lets the smallest subnormal through. Bringing it to 4.94 takes a factor
    // of 10^324, which is beyond the largest double of about 1.8e308 and so cannot be applied as a
    // single double.
    EXPECT_EQ(strFromF(-4.9406564584124654e-324, &s, 10, true, true, 0.0), 0);
    EXPECT_EQ(s, "-4.94e-324");
}

TEST(StrFromF, AlwaysGivesExactlyTheWidthAskedFor) {
    // Values whose rounding adds an integer digit (9.99 -> 10.0) must not widen the field.
    const double kVals[] = {9.9999999, 99.999,  -9.99999, 999.96, 0.999999, 1e-5,    -1e-5,
                            1.0,       123.456, -0.001,   7e20,   -7e-20,   99999.6, 5.0};
    for (double v : kVals)
        for (int w = 1; w <= 14; ++w)
            for (bool point : {true, false}) {
                std::string s;
                const int rc = strFromF(v, &s, w, true, point, 1e-30);
                ASSERT_EQ(static_cast<int>(s.size()), w) << v << " in " << w << ": '" << s << "'";
                if (rc == 0) {
                    // The bound is wide because a narrow field may show a single digit. It still
                    // catches a nonzero value written as zero, which would be off by its full
                    // size.
                    EXPECT_NEAR(std::stod(s), v, std::fabs(v) * 0.5) << s;
                } else {
                    EXPECT_EQ(s, std::string(w, '*'));
                }
            }
    std::string s;
    // Two decimals would round to "10.00", five characters, so one decimal has to be given up
    // after rounding.
    EXPECT_EQ(strFromF(9.9999999, &s, 4, true, true, 1e-30), 0);
    EXPECT_EQ(s, "10.0");
    // Rounded to an integer this is 100000, six characters, so the exponent form takes over in a
    // field of 5.
    EXPECT_EQ(strFromF(99999.6, &s, 5, true, false, 1e-30), 0);
    EXPECT_EQ(s, "1.0e5");
}

TEST(StrFromF, RoundTripsWithinTheDigitsShown) {
    // Fixed notation with d decimals must be within half a unit of the last place.
    const double kVals[] = {1.2345678, -33.3333, 0.5, 271.828, 0.0123456};
    for (double v : kVals) {
        std::string s;
        // A width of 10 keeps these values in fixed notation, which the count of decimals below
        // depends on.
        ASSERT_EQ(strFromF(v, &s, 10, true, true, 1e-30), 0);
        const size_t dot = s.find('.');
        ASSERT_NE(dot, std::string::npos) << s;
        // Everything after the point counts as a decimal: "-33.333300" gives 6 and allows an error
        // of half of 10^-6. An exponent would be miscounted here.
        const int decimals = static_cast<int>(s.size() - dot - 1);
        EXPECT_NEAR(std::stod(s), v, 0.5 * std::pow(10.0, -decimals) + 1e-15) << s;
    }
}

TEST(StrFromF, FillsNonFiniteValuesWithAsterisks) {
    std::string s;
    // The same outcome as for a number that does not fit, so the result alone does not tell the
    // two apart.
    EXPECT_EQ(strFromF(std::numeric_limits<double>::infinity(), &s, 6, true, true, 1e-30), -1);
    EXPECT_EQ(s, "******");
    EXPECT_EQ(strFromF(std::numeric_limits<double>::quiet_NaN(), &s, 4, true, true, 1e-30), -1);
    EXPECT_EQ(s, "****");
}

TEST(StrFromF, HandlesSubnormalsWithTheSmallestNormalAsUnderflow) {
    std::string s;
    EXPECT_EQ(strFromF(2.2250738585072014e-308, &s, 8, true, true, 2.2250738585072014e-308), 0);
    EXPECT_EQ(s, "0.0000e0");  // at the underflow limit: zero
    EXPECT_EQ(strFromF(4.9e-324, &s, 9, true, true, 0.0), 0);
    EXPECT_EQ(s, "4.94e-324");
}

TEST(StrInc, CountsLikeAnOdometer) {
    struct Case {
        const char* s;
        int base;
        bool left36;
        bool inc;
        const char* want;
        bool carry;
    };
    // Counting starts at the right end and carries leftwards; characters that are neither digit
    // nor letter are stepped over unchanged. In "A_9" the 9 turns to 0 and the carry passes the
    // "_" to make A a B. A letter at its end rolls to 0, so "zz" becomes "00". True is returned
    // when the carry leaves the left end, which includes "_9" and empty text. With left36 the
    // leftmost place goes on from 9 to A, so "9Z9" becomes "A00" without a carry out.
    const Case kCases[] = {
        {"a9", 10, false, true, "b0", false},   {"zz", 10, false, true, "00", true},
        {"A_9", 10, false, true, "B_0", false}, {"b0", 10, false, false, "a9", false},
        {"9Z9", 10, true, true, "A00", false},  {"99", 10, false, true, "00", true},
        {"00", 10, false, false, "99", true},   {"0F", 16, false, true, "10", false},
        {"_9", 10, false, true, "_0", true},    {"", 10, false, true, "", true},
        {"19", 10, true, true, "20", false},   // the leftmost counts on as usual
        {"A0", 10, true, false, "99", false},  // down past "0" borrows from base-36 "A"
    };
    for (const auto& c : kCases) {
        std::string s = c.s;
        EXPECT_EQ(strInc(&s, c.base, c.left36, c.inc), c.carry) << c.s;
        EXPECT_EQ(s, c.want) << c.s;
    }
}

TEST(StrRange, ExpandsBracketedRanges) {
    struct Case {
        const char* s;
        bool range;
        Strings want;
    };
    // Numeric ends are brought to the same width with leading zeros, hence [8-10] starts at "08"
    // and [12-9] ends at "09". The order of the ends gives the direction. Ends of more than one
    // letter, or brackets without a dash, are no range and the text comes back as it is. A
    // backslash makes a bracket literal and is itself removed, also around a real range.
    const Case kCases[] = {
        {"[01-03]", true, {"01", "02", "03"}},
        {"img_[8-10].qfrm", true, {"img_08.qfrm", "img_09.qfrm", "img_10.qfrm"}},
        {"img_[1-3].raw", true, {"img_1.raw", "img_2.raw", "img_3.raw"}},
        {"run[c-a]", true, {"runc", "runb", "runa"}},
        {"f[12-9]", true, {"f12", "f11", "f10", "f09"}},
        {"a\\[1-2\\]", false, {"a[1-2]"}},
        {"[ab-cd]", false, {"[ab-cd]"}},
        {"[5-5]", true, {"5"}},
        {"plain.raw", false, {"plain.raw"}},
        {"x[3]", false, {"x[3]"}},
        {"p\\[q[1-2]r\\]", true, {"p[q1r]", "p[q2r]"}},
        // an end beyond the int range is no range (2^32 + 2 would wrap to 2)
        {"f[1-4294967298]", false, {"f[1-4294967298]"}},
    };
    for (const auto& c : kCases) {
        std::string t;
        EXPECT_EQ(strFirstInRange(c.s, &t), c.range) << c.s;
        // This starts the same range a second time while the first start is still unfinished, so
        // strFirstInRange must reset whatever the earlier call left behind.
        EXPECT_EQ(rangeNames(c.s), c.want) << c.s;
    }
}

TEST(StrRange, StopsAtTheLimitAndAtWrapAround) {
    // The first name counts toward the limit, so 3 gives three names although the range goes on to
    // 9.
    EXPECT_EQ(rangeNames("n[1-9]", 3), (Strings{"n1", "n2", "n3"}));
    // "8" to "b" as single characters: stepping base 10 wraps after "9"
    EXPECT_EQ(rangeNames("[8-b]"), (Strings{"8", "9"}));
    // a later range starts afresh, and a failed range leaves nothing to step
    std::string t;
    // A name alone does not say where its range ends, so that is remembered from the last start.
    // Were it not cleared on failure, the next call could go on stepping an earlier range.
    EXPECT_FALSE(strFirstInRange("[ab-cd]", &t));
    EXPECT_FALSE(strNextInRange(&t, 9999));
    EXPECT_EQ(t, "[ab-cd]");
}

TEST(StrJust, MovesBlanksToTheOtherEnd) {
    std::string s = "ab  ";
    strRJust(&s);
    EXPECT_EQ(s, "  ab");
    s = "  ab";
    strLJust(&s);
    EXPECT_EQ(s, "ab  ");
    // Both directions must cope with text that has nothing but blanks, where no character stops
    // the search for one, and with empty text.
    for (auto fn : {strRJust, strLJust}) {
        s = "    ";
        fn(&s);
        EXPECT_EQ(s, "    ");
        s = "";
        fn(&s);
        EXPECT_EQ(s, "");
    }
}

// Lengths about the one-pass buffer's edge, and far beyond it, come back whole and as printf
// writes them.
TEST(StrPrintf, WritesWhatPrintfWritesWhateverTheLength) {
    for (const int width : {0, 1, 254, 255, 256, 257, 511, 512, 4000}) {
        const std::string got = strPrintf("%*d", width, 7);
        // Two extra bytes cover width 0, where the digit is still written and needs its NUL
        // besides.
        std::vector<char> want(static_cast<size_t>(width) + 2);
        std::snprintf(want.data(), want.size(), "%*d", width, 7);
        EXPECT_EQ(got, std::string(want.data())) << width;
        // A width of 0 still yields the one digit, hence the lower bound of 1.
        EXPECT_EQ(got.size(), static_cast<size_t>(std::max(width, 1))) << width;
    }
    EXPECT_EQ(strPrintf("%5.2f|%-4s|%c|%%", 3.14159, "ab", 'x'), " 3.14|ab  |x|%");
    EXPECT_EQ(strPrintf("%s", ""), "");
    const std::string long300(300, 'q');
    EXPECT_EQ(strPrintf("<%s>", long300.c_str()), "<" + long300 + ">");
}

namespace {
// The attribute names the format as argument 1 and the first value as argument 2, so the compiler
// checks the calls below against their format strings.
[[gnu::format(printf, 1, 2)]] std::string viaList(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = strVPrintf(fmt, ap);
    va_end(ap);
    return s;
}
}  // namespace

TEST(StrPrintf, TakesTheArgumentsOfAVariadicCaller) {
    EXPECT_EQ(viaList("%d-%s", 12, "ab"), "12-ab");
    // Long enough that one pass into a small buffer falls short. A va_list cannot be walked twice,
    // so formatting again requires a copy made before the first pass.
    const std::string wide(600, 'w');
    EXPECT_EQ(viaList("%s%d", wide.c_str(), 5), wide + "5");
}
