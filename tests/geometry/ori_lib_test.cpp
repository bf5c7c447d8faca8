/*
 * Pins down the wavelength record and the orientation object to exact numbers. A record is filled
 * by anode name, by mean wavelength or from four values, and its precision is taken from the known
 * anode or estimated from the wavelength. An orientation adds a 3x3 matrix with its inverse, the
 * detector position, angle zeros and translations, and finds its target through the same
 * wavelength matching. The table of anodes gives the expected values for the record, while the
 * constant arrays below it feed the orientation tests, which also cover listings, failed updates
 * and copying.
 */
#include "geometry/ori_lib.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "xrayc/err_lib.h"

namespace {

struct Anode {
    const char* name;
    double wave, a1, a2, esd, a1esd, a2esd;
};
// The tests pick copper as entry 2 and molybdenum as entry 4, so a new row belongs after these or
// the indices must change. Comparison is exact, so each literal must round to the same double as
// the library's value.
const Anode kAnodes[] = {
    {"Cr", 2.291002, 2.2897, 2.293606, 0.0000249, 0.000023, 0.0000118},
    {"Fe", 1.937355, 1.936042, 1.93998, 0.0000111, 0.0000092, 0.0000092},
    {"Cu", 1.541838, 1.540562, 1.54439, 0.0000098, 0.000008, 0.000008},
    {"Ga", 1.341385, 1.340083, 1.34399, 0.0000132, 0.0000112, 0.000012},
    {"Mo", 0.71073, 0.7093, 0.71359, 0.0000066, 0.0000037, 0.000007},
    {"Ag", 0.560871, 0.5594075, 0.563798, 0.0000063, 0.0000029, 0.0000049},
};

// Lookup by name, lookup by mean and the default constructor must all end in this same state,
// including construct code 16. The text in why tells the caller's cases apart when a check fails.
void expectAnode(const OriWavelengthAndESD& w, const Anode& a, const std::string& why) {
    EXPECT_EQ(w.target(), a.name) << why;
    EXPECT_EQ(w.wave(), a.wave) << why;
    EXPECT_EQ(w.alpha1(), a.a1) << why;
    EXPECT_EQ(w.alpha2(), a.a2) << why;
    EXPECT_EQ(w.a12Ratio(), 2.0) << why;
    EXPECT_EQ(w.waveESD(), a.esd) << why;
    EXPECT_EQ(w.alpha1ESD(), a.a1esd) << why;
    EXPECT_EQ(w.alpha2ESD(), a.a2esd) << why;
    EXPECT_EQ(w.constructCode(), 16) << why;
}

TEST(OriWavelength, KnownAnodesByNameAnyCaseAndByMeanWavelength) {
    for (const Anode& a : kAnodes) {
        OriWavelengthAndESD w;
        std::string lower = a.name;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
        EXPECT_EQ(w.set(lower), 0);
        expectAnode(w, a, lower);
        EXPECT_TRUE(w.isConsistent()) << a.name;
        // A fresh record keeps the result of the name lookup from hiding a failed lookup by
        // wavelength.
        OriWavelengthAndESD byWave;
        EXPECT_EQ(byWave.set(a.wave), 0);
        expectAnode(byWave, a, std::string("wave of ") + a.name);
    }
    OriWavelengthAndESD w;
    EXPECT_EQ(w.set("MO"), 0);
    expectAnode(w, kAnodes[4], "MO");
    OriWavelengthAndESD dflt;
    expectAnode(dflt, kAnodes[2], "default");
}

// A failed name lookup returns -1 but still changes the record: the name is stored as given, the
// wavelengths are copper's and the three ESDs are zero. An empty name goes the same way.
TEST(OriWavelength, UnknownNameKeepsCopperWavelengthsWithoutPrecision) {
    for (const char* name : {"W", ""}) {
        OriWavelengthAndESD w;
        EXPECT_EQ(w.set(std::string(name)), -1) << name;
        EXPECT_EQ(w.target(), name);
        EXPECT_EQ(w.wave(), 1.541838);
        EXPECT_EQ(w.alpha1(), 1.540562);
        EXPECT_EQ(w.alpha2(), 1.54439);
        EXPECT_EQ(w.a12Ratio(), 2.0);
        EXPECT_EQ(w.waveESD(), 0);
        EXPECT_EQ(w.alpha1ESD(), 0);
        EXPECT_EQ(w.alpha2ESD(), 0);
    }
}

TEST(OriWavelength, MeanWavelengthMatchesWithinATenThousandth) {
    OriWavelengthAndESD w;
    // 0.7107 lies 0.00003 from molybdenum's 0.71073, inside the tolerance of 0.0001.
    EXPECT_EQ(w.set(0.7107), 0);
    EXPECT_EQ(w.target(), "Mo");
    EXPECT_EQ(w.wave(), 0.7107);  // the mean as given, the rest from the table
    EXPECT_EQ(w.alpha1(), 0.7093);
    EXPECT_EQ(w.waveESD(), 0.0000066);

    // The record still holds molybdenum from the call above, so this also shows that a failed
    // match replaces the target, all three wavelengths and their ESDs.
    EXPECT_EQ(w.set(0.7109), -1);  // 0.00017 from molybdenum
    EXPECT_EQ(w.target(), "Unknown");
    EXPECT_EQ(w.a12Ratio(), 2.0);
    EXPECT_EQ(w.wave(), 0.7109);
    EXPECT_EQ(w.alpha1(), 0.7109);
    EXPECT_EQ(w.alpha2(), 0.7109);
    // The estimate is 5e-6 of the wavelength: 0.7109 * 5e-6 = 0.0000035545.
    EXPECT_NEAR(w.waveESD(), 0.0000035545, 1e-16);
    EXPECT_NEAR(w.alpha1ESD(), 0.0000035545, 1e-16);
    EXPECT_NEAR(w.alpha2ESD(), 0.0000035545, 1e-16);
    EXPECT_EQ(w.constructCode(), 9);

    // Pointers are compared, so both searches must return the very same entry. An empty name
    // selects the search by wavelength, and with a name given the zero wavelength does not matter.
    EXPECT_EQ(oriMatchKnown("", 0.71073f + 0.00009f), oriMatchKnown("Mo", 0));
    EXPECT_EQ(oriMatchKnown("", 0.5f), nullptr);
    EXPECT_EQ(oriMatchKnown("Zz", 0.71073f), nullptr);  // a name never looks at the wavelength
}

TEST(OriWavelength, FourValueSetKeepsKnownPrecisionOrEstimatesIt) {
    OriWavelengthAndESD w;
    // The mean is 0.000038 from copper's, so target and ESDs come from the known anode while the
    // given wavelengths are kept. The ratio of -1 is replaced by 2.0.
    EXPECT_EQ(w.set(1.5418, 1.5406, 1.5444, -1), 0);
    EXPECT_EQ(w.target(), "Cu");
    EXPECT_EQ(w.a12Ratio(), 2.0);
    EXPECT_EQ(w.alpha1(), 1.5406);
    EXPECT_EQ(w.alpha2(), 1.5444);
    EXPECT_EQ(w.alpha1ESD(), 0.000008);
    EXPECT_EQ(w.waveESD(), 0.0000098);

    // No anode lies near 2.0, the closest being iron at 1.937355. The values and the ratio of 3.0
    // are stored all the same, with each ESD estimated from its own wavelength.
    EXPECT_EQ(w.set(2.0, 1.9, 2.3, 3.0), -1);
    EXPECT_EQ(w.a12Ratio(), 3.0);
    EXPECT_NEAR(w.waveESD(), 2.0 * 5e-6, 1e-18);
    EXPECT_NEAR(w.alpha1ESD(), 1.9 * 5e-6, 1e-18);
    EXPECT_NEAR(w.alpha2ESD(), 2.3 * 5e-6, 1e-18);
}

TEST(OriWavelength, ConsistencyOfTheMeanWithTheDoublet) {
    OriWavelengthAndESD w;
    w.set("Cu");
    // Writing the member directly changes the mean alone. The doublet still gives (2 * 1.540562 +
    // 1.54439) / 3 = 1.541838, and a difference of 0.000038 is accepted.
    w.m_wave = 1.5418;
    EXPECT_TRUE(w.isConsistent());
    // The weighted mean is (2 * 1.9 + 2.3) / 3 = 2.0333, too far from the given 2.0 to be
    // consistent.
    w.set(2.0, 1.9, 2.3, 2.0);
    EXPECT_NEAR(w.computedWave(), 2.0333333333, 1e-9);
    EXPECT_FALSE(w.isConsistent());
    // A mean of zero must give a relative ESD of zero and not a division by zero.
    w.m_wave = 0;
    EXPECT_EQ(w.relativeWaveESD(), 0);
}

// A diagonal matrix reads the same by rows or by columns and has the simple inverse 10, 5, 4.
// Reading order needs the separate test with nine different values.
const double kDiag[9] = {0.1, 0, 0, 0, 0.2, 0, 0, 0, 0.25};
const double kBeam[2] = {256, 250};
// The detector, zero and translation values run from 1 to 13 without repeats, so two swapped
// fields show up in the constructor and listing tests.
const double kDet[6] = {1, 2, 3, 4, 5, 6};
const double kZeros[4] = {7, 8, 9, 10};
const double kTrans[3] = {11, 12, 13};

TEST(Orientation, ConstructorInvertsAndStoresEveryValue) {
    Orientation o(kDiag, 1000, 0.71073, 0.7093, 0.71359, 2.0, kBeam, kDet, kZeros, kTrans);
    EXPECT_NEAR(o.oi().az(0, 0), 10, 1e-12);
    EXPECT_NEAR(o.oi().az(1, 1), 5, 1e-12);
    EXPECT_NEAR(o.oi().az(2, 2), 4, 1e-12);
    EXPECT_EQ(o.dpix(), 1000);
    EXPECT_EQ(o.target(), "Mo");
    const double got[] = {o.beamxu(),  o.beamyu(),  o.dx(),     o.dy(),      o.dd(),
                          o.dpitch(),  o.droll(),   o.dyaw(),   o.tthzero(), o.omgzero(),
                          o.phizero(), o.chizero(), o.xtrans(), o.ytrans(),  o.ztrans()};
    const double want[] = {256, 250, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(o.cort()[4], 0.2);
}

TEST(Orientation, NineValuesAreReadColumnByColumn) {
    // Element (row, col) comes from ort[row + 3 * col], so (0, 1) is ort[3] = 4. Ending in 10
    // instead of 9 keeps the matrix invertible: its determinant is -3, where 1 to 9 would give 0.
    const double ort[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    Orientation o(ort, 1, 1.5418, 1.5406, 1.5444, 2, kBeam, kDet, kZeros, kTrans);
    EXPECT_EQ(o.ort().az(0, 1), 4);
    EXPECT_EQ(o.ort().az(2, 2), 10);
    // the inverse really is one
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += o.ort().az(i, k) * o.oi().az(k, j);
            EXPECT_NEAR(s, i == j ? 1 : 0, 1e-12);
        }
    // The listing goes to standard output, so capture must start before the call and be collected
    // before another capture begins.
    testing::internal::CaptureStdout();
    o.printState();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Matrix:  \n1 4 7\n2 5 8\n3 6 10\n"), std::string::npos) << out;
}

TEST(Orientation, ListingShowsEveryValueOneBlankAfterEachLabel) {
    Orientation o(kDiag, 1000, 0.71073, 0.7093, 0.71359, 2.0, kBeam, kDet, kZeros, kTrans);
    testing::internal::CaptureStdout();
    o.printState();
    const std::string out = testing::internal::GetCapturedStdout();
    // the inversion may leave signed zeros off the diagonal: the inverse rows as stored
    std::ostringstream inv;
    for (int i = 0; i < 3; ++i)
        inv << o.oi().az(i, 0) << ' ' << o.oi().az(i, 1) << ' ' << o.oi().az(i, 2) << '\n';
    // The expected text below borrows the stored inverse, so this separate check makes sure that
    // the inverse really holds the 10.
    EXPECT_NE(inv.str().find("10 "), std::string::npos);
    // 6.6e-06 / 0.71073 = 9.28623e-06 at the stream's six significant digits
    const std::string want =
        "\nOrientation contains\n"
        "Matrix:  \n0.1 0 0\n0 0.2 0\n0 0 0.25\n"
        "\nInverse Matrix:  \n" +
        inv.str() +
        "\nDistance (pixels):   1000"
        "\nMean wavelength:     0.71073"
        "\nAlpha1 wavelength:   0.7093"
        "\nAlpha2 wavelength:   0.71359\n"
        "Alpha12 ratio:       2\n"
        "Mean wavelength ESD: 6.6e-06\n"
        "Relative ESD:        9.28623e-06\n"
        "Alpha1 ESD:          3.7e-06\n"
        "Alpha2 ESD:          7e-06\n"
        "Unwarped X,Y center: 256 250\n"
        "Detector X,Y,D:      1 2 3\n"
        "Detector P,R,Y:      4 5 6\n"
        "Angle Zeros:         7 8 9 10\n"
        "Xstal Translations:  11 12 13\n";
    EXPECT_EQ(out, want);
}

TEST(OriWavelength, ListingOfTheRecord) {
    OriWavelengthAndESD w;
    w.set("Ag");
    testing::internal::CaptureStdout();
    w.printState();
    const std::string out = testing::internal::GetCapturedStdout();
    // Numbers appear at six significant digits, so the stored 0.5594075 is listed as 0.559407.
    EXPECT_EQ(out,
              "\nOriWavelengthAndESD contains\n"
              "Target:                Ag\n"
              "Alpha1:alpha2 ratio:   2\n\n"
              "Mean wavelength:       0.560871\n"
              "Mean wavelength ESD:   6.3e-06\n\n"
              "Alpha1 wavelength:     0.559407\n"
              "Alpha1 wavelength ESD: 2.9e-06\n\n"
              "Alpha2 wavelength:     0.563798\n"
              "Alpha2 wavelength ESD: 4.9e-06\n\n");
}

TEST(Orientation, SingularMatrixIsRejectedAndTheStateKept) {
    Orientation o(kDiag, 1000, 0.71073, 0.7093, 0.71359, 2.0, kBeam, kDet, kZeros, kTrans);
    // The second column is twice the first, which makes the determinant zero.
    const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
    // Zeros differ from the stored detector values, so a set that copied them before failing on
    // the matrix would make dpitch() return 0 instead of 4 below.
    const double otherDet[6] = {0, 0, 0, 0, 0, 0};
    try {
        o.set(singular, 500, 1.5418, 1.5406, 1.5444, 2, kBeam, otherDet, kZeros, kTrans);
        FAIL() << "a singular matrix was accepted";
    } catch (const xrayc::XCErr& e) {
        EXPECT_NE(std::string(e.what()).find("Determinant of square matrix is zero"),
                  std::string::npos);
    }
    // The matrix-only update must fail in the same way. The checks that follow cover both failed
    // calls: matrix, inverse, distance, target and detector values are still those of the
    // constructor.
    EXPECT_THROW(o.setMatrix(singular), xrayc::XCErr);
    EXPECT_EQ(o.ort().az(0, 0), 0.1);
    EXPECT_EQ(o.ort().az(0, 1), 0);
    EXPECT_NEAR(o.oi().az(0, 0), 10, 1e-12);
    EXPECT_EQ(o.dpix(), 1000);
    EXPECT_EQ(o.target(), "Mo");
    EXPECT_EQ(o.dpitch(), 4);
    EXPECT_THROW(Orientation(singular, 1, 1, 1, 1, 2, kBeam, kDet, kZeros, kTrans), xrayc::XCErr);
}

TEST(Orientation, CopiesAreDeep) {
    Orientation a(kDiag, 1000, 0.71073, 0.7093, 0.71359, 2.0, kBeam, kDet, kZeros, kTrans);
    Orientation b(a);
    Orientation c;
    c = a;
    // The accessors give write access to the stored arrays, so storage shared between copies would
    // carry these changes back into a. Element 3 of detpar() is the pitch, which is why dpitch()
    // is checked.
    b.ort().az(0, 0) = 9;
    b.detpar().az(3) = -1;
    c.zeros().az(0) = -2;
    EXPECT_EQ(a.ort().az(0, 0), 0.1);
    EXPECT_EQ(a.dpitch(), 4);
    EXPECT_EQ(a.tthzero(), 7);
    EXPECT_EQ(c.ort().az(1, 1), 0.2);
    EXPECT_EQ(c.target(), "Mo");
}

}  // namespace
