#include "profiles/mprf_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "geometry/reg_lib.h"
#include "tests/xrayc/pool_threads.h"
#include "xrayc/err_lib.h"
#include "xrayc/thr_lib.h"

namespace {

constexpr float kR = 280.0f;  // region radius; centre (256, 256)

// Centre of region j: region 0 in the middle, j = 1..8 at 0.75 R, counter-clockwise from +x
// with y pointing down.
void centre(int j, float* x, float* y) {
    if (j == 0) {
        *x = *y = 256.0f;
        return;
    }
    const double a = (j - 1) * 45.0 * 3.14159265358979323846 / 180.0;
    *x = static_cast<float>(256.0 + 0.75 * kR * std::cos(a));
    *y = static_cast<float>(256.0 - 0.75 * kR * std::sin(a));
}

// A box of the default size with the given value at (z, y, x).
Profile boxOf(const std::function<float(int, int, int)>& f) {
    Profile p;
    for (int x = -p.m_profxhalf; x <= p.m_profxhalf; ++x)
        for (int y = -p.m_profyhalf; y <= p.m_profyhalf; ++y)
            for (int z = -p.m_profzhalf; z <= p.m_profzhalf; ++z) p(z, y, x) = f(z, y, x);
    return p;
}

double total(const Profile& p) {
    double s = 0;
    for (float v : p) s += v;
    return s;
}

// The ideal Gaussian exp(-4 r^2) inside the ellipsoid touching the faces, unit sum.
Profile gaussian() {
    Profile g = boxOf([](int z, int y, int x) {
        const double r2 = (z / 4.0) * (z / 4.0) + (y / 7.0) * (y / 7.0) + (x / 7.0) * (x / 7.0);
        return r2 <= 1 ? static_cast<float>(std::exp(-4 * r2)) : 0.0f;
    });
    const double s = total(g);
    for (float& v : g) v = static_cast<float>(v / s);
    return g;
}

// A broad smooth spot off centre, unit sum: nothing in it looks like a spike.
Profile broadSpot(double shift) {
    Profile p = boxOf([shift](int z, int y, int x) {
        const double r2 = (z / 4.0) * (z / 4.0) + ((y - shift) / 7.0) * ((y - shift) / 7.0) +
                          (x / 7.0) * (x / 7.0);
        return static_cast<float>(std::exp(-1.5 * r2));
    });
    const double s = total(p);
    for (float& v : p) v = static_cast<float>(v / s);
    return p;
}

Profile scaled(const Profile& p, float f) {
    Profile q = p;
    for (float& v : q) v *= f;
    return q;
}

float peak(const Profile& p) {
    float m = p.data()[0];
    for (float v : p) m = std::max(m, v);
    return m;
}

class ModelsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Profile::setDefaultSize(4, 7, 7);
        regInit(kR, 256.0f, 256.0f);
    }
    void TearDown() override { Profile::setSmear(1.0f, 1.0f, 1.0f); }
};

// ============================================================ region models

TEST_F(ModelsTest, NewOrReinitialisedModelsGiveTheGaussian) {
    Models m(9, 0.05f, true);
    const Profile g = gaussian();
    const auto expectSeed = [&](float x, float y) {
        Profile p, v;
        float t = -1;
        int reg = -1;
        m.getProfile(x, y, &p, &t, &v, &reg, false);
        EXPECT_EQ(reg, regRegion(x, y, nullptr, nullptr));
        EXPECT_NEAR(total(p), 1.0, 1e-6);
        EXPECT_NEAR(t, 0.02f * peak(p), 1e-9);
        for (int k = 0; k < p.nEl(); ++k) {
            EXPECT_NEAR(p.data()[k], g.data()[k], 1e-7) << k;
            EXPECT_NEAR(v.data()[k], 0.04f * p.data()[k] * p.data()[k], 1e-12) << k;
        }
    };
    expectSeed(256, 256);
    expectSeed(60, 480);  // region 6 or so, far out

    // learn something, then start again
    m.add(256, 256, broadSpot(2), scaled(broadSpot(2), 0.001f));
    m.update(1.0f);
    Profile p;
    float t;
    m.getProfile(256, 256, &p, &t, nullptr, nullptr, false);
    EXPECT_GT(std::fabs(p(0, 2, 0) - g(0, 2, 0)), 1e-4);
    Profile::setSmear(0.5f, 1.5f, 2.0f);
    m.init();
    expectSeed(256, 256);
    EXPECT_EQ(m.nTotalContributions(), 0);
    EXPECT_EQ(m.nContributions(0), 0);
    EXPECT_EQ(m.defaultProfileWeight(0), 1.0);
    EXPECT_EQ(m.zsmear(), 0.5f);
    EXPECT_EQ(m.ysmear(), 1.5f);
    EXPECT_EQ(m.xsmear(), 2.0f);
}

TEST_F(ModelsTest, OneSpotFoldedIntoItsRegion) {
    Models m(9, 0.05f, false);
    const Profile g = gaussian(), spot = broadSpot(1.5);
    Profile seed;
    seed.fillGaussian();
    float x, y;
    centre(3, &x, &y);
    m.add(x + 5, y - 3, spot, scaled(spot, 0.01f));
    EXPECT_EQ(m.m_nwork.az(3), 1);
    EXPECT_EQ(m.nTotalContributions(), 1);
    m.update(0.125f);

    for (int k = 0; k < g.nEl(); ++k)
        EXPECT_NEAR(m.m_prof[3].data()[k], 0.875f * g.data()[k] + 0.125f * spot.data()[k], 1e-8)
            << k;
    EXPECT_NEAR(total(m.m_prof[3]), 1.0, 1e-6);
    EXPECT_EQ(m.nContributions(3), 1);
    EXPECT_EQ(m.defaultProfileWeight(3), 0.875);
    EXPECT_NEAR(m.avDefaultProfileWeight(), (8 + 0.875) / 9, 1e-15);
    for (int j = 0; j < 9; ++j) {
        EXPECT_EQ(m.m_nwork.az(j), 0) << j;
        EXPECT_EQ(total(m.m_work[j]), 0.0) << j;
        EXPECT_EQ(total(m.m_varw[j]), 0.0) << j;
        EXPECT_EQ(m.m_work_nsigma.az(j), 0.0f) << j;
        // every region is despiked and gets the weight of its own threshold
        const float t = 0.05f * peak(m.m_prof[j]);
        double s = 0;
        for (float v : m.m_prof[j])
            if (v >= t) s += v;
        EXPECT_NEAR(m.m_scalenorm.az(j), 1 / s, 1e-5 / s) << j;
        if (j != 3) {
            for (int k = 0; k < g.nEl(); ++k) EXPECT_EQ(m.m_prof[j].data()[k], seed.data()[k]);
            EXPECT_EQ(m.m_prof_nsigma.az(j), 0.0f);
        }
    }
    // I/sigma of the model: its sum over the root of its variance's sum
    const double q = 0.875 * 0.875 * 0.0004 + 0.125 * 0.125 * 0.01;
    EXPECT_NEAR(m.m_prof_nsigma.az(3), 1 / std::sqrt(q), 1e-4 / std::sqrt(q));
}

TEST_F(ModelsTest, UpdateWeightIsHeldToZeroToOne) {
    const Profile g = gaussian(), a = broadSpot(1.0), b = broadSpot(-1.0);
    struct Case {
        float weight;
        float keep;  // share of the Gaussian left
    };
    const Case kCases[] = {{1.0f, 0.0f}, {3.0f, 0.0f}, {-0.5f, 1.0f}, {0.0f, 1.0f}};
    for (const auto& c : kCases) {
        Models m(9, 0.05f, false);
        m.add(256, 256, a, scaled(a, 0.01f));
        m.add(256, 256, b, scaled(b, 0.03f));
        m.update(c.weight);
        for (int k = 0; k < g.nEl(); ++k) {
            const float mean = (a.data()[k] + b.data()[k]) / 2;
            EXPECT_NEAR(m.m_prof[0].data()[k], c.keep * g.data()[k] + (1 - c.keep) * mean, 1e-8)
                << c.weight << " " << k;
        }
        EXPECT_EQ(m.defaultProfileWeight(0), c.keep) << c.weight;
        EXPECT_EQ(m.nContributions(0), 2);
        EXPECT_EQ(m.m_nwork.az(0), 0);
        EXPECT_EQ(total(m.m_work[0]), 0.0);
        // sum over the root of the summed variance: the seed's, or the mean's (0.04 / 4)
        const double q = c.keep > 0 ? 0.0004 : 0.04 / 4;
        EXPECT_NEAR(m.m_prof_nsigma.az(0), 1 / std::sqrt(q), 1e-4 / std::sqrt(q)) << c.weight;
    }
}

// The regions are updated apart, on as many threads as there are: a spot in every region but
// one, one of them with a raised voxel, and the same bits in every model and counter whatever
// the thread count.
TEST_F(ModelsTest, UpdateGivesTheSameModelsAtEveryThreadCount) {
    auto updated = [] {
        Models m(9, 0.05f, false);
        for (int j = 0; j < 9; ++j) {
            if (j == 4) continue;  // a region left to its seed
            float x, y;
            centre(j, &x, &y);
            Profile p = broadSpot(0.25 * (j - 4));
            if (j == 6) p(0, 0, p.m_profxhalf - 1) += 0.5f;
            m.add(x, y, p, scaled(p, 0.01f * static_cast<float>(j + 1)));
        }
        m.update(0.3f);
        std::vector<float> v;
        for (int j = 0; j < 9; ++j) {
            v.insert(v.end(), m.m_prof[j].begin(), m.m_prof[j].end());
            v.insert(v.end(), m.m_varp[j].begin(), m.m_varp[j].end());
            v.push_back(m.m_prof_nsigma.az(j));
            v.push_back(m.m_scalenorm.az(j));
            v.push_back(static_cast<float>(m.defaultProfileWeight(j)));
            v.push_back(static_cast<float>(m.nContributions(j)));
            v.push_back(static_cast<float>(m.m_nwork.az(j)));
        }
        return v;
    };
    ASSERT_NO_FATAL_FAILURE(usePoolThreads(1));
    const std::vector<float> one = updated();
    for (int threads : {2, 4, 8}) {
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(threads));
        const std::vector<float> v = updated();
        ASSERT_EQ(v.size(), one.size());
        EXPECT_EQ(std::memcmp(v.data(), one.data(), v.size() * sizeof(float)), 0) << threads;
    }
    ASSERT_NO_FATAL_FAILURE(usePoolThreads(1));
}

TEST_F(ModelsTest, BlendingSpreadsASpotByDistance) {
    Models m(9, 0.05f, true);
    const Profile spot = broadSpot(0.5);
    float x, y;
    centre(0, &x, &y);
    m.add(x, y, spot, scaled(spot, 0.01f));
    // on a centre the distance counts as 10, the outer centres lie 0.75 R = 210 away
    const double w0 = 0.1 / (0.1 + 8 / 210.0), wj = (1 / 210.0) / (0.1 + 8 / 210.0);
    double all = 0;
    for (int j = 0; j < 9; ++j) {
        const double s = total(m.m_work[j]);
        EXPECT_NEAR(s, j == 0 ? w0 : wj, 1e-6) << j;
        EXPECT_NEAR(total(m.m_varw[j]), 0.01 * (j == 0 ? w0 * w0 : wj * wj), 1e-8) << j;
        EXPECT_EQ(m.m_nwork.az(j), 1);
        all += s;
    }
    EXPECT_NEAR(all, 1.0, 1e-6);

    // a spot with no voxel left is ignored altogether, as is one without variance
    const Profile empty(PROF_EMPTY, 4, 7, 7), zero(0.0f, 4, 7, 7);
    m.add(x, y, empty, spot);
    m.add(x, y, spot, zero);
    EXPECT_EQ(m.nTotalContributions(), 1);
    EXPECT_EQ(m.m_nwork.az(0), 1);
    EXPECT_NEAR(total(m.m_work[0]), w0, 1e-6);

    // excluded voxels add nothing to either sum
    Profile holes = spot;
    holes(0, 0, 0) = PROF_EMPTY;
    Models n(9, 0.05f, false);
    n.add(x, y, holes, scaled(spot, 0.01f));
    EXPECT_EQ(n.m_work[0](0, 0, 0), 0.0f);
    EXPECT_EQ(n.m_varw[0](0, 0, 0), 0.0f);
    EXPECT_NEAR(total(n.m_work[0]), 1 - spot(0, 0, 0), 1e-6);

    // boxes of another size are refused
    const Profile small(1.0f, 2, 3, 3);
    EXPECT_THROW(n.add(x, y, small, small), xrayc::XCErr);
}

// Region j's model is one unit voxel of its own, so the blend shows every weight.
Models indicatorModels(float nsigma) {
    Models m(9, 0.02f, false);
    for (int j = 0; j < 9; ++j) {
        m.m_prof[j] = 0.0f;
        m.m_varp[j] = 0.0f;
        m.m_prof[j](0, 0, j - 4) = 1.0f;
        m.m_varp[j](0, 0, j - 4) = 1.0f;
        m.m_prof_nsigma.az(j) = nsigma;
        m.m_scalenorm.az(j) = 1.0f;
    }
    return m;
}

TEST_F(ModelsTest, BlendWeightsFallOffWithDistanceToTheCentres) {
    const Models m = indicatorModels(0.6f);
    Profile p, v;
    float t;
    int reg;
    m.getProfile(256, 256, &p, &t, &v, &reg, false);
    EXPECT_EQ(reg, 0);
    // three quarters of the radius away weighs a twentieth; 1 + 8 / 20 in all
    const double s = 1 + 8 * 0.05;
    EXPECT_NEAR(p(0, 0, -4), 1 / s, 1e-6);
    for (int j = 1; j < 9; ++j) {
        EXPECT_NEAR(p(0, 0, j - 4), 0.05 / s, 1e-7) << j;
        EXPECT_NEAR(v(0, 0, j - 4), 0.05 * 0.05 / (s * s), 1e-8) << j;
    }
    EXPECT_NEAR(v(0, 0, -4), 1 / (s * s), 1e-6);
    EXPECT_NEAR(t, 0.02 / s, 1e-8);
    EXPECT_NEAR(total(p), 1.0, 1e-6);

    // forced blending ignores the distance: the same profile everywhere
    Profile f1, f2;
    float t1, t2;
    m.getProfile(256, 256, &f1, &t1, nullptr, nullptr, true);
    m.getProfile(30, 500, &f2, &t2, nullptr, nullptr, true);
    EXPECT_EQ(std::memcmp(f1.data(), f2.data(), sizeof(float) * f1.nEl()), 0);
    EXPECT_EQ(t1, t2);
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(f1(0, 0, j - 4), 1 / 9.0, 1e-7);

    // below the least I/sigma a region stays out
    Models low = indicatorModels(0.6f);
    low.m_prof_nsigma.az(0) = 0.59f;
    low.getProfile(256, 256, &p, &t, &v, nullptr, false);
    EXPECT_EQ(p(0, 0, -4), 0.0f);
    EXPECT_NEAR(p(0, 0, -3), 1 / 8.0, 1e-7);

    // nobody qualifies: the Gaussian
    const Models none = indicatorModels(0.5f);
    none.getProfile(256, 256, &p, &t, &v, nullptr, false);
    const Profile g = gaussian();
    EXPECT_NEAR(p(0, 0, 0), g(0, 0, 0), 1e-7);

    Profile small(0.0f, 2, 3, 3);
    EXPECT_THROW(m.getProfile(256, 256, &small, &t, nullptr, nullptr, false), xrayc::XCErr);
}

TEST_F(ModelsTest, RegionAverageAndRmsProfiles) {
    Models m = indicatorModels(1.0f);
    m.m_prof[8](0, 0, 4) = 3.0f;  // the last region sums to 3
    m.m_varp[8](0, 0, 4) = 3.0f;
    Profile p, v;
    float t;
    struct Case {
        int index, region;
    };
    const Case kCases[] = {{-3, 0}, {0, 0}, {5, 5}, {8, 8}, {100, 8}};
    for (const auto& c : kCases) {
        m.getRegionProfile(c.index, &p, &t, &v);
        const float val = c.region == 8 ? 3.0f : 1.0f;
        EXPECT_EQ(p(0, 0, c.region - 4), 1.0f) << c.index;
        EXPECT_NEAR(v(0, 0, c.region - 4), val / (val * val), 1e-7) << c.index;
        EXPECT_NEAR(t, 0.02f, 1e-8) << c.index;
        EXPECT_NEAR(total(p), 1.0, 1e-7);
    }
    EXPECT_EQ(&m.profile(-1), &m.m_prof[0]);
    EXPECT_EQ(&m.profile(42), &m.m_prof[8]);

    m.getAverageProfile(&p);
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(p(0, 0, j - 4), 1 / 9.0, 1e-7) << j;
    m.getRMSProfile(&p);
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(p(0, 0, j - 4), 1 / 3.0, 1e-7) << j;
    EXPECT_NEAR(total(p), 3.0, 1e-6);

    xrayc::FVector ps, ws;
    m.pnsigmas(&ps);
    m.wnsigmas(&ws);
    EXPECT_EQ(ps.nEl(), 9);
    EXPECT_EQ(ps.az(4), 1.0f);
    EXPECT_EQ(ws.az(4), 0.0f);
}

TEST_F(ModelsTest, ClearEmptiesOnlyStrongWorkingSums) {
    Models m(9, 0.05f, false);
    const Profile spot = broadSpot(0);
    float x, y;
    centre(2, &x, &y);
    m.add(x, y, spot, scaled(spot, 0.01f));                    // I/sigma 10
    m.add(256, 256, scaled(spot, 0.1f), scaled(spot, 0.25f));  // I/sigma 0.2
    EXPECT_NEAR(m.workSigma(2), 10.0f, 1e-4);
    EXPECT_NEAR(m.workSigma(0), 0.2f, 1e-6);
    m.clear(5.0f);
    EXPECT_EQ(m.m_nwork.az(2), 0);
    EXPECT_EQ(total(m.m_work[2]), 0.0);
    EXPECT_EQ(m.m_nwork.az(0), 1);
    EXPECT_NEAR(total(m.m_work[0]), 0.1, 1e-7);
}

// A spot whose variances take the region's variance sum to nothing leaves the working I/sigma
// where the spot before it had put it, however late it is read.
TEST_F(ModelsTest, WorkingSigmaKeepsTheLastPositiveVarianceSum) {
    Models m(9, 0.05f, false);
    Profile spot = broadSpot(0);
    spot.data()[0] = -9999.0f;  // never added, so the first voxel's variance sum stays 0
    float x, y;
    centre(2, &x, &y);
    m.add(x, y, spot, scaled(spot, 0.01f));
    const float first = m.workSigma(2);
    EXPECT_GT(first, 9.0f);

    Models late(9, 0.05f, false);  // read only after both spots
    Profile drain = spot;
    for (float& v : drain) v = -1.0f;
    drain.data()[0] = 1.0f;  // the one positive variance lets the spot in
    for (Models* mm : {&m, &late}) {
        if (mm == &late) mm->add(x, y, spot, scaled(spot, 0.01f));
        mm->add(x, y, spot, drain);
        EXPECT_EQ(mm->m_nwork.az(2), 2);
        EXPECT_EQ(mm->workSigma(2), first);
        xrayc::FVector ws;
        mm->wnsigmas(&ws);
        EXPECT_EQ(ws.az(2), first);
    }
}

struct BlendJob {
    const Models* m = nullptr;
    int first = 0, count = 0;
    std::vector<Profile>* out = nullptr;
};

void blendJob(void* p) {
    auto* j = static_cast<BlendJob*>(p);
    Profile var;
    float t;
    for (int i = j->first; i < j->first + j->count; ++i)
        j->m->getProfile(static_cast<float>(20 + 7 * i), static_cast<float>(480 - 5 * i),
                         &(*j->out)[i], &t, &var, nullptr, false);
}

TEST_F(ModelsTest, BlendsOnManyThreadsMatchTheSerialOnes) {
    Models m(9, 0.05f, true);
    for (int i = 0; i < 30; ++i) {
        const Profile s = broadSpot(0.2 * (i % 5) - 0.4);
        m.add(static_cast<float>(30 + 15 * i), static_cast<float>(400 - 11 * i), s,
              scaled(s, 0.01f));
    }
    m.update(0.5f);
    constexpr int kThreads = 7, kEach = 12;
    std::vector<Profile> serial(kThreads * kEach), pooled(kThreads * kEach);
    BlendJob all{&m, 0, kThreads * kEach, &serial};
    blendJob(&all);
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(kThreads - 1, false, false));
    std::vector<BlendJob> jobs(kThreads);
    for (int k = 0; k < kThreads; ++k) jobs[k] = BlendJob{&m, k * kEach, kEach, &pooled};
    for (int k = 1; k < kThreads; ++k) xrayc::thrRunTaskInPool(k - 1, blendJob, &jobs[k]);
    blendJob(&jobs[0]);
    xrayc::thrWaitForTasksInPool(0, kThreads - 1);
    xrayc::thrTerminateGlobalThreadPool();
    for (int i = 0; i < kThreads * kEach; ++i)
        EXPECT_EQ(std::memcmp(serial[i].data(), pooled[i].data(), sizeof(float) * serial[i].nEl()),
                  0)
            << i;
}

// ============================================================ listings

std::vector<std::string> gLines;
int collect(const std::string& line) {
    gLines.push_back(line);
    return 0;
}
int failing(const std::string&) {
    return 7;
}

TEST_F(ModelsTest, ListingsOfTheRegionsAndTheirAverage) {
    Profile::setDefaultSize(1, 1, 1);
    Models m(9, 0.05f, true);
    m.m_prof[1] = 0.0f;
    m.m_prof[1](0, 0, 0) = 2.0f;
    m.m_prof_nsigma.az(1) = 12.345f;
    m.m_varp[2] = 0.0f;
    m.m_varp[2](0, 0, 0) = 5.0f;
    m.m_work[3](1, 1, 1) = 4.0f;
    m.m_varw[4](-1, -1, -1) = 6.0f;
    m.m_default_prof_wt.az(1) = 0.5;
    m.m_ntotal_summed.az(1) = 17;
    m.m_ntotal_contributing = 21;

    // per region: title, header, then the box listing (title, sum line, section, 3 rows)
    const auto listing = [&](int mode) {
        gLines.clear();
        EXPECT_EQ(m.print("Models", collect, 80, 10.0f, mode), 0);
        return gLines;
    };
    const std::vector<std::string> l0 = listing(0);
    ASSERT_EQ(l0.size(), 9u * 8u);
    EXPECT_EQ(l0[0], "Models");
    EXPECT_EQ(l0[1],
              "I/Sigma = 0.00   Thresh = 0.050   Blend = T   #Contributing = 0   "
              "InitialProfileWt = 1.000");
    EXPECT_EQ(l0[2], "Region 1");
    EXPECT_EQ(l0[9],
              "I/Sigma = 12.35   Thresh = 0.050   Blend = T   #Contributing = 17   "
              "InitialProfileWt = 0.500");
    EXPECT_EQ(l0[10], "Region 2");
    EXPECT_EQ(l0[11].substr(0, 22), "Sum = 2;   Maximum = 2");  // as stored
    // Region 1 has no model of its own yet: the blend at its centre, which is all region 2's
    EXPECT_EQ(l0[3].substr(0, 22), "Sum = 1;   Maximum = 1");

    const struct {
        int mode, region;
        const char *sum, *other;
    } kBoxes[] = {{1, 2, "Sum = 5;   Maximum = 5", "Sum = 0.0004;"},  // the seed's variance
                  {2, 3, "Sum = 4;   Maximum = 4", "Sum = 0;   Maximum = 0"},
                  {3, 4, "Sum = 6;   Maximum = 6", "Sum = 0;   Maximum = 0"}};
    for (const auto& b : kBoxes) {
        const std::vector<std::string> l = listing(b.mode);
        ASSERT_EQ(l.size(), 72u);
        EXPECT_EQ(l[8 * b.region + 3].substr(0, 22), b.sum) << b.mode;
        EXPECT_EQ(l[3].substr(0, std::strlen(b.other)), b.other) << b.mode;
    }
    // masks: region 2 holds one voxel, region 3 a box of ones with one hole, whose skewness
    // is negative, so segmentation finds nothing there and the threshold takes over
    const Profile keep = m.m_prof[2];
    m.m_prof[2] = 1.0f;
    m.m_prof[2](1, 0, -1) = 0.0f;
    m.m_prof_nsigma.az(2) = 5.0f;
    const std::vector<std::string> l4 = listing(4), l5 = listing(5);
    ASSERT_EQ(l4.size(), 72u);
    ASSERT_EQ(l5.size(), 72u);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(l4[8 * i + 2], "Region " + std::to_string(i + 1) + " by thresholding");
    EXPECT_EQ(l4[8 * 1 + 3].substr(0, 22), "Sum = 1;   Maximum = 1");
    EXPECT_EQ(l4[8 * 2 + 3].substr(0, 24), "Sum = 26;   Maximum = 1;");
    EXPECT_EQ(l5[8 * 1 + 2], "Region 2 by seed-skewness");
    EXPECT_EQ(l5[8 * 1 + 6].substr(14, 3), " 10");  // the lone voxel is peak
    EXPECT_EQ(l5[8 * 2 + 2], "Region 3 by thresholding");
    EXPECT_EQ(l5[8 * 2 + 3].substr(0, 24), "Sum = 26;   Maximum = 1;");
    m.m_prof[2] = keep;
    m.m_prof_nsigma.az(2) = 0.0f;

    // another mode lists an unchanged box of zeros
    const std::vector<std::string> l9 = listing(9);
    EXPECT_EQ(l9[3].substr(0, 22), "Sum = 0;   Maximum = 0");

    gLines.clear();
    EXPECT_EQ(m.printAverage("Run 1", collect, 80, 10.0f, 0), 0);
    ASSERT_GE(gLines.size(), 3u);
    EXPECT_EQ(gLines[0], "Run 1:  Profile average over all regions");
    EXPECT_EQ(gLines[1],
              "Fractional threshold = 0.050   Blend = T   #Contributing = 21   "
              "InitialProfileWt = 0.944");
    EXPECT_EQ(gLines[2], "Averaged profile");
    // eight Gaussians and one lone voxel, each of unit sum, over nine regions
    EXPECT_EQ(gLines[3].substr(0, 7), "Sum = 1");

    EXPECT_EQ(m.print("Models", failing, 80, 10.0f, 0), 7);
    EXPECT_EQ(m.printAverage("Run 1", failing, 80, 10.0f, 0), 7);
}

// ============================================================ partiality

double F(double c, double xoff, double z) {
    return zFPeakPartiality(c, xoff, z, 0);
}

TEST(Partiality, CurveOfTheSpotSizeModel) {
    Models m(9, 0.05f, false);
    m.zInitPartiality(1.0, 100000, 0);
    const double c = m.hwl();
    EXPECT_EQ(c, m.hwu());
    struct Case {
        double z, want;
    };
    const Case kCases[] = {
        {-0.5, 0.025321}, {0.5, 0.974679}, {-1 / 14.0, 0.299174}, {1 / 14.0, 0.700826}, {0, 0.5},
        {-100, 0},        {100, 1}};
    for (const auto& k : kCases) EXPECT_NEAR(F(c, 0, k.z), k.want, 5e-7) << k.z;
    for (double z : {0.01, 0.3, 0.77, 1.2})
        for (double xoff : {0.0, 0.4, -1.3})
            EXPECT_NEAR(F(c, xoff, z) + F(c, -xoff, -z), 1.0, 1e-12) << z << " " << xoff;
    EXPECT_NEAR(m.zMosaic(0), 1.0, 1e-5);
    EXPECT_NEAR(m.zSmoothedMosaic(1, 0), 1.0f, 1e-5);
    EXPECT_NEAR(m.zSmoothedMosaic(0, 0), 1.0f, 1e-5);

    // the bins start on the curve, 3/28 of the spot size apart
    EXPECT_NEAR(m.zBinDelta(), 3.0 / 28, 1e-16);
    for (int j = 0; j < 15; ++j) {
        EXPECT_NEAR(m.avz(j), (j - 7) * 3.0 / 28, 1e-15);
        EXPECT_EQ(m.avi(j), F(c, 0, m.avz(j)));
        EXPECT_EQ(m.w(j), 100000);
        EXPECT_EQ(m.n(j), 1);
    }

    // derivatives against central differences
    for (double z : {-0.2, 0.05, 0.3}) {
        const double h = 1e-6, xoff = 0.2;
        EXPECT_NEAR(zFPeakPartiality(c, xoff, z, 3),
                    (F(c + h, xoff, z) - F(c - h, xoff, z)) / (2 * h), 1e-5);
        EXPECT_NEAR(zFPeakPartiality(c, xoff, z, 4),
                    (F(c, xoff + h, z) - F(c, xoff - h, z)) / (2 * h), 1e-5);
    }
    EXPECT_EQ(zFPeakPartiality(c, 0, 5, 3), 0.0);  // beyond the cut-off
    EXPECT_EQ(zFPeakPartiality(c, 0, -5, 4), 0.0);
    // a collapsed half-width never divides by zero
    EXPECT_EQ(F(0, 0, 0.001220703125), F(1e-12, 0, 0.001220703125));
    EXPECT_NEAR(F(0, 0, 0.001220703125), F(1, 0, 1), 1e-15);
}

TEST(Partiality, InverseOfTheCurve) {
    const double c = 0.1147078391337264, root99 = std::sqrt(99.0);
    EXPECT_NEAR(zFPeakPartiality(c, 0, 0.5, 2), 0.0, 1e-9);
    EXPECT_NEAR(zFPeakPartiality(c, 0.3, 0, 2), c * (0.3 - root99), 1e-12);
    EXPECT_NEAR(zFPeakPartiality(c, 0.3, 1, 2), c * (0.3 + root99), 1e-12);
    EXPECT_NEAR(zFPeakPartiality(c, 0.3, -2, 2), c * (0.3 - root99), 1e-12);
    for (double d : {0.001, 0.02, 0.3, 0.5, 0.71, 0.99})
        for (double xoff : {0.0, 0.6})
            EXPECT_NEAR(F(c, xoff, zFPeakPartiality(c, xoff, d, 2)), d, 2e-7) << d;
    // Close to the cut-off the curve is flat and Newton has not converged when it stops: 9.8632,
    // 9.8687 and 9.8735 after 15, 16 and 17 steps (worked out separately in double precision).
    const double z = zFPeakPartiality(c, 0, 1e-9, 2);
    EXPECT_NEAR(z, -c * 9.86872367524749, 1e-9);
    EXPECT_NEAR(z, c * -root99, 0.01 * c * root99);
}

TEST(Partiality, ObservationsGoIntoBins) {
    Models m(9, 0.05f, false);
    m.zInitPartiality(1.0, 100000, 0);
    for (int j = 0; j < 15; ++j) m.m_n[j] = 0;  // start from empty bins
    const double d = m.zBinDelta();
    EXPECT_FALSE(m.zAdd(0, 0.5, 0, 0.3));
    EXPECT_FALSE(m.zAdd(0, 0.5, -1, 0.3));
    EXPECT_EQ(m.n(7), 0);

    struct Case {
        double z;
        int bin;
    };
    const Case kCases[] = {{0, 7},        {0.49 * d, 7}, {-0.45 * d, 7}, {0.51 * d, 8},
                           {-20 * d, 0},  {20 * d, 14},  {-1e30, 0},     {1e30, 14},
                           {6.6 * d, 14}, {-7.6 * d, 0}};
    for (const auto& c : kCases) EXPECT_EQ(m.zBin(static_cast<float>(c.z)), c.bin) << c.z / d;

    EXPECT_TRUE(m.zAdd(-20 * d, 0.01, 5, 0.3));
    EXPECT_EQ(m.n(0), 1);
    EXPECT_NEAR(m.avz(0), -20 * d, 1e-5);
    EXPECT_TRUE(m.zAdd(1e6, 0.99, 5, 0.3));
    EXPECT_EQ(m.n(14), 1);

    // an empty bin takes anything; a populated one refuses what lies too far from its mean
    EXPECT_TRUE(m.zAdd(0.1 * d, 0.5, 2, 0.3));
    EXPECT_FALSE(m.zAdd(-0.1 * d, 0.9, 2, 0.3));
    EXPECT_EQ(m.n(7), 1);
    EXPECT_TRUE(m.zAdd(d, 0.9, 2, 0.3));
    EXPECT_EQ(m.n(8), 1);
    EXPECT_TRUE(m.zUpdateBin(7, static_cast<float>(-0.1 * d), 0.7f, 2, 0.3f));
    EXPECT_EQ(m.n(7), 2);
    EXPECT_NEAR(m.avi(7), 0.6, 1e-7);
    EXPECT_NEAR(m.avz(7), 0.0, 1e-9);
    EXPECT_EQ(m.w(7), 4);
    EXPECT_FALSE(m.zAdd(0, 0.2, 1, 0.3));  // 0.4 from the mean
    EXPECT_TRUE(m.zAdd(0, 0.2, 1, 0));     // no limit
    EXPECT_NEAR(m.avi(7), (0.6 * 4 + 0.2) / 5, 1e-7);
    EXPECT_FALSE(m.zUpdateBin(15, 0, 0.5f, 1, 0));
    EXPECT_FALSE(m.zUpdateBin(-1, 0, 0.5f, 1, 0));
}

// Bins on the curve of known half-widths and offset.
void fillBins(Models* m, double hwl, double hwu, double xoff, double w) {
    for (int j = 0; j < 15; ++j) {
        const double z = (j - 7) * m->zBinDelta();
        m->m_avz[j] = z;
        m->m_avi[j] = F(z >= 0 ? hwu : hwl, xoff, z);
        m->m_w[j] = w;
        m->m_n[j] = 3;
    }
}

// The diagonal of the inverse of the fit's normal matrix at the model's parameters, from
// numerical derivatives over the usable bins.
void inverseNormalDiagonal(const Models& m, double* inv) {
    double a[3][3] = {};
    for (int j = 0; j < 15; ++j) {
        const double z = m.avz(j);
        if (m.n(j) <= 0 || !(m.avi(j) > 0 && m.avi(j) < 1)) continue;
        const double cc = z >= 0 ? m.hwu() : m.hwl(), h = 1e-7;
        double g[3] = {0, 0, (F(cc, m.xoff() + h, z) - F(cc, m.xoff() - h, z)) / (2 * h)};
        g[z >= 0 ? 1 : 0] = (F(cc + h, m.xoff(), z) - F(cc - h, m.xoff(), z)) / (2 * h);
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i) a[k][i] += m.w(j) * g[k] * g[i];
    }
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    inv[0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) / det;
    inv[1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
    inv[2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
}

TEST(Partiality, FitRecoversTheCurveOfItsBins) {
    struct Case {
        double hwl, hwu, xoff;
    };
    const Case kCases[] = {{0.09, 0.14, 0.3}, {0.15, 0.1, -0.4}, {0.1147, 0.1147, 0}};
    for (const auto& c : kCases) {
        Models m(9, 0.05f, false);
        m.zInitPartiality(1.0, 100000, 0);
        fillBins(&m, c.hwl, c.hwu, c.xoff, 1000);
        m.zLSFitPartiality();
        EXPECT_NEAR(m.hwl(), c.hwl, 1e-6) << c.hwl;
        EXPECT_NEAR(m.hwu(), c.hwu, 1e-6) << c.hwu;
        EXPECT_NEAR(m.xoff(), c.xoff, 1e-5) << c.xoff;
        EXPECT_NEAR(m.m_roff, F(c.hwl, c.xoff, 0), 1e-6);

        // variances: the inverse normal matrix of the bins at the fit, by our own sums
        double inv[3];
        inverseNormalDiagonal(m, inv);
        EXPECT_NEAR(m.m_var_l, inv[0], 1e-4 * inv[0]);
        EXPECT_NEAR(m.m_var_u, inv[1], 1e-4 * inv[1]);
        EXPECT_NEAR(m.m_var_xoff, inv[2], 1e-4 * inv[2]);
    }
}

TEST(Partiality, FitWithFewBinsOrNoneAtAll) {
    // three usable bins that no curve fits: the misfit is divided by one free parameter
    Models m(9, 0.05f, false);
    m.zInitPartiality(1.0, 100000, 0);
    for (int j = 0; j < 15; ++j) m.m_n[j] = 0;
    const double zs[3] = {-0.2, 0.0, 0.2}, fs[3] = {0.3, 0.2, 0.9};
    for (int i = 0; i < 3; ++i) {
        m.m_n[5 + 2 * i] = 1;
        m.m_avz[5 + 2 * i] = zs[i];
        m.m_avi[5 + 2 * i] = fs[i];
        m.m_w[5 + 2 * i] = 1000;
    }
    m.m_n[0] = 1, m.m_avi[0] = 0, m.m_w[0] = 1000;  // at exactly 0 or 1: not usable
    m.m_n[14] = 1, m.m_avi[14] = 1, m.m_w[14] = 1000;
    const double before = m.hwl();
    m.zLSFitPartiality();
    ASSERT_NE(m.hwl(), before);
    double f = 0;
    for (int i = 0; i < 3; ++i) {
        const double r = fs[i] - F(zs[i] >= 0 ? m.hwu() : m.hwl(), m.xoff(), zs[i]);
        f += 1000 * r * r;
    }
    ASSERT_GT(f, 1.0);
    double inv[3];
    inverseNormalDiagonal(m, inv);
    const double q = std::sqrt(f / 1);
    EXPECT_NEAR(m.m_var_l, q * inv[0], 1e-3 * q * inv[0]);
    EXPECT_NEAR(m.m_var_u, q * inv[1], 1e-3 * q * inv[1]);
    EXPECT_NEAR(m.m_var_xoff, q * inv[2], 1e-3 * q * inv[2]);

    // no usable bin: the solver cannot improve, and nothing changes
    Models e(9, 0.05f, false);
    const double hw = e.hwl(), var = e.m_var_l, roff = e.m_roff;
    e.zLSFitPartiality();
    EXPECT_EQ(e.hwl(), hw);
    EXPECT_EQ(e.m_var_l, var);
    EXPECT_EQ(e.m_roff, roff);
    EXPECT_EQ(e.xoff(), 0.0);
}

TEST(Partiality, PositionOfAFractionFromBinsOrModel) {
    Models m(9, 0.05f, false);
    m.zInitPartiality(1.0, 100000, 0);
    const double c = m.hwl();

    // between two populated bins: linear in z
    const double lo = m.avi(6), hi = m.avi(7);
    const double r = lo + 0.25 * (hi - lo);
    double var = -1;
    EXPECT_NEAR(m.zZ(r, 0.0, &var), m.avz(6) + 0.25 * (m.avz(7) - m.avz(6)), 1e-12);
    EXPECT_GT(var, 0);

    // the variance as it is built: model slope, then the bins' positions and weights (each
    // position over the other bin's weight)
    m.m_w[6] = 25000;
    const double varI = 1e-4, s = 0.001;
    const double z1 = zFPeakPartiality(c, 0, r, 2);
    const double dr = (z1 - zFPeakPartiality(c, 0, r + s, 2)) / s;
    const double a = r - lo, b = hi - r, S = a + b;
    const double z2 = (a * m.avz(7) + b * m.avz(6)) / S;
    const double want =
        dr * dr * varI + (m.avz(6) * m.avz(6) / m.w(7) + m.avz(7) * m.avz(7) / m.w(6) +
                          (1 / m.w(7) + 1 / m.w(6)) * z2 * z2) /
                             (S * S);
    m.zZ(r, varI, &var);
    EXPECT_NEAR(var, want, 1e-9 * want);

    // a bracketing bin without weight: the model alone, with the model's variance
    m.m_w[7] = 0;
    const double dc = 1000 * (z1 - zFPeakPartiality(c + 0.001, 0, r, 2));
    EXPECT_NEAR(m.zZ(r, varI, &var), z1, 1e-12);
    EXPECT_NEAR(var, m.m_var_xoff + dc * dc * m.m_var_l + dr * dr * varI, 1e-12);

    // an empty bin is passed over: the pair becomes bins 5 and 7
    m.m_w[7] = 100000;
    m.m_n[6] = 0;
    const double a5 = r - m.avi(5), b7 = m.avi(7) - r;
    EXPECT_NEAR(m.zZ(r, 0, nullptr), (a5 * m.avz(7) + b7 * m.avz(5)) / (a5 + b7), 1e-12);

    // below every bin: the end of the model on the lower side
    EXPECT_NEAR(m.zZ(-0.5, 0, nullptr), c * -std::sqrt(99.0), 1e-12);
    // above every bin
    EXPECT_NEAR(m.zZ(1.5, 0, nullptr), m.hwu() * std::sqrt(99.0), 1e-12);
}

}  // namespace
