// Prediction of the run queue's frames and the overlap classes of their spots: a frame's
// prediction passes in angular sub-steps (intPredictFrame, over the row scan of
// intp_predict.cpp), the overlap chains across and within components (intFindInterOverlaps,
// intFindIntraOverlaps), the chain's class with its members predicted again
// (intPredictOverlaps), and the collisions along the scan of wide frames (intIsZCollision,
// intFindZCollisions). It calls down into intp_predict.cpp, int_overlap.cpp, ints_lib.cpp and
// the run's queue (int_lib.cpp).
#include <algorithm>
#include <cmath>

#include "engine/int_internal.h"
#include "engine/int_lib.h"
#include "engine/intp_lib.h"
#include "engine/ints_lib.h"
#include "geometry/zskewlib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fp_lib.h"
#include "xrayc/hdr_lib.h"

using namespace int_internal;

namespace {

// The bounds are tested before pframe, so a position outside the queue is never looked up. A
// position inside the bounds may still hold no frame, and then counts as absent.
bool inQueue(const FrameQueue* q, int j) {
    return j >= q->m_lo && j <= q->m_hi && q->pframe(j) != nullptr;
}

// Member of a chain whose prediction is renewed: the chains hold constant pointers to entries
// that live in the queue's (non-constant) sets.
HKLSetEntry* mutableEntry(const HKLSetEntry* e) {
    return const_cast<HKLSetEntry*>(e);
}

// Walks from the chain's head, so it does not matter which member is handed in. Entries are
// compared by address: the same indices on another frame are a different entry.
bool chainHolds(const HKLSetEntry* member, const HKLSetEntry* e) {
    for (const HKLSetEntry* m = member->firstTwinOverlap(); m != nullptr; m = m->m_link)
        if (m == e) return true;
    return false;
}

// Sets the bit on the whole chain from its head, the given member included. The chain's pointers
// are constant, but an entry's status can be written through them.
void flagChain(const HKLSetEntry* member, std::uint8_t bit) {
    for (const HKLSetEntry* m = member->firstTwinOverlap(); m != nullptr; m = m->m_link)
        m->m_status |= bit;
}

// The reciprocal vector of an entry's six indices in its component's lattice.
void entryVector(const SampCompound& samp, const HKLSetEntry& e, int* iSample, int* iComp,
                 xrayc::DVector* v) {
    intpSelectComponent(samp, e.m_component, iSample, iComp);
    const SampCompound::SampSample& s = samp.m_Sample[static_cast<size_t>(*iSample)];
    const HKLKey& k = e.m_key;
    const int idx[6] = {k.h(), k.k(), k.l(), k.m(), k.n(), k.p()};
    // Satellite indices shift the main ones by multiples of the Q-vectors: h = 2 with m = 1 and q1
    // = (0.2, 0, 0) gives f[0] = 2.2.
    double f[3] = {double(idx[0]), double(idx[1]), double(idx[2])};
    if (s.m_nSatIndices > 0 && !s.m_SSubsystem.empty()) {
        const auto& q = s.m_SSubsystem[0].m_q;
        // Bounded three ways: by the indices the sample uses, by the three satellite places in
        // idx, and by the Q-vectors really present.
        const int nq = std::min({s.m_nSatIndices, 3, static_cast<int>(q.size())});
        for (int j = 0; j < nq; ++j)
            for (int i = 0; i < 3; ++i) f[i] += idx[3 + j] * q[static_cast<size_t>(j)].az(i);
    }
    const double* ort = s.m_Component[static_cast<size_t>(*iComp)].m_ori.ort().data();
    // The matrix is stored by columns, so f[0] multiplies elements 0 to 2, f[1] elements 3 to 5
    // and f[2] elements 6 to 8.
    for (int i = 0; i < 3; ++i) v->az(i) = ort[i] * f[0] + ort[i + 3] * f[1] + ort[i + 6] * f[2];
}

}  // namespace

// An ipos above -9999 predicts that one position, cut to the queue's last; any other value
// predicts the whole queue in ascending order, so that a frame's predecessor is done before it is
// passed on as prev. A position below the queue's first, or one without a frame or set, raises
// IntErrQueueBounds.
void intPredictFrame(int ipos, bool bAlpha12, int iComponent, const float& width,
                     const float& resmax, const xrayc::FVector& spotsize,
                     const XformSpotParam& xspot, const xrayc::FVector& rotaxis,
                     const SampCompound& samp, float* respad) {
    FrameQueue* q = intQueue();
    if (q == nullptr) throw IntErrQueueBounds(__LINE__);
    int lo = q->m_lo, hi = q->m_hi;
    if (ipos > -9999)
        lo = hi = std::min(ipos, q->m_hi);
    else
        intpForgetCarriedPredictions(iComponent);  // a run's first frames: its own corrections
    for (int j = lo; j <= hi; ++j) {
        if (!inQueue(q, j)) throw IntErrQueueBounds(__LINE__);
        xrayc::XCFrame<unsigned int>* frame = q->pframe(j);
        HKLSet* on = q->pHklOn(j, iComponent);
        // The first position in the queue has no predecessor, and intpPredict is then given a null
        // prev.
        HKLSet* prev = inQueue(q, j - 1) ? q->pHklOn(j - 1, iComponent) : nullptr;
        if (on == nullptr) throw IntErrQueueBounds(__LINE__);

        const xrayc::XCHdr& h = frame->header();
        float ang[4] = {0, 0, 0, 0};
        h.get(xrayc::hdrANGLES, ang, 4);
        const int axis = std::clamp(h.geti(xrayc::hdrAXIS), 2, 3);
        const float inc = h.getf(xrayc::hdrINCREMENT);
        const int nrows = h.geti(xrayc::hdrNROWS), ncols = h.geti(xrayc::hdrNCOLUMNS);
        SangAngles s{ang[0], ang[1], ang[2], ang[3], axis == 3, {ang[0], ang[1], ang[2], ang[3]}};
        // From here the scan angle is the frame's middle. The number of sub-steps is worked out at
        // this angle, and fFrameMidAngle keeps it unchanged for all the passes while s moves on.
        scanAngle(s) += inc / 2.0f;

        int iSample = 0, iComp = 0;
        intpSelectComponent(samp, iComponent, &iSample, &iComp);
        const Orientation& ori = samp.m_Sample[static_cast<size_t>(iSample)]
                                     .m_Component[static_cast<size_t>(iComp)]
                                     .m_ori;
        const float fMinZ = intpComputeMinZSamples(nrows, ncols, width, resmax, s, ori);
        const int nSteps = std::max(1, static_cast<int>(std::ceil(fMinZ)));
        const float fAngInc = inc / nSteps;
        const float fFrameMidAngle = static_cast<float>(scanAngle(s));
        // Moves from the middle of the frame to the middle of the first sub-step. A frame from 10
        // to 11 degrees in four steps has its middle at 10.5 and fAngInc 0.25; the shift of -0.375
        // gives 10.125, and the passes then run at 10.125, 10.375, 10.625 and 10.875. With one
        // step the angle is already right.
        if (nSteps > 1) scanAngle(s) += (fAngInc - inc) / 2.0f;
        for (int i = 0; i < nSteps; ++i) {
            intpPredict(nrows, ncols, i > 0, bAlpha12, width, resmax, fFrameMidAngle, spotsize,
                        xspot, s, rotaxis, samp, iComponent, respad, prev, on, frame);
            scanAngle(s) += fAngInc;
        }
    }
}

// Links to the spot those entries of other components, on position 0 and later ones, that overlap
// the spot itself; overlap with a member already linked is not enough here, unlike in
// intFindIntraOverlaps. Processed entries are passed over. The result is the count for the whole
// chain, so it includes links made before this call.
int intFindInterOverlaps(FrameQueue* q, HKLSetEntry* it, int nrows, int ncols, const Xforms& xforms,
                         const xrayc::DVector& dBoxSizePPD, int nComponents, float twinBoxRatio,
                         float twinSeparation, float twinMinComVol, bool bWide) {
    for (int pos = 0; pos <= q->m_half; ++pos) {
        if (!inQueue(q, pos)) continue;
        for (int c = 0; c < nComponents; ++c) {
            if (c == it->m_component) continue;
            const HKLSet* set = q->pHklOn(pos, c);
            if (set == nullptr) continue;
            for (const HKLSetEntry& jt : *set) {
                if (jt.m_status & HKLSetEntry::kProcessed) continue;
                if (intIsOverlap(it->m_xypred, it->m_rpred, jt.m_xypred, jt.m_rpred, nrows, ncols,
                                 xforms, dBoxSizePPD, twinBoxRatio, twinSeparation, twinMinComVol,
                                 bWide))
                    it->linkTo(jt);
            }
        }
    }
    return it->countOverlaps();
}

// Grows the chain within the spot's own component. Only entries that come after the spot in queue
// order are candidates: once it has been met, passed stays true for the rest of its set and for
// the later positions.
int intFindIntraOverlaps(FrameQueue* q, HKLSetEntry* it, int nrows, int ncols, const Xforms& xforms,
                         const xrayc::DVector& dBoxSizePPD, float twinBoxRatio,
                         float twinSeparation, float twinMinComVol, bool bWide) {
    const bool itMain = it->m_key.m_mnp == HKLKey::m_allzero.m_mnp;
    bool passed = false;
    for (int pos = 0; pos <= q->m_half; ++pos) {
        if (!inQueue(q, pos)) continue;
        const HKLSet* set = q->pHklOn(pos, it->m_component);
        if (set == nullptr) continue;
        for (const HKLSetEntry& jt : *set) {
            if (&jt == it) {
                passed = true;
                continue;
            }
            if (!passed || (jt.m_status & HKLSetEntry::kProcessed)) continue;
            // Two main reflections are never linked to each other here; a pair needs at least one
            // satellite.
            if (itMain && jt.m_key.m_mnp == HKLKey::m_allzero.m_mnp) continue;
            // A candidate joins if it overlaps any member from the spot onward, not only the spot
            // itself. The walk stops at the first hit because linkTo has just changed the list
            // being walked, and one link is enough.
            for (const HKLSetEntry* m = it; m != nullptr; m = m->m_link) {
                if (intIsOverlap(m->m_xypred, m->m_rpred, jt.m_xypred, jt.m_rpred, nrows, ncols,
                                 xforms, dBoxSizePPD, twinBoxRatio, twinSeparation, twinMinComVol,
                                 bWide)) {
                    it->linkTo(jt);
                    break;
                }
            }
        }
    }
    return it->countOverlaps();
}

// Returns the number of other members in the chain, 0 when the spot stands alone, or -1 when a
// member cannot be predicted. On -1 the links stay and members already reached keep their new
// positions; intPrepareSpots then leaves the spot unintegrated. The caller must have predicted the
// spot itself, as v and its stored position are used as they are.
int intPredictOverlaps(FrameQueue* q, HKLSetEntry* it, int nrows, int ncols,
                       const xrayc::DVector& dBoxSizePPD, bool bAlpha12, const xrayc::DVector& v,
                       const SampCompound* samp, const SangAngles& sangs,
                       const xrayc::DVector& dProfsize, float twinBoxRatio, float twinSeparation,
                       float twinMinComVol, bool bWide, xrayc::FVector* twinStretch,
                       xrayc::DVector* v0, IntOvStrength* iOvStrength, Xforms* xforms,
                       PINT_PUTWARNFUNC /*PUTWARN*/) {
    for (int i = 0; i < 3; ++i) twinStretch->az(i) = 1.0f;
    *iOvStrength = NO_OVERLAP;

    int iSample = 0, iComp = 0;
    intpSelectComponent(*samp, it->m_component, &iSample, &iComp);
    // The search within the component goes first, while the chain holds no spots of other
    // components. As it tests candidates against the linked members, the reverse order would let a
    // spot in through a neighbour from another lattice.
    if (samp->m_Sample[static_cast<size_t>(iSample)].m_nSatIndices > 0)
        intFindIntraOverlaps(q, it, nrows, ncols, *xforms, dBoxSizePPD, twinBoxRatio,
                             twinSeparation, twinMinComVol, bWide);
    if (samp->m_nTotalComponents > 1)
        intFindInterOverlaps(q, it, nrows, ncols, *xforms, dBoxSizePPD, samp->m_nTotalComponents,
                             twinBoxRatio, twinSeparation, twinMinComVol, bWide);

    // every other member predicted again at its own frame's angle
    int count = 0, k = 0;
    xrayc::FVector dl(3, 0);
    CoordXYGeo xygeo;
    CoordXYRaw xyraw;
    for (const HKLSetEntry* m = it->firstTwinOverlap(); m != nullptr; m = m->m_link, ++k) {
        // The vectors are stored in chain order, so v0 must offer twelve places; members from the
        // twelfth on share the last one.
        xrayc::DVector& slot = v0[std::min(k, 11)];
        if (slot.nEl() != 3) slot.resize(3, 0);
        if (m == it) {
            for (int i = 0; i < 3; ++i) slot.az(i) = v.az(i);
            continue;
        }
        ++count;
        int ms = 0, mc = 0;
        entryVector(*samp, *m, &ms, &mc, &slot);
        SangAngles s = sangs;
        scanAngle(s) = m->m_scanangle;
        float rot1 = 0.0f;
        const Orientation& ori =
            samp->m_Sample[static_cast<size_t>(ms)].m_Component[static_cast<size_t>(mc)].m_ori;
        if (intsPredictSpot(slot, &ori, s, bAlpha12, &dl, &xygeo, &xyraw, &rot1) != 0) return -1;
        HKLSetEntry* w = mutableEntry(m);
        // The renewed position goes into the queue's own entry, so the spreads below and later
        // tests on that entry use it.
        w->m_xypred = xyraw;
        w->m_rpred = rot1;
    }
    if (count == 0) return 0;

    // Range of the members' offsets from the spot in x, y and rotation. The rotation offset has
    // the opposite sign to the other two, which leaves the spread unchanged.
    double dMin[3] = {1e6, 1e6, 1e6}, dMax[3] = {-1e6, -1e6, -1e6};
    for (const HKLSetEntry* m = it->firstTwinOverlap(); m != nullptr; m = m->m_link) {
        const double d[3] = {static_cast<double>(m->m_xypred.m_x) - it->m_xypred.m_x,
                             static_cast<double>(m->m_xypred.m_y) - it->m_xypred.m_y,
                             xrayc::fpFold180(static_cast<double>(it->m_rpred) - m->m_rpred)};
        for (int i = 0; i < 3; ++i) {
            dMin[i] = std::min(dMin[i], d[i]);
            dMax[i] = std::max(dMax[i], d[i]);
        }
    }
    // The caller has already enlarged the box by this ratio when it exceeds 1, so dividing by it
    // brings the limits back to 2% and 10% of the plain box. A 10 pixel box with ratio 1.5 arrives
    // as 15 and gives limits of 0.2 and 1.0 pixels: a spread of 0.1 stays FULL, 0.5 is STRONG and
    // 1.2 is PARTIAL.
    const double ratio = std::max(std::fabs(static_cast<double>(twinBoxRatio)), 1.0);
    IntOvStrength strength = FULL;
    for (int i = 0; i < 3; ++i) {
        const double spread = dMax[i] - dMin[i];
        // The downgrade works through the order of the enumerators: STRONG must compare below
        // FULL.
        if (spread > dBoxSizePPD.az(i) * 0.02 / ratio) strength = std::min(strength, STRONG);
        if (spread > dBoxSizePPD.az(i) * 0.1 / ratio) {
            strength = PARTIAL;
            break;
        }
    }
    *iOvStrength = strength;

    // The largest distance between two members along each profile axis, over the pairs from the
    // spot onward. The offsets are turned into profile axes first, because the stretch is applied
    // there.
    double twinSpread[3] = {0, 0, 0};
    const xrayc::DMatrix& xToP = xforms->xToP();
    for (const HKLSetEntry* a = it; a != nullptr; a = a->m_link)
        for (const HKLSetEntry* b = a->m_link; b != nullptr; b = b->m_link) {
            const double d[3] = {static_cast<double>(b->m_xypred.m_x) - a->m_xypred.m_x,
                                 static_cast<double>(b->m_xypred.m_y) - a->m_xypred.m_y,
                                 xrayc::fpFold180(static_cast<double>(b->m_rpred) - a->m_rpred)};
            for (int i = 0; i < 3; ++i) {
                const double p = xToP.az(i, 0) * d[0] + xToP.az(i, 1) * d[1] + xToP.az(i, 2) * d[2];
                twinSpread[i] = std::max(twinSpread[i], std::fabs(p));
            }
        }
    if (strength == PARTIAL) {
        xrayc::DVector stretch(3, 0);
        for (int i = 0; i < 3; ++i) {
            // Shrinks the scale so that the profile box takes in the spread: size 1.0 with spread
            // 0.25 gives 0.8. Without spread the factor is 1.
            stretch.az(i) = dProfsize.az(i) / (dProfsize.az(i) + twinSpread[i]);
            twinStretch->az(i) = static_cast<float>(stretch.az(i));
        }
        // Changes the caller's transform in place. intPrepareSpots copies it to m_twinXforms
        // before this call, so that copy stays unscaled and serves the collision test.
        xforms->scaleProfile(stretch);
    }
    return count;
}

// Tells whether jt, iRelFrame positions away, disturbs the spot along the scan. The same frame, a
// neighbouring frame and farther frames are judged by separate rules, and the share of common
// voxels asked for rises from 0.25 to 0.4 with them.
bool intIsZCollision(const HKLSetEntry& it, const HKLSetEntry& jt, const float& fZFrameIT,
                     const float& width, int iRelFrame, int nrows, int ncols, const Xforms& xforms,
                     const xrayc::DVector& dBoxSizePPD, bool bWide) {
    if (&it == &jt) return false;
    // The spot's own rotation is passed for both, so the offset along the scan is zero and only
    // the distance on the detector decides.
    if (iRelFrame == 0)
        return intIsOverlap(it.m_xypred, it.m_rpred, jt.m_xypred, it.m_rpred, nrows, ncols, xforms,
                            dBoxSizePPD, 1.0, OVERLAP_BASIS, 0.3, bWide);
    double frameAngle = fZFrameIT, dif = 0.0;
    if (ZShutterless::isShutterless()) {
        ZShutterless si, sj;
        si.skew(it.m_xypred.m_x, it.m_xypred.m_y);
        sj.skew(jt.m_xypred.m_x, jt.m_xypred.m_y);
        // In shutterless mode the window is centred on the spot's own rotation plus its skew
        // instead of the frame's middle, and dif carries the further skew at jt's place on the
        // detector.
        frameAngle = it.m_rpred + si.m_zskew;
        dif = xrayc::fpFold180(static_cast<double>(sj.m_zskew) - si.m_zskew);
    }
    const double fAbsWidth = std::fabs(width);
    const double bz = dBoxSizePPD.az(2);
    const double wlo = frameAngle - fAbsWidth / 2, whi = frameAngle + fAbsWidth / 2;
    // Puts jt on the same turn as the window: with wlo = 359.5 and a prediction at 0.5 the folded
    // difference is 1, giving 360.5.
    const double zpredj = wlo + xrayc::fpFold180(jt.m_rpred - wlo);
    const double jlo = zpredj - bz / 2, jhi = zpredj + bz / 2;

    if (std::abs(iRelFrame) == 1) {
        const double lo = wlo + dif, hi = whi + dif;
        // The neighbour's extent must reach into the spot's own window by more than a tenth of the
        // box depth.
        if (!(jlo < hi - 0.1 * bz && lo + 0.1 * bz < jhi)) return false;
        const double zfrac = (std::min(hi, jhi) - std::max(lo, jlo)) / std::min(fAbsWidth, bz);
        // The needed share climbs from 0.25, at an overlap in z of a tenth or less, to 0.3 at full
        // overlap; zfrac = 0.55 gives 0.275.
        const double ovthresh = 0.25 + (0.3 - 0.25) * std::max(zfrac - 0.1, 0.0) / (1 - 0.1);
        return intIsOverlap(it.m_xypred, it.m_rpred, jt.m_xypred, it.m_rpred, nrows, ncols, xforms,
                            dBoxSizePPD, 1.0, OVERLAP_BASIS, ovthresh, bWide);
    }

    const double zpredi = wlo + xrayc::fpFold180(it.m_rpred - wlo);
    const double ilo = zpredi - bz / 2, ihi = zpredi + bz / 2;
    // Extents more than one frame width apart cannot collide. With bz = 0.6 and width 0.5, centres
    // at 10.0 and 11.2 leave a gap of 0.6 and are dropped; at 11.0 the gap is 0.4 and the test
    // goes on.
    if (zpredj < zpredi ? jhi + fAbsWidth < ilo : ihi + fAbsWidth < jlo) return false;
    const double step = width * (iRelFrame > 0 ? 1.0 : -1.0);
    // Steps through the frames strictly between the two, so iRelFrame = 3 tries k = 1 and 2. The
    // first one whose window meets both extents settles the result.
    for (int k = 1; k < std::abs(iRelFrame); ++k) {
        const double lo = wlo + k * step, hi = whi + k * step;
        const bool seesI = ilo < hi && lo < ihi;
        const bool seesJ = jlo < hi + dif && lo + dif < jhi;
        if (!seesI || !seesJ) continue;
        // Moves jt one frame width towards the spot before the test: with the spot at 10.0, jt at
        // 10.9 and width 0.5, r2 is 10.4.
        const float r2 = it.m_rpred > jt.m_rpred ? jt.m_rpred + static_cast<float>(fAbsWidth)
                                                 : jt.m_rpred - static_cast<float>(fAbsWidth);
        return intIsOverlap(it.m_xypred, it.m_rpred, jt.m_xypred, r2, nrows, ncols, xforms,
                            dBoxSizePPD, 1.0, OVERLAP_BASIS, 0.4, bWide);
    }
    return false;
}

// Counts the entries that collide with the spot, on both sides of it in the queue and in its own
// component too. Processed entries are tested as well, unlike in the overlap searches. With
// bProcessOverlaps the chain must already be built, since it decides what is left out and who else
// is flagged.
int intFindZCollisions(FrameQueue* q, HKLSetEntry* it, int nrows, int ncols, const Xforms& xforms,
                       const xrayc::DVector& dBoxSizePPD, const float& queueangle,
                       const float& width, int nComponents, bool bWide, bool bProcessOverlaps) {
    // Takes queueangle as the start of the queue's first frame and gives the middle of position 0:
    // 10 degrees with m_lo = -2 and width 0.5 gives 11.25.
    const float zframe = queueangle - q->m_lo * width + width / 2;
    if (it->m_component < 0 || it->m_component >= nComponents) return 0;
    int count = 0;
    for (int pos = -q->m_half; pos <= q->m_half; ++pos) {
        if (!inQueue(q, pos)) continue;
        for (int c = 0; c < nComponents; ++c) {
            const HKLSet* set = q->pHklOn(pos, c);
            if (set == nullptr) continue;
            for (const HKLSetEntry& jt : *set) {
                if (&jt == it) continue;
                if (!intIsZCollision(*it, jt, zframe, width, pos, nrows, ncols, xforms, dBoxSizePPD,
                                     bWide))
                    continue;
                // Members of the spot's own chain are already handled as overlaps and do not count
                // as collisions.
                if (bProcessOverlaps && chainHolds(it, &jt)) continue;
                it->m_status |= HKLSetEntry::kCollides;
                jt.m_status |= HKLSetEntry::kCollides;
                ++count;
                if (bProcessOverlaps) {
                    // A collision of one member touches its whole chain, so both chains are
                    // flagged throughout.
                    flagChain(it, HKLSetEntry::kCollides);
                    flagChain(&jt, HKLSetEntry::kCollides);
                }
            }
        }
    }
    return count;
}
