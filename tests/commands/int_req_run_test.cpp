// One run of the integration request on synthetic frames: the set-up runs for real (header,
// engine, background, parameter file, mask, listings); the engine's prime and frame steps, the
// refinement and the frame-table and profile listings follow a script, so the loop's
// bookkeeping, the ways a run ends and the error paths can be checked frame by frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "commands/int_req.h"
#include "commands/sha_req.h"
#include "crystal/symm_lib.h"
#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "framebg/frq_lib.h"
#include "framebg/into_lib.h"
#include "profiles/xformlib.h"
#include "refine/glob_ls.h"
#include "shell/cfgcmd.h"
#include "shell/zentpool.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/err_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/sig_lib.h"
#include "xrayc/thr_lib.h"

namespace fs = std::filesystem;

namespace {

const int kIntreq = 2029 << 16;

// ---- writers: "L|text" for a line, "W<level>|text" / "W<level>!|text" for warnings

std::vector<std::string> gOut;
void putStr(const std::string&) {}
int putLine(const std::string& s) {
    gOut.push_back("L|" + s);
    return 0;
}
int putWarn(int level, bool bEOW, const std::string& s) {
    gOut.push_back("W" + std::to_string(level) + (bEOW ? "!" : "") + "|" + s);
    return 0;
}
int indexOf(const std::string& part, int from = 0) {
    for (size_t i = static_cast<size_t>(from); i < gOut.size(); ++i)
        if (gOut[i].find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
}
int countOf(const std::string& part) {
    return static_cast<int>(std::count_if(gOut.begin(), gOut.end(), [&](const std::string& s) {
        return s.find(part) != std::string::npos;
    }));
}

// ---- the script of the run's own frame steps (run number above 0); the spot-shape passes
// (negative run numbers) always succeed

struct Script {
    std::function<int(int iframe)> rc = [](int) { return 0; };
    std::function<int(int iRun)> primeRc = [](int) { return 0; };
    int shapeRc = 0;            // of every frame step of the spot-shape passes
    bool shapeEof = false;      // which come with the end of the data
    bool eofOnFailure = false;  // the queue reports the end of the data with the failure
    std::vector<int> frames;    // frame indices stepped
    std::vector<int> headers;   // frame indices printed with a header block
    std::vector<int> lsAfter;   // frame indices after which a local refinement ran
    std::vector<bool> forceSeen;
    std::vector<int> profiles;  // frame step count when the profiles were listed
    int primes = 0;
};
Script* gScript = nullptr;

int sPrime(const std::string&, const std::string&, double, const IntInOpt& sIn, const float&,
           const xrayc::FVector&, const xrayc::FVector&, SampCompound*, std::string* errstr,
           PINT_PUTLINEFUNC, PINT_PUTWARNFUNC) {
    if (sIn.iRun > 0) ++gScript->primes;
    const int rc = gScript->primeRc(sIn.iRun);
    if (rc != 0) *errstr = "Exception: scripted prime";
    return rc;
}
int sFrame(const std::string&, const std::string&, int iframe, const IntInOpt& sIn,
           const IntRfOpt& sRef, const IntLsOpt&, const float&, const xrayc::FVector&,
           const xrayc::FVector&, const float&, SampCompound*, xrayc::XCMatrix<float>* perFrame,
           int*, float* fracbgupd, float* fitscale, double*, double*, xrayc::DVector*, bool*,
           std::string* errstr, PINT_PUTLINEFUNC, PINT_PUTWARNFUNC) {
    *perFrame = 0.0f;
    (*perFrame)(0, 0) = 30.0f;
    *fracbgupd = 0.9f;
    *fitscale = 1.0f;
    if (sIn.iRun < 0) {
        if (gScript->shapeRc == 0) return 0;
        *errstr = "Exception: scripted shape";
        if (gScript->shapeEof) intQueue()->forceEOF();
        return gScript->shapeRc;
    }
    EXPECT_FALSE(sRef.bShapeOnly);
    EXPECT_NE(sRef.rf, nullptr);
    gScript->forceSeen.push_back(sIn.bForceLsInit);
    const int rc = gScript->rc(iframe);
    if (rc != 0) {
        *errstr = "Exception: scripted";
        if (gScript->eofOnFailure) intQueue()->forceEOF();
        return rc;
    }
    gScript->frames.push_back(iframe);
    *fitscale = 0.5f + iframe;
    return 0;
}
void sFrameStats(const SampCompound&, const xrayc::XCMatrix<float>&, int iFrame, const std::string&,
                 bool bHeader, PINT_PUTLINEFUNC) {
    if (gScript->frames.empty() || gScript->frames.back() != iFrame) return;  // spot passes
    if (bHeader) gScript->headers.push_back(iFrame);
}
void sProfiles(int irun, bool, bool, PINT_PUTLINEFUNC) {
    if (irun > 0) gScript->profiles.push_back(static_cast<int>(gScript->frames.size()));
}
int sLS(ZentaLSResultsType, bool bLocal, SampCompound*, SampCompound*, const float&, const float&,
        int, int, int* code, PINT_PUTSTRFUNC, PINT_PUTLINEFUNC, PINT_PUTWARNFUNC) {
    *code = 0;
    if (bLocal) gScript->lsAfter.push_back(gScript->frames.back());
    return 0;
}
void sNewSize(int, bool, bool, bool, const double&, xrayc::DVector* size) {
    size->az(0) = 0.8;
    size->az(1) = 0.8;
    size->az(2) = 1.0;
}

// ---- a synthetic run shared by the suite

class IntReqRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        xrayc::fraLibOpen();
        symmInit();
        xformSetBoxFactorSource(intsGetBoxFactor);
        bgfSetFrameInfoSource(intsGetFrameInfo);
        if (!zentPoolFindCmd("CONFIGURE")) zentPoolInit();
        physSetConfigSource(cfgcmdGetAsInt, cfgcmdGetAsReal, cfgcmdGetXMosaic, cfgcmdGetYMosaic);
        old = fs::current_path();
        char tmpl[] = "/tmp/int_req_run_test_XXXXXX";
        dir = mkdtemp(tmpl);
        fs::current_path(dir);
        opt.dir = ".";
        opt.name = "run";
        opt.frames = 14;
        opt.noise = false;
        plan = new GenPlan(genRun(opt));
    }
    static void TearDownTestSuite() {
        delete plan;
        plan = nullptr;
        shaSetSteps(shaEngineSteps());
        fs::current_path(old);
        fs::remove_all(dir);
        xrayc::fraLibClose();
    }
    void SetUp() override {
        xrayc::thrTerminateGlobalThreadPool();
        xrayc::thrSetReadingThreads(0);
        genConfigureLike(*plan);
        const float none[4] = {-9999.0f, -9999.0f, -9999.0f, -9999.0f};
        intoSetFrameOverrides(UNDEFINED, none, -9999.0f, -9999.0f, -9999);
        frqEOF().qResetEOF();
        shaSetSteps(ShaSteps{sPrime, sFrame, sFrameStats, sProfiles, sLS, sNewSize});
        script = Script();
        gScript = &script;
        globlsTerm("DELETE");
        // the handler opens the strong-spot store before its runs
        ASSERT_EQ(globlsInit("run._ma", "", 10.0), 0);
        gOut.clear();
        for (const auto& e : fs::directory_iterator(".")) {
            const std::string n = e.path().filename().string();
            if (n.rfind("out", 0) == 0 || n.rfind("unsorted", 0) == 0 || n.rfind("bg_snap", 0) == 0)
                fs::remove(e.path());
        }
    }
    void TearDown() override {
        globlsTerm("DELETE");
        gScript = nullptr;
    }

    static IntReqInput request(int nframes) {
        IntReqInput a;
        a.m_title = "Synthetic run";
        a.m_file = genFrameName(opt, 0);
        a.m_outdir = "./";
        a.m_bgname = "$NEW";
        a.m_amaskname = "$NEW";
        a.m_spaname = "$NULL";
        a.m_krpname = genKrpName(opt);
        a.m_outname = "out.raw";
        a.m_locmask = std::vector<int>(8, 0);
        a.m_xspotsize = 0.8;
        a.m_yspotsize = 0.8;
        a.m_spread = 1.0;
        a.m_nframes = nframes;
        a.m_iqueuehalf = 3;
        a.m_iprofxhalf = 4;
        a.m_iprofyhalf = 4;
        a.m_iprofzhalf = 3;
        a.m_profthresh = 0.02;
        a.m_strongthresh = 10.0;
        a.m_actthresh = 0.5;
        a.m_fmax_missing = 0.3;
        a.m_facetrn = 1.0;
        a.m_phosphor_efficiency = 1.0;
        return a;
    }

    struct Result {
        int code = 0;  // 0, or the status of the error raised
        std::string what;
        double endExp = 0, fitScale = 0;
        int nComp = 0;
        bool tpr = false;
        std::string outName, err, unsorted;
    };
    Result run(const IntReqInput& a) {
        Result r;
        SampCompound samp;
        // one sample of one component, as the handler builds it
        const int map[1] = {1}, latt[8] = {}, pg[8] = {1, 1, 1, 1, 1, 1, 1, 1}, crysys[8] = {},
                  mask[8] = {};
        samp.initSampleMap(1, map, latt, pg, crysys, mask, nullptr, nullptr);
        try {
            intReq(a, &samp, &r.endExp, &r.fitScale, &r.nComp, &r.tpr, &r.outName, &r.err,
                   &r.unsorted, putStr, putLine, putWarn);
        } catch (const xrayc::XCErr& e) {
            r.code = e.get(nullptr);
            r.what = e.what();
        }
        return r;
    }

    static fs::path dir, old;
    static GenOptions opt;
    static GenPlan* plan;
    Script script;
};
fs::path IntReqRun::dir, IntReqRun::old;
GenOptions IntReqRun::opt;
GenPlan* IntReqRun::plan = nullptr;

TEST_F(IntReqRun, SetUpListsItsBlocksInOrderAndEndsAfterTheRequestedFrames) {
    IntReqInput a = request(10);
    a.m_exposure = 2.0;
    const Result r = run(a);
    ASSERT_EQ(r.code, 0) << r.what;
    // the parts of the set-up in their order
    const char* kOrder[] = {"L|Synthetic run",
                            "L|Logical CPUs detected:         ",
                            "L|Input frame rows, columns:       512  512",
                            "L|Number of frames in queue:         7",
                            "L|Faceplate transmittance:      1.0000 (from CONFIGURE menu)",
                            "Initial background ==================",
                            "L|Input sample map: ",
                            "Active pixel mask ==================",
                            "L|Median filter size:   input, used    -1,  2",
                            "L|Mask shrinkage (pix): input, used    -1,  3",
                            "L|Scan axis is OMEGA",
                            "L|Maximum number of frames to be processed:                  10",
                            "Integration =============================",
                            "L|Unsorted reflections will be written to ",
                            "L|#Frames running average for orientation update:       12",
                            "L|Profiles will be integrated by simple summation",
                            "W3!|Requested number of frames processed: ",
                            "Integration completed normally ========================"};
    int at = 0;
    for (const char* part : kOrder) {
        const int i = indexOf(part, at);
        ASSERT_GE(i, 0) << "missing or out of order: " << part;
        at = i;
    }
    EXPECT_EQ(indexOf("Integration exited"), -1);
    EXPECT_EQ(script.frames, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(script.primes, 1);
    // the tenth frame's name, and no error text
    EXPECT_NE(indexOf("W3!|Requested number of frames processed: " + genFrameName(opt, 9)), -1);
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(r.outName, "out.raw");
    EXPECT_FLOAT_EQ(r.fitScale, 9.5);
    EXPECT_EQ(r.nComp, 1);
    // ten frames of 30 s
    EXPECT_NEAR(r.endExp, 2.0 + 10 * 30.0 / 3600.0, 1e-6);
    // the unsorted file is beside the output, with its extension, and was closed
    EXPECT_EQ(r.unsorted.rfind("unsorted", 0), 0u) << r.unsorted;
    EXPECT_GT(r.unsorted.size(), std::string("unsorted.raw").size()) << r.unsorted;
    EXPECT_EQ(fs::path(r.unsorted).extension(), ".raw");
    EXPECT_TRUE(fs::exists(r.unsorted));
    // nothing of the engine is left
    EXPECT_EQ(intQueue(), nullptr);
}

TEST_F(IntReqRun, LoopRefinesSnapsAndListsProfilesOnTheirFrames) {
    struct Case {
        const char* what;
        int nframes, nlsrefine, ibgfreq, ishfreq;
        std::vector<int> lsAfter, headers, profiles;
        int snapshots;
    };
    const Case kCases[] = {
        // frame 12 does not complete a period: the profiles are listed again at the end
        {"refine every 5, snapshot every 10, profiles every 5",
         12,
         5,
         10,
         5,
         {4, 9},
         {0, 5, 10},
         {5, 10, 12},
         1},
        {"profiles only at the end", 6, 0, 0, 0, {}, {0}, {6}, 0},
        {"profiles on the last frame are not listed again", 10, 0, 5, 5, {}, {0}, {5, 10}, 2},
    };
    for (const Case& c : kCases) {
        SetUp();
        IntReqInput a = request(c.nframes);
        a.m_nlsrefine = c.nlsrefine;
        a.m_ibgfreq = c.ibgfreq;
        a.m_ishfreq = c.ishfreq;
        const Result r = run(a);
        ASSERT_EQ(r.code, 0) << c.what << ": " << r.what;
        EXPECT_EQ(script.lsAfter, c.lsAfter) << c.what;
        EXPECT_EQ(script.headers, c.headers) << c.what;
        EXPECT_EQ(script.profiles, c.profiles) << c.what;
        EXPECT_EQ(countOf("L|BG snapshot written to "), c.snapshots) << c.what;
        // the step after a refinement restarts the update sums; no other does
        for (size_t i = 0; i < script.forceSeen.size(); ++i) {
            const bool after = std::find(c.lsAfter.begin(), c.lsAfter.end(),
                                         static_cast<int>(i) - 1) != c.lsAfter.end();
            EXPECT_EQ(script.forceSeen[i], after) << c.what << " frame " << i;
        }
    }
}

TEST_F(IntReqRun, SnapshotsAreTitledByTheirFrameAndStepThroughTheSeries) {
    IntReqInput a = request(12);
    a.m_ibgfreq = 5;
    ASSERT_EQ(run(a).code, 0);
    const char* kSnaps[][2] = {{"bg_snap_01_0001.qfrm", "BG at frame 5"},
                               {"bg_snap_01_0002.qfrm", "BG at frame 10"}};
    for (const auto& sn : kSnaps) {
        ASSERT_TRUE(fs::exists(sn[0])) << sn[0];
        xrayc::XCFrame<unsigned char> h("x", 16, 16);
        ASSERT_EQ(frqReadHeader(sn[0], "", 0.0, &h, true, false), 0);
        std::string title;
        h.header().get(xrayc::hdrTITLE, &title);
        EXPECT_EQ(title.rfind(sn[1], 0), 0u) << title;
    }
    EXPECT_FALSE(fs::exists("bg_snap_01_0003.qfrm"));
}

TEST_F(IntReqRun, ZeroFramesRunsTheSetUpAndThePrimeStepOnly) {
    const Result r = run(request(0));
    ASSERT_EQ(r.code, 0) << r.what;
    EXPECT_EQ(script.primes, 1);
    EXPECT_TRUE(script.frames.empty());
    EXPECT_NE(indexOf("W3!|Requested number of frames processed: " + genFrameName(opt, 0)), -1);
    // profiles are listed at the end although no frame was processed
    EXPECT_EQ(script.profiles, std::vector<int>({0}));
}

TEST_F(IntReqRun, EndOfDataEndsTheRunNormallyAtTheFrameReached) {
    IntReqInput a = request(12);
    script.rc = [](int i) { return i == 7 ? -1 : 0; };
    script.eofOnFailure = true;
    const Result r = run(a);
    ASSERT_EQ(r.code, 0) << r.what;
    EXPECT_EQ(script.frames.size(), 7u);
    const std::string eighth = genFrameName(opt, 7);
    EXPECT_NE(indexOf("W3!|No more frames: " + eighth), -1);
    EXPECT_EQ(r.err, "Exception: scripted: " + eighth);
    EXPECT_FLOAT_EQ(r.fitScale, 6.5);  // the last step that processed a frame
    EXPECT_NE(indexOf("Integration completed normally"), -1);
}

TEST_F(IntReqRun, AFailedFrameStepIsTheRunsErrorAndKeepsThePartialReflections) {
    struct Case {
        const char* what;
        int rc;
    };
    const Case kCases[] = {{"numeric error", -9999},
                           {"exception before the end of data", -1},
                           {"system error", 72679432}};
    for (const Case& c : kCases) {
        SetUp();
        // a file already under the partial name is never replaced
        { std::ofstream("out_partial.raw") << "keep"; }
        IntReqInput a = request(12);
        const int rc = c.rc;
        script.rc = [rc](int i) { return i == 3 ? rc : 0; };
        const Result r = run(a);
        EXPECT_EQ(r.code, kIntreq | 12) << c.what;
        const std::string fourth = genFrameName(opt, 3);
        EXPECT_NE(r.what.find("Integration stopped at frame " + fourth), std::string::npos)
            << r.what;
        EXPECT_NE(r.what.find("Exception: scripted"), std::string::npos) << r.what;
        EXPECT_EQ(indexOf("No more frames"), -1) << c.what;
        EXPECT_EQ(indexOf("Requested number"), -1) << c.what;
        // summary before the error line; the engine is gone
        EXPECT_GE(indexOf("Integration exited with error status"), 0) << c.what;
        EXPECT_EQ(indexOf("Integration completed normally"), -1) << c.what;
        EXPECT_EQ(intQueue(), nullptr);
        // the records so far under a new name, named in the message; the old file kept
        std::ifstream keep("out_partial.raw");
        std::string text;
        keep >> text;
        EXPECT_EQ(text, "keep");
        EXPECT_FALSE(fs::exists(r.unsorted)) << c.what;
        const size_t at = r.what.find("kept in ");
        ASSERT_NE(at, std::string::npos) << r.what;
        EXPECT_TRUE(fs::exists(r.what.substr(at + 8))) << r.what;
        fs::remove(r.what.substr(at + 8));
        fs::remove("out_partial.raw");
    }
}

TEST_F(IntReqRun, AnErrorRaisedInTheFrameLoopLeavesNoUnsortedFile) {
    IntReqInput a = request(12);
    script.rc = [](int i) -> int {
        if (i == 3) throw xrayc::XCErr(2029, 99, "raised mid-run", "TEST", __LINE__, 10);
        return 0;
    };
    const Result r = run(a);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.what.find("raised mid-run"), std::string::npos) << r.what;
    ASSERT_FALSE(r.unsorted.empty());
    EXPECT_FALSE(fs::exists(r.unsorted)) << r.unsorted;
    EXPECT_EQ(intQueue(), nullptr);
}

// The caller's hold of the unsorted file outlives the run, so that an interrupt between the
// run's end and the caller's use of the file still removes it; the run never drops it itself.
TEST_F(IntReqRun, TheUnsortedFileStaysHeldForTheCallerAfterTheRun) {
    xrayc::SigTemp hold;
    IntReqInput a = request(4);
    a.m_unsortedHold = &hold;
    const Result r = run(a);
    ASSERT_EQ(r.code, 0) << r.what;
    ASSERT_TRUE(fs::exists(r.unsorted)) << r.unsorted;
    EXPECT_EQ(hold.name(), r.unsorted);
    hold = xrayc::SigTemp();  // what an interrupt sweeps is what the hold removes
    EXPECT_FALSE(fs::exists(r.unsorted)) << r.unsorted;
}

TEST_F(IntReqRun, AnglesTheReflectionFileCannotHoldAreRefusedBeforeAnyOutput) {
    // the suite's frames with the scan moved down by 1200 degrees: it starts at -1203.5, which
    // "%7.2f" cannot hold
    GenPlan far = *plan;
    far.opt.name = "far";
    for (int i = 0; i < opt.frames; ++i) {
        xrayc::XCFrame<unsigned int> f("far", opt.size, opt.size);
        genRenderFrame(*plan, i, &f);
        double angles[4] = {};
        f.header().get(xrayc::hdrANGLES, angles, 4);
        angles[1] -= 1200.0;
        f.header().put(xrayc::hdrANGLES, angles, 4);
        genWriteFrame(far, i, &f);
    }
    // 28 frames from omega -900: frames of 360 degrees end at 9180, but a spot may lie up to
    // seven frames before the first, far below what "%7.2f" holds
    GenPlan turns = *plan;
    turns.opt.name = "turns";
    {
        xrayc::XCFrame<unsigned int> f("turns", opt.size, opt.size);
        genRenderFrame(*plan, 0, &f);
        double angles[4] = {};
        f.header().get(xrayc::hdrANGLES, angles, 4);
        angles[1] = -900.0;
        f.header().put(xrayc::hdrANGLES, angles, 4);
        for (int i = 0; i < 28; ++i) genWriteFrame(turns, i, &f);
    }
    // 94 frames of 100 degrees from omega -200 with seven frames of spots on either side stay
    // within the scan's columns, but their rotation, 100 times 101 frames, does not
    GenPlan wide = *plan;
    wide.opt.name = "wide";
    {
        xrayc::XCFrame<unsigned int> f("wide", opt.size, opt.size);
        genRenderFrame(*plan, 0, &f);
        double angles[4] = {};
        f.header().get(xrayc::hdrANGLES, angles, 4);
        angles[1] = -200.0;
        f.header().put(xrayc::hdrANGLES, angles, 4);
        genWriteFrame(wide, 0, &f);
        for (int i = 1; i < 94; ++i)
            fs::create_hard_link(genFrameName(wide.opt, 0), genFrameName(wide.opt, i));
    }
    // a header axis beyond phi scans phi, as the engine takes it: phi -1500 is the scan's start
    GenPlan axis4 = *plan;
    axis4.opt.name = "axis4";
    for (int i = 0; i < 2; ++i) {
        xrayc::XCFrame<unsigned int> f("axis4", opt.size, opt.size);
        genRenderFrame(*plan, i, &f);
        double angles[4] = {};
        f.header().get(xrayc::hdrANGLES, angles, 4);
        angles[2] = -1500.0;
        f.header().put(xrayc::hdrANGLES, angles, 4);
        f.header().put(xrayc::hdrAXIS, 4);
        genWriteFrame(axis4, i, &f);
    }
    auto listing = [] {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(".")) v.push_back(e.path().filename());
        std::sort(v.begin(), v.end());
        return v;
    };
    struct Case {
        const char* what;
        std::function<void(IntReqInput*)> change;
        const char* reason;
    };
    const Case kCases[] = {
        {"a scan that starts beyond the column",
         [&](IntReqInput* a) { a->m_file = genFrameName(far.opt, 0); },
         "scan from -1203.5 to -1197.5 degrees over 12 frames"},
        {"a rotation beyond the column",
         [&](IntReqInput* a) {
             a->m_file = genFrameName(turns.opt, 0);
             a->m_angrange = 360.0;
             a->m_nframes = 9999;
         },
         "scan from -900 to 9180 degrees over 28 frames, and spots up to 7 frames beyond it"},
        {"a header axis beyond phi",
         [&](IntReqInput* a) {
             a->m_file = genFrameName(axis4.opt, 0);
             a->m_nframes = 2;
         },
         "scan from -1500"},
        {"a rotation beyond the column with the spots' reach",
         [&](IntReqInput* a) {
             a->m_file = genFrameName(wide.opt, 0);
             a->m_angrange = 100.0;
             a->m_nframes = 94;
         },
         "frame width 100 times 94 frames and 7 beyond"},
        {"a scan that ends beyond the column",
         [&](IntReqInput* a) {
             a->m_file = genFrameName(turns.opt, 0);
             a->m_angrange = -360.0;
             a->m_nframes = 9999;
         },
         "scan from -900 to -10980 degrees over 28 frames"},
    };
    for (const Case& c : kCases) {
        SetUp();
        IntReqInput a = request(12);
        c.change(&a);
        const auto before = listing();
        const Result r = run(a);
        EXPECT_EQ(r.code, kIntreq | 13) << c.what << ": " << r.what;
        EXPECT_NE(r.what.find(c.reason), std::string::npos) << r.what;
        EXPECT_NE(r.what.find(fs::path(a.m_file).filename().string()), std::string::npos) << r.what;
        EXPECT_EQ(listing(), before) << c.what;
        EXPECT_TRUE(script.frames.empty()) << c.what;
    }
    // the series on disk bounds the frames a run that does not wait can reach: 14 of 60
    // degrees from -3.5, with seven frames of spots on either side, fit
    IntReqInput a = request(9999);
    a.m_angrange = 60.0;
    const Result r = run(a);
    EXPECT_EQ(r.code, 0) << r.what;
    // one frame of 360 degrees does not: its spots may lie seven turns before it
    a = request(1);
    a.m_angrange = 360.0;
    EXPECT_EQ(run(a).code, kIntreq | 13);
}

// A prime step that fails, or a spot-shape pass that fails for any reason but the end of the
// data, is the run's error; the end of the data in the spot-shape passes lets the run go on.
TEST_F(IntReqRun, APrimeOrSpotShapeFailureIsTheRunsError) {
    struct Case {
        const char* what;
        int primeRun;  // run number whose prime step fails with 72679436, 0: none
        int shapeRc;
        bool shapeEof;
        int code;  // INTREQ error, 0: the run completes
        const char* text;
    };
    const Case kCases[] = {
        {"prime step of the run", 1, 0, false, 12, "Exception: scripted prime"},
        {"prime step of a spot-shape pass", -1, 0, false, 9, "Exception: scripted prime"},
        {"shape pass exception before the end of the data", 0, -1, false, 9,
         "Exception: scripted shape"},
        {"shape pass frame error", 0, 72679436, false, 9, "Exception: scripted shape"},
        {"shape pass at the end of the data", 0, -1, true, 0, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const int primeRun = c.primeRun;
        script.primeRc = [primeRun](int iRun) { return iRun == primeRun ? 72679436 : 0; };
        script.shapeRc = c.shapeRc;
        script.shapeEof = c.shapeEof;
        const Result r = run(request(5));
        if (c.code == 0) {
            EXPECT_EQ(r.code, 0) << r.what;
            EXPECT_EQ(script.frames.size(), 5u);
            continue;
        }
        EXPECT_EQ(r.code, kIntreq | c.code) << r.what;
        EXPECT_NE(r.what.find(c.text), std::string::npos) << r.what;
        EXPECT_TRUE(script.frames.empty());  // no frame of the run was stepped
        EXPECT_EQ(indexOf("Integration completed normally"), -1);
        EXPECT_EQ(intQueue(), nullptr);
        if (c.code == 12) {
            EXPECT_NE(r.what.find("Integration stopped at frame " + genFrameName(opt, 0)),
                      std::string::npos)
                << r.what;
            const size_t at = r.what.find("kept in ");
            if (at != std::string::npos) fs::remove(r.what.substr(at + 8));
        }
    }
}

TEST_F(IntReqRun, SetUpFailuresReleaseTheRunAndNameTheirCause) {
    struct Case {
        const char* what;
        std::function<void(IntReqInput*)> change;
        int code;
        const char* text;
    };
    const Case kCases[] = {
        {"first frame missing", [](IntReqInput* a) { a->m_file = "./nothing_01_0001.qfrm"; }, 1,
         "Can't open first frame: "},
        // the reader's own error passes through unchanged
        {"no parameter file", [](IntReqInput* a) { a->m_krpname = "./absent.krp"; }, -1,
         "absent.krp"},
        {"zero width", [](IntReqInput* a) { a->m_angrange = 0.0; }, 10, "0"},
        {"width too small", [](IntReqInput* a) { a->m_angrange = -0.0001; }, 10, "-0.0001"},
        {"width above a turn", [](IntReqInput* a) { a->m_angrange = 361.0; }, 10, "361"},
        {"frames too small", [](IntReqInput* a) { a->m_file = "./tiny_01_0001.qfrm"; }, 11,
         "256, 256"},
    };
    {
        // the suite's first frame header on a 256 x 256 frame
        xrayc::XCFrame<unsigned int> full("full", opt.size, opt.size);
        genRenderFrame(*plan, 0, &full);
        xrayc::XCFrame<unsigned int> tiny("tiny", 256, 256);
        tiny.header() = full.header();
        const int side = 256;
        tiny.header().put(xrayc::hdrNROWS, &side, 1);
        tiny.header().put(xrayc::hdrNCOLUMNS, &side, 1);
        GenPlan tinyPlan = *plan;
        tinyPlan.opt.dir = ".";
        tinyPlan.opt.name = "tiny";
        genWriteFrame(tinyPlan, 0, &tiny);
    }
    for (const Case& c : kCases) {
        SetUp();
        IntReqInput a = request(5);
        c.change(&a);
        const Result r = run(a);
        if (c.code > 0)
            EXPECT_EQ(r.code, kIntreq | c.code) << c.what << ": " << r.what;
        else
            EXPECT_NE(r.code >> 16, kIntreq >> 16) << c.what << ": " << r.what;
        EXPECT_NE(r.what.find(c.text), std::string::npos) << c.what << ": " << r.what;
        EXPECT_NE(indexOf("Integration exited with error status =================="), -1) << c.what;
        EXPECT_EQ(intQueue(), nullptr) << c.what;
        EXPECT_TRUE(script.frames.empty()) << c.what;
    }
    // -9990 is "not given": the header's width is used
    SetUp();
    IntReqInput a = request(2);
    a.m_angrange = -9990.0;
    EXPECT_EQ(run(a).code, 0);
}

TEST_F(IntReqRun, TheRunsWidthAndFrameSizeAreLeftForGlobal) {
    // a run scanning backwards on larger frames: GLOBAL gets the width's size and the frame's
    GenOptions big = opt;
    big.name = "big";
    big.size = 1024;
    big.frames = 3;
    const GenPlan bigPlan = genRun(big);
    genConfigureLike(bigPlan);
    CmdCommand* global = zentPoolFindCmd("GLOBAL");
    global->setArgFromString("/WIDTH", "2.0", false);
    global->setArgFromString("/FRAMEROWS", "512", false);
    global->setArgFromString("/FRAMECOLS", "512", false);
    IntReqInput a = request(2);
    a.m_file = genFrameName(big, 0);
    a.m_krpname = genKrpName(big);
    a.m_angrange = -0.3;
    const Result r = run(a);
    // the suite's own frames again
    genPlan(opt);
    genConfigureLike(*plan);
    ASSERT_EQ(r.code, 0) << r.what;
    EXPECT_DOUBLE_EQ(global->getArgAsReal("/WIDTH", false), 0.3);
    EXPECT_EQ(global->getArgAsString("/FRAMEROWS", false), "1024");
    EXPECT_EQ(global->getArgAsString("/FRAMECOLS", false), "1024");
}

TEST(IntReqValues, FramesBetweenHeaderBlocksByComponents) {
    const int kWant[][2] = {{1, 20}, {2, 6}, {3, 4}, {4, 4}, {5, 3}, {6, 3}, {7, 2}, {8, 2}};
    for (const auto& w : kWant) EXPECT_EQ(intreqFramesBetweenHeaders(w[0]), w[1]) << w[0];
}

TEST(IntReqValues, OrientationUpdateLengthFromTheSpotsSpanAlongTheScan) {
    struct Case {
        double z, w, scale;
        int want;
    };
    const Case kCases[] = {
        {1.0, 0.5, 1.0, 12},   // 6 x 2 frames
        {0.55, 0.5, 1.5, 11},  // ceil(6.6) = 7, then 10.5 rounds up
        {1.0, -0.5, 1.0, 12},  // the width's sign does not count
        {0.1, 0.5, 1.0, 6},    // at least 6
        {0.5, 0.3, 1.0, 10},   // 6 x 1.667 = 10.0 (not 11)
        {0.55, 0.5, 0.25, 2},  // 1.75 + 0.5 truncates to 2
    };
    for (const Case& c : kCases)
        EXPECT_EQ(intreqOrientationUpdateLength(c.z, c.w, c.scale), c.want)
            << c.z << " " << c.w << " " << c.scale;
}

TEST(IntReqValues, AutomaticMaskSizesScaleWithTheFrameAndTheMosaic) {
    struct Case {
        int size, mosaic, median, shrink;
    };
    const Case kCases[] = {{1024, 1, 4, 6},  {1024, 2, 2, 3},  {512, 1, 2, 3},
                           {2048, 1, 5, 12}, {4096, 1, 5, 12}, {2048, 2, 4, 6}};
    for (const Case& c : kCases) {
        xrayc::frmSetFrameSize(c.size, c.size);
        EXPECT_EQ(intreqAutoMedianSize(c.mosaic), c.median) << c.size << " " << c.mosaic;
        EXPECT_EQ(intreqAutoShrinkSize(c.mosaic), c.shrink) << c.size << " " << c.mosaic;
    }
    xrayc::frmSetFrameSize(512, 512);
}

}  // namespace

// The first header's linear scale, exposures and beam-monitor counts are what the run lists and
// uses; only an item that cannot be read leaves its default.
TEST_F(IntReqRun, TheFirstHeadersScaleExposuresAndMonitorAreTaken) {
    GenPlan own = *plan;
    own.opt.name = "own";
    for (int i = 0; i < 4; ++i) {
        xrayc::XCFrame<unsigned int> f("own", opt.size, opt.size);
        genRenderFrame(*plan, i, &f);
        const double linear[2] = {2.5, 0.0};
        f.header().put(xrayc::hdrLINEAR, linear, 2);
        const int nexp[5] = {3, 0, 0, 1, 0};
        f.header().put(xrayc::hdrNEXP5, nexp, 5);
        const int counts[2] = {0, 5000};
        f.header().put(xrayc::hdrNCOUNTS2, counts, 2);
        genWriteFrame(own, i, &f);
    }
    IntReqInput a = request(4);
    a.m_file = genFrameName(own.opt, 0);
    a.m_ibeam = 1;
    const Result r = run(a);
    ASSERT_EQ(r.code, 0) << r.what;
    EXPECT_NE(indexOf("L|Input linear pixel scale:         2.50000"), -1);
    EXPECT_NE(indexOf("L|Exposures per frame:                        3"), -1);
    EXPECT_NE(indexOf("L|Direct beam monitor will be used (runs will be individually normalized)"),
              -1);
}
