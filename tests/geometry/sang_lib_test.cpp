/*
 * Checks the goniometer matrices and scan axes against products of elementary rotations computed
 * here, and checks that angles can be recovered from a matrix. The tilt tau is state set through
 * sangSetTau and read by later builds, so a test that changes it affects the calls that follow.
 * The last test repeats the builds on several threads at once to show that their cached matrices
 * do not mix.
 */
#include "geometry/sang_lib.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "xrayc/err_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using M3 = std::array<std::array<double, 3>, 3>;
constexpr double kRad = 3.14159265358979323846 / 180.0;

M3 rx(double a) {
    const double c = std::cos(a * kRad), s = std::sin(a * kRad);
    return M3{{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
}
M3 ry(double a) {
    const double c = std::cos(a * kRad), s = std::sin(a * kRad);
    return M3{{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
}
M3 rz(double a) {
    const double c = std::cos(a * kRad), s = std::sin(a * kRad);
    return M3{{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}
M3 mul(const M3& a, const M3& b) {
    // The braces zero the result, which the loop below only adds to.
    M3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
    return r;
}
// The goniometer rotation composed from the elementary rotations.
M3 gonio(double omega, double phi, double chi, double tau) {
    // The rightmost factor acts first: phi, then chi, then omega, then the tilt. Phi and chi enter
    // with reversed sign, omega and tau do not.
    return mul(ry(tau), mul(rz(omega), mul(rx(-chi), rz(-phi))));
}

void expectMatrix(const xrayc::DMatrix& m, const M3& want, double tol, const char* what) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(m.az(i, j), want[i][j], tol) << what << " " << i << j;
}

SangAngles angles(double tth, double omega, double phi, double chi, bool phiscan = false) {
    return SangAngles{tth, omega, phi, chi, phiscan, {0, 0, 0, 0}};
}

// Every test starts and ends with no tilt, as the program does.
class Sang : public ::testing::Test {
  protected:
    void SetUp() override { sangSetTau(0); }
    void TearDown() override { sangSetTau(0); }
};

TEST_F(Sang, UBuildComposesOmegaChiPhiAndTheTilt) {
    xrayc::DMatrix u(3, 3, 0, 0);
    struct Case {
        double omega, phi, chi, tau;
        bool force;
    };
    const Case kCases[] = {
        {0, 0, 0, 0, false},      {0, 0, 0, 5, false},     {30, 0, 0, 0, false},
        {0, 40, 0, 0, false},     {0, 0, 50, 0, false},    {-150, 100, -37, 0, false},
        {12, -75, 133, 3, false}, {12, -75, 133, 3, true}, {200, 400, -10, -7, false}};
    for (const Case& c : kCases) {
        sangSetTau(c.tau);
        sangUBuild(angles(17, c.omega, c.phi, c.chi), &u, c.force);
        // A forced build is expected to leave the tilt out, although tau is still set to 3 at that
        // point.
        expectMatrix(u, gonio(c.omega, c.phi, c.chi, c.force ? 0 : c.tau), 1e-14, "U");
    }
}

TEST_F(Sang, UBuildIgnoresATiltBelowTheBoundButSBuildDoesNot) {
    xrayc::DMatrix u(3, 3, 0, 0), s(3, 3, 0, 0);
    sangSetTau(1e-17);
    sangUBuild(angles(0, 0, 0, 0), &u, false);
    // If applied, this tilt would leave sines of about 1.7e-19 off the diagonal. Any tolerance
    // would hide them, so the comparison is exact.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(u.az(i, j), i == j ? 1.0 : 0.0);
    sangSBuild(angles(20, 0, 0, 0), &s);
    expectMatrix(s, rz(20), 1e-15, "S with a negligible tilt");
}

TEST_F(Sang, UBuildRefusesAMatrixThatIsNot3x3) {
    xrayc::DMatrix small(2, 2, 0, 0);
    EXPECT_THROW(sangUBuild(angles(0, 1, 2, 3), &small, false), xrayc::XCErr);
    xrayc::DMatrix s(2, 3, 0, 0);
    // No other test uses a 2-theta of 33.3, so this call cannot match a setting kept from an
    // earlier one.
    EXPECT_THROW(sangSBuild(angles(33.3, 0, 0, 0), &s), xrayc::XCErr);
}

TEST_F(Sang, UBreakReturnsTheEquivalentSettingWithChiIn0To180) {
    struct Case {
        double omega, phi, chi, wOmega, wPhi, wChi;
    };
    // In the first case 100 + 180 = 280 is wrapped to -80. At chi 0 only omega - phi matters, so
    // 10 and 20 become 0 and 10; at chi 180 only omega + phi does, giving 0 and 30.
    const Case kCases[] = {
        {-150, 100, -37, 30, -80, 37},  // negative chi: (omega + 180, phi + 180, -chi)
        {10, 20, 0, 0, 10, 0},          // chi 0: omega and phi turn about one axis
        {10, 20, 180, 0, 30, 180},
        {10, 20, 0.0001, 0, 10, 0},  // sine of chi below 1e-5 counts as 0
        {45, -120, 70, 45, -120, 70},
        {-179, 179, 1, -179, 179, 1},
    };
    xrayc::DMatrix u(3, 3, 0, 0);
    for (const Case& c : kCases) {
        sangUBuild(angles(0, c.omega, c.phi, c.chi), &u, false);
        // Starts with 42 and true so that a change to either unrelated field would show.
        SangAngles a = angles(42, 0, 0, 0, true);
        sangUBreak(u, &a, 0);
        EXPECT_NEAR(a.m_omega, c.wOmega, 1e-9) << c.omega << " " << c.phi << " " << c.chi;
        EXPECT_NEAR(a.m_phi, c.wPhi, 1e-6) << c.omega << " " << c.phi << " " << c.chi;
        EXPECT_NEAR(a.m_chi, c.wChi, 1e-9) << c.omega << " " << c.phi << " " << c.chi;
        EXPECT_EQ(a.m_2theta, 42);  // untouched
        EXPECT_TRUE(a.m_bphiscan);
        // the angles found build the same matrix
        xrayc::DMatrix back(3, 3, 0, 0);
        sangUBuild(a, &back, false);
        // The tolerance has to cover the case where chi 0.0001 is returned as 0, which drops
        // matrix elements of up to 1.7e-6.
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(back.az(k), u.az(k), 1e-5);
    }
}

TEST_F(Sang, UBreakRemovesTheGivenTilt) {
    xrayc::DMatrix u(3, 3, 0, 0);
    sangSetTau(4);
    sangUBuild(angles(0, 25, -60, 35), &u, false);
    SangAngles a = angles(0, 0, 0, 0);
    // The tilt to remove is passed in and has to match the one the matrix was built with. It is
    // the leftmost factor of u, so taking it off leaves the plain omega, chi, phi product.
    sangUBreak(u, &a, 4);
    EXPECT_NEAR(a.m_omega, 25, 1e-9);
    EXPECT_NEAR(a.m_phi, -60, 1e-9);
    EXPECT_NEAR(a.m_chi, 35, 1e-9);
    xrayc::DMatrix bad(2, 2, 0, 0);
    EXPECT_THROW(sangUBreak(bad, &a, 4), xrayc::XCErr);
}

TEST_F(Sang, ScanAxisOfOmegaAndPhiScans) {
    xrayc::DVector x(3, 0);
    // An omega scan turns about z, so the phi and chi given here must have no effect.
    sangComputeRotationAxis(angles(10, 30, 50, 40, false), &x);
    EXPECT_NEAR(x.az(0), 0, 1e-15);
    EXPECT_NEAR(x.az(1), 0, 1e-15);
    EXPECT_NEAR(x.az(2), 1, 1e-15);

    sangComputeRotationAxis(angles(10, 30, 77, 40, true), &x);
    // The phi axis is z carried along by chi and omega: chi 40 gives (0, sin 40, cos 40) = (0,
    // 0.6428, 0.7660), and omega 30 turns that to (-0.3214, 0.5567, 0.7660). Phi itself, 77 here,
    // drops out.
    EXPECT_NEAR(x.az(0), -0.3214, 5e-5);
    EXPECT_NEAR(x.az(1), 0.5567, 5e-5);
    EXPECT_NEAR(x.az(2), 0.7660, 5e-5);

    sangSetTau(5);
    sangComputeRotationAxis(angles(0, 30, 0, 40, false), &x);
    EXPECT_NEAR(x.az(0), std::sin(5 * kRad), 1e-15);
    EXPECT_NEAR(x.az(1), 0, 1e-15);
    EXPECT_NEAR(x.az(2), std::cos(5 * kRad), 1e-15);

    xrayc::DVector wrong(4, 0);
    EXPECT_THROW(sangComputeRotationAxis(angles(0, 0, 0, 0), &wrong), xrayc::XCErr);
}

TEST_F(Sang, SBuildSwingsTheArmAndFollowsTauAndTwoTheta) {
    xrayc::DMatrix s(3, 3, 0, 0);
    sangSBuild(angles(25, 0, 0, 0), &s);
    expectMatrix(s, rz(25), 1e-15, "first");
    sangSBuild(angles(25, 9, 9, 9), &s);  // cached: the other angles do not matter
    expectMatrix(s, rz(25), 1e-15, "cached");
    sangSetTau(-3);
    // Only tau has changed since the last call, so a matrix kept by 2-theta alone would be out of
    // date here. The next call changes only 2-theta.
    sangSBuild(angles(25, 0, 0, 0), &s);
    expectMatrix(s, mul(ry(-3), rz(25)), 1e-15, "new tau");
    sangSBuild(angles(-40, 0, 0, 0), &s);
    expectMatrix(s, mul(ry(-3), rz(-40)), 1e-15, "new 2-theta");
    // the cached path gives an empty matrix its shape
    xrayc::DMatrix empty;
    sangSBuild(angles(-40, 0, 0, 0), &empty);
    // Stops the test on a wrong shape, before expectMatrix reads elements that would not exist.
    ASSERT_EQ(empty.nrows(), 3);
    ASSERT_EQ(empty.ncolumns(), 3);
    expectMatrix(empty, mul(ry(-3), rz(-40)), 1e-15, "deep copy");
}

// Each pool thread, the frame-reading worker (the last one) included, keeps its own caches:
// many threads building different settings at once all get their own matrices.
struct ThreadJob {
    double omega = 0;
    int bad = 0;
};

// Every pass uses new angles, so each build has to replace what the thread kept from the pass
// before. Jobs start 17 degrees apart, so a matrix taken from another thread would fail the
// comparison. The expected values assume no tilt, which SetUp sets before any job starts.
// Mismatches are counted in the thread's own job and checked after the wait.
void threadJob(void* p) {
    auto* job = static_cast<ThreadJob*>(p);
    xrayc::DMatrix u(3, 3, 0, 0), s(3, 3, 0, 0);
    for (int k = 0; k < 2000; ++k) {
        const double omega = job->omega + k * 0.01, tth = job->omega * 0.5 + k;
        sangUBuild(angles(tth, omega, 2 * omega, 0.5 * omega), &u, false);
        sangSBuild(angles(tth, 0, 0, 0), &s);
        const M3 wu = gonio(omega, 2 * omega, 0.5 * omega, 0), ws = rz(tth);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                if (std::fabs(u.az(i, j) - wu[i][j]) > 1e-12 ||
                    std::fabs(s.az(i, j) - ws[i][j]) > 1e-12)
                    ++job->bad;
    }
}

TEST_F(Sang, EveryPoolThreadKeepsItsOwnCaches) {
    constexpr int kWorkers = 5;  // four computing workers and the frame reader
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(kWorkers, false, false));
    // Sized once before any task starts, because the tasks hold pointers to the elements.
    std::vector<ThreadJob> jobs(kWorkers + 1);
    for (int j = 0; j <= kWorkers; ++j) jobs[j].omega = 17.0 * j;
    for (int j = 1; j <= kWorkers; ++j) xrayc::thrRunTaskInPool(j - 1, threadJob, &jobs[j]);
    // Job 0 runs on the calling thread while the pool works, so that thread's caches are tested
    // alongside the others.
    threadJob(&jobs[0]);
    // The counts may be read only after this wait, since the workers write to them until they
    // finish.
    xrayc::thrWaitForTasksInPool(0, kWorkers);
    xrayc::thrTerminateGlobalThreadPool();
    for (int j = 0; j <= kWorkers; ++j) EXPECT_EQ(jobs[j].bad, 0) << "thread " << j;
}

}  // namespace
