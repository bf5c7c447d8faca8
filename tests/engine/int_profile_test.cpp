#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crystal/hkl_lib.h"
#include "crystal/symm_lib.h"
#include "engine/int_lib.h"
#include "engine/int_spot.h"
#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "geometry/diam_lib.h"
#include "geometry/sang_lib.h"
#include "profiles/mprf_lib.h"
#include "profiles/msprflib.h"
#include "profiles/prof_lib.h"
#include "profiles/sprf_lib.h"
#include "shell/pgm_lib.h"
#include "tests/shell/temp_dir.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;

void useThreads(int n) {
    xrayc::thrTerminateGlobalThreadPool();
    xrayc::thrSetReadingThreads(0);
    if (n > 1) {
        ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(n - 1, false, false));
    }
    ASSERT_EQ(xrayc::thrGetComputingThreads(), n);
}

constexpr int kHalf = 4;  // queue half-width: nine frames held
constexpr float kBg = 20.0f;
// six standard deviations along the scan of the representative spot (Lorentz factor 0.6)
constexpr float kZSize = 6 * 0.2f / 0.6f;

// One spot of the synthetic run as the engine sees it, with what assembly made of it.
struct Spot {
    GenSpot truth;
    HKLSetEntry entry;
    Xforms xf;
    xrayc::FVector cen{3, 0};
    xrayc::FVector dlambda{3, 0};
    // outputs
    Profile pixels, pixvar, mask;
    xrayc::FVector centroid{3, 0}, vcentroid{3, 0};
    xrayc::DVector hklMax{3, 0};
    float pksum = 0, bgavg = 0, qusage = 0, fNonPartial = 0, zmin = 0, zmax = 0;
    int nRescanned = 0;
    SpotStatus status;
    SPrfTprFit fit;
};

// A synthetic run, its crystal and detector, and its frames read through the run's queue.
class Assembly : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = enterTempDir("int_profile_test", &old);
        symmInit();
    }
    static void TearDownTestSuite() { leaveTempDir(old, dir); }

    void TearDown() override {
        intTerm();
        bgfTerm();
        xrayc::thrTerminateGlobalThreadPool();
    }

    // Makes the run (noise as asked) with its sample, spot sampling and background. Spots spread
    // over sigma pixels across the detector, as bright at their peaks whatever their spread.
    void makeRun(bool noise, const std::string& name, double sigma = 1.0) {
        pgmSetIOThreads(0);
        useThreads(1);
        opt.dir = ".";
        opt.name = name;
        opt.frames = 24;
        opt.noise = noise;
        opt.spotSigma = sigma;
        opt.brightness = sigma * sigma;
        plan = genRun(opt);
        xformSetBoxFactorSource(intsGetBoxFactor);
        intsSetBoxFactor(0.0, 1.0);
        const double dpix =
            xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(plan.distCm)));
        const double beam[2] = {plan.beamX, plan.beamY};
        const double det[6] = {0, 0, 0, 0, 0, 0}, zeros[4] = {0, 0, 0, 0}, tr[3] = {0, 0, 0};
        const int imap[1] = {1}, latt[1] = {0}, pg[1] = {1}, crysys[1] = {5}, mask[1] = {0};
        samp.init(1, dpix, 0.71073, 0.70930, 0.71359, 2.0, beam, plan.ort[0], det, zeros, tr, imap,
                  latt, pg, crysys, mask, nullptr, nullptr);
        HKLs::hklSetSampCompound(samp);
        phys.m_fPixPerCm = 81.92f;
        phys.m_fCmToGrid = 0.0f;
        phys.setUpMosaic(1, 1, opt.size, opt.size, nullptr, nullptr);
        xrayc::FrmQVarClass::frmQVarInit(1);

        intConstruct(opt.size, opt.size, kHalf, opt.frames, 4, 4, 4, 1, 0.02f, false);
        // a fresh partiality model, as a run's start leaves it
        intModels()->zInitPartiality(kZSize, 100000, opt.width);
        intModels()->zSmoothedMosaic(1, kZSize);
        const SangAngles s0{0, 0, 0, 0, false, {0, 0, 0, 0}};
        xrayc::XCVector<double> a(3, 0);
        sangComputeRotationAxis(s0, &a);
        xrayc::FVector axis(3, 0);
        for (int i = 0; i < 3; ++i) axis.az(i) = static_cast<float>(a.az(i));
        // six standard deviations: 6 sigma across, 6 x 0.2 degrees of mosaic along the scan
        const double pixDeg =
            2 * std::atan(0.5 / samp.sc_ori(0, 0).m_d_pix) * 180 / 3.14159265358979323846;
        const xrayc::FVector size(3, 0, static_cast<float>(6 * sigma * pixDeg),
                                  static_cast<float>(6 * sigma * pixDeg), kZSize);
        in.nFrames = opt.frames;
        in.iRun = 1;
        intSetupSpotProfileParams(true, opt.size, opt.size, size, axis, s0, in, phys, &samp,
                                  static_cast<float>(opt.width), &intXSpot(), nullptr);
        // the run's nominal transform with the final sampling, as the run's start makes it
        Xforms nominal;
        float zw = 0;
        intComputeNominalProfileTransform(true, opt.size, opt.size, axis, s0, in, phys, intXSpot(),
                                          xrayc::FVector(3, 0, 0.0f, 0.0f, 0.0f),
                                          static_cast<float>(opt.width), samp.sc_ori(0, 0),
                                          &nominal, &zw);

        auto bg = std::make_unique<Frame>("BG", opt.size, opt.size);
        bg->set(static_cast<unsigned int>(kBg * 256));
        bgfFrame()->setFrame(std::move(bg));
        bgfFrame()->setVarScale(1.0f / 16);
    }

    // Moves the queue's current frame to frame c (the frames before and after it held).
    void centreQueueOn(int c) {
        ASSERT_TRUE(genCentreQueueOn(opt, c)) << c;
        cur = c;
    }

    double omegaOf(double zFrames) const { return genOmegaAt(opt, zFrames); }

    // The spots of component 1 whose centre lies on frame c, away from the run's ends and from
    // every other spot, prepared as spot preparation would.
    std::vector<std::unique_ptr<Spot>> spotsOn(int c) {
        std::vector<std::unique_ptr<Spot>> out;
        const Orientation& ori = samp.sc_ori(0, 0);
        for (const GenSpot& g : plan.spots) {
            if (g.comp != 1 || static_cast<int>(std::floor(g.z)) != c || g.sigmaZ > 0.8) continue;
            bool alone = true;
            for (const GenSpot& o : plan.spots)
                if (&o != &g && std::fabs(o.x - g.x) < 14 && std::fabs(o.y - g.y) < 14 &&
                    std::fabs(o.z - g.z) < 6)
                    alone = false;
            if (!alone || g.x < 12 || g.y < 12 || g.x > opt.size - 13 || g.y > opt.size - 13)
                continue;
            auto s = std::make_unique<Spot>();
            s->truth = g;
            GenPredicted p;
            if (!genPredictSpot(plan, ori, g, c, &p)) continue;
            s->dlambda = p.dlambda;
            s->xf = p.xf;
            const CoordXYRaw& raw = p.raw;
            const float rot = p.rot;
            // a walk (the box and a frame on either side) longer than the queue is cut by it:
            // such spots are tested on their own
            if (s->xf.zExtentDeg() > (2 * kHalf - 1) * opt.width) continue;
            s->cen.az(0) = raw.m_x;
            s->cen.az(1) = raw.m_y;
            s->cen.az(2) = rot;
            s->entry.init(HKLKey(g.h, g.k, g.l, 0, 0, 0), raw, rot, 0, rot, 0);
            s->mask = 1.0f;
            out.push_back(std::move(s));
        }
        return out;
    }

  public:
    void assemble(Spot* s, IntTprPass pass = eTprNone) {
        const FrameQueue* q = intQueue();
        const float qangle = static_cast<float>(omegaOf(cur + q->qlo()));
        const SangAngles sa{0, 0, 0, 0, false, {0, 0, 0, 0}};
        intMakeProfile(q, &s->entry, opt.size, opt.size, 7, 1, pass, static_cast<float>(opt.width),
                       kZSize, sa, in, s->cen, &samp, qangle, s->pixels, &s->mask, s->xf,
                       s->dlambda, 1, NO_OVERLAP, &s->pixels, &s->pixvar, &s->centroid,
                       &s->vcentroid, &s->pksum, &s->bgavg, &s->qusage, &s->fNonPartial, &s->zmin,
                       &s->zmax, &s->nRescanned, &s->hklMax, &s->fit, &s->status);
    }

    // What the queued frames hold of a spot above the background, within 9 px of its centre.
    // Noise-free frames are rounded to whole counts, which takes the faint tails away: weak
    // spots hold up to 2 % less than their expected counts.
    double countsOnFrames(const Spot& s) const {
        const FrameQueue* q = intQueue();
        const int cx = static_cast<int>(std::lround(s.truth.x)),
                  cy = static_cast<int>(std::lround(s.truth.y));
        double sum = 0;
        for (int j = q->qlo(); j <= q->qhi(); ++j) {
            const Frame* f = q->pframe(j);
            for (int y = cy - 9; y <= cy + 9; ++y)
                for (int x = cx - 9; x <= cx + 9; ++x) sum += f->val(x, y) - kBg;
        }
        return sum;
    }

    // Assembles every isolated spot centred on the frames 8..15 of the noise-free run and
    // checks net sum (against what the frames hold and, for strong spots, against the truth),
    // centroid and background.
    void checkNoiseFree(double relNet, double tolXY, double tolZ) {
        makeRun(false, "clean");
        int n = 0, nStrong = 0;
        for (int c = 5; c < 19; ++c) {
            centreQueueOn(c);
            for (auto& s : spotsOn(c)) {
                assemble(s.get());
                const GenSpot& g = s->truth;
                const std::string id =
                    std::to_string(g.h) + " " + std::to_string(g.k) + " " + std::to_string(g.l);
                const double held = countsOnFrames(*s), counts = g.itrue / g.lpaf;
                const double net = s->pixels.sum(-9998.0f, false);
                EXPECT_NEAR(net, held, relNet * held) << id;
                if (counts > 5000) {
                    EXPECT_NEAR(net, counts, relNet * counts) << id;
                    ++nStrong;
                }
                // a weak spot's centroid is pulled by the rounding of its tails, and one whose
                // wavelengths part by more than a pixel (beyond 26 degrees) by the ideal single
                // spot's mask, which trims the far line
                const double tol = (counts > 1000 ? tolXY : 5 * tolXY) * (g.d > 1.6 ? 1.0 : 1.5);
                const double tolz = counts > 1000 ? tolZ : 5 * tolZ;
                EXPECT_NEAR(s->centroid.az(0), g.x, tol) << id;
                EXPECT_NEAR(s->centroid.az(1), g.y, tol) << id;
                // taken from whole frames, the centre of a spot narrower than half a frame along
                // the scan may lie off by a hundredth of a frame
                if (g.sigmaZ >= 0.5) {
                    EXPECT_NEAR(s->centroid.az(2), omegaOf(g.z), tolz) << id;
                }
                EXPECT_EQ(s->status.nset(), 0) << id;
                EXPECT_NEAR(s->bgavg, kBg, 1e-3) << id;
                EXPECT_GT(s->vcentroid.az(0), 0.0f) << id;
                // only frames of the spot's box give pixels
                const double reach = 0.5 * s->xf.zExtentDeg() + opt.width;
                EXPECT_GE(s->zmin, omegaOf(g.z) - reach) << id;
                EXPECT_LE(s->zmax, omegaOf(g.z) + reach) << id;
                ++n;
            }
        }
        EXPECT_GE(n, 10);
        EXPECT_GE(nStrong, 3);
    }

    static std::filesystem::path dir, old;
    int cur = 0;  // the queue's current frame
    GenOptions opt;
    GenPlan plan;
    SampCompound samp;
    PhysChar phys{xrayc::FRM_MIRAL};
    IntInOpt in;
};
std::filesystem::path Assembly::dir, Assembly::old;

// Every isolated spot of the noise-free run: net sum within 1 %, centroid within 0.02 px (0.03
// for split doublets) and 0.005 degrees.
TEST_F(Assembly, NoiseFreeSpotsGiveTheirCountsAndCentroids) {
    checkNoiseFree(0.01, 0.02, 0.005);
}

// With counting noise, the spots measured at I/sigma above 20 find x and y to an RMS error
// below 0.05 px, and those above 30 their scan angle to below 0.01 degrees. The centroid
// weights the positive part of every net pixel, so the background's noise pulls a weak spot
// toward the middle of its walk: at I/sigma 22 by some 0.05 degrees along the scan, where
// the walk spans eight frames. The centroid variances match the errors found.
TEST_F(Assembly, NoisySpotsFindTheirCentres) {
    makeRun(true, "noisy");
    double sxy = 0, sz = 0, chi = 0;
    int nxy = 0, nz = 0;
    for (int c = 5; c < 19; ++c) {
        centreQueueOn(c);
        for (auto& s : spotsOn(c)) {
            assemble(s.get());
            const double net = s->pixels.sum(-9998.0f, false);
            const double var = s->pixvar.sum(-9998.0f, false);
            ASSERT_GT(var, 0);
            const double isig = net / std::sqrt(var);
            const double dx = s->centroid.az(0) - s->truth.x, dy = s->centroid.az(1) - s->truth.y;
            const double dz = s->centroid.az(2) - omegaOf(s->truth.z);
            if (isig > 20) {
                sxy += 0.5 * (dx * dx + dy * dy);
                chi += (dx * dx / s->vcentroid.az(0) + dy * dy / s->vcentroid.az(1) +
                        dz * dz / s->vcentroid.az(2)) /
                       3;
                ++nxy;
            }
            if (isig > 30) {
                sz += dz * dz;
                ++nz;
            }
        }
    }
    ASSERT_GE(nz, 10);
    EXPECT_LT(std::sqrt(sxy / nxy), 0.05);
    EXPECT_LT(std::sqrt(sz / nz), 0.01);
    // the centroid variances describe the scatter: errors of about one standard deviation
    EXPECT_GT(std::sqrt(chi / nxy), 0.4);
    EXPECT_LT(std::sqrt(chi / nxy), 2.0);
}

// A sharp spot (0.68 px) predicted about a pixel away from where it lies, its peak mask that of
// a spot at the prediction: the centroid is the spot's own, not pulled toward the prediction
// by a mask that cuts its far side.
TEST_F(Assembly, SharpSpotCentroidDoesNotFollowAPredictionOffIt) {
    makeRun(false, "sharp", 0.68);
    struct Off {
        float dx, dy;
    };
    const Off kOffs[] = {{0.8f, -0.6f}, {-1.0f, 0.0f}, {0.0f, 0.9f}};
    double sum2 = 0, worst = 0;
    int n = 0;
    for (int c = 6; c < 18; c += 2) {
        centreQueueOn(c);
        for (auto& s : spotsOn(c)) {
            if (s->truth.itrue / s->truth.lpaf < 3000) continue;
            // the peak mask of the spot's own profile, as a model at the prediction gives it
            assemble(s.get());
            xrayc::FVector ext(3, 0), face(3, 0);
            float used = 0, peak = 0;
            s->pixels.getExtents(-9998.0f, &ext, &face, &used, &peak);
            const Profile model = s->pixels, var = s->pixvar;
            s->mask = 0.0f;
            model.makeMask(true, var, &s->mask, 0.05f * peak);
            const xrayc::FVector atSpot = s->cen;
            for (const Off& o : kOffs) {
                s->cen = atSpot;
                s->cen.az(0) += o.dx;
                s->cen.az(1) += o.dy;
                assemble(s.get());
                const double ex = s->centroid.az(0) - s->truth.x,
                             ey = s->centroid.az(1) - s->truth.y;
                sum2 += ex * ex + ey * ey;
                worst = std::max(worst, std::hypot(ex, ey));
                ++n;
            }
        }
    }
    ASSERT_GE(n, 30);
    // the spot's tails beyond the box the prediction sets are lost: a few hundredths remain
    EXPECT_LT(std::sqrt(sum2 / n), 0.06);
    EXPECT_LT(worst, 0.15);
}

bool allEmpty(const Profile& p) {
    for (int i = 0; i < p.nEl(); ++i)
        if (p.data()[i] != PROF_EMPTY) return false;
    return true;
}

// A centre off the frame, on an inactive pixel or in the diamond-anvil cell's shadow ends the
// spot at once: flags 2 and 10 only, nothing in the profile, the centroid at the prediction.
TEST_F(Assembly, SpotsOutsideTheActiveAreaAreLeftEmpty) {
    makeRun(false, "ends");
    centreQueueOn(12);
    auto spots = spotsOn(12);
    ASSERT_FALSE(spots.empty());
    Spot& s = *spots.front();
    const xrayc::FVector cen = s.cen;
    Frame* mid = const_cast<FrameQueue*>(intQueue())->pframe(0);
    const int icx = static_cast<int>(std::lround(cen.az(0))),
              icy = static_cast<int>(std::lround(cen.az(1)));
    enum Case { LEFT, RIGHT, BOTTOM, INACTIVE, SHADOW };
    for (Case c : {LEFT, RIGHT, BOTTOM, INACTIVE, SHADOW}) {
        SCOPED_TRACE(c);
        s.cen = cen;
        const unsigned int keep = mid->val(icx, icy);
        if (c == LEFT) s.cen.az(0) = -0.6f;
        if (c == RIGHT) s.cen.az(0) = opt.size - 0.4f;
        if (c == BOTTOM) s.cen.az(1) = opt.size - 0.4f;
        if (c == INACTIVE) mid->data()[icx + icy * mid->nx()] = 0xFFFFFFFFu;
        if (c == SHADOW) {
            // a narrow window along the beam: the diffracted ray misses it
            const SangAngles zeros{0, 0, 0, 0, false, {0, 0, 0, 0}};
            intDiamondAnvilParams().init(0.0, zeros, 5.0);
            in.fDiamondAperture = 5.0f;
        }
        assemble(&s);
        mid->data()[icx + icy * mid->nx()] = keep;
        in.fDiamondAperture = 0.0f;
        EXPECT_TRUE(s.status.isSet(2));
        EXPECT_TRUE(s.status.isSet(10));
        EXPECT_EQ(s.status.nset(), 2);
        EXPECT_TRUE(allEmpty(s.pixels));
        EXPECT_EQ(s.centroid.az(0), s.cen.az(0));
        EXPECT_EQ(s.centroid.az(2), s.cen.az(2));
        EXPECT_EQ(s.pksum, 0.0f);
    }
    // the same spot in place is measured
    s.cen = cen;
    assemble(&s);
    EXPECT_EQ(s.status.nset(), 0);
    EXPECT_GT(s.pixels.sum(-9998.0f, false), 0.0f);
}

// A spot whose scan range lies beyond the queued frames uses no pixel: the centroid stays at
// the prediction, the recorded fraction is 1, no background, the scan extent empty.
TEST_F(Assembly, SpotWithoutPixelsKeepsItsPrediction) {
    makeRun(false, "nopix");
    centreQueueOn(12);
    auto spots = spotsOn(12);
    ASSERT_FALSE(spots.empty());
    Spot& s = *spots.front();
    s.cen.az(2) += 30.0f;
    assemble(&s);
    EXPECT_TRUE(allEmpty(s.pixels));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.centroid.az(i), s.cen.az(i));
    EXPECT_EQ(s.vcentroid.az(0), 0.0f);
    EXPECT_EQ(s.fNonPartial, 1.0f);
    EXPECT_EQ(s.bgavg, 0.0f);
    EXPECT_EQ(s.zmin, 1e6f);
    EXPECT_EQ(s.zmax, -1e6f);
    EXPECT_FALSE(s.status.isSet(12));
}

// On the first frames of a run the queue has not filled: a spot that takes pixels from the
// queue's first frame is flagged as cut by the frame limits, one that keeps off it is not.
TEST_F(Assembly, SpotOnTheFirstFrameOfAnUnfilledQueueIsFlagged) {
    makeRun(false, "start");
    FrameQueue* q = intQueue();
    ASSERT_EQ(q->startQueue(genFrameName(opt, 0), "", 0.0, false), 0);
    // current frame 2: the queue holds frames 0 .. 2 + kHalf, its first is frame 0
    for (int guard = 0; guard < 8 && *q->ppathname(0) != genFrameName(opt, 2); ++guard)
        ASSERT_EQ(q->addFrame("", "", 0.0, true, false, 99, false), 0);
    ASSERT_EQ(*q->ppathname(0), genFrameName(opt, 2));
    ASSERT_EQ(*q->ppathname(q->qlo()), genFrameName(opt, 0));
    cur = 2;
    int flagged = 0, clear = 0;
    for (int c = 0; c < 5; ++c)
        for (auto& s : spotsOn(c)) {
            assemble(s.get());
            const bool touches = s->truth.z - 2 * s->truth.sigmaZ < 1.0;
            // the walk takes a frame on either side of the spot's box
            const bool offFirst =
                omegaOf(s->truth.z) - 0.5 * s->xf.zExtentDeg() - opt.width > omegaOf(1);
            if (touches) {
                EXPECT_TRUE(s->status.isSet(3)) << s->truth.z;
                ++flagged;
            } else if (offFirst) {
                EXPECT_FALSE(s->status.isSet(3)) << s->truth.z;
                ++clear;
            }
        }
    EXPECT_GE(flagged, 1);
    EXPECT_GE(clear, 1);
}

// Near the frame's edges the pixel box is held inside the frame and keeps two columns (rows).
TEST_F(Assembly, SpotBoxStaysOnTheFrame) {
    makeRun(false, "box");
    centreQueueOn(12);
    auto spots = spotsOn(12);
    ASSERT_FALSE(spots.empty());
    const Spot& s = *spots.front();
    const int n = opt.size;
    struct Case {
        float x, y;
        int x0, x1, y0, y1;  // -1: not checked
    };
    const Case cases[] = {
        {n - 0.51f, 100.0f, -1, n - 1, -1, -1},     // centre on the last column: cut there
        {n + 20.0f, 100.0f, n - 2, n - 1, -1, -1},  // a box beyond the edge keeps two columns
        {-20.0f, 100.0f, 0, 1, -1, -1},
        {100.0f, n + 20.0f, -1, -1, n - 2, n - 1},
        {100.0f, -0.4f, -1, -1, 0, -1},
    };
    const double zc = s.cen.az(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << " " << c.y);
        xrayc::FVector cen(3, 0, c.x, c.y, static_cast<float>(zc));
        int icx, icy, x0, y0, x1, y1;
        double dz;
        intGetSpotBoundsThisZ(n, n, false, cen, s.xf, zc - 1, zc + 1, zc - 0.25, zc + 0.25, &icx,
                              &icy, &x0, &y0, &x1, &y1, &dz);
        EXPECT_GE(x0, 0);
        EXPECT_GE(y0, 0);
        EXPECT_LE(x1, n - 1);
        EXPECT_LE(y1, n - 1);
        EXPECT_GE(x1 - x0, 1);
        EXPECT_GE(y1 - y0, 1);
        if (c.x0 >= 0) {
            EXPECT_EQ(x0, c.x0);
        }
        if (c.x1 >= 0) {
            EXPECT_EQ(x1, c.x1);
        }
        if (c.y0 >= 0) {
            EXPECT_EQ(y0, c.y0);
        }
        if (c.y1 >= 0) {
            EXPECT_EQ(y1, c.y1);
        }
    }
    // well inside, the box holds the spot's centre and spans the spot's six sigma
    xrayc::FVector cen(3, 0, 200.3f, 180.6f, static_cast<float>(zc));
    int icx, icy, x0, y0, x1, y1;
    double dz;
    intGetSpotBoundsThisZ(n, n, false, cen, s.xf, zc - 1, zc + 1, zc - 0.25, zc + 0.25, &icx, &icy,
                          &x0, &y0, &x1, &y1, &dz);
    EXPECT_EQ(icx, 200);
    EXPECT_EQ(icy, 181);
    EXPECT_LE(x0, 197);
    EXPECT_GE(x1, 203);
    EXPECT_LE(y0, 178);
    EXPECT_GE(y1, 184);
}

// A walk is cut to its first 256 frames. With frames so narrow that the spot spans 800 of
// them, the queue's frames are reached when they lie 241 frames into the walk and never when
// they lie 301 frames into it: the spot then has no pixel and keeps its prediction.
TEST_F(Assembly, WalkStopsAfter256Frames) {
    makeRun(false, "cap");
    centreQueueOn(12);
    const FrameQueue* q = intQueue();
    const double qstart = omegaOf(cur + q->qlo());
    auto spots = spotsOn(cur + q->qlo());
    ASSERT_FALSE(spots.empty());
    Spot& s = *spots.front();
    const double width = s.xf.zExtentDeg() / 800;
    struct Case {
        double zFrames;  // the spot's centre, in frames after the queue's start
        bool reached;
    };
    for (const Case& c : {Case{160.0, true}, Case{100.0, false}}) {
        xrayc::FVector cen = s.cen;
        cen.az(2) = static_cast<float>(qstart + c.zFrames * width);
        const SangAngles sa{0, 0, 0, 0, false, {0, 0, 0, 0}};
        intMakeProfile(q, &s.entry, opt.size, opt.size, 7, 1, eTprNone, static_cast<float>(width),
                       kZSize, sa, in, cen, &samp, static_cast<float>(qstart), s.pixels, &s.mask,
                       s.xf, s.dlambda, 1, NO_OVERLAP, &s.pixels, &s.pixvar, &s.centroid,
                       &s.vcentroid, &s.pksum, &s.bgavg, &s.qusage, &s.fNonPartial, &s.zmin,
                       &s.zmax, &s.nRescanned, &s.hklMax, &s.fit, &s.status);
        if (c.reached) {
            EXPECT_GT(s.pksum, 0.0f);
            EXPECT_LT(s.zmin, 1e6f);
            EXPECT_LE(s.zmax, qstart + 9 * width);
        } else {
            EXPECT_EQ(s.pksum, 0.0f);
            EXPECT_EQ(s.zmin, 1e6f);
            EXPECT_EQ(s.zmax, -1e6f);
            EXPECT_EQ(s.bgavg, 0.0f);
            EXPECT_EQ(s.fNonPartial, 1.0f);
            EXPECT_EQ(s.centroid.az(0), cen.az(0));
            EXPECT_EQ(s.centroid.az(1), cen.az(1));
        }
    }
}

// Spot outputs are the same bits whether the spots are assembled on 1, 2 or 7 threads.
TEST_F(Assembly, ResultsDoNotDependOnTheThreadCount) {
    makeRun(true, "threads");
    centreQueueOn(12);
    struct Job {
        Assembly* self;
        std::vector<std::unique_ptr<Spot>>* spots;
        int from, step;
    };
    auto run = [](void* a) {
        Job* j = static_cast<Job*>(a);
        for (size_t i = static_cast<size_t>(j->from); i < j->spots->size();
             i += static_cast<size_t>(j->step))
            j->self->assemble((*j->spots)[i].get());
    };
    std::vector<std::vector<float>> results;
    for (int nt : {1, 2, 7}) {
        useThreads(nt);
        std::vector<std::unique_ptr<Spot>> spots;
        for (int c = 10; c < 15; ++c)
            for (auto& s : spotsOn(c)) spots.push_back(std::move(s));
        ASSERT_GE(spots.size(), 4u);
        std::vector<Job> jobs;
        for (int t = 0; t < nt; ++t) jobs.push_back({this, &spots, t, nt});
        for (int t = 1; t < nt; ++t) xrayc::thrRunTaskInPool(t - 1, run, &jobs[t]);
        run(&jobs[0]);
        if (nt > 1) xrayc::thrWaitForTasksInPool(0, nt - 1);
        std::vector<float> r;
        for (auto& s : spots) {
            r.insert(r.end(), s->pixels.data(), s->pixels.data() + s->pixels.nEl());
            r.insert(r.end(), s->pixvar.data(), s->pixvar.data() + s->pixvar.nEl());
            for (int i = 0; i < 3; ++i) r.push_back(s->centroid.az(i));
            for (int i = 0; i < 3; ++i) r.push_back(s->vcentroid.az(i));
            r.insert(r.end(), {s->pksum, s->bgavg, s->qusage, s->fNonPartial, s->zmin, s->zmax,
                               static_cast<float>(s->status.bitmask())});
        }
        results.push_back(std::move(r));
    }
    ASSERT_EQ(results[1].size(), results[0].size());
    ASSERT_EQ(results[2].size(), results[0].size());
    EXPECT_EQ(std::memcmp(results[1].data(), results[0].data(), results[0].size() * 4), 0);
    EXPECT_EQ(std::memcmp(results[2].data(), results[0].data(), results[0].size() * 4), 0);
}

// The distance from the sphere: 1e20 at the origin; at zero angles the closed form of the
// reflection's vector; along the scan it changes sign where the run's own prediction put the
// spot, and is positive on the side where the point has not yet left the sphere's inside.
TEST_F(Assembly, DistanceFromSphereCrossesZeroAtTheSpot) {
    makeRun(false, "sphere");
    const Orientation& ori = samp.sc_ori(0, 0);
    const SangAngles zero{0, 0, 0, 0, false, {0, 0, 0, 0}};
    EXPECT_EQ(intsDistanceFromSphere(zero, ori, HKLs(0, 0, 0, 0, 0, 0), 0), 1e20);
    const double r = 1.0 / 0.71073;
    const double* ub = plan.ort[0];
    const int hkls[2][3] = {{1, 2, 3}, {-2, 0, 1}};
    for (const auto& m : hkls) {
        double v[3], len2 = 0;
        for (int i = 0; i < 3; ++i) {
            v[i] = ub[i] * m[0] + ub[i + 3] * m[1] + ub[i + 6] * m[2];
            len2 += v[i] * v[i];
        }
        const double want =
            (r - std::sqrt((v[0] + r) * (v[0] + r) + v[1] * v[1] + v[2] * v[2])) / std::sqrt(len2);
        EXPECT_NEAR(intsDistanceFromSphere(zero, ori, HKLs(m[0], m[1], m[2], 0, 0, 0), 0), want,
                    1e-6 * std::fabs(want) + 1e-9);
    }
    int n = 0;
    for (const GenSpot& g : plan.spots) {
        if (g.comp != 1 || g.sigmaZ > 0.8 || n >= 12) continue;
        const HKLs h(g.h, g.k, g.l, 0, 0, 0);
        auto at = [&](double om) {
            const SangAngles a{0, om, 0, 0, false, {0, 0, 0, 0}};
            return intsDistanceFromSphere(a, ori, h, 0);
        };
        const double w = omegaOf(g.z), d0 = at(w), dm = at(w - 1), dp = at(w + 1);
        EXPECT_LT(dm * dp, 0) << g.h << " " << g.k << " " << g.l;
        EXPECT_LT(std::fabs(d0), 0.05 * std::min(std::fabs(dm), std::fabs(dp)));
        // near the sphere it is about the rotation still needed, within the Lorentz factor
        // and 1 / (2 sin theta)
        EXPECT_GT(std::fabs(dp - dm), 0.2 * 2 * 3.14159265358979323846 / 180);
        ++n;
    }
    EXPECT_GE(n, 5);
}

// Partiality entries: the fraction recorded before each interface of the spot's run of frames,
// its variance and the interface's offset from the box centre along the scan.
TEST(IntPartiality, EntriesFollowTheSpotsRunOfFrames) {
    struct Case {
        const char* name;
        int n;
        double vZ0;  // centre of the first frame; frames 0.5 degrees wide
        std::vector<float> vI, vVar;
        int flag;                                     // a flag set on the spot, or -1
        std::vector<std::pair<double, double>> want;  // (dZ, fraction)
    };
    const std::vector<Case> cases = {
        {"one frame", 1, -0.25, {1000}, {1000}, -1, {}},
        {"at most 5 sigma", 3, -0.5, {10, 10, 10}, {100, 100, 100}, -1, {}},
        {"plain",
         4,
         -0.75,
         {100, 400, 400, 100},
         {100, 400, 400, 100},
         -1,
         {{-0.5, 0.1}, {0.0, 0.5}, {0.5, 0.9}}},
        {"flag 3 set", 4, -0.75, {100, 400, 400, 100}, {100, 400, 400, 100}, 3, {}},
        {"flag 15 set",
         4,
         -0.75,
         {100, 400, 400, 100},
         {100, 400, 400, 100},
         15,
         {{-0.5, 0.1}, {0.0, 0.5}, {0.5, 0.9}}},
        // a dip of more than 3 sigma before the half point: measured from the frame after it
        {"dip",
         5,
         -1.0,
         {200, 50, 400, 400, 100},
         {200, 50, 400, 400, 100},
         -1,
         {{-0.25, 50.0 / 950}, {0.25, 450.0 / 950}, {0.75, 850.0 / 950}}},
        // a rise of more than 3 sigma after it: the run ends before it
        {"rise",
         5,
         -0.75,
         {300, 500, 400, 50, 300},
         {300, 500, 400, 50, 300},
         -1,
         {{-0.5, 300.0 / 1250}, {0.0, 800.0 / 1250}, {0.5, 1200.0 / 1250}}},
        // the first interface's fraction is below 2 sigma: skipped, the others kept
        {"under 2 sigma",
         4,
         -0.75,
         {5, 400, 400, 100},
         {400, 400, 400, 100},
         -1,
         {{0.0, 405.0 / 905}, {0.5, 805.0 / 905}}},
    };
    for (const Case& c : cases) {
        for (double width : {0.5, -0.5}) {
            for (double stretch : {1.0, 2.0}) {
                SCOPED_TRACE(::testing::Message()
                             << c.name << " width " << width << " stretch " << stretch);
                IntSpotInput rec;
                rec.m_nInterfaces = 99;
                HKLSetEntry e;
                e.userdata1() = &rec;
                // a backward scan meets the same frames in the opposite order
                std::vector<float> vI = c.vI, vVar = c.vVar, vZ(static_cast<size_t>(c.n));
                for (int i = 0; i < c.n; ++i)
                    vZ[static_cast<size_t>(i)] =
                        static_cast<float>(width > 0 ? c.vZ0 + 0.5 * i : -c.vZ0 - 0.5 * i);
                double sumI = 0, sumV = 0;
                for (int i = 0; i < c.n; ++i) {
                    sumI += vI[static_cast<size_t>(i)];
                    sumV += vVar[static_cast<size_t>(i)];
                }
                SpotStatus st;
                if (c.flag >= 0) st.set(c.flag);
                const xrayc::FVector cen(3, 0, 100.0f, 100.0f, 0.0f);
                const float w = static_cast<float>(width), fnp = 0.5f;
                intComputePartialityInfo(&e, c.n, w, cen, vZ.data(), vI.data(), vVar.data(), sumI,
                                         sumV, stretch, -1.0, 1.0, 4.0, fnp, st);
                ASSERT_EQ(rec.m_nInterfaces, static_cast<int>(c.want.size()));
                for (size_t k = 0; k < c.want.size(); ++k) {
                    const IntPartialityInfo& pi = rec.m_pinfo[k];
                    EXPECT_NEAR(pi.m_dZ, c.want[k].first / stretch, 1e-6);
                    EXPECT_NEAR(pi.m_relI, c.want[k].second, 1e-6);
                    EXPECT_GT(pi.m_relV, 0.0f);
                    EXPECT_LE(4 * pi.m_relV, pi.m_relI * pi.m_relI);
                }
            }
        }
    }
}

// The twin model of a one-member chain: the region model shrunk by the stretch, moved to the
// member's position and normalised; a model with nothing at or above 0 is left unscaled.
TEST_F(Assembly, TwinModelOfOneMember) {
    makeRun(false, "twin");
    centreQueueOn(12);
    auto spots = spotsOn(12);
    ASSERT_FALSE(spots.empty());
    const Spot& s = *spots.front();
    Profile region(0.0f, 4, 4, 4);
    region.fillGaussian();
    Profile regionVar = region;
    for (int i = 0; i < regionVar.nEl(); ++i) regionVar.data()[i] *= 0.25f;
    HKLSetEntry e;
    e.init(HKLKey(1, 2, 3, 0, 0, 0), CoordXYRaw(s.cen.az(0), s.cen.az(1)), s.cen.az(2), 0,
           s.cen.az(2), 0);
    const double scale = 3.0;  // the region model's sum before
    for (int i = 0; i < region.nEl(); ++i) region.data()[i] *= static_cast<float>(scale);

    // stretch 1 at the centre: the model itself scaled so that the voxels at or above the
    // threshold sum to 1, the variance by the square of that scale
    Profile m = region, v = regionVar;
    intTwinMakeModelProfile(&m, &v, 0.01f, &e, s.xf, xrayc::FVector(3, 0, 1.0f, 1.0f, 1.0f), s.cen);
    double above = 0;  // the region model's sum at or above the threshold, once at unit sum
    for (int i = 0; i < region.nEl(); ++i)
        if (region.data()[i] / scale >= 0.01) above += region.data()[i] / scale;
    const double k = 1.0 / (scale * above);
    for (int i = 0; i < m.nEl(); i += 7) {
        EXPECT_NEAR(m.data()[i], region.data()[i] * k, 1e-6);
        EXPECT_NEAR(v.data()[i], regionVar.data()[i] * k * k, 1e-7);
    }

    // an overlap box stretched to twice the spot (stretch 0.5): the model half as wide
    Profile m2 = region, v2 = regionVar;
    intTwinMakeModelProfile(&m2, &v2, 0.01f, &e, s.xf, xrayc::FVector(3, 0, 0.5f, 0.5f, 0.5f),
                            s.cen);
    xrayc::FVector mom1(3, 0), mom2(3, 0);
    m.moment2(&mom1, 0.0f);
    m2.moment2(&mom2, 0.0f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(mom2.az(i), 0.35 * mom1.az(i));
        EXPECT_GT(mom2.az(i), 0.15 * mom1.az(i));
    }
    EXPECT_GT(m2.sum(0.0f, false), 1.0);

    // the member one pixel along x: the model's centroid moves by the transform's x column
    HKLSetEntry moved;
    moved.init(HKLKey(1, 2, 3, 0, 0, 0), CoordXYRaw(s.cen.az(0) + 1.0f, s.cen.az(1)), s.cen.az(2),
               0, s.cen.az(2), 0);
    Profile m3 = region, v3 = regionVar;
    intTwinMakeModelProfile(&m3, &v3, 0.01f, &moved, s.xf, xrayc::FVector(3, 0, 1.0f, 1.0f, 1.0f),
                            s.cen);
    xrayc::FVector c1(3, 0), c3(3, 0);
    m.centroid(&c1, 0.0f, false);
    m3.centroid(&c3, 0.0f, false);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(c3.az(i) - c1.az(i), s.xf.xToP().az(i, 0), 0.1) << i;

    // nothing at or above 0: left unscaled
    Profile neg = region, nv = regionVar;
    for (int i = 0; i < neg.nEl(); ++i) neg.data()[i] = -1.0f - neg.data()[i];
    Profile negIn = neg;
    intTwinMakeModelProfile(&neg, &nv, 0.01f, &e, s.xf, xrayc::FVector(3, 0, 1.0f, 1.0f, 1.0f),
                            s.cen);
    EXPECT_NEAR(neg(0, 0, 0), negIn(0, 0, 0), 1e-6);
    EXPECT_NEAR(nv(0, 0, 0), regionVar(0, 0, 0), 1e-7);
}

// Mark-ups: the box in 255 with its corner style, the alpha-1 centre 1 and the alpha-2 centre
// 100 one wavelength-spread step further; with no spread both fall on one pixel, 100 stays.
TEST_F(Assembly, MarkupsDrawTheBoxAndBothCentres) {
    makeRun(false, "marks");
    centreQueueOn(12);
    auto spots = spotsOn(12);
    ASSERT_FALSE(spots.empty());
    const Spot& s = *spots.front();
    const double zc = s.cen.az(2);
    const xrayc::FVector cen(3, 0, 30.0f, 30.0f, static_cast<float>(zc));
    auto count = [](const Frame& f, unsigned char v, int* x, int* y) {
        int n = 0;
        for (int j = 0; j < f.nEl(); ++j)
            if (f.markup().data()[j] == v) {
                ++n;
                *x = j % f.nx();
                *y = j / f.nx();
            }
        return n;
    };
    for (double dl : {0.0, 3.0}) {
        SCOPED_TRACE(dl);
        Frame f("M", 64, 64);
        const double dlam[3] = {dl, 0.0, 0.0};
        intDrawMarkups(5, 64, 64, 20, 22, 40, 38, false, cen, dlam, s.xf, zc - 1, zc + 1, zc - 0.25,
                       zc + 0.25, &f);
        const unsigned char* ov = f.markup().data();
        EXPECT_EQ(ov[30 + 22 * 64], 255);  // top edge
        EXPECT_EQ(ov[40 + 30 * 64], 255);  // right edge
        EXPECT_EQ(ov[30 + 30 * 64] == 255, false);
        // style 5 leaves out the corners (x0, y0) and (x1, y1)
        EXPECT_NE(ov[20 + 22 * 64], 255);
        EXPECT_NE(ov[40 + 38 * 64], 255);
        EXPECT_EQ(ov[40 + 22 * 64], 255);
        int x1 = -1, y1 = -1, x2 = -1, y2 = -1;
        const int n1 = count(f, 1, &x1, &y1), n2 = count(f, 100, &x2, &y2);
        EXPECT_EQ(n2, 1);
        if (dl == 0.0) {
            EXPECT_EQ(n1, 0);
        } else {
            ASSERT_EQ(n1, 1);
            const double a1 = intsGetAlpha1Dist();
            EXPECT_NEAR(x1, 30 + a1 * dl, 1.0);
            EXPECT_NEAR(x2 - x1, dl, 1.0);
            EXPECT_EQ(y1, y2);
        }
    }
}

// Marks queued during pool work are drawn in spot order, whatever order the threads queued
// them in: where spot 1's box edge and spot 2's centre meet, spot 2's centre shows, as when the
// spots are taken one after the other. What an interrupted frame left is dropped.
TEST_F(Assembly, QueuedMarkupsAreDrawnInSpotOrder) {
    makeRun(false, "qmarks");
    centreQueueOn(12);
    auto spots = spotsOn(12);
    ASSERT_FALSE(spots.empty());
    const Spot& s = *spots.front();
    const double zc = s.cen.az(2);
    const double dlam[3] = {0.0, 0.0, 0.0};
    const xrayc::FVector cen(3, 0, 30.0f, 30.0f, static_cast<float>(zc));
    auto queue = [&](int iSeq, int x0, int y0, int x1, int y1, Frame* f) {
        intQueueMarkups(iSeq, 64, 64, x0, y0, x1, y1, false, cen, dlam, s.xf, zc - 1, zc + 1,
                        zc - 0.25, zc + 0.25, f);
    };
    // where the centre lands
    Frame probe("P", 64, 64);
    queue(2, 50, 50, 60, 60, &probe);
    ASSERT_EQ(intDrawQueuedMarkups(), 1);
    int cx = -1, cy = -1;
    for (int j = 0; j < probe.nEl(); ++j)
        if (probe.markup().data()[j] == 100) {
            cx = j % 64;
            cy = j / 64;
        }
    ASSERT_GE(cy, 1);

    Frame f("M", 64, 64);
    queue(2, 50, 50, 60, 60, &f);              // spot 2, by a thread that came first
    queue(1, cx - 5, cy, cx + 5, cy + 8, &f);  // spot 1: its top edge through that centre
    EXPECT_EQ(intDrawQueuedMarkups(), 2);
    const unsigned char* ov = f.markup().data();
    EXPECT_EQ(ov[cx + cy * 64], 100);
    EXPECT_EQ(ov[cx + 1 + cy * 64], 255);
    EXPECT_EQ(ov[50 + 55 * 64], 255);

    Frame g("G", 64, 64);
    queue(3, 10, 10, 20, 20, &g);
    intDropQueuedMarkups();
    EXPECT_EQ(intDrawQueuedMarkups(), 0);
    EXPECT_EQ(g.markup().nEl(), 0);
}

// The topped-peak passes on the noise-free run, with the detector declared as asked and the
// conversion range set so that the peaks of the brightest spots are topped.
class Topped : public Assembly {
  protected:
    void SetUp() override {
        xrayc::frmGetEsdParams(&savedType, &savedNoise, &savedAdu, &savedPhoton, &savedBias,
                               &savedFull);
    }
    void TearDown() override {
        xrayc::frmSetEsdParams(savedType, savedNoise, savedAdu, savedPhoton, savedBias, savedFull);
        intAddStrongProfilesToWorking();
        Assembly::TearDown();
    }

    void declare(bool ccd) {
        xrayc::frmSetEsdParams(ccd ? xrayc::FRM_TRELMCCD : xrayc::FRM_MIRAL, 10.0f, 2.0f, 8.0f, 0,
                               1000000);
    }

    // The run centred on frame 12 and its brightest isolated spot there; iTPR puts the largest
    // non-rescanned value at half the spot's peak pixel. The detector is declared after the
    // frames are read, as reading them sets it.
    void setUpBright(bool ccd) {
        makeRun(false, "topped");
        centreQueueOn(12);
        for (MSProfile* m : {&msprfWorking(), &msprfModel()}) m->reSize(2, 2, 2);
        sprfModelAtCurrentSpotXY(0)->reSize(2, 2, 2);
        pickBright(ccd);
    }
    void pickBright(bool ccd) {
        spots = spotsOn(12);
        ASSERT_FALSE(spots.empty());
        for (auto& s : spots)
            if (bright == nullptr ||
                s->truth.itrue / s->truth.lpaf > bright->truth.itrue / bright->truth.lpaf)
                bright = s.get();
        cx = static_cast<int>(std::lround(bright->cen.az(0)));
        cy = static_cast<int>(std::lround(bright->cen.az(1)));
        peak = 0;
        for (int j = intQueue()->qlo(); j <= intQueue()->qhi(); ++j) {
            const Frame* f = intQueue()->pframe(j);
            peak = std::max(peak, f->val(cx, cy));
            for (int y = cy - 12; y <= cy + 12; ++y)
                for (int x = cx - 12; x <= cx + 12; ++x) spotMax = std::max(spotMax, f->val(x, y));
        }
        // a range above 1000 is taken as given
        ASSERT_GT(peak, 2002u) << "the brightest spot is too faint to top";
        in.iTPR = static_cast<int>(peak / 2);
        // with no bias on the frames or the detector, the range itself
        maxNonRescan = in.iTPR;
        declare(ccd);
    }

    // Every queued frame's pixel above the largest non-rescanned value set to v (or, with
    // v < 0, the value kept); returns the frames as they were.
    std::vector<std::vector<unsigned int>> replaceTopped(long v) {
        std::vector<std::vector<unsigned int>> was;
        FrameQueue* q = intQueue();
        for (int j = q->qlo(); j <= q->qhi(); ++j) {
            Frame* f = q->pframe(j);
            const size_t n = static_cast<size_t>(f->nx()) * static_cast<size_t>(f->ny());
            was.emplace_back(f->data(), f->data() + n);
            for (size_t i = 0; i < n; ++i)
                if (v >= 0 && static_cast<long>(f->data()[i]) > maxNonRescan)
                    f->data()[i] = static_cast<unsigned int>(v);
        }
        return was;
    }
    void restore(const std::vector<std::vector<unsigned int>>& was) {
        FrameQueue* q = intQueue();
        for (int j = q->qlo(); j <= q->qhi(); ++j) {
            const std::vector<unsigned int>& w = was[static_cast<size_t>(j - q->qlo())];
            std::copy(w.begin(), w.end(), q->pframe(j)->data());
        }
    }

    static bool sameProfile(const Profile& a, const Profile& b) {
        if (a.nEl() != b.nEl()) return false;
        return std::memcmp(a.data(), b.data(), sizeof(float) * static_cast<size_t>(a.nEl())) == 0;
    }

    xrayc::FrmDetType savedType = xrayc::FRM_MIRAL;
    float savedNoise = 0, savedAdu = 0, savedPhoton = 0;
    int savedBias = 0, savedFull = 0;
    std::vector<std::unique_ptr<Spot>> spots;
    Spot* bright = nullptr;
    int cx = 0, cy = 0;
    long maxNonRescan = 0;
    unsigned int peak = 0;     // the spot's brightest centre value
    unsigned int spotMax = 0;  // and its brightest pixel
};

// A spot is a strong-profile candidate (its fit record reset, its fine profile queued) only
// when alone in its chain, centred inside the frame's border, with none of its seven centre
// values inactive and one of them at a fifth of the range; and only in the first pass.
TEST_F(Topped, StrongSpotCandidates) {
    setUpBright(true);
    HKLSetEntry other;
    const float x0 = bright->cen.az(0), y0 = bright->cen.az(1);
    const int last = opt.size - 1;
    struct Case {
        const char* what;
        IntTprPass pass;
        bool link, back;
        int pokeDx, pokeDy, pokeFrame;  // a pixel made inactive, relative to the centre
        float cenX;                     // < 0: the spot's own centre
        int peakAt;                     // a column given a bright centre value, or -1
        bool candidate;
    };
    const Case kCases[] = {
        {"alone and bright", eTprFirstPass, false, false, 0, 0, 99, -1, -1, true},
        {"not the first pass", eTprRevert, false, false, 0, 0, 99, -1, -1, false},
        {"a later chain member", eTprFirstPass, false, true, 0, 0, 99, -1, -1, false},
        {"an earlier chain member", eTprFirstPass, true, false, 0, 0, 99, -1, -1, false},
        {"right neighbour inactive", eTprFirstPass, false, false, 1, 0, 0, -1, -1, false},
        {"lower neighbour inactive", eTprFirstPass, false, false, 0, 1, 0, -1, -1, false},
        {"next frame's centre inactive", eTprFirstPass, false, false, 0, 0, 1, -1, -1, false},
        {"centred in column 1", eTprFirstPass, false, false, 0, 0, 99, 1.2f, 1, true},
        {"centred in the first column", eTprFirstPass, false, false, 0, 0, 99, 0.2f, 0, false},
        {"centred in the last column", eTprFirstPass, false, false, 0, 0, 99,
         static_cast<float>(last) - 0.2f, last, false},
    };
    for (const Case& c : kCases) {
        bright->entry.m_link = c.link ? &other : nullptr;
        bright->entry.m_back = c.back ? &other : nullptr;
        const auto was = replaceTopped(-1);
        FrameQueue* q = intQueue();
        if (c.pokeFrame != 99)
            q->pframe(c.pokeFrame)->data()[cx + c.pokeDx + (cy + c.pokeDy) * opt.size] =
                0xFFFFFFFFu;
        bright->cen.az(0) = c.cenX < 0 ? x0 : c.cenX;
        bright->cen.az(1) = y0;
        if (c.peakAt >= 0) q->pframe(0)->data()[c.peakAt + cy * opt.size] = 60000u;
        bright->fit.clear();
        bright->fit.m_nTot = 99;
        bright->fit.m_cutoff = 5;
        assemble(bright, c.pass);
        restore(was);
        const bool reset = bright->fit.m_nTot == 0 && bright->fit.m_cutoff == 1.0;
        EXPECT_EQ(reset, c.candidate) << c.what;
        // a queued fine profile is added to the working set at the frame's end
        const int pending = intPendingStrongProfiles();
        EXPECT_EQ(pending, c.candidate && bright->status.isOkForCompanionProfileUpdating() ? 1 : 0)
            << c.what;
        EXPECT_EQ(intAddStrongProfilesToWorking(), pending);
    }
    bright->entry.m_link = bright->entry.m_back = nullptr;
    bright->cen.az(0) = x0;
    // a fifth of the range not reached anywhere
    const int keep = in.iTPR;
    in.iTPR = 20 * keep;
    bright->fit.m_nTot = 99;
    assemble(bright, eTprFirstPass);
    EXPECT_EQ(bright->fit.m_nTot, 99);
    // untopped and bright: its fine profile reaches the working set
    in.iTPR = static_cast<int>(spotMax) + 1;
    msprfWorking().clear();
    assemble(bright, eTprFirstPass);
    ASSERT_TRUE(bright->status.isOkForCompanionProfileUpdating());
    EXPECT_EQ(intAddStrongProfilesToWorking(), 1);
    EXPECT_GT(msprfWorking().wtot(), 0.0f);
}

// Without a CCD no pixel is topped: every pass places the same pixels as no pass at all.
// Declared a CCD, the same spot has topped pixels, left out of the profile.
TEST_F(Topped, NonCCDDetectorHasNoToppedPixels) {
    setUpBright(false);
    Spot& s = *bright;
    assemble(&s, eTprNone);
    const Profile want = s.pixels;
    const float wantSum = s.pksum;
    for (IntTprPass pass : {eTprFirstPass, eTprFit, eTprBuild, eTprRevert}) {
        assemble(&s, pass);
        EXPECT_TRUE(sameProfile(s.pixels, want)) << pass;
        EXPECT_EQ(s.pksum, wantSum) << pass;
        EXPECT_EQ(s.nRescanned, 0) << pass;
        EXPECT_FALSE(s.status.isSet(14) || s.status.isSet(16)) << pass;
    }
    declare(true);
    assemble(&s, eTprFirstPass);
    EXPECT_GT(s.nRescanned, 0);
    EXPECT_TRUE(s.status.isSet(16));
    EXPECT_LT(s.pksum, wantSum);
}

// In the build pass a topped pixel takes round((fitted / norm + background) / coincidence),
// raised to the largest non-rescanned value: the same profile as frames whose topped pixels
// hold that value. A topped pixel without a fitted value is left out with flag 6.
TEST_F(Topped, BuildReplacesToppedPixelsByTheirEstimate) {
    setUpBright(true);
    Spot& s = *bright;
    const FrameQueue* q = intQueue();
    ASSERT_EQ(q->getNorm(0), 1.0f);
    ASSERT_EQ(q->getCoincidenceCorrection(0), 1.0f);
    // a fitted value for every pixel near the spot on every frame the walk may reach
    auto fitOf = [&](float ils) {
        SPrfTprFit fit;
        fit.clear();
        for (int k = 0; k < 64; ++k) {
            SPrfTprFitZSec z;
            z.clear();
            z.m_iz = k;
            for (int y = cy - 30; y <= cy + 30; ++y)
                for (int x = cx - 30; x <= cx + 30; ++x) {
                    SPrfTprPoint t{};
                    t.m_ILS = ils;
                    t.m_ix = static_cast<int16_t>(x);
                    t.m_iy = static_cast<int16_t>(y);
                    t.m_iz = static_cast<int16_t>(k);
                    t.m_isTopped = 1;
                    z.m_topped.push_back(t);
                }
            fit.m_zsec.push_back(z);
        }
        return fit;
    };
    struct Case {
        float fitted;
        long value;  // what a topped pixel becomes
    };
    const Case kCases[] = {
        {0.0f, maxNonRescan},                                        // raised to the limit
        {5000.0f, std::lround(5000.0 + kBg)},                        // above it: the estimate
        {static_cast<float>(maxNonRescan) - 100.0f, maxNonRescan}};  // just below: raised
    for (const Case& c : kCases) {
        s.fit = fitOf(c.fitted);
        assemble(&s, eTprBuild);
        const Profile got = s.pixels;
        const float gotSum = s.pksum;
        EXPECT_GT(s.nRescanned, 0) << c.fitted;
        EXPECT_TRUE(s.status.isSet(16)) << c.fitted;
        EXPECT_FALSE(s.status.isSet(6)) << c.fitted;
        const auto was = replaceTopped(c.value);
        assemble(&s, eTprNone);
        restore(was);
        EXPECT_TRUE(sameProfile(got, s.pixels)) << c.fitted;
        EXPECT_EQ(gotSum, s.pksum) << c.fitted;
    }
    // no fitted value: flag 6, and the topped pixels are missing from the sum
    s.fit.clear();
    assemble(&s, eTprBuild);
    EXPECT_TRUE(s.status.isSet(6));
    const float without = s.pksum;
    const auto was = replaceTopped(0);
    assemble(&s, eTprNone);
    restore(was);
    EXPECT_EQ(without, s.pksum);
}

// A spot clipped at saturation is rebuilt: the untopped strong spots of earlier frames build
// the fine model in the first pass, the clipped spot's other pixels are fitted to it and its
// topped pixels replaced by the fit, which brings its net sum back to within a few % of its
// counts. The fine grid is about a pixel and a half wide, so it follows a peak only when the
// spot spreads over more than a pixel: these spots have a sigma of 1.5 px.
TEST_F(Topped, ClippedGaussianIsRebuilt) {
    const double sigma = 1.5;
    makeRun(false, "clipped", sigma);
    // fine profiles sized as the run's start sizes them from the nominal spot
    const xrayc::DVector spot(3, 0, 6 * sigma, 6 * sigma, static_cast<double>(kZSize));
    for (MSProfile* m : {&msprfWorking(), &msprfModel()}) m->reSize(spot, opt.width);
    sprfModelAtCurrentSpotXY(0)->reSize(spot, opt.width);
    // the first pass over frames 6 to 11 with nothing topped: the strong spots (a centre value
    // of at least a fifth of the range) feed the working set, folded into the model at each
    // frame's end
    in.iTPR = 2500;
    int nStrong = 0;
    for (int c = 6; c < 12; ++c) {
        centreQueueOn(c);
        for (auto& s : spotsOn(c)) assemble(s.get(), eTprFirstPass);
        const int n = intAddStrongProfilesToWorking();
        if (n > 0) msprfUpdateModelAndClearWorking(nStrong > 0 ? 2 : 1);
        nStrong += n;
    }
    ASSERT_GE(nStrong, 3);
    centreQueueOn(12);
    pickBright(true);
    Spot& s = *bright;
    // what the frames hold of it, and the truth
    assemble(&s, eTprNone);
    const double whole = s.pixels.sum(-9998.0f, false);
    const double counts = s.truth.itrue / s.truth.lpaf;
    // all but the faintest tails: the box reaches about three spreads
    ASSERT_NEAR(whole, counts, 0.005 * counts);
    // its peak pixels clipped just above the largest non-rescanned value
    const auto was = replaceTopped(maxNonRescan + 1);
    assemble(&s, eTprNone);
    const double clipped = s.pixels.sum(-9998.0f, false);
    assemble(&s, eTprFit);
    EXPECT_EQ(s.fit.m_ls_err, 0);
    EXPECT_GT(s.fit.m_nTopped, 5);
    assemble(&s, eTprBuild);
    restore(was);
    const double rebuilt = s.pixels.sum(-9998.0f, false);
    EXPECT_TRUE(s.status.isSet(16));
    EXPECT_FALSE(s.status.isSet(6));
    EXPECT_LT(clipped, 0.9 * counts);
    EXPECT_NEAR(rebuilt, counts, 0.03 * counts);
}

// A topped or neighbour's pixel marks the mask -2, an inactive one -1, and -1 wins.
TEST(IntExclude, InactiveMarkBeatsNeighbourMarkAndTheBoxEdgeIsInside) {
    Profile mask(1.0f, 2, 2, 2);
    const double box[3] = {2.0, 2.0, 2.0}, marg[3] = {2, 2, 2}, none[3] = {0, 0, 0};
    const double at[3] = {0, 0, 0}, edge[3] = {2.0, -2.0, 2.0}, out[3] = {2.001, 0, 0};
    const double far[3] = {0.7, 0, 0}, half[3] = {0.5, 0.5, 0.5};
    const HKLs own(1, 2, 3, 0, 0, 0);
    SpotStatus st;
    int nres = 0;
    double hmax[3] = {0, 0, 0};
    auto excl = [&](const double* p, const double* dh, unsigned int v, int ncomp, IntOvStrength ov,
                    IntTprPass pass) {
        return intExcludePixelFromProfile(0, false, v, p, none, false, &mask, box, marg, dh, own,
                                          ncomp, 0, ov, 0, 0, 0, 0, pass, 1000, &nres, hmax, &st);
    };
    EXPECT_EQ(excl(edge, none, 10, 1, NO_OVERLAP, eTprNone), eExclFALSE);
    EXPECT_EQ(excl(out, none, 10, 1, NO_OVERLAP, eTprNone), eExclTRUE);
    EXPECT_EQ(excl(at, half, 10, 1, NO_OVERLAP, eTprNone), eExclFALSE);  // 0.5 is its own
    // a several-component spot of partial overlap never gives a pixel away
    EXPECT_EQ(excl(at, far, 10, 2, PARTIAL, eTprNone), eExclFALSE);
    EXPECT_EQ(excl(at, far, 10, 1, NO_OVERLAP, eTprNone), eExclTRUE);
    EXPECT_TRUE(st.isSet(15));
    EXPECT_DOUBLE_EQ(hmax[0], 0.7);
    EXPECT_EQ(mask(0, 0, 0), -2.0f);
    EXPECT_EQ(excl(at, none, 0xFFFFFFFFu, 1, NO_OVERLAP, eTprNone), eExclTRUE);
    EXPECT_EQ(mask(0, 0, 0), -1.0f);
    excl(at, far, 10, 1, NO_OVERLAP, eTprNone);
    EXPECT_EQ(mask(0, 0, 0), -1.0f);
    // topped pixels: handed on in the passes, used as measured without one
    EXPECT_EQ(excl(at, none, 5000, 1, NO_OVERLAP, eTprNone), eExclFALSE);
    EXPECT_EQ(excl(at, none, 5000, 1, NO_OVERLAP, eTprFit), eExclTPR);
    EXPECT_EQ(nres, 1);
    EXPECT_TRUE(st.isSet(16));
}

}  // namespace
