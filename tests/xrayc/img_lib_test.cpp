/*
 * Tests XCFrame, a pixel image with a header and an overflow table, and a set of image filters, by
 * comparing results with values worked out by hand or by a plain recomputation. Three pieces of
 * frame state have to agree: the pixel storage, the header's pixel width and overflow count, and
 * the table. A pixel holding the top value of a narrow width is a marker, and its real value sits
 * in the table under the pixel's offset. compress() and expand() move values between these places,
 * while val() and the summary methods read through them. The filter tests keep a copy of the input
 * wherever a filter works in place, since the original is gone afterwards.
 */
#include "xrayc/img_lib.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "xrayc/err_lib.h"
#include "xrayc/fra_lib.h"

namespace {

using xrayc::XCFrame;
using xrayc::XCFrameBase;
using OvEntry = XCFrameBase::ovflow_entry_tag;

// The module number 1103 fills the upper 16 bits and n the lower ones, so n has to stay below
// 65536 to leave the module number intact.
int fraCode(int n) {
    return (1103 << 16) | n;
}

// Turns a thrown XCErr into its code, so that a test can compare it with fraCode(). 0 means that f
// returned normally; an exception of another type passes through to the test framework.
int errCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        return e.get();
    }
    return 0;
}

// A four-byte frame of cols x rows holding the given values in pixel order.
XCFrame<unsigned int> frameOf(int rows, int cols, const std::vector<uint32_t>& v) {
    // The constructor takes rows before columns. v needs at least rows * cols entries, as the
    // indexing below is unchecked.
    XCFrame<unsigned int> f("test", rows, cols);
    for (int k = 0; k < rows * cols; ++k) f.az(k) = v[static_cast<size_t>(k)];
    return f;
}

TEST(XCFrameLayout, ColumnsAreTheFirstExtent) {
    XCFrame<unsigned short> f("layout", 3, 5);
    EXPECT_EQ(f.nx(), 5);
    EXPECT_EQ(f.ny(), 3);
    EXPECT_EQ(f.header().geti(xrayc::hdrNROWS), 3);
    EXPECT_EQ(f.header().geti(xrayc::hdrNCOLUMNS), 5);
    EXPECT_EQ(f.header().geti(xrayc::hdrNPIXELBYTES), 2);
    EXPECT_EQ(f.header().geti(xrayc::hdrNOVERFLOWS), 0);
    // Offsets run along a row first: column 2 of row 1 in a frame five columns wide is 2 + 1 * 5 =
    // 7.
    f.az(2 + 1 * 5) = 77;
    EXPECT_EQ(f.val(2, 1), 77u);
    EXPECT_EQ(f.markup().nEl(), 0);
}

TEST(XCFrameVal, LooksUpTheMarkerInTheOverflowTable) {
    XCFrame<unsigned char> f("val", 1, 8);
    // The fill stays within 250 to 254, just under the one-byte marker 255, so pixel 7 becomes the
    // sole marker below.
    for (int k = 0; k < 8; ++k) f.az(k) = static_cast<unsigned char>(250 + (k % 5));
    f.az(6) = 254;
    f.az(7) = 255;
    f.ovtable()[0] = OvEntry{300, 7, 0, 0};
    f.header().put(xrayc::hdrNOVERFLOWS, 1);
    EXPECT_EQ(f.val(7), 300u);
    // 254 is the largest value a one-byte pixel states by itself, so it must come back without a
    // table lookup.
    EXPECT_EQ(f.val(6), 254u);
    // The entry is still in the table, but the header's count decides how many entries are valid.
    // With a count of 0 the marker at pixel 7 has no entry, and val() must throw instead of
    // returning 255.
    f.header().put(xrayc::hdrNOVERFLOWS, 0);
    EXPECT_EQ(errCode([&] { f.val(7); }), fraCode(18));
}

TEST(XCFrameVal, BinarySearchFindsEveryEntryOfALongTable) {
    XCFrame<unsigned short> f("many", 100, 100);
    f.set(7);
    int n = 0;
    // Every seventh pixel from 3 to 9999 becomes a marker, which makes 1429 entries. k only grows,
    // so the table is in ascending order of offset, as a binary search needs.
    for (int k = 3; k < 10000; k += 7, ++n) {
        f.az(k) = 65535;
        f.ovtable()[n] = OvEntry{static_cast<uint32_t>(65535 + k), k, 0, 0};
    }
    ASSERT_LE(n, 4096);
    f.header().put(xrayc::hdrNOVERFLOWS, n);
    // Marker pixels must give their entry, for example 65538 at offset 3, and the pixels between
    // them the plain 7. Asking for each offset covers the first and last entries too.
    for (int k = 0; k < 10000; ++k) ASSERT_EQ(f.val(k), k % 7 == 3 ? 65535u + k : 7u) << k;
}

TEST(XCFrameCompress, PacksIntoBytesWithAnOverflowTableAndBack) {
    // 255 fits into a byte but is also the marker, so it has to go into the table along with 300
    // and 70000. That makes three entries, not two.
    XCFrame<unsigned int> f = frameOf(2, 2, {10, 255, 300, 70000});
    f.compress();
    // Packing happens in place: the four one-byte pixels lie at the front of the storage that held
    // four-byte ones, so they are read through a byte pointer.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(f.data());
    EXPECT_EQ(std::vector<int>(bytes, bytes + 4), (std::vector<int>{10, 255, 255, 255}));
    EXPECT_EQ(f.header().geti(xrayc::hdrNPIXELBYTES), 1);
    EXPECT_EQ(f.header().geti(xrayc::hdrNOVERFLOWS), 3);
    const OvEntry want[3] = {{255, 1, 0, 0}, {300, 2, 0, 0}, {70000, 3, 0, 0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.ovtable()[i].intensity, want[i].intensity);
        EXPECT_EQ(f.ovtable()[i].offset, want[i].offset);
    }
    // Compressing a packed frame changes nothing.
    f.compress();
    EXPECT_EQ(f.header().geti(xrayc::hdrNOVERFLOWS), 3);

    f.expand();
    // Only 10 was still stated by its pixel. The other three values come back from the table,
    // which is then empty because four-byte pixels hold them directly.
    EXPECT_EQ(std::vector<uint32_t>(f.begin(), f.end()),
              (std::vector<uint32_t>{10, 255, 300, 70000}));
    EXPECT_EQ(f.header().geti(xrayc::hdrNPIXELBYTES), 4);
    EXPECT_EQ(f.header().geti(xrayc::hdrNOVERFLOWS), 0);
}

TEST(XCFrameCompress, FallsBackToTwoBytesWhenTheTableIsFull) {
    struct Case {
        int nOver;
        bool limit512;
        int wantBytes;
    };
    // Each pair sits on both sides of a limit: 4096 entries normally, 512 with the environment
    // variable set. One entry more and the frame goes to two-byte pixels.
    const Case kCases[] = {{4096, false, 1}, {4097, false, 2}, {512, true, 1}, {513, true, 2}};
    for (const Case& c : kCases) {
        if (c.limit512) {
            setenv("KUVO$512MAXOVF", "", 1);
        } else {
            unsetenv("KUVO$512MAXOVF");
        }
        std::vector<uint32_t> v(100 * 100, 17);
        // The large values start at 255, the marker itself, and lie at even offsets, the last at 2
        // * 4096 = 8192 of 10000. The highest is 255 + 4096 = 4351, which two bytes hold, so the
        // two-byte cases need no table entries.
        for (int k = 0; k < c.nOver; ++k) v[static_cast<size_t>(2 * k)] = 255 + k;
        XCFrame<unsigned int> f = frameOf(100, 100, v);
        f.compress();
        EXPECT_EQ(f.header().geti(xrayc::hdrNPIXELBYTES), c.wantBytes) << c.nOver;
        EXPECT_EQ(f.header().geti(xrayc::hdrNOVERFLOWS), c.wantBytes == 1 ? c.nOver : 0);
        f.expand();
        EXPECT_EQ(std::vector<uint32_t>(f.begin(), f.end()), v) << c.nOver;
    }
    // The environment belongs to the whole process, so the variable is removed again to leave
    // later tests with the normal limit.
    unsetenv("KUVO$512MAXOVF");
}

TEST(XCFrameCompress, KeepsFourBytesForValuesTheAsciiTableCannotHold) {
    struct Case {
        int side;
        uint32_t big;
        int wantBytes;
    };
    // Ten digits are too many for an entry, while nine still fit in the 1000 x 1000 frame. The
    // third frame has 3163 * 3163 = 10004569 pixels, so its offsets reach eight digits and
    // nine-digit values no longer fit. The large value sits at offset 12345 there too, so the
    // frame's size decides and not the offset of the value.
    const Case kCases[] = {{1000, 1000000000u, 4}, {1000, 999999999u, 1}, {3163, 100000000u, 4}};
    for (const Case& c : kCases) {
        std::vector<uint32_t> v(static_cast<size_t>(c.side) * c.side, 3);
        v[12345] = c.big;
        XCFrame<unsigned int> f = frameOf(c.side, c.side, v);
        f.compress();
        EXPECT_EQ(f.header().geti(xrayc::hdrNPIXELBYTES), c.wantBytes) << c.big;
        // The pixels can be compared directly only when they stayed four bytes wide; after
        // packing, the same storage holds bytes.
        if (c.wantBytes == 4) {
            EXPECT_EQ(f.header().geti(xrayc::hdrNOVERFLOWS), 0);
            EXPECT_TRUE(std::equal(f.begin(), f.end(), v.begin()));
        }
    }
}

TEST(XCFrameExpand, MovesValuesThatFitIntoThePixels) {
    // A two-byte frame holding one-byte pixels, as after reading a one-byte file.
    XCFrame<unsigned short> f("expand", 2, 4);
    // The eight stored bytes take up the first half of the 16-byte pixel storage. Widening in
    // place must therefore not overwrite bytes that are still to be read.
    unsigned char* bytes = reinterpret_cast<unsigned char*>(f.data());
    const unsigned char stored[8] = {1, 255, 2, 3, 255, 4, 5, 6};
    std::memcpy(bytes, stored, 8);
    f.header().put(xrayc::hdrNPIXELBYTES, 1);
    f.ovtable()[0] = OvEntry{300, 1, 0, 0};
    f.ovtable()[1] = OvEntry{70000, 4, 0, 0};
    f.header().put(xrayc::hdrNOVERFLOWS, 2);
    f.expand();
    // 300 fits into two bytes and moves into its pixel. 70000 does not, so its pixel becomes the
    // two-byte marker 65535 and its entry remains.
    EXPECT_EQ(std::vector<unsigned short>(f.begin(), f.end()),
              (std::vector<unsigned short>{1, 300, 2, 3, 65535, 4, 5, 6}));
    EXPECT_EQ(f.header().geti(xrayc::hdrNOVERFLOWS), 1);
    EXPECT_EQ(f.header().geti(xrayc::hdrNPIXELBYTES), 2);
    // With the entry for 300 gone, the one for offset 4 moves from index 1 to index 0, so the
    // counted entries stay contiguous from the start of the table.
    EXPECT_EQ(f.ovtable()[0].offset, 4);
    EXPECT_EQ(f.val(4), 70000u);
}

TEST(XCFrameExpand, TwoBytePackingOfAFourByteFrameComesBackWhole) {
    // The background 1000 is itself above 255, so all 16384 pixels would need an entry with
    // one-byte packing. With two bytes only 123456 exceeds the pixel range, which gives the single
    // entry expected below.
    std::vector<uint32_t> v(128 * 128, 1000);
    for (int k = 0; k < 5000; ++k) v[static_cast<size_t>(k)] = 300 + k;  // too many for bytes
    v[9999] = 123456;
    XCFrame<unsigned int> f = frameOf(128, 128, v);
    f.compress();
    ASSERT_EQ(f.header().geti(xrayc::hdrNPIXELBYTES), 2);
    ASSERT_EQ(f.header().geti(xrayc::hdrNOVERFLOWS), 1);
    f.expand();
    EXPECT_EQ(f.header().geti(xrayc::hdrNOVERFLOWS), 0);
    EXPECT_EQ(f.header().geti(xrayc::hdrNPIXELBYTES), 4);
    EXPECT_TRUE(std::equal(f.begin(), f.end(), v.begin()));
}

TEST(XCFrameSummary, FindMaxSumAndLargeValueCount) {
    // 4 columns, 3 rows; the largest value 9 at offsets 5 and 10: the first wins.
    XCFrame<unsigned int> f = frameOf(3, 4, {1, 2, 3, 4, 5, 9, 0, 1, 2, 3, 9, 1});
    EXPECT_EQ(f.findMax(), 5);
    EXPECT_EQ(f.header().geti(xrayc::hdrMAXIMUM), 9);
    float xy[2];
    f.header().get(xrayc::hdrMAXXY, xy, 2);
    // Offset 5 in a frame of four columns is column 1, row 1, as 5 = 1 + 1 * 4.
    EXPECT_FLOAT_EQ(xy[0], 1.0f);
    EXPECT_FLOAT_EQ(xy[1], 1.0f);  // rows counted from the last row

    XCFrame<unsigned int> big = frameOf(1, 3, {1000000000u, 1000000000u, 1000000000u});
    // The second number stands for data already in the header. sum() replaces the first and has to
    // leave 42 as it was.
    int counts[2] = {5, 42};
    big.header().put(xrayc::hdrNCOUNTS2, counts, 2);
    EXPECT_DOUBLE_EQ(big.sum(), 3000000000.0);
    big.header().get(xrayc::hdrNCOUNTS2, counts, 2);
    // The sum 3000000000 does not fit into the header's int, so the stored value stops at the
    // largest int, while the returned double is exact.
    EXPECT_EQ(counts[0], 2147483647);
    EXPECT_EQ(counts[1], 42);
    EXPECT_EQ(big.countOver64K(), 3);
    EXPECT_EQ(big.header().geti(xrayc::hdrNOVER64K), 3);
}

TEST(XCFrameSummary, NarrowFramesUseTheirTable) {
    XCFrame<unsigned char> f("narrow", 2, 3);
    const unsigned char px[6] = {1, 255, 2, 255, 3, 4};
    std::memcpy(f.data(), px, 6);
    // Offsets 1 and 3 both hold the marker 255. Their entries tell them apart, so the summaries
    // must use 300 and 70000 in place of the raw bytes.
    f.ovtable()[0] = OvEntry{300, 1, 0, 0};
    f.ovtable()[1] = OvEntry{70000, 3, 0, 0};
    f.header().put(xrayc::hdrNOVERFLOWS, 2);
    EXPECT_DOUBLE_EQ(f.sum(), 1 + 300 + 2 + 70000 + 3 + 4);
    // By raw bytes offsets 1 and 3 would tie and the first would win; with the table values, 70000
    // at offset 3 is the maximum.
    EXPECT_EQ(f.findMax(), 3);
    EXPECT_EQ(f.header().geti(xrayc::hdrMAXIMUM), 70000);
    EXPECT_EQ(f.countOver64K(), 1);
}

TEST(XCFrameCopy, HasItsOwnTableAndNoOverlay) {
    XCFrame<unsigned char> a("copy", 2, 2);
    a.set(9);
    // The overflow count in the header is not raised here. The copy is expected to carry the entry
    // all the same.
    a.ovtable()[0] = OvEntry{400, 0, 0, 0};
    a.enableMarkupOverlay();
    XCFrame<unsigned char> b(a);
    EXPECT_EQ(b.markup().nEl(), 0);
    EXPECT_NE(b.ovtable(), a.ovtable());
    EXPECT_EQ(b.ovtable()[0].intensity, 400u);
    // Writes to the copy's table and pixels must not show in the original, which would happen if
    // the two shared storage.
    b.ovtable()[0].intensity = 500;
    b.az(0) = 1;
    EXPECT_EQ(a.ovtable()[0].intensity, 400u);
    EXPECT_EQ(a.az(0), 9);
}

// A frame object is small enough for a thread's stack, whose growth is what fails first when
// memory runs short: its overflow table is elsewhere. A copy of a view of the caller's memory
// takes a table of its own with the view's entries.
TEST(XCFrameCopy, IsSmallAndACopyOfAViewHasATableOfItsOwn) {
    EXPECT_LT(sizeof(XCFrame<unsigned int>), 4096u);
    std::vector<uint32_t> pixels(4, 0);
    std::vector<char> hdr(xrayc::frmHDRBUFSIZE, ' ');
    std::vector<OvEntry> table(4096);
    table[1] = OvEntry{70000, 3, 0, 0};
    // The view works on the three buffers passed in and does not replace them, so they have to
    // outlive it.
    XCFrame<unsigned int> view(2, 2, pixels.data(), hdr.data(), table.data());
    XCFrame<unsigned int> own(view);
    EXPECT_NE(own.ovtable(), table.data());
    EXPECT_EQ(own.ovtable()[1].intensity, 70000u);
    EXPECT_EQ(own.ovtable()[1].offset, 3);
    own.ovtable()[1].intensity = 1;
    EXPECT_EQ(table[1].intensity, 70000u);
}

TEST(XCFrameOverlay, EnableGivesZerosOfTheFrameSize) {
    XCFrame<unsigned int> f("ov", 3, 7);
    f.enableMarkupOverlay();
    // The overlay's first extent follows the frame's columns, and the matrix calls that extent its
    // rows. A frame of 3 rows and 7 columns therefore reports 7 and 3 here.
    ASSERT_EQ(f.markup().nrows(), 7);
    ASSERT_EQ(f.markup().ncolumns(), 3);
    f.markup().az(5) = 3;
    // Enabling an overlay that already exists clears it, so marks drawn before are lost.
    f.enableMarkupOverlay();
    EXPECT_EQ(f.markup().az(5), 0);
}

TEST(XCFrameRawBuffer, WorksOnTheCallersMemory) {
    std::vector<uint32_t> pixels = {10, 255, 300, 70000};
    XCFrame<unsigned int> tmpl("raw", 2, 2);  // a filled header to copy
    std::vector<char> hdr(tmpl.header().data(), tmpl.header().data() + xrayc::frmHDRBUFSIZE);
    std::vector<OvEntry> table(4096);
    XCFrame<unsigned int> f(2, 2, pixels.data(), hdr.data(), table.data());
    EXPECT_EQ(f.header().data(), hdr.data());
    EXPECT_EQ(f.ovtable(), table.data());
    f.compress();
    // Packed, the whole image fits into the first word of the caller's vector. Its fourth byte is
    // the marker for 70000, whose entry is the third, after those for 255 and 300.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(pixels.data())[3], 255);
    EXPECT_EQ(table[2].intensity, 70000u);
    f.expand();
    EXPECT_EQ(pixels, (std::vector<uint32_t>{10, 255, 300, 70000}));
}

// ---------------------------------------------------------------------------------------
// Image filters

TEST(ImgMinify1D, WindowsOfTheReductionFactor) {
    const float src[4] = {1, 2, 3, 4};
    struct Case {
        float m;
        bool var;
        float want0, want1;
    };
    // With a factor of 2 the windows average pairs: (1 + 2) / 2 and (3 + 4) / 2. With the flag set
    // the sums are divided by the factor squared, 3 / 4 and 7 / 4. With 2.5 the two windows span 5
    // samples centred on the 4 present, and the sums 3 and 7 are divided by 2.5.
    const Case kCases[] = {{2.0f, false, 1.5f, 3.5f},
                           {2.0f, true, 0.75f, 1.75f},
                           // windows from -0.5 and 2.0: the missing samples add nothing
                           {2.5f, false, 1.2f, 2.8f}};
    for (const Case& c : kCases) {
        float dst[2] = {-1, -1};
        EXPECT_EQ(xrayc::imgMinify1D(src, dst, 4, 2, 2, 1, 1, c.m, 0.0f, c.var), 2);
        EXPECT_NEAR(dst[0], c.want0, 1e-6) << c.m;
        EXPECT_NEAR(dst[1], c.want1, 1e-6) << c.m;
    }
    const double dsrc[4] = {1, 2, 3, 4};
    double ddst[2];
    EXPECT_EQ(xrayc::imgMinify1D(dsrc, ddst, 4, 2, 2, 1, 1, 2.5, 0.0, false), 2);
    EXPECT_NEAR(ddst[0], 1.2, 1e-12);
    EXPECT_NEAR(ddst[1], 2.8, 1e-12);
    const int isrc[4] = {1, 2, 3, 4};
    int idst[2];
    EXPECT_EQ(xrayc::imgMinify1D(isrc, idst, 4, 2, 2, 1, 1, 2.0f, 0.0f, false), 2);
    EXPECT_EQ(idst[0], 2);  // 1.5 rounds to even
    EXPECT_EQ(idst[1], 4);

    float copy[4];
    // A factor of exactly 1 is allowed and copies the line. Anything below it would enlarge and
    // returns -1, while asking for no outputs returns 0.
    EXPECT_EQ(xrayc::imgMinify1D(src, copy, 4, 4, 4, 1, 1, 1.0f, 0.0f, false), 4);
    EXPECT_EQ(std::vector<float>(copy, copy + 4), std::vector<float>(src, src + 4));
    EXPECT_EQ(xrayc::imgMinify1D(src, copy, 4, 4, 4, 1, 1, 0.9999f, 0.0f, false), -1);
    EXPECT_EQ(xrayc::imgMinify1D(src, copy, 4, 4, 0, 1, 1, 2.0f, 0.0f, false), 0);
}

TEST(ImgMinify1D, OutputsAreLimitedToTheDestination) {
    const float src[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<float> dst(6, -1.0f);
    // Five outputs are asked for, but at a step of 3 a destination of six elements has room for
    // two, at 0 and 3. The -1 elsewhere shows that the gaps are not written.
    EXPECT_EQ(xrayc::imgMinify1D(src, dst.data(), 12, 6, 5, 1, 3, 2.0f, 0.0f, false), 2);
    EXPECT_EQ(dst, (std::vector<float>{1, -1, -1, 1, -1, -1}));
    const int isrc[12] = {};
    std::vector<int> idst(7, -1);
    // Seven elements still give 7 / 3 = 2 outputs, rounded down, so element 6 must keep its -1.
    EXPECT_EQ(xrayc::imgMinify1D(isrc, idst.data(), 12, 7, 5, 1, 3, 2.0f, 0.0f, false), 2);
    EXPECT_EQ(idst[6], -1);
}

TEST(ImgMinify1D, ShiftedWindowsOverAStridedLineCountMissingSamplesAsNothing) {
    // samples 1, 2, 3, 4 at every second element, foreign values between them
    const float src[8] = {1, 100, 2, 100, 3, 100, 4, 100};
    struct Case {
        float x;
        float want0, want1;
    };
    // The shift counts in output pixels: 0.5 at a factor of 2 moves the windows back by one
    // sample. The first then holds sample 1 alone, 1 / 2 = 0.5, and the second (2 + 3) / 2 = 2.5.
    const Case kCases[] = {
        // windows from -1 and 1: the missing sample -1 adds nothing, the divisor stays 2
        {0.5f, 0.5f, 2.5f},
        // windows from 1 and 3: the missing sample 4 adds nothing
        {-0.5f, 2.5f, 2.0f},
        {0.0f, 1.5f, 3.5f},
    };
    for (const Case& c : kCases) {
        float dst[2] = {-1, -1};
        EXPECT_EQ(xrayc::imgMinify1D(src, dst, 4, 2, 2, 2, 1, 2.0f, c.x, false), 2) << c.x;
        EXPECT_NEAR(dst[0], c.want0, 1e-6) << c.x;
        EXPECT_NEAR(dst[1], c.want1, 1e-6) << c.x;
    }
}

// The value the filters give at the border: that of the nearest computed pixel.
uint32_t clampedAt(const std::vector<uint32_t>& inner, int nx, int ny, int h, int x, int y) {
    // The computed pixels run from h to nx - h - 1, so nx and ny must be at least 2h + 1;
    // std::clamp needs its lower bound not to exceed the upper one.
    x = std::clamp(x, h, nx - h - 1);
    y = std::clamp(y, h, ny - h - 1);
    return inner[static_cast<size_t>(y) * nx + x];
}

xrayc::DwMatrix randomImage(int nx, int ny, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so the image is the same on each
    // run and platform. Its values run from 0 to 999.
    std::mt19937 rng(seed);
    xrayc::DwMatrix m(nx, ny, 0, 0);
    for (int k = 0; k < m.nEl(); ++k) m.az(k) = rng() % 1000;
    return m;
}

TEST(ImgMedian, MedianOfEachBoxWithNearestValuesAtTheBorder) {
    struct Case {
        int nx, ny, nHalf, h;
    };
    // h is the half width really used. A request of 5 drops to 2 in the 6 x 6 image, and one of 2
    // drops to 1 where there are five rows: the box side 2h + 1 stays below the shorter extent.
    const Case kCases[] = {{9, 7, 1, 1}, {6, 6, 5, 2}, {12, 5, 2, 1}};
    for (const Case& c : kCases) {
        xrayc::DwMatrix img = randomImage(c.nx, c.ny, 11);
        const std::vector<uint32_t> before(img.begin(), img.end());
        std::vector<uint32_t> inner(before.size());
        for (int y = c.h; y < c.ny - c.h; ++y) {
            for (int x = c.h; x < c.nx - c.h; ++x) {
                std::vector<uint32_t> box;
                for (int yy = y - c.h; yy <= y + c.h; ++yy)
                    for (int xx = x - c.h; xx <= x + c.h; ++xx)
                        box.push_back(before[static_cast<size_t>(yy) * c.nx + xx]);
                std::sort(box.begin(), box.end());
                // The box holds an odd number of values, (2h + 1) squared, so there is one true
                // middle: index 4 of 9 for h = 1.
                inner[static_cast<size_t>(y) * c.nx + x] = box[box.size() / 2];
            }
        }
        xrayc::imgMedian(&img, c.nHalf);
        for (int y = 0; y < c.ny; ++y)
            for (int x = 0; x < c.nx; ++x)
                ASSERT_EQ(img.az(x + y * c.nx), clampedAt(inner, c.nx, c.ny, c.h, x, y))
                    << c.nx << "x" << c.ny << " at " << x << "," << y;
    }
    xrayc::DwMatrix flat(5, 5, 0, 0);
    flat.set(40);
    // Offset 12 is the centre of the 5 x 5 image. A box contains this spike at most once among
    // nine values, so the median stays 40.
    flat.az(12) = 5000;
    xrayc::imgMedian(&flat, 1);
    EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](uint32_t v) { return v == 40; }));
}

TEST(ImgConvolve, KernelSumsRoundedWithNearestValuesAtTheBorder) {
    xrayc::DwMatrix img = randomImage(8, 6, 5);
    const std::vector<uint32_t> before(img.begin(), img.end());
    // A kernel picking the pixel to the right, doubled, divided by 2 with rounding: the
    // interior becomes its right neighbour.
    const int right[9] = {0, 0, 0, 0, 0, 2, 0, 0, 0};
    xrayc::imgConvolve(&img, right, 3, 2);
    std::vector<uint32_t> inner(before.size());
    for (int y = 1; y < 5; ++y)
        for (int x = 1; x < 7; ++x) inner[y * 8 + x] = before[y * 8 + x + 1];
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(img.az(x + y * 8), clampedAt(inner, 8, 6, 1, x, y)) << x << "," << y;

    xrayc::DwMatrix c(7, 7, 0, 0);
    // A flat image must stay flat, which holds when the kernel's weights add up to its divisor.
    // For sharpening this is 12 * 123 - 8 * 123 = 4 * 123, divided by 4.
    c.set(123);
    xrayc::imgBlur(&c);
    EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](uint32_t v) { return v == 123; }));
    xrayc::imgSharpen(&c);
    EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](uint32_t v) { return v == 123; }));
    // 12 * 0 - 8 * 100 is negative: 0.
    xrayc::DwMatrix pit(3, 3, 0, 0);
    // A 3 x 3 image has a single computed pixel, offset 4. The other eight lie on the border and
    // take its result, so all nine become 0.
    pit.set(100);
    pit.az(4) = 0;
    xrayc::imgSharpen(&pit);
    EXPECT_TRUE(std::all_of(pit.begin(), pit.end(), [](uint32_t v) { return v == 0; }));
    // 12 * 103 - 8 * 100 = 436, / 4 = 109.
    pit.set(100);
    pit.az(4) = 103;
    xrayc::imgSharpen(&pit);
    EXPECT_EQ(pit.az(4), 109u);
}

TEST(ImgDespikeBall, CutsSpikesNarrowerThanTheBall) {
    const uint32_t b = 500;
    xrayc::DwMatrix img(21, 21, 0, 0);
    img.set(b);
    xrayc::DwMatrix out(21, 21, 0, 0);
    xrayc::imgDespikeBall(img, 6, &out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](uint32_t v) { return v == b; }));
    // A spike one pixel wide is far narrower than a ball of radius 6, so the ball cannot rise into
    // it and the output stays at the background.
    img.az(10 + 10 * 21) = b + 1000;
    xrayc::imgDespikeBall(img, 6, &out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](uint32_t v) { return v == b; }));
    // A broad plateau survives in its middle.
    for (int y = 2; y < 19; ++y)
        for (int x = 2; x < 19; ++x) img.az(x + y * 21) = b + 50;
    // The plateau spans 2 to 18 in both directions, 17 pixels, and a ball of radius 3 fits well
    // inside it, so the centre keeps its full height.
    xrayc::imgDespikeBall(img, 3, &out);
    EXPECT_EQ(out.az(10 + 10 * 21), b + 50);
    out.set(7);
    // With radius 0 the output is not touched at all, not even by a copy of the input, so the 7
    // remains.
    xrayc::imgDespikeBall(img, 0, &out);
    EXPECT_EQ(out.az(0), 7u);
}

TEST(ImgDespikeBall, PitInTheCornerSpreadsByTheBallProfileInsideTheFrame) {
    // Only offsets that land inside the frame count. A pit p in the corner of a flat image b
    // gives every pixel within the ball's reach p + r - height(offset to the corner), others b.
    const uint32_t b = 500, p = 100;
    const int r = 6, n = 13;
    xrayc::DwMatrix img(n, n, 0, 0), out(n, n, 0, 0);
    img.set(b);
    img.az(0) = p;
    xrayc::imgDespikeBall(img, r, &out);
    struct Case {
        int x, y;
        uint32_t want;
    };
    // heights: round(sqrt(36 - d^2)) is 6, 6, 6, 5, 4, 3, 0 for d = 0..6
    const Case kCases[] = {{0, 0, 100},  {1, 0, 100},  {2, 0, 100},   {3, 0, 101},
                           {4, 0, 102},  {5, 0, 103},  {6, 0, 106},   {7, 0, 500},
                           {0, 5, 103},  {3, 3, 102},  {4, 4, 104},   {5, 4, 500},
                           {12, 0, 500}, {0, 12, 500}, {12, 12, 500}, {6, 6, 500}};
    // The squared distance is x * x + y * y. For (4, 4) it is 32, the height is sqrt(36 - 32) = 2
    // and the result 100 + 6 - 2 = 104. For (5, 4) it is 41, beyond 36, so the pit does not reach
    // that pixel.
    for (const Case& c : kCases) EXPECT_EQ(out.az(c.x + c.y * n), c.want) << c.x << "," << c.y;
    EXPECT_EQ(img.az(0), p);  // the input is left alone

    // a spike in the opposite corner is cut to the flat level
    img.az(0) = b;
    img.az(n * n - 1) = b + 1000;
    xrayc::imgDespikeBall(img, r, &out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](uint32_t v) { return v == b; }));
}

TEST(ImgFillPatch, PlaneValuesAreHeldToSixteenBits) {
    // Around the hole (2, 2) the first ring offers (3, 2), then (4, 3), (3, 4), (2, 4): the
    // plane is laid through (3, 2), (4, 3) and (2, 4), and at the hole it is
    // z1 + (2 (z1 - z2) + (z3 - z1)) / 3.
    struct Case {
        unsigned short z1, z2, z3;
        int want;
    };
    const Case kCases[] = {
        {300, 0, 300, 500},        // inside the range: 300 + 600 / 3
        {65535, 0, 65535, 65535},  // 109225 is held to 65535
        {0, 65535, 0, 0},          // -43690 is held to 0
    };
    for (const Case& c : kCases) {
        xrayc::WMatrix in(5, 5, 0, 0), out(5, 5, 0, 0);
        in.set(100);
        // The value 7 marks a vacant pixel and is passed to imgFillPatch() as such. None of the
        // other values equals it, so there is exactly one hole.
        in.az(2 + 2 * 5) = 7;
        in.az(3 + 2 * 5) = c.z1;
        in.az(4 + 3 * 5) = c.z2;
        in.az(2 + 4 * 5) = c.z3;
        xrayc::imgFillPatch(in, &out, 7, 1);
        EXPECT_EQ(out.az(2 + 2 * 5), c.want) << c.z1 << " " << c.z2 << " " << c.z3;
    }
}

TEST(ImgFillPatch, VacantPixelsTakeThePlaneOfTheirNeighbours) {
    // A linear image: every plane through three of its pixels gives the exact value.
    const int nx = 12, ny = 9;
    xrayc::WMatrix in(nx, ny, 0, 0);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            in.az(x + y * nx) = static_cast<unsigned short>(100 + 3 * x + 5 * y);
    // The image starts at 100, so 0 is free to mark holes. The set has two adjacent holes, a lone
    // one inside and two opposite corners.
    const std::vector<std::pair<int, int>> holes = {{5, 4}, {6, 4}, {0, 0}, {8, 2}, {11, 8}};
    for (const auto& [x, y] : holes) in.az(x + y * nx) = 0;
    xrayc::WMatrix out(nx, ny, 0, 0);
    xrayc::imgFillPatch(in, &out, 0, 3);
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            // The last corner has no neighbour beyond it in row or column: it stays vacant.
            const int want = (x == 11 && y == 8) ? 0 : 100 + 3 * x + 5 * y;
            EXPECT_EQ(out.az(x + y * nx), want) << x << "," << y;
        }
    }

    // The copy includes the vacant pixels, which stay 0.
    xrayc::imgFillPatch(in, &out, 0, 0);  // no range: a plain copy
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));

    // A vacant band five columns wide: its middle column is three columns from the known
    // pixels on either side. The walk's rings step one pixel past their side, so a range of 2
    // reaches them and a range of 1 does not; the far hole must not be skipped as unreachable.
    xrayc::WMatrix band(20, 20, 0, 0);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            band.az(x + y * 20) =
                (x >= 8 && x <= 12) ? 0 : static_cast<unsigned short>(100 + 3 * x + 5 * y);
    xrayc::WMatrix filled(20, 20, 0, 0);
    xrayc::imgFillPatch(band, &filled, 0, 2);
    // out was made for 12 x 9 pixels and is read below up to offset 10 + 15 * 20 = 310, so this
    // relies on imgFillPatch() giving it the size of its input.
    xrayc::imgFillPatch(band, &out, 0, 1);
    // Rows 4 to 15 keep clear of the top and bottom edges, so the outcome depends on the range
    // alone. Column 10, the middle of the band, should be 100 + 3 * 10 + 5 * y.
    for (int y = 4; y < 16; ++y) {
        EXPECT_EQ(filled.az(10 + y * 20), 100 + 30 + 5 * y) << y;
        EXPECT_EQ(out.az(10 + y * 20), 0) << y;
    }

    xrayc::WMatrix lonely(5, 5, 0, 0);
    lonely.set(9);
    // Here 9 marks vacant pixels, so the centre pixel is the single known one.
    lonely.az(12) = 77;
    xrayc::imgFillPatch(lonely, &out, 9, 2);
    EXPECT_EQ(out.az(0), 9);  // one known pixel is no plane
    EXPECT_EQ(out.az(12), 77);
}

}  // namespace
