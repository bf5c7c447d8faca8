/*
 * Checks the frame header, a block of 80-character records that each start with an 8-character
 * label followed by 72 characters of value. Items are written with put and read with get through a
 * table that fixes their record, type and count; several items can be views of one record. The
 * tests look at the raw records as well as the values, since the text is what goes to disk. Two
 * randomised tests hold number reading and writing to what a string stream does. The rest covers
 * defaults, copying, decoding of compound fields, and file transfer with its errors.
 */
#include "xrayc/hdr_lib.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/xrayc/err_catch.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"

namespace {

using testutil::caught;

using xrayc::XCHdr;

constexpr int kFacility = 1102;
// The facility sits in the upper 16 bits and the message number in the lower ones, so one
// comparison checks both. n must stay below 65536.
int hdrCode(int n) {
    return (kFacility << 16) | n;
}

// r counts from 0. The pointer leads into the header's own buffer, so writing through it changes
// the record behind the back of put, which several tests use to damage a label or plant odd text.
char* recPtr(const XCHdr& h, int r) {
    return h.data() + static_cast<ptrdiff_t>(r) * 80;
}

std::string rec(const XCHdr& h, int r) {
    return std::string(recPtr(h, r), 80);
}

// s must be at most 80 characters long: the subtraction is unsigned, and a longer text would ask
// for a huge string and throw.
std::string pad80(const std::string& s) {
    return s + std::string(80 - s.size(), ' ');
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class HdrFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process number and the test name make the directory unique, so tests running in
        // parallel processes do not share files.
        dir_ = std::filesystem::temp_directory_path() /
               ("hdr_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process number may have left behind.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

TEST(HdrPut, IntegerRecordIsLabelRightAlignedNumberAndBlanks) {
    XCHdr h("t", 512, 512);
    h.put(xrayc::hdrNROWS, 1024);
    // An integer takes a field of 12 characters, here 8 blanks and 4 digits. The remaining 60
    // characters of the record must be blank.
    EXPECT_EQ(rec(h, 40), pad80("NROWS  :" + std::string(8, ' ') + "1024"));
    EXPECT_EQ(h.geti(xrayc::hdrNROWS), 1024);
}

TEST(HdrPut, RealsFillFiveFieldsALineAndContinueOnTheNext) {
    XCHdr h("t", 512, 512);
    const float cell[6] = {1, 1, 1, 90, 90, 90};
    h.put(xrayc::hdrCELL, cell, 6);
    const std::string one = "     1.0000000", ninety = "    90.0000000";
    // Five fields of 14 take 70 of the 72 characters, which leaves the two blanks at the end. The
    // sixth value starts the next record, which repeats the label.
    EXPECT_EQ(rec(h, 48), "CELL   :" + one + one + one + ninety + ninety + "  ");
    EXPECT_EQ(rec(h, 49), pad80("CELL   :" + ninety));
    double back[6] = {};
    EXPECT_EQ(h.get(xrayc::hdrCELL, back, 6), 6);
    EXPECT_DOUBLE_EQ(back[4], 90.0);
    EXPECT_DOUBLE_EQ(back[5], 90.0);
}

TEST(HdrPut, RealsChooseFixedOrExponentFormByMagnitude) {
    struct Case {
        double v;
        const char* text;
    };
    // Zero and magnitudes from 0.01 to 99999.5 are written with seven decimals, others with an
    // exponent and six decimals. The rows sit on both sides of these limits: 0.01 against 0.005,
    // and 99999.5 against 100000.
    const Case kCases[] = {
        {0.0, "0.0000000"},           {0.005, "5.000000e-03"}, {99999.5, "99999.5000000"},
        {100000.0, "1.000000e+05"},   {-0.25, "-0.2500000"},   {0.01, "0.0100000"},
        {-0.001234, "-1.234000e-03"}, {12.0, "12.0000000"},    {1e-20, "1.000000e-20"},
    };
    XCHdr h("t", 512, 512);
    for (const auto& c : kCases) {
        const std::string field = std::string(14 - std::strlen(c.text), ' ') + c.text;
        h.put(xrayc::hdrDISTANCE, c.v);
        EXPECT_EQ(rec(h, 55), pad80("DISTANC:" + field)) << c.v;
        h.put(xrayc::hdrDISTANCE, static_cast<float>(c.v));
        EXPECT_EQ(rec(h, 55), pad80("DISTANC:" + field)) << "float " << c.v;
        // The tolerance is relative because the exponent form keeps seven significant digits. For
        // 0.0 it is zero, so that value must come back exactly.
        EXPECT_NEAR(h.getd(xrayc::hdrDISTANCE), c.v, std::abs(c.v) * 1e-6) << c.v;
    }
}

TEST(HdrPut, IntegersFillSixFieldsALine) {
    XCHdr h("t", 512, 512);
    const int oct[8] = {0, 60, 0, 451, 511, 962, 511, 451};
    h.put(xrayc::hdrOCTMASK, oct, 8);
    auto f = [](int v) {
        std::string s = std::to_string(v);
        return std::string(12 - s.size(), ' ') + s;
    };
    // Six fields of 12 fill the 72 characters with no blanks left over, so the last two of the
    // eight values go to record 75.
    EXPECT_EQ(rec(h, 74), "OCTMASK:" + f(0) + f(60) + f(0) + f(451) + f(511) + f(962));
    EXPECT_EQ(rec(h, 75), pad80("OCTMASK:" + f(511) + f(451)));
}

TEST(HdrPut, TextIsCutToSeventyCharacters) {
    XCHdr h("t", 512, 512);
    const std::string longText(75, 'x');
    h.put(xrayc::hdrTITLE, longText, 3);
    EXPECT_EQ(rec(h, 14), pad80("TITLE  :" + std::string(70, 'x')));
    EXPECT_EQ(h.gets(xrayc::hdrTITLE, 3), std::string(70, 'x'));
    h.put(xrayc::hdrTITLE, std::string("  lead"), 1);
    // Leading blanks belong to the text and come back, while the blanks that pad the record are
    // dropped.
    EXPECT_EQ(h.gets(xrayc::hdrTITLE, 1), "  lead");
}

TEST(HdrGet, AlternateViewsShareOneRecord) {
    XCHdr h("t", 512, 512);
    // Both items name the same record: the first stores two numbers and the second reads just the
    // first of them.
    const int counts[2] = {7, 9};
    h.put(xrayc::hdrNCOUNTS2, counts, 2);
    int v = 0;
    EXPECT_EQ(h.get(xrayc::hdrNCOUNTS, &v, 1), 1);
    EXPECT_EQ(v, 7);
    // The same record that holds the number of rows can be read as text, which shows the tile
    // count and offset after the 512.
    EXPECT_EQ(h.gets(xrayc::hdrNROWS2), " 512 1 0.0");
    EXPECT_EQ(h.geti(xrayc::hdrNEXP), 1);  // first of NEXP5's five
    EXPECT_EQ(h.geti(xrayc::hdrNPIXELBYTES), 1);
    EXPECT_EQ(h.geti(xrayc::hdrLOWTEMP), 0);
    const int ovf[3] = {3, 4, 5};
    h.put(xrayc::hdrNOVERFLOWS3, ovf, 3);
    EXPECT_EQ(h.geti(xrayc::hdrNOVERFLOWS), 3);
}

TEST(HdrGet, LaterValuesThatDoNotParseAreZero) {
    XCHdr h("t", 512, 512);
    std::memcpy(recPtr(h, 52), pad80("LOWTEMP:  12 degrees").data(), 80);
    int v[3] = {-1, -1, -1};
    // The result is how many values were read, here 1. The other slots are set to zero, so a
    // caller that ignores the count does not see its old contents.
    EXPECT_EQ(h.get(xrayc::hdrLOWTEMP2, v, 3), 1);
    EXPECT_EQ(v[0], 12);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], 0);

    std::memcpy(recPtr(h, 52), pad80("LOWTEMP:  cold 12").data(), 80);
    // When not even the first value can be read, the call raises the type error instead of
    // returning zeros.
    EXPECT_EQ(caught([&] { h.get(xrayc::hdrLOWTEMP2, v, 3); }).get(), hdrCode(4));

    // Free-format reading accepts any real notation.
    std::memcpy(recPtr(h, 55), pad80("DISTANC: 1.0E+02").data(), 80);
    EXPECT_DOUBLE_EQ(h.getd(xrayc::hdrDISTANCE), 100.0);
}

// The values a C-locale string stream reads from text, up to n, stopping at the first it
// cannot read: how header numbers were always read.
template <class T>
std::vector<T> streamValues(const std::string& text, int n) {
    // Extraction fails on a value beyond the range of T, so 2147483648 ends the list for int but
    // is an ordinary value for double. The failed value is not stored.
    std::istringstream is(text);
    std::vector<T> v;
    T x{};
    while (static_cast<int>(v.size()) < n && (is >> x)) v.push_back(x);
    return v;
}

// Random item text of the given length, from pieces that reach every branch of the number
// grammar: signs, points and exponents in any order, blanks of every kind, values at the
// limits of int, float and double, forms a stream does not take, and bytes that end a number.
std::string randomItemText(std::mt19937& rng, size_t length) {
    // The NUL byte is built with a count because a string made from a plain literal would end
    // before it and be empty.
    static const std::vector<std::string> kPieces = {"0",
                                                     "1",
                                                     "7",
                                                     "9",
                                                     "00",
                                                     "007",
                                                     "12",
                                                     "345",
                                                     "6.5",
                                                     ".5",
                                                     "5.",
                                                     ".",
                                                     "-",
                                                     "+",
                                                     "e",
                                                     "E",
                                                     "e5",
                                                     "1e",
                                                     "1e+",
                                                     "1e-",
                                                     "2E3",
                                                     "1.5e-3",
                                                     "1.5.5",
                                                     "1e5e5",
                                                     "-0",
                                                     "+.5",
                                                     "-.e1",
                                                     "2147483647",
                                                     "2147483648",
                                                     "-2147483648",
                                                     "-2147483649",
                                                     "99999999999999999999",
                                                     "3.4028234e38",
                                                     "3.5e38",
                                                     "-3.5e38",
                                                     "1e-46",
                                                     "1.4e-45",
                                                     "1.7976931348623157e308",
                                                     "1e309",
                                                     "-1e309",
                                                     "1e-400",
                                                     "0x1p3",
                                                     "inf",
                                                     "nan",
                                                     "INF",
                                                     "x",
                                                     "a",
                                                     ",",
                                                     "/",
                                                     ":",
                                                     " ",
                                                     " ",
                                                     " ",
                                                     "  ",
                                                     "\t",
                                                     "\n",
                                                     "\v",
                                                     "\f",
                                                     "\r",
                                                     std::string(1, '\0'),
                                                     std::string(1, '\x80'),
                                                     std::string(1, '\xff')};
    std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
    std::string t;
    while (t.size() < length) t += kPieces[pick(rng)];
    // Cutting to the length can split the last piece, which adds forms the list does not contain,
    // such as 1e from 1e5e5.
    t.resize(length);
    return t;
}

// Writes text (72 characters a line) into the item's records after its label.
void setItemText(const XCHdr& h, int firstRec, const char* label, const std::string& text) {
    // The length of text must be a multiple of 72, since a full 72 bytes are copied for each
    // record; a shorter last line would be read past its end. 144 characters fill two records.
    for (size_t k = 0; k * 72 < text.size(); ++k) {
        char* r = recPtr(h, firstRec + static_cast<int>(k));
        std::memcpy(r, label, 8);
        std::memcpy(r + 8, text.data() + k * 72, 72);
    }
}

// Compares one read with the stream's result: same count, same values, zeros after them, and the
// type error if the stream reads nothing. The buffer starts at -1 so that a missing zero fill is
// noticed.
template <class T>
void expectReadAsAStream(const XCHdr& h, xrayc::hdrItemNum item, int n, const std::string& text) {
    const std::vector<T> want = streamValues<T>(text, n);
    std::vector<T> got(static_cast<size_t>(n), T(-1));
    if (want.empty()) {
        EXPECT_EQ(caught([&] { h.get(item, got.data(), n); }).get(), hdrCode(4));
        return;
    }
    ASSERT_EQ(h.get(item, got.data(), n), static_cast<int>(want.size()));
    for (int i = 0; i < n; ++i) {
        const T w = i < static_cast<int>(want.size()) ? want[static_cast<size_t>(i)] : T(0);
        // bit for bit, so that -0 and 0 differ
        ASSERT_EQ(std::memcmp(&got[static_cast<size_t>(i)], &w, sizeof(T)), 0)
            << "value " << i << ": " << got[static_cast<size_t>(i)] << " against " << w;
    }
}

TEST(HdrGet, NumbersAreReadAsAStringStreamReadsThem) {
    // A fixed seed repeats the same texts from run to run, so a failure can be reproduced.
    std::mt19937 rng(20261216);
    XCHdr h("t", 512, 512);
    for (int round = 0; round < 20000; ++round) {
        // one line of five integers, two lines of eight; one line of four reals, two of six
        const std::string one = randomItemText(rng, 72), two = randomItemText(rng, 144);
        // Prints the generated texts along with a failure, which would otherwise be hard to trace
        // to its input.
        SCOPED_TRACE("text [" + one + "] [" + two + "]");
        setItemText(h, 79, "NEXP   :", one);
        setItemText(h, 74, "OCTMASK:", two);
        setItemText(h, 37, "ANGLES :", one);
        setItemText(h, 48, "CELL   :", two);
        expectReadAsAStream<int>(h, xrayc::hdrNEXP5, 5, one);
        expectReadAsAStream<int>(h, xrayc::hdrOCTMASK, 8, two);
        // The same text is read as float and as double because their limits differ: 3.5e38 is too
        // large for a float and ends that list, but is a valid double.
        expectReadAsAStream<float>(h, xrayc::hdrANGLES, 4, one);
        expectReadAsAStream<double>(h, xrayc::hdrANGLES, 4, one);
        expectReadAsAStream<float>(h, xrayc::hdrCELL, 6, two);
        expectReadAsAStream<double>(h, xrayc::hdrCELL, 6, two);
        // A fatal assertion in the helper leaves just the helper, so the loop has to stop itself
        // or it would go on through the remaining rounds.
        if (HasFatalFailure()) return;
    }
}

// What a C-locale string stream writes for the values, as headers were always written.
std::string streamText(const std::vector<int>& v) {
    std::ostringstream os;
    for (int x : v) os << std::setw(12) << x;
    return os.str();
}
std::string streamText(const std::vector<double>& v) {
    std::ostringstream os;
    for (double x : v) {
        // The choice of form is made on the value as a float, also for doubles. A double such as
        // 1e-50 becomes 0 as a float and is therefore written in fixed form, as 0.0000000.
        const float a = std::fabs(static_cast<float>(x));
        if (a != 0.0f && (a < 0.01f || a > 99999.5f))
            os << std::scientific << std::setprecision(6);
        else
            os << std::fixed << std::setprecision(7);
        // The width applies to a single output and has to be given again for each value, unlike
        // fixed or scientific, which persist until changed.
        os << std::setw(14) << x;
    }
    return os.str();
}

// Whether the item's lines hold text as a put lays it out: whole fields of the given width on
// each line, blanks after.
void expectLines(const XCHdr& h, int firstRec, int lines, const std::string& text, size_t width) {
    // Integer division gives the characters used by whole fields: 72 / 14 * 14 = 70 for reals and
    // 72 / 12 * 12 = 72 for integers.
    const size_t chunk = 72 / width * width;
    for (int k = 0; k < lines; ++k) {
        // Held to the length of the text because substr throws for a start beyond the end. A line
        // after the last value then compares as blanks.
        const size_t at = std::min(text.size(), static_cast<size_t>(k) * chunk);
        std::string want = text.substr(at, chunk);
        want.resize(72, ' ');
        EXPECT_EQ(rec(h, firstRec + k).substr(8), want) << "line " << k;
    }
}

TEST(HdrPut, NumbersAreWrittenAsAStringStreamWritesThem) {
    std::mt19937_64 rng(20261216);
    XCHdr h("t", 512, 512);
    auto anyDouble = [&] {
        // random bit patterns reach every magnitude, infinities, NaN and negative zero; the
        // others stay near the switch between the fixed and exponent forms
        const uint64_t bits = rng();
        double d;
        // Copies the bits unchanged, so the random number is reinterpreted as a double rather than
        // converted to one.
        std::memcpy(&d, &bits, sizeof d);
        switch (bits % 4) {
            case 0:
                return d;
            case 1:
                return static_cast<double>(static_cast<float>(d));
            case 2:
                // Whole numbers below 100000 in size divided by a power of two from 1 to 256,
                // which gives fractions that end exactly in binary.
                return std::ldexp(static_cast<double>(bits % 200000) - 100000.0, -int(bits % 9));
            default:
                // Multiples of 0.0001 between -100 and 100, so values fall on both sides of the
                // 0.01 limit.
                return (static_cast<double>(bits % 2000001) - 1000000.0) * 0.0001;
        }
    };
    for (int round = 0; round < 20000; ++round) {
        std::vector<int> ints(8);
        // Keeping the low 32 bits and reading them as signed produces negative numbers as well.
        // The longest, -2147483648, has 11 characters and still leaves a blank in its field of 12.
        for (int& x : ints) x = static_cast<int>(static_cast<uint32_t>(rng() >> (rng() % 33)));
        h.put(xrayc::hdrOCTMASK, ints.data(), 8);
        expectLines(h, 74, 2, streamText(ints), 12);

        std::vector<double> reals(6);
        for (double& x : reals) x = anyDouble();
        h.put(xrayc::hdrCELL, reals.data(), 6);
        // The widest real, with a minus sign and a three-digit exponent such as -1.234000e-300,
        // takes exactly 14 characters, so neighbouring fields may touch.
        expectLines(h, 48, 2, streamText(reals), 14);
        if (HasFailure()) return;
    }
}

TEST(HdrErrors, EachMisuseRaisesItsErrorNamingTheLabel) {
    XCHdr h("t", 512, 512);
    std::string s;
    int iv[2] = {};
    struct Case {
        const char* what;
        std::function<void()> f;
        int code;
        const char* tail;
    };
    // Code 7 stands for an array too small for the item, 5 for a line outside it, and 4 for a read
    // as the wrong type. Numbers put into an item of another type raise 8, but text put into a
    // real raises 4, as the last row fixes.
    const Case kCases[] = {
        {"two-integer item with room for one", [&] { h.get(xrayc::hdrNCOUNTS2, iv, 1); }, 7,
         "Array too small for header item:NCOUNTS:"},
        {"geti of two integers", [&] { h.geti(xrayc::hdrNEXP2); }, 7,
         "Array too small for header item:NEXP   :"},
        {"put six reals from five",
         [&] {
             // The item needs six values. Offering five must be refused instead of writing a
             // partial record.
             const float c[5] = {};
             h.put(xrayc::hdrCELL, c, 5);
         },
         7, "Array too small for header item:CELL   :"},
        {"title line 8", [&] { h.put(xrayc::hdrTITLE, std::string("x"), 8); }, 5,
         "Request for header item past maximum line number:TITLE  :"},
        {"title line -1", [&] { h.get(xrayc::hdrTITLE, &s, -1); }, 5,
         "Request for header item past maximum line number:TITLE  :"},
        {"text of a real", [&] { h.get(xrayc::hdrDISTANCE, &s, 0); }, 4,
         "Header item was different data type than expected:DISTANC:"},
        {"integer of text", [&] { h.get(xrayc::hdrTITLE, iv, 1); }, 4,
         "Header item was different data type than expected:TITLE  :"},
        {"real of an integer", [&] { h.getf(xrayc::hdrNROWS); }, 4,
         "Header item was different data type than expected:NROWS  :"},
        {"integer into text", [&] { h.put(xrayc::hdrTITLE, 3); }, 8,
         "Attempt to put wrong data type in header item:TITLE  :"},
        {"real into integer", [&] { h.put(xrayc::hdrNROWS, 3.0); }, 8,
         "Attempt to put wrong data type in header item:NROWS  :"},
        {"text into real", [&] { h.put(xrayc::hdrDISTANCE, std::string("1")); }, 4,
         "Header item was different data type than expected:DISTANC:"},
    };
    for (const auto& c : kCases) {
        const xrayc::XCErr e = caught(c.f);
        EXPECT_EQ(e.get(), hdrCode(c.code)) << c.what;
        EXPECT_EQ(e.getFacility(), "HDR") << c.what;
        // The item's label has to come last in the message, after the explanation, so the reader
        // sees which item was misused. Comparing the end leaves the start of the message free.
        EXPECT_TRUE(endsWith(e.what(), c.tail)) << c.what << ": " << e.what();
    }
}

TEST(HdrErrors, FailedPutLeavesTheRecordAsItWas) {
    XCHdr h("t", 512, 512);
    const std::string before = rec(h, 48);
    const float c[5] = {5, 5, 5, 5, 5};
    // The count is checked before anything is written, so the caller can catch the error and still
    // use the old values.
    caught([&] { h.put(xrayc::hdrCELL, c, 5); });
    EXPECT_EQ(rec(h, 48), before);
}

TEST(HdrErrors, OverwrittenLabelFailsEveryGetUntilAPutRewritesIt) {
    XCHdr h("t", 512, 512);
    // A get compares the stored label before reading the values, so a damaged one raises error 6
    // even though the numbers behind it are intact.
    std::memcpy(recPtr(h, 48), "XXXXXXXX", 8);
    float cell[6];
    EXPECT_EQ(caught([&] { h.get(xrayc::hdrCELL, cell, 6); }).get(), hdrCode(6));
    // The colon is part of the label: the right name with a blank in its place is refused as well.
    std::memcpy(recPtr(h, 11), "TITLE   ", 8);
    EXPECT_EQ(caught([&] { h.gets(xrayc::hdrTITLE); }).get(), hdrCode(6));

    const float v[6] = {2, 3, 4, 90, 91, 92};
    // A put writes the label along with the values, which makes the record readable again.
    h.put(xrayc::hdrCELL, v, 6);
    EXPECT_EQ(h.get(xrayc::hdrCELL, cell, 6), 6);
    EXPECT_FLOAT_EQ(cell[5], 92.0f);
}

TEST(HdrInit, WritesEveryDefaultOfTheItemTable) {
    // The site default is taken from the environment during init, so the variable is set before
    // the call and removed right after it.
    setenv("KUVO_SITE", "lab 3", 1);
    // The model name can come from the environment under either spelling; both are removed so that
    // the default UNKNOWN is what gets tested.
    unsetenv("KUVO$ADMODEL");
    unsetenv("KUVO_ADMODEL");
    XCHdr h;
    h.init("my frame", 512, 512);
    unsetenv("KUVO_SITE");

    struct IntCase {
        xrayc::hdrItemNum item;
        std::vector<int> v;
    };
    // The length of each list is also the expected count, so a default with a value missing fails
    // even if the others are right.
    const IntCase kInts[] = {
        {xrayc::hdrFORMAT, {86}},
        {xrayc::hdrVERSION, {12}},
        {xrayc::hdrHEADERBLOCKS, {15}},
        {xrayc::hdrRUN, {0}},
        {xrayc::hdrSAMPLENUM, {0}},
        {xrayc::hdrNCOUNTS2, {0, 0}},
        {xrayc::hdrNOVERFLOWS, {0}},
        {xrayc::hdrMINIMUM, {0}},
        {xrayc::hdrMAXIMUM, {255}},
        {xrayc::hdrNONTIME, {0}},
        {xrayc::hdrNLATE, {0}},
        {xrayc::hdrOSCILLATE, {0}},
        {xrayc::hdrNSTEPS, {1}},
        {xrayc::hdrNUMBER, {0}},
        {xrayc::hdrNFRAMES, {1}},
        {xrayc::hdrNOVER64K, {0}},
        {xrayc::hdrNPIXELBYTES2, {1, 1}},
        {xrayc::hdrNROWS, {512}},
        {xrayc::hdrNCOLUMNS, {512}},
        {xrayc::hdrWORDORDER, {0}},
        {xrayc::hdrLONGORDER, {0}},
        {xrayc::hdrLOWTEMP2, {0, 220, -550}},
        {xrayc::hdrTRAILER, {-1}},
        {xrayc::hdrAXIS, {2}},
        {xrayc::hdrROTATE, {0}},
        {xrayc::hdrOCTMASK, {0, 60, 0, 451, 511, 962, 511, 451}},
        {xrayc::hdrNEXP5, {1, 20000, 32, 1, 0}},
    };
    for (const auto& c : kInts) {
        // Filled with -7, which is not among the expected defaults, so a value that was not
        // written cannot pass as one.
        std::vector<int> got(c.v.size(), -7);
        EXPECT_EQ(h.get(c.item, got.data(), static_cast<int>(got.size())),
                  static_cast<int>(c.v.size()))
            << c.item;
        EXPECT_EQ(got, c.v) << c.item;
    }

    struct RealCase {
        xrayc::hdrItemNum item;
        std::vector<float> v;
    };
    const std::vector<float> z4(4, 0.0f), z5(5, 0.0f);
    const RealCase kReals[] = {
        {xrayc::hdrCUMULATIVE, {0}},
        {xrayc::hdrELAPSED_REQ, {0}},
        {xrayc::hdrELAPSED_ACT, {0}},
        {xrayc::hdrRANGE, {0.25f}},
        {xrayc::hdrSTART, {0}},
        {xrayc::hdrINCREMENT, {0.25f}},
        {xrayc::hdrANGLES, z4},
        {xrayc::hdrSOURCEKV, {40}},
        {xrayc::hdrSOURCEMA, {40}},
        {xrayc::hdrPHD, {0, 0}},
        {xrayc::hdrPREAMP, {0}},
        {xrayc::hdrCELL, {1, 1, 1, 90, 90, 90}},
        {xrayc::hdrMATRIX, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {xrayc::hdrLINEAR, {1, 0}},
        {xrayc::hdrZOOM, {0.5f, 0.5f, 1}},
        {xrayc::hdrCENTER, {256, 256}},
        {xrayc::hdrDISTANCE, {12}},
        {xrayc::hdrWAVELENGTHS, {1.54184f, 1.54056f, 1.54439f}},
        {xrayc::hdrMAXXY, {255, 255}},
        {xrayc::hdrENDING, z4},
        {xrayc::hdrDETPAR, {0, 0, 0, 0, 0, 0}},
        {xrayc::hdrDISPLIM, {0, 0}},
        {xrayc::hdrESDCELL, {0.02f, 0.02f, 0.02f, 0.02f, 0.02f, 0.02f}},
        {xrayc::hdrCCDPARM, {28, 8.8f, 15, 120, 65535}},
        {xrayc::hdrAUTORNGE, z5},
        {xrayc::hdrZEROADJ, z4},
        {xrayc::hdrXTRANS, {0, 0, 0}},
        {xrayc::hdrHKLXY, z5},
        {xrayc::hdrAXES2, z4},
        {xrayc::hdrENDING2, z4},
        {xrayc::hdrFILTER2, {12.17f, 0}},
    };
    for (const auto& c : kReals) {
        std::vector<float> got(c.v.size(), -7.0f);
        EXPECT_EQ(h.get(c.item, got.data(), static_cast<int>(got.size())),
                  static_cast<int>(c.v.size()))
            << c.item;
        for (size_t i = 0; i < c.v.size(); ++i)
            EXPECT_NEAR(got[i], c.v[i], 1e-6f * std::max(1.0f, std::abs(c.v[i])))
                << c.item << "[" << i << "]";
    }
    // Compares the text as well, three fields of 14 characters, because the tolerance used above
    // would hide a difference in the last decimals.
    EXPECT_EQ(rec(h, 63).substr(8, 42), "     1.5418400     1.5405600     1.5443900");

    struct TextCase {
        xrayc::hdrItemNum item;
        const char* v;
    };
    const TextCase kTexts[] = {
        {xrayc::hdrTYPE, "DEFAULT"},
        {xrayc::hdrSITE, "lab 3"},
        {xrayc::hdrMODEL, "UNKNOWN"},
        {xrayc::hdrSAMPLEID, "UNKNOWN"},
        {xrayc::hdrSETNAME, "UNKNOWN"},
        {xrayc::hdrCOMPRESS, "NONE"},
        {xrayc::hdrTITLE, "my frame"},
        {xrayc::hdrFILENAME, "UNKNOWN"},
        {xrayc::hdrTARGET, "CU"},
        {xrayc::hdrFILTER, "UNKNOWN"},
        {xrayc::hdrCORRECTFILE, "UNKNOWN"},
        {xrayc::hdrWARPFILE, "UNKNOWN"},
        {xrayc::hdrLUT, "NONE"},
        {xrayc::hdrPROGRAM, "UNKNOWN"},
        {xrayc::hdrBITMASK, "$NULL"},
        {xrayc::hdrDETTYPE, "UNKNOWN"},
        {xrayc::hdrCHEM, "?"},
        {xrayc::hdrMORPH, "?"},
        {xrayc::hdrCCOLOR, "?"},
        {xrayc::hdrCSIZE, "?|?|?|?|?"},
        {xrayc::hdrDNSMET, "?"},
        {xrayc::hdrDARKNAME, "UNKNOWN"},
        {xrayc::hdrNROWS2, " 512 1 0.0"},
        {xrayc::hdrNCOLUMNS2, " 512 1 0.0"},
    };
    for (const auto& c : kTexts) EXPECT_EQ(h.gets(c.item), c.v) << c.item;
    // The title has eight lines. Init fills the first and leaves the other seven, records 12 to
    // 18, labelled but blank.
    for (int k = 1; k < 8; ++k) EXPECT_EQ(rec(h, 11 + k), pad80("TITLE  :")) << k;

    // "%m/%d/%Y %H:%M:%S"
    const std::string created = h.gets(xrayc::hdrCREATED);
    ASSERT_EQ(created.size(), 19u);
    EXPECT_EQ(created[2], '/');
    EXPECT_EQ(created[5], '/');
    EXPECT_EQ(created[10], ' ');
    EXPECT_EQ(created[13], ':');
}

TEST(HdrInit, LeavesNoByteOfTheDiskHeaderUnwritten) {
    // The buffer is filled with a byte the header text does not contain, so a position that init
    // skipped still shows it.
    std::vector<char> buf(xrayc::frmHDRBUFSIZE, '\xAB');
    XCHdr h(buf.data());
    h.init("x", 512, 512);
    for (int i = 0; i < xrayc::hdrNRECORDS * 80; ++i)
        ASSERT_NE(buf[i], '\xAB') << "byte " << i << " of record " << i / 80;
    // The last two records hold no item, yet they are written to disk and therefore have to be
    // blank too.
    EXPECT_EQ(rec(h, 94), std::string(80, ' '));
    EXPECT_EQ(rec(h, 95), std::string(80, ' '));
}

TEST(HdrInit, SizeArgumentsSetRowsAndColumns) {
    XCHdr h;
    h.init("x", 1024, 768);
    EXPECT_EQ(h.geti(xrayc::hdrNROWS), 1024);
    EXPECT_EQ(h.geti(xrayc::hdrNCOLUMNS), 768);
    int n = 0, tiles = 0, nret = -1;
    float dz[4] = {-1, -1, -1, -1};
    // The record for the rows holds the size, the number of tiles and the offsets between them.
    // With a single tile one offset of 0 comes back, hence nret is 1.
    h.decodeRows(&n, &tiles, &nret, dz, 4);
    EXPECT_EQ(n, 1024);
    EXPECT_EQ(tiles, 1);
    EXPECT_EQ(nret, 1);
    EXPECT_FLOAT_EQ(dz[0], 0.0f);

    // The constructor with a title has to give the same result as init on an empty header.
    const XCHdr made("y", 2048, 4096);
    EXPECT_EQ(made.geti(xrayc::hdrNROWS), 2048);
    EXPECT_EQ(made.geti(xrayc::hdrNCOLUMNS), 4096);
    EXPECT_EQ(made.gets(xrayc::hdrTITLE), "y");
}

TEST(HdrCopy, CopiesOwnTheirBufferAndAssignmentDetachesFromABorrowedOne) {
    XCHdr a("a", 512, 512);
    XCHdr b(a);
    b.put(xrayc::hdrRUN, 5);
    EXPECT_EQ(a.geti(xrayc::hdrRUN), 0);
    EXPECT_EQ(b.geti(xrayc::hdrRUN), 5);

    std::vector<char> buf(xrayc::frmHDRBUFSIZE, ' ');
    // A header built on a caller's buffer works directly in that memory instead of owning a copy.
    XCHdr wrapped(buf.data());
    wrapped = b;
    // Assignment must move to a buffer of its own. Copying into the borrowed one would overwrite
    // memory that belongs to the caller, which the check of record 9 below also looks for.
    EXPECT_NE(wrapped.data(), buf.data());
    EXPECT_EQ(wrapped.geti(xrayc::hdrRUN), 5);
    wrapped.put(xrayc::hdrRUN, 6);
    EXPECT_EQ(b.geti(xrayc::hdrRUN), 5);
    EXPECT_EQ(buf[static_cast<size_t>(9) * 80], ' ');
    // Assigning a header to itself must keep its contents, which would be lost if the old buffer
    // were released before copying.
    wrapped = wrapped;
    EXPECT_EQ(wrapped.geti(xrayc::hdrRUN), 6);
}

TEST(HdrDecode, DetectorTypeFields) {
    XCHdr h("x", 512, 512);
    std::string model = "keep";
    float ppc = -1, grid = -1, brass = -1, win = -1;
    bool circ = true, timing = true;
    // The result is the number of fields found, here just the model. Numbers without a field keep
    // the caller's -1, while the two flags are set to false.
    EXPECT_EQ(h.decodeDettype(&model, &ppc, &grid, &circ, &brass, &win, &timing), 1);
    EXPECT_EQ(model, "UNKNOWN");
    EXPECT_FLOAT_EQ(ppc, -1);
    EXPECT_FALSE(circ);
    EXPECT_FALSE(timing);
    EXPECT_FALSE(h.isCircular());
    EXPECT_FALSE(h.isAccurateTiming());

    // The fields are the model, pixels per cm, cm to grid, the circular flag, two more numbers and
    // the timing flag: here circular is on and timing off.
    h.put(xrayc::hdrDETTYPE, std::string("CCD-X 55.0 0.8 1 0.0 0.0 0"));
    EXPECT_EQ(h.decodeDettype(&model, &ppc, &grid, &circ, &brass, &win, &timing), 7);
    EXPECT_EQ(model, "CCD-X");
    EXPECT_FLOAT_EQ(ppc, 55.0f);
    EXPECT_FLOAT_EQ(grid, 0.8f);
    EXPECT_TRUE(h.isCircular());
    EXPECT_FALSE(h.isAccurateTiming());

    h.put(xrayc::hdrDETTYPE, std::string("CCD-X 55 0.8 0 1 2 1"));
    EXPECT_FALSE(h.isCircular());
    EXPECT_TRUE(h.isAccurateTiming());

    h.put(xrayc::hdrDETTYPE, std::string(""));
    // An empty record gives -1, not 0, and clears the model instead of leaving the old one.
    EXPECT_EQ(h.decodeDettype(&model, &ppc, &grid, &circ, &brass, &win, &timing), -1);
    EXPECT_EQ(model, "");

    // With a damaged label the two predicates answer false rather than raising the error a get
    // would raise.
    std::memcpy(recPtr(h, 78), "DETTYP  ", 8);
    EXPECT_FALSE(h.isCircular());
    EXPECT_FALSE(h.isAccurateTiming());
}

TEST(HdrDecode, FullScaleFallsBackToCcdParametersOnlyForInstrumentServers) {
    XCHdr h("x", 512, 512);
    // The header already holds 65535 as the last CCD parameter, but without a matching program
    // name that is not used and the result is 0.
    EXPECT_FLOAT_EQ(h.decodeFullScale(), 0.0f);
    // The program name is recognised despite leading blanks, lower case and the text after it, and
    // this allows the fallback to the CCD value.
    h.put(xrayc::hdrPROGRAM, std::string("  vkt server 2"));
    EXPECT_TRUE(h.isVKT());
    EXPECT_FLOAT_EQ(h.decodeFullScale(), 65535.0f);

    const float autorng[5] = {1, 2, 3, 4, 4095};
    h.put(xrayc::hdrAUTORNGE, autorng, 5);
    // A nonzero fifth autorange value takes precedence, even though the program name would still
    // allow the fallback.
    EXPECT_FLOAT_EQ(h.decodeFullScale(), 4095.0f);

    XCHdr z("x", 512, 512);
    // isZUQ needs more than this model name: the program has to match as well, in either case, and
    // the shortened zu is not enough.
    z.put(xrayc::hdrMODEL, std::string("VINTREL 7"));
    EXPECT_TRUE(z.isVintrel());
    EXPECT_FALSE(z.isZUQ());
    z.put(xrayc::hdrPROGRAM, std::string("zu"));
    EXPECT_FALSE(z.isZUQ());
    z.put(xrayc::hdrPROGRAM, std::string("Zuq"));
    EXPECT_TRUE(z.isZUQ());
}

TEST(HdrDecode, ColumnsWithTilesAndRepeatedValues) {
    XCHdr h("x", 512, 512);
    // Nothing between two commas repeats the value before it, so 0.5,,0.7 stands for 0.5, 0.5 and
    // 0.7.
    h.put(xrayc::hdrNCOLUMNS2, std::string("1024 2 0.5,,0.7"));
    int n = 0, tiles = 0, nret = 0;
    float dz[4] = {};
    h.decodeCols(&n, &tiles, &nret, dz, 4);
    EXPECT_EQ(n, 1024);
    EXPECT_EQ(tiles, 2);
    ASSERT_EQ(nret, 3);
    EXPECT_FLOAT_EQ(dz[0], 0.5f);
    EXPECT_FLOAT_EQ(dz[1], 0.5f);
    EXPECT_FLOAT_EQ(dz[2], 0.7f);

    // The last argument is the room in dz. With room for 2 the third offset is dropped and nret
    // reports the two stored.
    h.decodeCols(&n, &tiles, &nret, dz, 2);
    EXPECT_EQ(nret, 2);

    // An empty record leaves n as the caller had it, so a default can be set beforehand; tiles
    // still becomes 1 and nret 0.
    h.put(xrayc::hdrNCOLUMNS2, std::string(""));
    n = 77;
    h.decodeCols(&n, &tiles, &nret, dz, 4);
    EXPECT_EQ(n, 77);
    EXPECT_EQ(tiles, 1);
    EXPECT_EQ(nret, 0);
}

TEST_F(HdrFiles, WrittenHeaderIsFifteenBlocksAndReadsBackByteForByte) {
    XCHdr h("round trip", 1024, 1024);
    h.put(xrayc::hdrDISTANCE, 0.005);
    // A wrong block count is planted so that updateNumBlocks has something to correct; the file
    // size below shows 15 blocks of 512 bytes, not 3.
    h.put(xrayc::hdrHEADERBLOCKS, 3);
    h.updateNumBlocks();
    {
        xrayc::XCFile f(path("a.qfrm"), "wb");
        ASSERT_EQ(f.getLastError(), 0);
        h.write(f);
        ASSERT_EQ(f.close(), 0);
    }
    EXPECT_EQ(std::filesystem::file_size(path("a.qfrm")), 7680u);

    xrayc::XCFile f(path("a.qfrm"), "rb");
    XCHdr back;
    back.read(f);
    // The comparison covers the 7680 bytes that were written, 96 records of 80 characters.
    EXPECT_EQ(std::memcmp(back.data(), h.data(), 7680), 0);
    EXPECT_EQ(back.gets(xrayc::hdrTITLE), "round trip");
    EXPECT_EQ(rec(back, 55), pad80("DISTANC:  5.000000e-03"));
}

// A NUL byte cut a number there and the rest of it went unread ("-10" of "-10<NUL>5000000"): a
// numeric header line (record) holding one is refused naming the item, the line, the column
// and the file. In a text item a NUL ends the text; lines past the header's own blocks (pixels
// follow there) are left alone, and other white space reads as blanks, as before.
TEST_F(HdrFiles, ReadRefusesANumericLineHoldingANulByte) {
    using namespace std::string_literals;
    struct Case {
        int rec;            // 0-based record
        std::string value;  // the record, padded to 80
        int blocks;         // HDRBLKS written
        const char* fault;  // nullptr: the header reads
    };
    // The s suffix keeps the NUL bytes inside the strings. The literals are split after \0 because
    // a following digit would be read as part of the octal escape: \050 is one character. Columns
    // count from 1: a label of 8 and -10 take 11, so the NUL is in column 12. Five blocks are 2560
    // bytes, 32 records, so record 33 lies beyond them.
    const Case cases[] = {
        {33,
         "START  :-10\0"
         "5000000"s,
         15, ":START  : line 34, column 12, of "},
        {33, "START  :\0"s, 15, ":START  : line 34, column 9, of "},
        {2,
         "HDRBLKS:  1\0"
         "5"s,
         15, ":HDRBLKS: line 3, column 12, of "},
        {89, "XTRANS :"s + std::string(71, ' ') + "\0"s, 15, ":XTRANS : line 90, column 80, of "},
        {48, "CELL   :    90.0000000\0"s, 15, ":CELL   : line 49, column 23, of "},
        {33,
         "START  :-10\0"
         "5000000"s,
         5, nullptr},  // past 5 blocks: pixels
        {33, "START  :  -10.0\v\f\r\n"s, 15, nullptr},
        {13, "TITLE  :second\0line"s, 15, nullptr},
    };
    for (const Case& c : cases) {
        XCHdr h("nul", 512, 512);
        // Set before the record is planted, because one case replaces the block count line itself
        // and must not be overwritten again.
        h.put(xrayc::hdrHEADERBLOCKS, c.blocks);
        h.put(xrayc::hdrSTART, -10.0f);
        std::memcpy(recPtr(h, c.rec), pad80(c.value).data(), 80);
        const std::string name = path("f.qfrm");
        {
            std::ofstream out(name, std::ios::binary);
            // Written with a plain stream, not through the header's own write, so that the planted
            // bytes reach the file exactly as they are.
            out.write(h.data(), 7680);
        }
        xrayc::XCFile f(name, "rb");
        XCHdr back;
        if (c.fault == nullptr) {
            back.read(f);
            EXPECT_EQ(back.geti(xrayc::hdrNROWS), 512) << c.value;
            EXPECT_FLOAT_EQ(back.getf(xrayc::hdrSTART), -10.0f) << c.value;
            EXPECT_EQ(back.gets(xrayc::hdrTITLE, 2), c.rec == 13 ? "second" : "") << c.value;
            continue;
        }
        const xrayc::XCErr e = caught([&] { back.read(f); });
        EXPECT_EQ(e.get(), hdrCode(10)) << c.value;
        EXPECT_TRUE(endsWith(e.what(), c.fault + f.getFilename())) << e.what();
    }
}

TEST_F(HdrFiles, InitWithAnOpenFileRecordsItsName) {
    xrayc::XCFile f(path("named.qfrm"), "wb");
    XCHdr h;
    h.init(f, "t", 512, 512);
    EXPECT_EQ(h.gets(xrayc::hdrFILENAME), f.getFilename());
    f.close();
    // A closed file has no name to record, so a second init must bring back UNKNOWN and not keep
    // the earlier name.
    h.init(f, "t", 512, 512);
    EXPECT_EQ(h.gets(xrayc::hdrFILENAME), "UNKNOWN");
}

TEST_F(HdrFiles, TransferFailuresAreRaised) {
    { std::ofstream(path("empty.qfrm")); }
    xrayc::XCFile in(path("empty.qfrm"), "rb");
    XCHdr h;
    const xrayc::XCErr eof = caught([&] { h.read(in); });
    // The code carries facility 1103, not the header's 1102: an error from the file layer is
    // passed on unchanged.
    EXPECT_EQ(eof.get(), (1103 << 16) | 2) << eof.what();

    XCHdr w("x", 512, 512);
    xrayc::XCFile ro(path("empty.qfrm"), "rb");
    // The file was opened for reading, so the write fails, and that failure has to reach the
    // caller as an exception.
    EXPECT_TRUE(caught([&] { w.write(ro); }).testErr());

    xrayc::XCFile out(path("big.qfrm"), "wb");
    // The count must lie between 1 and 20. Values just outside and a negative one are refused with
    // error 9.
    for (int blocks : {21, 0, -3}) {
        w.put(xrayc::hdrHEADERBLOCKS, blocks);
        EXPECT_EQ(caught([&] { w.write(out); }).get(), hdrCode(9)) << blocks;
    }
    // The largest count accepted, giving 20 * 512 = 10240 bytes. The size also shows that the
    // refused attempts before it added nothing to the file.
    w.put(xrayc::hdrHEADERBLOCKS, 20);
    w.write(out);
    out.close();
    EXPECT_EQ(std::filesystem::file_size(path("big.qfrm")), 10240u);
}

}  // namespace
