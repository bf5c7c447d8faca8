// INTEGRATE end to end on a synthetic run: the real integration request on generated frames,
// then the correlation filter, the sort and the statistics, as a command file runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "commands/intcmd.h"
#include "console/list_lib.h"
#include "crystal/symm_lib.h"
#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "framebg/into_lib.h"
#include "geometry/physchar.h"
#include "profiles/xformlib.h"
#include "refine/glob_ls.h"
#include "refine/mafile.h"
#include "reflections/rf_lib.h"
#include "reflections/stat_lib.h"
#include "shell/cfgcmd.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/commands/cmd_test_util.h"
#include "tests/commands/integrate_suite.h"
#include "tests/framebg/frame_header_edit.h"
#include "tests/shell/temp_dir.h"
#include "tests/shell/text_file.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/err_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace fs = std::filesystem;

namespace {

struct Spot {
    int h, k, l, batch;
};

std::vector<Spot> spotsIn(const std::string& name) {
    std::vector<Spot> v;
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "r", &ier);
    if (!fp) return v;
    RfReflection r;
    while (rfReadLine(fp, &r) == 0) {
        v.push_back({r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l(), r.iBatNo});
    }
    rfClose(fp);
    return v;
}

class IntCmdDemo : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sOpt.dir = ".";
        sOpt.name = "demo";
        sOpt.frames = 16;
        sOpt.noise = false;
        sPlan = integrate_suite::open("intcmd_demo_test", sOpt, &sOld, &sDir);
    }
    static void TearDownTestSuite() { integrate_suite::close(sPlan, sOld, sDir); }
    void SetUp() override {
        integrate_suite::startCase(*sPlan);
        for (const auto& e : fs::directory_iterator(".")) {
            const std::string n = e.path().filename().string();
            if (n.rfind("out", 0) == 0 || n.rfind("unsorted", 0) == 0 ||
                n.rfind("corrfilt", 0) == 0 || n.rfind("bg", 0) == 0)
                fs::remove(e.path());
        }
    }
    void TearDown() override { listClose(); }

    static std::string first() { return fs::path(genFrameName(sOpt, 0)).filename().string(); }

    // A noisy run of four frames, made and configured, for the tests that damage one of them.
    static GenOptions noisyFourFrames() {
        GenOptions four = sOpt;
        four.name = "four";
        four.frames = 4;
        four.noise = true;
        genConfigureLike(genRun(four));
        return four;
    }

    // INTEGRATE with the arguments of the synthetic run and those given, from a command file.
    int integrate(const std::string& frames, const std::string& outs, const std::string& more,
                  int nframes = 16, const std::string& krp = "") {
        const std::string line =
            "INTEGRATE \"" + frames + "\" \"" + outs + "\" /ORIENTATION=" +
            (krp.empty() ? fs::path(genKrpName(sOpt)).filename().string() : krp) +
            " /NFRAMES=" + std::to_string(nframes) +
            " /POINTGROUP=mmm /SPATIAL=$NULL /GLOBAL=N /TITLE=Demo " + more;
        return integrate_suite::integrate(line);
    }

    // INTEGRATE over frames fails with the frame queue's error naming the damaged frame and
    // saying what is wrong with it.
    void expectFrameRefused(const std::string& frames, const std::string& frame,
                            const std::string& text, int nframes = 16,
                            const std::string& krp = "") {
        try {
            integrate(frames, "out.raw", "", nframes, krp);
            ADD_FAILURE() << "no error";
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), (2045 << 16) | 20) << e.what();
            EXPECT_TRUE(contains(e.what(), fs::path(frame).filename().string())) << e.what();
            EXPECT_TRUE(contains(e.what(), text)) << e.what();
        }
    }

    static fs::path sOld, sDir;
    static GenOptions sOpt;
    static std::unique_ptr<GenPlan> sPlan;
};

fs::path IntCmdDemo::sOld, IntCmdDemo::sDir;
GenOptions IntCmdDemo::sOpt;
std::unique_ptr<GenPlan> IntCmdDemo::sPlan;

// The generated spots whose centre lies within the frames, as (h, k, l).
std::set<std::tuple<int, int, int>> truthOnFrames(const GenPlan& p, int frames) {
    std::set<std::tuple<int, int, int>> s;
    for (const GenSpot& g : p.spots)
        if (g.z > 2.0 && g.z < frames - 2.0) s.insert({g.h, g.k, g.l});
    return s;
}

TEST_F(IntCmdDemo, OneRunEndsSortedWithItsListingAndStore) {
    const int rc = integrate(first(), "out.raw", "");
    ASSERT_EQ(rc, 0);
    const std::vector<Spot> spots = spotsIn("out.raw");
    ASSERT_GT(spots.size(), 20u);
    // the run's reflections are the generator's: most spots well inside the sweep are found
    const auto truth = truthOnFrames(*sPlan, 16);
    size_t found = 0;
    for (const Spot& s : spots) found += truth.count({s.h, s.k, s.l}) ? 1u : 0u;
    EXPECT_GT(found, spots.size() / 2) << found << " of " << spots.size();
    for (const Spot& s : spots) EXPECT_EQ(s.batch, 1);
    // the run's temporaries are gone
    for (const auto& e : fs::directory_iterator(".")) {
        const std::string n = e.path().filename().string();
        EXPECT_NE(n.rfind("unsorted", 0), 0u) << n;
        EXPECT_NE(n.rfind("corrfilt", 0), 0u) << n;
    }
    EXPECT_TRUE(fs::exists("out._ma"));
    EXPECT_GT(fs::file_size("out._ma"), 0u);
    listClose();
    const std::string listing = readFile("out._ls");
    for (const char* part : {"Applying profile correlation filter", "Sorting Reflection File",
                             "Statistics for reflections in out.raw"})
        EXPECT_TRUE(contains(listing, part)) << part;
    EXPECT_EQ(value("STATISTICS", "$1"), "out.raw");
    EXPECT_EQ(value("GLOBAL", "$1"), "out._ma");
}

TEST_F(IntCmdDemo, TwoRunsEachGetTheirBatchAndListing) {
    const std::string f = first();
    const int rc = integrate(f + "," + f, "outa.raw,outb.raw", "/BATCH=4");
    ASSERT_EQ(rc, 0);
    const std::vector<Spot> a = spotsIn("outa.raw"), b = spotsIn("outb.raw");
    ASSERT_GT(a.size(), 20u);
    // the same frames twice: the same reflections, batch numbers 4 and 5
    EXPECT_EQ(a.size(), b.size());
    for (const Spot& s : a) EXPECT_EQ(s.batch, 4);
    for (const Spot& s : b) EXPECT_EQ(s.batch, 5);
    EXPECT_TRUE(fs::exists("outb._ls"));
    EXPECT_EQ(value("SORT", "$1"), "outa.raw");
    EXPECT_EQ(value("SORT", "$2"), "outb.raw");
}

TEST_F(IntCmdDemo, RunsWithOtherProfileHalfWidthsFollowOneAnother) {
    // Each INTEGRATE sizes the profiles anew: a run must not inherit the box of the one before,
    // whether the next box is smaller or larger.
    struct Case {
        const char* out;
        const char* halves;
    };
    const Case cases[] = {{"outa.raw", ""},
                          {"outb.raw", "/PROFXHALF=4 /PROFYHALF=4 /PROFZHALF=3"},
                          {"outc.raw", "/PROFXHALF=6 /PROFYHALF=5 /PROFZHALF=4"},
                          {"outd.raw", "/PROFXHALF=4 /PROFYHALF=4 /PROFZHALF=3"}};
    size_t firstCount = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.halves);
        ASSERT_EQ(integrate(first(), c.out, c.halves), 0);
        const std::vector<Spot> spots = spotsIn(c.out);
        ASSERT_GT(spots.size(), 20u);
        const auto truth = truthOnFrames(*sPlan, 16);
        size_t found = 0;
        for (const Spot& s : spots) found += truth.count({s.h, s.k, s.l}) ? 1u : 0u;
        EXPECT_GT(found, spots.size() / 2) << found << " of " << spots.size();
        // the box changes the profiles, not which reflections the frames hold
        if (firstCount == 0) firstCount = spots.size();
        EXPECT_NEAR(double(spots.size()), double(firstCount), 0.2 * double(firstCount));
    }
}

TEST_F(IntCmdDemo, AFailingRunReachesTheUserWithItsReason) {
    // the first run fails: the command fails with the request's reason
    try {
        integrate("missing_01_0001.qfrm", "out.raw", "");
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), (2045 << 16) | 20);
        EXPECT_TRUE(contains(e.what(), "Integration exited with error: ")) << e.what();
        EXPECT_TRUE(contains(e.what(), "missing_01_0001.qfrm")) << e.what();
    }
}

TEST_F(IntCmdDemo, ALaterFailingRunLeavesTheRunsBeforeItComplete) {
    try {
        integrate(first() + ",missing_01_0001.qfrm", "outa.raw,outb.raw", "");
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), (2045 << 16) | 20);
        EXPECT_TRUE(contains(e.what(), "missing_01_0001.qfrm")) << e.what();
    }
    EXPECT_GT(spotsIn("outa.raw").size(), 20u);
    EXPECT_FALSE(fs::exists("outb.raw"));
    listClose();
    const std::string listing = readFile("outb._ls");
    EXPECT_TRUE(contains(listing, "Post-processing previously integrated runs...")) << listing;
}

bool anyTemporary() {
    for (const auto& e : fs::directory_iterator("."))
        if (e.path().filename().string().rfind("zentaTemp", 0) == 0) return true;
    return false;
}

// A damage done to frame `at` of the run, and what the error says of it.
struct FrameDamage {
    const char* what;
    int at;  // frame index
    std::function<void(const std::string&)> damage;
    const char* text;
};
// The header record `label` of a frame rewritten to v.
std::function<void(const std::string&)> setRecord(const char* label, const char* v) {
    return [label, v](const std::string& p) { setHeaderRecord(p, label, v); };
}
// A frame cut in its pixel block.
void cutFrame(const std::string& p) {
    fs::resize_file(p, 9000);
}

// A frame that is there but damaged stops INTEGRATE wherever it sits (here all frames lie within
// the initial background's reach, so the set-up meets it) and replaces neither the output a
// former command left nor its strong-spot store.
TEST_F(IntCmdDemo, ADamagedFrameFailsTheRunAndReplacesNoResult) {
    const auto smaller = [this](const std::string& p) {
        xrayc::XCFrame<unsigned int> full("full", sOpt.size, sOpt.size);
        xrayc::XCFile in = xrayc::fraOpen(p, "", "rb");
        full.read(in, false);
        xrayc::fraClose(in);
        xrayc::XCFrame<unsigned int> half("half", sOpt.size / 2, sOpt.size / 2);
        half.header() = full.header();
        half.header().put(xrayc::hdrNROWS, sOpt.size / 2);
        half.header().put(xrayc::hdrNCOLUMNS, sOpt.size / 2);
        for (int i = 0; i < half.nEl(); ++i) half.az(i) = 20;
        xrayc::XCFile out = xrayc::fraOpen(p, "", "wb");
        half.write(out, xrayc::VALLOR, false, true, nullptr);
        xrayc::fraClose(out);
    };
    const FrameDamage kCases[] = {
        {"cut in the pixel block", 13, cutFrame, "truncated"},
        {"other dimensions", 13, smaller, "not the run's 512 x 512"},
        {"NaN omega", 13, setRecord("ANGLES :", "  0.0  nan  0.0  0.0"), "ANGLES value nan"},
        {"huge width", 13, setRecord("INCREME:", "  1e30"), "INCREME value 1e30"},
        {"NaN omega in the first frame", 0, setRecord("ANGLES :", "  0.0  nan  0.0  0.0"),
         "ANGLES value nan"},
        {"scale 0 in the first frame", 0, setRecord("LINEAR :", "     0.0000000     0.0000000"),
         "LINEAR value 0.0000000 is not above 0"},
    };
    ASSERT_EQ(integrate(first(), "out.raw", ""), 0);
    const std::string store = readFile("out._ma");
    ASSERT_GT(store.size(), 100u);
    for (const FrameDamage& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string frame = genFrameName(sOpt, c.at);
        fs::copy_file(frame, "saved.qfrm", fs::copy_options::overwrite_existing);
        c.damage(frame);
        { std::ofstream("out.raw") << "old"; }
        // an old store that the failing command must not touch
        { std::ofstream("out._ma", std::ios::binary) << store; }
        expectFrameRefused(first(), frame, c.text);
        fs::copy_file("saved.qfrm", frame, fs::copy_options::overwrite_existing);
        EXPECT_EQ(readFile("out.raw"), "old");
        EXPECT_EQ(readFile("out._ma"), store);
        EXPECT_FALSE(anyTemporary());
        for (const auto& e : fs::directory_iterator("."))
            if (e.path().filename().string().rfind("out_partial", 0) == 0) fs::remove(e.path());
    }
}

// A first frame that asks for a wide initial background (RANGE 10) leaves every later frame to
// the passes after it: a later frame that is there but damaged, of another size, or whose scale
// or increment does not fit the run, is the error of the pass that meets it first, naming the
// frame and what is wrong; it never ends the series as if the frames had run out.
TEST_F(IntCmdDemo, ALaterFrameThatDoesNotFitFailsThePassThatMeetsIt) {
    const char* const kShape = "Error in initial spot / orientation refinement";
    const FrameDamage kCases[] = {
        {"second frame cut", 1, cutFrame, "truncated"},
        {"sixth frame cut", 5, cutFrame, "truncated"},
        {"twelfth frame cut", 11, cutFrame, "truncated"},
        {"fifth frame of 256 rows", 4, setRecord("NROWS  :", " 256 1 0.0"),
         "its size is 256 x 512, not the run's 512 x 512"},
        {"second frame of scale 0", 1, setRecord("LINEAR :", "     0.0000000     0.0000000"),
         "LINEAR value 0.0000000 is not above 0"},
        {"sixth frame of scale 2", 5, setRecord("LINEAR :", "     2.0000000     0.0000000"),
         "LINEAR 2, the run's 1"},
        {"ninth frame of no width", 8, setRecord("INCREME:", "     0.0000000"), "INCREME 0,"},
        {"fourth frame scanned back", 3, setRecord("INCREME:", "    -0.5000000"), "INCREME -0.5,"},
    };
    const std::string frame1 = genFrameName(sOpt, 0);
    fs::copy_file(frame1, "saved1.qfrm", fs::copy_options::overwrite_existing);
    for (const FrameDamage& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string frame = genFrameName(sOpt, c.at);
        fs::copy_file(frame, "saved.qfrm", fs::copy_options::overwrite_existing);
        setHeaderRecord(frame1, "RANGE  :", "    10.0000000");
        c.damage(frame);
        { std::ofstream("out.raw") << "old"; }
        try {
            integrate(first(), "out.raw", "");
            ADD_FAILURE() << "no error";
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), (2045 << 16) | 20) << e.what();
            EXPECT_TRUE(contains(e.what(), kShape)) << e.what();
            EXPECT_TRUE(contains(e.what(), fs::path(frame).filename().string())) << e.what();
            EXPECT_TRUE(contains(e.what(), c.text)) << e.what();
        }
        fs::copy_file("saved.qfrm", frame, fs::copy_options::overwrite_existing);
        fs::copy_file("saved1.qfrm", frame1, fs::copy_options::overwrite_existing);
        listClose();
        EXPECT_FALSE(contains(readFile("out._ls"), "Short frame series. Spot shapes"));
        EXPECT_EQ(readFile("out.raw"), "old");
        EXPECT_FALSE(anyTemporary());
        for (const auto& e : fs::directory_iterator("."))
            if (e.path().filename().string().rfind("out_partial", 0) == 0) fs::remove(e.path());
    }
    // the frames as they were make the run again
    ASSERT_EQ(integrate(first(), "out.raw", ""), 0);
    EXPECT_GT(spotsIn("out.raw").size(), 20u);
}

// A frame whose header counts fewer blocks than it holds would be read with header text as
// pixels, and one longer than its header, pixels and tables hides such a shift. In a noisy run of
// four frames, whose second frame so shifted still passes every check of its tables, either
// damage fails the command naming the frame, and replaces no result.
TEST_F(IntCmdDemo, AFrameWhoseLayoutDisagreesWithItsLengthFailsTheRun) {
    const GenOptions four = noisyFourFrames();
    const std::string frames = fs::path(genFrameName(four, 0)).filename().string();
    const std::string krp = fs::path(genKrpName(four)).filename().string();
    const auto longer = [](const std::string& p) {
        std::ofstream(p, std::ios::binary | std::ios::app) << std::string(512, ' ');
    };
    const FrameDamage kCases[] = {
        {"second frame saying HDRBLKS 5", 1, setRecord("HDRBLKS:", "             5"),
         "HDRBLKS 5 is below the 15"},
        {"second frame a block longer", 1, longer, "512 bytes longer than its header"},
    };
    ASSERT_EQ(integrate(frames, "out.raw", "", 4, krp), 0);
    const std::string result = readFile("out.raw"), store = readFile("out._ma");
    for (const FrameDamage& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string frame = genFrameName(four, c.at);
        fs::copy_file(frame, "saved.qfrm", fs::copy_options::overwrite_existing);
        c.damage(frame);
        expectFrameRefused(frames, frame, c.text, 4, krp);
        fs::copy_file("saved.qfrm", frame, fs::copy_options::overwrite_existing);
        EXPECT_TRUE(readFile("out.raw") == result) << "out.raw replaced";
        EXPECT_TRUE(readFile("out._ma") == store) << "out._ma replaced";
        EXPECT_FALSE(anyTemporary());
        for (const auto& e : fs::directory_iterator("."))
            if (e.path().filename().string().rfind("out_partial", 0) == 0) fs::remove(e.path());
    }
}

// Frame p rewritten in the format fmt, its pixels and the header items the layout holds kept.
void rewriteAs(const std::string& p, xrayc::FrameFormat fmt) {
    xrayc::XCFrame<unsigned int> fr("frame", 512, 512);
    xrayc::XCFile in = xrayc::fraOpen(p, "", "rb");
    fr.read(in, false);
    xrayc::fraClose(in);
    const double seconds = fr.header().getd(xrayc::hdrELAPSED_ACT);
    xrayc::XCFile out = xrayc::fraOpen(p, "", "wb");
    fr.write(out, fmt, false, false, nullptr);
    xrayc::fraClose(out);
    if (fmt != xrayc::QEVRAN) return;
    // the legacy writer leaves the exposure word its reader takes, big-endian hundredths, unset
    const auto v = static_cast<uint32_t>(seconds * 100.0 + 0.5);
    const char word[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                          static_cast<char>(v >> 8), static_cast<char>(v)};
    std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(92);
    io.write(word, 4);
}

// A legacy frame whose header counts four table entries fewer than the file holds: every pixel
// read 24 bytes early.
void legacyWithFourEntriesMore(const std::string& p) {
    rewriteAs(p, xrayc::QEVRAN);
    std::string b = readFile(p);
    b.insert(1024, 24, '\0');
    std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
}

// A FORMAT 86 frame without the record of its last marker pixel, its count and length agreeing.
void format86LosingARecord(const std::string& p) {
    rewriteAs(p, xrayc::KUVOI);
    std::string b = readFile(p);
    xrayc::XCHdr h(b.data());
    const int n = h.geti(xrayc::hdrNOVERFLOWS);
    ASSERT_GT(n, 0) << "the frame has no marker pixel";
    const size_t records =
        7680 + size_t{512} * 512 * static_cast<size_t>(h.geti(xrayc::hdrNPIXELBYTES));
    h.put(xrayc::hdrNOVERFLOWS, n - 1);
    const size_t kept = n - 1 > 0 ? (static_cast<size_t>(n - 1) * 16 + 511) / 512 * 512 : 512;
    b.replace(records + static_cast<size_t>(n - 1) * 16, 16, 16, '\0');
    b.resize(records + kept, '\0');
    std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
}

// A frame whose overflow table disagrees with its header, its pixels or its length would be
// read with pixels shifted or with the values of its largest pixels lost. Frames the program
// writes in the legacy layout or as FORMAT 86 run as the native ones; so damaged, the second
// frame of a run fails the command naming it, and replaces no result.
TEST_F(IntCmdDemo, AFrameWhoseOverflowTableDisagreesWithItsPixelsOrLengthFailsTheRun) {
    const GenOptions four = noisyFourFrames();
    const std::string frames = fs::path(genFrameName(four, 0)).filename().string();
    const std::string krp = fs::path(genKrpName(four)).filename().string();
    const std::string frame = genFrameName(four, 1);
    fs::copy_file(frame, "saved.qfrm", fs::copy_options::overwrite_existing);
    const auto longer = [](const std::string& p) {
        rewriteAs(p, xrayc::QEVRAN);
        std::ofstream(p, std::ios::binary | std::ios::app) << std::string(512, '\0');
    };
    const FrameDamage kCases[] = {
        {"legacy frame holding four entries more than counted", 1, legacyWithFourEntriesMore,
         "24 bytes longer than its header, overflow table and pixels"},
        {"legacy frame 512 bytes longer", 1, longer, "512 bytes longer"},
        {"FORMAT 86 frame without the record of a marker pixel", 1, format86LosingARecord,
         "overflow records for the"},
    };
    ASSERT_EQ(integrate(frames, "out.raw", "", 4, krp), 0);
    const std::string result = readFile("out.raw"), store = readFile("out._ma");
    // as the program writes them, the other layouts give the run's results
    for (const xrayc::FrameFormat fmt : {xrayc::QEVRAN, xrayc::KUVOI}) {
        SCOPED_TRACE(fmt);
        rewriteAs(frame, fmt);
        EXPECT_EQ(integrate(frames, "other.raw", "", 4, krp), 0);
        EXPECT_TRUE(readFile("other.raw") == result) << "other reflections";
        fs::copy_file("saved.qfrm", frame, fs::copy_options::overwrite_existing);
    }
    for (const FrameDamage& c : kCases) {
        SCOPED_TRACE(c.what);
        c.damage(frame);
        expectFrameRefused(frames, frame, c.text, 4, krp);
        fs::copy_file("saved.qfrm", frame, fs::copy_options::overwrite_existing);
        EXPECT_TRUE(readFile("out.raw") == result) << "out.raw replaced";
        EXPECT_TRUE(readFile("out._ma") == store) << "out._ma replaced";
        EXPECT_FALSE(anyTemporary());
        for (const auto& e : fs::directory_iterator("."))
            if (e.path().filename().string().rfind("out_partial", 0) == 0) fs::remove(e.path());
    }
}

// The strong-spot store of a command is made beside the old one and takes its name only once
// it holds a spot; a command that fails first leaves the old store, or none, as it was.
TEST_F(IntCmdDemo, TheStrongSpotStoreIsReplacedOnlyByOneWithSpots) {
    const std::string old = "an older store, kept byte for byte";
    { std::ofstream("out._ma", std::ios::binary) << old; }
    EXPECT_THROW(integrate("missing_01_0001.qfrm", "out.raw", ""), xrayc::XCErr);
    EXPECT_EQ(readFile("out._ma"), old);
    EXPECT_FALSE(anyTemporary());
    // a run with spots replaces it
    ASSERT_EQ(integrate(first(), "out.raw", ""), 0);
    EXPECT_GT(fs::file_size("out._ma"), old.size());
    EXPECT_FALSE(anyTemporary());
}

// A command that fails after its store holds spots (here its second run fails) leaves the old
// store as it was; the spots it gathered are kept beside it under a name of their own, which
// the listing gives.
TEST_F(IntCmdDemo, AFailingCommandKeepsItsSpotsApartFromTheOldStore) {
    const std::string old = "an older store, kept byte for byte";
    { std::ofstream("out._ma", std::ios::binary) << old; }
    EXPECT_THROW(integrate(first() + ",missing_01_0001.qfrm", "out.raw,outb.raw", ""),
                 xrayc::XCErr);
    EXPECT_EQ(readFile("out._ma"), old);
    ASSERT_TRUE(fs::exists("out_partial._ma"));
    MaFile kept;
    kept.reopen("out_partial._ma", "", 0.0);
    EXPECT_GT(kept.m_nRefl, 10);
    kept.close();
    listClose();
    EXPECT_TRUE(contains(readFile("outb._ls"), "Strong spots so far kept in out_partial._ma"));
    EXPECT_FALSE(anyTemporary());
}

// A final cell refinement that fails moves the store the listing named aside, or drops it when
// it gathered nothing: the listing's last word on the store names where it is.
TEST_F(IntCmdDemo, AFailedFinalRefinementListsWhereTheStrongSpotsAre) {
    struct Case {
        const char* strong;  // a threshold no spot reaches gathers none
        const char* listed;
        bool kept;
    };
    const Case kCases[] = {
        {"9999", "No strong spots gathered: out._ma not written", false},
        {"10", "Strong spots so far kept in out_partial._ma, not in out._ma", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.listed);
        // seven frames: too few for the cell
        const std::string more =
            std::string("/GLOBAL=Y /NODECAY=Y /QUEUEHALF=3 /STRONG=") + c.strong;
        int code = 0;
        const std::string error = errorOf([&] { integrate(first(), "out.raw", more, 7); }, &code);
        EXPECT_TRUE(contains(error, "Global refinement error")) << error;
        listClose();
        const std::string listing = readFile("out._ls");
        const auto said = listing.find(c.listed);
        EXPECT_NE(said, std::string::npos) << listing.substr(listing.size() - 600);
        EXPECT_LT(listing.find("least squares on file out._ma"), said);
        EXPECT_FALSE(fs::exists("out._ma"));
        EXPECT_EQ(fs::exists("out_partial._ma"), c.kept);
        EXPECT_FALSE(anyTemporary());
        fs::remove("out_partial._ma");
    }
}

// A command that fails leaves the active-mask and initial-background frames of the run before it
// as they were, whatever mask settings it was given, and no temporary: one whose parameter
// file, spatial calibration or named mask does not open fails before it writes anything, and
// one that fails in its run (here at a frame cut after the set-up) writes only its listing. The
// next good run replaces the frames.
TEST_F(IntCmdDemo, AFailedCommandKeepsTheEarlierMaskAndBackgroundAndMakesNoFile) {
    struct Case {
        const char* what;
        const char* krp;  // empty: the run's
        const char* more;
        bool bCutFrame;  // a later frame cut, met after the mask is made
        const char* error;
        std::vector<std::string> made;  // the files the failed command may make
    };
    const std::string demoKrp = fs::path(genKrpName(sOpt)).filename().string();
    const Case kCases[] = {
        {"a parameter file that is not there", "nosuch.krp", "", false, "nosuch.krp", {}},
        {"a spatial calibration that is not there", "", "/SPATIAL=nofile", false, "nofile._ix", {}},
        {"a mask named that is not there", "", "/AMNAME=nomask", false, "nomask._am", {}},
        {"a frame cut after the set-up", "", "", true, "truncated", {"zz._ls"}},
    };
    // the pool keeps what a command is given: each gives the mask input again
    const std::string kOtherMask = "/AMNAME=$NEW /ACTTHRESH=0.5 /SHRMSK=3 ";
    const std::string am = "demo_am_01_0001.qfrm", ib = "demo_ib_01_0001.qfrm";
    ASSERT_EQ(integrate(first(), "out.raw", ""), 0);
    const std::string earlierAm = readFile(am), earlierIb = readFile(ib);
    ASSERT_GT(earlierAm.size(), 100u);
    ASSERT_GT(earlierIb.size(), 100u);
    // the first frame asks for a wide initial background: every later frame is met after it
    const std::string frame1 = genFrameName(sOpt, 0), cut = genFrameName(sOpt, 11);
    fs::copy_file(frame1, "saved1.qfrm", fs::copy_options::overwrite_existing);
    fs::copy_file(cut, "saved.qfrm", fs::copy_options::overwrite_existing);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        listClose();
        const auto before = filesHere();
        if (c.bCutFrame) {
            setHeaderRecord(frame1, "RANGE  :", "    10.0000000");
            cutFrame(cut);
        }
        std::string error;
        try {
            integrate(first(), "zz.raw", kOtherMask + c.more, 16, *c.krp ? c.krp : demoKrp);
            ADD_FAILURE() << "no error";
        } catch (const xrayc::XCErr& e) {
            error = e.what();
        }
        fs::copy_file("saved1.qfrm", frame1, fs::copy_options::overwrite_existing);
        fs::copy_file("saved.qfrm", cut, fs::copy_options::overwrite_existing);
        listClose();
        EXPECT_TRUE(contains(error, c.error)) << error;
        EXPECT_TRUE(readFile(am) == earlierAm) << "the earlier mask was replaced";
        EXPECT_TRUE(readFile(ib) == earlierIb) << "the earlier background was replaced";
        auto after = filesHere();
        for (const std::string& name : c.made) after.erase(name);
        EXPECT_TRUE(after == before) << "a file was made or changed";
        EXPECT_FALSE(anyTemporary());
        for (const std::string& name : c.made) fs::remove(name);
    }
    // "the one made before" is the earlier good run's, read and not written again
    ASSERT_EQ(integrate(first(), "zz.raw", "/AMNAME=$OLD"), 0);
    listClose();
    EXPECT_TRUE(contains(readFile("zz._ls"), "Active pixel mask read from " + am));
    EXPECT_TRUE(readFile(am) == earlierAm);
    // a good run with the other settings replaces both, through no temporary left behind
    ASSERT_EQ(integrate(first(), "zz.raw", kOtherMask), 0);
    EXPECT_NE(readFile(am), earlierAm);
    EXPECT_GT(readFile(ib).size(), 100u);
    EXPECT_FALSE(anyTemporary());
    for (const auto& e : fs::directory_iterator("."))
        if (e.path().filename().string().rfind("zz", 0) == 0) fs::remove(e.path());
}

// A spot whose box reaches the first or last frame of a run is not integrated: the run's
// summary counts those spots, and warns when they are most of those predicted, as they are in
// a run only a few spot widths long.
TEST_F(IntCmdDemo, TheRunSummaryCountsTheSpotsLostAtTheRunsEndsAndWarnsWhenTheyAreMost) {
    struct Case {
        const char* nframes;
        bool warns;
    };
    const Case kCases[] = {{"/NFRAMES=16", false}, {"/NFRAMES=4", true}};
    const char* const kWarning = "predicted spots reach the first or last frame of the run";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.nframes);
        // a short run may end with too few spots to refine; the listing is written either way
        try {
            integrate(first(), "out.raw", c.nframes);
        } catch (const xrayc::XCErr& e) {
            if (!c.warns) ADD_FAILURE() << e.what();
        }
        listClose();
        const std::string listing = readFile("out._ls");
        const auto number = [&](const std::string& label) {
            const size_t at = listing.find(label);
            return at == std::string::npos ? -1 : std::atoi(listing.c_str() + at + label.size());
        };
        const int predicted = number("Total spots predicted:");
        const int lost = number("Lost at first or last frame of run:");
        ASSERT_GT(predicted, 0) << listing;
        ASSERT_GE(lost, 0) << listing;
        EXPECT_EQ(2 * lost > predicted, c.warns) << lost << " of " << predicted;
        EXPECT_EQ(contains(listing, kWarning), c.warns) << listing;
        if (c.warns) {
            EXPECT_TRUE(contains(listing, "WARNING: " + std::to_string(lost) + " of " +
                                              std::to_string(predicted) + " " + kWarning));
        }
    }
}

// An output the run's sort cannot write (a folder, a link to a full device) failed the command
// after the whole run was integrated, and its reflections stayed in the filter's working file
// without a word. They are kept under the output's "_partial" name, as the strong spots are,
// and the error gives it; no working file stays, and the earlier results are as they were.
TEST_F(IntCmdDemo, AnOutputThatCannotBeWrittenKeepsTheRunsReflectionsUnderANameTheErrorGives) {
    // (h, k, l, batch) of every spot, in order
    const auto ordered = [](const std::vector<Spot>& spots) {
        std::vector<std::tuple<int, int, int, int>> v;
        for (const Spot& p : spots) v.emplace_back(p.h, p.k, p.l, p.batch);
        std::sort(v.begin(), v.end());
        return v;
    };
    struct Case {
        const char* what;
        std::function<void()> make;  // makes out.raw
        const char* error;
    };
    const Case kCases[] = {
        {"a folder", [] { fs::create_directory("out.raw"); }, "out.raw"},
        {"a link to /dev/full", [] { fs::create_symlink("/dev/full", "out.raw"); }, "out.raw"},
    };
    ASSERT_EQ(integrate(first(), "out.raw", ""), 0);
    const auto want = ordered(spotsIn("out.raw"));
    ASSERT_GT(want.size(), 20u);
    const std::string store = readFile("out._ma");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        fs::remove("out.raw");
        c.make();
        // the run's listing, and the active-mask and initial-background frames every run makes
        const std::vector<std::string> made = {"out._ls", "demo_am_01_0001.qfrm",
                                               "demo_ib_01_0001.qfrm"};
        const auto before = filesHere(made);
        std::string error;
        try {
            integrate(first(), "out.raw", "");
            ADD_FAILURE() << "no error";
        } catch (const xrayc::XCErr& e) {
            error = e.what();
        }
        EXPECT_TRUE(contains(error, c.error)) << error;
        EXPECT_TRUE(contains(error, "; reflections kept in out_partial.raw")) << error;
        ASSERT_TRUE(fs::is_regular_file("out_partial.raw"));
        EXPECT_EQ(ordered(spotsIn("out_partial.raw")), want);
        // the strong spots, kept apart as before; the earlier store as it was
        EXPECT_TRUE(fs::exists("out_partial._ma"));
        EXPECT_EQ(readFile("out._ma"), store);
        EXPECT_TRUE(fs::is_symlink("out.raw") || fs::is_directory("out.raw"));
        std::vector<std::string> kept = made;
        kept.insert(kept.end(), {"out_partial.raw", "out_partial._ma"});
        EXPECT_TRUE(filesHere(kept) == before) << "a file was changed or left behind";
        EXPECT_FALSE(anyTemporary());
        fs::remove("out_partial.raw");
        fs::remove("out_partial._ma");
    }
    fs::remove("out.raw");
}

}  // namespace
