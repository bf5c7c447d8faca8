// Reading frames: FORMAT 100 against worked examples and its faults, FORMAT 86 records and
// their agreement with the marker pixels, the header reader of every layout, the sizes and
// lengths checked before memory is used, the pooled decoding at every thread count, and damaged
// files, which give errors and never faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/xrayc/fra_test_util.h"
#include "tests/xrayc/pool_threads.h"
#include "xrayc/err_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using namespace fratest;

struct VallorFile {
    int rows, cols, b, u, NU, N16, N32, B;
    std::string pixels, uf, t16, t32;  // section values, unpadded
};

std::string makeVallor(const VallorFile& v) {
    XCHdr h;
    h.init("raw vallor", v.rows, v.cols);
    h.put(xrayc::hdrFORMAT, 100);
    const int pb[2] = {v.b, v.u};
    h.put(xrayc::hdrNPIXELBYTES2, pb, 2);
    const int nov[3] = {v.NU, v.N16, v.N32};
    h.put(xrayc::hdrNOVERFLOWS3, nov, 3);
    const int nexp[5] = {1, 20000, v.B, 1, 0};
    h.put(xrayc::hdrNEXP5, nexp, 5);
    return headerBytes(h) + v.pixels + pad16(v.uf) + pad16(v.t16) + pad16(v.t32);
}

// A FORMAT 86 file with b-byte pixels and ASCII overflow records.
std::string makeKuvoi(int rows, int cols, int b, const std::string& pixels,
                      const std::vector<std::string>& records, int nDeclared = -1) {
    XCHdr h;
    h.init("raw kuvoi", rows, cols);
    h.put(xrayc::hdrFORMAT, 86);
    h.put(xrayc::hdrNPIXELBYTES, b);
    h.put(xrayc::hdrNOVERFLOWS, nDeclared >= 0 ? nDeclared : static_cast<int>(records.size()));
    std::string section;
    for (const std::string& r : records) section += r;
    section.resize(section.empty() ? 512 : (section.size() + 511) / 512 * 512, '\0');
    return headerBytes(h) + pixels + section;
}
TEST_F(FrameFiles, Format100WorkedExampleGivesThePixelValues) {
    VallorFile v{1,
                 4,
                 1,
                 1,
                 2,
                 1,
                 1,
                 32,
                 std::string("\0\5\xff\0", 4),
                 std::string("\14\36", 2),
                 le16(65535),
                 le32(70000)};
    const std::string p = put("example.qfrm", makeVallor(v));
    XCFrame<unsigned int> fr;  // empty: reading sizes it
    readInto(p, &fr);
    EXPECT_EQ(std::vector<uint32_t>(fr.begin(), fr.end()),
              (std::vector<uint32_t>{12, 37, 70032, 30}));
    EXPECT_EQ(fr.nx(), 4);
    EXPECT_EQ(fr.ny(), 1);
    EXPECT_EQ(fr.header().geti(xrayc::hdrNPIXELBYTES), 4);
    EXPECT_EQ(fr.header().geti(xrayc::hdrNOVERFLOWS), 0);
    EXPECT_EQ(fr.header().geti(xrayc::hdrWORDORDER), 0);
    EXPECT_EQ(fr.header().geti(xrayc::hdrLONGORDER), 0);
    EXPECT_EQ(xrayc::fraOpenFormat(), xrayc::frmKUVOI);
}

TEST_F(FrameFiles, Format100FaultsAreTheirErrors) {
    const std::string px("\0\5\xff\0", 4);
    struct Case {
        const char* what;
        VallorFile v;
        int want;
    };
    std::string nzPad = makeVallor(
        {1, 4, 1, 1, 2, 1, 1, 32, px, std::string("\14\36", 2), le16(65535), le32(70000)});
    // The 16-bit table sits after the 16 bytes of the underflow section.
    nzPad[7680 + 4 + 16 + 5] = 1;
    const std::string p = put("nzpad.qfrm", nzPad);
    XCFrame<unsigned int> fr;
    EXPECT_EQ(errCode([&] { readInto(p, &fr); }), fraCode(27));

    const Case kCases[] = {
        {"no underflow stage", {1, 2, 1, 1, -1, 0, 0, 32, std::string("\0\7", 2), "", "", ""}, 0},
        {"declared no underflows",
         {1, 2, 1, 1, 0, 0, 0, 32, std::string("\0\7", 2), "", "", ""},
         31},
        {"too few 255 markers",
         {1, 3, 1, 1, -1, 3, 0, 0, std::string("\xff\1\xff", 3), le16(1) + le16(2) + le16(3), "",
          ""},
         29},
        {"16-bit table with two-byte pixels",
         {1, 1, 2, 1, -1, 1, 0, 0, le16(7), "", le16(9), ""},
         29},
        {"32-bit count with four-byte pixels", {1, 1, 4, 1, -1, 0, 1, 0, le32(7), "", "", ""}, 30},
        {"three-byte pixels", {1, 1, 3, 1, -1, 0, 0, 0, "abc", "", "", ""}, 16},
        {"underflow width 3", {1, 1, 1, 3, 1, 0, 0, 0, std::string(1, '\0'), "abc", "", ""}, 25},
    };
    for (const Case& c : kCases) {
        const std::string q = put("fault.qfrm", makeVallor(c.v));
        XCFrame<unsigned int> f;
        EXPECT_EQ(errCode([&] {
                      readInto(q, &f);
                      throw xrayc::XCErr();
                  }),
                  c.want == 0 ? 0 : fraCode(c.want))
            << c.what;
        if (c.want == 0) {
            EXPECT_EQ(f.az(0), 0u);
            EXPECT_EQ(f.az(1), 7u);  // no baseline added
        }
    }
    XCFrame<unsigned short> narrow;
    const std::string q32 =
        put("n32.qfrm", makeVallor({1, 1, 2, 1, -1, 0, 1, 0, le16(65535), "", "", le32(70000)}));
    EXPECT_EQ(errCode([&] { readInto(q32, &narrow); }), fraCode(28));
}

TEST_F(FrameFiles, Format86RecordsFillTheTable) {
    const int side = 1024;
    std::string px(static_cast<size_t>(side) * side, '\x07');
    px[123] = '\xff';
    const std::string p = put("old.qfrm", makeKuvoi(side, side, 1, px, {"      300    123"}));
    XCFrame<unsigned int> wide;
    readInto(p, &wide);
    EXPECT_EQ(wide.az(123), 300u);
    EXPECT_EQ(wide.az(124), 7u);
    EXPECT_EQ(wide.header().geti(xrayc::hdrNOVERFLOWS), 0);
    EXPECT_EQ(wide.header().geti(xrayc::hdrNPIXELBYTES), 4);

    XCFrame<unsigned char> narrow;
    readInto(p, &narrow);
    EXPECT_EQ(narrow.az(123), 255);
    EXPECT_EQ(narrow.header().geti(xrayc::hdrNOVERFLOWS), 1);
    EXPECT_EQ(narrow.ovtable()[0].intensity, 300u);
    EXPECT_EQ(narrow.ovtable()[0].offset, 123);
    EXPECT_EQ(narrow.val(123), 300u);
}

TEST_F(FrameFiles, Format86LargeFramesUseTheEightEightSplit) {
    XCFrame<unsigned char> fr("big", 4096, 4096);
    fr.set(5);
    fr.az(16000000) = 255;
    fr.ovtable()[0] = OvEntry{12345678, 16000000, 0, 0};
    fr.header().put(xrayc::hdrNOVERFLOWS, 1);
    const std::string p = path("big86.qfrm");
    writeTo(p, &fr, xrayc::KUVOI);
    const std::string bytes = slurp(p);
    const size_t rec = 7680 + static_cast<size_t>(4096) * 4096;
    EXPECT_EQ(bytes.substr(rec, 16), "1234567816000000");
    XCFrame<unsigned char> back;
    readInto(p, &back);
    EXPECT_EQ(back.val(16000000), 12345678u);
    EXPECT_EQ(back.az(0), 5);
}

TEST_F(FrameFiles, ShortHeadersReadWithoutTheLastHeaderInTheBuffer) {
    // A file cut after seven of its 15 header blocks: the header alone is read, and what the
    // file does not hold reads as blank.
    XCHdr h;
    h.init("short", 4, 4);
    h.put(xrayc::hdrFORMAT, 86);
    h.put(xrayc::hdrNPIXELBYTES, 1);
    const std::string p = put("short.qfrm", std::string(h.data(), 7 * 512));
    XCFrame<unsigned int> fr("previous frame", 4, 4);
    XCFile f = xrayc::fraOpen(p, "", "rb");
    fr.readHeader(f);
    xrayc::fraClose(f);
    EXPECT_EQ(fr.header().geti(xrayc::hdrNROWS), 4);
    // The records beyond the file are blank, not those of the frame read before.
    EXPECT_EQ(std::string(fr.header().data() + 80 * 90, 80), std::string(80, ' '));
}

// The header is loaded as 15 blocks and its items fill them; the pixels start after HDRBLKS
// blocks and the tables follow them, padded as their layout says. A count below the blocks the
// items fill, or a file whose length is not that of its header, pixels and padded tables, is
// refused; a larger header the file really holds, and the padding, are read.
TEST_F(FrameFiles, HeaderBlocksAndFileLengthMustAgreeWithTheLayout) {
    std::string px(16, '\0');
    for (int k = 0; k < 16; ++k) px[static_cast<size_t>(k)] = static_cast<char>(10 + k);
    const std::string kuvoi = makeKuvoi(4, 4, 1, px, {});  // 512 zero bytes after the pixels
    // 33 records of 16 bytes fill two blocks: pixel 5 and the 32 pixels after the first 16
    // hold the marker, each with its record
    std::vector<std::string> records{"      300      5"};
    for (int k = 16; k < 48; ++k) records.push_back("      400     " + std::to_string(k));
    std::string px5 = px;
    px5[5] = '\xff';
    const std::string kuvoi33 = makeKuvoi(4, 12, 1, px5 + std::string(32, '\xff'), records);
    const std::string vallor = makeVallor({4, 4, 1, 1, -1, 0, 0, 0, px, "", "", ""});
    // the header the project writes, but saying blocks other than the ones it holds
    const auto blocks = [](std::string b, int n) {
        XCHdr(b.data()).put(xrayc::hdrHEADERBLOCKS, n);
        return b;
    };
    // a header of n blocks really held: the 15 the reader loads and blank ones after
    const auto larger = [&](const std::string& b, int n) {
        std::string l = blocks(b, n);
        l.insert(7680, static_cast<size_t>(n - 15) * 512, ' ');
        return l;
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* refusal;  // in the error's text; nullptr: read
        uint32_t at5 = 0;     // pixel 5 as read (0, 10, ... 15 hold 10, 11, ... 25)
    };
    const Case kCases[] = {
        {"format 100 saying 5 blocks", blocks(vallor, 5), "HDRBLKS 5 is below the 15"},
        {"format 86 saying 5 blocks", blocks(kuvoi, 5), "HDRBLKS 5 is below the 15"},
        {"format 86 saying 14 blocks", blocks(kuvoi, 14), "HDRBLKS 14 is below the 15"},
        {"seven blocks, all the file holds",
         blocks(kuvoi, 7).substr(0, 7 * 512) + px + std::string(512, '\0'),
         "HDRBLKS 7 is below the 15"},
        {"format 100 with a byte more", vallor + '\0', "1 bytes longer than its header"},
        {"format 100 with a block more", vallor + std::string(512, '\0'), "512 bytes longer"},
        {"format 100 saying 15 of 16 blocks", blocks(larger(vallor, 16), 15), "512 bytes longer"},
        {"format 86 beyond the block of padding", kuvoi + std::string(16, '\0'), "16 bytes longer"},
        {"format 86 records beyond their blocks", kuvoi33 + std::string(512, '\0'),
         "512 bytes longer"},
        // a block more than the header holds would take the padding for pixels
        {"format 86 saying 16 of 15 blocks", blocks(kuvoi, 16), "too short"},
        {"format 86 without its block of padding", kuvoi.substr(0, 7680 + 16), "too short"},
        {"format 86 records without padding", kuvoi33.substr(0, 7680 + 48 + 16 * 33), "too short"},
        {"format 100 as written", vallor, nullptr, 15},
        {"format 100 of 16 blocks", larger(vallor, 16), nullptr, 15},
        {"format 86 of 20 blocks", larger(kuvoi, 20), nullptr, 15},
        {"format 86 padded to its block", kuvoi, nullptr, 15},
        {"format 86 records padded to two blocks", kuvoi33, nullptr, 300},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string p = put("blocks.qfrm", c.bytes);
        XCFrame<unsigned int> fr;
        if (c.refusal != nullptr) {
            const xrayc::XCErr e = caught([&] { readInto(p, &fr); });
            EXPECT_EQ(e.get(), fraCode(32)) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            continue;
        }
        readInto(p, &fr);
        EXPECT_EQ(fr.az(0), 10u);
        EXPECT_EQ(fr.az(5), c.at5);
        EXPECT_EQ(fr.az(15), 25u);
    }
    // the header alone is refused too: its items would be taken from the pixels
    const std::string p = put("blocks.qfrm", blocks(vallor, 5));
    XCFile f = xrayc::fraOpen(p, "", "rb");
    XCFrame<unsigned int> fr;
    EXPECT_EQ(errCode([&] { fr.readHeader(f); }), fraCode(32));
    xrayc::fraClose(f);
}

// A FORMAT 86 pixel holding the marker of its width (255, 65535) takes its value from its
// record. Each such pixel needs one, and a record elsewhere has no pixel to go to: the count
// must be that of the markers, each record on a marker of its own, or the frame is refused.
// Four-byte pixels hold every value and take no record.
TEST_F(FrameFiles, Format86RecordsMustBeThoseOfTheMarkerPixels) {
    std::string px1(16, '\x07');
    px1[3] = px1[9] = '\xff';  // two markers
    std::string px2;
    for (int k = 0; k < 16; ++k) px2 += le16(k == 6 ? 65535 : 40000);
    std::string px4;
    for (int k = 0; k < 16; ++k) px4 += le32(k == 2 ? 65535 : 70000);
    const std::string at3 = "      300      3", at9 = "      255      9";
    struct Case {
        const char* what;
        std::string bytes;
        const char* refusal;                              // in the error's text; nullptr: read
        std::vector<std::pair<int, uint32_t>> read = {};  // pixels and their values as read
        bool wideOnly = false;  // four-byte pixels: no narrower frame reads them
    };
    const Case kCases[] = {
        {"a record for each marker, one at the marker's own value",
         makeKuvoi(4, 4, 1, px1, {at3, at9}),
         nullptr,
         {{3, 300}, {9, 255}, {4, 7}}},
        {"one of two markers without its record", makeKuvoi(4, 4, 1, px1, {at3}),
         "1 overflow records for the 2 pixels holding the marker 255"},
        {"no record for either", makeKuvoi(4, 4, 1, px1, {}),
         "0 overflow records for the 2 pixels holding the marker 255"},
        {"a record more than the markers", makeKuvoi(4, 4, 1, px1, {at3, at9, "      400      4"}),
         "3 overflow records for the 2 pixels"},
        {"a record on a pixel without the marker",
         makeKuvoi(4, 4, 1, px1, {at3, "      400      4"}),
         "an overflow record for pixel 4, which does not hold the marker 255"},
        {"two records for one marker", makeKuvoi(4, 4, 1, px1, {at3, "      301      3"}),
         "two overflow records for pixel 3"},
        {"two-byte marker without its record", makeKuvoi(4, 4, 2, px2, {}),
         "0 overflow records for the 1 pixels holding the marker 65535"},
        {"two-byte marker with its record",
         makeKuvoi(4, 4, 2, px2, {"    70000      6"}),
         nullptr,
         {{6, 70000}, {5, 40000}}},
        {"a record for four-byte pixels",
         makeKuvoi(4, 4, 4, px4, {"    70000      2"}),
         "1 overflow records for four-byte pixels",
         {},
         true},
        {"four-byte pixels without records",
         makeKuvoi(4, 4, 4, px4, {}),
         nullptr,
         {{2, 65535}, {3, 70000}},
         true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string p = put("markers86.qfrm", c.bytes);
        for (int wide = c.wideOnly ? 1 : 0; wide < 2; ++wide) {
            XCFrame<unsigned int> w;
            XCFrame<unsigned short> n("narrow", 4, 4);
            const auto read = [&] { wide ? readInto(p, &w) : readInto(p, &n); };
            if (c.refusal != nullptr) {
                const xrayc::XCErr e = caught(read);
                EXPECT_EQ(e.get(), fraCode(32)) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
                continue;
            }
            read();
            for (const auto& [at, v] : c.read) EXPECT_EQ(wide ? w.az(at) : n.val(at), v) << at;
        }
    }
}

// A frame of a format not read (an image of another kind, or a native header naming another
// format) is refused naming the file and the formats that are read, so the user knows to
// convert it.
TEST_F(FrameFiles, AFrameOfAnotherFormatIsRefusedNamingTheFormatsThatAreRead) {
    std::string header7 = makeKuvoi(4, 4, 1, std::string(16, '\1'), {});
    {
        XCHdr h;
        h.init("other", 4, 4);
        h.put(xrayc::hdrFORMAT, 7);
        header7.replace(0, 7680, headerBytes(h));
    }
    struct Case {
        const char* name;
        std::string bytes;
        const char* found;  // what the message says was found, null for nothing
    };
    // under the 1024 bytes of the shortest header too: an empty file, a line of text, a CBF cut
    // short, three bytes
    const Case kCases[] = {
        {"image.cbf", "###CBF: VERSION 1.5\r\n" + std::string(2000, 'x'), nullptr},
        {"format7.qfrm", header7, "(header FORMAT 7)"},
        {"empty.qfrm", "", nullptr},
        {"line.qfrm", "frame 2 of the run, see the log\n", nullptr},
        {"cut.cbf", "###CBF: VERSION 1.5\r\n" + std::string(900, 'x'), nullptr},
        {"for.qfrm", "FOR", nullptr},
        {"junk1023.qfrm", std::string(1023, 'J'), nullptr},
    };
    for (const Case& c : kCases) {
        const std::string p = put(c.name, c.bytes);
        XCFrame<unsigned int> fr;
        const xrayc::XCErr e = caught([&] { readInto(p, &fr); });
        EXPECT_EQ(e.get(), fraCode(3)) << c.name;
        const std::string what = e.what();
        for (const std::string& part :
             {std::string("Unrecognized Vallor JYV frame format in "), std::string(c.name),
              std::string("native format (a header beginning \"FORMAT :\", format 86 or 100)"),
              std::string("legacy QEVRAN format"), std::string("convert other frames")}) {
            EXPECT_NE(what.find(part), std::string::npos) << part << " in " << what;
        }
        if (c.found != nullptr) {
            EXPECT_NE(what.find(c.found), std::string::npos) << what;
        }
    }
}

TEST_F(FrameFiles, HeaderAndFormatFaultsAreTheirErrors) {
    XCFrame<unsigned int> fr;
    // a frame of a format that is read, cut short inside its first 1024 bytes
    const std::string native = makeKuvoi(4, 4, 1, std::string(16, '\1'), {});
    EXPECT_EQ(errCode([&] { readInto(put("tiny.qfrm", native.substr(0, 1000)), &fr); }),
              fraCode(2));
    const int32_t pcs8 = xrayc::frmPCS8;
    const std::string qev(reinterpret_cast<const char*>(&pcs8), 4);
    EXPECT_EQ(errCode([&] { readInto(put("tinyq.qfrm", qev + std::string(600, '\0')), &fr); }),
              fraCode(2));
    EXPECT_EQ(errCode([&] { readInto(put("junk.qfrm", std::string(2000, 'J')), &fr); }),
              fraCode(3));
    const std::string px(16, '\1');
    EXPECT_EQ(errCode([&] { readInto(put("n4097.qfrm", makeKuvoi(4, 4, 1, px, {}, 4097)), &fr); }),
              fraCode(4));
    XCFrame<unsigned char> bytes;
    EXPECT_EQ(errCode([&] { readInto(put("nb2.qfrm", makeKuvoi(2, 4, 2, px, {})), &bytes); }),
              fraCode(24));
    EXPECT_EQ(errCode([&] {
                  readInto(put("asc.qfrm", makeKuvoi(4, 4, 1, px, {"      3x0      1"})), &fr);
              }),
              fraCode(23));
    // a negative count would be taken as one near 2^32
    EXPECT_EQ(errCode([&] {
                  readInto(put("neg.qfrm", makeKuvoi(4, 4, 1, px, {"       -5      1"})), &fr);
              }),
              fraCode(23));
    XCHdr h;
    h.init("odd", 4, 4);
    h.put(xrayc::hdrFORMAT, 55);
    EXPECT_EQ(errCode([&] { readInto(put("f55.qfrm", headerBytes(h) + px), &fr); }), fraCode(3));
}

TEST_F(FrameFiles, CorruptSizesAndTruncationAreReportedBeforeMemoryIsUsed) {
    const std::string px(16, '\1');
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string hugeRows = makeKuvoi(4, 4, 1, px, {});
    {
        XCHdr h(hugeRows.data());
        h.put(xrayc::hdrNROWS, 2000000000);
        h.put(xrayc::hdrNCOLUMNS, 2000000000);
    }
    std::string negRows = makeKuvoi(4, 4, 1, px, {});
    XCHdr(negRows.data()).put(xrayc::hdrNROWS, -4);
    std::string manyRows = makeKuvoi(4, 4, 1, px, {});
    XCHdr(manyRows.data()).put(xrayc::hdrNROWS, 30000);
    std::string zeroBlocks = makeKuvoi(4, 4, 1, px, {});
    XCHdr(zeroBlocks.data()).put(xrayc::hdrHEADERBLOCKS, 0);
    std::string hugeNU = makeVallor({1, 4, 1, 1, 2, 1, 1, 32, std::string("\0\5\xff\0", 4),
                                     std::string("\14\36", 2), le16(65535), le32(70000)});
    const std::string whole = hugeNU;
    const int nov[3] = {2000000000, 1, 1};
    XCHdr(hugeNU.data()).put(xrayc::hdrNOVERFLOWS3, nov, 3);
    const Case kCases[] = {
        {"rows and columns beyond any frame", hugeRows},
        {"negative rows", negRows},
        {"more rows than the file holds", manyRows},
        {"no header blocks", zeroBlocks},
        {"offset outside the frame", makeKuvoi(4, 4, 1, px, {"      300     16"})},
        {"negative offset", makeKuvoi(4, 4, 1, px, {"      300     -1"})},
        {"format 86 cut in the records",
         makeKuvoi(4, 4, 1, px, {"      300      1"}).substr(0, 7700)},
        {"format 100 cut in the pixels", whole.substr(0, 7682)},
        {"format 100 cut in a table", whole.substr(0, 7680 + 4 + 16 + 8)},
    };
    for (const Case& c : kCases) {
        const std::string p = put("corrupt.qfrm", c.bytes);
        XCFrame<unsigned int> fr("keep", 2, 2);
        EXPECT_EQ(errCode([&] { readInto(p, &fr); }), fraCode(32)) << c.what;
    }
    XCFrame<unsigned int> fr;
    EXPECT_EQ(errCode([&] { readInto(put("nu.qfrm", hugeNU), &fr); }), fraCode(31));
}
// A large frame of one-byte pixels read by the thread that owns a pool is decoded in slices
// on every computing thread, each from its own place in the tables. Markers sit on and beside
// the even slice edges of 3 and 8 threads, and slices of any length decode alike; some 16-bit
// entries are 32-bit markers and some are zero, which takes an underflow entry. Every thread count
// gives the one-thread values, and a table longer than its markers is the same error.
TEST_F(FrameFiles, Format100OneBytePixelsDecodeAlikeOnEveryThreadCount) {
    const int side = 1024;
    const int64_t n = int64_t{side} * side;
    std::mt19937 rng(5);
    std::string px(static_cast<size_t>(n), '\0');
    for (char& c : px) c = static_cast<char>(1 + rng() % 254);
    std::vector<int64_t> special;
    for (int nt : {3, 8}) {
        const int64_t per = ((n + nt - 1) / nt + 15) / 16 * 16;
        for (int64_t e = per; e < n; e += per)
            for (int64_t d = -2; d <= 1; ++d) special.push_back(e + d);
    }
    for (int k = 0; k < 4000; ++k) special.push_back(static_cast<int64_t>(rng() % n));
    std::sort(special.begin(), special.end());
    special.erase(std::unique(special.begin(), special.end()), special.end());
    std::string uf, t16, t32;
    int NU = 0, N16 = 0, N32 = 0;
    for (size_t i = 0; i < special.size(); ++i) {
        char& c = px[static_cast<size_t>(special[i])];
        if (i % 3 == 0) {  // a stored underflow
            c = '\0';
            uf += static_cast<char>(1 + i % 200);
            ++NU;
            continue;
        }
        c = '\xff';
        ++N16;
        if (i % 7 == 1) {  // on to the 32-bit table
            t16 += le16(65535);
            t32 += le32(70000 + static_cast<uint32_t>(i));
            ++N32;
        } else if (i % 11 == 2) {  // zero after the table: an underflow
            t16 += le16(0);
            uf += static_cast<char>(7);
            ++NU;
        } else {
            t16 += le16(255 + static_cast<uint32_t>(i % 60000));
        }
    }
    const VallorFile good{side, side, 1, 1, NU, N16, N32, 20, px, uf, t16, t32};
    VallorFile longer = good;
    longer.N16 += 1;
    longer.t16 += le16(300);
    const std::string p = put("pooled.qfrm", makeVallor(good));
    const std::string q = put("pooled_long.qfrm", makeVallor(longer));

    std::vector<uint32_t> one;
    // even slices, then slices of any length, as the threads' speeds make them
    const std::pair<int, std::vector<double>> splits[] = {
        {1, {}}, {3, {}}, {8, {}}, {8, {1, 5, 2, 9, 1, 3, 7, 2}}, {3, {0.001, 0.998, 0.001}}};
    for (const auto& [threads, shares] : splits) {
        SCOPED_TRACE(threads);
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
        xrayc::fraSetDecodeShares(shares);
        XCFrame<unsigned int> f;
        {
            // the stream is left after the last table, where a sequential read leaves it
            XCFile file = xrayc::fraOpen(p, "", "rb");
            f.read(file, false);
            EXPECT_EQ(ftello(file.getFp()), static_cast<off_t>(std::filesystem::file_size(p)));
            xrayc::fraClose(file);
        }
        const std::vector<uint32_t> v = values(f);
        if (one.empty()) {
            one = v;
            // spot checks of the rule on the one-thread values: a plain byte and a table
            // value add the baseline, an underflow entry stands as it is
            EXPECT_EQ(v[static_cast<size_t>(special[0])], 1u);            // stored underflow
            EXPECT_EQ(v[static_cast<size_t>(special[1])], 70001u + 20u);  // 32-bit entry
            EXPECT_EQ(v[static_cast<size_t>(special[2])], 7u);  // zero in the 16-bit table
            EXPECT_EQ(v[static_cast<size_t>(special[4])], 255u + 4u + 20u);  // 16-bit entry
            const size_t plain = special[0] == 0 ? 1 : 0;
            EXPECT_EQ(v[plain], static_cast<unsigned char>(px[plain]) + 20u);
        } else {
            EXPECT_EQ(v, one);
        }
        XCFrame<unsigned int> g;
        xrayc::fraSetDecodeShares(shares);
        EXPECT_EQ(errCode([&] { readInto(q, &g); }), fraCode(29));
    }
    xrayc::fraSetDecodeShares({});
    xrayc::thrTerminateGlobalThreadPool();
}
TEST_F(FrameFiles, HeaderReaderRecognisesTheLayoutByItsFirstWord) {
    XCHdr native;
    native.init("native", 4, 4);
    struct Case {
        const char* what;
        std::string bytes;
        int format;  // FORMAT afterwards, or the FRA error number when negative
        int word;    // fraOpenFormat afterwards
    };
    const std::string rest(1020, '\0');
    const Case kCases[] = {
        {"native", headerBytes(native), 86, xrayc::frmKUVOI},
        {"legacy 8, this order", le32(8) + rest, 8, 8},
        {"legacy 16, this order", le32(16) + rest, 16, 16},
        {"legacy 8, other order", std::string("\0\0\0\x08", 4) + rest, 0x08000000, 0x08000000},
        {"legacy 16, other order", std::string("\0\0\0\x10", 4) + rest, 0x10000000, 0x10000000},
        {"other word", le32(12) + rest, -3, 12},
        {"short", le32(8) + std::string(1000, '\0'), -2, -1},
    };
    for (const Case& c : kCases) {
        const std::string p = put("first.qfrm", c.bytes);
        XCFile f = xrayc::fraOpen(p, "", "rb");
        XCFrame<unsigned int> fr;
        if (c.format < 0) {
            EXPECT_EQ(errCode([&] { fr.readHeader(f); }), fraCode(-c.format)) << c.what;
        } else {
            fr.readHeader(f);
            EXPECT_EQ(fr.header().geti(xrayc::hdrFORMAT), c.format) << c.what;
        }
        if (c.word != -1) {
            EXPECT_EQ(xrayc::fraOpenFormat(), c.word) << c.what;
        }
        xrayc::fraClose(f);
    }
}
// ---------------------------------------------------------------------------------------
// The reader against damaged files: every read ends in a frame or an XCErr, never in a
// fault (this test runs under AddressSanitizer in the sanitizer build).

TEST_F(FrameFiles, MutatedFilesGiveErrorsNotFaults) {
    std::vector<std::string> corpus;
    auto add = [&](auto& fr, xrayc::FrameFormat fmt, int B) {
        const int nexp[5] = {1, 20000, B, 1, 0};
        fr.header().put(xrayc::hdrNEXP5, nexp, 5);
        const std::string p = path("seed.qfrm");
        writeTo(p, &fr, fmt);
        corpus.push_back(slurp(p));
    };
    std::mt19937 rng(4321);
    {
        XCFrame<unsigned int> a("seed", 6, 10);
        fillRandom(a, 100, 0, rng);
        a.az(3) = 300, a.az(9) = 80000;
        add(a, xrayc::VALLOR, 0);  // one-byte pixels with both overflow tables
        add(a, xrayc::KUVOI, 0);
        XCFrame<unsigned int> d("seed", 6, 10);
        fillRandom(d, 240, 0, rng);
        for (int j = 0; j < d.nEl(); ++j) d.az(j) += j % 9 == 0 ? 0 : 240;
        d.az(5) = 70000;
        add(d, xrayc::VALLOR, 230);  // baseline encoding with underflows
        XCFrame<unsigned int> c("seed", 6, 10);
        fillRandom(c, 60000, 0, rng);
        c.az(7) = 100000;
        add(c, xrayc::VALLOR, 0);  // two-byte pixels
        add(c, xrayc::VALLOR, 1000);
        XCFrame<unsigned short> q("seed", 512, 512);
        fillRandom(q, 65534, 0, rng);
        add(q, xrayc::QEVRAN, 0);
        XCFrame<unsigned char> k("seed", 512, 512);
        fillRandom(k, 254, 4, rng);
        add(k, xrayc::QEVRAN, 0);
        XCFrame<unsigned char> k2("seed", 6, 10);
        fillRandom(k2, 254, 1, rng);
        add(k2, xrayc::KUVOI, 0);
    }
    const int kNumbers[] = {-2147483647 - 1,
                            -1000,
                            -2,
                            -1,
                            0,
                            1,
                            2,
                            3,
                            4,
                            5,
                            8,
                            15,
                            16,
                            100,
                            255,
                            256,
                            4095,
                            4096,
                            4097,
                            65535,
                            65536,
                            1000000,
                            2147483647};
    const int kRecords[] = {0, 2, 20, 39, 40, 41, 79};
    const int kMailbox[] = {0, 28, 48, 36, 40, 80, 84, 936};
    const std::string p = path("mutant.qfrm");
    int errors = 0, reads = 0;
    for (int iter = 0; iter < 900; ++iter) {
        std::string m = corpus[rng() % corpus.size()];
        const bool qev = m.compare(0, 4, "FORM") != 0;
        switch (rng() % 4) {
            case 0:
                for (int j = 0; j < 4; ++j) m[rng() % m.size()] = static_cast<char>(rng());
                break;
            case 1:
                m.resize(rng() % m.size());
                break;
            default:
                if (qev) {
                    const int v = kNumbers[rng() % std::size(kNumbers)];
                    const size_t off = static_cast<size_t>(kMailbox[rng() % std::size(kMailbox)]);
                    if (m.size() >= off + 4) std::memcpy(&m[off], &v, 4);
                } else if (m.size() >= 7680) {
                    // A record of the header gets one, two or three odd numbers.
                    const int r = kRecords[rng() % std::size(kRecords)];
                    std::string val;
                    for (int j = 0; j < 3; ++j)
                        val += " " + std::to_string(kNumbers[rng() % std::size(kNumbers)]);
                    val.resize(72, ' ');
                    m.replace(static_cast<size_t>(80 * r + 8), 72, val);
                }
                break;
        }
        put("mutant.qfrm", m);
        auto attempt = [&](auto& fr) {
            try {
                readInto(p, &fr);
                ++reads;
            } catch (const xrayc::XCErr&) {
                ++errors;
            } catch (const std::exception& e) {
                ADD_FAILURE() << "iteration " << iter << ": " << e.what();
            }
        };
        XCFrame<unsigned int> a;
        attempt(a);
        XCFrame<unsigned short> b("sized", 6, 10);
        attempt(b);
        XCFrame<unsigned char> c;
        attempt(c);
    }
    EXPECT_GT(errors, 300);
    EXPECT_GT(reads, 100);
}

}  // namespace
