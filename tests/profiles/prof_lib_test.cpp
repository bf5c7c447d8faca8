/*
 * Exercises Profile, a box of float voxels addressed by signed z, y, x offsets from its centre,
 * from construction through interpolation, statistics, smearing, despiking and masks. Scalar
 * arguments come in z, y, x order, while the vector results and the XYZ calls put x first.
 * PROF_EMPTY marks an excluded voxel, and many cases check how a method steps round it. The
 * default half widths and the smear widths are shared by the whole class, so a test sets them
 * before making boxes or starting threads, and the fixture puts them back. The thread tests run
 * the same work on a pool and on the calling thread and demand exactly equal floats.
 */
#include "profiles/prof_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "xrayc/err_lib.h"
#include "xrayc/thr_lib.h"

namespace {

// Restores the class-wide settings a test changes.
class ProfileTest : public ::testing::Test {
  protected:
    // Runs after each test, even one ended early by a failed ASSERT. Without it a changed box size
    // or smear width would carry over into later tests, which assume half widths 4, 7, 7 and unit
    // smear.
    void TearDown() override {
        Profile::setDefaultSize(4, 7, 7);
        Profile::setSmear(1.0f, 1.0f, 1.0f);
    }
};

// Adds in double so that rounding does not build up over the 2025 voxels of a default box. Unlike
// Profile::sum it does not skip PROF_EMPTY, so it suits only boxes without excluded voxels.
float total(const Profile& p) {
    double s = 0;
    for (const float v : p) s += v;
    return static_cast<float>(s);
}

// ---------------------------------------------------------------- shape

TEST_F(ProfileTest, DefaultBoxFollowsTheClassHalfWidthsAndCopiesKeepTheirOwnShape) {
    Profile p;
    EXPECT_EQ(p.nsections(), 9);
    EXPECT_EQ(p.nrows(), 15);
    EXPECT_EQ(p.ncolumns(), 15);
    EXPECT_EQ(p.profzorig(), -4);
    EXPECT_EQ(p.profxorig(), -7);
    p(4, -7, 7) = 3.0f;  // the last plane, first row, last column
    // Storage runs fastest along z, then y, then x. Offsets (4, -7, 7) become indices 8, 0 and 14,
    // so the element is 8 + 9 * (0 + 15 * 14) = 1898.
    EXPECT_EQ(p.data()[8 + 9 * (0 + 15 * 14)], 3.0f);

    Profile::setDefaultSize(2, 3, 1);
    int nz, ny, nx;
    Profile::getDefaultDim(&nz, &ny, &nx);
    // Half widths 2, 3, 1 give 2h + 1 = 5, 7, 3 voxels; packing them as decimal digits checks all
    // three and their order at once.
    EXPECT_EQ(nz * 100 + ny * 10 + nx, 573);
    xrayc::DVector dim;
    Profile::getDefaultDimXYZ(&dim);
    EXPECT_EQ(dim(0), 3);
    EXPECT_EQ(dim(2), 5);
    Profile q;
    EXPECT_EQ(q.profzhalf(), 2);
    EXPECT_EQ(q.profxhalf(), 1);

    // assignment takes the other box's shape and contents
    q = p;
    EXPECT_EQ(q.profyhalf(), 7);
    EXPECT_EQ(q(4, -7, 7), 3.0f);
    // Writing to the assigned box must leave the source alone: the two share no storage.
    q(0, 0, 0) = 1.0f;
    EXPECT_EQ(p(0, 0, 0), 0.0f);
    Profile c(q);
    EXPECT_EQ(c.profxhalf(), 7);
    EXPECT_EQ(c(0, 0, 0), 1.0f);
    c = 2.5f;
    EXPECT_EQ(total(c), 2.5f * 9 * 15 * 15);

    xrayc::IVector half;
    c.profhalfXYZ(&half);
    EXPECT_EQ(half(0), 7);
    EXPECT_EQ(half(2), 4);
    // The faces themselves belong to the box; anything past the half width, even 4.01 against 4,
    // does not.
    EXPECT_TRUE(c.isInside(4.0f, -7.0f, 7.0f));
    EXPECT_FALSE(c.isInside(4.01, 0.0, 0.0));
}

TEST_F(ProfileTest, SmearSettingsTakeXyzVectorsInThatOrder) {
    xrayc::DVector v(3, 0, 1.5, 2.0, 2.5);
    // The vector is x, y, z, whereas setSmear takes z, y, x. Three different values are used so
    // that a swapped pair of axes would fail.
    Profile::setSmearXYZ(v);
    EXPECT_FLOAT_EQ(Profile::m_xsmear, 1.5f);
    EXPECT_FLOAT_EQ(Profile::m_ysmear, 2.0f);
    EXPECT_FLOAT_EQ(Profile::m_zsmear, 2.5f);
    Profile p(0.0f, 1, 1, 1);
    xrayc::FVector s;
    p.profsmearXYZ(&s);
    EXPECT_FLOAT_EQ(s(2), 2.5f);
}

// ---------------------------------------------------------------- interpolation

// Trilinear interpolation reproduces any multilinear function exactly.
float multilinear(float z, float y, float x) {
    // The product term matters: adding up three separate one-axis interpolations would reproduce
    // the linear terms too, but not this one.
    return 1.0f + 2.0f * z + 3.0f * y - x + 0.5f * z * y * x;
}

TEST_F(ProfileTest, InterpReproducesMultilinearDataUpToTheFacesAndRefusesBeyond) {
    Profile p(0.0f, 2, 3, 4);
    for (int x = -4; x <= 4; ++x)
        for (int y = -3; y <= 3; ++y)
            for (int z = -2; z <= 2; ++z) p(z, y, x) = multilinear(z, y, x);
    struct Case {
        float z, y, x;
        bool inside;
    };
    // At +half there is no voxel beyond to interpolate towards, so the last cell has to be used
    // with fraction 1 instead of a read past the end. The NaN case needs a range test that fails
    // on NaN: one that only asks whether the position is below or above the limits would let it
    // through.
    const Case kCases[] = {
        {0.25f, -1.5f, 3.7f, true},         {2.0f, 3.0f, 4.0f, true},     // +half: the edge voxel
        {-2.0f, -3.0f, -4.0f, true},        {0.0005f, 0.0f, 0.0f, true},  // -half; just above 0
        {-0.3f, 2.999f, -3.2f, true},       {2.0001f, 0.0f, 0.0f, false},
        {0.0f, 0.0f, -4.0001f, false},      {0.0f, 3.0001f, 0.0f, false},
        {std::nanf(""), 0.0f, 0.0f, false},
    };
    for (const Case& c : kCases) {
        // Recognisable start values show that a refused position leaves both outputs untouched.
        // The threshold of -1e30 lies below every corner, so an accepted position must report
        // fraction 1.
        float val = -123.0f, frac = -456.0f;
        EXPECT_EQ(p.interp(c.z, c.y, c.x, -1e30f, &val, &frac), c.inside) << c.z << c.y << c.x;
        if (c.inside) {
            EXPECT_NEAR(val, multilinear(c.z, c.y, c.x), 1e-4) << c.z << " " << c.y << " " << c.x;
            EXPECT_FLOAT_EQ(frac, 1.0f);
        } else {
            EXPECT_EQ(val, -123.0f);
            EXPECT_EQ(frac, -456.0f);
        }
    }
}

TEST_F(ProfileTest, InterpMaskFractionIsTheWeightOnCornersAboveTheThreshold) {
    Profile p(0.0f, 1, 2, 3);
    for (int x = -3; x <= 3; ++x)
        for (int y = -2; y <= 2; ++y)
            for (int z = -1; z <= 1; ++z) p(z, y, x) = static_cast<float>(x);
    struct Case {
        float x, thresh, frac;
    };
    // at x = 1.25 the corners x = 1 and x = 2 weigh 0.75 and 0.25
    const Case kCases[] = {{1.25f, 5.0f, 0.0f},  {1.25f, 0.0f, 1.0f}, {1.25f, 1.5f, 0.25f},
                           {1.25f, 1.0f, 0.25f},  // strictly above: a corner at 1 does not count
                           {3.0f, 2.5f, 1.0f},    // +half: the last cell, fraction 1
                           {-3.0f, -2.5f, 0.0f}};
    for (const Case& c : kCases) {
        float val = 0, frac = -1;
        // The data vary along x only, and the weights along z and y add up to 1, so the odd z and
        // y positions must not change the result. At x = -3 the whole weight falls on the corner
        // of value -3, which is not above -2.5, hence fraction 0.
        ASSERT_TRUE(p.interp(0.4f, -0.7f, c.x, c.thresh, &val, &frac));
        EXPECT_NEAR(val, c.x, 1e-5);
        EXPECT_NEAR(frac, c.frac, 1e-6) << c.x << " " << c.thresh;
    }
}

// ---------------------------------------------------------------- Gaussian and figure of merit

TEST_F(ProfileTest, GaussianFillOfTheDefaultBox) {
    Profile g;
    g.fillGaussian();
    EXPECT_NEAR(total(g), 1.0f, 1e-5);
    // exp(-4 r^2) over the 9 x 15 x 15 box sums to 1 / 0.0076994667
    EXPECT_NEAR(g(0, 0, 0), 0.0076994667f, 1e-8);
    // A face centre has scaled radius 1, so its value is the peak times exp(-4): 0.0076994667 *
    // 0.0183156 = 0.00014102. The x face at -7 must agree, because each axis is scaled by its own
    // half width.
    EXPECT_NEAR(g(4, 0, 0), 0.00014102065f, 1e-9);  // the ellipsoid touches each face
    EXPECT_NEAR(g(0, 0, -7), g(4, 0, 0), 1e-9);
    for (const float v : g) EXPECT_LE(v, g(0, 0, 0));
    // The corners have squared radius 3. The exponential there would be tiny but not zero, so
    // exact zeros mean that these voxels are cut off.
    for (int z : {-4, 4})
        for (int y : {-7, 7})
            for (int x : {-7, 7}) EXPECT_EQ(g(z, y, x), 0.0f);
}

TEST_F(ProfileTest, FigureOfMeritAgainstTheIdealGaussian) {
    Profile g;
    g.fillGaussian();
    EXPECT_NEAR(g.fm(), 1.0, 1e-6);

    // negative corners: the correlation 0.99336998 shrinks by (P + Q) / P = 0.984
    Profile n(g);
    // Eight corners at -0.002 make Q = -0.016 against P = 1, the sum of the normalised Gaussian.
    // The factor is 0.984, and 0.99336998 * 0.984 = 0.97747606.
    for (int z : {-4, 4})
        for (int y : {-7, 7})
            for (int x : {-7, 7}) n(z, y, x) = -0.002f;
    EXPECT_NEAR(n.fm(), 0.97747606, 2e-6);

    Profile neg(g);
    // With every value negated P is 0 and the shrink factor (P + Q) / P has no meaning, so it must
    // be left out.
    for (float& v : neg) v = -v;  // no positive signal: the bare correlation
    EXPECT_NEAR(neg.fm(), -1.0, 1e-6);

    // A constant box has no variance and an excluded one has no voxels. Either would make the
    // correlation 0 / 0, and the agreed result is 0.
    Profile flat(0.5f, 4, 7, 7);
    EXPECT_EQ(flat.fm(), 0.0);
    Profile empty(PROF_EMPTY, 4, 7, 7);
    EXPECT_EQ(empty.fm(), 0.0);

    // a box of another size is compared with its own ideal
    Profile small(0.0f, 1, 2, 2);
    small.fillGaussian();
    EXPECT_NEAR(small.fm(), 1.0, 1e-6);
}

// Results of one thread in call order; got[k] belongs to shape k % 3.
struct FmJob {
    std::vector<double> got;
};

const int kFmShapes[3][3] = {{3, 5, 6}, {2, 4, 4}, {5, 6, 7}};

// Boxes of three sizes not used elsewhere, so the threads race to build their ideals.
Profile fmBox(int shape) {
    const int* h = kFmShapes[shape];
    Profile p(0.0f, h[0], h[1], h[2]);
    int i = 0;
    // Since 37 and 11 share no factor, the values run through -2 to 8 in a scattered, repeatable
    // order. The negative ones bring the shrink factor into play as well as the correlation.
    for (float& v : p) v = static_cast<float>((i++ * 37) % 11) - 2.0f;
    p(0, 0, 0) = 30.0f;
    return p;
}

// Each call builds its own boxes, so the threads share nothing but what the class itself keeps.
// All of them start with shape 0 and so ask for the same ideal at nearly the same time.
void fmJob(void* arg) {
    auto* job = static_cast<FmJob*>(arg);
    Profile boxes[3] = {fmBox(0), fmBox(1), fmBox(2)};
    for (int k = 0; k < 30; ++k) job->got.push_back(boxes[k % 3].fm());
}

TEST_F(ProfileTest, FigureOfMeritOnSevenThreadsMatchesOneThread) {
    constexpr int kWorkers = 6;
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(kWorkers, false, false));
    std::vector<FmJob> jobs(kWorkers + 1);
    // Pool thread j - 1 takes jobs[j] and the calling thread takes jobs[0], which makes seven. The
    // vector has its full size before any address is handed out, because growing it would move the
    // jobs under the running threads.
    for (int j = 1; j <= kWorkers; ++j) xrayc::thrRunTaskInPool(j - 1, fmJob, &jobs[j]);
    fmJob(&jobs[0]);
    xrayc::thrWaitForTasksInPool(0, kWorkers);
    xrayc::thrTerminateGlobalThreadPool();
    double want[3];
    for (int s = 0; s < 3; ++s) {
        // Computed only after the pool is gone. Calling fm() on these shapes beforehand would
        // build their ideals early and leave the threads nothing to race for.
        want[s] = fmBox(s).fm();
        EXPECT_GT(want[s], 0.0);
        EXPECT_LT(want[s], 1.0);
    }
    for (int j = 0; j <= kWorkers; ++j) {
        ASSERT_EQ(jobs[j].got.size(), 30u);
        for (int k = 0; k < 30; ++k) EXPECT_EQ(jobs[j].got[k], want[k % 3]) << j << " " << k;
    }
}

// ---------------------------------------------------------------- sums and moments

// A 3 x 3 x 3 box: 4 at the centre, 2 one plane up, 1 one row up, -1 one column over and
// one excluded corner.
Profile smallBox() {
    Profile p(0.0f, 1, 1, 1);
    p(0, 0, 0) = 4.0f;
    p(1, 0, 0) = 2.0f;
    p(0, 1, 0) = 1.0f;
    p(0, 0, 1) = -1.0f;
    p(-1, -1, -1) = PROF_EMPTY;
    return p;
}

TEST_F(ProfileTest, SumAndNormalizeCountVoxelsAtOrAboveTheThreshold) {
    const Profile p = smallBox();
    EXPECT_FLOAT_EQ(p.sum(0.5f, false), 7.0f);
    EXPECT_FLOAT_EQ(p.sum(1.0f, false), 7.0f);   // at the threshold counts
    // A relative threshold is multiplied by the peak: 0.5 * 4 = 2 keeps the voxels 4 and 2 and
    // drops the 1.
    EXPECT_FLOAT_EQ(p.sum(0.5f, true), 6.0f);    // 0.5 of the peak 4
    EXPECT_FLOAT_EQ(p.sum(-5.0f, false), 6.0f);  // the excluded voxel never counts
    EXPECT_FLOAT_EQ(p.sum(100.0f, false), 0.0f);

    Profile n = p;
    // The return value is the sum at or above the threshold, and every present voxel is divided by
    // it, even those that did not count. The excluded marker must not be scaled, or it would no
    // longer be recognised.
    EXPECT_FLOAT_EQ(n.normalize(0.5f, false), 7.0f);
    EXPECT_FLOAT_EQ(n(0, 0, 0), 4.0f / 7.0f);
    EXPECT_FLOAT_EQ(n(0, 0, 1), -1.0f / 7.0f);  // below the threshold, scaled too
    EXPECT_EQ(n(-1, -1, -1), PROF_EMPTY);
    // After the division the threshold has to be divided by 7 as well to select the same three
    // voxels.
    EXPECT_NEAR(n.sum(0.5f / 7.0f, false), 1.0f, 1e-6);

    Profile u = p;
    // No voxel reaches 100, so the divisor would be 0; the box is left as it was and 0 is
    // returned.
    EXPECT_EQ(u.normalize(100.0f, false), 0.0f);
    for (int i = 0; i < u.nEl(); ++i) EXPECT_EQ(u.data()[i], p.data()[i]);
}

TEST_F(ProfileTest, MomentsAndCentroidAboutTheBoxCentre) {
    const Profile p = smallBox();
    xrayc::FVector m;
    p.moment2(&m, 0.5f);  // weights 4, 2 (z = 1), 1 (y = 1)
    EXPECT_FLOAT_EQ(m(0), 0.0f);
    EXPECT_FLOAT_EQ(m(1), 1.0f / 7.0f);
    EXPECT_FLOAT_EQ(m(2), 2.0f / 7.0f);
    // With no weight above the threshold the result is 0, not 0 / 0.
    p.moment2(&m, 50.0f);
    EXPECT_EQ(m(1), 0.0f);

    xrayc::FVector c;
    p.centroid(&c, 0.5f, false);
    EXPECT_FLOAT_EQ(c(1), 1.0f / 7.0f);
    EXPECT_FLOAT_EQ(c(2), 2.0f / 7.0f);
    // Squaring turns the weights into 16 + 4 + 1 = 21, so the plane at z = 1 contributes 4 / 21
    // and the row at y = 1 contributes 1 / 21.
    p.centroid(&c, 0.5f, true);  // squared weights 16, 4, 1
    EXPECT_FLOAT_EQ(c(1), 1.0f / 21.0f);
    EXPECT_FLOAT_EQ(c(2), 4.0f / 21.0f);
    // -1 at x = 1 enters below a negative threshold: (4 + 2 + 1 - 1) in the divisor
    p.centroid(&c, -2.0f, false);
    EXPECT_FLOAT_EQ(c(0), -1.0f / 6.0f);

    // Only the voxel at z = 1 is let through, so the centroid is that voxel's own position. A mask
    // of zeros removes all the weight and must give 0.
    Profile mask(0.0f, 1, 1, 1);
    mask(1, 0, 0) = 1.0f;
    p.centroid(&c, 0.5f, false, &mask);
    EXPECT_FLOAT_EQ(c(0), 0.0f);
    EXPECT_FLOAT_EQ(c(1), 0.0f);
    EXPECT_FLOAT_EQ(c(2), 1.0f);
    mask = 0.0f;
    p.centroid(&c, 0.5f, false, &mask);
    EXPECT_EQ(c(2), 0.0f);

    Profile other(1.0f, 1, 1, 2);
    EXPECT_THROW(p.centroid(&c, 0.5f, false, &other), xrayc::XCErr);
}

TEST_F(ProfileTest, ExtentsAreSharesOfStorageIndicesAndFaceMaximaRelativeToThePeak) {
    Profile p(0.0f, 1, 2, 3);  // 3 planes, 5 rows, 7 columns
    p(0, 0, 0) = 10.0f;
    p(1, 2, 0) = 4.0f;   // on a z face and a y face
    p(0, 0, -3) = 5.0f;  // on an x face
    // This corner lies on a face of every axis, so the face maxima have to pass over the marker.
    p(-1, -2, 3) = PROF_EMPTY;
    xrayc::FVector ext, face;
    float used = -1, peak = -1;
    // The three voxels at or above 3 cover storage columns 0 to 3, rows 2 to 4 and planes 1 to 2,
    // which gives the shares 4/7, 3/5 and 2/3. Used is their number over 3 * 5 * 7 = 105. The face
    // maxima are 5, 4 and 4 divided by the peak 10.
    p.getExtents(3.0f, &ext, &face, &used, &peak);
    EXPECT_FLOAT_EQ(ext(0), 4.0f / 7.0f);  // columns 0..3
    EXPECT_FLOAT_EQ(ext(1), 3.0f / 5.0f);  // rows 2..4
    EXPECT_FLOAT_EQ(ext(2), 2.0f / 3.0f);  // planes 1..2
    EXPECT_FLOAT_EQ(face(0), 0.5f);
    EXPECT_FLOAT_EQ(face(1), 0.4f);
    EXPECT_FLOAT_EQ(face(2), 0.4f);
    EXPECT_FLOAT_EQ(used, 3.0f / 105.0f);
    EXPECT_EQ(peak, 10.0f);

    // a lone voxel in the last column still gives a share in (0, 1]
    Profile q(0.0f, 1, 1, 1);
    q(1, 1, 1) = 1.0f;
    // The last two outputs are optional and may be null.
    q.getExtents(0.5f, &ext, &face, nullptr, nullptr);
    EXPECT_FLOAT_EQ(ext(0), 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(face(2), 1.0f);

    // nothing reaches the threshold: used fraction 0, peak and face maxima still there
    p.getExtents(11.0f, &ext, &face, &used, &peak);
    EXPECT_EQ(used, 0.0f);
    EXPECT_EQ(peak, 10.0f);
    EXPECT_FLOAT_EQ(face(0), 0.5f);
}

// ---------------------------------------------------------------- projection and minification

TEST_F(ProfileTest, ProjectionHoldsTheAxisAndKeepsExcludedValues) {
    Profile p(0.0f, 1, 2, 3);
    p(1, 2, -3) = 5.0f;
    p(0, -2, 3) = 7.0f;
    p(-1, 0, 0) = PROF_EMPTY;
    struct Case {
        int axis, len;
        double want[7];
    };
    // The axes are 0 for x, 1 for y and 2 for z; a number below or above that range is held at the
    // nearest end. The marker is added like any other value, so the column, row or plane holding
    // it shows -9999.
    const Case kCases[] = {
        {0, 7, {5, 0, 0, -9999, 0, 0, 7}},
        {-1, 7, {5, 0, 0, -9999, 0, 0, 7}},
        {1, 5, {7, 0, -9999, 0, 5}},
        {2, 3, {-9999, 7, 5}},
        {7, 3, {-9999, 7, 5}},
    };
    for (const Case& c : kCases) {
        xrayc::DVector out(11, 0);  // wrong length: re-made
        // The fill of 99 would show up in any element that project failed to set.
        out = 99.0;
        p.project(c.axis, &out);
        ASSERT_EQ(out.nEl(), c.len) << c.axis;
        for (int i = 0; i < c.len; ++i) EXPECT_EQ(out(i), c.want[i]) << c.axis << " " << i;
    }
}

TEST_F(ProfileTest, MinifyWithUnitFactorsReproducesAndShiftsMoveEachAxis) {
    Profile p;
    int i = 0;
    for (float& v : p) v = static_cast<float>((i++ * 13) % 17);
    Profile out;
    ASSERT_EQ(p.minify(1, 1, 1, 0, 0, 0, &out, false), 0);
    for (int k = 0; k < p.nEl(); ++k) ASSERT_NEAR(out.data()[k], p.data()[k], 1e-4) << k;
    // In variance mode the weights are squared, and with unit factors and no shift each weight is
    // 1, so the same box must come back.
    ASSERT_EQ(p.minify(1, 1, 1, 0, 0, 0, &out, true), 0);
    for (int k = 0; k < p.nEl(); ++k) ASSERT_NEAR(out.data()[k], p.data()[k], 1e-4) << k;

    // a shift of one output voxel moves the contents one step up that axis
    struct Case {
        float sz, sy, sx;
        int dz, dy, dx;
    };
    const Case kCases[] = {{1, 0, 0, 1, 0, 0}, {0, 1, 0, 0, 1, 0}, {0, 0, 1, 0, 0, 1}};
    for (const Case& c : kCases) {
        ASSERT_EQ(p.minify(1, 1, 1, c.sz, c.sy, c.sx, &out, false), 0);
        EXPECT_NEAR(out(0, 0, 0), p(-c.dz, -c.dy, -c.dx), 1e-4);
        EXPECT_NEAR(out(4, 7, 7), p(4 - c.dz, 7 - c.dy, 7 - c.dx), 1e-4);
        // The first plane, row or column along the shifted axis would have to be read from just
        // outside the box, so it stays 0.
        EXPECT_EQ(out(-4 * c.dz, -7 * c.dy, -7 * c.dx), 0.0f);  // nothing comes from outside
    }

    // The output must already have the size of the input; otherwise the call returns -1 and writes
    // nothing.
    Profile small(0.0f, 1, 1, 1);
    EXPECT_EQ(p.minify(1, 1, 1, 0, 0, 0, &small, false), -1);
    EXPECT_EQ(total(small), 0.0f);
}

TEST_F(ProfileTest, MinifyByTwoAveragesValuesAndSquaresVarianceWeights) {
    // z bins of width 2 centred on the line: bin z = 0 covers [3.5, 5.5) of the 9 planes,
    // z = -2 covers [-0.5, 1.5) with half of it outside, z = -4 lies wholly outside
    Profile ones(1.0f, 4, 7, 7), out;
    ASSERT_EQ(ones.minify(2, 1, 1, 0, 0, 0, &out, false), 0);
    EXPECT_NEAR(out(0, 3, -2), 1.0f, 1e-5);
    // The bin takes all of plane 0 and half of plane 1, which is 1.5 of its width of 2. The part
    // outside counts as zero, so an edge bin is lower even in a uniform box.
    EXPECT_NEAR(out(-2, 3, -2), 0.75f, 1e-5);
    EXPECT_NEAR(out(-4, 3, -2), 0.0f, 1e-5);
    ASSERT_EQ(ones.minify(2, 1, 1, 0, 0, 0, &out, true), 0);
    EXPECT_NEAR(out(0, 3, -2), 0.375f, 1e-5);  // (0.25 + 1 + 0.25) / 4

    // a box of another size uses its own scratch
    Profile odd(1.0f, 2, 2, 3), oddOut(0.0f, 2, 2, 3);
    ASSERT_EQ(odd.minify(1, 2, 1, 0, 0, 0, &oddOut, false), 0);
    // rows of width 2 over 5: y = 0 covers [1.5, 3.5), y = -1 [-0.5, 1.5), y = -2 [-2.5, -0.5)
    EXPECT_NEAR(oddOut(1, 0, 3), 1.0f, 1e-5);
    EXPECT_NEAR(oddOut(1, -1, 3), 0.75f, 1e-5);
    EXPECT_NEAR(oddOut(1, -2, 3), 0.0f, 1e-5);
}

// ---------------------------------------------------------------- listing

std::vector<std::string> gLines;
// Index of the line at which the writer fails; -1 never equals the number of lines, so nothing
// fails. The failing line is not stored, which is why a failure at 2 leaves two lines.
int gFailAt = -1;
int collect(const std::string& line) {
    if (static_cast<int>(gLines.size()) == gFailAt) return 7;
    gLines.push_back(line);
    return 0;
}

TEST_F(ProfileTest, PrintListsSumsAndSectionsScaledToThePeak) {
    Profile p(0.0f, 1, 1, 1);
    p(0, 0, 0) = 2.0f;
    p(1, 0, 0) = -0.25f;
    p(-1, -1, -1) = PROF_EMPTY;
    p(0, 1, 1) = -1.0f;  // -100 after scaling: held at -98
    gLines.clear();
    gFailAt = -1;
    // The peak 2 is printed as 200, so the factor is 100 and -0.25 becomes -25. Scaled values stop
    // at -98 because -99 stands for an excluded voxel. Each value takes three characters, so wide
    // ones touch their neighbours, and two blanks follow each section. The sum is 2 - 0.25 - 1 =
    // 0.75, without the excluded corner.
    ASSERT_EQ(p.print("T", collect, 80, 200.0f), 0);
    const std::vector<std::string> want = {
        "T",
        "Sum = 0.75;   Maximum = 2;   FM = 0.336",
        "!T: Section 1->3",
        "-99  0  0    0  0  0    0  0  0  ",
        "  0  0  0    0200  0    0-25  0  ",
        "  0  0  0    0  0-98    0  0  0  ",
    };
    EXPECT_EQ(gLines, want);

    // the writer's first failure ends the listing with its result
    gLines.clear();
    gFailAt = 2;
    EXPECT_EQ(p.print("T", collect, 80, 200.0f), 7);
    EXPECT_EQ(gLines.size(), 2u);
    gFailAt = -1;
}

TEST_F(ProfileTest, PrintPutsAsManySectionsOnALineAsTheWidthHolds) {
    Profile g;
    g.fillGaussian();
    struct Case {
        int width, groups, sectionsPerLine;
    };
    // A section is 15 * 3 + 2 = 47 characters wide, so 80 holds one and 132 holds two. Width 10
    // holds none, but one is printed all the same, or the listing would never advance. Nine
    // sections in pairs need five groups.
    const Case kCases[] = {{80, 9, 1}, {132, 5, 2}, {10, 9, 1}};
    for (const Case& c : kCases) {
        gLines.clear();
        ASSERT_EQ(g.print("", collect, c.width, 99.0f), 0);
        // One line of sums, then for each group a heading and 15 rows. An empty title gets no line
        // of its own.
        ASSERT_EQ(gLines.size(), static_cast<size_t>(1 + c.groups * 16)) << c.width;
        EXPECT_EQ(gLines[0], "Sum = 1;   Maximum = 0.00769947;   FM = 1");
        EXPECT_EQ(gLines[1], c.sectionsPerLine == 1 ? "!: Section 1->1" : "!: Section 1->2");
        // the centre row of the middle plane: peak 99 in the middle column
        const std::string& row = gLines[1 + 4 / c.sectionsPerLine * 16 + 1 + 7];
        ASSERT_EQ(row.size(), static_cast<size_t>(c.sectionsPerLine * 47));
        // Section 4 is the middle plane. With two sections on a line it is the first of its group,
        // so the offset is 0 * 47 plus seven columns of three characters.
        const int off = (4 % c.sectionsPerLine) * 47 + 7 * 3;
        EXPECT_EQ(row.substr(off, 3), " 99") << row;
    }
}

// ---------------------------------------------------------------- smearing

TEST_F(ProfileTest, PutSmearedSplitsLinearlyWithUnitSmear) {
    Profile p(0.0f, 4, 7, 7), v(0.0f, 4, 7, 7);
    // With unit smear a voxel at distance d weighs 1 - d, so z = 0.3 puts 0.7 on plane 0 and 0.3
    // on plane 1. The variance 4 is shared with the same weights, not their squares: 2.8 and 1.2.
    ASSERT_TRUE(p.putSmeared(false, 0.3f, 0.0f, 0.0f, 10.0f, 4.0f, &v));
    EXPECT_NEAR(p(0, 0, 0), 7.0f, 1e-5);
    EXPECT_NEAR(p(1, 0, 0), 3.0f, 1e-5);
    EXPECT_NEAR(total(p), 10.0f, 1e-5);
    EXPECT_NEAR(v(0, 0, 0), 2.8f, 1e-5);
    EXPECT_NEAR(v(1, 0, 0), 1.2f, 1e-5);
    EXPECT_NEAR(total(v), 4.0f, 1e-5);

    // at the last column every x weight stays on it; just beyond it is refused
    Profile e(0.0f, 4, 7, 7);
    ASSERT_TRUE(e.putSmeared(false, 0.0f, 0.0f, 7.0f, 5.0f, 1.0f, &v));
    EXPECT_NEAR(e(0, 0, 7), 5.0f, 1e-5);
    EXPECT_NEAR(total(e), 5.0f, 1e-5);
    // A position outside the box is refused as a whole: the call returns false and adds nothing,
    // even though 7.01 is within reach of the last column.
    EXPECT_FALSE(e.putSmeared(false, 0.0f, 0.0f, 7.01f, 5.0f, 1.0f, &v));
    EXPECT_FALSE(e.putSmeared(false, -4.5f, 0.0f, 0.0f, 5.0f, 1.0f, &v));
    EXPECT_NEAR(total(e), 5.0f, 1e-5);

    // a 2-D put goes wholly to plane 0 whatever z is given
    Profile f(0.0f, 4, 7, 7);
    ASSERT_TRUE(f.putSmeared(true, 2.7f, 0.5f, 0.0f, 8.0f, 1.0f, nullptr));
    EXPECT_NEAR(f(0, 0, 0), 4.0f, 1e-5);
    EXPECT_NEAR(f(0, 1, 0), 4.0f, 1e-5);
    EXPECT_NEAR(total(f), 8.0f, 1e-5);
}

TEST_F(ProfileTest, PutSmearedUsesTheTentOfTheSmearHalfWidth) {
    // s = 2 at x = 0.5: window -1..2, weights 0.25 0.75 0.75 0.25, norm 2
    Profile::setSmear(1.0f, 1.0f, 2.0f);
    Profile p(0.0f, 1, 1, 2), v(0.0f, 1, 1, 2);
    // A weight is 1 - d / 2, and every share is divided by the norm 2: the value 8 becomes 1, 3,
    // 3, 1 and the variance 16 twice that.
    ASSERT_TRUE(p.putSmeared(false, 0.0f, 0.0f, 0.5f, 8.0f, 16.0f, &v));
    const float want[5] = {0.0f, 1.0f, 3.0f, 3.0f, 1.0f};  // x = -2..2
    for (int x = -2; x <= 2; ++x) {
        EXPECT_NEAR(p(0, 0, x), want[x + 2], 1e-5) << x;
        EXPECT_NEAR(v(0, 0, x), 2.0f * want[x + 2], 1e-5) << x;
    }
    // near the face the outside share is lost: x = 1.5 puts 0.75 and 0.75 of 2 in the box
    Profile q(0.0f, 1, 1, 2);
    // Columns 0, 1 and 2 weigh 0.25, 0.75 and 0.75, while column 3 lies outside with 0.25. The
    // norm remains 2, so 8 * 1.75 / 2 = 7 arrives in the box.
    ASSERT_TRUE(q.putSmeared(false, 0.0f, 0.0f, 1.5f, 8.0f, 0.0f, nullptr));
    EXPECT_NEAR(q(0, 0, 0), 1.0f, 1e-5);
    EXPECT_NEAR(total(q), 7.0f, 1e-5);
}

TEST_F(ProfileTest, FirstContributionReplacesTheExcludedMarker) {
    Profile p(PROF_EMPTY, 2, 2, 2), v(0.0f, 2, 2, 2);
    // Adding to the marker itself would leave about -9996, so the first contribution has to
    // replace it. The second put below adds normally and doubles 3 to 6.
    ASSERT_TRUE(p.putSmeared(false, 0.0f, 0.0f, 0.25f, 4.0f, 1.0f, &v));
    EXPECT_NEAR(p(0, 0, 0), 3.0f, 1e-5);
    EXPECT_NEAR(p(0, 0, 1), 1.0f, 1e-5);
    EXPECT_EQ(p(0, 0, -1), PROF_EMPTY);  // outside the x window 0..1
    EXPECT_EQ(p(1, 0, 0), 0.0f);         // the z window's zero-weight end is touched
    EXPECT_EQ(p(2, 0, 0), PROF_EMPTY);
    ASSERT_TRUE(p.putSmeared(false, 0.0f, 0.0f, 0.25f, 4.0f, 1.0f, &v));
    EXPECT_NEAR(p(0, 0, 0), 6.0f, 1e-5);
}

TEST_F(ProfileTest, SectionPutsKeepOutsideWeightsInTheNorm) {
    Profile p(0.0f, 4, 7, 7), v(0.0f, 4, 7, 7);
    // The fields are y, x, value and variance. NaN and 1e30 cannot be turned into a voxel index,
    // so such points must be dropped before their window is worked out.
    const PutSmearedZPoint pts[] = {
        {0.0f, 7.01f, 10.0f, 2.0f},          // beyond the last column: 0.99 of it stays
        {-3.5f, 2.0f, 4.0f, 1.0f},           // interior: split over two rows
        {0.0f, 8.5f, 100.0f, 1.0f},          // wholly outside: nothing
        {std::nanf(""), 1.0f, 50.0f, 1.0f},  // no position: nothing
        {0.0f, 1.0e30f, 50.0f, 1.0f},
    };
    // Unlike putSmeared, a section put accepts a point just outside the rows or columns and keeps
    // the share that falls inside. The total is therefore 9.9 + 4 = 13.9.
    p.putSmearedZSec(false, pts, 5, 0.0f, &v);
    EXPECT_NEAR(p(0, 0, 7), 9.9f, 1e-5);
    EXPECT_NEAR(v(0, 0, 7), 1.98f, 1e-5);
    EXPECT_NEAR(p(0, -4, 2), 2.0f, 1e-5);
    EXPECT_NEAR(p(0, -3, 2), 2.0f, 1e-5);
    EXPECT_NEAR(total(p), 13.9f, 1e-4);

    // a section beyond the last plane reaches only that plane, with the full values
    Profile q(0.0f, 4, 7, 7);
    // Plane 4 is 0.3 away and would weigh 0.7, yet the full 4 arrives there: along z the outside
    // share is not lost, as it is along rows and columns.
    q.putSmearedZSec(false, pts + 1, 1, 4.3f, &v);
    EXPECT_NEAR(q(4, -4, 2) + q(4, -3, 2), 4.0f, 1e-5);
    EXPECT_NEAR(total(q), 4.0f, 1e-5);
    q.putSmearedZSec(false, pts + 1, 1, 5.6f, &v);  // no plane in reach
    EXPECT_NEAR(total(q), 4.0f, 1e-5);

    // a 2-D section goes to plane 0; a 3-D one splits over planes like putSmeared
    Profile r(0.0f, 4, 7, 7), s(0.0f, 4, 7, 7);
    r.putSmearedZSec(true, pts + 1, 1, -2.5f, nullptr);
    EXPECT_NEAR(r(0, -4, 2), 2.0f, 1e-5);
    r = 0.0f;
    r.putSmearedZSec(false, pts + 1, 1, -2.25f, nullptr);
    ASSERT_TRUE(s.putSmeared(false, -2.25f, -3.5f, 2.0f, 4.0f, 1.0f, nullptr));
    for (int k = 0; k < r.nEl(); ++k) ASSERT_NEAR(r.data()[k], s.data()[k], 1e-6) << k;
    // Plane -2 is 0.25 away and weighs 0.75; row -3 takes half of the value 4.
    EXPECT_NEAR(r(-2, -3, 2), 0.75f * 2.0f, 1e-5);

    Profile wrong(0.0f, 4, 7, 6);
    EXPECT_THROW(p.putSmearedZSec(false, pts, 1, 0.0f, &wrong), xrayc::XCErr);
    EXPECT_THROW(p.putSmeared(false, 0, 0, 0, 1, 1, &wrong), xrayc::XCErr);
}

// Every job owns both its boxes, so the threads never add into the same voxels.
struct SmearJob {
    Profile prof{0.0f, 4, 7, 7};
    Profile var{0.0f, 4, 7, 7};
};

void smearJob(void* arg) {
    auto* job = static_cast<SmearJob*>(arg);
    std::vector<PutSmearedZPoint> pts;
    // Covers a 15 x 15 grid, with y from -7.2 to 6.8 and x from -6.9 to 7.1, so the first row and
    // the last column of points lie just outside and use the edge handling too.
    for (int k = 0; k < 225; ++k)
        pts.push_back({(k % 15) - 7.2f, (k / 15) - 6.9f, 1.0f + k % 7, 0.5f});
    for (int s = 0; s < 9; ++s)
        job->prof.putSmearedZSec(false, pts.data(), 225, s - 4.1f, &job->var);
}

TEST_F(ProfileTest, SectionPutsOnPoolThreadsMatchTheMainThread) {
    // Set before any pool starts, because all threads read these class-wide widths while they
    // smear.
    Profile::setSmear(1.5f, 2.0f, 1.3f);  // wider windows than the scratch's first growth
    SmearJob ref;
    smearJob(&ref);
    for (const int workers : {1, 6}) {
        ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(workers, false, false));
        std::vector<SmearJob> jobs(workers + 1);
        for (int j = 1; j <= workers; ++j) xrayc::thrRunTaskInPool(j - 1, smearJob, &jobs[j]);
        smearJob(&jobs[0]);
        xrayc::thrWaitForTasksInPool(0, workers);
        xrayc::thrTerminateGlobalThreadPool();
        for (const SmearJob& j : jobs) {
            for (int k = 0; k < ref.prof.nEl(); ++k) {
                // Exact equality is fair here: each job adds the same numbers in the same order,
                // so even the rounding must agree.
                ASSERT_EQ(j.prof.data()[k], ref.prof.data()[k]) << k;
                ASSERT_EQ(j.var.data()[k], ref.var.data()[k]) << k;
            }
        }
    }
}

// ---------------------------------------------------------------- masks and spikes

TEST_F(ProfileTest, IsInsideMaskTestsAndMarksTheWindow) {
    struct Case {
        float value;
        int mark;
        float after;
        bool hit;
    };
    // A voxel counts as a hit when it is 1 or negative; fractions such as 0.3 and 0.5 do not
    // count. With a negative mark, a 1 is overwritten, and an earlier mark only if the new one is
    // nearer to zero: -3 becomes -2 but -1 stays. Mark 0 tests without writing.
    const Case kCases[] = {
        {1.0f, -2, -2.0f, true}, {-1.0f, -2, -1.0f, true}, {-3.0f, -2, -2.0f, true},
        {0.3f, -2, 0.3f, false}, {1.0f, 0, 1.0f, true},    {-3.0f, 0, -3.0f, true},
        {0.5f, 0, 0.5f, false},
    };
    for (const Case& c : kCases) {
        Profile m(0.0f, 2, 2, 2);
        m(1, 0, -1) = c.value;
        // the window of (0.6, 0.2, -0.5) spans z 0..1, y -0..1, x -1..0
        EXPECT_EQ(m.isInsideMask(0.6f, 0.2f, -0.5f, c.mark), c.hit) << c.value << " " << c.mark;
        EXPECT_EQ(m(1, 0, -1), c.after) << c.value << " " << c.mark;
        // The rest of the window was zero and must remain so; the call marks hits, not the whole
        // window.
        EXPECT_EQ(total(m), c.after);
    }
    Profile m(0.0f, 2, 2, 2);
    m(0, 0, 2) = 1.0f;  // two columns away: outside a unit window
    EXPECT_FALSE(m.isInsideMask(0.0f, 0.0f, 0.0f, -1));
    EXPECT_EQ(m(0, 0, 2), 1.0f);
    EXPECT_FALSE(m.isInsideMask(0.0f, 0.0f, 2.5f, 0));  // outside the box
    EXPECT_TRUE(m.isInsideMask(0.0f, 0.0f, 1.2f, 0));
}

TEST_F(ProfileTest, DespikeReplacesIsolatedVoxelsAndLoneFaceVoxels) {
    struct Case {
        const char* what;
        int z, y, x;
        float value;
        float want;
        float var;  // inside: the mean of the x neighbours; on a face: 0
    };
    // Only an interior voxel is interpolated along x. A lone voxel on any face becomes 0 with
    // variance 0, even on a z or y face where both x neighbours exist. A voxel below the threshold
    // keeps its value and its variance.
    const Case kCases[] = {
        {"interior spike", 0, 0, 0, 5.0f, 0.0f, 1.0f},
        {"z face", 2, -1, 1, 5.0f, 0.0f, 0.0f},
        {"y face", 0, -2, 0, 5.0f, 0.0f, 0.0f},
        {"x face", -1, 1, 2, 5.0f, 0.0f, 0.0f},
        {"corner", -2, -2, -2, 5.0f, 0.0f, 0.0f},
        {"below threshold", 0, 1, 0, 0.9f, 0.9f, 9.0f},
    };
    for (const Case& c : kCases) {
        Profile p(0.0f, 2, 2, 2), v(1.0f, 2, 2, 2);
        p(c.z, c.y, c.x) = c.value;
        v(c.z, c.y, c.x) = 9.0f;
        p.despike(1.0f, &v);
        EXPECT_EQ(p(c.z, c.y, c.x), c.want) << c.what;
        EXPECT_EQ(total(p), c.want) << c.what;
        EXPECT_EQ(v(c.z, c.y, c.x), c.var) << c.what;
    }
}

TEST_F(ProfileTest, DespikeUsesFaceAndEdgeNeighboursAndStandsInForExcludedOnes) {
    // an edge neighbour at or above the threshold keeps the voxel; a corner one does not
    Profile p(0.0f, 2, 2, 2);
    p(0, 0, 0) = 5.0f;
    p(0, 1, 1) = 1.5f;
    // The neighbour at (0, 1, 1) shares an edge with the centre and protects it. The one at (1, 1,
    // 1), set further down, touches only at a corner and is not looked at.
    p.despike(1.0f);
    EXPECT_EQ(p(0, 0, 0), 5.0f);
    p(0, 1, 1) = 0.0f;
    p(1, 1, 1) = 1.5f;
    p.despike(1.0f);
    EXPECT_EQ(p(0, 0, 0), 0.0f);

    // x - 1 excluded: the x + 1 value stands in
    Profile q(0.0f, 2, 2, 2), v(0.0f, 2, 2, 2);
    q(0, 0, 0) = 5.0f;
    q(0, 0, -1) = PROF_EMPTY;
    q(0, 0, 1) = 0.5f;
    v(0, 0, -1) = 2.0f;
    v(0, 0, 1) = 4.0f;
    // The value comes from x + 1 alone, 0.5, but the variance still averages both sides: (2 + 4) /
    // 2 = 3. The excluded neighbour keeps its marker.
    q.despike(1.0f, &v);
    EXPECT_EQ(q(0, 0, 0), 0.5f);
    EXPECT_EQ(v(0, 0, 0), 3.0f);
    EXPECT_EQ(q(0, 0, -1), PROF_EMPTY);

    // both x neighbours excluded: unchanged
    q(0, 0, 0) = 5.0f;
    q(0, 0, 1) = PROF_EMPTY;
    // With no x neighbour left there is nothing to interpolate from, so the spike stays.
    q.despike(1.0f, nullptr);
    EXPECT_EQ(q(0, 0, 0), 5.0f);

    // an isolated hole is filled from its x neighbours
    Profile h(2.0f, 2, 2, 2);
    h(0, 0, 0) = 0.0f;
    h(0, 0, 1) = 3.0f;
    // The opposite case: a voxel below the threshold among neighbours at or above it takes the
    // mean of its x neighbours, (2 + 3) / 2 = 2.5.
    h.despike(1.0f);
    EXPECT_EQ(h(0, 0, 0), 2.5f);
    EXPECT_EQ(h(2, 2, 2), 2.0f);
}

}  // namespace

// ---------------------------------------------------------------- peak mask

namespace {

// A 9 x 15 x 15 box of smooth noise about 10 (variance = value) with a Gaussian peak of
// height h at (zc, yc, xc), widths 0.8 voxels along z and 1.2 across.
void spotBox(Profile* p, Profile* v, float h, int zc, int yc, int xc, unsigned seed) {
    unsigned s = seed;
    for (int x = -7; x <= 7; ++x)
        for (int y = -7; y <= 7; ++y)
            for (int z = -4; z <= 4; ++z) {
                // Unsigned arithmetic wraps round, so a seed gives the same box on any thread. The
                // lowest eight bits are dropped because they repeat with short periods in a
                // generator of this kind; the other 24 are scaled to the range -1 to 1.
                s = s * 1664525u + 1013904223u;
                const float n = ((s >> 8) / 16777216.0f - 0.5f) * 2.0f;  // -1..1
                const float r2 = (z - zc) * (z - zc) / 0.64f +
                                 ((y - yc) * (y - yc) + (x - xc) * (x - xc)) / 1.44f;
                const float val = 10.0f + n + h * std::exp(-0.5f * r2);
                (*p)(z, y, x) = val;
                (*v)(z, y, x) = val;
            }
}

int ones(const Profile& m) {
    int n = 0;
    for (const float v : m) n += v == 1.0f;
    return n;
}

}  // namespace

TEST_F(ProfileTest, ThresholdMaskMarksPresentVoxelsAtOrAboveIt) {
    Profile p(0.0f, 1, 2, 2), v(1.0f, 1, 2, 2), m(5.0f, 1, 2, 2);
    // The 75 voxels hold 0 to 6 in turn: 0 to 4 eleven times each, 5 and 6 ten times. The two
    // voxels excluded next held 2 and 0, so threshold 0 leaves 73 and threshold 3 still finds 11 +
    // 11 + 10 + 10 = 42.
    for (int i = 0; i < p.nEl(); ++i) p.data()[i] = static_cast<float>(i % 7);
    p(0, 0, 0) = PROF_EMPTY;
    p(1, 2, -2) = PROF_EMPTY;
    const struct {
        float thresh;
        int want;  // voxels marked
    } kCases[] = {{0.0f, 73}, {3.0f, 42}, {6.0f, 10}, {-9998.0f, 73}, {7.0f, 0}};
    for (const auto& c : kCases) {
        bool used = false;
        // The 2-D flag is set, yet marks stay on all planes: only the segmented mask is collapsed
        // to plane 0.
        EXPECT_EQ(p.makeMask(true, v, &m, c.thresh, &used), skewNormal) << c.thresh;
        EXPECT_TRUE(used);
        EXPECT_EQ(ones(m), c.want) << c.thresh;
        for (int i = 0; i < p.nEl(); ++i)
            EXPECT_EQ(m.data()[i], p.data()[i] >= c.thresh && !p.isEmpty(i) ? 1.0f : 0.0f) << i;
    }
    EXPECT_EQ(p.makeMask(false, v, &m, 0.0f), skewNormal);  // the flag may be absent
}

TEST_F(ProfileTest, SegmentedMaskOfAFlatBoxIsItsFirstPresentVoxel) {
    Profile p(3.0f, 4, 7, 7), v(3.0f, 4, 7, 7), m(9.0f, 4, 7, 7);
    for (bool excluded : {false, true}) {
        if (excluded) p.data()[0] = p.data()[1] = PROF_EMPTY;
        bool used = true;
        // A threshold of 1e30 asks for segmentation instead of a cut, and the flag reports that no
        // threshold was used. In the second round the 1 left at index 0 must be cleared again for
        // the count to be one.
        EXPECT_EQ(p.makeMask(false, v, &m, 1.0e30f, &used), skewNormal);
        EXPECT_FALSE(used);
        EXPECT_EQ(ones(m), 1);
        EXPECT_EQ(m.data()[excluded ? 2 : 0], 1.0f);
    }
}

TEST_F(ProfileTest, SegmentedMaskFindsThePeakAndCollapsesItIn2D) {
    Profile p, v, m, m2;
    spotBox(&p, &v, 400.0f, 0, 2, -3, 11);
    bool used = true;
    EXPECT_EQ(p.makeMask(false, v, &m, 1.0e30f, &used), skewNormal);
    EXPECT_FALSE(used);
    // the core (within 2 widths) is peak, the far field (beyond 5 widths) background
    for (int x = -7; x <= 7; ++x)
        for (int y = -7; y <= 7; ++y)
            for (int z = -4; z <= 4; ++z) {
                const float r2 = z * z / 0.64f + ((y - 2) * (y - 2) + (x + 3) * (x + 3)) / 1.44f;
                // Voxels between 2 and 5 widths are not checked, since the noise may put them on
                // either side of the peak's edge.
                if (r2 <= 4 || r2 > 25) {
                    EXPECT_EQ(m(z, y, x), r2 <= 4 ? 1.0f : 0.0f) << z << ' ' << y << ' ' << x;
                }
            }
    // with the 2-D flag each column that held peak voxels has one 1, on plane 0
    EXPECT_EQ(p.makeMask(true, v, &m2, 1.0e30f), skewNormal);
    for (int x = -7; x <= 7; ++x)
        for (int y = -7; y <= 7; ++y) {
            bool any = false;
            for (int z = -4; z <= 4; ++z) any = any || m(z, y, x) == 1.0f;
            for (int z = -4; z <= 4; ++z)
                EXPECT_EQ(m2(z, y, x), z == 0 && any ? 1.0f : 0.0f) << z << ' ' << y << ' ' << x;
        }
}

TEST_F(ProfileTest, MaskOfAnotherSizeIsRefusedBeforeWriting) {
    Profile p(1.0f, 4, 7, 7), v(1.0f, 4, 7, 7);
    // Each mask differs from the box along a single axis. They are taken by value because the
    // elements of a braced list are const and makeMask needs a mask it can write to.
    for (Profile m : {Profile(2.0f, 4, 7, 6), Profile(2.0f, 3, 7, 7), Profile(2.0f, 4, 6, 7)}) {
        // Threshold 0 takes the cut and 1e30 the segmentation; both must check the size before
        // they touch the mask.
        for (float t : {0.0f, 1.0e30f}) {
            try {
                p.makeMask(false, v, &m, t);
                ADD_FAILURE() << "no error";
            } catch (const xrayc::XCErr& e) {
                std::string msg;
                EXPECT_EQ(e.get(&msg), (2017 << 16) | 2);
                EXPECT_NE(std::string(e.what()).find("SkewPixels array doesn't match profile size"),
                          std::string::npos);
            }
            for (const float x : m) EXPECT_EQ(x, 2.0f);
        }
    }
    Profile m(0.0f, 4, 7, 7), vSmall(1.0f, 4, 7, 6);
    EXPECT_THROW(p.makeMask(false, vSmall, &m, 1.0e30f), xrayc::XCErr);
}

TEST_F(ProfileTest, BoxAndPixelSetConvertBothWays) {
    Profile p(0.0f, 1, 2, 3), v(0.0f, 1, 2, 3);
    for (int i = 0; i < p.nEl(); ++i) {
        p.data()[i] = static_cast<float>(i);
        v.data()[i] = static_cast<float>(100 + i);
    }
    p.data()[4] = PROF_EMPTY;
    // Not exactly the marker, yet counted as excluded below: the test for it has some tolerance.
    p.data()[10] = -9998.5f;
    int nex = -1;
    Skew3Pixels* s = p.profileToSkewPixels(v, &nex);
    EXPECT_EQ(nex, 2);
    // x of the set runs along z of the box, z along x
    EXPECT_EQ(s->nx(), 3);
    EXPECT_EQ(s->ny(), 5);
    EXPECT_EQ(s->nz(), 7);
    EXPECT_EQ(s->nused(), p.nEl());
    // The set's fastest axis is the box's fastest axis, so index i means the same voxel in both.
    // An excluded voxel gets intensity 0 in place of the marker but keeps its variance.
    EXPECT_TRUE((*s)[4].isClassIgnore());
    EXPECT_EQ((*s)[4].m_I, 0.0f);
    EXPECT_EQ((*s)[4].m_var, 104.0f);
    EXPECT_TRUE((*s)[5].isClassBG());
    EXPECT_EQ((*s)[5].m_ISmoothed, 5.0f);
    (*s)[6].classSeed();

    // Voxel 4 is ignored, 5 is background and 6 was just made a seed, so the class types return 1
    // for exactly one of the three. An unknown type leaves the fill of -1 as it was.
    const struct {
        ProfExtractionType type;
        float at5, at6, at4;
    } kCases[] = {{PROF_INTENSITY, 5, 6, 0},
                  {PROF_SMOOTHED, 5, 6, 0},
                  {PROF_VARIANCE, 105, 106, 104},
                  {PROF_SEED, 0, 1, 0},
                  {PROF_BG, 1, 0, 0},
                  {PROF_IGNORE, 0, 0, 1},
                  {ProfExtractionType(9), -1, -1, -1}};
    for (const auto& c : kCases) {
        Profile out(-1.0f, 1, 2, 3);
        out.skewPixelsToProfile(*s, c.type);
        EXPECT_EQ(out.data()[5], c.at5) << c.type;
        EXPECT_EQ(out.data()[6], c.at6) << c.type;
        EXPECT_EQ(out.data()[4], c.at4) << c.type;
    }
    // This box also has 105 voxels, 3 x 7 x 5 against 3 x 5 x 7, so comparing the totals would not
    // be enough to refuse it.
    Profile other(-1.0f, 1, 3, 2);
    EXPECT_THROW(other.skewPixelsToProfile(*s, PROF_SEED), xrayc::XCErr);
    for (const float x : other) EXPECT_EQ(x, -1.0f);
}

namespace {
// The boxes from index from up to, but not including, to. Jobs share the vectors but have separate
// ranges, so no two threads write the same mask or return code.
struct MaskJob {
    const std::vector<Profile>* boxes;
    const std::vector<Profile>* vars;
    std::vector<Profile>* masks;
    std::vector<int>* rcs;
    int from, to;
};
// Odd boxes are masked with the 2-D flag and even ones without, so both paths run side by side on
// the pool.
void maskJob(void* a) {
    auto* j = static_cast<MaskJob*>(a);
    for (int i = j->from; i < j->to; ++i)
        (*j->rcs)[i] = (*j->boxes)[i].makeMask(i % 2 == 1, (*j->vars)[i], &(*j->masks)[i], 1.0e30f);
}
}  // namespace

TEST_F(ProfileTest, SegmentedMasksDoNotDependOnTheThreadCount) {
    constexpr int kBoxes = 28;
    std::vector<Profile> boxes(kBoxes), vars(kBoxes);
    // Peak heights run from 20 to 425, and the centre moves with periods 3, 5 and 7, so no two
    // boxes share a position.
    for (int i = 0; i < kBoxes; ++i)
        spotBox(&boxes[i], &vars[i], 20.0f + 15.0f * i, i % 3 - 1, i % 5 - 2, i % 7 - 3, 100 + i);
    std::vector<Profile> serial(kBoxes);
    std::vector<int> rcSerial(kBoxes);
    MaskJob all{&boxes, &vars, &serial, &rcSerial, 0, kBoxes};
    maskJob(&all);
    for (int threads : {2, 7}) {
        std::vector<Profile> pooled(kBoxes);
        std::vector<int> rc(kBoxes);
        ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(threads - 1, false, false));
        std::vector<MaskJob> jobs;
        // Rounded up so that no box is left over: 14 each for two threads, 4 each for seven. The
        // min calls below keep the last ranges within bounds when the division is uneven.
        const int per = (kBoxes + threads - 1) / threads;
        for (int k = 0; k < threads; ++k)
            jobs.push_back({&boxes, &vars, &pooled, &rc, std::min(k * per, kBoxes),
                            std::min((k + 1) * per, kBoxes)});
        // Tasks start only after every job has been appended, because a growing vector would move
        // jobs whose addresses are already in use.
        for (int k = 1; k < threads; ++k) xrayc::thrRunTaskInPool(k - 1, maskJob, &jobs[k]);
        maskJob(&jobs[0]);
        xrayc::thrWaitForTasksInPool(0, threads - 1);
        xrayc::thrTerminateGlobalThreadPool();
        for (int i = 0; i < kBoxes; ++i) {
            EXPECT_EQ(rc[i], rcSerial[i]) << threads << ' ' << i;
            for (int k = 0; k < serial[i].nEl(); ++k)
                ASSERT_EQ(pooled[i].data()[k], serial[i].data()[k]) << threads << ' ' << i;
        }
    }
}
