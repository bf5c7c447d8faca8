#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crystal/hkl_lib.h"
#include "crystal/symm_lib.h"
#include "engine/int_lib.h"
#include "engine/int_spot.h"
#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "geometry/sang_lib.h"
#include "profiles/mprf_lib.h"
#include "profiles/prof_lib.h"
#include "shell/pgm_lib.h"
#include "tests/shell/temp_dir.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace {

constexpr int kThreadErrCode = 1109 * 65536 + 13;

void useThreads(int n) {
    xrayc::thrTerminateGlobalThreadPool();
    xrayc::thrSetReadingThreads(0);
    if (n > 1) {
        ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(n - 1, false, false));
    }
    ASSERT_EQ(xrayc::thrGetComputingThreads(), n);
}

// A 1 x 1 x 9 profile (x from -4 to 4) holding the given values.
Profile line9(const float (&v)[9]) {
    Profile p(0.0f, 0, 0, 4);
    for (int x = -4; x <= 4; ++x) p(0, 0, x) = v[x + 4];
    return p;
}

// ---- sums ----

// Nine voxels: four observed inside the mask (one with a negative model variance), one
// observed voxel empty, one inactive (-1), one missing (-2), one outside (0) and one just
// outside (0.4). Expected sums from a separate two-pass calculation in Python.
TEST(IntSumSpot, FitAndSummationSumsAgainstAnIndependentCalculation) {
    const Profile obs = line9({10, 30, 50, PROF_EMPTY, 7, 7, 100, 2, 1000});
    const Profile var = line9({4, 9, 16, 1, 1, 1, 1, 0.5f, 1});
    const Profile mod = line9({0.1f, 0.3f, 0.4f, 0.1f, 0.05f, 0.05f, 0.5f, 0.05f, 0.5f});
    const Profile vmod = line9({0.01f, 0.02f, 0, 0, 0, 0, 0, -1, 0});
    const Profile mask = line9({1, 1, 1, 1, -1, -2, 0, 1, 0.4f});

    struct Case {
        const char* what;
        xrayc::FrmDetType det;
        double wt;
        double wmm, wmo, wv;  // wsumModelSq, wsumModelxObs, wsumVar
    };
    const Case kCases[] = {
        {"counter, 1/var", xrayc::FRM_MIRAL, 1.0, 0.027471592637032697, 2.6971592637032695,
         0.027471592637032697},
        {"counter, 1/var^2", xrayc::FRM_MIRAL, 2.0, 0.012353075931582799, 0.6509325931582796,
         0.020316783849384058},
        {"counter, unit", xrayc::FRM_MIRAL, 0.0, 0.2625, 30.1, 3.41315},
        // the read noise (1) floors the variance 0.5 of the last voxel
        {"ccd, 1/var", xrayc::FRM_TRELMCCD, 1.0, 0.024971592637032698, 2.5971592637032694,
         0.023721592637032697},
        {"ccd, 1/var^2", xrayc::FRM_TRELMCCD, 2.0, 0.004853075931582796, 0.3509325931582795,
         0.0015667838493840548},
        {"ccd, unit", xrayc::FRM_TRELMCCD, 0.0, 0.2625, 30.1, 3.41315},
    };
    for (const Case& c : kCases) {
        xrayc::frmSetEsdParams(c.det, 1.0f, 1.0f, 1.0f, 0, 65535);
        IntProfileSums s;
        SpotStatus st;
        intSumSpot(obs, var, mod, vmod, mask, c.wt, &s, &st);
        EXPECT_NEAR(s.wsumModelSq, c.wmm, 1e-6 * c.wmm) << c.what;
        EXPECT_NEAR(s.wsumModelxObs, c.wmo, 1e-6 * c.wmo) << c.what;
        EXPECT_NEAR(s.wsumVar, c.wv, 1e-5 * c.wv) << c.what;
        EXPECT_NEAR(s.sumModel, 0.85, 1e-6) << c.what;
        EXPECT_NEAR(s.sumObs, 92.0, 1e-9) << c.what;
        EXPECT_NEAR(s.sumVar, 29.53, 1e-5) << c.what;
        EXPECT_NEAR(s.correl, 0.9896510051063239, 1e-6) << c.what;
        EXPECT_NEAR(s.sumAllModel, 1.05, 1e-6) << c.what;
        EXPECT_NEAR(s.sumLessMissing, 0.85, 1e-6) << c.what;
        // the whole box, outside the mask too: what turns the mask's counts into the spot's
        EXPECT_NEAR(s.sumBoxModel, 2.05, 1e-6) << c.what;
        EXPECT_EQ(s.nAllModel, 7) << c.what;
        EXPECT_EQ(s.nLessMissing, 4) << c.what;
        EXPECT_EQ(s.nInactive, 1) << c.what;  // the -1 voxel, not the -2 one
        EXPECT_TRUE(st.isSet(15)) << c.what;
        EXPECT_EQ(st.nset(), 1) << c.what;
    }
    // unit weights: the fitted intensity is (sum m o / sum m^2) sum m
    xrayc::frmSetEsdParams(xrayc::FRM_MIRAL, 0.0f, 1.0f, 1.0f, 0, 65535);
    IntProfileSums s;
    SpotStatus st;
    intSumSpot(obs, var, mod, vmod, mask, 0.0, &s, &st);
    EXPECT_NEAR(s.wsumModelxObs / s.wsumModelSq * s.sumModel, 97.46666666666668, 1e-4);
}

TEST(IntSumSpot, EitherMarkOrAnEmptyVoxelAloneSetsFlag15) {
    const Profile var = line9({1, 1, 1, 1, 1, 1, 1, 1, 1});
    const Profile mod = line9({1, 1, 1, 1, 1, 1, 1, 1, 1});
    struct Case {
        float mark;   // mask of voxel 0 (every other voxel 1)
        float obs0;   // observed voxel 0
        bool flag15;  // expected
        int nInactive;
        int nLessMissing;
    };
    const Case kCases[] = {
        {1, 5, false, 0, 9}, {-1, 5, true, 1, 8},         {-2, 5, true, 0, 8},
        {0, 5, false, 0, 8}, {1, PROF_EMPTY, true, 0, 8},
    };
    xrayc::frmSetEsdParams(xrayc::FRM_MIRAL, 0.0f, 1.0f, 1.0f, 0, 65535);
    for (const Case& c : kCases) {
        const Profile obs = line9({c.obs0, 5, 5, 5, 5, 5, 5, 5, 5});
        const Profile mask = line9({c.mark, 1, 1, 1, 1, 1, 1, 1, 1});
        IntProfileSums s;
        SpotStatus st;
        intSumSpot(obs, var, mod, var, mask, 1.0, &s, &st);
        EXPECT_EQ(st.isSet(15), c.flag15) << c.mark << " " << c.obs0;
        EXPECT_EQ(s.nInactive, c.nInactive) << c.mark << " " << c.obs0;
        EXPECT_EQ(s.nLessMissing, c.nLessMissing) << c.mark << " " << c.obs0;
        // a flat observation has no correlation with a flat model
        EXPECT_EQ(s.correl, 0.0);
    }
}

// ---- box centre and component shares ----

struct Chain {
    explicit Chain(const std::vector<std::vector<float>>& xyz) : e(xyz.size()) {
        for (size_t i = 0; i < xyz.size(); ++i) {
            e[i].m_xypred = CoordXYRaw(xyz[i][0], xyz[i][1]);
            e[i].m_rpred = xyz[i][2];
            if (i > 0) e[0].linkTo(e[i]);
        }
    }
    std::vector<HKLSetEntry> e;
};

// A separable Gaussian model: its projection's edge against its peak is exp(-a^2 / 2 sigma^2)
// on each axis, so the share within the box is the product of erf(a / (sigma sqrt 2)); a level
// under the whole box, as a background left in the model, changes nothing; without the scan
// axis its share is left out.
TEST(IntBoxShare, AGaussianModelsShareWithinTheBox) {
    struct Case {
        double sx, sy, sz;  // voxels
        float level;
    };
    const Case kCases[] = {{2.0, 2.0, 1.1, 0.0f},
                           {2.6, 2.2, 1.5, 0.0f},
                           {2.0, 3.0, 1.0, 0.0f},
                           {2.6, 2.2, 1.5, 25.0f},
                           {1.5, 1.5, 1.4, 40.0f}};
    xrayc::DVector proj;
    for (const Case& c : kCases) {
        Profile m(0.0f, 4, 7, 7);
        for (int x = -7; x <= 7; ++x)
            for (int y = -7; y <= 7; ++y)
                for (int z = -4; z <= 4; ++z)
                    m(z, y, x) =
                        c.level +
                        static_cast<float>(
                            1000 * std::exp(-0.5 * (x * x / (c.sx * c.sx) + y * y / (c.sy * c.sy) +
                                                    z * z / (c.sz * c.sz))));
        const double across =
            std::erf(7 / (c.sx * std::sqrt(2.0))) * std::erf(7 / (c.sy * std::sqrt(2.0)));
        const double scan = std::erf(4 / (c.sz * std::sqrt(2.0)));
        const std::string id = std::to_string(c.sx) + " " + std::to_string(c.level);
        EXPECT_NEAR(intBoxShare(m, true, &proj), across * scan, 1e-3) << id;
        EXPECT_NEAR(intBoxShare(m, false, &proj), across, 1e-3) << id;
    }
}

// Edges the background's noise leaves at or below zero lose nothing; a model without a peak
// gives no share to restore.
TEST(IntBoxShare, NoTailOrNoPeakLosesNothing) {
    xrayc::DVector proj;
    Profile m(0.0f, 4, 7, 7);
    m(0, 0, 0) = 100.0f;
    m(0, 0, 7) = -3.0f;
    EXPECT_EQ(intBoxShare(m, true, &proj), 1.0);
    Profile empty(0.0f, 4, 7, 7);
    EXPECT_EQ(intBoxShare(empty, true, &proj), 1.0);
    Profile negative(-1.0f, 4, 7, 7);
    EXPECT_EQ(intBoxShare(negative, true, &proj), 1.0);
}

TEST(IntBoxCenter, MeanOverTheChainWithAnglesNearTheSpotsOwn) {
    xrayc::FVector c(3, 0);
    Chain one({{10, 20, -359}});
    EXPECT_EQ(intsComputeBoxCenter(&one.e[0], &c), 1);
    EXPECT_FLOAT_EQ(c.az(0), 10);
    EXPECT_FLOAT_EQ(c.az(1), 20);
    EXPECT_FLOAT_EQ(c.az(2), -359);  // a single spot keeps its angle as predicted

    // 359, 361 and 3 degrees about the second member (361, that is 1): 359 -> -1, 3 -> 3
    Chain three({{10, 20, 359}, {13, 26, 361}, {16, 32, 3}});
    EXPECT_EQ(intsComputeBoxCenter(&three.e[1], &c), 3);
    EXPECT_FLOAT_EQ(c.az(0), 13);
    EXPECT_FLOAT_EQ(c.az(1), 26);
    EXPECT_NEAR(c.az(2), 1.0, 1e-5);
    // about the first (359) the same chain centres on 361
    EXPECT_EQ(intsComputeBoxCenter(&three.e[0], &c), 3);
    EXPECT_NEAR(c.az(2), 361.0, 1e-4);
}

TEST(IntApportion, SharesOfTheObservedProfileAtEachMember) {
    // identity transform: profile coordinates are the offsets from the box centre
    Xforms xf;
    for (int i = 0; i < 3; ++i) xf.m_doublet.m_xToP.az(i, i) = 1.0;
    xf.m_bPreferSinglet = false;
    struct Case {
        const char* what;
        std::vector<float> at;     // x offset of each member from the centre
        std::vector<float> value;  // observed value at x = -1, 0, 1
        std::vector<float> want;
    };
    const Case kCases[] = {
        {"plain", {-1, 0, 1}, {1, 2, 1}, {0.25f, 0.5f, 0.25f}},
        // -4 and 5: both beyond 3, b = 0.6, then 0.2 added to each
        {"limited", {-1, 1}, {-4, 0, 5}, {-2.2f, 3.2f}},
        {"sum not positive", {-1, 1}, {-4, 0, 3}, {0.5f, 0.5f}},
        {"outside the box", {-1, 3}, {1, 0, 1}, {0.5f, 0.5f}},
        {"between voxels", {-0.5f, 0.5f}, {1, 3, 5}, {1.0f / 3, 2.0f / 3}},
    };
    for (const Case& c : kCases) {
        std::vector<std::vector<float>> pos;
        for (float x : c.at) pos.push_back({100 + x, 50, 10});
        Chain ch(pos);
        Profile obs(PROF_EMPTY, 1, 1, 1);
        for (int z = -1; z <= 1; ++z)
            for (int y = -1; y <= 1; ++y)
                for (int x = -1; x <= 1; ++x) obs(z, y, x) = c.value[x + 1];
        xrayc::FVector cen(3, 0, 100.0f, 50.0f, 10.0f);
        xrayc::FVector portion(12, 0);
        portion = -7.0f;
        intTwinApportionIntensities(&ch.e[1], xf, cen, obs, &portion);
        float total = 0;
        for (size_t j = 0; j < c.want.size(); ++j) {
            EXPECT_NEAR(portion.az(static_cast<int>(j)), c.want[j], 1e-6) << c.what << " " << j;
            total += portion.az(static_cast<int>(j));
        }
        EXPECT_NEAR(total, 1.0, 1e-6) << c.what;
        EXPECT_EQ(portion.az(static_cast<int>(c.want.size())), -7.0f) << c.what;
    }
}

// ---- frame normalisation ----

TEST(IntVNorm, MonitorThenTimingThenNothing) {
    struct Case {
        const char* what;
        bool mon, timing;
        float reqtime, reqwidth, time, width;
        int counts;
        float target0;  // before the call (-9999: not set)
        float want, target;
    };
    const Case kCases[] = {
        {"monitor sets the target", true, false, 0, 0, 0, 0, 500, -9999, 1, 500},
        {"monitor against the target", true, true, 9, 1, 9, 1, 250, 500, 2, 500},
        {"monitor without counts", true, false, 0, 0, 0, 0, 0, 500, 1, 500},
        {"timing sets the target", false, true, 20, 0.5f, 20, 0.5f, 0, -9999, 1, 40},
        {"timing against the target", false, true, 20, 0.5f, 10, -0.5f, 0, 40, 2, 40},
        {"timing without a width", false, true, 20, 0, 20, 0.5f, 0, -9999, 1, -9999},
        {"timing without time", false, true, 20, 0.5f, 0, 0.5f, 0, 40, 1, 40},
        {"neither", false, false, 20, 0.5f, 10, 0.5f, 300, -9999, 1, -9999},
    };
    for (const Case& c : kCases) {
        intResetFrameNorm();
        intSetAccurateTiming(c.timing);
        if (c.target0 > -9990) {
            // the first frame of a run sets the target
            if (c.mon)
                intComputeVNorm(true, 0, 0, 0, 0, static_cast<int>(c.target0));
            else
                intComputeVNorm(false, c.target0, 1, 1, 1, 0);
        }
        ASSERT_FLOAT_EQ(intNormTarget(), c.target0) << c.what;
        EXPECT_EQ(intComputeVNorm(c.mon, c.reqtime, c.reqwidth, c.time, c.width, c.counts), c.want)
            << c.what;
        EXPECT_FLOAT_EQ(intNormTarget(), c.target) << c.what;
    }
    intResetFrameNorm();
}

// ---- threading with spots that need no frames ----

// Spots colliding along the scan (finished without frames or models) and, where asked, spots
// whose model box has another size than the run's (the model lookup throws).
class IntThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        pgmSetIOThreads(0);
        Profile::setDefaultSize(2, 2, 2);
        models = std::make_unique<Models>(1, 0.02f, false);
        intSetAllowMultithreaded(false);
        intSetForceSingleThreaded(false);
    }
    void TearDown() override {
        intSetAllowMultithreaded(false);
        xrayc::thrTerminateGlobalThreadPool();
    }
    void make(int n, const std::vector<int>& failing = {}) {
        entries.assign(static_cast<size_t>(n), HKLSetEntry());
        recs.assign(static_cast<size_t>(n), IntSpotInput());
        for (int i = 0; i < n; ++i) {
            HKLSetEntry& e = entries[static_cast<size_t>(i)];
            IntSpotInput& r = recs[static_cast<size_t>(i)];
            e.m_xypred = CoordXYRaw(10.0f + i, 20.0f + i);
            e.m_rpred = 0.5f * i;
            e.m_status = HKLSetEntry::kCollides;
            e.m_userdata1 = &r;
            r.m_it = &e;
            r.m_nTwinOverlaps = 0;
            r.m_iSpotSeq = i;
            r.m_isum = 99;  // stale value of an earlier frame
        }
        for (int i : failing) {
            entries[static_cast<size_t>(i)].m_status = 0;
            recs[static_cast<size_t>(i)].m_model.resize(1, 1, 1);
        }
    }
    void run() {
        intIntegrateAllSpots(recs.data(), static_cast<int>(recs.size()), nullptr, models.get(), 512,
                             512, 1, 0.5f, 1.0f, SangAngles{}, in, nullptr, 0.0f, 1.0f, false);
    }
    std::vector<std::pair<int, int>> slices() const {
        int n = 0;
        const intIntegrateSpotsThread* r = intIntegrateSpotsRecords(&n);
        std::vector<std::pair<int, int>> out;
        for (int j = 0; j < n; ++j) out.emplace_back(r[j].m_iFrom, r[j].m_iTo);
        return out;
    }
    void expectCollided(int i) const {
        const IntSpotInput& r = recs[static_cast<size_t>(i)];
        EXPECT_TRUE(r.m_status.isSet(5)) << i;
        EXPECT_EQ(r.m_status.nset(), 1) << i;
        EXPECT_EQ(r.m_centroid.az(0), 10.0f + i);
        EXPECT_EQ(r.m_centroid.az(1), 20.0f + i);
        EXPECT_EQ(r.m_centroid.az(2), 0.5f * i);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(r.m_vcentroid.az(k), 0.001f);
        EXPECT_EQ(r.m_isum, 0.0f);
        EXPECT_EQ(r.m_ils, 0.0f);
        EXPECT_EQ(r.m_zmin, 0.5f * i);
    }

    std::unique_ptr<Models> models;
    std::vector<HKLSetEntry> entries;
    std::vector<IntSpotInput> recs;
    IntInOpt in;
};

TEST_F(IntThreads, SlicesFollowTheSpotCountFromTheRunsFirstFrame) {
    useThreads(4);
    struct Case {
        int n;
        bool allow;
        bool force;
        std::vector<std::pair<int, int>> want;
    };
    const Case kCases[] = {
        {7, true, false, {{0, 1}, {1, 3}, {3, 5}, {5, 7}}},
        {8, true, false, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},
        {9, true, false, {{0, 2}, {2, 4}, {4, 6}, {6, 9}}},
        {4, true, false, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        // fewer spots than threads: one spot a thread
        {3, true, false, {{0, 1}, {1, 2}, {2, 3}}},
        {2, true, false, {{0, 1}, {1, 2}}},
        {1, true, false, {{0, 1}}},
        // before the run's first spot fit for output
        {7, false, false, {{0, 1}, {1, 3}, {3, 5}, {5, 7}}},
        // ZENT$FORCE_SINGLE keeps every spot on the calling thread
        {7, false, true, {{0, 7}}},
        {7, true, true, {{0, 7}}},
    };
    for (const Case& c : kCases) {
        make(c.n);
        intSetAllowMultithreaded(c.allow);
        intSetForceSingleThreaded(c.force);
        run();
        EXPECT_EQ(slices(), c.want) << c.n << " " << c.allow << " " << c.force;
        for (int i = 0; i < c.n; ++i) expectCollided(i);
        // spots that fail the output test leave the run's switch as it was
        EXPECT_EQ(intAllowMultithreaded(), c.allow);
    }
    intSetForceSingleThreaded(false);
    // one computing thread never uses the pool
    useThreads(1);
    make(7);
    intSetAllowMultithreaded(true);
    run();
    EXPECT_EQ(slices(), (std::vector<std::pair<int, int>>{{0, 7}}));
}

TEST_F(IntThreads, AFailedPreparationIsLeftClearedAndRejected) {
    useThreads(1);
    make(2);
    recs[0].m_nTwinOverlaps = -1;
    recs[0].m_status.set(3);
    run();
    EXPECT_EQ(recs[0].m_isum, 0.0f);
    EXPECT_EQ(recs[0].m_status.nset(), 1);
    EXPECT_TRUE(recs[0].m_status.isSet(12));
    EXPECT_FALSE(recs[0].m_status.isOkForOutput());
    expectCollided(1);
}

TEST_F(IntThreads, TheLowestFailingWorkerIsReported) {
    useThreads(4);
    make(7, {2, 6});  // workers 0 and 2
    intSetAllowMultithreaded(true);
    try {
        run();
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), kThreadErrCode);
        const char* w0 = nullptr;
        const char* w2 = nullptr;
        ASSERT_TRUE(xrayc::thrGetPoolThreadError(0, &w0));
        ASSERT_TRUE(xrayc::thrGetPoolThreadError(2, &w2));
        EXPECT_NE(std::string(e.what()).find(w0), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(w2), std::string::npos) << e.what();
        EXPECT_EQ(std::string(w0).rfind("Exception in thread 1: ", 0), 0u) << w0;
    }
    // the other slices ran to their end
    for (int i : {0, 1, 4, 5}) expectCollided(i);
}

TEST_F(IntThreads, AnErrorOfTheCallersSliceWaitsForTheWorkers) {
    useThreads(4);
    for (int round = 0; round < 20; ++round) {
        make(400, {0});
        intSetAllowMultithreaded(true);
        try {
            run();
            FAIL() << "no error";
        } catch (const xrayc::XCErr& e) {
            // the caller's own error, not a worker's
            EXPECT_NE(e.get(), kThreadErrCode);
        }
        // every worker had finished: their records are complete, and freeing them is safe
        for (int i = 100; i < 400; ++i) ASSERT_TRUE(recs[static_cast<size_t>(i)].m_status.isSet(5));
        recs.clear();
        entries.clear();
    }
}

TEST_F(IntThreads, ASpotFailingOnAnyThreadIsReportedByItsSlicesWorker) {
    // spots are handed out by cost, not by slice, and the calling thread takes the cheapest
    // ones: the error of a spot is still raised by the worker whose slice holds it, and every
    // other spot is done
    useThreads(4);
    for (int round = 0; round < 20; ++round) {
        make(400, {199, 399});  // the last spots of workers 0 and 2
        intSetAllowMultithreaded(true);
        try {
            run();
            FAIL() << "no error";
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), kThreadErrCode);
            EXPECT_NE(std::string(e.what()).find("Exception in thread 1: "), std::string::npos)
                << e.what();
        }
        const char* w2 = nullptr;
        ASSERT_TRUE(xrayc::thrGetPoolThreadError(2, &w2));
        EXPECT_EQ(std::string(w2).rfind("Exception in thread 3: ", 0), 0u) << w2;
        EXPECT_FALSE(xrayc::thrGetPoolThreadError(1, nullptr));
        for (int i = 0; i < 400; ++i) {
            if (i == 199 || i == 399) continue;
            ASSERT_TRUE(recs[static_cast<size_t>(i)].m_status.isSet(5)) << i;
        }
    }
}

// A caller's follow-up: after() marks a record through (and notes whether it was integrated
// then); finish() takes the records in index order as they come through, on the calling thread
// only, and can be told to fail at one of them.
struct InOrderFinish {
    explicit InOrderFinish(const std::vector<IntSpotInput>& r)
        : recs(r), through(std::make_unique<std::atomic<int>[]>(r.size())) {}

    static void after(void* ctx, int i) {
        auto* f = static_cast<InOrderFinish*>(ctx);
        if (!f->recs[static_cast<size_t>(i)].m_status.isSet(5)) f->early.store(true);
        f->through[i].fetch_add(1, std::memory_order_release);
    }
    static bool finish(void* ctx) {
        auto* f = static_cast<InOrderFinish*>(ctx);
        if (std::this_thread::get_id() != f->caller) f->offCaller = true;
        for (; f->next < static_cast<int>(f->recs.size()); ++f->next) {
            if (f->through[f->next].load(std::memory_order_acquire) == 0) return false;
            if (f->next == f->failAt) throw std::runtime_error("finishing failed");
            f->finished.push_back(f->next);
        }
        return true;
    }
    IntSpotFollowUp followUp() { return {&after, &finish, this}; }

    const std::vector<IntSpotInput>& recs;
    std::unique_ptr<std::atomic<int>[]> through;
    std::atomic<bool> early{false};  // a record marked before it was integrated
    std::thread::id caller = std::this_thread::get_id();
    bool offCaller = false;
    int next = 0;
    int failAt = -1;
    std::vector<int> finished;
};

TEST_F(IntThreads, AFollowUpSeesEverySpotOnceAndFinishesInOrderOnTheCaller) {
    for (int threads : {1, 4}) {
        useThreads(threads);
        for (int n : {1, 3, 40}) {
            make(n);
            intSetAllowMultithreaded(true);
            InOrderFinish f(recs);
            intIntegrateAllSpots(recs.data(), n, nullptr, models.get(), 512, 512, 1, 0.5f, 1.0f,
                                 SangAngles{}, in, nullptr, 0.0f, 1.0f, false, f.followUp());
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(f.through[i].load(), 1) << threads << " " << i;
                expectCollided(i);
            }
            EXPECT_FALSE(f.early.load());
            EXPECT_FALSE(f.offCaller);
            // the caller finishes what the integration left, as the frame step does
            EXPECT_TRUE(InOrderFinish::finish(&f));
            ASSERT_EQ(static_cast<int>(f.finished.size()), n);
            for (int i = 0; i < n; ++i) EXPECT_EQ(f.finished[static_cast<size_t>(i)], i);
        }
    }
}

TEST_F(IntThreads, AFailingSpotStopsTheFinishingAndIsRaisedAsWithoutIt) {
    useThreads(4);
    struct Case {
        const char* what;
        std::vector<int> failing;
        int finishFailsAt;
        bool threadErr;  // a worker's spot: its text as an IntThreadErr, else the caller's own
    };
    const Case kCases[] = {
        {"a worker's spot", {399}, -1, true},
        {"the caller's spot", {0}, -1, false},
        {"a worker's spot and the finishing", {399}, 5, true},
    };
    for (const Case& c : kCases) {
        for (int round = 0; round < 10; ++round) {
            make(400, c.failing);
            intSetAllowMultithreaded(true);
            InOrderFinish f(recs);
            f.failAt = c.finishFailsAt;
            try {
                intIntegrateAllSpots(recs.data(), 400, nullptr, models.get(), 512, 512, 1, 0.5f,
                                     1.0f, SangAngles{}, in, nullptr, 0.0f, 1.0f, false,
                                     f.followUp());
                FAIL() << c.what << ": no error";
            } catch (const xrayc::XCErr& e) {
                EXPECT_EQ(e.get() == kThreadErrCode, c.threadErr) << c.what << ": " << e.what();
            }
            // nothing at or after the first failing spot was finished
            for (int i : f.finished) EXPECT_LT(i, c.failing.front()) << c.what;
            EXPECT_FALSE(f.offCaller);
        }
    }
}

TEST_F(IntThreads, AFinishingErrorIsRaisedOnceEverySpotIsIntegrated) {
    useThreads(4);
    for (int round = 0; round < 10; ++round) {
        make(400);
        intSetAllowMultithreaded(true);
        InOrderFinish f(recs);
        f.failAt = 5;
        EXPECT_THROW(
            intIntegrateAllSpots(recs.data(), 400, nullptr, models.get(), 512, 512, 1, 0.5f, 1.0f,
                                 SangAngles{}, in, nullptr, 0.0f, 1.0f, false, f.followUp()),
            std::runtime_error);
        EXPECT_EQ(f.finished, (std::vector<int>{0, 1, 2, 3, 4}));
        // the workers had finished: every record is complete and marked through
        for (int i = 0; i < 400; ++i) {
            ASSERT_TRUE(recs[static_cast<size_t>(i)].m_status.isSet(5)) << i;
            ASSERT_EQ(f.through[i].load(), 1) << i;
        }
    }
}

// ---- whole spots of a synthetic run ----

constexpr int kHalf = 4;  // queue half-width: nine frames held
constexpr float kBg = 20.0f;
constexpr float kZSize = 6 * 0.2f / 0.6f;

// A noise-free synthetic run read through the run's queue, its spots on one frame prepared as
// spot preparation leaves them.
class IntRunSpots : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = enterTempDir("int_integrate_test", &old);
        symmInit();
    }
    static void TearDownTestSuite() { leaveTempDir(old, dir); }
    void TearDown() override {
        intSetAllowMultithreaded(false);
        intTerm();
        bgfTerm();
        xrayc::thrTerminateGlobalThreadPool();
    }

    void makeRun(double cellScale, double spotSigma = 1.0) {
        pgmSetIOThreads(0);
        useThreads(1);
        xrayc::frmSetEsdParams(xrayc::FRM_MIRAL, 0.0f, 1.0f, 1.0f, 0, 65535);
        opt.dir = ".";
        opt.name = "spots";
        opt.frames = 24;
        opt.noise = false;
        opt.cellScale = cellScale;
        opt.spotSigma = spotSigma;
        plan = genRun(opt);
        phys.m_fCmToGrid = 0.0f;  // as the generator made the frames
        genSetUpEngine(opt, plan, kHalf, kZSize, kBg, &samp, &phys, &in);
        intModels()->zSmoothedMosaic(1, kZSize);
        in.fMaxMissing = 0.5f;
    }

    void centreQueueOn(int c) {
        ASSERT_TRUE(genCentreQueueOn(opt, c)) << c;
        cur = c;
    }

    double omegaOf(double zFrames) const { return genOmegaAt(opt, zFrames); }

    // No other spot of the run near g, and g itself not spread over many frames.
    bool alone(const GenSpot& g) const {
        if (g.sigmaZ > 0.8) return false;
        for (const GenSpot& o : plan.spots)
            if ((o.h != g.h || o.k != g.k || o.l != g.l || o.comp != g.comp) &&
                std::fabs(o.x - g.x) < 14 && std::fabs(o.y - g.y) < 14 && std::fabs(o.z - g.z) < 6)
                return false;
        return true;
    }

    // Every spot of frame c away from the detector's edge, as a prepared record.
    void prepare(int c) {
        truth.clear();
        entries.clear();
        const Orientation& ori = samp.sc_ori(0, 0);
        for (const GenSpot& g : plan.spots) {
            if (g.comp != 1 || static_cast<int>(std::floor(g.z)) != c || g.x < 12 || g.y < 12 ||
                g.x > opt.size - 13 || g.y > opt.size - 13)
                continue;
            GenPredicted p;
            if (!genPredictSpot(plan, ori, g, c, &p)) continue;
            IntSpotInput r;
            r.m_dlambda = p.dlambda;
            r.m_xforms = p.xf;
            r.m_twinXforms = r.m_xforms;
            r.m_nTwinOverlaps = 0;
            r.m_iOvStrength = NO_OVERLAP;
            r.m_iSpotSeq = static_cast<int>(truth.size());
            r.m_v0[0] = p.v;
            recs.push_back(r);
            entries.emplace_back(HKLKey(g.h, g.k, g.l, 0, 0, 0), p.raw, p.rot, 0, p.rot, 0);
            truth.push_back(g);
        }
        recs.resize(truth.size());
        for (size_t i = 0; i < truth.size(); ++i) {
            recs[i].m_it = &entries[i];
            entries[i].m_userdata1 = &recs[i];
        }
    }

    void integrate() {
        const float qangle = static_cast<float>(omegaOf(cur + intQueue()->qlo()));
        intIntegrateAllSpots(recs.data(), static_cast<int>(recs.size()), intQueue(), intModels(),
                             opt.size, opt.size, 1, static_cast<float>(opt.width), kZSize,
                             SangAngles{0, 0, 0, 0, false, {0, 0, 0, 0}}, in, &samp, qangle, 1.0f,
                             false);
    }

    static std::filesystem::path dir, old;
    int cur = 0;
    GenOptions opt;
    GenPlan plan;
    SampCompound samp;
    PhysChar phys{xrayc::FRM_MIRAL};
    IntInOpt in;
    std::vector<GenSpot> truth;
    std::vector<HKLSetEntry> entries;
    std::vector<IntSpotInput> recs;
};
std::filesystem::path IntRunSpots::dir, IntRunSpots::old;

// What a record's integration produced, compared bit for bit.
std::vector<float> resultsOf(const IntSpotInput& r) {
    std::vector<float> v = {r.m_isum,
                            r.m_vsum,
                            r.m_ils,
                            r.m_vls,
                            r.m_pksum,
                            r.m_bgavg,
                            r.m_correl,
                            r.m_missingI,
                            r.m_missingV,
                            r.m_qusage,
                            r.m_fNonPartial,
                            r.m_fIoIcScale,
                            r.m_thresh,
                            r.m_zmin,
                            r.m_zmax,
                            r.m_portion.az(0),
                            r.m_centroid.az(0),
                            r.m_centroid.az(1),
                            r.m_centroid.az(2),
                            r.m_vcentroid.az(0),
                            r.m_vcentroid.az(1),
                            r.m_vcentroid.az(2),
                            static_cast<float>(r.m_status.bitmask()),
                            static_cast<float>(r.m_nRescanned)};
    for (int i = 1; i < r.m_portion.nEl(); ++i) v.push_back(r.m_portion.az(i));
    for (const float x : r.m_prof) v.push_back(x);
    for (const float x : r.m_vprof) v.push_back(x);
    return v;
}

TEST_F(IntRunSpots, SummedAndFittedIntensitiesHoldTheSpotsCounts) {
    makeRun(1.0);
    int nGood = 0;
    for (int c = 6; c < 18; ++c) {
        centreQueueOn(c);
        prepare(c);
        // the run starts on the calling thread; its first good spot opens the pool
        intSetAllowMultithreaded(false);
        integrate();
        bool anyOk = false;
        for (size_t i = 0; i < recs.size(); ++i) {
            const IntSpotInput& r = recs[i];
            const GenSpot& g = truth[i];
            anyOk = anyOk || r.m_status.isOkForOutput();
            const double counts = g.itrue / g.lpaf;
            if (!alone(g) || !r.m_status.isOkForOutput() || counts < 3000) continue;
            ++nGood;
            const std::string id =
                std::to_string(g.h) + " " + std::to_string(g.k) + " " + std::to_string(g.l);
            // noise-free frames: the sum holds the spot's counts (the run's first model profile
            // is still the ideal one, so the fit is not held to them, nor the sum of a spot
            // whose mask reaches voxels no pixel maps to: those are restored from the model;
            // nor that of a spot whose wavelengths part by more than a pixel, beyond 26 degrees:
            // the ideal single spot's mask leaves out much of the far line)
            if (r.m_status.isClear(15) && g.d > 1.6) {
                EXPECT_NEAR(r.m_isum, counts, 0.05 * counts) << id;
                EXPECT_EQ(r.m_fIoIcScale, r.m_ils) << id;
            }
            EXPECT_GT(r.m_ils, 0.0f) << id;
            EXPECT_GT(r.m_vsum, 0.0f) << id;
            EXPECT_GT(r.m_vls, 0.0f) << id;
            EXPECT_GT(r.m_correl, 0.5f) << id;
            EXPECT_NEAR(r.m_centroid.az(0), g.x, 0.3) << id;
            EXPECT_NEAR(r.m_centroid.az(1), g.y, 0.3) << id;
            EXPECT_EQ(r.m_portion.az(0), 1.0f) << id;
        }
        EXPECT_EQ(intAllowMultithreaded(), anyOk) << c;
    }
    EXPECT_GE(nGood, 3);
}

// Spots half again as wide as the box the run was sized for: the sum over the box misses their
// tails; once the region model has their shape, that share is restored from it and the sum
// holds the spots' counts.
TEST_F(IntRunSpots, TheTailsOfSpotsWiderThanTheBoxAreRestoredFromTheModel) {
    makeRun(1.0, 1.5);
    std::vector<double> cut, restored;
    for (int c = 6; c < 18; ++c) {
        centreQueueOn(c);
        // first with the ideal model, whose observed profiles then become the region model
        prepare(c);
        intSetAllowMultithreaded(false);
        integrate();
        std::vector<size_t> used;
        for (size_t i = 0; i < recs.size(); ++i) {
            const IntSpotInput& r = recs[i];
            const GenSpot& g = truth[i];
            if (!alone(g) || !r.m_status.isOkForOutput() || r.m_status.isSet(15) || g.d <= 1.6 ||
                g.itrue / g.lpaf < 3000)
                continue;
            used.push_back(i);
            cut.push_back(r.m_isum / (g.itrue / g.lpaf));
            intModels()->add(static_cast<float>(xrayc::frmPixToReduced(entries[i].m_xypred.m_x)),
                             static_cast<float>(xrayc::frmPixToReduced(entries[i].m_xypred.m_y)),
                             r.m_prof, r.m_vprof);
        }
        if (used.empty()) continue;
        intModels()->update(1.0f);
        prepare(c);
        integrate();
        for (const size_t i : used) {
            const IntSpotInput& r = recs[i];
            const double counts = truth[i].itrue / truth[i].lpaf;
            ASSERT_TRUE(r.m_status.isOkForOutput()) << i;
            restored.push_back(r.m_isum / counts);
        }
    }
    ASSERT_GE(restored.size(), 8u);
    // the box holds clearly less than the spot, and the restored sum all of it
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    EXPECT_LT(median(cut), 0.96);
    EXPECT_NEAR(median(restored), 1.0, 0.02);
}

TEST_F(IntRunSpots, EverySpotIsTheSameOnAnyThreadCount) {
    makeRun(2.0);
    centreQueueOn(12);
    prepare(12);
    ASSERT_GE(recs.size(), 14u);
    intSetAllowMultithreaded(true);
    integrate();
    std::vector<std::vector<float>> ref;
    for (const IntSpotInput& r : recs) ref.push_back(resultsOf(r));
    for (int t : {2, 7}) {
        useThreads(t);
        // stale values, as an earlier spot in the same record leaves them
        for (IntSpotInput& r : recs) {
            r.m_isum = r.m_ils = -1;
            r.m_portion = 0.25f;
        }
        // the pool takes the spots before the run's first good spot too
        intSetAllowMultithreaded(t == 2);
        integrate();
        int n = 0;
        intIntegrateSpotsRecords(&n);
        EXPECT_EQ(n, t);
        for (size_t i = 0; i < recs.size(); ++i)
            EXPECT_EQ(resultsOf(recs[i]), ref[i]) << t << " threads, spot " << i;
    }
}

TEST_F(IntRunSpots, TheCostEstimateCountsTheSpotsBoxesOnTheQueuedFramesOnly) {
    makeRun(1.0);
    const int c = 8;
    prepare(c);
    ASSERT_GE(recs.size(), 3u);
    auto estimates = [&](const FrameQueue* q) {
        const float qangle = static_cast<float>(omegaOf(cur + intQueue()->qlo()));
        std::vector<double> e;
        for (size_t i = 0; i < recs.size(); ++i)
            e.push_back(intEstimateSpotPixels(q, &entries[i], recs[i].m_xforms, opt.size, opt.size,
                                              static_cast<float>(opt.width), kZSize, qangle));
        return e;
    };
    // the queue holds the spots' later frames (before), all of them, their earlier ones (after),
    // none of them
    centreQueueOn(c - 3);
    const std::vector<double> before = estimates(intQueue());
    centreQueueOn(c);
    const std::vector<double> all = estimates(intQueue());
    EXPECT_EQ(estimates(nullptr), std::vector<double>(recs.size(), 0.0));
    centreQueueOn(c + 3);
    const std::vector<double> after = estimates(intQueue());
    centreQueueOn(opt.frames - 1 - kHalf);
    EXPECT_EQ(estimates(intQueue()), std::vector<double>(recs.size(), 0.0));

    int cutBefore = 0, cutAfter = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
        // at least the box on the spot's own frame, and at most a box of the whole frame on
        // every queued frame
        int icx = 0, icy = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        double dz = 0;
        xrayc::FVector cen(3, 0);
        intsComputeBoxCenter(&entries[i], &cen);
        const double z = cen.az(2), w = opt.width;
        intGetSpotBoundsThisZ(opt.size, opt.size, false, cen, recs[i].m_xforms, z - 0.25 * w,
                              z + 0.25 * w, z - 0.5 * w, z + 0.5 * w, &icx, &icy, &x0, &y0, &x1,
                              &y1, &dz);
        EXPECT_GE(all[i], static_cast<double>(x1 - x0 + 1) * (y1 - y0 + 1)) << i;
        EXPECT_LE(all[i], (2.0 * kHalf + 1) * opt.size * opt.size) << i;
        EXPECT_LE(before[i], all[i]) << i;
        EXPECT_LE(after[i], all[i]) << i;
        cutBefore += before[i] < all[i];
        cutAfter += after[i] < all[i];
    }
    EXPECT_GT(cutBefore, 0);
    EXPECT_GT(cutAfter, 0);
}

// Which thread integrated each record, as the follow-up sees it.
struct ThreadOfSpot {
    explicit ThreadOfSpot(size_t n) : onCaller(std::make_unique<std::atomic<int>[]>(n)) {
        for (size_t i = 0; i < n; ++i) onCaller[i].store(-1);
    }
    static void after(void* ctx, int i) {
        auto* t = static_cast<ThreadOfSpot*>(ctx);
        const bool caller = std::this_thread::get_id() == t->caller;
        if (t->onCaller[i].exchange(caller ? 1 : 0) != -1) t->twice.store(true);
    }
    std::unique_ptr<std::atomic<int>[]> onCaller;  // -1 until integrated
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> twice{false};
};

TEST_F(IntRunSpots, WorkersTakeTheCostliestSpotsAndTheCallerTheCheapest) {
    makeRun(2.0);
    centreQueueOn(12);
    prepare(12);
    ASSERT_GE(recs.size(), 14u);
    const float qangle = static_cast<float>(omegaOf(cur + intQueue()->qlo()));
    std::vector<double> cost;
    for (size_t i = 0; i < recs.size(); ++i)
        cost.push_back(intEstimateSpotPixels(intQueue(), &entries[i], recs[i].m_xforms, opt.size,
                                             opt.size, static_cast<float>(opt.width), kZSize,
                                             qangle));
    // the spots' costs differ, or the order would say nothing
    EXPECT_LT(*std::min_element(cost.begin(), cost.end()),
              *std::max_element(cost.begin(), cost.end()));
    std::vector<int> order(recs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return cost[static_cast<size_t>(a)] > cost[static_cast<size_t>(b)];
    });
    useThreads(4);
    intSetAllowMultithreaded(true);
    for (int round = 0; round < 10; ++round) {
        ThreadOfSpot seen(recs.size());
        intIntegrateAllSpots(recs.data(), static_cast<int>(recs.size()), intQueue(), intModels(),
                             opt.size, opt.size, 1, static_cast<float>(opt.width), kZSize,
                             SangAngles{0, 0, 0, 0, false, {0, 0, 0, 0}}, in, &samp, qangle, 1.0f,
                             false, IntSpotFollowUp{&ThreadOfSpot::after, nullptr, &seen});
        EXPECT_FALSE(seen.twice.load());
        // in the order of cost, the workers' spots come first and the caller's after them all
        bool callerReached = false;
        for (int i : order) {
            const int c = seen.onCaller[static_cast<size_t>(i)].load();
            ASSERT_NE(c, -1) << "spot " << i << " not integrated";
            if (c == 1) callerReached = true;
            EXPECT_FALSE(callerReached && c == 0) << "round " << round << ", spot " << i;
        }
    }
}

TEST_F(IntRunSpots, ForcedSingleThreadedNeverOpensThePool) {
    makeRun(1.0);
    centreQueueOn(12);
    prepare(12);
    intSetForceSingleThreaded(true);
    intSetAllowMultithreaded(false);
    integrate();
    EXPECT_FALSE(intAllowMultithreaded());
    intSetForceSingleThreaded(false);
    bool anyGood = false;
    for (const IntSpotInput& r : recs) anyGood = anyGood || r.m_status.isOkForOutput();
    EXPECT_TRUE(anyGood);
}

}  // namespace
