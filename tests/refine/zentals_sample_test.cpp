// The refinement of a sample (refine/zentals_sample.cpp): recovery of a known model, agreement
// with a plain Gauss-Newton solution, too few or repeated spots, cells the data cannot determine,
// and its listing.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "geometry/geo_lib.h"
#include "refine/zentals.h"
#include "tests/refine/listing_capture.h"
#include "tests/refine/zentals_test_util.h"
#include "xrayc/frm_lib.h"

using namespace zentalstest;

// ---------------------------------------------------------------- refinement of a sample

namespace {

using testutil::gOut;  // listing lines; warnings as "W<level><end>:text"
using testutil::putLine;
using testutil::putWarn;
// Drops the partial strings of the output, so gOut holds whole lines and warnings alone and the
// tests can index it line by line.
void putStr(const std::string&) {}

// Passes three doubles whatever the format asks for: printf ignores surplus arguments, so one
// helper serves formats with one, two or three conversions. A conversion for an int or a string
// would be undefined behaviour, and text beyond 255 characters is cut.
std::string cfmt(const char* f, double a, double b = 0, double c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// Index of the first listing line equal to s, or -1.
int lineOf(const std::string& s, int from = 0) {
    for (size_t i = static_cast<size_t>(from); i < gOut.size(); ++i)
        if (gOut[i] == s) return static_cast<int>(i);
    return -1;
}

// Noise-free or noisy observations of component comp of truth over four phi settings; the
// weights match the noise (1 / sigma^2), or are 100 and 2500 without noise. With a start
// model, only reflections whose crossing the start predicts within 2 degrees are kept: the
// others (near the scan axis) would be taken at the other crossing from the start.
int observeMany(const SampCompound& truth, int comp, int hmax, double sxy, double sz,
                std::mt19937* rng, const SampCompound* start = nullptr) {
    std::normal_distribution<double> g(0.0, 1.0);
    int got = 0;
    for (double phi : {0.0, 90.0, 180.0, 270.0})
        for (int h = -hmax; h <= hmax; ++h)
            for (int k = -hmax; k <= hmax; ++k)
                for (int l = -hmax; l <= hmax; ++l) {
                    // The origin is the direct beam and no reflection, so it is skipped before any
                    // noise is drawn.
                    if (h == 0 && k == 0 && l == 0) continue;
                    // The last three indices are satellite indices in a six-index set; at 0 they
                    // make this a main reflection.
                    const int ind[6] = {h, k, l, 0, 0, 0};
                    ZentaLSRefl r, r0;
                    // The noise is drawn before the reflection is accepted or rejected. The random
                    // sequence therefore depends on hmax alone, and a reflection dropped here does
                    // not shift the noise of those after it.
                    const double ex = sxy * g(*rng), ey = sxy * g(*rng), ez = sz * g(*rng);
                    if (!observe(truth, comp, ind, nullptr, ex, ey, ez, &r, phi)) continue;
                    // A reflection the start cannot observe at all is dropped too, not just one
                    // whose omega is too far off. Without this filter the solver would compare
                    // spots with the wrong crossing and could not converge to truth.
                    if (start != nullptr &&
                        (!observe(*start, comp, ind, nullptr, 0.0, 0.0, 0.0, &r0, phi) ||
                         std::fabs(wrapDeg(r0.m_sangles.m_omega - r.m_sangles.m_omega)) > 2.0))
                        continue;
                    // Noise of 0.1 gives 1 / 0.01 = 100 and noise of 0.02 gives 1 / 0.0004 = 2500,
                    // so the fixed weights of the noise-free case equal those of the noise the
                    // other tests use.
                    r.m_wx = r.m_wy = static_cast<float>(sxy > 0 ? 1.0 / (sxy * sxy) : 100.0);
                    r.m_wz = static_cast<float>(sz > 0 ? 1.0 / (sz * sz) : 2500.0);
                    zentaLSPutRefl(comp, r);
                    ++got;
                }
    return got;
}

// One scan axis leaves the goniometer zeros degenerate with the Euler angles.
constexpr int kZerosHeld = 0x100;

// A one-component triclinic sample, the observations made with it, and a start perturbed by
// 1 % of the cell, 0.5 degrees in the Euler angles, 2 pixels in the beam and 5 in distance.
struct Recovery {
    SampCompound truth, start;

    // The order matters. The solver settings and truth come first, then the perturbed start, then
    // the emptied queues, and the observations last because they are filtered against the start.
    // Since settings and queues are global, a test that wants other ones must change them after
    // constructing this object, or they are overwritten.
    Recovery(int mask, double sxy, double sz, int ncomp = 1) {
        xrayc::frmSetFrameSize(1024, 1024);
        // the weak directions (distance against cell scale) survive a finer SVD filter
        zentalsSetWtAndFilt(2, 1e-6f, 0.001f, 1.0f, 25, 0);
        truth = lsSample(ncomp, 1, mask, kTriclinic);
        for (int j = 0; j < ncomp; ++j) {
            // no wavelength uncertainty unless a test asks for one
            truth.sc_pori(0, j)->m_wavel.set("Mo", kWave, kWave, kWave, 0.5, 0.0, 0.0, 0.0);
            // Maps component index j to the one-based number j + 1, which is the number the
            // listing shows in brackets, as in 1.2(2) for the second component.
            truth.s_iCompMap(0, j, j + 1);
        }
        // A full copy, so wavelengths, mask and component map agree with truth and the
        // perturbation below is the sole difference.
        start = truth;
        for (int j = 0; j < ncomp; ++j) {
            Orientation* o = start.sc_pori(0, j);
            xrayc::XCMatrix<double> ort(3, 3, 0, 0);
            xrayc::DVector c(6, 0);
            // The sign alternates with the index: a, c and beta grow by 1 %, b, alpha and gamma
            // shrink by 1 %. Shifting them in opposite directions keeps the error from being a
            // mere change of scale, which the detector distance could partly absorb.
            for (int i = 0; i < 6; ++i)
                c(i) = kTriclinic[static_cast<size_t>(i)] * (i % 2 ? 0.99 : 1.01);
            // Component j of truth lies at 20 + 10 j, 40 and 60 degrees, so each angle is off by
            // half a degree, the second one downwards.
            geoABuild(c, 20.5 + 10.0 * j, 39.5, 60.5, &ort);
            o->setMatrix(ort);
            o->detpar().az(0) += 2.0;
            o->detpar().az(1) -= 2.0;
            o->detpar().az(2) += 5.0;
        }
        zentaLSQueueInit(0);
        // The fixed seed makes the observations the same in every run, so tolerances that rest on
        // the noise cannot fail at random. One generator runs on through the components, which
        // therefore get different noise.
        std::mt19937 rng(12345);
        for (int j = 0; j < ncomp; ++j) observeMany(truth, j, 6, sxy, sz, &rng, &start);
    }
};

// Runs the refinement against the global queues and settings and collects its output in gOut. The
// tests share that global state, so each starts from a cleared listing and leaves the queues empty
// and the solver settings at the values set in TearDown.
class ZentaSampleLS : public ::testing::Test {
  protected:
    // the refinement alone: the Monte-Carlo estimate has tests of its own
    void SetUp() override {
        gOut.clear();
        zentalsMonteCarloPar().nsimulations(0);
    }
    // Puts back what Recovery and the tests changed globally, so that tests running later in the
    // same program do not inherit a finer filter, leftover observations or a disabled simulation.
    void TearDown() override {
        zentaLSQueueInit(0);
        zentalsSetWtAndFilt(2, 0.0001f, 0.001f, 1.0f, 25, 1);
        zentalsMonteCarloPar().init();
    }
    // One result record per component, with room for eight. The copy form is needed because a
    // member initializer cannot use parentheses directly.
    std::vector<ZentaLSResults> r = std::vector<ZentaLSResults>(8);
    ZentaLSSimResults sim{0};
    const float pixpercm = 100.0f;

    // The sample is refined in place. A component of 0 or more picks that one by its zero-based
    // index, -1 refines all components with one common cell, and -2 refines all with separate
    // cells. The tests expect 0 when the solver ran, even without success, -1 for too few
    // reflections and -2 for a cell the data cannot determine, so m_istatus must be checked as
    // well.
    int run(SampCompound* s, int icomp, ZentaLSResultsType t = GLOBAL_UNCONSTRAINED, int verb = 1,
            float rlverr = 0.0f) {
        return zentaSampleLS(t, icomp, 0, s, pixpercm, rlverr, verb, 0, r.data(), &sim, putStr,
                             putLine, putWarn);
    }
};

// Without noise the minimum is truth itself, so the tolerances can be far below the perturbation:
// a start off by 1 % in each length must come back to within 0.0001.
TEST_F(ZentaSampleLS, NoiseFreeObservationsGiveBackTheCellAndDetector) {
    Recovery rc(kZerosHeld, 0.0, 0.0);
    ASSERT_EQ(run(&rc.start, 0), 0);
    EXPECT_LE(r[0].m_istatus, 1);
    // Indices from -6 to 6 give 13 * 13 * 13 - 1 = 2196 reflections per phi setting, 8784 in all.
    // This floor makes sure the visibility and crossing filters left enough of them to test with.
    ASSERT_GE(r[0].m_nrefl, 2000);
    for (int p = 0; p < 6; ++p)
        EXPECT_NEAR(r[0].m_cell[p], kTriclinic[static_cast<size_t>(p)], p < 3 ? 1e-4 : 1e-3) << p;
    const Orientation& o = rc.start.sc_ori(0, 0);
    const Orientation& t = rc.truth.sc_ori(0, 0);
    EXPECT_NEAR(o.dx(), t.dx(), 0.01);
    EXPECT_NEAR(o.dy(), t.dy(), 0.01);
    EXPECT_NEAR(o.dd(), t.dd(), 0.05);
    // The matrix elements combine cell and orientation, so this also checks the Euler angles,
    // which have no comparison of their own here.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(o.ort().az(i), t.ort().az(i), 1e-6) << i;
    // the record: centre negated, distance in centimetres, the matrix as written back
    EXPECT_FLOAT_EQ(r[0].m_detpar[0], static_cast<float>(-o.dx()));
    EXPECT_FLOAT_EQ(r[0].m_detpar[1], static_cast<float>(-o.dy()));
    EXPECT_FLOAT_EQ(r[0].m_detpar[2], static_cast<float>(o.dd() / xrayc::frmReducedToPix(100.0)));
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(r[0].m_ort[i], static_cast<float>(o.ort().az(i)));
    // A residual that merely dropped would not prove convergence; on noise-free data it must fall
    // at least a thousandfold.
    EXPECT_LT(r[0].m_ffinal, 1e-3 * r[0].m_fstart);
    EXPECT_EQ(r[0].m_nlsinput, zentaLSGetQueueSize(0));
    EXPECT_EQ(r[0].m_ilstype, SINGLE);
}

// The refinement written out plainly: Gauss-Newton steps on the plain objective of the
// objective tests until the shifts vanish; its covariance is the inverse normal matrix.
struct PlainSolution {
    std::vector<double> par, esd, c;
    int n = 0;
    double cov(int i, int k) const { return c[static_cast<size_t>(i * n + k)]; }
};

// Takes the parameters by value, so the caller's set keeps its starting values. It reads the
// observations from the same global queues as the refinement, which must still be filled when it
// is called.
PlainSolution plainRefinement(ZentaLSPar p) {
    const ZentaLSUserStuff u;
    const int n = p.m_n;
    PlainSolution out;
    for (int it = 0; it < 30; ++it) {
        // The normal matrix and the right-hand side are recomputed at the current parameters in
        // each cycle, since the model is not linear in them.
        const Reference ref = reference(p, u);
        xrayc::XCMatrix<double> m(n, n, 0, 0);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k) m(i, k) = ref.m[static_cast<size_t>(i * n + k)];
        // Inverts in place: from here on m is the covariance, and multiplying it by the right-hand
        // side gives the shifts.
        xrayc::mthMatInv(&m, nullptr, nullptr);
        double ss = 0.0;
        for (int i = 0; i < n; ++i) {
            double d = 0.0;
            for (int k = 0; k < n; ++k) d += m(i, k) * ref.b[static_cast<size_t>(k)];
            p.m_par(i) += d;
            ss += d * d;
        }
        out.n = n;
        // Saved in each cycle, so the copy that remains belongs to the last one. It was evaluated
        // before the final shift, but that shift is negligible once the loop has converged.
        out.c.assign(m.data(), m.data() + n * n);
        // The sum of squared shifts below 1e-20 means a total shift under 1e-10, far finer than
        // any tolerance used in the comparison. Otherwise the loop ends after 30 cycles.
        if (ss < 1e-20) break;
    }
    p.retrieve();
    for (int i = 0; i < n; ++i) {
        out.par.push_back(p.m_par(i));
        out.esd.push_back(std::sqrt(out.cov(i, i)));
    }
    return out;
}

TEST_F(ZentaSampleLS, NoisyObservationsAgreeWithAPlainGaussNewtonSolution) {
    Recovery rc(kZerosHeld, 0.1, 0.02);
    // The plain solution works on a copy because the refinement under test writes its result into
    // rc.start. Both must set out from the same model and the same queue.
    SampCompound start = rc.start;
    const ZentaLSPar p0(SINGLE, GLOBAL_UNCONSTRAINED, &start, 0);
    // 6 cell constants, 3 Euler angles, 6 detector corrections and 3 translations make 18. A
    // different count would shift the positions in the arrays compared below.
    ASSERT_EQ(p0.m_n, 18);
    const PlainSolution plain = plainRefinement(p0);

    ASSERT_EQ(run(&rc.start, 0), 0);
    ASSERT_LE(r[0].m_istatus, 1);
    ASSERT_GE(r[0].m_nrefl, 2000);
    // The weights are the inverse variances of the noise, so the goodness of fit must be near 1.
    // With 2000 reflections of three residuals its relative scatter is about 1 / sqrt(12000), or
    // 0.009, which leaves the 10 % limits ample room.
    EXPECT_GE(r[0].m_gof, 0.9f);
    EXPECT_LE(r[0].m_gof, 1.1f);
    const Orientation& o = rc.start.sc_ori(0, 0);
    const Orientation& t = rc.truth.sc_ori(0, 0);
    // solver order: a..gamma, three Euler angles, six detector corrections, translations
    const double got[18] = {r[0].m_cell[0],  r[0].m_cell[1], r[0].m_cell[2],  r[0].m_cell[3],
                            r[0].m_cell[4],  r[0].m_cell[5], r[0].m_euler[0], r[0].m_euler[1],
                            r[0].m_euler[2], o.dx(),         o.dy(),          o.dd(),
                            o.dpitch(),      o.droll(),      o.dyaw(),        o.xtrans(),
                            o.ytrans(),      o.ztrans()};
    const double det[6] = {t.dx(), t.dy(), t.dd(), t.dpitch(), t.droll(), t.dyaw()};
    for (int i = 0; i < 18; ++i) {
        // Two kinds of tolerance are in play. Both solutions minimise the same objective on the
        // same data, so they must agree to a tenth of a deviation; the distance from truth is due
        // to the noise and may reach three deviations.
        EXPECT_NEAR(got[i], plain.par[static_cast<size_t>(i)],
                    0.1 * plain.esd[static_cast<size_t>(i)])
            << i;
        if (i < 6) {
            EXPECT_NEAR(got[i], kTriclinic[static_cast<size_t>(i)], 3.0 * r[0].m_cellesd[i]) << i;
        }
        // Positions 9 to 14 are the detector corrections, so det is indexed from i - 9. Euler
        // angles (6 to 8) and translations (15 to 17) are compared with the plain solution alone.
        if (i >= 9 && i < 15) {
            EXPECT_NEAR(got[i], det[i - 9], 3.0 * plain.esd[static_cast<size_t>(i)]) << i;
        }
    }
    for (int p = 0; p < 6; ++p)
        EXPECT_NEAR(r[0].m_cellesd[p], plain.esd[static_cast<size_t>(p)],
                    0.05 * plain.esd[static_cast<size_t>(p)])
            << p;
    // volume: sqrt(g' C g) with the derivatives of the volume by the six constants
    double cell[6], g[6];
    for (int p = 0; p < 6; ++p) cell[p] = plain.par[static_cast<size_t>(p)];
    const double v0 = geoVolume(cell);
    // Forward differences: one constant at a time is raised by 1e-6 and the change in volume
    // divided by the step. In a cell of 10, 10, 12 with right angles, the derivative by a would be
    // 10 * 12 = 120.
    for (int p = 0; p < 6; ++p) {
        double c2[6];
        std::copy(cell, cell + 6, c2);
        const double h = 1e-6;
        c2[p] += h;
        g[p] = (geoVolume(c2) - v0) / h;
    }
    // The double sum includes the covariances between different constants. Adding the six
    // variances alone would give a wrong deviation, because the cell constants are correlated.
    double vv = 0.0;
    for (int p = 0; p < 6; ++p)
        for (int q = 0; q < 6; ++q) vv += g[p] * plain.cov(p, q) * g[q];
    EXPECT_NEAR(r[0].m_volesd, std::sqrt(vv), 0.05 * std::sqrt(vv));
    EXPECT_NEAR(r[0].m_vol, v0, 1e-3);
    // The corrected deviation is the plain one times the goodness of fit; both are kept in the
    // record.
    EXPECT_FLOAT_EQ(r[0].m_cellesdcor[0], r[0].m_gof * r[0].m_cellesd[0]);

    // the strongest correlation of the listing is the plain covariance's strongest
    double best = 0.0;
    // Visits the pairs below the diagonal, so no parameter is paired with itself. The comparison
    // is by magnitude but the value kept has its sign, as in the listing.
    for (int i = 0; i < 18; ++i)
        for (int k = 0; k < i; ++k) {
            const double c = plain.cov(i, k) / std::sqrt(plain.cov(i, i) * plain.cov(k, k));
            if (std::fabs(c) > std::fabs(best)) best = c;
        }
    ASSERT_GE(r[0].m_nhicor, 1);
    EXPECT_NEAR(r[0].m_fhicor[0], best, 0.01);
    const int head = lineOf("Highest-magnitude correlations:");
    ASSERT_GE(head, 0);
    for (int k = 0; k < r[0].m_nhicor; ++k) {
        // A listed line is a rank of 3 characters, a blank, the value in 8 and a blank, 13 in all,
        // followed by the names of the pair. The record holds the same names with underscores in
        // place of blanks.
        const std::string& line = gOut[static_cast<size_t>(head + 1 + k)];
        std::string pair = line.substr(13);
        std::replace(pair.begin(), pair.end(), ' ', '_');
        EXPECT_EQ(r[0].m_shicor[static_cast<size_t>(k)], pair);
        char lead[64];
        std::snprintf(lead, sizeof lead, "%3d %8.5f ", k + 1,
                      static_cast<double>(r[0].m_fhicor[static_cast<size_t>(k)]));
        EXPECT_EQ(line.substr(0, 13), lead);
        // every line but the last is stronger than 0.5; the list stops after a weaker one
        if (k + 1 < r[0].m_nhicor) {
            EXPECT_GT(std::fabs(r[0].m_fhicor[static_cast<size_t>(k)]), 0.5f);
        }
    }
    // The list may end for one of two reasons: its last entry is no stronger than 0.5, or it has
    // reached ten entries. A blank line must follow in either case.
    const bool stoppedWeak =
        std::fabs(r[0].m_fhicor[static_cast<size_t>(r[0].m_nhicor - 1)]) <= 0.5f;
    EXPECT_TRUE(stoppedWeak || r[0].m_nhicor == 10);
    EXPECT_EQ(gOut[static_cast<size_t>(head + 1 + r[0].m_nhicor)], "");
}

TEST_F(ZentaSampleLS, ABadComponentArgumentThrowsBeforeAnyOutput) {
    Recovery rc(0, 0.0, 0.0);
    // With a single component, index 1 is just past the end, and -3 is just below -2, the lowest
    // value with a meaning.
    for (int ic : {1, -3}) {
        // The marker 77 shows that the record is not touched before the argument is rejected.
        r[0].m_istatus = 77;
        try {
            run(&rc.start, ic);
            ADD_FAILURE() << ic;
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), (2010 << 16) | 1);
        }
        EXPECT_TRUE(gOut.empty());
        EXPECT_EQ(r[0].m_istatus, 77);
    }
}

TEST_F(ZentaSampleLS, TooFewObservationsLeaveTheStartAndTheModel) {
    Recovery rc(0, 0.0, 0.0);
    // One observation fewer than free parameters is the closest case that must be refused.
    zentaLSQueues()[0].resize(19);  // 20 free parameters
    const SampCompound before = rc.start;
    ASSERT_EQ(run(&rc.start, 0), -1);
    const std::vector<std::string> want = {"",
                                           "W20:Too few reflections for orientation refinement.",
                                           "W21:A smaller strong-reflection threshold might help."};
    // Comparing the whole listing also proves that nothing follows the warning: neither settings
    // nor statistics are listed.
    EXPECT_EQ(gOut, want);
    EXPECT_EQ(r[0].m_istatus, 3);
    EXPECT_EQ(r[0].m_nlsinput, 19);
    EXPECT_EQ(r[0].m_nrefl, 19);
    double cell[6];
    // The record must describe the start even though nothing was refined, so the expected cell is
    // taken from the copy made before the call.
    geoGetCell(before.sc_ori(0, 0).cort(), cell);
    for (int p = 0; p < 6; ++p) EXPECT_FLOAT_EQ(r[0].m_cell[p], static_cast<float>(cell[p]));
    EXPECT_FLOAT_EQ(r[0].m_vol, static_cast<float>(geoVolume(cell)));
    EXPECT_FLOAT_EQ(r[0].m_detpar[0], static_cast<float>(-before.sc_ori(0, 0).dx()));
    // Compared exactly: converting the matrix to a cell and back would already change the last
    // digits.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(rc.start.sc_ori(0, 0).ort().az(i), before.sc_ori(0, 0).ort().az(i));
    EXPECT_EQ(rc.start.sc_ori(0, 0).dd(), before.sc_ori(0, 0).dd());
}

TEST_F(ZentaSampleLS, AShortComponentIsHeldWhileTheOtherRefinesDuringIntegration) {
    Recovery rc(kZerosHeld, 0.0, 0.0, 2);
    // Five observations against 12 parameters make component 2 too short, while component 1 keeps
    // its full queue and can refine.
    zentaLSQueues()[1].resize(5);  // component 2 has 12 free parameters of its own
    // held, it must start right: its observations still count
    rc.start.sc_pori(0, 1)->setMatrix(rc.truth.sc_ori(0, 1).ort());
    const SampCompound before = rc.start;
    ASSERT_EQ(run(&rc.start, -2, DURING_INTEGRATION), 0);
    ASSERT_GE(gOut.size(), 3u);
    EXPECT_EQ(gOut[0], "");
    EXPECT_EQ(gOut[1], "W20:Too few reflections for orientation refinement of component 2.");
    EXPECT_EQ(gOut[2], "W21:A smaller strong-reflection threshold might help.");
    EXPECT_LE(r[0].m_istatus, 1);
    // The status is kept per component: 3 marks the held one, although the call as a whole
    // returned 0.
    EXPECT_EQ(r[1].m_istatus, 3);
    EXPECT_NEAR(r[0].m_cell[0], kTriclinic[0], 1e-4);
    // the held component keeps its cell and orientation
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(rc.start.sc_ori(0, 1).ort().az(i), before.sc_ori(0, 1).ort().az(i), 1e-12);
    // The count in the heading includes the 5 observations of the held component, since they still
    // enter the fit. The heading comes right after the blank line and the two warning lines, at
    // index 3.
    EXPECT_EQ(lineOf("Orientation LS for Sample 1 of 1, all components, separate cells (" +
                     std::to_string(zentaLSGetQueueSize(0) + 5) + " input reflections)..."),
              3);
}

TEST_F(ZentaSampleLS, AShortComponentIsHeldAsItCameInAGlobalRefinement) {
    // a result file must not read as refined what the data did not determine
    Recovery rc(kZerosHeld, 0.0, 0.0, 2);
    zentaLSQueues()[1].resize(5);
    rc.start.sc_pori(0, 1)->setMatrix(rc.truth.sc_ori(0, 1).ort());
    const SampCompound before = rc.start;
    // Filled by the call with one flag per component. The run helper does not pass this argument,
    // so the function is called directly here.
    bool held[8] = {};
    ASSERT_EQ(zentaSampleLS(GLOBAL_UNCONSTRAINED, -2, 0, &rc.start, pixpercm, 0.0f, 1, 0, r.data(),
                            &sim, putStr, putLine, putWarn, held),
              0);
    ASSERT_GE(gOut.size(), 3u);
    EXPECT_EQ(gOut[1], "W20:Too few reflections for orientation refinement of component 2.");
    EXPECT_EQ(gOut[2], "W21:A smaller strong-reflection threshold might help.");
    EXPECT_FALSE(held[0]);
    EXPECT_TRUE(held[1]);
    // the first refined
    EXPECT_LE(r[0].m_istatus, 1);
    EXPECT_NEAR(r[0].m_cell[0], kTriclinic[0], 1e-4);
    EXPECT_GT(r[0].m_cellesd[0], 0.0f);
    // the second as it came, to the bit, its detector corrections too, and its record so
    const Orientation& o = rc.start.sc_ori(0, 1);
    const Orientation& came = before.sc_ori(0, 1);
    // Exact equality is required here, while the test during integration allows 1e-12 for the
    // matrix.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(o.ort().az(i), came.ort().az(i));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(o.cdetpar()[i], came.cdetpar()[i]);
    EXPECT_EQ(r[1].m_istatus, 3);
    double cell[6];
    geoGetCell(came.cort(), cell);
    for (int p = 0; p < 6; ++p) {
        EXPECT_FLOAT_EQ(r[1].m_cell[p], static_cast<float>(cell[p]));
        EXPECT_EQ(r[1].m_cellesd[p], 0.0f);
        EXPECT_EQ(r[1].m_cellesdcor[p], 0.0f);
    }
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r[1].m_ort[i], static_cast<float>(came.ort().az(i)));
    EXPECT_FLOAT_EQ(r[1].m_detpar[0], static_cast<float>(-came.dx()));
    // its cell is listed without deviations, saying why
    const int at = lineOf("Component 1.2(2) cell and ESDs:");
    ASSERT_GE(at, 0);
    ASSERT_LT(static_cast<size_t>(at + 3), gOut.size());
    EXPECT_EQ(gOut[static_cast<size_t>(at + 3)],
              "Component 1.2(2) was held: too few reflections to refine it");
}

TEST_F(ZentaSampleLS, ASingleCellStartsFromTheMeanAndOnlyTheFirstRecordHoldsIt) {
    // three components observed with one cell and detector; the start spreads them around it
    Recovery rc(0, 0.0, 0.0, 3);
    // Offsets of -1, 0 and +1 units are symmetric, so the mean over the three components is truth
    // again. For a these are -0.1, 0 and +0.1, for the distance +5, 0 and -5. Were the solver to
    // start from the first component instead, the starting residual would be large.
    for (int j = 0; j < 3; ++j) {
        Orientation* o = rc.start.sc_pori(0, j);
        o->setMatrix(rc.truth.sc_ori(0, j).ort());
        const double d = j - 1.0;
        xrayc::XCMatrix<double> ort(3, 3, 0, 0);
        xrayc::DVector c(6, 0);
        for (int i = 0; i < 6; ++i) c(i) = kTriclinic[static_cast<size_t>(i)] + 0.1 * d;
        geoABuild(c, 20.0 + 10.0 * j, 40.0, 60.0, &ort);
        o->setMatrix(ort);
        // Recovery has shifted the detector of the start by fixed amounts, which would not average
        // out. The true values are put back before the symmetric offsets are added.
        o->setDetPar(rc.truth.sc_ori(0, j).cdetpar());
        o->detpar().az(0) += 2.0 * d;
        o->detpar().az(2) -= 5.0 * d;
        o->zeros().az(1) += 0.25 * d;
    }
    ASSERT_EQ(run(&rc.start, -1), 0);
    // the mean start is the truth: nothing to improve on
    EXPECT_LT(r[0].m_fstart, 1e-3);
    EXPECT_EQ(r[0].m_ilstype, ALL_SINGLE_CELL);
    EXPECT_NEAR(r[0].m_cell[0], kTriclinic[0], 1e-4);
    EXPECT_GT(r[0].m_vol, 0.0f);
    // The later records leave cell and volume at 0, so the common cell is not reported three
    // times, but their Euler angles are filled because each component has its own orientation.
    for (int c = 1; c < 3; ++c) {
        EXPECT_EQ(r[c].m_vol, 0.0f) << c;
        EXPECT_EQ(r[c].m_volesd, 0.0f) << c;
        for (int p = 0; p < 6; ++p) {
            EXPECT_EQ(r[c].m_cell[p], 0.0f) << c;
            EXPECT_EQ(r[c].m_cellesd[p], 0.0f) << c;
        }
        EXPECT_NE(r[c].m_euler[0], 0.0f);
    }
}

TEST_F(ZentaSampleLS, TheWavelengthShareAddsToTheLengthVariancesOnly) {
    // tetragonal: b is tied to a and shows no deviation of its own
    const std::vector<double> tetra = {10.0, 10.0, 12.0, 90.0, 90.0, 90.0};
    std::vector<ZentaLSResults> got[2];
    // The two runs differ in the wavelength uncertainty alone. The sample is built anew and the
    // generator restarts from the same seed, so observations and noise are identical and any
    // change in the deviations comes from the wavelength.
    for (double relesd : {0.0, 1e-4}) {
        xrayc::frmSetFrameSize(1024, 1024);
        SampCompound s = lsSample(1, 6, 0, tetra);
        s.sc_pori(0, 0)->m_wavel.set("Mo", kWave, kWave, kWave, 0.5, relesd * kWave, 0.0, 0.0);
        s.s_iCompMap(0, 0, 1);
        zentaLSQueueInit(0);
        std::mt19937 rng(7);
        observeMany(s, 0, 5, 0.1, 0.02, &rng);
        ASSERT_EQ(run(&s, 0), 0);
        EXPECT_FLOAT_EQ(r[0].m_wave_relesd, static_cast<float>(relesd));
        got[relesd > 0 ? 1 : 0] = r;
    }
    const ZentaLSResults &a = got[0][0], &b = got[1][0];
    EXPECT_EQ(b.m_cellesd[1], 0.0f);
    for (int p : {0, 2}) {
        // Independent errors add as squares. A relative uncertainty of 1e-4 on a length of 10
        // contributes 0.001, and on the length of 12 it contributes 0.0012.
        const double w = 1e-4 * b.m_cell[p];
        EXPECT_NEAR(b.m_cellesd[p], std::sqrt(a.m_cellesd[p] * a.m_cellesd[p] + w * w),
                    1e-3 * b.m_cellesd[p])
            << p;
    }
    // correlations keep their values
    ASSERT_EQ(a.m_nhicor, b.m_nhicor);
    for (int k = 0; k < a.m_nhicor; ++k)
        EXPECT_NEAR(a.m_fhicor[static_cast<size_t>(k)], b.m_fhicor[static_cast<size_t>(k)], 1e-4);
}

TEST_F(ZentaSampleLS, NoImprovementWritesNothingBackYetLists) {
    // the cell held (axes and angles): weights of 0 leave no cell to determine
    Recovery rc(0x40 | 0x80, 0.0, 0.0);
    // With weights of 0 the objective is 0 at any parameters, so no step can lower it. The cell
    // must be held by the mask, or the run would end as one whose cell cannot be determined.
    for (auto& q : zentaLSQueues()[0]) q.m_wx = q.m_wy = q.m_wz = 0.0f;  // F stays 0
    const SampCompound before = rc.start;
    ASSERT_EQ(run(&rc.start, 0), 0);
    // The call returns 0 while the status is 2: the run finished without gain. That is not treated
    // as a failure, so the statistics and the cell are still listed.
    EXPECT_EQ(r[0].m_istatus, 2);
    EXPECT_EQ(r[0].m_ffinal, r[0].m_fstart);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(rc.start.sc_ori(0, 0).ort().az(i), before.sc_ori(0, 0).ort().az(i));
    EXPECT_EQ(rc.start.sc_ori(0, 0).dx(), before.sc_ori(0, 0).dx());
    EXPECT_GE(lineOf("Overall statistics for terms in X, Y, and Z:       X               Y         "
                     "      Z"),
              0);
    EXPECT_EQ(lineOf("Least squares couldn't make an improvement"), -1);
    // goodness of fit 0: corrected deviations 0 and four decimals on the lengths
    const int head =
        lineOf("         A         B         C     Alpha      Beta     Gamma           Vol");
    ASSERT_GE(head, 0);
    EXPECT_EQ(gOut[static_cast<size_t>(head + 1)].substr(0, 10), cfmt("%10.4f", r[0].m_cell[0]));
}

TEST_F(ZentaSampleLS, ASolverFailureIsNoSuccess) {
    Recovery rc(0, 0.0, 0.0);
    // One NaN weight is enough: it spreads through the sums into the objective and the normal
    // matrix.
    zentaLSQueues()[0][3].m_wx = std::numeric_limits<float>::quiet_NaN();
    const SampCompound before = rc.start;
    ASSERT_EQ(run(&rc.start, 0), 0);
    // Statuses 0 to 3 have meanings of their own in the other tests, so a solver failure must fall
    // outside them. The exact value is left open.
    ASSERT_TRUE(r[0].m_istatus < 0 || r[0].m_istatus > 3) << r[0].m_istatus;
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(rc.start.sc_ori(0, 0).ort().az(i), before.sc_ori(0, 0).ort().az(i));
    // A failed solve has no usable covariance, so deviations and correlations must read as absent
    // and not keep numbers from a broken matrix.
    for (int p = 0; p < 6; ++p) EXPECT_EQ(r[0].m_cellesd[p], 0.0f);
    EXPECT_EQ(r[0].m_volesd, 0.0f);
    EXPECT_EQ(r[0].m_nhicor, 0);
    ASSERT_GE(gOut.size(), 3u);
    EXPECT_EQ(gOut[gOut.size() - 2], "Least squares couldn't make an improvement");
    char want[64];
    std::snprintf(want, sizeof want, "LS completion codes = %5d%9d", r[0].m_ilskount,
                  r[0].m_istatus);
    EXPECT_EQ(gOut.back(), want);
}

// The "#Filtered" figure of the listing's statistics line; -1 without one.
int listedFiltered() {
    const int h = lineOf(
        "Refinement statistics:   StartingRes      FinalRes     GOF #Cycles #Filtered    Code");
    if (h < 0 || static_cast<size_t>(h + 1) >= gOut.size()) return -1;
    double f0, f1, gof;
    int cycles, filtered, code;
    if (std::sscanf(gOut[static_cast<size_t>(h + 1)].c_str(), "%lf %lf %lf %d %d %d", &f0, &f1,
                    &gof, &cycles, &filtered, &code) != 6)
        return -1;
    return filtered;
}

// The warnings that name a combination of parameters, their first lines.
std::vector<std::string> namedCombinations() {
    std::vector<std::string> v;
    for (const std::string& l : gOut)
        if (l.rfind("W20:WARNING: ", 0) == 0 && l.find(" by the data") != std::string::npos)
            v.push_back(l.substr(4));
    return v;
}

TEST_F(ZentaSampleLS, EveryFilteredCombinationIsNamedAndTheCountAgrees) {
    // The solve filters what its threshold (or its least number) takes; the covariance leaves
    // out only what the data cannot determine at all. Every combination filtered is named.
    struct Case {
        bool onePhi;  // the spots of one phi setting only
        int mask;
        float svd;
        int min;
        int filtered;
        const char* named;  // the first combination named
    };
    // The second and last cases share mask and threshold, under which nothing is filtered; the
    // least number of 1 forces one combination out. The first loses one because a single phi
    // setting leaves the translations poorly fixed, and the third loses two through the free zeros
    // and the coarser threshold.
    const Case kCases[] = {
        {true, kZerosHeld, 1e-6f, 0, 1,
         "WARNING: Y-Center1, Y-Translation1 and Z-Translation1 can hardly be told apart by the "
         "data and were filtered."},
        {false, kZerosHeld, 1e-6f, 1, 1,
         "WARNING: A1, B1, C1, EuOmega1, X-Center1, Y-Center1, Distance1 and Z-Translation1 can "
         "hardly be told apart by the data and were filtered."},
        {false, 0, 1e-4f, 0, 2,
         "WARNING: A1, B1, C1, X-Center1, Distance1, Omega Zero1 and Z-Translation1 can hardly "
         "be told apart by the data and were filtered."},
        {false, kZerosHeld, 1e-6f, 0, 0, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.mask) + " " + std::to_string(c.svd) + " " +
                     std::to_string(c.min));
        gOut.clear();
        Recovery rc(c.mask, 0.1, 0.02);
        if (c.onePhi) {
            ZentaLSReflQueue& q = zentaLSQueues()[0];
            q.erase(std::remove_if(q.begin(), q.end(),
                                   [](const ZentaLSRefl& x) { return x.m_sangles.m_phi != 0.0; }),
                    q.end());
        }
        // Must come after Recovery, whose constructor sets a filter of its own.
        zentalsSetWtAndFilt(2, c.svd, 0.001f, 1.0f, 25, c.min);
        ASSERT_EQ(run(&rc.start, 0), 0);
        const std::vector<std::string> named = namedCombinations();
        EXPECT_EQ(listedFiltered(), c.filtered);
        EXPECT_EQ(r[0].m_nlsfiltered, c.filtered);
        // The listing, the record and the warnings must give the same number, so a combination
        // cannot be filtered without being named.
        ASSERT_EQ(static_cast<int>(named.size()), c.filtered);
        if (c.named != nullptr) {
            EXPECT_EQ(named[0], c.named);
        }
        // each named combination is followed by its advice
        for (size_t i = 0; i + 1 < gOut.size(); ++i) {
            if (gOut[i].rfind("W20:WARNING: ", 0) != 0) continue;
            EXPECT_EQ(gOut[i + 1],
                      "W21:Their standard deviations and correlations may be large; consider "
                      "holding one of them fixed.");
        }
    }
}

TEST_F(ZentaSampleLS, RepeatedSpotsCountOnceAgainstTheFreeParameters) {
    // 20 free parameters; every case holds 200 records
    struct Case {
        size_t distinct;
        int result;
    };
    const Case kCases[] = {{1, -1}, {5, -1}, {19, -1}, {20, 0}};
    for (const Case& c : kCases) {
        gOut.clear();
        Recovery rc(0, 0.0, 0.0);
        ZentaLSReflQueue& q = zentaLSQueues()[0];
        // The largest index taken below is 19 * 7 = 133, so 200 records are enough for every case.
        ASSERT_GE(q.size(), 200u);
        ZentaLSReflQueue repeated;
        // The remainder cycles through the distinct spots. With 5 of them, entries 0, 7, 14, 21
        // and 28 are each repeated 40 times; with 20, each occurs 10 times.
        for (size_t k = 0; k < 200; ++k) repeated.push_back(q[(k % c.distinct) * 7]);
        q = repeated;
        const SampCompound before = rc.start;
        ASSERT_EQ(run(&rc.start, 0), c.result) << c.distinct;
        if (c.result == 0) continue;
        EXPECT_EQ(r[0].m_istatus, 3);
        // The input count includes the repeats, although the test for enough reflections counts
        // distinct spots.
        EXPECT_EQ(r[0].m_nlsinput, 200);
        EXPECT_EQ(lineOf("W20:Too few reflections for orientation refinement."), 1) << c.distinct;
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(rc.start.sc_ori(0, 0).ort().az(i), before.sc_ori(0, 0).ort().az(i));
    }
}

TEST_F(ZentaSampleLS, ACellTheDataCannotDetermineIsNoResult) {
    struct Case {
        bool plane;  // spots of l = 0 alone (nothing fixes c* off the a*b* plane), else weights
                     // of 0 (the data fix nothing)
        ZentaLSResultsType type;
        const char* names;  // the constants named
    };
    // In the first case every spot has l = 0, which leaves a and b measurable and c undetermined,
    // so C1 alone is named. With weights of 0 all six constants are named.
    const Case kCases[] = {
        {true, GLOBAL_UNCONSTRAINED, "C1"},
        {false, GLOBAL_CONSTRAINED, "A1, B1, C1, Alpha1, Beta1 and Gamma1"},
        {false, DURING_INTEGRATION, "A1, B1, C1, Alpha1, Beta1 and Gamma1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.plane ? "plane " : "no weight ") + std::to_string(c.type));
        gOut.clear();
        Recovery rc(kZerosHeld, 0.0, 0.0);
        ZentaLSReflQueue& q = zentaLSQueues()[0];
        if (c.plane)
            q.erase(std::remove_if(q.begin(), q.end(),
                                   [](const ZentaLSRefl& x) { return x.m_int_indices(2) != 0; }),
                    q.end());
        else
            for (ZentaLSRefl& x : q) x.m_wx = x.m_wy = x.m_wz = 0.0f;
        // Well above the 18 free parameters, so the refusal below is due to the kind of data and
        // not to the check for too few reflections.
        ASSERT_GE(q.size(), 40u);
        const SampCompound before = rc.start;
        // The result -2 with status 4 is distinct from -1 with status 3, which stands for too few
        // reflections.
        EXPECT_EQ(run(&rc.start, 0, c.type), -2);
        EXPECT_EQ(r[0].m_istatus, 4);
        EXPECT_EQ(gOut.back(),
                  std::string("W21:The data cannot determine the unit cell constants ") + c.names +
                      "; the refinement is not used.");
        // a global refinement names what it filtered first
        EXPECT_EQ(namedCombinations().empty(), c.type <= LOCAL_AVERAGE);
        // no cell with its deviations is listed, nothing is written back
        EXPECT_EQ(
            lineOf("         A         B         C     Alpha      Beta     Gamma           Vol"),
            -1);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(rc.start.sc_ori(0, 0).ort().az(i), before.sc_ori(0, 0).ort().az(i));
    }
}

TEST_F(ZentaSampleLS, TheRefinedQVectorsReplaceTheSamplesOwn) {
    Recovery rc(kZerosHeld | 0x20000 | 0x40000, 0.0, 0.0);  // both Q-vectors held
    auto& smp = rc.start.m_Sample[0];
    smp.m_nSatIndices = 2;
    // Deliberately wrong: the call must replace it by 3 main indices plus 2 satellite indices,
    // which is 5.
    smp.m_nTotIndices = 9;  // whatever it held
    smp.m_SSubsystem[0].m_q[0].assign(xrayc::DVector(3, 0, 0.25, 0.0, 0.0));
    smp.m_SSubsystem[0].m_q[1].assign(xrayc::DVector(3, 0, 0.0, 0.5, 0.125));
    ASSERT_EQ(run(&rc.start, 0), 0);
    ASSERT_LE(r[0].m_istatus, 1);
    EXPECT_EQ(rc.start.s_nSatIndices(0), 2);
    EXPECT_EQ(rc.start.s_nTotIndices(0), 5);
    EXPECT_EQ(rc.start.m_Sample[0].m_SSubsystem[0].m_q[1].az(1), 0.5);
    EXPECT_EQ(r[0].m_nqvec, 2);
    // Field and heading count from 0, so m_qvec1 and Q-vector1 are the second vector. The
    // components 0.25, 0.5 and 0.125 are exact in binary, which allows comparison without a
    // tolerance.
    EXPECT_EQ(r[0].m_qvec1[2], 0.125f);
    EXPECT_GE(
        lineOf("Q-vector1:                    " + cfmt("%9.6lf%12.6lf%12.6lf", 0.0, 0.5, 0.125)),
        0);
}

TEST_F(ZentaSampleLS, ListsConstraintNotesSettingsAndStatistics) {
    struct Case {
        int ncomp, mask, verb;
    };
    // The first case lists in full detail, the second has two components tied by constraints, and
    // the last has verbosity 0, where the listing ends after the settings.
    const Case kCases[] = {{1, 0, 3}, {2, 0x400 | 0x2000, 1}, {1, 0, 0}};
    for (const auto& c : kCases) {
        gOut.clear();
        Recovery rc(c.mask, 0.0, 0.0, c.ncomp);
        // Called after Recovery so that the listed frame size and width are these values and not
        // the 1024 by 1024 used to make the observations.
        zentaLSInit(0.25f, 512, 512);
        ASSERT_EQ(run(&rc.start, c.ncomp == 1 ? 0 : -2, GLOBAL_UNCONSTRAINED, c.verb), 0);
        const int n = zentaLSGetQueueSize(0) + zentaLSGetQueueSize(1);
        // A cursor through the listing: taking the lines one after another also proves their order
        // and that nothing stands between them.
        size_t i = 0;
        if (c.ncomp == 1) {
            EXPECT_EQ(gOut[i++],
                      "Orientation LS for Sample 1 of 1, component 1 in sample, 1 in "
                      ".krp/.spin file (" +
                          std::to_string(n) + " input reflections)...");
        } else {
            EXPECT_EQ(gOut[i++],
                      "Orientation LS for Sample 1 of 1, all components, separate "
                      "cells (" +
                          std::to_string(n) + " input reflections)...");
            // The mask names a constraint on component 3, which this sample does not have. The
            // note about it is still listed, and the warning then says it will be ignored.
            const std::vector<std::string> notes = {
                "Component 3 (in sample) orientation is relative to that of component 1",
                "Component 2 (in sample) unit cell constants are constrained to those of "
                "component 1",
                "",
                "W20:WARNING: sample has only 2 components.",
                "W21:Constraints above for higher-numbered components will be ignored.",
                ""};
            for (const auto& s : notes) EXPECT_EQ(gOut[i++], s);
        }
        const std::vector<std::string> settings = {
            "",
            "Frame rows, columns:                512  512",
            "Frame width (deg):                     0.250",
            "Relative SVD-filter threshold:     0.0000010",
            "Starting gradient-expansion term:  0.0010000",
            "Weighting multiplier for Z terms:  1.0000000",
            "Minimum elements to filter:                0",
            "Maximum number of LS cycles:              25",
            "Vertical tilt of beam (deg):          0.0000",
            "Individual reflection weights will be used in the refinement",
            "",
            "Wavelength, relative uncertainty:  0.7107300,  0.0000000"};
        for (const auto& s : settings) EXPECT_EQ(gOut[i++], s) << c.ncomp;
        // At verbosity 0 the cursor must have reached the end, so warnings and statistics are
        // absent too.
        if (c.verb == 0) {
            EXPECT_EQ(i, gOut.size());
            continue;
        }
        EXPECT_GE(lineOf("Reflection Summary:"), 0);
        EXPECT_GE(lineOf("Crystal system constraint:            1  (Triclinic)"), 0);
        if (c.mask == 0) {
            EXPECT_GE(lineOf("Parameter constraint mask:            0  (0 = 0[hex])"), 0);
        } else {
            // The two bits add up as 0x400 + 0x2000 = 1024 + 8192 = 9216, and each gets an
            // explanatory line below, indented by 37 blanks.
            const int m = lineOf("Parameter constraint mask:         S2H3  (9216 = 2400[hex])");
            ASSERT_GE(m, 0);
            EXPECT_EQ(gOut[static_cast<size_t>(m + 1)],
                      std::string(37, ' ') + "S2: Soft Constraint, Component 2->1");
            EXPECT_EQ(gOut[static_cast<size_t>(m + 2)],
                      std::string(37, ' ') + "H3: Hard Constraint, Component 3->1");
        }
        const int st = lineOf(
            "Refinement statistics:   StartingRes      FinalRes     GOF #Cycles "
            "#Filtered    Code");
        ASSERT_GE(st, 0);
        const std::string label = c.ncomp == 1 ? "    " : "All:";
        char buf[256];
        // The label part takes 16 + 4 + 2 = 22 characters and the two residuals 14 each, so they
        // fill columns 22 to 49. Those are left out of the comparison, because rounding to float
        // may change their last digit; the columns from 50 on are compared.
        std::snprintf(buf, sizeof buf, "                %s  %14.5e%14.5le%8.2lf%8d%10d%8d",
                      label.c_str(), static_cast<double>(r[0].m_fstart),
                      static_cast<double>(r[0].m_ffinal), static_cast<double>(r[0].m_gof),
                      r[0].m_ilskount, r[0].m_nlsfiltered, r[0].m_istatus);
        // the record keeps single precision; compare the fixed columns
        EXPECT_EQ(gOut[static_cast<size_t>(st + 1)].substr(0, 22), std::string(buf).substr(0, 22));
        EXPECT_EQ(gOut[static_cast<size_t>(st + 1)].substr(50), std::string(buf).substr(50));
        if (c.ncomp == 2) {
            // With two components each gets a line of its own below the total, labelled with
            // sample, component and number in the file.
            EXPECT_EQ(gOut[static_cast<size_t>(st + 2)].substr(0, 22), "             1.1(1):  ");
            EXPECT_EQ(gOut[static_cast<size_t>(st + 3)].substr(0, 22), "             1.2(2):  ");
            EXPECT_EQ(gOut[static_cast<size_t>(st + 4)], "");
        } else {
            EXPECT_EQ(gOut[static_cast<size_t>(st + 2)], "");
            // verbosity 3: the starting errors, rotation in frames
            EXPECT_EQ(gOut[static_cast<size_t>(st + 3)],
                      "Positional errors (before refinement):       ErrX    ErrY    ErrZ    RmsX"
                      "    RmsY    RmsZ");
            EXPECT_GE(lineOf("Orientation ('UB') matrix:"), 0);
            // tiny deviations: five decimals on the lengths
            const int h = lineOf(
                "         A         B         C     Alpha      Beta     Gamma   "
                "        Vol");
            ASSERT_GE(h, 0);
            // The columns are 10 wide, so the first length starts at 0 and alpha at 30. The
            // lengths gain a fifth decimal when their deviations are tiny, while the angles stay
            // at four.
            EXPECT_EQ(gOut[static_cast<size_t>(h + 1)].substr(0, 10),
                      cfmt("%10.5f", r[0].m_cell[0]));
            EXPECT_EQ(gOut[static_cast<size_t>(h + 1)].substr(30, 10),
                      cfmt("%10.4f", r[0].m_cell[3]));
        }
    }
}

}  // namespace
