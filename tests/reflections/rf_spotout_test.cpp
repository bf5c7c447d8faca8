/*
 * Writes spots through rfWriteSpotOrWarn and reads the files back, to show that a spot with a
 * value the form cannot hold is refused whole, with two warning lines, while its neighbours
 * survive. Other failures must come out as exceptions, and a system error must keep its number and
 * text. Warnings are gathered in Listing, whose lists are shared by the whole process and so are
 * cleared before each fixture test and each case.
 */
#include "reflections/rf_spotout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "tests/reflections/rf_test_util.h"
#include "tests/shell/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using rft::Listing;

class RfSpotOutTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sDir = enterTempDir("rf_spotout_test", &sOld); }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }
    void SetUp() override { Listing::clear(); }
    static fs::path sDir, sOld;
};
fs::path RfSpotOutTest::sDir, RfSpotOutTest::sOld;

// Numbers the records as one spot: all but the last get -1, -2 and so on, and the last gets the
// positive count, so three records carry -1, -2, 3. The list must not be empty, since the last
// record is always written to.
RfMulti spotOf(std::vector<RfReflection> recs) {
    for (size_t i = 0; i + 1 < recs.size(); ++i) recs[i].iComponentNum = -(i + 1);
    recs.back().iComponentNum = static_cast<int>(recs.size());
    return RfMulti(recs.data(), static_cast<int>(recs.size()), nullptr);
}

// A spot refused half-way leaves nothing behind, in the middle of the file or at its end,
// in either kind of form; what follows reads back as its own spot.
TEST_F(RfSpotOutTest, RefusedSpotIsTakenBackWhole) {
    struct Case {
        const char* name;
        float bad;  // a second-record intensity the form cannot hold
        bool last;  // the refused spot is the last one written
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The limit depends on the form: 3.0e6 is already too large for the ._rb file, while the .raw
    // cases use infinity. Each form is tried with the refused spot between two good ones and at
    // the end of the file.
    const Case kCases[] = {{"mid._rb", 3.0e6f, false},
                           {"end._rb", 3.0e6f, true},
                           {"mid.raw", inf, false},
                           {"end.raw", inf, true}};
    for (const Case& c : kCases) {
        Listing::clear();
        int ier = 0;
        RfFile* fp = rfOpen(c.name, "", "w", &ier);
        ASSERT_NE(fp, nullptr);
        const RfMulti a = spotOf({rft::rec(1, 1, 1, 100, 10)});
        const RfMulti bad = spotOf(
            {rft::rec(2, 2, 2, 200, 10), rft::rec(2, 2, 2, c.bad, 10), rft::rec(2, 2, 2, 300, 10)});
        const RfMulti b = spotOf({rft::rec(3, 3, 3, 300, 10)});
        EXPECT_TRUE(rfWriteSpotOrWarn(fp, a, Listing::putWarn));
        if (!c.last) {
            EXPECT_FALSE(rfWriteSpotOrWarn(fp, bad, Listing::putWarn));
            EXPECT_TRUE(rfWriteSpotOrWarn(fp, b, Listing::putWarn));
        } else {
            EXPECT_TRUE(rfWriteSpotOrWarn(fp, b, Listing::putWarn));
            EXPECT_FALSE(rfWriteSpotOrWarn(fp, bad, Listing::putWarn));
        }
        // Only the two good spots count, one record each; the records of the refused spot must not
        // remain in the total.
        EXPECT_EQ(fp->m_nrefls, 2) << c.name;
        ASSERT_EQ(rfCloseSpotFile(fp), 0);

        const std::vector<RfReflection> v = rft::readFile(c.name);
        ASSERT_EQ(v.size(), 2u) << c.name;
        // The indices h of spots a and b add up to 1 + 3 = 4.
        EXPECT_EQ(v[0].iHKLs.h() + v[1].iHKLs.h(), 4) << c.name;
        EXPECT_EQ(v[0].iComponentNum, 1) << c.name;
        EXPECT_EQ(v[1].iComponentNum, 1) << c.name;
        ASSERT_EQ(Listing::warnings().size(), 2u);
        // Only the start of the line is compared. The values named are those of the spot's first
        // record, intensity 200, not of the second one that caused the refusal. In the prefix, 2
        // is the warning level and the digit after it tells whether the warning ends there.
        EXPECT_EQ(Listing::warnings()[0].rfind("20:WARNING: Can't write 3 components starting with "
                                               "HKL,I,Sigma =    2   2   2    2.00000e+02 ",
                                               0),
                  0u)
            << Listing::warnings()[0];
        EXPECT_EQ(Listing::warnings()[1],
                  "21:Reflection counted as \"BAD\" and omitted from output");
    }
}

TEST_F(RfSpotOutTest, SingleReflectionWarningAndOtherFailuresPassOn) {
    int ier = 0;
    RfFile* fp = rfOpen("single._rb", "", "w", &ier);
    ASSERT_NE(fp, nullptr);
    // A spot of one record gets a shorter wording, without the count of components.
    EXPECT_FALSE(rfWriteSpotOrWarn(fp, spotOf({rft::rec(-1, 20, 3, 2.5e6f, 1)}), Listing::putWarn));
    ASSERT_EQ(Listing::warnings().size(), 2u);
    EXPECT_EQ(Listing::warnings()[0],
              "20:WARNING: Can't write HKL,I,Sigma =   -1  20   3    2.50000e+06    1.00000e+00 ");
    // a component number no file holds is not a value too large: it is an error
    RfMulti nine = spotOf({rft::rec(1, 1, 1, 10, 1)});
    nine.m_rf[0].iComponentNum = 9;
    EXPECT_EQ(rft::thrown([&] { rfWriteSpotOrWarn(fp, nine, Listing::putWarn); }), 2003 << 16 | 3);
    // The file must still close cleanly after the exception, and the empty read below shows that
    // neither the refused spot nor the failed one left a record.
    EXPECT_EQ(rfCloseSpotFile(fp), 0);
    EXPECT_TRUE(rft::readFile("single._rb").empty());
}

TEST(RfThrowSystemError, CarriesTheSystemNumberAndText) {
    std::string what;
    // The status is the plain ENOSPC, not a facility shifted left by 16 bits with a code, so a
    // caller can compare it with the system's own numbers.
    EXPECT_EQ(rft::thrown([] { rfThrowSystemError(ENOSPC, "CORF", "writing out.raw", 7); }, &what),
              ENOSPC);
    EXPECT_NE(what.find("CORF"), std::string::npos) << what;
    EXPECT_NE(what.find("No space left on device: writing out.raw"), std::string::npos) << what;
}

}  // namespace
