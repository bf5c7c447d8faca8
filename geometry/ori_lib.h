// The orientation of one crystal component (UB matrix and inverse, distance, beam centre,
// detector parameters, goniometer zeros, crystal translation) and its wavelength model with
// the six known X-ray anodes. V = UB * (h, k, l) in reciprocal Angstrom at zero angles.
#pragma once

#include <string>

#include "xrayc/mat_lib.h"
#include "xrayc/vec_lib.h"

class OriWavelengthAndESD {
  public:
    OriWavelengthAndESD();
    OriWavelengthAndESD(const std::string& target, double abar, double a1, double a2, double ratio,
                        double abarESD, double a1ESD, double a2ESD);

    // The eight values as given, construct code 16; returns 0.
    int set(const std::string& target, double abar, double a1, double a2, double ratio,
            double abarESD, double a1ESD, double a2ESD);
    // A known anode by name, case ignored: 0. Otherwise -1 with the Cu values, the given
    // name and zero standard deviations.
    int set(const std::string& target);
    // A known anode by mean wavelength (within 0.0001): 0, with the mean as given.
    // Otherwise -1, target "Unknown", all three wavelengths abar, relative ESDs 5e-6.
    int set(double abar);
    // As set(abar), then the doublet as given; a negative ratio keeps the one found.
    int set(double abar, double a1, double a2, double a12ratio);

    double wave() const { return m_wave; }
    double alpha1() const { return m_alpha1; }
    double alpha2() const { return m_alpha2; }
    double waveESD() const { return m_waveESD; }
    double alpha1ESD() const { return m_alpha1ESD; }
    double alpha2ESD() const { return m_alpha2ESD; }
    double a12Ratio() const { return m_a12Ratio; }
    const std::string& target() const { return m_target; }
    int constructCode() const { return m_constructCode; }
    double computedWave() const;
    double relativeWaveESD() const;
    bool isConsistent() const;

    void printState() const;

    std::string m_target;
    double m_a12Ratio = 0;
    double m_wave = 0;
    double m_alpha1 = 0;
    double m_alpha2 = 0;
    double m_waveESD = 0;
    double m_alpha1ESD = 0;
    double m_alpha2ESD = 0;
    int m_constructCode = 0;
};

// The known anode named target (case ignored), or, for an empty target, the first whose
// mean wavelength lies within 0.0001 of abar; null when none matches.
const OriWavelengthAndESD* oriMatchKnown(const std::string& target, float abar);

class Orientation {
  public:
    typedef xrayc::XCMatrix<double> DMatrix;
    typedef xrayc::XCVector<double> DVector;

    Orientation();
    // ort: nine values column by column. A singular ort throws the numerical library's
    // "Determinant of square matrix is zero".
    Orientation(const double* ort, double dpix, double wave, double alpha1, double alpha2,
                double a12ratio, const double* xybeamu, const double* detpar, const double* zeros,
                const double* xtltrans);

    // Sets every value. A singular ort throws and leaves the orientation as it was.
    void set(const double* ort, double dpix, double wave, double alpha1, double alpha2,
             double a12ratio, const double* xybeamu, const double* detpar, const double* zeros,
             const double* xtltrans);
    // m_ort and its inverse; a singular matrix throws and changes nothing.
    void setMatrix(const DMatrix& ort);
    void setMatrix(const double* ort);
    void setDistPix(double dpix) { m_d_pix = dpix; }
    int setWave(double wave) { return m_wavel.set(wave); }
    int setWave(double wave, double alpha1, double alpha2, double a12ratio) {
        return m_wavel.set(wave, alpha1, alpha2, a12ratio);
    }
    void setXYBeamU(const double* v) { copyInto(m_beam_u, v, 2); }
    void setDetPar(const double* v) { copyInto(m_detpar, v, 6); }
    void setZeros(const double* v) { copyInto(m_zeros, v, 4); }
    void setTrans(const double* v) { copyInto(m_xtltrans, v, 3); }

    DMatrix& ort() { return m_ort; }
    const DMatrix& ort() const { return m_ort; }
    DMatrix& oi() { return m_oi; }
    const DMatrix& oi() const { return m_oi; }
    DVector& xybeamu() { return m_beam_u; }
    const DVector& xybeamu() const { return m_beam_u; }
    DVector& detpar() { return m_detpar; }
    const DVector& detpar() const { return m_detpar; }
    DVector& zeros() { return m_zeros; }
    const DVector& zeros() const { return m_zeros; }
    DVector& xtltrans() { return m_xtltrans; }
    const DVector& xtltrans() const { return m_xtltrans; }

    const double* cort() const { return m_ort.data(); }
    const double* cxybeamu() const { return m_beam_u.data(); }
    const double* cdetpar() const { return m_detpar.data(); }
    const double* czeros() const { return m_zeros.data(); }
    const double* cxtltrans() const { return m_xtltrans.data(); }

    double dpix() const { return m_d_pix; }
    double beamxu() const { return m_beam_u.az(0); }
    double beamyu() const { return m_beam_u.az(1); }
    double dx() const { return m_detpar.az(0); }
    double dy() const { return m_detpar.az(1); }
    double dd() const { return m_detpar.az(2); }
    double dpitch() const { return m_detpar.az(3); }
    double droll() const { return m_detpar.az(4); }
    double dyaw() const { return m_detpar.az(5); }
    double tthzero() const { return m_zeros.az(0); }
    double omgzero() const { return m_zeros.az(1); }
    double phizero() const { return m_zeros.az(2); }
    double chizero() const { return m_zeros.az(3); }
    double xtrans() const { return m_xtltrans.az(0); }
    double ytrans() const { return m_xtltrans.az(1); }
    double ztrans() const { return m_xtltrans.az(2); }

    double wave() const { return m_wavel.wave(); }
    double computedWave() const { return m_wavel.computedWave(); }
    double alpha1() const { return m_wavel.alpha1(); }
    double alpha2() const { return m_wavel.alpha2(); }
    double waveESD() const { return m_wavel.waveESD(); }
    double alpha1ESD() const { return m_wavel.alpha1ESD(); }
    double alpha2ESD() const { return m_wavel.alpha2ESD(); }
    double relativeWaveESD() const { return m_wavel.relativeWaveESD(); }
    double a12Ratio() const { return m_wavel.a12Ratio(); }
    const std::string& target() const { return m_wavel.target(); }
    int constructCode() const { return m_wavel.constructCode(); }
    bool isConsistent() const { return m_wavel.isConsistent(); }

    void printState() const;

    DMatrix m_ort;
    DMatrix m_oi;
    double m_d_pix = 0;
    DVector m_beam_u;
    DVector m_detpar;
    DVector m_zeros;
    DVector m_xtltrans;
    OriWavelengthAndESD m_wavel;

  private:
    static void copyInto(DVector& dst, const double* v, int n) {
        double* d = dst.data();
        for (int i = 0; i < n; ++i) d[i] = v[i];
    }
};
