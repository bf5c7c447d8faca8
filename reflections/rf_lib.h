// The reflection record: one crystal component of one integrated spot, with the spot's 18
// status flags. A spot of several components is a group of consecutive records; every
// record but the last carries its component number negated.
#pragma once

#include "crystal/hkl_lib.h"
#include "geometry/coordlib.h"

// The most components one spot may have.
constexpr int RF_MAXSPOTCOMP = 12;

// The 18 status flags of a spot, by index; 15 of them pack into the status code of the
// reflection files (flags 7, 15 and 17 have no bit).
class SpotStatus {
  public:
    SpotStatus() { clear(); }

    void clear() {
        for (bool& b : m_status) b = false;
    }
    void set(int icode) { m_status[icode] = true; }
    void clear(int icode) { m_status[icode] = false; }
    bool isSet(int i) const { return m_status[i]; }
    bool isClear(int i) const { return !m_status[i]; }
    static constexpr int size() { return kFlags; }
    int nset() const {
        int n = 0;
        for (bool b : m_status) n += b ? 1 : 0;
        return n;
    }
    void merge(const SpotStatus& o) {
        for (int i = 0; i < kFlags; ++i) m_status[i] = m_status[i] || o.m_status[i];
    }
    // Part of the mask volume on inactive detector area, the intensity reconstructed.
    void setInactive() {
        m_status[2] = true;
        m_status[10] = true;
    }
    bool isInactive() const { return m_status[2] && m_status[10]; }

    // The status code: the OR of the bits of the set flags.
    int bitmask() const {
        int code = 0;
        for (int i = 0; i < kFlags; ++i)
            if (m_status[i]) code |= kBit[i];
        return code;
    }
    // Clears every flag, then sets those whose bits are on in imask.
    void bitmask(int imask) {
        for (int i = 0; i < kFlags; ++i) m_status[i] = kBit[i] != 0 && (imask & kBit[i]) != 0;
    }

    // Each true when no flag is set outside the predicate's allowed flags.
    bool isOkForOutput() const { return only(kOutput); }
    bool isOkForPerFrameStats() const { return only(kOutput); }
    bool isOkForUpdating() const { return only(kUpdating); }
    bool isOkForModelProfileUpdating() const { return only(kUpdating); }
    bool isOkForOrientationUpdating() const { return only(kUpdating); }
    bool isOkForPartitionTableUpdating() const { return only(kPartition); }
    bool isOkForSplittingVectorUpdating() const { return only(kPartition); }
    bool isOkForCompanionProfileUpdating() const { return only(kCompanion); }

    bool m_status[18];

  private:
    static constexpr int kFlags = 18;
    static constexpr int kBit[kFlags] = {0x1000, 0x0004, 0x0002, 0x0001, 0x0080, 0x0800,
                                         0x0200, 0,      0x0100, 0x0040, 0x0400, 0x2000,
                                         0x4000, 0x0020, 0x0008, 0,      0x0010, 0};
    // allowed flags as bit sets over the flag indices
    static constexpr int kOutput = 1 << 2 | 1 << 13 | 1 << 14 | 1 << 15 | 1 << 16 | 1 << 17;
    static constexpr int kUpdating = 1 << 2 | 1 << 7 | 1 << 13 | 1 << 15 | 1 << 17;
    static constexpr int kPartition = 1 << 2 | 1 << 7 | 1 << 15 | 1 << 17;
    static constexpr int kCompanion = 1 << 7 | 1 << 17;

    bool only(int allowed) const {
        for (int i = 0; i < kFlags; ++i)
            if (m_status[i] && (allowed & (1 << i)) == 0) return false;
        return true;
    }
};

// One component of one spot. The members from fIRaw on are working values of the
// integration engine that no file form carries.
class RfReflection {
  public:
    // Every member zero, the flags clear, the three detector positions (0, 0).
    RfReflection() = default;
    // Every member from iHKLs through fHKL to zero; the working values stay.
    void clear();

    HKLs iHKLs;
    float fI{};
    float fSigma{};
    int iBatNo{};
    float cosI[3]{};
    float cosD[3]{};
    SpotStatus status;
    float xyzObs[3]{};
    float xyzPred[3]{};
    float fCorLPAF{};
    float fCorrel{};
    float fAccumTime{};
    float fSwing{};
    float fRot{};
    int iAxis{};
    int iSTL{};
    int iPkSum{};
    int iBgSum{};
    float fRotRel{};
    int iCryst{};
    float fPkFrac{};
    int iKey{};
    int iMult{};
    float fCorLorentz{};
    CoordXYGeo fXYGeo;
    float fChi{};
    float fOtherAngle{};
    int iComponentNum{};
    float fHKL[3]{};
    float fIRaw{};
    int iOvStrength{};
    CoordXYRaw xyPredRaw;
    CoordXYRaw xyObsRaw;
    int nSlots{};
    int nRescanned{};
    int iSample{};
    bool bUnwanted{};
    float fIAggregate{};
    float fNonPartial{};
    float fMinFrame{};
    float fMaxFrame{};
    float fRPred{};
};
