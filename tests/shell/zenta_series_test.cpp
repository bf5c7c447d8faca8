// INTEGRATE run by the built program on a few of the demo's frames when the series is not what
// it should be: a frame from elsewhere in the scan under a frame's name, a frame missing, a
// series waited for with /TIMEOUT, a parameter file that does not parse. Each case runs in a
// folder of its own with only the frames it needs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/shell/text_file.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinary = ZENTA_BINARY_DIR "/zenta";
const fs::path kDemo = ZENTA_BINARY_DIR "/demo";

std::string frameName(int n) {
    std::string num = std::to_string(n);
    return "demo_01_" + std::string(4 - num.size(), '0') + num + ".qfrm";
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct Outcome {
    int rc = -1;
    std::string out;  // console
};

class ZentaSeries : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char* v : {"KUVO_SYSTEM", "KUVO_ON", "ZENT_DBGLEVEL", "KUVO_DBGLEVEL"})
            unsetenv(v);
        setenv("ZENT_SYSTEM", ZENTA_SOURCE_DIR "/data/help/", 1);
    }
    void SetUp() override {
        std::string tmpl = "/tmp/zenta_series_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        for (const char* n : {"demo.krp", "demo_configure.tvk"}) fs::copy_file(kDemo / n, dir / n);
        fs::copy_file(ZENTA_SOURCE_DIR "/data/zenta.ini", dir / "zenta.ini");
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir);
    }

    // The demo's frames first..last under their own names.
    void frames(int first, int last) const {
        for (int i = first; i <= last; ++i)
            fs::copy_file(kDemo / frameName(i), dir / frameName(i),
                          fs::copy_options::overwrite_existing);
    }

    // One INTEGRATE of the series from the first frame into demo.raw, as a command file runs
    // it; more: further arguments.
    Outcome integrate(int nframes, const std::string& more) const {
        writeFile(dir / "run.tvk",
                  "@demo_configure\n"
                  "INTEGRATE demo_01_0001.qfrm demo.raw /ORIENTATION=demo.krp /SPATIAL=$NULL &\n"
                  "  /POINTGROUP=mmm /GLOBAL=N /NFRAMES=" +
                      std::to_string(nframes) + " " + more + "\nEXIT\n");
        const std::string cmd = "cd '" + dir.string() + "' && '" + kBinary +
                                "' /NOPROMPT /TH=2 run.tvk < /dev/null > console.out 2>&1";
        Outcome r;
        const int st = std::system(cmd.c_str());
        r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = readFile(dir / "console.out");
        return r;
    }

    fs::path dir;
};

// The demo's frame 40 copied over frame 2 (the same size, scale and step, but a scan start of
// 4.5 degrees where frame 2 starts at -14.5): the run fails naming the frame and both angles,
// and the reflections, mask and background frames of the earlier good run stay as they were;
// the failed run's listing does not claim frames it never wrote.
TEST_F(ZentaSeries, AFrameFromElsewhereInTheScanFailsTheRunAndReplacesNothing) {
    frames(1, 4);
    const Outcome good = integrate(4, "/TIMEOUT=0");
    ASSERT_EQ(good.rc, 0) << good.out;
    const std::vector<std::string> kept = {"demo.raw", "demo_ib_01_0001.qfrm",
                                           "demo_am_01_0001.qfrm"};
    std::vector<std::string> before;
    for (const std::string& f : kept) {
        ASSERT_TRUE(fs::exists(dir / f)) << f;
        before.push_back(readFile(dir / f));
    }
    fs::copy_file(kDemo / frameName(40), dir / frameName(2), fs::copy_options::overwrite_existing);

    const Outcome bad = integrate(4, "/TIMEOUT=0");
    EXPECT_EQ(bad.rc, 2) << bad.out;
    EXPECT_NE(bad.out.find("Scan angle of frame doesn't follow the previous frame: "
                           "demo_01_0002.qfrm omega 4.5, expected -14.5"),
              std::string::npos)
        << bad.out;
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_TRUE(readFile(dir / kept[i]) == before[i]) << kept[i] << " was replaced";
    const std::string ls = readFile(dir / "demo._ls");
    for (const std::string& text : {bad.out, ls}) {
        EXPECT_EQ(text.find("Initial BG frame written to"), std::string::npos) << text;
        EXPECT_EQ(text.find("Active pixel mask written to"), std::string::npos) << text;
        EXPECT_NE(text.find("Initial BG frame will be written to demo_ib_01_0001.qfrm with the "
                            "run's reflections"),
                  std::string::npos)
            << text;
    }
}

// With /TIMEOUT a series that is all there is not waited for: the frame after the last asked
// for is never waited for. A frame that does not come is waited for once in the run, however
// often the run's passes come to it, and the run then warns that it ended short.
TEST_F(ZentaSeries, TimeoutWaitsOnlyForAMissingFrameOfTheRunAndOnce) {
    frames(1, 4);
    const Outcome whole = integrate(4, "/TIMEOUT=15");
    EXPECT_EQ(whole.rc, 0) << whole.out;
    EXPECT_EQ(count(whole.out, "Waiting for"), 0u) << whole.out;
    EXPECT_NE(whole.out.find("Integration completed normally"), std::string::npos) << whole.out;

    // the frames asked for and those there: the one frame waited for, if any
    struct Case {
        int there, asked;
        const char* waitedFor;  // null: no wait
    };
    const Case kCases[] = {
        {3, 4, "demo_01_0004.qfrm"}, {1, 4, "demo_01_0002.qfrm"}, {1, 1, nullptr}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.there) + " of " + std::to_string(c.asked));
        for (int i = c.there + 1; i <= 4; ++i) fs::remove(dir / frameName(i));
        const Outcome r = integrate(c.asked, "/TIMEOUT=2");
        EXPECT_EQ(count(r.out, "Waiting for"), c.waitedFor ? 1u : 0u) << r.out;
        if (c.waitedFor) {
            EXPECT_NE(r.out.find(std::string("Waiting for ") + c.waitedFor), std::string::npos)
                << r.out;
        }
    }
}

// A missing frame ends the data; where that leaves frames asked for unintegrated, a warning
// on the console and in the run's summary in the listing names the frame and the count.
TEST_F(ZentaSeries, ARunEndedByAMissingFrameWarnsInItsSummary) {
    frames(1, 6);
    fs::remove(dir / frameName(4));
    const Outcome r = integrate(6, "/TIMEOUT=0");
    EXPECT_EQ(r.rc, 0) << r.out;
    const std::string warning =
        "WARNING: 3 of the 6 frames asked were integrated; the frames end at the missing frame "
        "demo_01_0004.qfrm";
    EXPECT_EQ(count(r.out, warning), 1u) << r.out;
    const std::string ls = readFile(dir / "demo._ls");
    const size_t summary = ls.find("Overall Integration Statistics for this run");
    ASSERT_NE(summary, std::string::npos) << ls;
    EXPECT_NE(ls.find(warning, summary), std::string::npos) << ls;

    // all the frames asked for: no such warning
    frames(4, 4);
    const Outcome whole = integrate(6, "/TIMEOUT=0");
    EXPECT_EQ(whole.rc, 0) << whole.out;
    EXPECT_EQ(whole.out.find("frames asked were integrated"), std::string::npos) << whole.out;
}

// A parameter file that does not parse fails the command before its listing, the store of
// strong spots or the background is made: none is created, and an earlier listing stays.
TEST_F(ZentaSeries, AParameterFileThatDoesNotParseFailsBeforeAnythingIsWritten) {
    frames(1, 4);
    std::string krp = readFile(dir / "demo.krp");
    const size_t at = krp.find("ORT1");
    ASSERT_NE(at, std::string::npos);
    krp.replace(krp.find_first_of("0123456789", at), 1, "x");
    writeFile(dir / "bad.krp", krp);
    writeFile(dir / "demo._ls", "an earlier listing\n");

    const Outcome r = integrate(4, "/TIMEOUT=0 /ORIENTATION=bad.krp");
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_NE(r.out.find("bad.krp"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(dir / "demo._ls"), "an earlier listing\n");
    for (const char* f : {"demo._ma", "demo_ib_01_0001.qfrm", "demo_am_01_0001.qfrm", "demo.raw"})
        EXPECT_FALSE(fs::exists(dir / f)) << f;
    EXPECT_EQ(r.out.find("Initial BG"), std::string::npos) << r.out;
}

}  // namespace
