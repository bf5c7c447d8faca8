/*
 * Tests the prime step of an integration run, intIntreqPrimeLoop, and intGuardStep, which turns
 * exceptions into return codes. The fixture writes a ten-frame synthetic run to a temporary
 * directory once; before each test it rebuilds the sample, the options and the rotation axis.
 * prime() then constructs the engine, installs a flat background and runs the step, while
 * callbacks collect warnings and lines in two vectors. The engine's state is global, reached
 * through functions such as intRunState(), so a test that primes more than once calls intTerm()
 * between the passes. The guard tests need none of this and pass small throwing functions.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "engine/int_guard.h"
#include "engine/int_internal.h"  // intRunState
#include "engine/int_lib.h"
#include "engine/ints_lib.h"
#include "engine/ovr_lib.h"
#include "framebg/bgf_lib.h"
#include "geometry/sang_lib.h"
#include "shell/pgm_lib.h"
#include "tests/shell/temp_dir.h"
#include "tools/zenta_gen.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;

std::vector<std::string> gWarnings;
std::vector<std::string> gLines;
// Stores a warning as its level, then | if bEOW is set or + if not, then the text. The tests read
// the parts of a longer message from this: "2+" is followed by more, "2|" closes it.
int keepWarning(int level, bool bEOW, const std::string& s) {
    gWarnings.push_back(std::to_string(level) + (bEOW ? "|" : "+") + s);
    return 0;
}
int keepLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}

bool anyWarningHas(const std::string& text) {
    for (const std::string& w : gWarnings)
        if (w.find(text) != std::string::npos) return true;
    return false;
}

// A short noise-free synthetic run: its sample, background and the options of a true run.
class IntPrime : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Comes first, because opt.dir is "." and the plot files are named without a path, so both
        // land in the temporary directory.
        dir = enterTempDir("int_prime_test", &old);
        symmInit();
        opt.dir = ".";
        opt.name = "prm";
        opt.frames = 10;
        opt.noise = false;
        plan = new GenPlan(genRun(opt));
    }
    static void TearDownTestSuite() {
        delete plan;
        plan = nullptr;
        leaveTempDir(old, dir);
    }
    void SetUp() override {
        pgmSetIOThreads(0);
        xrayc::thrTerminateGlobalThreadPool();
        xrayc::thrSetReadingThreads(0);
        gWarnings.clear();
        gLines.clear();
        // Environment variables belong to the process, and some tests leave ZENT$PLOT_PARTIALITY
        // set, so each test starts by removing them.
        for (const char* v :
             {"ZENT$PLOT_PARTIALITY", "ZENT$FORCE_SINGLE", "ZENT$HKLF5", "ZENT$NOACCURATE_TIMING"})
            unsetenv(v);
        xrayc::dbgSetLevel(0);
        genPlan(opt);
        xformSetBoxFactorSource(intsGetBoxFactor);
        xrayc::FrmQVarClass::frmQVarInit(1);
        makeSample(1, 0.71073);
        const SangAngles s0{0, 0, 0, 0, false, {0, 0, 0, 0}};
        xrayc::XCVector<double> a(3, 0);
        sangComputeRotationAxis(s0, &a);
        for (int i = 0; i < 3; ++i) axis.az(i) = static_cast<float>(a.az(i));
        in.nFrames = opt.frames;
        in.iRun = 1;
        in.iTrueRun = 1;
        in.fResMax = 0.0f;
        in.bAlpha12 = true;
    }
    void TearDown() override {
        // Some tests have already called intTerm() themselves, so it must bear being called twice
        // in a row.
        intTerm();
        bgfTerm();
        xrayc::thrTerminateGlobalThreadPool();
        xformNominalXforms() = Xforms();
        // remove_all rather than remove, as one test makes a directory of this name.
        std::filesystem::remove_all("partials.plt");
    }

    // One or two components of the run's lattice (the second a copy of the first).
    void makeSample(int ncomp, double wave) {
        const double dpix =
            xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(plan->distCm)));
        const double beam[2] = {plan->beamX, plan->beamY};
        std::vector<double> ort;
        for (int c = 0; c < ncomp; ++c) ort.insert(ort.end(), plan->ort[0], plan->ort[0] + 9);
        const std::vector<double> det(6 * ncomp, 0.0), zeros(4 * ncomp, 0.0), tr(3 * ncomp, 0.0);
        const std::vector<int> imap(ncomp, 1);
        const int latt[1] = {0}, pg[1] = {1}, crysys[1] = {5}, mask[1] = {0};
        samp = SampCompound();
        samp.init(ncomp, dpix, wave, 0.70930, 0.71359, 2.0, beam, ort.data(), det.data(),
                  zeros.data(), tr.data(), imap.data(), latt, pg, crysys, mask, nullptr, nullptr);
        HKLs::hklSetSampCompound(&samp);
    }

    // A run of the given queue half-width with a flat background of 2^log2len frames; before
    // the prime step, leftovers writes the engine's state as an earlier pass of the run left it.
    int prime(int ihalf, float zsize = 1.0f, float widnom = 0.5f, std::string* err = nullptr,
              const std::function<void()>& leftovers = {}) {
        intResetFrameNorm();
        intConstruct(opt.size, opt.size, ihalf, opt.frames, 4, 4, 4, 1, 0.02f, false);
        // Runs after construction and before the prime step, so that whatever a test later finds
        // reset was reset by the prime step and not by intConstruct.
        if (leftovers) leftovers();
        auto bg = std::make_unique<Frame>("BG", opt.size, opt.size);
        bg->set(20 * 256);
        bgfFrame()->setFrame(std::move(bg));
        // The two settings go together: 2^2 = 4 frames in the background and a variance scale of
        // 1/4.
        bgfFrame()->setLog2Length(2);
        bgfFrame()->setVarScale(1.0f / 4);
        const xrayc::FVector size(3, 0, 0.5f, 0.5f, zsize);
        std::string e;
        return intIntreqPrimeLoop(genFrameName(opt, 0), "", 0.0, in, widnom, size, axis, &samp,
                                  err ? err : &e, keepLine, keepWarning);
    }

    SampCompound samp;
    xrayc::FVector axis{3, 0};
    IntInOpt in;
    static std::filesystem::path dir, old;
    static GenOptions opt;
    static GenPlan* plan;
};
std::filesystem::path IntPrime::dir, IntPrime::old;
GenOptions IntPrime::opt;
GenPlan* IntPrime::plan = nullptr;

TEST_F(IntPrime, PreparesTheQueueBackgroundAndAFreshRunState) {
    IntRunState& st = intRunState();
    // leftovers of the run's shape passes
    const auto leftovers = [&] {
        // Each value differs from the one the prime step has to leave, for example 200 against
        // INT_MIN for lastBeamMon, so an omitted reset shows. The exception is m_adjIOvSig, which
        // must survive a true run; its 3.0 differs from the 1.0 that the first shape pass would
        // put there.
        st.lsSpotCounter[0] = 7;
        st.perFrameLsCounter[0] = 3;
        st.sumFit = st.sumMask = 5.0f;
        st.nFit = 12;
        st.lastBeamMon = 200;
        st.beamMonLowWarn = true;
        st.bgPhaseoutDone = true;
        intSpotSizes().m_x = 9;
        intSpotSizes().m_adjIOvSig.az(0) = 3.0;
    };

    ASSERT_EQ(prime(2, 1.0f, 0.5f, nullptr, leftovers), 0)
        << (gWarnings.empty() ? "" : gWarnings[0]);
    FrameQueue* q = intQueue();
    ASSERT_EQ(q->qlo(), 0);
    ASSERT_GE(q->qhi(), 1);

    // every queued frame is predicted, each reflection on the frame its crossing falls on (the
    // doublet's lines may cross a little apart)
    const double w = opt.width, start = -0.5 * opt.frames * w;
    for (int j = q->qlo(); j <= q->qhi(); ++j) {
        const HKLSet* set = q->pHklOn(j, 0);
        ASSERT_GT(set->size(), 10u) << j;
        for (const HKLSetEntry& e : *set) {
            // The run is centred on angle zero, so ten frames of width w start at -5w. A crossing
            // at -4.5w gives (-4.5w + 5w) / w = 0.5, the middle of frame 0; frame j covers j to j
            // + 1, and the bounds add 0.2 on either side.
            const double frame = (e.m_rpred - start) / w;
            EXPECT_GE(frame, j - 0.2) << j;
            EXPECT_LE(frame, j + 1.2) << j;
        }
    }
    EXPECT_GT(st.nBGPixelsInResolution, 0);
    EXPECT_LE(st.nBGPixelsInResolution, opt.size * opt.size);
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(st.lsSpotCounter[c], 0);
        EXPECT_EQ(st.perFrameLsCounter[c], 0);
    }
    EXPECT_EQ(st.sumFit, 0.0f);
    EXPECT_EQ(st.sumMask, 0.0f);
    EXPECT_EQ(st.nFit, 0);
    EXPECT_EQ(st.lastBeamMon, INT_MIN);
    EXPECT_FALSE(st.beamMonLowWarn);
    EXPECT_FALSE(st.bgPhaseoutDone);
    EXPECT_EQ(intSpotSizes().m_x, 0.0);
    // a true run keeps the adjustment factors of the shape passes
    EXPECT_EQ(intSpotSizes().m_adjIOvSig.az(0), 3.0);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(st.rotAxis.az(i), axis.az(i));
    // the run's sampling: the frame width and the profile smear from the convolvers
    EXPECT_FLOAT_EQ(intXSpot().m_frameToDeg, 0.5f);
    EXPECT_FLOAT_EQ(Profile().profxsmear(), static_cast<float>(intXSpot().m_profconv.az(0)));
    EXPECT_GT(st.nominalZProfileWidth, 0.0f);
    // no plots at debug level 0 without the variable, and nothing to warn of
    EXPECT_EQ(intPartialityFile(0), nullptr);
    EXPECT_FALSE(std::filesystem::exists("partials.plt"));
    // The streamed gWarnings[0] is evaluated only when the expectation fails, so an empty vector
    // is not indexed here.
    EXPECT_TRUE(gWarnings.empty()) << gWarnings[0];
}

// The first shape pass resets the adjustment factors and the wavelength-spread sums; a later
// pass keeps the sums of the first.
TEST_F(IntPrime, ShapePassesResetOnlyInTheFirstPass) {
    IntRunState& st = intRunState();
    const auto leftovers = [&] {
        intSpotSizes().m_adjIOvSig.az(0) = 3.0;
        st.dLambdaSum.az(0) = 4.0f;
        st.nDLambda = 2;
    };
    in.iRun = -1;
    std::string err;
    ASSERT_EQ(prime(2, 1.0f, 0.5f, &err, leftovers), 0) << err;
    EXPECT_EQ(intSpotSizes().m_adjIOvSig.az(0), 1.0);
    EXPECT_EQ(st.nDLambda, 0);
    EXPECT_EQ(st.dLambdaSum.az(0), 0.0f);
    intTerm();

    // The same leftovers are written again, so 2, 4.0 and 3.0 afterwards mean that this pass left
    // them alone, where the first pass turned them into 0, 0 and 1.0.
    in.iRun = -2;
    ASSERT_EQ(prime(2, 1.0f, 0.5f, nullptr, leftovers), 0);
    EXPECT_EQ(st.nDLambda, 2);
    EXPECT_EQ(st.dLambdaSum.az(0), 4.0f);
    EXPECT_EQ(intSpotSizes().m_adjIOvSig.az(0), 3.0);
}

// The minimum follows zsize / widnom: 1.0 / 0.3 and 2.0 / 0.6 are both about 3.33 and ask for 6,
// while 1.0 / 0.5 = 2 asks for 4. A half-width equal to the minimum is enough, so 6 and 4 stay
// silent where 5 and 3 warn. With a single component even 5 against 6 gives no warning.
TEST_F(IntPrime, QueueHalfWidthWarningForSeveralComponents) {
    struct Case {
        int ncomp;
        int ihalf;
        float zsize;
        float widnom;
        int minimum;  // 0: no warning
    };
    const Case kCases[] = {
        {2, 5, 1.0f, 0.3f, 6}, {2, 6, 1.0f, 0.3f, 0}, {1, 5, 1.0f, 0.3f, 0},
        {2, 5, 2.0f, 0.6f, 6}, {2, 3, 1.0f, 0.5f, 4}, {2, 4, 1.0f, 0.5f, 0},
    };
    for (const Case& c : kCases) {
        makeSample(c.ncomp, 0.71073);
        gWarnings.clear();
        ASSERT_EQ(prime(c.ihalf, c.zsize, c.widnom), 0);
        const std::string text =
            "WARNING: Frame queue halfwidth is less than recommended minimum of ";
        if (c.minimum == 0) {
            EXPECT_FALSE(anyWarningHas(text)) << c.ncomp << " " << c.ihalf;
        } else {
            ASSERT_EQ(gWarnings.size(), 1u) << c.ncomp << " " << c.ihalf;
            EXPECT_EQ(gWarnings[0], "2|" + text + std::to_string(c.minimum));
        }
        intTerm();
    }
}

TEST_F(IntPrime, KAlphaBarFarFromTheDoubletWarnsAndKeepsTheInput) {
    struct Case {
        double wave;
        bool warns;
    };
    // the doublet's weighted mean is 0.710730
    const Case kCases[] = {{0.71073, false}, {0.71078, false}, {0.71090, true}, {0.71060, true}};
    // The mean weights the first line by 2: (2 * 0.70930 + 0.71359) / 3 = 0.71073. An input
    // 0.00005 away passes in silence, while 0.00017 above or 0.00013 below warns. In each case the
    // sample must still hold the input value after the prime step.
    for (const Case& c : kCases) {
        makeSample(1, c.wave);
        gWarnings.clear();
        gLines.clear();
        ASSERT_EQ(prime(2), 0);
        EXPECT_DOUBLE_EQ(samp.sc_ori(0, 0).wave(), c.wave);
        if (!c.warns) {
            EXPECT_TRUE(gWarnings.empty()) << c.wave;
        } else {
            char want[120];
            std::snprintf(want, sizeof want,
                          "2+WARNING: Computed K-alpha-bar (%f) differs from input K-alpha-bar "
                          "(%f)",
                          0.710730, c.wave);
            ASSERT_EQ(gWarnings.size(), 2u) << c.wave;
            EXPECT_EQ(gWarnings[0], want);
            EXPECT_EQ(gWarnings[1],
                      "2|   Input K-alpha-bar will be used, but check the input KRP/spin file!");
        }
        intTerm();
    }
}

TEST_F(IntPrime, PartialityPlotsOpenWhenTheVariableIsDefinedEvenAsZero) {
    // Being defined is enough for this variable, unlike ZENT$FORCE_SINGLE, where 0 switches off.
    setenv("ZENT$PLOT_PARTIALITY", "0", 1);
    ASSERT_EQ(prime(2), 0);
    for (int i = 0; i < 3; ++i) EXPECT_NE(intPartialityFile(i), nullptr) << i;
    // Must come before intTerm(), which by itself drops the plots, as the next test shows.
    intFinishPartialityPlots();
    intTerm();
    for (const char* f : {"partials.plt", "partial2.plt", "partial3.plt"}) {
        std::ifstream is(f);
        std::string a, b;
        std::getline(is, a);
        std::getline(is, b);
        EXPECT_EQ(a + "|" + b, "!@!S0|!@!M.") << f;
    }
    // TearDown removes only partials.plt, so the other two have to go here.
    for (const char* f : {"partials.plt", "partial2.plt", "partial3.plt"})
        std::filesystem::remove(f);
}

// The plots are put in place when the run ends; a run that fails drops its own and keeps those
// of the run before it, byte for byte.
TEST_F(IntPrime, PartialityPlotsArePutInPlaceOnlyByARunThatEnds) {
    const char* const kPlots[] = {"partials.plt", "partial2.plt", "partial3.plt"};
    const auto expectEarlierPlots = [&kPlots] {
        for (const char* f : kPlots) {
            std::ifstream is(f);
            std::string line;
            std::getline(is, line);
            EXPECT_EQ(line, std::string("earlier ") + f);
        }
    };
    setenv("ZENT$PLOT_PARTIALITY", "1", 1);
    for (const char* f : kPlots) std::ofstream(f) << "earlier " << f;
    ASSERT_EQ(prime(2), 0);
    for (int i = 0; i < 3; ++i) EXPECT_NE(intPartialityFile(i), nullptr) << i;
    intAbandonPartialityPlots();
    EXPECT_EQ(intPartialityFile(0), nullptr);
    intTerm();
    expectEarlierPlots();
    // Open plots are written under temporary names that hold zentaTemp; none may be left over.
    for (const auto& e : std::filesystem::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos) << e.path();
    // nor does a run whose end was never reached
    ASSERT_EQ(prime(2), 0);
    // The plots were neither finished nor abandoned, so intTerm() alone has to drop them.
    intTerm();
    expectEarlierPlots();
    // the next run that ends replaces them
    ASSERT_EQ(prime(2), 0);
    intFinishPartialityPlots();
    intTerm();
    for (const char* f : kPlots) {
        std::ifstream is(f);
        std::string line;
        std::getline(is, line);
        EXPECT_EQ(line, "!@!S0") << f;
        std::filesystem::remove(f);
    }
}

// A plot that could not be put in place at the end is known at the start: the run goes on
// without plots, with a warning, leaves what holds the name and no temporary behind.
TEST_F(IntPrime, APartialityPlotThatCannotBePutInPlaceLeavesTheOthers) {
    setenv("ZENT$PLOT_PARTIALITY", "1", 1);
    // A directory that holds the name cannot be replaced by a file. Removing partial2.plt first
    // makes its absence at the end say something about this run.
    std::filesystem::create_directory("partials.plt");
    std::filesystem::remove("partial2.plt");
    ASSERT_EQ(prime(2), 0);
    // One blocked name is enough to switch off all three plots, though the prime step still
    // returns 0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(intPartialityFile(i), nullptr) << i;
    ASSERT_FALSE(gWarnings.empty());
    EXPECT_NE(gWarnings.back().find("Cannot open the partiality plot files"), std::string::npos)
        << gWarnings.back();
    intTerm();
    EXPECT_TRUE(std::filesystem::is_directory("partials.plt"));
    EXPECT_FALSE(std::filesystem::exists("partial2.plt"));
    for (const auto& e : std::filesystem::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos) << e.path();
}

TEST_F(IntPrime, EnvironmentSwitches) {
    IntRunState& st = intRunState();
    struct Case {
        const char* var;
        const char* value;  // null: undefined
        bool* flag;
        bool before;
        bool after;
    };
    // A number replaces whatever the flag held before: 0 clears a set flag, 1 or 2 sets a cleared
    // one. With the variable undefined, a flag that was set stays set.
    const Case kCases[] = {
        {"ZENT$FORCE_SINGLE", "1", &st.forceSingleThreaded, false, true},
        {"ZENT$FORCE_SINGLE", "0", &st.forceSingleThreaded, true, false},
        {"ZENT$FORCE_SINGLE", "yes", &st.forceSingleThreaded, true, true},
        {"ZENT$FORCE_SINGLE", nullptr, &st.forceSingleThreaded, true, true},
        {"ZENT$HKLF5", "2", &st.hklf5BatchNumber, false, true},
        {"ZENT$HKLF5", "0", &st.hklf5BatchNumber, true, false},
    };
    for (const Case& c : kCases) {
        if (c.value)
            setenv(c.var, c.value, 1);
        else
            unsetenv(c.var);
        ASSERT_EQ(prime(2, 1.0f, 0.5f, nullptr, [&] { *c.flag = c.before; }), 0);
        EXPECT_EQ(*c.flag, c.after) << c.var << "=" << (c.value ? c.value : "(unset)");
        intTerm();
        unsetenv(c.var);
    }
    // The flags live in the global run state and the last ZENT$FORCE_SINGLE case leaves its own
    // true, so later tests would inherit it.
    st.forceSingleThreaded = false;
    st.hklf5BatchNumber = false;
}

TEST_F(IntPrime, AMissingFirstFrameIsReturnedAsAnErrorCode) {
    // prime() names the first frame of the generated run, so its setup is repeated here for a file
    // that does not exist.
    intResetFrameNorm();
    intConstruct(opt.size, opt.size, 2, opt.frames, 4, 4, 4, 1, 0.02f, false);
    auto bg = std::make_unique<Frame>("BG", opt.size, opt.size);
    bg->set(20 * 256);
    bgfFrame()->setFrame(std::move(bg));
    std::string err;
    const xrayc::FVector size(3, 0, 0.5f, 0.5f, 1.0f);
    const int rc = intIntreqPrimeLoop("nosuch_0001.qfrm", "", 0.0, in, 0.5f, size, axis, &samp,
                                      &err, keepLine, keepWarning);
    EXPECT_NE(rc, 0);
    // -1 is the guard's code for standard exceptions, and a failed read must not be reported as
    // one of those.
    EXPECT_NE(rc, -1);
    EXPECT_EQ(err.substr(0, 11), "Exception: ");
    EXPECT_NE(err.find("Can't read the run's first frame nosuch_0001.qfrm"), std::string::npos)
        << err;
}

// ============================================================ the step guard

struct GuardCase {
    const char* what;
    std::function<int()> body;
    int want;
    std::string text;  // what *errstr must hold
};

TEST(IntStepGuard, ExceptionsBecomeReturnCodes) {
    // An XCErr normally becomes its first number * 65536 plus its second, so 3 and 1 give 196609.
    // The facilities MTH and INTO give -9999 whatever their numbers are. INT and MTHX take the
    // normal way, which shows that the whole name is compared and not just its beginning.
    const GuardCase kCases[] = {
        {"result", [] { return 7; }, 7, ""},
        {"numerical facility", []() -> int { throw xrayc::XCErr(1, 3, "singular", "MTH"); }, -9999,
         "Exception: "},
        {"menu facility", []() -> int { throw xrayc::XCErr(2, 4, "bad", "INTO"); }, -9999,
         "Exception: "},
        {"engine error", []() -> int { throw xrayc::XCErr(1109, 5, "bounds", "INT"); },
         1109 * 65536 + 5, "Exception: "},
        {"facility compared exactly", []() -> int { throw xrayc::XCErr(3, 1, "x", "MTHX"); },
         3 * 65536 + 1, "Exception: "},
        {"standard exception", []() -> int { throw std::runtime_error("boom"); }, -1,
         "Exception: boom"},
        {"out of memory", []() -> int { throw std::bad_alloc(); }, -1,
         "out of memory while running INTEGRATE"},
        {"a lack of memory kept by a module",
         []() -> int {
             // Here the bad_alloc is wrapped in an XCErr before it is thrown. It still gets the
             // out-of-memory text, now with facility, number and cause appended, but returns -9999
             // where a bare bad_alloc returns -1.
             xrayc::XCErr e;
             e.set(std::bad_alloc(), "BGF", 9);
             throw e;
         },
         -9999, "out of memory while running INTEGRATE: BGF:9 std::bad_alloc"},
    };
    for (const GuardCase& c : kCases) {
        std::string err;
        EXPECT_EQ(intGuardStep(c.body, &err, 1000), c.want) << c.what;
        // Only the start of the message is compared, so the empty text of the first case matches
        // whatever err holds.
        EXPECT_EQ(err.substr(0, c.text.size()), c.text) << c.what;
        if (c.want == -9999) {
            EXPECT_GT(err.size(), 11u) << c.what;
        }
    }
}

TEST(IntStepGuardDeathTest, UnknownExceptionEndsTheProcess) {
    // In this style the child runs the test program anew instead of going on from a plain fork,
    // which matters in a program that may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The third argument of intGuardStep becomes the exit status, of which the low 8 bits are
    // kept: 1000 & 0xff = 232 and 2000 & 0xff = 208. The thrown int is neither an XCErr nor a
    // standard exception, so the process ends instead of returning a code.
    for (int code : {1000, 2000}) {
        EXPECT_EXIT(
            {
                std::string err;
                intGuardStep([]() -> int { throw 42; }, &err, code);
            },
            ::testing::ExitedWithCode(code & 0xff), "")
            << code;
    }
}

}  // namespace
