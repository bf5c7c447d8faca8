#include "engine/int_lib.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "engine/int_internal.h"
#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "framebg/into_lib.h"
#include "geometry/geo_lib.h"
#include "geometry/sang_lib.h"
#include "profiles/prof_lib.h"
#include "shell/pgm_lib.h"
#include "tests/shell/temp_dir.h"
#include "tests/xrayc/err_catch.h"
#include "tests/xrayc/fsize_limit.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using testutil::errCode;

using Frame = xrayc::XCFrame<unsigned int>;

constexpr int kIntCode = 1109 << 16;

// Computing threads, the main thread included: a pool of n - 1 workers.
void useThreads(int n) {
    xrayc::thrTerminateGlobalThreadPool();
    xrayc::thrSetReadingThreads(0);
    if (n > 1) {
        ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(n - 1, false, false));
    }
    ASSERT_EQ(xrayc::thrGetComputingThreads(), n);
}

std::vector<std::string> readLines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

std::vector<std::string> gWarnings;
int keepWarning(int level, bool bEOW, const std::string& s) {
    gWarnings.push_back(std::to_string(level) + (bEOW ? "|" : "+") + s);
    return 0;
}

// A short noiseless synthetic run, made once for the suite in its temporary folder.
class IntRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = enterTempDir("int_lib_test", &old);
        opt.dir = ".";
        opt.name = "eng";
        opt.frames = 6;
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
        useThreads(1);
        gWarnings.clear();
    }
    void TearDown() override {
        intTerm();
        bgfTerm();
        xrayc::thrTerminateGlobalThreadPool();
        // a case that stopped early leaves no header overrides to the next
        const float unset[4] = {-9999.0f, -9999.0f, -9999.0f, -9999.0f};
        intoSetFrameOverrides(UNDEFINED, unset, -9999.0f, -9999.0f, -9999);
    }

    // A run of the generator's frame size with its frames queued: queue positions 0..nq-1.
    static FrameQueue* queueFrames(int ihalf, int nq) {
        intConstruct(opt.size, opt.size, ihalf, opt.frames, 3, 3, 3, 1, 0.02f, false);
        FrameQueue* q = intQueue();
        EXPECT_EQ(q->startQueue(genFrameName(opt, 0), "", 0.0, false), 0);
        while (q->qhi() < nq - 1) EXPECT_EQ(q->addFrame("", "", 0.0, true, false, 99, false), 0);
        EXPECT_EQ(q->qlo(), 0);
        return q;
    }

    static std::filesystem::path dir, old;
    static GenOptions opt;
    static GenPlan* plan;
};
std::filesystem::path IntRun::dir, IntRun::old;
GenOptions IntRun::opt;
GenPlan* IntRun::plan = nullptr;

// Makes a background of the frame size the running background.
Frame* setBackground(int n, uint32_t value, int log2len = 4) {
    auto f = std::make_unique<Frame>("BG", n, n);
    f->set(value);
    bgfFrame()->setFrame(std::move(f));
    bgfFrame()->setLog2Length(log2len);
    return bgfFrame()->frame();
}

// ============================================================ lifecycle

TEST_F(IntRun, ConstructionSizesQueueAndModelThreshold) {
    struct Case {
        int nframes;
        float thresh;
        int wantMax;
        float wantThr;
    };
    const Case kCases[] = {
        {0, 0.02f, 1, 0.02f}, {-5, 1.0f, 1, 0.02f}, {7, 1e-7f, 7, 0.0f},  {3, -0.5f, 3, 0.02f},
        {1, 40.0f, 1, 0.02f}, {2, -1e-7f, 2, 0.0f}, {4, 1e-6f, 4, 0.02f},  // the limit itself keeps
                                                                           // the fraction
    };
    for (const Case& c : kCases) {
        intConstruct(64, 48, 2, c.nframes, 3, 4, 5, 2, c.thresh, true);
        ASSERT_NE(intQueue(), nullptr);
        EXPECT_EQ(intQueue()->qmaxframes(), c.wantMax) << c.nframes;
        EXPECT_EQ(intQueue()->qhalf(), 2);
        ASSERT_NE(intModels(), nullptr);
        EXPECT_EQ(intModels()->thrfrac(), c.wantThr) << c.thresh;
        EXPECT_EQ(intModels()->nprofiles(), 2);
        EXPECT_TRUE(intModels()->blend());
        EXPECT_EQ(intModels()->profile(0).profxhalf(), 3);
        EXPECT_EQ(intModels()->profile(0).profyhalf(), 4);
        EXPECT_EQ(intModels()->profile(0).profzhalf(), 5);
        void* const lock = intReflectionMutex();
        EXPECT_NE(lock, nullptr);
        intTerm();
        EXPECT_EQ(intQueue(), nullptr);
        EXPECT_EQ(intModels(), nullptr);
        // the lock outlives the run: a worker finishing a spot at the end may still take it
        EXPECT_EQ(intReflectionMutex(), lock);
    }
}

// A run starts from the state the process's first run met, whatever the run before left: the
// run values, the spot sizes, the spot-size estimate's previous size, the environment switches
// read once a run, the step times and the parts of the sources. Only the frame normalisation
// target goes on to the next run, until intResetFrameNorm.
TEST_F(IntRun, ASecondRunStartsAsTheFirstDidButForTheNormalisationTarget) {
    intResetFrameNorm();
    intConstruct(64, 64, 1, 5, 3, 3, 3, 1, 0.02f, false);
    ASSERT_NE(intState().prepare, nullptr);
    // the frame step's part is made at its first use, after the initial passes
    EXPECT_EQ(intState().step, nullptr);
    const IntRunState fresh;
    const IntSpotSizes freshSizes;

    // everything a run writes, as a run that went wrong half way leaves it
    IntState& st = intState();
    st.run.reduceBGSum = st.run.hklf5BatchNumber = st.run.forceSingleThreaded = true;
    st.run.nFit = 12;
    st.run.avgDLambda.az(0) = 0.5f;
    st.run.nominalXSmear = 2.0f;
    st.mSpotSizes.m_adjIOvSig.az(1) = 3.0;
    st.spotSize.prevSize.az(2) = 1.5;
    st.spotSize.iPrint = 1;
    st.iBigConvolver = 1;
    st.smallConvolver[0] = 0;
    intStepTimes().frames = 4;
    ASSERT_NE(intState().step, nullptr);
    intComputeVNorm(true, 1.0f, 1.0f, 1.0f, 1.0f, 250);  // the run's first frame sets the target
    ASSERT_EQ(intNormTarget(), 250.0f);

    intTerm();
    EXPECT_EQ(intQueue(), nullptr);
    EXPECT_EQ(intModels(), nullptr);
    EXPECT_EQ(intState().step, nullptr);
    intConstruct(64, 64, 1, 5, 3, 3, 3, 1, 0.02f, false);
    const IntState& again = intState();
    EXPECT_EQ(again.step, nullptr);
    EXPECT_EQ(again.run.reduceBGSum, fresh.reduceBGSum);
    EXPECT_EQ(again.run.hklf5BatchNumber, fresh.hklf5BatchNumber);
    EXPECT_EQ(again.run.forceSingleThreaded, fresh.forceSingleThreaded);
    EXPECT_EQ(again.run.nFit, fresh.nFit);
    EXPECT_EQ(again.run.avgDLambda.az(0), fresh.avgDLambda.az(0));
    EXPECT_EQ(again.run.nominalXSmear, fresh.nominalXSmear);
    EXPECT_EQ(again.mSpotSizes.m_adjIOvSig.az(1), freshSizes.m_adjIOvSig.az(1));
    EXPECT_EQ(again.spotSize.prevSize.az(2), 0.0);
    EXPECT_EQ(again.spotSize.iPrint, -1);
    EXPECT_EQ(again.iBigConvolver, -1);
    EXPECT_EQ(again.smallConvolver[0], 1);
    EXPECT_EQ(intStepTimes().frames, 0);
    EXPECT_NE(intQueue(), nullptr);
    EXPECT_NE(intState().step, nullptr);
    // a beam-monitor run after the first normalises to the first run's target
    EXPECT_EQ(intNormTarget(), 250.0f);
    EXPECT_FLOAT_EQ(intComputeVNorm(true, 1.0f, 1.0f, 1.0f, 1.0f, 500), 0.5f);
    intResetFrameNorm();
    EXPECT_LT(intNormTarget(), -9990.0f);
}

TEST_F(IntRun, TheRunsEndEndsThirdPartialityPlotWithTheModelledBins) {
    intConstruct(64, 64, 1, 5, 3, 3, 3, 1, 0.02f, false);
    Models* m = intModels();
    for (int i = 0; i < Models::NZBINS; ++i) {
        m->m_avz[i] = 0.1 * (i - 7);
        m->m_avi[i] = 0.05 * i;
    }
    // different half-widths above and below the peak show which one each bin takes
    m->m_hw_u = 0.3;
    m->m_hw_l = 0.05;
    m->m_xoff = 0.0;
    ASSERT_TRUE(intOpenPartialityPlots());
    ASSERT_NE(intPartialityFile(2), nullptr);
    intFinishPartialityPlots();
    EXPECT_EQ(intPartialityFile(0), nullptr);
    intTerm();

    for (const char* f : {"partials.plt", "partial2.plt"})
        EXPECT_EQ(readLines(f), (std::vector<std::string>{"!@!S0", "!@!M."})) << f;
    const std::vector<std::string> l = readLines("partial3.plt");
    ASSERT_EQ(l.size(), 2u + 15u + 3u + 15u);
    EXPECT_EQ(l[0], "!@!S0");
    EXPECT_EQ(l[2], " -0.7000,   0.000");
    EXPECT_EQ(l[16], "  0.7000,   0.700");
    EXPECT_EQ(l[17], "!@!P");
    EXPECT_EQ(l[18], "S1");
    EXPECT_EQ(l[19], "!@!M+");
    for (int i = 0; i < 15; ++i) {
        const double z = 0.1 * (i - 7);
        double zr = 0, p = 0;
        ASSERT_EQ(std::sscanf(l[20 + i].c_str(), "%lf,%lf", &zr, &p), 2) << l[20 + i];
        EXPECT_NEAR(zr, z, 5e-5);
        const double want = zFPeakPartiality(z >= 0 ? 0.3 : 0.05, 0.0, z, 0);
        EXPECT_NEAR(p, want, 5e-4) << z;
    }
    // a rocking curve: rising through one half at the peak
    double prev = -1;
    for (int i = 0; i < 15; ++i) {
        double zr = 0, p = 0;
        std::sscanf(l[20 + i].c_str(), "%lf,%lf", &zr, &p);
        EXPECT_GE(p, prev) << i;
        if (i == 7) {
            EXPECT_NEAR(p, 0.5, 1e-3);
        }
        prev = p;
    }
}

// Plots that cannot be completed at the end of a run (a full disk, here a file-size limit): the
// error names the plot and the system's reason, and none of the three replaces the earlier one.
TEST_F(IntRun, APartialityPlotThatCannotBeWrittenIsNamedAndKeepsTheEarlierSet) {
    const char* const kPlots[] = {"partials.plt", "partial2.plt", "partial3.plt"};
    for (const char* f : kPlots) std::ofstream(f) << "earlier " << f;
    intConstruct(64, 64, 1, 5, 3, 3, 3, 1, 0.02f, false);
    ASSERT_TRUE(intOpenPartialityPlots());
    std::string what = "no error";
    {
        // the heads of the first two fit, the bins of the third do not
        const testutil::FileSizeLimit limit(100);
        ASSERT_TRUE(limit.set());
        try {
            intFinishPartialityPlots();
        } catch (const xrayc::XCErr& e) {
            what = e.what();
        }
    }
    intTerm();
    EXPECT_NE(what.find("Can't write partiality plot file "), std::string::npos) << what;
    EXPECT_NE(what.find("partial3.plt: File too large"), std::string::npos) << what;
    for (const char* f : kPlots) {
        std::ifstream is(f);
        std::string line;
        std::getline(is, line);
        EXPECT_EQ(line, std::string("earlier ") + f);
        std::filesystem::remove(f);
    }
    for (const auto& e : std::filesystem::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos) << e.path();
}

TEST_F(IntRun, TermWithoutPlotsWritesNoPlotFile) {
    std::remove("partials.plt");
    std::remove("partial3.plt");
    intConstruct(64, 64, 1, 5, 3, 3, 3, 1, 0.02f, false);
    intTerm();
    EXPECT_FALSE(std::filesystem::exists("partials.plt"));
    EXPECT_FALSE(std::filesystem::exists("partial3.plt"));
}

TEST_F(IntRun, EmptyQueuePositionIsABoundsErrorWithTheEngineCode) {
    intConstruct(64, 64, 1, 5, 3, 3, 3, 1, 0.02f, false);
    setBackground(64, 0);
    std::string msg;
    EXPECT_EQ(errCode([] { intMergeActiveMask(intQueue(), 0); }, &msg), 72679429);
    EXPECT_NE(msg.find("Frame number out of queue bounds"), std::string::npos) << msg;
    EXPECT_EQ(errCode([] { intUpdateBG(intQueue(), 0, 0, 1.0f, 0.5f, keepWarning); }),
              kIntCode + 5);
}

// ============================================================ frame intake

// Writes a series of n generator frames named name_01_0001.qfrm ..., each header patched
// first; the name of the first frame.
std::string writeSeries(const GenOptions& base, const std::string& name, int n,
                        const std::function<void(int, xrayc::XCHdr*)>& patch) {
    GenOptions o = base;
    o.name = name;
    o.frames = n;
    const GenPlan p = genPlan(o);
    genStartNoise(p);
    Frame frame(o.name, o.size, o.size);
    for (int i = 0; i < n; ++i) {
        genRenderFrame(p, i, &frame);
        patch(i, &frame.header());
        genWriteFrame(p, i, &frame);
    }
    return genFrameName(o, 0);
}

// Omega of frame i of a scan from omega 0 whose frames have the given increments: a series
// whose starts follow its steps.
void putStart(xrayc::XCHdr* h, const std::vector<float>& increments, int i) {
    float a[4] = {0, 0, 0, 0};
    h->get(xrayc::hdrANGLES, a, 4);
    a[1] = 0.0f;
    for (int j = 0; j < i; ++j) a[1] += increments[static_cast<size_t>(j)];
    h->put(xrayc::hdrANGLES, a, 4);
}

void putMonitor(xrayc::XCHdr* h, int counts) {
    const int v[2] = {0, counts};
    h->put(xrayc::hdrNCOUNTS2, v, 2);
}

// Takes in a series with a queue of half-width 1: the first frame by the start, then each
// later one by a frame step; the normalisation of every frame as it came in. widnom: the run's
// nominal frame width.
std::vector<float> intakeNorms(const GenOptions& o, const std::string& first, int n,
                               const IntInOpt& in, float widnom = 0.5f) {
    intConstruct(o.size, o.size, 1, n, 3, 3, 3, 1, 0.02f, false);
    FrameQueue* q = intQueue();
    std::vector<float> norms;
    EXPECT_EQ(intStartQueue(first, "", 0.0, widnom, 1.0f, in), 0);
    norms.push_back(q->getNorm(q->qhi()));
    for (int i = 1; i < n; ++i) {
        float time = 0, width = 0;
        SangAngles sangs{};
        int nrows = 0, ncols = 0, mon = -1;
        EXPECT_EQ(intAddFrame("", "", in, widnom, 1.0f, n - i, q, &time, &sangs, &width, &nrows,
                              &ncols, &mon),
                  0);
        EXPECT_EQ(nrows, o.size);
        norms.push_back(q->getNorm(q->qhi()));
    }
    return norms;
}

TEST_F(IntRun, FrameNormalisationByMonitorTimingOrNone) {
    struct Case {
        const char* what;
        bool beamMon, timing;
        std::vector<int> counts;
        std::vector<float> secs, widths, want;
        float target;
    };
    const Case kCases[] = {
        {"monitor",
         true,
         false,
         {1000, 800, 1250, 0},
         {10, 10, 10, 10},
         {.5f, .5f, .5f, .5f},
         {1, 1.25f, 0.8f, 1},
         1000},
        {"monitor starting at 0",
         true,
         false,
         {0, 800, 1000, 0},
         {10, 10, 10, 10},
         {.5f, .5f, .5f, .5f},
         {1, 1, 1, 1},
         0},
        // 10 s over 0.5 degrees: 20 s a degree; 12 s over 0.5: 20 / 24; a scan to lower
        // angles by its absolute width
        {"timing",
         false,
         true,
         {0, 0, 0, 0},
         {10, 12, 5, 10},
         {-.5f, -.5f, -.5f, -.25f},
         {1, 20.0f / 24, 2, 0.5f},
         20},
        {"neither",
         false,
         false,
         {500, 900, 0, 7},
         {10, 12, 5, 10},
         {.5f, .5f, .3f, .5f},
         {1, 1, 1, 1},
         -9999},
    };
    int k = 0;
    for (const Case& c : kCases) {
        const std::string first =
            writeSeries(opt, "norm" + std::to_string(k++), 4, [&](int i, xrayc::XCHdr* h) {
                putMonitor(h, c.counts[i]);
                h->put(xrayc::hdrCUMULATIVE, c.secs[i]);
                h->put(xrayc::hdrELAPSED_REQ, c.secs[i]);
                h->put(xrayc::hdrINCREMENT, c.widths[i]);
                h->put(xrayc::hdrRANGE, std::fabs(c.widths[i]));
                putStart(h, c.widths, i);
            });
        intResetFrameNorm();
        // timing normalises from the first frame that is taken in with the switch on
        intSetAccurateTiming(c.timing);
        IntInOpt in;
        in.bBeamMon = c.beamMon;
        in.nFrames = 4;
        const std::vector<float> got = intakeNorms(opt, first, 4, in, c.widths[0]);
        ASSERT_EQ(got.size(), 4u);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << c.what << " " << i;
        EXPECT_FLOAT_EQ(intNormTarget(), c.target) << c.what;
        intTerm();
    }
    intResetFrameNorm();
    EXPECT_EQ(intNormTarget(), -9999.0f);
    EXPECT_FALSE(intAccurateTiming());
}

TEST_F(IntRun, LinearScaleOfEveryFrameMustMatchTheRun) {
    struct Case {
        float linear;  // of the third frame
        int want;
        const char* text;  // of a refusal: the values told apart
    };
    const Case kCases[] = {{1.0f, 0, ""},
                           {1.0000005f, 0, ""},
                           {0.9999995f, 0, ""},
                           {1.00001f, kIntCode + 12, "LINEAR 1.00001, the run's 1"},
                           {1.0000015f, kIntCode + 12, "LINEAR 1.0000015, the run's 1"}};
    int k = 0;
    for (const Case& c : kCases) {
        const std::string first =
            writeSeries(opt, "lin" + std::to_string(k++), 3, [&](int i, xrayc::XCHdr* h) {
                const float lin[2] = {i == 2 ? c.linear : 1.0f, 0.0f};
                h->put(xrayc::hdrLINEAR, lin, 2);
            });
        IntInOpt in;
        in.nFrames = 3;
        std::string msg;
        const int code = errCode([&] { intakeNorms(opt, first, 3, in); }, &msg);
        EXPECT_EQ(code, c.want) << c.linear << " " << msg;
        if (c.want) {
            EXPECT_NE(msg.find("Linear scale in frame doesn't match that from first frame in run"),
                      std::string::npos);
            // the frame and the item named
            EXPECT_NE(msg.find("lin" + std::to_string(k - 1) + "_01_0003.qfrm " + c.text),
                      std::string::npos)
                << msg;
        }
        intTerm();
    }
    // the run's own scale is what frames are held to
    const std::string first = writeSeries(opt, "lin2", 2, [](int, xrayc::XCHdr* h) {
        const float lin[2] = {2.0f, 0.0f};
        h->put(xrayc::hdrLINEAR, lin, 2);
    });
    IntInOpt in;
    in.nFrames = 2;
    EXPECT_EQ(errCode([&] { intakeNorms(opt, first, 2, in); }), kIntCode + 12);
    intTerm();
    in.fLinearScale = 2.0f;
    EXPECT_EQ(errCode([&] { intakeNorms(opt, first, 2, in); }), 0);
}

// A frame of no width, or one scanned the other way than the run, would have its reflections
// predicted over the wrong angles: the intake refuses it, naming it, wherever it comes.
TEST_F(IntRun, IncrementOfEveryFrameMustBeUsableForTheRun) {
    struct Case {
        const char* what;
        float widnom;     // the run's nominal width
        int at;           // frame given the increment
        float increment;  // of that frame; the others have widnom
        int want;
    };
    const Case kCases[] = {
        {"same width", 0.5f, 2, 0.5f, 0},
        {"another width of the same sense", 0.5f, 2, 0.25f, 0},
        {"scan to lower angles", -0.5f, 1, -0.25f, 0},
        {"no width in a later frame", 0.5f, 2, 0.0f, kIntCode + 15},
        {"no width in the first frame", 0.5f, 0, 0.0f, kIntCode + 15},
        {"against the run", 0.5f, 2, -0.5f, kIntCode + 15},
        {"against a run to lower angles", -0.5f, 1, 0.5f, kIntCode + 15},
    };
    int k = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string name = "inc" + std::to_string(k++);
        std::vector<float> increments(3, c.widnom);
        increments[static_cast<size_t>(c.at)] = c.increment;
        const std::string first = writeSeries(opt, name, 3, [&](int i, xrayc::XCHdr* h) {
            h->put(xrayc::hdrINCREMENT, increments[static_cast<size_t>(i)]);
            putStart(h, increments, i);
        });
        IntInOpt in;
        in.nFrames = 3;
        std::string msg;
        EXPECT_EQ(errCode([&] { intakeNorms(opt, first, 3, in, c.widnom); }, &msg), c.want) << msg;
        if (c.want) {
            std::ostringstream named;
            named << name << "_01_000" << c.at + 1 << ".qfrm INCREME " << c.increment;
            EXPECT_NE(msg.find(named.str()), std::string::npos) << msg;
        }
        intTerm();
    }
}

// A frame from elsewhere in the scan (copied over a frame's name, at rest or while the run
// reads) would have its spots put at its slot's angles: the intake refuses a frame whose scan
// start does not follow the frame before it by that frame's step, naming it with the angle
// found and the one expected. A scan angle the run gives is not judged by the frames' own.
TEST_F(IntRun, ScanStartOfEveryFrameMustFollowTheFrameBefore) {
    struct Case {
        const char* what;
        int axis;            // the header's AXIS: 2 omega, 3 phi
        float start0, step;  // the frames' scan
        int at;              // frame whose start is moved
        float moveBy;        // by this much
        float givenStart;    // the scan angle given, -9999 for none
        int want;
        const char* text;  // of a refusal: the frame, the angles found and expected
    };
    const Case kCases[] = {
        {"a scan that follows", 2, -1.5f, 0.5f, 2, 0.0f, -9999.0f, 0, ""},
        {"a start off by a twentieth of the step", 2, -1.5f, 0.5f, 2, 0.025f, -9999.0f, 0, ""},
        {"a scan to lower angles", 2, 1.0f, -0.25f, 1, 0.0f, -9999.0f, 0, ""},
        {"a phi scan through 180", 3, 179.5f, 0.5f, 2, 0.0f, -9999.0f, 0, ""},
        {"a frame from further on", 2, -1.5f, 0.5f, 1, 19.5f, -9999.0f, kIntCode + 17,
         "sc4_01_0002.qfrm omega 18.5, expected -1"},
        {"a frame from before", 2, -1.5f, 0.5f, 2, -0.5f, -9999.0f, kIntCode + 17,
         "sc5_01_0003.qfrm omega -1, expected -0.5"},
        {"a phi scan's frame off by a fifth of the step", 3, 10.0f, 0.5f, 2, 0.1f, -9999.0f,
         kIntCode + 17, "sc6_01_0003.qfrm phi 11.1, expected 11"},
        {"the scan start given", 2, -1.5f, 0.5f, 1, 19.5f, -1.5f, 0, ""},
    };
    int k = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string first =
            writeSeries(opt, "sc" + std::to_string(k++), 3, [&](int i, xrayc::XCHdr* h) {
                float a[4] = {0, 0, 0, 0};
                h->get(xrayc::hdrANGLES, a, 4);
                const int scan = c.axis == 3 ? 2 : 1;
                a[scan] = c.start0 + static_cast<float>(i) * c.step + (i == c.at ? c.moveBy : 0);
                h->put(xrayc::hdrANGLES, a, 4);
                h->put(xrayc::hdrAXIS, c.axis);
                h->put(xrayc::hdrINCREMENT, c.step);
                h->put(xrayc::hdrRANGE, std::fabs(c.step));
            });
        const float angles[4] = {-9999.0f, c.givenStart, -9999.0f, -9999.0f};
        intoSetFrameOverrides(UNDEFINED, angles, -9999.0f, -9999.0f, -9999);
        IntInOpt in;
        in.nFrames = 3;
        std::string msg;
        EXPECT_EQ(errCode([&] { intakeNorms(opt, first, 3, in, c.step); }, &msg), c.want) << msg;
        if (c.want) {
            EXPECT_NE(msg.find("Scan angle of frame doesn't follow the previous frame"),
                      std::string::npos)
                << msg;
            EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
        }
        intTerm();
    }
}

// A frame replaced by another of the scan while the run reads the series is refused as it is
// taken in, and the frames before it stay as they were.
TEST_F(IntRun, AFrameReplacedWhileTheRunReadsIsRefusedAsItComesIn) {
    const float unset[4] = {-9999.0f, -9999.0f, -9999.0f, -9999.0f};
    intoSetFrameOverrides(UNDEFINED, unset, -9999.0f, -9999.0f, -9999);
    GenOptions o = opt;
    o.name = "swap";
    const std::string first = writeSeries(opt, "swap", 6, [](int, xrayc::XCHdr*) {});
    IntInOpt in;
    in.nFrames = 6;
    intConstruct(opt.size, opt.size, 1, 6, 3, 3, 3, 1, 0.02f, false);
    FrameQueue* q = intQueue();
    ASSERT_EQ(intStartQueue(first, "", 0.0, 0.5f, 1.0f, in), 0);
    float time = 0, width = 0;
    SangAngles sangs{};
    int nrows = 0, ncols = 0, mon = 0;
    ASSERT_EQ(
        intAddFrame("", "", in, 0.5f, 1.0f, 5, q, &time, &sangs, &width, &nrows, &ncols, &mon), 0);
    // the acquisition writes the sixth frame under the third's name
    std::filesystem::copy_file(genFrameName(o, 5), genFrameName(o, 2),
                               std::filesystem::copy_options::overwrite_existing);
    std::string msg;
    EXPECT_EQ(errCode(
                  [&] {
                      intAddFrame("", "", in, 0.5f, 1.0f, 4, q, &time, &sangs, &width, &nrows,
                                  &ncols, &mon);
                  },
                  &msg),
              kIntCode + 17)
        << msg;
    EXPECT_NE(msg.find("swap_01_0003.qfrm omega 1, expected -0.5"), std::string::npos) << msg;
}

TEST_F(IntRun, IntakeStoresFrameValuesAndFullScaleRecord) {
    const std::string first = writeSeries(opt, "vals", 3, [](int i, xrayc::XCHdr* h) {
        // two exposures a frame
        const int nexp5[5] = {2, i == 1 ? 12000 : 35, 0, 1, 0};
        h->put(xrayc::hdrNEXP5, nexp5, 5);
        const float autorng[5] = {0, 0, i == 2 ? 2.5f : 1500.0f, 0, 0};
        h->put(xrayc::hdrAUTORNGE, autorng, 5);
        putMonitor(h, 100 + i);
    });
    intsAccumFullScaleStats(0, nullptr);
    IntInOpt in;
    in.nFrames = 3;
    intConstruct(opt.size, opt.size, 1, 3, 3, 3, 3, 1, 0.02f, false);
    FrameQueue* q = intQueue();
    ASSERT_EQ(intStartQueue(first, "", 0.0, 0.5f, 1.0f, in), 0);
    EXPECT_EQ(q->getADBias(q->qhi()), 35.0f);
    EXPECT_EQ(q->getRescan(q->qhi()), 1.0f);
    const float wantBias[3] = {35, 120, 35}, wantRescan[3] = {1, 1, 2.5f};
    for (int i = 1; i < 3; ++i) {
        float time = 0, width = 0;
        SangAngles sangs{};
        int nrows = 0, ncols = 0, mon = 0;
        ASSERT_EQ(intAddFrame("", "", in, 0.5f, 1.0f, 3 - i, q, &time, &sangs, &width, &nrows,
                              &ncols, &mon),
                  0);
        EXPECT_EQ(mon, 100 + i);
        EXPECT_EQ(time, static_cast<float>(genSeconds(opt)));
        EXPECT_EQ(width, static_cast<float>(opt.width));
        EXPECT_EQ(ncols, opt.size);
        EXPECT_NEAR(sangs.m_omega, (i - 1.5) * opt.width, 1e-6);  // the sweep centred on 0
        EXPECT_EQ(q->getADBias(q->qhi()), wantBias[i]) << i;
        EXPECT_EQ(q->getRescan(q->qhi()), wantRescan[i]) << i;
        EXPECT_EQ(q->getCoincidenceCorrection(q->qhi()), 1.0f);
        EXPECT_EQ(q->getFullScale(q->qhi()), 2147483647);  // a counting detector
    }
    // two exposures of the largest ceiling do not wrap around
    int lo = 0, hi = 0;
    std::string loName, hiName;
    intsGetFullScaleStats(&lo, &hi, &loName, &hiName);
    EXPECT_EQ(lo, 2147483647);
    EXPECT_EQ(hi, 2147483647);
    EXPECT_EQ(loName, "vals_01_0001.qfrm");
    EXPECT_EQ(hiName, "vals_01_0001.qfrm");
}

// Frames whose headers hold other scan settings, given their own through the overrides: every
// frame in the window holds the overridden angles at every step of the run, its last steps too,
// when the queue only slides and its newest frame is taken in again; and overrides equal to the
// header leave every frame as the run without them sees it.
TEST_F(IntRun, OverridesHoldForEveryFrameUntilTheRunsEnd) {
    constexpr int n = 6;
    // the generator's sweep of 0.5 degrees a frame from -1.5 degrees, in axis 2 (omega)
    const float trueStart = -0.5f * n * 0.5f, trueWidth = 0.5f;
    struct Case {
        const char* what;
        bool wrongHeaders;  // headers of a phi scan from 0 of 0.25 a frame, omega 7
        float omega, width;
        int axis;
    };
    const Case kCases[] = {
        {"other headers, the true scan given", true, trueStart, trueWidth, OMG},
        {"the header's own start", false, trueStart, -9999.0f, UNDEFINED},
        {"no override", false, -9999.0f, -9999.0f, UNDEFINED},
    };
    int k = 0;
    for (const Case& c : kCases) {
        const std::string first =
            writeSeries(opt, "ovr" + std::to_string(k++), n, [&](int, xrayc::XCHdr* h) {
                if (!c.wrongHeaders) return;
                const float angles[4] = {3.0f, 7.0f, 0.0f, 0.0f};
                h->put(xrayc::hdrANGLES, angles, 4);
                h->put(xrayc::hdrSTART, 0.0f);
                h->put(xrayc::hdrINCREMENT, 0.25f);
                h->put(xrayc::hdrRANGE, 0.25f);
                h->put(xrayc::hdrAXIS, 3);
            });
        const float angles[4] = {c.wrongHeaders ? 0.0f : -9999.0f, c.omega,
                                 c.wrongHeaders ? 0.0f : -9999.0f, -9999.0f};
        intoSetFrameOverrides(static_cast<IntAxis>(c.axis), angles, c.width, -9999.0f, -9999);
        for (int half : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.what) + ", half-width " + std::to_string(half));
            IntInOpt in;
            in.nFrames = n;
            intConstruct(opt.size, opt.size, half, n, 3, 3, 3, 1, 0.02f, false);
            FrameQueue* q = intQueue();
            ASSERT_EQ(intStartQueue(first, "", 0.0, trueWidth, 1.0f, in), 0);
            // as the frame step: the end of the data forced once the last frames are queued
            int steps = 0;
            for (int iframe = 0; iframe < n + 5; ++iframe) {
                if (n <= iframe + q->qhalf()) q->forceEOF();
                float time = 0, width = 0;
                SangAngles sangs{};
                int nrows = 0, ncols = 0, mon = 0;
                if (intAddFrame("", "", in, trueWidth, 1.0f, std::max(n - iframe - half, 0), q,
                                &time, &sangs, &width, &nrows, &ncols, &mon) != 0)
                    break;
                ++steps;
                EXPECT_FLOAT_EQ(width, trueWidth);
                for (int j = q->qlo(); j <= q->qhi(); ++j) {
                    const xrayc::XCHdr& h = q->pframe(j)->header();
                    const int number = h.geti(xrayc::hdrNUMBER) - 1;
                    float a[4] = {0, 0, 0, 0};
                    h.get(xrayc::hdrANGLES, a, 4);
                    EXPECT_NEAR(a[1], trueStart + number * trueWidth, 1e-5)
                        << "frame " << number << " at step " << iframe;
                    EXPECT_EQ(h.geti(xrayc::hdrAXIS), OMG);
                    if (j == q->qhi()) {
                        EXPECT_FLOAT_EQ(sangs.m_omega, a[1]);
                    }
                }
                q->setProcessed(0);
            }
            EXPECT_EQ(steps, n) << "every frame integrated once";
            intTerm();
        }
    }
}

// Only -1 with the queue past its data and nothing left in its window is the end of the frames;
// a step failing while a frame still waits to be integrated is not, even once the frames to read
// are all read.
TEST_F(IntRun, EndOfDataOnlyOnceTheQueueHasNothingLeftToIntegrate) {
    EXPECT_FALSE(intIsEndOfData(-1));  // no run
    const std::string first = writeSeries(opt, "eod", 2, [](int, xrayc::XCHdr*) {});
    IntInOpt in;
    in.nFrames = 2;
    intConstruct(opt.size, opt.size, 1, 2, 3, 3, 3, 1, 0.02f, false);
    FrameQueue* q = intQueue();
    ASSERT_EQ(intStartQueue(first, "", 0.0, 0.5f, 1.0f, in), 0);
    EXPECT_FALSE(intIsEndOfData(-1));  // the data goes on
    q->forceEOF();
    EXPECT_FALSE(intIsEndOfData(-1));  // the first frame not yet integrated
    q->setProcessed(0);
    EXPECT_TRUE(intIsEndOfData(-1));
    for (int rc : {0, 1, -9999, kIntCode + 12}) EXPECT_FALSE(intIsEndOfData(rc)) << rc;
    intTerm();
    EXPECT_FALSE(intIsEndOfData(-1));
}

TEST_F(IntRun, EndOfDataIsReturnedAndQueueCanBeRemade) {
    const std::string first = writeSeries(opt, "end", 2, [](int, xrayc::XCHdr*) {});
    IntInOpt in;
    in.nFrames = 5;
    intConstruct(opt.size, opt.size, 1, 5, 3, 3, 3, 1, 0.02f, false);
    FrameQueue* q = intQueue();
    ASSERT_EQ(intStartQueue(first, "", 0.0, 0.5f, 1.0f, in), 0);
    float time = 0, width = 0;
    SangAngles sangs{};
    int nrows = 0, ncols = 0, mon = 0;
    int r = 0, added = 0;
    // the queue ends the run once the frame steps have processed what it holds
    for (q->setProcessed(0); added < 10; ++added) {
        r = intAddFrame("", "", in, 0.5f, 1.0f, 5, q, &time, &sangs, &width, &nrows, &ncols, &mon);
        if (r != 0) break;
        q->setProcessed(0);
    }
    EXPECT_NE(r, 0);
    EXPECT_LE(added, 2);

    intReconstructQueue(64, 32, 3, 0);
    ASSERT_NE(intQueue(), nullptr);
    EXPECT_EQ(intQueue()->qhalf(), 3);
    EXPECT_EQ(intQueue()->qmaxframes(), 1);
    EXPECT_EQ(intQueue()->pLRU()->m_frame.nx(), 32);
}

// ============================================================ mask merge

// The merge's slices are contiguous and cover the frame: even at first, then of any length as
// the threads' speeds make them, and the merged frame is the same whatever they are.
TEST_F(IntRun, MergeSlicesCoverTheFrameAndAgreeAtAnyThreadCountAndSplit) {
    const int n = 1000;  // 10^6 pixels
    Frame bg("BG", n, n), frame("F", n, n);
    Frame want("W", n, n);
    for (int i = 0; i < n * n; ++i) {
        const uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
        bg.data()[i] = (h >> 7) % 5 == 0 ? 0x80000000u | (h & 0xFFFF) : (h & 0x7FFFFFFF);
        frame.data()[i] = (h >> 3) % 7 == 0 ? 0xFFFFFFFFu : h % 1000;
        want.data()[i] = static_cast<int32_t>(bg.data()[i]) < 0 ? 0xFFFFFFFFu : frame.data()[i];
    }
    struct Case {
        int threads;
        std::vector<double> shares;
        std::vector<int> edges;  // slice starts and the end
    };
    const Case kCases[] = {
        {1, {}, {}},
        {2, {}, {0, 500000, 1000000}},
        {3, {}, {0, 333333, 666666, 1000000}},
        {7, {}, {0, 142857, 285714, 428571, 571428, 714285, 857142, 1000000}},
        {3, {1, 2, 1}, {0, 250000, 750000, 1000000}},
        {3, {0, 1, 0}, {0, 1, 999999, 1000000}},  // every slice keeps a pixel
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.threads);
        useThreads(c.threads);
        intSetMergeShares(c.shares);
        Frame f(frame);
        intMergeActiveMaskAll(&f, &bg);
        EXPECT_TRUE(std::equal(f.data(), f.data() + f.nEl(), want.data()));
        int ns = -1;
        const intMergeActiveMaskPixelsThread* r = intMergeActiveMaskRecords(&ns);
        ASSERT_EQ(ns, c.edges.empty() ? 0 : static_cast<int>(c.edges.size()) - 1);
        for (int k = 0; k < ns; ++k) {
            EXPECT_EQ(r[k].m_iFrom, c.edges[k]) << k;
            EXPECT_EQ(r[k].m_iTo, c.edges[k + 1]) << k;
            EXPECT_TRUE(r[k].m_bHasResult);
            EXPECT_EQ(r[k].m_p, &f);
        }
    }
    intSetMergeShares({});
}

// The merge passes over runs of pixels with an active background: a lone inactive pixel at the
// start or end of such a run, in a slice's last short run or in the frame's tail, is still found.
TEST_F(IntRun, MergeFindsLoneInactivePixelsAmongActiveOnes) {
    const int nx = 1001, ny = 7;  // 7007 pixels: no slice or tail falls on a round boundary
    const int kLone[] = {0, 63, 64, 127, 1000, 1001, 2335, 2336, 3456, 4671, 4672, 7005, 7006};
    Frame bg("BG", ny, nx), frame("F", ny, nx), want("W", ny, nx);
    bg.set(0x00001234u);
    for (int i = 0; i < nx * ny; ++i) frame.data()[i] = static_cast<uint32_t>(i % 977);
    for (int i : kLone) bg.data()[i] = 0x80000000u | static_cast<uint32_t>(i);
    for (int i = 0; i < nx * ny; ++i)
        want.data()[i] = static_cast<int32_t>(bg.data()[i]) < 0 ? 0xFFFFFFFFu : frame.data()[i];
    for (int threads : {1, 2, 3, 7}) {
        useThreads(threads);
        Frame f(frame);
        intMergeActiveMaskAll(&f, &bg);
        for (int i = 0; i < nx * ny; ++i)
            ASSERT_EQ(f.data()[i], want.data()[i])
                << "pixel " << i << ", " << threads << " threads";
    }
}

TEST_F(IntRun, MergeOnlyExcludesAndNeverClearsAMark) {
    struct Case {
        const char* what;
        uint32_t bg, px, want;
    };
    const Case kCases[] = {
        {"inactive background", 0x80000000u, 123, 0xFFFFFFFFu},
        {"inactive background with a level", 0x80001234u, 0, 0xFFFFFFFFu},
        {"active background", 0x00001234u, 123, 123},
        {"topped background is active", 0x7FFFFFFFu, 55, 55},
        {"excluded pixel stays excluded", 0x00000100u, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"spot mark survives", 0x00000100u, 0x80000007u, 0x80000007u},
    };
    for (int threads : {1, 2}) {
        useThreads(threads);
        for (const Case& c : kCases) {
            Frame bg("BG", 3, 3), f("F", 3, 3);
            bg.set(c.bg);
            f.set(c.px);
            intMergeActiveMaskAll(&f, &bg);
            for (int i = 0; i < 9; ++i) EXPECT_EQ(f.data()[i], c.want) << c.what << threads;
        }
    }
    // a range merges only its own pixels
    Frame bg("BG", 1, 6), f("F", 1, 6);
    bg.set(0x80000000u);
    f.set(7);
    intMergeActiveMaskPixels(&f, &bg, 2, 4);
    const uint32_t want[6] = {7, 7, 0xFFFFFFFFu, 0xFFFFFFFFu, 7, 7};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f.data()[i], want[i]) << i;
}

TEST_F(IntRun, MergeWithoutAMatchingBackgroundIsAnError) {
    Frame f("F", 4, 4), bg("BG", 4, 5);
    EXPECT_EQ(errCode([&] { intMergeActiveMaskAll(&f, &bg); }), kIntCode + 14);
    EXPECT_EQ(errCode([&] { intMergeActiveMaskAll(&f, nullptr); }), kIntCode + 14);
}

TEST_F(IntRun, MergeIntoOnePositionOrIntoTheWholeQueue) {
    FrameQueue* q = queueFrames(3, 4);
    ASSERT_EQ(q->qhi(), 3);
    Frame* bg = setBackground(opt.size, 100 * 256);
    bg->data()[0] = 0x80000000u;
    bg->data()[5] = 0x80000000u;
    std::vector<uint32_t> first(4);
    for (int j = 0; j <= 3; ++j) first[j] = q->pframe(j)->data()[0];

    intMergeActiveMask(q, 5);  // beyond the newest: the newest only
    for (int j = 0; j <= 3; ++j) {
        EXPECT_EQ(q->pframe(j)->data()[0], j == 3 ? 0xFFFFFFFFu : first[j]) << j;
        EXPECT_EQ(q->pframe(j)->data()[5] == 0xFFFFFFFFu, j == 3) << j;
        EXPECT_NE(q->pframe(j)->data()[1], 0xFFFFFFFFu) << j;
    }
    intMergeActiveMask(q, 1);
    EXPECT_EQ(q->pframe(1)->data()[0], 0xFFFFFFFFu);
    EXPECT_EQ(q->pframe(0)->data()[0], first[0]);
    intMergeActiveMask(q, -9999);
    for (int j = 0; j <= 3; ++j) EXPECT_EQ(q->pframe(j)->data()[5], 0xFFFFFFFFu) << j;
}

// ============================================================ background step

TEST_F(IntRun, BackgroundStepClampsToTheQueueAndWarnsOfToppedPixels) {
    xrayc::frmSetEsdParams(xrayc::FRM_MULTIWIRE, 1.0f, 1.0f, 1.0f, 0, 1000000);
    xrayc::FrmQVarClass::frmQVarInit(1);
    FrameQueue* q = queueFrames(2, 3);
    for (int j = 0; j <= 2; ++j) q->pframe(j)->set(20);
    Frame* bg = setBackground(opt.size, 20 * 256);

    // nothing between the clamped ends: nothing added
    EXPECT_EQ(intUpdateBG(q, 2, 1, 1.0f, 0.5f, keepWarning), 0);
    EXPECT_EQ(intUpdateBG(q, 5, 9, 1.0f, 0.5f, keepWarning), 0);
    EXPECT_TRUE(gWarnings.empty());

    // three pixels whose running sum leaves 31 bits: topped on every frame they enter
    const uint32_t topB = 0x7FFFFF00u;
    for (int i : {10, 2000, 70000}) {
        bg->data()[i] = topB;
        for (int j = 0; j <= 2; ++j) q->pframe(j)->data()[i] = 0x7FFFFFu;
    }
    const int n = intUpdateBG(q, -4, 1, 1.0f, 0.5f, keepWarning);  // positions 0 and 1
    EXPECT_EQ(n, opt.size * opt.size);  // every pixel of the last frame agrees with the level
    ASSERT_EQ(gWarnings.size(), 2u);
    for (const std::string& w : gWarnings)
        EXPECT_EQ(w, "2|WARNING:  Background contains 3 topped pixels");
    EXPECT_EQ(bg->data()[10], 0x7FFFFFFFu);
    EXPECT_EQ(bg->data()[11], 20u * 256);
}

// ============================================================ spot profile parameters

// The synthetic run's crystal and detector as the engine sees them.
class IntProfile : public IntRun {
  protected:
    void SetUp() override {
        IntRun::SetUp();
        static const bool symm = [] {
            symmInit();
            return true;
        }();
        (void)symm;
        genPlan(opt);  // the process-wide frame and coordinate settings of the run
        xformSetBoxFactorSource(intsGetBoxFactor);
        const double dpix =
            xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(plan->distCm)));
        const double beam[2] = {plan->beamX, plan->beamY};
        const double det[6] = {0, 0, 0, 0, 0, 0}, zeros[4] = {0, 0, 0, 0}, tr[3] = {0, 0, 0};
        const int imap[1] = {1}, latt[1] = {0}, pg[1] = {1}, crysys[1] = {5}, mask[1] = {0};
        samp.init(1, dpix, 0.71073, 0.70930, 0.71359, 2.0, beam, plan->ort[0], det, zeros, tr, imap,
                  latt, pg, crysys, mask, nullptr, nullptr);
        phys.m_fPixPerCm = 81.92f;
        phys.m_fCmToGrid = 0.0f;
        phys.setUpMosaic(1, 1, opt.size, opt.size, nullptr, nullptr);
        sangs = SangAngles{0, 0, 0, 0, false, {0, 0, 0, 0}};
        axis.az(0) = 0;
        axis.az(1) = 0;
        axis.az(2) = 1;
        xrayc::XCVector<double> a(3, 0);
        sangComputeRotationAxis(sangs, &a);
        for (int i = 0; i < 3; ++i) axis.az(i) = static_cast<float>(a.az(i));
        Profile::setDefaultSize(4, 4, 4);
        unsetenv("ZENT$LARGER_CONVOLVER");
    }
    void TearDown() override {
        xformNominalXforms() = Xforms();
        xformXYZStretch(xrayc::DVector(3, 0), CoordXYRaw(), 0, sangs, 0, XformSpotParam(),
                        xrayc::FVector(3, 0, 0.0f, 0.0f, 0.0f), samp.sc_ori(0, 0), true, nullptr,
                        nullptr);
        Profile::setDefaultSize(4, 4, 4);
        IntRun::TearDown();
    }

    // The profile extent of a unit spot under the nominal transform of a spot of the given
    // size, sampled one spot size per voxel, per axis.
    xrayc::DVector spotScale(const IntInOpt& in, float width, const XformSpotParam& xs) {
        XformSpotParam unit = xs;
        for (int i = 0; i < 3; ++i) unit.m_spacing.az(i) = unit.m_profsize.az(i) = 1.0;
        Xforms x;
        float zw = 0;
        const xrayc::FVector none(3, 0, 0.0f, 0.0f, 0.0f);
        intComputeNominalProfileTransform(false, opt.size, opt.size, axis, sangs, in, phys, unit,
                                          none, width, samp.sc_ori(0, 0), &x, &zw);
        xrayc::DVector s(3, 0);
        x.xformProfileBounds(xrayc::DVector(3, 0, 1.0, 1.0, 1.0), &s);
        return s;
    }

    double pixDeg() const {
        const double d = samp.sc_ori(0, 0).m_d_pix;
        return 2 * std::atan(0.5 / d) * 180 / std::numbers::pi;
    }

    std::string checkSampling(bool wantSmall);

    SampCompound samp;
    PhysChar phys{xrayc::FRM_MIRAL};
    SangAngles sangs{};
    xrayc::FVector axis{3, 0};
};

struct SamplingCase {
    const char* what;
    float size[3];  // degrees
    float widnom;
    bool wide;
    bool adjusted[3];  // the plain spacing falls below the sampling limit
};

const SamplingCase kSamplingCases[] = {
    {"large spot: no axis adjusted", {20, 20, 20}, 0.5f, false, {false, false, false}},
    {"small spot", {0.3f, 0.3f, 0.3f}, 0.5f, false, {true, true, true}},
    {"wide frames keep z", {0.3f, 0.3f, 0.05f}, 2.0f, true, {true, true, true}},
    {"mixed axes", {20, 0.3f, 0.3f}, 1.0f, false, {false, true, true}},
};

// Checks the sampling of each case against the rule for the convolver flags in force; the
// failures, one per line (empty when all hold). In wide-frame mode z is never adjusted; an
// adjusted axis's spacing times convolver covers the limit exactly.
std::string IntProfile::checkSampling(bool wantSmall) {
    std::ostringstream bad;
    const int npts = 9;  // 2 * 4 + 1
    const double pad = 7.0 / 9.0;
    auto near = [&](double a, double b, double tol, const std::string& what) {
        if (!(std::fabs(a - b) <= tol)) bad << what << ": " << a << " != " << b << "\n";
    };
    for (const SamplingCase& c : kSamplingCases) {
        IntInOpt in;
        in.iRun = -1;
        in.bWide = c.wide;
        const xrayc::FVector size(3, 0, c.size[0], c.size[1], c.size[2]);
        XformSpotParam xs;
        intSetupSpotProfileParams(false, opt.size, opt.size, size, axis, sangs, in, phys, &samp,
                                  c.widnom, &xs, nullptr);
        int flags[3];
        intGetSmallConvolver(flags);
        const xrayc::DVector scale = spotScale(in, c.widnom, xs);
        const double ppd[3] = {c.size[0] / pixDeg(), c.size[1] / pixDeg(), c.size[2]};
        near(xs.m_pixToDeg, pixDeg(), 1e-12, c.what + std::string(" pixel degrees"));
        near(xs.m_frameToDeg, std::fabs(c.widnom), 0, c.what + std::string(" frame degrees"));
        for (int j = 0; j < 3; ++j) {
            const std::string what = c.what + std::string(" axis ") + std::to_string(j);
            if (flags[j] != (wantSmall ? 1 : 0)) bad << what << ": flag " << flags[j] << "\n";
            near(xs.m_spotsizePPD.az(j), ppd[j], 1e-9 * ppd[j], what + " size");
            near(xs.m_profsize.az(j), npts, 0, what + " box");
            const double plain = scale.az(j) * ppd[j] / (npts * pad);
            double shannon = scale.az(j) * 1.25 * (j == 2 ? std::fabs(c.widnom) : 1.0);
            if (flags[j] == 1) shannon *= 0.6;
            if ((plain < shannon) != c.adjusted[j]) bad << what << ": fixture\n";
            const double sp = xs.m_spacing.az(j), conv = xs.m_profconv.az(j);
            if (!c.adjusted[j] || (c.wide && j == 2)) {
                near(sp, plain, 1e-12 * plain, what + " plain spacing");
                near(conv, 1.0, 0, what + " plain convolver");
            } else if (flags[j] == 1) {
                // the spot padded by the limit on both sides, spread over the box
                near(sp, (scale.az(j) * ppd[j] + 2 * shannon) / npts, 1e-12 * sp, what + " small");
                near(sp * conv, shannon, 1e-12 * shannon, what + " small covers");
            } else {
                // the box grows by 2 (r - 1) voxels over its npts * pad
                const double r = shannon / plain;
                near(sp / plain, 1 + 2 * (r - 1) / (npts * pad), 1e-12, what + " grown");
                near(sp * conv, shannon, 1e-12 * shannon, what + " grown covers");
            }
        }
    }
    return bad.str();
}

TEST_F(IntProfile, SpacingAndConvolverFollowTheSamplingRule) {
    EXPECT_EQ(checkSampling(true), "");
}

// The variable is read once per process, so the larger convolver is tried in a fresh one.
TEST_F(IntProfile, AComponentEntryOfZeroSelectsTheFirstComponent) {
    // 0 counts like a negative entry: the first component, never the one before it
    IntInOpt in;
    in.iRun = -1;
    const xrayc::FVector size(3, 0, 0.3f, 0.3f, 0.3f);
    XformSpotParam first, zero;
    intSetupSpotProfileParams(false, opt.size, opt.size, size, axis, sangs, in, phys, &samp, 0.5f,
                              &first, nullptr);
    const int kept = samp.m_iComp(0);
    samp.m_iComp(0) = 0;
    intSetupSpotProfileParams(false, opt.size, opt.size, size, axis, sangs, in, phys, &samp, 0.5f,
                              &zero, nullptr);
    samp.m_iComp(0) = kept;
    EXPECT_EQ(zero.m_pixToDeg, first.m_pixToDeg);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(zero.m_spacing.az(j), first.m_spacing.az(j)) << j;
}

TEST_F(IntProfile, LargerConvolverVariableSelectsTheGrowthRule) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("ZENT$LARGER_CONVOLVER", "1", 1);
            const std::string bad = checkSampling(false);
            std::fputs(bad.c_str(), stderr);
            std::exit(bad.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(IntProfile, NominalTransformWidthInFramesOrDegrees) {
    IntInOpt in;
    const xrayc::FVector none(3, 0, 0.0f, 0.0f, 0.0f);
    Xforms x0, x1;
    float zw0 = 0, zw1 = 0;
    const Orientation& ori = samp.sc_ori(0, 0);
    intComputeNominalProfileTransform(false, opt.size, opt.size, axis, sangs, in, phys,
                                      XformSpotParam(), none, 0.0f, ori, &x0, &zw0);
    ASSERT_GT(x0.zExtentDeg(), 0);
    EXPECT_FLOAT_EQ(zw0, static_cast<float>(x0.zExtentDeg()));  // width 0: degrees
    intComputeNominalProfileTransform(true, opt.size, opt.size, axis, sangs, in, phys,
                                      XformSpotParam(), none, -0.25f, ori, &x1, &zw1);
    EXPECT_FLOAT_EQ(zw1, static_cast<float>(x1.zExtentDeg() / -0.25));
    // the frame width does not enter the transform itself
    for (int k = 0; k < 9; ++k) EXPECT_EQ(x0.xToP().az(k), x1.xToP().az(k)) << k;
    // with bSet the module's nominal transform is this one: its stretch against itself is 1
    EXPECT_EQ(xformNominalXforms().m_xyraw.m_x, x1.m_xyraw.m_x);
    EXPECT_EQ(xformNominalXforms().m_pathlength, x1.m_pathlength);
    // the direct beam swung to the frame's edge
    const double half = std::atan(((opt.size + 1) / 2) / ori.m_d_pix) * 180 / std::numbers::pi;
    EXPECT_NEAR(x1.m_sangs.m_2theta, half, 1e-9);
}

TEST_F(IntProfile, RepresentativePositionIsNearestLorentzPointAndCentreWinsTies) {
    const Orientation& ori = samp.sc_ori(0, 0);
    auto lorentz = [&](const SangAngles& s, double x, double y) {
        LpCor lp{};
        geoXYToLp(CoordXYGeo(x, y), ori, s, axis, phys, opt.size, opt.size, &lp, nullptr, nullptr);
        return static_cast<double>(lp.fLorentz);
    };
    const double q = opt.size / 4.0;
    for (double swing : {0.0, 20.0, 37.0}) {
        SangAngles s = sangs;
        s.m_2theta = swing;
        CoordXYGeo xy;
        intsComputeNominalPosition(opt.size, opt.size, s, axis, phys, ori, &xy);
        double best = std::fabs(lorentz(s, 0, 0) - 0.6);
        for (int k = 0; k < 8; ++k) {
            const double a = k * std::numbers::pi / 4;
            best = std::min(best, std::fabs(lorentz(s, std::cos(a) * q, std::sin(a) * q) - 0.6));
        }
        EXPECT_NEAR(std::fabs(lorentz(s, xy.m_x, xy.m_y) - 0.6), best, 1e-6) << swing;
    }
    // a swing whose beam centre has the Lorentz factor 0.6 itself: no candidate can beat it
    double lo = 1.0, hi = 89.0;
    SangAngles s = sangs;
    auto centre = [&](double sw) {
        s.m_2theta = sw;
        return lorentz(s, 0, 0) - 0.6;
    };
    ASSERT_LT(centre(lo) * centre(hi), 0) << "no swing gives 0.6 at the centre";
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        (centre(mid) * centre(lo) > 0 ? lo : hi) = mid;
    }
    s.m_2theta = lo;
    CoordXYGeo xy(5, 5);
    intsComputeNominalPosition(opt.size, opt.size, s, axis, phys, ori, &xy);
    EXPECT_EQ(xy.m_x, 0.0);
    EXPECT_EQ(xy.m_y, 0.0);
}

}  // namespace
