/*
 * Tests an update that shifts a crystal's orientation matrix and detector parameters so that
 * predicted spots move onto observed ones. The observations are synthetic: spots are predicted
 * from a known true model, and the prediction of the model under test, for the same indices and
 * setting, is subtracted from them. These differences go through updInit, updAccum and updSolve in
 * that order, after which the tests read the orientation that was changed in place. The scan tau
 * and the frame size are set outside the model, so the fixture sets them again before each test.
 */
#include "engine/upd_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "geometry/ori_lib.h"
#include "xrayc/frm_lib.h"

namespace {

const double kZero4[4] = {0, 0, 0, 0};
const double kZero3[3] = {0, 0, 0};
const double kBeam[2] = {512, 512};
constexpr double kWave = 0.71073;

// One sample of one component (file component 0) with a monoclinic cell.
SampCompound oneComponent(const double* detpar, int mask) {
    SampCompound s;
    s.m_iMap(0) = 1;
    s.m_iComp(0) = 1;
    s.m_nTotalComponents = 1;
    s.nSamples(1);
    s.s_nComponents(0, 1);
    s.s_iCompMap(0, 0, 1);
    // Bit k of the mask holds m_detpar element k fixed: 0b111100 leaves only elements 0 and 1, the
    // beam centre, free.
    s.s_iMask(0, mask);
    xrayc::DVector cell(6, 0);
    const double c[6] = {8.0, 9.5, 11.0, 90.0, 97.0, 90.0};
    for (int i = 0; i < 6; ++i) cell.az(i) = c[i];
    xrayc::DMatrix ort(3, 3, 0, 0);
    geoABuild(cell, 12.0, 30.0, 40.0, &ort);
    *s.f_pori(0) =
        Orientation(ort.data(), 900, kWave, kWave, kWave, 2.0, kBeam, detpar, kZero4, kZero3);
    return s;
}

// A spot as the true model places it. The setting is kept with it because residual() must repeat
// the prediction at the same angles for the difference to mean anything.
struct Obs {
    xrayc::FVector hkl{3, 0};
    SangAngles sa{};
    double x = 0, y = 0, z = 0;  // geometric position and crossing angle
};

// Multiplies the orientation matrix by the indices and lets geoVToXY turn the vector into a
// position and a crossing angle. On failure the outputs are left untouched, so callers must check
// the result before reading them.
bool predictHkl(const Orientation& o, const xrayc::FVector& hkl, const SangAngles& sa, double* x,
                double* y, double* z) {
    xrayc::DVector h(3, 0), v(3, 0);
    for (int i = 0; i < 3; ++i) h.az(i) = hkl.az(i);
    for (int i = 0; i < 3; ++i)
        v.az(i) =
            o.m_ort.az(i, 0) * h.az(0) + o.m_ort.az(i, 1) * h.az(1) + o.m_ort.az(i, 2) * h.az(2);
    CoordXYGeo xy;
    float r1 = 0, r2 = 0;
    // A zero return alone is not enough: an x at or below -9999 also counts as no position.
    if (geoVToXY(v, o, 0.0f, sa, &xy, &r1, &r2) != 0 || xy.m_x <= -9999.0f) return false;
    *x = xy.m_x;
    *y = xy.m_y;
    *z = r1;
    return true;
}

// Brings an angle difference into (-180, 180], so that 359 becomes -1 and -180 becomes 180.
// Without it, two angles on either side of the wrap would look almost a full turn apart.
double fold(double d) {
    while (d > 180) d -= 360;
    while (d <= -180) d += 360;
    return d;
}

// Up to n spots of the true crystal that cross within 30 degrees of the setting and land on
// the detector, spread over the index range.
std::vector<Obs> observe(const Orientation& truth, int n) {
    std::vector<Obs> out;
    const SangAngles sa{20.0, 0.0, 0.0, 0.0, false, {20.0f, 0.0f, 0.0f, 0.0f}};
    // The grid offers 7 * 5 * 8 = 280 candidates, and each loop checks the count so that all three
    // stop at n. Since l takes only odd values, the reflection 0 0 0 never comes up. The result
    // can be shorter than n.
    for (int h = -6; h <= 6 && static_cast<int>(out.size()) < n; h += 2)
        for (int k = -6; k <= 6 && static_cast<int>(out.size()) < n; k += 3)
            for (int l = -7; l <= 7 && static_cast<int>(out.size()) < n; l += 2) {
                Obs o;
                o.hkl.az(0) = static_cast<float>(h);
                o.hkl.az(1) = static_cast<float>(k);
                o.hkl.az(2) = static_cast<float>(l);
                o.sa = sa;
                if (!predictHkl(truth, o.hkl, sa, &o.x, &o.y, &o.z)) continue;
                // Positions are measured from the centre, so 480 stays 32 pixels inside the
                // half-width of the 1024 frame.
                if (std::fabs(o.x) > 480 || std::fabs(o.y) > 480 || std::fabs(o.z) > 30) continue;
                out.push_back(o);
            }
    return out;
}

// Observed minus predicted by the model: raw pixels (y down) and degrees.
bool residual(const Orientation& model, const Obs& o, xrayc::FVector* d) {
    double x, y, z;
    if (!predictHkl(model, o.hkl, o.sa, &x, &y, &z)) return false;
    d->az(0) = static_cast<float>(o.x - x);
    // The geometric y points up and the raw one down, hence the sign: a spot observed 2 above its
    // prediction gives -2.
    d->az(1) = static_cast<float>(-(o.y - y));
    d->az(2) = static_cast<float>(fold(o.z - z));
    return true;
}

double rmsXY(const Orientation& model, const std::vector<Obs>& obs) {
    double s = 0;
    xrayc::FVector d(3, 0);
    for (const Obs& o : obs) {
        EXPECT_TRUE(residual(model, o, &d));
        s += d.az(0) * d.az(0) + d.az(1) * d.az(1);
    }
    // Divides by the number of spots, not of coordinates, which makes this the rms distance in the
    // plane. An empty list would give 0 / 0.
    return std::sqrt(s / obs.size());
}

// One update of file component 0 from the observations; dz is added to every scan-angle
// residual.
void update(SampCompound* s, const std::vector<Obs>& obs, float width, int len, bool full = false,
            float dz = 0.0f) {
    updInit(*s, 0, width, 1024, 1024);
    xrayc::FVector d(3, 0);
    for (const Obs& o : obs) {
        // Every residual is taken before updSolve moves the model, so all equations refer to the
        // same starting point. A failed assertion leaves only this helper, without solving, and
        // the calling test goes on.
        ASSERT_TRUE(residual(s->f_ori(0), o, &d));
        d.az(2) += dz;
        updAccum(*s, 0, width, o.hkl, o.sa, d, full);
    }
    updSolve(s, 0, len);
}

class Upd : public ::testing::Test {
  protected:
    void SetUp() override {
        sangSetTau(0);
        xrayc::frmSetFrameSize(1024, 1024);
    }
    // The truth: the model's X beam centre 0.3 further, dy added to the Y beam centre and dd
    // to the distance.
    std::vector<Obs> truthObs(double dd = 0.0, int n = 20, double dy = 0.0) {
        double det[6] = {0.3, dy, dd, 0, 0, 0};
        return observe(oneComponent(det, 0).f_ori(0), n);
    }
    const double zero6[6] = {0, 0, 0, 0, 0, 0};
};

double maxAbsDiff(const xrayc::DMatrix& a, const xrayc::DMatrix& b) {
    double m = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m = std::max(m, std::fabs(a.az(i, j) - b.az(i, j)));
    return m;
}

TEST_F(Upd, OneSolveRecoversABeamOffset) {
    for (double dy : {0.0, -0.2}) {
        const std::vector<Obs> obs = truthObs(0.0, 20, dy);
        ASSERT_EQ(obs.size(), 20u);
        SampCompound s = oneComponent(zero6, 0b111100);  // distance, pitch, roll, yaw masked
        const double before = rmsXY(s.f_ori(0), obs);
        // Makes sure there is an offset to remove, otherwise the comparison with a fifth of it
        // would say little.
        ASSERT_GT(before, 0.2);
        update(&s, obs, 0.5f, 1);
        const Orientation& o = s.f_ori(0);
        // A step of 0.3 / 1.05 = 0.286 leaves about 0.014 of the offset, well below a fifth of
        // 0.3.
        EXPECT_LE(rmsXY(o, obs), 0.2 * before) << dy;
        // the 1.05 on the diagonal shortens the step a little
        EXPECT_NEAR(o.m_detpar.az(0), 0.3 / 1.05, 0.02) << dy;
        // Y trades a little with the orientation angles
        EXPECT_NEAR(o.m_detpar.az(1), dy / 1.05, 0.05) << dy;
        for (int k = 2; k < 6; ++k) EXPECT_EQ(o.m_detpar.az(k), 0.0) << k;
    }
    SampCompound s = oneComponent(zero6, 0);
    update(&s, truthObs(), 0.5f, 1);
    const Orientation& o = s.f_ori(0);
    // the inverse follows the matrix
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Element i, j of m_oi * m_ort. A solve that changed m_ort but kept the old m_oi would
            // miss the identity here.
            double p = 0;
            for (int k = 0; k < 3; ++k) p += o.m_oi.az(i, k) * o.m_ort.az(k, j);
            EXPECT_NEAR(p, i == j ? 1.0 : 0.0, 1e-12) << i << j;
        }
}

TEST_F(Upd, ShiftsAreDividedByTheUpdateLength) {
    const std::vector<Obs> obs = truthObs(1.5);
    SampCompound s1 = oneComponent(zero6, 0), s4 = oneComponent(zero6, 0);
    const SampCompound s0 = s1;
    update(&s1, obs, 0.5f, 1);
    update(&s4, obs, 0.5f, 4);
    xrayc::DVector e0(3, 0), e1(3, 0), e4(3, 0);
    geoABreak(s0.f_ori(0).m_ort, &e0, nullptr, nullptr, nullptr, nullptr);
    geoABreak(s1.f_ori(0).m_ort, &e1, nullptr, nullptr, nullptr, nullptr);
    geoABreak(s4.f_ori(0).m_ort, &e4, nullptr, nullptr, nullptr, nullptr);
    for (int k = 0; k < 6; ++k) {
        const double d1 = s1.f_ori(0).m_detpar.az(k), d4 = s4.f_ori(0).m_detpar.az(k);
        // The relative part scales with the shift; the absolute 1e-12 covers shifts close to zero.
        EXPECT_NEAR(d4, d1 / 4, 1e-12 + 1e-9 * std::fabs(d1)) << k;
    }
    // Without a real shift the quarter test would pass trivially, as 0 equals 0 / 4.
    EXPECT_GT(std::fabs(s1.f_ori(0).m_detpar.az(0)), 0.1);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(e4.az(k) - e0.az(k), (e1.az(k) - e0.az(k)) / 4, 1e-9);
}

TEST_F(Upd, MaskedDetectorParametersAreNeverMoved) {
    const std::vector<Obs> obs = truthObs(3.0);
    struct Case {
        int mask;
        bool moved[6];
    };
    // In the third case bits 0, 2, 3 and 5 are set, so just elements 1 and 4 may move. Bit 6 lies
    // past the six parameters and must hold none of them.
    const Case kCases[] = {
        {0, {true, true, true, true, true, true}},
        {1 << 2, {true, true, false, true, true, true}},
        {0b101101, {false, true, false, false, true, false}},
        {1 << 6, {true, true, true, true, true, true}},  // not a detector parameter
    };
    for (const Case& c : kCases) {
        SampCompound s = oneComponent(zero6, c.mask);
        update(&s, obs, 0.5f, 1);
        for (int k = 0; k < 6; ++k) {
            if (c.moved[k])
                EXPECT_NE(s.f_ori(0).m_detpar.az(k), 0.0) << c.mask << " " << k;
            else
                EXPECT_EQ(s.f_ori(0).m_detpar.az(k), 0.0) << c.mask << " " << k;
        }
    }
}

TEST_F(Upd, FullSpotsAddOnlyTheirPositionEquations) {
    // the positions agree; only the scan angles are off by 0.05 degree
    const std::vector<Obs> obs = observe(oneComponent(zero6, 0).f_ori(0), 20);
    // Both start as the model that produced the spots, so the position residuals are zero and 0.05
    // in the scan angle is the only thing that could drive a shift.
    SampCompound full = oneComponent(zero6, 0), partial = oneComponent(zero6, 0);
    const xrayc::DMatrix ort0 = full.f_ori(0).m_ort;
    update(&full, obs, 0.5f, 1, true, 0.05f);
    update(&partial, obs, 0.5f, 1, false, 0.05f);
    EXPECT_LT(maxAbsDiff(full.f_ori(0).m_ort, ort0), 1e-12);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(full.f_ori(0).m_detpar.az(k), 0.0);
    // The counterpart: the same offset does turn the crystal once the scan-angle equations count.
    EXPECT_GT(maxAbsDiff(partial.f_ori(0).m_ort, ort0), 1e-6);
}

TEST_F(Upd, ScanAngleWeightHasAFloorOfAThousandthOfADegree) {
    // the beam offset and a scan-angle offset no parameter explains pull against each other,
    // so the result depends on the weight of the scan angle
    const std::vector<Obs> obs = truthObs();
    auto solved = [&](float width) {
        SampCompound s = oneComponent(zero6, 0b111100);
        update(&s, obs, width, 1, false, 0.002f);
        return s.f_ori(0);
    };
    // The standard deviation is a quarter of the width: 0.002 / 4 = 0.0005 is raised to 0.001,
    // 0.004 / 4 is already there, and 0.008 / 4 = 0.002 stays above the floor and must give
    // another result.
    const Orientation a = solved(0.002f), b = solved(0.004f), c = solved(0.008f);
    // both a standard deviation of 0.001 (0.004f / 4 rounds a hair above it)
    EXPECT_NEAR(a.m_detpar.az(0), b.m_detpar.az(0), 1e-9);
    EXPECT_LT(maxAbsDiff(a.m_ort, b.m_ort), 1e-12);
    EXPECT_GT(std::fabs(a.m_detpar.az(0) - c.m_detpar.az(0)), 1e-6);
    EXPECT_GT(maxAbsDiff(a.m_ort, c.m_ort), 1e-9);
}

TEST_F(Upd, UnpredictableSpotsAndShortLengthsChangeNothing) {
    const std::vector<Obs> obs = truthObs();
    SampCompound plain = oneComponent(zero6, 0), extra = oneComponent(zero6, 0);
    update(&plain, obs, 0.5f, 1);
    // the same, with a spot far beyond the sphere that carries a large offset
    updInit(extra, 0, 0.5f, 1024, 1024);
    xrayc::FVector d(3, 0);
    for (const Obs& o : obs) {
        ASSERT_TRUE(residual(extra.f_ori(0), o, &d));
        updAccum(extra, 0, 0.5f, o.hkl, o.sa, d, false);
    }
    // Goes to updAccum by hand because update() computes its own residuals and asserts that each
    // spot can be predicted.
    xrayc::FVector far(3, 0, 400.0f, 400.0f, 400.0f), big(3, 0, 50.0f, 50.0f, 5.0f);
    updAccum(extra, 0, 0.5f, far, obs[0].sa, big, false);
    updSolve(&extra, 0, 1);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(extra.f_ori(0).m_detpar.az(k), plain.f_ori(0).m_detpar.az(k));
    // Exact equality, since a skipped spot must add nothing to the sums, not merely little.
    EXPECT_EQ(maxAbsDiff(extra.f_ori(0).m_ort, plain.f_ori(0).m_ort), 0.0);

    // A length of zero or less must leave the model as it was, although the accumulated spots
    // would call for a shift.
    for (int len : {0, -3}) {
        SampCompound s = oneComponent(zero6, 0);
        const SampCompound s0 = s;
        update(&s, obs, 0.5f, len);
        EXPECT_EQ(maxAbsDiff(s.f_ori(0).m_ort, s0.f_ori(0).m_ort), 0.0) << len;
        EXPECT_EQ(s.f_ori(0).m_detpar.az(0), 0.0) << len;
    }
}

}  // namespace
