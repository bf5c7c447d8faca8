/*
 * Tests how reflections with three main and three satellite indices are stored, packed into
 * two-word keys, checked for lattice absences, turned into fractional positions and found again
 * from such positions. Tests that need a crystal build a SampCompound with modulated() or
 * composite() and make it current through a CurrentModel guard, because the HKLs methods read
 * Q-vectors, centring vectors and subsystems from one model set for the whole class. The sample
 * must therefore outlive its guard. Search results are compared with hand-worked positions, with a
 * brute-force search and with matrix products formed separately in the tests.
 */
#include "crystal/hkl_lib.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "crystal/samp_lib.h"
#include "crystal/symm_lib.h"
#include "xrayc/err_lib.h"

namespace {

// The static local runs its lambda at the first call only, so symmInit() is executed once through
// here, whichever test comes first or runs alone.
void initOnce() {
    static const bool done = [] {
        symmInit();
        return true;
    }();
    (void)done;
}

typedef std::array<double, 3> Q;

xrayc::XCVector<double> vec(const Q& q) {
    xrayc::XCVector<double> v(3, 0);
    for (int i = 0; i < 3; ++i) v.az(i) = q[static_cast<size_t>(i)];
    return v;
}

// Reciprocal axes a* = (0.1, 0, 0), b* = (0.02, 0.2, 0), c* = (0, 0.03, 0.25), column by column.
const double kUB[9] = {0.1, 0, 0, 0.02, 0.2, 0, 0, 0.03, 0.25};

// One sample of one component with the given Q-vectors and largest satellite index.
SampCompound modulated(const std::vector<Q>& qs, int maxSat, const double* ort = kUB) {
    initOnce();
    SampCompound s;
    const int map[1] = {1}, latt[1] = {0}, pg[1] = {1}, cs[1] = {0}, mask[1] = {0};
    // The limit bounds the satellite steps of the nInt searches, counted in each subsystem's own
    // indices. With 0 the search keeps to main reflections even if the sample has Q-vectors.
    const int msat[1] = {maxSat};
    s.initSampleMap(1, map, latt, pg, cs, mask, nullptr, msat);
    const double beam[2] = {256, 256}, det[6] = {}, zeros[4] = {}, tr[3] = {};
    s.setOrientations(1, 800, 0.71073, 0.7093, 0.71359, 0.5, beam, ort, det, zeros, tr);
    // The number of vectors added decides how many of m, n and p count: with one Q-vector, n and p
    // have no effect on a position.
    for (const Q& q : qs) s.s_addQ(0, vec(q));
    return s;
}

// Makes a model current for one test and forgets it afterwards.
class CurrentModel {
  public:
    // The guard hands over an address, so declare it after the sample; reverse destruction then
    // clears the model before the sample goes away. Changes made to the sample while the guard
    // lives are seen by later calls.
    explicit CurrentModel(const SampCompound& s) { HKLs::hklSetSampCompound(&s); }
    // This resets to no model rather than to the previous one, so an inner guard that ends early
    // would also switch off an outer one.
    ~CurrentModel() { HKLs::hklSetSampCompound(nullptr); }
};

// Each index is followed by a space, the last one included, which is why the expected strings in
// the tests end in a blank.
std::string str(const HKLs& x) {
    std::string r;
    for (int i = 0; i < 6; ++i) r += std::to_string(x.hkl()[i]) + " ";
    return r;
}

TEST(HklGetLatticeText, GivesTheShortAndLongTextOfEveryCode) {
    struct Case {
        int code;
        const char* shortText;
        const char* longText;
    };
    const Case kCases[] = {
        {hklLatticeP, "P", "P (Primitive)"},
        {hklLatticeA, "A", "A (A-centered)"},
        {hklLatticeB, "B", "B (B-centered)"},
        {hklLatticeC, "C", "C (C-centered)"},
        {hklLatticeF, "F", "F (Face-centered)"},
        {hklLatticeI, "I", "I (Body-centered)"},
        {hklLatticeRo, "Ro", "Ro (R-obverse)"},
        {hklLatticeRr, "Rr", "Rr (R-reverse)"},
        {hklLatticeGeneral, "X", "X (General centering)"},
        {hklLatticeNumCodes, "?", "Unkown"},
        {-1, "?", "Unkown"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(hklGetLatticeText(c.code, false), c.shortText) << c.code;
        EXPECT_EQ(hklGetLatticeText(c.code, true), c.longText) << c.code;
    }
    // Pins 9 as the first code past the valid ones; the absence table below uses the literal 9 for
    // an unknown lattice.
    EXPECT_EQ(hklLatticeNumCodes, 9);
}

TEST(HKLs, HoldsSixIndicesAndTellsSatellites) {
    const HKLs zero;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(zero.hkl()[i], 0);
    EXPECT_TRUE(zero.bIsNonSatellite());

    HKLs a(1, -2, 3, 0, 0, 0);
    EXPECT_EQ(a.h(), 1);
    EXPECT_EQ(a.k(), -2);
    EXPECT_EQ(a.l(), 3);
    EXPECT_FALSE(a.bIsSatellite());
    // Each satellite index is set alone, and to a negative value, so a check that skipped one of
    // them or looked only for positive values would fail.
    for (int which = 3; which < 6; ++which) {
        HKLs s = a;
        s.m_indices[which] = -1;
        EXPECT_TRUE(s.bIsSatellite()) << which;
        EXPECT_FALSE(s.bIsNonSatellite()) << which;
    }
    a.p(4);
    a.m(2);
    EXPECT_EQ(a.m(), 2);
    EXPECT_EQ(a.n(), 0);
    EXPECT_EQ(a.p(), 4);

    // from a count and an array: the rest are 0, and the count is held to 0..6
    const int v[7] = {5, 6, 7, 8, 9, 10, 11};
    struct Case {
        int n;
        int want[6];
    };
    // The array has seven entries so that a count of 7 can show the clamp: the sixth index stays
    // 10 and 11 is never taken. A count of -1 acts like 0 and leaves six zeros.
    const Case kCases[] = {{4, {5, 6, 7, 8, 0, 0}},
                           {6, {5, 6, 7, 8, 9, 10}},
                           {7, {5, 6, 7, 8, 9, 10}},
                           {-1, {0, 0, 0, 0, 0, 0}}};
    for (const auto& c : kCases) {
        const HKLs x(c.n, v);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(x.hkl()[i], c.want[i]) << c.n << " " << i;
    }
}

TEST(HKLKey, PacksAndUnpacksTenBitFieldsWithOffset511) {
    struct Case {
        int idx[6];
        int hkl, mnp;
    };
    // Each index is stored as index + 511 in ten bits, the first in the highest field. Six zeros
    // thus give 511 * 2^20 + 511 * 2^10 + 511 = 536346111 in both words, 512 fills its field with
    // 1023, and -511 gives an empty field.
    const Case kCases[] = {
        {{0, 0, 0, 0, 0, 0}, 536346111, 536346111},
        {{512, 512, 512, 0, 0, 0}, 0x3FFFFFFF, 536346111},
        {{-511, -511, -511, 512, 512, 512}, 0, 0x3FFFFFFF},
        {{1, 2, 3, -1, 0, 1}, (512 << 20) + (513 << 10) + 514, (510 << 20) + (511 << 10) + 512},
    };
    for (const Case& c : kCases) {
        const HKLs x(6, c.idx);
        const HKLKey k(x);
        EXPECT_EQ(k.hklpart(), c.hkl) << str(x);
        EXPECT_EQ(k.mnppart(), c.mnp) << str(x);
        const HKLs back = k.hkls();
        for (int i = 0; i < 6; ++i) EXPECT_EQ(back.hkl()[i], c.idx[i]) << str(x);
        EXPECT_EQ(k.bIsSatellite(), x.bIsSatellite()) << str(x);

        // setOffset() takes fields that already carry the 511, so the test adds it by hand and
        // must arrive at the same key as the constructor.
        HKLKey off;
        off.setOffset(c.idx[0] + 511, c.idx[1] + 511, c.idx[2] + 511, c.idx[3] + 511,
                      c.idx[4] + 511, c.idx[5] + 511);
        EXPECT_EQ(off, k) << str(x);
        // The key still holds the satellite fields of the six-argument call, so this also shows
        // that the short form resets the second word to the packed zero instead of leaving it
        // alone.
        off.setOffset(c.idx[0] + 511, c.idx[1] + 511, c.idx[2] + 511);
        EXPECT_TRUE(off.isEqualHKL(k));
        EXPECT_EQ(off.mnppart(), HKLKey::kPackedZero);
    }
    const HKLKey k(1, 2, 3, 0, 0, 0);
    EXPECT_EQ(k.h(), 1);
    EXPECT_EQ(k.k(), 2);
    EXPECT_EQ(k.l(), 3);
    EXPECT_TRUE(k.bIsNonSatellite());

    // the empty-entry mark and the packed zero
    const HKLKey empty(0);
    // A zero word is not the reflection 0 0 0: it unpacks to -511 in each field, whereas the real
    // zero packs to 536346111. That difference lets an empty entry be told from the origin.
    EXPECT_EQ(empty.hklpart(), 0);
    EXPECT_EQ(empty.mnppart(), 0);
    EXPECT_EQ(empty.h(), -511);
    EXPECT_EQ(HKLKey().hklpart(), 0);
    EXPECT_EQ(HKLKey::m_allzero.hklpart(), 536346111);
    EXPECT_EQ(HKLKey::m_allzero.mnppart(), 536346111);
    EXPECT_EQ(HKLKey::m_allzero, HKLKey(0, 0, 0, 0, 0, 0));
}

TEST(HKLKey, PacksLikeTheIdentityEquivalent) {
    initOnce();
    const SymmPointGroup& pg = symmGetByName("m-3m");
    SymmEquivalents e;
    const int sets[][3] = {{0, 0, 0}, {1, -2, 3}, {-511, 0, 511}, {37, -200, 99}};
    for (const auto& t : sets) {
        ASSERT_TRUE(pg.computeEquivs(t[0], t[1], t[2], &e));
        // The first equivalent is the untransformed reflection, so its packed word must match the
        // key word bit for bit. This ties the packing in the symmetry code to the one in HKLKey,
        // and -511 and 511 test it near the ends of the range.
        EXPECT_EQ(e.m_equivs[0], HKLKey(t[0], t[1], t[2], 0, 0, 0).hklpart()) << t[0];
        EXPECT_TRUE(HKLKey::bIsInRange(t[0], t[1], t[2]));
    }
    struct Case {
        int idx[6];
        bool in;
    };
    // Ten bits hold 0 to 1023, which with the offset of 511 means -511 to 512. The limits are not
    // symmetric: 512 fits but -512 does not, and the rule holds for satellite indices too.
    const Case kRange[] = {
        {{-511, 512, 0, 0, 0, 0}, true}, {{-512, 0, 0, 0, 0, 0}, false},
        {{0, 513, 0, 0, 0, 0}, false},   {{0, 0, 0, 0, 0, -512}, false},
        {{0, 0, 0, 512, -511, 3}, true},
    };
    for (const Case& c : kRange) EXPECT_EQ(HKLKey::bIsInRange(HKLs(6, c.idx)), c.in);
}

TEST(HKLKey, OrdersByHklThenMnpAndHashesInWrappingArithmetic) {
    // c has the larger l but a negative m, so its second word is smaller than that of b. That b <
    // c still holds shows that the first word decides before the second is looked at.
    const HKLKey a(1, 2, 3, 0, 0, 0), b(1, 2, 3, 1, 0, 0), c(1, 2, 4, -5, 0, 0);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c);
    EXPECT_TRUE(a < c);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(c > a);
    EXPECT_TRUE(a <= a);
    EXPECT_TRUE(a.isEqualHKL(b));  // the satellite word is not compared
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a.isEqualHKL(c));

    // x = hkl * 0x6CC31C19 + mnp * 0x4000FFFF mod 2^32, then x + (x >> 16, sign kept)
    EXPECT_EQ(HKLKey::m_allzero.hash(), -364667349);
    EXPECT_EQ(a.hash(), 184408880);
    EXPECT_EQ(HKLKey(0).hash(), 0);
}

TEST(HKLs, AbsencesOfTheCentredLattices) {
    struct Case {
        int latt;
        int h, k, l;
        bool absent;
    };
    const Case kCases[] = {
        {hklLatticeP, 1, 2, 3, false},
        {hklLatticeA, 1, 1, 0, true},
        {hklLatticeA, 1, 1, 1, false},
        {hklLatticeB, 0, 1, 1, true},
        {hklLatticeB, 1, 0, -1, false},
        {hklLatticeC, 1, 0, 0, true},
        {hklLatticeC, -1, 1, 5, false},
        {hklLatticeF, 1, 1, 1, false},
        {hklLatticeF, 1, 1, 2, true},
        {hklLatticeF, 0, 2, -2, false},
        {hklLatticeI, 1, 1, 0, false},
        {hklLatticeI, 1, 1, 1, true},
        {hklLatticeI, -1, 0, 0, true},
        {hklLatticeRo, 1, 1, 0, false},
        {hklLatticeRo, 1, 0, 0, true},
        {hklLatticeRo, -1, -1, 0, false},
        {hklLatticeRo, 2, 0, 0, true},
        {hklLatticeRr, 1, 1, 0, false},
        {hklLatticeRr, 0, 1, 0, true},
        {hklLatticeRr, 0, -1, 1, true},
        {9, 1, 0, 0, false},
        {-1, 1, 0, 0, false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(HKLs(c.h, c.k, c.l, 0, 0, 0).isAbsent(0, c.latt), c.absent)
            << hklGetLatticeText(c.latt) << " " << c.h << " " << c.k << " " << c.l;
        EXPECT_EQ(HKLs::hklIsAbsent(0, c.latt, c.h, c.k, c.l, 0, 0, 0), c.absent);
    }
}

TEST(HKLs, GeneralCentringAgreesWithTheNamedLattices) {
    // Each named lattice as its own centring vectors: the general test must give the same
    // absences over a block of indices.
    struct Lattice {
        int code;
        std::vector<std::array<double, 6>> vectors;
    };
    const double t1 = 1.0 / 3.0, t2 = 2.0 / 3.0;
    // A reflection is present when its product with every centring vector is a whole number. For
    // Ro, (2h + k + l) / 3 is whole exactly when -h + k + l is divisible by 3. The thirds are not
    // exact in binary, so a product may miss its whole number by a rounding error and must still
    // count as one.
    const Lattice kLattices[] = {
        {hklLatticeA, {{0, 0.5, 0.5, 0, 0, 0}}},
        {hklLatticeB, {{0.5, 0, 0.5, 0, 0, 0}}},
        {hklLatticeC, {{0.5, 0.5, 0, 0, 0, 0}}},
        {hklLatticeF, {{0, 0.5, 0.5, 0, 0, 0}, {0.5, 0, 0.5, 0, 0, 0}, {0.5, 0.5, 0, 0, 0, 0}}},
        {hklLatticeI, {{0.5, 0.5, 0.5, 0, 0, 0}}},
        {hklLatticeRo, {{t2, t1, t1, 0, 0, 0}, {t1, t2, t2, 0, 0, 0}}},
        {hklLatticeRr, {{t1, t2, t1, 0, 0, 0}, {t2, t1, t2, 0, 0, 0}}},
    };
    for (const Lattice& lat : kLattices) {
        SampCompound s = modulated({}, 1);
        for (const auto& v : lat.vectors) {
            xrayc::XCVector<double> x(6, 0);
            for (int i = 0; i < 6; ++i) x.az(i) = v[static_cast<size_t>(i)];
            s.s_addGenCen(0, x);
        }
        CurrentModel cur(s);
        // The block covers 9 * 9 * 9 = 729 reflections per lattice with both signs, so parity and
        // remainders of negative indices are exercised. ASSERT stops at the first mismatch instead
        // of reporting hundreds.
        for (int h = -4; h <= 4; ++h)
            for (int k = -4; k <= 4; ++k)
                for (int l = -4; l <= 4; ++l)
                    ASSERT_EQ(HKLs::hklIsAbsent(0, hklLatticeGeneral, h, k, l, 0, 0, 0),
                              HKLs::hklIsAbsent(0, lat.code, h, k, l, 0, 0, 0))
                        << hklGetLatticeText(lat.code) << " " << h << " " << k << " " << l;
    }
}

TEST(HKLs, GeneralCentringReadsOnlyTheSamplesIndices) {
    // (0.5, 0.5, 0, 0, 0, 0): (1, 1, 0) present, (1, 0, 0) absent
    SampCompound s = modulated({}, 1);
    xrayc::XCVector<double> v(6, 0);
    v = 0.0;
    v.az(0) = v.az(1) = 0.5;
    {
        CurrentModel cur(s);
        // General centring without vectors has no condition to break, so nothing is absent.
        EXPECT_FALSE(HKLs(1, 0, 0, 0, 0, 0).isAbsent(0, hklLatticeGeneral));  // no vectors yet
    }
    s.s_addGenCen(0, v);
    // a satellite centring: m counts only once the sample has a Q-vector
    xrayc::XCVector<double> w(6, 0);
    w = 0.0;
    w.az(3) = 0.5;
    s.s_addGenCen(0, w);
    CurrentModel cur(s);
    EXPECT_FALSE(HKLs(1, 1, 0, 0, 0, 0).isAbsent(0, hklLatticeGeneral));
    EXPECT_TRUE(HKLs(1, 0, 0, 0, 0, 0).isAbsent(0, hklLatticeGeneral));
    EXPECT_FALSE(HKLs(1, 1, 0, 1, 0, 0).isAbsent(0, hklLatticeGeneral));
    // The vector is added after the model was made current, and the next call already sees it. Now
    // m / 2 must be whole: m = 1 gives 0.5 and is absent, m = 2 gives 1 and is present.
    s.s_addQ(0, vec({0.1, 0, 0}));
    EXPECT_TRUE(HKLs(1, 1, 0, 1, 0, 0).isAbsent(0, hklLatticeGeneral));
    EXPECT_FALSE(HKLs(1, 1, 0, 2, 0, 0).isAbsent(0, hklLatticeGeneral));
    EXPECT_FALSE(HKLs(1, 0, 0, 0, 0, 0).isAbsent(8, hklLatticeGeneral));  // no such sample
}

TEST(HKLs, FractionalIndicesAndReciprocalLatticeVector) {
    SampCompound s = modulated({{0.5, 0, 0.25}, {0, 0.3, 0}}, 2);
    CurrentModel cur(s);
    const HKLs x(1, 2, 3, 1, -2, 7);  // p is beyond the sample's two Q-vectors
    EXPECT_EQ(x.nSatIndices(0), 2);
    EXPECT_DOUBLE_EQ(x.fh(0), 1.5);
    // The sum runs over the sample's two vectors: h = 1 + 1 * 0.5, k = 2 - 2 * 0.3 and l = 3 + 1 *
    // 0.25. The 7 in p adds nothing.
    EXPECT_DOUBLE_EQ(x.fk(0), 2 - 0.6);
    EXPECT_DOUBLE_EQ(x.fl(0), 3.25);
    // A list passed in replaces the sample's vectors but not their number. Three are given and two
    // are used, so the result is 1 + 1 * 1 - 2 * 2 = -2; the third would have added 21.
    HKLs::QVectors other = {vec({1, 1, 1}), vec({2, 2, 2}), vec({3, 3, 3})};
    EXPECT_DOUBLE_EQ(x.fh(0, &other), 1 + 1 - 4);
    EXPECT_DOUBLE_EQ(x.fh(1), 1.0);  // sample 2 has no Q-vectors

    // (1, 2, 3, 1) with Q1 = (0.5, 0, 0.25): fractional (1.5, 2, 3.25);
    // v = 1.5 a* + 2 b* + 3.25 c* = (0.15 + 0.04, 0.4 + 0.0975, 0.8125)
    const HKLs y(1, 2, 3, 1, 0, 0);
    // The start values of -1 show that the result is written, not added to what was there.
    double v[3] = {-1, -1, -1};
    y.toRLV(0, kUB, v);
    EXPECT_NEAR(v[0], 0.19, 1e-15);
    EXPECT_NEAR(v[1], 0.4975, 1e-15);
    EXPECT_NEAR(v[2], 0.8125, 1e-15);
    double untouched[3] = {7, 8, 9};
    // A sample index outside the model leaves the output as it was, so a caller must not count on
    // the vector being filled.
    y.toRLV(8, kUB, untouched);
    y.toRLV(-1, kUB, untouched);
    EXPECT_EQ(untouched[0], 7);
    EXPECT_EQ(untouched[2], 9);

    // aliases: other indices at the same fractional position
    SampCompound half = modulated({{0.5, 0, 0}}, 2);
    CurrentModel cur2(half);
    const HKLs a(1, 0, 0, 0, 0, 0);
    // Two steps of 0.5 make one whole h, so (0, 0, 0, 2) and (2, 0, 0, -2) both lie at h = 1.
    // Identical indices are not an alias of themselves, and one step reaches only 0.5.
    EXPECT_TRUE(a.bIsAlias(HKLs(0, 0, 0, 2, 0, 0), 0));
    EXPECT_TRUE(a.bIsAlias(HKLs(2, 0, 0, -2, 0, 0), 0));
    EXPECT_FALSE(a.bIsAlias(a, 0));
    EXPECT_FALSE(a.bIsAlias(HKLs(0, 0, 0, 1, 0, 0), 0));
}

TEST(HKLs, WithoutACurrentModelIndicesArePlain) {
    HKLs::hklSetSampCompound(nullptr);
    HKLs x(1, 2, 3, 1, 0, 0);
    EXPECT_DOUBLE_EQ(x.fh(0), 1.0);
    EXPECT_EQ(x.nSatIndices(0), 0);
    double v[3];
    x.toRLV(0, kUB, v);
    // With no model m = 1 is ignored and the position is plain (1, 2, 3): 2 * 0.2 + 3 * 0.03 =
    // 0.49.
    EXPECT_NEAR(v[1], 0.4 + 0.09, 1e-15);
    EXPECT_FALSE(x.isAbsent(0, hklLatticeGeneral));
    EXPECT_TRUE(HKLs(1, 2, 4, 0, 0, 0).isAbsent(0, hklLatticeI));
    // nInt() falls back to rounding with halves to even, 2.5 to 2 and -3.5 to -4, and still
    // returns subsystem 0. The single-subsystem search has no such fallback and returns 999999999.
    EXPECT_EQ(x.nInt(0, 1.2, 2.5, -3.5), 0);
    EXPECT_EQ(str(x), "1 2 -4 0 0 0 ");
    EXPECT_EQ(x.nIntSingleSubsystem(0, 1.2, 2.2, 3.2, 0), 999999999);
}

TEST(HKLs, NIntRoundsHalvesToEvenWithoutSatellites) {
    SampCompound s = modulated({}, 1);
    CurrentModel cur(s);
    struct Case {
        double f;
        int want;
    };
    const Case kCases[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {-0.5, 0}, {2.49, 2}, {-3.51, -4}};
    for (const Case& c : kCases) {
        // Starting from nines shows that all six indices are overwritten, the satellites with 0.
        // The negated value in l checks that rounding treats both signs alike.
        HKLs x(9, 9, 9, 9, 9, 9);
        EXPECT_EQ(x.nInt(0, c.f, c.f, -c.f), 0);
        EXPECT_EQ(x.h(), c.want) << c.f;
        EXPECT_EQ(x.l(), -c.want) << c.f;
        EXPECT_TRUE(x.bIsNonSatellite());
    }
}

TEST(HKLs, NIntSingleSubsystemRoundsHalvesAwayAndBreaksTies) {
    // Without satellite steps (largest index 0): only m = 0, plain rounding away from zero.
    SampCompound s0 = modulated({{0.5, 0, 0}}, 0);
    CurrentModel cur(s0);
    HKLs x;
    // The return value is the summed distance to the chosen indices in units of 1/65536: 0.5, 0.5
    // and 0.25 give 32768, 32768 and 16384. Here 2.5 becomes 3, while nInt() without Q-vectors
    // gives 2.
    EXPECT_EQ(x.nIntSingleSubsystem(0, 2.5, -2.5, 0.25, 0), 32768 + 32768 + 16384);
    EXPECT_EQ(str(x), "3 -3 0 0 0 0 ");

    // Q = (0.5, 0, 0), M = 1 at (0.25, 0, 0): m = -1, 0, 1 all lie 0.25 away. (1,0,0,-1)
    // loses on the residual |fh - h|, (0,0,0,1) on |m|.
    SampCompound s1 = modulated({{0.5, 0, 0}}, 1);
    CurrentModel cur1(s1);
    EXPECT_EQ(x.nIntSingleSubsystem(0, 0.25, 0, 0, 0), 16384);
    EXPECT_EQ(str(x), "0 0 0 0 0 0 ");
    EXPECT_EQ(x.nInt(0, -0.25, 0, 0), 0);
    EXPECT_EQ(str(x), "0 0 0 0 0 0 ");
    EXPECT_EQ(x.nInt(0, 0.75, 0, 0), 0);  // (1,0,0,-1) and (1,0,0,0) tie until |m|
    EXPECT_EQ(str(x), "1 0 0 0 0 0 ");

    // outside the model: six zeros and 999999999
    for (const auto& [isamp, isub] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {8, 0}}) {
        HKLs y(1, 1, 1, 1, 1, 1);
        EXPECT_EQ(y.nIntSingleSubsystem(isamp, 0.1, 0.2, 0.3, isub), 999999999) << isamp;
        EXPECT_EQ(str(y), "0 0 0 0 0 0 ");
    }
}

TEST(HklNintCompare, PrefersSmallerResidualThenMagnitudesThenKey) {
    struct Case {
        double f[3];
        int old[6];
        int nw[6];
        bool better;
    };
    // The residual compares the position with plain h, k, l and leaves satellites out, so in the
    // third row (0, 0, 0, 3, 3, 3) ties at 0.5 and wins on |h|. Among equal magnitudes m = -1
    // packs to the smaller key and beats m = 1, which makes the choice independent of search
    // order. In the last row the residuals are 0.4999999 and 0.5000001, close enough to tie.
    const Case kCases[] = {
        {{0.4, 0, 0}, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, true},  // residual 0.4 < 0.6
        {{0.6, 0, 0}, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, false},
        {{0.5, 0, 0}, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 3, 3, 3}, true},   // |h|
        {{0, 0.5, 0}, {0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, false},  // |k|
        {{0, 0, 0}, {0, 0, 0, 0, 2, 0}, {0, 0, 0, 0, 1, 5}, true},     // |n| before |p|
        {{0, 0, 0}, {0, 0, 0, 0, 0, -2}, {0, 0, 0, 0, 0, 1}, true},    // |p|
        {{0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, -1, 0, 0}, true},    // smaller key
        {{0, 0, 0}, {0, 0, 0, -1, 0, 0}, {0, 0, 0, 1, 0, 0}, false},
        {{0, 0, 0}, {1, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0}, true},
        {{0, 0, 0}, {0, 0, 0, 1, 1, 0}, {0, 0, 0, 1, 1, 0}, false},  // equal: keep the old
        // residuals 1e-7 apart count as equal: |l| decides
        {{0, 0, 0.5 + 1e-7}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, true},
    };
    for (const Case& c : kCases) {
        const int* n = c.nw;
        EXPECT_EQ(hklNintCompare(c.f[0], c.f[1], c.f[2], c.old, n[0], n[1], n[2], n[3], n[4], n[5]),
                  c.better)
            << str(HKLs(6, c.old)) << "-> " << str(HKLs(6, n));
    }
}

// A plain double-precision search over every satellite combination: the nearest set and
// the gap to the runner-up.
struct Nearest {
    int idx[6];
    // Both are sums of the absolute deviations in h, k and l, in whole index units;
    // nIntSingleSubsystem() returns the same measure times 65536.
    double best, second;
};

Nearest bruteForce(const std::vector<Q>& qs, int M, const double* f) {
    Nearest r{{}, 1e9, 1e9};
    const int ns = static_cast<int>(qs.size());
    // A satellite index without a Q-vector gets the limit 0, so its loop runs once with the value
    // 0 and the result matches what the search may return.
    const int lim[3] = {ns > 0 ? M : 0, ns > 1 ? M : 0, ns > 2 ? M : 0};
    for (int m = -lim[0]; m <= lim[0]; ++m)
        for (int n = -lim[1]; n <= lim[1]; ++n)
            for (int p = -lim[2]; p <= lim[2]; ++p) {
                const int s[3] = {m, n, p};
                int idx[6] = {0, 0, 0, m, n, p};
                double d = 0;
                for (int a = 0; a < 3; ++a) {
                    // Taking the satellite part off the position leaves what h, k and l must
                    // explain; rounding that gives the best main indices for this combination.
                    double t = f[a];
                    for (int j = 0; j < ns; ++j) t -= s[j] * qs[static_cast<size_t>(j)][a];
                    idx[a] = static_cast<int>(std::round(t));
                    d += std::fabs(t - idx[a]);
                }
                // The old best moves down to second place. An exact tie fails this test and lands
                // in second, so the gap becomes 0 and the caller can see that the choice was not
                // clear.
                if (d < r.best) {
                    r.second = r.best;
                    r.best = d;
                    std::copy(idx, idx + 6, r.idx);
                } else if (d < r.second) {
                    r.second = d;
                }
            }
    return r;
}

TEST(HKLs, NIntFindsTheSetOfABruteForceSearch) {
    const std::vector<std::vector<Q>> kSets = {
        {{0.31, 0, 0.05}},
        {{0.31, 0, 0.05}, {0, 0.27, 0.11}},
        {{0.31, 0, 0.05}, {0, 0.27, 0.11}, {0.13, 0.17, 0.41}},
    };
    // The fixed seed makes a failing trial repeatable with the same standard library.
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<int> idx(-30, 30), sat(-2, 2);
    std::uniform_real_distribution<double> noise(-0.2, 0.2);
    for (const auto& qs : kSets) {
        SampCompound s = modulated(qs, 2);
        CurrentModel cur(s);
        int compared = 0;
        for (int trial = 0; trial < 400; ++trial) {
            const int sats[3] = {sat(rng), sat(rng), sat(rng)};
            double f[3];
            for (int a = 0; a < 3; ++a) {
                // The position is built from known indices plus noise, but with up to 0.2 on each
                // axis another combination may lie nearer. The expected set is therefore taken
                // from bruteForce() and not from the indices drawn here.
                f[a] = idx(rng) + noise(rng);
                for (size_t j = 0; j < qs.size(); ++j) f[a] += sats[j] * qs[j][a];
            }
            const Nearest want = bruteForce(qs, 2, f);
            // The search works in steps of 1/65536, and rounded Q-vectors can reorder candidates
            // that are almost equally far. A gap of 0.001 is about 65 such steps, enough to make
            // the winner certain.
            if (want.second - want.best < 1e-3) continue;  // a near tie: fixed point decides
            ++compared;
            HKLs x;
            EXPECT_EQ(x.nInt(0, f[0], f[1], f[2]), 0);
            EXPECT_EQ(str(x), str(HKLs(6, want.idx))) << f[0] << " " << f[1] << " " << f[2];
            HKLs y;
            // With one subsystem both entry points must agree. The tolerance of 3 units allows for
            // rounding the position and the Q-vectors to fixed point.
            const int r = y.nIntSingleSubsystem(0, f[0], f[1], f[2], 0);
            EXPECT_EQ(str(y), str(x));
            EXPECT_NEAR(r, want.best * 65536, 3.0);
        }
        EXPECT_GT(compared, 300);  // the table of positions really exercised the search
    }
}

// A composite crystal of two subsystems: the second takes q as its c* and c* as its
// Q-vector (W swaps l and m). With UB0 = diag(0.1, 0.2, 0.25) and Q = (0, 0, q):
// UB1 = diag(0.1, 0.2, 0.25 q), X01 = diag(1, 1, 1/q), Q-vector of subsystem 1 = (0, 0, 1/q).
SampCompound composite(double q, int maxSat) {
    const double ub[9] = {0.1, 0, 0, 0, 0.2, 0, 0, 0, 0.25};
    SampCompound s = modulated({{0, 0, q}}, maxSat, ub);
    // W has one row and column for each of a*, b*, c* and the single Q-vector, hence 4 by 4. The
    // subsystem added here becomes number 1, after the primary one.
    xrayc::XCMatrix<double> w(4, 4, 0, 0);
    w = 0.0;
    w(0, 0) = w(1, 1) = w(2, 3) = w(3, 2) = 1.0;
    s.s_addSubsystem(0, w);
    return s;
}

TEST(HKLs, CompositeSubsystemTransformHasItsClosedForm) {
    const double q = 0.6;
    const SampCompound s = composite(q, 1);
    const SampSSubsystem& sub = s.m_Sample[0].m_SSubsystem[1];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(sub.m_fhxform(r, c), r != c ? 0.0 : r < 2 ? 1.0 : 1 / q, 1e-14);
    EXPECT_NEAR(sub.m_q[0](2), 1 / q, 1e-14);
    EXPECT_NEAR(sub.m_q[0](0), 0.0, 1e-14);
    // The integer copy of the Q-vector is rounded to nearest, not cut off, which would give
    // 109226.
    EXPECT_EQ(sub.m_iq[0](2), 109227);  // 65536 / 0.6 = 109226.67

    // a general W: E0 W = (UB1 | UB1 q1), and UB1 X01 = UB0
    const double ub0[9] = {0.11, 0.01, -0.02, 0.015, 0.19, 0.03, 0.0, -0.04, 0.23};
    const xrayc::XCMatrix<double> UB0(ub0, 3, 3, 0, 0);
    const std::vector<xrayc::XCVector<double>> q0 = {vec({0.2, 0.1, 0.35})};
    // The columns are the new axes in terms of the old: a* + q, b*, q, and b* + c* as the new
    // Q-vector. Unlike the plain swap, this mixes axes, so a transposed index or a wrong order of
    // factors shows up.
    const double wv[16] = {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0};  // column by column
    const xrayc::XCMatrix<double> W(wv, 4, 4, 0, 0);
    std::vector<xrayc::XCVector<double>> qi = {vec({0, 0, 0}), vec({0, 0, 0}), vec({0, 0, 0})};
    xrayc::XCMatrix<double> X(3, 3, 0, 0);
    hklComputeCompositeTransform(1, UB0, q0, W, &qi, &X, nullptr);
    // e0 holds the three axes and, as its fourth column, the Q-vector in the same Cartesian frame.
    // Multiplying by W then gives the axes and Q-vector of the new subsystem in one step.
    double e0[3][4];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) e0[r][c] = UB0(r, c);
        e0[r][3] = UB0(r, 0) * 0.2 + UB0(r, 1) * 0.1 + UB0(r, 2) * 0.35;
    }
    double ei[3][4], ub1[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            ei[r][c] = 0;
            for (int k = 0; k < 4; ++k) ei[r][c] += e0[r][k] * W(k, c);
            if (c < 3) ub1[r][c] = ei[r][c];
        }
    // Both results are checked by multiplying back with UB1, which needs no matrix inverse in the
    // test.
    for (int r = 0; r < 3; ++r) {
        double qcol = 0;
        for (int k = 0; k < 3; ++k) qcol += ub1[r][k] * qi[0](k);
        EXPECT_NEAR(qcol, ei[r][3], 1e-13) << r;
        for (int c = 0; c < 3; ++c) {
            double x = 0;
            for (int k = 0; k < 3; ++k) x += ub1[r][k] * X(k, c);
            EXPECT_NEAR(x, UB0(r, c), 1e-13) << r << c;
        }
    }
}

// The callback receives nothing but the line, so the lines are gathered in one shared list. A test
// has to clear it before each listing it wants to examine.
std::vector<std::string>& listed() {
    static std::vector<std::string> lines;
    return lines;
}
int collect(const std::string& line) {
    listed().push_back(line);
    return 0;
}

TEST(HKLs, CompositeSubsystemTransformListing) {
    const double ub[9] = {0.1, 0, 0, 0, 0.2, 0, 0, 0, 0.25};
    const xrayc::XCMatrix<double> UB0(ub, 3, 3, 0, 0);
    const std::vector<xrayc::XCVector<double>> q0 = {vec({0, 0, 0.5})};
    xrayc::XCMatrix<double> W(4, 4, 0, 0);
    W = 0.0;
    W(0, 0) = W(1, 1) = W(2, 3) = W(3, 2) = 1.0;
    std::vector<xrayc::XCVector<double>> qi = {vec({0, 0, 0}), vec({0, 0, 0}), vec({0, 0, 0})};
    xrayc::XCMatrix<double> X(3, 3, 0, 0);
    listed().clear();
    hklComputeCompositeTransform(1, UB0, q0, W, &qi, &X, collect);
    // With q = 0.5 the third axis shrinks to 0.25 * 0.5 = 0.125, and both the Q-vector and the
    // last transform element become 1 / 0.5 = 2. The comparison is exact, so column widths, blank
    // lines and order are fixed as well. One Q-vector line appears although qi has room for three.
    const std::vector<std::string> want = {
        " ",
        "Transformations for non-primary composite subsystems:",
        "Orientation (\"UB\") matrix in i'th subsystem:",
        "   0.1000000   0.0000000   0.0000000",
        "   0.0000000   0.2000000   0.0000000",
        "   0.0000000   0.0000000   0.1250000",
        " ",
        "Q-vectors in i'th subsystem:",
        "     0.00000     0.00000     2.00000",
        " ",
        "3D fractional HKL transformation, subsystem 0 => i'th subsystem",
        "   1.0000000   0.0000000   0.0000000",
        "   0.0000000   1.0000000   0.0000000",
        "   0.0000000   0.0000000   2.0000000",
    };
    EXPECT_EQ(listed(), want);

    // nothing without satellites
    listed().clear();
    // The 5 is a marker: with a count of 0 the function must return before it writes to X or lists
    // a line.
    X = 5.0;
    hklComputeCompositeTransform(0, UB0, q0, W, &qi, &X, collect);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(X(0, 0), 5.0);
}

TEST(HKLs, NIntChoosesTheSubsystemThatIndexesTheSpot) {
    // q = 0.6, M = 1. At (1, 2, 1.8) subsystem 0 offers (1, 2, 2, 0), 0.2 away; subsystem 1
    // reaches it exactly as its own (1, 2, 3, 0), that is (1, 2, 0, 3) in common indices.
    const SampCompound s = composite(0.6, 1);
    CurrentModel cur(s);
    HKLs x;
    EXPECT_EQ(x.nInt(0, 1, 2, 1.8), 1);
    EXPECT_EQ(str(x), "1 2 0 3 0 0 ");
    // Subsystem 1 reaches this position too, since 3 / 0.6 = 5, but subsystem 0 already indexes it
    // and is kept.
    EXPECT_EQ(x.nInt(0, 1, 2, 3.0), 0);
    EXPECT_EQ(str(x), "1 2 3 0 0 0 ");
    EXPECT_EQ(x.nInt(0, 1, 2, 2.6), 0);  // m = 1 of subsystem 0
    EXPECT_EQ(str(x), "1 2 2 1 0 0 ");
    // Fewer than 8 units is about 0.0001, so only fixed-point rounding remains. The indices come
    // back in common form, not as the subsystem's own (1, 2, 3, 0).
    EXPECT_LT(x.nIntSingleSubsystem(0, 1, 2, 1.8, 1), 8);
    EXPECT_EQ(str(x), "1 2 0 3 0 0 ");
}

TEST(HKLs, NIntSkipsACandidateThatAnEarlierSubsystemReproduces) {
    // q = 0.3333, M = 1, at (0, 0, 2.5): subsystem 0 takes (0, 0, 2, 1) at 2.3333 (0.1667
    // away); subsystem 1 offers (0, 0, -1, 11) at 2.6663 (0.1663 away), but subsystem 0 puts
    // (0, 0, 3, -1) within 0.0004 of that position, so the candidate is passed over.
    const SampCompound s = composite(0.3333, 1);
    CurrentModel cur(s);
    HKLs x;
    // In subsystem 1 the position is 2.5 / 0.3333 = 7.50075 and a satellite step is 3.0003. Steps
    // of 0, 1 and -1 leave 0.49925, 0.49955 and 0.49895 to the nearest whole number, so -1 wins
    // with l = 11, and the swap turns this into (0, 0, -1, 11).
    EXPECT_GT(x.nIntSingleSubsystem(0, 0, 0, 2.5, 1), 0);
    EXPECT_EQ(str(x), "0 0 -1 11 0 0 ");
    EXPECT_EQ(x.nInt(0, 0, 0, 2.5), 0);
    EXPECT_EQ(str(x), "0 0 2 1 0 0 ");
}

}  // namespace
