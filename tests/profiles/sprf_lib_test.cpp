/*
 * Checks the spot-profile grid, which holds an intensity sum and a weight per point, and the fit
 * that rebuilds clipped peaks from such a profile. The early tests size a grid, put or fill values
 * into it, and compare interpolation, centring, adding, listing and smoothing with numbers worked
 * out by hand. Grid points are addressed in the order z, y, x, from minus to plus the half-size on
 * each axis, so a profile has to be sized before points are written directly. The fit tests make a
 * smoothed Gaussian model, give it spot points cut off at a saturation level, and read the fitted
 * values back section by section. That fit also writes a class into each point that the
 * least-squares callback later uses as its weight, and one test sets those classes by hand to
 * check the callback alone.
 */
#include "profiles/sprf_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "xrayc/err_lib.h"

namespace {

// Sets every grid point to f(z, y, x) with weight 1.
template <class F>
void fill(SProfile* p, F f) {
    // The limits come from the profile itself, so it must already have its final size. Sums and
    // weights are written directly, which leaves m_wtot as reSize left it.
    for (int x = -p->m_profxhalf; x <= p->m_profxhalf; ++x)
        for (int y = -p->m_profyhalf; y <= p->m_profyhalf; ++y)
            for (int z = -p->m_profzhalf; z <= p->m_profzhalf; ++z) {
                p->m_Isum(z, y, x) = static_cast<float>(f(z, y, x));
                p->m_wsum(z, y, x) = 1.0f;
            }
}

// ---------------------------------------------------------------- sizing

TEST(SProfileSize, NewProfilesAreEmptyUntilAnEffectiveResize) {
    SProfile p;
    EXPECT_EQ(p.m_Isum.nEl(), 0);
    EXPECT_EQ(p.m_profxhalf, 0);
    EXPECT_EQ(p.m_wtot, 0.0f);
    EXPECT_EQ(p.m_xdecimation, 0.0f);
    // A half-size of 1 on every axis is too small to take effect, so the profile stays empty.
    // Interpolation then fails and sets its result to 0, and a put is refused.
    p.reSize(1, 1, 1);
    EXPECT_EQ(p.m_Isum.nEl(), 0);
    float v = 5;
    EXPECT_FALSE(p.interpS(0, 0, 0, &v));
    EXPECT_EQ(v, 0.0f);
    EXPECT_FALSE(p.putS(false, 0, 0, 0, 1));

    p.reSize(2, 2, 2);
    ASSERT_EQ(p.m_Isum.nEl(), 125);
    ASSERT_EQ(p.m_wsum.nEl(), 125);
    for (const float x : p.m_Isum) EXPECT_EQ(x, 0.0f);
    for (const float x : p.m_wsum) EXPECT_EQ(x, 0.0f);
    EXPECT_FLOAT_EQ(p.m_xdecimation, 1.0f / 15.0f);  // (2*2 - 3) / (2*7 + 1)
    EXPECT_FLOAT_EQ(p.m_zdecimation, 1.0f / 9.0f);

    // the current size keeps the contents, another clears them
    ASSERT_TRUE(p.putS(false, 0, 0, 0, 3));
    p.reSize(2, 2, 2);
    EXPECT_EQ(p.m_Isum(0, 0, 0), 3.0f);
    // Changing a single axis is enough to clear the whole profile, the running total included.
    p.reSize(2, 3, 2);
    EXPECT_EQ(p.sum(), 0.0f);
    EXPECT_EQ(p.m_wtot, 0.0f);
    EXPECT_EQ(p.profydim(), 7);
}

TEST(SProfileSize, SizingFromTheNominalSpotRoundsUpMakesOddAndPads) {
    struct Case {
        double x, y, z, width;
        // The expected half-sizes are listed z, y, x, while the spot sizes before them run x, y,
        // z.
        int zh, yh, xh;
    };
    const Case kCases[] = {
        {4.0, 4.0, 1.0, 0.5, 3, 4, 4},   // 4 made 5, z 2 made 3
        {4.05, 3.0, 1.0, 0.0, 2, 3, 4},  // within the tolerance: 4; no frame width: one plane
        {4.2, 5.2, 0.9, 0.3, 3, 5, 4},   // 4.2 up to 5; 5.2 up to 6, made 7; z 3
    };
    for (const Case& c : kCases) {
        SProfile p;
        p.reSize(xrayc::DVector(3, 0, c.x, c.y, c.z), c.width);
        // The half-size is that of the odd pixel count plus two points of padding: 4.2 goes up to
        // 5, whose half is 2, giving 4, and a single plane gives 0 + 2 = 2.
        EXPECT_EQ(p.m_profzhalf, c.zh) << c.x;
        EXPECT_EQ(p.m_profyhalf, c.yh) << c.x;
        EXPECT_EQ(p.m_profxhalf, c.xh) << c.x;
    }
}

// ---------------------------------------------------------------- put and interpolate

TEST(SProfilePut, PutSSpreadsTrilinearlyAndSetsWeightsToOne) {
    SProfile p;
    p.reSize(2, 2, 2);
    // The position lies in the cell z 0 to 1, y -1 to 0, x 1 to 2, so the value 8 is shared among
    // eight corners whose fractions add up to 1.
    ASSERT_TRUE(p.putS(false, 0.25f, -0.5f, 1.75f, 8.0f));
    EXPECT_NEAR(p.sum(), 8.0f, 1e-5);
    // corner (0, -1, 1): weights 0.75 * 0.5 * 0.25
    EXPECT_NEAR(p.m_Isum(0, -1, 1), 0.75f, 1e-6);
    EXPECT_NEAR(p.m_Isum(1, 0, 2), 0.25f * 0.5f * 0.75f * 8.0f, 1e-6);
    EXPECT_EQ(p.m_wsum(1, 0, 2), 1.0f);
    EXPECT_EQ(p.m_wtot, 8.0f);
    ASSERT_TRUE(p.putS(false, 0.25f, -0.5f, 1.75f, 8.0f));
    EXPECT_EQ(p.m_wsum(1, 0, 2), 1.0f);  // set, not added
    EXPECT_NEAR(p.m_Isum(0, -1, 1), 1.5f, 1e-6);
    // Both puts hit the same eight points, whose weights stay at 1, yet the total rises from 8 to
    // 16. After repeated puts m_wtot is therefore not the sum of m_wsum.
    EXPECT_EQ(p.m_wtot, 16.0f);

    struct Case {
        float z, y, x;
        bool ok;
    };
    // A put accepts positions from -2 up to but not including 2, because it needs a further grid
    // point above the position. NaN and huge values have to be refused before they become an
    // index.
    const Case kCases[] = {
        {2.0f, 0, 0, false},   {0, 2.0f, 0, false},          {0, 0, 2.0f, false},
        {-2.0f, 0, 0, true},   {0, -2.0f, -2.0f, true},      {0, 0, 1.999f, true},
        {0, 0, -2.01f, false}, {std::nanf(""), 0, 0, false}, {0, 1e30f, 0, false}};
    for (const Case& c : kCases) {
        SProfile q;
        q.reSize(2, 2, 2);
        EXPECT_EQ(q.putS(false, c.z, c.y, c.x, 1.0f), c.ok) << c.z << " " << c.y << " " << c.x;
        // The sum also shows that a refused put leaves nothing behind in the grid.
        EXPECT_NEAR(q.sum(), c.ok ? 1.0f : 0.0f, 1e-6);
    }

    // a standard profile position is scaled by the decimations (x: 1/15)
    SProfile s;
    s.reSize(2, 2, 2);
    // In x, 7.5 / 15 = 0.5, so the value 2 is split evenly between columns 0 and 1. The z of 7
    // would land outside the cell at 0 if it were not ignored for 2-D data.
    ASSERT_TRUE(s.putP(true, 7.0f, 0.0f, 7.5f, 2.0f));  // 2-D: z taken as 0
    EXPECT_NEAR(s.m_Isum(0, 0, 0), 1.0f, 1e-6);
    EXPECT_NEAR(s.m_Isum(0, 0, 1), 1.0f, 1e-6);
}

TEST(SProfilePut, InterpSIsTrilinearInsideAndUsesTheLastCellAtTheUpperFace) {
    SProfile p;
    p.reSize(2, 3, 4);
    // The function is linear in each coordinate taken alone, the z * y * x term included, so
    // trilinear interpolation must reproduce it between grid points up to float rounding.
    auto f = [](double z, double y, double x) { return 10 + 2 * z - 3 * y + 0.5 * x + z * y * x; };
    fill(&p, f);
    struct Case {
        float z, y, x;
    };
    // Unlike a put, interpolation accepts the upper face: (2, 3, 4) is read from the last cell.
    const Case kCases[] = {
        {0, 0, 0}, {2, 3, 4}, {-2, -3, -4}, {0.5f, -1.25f, 3.9f}, {0.0005f, 0, 0}};
    for (const Case& c : kCases) {
        float v = 0;
        ASSERT_TRUE(p.interpS(c.z, c.y, c.x, &v));
        EXPECT_NEAR(v, f(c.z, c.y, c.x), 1e-4) << c.z << " " << c.y << " " << c.x;
    }
    float v = 7;
    EXPECT_FALSE(p.interpS(2.01f, 0, 0, &v));
    EXPECT_EQ(v, 0.0f);
    // a weightless corner counts 0
    p.m_wsum(2, 3, 4) = 0;
    // Halfway between columns 3 and 4, the emptied corner still holds its intensity sum but counts
    // as 0. What remains is half of f(2, 3, 3) = 24.5, or 12.25, and the call still succeeds.
    ASSERT_TRUE(p.interpS(2, 3, 3.5f, &v));
    EXPECT_NEAR(v, 0.5 * f(2, 3, 3), 1e-4);
}

// ---------------------------------------------------------------- measures, add, listing

TEST(SProfileMeasures, MaxCenterNormAndAdd) {
    SProfile p;
    p.reSize(2, 2, 2);
    // With no weighted point there is nothing to compare, so the start value -1e30 comes back.
    // Callers must not take it for an intensity.
    EXPECT_EQ(p.max(), -1e30f);
    p.m_Isum(1, 0, -1) = 6.0f;
    p.m_wsum(1, 0, -1) = 2.0f;
    p.m_Isum(1, 1, -1) = 2.0f;
    p.m_wsum(1, 1, -1) = 1.0f;
    // The maximum is taken over sum divided by weight, 6 / 2 = 3 against 2 / 1 = 2, not over the
    // raw sums.
    EXPECT_EQ(p.max(), 3.0f);
    int z, y, x;
    const int lin = p.center(&z, &y, &x);  // values 3 and 2: y mean 0.4 rounds to 0
    EXPECT_EQ(z * 100 + y * 10 + x, 100 - 1);
    // z runs fastest in the linear index, then y, then x: here 3 + 5 * (2 + 5 * 1) = 38.
    EXPECT_EQ(lin, (1 + 2) + 5 * ((0 + 2) + 5 * (-1 + 2)));

    // add centres on the centroid and scales the sum to 10000 * weight
    SProfile a;
    a.reSize(2, 2, 2);
    a.add(p, 0.5f);
    // The centroid (1, 0, -1) moves to the origin. The raw sums 6 and 2 total 8, so the two points
    // receive 3750 and 1250.
    EXPECT_NEAR(a.m_Isum(0, 0, 0), 0.5f * 10000 * 6 / 8, 1e-2);
    EXPECT_NEAR(a.m_Isum(0, 1, 0), 0.5f * 10000 * 2 / 8, 1e-2);
    EXPECT_EQ(a.m_wsum(0, 0, 0), 1.0f);
    EXPECT_EQ(a.m_wtot, 2.0f);
    a.add(p, 0.5f);
    EXPECT_EQ(a.m_wsum(0, 0, 0), 2.0f);
    EXPECT_EQ(a.m_wtot, 2.0f);  // weights that were present add nothing to the total
    // value() divides by the weight: after two adds the centre holds 7500 with weight 2, which
    // gives 3750 again.
    EXPECT_NEAR(a.value(2 + 5 * (2 + 5 * 2)), 3750.0f, 1e-2);

    a.norm();
    EXPECT_NEAR(a.sum(), 10000.0f, 1e-2);

    SProfile big;
    big.reSize(2, 3, 2);
    big.m_Isum(0, 0, 0) = 1;
    big.m_wsum(0, 0, 0) = 1;
    SProfile small;
    small.reSize(2, 2, 2);
    small.add(big, 1.0f);  // a larger added profile is fine
    EXPECT_NEAR(small.sum(), 10000.0f, 1e-2);
    EXPECT_THROW(big.add(small, 1.0f), xrayc::XCErr);
    SProfile zero;
    zero.reSize(2, 2, 2);
    big.add(zero, 1.0f);  // nothing to add: no check needed
}

// The print callback receives only the line, so the output is gathered in a variable outside the
// tests. Clear it before each listing, or the fixed line positions checked below shift.
std::vector<std::string> gLines;
int collect(const std::string& line) {
    gLines.push_back(line);
    return 0;
}

TEST(SProfileMeasures, ListingShowsWeightlessPointsAsPlus) {
    SProfile p;
    p.reSize(2, 2, 2);
    gLines.clear();
    ASSERT_EQ(p.print("W", collect, 80, 100.0f), 0);
    // 80 / (3 * 5 + 2) = 4 sections side by side, then the fifth
    ASSERT_EQ(gLines.size(), 2u + 6 + 6);
    EXPECT_EQ(gLines[1], "Sum = 0;   Maximum = -1e+30");
    EXPECT_EQ(gLines[2], "!W: Section 1->4");
    std::string row;
    // Each section takes 17 characters, five cells of three plus two blanks, which is the width
    // used to work out how many fit side by side.
    for (int k = 0; k < 4; ++k) row += "  +  +  +  +  +  ";
    EXPECT_EQ(gLines[3], row);
    EXPECT_EQ(gLines[8], "!W: Section 5->5");

    p.m_Isum(0, 0, 0) = 4.0f;
    p.m_wsum(0, 0, 0) = 2.0f;
    p.m_Isum(0, 0, 1) = -9.0f;
    p.m_wsum(0, 0, 1) = 1.0f;
    gLines.clear();
    ASSERT_EQ(p.print("", collect, 20, 10.0f), 0);
    EXPECT_EQ(gLines[0], "Sum = -5;   Maximum = 2");
    // A width of 20 holds one 17-character section. Each of the five groups is a header plus five
    // rows, and an empty title drops one of the two leading lines seen above.
    ASSERT_EQ(gLines.size(), 1u + 5 * 6);  // one section per group
    // section 3 (z = 0), row y = 0: 4/2 scaled by 10/2 = 10, -9 gives -45
    EXPECT_EQ(gLines[1 + 2 * 6 + 1 + 2], "  +  + 10-45  +  ");
}

// ---------------------------------------------------------------- smoothing

TEST(SProfileSmoothing, ConvolveXYScattersTheSeparableKernelWithinOneSection) {
    SProfile p, c;
    p.reSize(2, 2, 2);
    c.reSize(2, 2, 2);
    // The value 64 makes every share a whole number, so exact comparison works. In one direction
    // the kernel is 1/8, 3/4, 1/8, and the shares 36 + 4 * 6 + 4 * 1 add back to 64.
    p.m_Isum(1, 0, 0) = 64.0f;
    p.m_wsum(1, 0, 0) = 1.0f;
    p.m_Isum(1, 2, 0) = 64.0f;  // on the y border: not scattered
    p.m_wsum(1, 2, 0) = 1.0f;
    c.m_Isum(0, 0, 0) = 5.0f;
    c.m_Isum(1, 2, 0) = 5.0f;  // the target section starts from 0
    p.convolveXY(1, &c);
    EXPECT_EQ(c.m_Isum(1, 0, 0), 36.0f);  // 64 * 9/16
    EXPECT_EQ(c.m_Isum(1, 1, 0), 6.0f);   // 64 * 3/32
    EXPECT_EQ(c.m_Isum(1, 0, -1), 6.0f);
    EXPECT_EQ(c.m_Isum(1, -1, 1), 1.0f);  // 64 / 64
    EXPECT_EQ(c.m_Isum(1, 2, 0), 0.0f);
    // The whole target section gets weight 1, even points that received no intensity.
    EXPECT_EQ(c.m_wsum(1, 2, 2), 1.0f);
    EXPECT_EQ(c.m_Isum(0, 0, 0), 5.0f);  // other sections untouched
    EXPECT_NEAR(c.sum(), 64.0f + 5.0f, 1e-4);

    SProfile other;
    other.reSize(2, 3, 2);
    // The target must have the same size as the source, and the section must exist: with a
    // half-size of 2, section 3 is out of range.
    EXPECT_THROW(p.convolveXY(0, &other), xrayc::XCErr);
    EXPECT_THROW(p.convolveXY(3, &c), xrayc::XCErr);
}

TEST(SProfileSmoothing, DeconvolveXYUndoesTheSmoothingToTheUnitResidual) {
    SProfile g;
    g.reSize(2, 5, 5);
    fill(&g, [](int z, int y, int x) {
        return 3000.0 * std::exp(-0.25 * (x * x + y * y) - 0.5 * z * z);
    });
    SProfile blurred;
    blurred.reSize(2, 5, 5);
    // One call smooths one z section, so a whole profile needs a call for each.
    for (int z = -2; z <= 2; ++z) g.convolveXY(z, &blurred);
    SProfile d;
    // The output profile starts out unsized and takes its size from the input.
    EXPECT_EQ(blurred.deconvolveXY(&d), 0);
    ASSERT_EQ(d.m_profxhalf, 5);
    // smoothing the result again gives the input back within a mean square of 1 per section
    SProfile again;
    again.reSize(2, 5, 5);
    for (int z = -2; z <= 2; ++z) {
        d.convolveXY(z, &again);
        double chi = 0;
        for (int x = -5; x <= 5; ++x)
            for (int y = -5; y <= 5; ++y) {
                const double r = again.m_Isum(z, y, x) - blurred.m_Isum(z, y, x);
                chi += r * r;
            }
        // The 121 is the 11 x 11 points of a section. The residual is judged per section, so a
        // poor one cannot hide behind good neighbours.
        EXPECT_LE(chi / 121, 1.0) << z;
    }
    // and it sharpens: the centre moves back towards the unsmoothed value
    EXPECT_GT(d.m_Isum(0, 0, 0),
              blurred.m_Isum(0, 0, 0) + 0.5 * (g.m_Isum(0, 0, 0) - blurred.m_Isum(0, 0, 0)));

    SProfile zeros, dz;
    zeros.reSize(2, 2, 2);
    dz.reSize(3, 3, 3);
    EXPECT_EQ(zeros.deconvolveXY(&dz), 0);
    // The output had half-size 3 before, so this shows it is resized to match even when the input
    // holds only zeros.
    EXPECT_EQ(dz.m_profzhalf, 2);
    EXPECT_EQ(dz.sum(), 0.0f);
}

TEST(SProfileSmoothing, DupShiftsScalesAndLeavesUncoveredPointsEmpty) {
    SProfile pi, po;
    pi.reSize(2, 2, 3);
    fill(&pi, [](int z, int y, int x) { return 100 * z + 10 * y + x; });
    // The arguments after the scale are shifts in the order z, y, x.
    sprfDup(pi, &po, 2.0f, 0.0f, 1.0f, -0.5f);
    ASSERT_EQ(po.m_profxhalf, 3);
    // po(z, y, x) = 2 pi(z, y - 1, x + 0.5)
    EXPECT_NEAR(po.m_Isum(1, 0, 0), 2 * (100 - 10 + 0.5), 1e-4);
    EXPECT_EQ(po.m_wsum(1, 0, 0), 1.0f);
    EXPECT_EQ(po.m_wsum(1, -2, 0), 0.0f);  // source row -3 lies outside
    EXPECT_EQ(po.m_wsum(1, 0, 3), 0.0f);   // source column 3.5 lies outside
    // All 5 sections are covered, but only rows -1 to 2 and columns -3 to 2 have a source inside
    // the input, hence 4 and 6.
    EXPECT_EQ(po.m_wtot, 5.0f * 4 * 6);

    SProfile empty;
    EXPECT_THROW(sprfDup(empty, &po, 1, 0, 0, 0), xrayc::XCErr);
}

TEST(SProfileModels, OneModelProfilePerComputingThread) {
    SProfile* a = sprfModelAtCurrentSpotXY(0);
    ASSERT_NE(a, nullptr);
    // Asking again for the same thread number must give the same object, since callers hold on to
    // results through the pointer.
    EXPECT_EQ(sprfModelAtCurrentSpotXY(0), a);
    EXPECT_THROW(sprfModelAtCurrentSpotXY(-1), xrayc::XCErr);
    EXPECT_THROW(sprfModelAtCurrentSpotXY(4096), xrayc::XCErr);
}

// ---------------------------------------------------------------- topped-peak fit

SPrfTprPoint point(int z, int y, int x, float value, bool topped) {
    // Empty braces zero the fields not set below, including the class. Position and pixel index
    // get the same coordinates, so the pixels fall exactly on the model's grid points.
    SPrfTprPoint q{};
    q.m_I = value;
    q.m_sx = static_cast<float>(x);
    q.m_sy = static_cast<float>(y);
    q.m_sz = static_cast<float>(z);
    q.m_ix = static_cast<int16_t>(x);
    q.m_iy = static_cast<int16_t>(y);
    q.m_iz = static_cast<int16_t>(z);
    q.m_isTopped = topped ? 1 : 0;
    return q;
}

double gauss(int z, int y, int x) {
    // The width differs on each axis, so swapped coordinates would change the result.
    return std::exp(-(x * x) / (2 * 1.8 * 1.8) - (y * y) / (2 * 1.6 * 1.6) - (z * z) / (2 * 1.0));
}

// The model: the unit Gaussian smoothed as the accumulation smooths it.
SProfile smoothedModel() {
    SProfile g, m;
    g.reSize(3, 6, 6);
    m.reSize(3, 6, 6);
    fill(&g, [](int z, int y, int x) { return 1000 * gauss(z, y, x); });
    // The side weights of 1/8 add 0.25 to the variance in x and in y. The spots to be fitted are
    // drawn from the unsmoothed Gaussian, so the model is slightly wider than they are.
    for (int z = -3; z <= 3; ++z) g.convolveXY(z, &m);
    return m;
}

TEST(TprFit, TooFewPointsAndNoToppedPoint) {
    const SProfile m = smoothedModel();
    std::vector<SPrfTprPoint> v;
    for (int k = 0; k < 8; ++k) v.push_back(point(0, 0, k - 4, 100, k == 3));
    SPrfTprFit fit;
    // Eight points are too few even with a topped one among them. The failure shows both in the
    // return value and in m_ls_err, and no section record is made.
    EXPECT_EQ(m.tprFitPeak(false, nullptr, v, 50, &fit), -1);
    EXPECT_EQ(fit.m_ls_err, -1);
    EXPECT_TRUE(fit.m_zsec.empty());

    v.clear();
    for (int k = 0; k < 20; ++k) v.push_back(point(0, k / 5 - 2, k % 5 - 2, 50.0f + k, false));
    EXPECT_EQ(m.tprFitPeak(false, nullptr, v, 1e6f, &fit), 0);
    ASSERT_EQ(fit.m_zsec.size(), 1u);
    // The record with section -9999 closes the list and is present even when nothing was fitted,
    // so a loop over the sections has to allow for it.
    EXPECT_EQ(fit.m_zsec[0].m_iz, -9999);
    EXPECT_EQ(fit.m_zsec[0].m_ls_err, 0);
    EXPECT_EQ(fit.m_sumTopped, 0.0);
    EXPECT_EQ(fit.m_missingI, 0.0);
    EXPECT_EQ(fit.m_missingV, 0.0);
    EXPECT_EQ(fit.m_nObs, 20);
    EXPECT_DOUBLE_EQ(fit.m_sumObs, 20 * 50 + 190);
    EXPECT_EQ(fit.m_cutoff, 1.0);
}

TEST(TprFit, ClassesFollowTheDistanceToTheNearestToppedPixel) {
    const SProfile m = smoothedModel();
    std::vector<SPrfTprPoint> v;
    v.push_back(point(0, 5, 5, 900, true));  // A
    v.push_back(point(0, 7, 7, 900, true));  // B
    struct Case {
        int iz, iy, ix, cls;
    };
    const Case kCases[] = {
        {0, 6, 7, 1},  // 2 columns, 1 row from A (class 4) but edge-adjacent to B
        {0, 3, 7, 0},  // 2 and 2 from A: d2 = 8
        {0, 3, 5, 3},  // 2 rows from A: d2 = 4
        {0, 6, 6, 2},  // diagonal to A and B
        {0, 4, 7, 4},  // 2 columns, 1 row from A only
        {0, 5, 8, 4},  // 3 columns from A; 1 column, 2 rows from B
        {1, 5, 6, 0},  // another section
    };
    for (const Case& c : kCases) v.push_back(point(c.iz, c.iy, c.ix, 10, false));
    // These points bring the list to 15, since a list of eight is refused. They lie in section 2,
    // away from both topped pixels, so they cannot affect the classes under test.
    for (int k = 0; k < 6; ++k) v.push_back(point(2, 0, k, 10, false));
    SPrfTprFit fit;
    m.tprFitPeak(false, nullptr, v, 800, &fit);
    for (size_t k = 0; k < std::size(kCases); ++k) {
        const Case& c = kCases[k];
        // The cases follow the two topped points, hence the offset of 2. The squared distance to
        // the nearest topped pixel of the same section sets the class: 1, 2, 4 and 5 give classes
        // 1, 2, 3 and 4, and 8 gives 0.
        EXPECT_EQ(v[2 + k].m_class, c.cls) << c.iy << " " << c.ix;
    }
}

// Points of the Gaussian spot of peak A on the model's grid, those at or above sat topped
// (recorded at sat).
std::vector<SPrfTprPoint> clippedSpot(double a, double sat, double* trueSum, int* nTopped) {
    std::vector<SPrfTprPoint> v;
    *trueSum = 0;
    *nTopped = 0;
    for (int z = -2; z <= 2; ++z)
        for (int y = -5; y <= 5; ++y)
            for (int x = -5; x <= 5; ++x) {
                // The true sum takes the value before clipping, which the fit never sees and has
                // to recover.
                const double t = a * gauss(z, y, x);
                *trueSum += t;
                const bool top = t >= sat;
                *nTopped += top;
                v.push_back(point(z, y, x, static_cast<float>(top ? sat : t), top));
            }
    return v;
}

TEST(TprFit, ClippedGaussianIsReconstructedToItsTrueSum) {
    const SProfile m = smoothedModel();
    double trueSum = 0;
    int nTopped = 0;
    // In sections -1 and 1 the peak is 5000 * exp(-0.5), about 3033, and is clipped. In sections
    // -2 and 2 it is about 677 and is not. That leaves 9 + 17 + 9 = 35 topped points out of 605.
    std::vector<SPrfTprPoint> v = clippedSpot(5000, 2000, &trueSum, &nTopped);
    ASSERT_GT(nTopped, 10);
    SPrfTprFit fit;
    EXPECT_EQ(m.tprFitPeak(false, nullptr, v, 2000, &fit), 0);
    ASSERT_EQ(fit.m_zsec.size(), 4u);  // sections -1, 0, 1 and the closing record
    EXPECT_EQ(fit.m_zsec[0].m_iz, -1);
    EXPECT_EQ(fit.m_zsec[1].m_iz, 0);
    EXPECT_EQ(fit.m_zsec[3].m_iz, -9999);
    EXPECT_NEAR(fit.m_sumTot, trueSum, 0.03 * trueSum);
    EXPECT_EQ(fit.m_nTopped, nTopped);
    EXPECT_DOUBLE_EQ(fit.m_missingV, double(nTopped) / v.size());
    EXPECT_NEAR(fit.m_missingI, fit.m_sumTopped / fit.m_sumTot, 1e-12);
    // each section's topped pixels take that section's fitted values
    for (const SPrfTprPoint& q : v) {
        // Fitted values are stored only for topped pixels, so the others cannot be looked up.
        if (!q.m_isTopped) continue;
        float r = 0;
        ASSERT_EQ(sprfTprGetLSPixelValue(q.m_iz, q.m_iy, q.m_ix, fit, &r), 0);
        const double t = 5000 * gauss(q.m_iz, q.m_iy, q.m_ix);
        EXPECT_NEAR(r, t, 0.05 * t) << q.m_iz << " " << q.m_iy << " " << q.m_ix;
    }
    float r = 3;
    EXPECT_EQ(sprfTprGetLSPixelValue(2, 0, 0, fit, &r), -1);  // never fitted
    EXPECT_EQ(r, 0.0f);
    r = 3;
    EXPECT_EQ(sprfTprGetLSPixelValue(0, -5, -5, fit, &r), -1);  // fitted, not topped
    // Both failures return -1, but only an unfitted section sets the result to 0; here the old
    // value stays. Callers must check the return value, not the result.
    EXPECT_EQ(r, 3.0f);
}

TEST(TprFit, TopScaleLiftsTheWeakestToppedPixelToTheThresholdByAtMostTwo) {
    const SProfile m = smoothedModel();
    double trueSum = 0;
    int nTopped = 0;
    std::vector<SPrfTprPoint> v = clippedSpot(5000, 2000, &trueSum, &nTopped);
    SPrfTprFit plain;  // threshold 0: scale held at 1, the bare fitted model
    ASSERT_EQ(m.tprFitPeak(false, nullptr, v, 0.0f, &plain), 0);
    ASSERT_EQ(plain.m_zsec.size(), 4u);
    float weakest = 1e30f;  // of the middle section
    // Record 1 is the middle section, because the records start at section -1.
    for (const SPrfTprPoint& t : plain.m_zsec[1].m_topped) weakest = std::min(weakest, t.m_ILS);
    ASSERT_GT(weakest, 1500.0f);
    struct Case {
        float threshold;
        int section;
        double scale;
    };
    const Case kCases[] = {
        {0.9f * weakest, 1, 1.0},  // at or above the threshold already: 1
        {1.5f * weakest, 1, 1.5},  // lifted to the threshold
        {2.0f * weakest, 1, 2.0},  // half the threshold: 2
        {1.0e6f, 0, 2.0},          // never more than 2
        {1.0e6f, 1, 2.0},
    };
    // The scale is the threshold divided by the section's weakest fitted topped value, held
    // between 1 and 2. A ratio of 0.9 therefore gives 1, 1.5 stays as it is, and a threshold of
    // 1e6 gives 2.
    for (const Case& c : kCases) {
        SPrfTprFit fit;
        ASSERT_EQ(m.tprFitPeak(false, nullptr, v, c.threshold, &fit), 0);
        ASSERT_EQ(fit.m_zsec.size(), 4u);
        const auto& got = fit.m_zsec[c.section].m_topped;
        const auto& ref = plain.m_zsec[c.section].m_topped;
        ASSERT_EQ(got.size(), ref.size());
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_NEAR(got[k].m_ILS, c.scale * ref[k].m_ILS, 1e-3 * ref[k].m_ILS) << c.threshold;
    }
}

TEST(TprFit, CallbackWeighsUnsaturatedPointsOfItsSectionByClass) {
    SProfile m;
    m.reSize(2, 3, 3);
    fill(&m, [](int, int, int) { return 100.0; });
    std::vector<SPrfTprPoint> v;
    for (int c = 0; c <= 4; ++c) {
        v.push_back(point(0, c - 2, 1, 0.0f, false));
        // The classes are set by hand because the callback only reads them; in a full fit
        // tprFitPeak has filled them in beforehand.
        v.back().m_class = static_cast<int8_t>(c);
    }
    v.push_back(point(0, 0, 0, 0.0f, true));   // topped: not fitted
    v.push_back(point(1, 0, 0, 0.0f, false));  // another section
    xrayc::MthLSPar ls(8);
    // An overall scale of 1, stretches of 1 and shifts of 0 leave the model unchanged, so each
    // point sees exactly 100.
    const double start[8] = {1, 1, 1, 0, 0, 0, 1, 1};
    for (int k = 0; k < 8; ++k) ls.m_par.az(k) = start[k];
    LSUserStruct user{&m, &v, -1, -1, 0, 0, 0};
    EXPECT_EQ(sprfTprFitZSec_FG(&ls, 0, nullptr, &user), 0);
    // residual -100 everywhere, weights 1 + 5 + 2.5 + 7.5 + 1.5
    EXPECT_NEAR(ls.m_f, 17.5 * 10000, 1e-6);
    // Despite their names, m_lhs receives the weighted residual times derivative, and m_rhs the
    // products of derivatives. The derivative by the overall scale is the model value, 100.
    EXPECT_NEAR(ls.m_lhs.az(0), -17.5 * 100 * 100, 1e-6);
    EXPECT_NEAR(ls.m_rhs.az(0, 0), 17.5 * 100 * 100, 1e-6);
    EXPECT_EQ(user.npts, 5);
    EXPECT_EQ(user.chisqr0, ls.m_f);
    ls.m_par.az(0) = 0.5;
    EXPECT_EQ(sprfTprFitZSec_FG(&ls, 3, nullptr, &user), 0);
    // Halving the scale makes each residual -50, so the sum falls to a quarter: 17.5 * 2500 =
    // 43750.
    EXPECT_NEAR(user.chisqr, 17.5 * 2500, 1e-6);
    EXPECT_NEAR(user.chisqr0, 17.5 * 10000, 1e-6);  // kept from the start
}

TEST(TprFit, ScaledModelStretchesEachSideAndGivesDifferenceDerivatives) {
    SProfile m;
    m.reSize(2, 4, 4);
    fill(&m, [](int z, int y, int x) { return 50 + 3 * x - 2 * y + z; });
    // The first entry is the overall scale, entry 1 the x stretch on the plus side and entry 6 the
    // one on the minus side; entries 3 and 4 shift x and y.
    const double p[8] = {2.0, 1.5, 1.0, 0.5, -1.0, 0.0, 0.5, 1.0};
    double g[8];
    // x >= 0: 1.5 * 1 + 0.5 = 2; y: 1 * 1 - 1 = 0
    EXPECT_NEAR(sprfFScaledModelZSec(0, 1, 1, p, m, g), 2 * (50 + 6), 1e-4);
    EXPECT_NEAR(g[0], 56, 1e-4);
    EXPECT_NEAR(g[1], 2 * 3 * 1, 1e-3);  // d/dxscale = p0 * dm/dx * sx
    EXPECT_EQ(g[6], 0.0);
    EXPECT_NEAR(g[3], 2 * 3, 1e-3);
    EXPECT_NEAR(g[4], 2 * -2, 1e-3);
    // The model rises by 1 per section, yet this entry is exactly 0, so it carries no slope in z.
    EXPECT_EQ(g[5], 0.0);
    // x < 0 uses the minus-side stretch: 0.5 * -2 + 0.5 = -0.5
    EXPECT_NEAR(sprfFScaledModelZSec(0, 1, -2, p, m, g), 2 * (50 - 1.5), 1e-4);
    // The sign of the pixel's x picks the stretch, and only that side's derivative is filled: 2 *
    // 3 * -2 = -12 here, while the plus side stays 0.
    EXPECT_NEAR(g[6], 2 * 3 * -2, 1e-3);
    EXPECT_EQ(g[1], 0.0);
    // outside the model: 0
    EXPECT_EQ(sprfFScaledModelZSec(0, 0, 4, p, m, g), 0.0);
}

TEST(TprFit, PointsFromAProfileWalkXOutermost) {
    SProfile p;
    p.reSize(2, 2, 2);
    p.m_Isum(-2, -2, -1) = 4;
    p.m_wsum(-2, -2, -1) = 1;
    p.m_Isum(-1, -2, -2) = 9;  // no weight: 0
    // The three points already in the vector must be replaced, not added to, so the size ends at 5
    // * 5 * 5.
    std::vector<SPrfTprPoint> v(3);
    sprfToPoints(p, &v);
    ASSERT_EQ(v.size(), 125u);
    EXPECT_EQ(v[1].m_sz, -1.0f);
    EXPECT_EQ(v[1].m_I, 0.0f);
    // z runs fastest and x slowest, so a step of one in x is 5 * 5 = 25 entries, and entry 1
    // differs from entry 0 only in z.
    EXPECT_EQ(v[25].m_sx, -1.0f);
    EXPECT_EQ(v[25].m_I, 4.0f);
}

}  // namespace
