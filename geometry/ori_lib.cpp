/*
 * Holds the wavelength model of an X-ray source and the orientation of a crystal component.
 * Wavelength setters start from a small table of known anodes: they copy a matching entry whole
 * and then put the caller's numbers over it, or fall back to defaults and return -1. The
 * orientation keeps a matrix and its inverse, which must change together, so setMatrix does both
 * and inverts before it writes. Its full set runs that step first, because it is the one that can
 * reject the input, and then passes the wavelengths to the model.
 */
#include "geometry/ori_lib.h"

#include <cmath>
#include <iostream>

#include "xrayc/mth_lib.h"
#include "xrayc/str_lib.h"

namespace {

// A wavelength's standard deviation when nothing better is known: 5 parts per million.
constexpr double UnknownRelESD = 0.000005;

// A label and its values, each field after the label preceded by one blank.
void printLine(const char* label, const double* v, int n) {
    std::cout << label;
    for (int i = 0; i < n; ++i) std::cout << ' ' << v[i];
    std::cout << '\n';
}

void printRows(const xrayc::DMatrix& m) {
    for (int i = 0; i < 3; ++i)
        std::cout << m.az(i, 0) << ' ' << m.az(i, 1) << ' ' << m.az(i, 2) << '\n';
}

}  // namespace

// ------------------------------------------------------------ wavelength model

OriWavelengthAndESD::OriWavelengthAndESD() {
    set(std::string("Cu"));
}

// oriMatchKnown builds its static table through this constructor, so the set overload used here
// must not look anything up: entering that table's initialisation again from within itself is
// undefined.
OriWavelengthAndESD::OriWavelengthAndESD(const std::string& target, double abar, double a1,
                                         double a2, double ratio, double abarESD, double a1ESD,
                                         double a2ESD) {
    set(target, abar, a1, a2, ratio, abarESD, a1ESD, a2ESD);
}

int OriWavelengthAndESD::set(const std::string& target, double abar, double a1, double a2,
                             double ratio, double abarESD, double a1ESD, double a2ESD) {
    m_target = target;
    m_a12Ratio = ratio;
    m_wave = abar;
    m_alpha1 = a1;
    m_alpha2 = a2;
    m_waveESD = abarESD;
    m_alpha1ESD = a1ESD;
    m_alpha2ESD = a2ESD;
    // Entries of the known table carry 16 too, and so does an object copied from one of them.
    m_constructCode = 16;
    return 0;
}

// The 0.0f is a dummy, since a non-empty name is matched by name alone. A match also takes the
// table's spelling, so "cu" is stored as "Cu". An empty name is compared by wavelength 0, matches
// nothing and ends in the -1 branch.
int OriWavelengthAndESD::set(const std::string& target) {
    if (const OriWavelengthAndESD* known = oriMatchKnown(target, 0.0f)) {
        *this = *known;
        return 0;
    }
    // an unknown name keeps the Cu wavelengths but claims no precision for them
    *this = *oriMatchKnown("Cu", 0.0f);
    // Must follow the copy, which has just put "Cu" into m_target.
    m_target = target;
    m_waveESD = m_alpha1ESD = m_alpha2ESD = 0;
    return -1;
}

// For 1.5418 the Cu entry matches, being 0.000038 away: m_wave becomes 1.5418, while the alpha
// wavelengths, the ratio and the standard deviations stay those of the table.
int OriWavelengthAndESD::set(double abar) {
    if (const OriWavelengthAndESD* known = oriMatchKnown("", static_cast<float>(abar))) {
        *this = *known;
        // After the copy, or the table's mean would replace the caller's.
        m_wave = abar;
        return 0;
    }
    m_target = "Unknown";
    m_a12Ratio = 2.0;
    m_wave = m_alpha1 = m_alpha2 = abar;
    m_waveESD = m_alpha1ESD = m_alpha2ESD = abar * UnknownRelESD;
    // Tells a wavelength without a known anode from the 16 of a full or table-based set.
    m_constructCode = 9;
    return -1;
}

int OriWavelengthAndESD::set(double abar, double a1, double a2, double a12ratio) {
    // Runs first because it overwrites every field, including the doublet and the ratio set below.
    const int status = set(abar);
    m_alpha1 = a1;
    m_alpha2 = a2;
    // Zero is accepted and gives alpha2 alone in computedWave. Turning negative values away also
    // keeps -1 out, which would make the divisor there zero.
    if (a12ratio >= 0) m_a12Ratio = a12ratio;
    // For a known anode the tabulated deviations stay, even though the doublet is now the
    // caller's. Otherwise set(abar) derived them from the mean, so they are made again from the
    // actual alpha1 and alpha2.
    if (status != 0) {
        m_alpha1ESD = a1 * UnknownRelESD;
        m_alpha2ESD = a2 * UnknownRelESD;
    }
    return status;
}

// Mean weighted by intensity, alpha1 counting m_a12Ratio times and alpha2 once. For Cu: (2 *
// 1.540562 + 1.54439) / 3 = 1.541838, the tabulated mean.
double OriWavelengthAndESD::computedWave() const {
    return (m_a12Ratio * m_alpha1 + m_alpha2) / (m_a12Ratio + 1);
}

double OriWavelengthAndESD::relativeWaveESD() const {
    return m_wave == 0 ? 0 : m_waveESD / m_wave;
}

// The tolerance is tighter than the 0.0001 used to recognise an anode. A mean of 1.5419 is still
// taken as Cu, but lies 0.000062 from the computed mean and so counts as inconsistent.
bool OriWavelengthAndESD::isConsistent() const {
    return std::fabs(m_wave - computedWave()) <= 0.00006;
}

void OriWavelengthAndESD::printState() const {
    std::cout << "\nOriWavelengthAndESD contains\n";
    std::cout << "Target:                " << m_target << '\n';
    std::cout << "Alpha1:alpha2 ratio:   " << m_a12Ratio << "\n\n";
    std::cout << "Mean wavelength:       " << m_wave << '\n';
    std::cout << "Mean wavelength ESD:   " << m_waveESD << "\n\n";
    std::cout << "Alpha1 wavelength:     " << m_alpha1 << '\n';
    std::cout << "Alpha1 wavelength ESD: " << m_alpha1ESD << "\n\n";
    std::cout << "Alpha2 wavelength:     " << m_alpha2 << '\n';
    std::cout << "Alpha2 wavelength ESD: " << m_alpha2ESD << "\n\n";
}

// The entries are function statics, so they exist by the first call, even one from another file's
// static initialiser, and the returned pointer stays valid while the program runs. The caller does
// not own it.
const OriWavelengthAndESD* oriMatchKnown(const std::string& target, float abar) {
    static const OriWavelengthAndESD KnownCr("Cr", 2.291002, 2.2897, 2.293606, 2.0, 0.0000249,
                                             0.000023, 0.0000118);
    static const OriWavelengthAndESD KnownFe("Fe", 1.937355, 1.936042, 1.93998, 2.0, 0.0000111,
                                             0.0000092, 0.0000092);
    static const OriWavelengthAndESD KnownCu("Cu", 1.541838, 1.540562, 1.54439, 2.0, 0.0000098,
                                             0.000008, 0.000008);
    static const OriWavelengthAndESD KnownGa("Ga", 1.341385, 1.340083, 1.34399, 2.0, 0.0000132,
                                             0.0000112, 0.000012);
    static const OriWavelengthAndESD KnownMo("Mo", 0.71073, 0.7093, 0.71359, 2.0, 0.0000066,
                                             0.0000037, 0.000007);
    static const OriWavelengthAndESD KnownAg("Ag", 0.560871, 0.5594075, 0.563798, 2.0, 0.0000063,
                                             0.0000029, 0.0000049);
    static const OriWavelengthAndESD* const known[] = {&KnownCr, &KnownFe, &KnownCu,
                                                       &KnownGa, &KnownMo, &KnownAg};
    for (const OriWavelengthAndESD* k : known) {
        // A given name decides alone and abar is then ignored. The table's means lie much further
        // apart than 0.0001, so a wavelength cannot match two entries.
        if (!target.empty()) {
            if (xrayc::strCompare(target, k->m_target, true) == 0) return k;
        } else if (std::fabs(k->m_wave - abar) < 0.0001) {
            return k;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------ orientation

Orientation::Orientation()
    : m_ort(3, 3, 0, 0),
      m_oi(3, 3, 0, 0),
      m_beam_u(2, 0),
      m_detpar(6, 0),
      m_zeros(4, 0),
      m_xtltrans(3, 0) {
    // A zero matrix has no inverse, so m_oi is not the inverse of m_ort until setMatrix has
    // succeeded.
    m_ort = 0.0;
    m_oi = 0.0;
    m_beam_u = 0.0;
    m_detpar = 0.0;
    m_zeros = 0.0;
    m_xtltrans = 0.0;
}

Orientation::Orientation(const double* ort, double dpix, double wave, double alpha1, double alpha2,
                         double a12ratio, const double* xybeamu, const double* detpar,
                         const double* zeros, const double* xtltrans)
    : Orientation() {
    set(ort, dpix, wave, alpha1, alpha2, a12ratio, xybeamu, detpar, zeros, xtltrans);
}

void Orientation::set(const double* ort, double dpix, double wave, double alpha1, double alpha2,
                      double a12ratio, const double* xybeamu, const double* detpar,
                      const double* zeros, const double* xtltrans) {
    setMatrix(ort);  // first: a singular matrix must leave everything as it was
    m_d_pix = dpix;
    // The status is dropped on purpose of the flow here: a wavelength that fits no anode is no
    // error and is kept under the target "Unknown".
    m_wavel.set(wave, alpha1, alpha2, a12ratio);
    setXYBeamU(xybeamu);
    setDetPar(detpar);
    setZeros(zeros);
    setTrans(xtltrans);
}

void Orientation::setMatrix(const DMatrix& ort) {
    // Only the number of elements is checked, not the shape; the nine values are then taken in
    // storage order.
    if (ort.nEl() != 9) throw xrayc::MthErrConform(__LINE__);
    setMatrix(ort.data());
}

void Orientation::setMatrix(const double* ort) {
    // The inverse is made on a copy so that a singular matrix leaves m_ort and m_oi paired.
    DMatrix inv(3, 3, 0, 0);
    double* d = inv.data();
    for (int k = 0; k < 9; ++k) d[k] = ort[k];
    // Works in place on the copy and throws for a singular matrix. No member has been written at
    // this point, which is what gives set and setMatrix their promise to change nothing on
    // failure.
    xrayc::mthMatInv(&inv, nullptr, nullptr);
    double* o = m_ort.data();
    for (int k = 0; k < 9; ++k) o[k] = ort[k];
    m_oi = inv;
}

void Orientation::printState() const {
    std::cout << "\nOrientation contains\n";
    std::cout << "Matrix:  \n";
    printRows(m_ort);
    std::cout << "\nInverse Matrix:  \n";
    printRows(m_oi);
    std::cout << "\nDistance (pixels):  " << ' ' << m_d_pix;
    std::cout << "\nMean wavelength:    " << ' ' << m_wavel.wave();
    std::cout << "\nAlpha1 wavelength:  " << ' ' << m_wavel.alpha1();
    std::cout << "\nAlpha2 wavelength:  " << ' ' << m_wavel.alpha2();
    std::cout << '\n';
    const double one[5] = {m_wavel.a12Ratio(), m_wavel.waveESD(), m_wavel.relativeWaveESD(),
                           m_wavel.alpha1ESD(), m_wavel.alpha2ESD()};
    printLine("Alpha12 ratio:      ", &one[0], 1);
    printLine("Mean wavelength ESD:", &one[1], 1);
    printLine("Relative ESD:       ", &one[2], 1);
    printLine("Alpha1 ESD:         ", &one[3], 1);
    printLine("Alpha2 ESD:         ", &one[4], 1);
    printLine("Unwarped X,Y center:", m_beam_u.data(), 2);
    printLine("Detector X,Y,D:     ", m_detpar.data(), 3);
    // The second half of the same six-value vector: pitch, roll and yaw start at index 3.
    printLine("Detector P,R,Y:     ", m_detpar.data() + 3, 3);
    printLine("Angle Zeros:        ", m_zeros.data(), 4);
    printLine("Xstal Translations: ", m_xtltrans.data(), 3);
}
