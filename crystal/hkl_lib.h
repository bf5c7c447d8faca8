// Miller-index types of every reflection: the lattice-centring codes and their texts.
#pragma once

#include <string>
#include <vector>

#include "xrayc/vec_lib.h"

class SampCompound;

enum HklLatticeCode {
    hklLatticeP = 0,
    hklLatticeA = 1,
    hklLatticeB = 2,
    hklLatticeC = 3,
    hklLatticeF = 4,
    hklLatticeI = 5,
    hklLatticeRo = 6,       // rhombohedral, obverse setting
    hklLatticeRr = 7,       // rhombohedral, reverse setting
    hklLatticeGeneral = 8,  // the sample's own centring vectors
    hklLatticeNumCodes = 9
};

// "P" .. "X" (or "P (Primitive)" .. with bLong); "?" or "Unkown" outside 0..8.
std::string hklGetLatticeText(int code, bool bLong = false);

// One reflection's indices: h, k, l, and the satellite indices m, n, p that go with a
// sample's first, second and third Q-vector (all 0 for a crystal without modulation).
class HKLs {
  public:
    HKLs() = default;
    HKLs(int h, int k, int l, int m, int n, int p) { set(h, k, l, m, n, p); }
    // The first n indices from v (n held to 0..6), the others 0.
    HKLs(int n, const int* v) { set(n, v); }

    void set(int h, int k, int l, int m, int n, int p) {
        const int v[6] = {h, k, l, m, n, p};
        set(6, v);
    }
    void set(int n, const int* v) {
        for (int i = 0; i < 6; ++i) m_indices[i] = v != nullptr && i < n ? v[i] : 0;
    }

    int h() const { return m_indices[0]; }
    int k() const { return m_indices[1]; }
    int l() const { return m_indices[2]; }
    int m() const { return m_indices[3]; }
    int n() const { return m_indices[4]; }
    int p() const { return m_indices[5]; }
    void h(int v) { m_indices[0] = v; }
    void k(int v) { m_indices[1] = v; }
    void l(int v) { m_indices[2] = v; }
    void m(int v) { m_indices[3] = v; }
    void n(int v) { m_indices[4] = v; }
    void p(int v) { m_indices[5] = v; }
    const int* hkl() const { return m_indices; }

    bool bIsSatellite() const { return m() != 0 || n() != 0 || p() != 0; }
    bool bIsNonSatellite() const { return !bIsSatellite(); }

    // Makes s the model that the index arithmetic below reads (set on the main thread before
    // any pool work; the model must outlive its use).
    static void hklSetSampCompound(const SampCompound* s);
    // Satellite indices of sample isamp of the current model (0 outside it).
    int nSatIndices(int isamp) const;
    // Fractional indices: h plus the satellite terms m Q1 + n Q2 + p Q3 as far as the
    // sample's satellite count reaches, with the Q-vectors q or, when q is null, those of
    // the sample's subsystem isubsystem.
    typedef std::vector<xrayc::XCVector<double>> QVectors;
    double fh(int isamp, const QVectors* q = nullptr, int isubsystem = 0) const;
    double fk(int isamp, const QVectors* q = nullptr, int isubsystem = 0) const;
    double fl(int isamp, const QVectors* q = nullptr, int isubsystem = 0) const;
    // v = ort (3 x 3, first index fastest) times the fractional indices of subsystem 0;
    // nothing is written for isamp outside 0..7.
    void toRLV(int isamp, const double* ort, double* v) const;
    // Systematic absence for a lattice-centring code; the general code reads the centring
    // vectors of sample isamp of the current model.
    bool isAbsent(int isamp, int iLatt) const;
    static bool hklIsAbsent(int isamp, int iLatt, int h, int k, int l, int m, int n, int p);

    static const SampCompound* m_s;

    int m_indices[6] = {0, 0, 0, 0, 0, 0};
};
