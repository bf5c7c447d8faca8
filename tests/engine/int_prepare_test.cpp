/*
 * Checks how intPrepareSpots turns the reflections predicted on the current frame into the records
 * that integration works through. The fixture builds a sample from a generated plan, fills a frame
 * queue by hand and predicts real reflections into refl. A test copies chosen entries into the
 * queue's sets with add(), runs prepare() and compares the records in pv with the entries they
 * point to. The queue and the nominal transform live outside the fixture, so SetUp fills them for
 * each test and TearDown clears them.
 */
#include "engine/int_prepare.h"

#include <gtest/gtest.h>

#include <vector>

#include "crystal/symm_lib.h"
#include "engine/intp_lib.h"
#include "engine/ints_lib.h"
#include "shell/pgm_lib.h"
#include "tools/zenta_gen.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace {

SangAngles omega(double w) {
    return SangAngles{0, w, 0, 0, false, {0, static_cast<float>(w), 0, 0}};
}

// The synthetic run's crystal as a two-component twin of one lattice, with a queue of three
// frames at positions -1, 0, 1.
class IntPrepare : public ::testing::Test {
  protected:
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
        // The returned plan is dropped, so the call counts only for what it sets outside the plan;
        // the geometry used below comes from the suite's own plan.
        genPlan(plan->opt);
        xformSetBoxFactorSource(intsGetBoxFactor);
        const double dpix =
            xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(plan->distCm)));
        const double beam[2] = {plan->beamX, plan->beamY};
        // Both components get the same nine matrix values, so a reflection of one falls exactly on
        // its twin in the other. The arrays in the next lines are sized for two components: 12, 8
        // and 6 are 6, 4 and 3 values for each.
        std::vector<double> ort(plan->ort[0], plan->ort[0] + 9);
        ort.insert(ort.end(), plan->ort[0], plan->ort[0] + 9);
        const double det[12] = {}, zeros[8] = {}, tr[6] = {};
        const int imap[2] = {1, 1}, latt[1] = {0}, pg[1] = {1}, crysys[1] = {5}, mask[1] = {0};
        samp.init(2, dpix, 0.71073, 0.70930, 0.71359, 2.0, beam, ort.data(), det, zeros, tr, imap,
                  latt, pg, crysys, mask, nullptr, nullptr);
        HKLs::hklSetSampCompound(&samp);
        intConstruct(512, 512, 1, 3, 4, 3, 2, 1, 0.02f, false);
        q = intQueue();
        // A half-width of 1 gives 2 * 1 + 1 = 3 frames. The deque holds plain pointers to frames
        // that m_cbuf owns, and m_current = 1 is the deque index of the middle one, which is
        // position 0 between m_lo and m_hi.
        q->m_deq.clear();
        for (int i = 0; i < 3; ++i) q->m_deq.push_back(q->m_cbuf[i].get());
        q->m_current = 1;
        q->m_lo = -1;
        q->m_hi = 1;
        in.bAlpha12 = true;
        in.fTwinBoxRatio = -2.0f;  // the box alone decides overlaps
        in.fTwinSeparation = 0.95f;
        in.fTwinMinComVol = 0.3f;
        // reflections crossing on the current frame
        HKLSet set(512, HKLSetEntry::hash);
        xrayc::XCFrame<unsigned int> f("F", 512, 512);
        f.set(0);
        const xrayc::FVector spot(3, 0, 0.5f, 0.5f, 0.5f), axis(3, 0, 0.0f, 0.0f, 1.0f);
        float respad = 0;
        intpPredict(512, 512, false, true, 0.3f, 1.0f, 0.0f, spot, XformSpotParam(), omega(0), axis,
                    samp, 0, &respad, nullptr, &set, &f);
        for (const HKLSetEntry& e : set) refl.push_back(e);
        // The thread test adds one unpredictable entry to these and asks for six spots, hence at
        // least five.
        ASSERT_GE(refl.size(), 5u);
        // the run's nominal transform: that of the first reflection
        const Orientation& o = samp.f_ori(0);
        const HKLKey& k = refl[0].m_key;
        xrayc::DVector v(3, 0);
        for (int i = 0; i < 3; ++i)
            v.az(i) =
                o.ort().az(i, 0) * k.h() + o.ort().az(i, 1) * k.k() + o.ort().az(i, 2) * k.l();
        Xforms nominal;
        nominal.computeProfileTransform(v, refl[0].m_xypred, refl[0].m_rpred, omega(0), 0.3,
                                        XformSpotParam(), xrayc::FVector(3, 0, 0.0f, 0.0f, 0.0f), o,
                                        false);
        // This is shared state behind a reference, so it would reach later tests if TearDown did
        // not put a default one back.
        xformNominalXforms() = nominal;
    }
    void TearDown() override {
        xformNominalXforms() = Xforms();
        q->m_deq.clear();
        intTerm();
    }
    // Puts a copy of e into component c's set at queue position 0 and returns the copy inside the
    // set, so that a test sees what prepare() writes to it. It is found as the last entry, which
    // needs a key that is new to that set.
    HKLSetEntry* add(int c, const HKLSetEntry& e) {
        HKLSetEntry n = e;
        n.m_component = static_cast<std::int16_t>(c);
        HKLSet* s = q->pHklOn(0, c);
        s->insert(n);
        return s->entry(s->size() - 1);
    }
    int prepare(bool overlaps, std::vector<IntSpotInput>& pv, int start = 1000) {
        return intPrepareSpots(512, 512, start, overlaps, in, omega(0), samp, -0.45f, 0.3f, 0.0, pv,
                               nullptr, nullptr);
    }

    SampCompound samp;
    FrameQueue* q = nullptr;
    IntInOpt in;
    std::vector<HKLSetEntry> refl;
    static GenPlan* plan;
};
GenPlan* IntPrepare::plan = nullptr;

TEST_F(IntPrepare, ListGrowsWithHeadroomAndNeverShrinks) {
    struct Case {
        int n;        // reflections on the current frame
        size_t have;  // records before
        size_t want;  // records after
    };
    // The list grows only when it has no more records than there are reflections, and then to n
    // plus the larger of 100 and n / 4: 3 gives 103, 500 gives 500 + 125 = 625. One spare record
    // is enough to keep the size, as 501 for 500 shows.
    const Case kCases[] = {
        {0, 0, 100},   {0, 150, 150},   {3, 3, 103},     {3, 4, 4},
        {500, 0, 625}, {500, 500, 625}, {500, 501, 501},
    };
    for (const Case& c : kCases) {
        for (int k = 0; k < 2; ++k) q->pHklOn(0, k)->clear();
        for (int i = 0; i < c.n; ++i) {
            // keys of their own, predicted or not: only their count matters here
            HKLSetEntry e = refl[static_cast<size_t>(i) % refl.size()];
            // Each full pass through refl shifts h by 40, so that reused entries do not collide in
            // the set: with 5 entries, i = 7 takes refl[2] with h + 40.
            e.m_key = HKLKey(e.m_key.h() + 40 * (i / static_cast<int>(refl.size())), e.m_key.k(),
                             e.m_key.l(), 0, 0, 0);
            add(0, e);
        }
        std::vector<IntSpotInput> pv(c.have);
        EXPECT_EQ(prepare(false, pv), c.n) << c.n << " " << c.have;
        EXPECT_EQ(pv.size(), c.want) << c.n << " " << c.have;
    }
}

// The first component's reflection carries the spot of an overlapping pair; both are taken,
// the second is only marked as reached inside another's chain.
TEST_F(IntPrepare, OverlappingComponentsMakeOneSpot) {
    HKLSetEntry* a = add(0, refl[0]);
    HKLSetEntry* b = add(1, refl[0]);
    HKLSetEntry* lone = add(0, refl[1]);
    std::vector<IntSpotInput> pv;
    EXPECT_EQ(prepare(true, pv), 2);
    EXPECT_EQ(pv[0].m_it, a);
    // The link runs both ways. The entry's side is an address inside pv, good only until the
    // vector reallocates or ends.
    EXPECT_EQ(a->m_userdata1, &pv[0]);
    EXPECT_EQ(pv[0].m_iSpotSeq, 1000);
    EXPECT_EQ(pv[0].m_nTwinOverlaps, 1);
    EXPECT_EQ(pv[0].m_iOvStrength, FULL);
    EXPECT_EQ(pv[1].m_it, lone);
    EXPECT_EQ(pv[1].m_iSpotSeq, 1001);
    EXPECT_EQ(pv[1].m_nTwinOverlaps, 0);
    EXPECT_EQ(a->m_status, HKLSetEntry::kProcessed);
    EXPECT_EQ(b->m_status, HKLSetEntry::kProcessed | HKLSetEntry::kInChain);
    EXPECT_EQ(b->m_userdata1, nullptr);
    // the plain index set's vector, no Q-vectors
    const Orientation& o = samp.f_ori(0);
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(pv[0].m_v0[0].az(i), o.ort().az(i, 0) * a->m_key.h() +
                                                  o.ort().az(i, 1) * a->m_key.k() +
                                                  o.ort().az(i, 2) * a->m_key.l());
    // without the overlap search each is a spot of its own
    for (HKLSetEntry* e : {a, b, lone}) {
        // The first call left status bits and chain links in the entries; they are cleared so that
        // the second starts from unused reflections.
        e->m_status = 0;
        e->m_link = e->m_back = nullptr;
    }
    std::vector<IntSpotInput> pv2;
    EXPECT_EQ(prepare(false, pv2), 3);
    // Component 0 comes first with a and lone, then component 1 with b, hence index 2.
    EXPECT_EQ(pv2[2].m_it, b);
}

// A reflection that cannot be predicted again keeps its record and place in the numbering but
// is marked so that integration skips it; its entry stays free.
TEST_F(IntPrepare, AFailedPredictionKeepsItsRecordOutOfIntegration) {
    // Only the key is replaced: any matrix times 0, 0, 0 is the zero vector, which no rotation
    // moves, while the position stays that of refl[0].
    HKLSetEntry none = refl[0];
    none.m_key = HKLKey(0, 0, 0, 0, 0, 0);  // no crossing
    HKLSetEntry* bad = add(0, none);
    HKLSetEntry* good = add(0, refl[1]);
    // 120 records are more than two reflections need, so the list is not resized and the stale
    // values below are really met.
    std::vector<IntSpotInput> pv(120);
    pv[0].m_nTwinOverlaps = 3;  // stale values of an earlier frame
    pv[0].m_iOvStrength = PARTIAL;
    EXPECT_EQ(prepare(true, pv, 7), 2);
    EXPECT_EQ(pv[0].m_it, bad);
    EXPECT_EQ(pv[0].m_iSpotSeq, 7);
    EXPECT_EQ(pv[0].m_nTwinOverlaps, -1);
    EXPECT_EQ(pv[0].m_iOvStrength, NO_OVERLAP);
    EXPECT_EQ(bad->m_status, 0);
    EXPECT_EQ(pv[1].m_it, good);
    EXPECT_EQ(pv[1].m_iSpotSeq, 8);
    EXPECT_EQ(pv[1].m_nTwinOverlaps, 0);
    EXPECT_EQ(good->m_status, HKLSetEntry::kProcessed);
}

// Without overlap chains the spots are shaped on the worker pool: the records and entries are
// those of one thread, a reflection that cannot be predicted included.
TEST_F(IntPrepare, ShapesAreTheSameOnAnyNumberOfThreads) {
    HKLSetEntry none = refl[0];
    none.m_key = HKLKey(0, 0, 0, 0, 0, 0);  // no crossing
    add(0, none);
    for (const HKLSetEntry& e : refl) add(0, e);
    HKLSet* set = q->pHklOn(0, 0);
    // Holds values, not pointers, since pv ends with each run. The defaulted comparison is exact
    // for the floating-point members too, so even a last-digit difference between thread counts
    // fails.
    struct Shape {
        int seq, nov, status;
        double x, y, r, v0[3], xe, ye, ze;
        float zmin, zmax;
        bool operator==(const Shape&) const = default;
    };
    auto shapes = [&](int threads) {
        xrayc::thrTerminateGlobalThreadPool();
        // The caller counts as one thread, so shapes(3) makes a pool of two.
        if (threads > 1) xrayc::thrCreateGlobalThreadPool(threads - 1, false, false);
        for (HKLSetEntry& e : *set) e.m_status = 0;
        std::vector<IntSpotInput> pv;
        const int n = prepare(false, pv, 50);
        std::vector<Shape> out;
        for (int i = 0; i < n; ++i) {
            const IntSpotInput& r = pv[static_cast<size_t>(i)];
            Shape sh{r.m_iSpotSeq,
                     r.m_nTwinOverlaps,
                     r.m_it->m_status,
                     r.m_it->m_xypred.m_x,
                     r.m_it->m_xypred.m_y,
                     r.m_it->m_rpred,
                     {},
                     0,
                     0,
                     0,
                     r.m_zmin,
                     r.m_zmax};
            for (int k = 0; k < 3; ++k) sh.v0[k] = r.m_v0[0].az(k);
            // A failed record has -1 here; its transform is not read and its extents stay 0 in
            // each run.
            if (r.m_nTwinOverlaps >= 0) {
                double xc = 0, yc = 0;
                r.m_xforms.xyExtentPix(0.0, &xc, &yc, &sh.xe, &sh.ye);
                sh.ze = r.m_xforms.zExtentDeg();
            }
            out.push_back(sh);
        }
        xrayc::thrTerminateGlobalThreadPool();
        return out;
    };
    const std::vector<Shape> one = shapes(1);
    ASSERT_GE(one.size(), 6u);  // enough for slices on three threads
    EXPECT_EQ(one[0].nov, -1);
    EXPECT_EQ(one[0].status, 0);
    for (size_t i = 1; i < one.size(); ++i) {
        EXPECT_EQ(one[i].nov, 0) << i;
        EXPECT_EQ(one[i].status, HKLSetEntry::kProcessed) << i;
        EXPECT_EQ(one[i].seq, 50 + static_cast<int>(i));
        EXPECT_GT(one[i].xe, 0.0) << i;
    }
    for (int threads : {2, 3}) EXPECT_TRUE(shapes(threads) == one) << threads << " threads";
}

}  // namespace
