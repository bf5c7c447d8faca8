#include "tools/zenta_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "crystal/krp_lib.h"
#include "geometry/geo_lib.h"
#include "geometry/sang_lib.h"
#include "reflections/rf_lib.h"
#include "tests/shell/temp_dir.h"
#include "tests/shell/text_file.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/img_lib.h"

namespace fs = std::filesystem;

namespace {

// The frames of a run, read back with the frame reader.
struct Frames {
    int n = 0;
    std::vector<std::vector<unsigned int>> px;
    std::vector<xrayc::XCHdr> hdr;
    unsigned int at(int f, int x, int y) const { return px[f][static_cast<size_t>(y) * n + x]; }
};

Frames readFrames(const GenOptions& o) {
    Frames fr;
    fr.n = o.size;
    for (int i = 0; i < o.frames; ++i) {
        xrayc::XCFile f(genFrameName(o, i), "", "rb");
        xrayc::XCFrame<unsigned int> frame;
        frame.read(f);
        EXPECT_EQ(frame.nx(), o.size);
        fr.px.emplace_back(frame.data(), frame.data() + frame.nEl());
        fr.hdr.push_back(frame.header());
    }
    return fr;
}

// Mean and variance of every third pixel of frame f farther than reach pixels from every spot.
struct Level {
    double mean = 0, var = 0;
    int count = 0;
};

Level levelAwayFromSpots(const GenPlan& plan, const Frames& fr, int f, double reach) {
    double sum = 0, sum2 = 0;
    Level l;
    for (int y = 0; y < fr.n; y += 3)
        for (int x = 0; x < fr.n; x += 3) {
            bool far = true;
            for (const GenPlan::Blob& b : plan.blobs)
                if (std::fabs(b.x - x) < reach && std::fabs(b.y - y) < reach) far = false;
            if (!far) continue;
            const double v = fr.at(f, x, y);
            sum += v;
            sum2 += v * v;
            ++l.count;
        }
    if (l.count > 0) {
        l.mean = sum / l.count;
        l.var = sum2 / l.count - l.mean * l.mean;
    }
    return l;
}

// Sum, less a flat background, and centroid of a box around a spot.
struct Measure {
    double sum = 0, var = 0, x = 0, y = 0, z = 0;
};

Measure measure(const Frames& fr, const GenSpot& s, double bg, int frames, int half = 6) {
    Measure m;
    const int f0 = std::max(0, static_cast<int>(std::floor(s.z - 5 * s.sigmaZ)));
    const int f1 = std::min(frames - 1, static_cast<int>(std::floor(s.z + 5 * s.sigmaZ)));
    const int cx = static_cast<int>(std::lround(s.x)), cy = static_cast<int>(std::lround(s.y));
    for (int f = f0; f <= f1; ++f)
        for (int y = cy - half; y <= cy + half; ++y)
            for (int x = cx - half; x <= cx + half; ++x) {
                const double c = fr.at(f, x, y);
                const double net = c - bg;
                m.sum += net;
                m.var += c;
                m.x += net * x;
                m.y += net * y;
                m.z += net * (f + 0.5);  // a frame's centre
            }
    m.x /= m.sum;
    m.y /= m.sum;
    m.z /= m.sum;
    return m;
}

// Spots with no other spot near them on the frames, wholly inside the sweep and the frame.
std::vector<GenSpot> isolated(const std::vector<GenSpot>& all, const GenOptions& o) {
    std::vector<GenSpot> out;
    for (const GenSpot& s : all) {
        if (s.z - 5 * s.sigmaZ < 0 || s.z + 5 * s.sigmaZ > o.frames) continue;
        if (s.x < 10 || s.y < 10 || s.x > o.size - 11 || s.y > o.size - 11) continue;
        bool alone = true;
        for (const GenSpot& t : all) {
            if (&t == &s) continue;
            if (std::fabs(t.x - s.x) < 16 && std::fabs(t.y - s.y) < 16 &&
                std::fabs(t.z - s.z) < 6 * (s.sigmaZ + t.sigmaZ) + 1)
                alone = false;
        }
        if (alone) out.push_back(s);
    }
    std::sort(out.begin(), out.end(), [](const GenSpot& a, const GenSpot& b) {
        return a.itrue / a.lpaf > b.itrue / b.lpaf;
    });
    return out;
}

GenOptions demoOptions() {
    GenOptions o;
    o.dir = std::string(ZENTA_BINARY_DIR) + "/demo";
    o.name = "demo";
    return o;
}

// The demo run made at build time.
class DemoRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        opt = new GenOptions(demoOptions());
        truth = new std::vector<GenSpot>(genReadTruth(genTruthName(*opt)));
        frames = new Frames(readFrames(*opt));
    }
    static void TearDownTestSuite() {
        delete opt;
        delete truth;
        delete frames;
    }
    static GenOptions* opt;
    static std::vector<GenSpot>* truth;
    static Frames* frames;
};
GenOptions* DemoRun::opt = nullptr;
std::vector<GenSpot>* DemoRun::truth = nullptr;
Frames* DemoRun::frames = nullptr;

TEST_F(DemoRun, CentroidsOfIsolatedSpotsAreTheTruth) {
    // strong spots, not smeared by a large Lorentz factor: the background under a long spot
    // alone moves its frame centroid by about 0.01
    std::vector<GenSpot> spots;
    for (const GenSpot& s : isolated(*truth, *opt))
        if (s.sigmaZ <= 1.0) spots.push_back(s);
    ASSERT_GE(spots.size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        const GenSpot& s = spots[i];
        const Measure m = measure(*frames, s, 20.0, opt->frames);
        EXPECT_NEAR(m.x, s.x, 0.05) << s.h << " " << s.k << " " << s.l;
        EXPECT_NEAR(m.y, s.y, 0.05) << s.h << " " << s.k << " " << s.l;
        EXPECT_NEAR(m.z, s.z, 0.02) << s.h << " " << s.k << " " << s.l;
    }
}

TEST_F(DemoRun, SummedCountsAreTheTrueIntensityOverTheCorrection) {
    const std::vector<GenSpot> spots = isolated(*truth, *opt);
    ASSERT_GE(spots.size(), 30u);
    // the strongest and some of the weakest isolated spots
    for (size_t i = 0; i < spots.size(); i += spots.size() / 30) {
        const GenSpot& s = spots[i];
        const Measure m = measure(*frames, s, 20.0, opt->frames);
        EXPECT_NEAR(m.sum, s.itrue / s.lpaf, 3 * std::sqrt(m.var))
            << s.h << " " << s.k << " " << s.l;
    }
}

TEST_F(DemoRun, FramesCarryTheRunInTheirHeaders) {
    const xrayc::XCHdr& h = frames->hdr[10];
    EXPECT_EQ(h.geti(xrayc::hdrFORMAT), 100);
    EXPECT_EQ(h.geti(xrayc::hdrNROWS), 512);
    EXPECT_EQ(h.geti(xrayc::hdrNCOLUMNS), 512);
    float angles[4], waves[3], linear[2];
    ASSERT_EQ(h.get(xrayc::hdrANGLES, angles, 4), 4);
    EXPECT_FLOAT_EQ(angles[1], -15.0f + 10 * 0.5f);
    EXPECT_FLOAT_EQ(h.getf(xrayc::hdrINCREMENT), 0.5f);
    EXPECT_FLOAT_EQ(h.getf(xrayc::hdrRANGE), 0.5f);
    // 0.5 degrees in 30 s, 60 frames: one degree a minute, normalisation 1
    EXPECT_FLOAT_EQ(h.getf(xrayc::hdrCUMULATIVE), 30.0f);
    EXPECT_EQ(h.geti(xrayc::hdrNEXP), 1);
    ASSERT_EQ(h.get(xrayc::hdrWAVELENGTHS, waves, 3), 3);
    EXPECT_FLOAT_EQ(waves[1], 0.7093f);
    ASSERT_EQ(h.get(xrayc::hdrLINEAR, linear, 2), 2);
    EXPECT_FLOAT_EQ(linear[0], 1.0f);
    EXPECT_FLOAT_EQ(h.getf(xrayc::hdrDISTANCE), 3.5f);
}

TEST_F(DemoRun, MostReflectionsAreMeasuredTwiceByTheMirror) {
    // (h, -k, l) diffracts at -omega where (h, k, l) does at omega: z mirrored about the
    // sweep's middle, x about the beam
    const GenPlan plan = genPlan(*opt);
    int mates = 0;
    for (const GenSpot& s : *truth) {
        for (const GenSpot& t : *truth)
            if (t.h == s.h && t.k == -s.k && t.l == s.l &&
                std::fabs(t.z - (opt->frames - s.z)) < 0.01 &&
                std::fabs(t.x - (2 * plan.beamX - s.x)) < 0.01 && std::fabs(t.y - s.y) < 0.01) {
                ++mates;
                break;
            }
    }
    EXPECT_GT(truth->size(), 300u);
    EXPECT_GE(mates, 0.95 * truth->size());
    // reflections reach 1 Angstrom
    double dmin = 99;
    for (const GenSpot& s : *truth) dmin = std::min(dmin, s.d);
    EXPECT_LT(dmin, 1.05);
    EXPECT_GE(dmin, 1.0);
}

TEST_F(DemoRun, ParameterFileReadsBackWithTheValuesWritten) {
    const GenPlan plan = genPlan(*opt);
    KRP k;
    k.read(genKrpName(*opt), "", nullptr, 0);
    float cell[6], ort[9];
    k.getCell(cell, 0);
    EXPECT_FLOAT_EQ(cell[0], 8.5f);
    EXPECT_FLOAT_EQ(cell[1], 10.2f);
    EXPECT_FLOAT_EQ(cell[2], 12.7f);
    k.getOrt(ort, 0);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(ort[i], plan.ort[0][i], 1e-8) << i;
    EXPECT_NEAR(k.getXCen(), plan.beamX + 0.6, 1e-4);
    EXPECT_NEAR(k.getYCen(), plan.beamY - 0.4, 1e-4);
    EXPECT_FLOAT_EQ(k.getAlphaRatio(), 2.0f);
    EXPECT_FLOAT_EQ(k.getAlpha1(), 0.7093f);
    EXPECT_FLOAT_EQ(k.getDist(), 3.5f);
    EXPECT_EQ(k.getNumComponents(), 1);
    EXPECT_TRUE(k.getHasSMAP());
    EXPECT_EQ(k.piMap()[0], 1);
    EXPECT_EQ(k.getCrySys(0), 5);
    const std::string cfg = readFile(genConfigureName(*opt));
    EXPECT_NE(cfg.find("CONFIGURE zenta.ini /DETECTOR=3 /PIXPERCM=81.9200"), std::string::npos)
        << cfg;
    EXPECT_NE(cfg.find("/FACETRN=1.00000"), std::string::npos) << cfg;
}

TEST_F(DemoRun, TruthReflectionFileHoldsTheTruthTable) {
    int ier = 0;
    RfFile* fp = rfOpen(genTruthReflName(*opt), "", "r", &ier);
    ASSERT_NE(fp, nullptr) << ier;
    RfReflection r;
    size_t n = 0;
    while (rfReadLine(fp, &r) == 0) {
        ASSERT_LT(n, truth->size());
        const GenSpot& s = (*truth)[n++];
        EXPECT_EQ(r.iHKLs.h(), s.h);
        EXPECT_EQ(r.iHKLs.k(), s.k);
        EXPECT_EQ(r.iHKLs.l(), s.l);
        // I and sigma below 1e5 keep one decimal in the long form, the truth table three
        EXPECT_NEAR(r.fI, s.itrue, 0.0506);
        EXPECT_NEAR(r.fSigma, std::sqrt(s.itrue), 0.0506);
        EXPECT_NEAR(r.xyzObs[0], s.x, 0.01);
        EXPECT_NEAR(r.xyzObs[2], s.z, 0.01);
        EXPECT_NEAR(r.iSTL * 0.0001, 0.5 / s.d, 1e-4);
        EXPECT_EQ(r.iComponentNum, s.comp);
    }
    rfClose(fp);
    EXPECT_EQ(n, truth->size());
}

class GenOptionsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sDir = enterTempDir("zenta_gen_test", &sOld); }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }
    static GenOptions small(const std::string& dir) {
        GenOptions o;
        o.dir = dir;
        o.frames = 3;
        return o;
    }
    static fs::path sOld, sDir;
};
fs::path GenOptionsTest::sOld, GenOptionsTest::sDir;

TEST_F(GenOptionsTest, SameSeedSameBytes) {
    const GenOptions a = small("a"), b = small("b");
    GenOptions c = small("c");
    c.seed = 2;
    genRun(a);
    genRun(b);
    genRun(c);
    for (int i = 0; i < a.frames; ++i) {
        const std::string fa = readFile(genFrameName(a, i));
        EXPECT_GT(fa.size(), 512u * 512u);
        EXPECT_EQ(fa, readFile(genFrameName(b, i))) << i;
        EXPECT_NE(fa, readFile(genFrameName(c, i))) << i;
    }
    EXPECT_EQ(readFile(genTruthName(a)), readFile(genTruthName(b)));
    EXPECT_EQ(readFile(genConfigureName(a)), readFile(genConfigureName(b)));
    // the parameter file differs only in the date and time of its writing
    std::string ka = readFile(genKrpName(a)), kb = readFile(genKrpName(b));
    ka.erase(0, ka.find('\n'));
    kb.erase(0, kb.find('\n'));
    EXPECT_EQ(ka, kb);
}

TEST_F(GenOptionsTest, DetectorAndCrystalOptions) {
    struct Case {
        const char* dir;
        bool noise, ccd, twin;
        int size;
        double cellScale;
        double bgMean, bgVar;  // of pixels far from every spot
    };
    // CCD: 20 counts are 5 photons of 4 counts each over a baseline of 32, read noise 6 counts
    const Case cases[] = {
        {"quiet", false, false, false, 512, 1.0, 20.0, 0.0},
        {"ccd", true, true, false, 512, 1.0, 52.0, 16 * 5 + 36},
        {"twin", true, false, true, 1024, 1.0, 20.0, 20.0},
        {"dense", true, false, false, 512, 1.5, 20.0, 20.0},
    };
    const size_t nDefault = genPlan(small("x")).spots.size();
    for (const auto& c : cases) {
        GenOptions o = small(c.dir);
        o.noise = c.noise;
        o.ccd = c.ccd;
        o.twin = c.twin;
        o.size = c.size;
        o.cellScale = c.cellScale;
        const GenPlan plan = genRun(o);
        const Frames fr = readFrames(o);
        const Level bg = levelAwayFromSpots(plan, fr, 1, 12);
        ASSERT_GT(bg.count, 1000) << c.dir;
        const double mean = bg.mean, var = bg.var;
        EXPECT_NEAR(mean, c.bgMean, 5 * std::sqrt((c.bgVar + 0.1) / bg.count)) << c.dir;
        EXPECT_NEAR(var, c.bgVar, 0.1 * c.bgVar + 1e-9) << c.dir;
        EXPECT_EQ(fr.hdr[0].geti(xrayc::hdrNROWS), o.size) << c.dir;

        KRP k;
        k.read(genKrpName(o), "", nullptr, 0);
        EXPECT_EQ(k.getFrameRows(), o.size) << c.dir;
        EXPECT_EQ(k.getNumComponents(), c.twin ? 2 : 1) << c.dir;
        EXPECT_EQ(k.piMap()[1], c.twin ? 1 : 0) << c.dir;
        const auto spots = genReadTruth(genTruthName(o));
        const bool hasTwin =
            std::any_of(spots.begin(), spots.end(), [](const GenSpot& s) { return s.comp == 2; });
        EXPECT_EQ(hasTwin, c.twin) << c.dir;
        if (c.cellScale > 1) {
            EXPECT_GT(spots.size(), 2 * nDefault) << c.dir;
        }
        const std::string cfg = readFile(genConfigureName(o));
        EXPECT_NE(cfg.find(c.ccd ? "/DETECTOR=1" : "/DETECTOR=3"), std::string::npos) << c.dir;
    }
}

// Also for wider and brighter spots: drawn out far enough to hold all their counts, the
// intensities of the truth scaled with them.
TEST_F(GenOptionsTest, NoiselessSpotHoldsItsCountsExactly) {
    struct Case {
        const char* dir;
        double sigma, brightness;
        int half;  // of the measuring box: six spreads
    };
    const Case cases[] = {{"exact", 1.0, 1.0, 6}, {"wide", 2.5, 4.0, 15}};
    for (const Case& c : cases) {
        GenOptions o = small(c.dir);
        o.frames = 60;
        o.noise = false;
        const GenPlan plain = genPlan(o);
        o.spotSigma = c.sigma;
        o.brightness = c.brightness;
        const GenPlan plan = genPlan(o);
        // the same reflections, each brighter by the factor; wider spots must lie further
        // inside the frame, so a few of the edge's are left out
        ASSERT_GE(plan.spots.size(), 0.9 * plain.spots.size()) << c.dir;
        ASSERT_LE(plan.spots.size(), plain.spots.size()) << c.dir;
        for (const GenSpot& w : plan.spots) {
            const auto same =
                std::find_if(plain.spots.begin(), plain.spots.end(), [&](const GenSpot& p) {
                    return p.h == w.h && p.k == w.k && p.l == w.l && std::fabs(p.z - w.z) < 1e-9;
                });
            ASSERT_NE(same, plain.spots.end()) << c.dir << " " << w.h << " " << w.k << " " << w.l;
            EXPECT_NEAR(w.itrue, c.brightness * same->itrue, 1e-9 * w.itrue) << c.dir;
        }
        std::vector<GenSpot> spots;
        for (const GenSpot& s : isolated(plan.spots, o))
            if (s.x > c.half + 1 && s.y > c.half + 1 && s.x < o.size - c.half - 2 &&
                s.y < o.size - c.half - 2)
                spots.push_back(s);
        ASSERT_FALSE(spots.empty()) << c.dir;
        genRun(o);
        const Frames fr = readFrames(o);
        for (size_t i = 0; i < std::min<size_t>(spots.size(), 5); ++i) {
            const GenSpot& s = spots[i];
            const Measure m = measure(fr, s, 20.0, o.frames, c.half);
            // rounding each pixel to a whole count: at most half a count a pixel
            const int side = 2 * c.half + 1;
            const int npix = side * side * (static_cast<int>(10 * s.sigmaZ) + 2);
            EXPECT_NEAR(m.sum, s.itrue / s.lpaf, 0.5 * npix) << c.dir << " " << i;
            EXPECT_NEAR(m.x, s.x, 0.01) << c.dir << " " << i;
        }
    }
}

// A spot spreads across its ray by the same angle everywhere: on the flat detector, square to
// the beam at dpix pixels, that angle covers dpix / cos(2 theta) pixels across the radius
// through the beam centre (the doublet's lines part along the radius, not across it). The
// spots measured cross the sphere head on (their spread along the scan is the mosaic spread
// alone), so the mosaic spread moves nothing across the detector.
TEST_F(GenOptionsTest, SpotsSpreadByTheSameAngleAcrossTheirRays) {
    GenOptions o = small("across");
    o.frames = 60;
    o.noise = false;
    const GenPlan plan = genRun(o);
    const Frames fr = readFrames(o);
    const std::vector<GenSpot>& spots = plan.spots;
    const GenOptions* opt = &o;
    const Frames* frames = &fr;
    const double dpix = xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(plan.distCm)));
    const double kMosaicFrames = 0.2 / opt->width;
    int n = 0;
    double lo = 1e9, hi = 0;
    for (const GenSpot& s : isolated(spots, o)) {
        if (std::fabs(s.sigmaZ - kMosaicFrames) > 0.02 * kMosaicFrames || s.itrue / s.lpaf < 20000)
            continue;
        const double dx = s.x - plan.beamX, dy = s.y - plan.beamY, r = std::hypot(dx, dy);
        if (r < 20) continue;
        const double tx = -dy / r, ty = dx / r;  // across the radius
        const Measure m = measure(*frames, s, 20.0, opt->frames, 8);
        // second moment across the radius
        const int f0 = std::max(0, static_cast<int>(std::floor(s.z - 5 * s.sigmaZ)));
        const int f1 = std::min(opt->frames - 1, static_cast<int>(std::floor(s.z + 5 * s.sigmaZ)));
        const int cx = static_cast<int>(std::lround(s.x)), cy = static_cast<int>(std::lround(s.y));
        double m2 = 0;
        for (int f = f0; f <= f1; ++f)
            for (int y = cy - 8; y <= cy + 8; ++y)
                for (int x = cx - 8; x <= cx + 8; ++x) {
                    const double t = (x - m.x) * tx + (y - m.y) * ty;
                    m2 += (frames->at(f, x, y) - 20.0) * t * t;
                }
        const double across = std::sqrt(m2 / m.sum);
        const double cos2t = dpix / std::hypot(dpix, r);
        EXPECT_NEAR(across, opt->spotSigma / cos2t, 0.03 * opt->spotSigma / cos2t)
            << s.h << " " << s.k << " " << s.l;
        lo = std::min(lo, cos2t);
        hi = std::max(hi, cos2t);
        ++n;
    }
    EXPECT_GE(n, 10);
    // near the beam and far out: a spread fixed in pixels would fail one end
    EXPECT_GT(hi - lo, 0.15);
}

TEST_F(GenOptionsTest, BadOptionsAreRefused) {
    struct Case {
        const char* what;
        void (*change)(GenOptions*);
    };
    const Case cases[] = {
        {"size 1000", [](GenOptions* o) { o->size = 1000; }},
        {"size 8192", [](GenOptions* o) { o->size = 8192; }},
        {"no frames", [](GenOptions* o) { o->frames = 0; }},
        {"zero width", [](GenOptions* o) { o->width = 0; }},
        {"name with a folder", [](GenOptions* o) { o->name = "a/b"; }},
        {"narrow spots", [](GenOptions* o) { o->spotSigma = 0.4; }},
        {"spots too wide to draw", [](GenOptions* o) { o->spotSigma = 4.5; }},
        {"no brightness", [](GenOptions* o) { o->brightness = 0; }},
        {"cell edge 2", [](GenOptions* o) { o->cell[1] = 2.0; }},
        {"cell edge 60", [](GenOptions* o) { o->cell[2] = 60.0; }},
        {"omega start infinite", [](GenOptions* o) { o->omegaStart = INFINITY; }},
        {"swing 45", [](GenOptions* o) { o->swing = 45.0; }},
        {"chi -95", [](GenOptions* o) { o->chi = -95.0; }},
        {"phi NaN", [](GenOptions* o) { o->phi = NAN; }},
        {"distance 1.5", [](GenOptions* o) { o->distCm = 1.5; }},
        {"distance 16", [](GenOptions* o) { o->distCm = 16.0; }},
        {"no pixel scale", [](GenOptions* o) { o->pixPerCm = 0.0; }},
        {"no mosaic", [](GenOptions* o) { o->mosaic = 0.0; }},
        {"negative background", [](GenOptions* o) { o->background = -1.0; }},
        {"background 1001", [](GenOptions* o) { o->background = 1001.0; }},
        {"no least intensity", [](GenOptions* o) { o->imin = 0.0; }},
        {"intensities reversed", [](GenOptions* o) { o->imin = 1e4, o->imax = 1e3; }},
        {"intensity 2e8", [](GenOptions* o) { o->imax = 2e8; }},
        {"dmin 0.1", [](GenOptions* o) { o->dmin = 0.1; }},
        {"beam error 80", [](GenOptions* o) { o->beamOff[0] = 80.0; }},
    };
    for (const auto& c : cases) {
        GenOptions o = small("bad");
        c.change(&o);
        try {
            genPlan(o);
            ADD_FAILURE() << c.what;
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), (2050 << 16) | 1) << c.what;
        }
    }
    EXPECT_FALSE(fs::exists("bad"));
}

// Spots placed at a swung detector, a tilted crystal, another distance and pixel scale, one
// wavelength or two: the counts drawn on the frames centre on the truth's position, and the
// frames, the parameter file and the CONFIGURE line state that geometry.
TEST_F(GenOptionsTest, SpotsCentreOnTheirTruthAtEveryGeometry) {
    struct Case {
        const char* dir;
        double swing, chi, phi, dist, pixPerCm, start, sigma;
        bool single;
    };
    const Case cases[] = {
        {"swing", 25.0, 0.0, 0.0, 3.5, 81.92, -10.0, 1.0, false},
        {"chi", -20.0, 55.0, 120.0, 5.0, 81.92, 30.0, 1.0, true},
        {"far", 0.0, -40.0, 300.0, 8.0, 56.31, 0.0, 0.6, true},
        {"near", -30.0, 20.0, 0.0, 3.0, 100.0, -42.0, 2.0, false},
    };
    for (const Case& c : cases) {
        GenOptions o = small(c.dir);
        o.frames = 30;
        o.noise = false;
        o.swing = c.swing;
        o.chi = c.chi;
        o.phi = c.phi;
        o.distCm = c.dist;
        o.pixPerCm = c.pixPerCm;
        o.omegaStart = c.start;
        o.spotSigma = c.sigma;
        o.singleWave = c.single;
        o.cell[0] = o.cell[1] = o.cell[2] = 12.0;
        const GenPlan plan = genRun(o);
        const Frames fr = readFrames(o);
        std::vector<GenSpot> spots;
        for (const GenSpot& s : isolated(plan.spots, o))
            if (s.sigmaZ <= 1.0 && s.itrue / s.lpaf > 5000) spots.push_back(s);
        ASSERT_GE(spots.size(), 5u) << c.dir;
        const int half = static_cast<int>(std::ceil(6 * c.sigma)) + 1;
        int measured = 0;
        for (const GenSpot& s : spots) {
            if (s.x < half + 1 || s.y < half + 1 || s.x > o.size - half - 2 ||
                s.y > o.size - half - 2)
                continue;
            const Measure m = measure(fr, s, o.background, o.frames, half);
            // a noiseless frame rounds each pixel: far below a hundredth of a pixel on these
            EXPECT_NEAR(m.x, s.x, 0.03) << c.dir << " " << s.h << " " << s.k << " " << s.l;
            EXPECT_NEAR(m.y, s.y, 0.03) << c.dir << " " << s.h << " " << s.k << " " << s.l;
            EXPECT_NEAR(m.z, s.z, 0.03) << c.dir << " " << s.h << " " << s.k << " " << s.l;
            if (++measured == 8) break;
        }
        EXPECT_GE(measured, 5) << c.dir;

        // a reflection's position agrees with the program's prediction at the run's angles
        const double dpix = xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(c.dist)));
        const double none3[3] = {0, 0, 0}, none6[6] = {0, 0, 0, 0, 0, 0};
        const SangAngles zeros{0, 0, 0, 0, false, {0, 0, 0, 0}};
        const GenSpot& s = spots.front();
        double v[3];
        for (int r = 0; r < 3; ++r)
            v[r] = plan.ort[0][r] * s.h + plan.ort[0][r + 3] * s.k + plan.ort[0][r + 6] * s.l;
        const double om = c.start + s.z * o.width;
        const SangAngles at{c.swing, om, c.phi, c.chi, false, {0, 0, 0, 0}};
        double xg, yg, r1, r2;
        ASSERT_EQ(geoVToXY(v, c.single ? 0.71073 : 0.7093, at, dpix, none6, zeros, none3, &xg, &yg,
                           &r1, &r2),
                  0)
            << c.dir;
        const CoordXYRaw raw{CoordXYGeo(xg, yg)};
        // the doublet's truth is the weighted mean of its two lines: within a pixel or two
        const double tol = c.single ? 0.01 : 3.0;
        EXPECT_NEAR(raw.m_x, s.x, tol) << c.dir;
        EXPECT_NEAR(raw.m_y, s.y, tol) << c.dir;
        EXPECT_NEAR(std::fabs(r1 - om) < std::fabs(r2 - om) ? r1 : r2, om, c.single ? 0.01 : 0.5)
            << c.dir;

        float angles[4], waves[3];
        ASSERT_EQ(fr.hdr[2].get(xrayc::hdrANGLES, angles, 4), 4) << c.dir;
        EXPECT_FLOAT_EQ(angles[0], static_cast<float>(c.swing)) << c.dir;
        EXPECT_FLOAT_EQ(angles[1], static_cast<float>(c.start + 2 * o.width)) << c.dir;
        EXPECT_FLOAT_EQ(angles[2], static_cast<float>(c.phi)) << c.dir;
        EXPECT_FLOAT_EQ(angles[3], static_cast<float>(c.chi)) << c.dir;
        EXPECT_FLOAT_EQ(fr.hdr[0].getf(xrayc::hdrDISTANCE), static_cast<float>(c.dist)) << c.dir;
        ASSERT_EQ(fr.hdr[0].get(xrayc::hdrWAVELENGTHS, waves, 3), 3) << c.dir;
        EXPECT_EQ(waves[1] == waves[2], c.single) << c.dir;
        KRP k;
        k.read(genKrpName(o), "", nullptr, 0);
        EXPECT_FLOAT_EQ(k.getDist(), static_cast<float>(c.dist)) << c.dir;
        EXPECT_EQ(k.getAlpha1() == k.getAlpha2(), c.single) << c.dir;
        EXPECT_FLOAT_EQ(k.getOmgMin(), static_cast<float>(c.start)) << c.dir;
        if (c.swing != 0) {
            EXPECT_FLOAT_EQ(k.getTthMin(), static_cast<float>(c.swing)) << c.dir;
        }
        EXPECT_FLOAT_EQ(k.getChiMin(), static_cast<float>(c.chi)) << c.dir;
        char pix[32];
        std::snprintf(pix, sizeof pix, "/PIXPERCM=%.4f", c.pixPerCm);
        EXPECT_NE(readFile(genConfigureName(o)).find(pix), std::string::npos) << c.dir;
        EXPECT_FALSE(fs::exists(genOverridesName(o))) << c.dir;
    }
}

// The background level, the range of the intensities (up to far above the detector's full
// scale, which nothing clips) and the beam error of the parameter file.
TEST_F(GenOptionsTest, BackgroundIntensitiesAndBeamErrorFollowTheOptions) {
    struct Case {
        const char* dir;
        double background, imin, imax, offX, offY;
    };
    const Case cases[] = {
        {"flat0", 0.0, 1e2, 1e5, 0.6, -0.4},
        {"flat72", 72.0, 125.0, 1.25e7, 0.0, 0.0},
        {"flat500", 500.0, 1e5, 1e8, -3.0, 2.5},
    };
    for (const Case& c : cases) {
        GenOptions o = small(c.dir);
        o.frames = 20;
        o.background = c.background;
        o.imin = c.imin;
        o.imax = c.imax;
        o.beamOff[0] = c.offX;
        o.beamOff[1] = c.offY;
        const GenPlan plan = genRun(o);
        const Frames fr = readFrames(o);
        const Level bg = levelAwayFromSpots(plan, fr, 5, 14);
        ASSERT_GT(bg.count, 1000) << c.dir;
        const double mean = bg.mean, var = bg.var;
        EXPECT_NEAR(mean, c.background, 5 * std::sqrt((c.background + 0.01) / bg.count)) << c.dir;
        EXPECT_NEAR(var, c.background, 0.1 * c.background + 1e-9) << c.dir;

        // log-uniform over the range: every value inside it, both ends nearly reached, and the
        // median at the geometric mean
        std::vector<double> is;
        for (const GenSpot& s : plan.spots) is.push_back(s.itrue);
        ASSERT_GT(is.size(), 200u) << c.dir;
        std::sort(is.begin(), is.end());
        const double span = std::log10(c.imax / c.imin);
        EXPECT_GE(is.front(), c.imin) << c.dir;
        EXPECT_LE(is.back(), c.imax) << c.dir;
        EXPECT_LT(std::log10(is.front() / c.imin), 0.05 * span) << c.dir;
        EXPECT_LT(std::log10(c.imax / is.back()), 0.05 * span) << c.dir;
        EXPECT_NEAR(std::log10(is[is.size() / 2] / c.imin), 0.5 * span, 0.1 * span) << c.dir;

        // the strongest isolated spot holds its counts, peak pixels above a million and all
        const std::vector<GenSpot> alone = isolated(plan.spots, o);
        ASSERT_FALSE(alone.empty()) << c.dir;
        const GenSpot& s = alone.front();
        const Measure m = measure(fr, s, c.background, o.frames);
        EXPECT_NEAR(m.sum, s.itrue / s.lpaf, 4 * std::sqrt(m.var)) << c.dir;
        if (c.imax >= 1e8) {
            unsigned int peak = 0;
            for (int f = 0; f < o.frames; ++f)
                peak = std::max(peak, fr.at(f, static_cast<int>(std::lround(s.x)),
                                            static_cast<int>(std::lround(s.y))));
            EXPECT_GT(peak, 1000000u) << c.dir;
        }

        KRP k;
        k.read(genKrpName(o), "", nullptr, 0);
        EXPECT_NEAR(k.getXCen(), plan.beamX + c.offX, 1e-4) << c.dir;
        EXPECT_NEAR(k.getYCen(), plan.beamY + c.offY, 1e-4) << c.dir;
    }
}

// With overrides the frames hold the same pixels under headers of another scan, and the
// qualifiers written beside the run give the true one back.
TEST_F(GenOptionsTest, OverridesGiveTheTrueScanOfFramesWithOtherHeaders) {
    GenOptions o = small("plainhdr");
    o.swing = 12.5;
    o.chi = -30.0;
    o.phi = 200.0;
    o.omegaStart = -20.0;
    o.width = 0.25;
    GenOptions v = o;
    v.dir = "ovr";
    v.overrides = true;
    genRun(o);
    genRun(v);
    const Frames a = readFrames(o), b = readFrames(v);
    for (int i = 0; i < o.frames; ++i) {
        EXPECT_TRUE(a.px[i] == b.px[i]) << i;
        float angles[4];
        ASSERT_EQ(b.hdr[i].get(xrayc::hdrANGLES, angles, 4), 4);
        EXPECT_FLOAT_EQ(angles[0], 0.0f) << i;
        EXPECT_FLOAT_EQ(angles[1], 0.0f) << i;
        EXPECT_FLOAT_EQ(angles[2], i * 0.25f) << i;
        EXPECT_FLOAT_EQ(angles[3], 0.0f) << i;
        EXPECT_EQ(b.hdr[i].geti(xrayc::hdrAXIS), 3) << i;
        EXPECT_FLOAT_EQ(b.hdr[i].getf(xrayc::hdrSTART), i * 0.25f) << i;
        // a degree a minute, the rate the program's intensities are scaled to
        EXPECT_FLOAT_EQ(b.hdr[i].getf(xrayc::hdrCUMULATIVE), 15.0f) << i;
    }
    EXPECT_EQ(readFile(genOverridesName(v)),
              "/IAXIS=2 /2THETA=12.5000 /OMEGA=-20.0000 /PHI=200.0000 /CHI=-30.0000 "
              "/WIDTH=0.25000\n");
    EXPECT_EQ(readFile(genTruthName(o)), readFile(genTruthName(v)));
    EXPECT_FALSE(fs::exists(genOverridesName(o)));
}

// Angles a whole turn apart are the same setting: a sweep across 180 degrees holds the same
// spots, at the same places, whichever turn its start is given in.
TEST(GenPlanTest, ASweepIsTheSameAWholeTurnApart) {
    for (const double start : {170.0, -185.0}) {
        GenOptions a;
        a.frames = 40;
        a.chi = 35.0;
        a.omegaStart = start;
        GenOptions b = a;
        b.omegaStart = start > 0 ? start - 360.0 : start + 360.0;
        const GenPlan pa = genPlan(a), pb = genPlan(b);
        ASSERT_GT(pa.spots.size(), 100u) << start;
        ASSERT_EQ(pa.spots.size(), pb.spots.size()) << start;
        for (size_t i = 0; i < pa.spots.size(); ++i) {
            EXPECT_EQ(pa.spots[i].h, pb.spots[i].h) << start;
            EXPECT_NEAR(pa.spots[i].x, pb.spots[i].x, 1e-6) << start;
            EXPECT_NEAR(pa.spots[i].z, pb.spots[i].z, 1e-6) << start;
        }
        // spots on both sides of 180
        int before = 0, after = 0;
        const double half = start > 0 ? 180.0 : -180.0;
        for (const GenSpot& s : pa.spots) (start + s.z * a.width < half ? before : after) += 1;
        EXPECT_GT(before, 20) << start;
        EXPECT_GT(after, 20) << start;
    }
}

// The spread along the scan is the mosaic spread (0.2 degrees) carried through the scan
// geometry: a lattice point whose direction is tilted by e moves its crossing of the sphere by
// |grad omega| e. The gradient is taken here by tilting each reflection's vector about two
// axes across it and finding the crossing anew, independently of the Lorentz factor the
// generator uses.
TEST(GenPlanTest, SpreadAlongTheScanIsTheMosaicSpreadThroughTheGeometry) {
    GenOptions o;
    o.frames = 40;
    const GenPlan p = genPlan(o);
    const double dpix = xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(p.distCm)));
    const double none3[3] = {0, 0, 0}, none6[6] = {0, 0, 0, 0, 0, 0};
    const SangAngles zeros{0, 0, 0, 0, false, {0, 0, 0, 0}};
    const double kMosaic = 0.2, kTilt = 1e-4, kWave = 0.71073;
    const double w0 = -0.5 * o.frames * o.width;
    // the crossing nearest the spot's
    auto crossing = [&](const double v[3], double near) {
        double x, y, r1, r2;
        const SangAngles mid{0, near, 0, 0, false, {0, static_cast<float>(near), 0, 0}};
        if (geoVToXY(v, kWave, mid, dpix, none6, zeros, none3, &x, &y, &r1, &r2) != 0) return 1e9;
        return std::fabs(r1 - near) < std::fabs(r2 - near) ? r1 : r2;
    };
    int n = 0;
    double lo = 1e9, hi = 0;
    for (const GenSpot& s : p.spots) {
        double v[3];
        for (int r = 0; r < 3; ++r)
            v[r] = p.ort[0][r] * s.h + p.ort[0][r + 3] * s.k + p.ort[0][r + 6] * s.l;
        const double at = crossing(v, w0 + s.z * o.width);
        if (std::fabs(at - (w0 + s.z * o.width)) > 0.05) continue;  // a wavelength apart
        // two unit vectors across v
        const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        double a[3] = {-v[1], v[0], 0}, b[3];
        if (std::fabs(v[2]) > 0.9 * len) a[0] = 0, a[1] = -v[2], a[2] = v[1];
        const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        for (double& e : a) e /= la;
        b[0] = (v[1] * a[2] - v[2] * a[1]) / len;
        b[1] = (v[2] * a[0] - v[0] * a[2]) / len;
        b[2] = (v[0] * a[1] - v[1] * a[0]) / len;
        double g2 = 0;
        for (const double* t : {a, b}) {
            double vt[3];
            for (int r = 0; r < 3; ++r) vt[r] = v[r] + len * kTilt * t[r];
            const double d = (crossing(vt, at) - at) / (kTilt * 180 / M_PI);
            g2 += d * d;
        }
        const double want = kMosaic * std::sqrt(g2) / o.width;
        EXPECT_NEAR(s.sigmaZ, want, 0.03 * want) << s.h << " " << s.k << " " << s.l;
        lo = std::min(lo, s.sigmaZ);
        hi = std::max(hi, s.sigmaZ);
        ++n;
    }
    EXPECT_GT(n, 50);
    // the narrowest spots are those whose vectors cross the sphere head on
    EXPECT_NEAR(lo * o.width, kMosaic, 0.05 * kMosaic);
    EXPECT_GT(hi, 2 * lo);
}

}  // namespace
