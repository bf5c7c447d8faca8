// Reading one record: the long line as the C library scans it, older and shorter lines with
// their defaults, malformed items, reals, NUL bytes and values out of range refused naming their
// line and item, lines of one length, files of every generation, the binary record's ranges,
// status bits and comments, and the XML form read by its tags.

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

// The members of a long line as the C library's formatted scan reads it, split at its columns.
struct Scanned {
    // The types have to match the conversions in scanLong: %d stores an int, %x an unsigned and %f
    // a float. A double here would be filled wrongly.
    int h, k, l;
    float i, s;
    int batch;
    // In line order, which alternates between the two directions: cos[2 * i] belongs to cosI[i]
    // and cos[2 * i + 1] to cosD[i].
    float cos[6];
    unsigned status;
    float obs[3], pred[3], lp, correl, accum, swing, rot;
    int axis, stl, pk, bg;
    float rotrel;
    int cryst;
    float frac;
    int key, mult;
    float lor, gx, gy, chi, other;
    int comp;
};

// Returns the number of items converted, 39 for a whole line. The caller must check it, because
// items after a failed conversion keep the values they had.
int scanLong(const std::string& line, Scanned* o) {
    // The widths of the first 38 items, which add up to 251 columns. The component is whatever
    // follows, so it needs no width here.
    const int widths[] = {4, 4, 4, 8, 8, 4, 8, 8, 8, 8, 8, 8, 3,  7, 7, 8, 7, 7, 8,
                          6, 5, 7, 7, 7, 2, 5, 9, 7, 7, 4, 6, 11, 3, 6, 8, 8, 8, 8};
    std::string t;
    size_t col = 0;
    for (int w : widths) {
        // The columns touch in the file, and scanf skips leading blanks without counting them
        // against the width. From "   11234" a %4d would take 1123 instead of 1. The blank put
        // after each column stops a conversion at its column's end.
        t += line.substr(col, w) + " ";
        col += w;
    }
    t += line.substr(col);
    return std::sscanf(
        t.c_str(),
        "%4d%4d%4d%8f%8f%4d%8f%8f%8f%8f%8f%8f%3x%7f%7f%8f%7f%7f%8f%6f%5f%7f%7f%7f%2d%5d%9d%7d%7f%"
        "4d%6f%11d%3d%6f%8f%8f%8f%8f%4d",
        &o->h, &o->k, &o->l, &o->i, &o->s, &o->batch, &o->cos[0], &o->cos[1], &o->cos[2],
        &o->cos[3], &o->cos[4], &o->cos[5], &o->status, &o->obs[0], &o->obs[1], &o->obs[2],
        &o->pred[0], &o->pred[1], &o->pred[2], &o->lp, &o->correl, &o->accum, &o->swing, &o->rot,
        &o->axis, &o->stl, &o->pk, &o->bg, &o->rotrel, &o->cryst, &o->frac, &o->key, &o->mult,
        &o->lor, &o->gx, &o->gy, &o->chi, &o->other, &o->comp);
}

TEST_F(RfFileTest, LongLinesReadAsTheLibraryScanReadsThem) {
    std::string text;
    for (const RfReflection& r : randomRecords(2000, 8)) text += printedLongLine(r);
    // reals off the short way: more digits than a float holds, exponents, a bare point
    std::string odd = printedLongLine(fullRecord());
    // Replaces items 4 and 5, eight columns each. 16777217 is 2^24 + 1, which a float cannot hold,
    // so it has to round to 16777216.
    odd.replace(12, 16, "16777217 1.234e3");
    odd.replace(32, 8, "  -.5e-1");
    // 2^25 + 1, again one more than a float can hold; it rounds to 33554432.
    odd.replace(219, 8, "33554433");
    odd.replace(227, 8, "      5.");
    text += odd;
    spit("scanned.raw", text);
    const std::vector<RfReflection> v = readAll("scanned.raw");
    ASSERT_EQ(v.size(), 2001u);
    for (size_t n = 0; n < v.size(); ++n) {
        Scanned o{};
        // A line takes 256 bytes with its line feed, so line n starts at n * 256 and the scan gets
        // its 255 characters.
        ASSERT_EQ(scanLong(text.substr(n * 256, 255), &o), 39) << n;
        const RfReflection& r = v[n];
        const std::string at = "line " + std::to_string(n + 1);
        EXPECT_EQ(r.iHKLs.h(), o.h) << at;
        EXPECT_EQ(r.iHKLs.l(), o.l) << at;
        // Reals are compared exactly, here and below: the reader must round as the C library does,
        // not merely come close.
        EXPECT_EQ(r.fI, o.i) << at;
        EXPECT_EQ(r.fSigma, o.s) << at;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(r.cosI[i], o.cos[2 * i]) << at;
            EXPECT_EQ(r.cosD[i], o.cos[2 * i + 1]) << at;
            EXPECT_EQ(r.xyzObs[i], o.obs[i]) << at;
            EXPECT_EQ(r.xyzPred[i], o.pred[i]) << at;
        }
        EXPECT_EQ(r.status.bitmask(), static_cast<int>(o.status)) << at;
        EXPECT_EQ(r.fCorLPAF, o.lp) << at;
        EXPECT_EQ(r.fCorrel, o.correl) << at;
        EXPECT_EQ(r.fAccumTime, o.accum) << at;
        EXPECT_EQ(r.fSwing, o.swing) << at;
        EXPECT_EQ(r.fRot, o.rot) << at;
        EXPECT_EQ(r.iAxis, o.axis) << at;
        EXPECT_EQ(r.iSTL, o.stl) << at;
        EXPECT_EQ(r.iPkSum, o.pk) << at;
        EXPECT_EQ(r.iBgSum, o.bg) << at;
        EXPECT_EQ(r.fRotRel, o.rotrel) << at;
        EXPECT_EQ(r.iCryst, o.cryst) << at;
        EXPECT_EQ(r.fPkFrac, o.frac) << at;
        EXPECT_EQ(r.iKey, o.key) << at;
        EXPECT_EQ(r.iMult, o.mult) << at;
        EXPECT_EQ(r.fCorLorentz, o.lor) << at;
        EXPECT_EQ(r.fXYGeo.m_x, o.gx) << at;
        EXPECT_EQ(r.fXYGeo.m_y, o.gy) << at;
        EXPECT_EQ(r.fChi, o.chi) << at;
        EXPECT_EQ(r.fOtherAngle, o.other) << at;
        EXPECT_EQ(r.iComponentNum, o.comp) << at;
    }
    // The odd line is also checked against fixed numbers, so that the test does not rest on the
    // agreement of two readers alone.
    EXPECT_EQ(v[2000].fI, 16777216.0f);
    EXPECT_EQ(v[2000].fSigma, 1234.0f);
    EXPECT_EQ(v[2000].cosI[0], -0.05f);
    EXPECT_EQ(v[2000].fXYGeo.m_x, 33554432.0f);
    EXPECT_EQ(v[2000].fXYGeo.m_y, 5.0f);
}
TEST_F(RfFileTest, OlderAndShorterTextLinesReadWithTheirDefaults) {
    RfReflection w = fullRecord();
    const std::string line = write("full.raw", {w});
    ASSERT_EQ(line.size(), 256u);

    // ends after the other angle: component 1
    RfReflection r = readText("g251.raw", line.substr(0, 251) + "\n");
    // The 251 characters hold 38 items, all but the component, which then defaults to 1.
    EXPECT_EQ(r.iComponentNum, 1);
    EXPECT_FLOAT_EQ(r.fOtherAngle, w.fOtherAngle);
    EXPECT_FLOAT_EQ(r.fChi, w.fChi);

    // ends after the multiplicity
    r = readText("g213.raw", line.substr(0, 213) + "\r\n");
    // These 213 characters hold 33 items. The carriage return before the line feed must not count
    // as part of the line, or its length would fit none of the known ones.
    EXPECT_EQ(r.iMult, w.iMult);
    EXPECT_EQ(r.iKey, w.iKey);
    // Angles and the Lorentz factor default to 1, the fXYGeo members to 0.
    EXPECT_FLOAT_EQ(r.fChi, 1.0f);
    EXPECT_FLOAT_EQ(r.fOtherAngle, 1.0f);
    EXPECT_FLOAT_EQ(r.fCorLorentz, 1.0f);
    EXPECT_EQ(r.fXYGeo.m_x, 0.0f);
    EXPECT_EQ(r.iComponentNum, 1);
    // The status stands in columns 80 to 82, well before the cut, so it is read and not defaulted.
    EXPECT_EQ(r.status.bitmask(), 0x89);

    // a last line without a line feed is read
    r = readText("nolf.raw", line.substr(0, 255));
    EXPECT_EQ(r.iComponentNum, 2);

    // a short line that ends after sigma, and one after the batch
    r = readText("s28.hkl", "   1  -2   3  1234.5    12.3\n");
    EXPECT_EQ(r.iHKLs.k(), -2);
    EXPECT_EQ(r.iBatNo, 1);
    // A short line has no peak sum, so it is taken from the intensity without its fraction: 1234.5
    // gives 1234, and -0.7 below gives 0.
    EXPECT_EQ(r.iPkSum, 1234);
    EXPECT_EQ(r.cosD[2], 0.0f);
    EXPECT_EQ(r.iAxis, 2);
    EXPECT_EQ(r.xyzObs[0], 256.0f);
    // -1 is the key of a record that was read without one.
    EXPECT_EQ(r.iKey, -1);
    EXPECT_EQ(r.iComponentNum, 1);
    r = readText("s32.hkl", "   1  -2   3    -0.7     0.3   5\n");
    EXPECT_EQ(r.iPkSum, 0);
    EXPECT_EQ(r.iBatNo, 5);
    EXPECT_FLOAT_EQ(r.fI, -0.7f);
}

TEST_F(RfFileTest, MalformedTextLinesNameTheItemThatFailed) {
    const std::string line = write("full2.raw", {fullRecord()});
    std::string noComp = line.substr(0, 251) + "    \n";  // 255 characters, 38 items
    struct Case {
        const char* name;
        std::string text;
        int item;
    };
    // A blank line has no item at all, hence 0. A cut line names the item in which it ends: item
    // 33 fills columns 210 to 212, so 212 characters leave it one short, and 120 characters leave
    // one of item 19. In the .ram case six index columns of four are expected, so the fifth falls
    // on the end of the intensity.
    const Case kCases[] = {
        {"e1.raw", "\n", 0},
        {"e2.raw", "    \n", 0},
        {"e3.raw", noComp, 39},
        {"e4.raw", line.substr(0, 212) + "\n", 33},
        {"e5.raw", line.substr(0, 120) + "\n", 19},
        {"e6.raw", "   1   2   x\n", 3},
        {"e7.hkl", "   1  -2   3  1234.5    12.3   1 0.10000\n", 8},
        {"e8.ram", line, 5},  // "34.5" where an integer column ends
    };
    for (const Case& c : kCases) {
        spit(c.name, "! head\n" + c.text);
        int ier;
        RfFile* fp = rfOpen(c.name, "", "r", &ier, false);
        ASSERT_NE(fp, nullptr);
        if (std::string(c.name) == "e7.hkl") {
            // The form is known once the file is open, before a record has been read.
            EXPECT_EQ(fp->m_type, RF_HKL_SHORT);
        }
        RfReflection r;
        std::string what;
        EXPECT_EQ(rfCode([&] { rfReadLine(fp, &r); }, &what), 1) << c.name;
        EXPECT_NE(what.find("Bad item in reflection-file read; line#,item#,file= 2," +
                            std::to_string(c.item) + ","),
                  std::string::npos)
            << c.name << ": " << what;
        rfClose(fp);
    }
}
// Reads the file to its end; the read of its line `line` must be refused naming `item`.
void expectRefused(const std::string& name, const std::string& text, int line, int item) {
    spit(name, text);
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "r", &ier, false);
    // A failed ASSERT leaves only this function and the caller goes on with its next case. The
    // callers' SCOPED_TRACE tells which case it was.
    ASSERT_NE(fp, nullptr) << name;
    RfReflection r;
    std::string what;
    EXPECT_EQ(rfCode(
                  [&] {
                      // Reads good records until the bad one throws. If none is refused, the loop
                      // ends at the end of the file and the expected code 1 is missing.
                      while (rfReadLine(fp, &r) == 0) {
                      }
                  },
                  &what),
              1)
        << name;
    const std::string want =
        "Bad item in reflection-file read; line#,item#,file= " + std::to_string(line) + "," +
        std::to_string(item) + ",";
    EXPECT_NE(what.find(want), std::string::npos) << what;
    rfClose(fp);
}

// nidx is the number of index items and nitems that of all items in a line. With six indices
// instead of three, the items after them move up by three, so the long form's 39 items become 42.
struct TextForm {
    const char* name;
    bool force;  // the short form is written when asked for
    int nidx, nitems;
};
const TextForm kTextForms[] = {
    {"bad.raw", false, 3, 39}, {"bad.ram", false, 6, 42}, {"bad.hkl", true, 3, 12}};

TEST_F(RfFileTest, RealsThatDoNotConvertOrAreNotFiniteAreRefusedWithTheirLine) {
    // the real items, numbered as in the long form
    const int kReal[] = {4,  5,  7,  8,  9,  10, 11, 12, 14, 15, 16, 17, 18,
                         19, 20, 21, 22, 23, 24, 29, 31, 34, 35, 36, 37, 38};
    // The C library converts nan and inf without complaint, so they need a check of their own.
    // 1e39 is beyond the largest float, about 3.4e38; "1.2.3" and "4x" leave characters unread,
    // and "." has no digit. The longest text has five characters, which just fits the narrowest
    // real column of the long form.
    const char* const kBad[] = {"nan", "-NaN", "inf", "-inf", "INF", "1e39", "1.2.3", "4x", "."};
    for (const TextForm& f : kTextForms) {
        const std::string line = write(f.name, {fullRecord()}, 0, f.force);
        const std::vector<int> widths = formWidths(f.nidx, f.nitems);
        for (int real : kReal) {
            // Item 4 of the long form is item 7 with six indices. The short form ends at item 12,
            // so higher items are skipped there.
            const int k = real + f.nidx - 3;
            if (k > f.nitems) continue;
            for (const char* bad : kBad) {
                SCOPED_TRACE(std::string(f.name) + " item " + std::to_string(k) + " " + bad);
                // The good line before the bad one shows that the number is counted, and the one
                // after it that reading stops at the damage.
                expectRefused(f.name, line + withItem(line, widths, k, bad) + line, 2, k);
            }
        }
    }
}

// A NUL byte ended the scan of a line there: an item cut by one read as the digits before it,
// and in the last item the line was taken as whole ("  1<NUL>" for "  10"). A line holding one
// is refused naming the line and the item whose columns hold it, a comment line too.
TEST_F(RfFileTest, ALineHoldingANulByteIsRefusedWithTheItemThatHoldsIt) {
    using namespace std::string_literals;
    for (const TextForm& f : kTextForms) {
        const std::string line = write(f.name, {fullRecord()}, 0, f.force);
        const std::vector<int> widths = formWidths(f.nidx, f.nitems);
        // Covers integer and real items alike, since a NUL can cut either short. The s suffix is
        // needed because a plain literal would end at the NUL and the byte would not reach the
        // file.
        for (int k = 1; k <= f.nitems; ++k) {
            SCOPED_TRACE(std::string(f.name) + " item " + std::to_string(k));
            expectRefused(f.name, line + withItem(line, widths, k, "1\0"s) + line, 2, k);
        }
        SCOPED_TRACE(std::string(f.name) + " comment");
        // The NUL is the fourth character of the comment, which falls in the four columns of item
        // 1.
        expectRefused(f.name, line + "! c\0\n"s + line, 2, 1);
    }
    const std::string good =
        "<REFLECTION NR=\"1\">\n<INDEX H=\"1\" K=\"-2\" L=\"3\"/>\n"
        "<INTENSITY I=\"123.5\" SIGMA=\"4.25\"/>\n</REFLECTION>\n";
    for (const std::string& bad :
         {"<INTENSITY I=\"12\0"
          "3.5\" SIGMA=\"4.25\"/>"s,
          "<INDEX H=\"1\" K=\"-2\" L=\"3\"/>\0<IMPACT ROT=\"5\"/>"s, "<REFLECTION NR=\"2\">\0"s}) {
        SCOPED_TRACE(bad);
        expectRefused("nul.y", good + "<REFLECTION NR=\"2\">\n" + bad + "\n</REFLECTION>\n", 6, 0);
    }
}

TEST_F(RfFileTest, ValuesOutsideTheirFieldsRangeAreRefusedWithTheirLine) {
    struct Case {
        int item;  // numbered as in the long form
        const char* text;
    };
    // direction cosines lie within -1..1, status bits are never negative, integers fit 32 bits
    const Case kCases[] = {{7, "1.00001"},      {8, "-1.0001"},      {12, "2"},
                           {11, "-1e3"},        {13, "-1"},          {13, "1g"},
                           {32, "99999999999"}, {32, "-2147483649"}, {27, "99999999x"},
                           {1, "1-2"},          {6, "1.5"}};
    for (const TextForm& f : kTextForms) {
        const std::string line = write(f.name, {fullRecord()}, 0, f.force);
        const std::vector<int> widths = formWidths(f.nidx, f.nitems);
        for (const Case& c : kCases) {
            // Only the items after the indices shift with the form; items 1 to 3 are indices in
            // all three.
            const int k = c.item + (c.item > 3 ? f.nidx - 3 : 0);
            if (k > f.nitems) continue;
            SCOPED_TRACE(std::string(f.name) + " item " + std::to_string(k) + " " + c.text);
            expectRefused(f.name, line + line + withItem(line, widths, k, c.text), 3, k);
        }
    }
    // the edges of the ranges are read
    std::string line = write("edge.raw", {fullRecord()});
    const std::vector<int> widths = formWidths(3, 39);
    // The limits themselves belong to the range, so exactly 1 and -1 must pass where 1.00001 is
    // refused.
    line = withItem(line, widths, 7, "1.00000");
    line = withItem(line, widths, 12, "-1.00000");
    line = withItem(line, widths, 13, "fff");
    // The smallest int takes 11 characters and fills the key's column completely, leaving no blank
    // before it.
    line = withItem(line, widths, 32, "-2147483648");
    const RfReflection r = readText("edge.raw", line);
    EXPECT_EQ(r.cosI[0], 1.0f);
    EXPECT_EQ(r.cosD[2], -1.0f);
    EXPECT_EQ(r.status.bitmask(), 0xfff);
    EXPECT_EQ(r.iKey, INT_MIN);
}

TEST_F(RfFileTest, EveryLineOfAFileHasTheLengthOfItsFirstRecord) {
    // Lines are kept without their line feed, so that cases can cut or extend them; the loop below
    // adds it again.
    const std::string l = write("gen.raw", {fullRecord()}).substr(0, 255);
    const std::string s = write("gen.hkl", {fullRecord()}, 0, true).substr(0, 80);
    const std::string m = write("gen.ram", {fullRecord(true)}).substr(0, 267);
    const std::string l251 = l.substr(0, 251), l213 = l.substr(0, 213);
    const std::string s32 = s.substr(0, 32), s28 = s.substr(0, 28);
    struct Case {
        const char* what;
        const char* name;
        std::vector<std::string> lines;
        int line, item;
    };
    // The item named is the first one by which a line departs from the file's form. In a file of
    // 213 characters a line of 255 goes wrong at item 34, the first beyond its 33; in one of 255 a
    // line of 251 lacks item 39. A cut inside a number names that number: 247 characters end
    // within item 38, which fills columns 243 to 250.
    const Case kCases[] = {
        // long form: the generation of the first record holds for the whole file
        {"cut at 221 among full lines", "g.raw", {l, l.substr(0, 221), l}, 2, 35},
        {"251 among 255", "g.raw", {l, "!", l251, l}, 3, 39},
        {"255 among 251", "g.raw", {l251, l}, 2, 39},
        {"255 among 213", "g.raw", {l213, l213, l}, 3, 34},
        {"213 among 251", "g.raw", {l251, l213}, 2, 34},
        {"cut inside the last number", "g.raw", {l251, l.substr(0, 247), l251}, 2, 38},
        {"cut inside the component", "g.raw", {l, l.substr(0, 254)}, 2, 39},
        {"overlong", "g.raw", {l, l + "xyz", l}, 2, 39},  // "2xyz" in the last column
        {"overlong first line", "g.raw", {l + "1", l}, 1, 40},
        {"overlong beyond the line room", "g.raw", {l, l + std::string(150, ' ') + "9"}, 2, 40},
        // short form: the variant of the first record holds
        {"garbage after the batch", "g.hkl", {s, s32 + " garbage", s}, 2, 7},
        {"garbage after the batch of the first line", "g.hkl", {s32 + "x0.10000"}, 1, 7},
        {"garbage after sigma", "g.hkl", {s28 + "1x", s28}, 1, 6},
        {"32 among 80", "g.hkl", {s, s32, s}, 2, 7},
        {"80 among 32", "g.hkl", {s32, s}, 2, 7},
        {"32 among 28", "g.hkl", {s28, s28, s32}, 3, 6},
        {"cut inside the last cosine", "g.hkl", {s, s.substr(0, 79)}, 2, 12},
        {"overlong short line", "g.hkl", {s, s + "5"}, 2, 13},
        // a first record that is none of the variants, not even from its first item
        {"first index not a number", "g.hkl", {"  1e308" + s.substr(4), s}, 1, 1},
        {"first index of a lone line not a number", "g.hkl", {"-inf" + s.substr(4)}, 1, 1},
        // modulated form: one generation only
        {"overlong modulated line", "g.ram", {m, m + "7"}, 2, 43},
        {"cut modulated line", "g.ram", {m, m.substr(0, 261)}, 2, 42},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::string text;
        for (const std::string& line : c.lines) text += line + "\n";
        expectRefused(c.name, text, c.line, c.item);
    }
}

TEST_F(RfFileTest, FilesOfEveryGenerationAreReadWhole) {
    RfReflection a = fullRecord(), b = fullRecord();
    // Values unlike those of the first record, among them an index that fills its four columns, a
    // negative intensity and a negative component. They show that nothing is carried over from one
    // line to the next.
    b.iHKLs = HKLs(-999, 12, 0, 0, 0, 0);
    b.fI = -0.05f;
    b.fSigma = 0.5f;
    b.iMult = 12;
    b.fOtherAngle = 123.5f;
    b.iComponentNum = -1;
    const std::string la = write("va.raw", {a}).substr(0, 255);
    const std::string lb = write("vb.raw", {b}).substr(0, 255);
    const std::string sa = write("va.hkl", {a}, 0, true).substr(0, 80);
    const std::string sb = write("vb.hkl", {b}, 0, true).substr(0, 80);
    struct Case {
        const char* name;
        size_t len;  // characters of each record line kept
        bool longForm;
        int nitems;
    };
    // Each length ends exactly after a whole item, and nitems tells which members the line can
    // give; the others must come out with their defaults.
    const Case kCases[] = {{"v255.raw", 255, true, 39}, {"v251.raw", 251, true, 38},
                           {"v213.raw", 213, true, 33}, {"v80.hkl", 80, false, 12},
                           {"v32.hkl", 32, false, 6},   {"v28.hkl", 28, false, 5}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string& x = c.longForm ? la : sa;
        const std::string& y = c.longForm ? lb : sb;
        // comments, a carriage return, trailing blanks and a last line without a line feed
        spit(c.name, "! made by hand\n" + x.substr(0, c.len) + "\r\n" + y.substr(0, c.len) +
                         "   \n!\n" + x.substr(0, c.len) + " \t\n" + y.substr(0, c.len));
        int lines = 0, refls = 0;
        const std::vector<RfReflection> v = readAll(c.name, &lines, &refls);
        ASSERT_EQ(v.size(), 4u);
        // Six lines with the two comments, of which four are records.
        EXPECT_EQ(lines, 6);
        EXPECT_EQ(refls, 4);
        for (size_t k = 0; k < v.size(); ++k) {
            const RfReflection& w = k % 2 == 0 ? a : b;
            const RfReflection& r = v[k];
            EXPECT_EQ(r.iHKLs.h(), w.iHKLs.h());
            EXPECT_EQ(r.iHKLs.k(), w.iHKLs.k());
            EXPECT_FLOAT_EQ(r.fI, w.fI);
            EXPECT_FLOAT_EQ(r.fSigma, w.fSigma);
            // With five items the line ends after sigma and the batch defaults to 1.
            EXPECT_EQ(r.iBatNo, c.nitems == 5 ? 1 : w.iBatNo);
            EXPECT_FLOAT_EQ(r.cosD[1], c.nitems >= 12 ? w.cosD[1] : 0.0f);
            if (!c.longForm) {
                EXPECT_EQ(r.iComponentNum, 1);
                EXPECT_EQ(r.iKey, -1);
                // A short line has none of the members checked below.
                continue;
            }
            EXPECT_EQ(r.iKey, w.iKey);
            EXPECT_EQ(r.iMult, w.iMult);
            // The text line gives back only the low eight status bits of the record that was
            // written.
            EXPECT_EQ(r.status.bitmask(), w.status.bitmask() & 0xff);
            EXPECT_FLOAT_EQ(r.fCorLorentz, c.nitems >= 38 ? w.fCorLorentz : 1.0f);
            EXPECT_FLOAT_EQ(r.fOtherAngle, c.nitems >= 38 ? w.fOtherAngle : 1.0f);
            EXPECT_FLOAT_EQ(r.fChi, c.nitems >= 38 ? w.fChi : 1.0f);
            EXPECT_EQ(r.iComponentNum, c.nitems == 39 ? w.iComponentNum : 1);
        }
    }
}
TEST_F(RfFileTest, BinaryFieldsOutsideTheirRangeAreRefusedWithTheirRecord) {
    // The bytes of one whole record, used as a template whose fields are overwritten at fixed
    // offsets.
    const std::string rec = write("range._rb", {fullRecord()});
    struct Case {
        int off;   // a little-endian field
        int size;  // 2 or 4 bytes
        int value;
        int item;
    };
    // Cosines are stored as integers in units of 1/100000, so 100001 stands for 1.00001. INT_MIN
    // is tried because it has no positive counterpart, which would defeat a check by absolute
    // value. A status of -1 or -32768 has the sign bit set.
    const Case kCases[] = {{24, 4, 100001, 7},   {40, 4, -100001, 10}, {32, 4, INT_MIN, 11},
                           {44, 4, 1 << 30, 12}, {10, 2, -32768, 13},  {10, 2, -1, 13}};
    for (const Case& c : kCases) {
        std::string bad = rec;
        // Writes the low byte first whatever the byte order of the machine. The cast to unsigned
        // keeps the shift of a negative value well defined: -1 in two bytes becomes ff ff.
        for (int i = 0; i < c.size; ++i)
            bad[static_cast<size_t>(c.off + i)] =
                static_cast<char>(static_cast<uint32_t>(c.value) >> (8 * i));
        SCOPED_TRACE(c.item);
        // Two good records come first, so the damaged one is number 3; in a binary file the line
        // number counts records.
        expectRefused("range._rb", rec + rec + bad + rec, 3, c.item);
    }
    // the edges are read
    std::string edge = rec;
    for (int i = 0; i < 4; ++i)
        edge[static_cast<size_t>(24 + i)] = static_cast<char>(100000 >> (8 * i));
    // The bytes ff 7f are 0x7fff, the largest status without the sign bit.
    edge[10] = static_cast<char>(0xff);
    edge[11] = 0x7f;
    spit("edge._rb", edge);
    const std::vector<RfReflection> v = readAll("edge._rb");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_FLOAT_EQ(v[0].cosI[0], 1.0f);
    EXPECT_EQ(v[0].status.bitmask(), 0x7fff);
}

TEST_F(RfFileTest, XmlValuesThatDoNotConvertAreRefusedWithTheirLine) {
    const std::string good =
        "<REFLECTION NR=\"1\">\n"
        "<INDEX H=\"1\" K=\"-2\" L=\"3\"/>\n"
        "<CORRECTIONS LP=\"0.75\"/>\n"
        "<INTENSITY I=\"123.5\" SIGMA=\"4.25\"/>\n"
        "<IMPACT ROT=\"-12.5\"/>\n"
        "</REFLECTION>\n";
    struct Case {
        const char* line;
        int item;  // numbered as in the long form
    };
    // The whole value has to be a decimal number, so "12abc", an empty or blank value and "0x10"
    // are refused, and an index must be an integer within 32 bits. An attribute that is absent is
    // no error by itself, as the line without L shows: the item named is K.
    const Case kCases[] = {
        {"<INTENSITY I=\"nan\" SIGMA=\"4.25\"/>", 4},
        {"<INTENSITY I=\"1\" SIGMA=\"inf\"/>", 5},
        {"<INTENSITY I=\"abc\"/>", 4},
        {"<INTENSITY I=\"12abc\"/>", 4},
        {"<INTENSITY I=\"\"/>", 4},
        {"<INTENSITY I=\"1e39\"/>", 4},
        {"<CORRECTIONS LP=\"-inf\"/>", 20},
        {"<IMPACT ROT=\"1.2.3\"/>", 24},
        {"<INDEX H=\"1.5\" K=\"0\" L=\"0\"/>", 1},
        {"<INDEX H=\"1\" K=\"99999999999\"/>", 2},
        {"<INDEX L=\" \"/>", 3},
        {"<INDEX H=\"0x10\"/>", 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        expectRefused("bad.y",
                      good + "<REFLECTION NR=\"2\">\n<INDEX H=\"1\" K=\"1\" L=\"1\"/>\n" + c.line +
                          "\n</REFLECTION>\n" + good,
                      9, c.item);
    }
    // blanks around a value and a plus sign are read; an overlong line is read whole
    spit("long.y",
         "<REFLECTION NR=\"1\">\n<INDEX H=\" +4 \" K=\"-5\" L=\"6\"/>\n<INTENSITY I=\"2\"" +
             std::string(400, ' ') + "SIGMA=\" 0.5\"/>\n</REFLECTION>\n");
    const std::vector<RfReflection> v = readAll("long.y");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].iHKLs.h(), 4);
    EXPECT_FLOAT_EQ(v[0].fI, 2.0f);
    // SIGMA stands behind 400 blanks, so it is found only if the line is not cut to a fixed
    // length.
    EXPECT_FLOAT_EQ(v[0].fSigma, 0.5f);
}

TEST_F(RfFileTest, ZeroIndicesEndAShortFile) {
    spit("end.hkl",
         "   1   2   3   100.0     1.0\n   0   0   0    0.00    0.00\n   4   5   6   1.0   1.0\n");
    int lines = 0, refls = 0;
    const std::vector<RfReflection> v = readAll("end.hkl", &lines, &refls);
    // The record after the zero indices must not be read, although it is well formed.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(refls, 1);
    RfFile* fp = open("end.hkl", "r");
    RfReflection r;
    EXPECT_EQ(rfReadLine(fp, &r), 0);
    EXPECT_EQ(rfReadLine(fp, &r), -1);
    // The end holds: a further read gives -1 again and does not go on to the line after the zeros.
    EXPECT_EQ(rfReadLine(fp, &r), -1);
    // Rewinding has to clear the end that the zero indices set, or the next read would still
    // return -1.
    EXPECT_EQ(fp->rewind(), 0);
    EXPECT_EQ(rfReadLine(fp, &r), 0);
    EXPECT_EQ(r.iHKLs.l(), 3);
    rfClose(fp);
}

TEST_F(RfFileTest, StatusBitsAndCommentsOnRead) {
    // every bit of a long line's status field is unpacked, whatever wrote it
    std::string line = write("st.raw", {fullRecord()});
    // Columns 80 to 82 are item 13. The value 1ff sets nine bits, and each must turn up as one of
    // the nine flags below.
    line.replace(80, 3, "1ff");
    spit("st.raw", "!c1\n" + line + "!c2\n");
    int lines = 0, refls = 0;
    std::vector<RfReflection> v = readAll("st.raw", &lines, &refls);
    ASSERT_EQ(v.size(), 1u);
    for (int f : {3, 2, 1, 14, 16, 13, 9, 4, 8}) EXPECT_TRUE(v[0].status.isSet(f)) << f;
    EXPECT_EQ(v[0].status.nset(), 9);
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(refls, 1);

    // flags 7, 15 and 17 never travel, in any form
    RfReflection r = fullRecord();
    // Set on purpose before writing, so that finding them clear afterwards shows they were dropped
    // on the way.
    for (int f : {7, 15, 17}) r.status.set(f);
    for (const char* name : {"fl.raw", "fl.ram", "fl._rb"}) {
        write(name, {r});
        v = readAll(name);
        ASSERT_EQ(v.size(), 1u);
        for (int f : {7, 15, 17}) EXPECT_TRUE(v[0].status.isClear(f)) << name << f;
    }

    // binary comment records are skipped and counted as lines
    std::string bytes = slurp("fl._rb");
    // As long as a binary record, since the file is read in pieces of one fixed size and a comment
    // of another length would shift all that follows.
    std::string comment(114, 'c');
    spit("cm._rb", comment + bytes + comment);
    v = readAll("cm._rb", &lines, &refls);
    EXPECT_EQ(v.size(), 1u);
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(refls, 1);

    // a last binary record cut short is damage
    spit("cut._rb", bytes + bytes.substr(0, 100));
    RfFile* fp = open("cut._rb", "r");
    // The whole record is read first; the 100 bytes left over must then raise an error instead of
    // passing for the end of the file. The item is 0 because no single field is at fault.
    EXPECT_EQ(rfReadLine(fp, &r), 0);
    std::string what;
    EXPECT_EQ(rfCode([&] { rfReadLine(fp, &r); }, &what), 1);
    EXPECT_NE(what.find("line#,item#,file= 2,0,"), std::string::npos) << what;
    rfClose(fp);
}

TEST_F(RfFileTest, XmlElementsGiveRecordsByTheirTags) {
    spit("in.y",
         "<?xml version=\"1.0\"?>\n"
         "<REFLECTION NR=\"1\">\n"
         "<INDEX H=\"1\" K=\"-2\" L=\"3\"/>\n"
         "<index H=\"4\" K=\"5\" L=\"6\"/>\n"
         "<IMAGE NAME=\"/data/run/mysample_03_0042.qfrm\"/>\n"
         "<CORRECTIONS LP=\"0.75\"/>\n"
         "<intensity I=\"123.5\" SIGMA=\"4.25\"/>\n"
         "<IMPACT ROT=\"-12.5\" X=\"3\"/>\n"
         "</REFLECTION>\n"
         "<reflection nr=\"2\">\n"
         "<IMAGE NAME=\"0007.QFRM\"/>\n"
         "<INTENSITY I=\"9\" sigma=\"2\"/>\n"
         "</reflection>\n"
         "<REFLECTION NR=\"3\">\n"
         "</REFLECTION>\n"
         "<REFLECTION NR=\"4\">\n"
         "<IMAGE NAME=\"frame_01_0001.img\"/>\n"
         "<IMAGE NAME=\"ab.qfrm\"/>\n"
         "</REFLECTION>\n"
         "  <REFLECTION NR=\"5\">\n"
         "  <INDEX H=\"9\" K=\"9\" L=\"9\"/>\n"
         "  </REFLECTION>\n");
    int lines = 0, refls = 0;
    const std::vector<RfReflection> v = readAll("in.y", &lines, &refls);
    ASSERT_EQ(v.size(), 4u);  // the indented element is not seen
    // Skipped lines count too, among them the XML declaration and the three indented ones at the
    // end.
    EXPECT_EQ(lines, 22);
    EXPECT_EQ(refls, 4);
    EXPECT_EQ(v[0].iHKLs.h(), 4);  // the last INDEX line holds
    EXPECT_EQ(v[0].iHKLs.l(), 6);
    // The image name ending in _03_0042.qfrm gives batch 3 and frame 42. The frame coordinate
    // counts from zero, hence 41.
    EXPECT_EQ(v[0].iBatNo, 3);
    EXPECT_FLOAT_EQ(v[0].xyzObs[2], 41.0f);
    EXPECT_FLOAT_EQ(v[0].fCorLPAF, 0.75f);
    EXPECT_FLOAT_EQ(v[0].fI, 123.5f);
    EXPECT_FLOAT_EQ(v[0].fSigma, 4.25f);
    EXPECT_FLOAT_EQ(v[0].fRot, -12.5f);
    // Component and key stay 0 here, unlike the 1 and -1 that a short text line gets.
    EXPECT_EQ(v[0].iComponentNum, 0);
    EXPECT_EQ(v[0].iKey, 0);
    EXPECT_FLOAT_EQ(v[1].xyzObs[2], 6.0f);
    // The name 0007.QFRM has a frame number, 7 giving 6, but no part for the batch. The ending is
    // accepted in capitals.
    EXPECT_EQ(v[1].iBatNo, 0);
    EXPECT_FLOAT_EQ(v[1].fI, 9.0f);
    EXPECT_EQ(v[1].fSigma, 0.0f);  // attribute names keep their case
    // An element without content still counts as a record, with its members zero.
    EXPECT_EQ(v[2].fI, 0.0f);
    EXPECT_EQ(v[2].iHKLs.h(), 0);
    // Neither name gives a frame: one does not end in .qfrm, the other has no digits before it.
    EXPECT_EQ(v[3].xyzObs[2], 0.0f);
    EXPECT_EQ(v[3].iBatNo, 0);
}

TEST(RfGetItemXML, TakesTheQuotedValueOfTheNamedAttribute) {
    std::string s = "keep";
    EXPECT_TRUE(rfGetItemXML("<A XNAME=\"x\" NAME=\"f.qfrm\"/>", "NAME", &s));
    EXPECT_EQ(s, "x");  // the first occurrence, anywhere in the line
    // Without a closing quote the value runs to the end of the line.
    EXPECT_TRUE(rfGetItemXML("<A NAME=\"open", "NAME", &s));
    EXPECT_EQ(s, "open");
    s = "keep";
    // The name has to match in case and be followed directly by the equals sign. When it is not
    // found, the caller's value stays as it was.
    EXPECT_FALSE(rfGetItemXML("<A name=\"x\"/>", "NAME", &s));
    EXPECT_FALSE(rfGetItemXML("<A NAME = \"x\"/>", "NAME", &s));
    EXPECT_EQ(s, "keep");
    float f = 5.0f;
    // This conversion takes the number at the start and ignores the rest, whereas reading a record
    // refuses a value such as "12abc".
    EXPECT_TRUE(rfGetItemXML("<I I=\" -1.5e2xyz\"/>", "I", &f));
    EXPECT_FLOAT_EQ(f, -150.0f);
    // True says that the attribute was found, not that it holds a number; text without one gives
    // 0.
    EXPECT_TRUE(rfGetItemXML("<I I=\"abc\"/>", "I", &f));
    EXPECT_EQ(f, 0.0f);
    f = 5.0f;
    EXPECT_FALSE(rfGetItemXML("<I J=\"1\"/>", "I", &f));
    EXPECT_EQ(f, 5.0f);
    int i = 5;
    EXPECT_TRUE(rfGetItemXML("<I H=\"-12\"/>", "H", &i));
    EXPECT_EQ(i, -12);
    EXPECT_TRUE(rfGetItemXML("<I H=\"\"/>", "H", &i));
    EXPECT_EQ(i, 0);
    i = 5;
    // 4294967298 is 2^32 + 2, so keeping only the low 32 bits would give 2.
    EXPECT_TRUE(rfGetItemXML("<I H=\"4294967298\"/>", "H", &i));
    EXPECT_EQ(i, 0) << "beyond an int: no number, not 2";
}

}  // namespace
