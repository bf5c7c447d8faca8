#include "crystal/hkl_lib.h"

#include <algorithm>
#include <cmath>

#include "crystal/samp_lib.h"

namespace {

struct LatticeText {
    const char* m_short;
    const char* m_long;
};

const LatticeText mHklLatticeText[hklLatticeNumCodes] = {
    {"P", "P (Primitive)"},   {"A", "A (A-centered)"},    {"B", "B (B-centered)"},
    {"C", "C (C-centered)"},  {"F", "F (Face-centered)"}, {"I", "I (Body-centered)"},
    {"Ro", "Ro (R-obverse)"}, {"Rr", "Rr (R-reverse)"},   {"X", "X (General centering)"},
};

}  // namespace

std::string hklGetLatticeText(int code, bool bLong) {
    if (code < 0 || code >= hklLatticeNumCodes) return bLong ? "Unkown" : "?";
    return bLong ? mHklLatticeText[code].m_long : mHklLatticeText[code].m_short;
}

const SampCompound* HKLs::m_s = nullptr;

void HKLs::hklSetSampCompound(const SampCompound* s) {
    m_s = s;
}

namespace {

// Sample isamp of the current model, or null outside it.
const SampCompound::SampSample* currentSample(int isamp) {
    const SampCompound* s = HKLs::m_s;
    if (s == nullptr || isamp < 0 || isamp >= s->m_nSamples ||
        isamp >= static_cast<int>(s->m_Sample.size()))
        return nullptr;
    return &s->m_Sample[static_cast<size_t>(isamp)];
}

// Index i plus the satellite terms of component i of the Q-vectors.
double fractional(const HKLs& x, int i, int isamp, const HKLs::QVectors* q, int isubsystem) {
    const SampCompound::SampSample* smp = currentSample(isamp);
    double v = x.m_indices[i];
    if (smp == nullptr || smp->m_nSatIndices <= 0) return v;
    if (q == nullptr) {
        if (isubsystem < 0 || isubsystem >= static_cast<int>(smp->m_SSubsystem.size())) return v;
        q = &smp->m_SSubsystem[static_cast<size_t>(isubsystem)].m_q;
    }
    const int nsat = std::min({smp->m_nSatIndices, 3, static_cast<int>(q->size())});
    for (int j = 0; j < nsat; ++j) v += x.m_indices[3 + j] * (*q)[static_cast<size_t>(j)].az(i);
    return v;
}

}  // namespace

int HKLs::nSatIndices(int isamp) const {
    const SampCompound::SampSample* smp = currentSample(isamp);
    return smp == nullptr ? 0 : smp->m_nSatIndices;
}

double HKLs::fh(int isamp, const QVectors* q, int isubsystem) const {
    return fractional(*this, 0, isamp, q, isubsystem);
}
double HKLs::fk(int isamp, const QVectors* q, int isubsystem) const {
    return fractional(*this, 1, isamp, q, isubsystem);
}
double HKLs::fl(int isamp, const QVectors* q, int isubsystem) const {
    return fractional(*this, 2, isamp, q, isubsystem);
}

void HKLs::toRLV(int isamp, const double* ort, double* v) const {
    if (isamp < 0 || isamp > 7) return;
    const double xh = fh(isamp);
    const double xk = fk(isamp);
    const double xl = fl(isamp);
    for (int i = 0; i < 3; ++i) v[i] = xh * ort[i] + xk * ort[i + 3] + xl * ort[i + 6];
}

bool HKLs::isAbsent(int isamp, int iLatt) const {
    return hklIsAbsent(isamp, iLatt, h(), k(), l(), m(), n(), p());
}

bool HKLs::hklIsAbsent(int isamp, int iLatt, int h, int k, int l, int m, int n, int p) {
    // parity through the low bit, which holds for negative sums in two's complement too
    switch (iLatt) {
        case hklLatticeA:
            return ((k + l) & 1) != 0;
        case hklLatticeB:
            return ((h + l) & 1) != 0;
        case hklLatticeC:
            return ((h + k) & 1) != 0;
        case hklLatticeF:
            return ((h + k) & 1) != 0 || ((k + l) & 1) != 0;
        case hklLatticeI:
            return ((h + k + l) & 1) != 0;
        case hklLatticeRo:
            return (-h + k + l) % 3 != 0;
        case hklLatticeRr:
            return (h - k + l) % 3 != 0;
        case hklLatticeGeneral: {
            const SampCompound::SampSample* smp = currentSample(isamp);
            if (smp == nullptr) return false;
            const int idx[6] = {h, k, l, m, n, p};
            const int nind = std::clamp(smp->m_nTotIndices, 0, 6);
            const int nvec = std::min(smp->m_nGenCen, static_cast<int>(smp->m_vGenCen.size()));
            for (int j = 0; j < nvec; ++j) {
                const xrayc::XCVector<double>& vec = smp->m_vGenCen[static_cast<size_t>(j)];
                double sum = 0.0;
                for (int i = 0; i < nind && i < vec.size(); ++i) sum += idx[i] * vec.az(i);
                if (std::fabs(sum - std::round(sum)) > 0.0001) return true;
            }
            return false;
        }
        default:
            return false;
    }
}
