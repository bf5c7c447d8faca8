// Whole runs through the engine's prime and frame steps, as the integration request drives
// them, on generated frames written once into a temporary folder: a sparse run (about 300
// spots a frame on 1024 x 1024), a dense one (about 3000 on 2048 x 2048), a twin and the
// sparse run with twice the frames, at 1 .. N computing threads.
//
// Each run reports its steady-state rate (the frame steps after the queue's first full window,
// 2h+1 frames, while frames are still read), the steady steps' milliseconds a frame per phase,
// the share of the phases the calling thread runs alone (intake, spot preparation, finishing,
// frame end: "alone%"), processor over wall time, the speed-up against one thread of the same
// program run and the serial share that speed-up implies (Amdahl; on a loaded machine it
// includes the waits for busy processors), and the run's peak resident memory beside the frame
// queue's bound: (2h+2) frames (window plus read-ahead slot).
//
//   run_bench --read-decode FRAME ...   reads and decodes the frames once on this thread and
//                                       prints the seconds: the floor a whole run is held to.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crystal/hkl_lib.h"
#include "crystal/symm_lib.h"
#include "engine/int_lib.h"
#include "engine/ints_lib.h"
#include "engine/rfwb_lib.h"
#include "framebg/bgf_lib.h"
#include "framebg/frq_lib.h"
#include "framebg/into_lib.h"
#include "geometry/physchar.h"
#include "geometry/sang_lib.h"
#include "profiles/xformlib.h"
#include "refine/glob_ls.h"
#include "refine/zentals.h"
#include "shell/cfgcmd.h"
#include "shell/pgm_lib.h"
#include "shell/zentpool.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;

constexpr int kHalf = 4;  // queue half-width: the spots span up to about seven frames

struct Scenario {
    const char* name;
    int size;
    int frames;
    double cellScale;
    double width;
    bool twin;
};

// Cells scaled for about 300 spots a frame on 1024 x 1024 and 3000 on 2048 x 2048 (the
// largest cell and frames three times as wide)
const Scenario kScenarios[] = {
    {"sparse", 1024, 40, 2.6, 0.5, false},
    {"dense", 2048, 30, 4.0, 1.5, false},
    {"twin", 1024, 40, 2.1, 0.5, true},
    {"sparse2x", 1024, 80, 2.6, 0.5, false},
};

std::string& benchDir() {
    static std::string d;
    return d;
}

GenOptions optionsOf(const Scenario& sc) {
    GenOptions o;
    o.dir = benchDir();
    o.name = sc.name;
    o.size = sc.size;
    o.frames = sc.frames;
    o.cellScale = sc.cellScale;
    o.width = sc.width;
    o.twin = sc.twin;
    return o;
}

// The scenario's frames, written on first use unless a kept folder has them already (made
// with the same options, which a stamp file beside them records).
const GenPlan& cachedRun(int k) {
    static std::map<int, GenPlan> plans;
    auto it = plans.find(k);
    if (it == plans.end()) {
        const Scenario& sc = kScenarios[k];
        const GenOptions o = optionsOf(sc);
        char opts[128];
        std::snprintf(opts, sizeof opts, "%d %d %g %g %d", sc.size, sc.frames, sc.cellScale,
                      sc.width, sc.twin ? 1 : 0);
        const std::string stamp = o.dir + "/" + sc.name + ".options";
        std::string had;
        std::getline(std::ifstream(stamp), had);
        const bool have = had == opts && std::filesystem::exists(genFrameName(o, o.frames - 1));
        it = plans.emplace(k, have ? genPlan(o) : genRun(o)).first;
        if (!have) std::ofstream(stamp) << opts << "\n";
    }
    return it->second;
}

void useThreads(int n) {
    xrayc::thrTerminateGlobalThreadPool();
    xrayc::thrSetReadingThreads(0);
    pgmSetIOThreads(0);
    if (n > 1) xrayc::thrCreateGlobalThreadPool(n - 1, false, false);
}

int quietLine(const std::string&) {
    return 0;
}
int quietWarn(int, bool, const std::string&) {
    return 0;
}

// Resident-set figures of this process in bytes ("VmRSS", "VmHWM").
long statusBytes(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1) * 1024L;
    return 0;
}

// Starts a new peak of the resident set; false where the system cannot.
bool resetPeakRss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    return static_cast<bool>(f.flush());
}

// Seconds of processor time of the whole process (every thread).
double cpuNow() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What one run measured.
struct RunFigures {
    double steadySeconds = 0;
    double steadyCpu = 0;
    int steadyFrames = 0;
    long steadySpots = 0;
    IntStepTimes phases;  // the steady steps' sums
    long rssStart = 0;
    long rssBackground = 0;  // after the background and active-mask set-up
    long rssPeak = 0;
    long records = 0;
    bool ok = false;
    std::string error;
};

IntStepTimes minus(const IntStepTimes& a, const IntStepTimes& b) {
    IntStepTimes d;
    d.intake = a.intake - b.intake;
    d.predict = a.predict - b.predict;
    d.background = a.background - b.background;
    d.prepare = a.prepare - b.prepare;
    d.integrate = a.integrate - b.integrate;
    d.finish = a.finish - b.finish;
    d.frameEnd = a.frameEnd - b.frameEnd;
    d.frames = a.frames - b.frames;
    d.spots = a.spots - b.spots;
    return d;
}

// One run from background set-up to the closed output, as the integration request drives it.
RunFigures runOnce(const GenPlan& plan) {
    RunFigures out;
    const GenOptions& o = plan.opt;
    genPlan(o);  // the process-wide frame, coordinate and detector settings of the run
    genConfigureLike(plan);

    SampCompound samp;
    genInitSample(plan, &samp);
    // six standard deviations of the spots: 1 px across, 2 degrees along the scan
    xrayc::FVector axis(3, 0), spotsize(3, 0);
    genNominalSpot(samp, 2.0f, &axis, &spotsize);
    IntInOpt in;
    IntRfOpt ref;
    IntLsOpt ls;
    genRunOptions(o, &in, &ls);
    const std::string first = genFrameName(o, 0);
    const float width = static_cast<float>(o.width);

    const float none[4] = {-9999.0f, -9999.0f, -9999.0f, -9999.0f};
    intoSetFrameOverrides(UNDEFINED, none, -9999.0f, -9999.0f, -9999);
    frqEOF().qResetEOF();
    xformSetBoxFactorSource(intsGetBoxFactor);
    xrayc::FrmQVarClass::frmQVarInit(1);
    HKLs::hklSetSampCompound(&samp);

    // what earlier runs freed goes back to the system, so that this run's peak is its own
    malloc_trim(0);
    out.rssStart = statusBytes("VmRSS");
    resetPeakRss();

    bgfSetFrameInfoSource(intsGetFrameInfo);
    bgfInitializeIntegration();
    std::string bgname = "$NEW", amname = "$NEW", err;
    int nsummed = 0, nshort = 0;
    float time1 = 0, timesum = 0, rangesum = 0, vnorm = 0;
    SangAngles start{}, av{};
    if (bgfInit(first, "", o.size, o.size, 1, 100, 12.17f, 0.0f, 0.0, false, o.frames, 10.0f, "./",
                &bgname, &nsummed, &nshort, &time1, &start, &av, &timesum, &rangesum, &vnorm, &err,
                quietLine, quietWarn) != 0) {
        out.error = "background: " + err;
        return out;
    }
    bool dyn = false;
    bgfActiveMask(first, "", "./", &amname, samp.sc_ori(0, 0), 0.0f, 0.1f, 0, 0, &dyn, &err,
                  quietLine, quietWarn);

    out.rssBackground = statusBytes("VmHWM");
    intResetFrameNorm();
    intConstruct(o.size, o.size, kHalf, o.frames, 4, 4, 4, 1, 0.02f, false);
    zentaLSQueueInit(100000);
    globlsInit("run._ma", "", 0.0);
    int ier = 0;
    std::filesystem::remove("run.hkl");
    ref.rf = rfOpen("run.hkl", "", "w", &ier);
    if (intIntreqPrimeLoop(first, "", 0.0, in, width, spotsize, axis, &samp, &err, quietLine,
                           quietWarn) != 0) {
        out.error = "prime step: " + err;
        return out;
    }

    xrayc::XCMatrix<float> perFrame(18, 9, 0, 0);
    int nls[8] = {};
    float frac = 0, fitscale = 0;
    double avMissingV = 0, excessive = 0;
    xrayc::DVector hklOverlap(3, 0);
    bool topped = false;
    intResetStepTimes();
    const int firstSteady = 2 * kHalf + 1, endSteady = o.frames - kHalf;
    IntStepTimes atStart;
    double t0 = 0, c0 = 0;
    for (int iframe = 0;; ++iframe) {
        if (iframe == firstSteady) {
            atStart = intStepTimes();
            t0 = now();
            c0 = cpuNow();
        }
        if (iframe == endSteady) {
            out.steadySeconds = now() - t0;
            out.steadyCpu = cpuNow() - c0;
            out.phases = minus(intStepTimes(), atStart);
        }
        const int rc = intIntreqLoop("", "", iframe, in, ref, ls, width, spotsize, axis, vnorm,
                                     &samp, &perFrame, nls, &frac, &fitscale, &avMissingV,
                                     &excessive, &hklOverlap, &topped, &err, quietLine, quietWarn);
        if (rc != 0) {
            if (!err.empty()) out.error = "frame step " + std::to_string(iframe) + ": " + err;
            break;
        }
    }
    out.steadyFrames = out.phases.frames;
    out.steadySpots = out.phases.spots;
    intTerm();
    bgfTerm();
    globlsTerm("DELETE");
    if (rfClose(ref.rf) != 0 && out.error.empty()) out.error = "output not closed";
    out.rssPeak = statusBytes("VmHWM");
    if (RfFile* f = rfOpen("run.hkl", "", "r", &ier)) {
        RfReflection r;
        while (rfReadLine(f, &r) == 0) ++out.records;
        rfClose(f);
    }
    out.ok = out.error.empty() && out.steadyFrames > 0;
    return out;
}

// Steady frames per second at one thread, by scenario, from this program run.
std::map<int, double>& oneThreadRate() {
    static std::map<int, double> m;
    return m;
}

void BM_Run(benchmark::State& state, int k, int threads) {
    const Scenario& sc = kScenarios[k];
    const GenPlan& plan = cachedRun(k);
    useThreads(threads);
    RunFigures f;
    for (auto _ : state) {
        f = runOnce(plan);
        if (!f.ok) {
            state.SkipWithError(f.error.c_str());
            break;
        }
        state.SetIterationTime(f.steadySeconds);
    }
    xrayc::thrTerminateGlobalThreadPool();
    if (!f.ok) return;
    const double rate = f.steadyFrames / f.steadySeconds;
    if (threads == 1) oneThreadRate()[k] = rate;
    const double perFrame = 1e3 / f.steadyFrames;  // ms a frame from summed seconds
    state.counters["frames/s"] = rate;
    state.counters["cpu_ms/frame"] = 1e3 * f.steadyCpu / f.steadyFrames;
    state.counters["spots/frame"] = static_cast<double>(f.steadySpots) / f.steadyFrames;
    state.counters["ms_intake"] = f.phases.intake * perFrame;
    state.counters["ms_predict"] = f.phases.predict * perFrame;
    state.counters["ms_bg"] = f.phases.background * perFrame;
    state.counters["ms_prepare"] = f.phases.prepare * perFrame;
    state.counters["ms_integrate"] = f.phases.integrate * perFrame;
    state.counters["ms_finish"] = f.phases.finish * perFrame;
    state.counters["ms_frameEnd"] = f.phases.frameEnd * perFrame;
    // the phases the calling thread runs alone: their share bounds the speed-up on an idle machine
    const IntStepTimes& p = f.phases;
    const double alone = p.intake + p.prepare + p.finish + p.frameEnd;
    const double all = alone + p.predict + p.background + p.integrate;
    state.counters["alone%"] = all > 0 ? 100.0 * alone / all : 0.0;
    state.counters["cpu/wall"] = f.steadyCpu / f.steadySeconds;
    auto one = oneThreadRate().find(k);
    if (one != oneThreadRate().end() && threads > 1) {
        const double speedup = rate / one->second;
        state.counters["speedup"] = speedup;
        // Amdahl: the share of one thread's time that did not shrink with the threads
        state.counters["serial%"] = 100.0 * (threads / speedup - 1.0) / (threads - 1.0);
    }
    const double frameBytes = 4.0 * sc.size * sc.size;
    state.counters["records"] = static_cast<double>(f.records);
    state.counters["peakMB"] = f.rssPeak / 1048576.0;
    state.counters["growthMB"] = (f.rssPeak - f.rssStart) / 1048576.0;
    state.counters["bgMB"] = (f.rssBackground - f.rssStart) / 1048576.0;
    state.counters["queueMB"] = (2 * kHalf + 2) * frameBytes / 1048576.0;
    state.counters["growth/frame"] = (f.rssPeak - f.rssStart) / frameBytes;
}

void registerRuns() {
    const int n = xrayc::thrGetNumLogicalProcessors();
    std::vector<int> counts;
    for (int t = 1; t < n; t *= 2) counts.push_back(t);
    counts.push_back(n);
    for (int k = 0; k < static_cast<int>(std::size(kScenarios)); ++k)
        for (int t : counts) {
            const std::string name =
                std::string("BM_Run/") + kScenarios[k].name + "/threads:" + std::to_string(t);
            benchmark::RegisterBenchmark(name.c_str(), BM_Run, k, t)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
}

// Reads and decodes each frame once with the frame queue's reader; 0, or 1 on a failure.
int readDecode(int argc, char** argv) {
    xrayc::fraLibOpen();
    std::unique_ptr<Frame> frame;
    const double t0 = now();
    long pixels = 0;
    for (int i = 2; i < argc; ++i) {
        try {
            if (!frame) {
                // the reader takes frames of the size it is given: the first header tells it
                xrayc::XCFrame<unsigned char> first("First", 16, 16);
                first.header().put(xrayc::hdrNPIXELBYTES, 1);
                if (frqReadHeader(argv[i], "", 0.0, &first, true, false) != 0) {
                    std::fprintf(stderr, "run_bench: cannot read %s\n", argv[i]);
                    return 1;
                }
                frame = std::make_unique<Frame>("F", first.header().geti(xrayc::hdrNROWS),
                                                first.header().geti(xrayc::hdrNCOLUMNS));
            }
            if (frqReadFrame(argv[i], "", 0.0, frame.get(), true, false) != 0) {
                std::fprintf(stderr, "run_bench: cannot read %s\n", argv[i]);
                return 1;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "run_bench: %s\n", e.what());
            return 1;
        }
        pixels += static_cast<long>(frame->nx()) * frame->ny();
    }
    const double s = now() - t0;
    std::printf("read-decode: %d frames, %ld pixels, %.3f s\n", argc - 2, pixels, s);
    xrayc::fraLibClose();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--read-decode") == 0) return readDecode(argc, argv);
    // ZENTA_BENCH_FRAMES names a folder that keeps the frames from one program run to the next
    const char* keep = std::getenv("ZENTA_BENCH_FRAMES");
    if (keep != nullptr && *keep != '\0') {
        std::filesystem::create_directories(keep);
        benchDir() = std::filesystem::absolute(keep).string();
    } else {
        std::string t = "/tmp/run_bench_XXXXXX";
        if (mkdtemp(t.data()) == nullptr) std::abort();
        benchDir() = t;
    }
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(benchDir());
    xrayc::fraLibOpen();
    symmInit();
    if (!zentPoolFindCmd("CONFIGURE")) zentPoolInit();
    physSetConfigSource(cfgcmdGetAsInt, cfgcmdGetAsReal, cfgcmdGetXMosaic, cfgcmdGetYMosaic);
    registerRuns();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    xrayc::fraLibClose();
    std::filesystem::current_path(old);
    if (keep == nullptr || *keep == '\0') std::filesystem::remove_all(benchDir());
    return 0;
}
