#include "commands/sha_req.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "link/inti_lib.h"
#include "refine/zentals.h"
#include "xrayc/err_lib.h"

namespace {

// ---- writers: "L|text" for a line, "W<level>|text" for a warning line, "W<level>!|text" for
// the last line of a warning

std::vector<std::string> gOut;

// Text sent here is dropped, so no test can check it; the expected output covers whole lines and
// warnings only.
void putStr(const std::string&) {}
int putLine(const std::string& s) {
    gOut.push_back("L|" + s);
    return 0;
}
// The level and the end mark go into the prefix, so "W3|" and "W3!|" are different to countPrefix:
// a warning of several lines is recorded as "W2|", "W2|", "W2!|".
int putWarn(int level, bool bEOW, const std::string& s) {
    gOut.push_back("W" + std::to_string(level) + (bEOW ? "!" : "") + "|" + s);
    return 0;
}

// Needs the whole recorded line, prefix and padding included; for lines whose end varies, such as
// titles with a date, use countPrefix.
bool printed(const std::string& line) {
    return std::find(gOut.begin(), gOut.end(), line) != gOut.end();
}
int countPrefix(const std::string& prefix) {
    return static_cast<int>(std::count_if(gOut.begin(), gOut.end(), [&](const std::string& s) {
        return s.compare(0, prefix.size(), prefix) == 0;
    }));
}

// ---- the script the stand-ins follow, and what they saw

struct FramePlan {
    // 0 lets the frame count as processed. Any other value makes standInFrame fail before it
    // writes an output, so the fields below then have no effect.
    int rc = 0;
    bool endOfData = true;  // with rc -1: the queue reports the end of the data
    float spots = 30.0f;    // row 0 of column 0
    float qusage = 50.0f;   // row 12 of column 0
    int lsCands = 10;       // candidates of component 1
};

// What one least-squares step reports. Code 3 stands for too few reflections and also makes
// standInLS return -1; the fit, the mean errors and the number of points reach sha_req through the
// shared zentaUserStuff().
struct LsPlan {
    int code = 0;
    double gof = 1.0;
    std::array<double, 3> avg{0.0, 0.0, 0.0};
    int npts = 100;
};

// The defaults describe a run without trouble: each step succeeds, the fit is 1 with no mean
// error, and the spot size returned equals the one Call starts from, so it settles at once. A test
// overrides only what it is about.
struct Script {
    std::function<int(int pass)> prime = [](int) { return 0; };
    std::function<FramePlan(int pass, int iframe)> frame = [](int, int) { return FramePlan(); };
    std::function<LsPlan(int pass)> ls = [](int) { return LsPlan(); };
    // the spot size each spot-size step returns, by pass
    std::function<std::array<double, 3>(int pass)> size = [](int) {
        return std::array<double, 3>{0.8, 0.8, 1.0};
    };
    double avMissingV = 0.1;
    double excessiveMissingI = 0.05;
    int queueFill = 0;  // reflections the frame step puts into component 1's queue

    // what the stand-ins saw
    std::vector<std::string> primeFiles;
    std::vector<int> primeRuns;
    std::vector<bool> primeOverlap;
    std::vector<int> framesPerPass;  // frame steps that processed a frame, by pass
    std::vector<int> lsModSeen;      // iLsMod at each frame step
    std::vector<bool> forceSeen;     // bForceLsInit at each frame step
    std::vector<std::string> labels;
    std::vector<int> headerFrames;  // of pass 1
    std::vector<int> lsPasses;
    std::vector<int> sizePasses;
    std::vector<bool> sizeOverlap;
    std::vector<int> profileRuns;
};

// The steps are plain functions without a context argument, so they find the test's script here.
// It points at the fixture's m_script, and assigning a new Script to that member keeps the pointer
// valid.
Script* gScript = nullptr;

// Passes are numbered through negative runs: iRun -1 is pass 1, -3 is pass 3.
int pass(const IntInOpt& sIn) {
    return -sIn.iRun;
}

// Begins a pass. It opens a new frame counter at 0 before the scripted result is looked up, so a
// pass whose prime step fails still appears, with 0 frames.
int standInPrime(const std::string& file, const std::string&, double, const IntInOpt& sIn,
                 const float&, const xrayc::FVector&, const xrayc::FVector&, SampCompound*,
                 std::string* errstr, PINT_PUTLINEFUNC, PINT_PUTWARNFUNC) {
    gScript->primeFiles.push_back(file);
    gScript->primeRuns.push_back(sIn.iRun);
    gScript->primeOverlap.push_back(sIn.bTooMuchOverlap);
    gScript->framesPerPass.push_back(0);
    intQueue()->reset();  // the pass's queue starts afresh
    const int rc = gScript->prime(pass(sIn));
    if (rc != 0) *errstr = "prime failed";
    return rc;
}

// Plays one frame: it records the settings it was given, then either fails with the scripted code
// or fills the outputs. The settings are recorded first, so a failing frame also has its entry in
// lsModSeen and forceSeen, but not in framesPerPass.
int standInFrame(const std::string& file, const std::string& dflt, int iframe, const IntInOpt& sIn,
                 const IntRfOpt&, const IntLsOpt&, const float&, const xrayc::FVector&,
                 const xrayc::FVector&, const float&, SampCompound*,
                 xrayc::XCMatrix<float>* perFrame, int* n_ls_queue, float* fracbgupd,
                 float* fitscale, double* avMissingV, double* excessiveMissingI,
                 xrayc::DVector* hklOverlap, bool*, std::string* errstr, PINT_PUTLINEFUNC,
                 PINT_PUTWARNFUNC) {
    EXPECT_TRUE(file.empty() && dflt.empty());  // the series the prime step began goes on
    gScript->lsModSeen.push_back(sIn.iLsMod);
    gScript->forceSeen.push_back(sIn.bForceLsInit);
    const FramePlan f = gScript->frame(pass(sIn), iframe);
    if (f.rc != 0) {
        *errstr = "frame " + std::to_string(iframe) + " failed";
        // Code -1 alone is ambiguous: with the queue's end of data set it means the frames ran
        // out, without it an ordinary failure. Leaving endOfData false scripts the second case.
        if (f.rc == -1 && f.endOfData) intQueue()->forceEOF();
        return f.rc;
    }
    // Counted after the failure return, so a pass that fails at iframe 3 shows 3 frames, those
    // numbered 0 to 2.
    ++gScript->framesPerPass.back();
    *perFrame = 0.0f;
    (*perFrame)(0, 0) = f.spots;
    (*perFrame)(12, 0) = f.qusage;
    // Only component 1 gets the scripted count. The other seven get 99, a value that would shift
    // the decimation if they were added in.
    for (int c = 0; c < 8; ++c) n_ls_queue[c] = c == 0 ? f.lsCands : 99;
    *fracbgupd = 0.9f;
    *fitscale = 1.0f;
    *avMissingV = gScript->avMissingV;
    *excessiveMissingI = gScript->excessiveMissingI;
    // Gives 0.01, 0.02 and 0.03, three different values, so that a mix-up of H, K and L would show
    // in the printed overlap line.
    for (int i = 0; i < 3; ++i) hklOverlap->az(i) = 0.01 * (i + 1);
    // Default reflections are enough, as only their number matters to the tests. Index 0 is
    // component 1, and the fill is repeated at each frame step.
    for (int i = 0; i < gScript->queueFill; ++i) {
        ZentaLSRefl r;
        zentaLSPutRefl(0, r);
    }
    return 0;
}

void standInFrameStats(const SampCompound&, const xrayc::XCMatrix<float>&, int iFrame,
                       const std::string& ext, bool bHeader, PINT_PUTLINEFUNC) {
    gScript->labels.push_back(ext);
    // Headers are kept for the first pass only, so a test can compare them with one simple list of
    // frame numbers.
    if (bHeader && gScript->primeRuns.size() == 1) gScript->headerFrames.push_back(iFrame);
}

void standInProfiles(int irun, bool, bool, PINT_PUTLINEFUNC) {
    gScript->profileRuns.push_back(irun);
}

// Besides giving the scripted answer, it checks how the step is called: as a refinement during
// integration, not local, with the same sample as input and output and no wavelength error set.
// The result travels by three ways: the return value, ls_code and the shared user data.
int standInLS(ZentaLSResultsType itype, bool bLocal, SampCompound* samp, SampCompound* samp2,
              const float&, const float& rlverr, int, int, int* ls_code, PINT_PUTSTRFUNC,
              PINT_PUTLINEFUNC, PINT_PUTWARNFUNC) {
    EXPECT_EQ(itype, DURING_INTEGRATION);
    EXPECT_FALSE(bLocal);
    EXPECT_EQ(samp, samp2);
    EXPECT_EQ(rlverr, 0.0f);
    const int p = static_cast<int>(gScript->primeRuns.size());
    gScript->lsPasses.push_back(p);
    const LsPlan s = gScript->ls(p);
    ZentaLSUserStuff& u = zentaUserStuff();
    u.m_gof = s.gof;
    u.m_npts = s.npts;
    for (int i = 0; i < 3; ++i) u.m_avg.az(i) = s.avg[static_cast<size_t>(i)];
    *ls_code = s.code;
    return s.code == 3 ? -1 : 0;
}

// Leaves newSize alone when the pass is -1, which the tests with refinement expect as the first
// entry of sizePasses. For other passes it writes the three scripted values, and sha_req compares
// them with the size before.
void standInNewSpotSize(int iPass, bool, bool bUpdate, bool bTooMuchOverlap, const double&,
                        xrayc::DVector* newSize) {
    EXPECT_TRUE(bUpdate);
    gScript->sizePasses.push_back(iPass);
    gScript->sizeOverlap.push_back(bTooMuchOverlap);
    if (iPass == -1) return;  // the first call keeps the caller's size
    const std::array<double, 3> s = gScript->size(iPass);
    for (int i = 0; i < 3; ++i) newSize->az(i) = s[static_cast<size_t>(i)];
}

// One call of the refinement with the settings a test varies.
struct Call {
    // Degrees per frame. With 0.5 a pass has 20 frames in both modes: 5 / 0.5 = 10 raised to 20
    // without refinement, and a ten degree sweep of 10 / 0.5 = 20 with it.
    double widnom = 0.5;
    double ortupdscale = 1.0;
    // 0 switches the orientation refinement off; a positive value is the number of frames between
    // refinements, and -1 refines without an interval.
    int nlsrefine = 0;
    bool fixed = false;
    int nframes = 1000;
    std::vector<int> map{1};
    std::string file = "abc_01_0001.qfrm";
    std::array<float, 3> size{0.8f, 0.8f, 1.0f};
};

// The starting values are ones a finished call should not leave: the tests expect iRun to become
// negative, lsMod to be 1 or more and err to be empty after success.
struct Result {
    int rc = 0;
    IntInOpt sIn;
    xrayc::FVector size{3, 0};
    int lsMod = -5;
    std::string err;
};

// The static initializer runs symmInit once per process however many calls the tests make.
void initSymmetry() {
    static const bool done = [] {
        symmInit();
        return true;
    }();
    (void)done;
}

class ShaReq : public ::testing::Test {
  protected:
    void SetUp() override {
        intiTerm();  // no link: background lines without a port
        // the engine's queue, whose end of the data tells the end of the frames from a failure
        intReconstructQueue(4, 4, 1, 8);
        gScript = &m_script;
        gOut.clear();
        shaSetSteps(ShaSteps{standInPrime, standInFrame, standInFrameStats, standInProfiles,
                             standInLS, standInNewSpotSize});
    }
    void TearDown() override {
        shaSetSteps(shaEngineSteps());
        gScript = nullptr;
    }

    // Makes one complete call with a new sample and new options, so nothing but the globals
    // carries over from an earlier call. The spot size goes in through r.size and comes back in
    // the same place; an error raised by sha_req passes through to the caller.
    Result run(const Call& c) {
        initSymmetry();
        const int n = static_cast<int>(c.map.size());
        int latt[8] = {}, pg[8] = {1, 1, 1, 1, 1, 1, 1, 1}, crysys[8] = {}, mask[8] = {};
        SampCompound samp;
        samp.initSampleMap(n, c.map.data(), latt, pg, crysys, mask, nullptr, nullptr);
        Result r;
        r.sIn.nFrames = c.nframes;
        // A positive run number on entry; the passes are expected to replace it with their own
        // negative ones.
        r.sIn.iRun = 7;
        for (int i = 0; i < 3; ++i) r.size.az(i) = c.size[static_cast<size_t>(i)];
        const IntRfOpt sRef;
        const IntLsOpt sLS;
        const xrayc::FVector rotaxis(3, 0, 0.0f, 0.0f, 1.0f);
        double avMissingV = 0.0, excessiveMissingI = 0.0;
        xrayc::DVector overlap(3, 0);
        // Old text on purpose: a successful call must clear it.
        r.err = "stale";
        r.rc = sha_req(c.file, "*.qfrm", 64, 64, 0.0, false, c.fixed, sRef, sLS, c.widnom,
                       c.ortupdscale, 1.0, rotaxis, c.nlsrefine, &samp, &r.sIn, &r.size, &r.lsMod,
                       &avMissingV, &excessiveMissingI, &overlap, &r.err, putStr, putLine, putWarn);
        return r;
    }

    Script m_script;
};

// The error code and text sha_req raises; code 0 when it raises nothing.
template <class F>
std::pair<int, std::string> raised(F f) {
    // Only XCErr is turned into a pair; another exception would fail the test. The result of f is
    // dropped, so a call that returns an error code without raising one also gives code 0.
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        std::string text;
        const int code = e.get(&text);
        return {code, text};
    }
    return {0, ""};
}

// The module number sits in the upper 16 bits and the error in the lower: error 2 is 2028 x 65536
// + 2 = 132907010.
int shaCode(int ier) {
    return (2028 << 16) | ier;
}

// ---- set-up

TEST_F(ShaReq, SetUpValuesFromWidthSpotSizeScaleAndComponents) {
    struct Case {
        double widnom;
        float z;
        double scale;
        std::vector<int> map;
        int ortUpdLen, framesPerPass, headerEvery;
    };
    // The update lengths all fit 6 x Z / width + 1, truncated, then raised to at least 6, then
    // multiplied by the scale and rounded with halves to even. For width 0.3 and Z 1 that is 20 +
    // 1 = 21; for width 1, Z 1 and scale 1.5 it is 7 x 1.5 = 10.5, giving 10. The limit comes
    // before the scale: f = 3 becomes 6 and then 9.
    const Case cases[] = {
        {0.3, 1.0f, 1.0, {1}, 21, 20, 20},         // 5 / 0.3 = 17 held to 20
        {-0.3, 1.0f, 1.0, {1}, 21, 20, 20},        // the width counts by its size
        {0.05, 0.2f, 1.0, {1}, 25, 50, 20},        // 100 held to 50
        {0.2, 1.0f, 1.0, {1}, 31, 25, 20},         // 25 inside the limits
        {0.5, 1.0f, 1.0, {1}, 13, 20, 20},         // f = 13
        {0.5, 0.2f, 1.0, {1}, 6, 20, 20},          // f = 3, at least 6
        {0.5, 0.2f, 1.5, {1}, 9, 20, 20},          // 6 x 1.5
        {1.0, 1.0f, 1.5, {1}, 10, 20, 20},         // 10.5 to even
        {0.5, 0.55f, 1.5, {1}, 10, 20, 20},        // f = 7, 10.5 to even (the run's own gives 11)
        {1.0, 0.25f, 1.5, {1}, 9, 20, 20},         // f = 2.5 truncated, at least 6
        {0.1111, 1.0f, 1.0, {1, 2}, 55, 45, 6},    // two components: every 24 / 4 frames
        {0.125, 1.0f, 1.0, {1, 1, 2}, 49, 40, 4},  // three: 24 / 5
    };
    for (const Case& c : cases) {
        m_script = Script();
        Call call;
        call.widnom = c.widnom;
        call.size[2] = c.z;
        call.ortupdscale = c.scale;
        call.map = c.map;
        call.fixed = true;
        const Result r = run(call);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.sIn.iOrtUpdLen, c.ortUpdLen) << c.widnom << " " << c.z << " " << c.scale;
        ASSERT_EQ(m_script.framesPerPass.size(), 3u);
        EXPECT_EQ(m_script.framesPerPass[0], c.framesPerPass) << c.widnom;
        // Rebuilds the frames that should carry a header: 25 frames with one every 20 give 0 and
        // 20; 40 frames with one every 4 give ten headers.
        std::vector<int> headers;
        for (int i = 0; i < c.framesPerPass; i += c.headerEvery) headers.push_back(i);
        EXPECT_EQ(m_script.headerFrames, headers) << c.widnom;
    }
}

TEST_F(ShaReq, ListsTheSettingsUnderTheTitle) {
    Call call;
    call.fixed = true;
    call.ortupdscale = 1.25;
    call.nlsrefine = 0;
    run(call);
    ASSERT_GE(gOut.size(), 8u);
    EXPECT_EQ(gOut[0], "L|");
    EXPECT_TRUE(std::regex_match(
        gOut[1], std::regex(R"(L\|Initial spot shapes \(orientation refinement suppressed\) ==== )"
                            R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)")))
        << gOut[1];
    const std::vector<std::string> want = {
        "L|Input X,Y,Z spot size (deg):    0.800   0.800   1.000",
        "L|Scale for orientation update length:            1.25000",
        "L|#Frames running average for orientation update:      16",  // 13 x 1.25 = 16.25
        "L|Frames between full refinements of orientation:       0",
    };
    EXPECT_EQ(std::vector<std::string>(gOut.begin() + 2, gOut.begin() + 6), want);
    // Only the layout is checked here, a number with up to seven blanks before it, so a change in
    // the length itself would not fail this test.
    EXPECT_TRUE(std::regex_match(
        gOut[6], std::regex(R"(L\|Frames in BG running avg \(correlation length\):  {0,7}\d+)")))
        << gOut[6];
    EXPECT_EQ(gOut[7], "L|Nominal frame width in degrees:                   0.500");

    gOut.clear();
    m_script = Script();
    call.nlsrefine = 5;
    run(call);
    EXPECT_EQ(gOut[1].rfind("L|Initial orientation and spot-shape refinement ============== ", 0),
              0u)
        << gOut[1];
}

TEST_F(ShaReq, RefusesAFrameWidthBelowHalfAThousandthOfADegree) {
    // The negative value shows that the width is judged by its size. NaN compares false with
    // everything, so a plain test for "below the limit" would let it through; it must be refused
    // too.
    for (double w : {0.0, 0.0004, -0.0004, std::numeric_limits<double>::quiet_NaN()}) {
        Call call;
        call.widnom = w;
        const auto e = raised([&] { run(call); });
        EXPECT_EQ(e.first, shaCode(2)) << w;
        EXPECT_NE(e.second.find("Frame width must be at least 0.0005 degrees: "), std::string::npos)
            << e.second;
        // The refusal has to come before the first prime step, so no pass has begun.
        EXPECT_TRUE(m_script.primeRuns.empty());
    }
    Call call;
    call.widnom = -0.0005;
    call.fixed = true;
    EXPECT_EQ(run(call).rc, 0);
}

// ---- decimation

TEST_F(ShaReq, DecimatesFromTheRoundedMeanOfCandidatesPerHarvestedFrame) {
    struct Case {
        std::vector<int> cands;  // per frame
        std::vector<float> spots;
        int want;
    };
    // The rows fit ten times the rounded mean, plus 511, divided by 512 in integers. A mean of 103
    // gives 1541 / 512 = 3; a mean of 102 gives 1531 / 512 = 2, for which 1 is expected. In the
    // last row the two frames with 0.4 spots add their candidates but do not count as harvested:
    // 240 / 2 = 120.
    const Case cases[] = {
        {{120, 120, 120}, {30, 30, 30}, 3},  // (1200 + 511) / 512
        {{102, 102, 102}, {30, 30, 30}, 1},
        {{103, 103, 103}, {30, 30, 30}, 3},
        {{102, 103}, {30, 30}, 3},                    // (205 + 1) / 2 = 103
        {{102, 101}, {30, 30}, 1},                    // (203 + 1) / 2 = 102
        {{500}, {30}, 1},                             // one harvested frame is not enough
        {{60, 60, 60, 60}, {30, 0.4f, 0.4f, 30}, 3},  // 240 candidates over 2 harvested frames
    };
    for (const Case& c : cases) {
        m_script = Script();
        const size_t n = c.cands.size();
        m_script.frame = [&](int, int iframe) {
            FramePlan f;
            const size_t i = static_cast<size_t>(iframe) % n;
            f.lsCands = c.cands[i];
            f.spots = c.spots[i];
            return f;
        };
        Call call;
        call.fixed = true;
        call.nframes = static_cast<int>(n);
        const Result r = run(call);
        EXPECT_EQ(r.lsMod, c.want) << c.cands[0];
        EXPECT_EQ(r.sIn.iLsMod, c.want) << c.cands[0];
        // each pass starts from the last pass's decimation; the first frame of the call from 1
        EXPECT_EQ(m_script.lsModSeen.front(), 1);
        // Entry n is the first frame of pass 2, since each pass here has exactly n frames.
        EXPECT_EQ(m_script.lsModSeen[n], c.want);
    }
}

TEST_F(ShaReq, EachFrameStepSeesTheDecimationOfTheFramesBefore) {
    m_script.frame = [](int, int) {
        FramePlan f;
        f.lsCands = 120;
        return f;
    };
    Call call;
    call.fixed = true;
    call.nframes = 4;
    run(call);
    const std::vector<int> firstPass(m_script.lsModSeen.begin(), m_script.lsModSeen.begin() + 4);
    // The second frame still sees 1 because a single harvested frame is not enough for a mean;
    // from the third on, two frames of 120 candidates give 3.
    EXPECT_EQ(firstPass, (std::vector<int>{1, 1, 3, 3}));
    const std::vector<bool> force(m_script.forceSeen.begin(), m_script.forceSeen.begin() + 4);
    EXPECT_EQ(force, (std::vector<bool>{false, true, true, true}));
}

// ---- pass sequences

TEST_F(ShaReq, WithoutRefinementAndAFixedSizeExactlyThreePasses) {
    Call call;
    call.fixed = true;
    const Result r = run(call);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(m_script.primeRuns, (std::vector<int>{-1, -2, -3}));
    EXPECT_EQ(m_script.primeFiles, std::vector<std::string>(3, "abc_01_0001.qfrm"));
    EXPECT_EQ(m_script.framesPerPass, (std::vector<int>{20, 20, 20}));
    EXPECT_EQ(m_script.profileRuns, (std::vector<int>{-1, -2, -3}));
    EXPECT_TRUE(m_script.lsPasses.empty());
    EXPECT_TRUE(m_script.sizePasses.empty());
    EXPECT_EQ(r.sIn.iRun, -3);
    EXPECT_FLOAT_EQ(r.size.az(2), 1.0f);
    EXPECT_TRUE(r.err.empty());
    EXPECT_EQ(countPrefix("L|Repeat"), 0);  // no heading for passes without refinement
    // the labels follow the series from the first frame on
    ASSERT_GE(m_script.labels.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(m_script.labels.begin(), m_script.labels.begin() + 3),
              (std::vector<std::string>{"_0001", "_0002", "_0003"}));
    // Entry 20 is the first frame of pass 2: the labels start over with the series.
    EXPECT_EQ(m_script.labels[20], "_0001");
}

TEST_F(ShaReq, WithoutRefinementASpotSizeStepAfterEveryPass) {
    // Pass 1 moves Z from 1.0 to 1.3, far beyond five percent, so a second pass follows. There X
    // moves from 1.0 to 1.02, about two percent, and the size has settled.
    m_script.size = [](int p) {
        return p == 1 ? std::array<double, 3>{1.0, 1.0, 1.3}
                      : std::array<double, 3>{1.02, 1.0, 1.3};
    };
    const Result r = run(Call());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(m_script.sizePasses, (std::vector<int>{1, 2}));
    EXPECT_NEAR(r.size.az(0), 1.02, 1e-6);
    EXPECT_NEAR(r.size.az(2), 1.3, 1e-6);
    EXPECT_TRUE(printed("L|Old XYZ spot size:              0.800   0.800   1.000"));
    EXPECT_TRUE(printed("L|New XYZ spot size:              1.000   1.000   1.300"));
    EXPECT_TRUE(printed("L|Old XYZ spot size:              1.000   1.000   1.300"));
    EXPECT_TRUE(printed("L|Average missing volume:         0.100"));
    EXPECT_TRUE(printed("L|% with too much missing I:      5.000"));
    EXPECT_TRUE(printed("L|Fractional overlap in H,K,L:    0.010   0.020   0.030"));
    EXPECT_TRUE(printed("W3!|End of pass 1.  Repeating shape determination..."));
    EXPECT_EQ(countPrefix("W3!|End of pass"), 1);
    EXPECT_EQ(countPrefix("L|Repeat"), 0);
}

TEST_F(ShaReq, WithRefinementPassOneAlwaysLeadsToPassTwo) {
    // The overlap found in pass 1 is passed on to the prime step of pass 2, so the first flag seen
    // is false and the second true.
    m_script.avMissingV = 0.25;  // too much overlap from pass 1 on
    Call call;
    call.nlsrefine = 10;
    m_script.size = [](int) { return std::array<double, 3>{0.8, 0.8, 1.0}; };
    const Result r = run(call);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(m_script.lsPasses, (std::vector<int>{1, 2}));
    EXPECT_EQ(m_script.sizePasses, (std::vector<int>{-1, 2}));
    EXPECT_EQ(m_script.primeOverlap, (std::vector<bool>{false, true}));
    EXPECT_EQ(m_script.sizeOverlap, (std::vector<bool>{false, true}));
    EXPECT_TRUE(printed("L|Average missing volume:         0.250"));
    EXPECT_EQ(countPrefix("L|Repeat orientation and spot-shape refinement ============= "), 1);
    EXPECT_TRUE(printed("L|Current XYZ spot size:            0.800   0.800   1.000"));
    EXPECT_EQ(countPrefix("W3|Orientation errors are still significant"), 0);
}

TEST_F(ShaReq, OrientationRepeatsWhileErrorsOrTheFitAreLarge) {
    struct Case {
        const char* what;
        LsPlan pass1, pass2, pass3;
        int lsCalls;  // refinements before the spot size settled
    };
    LsPlan ok;
    auto with = [](double gof, std::array<double, 3> avg = {0, 0, 0}) {
        LsPlan s;
        s.gof = gof;
        s.avg = avg;
        return s;
    };
    // Passes 2 and 3 are compared with limits: a mean error of 0.25 in X or Y or 0.2 in Z, by
    // size, or a fit of 10 or more asks for another refinement. A fit that is 4 or more and has
    // improved by at least 0.1 does so after pass 2 only: 6 to 5 repeats, while 5 to 4.5 in pass 3
    // does not.
    const Case cases[] = {
        {"pass 2 still improving", with(6.0), with(5.0), ok, 3},
        {"pass 2 by less than 0.1", with(6.0), with(5.95), ok, 2},
        {"pass 2 below 4", with(10.0), with(3.9), ok, 2},
        {"pass 3 only limits count", with(6.0), with(5.0), with(4.5), 3},
        {"fit of 10", ok, with(10.0), ok, 3},
        {"fit below 10", ok, with(9.99), ok, 2},
        {"X error", ok, with(1.0, {0.25, 0, 0}), ok, 3},
        {"X error below", ok, with(1.0, {0.249, 0, 0}), ok, 2},
        {"Y error", ok, with(1.0, {0, -0.25, 0}), ok, 3},
        {"Z error", ok, with(1.0, {0, 0, -0.2}), ok, 3},
        {"Z error below", ok, with(1.0, {0, 0, 0.199}), ok, 2},
    };
    for (const Case& c : cases) {
        m_script = Script();
        gOut.clear();
        m_script.ls = [&](int p) { return p == 1 ? c.pass1 : p == 2 ? c.pass2 : c.pass3; };
        m_script.size = [](int) { return std::array<double, 3>{0.8, 0.8, 1.0}; };
        Call call;
        call.nlsrefine = 10;
        EXPECT_EQ(run(call).rc, 0) << c.what;
        EXPECT_EQ(static_cast<int>(m_script.lsPasses.size()), c.lsCalls) << c.what;
        // Pass 1 leads to pass 2 without this warning, so two refinements give none and three give
        // one.
        EXPECT_EQ(countPrefix("W3|Orientation errors are still significant"), c.lsCalls - 2)
            << c.what;
        EXPECT_EQ(countPrefix("W3!|Performing another orientation refinement..."), c.lsCalls - 2)
            << c.what;
        // The size is first updated in the pass where the orientation has settled, not before.
        EXPECT_EQ(m_script.sizePasses.back(), c.lsCalls) << c.what;
    }
}

TEST_F(ShaReq, NeverMoreThanTenPasses) {
    LsPlan bad;
    bad.avg = {1.0, 1.0, 0.0};
    m_script.ls = [&](int) { return bad; };
    // every spot-size step doubles the size: never converged
    m_script.size = [](int p) {
        // Gives 2, 4 and 8 for passes 8, 9 and 10. Each change is half of the new size or more, so
        // none of the three steps converges.
        const double s = std::pow(2.0, p - 7);
        return std::array<double, 3>{s, s, s};
    };
    Call call;
    call.nlsrefine = 10;
    EXPECT_EQ(run(call).rc, 0);
    EXPECT_EQ(m_script.primeRuns.size(), 10u);
    // orientation repeats through pass 7; passes 8 to 10 settle the size
    EXPECT_EQ(countPrefix("W3|Orientation errors are still significant"), 6);
    EXPECT_EQ(m_script.sizePasses, (std::vector<int>{-1, 8, 9, 10}));
    EXPECT_TRUE(printed("W2|WARNING: Spot refinement did not fully converge."));

    // with a fixed size pass 8 ends the call
    m_script = Script();
    m_script.ls = [&](int) { return bad; };
    call.fixed = true;
    // Pass 7 still asks for a repeat, so pass 8 runs; with the size fixed there is nothing left to
    // settle after it.
    EXPECT_EQ(run(call).rc, 0);
    EXPECT_EQ(m_script.primeRuns.size(), 8u);
}

// ---- spot size

TEST_F(ShaReq, SpotSizeConvergesWithinFivePercentOfTheNewSize) {
    struct Case {
        double newZ;
        bool converged;
    };
    // The change is measured against the new size: 0.95 gives 0.05 / 0.95 = 5.3 percent and fails,
    // while 0.96 gives 4.2 percent and passes. A case that fails gets the same size again in pass
    // 2, which settles it.
    for (const Case& c :
         {Case{1.04, true}, Case{1.06, false}, Case{0.96, true}, Case{0.95, false}}) {
        m_script = Script();
        m_script.size = [&](int) { return std::array<double, 3>{0.8, 0.8, c.newZ}; };
        run(Call());
        EXPECT_EQ(m_script.sizePasses.size(), c.converged ? 1u : 2u) << c.newZ;
    }
}

TEST_F(ShaReq, TheThirdUnsettledStepWarnsOnlyAboutLargeChanges) {
    struct Case {
        double last;
        bool warns;
    };
    // After 3.0 both last sizes miss the five percent limit, but 3.3 differs by 0.3 / 3.3 = 9
    // percent and stays silent, while 3.76 differs by 0.76 / 3.76 = 20 percent and warns.
    for (const Case& c : {Case{3.3, false}, Case{3.76, true}}) {
        m_script = Script();
        gOut.clear();
        m_script.size = [&](int p) {
            const double z = p == 1 ? 2.0 : p == 2 ? 3.0 : c.last;
            return std::array<double, 3>{0.8, 0.8, z};
        };
        const Result r = run(Call());
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(m_script.primeRuns.size(), 3u) << c.last;
        EXPECT_EQ(countPrefix("W3!|End of pass"), 2);
        const std::vector<std::string> warning = {
            "W2|WARNING: Spot refinement did not fully converge.",
            "W2|For best results you can try re-starting with the last determined XYZ values: ",
            std::string("W2!|   0.800   0.800   ") + (c.last == 3.3 ? "3.300" : "3.760"),
        };
        const std::vector<std::string> tail(gOut.end() - 3, gOut.end());
        EXPECT_EQ(tail == warning, c.warns) << c.last;
        EXPECT_EQ(countPrefix("W2|WARNING: Spot refinement"), c.warns ? 1 : 0);
    }
}

// ---- failing frames

TEST_F(ShaReq, AFirstFrameThatFailsEndsTheCallWithItsCode) {
    for (int failingPass : {1, 2}) {
        m_script = Script();
        m_script.frame = [&](int p, int iframe) {
            FramePlan f;
            // The queue also reports the end of the data here, yet a pass without a single frame
            // is an error and not a short series.
            if (p == failingPass && iframe == 0) f.rc = -1;
            return f;
        };
        Call call;
        call.fixed = true;
        const Result r = run(call);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, "frame 0 failed");
        EXPECT_EQ(static_cast<int>(m_script.primeRuns.size()), failingPass);
    }
    m_script = Script();
    m_script.frame = [](int, int) {
        FramePlan f;
        f.rc = 17;
        return f;
    };
    EXPECT_EQ(run(Call()).rc, 17);
}

TEST_F(ShaReq, ALaterFailureEndsOnlyThePassWithAShortSeriesWarning) {
    m_script.frame = [](int, int iframe) {
        FramePlan f;
        if (iframe == 1) f.rc = -1;
        return f;
    };
    Call call;
    call.fixed = true;
    EXPECT_EQ(run(call).rc, 0);
    EXPECT_EQ(m_script.framesPerPass, (std::vector<int>{1, 1, 1}));
    const std::vector<std::string> warning = {
        "L|", "W2!|WARNING: Short frame series. Spot shapes may be poorly determined.", "L|"};
    const auto at = std::search(gOut.begin(), gOut.end(), warning.begin(), warning.end());
    EXPECT_NE(at, gOut.end());
    EXPECT_EQ(countPrefix("W2!|WARNING: Short frame series."), 3);

    // once the least squares asked for more frames the warning is left out
    m_script = Script();
    gOut.clear();
    m_script.frame = [](int p, int iframe) {
        FramePlan f;
        f.qusage = 95.0f;
        if (p == 2 && iframe == 1) f.rc = -1;
        return f;
    };
    m_script.ls = [](int p) {
        LsPlan s;
        // Too few reflections in pass 1 make pass 2 ask for 40 frames. It gets only one, and the
        // short series is then no surprise worth a warning.
        s.code = p == 1 ? 3 : 0;
        return s;
    };
    m_script.size = [](int) { return std::array<double, 3>{0.8, 0.8, 1.0}; };
    call.fixed = false;
    call.nlsrefine = 10;
    EXPECT_EQ(run(call).rc, 0);
    EXPECT_EQ(m_script.framesPerPass, (std::vector<int>{20, 1}));
    EXPECT_EQ(countPrefix("W2!|WARNING: Short frame series."), 0);
}

// Only the end of the data ends a pass early; any other failure of a later frame, or of the
// prime step, is the call's error with its code and text, in whatever pass it comes.
TEST_F(ShaReq, ALaterFrameOrPrimeFailureIsTheCallsError) {
    struct Case {
        const char* what;
        int rc;
        bool inPrime;
    };
    const Case kCases[] = {{"frame read error", (2002 << 16) | 6, false},
                           {"numeric error", -9999, false},
                           {"exception before the end of the data", -1, false},
                           {"prime step error", (1109 << 16) | 12, true}};
    for (const Case& c : kCases)
        for (int failingPass : {1, 2}) {
            SCOPED_TRACE(std::string(c.what) + " in pass " + std::to_string(failingPass));
            m_script = Script();
            gOut.clear();
            m_script.frame = [&](int p, int iframe) {
                FramePlan f;
                if (!c.inPrime && p == failingPass && iframe == 3) {
                    f.rc = c.rc;
                    f.endOfData = false;
                }
                return f;
            };
            m_script.prime = [&](int p) { return c.inPrime && p == failingPass ? c.rc : 0; };
            Call call;
            call.fixed = true;
            const Result r = run(call);
            EXPECT_EQ(r.rc, c.rc);
            EXPECT_EQ(r.err, c.inPrime ? "prime failed" : "frame 3 failed");
            EXPECT_EQ(static_cast<int>(m_script.primeRuns.size()), failingPass);
            EXPECT_EQ(m_script.framesPerPass.back(), c.inPrime ? 0 : 3);
            EXPECT_EQ(countPrefix("W2!|WARNING: Short frame series."), 0);
            // the failing pass lists no profiles: it ends at the failure
            EXPECT_EQ(static_cast<int>(m_script.profileRuns.size()), failingPass - 1);
        }
}

// ---- least squares with too few reflections

TEST_F(ShaReq, AFullQueueWithoutSpotsIsAnError) {
    m_script.frame = [](int, int) {
        FramePlan f;
        f.spots = 0.0f;
        f.qusage = 95.0f;
        return f;
    };
    m_script.ls = [](int) {
        LsPlan s;
        s.code = 3;
        return s;
    };
    Call call;
    call.nlsrefine = 10;
    // The series is shorter than the 20 frames a pass would take, so it caps the pass at 5.
    call.nframes = 5;
    const auto e = raised([&] { run(call); });
    EXPECT_EQ(e.first, shaCode(1));
    EXPECT_NE(e.second.find("Too few spots fit within the frame queue; please retry with larger "
                            "queue or smaller spot Z."),
              std::string::npos)
        << e.second;
    EXPECT_EQ(m_script.framesPerPass, (std::vector<int>{5}));
}

TEST_F(ShaReq, TooFewReflectionsWidenTheNextPassesUpToFourTimes) {
    struct Case {
        float qusage;
        bool warns;
    };
    // The warning needs a queue filled beyond 90 percent, and exactly 90 is not enough. The
    // widening does not depend on it, so both rows expect the same frame counts.
    for (const Case& c : {Case{95.0f, true}, Case{90.0f, false}}) {
        m_script = Script();
        gOut.clear();
        m_script.frame = [&](int, int) {
            FramePlan f;
            f.qusage = c.qusage;
            return f;
        };
        LsPlan s;
        s.code = 3;
        s.avg = {1.0, 0.0, 0.0};  // keeps the orientation repeating through pass 7
        m_script.ls = [&](int) { return s; };
        m_script.size = [](int) { return std::array<double, 3>{0.8, 0.8, 1.0}; };
        Call call;
        call.nlsrefine = 10;
        EXPECT_EQ(run(call).rc, 0);
        // Each shortage adds another 20 frames until four times the first length, 80, is reached.
        // Passes 1 to 7 repeat for the orientation and pass 8 settles the size.
        EXPECT_EQ(m_script.framesPerPass, (std::vector<int>{20, 40, 60, 80, 80, 80, 80, 80}))
            << c.qusage;
        EXPECT_EQ(countPrefix("W2!|Very few spots fit within the frame queue; larger queue or "
                              "smaller spot Z might help."),
                  c.warns ? 8 : 0)
            << c.qusage;
    }
}

// ---- frames per pass and queue size with refinement

TEST_F(ShaReq, AShortQueueAsksForATenDegreeSweep) {
    struct Case {
        double widnom;
        int nlsrefine;
        int queueFill;
        int want;
    };
    // Without queued reflections the first row gets 10 / 0.3 + 0.5 = 33.8, cut to 33. With 250
    // queued it keeps the ordinary length, 5 / 0.3 = 16.7 raised to 20. The last row shows that
    // the usual limit of 50 frames does not hold for the sweep.
    const Case cases[] = {
        {0.3, 10, 0, 33},    // 10 / 0.3 + 0.5 truncated
        {0.3, 40, 0, 40},    // the refinement interval is longer
        {0.3, 10, 250, 20},  // enough reflections queued after the first frame
        {0.05, 10, 0, 200},  // 200 frames of 0.05 degrees
    };
    for (const Case& c : cases) {
        m_script = Script();
        m_script.queueFill = c.queueFill;
        m_script.size = [](int) { return std::array<double, 3>{0.8, 0.8, 1.0}; };
        Call call;
        call.widnom = c.widnom;
        call.nlsrefine = c.nlsrefine;
        run(call);
        ASSERT_FALSE(m_script.framesPerPass.empty());
        EXPECT_EQ(m_script.framesPerPass[0], c.want) << c.widnom << " " << c.nlsrefine;
    }
}

TEST_F(ShaReq, QueueSizeForTheRunFromTheReflectionsOfTheLastRefinement) {
    struct Case {
        int nlsrefine;
        int npts;
        int want;
    };
    // 20 frames a pass: a refinement over nlsrefine frames uses nlsrefine * npts / 20
    const Case cases[] = {
        {10, 100, 64},   // 50, at least 64
        {10, 300, 150},  // 3 x 150 within 511
        {10, 340, 170},  // 510
        {10, 342, 512},  // 171: 513 is too many, the default stays
        {-1, 100, 512},  // refinement on, but no interval: the default
    };
    for (const Case& c : cases) {
        m_script = Script();
        m_script.ls = [&](int) {
            LsPlan s;
            s.npts = c.npts;
            return s;
        };
        m_script.size = [](int) { return std::array<double, 3>{0.8, 0.8, 1.0}; };
        Call call;
        call.nlsrefine = c.nlsrefine;
        run(call);
        // Read after the call, as the size is left in the engine's global state for the run that
        // follows. In the table, 10 x 300 / 20 = 150 is taken because 3 x 150 = 450 stays within
        // 511.
        EXPECT_EQ(zentaLSMaxQueueSize(), c.want) << c.nlsrefine << " " << c.npts;
    }
}

}  // namespace
