// The objective's hot loop: each reflection evaluated into its residuals and derivatives, and
// the rows summed into the normal equations in fixed chunks, over the pool's slices or pieces
// offered to idle helpers, so that the totals do not depend on the thread count. The callback's
// state of the module's queues and the helpers' board are fields of the module's state record;
// the per-thread states, the thread's queues and the plot lock stay beside it (see there).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "geometry/geo_lib.h"
#include "refine/zentals_internal.h"
#include "xrayc/fp_lib.h"
#include "xrayc/perthread.h"
#include "xrayc/thr_lib.h"

using namespace zentalsi;

namespace {

// Guards the plot frames that the objective's workers fill: a lock, so not part of the state
// record. Made when the program loads and never destroyed, so no caller has to create it before
// the first refinement.
void* const mLSMutexID = [] {
    void* h = nullptr;
    xrayc::thrCreateMutex(&h);
    return h;
}();

double wrap180(double d) {
    return xrayc::fpFold180(d);
}

void mulMatVec(const double* a, const double* x, double* y) {
    for (int i = 0; i < 3; ++i) y[i] = a[i] * x[0] + a[i + 3] * x[1] + a[i + 6] * x[2];
}

// The x, y and scan angle of a solved prediction placed at (x, y); false when the position
// cannot be predicted.
bool placedAt(const GeoSolved& s, double x, double y, double* out) {
    if (s.status != 0 || x == -9999.0 || !std::isfinite(x) || !std::isfinite(y) ||
        !std::isfinite(s.rot1))
        return false;
    out[0] = x;
    out[1] = y;
    out[2] = s.rot1;
    return true;
}

// Predicted x, y and scan angle of v with the component's parameters pj; false when the
// position cannot be predicted.
bool predict(const double* v, const SumContext& c, const ZentaLSRefl& r,
             const ZentaLSComponentPar& pj, double dpix, double* out) {
    GeoSolved s;
    geoVSolve(v, c.wave, r.m_sangles, pj.zeros(r.m_sangles.m_bphiscan), pj.m_xtltrans, &s);
    double x = 0.0, y = 0.0;
    geoSolvedToXY(s, dpix, pj.m_detpar, &x, &y);
    return placedAt(s, x, y, out);
}

// Differences of a perturbed prediction from p0 divided by inc; false when unusable.
bool difference(const double* p1, const double* p0, double inc, const SumContext& c, double* d) {
    const double dx = p1[0] - p0[0], dy = p1[1] - p0[1], dr = wrap180(p1[2] - p0[2]);
    if (std::fabs(dx) >= c.limitPix || std::fabs(dy) >= c.limitPix || std::fabs(dr) >= kLimitDeg)
        return false;
    d[0] = dx / inc;
    d[1] = dy / inc;
    d[2] = dr / inc;
    return true;
}

bool tooSmall(const double* p1, const double* p0, double inc) {
    const double t = 0.00001 * inc;
    return std::fabs(p1[0] - p0[0]) < t || std::fabs(p1[1] - p0[1]) < t ||
           std::fabs(wrap180(p1[2] - p0[2])) < t;
}

long roundAway(double x) {
    return static_cast<long>(x < 0.0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5));
}

// Enters a used reflection's residuals into the plots at its observed position on the
// 512 scale, the beam centre at (256, 256); a residual of 0 plots as 1024, 0.01 pixel a step.
void plot(const SumContext& c, const ZentaLSRefl& rf, const double* r) {
    const long px = roundAway(xrayc::frmPixToReduced(rf.m_x) + 256.0);
    const long py = roundAway(xrayc::frmPixToReduced(rf.m_y) + 256.0);
    if (px < 0 || px > 511 || py < 0 || py > 511) return;
    auto level = [](double d) {
        return static_cast<unsigned short>(std::clamp(roundAway(d * 100.0 + 1024.0), 0L, 65535L));
    };
    const int i = static_cast<int>(px + 512 * py);
    const xrayc::ThrMutexLock hold(mLSMutexID);
    c.plotX->az(i) = level(r[0]);
    c.plotY->az(i) = level(r[1]);
    if (c.plotN->az(i) < 65535) ++c.plotN->az(i);
}

// Two placeable solves turned alike: the same ray and translation to the bit, so that the same
// detector places them alike.
bool sameTurn(const GeoSolved& a, const GeoSolved& b) {
    if (!a.placeable || !b.placeable) return false;
    for (int e = 0; e < 3; ++e)
        if (!xrayc::fpSameBits(a.rayS[e], b.rayS[e]) || !xrayc::fpSameBits(a.rayT[e], b.rayT[e]))
            return false;
    return true;
}

// The spot's solves, side by side (each depends on nothing but its inputs): the spot itself
// (lane 0), with the perturbed matrices of the cell constants and Euler angles (lanes 1 to
// 9), and with the omega zero stepped by its increment and five times it, and the chi zero
// by its increment (lanes 10 to 12), which the derivatives take as they need them. Then
// every placement: the solved lanes, and the steps of the detector corrections and crystal
// translations, which move no root and place the spot's own solve again, each stepped by
// its increment and five times it.
constexpr int kNSolved = 13, kOmegaLane = 10, kChiLane = 12;
constexpr int kNMoved = 9;  // parameters 9 to 14, then 17 to 19
constexpr int kNPlaced = kNSolved + 2 * kNMoved;

// The first of the two placements of detector correction or crystal translation k.
constexpr int movedLane(int k) {
    return kNSolved + 2 * (k < kFirstZero ? k - 9 : k - 11);
}

// The solves and placements of one reflection.
struct Lanes {
    double vs[kNSolved][3];
    SangAngles zs[kNSolved];
    GeoSolved ss[kNSolved];
    GeoPlacement at[kNPlaced];
    double xs[kNPlaced], ys[kNPlaced];
    double rt[6][3];
};

// Clears the row's flags and sets its weights; false when a standing mark drops the reflection.
bool startRow(const SumContext& c, const ZentaLSRefl& rf, Row* row) {
    row->used = false;
    row->excluded = false;
    row->hasV = false;
    // marks stand from the second trial on
    if (c.kount < 0 || c.kount > 1) {
        if (rf.m_flag != kMarkNone) return false;
    }
    const ZentaLSUserStuff& u = *c.user;
    row->w[0] = u.m_recommended(0) * rf.m_wx;
    row->w[1] = u.m_recommended(1) * rf.m_wy;
    row->w[2] = u.m_recommended(2) * rf.m_wz;
    return true;
}

// The reflection's indices; a satellite's with its Q-vector multiples added.
void indicesOf(const SumContext& c, const ZentaLSRefl& rf, double* hkl) {
    hkl[0] = rf.m_indices(0);
    hkl[1] = rf.m_indices(1);
    hkl[2] = rf.m_indices(2);
    const int* ind = rf.m_int_indices.data();
    const int nind = rf.m_int_indices.size();
    bool anyIndex = false;
    for (int i = 0; i < nind; ++i) anyIndex = anyIndex || ind[i] != 0;
    if (c.nq > 0 && anyIndex && nind >= 3 + c.nq) {
        for (int e = 0; e < 3; ++e) {
            hkl[e] = ind[e];
            for (int iq = 0; iq < c.nq; ++iq) hkl[e] += ind[3 + iq] * c.q[iq][e];
        }
    }
}

// Every solve and placement of the reflection (see Lanes).
void solveLanes(const SumContext& c, const ZentaLSRefl& rf, const ZentaLSComponentPar& pj,
                const double* hkl, double dpix, Lanes& ln) {
    mulMatVec(c.amat, hkl, ln.vs[0]);
    for (int k = 0; k < 9; ++k) mulMatVec(c.damat[k], hkl, ln.vs[1 + k]);
    for (int i = kOmegaLane; i < kNSolved; ++i) std::copy(ln.vs[0], ln.vs[0] + 3, ln.vs[i]);
    std::fill(ln.zs, ln.zs + kNSolved, pj.zeros(rf.m_sangles.m_bphiscan));
    ln.zs[kOmegaLane].m_omega = pj.m_omgzero + kDInc[kFirstZero];
    ln.zs[kOmegaLane + 1].m_omega = pj.m_omgzero + kDInc[kFirstZero] * 5.0;
    ln.zs[kChiLane].m_chi = pj.m_chizero + kDInc[kFirstZero + 1];
    geoVSolveMany(kNSolved, ln.vs, c.wave, rf.m_sangles, ln.zs, pj.m_xtltrans, ln.ss);
    const GeoSolved& s0 = ln.ss[0];

    for (int i = 0; i < kNSolved; ++i)
        ln.at[i] = {&ln.ss[i], pj.m_detpar, ln.ss[i].rayT, &c.tilts[0]};
    // A step of the omega zero that turned to the spot's own root (an omega scan) places where
    // the spot does: it stands aside and takes the spot's position.
    static const GeoSolved kStandsAside{};
    bool asSpot[kNSolved] = {};
    for (int i = kOmegaLane; i < kOmegaLane + 2; ++i)
        if (sameTurn(ln.ss[i], s0)) asSpot[i] = true, ln.at[i].s = &kStandsAside;
    // the detector steps (the pitch, roll and yaw, the last six, with their own tilts)
    for (int l = 0; l < 12; ++l)
        ln.at[kNSolved + l] = {&s0, c.detp[l], s0.rayT, &c.tilts[l < 6 ? 0 : l - 5]};
    for (int l = 0; l < 6; ++l) {
        if (s0.placeable) geoSolvedTranslation(s0, c.trans[l], ln.rt[l]);
        ln.at[kNSolved + 12 + l] = {&s0, pj.m_detpar, ln.rt[l], &c.tilts[0]};
    }
    geoSolvedToXYMany(kNPlaced, ln.at, dpix, ln.xs, ln.ys);
    for (int i = kOmegaLane; i < kOmegaLane + 2; ++i)
        if (asSpot[i]) ln.xs[i] = ln.xs[0], ln.ys[i] = ln.ys[0];
}

// Settles the mark of a predicted reflection; on the first trial one whose observed vector lies
// too far from the predicted v is kept out. False when it is.
bool screenObserved(const SumContext& c, ZentaLSRefl& rf, const ZentaLSComponentPar& pj,
                    double dpix, const double* v, Row* row) {
    if (c.kount == 0) rf.m_flag = kMarkNone;
    if (c.kount != 1) return true;
    rf.m_flag = kMarkNone;
    if (!(c.rlverr2 > 0.0)) return true;
    const SangAngles z = pj.zeros(rf.m_sangles.m_bphiscan);
    double vobs[3];
    geoXYToV(rf.m_x, rf.m_y, c.wave, rf.m_sangles, dpix, pj.m_detpar, z, pj.m_xtltrans, vobs);
    float d2 = 0.0f;
    for (int e = 0; e < 3; ++e) {
        const float d = static_cast<float>(vobs[e]) - static_cast<float>(v[e]);
        d2 += d * d;
    }
    if (d2 > c.rlverr2) {
        rf.m_flag = kMarkKept;
        row->excluded = true;
        return false;
    }
    return true;
}

// The length of v for the resolution range and the residuals of the observation against p0.
void residuals(const ZentaLSRefl& rf, const double* v, const double* p0, Row* row) {
    row->vmod2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    row->hasV = true;
    const double obsRot = rf.m_sangles.m_bphiscan ? rf.m_sangles.m_phi : rf.m_sangles.m_omega;
    row->r[0] = rf.m_x - p0[0];
    row->r[1] = rf.m_y - p0[1];
    row->r[2] = wrap180(obsRot - p0[2]);
}

void takeDerivative(const double* d, int k, Row* row) {
    for (int a = 0; a < 3; ++a) row->d[a][k] = d[a];
}

// Derivatives by the cell constants and Euler angles, from their solved lanes; false when one
// is unusable.
bool cellDerivatives(const SumContext& c, const Lanes& ln, const double* p0, Row* row) {
    double d[3], p1[3];
    for (int k = 0; k < 9; ++k) {
        if (!placedAt(ln.ss[1 + k], ln.xs[1 + k], ln.ys[1 + k], p1) ||
            !difference(p1, p0, kDInc[k], c, d))
            return false;
        takeDerivative(d, k, row);
    }
    return true;
}

// Derivatives by the detector corrections, the omega and chi zeros and the crystal
// translations: the parameter itself, once more with five times the step when the change
// vanishes. False when one is unusable.
bool instrumentDerivatives(const SumContext& c, const ZentaLSRefl& rf, ZentaLSComponentPar& pj,
                           const Lanes& ln, double dpix, const double* p0, Row* row) {
    const GeoSolved& s0 = ln.ss[0];
    double d[3], p1[3];
    for (int k = 9; k < 20; ++k) {
        double inc = kDInc[k];
        bool ok;
        if (k == kFirstZero) {
            ok = placedAt(ln.ss[kOmegaLane], ln.xs[kOmegaLane], ln.ys[kOmegaLane], p1);
            if (ok && tooSmall(p1, p0, inc)) {
                inc *= 5.0;
                ok = placedAt(ln.ss[kOmegaLane + 1], ln.xs[kOmegaLane + 1], ln.ys[kOmegaLane + 1],
                              p1);
            }
        } else if (k == kFirstZero + 1) {
            ok = placedAt(ln.ss[kChiLane], ln.xs[kChiLane], ln.ys[kChiLane], p1);
            if (ok && tooSmall(p1, p0, inc)) {
                const double keep = pj.m_chizero;
                inc *= 5.0;
                pj.m_chizero = keep + inc;
                ok = predict(ln.vs[0], c, rf, pj, dpix, p1);
                pj.m_chizero = keep;
            }
        } else {
            const int l = movedLane(k);
            ok = placedAt(s0, ln.xs[l], ln.ys[l], p1);
            if (ok && tooSmall(p1, p0, inc)) {
                inc *= 5.0;
                ok = placedAt(s0, ln.xs[l + 1], ln.ys[l + 1], p1);
            }
        }
        if (!ok || !difference(p1, p0, inc, c, d)) return false;
        takeDerivative(d, k, row);
    }
    return true;
}

// Derivatives by the Q-vector elements, through the satellite index of the reflection; false
// when one is unusable.
bool qVectorDerivatives(const SumContext& c, const ZentaLSRefl& rf, const ZentaLSComponentPar& pj,
                        double* hkl, double dpix, const double* p0, Row* row) {
    const int* ind = rf.m_int_indices.data();
    const int nind = rf.m_int_indices.size();
    double d[3], p1[3];
    for (int k = 20; k < 20 + 3 * c.nq; ++k) {
        const int e = (k - 20) % 3, iq = (k - 20) / 3;
        const int mi = nind > 3 + iq ? ind[3 + iq] : 0;
        const double keep = hkl[e];
        double inc = kDInc[k];
        double v2[3];
        hkl[e] = keep + mi * inc;
        mulMatVec(c.amat, hkl, v2);
        bool ok = predict(v2, c, rf, pj, dpix, p1);
        if (ok && tooSmall(p1, p0, inc)) {
            inc *= 5.0;
            hkl[e] = keep + mi * inc;
            mulMatVec(c.amat, hkl, v2);
            ok = predict(v2, c, rf, pj, dpix, p1);
        }
        hkl[e] = keep;
        if (!ok || !difference(p1, p0, inc, c, d)) return false;
        takeDerivative(d, k, row);
    }
    return true;
}

// Evaluates one reflection into row; marks it in the queue when it is dropped.
void evalReflection(const SumContext& c, ZentaLSRefl& rf, ZentaLSComponentPar& pj, Row* row) {
    if (!startRow(c, rf, row)) return;
    const double dpix = rf.m_dnominal > 0.0f ? rf.m_dnominal : c.dpix0;
    // a record with fewer than three index values cannot be predicted; a failed prediction in
    // a trial is pending until the trial is accepted
    const char failMark = c.kount > 0 ? kMarkPending : kMarkKept;
    if (rf.m_indices.size() < 3) {
        rf.m_flag = failMark;
        return;
    }
    double hkl[3];
    indicesOf(c, rf, hkl);
    Lanes ln;
    solveLanes(c, rf, pj, hkl, dpix, ln);
    double p0[3];
    if (!placedAt(ln.ss[0], ln.xs[0], ln.ys[0], p0)) {
        rf.m_flag = failMark;
        return;
    }
    if (!screenObserved(c, rf, pj, dpix, ln.vs[0], row)) return;
    residuals(rf, ln.vs[0], p0, row);
    const int np = pj.nParams();
    for (int a = 0; a < 3; ++a) std::fill(row->d[a], row->d[a] + np, 0.0);
    if (!cellDerivatives(c, ln, p0, row) || !instrumentDerivatives(c, rf, pj, ln, dpix, p0, row) ||
        !qVectorDerivatives(c, rf, pj, hkl, dpix, p0, row)) {
        rf.m_flag = failMark;
        return;
    }
    row->used = true;
    if (c.plotX != nullptr) plot(c, rf, row->r);
}

// Adds a row into acc over the component's columns.
void accumulate(const SumContext& c, const Row& row, Acc* acc) {
    if (row.excluded) ++acc->nexcl;
    if (row.hasV) {
        acc->vmin = std::min(acc->vmin, row.vmod2);
        acc->vmax = std::max(acc->vmax, row.vmod2);
        acc->nv++;
    }
    if (!row.used) return;
    ++acc->npts;
    for (int a = 0; a < 3; ++a) {
        const double w = row.w[a], r = row.r[a];
        acc->f[a] += w * r * r;
        if (w > 0.0) {
            ++acc->n[a];
            acc->s[a] += r;
            acc->r2[a] += r * r;
            acc->esd[a] += 1.0 / std::sqrt(w);
        }
    }
    const int m = c.m;
    if (m == 0) return;
    // derivatives by column: tied parameters add into their carrier's column
    double g[3][kNParamMax];
    for (int a = 0; a < 3; ++a) std::fill(g[a], g[a] + m, 0.0);
    for (int k = 0; k < kNParamMax; ++k) {
        const int col = c.colOf[k];
        if (col < 0) continue;
        for (int a = 0; a < 3; ++a) g[a][col] += row.d[a][k];
    }
    // the weight times the residual, and times column i, formed once: the same products, as the
    // multiplications run from the left. Each term starts from its first product rather than
    // from 0.0 + it: the two differ only in the sign of a zero term, which adding it to a sum
    // that starts at +0 cannot show.
    const double wr[3] = {row.w[0] * row.r[0], row.w[1] * row.r[1], row.w[2] * row.r[2]};
    for (int i = 0; i < m; ++i) {
        acc->lhs[i] += wr[0] * g[0][i] + wr[1] * g[1][i] + wr[2] * g[2][i];
        const double wg0 = row.w[0] * g[0][i], wg1 = row.w[1] * g[1][i], wg2 = row.w[2] * g[2][i];
        double* col = acc->nrm + i * m;
        for (int k = 0; k <= i; ++k) col[k] += wg0 * g[0][k] + wg1 * g[1][k] + wg2 * g[2][k];
    }
}

// The queues of the refinement running on this thread when not the module's
// (ZentaLSThreadQueues): per thread, so outside the state record.
thread_local ZentaLSReflQueue* tQueues = nullptr;
// The callback's state of each pool thread refining queues of its own: per-thread scratch.
constinit xrayc::XCPerThread<FGState> gThreadStates;

}  // namespace

FGState& zentalsi::fgState() {
    if (tQueues != nullptr) return gThreadStates.mine();
    return zentaLSState().fg;
}

ZentaLSReflQueue* zentalsi::workQueues() {
    return tQueues != nullptr ? tQueues : zentaLSState().mQueue;
}

namespace {

// One slice of the pool: positions [from, to) of the component.
struct ZentaLS_FG_Thread {
    const SumContext* ctx = nullptr;
    ZentaLSReflQueue* queue = nullptr;
    FGState* state = nullptr;
    int from = 0, to = 0;
    bool bHasResult = false;
    std::exception_ptr error;  // raised again on the calling thread

    static void entry(void* args);
    void run();
};

// Chunks lying wholly inside the slice are summed here; rows of the others are kept for the
// calling thread.
void ZentaLS_FG_Thread::run() {
    const SumContext& c = *ctx;
    ZentaLSComponentPar pj = c.par->m_parComponent[c.icomp];
    Row local;
    int lastChunk = -1;
    for (int p = from; p < to; ++p) {
        const int ch = p / kChunk;
        const int slot = state->boundarySlot[static_cast<size_t>(ch)];
        Row* row = slot >= 0 ? &state->rows[static_cast<size_t>(slot + p - ch * kChunk)] : &local;
        evalReflection(c, (*queue)[static_cast<size_t>(p)], pj, row);
        if (slot >= 0) continue;
        Acc& acc = state->chunks[static_cast<size_t>(ch)];
        if (ch != lastChunk) acc.clear(c.m);
        lastChunk = ch;
        accumulate(c, *row, &acc);
    }
    bHasResult = true;
}

void ZentaLS_FG_Thread::entry(void* args) {
    auto* t = static_cast<ZentaLS_FG_Thread*>(args);
    try {
        t->run();
    } catch (...) {
        t->error = std::current_exception();
    }
}

}  // namespace

// The evaluations on offer, one place per pool thread, and the helpers' sleep.
struct ZentaLSSumHelp::Board {
    // One thread's evaluation on offer: its pieces are taken in any order, their rows kept; the
    // last piece of a chunk to end sums the chunk's rows in order. A chunk no helper has begun
    // its thread takes whole and sums as it goes.
    struct Offer {
        const SumContext* ctx = nullptr;
        ZentaLSReflQueue* queue = nullptr;
        FGState* state = nullptr;
        int nrefl = 0;
        std::unique_ptr<std::atomic<int>[]> pending;  // per chunk: its pieces not yet ended
        int npending = 0;                             // the room in pending
        std::atomic<int> npieces{0};
        std::atomic<int> next{0};    // the next piece to take
        std::atomic<int> done{0};    // pieces ended
        std::atomic<int> inside{0};  // threads that may be reading the offer
        std::atomic<bool> open{false};
        std::atomic<bool> failed{false};
        std::exception_ptr error;  // the first failure, kept by the thread that set failed
    };

    explicit Board(int n) : offers(std::make_unique<Offer[]>(static_cast<size_t>(n))), size(n) {}
    // whether some offer has a piece left to take
    bool available() const {
        for (int k = 0; k < size; ++k) {
            const Offer& o = offers[static_cast<size_t>(k)];
            if (o.open.load() && o.next.load() < o.npieces.load()) return true;
        }
        return false;
    }

    std::unique_ptr<Offer[]> offers;
    int size;
    std::mutex lock;
    std::condition_variable wake;
    unsigned gen = 0;       // guarded by lock: raised by an offer made while helpers sleep
    bool quitting = false;  // guarded by lock
    std::atomic<int> sleepers{0};
};

namespace {

using Offer = ZentaLSSumHelp::Board::Offer;

// A piece of an offered evaluation: enough rows that taking one costs little beside them, few
// enough per chunk that threads helping a single refinement share its work evenly.
constexpr int kPiece = kChunk / 4;
constexpr int kPiecesPerChunk = kChunk / kPiece;

// Piece p of offer o: its rows evaluated and kept; the last piece of its chunk to end sums the
// chunk.
void sumPiece(Offer& o, int p) {
    const SumContext& c = *o.ctx;
    FGState& st = *o.state;
    const int from = p * kPiece, to = std::min(o.nrefl, from + kPiece);
    ZentaLSComponentPar pj = c.par->m_parComponent[c.icomp];
    for (int i = from; i < to; ++i)
        evalReflection(c, (*o.queue)[static_cast<size_t>(i)], pj,
                       &st.pieceRows[static_cast<size_t>(i)]);
    const int ch = from / kChunk;
    if (o.pending[static_cast<size_t>(ch)].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Acc& acc = st.chunks[static_cast<size_t>(ch)];
    acc.clear(c.m);
    const int end = std::min(o.nrefl, (ch + 1) * kChunk);
    for (int i = ch * kChunk; i < end; ++i)
        accumulate(c, st.pieceRows[static_cast<size_t>(i)], &acc);
}

// Chunk ch of offer o, which no helper has begun: its rows evaluated and summed in order, one
// row serving for all, as the chunk's pieces would sum them.
void sumChunk(Offer& o, int ch) {
    const SumContext& c = *o.ctx;
    ZentaLSComponentPar pj = c.par->m_parComponent[c.icomp];
    Acc& acc = o.state->chunks[static_cast<size_t>(ch)];
    acc.clear(c.m);
    Row row;
    const int end = std::min(o.nrefl, (ch + 1) * kChunk);
    for (int i = ch * kChunk; i < end; ++i) {
        evalReflection(c, (*o.queue)[static_cast<size_t>(i)], pj, &row);
        accumulate(c, row, &acc);
    }
}

// Sums the pieces [p, end) of offer o with sum and counts them ended; a failure stays with the
// offer.
template <class Sum>
void runPieces(Offer& o, int p, int end, Sum sum) {
    try {
        sum();
    } catch (...) {
        if (!o.failed.exchange(true)) o.error = std::current_exception();
    }
    o.done.fetch_add(end - p, std::memory_order_release);
}

// A helper's share: pieces of offer o until none is left.
void takePieces(Offer& o) {
    const int n = o.npieces.load(std::memory_order_relaxed);
    for (int p = o.next.fetch_add(1); p < n; p = o.next.fetch_add(1))
        runPieces(o, p, p + 1, [&] { sumPiece(o, p); });
}

// The owner's share: each chunk no helper has begun whole, else pieces as the helpers take them.
// Alone it keeps no rows at all.
void takeChunks(Offer& o) {
    const int n = o.npieces.load(std::memory_order_relaxed);
    int p = o.next.load();
    while (p < n) {
        if (p % kPiecesPerChunk == 0) {
            const int end = std::min(n, p + kPiecesPerChunk);
            // on failure p is the piece a helper left next
            if (!o.next.compare_exchange_strong(p, end)) continue;
            runPieces(o, p, end, [&] { sumChunk(o, p / kPiecesPerChunk); });
        } else {
            p = o.next.fetch_add(1);
            if (p >= n) return;
            runPieces(o, p, p + 1, [&] { sumPiece(o, p); });
        }
        p = o.next.load();
    }
}

// Sums the queue into the state's chunk sums with the pieces on offer to the helpers; returns
// once every piece has ended and no helper reads the offer any more.
void sumOffered(ZentaLSSumHelp::Board& b, Offer& o, const SumContext& c, ZentaLSReflQueue& queue,
                FGState& st, int nchunks) {
    const int N = static_cast<int>(queue.size());
    const int npieces = (N + kPiece - 1) / kPiece;
    if (st.nPieceRows < static_cast<size_t>(N)) {
        st.pieceRows = std::make_unique_for_overwrite<Row[]>(static_cast<size_t>(N));
        st.nPieceRows = static_cast<size_t>(N);
    }
    if (o.npending < nchunks) {
        o.pending = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(nchunks));
        o.npending = nchunks;
    }
    for (int ch = 0; ch < nchunks; ++ch) {
        const int len = std::min(kChunk, N - ch * kChunk);
        o.pending[static_cast<size_t>(ch)].store((len + kPiece - 1) / kPiece,
                                                 std::memory_order_relaxed);
    }
    o.ctx = &c;
    o.queue = &queue;
    o.state = &st;
    o.nrefl = N;
    o.npieces.store(npieces);
    o.next.store(0);
    o.done.store(0);
    o.failed.store(false);
    o.error = nullptr;
    o.open.store(true);
    // a helper counts itself asleep before it looks at the offers a last time
    if (b.sleepers.load() > 0) {
        {
            const std::lock_guard<std::mutex> hold(b.lock);
            ++b.gen;
        }
        b.wake.notify_all();
    }
    takeChunks(o);
    while (o.done.load(std::memory_order_acquire) < npieces) std::this_thread::yield();
    o.open.store(false);
    while (o.inside.load() != 0) std::this_thread::yield();
    // nothing of a failed evaluation is merged
    if (o.failed.load()) std::rethrow_exception(o.error);
}

}  // namespace

void zentalsi::zentaLS_FG_SumAllReflections(const SumContext& c, ZentaLSReflQueue& queue,
                                            ZentaLSPar* par, ZentaLSUserStuff* u) {
    FGState& st = fgState();
    const int N = static_cast<int>(queue.size());
    const int nchunks = (N + kChunk - 1) / kChunk;
    if (st.chunks.size() < static_cast<size_t>(nchunks))
        st.chunks.resize(static_cast<size_t>(nchunks));
    st.boundarySlot.assign(static_cast<size_t>(nchunks), -1);

    const int t = std::max(1, xrayc::thrGetComputingThreads());
    // a refinement that is itself one task of the pool sums on its own thread
    const bool pool = !st.bFirst && t > 1 && (N + t - 1) / t > 4 && tQueues == nullptr;
    st.bFirst = false;
    // on the pool, slices of ceil(N / t) reflections; else the whole queue as one slice
    std::vector<int>& starts = st.sliceStarts;
    const int nslices =
        xrayc::thrSliceStarts(N, pool ? t : 1, xrayc::ThrSliceRule::Chunks, &starts);
    // a refinement on its own queues beside others offers its reflections to threads left idle
    Offer* offer = nullptr;
    ZentaLSSumHelp::Board* const board = zentaLSState().sumBoard;
    if (!pool && tQueues != nullptr && board != nullptr && N > kPiece) {
        const int id = xrayc::thrGetCurrentPoolThreadID();
        if (id < board->size) offer = &board->offers[static_cast<size_t>(id)];
    }
    st.lastSlices.clear();
    for (int j = 0; j < nslices; ++j)
        st.lastSlices.push_back(starts[static_cast<size_t>(j) + 1] -
                                starts[static_cast<size_t>(j)]);

    // chunks cut by a slice boundary keep their rows
    int nrows = 0;
    for (int j = 1; j < nslices; ++j) {
        const int from = starts[static_cast<size_t>(j)];
        const int ch = from / kChunk;
        if (from % kChunk == 0 || st.boundarySlot[static_cast<size_t>(ch)] >= 0) continue;
        st.boundarySlot[static_cast<size_t>(ch)] = nrows;
        nrows += kChunk;
    }
    if (st.rows.size() < static_cast<size_t>(nrows)) st.rows.resize(static_cast<size_t>(nrows));

    if (offer != nullptr) {
        sumOffered(*board, *offer, c, queue, st, nchunks);
    } else {
        // per-thread scratch: the slices of this thread's evaluations, kept for their storage
        thread_local std::vector<ZentaLS_FG_Thread> threads;
        threads.resize(static_cast<size_t>(std::max(nslices, 1)));
        xrayc::thrRunSlices(ZentaLS_FG_Thread::entry, threads.data(), starts.data(), nslices,
                            [&](int j, int from, int to) {
                                ZentaLS_FG_Thread& th = threads[static_cast<size_t>(j)];
                                th.ctx = &c;
                                th.queue = &queue;
                                th.state = &st;
                                th.from = from;
                                th.to = to;
                                th.bHasResult = false;
                                th.error = nullptr;
                            });
        // nothing of a failed evaluation is merged
        for (int j = 0; j < nslices; ++j)
            if (threads[static_cast<size_t>(j)].error)
                std::rethrow_exception(threads[static_cast<size_t>(j)].error);
    }

    for (int ch = 0; ch < nchunks; ++ch) {
        const int slot = st.boundarySlot[static_cast<size_t>(ch)];
        if (slot < 0) continue;
        Acc& acc = st.chunks[static_cast<size_t>(ch)];
        acc.clear(c.m);
        const int n = std::min(kChunk, N - ch * kChunk);
        for (int i = 0; i < n; ++i) accumulate(c, st.rows[static_cast<size_t>(slot + i)], &acc);
    }

    // the chunk sums in order
    const int i = c.icomp;
    double fc[3] = {0.0, 0.0, 0.0};
    for (int ch = 0; ch < nchunks; ++ch) {
        const Acc& acc = st.chunks[static_cast<size_t>(ch)];
        for (int a = 0; a < c.m; ++a) {
            par->m_lhs(c.cols[a]) += acc.lhs[a];
            for (int b = 0; b <= a; ++b) {
                // upper triangle: row the smaller solver index
                const int r = std::min(c.cols[a], c.cols[b]), s = std::max(c.cols[a], c.cols[b]);
                par->m_rhs(r, s) += acc.nrm[a * c.m + b];
            }
        }
        u->m_fx += acc.f[0];
        u->m_fy += acc.f[1];
        u->m_fp += acc.f[2];
        u->m_sx += acc.s[0];
        u->m_sy += acc.s[1];
        u->m_sp += acc.s[2];
        u->m_rx += acc.r2[0];
        u->m_ry += acc.r2[1];
        u->m_rp += acc.r2[2];
        u->m_avesd_x += acc.esd[0];
        u->m_avesd_y += acc.esd[1];
        u->m_avesd_z += acc.esd[2];
        u->m_nx += acc.n[0];
        u->m_ny += acc.n[1];
        u->m_nz += acc.n[2];
        u->m_npts += acc.npts;
        u->m_nexcl += acc.nexcl;
        u->m_nx_comp(i) += acc.n[0];
        u->m_ny_comp(i) += acc.n[1];
        u->m_nz_comp(i) += acc.n[2];
        u->m_npts_comp(i) += acc.npts;
        u->m_nexcl_comp(i) += acc.nexcl;
        for (int a = 0; a < 3; ++a) fc[a] += acc.f[a];
        if (acc.nv > 0) {
            u->m_vmodmin(i) = std::min(u->m_vmodmin(i), acc.vmin);
            u->m_vmodmax(i) = std::max(u->m_vmodmax(i), acc.vmax);
        }
    }
    u->m_fx_comp(i) += fc[0];
    u->m_fy_comp(i) += fc[1];
    u->m_fp_comp(i) += fc[2];
    u->m_f_comp(i) += fc[0] + fc[1] + fc[2];
}

ZentaLSThreadQueues::ZentaLSThreadQueues(ZentaLSReflQueue* q) : m_prev(tQueues) {
    tQueues = q;
}

ZentaLSThreadQueues::~ZentaLSThreadQueues() {
    tQueues = m_prev;
}

ZentaLSSumHelp::ZentaLSSumHelp()
    : m_board(std::make_unique<Board>(xrayc::thrGetGlobalPoolSize() + 1)) {
    zentaLSState().sumBoard = m_board.get();
}

ZentaLSSumHelp::~ZentaLSSumHelp() {
    zentaLSState().sumBoard = nullptr;
}

void ZentaLSSumHelp::help() {
    Board& b = *m_board;
    for (;;) {
        bool took = false;
        for (int k = 0; k < b.size; ++k) {
            Offer& o = b.offers[static_cast<size_t>(k)];
            if (!o.open.load(std::memory_order_acquire)) continue;
            // the owner closes the offer, then waits until no one is inside
            o.inside.fetch_add(1);
            if (o.open.load() && o.next.load() < o.npieces.load()) {
                takePieces(o);
                took = true;
            }
            o.inside.fetch_sub(1);
        }
        if (took) continue;
        std::unique_lock<std::mutex> hold(b.lock);
        const unsigned gen = b.gen;
        b.sleepers.fetch_add(1);
        b.wake.wait(hold, [&] { return b.quitting || b.gen != gen || b.available(); });
        b.sleepers.fetch_sub(1);
        if (b.quitting) return;
    }
}

void ZentaLSSumHelp::quit() {
    {
        const std::lock_guard<std::mutex> hold(m_board->lock);
        m_board->quitting = true;
    }
    m_board->wake.notify_all();
}

const std::vector<int>& zentaLSLastSlices() {
    return fgState().lastSlices;
}

void* zentaLSPlotLock() {
    return mLSMutexID;
}
