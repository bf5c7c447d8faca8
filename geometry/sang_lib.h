// Goniometer settings and the rotation matrices built from them: the goniometer rotation U
// (with the optional tilt tau of the vertical axis), its decomposition into angles, the scan
// axis of a run and the detector swing S. Laboratory frame: x along the beam, z up,
// y = z x x; U = Ry(tau) Rz(omega) Rx(-chi) Rz(-phi) and S = Ry(tau) Rz(2-theta).
#pragma once

#include "xrayc/mat_lib.h"
#include "xrayc/vec_lib.h"

// One goniometer setting, angles in degrees. A plain record, filled by its user.
struct SangAngles {
    double m_2theta;
    double m_omega;
    double m_phi;
    double m_chi;
    bool m_bphiscan;  // the run's scan turns phi (else omega)
    float m_angs[4];  // single-precision 2-theta, omega, phi, chi, for frame headers
};

// Tilt tau of the omega axis about laboratory y, degrees; set by the command handlers on the
// main thread before any geometry of a request runs.
double sangGetTau();
void sangSetTau(double tau);

// u = goniometer rotation of the angles; tilted by tau unless bForceZeroTau. u must already
// be 3 x 3: its storage is written, never reallocated.
void sangUBuild(const SangAngles& angles, xrayc::XCMatrix<double>* u, bool bForceZeroTau);
// The same into nine doubles, column by column.
void sangUBuild(const SangAngles& angles, double* u, bool bForceZeroTau);

// Omega, phi and chi of u once the tilt in_tau is removed; chi comes back in 0..180.
// Only m_omega, m_phi and m_chi of a are written.
void sangUBreak(const xrayc::XCMatrix<double>& u, SangAngles* a, double in_tau);

// x = unit scan axis in the laboratory: omega's for an omega scan, else phi's at the
// setting's omega and chi.
void sangComputeRotationAxis(const SangAngles& angles, xrayc::XCVector<double>* x);

// s = detector swing rotation for the setting's 2-theta and tau (tau always applied).
void sangSBuild(const SangAngles& angles, xrayc::XCMatrix<double>* s);
// The same into nine doubles, column by column.
void sangSBuild(const SangAngles& angles, double* s);
