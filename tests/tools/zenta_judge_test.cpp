#include "tools/zenta_judge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "reflections/rf_lib.h"
#include "tests/shell/temp_dir.h"
#include "tools/zenta_gen.h"
#include "xrayc/err_lib.h"

namespace fs = std::filesystem;

namespace {

class Judge : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("zenta_judge_test", &sOld);
        sOpt.dir = ".";
        sOpt.name = "quiet";
        sOpt.frames = 30;
        sOpt.noise = false;  // the plain sum is then exact but for the rounding of each pixel
        sPlan = new GenPlan(genRun(sOpt));
    }
    static void TearDownTestSuite() {
        delete sPlan;
        leaveTempDir(sOld, sDir);
    }

    // The truth as INTEGRATE writes its records (rows from the top, frames from the first
    // one's centre), each record as change leaves it.
    static void writeRecords(const std::string& name,
                             const std::function<void(size_t, RfReflection*)>& change) {
        int ier = 0;
        RfFile* fp = rfOpen(name, "", "w", &ier);
        ASSERT_NE(fp, nullptr);
        for (size_t i = 0; i < sPlan->spots.size(); ++i) {
            const GenSpot& s = sPlan->spots[i];
            RfReflection r;
            r.iHKLs = HKLs(s.h, s.k, s.l, 0, 0, 0);
            r.fI = static_cast<float>(s.itrue);
            r.fSigma = static_cast<float>(0.01 * s.itrue);  // 10 sigma: 10 %
            r.iBatNo = 1;
            r.xyzObs[0] = r.xyzPred[0] = static_cast<float>(s.x);
            r.xyzObs[1] = r.xyzPred[1] = static_cast<float>(sOpt.size - 1 - s.y);
            r.xyzObs[2] = r.xyzPred[2] = static_cast<float>(s.z - 0.5);
            r.fCorLPAF = static_cast<float>(s.lpaf);
            r.fPkFrac = 1.0f;
            r.iComponentNum = s.comp;
            change(i, &r);
            rfWrite(fp, r, 0);
        }
        ASSERT_EQ(rfClose(fp), 0);
    }

    static fs::path sOld, sDir;
    static GenOptions sOpt;
    static GenPlan* sPlan;
};
fs::path Judge::sOld, Judge::sDir;
GenOptions Judge::sOpt;
GenPlan* Judge::sPlan = nullptr;

TEST_F(Judge, TheTruthItselfIsJudgedExactAndThePlainSumHoldsItsCounts) {
    writeRecords("exact.raw", [](size_t, RfReflection*) {});
    const JudgeFigures f = judgeRun(*sPlan, "exact.raw");
    EXPECT_EQ(f.records, static_cast<int>(sPlan->spots.size()));
    EXPECT_EQ(f.matched, f.records);
    EXPECT_EQ(f.unmatched, 0);
    EXPECT_GT(f.strong, 50) << judgeSummary(f);
    EXPECT_NEAR(f.median, 1.0, 1e-6);
    EXPECT_DOUBLE_EQ(f.within5, 1.0);
    // the file keeps positions to 0.01 pixel
    EXPECT_LT(f.rms, 0.005);
    EXPECT_LT(f.predRms, 0.005);
    EXPECT_EQ(f.offUnflagged, 0);
    // the same reflections' plain sums: every pixel rounded, nothing else lost
    EXPECT_EQ(f.plainStrong, f.strong);
    EXPECT_NEAR(f.plainMedian, 1.0, 1e-3);
    EXPECT_DOUBLE_EQ(f.plainWithin5, 1.0);
}

// Records made wrong in known ways: the judge counts exactly those.
TEST_F(Judge, WrongRecordsAreCountedAndFlaggedOnesExcused) {
    struct Case {
        const char* what;
        std::function<void(size_t, RfReflection*)> change;
        int offUnflagged;  // every tenth record, or none
        double median, within5, rms, predRms;
    };
    const int tenth = static_cast<int>((sPlan->spots.size() + 9) / 10);
    const Case cases[] = {
        {"a tenth 20 % high", [](size_t i, RfReflection* r) { r->fI *= i % 10 == 0 ? 1.2f : 1.0f; },
         tenth, 1.0, 0.9, 0.0, 0.0},
        {"a tenth 20 % high, flagged",
         [](size_t i, RfReflection* r) {
             if (i % 10 != 0) return;
             r->fI *= 1.2f;
             r->status.set(13);  // a full overlap: a flag the long form keeps
         },
         0, 1.0, 1.0, 0.0, 0.0},
        // 4 % off is within 5 %, and 10 sigma away only for the strongest
        {"all 4 % low", [](size_t, RfReflection* r) { r->fI *= 0.96f; }, 0, 0.96, 1.0, 0.0, 0.0},
        {"centroids 0.3 px off along x", [](size_t, RfReflection* r) { r->xyzObs[0] += 0.3f; }, 0,
         1.0, 1.0, 0.3, 0.0},
        {"centroids 0.2 px off along y and a frame along z",
         [](size_t, RfReflection* r) {
             r->xyzObs[1] += 0.2f;
             r->xyzObs[2] += 0.5f;
         },
         0, 1.0, 1.0, 0.2, 0.0},
        // the positions written as predicted, apart from the centroids: a refinement gone astray
        {"predictions 0.25 px off along x and y, the centroids right",
         [](size_t, RfReflection* r) {
             r->xyzPred[0] += 0.15f;
             r->xyzPred[1] -= 0.2f;
         },
         0, 1.0, 1.0, 0.0, 0.25},
    };
    for (const Case& c : cases) {
        writeRecords("wrong.raw", c.change);
        const JudgeFigures f = judgeRun(*sPlan, "wrong.raw");
        const std::string why = std::string(c.what) + ": " + judgeSummary(f);
        EXPECT_EQ(f.matched, f.records) << why;
        EXPECT_EQ(f.offUnflagged, c.offUnflagged) << why;
        EXPECT_NEAR(f.median, c.median, 1e-4) << why;
        // every tenth record, within a few of the strong ones
        EXPECT_NEAR(f.within5, c.within5, 0.05) << why;
        EXPECT_NEAR(f.rms, c.rms, 0.005) << why;
        EXPECT_NEAR(f.predRms, c.predRms, 0.005) << why;
    }
}

TEST_F(Judge, RecordsOfNoTruthAreUnmatchedAndAMissingFileIsRefused) {
    writeRecords("other.raw", [](size_t i, RfReflection* r) {
        if (i % 2 == 0) r->iHKLs = HKLs(r->iHKLs.h() + 50, 0, 0, 0, 0, 0);  // not in the truth
        if (i % 2 == 1) r->xyzObs[2] += 20;  // its own indices, far along the scan
    });
    const JudgeFigures f = judgeRun(*sPlan, "other.raw");
    EXPECT_EQ(f.matched, 0);
    EXPECT_EQ(f.unmatched, f.records);
    EXPECT_EQ(f.strong, 0);
    try {
        judgeRun(*sPlan, "none.raw");
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), (2051 << 16) | 1) << e.what();
        EXPECT_NE(std::string(e.what()).find("none.raw"), std::string::npos) << e.what();
    }
}

}  // namespace
