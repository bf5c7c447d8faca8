// INTEGRATE end to end with the scan given on the command line: frames whose headers hold other
// angles, integrated with the true ones given, and frames given their own angles, against the
// generator's truth and the run that takes the angles from the headers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "console/list_lib.h"
#include "reflections/rf_lib.h"
#include "tests/commands/integrate_suite.h"
#include "tests/shell/text_file.h"
#include "tools/zenta_gen.h"
#include "xrayc/frm_lib.h"
#include "xrayc/hdr_lib.h"

namespace fs = std::filesystem;

namespace {

using Hkl = std::tuple<int, int, int>;

// The intensities of a reflection file by (h, k, l).
std::map<Hkl, float> intensities(const std::string& name) {
    std::map<Hkl, float> m;
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "r", &ier);
    if (!fp) return m;
    RfReflection r;
    while (rfReadLine(fp, &r) == 0) m[{r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l()}] = r.fI;
    rfClose(fp);
    return m;
}

class IntCmdAngles : public ::testing::Test {
  protected:
    static constexpr int kFrames = 20;
    static constexpr int kQueueHalf = 7;  // the default: the frames stepped through at the end

    static void SetUpTestSuite() {
        sOpt.dir = ".";
        sOpt.name = "demo";
        sOpt.frames = kFrames;
        sOpt.noise = false;
        sPlan = integrate_suite::open("intcmd_angles_test", sOpt, &sOld, &sDir);
        writeOtherHeaders();
    }
    static void TearDownTestSuite() { integrate_suite::close(sPlan, sOld, sDir); }
    void SetUp() override { integrate_suite::startCase(*sPlan); }
    void TearDown() override { listClose(); }

    // The run's frames again as "conv", as converted frames come: every header the same phi
    // scan from 0 of 0.25 degrees a frame, at other 2-theta, omega and chi.
    static void writeOtherHeaders() {
        GenOptions o = sOpt;
        o.name = "conv";
        const GenPlan p = genPlan(o);
        genStartNoise(p);
        xrayc::XCFrame<unsigned int> frame(o.name, o.size, o.size);
        for (int i = 0; i < o.frames; ++i) {
            genRenderFrame(p, i, &frame);
            xrayc::XCHdr& h = frame.header();
            const float angles[4] = {5.0f, 30.0f, 0.0f, 10.0f};
            h.put(xrayc::hdrANGLES, angles, 4);
            h.put(xrayc::hdrSTART, 0.0f);
            h.put(xrayc::hdrINCREMENT, 0.25f);
            h.put(xrayc::hdrRANGE, 0.25f);
            h.put(xrayc::hdrAXIS, 3);
            genWriteFrame(p, i, &frame);
        }
        // the process-wide frame settings back to the run's
        sPlan = std::make_unique<GenPlan>(genPlan(sOpt));
    }

    static std::string firstOf(const std::string& name) {
        GenOptions o = sOpt;
        o.name = name;
        return fs::path(genFrameName(o, 0)).filename().string();
    }

    // INTEGRATE of the series beginning at first into out, with the run's parameter file and
    // the arguments given, as a command file gives it.
    static int integrate(const std::string& first, const std::string& out,
                         const std::string& more) {
        return integrate_suite::integrate(
            "INTEGRATE " + first + " " + out +
            " /ORIENTATION=" + fs::path(genKrpName(sOpt)).filename().string() +
            " /NFRAMES=" + std::to_string(kFrames) +
            " /POINTGROUP=mmm /SPATIAL=$NULL /GLOBAL=N /TITLE=Angles " + more);
    }

    // The command keeps the values it was last given: a run without a scan given says so.
    static std::string noScan() {
        return "/IAXIS=-9999 /2THETA=-9999 /OMEGA=-9999 /PHI=-9999 /CHI=-9999 /WIDTH=-9999";
    }
    // The true scan of the run: omega from the sweep's start, 0.5 degrees a frame.
    static std::string trueScan() {
        return "/IAXIS=2 /2THETA=-9999 /OMEGA=" + std::to_string(-0.5 * kFrames * sOpt.width) +
               " /PHI=-9999 /CHI=-9999 /WIDTH=" + std::to_string(sOpt.width);
    }

    static fs::path sOld, sDir;
    static GenOptions sOpt;
    static std::unique_ptr<GenPlan> sPlan;
};

fs::path IntCmdAngles::sOld, IntCmdAngles::sDir;
GenOptions IntCmdAngles::sOpt;
std::unique_ptr<GenPlan> IntCmdAngles::sPlan;

// Headers with other angles and the true scan given: the strong reflections of the last frames,
// which the run steps through after its last read, come out at their true intensities, and the
// run writes, to the byte, what the run on frames with the true headers writes.
TEST_F(IntCmdAngles, TheLastFramesOfARunWithOtherHeadersAreIntegratedAtTheAnglesGiven) {
    ASSERT_EQ(integrate(firstOf("demo"), "hdr.raw", noScan()), 0);
    ASSERT_EQ(integrate(firstOf("conv"), "given.raw",
                        "/IAXIS=2 /2THETA=0 /OMEGA=" + std::to_string(-0.5 * kFrames * sOpt.width) +
                            " /PHI=0 /CHI=0 /WIDTH=" + std::to_string(sOpt.width)),
              0);
    const std::map<Hkl, float> given = intensities("given.raw");
    ASSERT_GT(given.size(), 20u);

    // reflections centred on the last frames whose boxes end before the run's last frame
    float strongest = 0.0f;
    for (const GenSpot& s : sPlan->spots) strongest = std::max(strongest, float(s.itrue));
    int strong = 0, found = 0;
    for (const GenSpot& s : sPlan->spots) {
        if (s.z < kFrames - kQueueHalf || s.z > kFrames - 4.0 || s.itrue < 0.05 * strongest)
            continue;
        ++strong;
        const auto it = given.find({s.h, s.k, s.l});
        if (it == given.end()) continue;
        ++found;
        EXPECT_NEAR(it->second, s.itrue, 0.2 * s.itrue)
            << s.h << " " << s.k << " " << s.l << " at frame " << s.z;
    }
    EXPECT_GE(strong, 10);
    EXPECT_EQ(found, strong);
    EXPECT_TRUE(readFile("given.raw") == readFile("hdr.raw"));
}

// The scan given as the headers hold it changes nothing: the same reflections, to the byte.
TEST_F(IntCmdAngles, AScanGivenAsTheHeadersHoldItGivesTheRunWithout) {
    ASSERT_EQ(integrate(firstOf("demo"), "plain.raw", noScan()), 0);
    ASSERT_EQ(integrate(firstOf("demo"), "start.raw",
                        noScan() + " /OMEGA=" + std::to_string(-0.5 * kFrames * sOpt.width)),
              0);
    ASSERT_EQ(integrate(firstOf("demo"), "scan.raw", trueScan()), 0);
    const std::string plain = readFile("plain.raw");
    ASSERT_FALSE(plain.empty());
    EXPECT_TRUE(readFile("start.raw") == plain);
    EXPECT_TRUE(readFile("scan.raw") == plain);
}

}  // namespace
