/*
 * Tests the prediction of reflections on queued frames and the linking of neighbouring reflections
 * into overlap chains. The fixture builds one crystal plan for the suite and, for each test, a
 * fresh sample, the integration state and a queue of three 512 x 512 frames. Tests then either
 * predict a whole frame or put single reflections into a queue position's set with place(), using
 * indices from someReflections(), and run a search over them. Expected positions, classes and
 * stretch factors are mostly recomputed in the test from orientations and spreads, not stored.
 * Sample, queue and transforms are changed in place, so a case that needs a clean start rebuilds
 * or clears them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>
#include <vector>

#include "crystal/symm_lib.h"
#include "engine/int_lib.h"
#include "engine/intp_lib.h"
#include "engine/ints_lib.h"
#include "geometry/coordlib.h"
#include "profiles/prof_lib.h"
#include "shell/pgm_lib.h"
#include "tools/zenta_gen.h"
#include "xrayc/frm_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/thr_lib.h"

namespace {

// The low 16 bits are zero, so an error number can be added or or-ed in with the same result:
// kIntCode | 5 is 72679429.
constexpr int kIntCode = 1109 << 16;

// Returns 0 when fn throws nothing. An exception of another type is not caught here and fails the
// calling test.
int errCode(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const xrayc::XCErr& e) {
        return e.get();
    }
    return 0;
}

// The angle is stored twice, as a double and as the second element of the float array, and the two
// have to agree. The flag stays false, as it does for an omega scan in the frame test below.
SangAngles omega(double w) {
    return SangAngles{0, w, 0, 0, false, {0, static_cast<float>(w), 0, 0}};
}

// Flattens a set so that two of them compare with ==. The comparison is exact and depends on the
// iteration order, so both sides must come from the same passes in the same order. Scan angle and
// component are left out.
std::vector<std::tuple<int, int, float, float, float>> contents(const HKLSet& s) {
    std::vector<std::tuple<int, int, float, float, float>> v;
    for (const HKLSetEntry& e : s)
        v.emplace_back(e.m_key.m_hkl, e.m_key.m_mnp, e.m_xypred.m_x, e.m_xypred.m_y, e.m_rpred);
    return v;
}

// The synthetic run's crystal as an eight-component twin (every component the same lattice
// unless a test turns one), with a queue of three frames at positions -1, 0, 1.
class IntPredict : public ::testing::Test {
  protected:
    // The plan is built once because the tests only read it; what they modify is the sample made
    // from it in SetUp.
    static void SetUpTestSuite() {
        symmInit();
        GenOptions o;
        o.size = 512;
        o.cellScale = 3.0;
        plan = new GenPlan(genPlan(o));
    }
    static void TearDownTestSuite() {
        delete plan;
        plan = nullptr;
    }
    void SetUp() override {
        pgmSetIOThreads(0);
        genPlan(plan->opt);
        makeSample(8);
        // Has to run before intQueue(), whose queue is then filled by hand below; intTerm() in
        // TearDown is its counterpart.
        intConstruct(512, 512, 1, 3, 4, 3, 2, 1, 0.02f, false);
        q = intQueue();
        q->m_deq.clear();
        // The deque gets plain pointers, while m_cbuf keeps ownership of the frames.
        for (int i = 0; i < 3; ++i) q->m_deq.push_back(q->m_cbuf[i].get());
        // Index 1 of the deque is position 0, so position j is found at index j + 1 and the valid
        // range is -1 to 1.
        q->m_current = 1;
        q->m_lo = -1;
        q->m_hi = 1;
        // Header access goes through the queue positions, so this must follow the queue setup. The
        // frames abut in omega: -0.3 to 0, 0 to 0.3 and 0.3 to 0.6.
        for (int j = -1; j <= 1; ++j) header(j, 2, 0.3f * j, 0.0f, 0.3f);
        for (int i = 0; i < 3; ++i) {
            xf.m_doublet.m_xToP.az(i, i) = 1.0;
            xf.m_singlet.m_xToP.az(i, i) = 1.0;
            xf.m_doublet.m_xToH.az(i, i) = 1.0;
            xf.m_singlet.m_xToH.az(i, i) = 1.0;
        }
        xf.m_bPreferSinglet = false;
        // The inverses are derived from the matrices filled above, so this comes after the last
        // change to them.
        xf.updateInverses();
    }
    void TearDown() override {
        // The pointers are dropped while the frames they point to still exist.
        q->m_deq.clear();
        intTerm();
    }
    // Can be called again within a test to change the number of components or to undo a changed
    // lattice. Orientation pointers taken from the old sample must be fetched again afterwards.
    void makeSample(int ncomp) {
        const double dpix =
            xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(plan->distCm)));
        const double beam[2] = {plan->beamX, plan->beamY};
        // The arrays are laid out per component: 9 orientation values, 6 detector values, 4 zeros
        // and 3 translations, so eight components need 72, 48, 32 and 24 doubles.
        std::vector<double> ort, det(6 * ncomp, 0.0), zeros(4 * ncomp, 0.0), tr(3 * ncomp, 0.0);
        for (int c = 0; c < ncomp; ++c) ort.insert(ort.end(), plan->ort[0], plan->ort[0] + 9);
        std::vector<int> imap(ncomp, 1);
        const int latt[1] = {0}, pg[1] = {1}, crysys[1] = {5}, mask[1] = {0};
        samp = SampCompound();
        samp.init(ncomp, dpix, 0.71073, 0.70930, 0.71359, 2.0, beam, ort.data(), det.data(),
                  zeros.data(), tr.data(), imap.data(), latt, pg, crysys, mask, nullptr, nullptr);
        // The sets get the address of the fixture's member, not a local, so it stays valid through
        // the test and across later makeSample() calls.
        HKLs::hklSetSampCompound(&samp);
    }
    void header(int j, int axis, float omega, float phi, float inc) {
        xrayc::XCHdr& h = q->pframe(j)->header();
        const float ang[4] = {0.0f, omega, phi, 0.0f};
        h.put(xrayc::hdrANGLES, ang, 4);
        h.put(xrayc::hdrAXIS, axis);
        h.put(xrayc::hdrINCREMENT, inc);
        h.put(xrayc::hdrNROWS, 512);
        h.put(xrayc::hdrNCOLUMNS, 512);
    }
    // A reflection of component c on position j, placed where it is predicted at angle w.
    HKLSetEntry* place(int j, int c, int h, int k, int l, double w) {
        const Orientation& ori = samp.f_ori(c);
        xrayc::DVector v(3, 0);
        // The orientation matrix times (h, k, l) gives the reflection's vector. It uses component
        // c's own matrix, so a component with a changed lattice predicts the same indices
        // elsewhere.
        for (int i = 0; i < 3; ++i)
            v.az(i) = ori.ort().az(i, 0) * h + ori.ort().az(i, 1) * k + ori.ort().az(i, 2) * l;
        xrayc::FVector dl(3, 0);
        CoordXYGeo g;
        CoordXYRaw r;
        float rot = 0;
        // EXPECT is used because the ASSERT macros need a function returning void, and this one
        // returns the entry.
        EXPECT_EQ(intsPredictSpot(v, &ori, omega(w), true, &dl, &g, &r, &rot), 0);
        HKLSet* s = q->pHklOn(j, c);
        s->insert(HKLSetEntry(HKLKey(h, k, l, 0, 0, 0), r, rot, c, static_cast<float>(w), 0));
        // Takes the newest entry to be the last one. Tests hold several of these pointers while
        // inserting more, so they rely on entries keeping their address.
        return s->entry(s->size() - 1);
    }
    // Reflections predicted near omega 0 with a crossing, for chains.
    std::vector<std::tuple<int, int, int, float>> someReflections(int n) {
        // Prediction goes into a local set and frame, so the queue's own sets stay empty for the
        // test to fill.
        HKLSet set(512, HKLSetEntry::hash);
        xrayc::XCFrame<unsigned int> f("F", 512, 512);
        f.set(0);
        const xrayc::FVector spot(3, 0, 0.5f, 0.5f, 0.5f), axis(3, 0, 0.0f, 0.0f, 1.0f);
        float respad = 0;
        intpPredict(512, 512, false, true, 1.0f, 1.0f, 0.0f, spot, XformSpotParam(), omega(0), axis,
                    samp, 0, &respad, nullptr, &set, &f);
        std::vector<std::tuple<int, int, int, float>> v;
        for (const HKLSetEntry& e : set) {
            // The result can hold fewer than n reflections, which is why callers check its size
            // before indexing.
            if (static_cast<int>(v.size()) == n) break;
            v.emplace_back(e.m_key.h(), e.m_key.k(), e.m_key.l(), e.m_scanangle);
        }
        return v;
    }
    int overlaps(HKLSetEntry* it, double ratio, IntOvStrength* st, xrayc::FVector* stretch,
                 xrayc::DVector* v0, Xforms* x) {
        // The vector is rebuilt from the entry's indices and its own component, so it matches what
        // place() used. The search runs at omega 0, so entries should be placed at or near that
        // angle.
        xrayc::DVector v(3, 0);
        const Orientation& ori = samp.f_ori(it->m_component);
        for (int i = 0; i < 3; ++i)
            v.az(i) = ori.ort().az(i, 0) * it->m_key.h() + ori.ort().az(i, 1) * it->m_key.k() +
                      ori.ort().az(i, 2) * it->m_key.l();
        return intPredictOverlaps(q, it, 512, 512, box, true, v, &samp, omega(0), profsize,
                                  static_cast<float>(ratio), 0.95f, 0.3f, false, stretch, v0, st, x,
                                  nullptr);
    }

    static GenPlan* plan;
    SampCompound samp;
    FrameQueue* q = nullptr;
    Xforms xf;
    xrayc::DVector box{3, 0, 20.0, 20.0, 2.0};
    // With identity transforms a spread in pixels or degrees is the same number of profile units,
    // which keeps the expected stretch simple: 9 / (9 + spread).
    xrayc::DVector profsize{3, 0, 9.0, 9.0, 9.0};
};
GenPlan* IntPredict::plan = nullptr;

// A frame is predicted in as many sub-steps as its index motion needs, each at the middle of
// its part of the frame and all judged against the frame's middle; AXIS 1 counts as omega and 4
// as phi.
TEST_F(IntPredict, FramePredictionRunsTheSubStepsOfItsHeader) {
    const xrayc::FVector spot(3, 0, 0.5f, 0.5f, 0.5f), axis(3, 0, 0.0f, 0.0f, 1.0f);
    const XformSpotParam xs;
    struct Case {
        int axis;
        float inc;
        bool phi;
    };
    // The small increments need a single step and the 4-degree ones several. The last case scans
    // backwards, so its sub-steps and middle must follow the sign.
    const Case kCases[] = {{1, 0.3f, false}, {2, 4.0f, false}, {4, 0.3f, true}, {3, -4.0f, true}};
    for (const Case& c : kCases) {
        makeSample(1);
        header(1, c.axis, c.phi ? 0.0f : 2.0f, c.phi ? 2.0f : 0.0f, c.inc);
        float respad = 0;
        // Position 1 is not cleared between cases, so the comparison below also requires each
        // prediction to replace the previous content.
        intPredictFrame(1, true, 0, c.inc, 1.0f, spot, xs, axis, samp, &respad);
        // the same passes by hand
        SangAngles s{0, c.phi ? 0.0 : 2.0, c.phi ? 2.0 : 0.0, 0, c.phi, {0, 0, 0, 0}};
        double& scan = c.phi ? s.m_phi : s.m_omega;
        // Moves from the frame's start to its middle: 2 degrees with an increment of 4 gives 4,
        // and with -4 gives 0. The number of sub-steps is computed at this angle, so it is needed
        // before the scan moves again.
        scan += c.inc / 2.0;
        const float mid = static_cast<float>(scan);
        const int n = std::max(1, static_cast<int>(std::ceil(intpComputeMinZSamples(
                                      512, 512, c.inc, 1.0f, s, samp.sc_ori(0, 0)))));
        // Makes sure the table really covers both the single-step and the multi-step path.
        EXPECT_EQ(n > 1, std::fabs(c.inc) > 1) << c.axis;
        HKLSet want(512, HKLSetEntry::hash);
        xrayc::XCFrame<unsigned int> f("F", 512, 512);
        f.set(0);
        const float inc = c.inc / n;
        // Steps back from the frame's middle to the middle of the first part. With four parts of a
        // frame from 2 to 6, the scan goes from 4 to 2.5, then 3.5, 4.5 and 5.5.
        if (n > 1) scan += (inc - c.inc) / 2;
        // The third argument is false on the first pass only, while want and f carry their content
        // from pass to pass.
        for (int i = 0; i < n; ++i, scan += inc)
            intpPredict(512, 512, i > 0, true, c.inc, 1.0f, mid, spot, xs, s, axis, samp, 0,
                        &respad, q->pHklOn(0, 0), &want, &f);
        EXPECT_GT(want.size(), 10) << c.axis;
        EXPECT_EQ(contents(*q->pHklOn(1, 0)), contents(want)) << c.axis;
        // Entries carry the frame's middle, not the angle of the sub-step that found them.
        for (const HKLSetEntry& e : *q->pHklOn(1, 0)) EXPECT_EQ(e.m_scanangle, mid);
    }
    // every frame of the queue, and a position past the newest one predicts the newest
    q->pHklOn(1, 0)->clear();
    intPredictFrame(-9999, true, 0, 0.3f, 1.0f, spot, xs, axis, samp, nullptr);
    for (int j = -1; j <= 1; ++j) EXPECT_GT(q->pHklOn(j, 0)->size(), 0) << j;
    // Emptied first, so that a non-empty set can only come from the call with position 7, which is
    // beyond the newest position 1.
    q->pHklOn(1, 0)->clear();
    intPredictFrame(7, true, 0, 0.3f, 1.0f, spot, xs, axis, samp, nullptr);
    EXPECT_GT(q->pHklOn(1, 0)->size(), 0);
    // -2 lies before the oldest position, -1. Unlike a position that is too high, it is rejected.
    EXPECT_EQ(
        errCode([&] { intPredictFrame(-2, true, 0, 0.3f, 1.0f, spot, xs, axis, samp, nullptr); }),
        kIntCode | 5);
}

TEST_F(IntPredict, AReflectionWithoutNeighboursKeepsNoOverlap) {
    HKLSetEntry* it = place(0, 0, 1, 2, 3, 0.0);
    // Class and stretch start with values that differ from the expected ones, so the checks prove
    // that both are written even when nothing is linked.
    IntOvStrength st = FULL;
    xrayc::FVector stretch(3, 0, 5.0f, 5.0f, 5.0f);
    xrayc::DVector v0[12];
    Xforms x = xf;
    EXPECT_EQ(overlaps(it, 1.0, &st, &stretch, v0, &x), 0);
    EXPECT_EQ(st, NO_OVERLAP);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stretch.az(i), 1.0f);
}

// The class follows the members' spread against 2 % and 10 % of the box divided by the box
// ratio; only a partial overlap compresses the transforms.
TEST_F(IntPredict, OverlapClassFollowsTheSpread) {
    struct Case {
        double scale;  // component 1's lattice against component 0's
        double ratio;
        IntOvStrength want;
    };
    // With a ratio of -2 and a box of 20 pixels, a spread above 0.2 is STRONG and above 1.0
    // PARTIAL; for the 2-degree axis the limits are 0.02 and 0.1. A ratio of -20 divides all of
    // them by ten more. One axis over a limit is enough.
    const Case kCases[] = {
        {1.0, -2.0, FULL},
        {1.0005, -2.0, STRONG},
        {1.01, -2.0, PARTIAL},
        {1.0005, -20.0, PARTIAL},  // the same spread against a box cut by ten
    };
    const auto refl = someReflections(40);
    ASSERT_FALSE(refl.empty());
    for (const Case& c : kCases) {
        // Restores component 1's lattice, which the previous case scaled, so the scales do not
        // multiply up.
        makeSample(2);
        Orientation* o1 = samp.f_pori(1);
        xrayc::DMatrix m = o1->ort();
        for (int i = 0; i < 9; ++i) m.az(i) *= c.scale;
        o1->setMatrix(m);
        // Entries left by the previous case would otherwise be linked too and spoil the count of
        // 1.
        for (int j = -1; j <= 1; ++j)
            for (int k = 0; k < 2; ++k) q->pHklOn(j, k)->clear();
        // the reflection farthest from the beam moves most
        auto [h, k, l, w] = refl[0];
        double far = 0;
        for (const auto& r : refl) {
            // Placed only to measure where it falls. These entries stay on position -1 under
            // component 0, the same component as the reflection under test, so the search must not
            // link them.
            HKLSetEntry* e = place(-1, 0, std::get<0>(r), std::get<1>(r), std::get<2>(r), 0.0);
            const double d = std::hypot(e->m_xypred.m_x - 255.5, e->m_xypred.m_y - 255.5);
            // The limit of 200 pixels from the centre leaves at least 55 to the frame's edge. If
            // no reflection qualifies, the first one stays selected.
            if (d > far && d < 200) {
                far = d;
                std::tie(h, k, l, w) = r;
            }
        }
        HKLSetEntry* it = place(0, 0, h, k, l, 0.0);
        HKLSetEntry* jt = place(0, 1, h, k, l, 0.0);
        // the spread by hand
        const double sp[3] = {std::fabs(jt->m_xypred.m_x - it->m_xypred.m_x),
                              std::fabs(jt->m_xypred.m_y - it->m_xypred.m_y),
                              std::fabs(jt->m_rpred - it->m_rpred)};
        const double r = std::fabs(c.ratio);
        IntOvStrength want = FULL;
        // The loop stops at PARTIAL because a later axis with a smaller spread would otherwise set
        // the class back to STRONG.
        for (int i = 0; i < 3 && want != PARTIAL; ++i) {
            if (sp[i] > box.az(i) * 0.02 / r) want = STRONG;
            if (sp[i] > box.az(i) * 0.1 / r) want = PARTIAL;
        }
        // Checks the geometry against the table first, so a failure here points to the chosen
        // scale or reflection and not to the overlap search.
        ASSERT_EQ(want, c.want) << c.scale << " " << sp[0] << " " << sp[1] << " " << sp[2];
        IntOvStrength st = NO_OVERLAP;
        xrayc::FVector stretch(3, 0);
        xrayc::DVector v0[12];
        Xforms x = xf;
        EXPECT_EQ(overlaps(it, c.ratio, &st, &stretch, v0, &x), 1) << c.scale;
        EXPECT_EQ(st, c.want) << c.scale;
        EXPECT_EQ(it->m_link, jt);
        // For a partial overlap with a spread of 1.2, the factor is 9 / 10.2 = 0.882 and the
        // inverse diagonal is 1.133. The inverse is checked too, since it has to be updated along
        // with the compressed matrix.
        for (int i = 0; i < 3; ++i) {
            // profile spread = the detector spread under the identity transform
            const double want = c.want == PARTIAL ? 9.0 / (9.0 + sp[i]) : 1.0;
            EXPECT_NEAR(stretch.az(i), want, 1e-4) << c.scale << " " << i;
            EXPECT_NEAR(x.xToPDoublet().az(i, i), want, 1e-4);
            EXPECT_NEAR(x.xToPSinglet().az(i, i), want, 1e-4);
            EXPECT_NEAR(x.pToXDoublet().az(i, i), 1 / want, 1e-4);
        }
        const Orientation& o0 = samp.f_ori(0);
        // Slot 0 holds the vector of the reflection itself and slot 1 that of its neighbour, built
        // with the neighbour's own scaled lattice.
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(v0[0].az(i),
                        o0.ort().az(i, 0) * h + o0.ort().az(i, 1) * k + o0.ort().az(i, 2) * l,
                        1e-12);
            EXPECT_NEAR(v0[1].az(i),
                        o1->ort().az(i, 0) * h + o1->ort().az(i, 1) * k + o1->ort().az(i, 2) * l,
                        1e-12);
        }
    }
}

// Box-only linking (ratio below -1): entries already taken into a spot stay out; a chain of
// fourteen keeps the last member's vector in the last slot.
TEST_F(IntPredict, ChainsSkipTakenEntriesAndFoldLongChainsIntoTheLastSlot) {
    const auto refl = someReflections(20);
    // Index 0 is the head, 1 the taken entry, and the loop below runs up to index 15.
    ASSERT_GE(refl.size(), 16u);
    // Larger than the frame and nearly a full turn, so distance excludes no entry and only the
    // linking rules decide.
    box = xrayc::DVector(3, 0, 1e4, 1e4, 359.0);
    HKLSetEntry* it = place(0, 0, std::get<0>(refl[0]), std::get<1>(refl[0]), std::get<2>(refl[0]),
                            std::get<3>(refl[0]));
    HKLSetEntry* taken = place(0, 1, std::get<0>(refl[1]), std::get<1>(refl[1]),
                               std::get<2>(refl[1]), std::get<3>(refl[1]));
    // Must be marked before the search runs; in this box it would otherwise be linked like the
    // others.
    taken->processed();
    std::vector<const HKLSetEntry*> members{it};
    int r = 2;
    for (int j = 0; j <= 1; ++j)
        for (int c = 1; c < 8; ++c, ++r) {
            // This slot already holds the taken entry. The loop still advances r, so index 2 is
            // simply left unused.
            if (j == 0 && c == 1) continue;
            members.push_back(place(j, c, std::get<0>(refl[r]), std::get<1>(refl[r]),
                                    std::get<2>(refl[r]), std::get<3>(refl[r])));
        }
    ASSERT_EQ(members.size(), 14u);
    IntOvStrength st;
    xrayc::FVector stretch(3, 0);
    xrayc::DVector v0[12];
    Xforms x = xf;
    // Counts the linked neighbours without the head: 14 members give 13.
    EXPECT_EQ(overlaps(it, -2.0, &st, &stretch, v0, &x), 13);
    EXPECT_EQ(taken->m_link, nullptr);
    EXPECT_EQ(taken->m_back, nullptr);
    // chain order: position 0 before 1, components in turn
    const HKLSetEntry* m = it;
    for (const HKLSetEntry* want : members) {
        EXPECT_EQ(m, want);
        m = m->m_link;
    }
    // The last member is component 7 on position 1. There are 12 slots for 14 members, so index 11
    // is the highest that may be written.
    const HKLSetEntry* last = members.back();
    const Orientation& o = samp.f_ori(last->m_component);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(v0[11].az(i),
                    o.ort().az(i, 0) * last->m_key.h() + o.ort().az(i, 1) * last->m_key.k() +
                        o.ort().az(i, 2) * last->m_key.l(),
                    1e-12);
}

// Within one component only satellites are compared with it, and only entries after it.
TEST_F(IntPredict, SameComponentSearchNeverLinksTwoMainReflections) {
    makeSample(1);
    // Gives the single component one satellite index with a zero q vector.
    samp.m_Sample[0].m_nSatIndices = 1;
    samp.m_Sample[0].m_SSubsystem.resize(1);
    samp.m_Sample[0].m_SSubsystem[0].m_q = {xrayc::XCVector<double>(3, 0, 0.0, 0.0, 0.0)};
    box = xrayc::DVector(3, 0, 1e4, 1e4, 359.0);
    const auto refl = someReflections(4);
    ASSERT_GE(refl.size(), 4u);
    auto add = [&](int i, int m) {
        HKLSetEntry* e = place(0, 0, std::get<0>(refl[i]), std::get<1>(refl[i]),
                               std::get<2>(refl[i]), std::get<3>(refl[i]));
        // The position was predicted from h, k and l alone; the satellite index is put into the
        // key only after insertion.
        e->m_key = HKLKey(e->m_key.h(), e->m_key.k(), e->m_key.l(), m, 0, 0);
        return e;
    };
    // The order of these four calls is the order in the set, and the search looks only at entries
    // after the one it is given.
    HKLSetEntry* before = add(0, 1);  // a satellite met before it
    HKLSetEntry* it = add(1, 0);
    HKLSetEntry* main = add(2, 0);
    HKLSetEntry* sat = add(3, -1);
    // The box would admit all three others, so the count of 1 shows that order and satellite index
    // alone keep the other two out.
    EXPECT_EQ(intFindIntraOverlaps(q, it, 512, 512, xf, box, -2.0f, 0.95f, 0.3f, false), 1);
    EXPECT_EQ(it->m_link, sat);
    EXPECT_FALSE(main->isTwinOverlap());
    EXPECT_FALSE(before->isTwinOverlap());
}

// Wide frames: reflections on one spot collide; with overlaps processed, members of one chain
// do not.
TEST_F(IntPredict, ZCollisionsCountOutsideTheChainOnly) {
    const auto refl = someReflections(2);
    HKLSetEntry* it =
        place(0, 0, std::get<0>(refl[0]), std::get<1>(refl[0]), std::get<2>(refl[0]), 0.0);
    HKLSetEntry* jt =
        place(0, 1, std::get<0>(refl[0]), std::get<1>(refl[0]), std::get<2>(refl[0]), 0.0);
    // The queue angle is where position -1 starts: -0.45 + 0.3 gives the -0.15 at which position 0
    // begins. Both entries, placed at 0, lie in its middle.
    const float queueangle = -0.45f, width = 0.3f;  // position 0 from -0.15 to 0.15
    // Same indices on identical lattices fall on the same spot. The entry does not count itself,
    // but both partners get the flag.
    EXPECT_EQ(intFindZCollisions(q, it, 512, 512, xf, box, queueangle, width, 8, true, false), 1);
    EXPECT_TRUE(it->m_status & HKLSetEntry::kCollides);
    EXPECT_TRUE(jt->m_status & HKLSetEntry::kCollides);
    // Cleared so that the next check sees only what the next call sets.
    it->m_status = jt->m_status = 0;
    it->linkTo(*jt);
    EXPECT_EQ(intFindZCollisions(q, it, 512, 512, xf, box, queueangle, width, 8, true, true), 0);
    EXPECT_EQ(it->m_status & HKLSetEntry::kCollides, 0);
    // The two are still linked, so only the last argument makes them collide again.
    EXPECT_EQ(intFindZCollisions(q, it, 512, 512, xf, box, queueangle, width, 8, true, false), 1);
    // a component outside the model counts nothing
    EXPECT_EQ(intFindZCollisions(q, it, 512, 512, xf, box, queueangle, width, 0, true, false), 0);
}

// Re-predicting a frame takes its entries out of their chains and marks the other members.
TEST_F(IntPredict, PredictingAFrameAgainUnlinksItsEntries) {
    makeSample(2);
    const xrayc::FVector spot(3, 0, 0.5f, 0.5f, 0.5f), axis(3, 0, 0.0f, 0.0f, 1.0f);
    const XformSpotParam xs;
    header(1, 2, 0.0f, 0.0f, 0.3f);
    intPredictFrame(1, true, 0, 0.3f, 1.0f, spot, xs, axis, samp, nullptr);
    ASSERT_GT(q->pHklOn(1, 0)->size(), 0);
    // Belongs to the set that the second prediction refills, so it is not used after that call.
    const HKLSetEntry* e = q->pHklOn(1, 0)->entry(0);
    // The two neighbours sit on position 0, which is not predicted again, so they survive and
    // their links can be checked.
    HKLSetEntry* a = place(0, 0, 1, 1, 1, 0.0);
    HKLSetEntry* b = place(0, 1, 1, 1, 1, 0.0);
    a->linkTo(*e);  // a - e
    e->linkTo(*b);  // a - e - b
    intPredictFrame(1, true, 0, 0.3f, 1.0f, spot, xs, axis, samp, nullptr);
    // The chain closes over the removed entry in both directions.
    EXPECT_EQ(a->m_link, b);
    EXPECT_EQ(b->m_back, a);
    EXPECT_EQ(a->m_status, 0);  // the head is not marked
    EXPECT_EQ(b->m_status, HKLSetEntry::kLostMember);
}

}  // namespace
