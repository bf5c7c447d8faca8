// The run's active-pixel mask: read from a stored file, made new from the background or a long
// exposure, the aperture applied, written and flagged in the background; the warnings and the
// failures of missing or wrong files.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framebg/bgf_lib.h"
#include "framebg/dynm_lib.h"
#include "tests/framebg/bgf_test_util.h"
#include "xrayc/err_lib.h"
#include "xrayc/img_lib.h"

namespace {

using namespace bgftest;

// ---- the run's active-pixel mask ----
TEST_F(BgfActive, NewMaskIsWrittenAndFlaggedInTheBackground) {
    struct Case {
        int format;
        const char* file;
        bool filter2;
    };
    // The two formats differ in the file name the "$new" keyword expands to and in what the mask's
    // FILTER2 header item ends up holding.
    const Case kCases[] = {{100, "cryst_am_01_0001.qfrm", false}, {86, "cryst_01_0001._am", true}};
    // written at once, and held for a run, committed after the mask is flagged; the
    // flagging in slices of rows on several threads
    struct Mode {
        bool bLate;
        int threads;
    };
    for (const Case& c : kCases)
        for (const auto [bLate, threads] : {Mode{false, 1}, Mode{true, 1}, Mode{false, 3}}) {
            SCOPED_TRACE(std::string(bLate ? "late, " : "at once, ") + std::to_string(threads));
            ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
            gLines.clear();
            // Every pass of the same format writes the same name, so a file left by the previous
            // pass could satisfy the reads below even if this run wrote nothing.
            std::filesystem::remove(c.file);
            background("CCD 56 0.8 0", c.format);
            const float mine[2] = {1.5f, 2.5f};
            // Two values unlike those the run would write, so the checks on the stored header can
            // tell a copied item from an overwritten one.
            bgfFrame()->frame()->header().put(xrayc::hdrFILTER2, mine, 2);
            std::string am = "$new";
            {
                // The holder has to exist before the run for the write to be held, and it is
                // committed and destroyed before the file is read back.
                std::optional<BgfRunFrames> late;
                if (bLate) late.emplace();
                EXPECT_EQ(run(&am, 0.0f), 0);
                if (late) late->commit();
            }
            EXPECT_EQ(am, c.file);
            // a held mask is named only once the run's reflections are in place
            EXPECT_TRUE(saidLine(bLate ? std::string("Active pixel mask will be written to ") +
                                             c.file + " with the run's reflections"
                                       : std::string("Active pixel mask written to ") + c.file));
            // all active but the outermost border
            const int border = 2 * kRows + 2 * kCols - 4;
            // The four sides share their corner pixels, so 4 comes off the sum of the side
            // lengths.
            EXPECT_EQ(inactiveFlags(), border);
            std::ostringstream frac;
            frac << "Fraction of mask marked active:" << std::setw(8) << std::setprecision(4)
                 << 1.0 - double(border) / (kRows * kCols);
            EXPECT_TRUE(saidLine(frac.str())) << frac.str();
            // The literal pins the layout that the stream above would otherwise share with the
            // code: width 8 puts two blanks before the six characters of 0.9104.
            EXPECT_EQ(frac.str(), "Fraction of mask marked active:  0.9104");

            Mask m;
            readFrame(c.file, &m);
            const xrayc::XCHdr& h = m.header();
            EXPECT_EQ(h.geti(xrayc::hdrFORMAT), c.format);
            EXPECT_EQ(h.geti(xrayc::hdrNPIXELBYTES), 1);
            EXPECT_EQ(h.gets(xrayc::hdrTITLE).substr(0, 17), "Active Pixel Mask");
            EXPECT_EQ(h.gets(xrayc::hdrTYPE).substr(0, 11), "ACTIVE MASK");
            EXPECT_EQ(h.gets(xrayc::hdrPROGRAM).substr(0, 5), "ZENTA");
            float f2[2] = {0, 0};
            h.get(xrayc::hdrFILTER2, f2, 2);
            // the monochromator values go only into the older format; the newer keeps the copy
            EXPECT_EQ(f2[0], c.filter2 ? 12.17f : 1.5f) << c.format;
            EXPECT_EQ(f2[1], c.filter2 ? 0.0f : 2.5f) << c.format;
            // Row 1, column 1 is the first pixel inside the border. Active pixels are stored as
            // 127 and inactive ones as 0.
            EXPECT_EQ(m.data()[kCols + 1], 127);
            EXPECT_EQ(m.data()[0], 0);
        }
}

// Both runs find the same aperture and long exposure on disk, so the difference in the outcome
// comes from the keyword alone.
TEST_F(BgfActive, ApertureAndLongExposureUnlessStrictlyNew) {
    Frame xa = makeFrame(kRows, kCols, std::vector<uint32_t>(kRows * kCols, 5));
    // A 10 x 10 block without counts, clear of the border, stands for the part the aperture hides.
    for (int y = 10; y < 20; ++y)
        for (int x = 10; x < 20; ++x) xa.data()[y * kCols + x] = 0;
    writeFrame("cryst_xa_01_0001.qfrm", &xa);
    // A flat exposure at threshold 0 takes no pixel out by itself, which leaves the count below to
    // the border and the aperture.
    Frame le = makeFrame(kRows, kCols, std::vector<uint32_t>(kRows * kCols, 100));
    writeFrame("cryst_le_01_0001.qfrm", &le);
    const int border = 2 * kRows + 2 * kCols - 4;
    for (const char* in : {"$NEW", "$STRICT_NEW"}) {
        gLines.clear();
        background();
        std::string am = in;
        run(&am, 0.0f);
        const bool used = std::string(in) == "$NEW";
        EXPECT_EQ(saidLine("Active area will be limited according to x-ray aperture file:"), used);
        EXPECT_EQ(saidLine("   cryst_xa_01_0001.qfrm"), used);
        EXPECT_EQ(saidLine("New active pixel mask will be made from long exposure:"), used);
        // The block's 100 pixels and the border do not overlap, so their counts simply add.
        EXPECT_EQ(inactiveFlags(), border + (used ? 100 : 0)) << in;
    }
    // the aperture of the last run serves the next when the run's own is missing
    std::filesystem::rename("cryst_xa_01_0001.qfrm", "other_xa.qfrm");
    std::string f, d;
    bool dyn, exists, fatal;
    EXPECT_FALSE(bgfParseInputName("$XA", 100, "", "._xa", kFrame, &f, &d, &dyn, &exists, &fatal));
    EXPECT_FALSE(exists);
    // once the run's own has been read, it is remembered for later runs of the command
    std::filesystem::rename("other_xa.qfrm", "cryst_xa_01_0001.qfrm");
    background();
    std::string am = "$NEW";
    run(&am, 0.0f);
    std::filesystem::rename("cryst_xa_01_0001.qfrm", "gone.qfrm");
    // The frame name belongs to another run, which has no aperture file of its own. Only the
    // remembered name could make this lookup succeed.
    bgfParseInputName("$xa", 100, "", "._xa", "other_01_0001.qfrm", &f, &d, &dyn, &exists, &fatal);
    EXPECT_FALSE(exists);  // the remembered one is gone too
    std::filesystem::rename("gone.qfrm", "cryst_xa_01_0001.qfrm");
    bgfParseInputName("$xa", 100, "", "._xa", "other_01_0001.qfrm", &f, &d, &dyn, &exists, &fatal);
    EXPECT_TRUE(exists);
    EXPECT_EQ(f, "cryst_xa_01_0001.qfrm");
    // This forgets the remembered aperture. The file is still on disk, yet the next lookup falls
    // back to the name built from the other run's frame.
    bgfInitializeIntegration();
    bgfParseInputName("$xa", 100, "", "._xa", "other_01_0001.qfrm", &f, &d, &dyn, &exists, &fatal);
    EXPECT_FALSE(exists);
    EXPECT_EQ(f, "other_xa_01_0001.qfrm");
}
TEST_F(BgfActive, StoredMaskOfTheRightSizeIsUsedAsItIs) {
    Mask stored("AM", kRows, kCols);
    // Every fifth pixel is inactive, and the border is otherwise left active. A mask made new
    // would not have this pattern, so the count shows that the stored one was used.
    for (int j = 0; j < kRows * kCols; ++j) stored.data()[j] = j % 5 == 0 ? 0 : 1;
    writeFrame("cryst_am_01_0001.qfrm", &stored);
    const std::string before = fileBytes("cryst_am_01_0001.qfrm");
    for (const char* dettype : {"CCD 56 0.8 0", "CCD 56 0.8 1"}) {
        gLines.clear();
        background(dettype);
        std::string am = "$OLD";
        // The threshold of 0.5 must have no effect here: the expected count comes from the stored
        // pixels and the circle alone.
        run(&am, 0.5f);
        EXPECT_TRUE(saidLine("Active pixel mask read from cryst_am_01_0001.qfrm"));
        const bool circular = std::string(dettype).back() == '1';
        EXPECT_EQ(saidLine("Existing active pixel mask will be limited to inscribed circle"),
                  circular);
        int want = 0;
        // R is both the centre row and the radius, in pixel indices counted from 0. The comparison
        // below is strict, so a pixel exactly on the circle stays active.
        const float R = (kRows - 1) / 2.0f, C = (kCols - 1) / 2.0f;
        for (int y = 0; y < kRows; ++y)
            for (int x = 0; x < kCols; ++x) {
                const bool out = circular && R * R < (x - C) * (x - C) + (y - R) * (y - R);
                // A pixel that is both stored as inactive and outside the circle counts once.
                want += stored.data()[y * kCols + x] == 0 || out;
            }
        EXPECT_EQ(inactiveFlags(), want) << dettype;
        // Limiting to the circle changes the flags in the background but not the stored file.
        EXPECT_EQ(fileBytes("cryst_am_01_0001.qfrm"), before);
    }
}

TEST_F(BgfActive, MissingOrWrongFilesByKeywordWarnByNameFail) {
    // "$OLD" without the file: a new one
    background();
    std::string am = "$OLD";
    run(&am, 0.0f);
    EXPECT_EQ(gWarns, std::vector<std::string>{
                          "3!INFO:  Can't open cryst_am_01_0001.qfrm. Making new ._am file."});
    // "$OLD" with a mask of another size: a new one
    Mask small("AM", 10, 12);
    std::fill(small.data(), small.data() + small.nEl(), 1);
    // This replaces the full-size mask that the first run has just written under the same name.
    writeFrame("cryst_am_01_0001.qfrm", &small);
    gWarns.clear();
    background();
    // The keyword has to be set again because a run replaces it with the file's name, and a wrong
    // size under an explicit name is fatal instead of a warning.
    am = "$OLD";
    run(&am, 0.0f);
    EXPECT_EQ(gWarns, std::vector<std::string>{
                          "3!Existing active pixel mask is wrong size.  Making new one."});
    Mask made;
    readFrame("cryst_am_01_0001.qfrm", &made);
    EXPECT_EQ(made.nEl(), kRows * kCols);

    // named explicitly: fatal
    writeFrame("small.qfrm", &small);
    struct Case {
        const char* am;
        const char* le;
        const char* xa;
        int code;  // BGF number, or 0 for the frame library's open error
        const char* errstr;
    };
    const Case kCases[] = {{"small.qfrm", nullptr, nullptr, 5, "small.qfrm"},
                           {"nosuch.qfrm", nullptr, nullptr, 0, "nosuch.qfrm"},
                           {"$NEW", "small.qfrm", nullptr, 7, "cryst_le_01_0001.qfrm"},
                           {"$NEW", nullptr, "small.qfrm", 8, "cryst_xa_01_0001.qfrm"}};
    for (const Case& c : kCases) {
        // Each case starts with neither file. Otherwise the wrong-sized long exposure of the third
        // case would still be there in the fourth, which is about the aperture.
        std::filesystem::remove("cryst_le_01_0001.qfrm");
        std::filesystem::remove("cryst_xa_01_0001.qfrm");
        if (c.le) std::filesystem::copy_file(c.le, "cryst_le_01_0001.qfrm");
        if (c.xa) std::filesystem::copy_file(c.xa, "cryst_xa_01_0001.qfrm");
        background();
        std::string name = c.am, err;
        bool dyn = false;
        int code = 0;
        std::string facility;
        try {
            // The name at fault is handed back through err even though the call throws, so it can
            // be checked after the catch.
            bgfActiveMask(kFrame, "", "", &name, ori, 0.0f, 0.0f, 0, 0, &dyn, &err, keepLine,
                          keepWarn);
        } catch (const xrayc::XCErr& e) {
            code = e.get();
            facility = e.getFacility();
        }
        // A file that cannot be opened keeps the frame library's own facility, and its number is
        // not checked. The wrong sizes are reported as BGF errors.
        EXPECT_EQ(facility, c.code ? "BGF" : "FRA") << c.am;
        if (c.code) {
            EXPECT_EQ(code, kBgfCode | c.code) << c.am;
        }
        EXPECT_EQ(err, c.errstr) << c.am;
    }
}

TEST_F(BgfActive, DynamicMasksStartAllActive) {
    // a threshold that would leave a flat background all inactive
    background();
    // No dynamic mask has been written yet, so the keyword alone must fail, and dyn must stay
    // false.
    std::string am = "$DYN", err;
    bool dyn = false;
    int code = 0;
    try {
        bgfActiveMask(kFrame, "", "", &am, ori, 0.0f, 0.5f, 0, 0, &dyn, &err, keepLine, keepWarn);
    } catch (const xrayc::XCErr& e) {
        code = e.get();
        EXPECT_NE(std::string(e.what()).find("First dynamic mask not found"), std::string::npos);
    }
    EXPECT_EQ(code, kBgfCode | 6);
    EXPECT_FALSE(dyn);

    Mask dm("DM", kRows, kCols);
    std::fill(dm.data(), dm.data() + dm.nEl(), 1);
    writeFrame("cryst_dm_01_0001.qfrm", &dm);
    gLines.clear();
    background();
    am = "$dyn";
    run(&am, 0.5f, &dyn);
    EXPECT_TRUE(dyn);
    EXPECT_TRUE(dynmIsAvailable());
    EXPECT_TRUE(saidLine("Dynamic masks will be used, starting with cryst_dm_01_0001.qfrm"));
    // The mask file is 1 everywhere, border included, and the threshold is 0.5. The border is
    // still taken out, and nothing else is.
    EXPECT_EQ(inactiveFlags(), 2 * kRows + 2 * kCols - 4);
}

TEST_F(BgfActive, SmallActiveAreaWarns) {
    // a flat background at the full threshold: nothing is active
    background();
    std::string am = "$NEW";
    run(&am, 1.0f);
    EXPECT_EQ(inactiveFlags(), kRows * kCols);
    // General number format prints a zero fraction as a bare 0, padded with seven blanks to the
    // width of 8.
    EXPECT_TRUE(saidLine("Fraction of mask marked active:       0"));
    EXPECT_EQ(gWarns,
              (std::vector<std::string>{"2 WARNING: active area is less than half the frame.",
                                        "2!Please check the mask to make sure it's correct."}));
}

TEST_F(BgfActive, LongExposureIsDespikedAtTenSigma) {
    // 100 counts with a 3 x 3 block of 10000 (it outlives the 3 x 3 median as a plus) and one
    // of 150 (within 10 sigma: kept)
    Frame le = makeFrame(kRows, kCols, std::vector<uint32_t>(kRows * kCols, 100));
    // In a 3 x 3 median the fifth of nine values wins. The block's centre sees nine high values
    // and the middle of a side six, so they stay at 10000, while a corner sees four and drops to
    // 100.
    for (int y = 9; y < 12; ++y)
        for (int x = 9; x < 12; ++x) le.data()[y * kCols + x] = 10000;
    // By counting statistics sigma is about 10 at 100 counts, so 150 lies about 5 sigma above its
    // surroundings and 10000 lies far beyond the limit.
    for (int y = 25; y < 28; ++y)
        for (int x = 30; x < 33; ++x) le.data()[y * kCols + x] = 150;
    writeFrame("cryst_le_01_0001.qfrm", &le);
    ::setenv("ZENT$WRITE_SMOOTHED_LE", "1", 1);
    background();
    std::string am = "$NEW";
    // The environment variable is set around this run only, since it holds for the whole process
    // and would reach later tests.
    run(&am, 0.0f);
    ::unsetenv("ZENT$WRITE_SMOOTHED_LE");
    EXPECT_TRUE(saidLine("Smoothed LE frame written to smoothed.qfrm"));
    Frame out;
    readFrame("smoothed.qfrm", &out);
    // These are the centre and two arms of the plus that the median leaves, so it takes the sigma
    // test to bring them down. The bound of 200 leaves the exact replacement value open.
    for (int j : {10 * kCols + 10, 9 * kCols + 10, 10 * kCols + 9}) EXPECT_LT(out.data()[j], 200u);
    // The centre of the weaker block passes both steps with its value unchanged, as does the flat
    // pixel checked next.
    EXPECT_EQ(out.data()[26 * kCols + 31], 150u);
    EXPECT_EQ(out.data()[35 * kCols + 5], 100u);
}

}  // namespace
