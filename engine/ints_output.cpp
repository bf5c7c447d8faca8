// Reflection records of integrated spots: correction factors and direction cosines, the
// corrections applied to intensity and variance, the records of every component of a spot and
// their writing in chained order. The records being written are the module's IntsState's
// work storage (engine/ints_internal.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>

#include "engine/int_internal.h"
#include "engine/int_lib.h"
#include "engine/ints_internal.h"
#include "engine/ints_lib.h"
#include "geometry/zskewlib.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fp_lib.h"

using namespace int_internal;

namespace {

// Component number of a slot that holds no reflection. It has to be tested before std::abs is
// applied, since 999 would otherwise pass for a real component.
constexpr int kEmpty = -999;
// Compared with the upper 16 bits of an XCErr code in intsWriteReflection, to tell record-writing
// errors from other ones.
constexpr int kRfFacility = 2003;

// Sets the scanned axis in both places that hold it, the double member and its float copy in
// m_angs, so that the two stay in step. It changes its argument, so callers pass a copy of the
// frame's angles.
void setScanAngle(SangAngles* a, double z) {
    if (a->m_bphiscan) {
        a->m_phi = z;
        a->m_angs[2] = static_cast<float>(z);
    } else {
        a->m_omega = z;
        a->m_angs[1] = static_cast<float>(z);
    }
}

// The orientation of file component c; components beyond the sample map take the first.
const Orientation& componentOri(const SampCompound& samp, int c) {
    return samp.f_ori(c >= 0 && c < SAMP_MAXSAMPCOMP ? c : 0);
}

// Sample number of file component c: |map| - 1, 0 for a map entry of 0 or a component of 8 or
// more.
int componentSample(const SampCompound& samp, int c) {
    if (c < 0 || c >= SAMP_MAXSAMPCOMP) return 0;
    return samp.f_iSample(c);
}

// Q-vectors the sample's satellite indices multiply (at most three).
int nQVectors(const SampCompound& samp, int isamp) {
    if (isamp < 0 || isamp >= static_cast<int>(samp.m_Sample.size())) return 0;
    const auto& s = samp.m_Sample[static_cast<size_t>(isamp)];
    if (s.m_SSubsystem.empty()) return 0;
    const int nq = static_cast<int>(s.m_SSubsystem[0].m_q.size());
    // The smaller of the two counts keeps both m_q[j] and the index idx[3 + j] within bounds: two
    // satellite indices declared with one vector held give 1.
    return std::clamp(std::min(s.m_nSatIndices, nq), 0, 3);
}

// Fractional indices h + m q1 + n q2 + p q3 per axis with the sample's Q-vectors.
void fractionalIndices(const SampCompound& samp, int isamp, const HKLs& x, xrayc::DVector* f) {
    // With h = 1, m = 2 and a first vector of 0.25 along the axis, the sum is 1 + 2 * 0.25 = 1.5.
    // Without Q-vectors the result is the plain integer index.
    const int nq = nQVectors(samp, isamp);
    const int* idx = x.hkl();
    for (int a = 0; a < 3; ++a) {
        double v = idx[a];
        for (int j = 0; j < nq; ++j)
            v +=
                idx[3 + j] * samp.m_Sample[static_cast<size_t>(isamp)].m_SSubsystem[0].m_q[j].az(a);
        f->az(a) = v;
    }
}

HKLs keyIndices(const HKLKey& k) {
    return HKLs(k.h(), k.k(), k.l(), k.m(), k.n(), k.p());
}

// 2.5 becomes 3 and -2.5 becomes -3.
int roundHalfAway(double v) {
    return static_cast<int>(std::lround(v));
}

}  // namespace

// ---- ordering ----

bool IntsRfIndexedCompare::operator()(int a, int b) const {
    const RfReflection& ra = m_rf[a];
    const RfReflection& rb = m_rf[b];
    const bool ea = ra.iComponentNum == kEmpty, eb = rb.iComponentNum == kEmpty;
    // Empty slots go last. Testing a first also makes two empty slots compare as equal, which the
    // sort needs for a consistent order.
    if (ea) return false;
    if (eb) return true;
    // The sign only tells the leading record of a spot from the others, so it takes no part in the
    // order.
    const int ca = std::abs(ra.iComponentNum), cb = std::abs(rb.iComponentNum);
    if (ca != cb) return ca < cb;
    for (int i = 0; i < 6; ++i) {
        const int ia = ra.iHKLs.hkl()[i], ib = rb.iHKLs.hkl()[i];
        // Larger indices come first, unlike components and batches, which ascend: 2 0 0 precedes 1
        // 5 0.
        if (ia != ib) return ia > ib;
    }
    if (ra.iBatNo != rb.iBatNo) return ra.iBatNo < rb.iBatNo;
    return ra.fI > rb.fI;
}

// ---- corrections ----

int intsComputeSpotCorrections(const xrayc::FVector& centroid, const HKLSetEntry* it, int nrows,
                               int ncols, const PhysChar& sDet, const SampCompound& samp,
                               const SangAngles& sangs, const xrayc::FVector& rotaxis,
                               const xrayc::DVector* v0, LpCor* lp, xrayc::FVector* cosI,
                               xrayc::FVector* cosD, CoordXYGeo* dXYGeo, double* stl, double* res) {
    int result = 0;
    // Remembers the first nonzero return code while the remaining calculations still run, so every
    // output is filled even after a failure.
    auto keep = [&result](int r) {
        if (result == 0) result = r;
    };
    LpCor scratch{};
    int nmembers = 0;
    for (const HKLSetEntry* e = it->firstTwinOverlap(); e != nullptr; e = e->m_link, ++nmembers) {
        // Members past the last slot all overwrite that slot, so the arrays need only
        // RF_MAXSPOTCOMP elements, while nmembers still counts the whole chain.
        const int j = std::min(nmembers, RF_MAXSPOTCOMP - 1);
        dXYGeo[j] = CoordXYGeo(e->m_xypred);
        SangAngles a = sangs;
        // Each member gets its direction cosines at its own predicted position and scan angle, not
        // at the shared centroid. The Lp factors of this call are thrown away; the spot's own are
        // computed below.
        setScanAngle(&a, e->m_rpred);
        keep(geoXYToLp(dXYGeo[j], componentOri(samp, e->m_component), a, rotaxis, sDet, nrows,
                       ncols, &scratch, &cosI[j], &cosD[j]));
        const xrayc::DVector& v = v0[j];
        const double len = std::sqrt(v.az(0) * v.az(0) + v.az(1) * v.az(1) + v.az(2) * v.az(2));
        stl[j] = 0.5 * len;
        // This equals 1 / len: a vector of length 0.5 gives stl 0.25 and res 2. The floor keeps a
        // zero vector from dividing by zero and limits res to 500000.
        res[j] = 0.5 / std::max(stl[j], 1e-6);
    }

    const CoordXYGeo xy(CoordXYRaw(centroid.az(0), centroid.az(1)));
    // A lone reflection reports its observed position. In an overlap the centroid belongs to no
    // single member, so the predicted positions stay.
    if (nmembers == 1) dXYGeo[0] = xy;
    const int c = it->m_component;
    int ih = -9999, ik = -9999, il = -9999;
    // Indices are passed on only when one integer triple describes the spot. Overlaps and samples
    // with Q-vectors leave all three at -9999.
    if (nmembers == 1 && nQVectors(samp, componentSample(samp, c)) == 0) {
        ih = it->m_key.h();
        ik = it->m_key.k();
        il = it->m_key.l();
    }
    const Orientation& ori = componentOri(samp, c);
    LpCor lx{}, ly{};
    // The correction is evaluated half a pixel away along x and then along y; the factor 2.0 below
    // turns these half-pixel differences into slopes per pixel.
    keep(geoXYToLp(CoordXYGeo(xy.m_x + 0.5f, xy.m_y), ori, sangs, rotaxis, sDet, nrows, ncols, &lx,
                   nullptr, nullptr, ih, ik, il));
    keep(geoXYToLp(CoordXYGeo(xy.m_x, xy.m_y + 0.5f), ori, sangs, rotaxis, sDet, nrows, ncols, &ly,
                   nullptr, nullptr, ih, ik, il));
    keep(geoXYToLp(xy, ori, sangs, rotaxis, sDet, nrows, ncols, lp, nullptr, nullptr, ih, ik, il));
    // the slope per pixel times a position uncertainty of a 2560th of the frame
    const double l0 = lp->fLpAF;
    // For 1024 columns and a half-pixel difference of 0.01 this is 1024 * 2 * 0.01 / 2560 = 0.008,
    // which adds 0.000064 to the variance.
    const double sx = ncols * 2.0 * (lx.fLpAF - l0) * 0.000390625;
    const double sy = nrows * 2.0 * (ly.fLpAF - l0) * 0.000390625;
    lp->fVarLpAF = static_cast<float>(sx * sx + sy * sy);
    return result;
}

// Turns raw intensity and variance into corrected ones in place, so it must run once per spot. The
// variance is worked out first because it needs the uncorrected intensity. With I = 100, variance
// 100, fMachineErr 0.02, fEsdScale 1, fLpAF 2, fVarLpAF 0 and vnorm 0.5, v goes 225, 229, 916,
// 229, and the intensity ends at 100.
void intsApplySpotCorrections(const IntInOpt& sIn, const LpCor& lp, const float& vnorm, float* fi,
                              float* vi) {
    double v = 2.25 * *vi;
    // The machine error grows with intensity; a negative intensity adds none, where squaring it
    // would have raised the variance.
    const double m = sIn.fMachineErr * std::max(static_cast<double>(*fi), 0.0);
    v += m * m;
    v *= static_cast<double>(sIn.fEsdScale) * sIn.fEsdScale;
    // Variance of a product: the squared factor times the intensity's variance, plus the squared
    // intensity times the factor's variance.
    v = v * static_cast<double>(lp.fLpAF) * lp.fLpAF + static_cast<double>(*fi) * *fi * lp.fVarLpAF;
    v *= static_cast<double>(vnorm) * vnorm;
    *vi = static_cast<float>(v);
    *fi = static_cast<float>(static_cast<double>(vnorm) * lp.fLpAF * *fi);
}

// ---- records ----

void intBuildRf(const FrameQueue* /*q*/, const HKLSetEntry* it, int iframe,
                const SampCompound& samp, const float& widnom, const SangAngles& sangs,
                const IntInOpt& sIn, const SpotStatus& status, int nRescanned, const float& time,
                const float& fiUse, const float& siUse, const float& fiRaw,
                const float& fNonPartial, const float& pksum, const float& bgavg,
                const float& correl, const float& fMissingI, const float& zmin, const float& zmax,
                const LpCor& lp, const xrayc::FVector& centroid, const double* stl,
                const CoordXYGeo* dXYGeo, const xrayc::FVector* cosI, const xrayc::FVector* cosD,
                int iOvStrength, const xrayc::FVector& portion, RfReflection* rf) {
    const float cx = centroid.az(0), cy = centroid.az(1), cz = centroid.az(2);
    // the frame's own scan angle, later by the skew where a shutterless detector read the
    // centroid's pixel
    double s = scanAngle(sangs);
    if (ZShutterless::isShutterless()) {
        ZShutterless z;
        s += z.skew(cx, cy).m_zskew;
    }
    const double w = widnom;
    auto frameOf = [&](double a) {
        // Angle to fractional frame number; the nominal width must not be zero. With iframe 10, s
        // = 30 and w = 0.5, an angle of 30.25 gives 10.5. The signed width makes frame numbers
        // rise along a negative scan too.
        return static_cast<float>(iframe + xrayc::fpFold180(a - s) / w);
    };

    const HKLSetEntry* head = it->firstTwinOverlap();
    int n = 0;
    bool unwanted = false;
    for (const HKLSetEntry* e = head; e != nullptr && n < RF_MAXSPOTCOMP; e = e->m_link) {
        const int c = e->m_component;
        // A negative map entry marks a component whose reflections are not wanted, and one such
        // member makes the whole spot unwanted. This must be known before the first record is
        // filled.
        if (c >= 0 && c < SAMP_MAXSAMPCOMP && samp.iMap(c) < 0) unwanted = true;
        ++n;
    }
    const bool hklf5 = intHKLF5BatchNumber();
    const bool oneComponentModel = samp.nTotalComponents() < 2;
    const bool phiScan = sangs.m_bphiscan;
    const float obsFrame = frameOf(cz);
    const float fz0 = frameOf(zmin), fz1 = frameOf(zmax);
    const CoordXYUser512 obs512(CoordXYRaw(cx, cy));

    bool unwantedSoFar = false;
    int j = 0;
    // Fills all RF_MAXSPOTCOMP slots, so no record of an earlier spot survives. Slots past the end
    // of the chain keep kEmpty.
    for (const HKLSetEntry* e = head; j < RF_MAXSPOTCOMP; ++j) {
        RfReflection& r = rf[j];
        r = RfReflection();
        r.iComponentNum = kEmpty;
        r.nSlots = n;
        r.iOvStrength = iOvStrength;
        if (e == nullptr || j >= n) continue;
        const int c = e->m_component;
        if (c >= 0 && c < SAMP_MAXSAMPCOMP && samp.iMap(c) < 0) unwantedSoFar = true;

        r.iHKLs = keyIndices(e->m_key);
        // An overlapped spot is divided by the members' portions unless HKLF5 numbering is on: 200
        // with a portion of 0.25 gives 50. fIAggregate keeps the full 200, and fSigma is that of
        // the whole spot as well.
        r.fI = n >= 2 && !hklf5 ? fiUse * portion.az(j) : fiUse;
        r.fIAggregate = fiUse;
        r.fSigma = siUse;
        r.iBatNo = sIn.iBatNo;
        r.iSample = componentSample(samp, c);
        r.bUnwanted = unwanted;
        // The head of the chain gets a positive component number and the others negative ones.
        // File component 2 is thus 3 in slot 0 and -3 in a later slot, while a one-component model
        // uses 1 and -1.
        if (oneComponentModel)
            r.iComponentNum = j == 0 ? 1 : -1;
        else
            r.iComponentNum = j == 0 ? c + 1 : -(c + 1);
        for (int i = 0; i < 3; ++i) {
            r.cosI[i] = cosI[j].az(i);
            r.cosD[i] = cosD[j].az(i);
        }
        r.status = status;
        // The bit goes to slot 0 and to every slot from the first unwanted member on. If only the
        // third of three members is unwanted, slots 0 and 2 get it and slot 1 does not.
        if (unwanted && (j == 0 || unwantedSoFar)) r.status.set(7);
        r.nRescanned = nRescanned;
        r.xyzObs[0] = obs512.m_x;
        r.xyzObs[1] = obs512.m_y;
        r.xyzObs[2] = obsFrame;
        const CoordXYUser512 pred512(e->m_xypred);
        const float predFrame = frameOf(e->m_rpred);
        r.xyzPred[0] = pred512.m_x;
        r.xyzPred[1] = pred512.m_y;
        r.xyzPred[2] = predFrame;
        // zmin and zmax are angles, so a negative width reverses their order as frame numbers.
        r.fMinFrame = std::min(fz0, fz1);
        r.fMaxFrame = std::max(fz0, fz1);
        r.fCorLPAF = lp.fLpAF;
        r.fCorLorentz = lp.fLorentz;
        r.fCorrel = correl;
        // With obsFrame 119.5 and a time of 30 per frame, 120 * 30 / 3600 adds 1.0 to the start
        // time.
        r.fAccumTime = static_cast<float>(sIn.fStartTime + (obsFrame + 0.5) * time / 3600.0);
        r.fSwing = static_cast<float>(sangs.m_2theta);
        r.fChi = static_cast<float>(sangs.m_chi);
        r.fOtherAngle = static_cast<float>(phiScan ? sangs.m_omega : sangs.m_phi);
        r.iAxis = phiScan ? 3 : 2;
        r.fRot = cz;
        r.fRotRel = std::fabs(widnom) * predFrame;
        r.iSTL = roundHalfAway(stl[j] * 10000.0);
        r.iPkSum = roundHalfAway(pksum);
        r.iBgSum = intReduceBGSum() ? roundHalfAway(bgavg) : roundHalfAway(bgavg * 1000.0);
        r.iCryst = sIn.iCryst;
        r.fPkFrac = std::clamp(1.0f - fMissingI, 0.0f, 1.0f);
        r.iKey = -1;
        r.iMult = 1;
        r.fXYGeo = dXYGeo[j];
        r.fIRaw = fiRaw;
        r.fNonPartial = fNonPartial;
        r.xyPredRaw = e->m_xypred;
        r.fRPred = e->m_rpred;
        r.xyObsRaw = CoordXYRaw(cx, cy);
        // The chain advances only here; the continue above leaves e alone, so slots past its end
        // do not follow a null link.
        e = e->m_link;
    }
}

// ---- writing ----

void intsDCosCheck(const RfReflection& rf, const SampCompound& samp, const Orientation& ori,
                   PINT_PUTWARNFUNC PUTWARN) {
    xrayc::DVector f(3, 0), ci(3, 0), cd(3, 0);
    fractionalIndices(samp, rf.iSample, rf.iHKLs, &f);
    for (int i = 0; i < 3; ++i) {
        ci.az(i) = rf.cosI[i];
        cd.az(i) = rf.cosD[i];
    }
    const double d = geoDCosCheck(f, ori.m_wavel.wave(), ori.ort(), ci, cd);
    // Only a report: the record has been through rfWrite by the time intsWriteReflection calls
    // this, and nothing is changed. Without a warning function the result is dropped.
    if (d > 0.01 && PUTWARN) {
        char line[200];
        const HKLs& x = rf.iHKLs;
        std::snprintf(line, sizeof line,
                      "WARNING: bad direction cosines for HKL, MNP %d %d %d, %d %d %d, %g\n", x.h(),
                      x.k(), x.l(), x.m(), x.n(), x.p(), d);
        PUTWARN(2, true, line);
    }
}

// Orders the records of one spot, marks the leading one, and writes them last to first. Returns 0
// or the code of a write error. A spot that is unwanted or fails its status test also returns 0,
// so callers have to look at bWasWritten to learn whether anything was written.
int intsWriteReflection(const RfReflection* rfIn, const IntRfOpt& sRef, const SampCompound& samp,
                        bool* bWasWritten, PINT_PUTWARNFUNC PUTWARN, std::string* why) {
    // read once for the process, as the header says; never written after
    static const bool hklf5 = [] {
        int v = 0;
        return xrayc::envGetAsInt("ZENT$HKLF5", &v) == 0 && v != 0;
    }();
    // Sorting and renumbering happen in this module-wide copy, so the caller's records stay as
    // they were. The next call overwrites it.
    RfReflection(&rf)[RF_MAXSPOTCOMP] = intsState().outRecords;
    *bWasWritten = false;
    // Looking at slot 0 is enough, since intBuildRf sets this flag alike in every filled slot.
    if (rfIn[0].bUnwanted) return 0;

    std::copy(rfIn, rfIn + RF_MAXSPOTCOMP, rf);
    // Only the indices are sorted; the records stay in place, so rf[0] below is still the first
    // record the caller passed.
    int idx[RF_MAXSPOTCOMP];
    std::iota(idx, idx + RF_MAXSPOTCOMP, 0);
    int n = 0;
    for (const RfReflection& r : rf) n += r.iComponentNum != kEmpty ? 1 : 0;
    if (n > 1) {
        std::stable_sort(idx, idx + RF_MAXSPOTCOMP, IntsRfIndexedCompare(rf));
        // The order may have changed which record leads, so the signs are made anew: 3 and -1 come
        // out as 1 followed by -3.
        for (RfReflection& r : rf)
            if (r.iComponentNum != kEmpty) r.iComponentNum = -std::abs(r.iComponentNum);
        RfReflection& first = rf[idx[0]];
        first.iComponentNum = std::abs(first.iComponentNum);
        // With bNoFull a full overlap is written as one record: shares of 60 and 40 become 100
        // under the leading record's indices, and the others are emptied.
        if (sRef.bNoFull && first.iOvStrength == FULL) {
            float sum = 0.0f;
            for (const RfReflection& r : rf)
                if (r.iComponentNum != kEmpty) sum += r.fI;
            first.fI = sum;
            for (int k = 1; k < RF_MAXSPOTCOMP; ++k) rf[idx[k]].iComponentNum = kEmpty;
        }
    }

    const bool good = rf[0].status.isOkForOutput();
    int result = 0;
    // Backwards through the sorted order, so the negative component numbers come first and the
    // positive one closes the chain.
    for (int k = RF_MAXSPOTCOMP - 1; k >= 0; --k) {
        RfReflection& r = rf[idx[k]];
        if (r.iComponentNum == kEmpty) continue;
        // Takes the signed number, so it has to follow the renumbering above.
        if (hklf5) r.iBatNo = r.iComponentNum;
        if (!good) continue;
        try {
            rfWrite(sRef.rf, r, 0);
            *bWasWritten = true;
        } catch (const xrayc::XCErr& e) {
            const int code = e.get();
            // The error code carries the facility in its upper half and the error number in its
            // lower 16 bits.
            const int ier = code & 0xFFFF;
            if ((code >> 16) == kRfFacility &&
                (ier == 5 || ier == 6 || ier == 7 || ier == 10 || ier == 11)) {
                if (PUTWARN) {
                    char line[160];
                    std::snprintf(line, sizeof line,
                                  "WARNING:  HKL %3d %3d %3d: Can't fit I or sigma(I) into 8 "
                                  "characters.  Not written to output file",
                                  r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l());
                    PUTWARN(2, true, e.what());
                    PUTWARN(2, true, line);
                }
                // A value that does not fit costs only this record. The call can still return 0,
                // and the other members are still tried.
                continue;
            }
            // Any other error does not stop the loop either, so a later failure replaces this code
            // and its text.
            result = code;
            if (why) *why = e.what();
        }
        const int c = std::abs(r.iComponentNum) - 1;
        intsDCosCheck(r, samp, componentOri(samp, c), PUTWARN);
    }
    return result;
}
