// Writing frames: the smallest FORMAT 100 encoding and its tables, round trips of every layout
// and pixel width, the header's summary from the writer's counting pass, the mark table, the
// FORMAT 86 records of the marker pixels, and the header stamped with the file's own name.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/xrayc/fra_test_util.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/img_lib.h"

namespace {

using namespace fratest;

// The header of a written file, read back as items.
XCHdr fileHeader(const std::string& p) {
    // XCHdr is built over a local buffer here, so the function must return a copy; a header still
    // reading from buf would dangle after the return.
    const std::string bytes = slurp(p);
    std::vector<char> buf(xrayc::frmHDRBUFSIZE, ' ');
    // The copy stops at the end of a file shorter than 7680 bytes, and the rest of the buffer
    // keeps its blanks, so a truncated file shows up as missing items and not as a read past the
    // string.
    std::memcpy(buf.data(), bytes.data(), std::min<size_t>(bytes.size(), 7680));
    XCHdr h(buf.data());
    return XCHdr(h);  // an owned copy
}
struct Written {
    std::string bytes;
    XCHdr h;
};

// Each case fixes the pixel width, the table counts and the exact file size the writer must arrive
// at, then reads the file back to show that the cheaper encoding lost nothing.
TEST_F(FrameFiles, WriterChoosesTheSmallestEncoding) {
    // Matches the 1024 by 1024 frame built in the loop; the first case resizes its frame to four
    // pixels and so gives its byte count as a plain number.
    const int n = 1024 * 1024;
    struct Case {
        const char* what;
        std::function<void(XCFrame<unsigned int>&)> fill;
        // The baseline, put into the header as the third value of NEXP. The writer may store
        // pixels as differences from it.
        int B;
        // pb0 is the bytes per stored pixel, pb1 the bytes per entry of the underflow table.
        int pb0, pb1;
        // Entry counts of the underflow, two-byte and four-byte tables, in that order. A first
        // count of -1 means the baseline was not used, while 0 means it was used and no pixel fell
        // below it.
        int nov[3];
        // Pixels and tables together, without the 7680 header bytes.
        int64_t bytes;
    };
    // The two uniform cases lie on either side of the one-byte limit with baseline 32: 280 - 32 =
    // 248 fits in a byte, so n bytes are enough, while 300 - 32 = 268 does not, so the pixels are
    // written plainly in two bytes each.
    const Case kCases[] = {
        {"four pixels 10 300 70000 20",
         [](XCFrame<unsigned int>& f) {
             f.resize(4, 1, 0, 0);
             // Four bytes per pixel take 16 bytes in all. One-byte pixels would send 300 and 70000
             // to two tables, and those alone fill 32 bytes once padded to 16 each.
             const uint32_t v[4] = {10, 300, 70000, 20};
             std::copy(v, v + 4, f.begin());
         },
         32,
         4,
         1,
         {-1, 0, 0},
         16},
        {"mostly 100 with four odd pixels",
         [](XCFrame<unsigned int>& f) {
             f.set(100);
             // Without the baseline, 10 and 20 fit in a byte. The two-byte table then holds 300
             // and a 65535 that stands for 70000, and the four-byte table holds 70000 itself,
             // hence counts 2 and 1. Using baseline 32 would put 10 and 20 into an underflow table
             // and cost another 16 bytes.
             f.az(0) = 10, f.az(1) = 20, f.az(2) = 300, f.az(3) = 70000;
         },
         32,
         1,
         1,
         {-1, 2, 1},
         n + 16 + 16},
        {"every pixel 280", [](XCFrame<unsigned int>& f) { f.set(280); }, 32, 1, 1, {0, 0, 0}, n},
        {"every pixel 300",
         [](XCFrame<unsigned int>& f) { f.set(300); },
         32,
         2,
         1,
         {-1, 0, 0},
         2 * n},
        {"baseline 300 needs two-byte underflows",
         [](XCFrame<unsigned int>& f) {
             // 400 - 300 = 100 fits in one byte, so the baseline halves the pixel data compared
             // with plain two-byte pixels.
             f.set(400);
             // 280 lies below the baseline and goes to the underflow table. It does not fit in one
             // byte, so that table has two-byte entries and, padded, adds 16 bytes.
             f.az(7) = 280;
         },
         300,
         1,
         2,
         {1, 0, 0},
         n + 16},
    };
    for (const Case& c : kCases) {
        XCFrame<unsigned int> f("enc", 1024, 1024);
        c.fill(f);
        f.header().put(xrayc::hdrNROWS, f.ny());
        f.header().put(xrayc::hdrNCOLUMNS, f.nx());
        const int nexp[5] = {1, 20000, c.B, 1, 0};
        f.header().put(xrayc::hdrNEXP5, nexp, 5);
        const std::string p = path("enc.qfrm");
        writeTo(p, &f, xrayc::VALLOR);
        const XCHdr h = fileHeader(p);
        int pb[2], nov[3];
        h.get(xrayc::hdrNPIXELBYTES2, pb, 2);
        h.get(xrayc::hdrNOVERFLOWS3, nov, 3);
        // VALLOR writes FORMAT 100; KUVOI, used further down, writes FORMAT 86.
        EXPECT_EQ(h.geti(xrayc::hdrFORMAT), 100) << c.what;
        EXPECT_EQ(pb[0], c.pb0) << c.what;
        EXPECT_EQ(pb[1], c.pb1) << c.what;
        EXPECT_EQ(std::vector<int>(nov, nov + 3), std::vector<int>(c.nov, c.nov + 3)) << c.what;
        // An exact size also shows that nothing follows the last table: unlike FORMAT 86, this
        // layout has no trailing 512-byte block.
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(p)), 7680 + c.bytes) << c.what;
        XCFrame<unsigned int> back;
        readInto(p, &back);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), f.begin())) << c.what;
        // The frame in memory still describes its own four-byte pixels.
        EXPECT_EQ(f.header().geti(xrayc::hdrNPIXELBYTES), 4) << c.what;
        EXPECT_EQ(f.header().geti(xrayc::hdrNOVERFLOWS), 0) << c.what;
    }
}

// Checks the bytes themselves and not just a round trip, since a writer and a reader that shared
// the same mistake would still agree with each other.
TEST_F(FrameFiles, BaselineEncodingStoresDifferencesAndTables) {
    XCFrame<unsigned int> f("base", 64, 64);
    f.set(280);  // stored 248: the baseline encoding is the smallest
    f.az(0) = 30;
    f.az(1) = 33;
    f.az(2) = 70032;
    const int nexp[5] = {1, 20000, 32, 1, 0};
    f.header().put(xrayc::hdrNEXP5, nexp, 5);
    const std::string p = path("base.qfrm");
    writeTo(p, &f, xrayc::VALLOR);
    const std::string bytes = slurp(p);
    // Offset of the first pixel byte, and the pixel count, which is also the length of the pixel
    // data because one byte is stored per pixel.
    const size_t px = 7680, n = 64 * 64;
    // With baseline 32, pixel 0 (30) is below it and is stored as the marker 0, pixel 1 gives 33 -
    // 32 = 1, pixel 2 gives 70000 and is stored as the marker 255, and pixel 3 gives 280 - 32 =
    // 248.
    EXPECT_EQ(bytes[px + 0], '\0');
    EXPECT_EQ(bytes[px + 1], '\1');
    EXPECT_EQ(static_cast<unsigned char>(bytes[px + 2]), 255);
    EXPECT_EQ(static_cast<unsigned char>(bytes[px + 3]), 248);
    // The tables follow the pixels in the order underflow, two-byte, four-byte, each padded to 16
    // bytes. The underflow table keeps the original pixel value and not a difference; octal 36 is
    // 30.
    EXPECT_EQ(bytes.substr(px + n, 16), pad16(std::string(1, '\36')));  // underflow 30
    // 70000 does not fit in two bytes, so its entry here is 65535, which sends the reader on to
    // the four-byte table.
    EXPECT_EQ(bytes.substr(px + n + 16, 16), pad16(le16(65535)));
    // Overflow entries hold the difference, 70032 - 32 = 70000, so the reader has to add the
    // baseline back.
    EXPECT_EQ(bytes.substr(px + n + 32, 16), pad16(le32(70000)));
    XCFrame<unsigned int> back;
    readInto(p, &back);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), f.begin()));
}
// Every header record of a and b agrees; the pixel-width and overflow records, which
// describe each frame's own storage, agree in their first value.
void expectSameHeader(const XCHdr& a, const XCHdr& b, const std::string& what) {
    // 96 records of 80 characters make up the whole 7680-byte header.
    for (int r = 0; r < 96; ++r) {
        if (r == 20 || r == 39) continue;
        EXPECT_EQ(std::string(a.data() + 80 * r, 80), std::string(b.data() + 80 * r, 80))
            << what << " record " << r;
    }
    EXPECT_EQ(a.geti(xrayc::hdrNPIXELBYTES), b.geti(xrayc::hdrNPIXELBYTES)) << what;
    EXPECT_EQ(a.geti(xrayc::hdrNOVERFLOWS), b.geti(xrayc::hdrNOVERFLOWS)) << what;
}
// Writes a frame of T, reads it back and compares pixels and header. B is the baseline, maxStored
// bounds the random pixels and nOver asks for overflow entries. A failing ASSERT in here ends this
// function but not the calling test, so the remaining combinations still run.
template <class T>
void roundTrip(const std::string& p, xrayc::FrameFormat fmt, bool bNoCompress, uint32_t maxStored,
               int nOver, int B) {
    const std::string what = "T" + std::to_string(sizeof(T)) + " format " + std::to_string(fmt) +
                             " nocompress " + std::to_string(bNoCompress) + " max " +
                             std::to_string(maxStored) + " B " + std::to_string(B);
    // A fixed seed gives the same pixels on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    // The legacy format holds square frames of at least 512 rows only.
    const int rows = fmt == xrayc::QEVRAN ? 512 : 37;
    const int cols = fmt == xrayc::QEVRAN ? 512 : 53;
    XCFrame<T> f("round trip", rows, cols);
    fillRandom(f, maxStored, nOver, rng);
    const int nexp[5] = {1, 20000, B, 1, 0};
    f.header().put(xrayc::hdrNEXP5, nexp, 5);
    // Taken before the write, so that one list serves both to show that the frame was left alone
    // and to check what was read back.
    const std::vector<uint32_t> before = values(f);
    writeTo(p, &f, fmt, bNoCompress, true);
    EXPECT_EQ(values(f), before) << what << ": nondestructive write changed the frame";

    // Starts at a wrong size on purpose: the reader has to resize the frame to the dimensions in
    // the file.
    XCFrame<T> back("other size", 3, 3);
    readInto(p, &back);
    ASSERT_EQ(back.nx(), cols) << what;
    ASSERT_EQ(back.ny(), rows) << what;
    EXPECT_EQ(values(back), before) << what;
    // The legacy format is not compared record by record; its maximum and column count are checked
    // instead.
    if (fmt != xrayc::QEVRAN) expectSameHeader(f.header(), back.header(), what);
    if (fmt == xrayc::QEVRAN) {
        EXPECT_EQ(back.header().geti(xrayc::hdrMAXIMUM), f.header().geti(xrayc::hdrMAXIMUM));
        EXPECT_EQ(back.header().geti(xrayc::hdrNCOLUMNS), cols) << what;
    }
}

TEST_F(FrameFiles, RoundTripsKeepEveryPixelAndHeaderItem) {
    const std::string p = path("rt.qfrm");
    for (xrayc::FrameFormat fmt : {xrayc::KUVOI, xrayc::VALLOR}) {
        for (bool nc : {false, true}) {
            // 254 here and 65534 below are the largest values under the markers 255 and 65535 of
            // one-byte and two-byte pixels, so no pixel can be mistaken for an overflow.
            roundTrip<unsigned char>(p, fmt, nc, 254, 0, 32);
            roundTrip<unsigned short>(p, fmt, nc, 65534, 0, 32);
            roundTrip<unsigned short>(p, fmt, nc, 300, 0, 32);
            roundTrip<unsigned int>(p, fmt, nc, 200, 0, 32);
            roundTrip<unsigned int>(p, fmt, nc, 100000, 0, 32);
            // Above the range of a signed 32-bit integer, so a signed step anywhere on the way
            // would show.
            roundTrip<unsigned int>(p, fmt, nc, 4000000000u, 0, 32);
            roundTrip<unsigned int>(p, fmt, nc, 100, 0, 0);
            // The baseline lies above all pixels, whereas with baseline 0 in the call before no
            // pixel can lie below it.
            roundTrip<unsigned int>(p, fmt, nc, 100, 0, 70000);
        }
    }
    // The older formats carry the overflow table of narrow frames as it is.
    roundTrip<unsigned char>(p, xrayc::KUVOI, false, 254, 20, 32);
    roundTrip<unsigned short>(p, xrayc::KUVOI, false, 65534, 20, 32);
    roundTrip<unsigned char>(p, xrayc::QEVRAN, false, 254, 20, 32);
    roundTrip<unsigned short>(p, xrayc::QEVRAN, false, 65534, 0, 32);
    roundTrip<unsigned int>(p, xrayc::QEVRAN, false, 254, 0, 32);
    roundTrip<unsigned int>(p, xrayc::QEVRAN, false, 65535, 0, 32);
}

TEST_F(FrameFiles, Format100KeepsTheValuesOfNarrowFramesTables) {
    const std::string p = path("narrow100.qfrm");
    // With a table, and with a marker that has no entry (it stands for itself).
    for (int nOver : {0, 30}) {
        // Seeded again in each pass, so both start from the same random sequence.
        std::mt19937 rng(99);
        XCFrame<unsigned char> f("narrow", 20, 30);
        const int n = fillRandom(f, 254, nOver, rng);
        f.az(1) = 255;  // a marker without an entry
        if (nOver == 0) f.header().put(xrayc::hdrNOVERFLOWS, 0);
        std::vector<uint32_t> want(static_cast<size_t>(f.nEl()));
        // val looks a marker up in the overflow table, which has nothing for pixel 1, so its
        // expected value is given directly.
        for (int k = 0; k < f.nEl(); ++k) want[k] = k == 1 ? 255u : f.val(k);
        writeTo(p, &f, xrayc::VALLOR);
        // Four-byte pixels hold the full intensities, so the comparison needs no table on the
        // reading side.
        XCFrame<unsigned int> back;
        readInto(p, &back);
        EXPECT_EQ(std::vector<uint32_t>(back.begin(), back.end()), want) << nOver;
        // The narrow frame in memory still needs its own table, so its count must survive a write
        // that put the values into FORMAT 100 tables.
        EXPECT_EQ(f.header().geti(xrayc::hdrNOVERFLOWS), n);
    }
    // The same rule for two-byte pixels, where the marker is 65535.
    XCFrame<unsigned short> w("wide marker", 4, 4);
    w.set(9);
    w.az(3) = 65535;
    w.header().put(xrayc::hdrNOVERFLOWS, 0);
    writeTo(p, &w, xrayc::VALLOR);
    XCFrame<unsigned int> back;
    readInto(p, &back);
    EXPECT_EQ(back.az(3), 65535u);
    EXPECT_EQ(back.az(2), 9u);
}
// The writer fills in the maximum, its position and the count over 64K while it counts for the
// encoding. The separate methods run on a copy serve as the reference.
TEST_F(FrameFiles, Format100SummaryAgreesWithFindMaxAndCountOver64K) {
    // Frames whose largest value lies among small values, in a block of large ones, in
    // the pixels after the last whole block, or twice; with baselines below and above 254.
    struct Case {
        const char* what;
        uint32_t maxStored;
        // Pixel indices that receive big; -1 leaves that place unused.
        int at1, at2;
        uint32_t big;
        int B;
    };
    const Case kCases[] = {
        {"all small, max repeated", 200, 40, 900, 254, 32},
        {"all small, max in the tail", 200, 995, -1, 250, 32},
        {"large value in a block", 200, 333, -1, 4000000000u, 32},
        {"large value twice", 60000, 17, 500, 70000, 300},
        {"large value last", 200, 1000, -1, 65536, 1000},
        {"all zero", 0, -1, -1, 0, 0},
    };
    for (const Case& c : kCases) {
        std::mt19937 rng(7);
        // 62 blocks of 16 cover pixels 0 to 991, which puts 995 and 1000 in the tail of nine and
        // 333 inside a block.
        XCFrame<unsigned int> f("sum", 7, 143);  // 1001 pixels: 62 blocks and a tail
        fillRandom(f, c.maxStored, 0, rng);
        if (c.at1 >= 0) f.az(c.at1) = c.big;
        if (c.at2 >= 0) f.az(c.at2) = c.big;
        const int nexp[5] = {1, 20000, c.B, 1, 0};
        f.header().put(xrayc::hdrNEXP5, nexp, 5);
        // Copied before the write, so the reference values cannot come from the writer's own pass.
        XCFrame<unsigned int> ref(f);
        const int at = ref.findMax();
        ref.countOver64K();
        writeTo(path("sum.qfrm"), &f, xrayc::VALLOR);
        EXPECT_EQ(f.header().geti(xrayc::hdrMAXIMUM), ref.header().geti(xrayc::hdrMAXIMUM))
            << c.what;
        EXPECT_EQ(f.header().geti(xrayc::hdrNOVER64K), ref.header().geti(xrayc::hdrNOVER64K))
            << c.what;
        // Where the maximum occurs twice, as at pixels 40 and 900, the writer must also settle on
        // the same one of the two as findMax.
        float a[2], b[2];
        f.header().get(xrayc::hdrMAXXY, a, 2);
        ref.header().get(xrayc::hdrMAXXY, b, 2);
        EXPECT_EQ(a[0], b[0]) << c.what << " at " << at;
        EXPECT_EQ(a[1], b[1]) << c.what << " at " << at;
        XCFrame<unsigned int> back;
        readInto(path("sum.qfrm"), &back);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), f.begin())) << c.what;
    }
}

TEST_F(FrameFiles, NegativeBaselineRoundTrips) {
    XCFrame<unsigned int> f("neg", 16, 16);
    // Pixels run from 0 to 6, and their differences from -5 would be 5 to 11. Only the values read
    // back are checked, not which encoding was chosen.
    for (int k = 0; k < f.nEl(); ++k) f.az(k) = static_cast<uint32_t>(k % 7);
    const int nexp[5] = {1, 20000, -5, 1, 0};
    f.header().put(xrayc::hdrNEXP5, nexp, 5);
    const std::string p = path("neg.qfrm");
    writeTo(p, &f, xrayc::VALLOR);
    XCFrame<unsigned int> back;
    readInto(p, &back);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), f.begin()));
}

TEST_F(FrameFiles, MarkTableReplacesPixelsBeforeWriting) {
    // Indexed by the overlay byte of a pixel, so a full table has 256 entries.
    std::vector<xrayc::XCFrameMarkTableValue> table(256, {0, xrayc::SET});
    table[3] = {200, xrayc::SET};
    table[4] = {1000, xrayc::SET};
    table[5] = {10, xrayc::ADD};
    table[6] = {10, xrayc::SUBTRACT};
    XCFrame<unsigned char> f("marks", 1, 6);
    const unsigned char px[6] = {1, 2, 3, 250, 4, 9};
    std::copy(px, px + 6, f.begin());
    f.enableMarkupOverlay();
    // Overlay 0 means no mark: the first and last pixels keep 1 and 9 although entry 0 of the
    // table says to set 0.
    const unsigned char ov[6] = {0, 3, 4, 5, 6, 0};
    std::copy(ov, ov + 6, f.markup().begin());
    const std::string p = path("marks.qfrm");
    // A table of 255 entries is not applied at all, and the frame keeps its pixels.
    std::vector<xrayc::XCFrameMarkTableValue> shortTable(table.begin(), table.end() - 1);
    writeTo(p, &f, xrayc::KUVOI, false, false, &shortTable);
    EXPECT_EQ(std::vector<int>(f.begin(), f.end()), (std::vector<int>{1, 2, 3, 250, 4, 9}));
    writeTo(p, &f, xrayc::KUVOI, false, false, &table);
    // Results are held to the range of a byte: SET 1000 gives 255, 250 + 10 gives 255 and 4 - 10
    // gives 0. The marks stay in the frame because this write is not a nondestructive one.
    EXPECT_EQ(std::vector<int>(f.begin(), f.end()), (std::vector<int>{1, 200, 255, 255, 0, 9}));
    XCFrame<unsigned char> back;
    readInto(p, &back);
    EXPECT_EQ(std::vector<int>(back.begin(), back.end()),
              (std::vector<int>{1, 200, 255, 255, 0, 9}));
    // The overlay itself is not stored; the file carries just the changed pixels.
    EXPECT_EQ(back.markup().nEl(), 0);
}

TEST_F(FrameFiles, Format86OutputPacksOrKeepsFourBytes) {
    XCFrame<unsigned int> f("pack", 8, 8);
    f.set(17);
    const std::string p = path("pack.qfrm");
    writeTo(p, &f, xrayc::KUVOI, false, false);
    XCHdr h = fileHeader(p);
    EXPECT_EQ(h.geti(xrayc::hdrFORMAT), 86);
    EXPECT_EQ(h.geti(xrayc::hdrNPIXELBYTES), 1);
    EXPECT_EQ(h.geti(xrayc::hdrNOVERFLOWS), 0);
    EXPECT_EQ(h.geti(xrayc::hdrHEADERBLOCKS), 15);
    // Octal 21 is 17, one byte per pixel. A block of 512 zero bytes follows even though there are
    // no overflow records.
    EXPECT_EQ(slurp(p), headerBytes(h) + std::string(64, '\21') + std::string(512, '\0'));
    EXPECT_EQ(f.header().geti(xrayc::hdrNPIXELBYTES), 1);  // left packed

    XCFrame<unsigned int> g("pack", 8, 8);
    g.set(17);
    // With the nondestructive flag set, the frame is back at four bytes per pixel after the write,
    // unlike f above.
    writeTo(p, &g, xrayc::KUVOI, false, true);
    EXPECT_EQ(g.header().geti(xrayc::hdrNPIXELBYTES), 4);
    EXPECT_EQ(g.az(63), 17u);

    // Suppressing compression keeps four bytes per pixel: 64 pixels take 256 bytes, plus the empty
    // record block.
    writeTo(p, &g, xrayc::KUVOI, true, false);
    EXPECT_EQ(fileHeader(p).geti(xrayc::hdrNPIXELBYTES), 4);
    EXPECT_EQ(fs::file_size(p), 7680u + 256u + 512u);

    XCFrame<unsigned char> t("table", 8, 8);
    t.set(1);
    // 33 records of 16 characters take 528 bytes, one record more than a 512-byte block holds, so
    // the file ends with two blocks.
    for (int k = 0; k < 33; ++k) {
        t.az(k) = 255;
        t.ovtable()[k] = OvEntry{1000u + k, k, 0, 0};
    }
    t.header().put(xrayc::hdrNOVERFLOWS, 33);
    writeTo(p, &t, xrayc::KUVOI);
    EXPECT_EQ(fs::file_size(p), 7680u + 64u + 1024u);
    // Nine characters of intensity, then seven of pixel index.
    EXPECT_EQ(slurp(p).substr(7680 + 64, 16), "     1000      0");
}

TEST_F(FrameFiles, Format86RecordsHoldOnlyValuesThatFitTheirFields) {
    // Nine and seven characters up to 9999998 pixels, eight and eight beyond.
    struct Case {
        int side;
        uint32_t intensity;
        int want;  // 0: written
    };
    // 8 by 8 is in the first layout, where nine digits fit and ten do not. 4096 by 4096 is
    // 16777216 pixels, past the limit, so the intensity has eight characters and 100000000 is
    // already too wide.
    const Case kCases[] = {{8, 999999999u, 0},
                           {8, 1000000000u, 23},
                           {8, 4294967295u, 23},
                           {4096, 99999999u, 0},
                           {4096, 100000000u, 23}};
    for (const Case& c : kCases) {
        XCFrame<unsigned char> f("wide", c.side, c.side);
        f.set(2);
        // The pixel must hold the marker, or the table entry below would not be used for it.
        f.az(5) = 255;
        f.ovtable()[0] = OvEntry{c.intensity, 5, 0, 0};
        f.header().put(xrayc::hdrNOVERFLOWS, 1);
        const std::string p = path("width86.qfrm");
        if (c.want != 0) {
            EXPECT_EQ(errCode([&] { writeTo(p, &f, xrayc::KUVOI); }), fraCode(c.want))
                << c.side << " " << c.intensity;
            continue;
        }
        writeTo(p, &f, xrayc::KUVOI);
        XCFrame<unsigned int> back;
        readInto(p, &back);
        EXPECT_EQ(back.az(5), c.intensity) << c.side;
        // A neighbouring pixel shows that the record was applied to pixel 5 alone.
        EXPECT_EQ(back.az(6), 2u) << c.side;
    }
}

// Every way the program writes FORMAT 86 reads back as the pixels written: a four-byte frame
// packed to one or two bytes or kept whole, and frames of narrow pixels with or without a
// table, as the residual plots, the masks and the mark-up frames are written. A pixel at
// exactly the marker gets a record too, an entry of the table on a pixel without the marker is
// not written, and a frame with more markers than a reader takes records for is refused.
TEST_F(FrameFiles, Format86WritersWriteARecordForEveryMarkerAndReadBack) {
    struct Case {
        const char* what;
        // Builds and writes a frame, and fills the vector with the values a reader must get back.
        std::function<void(const std::string&, std::vector<uint32_t>*)> write;
        int markers;  // records the file holds; -1: the writer refuses the frame
    };
    // Writes f as FORMAT 86 and gives the values it held: those a lookup gives, and a marker
    // without an entry standing for itself. Marks are written into the frame itself.
    const auto written = [](auto& f, const std::string& p, std::vector<uint32_t>* want,
                            bool noCompress = false,
                            const std::vector<xrayc::XCFrameMarkTableValue>* marks = nullptr) {
        // val throws for a marker that has no entry; the raw pixel is then the expected value.
        const auto held = [&f, want] {
            want->resize(static_cast<size_t>(f.nEl()));
            for (int k = 0; k < f.nEl(); ++k) {
                try {
                    (*want)[static_cast<size_t>(k)] = f.val(k);
                } catch (const xrayc::XCErr&) {
                    (*want)[static_cast<size_t>(k)] = f.az(k);
                }
            }
        };
        // Marks change the frame during the write, so the expected values are taken afterwards in
        // that case and beforehand otherwise.
        if (marks == nullptr) held();
        writeTo(p, &f, xrayc::KUVOI, noCompress, marks == nullptr, marks);
        if (marks != nullptr) held();
    };
    const Case kCases[] = {
        {"four bytes packed to one, at and above 255",
         [&](const std::string& p, std::vector<uint32_t>* want) {
             XCFrame<unsigned int> f("packed", 16, 16);
             f.set(254);
             // 255 would fit in a byte but equals the marker, so it needs a record just as 256 and
             // 70000 do.
             f.az(0) = 255, f.az(17) = 256, f.az(255) = 70000;
             written(f, p, want);
         },
         3},
        {"four bytes packed to two, at and above 65535",
         [&](const std::string& p, std::vector<uint32_t>* want) {
             XCFrame<unsigned int> f("packed", 80, 80);
             // Values from 300 to 6699 would give 6400 markers in one-byte pixels, so the writer
             // has to pack to two bytes.
             for (int k = 0; k < f.nEl(); ++k) f.az(k) = 300 + k;  // more than a table of 255s
             f.az(5) = 65535, f.az(6) = 65536, f.az(6399) = 99999;
             written(f, p, want);
         },
         3},
        {"four bytes kept whole",
         [&](const std::string& p, std::vector<uint32_t>* want) {
             XCFrame<unsigned int> f("whole", 8, 8);
             f.set(65535);
             // Pixels kept at four bytes have no marker, so 255 and 65535 are ordinary values and
             // no records are written.
             f.az(1) = 255, f.az(2) = 4000000000u;
             written(f, p, want, true);
         },
         0},
        {"a plot of two-byte pixels held to 65535, no table",
         [&](const std::string& p, std::vector<uint32_t>* want) {
             XCFrame<unsigned short> f("LSPlotX", 16, 16);
             f.set(1024);
             // The two pixels at 65535 get records that give 65535 back; 65534 is stored as it is.
             f.az(0) = 65535, f.az(40) = 65535, f.az(41) = 65534;
             f.header().put(xrayc::hdrNOVERFLOWS, 0);
             written(f, p, want);
         },
         2},
        {"a mask of one-byte pixels with a pixel at 255, no table",
         [&](const std::string& p, std::vector<uint32_t>* want) {
             XCFrame<unsigned char> f("mask", 8, 8);
             f.set(127);
             f.az(63) = 255;
             f.header().put(xrayc::hdrNOVERFLOWS, 0);
             written(f, p, want);
         },
         1},
        {"one-byte pixels with a table, a marker without entry, an entry without marker",
         [&](const std::string& p, std::vector<uint32_t>* want) {
             XCFrame<unsigned char> f("table", 8, 8);
             f.set(3);
             // The count is three on both sides, but for different pixels: the table names 9, 10
             // and 30, while the records are for 9, 20 and 30, with 255 recorded for 20.
             f.az(9) = 255, f.az(20) = 255, f.az(30) = 255;
             f.ovtable()[0] = OvEntry{300, 9, 0, 0};
             f.ovtable()[1] = OvEntry{999, 10, 0, 0};  // pixel 10 holds 3: no lookup reaches it
             f.ovtable()[2] = OvEntry{70000, 30, 0, 0};
             f.header().put(xrayc::hdrNOVERFLOWS, 3);
             written(f, p, want);
         },
         3},
        {"marks held to the marker of one-byte pixels",
         [&](const std::string& p, std::vector<uint32_t>* want) {
             std::vector<xrayc::XCFrameMarkTableValue> table(256, {0, xrayc::SET});
             table[1] = {1000, xrayc::SET};
             XCFrame<unsigned char> f("marks", 4, 4);
             f.set(2);
             f.header().put(xrayc::hdrNOVERFLOWS, 0);
             f.enableMarkupOverlay();
             // SET 1000 is held to 255 in both pixels, which turns them into markers that need
             // records of their own.
             f.markup().az(5) = 1;
             f.markup().az(6) = 1;
             written(f, p, want, false, &table);
         },
         2},
        {"more markers than a reader takes records for",
         [&](const std::string& p, std::vector<uint32_t>* want) {
             XCFrame<unsigned short> f("full", 80, 80);
             // All 6400 pixels are markers, and the writer must refuse them rather than leave a
             // file that cannot be read back.
             f.set(65535);
             f.header().put(xrayc::hdrNOVERFLOWS, 0);
             written(f, p, want);
         },
         -1},
    };
    const std::string p = path("writers86.qfrm");
    for (const Case& c : kCases) {
        // Names the case in failures raised inside the helpers as well.
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> want;
        if (c.markers < 0) {
            EXPECT_EQ(errCode([&] { c.write(p, &want); }), fraCode(4));
            continue;
        }
        c.write(p, &want);
        EXPECT_EQ(fileHeader(p).geti(xrayc::hdrNOVERFLOWS), c.markers);
        XCFrame<unsigned int> back;
        readInto(p, &back);
        EXPECT_EQ(values(back), want);
    }
}
// The header is stamped before the format is examined, so a caller that catches this error is left
// with a changed header.
TEST_F(FrameFiles, UnknownFormatIsAnErrorAfterTheHeaderIsStamped) {
    XCFrame<unsigned int> f("fmt", 2, 2);
    f.set(1);
    // A recognisable old value, so that the stamp can be seen to have replaced it.
    f.header().put(xrayc::hdrCREATED, std::string("old"));
    const std::string p = path("fmt3.qfrm");
    // Opened here and not through writeTo, so the file is still open after the error and is closed
    // by hand.
    XCFile file = xrayc::fraOpen(p, "", "wb");
    EXPECT_EQ(
        errCode([&] { f.write(file, static_cast<xrayc::FrameFormat>(3), false, false, nullptr); }),
        fraCode(3));
    xrayc::fraClose(file);
    EXPECT_NE(f.header().gets(xrayc::hdrCREATED), "old");
    EXPECT_EQ(f.header().gets(xrayc::hdrFILENAME), p);
}

TEST_F(FrameFiles, AFrameWrittenThroughATemporaryNamesItsOwnFile) {
    XCFrame<unsigned int> f("tmp", 2, 2);
    f.set(7);
    const std::string p = path("through_temp.qfrm");
    xrayc::XCTempFile t;
    ASSERT_EQ(t.open(p, ""), 0);
    // The header is written before commit puts the file in its place, so the name stamped into it
    // must already be the final one and not that of the temporary.
    f.write(t.file(), xrayc::VALLOR, false, true, nullptr);
    std::string why;
    ASSERT_EQ(t.commit(&why), 0) << why;
    EXPECT_EQ(fileHeader(p).gets(xrayc::hdrFILENAME), p);
}

}  // namespace
