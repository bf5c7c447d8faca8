/*
 * Writes small parameter files into a temporary directory, reads them back through KRP and checks
 * the values, or the error code and message, that come out. Most tests start from the text of a
 * minimal file, append or replace a card and hand the result to the fixture's readText, which
 * turns a thrown error into a status. The writer is tested in the other direction: an image is
 * filled through its setters, written, and either compared as text or read back into a second
 * image. Later tests cover the older ._pr format, sample maps read from lists of files, and file
 * copies. The tests share one directory for the whole suite, so a file left by one is visible to
 * those that follow.
 */
#include "crystal/krp_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/temp_dir.h"
#include "tests/shell/text_file.h"
#include "tests/xrayc/env_scope.h"
#include "tests/xrayc/in_child.h"
#include "xrayc/err_lib.h"

namespace fs = std::filesystem;

namespace {

// The seventeen required cards, in the layout the writer uses.
const char* const kMinimal =
    "FILEID prog         1.0           4.00        01/02/26 10:11:12 xtal1        \n"
    "SITEID someone                             lab                                  \n"
    "TITLE  A test title                             \n"
    "CHEM   C6 H6                                 \n"
    "CELL     10.0000   11.0000   12.0000   90.0000   90.0000   90.0000    1320.000 \n"
    "CELLSD    0.0010    0.0010    0.0010    0.0100    0.0100    0.0100     0.500 \n"
    "ORT1     1.0000000e-01   0.0000000e+00   0.0000000e+00 \n"
    "ORT2     0.0000000e+00   9.0909094e-02   0.0000000e+00 \n"
    "ORT3     0.0000000e+00   0.0000000e+00   8.3333336e-02 \n"
    "SOURCE Mo     0.71073   0.70930   0.71359   2.00000   50.00   40.00 \n"
    "LIMITS  -85.00   30.00    0.00    0.00    0.00    0.00    0.00    0.00 -193.50   13.50 \n"
    "MORPH  block \n"
    "DNSMET ? \n"
    "CCOLOR red \n"
    "CSIZE  0.1          0.2          0.3          ?            100          \n"
    "ADPAR      256.0000    250.0000      5.0000     512     512 \n"
    "ADCOR        0.0000      0.0000      0.0000      0.0000      0.0000      0.0000 \n";

// Cards of a second component, meant to be appended to kMinimal. ZEROS2 has to stay the last card:
// a test cuts the text from that key to its end to get a file that lacks just this one.
const char* const kComp2 =
    "CELL2     8.0000    9.0000   10.0000   90.0000   90.0000   90.0000     720.000 \n"
    "CELLSD2  0.0010    0.0010    0.0010    0.0100    0.0100    0.0100     0.500 \n"
    "ORT12    1.2500000e-01   0.0000000e+00   0.0000000e+00 \n"
    "ORT22    0.0000000e+00   1.1111111e-01   0.0000000e+00 \n"
    "ORT32    0.0000000e+00   0.0000000e+00   1.0000000e-01 \n"
    "ADCOR2       0.1000      0.2000      0.3000      0.0000      0.0000      0.0000 \n"
    "ZEROS2  0.1000000  0.2000000  0.3000000    0.0000    0.0000    0.0000 \n";

// An error code as KRP reports it: 2007 in the upper sixteen bits and the error's own number in
// the lower ones, so code(5) is 2007 * 65536 + 5 = 131530757. Failures of the system arrive as the
// bare errno value instead, which is why some tests compare with ENOENT or EISDIR directly.
int code(int n) {
    return (2007 << 16) | n;
}

// The fixture enters one temporary directory for the suite and leaves it at the end, so plain file
// names in the tests resolve there. The environment, in contrast, is prepared anew before each
// test.
class KrpTest : public EnvScopeTest {
  protected:
    // enterTempDir hands back the new directory and stores the former one through its pointer;
    // both are needed again by leaveTempDir when the suite ends.
    static void SetUpTestSuite() { sDir = enterTempDir("krp_lib_test", &sOld); }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }
    // The writer puts the user and the site on the SITEID card from the environment. A fixed
    // LOGNAME and two absent site variables keep the settings of the machine running the tests out
    // of the files compared.
    void SetUp() override {
        set("LOGNAME", "tester");
        // Both spellings are removed, since either could be set on the host; tests that want a
        // site set the one with the dollar sign themselves.
        unset("KUVO$SITE");
        unset("KUVO_SITE");
    }

    // Reads text written to a file; the error status and message when it fails.
    static int readText(const std::string& text, KRP* k, std::string* msg = nullptr,
                        const std::string& name = "t.krp") {
        // The file is overwritten on every call, so cases in a table may share the default name. A
        // name with another extension selects the other format, as the ._pr tests do.
        writeFile(name, text);
        try {
            // The last argument is the time to wait for a missing file; 0.0 makes a failure
            // immediate.
            k->read(name, "", nullptr, 0.0);
        } catch (const xrayc::XCErr& e) {
            // msg is touched only on failure. After a read that succeeds it still holds what the
            // caller had in it, so tests pass a fresh string for each case.
            if (msg) *msg = e.what();
            return e.get();
        }
        // Zero means the read did not throw an XCErr. Any other exception type passes through and
        // fails the test by itself.
        return 0;
    }
    // The lines of a file.
    static std::vector<std::string> lines(const std::string& name) {
        // Splits at line feeds and drops them. A file that ends in a line feed gives no empty last
        // entry: "a\nb\n" yields two lines, and so does "a\nb". Blanks at the end of a line are
        // kept because the writer's columns are compared to the last character.
        std::vector<std::string> v;
        const std::string t = readFile(name);
        size_t p = 0;
        while (p < t.size()) {
            // When no further line feed exists e is npos, and the length e - p is still large
            // enough for substr to take the rest of the text. The break below must follow the
            // push, or a last line without line feed would be lost.
            const size_t e = t.find('\n', p);
            v.push_back(t.substr(p, e - p));
            if (e == std::string::npos) break;
            p = e + 1;
        }
        return v;
    }
    // Finds the first line that begins with key. The key has to be long enough to tell cards
    // apart: "CELL" would also match CELLSD, so callers pass "CELL  " with its blanks.
    static std::string findLine(const std::vector<std::string>& v, const std::string& key) {
        for (const auto& l : v)
            if (l.compare(0, key.size(), key) == 0) return l;
        // A text no card can equal, so a missing line shows up as such in a failed comparison and
        // can also be expected on purpose.
        return "(none)";
    }

    // Static because the suite-wide set-up and tear-down functions are static and run without a
    // fixture object.
    static fs::path sOld, sDir;
};
fs::path KrpTest::sOld, KrpTest::sDir;

// The minimal file gives the baseline for later tests: one component, one sample, and the fields
// of each card at their expected places.
TEST_F(KrpTest, MinimalFileReadsIntoOneComponentAndOneSample) {
    KRP k;
    ASSERT_EQ(readText(kMinimal, &k), 0);
    EXPECT_EQ(k.getNumComponents(), 1);
    EXPECT_EQ(k.getNumSamples(), 1);
    EXPECT_EQ(k.getProgram(), "prog");
    EXPECT_EQ(k.getCrystalID(), "xtal1");
    EXPECT_EQ(k.getUser(), "someone");
    EXPECT_EQ(k.getSite(), "lab");
    // Titles and formulas are compared by their beginning, including one blank after the text,
    // because the reader keeps the padding of these cards.
    EXPECT_EQ(k.getTitle().substr(0, 13), "A test title ");
    EXPECT_EQ(k.getChem().substr(0, 6), "C6 H6 ");
    float ort[9];
    k.getOrt(ort, 0);
    EXPECT_FLOAT_EQ(ort[4], 9.0909094e-02f);  // row 2, column 2
    // The file counts the y centre from the opposite edge of the frame to the image in memory:
    // with 512 rows, 250 on the card becomes 511 - 250 = 261.
    EXPECT_FLOAT_EQ(k.getYCen(), 511.0f - 250.0f);
    EXPECT_EQ(k.getCSize3(), "0.3");
    EXPECT_EQ(k.getTemp(), "100");
    // Without an SMAP card all eight components map to sample 1.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(k.piMap()[i], 1);
}

// Repeated cards replace earlier ones, and the second-component keys share their stems with the
// first-component ones, so a match on too few letters would put values into the wrong component.
TEST_F(KrpTest, CardsMatchOnSixLettersAndTheSeventhDecidesForSharedStems) {
    KRP k;
    // The lower-case cell card repeats one in kMinimal, and MOSAIC2 is placed before MOSAIC on
    // purpose, to show that the later MOSAIC does not overwrite the value already read for the
    // second.
    const std::string text = std::string(kMinimal) +
                             "cell     20.0000   11.0000   12.0000   90.0000   90.0000   "
                             "90.0000    2640.000 \n" +
                             kComp2 +
                             "MOSAIC2  0.70 0.30 \n"
                             "MOSAIC   0.90 0.40 \n";
    ASSERT_EQ(readText(text, &k), 0);
    float cell[6], sd[6];
    k.getCell(cell, 0);
    EXPECT_FLOAT_EQ(cell[0], 20.0f);  // lower case is a CELL card
    EXPECT_FLOAT_EQ(k.getVol(0), 2640.0f);
    k.getCellSD(sd, 0);
    EXPECT_FLOAT_EQ(sd[3], 0.01f);  // CELLSD2 never lands on component 1
    EXPECT_EQ(k.getNumComponents(), 2);
    EXPECT_FLOAT_EQ(k.getMosaicIP(0), 0.9f);
    EXPECT_FLOAT_EQ(k.getMosaicIP(1), 0.7f);
    float dp[6];
    k.getDetPar(dp, 1);
    // The y correction changes sign between file and memory: 0.2 on ADCOR2 is held as -0.2, in
    // line with the y centre being counted from the other edge.
    EXPECT_FLOAT_EQ(dp[1], -0.2f);
    // The second number on a ZEROS card is the omega zero.
    EXPECT_FLOAT_EQ(k.getOmgZero(1), 0.2f);
}

// Once a line opens with a bracket after at least one card, the rest of the file is kept as raw
// text. Blanks before the bracket are allowed, while a bracket line ahead of the first card is
// skipped.
TEST_F(KrpTest, SpinLinesStartAtABracketOnlyAfterACard) {
    KRP k;
    const std::string text = std::string("[ignored before any card]\n") + kMinimal +
                             "  [section]\nkey=1\nCELL     1 2 3 4 5 6 7 \n";
    ASSERT_EQ(readText(text, &k), 0);
    // The bracket line itself, key=1 and the CELL line make three.
    ASSERT_EQ(k.getNSpinLines(), 3);
    std::string s;
    k.getSpinLine(2, &s);
    EXPECT_EQ(s, "CELL     1 2 3 4 5 6 7 ");
    float cell[6];
    k.getCell(cell, 0);
    EXPECT_FLOAT_EQ(cell[0], 10.0f);  // a card after the spin lines is a spin line
}

// Each entry damages one card and names the error number with a piece of its message. Codes differ
// for a card that is missing, too short, unreadable or present too often, and callers may depend
// on them.
TEST_F(KrpTest, ReaderRejectsMalformedFiles) {
    // ADCOR is the last card of the minimal text, so erasing from its key to the end removes
    // nothing else. The same holds for ZEROS2 in the second-component cards.
    std::string noAdcor = kMinimal;
    noAdcor.erase(noAdcor.find("ADCOR"));
    std::string noZeros2 = kComp2;
    noZeros2.erase(noZeros2.find("ZEROS2"));
    struct Case {
        std::string extra;  // appended to the minimal file
        int ier;
        const char* msg;
    };
    // The extra text goes after a complete file, so a damaged card either repeats a good one or
    // adds an optional one. The WINV entries first give one QVEC, which makes the matrix 3 + 1 = 4
    // rows of 4 numbers: three rows and then the end of the file, another card, or a row of three
    // each fail differently.
    const Case cases[] = {
        {noZeros2, 5, "Line missing from KRP file: ZEROS2 "},
        {"ADPAR      256.0000    250.0000      5.0000    1000 \n", 4,
         "Bad frame size read from KRP file : ADPAR"},
        {"ADPAR      256.0000    250.0000      5.0000    9216 \n", 4, "ADPAR"},
        {"ADPAR      256.0000    250.0000      5.0000     512    1000 \n", 4, "ADPAR"},
        {"ADPAR      256.0000    250.0000 \n", 2, "Error reading line starting with : ADPAR"},
        {"ZENTOV  10 5 20.0 0.9 1 \n", 2, "Error reading line starting with ZENTOV "},
        {"CELL  1 2 3 4 5 6 \n", 2, "Error reading line starting with CELL   "},
        {"MORPH  \n", 3, "KRP line too short, starting with : MORPH"},
        {"BRAVAI2 Triclinic \n", 3, "KRP line too short, starting with : BRAVAIS"},
        {"SMAP   -1 \n", 16, "Error reading SMAP\nAll samples 'unwanted' in sample map"},
        {"SMAP   1 9 \n", 15, "Sample number too large in sample map"},
        {"SMAP   \n", 3, "KRP line too short, starting with : SMAP"},
        {"QVEC    0.1 0.2 \n", 7, "Error reading QVEC   \nQ-vector must have 3 elements"},
        {"QVEC   0 0 1\nQVEC   0 1 0\nQVEC   1 0 0\nQVEC   1 1 0\n", 10,
         "Too many Q-vectors (3 max)"},
        {"LATVEC2 0.5 0.5 0.5 \n", 8, "Lattice vector must have 6 elements"},
        {"QVEC    0 0 0.5\nWINV    1 0 0 0\nWINV    0 1 0 0\nWINV    0 0 1 0\n", 14,
         "Early EOF encountered"},
        {"QVEC    0 0 0.5\nWINV    1 0 0 0\nWINV    0 1 0 0\nORT1    0 0 1 0\nWINV 0 0 0 1\n", 12,
         "WINV must have 3+d rows"},
        {"QVEC    0 0 0.5\nWINV    1 0 0 0\nWINV    0 1 0\n", 11, "3+d elements/row"},
        {"DATA  SPATIAL a b 6.0 256 256\n", 2, "Error reading line starting with : DATA SPATIAL"},
    };
    // A new image for each case keeps values from a refused file out of the next one.
    for (const auto& c : cases) {
        KRP k;
        std::string msg;
        EXPECT_EQ(readText(std::string(kMinimal) + c.extra, &k, &msg), code(c.ier)) << c.extra;
        EXPECT_NE(msg.find(c.msg), std::string::npos) << msg;
    }
    // The file without ADCOR is checked apart from the table, because the table can only append to
    // the minimal text, not take something away.
    KRP k;
    std::string msg;
    EXPECT_EQ(readText(noAdcor, &k, &msg), code(5));
    EXPECT_NE(msg.find("Line missing from KRP file: ADCOR  "), std::string::npos) << msg;
}

// Numbers that convert but are no clean value of their field: each is refused with the file,
// the line, the card and the item. The card follows the seventeen of the minimal file.
TEST_F(KrpTest, ReaderRefusesNumbersThatAreNotFiniteOrDoNotFitTheirField) {
    // One damaged card and the parts its message must contain. Items count from 1 after the key
    // and include text fields: in "SOURCE Mo inf" the bad value is item 2.
    struct Case {
        const char* card;
        int ier;
        const char* key;  // the card as the message gives it
        int item;
        const char* why;
    };
    // The integers are picked for what a narrowing would do to them: 4294967808 is 2^32 + 512 and
    // 4294967298 is 2^32 + 2, so cut to 32 bits they would pass as 512 and 2. 1e39 is finite as a
    // double but beyond a float, and 1e400 is beyond both. -2147483648 does fit an int, whose
    // negation would overflow, and so it is reported as a sample number too large (15) rather than
    // as a number that does not fit (23).
    const Case cases[] = {
        {"ADCOR        0.0000        -nan      0.0000      0.0000      0.0000      0.0000 \n", 23,
         "ADCOR  ", 2, "is not finite"},
        {"ZEROS   0.0 -inf 0.0 0.0 0.0 0.0 \n", 23, "ZEROS  ", 2, "is not finite"},
        {"ZEROS2  0.0 0.0 1e21 0.0 0.0 0.0 \n", 23, "ZEROS2 ", 3, "is outside -360 to 360"},
        {"CELL     nan 11 12 90 90 90 1320 \n", 23, "CELL   ", 1, "is not finite"},
        {"CELL     10 11 12 90 190 90 1320 \n", 23, "CELL   ", 5, "is outside 0 to 180"},
        {"CELLSD   0.001 0.001 0.001 0.01 0.01 0.01 Infinity \n", 23, "CELLSD ", 7,
         "is not finite"},
        {"ORT2     0 1e39 0 \n", 23, "ORT2   ", 2, "does not fit a single-precision real"},
        {"ORT3     0 0 1e400 \n", 23, "ORT3   ", 3, "does not fit a single-precision real"},
        {"SOURCE Mo inf 0.7093 0.71359 2 50 40 \n", 23, "SOURCE ", 2, "is not finite"},
        {"SOURCE Mo 0.0 0.7093 0.71359 2 50 40 \n", 23, "SOURCE ", 2, "is outside 0.01 to 10"},
        {"LIMITS  -85 30 0 0 0 0 0 0 -193.5 123456 \n", 23, "LIMITS ", 10, "is outside"},
        {"LIMITS  -85 30 0 0 0 NAN 0 0 -193.5 13.5 \n", 23, "LIMITS ", 6, "is not finite"},
        {"ADPAR      256.0000    250.0000         nan     512     512 \n", 23, "ADPAR  ", 3,
         "is not finite"},
        {"ADPAR      256.0000    250.0000      5.0000 4294967808 \n", 23, "ADPAR  ", 4,
         "does not fit an integer"},
        {"ADPAR      256.0000    250.0000      5.0000   512.5 \n", 23, "ADPAR  ", 4,
         "is not an integer"},
        {"ADPAR      256.0000    250.0000      5.0000     512   1e3 \n", 23, "ADPAR  ", 5,
         "is not an integer"},
        {"SMAP   1 2147483648 \n", 23, "SMAP   ", 2, "does not fit an integer"},
        {"SMAP   1 4294967298 \n", 23, "SMAP   ", 2, "does not fit an integer"},
        {"SMAP   -2147483648 \n", 15, "SMAP", 1, "Sample number too large"},
        {"SMAP   1 nan \n", 23, "SMAP   ", 2, "is not an integer"},
        {"MOSAIC   0.70 -inf \n", 23, "MOSAIC ", 2, "is not finite"},
        {"MOSAIC2  -5.0 0.3 \n", 23, "MOSAIC2", 1, "is outside 0 to 90 or -9999"},
        {"QVEC     0 0 nan \n", 23, "QVEC   ", 3, "is not finite"},
        {"LATVEC   0.5 0.5 0 0 0 1e30 \n", 23, "LATVEC ", 6, "is outside"},
        {"QVEC    0 0 0.5\nWINV    1 0 0 0\nWINV    0 nan 0 0\n", 23, "WINV   ", 2,
         "is not finite"},
        {"ZENTOV  100 80 25.0 0.95 nan 1 1 \n", 23, "ZENTOV ", 5, "is not an integer"},
        {"ZENTOV  99999999999 80 25.0 0.95 \n", 23, "ZENTOV ", 1, "does not fit an integer"},
        {"ZENTGL  100 -nan 25.0 \n", 23, "ZENTGL ", 2, "is not finite"},
        {"ZENTMC  1 20 300 -1.0 3.0 1 1 1 \n", 23, "ZENTMC ", 4, "is outside"},
        {"ZENTTD  10 1.0 2.0 nan 0 0 \n", 23, "ZENTTD ", 4, "is not finite"},
        {"CELL     10.0 11.0 12.0 90.0abc 90 90 1320 \n", 23, "CELL   ", 4, "is not a number"},
        {"ZEROS   0.0 0.0 0.0 0x10 0.0 0.0 \n", 23, "ZEROS  ", 4, "is not a number"},
        {"DATA  SPATIAL sp fl 6.0 256 256 5 2147483647 512 512 1 1 56 56 \n", 23, "DATA SPATIAL", 7,
         "is outside 0 to 1048576"},
        {"DATA  SPATIAL sp fl 6.0 nan 256 5 10 512 512 1 1 56 56 \n", 23, "DATA SPATIAL", 4,
         "is not finite"},
        {"DATA  SPATIAL sp fl 6.0 256 256 5 10 512 512 1 1 56 56 \n       1    12.5\n", 23,
         "DATA SPATIAL", 2, "is not an integer"},
    };
    for (const auto& c : cases) {
        KRP k;
        std::string msg;
        EXPECT_EQ(readText(std::string(kMinimal) + c.card, &k, &msg), code(c.ier)) << c.card;
        // The parts are searched one at a time, so the test does not fix their order in the
        // message, and a failure tells which one is absent.
        for (const std::string& part : {std::string(c.key), "item " + std::to_string(c.item),
                                        std::string("t.krp"), std::string(c.why)})
            EXPECT_NE(msg.find(part), std::string::npos) << c.card << "wants " << part << "\n"
                                                         << msg;
    }
    // the line of the file: the seventeen cards come first
    KRP k;
    std::string msg;
    readText(std::string(kMinimal) + "CCOLOR red\nMOSAIC   nan 0.5 \n", &k, &msg);
    EXPECT_NE(msg.find("line 19 starting with MOSAIC "), std::string::npos) << msg;
}

// The counterpart of the refusals: values that lie exactly on a limit have to be accepted, so a
// comparison that turned strict would show here.
TEST_F(KrpTest, ReaderTakesValuesAtTheEdgesOfTheirFields) {
    const std::string cards =
        "SMAP   -8 8 \n"
        "LIMITS  -85.00   30.00-720.00  720.00    0.00    0.00    0.00    0.00-193.50   13.50 \n"
        "MOSAIC2 -9999 -9999 \n"
        "ZEROS   0.0 -360 360 0 0 0 \n"
        "ZENTOV  2147483647 0 90.0 1.0 \n";
    KRP k;
    std::string msg;
    ASSERT_EQ(readText(std::string(kMinimal) + cards, &k, &msg), 0) << msg;
    // A negative number marks a sample as unwanted but keeps its magnitude, and that magnitude
    // still counts towards the number of samples.
    EXPECT_EQ(k.piMap()[0], -8);
    EXPECT_EQ(k.getNumSamples(), 8);
    EXPECT_FLOAT_EQ(k.getOmgMin(), -720.0f);  // a sign parts two numbers in touching columns
    EXPECT_FLOAT_EQ(k.getOmgMax(), 720.0f);
    EXPECT_FLOAT_EQ(k.getOmMTtMin(), -193.5f);
    // -9999 on a MOSAIC2 card stands for a value not given. Sample 2 then takes the 1.5 of sample
    // 1, which is the default here as the file has no MOSAIC card.
    EXPECT_FLOAT_EQ(k.getMosaicIP(1), 1.5f);  // not given: sample 1's
    EXPECT_FLOAT_EQ(k.getOmgZero(0), -360.0f);
    // The largest int is accepted as a count, the same value that is refused as a sample number.
    EXPECT_EQ(k.m_CIF[0].m_iZentOvNMeas, 2147483647);
}

// Cards whose values are converted, filled in or dropped while reading. Each entry appends its
// cards to the minimal file and carries a function that inspects the resulting image.
TEST_F(KrpTest, ReaderValuesOfSpecialCards) {
    struct Case {
        const char* extra;
        std::function<void(const KRP&)> check;
    };
    // A few values traced: one size on ADPAR serves for rows and columns, and y becomes 1023 - 200
    // = 823. In a sample map a zero takes the number before it, so 1 0 2 reads as 1 1 2, but the
    // second of two zeros stays 0. The fourth WINV row lands at m[12] to m[15]. A ZENTOV line
    // naming sample 9 leaves no record. The short DATA line gives 5476 = 2 x 2 x 37 x 37, hence
    // two tiles each way with 37 rows, and its values are thousandths: -2000 is -2.0.
    const Case cases[] = {
        {"ADPAR      100.0000    200.0000      6.0000    1024 \n",
         [](const KRP& k) {
             EXPECT_EQ(k.getFrameRows(), 1024);
             EXPECT_EQ(k.getFrameCols(), 1024);
             EXPECT_FLOAT_EQ(k.getYCen(), 823.0f);
         }},
        {"ADCOR        0.0000      0.5000      0.0000      0.0000      0.0000      0.0000 \n",
         [](const KRP& k) {
             float d[6];
             k.getDetPar(d, 0);
             EXPECT_FLOAT_EQ(d[1], -0.5f);
         }},
        {"SMAP   1 0 2 \n",
         [](const KRP& k) {
             const int want[8] = {1, 1, 2, 0, 0, 0, 0, 0};
             for (int i = 0; i < 8; ++i) EXPECT_EQ(k.piMap()[i], want[i]) << i;
             EXPECT_EQ(k.getNumSamples(), 2);
             EXPECT_TRUE(k.getHasSMAP());
         }},
        {"SMAP   1 0 0 2 \n",
         [](const KRP& k) {
             const int want[4] = {1, 1, 0, 2};
             for (int i = 0; i < 4; ++i) EXPECT_EQ(k.piMap()[i], want[i]) << i;
         }},
        {"SYMM   mmm     mm2     \nBRAVAI2 Orthorhombic P \n",
         [](const KRP& k) {
             EXPECT_EQ(k.getNumSamples(), 2);
             EXPECT_EQ(k.getCrySys(1), 5);
             EXPECT_FLOAT_EQ(k.getMosaicIP(1), 1.5f);  // inherited from sample 1
             EXPECT_FLOAT_EQ(k.getMosaicTP(1), 0.5f);
             EXPECT_EQ(k.getLaue(1), "mmm");
             EXPECT_EQ(k.getPointGp(1), "mm2");
         }},
        {"ZENTOV  100 80 25.0 0.95 \nZENTOV 5 4 20.0 0.5 9 1 0 \n",
         [](const KRP& k) {
             EXPECT_EQ(k.m_CIF[0].m_isamp, 0);
             EXPECT_EQ(k.m_CIF[0].m_iZentOvNMeas, 100);
             for (int i = 1; i < KRP_NCIF; ++i) EXPECT_EQ(k.m_CIF[i].m_isamp, -1) << i;
         }},
        {"QVEC    0 0 0.5\nWINV    1 0 0 0\nwinv    0 1 0 0\nWINV    0 0 1 0\nWINV    0 0 0.5 1\n",
         [](const KRP& k) {
             float m[16];
             ASSERT_EQ(k.getWInv(m, 16, 1, 0), 0);
             EXPECT_FLOAT_EQ(m[14], 0.5f);
             EXPECT_FLOAT_EQ(m[15], 1.0f);
             ASSERT_EQ(k.getWInv(m, 16, 0, 0), 0);
             EXPECT_FLOAT_EQ(m[0] + m[5] + m[10] + m[15], 4.0f);
             EXPECT_EQ(k.getWInv(m, 9, 0, 0), -1);
         }},
        {"DATA  SPATIAL sp fl 5.0 256.0 255.0 5.5 5476 1024 \n    1000   -2000\n",
         [](const KRP& k) {
             EXPECT_EQ(k.getSpaRowTiles(), 2);
             EXPECT_EQ(k.getSpaColTiles(), 2);
             EXPECT_EQ(k.getSpaSubRows(), 37);
             EXPECT_EQ(k.getSpaFrameCols(), 1024);
             EXPECT_EQ(k.getSpaArraySize(), 2);
             EXPECT_FLOAT_EQ(k.getSpatialValue(1), -2.0f);
         }},
        // the last card without a line feed is read
        {"CCOLOR blue", [](const KRP& k) { EXPECT_EQ(k.getCColor(), "blue"); }},
    };
    for (const auto& c : cases) {
        KRP k;
        std::string msg;
        // An assertion rather than an expectation, so that no check runs on an image left half
        // filled by a failed read. It also ends the loop at that case.
        ASSERT_EQ(readText(std::string(kMinimal) + c.extra, &k, &msg), 0) << c.extra << msg;
        c.check(k);
    }
}

// Reflection lines in the older layout are widened on reading: the key is rewritten and a blank is
// inserted on either side of a seven-character field.
TEST_F(KrpTest, OlderReferenceLinesAreConverted) {
    // Six characters of key and 49 of filler make 55, so the field ABCDEFG takes columns 56 to 62
    // and the two inserted blanks fall before column 56 and after column 62.
    const std::string body55 = "REF1  " + std::string(49, 'x');
    const std::string line = body55 + "ABCDEFG" + "tail";
    // This line ends right after the field, so the second blank becomes the last character of the
    // result.
    const std::string five = "REF5  " + std::string(49, 'y') + "1234567";
    KRP k;
    ASSERT_EQ(
        readText(std::string(kMinimal) + line + "\n" + five + "\nREF2K keep  \nREF1  short\n", &k),
        0);
    ASSERT_EQ(k.getNReflArray(), 4);
    std::string s;
    k.getReflArray(0, &s);
    EXPECT_EQ(s, "REF1K" + std::string(1, ' ') + std::string(49, 'x') + " ABCDEFG tail");
    k.getReflArray(1, &s);
    EXPECT_EQ(s, "REF05 " + std::string(49, 'y') + " 1234567 ");
    // A key that already ends in K is the newer layout and must pass unchanged; converting it
    // again would shift its columns.
    k.getReflArray(2, &s);
    EXPECT_EQ(s, "REF2K keep  ");
    k.getReflArray(3, &s);
    EXPECT_EQ(s, "REF1K short  ");  // the two blanks go in also when the columns are absent
}

// The card gives 10 as the size of the spatial table, which leaves room for 4 x 10 = 40 values.
// Four lines of ten fill it exactly, so the first value too many stands on the fifth line.
TEST_F(KrpTest, SpatialTableOverflowNamesTheDataLine) {
    std::string text =
        std::string(kMinimal) + "DATA  SPATIAL sp fl 6.0 256 256 5 10 512 512 1 1 56 56 \n";
    // Each value is eight columns wide and ten go on a line, the layout the writer also uses.
    for (int line = 0; line < 5; ++line) {
        for (int i = 0; i < 10; ++i) text += "       1";
        text += "\n";
    }
    KRP k;
    std::string msg;
    EXPECT_EQ(readText(text, &k, &msg), code(6));
    EXPECT_NE(msg.find("KRP spatial table overflow at data line# 00005"), std::string::npos) << msg;
}

// Every card the writer knows, so a second write shows any drift of the reader or writer.
KRP richImage() {
    KRP k;
    k.setProgram("zenta");
    k.setVersion("1.2");
    k.setCrystalID("my crystal");
    k.setTitle("  leading blanks title");
    k.setChem("C12 H10 N2 O");
    k.setMorph("thin plate");
    k.setCSize1("0.1 mm");
    k.setNumComponents(2);
    const float cell2[6] = {8.5f, 10.2f, 12.7f, 90, 95.5f, 90};
    // The first deviation lies below 0.0001, which makes the writer print the axes of this
    // component with five decimals, so that format takes part in the round trip too.
    const float sd2[6] = {0.00005f, 0.0002f, 0.0003f, 0.01f, 0.02f, 0.01f};
    const float ort2[9] = {0.11f, 0.01f, -0.02f, 0.003f, 0.09f, 0.004f, -0.01f, 0.02f, 0.08f};
    const float det2[6] = {0.1f, -0.2f, 0.3f, 0.01f, 0.02f, 0.03f};
    const float tr2[3] = {0.5f, -0.5f, 0.25f};
    k.setCell(cell2, 1);
    k.setCellSD(sd2, 1);
    k.setVol(1099.1f, 1);
    k.setOrt(ort2, 1);
    k.setDetPar(det2, 1);
    k.setTrans(tr2, 1);
    k.setOmgZero(-0.125f, 1);
    // The map is filled through its members, which leaves the sample count as it was;
    // setNumSamples below has to bring it into agreement. The -2 marks the second sample as
    // unwanted.
    k.m_bHasSMAP = true;
    k.m_iMap[0] = 1;
    k.m_iMap[1] = -2;
    for (int i = 2; i < 8; ++i) k.m_iMap[i] = 0;
    k.setNumSamples(2);
    k.setCrySys(5, 1);
    k.setLattice(7, 1);
    k.setLattice(8, 0);
    k.setMosaicIP(0.8f, 1);
    k.setMosaicTP(0.3f, 1);
    k.setLaue("mmm", 1);
    k.setPointGp("222", 1);
    k.m_bHasSymm[1] = true;
    const float q[3] = {0, 0, 0.3333f};
    k.setQVec(q, 1);
    const float lv[6] = {0.5f, 0.5f, 0, 0, 0, 0};
    k.setLatVec(lv, 0);
    float w[16] = {};
    // Index i * 5 runs along the diagonal of a 4 x 4 matrix stored by rows. The 0.5 at index 3 is
    // off the diagonal, at row 1 and column 4, so a transposed read or write would be noticed.
    for (int i = 0; i < 4; ++i) w[i * 5] = 1;
    w[3] = 0.5f;
    k.setWInv(w, 16, 1);
    k.setZentOv(1, 0, 0, 1000, 900, 27.5f, 0.987f);
    k.setZentGl(1, 0, 0, 800, 2.5f, 27.0f);
    k.setZentOv(1, 1, 2, 500, 450, 26.0f, 0.95f);
    k.setZentGl(1, 1, 2, 400, 3.0f, 26.0f);
    k.setZentMc(1, 1, 2, true, 20, 300, 12.5, 3.25);
    k.setZentTdNRefl(77);
    k.setZentTdSlope(-1.5e-5f);
    k.addFaceArray("1 0 0 0.05");
    k.addReflArray("REF1K    1    2    3  1234.5");
    k.newSpatial("calib one", "flood", 6.0f, 255.5f, 256.25f, 5.0f, 6, 512, 512, 1, 1, 2, 3);
    // Twenty-three values make two full lines of ten and a last one of three. The signs alternate
    // and the sizes grow, so a value lost or moved would not go unnoticed.
    for (int i = 0; i < 23; ++i) k.appendSpatialValue((i % 2 ? -0.0126f : 0.0004f) * (i + 1));
    k.addSpinLine("[options]");
    // The blanks at both ends are part of the test: spin lines are kept as text and should not be
    // trimmed.
    k.addSpinLine("  key = value  ");
    return k;
}

// Writing, reading and writing again must give the same text. Comparing the two files catches a
// field that is written but not read, since it would fall back to its default in the second file.
TEST_F(KrpTest, RichImageSurvivesTwoRoundTripsByteForByte) {
    set("KUVO$SITE", "north lab");
    const KRP k = richImage();
    k.write("first.krp", "", false);
    KRP back;
    back.read("first.krp", "", nullptr, 0);
    // The name has no extension; the writer adds .krp, and the lines are read from second.krp
    // below.
    back.write("second", "", false);
    std::vector<std::string> a = lines("first.krp"), b = lines("second.krp");
    // The sizes must agree before the loop indexes both vectors, and the first must hold a line
    // before a[0] is used.
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    // FILEID holds the date and time of writing: compare up to them
    EXPECT_EQ(a[0].substr(0, 46), b[0].substr(0, 46));
    // The date, the time and the blank after them fill columns 47 to 64: 8 + 1 + 8 + 1 = 18
    // characters. The comparison resumes at index 64 with the crystal name.
    EXPECT_EQ(a[0].substr(64), b[0].substr(64));
    for (size_t i = 1; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << i;

    EXPECT_EQ(back.getNumComponents(), 2);
    EXPECT_EQ(back.getNumSamples(), 2);
    // Names are written as single words, so blanks inside them become underscores. Without this
    // the reader would take the second word for the next field.
    EXPECT_EQ(back.getCrystalID(), "my_crystal");
    EXPECT_EQ(back.getUser(), "tester");
    EXPECT_EQ(back.getSite(), "north_lab");
    EXPECT_EQ(back.getMorph(), "thin_plate");
    EXPECT_EQ(back.getLattice(0), 8);
    EXPECT_EQ(back.getLattice(1), 7);
    EXPECT_EQ(back.piMap()[1], -2);
    float cell[6], ort[9];
    back.getCell(cell, 1);
    EXPECT_FLOAT_EQ(cell[0], 8.5f);
    EXPECT_FLOAT_EQ(cell[4], 95.5f);
    back.getOrt(ort, 1);
    // The cards hold the matrix with seven decimals in exponent form, so the elements come back
    // close to, but not bit for bit equal to, the floats written.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(ort[i], richImage().m_faOrt[1][i], 1e-8) << i;
    float dp[6];
    back.getDetPar(dp, 1);
    EXPECT_FLOAT_EQ(dp[1], -0.2f);
    float m[16];
    ASSERT_EQ(back.getWInv(m, 16, 1, 1), 0);
    EXPECT_FLOAT_EQ(m[3], 0.5f);
    EXPECT_EQ(back.getnLatVec(0), 1);
    EXPECT_EQ(back.m_CIF[10].m_nZentMcSim, 20);
    EXPECT_FLOAT_EQ(back.m_CIF[10].m_fZentMcSMic, 3.25f);
    EXPECT_EQ(back.getSpaArraySize(), 23);
    EXPECT_NEAR(back.getSpatialValue(1), -0.025f, 1e-6);  // -0.0252 to the nearest 0.001
    EXPECT_EQ(back.getSpatial(), "calib_one");
    std::string s;
    back.getFaceArray(0, &s);
    // The line comes back with a blank at its end that the image did not have when it was first
    // written.
    EXPECT_EQ(s, "1 0 0 0.05 ");
    EXPECT_EQ(back.getNSpinLines(), 2);
}

// Pins the order of the cards for an untouched image. With dontAdd false a SYMM card appears
// before ZENTTD, and this is the one difference between the two lists.
TEST_F(KrpTest, DefaultImageWritesTheCardsInOrder) {
    for (bool dontAdd : {true, false}) {
        KRP k;
        k.write("dflt.krp", "", dontAdd);
        std::vector<std::string> keys;
        // Keys are padded with blanks to seven characters, so the first seven identify the card
        // and BRAVAIS fits without padding.
        for (const auto& l : lines("dflt.krp")) keys.push_back(l.substr(0, 7));
        std::vector<std::string> want = {"FILEID ", "SITEID ", "TITLE  ", "CHEM   ", "CELL   ",
                                         "CELLSD ", "ORT1   ", "ORT2   ", "ORT3   ", "ZEROS  ",
                                         "SOURCE ", "LIMITS ", "MORPH  ", "DNSMET ", "CCOLOR ",
                                         "CSIZE  ", "ADPAR  ", "ADCOR  ", "BRAVAIS", "MOSAIC "};
        if (!dontAdd) want.push_back("SYMM   ");
        want.push_back("ZENTTD ");
        EXPECT_EQ(keys, want) << dontAdd;
        KRP back;
        back.read("dflt.krp", "", nullptr, 0);
        EXPECT_EQ(back.getNumComponents(), 1);
        EXPECT_EQ(back.getTitle().substr(0, 12), "Default KRP ");
        EXPECT_EQ(back.getTitle().size(), 42u);
        EXPECT_FLOAT_EQ(back.getYCen(), 256.0f);
        EXPECT_FLOAT_EQ(back.getAlpha2(), 0.71359f);
        // Whether symmetry counts as given depends on the presence of the SYMM card, so the flag
        // read back mirrors dontAdd.
        EXPECT_EQ(back.getHasSymm(0), !dontAdd);
        EXPECT_EQ(back.getKRPVer(), "4.00");
    }
}

// Compares whole lines, as the reader depends on column positions as well as on values. Each entry
// changes one property of a default image and names the card it affects.
TEST_F(KrpTest, WriterNumberFormats) {
    struct Case {
        const char* what;
        std::function<void(KRP&)> setup;
        const char* key;
        const char* want;  // the whole line, or "" when the key must be absent
    };
    // The choices behind the lines: five decimals for the axes need a deviation above 0 and below
    // 0.0001, so 0 and 0.0001 itself keep four. The volume deviation of 1.732 belongs to the
    // default cell, 10 x 10 x 0.01 x sqrt(3); it stays the same when one axis deviation is set to
    // 0, as setCellSD does not recompute it. A y centre of 100 is written as 511 - 100 = 411.
    const Case cases[] = {
        {"axis SD below 0.0001 gives five decimals",
         [](KRP& k) {
             const float sd[6] = {0.00005f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f};
             k.setCellSD(sd, 0);
         },
         "CELL  ",
         "CELL    10.00000  10.00000  10.00000   90.0000   90.0000   90.0000   1000.000 "},
        {"axis SD of 0 keeps four",
         [](KRP& k) {
             const float sd[6] = {0, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f};
             k.setCellSD(sd, 0);
         },
         "CELLSD", "CELLSD    0.0000    0.0100    0.0100    0.0100    0.0100    0.0100     1.732 "},
        {"axis SD of 0.0001 keeps four",
         [](KRP& k) {
             const float sd[6] = {0.0001f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f};
             k.setCellSD(sd, 0);
         },
         "CELL  ",
         "CELL     10.0000   10.0000   10.0000   90.0000   90.0000   90.0000   1000.000 "},
        {"a large volume loses its decimals",
         [](KRP& k) {
             k.setVol(1234567.0f, 0);
             k.setVolSD(12.34f, 0);
         },
         "CELLSD", "CELLSD    0.0100    0.0100    0.0100    0.0100    0.0100    0.0100      12.3 "},
        {"a large volume", [](KRP& k) { k.setVol(1234567.0f, 0); }, "CELL  ",
         "CELL     10.0000   10.0000   10.0000   90.0000   90.0000   90.0000    1234567 "},
        {"y counted from the other edge, y correction negated",
         [](KRP& k) {
             k.setYCen(100.0f);
             const float d[6] = {0, -0.5f, 0, 0, 0, 0};
             k.setDetPar(d, 0);
         },
         "ADPAR", "ADPAR      256.0000    411.0000      5.0000     512     512 "},
        {"second correction",
         [](KRP& k) {
             const float d[6] = {0, -0.5f, 0, 0, 0, 0};
             k.setDetPar(d, 0);
         },
         "ADCOR",
         "ADCOR        0.0000      0.5000      0.0000      0.0000      0.0000      0.0000 "},
        {"copper without alpha-1 takes the table's",
         [](KRP& k) {
             k.setTarget("cu");
             k.setAlphaBar(1.541838f);
             k.setAlpha1(0);
         },
         "SOURCE", "SOURCE cu     1.54184   1.54056   1.54439   2.00000   50.00   40.00 "},
        {"site from the environment",
         [](KRP& k) {
             // Set directly rather than through the fixture, and removed again after the write, so
             // later entries of the table are not affected. The result shows that the environment
             // wins over the site held in the image.
             setenv("KUVO$SITE", "env site", 1);
             k.setSite("image");
         },
         "SITEID",
         "SITEID tester                              env_site                             "},
        {"empty texts are written as the default",
         [](KRP& k) {
             k.setMorph("");
             k.setChem("");
         },
         "MORPH", "MORPH  ? "},
        {"a sample record gives no ZENTMC line",
         [](KRP& k) {
             k.setZentOv(1, 0, 0, 10, 9, 20.0f, 0.5f);
             k.setZentMc(1, 0, 0, true, 1, 2, 3, 4);
         },
         "ZENTMC", ""},
        {"result record", [](KRP& k) { k.setZentOv(1, 0, 0, 10, 9, 20.0f, 0.5f); }, "ZENTOV",
         "ZENTOV         10         9   20.0000  0.500000    1    0    0 "},
    };
    for (const auto& c : cases) {
        KRP k;
        c.setup(k);
        // dontAdd is true, so no SYMM card is added to the files of this table.
        k.write("fmt.krp", "", true);
        // Removed after every case, also where it was not set; unsetenv on an absent variable does
        // nothing.
        unsetenv("KUVO$SITE");
        const std::string l = findLine(lines("fmt.krp"), c.key);
        // An empty want stands for a card that must not be written, which findLine reports as
        // "(none)".
        EXPECT_EQ(l, *c.want ? std::string(c.want) : "(none)") << c.what;
        KRP back;  // every file written reads back
        EXPECT_NO_THROW(back.read("fmt.krp", "", nullptr, 0)) << c.what;
    }
}

// A value the reader would not get back from its columns is refused by the writer, naming the
// card and the item, and the file it was to replace stays as it was.
TEST_F(KrpTest, WriterRefusesValuesThatWouldNotReadBack) {
    // setup puts one value out of bounds in an otherwise default image; key and item say where the
    // writer must report it.
    struct Case {
        const char* what;
        std::function<void(KRP&)> setup;
        const char* key;
        int item;
    };
    // These are captured by reference in some of the functions below, which holds because the
    // functions run within this test.
    const float nan = std::nanf("");
    const float inf = INFINITY;
    // Several entries are a matter of width, not of range. A mosaicity of 10.0 prints as 10.00 and
    // takes all five columns, leaving none to part it from its neighbour. 100.0000000 fills the
    // eleven columns of a zero, and 1000.00000 the ten of an axis. 100000.0 in thousandths is
    // 100000000, nine digits for eight columns.
    const Case cases[] = {
        {"a limit beyond its range that would run into the one before",
         [](KRP& k) { k.setTthMax(123456.0f); }, "LIMITS", 2},
        {"a limit that is not a number", [&](KRP& k) { k.setChiMax(nan); }, "LIMITS", 8},
        {"a mosaicity too wide for its five columns", [](KRP& k) { k.setMosaicTP(10.0f, 0); },
         "MOSAIC", 2},
        {"a first zero that would start before the reader's column",
         [](KRP& k) { k.setTthZero(-10.0f, 0); }, "ZEROS", 1},
        {"a zero that fills its columns", [](KRP& k) { k.setOmgZero(100.0f, 0); }, "ZEROS", 2},
        {"an axis with five decimals that fills its columns",
         [](KRP& k) {
             const float cell[6] = {1000, 10, 10, 90, 90, 90};
             const float sd[6] = {0.00005f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f};
             k.setCell(cell, 0);
             k.setCellSD(sd, 0);
         },
         "CELL", 1},
        {"an infinite cell angle of component 2",
         [&](KRP& k) {
             k.setNumComponents(2);
             const float cell[6] = {10, 10, 10, 90, inf, 90};
             k.setCell(cell, 1);
         },
         "CELL2", 5},
        {"a detector correction that is not a number",
         [&](KRP& k) {
             const float d[6] = {0, nan, 0, 0, 0, 0};
             k.setDetPar(d, 0);
         },
         "ADCOR", 2},
        {"a frame size the reader refuses", [](KRP& k) { k.setFrameRows(1000); }, "ADPAR", 4},
        {"a sample number beyond eight",
         [](KRP& k) {
             k.m_bHasSMAP = true;
             k.m_iMap[1] = 2147483647;
         },
         "SMAP", 2},
        {"a wavelength of zero", [](KRP& k) { k.setAlphaBar(0.0f); }, "SOURCE", 2},
        {"a fraction observed that is not a number",
         [&](KRP& k) { k.setZentOv(0, 0, 0, 10, 9, 20.0f, nan); }, "ZENTOV", 4},
        {"a decay slope that is infinite", [&](KRP& k) { k.setZentTdSlope(-inf); }, "ZENTTD", 4},
        {"a spatial value too wide for its eight columns",
         [](KRP& k) {
             k.newSpatial("s", "f", 6.0f, 256, 256, 5, 2, 512, 512, 1, 1, 56, 56);
             k.appendSpatialValue(0.5f);
             k.appendSpatialValue(100000.0f);
         },
         "DATA SPATIAL", 2},
    };
    const std::string old = "the previous parameter file\n";
    for (const auto& c : cases) {
        // The old file is restored before each case, so one case that did replace it cannot
        // disturb the check of the next.
        writeFile("keep.krp", old);
        KRP k;
        c.setup(k);
        std::string msg;
        try {
            k.write("keep.krp", "", true);
            ADD_FAILURE() << c.what << ": written";
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), code(24)) << c.what;
            msg = e.what();
        }
        // The message has fixed parts separated by commas: card, item, the value in parentheses,
        // then the file name. The value itself is not compared, since its text for nan or inf is
        // not the point here.
        const std::string at =
            "card,item,value,file= " + std::string(c.key) + "," + std::to_string(c.item) + " (";
        EXPECT_NE(msg.find(at), std::string::npos) << c.what << ": " << msg;
        // The nine characters are the comma and keep.krp, which must close the message.
        EXPECT_EQ(msg.substr(msg.size() - 9), ",keep.krp") << c.what << ": " << msg;
        EXPECT_EQ(readFile("keep.krp"), old) << c.what;
        // A refused write must also leave nothing else behind: a leftover temporary would be found
        // by zentaTemp in its name.
        for (const auto& entry : fs::directory_iterator("."))
            EXPECT_EQ(entry.path().filename().string().find("zentaTemp"), std::string::npos)
                << c.what;
    }
}

// Values at the widths of their columns are written so that they read back as written.
TEST_F(KrpTest, WriterValuesAtTheirColumnWidthsReadBack) {
    KRP k;
    k.setOmgZero(-10.0f, 0);  // fills its columns, parted from the zero before by its sign
    k.setChiZero(99.99f, 0);
    k.setTthZero(-9.999999f, 0);
    // 9.99 is the widest value with two decimals that leaves one of the five columns blank; 10.0
    // is refused in the test before.
    k.setMosaicIP(9.99f, 0);
    k.setMosaicTP(9.99f, 0);
    k.setOmgMin(-720.0f);
    k.setOmgMax(720.0f);
    k.setOmMTtMin(-719.99f);
    k.setDist(999.9999f);
    // The edges for a cell: 9999.9900 takes nine of ten columns with four decimals, the small axis
    // is a single unit in the last decimal, and the angles touch both 180 and 0.
    const float cell[6] = {9999.99f, 0.0001f, 10, 180, 0, 90};
    k.setCell(cell, 0);
    // A float cannot hold this number and stores 10000000000 instead. The comparison after reading
    // uses the same literal, so it is rounded in the same way on both sides.
    k.setVol(9999999999.0f, 0);
    k.m_bHasSMAP = true;
    const int map[8] = {-8, 8, 1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) k.m_iMap[i] = map[i];
    k.setZentOv(0, 0, 0, 2147483647, 0, 90.0f, 1.0f);
    k.newSpatial("s", "f", 6.0f, 256, 256, 5, 1, 512, 512, 1, 1, 56, 56);
    // Both values take all eight columns once turned into thousandths, the second with its minus
    // sign included, so there is no spare blank on the line.
    k.appendSpatialValue(99999.98f);
    k.appendSpatialValue(-9999.999f);
    k.write("edge.krp", "", true);
    KRP back;
    back.read("edge.krp", "", nullptr, 0);
    EXPECT_FLOAT_EQ(back.getOmgZero(0), -10.0f);
    EXPECT_FLOAT_EQ(back.getChiZero(0), 99.99f);
    EXPECT_FLOAT_EQ(back.getTthZero(0), -9.999999f);
    EXPECT_FLOAT_EQ(back.getMosaicTP(0), 9.99f);
    EXPECT_FLOAT_EQ(back.getOmgMin(), -720.0f);
    EXPECT_FLOAT_EQ(back.getOmgMax(), 720.0f);
    EXPECT_FLOAT_EQ(back.getOmMTtMin(), -719.99f);
    EXPECT_FLOAT_EQ(back.getDist(), 999.9999f);
    float got[6];
    back.getCell(got, 0);
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(got[i], cell[i]) << i;
    EXPECT_FLOAT_EQ(back.getVol(0), 9999999999.0f);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(back.piMap()[i], map[i]) << i;  // zeros after them fill in
    EXPECT_EQ(back.m_CIF[0].m_iZentOvNMeas, 2147483647);
    // A float near 100000 has steps of about 0.008, and the card holds thousandths, so the
    // tolerance here is ten times that of the smaller value below.
    EXPECT_NEAR(back.getSpatialValue(0), 99999.98f, 0.01f);
    EXPECT_NEAR(back.getSpatialValue(1), -9999.999f, 0.001f);
}

// Spatial values are written as whole thousandths in columns of eight. The table has room for 24,
// which gives two full lines and one of four.
TEST_F(KrpTest, SpatialValuesAreWrittenInThousandthsTenToALine) {
    KRP k;
    k.newSpatial("s", "f", 5.0f, 256, 256, 5, 6, 512, 512, 1, 1, 56, 56);
    // -0.1875 and 0.0625 are exact halves of a thousandth: they round away from zero
    const float val[4] = {-0.0126f, 0.0004f, 0.0625f, -0.1875f};
    // The four interesting values go to the two ends: indices 0 and 1 take val[0] and val[1], 22
    // and 23 take val[2] and val[3], and 1.0 fills the twenty between. This puts the exact halves
    // on the last, shorter line.
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(k.appendSpatialValue(i < 2 ? val[i] : i < 22 ? 1.0f : val[i - 20]), 0);
    // A full table refuses the value through its result and does not throw.
    EXPECT_EQ(k.appendSpatialValue(2.0f), -1);  // room for 4 x 6
    k.write("spa.krp", "", true);
    const auto v = lines("spa.krp");
    size_t i = 0;
    while (i < v.size() && v[i].compare(0, 13, "DATA  SPATIAL") != 0) ++i;
    ASSERT_LT(i + 3, v.size() + 1);
    EXPECT_EQ(v[i],
              "DATA  SPATIAL s               f               6.0  256.00  256.00    5.000"
              "      6  512  512 1 1 56 56 ");
    // -0.0126 is -12.6 thousandths and gives -13; 0.0004 is 0.4 and gives 0, without a minus sign
    // or a decimal point.
    EXPECT_EQ(v[i + 1].substr(0, 16), "     -13       0");
    // Ten columns of eight and the blank that closes the line make 81.
    EXPECT_EQ(v[i + 1].size(), 81u);
    EXPECT_EQ(v[i + 2].size(), 81u);
    // 62.5 becomes 63 and -187.5 becomes -188. Rounding halves to even would give 62 for the
    // first.
    EXPECT_EQ(v[i + 3], "    1000    1000      63    -188 ");
}

// Two ways for a write to fail outside the image's own values: the target cannot be replaced, or
// its directory does not exist.
TEST_F(KrpTest, FailedWriteLeavesTheTargetAndNoTemporary) {
    // A directory under the target's name cannot be replaced by a file, so the write has to fail
    // and the directory has to remain.
    fs::create_directory("busy.krp");
    KRP k;
    try {
        k.write("busy.krp", "", true);
        FAIL() << "writing over a directory succeeded";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.getFacility(), "KRP");
        EXPECT_NE(std::string(e.what()).find("busy.krp"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_directory("busy.krp"));
    try {
        k.write("no/such/dir/x.krp", "", true);
        FAIL() << "writing into a missing directory succeeded";
    } catch (const xrayc::XCErr& e) {
        // The system's own error is passed on as bare errno, without the 2007 of the library's
        // codes.
        EXPECT_EQ(e.get(), ENOENT);
    }
    for (const auto& entry : fs::directory_iterator("."))
        EXPECT_EQ(entry.path().filename().string().find("zentaTemp"), std::string::npos);
}

// Covers the three outcomes of the time-out argument: no wait at all, a wait that runs out, and a
// file that turns up in time. Standard output is captured because the waiting notice is printed
// there.
TEST_F(KrpTest, ReadWaitsForAMissingFile) {
    KRP k;
    // no waiting
    testing::internal::CaptureStdout();
    try {
        k.read("absent.krp", "", nullptr, 0);
        ADD_FAILURE();
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), ENOENT);
        // With no time-out nothing has expired, so the message must not speak of one.
        EXPECT_EQ(std::string(e.what()).find("timeout"), std::string::npos);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // a time-out that runs out: one notice, then the error
    testing::internal::CaptureStdout();
    try {
        // Given without extension, yet the message has to name absent.krp, the file actually
        // looked for.
        k.read("absent", "", nullptr, 3);
        ADD_FAILURE();
    } catch (const xrayc::XCErr& e) {
        const std::string w = e.what();
        // The nineteen characters are the whole of " (timeout exceeded)", which must end the
        // message.
        EXPECT_EQ(w.substr(w.size() - 19), " (timeout exceeded)") << w;
        EXPECT_NE(w.find("absent.krp"), std::string::npos) << w;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Waiting for "), 0u) << out;
    // The search starts at index 1, past the notice found at 0, so a second notice during the same
    // wait would be caught.
    EXPECT_EQ(out.find("Waiting for ", 1), std::string::npos) << out;
    // Ending in a carriage return instead of a line feed lets the next output overwrite the
    // notice.
    EXPECT_EQ(out.back(), '\r');

    // a file that appears while waiting is read
    std::thread late([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        writeFile("late.tmp", kMinimal);
        fs::rename("late.tmp", "late.krp");
    });
    testing::internal::CaptureStdout();
    // An expectation catches the exception and goes on, so join is reached either way. Leaving the
    // test with the thread unjoined would end the whole program through std::terminate.
    EXPECT_NO_THROW(k.read("late.krp", "", nullptr, 60));
    testing::internal::GetCapturedStdout();
    late.join();
    EXPECT_EQ(k.getCrystalID(), "xtal1");
}

// A complete file in the older format, with keys ending in a colon. Tests replace pieces of it by
// exact text or by length, so a change of spacing here has to be carried over to them.
const char* const kPR =
    "NAME: ylid\n"
    "WAVE: 0.7107\n"
    "ORT1: 0.05 0.01 -0.02\n"
    "ORT2: 0.00 0.09 0.01\n"
    "ORT3: 0.01 0.00 0.07\n"
    "DIST: 5.5\n"
    "DETP: 0.1 0.2 0.3 0.4 0.5 0.6\n"
    "XCYC: 250.0 260.0\n";

// The older format holds fewer quantities, so the reader derives the rest: target and alpha
// wavelengths from WAVE, and cell, deviations and volume from the orientation matrix. The test
// computes the cell independently and compares.
TEST_F(KrpTest, OlderParameterFile) {
    KRP k;
    // The extension is in capitals here and in small letters below; both select the older format.
    ASSERT_EQ(readText(kPR, &k, nullptr, "old._PR"), 0);
    EXPECT_TRUE(k.getFilledFromPR());
    EXPECT_EQ(k.getCrystalID(), "ylid");
    EXPECT_EQ(k.getTarget(), "MO");
    EXPECT_FLOAT_EQ(k.getAlpha1(), 0.7093f);
    EXPECT_FLOAT_EQ(k.getAlpha2(), 0.71359f);
    // With 512 rows the second number of XCYC is turned as on ADPAR: 511 - 260 = 251.
    EXPECT_FLOAT_EQ(k.getYCen(), 251.0f);
    EXPECT_EQ(k.getFrameRows(), 512);
    EXPECT_EQ(k.getTitle().find("KRP created from ._pr file: "), 0u);

    // The direct cell from the metric tensor G = inv(A^T A), A the orientation matrix.
    const double a[3][3] = {{0.05, 0.01, -0.02}, {0.00, 0.09, 0.01}, {0.01, 0.00, 0.07}};
    // g is the metric of the reciprocal cell, the product of the transposed matrix with itself:
    // each element is the sum over the three rows of the product of two columns.
    double g[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            g[i][j] = 0;
            for (int r = 0; r < 3; ++r) g[i][j] += a[r][i] * a[r][j];
        }
    const double det = g[0][0] * (g[1][1] * g[2][2] - g[1][2] * g[2][1]) -
                       g[0][1] * (g[1][0] * g[2][2] - g[1][2] * g[2][0]) +
                       g[0][2] * (g[1][0] * g[2][1] - g[1][1] * g[2][0]);
    double inv[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // The cyclic indices supply the sign of each cofactor, so no factor of -1 is needed.
            // For i = 0 and j = 1 the rows are 2 and 0 and the columns 1 and 2, which gives g21 *
            // g02 - g22 * g01, already with its sign.
            const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
            inv[i][j] = (g[i1][j1] * g[i2][j2] - g[i1][j2] * g[i2][j1]) / det;
        }
    const double len[3] = {std::sqrt(inv[0][0]), std::sqrt(inv[1][1]), std::sqrt(inv[2][2])};
    const double deg = 180.0 / M_PI;
    // The axis lengths are the roots of the diagonal. Each angle lies between the two axes it is
    // not named with: alpha from b and c, beta from a and c, gamma from a and b.
    const double want[6] = {len[0],
                            len[1],
                            len[2],
                            std::acos(inv[1][2] / (len[1] * len[2])) * deg,
                            std::acos(inv[0][2] / (len[0] * len[2])) * deg,
                            std::acos(inv[0][1] / (len[0] * len[1])) * deg};
    float cell[6], sd[6];
    k.getCell(cell, 0);
    k.getCellSD(sd, 0);
    for (int i = 0; i < 6; ++i) {
        // The tolerances scale with the expected value, as lengths and angles differ in size. The
        // file has no deviations, and the reader is expected to set each to a thousandth of its
        // value.
        EXPECT_NEAR(cell[i], want[i], 1e-4 * want[i]) << i;
        EXPECT_NEAR(sd[i], 0.001 * want[i], 1e-7 * want[i]) << i;
    }
    // The determinant of the reciprocal metric is the square of the reciprocal volume, so its
    // inverse root is the direct volume.
    EXPECT_NEAR(k.getVol(0), 1.0 / std::sqrt(det), 1e-3);

    struct Case {
        std::string tail;
        int status;  // 0 read, else the error code
        int rows;
        float ycen;
    };
    // The optional lines are taken in the order SIZE, ZERO, TRAN. A line of another kind before
    // SIZE is passed over, but a SIZE that follows ZERO has no effect: the frame stays at 512 and
    // the centre at 251. With 1024 rows the centre is 1023 - 260 = 763. A key that is present
    // without its numbers is an error.
    const Case cases[] = {
        {"SIZE: 1024\n", 0, 1024, 763.0f},
        {"CELL: x\nSIZE: 1024\nZERO: 1 2 3 4\nTRAN: 1 2 3\nSIZE: 2048\n", 0, 1024, 763.0f},
        {"ZERO: 1 2 3 4\nSIZE: 2048\n", 0, 512, 251.0f},
        {"SIZE: \n", code(2), 0, 0},
        {"TRAN: 1 2\n", code(2), 0, 0},
    };
    for (const auto& c : cases) {
        KRP p;
        std::string msg;
        EXPECT_EQ(readText(std::string(kPR) + c.tail, &p, &msg, "old._pr"), c.status) << c.tail;
        if (c.status != 0) continue;
        EXPECT_EQ(p.getFrameRows(), c.rows) << c.tail;
        EXPECT_FLOAT_EQ(p.getYCen(), c.ycen) << c.tail;
    }
    KRP z;
    ASSERT_EQ(readText(std::string(kPR) + "ZERO: 1 2 3 4\n", &z, nullptr, "old._pr"), 0);
    // The third number of ZERO is the chi zero.
    EXPECT_FLOAT_EQ(z.getChiZero(0), 3.0f);

    std::string bad = kPR;
    // The twenty characters are the whole ORT2 row, which is replaced by one with a number
    // missing.
    bad.replace(bad.find("ORT2: 0.00 0.09 0.01"), 20, "ORT2: 0.00 0.09");
    std::string msg;
    EXPECT_EQ(readText(bad, &k, &msg, "bad._pr"), code(2));
    EXPECT_NE(msg.find("Error reading line starting with : ORT"), std::string::npos) << msg;
    std::string other = kPR;
    other.replace(other.find("0.7107"), 6, "1.0000");
    KRP o;
    ASSERT_EQ(readText(other, &o, nullptr, "other._pr"), 0);
    // A wavelength of 1.0 matches no known target: the target then reads "Mo" where a match gives
    // "MO", and alpha-1 is 0 because nothing could be derived.
    EXPECT_EQ(o.getTarget(), "Mo");
    EXPECT_EQ(o.getAlpha1(), 0.0f);
}

// The older format gets the same checks on its numbers as the newer one, with the same error
// number and with the item counted from 1 after the key.
TEST_F(KrpTest, OlderParameterFileRefusesValuesOutsideTheirFields) {
    struct Case {
        const char* from;
        const char* to;
        const char* key;
        int item;
    };
    // SIZE and ZERO do not occur in the base text, so those entries replace the last line by
    // itself followed by the extra line.
    const Case cases[] = {
        {"WAVE: 0.7107", "WAVE: nan", "WAVE", 1},
        {"ORT2: 0.00 0.09 0.01", "ORT2: 0.00 inf 0.01", "ORT2", 2},
        {"DIST: 5.5", "DIST: -5.5", "DIST", 1},
        {"DETP: 0.1 0.2 0.3 0.4 0.5 0.6", "DETP: 0.1 0.2 0.3 0.4 0.5 -nan", "DETP", 6},
        {"XCYC: 250.0 260.0", "XCYC: 250.0 1e30", "XCYC", 2},
        {"XCYC: 250.0 260.0", "XCYC: 250.0 260.0\nSIZE: 1e30", "SIZE", 1},
        {"XCYC: 250.0 260.0", "XCYC: 250.0 260.0\nZERO: 0 -inf 0 0", "ZERO", 2},
    };
    for (const auto& c : cases) {
        std::string text = kPR;
        text.replace(text.find(c.from), std::strlen(c.from), c.to);
        KRP k;
        std::string msg;
        EXPECT_EQ(readText(text, &k, &msg, "bad._pr"), code(23)) << c.to;
        for (const std::string& part :
             {std::string(c.key), "item " + std::to_string(c.item), std::string("bad._pr")})
            EXPECT_NE(msg.find(part), std::string::npos) << c.to << ": " << msg;
    }
}

// An orientation whose rows are dependent has no cell and no inverse: it is refused with the
// card that completed it, in either kind of file. An oblique cell far from that is taken.
TEST_F(KrpTest, ReaderRefusesASingularOrientation) {
    struct Case {
        std::string text;
        const char* where;  // nullptr: the file reads
    };
    // Each appended row completes a matrix with the two good rows already read, so the line
    // reported is that of the appended card: 18 after the minimal cards, 25 after the seven of the
    // second component as well. The last entry has rows 1 and 2 only about 2.9 degrees apart and
    // must still be taken.
    const Case cases[] = {
        // two numbers side by side: the row is (0, -0.0588, 0), parallel to row 2
        {std::string(kMinimal) + "ORT3    0-5.8823530e-02   0.0000000e+00   6.8190977e-02 \n",
         "line 18 starting with ORT3"},
        {std::string(kMinimal) + "ORT1     0 0 0 \n", "line 18 starting with ORT1"},
        {std::string(kMinimal) + "ORT3     0 9.0909094e-02 1e-9 \n", "line 18 starting with ORT3"},
        {std::string(kMinimal) + kComp2 + "ORT32    0.0 2.2222222e-01 0.0 \n",
         "line 25 starting with ORT32"},
        {std::string(kMinimal) + "ORT2     9.99e-02 5.0e-03 0 \n", nullptr},
    };
    for (const Case& c : cases) {
        KRP k;
        std::string msg;
        const int got = readText(c.text, &k, &msg);
        if (c.where == nullptr) {
            EXPECT_EQ(got, 0) << msg;
            continue;
        }
        EXPECT_EQ(got, code(25)) << c.where << ": " << msg;
        EXPECT_NE(
            msg.find("Singular orientation matrix in KRP file t.krp, " + std::string(c.where)),
            std::string::npos)
            << msg;
    }
    std::string text = kPR;
    const std::string row = "ORT2: 0.00 0.09 0.01";
    // This row is twice ORT1 (0.05, 0.01, -0.02), so the rows are dependent although none of them
    // is zero.
    text.replace(text.find(row), row.size(), "ORT2: 0.10 0.02 -0.04");
    KRP k;
    std::string msg;
    EXPECT_EQ(readText(text, &k, &msg, "flat._pr"), code(25)) << msg;
    EXPECT_NE(msg.find("flat._pr"), std::string::npos) << msg;
}

// Reads just the sample map from files that need no other card, first one file at a time and then
// as lists whose maps must agree.
TEST_F(KrpTest, SampleMapsOfFiles) {
    writeFile("m112.krp", "FILEID x\nsmap   1 1 2 \n");
    writeFile("m1120.krp", "SMAP   1 1 2 0\n");
    writeFile("m122.krp", "SMAP   1 2 2\n");
    writeFile("m9.krp", "SMAP   1 9\n");
    writeFile("m8.krp", "SMAP   -8 8\n");
    // A bare SMAP of four characters is not taken as a map and the search goes on, whereas the
    // same key followed by two blanks, as in blank.krp, is a card that is too short.
    writeFile("none.krp", "SMAP\nCELL 1 2 3\n");
    writeFile("zero.krp", "SMAP   0 1\n");
    writeFile("blank.krp", "SMAP  \n");
    writeFile("wrap.krp", "SMAP   1 4294967298\n");
    writeFile("huge.krp", "SMAP   2147483648\n");

    xrayc::XCVector<int> map(8, 0);
    // Three numbers are given and the rest of the eight entries become 0.
    EXPECT_EQ(krpReadSampleMap("m112.krp", "", map), 0);
    const int want[8] = {1, 1, 2, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(map.az(i), want[i]);
    // No map in a file is a result of -1 here and not an exception; the function for lists turns
    // the same file into error 19.
    EXPECT_EQ(krpReadSampleMap("none.krp", "", map), -1);
    EXPECT_EQ(krpReadSampleMap("m8.krp", "", map), 0);
    EXPECT_EQ(map.az(0), -8);

    struct Case {
        const char* list;
        int result;  // count, or the error code
        const char* msg;
    };
    // The count is that of the mapped components, 3 for 1 1 2. A written 0 at the end equals an
    // absent entry, so m112 and m1120 agree, while 1 2 2 differs from 1 1 2 in the second place. A
    // map that starts with 0 counts as no map.
    const Case cases[] = {
        {"m112.krp", 3, ""},
        {"m112.krp, m1120.krp", 3, ""},
        {"m112.krp,m122.krp", code(22), "Sample maps don't match in files m112.krp,m122.krp"},
        {"m9.krp", code(15), "Sample number too large in sample map"},
        {"blank.krp", code(3), "KRP line too short, starting with : SMAP"},
        {"wrap.krp", code(23), "wrap.krp"},
        {"huge.krp", code(23), "item 1 (sample number) \"2147483648\" does not fit an integer"},
        {"none.krp", code(19), "Can't read sample map from none.krp"},
        {"zero.krp", code(20), "Can't find sample map (SMAP) in zero.krp"},
        {"missing.krp", ENOENT, "missing.krp"},
    };
    for (const auto& c : cases) {
        xrayc::XCVector<int> m(8, 0);
        // Holds either the returned count or the code of the exception. The two cannot be
        // confused, as a map has at most eight entries.
        int got = 0;
        std::string msg;
        try {
            got = krpGetSampleMaps(c.list, m);
        } catch (const xrayc::XCErr& e) {
            got = e.get();
            msg = e.what();
        }
        EXPECT_EQ(got, c.result) << c.list;
        // For the cases that succeed both texts are empty, and searching for an empty text finds
        // it at 0.
        EXPECT_NE(msg.find(c.msg), std::string::npos) << c.list << ": " << msg;
    }
    // The caller's vector must have room for eight entries; with seven the call is refused even
    // though this map would need three.
    xrayc::XCVector<int> small(7, 0);
    try {
        krpGetSampleMaps("m112.krp", small);
        ADD_FAILURE();
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), code(21));
    }
}

// A NUL byte ends the scan of a line early and the rest of the line was taken as if whole: it
// is refused with the file, the line and the column in every kind of parameter file, whether
// the line holds numbers, free text or spin lines.
TEST_F(KrpTest, ReaderRefusesALineHoldingANulByte) {
    using namespace std::string_literals;
    const std::string minimal = kMinimal;
    const std::string pr = kPR;
    // The parameters are std::string so that a replacement keeps its NUL bytes; passed as a plain
    // character pointer it would end at the first one.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string text;
        const char* file;
        const char* where;  // line and column as the message gives them
    };
    // The s suffix takes the length from the literal, NUL bytes included. The literals are split
    // after \0 because a digit following it directly would be read as part of an octal escape:
    // "\07" is one character. Columns count from 1: "TITLE  A test" has 13 characters, so the NUL
    // after it is in column 14.
    const Case cases[] = {
        {replaced(minimal, "8.3333336e-02",
                  "6.819170\0\0\0\0"
                  "7e-02"s),
         "t.krp", "line 9, column 50"},
        {replaced(minimal, "A test title", "A test\0title"s), "t.krp", "line 3, column 14"},
        {replaced(minimal, "   11.0000",
                  "   11\0"
                  "0000"s),
         "t.krp", "line 5, column 22"},
        {minimal + "\0\n"s, "t.krp", "line 18, column 1"},
        {minimal + "[section]\nkey=1\0"
                   "5\n"s,
         "t.krp", "line 19, column 6"},
        {replaced(pr, "ORT2: 0.00 0.09",
                  "ORT2: 0.00 0.0\0"
                  "9"s),
         "old._pr", "line 4, column 15"},
        {replaced(pr, "NAME: ylid", "NAME: yl\0id"s), "old._pr", "line 1, column 9"},
    };
    for (const Case& c : cases) {
        KRP k;
        std::string msg;
        EXPECT_EQ(readText(c.text, &k, &msg, c.file), code(26)) << c.where;
        EXPECT_NE(msg.find("NUL byte in KRP file "s + c.file + ", " + c.where), std::string::npos)
            << msg;
    }

    writeFile("nul.krp",
              "SMAP   1 2\0"
              "3\n"s);
    xrayc::XCVector<int> map(8, 0);
    try {
        krpReadSampleMap("nul.krp", "", map);
        ADD_FAILURE() << "a sample map with a NUL byte was read";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), code(26));
        EXPECT_NE(std::string(e.what()).find("nul.krp, line 1, column 11"), std::string::npos)
            << e.what();
    }

    // tabs between values and lines ending in a carriage return read as before
    std::string dos;
    // The tab replaces three blanks, so the number no longer starts at its usual column and is
    // found by its separators. Each line feed gets a carriage return in front.
    for (char ch : replaced(minimal, "   8.3333336e-02", "\t8.3333336e-02")) {
        if (ch == '\n') dos += '\r';
        dos += ch;
    }
    KRP k;
    std::string msg;
    ASSERT_EQ(readText(dos, &k, &msg), 0) << msg;
    float ort[9];
    k.getOrt(ort, 0);
    EXPECT_FLOAT_EQ(ort[8], 8.3333336e-02f);
}

// A line longer than the 148 characters a card holds was refused as "Value too large for
// defined data type": it is refused as a line too long, naming the file and the line, in every
// kind of parameter file. A line without end (a link to a device) is refused at its first line.
TEST_F(KrpTest, ReaderRefusesALineTooLongNamingItsNumber) {
    const std::string minimal = kMinimal;
    const std::string title = "TITLE  A test title                             \n";
    const size_t at = minimal.find(title);
    ASSERT_NE(at, std::string::npos);
    // Builds the minimal file with a title line of exactly the given length, not counting its
    // ending. The key takes 7 characters, so length must be at least 7 or the subtraction would
    // wrap around.
    auto titled = [&](size_t length, const char* end) {
        std::string line = "TITLE  " + std::string(length - 7, 't');
        return minimal.substr(0, at) + line + end + minimal.substr(at + title.size());
    };
    struct Case {
        std::string text;
        const char* file;
        int line;  // the line refused, 0 for none
    };
    // 148 characters is the last length accepted, and a carriage return at the end does not count
    // towards it. A line of blanks is refused too, so the limit concerns length and not content.
    // The last entry replaces the ten characters of "NAME: ylid" by 156.
    const Case cases[] = {
        {titled(148, "\n"), "t.krp", 0},
        {titled(148, "\r\n"), "t.krp", 0},
        {titled(149, "\n"), "t.krp", 3},
        {titled(5000, "\r\n"), "t.krp", 3},
        {minimal + std::string(200, ' ') + "\n", "t.krp", 18},
        {std::string(kPR).replace(0, 10, "NAME: " + std::string(150, 'y')), "old._pr", 1},
    };
    for (const Case& c : cases) {
        KRP k;
        std::string msg;
        const int got = readText(c.text, &k, &msg, c.file);
        if (c.line == 0) {
            EXPECT_EQ(got, 0) << msg;
            continue;
        }
        EXPECT_EQ(got, code(27)) << msg;
        EXPECT_NE(msg.find("Line too long in KRP file " + std::string(c.file) + ", line " +
                           std::to_string(c.line) + ": more than 148 characters"),
                  std::string::npos)
            << msg;
    }

    // The line holds a valid map, and just the trailing blanks take it past the limit: 10 + 150 =
    // 160 characters.
    writeFile("long.krp", "FILEID x\nSMAP   1 2" + std::string(150, ' ') + "\n");
    xrayc::XCVector<int> map(8, 0);
    try {
        krpReadSampleMap("long.krp", "", map);
        ADD_FAILURE() << "a sample map on a line too long was read";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), code(27));
        EXPECT_NE(std::string(e.what()).find("long.krp, line 2"), std::string::npos) << e.what();
    }

    // The device delivers NUL bytes without end and never a line feed, so the reader has to stop
    // by counting. The expected error is the length (27) and not the NUL byte (26).
    fs::create_symlink("/dev/zero", "devzero.krp");
    // The outcome comes back from inChild as one text, the code, a blank and the message, which is
    // why the checks below look for the code at the very start.
    const std::string zero = testutil::inChild([] {
        KRP k;
        try {
            k.read("devzero.krp", "", nullptr, 0.0);
        } catch (const xrayc::XCErr& e) {
            return std::to_string(e.get()) + " " + e.what();
        }
        return std::string("read");
    });
    EXPECT_EQ(zero.rfind(std::to_string(code(27)) + " ", 0), 0u) << zero;
    EXPECT_NE(zero.find("Line too long in KRP file devzero.krp, line 1"), std::string::npos)
        << zero;
}

// Every refusal of a damaged line says in which file and on which line it lies, after the
// family's own text; a card that is missing names the file, and a file that ends where a line
// is still needed names the last line read.
TEST_F(KrpTest, ReadErrorsNameTheFileAndTheLine) {
    const std::string minimal = kMinimal;
    const std::string pr = kPR;
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    std::string noCsize = minimal;
    // The erased length is the distance between the two keys, which removes exactly the CSIZE
    // line.
    noCsize.erase(noCsize.find("CSIZE"), noCsize.find("ADPAR") - noCsize.find("CSIZE"));
    std::string spatial = minimal + "DATA  SPATIAL sp fl 6.0 256 256 5 10 512 512 1 1 56 56 \n";
    for (int line = 0; line < 5; ++line) {
        for (int i = 0; i < 10; ++i) spatial += "       1";
        spatial += "\n";
    }
    struct Case {
        std::string text;
        const char* file;
        int ier;
        std::string msg;  // the family's text and where
    };
    const Case cases[] = {
        {replaced(minimal, "   30.00    0.00", "   30.00    x"), "params.krp", 2,
         "Error reading line starting with : LIMITS in KRP file params.krp, line 11"},
        {replaced(minimal, " 01/02/26 10:11:12 xtal1", ""), "t.krp", 3,
         "KRP line too short, starting with : FILEID in KRP file t.krp, line 1"},
        {minimal + "CELL  1 2 3 4 5 6 \n", "t.krp", 2,
         "Error reading line starting with CELL    in KRP file t.krp, line 18"},
        {minimal + "\nZENTGL  10 1.0\n", "t.krp", 2,
         "Error reading line starting with ZENTGL  in KRP file t.krp, line 19"},
        {minimal + "BRAVAI2 Triclinic \n", "t.krp", 3,
         "KRP line too short, starting with : BRAVAIS in KRP file t.krp, line 18"},
        {noCsize, "t.krp", 5, "Line missing from KRP file: CSIZE   in KRP file t.krp"},
        {minimal + "SMAP   -1 -2\nMOSAIC 0.5 0.5\n", "t.krp", 16,
         "Error reading SMAP\nAll samples 'unwanted' in sample map in KRP file t.krp, line 18"},
        {minimal + "QVEC    0.1 0.2 \n", "t.krp", 7,
         "Error reading QVEC   \nQ-vector must have 3 elements in KRP file t.krp, line 18"},
        {minimal + "QVEC   0 0 1\nQVEC   0 1 0\nQVEC   1 0 0\nQVEC   1 1 0\n", "t.krp", 10,
         "Too many Q-vectors (3 max) in KRP file t.krp, line 21"},
        {minimal + "LATVEC2 0.5 0.5 0.5 \n", "t.krp", 8,
         "(append zeros for unused MNP) in KRP file t.krp, line 18"},
        {minimal + "QVEC    0 0 0.5\nWINV    1 0 0 0\nWINV    0 1 0 0\nORT1    0 0 1 0\n", "t.krp",
         12, "(1-3)) in KRP file t.krp, line 21"},
        {minimal + "QVEC    0 0 0.5\nWINV    1 0 0 0\nWINV    0 1 0\n", "t.krp", 11,
         "(1-3)) in KRP file t.krp, line 20"},
        {minimal + "QVEC    0 0 0.5\nWINV    1 0 0 0\nWINV    0 1 0 0\n", "t.krp", 14,
         "Early EOF encountered in KRP file t.krp, at its end after line 20"},
        {minimal + "DATA  SPATIAL a b 6.0 256 256\n", "t.krp", 2,
         "Error reading line starting with : DATA SPATIAL in KRP file t.krp, line 18"},
        {spatial, "t.krp", 6,
         "KRP spatial table overflow at data line# 00005 in KRP file t.krp, line 23"},
        {replaced(pr, "ORT2: 0.00 0.09 0.01", "ORT2: 0.00 0.09"), "old._pr", 2,
         "Error reading line starting with : ORT in KRP file old._pr, line 4"},
        {replaced(pr, "ORT2:", "OTR2:"), "old._pr", 2,
         "Error reading line starting with : ORT in KRP file old._pr, line 4"},
        {replaced(pr, "XCYC: 250.0 260.0\n", ""), "old._pr", 2,
         "Error reading line starting with : XCYC in KRP file old._pr, at its end after line 7"},
        {pr + "SIZE: \n", "old._pr", 2,
         "Error reading line starting with : SIZE in KRP file old._pr, line 9"},
    };
    for (const Case& c : cases) {
        KRP k;
        std::string msg;
        EXPECT_EQ(readText(c.text, &k, &msg, c.file), code(c.ier)) << c.msg;
        EXPECT_NE(msg.find(c.msg), std::string::npos) << c.msg << "\ngot: " << msg;
    }

    writeFile("blank.krp", "FILEID x\nSMAP  \n");
    xrayc::XCVector<int> map(8, 0);
    try {
        krpReadSampleMap("blank.krp", "", map);
        ADD_FAILURE() << "an empty sample map was read";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), code(3));
        EXPECT_NE(std::string(e.what()).find(
                      "KRP line too short, starting with : SMAP in KRP file blank.krp, line 2"),
                  std::string::npos)
            << e.what();
    }

    // A read the system fails is its error at the line reached, not a card missing or cut
    // short; a directory fails at its first line.
    for (const char* name : {"dir.krp", "dir._pr"}) {
        fs::create_directory(name);
        KRP k;
        try {
            k.read(name, "", nullptr, 0.0);
            ADD_FAILURE() << "a directory was read as " << name;
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), EISDIR) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::string(name) + ", line 1"), std::string::npos)
                << e.what();
        }
    }
    try {
        // Uses the directory made by the loop above.
        krpReadSampleMap("dir.krp", "", map);
        ADD_FAILURE() << "a directory was read as a sample map";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), EISDIR) << e.what();
        EXPECT_NE(std::string(e.what()).find("dir.krp, line 1"), std::string::npos) << e.what();
    }
}

// The kind of file, .krp or .spin, follows the source. An extension given for the target is
// replaced: dst.other becomes dst.krp.
TEST_F(KrpTest, CopyKeepsTheKindOfFile) {
    KRP k;
    k.setCrystalID("copied");
    k.write("src.krp", "", true);
    k.write("src.spin", "", true);
    std::string err;
    EXPECT_EQ(krpCopyFile("src.krp", "", "dst.other", "", nullptr, err), 0) << err;
    EXPECT_TRUE(fs::exists("dst.krp"));
    EXPECT_FALSE(fs::exists("dst.other"));
    EXPECT_EQ(krpCopyFile("src.spin", "", "dst", "", nullptr, err), 0) << err;
    KRP back;
    back.read("dst.spin", "", nullptr, 0);
    EXPECT_EQ(back.getCrystalID(), "copied");

    // The target differs from the source in the case of its letters alone; whatever the copy does,
    // the source must keep its bytes.
    const std::string before = readFile("src.krp");
    EXPECT_EQ(krpCopyFile("src.krp", "", "SRC.krp", "", nullptr, err), 0);
    EXPECT_EQ(readFile("src.krp"), before);

    // The copy reports failure through -1 and the err text, unlike read and write, which throw.
    // The text names the file with the extension that was settled on.
    EXPECT_EQ(krpCopyFile("nosuch.krp", "", "dst2", "", nullptr, err), -1);
    EXPECT_EQ(err, "Can't read .krp/.spin file: nosuch.krp");
    EXPECT_EQ(krpCopyFile("src.krp", "", "no/dir/dst", "", nullptr, err), -1);
    EXPECT_EQ(err, "Can't write .krp/.spin file: no/dir/dst.krp");
}

// A copied image must own its spatial table and its lists; the setters and text conversions are
// checked for what they do at and beyond their limits.
TEST_F(KrpTest, ImageCopiesAndAccessors) {
    KRP a;
    a.newSpatial("s", "f", 6, 256, 256, 5, 10, 512, 512, 1, 1, 56, 56);
    for (int i = 0; i < 7; ++i) a.appendSpatialValue(static_cast<float>(i));
    KRP b(a);
    // The copy keeps the room for 4 x 10 values and not just the seven in use.
    EXPECT_EQ(b.getSpaArrayMaxSize(), 40);
    EXPECT_EQ(b.getSpaArraySize(), 7);
    // Changing the copy must leave the source alone. Were the pointer itself copied, a would show
    // 99 here as well.
    b.m_pSpaArray[3] = 99.0f;
    EXPECT_EQ(a.getSpatialValue(3), 3.0f);
    // The string starts with content so that the test can tell whether the failed call clears it.
    std::string s = "x";
    EXPECT_EQ(b.getFaceArray(0, &s), -1);
    EXPECT_EQ(s, "");
    b.addFaceArray("f1");
    EXPECT_EQ(a.getNFaceArray(), 0);

    const float q[3] = {0, 0, 0.5f};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.setQVec(q, 2), 0);
    // There is room for three vectors in a sample. The fourth is refused through the result, and
    // the count stays at 3.
    EXPECT_EQ(a.setQVec(q, 2), -1);
    EXPECT_EQ(a.getnQVec(2), 3);
    const float cell[6] = {5, 6, 7, 90, 90, 90};
    a.setCell(cell, 9);  // out of range means component 1
    float got[6];
    a.getCell(got, 0);
    EXPECT_FLOAT_EQ(got[2], 7.0f);

    // Every text goes through both conversions, whichever of the two it was written for, so the
    // rows also show what an unknown text yields: system 1, Triclinic, and lattice 0.
    struct Code {
        const char* text;
        int sys, lat;
    };
    // Case does not matter and text behind a full system name is ignored, but a shortened name
    // such as Mono is not recognised. R alone is no lattice and falls back to 0; its second letter
    // decides between 6 and 7.
    const Code codes[] = {{"monoclinic(b-unique)", 3, 0},
                          {"CUBICxyz", 9, 3},
                          {"Mono", 1, 0},
                          {"R", 1, 0},
                          {"RO", 1, 6},
                          {"rr", 1, 7},
                          {"X", 1, 8}};
    for (const auto& c : codes) {
        EXPECT_EQ(krpCrystalSystemToNum(c.text), c.sys) << c.text;
        EXPECT_EQ(krpLatticeCenToNum(c.text), c.lat) << c.text;
    }
    // Numbers outside the tables fall back as well: 9 to P for the lattice and 0 to Triclinic for
    // the system.
    EXPECT_EQ(krpLatticeCenToText(9), "P ");
    EXPECT_EQ(krpLatticeCenToText(8), "X ");
    EXPECT_EQ(krpCrystalSystemToText(0), "Triclinic            ");
    // The argument is 138. Taking off 48 leaves 90 = 6 x 13 + 12, the last place in the seventh
    // group of 13, and the result is 7. An argument below 48 gives 0.
    EXPECT_EQ(krp_get_component(48 + 13 * 6 + 12), 7);
    EXPECT_EQ(krp_get_component(5), 0);
}

}  // namespace
