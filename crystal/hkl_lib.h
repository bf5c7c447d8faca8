// Miller-index types of every reflection: the six indices, their packed two-word key, the
// lattice-centring codes and their texts, and the index arithmetic that needs the crystal
// (fractional and nearest-integer indices, reciprocal-lattice vectors, systematic absences,
// composite-subsystem transforms), which reads one process-wide current sample model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xrayc/mat_lib.h"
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

    // ---- index arithmetic on sample isamp (0-based) of the current model --------------
    // Every command that builds a model makes it current on the main thread before any
    // index arithmetic (the model must outlive its use). Without a model, or for a sample
    // outside 0..7, the indices count as plain ones without satellites or centring vectors.
    static void hklSetSampCompound(const SampCompound* s);
    static void hklSetSampCompound(const SampCompound& s) { hklSetSampCompound(&s); }
    // The current model; null without one.
    static const SampCompound* hklGetSampCompound();

    int nSatIndices(int isamp) const;

    // The Q-vectors of one subsystem record, as the sample model keeps them.
    typedef std::vector<xrayc::XCVector<double>> QVectors;

    // Fractional h, k, l: h + m Q1 + n Q2 + p Q3 (as far as the sample's satellite count
    // reaches), with the Q-vectors of q or, when q is null, those of subsystem isubsystem.
    double fh(int isamp, const QVectors* q = nullptr, int isubsystem = 0) const;
    double fk(int isamp, const QVectors* q = nullptr, int isubsystem = 0) const;
    double fl(int isamp, const QVectors* q = nullptr, int isubsystem = 0) const;

    // v = UB times the fractional indices (subsystem 0); ort nine values, first index
    // fastest. Writes nothing for isamp outside 0..7.
    void toRLV(int isamp, const double* ort, double* v) const;

    // The two sets differ and their fractional h, k, l agree within 0.02 each.
    bool bIsAlias(const HKLs& other, int isamp) const;

    bool isAbsent(int isamp, int iLatt) const;
    static bool hklIsAbsent(int isamp, int iLatt, int h, int k, int l, int m, int n, int p);

    // Nearest integer index set to a fractional position; stores it. Returns the subsystem
    // that indexed it (0 when the crystal is not composite).
    int nInt(int isamp, double fh, double fk, double fl);
    // The same within one subsystem; returns the residual in units of 1/65536, or
    // 999999999 (with six zeros stored) for a sample or subsystem outside the model.
    int nIntSingleSubsystem(int isamp, double fh, double fk, double fl, int isubsystem);

    int m_indices[6] = {0, 0, 0, 0, 0, 0};
};

// The packed form of an index set: each index in a 10-bit field with offset 511, so it
// must lie in -511..512 (bIsInRange); both words then lie in 0..0x3FFFFFFF.
class HKLKey {
  public:
    constexpr HKLKey() = default;
    // From 0: the empty-entry mark (0 in both words; unpacks to -511 everywhere).
    constexpr explicit HKLKey(int zero) : m_hkl(zero), m_mnp(zero) {}
    HKLKey(int h, int k, int l, int m, int n, int p) { set(h, k, l, m, n, p); }
    explicit HKLKey(const HKLs& x) { set(x); }

    void set(int h, int k, int l, int m, int n, int p) {
        m_hkl = pack(h, k, l);
        m_mnp = pack(m, n, p);
    }
    void set(const HKLs& x) { set(x.h(), x.k(), x.l(), x.m(), x.n(), x.p()); }
    void set(int zero) { m_hkl = m_mnp = zero; }
    // From values that already carry the offset 511.
    void setOffset(int h, int k, int l) {
        m_hkl = packOffset(h, k, l);
        m_mnp = kPackedZero;
    }
    void setOffset(int h, int k, int l, int m, int n, int p) {
        m_hkl = packOffset(h, k, l);
        m_mnp = packOffset(m, n, p);
    }
    void setOffset(const HKLs& x) { setOffset(x.h(), x.k(), x.l(), x.m(), x.n(), x.p()); }

    int h() const { return (m_hkl >> 20) - 511; }
    int k() const { return ((m_hkl >> 10) & 0x3FF) - 511; }
    int l() const { return (m_hkl & 0x3FF) - 511; }
    int m() const { return (m_mnp >> 20) - 511; }
    int n() const { return ((m_mnp >> 10) & 0x3FF) - 511; }
    int p() const { return (m_mnp & 0x3FF) - 511; }
    HKLs hkls() const { return HKLs(h(), k(), l(), m(), n(), p()); }
    int hklpart() const { return m_hkl; }
    int mnppart() const { return m_mnp; }

    bool bIsSatellite() const { return m_mnp != kPackedZero; }
    bool bIsNonSatellite() const { return m_mnp == kPackedZero; }

    int hash() const {
        const std::uint32_t x = static_cast<std::uint32_t>(m_hkl) * 0x6CC31C19u +
                                static_cast<std::uint32_t>(m_mnp) * 0x4000FFFFu;
        // the shift keeps the sign of x taken as a signed word
        const std::uint32_t s = static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> 16);
        return static_cast<int>(x + s);
    }
    bool isEqualHKL(const HKLKey& o) const { return m_hkl == o.m_hkl; }

    bool operator==(const HKLKey& o) const { return m_hkl == o.m_hkl && m_mnp == o.m_mnp; }
    bool operator!=(const HKLKey& o) const { return !(*this == o); }
    bool operator<(const HKLKey& o) const {
        return m_hkl < o.m_hkl || (m_hkl == o.m_hkl && m_mnp < o.m_mnp);
    }
    bool operator>(const HKLKey& o) const { return o < *this; }
    bool operator<=(const HKLKey& o) const { return !(o < *this); }
    bool operator>=(const HKLKey& o) const { return !(*this < o); }

    // Whether the indices can be packed; packing others would give keys of other sets.
    static constexpr bool bIsInRange(int i) { return i >= -511 && i <= 512; }
    static constexpr bool bIsInRange(int h, int k, int l) {
        return bIsInRange(h) && bIsInRange(k) && bIsInRange(l);
    }
    static bool bIsInRange(const HKLs& x) {
        return bIsInRange(x.h(), x.k(), x.l()) && bIsInRange(x.m(), x.n(), x.p());
    }

    // The packed form of three zero indices: 511 << 20 + 511 << 10 + 511.
    static constexpr int kPackedZero = 536346111;
    static const HKLKey m_allzero;

    int m_hkl = 0;
    int m_mnp = 0;

  private:
    struct Raw {};
    constexpr HKLKey(Raw, int hkl, int mnp) : m_hkl(hkl), m_mnp(mnp) {}
    // Unsigned arithmetic: indices outside the range wrap instead of overflowing.
    static int packOffset(int a, int b, int c) {
        return static_cast<int>((static_cast<std::uint32_t>(a) << 20) +
                                (static_cast<std::uint32_t>(b) << 10) +
                                static_cast<std::uint32_t>(c));
    }
    static int pack(int a, int b, int c) {
        return static_cast<int>(static_cast<std::uint32_t>(packOffset(a, b, c)) +
                                static_cast<std::uint32_t>(kPackedZero));
    }
};

inline constexpr HKLKey HKLKey::m_allzero = HKLKey(HKLKey::Raw{}, kPackedZero, kPackedZero);

// Whether (newh .. newp) is a better nearest-integer choice than the six values at oldhkl
// for the fractional position (fh, fk, fl): smaller residual |fh-h|+|fk-k|+|fl-l| (when the
// two differ by 1e-6 or more), then smaller |h|, |k|, |l|, |m|, |n|, |p|, then the smaller
// key; equal keys keep the old set.
bool hklNintCompare(double fh, double fk, double fl, const int* oldhkl, int newh, int newk,
                    int newl, int newm, int newn, int newp);

// For one composite subsystem i (nMod satellite indices): from the first component's UB
// dOrt0, the basic Q-vectors q0 and the subsystem's W matrix Wi, its Q-vectors qi and the
// 3 x 3 transform X0i of fractional hkl from subsystem 0. Nothing for nMod of 0 or less.
// PUTLINE, when given, receives a listing of the result. Any pool thread may call it.
void hklComputeCompositeTransform(int nMod, const xrayc::XCMatrix<double>& dOrt0,
                                  const HKLs::QVectors& q0, const xrayc::XCMatrix<double>& Wi,
                                  HKLs::QVectors* qi, xrayc::XCMatrix<double>* X0i,
                                  int (*PUTLINE)(const std::string&));
