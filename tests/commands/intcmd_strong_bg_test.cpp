// INTEGRATE end to end on a run dense with very strong spots that stay on the same pixels
// through the initial background's frames: the background the records carry follows the
// frames' own level over the whole run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/list_lib.h"
#include "reflections/rf_lib.h"
#include "tests/commands/integrate_suite.h"
#include "tools/zenta_gen.h"

namespace fs = std::filesystem;

namespace {

class IntCmdStrongBackground : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        GenOptions none;
        none.frames = 2;
        none.name = "none";
        sPlan = integrate_suite::open("intcmd_strong_bg_test", none, &sOld, &sDir);
    }
    static void TearDownTestSuite() { integrate_suite::close(sPlan, sOld, sDir); }
    void TearDown() override { listClose(); }

    static fs::path sOld, sDir;
    static std::unique_ptr<GenPlan> sPlan;
};

fs::path IntCmdStrongBackground::sOld, IntCmdStrongBackground::sDir;
std::unique_ptr<GenPlan> IntCmdStrongBackground::sPlan;

// Per block of ten frames, the median of the records' background per pixel. A record carries it
// times 1000, or as it is once the run has met an average background of 1000 counts.
std::map<int, double> backgroundByBlock(const std::string& raw, double level) {
    int ier = 0;
    RfFile* fp = rfOpen(raw, "", "r", &ier);
    EXPECT_NE(fp, nullptr) << raw;
    std::map<int, std::vector<double>> by;
    RfReflection r;
    while (fp != nullptr && rfReadLine(fp, &r) == 0) {
        const double bg = r.iBgSum > 100 * level ? r.iBgSum / 1000.0 : r.iBgSum;
        by[static_cast<int>(r.xyzObs[2]) / 10].push_back(bg);
    }
    if (fp != nullptr) rfClose(fp);
    std::map<int, double> med;
    for (auto& [block, v] : by) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        med[block] = v[v.size() / 2];
    }
    return med;
}

TEST_F(IntCmdStrongBackground, RecordsCarryTheFramesBackgroundThroughTheRun) {
    // 0.1-degree frames with a 0.5-degree mosaic spread: a spot spans some ten frames, its
    // strongest pixels stay above 25 times the background through the initial background's;
    // intensities to 1e8, a field dense enough that such spots are many.
    GenOptions o;
    o.dir = ".";
    o.name = "strongbg";
    o.frames = 60;
    o.width = 0.1;
    o.mosaic = 0.5;
    o.spotSigma = 1.5;
    o.background = 72;
    o.imin = 300;
    o.imax = 1e8;
    o.dmin = 1.0;
    o.singleWave = true;
    o.cellScale = 1.6;
    const GenPlan plan = genRun(o);
    integrate_suite::startCase(plan);
    const std::string out = o.name + ".raw";
    ASSERT_EQ(integrate_suite::integrate(
                  "INTEGRATE " + fs::path(genFrameName(o, 0)).filename().string() + " " + out +
                  " /ORIENTATION=" + fs::path(genKrpName(o)).filename().string() +
                  " /NFRAMES=60 /POINTGROUP=mmm /SPATIAL=$NULL /GLOBAL=N /RESOLUTION=1.0"
                  " /QUEUEHALF=25 /TITLE=Strong"),
              0);
    const std::map<int, double> med = backgroundByBlock(out, o.background);
    ASSERT_GE(med.size(), 4u);
    for (const auto& [block, bg] : med)
        // the frames' 72 counts, give or take the tails of the strong spots about the weak ones
        EXPECT_NEAR(bg, o.background, 5.0) << "frames " << 10 * block << " to " << 10 * block + 9;
}

}  // namespace
