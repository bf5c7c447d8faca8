// Writing one record: the sixteen columns of I and sigma, the long line digit for digit as the
// C library prints it, every form read back and rewritten to the same bytes, the binary record's
// fields, and the values refused before they are written because they would not read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reflections/rf_lib.h"
#include "tests/reflections/rf_file_test_util.h"
#include "xrayc/err_lib.h"

namespace {

using namespace rfftest;

// Columns 13-28 of a short line for I and sigma; empty when the record is refused.
std::string iSigmaColumns(float i, float s, int* code) {
    // The line goes through a real file and is read after the close, so the columns checked are
    // those a reader finds on disk. A refused record still reaches rfClose, because rfCode hands
    // the failure back as a number instead of letting it leave this function.
    RfReflection r;
    r.fI = i;
    r.fSigma = s;
    int ier;
    RfFile* fp = rfOpen("is.hkl", "", "w", &ier, true);
    std::string line;
    *code = rfCode([&] { rfWrite(fp, r, 0); });
    rfClose(fp);
    line = slurp("is.hkl");
    // Offset 12 with length 16 gives columns 13 to 28. After a refusal the whole file content is
    // returned, not a constant, so a caller that expects an empty string also proves that no byte
    // reached the file.
    return *code == 0 ? line.substr(12, 16) : line;
}

// Each case prints one pair of values and compares the sixteen columns character by character,
// then parses both halves again. The number of decimals shrinks as the value grows, so that eight
// characters are enough; what cannot be made to fit, or is not a finite number, must be refused
// with code 7 and leave the file empty.
TEST_F(RfFileTest, IntensityAndSigmaTakeSixteenColumnsOrAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float i, s;
        const char* want;  // null: refused with code 7
    };
    // The cases sit around the places where rounding changes the width. 9.999996 rounds up to
    // 10.00000, which still fills eight columns, but -9.999996 would become -10.00000 with nine
    // characters and is refused. Likewise -99999.96 with one decimal would be -100000.0, again
    // nine. From about a million on the mantissa and a one-digit exponent are used, as in 2.000e6.
    const Case kCases[] = {
        {1234.5f, 12.3f, "  1234.5    12.3"},
        {5.5f, 0.25f, " 5.50000  0.2500"},
        {10.5f, 3.0f, "  10.500   3.000"},
        {150000.4f, 400.2f, " 150000.    400."},
        {9.999996f, 1.0f, "10.00000  1.0000"},
        {-998999.6f, 5000.0f, "-999000.   5000."},
        {0.05f, 1.0f, " 0.05000 1.00000"},
        {-0.05f, 1.0f, "-0.05000 1.00000"},
        {1.0f, 2000000.0f, " 1.00000 2.000e6"},
        {-2000000.0f, 1.0f, "-2.000e6 1.00000"},
        {-9.999996f, 1.0f, nullptr},
        {-99999.96f, 1.0f, nullptr},
        {nan, 1.0f, nullptr},
        {1.0f, nan, nullptr},
        {1.0f, inf, nullptr},
        {-inf, 1.0f, nullptr},
    };
    for (const Case& c : kCases) {
        int code = 0;
        const std::string cols = iSigmaColumns(c.i, c.s, &code);
        if (c.want == nullptr) {
            EXPECT_EQ(code, 7) << c.i << " " << c.s;
            EXPECT_EQ(cols, "") << "nothing written";
            continue;
        }
        // A fatal check, since the substr calls below need all sixteen columns: substr throws when
        // its start lies beyond the end of the string.
        ASSERT_EQ(code, 0) << c.i;
        EXPECT_EQ(cols, c.want);
        // what a reader of 3I4,2F8 takes from the two fields
        const double ri = std::strtod(cols.substr(0, 8).c_str(), nullptr);
        const double rs = std::strtod(cols.substr(8, 8).c_str(), nullptr);
        // The allowed error is 5e-4 of the value, but not less than 5e-4 absolute for values below
        // 1. For example 150000.4 prints as 150000. and is off by 0.4, well inside the 75 allowed
        // there.
        EXPECT_NEAR(ri, c.i, 5e-4 * std::max(1.0, std::fabs(double(c.i)))) << cols;
        EXPECT_NEAR(rs, c.s, 5e-4 * std::max(1.0, std::fabs(double(c.s)))) << cols;
    }
}
// The expected text is built by printedLongLine, apart from the writer, and joined into one string
// that must equal the file. The file is checked as a whole, so a stray or missing byte between
// records shows up as well.
TEST_F(RfFileTest, LongLinesMatchTheLibraryPrintDigitForDigit) {
    const std::vector<RfReflection> recs = randomRecords(3000, 7);
    std::string want;
    for (const RfReflection& r : recs) want += printedLongLine(r);
    const std::string got = write("printed.raw", recs);
    // Equal sizes must be established first. Otherwise a shorter expected text would make substr
    // throw in the loop instead of giving a readable failure.
    ASSERT_EQ(got.size(), want.size());
    for (size_t at = 0; at < got.size(); at += 256)
        ASSERT_EQ(got.substr(at, 256), want.substr(at, 256)) << "line " << at / 256 + 1;
}
// Two records go out in each form, are read back and compared field by field with what that form
// can carry, and are then written again from the read values. The second write must give identical
// bytes, which shows that rounding on output is stable: a value that has been through the form
// once does not move again.
TEST_F(RfFileTest, EveryFormReadsBackWhatItCarriesAndRewritesTheSameBytes) {
    struct Case {
        const char* name;
        bool force;
        // Bytes of one record, line end included for the text forms. The test also uses this
        // number to tell which form a case is about, so two forms with the same length could not
        // both be listed here.
        size_t lineBytes;
    };
    const Case kCases[] = {{"rt.raw", false, 256},
                           {"rt.hkl", true, 81},
                           {"rt.ram", false, 268},
                           {"rt._rb", false, 114}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const bool mod = c.lineBytes == 268;
        RfReflection a = fullRecord(mod), b = fullRecord();
        // -999 and 9999 are the widest indices that fit four columns, so neighbouring fields touch
        // without a blank between them. Satellite indices are given only to the modulated form,
        // because the other forms refuse a record that has them.
        b.iHKLs = mod ? HKLs(-999, 9999, 0, -999, 9999, -1) : HKLs(-999, 9999, 0, 0, 0, 0);
        b.fI = -0.05f;
        b.fSigma = 0.5f;
        b.iComponentNum = -8;
        // An empty status makes sure a mask of zero survives too, next to the filled one of record
        // a.
        b.status.clear();
        const std::string bytes = write(c.name, {a, b}, 0, c.force);
        // Twice the record length exactly: the file has neither a header nor a trailer in any of
        // the four forms.
        ASSERT_EQ(bytes.size(), 2 * c.lineBytes);
        int lines = 0, refls = 0;
        const std::vector<RfReflection> v = readAll(c.name, &lines, &refls);
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(lines, 2);
        EXPECT_EQ(refls, 2);
        const RfFileType type = RfFileType(c.lineBytes == 81    ? RF_HKL_SHORT
                                           : c.lineBytes == 268 ? RF_MODULATED
                                           : c.lineBytes == 114 ? RF_BINARY
                                                                : RF_HKL_LONG);
        for (int k = 0; k < 2; ++k) {
            const RfReflection& w = k == 0 ? a : b;
            const RfReflection& r = v[k];
            for (int i = 0; i < 3; ++i) EXPECT_EQ(r.iHKLs.m_indices[i], w.iHKLs.m_indices[i]);
            // Indices 3 to 5 exist only in the modulated form. The other readers have to set them
            // to zero rather than leave them as they were.
            for (int i = 3; i < 6; ++i)
                EXPECT_EQ(r.iHKLs.m_indices[i], type == RF_MODULATED ? w.iHKLs.m_indices[i] : 0);
            EXPECT_FLOAT_EQ(r.fI, w.fI);
            EXPECT_FLOAT_EQ(r.fSigma, w.fSigma);
            EXPECT_EQ(r.iBatNo, w.iBatNo);
            for (int i = 0; i < 3; ++i) {
                EXPECT_FLOAT_EQ(r.cosI[i], w.cosI[i]);
                EXPECT_FLOAT_EQ(r.cosD[i], w.cosD[i]);
            }
            if (type == RF_HKL_SHORT) {
                EXPECT_EQ(r.status.nset(), 0);
                EXPECT_EQ(r.iKey, -1);
                EXPECT_EQ(r.iComponentNum, 1);
                EXPECT_EQ(r.iPkSum, static_cast<int>(w.fI));
                continue;
            }
            // The binary form keeps the low fifteen status bits and the text forms the low eight.
            // A record with bit 8 set (0x100) thus keeps it in binary and loses it in text, and
            // the comparison masks the original in the same way.
            const int bits = type == RF_BINARY ? 0x7fff : 0xff;
            EXPECT_EQ(r.status.bitmask(), w.status.bitmask() & bits);
            for (int i = 0; i < 3; ++i) {
                EXPECT_FLOAT_EQ(r.xyzObs[i], w.xyzObs[i]);
                EXPECT_FLOAT_EQ(r.xyzPred[i], w.xyzPred[i]);
            }
            EXPECT_FLOAT_EQ(r.fCorLPAF, w.fCorLPAF);
            EXPECT_FLOAT_EQ(r.fCorrel, w.fCorrel);
            EXPECT_FLOAT_EQ(r.fAccumTime, w.fAccumTime);
            EXPECT_FLOAT_EQ(r.fSwing, w.fSwing);
            EXPECT_FLOAT_EQ(r.fRot, w.fRot);
            EXPECT_EQ(r.iAxis, w.iAxis);
            EXPECT_EQ(r.iSTL, w.iSTL);
            EXPECT_EQ(r.iPkSum, w.iPkSum);
            EXPECT_EQ(r.iBgSum, w.iBgSum);
            EXPECT_FLOAT_EQ(r.fRotRel, w.fRotRel);
            EXPECT_EQ(r.iCryst, w.iCryst);
            EXPECT_FLOAT_EQ(r.fPkFrac, w.fPkFrac);
            EXPECT_EQ(r.iKey, w.iKey);
            EXPECT_EQ(r.iMult, w.iMult);
            EXPECT_EQ(r.iComponentNum, w.iComponentNum);
            // These five members have no place in the binary record. Its reader gives a Lorentz
            // factor of 1, which leaves a product unchanged, and 0 for the others.
            const bool text = type != RF_BINARY;
            EXPECT_FLOAT_EQ(r.fCorLorentz, text ? w.fCorLorentz : 1.0f);
            EXPECT_FLOAT_EQ(r.fXYGeo.m_x, text ? w.fXYGeo.m_x : 0.0f);
            EXPECT_FLOAT_EQ(r.fXYGeo.m_y, text ? w.fXYGeo.m_y : 0.0f);
            EXPECT_FLOAT_EQ(r.fChi, text ? w.fChi : 0.0f);
            EXPECT_FLOAT_EQ(r.fOtherAngle, text ? w.fOtherAngle : 0.0f);
        }
        // Skipping the two letters of "rt" keeps the extension, so "rt.ram" becomes "again.ram"
        // and is written in the same form under another name.
        const std::string again = std::string("again") + (c.name + 2);
        EXPECT_EQ(write(again, v, 0, c.force), bytes);
    }
}

TEST_F(RfFileTest, BinaryRecordIsLittleEndianWithFieldsScaledAndRoundedHalfAway) {
    RfReflection r;
    r.iHKLs = HKLs(1, -2, 3, 0, 0, 0);
    r.iBatNo = 7;
    r.status.set(3);
    r.status.set(0);
    r.iAxis = 3;
    r.iComponentNum = 2;
    r.iSTL = 4321;
    r.fI = 1234.5f;
    r.fSigma = 12.3f;
    const float ci[3] = {0.1f, -0.2f, 0.3f}, cd[3] = {-0.5f, 0.25f, 0.75f};
    const float xo[3] = {100.25f, 200.5f, 3.5f}, xp[3] = {101.0f, 199.75f, 3.25f};
    for (int i = 0; i < 3; ++i) {
        r.cosI[i] = ci[i];
        r.cosD[i] = cd[i];
        r.xyzObs[i] = xo[i];
        r.xyzPred[i] = xp[i];
    }
    r.fCorLPAF = 1.5f;
    r.fCorrel = 0.875f;
    r.fAccumTime = 2.5f;
    r.fSwing = -10.0f;
    r.fRot = 45.125f;
    r.iPkSum = 99999;
    r.iBgSum = -55;
    r.fRotRel = 0.5f;
    r.iCryst = 1;
    r.fPkFrac = 0.75f;
    r.iKey = 123456789;
    r.iMult = -4;
    // packed independently with Python's struct ("<h3hhhhhii3i3i3i3iiiiiiiiihhih")
    const char* kHex =
        "00000100feff0300070001100342e11044d612000c30000010270000e0b1ffff30750000b03cffffa861000"
        "0f82401009a870100340f0300ac0d0000888a0100460c0300b20c0000983a00006b030000c4090000f0d8ff"
        "ff45b000009f860100c9fffffff40100000100ee0215cd5b07fcff";
    const std::string bytes = write("layout._rb", {r});
    ASSERT_EQ(bytes.size(), 114u);
    std::string hex;
    // The loop variable is unsigned char on purpose: a plain char of 0x80 or more may be negative
    // and would print as ffffff80 instead of 80.
    for (unsigned char c : bytes) {
        char t[3];
        std::snprintf(t, sizeof t, "%02x", c);
        hex += t;
    }
    EXPECT_EQ(hex, kHex);

    // I just below the limit; the next float values beyond it either way are refused
    r.fI = 2147483.5f;
    const std::string big = write("big._rb", {r});
    EXPECT_EQ(static_cast<unsigned char>(big[16]) | static_cast<unsigned char>(big[17]) << 8 |
                  static_cast<unsigned char>(big[18]) << 16 |
                  static_cast<unsigned>(static_cast<unsigned char>(big[19])) << 24,
              2147483500u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float i, s;
        int code;
    };
    const Case kRefused[] = {{2147483.75f, 1.0f, 10}, {-2147483.75f, 1.0f, 10}, {nan, 1.0f, 10},
                             {1.0f, 2147483.75f, 11}, {1.0f, -2147483.75f, 11}, {1.0f, nan, 11},
                             {2147483.75f, nan, 10}};
    for (const Case& c : kRefused) {
        r.fI = c.i;
        r.fSigma = c.s;
        RfFile* fp = open("refused._rb", "w");
        EXPECT_EQ(rfCode([&] { rfWrite(fp, r, 0); }), c.code) << c.i << " " << c.s;
        // A refusal must leave the counters as they were, otherwise later messages and the record
        // count would include a record that is not in the file.
        EXPECT_EQ(fp->m_nrefls, 0);
        EXPECT_EQ(fp->m_lineno, 0);
        rfClose(fp);
        EXPECT_EQ(slurp("refused._rb"), "");
    }
}

// The number and the sign argument of rfWrite decide together what is stored. With sign 0 the
// number is kept as it is, a negative sign makes it negative and a positive one makes it positive;
// a component of 0 is read back as 1. The axis has to come back as 3 in each case, although both
// share one field.
TEST_F(RfFileTest, BinaryComponentNumberTravelsInTheAxisField) {
    struct Case {
        int comp, sign, want;
    };
    // Example: {2, -1, -2} writes component 2 with a negative sign and reads -2, while {-1, 1, 1}
    // turns a stored -1 into 1. The value 63 is the largest accepted; 64 is among the refused
    // values of the next test.
    const Case kCases[] = {{0, 0, 1},  {1, 0, 1}, {1, -1, 1},  {-1, 0, -1}, {-1, -1, -1},
                           {-1, 1, 1}, {8, 0, 8}, {-8, 0, -8}, {2, -1, -2}, {63, 0, 63}};
    for (const Case& c : kCases) {
        RfReflection r = fullRecord();
        r.iAxis = 3;
        r.iComponentNum = c.comp;
        RfFile* fp = open("comp._rb", "w");
        rfWrite(fp, r, c.sign);
        rfClose(fp);
        const std::vector<RfReflection> v = readAll("comp._rb");
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].iComponentNum, c.want) << c.comp << " " << c.sign;
        EXPECT_EQ(v[0].iAxis, 3);
    }
}

// Each case spoils one member of an otherwise good record and expects a given code, a message that
// names the item, and a file that still holds only the good record before it. The second half
// writes values exactly at the edges, to show that the limits are not drawn too tight.
TEST_F(RfFileTest, ValuesThatWouldNotReadBackAreRefusedBeforeWriting) {
    struct Case {
        const char* name;
        bool force;
        // Applied to a fresh full record, so a refusal can only come from the member changed here.
        std::function<void(RfReflection*)> set;
        // An item of 0 means that the message carries no item number for this code and is not
        // compared.
        int code, item;
    };
    // Item numbers count the fields of the form at hand. The modulated form has three more
    // indices, so later items move up by three: fRot is item 24 in the long text and 27 there. The
    // cosines alternate, cosI[0] being 7, cosD[0] 8 and cosI[1] 9. Text limits come from column
    // widths (9999 fits four columns, -1000 does not), binary ones from 16 or 32 bits.
    const Case kCases[] = {
        {"w.raw", false, [](RfReflection* r) { r->iHKLs.h(10000); }, 19, 1},
        {"w.raw", false, [](RfReflection* r) { r->iHKLs.l(-1000); }, 19, 3},
        {"w.hkl", true, [](RfReflection* r) { r->iBatNo = 10000; }, 19, 6},
        {"w.raw", false, [](RfReflection* r) { r->iAxis = 100; }, 19, 25},
        {"w.raw", false, [](RfReflection* r) { r->iAxis = -10; }, 19, 25},
        {"w.raw", false, [](RfReflection* r) { r->iSTL = 100000; }, 19, 26},
        {"w.raw", false, [](RfReflection* r) { r->iCryst = -1000; }, 19, 30},
        {"w.raw", false, [](RfReflection* r) { r->iMult = 1000; }, 19, 33},
        {"w.raw", false, [](RfReflection* r) { r->iComponentNum = -1000; }, 19, 39},
        {"w.ram", false, [](RfReflection* r) { r->iHKLs.p(10000); }, 19, 6},
        {"w.ram", false, [](RfReflection* r) { r->iMult = -100; }, 19, 36},
        {"w.raw", false, [](RfReflection* r) { r->iPkSum = 1000000000; }, 5, 0},
        {"w.raw", false, [](RfReflection* r) { r->iPkSum = -100000000; }, 5, 0},
        {"w.raw", false, [](RfReflection* r) { r->iBgSum = -1000000; }, 6, 0},
        {"w.raw", false, [](RfReflection* r) { r->iBgSum = 10000000; }, 6, 0},
        {"w._rb", false, [](RfReflection* r) { r->iHKLs.k(32768); }, 19, 2},
        {"w._rb", false, [](RfReflection* r) { r->iBatNo = -32769; }, 19, 6},
        {"w._rb", false, [](RfReflection* r) { r->iSTL = 40000; }, 19, 26},
        {"w._rb", false, [](RfReflection* r) { r->iCryst = 32768; }, 19, 30},
        {"w._rb", false, [](RfReflection* r) { r->iMult = -40000; }, 19, 33},
        {"w._rb", false, [](RfReflection* r) { r->fPkFrac = 32.768f; }, 19, 31},
        {"w._rb", false, [](RfReflection* r) { r->iAxis = 256; }, 19, 25},
        {"w._rb", false, [](RfReflection* r) { r->iAxis = -1; }, 19, 25},
        {"w._rb", false, [](RfReflection* r) { r->iComponentNum = 64; }, 19, 39},
        {"w._rb", false, [](RfReflection* r) { r->fRot = 3e6f; }, 19, 24},
        {"w._rb", false, [](RfReflection* r) { r->cosI[1] = std::nanf(""); }, 19, 9},
        {"w._rb", false, [](RfReflection* r) { r->cosD[0] = 1.00001f; }, 19, 8},
        {"w._rb", false, [](RfReflection* r) { r->cosI[2] = -1.5f; }, 19, 11},
        // every real column of the text forms, as I and sigma are: wider, not finite, or (for
        // a cosine) beyond -1..1 once rounded
        {"w.raw", false, [](RfReflection* r) { r->cosI[0] = -1.00001f; }, 19, 7},
        {"w.raw", false, [](RfReflection* r) { r->cosD[2] = 12.5f; }, 19, 12},
        {"w.hkl", true, [](RfReflection* r) { r->cosD[1] = 1.5f; }, 19, 10},
        {"w.hkl", true, [](RfReflection* r) { r->cosI[2] = std::nanf(""); }, 19, 11},
        {"w.raw", false, [](RfReflection* r) { r->xyzObs[0] = -1000.0f; }, 19, 14},
        {"w.raw", false, [](RfReflection* r) { r->xyzObs[1] = 10000.0f; }, 19, 15},
        {"w.raw", false, [](RfReflection* r) { r->xyzObs[2] = 100000.0f; }, 19, 16},
        {"w.raw", false, [](RfReflection* r) { r->xyzPred[0] = -999.996f; }, 19, 17},
        {"w.raw", false, [](RfReflection* r) { r->xyzPred[1] = 1e30f; }, 19, 18},
        {"w.raw", false, [](RfReflection* r) { r->xyzPred[2] = -10000.0f; }, 19, 19},
        {"w.raw", false, [](RfReflection* r) { r->fCorLPAF = 100.0f; }, 19, 20},
        {"w.raw", false, [](RfReflection* r) { r->fCorrel = -10.0f; }, 19, 21},
        {"w.raw", false, [](RfReflection* r) { r->fAccumTime = std::nanf(""); }, 19, 22},
        {"w.raw", false, [](RfReflection* r) { r->fSwing = INFINITY; }, 19, 23},
        {"w.raw", false, [](RfReflection* r) { r->fRot = -1218.13f; }, 19, 24},
        {"w.raw", false, [](RfReflection* r) { r->fRotRel = 10000.0f; }, 19, 29},
        {"w.raw", false, [](RfReflection* r) { r->fPkFrac = -10.0f; }, 19, 31},
        {"w.raw", false, [](RfReflection* r) { r->fCorLorentz = 1000.0f; }, 19, 34},
        {"w.raw", false, [](RfReflection* r) { r->fXYGeo.m_x = -10000.0f; }, 19, 35},
        {"w.raw", false, [](RfReflection* r) { r->fXYGeo.m_y = 100000.0f; }, 19, 36},
        {"w.raw", false, [](RfReflection* r) { r->fChi = -1000.0f; }, 19, 37},
        {"w.raw", false, [](RfReflection* r) { r->fOtherAngle = -INFINITY; }, 19, 38},
        {"w.ram", false, [](RfReflection* r) { r->fRot = -1218.13f; }, 19, 27},
        {"w.ram", false, [](RfReflection* r) { r->cosD[0] = -2.0f; }, 19, 11},
        {"w.ram", false, [](RfReflection* r) { r->fOtherAngle = 12345.0f; }, 19, 41},
        // nothing but zeros is what a device gives, refused when read
        {"w._rb", false, [](RfReflection* r) { *r = RfReflection(); }, 27, 0},
    };
    for (const Case& c : kCases) {
        RfReflection r = fullRecord();
        c.set(&r);
        RfFile* fp = open(c.name, "w", c.force);
        rfWrite(fp, fullRecord(), 0);
        std::string what;
        EXPECT_EQ(rfCode([&] { rfWrite(fp, r, 0); }, &what), c.code) << c.name << " " << c.item;
        if (c.item > 0) {
            // The comma after the item number belongs to the search text: without it item 1 would
            // also be found in a message about item 19.
            EXPECT_NE(what.find("Item exceeds output format; line#,item#,value,file= 2," +
                                std::to_string(c.item) + ","),
                      std::string::npos)
                << what;
        }
        EXPECT_EQ(fp->m_lineno, 1);
        EXPECT_EQ(fp->m_nrefls, 1);
        // Only the binary form is checked by size here. For the text forms the read below does the
        // work, as a partial line would either fail to read or add a record.
        const int lineBytes = fp->m_type == RF_BINARY ? 114 : 0;
        rfClose(fp);
        if (lineBytes) {
            EXPECT_EQ(slurp(c.name).size(), 114u) << "only the good record";
        }
        EXPECT_EQ(readAll(c.name).size(), 1u);
    }

    // the edges that fit are written, and read back
    RfReflection r = fullRecord();
    // Each pair of edges uses up its column from both signs: 999999999 and -99999999 both take
    // nine characters, and 9999.99 and -999.99 both take seven.
    r.iPkSum = 999999999;
    r.iBgSum = -999999;
    r.fRot = -999.99f;
    r.fRotRel = 9999.99f;
    r.xyzObs[2] = 99999.99f;
    r.cosI[0] = 1.000004f;  // "1.00000"
    r.cosD[0] = -1.000004f;
    r.fChi = -999.999f;
    r.fCorrel = 99.99f;
    RfReflection s = fullRecord();
    s.iPkSum = -99999999;
    s.iBgSum = 9999999;
    s.fRot = 9999.99f;
    s.fCorLPAF = -9.999f;
    s.fOtherAngle = 9999.999f;
    // The comma operator finishes the write before the file is read; the bytes that write returns
    // are not needed here.
    const std::vector<RfReflection> v = (write("edges.raw", {r, s}), readAll("edges.raw"));
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].iPkSum, 999999999);
    EXPECT_EQ(v[0].iBgSum, -999999);
    EXPECT_FLOAT_EQ(v[0].fRot, -999.99f);
    EXPECT_FLOAT_EQ(v[0].fRotRel, 9999.99f);
    EXPECT_FLOAT_EQ(v[0].xyzObs[2], 99999.99f);
    // 1.000004 lies above 1 but rounds to 1.00000 with five decimals, so it is accepted. The limit
    // applies to the rounded value, which is why 1.00001 is refused above.
    EXPECT_FLOAT_EQ(v[0].cosI[0], 1.0f);
    EXPECT_FLOAT_EQ(v[0].cosD[0], -1.0f);
    EXPECT_FLOAT_EQ(v[0].fChi, -999.999f);
    EXPECT_EQ(v[1].iPkSum, -99999999);
    EXPECT_EQ(v[1].iBgSum, 9999999);
    EXPECT_FLOAT_EQ(v[1].fRot, 9999.99f);
    EXPECT_FLOAT_EQ(v[1].fCorLPAF, -9.999f);
    EXPECT_FLOAT_EQ(v[1].fOtherAngle, 9999.999f);

    std::string what;
    RfFile* fp = open("bg.raw", "w");
    r.iBgSum = -1000000;
    EXPECT_EQ(rfCode([&] { rfWrite(fp, r, 0); }, &what), 6);
    EXPECT_NE(what.find("Bg sum exceeds output format; line#,value,file= 1,-1000000,"),
              std::string::npos)
        << what;
    rfClose(fp);
}

// Forms with only three indices would turn a satellite into a second main reflection, so they must
// refuse it with code 23. The test checks the message, the unchanged file position and counter,
// and that the main reflection written before is still readable; the modulated form must take the
// same two records.
TEST_F(RfFileTest, ASatelliteIsRefusedByEveryFormWithoutSatelliteIndices) {
    struct Case {
        const char* name;
        bool force;
        const char* form;
    };
    const Case kCases[] = {{"sat.raw", false, "long text"},
                           {"sat.mul", false, "long text"},
                           {"sat.hkl", true, "short text"},
                           {"sat._rb", false, "binary"},
                           {"sat.mub", false, "binary"}};
    RfReflection main = fullRecord(), sat = fullRecord();
    main.iHKLs = HKLs(0, -2, 0, 0, 0, 0);
    // The second satellite differs from the main reflection in the last index alone. A check that
    // looked only at the first one or two satellite indices would let it through.
    for (const HKLs& mnp : {HKLs(0, -2, 0, 1, -1, 0), HKLs(0, -2, 0, 0, 0, 1)}) {
        sat.iHKLs = mnp;
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            RfFile* fp = open(c.name, "w", c.force);
            rfWrite(fp, main, 0);
            // The position reported by ftell includes bytes still in the stream's buffer, so
            // comparing it before and after catches even a partial line that has not reached the
            // disk.
            const long size = std::ftell(fp->m_fp->getFp());
            std::string what;
            EXPECT_EQ(rfCode([&] { rfWrite(fp, sat, 0); }, &what), 23);
            std::ostringstream want;
            want << "line#,hklmnp,form,file= 2,0 -2 0 " << mnp.m() << " " << mnp.n() << " "
                 << mnp.p() << "," << c.form << "," << c.name;
            EXPECT_NE(what.find(want.str()), std::string::npos) << what;
            EXPECT_EQ(fp->m_nrefls, 1);
            EXPECT_EQ(std::ftell(fp->m_fp->getFp()), size) << "nothing of the satellite written";
            rfClose(fp);
            const std::vector<RfReflection> v = readAll(c.name);
            ASSERT_EQ(v.size(), 1u);
            EXPECT_TRUE(v[0].iHKLs.bIsNonSatellite());
        }
        // the modulated form writes it whole
        const std::vector<RfReflection> v = (write("sat.ram", {main, sat}), readAll("sat.ram"));
        ASSERT_EQ(v.size(), 2u);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(v[1].iHKLs.m_indices[i], mnp.m_indices[i]);
    }
}

}  // namespace
