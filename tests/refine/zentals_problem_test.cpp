// The least-squares problem (refine/zentals_problem.cpp): codes and maps by crystal system, mask
// and refinement type, values from the orientation, ties, covariances and correlations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "geometry/geo_lib.h"
#include "refine/zentals.h"
#include "tests/refine/zentals_test_util.h"

using namespace zentalstest;

// ---------------------------------------------------------------- the least-squares problem

namespace {

// Copies into a standard vector so that EXPECT_EQ can compare a whole map at once and print both
// sides when they differ.
std::vector<int> vec(const xrayc::IVector& v) {
    return std::vector<int>(v.begin(), v.end());
}

// The end is left out: iota(2, 16) gives the 14 values 2 to 15. Solver indices are handed out
// without gaps, so a run of refined parameters appears in the expected maps as one such range.
std::vector<int> iota(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

// Lets an expected row be put together from the six cell slots and whatever follows them, so that
// the part a case is about stands out.
std::vector<int> join(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Each row builds a problem from a sample and checks two tables per component, both by flat
// parameter index: the codes, which say how a parameter is treated, and m_map_LS, which gives its
// place in the solver's vector. Slots 0 to 5 are the cell, 6 to 8 the Euler angles, 9 to 14 the
// detector parameters, 15 and 16 the omega and chi zeros, 17 to 19 the crystal translations.
TEST(ZentaLSPar, CodesAndMapsFollowCrystalSystemMaskAndRefinementType) {
    // Slots 6 to 19, everything after the cell, with all of them refined.
    const std::vector<int> free14 = std::vector<int>(14, 0);
    struct Case {
        const char* what;
        int ncomp, crysys, mask;
        std::vector<double> cell;
        ZentaLSType type;
        // Left empty, a null pointer is passed in place of the flags.
        std::vector<bool> flags;
        bool withQ;
        int wantN;
        // Code 0 is refined, -1 held, -2 follows the same slot of the first component, and a
        // positive code follows slot code - 1 of its own component: in the rhombohedral row, 4
        // ties beta and gamma to slot 3, alpha. A tied parameter shares its carrier's solver
        // index, and -1 in a map means there is none. An empty codes1 skips the checks of the
        // second component.
        std::vector<int> codes0, codes1, mapLS0, mapLS1;
    };
    const Case kCases[] = {
        {"triclinic",
         1,
         1,
         0,
         kTriclinic,
         SINGLE,
         {},
         false,
         20,
         std::vector<int>(20, 0),
         {},
         iota(0, 20),
         {}},
        {"tetragonal",
         1,
         6,
         0,
         {10, 10.4, 12, 90, 90, 90},
         SINGLE,
         {},
         false,
         16,
         join({{0, 1, 0, -1, -1, -1}, free14}),
         {},
         join({{0, 0, 1, -1, -1, -1}, iota(2, 16)}),
         {}},
        {"rhombohedral",
         1,
         8,
         0,
         {9, 9, 9, 75, 75, 75},
         SINGLE,
         {},
         false,
         16,
         join({{0, 1, 1, 0, 4, 4}, free14}),
         {},
         join({{0, 0, 0, 1, 1, 1}, iota(2, 16)}),
         {}},
        {"cubic L",
         1,
         9,
         0x40,
         {9, 9.2, 9, 90, 90, 90},
         SINGLE,
         {},
         false,
         14,
         join({std::vector<int>(6, -1), free14}),
         {},
         join({std::vector<int>(6, -1), iota(0, 14)}),
         {}},
        {"QZ",
         1,
         1,
         0x10000,
         kTriclinic,
         SINGLE,
         {},
         true,
         21,
         join({std::vector<int>(20, 0), {0, -1, -1}}),
         {},
         join({iota(0, 21), {-1, -1}}),
         {}},
        {"X D Z T",
         1,
         1,
         0x1 | 0x4 | 0x100 | 0x200,
         kTriclinic,
         SINGLE,
         {},
         false,
         13,
         join({std::vector<int>(9, 0), {-1, 0, -1, 0, 0, 0, -1, -1, -1, -1, -1}}),
         {},
         join({iota(0, 9), {-1, 9, -1, 10, 11, 12}, std::vector<int>(5, -1)}),
         {}},
        // component 1 too weak: the common cell is still refined, carried by it
        {"single cell, 1 flagged",
         2,
         1,
         0,
         kTriclinic,
         ALL_SINGLE_CELL,
         {true, false},
         false,
         12,
         join({std::vector<int>(6, 0), std::vector<int>(14, -1)}),
         join({std::vector<int>(6, -2), {0, 0, 0}, std::vector<int>(8, -2), {0, 0, 0}}),
         join({iota(0, 6), std::vector<int>(14, -1)}),
         join({iota(0, 9), std::vector<int>(8, -1), iota(9, 12)})},
        {"separate cells",
         2,
         1,
         0,
         kTriclinic,
         ALL_SEPARATE_CELLS,
         {},
         false,
         32,
         std::vector<int>(20, 0),
         join({std::vector<int>(9, 0), std::vector<int>(8, -2), {0, 0, 0}}),
         iota(0, 20),
         join({iota(20, 29), iota(9, 17), iota(29, 32)})},
        {"H2",
         2,
         1,
         0x800,
         kTriclinic,
         ALL_SEPARATE_CELLS,
         {},
         false,
         20,
         std::vector<int>(20, 0),
         std::vector<int>(20, -2),
         iota(0, 20),
         iota(0, 20)},
        {"S2",
         2,
         1,
         0x400,
         kTriclinic,
         ALL_SEPARATE_CELLS,
         {},
         false,
         26,
         std::vector<int>(20, 0),
         join({std::vector<int>(6, -2), {0, 0, 0}, std::vector<int>(8, -2), {0, 0, 0}}),
         iota(0, 20),
         join({iota(0, 6), iota(20, 23), iota(9, 17), iota(23, 26)})},
        // a single-component refinement leaves the second component out
        {"single of two",
         2,
         1,
         0,
         kTriclinic,
         SINGLE,
         {},
         false,
         20,
         std::vector<int>(20, 0),
         std::vector<int>(20, 0),
         iota(0, 20),
         std::vector<int>(20, -1)},
    };
    for (const auto& c : kCases) {
        SampCompound s = lsSample(c.ncomp, c.crysys, c.mask, c.cell);
        if (c.withQ) setQ(&s, {0.5, 0.0, 0.0});
        // A std::vector<bool> has no plain bool array to point to, so the flags are copied into
        // one, with false for the components a row does not name.
        bool flags[8] = {};
        for (size_t j = 0; j < c.flags.size(); ++j) flags[j] = c.flags[j];
        const ZentaLSPar p(c.type, GLOBAL_UNCONSTRAINED, &s, 0, c.flags.empty() ? nullptr : flags);
        EXPECT_EQ(p.m_n, c.wantN) << c.what;
        // SINGLE cuts the problem down to one component, while m_maxsampcomp still reports how
        // many the sample has.
        EXPECT_EQ(p.m_ncomponents, c.type == SINGLE ? 1 : c.ncomp) << c.what;
        EXPECT_EQ(p.m_maxsampcomp, c.ncomp) << c.what;
        EXPECT_EQ(codes(p.m_parComponent[0]), c.codes0) << c.what;
        EXPECT_EQ(vec(p.m_map_LS[0]), c.mapLS0) << c.what;
        if (!c.codes1.empty()) {
            EXPECT_EQ(codes(p.m_parComponent[1]), c.codes1) << c.what;
            EXPECT_EQ(vec(p.m_map_LS[1]), c.mapLS1) << c.what;
        }
        // every refined parameter: its slot, its flat index and its start value
        for (int i = 0; i < p.m_n; ++i) {
            // m_map_comp and m_map_param lead back from a solver index to component and slot, so
            // going there and back through m_map_LS must return the same index.
            const int j = p.m_map_comp(i), k = p.m_map_param(i);
            EXPECT_EQ(p.m_map_LS[j](k), i) << c.what;
            EXPECT_EQ(p.m_par(i), p.m_parComponent[j].param(k)) << c.what;
        }
    }
}

TEST(ZentaLSPar, ComponentValuesComeFromTheOrientation) {
    SampCompound s = lsSample(1, 1, 0, kTriclinic);
    s.sc_pori(0, 0)->zeros()(1) = 0.1;  // rounded to single precision
    ZentaLSComponentPar p;
    p.set(s.sc_ori(0, 0), s, 0);
    // Cell and Euler angles are compared within a tolerance, the values further down exactly.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(p.m_cell[i], kTriclinic[static_cast<size_t>(i)], 1e-9);
    EXPECT_NEAR(p.m_euler[0], 20.0, 1e-9);
    EXPECT_NEAR(p.m_euler[1], 40.0, 1e-9);
    EXPECT_NEAR(p.m_euler[2], 60.0, 1e-9);
    EXPECT_EQ(p.m_detpar[5], 0.3);
    // Widened to double, 0.1f is about 1.5e-9 above 0.1, so the exact comparison tells the rounded
    // omega zero from the unrounded value expected in m_zeros[1].
    EXPECT_EQ(p.m_omgzero, static_cast<double>(0.1f));
    EXPECT_EQ(p.m_chizero, -0.25);
    EXPECT_EQ(p.m_zeros[1], 0.1);
    EXPECT_EQ(p.m_xtltrans[2], 1.0);
    // Without a q-vector 20 parameters count, yet the flat index still reaches the q-vector slots
    // up to 28.
    EXPECT_EQ(p.nParams(), 20);
    // parameters and codes by flat index
    for (int k = 0; k < 29; ++k) p.code(k) = k;
    EXPECT_EQ(p.m_constr_omgzero, 15);
    EXPECT_EQ(p.m_constr_xtltrans[0], 17);
    EXPECT_EQ(p.m_constr_qvec2[2], 28);
    // Comparing addresses shows that param() hands out the member itself, not a copy.
    EXPECT_EQ(&p.param(16), &p.m_chizero);
    EXPECT_EQ(&p.param(23), &p.m_qvec1[0]);
    EXPECT_STREQ(ZENTALS_LS_NAME[15], "Omega Zero");
    EXPECT_STREQ(ZENTALS_LS_NAME[28], "q-vector2[2]");
}

TEST(ZentaLSPar, TiedParametersFollowTheirCarriers) {
    {  // tetragonal: b = a
        SampCompound s = lsSample(1, 6, 0, {10, 10.4, 12, 90, 90, 90});
        ZentaLSPar p(SINGLE, DURING_INTEGRATION, &s, 0);
        // Building the problem leaves b at its own 10.4; the tie takes effect in retrieve(), which
        // carries m_par back into the components.
        EXPECT_NEAR(p.m_parComponent[0].m_cell[1], 10.4, 1e-9);
        p.m_par(0) = 10.2;
        p.retrieve();
        EXPECT_EQ(p.m_parComponent[0].m_cell[0], 10.2);
        EXPECT_EQ(p.m_parComponent[0].m_cell[1], 10.2);
        ZentaLSPar copy(p);  // a deep copy
        copy.m_par(0) = 11.0;
        copy.retrieve();
        EXPECT_EQ(p.m_parComponent[0].m_cell[1], 10.2);
        EXPECT_EQ(p.m_par(0), 10.2);
    }
    {  // rhombohedral: b, c follow a, beta and gamma alpha
        SampCompound s = lsSample(1, 8, 0, {9, 9, 9, 75, 75, 75});
        ZentaLSPar p(SINGLE, DURING_INTEGRATION, &s, 0);
        p.m_par(0) = 9.5;
        // Solver index 1 is alpha, because b and c share index 0 with a.
        p.m_par(1) = 70.0;
        p.retrieve();
        const double* c = p.m_parComponent[0].m_cell;
        EXPECT_EQ(std::vector<double>(c, c + 6),
                  (std::vector<double>{9.5, 9.5, 9.5, 70.0, 70.0, 70.0}));
    }
    {  // cubic with "L": b no longer tied to a
        SampCompound s = lsSample(1, 9, 0x40, {9, 9.2, 9, 90, 90, 90});
        ZentaLSPar p(SINGLE, DURING_INTEGRATION, &s, 0);
        p.updateTiedParameters();
        EXPECT_NEAR(p.m_parComponent[0].m_cell[1], 9.2, 1e-9);
    }
    {  // "H2": component 2 takes the first's values, its orientation turned by R
        SampCompound s = lsSample(2, 1, 0x800, kTriclinic);
        xrayc::XCMatrix<double> r(3, 3, 0, 0);
        geoUBuild(30.0, 0.0, 0.0, &r);  // a turn of 30 degrees about the omega axis
        s.sc_setIntercomponentRotation(0, 1, r);
        ZentaLSPar p(ALL_SEPARATE_CELLS, GLOBAL_CONSTRAINED, &s, 0);
        // With every parameter of component 1 refined, solver index and flat slot agree, so 9 is
        // both.
        p.m_par(9) = 1.5;  // X centre of component 1
        p.retrieve();
        const ZentaLSComponentPar& c2 = p.m_parComponent[1];
        EXPECT_EQ(c2.m_detpar[0], 1.5);
        EXPECT_NEAR(c2.m_cell[3], 80.0, 1e-9);
        EXPECT_NEAR(c2.m_euler[0], 50.0, 1e-9);  // omega + 30
        EXPECT_NEAR(c2.m_euler[1], 40.0, 1e-9);
        EXPECT_NEAR(c2.m_euler[2], 60.0, 1e-9);
        // The opposite direction to retrieve(): m_par is loaded from the component values, and the
        // 1.5 has to survive the round trip.
        p.prime();
        EXPECT_EQ(p.m_par(9), 1.5);
    }
}

TEST(ZentaLSPar, CovariancesAreReadAtTheSolverIndicesOfRefinedParameters) {
    SampCompound s = lsSample(2, 6, 0, {10, 10, 12, 90, 90, 90});
    ZentaLSPar p(ALL_SEPARATE_CELLS, GLOBAL_UNCONSTRAINED, &s, 0);
    // Each element spells out its own row and column, so a value read from the wrong place, or
    // with the indices swapped, shows up.
    for (int i = 0; i < p.m_n; ++i)
        for (int j = 0; j < p.m_n; ++j) p.m_rhs(i, j) = 1000.0 * i + j;
    // Component 1 has a, c and three Euler angles ahead of its X centre, so x0 is 5; its 16
    // parameters put a1 at 16, and their covariance reads 5016.
    const int x0 = p.m_map_LS[0](9), a1 = p.m_map_LS[1](0);
    struct Case {
        int c1, k1, c2, k2;
        // When false, a tied parameter has covariance 0; when true, it is first replaced by its
        // carrier.
        bool resolve;
        double want;
    };
    const Case kCases[] = {
        {0, 1, 0, 1, false, 0.0},  // b carried by a
        {0, 1, 0, 1, true, p.m_rhs(0, 0)},
        {1, 9, 1, 9, false, 0.0},  // component 2's X centre follows the first's
        {1, 9, 1, 9, true, p.m_rhs(x0, x0)},
        {1, 9, 1, 1, true, p.m_rhs(x0, a1)},
        {0, 3, 0, 0, true, 0.0},  // alpha held
        {0, 3, 0, 3, false, 0.0},
        {2, 0, 0, 0, true, 0.0},  // no such component in the problem
        {0, 20, 0, 0, true, 0.0},
        {0, -1, 0, 0, true, 0.0},
        {0, 2, 1, 2, false, p.m_rhs(p.m_map_LS[0](2), p.m_map_LS[1](2))},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(p.getCovariance(c.c1, c.k1, c.c2, c.k2, c.resolve), c.want)
            << c.c1 << "," << c.k1 << " " << c.c2 << "," << c.k2 << " " << c.resolve;
    // A tie may lead to the other component, as from (1, 10) to (0, 10), or stay within one, as
    // from b to a. For a component outside the problem the answer is -1 and the outputs repeat the
    // input.
    int ic = 0, ik = 0;
    EXPECT_EQ(p.getTiedParameterTarget(1, 10, &ic, &ik), 0);
    EXPECT_EQ(ic, 0);
    EXPECT_EQ(ik, 10);
    EXPECT_EQ(p.getTiedParameterTarget(0, 1, &ic, &ik), 0);
    EXPECT_EQ(ik, 0);
    EXPECT_EQ(p.getTiedParameterTarget(8, 1, &ic, &ik), -1);
    EXPECT_EQ(ic, 8);
    EXPECT_EQ(ik, 1);
}

TEST(ZentaLSGetHighestCorrelation, FindsTheStrongestSkippingExcludedAndZeroDiagonals) {
    xrayc::XCMatrix<double> m(3, 3, 0, 0);
    // Symmetric, with variances 4, 1 and 9, so the divisors are 2, 1 and 3: element (2,0) gives 3
    // / (2 * 3) = 0.5.
    const double v[9] = {4, 1, 3, 1, 1, -0.5, 3, -0.5, 9};
    for (int i = 0; i < 9; ++i) m.az(i) = v[i];
    // correlations: (1,0) 0.5, (2,0) 0.5, (2,1) -1/6
    int pos = -1;
    EXPECT_DOUBLE_EQ(zentaLSGetHighestCorrelation(m, nullptr, 0, &pos), 0.5);
    EXPECT_EQ(pos, 65536);  // the first of equal magnitudes
    // A pair is packed as the larger index times 65536 plus the smaller: (1,0) is 65536, (2,0) is
    // 131072. The count passed along decides how many entries of the list apply.
    const int excl[2] = {65536, 131072};
    EXPECT_DOUBLE_EQ(zentaLSGetHighestCorrelation(m, excl, 1, &pos), 0.5);
    EXPECT_EQ(pos, 131072);
    // Strength goes by magnitude, but the result keeps its sign.
    EXPECT_DOUBLE_EQ(zentaLSGetHighestCorrelation(m, excl, 2, &pos), -0.5 / 3.0);
    EXPECT_EQ(pos, 1 + 131072);
    m(0, 0) = 0.0;  // the row and column of a zero variance correlate with nothing
    EXPECT_DOUBLE_EQ(zentaLSGetHighestCorrelation(m, nullptr, 0, &pos), -0.5 / 3.0);
    // Now no pair has two nonzero variances, so both the correlation and the position come back as
    // 0.
    m(1, 1) = 0.0;
    EXPECT_EQ(zentaLSGetHighestCorrelation(m, nullptr, 0, &pos), 0.0);
    EXPECT_EQ(pos, 0);
}

}  // namespace
