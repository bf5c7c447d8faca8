// The shipped demonstration accepted against the generator's truth: data/demo.tvk run by the
// built program on the synthetic run of the build tree, once at one computing thread with a
// graphical client listening, and its output files measured against demo_truth.txt.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "crystal/krp_lib.h"
#include "geometry/coordlib.h"
#include "reflections/rf_lib.h"
#include "tests/shell/demo_dir.h"
#include "tests/shell/text_file.h"
#include "tests/xrayc/ends_within.h"
#include "xrayc/thr_lib.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinary = ZENTA_BINARY_DIR "/zenta";

using Hkl = std::tuple<int, int, int>;

struct Truth {
    double x, y, z, d, itrue, lpaf;
};

struct Outcome {
    int rc = -1;
    std::string out;                    // console
    std::vector<std::string> messages;  // what a client of the link received, in order
};

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// The number after label on its line of text, -1 when the label is missing.
long numberAfter(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + label.size(), nullptr, 10);
}

int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

Outcome runProgram(const fs::path& dir, const std::string& args) {
    const std::string cmd = "cd '" + dir.string() + "' && '" + kBinary + "' " + args +
                            " < /dev/null > console.out 2>&1";
    Outcome r;
    const int st = std::system(cmd.c_str());
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = readFile(dir / "console.out");
    return r;
}

// A command file with a client on the link: the program waits in a command file of its own
// until the client is connected, then runs the job, whose EXIT ends it and closes the link.
Outcome runWithClient(const fs::path& dir, const std::string& switches,
                      const std::string& job = "demo") {
    const int port = freePort();
    writeFile(dir / "client.tvk",
              "SYSTEM \"while [ ! -e go ]; do sleep 0.05; done\"\n@" + job + "\n");
    Outcome r;
    std::atomic<bool> ended{false};
    std::thread program([&] {
        r = runProgram(dir, switches + " /SO=" + std::to_string(port) + " client.tvk");
        ended = true;
    });
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // tries until the program listens, however slowly it starts
    int c = -1;
    testutil::pollUntil(
        [&] {
            c = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(c);
                c = -1;
            }
            return c >= 0 || ended.load();
        },
        std::chrono::milliseconds(20));
    writeFile(dir / "go", "");
    std::string got;
    if (c >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        ::close(c);
    }
    program.join();
    for (size_t from = 0, nul; (nul = got.find('\0', from)) != std::string::npos; from = nul + 1)
        r.messages.push_back(got.substr(from, nul - from));
    return r;
}

std::map<Hkl, Truth> readTruth(const fs::path& p) {
    std::map<Hkl, Truth> t;
    std::istringstream in(readFile(p));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        int h, k, l;
        Truth v{};
        if (f >> h >> k >> l >> v.x >> v.y >> v.z >> v.d >> v.itrue >> v.lpaf) t[{h, k, l}] = v;
    }
    return t;
}

std::vector<RfReflection> readRecords(const fs::path& p) {
    std::vector<RfReflection> v;
    int ier = 0;
    RfFile* fp = rfOpen(p.string(), "", "r", &ier);
    if (!fp) return v;
    RfReflection r;
    while (rfReadLine(fp, &r) == 0) v.push_back(r);
    rfClose(fp);
    return v;
}

int quietPut(const std::string&) {
    return 0;
}

// The first component's cell of a parameter file.
std::vector<float> cellOf(const fs::path& p) {
    KRP k;
    k.read(p.string(), "", quietPut, 0.0);
    std::vector<float> c(6);
    k.getCell(c.data(), 0);
    return c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

Hkl key(const RfReflection& r) {
    return {r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l()};
}

class DemoAccept : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // nothing of the machine's own settings may steer the run
        for (const char* v : {"KUVO_SYSTEM", "KUVO_ON", "KUVO_SWCHAR", "ZENT_DBGLEVEL",
                              "KUVO_DBGLEVEL", "ZENT_LINK_ADDRESS"})
            unsetenv(v);
        setenv("ZENT_SYSTEM", ZENTA_SOURCE_DIR "/data/help/", 1);
        sDir = demoDir("demo_th1");
        if (sDir.empty()) return;
        setenv("ZENT_DIAG_DIR", (sDir.string() + "/").c_str(), 1);
        setenv("HOME", sDir.c_str(), 1);
        sRun = new Outcome(runWithClient(sDir, "/NOPROMPT /TH=1"));
        sTruth = new std::map<Hkl, Truth>(readTruth(sDir / "demo_truth.txt"));
        sRecs = new std::vector<RfReflection>(readRecords(sDir / "demo.raw"));
        // the records' positions are 512-scale user pixels of the run's frames
        coordSetFrameSize(std::stoi("0" + iniValue(sDir / "zenta.ini", "GLOBAL", "FRAMEROWS")),
                          std::stoi("0" + iniValue(sDir / "zenta.ini", "GLOBAL", "FRAMECOLS")));
    }
    static void TearDownTestSuite() {
        delete sRun;
        delete sTruth;
        delete sRecs;
        if (!sDir.empty()) fs::remove_all(sDir);
    }
    void SetUp() override {
        ASSERT_FALSE(sDir.empty());
        ASSERT_NE(sRun, nullptr);
        ASSERT_EQ(sRun->rc, 0) << sRun->out;
        ASSERT_GT(sRecs->size(), 300u);
    }

    static const Truth* truthOf(const RfReflection& r) {
        const auto it = sTruth->find(key(r));
        return it == sTruth->end() ? nullptr : &it->second;
    }

    static fs::path sDir;
    static Outcome* sRun;
    static std::map<Hkl, Truth>* sTruth;
    static std::vector<RfReflection>* sRecs;
};
fs::path DemoAccept::sDir;
Outcome* DemoAccept::sRun = nullptr;
std::map<Hkl, Truth>* DemoAccept::sTruth = nullptr;
std::vector<RfReflection>* DemoAccept::sRecs = nullptr;

TEST_F(DemoAccept, RunsCleanlyAndCountsWhatItWrites) {
    const std::string& out = sRun->out;
    EXPECT_TRUE(contains(out, "Integration completed normally")) << out;
    EXPECT_FALSE(contains(out, "exited with error")) << out;
    // the only warnings name the parameters that the demo's default constraints leave
    // indistinguishable: the detector's Y-centre and the crystal's Z-translation, and the
    // omega zero and Euler omega of its single scan; and the global refinement names every
    // combination it filtered, as many as its statistics count
    EXPECT_TRUE(contains(out,
                         "WARNING: Y-Center1 and Z-Translation1 cannot be told apart by the "
                         "data."))
        << out;
    std::istringstream lines(out);
    const std::string stats =
        "Refinement statistics:   StartingRes      FinalRes     GOF #Cycles #Filtered    Code";
    int filtered = -1, named = 0;
    bool next = false;
    for (std::string line; std::getline(lines, line);) {
        if (next) {
            double f0, f1, gof;
            int cycles, code;
            ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf %lf %d %d %d", &f0, &f1, &gof, &cycles,
                                  &filtered, &code),
                      6)
                << line;
            named = 0;
        }
        next = line == stats;
        if (contains(line, "WARNING")) {
            EXPECT_TRUE(contains(line, " told apart by the data")) << line;
            ++named;
        }
    }
    // the last statistics are the global refinement's
    EXPECT_EQ(named, filtered) << out;
    EXPECT_GE(filtered, 3);
    // the run's summary counts the records of its unsorted file, which the profile-correlation
    // filter reads back
    const long good = numberAfter(out, "Good spots written:");
    const long components = numberAfter(out, "Total spot components written:");
    const long read = numberAfter(out, "Number of spots read:");
    ASSERT_GT(good, 300);
    EXPECT_EQ(good, read);
    EXPECT_EQ(components, read);
    // what the filter passed on is what the sort wrote, and what demo.raw holds
    const long passed = numberAfter(out, "Number written:");
    EXPECT_TRUE(contains(out, std::to_string(passed) + " spots written to file demo.raw")) << out;
    EXPECT_EQ(static_cast<long>(sRecs->size()), passed);
    EXPECT_EQ(readRecords(sDir / "demo.hkl").size(), sRecs->size());
    // most true reflections whose centre lies well inside the sweep are found
    size_t inside = 0, found = 0;
    for (const auto& [hkl, t] : *sTruth) inside += t.z > 2.0 && t.z < 58.0 ? 1u : 0u;
    for (const RfReflection& r : *sRecs) {
        const Truth* t = truthOf(r);
        found += t && t->z > 2.0 && t->z < 58.0 ? 1u : 0u;
    }
    EXPECT_GT(found, inside * 2 / 3) << found << " of " << inside;
}

TEST_F(DemoAccept, SpotShapePassesPutTheBeamCentreBack) {
    // the parameter file has the beam centre 0.6 and -0.4 pixel off; the passes before the
    // integration refine it back
    const std::string ls = readFile(sDir / "demo._ls");
    const auto integ = ls.find("Integration =====");
    ASSERT_NE(integ, std::string::npos);
    const auto corr = ls.rfind("Detector corrections:", integ);
    ASSERT_NE(corr, std::string::npos);
    std::istringstream shifts(ls.substr(ls.find('\n', corr) + 1));
    double dx = 0.0, dy = 0.0;
    ASSERT_TRUE(shifts >> dx >> dy);
    EXPECT_NEAR(dx, -0.6, 0.1);
    EXPECT_NEAR(dy, -0.4, 0.1);
}

TEST_F(DemoAccept, TheGlobalRefinementListsCorrelationsWithinMinusOneToOne) {
    // the demo's constraints refine parameters the data cannot tell apart; their covariance
    // must still be one
    const std::string ls = readFile(sDir / "demo._ls");
    const auto head = ls.find("Highest-magnitude correlations:\n");
    ASSERT_NE(head, std::string::npos);
    std::istringstream in(ls.substr(head));
    std::string line;
    std::getline(in, line);
    int listed = 0;
    while (std::getline(in, line) && !line.empty()) {
        ASSERT_GT(line.size(), 13u) << line;
        const double c = std::stod(line.substr(3, 9));
        EXPECT_LE(std::fabs(c), 1.0) << line;
        ++listed;
    }
    EXPECT_GE(listed, 1);
}

// A stamped title line: the title, then the date and time as mm/dd/yyyy hh:mm:ss.
bool isStamped(const std::string& line, const std::string& title) {
    if (line.rfind(title, 0) != 0 || line.size() < title.size() + 19) return false;
    const std::string stamp = line.substr(title.size(), 19);
    const char* form = "99/99/9999 99:99:99";
    for (size_t i = 0; i < stamp.size(); ++i)
        if (form[i] == '9' ? !std::isdigit(static_cast<unsigned char>(stamp[i]))
                           : stamp[i] != form[i])
            return false;
    return true;
}

TEST_F(DemoAccept, RunSetUpListsItsBlocksWordForWord) {
    const std::string ls = readFile(sDir / "demo._ls");
    std::vector<std::string> lines;
    {
        std::istringstream in(ls);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    // the blocks of the set-up, in their order, for the demo's settings at one thread
    const std::vector<std::string> kBlocks = {
        "\nIntegration\n\nLogical CPUs detected:     ",
        "\nNumber of threads to be used:      1\n"
        "Additional read-ahead threads:     0\n"
        "\n"
        "Input linear pixel scale:         1.00000\n"
        "Input frame rows, columns:       512  512\n"
        "Frame queue half-size:             7\n"
        "Number of frames in queue:        15\n"
        "Profile X,Y,Z half-widths:         4  4  4\n"
        "Number of X,Y,Z profile points:    9  9  9\n"
        "Seed skewness will be used to determine summation volume\n"
        "\n",
        "\nFaceplate transmittance:      1.0000 (from CONFIGURE menu)\n"
        "Air absorption (per CM):      0.0000 (from CONFIGURE menu)\n"
        "Active pixel threshold:        0.250 (from Advanced menu)\n"
        "\n"
        "Frames were acquired with UNKNOWN\n"
        "   Detector is a photon counter; rescan processing is disabled\n"
        "\n",
        "\nMedian filter size:   input, used    -1,  2\n"
        "Mask shrinkage (pix): input, used    -1,  3\n"
        "No diamond-anvil cell occlusions will be computed\n",
        "\n\nScan axis is OMEGA\n"
        "Spatially corrected beam center:       256.10  255.90\n"
        "Direction cosines of rotation axis:     0.000   0.000   1.000\n"
        "Starting frame angles (degrees):        0.000 -15.000   0.000   0.000\n"
        "Vertical tilt of beam (degrees):       0.0000\n"
        "Exposures per frame:                        1\n"
        "Output sigma(I)'s will be scaled by:                   1.0000\n"
        "Fraction of I to be combined with sigma(I)'s:          0.0000\n"
        "Maximum number of frames to be processed:                  60\n"
        "Mark-up frames will not be written\n"
        "Narrow-frame algorithm will be used.\n"
        "Per-frame BG offsets will be used.\n"
        "Recurrence-method BG will be used.\n"
        "Direct beam monitor will not be used.\n"
        "Alpha1,2 splitting will be added to box sizes\n"
        "Box volumes will be multiplied by exp(0.00000 * [sin(theta)/lambda]^2\n"
        "Target volume factor is 1.000 at 1.000 angstroms\n"
        "Max allowed missing profile intensity:                  0.250\n"
        "Lorentz cutoff for exclusion from output:              0.0200\n"
        "Lorentz cutoff for exclusion from model profiles:      0.0750\n"
        "LS will use individual reflection weights\n",
        "\nUnsorted reflections will be written to unsorted",
        "\nInput monochromator 2Th, roll (deg):        0.00    0.00\n"
        "Input spot-size bias:              1.000\n"
        "Unbiased XYZ spot size (deg):   ",
        "\nScale for orientation update length:     1.00000\n"
        "#Frames running average for orientation update:",
        "\nFrames between full refinements of orientation:       40\n"
        "N, where every Nth strong spot included in LS:         1\n"
        "\n"
        "LS profile fitting will be used\n"
        "   to worst resolution of   99.000 A\n"
        "   up to I/sigma(I) of       9.000\n"
        "   unweighted fit\n"
        "\n"};
    size_t at = 0;
    for (const std::string& block : kBlocks) {
        const size_t found = ls.find(block, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order:\n" << block;
        at = found + block.size();
    }
    // the orientation update spans six times the frames a spot covers: Z size / width 0.5
    const auto used = ls.find("Spot size used (deg):           ");
    ASSERT_NE(used, std::string::npos);
    std::istringstream sizes(ls.substr(used + 32));
    double sx = 0, sy = 0, sz = 0;
    ASSERT_TRUE(sizes >> sx >> sy >> sz);
    const long n = std::max(6L, static_cast<long>(std::ceil(6.0 * sz / 0.5 - 1e-6)));
    EXPECT_EQ(numberAfter(ls.substr(used), "#Frames running average for orientation update:"), n);

    // the stamped titles of the set-up and the run, in order, and no error title
    const std::vector<std::string> kStamped = {
        "Initial background ================== ",
        "Reading orientation and spatial calibration ========== ",
        "Active pixel mask ================== ",
        "Initial orientation and spot-shape refinement ============== ",
        "Integration ============================= ",
        "Integration completed normally ======================== "};
    size_t line = 0;
    for (const std::string& title : kStamped) {
        while (line < lines.size() && !isStamped(lines[line], title)) ++line;
        EXPECT_LT(line, lines.size()) << "missing or out of order: " << title;
    }
    EXPECT_FALSE(contains(ls, "Integration exited with error status"));
}

TEST_F(DemoAccept, LeavesItsFilesAndNoTemporary) {
    for (const char* f : {"demo.raw", "demo._ls", "demo._ma", "demm.krp", "demt.raw", "demt._ls",
                          "demt.krp", "demo.hkl"})
        EXPECT_TRUE(fs::exists(sDir / f)) << f;
    // one sample of one component: nothing to split
    EXPECT_FALSE(fs::exists(sDir / "demo_samp1.raw"));
    for (const auto& e : fs::directory_iterator(sDir)) {
        const std::string n = e.path().filename().string();
        for (const char* t : {"unsorted", "corrfilt", "zentaTemp", ".tmp", "_partial", "demu"})
            EXPECT_FALSE(contains(n, t)) << n;
    }
    // GLOBAL is left to refine again from the strong spots, with the run's geometry
    const fs::path ini = sDir / "zenta.ini";
    EXPECT_EQ(iniValue(ini, "GLOBAL", "GLOBINNAME"), "demo._ma");
    EXPECT_EQ(iniValue(ini, "GLOBAL", "GLOBINKRP"), "demo.krp");
    EXPECT_EQ(iniValue(ini, "GLOBAL", "GLOBOUTKRP"), "demg.krp");
    EXPECT_EQ(iniValue(ini, "GLOBAL", "WIDTH"), "0.5000");
    EXPECT_EQ(iniValue(ini, "GLOBAL", "FRAMEROWS"), "512");
    // the last file made is what STATISTICS and FILTER point at: SORT's output
    EXPECT_EQ(iniValue(ini, "STAT", "STATINNAME"), "demo.hkl");
    EXPECT_EQ(iniValue(ini, "FILTER", "FILTINNAME"), "demo.hkl");
}

TEST_F(DemoAccept, ClientSeesTheRunBeginAndEnd) {
    const std::vector<std::string> markers = {"BegInt", "BegRun", "EndRun", "BegMrg", "EndInt",
                                              "BegUGl", "BegCGl", "BegDcy", "EndAll"};
    std::vector<std::string> kinds;
    for (const std::string& m : sRun->messages) {
        if (std::find(markers.begin(), markers.end(), m.substr(0, 6)) != markers.end())
            kinds.push_back(m);
    }
    // one run: no merge; the global refinement unconstrained only; then the decay correction.
    // The run ends with the frame counter at the last frame's index.
    const std::vector<std::string> expected = {
        "BegInt", "BegRun   1 demo_01_0001.qfrm", "EndRun   1    59", "EndInt", "BegUGl", "BegDcy",
        "EndAll"};
    EXPECT_EQ(kinds, expected);
}

TEST_F(DemoAccept, CentroidsLieOnTheTruthAndNothingBeyondTheResolution) {
    const std::vector<float> cell = cellOf(sDir / "demo.krp");  // the generator's cell
    double sxy = 0, sz = 0, worstXY = 0, worstZ = 0;
    int n = 0, far = 0;
    double dmin = 1e9;
    for (const RfReflection& r : *sRecs) {
        const double h = r.iHKLs.h() / cell[0], k = r.iHKLs.k() / cell[1],
                     l = r.iHKLs.l() / cell[2];
        dmin = std::min(dmin, 1.0 / std::sqrt(h * h + k * k + l * l));
        const Truth* t = truthOf(r);
        if (!t || !(r.fSigma > 0) || r.fI / r.fSigma <= 20) continue;
        // frame indices count frames' centres from 0; the truth counts from the first's start
        const CoordXYRaw raw(CoordXYUser512(r.xyzObs[0], r.xyzObs[1]));
        const double dxy = std::hypot(raw.m_x - t->x, raw.m_y - t->y);
        const double dz = r.xyzObs[2] + 0.5 - t->z;
        far += (dxy >= 0.5 || std::fabs(dz) >= 0.3) ? 1 : 0;
        worstXY = std::max(worstXY, dxy), worstZ = std::max(worstZ, std::fabs(dz));
        sxy += dxy * dxy, sz += dz * dz;
        ++n;
    }
    ASSERT_GT(n, 100);
    EXPECT_EQ(far, 0) << "worst " << worstXY << " px, " << worstZ << " frame";
    EXPECT_GE(dmin, 1.0 - 1e-4);
    RecordProperty("rms_xy_px", std::to_string(std::sqrt(sxy / n)));
    RecordProperty("rms_z_frames", std::to_string(std::sqrt(sz / n)));
}

TEST_F(DemoAccept, IntensitiesFollowTheTruth) {
    struct Strong {
        double ratio, d, itrue;
    };
    std::vector<Strong> strong;
    for (const RfReflection& r : *sRecs) {
        const Truth* t = truthOf(r);
        if (t && r.fSigma > 0 && r.fI / r.fSigma > 20)
            strong.push_back({r.fI / t->itrue, t->d, t->itrue});
    }
    ASSERT_GT(strong.size(), 100u);
    std::vector<double> all;
    for (const Strong& s : strong) all.push_back(s.ratio);
    const double med = median(all);
    EXPECT_NEAR(med, 1.0, 0.02);
    // the same scale at every resolution and every strength: thirds by d and by I_true
    for (auto by : {&Strong::d, &Strong::itrue}) {
        std::sort(strong.begin(), strong.end(),
                  [by](const Strong& a, const Strong& b) { return a.*by < b.*by; });
        for (size_t part = 0; part < 3; ++part) {
            std::vector<double> v;
            for (size_t i = part * strong.size() / 3; i < (part + 1) * strong.size() / 3; ++i)
                v.push_back(strong[i].ratio);
            EXPECT_NEAR(median(v), med, 0.03)
                << (by == &Strong::d ? "d" : "I") << " third " << part;
        }
    }
}

// The run's error model at the demo's settings (machine error 0, sigma scale 1) reports
// sigmas 1.5 times the counting error, so (I - I_true) / sigma spreads with SD 1 / 1.5.
double spreadOfDeviations(const std::vector<RfReflection>& recs,
                          const std::map<Hkl, Truth>& truth) {
    std::vector<double> dev;
    for (const RfReflection& r : recs) {
        const auto it = truth.find(key(r));
        if (it != truth.end() && r.fSigma > 0) dev.push_back((r.fI - it->second.itrue) / r.fSigma);
    }
    double mean = 0, var = 0;
    for (double v : dev) mean += v;
    mean /= dev.size();
    for (double v : dev) var += (v - mean) * (v - mean);
    return std::sqrt(var / (dev.size() - 1));
}

TEST_F(DemoAccept, TheDemoRunsAtTheErrorModelsPlainSettings) {
    // the prediction of the deviations' spread holds for these settings only
    EXPECT_TRUE(contains(sRun->out, "/MACHINE_ERROR=0.0000 ")) << sRun->out;
    EXPECT_TRUE(contains(sRun->out, "/ESDSCALE=1.00000 ")) << sRun->out;
}

// Counting noise alone would give 1 / 1.5; what the background, the profiles and the share
// outside the peak mask add may widen it a little.
TEST_F(DemoAccept, SigmasAsTheErrorModelPredicts) {
    const double sd = spreadOfDeviations(*sRecs, *sTruth);
    EXPECT_GT(sd, 0.60);
    EXPECT_LT(sd, 0.75);
    RecordProperty("spread", std::to_string(sd));
}

TEST_F(DemoAccept, RefinedCellIsTheTruths) {
    const std::vector<float> truth = cellOf(sDir / "demo.krp");
    const std::vector<float> got = cellOf(sDir / "demm.krp");
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], truth[i], 5e-4 * truth[i]) << i;
    for (int i = 3; i < 6; ++i) EXPECT_NEAR(got[i], truth[i], 0.02) << i;
    // the decay step's parameter file carries the refined one's cell
    const std::vector<float> decay = cellOf(sDir / "demt.krp");
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(decay[i], got[i]) << i;
}

// demo.hkl merged in mmm: every reflection with its Friedel mate and sign changes of any index.
struct Merged {
    double rmerge = 0, rexpected = 0, cchalf = 0;
    int groups = 0;
};

Merged mergeMmm(const std::vector<RfReflection>& recs, const std::map<Hkl, Truth>& truth) {
    std::map<Hkl, std::vector<const RfReflection*>> groups;
    for (const RfReflection& r : recs)
        groups[{std::abs(r.iHKLs.h()), std::abs(r.iHKLs.k()), std::abs(r.iHKLs.l())}].push_back(&r);
    Merged m;
    double num = 0, den = 0, enumer = 0, eden = 0;
    std::vector<double> a, b;
    for (const auto& [hkl, g] : groups) {
        const size_t n = g.size();
        if (n < 2) continue;
        ++m.groups;
        double mean = 0;
        for (const RfReflection* r : g) mean += r->fI;
        mean /= n;
        for (const RfReflection* r : g) num += std::fabs(r->fI - mean), den += r->fI;
        // halves by alternate observations
        double sa = 0, sb = 0;
        for (size_t i = 0; i < n; ++i) (i % 2 ? sb : sa) += g[i]->fI;
        a.push_back(sa / ((n + 1) / 2));
        b.push_back(sb / (n / 2));
        // counting noise alone: each observation's raw counts I_true / LpAF, Poisson, times
        // LpAF; E|I - mean| = sqrt(2 / pi) times the SD of I - mean
        std::vector<double> var;
        for (const RfReflection* r : g) {
            const auto it = truth.find(key(*r));
            if (it == truth.end()) break;
            var.push_back(it->second.itrue * it->second.lpaf);
        }
        if (var.size() != n) continue;
        double total = 0;
        for (double v : var) total += v;
        for (size_t i = 0; i < n; ++i) {
            enumer += std::sqrt(2.0 / M_PI) * std::sqrt(var[i] * (1.0 - 2.0 / n) + total / (n * n));
            eden += truth.find(key(*g[i]))->second.itrue;
        }
    }
    m.rmerge = num / den;
    m.rexpected = enumer / eden;
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
    ma /= a.size(), mb /= b.size();
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    m.cchalf = sab / std::sqrt(saa * sbb);
    return m;
}

TEST_F(DemoAccept, MergedReflectionsAgreeAsCountingNoiseAllows) {
    const Merged m = mergeMmm(readRecords(sDir / "demo.hkl"), *sTruth);
    ASSERT_GT(m.groups, 100);
    // the spots' own counting noise is the floor; the background's noise and the profiles'
    // misfit add to it
    EXPECT_GT(m.rmerge, 0.8 * m.rexpected) << m.rmerge << " expected " << m.rexpected;
    EXPECT_LT(m.rmerge, 1.5 * m.rexpected) << m.rmerge << " expected " << m.rexpected;
    EXPECT_GT(m.cchalf, 0.99);
    RecordProperty("r_merge", std::to_string(m.rmerge));
    RecordProperty("r_merge_counting", std::to_string(m.rexpected));
    RecordProperty("cc_half", std::to_string(m.cchalf));
}

TEST_F(DemoAccept, SortedOutputIsTheSameAtFourThreads) {
    const fs::path four = demoDir("demo_th4");
    ASSERT_FALSE(four.empty());
    const Outcome r = runProgram(four, "/NOPROMPT /TH=4 demo.tvk");
    ASSERT_EQ(r.rc, 0) << r.out;
    const std::string a = readFile(sDir / "demo.hkl"), b = readFile(four / "demo.hkl");
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "demo.hkl differs between /TH=1 and /TH=4";
    fs::remove_all(four);
}

// A later run whose first frame cannot be read: the run before it is finished, clients see the
// failed run begin and end at frame 0, and the batch ends with status 2.
TEST(DemoLaterRun, FailingAfterAGoodRunKeepsItAndEndsTheBatchWithStatusTwo) {
    setenv("ZENT_SYSTEM", ZENTA_SOURCE_DIR "/data/help/", 1);
    const fs::path dir = demoDir("demo_fail");
    ASSERT_FALSE(dir.empty());
    writeFile(dir / "fail.tvk",
              "@demo_configure\n"
              "INTEGRATE \"demo_01_0001.qfrm,gone_01_0001.qfrm\" \"demo.raw,gone.raw\" &\n"
              "  /ORIENTATION=demo.krp /SPATIAL=$NULL /NFRAMES=10 /POINTGROUP=mmm /GLOBAL=N\n"
              "EXIT\n");
    const Outcome r = runWithClient(dir, "/NOPROMPT /TH=1", "fail");
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_TRUE(contains(r.out, "Integration exited with error: INTREQ")) << r.out;
    EXPECT_TRUE(contains(r.out, "Can't open first frame: gone_01_0001.qfrm")) << r.out;
    // the first run sorted and its statistics listed
    const size_t n = readRecords(dir / "demo.raw").size();
    EXPECT_GT(n, 0u);
    EXPECT_TRUE(contains(r.out, " " + std::to_string(n) + " spots written to file demo.raw"))
        << r.out;
    EXPECT_TRUE(contains(readFile(dir / "demo._ls"), "Statistics for reflections in demo.raw"));
    EXPECT_FALSE(fs::exists(dir / "gone.raw"));
    std::vector<std::string> runs;
    for (const std::string& m : r.messages)
        if (m.rfind("BegRun", 0) == 0 || m.rfind("EndRun", 0) == 0 || m.rfind("EndAll", 0) == 0)
            runs.push_back(m);
    const std::vector<std::string> expected = {"BegRun   1 demo_01_0001.qfrm", "EndRun   1     9",
                                               "BegRun   2 gone_01_0001.qfrm", "EndRun   2     0",
                                               "EndAll"};
    EXPECT_EQ(runs, expected);
    fs::remove_all(dir);
}

// Run on half the processors of its mask, as a batch system's CPU set or `taskset` leaves it,
// the program counts those for the listing and its default number of threads.
TEST(DemoProcessors, ANarrowedMaskIsWhatTheRunCountsAndUses) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int n = CPU_COUNT(&all);
    if (n < 2) GTEST_SKIP() << "one processor: no narrower mask to try";
    cpu_set_t half;
    CPU_ZERO(&half);
    for (int c = 0, keep = n / 2; c < CPU_SETSIZE && keep > 0; ++c)
        if (CPU_ISSET(c, &all)) CPU_SET(c, &half), --keep;
    // a control group's quota may allow fewer than the mask
    const int want = std::min(n / 2, xrayc::thrGetNumLogicalProcessors());
    setenv("ZENT_SYSTEM", ZENTA_SOURCE_DIR "/data/help/", 1);
    const fs::path dir = demoDir("demo_mask");
    ASSERT_FALSE(dir.empty());
    writeFile(dir / "mask.tvk",
              "@demo_configure\n"
              "INTEGRATE demo_01_0001.qfrm demo.raw /ORIENTATION=demo.krp /SPATIAL=$NULL &\n"
              "  /NFRAMES=10 /POINTGROUP=mmm /GLOBAL=N\n"
              "EXIT\n");
    // the program inherits the mask of the thread that starts it
    Outcome r;
    bool narrowed = false;
    std::thread t([&] {
        narrowed = sched_setaffinity(0, sizeof half, &half) == 0;
        if (narrowed) r = runProgram(dir, "/NOPROMPT mask");
    });
    t.join();
    ASSERT_TRUE(narrowed);
    EXPECT_EQ(r.rc, 0) << r.out;
    const std::string ls = readFile(dir / "demo._ls");
    EXPECT_EQ(numberAfter(ls, "Logical CPUs detected:"), want) << ls;
    EXPECT_EQ(numberAfter(ls, "Number of threads to be used:"), want) << ls;
    fs::remove_all(dir);
}

}  // namespace
