// INTEGRATE end to end on generated runs of many conditions, each judged against its truth: the
// intensities of the strong reflections, the records far off without a flag, and the centroids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/list_lib.h"
#include "tests/commands/integrate_suite.h"
#include "tests/shell/text_file.h"
#include "tools/zenta_gen.h"
#include "tools/zenta_judge.h"

namespace fs = std::filesystem;

namespace {

// A run drawn at random across the conditions users meet: cells of 4 to 40 A, frames of 0.05
// to 2 degrees, swings of +-30, chi +-60, distances of 3 to 10 cm, spots 0.6 to 3 pixels wide,
// mosaic spreads of 0.05 to 1 degree, backgrounds of 0 to 100 counts, intensities from weak to
// above the detector's full scale, one wavelength or two, with or without header overrides.
// Kept small: 512 x 512 frames, tens of frames, a few hundred reflections.
class Draw {
  public:
    explicit Draw(uint64_t seed) : x_(seed) {}
    double uniform(double lo, double hi) { return lo + (hi - lo) * next(); }
    double logUniform(double lo, double hi) { return lo * std::pow(hi / lo, next()); }
    bool coin() { return next() < 0.5; }

  private:
    double next() {
        // splitmix64: the same draws on every platform
        uint64_t z = (x_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
    }
    uint64_t x_;
};

GenOptions drawn(int seed) {
    Draw d(static_cast<uint64_t>(seed));
    GenOptions o;
    o.seed = seed;
    for (double& a : o.cell) a = d.logUniform(4.0, 40.0);
    o.width = d.logUniform(0.05, 2.0);
    o.swing = d.uniform(-30.0, 30.0);
    o.chi = d.uniform(-60.0, 60.0);
    o.phi = d.uniform(0.0, 360.0);
    o.distCm = d.uniform(3.0, 10.0);
    o.spotSigma = d.uniform(0.6, 3.0);
    o.background = d.uniform(0.0, 100.0);
    const double top = d.logUniform(1e5, 3e7);  // the strongest, to above the full scale
    o.imin = top / 1000.0;
    o.imax = top;
    o.singleWave = d.coin();
    o.overrides = d.coin();
    o.omegaStart = d.uniform(-180.0, 180.0);
    // A sweep of 6 to 20 degrees in 20 to 60 frames; the mosaic spread such that a spot
    // spans at most a sixth of the sweep.
    const double sweep = d.uniform(6.0, 20.0);
    o.frames = std::clamp(static_cast<int>(std::lround(sweep / o.width)), 20, 60);
    o.mosaic = std::min(d.logUniform(0.05, 1.0), o.frames * o.width / 12.0);
    o.mosaic = std::max(o.mosaic, 0.05);
    // a few hundred reflections: a longer sweep for small cells, a coarser resolution for
    // large ones
    o.dmin = 0.8;
    while (genPlan(o).spots.size() < 200 && o.frames < 80) o.frames += 10;
    while (genPlan(o).spots.size() > 500) o.dmin *= 1.15;
    return o;
}

// The options of a case, for its messages.
std::string describe(const GenOptions& o) {
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "cell %.2f %.2f %.2f, %d frames of %.3f from %.1f, swing %.1f, chi %.1f, phi "
                  "%.1f, %.2f cm at %.2f, spot %.2f px, mosaic %.3f, background %.1f, I %.3g to "
                  "%.3g, dmin %.2f%s%s",
                  o.cell[0], o.cell[1], o.cell[2], o.frames, o.width, genOmegaStart(o), o.swing,
                  o.chi, o.phi, o.distCm, o.pixPerCm, o.spotSigma, o.mosaic, o.background, o.imin,
                  o.imax, o.dmin, o.singleWave ? ", one wavelength" : "",
                  o.overrides ? ", overrides" : "");
    return buf;
}

struct TruthCase {
    std::string name;
    GenOptions opt;
    // spots under a pixel wide are centred less precisely
    double rmsMax() const { return opt.spotSigma < 1.0 ? 0.15 : 0.1; }
};
void PrintTo(const TruthCase& c, std::ostream* os) {
    *os << c.name << " (" << describe(c.opt) << ")";
}

// Wide spots on a high background in thin frames: the box the shape passes settle on, sized
// from the spots' significant pixels, falls short of their tails.
GenOptions wideSpotsOnHighBackground() {
    GenOptions o;
    o.frames = 80;
    o.width = 0.11;
    o.spotSigma = 1.81;
    o.mosaic = 0.112;
    o.background = 34;
    o.dmin = 0.8;
    o.cellScale = 1.3;
    return o;
}

// The table of cases: the demo's options and runs drawn at random with fixed seeds. To add a
// condition, add a row: its name (a word; the run's files are named after it) and its
// generator options, scaled down to 512 x 512 frames or a small 1024 x 1024 run of tens of
// frames, so that the whole table stays within CI's time. Each row is judged alike.
std::vector<TruthCase> cases() {
    std::vector<TruthCase> v;
    v.push_back({"demo", GenOptions{}});
    // few sharp spots on a swung detector, the beam half a pixel off in the parameter file
    GenOptions sharp;
    sharp.size = 1024;
    sharp.cell[0] = 4.83;
    sharp.cell[1] = 23.79;
    sharp.cell[2] = 5.22;
    sharp.frames = 76;  // its first local refinement, of 30 spots, at frame 40
    sharp.width = 0.213;
    sharp.swing = -26.0;
    sharp.chi = 27.4;
    sharp.phi = 289.2;
    sharp.distCm = 9.47;
    sharp.pixPerCm = 68.41;
    sharp.spotSigma = 0.68;
    sharp.mosaic = 0.126;
    sharp.background = 35.0;
    sharp.beamOff[0] = 0.5;
    sharp.beamOff[1] = 0.0;
    v.push_back({"sharpswung", sharp});
    v.push_back({"widebox", wideSpotsOnHighBackground()});
    for (const int seed : {11, 13, 14, 17, 20, 24})
        v.push_back({"random" + std::to_string(seed), drawn(seed)});
    return v;
}

class IntCmdTruth : public ::testing::TestWithParam<TruthCase> {
  protected:
    static void SetUpTestSuite() {
        GenOptions none;
        none.frames = 2;
        none.name = "none";
        sPlan = integrate_suite::open("intcmd_truth_test", none, &sOld, &sDir);
    }
    static void TearDownTestSuite() { integrate_suite::close(sPlan, sOld, sDir); }
    void TearDown() override { listClose(); }

    static fs::path sOld, sDir;
    static std::unique_ptr<GenPlan> sPlan;
};

fs::path IntCmdTruth::sOld, IntCmdTruth::sDir;
std::unique_ptr<GenPlan> IntCmdTruth::sPlan;

TEST_P(IntCmdTruth, StrongReflectionsMatchTheirTruth) {
    GenOptions o = GetParam().opt;
    o.dir = ".";
    o.name = GetParam().name;
    const GenPlan plan = genRun(o);
    integrate_suite::startCase(plan);
    std::string more;
    if (o.overrides) {
        more = readFile(genOverridesName(o));
        while (!more.empty() && more.back() == '\n') more.pop_back();
    }
    const std::string out = o.name + ".raw";
    ASSERT_EQ(integrate_suite::integrate(
                  "INTEGRATE " + fs::path(genFrameName(o, 0)).filename().string() + " " + out +
                  " /ORIENTATION=" + fs::path(genKrpName(o)).filename().string() +
                  " /NFRAMES=" + std::to_string(o.frames) +
                  " /POINTGROUP=mmm /SPATIAL=$NULL /GLOBAL=N /TITLE=Truth " + more),
              0);
    const JudgeFigures f = judgeRun(plan, out);
    const std::string why = describe(o) + ": " + judgeSummary(f);
    RecordProperty("figures", why);
    ASSERT_GE(f.strong, 10) << why;
    EXPECT_NEAR(f.median, 1.0, 0.01) << why;
    EXPECT_GE(f.within5, std::min(0.95, f.plainWithin5 - 0.02)) << why;
    EXPECT_LE(f.offShare, 0.003) << why;
    EXPECT_LE(f.rms, GetParam().rmsMax()) << why;
    // the positions predicted from the refined geometry: where the refinement drifts they part
    // from the spots, though each centroid may still be right
    EXPECT_LE(f.predRms, GetParam().rmsMax()) << why;
}

INSTANTIATE_TEST_SUITE_P(Runs, IntCmdTruth, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<TruthCase>& i) { return i.param.name; });

}  // namespace
