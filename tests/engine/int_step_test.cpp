#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "crystal/symm_lib.h"
#include "engine/int_internal.h"  // intRunState
#include "engine/int_lib.h"
#include "engine/int_spot.h"
#include "engine/ints_lib.h"
#include "engine/rfwb_lib.h"
#include "framebg/bgf_lib.h"
#include "framebg/frq_lib.h"
#include "framebg/into_lib.h"
#include "geometry/coordlib.h"
#include "geometry/physchar.h"
#include "geometry/sang_lib.h"
#include "refine/glob_ls.h"
#include "refine/zentals.h"
#include "shell/cfgcmd.h"
#include "shell/pgm_lib.h"
#include "shell/zentpool.h"
#include "tests/shell/temp_dir.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;
constexpr int kIntCode = 1109 << 16;

std::vector<std::string> gWarnings;
int keepWarning(int level, bool bEOW, const std::string &s) {
    gWarnings.push_back(std::to_string(level) + (bEOW ? "|" : "+") + s);
    return 0;
}
int quietLine(const std::string &) {
    return 0;
}

int countWarnings(const std::string &text) {
    return static_cast<int>(std::count_if(gWarnings.begin(), gWarnings.end(), [&](auto &w) {
        return w.find(text) != std::string::npos;
    }));
}

void useThreads(int n) {
    xrayc::thrTerminateGlobalThreadPool();
    xrayc::thrSetReadingThreads(0);
    if (n > 1) {
        ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(n - 1, false, false));
    }
    ASSERT_EQ(xrayc::thrGetComputingThreads(), n);
}

// Writes a generator series whose frame headers pass through patch; the first
// frame's name.
std::string writeSeries(const GenOptions &o, const std::function<void(int, xrayc::XCHdr *)> &patch,
                        const std::function<void(int, Frame *)> &pixels = nullptr) {
    const GenPlan p = genPlan(o);
    genStartNoise(p);
    Frame frame(o.name, o.size, o.size);
    for (int i = 0; i < o.frames; ++i) {
        genRenderFrame(p, i, &frame);
        if (patch) patch(i, &frame.header());
        if (pixels) pixels(i, &frame);
        genWriteFrame(p, i, &frame);
    }
    genWriteSideFiles(p);
    return genFrameName(o, 0);
}

void putMonitor(xrayc::XCHdr *h, int counts) {
    const int v[2] = {0, counts};
    h->put(xrayc::hdrNCOUNTS2, v, 2);
}

// What a whole run gave: its records, the step results and what each step
// reported.
struct RunOutput {
    std::vector<RfReflection> recs;
    std::vector<std::string> lines;  // of the output file, sorted
    // every integrated spot's values at full precision, by h, k, l, component and frame step
    std::map<std::tuple<int, int, int, int, int>, std::vector<double>> spots;
    std::map<std::string, std::vector<unsigned int>> markups;  // pixels of each mark-up frame
    std::vector<int> results;  // one per frame step, the last the one that ended the run
    std::vector<float> fitscales;
    std::vector<int> nFits;
    std::vector<std::string> errors;
    bool heldAtEnd = false;  // spots still in the hold buffer when the run ended
    int lsQueued = 0;        // spots offered to the local refinement (component 1)
    int lsQueue = 0;         // records in its queue
    std::vector<std::tuple<int, int, int>> lsIndices;  // of the records in its queue
    int maxPerFrameLs = 0;
    float vnorm = 0;
    int primeResult = 0;
};

// The values a frame step's records are made of, for every spot it integrated, at full
// precision.
void collectSpots(int iframe, decltype(RunOutput::spots) *out) {
    int n = 0;
    const intIntegrateSpotsThread *t = intIntegrateSpotsRecords(&n);
    for (int j = 0; j < n; ++j) {
        for (int i = t[j].m_iFrom; i < t[j].m_iTo; ++i) {
            const IntSpotInput &p = t[j].m_vpsd[i];
            if (p.m_it == nullptr || p.m_it->m_userdata1 != &p) continue;
            std::vector<double> v = {p.m_isum,
                                     p.m_vsum,
                                     p.m_ils,
                                     p.m_vls,
                                     p.m_pksum,
                                     p.m_bgavg,
                                     p.m_correl,
                                     p.m_missingI,
                                     p.m_missingV,
                                     p.m_qusage,
                                     p.m_fNonPartial,
                                     p.m_zmin,
                                     p.m_zmax,
                                     p.m_thresh,
                                     p.m_fIoIcScale,
                                     static_cast<double>(p.m_status.bitmask()),
                                     static_cast<double>(p.m_nRescanned)};
            for (int a = 0; a < 3; ++a) {
                v.push_back(p.m_centroid.az(a));
                v.push_back(p.m_vcentroid.az(a));
                v.push_back(p.m_hklOverlap.az(a));
            }
            for (int a = 0; a < p.m_portion.nEl(); ++a) v.push_back(p.m_portion.az(a));
            const HKLSetEntry &e = *p.m_it;
            (*out)[{e.m_key.h(), e.m_key.k(), e.m_key.l(), e.m_component, iframe}] = std::move(v);
        }
    }
}

// Drives one run as the integration request does: background and mask set-up,
// the engine's construction, prime step, frame steps until one returns
// non-zero, tear-down; the output file read back.
class Runner {
  public:
    GenOptions opt;
    GenPlan plan;
    IntInOpt in;
    IntRfOpt ref;
    IntLsOpt ls;
    SampCompound samp;
    int ihalf = 4;  // nine frames: the spots span up to about seven
    int nRegions = 1;
    float profThresh = 0.02f;
    std::string first;
    std::string maName = "run._ma";
    xrayc::FVector spotsize{3, 0};
    xrayc::FVector axis{3, 0};
    // called after every frame step with its index and result
    std::function<void(int, int)> afterStep;
    bool shapePass = false;              // a first shape pass before the run
    std::function<void()> beforeFrames;  // called once the run is set up

    explicit Runner(const GenOptions &o) : opt(o), plan(genPlan(o)) {
        genInitSample(plan, &samp);
        // spots 1 px across and 0.2 degrees of mosaic along the scan, within six deviations
        genNominalSpot(samp, 2.0f, &axis, &spotsize);
        genRunOptions(o, &in, &ls);
        first = genFrameName(o, 0);
    }

    // A first shape pass on the engine the run then uses, as the integration request makes
    // it: every frame, nothing written.
    void firstShapePass(SampCompound *work) {
        IntInOpt pin = in;
        pin.iRun = -1;
        IntRfOpt pref;
        pref.bShapeOnly = true;
        const auto width = static_cast<float>(opt.width);
        std::string err;
        ASSERT_EQ(intIntreqPrimeLoop(first, "", 0.0, pin, width, spotsize, axis, work, &err,
                                     quietLine, keepWarning),
                  0)
            << err;
        xrayc::XCMatrix<float> perFrame(18, 9, 0, 0);
        int nls[8] = {};
        float frac = 0, fitscale = 0;
        double avMissingV = 0, excessive = 0;
        xrayc::DVector hklOverlap(3, 0);
        bool topped = false;
        for (int iframe = 0;; ++iframe) {
            const int rc =
                intIntreqLoop("", "", iframe, pin, pref, ls, width, spotsize, axis, 1.0f, work,
                              &perFrame, nls, &frac, &fitscale, &avMissingV, &excessive,
                              &hklOverlap, &topped, &err, quietLine, keepWarning);
            if (rc != 0) {
                EXPECT_EQ(err, "") << "shape pass";
                break;
            }
            if (iframe > 4 * opt.frames) {
                ADD_FAILURE() << "the shape pass never ended";
                break;
            }
        }
    }

    RunOutput run(int threads) {
        RunOutput out;
        gWarnings.clear();
        pgmSetIOThreads(0);
        useThreads(threads);
        genPlan(opt);  // the process-wide frame, coordinate and detector settings
        genConfigureLike(plan);
        const float none[4] = {-9999.0f, -9999.0f, -9999.0f, -9999.0f};
        intoSetFrameOverrides(UNDEFINED, none, -9999.0f, -9999.0f, -9999);
        frqEOF().qResetEOF();
        xformSetBoxFactorSource(intsGetBoxFactor);
        xrayc::FrmQVarClass::frmQVarInit(1);
        {
            // the detector the run's configuration and first header describe
            xrayc::XCFrame<unsigned char> head("First Frame", 16, 16);
            head.header().put(xrayc::hdrNPIXELBYTES, 1);
            EXPECT_EQ(frqReadHeader(first, "", 0.0, &head, true, false), 0);
            intoApplyCFGCOMOverridesFromHeader(head.header(), quietLine);
        }
        HKLs::hklSetSampCompound(&samp);
        SampCompound work = samp;  // orientation updates change the run's copy only
        HKLs::hklSetSampCompound(&work);

        bgfSetFrameInfoSource(intsGetFrameInfo);
        bgfInitializeIntegration();
        std::string bgname = "$NEW", errstr;
        int nsummed = 0, nshort = 0;
        float time1 = 0, timesum = 0, rangesum = 0, vnorm = 0;
        SangAngles start{}, av{};
        EXPECT_EQ(bgfInit(first, "", opt.size, opt.size, 1, 100, 12.17f, 0.0f, 0.0, false,
                          opt.frames, 10.0f, "./", &bgname, &nsummed, &nshort, &time1, &start, &av,
                          &timesum, &rangesum, &vnorm, &errstr, quietLine, keepWarning),
                  0)
            << errstr;
        out.vnorm = vnorm;
        std::string amname = "$NEW";
        bool dyn = false;
        bgfActiveMask(first, "", "./", &amname, work.sc_ori(0, 0), 0.0f, 0.1f, 0, 0, &dyn, &errstr,
                      quietLine, keepWarning);

        intResetFrameNorm();
        intConstruct(opt.size, opt.size, ihalf, opt.frames, 4, 4, 4, nRegions, profThresh, false);
        zentaLSQueueInit(100000);
        globlsInit(maName, "", 0.0);
        if (shapePass) firstShapePass(&work);
        int ier = 0;
        std::string err;
        std::filesystem::remove("run.hkl");
        ref.rf = ref.bShapeOnly ? nullptr : rfOpen("run.hkl", "", "w", &ier);
        out.primeResult = intIntreqPrimeLoop(first, "", 0.0, in, static_cast<float>(opt.width),
                                             spotsize, axis, &work, &err, quietLine, keepWarning);
        EXPECT_EQ(out.primeResult, 0) << err;

        xrayc::XCMatrix<float> perFrame(18, 9, 0, 0);
        int nls[8] = {};
        float frac = 0, fitscale = 0;
        double avMissingV = 0, excessive = 0;
        xrayc::DVector hklOverlap(3, 0);
        bool topped = false;
        if (beforeFrames) beforeFrames();
        for (int iframe = 0; out.primeResult == 0; ++iframe) {
            perFrame = 7.0f;  // a step clears what an earlier one left
            std::fill(nls, nls + 8, 5);
            err.clear();
            // the queue names the frames after the first itself
            const int rc =
                intIntreqLoop("", "", iframe, in, ref, ls, static_cast<float>(opt.width), spotsize,
                              axis, vnorm, &work, &perFrame, nls, &frac, &fitscale, &avMissingV,
                              &excessive, &hklOverlap, &topped, &err, quietLine, keepWarning);
            out.results.push_back(rc);
            if (rc == 0) collectSpots(iframe, &out.spots);
            out.errors.push_back(err);
            out.fitscales.push_back(fitscale);
            out.nFits.push_back(intRunState().nFit);
            out.lsQueued += nls[0];
            for (int c = 0; c < 8; ++c)
                out.maxPerFrameLs = std::max(out.maxPerFrameLs, intRunState().perFrameLsCounter[c]);
            if (afterStep) afterStep(iframe, rc);
            if (rc != 0 && err.empty()) {
                bool cleared = true;
                for (int r = 0; r < 18; ++r)
                    for (int c = 0; c < 9; ++c) cleared = cleared && perFrame.az(r, c) == 0.0f;
                for (int c = 0; c < 8; ++c) cleared = cleared && nls[c] == 0;
                EXPECT_TRUE(cleared) << "end of the run at step " << iframe;
            }
            if (rc != 0) break;
            if (iframe > 4 * opt.frames) {
                ADD_FAILURE() << "the run never ended";
                break;
            }
        }
        out.heldAtEnd = !rfwbCache().empty();
        out.lsQueue = zentaLSGetQueueSize(0);
        for (int i = 0; i < out.lsQueue; ++i) {
            const ZentaLSRefl *q = nullptr;
            if (zentaLSGetRefl(0, i, &q) != 0 || q->m_int_indices.nEl() < 3) continue;
            const xrayc::IVector &ind = q->m_int_indices;
            out.lsIndices.emplace_back(ind.az(0), ind.az(1), ind.az(2));
        }
        intTerm();
        bgfTerm();
        globlsTerm("DELETE");
        if (ref.rf) {
            EXPECT_EQ(rfClose(ref.rf), 0);
            ref.rf = nullptr;
            RfFile *f = rfOpen("run.hkl", "", "r", &ier);
            EXPECT_NE(f, nullptr);
            RfReflection r;
            while (f && rfReadLine(f, &r) == 0) out.recs.push_back(r);
            if (f) rfClose(f);
            std::ifstream text("run.hkl");
            for (std::string line; std::getline(text, line);) out.lines.push_back(line);
            std::sort(out.lines.begin(), out.lines.end());
        }
        for (const auto &e : std::filesystem::directory_iterator(".")) {
            const std::string name = e.path().filename().string();
            if (name.rfind("mrk_", 0) != 0) continue;
            Frame g;
            xrayc::XCFile file = xrayc::fraOpen(name, "", "rb");
            g.read(file);
            xrayc::fraClose(file);
            out.markups[name].assign(g.data(), g.data() + g.nEl());
            std::filesystem::remove(name);
        }
        xrayc::thrTerminateGlobalThreadPool();
        return out;
    }
};

class IntStep : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = enterTempDir("int_step_test", &old);
        xrayc::fraLibOpen();
        symmInit();
        if (!zentPoolFindCmd("CONFIGURE")) zentPoolInit();
        physSetConfigSource(cfgcmdGetAsInt, cfgcmdGetAsReal, cfgcmdGetXMosaic, cfgcmdGetYMosaic);
    }
    static void TearDownTestSuite() {
        xrayc::fraLibClose();
        leaveTempDir(old, dir);
    }
    void TearDown() override { xrayc::thrTerminateGlobalThreadPool(); }

    // A short noise-free run of 512-pixel frames.
    static GenOptions small(const std::string &name, int frames = 12) {
        GenOptions o;
        o.dir = ".";
        o.name = name;
        o.frames = frames;
        o.noise = false;
        return o;
    }

    static std::filesystem::path dir, old;
};
std::filesystem::path IntStep::dir, IntStep::old;

// ============================================================ a run end to end

TEST_F(IntStep, EveryFrameIsProcessedAndTheEndOfDataCodeEndsTheRun) {
    GenOptions o = small("plain");
    writeSeries(o, nullptr);
    Runner r(o);
    const RunOutput out = r.run(1);
    ASSERT_FALSE(out.results.empty());
    // one step per frame, then the queue's end-of-data result
    ASSERT_EQ(static_cast<int>(out.results.size()), o.frames + 1);
    for (int i = 0; i < o.frames; ++i) EXPECT_EQ(out.results[i], 0) << out.errors[i];
    EXPECT_NE(out.results.back(), 0);
    EXPECT_EQ(out.errors.back(), "");
    EXPECT_GT(out.recs.size(), 20u);
    // the fit scale is 1 until more than ten spots were fitted
    for (size_t i = 0; i + 1 < out.results.size(); ++i)
        if (out.nFits[i] <= 10) {
            EXPECT_EQ(out.fitscales[i], 1.0f) << i;
        }
    EXPECT_GT(out.nFits[o.frames - 1], 10);
    EXPECT_NE(out.fitscales[o.frames - 1], 1.0f);
    // every accepted strong spot went to the local refinement, none updated the
    // orientation
    EXPECT_GT(out.lsQueued, 0);
    EXPECT_EQ(out.lsQueue, out.lsQueued);
    EXPECT_EQ(out.maxPerFrameLs, 0);
}

TEST_F(IntStep, EveryNthAcceptedSpotGoesToTheLocalRefinement) {
    GenOptions o = small("lsmod");
    writeSeries(o, nullptr);
    struct Case {
        int lsmod;
        int every;
    };
    const Case kCases[] = {{3, 3}, {1, 1}, {0, 1}, {-2, 1}, {4, 4}};
    for (const Case &c : kCases) {
        Runner r(o);
        r.in.iLsMod = c.lsmod;
        const RunOutput out = r.run(1);
        ASSERT_GT(out.lsQueued, 8) << c.lsmod;
        // counter values 0, every, 2 every ... are queued
        EXPECT_EQ(out.lsQueue, (out.lsQueued + c.every - 1) / c.every) << c.lsmod;
    }
}

// A spot whose mask reaches inactive pixels is measured over the rest of it: its centroid is
// pulled away from the dead side. It is written with flag 2 and feeds no refinement, which
// would otherwise follow it.
TEST_F(IntStep, SpotsCutByInactivePixelsFeedNoRefinement) {
    const GenOptions o = small("cut", 20);
    const GenPlan p = genPlan(o);
    std::vector<const GenSpot *> strong;
    for (const GenSpot &s : p.spots)
        if (s.z > 4 && s.z < o.frames - 4 && s.x > 20 && s.x < o.size - 20 && s.y > 20 &&
            s.y < o.size - 20)
            strong.push_back(&s);
    std::sort(strong.begin(), strong.end(),
              [](const GenSpot *a, const GenSpot *b) { return a->itrue > b->itrue; });
    strong.resize(std::min<size_t>(strong.size(), 30));
    // every third of the strongest: seven pixels of the column two right of its centre dead on
    // every frame, the tail of its profile there lost
    std::vector<const GenSpot *> cut;
    for (size_t i = 0; i < strong.size(); i += 3) cut.push_back(strong[i]);
    ASSERT_GE(cut.size(), 5u);
    writeSeries(o, nullptr, [&](int, Frame *f) {
        for (const GenSpot *s : cut) {
            const long x = std::lround(s->x) + 2, y0 = std::lround(s->y);
            for (long y = y0 - 3; y <= y0 + 3; ++y)
                f->data()[static_cast<size_t>(y * o.size + x)] = 0xFFFFFFFFu;
        }
    });
    Runner r(o);
    const RunOutput out = r.run(1);
    EXPECT_GT(out.lsQueue, 10);
    // a cut spot may also be left out for what it lost; those written are flagged, none queued
    int written = 0;
    for (const GenSpot *s : cut) {
        const std::tuple<int, int, int> hkl{s->h, s->k, s->l};
        for (const RfReflection &rec : out.recs)
            if (rec.iHKLs.h() == s->h && rec.iHKLs.k() == s->k && rec.iHKLs.l() == s->l) {
                ++written;
                EXPECT_TRUE(rec.status.isSet(2)) << s->h << " " << s->k << " " << s->l;
            }
        EXPECT_EQ(std::count(out.lsIndices.begin(), out.lsIndices.end(), hkl), 0)
            << s->h << " " << s->k << " " << s->l << " queued for the refinement";
    }
    EXPECT_GE(written, 5);
}

TEST_F(IntStep, OrientationUpdatesOnlyWhenAskedAndAfterTenSpots) {
    GenOptions o = small("ortupd");
    writeSeries(o, nullptr);
    {
        Runner r(o);
        r.in.iOrtUpdLen = 0;
        const RunOutput out = r.run(1);
        EXPECT_EQ(out.maxPerFrameLs, 0);
    }
    {
        Runner r(o);
        r.in.iOrtUpdLen = 3;
        std::vector<int> counters;
        r.afterStep = [&](int, int rc) {
            if (rc == 0) counters.push_back(intRunState().perFrameLsCounter[0]);
        };
        const RunOutput out = r.run(1);
        ASSERT_FALSE(counters.empty());
        // the sums grow, and a frame ending with ten or more solves and restarts
        // them
        EXPECT_GT(*std::max_element(counters.begin(), counters.end()), 0);
        for (int n : counters) EXPECT_LE(n, 9);
    }
}

// ============================================================ beam monitor

TEST_F(IntStep, BeamMonitorChecks) {
    // the frame steps' frames start after those the prime step takes in
    GenOptions probe = small("monprobe");
    writeSeries(probe, nullptr);
    int firstStepFrame = 0;
    {
        Runner r(probe);
        r.afterStep = [&](int iframe, int) {
            if (iframe != 0) return;
            // the frame's index from its start angle
            float ang[4] = {0, 0, 0, 0};
            intQueue()->pframe(intQueue()->qhi())->header().get(xrayc::hdrANGLES, ang, 4);
            const double start = -0.5 * probe.frames * probe.width;
            firstStepFrame = static_cast<int>(std::lround((ang[1] - start) / probe.width));
        };
        r.run(1);
    }
    ASSERT_GT(firstStepFrame, 0);
    const int f0 = firstStepFrame;

    struct Case {
        const char *what;
        std::function<int(int)> counts;  // by frame index
        int code;                        // of the step that ends the run
        int lowWarnings;
    };
    const Case kCases[] = {
        {"steady", [](int) { return 200; }, 0, 0},
        {"drops to zero", [f0](int i) { return i < f0 + 2 ? 200 : 0; }, kIntCode | 8, 0},
        {"zero then positive", [f0](int i) { return i < f0 + 2 ? 0 : 200; }, kIntCode | 9, 0},
        {"negative", [f0](int i) { return i < f0 + 2 ? 200 : -5; }, kIntCode | 10, 0},
        {"drops below 100 once", [f0](int i) { return i < f0 + 2 ? 200 : 50; }, 0, 1},
        // the first frame of the steps is only recorded: a negative count there
        // passes
        {"first frame only recorded", [f0](int i) { return i <= f0 ? -5 : 0; }, 0, 0},
    };
    int k = 0;
    for (const Case &c : kCases) {
        GenOptions o = small("mon" + std::to_string(k++));
        writeSeries(o, [&](int i, xrayc::XCHdr *h) { putMonitor(h, c.counts(i)); });
        Runner r(o);
        r.in.bBeamMon = true;
        const RunOutput out = r.run(1);
        ASSERT_FALSE(out.results.empty()) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(static_cast<int>(out.results.size()), o.frames + 1) << c.what;
            EXPECT_NE(out.results.back(), 0) << c.what;
            EXPECT_EQ(out.errors.back(), "") << c.what;
        } else {
            EXPECT_EQ(out.results.back(), c.code) << c.what;
            EXPECT_EQ(out.errors.back().substr(0, 11), "Exception: ") << c.what;
        }
        EXPECT_EQ(countWarnings("2|WARNING:  Beam monitor has dropped below 100"), c.lowWarnings)
            << c.what;
    }
}

// ============================================================ errors

TEST_F(IntStep, ErrorsOfAFrameBecomeItsResult) {
    GenOptions o = small("linear");
    writeSeries(o, [](int i, xrayc::XCHdr *h) {
        if (i == 8) {
            const float lin[2] = {1.5f, 0.0f};
            h->put(xrayc::hdrLINEAR, lin, 2);
        }
    });
    Runner r(o);
    const RunOutput out = r.run(1);
    ASSERT_FALSE(out.results.empty());
    EXPECT_EQ(out.results.back(), kIntCode | 12);
    EXPECT_EQ(out.errors.back().substr(0, 11), "Exception: ");
    EXPECT_NE(out.errors.back().find("Linear scale"), std::string::npos);
    // the frames before it were processed
    for (size_t i = 0; i + 1 < out.results.size(); ++i) EXPECT_EQ(out.results[i], 0);
}

// A strong-spot file that cannot take its records stops the run, naming the
// file.
TEST_F(IntStep, AFailedStrongSpotWriteStopsTheRun) {
    GenOptions o = small("full", 20);
    o.cellScale = 2.0;
    writeSeries(o, nullptr);
    std::filesystem::remove("full._ma");
    // once the run is set up files may not grow beyond 4 KiB, as on a full disk
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    Runner r(o);
    r.maName = "full._ma";
    r.beforeFrames = [&] { ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0); };
    // lifted once the store has failed, so the run's other files close normally
    r.afterStep = [&](int, int rc) {
        if (rc != 0) setrlimit(RLIMIT_FSIZE, &old);
    };
    const RunOutput out = r.run(1);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    ASSERT_FALSE(out.results.empty());
    EXPECT_EQ(out.results.back() & 0xFFFF0000, kIntCode);
    EXPECT_NE(out.errors.back().find("._ma"), std::string::npos) << out.errors.back();
    std::filesystem::remove("full._ma");
}

// ============================================================ overlaps and threads

// Spots still held for overlaps when the data end are written and counted, never dropped.
TEST_F(IntStep, SpotsHeldAtTheEndOfDataAreWritten) {
    GenOptions o = small("held", 14);
    o.twin = true;
    writeSeries(o, nullptr);
    Runner r(o);
    size_t heldBeforeEnd = 0;
    r.afterStep = [&](int, int rc) {
        if (rc == 0) heldBeforeEnd = rfwbCache().size();
    };
    const RunOutput out = r.run(1);
    ASSERT_EQ(static_cast<int>(out.results.size()), o.frames + 1);
    ASSERT_GT(heldBeforeEnd, 0u) << "the fixture must leave spots held";
    EXPECT_FALSE(out.heldAtEnd);
    // the held spots of the last frames are in the file
    int late = 0;
    for (const RfReflection &rec : out.recs)
        if (rec.xyzObs[2] > o.frames - 2 * r.ihalf - 1) ++late;
    EXPECT_GT(late, 0);
}

// A run as the integration request makes it, from the same start whatever ran before: a
// first shape pass, which resets what one run hands on to the next (mean wavelength spread,
// nominal stretch, spot-size adjustments), then the run itself.
RunOutput passThenRun(Runner &r, int threads) {
    r.shapePass = true;
    return r.run(threads);
}

// The same records with the same values, in any order: the sorted lines of the two files.
void expectSameOutput(const RunOutput &one, const RunOutput &many, const std::string &what) {
    ASSERT_EQ(many.recs.size(), one.recs.size()) << what;
    ASSERT_EQ(many.lines.size(), one.lines.size()) << what;
    int nDiffer = 0;
    size_t first = 0;
    for (size_t i = 0; i < one.lines.size(); ++i)
        if (one.lines[i] != many.lines[i] && nDiffer++ == 0) first = i;
    EXPECT_EQ(nDiffer, 0) << what << "; the first:\n"
                          << one.lines[first] << "\n"
                          << many.lines[first];
    // the same marks on every mark-up frame
    ASSERT_EQ(many.markups.size(), one.markups.size()) << what;
    for (const auto &[name, a] : one.markups) {
        const auto it = many.markups.find(name);
        ASSERT_NE(it, many.markups.end()) << what << ", " << name;
        EXPECT_TRUE(a == it->second) << what << ", " << name;
    }
    // and every spot's values before they were rounded for the file
    ASSERT_EQ(many.spots.size(), one.spots.size()) << what;
    for (const auto &[key, a] : one.spots) {
        const auto it = many.spots.find(key);
        ASSERT_NE(it, many.spots.end()) << what;
        const std::vector<double> &b = it->second;
        ASSERT_EQ(a.size(), b.size()) << what;
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))
                << what << ", hkl " << std::get<0>(key) << ' ' << std::get<1>(key) << ' '
                << std::get<2>(key) << " component " << std::get<3>(key) << ", value " << i << ": "
                << a[i] << " against " << b[i];
    }
}

// Each run starts from the same state, so its output and every spot's values are the same
// again at 1 thread and at 2 and 7 threads.
TEST_F(IntStep, TheSameRecordsAtAnyThreadCount) {
    struct Case {
        const char *what;
        std::function<void(GenOptions *)> gen;
        std::function<void(Runner *)> run;
    };
    const Case kCases[] = {
        {"noisy twin, orientation updates", [](GenOptions *o) { o->twin = true; },
         [](Runner *r) { r->in.iOrtUpdLen = 3; }},
        {"bright spots topped on a CCD",
         [](GenOptions *o) {
             o->ccd = true;
             o->brightness = 50;
         },
         [](Runner *r) { r->in.iTPR = 1; }},
        // where the spots' marks meet, the later spot's show
        {"dense twin, mark-up frames",
         [](GenOptions *o) {
             o->twin = true;
             o->cellScale = 2;
         },
         [](Runner *r) { r->in.bWriteMarkups = true; }},
        {"wider spots, alpha-2 deconvolved", [](GenOptions *o) { o->spotSigma = 1.5; },
         [](Runner *r) { r->in.bDeconvolveA12 = true; }},
        {"planar background, skewness mask", [](GenOptions *) {},
         [](Runner *r) {
             r->in.bBgPlanar = true;
             r->in.bSkewness = true;
         }},
        {"wide frames", [](GenOptions *o) { o->width = 2.0; },
         [](Runner *r) { r->in.bWide = true; }},
    };
    int k = 0;
    for (const Case &c : kCases) {
        GenOptions o = small("threads" + std::to_string(k++), 14);
        o.noise = true;
        c.gen(&o);
        writeSeries(o, nullptr);
        Runner r(o);
        c.run(&r);
        const RunOutput one = passThenRun(r, 1);
        ASSERT_GT(one.recs.size(), 20u) << c.what;
        EXPECT_FALSE(one.heldAtEnd) << c.what;
        // nothing an earlier run left behind reaches the next
        expectSameOutput(one, passThenRun(r, 1), std::string(c.what) + ", again at 1 thread");
        for (int n : {2, 7})
            expectSameOutput(one, passThenRun(r, n),
                             std::string(c.what) + " at " + std::to_string(n) + " threads");
    }
}

// ============================================================ accuracy

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// A noisy run integrated as the integration request does it, against the generator's truth.
// Measured: median I/I_true 0.997, centroid RMS 0.03 px and 0.005 degrees, and an SD of
// (I - I_true)/sigma of 0.74, its mean -0.07 below 10000 counts. The strong spots' sums lack
// the same 0.2-0.3 % at every resolution, the tails beyond the profile box: a common scale,
// but for spots of I/sigma 200 and more worth half a sigma, so they are left out of the mean.
TEST_F(IntStep, AccuracyOnASyntheticRun) {
#if defined(__SANITIZE_ADDRESS__)
    // A check of the statistics, not of memory: the sanitizers see the same steps in the
    // shorter runs above, and this run of 200 frames would take them a minute.
    GTEST_SKIP() << "the accuracy is checked in the optimised build";
#endif
    GenOptions o;
    o.dir = ".";
    o.name = "acc";
    o.size = 1024;
    o.width = 0.3;
    o.frames = 200;  // 60 degrees
    o.noise = true;
    writeSeries(o, nullptr);
    Runner r(o);
    r.ihalf = 8;  // the widest spots span about 17 frames of 0.3 degrees
    r.in.fMachineErr = 0.0f;
    r.in.fEsdScale = 1.0f;
    // the integration request's defaults: nine detector regions, summation volumes by seed
    // skewness, unweighted fits of spots below nine sigma and summation above
    r.nRegions = 9;
    r.profThresh = 0.0f;
    r.in.bSkewness = true;
    r.ls.fSigmas = 9.0f;
    r.ls.fWt = 0.0f;
    r.shapePass = true;
    const RunOutput out = r.run(2);
    ASSERT_GT(out.recs.size(), 200u);
    const std::vector<GenSpot> truth = genReadTruth(genTruthName(o));
    std::map<std::tuple<int, int, int>, const GenSpot *> t;
    for (const GenSpot &s : truth) t[{s.h, s.k, s.l}] = &s;

    std::vector<double> ratioStrong, dev, devModest, dxy, dz;
    int matched = 0;
    for (const RfReflection &rec : out.recs) {
        const auto it = t.find({rec.iHKLs.h(), rec.iHKLs.k(), rec.iHKLs.l()});
        if (it == t.end()) continue;
        ++matched;
        const GenSpot &g = *it->second;
        // the record carries vnorm * LpAF * counts, and the frames hold I_true / LpAF counts
        const double scale = std::fabs(rec.fCorLPAF) * out.vnorm;
        const double I = rec.fI / scale, sigma = rec.fSigma / scale, counts = g.itrue / g.lpaf;
        if (!(sigma > 0)) continue;
        dev.push_back((I - counts) / sigma);
        if (counts < 1e4) devModest.push_back(dev.back());
        if (I / sigma > 20) {
            ratioStrong.push_back(I / counts);
            // positions: 512-scale user pixels, and frame indices whose whole numbers are the
            // frames' centres
            const CoordXYRaw raw(CoordXYUser512(rec.xyzObs[0], rec.xyzObs[1]));
            dxy.push_back(std::hypot(raw.m_x - g.x, raw.m_y - g.y));
            dz.push_back((rec.xyzObs[2] + 0.5 - g.z) * o.width);
        }
    }
    // weak reflections the generator left out (no intensity) have no truth
    ASSERT_GT(matched, 200);
    ASSERT_GT(ratioStrong.size(), 50u);
    EXPECT_NEAR(median(ratioStrong), 1.0, 0.02);
    int within = 0;
    for (double v : ratioStrong) within += std::fabs(v - 1) <= 0.05;
    EXPECT_GE(within, 0.95 * ratioStrong.size());
    double sxy = 0, sz = 0;
    for (double v : dxy) sxy += v * v;
    for (double v : dz) sz += v * v;
    EXPECT_LT(std::sqrt(sxy / dxy.size()), 0.05);
    EXPECT_LT(std::sqrt(sz / dz.size()), 0.01);
    double mean = 0, var = 0;
    for (double v : dev) mean += v;
    mean /= dev.size();
    for (double v : dev) var += (v - mean) * (v - mean);
    const double sd = std::sqrt(var / (dev.size() - 1));
    // the error chain multiplies the variance by 2.25
    EXPECT_GT(sd, 0.60);
    EXPECT_LT(sd, 0.75);
    // unbiased where the box's tails are worth less than a third of a sigma
    ASSERT_GT(devModest.size(), 200u);
    double modest = 0;
    for (double v : devModest) modest += v;
    EXPECT_NEAR(modest / devModest.size(), 0.0, 0.1);
}

}  // namespace
