/*
 * Tests the conversion between frame headers and the 1024-byte mailbox that opens a file of this
 * format, and the reading and writing of whole files. The header tests set or read single words at
 * byte offsets through Mailbox, in either byte order, and convert with qevToHeader and
 * qevFromHeader. The file tests write frames to a temporary directory and check the bytes, or
 * build the bytes and check the frame. In the file an overflow table stands between mailbox and
 * pixels, and the pixels run in the reverse of the frame's order, so table offsets are reversed
 * too.
 */
#include "xrayc/qev_lib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "xrayc/err_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/img_lib.h"

namespace {

namespace fs = std::filesystem;
using xrayc::XCFile;
using xrayc::XCFrame;
using xrayc::XCHdr;
using OvEntry = xrayc::XCFrameBase::ovflow_entry_tag;

// The low 16 bits hold the message number, the bits above them 1102. Errors raised by the frame
// reader carry 1103 instead, as the file length test shows.
int qevCode(int n) {
    return (1102 << 16) | n;
}

// Returns the code of the XCErr that f throws. If nothing is thrown, the test is marked as failed
// and 0 returned; an exception of another type passes through.
int errCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        return e.get();
    }
    ADD_FAILURE() << "no error thrown";
    return 0;
}

// A mailbox in big-endian (the writer's order, swapped on this host) or host order.
struct Mailbox {
    // With bigEndian false, words are laid out with the lowest byte first, whatever machine runs
    // the test.
    explicit Mailbox(bool bigEndian) : be(bigEndian) {}
    void w32(int off, int32_t v) {
        // The unsigned copy gives negative values a fixed bit pattern to shift: -500 becomes
        // FFFFFE0C and is stored as FF FF FE 0C in big-endian order.
        uint32_t u = static_cast<uint32_t>(v);
        for (int k = 0; k < 4; ++k) {
            const int shift = be ? 24 - 8 * k : 8 * k;
            b[off + k] = static_cast<char>((u >> shift) & 0xFF);
        }
    }
    void w16(int off, int v) {
        const uint16_t u = static_cast<uint16_t>(v);
        b[off + (be ? 0 : 1)] = static_cast<char>(u >> 8);
        b[off + (be ? 1 : 0)] = static_cast<char>(u & 0xFF);
    }
    int32_t r32(int off) const {
        uint32_t u = 0;
        for (int k = 0; k < 4; ++k) {
            const int shift = be ? 24 - 8 * k : 8 * k;
            // Going through unsigned char stops sign extension: a byte FE held in a signed char
            // would otherwise set the upper 24 bits of the word.
            u |= static_cast<uint32_t>(static_cast<unsigned char>(b[off + k])) << shift;
        }
        return static_cast<int32_t>(u);
    }
    XCHdr header() const {
        XCHdr h;
        xrayc::qevToHeader(b, h);
        return h;
    }
    // Fields a test does not set are zero, which also ends any shorter text copied in without its
    // terminator.
    char b[1024] = {};
    bool be;
};

// A mailbox as read from a file written by the writer: big-endian words on this host.
Mailbox written(const XCHdr& h) {
    Mailbox m(true);
    // The bytes are copied out, so a Mailbox keeps its content whatever later happens to the
    // buffer behind the returned pointer.
    std::memcpy(m.b, xrayc::qevFromHeader(h), 1024);
    return m;
}

XCHdr frameHeader() {
    XCHdr h;
    h.init("qev", 512, 512);
    return h;
}

TEST(QevToHeader, FirstWordGivesFormatPixelWidthAndByteOrder) {
    Mailbox host(false);
    host.w32(0, 8);
    XCHdr h = host.header();
    EXPECT_EQ(h.geti(xrayc::hdrFORMAT), 8);
    EXPECT_EQ(h.geti(xrayc::hdrNPIXELBYTES), 1);
    EXPECT_EQ(h.geti(xrayc::hdrWORDORDER), 0);
    EXPECT_EQ(h.gets(xrayc::hdrTITLE), "Converted PCS frame");

    Mailbox big(true);
    // Big-endian 16 is the bytes 00 00 00 10, which this host reads as 0x10000000 = 268435456.
    // FORMAT keeps the word as read, and the swapped value gives the pixel width.
    big.w32(0, 16);
    h = big.header();
    EXPECT_EQ(h.geti(xrayc::hdrFORMAT), 268435456);
    EXPECT_EQ(h.geti(xrayc::hdrNPIXELBYTES), 2);
    EXPECT_EQ(h.geti(xrayc::hdrWORDORDER), 1);
    EXPECT_EQ(h.geti(xrayc::hdrLONGORDER), 1);

    Mailbox odd(false);
    // 12 is neither 8 nor 16, in whichever byte order it is read, so no pixel width can be chosen.
    odd.w32(0, 12);
    EXPECT_EQ(errCode([&] { odd.header(); }), qevCode(10));
}

TEST(QevToHeader, FieldsMapToItems) {
    Mailbox m(true);
    m.w32(0, 8);
    m.w32(28, 256);  // rows: at least 512
    m.w32(48, 3);    // NOVERFL
    m.w32(56, 999);  // MAXIMUM
    m.w32(60, 11);   // MAXXY counted from the other end
    m.w32(64, 500);
    m.w32(92, 1234);    // elapsed, hundredths
    // Angles are held in hundredths of a degree: -500 is -5, which is brought into the range from
    // 0 to 360 as 355. The 2-theta set next keeps its sign.
    m.w32(876, -500);   // omega -5 degrees
    m.w32(948, -2000);  // 2-theta -20 degrees
    m.w32(880, 0);      // chi
    m.w32(884, 1000);   // phi 10 degrees
    m.w16(848, 15);     // width 0.25 degree in sixtieths
    m.w16(840, 7);
    // The terminator is not copied; the zero byte after the name ends it. The frame number 42
    // comes from the extension.
    std::memcpy(m.b + 512, "frame.042", 9);
    // Eight characters fill this field to its last byte, so the reader must stop at the width and
    // cannot count on a terminator.
    std::memcpy(m.b + 768, "SAMPLE12", 8);
    XCHdr h = m.header();
    EXPECT_EQ(h.geti(xrayc::hdrNROWS), 512);
    EXPECT_EQ(h.geti(xrayc::hdrNCOLUMNS), 512);
    EXPECT_EQ(h.geti(xrayc::hdrNOVERFLOWS), 3);
    EXPECT_EQ(h.geti(xrayc::hdrMAXIMUM), 999);
    double xy[2];
    h.get(xrayc::hdrMAXXY, xy, 2);
    // The position is turned with the pixels, so 11 becomes 512 - 11 - 1 = 500 and, on the next
    // line, 500 becomes 11.
    EXPECT_DOUBLE_EQ(xy[0], 512 - 11 - 1);
    EXPECT_DOUBLE_EQ(xy[1], 512 - 500 - 1);
    EXPECT_NEAR(h.getd(xrayc::hdrCUMULATIVE), 12.34, 1e-6);
    EXPECT_EQ(h.geti(xrayc::hdrNUMBER), 42);
    EXPECT_EQ(h.gets(xrayc::hdrFILENAME), "frame.042");
    EXPECT_EQ(h.gets(xrayc::hdrSAMPLEID), "SAMPLE12");
    EXPECT_EQ(h.geti(xrayc::hdrRUN), 7);
    double ang[4];
    h.get(xrayc::hdrANGLES, ang, 4);
    // The order in ANGLES is 2-theta, omega, phi, chi, which differs from that of the mailbox
    // words. AXIS counts in it from 1, so 2 is omega and 3 is phi.
    EXPECT_NEAR(ang[0], -20.0, 1e-9);  // 2-theta is not reduced
    EXPECT_NEAR(ang[1], 355.0, 1e-9);
    EXPECT_NEAR(ang[2], 10.0, 1e-9);
    EXPECT_NEAR(ang[3], 0.0, 1e-9);
    // Omega 355 lies inside 0.01..359.99, so omega is the scan axis.
    EXPECT_EQ(h.geti(xrayc::hdrAXIS), 2);
    EXPECT_NEAR(h.getd(xrayc::hdrSTART), 355.0, 1e-9);
    EXPECT_NEAR(h.getd(xrayc::hdrINCREMENT), 0.25, 1e-9);
    EXPECT_EQ(h.geti(xrayc::hdrOSCILLATE), 1);
}

TEST(QevToHeader, ScanAxisZoomAndDistance) {
    struct Case {
        int omega, chi, phi;
        int axis;
        double start;
    };
    // With omega at 0 the scan is taken to be in phi. In the second case omega is 20 and wins,
    // although phi is not zero either.
    const Case kCases[] = {{0, 0, 1000, 3, 10.0}, {2000, 5474, 1000, 2, 20.0}};
    for (const Case& c : kCases) {
        Mailbox m(true);
        m.w32(0, 8);
        m.w32(876, c.omega);
        m.w32(880, c.chi);
        m.w32(884, c.phi);
        m.w16(848, 30);
        XCHdr h = m.header();
        EXPECT_EQ(h.geti(xrayc::hdrAXIS), c.axis);
        EXPECT_NEAR(h.getd(xrayc::hdrSTART), c.start, 1e-9);
        double end[4];
        h.get(xrayc::hdrENDING, end, 4);
        // The width of 30 sixtieths is half a degree, so the scans end at 10.5 and 20.5.
        // Subtracting 1 turns the axis number into an index.
        EXPECT_NEAR(end[c.axis - 1], c.start + 0.5, 1e-9);
    }

    Mailbox z(true);
    z.w32(0, 8);
    z.w32(36, 1);
    double zoom[3];
    z.header().get(xrayc::hdrZOOM, zoom, 3);
    EXPECT_EQ(std::vector<double>(zoom, zoom + 3), (std::vector<double>{0.5, 0.5, 1.0}));
    // Word 36 now gives a magnification of 2, and the quadrant number in word 40 selects the
    // centre (0.75, 0.25).
    z.w32(36, 2);
    z.w32(40, 2);
    z.header().get(xrayc::hdrZOOM, zoom, 3);
    EXPECT_EQ(std::vector<double>(zoom, zoom + 3), (std::vector<double>{0.75, 0.25, 2.0}));

    // The word has two scales: 1000000 is 10 at 100000 to the unit, while 600000 is 60 at 10000.
    // The reader has to tell them apart by the value.
    for (const auto& [word, want] : {std::pair{1000000, 10.0}, {600000, 60.0}}) {
        Mailbox d(true);
        d.w32(0, 8);
        d.w32(936, word);
        EXPECT_NEAR(d.header().getd(xrayc::hdrDISTANCE), want, 1e-6) << word;
    }
}

TEST(QevFromHeader, DistanceReadsBackAsWritten) {
    // The values lie on both sides of the change of scale, where a writer and reader that
    // disagreed would be wrong by a factor of ten.
    for (double dist : {1.0, 6.0, 7.5, 10.0, 60.0, 100.0}) {
        XCHdr h = frameHeader();
        h.put(xrayc::hdrDISTANCE, dist);
        Mailbox m = written(h);
        EXPECT_NEAR(m.header().getd(xrayc::hdrDISTANCE), dist, 1e-6) << dist;
    }
    XCHdr h = frameHeader();
    h.put(xrayc::hdrDISTANCE, 10.0);
    EXPECT_EQ(written(h).r32(936), 1000000);  // files of the usual distances stay as they were
}

TEST(QevFromHeader, DateTimeRunCharacterAndBigEndianWords) {
    XCHdr h = frameHeader();
    h.put(xrayc::hdrCREATED, std::string("06/15/2024 12:34:56"));
    h.put(xrayc::hdrRUN, 11);
    h.put(xrayc::hdrSAMPLEID, std::string("ABC"));
    h.put(xrayc::hdrNPIXELBYTES, 2);
    Mailbox m = written(h);
    EXPECT_EQ(m.r32(80), 132645030);
    // The time is packed as 12 * 2^24 + 34 * 2^16 + 56. The date word above equals 2024 * 65536 +
    // 166, and 15 June is the 167th day of that year.
    EXPECT_EQ(m.r32(84), 203554872);
    EXPECT_EQ(std::string(m.b + 768), "ABCB");
    // The length is given because the text has zero bytes in it and would otherwise end before its
    // first character.
    EXPECT_EQ(std::string(m.b, 4), std::string("\0\0\0\x10", 4));  // big-endian 16
    EXPECT_EQ(std::string(m.b + 528), "Mailbox from converted KUVOI frame header");
    EXPECT_EQ(std::string(m.b + 776), "V2");
    EXPECT_EQ(m.r32(28), 512);
    EXPECT_EQ(m.r32(32), 2);
    EXPECT_EQ(m.header().gets(xrayc::hdrCREATED), "06/15/24 12:34:56");

    struct Case {
        int run;
        const char* sample;
        const char* want;
    };
    // The run is added to the sample name as one character: 11 gives B, 40 is held at Z and -4 at
    // 0. UNKNOWN is left as it is, and a name of eight characters has no room for more.
    const Case kCases[] = {{40, "ABC", "ABCZ"},
                           {3, "UNKNOWN", "UNKNOWN"},
                           {1, "SEVEN_CH", "SEVEN_CH"},
                           {-4, "X", "X0"}};
    for (const Case& c : kCases) {
        h.put(xrayc::hdrRUN, c.run);
        h.put(xrayc::hdrSAMPLEID, std::string(c.sample));
        // Taking eight bytes and then c_str() cuts the text at the first zero, yet never reads
        // past the field when the name fills it.
        EXPECT_EQ(std::string(written(h).b + 768, 8).c_str(), std::string(c.want)) << c.run;
    }

    h.put(xrayc::hdrNPIXELBYTES, 4);
    EXPECT_EQ(errCode([&] { xrayc::qevFromHeader(h); }), qevCode(1));
    // The pixel width is made valid again, so that the next error can come only from the 256
    // columns.
    h.put(xrayc::hdrNPIXELBYTES, 1);
    h.put(xrayc::hdrNCOLUMNS, 256);
    EXPECT_EQ(errCode([&] { xrayc::qevFromHeader(h); }), qevCode(11));
}

TEST(QevFromHeader, MailboxWordsFollowTheHeaderItems) {
    XCHdr h = frameHeader();
    const double zoom[3] = {0.75, 0.25, 2.0};
    h.put(xrayc::hdrZOOM, zoom, 3);
    h.put(xrayc::hdrNCOUNTS, 123456);
    h.put(xrayc::hdrNOVERFLOWS, 3);
    h.put(xrayc::hdrNOVER64K, 1);
    h.put(xrayc::hdrMAXIMUM, 4000);
    const double maxxy[2] = {10.0, 20.0};
    h.put(xrayc::hdrMAXXY, maxxy, 2);
    h.put(xrayc::hdrNONTIME, 5);
    h.put(xrayc::hdrNLATE, 6);
    h.put(xrayc::hdrELAPSED_ACT, 12.34);
    h.put(xrayc::hdrELAPSED_REQ, 7.5);
    h.put(xrayc::hdrFILENAME, std::string("averyveryverylongname.qfrm"));
    h.put(xrayc::hdrRUN, 11);
    h.put(xrayc::hdrSAMPLEID, std::string("ABC"));
    h.put(xrayc::hdrSOURCEKV, 50.0);
    h.put(xrayc::hdrSOURCEMA, 30.6);
    h.put(xrayc::hdrRANGE, 0.5);
    h.put(xrayc::hdrNFRAMES, 900);
    h.put(xrayc::hdrAXIS, 3);
    // 2-theta 350 is folded to -10; omega is negative.
    const double angles[4] = {350.0, -5.0, 45.25, 54.74};
    h.put(xrayc::hdrANGLES, angles, 4);
    h.put(xrayc::hdrDISTANCE, 5.0);
    const Mailbox m = written(h);

    // Resolution fields from d = 5 cm and t = 10 + atan(5.5 / 5) = 57.726311 degrees:
    // lambda / (2 sin(t/2)) = 1.5970358 A and sin^2(t/2) = 0.23301793.
    struct Word {
        int off;
        int32_t want;
    };
    // Words 60 and 64 are the turned position: 512 - 10 - 1 = 501 and 512 - 20 - 1 = 491. The last
    // two are the resolution fields, 1.5970358 * 100 and 0.23301793 * 100000, each rounded to the
    // nearest integer.
    const Word k32[] = {{0, 8},       {12, 4096},   {16, 20480}, {20, 36864},  {24, 561152},
                        {28, 512},    {32, 2},      {36, 2},     {40, 2},      {44, 123456},
                        {48, 3},      {52, 1},      {56, 4000},  {60, 501},    {64, 491},
                        {68, 100},    {72, 5},      {76, 6},     {92, 1234},   {96, 1234},
                        {876, -500},  {880, 5474},  {884, 4525}, {928, 750},   {932, 750},
                        {936, 50000}, {948, -1000}, {1016, 160}, {1020, 23302}};
    for (const Word& w : k32) EXPECT_EQ(m.r32(w.off), w.want) << "word at " << w.off;
    auto r16 = [&](int off) {
        return (static_cast<unsigned char>(m.b[off]) << 8) |
               static_cast<unsigned char>(m.b[off + 1]);
    };
    // The current of 30.6 is rounded to 31, and the scan range of 0.5 degree becomes 30 sixtieths.
    const Word k16[] = {{840, 11}, {842, 50}, {844, 31}, {848, 30}, {850, 900},
                        {852, 3},  {854, 1},  {856, 1},  {872, 6}};
    for (const Word& w : k16) EXPECT_EQ(r16(w.off), w.want) << "half word at " << w.off;
    // The name is cut to 15 characters so that a zero byte still fits in the 16 of the field.
    EXPECT_EQ(std::string(m.b + 512, 16), std::string("averyveryverylo\0", 16));
    EXPECT_EQ(std::string(m.b + 768, 8).c_str(), std::string("ABCB"));

    // Fields that are neither written nor reserved stay zero.
    for (int off : {4, 8, 88, 100, 104, 108, 860, 944, 1012})
        EXPECT_EQ(m.r32(off), 0) << "word at " << off;

    // Read back: negative angles keep their value to the hundredth.
    double back[4];
    m.header().get(xrayc::hdrANGLES, back, 4);
    EXPECT_NEAR(back[0], -10.0, 1e-9);
    EXPECT_NEAR(back[1], 355.0, 1e-9);
    EXPECT_NEAR(back[2], 45.25, 1e-9);
    EXPECT_NEAR(back[3], 54.74, 1e-9);

    // Headers older than version 2 carry no maximum position.
    h.put(xrayc::hdrVERSION, 1);
    const Mailbox old = written(h);
    // 511 is what a position of 0 gives, 512 - 0 - 1, so the 10 and 20 still in the header are not
    // used.
    EXPECT_EQ(old.r32(60), 511);
    EXPECT_EQ(old.r32(64), 511);

    // The zoom quadrant of each centre.
    struct Quad {
        double x, y;
        int want;
    };
    // The exact middle counts as quadrant 1. The others depend on which side of 0.5 each
    // coordinate lies, for example x above and y below for quadrant 2.
    const Quad kQuads[] = {{0.5, 0.5, 1}, {0.75, 0.25, 2}, {0.25, 0.25, 3}, {0.25, 0.75, 4}};
    for (const Quad& q : kQuads) {
        const double z[3] = {q.x, q.y, 1.0};
        h.put(xrayc::hdrZOOM, z, 3);
        EXPECT_EQ(written(h).r32(40), q.want) << q.x << " " << q.y;
    }
}

// Gives the file tests one temporary directory, made before the first of them and removed with its
// content after the last. Files stay there between tests, so each test writes the file it reads.
class QevFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qev_lib_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
    }
    static void TearDownTestSuite() { fs::remove_all(sDir); }
    static std::string path(const std::string& name) { return sDir + "/" + name; }
    // Reads a whole file in binary mode, so that zero bytes and line ends come back unchanged.
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::string sDir;
};
std::string QevFiles::sDir;

TEST_F(QevFiles, PixelsAndTableAreTurnedAndBigEndian) {
    // 2 x 2 pixels through the module's own calls (the frame writer needs 512 x 512).
    XCHdr h = frameHeader();
    h.put(xrayc::hdrNROWS, 2);
    h.put(xrayc::hdrNCOLUMNS, 2);
    h.put(xrayc::hdrNPIXELBYTES, 1);
    h.put(xrayc::hdrNOVERFLOWS, 1);
    unsigned char px[4] = {1, 2, 3, 4};
    OvEntry table[4096] = {};
    // The entry says that the pixel at offset 0 has the true intensity 300.
    table[0] = OvEntry{300, 0, 0, 0};
    const std::string p = path("tiny.qfrm");
    {
        // The inner block ends the XCFile, so the bytes are in the file before slurp reads it.
        XCFile f(p, "wb");
        xrayc::qevWrite(f, true, &h, px, table);
    }
    const std::string bytes = slurp(p);
    ASSERT_EQ(bytes.size(), 4u * 6u + 4u);
    // An entry takes six bytes: 300 as 01 2C, then the offset in four. Frame offset 0 is written
    // as 4 - 1 - 0 = 3, the place of that pixel once the order is reversed.
    EXPECT_EQ(bytes.substr(0, 6), std::string("\x01\x2c\0\0\0\x03", 6));
    EXPECT_EQ(bytes.substr(24), std::string("\4\3\2\1", 4));
    EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{1, 2, 3, 4}));  // restored
    EXPECT_EQ(h.geti(xrayc::hdrWORDORDER), 0);

    // Without the nondestructive flag the caller's pixels stay turned.
    {
        XCFile f(p, "wb");
        xrayc::qevWrite(f, false, &h, px, table);
    }
    EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{4, 3, 2, 1}));
    EXPECT_EQ(h.geti(xrayc::hdrWORDORDER), 1);

    // Reading the same bytes back as a swapped file turns and swaps them again.
    XCHdr r = frameHeader();
    // This is the first word of a big-endian file of one-byte pixels as a little-endian host reads
    // it, the value 8 with its bytes reversed.
    r.put(xrayc::hdrFORMAT, 0x08000000);
    r.put(xrayc::hdrNROWS, 2);
    r.put(xrayc::hdrNCOLUMNS, 2);
    r.put(xrayc::hdrNPIXELBYTES, 1);
    r.put(xrayc::hdrNOVERFLOWS, 1);
    r.put(xrayc::hdrWORDORDER, 1);
    // Zeros stand in for the mailbox: qevRead works from the header passed to it, but still
    // expects the table 1024 bytes into the file.
    std::string file = std::string(1024, '\0') + bytes;
    std::ofstream(p, std::ios::binary) << file;
    unsigned char back[4] = {};
    OvEntry rt[4096] = {};
    {
        XCFile f(p, "rb");
        xrayc::qevRead(f, &r, back, rt);
    }
    EXPECT_EQ(std::vector<int>(back, back + 4), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(rt[0].intensity, 300u);
    EXPECT_EQ(rt[0].offset, 0);
    EXPECT_EQ(r.geti(xrayc::hdrWORDORDER), 0);
}

TEST_F(QevFiles, TableIsPaddedToFourEntriesAndHeldTo16Bits) {
    XCFrame<unsigned char> f("qev", 512, 512);
    f.set(3);
    for (int k = 0; k < 5; ++k) {
        // 255 marks a one-byte pixel whose true value is in the table, so marker and entry must be
        // set together, with the offset the same in both.
        f.az(10 * k) = 255;
        f.ovtable()[k] = OvEntry{static_cast<uint32_t>(1000 + k), 10 * k, 0, 0};
    }
    f.header().put(xrayc::hdrNOVERFLOWS, 5);
    const std::string p = path("five.qfrm");
    {
        XCFile file = xrayc::fraOpen(p, "", "wb");
        f.write(file, xrayc::QEVRAN, false, true, nullptr);
        xrayc::fraClose(file);
    }
    // Five entries are padded to eight, and 8 * 6 = 48 bytes.
    EXPECT_EQ(fs::file_size(p), 1024u + 48u + 512u * 512u);
    XCFrame<unsigned int> back;
    {
        XCFile file = xrayc::fraOpen(p, "", "rb");
        back.read(file, false);
        xrayc::fraClose(file);
    }
    // The format stays as found in the file, while WORDORDER becomes 0 because the data in memory
    // are by then in host order.
    EXPECT_EQ(xrayc::fraOpenFormat(), 0x08000000);
    EXPECT_EQ(back.header().geti(xrayc::hdrFORMAT), 0x08000000);
    EXPECT_EQ(back.header().geti(xrayc::hdrWORDORDER), 0);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(back.az(10 * k), 1000u + k);
    EXPECT_EQ(back.az(1), 3u);

    // 70000 is above 65535 and cannot be held in the two bytes of an entry's intensity.
    f.ovtable()[2].intensity = 70000;
    {
        XCFile file = xrayc::fraOpen(p, "", "wb");
        EXPECT_EQ(errCode([&] { f.write(file, xrayc::QEVRAN, false, true, nullptr); }), qevCode(1));
    }
    // A frame already turned would have its last pixel, 3, in front, so these values show that the
    // table is checked before the pixels are moved.
    EXPECT_EQ(f.az(0), 255);  // the pixels were not touched
    EXPECT_EQ(f.az(1), 3);
}

// A frame the library writes reads back with its exposure: the readers of the format take
// the actual exposure from word 92, and a frame of zero time is refused by the runs.
TEST_F(QevFiles, ExposureTimeReadsBackAsWritten) {
    for (double secs : {30.0, 0.25, 1234.56}) {
        XCFrame<unsigned char> f("qev", 512, 512);
        f.set(7);
        f.header().put(xrayc::hdrELAPSED_ACT, secs);
        f.header().put(xrayc::hdrELAPSED_REQ, secs);
        const std::string p = path("exposure.qfrm");
        {
            XCFile file = xrayc::fraOpen(p, "", "wb");
            f.write(file, xrayc::QEVRAN, false, true, nullptr);
            xrayc::fraClose(file);
        }
        XCFrame<unsigned int> back;
        {
            XCFile file = xrayc::fraOpen(p, "", "rb");
            back.read(file, false);
            xrayc::fraClose(file);
        }
        const XCHdr& h = back.header();
        // Times are stored in hundredths of a second, so 0.005 is the largest error that rounding
        // can cause.
        EXPECT_NEAR(h.getd(xrayc::hdrELAPSED_ACT), secs, 0.005) << secs;
        EXPECT_NEAR(h.getd(xrayc::hdrELAPSED_REQ), secs, 0.005) << secs;
        EXPECT_NEAR(h.getd(xrayc::hdrCUMULATIVE), secs, 0.005) << secs;
    }
}

// The table holds the header's count of entries rounded up to four, and the pixels run from
// its end to the end of the file: a count of another group of four than the file holds, or
// bytes added or missing, would move every pixel, and are refused naming what disagrees.
TEST_F(QevFiles, HeaderTableAndFileLengthMustAgree) {
    XCFrame<unsigned char> f("qev", 512, 512);
    // Values stay below 250, so none but the two pixels set next can be taken for the marker 255.
    for (int k = 0; k < f.nEl(); ++k) f.az(k) = static_cast<unsigned char>(k % 250);
    f.az(100) = f.az(7000) = 255;
    f.ovtable()[0] = OvEntry{1000, 100, 0, 0};
    f.ovtable()[1] = OvEntry{2000, 7000, 0, 0};
    f.header().put(xrayc::hdrNOVERFLOWS, 2);
    const std::string p = path("agree.qfrm");
    {
        XCFile file = xrayc::fraOpen(p, "", "wb");
        f.write(file, xrayc::QEVRAN, false, true, nullptr);
        xrayc::fraClose(file);
    }
    const std::string written = slurp(p);
    ASSERT_EQ(written.size(), 1024u + 24u + 512u * 512u);  // a table of four entries
    // the writer's file with the big-endian word at off replaced
    const auto word = [&](int off, int32_t v) {
        std::string b = written;
        for (int k = 0; k < 4; ++k)
            b[static_cast<size_t>(off + k)] = static_cast<char>(v >> (24 - 8 * k));
        return b;
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* refusal;  // in the error's text; nullptr: read
    };
    // The table sizes decide the first refusals: 0 entries need no table, which leaves 24 bytes
    // over, and 5 need 48 bytes where 24 are held. With 16 in the first word the pixels would take
    // 524288 bytes, twice what is there.
    const Case kCases[] = {
        {"as written", written, nullptr},
        {"no entries counted, a table of four held", word(48, 0),
         "24 bytes longer than its header, overflow table and pixels"},
        {"five entries counted, a table of four held", word(48, 5),
         "too short for its overflow table and pixels"},
        {"512 bytes appended", written + std::string(512, '\0'), "512 bytes longer"},
        {"a byte appended", written + '\0', "1 bytes longer"},
        {"cut short by a byte", written.substr(0, written.size() - 1), "too short"},
        {"two-byte pixels counted, one-byte pixels held", word(0, 16), "too short"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::ofstream(p, std::ios::binary | std::ios::trunc) << c.bytes;
        XCFrame<unsigned int> back;
        XCFile file = xrayc::fraOpen(p, "", "rb");
        if (c.refusal != nullptr) {
            try {
                back.read(file, false);
                ADD_FAILURE() << "read";
            } catch (const xrayc::XCErr& e) {
                // The error comes from the frame reader, not from the mailbox conversion, hence
                // 1103 and not qevCode.
                EXPECT_EQ(e.get(), (1103 << 16) | 32) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
            xrayc::fraClose(file);
            continue;
        }
        back.read(file, false);
        xrayc::fraClose(file);
        // Mismatches are counted and tested once; an expectation for every pixel could print
        // 262144 failures. At offset 100, val() has to give 1000 from the table, where az() holds
        // the marker 255.
        int bad = 0;
        for (int k = 0; k < f.nEl(); ++k) bad += back.az(k) != f.val(k);
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(back.az(7000), 2000u);
    }
}

// Files in the host's byte order (the first word reads 8 or 16 without swapping) are read
// without swapping and turned like the writer's big-endian ones.
TEST_F(QevFiles, HostOrderFilesReadWithoutSwapping) {
    // The test builds the file by copying integers from memory, which gives the wanted bytes only
    // on a little-endian host.
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "little-endian files";
    const int side = 512;
    const int64_t npix = int64_t{side} * side;
    struct Case {
        int word;
        int b;
        std::vector<std::pair<int, uint16_t>> table;  // frame offset, intensity
    };
    const Case kCases[] = {{8, 1, {{7, 300}, {3, 1000}}}, {16, 2, {}}};
    for (const Case& c : kCases) {
        Mailbox m(false);
        m.w32(0, c.word);
        m.w32(28, side);
        m.w32(48, static_cast<int32_t>(c.table.size()));
        const uint32_t marker = c.b == 1 ? 255u : 65535u;
        // File pixel k is frame pixel npix - 1 - k.
        auto fileValue = [&](int64_t k) {
            // The remainder is always below the marker, so no ordinary pixel looks like an
            // overflow: at most 254 for one byte, and below 60000 for two.
            return static_cast<uint32_t>((k * 37) % 60000) % marker;
        };
        std::string px(static_cast<size_t>(npix * c.b), '\0');
        for (int64_t k = 0; k < npix; ++k) {
            const uint32_t v = fileValue(k);
            // Copies the low c.b bytes of v, which come first in memory on a little-endian host.
            std::memcpy(&px[static_cast<size_t>(k * c.b)], &v, static_cast<size_t>(c.b));
        }
        // Rounds the count up to a multiple of four at six bytes an entry: two entries take 24
        // bytes, none takes none.
        std::string table(static_cast<size_t>((c.table.size() + 3) / 4 * 4 * 6), '\0');
        for (size_t i = 0; i < c.table.size(); ++i) {
            // Entries hold file offsets, so frame pixel 7 is entered as 262144 - 1 - 7 = 262136.
            // The marker goes to that same place in the pixels.
            const int32_t off = static_cast<int32_t>(npix - 1 - c.table[i].first);
            std::memcpy(&table[6 * i], &c.table[i].second, 2);
            std::memcpy(&table[6 * i + 2], &off, 4);
            std::memcpy(&px[static_cast<size_t>(off * c.b)], &marker, static_cast<size_t>(c.b));
        }
        const std::string p = path("host.qfrm");
        std::ofstream(p, std::ios::binary) << std::string(m.b, 1024) + table + px;

        XCFrame<unsigned int> fr;
        {
            XCFile file = xrayc::fraOpen(p, "", "rb");
            fr.read(file, false);
            xrayc::fraClose(file);
        }
        EXPECT_EQ(xrayc::fraOpenFormat(), c.word);
        EXPECT_EQ(fr.header().geti(xrayc::hdrFORMAT), c.word);
        EXPECT_EQ(fr.header().geti(xrayc::hdrWORDORDER), 0);
        // The true intensities have been put into the wider pixels, so the header must not count
        // table entries any more.
        EXPECT_EQ(fr.header().geti(xrayc::hdrNOVERFLOWS), 0);
        ASSERT_EQ(fr.nEl(), npix);
        int bad = 0;
        for (int64_t j = 0; j < npix; ++j) {
            // Frame pixel j comes from the mirrored place in the file, unless the table names j;
            // then the intensity of that entry takes the place of the marker.
            uint32_t want = fileValue(npix - 1 - j);
            for (const auto& [at, inten] : c.table)
                if (at == j) want = inten;
            bad += fr.az(static_cast<int>(j)) != want;
        }
        EXPECT_EQ(bad, 0) << c.word;
        for (const auto& [at, inten] : c.table) EXPECT_EQ(fr.az(at), inten) << c.word;
    }
}

}  // namespace
