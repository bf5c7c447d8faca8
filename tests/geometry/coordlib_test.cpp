/*
 * Checks the conversions between raw, corrected, geometric, user and 512-frame user coordinates,
 * each done by constructing one type from another. The conversions read module-wide state: the
 * frame size, the beam centre, the linear switch and the spatial tables. The first test needs that
 * state untouched, so it must run before the fixture tests, which set a frame, a centre and linear
 * mode before each case. Later cases change one part of the state and compare positions worked out
 * by hand, and the table case loads a constant shift to tell raw from corrected positions.
 */
#include "geometry/coordlib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "geometry/spa_lib.h"
#include "xrayc/err_lib.h"

namespace {

// The expected values are whole codes as get() returns them, upper half included: 2008 * 65536 + 1
// = 131596289 here and 131596291 for the beam code.
const int kFrameSizeCode = (2008 << 16) | 1;
const int kBeamCode = (2008 << 16) | 3;

// Runs f and returns the code of the XCErr it throws, or 0 when it returns normally. An exception
// of another type passes through and fails the test.
template <class F>
int codeOf(F f) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.getFacility(), "COORD");
        return e.get();
    }
    return 0;
}

// Runs first: the module state starts unset.
TEST(CoordState, BeforeAnySetOnlyTheUserAndGeometricSystemsRefuse) {
    EXPECT_EQ(coordGetFrameRows(), -1);
    EXPECT_EQ(coordGetFrameColumns(), -1);
    const CoordXYRaw raw(100.0f, 200.0f);
    // The conversion happens in the constructor, so each lambda only has to build a local object
    // to provoke the refusal.
    EXPECT_EQ(codeOf([&] { CoordXYUser u(raw); }), kFrameSizeCode);
    EXPECT_EQ(codeOf([&] { CoordXYUser512 u(raw); }), kFrameSizeCode);
    EXPECT_EQ(codeOf([&] { CoordXYRaw r(CoordXYUser(1, 2)); }), kFrameSizeCode);
    EXPECT_EQ(codeOf([&] { CoordXYGeo g(raw); }), kBeamCode);
    EXPECT_EQ(codeOf([&] { CoordXYRaw r(CoordXYGeo(1, 2)); }), kBeamCode);
    // geometric from user: the frame size is tested before the beam
    EXPECT_EQ(codeOf([&] { CoordXYGeo g(CoordXYUser(1, 2)); }), kFrameSizeCode);
    // ... and user from geometric tests the beam first
    EXPECT_EQ(codeOf([&] { CoordXYUser u(CoordXYGeo(1, 2)); }), kBeamCode);

    // raw to corrected needs neither; with the tables not loaded it is the identity
    const CoordXYCor cor(raw);
    EXPECT_EQ(cor.m_x, 100.0f);
    EXPECT_EQ(cor.m_y, 200.0f);
    // Seven conversions have thrown by now, yet the last error still reads 0: a refusal is
    // reported by the exception alone.
    EXPECT_EQ(coordGetLastError(), 0);
}

// Gives each test the same state: linear mode, a 1024 x 1024 frame and the beam at (512, 512).
// TearDown puts back only the switch, because the next SetUp sets the frame and the centre again.
class Coord : public ::testing::Test {
  protected:
    void SetUp() override {
        coordSetLinear(true);
        coordSetFrameSize(1024, 1024);
        coordSetUnwarpedBeamCenter(512.0f, 512.0f);
    }
    void TearDown() override { coordSetLinear(true); }
};

// User y counts up from the last row: 1023 - 200 = 823. The 512 system divides both axes by 1024 /
// 512 = 2, giving (50, 411.5).
TEST_F(Coord, UserSystemsFlipTheRowsAndScaleToA512Frame) {
    const CoordXYRaw raw(100, 200);
    const CoordXYUser u(raw);
    EXPECT_FLOAT_EQ(u.m_x, 100.0f);
    EXPECT_FLOAT_EQ(u.m_y, 823.0f);
    const CoordXYUser512 u5(raw);
    EXPECT_FLOAT_EQ(u5.m_x, 50.0f);
    EXPECT_FLOAT_EQ(u5.m_y, 411.5f);
    const CoordXYRaw back(u5);
    EXPECT_FLOAT_EQ(back.m_x, 100.0f);
    EXPECT_FLOAT_EQ(back.m_y, 200.0f);
    const CoordXYUser512 fromUser(u);
    EXPECT_FLOAT_EQ(fromUser.m_x, 50.0f);
    EXPECT_FLOAT_EQ(fromUser.m_y, 411.5f);
    const CoordXYUser fromU5(u5);
    EXPECT_FLOAT_EQ(fromU5.m_x, 100.0f);
    EXPECT_FLOAT_EQ(fromU5.m_y, 823.0f);
}

TEST_F(Coord, NonSquareFrameScalesBothAxesByTheLongerSide) {
    coordSetFrameSize(1024, 2048);
    EXPECT_EQ(coordGetFrameRows(), 1024);
    EXPECT_EQ(coordGetFrameColumns(), 2048);
    // The longer side gives the scale, 2048 / 512 = 4, so x is 400 / 4 = 100 although the frame
    // has only 1024 rows.
    const CoordXYUser512 u5(CoordXYRaw(400, 23));
    EXPECT_FLOAT_EQ(u5.m_x, 100.0f);
    EXPECT_FLOAT_EQ(u5.m_y, 250.0f);  // (1023 - 23) / 4
    // (0, 0) counts as set and keeps the previous scales
    coordSetFrameSize(0, 0);
    const CoordXYUser512 kept(CoordXYUser(400, 1000));
    EXPECT_FLOAT_EQ(kept.m_x, 100.0f);
    EXPECT_FLOAT_EQ(kept.m_y, 250.0f);
    EXPECT_FLOAT_EQ(CoordXYUser(CoordXYRaw(5, 3)).m_y, -4.0f);  // rows 0: -1 - 3
}

TEST_F(Coord, GeometricPositionsAreRelativeToTheBeamWithYUp) {
    // x is 600 - 512 = 88 and y is 512 - 400 = 112, since raw y grows downwards. Linear mode makes
    // corrected and raw positions equal in this test.
    const CoordXYGeo g(CoordXYRaw(600, 400));
    EXPECT_FLOAT_EQ(g.m_x, 88.0f);
    EXPECT_FLOAT_EQ(g.m_y, 112.0f);
    const CoordXYRaw r(CoordXYGeo(88, 112));
    EXPECT_FLOAT_EQ(r.m_x, 600.0f);
    EXPECT_FLOAT_EQ(r.m_y, 400.0f);
    const CoordXYCor c(CoordXYGeo(88, 112));
    EXPECT_FLOAT_EQ(c.m_x, 600.0f);
    EXPECT_FLOAT_EQ(c.m_y, 400.0f);
    const CoordXYGeo gc(c);
    EXPECT_FLOAT_EQ(gc.m_x, 88.0f);
    EXPECT_FLOAT_EQ(gc.m_y, 112.0f);
    // the same point reached from the user systems: user y = 1023 - 400
    const CoordXYGeo gu(CoordXYUser(600, 623));
    EXPECT_FLOAT_EQ(gu.m_x, 88.0f);
    EXPECT_FLOAT_EQ(gu.m_y, 112.0f);
    // Doubling gives user (600, 623), and the row flip gives raw y = 1023 - 623 = 400, the same
    // point as above.
    const CoordXYGeo g5(CoordXYUser512(300, 311.5));
    EXPECT_FLOAT_EQ(g5.m_x, 88.0f);
    EXPECT_FLOAT_EQ(g5.m_y, 112.0f);
    const CoordXYUser ug(CoordXYGeo(88, 112));
    EXPECT_FLOAT_EQ(ug.m_x, 600.0f);
    EXPECT_FLOAT_EQ(ug.m_y, 623.0f);
    const CoordXYUser512 u5g(CoordXYGeo(88, 112));
    EXPECT_FLOAT_EQ(u5g.m_x, 300.0f);
    EXPECT_FLOAT_EQ(u5g.m_y, 311.5f);
}

TEST_F(Coord, BeamCentreBelowMinus900000OrNaNCountsAsUnset) {
    struct Case {
        float x;
        bool set;
    };
    // The limit itself still counts as set. NaN compares false with every number, so it is refused
    // only if the check asks for a centre at or above the limit rather than for one below it.
    const Case kCases[] = {{-900000.0f, true},
                           {-900001.0f, false},
                           {std::numeric_limits<float>::quiet_NaN(), false},
                           {0.0f, true}};
    for (const auto& c : kCases) {
        coordSetUnwarpedBeamCenter(c.x, 0.0f);
        EXPECT_EQ(codeOf([] { CoordXYGeo g(CoordXYCor(1, 1)); }), c.set ? 0 : kBeamCode) << c.x;
    }
}

TEST_F(Coord, RoundTripsThroughTheUserSystemsKeepThePosition) {
    coordSetFrameSize(1000, 1300);
    for (float x : {0.0f, 0.25f, 17.5f, 999.0f, 1299.75f})
        for (float y : {0.0f, 3.125f, 500.5f, 999.0f}) {
            const CoordXYRaw r(x, y);
            // Braces are needed: with parentheses this line would declare a function. The flip 999
            // - y is exact in float for these quarters and eighths, so the comparison can be
            // exact.
            const CoordXYRaw back{CoordXYUser(r)};
            EXPECT_EQ(back.m_x, x);
            EXPECT_EQ(back.m_y, y);
            const CoordXYUser512 u5(x * 0.3f, y * 0.3f);
            const CoordXYUser512 u5back{CoordXYUser(u5)};
            EXPECT_NEAR(u5back.m_x, u5.m_x, 1e-4);
            EXPECT_NEAR(u5back.m_y, u5.m_y, 1e-4);
            // The scale is 1300 / 512 = 2.5390625, and dividing by it rounds. The way back
            // multiplies that error, hence a wider tolerance than for the 512 values.
            const CoordXYRaw r5{CoordXYUser512(r)};
            EXPECT_NEAR(r5.m_x, x, 3e-4);
            EXPECT_NEAR(r5.m_y, y, 3e-4);
        }
}

// Tables that move every position by (+3, -2) on the way to corrected coordinates.
void loadShiftTables() {
    spaTablesInit(1024, 1024, 1, 1);
    SpaTables* t = spaTables();
    // The grid of this one lookup is used to fill all four arrays, so the code relies on both
    // directions sharing start, step and size.
    const SpaLookup& L = t->toRaw(0);
    const int n = L.nTableX() * L.nTableY();
    std::vector<double> xt(n), yt(n), xf(n), yf(n);
    for (int j = 0; j < L.nTableY(); ++j)
        for (int i = 0; i < L.nTableX(); ++i) {
            const double x = L.tStartX() + i * L.tIncX(), y = L.tStartY() + j * L.tIncY();
            // x runs fastest in the flat arrays. xt and yt hold the raw position for a corrected
            // grid point, xf and yf the corrected position for a raw one.
            const int k = i + j * L.nTableX();
            xt[k] = x - 3.0;
            yt[k] = y + 2.0;
            xf[k] = x + 3.0;
            yf[k] = y - 2.0;
        }
    t->allTablesFromCaller(xt.data(), yt.data(), xf.data(), yf.data(), n);
    ASSERT_TRUE(t->isEnabled());
}

TEST_F(Coord, CorrectionGoesThroughTheTablesUnlessLinear) {
    loadShiftTables();
    coordSetLinear(false);
    // With this centre the geometric position stays 603 - 515 = 88 and 510 - 398 = 112, as in the
    // linear tests.
    coordSetUnwarpedBeamCenter(515.0f, 510.0f);  // raw (512, 512) corrected
    const CoordXYRaw raw(600, 400);
    const CoordXYCor c(raw);
    EXPECT_NEAR(c.m_x, 603.0f, 1e-4);
    EXPECT_NEAR(c.m_y, 398.0f, 1e-4);
    const CoordXYGeo g(raw);
    EXPECT_NEAR(g.m_x, 88.0f, 1e-4);
    EXPECT_NEAR(g.m_y, 112.0f, 1e-4);

    // every path back lands on the same raw position
    const CoordXYRaw viaCor(c);
    const CoordXYRaw viaGeo(g);
    const CoordXYUser user(g);
    const CoordXYUser512 u5(g);
    const CoordXYRaw viaUser(user), viaU5(u5);
    for (const CoordXYRaw& r : {viaCor, viaGeo, viaUser, viaU5}) {
        EXPECT_NEAR(r.m_x, 600.0f, 1e-3);
        EXPECT_NEAR(r.m_y, 400.0f, 1e-3);
    }
    const CoordXYCor fromUser{CoordXYUser(raw)}, fromU5{CoordXYUser512(raw)};
    EXPECT_NEAR(fromUser.m_x, 603.0f, 1e-3);
    EXPECT_NEAR(fromUser.m_y, 398.0f, 1e-3);
    EXPECT_NEAR(fromU5.m_x, 603.0f, 1e-3);
    EXPECT_NEAR(fromU5.m_y, 398.0f, 1e-3);
    const CoordXYUser uc(c);
    EXPECT_NEAR(uc.m_x, 600.0f, 1e-3);
    EXPECT_NEAR(uc.m_y, 623.0f, 1e-3);
    const CoordXYUser512 u5c(c);
    EXPECT_NEAR(u5c.m_x, 300.0f, 1e-3);
    EXPECT_NEAR(u5c.m_y, 311.5f, 1e-3);

    // The tables are still loaded here; the switch alone bypasses them, so the position comes
    // through exactly.
    coordSetLinear(true);
    const CoordXYCor off(raw);
    EXPECT_EQ(off.m_x, 600.0f);
    EXPECT_EQ(off.m_y, 400.0f);
}

// Needs no module state, so it uses no fixture. The chosen values are exact in float and can be
// compared with EXPECT_EQ.
TEST(CoordValues, ValueConstructorsStoreAsGivenAndDefaultToZero) {
    const CoordXYRaw a(3, 4);
    EXPECT_EQ(a.m_x, 3.0f);
    EXPECT_EQ(a.m_y, 4.0f);
    const CoordXYGeo b(1.5, -2.25f);
    EXPECT_EQ(b.m_x, 1.5f);
    EXPECT_EQ(b.m_y, -2.25f);
    const CoordXYUser512 z;
    EXPECT_EQ(z.m_x, 0.0f);
    EXPECT_EQ(z.m_y, 0.0f);
    const Coord3DHKL h(1, 2, 3);
    const Coord3DProfile p;
    EXPECT_EQ(h.m_z, 3.0f);
    EXPECT_EQ(p.m_z, 0.0f);
}

}  // namespace
