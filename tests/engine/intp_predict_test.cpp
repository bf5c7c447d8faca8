#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <tuple>
#include <vector>

#include "crystal/symm_lib.h"
#include "engine/intp_lib.h"
#include "engine/ints_lib.h"
#include "geometry/coordlib.h"
#include "geometry/sang_lib.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/thr_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;
constexpr double kDeg = std::numbers::pi / 180.0;
constexpr unsigned kMark = 0x80000000u;

void useThreads(int n) {
    xrayc::thrTerminateGlobalThreadPool();
    xrayc::thrSetReadingThreads(0);
    if (n > 1) {
        ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(n - 1, false, false));
    }
    ASSERT_EQ(xrayc::thrGetComputingThreads(), n);
}

// A reflection as a closed form places it: an omega rotation Rz(omega) of UB h in the
// laboratory (x along the beam, z up), the diffracted ray x + lambda U v met by a flat
// detector at distance dd with geometric x = -dd ry / rx, y = dd rz / rx.
struct Truth {
    int h, k, l;
    double x, y, rot, vlen;
};

struct Geometry {
    double ub[9];  // column by column
    double wave, dd, bx, by;
    int nrows, ncols;
};

std::vector<Truth> oracle(const Geometry& g, double lo, double hi, double vmax, int hmax = 40) {
    std::vector<Truth> out;
    for (int h = -hmax; h <= hmax; ++h)
        for (int k = -hmax; k <= hmax; ++k)
            for (int l = -hmax; l <= hmax; ++l) {
                if (h == 0 && k == 0 && l == 0) continue;
                double v[3];
                for (int r = 0; r < 3; ++r) v[r] = g.ub[r] * h + g.ub[r + 3] * k + g.ub[r + 6] * l;
                const double v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
                if (std::sqrt(v2) > vmax) continue;
                const double R = std::hypot(v[0], v[1]);
                if (R < 1e-9) continue;
                const double c = -g.wave * v2 / (2 * R);
                if (std::fabs(c) > 1) continue;
                const double phi = std::atan2(v[1], v[0]);
                for (double sgn : {1.0, -1.0}) {
                    double om = (sgn * std::acos(c) - phi) / kDeg;
                    const double mid = 0.5 * (lo + hi);
                    om -= 360.0 * std::round((om - mid) / 360.0);
                    if (om < lo || om >= hi) continue;
                    const double cs = std::cos(om * kDeg), sn = std::sin(om * kDeg);
                    const double u[3] = {cs * v[0] - sn * v[1], sn * v[0] + cs * v[1], v[2]};
                    const double r[3] = {1 + g.wave * u[0], g.wave * u[1], g.wave * u[2]};
                    if (r[0] <= 0) continue;
                    const double xg = -g.dd * r[1] / r[0], yg = g.dd * r[2] / r[0];
                    out.push_back({h, k, l, g.bx + xg, g.by - yg, om, std::sqrt(v2)});
                }
            }
    return out;
}

std::tuple<int, int, int> hklOf(const HKLKey& k) {
    return {k.h(), k.k(), k.l()};
}

// The synthetic run's crystal and detector, one component, lattice P.
class IntpPredict : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        symmInit();
        GenOptions o;
        o.size = 512;
        o.cellScale = 3.0;  // a crowded frame
        plan = new GenPlan(genPlan(o));
    }
    static void TearDownTestSuite() {
        delete plan;
        plan = nullptr;
        xrayc::thrTerminateGlobalThreadPool();
    }
    void SetUp() override {
        useThreads(1);
        genPlan(plan->opt);  // the process-wide frame, coordinate and detector settings
        setLattice(0);
        for (int i = 0; i < 9; ++i) geo.ub[i] = plan->ort[0][i];
        geo.wave = 0.71073;
        geo.dd = samp.sc_ori(0, 0).dpix();
        geo.bx = plan->beamX;
        geo.by = plan->beamY;
        geo.nrows = geo.ncols = 512;
        set.init(512, HKLSetEntry::hash);
        prev.init(512, HKLSetEntry::hash);
    }
    void setLattice(int latt) {
        const double dpix =
            xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(plan->distCm)));
        const double beam[2] = {plan->beamX, plan->beamY};
        const double det[6] = {}, zeros[4] = {}, tr[3] = {};
        const int imap[1] = {1}, ilatt[1] = {latt}, pg[1] = {1}, crysys[1] = {5}, mask[1] = {0};
        samp = SampCompound();
        samp.init(1, dpix, 0.71073, 0.70930, 0.71359, 2.0, beam, plan->ort[0], det, zeros, tr, imap,
                  ilatt, pg, crysys, mask, nullptr, nullptr);
        HKLs::hklSetSampCompound(&samp);
    }
    static SangAngles omega(double w) { return SangAngles{0, w, 0, 0, false, {0, float(w), 0, 0}}; }

    // One pass into set at scan angle scan, window round mid.
    void pass(Frame* f, float scan, float mid, float width, float resmax, bool wide = false,
              HKLSet* p = nullptr) {
        const SangAngles s = omega(scan);
        intpPredict(f->ny(), f->nx(), wide, true, width, resmax, mid, spot, xspot, s, axis, samp, 0,
                    &respad, p, &set, f);
    }

    // Every entry is an oracle reflection at its position and angle; every oracle reflection
    // not within 2 pixels of the scanned edge nor at the window's very boundary is an entry.
    void expectOracle(const HKLSet& s, const std::vector<Truth>& want, int ncols, int nrows,
                      double lo, double hi, const char* what) {
        std::map<std::tuple<int, int, int>, const HKLSetEntry*> got;
        for (const HKLSetEntry& e : s) got[hklOf(e.m_key)] = &e;
        std::map<std::tuple<int, int, int>, const Truth*> byKey;
        for (const Truth& t : want) byKey[{t.h, t.k, t.l}] = &t;
        int found = 0;
        for (const Truth& t : want) {
            const bool edge = t.x < 2 || t.y < 2 || t.x > ncols - 3 || t.y > nrows - 3 ||
                              t.x > ncols - 1 || t.y > nrows - 1;
            const bool boundary = std::fabs(t.rot - lo) < 1e-3 || std::fabs(t.rot - hi) < 1e-3;
            auto it = got.find({t.h, t.k, t.l});
            if (it == got.end()) {
                EXPECT_TRUE(edge || boundary || t.x < 0 || t.y < 0)
                    << what << " missed " << t.h << " " << t.k << " " << t.l << " at " << t.x << ","
                    << t.y << " " << t.rot;
                continue;
            }
            ++found;
            EXPECT_NEAR(it->second->m_xypred.m_x, t.x, 0.01) << what << " " << t.h << t.k << t.l;
            EXPECT_NEAR(it->second->m_xypred.m_y, t.y, 0.01) << what << " " << t.h << t.k << t.l;
            EXPECT_NEAR(it->second->m_rpred, t.rot, 1e-4) << what << " " << t.h << t.k << t.l;
        }
        for (const auto& [key, e] : got) {
            const bool ok = byKey.count(key) != 0;
            const bool nearEdge = e->m_xypred.m_x < 2 || e->m_xypred.m_y < 2 ||
                                  e->m_xypred.m_x > ncols - 3 || e->m_xypred.m_y > nrows - 3;
            EXPECT_TRUE(ok || nearEdge) << what << " extra " << std::get<0>(key) << " "
                                        << std::get<1>(key) << " " << std::get<2>(key);
        }
        EXPECT_GT(found, 20) << what;
    }

    static GenPlan* plan;
    SampCompound samp;
    Geometry geo{};
    HKLSet set, prev;
    xrayc::FVector spot{3, 0, 0.5f, 0.5f, 0.5f};
    xrayc::FVector axis{3, 0, 0.0f, 0.0f, 1.0f};
    XformSpotParam xspot;
    float respad = 0;
};
GenPlan* IntpPredict::plan = nullptr;

// Declared first: the process's first passes run on the calling thread until one finds a spot.
TEST_F(IntpPredict, FirstPassesStayOnTheCallingThreadUntilASpotIsFound) {
    useThreads(4);
    Frame f("F", 512, 512);
    f.set(0);
    const xrayc::FVector keep = spot;
    spot = xrayc::FVector(3, 0, 0.0f, 0.0f, 0.0f);
    pass(&f, 0, 0, 0.3f, 1000.0f);  // nothing within 1000 Angstrom, nor padded beyond it
    spot = keep;
    EXPECT_EQ(intpLastPassCounts().nSlices, 1);
    EXPECT_EQ(set.size(), 0);
    pass(&f, 0, 0, 0.3f, 1.0f);  // finds spots, still alone
    EXPECT_EQ(intpLastPassCounts().nSlices, 1);
    EXPECT_GT(set.size(), 0);
    pass(&f, 0, 0, 0.3f, 1.0f);
    EXPECT_EQ(intpLastPassCounts().nSlices, 4);
}

TEST_F(IntpPredict, OnePassHoldsExactlyTheOracleReflections) {
    const float width = 0.3f, mid = 4.0f;
    ASSERT_LE(intpComputeMinZSamples(512, 512, width, 1.0f, omega(mid), samp.sc_ori(0, 0)), 1.0f);
    Frame f("F", 512, 512);
    f.set(0);
    pass(&f, mid, mid, width, 1.0f);
    const double lo = mid - 0.6 * width, hi = mid + 0.5 * width;
    expectOracle(set, oracle(geo, lo, hi, 1.0), 512, 512, lo, hi, "one pass");
    for (const HKLSetEntry& e : set) {
        EXPECT_EQ(e.m_scanangle, mid);
        EXPECT_EQ(e.m_component, 0);
        EXPECT_EQ(e.m_status, 0);
        EXPECT_EQ(e.m_link, nullptr);
        // the spot's own pixel is marked
        const int ix = static_cast<int>(std::lround(e.m_xypred.m_x));
        const int iy = static_cast<int>(std::lround(e.m_xypred.m_y));
        if (ix >= 0 && iy >= 0 && ix < 512 && iy < 512) {
            EXPECT_TRUE(f.data()[iy * 512 + ix] & kMark);
        }
    }
    EXPECT_NEAR(respad, intsComputePaddedResolutionLimit(1.0f, spot, 0.71073f, nullptr), 1e-6);
}

// A key met in the row above, nearby, is not looked up again: the look-ups stay near one per
// index set the pass meets, where a column-by-column scan of a key's whole area would make one
// for every row it spans.
TEST_F(IntpPredict, KeysOfTheRowAboveSpareTheirLookUps) {
    Frame f("F", 512, 512);
    f.set(0);
    pass(&f, 4.0f, 4.0f, 0.3f, 1.0f);
    const IntpPassCounts c = intpLastPassCounts();
    // sets met for the first time: predicted, or carried from an earlier pass at these angles
    const std::int64_t met = c.nPredictions + c.nCarried;
    ASSERT_GT(met, 1000);
    // the look-ups that find their set already met: about a fifth here; every key of the row
    // above forgotten would make them several times as many as the sets
    EXPECT_LE(c.nLookups - met, met / 4);
}

// A cell a thousand times too long puts indices of some 10^4 on the frame, beyond what the
// fixed-point walk of a row held: the pass ends, and what it files can only be the few index
// triples a key can pack, all close to the beam as their short vectors say.
TEST_F(IntpPredict, AnAbsurdCellScansWithoutOverflow) {
    double ort[9];
    double colMax = 0;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) ort[r + 3 * c] = plan->ort[0][r + 3 * c] * 1e-3;
        colMax = std::max(colMax, std::hypot(ort[3 * c], ort[3 * c + 1], ort[3 * c + 2]));
    }
    const double beam[2] = {plan->beamX, plan->beamY};
    const double det[6] = {}, zeros[4] = {}, tr[3] = {};
    const int imap[1] = {1}, ilatt[1] = {0}, pg[1] = {1}, crysys[1] = {5}, mask[1] = {0};
    samp = SampCompound();
    samp.init(1, geo.dd, 0.71073, 0.70930, 0.71359, 2.0, beam, ort, det, zeros, tr, imap, ilatt, pg,
              crysys, mask, nullptr, nullptr);
    HKLs::hklSetSampCompound(&samp);
    Frame f("F", 512, 512);
    f.set(0);
    pass(&f, 4.0f, 4.0f, 0.3f, 1.0f);
    // |v| <= 3 * 511 * the longest column: the ray leaves at 2-theta below that of |v|
    const double vmax = 3 * 511 * colMax;
    const double rmax = geo.dd * std::tan(2 * std::asin(0.71073 * vmax / 2)) + 1;
    // and the marks of those spots, a spot's size (0.5 degrees, twice over) beyond
    const double reach = rmax + 2 * geo.dd * 0.5 * kDeg;
    int marked = 0;
    for (int iy = 0; iy < 512; ++iy)
        for (int ix = 0; ix < 512; ++ix) {
            if (!(f.data()[iy * 512 + ix] & kMark)) continue;
            ++marked;
            EXPECT_LE(std::hypot(ix - geo.bx, iy - geo.by), reach) << ix << "," << iy;
        }
    EXPECT_GT(marked, 0);
    for (const HKLSetEntry& e : set) {
        EXPECT_LE(std::abs(e.m_key.h()), 511);
        const double r = std::hypot(e.m_xypred.m_x - geo.bx, e.m_xypred.m_y - geo.by);
        EXPECT_LE(r, rmax) << e.m_key.h() << " " << e.m_key.k() << " " << e.m_key.l();
    }
}

// A frame 500 columns wide: the last 20 columns are not a whole block of 32 and are scanned.
TEST_F(IntpPredict, ColumnsBeyondTheLastWholeBlockAreScanned) {
    const float width = 0.3f;
    Frame f("F", 512, 500);
    f.set(0);
    int tail = 0;
    for (float mid : {-6.0f, -2.0f, 2.0f, 6.0f}) {
        pass(&f, mid, mid, width, 1.0f);
        const double lo = mid - 0.6 * width, hi = mid + 0.5 * width;
        std::vector<Truth> want;
        for (const Truth& t : oracle(geo, lo, hi, 1.0))
            if (t.x < 500) want.push_back(t);
        expectOracle(set, want, 500, 512, lo, hi, "500 columns");
        for (const HKLSetEntry& e : set) tail += e.m_xypred.m_x >= 482 && e.m_xypred.m_x < 497;
    }
    EXPECT_GT(tail, 0);
}

// A frame 4 degrees wide moves the indices by more than half a step: one pass at its middle
// misses reflections that the sub-steps find.
TEST_F(IntpPredict, SubStepsOfAWideFrameFindWhatOnePassMisses) {
    const float width = 4.0f, mid = 3.0f;
    const float fz = intpComputeMinZSamples(512, 512, width, 1.0f, omega(mid), samp.sc_ori(0, 0));
    const int n = std::max(1, static_cast<int>(std::ceil(fz)));
    ASSERT_GE(n, 3);
    const double lo = mid - 0.6 * width, hi = mid + 0.5 * width;
    const std::vector<Truth> want = oracle(geo, lo, hi, 1.0);
    Frame f("F", 512, 512);
    f.set(0);
    pass(&f, mid, mid, width, 1.0f);
    const int onePass = set.size();
    // sub-steps at the middles of n equal parts, all judged against the frame's middle
    const float inc = width / n;
    float scan = mid - width / 2 + inc / 2;
    for (int i = 0; i < n; ++i, scan += inc) pass(&f, scan, mid, width, 1.0f, i > 0);
    EXPECT_GT(set.size(), onePass);
    expectOracle(set, want, 512, 512, lo, hi, "sub-steps");
}

// The window runs from -0.6 frame widths (owned) to +0.5 (not owned), mirrored for a negative
// width; a key of the previous frame's set stays there.
TEST_F(IntpPredict, WindowLimitsAndThePreviousFramesKeys) {
    Frame f("F", 512, 512);
    f.set(0);
    pass(&f, 0.75f, 0.75f, 1.0f, 1.0f);
    // a reflection whose angle gives the window's limits exactly in single precision
    const HKLSetEntry* pick = nullptr;
    for (const HKLSetEntry& e : set) {
        const float r = e.m_rpred;
        if (r < 0.5f || r >= 1.0f) continue;
        if ((r - (r + 0.6f)) / 1.0f == -0.6f && (r - (r - 0.5f)) / 1.0f == 0.5f &&
            (r - (r - 0.6f)) / -1.0f == -0.6f && (r - (r + 0.5f)) / -1.0f == 0.5f) {
            pick = &e;
            break;
        }
    }
    ASSERT_NE(pick, nullptr);
    const HKLKey key = pick->m_key;
    const float r = pick->m_rpred;
    struct Case {
        float mid, width;
        bool owned;
    };
    const Case kCases[] = {
        {r + 0.6f, 1.0f, true},    // delta -0.6
        {r - 0.5f, 1.0f, false},   // delta +0.5
        {r - 0.6f, -1.0f, true},   // mirrored: delta -0.6
        {r + 0.5f, -1.0f, false},  // mirrored: delta +0.5
        {r - 0.49f, 1.0f, true},  {r + 0.61f, 1.0f, false},
    };
    HKLSetEntry probe;
    probe.m_key = key;
    for (const Case& c : kCases) {
        const SangAngles s = omega(r);  // scanned where it crosses
        intpPredict(512, 512, false, true, c.width, 1.0f, c.mid, spot, xspot, s, axis, samp, 0,
                    &respad, nullptr, &set, &f);
        EXPECT_EQ(set.ifind(probe) != set.size(), c.owned) << c.mid << " " << c.width;
    }
    // the previous frame already holds it
    prev.insert(HKLSetEntry(key, CoordXYRaw(0, 0), 0, 0, 0, 0));
    intpPredict(512, 512, false, true, 1.0f, 1.0f, r, spot, xspot, omega(r), axis, samp, 0, &respad,
                &prev, &set, &f);
    EXPECT_EQ(set.ifind(probe), set.size());
    EXPECT_GT(set.size(), 0);
}

TEST_F(IntpPredict, PaddedLimitMarksWithoutFilingAndBeyondItNothing) {
    const float width = 0.3f, mid = 2.0f, resmax = 1.6f;
    Frame f("F", 512, 512);
    f.set(0);
    pass(&f, mid, mid, width, resmax);
    const double lo = mid - 0.3 * width, hi = mid + 0.3 * width;  // seen well inside the frame
    float tt = 0;
    intsComputePaddedResolutionLimit(resmax, spot, 0.71073f, &tt);
    const double ttpad = tt + std::max(spot.az(0), spot.az(1));
    const double vpad = 2 * std::sin(ttpad / 2 * kDeg) / 0.71073;
    const std::vector<Truth> all = oracle(geo, lo, hi, 1.0);
    std::vector<const Truth*> inside;
    int between = 0;
    for (const Truth& t : all) {
        if (t.vlen <= vpad - 1e-3) inside.push_back(&t);
        if (t.x < 3 || t.y < 3 || t.x > 508 || t.y > 508) continue;
        HKLSetEntry probe;
        probe.m_key = HKLKey(t.h, t.k, t.l, 0, 0, 0);
        const bool filed = set.ifind(probe) != set.size();
        const unsigned px = f.data()[std::lround(t.y) * 512 + std::lround(t.x)];
        if (t.vlen <= 1 / resmax - 1e-4) {
            EXPECT_TRUE(filed) << t.h << " " << t.k << " " << t.l;
        } else if (t.vlen > 1 / resmax + 1e-4 && t.vlen < vpad - 1e-3) {
            ++between;
            EXPECT_FALSE(filed) << t.h << " " << t.k << " " << t.l;
            EXPECT_TRUE(px & kMark) << t.h << " " << t.k << " " << t.l;
        }
    }
    EXPECT_GT(between, 3);
    // beyond the padded limit nothing is marked: its pixel stays clear unless a spot within
    // the limit lies near
    const std::vector<Truth> near = oracle(geo, mid - 3 * width, mid + 3 * width, vpad + 1e-3, 40);
    int beyond = 0;
    for (const Truth& t : all) {
        if (t.vlen < vpad + 1e-3 || t.x < 0 || t.y < 0 || t.x > 511 || t.y > 511) continue;
        double best = 1e9;
        for (const Truth& u : near) best = std::min(best, std::hypot(t.x - u.x, t.y - u.y));
        if (best < 20) continue;
        ++beyond;
        EXPECT_FALSE(f.data()[std::lround(t.y) * 512 + std::lround(t.x)] & kMark)
            << t.h << " " << t.k << " " << t.l;
    }
    EXPECT_GT(beyond, 3);
}

TEST_F(IntpPredict, CentringAbsencesOnlyWithALatticeCode) {
    const float width = 0.3f, mid = 5.0f;
    Frame f("F", 512, 512);
    f.set(0);
    int odd[2] = {0, 0};
    for (int latt : {0, static_cast<int>(hklLatticeI)}) {
        setLattice(latt);
        pass(&f, mid, mid, width, 1.0f);
        for (const HKLSetEntry& e : set)
            odd[latt != 0] += ((e.m_key.h() + e.m_key.k() + e.m_key.l()) & 1) != 0;
        if (latt != 0) {
            const double lo = mid - 0.6 * width, hi = mid + 0.5 * width;
            std::vector<Truth> even;
            for (const Truth& t : oracle(geo, lo, hi, 1.0))
                if (((t.h + t.k + t.l) & 1) == 0) even.push_back(t);
            expectOracle(set, even, 512, 512, lo, hi, "I-centred");
        }
    }
    EXPECT_GT(odd[0], 10);
    EXPECT_EQ(odd[1], 0);
}

// Contents, order and marks of a frame are the same at 1, 2 and 7 threads, and with slices of
// any length: the rows go to the slices by the threads' speeds, so slices start inside bands.
TEST_F(IntpPredict, SameSetAndMarksAtAnyThreadCount) {
    const float width = 1.0f, mid = -3.0f;
    struct Case {
        int threads;
        std::vector<double> shares;  // empty: even until the passes have timed the slices
    };
    const Case cases[] = {
        {1, {}},          {2, {}}, {7, {}}, {7, {1, 5, 2, 9, 1, 3, 7}}, {3, {0.01, 0.98, 0.01}},
        {4, {0, 0, 1, 0}}};
    std::vector<std::vector<std::tuple<int, int, float, float, float>>> sets;
    std::vector<std::vector<unsigned>> marks;
    std::vector<float> limits;
    for (const Case& c : cases) {
        useThreads(c.threads);
        intpSetSliceShares(c.shares);
        Frame f("F", 512, 512);
        f.set(7);
        respad = -1.0f;  // the pass's own result, whichever threads run its slices
        const int steps = 3;
        float scan = mid - width / 2 + width / steps / 2;
        for (int i = 0; i < steps; ++i, scan += width / steps)
            pass(&f, scan, mid, width, 0.9f, i > 0);
        EXPECT_EQ(intpLastPassCounts().nSlices, c.threads);
        std::vector<std::tuple<int, int, float, float, float>> v;
        for (const HKLSetEntry& e : set)
            v.emplace_back(e.m_key.m_hkl, e.m_key.m_mnp, e.m_xypred.m_x, e.m_xypred.m_y, e.m_rpred);
        sets.push_back(v);
        marks.emplace_back(f.data(), f.data() + 512 * 512);
        limits.push_back(respad);
    }
    intpSetSliceShares({});
    ASSERT_GT(sets[0].size(), 50u);
    EXPECT_GT(limits[0], 0.0f);
    for (size_t i = 1; i < sets.size(); ++i) {
        const std::string label = "case " + std::to_string(i);
        EXPECT_EQ(limits[i], limits[0]) << label;
        EXPECT_EQ(sets[i], sets[0]) << label;
        EXPECT_TRUE(marks[i] == marks[0]) << label;
    }
}

// A slice's error reaches the calling thread after every slice has finished.
TEST_F(IntpPredict, ASlicesErrorIsRaisedOnTheCallingThread) {
    useThreads(3);
    Frame f("F", 512, 512);
    f.set(0);
    pass(&f, 0, 0, 0.3f, 1.0f);  // the pool is in use from here on
    // no beam centre: every slice fails in its first coordinate conversion
    coordSetUnwarpedBeamCenter(std::nanf(""), std::nanf(""));
    bool threw = false;
    try {
        pass(&f, 0, 0, 0.3f, 1.0f);
    } catch (const xrayc::XCErr&) {
        threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(intpLastPassCounts().nSlices, 3);
    coordSetUnwarpedBeamCenter(static_cast<float>(plan->beamX), static_cast<float>(plan->beamY));
    pass(&f, 0, 0, 0.3f, 1.0f);  // the next pass works
    EXPECT_GT(set.size(), 0);
}

TEST_F(IntpPredict, MinZSamplesFollowTheIndexMotionAtTheHighestCorner) {
    // The beam near the lower left: the upper right corner (raw column 511, row 0) lies
    // farthest out.
    coordSetUnwarpedBeamCenter(100.0f, 400.0f);
    Geometry g = geo;
    g.bx = 100;
    g.by = 400;
    const Orientation& ori = samp.sc_ori(0, 0);
    // fractional indices at raw (511, 0) and omega w, by the closed form
    auto hklAt = [&](double w, double* hkl) {
        const double xg = 511 - g.bx, yg = g.by - 0;
        double r[3] = {g.dd, -xg, yg};
        const double n = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        double vl[3];
        for (int i = 0; i < 3; ++i) vl[i] = (r[i] / n - (i == 0 ? 1 : 0)) / g.wave;
        const double c = std::cos(w * kDeg), s = std::sin(w * kDeg);
        const double v[3] = {c * vl[0] + s * vl[1], -s * vl[0] + c * vl[1], vl[2]};
        // solve UB h = v
        const xrayc::DMatrix& oi = ori.oi();
        for (int i = 0; i < 3; ++i)
            hkl[i] = oi.az(i, 0) * v[0] + oi.az(i, 1) * v[1] + oi.az(i, 2) * v[2];
        return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    };
    double h0[3], h1[3];
    hklAt(10.0, h0);
    hklAt(10.25, h1);
    double dmax = 0;
    for (int i = 0; i < 3; ++i) dmax = std::max(dmax, 4 * std::fabs(h1[i] - h0[i]));
    struct Case {
        float width;
        double want;
    };
    const Case kCases[] = {{0.5f, 2 * dmax * 0.5}, {-2.0f, 2 * dmax * 2.0}, {0.0f, 1.0}};
    for (const Case& c : kCases)
        EXPECT_NEAR(intpComputeMinZSamples(512, 512, c.width, 0.0f, omega(10.0), ori), c.want,
                    1e-4 * std::max(1.0, c.want))
            << c.width;
    // a limit of 1000 Angstrom holds the motion per quarter degree to 1/1000
    double dv[3], v0[3], v1[3];
    {
        auto vAt = [&](double w, double* v) {
            const double xg = 511 - g.bx, yg = g.by;
            double r[3] = {g.dd, -xg, yg};
            const double n = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
            double vl[3];
            for (int i = 0; i < 3; ++i) vl[i] = (r[i] / n - (i == 0 ? 1 : 0)) / g.wave;
            const double c = std::cos(w * kDeg), s = std::sin(w * kDeg);
            v[0] = c * vl[0] + s * vl[1];
            v[1] = -s * vl[0] + c * vl[1];
            v[2] = vl[2];
        };
        vAt(10.0, v0);
        vAt(10.25, v1);
    }
    for (int i = 0; i < 3; ++i) dv[i] = v1[i] - v0[i];
    const double len = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
    ASSERT_GT(len, 1e-3);
    double dmaxS = 0;
    for (int i = 0; i < 3; ++i) {
        const xrayc::DMatrix& oi = ori.oi();
        const double d = oi.az(i, 0) * dv[0] + oi.az(i, 1) * dv[1] + oi.az(i, 2) * dv[2];
        dmaxS = std::max(dmaxS, 4 * std::fabs(d) * 1e-3 / len);
    }
    EXPECT_NEAR(intpComputeMinZSamples(512, 512, 1.0f, 1000.0f, omega(10.0), ori), 2 * dmaxS,
                1e-4 * 2 * dmaxS);
    coordSetUnwarpedBeamCenter(static_cast<float>(plan->beamX), static_cast<float>(plan->beamY));
}

// One ellipse on the spot without a resolved doublet; two, a doublet's width apart, with one;
// none when the spot's angle lies far outside the frame.
TEST_F(IntpPredict, SpotMarkingFollowsTheDoubletAndTheFrameWindow) {
    const Orientation& ori = samp.sc_ori(0, 0);
    const xrayc::DVector v0(3, 0, 0.3, 0.2, -0.1);
    const CoordXYRaw raw(200.0f, 300.0f);
    const CoordXYGeo xyg(raw);
    intsSetAlpha1Dist(2.0);
    auto marked = [](const Frame& f, double x, double y) {
        return (f.data()[std::lround(y) * 512 + std::lround(x)] & kMark) != 0;
    };
    auto count = [](const Frame& f) {
        int n = 0;
        for (int i = 0; i < 512 * 512; ++i) n += (f.data()[i] & kMark) != 0;
        return n;
    };
    const xrayc::FVector small(3, 0, 0.2f, 0.2f, 0.2f);
    {
        Frame f("F", 512, 512);
        f.set(0);
        const xrayc::FVector none(3, 0, 0.0f, 0.0f, 0.0f);
        intpMarkSpotPixels(&f, v0, 0.1, axis, xyg, raw, 5.0, omega(5.0), 5.0, 0.5, xspot, none, ori,
                           small);
        EXPECT_TRUE(marked(f, 200, 300));
        EXPECT_FALSE(marked(f, 200 + 40, 300));
        const int one = count(f);
        EXPECT_GT(one, 0);
        const xrayc::FVector split(3, 0, 40.0f, 0.0f, 0.0f);
        Frame g("G", 512, 512);
        g.set(0);
        intpMarkSpotPixels(&g, v0, 0.1, axis, xyg, raw, 5.0, omega(5.0), 5.0, 0.5, xspot, split,
                           ori, small);
        // alpha-1 one third of the split before the mean, alpha-2 two thirds after it
        EXPECT_TRUE(marked(g, 200 - 40.0 / 3, 300));
        EXPECT_TRUE(marked(g, 200 + 80.0 / 3, 300));
        EXPECT_FALSE(marked(g, 200 + 8, 300));
        EXPECT_EQ(count(g), 2 * one);
        Frame h("H", 512, 512);
        h.set(0);
        intpMarkSpotPixels(&h, v0, 0.1, axis, xyg, raw, 5.0, omega(5.0), 15.0, 0.5, xspot, split,
                           ori, small);
        EXPECT_EQ(count(h), 0);
    }
}

// Consecutive frames take their candidates' predictions over from the frame before: the sets,
// their order and the marked pixels are those of predicting every frame afresh, at one thread
// or several, and a changed orientation or beam centre predicts everything again.
TEST_F(IntpPredict, CarriedPredictionsGiveWhatFreshOnesGive) {
    struct Outcome {
        std::vector<std::tuple<int, int, float, float, float, float>> set;
        std::vector<unsigned> marks;
        std::int64_t nPredictions = 0, nCarried = 0;
    };
    // one frame of two sub-steps at the middle angle mid
    auto frameAt = [&](float mid, bool fresh) {
        if (fresh) intpForgetCarriedPredictions(0);
        Frame f("F", 512, 512);
        f.set(3);
        const float width = 0.5f;
        Outcome o;
        float scan = mid - width / 4;
        for (int i = 0; i < 2; ++i, scan += width / 2) {
            pass(&f, scan, mid, width, 0.9f, i > 0);
            o.nPredictions += intpLastPassCounts().nPredictions;
            o.nCarried += intpLastPassCounts().nCarried;
        }
        for (const HKLSetEntry& e : set)
            o.set.emplace_back(e.m_key.m_hkl, e.m_key.m_mnp, e.m_xypred.m_x, e.m_xypred.m_y,
                               e.m_rpred, e.m_scanangle);
        o.marks.assign(f.data(), f.data() + 512 * 512);
        return o;
    };
    auto expectSame = [](const Outcome& a, const Outcome& b, const char* what) {
        EXPECT_EQ(a.set, b.set) << what;
        EXPECT_TRUE(a.marks == b.marks) << what;
    };
    for (int n : {1, 3}) {
        useThreads(n);
        intpForgetCarriedPredictions(0);
        std::vector<Outcome> run;
        for (int k = 0; k < 6; ++k) run.push_back(frameAt(-2.0f + 0.5f * k, false));
        for (int k = 0; k < 6; ++k) {
            const Outcome fresh = frameAt(-2.0f + 0.5f * k, true);
            ASSERT_GT(fresh.set.size(), 50u);
            expectSame(run[static_cast<size_t>(k)], fresh, "carried");
            if (k == 0) continue;
            // most candidates of a frame were candidates of the frame before
            EXPECT_GT(run[static_cast<size_t>(k)].nCarried,
                      2 * run[static_cast<size_t>(k)].nPredictions)
                << k;
            EXPECT_LT(run[static_cast<size_t>(k)].nPredictions, fresh.nPredictions / 2) << k;
        }
    }
    useThreads(1);
    // a changed orientation matrix changes the vectors: they are predicted again
    frameAt(0.0f, false);
    xrayc::DMatrix& ort = samp.m_Sample[0].m_Component[0].m_ori.ort();
    const xrayc::DMatrix keep = ort;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) ort.az(i, j) *= 1.0005;
    const Outcome turned = frameAt(0.5f, false);
    const Outcome turnedFresh = frameAt(0.5f, true);
    expectSame(turned, turnedFresh, "new orientation");
    // only the vector of 0 0 0 stays what it was
    EXPECT_LE(turned.nCarried, turnedFresh.nCarried + 1);
    ort = keep;
    // a moved beam centre changes the raw positions
    frameAt(0.0f, false);
    coordSetUnwarpedBeamCenter(static_cast<float>(plan->beamX) + 3,
                               static_cast<float>(plan->beamY));
    const Outcome shifted = frameAt(0.5f, false);
    const Outcome shiftedFresh = frameAt(0.5f, true);
    coordSetUnwarpedBeamCenter(static_cast<float>(plan->beamX), static_cast<float>(plan->beamY));
    expectSame(shifted, shiftedFresh, "new beam centre");
    EXPECT_EQ(shifted.nCarried, shiftedFresh.nCarried);
}

}  // namespace
